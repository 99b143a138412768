#include <gtest/gtest.h>

#include "key/viviro.h"

namespace korvelin {
namespace {

// Real transfers are exercised against emulated keys elsewhere; here only
// the case that must never reach libusb.
TEST(UsbLink, NullDeviceFailsWithoutTouchingLibusb) {
  uint8_t block[kBlockSize] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(UsbSendOutputData(LinkDevice{}, block), 1);
  EXPECT_EQ(UsbRecvInputData(LinkDevice{}, block), 1);
}

// A missing table or function is refused and the active table stays.
TEST(BusSeam, RefusesANullTableOrFunction) {
  EXPECT_NE(SetActiveBus(nullptr), 0);
  BusOps no_send = kLibusbBusOps;
  no_send.SendOut = nullptr;
  EXPECT_NE(SetActiveBus(&no_send), 0);
  BusOps no_descriptor = kLibusbBusOps;
  no_descriptor.Descriptor = nullptr;
  EXPECT_NE(SetActiveBus(&no_descriptor), 0);
  EXPECT_EQ(&ActiveBus(), &kLibusbBusOps);
}

}  // namespace
}  // namespace korvelin
