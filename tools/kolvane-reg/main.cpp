// kolvane-reg: look at and edit the registry store (below KOLVANE_ROOT).
//
//   kolvane-reg query  <key> [<value>]
//   kolvane-reg set    <key> <value> sz <text>
//   kolvane-reg set    <key> <value> dword <number>      (decimal or 0x...)
//   kolvane-reg delete <key> [<value>]                   (a key: with -r also its subkeys)
//   kolvane-reg list   [<key>]                           (subkeys, recursively)
//
// Keys are relative to HKEY_LOCAL_MACHINE, e.g.
// "SOFTWARE\Brevault\Virtual Serial Port\Enum". Exit status 0 on success,
// 1 for a failed operation, 2 for a usage error.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/version_info.h"
#include "platform/winerror.h"

namespace {

// Returns 2, the exit status for a usage error, so main can write return usage() at each point
// where the arguments don't fit.
int usage() {
  std::fprintf(stderr,
               "usage: kolvane-reg query <key> [<value>]\n"
               "       kolvane-reg set <key> <value> sz <text>\n"
               "       kolvane-reg set <key> <value> dword <number>\n"
               "       kolvane-reg delete [-r] <key> [<value>]\n"
               "       kolvane-reg list [<key>]\n"
               "       kolvane-reg --version\n");
  return 2;
}

// Turns a store result code into text. Only ERROR_GEN_FAILURE consults the store, whose last_error
// supplies the details. The wording for ERROR_ACCESS_DENIED assumes a delete without -r. A code
// not listed here is printed as its decimal number.
std::string describe(uint32_t rc, platform::RegistryStore& store) {
  switch (rc) {
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_INVALID_PARAMETER: return "invalid key or value name";
    case ERROR_ACCESS_DENIED: return "the key has subkeys (use -r)";
    case ERROR_GEN_FAILURE: return "database error: " + store.last_error();
    default: return "error " + std::to_string(rc);
  }
}

// Prints one value in three columns. The value with an empty name is shown as (Default). Dwords
// appear in hexadecimal without leading zeros, so 16 prints as 0x10, and any other type is printed
// through its string.
void print_value(const platform::RegValue& v) {
  const char* name = v.name.empty() ? "(Default)" : v.name.c_str();
  if (v.type == platform::RegType::Dword)
    std::printf("    %s    REG_DWORD    0x%" PRIx32 "\n", name, v.dword);
  else
    std::printf("    %s    REG_SZ    %s\n", name, v.str.c_str());
}

// Reports a failed store call on standard error and returns 1, so a command can end with return
// fail(...) and standard output carries results only.
int fail(const std::string& what, const std::string& key, uint32_t rc, platform::RegistryStore& store) {
  std::fprintf(stderr, "kolvane-reg: %s [HKLM\\%s]: %s\n", what.c_str(), key.c_str(), describe(rc, store).c_str());
  return 1;
}

// With a value name this prints that one value. With a null pointer it prints the values of the
// key and then its direct subkeys, without descending into them.
int query(platform::RegistryStore& store, const std::string& key, const char* value) {
  if (value) {
    platform::RegValue v;
    uint32_t rc = store.query_value(key, value, &v);
    if (rc != ERROR_SUCCESS) return fail(std::string("cannot read value \"") + value + "\"", key, rc, store);
    std::printf("HKEY_LOCAL_MACHINE\\%s\n", key.c_str());
    print_value(v);
    return 0;
  }
  // The enumeration loops below stop at any code other than success, so a missing key would look
  // like an empty one. Opening it first gives a proper error and exit status 1.
  uint32_t rc = store.open_key(key);
  if (rc != ERROR_SUCCESS) return fail("cannot open key", key, rc, store);
  std::printf("HKEY_LOCAL_MACHINE\\%s\n", key.c_str());
  platform::RegValue v;
  for (uint32_t i = 0; store.enum_value(key, i, &v) == ERROR_SUCCESS; ++i) print_value(v);
  std::string sub;
  // An empty key stands for the root. The separator is left out then, otherwise a subkey would be
  // printed with two backslashes after HKEY_LOCAL_MACHINE.
  for (uint32_t i = 0; store.enum_subkey(key, i, &sub) == ERROR_SUCCESS; ++i)
    std::printf("HKEY_LOCAL_MACHINE\\%s%s%s\n", key.c_str(), key.empty() ? "" : "\\", sub.c_str());
  return 0;
}

// Walks the tree depth first and prints each subkey before its own children, with the full path
// relative to the root. The starting key isn't printed, and a key that can't be enumerated yields
// no output, which is why main opens it beforehand.
void list(platform::RegistryStore& store, const std::string& key) {
  std::string sub;
  for (uint32_t i = 0; store.enum_subkey(key, i, &sub) == ERROR_SUCCESS; ++i) {
    // Below the root the child is the bare subkey name; deeper down, key "A" and subkey "B" give
    // "A\B". The recursive call needs this full path, not just the name.
    std::string child = key.empty() ? sub : key + "\\" + sub;
    std::printf("%s\n", child.c_str());
    list(store, child);
  }
}

// Reads a decimal or 0x-prefixed number that must fit in 32 bits. On failure *out keeps its former
// value.
bool parse_dword(const char* text, uint32_t* out) {
  // strtoull sets errno on overflow but doesn't clear it on success, so a leftover value would
  // make the test below refuse a good number.
  errno = 0;
  char* end = nullptr;
  // The base is chosen here rather than by strtoull, so a leading zero doesn't mean octal: "010"
  // gives 10, while "0x10" gives 16.
  bool hex = std::strncmp(text, "0x", 2) == 0 || std::strncmp(text, "0X", 2) == 0;
  // strtoull accepts a minus sign and wraps the result into the unsigned range, so it has to be
  // refused beforehand.
  if (*text == '-' || *text == '\0') return false;
  unsigned long long v = std::strtoull(hex ? text + 2 : text, &end, hex ? 16 : 10);
  // 4294967295 passes and 4294967296 is refused. For "12x" the end pointer stops at the x, so
  // trailing text is refused too.
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "--version") return platform::print_program_version("kolvane-reg");
  std::vector<const char*> args(argv + 2, argv + argc);
  bool recursive = false;
  // The flag is recognised only directly after delete. It is removed here so that the count checks
  // and the indices below see just the key and the optional value name.
  if (cmd == "delete" && !args.empty() && std::strcmp(args[0], "-r") == 0) {
    recursive = true;
    args.erase(args.begin());
  }
  // The fixed indices into args further down rely on these counts. For set the four are key, value
  // name, type and data. Checking here also means that a usage error is reported before the store
  // is opened.
  if ((cmd == "query" && (args.empty() || args.size() > 2)) || (cmd == "set" && args.size() != 4) ||
      (cmd == "delete" && (args.empty() || args.size() > 2)) || (cmd == "list" && args.size() > 1))
    return usage();
  if (cmd != "query" && cmd != "set" && cmd != "delete" && cmd != "list") return usage();

  std::string error;
  auto store = platform::RegistryStore::open_default(&error);
  if (!store) {
    std::fprintf(stderr, "kolvane-reg: %s\n", error.c_str());
    return 1;
  }
  std::string key;
  // For list without an argument the key stays empty, which the code below treats as the root.
  if (!args.empty()) platform::registry_normalise_key(args[0], &key, nullptr);

  if (cmd == "query") return query(*store, key, args.size() == 2 ? args[1] : nullptr);
  if (cmd == "list") {
    uint32_t rc = store->open_key(key);
    if (rc != ERROR_SUCCESS) return fail("cannot open key", key, rc, *store);
    list(*store, key);
    return 0;
  }
  if (cmd == "set") {
    std::string type = args[2];
    uint32_t rc;
    if (type == "sz") {
      rc = store->set_string(key, args[1], args[3]);
    } else if (type == "dword") {
      // The number is parsed before the store is touched, so bad text leaves an existing value as
      // it was and ends with the usage status 2 instead of 1.
      uint32_t v = 0;
      if (!parse_dword(args[3], &v)) {
        std::fprintf(stderr, "kolvane-reg: \"%s\" is not a DWORD (decimal or 0x hexadecimal)\n", args[3]);
        return 2;
      }
      rc = store->set_dword(key, args[1], v);
    } else {
      std::fprintf(stderr, "kolvane-reg: unknown value type \"%s\" (sz or dword)\n", type.c_str());
      return 2;
    }
    if (rc != ERROR_SUCCESS) return fail(std::string("cannot set value \"") + args[1] + "\"", key, rc, *store);
    return 0;
  }
  // delete
  uint32_t rc;
  // A second argument limits the deletion to that value; the key itself is not deleted, with or
  // without -r.
  if (args.size() == 2) {
    rc = store->delete_value(key, args[1]);
    if (rc != ERROR_SUCCESS) return fail(std::string("cannot delete value \"") + args[1] + "\"", key, rc, *store);
  } else {
    rc = recursive ? store->delete_tree(key) : store->delete_key(key);
    if (rc != ERROR_SUCCESS) return fail("cannot delete key", key, rc, *store);
  }
  return 0;
}
