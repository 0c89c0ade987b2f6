/*
 * Exercises a pseudo-terminal from both ends, then the class that publishes slave paths as named
 * symlinks. The PTY tests open the slave by its path, as an application would, and watch the
 * master for packet status bytes, changed line settings and hang-up. The link tests work in a
 * temporary directory and pass state from one FrontDoorLinks object to the next through the record
 * path, so that a link left behind by an object that went away can be told from one somebody else
 * made.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <climits>

#include "driver/daemon/frontdoor_links.h"
#include "platform/inotify.h"
#include "platform/pty.h"
#include "support/test_util.h"

namespace {

using tuvaro::daemon::FrontDoorLinks;

// Reads packets from the master for up to 5 s until one with `status`
// arrives (status 0: data); returns it without the status byte.
std::string read_packet(int master, uint8_t status) {
  // The 5 s limit applies to each packet, and packets that do not match are thrown away, so at
  // most 16 are looked at.
  for (int i = 0; i < 16; ++i) {
    struct pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "timeout";
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return "error";
    // In packet mode the first byte is 0 for data and a set of flag bits for a control event,
    // hence equality for one and a bit test for the other. A control packet is that single byte,
    // so a match gives an empty string.
    if (status == 0 ? buf[0] == 0 : (buf[0] & status) != 0) return std::string(buf + 1, static_cast<size_t>(n - 1));
  }
  return "not seen";
}

TEST(Pty, RawDefaultsPacketModeAndSettingsThroughTheMaster) {
  std::string error;
  auto pty = platform::Pty::open(&error);
  ASSERT_TRUE(pty) << error;
  platform::LineSettings s;
  ASSERT_TRUE(pty->read_settings(s));
  EXPECT_EQ(s.ospeed, 115200u);
  EXPECT_EQ(s.cflag & CSIZE, static_cast<uint32_t>(CS8));
  EXPECT_EQ(s.lflag & (ICANON | ECHO | ISIG), 0u);

  platform::UniqueFd app(::open(pty->slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(app);
  ASSERT_EQ(::write(app.get(), "hello", 5), 5);
  EXPECT_EQ(read_packet(pty->master(), 0), "hello");

  struct termios t;
  // Start from the current attributes, so that tcsetattr alters only the speed, parity and stop
  // bits.
  ASSERT_EQ(::tcgetattr(app.get(), &t), 0);
  ::cfsetospeed(&t, B9600);
  t.c_cflag |= PARENB | PARODD | CSTOPB;
  ASSERT_EQ(::tcsetattr(app.get(), TCSANOW, &t), 0);
  ASSERT_TRUE(pty->read_settings(s));
  EXPECT_EQ(s.ospeed, 9600u);
  // PARENB was set too but is not checked: a Linux PTY clears it in tcsetattr and leaves PARODD in
  // place.
  EXPECT_TRUE(s.cflag & PARODD);
  EXPECT_TRUE(s.cflag & CSTOPB);

  // The flush discards the slave's unread input; the master learns of it only as a packet status
  // bit.
  ASSERT_EQ(::tcflush(app.get(), TCIFLUSH), 0);
  EXPECT_EQ(read_packet(pty->master(), platform::kPtyPacketFlushRead), "");
}

// Opens are seen through inotify; the last close through the master's POLLHUP,
// which lasts until the next open (and is there from the start). Unread input waits for the next opener.
TEST(Pty, OpensThroughInotifyLastCloseThroughHangUp) {
  std::string error;
  auto pty = platform::Pty::open(&error);
  ASSERT_TRUE(pty) << error;
  platform::Inotify in;
  ASSERT_TRUE(in.valid());
  int wd = in.add_watch(pty->slave_path(), IN_OPEN | IN_CLOSE);
  ASSERT_GE(wd, 0);
  auto hung_up = [&] { return pty->hung_up(); };
  uint32_t seen = 0;
  // Polls with a zero timeout, so it never blocks, and gathers the masks in `seen`, since opens
  // and closes may arrive in different reads.
  auto pump = [&] {
    struct pollfd p{in.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1)
      in.read_events([&](int w, uint32_t mask, std::string_view) {
        if (w == wd) seen |= mask;
      });
  };
  EXPECT_TRUE(hung_up());  // nobody has it open yet
  {
    platform::UniqueFd a(::open(pty->slave_path().c_str(), O_RDWR | O_NOCTTY));
    platform::UniqueFd b(::open(pty->slave_path().c_str(), O_RDONLY | O_NOCTTY));
    ASSERT_TRUE(testutil::wait_until([&] { pump(); return (seen & IN_OPEN) != 0; }));
    EXPECT_FALSE(hung_up());
    ASSERT_EQ(::write(pty->master(), "kept", 4), 4);
    a.reset();
    // `b` still holds the slave, so closing `a` is not the last close.
    EXPECT_FALSE(hung_up());
  }
  // IN_CLOSE is raised for `a` as well as `b`, so the event alone does not prove the last close;
  // the hang-up check after it does.
  EXPECT_TRUE(testutil::wait_until([&] { pump(); return (seen & IN_CLOSE) != 0; }));
  EXPECT_TRUE(hung_up());
  // Non-blocking, so that a lost "kept" would make the read fail at once instead of hanging the
  // test.
  platform::UniqueFd c(::open(pty->slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK));
  EXPECT_FALSE(hung_up());
  char buf[8];
  EXPECT_EQ(::read(c.get(), buf, sizeof buf), 4);
}

std::string link_of(const std::string& path) {
  char buf[PATH_MAX];
  // readlink does not terminate the buffer, so the length comes from its result. A missing path
  // and a path that is no symlink both give an empty string.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(FrontDoorLinks, CollisionStaleLinksAndForeignNames) {
  testutil::TempRoot root;
  std::string dev = root / "dev", record = root / "frontdoors";
  ASSERT_EQ(::mkdir(dev.c_str(), 0755), 0);
  std::string target = root / "slave";
  testutil::write_file(target, "");
  std::string foreign_target = root / "ttyUSB0";
  testutil::write_file(foreign_target, "");
  ASSERT_EQ(::symlink(foreign_target.c_str(), (dev + "/COM3").c_str()), 0);
  // A dangling link: a check that follows links would find nothing here, yet the name has to count
  // as taken.
  ASSERT_EQ(::symlink("/nowhere", (dev + "/COM4").c_str()), 0);

  {
    FrontDoorLinks links(dev, record);
    links.remove_stale();
    EXPECT_EQ(links.make("COM5", target), STATUS_SUCCESS);
    EXPECT_EQ(link_of(dev + "/COM5"), target);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // make also sets the mode of the target itself, whatever mode the file was created with.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(links.make("COM3", target), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(links.make("COM4", target), STATUS_OBJECT_NAME_COLLISION);
    // Even the object's own link, with the same target, is a collision; make does not treat a
    // repeat as success.
    EXPECT_EQ(links.make("COM5", target), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(links.make("../x", target), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(links.make("COM6", target), STATUS_SUCCESS);
    links.remove("COM6");
    EXPECT_EQ(link_of(dev + "/COM6"), "");
    // A crash: the object goes away without removing COM5.
  }
  // Someone replaced nothing: COM5 is stale and goes; the foreign names stay.
  FrontDoorLinks next(dev, record);
  // COM6 was removed in the orderly way, so COM5 is the one link left to count.
  EXPECT_EQ(next.remove_stale(), 1);
  EXPECT_EQ(link_of(dev + "/COM5"), "");
  EXPECT_EQ(link_of(dev + "/COM3"), foreign_target);
  EXPECT_EQ(link_of(dev + "/COM4"), "/nowhere");
  // A name an earlier run made but someone else has retaken is not ours any more.
  EXPECT_EQ(next.make("COM7", target), STATUS_SUCCESS);
  ASSERT_EQ(::unlink((dev + "/COM7").c_str()), 0);
  ASSERT_EQ(::symlink(foreign_target.c_str(), (dev + "/COM7").c_str()), 0);
  FrontDoorLinks third(dev, record);
  EXPECT_EQ(third.remove_stale(), 0);
  EXPECT_EQ(link_of(dev + "/COM7"), foreign_target);
}

}  // namespace
