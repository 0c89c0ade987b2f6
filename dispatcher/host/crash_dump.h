#pragma once
// The crash-dump module: a handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT on an alternate signal stack. It logs the fault with the x86-64
// registers, writes a text crash report (signal, fault address, registers,
// backtrace, memory map) below var/crash/<module>.dmp/ (made or checked at
// set-up: ours, 0700, not a link, and kept open), then restores the
// default action and raises the signal again, so that the process ends by it
// and the system's core dump follows.
#include <cstdint>
#include <string>

enum CrashDumpStatus : uint32_t {
  CRASH_E_OK = 0,
  CRASH_E_DBGHELP_NOT_FOUND = 1,                   // the alternate stack could not be set up
  CRASH_E_MINIDUMP_WRITE_DUMP_NOT_FOUND = 2,       // a handler could not be installed
  CRASH_E_MINIDUMP_DBGHELP_DLL_WRONG_VERSION = 3,  // (kept for the code table; not met on Linux)
};

class CrashDumpModule {
 public:
  // Prepares everything the handler needs (paths, version, names) and
  // installs it; 0 when done, before or now.
  uint32_t setup();

  uint32_t status_code() const { return status_; }
  const char* status_text() const;

  // Filled by setup(); the handler only reads them.
  const std::string& module_name() const { return module_; }
  const std::string& version_text() const { return version_; }
  const std::string& dump_dir() const { return dump_dir_; }
  // The report folder's descriptor; -1 when it was refused (`dump_dir_refused()` says why).
  int dump_dir_fd() const { return dump_dir_fd_; }
  const std::string& dump_dir_refused() const { return dump_dir_refused_; }

 private:
  friend struct CrashWriter;
  uint32_t status_ = CRASH_E_DBGHELP_NOT_FOUND;
  bool installed_ = false;
  std::string program_;    // full path of the program, "" when unknown
  std::string module_;     // program file name without directory and extension
  std::string version_;    // product version text, "version unknown" without one
  std::string var_dir_;    // <root>/var, <root>/var/crash: made when missing
  std::string crash_dir_;
  std::string dump_dir_;   // <root>/var/crash/<module>.dmp
  int dump_dir_fd_ = -1;
  int dump_dir_errno_ = 0;
  std::string dump_dir_refused_;
};

// Opens (making it when missing) the folder `dir` for crash reports: it must
// be a real folder (not a link) owned by this process's user; it is set to
// 0700. Its descriptor, or -1 with errno and `why` set.
int open_crash_folder(const std::string& dir, std::string* why);
// Creates a new report `name` in the folder `dir_fd` for writing; never
// follows a link and never opens a file that is already there.
int create_crash_report(int dir_fd, const char* name);

// The process's module: the first call creates it and runs setup().
CrashDumpModule& crash_module();
