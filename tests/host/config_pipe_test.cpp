#include "dispatcher/host/config_pipe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "platform/unix_socket.h"
#include "support/test_util.h"

namespace {

// A client that writes before it reads still gets its one reply, followed by
// end-of-file: the service reads and discards what a client sends instead of
// closing on unread bytes (which resets the connection and loses the reply).
TEST(ConfigPipe, ClientThatWritesFirstGetsItsReply) {
  testutil::TempRoot root;
  cm_interface pipe;
  ASSERT_EQ(pipe.start(), 0);
  const std::string path = root / "run/kolvane/pipe/KOLVANE_CONFIG";
  int replies = 0;
  for (int i = 0; i < 100; ++i) {
    platform::UniqueFd fd = platform::connect_seqpacket(path);
    ASSERT_TRUE(fd.valid()) << std::strerror(errno);
    const std::string hello = "hello, which ports?\n";
    ::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL);
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buf[4096];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 8) {
      ADD_FAILURE() << "connection " << i << ": " << (n < 0 ? std::strerror(errno) : "no reply");
      continue;
    }
    ++replies;
    // Nothing but end-of-file follows the reply.
    EXPECT_EQ(::recv(fd.get(), buf, sizeof buf, 0), 0);
  }
  EXPECT_EQ(replies, 100);
  pipe.stop();
}

}  // namespace
