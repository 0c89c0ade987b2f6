// lansim, the LAN device the other tests talk to, checked against the frame
// layout written from its description (support/lan_wire.h) rather than the
// codec lansim itself is built on: what it sends, what it makes of what it
// receives, and the faults it is asked to make.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>

#include "platform/unique_fd.h"
#include "support/lan_wire.h"
#include "support/lansim.h"
#include "support/test_util.h"

namespace {

using namespace std::chrono_literals;
using lanwire::Frame;

class Lansim : public ::testing::Test {
 protected:
  // Starts lansim with `args` and connects to it as the dispatcher would.
  void start(std::vector<std::string> args) {
    sim_ = std::make_unique<testutil::LanSim>(root_.path(), std::move(args));
    ASSERT_TRUE(sim_->ready());
    conn_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(sim_->port());
    ASSERT_EQ(::connect(conn_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(testutil::wait_until([&] { return sim_->clients() == 1; }));
    reader_ = std::make_unique<lanwire::Reader>(conn_.get());
  }
  // The next frame lansim sent.
  Frame next() {
    Frame f;
    EXPECT_TRUE(reader_->next(f, 10s)) << "no frame";
    return f;
  }
  void send(const lanwire::Bytes& b) { ASSERT_EQ(::send(conn_.get(), b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }

  testutil::TempRoot root_;
  std::unique_ptr<testutil::LanSim> sim_;
  platform::UniqueFd conn_;
  std::unique_ptr<lanwire::Reader> reader_;
};

TEST_F(Lansim, FramesItSendsFollowTheWireFormat) {
  ASSERT_NO_FATAL_FAILURE(start({"--channels", "1,2", "--heartbeat", "0"}));
  ASSERT_TRUE(sim_->ok("sendtext 2 hello"));
  Frame f = next();
  EXPECT_EQ(f.start, 0x12);
  EXPECT_EQ(f.one, 0x01);
  EXPECT_EQ(f.channel, 2);
  EXPECT_EQ(f.lines, 0);
  EXPECT_EQ(f.payload, "hello");
  EXPECT_TRUE(f.checked);
  // The status lines, at once and in every later frame: bit 0 CTS, bit 1 DSR.
  ASSERT_TRUE(sim_->ok("lines 1 cts=0 dsr=1"));
  f = next();
  EXPECT_EQ(f.channel, 1);
  EXPECT_EQ(f.lines, 0x02);
  EXPECT_EQ(f.payload, "");
  EXPECT_TRUE(f.checked);
  ASSERT_TRUE(sim_->ok("send 1 00127e"));
  f = next();
  EXPECT_EQ(f.lines, 0x02);
  EXPECT_EQ(f.payload, std::string("\x00\x12\x7e", 3));
  EXPECT_TRUE(f.checked);
}

TEST_F(Lansim, HeartbeatIsAnEmptyFramePerChannel) {
  ASSERT_NO_FATAL_FAILURE(start({"--channels", "1,2", "--heartbeat", "100"}));
  bool seen[3] = {};
  for (int i = 0; i < 8 && !(seen[1] && seen[2]); ++i) {
    Frame f = next();
    EXPECT_EQ(f.payload, "");
    EXPECT_TRUE(f.checked);
    ASSERT_TRUE(f.channel == 1 || f.channel == 2) << int(f.channel);
    seen[f.channel] = true;
  }
  EXPECT_TRUE(seen[1] && seen[2]);
}

TEST_F(Lansim, FramesItReceivesAreCountedPerChannelWithTheirLines) {
  ASSERT_NO_FATAL_FAILURE(start({"--channels", "1,2", "--heartbeat", "0"}));
  // Garbage and a frame with a wrong check byte are skipped.
  lanwire::Bytes bad = lanwire::host_frame(1, 0x03, "bad");
  bad.back() ^= 0x01;
  lanwire::Bytes stream = {0x00, 0x21, 0x55};
  for (const lanwire::Bytes& part : {bad, lanwire::host_frame(1, 0x03, "abc"), lanwire::host_frame(2, 0x02, "xy")})
    stream.insert(stream.end(), part.begin(), part.end());
  send(stream);
  ASSERT_TRUE(testutil::wait_until([&] { return sim_->stats(1)["rx"] == "3" && sim_->stats(2)["rx"] == "2"; }))
      << sim_->command("stats 1") << "\n" << sim_->command("stats 2");
  EXPECT_EQ(sim_->command("take 1"), "OK 616263");
  EXPECT_EQ(sim_->command("take 2"), "OK 7879");
  // Bit 0 RTS, bit 1 DTR.
  auto one = sim_->stats(1), two = sim_->stats(2);
  EXPECT_EQ(one["rts"] + one["dtr"], "11");
  EXPECT_EQ(two["rts"] + two["dtr"], "01");
  EXPECT_EQ(one["sha1"], "a9993e364706816aba3e25717850c26c9cd0d89d");  // SHA-1 of "abc"
}

TEST_F(Lansim, FaultsItIsAskedFor) {
  ASSERT_NO_FATAL_FAILURE(start({"--channels", "1", "--heartbeat", "0"}));
  ASSERT_TRUE(sim_->ok("corrupt"));
  ASSERT_TRUE(sim_->ok("sendtext 1 a"));
  Frame f = next();
  EXPECT_EQ(f.payload, "a");
  EXPECT_FALSE(f.checked) << "a wrong check byte";
  ASSERT_TRUE(sim_->ok("sendtext 1 b"));
  EXPECT_TRUE(next().checked) << "once only";
  ASSERT_TRUE(sim_->ok("badstart"));
  ASSERT_TRUE(sim_->ok("sendtext 1 c"));
  f = next();
  EXPECT_NE(f.start, 0x12);
  EXPECT_EQ(f.payload, "c");
  ASSERT_TRUE(sim_->ok("split"));
  ASSERT_TRUE(sim_->ok("sendtext 1 halves"));
  f = next();
  EXPECT_EQ(f.payload, "halves");
  EXPECT_TRUE(f.checked);
  ASSERT_TRUE(sim_->ok("hugelen"));
  ASSERT_TRUE(sim_->ok("sendtext 1 d"));
  f = next();
  EXPECT_EQ(f.start, 0x12);
  EXPECT_GT(reader_->oversized_length(), size_t(1) << 30) << "a header claiming nearly 2 GiB";
}

TEST_F(Lansim, EncryptedPayloadsAreDesOfTheSha1Key) {
  // Made outside this code, with OpenSSL 3.0: the key is the first eight
  // bytes of `openssl dgst -sha1` of the passphrase, the cipher text that of
  // `openssl enc -des-ecb` (PKCS #5 padding).
  const std::string pass = root_ / "lan.key";
  testutil::write_file(pass, "0123456789:ABCDEF\n");
  ::chmod(pass.c_str(), 0600);
  ASSERT_NO_FATAL_FAILURE(start({"--channels", "1", "--heartbeat", "0", "--encrypt", "--passphrase-file", pass}));
  ASSERT_TRUE(sim_->ok("sendtext 1 12345678"));
  Frame f = next();
  EXPECT_TRUE(f.checked);
  EXPECT_EQ(f.payload, std::string("\xea\x52\x12\x9f\x23\xbe\xf6\x8e\xd2\xf4\x90\x6a\x36\x4d\x69\x2f", 16));
  // And what comes enciphered is taken apart: "Now is the time".
  send(lanwire::host_frame(1, 0, std::string("\x15\x6e\x0d\x37\xce\x96\x5a\x19\x29\xf3\xa8\xdf\x39\x2b\xbe\x35", 16)));
  ASSERT_TRUE(testutil::wait_until([&] { return sim_->stats(1)["rx"] == "15"; })) << sim_->command("stats 1");
  EXPECT_EQ(sim_->command("take 1"), "OK 4e6f77206973207468652074696d65");
}

}  // namespace
