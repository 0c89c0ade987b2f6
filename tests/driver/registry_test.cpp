/*
 * Exercises the registry store through its public calls on a real database file, then checks
 * separately how NTSTATUS codes map to Win32 errors. Each store test starts from a fixture that
 * makes a temporary root and opens the default store below it, so tests share no keys. Calls
 * report through Win32 return codes, and what was written is read back through the same store. The
 * two-process test is the exception: it gives up the fixture's store before forking and opens a
 * new one once both children have ended.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ntstatus.h"
#include "platform/winerror.h"
#include "support/test_util.h"

namespace {

using platform::RegistryStore;
using platform::RegType;
using platform::RegValue;

// No test creates this key by itself; the first write to it or below it makes it along with its
// parents.
const char* const kEnum = "SOFTWARE\\Brevault\\Virtual Serial Port\\Enum";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    store = RegistryStore::open_default(&error);
    // A fatal failure in SetUp skips the test body, so the tests use store without checking it
    // again.
    ASSERT_TRUE(store) << error;
  }
  // Declared before store, so it is set up before the open and destroyed only after the store has
  // been closed.
  testutil::TempRoot root;
  std::unique_ptr<RegistryStore> store;
};

TEST_F(RegistryTest, FileLivesBelowRootWithOwnerOnlyMode) {
  struct stat st {};
  ASSERT_EQ(::stat((root / "var/lib/kolvane/registry.db").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, ValuesRoundTripWithCaseInsensitiveNames) {
  ASSERT_EQ(store->set_string(kEnum, "Port0", "COM5"), ERROR_SUCCESS);
  ASSERT_EQ(store->set_dword(std::string(kEnum) + "\\COM5", "ProvSpec", 0x4B4C5601), ERROR_SUCCESS);

  std::string s;
  EXPECT_EQ(store->query_string("software\\BREVAULT\\virtual serial port\\enum", "PORT0", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, "COM5");
  uint32_t v = 0;
  EXPECT_EQ(store->query_dword(std::string(kEnum) + "\\com5", "provspec", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 0x4B4C5601u);
  // Wrong type, missing value, missing key.
  EXPECT_EQ(store->query_dword(kEnum, "Port0", &v), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(store->query_string(kEnum, "Port1", &s), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(store->query_string("SOFTWARE\\Nowhere", "x", &s), ERROR_FILE_NOT_FOUND);
  // Parents were created; the value keeps the spelling of its creation.
  EXPECT_EQ(store->open_key("SOFTWARE\\Brevault"), ERROR_SUCCESS);
  ASSERT_EQ(store->set_string(kEnum, "PORT0", "COM6"), ERROR_SUCCESS);
  RegValue rv;
  ASSERT_EQ(store->query_value(kEnum, "port0", &rv), ERROR_SUCCESS);
  EXPECT_EQ(rv.name, "Port0");
  EXPECT_EQ(rv.str, "COM6");
  // A value may change its type.
  ASSERT_EQ(store->set_dword(kEnum, "Port0", 7), ERROR_SUCCESS);
  ASSERT_EQ(store->query_value(kEnum, "Port0", &rv), ERROR_SUCCESS);
  EXPECT_EQ(rv.type, RegType::Dword);
  EXPECT_EQ(rv.dword, 7u);
}

TEST_F(RegistryTest, EnumeratesValuesInCreationOrderAndSubkeysByName) {
  // Created out of name order, so a listing sorted by name would fail the comparison below.
  for (const char* name : {"Port2", "Port0", "Port1"}) ASSERT_EQ(store->set_string(kEnum, name, name), 0u);
  ASSERT_EQ(store->set_string(kEnum, "Port0", "again"), 0u);  // keeps its place
  std::vector<std::string> names;
  RegValue v;
  uint32_t i = 0;
  for (; store->enum_value(kEnum, i, &v) == ERROR_SUCCESS; ++i) names.push_back(v.name);
  // The loop leaves i at 3, the first index past the end.
  EXPECT_EQ(store->enum_value(kEnum, i, &v), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(names, (std::vector<std::string>{"Port2", "Port0", "Port1"}));
  uint32_t count = 0;
  EXPECT_EQ(store->value_count(kEnum, &count), 0u);
  EXPECT_EQ(count, 3u);

  for (const char* sub : {"COM9", "com10", "COM1"}) ASSERT_EQ(store->create_key(std::string(kEnum) + "\\" + sub), 0u);
  std::vector<std::string> subs;
  std::string s;
  for (i = 0; store->enum_subkey(kEnum, i, &s) == ERROR_SUCCESS; ++i) subs.push_back(s);
  // Order follows the folded text: plain byte order would put "com10" last, and numeric order
  // would put 9 before 10.
  EXPECT_EQ(subs, (std::vector<std::string>{"COM1", "com10", "COM9"}));
}

TEST_F(RegistryTest, DeleteValueAndKeys) {
  const std::string port = std::string(kEnum) + "\\COM5";
  ASSERT_EQ(store->set_dword(port, "ProvSpec", 1), 0u);
  ASSERT_EQ(store->set_dword(port + "\\Sub", "x", 1), 0u);
  // With the port's only value gone, the refusal to delete the key below can come only from its
  // subkey.
  EXPECT_EQ(store->delete_value(port, "provspec"), ERROR_SUCCESS);
  EXPECT_EQ(store->delete_value(port, "provspec"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(store->delete_key(port), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(store->delete_key(port + "\\SUB"), ERROR_SUCCESS);
  EXPECT_EQ(store->delete_key(port), ERROR_SUCCESS);
  EXPECT_EQ(store->open_key(port), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(store->delete_key(port), ERROR_FILE_NOT_FOUND);

  // A tree goes with everything below it, and nothing beside it.
  ASSERT_EQ(store->set_dword("A\\B_%\\C", "v", 1), 0u);
  // Shares the leading characters of the deleted name but has no backslash after them, so a bare
  // prefix match would wrongly take it.
  ASSERT_EQ(store->set_dword("A\\B_%x", "v", 1), 0u);
  // Guards against reading the name as a LIKE pattern: in "A\B_%" the underscore would match X and
  // the percent sign nothing.
  ASSERT_EQ(store->set_dword("A\\BX", "v", 1), 0u);
  EXPECT_EQ(store->delete_tree("a\\b_%"), ERROR_SUCCESS);
  EXPECT_EQ(store->open_key("A\\B_%\\C"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(store->open_key("A\\B_%x"), ERROR_SUCCESS);
  EXPECT_EQ(store->open_key("A\\BX"), ERROR_SUCCESS);
}

TEST_F(RegistryTest, MalformedNamesAreRefused) {
  uint32_t v;
  EXPECT_EQ(store->set_dword("A\\\\B", "v", 1), ERROR_INVALID_PARAMETER);
  // The explicit length keeps the embedded NUL; without it the string would end there and become
  // the valid name "A".
  EXPECT_EQ(store->set_dword(std::string("A\0B", 3), "v", 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(store->set_dword("A", std::string("v\0w", 3), 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(store->query_dword("A\\\\B", "v", &v), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(store->delete_key(""), ERROR_ACCESS_DENIED);
  // Names that look like SQL are plain names.
  ASSERT_EQ(store->set_string("K", "x'); DROP TABLE reg_values;--", "y"), 0u);
  std::string s;
  EXPECT_EQ(store->query_string("k", "X'); drop table reg_values;--", &s), 0u);
  EXPECT_EQ(s, "y");
}

TEST_F(RegistryTest, UnopenableDatabaseIsReportedWithItsPath) {
  std::string error;
  // The fixture has already made registry.db a regular file, so nothing can be opened beneath it.
  auto bad = RegistryStore::open(root / "var/lib/kolvane/registry.db/inside", &error);
  EXPECT_FALSE(bad);
  EXPECT_NE(error.find("registry.db"), std::string::npos) << error;
}

// Two processes writing at once: every value of both arrives.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kPerProcess = 150;
  // An SQLite connection must not be carried across fork, so it is closed here and each child
  // opens its own.
  store.reset();
  pid_t pids[2];
  for (int p = 0; p < 2; ++p) {
    pids[p] = ::fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      auto own = RegistryStore::open_default();
      // Up to 300 writes can fail, but an exit status keeps only eight bits and 256 would read as
      // 0; hence the count is reduced to 0 or 1 at exit.
      int failures = own ? 0 : 1;
      for (int i = 0; own && i < kPerProcess; ++i) {
        std::string name = "P" + std::to_string(p) + "_" + std::to_string(i);
        failures += own->set_string(kEnum, name, name) != 0;
        failures += own->set_dword(std::string(kEnum) + "\\" + name, "ProvSpec", i) != 0;
      }
      // _exit runs no destructors, which spares the parent's fixture but means the child must
      // close its store itself.
      own.reset();
      ::_exit(failures == 0 ? 0 : 1);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  store = RegistryStore::open_default();
  ASSERT_TRUE(store);
  uint32_t count = 0;
  ASSERT_EQ(store->value_count(kEnum, &count), 0u);
  // Only the values directly in kEnum count, 150 from each child; the ProvSpec values belong to
  // the subkeys.
  EXPECT_EQ(count, 2u * kPerProcess);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kPerProcess; ++i) {
      std::string name = "P" + std::to_string(p) + "_" + std::to_string(i);
      uint32_t v = 0;
      EXPECT_EQ(store->query_dword(std::string(kEnum) + "\\" + name, "ProvSpec", &v), 0u) << name;
      EXPECT_EQ(v, static_cast<uint32_t>(i));
    }
}

// Expected codes are written as plain numbers, so the table does not lean on the constants in
// winerror.h. The raw status in the last row expects 31, the same general failure as
// STATUS_UNSUCCESSFUL.
TEST(NtStatus, MapsToTheSystemErrorCodes) {
  struct Case {
    NTSTATUS status;
    uint32_t error;
  } cases[] = {
      {STATUS_SUCCESS, 0},
      {STATUS_UNSUCCESSFUL, 31},
      {STATUS_INVALID_DEVICE_REQUEST, 1},
      {STATUS_OBJECT_NAME_COLLISION, 183},
      {STATUS_CANCELLED, 995},
      {STATUS_INSUFFICIENT_RESOURCES, 1450},
      {STATUS_INVALID_PARAMETER, 87},
      {STATUS_BUFFER_TOO_SMALL, 122},
      {STATUS_PENDING, 997},
      {STATUS_NO_SUCH_DEVICE, 2},
      {STATUS_INVALID_USER_BUFFER, 1784},
      {STATUS_OBJECT_NAME_INVALID, 123},
      {NT_STATUS(0xC0DEC0DEu), 31},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::nt_status_to_win32(c.status), c.error) << std::hex << c.status;
}

}  // namespace
