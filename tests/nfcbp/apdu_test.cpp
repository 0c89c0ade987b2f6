/*
 * Pins down the bytes of the card commands, the splitting and parsing of card answers, the hex
 * dump layout, the day-of-year text and the search of reader names by pattern. No reader is
 * needed: the tests hand literal input to free functions and compare the results. SplitResponse
 * and ParseQueryData are tested apart, so the query data in the table carries no status word.
 */
#include "plugins/nfcbp/apdu.h"

#include <gtest/gtest.h>

#include "plugins/nfcbp/reader_pattern.h"

namespace {

using namespace Nfc;

// Takes ints so that values above 0x7F need no cast at the call, and appends them one by one so
// that zero bytes stay in the string.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

TEST(Apdu, Commands) {
  EXPECT_EQ(HexUpper(UidCommand()), "FFCA000000");
  EXPECT_EQ(HexUpper(SelectCommand()), "00A4040009A00000054942500100");
  EXPECT_EQ(HexUpper(QueryCommand("FRA042")), "80A2800006465241303432");
  // The length field is one byte, so 300 characters are cut to 255, after 4 header bytes and the
  // length itself.
  EXPECT_EQ(QueryCommand(std::string(300, 'x')).size(), 4u + 1u + 255u);
  EXPECT_EQ(static_cast<unsigned char>(QueryCommand(std::string(300, 'x'))[4]), 255);
}

TEST(Apdu, SplitsDataAndUnsignedStatusWord) {
  ApduResponse r = SplitResponse(Bytes({0x41, 0x42, 0x6A, 0x82}));
  EXPECT_EQ(r.data, "AB");
  // Where char is signed, 0x82 is negative; widened without going through unsigned it would
  // overwrite the 0x6A above it.
  EXPECT_EQ(r.sw, 0x6A82u);
  EXPECT_EQ(SplitResponse(Bytes({0x90, 0x00})).sw, 0x9000u);
  EXPECT_EQ(SplitResponse(Bytes({0x90})).sw, 0u);
  EXPECT_EQ(SplitResponse("").data, "");
}

// With a three-letter airport and a three-digit date an entry is 18 bytes: airport at offset 0,
// filler, date at 14, one closing byte.
std::string Entry(const std::string& airport, const std::string& date) {
  return airport + std::string(11, '-') + date + "X";
}

TEST(Apdu, QueryDataForms) {
  struct Case {
    const char* what;
    std::string data;
    QueryAnswer::Kind kind;
    std::string pass;
    std::vector<std::string> entries;  // airport+date
  };
  // A leading 1 followed by text is a pass, but 1 followed by 0 is a directory with one entry. The
  // entry dated "00" has 17 bytes, one short, so it is dropped although the count says 3.
  const Case cases[] = {
      {"no count byte", "", QueryAnswer::kMalformed, "", {}},
      {"count byte only", Bytes({2}), QueryAnswer::kMalformed, "", {}},
      {"single pass", std::string("\x01M1DOE/JOHN", 11), QueryAnswer::kPass, "M1DOE/JOHN", {}},
      {"empty directory", Bytes({0, 0}), QueryAnswer::kDirectory, "", {}},
      {"two entries", Bytes({2, 0}) + Entry("FRA", "042") + Entry("MUC", "007"), QueryAnswer::kDirectory, "",
       {"FRA042", "MUC007"}},
      {"count larger than entries present", Bytes({3, 0}) + Entry("FRA", "042") + Entry("MUC", "00"),
       QueryAnswer::kDirectory, "", {"FRA042"}},
      {"count smaller than entries", Bytes({1, 0}) + Entry("FRA", "042") + Entry("MUC", "007"),
       QueryAnswer::kDirectory, "", {"FRA042"}},
  };
  for (const auto& c : cases) {
    QueryAnswer a = ParseQueryData(c.data);
    EXPECT_EQ(a.kind, c.kind) << c.what;
    EXPECT_EQ(a.pass, c.pass) << c.what;
    std::vector<std::string> got;
    for (const auto& e : a.entries) got.push_back(e.airport + e.date);
    EXPECT_EQ(got, c.entries) << c.what;
  }
}

TEST(Apdu, HexDumpLayout) {
  EXPECT_EQ(HexDump(""), "");
  // Three bytes leave 13 empty columns of three characters, which keeps the text column aligned;
  // 0x00 and 0x80 print as dots.
  EXPECT_EQ(HexDump(Bytes({0x41, 0x00, 0x80})), "\n  0000  41 00 80 " + std::string(13 * 3, ' ') + "A..");
  std::string seventeen(17, 'a');
  EXPECT_EQ(HexDump(seventeen),
            "\n  0000  61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 aaaaaaaaaaaaaaaa"
            "\n  0010  61 " + std::string(15 * 3, ' ') + "a");
}

TEST(Apdu, DayOfYear) {
  EXPECT_EQ(DayOfYear(2025, 1, 1), "001");
  EXPECT_EQ(DayOfYear(2024, 12, 31), "366");
  EXPECT_EQ(DayOfYear(2023, 12, 31), "365");
  // 2000 is a leap year (divisible by 400), so 31 + 29 + 1 = 61; 1900 is not, which gives 60.
  EXPECT_EQ(DayOfYear(2000, 3, 1), "061");
  EXPECT_EQ(DayOfYear(1900, 3, 1), "060");
}

TEST(ReaderPattern, SearchesAnywhereWithBridgedSyntax) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"", "Virtual PCD 00 00", true},
      {"PCD", "Virtual PCD 00 00", true},
      {"pcd", "Virtual PCD 00 00", false},
      {"(?i)pcd", "Virtual PCD 00 00", true},
      {"^Virtual.*00 01$", "Virtual PCD 00 00", false},
      {"\\AVirtual PCD \\d\\d 00\\z", "Virtual PCD 00 00", true},
      {"\\AVirtual PCD 00\\Z", "Virtual PCD 00 00", false},
      {"(?<kind>ACS|Virtual) PCD", "Virtual PCD 00 00", true},
      {"(?P<kind>ACS) PCD", "Virtual PCD 00 00", false},
      {"Virtual(?# the test reader) PCD", "Virtual PCD 00 00", true},
      {"[\\]A]CS", "ACS ACR122U", true},
      {"OMNIKEY|ACR122", "ACS ACR122U PICC Interface 00 00", true},
  };
  for (const auto& c : cases) {
    std::string error;
    auto re = CompilePattern(c.pattern, &error);
    // Stops the test on a null result, since the next line dereferences it.
    ASSERT_TRUE(re) << c.pattern << ": " << error;
    EXPECT_EQ(PatternMatches(*re, c.name), c.match) << c.pattern << " on " << c.name;
  }
  std::string error;
  EXPECT_FALSE(CompilePattern("Virtual(", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
