// pyserial's own test suite (run_all_tests.py, taken from where it lies,
// unchanged) against dev/COM5 of a real tuvaro, with a loopback plug on the
// back door: TX→RX, RTS→CTS, DTR→DSR. Once as a plain program, once under
// kolvane-tty-run. Every case known to pass must still pass.
#include <dravik/vspapi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "tuvaro_fixture.h"

namespace {

using namespace tuvarotest;

// The suite's folder: KOLVANE_PYSERIAL_TESTS, else the shared tree beside
// the source tree; empty when neither holds run_all_tests.py.
std::string suite_dir() {
  std::vector<std::string> places;
  if (const char* env = std::getenv("KOLVANE_PYSERIAL_TESTS")) places.push_back(env);
  places.push_back(KOLVANE_SOURCE_DIR "/../shared/pyserial-tests");
  for (const auto& p : places) {
    struct stat st;
    if (::stat((p + "/test/run_all_tests.py").c_str(), &st) == 0) return p;
  }
  return {};
}

// The plug: what the application sends comes back to it, its RTS shows as
// CTS and its DTR as DSR. One thread, woken only by the port's changes. Its
// write into a full receive queue waits briefly and drops the rest, as a
// cable overruns a UART nobody reads: the application may be blocked in its
// own write or drain meanwhile, and waiting for it would hang both.
class Loopback {
 public:
  explicit Loopback(cVspApi& api) : api_(api) {
    VSP_TIMEOUTS t{};
    t.ReadIntervalTimeout = 0xFFFFFFFFu;  // a read takes what is there
    t.WriteTotalTimeoutConstant = 20;
    ok_ = api_.SetTimeouts(&t) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~Loopback() {
    stop_ = true;
    if (thread_.joinable()) {
      // Ends the pending change wait; repeated in case the thread was not
      // waiting yet when the first cancel came.
      while (!done_) {
        uint32_t cancel = VSP_EVENT_CANCEL;
        api_.WaitForChanges(&cancel);
        testutil::wait_until([&] { return done_.load(); }, std::chrono::milliseconds(100));
      }
      thread_.join();
    }
  }
  bool ok() const { return ok_; }
  uint64_t dropped() const { return dropped_; }

 private:
  void mirror_lines() {
    uint32_t mcl = 0;
    if (api_.GetVirtualModemControlLines(&mcl) != 0) return;
    uint32_t msl = ((mcl & VSP_MCL_RTS) ? MS_CTS_ON : 0) | ((mcl & VSP_MCL_DTR) ? MS_DSR_ON : 0);
    if (msl != lines_) {
      api_.SetVirtualModemStatusLines(msl);
      lines_ = msl;
    }
  }
  void echo() {
    for (;;) {
      uint32_t n = 0;
      if (api_.Read(buf_.data(), static_cast<uint32_t>(buf_.size()), &n) != 0 || n == 0) return;
      uint32_t written = 0;
      api_.Write(buf_.data(), n, &written);
      if (written < n) dropped_ += n - written;
    }
  }
  void run() {
    mirror_lines();
    echo();
    while (!stop_) {
      uint32_t mask = 0;
      if (api_.WaitForChanges(&mask) != 0) break;
      if (stop_) break;
      if (mask & (VSP_EVENT_MCL | VSP_EVENT_OPEN_CLOSE)) mirror_lines();
      echo();
    }
    done_ = true;
  }

  cVspApi& api_;
  bool ok_ = false;
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<uint64_t> dropped_{0};
  uint32_t lines_ = 0xFFFFFFFFu;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
  std::thread thread_;
};

struct Outcome {
  std::set<std::string> passed;
  std::map<std::string, std::string> failed;  // case → how
  int rc = -1;
  std::string log;
};

// Runs the suite verbosely on `port` and reads each case's outcome: a line
// "test_x (module.Class...)", then (after its docstring, when it has one)
// "... ok", "... FAIL", "... ERROR" or "... skipped '...'".
Outcome run_suite(const std::string& dir, const std::string& port, bool preload) {
  std::vector<std::string> argv{"/usr/bin/python3", dir + "/test/run_all_tests.py", port, "-v"};
  if (preload) argv.insert(argv.begin(), KOLVANE_BIN_DIR "/kolvane-tty-run");
  testutil::ChildProcess p(argv);
  Outcome o;
  o.rc = p.wait(std::chrono::seconds(120));
  o.log = p.out() + p.err();
  static const std::regex header(R"(^(test\w*) \(([\w.]+)\)(.*)$)");
  std::string pending;
  size_t pos = 0;
  while (pos < o.log.size()) {
    size_t nl = o.log.find('\n', pos);
    if (nl == std::string::npos) nl = o.log.size();
    std::string line = o.log.substr(pos, nl - pos), rest = line;
    pos = nl + 1;
    std::smatch m;
    if (std::regex_match(line, m, header)) {
      std::string cls = m[2], name = m[1];
      // Newer Pythons name the method again at the end of the class path.
      if (cls.size() > name.size() && cls.compare(cls.size() - name.size() - 1, std::string::npos, "." + name) == 0)
        cls.resize(cls.size() - name.size() - 1);
      pending = cls + "." + name;
      rest = m[3];
    }
    const size_t dots = rest.rfind(" ... ");
    if (pending.empty() || dots == std::string::npos) continue;
    const std::string how = rest.substr(dots + 5);
    if (how == "ok") {
      o.passed.insert(pending);
    } else {
      o.failed[pending] = how;
    }
    pending.clear();
  }
  return o;
}

class PyserialSuite : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = suite_dir();
    if (dir_.empty())
      GTEST_SKIP() << "pyserial's test suite not found (KOLVANE_PYSERIAL_TESTS or "
                   << KOLVANE_SOURCE_DIR "/../shared/pyserial-tests); skipped";
    cVspApiSetOnMessageCallback([](const char*) {});
    ASSERT_TRUE(daemon_.start()) << "tuvaro did not come up";
    control_ = connect(daemon_.control_path());
    ASSERT_TRUE(control_);
    ASSERT_EQ(port_request(*control_, IOCTL_BACK_DOOR_ADD_PORT, "COM5"), 0u);
    api_ = std::make_unique<cVspApi>();
    ASSERT_EQ(api_->Open("COM5"), 0u);
  }
  void TearDown() override {
    api_.reset();
    control_.reset();
    if (daemon_.running()) {
      EXPECT_EQ(daemon_.stop(), 0) << daemon_.stderr_text();
    }
  }

  std::string dir_;
  testutil::TempRoot root_;
  Tuvaro daemon_{root_};
  std::unique_ptr<Client> control_;
  std::unique_ptr<cVspApi> api_;
};

TEST_P(PyserialSuite, KnownGoodCasesPass) {
  const bool preload = GetParam();
  // Every case passes but these: pyserial 3.5 has no Serial.closed
  // (test_close, three cases), a write is not paced by the baud rate, so
  // there is nothing to cancel (test_cancel's write), and the port is not
  // restricted to exclusive opens (skipped). A plain PTY has no modem lines
  // (test.Test0_DataWires' RTS, DTR and RI, RS485's RTS toggling): those
  // pass only under the library.
  std::set<std::string> known_good{
      "test.Test1_Forever.test2_ReadEmpty",
      "test.Test2_Forever.test1_inWaitingEmpty",
      "test.Test2_Forever.test2_Loopback",
      "test.Test3_Timeout.test0_Messy",
      "test.Test3_Timeout.test1_ReadEmpty",
      "test.Test3_Timeout.test2_Loopback",
      "test.Test3_Timeout.test2_LoopbackTimeout",
      "test.Test4_Nonblocking.test0_Messy",
      "test.Test4_Nonblocking.test1_ReadEmpty",
      "test.Test4_Nonblocking.test2_Loopback",
      "test.Test4_Nonblocking.test2_LoopbackTimeout",
      "test.Test_MoreTimeouts.test_WriteTimeout",
      "test_advanced.Test_ChangeAttributes.test_BaudrateSetting",
      "test_advanced.Test_ChangeAttributes.test_BytesizeSetting",
      "test_advanced.Test_ChangeAttributes.test_DoubleOpen",
      "test_advanced.Test_ChangeAttributes.test_ParitySetting",
      "test_advanced.Test_ChangeAttributes.test_PortOpenClose",
      "test_advanced.Test_ChangeAttributes.test_PortSetting",
      "test_advanced.Test_ChangeAttributes.test_RtsCtsSetting",
      "test_advanced.Test_ChangeAttributes.test_StopbitsSetting",
      "test_advanced.Test_ChangeAttributes.test_TimeoutSetting",
      "test_advanced.Test_ChangeAttributes.test_XonXoffSetting",
      "test_cancel.TestCancelRead.test_cancel_once",
      "test_context.Test_Context.test_with_idempotent",
      "test_exclusive.Test_exclusive.test_exclusive_false",
      "test_exclusive.Test_exclusive.test_exclusive_none",
      "test_exclusive.Test_exclusive.test_exclusive_true",
      "test_high_load.TestHighLoad.test0_WriteReadLoopback",
      "test_high_load.TestHighLoad.test1_WriteWriteReadLoopback",
      "test_iolib.Test_SerialAndIO.test_hello_raw",
      "test_pty.Test_Pty_Serial_Open.test_pty_serial_open_slave",
      "test_pty.Test_Pty_Serial_Open.test_pty_serial_read",
      "test_pty.Test_Pty_Serial_Open.test_pty_serial_write",
      "test_readline.Test_Readline.test_alternate_eol",
      "test_readline.Test_Readline.test_readline",
      "test_readline.Test_Readline.test_readlines",
      "test_readline.Test_Readline.test_xreadlines",
      "test_rfc2217.Test_RFC2217.test_failed_connection",
      "test_rs485.Test_RS485_settings.test_enable_RS485",
      "test_settings_dict.Test_SettingsDict.test_getsettings",
      "test_settings_dict.Test_SettingsDict.test_init_sets_the_correct_attrs",
      "test_settings_dict.Test_SettingsDict.test_partial_settings",
      "test_settings_dict.Test_SettingsDict.test_unknown_settings",
      "test_threaded.Test_threaded.test_framed_packet",
      "test_threaded.Test_threaded.test_line_reader",
      "test_timeout_class.TestTimeoutClass.test_blocking",
      "test_timeout_class.TestTimeoutClass.test_changing_clock",
      "test_timeout_class.TestTimeoutClass.test_non_blocking",
      "test_timeout_class.TestTimeoutClass.test_simple_timeout",
      "test_url.Test_URL.test_bad_url",
      "test_url.Test_URL.test_custom_url",
      "test_url.Test_URL.test_loop",
      "test_util.Test_util.test_iterbytes",
      "test_util.Test_util.test_to_bytes",
  };
  // Not test_readline's test_for_in either: now and then (most often
  // without the library) the echo of what test_context wrote just before
  // closing is still on its way and comes first in a later session.
  if (preload)
    known_good.insert({"test.Test0_DataWires.test1_RTS", "test.Test0_DataWires.test2_DTR",
                       "test.Test0_DataWires.test3_RI", "test_rs485.Test_RS485_class.test_RS485_class"});
  Loopback plug(*api_);
  ASSERT_TRUE(plug.ok());
  Outcome o = run_suite(dir_, root_ / "dev/COM5", preload);
  ASSERT_NE(o.rc, -1) << "the suite did not end in time:\n" << o.log;
  std::string missing;
  for (const auto& id : known_good)
    if (!o.passed.count(id)) missing += "  " + id + "\n";
  std::string failures;
  for (const auto& [id, how] : o.failed) failures += "  " + id + ": " + how + "\n";
  std::printf("pyserial suite %s: %zu passed, %zu not; loopback dropped %llu bytes\n%s",
              preload ? "under kolvane-tty-run" : "plain", o.passed.size(), o.failed.size(),
              static_cast<unsigned long long>(plug.dropped()), failures.c_str());
  EXPECT_TRUE(missing.empty()) << "known-good cases that did not pass:\n" << missing << "\n" << o.log;
}

INSTANTIATE_TEST_SUITE_P(Runs, PyserialSuite, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "UnderTheLibrary" : "Plain"); });

}  // namespace
