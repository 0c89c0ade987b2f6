// Starting the driver daemon when its control device cannot be reached.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "platform/spawn.h"
#include "platform/winerror.h"
#include "portapi/src/vspapi_internal.h"

using namespace dravik::internal;

namespace {

// This directory exists only while systemd is the running init, so a systemd that is merely
// installed does not count.
bool systemd_running() {
  struct stat st{};
  return ::stat(platform::root_path("run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Errno values outside these four collapse to ERROR_GEN_FAILURE, so a nonzero errno never becomes
// 0, which run_starter would take for success.
uint32_t errno_to_win32(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

// Runs one starter; 0 when it ran and succeeded (or is still detaching).
uint32_t run_starter(const std::vector<std::string>& argv, const StartPolicy& policy) {
  platform::SpawnResult r = platform::spawn_and_wait(argv, policy.spawn_timeout);
  uint32_t result = 0;
  // A failed spawn outranks the exit status. A starter that exits with status 3 yields
  // ERROR_SERVICE_SPECIFIC_ERROR and the 3 itself is dropped.
  if (r.error) result = errno_to_win32(r.error);
  else if (r.exited && r.status != 0) result = ERROR_SERVICE_SPECIFIC_ERROR;
  if (result) emit("Error: StartService() failed, GLE = %d", static_cast<int>(result));
  return result;
}

}  // namespace

// A result of 0 says only that the starter ran, not that the control device answers;
// OpenControlPort ignores the result and finds out by connecting again.
uint32_t cVspApi::VspStartDriver() {
  const StartPolicy policy = start_policy();
  uint32_t result = 0;
  if (systemd_running()) {
    const char* override_ctl = std::getenv("KOLVANE_SYSTEMCTL");
    // An empty KOLVANE_SYSTEMCTL counts as unset.
    std::string systemctl = override_ctl && *override_ctl ? override_ctl : "systemctl";
    std::string path = platform::find_executable(systemctl);
    emit("%s start tuvaro.service", systemctl.c_str());
    if (path.empty()) {
      emit("Error: OpenSCManager() failed");
      result = ERROR_FILE_NOT_FOUND;
    } else {
      result = run_starter({path, "start", "tuvaro.service"}, policy);
    }
  } else {
    // Without a configured program_dir the daemon is looked for beside the running executable.
    std::string dir = policy.program_dir.empty() ? platform::self_exe_dir() : policy.program_dir;
    std::string path = platform::find_executable("tuvaro", {dir});
    emit("%s", path.empty() ? "tuvaro" : path.c_str());
    if (path.empty()) {
      result = ERROR_FILE_NOT_FOUND;
      emit("Error: OpenService() failed, GLE = %d", static_cast<int>(result));
    } else {
      result = run_starter({path, "--daemon"}, policy);
    }
  }
  emit("VSP - ERROR : VspStartDriver() < %i", static_cast<int>(result));
  return result;
}
