#include "dispatcher/host/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatcher/config/config.h"
#include "dispatcher/config/log.h"
#include "dispatcher/core/timer.h"
#include "dispatcher/host/entry.h"
#include "dispatcher/host/eventlog.h"
#include "dispatcher/host/lifecycle.h"
#include "dispatcher/host/process_state.h"
#include "dispatcher/host/service.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "platform/unique_fd.h"

namespace {

constexpr auto kSystemctlTimeout = std::chrono::seconds(90);
constexpr uint32_t kWaitHintMs = 3000;
// Written to the unit as WatchdogSec. systemd hands it back as 30000000 microseconds, from which
// watchdog_loop() derives a ping every 15000 ms.
constexpr unsigned kWatchdogSeconds = 30;

std::string unit_file_name(const std::string& svc) { return svc + ".service"; }

// Unit names allow letters, digits and ":-_.\"; anything else (a "/" above
// all) must not reach a path or a systemctl argument.
bool valid_service_name(const std::string& name) {
  // A leading "-" would be read by systemctl as an option, and a leading "." would make a hidden
  // file.
  if (name.empty() || name[0] == '.' || name[0] == '-') return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr(":-_.", c)) return false;
  return true;
}

// systemd creates this folder when it is the running init system. The path goes through
// root_path(), so under another root the answer is about that root.
bool systemd_running() {
  struct stat st{};
  return ::stat(platform::root_path("run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct SystemctlResult {
  bool ok = false;
  std::string failure;  // why it did not succeed
  std::string out;
};

// Runs one systemctl command and turns each way it can fail into a text; ok is true exactly when
// that text is empty. args must hold at least the verb, as args[0] goes into the message.
// KOLVANE_SYSTEMCTL, if set and not empty, names the program to run instead.
SystemctlResult systemctl(const std::vector<std::string>& args, bool capture = false) {
  const char* override_ctl = std::getenv("KOLVANE_SYSTEMCTL");
  std::string program = override_ctl && *override_ctl ? override_ctl : "systemctl";
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  SystemctlResult r;
  platform::SpawnResult s = capture ? platform::spawn_and_capture(argv, kSystemctlTimeout, &r.out)
                                    : platform::spawn_and_wait(argv, kSystemctlTimeout);
  std::string what = program + " " + args[0];
  if (s.error) r.failure = what + ": " + error_text(s.error);
  else if (!s.exited) r.failure = what + " did not finish";
  else if (s.status != 0) r.failure = what + " ended with status " + std::to_string(s.status);
  r.ok = r.failure.empty();
  return r;
}

// Gives the bare state word, such as "active" from "active\n". A failed query gives "", which
// matches none of the states service_remove() compares with.
std::string active_state(const std::string& unit) {
  SystemctlResult r = systemctl({"show", "--property=ActiveState", "--value", unit}, true);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.ok ? r.out : "";
}

std::string unit_dir() { return platform::root_path("etc/systemd/system"); }

// A path in a unit's list: quoted when it holds a blank or a quote, so that
// it stays one entry.
std::string unit_path(const std::string& path) {
  if (path.find_first_of(" \t\"\\") == std::string::npos) return path;
  std::string q = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

std::string configured_log_dir(const std::string& config_path, std::string* refused) {
  c_config cfg;
  cfg.read(config_path);
  std::string log = cfg.get_string(kServiceSection, "logfile");
  if (log.empty()) return "";
  std::string path = platform::root_path(log);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  // Only a folder of its own may be opened for writing: "/" or the root
  // folder itself (a bare file name, a Windows path) would undo the read-only
  // system the unit asks for.
  const std::filesystem::path folder = std::filesystem::path(dir).lexically_normal();
  const std::string root = platform::root_prefix();
  if (dir.front() != '/' || folder == "/" || folder.relative_path().empty() ||
      (!root.empty() && folder == std::filesystem::path(root).lexically_normal())) {
    if (refused)
      *refused = "logfile=" + log + " in " + config_path +
                 " is not in a folder of its own; the service may not write it (name an absolute path such as "
                 "/var/log/kolvane/kolvane.log)";
    return "";
  }
  return dir;
}

namespace {

// Writes the text under a temporary name and gives it the final name last, so that a reader sees
// either no unit or a whole one. On failure *error holds the errno, EEXIST if the name is taken.
bool write_new_file(const std::string& dir, const std::string& name, const std::string& text, int* error) {
  // In the same folder, because link() cannot cross file systems. The random ending keeps the
  // temporary file from counting as a unit.
  std::string tmp = dir + "/." + name + ".XXXXXX";
  platform::UniqueFd fd(::mkstemp(tmp.data()));
  if (!fd) {
    *error = errno;
    return false;
  }
  // mkstemp() creates the file with mode 0600; a unit file is meant to be readable by everyone.
  bool ok = ::fchmod(fd.get(), 0644) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    // write() may take fewer bytes than offered, so the loop goes on from what is done; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd.get()) == 0;
  // link() never replaces: a unit that exists stays as it is.
  ok = ok && ::link(tmp.c_str(), (dir + "/" + name).c_str()) == 0;
  *error = ok ? 0 : errno;
  ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

// Code 2, for example, gives "No such file or directory (0x2)".
std::string error_text(int code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " (0x%x)", static_cast<unsigned>(code));
  return std::string(std::strerror(code)) + buf;
}

std::string unit_text(const UnitSettings& s) {
  const std::string& r = s.root;
  const char* start_name = s.start_type == START_AUTOMATIC  ? "automatic (enabled at installation)"
                           : s.start_type == START_DISABLED ? "disabled (refuses to start)"
                                                            : "manual (installed, not enabled)";
  std::string t;
  t += std::string("# ") + kServiceDescription + "\n";
  t += std::string("# Start type: ") + start_name + "\n";
  t += "[Unit]\n";
  t += std::string("Description=") + kServiceDisplayName + "\n";
  t += "Wants=tuvaro.service\n";
  t += "After=tuvaro.service\n";
  if (s.start_type == START_DISABLED) t += "RefuseManualStart=yes\n";
  t += "\n[Service]\n";
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=" + s.exec_path;
  if (!s.config_path.empty()) t += " -conf \"" + s.config_path + "\"";
  t += "\n";
  if (!r.empty()) t += "Environment=KOLVANE_ROOT=" + r + "\n";
  // A configuration named without a folder is looked for here.
  t += "WorkingDirectory=-" + r + "/etc/kolvane\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=5\n";
  t += "TimeoutStopSec=60\n";
  t += "WatchdogSec=" + std::to_string(kWatchdogSeconds) + "\n";
  t += "# Hardening that leaves the job intact: read-only system, writable state,\n";
  t += "# crash, log and socket folders, and only the devices the ports use.\n";
  t += "NoNewPrivileges=yes\n";
  t += "ProtectSystem=strict\n";
  t += "ProtectHome=read-only\n";
  t += "PrivateTmp=yes\n";
  if (r.empty()) {
    t += "StateDirectory=kolvane\n";
    t += "RuntimeDirectory=kolvane\n";
    t += "RuntimeDirectoryPreserve=yes\n";
    t += "ReadWritePaths=-/var/crash -/run/tuvaro";
  } else {
    t += "ReadWritePaths=" + unit_path("-" + r + "/var/lib/kolvane") + " " + unit_path("-" + r + "/var/crash") + " " +
         unit_path("-" + r + "/run/kolvane") + " " + unit_path("-" + r + "/run/tuvaro");
  }
  if (!s.log_dir.empty()) t += " " + unit_path("-" + s.log_dir);
  t += "\n";
  t += "DevicePolicy=closed\n";
  t += "DeviceAllow=char-hidraw rw\n";
  t += "DeviceAllow=char-ttyS rw\n";
  t += "DeviceAllow=char-ttyUSB rw\n";
  t += "DeviceAllow=char-ttyACM rw\n";
  t += "DeviceAllow=char-pts rw\n";
  // Root with only the powers it uses: sockets given to the group dialout,
  // files of other users in its folders (which also lets it read and search
  // them), its own priority. It binds only Unix sockets and connects out to
  // LAN devices, so no privileged TCP port.
  t += "CapabilityBoundingSet=CAP_CHOWN CAP_FOWNER CAP_DAC_OVERRIDE CAP_SYS_NICE\n";
  t += "ProtectKernelTunables=yes\n";
  t += "ProtectKernelModules=yes\n";
  t += "ProtectKernelLogs=yes\n";
  t += "ProtectControlGroups=yes\n";
  t += "ProtectHostname=yes\n";
  t += "RestrictNamespaces=yes\n";
  t += "LockPersonality=yes\n";
  t += "RestrictRealtime=yes\n";
  t += "RestrictSUIDSGID=yes\n";
  t += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  t += "SystemCallArchitectures=native\n";
  t += "SystemCallFilter=@system-service\n";
  t += "SystemCallErrorNumber=EPERM\n";
  t += "UMask=0077\n";
  t += "LimitNOFILE=65536\n";
  if (s.start_type != START_DISABLED) t += "\n[Install]\nWantedBy=multi-user.target\n";
  return t;
}

int service_install(int start_type, const std::string& config_path) {
  ProcessState& ps = process_state();
  std::string exe = platform::self_exe_path();
  if (exe.empty()) {
    std::printf("Unable to install %s - %s\n", kServiceDisplayName, error_text(errno).c_str());
    return 1;
  }
  // The service manager's side is the unit folder: it must be writable.
  std::string dir = unit_dir();
  if (!platform::make_dirs(dir) || ::access(dir.c_str(), W_OK) != 0) {
    std::printf("OpenSCManager failed - %s\n", error_text(errno).c_str());
    return 3;
  }
  if (!valid_service_name(ps.serviceName)) {
    std::printf("CreateService failed - %s\n", error_text(EINVAL).c_str());
    return 2;
  }

  UnitSettings s;
  s.exec_path = exe;
  s.start_type = start_type;
  s.root = platform::root_prefix();
  // The service does not run in the installer's folder: a relative path is
  // made absolute here.
  if (!config_path.empty()) s.config_path = std::filesystem::absolute(config_path).lexically_normal().string();
  std::string refused;
  s.log_dir = configured_log_dir(
      s.config_path.empty() ? platform::root_path("etc/kolvane/kolvane.ini") : s.config_path, &refused);
  if (!refused.empty()) std::printf("Note: %s\n", refused.c_str());
  for (const std::string& d : {platform::root_path("var/lib/kolvane"), platform::root_path("var/crash"), s.log_dir})
    if (!d.empty()) platform::make_dirs(d);

  const std::string unit = unit_file_name(ps.serviceName);
  int error = 0;
  if (!write_new_file(dir, unit, unit_text(s), &error)) {
    std::printf("CreateService failed - %s\n", error_text(error).c_str());
    return 2;
  }
  std::vector<std::vector<std::string>> steps;
  if (systemd_running()) steps.push_back({"daemon-reload"});
  if (start_type == START_AUTOMATIC) steps.push_back({"enable", unit});
  for (const auto& step : steps) {
    SystemctlResult r = systemctl(step);
    if (!r.ok) {
      // Nothing is left half-installed.
      ::unlink((dir + "/" + unit).c_str());
      if (systemd_running()) systemctl({"daemon-reload"});
      std::printf("CreateService failed - %s\n", r.failure.c_str());
      return 2;
    }
  }
  std::printf("%s installed.\n", kServiceDisplayName);
  return 0;
}

// Exit codes: 0 removed, 1 removed although the service did not stop, 2 disabling or deleting
// failed, 3 bad name or no such unit, 4 unit folder not writable.
int service_remove() {
  ProcessState& ps = process_state();
  std::string dir = unit_dir();
  // Without a unit folder no service is installed: that is the service's
  // failure to open, not the manager's.
  if (::access(dir.c_str(), W_OK) != 0 && errno != ENOENT) {
    std::printf("OpenSCManager failed - %s\n", error_text(errno).c_str());
    return 4;
  }
  if (!valid_service_name(ps.serviceName)) {
    std::printf("OpenService failed - %s\n", error_text(EINVAL).c_str());
    return 3;
  }
  const std::string unit = unit_file_name(ps.serviceName);
  const std::string path = dir + "/" + unit;
  struct stat st{};
  // lstat() does not follow links, so a unit that is a symbolic link is found even if its target
  // is gone.
  if (::lstat(path.c_str(), &st) != 0) {
    std::printf("OpenService failed - %s\n", error_text(errno).c_str());
    return 3;
  }

  int result = 0;
  const bool running_systemd = systemd_running();
  if (running_systemd) {
    std::string state = active_state(unit);
    bool runs = state == "active" || state == "activating" || state == "reloading" || state == "deactivating";
    // --no-block makes systemctl return once the stop is queued; the loop below then follows the
    // state and prints a dot per second.
    if (runs && systemctl({"stop", "--no-block", unit}).ok) {
      std::printf("Stopping %s.", kServiceDisplayName);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Any state other than "deactivating" ends the wait, and so does the "" of a failed query,
      // which is then told as a failure to stop.
      while ((state = active_state(unit)) == "deactivating") {
        std::printf(".");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      if (state == "inactive" || state == "failed") {
        std::printf("\n%s stopped.\n", kServiceDisplayName);
      } else {
        std::printf("\n%s failed to stop.\n", kServiceDisplayName);
        result = 1;
      }
    }
  }
  // The links that enable the unit go before its file. If this fails the file is still there, and
  // the removal can be run again.
  SystemctlResult disabled = systemctl({"disable", unit});
  if (!disabled.ok) {
    std::printf("DeleteService failed - %s\n", disabled.failure.c_str());
    return 2;
  }
  if (::unlink(path.c_str()) != 0) {
    std::printf("DeleteService failed - %s\n", error_text(errno).c_str());
    return 2;
  }
  if (running_systemd) systemctl({"daemon-reload"});
  std::printf("%s removed.\n", kServiceDisplayName);
  return result;
}

// ---------------------------------------------------------------------------
// The service run.

namespace {

struct ServiceRun {
  std::mutex mutex;
  uint32_t state = SERVICE_STOPPED;
  uint32_t check_point = 0;
  bool stop_deferred = false;     // a stop that came before the start-up was done
  bool accepting = false;         // the start-up waits for the stop: controls run
  platform::UniqueFd signal_fd;   // SIGTERM
  platform::Event quit;           // ends the control thread
  platform::Event accept;         // the start is over: deferred stops may run
  platform::Event watchdog_quit;
  std::function<bool()> alive;
};

ServiceRun& run() {
  static ServiceRun r;
  return r;
}

void control_loop() {
  ServiceRun& r = run();
  for (;;) {
    struct pollfd fds[3] = {{r.signal_fd.get(), POLLIN, 0}, {r.quit.fd(), POLLIN, 0}, {r.accept.fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    bool stop = false;
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo info;
      if (::read(r.signal_fd.get(), &info, sizeof info) == sizeof info) stop = true;
      // The start-up builds nothing more from here on.
      if (stop) lifecycle().note_stop_request();
    }
    if (fds[2].revents & POLLIN) {
      r.accept.reset();
      std::lock_guard<std::mutex> lock(r.mutex);
      stop = stop || r.stop_deferred;
      r.stop_deferred = false;
    }
    if (!stop) continue;
    {
      // A stop during the start-up waits until the start-up is done: run at
      // once it would take down ports that are built after it.
      std::lock_guard<std::mutex> lock(r.mutex);
      if (!r.accepting) {
        r.stop_deferred = true;
        continue;
      }
    }
    ServiceCtrlHandler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  }
}

void watchdog_loop(uint64_t interval_us) {
  ServiceRun& r = run();
  const int period_ms = static_cast<int>(interval_us / 2000);
  // The process-wide timer thread must show progress too, not merely exist:
  // a one-shot timer armed each round has to have fired by the next.
  std::atomic<uint64_t> beats{0};
  OneShotTimer probe;
  auto beat = [](void* count) { static_cast<std::atomic<uint64_t>*>(count)->fetch_add(1); };
  uint64_t seen = 0;
  probe.arm(0, beat, &beats);
  for (;;) {
    if (r.watchdog_quit.wait(period_ms)) return;
    const uint64_t now = beats.load();
    bool alive = now != seen;
    seen = now;
    if (!probe.isArmed()) probe.arm(0, beat, &beats);
    {
      // Asked under the lock, so that a probe taken away is never running
      // while what it looks at goes.
      std::lock_guard<std::mutex> lock(r.mutex);
      alive = alive && (!r.alive || r.alive());
    }
    if (alive) sd_notify(0, "WATCHDOG=1");
  }
}

// The name systemd runs us under: the unit of our control group.
std::string own_unit_name() {
  char* unit = nullptr;
  // 0 means the calling process. The string is allocated by the library and has to be freed here.
  if (sd_pid_get_unit(0, &unit) < 0 || !unit) return "";
  std::string name = unit;
  std::free(unit);
  // Only a service unit names us; a scope or slice (a shell's) does not.
  const std::string suffix = ".service";
  // "kolvane.service" becomes "kolvane"; a bare ".service" gives "", as no name would be left.
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return "";
  name.erase(name.size() - suffix.size());
  return name;
}

}  // namespace

// Once this returns, the previous probe is no longer running and will not be called again. The
// probe runs with the mutex held, so it must not call this function or ReportStatus().
void set_service_alive_probe(std::function<bool()> probe) {
  ServiceRun& r = run();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.alive = std::move(probe);
}

bool ReportStatus(uint32_t state, uint32_t win32_exit_code, uint32_t wait_hint_ms) {
  ServiceRun& r = run();
  std::string msg;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.state = state;
    // One count for the whole run: a stop's check points go on from the
    // start's, so the service manager always sees progress.
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ++r.check_point;
    switch (state) {
      case SERVICE_START_PENDING:
        msg = "STATUS=Start pending, check point " + std::to_string(r.check_point);
        break;
      case SERVICE_RUNNING:
        msg = "READY=1\nSTATUS=Running";
        break;
      case SERVICE_STOP_PENDING:
        msg = "STOPPING=1\nSTATUS=Stop pending, check point " + std::to_string(r.check_point);
        break;
      default:
        msg = "STATUS=Stopped, exit code " + std::to_string(win32_exit_code);
        break;
    }
    if (wait_hint_ms && (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING))
      msg += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{wait_hint_ms} * 1000);
  }
  int rc = sd_notify(0, msg.c_str());
  if (rc < 0) {
    AddToMessageLog("SetServiceStatus", -rc);
    return false;
  }
  return true;
}

void accept_service_controls() {
  ServiceRun& r = run();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // Set before the event. A SIGTERM handled just before leaves stop_deferred for the event to
    // pick up; one handled just after sees accepting and runs directly.
    r.accepting = true;
  }
  r.accept.set();
}

uint32_t ServiceCtrlHandler(uint32_t control, uint32_t event_type, void*, void*) {
  ServiceRun& r = run();
  log_write(LOG_LEVEL_SYSTEM, "Service received Signal=%u, EventType=%u", control, event_type);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      log_write(LOG_LEVEL_SYSTEM, "Service: Get SERVICE_CONTROL_STOP");
      ReportStatus(SERVICE_STOP_PENDING, 0, kWaitHintMs);
      // A repeated stop request only reports; the ports go down once.
      if (lifecycle().claim_stop()) ServiceStop();
      return 0;
    case SERVICE_CONTROL_INTERROGATE:
      break;
    case SERVICE_CONTROL_DEVICEEVENT:
      // Device arrival and removal come through their own notification thread.
      break;
    default:
      log_write(LOG_LEVEL_ERROR, "Unknown ControlCode = %u, EventType=%u", control, event_type);
      break;
  }
  uint32_t state;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    state = r.state;
  }
  ReportStatus(state, 0, 0);
  return 0;
}

// The whole service run, returning after the stop is complete. With argc 0 the service name
// already in the process state is kept.
void ServiceMain(int argc, const char* const* argv) {
  ProcessState& ps = process_state();
  ServiceRun& r = run();
  // "Registering the control handler": SIGTERM is read from a signalfd on a
  // control thread; blocked first so that every later thread inherits it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  bool registered = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
  if (registered) r.signal_fd.reset(signalfd(-1, &set, SFD_CLOEXEC));
  registered = registered && r.signal_fd && r.quit.valid() && r.accept.valid();

  if (argc != 0) ps.setServiceName(argv[0]);
  // A missing configuration or an unopenable log is said once in syslog.
  read_configuration();
  // Without the signal mask, the signalfd or the events no stop could be received, so the service
  // does not start. The configuration is read before this, so its problems are still logged.
  if (!registered) return;

  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.state = SERVICE_START_PENDING;
  }
  std::thread control(control_loop);
  std::thread watchdog;
  uint64_t watchdog_us = 0;
  // Set only if the unit has a watchdog. Below 2000 microseconds the halved period would round
  // down to 0 ms.
  if (sd_watchdog_enabled(0, &watchdog_us) > 0 && watchdog_us >= 2000)
    watchdog = std::thread(watchdog_loop, watchdog_us);

  // If the first report cannot be sent, the start is skipped and the run goes straight to the
  // stopped report.
  if (ReportStatus(SERVICE_START_PENDING, 0, kWaitHintMs)) ServiceStart();
  ReportStatus(SERVICE_STOPPED, ps.exitCode, 0);

  // Both threads must be told to end before the joins. The control thread may still be returning
  // from ServiceStop(), and control.join() waits for that.
  r.quit.set();
  r.watchdog_quit.set();
  control.join();
  if (watchdog.joinable()) watchdog.join();
}

int run_under_systemd() {
  std::string name = own_unit_name();
  // Points into name, which lives until ServiceMain() returns; an empty name is passed as argc 0.
  const char* args[] = {name.c_str()};
  ServiceMain(name.empty() ? 0 : 1, args);
  return 0;
}
