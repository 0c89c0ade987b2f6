/*
 * Keeps a tree of keys with string and 32-bit values in a SQLite database, in the style of the
 * Windows registry. Key paths are normalised and case-folded first; rows are found by the folded
 * text, while the original spelling is kept for enumeration. Each modifying method does its work
 * in one WriteTxn, and the reading methods run plain statements. The connection is opened without
 * SQLite's own mutex, so methods take mutex_ before they use it. Results are Windows error codes,
 * and last_error() holds the SQLite text of the latest general failure.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

#include "platform/paths.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// Other processes may hold the write lock briefly; wait rather than fail.
constexpr int kBusyTimeoutMs = 15000;

// folded identifies a key, and parent is the folded path of the key above it, empty for a
// top-level key. Values refer to their key by folded path with no foreign key, so code that
// deletes a key has to delete its values as well.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    "  id INTEGER PRIMARY KEY,"
    "  path TEXT NOT NULL,"
    "  folded TEXT NOT NULL UNIQUE,"
    "  parent TEXT NOT NULL,"
    "  name_folded TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS reg_keys_parent ON reg_keys(parent, name_folded);"
    "CREATE TABLE IF NOT EXISTS reg_values("
    "  id INTEGER PRIMARY KEY,"
    "  key_folded TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  name_folded TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  sval TEXT,"
    "  dval INTEGER,"
    "  UNIQUE(key_folded, name_folded));";

// Lowers ASCII letters only, so names that differ in case outside ASCII stay distinct. The results
// are stored in the database, and a changed mapping could leave existing rows unreachable.
std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Refuses an embedded NUL, at which SQLite's text functions such as length() would stop early.
bool valid_name(std::string_view name) { return name.find('\0') == std::string_view::npos; }

// One prepared statement, finalised on scope exit.
class Stmt {
 public:
  // A failed prepare or bind leaves ok_ false, which turns later binds into no-ops and makes
  // step() return SQLITE_ERROR. Callers can therefore chain binds and test only the result of
  // step().
  Stmt(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return ok_; }
  Stmt& bind(int i, std::string_view s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which callers need because they pass
    // temporaries such as fold(name). A view whose data pointer is null binds SQL NULL.
    if (ok_) ok_ = sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Stmt& bind(int i, int64_t v) {
    if (ok_) ok_ = sqlite3_bind_int64(stmt_, i, v) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  std::string text(int col) const {
    // SQL NULL comes back as an empty string. The text is fetched before its byte count, because
    // the fetch may convert the column.
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, col)) : std::string();
  }
  int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

// For software\vendor\app this gives software\vendor, and for software an empty string, which
// stands for the root.
std::string parent_of(const std::string& folded) {
  auto pos = folded.rfind('\\');
  return pos == std::string::npos ? std::string() : folded.substr(0, pos);
}

}  // namespace

bool registry_normalise_key(std::string_view key, std::string* path, std::string* folded) {
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  if (!valid_name(key) || key.find("\\\\") != std::string_view::npos) return false;
  if (path) *path = std::string(key);
  if (folded) *folded = fold(key);
  return true;
}

std::string RegistryStore::default_path() { return root_path("var/lib/kolvane/registry.db"); }

// Returns null on failure, with the reason in error if that is given. The steps run in order:
// directory, file, connection, journal mode, schema.
std::unique_ptr<RegistryStore> RegistryStore::open(const std::string& path, std::string* error) {
  auto set_error = [&](const std::string& e) {
    if (error) *error = e;
  };
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash), 0755)) {
    set_error("cannot create the directory of " + path + ": " + std::strerror(errno));
    return nullptr;
  }
  // Create the file ourselves so that it never exists with a wider mode;
  // SQLite gives its WAL and shared-memory files the same mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    set_error("cannot open " + path + ": " + std::strerror(errno));
    return nullptr;
  }
  ::close(fd);

  sqlite3* db = nullptr;
  // SQLITE_OPEN_CREATE is left out because the file exists by now. NOMUTEX leaves it to mutex_ to
  // keep threads off the connection.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle, which carries the message and has to be closed.
    set_error("cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return nullptr;
  }
  // The store owns db from here on, so the failure return further down closes it through the
  // destructor.
  std::unique_ptr<RegistryStore> store(new RegistryStore(db));
  // Set before the first statement, so that opening also waits for another process that holds the
  // lock.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  char* msg = nullptr;
  // SQLite cannot switch to WAL inside a transaction, so this runs before BEGIN.
  rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &msg);
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(db, (std::string("BEGIN IMMEDIATE;") + kSchema + "COMMIT;").c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    set_error(std::string("cannot prepare ") + path + ": " + (msg ? msg : sqlite3_errstr(rc)));
    sqlite3_free(msg);
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return nullptr;
  }
  return store;
}

RegistryStore::RegistryStore(sqlite3* db) : db_(db) {}

RegistryStore::~RegistryStore() { sqlite3_close(db_); }

// Takes mutex_, which is not recursive, so it must not be called by a method that already holds
// the lock.
std::string RegistryStore::last_error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_;
}

// The caller holds mutex_. It has to run before the next SQLite call on the connection, which
// would replace the message; in the write methods it runs before WriteTxn rolls back.
uint32_t RegistryStore::fail(const char* what) {
  last_error_ = std::string(what) + ": " + sqlite3_errmsg(db_);
  return ERROR_GEN_FAILURE;
}

namespace {

// A write transaction: BEGIN IMMEDIATE takes the write lock up front (waiting
// through the busy timeout), so concurrent writers serialise instead of
// failing on a lock upgrade. Rolled back unless committed.
class WriteTxn {
 public:
  explicit WriteTxn(sqlite3* db) : db_(db) {
    began_ = sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteTxn() {
    if (began_ && !done_) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  bool began() const { return began_; }
  bool commit() {
    // If COMMIT fails, done_ stays false and the destructor rolls the transaction back.
    done_ = sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    return done_;
  }

 private:
  sqlite3* db_;
  bool began_ = false;
  bool done_ = false;
};

bool key_exists(sqlite3* db, const std::string& folded) {
  // The root has no row in reg_keys, so it is answered without a query.
  if (folded.empty()) return true;  // HKEY_LOCAL_MACHINE itself
  Stmt s(db, "SELECT 1 FROM reg_keys WHERE folded = ?;");
  s.bind(1, folded);
  return s.step() == SQLITE_ROW;
}

// Inserts the key and every missing parent; false on a database failure.
bool ensure_key(sqlite3* db, const std::string& path) {
  // Walks the path from the top: A\B\C inserts A, then A\B, then A\B\C. An empty path inserts
  // nothing. The callers hold a WriteTxn, so a failure halfway leaves no partial chain.
  size_t pos = 0;
  while (pos <= path.size() && !path.empty()) {
    size_t next = path.find('\\', pos);
    if (next == std::string::npos) next = path.size();
    std::string prefix = path.substr(0, next);
    std::string folded = fold(prefix);
    std::string parent = parent_of(folded);
    // OR IGNORE leaves an existing row alone, so a key keeps the spelling it was first created
    // with.
    Stmt s(db, "INSERT OR IGNORE INTO reg_keys(path, folded, parent, name_folded) VALUES(?, ?, ?, ?);");
    // The last component starts after the parent and its backslash: for a\b the parent has length
    // 1, so substr(2) gives b.
    s.bind(1, prefix).bind(2, folded).bind(3, parent).bind(4, folded.substr(parent.empty() ? 0 : parent.size() + 1));
    if (s.step() != SQLITE_DONE) return false;
    pos = next + 1;
  }
  return true;
}

}  // namespace

// Creating a key that already exists succeeds and changes nothing.
uint32_t RegistryStore::create_key(std::string_view key) {
  std::string path;
  if (!registry_normalise_key(key, &path, nullptr)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mutex_);
  WriteTxn txn(db_);
  if (!txn.began()) return fail("begin");
  if (!ensure_key(db_, path)) return fail("create key");
  if (!txn.commit()) return fail("commit");
  return ERROR_SUCCESS;
}

uint32_t RegistryStore::open_key(std::string_view key) {
  std::string folded;
  if (!registry_normalise_key(key, nullptr, &folded)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mutex_);
  return key_exists(db_, folded) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Deletes one key with its values. The root and a key that still has subkeys give
// ERROR_ACCESS_DENIED. Every return before the commit leaves the rollback to txn.
uint32_t RegistryStore::delete_key(std::string_view key) {
  std::string folded;
  if (!registry_normalise_key(key, nullptr, &folded)) return ERROR_INVALID_PARAMETER;
  if (folded.empty()) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> lock(mutex_);
  WriteTxn txn(db_);
  if (!txn.began()) return fail("begin");
  if (!key_exists(db_, folded)) return ERROR_FILE_NOT_FOUND;
  {
    // The inner scope finalises this query before the deletes start.
    Stmt s(db_, "SELECT 1 FROM reg_keys WHERE parent = ? LIMIT 1;");
    s.bind(1, folded);
    if (s.step() == SQLITE_ROW) return ERROR_ACCESS_DENIED;
  }
  Stmt v(db_, "DELETE FROM reg_values WHERE key_folded = ?;");
  Stmt k(db_, "DELETE FROM reg_keys WHERE folded = ?;");
  v.bind(1, folded);
  k.bind(1, folded);
  if (v.step() != SQLITE_DONE || k.step() != SQLITE_DONE) return fail("delete key");
  if (!txn.commit()) return fail("commit");
  return ERROR_SUCCESS;
}

uint32_t RegistryStore::delete_tree(std::string_view key) {
  std::string folded;
  if (!registry_normalise_key(key, nullptr, &folded)) return ERROR_INVALID_PARAMETER;
  if (folded.empty()) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> lock(mutex_);
  WriteTxn txn(db_);
  if (!txn.began()) return fail("begin");
  if (!key_exists(db_, folded)) return ERROR_FILE_NOT_FOUND;
  // Prefix test by substr, not LIKE: key names may hold "%" and "_".
  std::string below = folded + "\\";
  // below ends in a backslash, so only real descendants match: for a\b it is a\b\, which matches
  // a\b\c but not a\bc. The key itself is covered by the equality test on ?1.
  Stmt v(db_, "DELETE FROM reg_values WHERE key_folded = ?1 OR substr(key_folded, 1, length(?2)) = ?2;");
  Stmt k(db_, "DELETE FROM reg_keys WHERE folded = ?1 OR substr(folded, 1, length(?2)) = ?2;");
  v.bind(1, folded).bind(2, below);
  k.bind(1, folded).bind(2, below);
  if (v.step() != SQLITE_DONE || k.step() != SQLITE_DONE) return fail("delete tree");
  if (!txn.commit()) return fail("commit");
  return ERROR_SUCCESS;
}

// Shared by set_string and set_dword. It creates the key and its missing parents in the same
// transaction, so a failed write leaves no new keys behind.
uint32_t RegistryStore::write_value(std::string_view key, std::string_view name, RegType type,
                                    std::string_view str, uint32_t dword) {
  std::string path;
  if (!registry_normalise_key(key, &path, nullptr) || !valid_name(name)) return ERROR_INVALID_PARAMETER;
  // String data may not contain a NUL either; for a Dword str is ignored.
  if (type == RegType::String && !valid_name(str)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mutex_);
  WriteTxn txn(db_);
  if (!txn.began()) return fail("begin");
  if (!ensure_key(db_, path)) return fail("create key");
  // An overwrite keeps the value's place in the enumeration (its row id).
  Stmt s(db_,
         "INSERT INTO reg_values(key_folded, name, name_folded, type, sval, dval) VALUES(?, ?, ?, ?, ?, ?) "
         "ON CONFLICT(key_folded, name_folded) DO UPDATE SET type = excluded.type, sval = excluded.sval, "
         "dval = excluded.dval;");
  s.bind(1, fold(path)).bind(2, name).bind(3, fold(name)).bind(4, static_cast<int64_t>(type));
  // The column of the other type gets a filler: SQL NULL in sval for a Dword, 0 in dval for a
  // string. This also clears the old data when an overwrite changes the type. Widening to 64 bits
  // keeps 0xFFFFFFFF positive.
  s.bind(5, type == RegType::String ? str : std::string_view()).bind(6, static_cast<int64_t>(dword));
  if (s.step() != SQLITE_DONE) return fail("set value");
  if (!txn.commit()) return fail("commit");
  return ERROR_SUCCESS;
}

uint32_t RegistryStore::set_string(std::string_view key, std::string_view name, std::string_view data) {
  return write_value(key, name, RegType::String, data, 0);
}

uint32_t RegistryStore::set_dword(std::string_view key, std::string_view name, uint32_t data) {
  return write_value(key, name, RegType::Dword, {}, data);
}

namespace {

// Expects the columns in the order name, type, sval, dval, so the SELECT lists in query_value and
// enum_value have to keep it. A stored type other than Dword is read as a string.
void fill_value(const Stmt& s, RegValue* out) {
  out->name = s.text(0);
  out->type = s.integer(1) == static_cast<int64_t>(RegType::Dword) ? RegType::Dword : RegType::String;
  out->str = out->type == RegType::String ? s.text(2) : std::string();
  out->dword = out->type == RegType::Dword ? static_cast<uint32_t>(s.integer(3)) : 0;
}

}  // namespace

// A missing key and a missing value both give ERROR_FILE_NOT_FOUND, as the key is not looked up
// separately. With a null out the call only tests whether the value exists.
uint32_t RegistryStore::query_value(std::string_view key, std::string_view name, RegValue* out) {
  std::string folded;
  if (!registry_normalise_key(key, nullptr, &folded) || !valid_name(name)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt s(db_, "SELECT name, type, sval, dval FROM reg_values WHERE key_folded = ? AND name_folded = ?;");
  s.bind(1, folded).bind(2, fold(name));
  int rc = s.step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return fail("query value");
  RegValue v;
  fill_value(s, &v);
  if (out) *out = std::move(v);
  return ERROR_SUCCESS;
}

uint32_t RegistryStore::query_string(std::string_view key, std::string_view name, std::string* out) {
  RegValue v;
  uint32_t rc = query_value(key, name, &v);
  if (rc != ERROR_SUCCESS) return rc;
  // A value of the other type is reported as missing, and out is left untouched.
  if (v.type != RegType::String) return ERROR_FILE_NOT_FOUND;
  if (out) *out = std::move(v.str);
  return ERROR_SUCCESS;
}

uint32_t RegistryStore::query_dword(std::string_view key, std::string_view name, uint32_t* out) {
  RegValue v;
  uint32_t rc = query_value(key, name, &v);
  if (rc != ERROR_SUCCESS) return rc;
  if (v.type != RegType::Dword) return ERROR_FILE_NOT_FOUND;
  if (out) *out = v.dword;
  return ERROR_SUCCESS;
}

uint32_t RegistryStore::delete_value(std::string_view key, std::string_view name) {
  std::string folded;
  if (!registry_normalise_key(key, nullptr, &folded) || !valid_name(name)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mutex_);
  WriteTxn txn(db_);
  if (!txn.began()) return fail("begin");
  if (!key_exists(db_, folded)) return ERROR_FILE_NOT_FOUND;
  Stmt s(db_, "DELETE FROM reg_values WHERE key_folded = ? AND name_folded = ?;");
  s.bind(1, folded).bind(2, fold(name));
  if (s.step() != SQLITE_DONE) return fail("delete value");
  // No row matched, so the value did not exist. sqlite3_changes refers to the latest completed
  // DELETE, so no other write may come between the two.
  if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
  if (!txn.commit()) return fail("commit");
  return ERROR_SUCCESS;
}

uint32_t RegistryStore::value_count(std::string_view key, uint32_t* count) {
  std::string folded;
  if (!registry_normalise_key(key, nullptr, &folded)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mutex_);
  // Tells a missing key apart from an existing key without values, which gives a count of 0.
  if (!key_exists(db_, folded)) return ERROR_FILE_NOT_FOUND;
  Stmt s(db_, "SELECT count(*) FROM reg_values WHERE key_folded = ?;");
  s.bind(1, folded);
  if (s.step() != SQLITE_ROW) return fail("count values");
  if (count) *count = static_cast<uint32_t>(s.integer(0));
  return ERROR_SUCCESS;
}

// index counts values in row id order, starting at 0, and the first index past the end gives
// ERROR_NO_MORE_ITEMS. Deleting a value moves the later ones down by one, so a loop that deletes
// while counting up would skip some.
uint32_t RegistryStore::enum_value(std::string_view key, uint32_t index, RegValue* out) {
  std::string folded;
  if (!registry_normalise_key(key, nullptr, &folded)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!key_exists(db_, folded)) return ERROR_FILE_NOT_FOUND;
  Stmt s(db_, "SELECT name, type, sval, dval FROM reg_values WHERE key_folded = ? ORDER BY id LIMIT 1 OFFSET ?;");
  s.bind(1, folded).bind(2, static_cast<int64_t>(index));
  int rc = s.step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return fail("enumerate values");
  RegValue v;
  fill_value(s, &v);
  if (out) *out = std::move(v);
  return ERROR_SUCCESS;
}

// Lists direct children only, ordered by folded name. A key created or deleted between two calls
// can shift the positions.
uint32_t RegistryStore::enum_subkey(std::string_view key, uint32_t index, std::string* name) {
  std::string folded;
  if (!registry_normalise_key(key, nullptr, &folded)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!key_exists(db_, folded)) return ERROR_FILE_NOT_FOUND;
  Stmt s(db_, "SELECT path FROM reg_keys WHERE parent = ? ORDER BY name_folded LIMIT 1 OFFSET ?;");
  s.bind(1, folded).bind(2, static_cast<int64_t>(index));
  int rc = s.step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return fail("enumerate subkeys");
  if (name) {
    // path holds the full original spelling, and only its last component is returned: Software\App
    // gives App.
    std::string path = s.text(0);
    auto pos = path.rfind('\\');
    *name = pos == std::string::npos ? path : path.substr(pos + 1);
  }
  return ERROR_SUCCESS;
}

}  // namespace platform
