// End-to-end: a real tuvaro in a private KOLVANE_ROOT, pyserial on dev/COM5,
// back-door and native clients on the driver's sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "platform/ntstatus.h"
#include "platform/registry.h"
#include "tuvaro_fixture.h"

namespace {

using namespace tuvarotest;

// An empty result means the path is missing or is not a symlink.
std::string link_of(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Uses lstat, so a dangling link counts as existing. That matters once a daemon has been killed
// and its PTY is gone while the link is still there.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Scans the status file word by word for the resident size, which the kernel gives in KiB. The
// result is 0 when the process is gone or has no such entry.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key)
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
  return 0;
}

// A short or failed reply leaves the DCB all zero, so a polled check such as BaudRate == 9600 just
// fails and is tried again.
DCB get_dcb(Client& bd) {
  DCB dcb{};
  Reply r = bd.call(kIoctl, IOCTL_BACK_DOOR_GET_DCB, {}, sizeof dcb);
  if (r.output.size() >= sizeof dcb) std::memcpy(&dcb, r.output.data(), sizeof dcb);
  return dcb;
}

// Waits for change bits on the back door until all of `want` were seen.
bool wait_changes(Client& bd, uint32_t want, uint32_t* seen_out = nullptr) {
  // Bits are collected over several replies, since one reply may carry only some of them. For
  // OPEN_CLOSE | MCL, a first reply with MCL alone keeps the loop going until OPEN_CLOSE has come
  // too. Bits once reported are used up, so a test that needs a fresh event has to take the old
  // ones first.
  uint32_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((seen & want) != want && std::chrono::steady_clock::now() < deadline) {
    uint32_t word = 0;
    uint64_t id = bd.submit(kIoctl, IOCTL_BACK_DOOR_WAIT_CHANGES, std::span<const uint8_t>(
                                reinterpret_cast<const uint8_t*>(&word), 4), 4);
    Reply r;
    if (!bd.wait(id, r, 10000)) {
      // A wait left pending on the handle could take the bits a later call is looking for, so it
      // is cancelled and its answer collected before giving up.
      bd.cancel(id);
      bd.wait(id, r, 5000);
      break;
    }
    if (r.output.size() == 4) {
      uint32_t m;
      std::memcpy(&m, r.output.data(), 4);
      seen |= m;
    }
  }
  // Filled in on failure too, so the caller can see what did arrive.
  if (seen_out) *seen_out = seen;
  return (seen & want) == want;
}

// RxQ as full as it gets (one slot always stays free).
bool rx_full(Client& backdoor) {
  Reply r = backdoor.call(kIoctl, IOCTL_BACK_DOOR_GET_BUFFER_STATUS, {}, 16);
  VSP_BUFFER_STATUS s{};
  if (r.output.size() == 16) std::memcpy(&s, r.output.data(), 16);
  return s.RxQueueSize > 0 && s.RxQueueUsed + 1 == s.RxQueueSize;
}

// Gives each test a running daemon with COM5 added through the control socket and its back door
// open. That back door counts as one of the two opens the port allows, which is why the open
// counts in these tests start at 1.
class TuvaroE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.start()) << "tuvaro did not come up";
    control_ = connect(daemon_.control_path());
    ASSERT_TRUE(control_);
    ASSERT_EQ(port_request(*control_, IOCTL_BACK_DOOR_ADD_PORT, "COM5"), 0u);
    backdoor_ = connect(daemon_.backdoor_path("COM5"));
    ASSERT_TRUE(backdoor_);
  }
  // The clients go before the daemon is stopped. A test that has already stopped it skips the exit
  // status check here and makes its own.
  void TearDown() override {
    backdoor_.reset();
    control_.reset();
    if (daemon_.running()) {
      EXPECT_EQ(daemon_.stop(), 0) << daemon_.stderr_text();
    }
  }
  std::string com5() const { return root_ / "dev/COM5"; }

  // Order matters: the daemon is built from root_, and since members are destroyed in reverse, the
  // clients go first, then the daemon, then the directory it runs in.
  testutil::TempRoot root_;
  Tuvaro daemon_{root_};
  std::unique_ptr<Client> control_;
  std::unique_ptr<Client> backdoor_;
};

TEST_F(TuvaroE2E, NamesAndModes) {
  struct stat st;
  ASSERT_EQ(::stat(run_dir(root_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The back-door name is a link with a relative target, so it resolves next to the link itself.
  EXPECT_EQ(link_of(daemon_.backdoor_path("COM5")), "COM5");
  std::string slave = link_of(com5());
  // rfind with position 0 is a "starts with" test.
  EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
  ASSERT_EQ(::stat(slave.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  uint32_t is_virtual = 0;
  // Asked in lower case on purpose: port names match without regard to case.
  EXPECT_EQ(port_request(*control_, IOCTL_CONTROL_IS_VIRTUAL_PORT, "com5", &is_virtual), 0u);
  EXPECT_EQ(is_virtual, 1u);
  Reply v = control_->call(kIoctl, IOCTL_CONTROL_GET_VERSION, {}, 8);
  ASSERT_EQ(v.output.size(), 8u);
  // The low 16 bits come first byte lowest: 0x90 and 0x01 give 144 + 256 = 400.
  EXPECT_EQ(v.output[0] | (v.output[1] << 8), 400);
}

TEST_F(TuvaroE2E, BytesBothWaysIncludingOneMegabyteInOrder) {
  SerialPeer app;
  ASSERT_EQ(app.cmd("open " + com5() + " 115200 8 N 1"), "ok");
  std::vector<uint8_t> hello{'d', 'e', 'v', 'i', 'c', 'e'};
  ASSERT_TRUE(backdoor_write_all(*backdoor_, hello));
  EXPECT_EQ(app.cmd("read 6 5"), to_hex(hello));
  // The hex digits spell the 11 letters compared on the next line.
  ASSERT_EQ(app.cmd("write 6170706c69636174696f6e"), "ok 11");
  EXPECT_EQ(backdoor_read(*backdoor_, 11), (std::vector<uint8_t>{'a', 'p', 'p', 'l', 'i', 'c', 'a', 't', 'i', 'o', 'n'}));

  constexpr size_t kMiB = 1 << 20;
  // Device -> application: the back door resends what a full RxQ did not take.
  std::thread writer([&] { EXPECT_TRUE(backdoor_write_all(*backdoor_, pattern(kMiB, 1))); });
  // The back-door write can finish only while the application drains the port, so it runs on its
  // own thread and this one does the reading.
  EXPECT_EQ(app.cmd("recvpattern " + std::to_string(kMiB) + " 60"), "ok " + std::to_string(kMiB));
  writer.join();

  // Application -> device, read as the dispatcher does, in pieces.
  app.send("sendpattern " + std::to_string(kMiB));
  std::vector<uint8_t> got;
  while (got.size() < kMiB) {
    // Asks for no more than what is left, so the last read does not wait for bytes that will not
    // come. An empty part means a failed read and ends the loop, leaving the size in the message
    // below.
    auto part = backdoor_read(*backdoor_, static_cast<uint32_t>(std::min<size_t>(65536, kMiB - got.size())));
    if (part.empty()) break;
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(got == pattern(kMiB, 2)) << "got " << got.size() << " bytes";
  // The command was sent without waiting, because its answer comes only after the data has been
  // written, and that needs the loop above to empty the queue.
  EXPECT_EQ(app.reply(), "ok " + std::to_string(kMiB));
}

TEST_F(TuvaroE2E, ManyRequestsInFlightOnOneHandleAnsweredById) {
  auto native = connect(daemon_.port_path("COM5"));
  ASSERT_TRUE(native);
  // The native open has just raised this bit. Left in place, it would complete the change wait
  // submitted next at once, and that wait has to stay pending.
  ASSERT_TRUE(wait_changes(*backdoor_, VSP_EVENT_OPEN_CLOSE));  // takes what accumulated
  uint32_t word = 0;
  uint64_t wait = backdoor_->submit(kIoctl, IOCTL_BACK_DOOR_WAIT_CHANGES,
                                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&word), 4), 4);
  uint64_t read = backdoor_->submit(kIoctl, IOCTL_BACK_DOOR_READ, {}, 4);
  uint64_t status = backdoor_->submit(kIoctl, IOCTL_BACK_DOOR_GET_BUFFER_STATUS, {}, 16);
  Reply r;
  // Submitted last but answered first: the buffer status needs no data, while the read and the
  // change wait both have to wait for some.
  ASSERT_TRUE(backdoor_->wait(status, r, 5000));  // the last one first
  EXPECT_FALSE(backdoor_->wait(wait, r, 0));
  // `r` still holds the status reply, as a wait that times out must leave it untouched.
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.output.size(), 16u);
  EXPECT_FALSE(backdoor_->wait(read, r, 20));
  // The application writes: the read and the change wait complete.
  std::vector<uint8_t> data{'a', 'b', 'c', 'd'};
  EXPECT_EQ(native->call(static_cast<uint32_t>(tuvaro::MajorFunction::Write), 0, data, 0).status, 0u);
  ASSERT_TRUE(backdoor_->wait(read, r, 5000));
  // The read asked for exactly the 4 bytes written, so it completes with all of them.
  EXPECT_EQ(r.output, data);
  ASSERT_TRUE(backdoor_->wait(wait, r, 5000));
  ASSERT_EQ(r.output.size(), 4u);
  EXPECT_TRUE(r.output[0] & VSP_EVENT_TX_DATA);
  // A pending request is cancelled by id and answered as cancelled.
  uint64_t again = backdoor_->submit(kIoctl, IOCTL_BACK_DOOR_READ, {}, 4);
  EXPECT_FALSE(backdoor_->wait(again, r, 20));
  backdoor_->cancel(again);
  // Cancelling does not make the request vanish; its reply still arrives under the same id and has
  // to be collected.
  ASSERT_TRUE(backdoor_->wait(again, r, 5000));
  EXPECT_EQ(r.status, static_cast<uint32_t>(STATUS_CANCELLED));
}

TEST_F(TuvaroE2E, LineSettingsArriveAsDcbChanges) {
  SerialPeer app;
  ASSERT_EQ(app.cmd("open " + com5() + " 115200 8 N 1"), "ok");
  ASSERT_TRUE(wait_changes(*backdoor_, VSP_EVENT_OPEN_CLOSE));
  // The steps build on each other within one open: parity M is set while the speed is still
  // 250000. Parity 1 is odd and 3 is mark; StopBits 2 means two stop bits.
  struct Case {
    const char* command;
    bool (*check)(const DCB&);
  } cases[] = {
      {"set baudrate 9600", [](const DCB& d) { return d.BaudRate == 9600; }},
      {"set baudrate 250000", [](const DCB& d) { return d.BaudRate == 250000; }},
      {"set parity O", [](const DCB& d) { return d.Parity == 1; }},
      {"set parity M", [](const DCB& d) { return d.Parity == 3; }},
      {"set stopbits 2", [](const DCB& d) { return d.StopBits == 2; }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(app.cmd(c.command), "ok");
    EXPECT_TRUE(wait_changes(*backdoor_, VSP_EVENT_DCB_CHANGE)) << c.command;
    // (a change bit may have been left from an earlier step: wait for the value)
    EXPECT_TRUE(testutil::wait_until([&] { return c.check(get_dcb(*backdoor_)); })) << c.command;
  }
  // Data bits and even parity do not survive a PTY's tcsetattr; through the
  // native door they arrive like everything else.
  ASSERT_EQ(app.cmd("close"), "ok");
  // The daemon notices the application's close some time after it happens. Until the count is back
  // to 1, a native open would be the third and be refused.
  ASSERT_TRUE(testutil::wait_until([&] {
    uint32_t n = 0;
    port_request(*control_, IOCTL_CONTROL_GET_OPEN_COUNT, "COM5", &n);
    return n == 1;
  }));
  auto native = connect(daemon_.port_path("COM5"));
  ASSERT_TRUE(native);
  // One stop bit, even parity, 7 data bits.
  SERIAL_LINE_CONTROL lc{0, 2, 7};
  Reply r = native->call(kIoctl, IOCTL_SERIAL_SET_LINE_CONTROL,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&lc), sizeof lc), 0);
  EXPECT_EQ(r.status, 0u);
  EXPECT_TRUE(wait_changes(*backdoor_, VSP_EVENT_DCB_CHANGE));
  EXPECT_TRUE(testutil::wait_until([&] {
    DCB d = get_dcb(*backdoor_);
    return d.ByteSize == 7 && d.Parity == 2;
  }));
}

TEST_F(TuvaroE2E, OpenCountFollowsTheApplicationAndAThirdOpenIsRefused) {
  auto count = [&] {
    // A value no real count reaches here, so a request that fills nothing in cannot pass for a
    // right answer.
    uint32_t n = 99;
    port_request(*control_, IOCTL_CONTROL_GET_OPEN_COUNT, "COM5", &n);
    return n;
  };
  EXPECT_EQ(count(), 1u);
  uint32_t seen = 0;
  {
    SerialPeer app;
    ASSERT_EQ(app.cmd("open " + com5() + " 9600 8 N 1"), "ok");
    // The daemon opens the port only after noticing the open on the PTY, so the count is read once
    // the event has come.
    EXPECT_TRUE(wait_changes(*backdoor_, VSP_EVENT_OPEN_CLOSE, &seen));
    EXPECT_EQ(count(), 2u);
    Reply mcl = backdoor_->call(kIoctl, IOCTL_BACK_GET_MODEM_CONTROL, {}, 4);
    ASSERT_EQ(mcl.output.size(), 4u);
    // Opening the port raises both DTR and RTS.
    EXPECT_EQ(mcl.output[0] & (VSP_MCL_DTR | VSP_MCL_RTS), VSP_MCL_DTR | VSP_MCL_RTS);

    uint32_t status = 0;
    // The back door and the application hold both opens, so the connection is refused, and the
    // reason comes back through `status`.
    EXPECT_EQ(connect(daemon_.port_path("COM5"), &status), nullptr);
    EXPECT_EQ(status, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
    ASSERT_EQ(app.cmd("close"), "ok");
  }
  EXPECT_TRUE(wait_changes(*backdoor_, VSP_EVENT_OPEN_CLOSE | VSP_EVENT_MCL));
  EXPECT_TRUE(testutil::wait_until([&] { return count() == 1; }));
  // HUPCL (on by default) dropped DTR and RTS at the last close.
  EXPECT_TRUE(testutil::wait_until([&] {
    Reply mcl = backdoor_->call(kIoctl, IOCTL_BACK_GET_MODEM_CONTROL, {}, 4);
    return mcl.output.size() == 4 && (mcl.output[0] & (VSP_MCL_DTR | VSP_MCL_RTS)) == 0;
  }));
  // Thousands of open/close cycles, on the PTY and on the socket, leave the
  // count where it was and the daemon no bigger.
  long rss_before = rss_kib(daemon_.pid());
  for (int i = 0; i < 1000; ++i) {
    // Nothing waits for the daemon between cycles, so it may find several opens and closes at
    // once; only the final count has to be right.
    int fd = ::open(com5().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The client is a temporary and is closed at the end of each statement, which frees the second
  // open for the next round.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(connect(daemon_.port_path("COM5")));
  EXPECT_TRUE(testutil::wait_until([&] { return count() == 1; }));
  EXPECT_LT(rss_kib(daemon_.pid()) - rss_before, 4096);
}

TEST_F(TuvaroE2E, AnApplicationOpenRefusedByTheDriverIsServedOnceAHandleIsFree) {
  auto native = connect(daemon_.port_path("COM5"));
  ASSERT_TRUE(native);  // with the back door: both opens taken
  SerialPeer app;
  // The kernel serves an open of the PTY, so it succeeds although the driver has no handle left.
  // The bytes written next stay in the PTY until one is free.
  ASSERT_EQ(app.cmd("open " + com5() + " 115200 8 N 1"), "ok");
  ASSERT_EQ(app.cmd("write 616263"), "ok 3");
  native.reset();
  // Getting the bytes also shows that the bridge now has its handle, so the count below needs no
  // polling.
  EXPECT_EQ(backdoor_read(*backdoor_, 3), (std::vector<uint8_t>{'a', 'b', 'c'}));
  uint32_t n = 0;
  port_request(*control_, IOCTL_CONTROL_GET_OPEN_COUNT, "COM5", &n);
  // The back door and the application's handle; the native one is gone.
  EXPECT_EQ(n, 2u);
}

TEST_F(TuvaroE2E, DeletingAPortCancelsWhatPends) {
  // An open port is not deleted.
  EXPECT_EQ(port_request(*control_, IOCTL_BACK_DOOR_DELETE_PORT, "COM5"),
            static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
  // The queue is empty, so this read stays pending until the daemon stops.
  uint64_t read = backdoor_->submit(kIoctl, IOCTL_BACK_DOOR_READ, {}, 10);
  Reply r;
  EXPECT_FALSE(backdoor_->wait(read, r, 50));
  // Unloading the driver deletes every port: the pending read is cancelled
  // and answered before the connection goes.
  EXPECT_EQ(daemon_.stop(), 0) << daemon_.stderr_text();
  // The reply is read after the process has exited: it was already in the socket when the daemon
  // closed its end.
  ASSERT_TRUE(backdoor_->wait(read, r, 5000));
  EXPECT_EQ(r.status, static_cast<uint32_t>(STATUS_CANCELLED));
  EXPECT_FALSE(exists(com5()));
  EXPECT_FALSE(exists(daemon_.backdoor_path("COM5")));
  EXPECT_FALSE(exists(daemon_.port_path("COM5")));
}

TEST_F(TuvaroE2E, DeleteByRequestRemovesEveryName) {
  // The back door is itself an open, and an open port is not deleted.
  backdoor_.reset();
  ASSERT_TRUE(testutil::wait_until([&] {
    // Starts at 1 so that a request that fails does not look like the zero being waited for.
    uint32_t n = 1;
    port_request(*control_, IOCTL_CONTROL_GET_OPEN_COUNT, "COM5", &n);
    return n == 0;
  }));
  EXPECT_EQ(port_request(*control_, IOCTL_BACK_DOOR_DELETE_PORT, "COM5"), 0u);
  EXPECT_FALSE(exists(com5()));
  EXPECT_FALSE(exists(daemon_.backdoor_path("COM5")));
  EXPECT_FALSE(exists(daemon_.port_path("COM5")));
  // And the name can be had again.
  EXPECT_EQ(port_request(*control_, IOCTL_BACK_DOOR_ADD_PORT, "COM5"), 0u);
  EXPECT_TRUE(exists(com5()));
}

TEST_F(TuvaroE2E, ForeignNameIsACollision) {
  std::string foreign = root_ / "ttyUSB0";
  testutil::write_file(foreign, "");
  ASSERT_EQ(::symlink(foreign.c_str(), (root_ / "dev/COM3").c_str()), 0);
  uint32_t st = port_request(*control_, IOCTL_BACK_DOOR_ADD_PORT, "COM3");
  EXPECT_EQ(st, static_cast<uint32_t>(STATUS_OBJECT_NAME_COLLISION));
  // Win32 error 183 is ERROR_ALREADY_EXISTS.
  EXPECT_EQ(platform::nt_status_to_win32(static_cast<NTSTATUS>(st)), 183u);
  EXPECT_EQ(link_of(root_ / "dev/COM3"), foreign);
  // The failed add is undone completely: no socket remains and the driver does not know the port,
  // as the next check shows.
  EXPECT_FALSE(exists(daemon_.port_path("COM3")));
  // Starts at 1, so the 0 expected below has to come from the daemon.
  uint32_t is_virtual = 1;
  port_request(*control_, IOCTL_CONTROL_IS_VIRTUAL_PORT, "COM3", &is_virtual);
  EXPECT_EQ(is_virtual, 0u);
  // A duplicate of an existing port fails in the driver (invalid function).
  EXPECT_EQ(port_request(*control_, IOCTL_BACK_DOOR_ADD_PORT, "com5"),
            static_cast<uint32_t>(STATUS_INVALID_DEVICE_REQUEST));
}

uint32_t modem_control(Client& bd) {
  Reply r = bd.call(kIoctl, IOCTL_BACK_GET_MODEM_CONTROL, {}, 4);
  // Returned when the reply is short. With every low bit set, it cannot be taken for both lines
  // being down.
  uint32_t v = 0xFF;
  if (r.output.size() == 4) std::memcpy(&v, r.output.data(), 4);
  return v;
}

TEST_F(TuvaroE2E, FlushesBecomePurgesAndSpeedZeroHangsUp) {
  SerialPeer app;
  ASSERT_EQ(app.cmd("open " + com5() + " 115200 8 N 1"), "ok");
  ASSERT_TRUE(wait_changes(*backdoor_, VSP_EVENT_OPEN_CLOSE));
  // A round trip first, so that the bridge is known to be carrying data and the queue is empty
  // again before the flushes.
  ASSERT_TRUE(backdoor_write_all(*backdoor_, {1, 2, 3}));
  ASSERT_EQ(app.cmd("read 3 5"), "010203");
  // Input is named from the application's side: flushing what it has not read becomes a purge of
  // the receive queue, and flushing its output one of the transmit queue.
  ASSERT_EQ(app.cmd("flush in"), "ok");
  EXPECT_TRUE(wait_changes(*backdoor_, VSP_EVENT_PURGE_RX));
  ASSERT_EQ(app.cmd("flush out"), "ok");
  EXPECT_TRUE(wait_changes(*backdoor_, VSP_EVENT_PURGE_TX));

  EXPECT_EQ(modem_control(*backdoor_) & (VSP_MCL_DTR | VSP_MCL_RTS), VSP_MCL_DTR | VSP_MCL_RTS);
  auto lines = [&] { return modem_control(*backdoor_) & (VSP_MCL_DTR | VSP_MCL_RTS); };
  // Speed 0 is B0, which asks for a hang-up rather than for a speed, so the lines drop.
  ASSERT_EQ(app.cmd("set baudrate 0"), "ok");
  EXPECT_TRUE(wait_changes(*backdoor_, VSP_EVENT_MCL));
  EXPECT_TRUE(testutil::wait_until([&] { return lines() == 0; }));
  ASSERT_EQ(app.cmd("set baudrate 9600"), "ok");
  // Leaving B0 raises the lines and sets the speed. The two events may come in separate replies,
  // so both are gathered before the values are polled.
  EXPECT_TRUE(wait_changes(*backdoor_, VSP_EVENT_MCL | VSP_EVENT_DCB_CHANGE));
  EXPECT_TRUE(testutil::wait_until([&] { return lines() == (VSP_MCL_DTR | VSP_MCL_RTS); }));
  EXPECT_TRUE(testutil::wait_until([&] { return get_dcb(*backdoor_).BaudRate == 9600; }));
}

// XON/XOFF asked for on the PTY reach the DCB with their characters, whether
// the bridge sees the setting change or finds it already made at the open.
TEST_F(TuvaroE2E, XonXoffOfAnApplicationReachTheDcbWithTheirCharacters) {
  auto xonxoff_in_dcb = [&] {
    DCB d = get_dcb(*backdoor_);
    return d.fOutX && d.fInX && d.XonChar == 0x11 && d.XoffChar == 0x13;
  };
  {
    // stty opens the port, changes it and closes it within moments, so the bridge may only get to
    // look once the setting is already made.
    testutil::ChildProcess stty({"/bin/stty", "-F", com5(), "ixon", "ixoff"});
    ASSERT_EQ(stty.wait(), 0) << stty.err();
    EXPECT_TRUE(testutil::wait_until(xonxoff_in_dcb));
  }
  testutil::ChildProcess off({"/bin/stty", "-F", com5(), "-ixon", "-ixoff"});
  ASSERT_EQ(off.wait(), 0) << off.err();
  // Flow control has to be seen off first; otherwise the last check could pass on what the first
  // half left behind.
  ASSERT_TRUE(testutil::wait_until([&] { return !get_dcb(*backdoor_).fOutX; }));
  SerialPeer app;
  ASSERT_EQ(app.cmd("open " + com5() + " 115200 8 N 1"), "ok");
  // Here the application already holds the port open, so the change arrives while the bridge is
  // serving it.
  ASSERT_EQ(app.cmd("set xonxoff 1"), "ok");
  EXPECT_TRUE(testutil::wait_until(xonxoff_in_dcb));
}

// What a native client set stays set across application opens on the PTY,
// and the bridge's own reading of RxQ changes none of it.
TEST_F(TuvaroE2E, SettingsOfANativeClientSurviveApplicationOpens) {
  // Five different values, so that fields swapped on the way would show in the byte comparison at
  // the end.
  const SERIAL_TIMEOUTS set_timeouts{10, 20, 30, 40, 50};
  const uint32_t set_mask = SERIAL_EV_CTS | SERIAL_EV_DSR;
  // The span only points at its argument, which must therefore outlive the call it is passed to.
  auto bytes = [](const auto& v) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&v), sizeof v); };
  {
    auto native = connect(daemon_.port_path("COM5"));
    ASSERT_TRUE(native);
    ASSERT_EQ(native->call(kIoctl, IOCTL_SERIAL_SET_TIMEOUTS, bytes(set_timeouts), 0).status, 0u);
    ASSERT_EQ(native->call(kIoctl, IOCTL_SERIAL_SET_WAIT_MASK, bytes(set_mask), 0).status, 0u);
    // Waits until the handle is really closed; otherwise the back door and this client would still
    // hold both opens when the application comes.
    ASSERT_TRUE(native->close_and_wait(5000));
  }
  // Two sessions, so that a wrong value saved or restored by the first would also have a second
  // open and close in which to show.
  for (int session = 0; session < 2; ++session) {
    SerialPeer app;
    ASSERT_EQ(app.cmd("open " + com5() + " 115200 8 N 1"), "ok");
    ASSERT_TRUE(wait_changes(*backdoor_, VSP_EVENT_OPEN_CLOSE));
    ASSERT_TRUE(backdoor_write_all(*backdoor_, {'h', 'i'}));
    ASSERT_EQ(app.cmd("read 2 5"), "6869");
    ASSERT_EQ(app.cmd("close"), "ok");
  }
  // Both opens may still be taken until the daemon has dealt with the last close, so wait before
  // connecting again.
  ASSERT_TRUE(testutil::wait_until([&] {
    uint32_t n = 0;
    port_request(*control_, IOCTL_CONTROL_GET_OPEN_COUNT, "COM5", &n);
    return n == 1;
  }));
  auto native = connect(daemon_.port_path("COM5"));
  ASSERT_TRUE(native);
  Reply t = native->call(kIoctl, IOCTL_SERIAL_GET_TIMEOUTS, {}, sizeof(SERIAL_TIMEOUTS));
  ASSERT_EQ(t.output.size(), sizeof(SERIAL_TIMEOUTS));
  EXPECT_EQ(std::memcmp(t.output.data(), &set_timeouts, sizeof set_timeouts), 0);
  Reply m = native->call(kIoctl, IOCTL_SERIAL_GET_WAIT_MASK, {}, 4);
  ASSERT_EQ(m.output.size(), 4u);
  uint32_t mask = 0;
  std::memcpy(&mask, m.output.data(), 4);
  EXPECT_EQ(mask, set_mask);
}

TEST_F(TuvaroE2E, ASlaveThatNeverReadsHoldsUpOnlyItsOwnPort) {
  ASSERT_EQ(port_request(*control_, IOCTL_BACK_DOOR_ADD_PORT, "COM6"), 0u);
  SerialPeer app;
  ASSERT_EQ(app.cmd("open " + com5() + " 115200 8 N 1"), "ok");
  constexpr size_t kBytes = 300000;  // far more than the PTY and RxQ hold
  std::thread writer([&] { EXPECT_TRUE(backdoor_write_all(*backdoor_, pattern(kBytes, 1), 4096)); });
  // RxQ fills up and stays full; the daemon holds no more than that.
  ASSERT_TRUE(testutil::wait_until([&] { return rx_full(*backdoor_); }));
  // Meanwhile another port is served as usual.
  auto bd6 = connect(daemon_.backdoor_path("COM6"));
  auto native6 = connect(daemon_.port_path("COM6"));
  ASSERT_TRUE(bd6 && native6);
  ASSERT_TRUE(backdoor_write_all(*bd6, {'x'}));
  EXPECT_EQ(native6->call(static_cast<uint32_t>(tuvaro::MajorFunction::Read), 0, {}, 1).output,
            std::vector<uint8_t>{'x'});
  // Once the application reads, every byte arrives, in order.
  EXPECT_EQ(app.cmd("recvpattern " + std::to_string(kBytes) + " 60"), "ok " + std::to_string(kBytes));
  writer.join();
}

// A data channel on `client`: the writing end (blocking), or an invalid fd with `status` set.
platform::UniqueFd open_channel(Client& client, uint32_t* status, int kind = SOCK_STREAM) {
  int pair[2];
  if (::socketpair(AF_UNIX, kind | SOCK_CLOEXEC, 0, pair) != 0) return {};
  platform::UniqueFd mine(pair[0]), theirs(pair[1]);
  Reply r;
  client.wait(client.submit(kIoctl, IOCTL_BACK_DOOR_DATA_CHANNEL, {}, 0, 0, 0, theirs.get()), r);
  *status = r.status;
  return r.status == 0 ? std::move(mine) : platform::UniqueFd{};
}

bool hung_up(int fd) {
  return testutil::wait_until([&] {
    struct pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
  });
}

TEST_F(TuvaroE2E, ADataChannelCarriesDeviceBytesInOrderAndAFullRxQHoldsItsWriter) {
  uint32_t st = 0;
  platform::UniqueFd channel = open_channel(*backdoor_, &st);
  ASSERT_TRUE(channel) << std::hex << st;
  SerialPeer app;
  ASSERT_EQ(app.cmd("open " + com5() + " 115200 8 N 1"), "ok");
  constexpr size_t kBytes = 1 << 20;  // far more than the PTY, RxQ and the socket hold
  const std::vector<uint8_t> data = pattern(kBytes, 1);
  std::atomic<size_t> sent{0};
  std::thread writer([&] {
    while (sent < kBytes) {
      ssize_t n = ::send(channel.get(), data.data() + sent, std::min<size_t>(4096, kBytes - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  // The application reads nothing: RxQ fills, and then the writer waits with
  // no more than the socket's own bound beside it.
  ASSERT_TRUE(testutil::wait_until([&] { return rx_full(*backdoor_); }));
  const size_t held = sent;
  EXPECT_LT(held, kBytes / 2);
  // Requests on the same handle are still answered meanwhile.
  EXPECT_EQ(backdoor_->call(kIoctl, IOCTL_BACK_GET_MODEM_CONTROL, {}, 4).status, 0u);
  EXPECT_EQ(app.cmd("recvpattern " + std::to_string(kBytes) + " 60"), "ok " + std::to_string(kBytes));
  writer.join();
  EXPECT_EQ(sent.load(), kBytes);
}

TEST_F(TuvaroE2E, ADataChannelIsRefusedUnlessItIsAStreamSocketOnAPortAndEndsWithItsHandle) {
  struct Case {
    const char* what;
    Client* client;
    int kind;
    uint32_t status;
  } cases[] = {
      {"datagram socket", backdoor_.get(), SOCK_DGRAM, static_cast<uint32_t>(STATUS_INVALID_PARAMETER)},
      {"control device", control_.get(), SOCK_STREAM, static_cast<uint32_t>(STATUS_INVALID_DEVICE_REQUEST)},
  };
  for (const Case& c : cases) {
    uint32_t st = 0;
    EXPECT_FALSE(open_channel(*c.client, &st, c.kind)) << c.what;
    EXPECT_EQ(st, c.status) << c.what;
  }
  // No descriptor, or input bytes beside it.
  EXPECT_EQ(backdoor_->call(kIoctl, IOCTL_BACK_DOOR_DATA_CHANNEL, {}, 0).status,
            static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
  std::vector<uint8_t> one{1};
  EXPECT_EQ(backdoor_->call(kIoctl, IOCTL_BACK_DOOR_DATA_CHANNEL, one, 0).status,
            static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
  // A second channel replaces the first; closing the handle ends the second.
  uint32_t st = 0;
  platform::UniqueFd first = open_channel(*backdoor_, &st);
  ASSERT_TRUE(first);
  platform::UniqueFd second = open_channel(*backdoor_, &st);
  ASSERT_TRUE(second);
  EXPECT_TRUE(hung_up(first.get()));
  auto native = connect(daemon_.port_path("COM5"));
  ASSERT_TRUE(native);
  ASSERT_EQ(::send(second.get(), "abc", 3, MSG_NOSIGNAL), 3);
  // The channel and the native handle are two sockets: a read may come
  // before the bytes are in RxQ, and then returns what is there.
  std::vector<uint8_t> got;
  EXPECT_TRUE(testutil::wait_until([&] {
    auto part = native->call(static_cast<uint32_t>(tuvaro::MajorFunction::Read), 0, {},
                             static_cast<uint32_t>(3 - got.size())).output;
    got.insert(got.end(), part.begin(), part.end());
    return got.size() >= 3;
  }));
  EXPECT_EQ(got, (std::vector<uint8_t>{'a', 'b', 'c'}));
  backdoor_.reset();
  EXPECT_TRUE(hung_up(second.get()));
}

TEST_F(TuvaroE2E, AnApplicationWriteOutlastingItsTimeoutLosesNothing) {
  // A short write timeout on the port: the PTY door's writes into a full TxQ
  // end short again and again while the device side takes nothing.
  SERIAL_TIMEOUTS timeouts{0, 0, 0, 0, 20};
  Reply set = backdoor_->call(kIoctl, IOCTL_SERIAL_SET_TIMEOUTS,
                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&timeouts), sizeof timeouts), 0);
  ASSERT_EQ(set.status, 0u);
  SerialPeer app;
  ASSERT_EQ(app.cmd("open " + com5() + " 115200 8 N 1"), "ok");
  constexpr size_t kBytes = 512 << 10;  // far more than TxQ and the PTY hold
  app.send("sendpattern " + std::to_string(kBytes));
  auto tx_full = [&] {
    Reply r = backdoor_->call(kIoctl, IOCTL_BACK_DOOR_GET_BUFFER_STATUS, {}, 16);
    VSP_BUFFER_STATUS s{};
    if (r.output.size() == 16) std::memcpy(&s, r.output.data(), 16);
    return s.TxQueueSize > 0 && s.TxQueueUsed + 1 == s.TxQueueSize;
  };
  ASSERT_TRUE(testutil::wait_until(tx_full));
  // Held well past the timeout, several times over.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Read with a deadline: lost bytes would otherwise leave the read pending.
  std::vector<uint8_t> got;
  while (got.size() < kBytes) {
    const auto want = static_cast<uint32_t>(std::min<size_t>(65536, kBytes - got.size()));
    uint64_t id = backdoor_->submit(kIoctl, IOCTL_BACK_DOOR_READ, {}, want);
    Reply part;
    if (!backdoor_->wait(id, part, 10000)) {
      backdoor_->cancel(id);
      backdoor_->wait(id, part, 5000);
      break;
    }
    if (part.output.empty()) break;
    got.insert(got.end(), part.output.begin(), part.output.end());
  }
  EXPECT_TRUE(got == pattern(kBytes, 2)) << "got " << got.size() << " bytes";
  EXPECT_EQ(app.reply(), "ok " + std::to_string(kBytes));
}

TEST(TuvaroStart, PortsListedInTheRegistryComeUpWithTheirNames) {
  testutil::TempRoot root;
  {
    // The store is closed at the end of this block, before the daemon starts and reads the same
    // values.
    std::string error;
    auto reg = platform::RegistryStore::open_default(&error);
    ASSERT_TRUE(reg) << error;
    // A port takes two entries: a value under Enum that holds its name, and a key of that name
    // that holds its tag.
    ASSERT_EQ(reg->set_string("SOFTWARE\\Brevault\\Virtual Serial Port\\Enum", "Port0", "COM7"), 0u);
    ASSERT_EQ(reg->set_dword("SOFTWARE\\Brevault\\Virtual Serial Port\\Enum\\COM7", "ProvSpec",
                             dravik::kProvSpecTag), 0u);
  }
  Tuvaro daemon(root);
  ASSERT_TRUE(daemon.start());
  EXPECT_EQ(link_of(root / "dev/COM7").rfind("/dev/pts/", 0), 0u);
  auto bd = connect(daemon.backdoor_path("COM7"));
  ASSERT_TRUE(bd);
  Reply st = bd->call(kIoctl, IOCTL_BACK_DOOR_GET_BUFFER_STATUS, {}, 16);
  ASSERT_EQ(st.output.size(), 16u);
  VSP_BUFFER_STATUS s;
  std::memcpy(&s, st.output.data(), 16);
  // None of the values written above gives a queue size, so this is the size a port gets by
  // default.
  EXPECT_EQ(s.RxQueueSize, 80000u);
  bd.reset();
  EXPECT_EQ(daemon.stop(), 0);
}

// Raw messages on a port socket, as a broken or hostile client sends them.
class RawConn {
 public:
  explicit RawConn(const std::string& path) {
    // SOCK_SEQPACKET keeps message boundaries, so each send is one whole protocol message and a
    // short one stays short.
    fd_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    struct sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool ok() const { return ok_; }
  // The daemon may already have closed the connection. Without MSG_NOSIGNAL the SIGPIPE would end
  // the whole test program.
  void send(const std::vector<uint8_t>& m) { ::send(fd_.get(), m.data(), m.size(), MSG_NOSIGNAL); }
  // A timeout, an error and a closed connection all give an empty vector. The 256 KiB buffer is
  // large because a message longer than the buffer would lose its tail.
  std::vector<uint8_t> recv(int timeout_ms = 5000) {
    struct pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return {};
    std::vector<uint8_t> b(1 << 18);
    ssize_t n = ::recv(fd_.get(), b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
  // Has to be the first message on a connection. The daemon answers it with a Welcome, which must
  // be read before any reply to a request.
  void hello() {
    vspwire::Hello h{vspwire::kMagic, vspwire::kVersion};
    std::vector<uint8_t> m(sizeof h);
    std::memcpy(m.data(), &h, sizeof h);
    send(m);
  }

 private:
  platform::UniqueFd fd_;
  bool ok_ = false;
};

TEST_F(TuvaroE2E, BadClientsDoNotHurtTheDaemonOrOtherPorts) {
  ASSERT_EQ(port_request(*control_, IOCTL_BACK_DOOR_ADD_PORT, "COM6"), 0u);
  {
    RawConn raw(daemon_.port_path("COM6"));
    ASSERT_TRUE(raw.ok());
    raw.send({1, 2, 3});  // not a hello
    auto w = raw.recv();
    ASSERT_EQ(w.size(), sizeof(vspwire::Welcome));
    // Bytes 8 to 11 form a little-endian number that is not zero when the daemon turns the client
    // away.
    EXPECT_NE(w[8] | w[9] << 8 | w[10] << 16 | w[11] << 24, 0);
  }
  {
    RawConn raw(daemon_.port_path("COM6"));
    raw.hello();
    ASSERT_EQ(raw.recv().size(), sizeof(vspwire::Welcome));
    vspwire::RequestHeader h{};
    h.id = 42;
    h.major = kIoctl;
    h.control_code = IOCTL_BACK_DOOR_WRITE;
    auto msg = vspwire::encode_request(h, std::vector<uint8_t>{1, 2, 3});
    msg.pop_back();  // truncated: the length says 3, 2 came
    raw.send(msg);
    auto reply = vspwire::decode_reply(raw.recv());
    ASSERT_TRUE(reply);
    // Even a malformed request is answered under its own id, as its header arrived whole.
    EXPECT_EQ(reply->id, 42u);
    EXPECT_EQ(reply->status, static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
    raw.send({9, 9});  // too short to answer: dropped
    h.id = 43;
    // The low byte, 0x02, is the close function, so cutting the value down to 8 bits would close
    // the handle instead of refusing the request.
    h.major = 0x102;  // no such major function (and not a close in disguise)
    raw.send(vspwire::encode_request(h, {}));
    reply = vspwire::decode_reply(raw.recv());
    ASSERT_TRUE(reply);
    // Getting 43 as the very next reply shows that the two-byte message was dropped without an
    // answer and without ending the connection.
    EXPECT_EQ(reply->id, 43u);
    EXPECT_EQ(reply->status, static_cast<uint32_t>(STATUS_INVALID_DEVICE_REQUEST));
    h.id = 44;
    h.major = kIoctl;
    h.control_code = IOCTL_BACK_DOOR_READ;
    h.output_length = 0xFFFFFFFFu;  // far beyond a message: read at most kMaxPayload
    raw.send(vspwire::encode_request(h, {}));
    // The connection goes away with this read pending.
  }
  // A client process killed in the middle of a request.
  {
    testutil::ChildProcess victim({"/usr/bin/python3", "-c",
        "import socket,struct,sys,time\n"
        "s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
        "s.connect(sys.argv[1])\n"
        "s.send(struct.pack('<II',0x5053564B,1)); s.recv(64)\n"
        "s.send(struct.pack('<QIIIIIIQ',7,0x0E,0x04D2A008,0,0,100,0,0))\n"
        "print('sent', flush=True); time.sleep(60)\n",
        daemon_.port_path("COM6")});
    // The script prints "sent" and flushes only after its request has gone out, so the kill is
    // sure to come with that request pending. Output is collected only while drain runs, hence the
    // call inside the wait.
    ASSERT_TRUE(testutil::wait_until([&] { victim.drain(20); return victim.out().find("sent") != std::string::npos; }));
    // SIGKILL leaves the process no chance to close anything; the daemon sees only the kernel
    // closing the socket.
    victim.signal(SIGKILL);
    victim.wait();
  }
  // The daemon still serves both ports; COM6's handles are all closed.
  EXPECT_TRUE(testutil::wait_until([&] {
    // Starts at 9, so that only a count reported by the daemon can end the wait.
    uint32_t n = 9;
    port_request(*control_, IOCTL_CONTROL_GET_OPEN_COUNT, "COM6", &n);
    return n == 0;
  }));
  auto bd6 = connect(daemon_.backdoor_path("COM6"));
  ASSERT_TRUE(bd6);
  auto native6 = connect(daemon_.port_path("COM6"));
  ASSERT_TRUE(native6);
  ASSERT_TRUE(backdoor_write_all(*bd6, {5, 6, 7}));
  Reply rd = native6->call(static_cast<uint32_t>(tuvaro::MajorFunction::Read), 0, {}, 3);
  EXPECT_EQ(rd.output, (std::vector<uint8_t>{5, 6, 7}));
  SerialPeer app;
  ASSERT_EQ(app.cmd("open " + com5() + " 115200 8 N 1"), "ok");
  ASSERT_TRUE(backdoor_write_all(*backdoor_, {'o', 'k'}));
  EXPECT_EQ(app.cmd("read 2 5"), "6f6b");
}

TEST(TuvaroStart, StaleNamesOfAnEarlierRunAreRemoved) {
  testutil::TempRoot root;
  {
    Tuvaro first(root);
    ASSERT_TRUE(first.start());
    auto control = connect(first.control_path());
    ASSERT_EQ(port_request(*control, IOCTL_BACK_DOOR_ADD_PORT, "COM5"), 0u);
    ASSERT_TRUE(exists(root / "dev/COM5"));
    // Leaves the link and the socket on disk, which the next start has to cope with.
    first.kill();  // no clean-up
  }
  ASSERT_TRUE(exists(root / "dev/COM5"));
  Tuvaro second(root);
  ASSERT_TRUE(second.start());
  // A port added by request does not come back by itself after a restart, so both of its names
  // must be gone.
  EXPECT_FALSE(exists(root / "dev/COM5"));
  EXPECT_FALSE(exists(run_dir(root) + "/COM5"));
  auto control = connect(second.control_path());
  // Succeeds only because the old link is gone; a leftover one would be reported as a collision.
  EXPECT_EQ(port_request(*control, IOCTL_BACK_DOOR_ADD_PORT, "COM5"), 0u);
  EXPECT_EQ(second.stop(), 0);
}

TEST(TuvaroStart, DaemonModeReturnsOnceServingAndOnlyOneInstanceRuns) {
  testutil::TempRoot root;
  testutil::ChildProcess d({KOLVANE_BIN_DIR "/tuvaro", "--daemon"});
  // The launching process exits only once the daemon in the background is serving, so the connect
  // below needs no retry.
  ASSERT_EQ(d.wait(), 0);
  auto control = connect(run_dir(root) + "/KOLVANE-VSP-CONTROL");
  ASSERT_TRUE(control);
  // The lock file holds the background daemon's process id; `d` was only the launcher and has
  // already ended.
  pid_t pid = std::atoi(testutil::read_file(root / "run/tuvaro.lock").c_str());
  // atoi gives 0 for an empty or unreadable file, and signalling process 0 would hit the test's
  // own process group.
  ASSERT_GT(pid, 0);
  testutil::ChildProcess second({KOLVANE_BIN_DIR "/tuvaro", "--foreground"});
  // Status 1 means that it could not start; wrong usage gives 2.
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err().find("already serves"), std::string::npos) << second.err();
  control.reset();
  ::kill(pid, SIGTERM);
  // Signal 0 only asks whether the process exists. The daemon is not a child of this test, so it
  // cannot be waited for directly.
  EXPECT_TRUE(testutil::wait_until([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_FALSE(exists(run_dir(root) + "/KOLVANE-VSP-CONTROL"));
}

TEST(TuvaroStart, UsageErrors) {
  // No mode at all, an unknown option, and two modes that exclude each other.
  for (auto args : {std::vector<std::string>{KOLVANE_BIN_DIR "/tuvaro"},
                    std::vector<std::string>{KOLVANE_BIN_DIR "/tuvaro", "--bogus"},
                    std::vector<std::string>{KOLVANE_BIN_DIR "/tuvaro", "--daemon", "--foreground"}}) {
    testutil::ChildProcess p(args);
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(p.err().find("usage: tuvaro"), std::string::npos);
  }
}

}  // namespace

