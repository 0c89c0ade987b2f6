// Local sockets: a name that can be seen can be connected to.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/unix_socket.h"
#include "support/test_util.h"

namespace {

// A client that waits for the name (inotify) and connects at once must not
// be refused: the name appears only once the socket listens.
TEST(UnixSocket, NameAppearsOnlyWhenItAcceptsConnections) {
  testutil::TempRoot root;
  const std::string dir = root.path();
  platform::UniqueFd in(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(in.valid());
  ASSERT_GE(::inotify_add_watch(in.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "sock" + std::to_string(round);
    platform::UniqueFd listener;
    std::thread server([&] { listener = platform::listen_seqpacket(dir + "/" + name, 0660, "dialout", 1); });
    bool seen = false;
    alignas(inotify_event) char buf[4096];
    while (!seen) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len && name == ev->name) seen = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    platform::UniqueFd client = platform::connect_seqpacket(dir + "/" + name);
    const int err = errno;
    server.join();
    ASSERT_TRUE(listener.valid()) << std::strerror(errno);
    EXPECT_TRUE(client.valid()) << std::strerror(err);
    struct stat st{};
    ASSERT_EQ(::lstat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
  }
  // Nothing but the sockets themselves is left behind.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_TRUE(e.is_socket()) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 40u);
}

}  // namespace
