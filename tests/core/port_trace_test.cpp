// The live port view: its ring, its text lines, who may subscribe (no I/O
// beyond the ring's wake-up descriptor).
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/core/port_trace.h"
#include "dispatcher/host/trace_serve.h"

namespace {

// A timeout of 0 makes poll return at once, so this reports the state of the moment. With nothing
// ready poll gives 0 and on an error -1, and both read as false.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Builds a record by hand with a chosen time, so the formatter can be tested without a ring or a
// clock.
TraceRecord rec(TraceKind kind, TraceDir dir, uint64_t us, std::string data = {}, uint8_t lines = 0,
                uint64_t count = 0) {
  TraceRecord r;
  r.kind = kind;
  r.dir = dir;
  r.us = us;
  r.data = std::move(data);
  r.lines = lines;
  r.count = count;
  return r;
}

TEST(TraceFormat, EachRecordAsOneReadableLine) {
  // 3723 seconds are 1 h + 2 min + 3 s, and the extra 42 microseconds must show as six digits with
  // leading zeros.
  const uint64_t t = 3723000000ull + 42;  // 01:02:03.000042 UTC
  struct Case {
    TraceRecord r;
    long offset;
    const char* line;
  };
  // The offset is in seconds: 3600 turns 01 into 02, and -7200 takes 01:02:03 back across midnight
  // to 23:02:03. The control-byte case passes its length of 4 explicitly because the last byte is
  // a NUL, which would otherwise end the string. For line records the direction picks the pair
  // that is printed: RTS and DTR towards the device, CTS and DSR towards the application.
  const Case cases[] = {
      {rec(TraceKind::Data, TraceDir::ToApp, t, "0123\r\n"), 0, "01:02:03.000042 device->app 6 bytes \"0123\\r\\n\"\n"},
      {rec(TraceKind::Data, TraceDir::ToDevice, t, std::string("\x06\"\\\0", 4)), 3600,
       "02:02:03.000042 app->device 4 bytes \"\\x06\\\"\\\\\\x00\"\n"},
      {rec(TraceKind::Data, TraceDir::ToApp, t, "~"), 0, "01:02:03.000042 device->app 1 byte \"~\"\n"},
      {rec(TraceKind::Lines, TraceDir::ToDevice, t, {}, kTraceRts), 0, "01:02:03.000042 app->device lines RTS on DTR off\n"},
      {rec(TraceKind::Lines, TraceDir::ToApp, t, {}, kTraceCts | kTraceDsr), 0,
       "01:02:03.000042 device->app lines CTS on DSR on\n"},
      {rec(TraceKind::Lines, TraceDir::ToApp, t, {}, kTraceDsr), -7200, "23:02:03.000042 device->app lines CTS off DSR on\n"},
      {rec(TraceKind::Open, TraceDir::ToDevice, t), 0, "01:02:03.000042 open: the application opened the port\n"},
      {rec(TraceKind::Close, TraceDir::ToDevice, t), 0, "01:02:03.000042 close: the application closed the port\n"},
      {rec(TraceKind::Dropped, TraceDir::ToApp, t, {}, 0, 120), 0,
       "01:02:03.000042 dropped 120 device bytes: the application side did not take them\n"},
      {rec(TraceKind::Held, TraceDir::ToApp, t, {}, 0, 5), 0,
       "01:02:03.000042 held 5 device bytes discarded: the port's DTR or RTS is off\n"},
      {rec(TraceKind::Skipped, TraceDir::ToApp, t, {}, 0, 37), 0,
       "01:02:03.000042 -- 37 records skipped (this trace client read too slowly)\n"},
      {rec(TraceKind::Skipped, TraceDir::ToApp, t, {}, 0, 1), 0,
       "01:02:03.000042 -- 1 record skipped (this trace client read too slowly)\n"},
      {rec(TraceKind::Gone, TraceDir::ToApp, t), 0, "01:02:03.000042 -- the port was removed\n"},
  };
  // A format carries state from one record to the next, as an open sets its time base, so each
  // case gets its own.
  for (const auto& c : cases) {
    TraceFormat f;
    f.utcOffset = c.offset;
    EXPECT_EQ(format_trace_record(c.r, f), c.line);
  }
}

TEST(TraceFormat, HexDumpAndTimesSinceTheOpen) {
  TraceFormat f;
  f.hex = true;
  f.sinceOpen = true;
  // Before any open the wall clock shows; the open sets the base.
  EXPECT_EQ(format_trace_record(rec(TraceKind::Close, TraceDir::ToDevice, 1000001), f),
            "00:00:01.000001 close: the application closed the port\n");
  EXPECT_EQ(format_trace_record(rec(TraceKind::Open, TraceDir::ToDevice, 5000000), f),
            "+0.000000 open: the application opened the port\n");
  // Sixteen letters fill one dump row exactly, so CR LF start a second row at offset 0010 (hex for
  // 16). The short row must be padded to keep the text column aligned, and its control bytes show
  // as dots.
  std::string data = "ABCDEFGHIJKLMNOP\r\n";
  // Counted from the open at 5000000, the stamp 6250001 is 1250001 microseconds later, hence
  // +1.250001.
  EXPECT_EQ(format_trace_record(rec(TraceKind::Data, TraceDir::ToApp, 6250001, data), f),
            "+1.250001 device->app 18 bytes \"ABCDEFGHIJKLMNOP\\r\\n\"\n"
            "    0000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
            "    0010  0d 0a                                            |..|\n");
}

TEST(TraceRing, RecordsInOrderAndASkippedRecordWhereTheyWereLost) {
  TraceRing ring(1024);  // raised to what one longest record needs
  EXPECT_FALSE(readable(ring.fd()));
  ASSERT_TRUE(ring.push(TraceKind::Open, TraceDir::ToDevice, 0, 0, nullptr, 0));
  EXPECT_TRUE(readable(ring.fd()));
  // Nothing is taken during the loop, so the ring fills up and later pushes return false. The test
  // needs at least one loss: a ring that grew to hold all ten blocks would stop it at the
  // assertion on lost.
  std::string block(1000, 'x');
  size_t pushed = 0, lost = 0;
  for (int i = 0; i < 10; ++i) (ring.push(TraceKind::Data, TraceDir::ToApp, 0, 0, block.data(), block.size()) ? pushed : lost)++;
  ASSERT_GT(lost, 0u);
  std::vector<TraceRecord> got = ring.take();
  EXPECT_FALSE(readable(ring.fd()));
  // The open, the blocks that fitted, and one Skipped record for the whole run of losses. If 4 of
  // the 10 blocks fitted, that makes 1 + 4 + 1 = 6 records, the last with a count of 6.
  ASSERT_EQ(got.size(), 1 + pushed + 1);
  EXPECT_EQ(got[0].kind, TraceKind::Open);
  for (size_t i = 1; i <= pushed; ++i) EXPECT_EQ(got[i].data, block);
  EXPECT_EQ(got.back().kind, TraceKind::Skipped);
  EXPECT_EQ(got.back().count, lost);
  // The next record that fits follows a Skipped record only when more were lost.
  ASSERT_TRUE(ring.push(TraceKind::Lines, TraceDir::ToApp, kTraceCts, 0, nullptr, 0));
  got = ring.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].lines, kTraceCts);
  // Taking the records does not reset this total, which still holds the losses already reported.
  EXPECT_EQ(ring.skipped_total(), lost);
}

// Data stamped before its hand-over and recorded after it comes out ahead of
// what was recorded in between.
TEST(TraceRing, RecordsComeInTheOrderOfTheirTimeStamps) {
  TraceRing ring;
  // The last argument is the time stamp, given explicitly so that the order does not depend on the
  // clock. ACK goes in first with the later stamp.
  ASSERT_TRUE(ring.push(TraceKind::Data, TraceDir::ToDevice, 0, 0, "ACK", 3, 2000));
  ASSERT_TRUE(ring.push(TraceKind::Data, TraceDir::ToApp, 0, 0, "scan", 4, 1000));
  auto got = ring.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "scan");
  EXPECT_EQ(got[1].data, "ACK");
}

TEST(TraceRing, LongDataIsCutIntoRecordsThatJoinToIt) {
  TraceRing ring;
  std::string data;
  // Steps of 7 run through all 256 byte values, zeros included, so the cutting has to go by length
  // and not by a terminator.
  for (int i = 0; i < 10000; ++i) data += static_cast<char>(i * 7);
  ASSERT_TRUE(ring.push(TraceKind::Data, TraceDir::ToDevice, 0, 0, data.data(), data.size()));
  std::string joined;
  for (const auto& r : ring.take()) {
    EXPECT_LE(r.data.size(), TraceRing::kMaxChunk);
    EXPECT_EQ(r.dir, TraceDir::ToDevice);
    joined += r.data;
  }
  EXPECT_EQ(joined, data);
}

// Writers on several threads, a reader taking as it goes: every record comes
// whole, each writer's in its order, and taken + skipped = written.
TEST(TraceRing, ConcurrentWritersNeverTearARecord) {
  // The ring is small against 3 * 20000 = 60000 records, so writers may outrun the reader. The
  // checks hold for any mix of kept and lost records.
  TraceRing ring(8192);
  constexpr int kWriters = 3, kEach = 20000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&ring, w] {
      for (uint32_t i = 0; i < kEach; ++i) {
        // The writer's number travels twice, in the data and in the lines field, so a record mixed
        // from two writers shows as a mismatch.
        uint32_t v[2] = {static_cast<uint32_t>(w), i};
        ring.push(TraceKind::Data, TraceDir::ToApp, static_cast<uint8_t>(w), 0, v, sizeof v);
      }
    });
  // Starts at -1 so that index 0 already counts as an advance; the signed 64-bit type holds both
  // that and every 32-bit index.
  std::vector<int64_t> last(kWriters, -1);
  uint64_t taken = 0, skipped = 0;
  // A failing ASSERT returns from this lambda only. The joins below still run, which matters
  // because destroying a joinable thread would end the process.
  auto drain = [&] {
    for (const auto& r : ring.take()) {
      if (r.kind == TraceKind::Skipped) {
        skipped += r.count;
        continue;
      }
      ASSERT_EQ(r.data.size(), 8u);
      uint32_t v[2];
      std::memcpy(v, r.data.data(), 8);
      ASSERT_LT(v[0], static_cast<uint32_t>(kWriters));
      ASSERT_EQ(r.lines, v[0]);
      // Greater, not exactly one more: lost records leave gaps in a writer's sequence.
      ASSERT_GT(static_cast<int64_t>(v[1]), last[v[0]]);
      last[v[0]] = v[1];
      ++taken;
    }
  };
  for (int i = 0; i < 2000; ++i) drain();
  for (auto& t : writers) t.join();
  // Only after the joins is the ring at rest. This last take collects what remains, with any loss
  // not yet reported, and the sum below needs both.
  drain();
  EXPECT_EQ(taken + skipped, static_cast<uint64_t>(kWriters) * kEach);
  EXPECT_EQ(skipped, ring.skipped_total());
}

TEST(TraceHub, RecordsOnlyForSubscribersAndTellsThemWhenThePortGoes) {
  PortTrace port;
  EXPECT_FALSE(port.on());
  port.data(TraceDir::ToApp, "x", 1);  // nobody listens: nothing kept
  std::vector<std::shared_ptr<TraceRing>> rings;
  // Fills every place, so the next subscriber gets a null pointer instead of a ring.
  for (size_t i = 0; i < TraceHub::kMaxSubscribers; ++i) rings.push_back(port.hub()->subscribe());
  EXPECT_EQ(port.hub()->subscribe(), nullptr);
  EXPECT_TRUE(port.on());
  port.data(TraceDir::ToApp, "ab", 2);
  port.opened();
  EXPECT_NE(port.hub()->openUs.load(), 0u);
  // Each subscriber has a ring of its own and sees both records. The "x" sent before anyone
  // subscribed is absent, or the size would be 3.
  for (auto& r : rings) {
    auto got = r->take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, "ab");
    EXPECT_EQ(got[1].kind, TraceKind::Open);
  }
  for (size_t i = 1; i < rings.size(); ++i) port.hub()->unsubscribe(rings[i]);
  // The hub and the ring are held by shared pointers out here, so both outlive the port in the
  // block. Its destruction leaves the Gone record, which can still be taken afterwards.
  std::shared_ptr<TraceHub> hub = port.hub();
  {
    PortTrace gone;
    hub = gone.hub();
    rings[0] = hub->subscribe();
  }
  auto got = rings[0]->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, TraceKind::Gone);
}

TEST(TraceAccess, RootOrTheGroupOnly) {
  struct Case {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool exists;
    bool ok;
  };
  const gid_t g = 977;
  // Root passes even when the group does not exist; others need the group as their primary or as a
  // supplementary one. In the last row group 0 does not help: only user id 0 counts as root.
  const Case cases[] = {
      {0, 0, {}, false, true},          {65534, 65534, {}, true, false}, {1000, g, {}, true, true},
      {1000, 1000, {20, g}, true, true}, {1000, 1000, {20, 27}, true, false},
      {1000, 0, {0}, false, false},  // no such group: only root
  };
  for (const auto& c : cases) EXPECT_EQ(trace_permitted(c.uid, c.gid, c.groups, g, c.exists), c.ok) << c.uid;
}

TEST(TraceAccess, RequestNamesAPortAndKnownOptions) {
  TraceRequest r;
  ASSERT_TRUE(parse_trace_request("COM5 hex since-open", r));
  EXPECT_EQ(r.port, "COM5");
  EXPECT_TRUE(r.hex);
  EXPECT_TRUE(r.sinceOpen);
  TraceRequest plain;
  ASSERT_TRUE(parse_trace_request("com7", plain));
  EXPECT_FALSE(plain.hex || plain.sinceOpen);
  // Blank requests name no port, and options are bare words without dashes. One unknown word
  // refuses the whole request, even next to a valid option such as hex.
  for (const char* bad : {"", "   ", "COM5 --rm", "COM5 hex extra"}) {
    TraceRequest x;
    EXPECT_FALSE(parse_trace_request(bad, x)) << bad;
  }
}

}  // namespace
