#pragma once
// Version information of our programs and libraries. The build stamps each of
// them with an ELF note (name "KOLVANE") that holds the file version and the
// product version as four 16-bit numbers each; the reader finds that note in
// a file or in the running program.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum class VersionStatus : int {
  E_OK = 0,
  E_VS_VERSION_INFO_NOT_FOUND = 1,                // the running program has no note
  E_UNABLE_TO_LOAD_RESOURCE_VS_VERSION_INFO = 2,  // the running program's headers are not reachable
  E_UNABLE_TO_GET_VS_VERSION_INFO_DATA = 3,       // the note is empty
  E_UNABLE_TO_GET_VERSION_INFO = 4,               // the note is not of our layout
  E_UNABLE_TO_LOAD_VERSION_INFO_FUNCTIONS = 5,    // (kept for the code table; not met on Linux)
  E_UNABLE_TO_GET_FILE_VERSION_INFO_SIZE = 6,     // the file cannot be opened, is no ELF file or has no note
  E_UNABLE_TO_GET_FILE_VERSION_INFO = 7,          // reading the file failed
};

const char* version_status_text(int code);

class VersionReader {
 public:
  using Numbers = std::array<uint16_t, 4>;

  // The note of the file at `path`, or of the running program when `path` is
  // null. Returns the status code; the numbers and texts are filled only on
  // success and empty otherwise.
  int read_version(const char* path = nullptr);

  int status_code() const { return status_; }
  const char* status_text() const { return version_status_text(status_); }
  const Numbers& file_version() const { return file_; }
  const Numbers& product_version() const { return product_; }
  // "%u.%u.%u.%u"
  const std::string& file_version_text() const { return file_text_; }
  const std::string& product_version_text() const { return product_text_; }

 private:
  int finish(VersionStatus status, const unsigned char* desc = nullptr);

  int status_ = 0;
  Numbers file_{};
  Numbers product_{};
  std::string file_text_;
  std::string product_text_;
};

// Searches the notes in `data` (a PT_NOTE segment, entries padded to `align`
// bytes) for ours. Returns E_OK with `*desc` pointing at the 16 bytes of
// versions, E_UNABLE_TO_GET_VS_VERSION_INFO_DATA or E_UNABLE_TO_GET_VERSION_INFO
// for a note of ours that is empty or of another size, and
// E_VS_VERSION_INFO_NOT_FOUND when there is none. Exposed for tests.
VersionStatus find_version_note(const unsigned char* data, size_t size, size_t align, const unsigned char** desc);

// The answer to "--version": "<program> <product version>" on standard output
// and 0, or a line naming the status text on standard error and 1.
int print_program_version(const char* program);

}  // namespace platform
