// Fixture: PTY pairs (pty_pair.h). The SerDev opens the slave through a
// dev/<NAME> link in a private KOLVANE_ROOT; the test plays the device on the
// master. A PTY has no modem lines, so these tests also show the port
// working without them.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "dispatcher/devices/ser_dev.h"
#include "platform/pty.h"
#include "pty_pair.h"
#include "support/log_capture.h"

namespace {

using namespace devices;
using namespace std::chrono_literals;
using testutil::PtyPair;

// Reads from `port` until `count` bytes have come or 5 s have passed.
std::string read_from(SerDev& port, size_t count, int sliceMs = 100) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    char buf[1024];
    uint32_t len = sizeof buf;
    DevResult r = port.Read(buf, len, sliceMs);
    if (r != DEV_OK && r != DEV_TIMEOUT) break;
    out.append(buf, len);
  }
  return out;
}

// True while a descriptor of this process is open on `path` (also once
// the node was removed, as a PTY's slave is when its master closes).
bool this_process_holds(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target == path || target == path + " (deleted)") return true;
  }
  return false;
}

class SerDevPty : public ::testing::Test {
 protected:
  testutil::LogCapture log;  // its own KOLVANE_ROOT
  testutil::TempRoot& root() { return *rootHolder; }
  std::unique_ptr<testutil::TempRoot> rootHolder = std::make_unique<testutil::TempRoot>();
};

TEST_F(SerDevPty, PortPathKeepsTheNameAndItsCase) {
  EXPECT_EQ(SerDev::PortPath("COM3"), root() / "dev/COM3");
  EXPECT_EQ(SerDev::PortPath("ttyUSB0"), root() / "dev/ttyUSB0");
  EXPECT_EQ(SerDev::PortPath("\\\\.\\COM12"), root() / "dev/COM12");
  EXPECT_EQ(SerDev::PortPath("/dev/serial/by-id/usb-x"), "/dev/serial/by-id/usb-x");
}

TEST_F(SerDevPty, RawDataBothWaysAndLineSetUp) {
  PtyPair pty(root(), "COM7");
  ASSERT_TRUE(pty.ok());
  SerDev port("COM7", "COM7");
  port.SetSettings("19200,O,7,2;none");
  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  EXPECT_TRUE(port.IsOpen());

  // The line is raw with the configured speed and framing (a PTY keeps the
  // speed, parity sense and stop bits; it forces 8 data bits and no parity).
  platform::LineSettings s;
  ASSERT_TRUE(platform::read_line_settings(pty.master(), s));
  EXPECT_EQ(s.ispeed, 19200u);
  EXPECT_EQ(s.ospeed, 19200u);
  EXPECT_TRUE(s.cflag & CSTOPB);
  EXPECT_TRUE(s.cflag & PARODD);
  EXPECT_TRUE(s.cflag & (CREAD | CLOCAL));
  EXPECT_FALSE(s.lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(s.iflag & (IXON | IXOFF | ICRNL | INLCR));
  EXPECT_FALSE(s.oflag & OPOST);

  // Every byte value passes, also XON/XOFF, CR/NL and the signal characters.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  ASSERT_TRUE(pty.send(all));
  EXPECT_EQ(read_from(port, all.size()), all);

  uint32_t len = static_cast<uint32_t>(all.size());
  EXPECT_EQ(port.Write(all.data(), len, 1000), DEV_OK);
  EXPECT_EQ(len, all.size());
  EXPECT_EQ(pty.receive(all.size()), all);
  EXPECT_EQ(port.CloseDevice(), DEV_OK);
  EXPECT_TRUE(port.IsClosed());
}

TEST_F(SerDevPty, SmallReadsComeFromTheBuffer) {
  PtyPair pty(root(), "COM1");
  ASSERT_TRUE(pty.ok());
  SerDev port("COM1", "COM1");
  port.SetSettings(";none");
  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  ASSERT_TRUE(pty.send("0123456789"));
  ASSERT_TRUE(testutil::wait_until([&] {
    int n = 0;
    return ::ioctl(pty.master(), TIOCOUTQ, &n) == 0 && n == 0;
  })) << "all ten bytes are with the port";
  std::string got;
  char buf[4];
  // Each read respects the capacity; the bytes left over are delivered
  // without waiting for the device to send more.
  while (got.size() < 10) {
    uint32_t len = 4;
    ASSERT_EQ(port.Read(buf, len, 1000), DEV_OK) << got;
    ASSERT_LE(len, 4u);
    got.append(buf, len);
  }
  EXPECT_EQ(got, "0123456789");
}

TEST_F(SerDevPty, FramedDeliveryWithThePauseAfterEtx) {
  PtyPair pty(root(), "COM2");
  ASSERT_TRUE(pty.ok());
  SerDev port("COM2", "COM2");
  port.SetSettings("9600,N,8,1;sita");
  ASSERT_EQ(port.OpenDevice(), DEV_OK);

  ASSERT_TRUE(pty.send("\x02" "AB\x03"));
  EXPECT_EQ(read_from(port, 3), "\x02" "AB");
  auto held = std::chrono::steady_clock::now();
  EXPECT_EQ(read_from(port, 1), "\x03");
  EXPECT_GE(std::chrono::steady_clock::now() - held, 250ms);  // not before the pause

  // An ETX that more data follows within the pause is escaped.
  ASSERT_TRUE(pty.send("\x02" "A\x03"));
  EXPECT_EQ(read_from(port, 2), "\x02" "A");
  ASSERT_TRUE(pty.send("B\x03"));
  EXPECT_EQ(read_from(port, 4), "\x10\x03" "B\x03");
}

TEST_F(SerDevPty, CancelEndsAWaitingRead) {
  PtyPair pty(root(), "COM3");
  ASSERT_TRUE(pty.ok());
  SerDev port("COM3", "COM3");
  port.SetSettings(";none");
  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  std::atomic<int> result{-1};
  std::thread reader([&] {
    char buf[16];
    uint32_t len = sizeof buf;
    result = port.Read(buf, len, -1);
  });
  // A cancel made before the read starts waiting is forgotten by it, so it
  // is repeated until the read has ended.
  EXPECT_TRUE(testutil::wait_until([&] {
    port.CancelRead();
    return result != -1;
  }, 5s));
  reader.join();
  EXPECT_EQ(result, DEV_CANCELLED);

  // Data that arrives later is still delivered.
  ASSERT_TRUE(pty.send("x"));
  EXPECT_EQ(read_from(port, 1), "x");
  port.CancelWrite();
  uint32_t len = 1;
  EXPECT_EQ(port.Write("y", len, 1000), DEV_OK) << "a cancel made while no write waits is forgotten";
}

TEST_F(SerDevPty, VanishingPortFailsOnceThenWaitsWithoutSpinning) {
  PtyPair pty(root(), "COM4");
  ASSERT_TRUE(pty.ok());
  SerDev port("COM4", "COM4");
  port.SetSettings(";none");
  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  pty.unplug();

  char buf[16];
  uint32_t len = sizeof buf;
  EXPECT_EQ(port.Read(buf, len, -1), DEV_ERROR);
  EXPECT_EQ(port.GetLastError(), 1167u);  // device not connected
  EXPECT_TRUE(port.IsGone());
  // Later reads wait for their time (no busy loop) and say nothing more.
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    len = sizeof buf;
    EXPECT_EQ(port.Read(buf, len, 100), DEV_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  }
  int lines = 0;
  for (const auto& m : log.messages())
    if (m.find("ReadChunk(): ReadFile has returned error") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1);
  // A waiting read still ends with a cancel.
  std::thread canceller([&] { port.CancelRead(); });
  len = sizeof buf;
  EXPECT_EQ(port.Read(buf, len, 5000), DEV_CANCELLED);
  canceller.join();
  len = 1;
  EXPECT_EQ(port.Write("z", len, 100), DEV_ERROR);
  EXPECT_EQ(port.CloseDevice(), DEV_OK);
}

// A port that vanished and comes back under its name (a new node or link)
// is opened again with its settings, woken by the node's arrival; the old
// tty is let go at once. A link left behind (the same entry) is not taken
// for the port's return.
TEST_F(SerDevPty, PortThatComesBackIsOpenedAgainWithItsSettings) {
  auto pty = std::make_unique<PtyPair>(root(), "COM4");
  ASSERT_TRUE(pty->ok());
  SerDev port("COM4", "COM4");
  port.SetSettings("19200,N,8,2;none");
  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  const std::string old_slave = pty->slave();
  pty->unplug();
  char buf[16];
  uint32_t len = sizeof buf;
  EXPECT_EQ(port.Read(buf, len, -1), DEV_ERROR);
  // The link still names the dead pair: reads keep waiting out their time.
  len = sizeof buf;
  EXPECT_EQ(port.Read(buf, len, 100), DEV_TIMEOUT);
  EXPECT_TRUE(port.IsGone());
  // The old pair's slave is let go (its number may soon serve another pair).
  EXPECT_TRUE(testutil::wait_until([&] { return !this_process_holds(old_slave); }));

  // Plugged back under the same name while a read waits (its slices are
  // longer than the time allowed, so the return must wake it).
  std::string got;
  std::thread reader([&] { got = read_from(port, 5, 3000); });
  std::filesystem::remove(root() / "dev/COM4");
  pty = std::make_unique<PtyPair>(root(), "COM4");
  ASSERT_TRUE(pty->ok());
  const auto plugged = std::chrono::steady_clock::now();
  EXPECT_TRUE(testutil::wait_until([&] { return !port.IsGone(); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - plugged, 2s);
  ASSERT_TRUE(pty->send("hello"));
  reader.join();
  EXPECT_EQ(got, "hello");
  len = 3;
  EXPECT_EQ(port.Write("abc", len, 1000), DEV_OK);
  EXPECT_EQ(pty->receive(3), "abc");
  struct termios t;
  ASSERT_EQ(::tcgetattr(pty->master(), &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B19200);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  int back = 0;
  for (const auto& m : log.messages())
    if (m.find("The port is back; opened again with its settings") != std::string::npos) ++back;
  EXPECT_EQ(back, 1);
  EXPECT_EQ(port.CloseDevice(), DEV_OK);
}

TEST_F(SerDevPty, OpenFailuresSayWhy) {
  PtyPair pty(root(), "COM5");
  ASSERT_TRUE(pty.ok());
  std::ofstream(root() / "dev/NOTATTY") << "plain file";

  const struct {
    const char* address;
    const char* settings;
    const char* line;
  } cases[] = {
      {"COM99", "9600,N,8,1", "COM99: Unable to open file. Error 2 [No such file or directory]"},
      {"NOTATTY", "9600,N,8,1", "NOTATTY: Unable to open file. Error 25 [Inappropriate ioctl for device]"},
      {"COM5", "9600,X,8,1",
       "COM5: Unable to BuildCommDCB. Error 22 [Invalid argument: parity \"X\" in \"9600,X,8,1\"]"},
      {"COM5", "baud=fast", "COM5: Unable to BuildCommDCB. Error 22 [Invalid argument: baud rate \"fast\" in \"baud=fast\"]"},
  };
  for (const auto& c : cases) {
    log.clear();
    SerDev port(c.address, c.address);
    port.SetSettings(c.settings);
    EXPECT_EQ(port.OpenDevice(), DEV_ERROR) << c.address;
    EXPECT_TRUE(port.IsClosed());
    EXPECT_FALSE(port.HasHandle());
    EXPECT_TRUE(log.has_line(c.line)) << log.text();
  }
  // A port that failed to open can be opened once the cause is gone.
  SerDev port("COM5", "COM5");
  port.SetSettings("9600,X,8,1");
  EXPECT_EQ(port.OpenDevice(), DEV_ERROR);
  EXPECT_EQ(port.OpenDevice("", "9600,N,8,1"), DEV_OK);
}

// The errno of an open of `path` by an ordinary user (uid and gid 65534 when
// this runs as root), from a child process; 0 when it opened.
int open_error_as_ordinary_user(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The raw exit: a sanitizer's exit hook in this copy of a threaded
    // process would report the parent's threads and change the code.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::syscall(SYS_exit_group, 255);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ::syscall(SYS_exit_group, fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(SerDevPty, PortHeldElsewhereIsRefused) {
  PtyPair pty(root(), "COM6");
  ASSERT_TRUE(pty.ok());
  {
    // Another program holds it the way pyserial's exclusive mode does.
    platform::UniqueFd other(::open(pty.slave().c_str(), O_RDWR | O_NOCTTY));
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    SerDev port("COM6", "COM6");
    EXPECT_EQ(port.OpenDevice(), DEV_ERROR);
    EXPECT_TRUE(log.has_line("COM6: Unable to open file. Error 16 [Device or resource busy]")) << log.text();
  }
  // Two instances of this system: the second one is refused until the first closes.
  SerDev first("COM6", "COM6"), second("COM6", "second");
  ASSERT_EQ(first.OpenDevice(), DEV_OK);
  EXPECT_EQ(second.OpenDevice(), DEV_ERROR);
  EXPECT_TRUE(log.has_line("second: Unable to open file. Error 16 [Device or resource busy]"));
  // Ordinary programs are kept out too (root passes TIOCEXCL, so the open is
  // made by an ordinary user; the file's mode lets that user in otherwise).
  ASSERT_EQ(::chmod(pty.slave().c_str(), 0666), 0) << std::strerror(errno);
  EXPECT_EQ(open_error_as_ordinary_user(pty.slave()), EBUSY);
  first.CloseDevice();
  EXPECT_EQ(open_error_as_ordinary_user(pty.slave()), 0) << "open once the port is let go";
  EXPECT_EQ(second.OpenDevice(), DEV_OK);
}

TEST_F(SerDevPty, NoModemLinesMeansNoOpLinesAndQuietInputs) {
  PtyPair pty(root(), "COM8");
  ASSERT_TRUE(pty.ok());
  SerDev port("COM8", "COM8");
  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  EXPECT_FALSE(port.HasModemLines());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(port.SetDTR(i & 1), DEV_OK);
    EXPECT_EQ(port.SetRTS(i & 1), DEV_OK);
  }
  EXPECT_EQ(port.GetDSR(), 0);
  EXPECT_EQ(port.GetCTS(), 0);
  EXPECT_EQ(port.Purge(), DEV_OK);
  EXPECT_EQ(port.CloseDevice(), DEV_OK);
  int notes = 0;
  for (const auto& m : log.messages())
    if (m.find("no modem lines") != std::string::npos) ++notes;
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
}

TEST_F(SerDevPty, CopiesRefuseAnOpenPortAndStartFramed) {
  PtyPair pty(root(), "COM9");
  ASSERT_TRUE(pty.ok());
  SerDev port("COM9", "trace9");
  port.SetSettings("4800,E,7,1;none");
  SerDev copy(port);
  EXPECT_EQ(copy.GetAddress(), "COM9");
  EXPECT_EQ(copy.traceName(), "trace9");
  EXPECT_EQ(copy.GetLineSettings(), "4800,E,7,1");
  EXPECT_FALSE(copy.IsRawMode());

  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  try {
    SerDev other(port);
    ADD_FAILURE() << "copied an open port";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to copy active handle");
  }
  SerDev target("COM1", "COM1");
  EXPECT_THROW(target = port, std::runtime_error);
  port.CloseDevice();
  target = port;
  EXPECT_EQ(target.GetAddress(), "COM9");
  EXPECT_EQ(target.GetLineSettings(), "4800,E,7,1");
}

TEST_F(SerDevPty, ReopenStartsAFreshBufferAndKeepsWorking) {
  PtyPair pty(root(), "COM10");
  ASSERT_TRUE(pty.ok());
  SerDev port("COM10", "COM10");
  port.SetSettings(";none");
  ASSERT_EQ(port.OpenDevice(), DEV_OK);
  ASSERT_TRUE(pty.send("abc"));
  EXPECT_EQ(read_from(port, 3), "abc");
  ASSERT_EQ(port.ReopenDevice(), DEV_OK);
  ASSERT_EQ(port.OpenDevice(""), DEV_OK);
  ASSERT_TRUE(pty.send("def"));
  EXPECT_EQ(read_from(port, 3), "def");
}

}  // namespace
