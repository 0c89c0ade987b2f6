#include "dispatcher/host/config_pipe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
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

unsigned mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The service runs with UMask=0077; the socket folder must stay open to
// every user all the same (the status socket is for anyone), also when an
// earlier run left it narrower (the runtime folder is kept across restarts).
TEST(ConfigPipe, SocketFolderIsOpenToOthersUnderARestrictiveUmask) {
  for (const bool left_narrow : {false, true}) {
    SCOPED_TRACE(left_narrow ? "folder left 0700" : "no folder");
    testutil::TempRoot root;
    ::chmod(root.path().c_str(), 0755);
    if (left_narrow) std::filesystem::create_directories(root / "run/kolvane/pipe");
    if (left_narrow) ::chmod((root / "run/kolvane/pipe").c_str(), 0700);
    const mode_t old_mask = ::umask(077);
    cm_interface pipe;
    const int started = pipe.start();
    ::umask(old_mask);
    ASSERT_EQ(started, 0);
    EXPECT_EQ(mode_of(root / "run/kolvane/pipe"), 0755u);
    if (!left_narrow) {
      EXPECT_EQ(mode_of(root / "run"), 0755u);
      EXPECT_EQ(mode_of(root / "run/kolvane"), 0755u);
    }
    if (::geteuid() == 0) {
      // Another user connects to the status socket.
      const std::string status = root / "run/kolvane/pipe/KOLVANE_STATUS";
      const pid_t child = ::fork();
      if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        platform::UniqueFd fd = platform::connect_seqpacket(status);
        ::_exit(fd.valid() ? 0 : 1);
      }
      int wstatus = 0;
      ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
      EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "user 65534 could not connect to " << status;
    }
    pipe.stop();
  }
}

}  // namespace
