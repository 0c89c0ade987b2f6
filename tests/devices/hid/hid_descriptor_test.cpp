// The report-descriptor parser on real descriptors and on broken ones, and
// the device-string narrowing.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/hidraw.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Boot keyboard of the HID class definition (appendix B.1).
const Bytes kKeyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
                         0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01,
                         0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01,
                         0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07,
                         0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};

// Boot mouse of the HID class definition (appendix B.2).
const Bytes kMouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01,
                      0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01,
                      0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F,
                      0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};

// Vendor-defined HID-serial adapter: one unnumbered 63-byte report each way.
const Bytes kAdapter = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
                        0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x95, 0x3F, 0x09, 0x02, 0x91, 0x02, 0xC0};

// HID POS barcode scanner: input report 2 and output report 0xFD, 63 bytes.
const Bytes kScanner = {0x05, 0x8C, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00,
                        0x75, 0x08, 0x95, 0x3F, 0x09, 0xFE, 0x81, 0x02, 0x85, 0xFD, 0x95, 0x3F, 0x09,
                        0xFF, 0x91, 0x02, 0xC0};

// Keyboard with a numbered consumer-control report: reports 1 (8 bytes in,
// 1 byte out) and 2 (2 bytes in), a 4-byte usage and a long item.
const Bytes kComposite = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02,  // in 8
    0x95, 0x01, 0x91, 0x02, 0xC0,                                                      // out 1
    0xFE, 0x02, 0x10, 0xAA, 0xBB,                                                      // long item
    0x0B, 0x01, 0x00, 0x0C, 0x00, 0xA1, 0x01, 0x85, 0x02, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00,  // in 2
    0xA4, 0x75, 0x01, 0x95, 0x04, 0xB1, 0x02, 0xB4, 0x95, 0x01, 0xB1, 0x02, 0xC0};  // feature: 4 bits + 16 bits

struct Good {
  const char* name;
  const Bytes* data;
  size_t in, out, feature;
  bool numbered;
  uint16_t page, usage;
  bool keyboard_or_mouse;
};

// Test names carry the case name; print only that.
void PrintTo(const Good& c, std::ostream* os) { *os << c.name; }

class GoodDescriptor : public ::testing::TestWithParam<Good> {};

TEST_P(GoodDescriptor, GivesSizesUsageAndNumbering) {
  const Good& g = GetParam();
  platform::HidDescriptorSummary s = platform::parse_report_descriptor(*g.data);
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.input_length, g.in);
  EXPECT_EQ(s.output_length, g.out);
  EXPECT_EQ(s.feature_length, g.feature);
  EXPECT_EQ(s.numbered, g.numbered);
  EXPECT_EQ(s.usage_page, g.page);
  EXPECT_EQ(s.usage, g.usage);
  EXPECT_EQ(s.keyboard_or_mouse, g.keyboard_or_mouse);

  platform::HidCaps caps = platform::caps_from_summary(s);
  EXPECT_EQ(caps.InputReportByteLength, g.in);
  EXPECT_EQ(caps.OutputReportByteLength, g.out);
  EXPECT_EQ(caps.UsagePage, g.page);
  EXPECT_EQ(caps.Usage, g.usage);
  EXPECT_EQ(platform::HidReportFraming{s.numbered}.read_offset(), g.numbered ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Real, GoodDescriptor,
    ::testing::Values(Good{"keyboard", &kKeyboard, 9, 2, 0, false, 0x01, 0x06, true},
                      Good{"mouse", &kMouse, 4, 0, 0, false, 0x01, 0x02, true},
                      Good{"adapter", &kAdapter, 64, 64, 0, false, 0xFF00, 0x01, false},
                      Good{"scanner", &kScanner, 64, 64, 0, true, 0x8C, 0x02, false},
                      // Largest input is report 1 (8 bytes); report 2's feature
                      // is 4 one-bit fields plus, after Pop, one 16-bit field.
                      Good{"composite", &kComposite, 9, 2, 4, true, 0x01, 0x06, true}),
    [](const auto& info) { return std::string(info.param.name); });

Bytes nested(int depth) {
  Bytes d = {0x05, 0x01, 0x09, 0x00};
  for (int i = 0; i < depth; ++i) d.insert(d.end(), {0xA1, static_cast<uint8_t>(i == 0 ? 0x01 : 0x00)});
  for (int i = 0; i < depth; ++i) d.push_back(0xC0);
  return d;
}

Bytes pushes(int n) {
  Bytes d(static_cast<size_t>(n), 0xA4);
  d.insert(d.end(), static_cast<size_t>(n), 0xB4);
  return d;
}

struct Bad {
  const char* name;
  Bytes data;
  const char* error;
};

// Test names carry the case name; print only that.
void PrintTo(const Bad& c, std::ostream* os) { *os << c.name; }

class BadDescriptor : public ::testing::TestWithParam<Bad> {};

TEST_P(BadDescriptor, IsRefusedWithAReason) {
  const Bad& b = GetParam();
  platform::HidDescriptorSummary s = platform::parse_report_descriptor(b.data);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.error, b.error);
}

INSTANTIATE_TEST_SUITE_P(
    Broken, BadDescriptor,
    ::testing::Values(
        Bad{"empty", {}, "empty report descriptor"},
        Bad{"cut_inside_item", Bytes(kKeyboard.begin(), kKeyboard.begin() + 11), "truncated item at offset 10"},
        Bad{"cut_four_byte_item", {0x05, 0x01, 0x27, 0xFF, 0xFF}, "truncated item at offset 2"},
        Bad{"cut_long_item", {0xFE, 0x05, 0x10, 0x01}, "truncated long item at offset 0"},
        Bad{"unclosed", Bytes(kKeyboard.begin(), kKeyboard.end() - 1),
            "1 collection(s) not closed at end of descriptor"},
        Bad{"end_without_collection", {0x05, 0x01, 0xC0}, "End Collection without Collection at offset 2"},
        Bad{"nested_too_deep", nested(33), "collections nested too deep at offset 68"},
        Bad{"push_too_deep", pushes(17), "Push nested too deep at offset 16"},
        Bad{"pop_without_push", {0xB4}, "Pop without Push at offset 0"},
        Bad{"report_id_zero", {0x85, 0x00}, "invalid report ID at offset 0"},
        Bad{"report_too_long",
            {0x75, 0x20, 0x97, 0xFF, 0xFF, 0x00, 0x00, 0x81, 0x02},
            "report longer than 16383 bytes at offset 7"},
        Bad{"descriptor_too_long", Bytes(4097, 0x00), "report descriptor of 4097 bytes exceeds 4096"},
        Bad{"no_application_collection", {0x05, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
            "no top-level application collection"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportDescriptor, DeepestAllowedNestingParses) {
  EXPECT_TRUE(platform::parse_report_descriptor(nested(32)).ok);
}

TEST(ReportDescriptor, EveryPrefixOfARealDescriptorIsHandled) {
  for (const Bytes* d : {&kKeyboard, &kMouse, &kAdapter, &kScanner}) {  // one collection each
    for (size_t n = 0; n < d->size(); ++n) {
      platform::HidDescriptorSummary s = platform::parse_report_descriptor(d->data(), n);
      EXPECT_FALSE(s.ok) << "prefix of " << n << " bytes";
      EXPECT_FALSE(s.error.empty());
    }
  }
}

TEST(ReportDescriptor, RandomBytesNeverReadPastTheEnd) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 2000; ++round) {
    // An exactly sized heap block, so that the sanitizers see any overrun.
    size_t n = 1 + rng() % 64;
    auto block = std::make_unique<uint8_t[]>(n);
    for (size_t i = 0; i < n; ++i) block[i] = static_cast<uint8_t>(rng());
    platform::HidDescriptorSummary s = platform::parse_report_descriptor(block.get(), n);
    // Either a summary or a reason, never both and never neither.
    EXPECT_EQ(s.ok, s.error.empty()) << s.error;
  }
}

struct Narrowing {
  const char* name;
  std::string utf8;
  std::string narrowed;
};

// Test names carry the case name; print only that.
void PrintTo(const Narrowing& c, std::ostream* os) { *os << c.name; }

class DeviceString : public ::testing::TestWithParam<Narrowing> {};

TEST_P(DeviceString, KeepsTheLowByteUpToTheFirstZeroLowByte) {
  const Narrowing& n = GetParam();
  EXPECT_EQ(platform::narrow_device_string(platform::utf8_to_utf16(n.utf8)), n.narrowed);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, DeviceString,
    ::testing::Values(Narrowing{"ascii", "Newland", "Newland"},
                      Narrowing{"latin1", "Caf\xC3\xA9", "Caf\xE9"},
                      // U+0100 has low byte zero: the string ends there.
                      Narrowing{"low_byte_zero", "AB\xC4\x80" "CD", "AB"},
                      // U+20AC (euro) keeps 0xAC.
                      Narrowing{"euro", "5\xE2\x82\xAC", "5\xAC"},
                      // Outside the 16-bit range: a surrogate pair, two low bytes.
                      Narrowing{"surrogates", "\xF0\x9F\x98\x80", "\x3D"},
                      Narrowing{"invalid_utf8", "A\xFF" "B", "A\xFD" "B"},
                      Narrowing{"empty", "", ""},
                      Narrowing{"long", std::string(300, 'x'), std::string(255, 'x')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
