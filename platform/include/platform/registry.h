#pragma once
// The registry store: the keys and values the system keeps under
// HKEY_LOCAL_MACHINE, in one SQLite database (var/lib/kolvane/registry.db below
// KOLVANE_ROOT) shared by the dispatcher, the API library and the driver.
//
// Key paths are relative to HKEY_LOCAL_MACHINE, components separated by "\"
// ("SOFTWARE\Brevault\Virtual Serial Port\Enum"); a leading or trailing "\" is
// ignored, an empty component is invalid. Key paths and value names compare
// without regard to ASCII case and keep the spelling they were created with.
// Values are strings or DWORDs. Values enumerate in creation order (an
// overwrite keeps the place), subkeys in case-insensitive name order.
//
// Every write is one transaction; concurrent writers in other processes wait
// (busy timeout) instead of failing, so no entry is lost. Results are system
// error codes: 0, ERROR_FILE_NOT_FOUND (2) for a missing key or value,
// ERROR_NO_MORE_ITEMS (259) past the end of an enumeration,
// ERROR_INVALID_PARAMETER (87) for a malformed path or name,
// ERROR_ACCESS_DENIED (5) when deleting a key that still has subkeys,
// ERROR_GEN_FAILURE (31) when the database fails (last_error() says why).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace platform {

enum class RegType : uint32_t { String = 1 /* REG_SZ */, Dword = 4 /* REG_DWORD */ };

struct RegValue {
  std::string name;
  RegType type = RegType::String;
  std::string str;     // RegType::String
  uint32_t dword = 0;  // RegType::Dword
};

class RegistryStore {
 public:
  // The store's file below KOLVANE_ROOT.
  static std::string default_path();

  // Opens (creating when needed: directory, file with mode 0600, schema) the
  // database at `path`. Null on failure, with the reason in `*error`.
  static std::unique_ptr<RegistryStore> open(const std::string& path, std::string* error = nullptr);
  static std::unique_ptr<RegistryStore> open_default(std::string* error = nullptr) {
    return open(default_path(), error);
  }

  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // Creates the key and its missing parents; 0 also when it exists.
  uint32_t create_key(std::string_view key);
  // 0 when the key exists, else ERROR_FILE_NOT_FOUND.
  uint32_t open_key(std::string_view key);
  // Deletes the key and its values; ERROR_ACCESS_DENIED while it has subkeys.
  uint32_t delete_key(std::string_view key);
  // Deletes the key with everything below it.
  uint32_t delete_tree(std::string_view key);

  // Set a value, creating the key and its parents when needed.
  uint32_t set_string(std::string_view key, std::string_view name, std::string_view data);
  uint32_t set_dword(std::string_view key, std::string_view name, uint32_t data);

  uint32_t query_value(std::string_view key, std::string_view name, RegValue* out);
  // As query_value, but a value of another type counts as missing (ERROR_FILE_NOT_FOUND).
  uint32_t query_string(std::string_view key, std::string_view name, std::string* out);
  uint32_t query_dword(std::string_view key, std::string_view name, uint32_t* out);
  uint32_t delete_value(std::string_view key, std::string_view name);

  uint32_t value_count(std::string_view key, uint32_t* count);
  uint32_t enum_value(std::string_view key, uint32_t index, RegValue* out);
  uint32_t enum_subkey(std::string_view key, uint32_t index, std::string* name);

  // Text of the last database failure (for log lines and the CLI).
  std::string last_error() const;

 private:
  explicit RegistryStore(sqlite3* db);
  uint32_t write_value(std::string_view key, std::string_view name, RegType type,
                       std::string_view str, uint32_t dword);
  uint32_t fail(const char* what);

  mutable std::mutex mutex_;  // one statement sequence at a time per connection
  sqlite3* db_;
  std::string last_error_;
};

// Splits and normalises a key path: {canonical path, lower-case path}. False
// for an empty component or an embedded NUL. Exposed for tests.
bool registry_normalise_key(std::string_view key, std::string* path, std::string* folded);

}  // namespace platform
