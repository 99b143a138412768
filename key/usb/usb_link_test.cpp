#include <gtest/gtest.h>

#include "key/viviro.h"

namespace korvelin {
namespace {

// Real transfers are exercised against emulated keys elsewhere; here only
// the case that must never reach libusb.
TEST(UsbLink, NullDeviceFailsWithoutTouchingLibusb) {
  uint8_t block[kBlockSize] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(UsbSendOutputData(nullptr, block), 1);
  EXPECT_EQ(UsbRecvInputData(nullptr, block), 1);
}

}  // namespace
}  // namespace korvelin
