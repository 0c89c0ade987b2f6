#pragma once
// Where the system's files live. Everything the system creates sits under one
// prefix, KOLVANE_ROOT (unset or empty: "/"), so tests and the demo can run
// side by side without root.
#include <string>
#include <string_view>

namespace platform {

// The prefix, without a trailing slash ("" when the root is "/").
std::string root_prefix();

// `relative` below the prefix: root_path("dev/COM5") -> "<root>/dev/COM5".
// A path that starts with "/" is returned unchanged.
std::string root_path(std::string_view relative);

// Absolute path of the running program (from /proc/self/exe), "" on failure.
std::string self_exe_path();

// Directory of the running program, without a trailing slash.
std::string self_exe_dir();

// Creates `path` and its parents with `mode` for the new ones; true when the
// directory exists afterwards.
bool make_dirs(const std::string& path, unsigned mode = 0755);

// As make_dirs, but each folder it makes and `path` itself get exactly
// `mode`, whatever the umask: for a folder other users must reach, such as
// a socket folder of a service that runs with UMask=0077. False when `path`
// is not a folder (a link is never followed).
bool make_dirs_exact(const std::string& path, unsigned mode);

}  // namespace platform
