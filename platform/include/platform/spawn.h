#pragma once
// Starting helper programs: always from an argument vector (never through a
// shell), with the caller's environment.
#include <chrono>
#include <string>
#include <vector>

namespace platform {

// The first executable `name` in `dirs` (in order), else on PATH; "" when
// none. A name containing "/" is returned as it is when it is executable.
std::string find_executable(const std::string& name, const std::vector<std::string>& dirs = {});

struct SpawnResult {
  int error = 0;        // errno of a failed start, 0 when the program ran
  bool exited = false;  // it ended within the time limit
  int status = -1;      // exit status (128 + signal when killed by one)
};

// Runs argv[0] (a path; with no "/" it is looked up on PATH) with stdin on
// /dev/null and waits up to `timeout` for it to end. A program still running
// then is left running (a daemon that did not detach in time); it is reaped
// by a later call.
SpawnResult spawn_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// As spawn_and_wait, with the program's standard output collected into `*out`
// (standard error stays the caller's).
SpawnResult spawn_and_capture(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                              std::string* out);

}  // namespace platform
