// cVspApi through the real driver daemon tuvaro, in a private KOLVANE_ROOT.
// The application side is a native client of the port's front-door socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "platform/winerror.h"
#include "support/child_process.h"
#include "tests/portapi/api_fixture.h"

namespace {

using testutil::Messages;
using testutil::wait_until;

constexpr uint32_t kMajorWrite = 0x04;
constexpr const char* kEnum = "SOFTWARE\\Brevault\\Virtual Serial Port\\Enum";

std::unique_ptr<vspwire::Client> connect_path(const std::string& path) {
  uint32_t st;
  return vspwire::Client::connect(path, st);
}

// The cVspApi object's only member is its state pointer; the pool seam needs it.
VspApiState* state_of(cVspApi& api) { return *reinterpret_cast<VspApiState**>(&api); }

class RealDaemon : public ::testing::Test {
 protected:
  RealDaemon() {
    std::filesystem::create_directories(root_ / "nobin");
    ::setenv("PATH", (root_ / "nobin").c_str(), 1);
    dravik::internal::set_start_policy(testutil::quick_policy(root_));
    cVspApiSetOnMessageCallback(&Messages::capture);
    Messages::clear();
  }
  ~RealDaemon() override {
    if (tuvaro_) {
      tuvaro_->signal(SIGTERM);
      tuvaro_->wait();
    }
    dravik::internal::set_start_policy({});
  }

  void SetUp() override {
    tuvaro_ = std::make_unique<testutil::ChildProcess>(
        std::vector<std::string>{KOLVANE_BIN_DIR "/tuvaro", "--foreground"});
    ASSERT_TRUE(wait_until([&] { return connect_path(control_path()) != nullptr; })) << "tuvaro did not come up";
    api_ = std::make_unique<cVspApi>();
  }
  void TearDown() override { api_.reset(); }

  std::string control_path() const { return root_ / "run/tuvaro/KOLVANE-VSP-CONTROL"; }
  // An application holding the port open through its front door.
  std::unique_ptr<vspwire::Client> application(const std::string& port) {
    return connect_path(root_ / ("run/tuvaro/" + port));
  }
  static uint32_t app_write(vspwire::Client& app, const std::string& data) {
    return app.call(kMajorWrite, 0, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, 0).status;
  }
  std::string add(const char* name) {
    std::string n = name;
    EXPECT_EQ(api_->AddSerialPort(n.data()), 0u) << name;
    return n;
  }

  testutil::TempRoot root_;
  std::unique_ptr<testutil::ChildProcess> tuvaro_;
  std::unique_ptr<cVspApi> api_;
};

TEST_F(RealDaemon, OpenNamesReadDcbAndVersions) {
  std::string port = add("com7");
  const std::string n81(81, 'A'), n82(82, 'A');
  EXPECT_EQ(api_->Open(n82.c_str()), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api_->Open(n81.c_str()), ERROR_FILE_NOT_FOUND) << "81 characters pass the check";
  uint32_t u = 0;
  EXPECT_EQ(api_->GetOpenCount(n82.c_str(), &u), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api_->GetOpenCount(n81.c_str(), &u), ERROR_INVALID_PARAMETER) << "the driver takes at most 49";
  ASSERT_EQ(api_->Open("com7"), 0u);
  EXPECT_EQ(api_->Open("COM7"), ERROR_INVALID_HANDLE);
  EXPECT_EQ(api_->GetOpenCount("COM7", &u), 0u);
  EXPECT_EQ(u, 1u);

  char buf[8];
  uint32_t n = 5;
  EXPECT_EQ(api_->Read(buf, 0, &n), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(api_->GetDcb(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(Messages::has("VSP - ERROR : pDcb is NULL!"));
  DCB dcb{};
  EXPECT_EQ(api_->GetDcb(&dcb), 0u);
  EXPECT_EQ(dcb.DCBlength, 28u);

  EXPECT_EQ(api_->DriverVersion(&u), 0u);
  EXPECT_EQ(u, 400u);
  dravik::internal::fail_next_state_allocation();
  cVspApi stateless;
  EXPECT_EQ(stateless.DllVersion(&u), 0u);
  EXPECT_EQ(u, 400u);
  EXPECT_EQ(stateless.DriverVersion(&u), ERROR_INSUFFICIENT_BUFFER);

  // Data both ways through the driver's queues.
  auto app = application(port);
  ASSERT_TRUE(app);
  ASSERT_EQ(app_write(*app, "ping"), 0u);
  VSP_BUFFER_STATUS bs{};
  ASSERT_EQ(api_->GetBufferStatus(&bs), 0u);
  ASSERT_EQ(bs.TxQueueUsed, 4u);
  // Exactly what is there: without back-door timeouts a read waits for all it asks.
  EXPECT_EQ(api_->Read(buf, bs.TxQueueUsed, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "ping");
  EXPECT_EQ(api_->Write("pong", 4, &n), 0u);
  EXPECT_EQ(api_->GetBufferStatus(&bs), 0u);
  EXPECT_EQ(bs.RxQueueUsed, 4u);
}

// Names compare without regard to case, and every port also answers to its
// back-door name: a port may not take a name another port already answers to.
TEST_F(RealDaemon, PortAndBackDoorNamesNeverCollide) {
  add("COM8");
  for (const char* clash : {"BackDoor.COM8", "backdoor.com8"}) {
    std::string n = clash;
    EXPECT_EQ(api_->AddSerialPort(n.data()), ERROR_ALREADY_EXISTS) << clash;
  }
  add("BackDoor.COM9");
  std::string com9 = "com9";
  EXPECT_EQ(api_->AddSerialPort(com9.data()), ERROR_ALREADY_EXISTS);

  ASSERT_EQ(api_->Open("COM8"), 0u);
  uint32_t count = 0;
  EXPECT_EQ(api_->GetOpenCount("COM8", &count), 0u);
  EXPECT_EQ(count, 1u) << "the back door of COM8 is COM8's";
  EXPECT_EQ(api_->GetOpenCount("BACKDOOR.COM9", &count), 0u);
  EXPECT_EQ(count, 0u);
}

TEST_F(RealDaemon, AccumulatedChangesAndTheTwoCancels) {
  std::string port = add("COM8");
  ASSERT_EQ(api_->Open(port.c_str()), 0u);
  uint32_t mask = 0;
  uint32_t word = VSP_EVENT_CANCEL;
  ASSERT_EQ(api_->WaitForChanges(&word), 0u);  // start from a clear mask
  ASSERT_EQ(api_->WaitForChanges(&mask), 0u);

  // Accumulated: the open and the write come back at once, together.
  auto app = application(port);
  ASSERT_TRUE(app);
  ASSERT_EQ(app_write(*app, "abc"), 0u);
  mask = 0;
  ASSERT_EQ(api_->WaitForChanges(&mask), 0u);
  EXPECT_EQ(mask & (VSP_EVENT_OPEN_CLOSE | VSP_EVENT_TX_FIRST | VSP_EVENT_TX_DATA),
            VSP_EVENT_OPEN_CLOSE | VSP_EVENT_TX_FIRST | VSP_EVENT_TX_DATA);

  // Nobody waiting: the cancel comes back with bit 31 and no change is lost.
  ASSERT_EQ(app_write(*app, "d"), 0u);
  word = VSP_EVENT_CANCEL;
  EXPECT_EQ(api_->WaitForChanges(&word), 0u);
  EXPECT_EQ(word, VSP_EVENT_CANCEL);
  mask = 0;
  EXPECT_EQ(api_->WaitForChanges(&mask), 0u);
  EXPECT_EQ(mask & VSP_EVENT_TX_DATA, VSP_EVENT_TX_DATA);

  // Another thread waits; the cancel ends its wait.
  std::atomic<bool> done{false};
  uint32_t waited = 0, rc = 99;
  std::thread waiter([&] {
    rc = api_->WaitForChanges(&waited);
    done = true;
  });
  // Until the wait has reached the driver a cancel finds nobody waiting.
  uint32_t answer = VSP_EVENT_CANCEL;
  EXPECT_TRUE(wait_until([&] {
    answer = VSP_EVENT_CANCEL;
    return api_->WaitForChanges(&answer) == 0 && answer == 0;
  }));
  waiter.join();
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(waited, VSP_EVENT_CANCEL);
  EXPECT_EQ(answer, 0u);
}

// The daemon killed and started again (systemd's Restart=): requests fail at
// once meanwhile, Reconnect neither waits nor starts a daemon of its own, and
// once the daemon is back the port it recreated is opened again.
TEST_F(RealDaemon, ReconnectAfterTheDaemonWasKilled) {
  std::string port = add("COM10");
  ASSERT_EQ(api_->Open(port.c_str()), 0u);
  // Our own open is a change; taken now, the wait below has nothing to return
  // whether or not it reaches the daemon before the kill.
  uint32_t mask = 0;
  ASSERT_EQ(api_->WaitForChanges(&mask), 0u);
  ASSERT_EQ(mask, VSP_EVENT_OPEN_CLOSE);
  mask = 0;
  uint32_t rc = 99;
  std::thread waiter([&] { rc = api_->WaitForChanges(&mask); });
  tuvaro_->signal(SIGKILL);
  tuvaro_->wait();
  waiter.join();
  EXPECT_EQ(rc, ERROR_DEVICE_NOT_CONNECTED) << "mask " << mask;

  Messages::clear();
  EXPECT_EQ(api_->Reconnect(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(Messages::all().empty()) << Messages::all().front();  // nothing was started
  uint32_t v = 0;
  EXPECT_EQ(api_->DriverVersion(&v), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(api_->Write("x", 1, &v), ERROR_OPEN_FAILED);  // the back door is closed
  EXPECT_EQ(connect_path(control_path()), nullptr);

  // The same root, as systemd would start it.
  tuvaro_ = std::make_unique<testutil::ChildProcess>(std::vector<std::string>{KOLVANE_BIN_DIR "/tuvaro", "--foreground"});
  ASSERT_TRUE(wait_until([&] { return connect_path(control_path()) != nullptr; }));
  ASSERT_EQ(api_->Reconnect(), 0u);
  ASSERT_EQ(api_->Open(port.c_str()), 0u);  // recreated from the registry store
  auto app = application(port);
  ASSERT_TRUE(app);
  ASSERT_EQ(app_write(*app, "back"), 0u);
  EXPECT_TRUE(wait_until([&] {
    VSP_BUFFER_STATUS st{};
    return api_->GetBufferStatus(&st) == 0 && st.TxQueueUsed == 4;
  }));
  char got[4] = {};
  uint32_t n = 0;
  EXPECT_EQ(api_->Read(got, sizeof got, &n), 0u);
  EXPECT_EQ(std::string(got, n), "back");
  EXPECT_EQ(api_->Reconnect(), 0u);  // connected: only the back door is closed
  EXPECT_EQ(api_->Write("x", 1, &v), ERROR_OPEN_FAILED);
}

TEST_F(RealDaemon, TheTwentyFirstChangeWaitGetsInsufficientBuffer) {
  std::string port = add("COM9");
  ASSERT_EQ(api_->Open(port.c_str()), 0u);
  // Twenty waits in flight hold the twenty slots (concurrent waits cancel one
  // another in the driver, so they are held here directly).
  uint32_t slots[20];
  for (uint32_t& s : slots) ASSERT_EQ(dravik::internal::GetOverlappedFromPool(state_of(*api_), &s), 0u);
  uint32_t mask = 0;
  EXPECT_EQ(api_->WaitForChanges(&mask), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(Messages::has("VSP - ERROR : GetOverlappedFromPool returned error"));
  ASSERT_EQ(dravik::internal::ReturnOverlappedToPool(state_of(*api_), slots[7]), 0u);
  mask = VSP_EVENT_CANCEL;
  EXPECT_EQ(api_->WaitForChanges(&mask), 0u);
}

TEST_F(RealDaemon, RegistrationEntries) {
  auto store = platform::RegistryStore::open_default();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->set_string(kEnum, "Port0", "COMA"), 0u);
  ASSERT_EQ(store->set_string(kEnum, "Port2", "COMC"), 0u);
  char name[] = "com7";
  ASSERT_EQ(api_->AddSerialPort(name), 0u);
  EXPECT_STREQ(name, "COM7");
  std::string v;
  EXPECT_EQ(store->query_string(kEnum, "Port1", &v), 0u);
  EXPECT_EQ(v, "COM7") << "the gap is filled";
  EXPECT_EQ(store->query_string("Hardware\\DeviceMap\\SerialComm", "COM7", &v), 0u);
  EXPECT_EQ(v, "COM7");
  EXPECT_EQ(store->query_string("SOFTWARE\\Microsoft\\Windows Nt\\CurrentVersion\\Ports", "COM7:", &v), 0u);
  EXPECT_EQ(v, "19200,n,8,1");
  EXPECT_EQ(store->open_key(std::string(kEnum) + "\\COM7"), 0u);
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(root_ / "dev/COM7"); })) << "the front door";
  EXPECT_EQ(api_->SetDeviceOptions(name, 3), 0u);

  // Deleting while an application holds it: entries go, the driver refuses.
  auto app = application("COM7");
  ASSERT_TRUE(app);
  EXPECT_EQ(api_->DeleteSerialPort(name), ERROR_GEN_FAILURE);
  EXPECT_NE(store->query_string(kEnum, "Port1", &v), 0u);
  EXPECT_NE(store->open_key(std::string(kEnum) + "\\COM7"), 0u);
  EXPECT_NE(store->query_string("SOFTWARE\\Microsoft\\Windows Nt\\CurrentVersion\\Ports", "COM7:", &v), 0u);
  uint32_t is_virtual = 0;
  EXPECT_EQ(api_->IsVirtualPort("COM7", &is_virtual), 0u);
  EXPECT_EQ(is_virtual, 1u) << "the device stays";
  app.reset();
  uint32_t count = 1;
  ASSERT_TRUE(wait_until([&] { return api_->GetOpenCount("COM7", &count) == 0 && count == 0; }));
  EXPECT_EQ(api_->DeleteSerialPort(name), 0u);
  EXPECT_EQ(api_->IsVirtualPort("COM7", &is_virtual), 0u);
  EXPECT_EQ(is_virtual, 0u);
}

// The library starts the daemon itself (tuvaro --daemon next to the program).
TEST(RealDaemonStart, TheLibraryStartsTuvaro) {
  testutil::TempRoot root;
  dravik::internal::StartPolicy policy;
  policy.period = std::chrono::milliseconds(100);
  policy.program_dir = KOLVANE_BIN_DIR;
  dravik::internal::set_start_policy(policy);
  cVspApiSetOnMessageCallback(&Messages::capture);
  pid_t daemon_pid = -1;
  {
    cVspApi api;
    uint32_t v = 0;
    EXPECT_EQ(api.DriverVersion(&v), 0u);
    EXPECT_EQ(v, 400u);
    EXPECT_TRUE(Messages::has(KOLVANE_BIN_DIR "/tuvaro"));
    // The daemon's process: the peer of a connection to its control device.
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root / "run/tuvaro/KOLVANE-VSP-CONTROL";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct ucred cred{};
    socklen_t len = sizeof cred;
    ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
    daemon_pid = cred.pid;
  }
  ASSERT_GT(daemon_pid, 0);
  ::kill(daemon_pid, SIGTERM);
  EXPECT_TRUE(wait_until([&] {
    std::ifstream stat("/proc/" + std::to_string(daemon_pid) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  }));
  dravik::internal::set_start_policy({});
}

}  // namespace
