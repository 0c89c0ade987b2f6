// cVspApi against a fake driver daemon: the checks of every operation in
// their order, the change wait with its pool and cancel rules, the start of
// the daemon, the C entry points.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "platform/winerror.h"
#include "tests/portapi/api_fixture.h"

namespace {

using testutil::ApiTest;
using testutil::FakeTuvaro;
using testutil::Messages;
using testutil::wait_until;

const std::string kPort = "COM5";

// Every test on this fixture starts with a daemon that already serves COM5, so constructing a
// cVspApi finds a control port at once. The tests further down that need a missing daemon use the
// other fixture, which takes the fake away.
class Api : public ApiTest {
 protected:
  Api() { fake_->add_port(kPort); }
};

TEST_F(Api, WithoutStateOnlyDllVersionAnswers) {
  // The failure applies to the next state allocation, so it has to be armed before the constructor
  // runs. The object is still built and can be called, but it has no state behind it.
  dravik::internal::fail_next_state_allocation();
  cVspApi api;
  EXPECT_TRUE(Messages::has("Error: cVspApi - malloc ( ) failed"));
  uint32_t v = 0;
  EXPECT_EQ(api.DllVersion(&v), 0u);
  EXPECT_EQ(v, 400u);
  // The argument check of DllVersion works without state as well, which sets it apart from the
  // operations in the table below.
  EXPECT_EQ(api.DllVersion(nullptr), ERROR_INVALID_PARAMETER);

  char name[] = "COM5";
  DCB dcb;
  VSP_BUFFER_STATUS bs;
  VSP_TIMEOUTS to{};
  VSP_RW_FILE_TIMING t{};
  uint32_t u = 0;
  char buf[4];
  // Each entry pairs a name for the failure message with one call. The arguments are ones the call
  // could otherwise accept, except GetDcb(null): its ERROR_INSUFFICIENT_BUFFER shows that the
  // missing state is noticed before the null pointer.
  std::vector<std::pair<const char*, std::function<uint32_t()>>> ops = {
      {"Open", [&] { return api.Open("COM5"); }},
      {"Close", [&] { return api.Close(); }},
      {"Read", [&] { return api.Read(buf, 4, &u); }},
      {"Write", [&] { return api.Write(buf, 4, &u); }},
      {"WaitForChanges", [&] { return api.WaitForChanges(&u); }},
      {"GetDcb", [&] { return api.GetDcb(&dcb); }},
      {"GetDcb(null)", [&] { return api.GetDcb(nullptr); }},
      {"GetBufferStatus", [&] { return api.GetBufferStatus(&bs); }},
      {"SetTimeouts", [&] { return api.SetTimeouts(&to); }},
      {"GetVirtualModemControlLines", [&] { return api.GetVirtualModemControlLines(&u); }},
      {"SetVirtualModemStatusLines", [&] { return api.SetVirtualModemStatusLines(0x30); }},
      {"GetOpenCount", [&] { return api.GetOpenCount("COM5", &u); }},
      {"IsVirtualPort", [&] { return api.IsVirtualPort("COM5", &u); }},
      {"DriverVersion", [&] { return api.DriverVersion(&u); }},
      {"SetReadFileTiming", [&] { return api.SetReadFileTiming(t); }},
      {"SetWriteFileTiming", [&] { return api.SetWriteFileTiming(t); }},
      {"GetReadFileTiming", [&] { return api.GetReadFileTiming(&t); }},
      {"GetWriteFileTiming", [&] { return api.GetWriteFileTiming(&t); }},
      {"SetDebugMode", [&] { return api.SetDebugMode(1); }},
      {"AddSerialPort", [&] { return api.AddSerialPort(name); }},
      {"DeleteSerialPort", [&] { return api.DeleteSerialPort(name); }},
      {"SetDeviceOptions", [&] { return api.SetDeviceOptions(name, 3); }},
      {"GetDeviceOptions", [&] { return api.GetDeviceOptions(name, &u); }},
  };
  for (auto& [what, op] : ops) EXPECT_EQ(op(), ERROR_INSUFFICIENT_BUFFER) << what;
  EXPECT_TRUE(Messages::has("VSP - ERROR : WaitForChanges - ERROR_INSUFFICIENT_BUFFER"));
  // OpenControlPort reports the missing state with a code of its own, so it stays out of the loop
  // above.
  EXPECT_EQ(api.OpenControlPort(), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(Messages::has("VSP - ERROR : OpenControlPort() - ERROR_INVALID_FUNCTION"));
  // No request of any kind may have left the object, neither from the constructor nor from the
  // calls above.
  EXPECT_TRUE(fake_->seen().empty());
}

TEST_F(Api, VersionsAndDebugMode) {
  cVspApi api;
  uint32_t v = 0;
  EXPECT_EQ(api.DllVersion(&v), 0u);
  EXPECT_EQ(v, 400u);
  EXPECT_TRUE(fake_->seen().empty()) << "DllVersion never asks the driver";
  EXPECT_EQ(api.DriverVersion(nullptr), ERROR_INVALID_PARAMETER);
  // v still holds 400 from DllVersion, the same number the driver reports. Setting it to 0 makes
  // sure the next check sees a value that this call wrote.
  v = 0;
  EXPECT_EQ(api.DriverVersion(&v), 0u);
  EXPECT_EQ(v, 400u);
  v = 0;
  EXPECT_EQ(cVspApiDriverVersion(&api, &v), 0u);
  EXPECT_EQ(v, 400u);
  // Exactly two requests are expected: one from the method and one from the C entry point.
  // DriverVersion(nullptr) adds none, so its argument is checked before anything is sent.
  EXPECT_EQ(fake_->seen(), (std::vector<uint32_t>{IOCTL_CONTROL_GET_VERSION, IOCTL_CONTROL_GET_VERSION}));
  // Only 1 and 2 are accepted here. 0 and 3 are the neighbours on either side, and 0xFFFFFFFF
  // covers the top of the unsigned range.
  for (uint32_t mode : {0u, 3u, 0xFFFFFFFFu}) EXPECT_EQ(api.SetDebugMode(mode), ERROR_INVALID_PARAMETER) << mode;
  for (uint32_t mode : {1u, 2u}) EXPECT_EQ(api.SetDebugMode(mode), 0u) << mode;
  // The text with "hVspControl created" belongs to the call that makes the connection. The shorter
  // one comes from later calls that find the connection already there.
  EXPECT_TRUE(Messages::has("VSP - NOTIFY : OpenControlPort() < SUCCESS (hVspControl created)"));
  EXPECT_TRUE(Messages::has("VSP - NOTIFY : OpenControlPort() < SUCCESS"));
}

TEST_F(Api, OpenChecksInOrder) {
  cVspApi api;
  // The two names sit on either side of the length limit: 82 characters fail the argument check,
  // while 81 pass it and fail only because no such port exists. The different error codes tell the
  // two cases apart.
  const std::string n81(81, 'A'), n82(82, 'A');
  EXPECT_EQ(api.Open(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api.Open(""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api.Open(n82.c_str()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api.Open(n81.c_str()), ERROR_FILE_NOT_FOUND) << "81 characters pass the check; no such port";
  EXPECT_EQ(api.Open("COM9"), ERROR_FILE_NOT_FOUND);
  // A name that tries to climb out of the folder with ../ gets the same answer as a port that does
  // not exist.
  EXPECT_EQ(api.Open("../KOLVANE-VSP-CONTROL"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(api.Open("com5"), 0u) << "back-door names compare without regard to case";
  // One object holds at most one open port, so a second Open is refused even for the port it
  // already has.
  EXPECT_EQ(api.Open("COM5"), ERROR_INVALID_HANDLE);
  EXPECT_EQ(api.Open(nullptr), ERROR_INVALID_HANDLE) << "the open check comes before the name check";
  EXPECT_EQ(api.Close(), 0u);
  // Closing an object with no open port counts as success, so callers may close twice. The Open
  // that follows shows that the object can be used again after Close.
  EXPECT_EQ(api.Close(), 0u);
  EXPECT_EQ(api.Open("COM5"), 0u);
}

// Two entries that differ only in case are one name for two devices (a
// daemon that let a port be named like another's back door): Open takes
// neither rather than whichever the folder lists last.
TEST_F(Api, OpenTakesNoNameThatStandsForTwoDevices) {
  fake_->add_port("COM8");
  // The name of this second port equals the back-door name of COM8 apart from case, so looking up
  // COM8 finds two candidates. The back door of the second port itself has a name nobody else
  // uses, which is why the last Open succeeds.
  fake_->add_port("BACKDOOR.COM8");
  cVspApi api;
  EXPECT_EQ(api.Open("COM8"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(api.Open("BACKDOOR.COM8"), 0u);
}

// A daemon that takes connections but never answers (hung), or whose listen
// queue is full: the start-up attempts end within their time all the same.
TEST_F(ApiTest, ControlPortGivesUpInItsTimeAgainstAStalledDaemon) {
  // The fake has to go first, because the test binds its own listener at the path of the control
  // device.
  fake_.reset();
  const std::string path = root_ / ("run/tuvaro/" + std::string(dravik::kControlDeviceName));
  dravik::internal::StartPolicy policy = testutil::quick_policy(root_, 3);
  policy.period = std::chrono::milliseconds(100);  // 300 ms of attempts
  dravik::internal::set_start_policy(policy);
  // With a backlog of 8 the connection succeeds, since the kernel queues it, but nobody accepts or
  // replies. With 0 the queue is filled beforehand, so the library cannot even connect. Both have
  // to end in the same error.
  for (int backlog : {8, 0}) {
    SCOPED_TRACE(backlog ? "never answers" : "full listen queue");
    platform::UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // bind fails if a socket file is already at the path, so each round unlinks it at the end to
    // make room for the next.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), backlog), 0);
    std::vector<platform::UniqueFd> queued;  // fill the queue until it refuses
    // The sockets are non-blocking so that connect fails once the queue is full, where a blocking
    // one would wait for room. They are kept in the vector because closing them early would undo
    // the setup.
    while (backlog == 0) {
      platform::UniqueFd c(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      queued.push_back(std::move(c));
    }

    auto t0 = std::chrono::steady_clock::now();
    // The library runs on its own thread so that a hang becomes a failed check and not a stuck
    // test run. The constructor is inside too, since it is the part that makes the attempts.
    auto opened = std::async(std::launch::async, [] {
      cVspApi api;
      return api.OpenControlPort();
    });
    bool ended = opened.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) listener.reset();  // wakes a connect that waits for room
    // get() blocks until the thread is done, so the listener must already be gone if the wait
    // above ran out. The result is fetched before the timing checks, and no thread outlives the
    // round.
    EXPECT_EQ(opened.get(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(ended);
    // The limit is ten times the 300 ms the policy allows, which leaves slack for a busy machine
    // but still catches a wait without a bound.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    ::unlink(path.c_str());
  }
}

TEST_F(Api, PortOperationsNeedAnOpenPortAndTheirArguments) {
  cVspApi api;
  uint32_t u;
  char buf[8];
  DCB dcb;
  VSP_BUFFER_STATUS bs;
  VSP_TIMEOUTS to{};
  VSP_RW_FILE_TIMING t{};
  // The table records which check comes first when no port is open. Most operations look at the
  // port before the arguments, so a null pointer still gives ERROR_OPEN_FAILED. GetDcb and
  // GetVirtualModemControlLines look at the pointer first and give ERROR_INVALID_PARAMETER.
  struct Case {
    const char* what;
    std::function<uint32_t()> op;
    uint32_t closed;  // result while no port is open
  } cases[] = {
      {"Read", [&] { return api.Read(buf, 8, &u); }, ERROR_OPEN_FAILED},
      {"Read 0 bytes", [&] { return api.Read(buf, 0, &u); }, ERROR_OPEN_FAILED},
      {"Write", [&] { return api.Write("x", 1, &u); }, ERROR_OPEN_FAILED},
      {"WaitForChanges", [&] { return api.WaitForChanges(&u); }, ERROR_OPEN_FAILED},
      {"WaitForChanges(null)", [&] { return api.WaitForChanges(nullptr); }, ERROR_OPEN_FAILED},
      {"GetDcb", [&] { return api.GetDcb(&dcb); }, ERROR_OPEN_FAILED},
      {"GetDcb(null)", [&] { return api.GetDcb(nullptr); }, ERROR_INVALID_PARAMETER},
      {"GetBufferStatus", [&] { return api.GetBufferStatus(&bs); }, ERROR_OPEN_FAILED},
      {"GetBufferStatus(null)", [&] { return api.GetBufferStatus(nullptr); }, ERROR_OPEN_FAILED},
      {"SetTimeouts", [&] { return api.SetTimeouts(&to); }, ERROR_OPEN_FAILED},
      {"SetTimeouts(null)", [&] { return api.SetTimeouts(nullptr); }, ERROR_OPEN_FAILED},
      {"GetVirtualModemControlLines", [&] { return api.GetVirtualModemControlLines(&u); }, ERROR_OPEN_FAILED},
      {"GetVirtualModemControlLines(null)", [&] { return api.GetVirtualModemControlLines(nullptr); },
       ERROR_INVALID_PARAMETER},
      {"SetVirtualModemStatusLines", [&] { return api.SetVirtualModemStatusLines(0x30); }, ERROR_OPEN_FAILED},
      {"SetReadFileTiming", [&] { return api.SetReadFileTiming(t); }, ERROR_OPEN_FAILED},
      {"SetWriteFileTiming", [&] { return api.SetWriteFileTiming(t); }, ERROR_OPEN_FAILED},
      {"GetReadFileTiming(null)", [&] { return api.GetReadFileTiming(nullptr); }, ERROR_OPEN_FAILED},
      {"GetWriteFileTiming(null)", [&] { return api.GetWriteFileTiming(nullptr); }, ERROR_OPEN_FAILED},
  };
  for (auto& c : cases) EXPECT_EQ(c.op(), c.closed) << c.what;
  EXPECT_TRUE(Messages::has("VSP - ERROR : WaitForChanges p->hVsp == NULL!"));
  EXPECT_TRUE(Messages::has("VSP - ERROR : pDcb is NULL!"));

  // With a port open, the null pointers that were hidden behind ERROR_OPEN_FAILED now reach their
  // own check and change the result.
  ASSERT_EQ(api.Open(kPort.c_str()), 0u);
  EXPECT_EQ(api.WaitForChanges(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(Messages::has("VSP - ERROR : WaitForChanges pChangeMask == NULL!"));
  EXPECT_EQ(api.GetBufferStatus(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api.SetTimeouts(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api.GetReadFileTiming(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api.GetWriteFileTiming(nullptr), ERROR_INVALID_PARAMETER);
  // After clearing, the list holds only what the next call logs. A single message means GetDcb
  // rejects the null before it opens the control port, because that step would add its own NOTIFY
  // lines.
  Messages::clear();
  EXPECT_EQ(api.GetDcb(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Messages::all(), std::vector<std::string>{"VSP - ERROR : pDcb is NULL!"});
}

TEST_F(Api, DataSettingsAndLines) {
  cVspApi api;
  ASSERT_EQ(api.Open(kPort.c_str()), 0u);
  auto before = fake_->seen().size();
  // 99 is a marker: finding 0 afterwards proves that Read stored the count even though it moved
  // nothing.
  uint32_t n = 99;
  char buf[64];
  EXPECT_EQ(api.Read(buf, 0, &n), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(fake_->seen().size(), before) << "a read of 0 bytes never reaches the driver";

  EXPECT_EQ(api.Write("hello", 5, &n), 0u);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(fake_->app_read(kPort), "hello");
  // The application writes 7 bytes and the back door reads 4 of them, so "EFG" stays queued. That
  // remainder is the TxQueueUsed of 3 checked below: Tx is named from the application's side.
  fake_->app_write(kPort, "ABCDEFG");
  EXPECT_EQ(api.Read(buf, 4, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "ABCD");

  VSP_BUFFER_STATUS bs{};
  EXPECT_EQ(api.GetBufferStatus(&bs), 0u);
  EXPECT_EQ(bs.TxQueueUsed, 3u);
  EXPECT_EQ(bs.RxQueueUsed, 5u);

  DCB dcb{};
  EXPECT_EQ(api.GetDcb(&dcb), 0u);
  EXPECT_EQ(dcb.DCBlength, 28u);
  EXPECT_EQ(dcb.BaudRate, 19200u);
  EXPECT_EQ(dcb.ByteSize, 8u);
  EXPECT_EQ(dcb.XonChar, 0x11);

  VSP_TIMEOUTS to{1, 2, 3, 4, 5};
  EXPECT_EQ(api.SetTimeouts(&to), 0u);
  EXPECT_EQ(api.SetVirtualModemStatusLines(MS_CTS_ON | MS_DSR_ON), 0u);
  // 0x30 is MS_CTS_ON (0x10) together with MS_DSR_ON (0x20). In the other direction VSP_MCL_DTR
  // (1) and VSP_MCL_RTS (2) combine to the 3 expected below.
  EXPECT_EQ(fake_->modem_status(kPort), 0x30u);
  fake_->set_modem_control(kPort, VSP_MCL_DTR | VSP_MCL_RTS);
  uint32_t mcl = 0;
  EXPECT_EQ(api.GetVirtualModemControlLines(&mcl), 0u);
  EXPECT_EQ(mcl, 3u);

  // Four different values are used so that a mix-up of read with write, or of ByteToByte with
  // Constant, shows in the checks. One pair goes through the method and the other through the C
  // entry point, which takes two numbers in place of the struct.
  EXPECT_EQ(api.SetReadFileTiming({10, 20}), 0u);
  EXPECT_EQ(cVspApiSetWriteFileTiming(&api, 30, 40), 0u);
  VSP_RW_FILE_TIMING r{}, w{};
  EXPECT_EQ(api.GetReadFileTiming(&r), 0u);
  EXPECT_EQ(cVspApiGetWriteFileTiming(&api, &w), 0u);
  EXPECT_EQ(r.ByteToByte, 10u);
  EXPECT_EQ(r.Constant, 20u);
  EXPECT_EQ(w.ByteToByte, 30u);
  EXPECT_EQ(w.Constant, 40u);

  // Failures of the driver come back as system errors, the file timings too.
  fake_->override_reply(IOCTL_SET_WRITE_FILE_TIMING, {static_cast<uint32_t>(STATUS_INVALID_PARAMETER), 0, {}});
  // The driver answers with an NT status and the caller gets the matching Win32 code.
  // STATUS_CANCELLED further down turns into ERROR_OPERATION_ABORTED in the same way.
  EXPECT_EQ(api.SetWriteFileTiming({1, 2}), ERROR_INVALID_PARAMETER);
  // The canned reply says success with 3 bytes taken out of 5. Write passes that on as success
  // with a smaller count, so callers have to compare n with the length they asked for.
  fake_->override_reply(IOCTL_BACK_DOOR_WRITE, {0, 3, {}});
  EXPECT_EQ(api.Write("hello", 5, &n), 0u);
  EXPECT_EQ(n, 3u) << "a write the driver took only in part says how much";
  fake_->override_reply(IOCTL_BACK_DOOR_WRITE, {static_cast<uint32_t>(STATUS_CANCELLED), 0, {}});
  EXPECT_EQ(api.Write("x", 1, &n), ERROR_OPERATION_ABORTED);
}

TEST_F(Api, LargeWritesGoOutInPieces) {
  cVspApi api;
  ASSERT_EQ(api.Open(kPort.c_str()), 0u);
  // 300 * 1024 is 307200 bytes. The first and last bytes differ from the filling, so a piece lost
  // or put in the wrong place at either end changes the comparison. n has to be the sum over all
  // pieces.
  std::string big(300 * 1024, 'z');
  big[0] = 'a';
  big.back() = 'b';
  uint32_t n = 0;
  EXPECT_EQ(api.Write(big.data(), static_cast<uint32_t>(big.size()), &n), 0u);
  EXPECT_EQ(n, big.size());
  EXPECT_EQ(fake_->app_read(kPort), big);
  EXPECT_EQ(api.Write(nullptr, 0, &n), 0u) << "an empty write is sent too";
}

TEST_F(Api, WrongReplyLengthsAreBadLength) {
  cVspApi api;
  ASSERT_EQ(api.Open(kPort.c_str()), 0u);
  // A canned reply holds the status, the number of bytes returned and the data. This one reports
  // success with 2 bytes, a length that none of the requests in the loop accepts, so the error can
  // only come from the library's own length check.
  FakeTuvaro::Canned short_reply{0, 2, {1, 2}};
  for (uint32_t code : {IOCTL_BACK_DOOR_WAIT_CHANGES, IOCTL_CONTROL_GET_OPEN_COUNT, IOCTL_BACK_GET_MODEM_CONTROL,
                        IOCTL_BACK_DOOR_GET_BUFFER_STATUS, IOCTL_GET_READ_FILE_TIMING, IOCTL_GET_WRITE_FILE_TIMING})
    fake_->override_reply(code, short_reply);
  // Six bytes cover the four of DCBlength and the first two of BaudRate, and nothing after that.
  fake_->override_reply(IOCTL_BACK_DOOR_GET_DCB, {0, 6, {9, 9, 9, 9, 1, 2}});
  uint32_t u = 0;
  VSP_BUFFER_STATUS bs;
  VSP_RW_FILE_TIMING t;
  EXPECT_EQ(api.WaitForChanges(&u), ERROR_BAD_LENGTH);
  EXPECT_TRUE(Messages::has("VSP - ERROR : WaitForChanges ERROR_BAD_LENGTH"));
  EXPECT_EQ(api.GetOpenCount(kPort.c_str(), &u), ERROR_BAD_LENGTH);
  EXPECT_EQ(api.GetVirtualModemControlLines(&u), ERROR_BAD_LENGTH);
  EXPECT_EQ(api.GetBufferStatus(&bs), ERROR_BAD_LENGTH);
  EXPECT_EQ(api.GetReadFileTiming(&t), ERROR_BAD_LENGTH);
  EXPECT_EQ(api.GetWriteFileTiming(&t), ERROR_BAD_LENGTH);
  DCB dcb;
  // The filling shows what GetDcb does to the fields the reply did not reach. DCBlength is 28 and
  // not the 0x09090909 that was sent, so the library sets it itself. BaudRate gets the bytes 1 and
  // 2, which is 0x0201 in little-endian order, with zeros above them where 0xEE was.
  std::memset(&dcb, 0xEE, sizeof dcb);
  EXPECT_EQ(api.GetDcb(&dcb), 0u) << "the DCB is copied whatever its length";
  EXPECT_EQ(dcb.DCBlength, 28u);
  EXPECT_EQ(dcb.BaudRate, 0x0201u);
}

TEST_F(Api, PortNameQueries) {
  cVspApi api;
  const std::string n81(81, 'A'), n82(82, 'A');
  uint32_t u = 7;
  const auto before = fake_->seen().size();
  EXPECT_EQ(api.GetOpenCount(nullptr, &u), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api.GetOpenCount("", &u), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api.GetOpenCount(kPort.c_str(), nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api.GetOpenCount(n82.c_str(), &u), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api.IsVirtualPort(n82.c_str(), &u), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api.IsVirtualPort(kPort.c_str(), nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(fake_->seen().size(), before) << "rejected names never reach the driver";
  EXPECT_EQ(api.GetOpenCount(n81.c_str(), &u), ERROR_INVALID_PARAMETER) << "the driver takes at most 49";
  EXPECT_EQ(fake_->seen().size(), before + 1);

  EXPECT_EQ(api.GetOpenCount(kPort.c_str(), &u), 0u);
  EXPECT_EQ(u, 0u);
  ASSERT_EQ(api.Open(kPort.c_str()), 0u);
  EXPECT_EQ(api.GetOpenCount(kPort.c_str(), &u), 0u);
  EXPECT_EQ(u, 1u);
  EXPECT_EQ(api.IsVirtualPort(kPort.c_str(), &u), 0u);
  EXPECT_EQ(u, 1u);
  EXPECT_EQ(api.IsVirtualPort("COM9", &u), 0u);
  EXPECT_EQ(u, 0u);
  ASSERT_EQ(api.Close(), 0u);
  EXPECT_EQ(api.GetOpenCount(kPort.c_str(), &u), 0u);
  EXPECT_EQ(u, 0u) << "a Close is complete when it returns";
}

TEST_F(Api, AccumulatedChangesComeAtOnceThenTheNextWaitPends) {
  cVspApi api;
  ASSERT_EQ(api.Open(kPort.c_str()), 0u);
  // Changes raised while nobody waits are merged into one mask. Three events from two raises
  // therefore come back together in a single call, which also clears them.
  fake_->raise(kPort, VSP_EVENT_TX_FIRST | VSP_EVENT_TX_DATA);
  fake_->raise(kPort, VSP_EVENT_MCL);
  // The mask is read as well as written: a word with VSP_EVENT_CANCEL set on entry asks for a
  // cancel. A plain wait therefore has to start from a word without that bit.
  uint32_t mask = 0;
  EXPECT_EQ(api.WaitForChanges(&mask), 0u);
  EXPECT_EQ(mask, VSP_EVENT_TX_FIRST | VSP_EVENT_TX_DATA | VSP_EVENT_MCL);

  std::atomic<bool> done{false};
  uint32_t later = 0, rc = 99;
  std::thread waiter([&] {
    rc = api.WaitForChanges(&later);
    done = true;
  });
  // Waiting until the fake holds the request proves that the call really pends. Without this, done
  // could be false merely because the thread had not started yet.
  ASSERT_TRUE(wait_until([&] { return fake_->pending_waits(kPort) == 1; }));
  EXPECT_FALSE(done);
  fake_->raise(kPort, VSP_EVENT_DCB_CHANGE);
  // rc and later are plain variables written by the waiter, so they may be read only after the
  // join.
  waiter.join();
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(later, VSP_EVENT_DCB_CHANGE);

  auto msgs = Messages::all();
  // The last seven messages show the order inside a wait: the control port is checked, a slot is
  // taken from the pool, the slot is given back, and only then is the result logged.
  std::vector<std::string> tail(msgs.end() - 7, msgs.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "VSP - NOTIFY : OpenControlPort() >", "VSP - NOTIFY : OpenControlPort() < SUCCESS",
                      "VSP - NOTIFY : GetOverlappedFromPool() >", "VSP - SUCCESS : GetOverlappedFromPool() < SUCCESS",
                      "VSP - NOTIFY : ReturnOverlappedToPool() >", "VSP - SUCCESS : ReturnOverlappedToPool() < SUCCESS",
                      "VSP - NOTIFY : WaitForChanges < 0"}));
}

TEST_F(Api, CancellingAnotherThreadsWait) {
  cVspApi api;
  ASSERT_EQ(api.Open(kPort.c_str()), 0u);
  uint32_t waited = 0, rc = 99;
  std::thread waiter([&] { rc = api.WaitForChanges(&waited); });
  ASSERT_TRUE(wait_until([&] { return fake_->pending_waits(kPort) == 1; }));
  // Setting bit 31 in the word passed in turns the call from a wait into a cancel. The call
  // returns without waiting for a change itself.
  uint32_t word = VSP_EVENT_CANCEL;
  EXPECT_EQ(api.WaitForChanges(&word), 0u);
  waiter.join();
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(waited, VSP_EVENT_CANCEL) << "the waiting call sees the cancel";
  EXPECT_EQ(word, 0u) << "the cancelling call gets its word without bit 31";
}

TEST_F(Api, CancellingWithNobodyWaitingLosesNoChange) {
  cVspApi api;
  ASSERT_EQ(api.Open(kPort.c_str()), 0u);
  fake_->raise(kPort, VSP_EVENT_OPEN_CLOSE);
  uint32_t word = VSP_EVENT_CANCEL;
  EXPECT_EQ(api.WaitForChanges(&word), 0u);
  // Here the bit stays in the caller's word, whereas it is cleared when a waiting call was
  // cancelled. The caller can tell from this whether there was anybody to wake.
  EXPECT_EQ(word, VSP_EVENT_CANCEL);
  uint32_t mask = 0;
  EXPECT_EQ(api.WaitForChanges(&mask), 0u);
  EXPECT_EQ(mask, VSP_EVENT_OPEN_CLOSE);
}

TEST_F(Api, TheTwentyFirstConcurrentWaitGetsInsufficientBuffer) {
  cVspApi api;
  ASSERT_EQ(api.Open(kPort.c_str()), 0u);
  // This makes the fake keep many waits pending on one port, so that the limit reached is the
  // library's pool and not the driver.
  fake_->stack_waits(true);
  std::vector<std::thread> waiters;
  std::vector<uint32_t> masks(20), rcs(20, 99);
  // i is captured by value because the loop variable changes while the threads start. Each thread
  // writes only its own elements of masks and rcs, so they need no lock.
  for (int i = 0; i < 20; ++i) waiters.emplace_back([&, i] { rcs[i] = api.WaitForChanges(&masks[i]); });
  // All 20 slots must be in use before the next call, or that call would find a free one and wait.
  ASSERT_TRUE(wait_until([&] { return fake_->pending_waits(kPort) == 20; }));
  Messages::clear();
  uint32_t mask = 0;
  EXPECT_EQ(api.WaitForChanges(&mask), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(Messages::has("VSP - ERROR : GetOverlappedFromPool() < ERROR_INSUFFICIENT_BUFFER"));
  EXPECT_TRUE(Messages::has("VSP - ERROR : GetOverlappedFromPool returned error"));
  uint32_t word = VSP_EVENT_CANCEL;
  EXPECT_EQ(api.WaitForChanges(&word), ERROR_INSUFFICIENT_BUFFER) << "a cancel needs a slot too";
  // Closing the port ends every wait still in flight.
  EXPECT_EQ(api.Close(), 0u);
  // The joins also matter for the reopening below: every aborted wait has then returned and given
  // its slot back.
  for (auto& t : waiters) t.join();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rcs[i], ERROR_OPERATION_ABORTED) << i;
  ASSERT_EQ(api.Open(kPort.c_str()), 0u);
  fake_->raise(kPort, VSP_EVENT_MCL);
  EXPECT_EQ(api.WaitForChanges(&mask), 0u) << "the pool is whole again";
  EXPECT_EQ(mask, VSP_EVENT_MCL);
}

TEST_F(Api, CopiesShareTheirState) {
  // The first object lives on the heap so that the test can destroy it while the other two still
  // exist.
  auto a = std::make_unique<cVspApi>();
  cVspApi b;
  ASSERT_EQ(a->Open(kPort.c_str()), 0u);
  // The assignment replaces the state b was constructed with by the one a holds, including its
  // open port.
  b = *a;
  EXPECT_EQ(b.Open(kPort.c_str()), ERROR_INVALID_HANDLE) << "b shares a's open port";
  cVspApi c(b);
  a.reset();
  uint32_t n = 0;
  EXPECT_EQ(c.Write("ok", 2, &n), 0u) << "the state lives while one sharer does";
  // Assigning an object to itself must not drop its share of the state. The Close after it shows
  // that b still works.
  b = b;
  EXPECT_EQ(b.Close(), 0u);
  // b's Close closed the port for c too, because there is only one port handle behind both.
  EXPECT_EQ(c.Write("no", 2, &n), ERROR_OPEN_FAILED);
}

TEST_F(Api, WriteTracesOnTheDebugChannel) {
  cVspApi api;
  std::vector<std::string> lines;
  std::mutex mu;
  // "DeviceIoControl returned" comes once the request has gone out.
  auto writes_seen = [&] {
    auto seen = fake_->seen();
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), IOCTL_BACK_DOOR_WRITE));
  };
  size_t writes_before = 0;
  bool sent_before_returned = false;
  // The sink notes the number of write requests when the library says it is about to send, then
  // waits at "returned" for that number to grow. The wait is needed because the fake counts
  // requests on its own side, perhaps a moment later. Once one write has passed, later ones skip
  // the check.
  dravik::internal::set_debug_sink([&](const std::string& l) {
    if (l == "cVspApi :: Write: DeviceIoControl") writes_before = writes_seen();
    if (l == "cVspApi :: Write: DeviceIoControl returned" && !sent_before_returned)
      sent_before_returned = testutil::wait_until([&] { return writes_seen() > writes_before; }, std::chrono::seconds(2));
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(l);
  });
  uint32_t n;
  EXPECT_EQ(api.Write("ab", 2, &n), ERROR_OPEN_FAILED);
  ASSERT_EQ(api.Open(kPort.c_str()), 0u);
  EXPECT_EQ(api.Write("cd", 2, &n), 0u);
  std::string big(1500, 'x');
  EXPECT_EQ(api.Write(big.data(), 1500, &n), 0u);
  // The sink refers to local variables of this test, so it has to be removed before they go out of
  // scope.
  dravik::internal::set_debug_sink(nullptr);
  // The first three lines belong to the write without an open port: it gets as far as the control
  // port and stops there. The other eight are the full trace of a successful write. The data
  // follows a quotation mark that is not closed.
  std::vector<std::string> want = {
      "cVspApi :: Write >> 2 : \"ab",
      "cVspApi :: Write: Control Port opened",
      "cVspApi :: Write: ERROR_OPEN_FAILED",
      "cVspApi :: Write >> 2 : \"cd",
      "cVspApi :: Write: Control Port opened",
      "cVspApi :: Write: DeviceIoControl",
      "cVspApi :: Write: DeviceIoControl returned",
      "cVspApi :: Write: GetOverlappedResult",
      "cVspApi :: Write: GetOverlappedResult returned",
      "cVspApi :: Write: IOCTL_BACK_DOOR_WRITE",
      "cVspApi :: Write: RETURNED",
  };
  ASSERT_GE(lines.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want);
  // The eleven lines above fill indexes 0 to 10, so index 11 is the opening line of the third
  // write. Its 1500 bytes of data alone would exceed the limit.
  EXPECT_EQ(lines[want.size()].size(), 1000u) << "the trace line is cut at 1000 characters";
  EXPECT_TRUE(sent_before_returned);
  EXPECT_TRUE(Messages::all().size() > 0);
}

TEST_F(Api, CEntryPoints) {
  EXPECT_EQ(cVspApiConstruct(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cVspApiDestruct(nullptr), ERROR_INVALID_PARAMETER);
  cVspApi* api = nullptr;
  ASSERT_EQ(cVspApiConstruct(&api), 0u);
  ASSERT_NE(api, nullptr);
  uint32_t u = 0;
  char name[] = "COM5";
  VSP_RW_FILE_TIMING t;
  EXPECT_EQ(cVspApiDllVersion(api, &u), 0u);
  EXPECT_EQ(u, 400u);
  EXPECT_EQ(cVspApiOpen(api, "COM5"), 0u);
  EXPECT_EQ(cVspApiSetReadFileTiming(api, 5, 6), 0u);
  EXPECT_EQ(cVspApiGetReadFileTiming(api, &t), 0u);
  EXPECT_EQ(t.ByteToByte, 5u);
  EXPECT_EQ(t.Constant, 6u);
  EXPECT_EQ(cVspApiClose(api), 0u);
  EXPECT_EQ(cVspApiDestruct(api), 0u);

  // Each C function has to check the object pointer itself, since there is no object to call a
  // method on. The remaining arguments vary and some are null too, yet the result is the same for
  // all.
  std::vector<std::pair<const char*, std::function<uint32_t()>>> null_api = {
      {"Open", [] { return cVspApiOpen(nullptr, "COM5"); }},
      {"Close", [] { return cVspApiClose(nullptr); }},
      {"Read", [&] { return cVspApiRead(nullptr, name, 1, &u); }},
      {"Write", [&] { return cVspApiWrite(nullptr, name, 1, &u); }},
      {"WaitForChanges", [&] { return cVspApiWaitForChanges(nullptr, &u); }},
      {"GetDcb", [] { return cVspApiGetDcb(nullptr, nullptr); }},
      {"GetBufferStatus", [] { return cVspApiGetBufferStatus(nullptr, nullptr); }},
      {"SetTimeouts", [] { return cVspApiSetTimeouts(nullptr, nullptr); }},
      {"GetVirtualMcl", [&] { return cVspApiGetVirtualMcl(nullptr, &u); }},
      {"SetVirtualMsl", [] { return cVspApiSetVirtualMsl(nullptr, 0); }},
      {"GetOpenCount", [&] { return cVspApiGetOpenCount(nullptr, name, &u); }},
      {"IsVirtualPort", [&] { return cVspApiIsVirtualPort(nullptr, name, &u); }},
      {"DllVersion", [&] { return cVspApiDllVersion(nullptr, &u); }},
      {"DriverVersion", [&] { return cVspApiDriverVersion(nullptr, &u); }},
      {"SetDebugMode", [] { return cVspApiSetDebugMode(nullptr, 1); }},
      {"AddSerialPort", [&] { return cVspApiAddSerialPort(nullptr, name); }},
      {"DeleteSerialPort", [&] { return cVspApiDeleteSerialPort(nullptr, name); }},
      {"SetDeviceOptions", [&] { return cVspApiSetDeviceOptions(nullptr, name, 3); }},
      {"GetDeviceOptions", [&] { return cVspApiGetDeviceOptions(nullptr, name, &u); }},
      {"SetReadFileTiming", [] { return cVspApiSetReadFileTiming(nullptr, 1, 2); }},
      {"SetWriteFileTiming", [] { return cVspApiSetWriteFileTiming(nullptr, 1, 2); }},
      {"GetReadFileTiming", [&] { return cVspApiGetReadFileTiming(nullptr, &t); }},
      {"GetWriteFileTiming", [&] { return cVspApiGetWriteFileTiming(nullptr, &t); }},
  };
  for (auto& [what, op] : null_api) EXPECT_EQ(op(), ERROR_INVALID_PARAMETER) << what;

  auto fn = &Messages::capture;
  EXPECT_EQ(cVspApiSetOnMessageCallback(fn), fn);
}

TEST_F(Api, WithoutACallbackTheFirstObjectInstallsOneForStderr) {
  cVspApiSetOnMessageCallback(nullptr);
  // Capturing starts before the object exists, because it is the constructor that installs the
  // default callback.
  testing::internal::CaptureStderr();
  {
    cVspApi api;
    EXPECT_EQ(api.GetDcb(nullptr), ERROR_INVALID_PARAMETER);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("VspApi: VSP - ERROR : pDcb is NULL!\n"), std::string::npos) << err;
  // The test's own callback was removed above, so the messages went to stderr and nowhere else.
  EXPECT_TRUE(Messages::all().empty());
}

// --- the control device and starting the daemon ---

class Start : public ApiTest {
 protected:
  // Without the fake nothing listens at the control path, so constructing a cVspApi goes through
  // the attempts to start the daemon.
  Start() { fake_.reset(); }  // no daemon to begin with

  // A starter program that records its arguments.
  std::string recorder(const std::string& path, const std::string& log) {
    // Every run appends one line with its arguments, so the log shows both how the program was
    // called and how often.
    testutil::write_file(path, "#!/bin/sh\necho \"$@\" >> '" + log + "'\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(Start, GivesUpForGoodWith1167) {
  cVspApi api;  // the constructor makes the attempts
  auto msgs = Messages::all();
  // The list shows two attempts to start the daemon, each failing with 2 because there is no
  // program to run. The line about the missing control port comes between them, and the final
  // error only after the second.
  std::vector<std::string> want = {
      "VSP - NOTIFY : OpenControlPort() >",
      "tuvaro",
      "Error: OpenService() failed, GLE = 2",
      "VSP - ERROR : VspStartDriver() < 2",
      "VSP - ERROR : Halmend - No VSP control port",
      "tuvaro",
      "Error: OpenService() failed, GLE = 2",
      "VSP - ERROR : VspStartDriver() < 2",
      "VSP - ERROR : OpenControlPort() < ERROR_DEVICE_NOT_CONNECTED",
  };
  EXPECT_EQ(msgs, want);

  fake_ = std::make_unique<FakeTuvaro>();  // too late: the object has given up
  Messages::clear();
  uint32_t v = 0;
  char name[] = "COM1";
  // The object remembers that it gave up, so the daemon that now runs does not help it. A caller
  // needs a new object to connect.
  EXPECT_EQ(api.DriverVersion(&v), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(api.Open("COM1"), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(api.AddSerialPort(name), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(api.WaitForChanges(&v), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(Messages::has("VSP - ERROR : OpenControlPort() ERROR_DEVICE_NOT_CONNECTED"));
  EXPECT_TRUE(Messages::has("VSP - ERROR : WaitForChanges OpenControlPort() failed, ret code 1167"));
  EXPECT_TRUE(Messages::has("VSP - AddSerialPort() Error 1167"));
  EXPECT_FALSE(Messages::has("VSP - ERROR : Halmend - No VSP control port")) << "no new attempts";
  EXPECT_EQ(api.DllVersion(&v), 0u);
  EXPECT_TRUE(fake_->seen().empty());
}

TEST_F(Start, StartsTheDaemonProgramAndKeepsTrying) {
  const std::string log = root_ / "started.log";
  recorder(root_ / "nobin/tuvaro", log);
  // 1000 attempts at 5 ms each give about five seconds, ample time for the helper thread to see
  // the log and bring up the fake.
  dravik::internal::StartPolicy policy = testutil::quick_policy(root_, 1000);
  policy.period = std::chrono::milliseconds(5);
  dravik::internal::set_start_policy(policy);
  // The "daemon" comes up once it has been started.
  std::thread daemon([&] {
    // The fake appears only after the log has content, so the connection cannot succeed unless the
    // library really ran the program.
    if (wait_until([&] { return !testutil::read_file(log).empty(); })) fake_ = std::make_unique<FakeTuvaro>();
  });
  cVspApi api;
  // The thread assigns fake_, so it must be finished before the test goes on to use the fake.
  daemon.join();
  // One line means the program was started once, with --daemon as its argument, although the
  // library kept trying to connect afterwards.
  EXPECT_EQ(testutil::read_file(log), "--daemon\n");
  EXPECT_TRUE(Messages::has(root_ / "nobin/tuvaro"));
  // This trace line carries the word ERROR even when the result is 0, so the number decides and
  // not the prefix.
  EXPECT_TRUE(Messages::has("VSP - ERROR : VspStartDriver() < 0"));
  EXPECT_TRUE(Messages::has("VSP - NOTIFY : OpenControlPort() < SUCCESS (hVspControl created)"));
  uint32_t v = 0;
  EXPECT_EQ(api.DriverVersion(&v), 0u);
  EXPECT_EQ(v, 400u);
}

TEST_F(Start, UsesSystemctlWhenSystemdRuns) {
  const std::string log = root_ / "systemctl.log";
  // The presence of this directory is what makes the library choose systemctl over running the
  // daemon program directly.
  std::filesystem::create_directories(root_ / "run/systemd/system");
  ::setenv("KOLVANE_SYSTEMCTL", recorder(root_ / "systemctl", log).c_str(), 1);
  // A second recorder stands where the daemon program would be. Its log must not appear, which
  // proves that only systemctl was used.
  recorder(root_ / "nobin/tuvaro", root_ / "wrong.log");
  cVspApi api;
  ::unsetenv("KOLVANE_SYSTEMCTL");
  // No daemon ever comes up here, so the start is requested twice before the object gives up.
  EXPECT_EQ(testutil::read_file(log), "start tuvaro.service\nstart tuvaro.service\n");
  EXPECT_FALSE(std::filesystem::exists(root_ / "wrong.log"));
  EXPECT_TRUE(Messages::has("VSP - ERROR : VspStartDriver() < 0"));

  // A failing starter is reported, not acted on.
  testutil::write_file(root_ / "systemctl", "#!/bin/sh\nexit 5\n");
  Messages::clear();
  ::setenv("KOLVANE_SYSTEMCTL", (root_ / "systemctl").c_str(), 1);
  // The starter's exit code 5 is not passed on: the failure is reported as 1066. The direct call
  // also shows that VspStartDriver still runs on an object that has given up on the control port.
  EXPECT_EQ(api.VspStartDriver(), 1066u);
  ::unsetenv("KOLVANE_SYSTEMCTL");
  EXPECT_TRUE(Messages::has("Error: StartService() failed, GLE = 1066"));
  EXPECT_TRUE(Messages::has("VSP - ERROR : VspStartDriver() < 1066"));
}

}  // namespace
