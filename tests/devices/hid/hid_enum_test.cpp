// HidDeviceInfo and EnumerateHidDevices on devices of the HID simulator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "dispatcher/config/config.h"
#include "dispatcher/config/log.h"
#include "dispatcher/devices/hid_enum.h"
#include "support/hidsim.h"
#include "support/test_util.h"

namespace {

using devices::HidDeviceInfo;

// Plugs simulated devices under a private root and compares what EnumerateHidDevices and
// ReadFromPath return with the identity, report lengths and class each device should have. The
// fixture sends the log to a file in the same root, so a test can check the records and also the
// messages behind them. Log and configuration outlive a single test, so SetUp and TearDown both
// reset the log and read the configuration again. The plain tests at the end need no device and
// check IdText and ClassGuidFromCaps alone.
class HidEnum : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ready()) << "hidsim did not start";
    log_reset_for_tests();
    testutil::write_file(root_ / "kolvane.ini", "[kolvane]\nlogfile=" + (root_ / "kolvane.log") + "\n");
    config().read(root_ / "kolvane.ini");
    log_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override {
    log_reset_for_tests();
    config().read(root_ / "absent.ini");
  }

  // Closes the log first, then reads the whole file back. The tests call it once, after the device
  // calls whose messages they look for.
  std::string log() {
    log_close();
    return testutil::read_file(root_ / "kolvane.log");
  }
  std::string dev(const std::string& node) const { return root_ / ("dev/" + node); }

  // The order matters: sim_ is built from root_.path(), and members are destroyed in reverse, so
  // the simulator ends before its root does.
  testutil::TempRoot root_;
  testutil::HidSim sim_{root_.path()};
};

TEST_F(HidEnum, ListsEveryDeviceWithIdentityCapsAndClass) {
  ASSERT_EQ(sim_.plug("adapter"), "hidraw0");
  ASSERT_EQ(sim_.plug("xenon serial=X-77"), "hidraw1");
  ASSERT_EQ(sim_.plug("keyboard"), "hidraw2");
  // The lengths count the report ID byte. The small IDs show that the ID text is hexadecimal
  // without leading zeros: 0x0001 and 0x00a0 become "1/a0".
  ASSERT_EQ(sim_.plug("adapter in=32 out=16 vid=0x0001 pid=0x00a0"), "hidraw3");

  std::vector<HidDeviceInfo> list;
  ASSERT_EQ(devices::EnumerateHidDevices(list), 0);
  ASSERT_EQ(list.size(), 4u);

  struct Expect {
    std::string path, manufacturer, product, serial, id;
    uint16_t in, out;
    devices::GUID cls;
  };
  // Rows stand in plug order, because the loop below compares by index. The keyboard's 9 and 2 are
  // 8 and 1 data bytes, each plus the report ID byte.
  const Expect expect[] = {
      {dev("hidraw0"), "Orvan", "RUD-UZI HID Serial", "RU0001", "2f4a/1", 64, 64, devices::GUID_DEVCLASS_HIDCLASS},
      {dev("hidraw1"), "Honeywell Imaging & Mobility", "Xenon HID POS", "X-77", "c2e/b61", 64, 64,
       devices::GUID_DEVCLASS_HIDCLASS},
      {dev("hidraw2"), "Generic", "USB Keyboard", "", "4d9/1603", 9, 2, devices::GUID_DEVCLASS_KEYBOARD},
      {dev("hidraw3"), "Orvan", "RUD-UZI HID Serial", "RU0001", "1/a0", 32, 16, devices::GUID_DEVCLASS_HIDCLASS},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expect[i].path);
    EXPECT_EQ(list[i].devicePath, expect[i].path);
    EXPECT_EQ(list[i].manufacturer, expect[i].manufacturer);
    EXPECT_EQ(list[i].product, expect[i].product);
    EXPECT_EQ(list[i].serialNumber, expect[i].serial);
    EXPECT_EQ(list[i].IdText(), expect[i].id);
    EXPECT_EQ(list[i].caps.InputReportByteLength, expect[i].in);
    EXPECT_EQ(list[i].caps.OutputReportByteLength, expect[i].out);
    EXPECT_TRUE(list[i].classGuid == expect[i].cls);
  }
  EXPECT_TRUE(devices::IsWellKnownClass(list[2].classGuid));
  EXPECT_FALSE(devices::IsWellKnownClass(list[0].classGuid));
}

TEST_F(HidEnum, AppendsToTheGivenList) {
  ASSERT_EQ(sim_.plug("newland"), "hidraw0");
  // The list starts with one default record. The new device must land at index 1, which shows that
  // the call does not clear what it is given.
  std::vector<HidDeviceInfo> list(1);
  ASSERT_EQ(devices::EnumerateHidDevices(list), 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].vendorId, 0x1EAB);
}

TEST_F(HidEnum, DevicesThatCannotBeOpenedOrDescribedAreLeftOut) {
  ASSERT_EQ(sim_.plug("adapter busy=1"), "hidraw0");
  ASSERT_EQ(sim_.plug("xenon"), "hidraw1");
  // The link has no target, so the name is listed in dev/ but opening it fails with ENOENT. That
  // is the 2 in the message expected below.
  ASSERT_EQ(::symlink((root_ / "nowhere").c_str(), dev("hidraw5").c_str()), 0);  // device already gone

  std::vector<HidDeviceInfo> list;
  ASSERT_EQ(devices::EnumerateHidDevices(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].devicePath, dev("hidraw1"));
  std::string text = log();
  EXPECT_NE(text.find("Unable to retrieve Interface Detail Data, 2"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidraw0"), std::string::npos) << "a busy device is skipped silently";
}

TEST_F(HidEnum, NoDevicesNoDevDirectory) {
  std::vector<HidDeviceInfo> list;
  // Finding no device is a success with an empty list, not an error.
  EXPECT_EQ(devices::EnumerateHidDevices(list), 0);
  EXPECT_TRUE(list.empty());
}

TEST_F(HidEnum, WithoutSysfsTheDeviceIsAskedThroughIoctls) {
  ASSERT_EQ(sim_.plug("xenon sysfs=0"), "hidraw0");
  HidDeviceInfo info;
  ASSERT_EQ(info.ReadFromPath(dev("hidraw0")), 0);
  EXPECT_EQ(info.vendorId, 0x0C2E);
  EXPECT_EQ(info.productId, 0x0B61);
  EXPECT_EQ(info.product, "Honeywell Imaging & Mobility Xenon HID POS");  // the HID name
  EXPECT_EQ(info.serialNumber, "XE0001");
  // The HID name carries manufacturer and product in one string. It goes into product as a whole,
  // so manufacturer stays empty.
  EXPECT_EQ(info.manufacturer, "");
  EXPECT_EQ(info.caps.InputReportByteLength, 64);
  EXPECT_EQ(info.caps.OutputReportByteLength, 64);
  std::string text = log();
  EXPECT_NE(text.find("HID " + dev("hidraw0") + ": cannot read " + (root_ / "sys/class/hidraw/hidraw0/device") +
                      " (No such file or directory), asking the device"),
            std::string::npos)
      << text;
}

TEST_F(HidEnum, WithoutAUsbParentTheHidNameAndUniqAreUsed) {
  ASSERT_EQ(sim_.plug("adapter usb=0 serial=BT:01"), "hidraw0");
  HidDeviceInfo info;
  ASSERT_EQ(info.ReadFromPath(dev("hidraw0")), 0);
  EXPECT_EQ(info.manufacturer, "");
  EXPECT_EQ(info.product, "Orvan RUD-UZI HID Serial");
  EXPECT_EQ(info.serialNumber, "BT:01");
}

TEST_F(HidEnum, DeviceStringsAreNarrowed) {
  // The doubled backslashes hand the escapes to the simulator as text. C3 A9 is U+00E9 and keeps
  // its low byte E9; C4 80 is U+0100, whose low byte is zero, so the product ends after "AB".
  ASSERT_EQ(sim_.plug("adapter manufacturer=\"Caf\\xc3\\xa9\" product=\"AB\\xc4\\x80CD\""), "hidraw0");
  HidDeviceInfo info;
  ASSERT_EQ(info.ReadFromPath(dev("hidraw0")), 0);
  EXPECT_EQ(info.manufacturer, "Caf\xE9");
  EXPECT_EQ(info.product, "AB");
}

TEST_F(HidEnum, ABrokenDescriptorLeavesTheCapsAndSaysWhy) {
  // Vendor collection whose Input item is cut off after its prefix byte.
  ASSERT_EQ(sim_.plug("custom descriptor=0600ff0901a101750895088102c081"), "hidraw0");
  HidDeviceInfo info;
  ASSERT_EQ(info.ReadFromPath(dev("hidraw0")), 0);
  EXPECT_EQ(info.vendorId, 0xFFFF);
  // The collection before the cut item is complete and has an 8-byte input report, yet no length
  // is taken from it. The call still returns 0, and the IDs are filled in.
  EXPECT_EQ(info.caps.InputReportByteLength, 0);
  std::string text = log();
  EXPECT_NE(text.find("report descriptor not usable: truncated item at offset 14"), std::string::npos) << text;
}

TEST_F(HidEnum, ReadFromPathOfAMissingDeviceFailsAndChangesNothing) {
  HidDeviceInfo info;
  info.product = "kept";
  EXPECT_EQ(info.ReadFromPath(dev("hidraw9")), 1);
  EXPECT_EQ(info.product, "kept");
  EXPECT_EQ(info.devicePath, "");
}

TEST(HidDeviceInfo, NewRecordIsEmptyAndIdTextHasNoLeadingZeros) {
  HidDeviceInfo info;
  EXPECT_EQ(info.IdText(), "0/0");
  EXPECT_EQ(info.caps.InputReportByteLength, 0);
  EXPECT_TRUE(info.classGuid == devices::GUID{});
  info.vendorId = 0x0001;
  info.productId = 0x00A0;
  EXPECT_EQ(info.IdText(), "1/a0");
  info.vendorId = 0xABCD;
  info.productId = 0xFFFF;
  EXPECT_EQ(info.IdText(), "abcd/ffff");
}

TEST(HidDeviceInfo, ClassFromTheTopLevelCollection) {
  devices::HIDP_CAPS caps;
  caps.UsagePage = 0x01;
  caps.Usage = 0x06;
  EXPECT_TRUE(devices::ClassGuidFromCaps(caps) == devices::GUID_DEVCLASS_KEYBOARD);
  caps.Usage = 0x02;
  EXPECT_TRUE(devices::ClassGuidFromCaps(caps) == devices::GUID_DEVCLASS_MOUSE);
  caps.Usage = 0x05;  // game pad
  EXPECT_TRUE(devices::ClassGuidFromCaps(caps) == devices::GUID_DEVCLASS_HIDCLASS);
  // Usage 0x06 means a keyboard only on page 0x01; on a vendor page the same number gives the
  // general HID class.
  caps.UsagePage = 0xFF00;
  caps.Usage = 0x06;
  EXPECT_TRUE(devices::ClassGuidFromCaps(caps) == devices::GUID_DEVCLASS_HIDCLASS);
}

}  // namespace
