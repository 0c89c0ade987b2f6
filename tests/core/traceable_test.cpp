/*
 * Checks how trace text is built and where it goes. trace_format joins a name and a printf format
 * into one bounded string, trace_dump_text turns bytes into hex rows, and Traceable carries a name
 * and sends its lines to the log under it. The two free functions are judged by their return
 * values, while the log tests read lines back through a LogCapture, which has to exist before the
 * tracing calls it collects.
 */
#include "dispatcher/core/traceable.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using tools::trace_dump_text;
using tools::trace_format;
using tools::Traceable;

struct FormatCase {
  const char* what;
  std::string name;
  std::string format;
  std::string expected;
};

TEST(TraceFormat, PrefixesAndCuts) {
  const std::string n600(600, 'n');
  const std::string n500(500, 'n');
  // A result over 508 characters is cut there and gets three dots. With the 500-character name, ":
  // abc " ends at 506, so the cut at 508 would leave "%-"; the text falls back to 506.
  const FormatCase cases[] = {
      {"empty name leaves the format", "", "Running.", "Running."},
      {"name and colon in front", "HidThread[COM5]", "Running.", "HidThread[COM5]: Running."},
      {"a 600-character name is cut at 508", n600, "x", std::string(508, 'n') + "..."},
      {"exactly 508 is not cut", std::string(506, 'n'), "", std::string(506, 'n') + ": "},
      {"percent in the name is printed as it stands", "COM%s", "x=%d", "COM%%s: x=%d"},
      {"a cut inside a conversion drops it", n500, "abc %-10d", n500 + ": abc ..."},
      {"a cut between an escaped pair drops the half", std::string(507, 'n') + "%", "", std::string(507, 'n') + "..."},
  };
  for (const auto& c : cases) {
    std::string got = trace_format(c.name, c.format.c_str());
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_LE(got.size(), 511u) << c.what;
  }
}

TEST(TraceDump, TwentyBytesGiveTwoRows) {
  unsigned char data[20];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>('A' + i);
  data[1] = 0x0A;  // control byte
  data[2] = 0x80;  // high byte
  data[3] = 0x7F;  // delete
  // The 20 bytes split into 16 and 4. The 12 absent bytes still take three columns each, which
  // keeps the text column aligned.
  std::string expected =
      "\n  0000  41 0a 80 7f 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 A...EFGHIJKLMNOP"
      "\n  0010  51 52 53 54                                     QRST";
  EXPECT_EQ(trace_dump_text(data, sizeof data), expected);
  EXPECT_EQ(trace_dump_text(data, 0), "");
}

TEST(Traceable, NamesAndCopies) {
  Traceable unnamed;
  EXPECT_EQ(unnamed.traceName(), "unnamed");
  Traceable a("first");
  Traceable b(a);
  EXPECT_EQ(b.traceName(), "first");
  Traceable c("other");
  c = a;
  EXPECT_EQ(c.traceName(), "first");
  a.setTraceName("renamed");
  EXPECT_EQ(b.traceName(), "first");  // copies are independent
  c = c;
  EXPECT_EQ(c.traceName(), "first");
}

TEST(Traceable, LinesGoToTheLogWithTheName) {
  testutil::LogCapture log(LOG_LEVEL_NOTIFY);
  // The name holds a percent sign, which must not consume the 5 passed as an argument.
  Traceable t("Dev[%1]");
  t.traceError("failed %d", 5);
  t.traceWarning("careful %s", "here");
  t.traceDetail("detail");
  // DEBUG lies beyond the captured NOTIFY level, so five calls give four lines.
  t.trace(LOG_LEVEL_DEBUG, "above the level");
  Traceable plain("");
  plain.traceError("bare %d", 7);

  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 4u) << log.text();
  EXPECT_EQ(lines[0], "Dev[%1]: failed 5");
  EXPECT_EQ(lines[1], "Dev[%1]: careful here");
  EXPECT_EQ(lines[2], "Dev[%1]: detail");
  EXPECT_EQ(lines[3], "bare 7");
  EXPECT_NE(log.text().find("] ERROR :Dev"), std::string::npos);
  EXPECT_NE(log.text().find("] WARN  :Dev"), std::string::npos);
  EXPECT_NE(log.text().find("] NOTIFY:Dev"), std::string::npos);
}

TEST(Traceable, DumpHonoursTheConfiguredLevel) {
  const unsigned char data[] = {'h', 'i', 0x00};
  {
    testutil::LogCapture log(LOG_LEVEL_NOTIFY);
    Traceable t("Dev");
    t.traceDump(LOG_LEVEL_DEBUG, "HID Package Read: ", data, sizeof data);
    EXPECT_TRUE(log.messages().empty());
  }
  {
    testutil::LogCapture log(LOG_LEVEL_DEBUG);
    Traceable t("Dev");
    t.traceDump(LOG_LEVEL_DEBUG, "HID Package Read: ", data, sizeof data);
    auto lines = log.messages();
    // Title and rows arrive as separate messages, each with the name in front.
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0], "Dev: HID Package Read: ");
    // The log writes the row's line break as <10>.
    EXPECT_EQ(lines[1], "Dev: <10>  0000  68 69 00 " + std::string(13 * 3, ' ') + "hi.");
  }
}

}  // namespace
