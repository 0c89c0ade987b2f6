// Port registration against a fake driver daemon: the registry entries of a
// port, their numbering, the option word, and deletion that always cleans up.
#include "platform/registry.h"
#include "platform/winerror.h"
#include "tests/portapi/api_fixture.h"

namespace {

using testutil::ApiTest;
using testutil::Messages;

// Value names under this key end in a colon ("COM7:"), while those under the SerialComm key do
// not.
constexpr const char* kPorts = "SOFTWARE\\Microsoft\\Windows Nt\\CurrentVersion\\Ports";
constexpr const char* kSerialComm = "Hardware\\DeviceMap\\SerialComm";
// Holds two kinds of entry for a port: a numbered value, such as Port0, whose data is the port
// name, and a subkey named after the port that carries its options.
constexpr const char* kEnum = "SOFTWARE\\Brevault\\Virtual Serial Port\\Enum";

// Reads and seeds the registry store directly, beside the API under test, so that a test can check
// what a call really left behind. store_ is declared before api_, so it is opened before the API
// object is constructed and outlives it.
class Registration : public ApiTest {
 protected:
  Registration() : store_(platform::RegistryStore::open_default()) {}

  // A failed query of whatever kind gives "<absent>", so that one string comparison covers both
  // the value and its absence.
  std::string str(const std::string& key, const std::string& name) {
    std::string v;
    return store_->query_string(key, name, &v) == 0 ? v : "<absent>";
  }
  bool key_exists(const std::string& key) { return store_->open_key(key) == 0; }

  std::unique_ptr<platform::RegistryStore> store_;
  cVspApi api_;
};

TEST_F(Registration, AddingCom7CreatesCOM7Everywhere) {
  // A writable array, because AddSerialPort upper-cases the name in place.
  char name[] = "com7";
  ASSERT_EQ(api_.AddSerialPort(name), 0u);
  EXPECT_STREQ(name, "COM7") << "the caller's buffer is upper-cased";
  EXPECT_TRUE(fake_->has_port("COM7"));
  EXPECT_EQ(str(kPorts, "COM7:"), "19200,n,8,1");
  EXPECT_EQ(str(kSerialComm, "COM7"), "COM7");
  EXPECT_EQ(str(kEnum, "Port0"), "COM7");
  EXPECT_TRUE(key_exists(std::string(kEnum) + "\\COM7"));
  uint32_t u = 0;
  EXPECT_EQ(api_.IsVirtualPort("COM7", &u), 0u);
  EXPECT_EQ(u, 1u);
  EXPECT_EQ(api_.Open("com7"), 0u);
}

TEST_F(Registration, NumbersFillTheLowestGapAndSettingsStay) {
  // Numbers 0 and 2 are taken, so COMB gets 1; with 0 to 2 then in use, COMD gets 3.
  ASSERT_EQ(store_->set_string(kEnum, "Port0", "COMA"), 0u);
  ASSERT_EQ(store_->set_string(kEnum, "Port2", "COMC"), 0u);
  // Seeded under the upper-case name although the port is added as "comb": the settings are looked
  // up after the name has been upper-cased.
  ASSERT_EQ(store_->set_string(kPorts, "COMB:", "9600,e,7,2"), 0u);
  char b[] = "comb", d[] = "COMD";
  ASSERT_EQ(api_.AddSerialPort(b), 0u);
  EXPECT_EQ(str(kEnum, "Port1"), "COMB");
  EXPECT_EQ(str(kPorts, "COMB:"), "9600,e,7,2") << "existing settings are kept";
  ASSERT_EQ(api_.AddSerialPort(d), 0u);
  EXPECT_EQ(str(kEnum, "Port3"), "COMD");
}

TEST_F(Registration, TheDriverRefusesAPortItHas) {
  char a[] = "COM7", again[] = "com7";
  ASSERT_EQ(api_.AddSerialPort(a), 0u);
  EXPECT_EQ(api_.AddSerialPort(again), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(Messages::has("VSP - AddSerialPort() DeviceIoControl(IOCTL_CONTROL_ADD_PORT) failed, error 1"));
  // The first add took Port0, so an entry left by the refused one would show up as Port1.
  EXPECT_EQ(str(kEnum, "Port1"), "<absent>") << "no second number";
}

TEST_F(Registration, NamesAreCheckedBeforeAnythingHappens) {
  std::string n81(81, 'a'), n80(80, 'a');
  uint32_t u;
  // Casting away const on the empty literal relies on a rejected name not being written to; the
  // check after the loop confirms that for the 81-character name.
  for (char* bad : {static_cast<char*>(nullptr), const_cast<char*>(""), n81.data()}) {
    EXPECT_EQ(api_.AddSerialPort(bad), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(api_.DeleteSerialPort(bad), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(api_.SetDeviceOptions(bad, 3), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(api_.GetDeviceOptions(bad, &u), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(n81, std::string(81, 'a')) << "a rejected name is left alone";
  // 80 characters pass our check; the driver takes at most 49.
  EXPECT_EQ(api_.AddSerialPort(n80.data()), ERROR_INVALID_PARAMETER);
  // The return code is the same as for a name that fails the check, so the side effects tell the
  // two apart: here the buffer was upper-cased and the Ports entry written before the driver was
  // asked.
  EXPECT_EQ(n80, std::string(80, 'A'));
  EXPECT_EQ(str(kPorts, n80 + ":"), "19200,n,8,1") << "entries before the driver's refusal stay";
}

TEST_F(Registration, DeletingAnOpenPortRemovesItsEntriesAndReportsTheDriver) {
  char name[] = "COM7";
  ASSERT_EQ(api_.AddSerialPort(name), 0u);
  // Puts a value into the port's Enum subkey, so the deletion below has to remove a key that is
  // not empty.
  ASSERT_EQ(api_.SetDeviceOptions(name, 4), 0u);
  // Deletion has to compare names without regard to case and go on after its first match at Port0,
  // yet leave Port6, which belongs to another port.
  ASSERT_EQ(store_->set_string(kEnum, "Port5", "com7"), 0u);  // a stray duplicate
  ASSERT_EQ(store_->set_string(kEnum, "Port6", "COM8"), 0u);
  ASSERT_EQ(api_.Open("COM7"), 0u);
  char lower[] = "com7";
  EXPECT_EQ(api_.DeleteSerialPort(lower), ERROR_GEN_FAILURE) << "the driver refuses an open port (31)";
  EXPECT_STREQ(lower, "COM7");
  EXPECT_TRUE(fake_->has_port("COM7"));
  EXPECT_FALSE(key_exists(std::string(kEnum) + "\\COM7"));
  EXPECT_EQ(str(kEnum, "Port0"), "<absent>");
  EXPECT_EQ(str(kEnum, "Port5"), "<absent>");
  EXPECT_EQ(str(kEnum, "Port6"), "COM8");
  EXPECT_EQ(str(kSerialComm, "COM7"), "<absent>");
  EXPECT_EQ(str(kPorts, "COM7:"), "<absent>");

  // The entries are already gone, and the second deletion still succeeds, so missing entries are
  // no error. The third gets the same code as an open port does, this time because the driver has
  // no such port.
  EXPECT_EQ(api_.Close(), 0u);
  EXPECT_EQ(api_.DeleteSerialPort(name), 0u);
  EXPECT_FALSE(fake_->has_port("COM7"));
  EXPECT_EQ(api_.DeleteSerialPort(name), ERROR_GEN_FAILURE) << "no such port";
}

TEST_F(Registration, DeviceOptions) {
  char name[] = "com3";
  uint32_t opt = 99;
  // The name is upper-cased before the key is looked for, so the buffer changes even though the
  // call fails. The getter reports the same missing key with a different code.
  EXPECT_EQ(api_.SetDeviceOptions(name, 3), ERROR_FILE_NOT_FOUND) << "no Enum key for the port";
  EXPECT_STREQ(name, "COM3");
  EXPECT_EQ(api_.GetDeviceOptions(name, &opt), 1011u);
  ASSERT_EQ(api_.AddSerialPort(name), 0u);
  EXPECT_EQ(api_.GetDeviceOptions(name, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(api_.GetDeviceOptions(name, &opt), 0u);
  EXPECT_EQ(opt, 0u) << "no value yet";
  // Zero is what the getter answers when no value is stored, but it cannot be set explicitly.
  for (uint32_t bad : {0u, 2u, 5u}) EXPECT_EQ(api_.SetDeviceOptions(name, bad), ERROR_INVALID_PARAMETER) << bad;
  for (uint32_t good : {3u, 4u}) {
    EXPECT_EQ(api_.SetDeviceOptions(name, good), 0u);
    EXPECT_EQ(api_.GetDeviceOptions(name, &opt), 0u);
    EXPECT_EQ(opt, good);
  }
  // Read past the API to pin down where the option is stored; 4 is the last value the loop wrote,
  // replacing 3.
  uint32_t stored = 0;
  EXPECT_EQ(store_->query_dword(std::string(kEnum) + "\\COM3", "Device Options", &stored), 0u);
  EXPECT_EQ(stored, 4u);
}

}  // namespace
