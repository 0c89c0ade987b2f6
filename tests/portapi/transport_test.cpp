/*
 * Checks the message format and the client side of the driver connection without a real daemon.
 * Requests and replies are first encoded and decoded in memory, then Client talks over a Unix
 * socket to a small server thread. That thread accepts one connection, exchanges Hello and
 * Welcome, and hands the socket to a function supplied by the test, which reads requests and
 * answers them in an order of its choosing. Replies are matched to requests by id, which is what
 * lets them arrive out of order.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <thread>

#include "platform/ntstatus.h"
#include "platform/unique_fd.h"
#include "portapi/transport/vsp_client.h"
#include "support/test_util.h"

namespace {

using namespace vspwire;

TEST(VspWire, RoundTripAndRefusals) {
  RequestHeader h{};
  h.id = 77;
  h.major = 0x0E;
  h.control_code = 0x04D2A00C;
  h.output_length = 4;
  std::vector<uint8_t> in{1, 2, 3};
  auto msg = encode_request(h, in);
  auto r = decode_request(msg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.id, 77u);
  EXPECT_EQ(r->header.control_code, 0x04D2A00Cu);
  EXPECT_EQ(r->input, in);

  // The bad messages derive from the good one: 10 bytes cannot hold the header, one byte less
  // leaves 2 of the 3 input bytes, and one more makes 4. A length that does not match exactly is
  // refused in both directions.
  struct Bad {
    const char* what;
    std::vector<uint8_t> msg;
  } bad[] = {
      {"empty", {}},
      {"short header", std::vector<uint8_t>(msg.begin(), msg.begin() + 10)},
      {"missing input", std::vector<uint8_t>(msg.begin(), msg.end() - 1)},
      {"extra input", [&] { auto m = msg; m.push_back(9); return m; }()},
  };
  for (const auto& b : bad) EXPECT_FALSE(decode_request(b.msg)) << b.what;

  RequestHeader huge = h;
  // One byte over the limit; recv_request sizes its buffer for a payload of exactly kMaxPayload.
  std::vector<uint8_t> big(kMaxPayload + 1);
  EXPECT_FALSE(decode_request(encode_request(huge, big)));

  auto reply = decode_reply(encode_reply(5, 0xC0000120u, 2, std::vector<uint8_t>{7, 8}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 5u);
  EXPECT_EQ(reply->status, 0xC0000120u);
  EXPECT_EQ(reply->output, (std::vector<uint8_t>{7, 8}));
  EXPECT_FALSE(decode_reply(std::vector<uint8_t>(3)));
}

// A minimal daemon: accepts one connection, answers the hello with
// `create_status`, then runs `serve` on the connection.
class FakeDaemon {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once, even if the thread has not reached accept yet. The thread copies create_status and serve
  // because the parameters are gone by the time it uses them.
  FakeDaemon(const std::string& path, uint32_t create_status,
             std::function<void(int)> serve = [](int) {})
      : path_(path) {
    // SOCK_SEQPACKET keeps message boundaries, so one recv yields one whole message and no framing
    // is needed.
    listen_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_.get(), 4), 0);
    thread_ = std::thread([this, create_status, serve] {
      platform::UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // Reached when the destructor shuts the listening socket down before a client has connected.
      if (!c) return;
      Hello hello{};
      if (::recv(c.get(), &hello, sizeof hello, 0) != sizeof hello) return;
      Welcome w{kMagic, kVersion, create_status};
      ::send(c.get(), &w, sizeof w, MSG_NOSIGNAL);
      // With a nonzero status the connection closes right after the welcome, as c goes out of
      // scope.
      if (create_status == 0) serve(c.get());
    });
  }
  // The shutdown wakes a thread still blocked in accept, which would otherwise hang the join. It
  // does not end a running serve function; that has to return by itself, for instance when the
  // client closes its end.
  ~FakeDaemon() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  std::string path_;
  platform::UniqueFd listen_;
  std::thread thread_;
};

// Blocks until a message arrives. A closed connection, a receive error and a malformed message all
// give nullopt.
std::optional<Request> recv_request(int fd) {
  std::vector<uint8_t> buf(sizeof(RequestHeader) + kMaxPayload);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  return decode_request(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
}

// MSG_NOSIGNAL keeps a client that has already gone from ending the test process with SIGPIPE.
void send_reply(int fd, uint64_t id, uint32_t status, std::vector<uint8_t> out) {
  auto msg = encode_reply(id, status, static_cast<uint32_t>(out.size()), out);
  ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
}

TEST(VspClient, ConnectFailures) {
  testutil::TempRoot root;
  uint32_t status = 0;
  EXPECT_EQ(Client::connect(root / "nobody", status), nullptr);
  EXPECT_EQ(status, static_cast<uint32_t>(STATUS_OBJECT_NAME_NOT_FOUND));

  // Here the connection itself succeeds and the refusal comes in the welcome; connect must pass
  // that status on unchanged.
  FakeDaemon d(root / "busy", 0xC000009Au);
  EXPECT_EQ(Client::connect(root / "busy", status), nullptr);
  EXPECT_EQ(status, 0xC000009Au);
}

TEST(VspClient, RepliesOutOfOrderAndTimeouts) {
  testutil::TempRoot root;
  // Declared before the client, so the client is destroyed first; its close ends the last
  // recv_request, and the daemon's destructor can then join.
  FakeDaemon d(root / "port", 0, [](int fd) {
    auto a = recv_request(fd);
    auto b = recv_request(fd);
    ASSERT_TRUE(a && b);
    send_reply(fd, b->header.id, 0, b->input);  // the second first
    auto c = recv_request(fd);                   // the cancel of the first
    ASSERT_TRUE(c);
    EXPECT_EQ(c->header.major, kOpCancel);
    EXPECT_EQ(c->header.target, a->header.id);
    send_reply(fd, a->header.id, 0xC0000120u, {});
    recv_request(fd);  // until the client closes
  });
  uint32_t status = 1;
  auto client = Client::connect(root / "port", status);
  ASSERT_TRUE(client);
  EXPECT_EQ(status, 0u);

  uint8_t y = 2;
  uint64_t first = client->submit(0x03, 0, {}, 10);
  uint64_t second = client->submit(0x04, 0, std::span<const uint8_t>(&y, 1), 0);
  Reply r;
  // Cannot succeed early, since the daemon answers this request after the cancel and not before. A
  // timeout leaves the request pending, so the same id can be waited for again below.
  EXPECT_FALSE(client->wait(first, r, 20));  // still pending
  ASSERT_TRUE(client->wait(second, r, 5000));
  EXPECT_EQ(r.output, std::vector<uint8_t>{2});
  // The cancel is a message of its own that names the first request as its target; the outcome
  // arrives as the reply to that first request.
  client->cancel(first);
  ASSERT_TRUE(client->wait(first, r, 5000));
  EXPECT_EQ(r.status, 0xC0000120u);
}

TEST(VspClient, DaemonGoingAwayWakesWaiters) {
  testutil::TempRoot root;
  // The function returns after reading one request without answering it, which closes the
  // connection while the caller is still waiting.
  auto daemon = std::make_unique<FakeDaemon>(root / "port", 0, [](int fd) { recv_request(fd); });
  uint32_t status;
  auto client = Client::connect(root / "port", status);
  ASSERT_TRUE(client);
  std::thread waiter([&] {
    Reply r = client->call(0x03, 0, {}, 10);
    EXPECT_EQ(r.status, static_cast<uint32_t>(STATUS_DEVICE_NOT_CONNECTED));
  });
  // Joining first ensures the client has noticed the loss before connected() is checked.
  waiter.join();  // the fake daemon closes after one request
  EXPECT_FALSE(client->connected());
  Reply r = client->call(0x03, 0, {}, 10);  // later calls fail at once
  EXPECT_EQ(r.status, static_cast<uint32_t>(STATUS_DEVICE_NOT_CONNECTED));
}

}  // namespace
