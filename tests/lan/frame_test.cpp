// The frame codec, the address rule, the passphrase setting and its mask.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "dispatcher/config/config.h"
#include "dispatcher/config/secrets.h"
#include "dispatcher/lan/frame.h"
#include "dispatcher/lan/passphrase.h"
#include "dispatcher/lan/tcp_connector.h"
#include "support/log_capture.h"

namespace {

using sockets::Bytes;

// Builds frames as the device sends them, with the start byte the parser under test looks for. The
// payload goes in as given, without encryption.
Bytes from_device(uint8_t channel, uint8_t lines, const std::string& payload) {
  return sockets::BuildFrame(sockets::kStartFromDevice, channel, lines,
                             reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

TEST(Frame, CheckBytesAndLayout) {
  const uint8_t three[] = {1, 2, 3};
  // The first check byte is the XOR of the input, 1 ^ 2 ^ 3 = 0. The pair is compared in the order
  // in which it ends a frame.
  EXPECT_EQ(sockets::CheckBytes(three, 3), std::make_pair(uint8_t(0x00), uint8_t(0x42)));
  // "AB" on channel 2 with DTR on and RTS off, encryption off.
  sockets::TcpConnector c;
  c.SetEncryptionOn(false);
  c.SetChannelNumber(2);
  c.SetDTR(true);
  // Ten header bytes come first: start byte, version 1, channel 2, the line bits, two more bytes,
  // and the payload length as four bytes with the high byte first. The payload and two check bytes
  // follow. The check covers header and payload: the XOR of the twelve bytes before it is 0x2E.
  const Bytes want = {0x21, 0x01, 0x02, 0x02, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x02, 0x41, 0x42, 0x2E, 0x39};
  EXPECT_EQ(c.BuildFrame({'A', 'B'}), want);
  // Encrypted: a whole block, the empty heartbeat stays empty.
  c.SetPassphrase("ABCDEFGHI:JKLMNOP");
  c.SetEncryptionOn(true);
  // Header and check bytes make 12. Two payload bytes are padded to one 8-byte cipher block, and
  // an empty payload gets no padding block.
  EXPECT_EQ(c.BuildFrame({'A', 'B'}).size(), 12u + 8u);
  EXPECT_EQ(c.BuildFrame({}).size(), 12u);
}

// Feeds `stream` in pieces of `piece` bytes; returns the payloads of the
// frames found and the faults reported.
std::pair<std::vector<std::string>, std::vector<sockets::ParseFault>> parse(const Bytes& stream, size_t piece) {
  // One parser serves all pieces, so a frame split between two calls has to be completed from what
  // it kept. `piece` must not be 0, or the loop below would not advance.
  sockets::FrameParser p(sockets::kStartFromDevice);
  std::vector<std::string> frames;
  std::vector<sockets::ParseFault> faults;
  for (size_t at = 0; at < stream.size(); at += piece) {
    p.Append(stream.data() + at, std::min(piece, stream.size() - at));
    sockets::Frame f;
    // One piece can complete several frames, so Next is called until it finds no more. Stopping
    // after one would leave frames behind at the end of the stream.
    for (;;) {
      // Reset for each call, so a fault from an earlier one is not recorded twice. It is recorded
      // before `got` is looked at, so it counts with or without a frame.
      sockets::ParseFault fault = sockets::ParseFault::none;
      bool got = p.Next(f, &fault);
      if (fault != sockets::ParseFault::none) faults.push_back(fault);
      if (!got) break;
      frames.emplace_back(f.payload.begin(), f.payload.end());
    }
  }
  return {frames, faults};
}

TEST(Frame, ParserFindsGoodFramesAmongDamage) {
  using F = sockets::ParseFault;
  const Bytes good = from_device(1, 3, "GOOD");
  Bytes bad_check = from_device(1, 3, "BAD!");
  bad_check.back() ^= 1;
  Bytes bad_version = from_device(1, 3, "VER");
  // Changed after the check bytes were computed, so these no longer match either; the expected
  // fault is the same as for a bad check.
  bad_version[1] = 0x02;
  // Claims 0x7FFFFFFF payload bytes. A parser that believed it would wait for them and swallow the
  // good frame behind.
  Bytes huge = {0x12, 0x01, 1, 0, 0, 0x0F, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<std::string> frames;
    F fault;
  } cases[] = {
      {"garbage first", cat({{0x00, 0xFF, 0x21}, good}), {"GOOD"}, F::garbage},
      {"bad check then good", cat({bad_check, good}), {"GOOD"}, F::bad_check},
      {"bad version byte", cat({bad_version, good}), {"GOOD"}, F::bad_check},
      {"huge length then good", cat({huge, good}), {"GOOD"}, F::huge_length},
      {"two frames", cat({good, from_device(3, 0, "X")}), {"GOOD", "X"}, F::none},
      {"heartbeat", from_device(1, 2, ""), {""}, F::none},
  };
  for (const auto& c : cases) {
    // One byte at a time, five at a time (which splits the 10-byte header), and all at once: the
    // result must not depend on how TCP cuts the stream.
    for (size_t piece : {size_t(1), size_t(5), c.stream.size()}) {
      auto [frames, faults] = parse(c.stream, piece);
      EXPECT_EQ(frames, c.frames) << c.name << " piece " << piece;
      // Undamaged streams must report nothing. For the others it is enough that the expected fault
      // is among those reported, since skipping the remains of a damaged frame may report more.
      if (c.fault == F::none) EXPECT_TRUE(faults.empty()) << c.name;
      else EXPECT_NE(std::find(faults.begin(), faults.end(), c.fault), faults.end()) << c.name << " piece " << piece;
    }
  }
}

TEST(Frame, HugeLengthIsNeverBuffered) {
  sockets::FrameParser p(sockets::kStartFromDevice);
  Bytes huge = {0x12, 0x01, 1, 0, 0, 0x0F, 0x00, 0x10, 0x00, 0x00};  // 1 MiB claimed
  p.Append(huge.data(), huge.size());
  // 0x55 is not the start byte, so once the header is rejected the parser finds nothing worth
  // keeping in these 2 MiB and its buffer ends up empty.
  Bytes filler(2 * 1024 * 1024, 0x55);
  p.Append(filler.data(), filler.size());
  sockets::Frame f;
  EXPECT_FALSE(p.Next(f));
  EXPECT_EQ(p.Buffered(), 0u);
}

TEST(Frame, FramesAreFoundAfterDamageOfEveryLength) {
  // The check bytes are computed from running sums whose rotation depends
  // on the stream position: good frames after 0..40 bytes of damage, with
  // bytes already consumed before them, are all found.
  for (size_t skew = 0; skew < 41; ++skew) {
    Bytes stream = from_device(2, 0, "lead");
    for (size_t i = 0; i < skew; ++i) stream.push_back(uint8_t(0x12 + (i % 3)));
    for (const char* text : {"first frame", "second", "x"}) {
      Bytes f = from_device(2, 1, text);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    auto [frames, faults] = parse(stream, 7);
    EXPECT_EQ(frames, (std::vector<std::string>{"lead", "first frame", "second", "x"})) << "skew " << skew;
  }
}

// Thread CPU seconds a parser takes to feed `chunk` to a parser until
// `total` bytes went in; the frames it found are added to `frames`.
double cpu_to_parse(const Bytes& chunk, size_t total, size_t& frames, size_t& buffered) {
  sockets::FrameParser p(sockets::kStartFromDevice);
  sockets::Frame f;
  timespec t0{}, t1{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  for (size_t fed = 0; fed < total; fed += chunk.size()) {
    p.Append(chunk.data(), chunk.size());
    while (p.Next(f)) ++frames;
  }
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  buffered = p.Buffered();
  return double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

TEST(Frame, ResynchronisingCostsLittleCpuPerByte) {
  // Hostile input: a plausible header (right start and version bytes, a
  // long length) every 10 bytes, never a valid frame. Its cost is judged
  // against parsing as many bytes of good frames in the same run, so a
  // sanitizer build or a busy machine scales both; checking each candidate
  // over its claimed 60000 bytes would cost thousands of times more.
  constexpr size_t kTotal = 5'000'000;
  Bytes hostile;
  for (int i = 0; i < 6400; ++i) {
    const Bytes h = {0x12, 0x01, 1, 0, 0, 0x0F, 0x00, 0x00, 0xEA, 0x60};  // 60000 bytes claimed
    hostile.insert(hostile.end(), h.begin(), h.end());
  }
  Bytes good;
  while (good.size() < hostile.size()) {
    const Bytes f = from_device(1, 0, std::string(1000, 'g'));
    good.insert(good.end(), f.begin(), f.end());
  }
  double cpu_good = 1e9, cpu_hostile = 1e9;
  size_t good_frames = 0, hostile_frames = 0, buffered = 0, ignored = 0;
  for (int round = 0; round < 3; ++round) {  // best of three: noise only adds
    size_t n = 0;
    cpu_good = std::min(cpu_good, cpu_to_parse(good, kTotal, n, ignored));
    good_frames = n;
    cpu_hostile = std::min(cpu_hostile, cpu_to_parse(hostile, kTotal, hostile_frames, buffered));
  }
  EXPECT_GT(good_frames, kTotal / 1100);
  EXPECT_EQ(hostile_frames, 0u);
  EXPECT_LT(cpu_hostile, 20 * cpu_good + 0.02)
      << "CPU seconds for 5 MB of planted headers " << cpu_hostile << ", of good frames " << cpu_good;
  EXPECT_LE(buffered, sockets::kMaxPayload + sockets::kFrameOverhead);
}

// Without a port the default 9100 applies. 70000 does not fit 16 bits and "x" is no number; both
// are refused rather than cut or replaced by the default. Host and port are compared only on
// success.
TEST(Frame, AddressRule) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {{"10.0.0.5", true, "10.0.0.5", 9100},
               {"10.0.0.5:4001", true, "10.0.0.5", 4001},
               {"LANBOX:70000", false, "", 0},
               {"LANBOX:x", false, "", 0}};
  for (const auto& c : cases) {
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(sockets::SplitAddress(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(Passphrase, DumpShowsStars) {
  EXPECT_EQ(secrets::dump_value("passphrase", "ABCDEFGHI:JKLMNOP"), "****");
  // The key is matched regardless of case. A passphrase_file entry is shown in full because its
  // value is a path and not the secret.
  EXPECT_EQ(secrets::dump_value("Passphrase", "x"), "****");
  EXPECT_EQ(secrets::dump_value("passphrase_file", "/etc/kolvane/lan.key"), "/etc/kolvane/lan.key");
}

TEST(Passphrase, FromFileOrSectionNeverLogged) {
  testutil::LogCapture log;
  testutil::TempRoot root;
  const std::string secret = "SECRET123:ABCDEFG";
  const std::string file = root / "lan.key";
  testutil::write_file(file, secret + "\n");
  ::chmod(file.c_str(), 0644);
  testutil::write_file(root / "k.ini", "[kolvane]\nlogfile=" + (root / "x.log") + "\n[1]\npassphrase_file=" + file +
                                          "\n[2]\npassphrase=INLINE123:ABCDEFG\n[3]\nserver=x\n[4]\npassphrase_file=" +
                                          (root / "absent") + "\n");
  c_config cfg;
  cfg.read(root / "k.ini");
  std::string out;
  ASSERT_TRUE(crypto::LoadPassphrase(cfg, "1", out));
  EXPECT_EQ(out, secret);
  EXPECT_TRUE(log.contains("is readable by group or others (mode 0644)"));
  ::chmod(file.c_str(), 0600);
  log.clear();
  ASSERT_TRUE(crypto::LoadPassphrase(cfg, "1", out));
  EXPECT_FALSE(log.contains("readable by group"));
  ASSERT_TRUE(crypto::LoadPassphrase(cfg, "2", out));
  EXPECT_EQ(out, "INLINE123:ABCDEFG");
  // Written in a configuration every user may read: said so.
  ::chmod((root / "k.ini").c_str(), 0644);
  log.clear();
  ASSERT_TRUE(crypto::LoadPassphrase(cfg, "2", out));
  EXPECT_TRUE(log.contains("Passphrase of section [2] is written in " + (root / "k.ini") +
                           ", which is readable by group or others (mode 0644)"));
  ::chmod((root / "k.ini").c_str(), 0600);
  log.clear();
  ASSERT_TRUE(crypto::LoadPassphrase(cfg, "2", out));
  EXPECT_FALSE(log.contains("is written in"));
  EXPECT_FALSE(crypto::LoadPassphrase(cfg, "3", out));
  EXPECT_FALSE(crypto::LoadPassphrase(cfg, "4", out));
  EXPECT_TRUE(log.contains("absent cannot be opened"));
  EXPECT_FALSE(log.contains(secret));
  EXPECT_FALSE(log.contains("INLINE123"));
}

}  // namespace
