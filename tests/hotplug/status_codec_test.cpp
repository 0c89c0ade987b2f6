// The configuration pipe's reply, the status socket's reply and the pipe
// endpoint's packets, as bytes (no I/O).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatcher/core/ipipe_packet.h"
#include "dispatcher/host/config_pipe.h"
#include "status_format.h"

namespace {

// Checks the byte formats kolvane and kolvanectl exchange, entirely in memory: the binary
// configuration reply, the tab-separated status reply and the pipe endpoint's packets, plus
// kolvanectl's Prometheus and JSON text. Some tests pass a builder's output to the matching
// parser; others compare with literal bytes, so an error made alike on both sides still shows.
// Literals with NUL bytes carry an explicit length, since a plain C string would end at the first
// NUL. The tests share only the version bytes below.
const uint8_t kVersion[4] = {1, 2, 3, 4};

// The reply is an 8-byte header (four version bytes, then the record count) and 107 bytes per
// record: 6 of name, 100 of path, 1 running flag. Two records thus give 8 + 2 * 107 = 222.
TEST(ConfigReply, RecordsAsSpecifiedAndEveryWorkerListed) {
  struct Case {
    const char* what;
    std::vector<ConfigRecord> records;
    size_t size;
  };
  // Even indexes are running and odd ones are not, so a flag read from a neighbouring record would
  // show.
  std::vector<ConfigRecord> many;
  for (int i = 0; i < 64; ++i) many.push_back({"COM" + std::to_string(10 + i), "/x/dev/hidraw" + std::to_string(i), i % 2 == 0});
  const Case cases[] = {
      {"no ports", {}, 8},
      {"running and removed", {{"COM5", "/r/dev/hidraw0", true}, {"COM6", "<wrong path>", false}}, 222},
      {"64 ports, past the old 4096-byte buffer", many, 8 + 64 * 107},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string m = build_config_reply(kVersion, c.records);
    ASSERT_EQ(m.size(), c.size);
    EXPECT_EQ(std::string(m, 0, 4), std::string("\1\2\3\4", 4));
    kolvanectl::ConfigReply r;
    ASSERT_TRUE(kolvanectl::parse_config_reply(m, r));
    EXPECT_EQ(r.version, "1.2.3.4");
    // Must be an ASSERT: the loop below indexes r.workers by the number of records sent.
    ASSERT_EQ(r.workers.size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(r.workers[i].name, c.records[i].name.substr(0, 6));
      EXPECT_EQ(r.workers[i].devicePath, c.records[i].devicePath);
      EXPECT_EQ(r.workers[i].running, c.records[i].running);
    }
  }
}

TEST(ConfigReply, NamesAreCutToSixCharactersWithoutTerminator) {
  std::string m = build_config_reply(kVersion, {{"COM100", "p", true}, {"COM1000", std::string(150, 'x'), false}});
  EXPECT_EQ(std::string(m, 8, 6), "COM100");
  // The path starts right after the sixth name byte. A name of exactly six characters leaves no
  // room for a NUL, so a reader has to stop at the field's width.
  EXPECT_EQ(m[8 + 6], 'p');
  EXPECT_EQ(m[8 + 106], 1);
  EXPECT_EQ(std::string(m, 8 + 107, 6), "COM100");  // seven characters cut to six
  // The second record starts at 8 + 107 = 115 and its path at 121; of the 150 characters given,
  // 100 fit and the flag follows directly at 221.
  EXPECT_EQ(std::string(m, 8 + 107 + 6, 100), std::string(100, 'x'));
  EXPECT_EQ(m[8 + 107 + 106], 0);
  // Little-endian count.
  EXPECT_EQ(std::string(m, 4, 4), std::string("\2\0\0\0", 4));
}

// One record makes 115 bytes. The first cut loses only the last record's flag, the second leaves
// less than the 8-byte header.
TEST(ConfigReply, TruncatedRepliesAreRefused) {
  std::string m = build_config_reply(kVersion, {{"COM5", "p", true}});
  kolvanectl::ConfigReply r;
  EXPECT_FALSE(kolvanectl::parse_config_reply(m.substr(0, m.size() - 1), r));
  EXPECT_FALSE(kolvanectl::parse_config_reply(m.substr(0, 7), r));
}

// A tab separates fields and a line break separates endpoints, so either one inside a text has to
// become a space or it would shift whatever follows. Sending the same port twice shows that the
// second line still starts where it should.
TEST(StatusReply, FieldsSurviveTabsAndLineBreaksInTexts) {
  PortCounters p;
  p.port = "COM5";
  p.kind = "com";
  p.worker = "COM5";
  p.workerRunning = true;
  p.devicePath = "/r/dev/hid\traw0";
  p.appOpen = true;
  p.bytesToApp = 1u << 20;
  p.bytesToDevice = 12;
  p.dropped = 3;
  p.deviceErrors = 4;
  p.held = 5;
  p.lastError = "error 1167\nnext";
  std::vector<kolvanectl::Port> got;
  ASSERT_TRUE(kolvanectl::parse_status_reply(build_status_reply({p, p}), got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].devicePath, "/r/dev/hid raw0");
  EXPECT_EQ(got[0].lastError, "error 1167 next");
  EXPECT_EQ(got[0].bytesToApp, 1u << 20);
  EXPECT_EQ(got[0].dropped, 3u);
  EXPECT_EQ(got[0].held, 5u);
  EXPECT_TRUE(got[0].appOpen);
  // A first line with a version other than 1 is refused even when no endpoint follows.
  EXPECT_FALSE(kolvanectl::parse_status_reply("KOLVANE-STATUS 2\n", got));
}

TEST(StatusPrometheus, CountersWithEscapedLabelsAndUp) {
  kolvanectl::Port p;
  p.port = "COM\"5\\";
  p.kind = "com";
  p.appOpen = true;
  // The largest 64-bit value: passing it through a double or a signed type would change the
  // digits.
  p.bytesToApp = 18446744073709551615ull;
  p.held = 7;
  const std::vector<kolvanectl::Port> ports{p};
  const std::string text = kolvanectl::stats_prometheus(&ports);
  for (const char* line : {"kolvane_up 1\n", "# TYPE kolvane_port_bytes_to_app_total counter\n",
                           "kolvane_port_bytes_to_app_total{port=\"COM\\\"5\\\\\",kind=\"com\"} 18446744073709551615\n",
                           "kolvane_port_held_bytes_total{port=\"COM\\\"5\\\\\",kind=\"com\"} 7\n",
                           "kolvane_port_app_open{port=\"COM\\\"5\\\\\",kind=\"com\"} 1\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // A null list stands for a service that is not up: the text still reports kolvane_up 0 but holds
  // no per-port series, not even with zero values.
  EXPECT_EQ(kolvanectl::stats_prometheus(nullptr).find("kolvane_up 0\n") != std::string::npos, true);
  EXPECT_EQ(kolvanectl::stats_prometheus(nullptr).find("kolvane_port_"), std::string::npos);
}

// The reply as its documented layout spells it (a first line, then one line
// of 12 tab-separated fields per endpoint), written out here rather than
// round-tripped through the builder and the parser.
TEST(StatusReply, BytesAsDocumentedBothWays) {
  PortCounters p;
  p.port = "COM5";
  p.kind = "com";
  p.worker = "COM5";
  p.workerRunning = true;
  p.devicePath = "/r/dev/hidraw0";
  p.appOpen = false;
  p.bytesToApp = 1048576;
  p.bytesToDevice = 12;
  p.dropped = 3;
  p.deviceErrors = 4;
  p.lastError = "error 1167";
  p.held = 5;
  const std::string text =
      "KOLVANE-STATUS 1\n"
      "COM5\tcom\tCOM5\t1\t/r/dev/hidraw0\t0\t1048576\t12\t3\t4\terror 1167\t5\n"
      "pipe5\tpipe\tCOM5\t0\t<wrong path>\t1\t0\t0\t0\t0\t\t0\n";
  // The counters, the running flag and lastError keep their defaults. The empty lastError leaves
  // two tabs in a row in the text, which the parser must count as a field for held to stay the
  // twelfth.
  PortCounters q;
  q.port = "pipe5";
  q.kind = "pipe";
  q.worker = "COM5";
  q.devicePath = "<wrong path>";
  q.appOpen = true;
  EXPECT_EQ(build_status_reply({p, q}), text);
  std::vector<kolvanectl::Port> got;
  ASSERT_TRUE(kolvanectl::parse_status_reply(text, got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].devicePath, "/r/dev/hidraw0");
  EXPECT_EQ(got[0].bytesToApp, 1048576u);
  EXPECT_EQ(got[0].bytesToDevice, 12u);
  EXPECT_EQ(got[0].deviceErrors, 4u);
  EXPECT_EQ(got[0].lastError, "error 1167");
  EXPECT_EQ(got[0].held, 5u);
  EXPECT_FALSE(got[0].appOpen);
  EXPECT_TRUE(got[1].appOpen);
  EXPECT_EQ(got[1].lastError, "");
}

TEST(StatusJson, StringsAreEscaped) {
  EXPECT_EQ(kolvanectl::json_string("a\"b\\c\n\x01\xff"), "\"a\\\"b\\\\c\\n\\u0001\\u00ff\"");
}

// A data packet is always 34 bytes: a 4-byte header (length, then command, each high byte first)
// and 30 bytes of payload padded with zeros. Only the length tells data from padding.
TEST(PipePackets, DeviceDataTravelsInFixedPackets) {
  std::string p = ipipe::data_packet("hello", 5);
  ASSERT_EQ(p.size(), 34u);
  EXPECT_EQ(std::string(p, 0, 4), std::string("\0\5\0\1", 4));
  EXPECT_EQ(std::string(p, 4, 5), "hello");
  EXPECT_EQ(std::string(p, 9), std::string(25, '\0'));
  EXPECT_EQ(ipipe::data_packet(std::string(50, 'z').data(), 50).substr(1, 1), "\x1e");  // 30 of 50
  EXPECT_EQ(ipipe::cts_packet(0x10), std::string("\0\1\0\3\x10", 5));
  // Unlike the header, the baud rate is sent low byte first: 9600 is 0x2580, hence 80 25 00 00.
  EXPECT_EQ(ipipe::line_packet({9600, 8, 2, 0}), std::string("\0\7\0\6\x80\x25\0\0\x08\x02\x00", 11));
}

TEST(PipePackets, IncomingPacketsAsTheClientSendsThem) {
  struct Case {
    const char* what;
    std::string packet;
    bool tooSmall;
    uint8_t command;
    size_t payload;
    bool line;
  };
  // The payload length is the smaller of what the header claims and what arrived after it: a claim
  // of 16 with 3 bytes present gives 3, a claim of 2 gives 2. Line settings need all 7 bytes; cut
  // short, the command is still reported but hasLine stays false.
  const Case cases[] = {
      {"three bytes", std::string("\0\1\0", 3), true, 0, 0, false},
      {"data as claimed", std::string("\0\3\0\1abc", 7), false, 1, 3, false},
      {"header claims more than arrived", std::string("\0\x10\0\1abc", 7), false, 1, 3, false},
      {"header claims less", std::string("\0\2\0\1abc", 7), false, 1, 2, false},
      {"line settings", std::string("\0\7\0\4\x00\xc2\x01\x00\x07\x02\x02", 11), false, 4, 7, true},
      {"line settings cut short", std::string("\0\7\0\4\x00\xc2", 6), false, 4, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ipipe::Incoming in = ipipe::parse(c.packet.data(), c.packet.size());
    EXPECT_EQ(in.tooSmall, c.tooSmall);
    if (c.tooSmall) continue;
    EXPECT_EQ(in.command, c.command);
    EXPECT_EQ(in.payloadLength, c.payload);
    EXPECT_EQ(in.hasLine, c.line);
  }
  // Index 4 is the full "line settings" row, so a row inserted above it must move this index. Its
  // baud bytes 00 c2 01 00 are 0x0001c200, or 115200.
  ipipe::Incoming set = ipipe::parse(cases[4].packet.data(), cases[4].packet.size());
  EXPECT_EQ(set.line.baud, 115200u);
  EXPECT_EQ(set.line.dataBits, 7);
  EXPECT_EQ(set.line.parity, 2);
  EXPECT_EQ(set.line.stopBits, 2);
}

}  // namespace
