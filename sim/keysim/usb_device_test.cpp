#include "sim/keysim/usb_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key/viviro.h"

namespace korvelin::keysim {
namespace {

TEST(KeysimUsbDevice, ClassifiesTheKeysRequests) {
  struct Case {
    std::vector<uint8_t> setup;
    RequestClass expected;
  };
  const std::vector<Case> cases = {
      {{0x40, 0, 0, 0, 0, 0, 8, 0}, RequestClass::kLinkOut},
      {{0xC0, 0, 0, 0, 0, 0, 8, 0}, RequestClass::kLinkIn},
      {{0x80, 6, 3, 3, 0, 0, 8, 0}, RequestClass::kIdentity},
      {{0x80, 6, 3, 3, 0x09, 0x04, 0xFF, 0}, RequestClass::kIdentity},  // any language, length
      {{0x80, 6, 0, 3, 0, 0, 0xFF, 0}, RequestClass::kLanguages},
      {{0x80, 6, 0, 1, 0, 0, 18, 0}, RequestClass::kDeviceDescriptor},
      {{0x80, 6, 0, 2, 0, 0, 9, 0}, RequestClass::kConfigDescriptor},
      // Link blocks are exactly 8 bytes with request, value and index 0.
      {{0x40, 0, 0, 0, 0, 0, 7, 0}, RequestClass::kUnsupported},
      {{0xC0, 0, 0, 0, 0, 0, 8, 1}, RequestClass::kUnsupported},
      {{0x40, 1, 0, 0, 0, 0, 8, 0}, RequestClass::kUnsupported},
      {{0xC0, 0, 1, 0, 0, 0, 8, 0}, RequestClass::kUnsupported},
      {{0x40, 0, 0, 0, 1, 0, 8, 0}, RequestClass::kUnsupported},
      {{0x41, 0, 0, 0, 0, 0, 8, 0}, RequestClass::kUnsupported},  // to the interface
      {{0x80, 6, 2, 3, 0, 0, 8, 0}, RequestClass::kUnsupported},  // string 2
      {{0x80, 6, 1, 2, 0, 0, 9, 0}, RequestClass::kUnsupported},  // configuration 1
      {{0x00, 9, 1, 0, 0, 0, 0, 0}, RequestClass::kUnsupported},  // SET_CONFIGURATION
  };
  for (const Case& c : cases) {
    const SetupPacket setup = ParseSetup(c.setup.data());
    EXPECT_EQ(ClassifyRequest(setup), c.expected)
        << std::hex << int(c.setup[0]) << " " << int(c.setup[1]) << " " << int(c.setup[3]);
  }
  const SetupPacket setup =
      ParseSetup(std::vector<uint8_t>{0x80, 6, 3, 3, 0x09, 0x04, 0x34, 0x12}.data());
  EXPECT_EQ(setup.value, 0x0303);
  EXPECT_EQ(setup.index, 0x0409);
  EXPECT_EQ(setup.length, 0x1234);
}

TEST(KeysimUsbDevice, DescriptorsNameTheKey) {
  const auto device = DeviceDescriptor(0x0412);
  EXPECT_EQ(device[0], 18);
  EXPECT_EQ(device[1], 1);
  EXPECT_EQ(device[8] | device[9] << 8, kKeyVendorId);
  EXPECT_EQ(device[10] | device[11] << 8, 0x0002);
  EXPECT_EQ(device[12] | device[13] << 8, 0x0412);
  EXPECT_EQ(device[17], 1);  // one configuration
  // wTotalLength covers the configuration and its interface.
  const auto config = ConfigurationDescriptor();
  EXPECT_EQ(config[2] | config[3] << 8, static_cast<int>(config.size()));
  EXPECT_EQ(config[9 + 1], 4);  // an interface descriptor follows
}

TEST(KeysimUsbDevice, RecordGivesLibusbWhatItReads) {
  const DeviceAddress address{1, 7, "1-9998"};
  EXPECT_EQ(SysfsPath(address), "/sys/devices/usb1/1-9998");
  EXPECT_EQ(DeviceNode(address), "/dev/bus/usb/001/007");
  const std::string record = DeviceRecord(address, 0x0400);
  for (const char* line :
       {"P: /devices/usb1/1-9998\n", "N: bus/usb/001/007\n", "E: SUBSYSTEM=usb\n",
        "E: DEVTYPE=usb_device\n", "E: DEVNAME=/dev/bus/usb/001/007\n", "A: busnum=1\\n\n",
        "A: devnum=7\\n\n"}) {
    EXPECT_NE(record.find(line), std::string::npos) << line;
  }
  // Descriptors in hex: the device descriptor with bcdDevice 0x0400, then
  // the configuration.
  char vendor[5];
  std::snprintf(vendor, sizeof vendor, "%02x%02x", kKeyVendorId & 0xFF, kKeyVendorId >> 8);
  EXPECT_NE(record.find(std::string("H: descriptors=1201000200000040") + vendor +
                        "02000004000000010902120001010080"),
            std::string::npos)
      << record;
}

}  // namespace
}  // namespace korvelin::keysim
