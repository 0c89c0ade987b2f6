// libkolvane-tty.so end to end: a real tuvaro in a private KOLVANE_ROOT,
// libdravik's back door as the device, and applications on dev/COM5 under
// kolvane-tty-run: pyserial, a plain C program, and a static program that
// the library cannot reach.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <dravik/vspapi.h>

#include "platform/ntstatus.h"
#include "platform/unique_fd.h"
#include "com5_fixture.h"
#include "tuvaro_fixture.h"

namespace {

using namespace tuvarotest;

const std::string kRun = KOLVANE_BIN_DIR "/kolvane-tty-run";

std::vector<std::string> under_library(std::vector<std::string> argv) {
  argv.insert(argv.begin(), kRun);
  return argv;
}

// Waits until every change bit of `want` has come through the back door's
// change wait (10 s at most; a wait still pending then is cancelled).
bool wait_changes(cVspApi& api, uint32_t want) {
  uint32_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((seen & want) != want && std::chrono::steady_clock::now() < deadline) {
    std::atomic<bool> done{false};
    uint32_t mask = 0;
    std::thread waiter([&] {
      api.WaitForChanges(&mask);
      done = true;
    });
    if (!testutil::wait_until([&] { return done.load(); })) {
      uint32_t cancel = VSP_EVENT_CANCEL;
      api.WaitForChanges(&cancel);
    }
    waiter.join();
    if (!(mask & VSP_EVENT_CANCEL)) seen |= mask;
  }
  return (seen & want) == want;
}

class TtyPreload : public Com5Fixture<> {
 protected:
  std::string com5() const { return root_ / "dev/COM5"; }
  DCB dcb() {
    DCB d{};
    api_->GetDcb(&d);
    return d;
  }
  uint32_t mcl() {
    uint32_t v = 0xFF;
    api_->GetVirtualModemControlLines(&v);
    return v & (VSP_MCL_DTR | VSP_MCL_RTS);
  }
  uint32_t open_count() {
    uint32_t n = 99;
    api_->GetOpenCount("COM5", &n);
    return n;
  }
};

struct PeerKind {
  const char* name;
  std::vector<std::string> argv;
};

class UnderTheLibrary : public TtyPreload, public ::testing::WithParamInterface<PeerKind> {};

TEST_P(UnderTheLibrary, ModemLinesLineSettingsAndLineWaits) {
  SerialPeer app(GetParam().argv);
  ASSERT_EQ(app.cmd("open " + com5() + " 9600 7 E 2"), "ok");
  // What the PTY cannot hold arrives as the application asked for it.
  EXPECT_TRUE(testutil::wait_until([&] {
    DCB d = dcb();
    return d.BaudRate == 9600 && d.ByteSize == 7 && d.Parity == 2 && d.StopBits == 2;
  })) << "DCB " << dcb().BaudRate << " " << int(dcb().ByteSize) << int(dcb().Parity) << int(dcb().StopBits);
  // Back door + this application; a third open is still refused.
  EXPECT_EQ(open_count(), 2u);
  uint32_t status = 0;
  EXPECT_EQ(connect(daemon_.port_path("COM5"), &status), nullptr);
  EXPECT_EQ(status, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES));

  // The device's lines as the application sees them.
  struct Lines {
    uint32_t set;
    const char* seen;
  } lines[] = {
      {MS_CTS_ON, "cts=1 dsr=0 ri=0 cd=0"},
      {MS_DSR_ON | MS_RING_ON, "cts=0 dsr=1 ri=1 cd=0"},
      {MS_RLSD_ON | MS_CTS_ON, "cts=1 dsr=0 ri=0 cd=1"},
      {0, "cts=0 dsr=0 ri=0 cd=0"},
  };
  for (const auto& l : lines) {
    ASSERT_EQ(api_->SetVirtualModemStatusLines(l.set), 0u);
    EXPECT_EQ(app.cmd("lines").rfind(l.seen, 0), 0u) << l.seen;
  }

  // The application's lines as the device sees them, each with its change bit.
  ASSERT_TRUE(testutil::wait_until([&] { return mcl() == (VSP_MCL_DTR | VSP_MCL_RTS); }));
  ASSERT_TRUE(wait_changes(*api_, VSP_EVENT_OPEN_CLOSE));
  struct Drive {
    const char* command;
    uint32_t mcl;
  } drives[] = {
      {"set dtr 0", VSP_MCL_RTS},
      {"set rts 0", 0},
      {"set dtr 1", VSP_MCL_DTR},
      {"set rts 1", VSP_MCL_DTR | VSP_MCL_RTS},
  };
  for (const auto& d : drives) {
    ASSERT_EQ(app.cmd(d.command), "ok");
    EXPECT_TRUE(wait_changes(*api_, VSP_EVENT_MCL)) << d.command;
    EXPECT_EQ(mcl(), d.mcl) << d.command;
  }

  // A TIOCMIWAIT on CTS: another line does not end it, CTS does.
  ASSERT_EQ(app.cmd("miwait"), "started");
  ASSERT_EQ(api_->SetVirtualModemStatusLines(MS_DSR_ON), 0u);
  ASSERT_EQ(app.cmd("lines").rfind("cts=0 dsr=1", 0), 0u);
  EXPECT_EQ(app.cmd("miwait?"), "waiting");
  ASSERT_EQ(api_->SetVirtualModemStatusLines(MS_DSR_ON | MS_CTS_ON), 0u);
  EXPECT_TRUE(testutil::wait_until([&] { return app.cmd("miwait?") == "woke"; }));
  ASSERT_EQ(app.cmd("close"), "ok");
  EXPECT_TRUE(testutil::wait_until([&] { return open_count() == 1; }));
  EXPECT_EQ(app.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, UnderTheLibrary,
    ::testing::Values(PeerKind{"pyserial", under_library(pyserial_argv())},
                      PeerKind{"plain_c", under_library({KOLVANE_BIN_DIR "/tty_peer"})}),
    [](const auto& info) { return std::string(info.param.name); });

// Every common setting, at open and changed on an open port: pyserial raises
// nothing, the DCB holds it and tcgetattr shows it (not what the PTY kept).
TEST_F(TtyPreload, EverySettingOpensAndReadsBack) {
  struct Setting {
    const char* bits;
    const char* parity;
    const char* stop;
    int byte_size, dcb_parity, dcb_stop;
    const char* termios;
  } table[] = {
      {"7", "E", "1", 7, 2, 0, "7E1"}, {"7", "O", "1", 7, 1, 0, "7O1"}, {"7", "E", "2", 7, 2, 2, "7E2"},
      {"8", "N", "1", 8, 0, 0, "8N1"}, {"8", "E", "1", 8, 2, 0, "8E1"}, {"5", "N", "1.5", 5, 0, 1, "5N2"},
      {"8", "N", "2", 8, 0, 2, "8N2"},
  };
  auto dcb_is = [&](const Setting& s) {
    return testutil::wait_until([&] {
      DCB d = dcb();
      return d.BaudRate == 9600 && d.ByteSize == s.byte_size && d.Parity == s.dcb_parity && d.StopBits == s.dcb_stop;
    });
  };
  SerialPeer app(under_library(pyserial_argv()));
  for (const auto& s : table) {
    SCOPED_TRACE(s.termios);
    ASSERT_EQ(app.cmd("open " + com5() + " 9600 " + s.bits + " " + s.parity + " " + s.stop), "ok");
    EXPECT_TRUE(dcb_is(s));
    EXPECT_EQ(app.cmd("termios"), s.termios);
    ASSERT_EQ(app.cmd("close"), "ok");
  }
  ASSERT_EQ(app.cmd("open " + com5() + " 9600 8 N 1"), "ok");
  for (const auto& s : table) {
    SCOPED_TRACE(std::string("changed to ") + s.termios);
    EXPECT_EQ(app.cmd(std::string("set bytesize ") + s.bits), "ok");
    EXPECT_EQ(app.cmd(std::string("set parity ") + s.parity), "ok");
    EXPECT_EQ(app.cmd(std::string("set stopbits ") + s.stop), "ok");
    EXPECT_TRUE(dcb_is(s));
    EXPECT_EQ(app.cmd("termios"), s.termios);
  }
  ASSERT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(app.finish(), 0);
}

// errno of an open of `path` by a process without CAP_SYS_ADMIN (which
// TIOCEXCL does not hold back), 0 when it opened.
int unprivileged_open_errno(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &head, data) != 0) ::_exit(200);
    data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    if (::syscall(SYS_capset, &head, data) != 0) ::_exit(201);
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ::_exit(fd < 0 ? errno : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A COM port opens once: a second open of dev/COM5 fails while an
// application holds it, and succeeds again once it closed.
TEST_F(TtyPreload, ASecondOpenIsRefusedWhileTheFirstIsHeld) {
  SerialPeer app(pyserial_argv());
  ASSERT_EQ(app.cmd("open " + com5() + " 9600 8 N 1"), "ok");
  ASSERT_TRUE(testutil::wait_until([&] { return open_count() == 2; }));
  EXPECT_TRUE(testutil::wait_until([&] { return unprivileged_open_errno(com5()) == EBUSY; }));
  ASSERT_EQ(app.cmd("close"), "ok");
  ASSERT_TRUE(testutil::wait_until([&] { return open_count() == 1; }));
  EXPECT_TRUE(testutil::wait_until([&] { return unprivileged_open_errno(com5()) == 0; }));
  // And the port serves the next application.
  ASSERT_EQ(app.cmd("open " + com5() + " 9600 8 N 1"), "ok");
  EXPECT_TRUE(testutil::wait_until([&] { return open_count() == 2; }));
  EXPECT_TRUE(testutil::wait_until([&] { return unprivileged_open_errno(com5()) == EBUSY; }));
  ASSERT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(app.finish(), 0);
}

// A child without CAP_SYS_ADMIN that opens `path`, waits until the session
// holds the port exclusively, writes `bytes` bytes (0, 1, 2, ... mod 251),
// closes and opens again at once, `rounds` times. A reopen refused with
// EBUSY is tried again for up to a second: the flag outlives the close
// until tuvaro saw the hang-up. It reports {reopens refused at first,
// reopens refused for that second} on `report`, then holds the last open
// until `hold` ends.
pid_t close_and_reopen(const std::string& path, int rounds, size_t bytes, const int (&report)[2], const int (&hold)[2]) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(report[0]);
  ::close(hold[1]);
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &head, data) != 0) ::_exit(200);
  data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
  if (::syscall(SYS_capset, &head, data) != 0) ::_exit(201);
  auto held = [](int fd) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int excl = 0;
    while (::ioctl(fd, TIOCGEXCL, &excl) == 0 && !excl && std::chrono::steady_clock::now() < deadline)
      ::usleep(200);
    return excl != 0;
  };
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i % 251);
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  int refused[2] = {0, 0};
  for (int round = 0; round < rounds && fd >= 0; ++round) {
    if (!held(fd)) ::_exit(202);
    if (bytes && ::write(fd, out.data(), bytes) != static_cast<ssize_t>(bytes)) ::_exit(203);
    ::close(fd);
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || errno != EBUSY) continue;
    ++refused[0];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while ((fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 && errno == EBUSY &&
           std::chrono::steady_clock::now() < deadline)
      ::usleep(200);
    if (fd < 0) {
      ++refused[1];
      break;
    }
  }
  if (::write(report[1], refused, sizeof refused) != sizeof refused) ::_exit(205);
  if (fd < 0) ::_exit(204);
  char c;
  while (::read(hold[0], &c, 1) > 0) {
  }
  ::_exit(0);
}

struct Reopen {
  const char* name;
  int rounds;
  size_t bytes;  // written before each close, into a device that does not read meanwhile
};

class ReopenAtOnce : public TtyPreload, public ::testing::WithParamInterface<Reopen> {};

// A close and an immediate reopen work, as on a real port, also while the
// last write still waits for the device; the bytes reach it in order once
// it reads, and a second open while the port is held is still refused.
TEST_P(ReopenAtOnce, ACloseAndAnImmediateReopenWork) {
  const Reopen& p = GetParam();
  VSP_TIMEOUTS t{};
  t.ReadIntervalTimeout = 0xFFFFFFFFu;  // a read takes what is there
  ASSERT_EQ(api_->SetTimeouts(&t), 0u);
  int report[2], hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  pid_t pid = close_and_reopen(com5(), p.rounds, p.bytes, report, hold);
  ASSERT_GT(pid, 0);
  ::close(report[1]);
  ::close(hold[0]);
  int refused[2] = {-1, -1};
  pollfd pfd{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
  EXPECT_EQ(::read(report[0], refused, sizeof refused), static_cast<ssize_t>(sizeof refused));
  EXPECT_EQ(refused[1], 0) << "a reopen refused with EBUSY for a second";
  std::printf("%d rounds: %d reopens refused at first, %d for a second\n", p.rounds, refused[0], refused[1]);
  // Now the device takes what was written, checked byte by byte.
  std::vector<char> buf(65536);
  size_t taken = 0, wrong = 0;
  const size_t want = p.bytes * p.rounds;
  EXPECT_TRUE(testutil::wait_until([&] {
    uint32_t n = 0;
    while (api_->Read(buf.data(), static_cast<uint32_t>(buf.size()), &n) == 0 && n > 0) {
      for (uint32_t i = 0; i < n; ++i, ++taken)
        if (taken >= want || static_cast<uint8_t>(buf[i]) != (taken % p.bytes) % 251) ++wrong;
    }
    return taken >= want;
  }));
  EXPECT_EQ(taken, want);
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(testutil::wait_until([&] { return unprivileged_open_errno(com5()) == EBUSY; }));
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(report[0]);
  EXPECT_TRUE(testutil::wait_until([&] { return unprivileged_open_errno(com5()) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Rounds, ReopenAtOnce,
                         ::testing::Values(Reopen{"idle", 50, 0}, Reopen{"device_stalled", 1, 70000}),
                         [](const auto& info) { return std::string(info.param.name); });

// RTS on, write, flush, RTS off: the line changes come after the bytes
// written before them, and the flush waits until the device took them, so
// the device reads every round's bytes with RTS still on.
TEST_F(TtyPreload, LineChangesDoNotOvertakeWrittenBytes) {
  SerialPeer app(under_library(pyserial_argv()));
  ASSERT_EQ(app.cmd("open " + com5() + " 9600 8 N 1"), "ok");
  ASSERT_TRUE(testutil::wait_until([&] { return open_count() == 2; }));
  constexpr int kRounds = 100;
  app.send("rs485 " + std::to_string(kRounds));
  int rts_off_too_early = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 5; ++i) {
      char b = 0;
      uint32_t n = 0;
      ASSERT_TRUE(testutil::wait_until([&] { return api_->Read(&b, 1, &n) == 0 && n == 1; })) << "round " << round;
      ASSERT_EQ(b, "hello"[i]) << "round " << round;
      // Bytes of this round still wait in TxQ: RTS must still be on.
      if (i < 4 && !(mcl() & VSP_MCL_RTS)) ++rts_off_too_early;
    }
  }
  EXPECT_EQ(rts_off_too_early, 0);
  EXPECT_EQ(app.reply(), "ok");
  ASSERT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(TtyPreload, CountersBreaksAndHangUpOfAPlainCProgram) {
  SerialPeer app(under_library({KOLVANE_BIN_DIR "/tty_peer"}));
  ASSERT_EQ(app.cmd("open " + com5() + " 115200 8 N 1"), "ok");
  ASSERT_EQ(api_->SetVirtualModemStatusLines(MS_CTS_ON), 0u);
  ASSERT_EQ(api_->SetVirtualModemStatusLines(MS_CTS_ON | MS_RLSD_ON), 0u);
  ASSERT_EQ(api_->SetVirtualModemStatusLines(MS_RLSD_ON | MS_RING_ON), 0u);
  EXPECT_EQ(app.cmd("icount"), "cts=2 dsr=0 rng=1 dcd=1");
  ASSERT_TRUE(wait_changes(*api_, VSP_EVENT_OPEN_CLOSE));
  ASSERT_EQ(app.cmd("break"), "ok");  // on, then off again
  EXPECT_TRUE(wait_changes(*api_, VSP_EVENT_MCL));
  uint32_t lines = 0;
  api_->GetVirtualModemControlLines(&lines);
  EXPECT_EQ(lines & VSP_MCL_BREAK, 0u);
  // A change that comes while the program is between two looks at the
  // lines (after TIOCGICOUNT, or after a wait woke) ends its next wait at
  // once rather than being missed.
  ASSERT_EQ(api_->SetVirtualModemStatusLines(MS_RLSD_ON | MS_RING_ON | MS_CTS_ON), 0u);
  ASSERT_EQ(app.cmd("miwait"), "started");
  EXPECT_TRUE(testutil::wait_until([&] { return app.cmd("miwait?") == "woke"; }));
  ASSERT_EQ(api_->SetVirtualModemStatusLines(MS_RLSD_ON | MS_RING_ON), 0u);
  ASSERT_EQ(app.cmd("miwait"), "started");
  EXPECT_TRUE(testutil::wait_until([&] { return app.cmd("miwait?") == "woke"; }));
  // Nothing changed since: the next one waits.
  ASSERT_EQ(app.cmd("miwait"), "started");
  EXPECT_EQ(app.cmd("miwait?"), "waiting");
  ASSERT_EQ(api_->SetVirtualModemStatusLines(MS_RLSD_ON | MS_RING_ON | MS_CTS_ON), 0u);
  EXPECT_TRUE(testutil::wait_until([&] { return app.cmd("miwait?") == "woke"; }));

  // Closing the port ends a line wait, as a hang-up does.
  ASSERT_EQ(app.cmd("miwait"), "started");
  EXPECT_EQ(app.cmd("miwait?"), "waiting");
  ASSERT_EQ(app.cmd("close"), "ok");
  EXPECT_TRUE(testutil::wait_until([&] { return app.cmd("miwait?") == "error " + std::to_string(EIO); }));
  EXPECT_EQ(app.finish(), 0);
}

// A static program does not load the library: the plain PTY behaviour,
// without a crash.
TEST_F(TtyPreload, AStaticProgramKeepsThePlainPtyBehaviour) {
  SerialPeer app(under_library({KOLVANE_BIN_DIR "/tty_peer_static"}));
  ASSERT_EQ(app.cmd("open " + com5() + " 9600 7 E 2"), "ok");
  const std::string enotty = "error " + std::to_string(ENOTTY);
  EXPECT_EQ(app.cmd("lines"), enotty);
  EXPECT_EQ(app.cmd("set dtr 0"), enotty);
  EXPECT_EQ(app.cmd("miwait"), "started");
  EXPECT_EQ(app.cmd("miwait?"), enotty);
  // Speed and stop bits pass through the PTY; data bits and parity do not.
  EXPECT_TRUE(testutil::wait_until([&] {
    DCB d = dcb();
    return d.BaudRate == 9600 && d.StopBits == 2 && d.ByteSize == 8 && d.Parity == 0;
  }));
  EXPECT_EQ(open_count(), 2u);
  ASSERT_EQ(app.cmd("close"), "ok");
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(TtyPreload, TheSideDoorTakesOnlyWhatAnApplicationMayAsk) {
  std::string dir = root_ / "run/tuvaro-lines";
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((dir + "/COM5").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  if (struct group* g = ::getgrnam("dialout")) {
    EXPECT_EQ(st.st_gid, g->gr_gid);
  }

  // Only a caller that holds the slave open (and passes it) gets in.
  uint32_t status = 0;
  EXPECT_EQ(connect(dir + "/COM5", &status), nullptr);
  EXPECT_EQ(status, static_cast<uint32_t>(STATUS_ACCESS_DENIED));
  platform::UniqueFd other_tty(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(other_tty);
  EXPECT_EQ(connect(dir + "/COM5", &status, other_tty.get()), nullptr);
  EXPECT_EQ(status, static_cast<uint32_t>(STATUS_ACCESS_DENIED));
  platform::UniqueFd slave(::open(com5().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(slave);
  ASSERT_TRUE(testutil::wait_until([&] { return open_count() == 2; }));
  auto side = connect(dir + "/COM5", nullptr, slave.get());
  ASSERT_TRUE(side);
  EXPECT_EQ(open_count(), 2u);  // the side door is no open of its own
  const uint32_t lines = MS_CTS_ON;
  const std::vector<uint8_t> four(reinterpret_cast<const uint8_t*>(&lines),
                                  reinterpret_cast<const uint8_t*>(&lines) + 4);
  struct Refused {
    const char* what;
    uint32_t major, code;
    std::vector<uint8_t> input;
    uint32_t output;
  } refused[] = {
      {"back-door write", kIoctl, IOCTL_BACK_DOOR_WRITE, {1, 2, 3}, 0},
      {"back-door modem status", kIoctl, IOCTL_BACK_SET_MODEM_STATUS, four, 0},
      {"back-door read", kIoctl, IOCTL_BACK_DOOR_READ, {}, 16},
      {"control: delete port", kIoctl, IOCTL_BACK_DOOR_DELETE_PORT, {'C', 'O', 'M', '5', 0}, 0},
      {"read", static_cast<uint32_t>(tuvaro::MajorFunction::Read), 0, {}, 16},
      {"write", static_cast<uint32_t>(tuvaro::MajorFunction::Write), 0, {1}, 0},
      {"queue size", kIoctl, IOCTL_SERIAL_SET_QUEUE_SIZE, std::vector<uint8_t>(8, 0xFF), 0},
  };
  for (const auto& r : refused)
    EXPECT_EQ(side->call(r.major, r.code, r.input, r.output).status, static_cast<uint32_t>(STATUS_ACCESS_DENIED))
        << r.what;
  // None of it happened.
  uint32_t dummy = 0;
  EXPECT_EQ(api_->SetVirtualModemStatusLines(0), 0u);
  EXPECT_EQ(api_->GetOpenCount("COM5", &dummy), 0u);
  EXPECT_EQ(dummy, 2u);
  EXPECT_EQ(side->call(kIoctl, IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4).status, 0u);
  // What the caller showed holds for that session only: the last close of
  // the slave ends the connection.
  slave.reset();
  EXPECT_TRUE(testutil::wait_until([&] { return !side->connected(); }));
  EXPECT_EQ(open_count(), 1u);
}

// Descriptors that are not tuvaro ports are not touched: stty and python's
// termios on a plain PTY, a regular file and a socket give the same answers
// with the library as without.
TEST_F(TtyPreload, OtherDescriptorsAreUntouched) {
  platform::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  std::string slave = ::ptsname(master.get());
  const std::string file = root_ / "plain-file";
  testutil::write_file(file, "x");
  const char* probe =
      "import fcntl, socket, struct, sys, termios\n"
      "def mget(fd):\n"
      "    try:\n"
      "        return struct.unpack('i', fcntl.ioctl(fd, termios.TIOCMGET, b'\\0' * 4))[0]\n"
      "    except OSError as e:\n"
      "        return 'errno %d' % e.errno\n"
      "tty, plain, sock = open(sys.argv[1], 'r+b', buffering=0), open(sys.argv[2], 'rb'), socket.socket()\n"
      "fd = tty.fileno()\n"
      "a = termios.tcgetattr(fd)\n"
      "a[2] |= termios.CSTOPB | termios.PARODD\n"
      "a[4] = a[5] = termios.B9600\n"
      "termios.tcsetattr(fd, termios.TCSANOW, a)\n"
      "print(termios.tcgetattr(fd), mget(fd))\n"
      "print(mget(plain.fileno()), mget(sock.fileno()))\n";
  auto run = [&](std::vector<std::string> argv, bool preload) {
    testutil::ChildProcess p(preload ? under_library(argv) : argv);
    int rc = p.wait();
    return std::to_string(rc) + "\n" + p.out() + p.err();
  };
  for (const auto& argv : {std::vector<std::string>{"/bin/stty", "-a", "-F", slave},
                           std::vector<std::string>{"/usr/bin/python3", "-c", probe, slave, file}}) {
    std::string plain = run(argv, false), preloaded = run(argv, true);
    EXPECT_EQ(preloaded, plain) << argv[0];
    EXPECT_EQ(plain.rfind("0\n", 0), 0u) << plain;
  }
}

}  // namespace
