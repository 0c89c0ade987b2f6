// HID report-descriptor parser: only what sizing a report and recognising a
// keyboard or mouse needs. It walks the short and long items once, keeps the
// global state (with Push/Pop), and adds up the bits of every Input, Output
// and Feature item per report ID.
#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/hidraw.h"

namespace platform {
namespace {

// These values are the raw two-bit type field of a short item's prefix. Type 3 has no name here
// and is skipped by the parser.
enum ItemType { kMain = 0, kGlobal = 1, kLocal = 2 };

enum MainTag { kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB, kEndCollection = 0xC };
enum GlobalTag { kUsagePage = 0x0, kReportSize = 0x7, kReportId = 0x8, kReportCount = 0x9, kPush = 0xA, kPop = 0xB };
enum LocalTag { kUsage = 0x0 };

constexpr uint32_t kCollectionApplication = 1;

// Global item state, which Push saves and Pop restores as one unit. It stays in force across main
// items until another global item changes it, unlike the local usage, which each main item clears.
struct Globals {
  uint32_t usage_page = 0;
  uint32_t report_size = 0;
  uint32_t report_count = 0;
  uint32_t report_id = 0;
};

std::string at(const char* what, size_t offset) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s at offset %zu", what, offset);
  return buf;
}

// Takes the largest report of one direction, rounds its bits up to whole bytes and adds one byte
// for the report ID, counted even when the descriptor declares no IDs. 12 bits give 1 + (12 + 7) /
// 8 = 3. A direction without any items gives 0, not 1.
size_t bytes_of(const std::map<uint32_t, uint64_t>& bits) {
  uint64_t most = 0;
  for (const auto& [id, n] : bits) most = std::max(most, n);
  if (bits.empty()) return 0;
  return 1 + static_cast<size_t>((most + 7) / 8);
}

}  // namespace

// Both numbers have to match: usage 0x06 is a keyboard on page 0x01 only, and on another page it
// gives None.
HidWellKnown well_known_kind(uint16_t usage_page, uint16_t usage) {
  constexpr uint16_t kGenericDesktop = 0x01, kMouse = 0x02, kKeyboard = 0x06;
  if (usage_page != kGenericDesktop) return HidWellKnown::None;
  if (usage == kKeyboard) return HidWellKnown::Keyboard;
  if (usage == kMouse) return HidWellKnown::Mouse;
  return HidWellKnown::None;
}

HidDescriptorSummary parse_report_descriptor(const uint8_t* data, size_t length) {
  HidDescriptorSummary s;
  std::map<uint32_t, uint64_t> bits[3];  // input, output, feature: report ID -> bits
  Globals g;
  std::vector<Globals> stack;
  uint32_t local_usage = 0;
  bool local_usage_has_page = false;
  bool have_top_level = false;
  int depth = 0;

  // Every return of the parser goes through here, so a failed parse still reports the lengths
  // added up so far. ok follows from the error text alone, so a failure must pass a non-empty
  // string.
  auto finish = [&](std::string error) {
    s.input_length = bytes_of(bits[0]);
    s.output_length = bytes_of(bits[1]);
    s.feature_length = bytes_of(bits[2]);
    s.error = std::move(error);
    s.ok = s.error.empty();
    return s;
  };

  if (length == 0 || data == nullptr) return finish("empty report descriptor");
  if (length > kHidMaxDescriptorBytes) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "report descriptor of %zu bytes exceeds %zu", length,
                  kHidMaxDescriptorBytes);
    return finish(buf);
  }

  size_t pos = 0;
  while (pos < length) {
    const size_t item_at = pos;
    const uint8_t prefix = data[pos++];
    // This test has to come before the short-item decoding, which would read 0xFE as a two-byte
    // item of type 3. The data size is the byte right after the prefix.
    if (prefix == 0xFE) {  // long item: size, tag, data; carries nothing we need
      if (length - pos < 2) return finish(at("truncated long item", item_at));
      size_t size = data[pos];
      pos += 2;
      if (length - pos < size) return finish(at("truncated long item", item_at));
      pos += size;
      continue;
    }
    // Bits 0-1 hold the size, bits 2-3 the type and bits 4-7 the tag; size code 3 means four
    // bytes. The bytes 75 08 decode to size 1, type 1 (global) and tag 7, so report_size becomes
    // 8.
    const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    const int type = (prefix >> 2) & 3;
    const int tag = prefix >> 4;
    // pos never passes length, so the subtraction cannot wrap, and the loop below stays inside
    // data.
    if (length - pos < size) return finish(at("truncated item", item_at));
    uint32_t value = 0;
    // Item data is little-endian: FF 7F gives 0x7FFF. An item without data has the value 0.
    for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(data[pos + i]) << (8 * i);
    pos += size;

    if (type == kGlobal) {
      switch (tag) {
        case kUsagePage: g.usage_page = value; break;
        case kReportSize: g.report_size = value; break;
        case kReportCount: g.report_count = value; break;
        case kReportId:
          // 0 is already the map key for items that come before any report ID, so it cannot be a
          // declared ID too.
          if (value == 0 || value > 255) return finish(at("invalid report ID", item_at));
          g.report_id = value;
          s.numbered = true;
          break;
        case kPush:
          if (stack.size() >= static_cast<size_t>(kHidMaxPushDepth))
            return finish(at("Push nested too deep", item_at));
          stack.push_back(g);
          break;
        case kPop:
          if (stack.empty()) return finish(at("Pop without Push", item_at));
          g = stack.back();
          stack.pop_back();
          break;
        default: break;
      }
    } else if (type == kLocal) {
      if (tag == kUsage) {
        local_usage = value;
        // A four-byte usage carries its own page in the upper half: 0x00010006 is page 1, usage 6.
        // A shorter one takes the page in force when the collection opens.
        local_usage_has_page = size == 4;
      }
    } else if (type == kMain) {
      switch (tag) {
        case kInput:
        case kOutput:
        case kFeature: {
          const int dir = tag == kInput ? 0 : tag == kOutput ? 1 : 2;
          uint64_t& total = bits[dir][g.report_id];
          // One factor is widened first because the product of two 32-bit numbers may not fit in
          // 32 bits. Items of the same direction and ID add up: 8 x 1 bits and then 8 x 6 bits
          // make 56.
          total += static_cast<uint64_t>(g.report_size) * g.report_count;
          // One byte of the limit is held back for the ID byte that bytes_of adds.
          if (total > static_cast<uint64_t>(kHidMaxReportBytes - 1) * 8)
            return finish(at("report longer than 16383 bytes", item_at));
          break;
        }
        case kCollection:
          if (depth >= kHidMaxCollectionDepth) return finish(at("collections nested too deep", item_at));
          // Only the first application collection at depth 0 sets the usage. Later and nested ones
          // are still counted.
          if (depth == 0 && !have_top_level && value == kCollectionApplication) {
            have_top_level = true;
            s.usage_page = static_cast<uint16_t>(local_usage_has_page ? local_usage >> 16 : g.usage_page);
            s.usage = static_cast<uint16_t>(local_usage & 0xFFFF);
            s.keyboard_or_mouse = well_known_kind(s.usage_page, s.usage) != HidWellKnown::None;
          }
          ++depth;
          ++s.collections;
          break;
        case kEndCollection:
          if (depth == 0) return finish(at("End Collection without Collection", item_at));
          --depth;
          break;
        default: break;
      }
      // Without this reset, a Usage meant for an Input item could be taken as the usage of a later
      // collection.
      local_usage = 0;
      local_usage_has_page = false;
    }
  }
  if (depth != 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d collection(s) not closed at end of descriptor", depth);
    return finish(buf);
  }
  if (!have_top_level) return finish("no top-level application collection");
  return finish({});
}

// Does not look at s.ok, so a failed parse yields caps made from whatever was collected before the
// error.
HidCaps caps_from_summary(const HidDescriptorSummary& s) {
  HidCaps caps;
  caps.Usage = s.usage;
  caps.UsagePage = s.usage_page;
  caps.InputReportByteLength = static_cast<uint16_t>(s.input_length);
  caps.OutputReportByteLength = static_cast<uint16_t>(s.output_length);
  caps.FeatureReportByteLength = static_cast<uint16_t>(s.feature_length);
  caps.NumberLinkCollectionNodes = static_cast<uint16_t>(s.collections);
  return caps;
}

}  // namespace platform
