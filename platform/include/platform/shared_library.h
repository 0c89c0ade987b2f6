#pragma once
// Run-time loading of shared libraries (dlopen/dlsym), one handle per object.
#include <string>

namespace platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary() { close(); }
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads `path` with every symbol bound at once: a path with "/" names the
  // file, a bare name goes through the loader's search. Closes an earlier
  // library first. Returns 0, ERROR_MOD_NOT_FOUND when there is no such file
  // or a library it needs is missing, or ERROR_BAD_EXE_FORMAT when it is not a
  // loadable library; error_text() then holds the loader's explanation.
  unsigned open(const std::string& path);

  // The address of an exported symbol; null (and `error` set to
  // ERROR_PROC_NOT_FOUND when given) when the library has no such export.
  void* symbol(const char* name, unsigned* error = nullptr);

  void close();
  bool is_open() const { return handle_ != nullptr; }
  const std::string& error_text() const { return error_text_; }

 private:
  void* handle_ = nullptr;
  std::string error_text_;
};

}  // namespace platform
