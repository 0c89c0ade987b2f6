/*
 * Loads a shared object through the dynamic loader and turns its failures into Windows error
 * codes, keeping the loader's text beside them. An object holds at most one handle: open closes
 * the one before it, and a move leaves the source without one.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <utility>

#include "platform/winerror.h"

namespace platform {

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_text_(std::move(other.error_text_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_text_ = std::move(other.error_text_);
  }
  return *this;
}

unsigned SharedLibrary::open(const std::string& path) {
  close();
  error_text_.clear();
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_) return ERROR_SUCCESS;
  const char* why = ::dlerror();
  error_text_ = why ? why : "unknown loader error";
  // Missing: the file itself, or a library it needs (the loader then names
  // that one). A file that is there but is no loadable library is the other case.
  bool missing = error_text_.find("No such file") != std::string::npos;
  // With a slash the path names one file, so stat can settle what the message left open. A bare
  // name is searched for by the loader, and stat would look in the current directory instead.
  if (!missing && path.find('/') != std::string::npos) {
    struct stat st;
    missing = ::stat(path.c_str(), &st) != 0;
  }
  return missing ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT;
}

// A symbol whose address is null counts as not found. The error is written only on failure, so the
// caller's variable keeps its old value on success.
void* SharedLibrary::symbol(const char* name, unsigned* error) {
  void* address = nullptr;
  if (handle_) {
    ::dlerror();
    // The pending loader error was cleared just before, so the text fetched below belongs to this
    // lookup.
    address = ::dlsym(handle_, name);
    if (!address) {
      const char* why = ::dlerror();
      error_text_ = why ? why : "symbol not found";
    }
  } else {
    error_text_ = "library not loaded";
  }
  if (!address && error) *error = ERROR_PROC_NOT_FOUND;
  return address;
}

void SharedLibrary::close() {
  if (handle_) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

}  // namespace platform
