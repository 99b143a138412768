// What an emulated key looks like on the bus: its descriptors, the device
// record that the testbed turns into sysfs and /dev entries, and how a
// control request's setup packet is classified.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvelin::keysim {

inline constexpr std::size_t kSetupSize = 8;
inline constexpr std::size_t kBlockBytes = 8;

struct SetupPacket {
  uint8_t request_type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

// Reads the 8-byte setup packet, little-endian fields.
SetupPacket ParseSetup(const uint8_t* bytes);

enum class RequestClass {
  kLinkOut,           // vendor OUT 0x40, request 0, value 0, index 0, 8 bytes
  kLinkIn,            // vendor IN 0xC0, request 0, value 0, index 0, 8 bytes
  kIdentity,          // GET_DESCRIPTOR, string descriptor 3
  kDeviceDescriptor,  // GET_DESCRIPTOR, device
  kConfigDescriptor,  // GET_DESCRIPTOR, configuration 0
  kLanguages,         // GET_DESCRIPTOR, string descriptor 0
  kUnsupported,       // anything else: the key stalls it
};

RequestClass ClassifyRequest(const SetupPacket& setup);

// The key's own transfers (link blocks and identity) are the ones that faults
// apply to and that an external key answers.
inline bool IsKeyTransfer(RequestClass request) {
  return request == RequestClass::kLinkOut || request == RequestClass::kLinkIn ||
         request == RequestClass::kIdentity;
}

// 18-byte device descriptor: vendor KEY_VENDOR_ID, product 0x0002.
std::array<uint8_t, 18> DeviceDescriptor(uint16_t bcd_device);
// Configuration descriptor with its one interface (no endpoints).
std::vector<uint8_t> ConfigurationDescriptor();
// String descriptor 0: the language list (US English).
std::array<uint8_t, 4> LanguageDescriptor();

struct DeviceAddress {
  int bus = 1;
  int devnum = 2;
  std::string port;  // the sysfs name of the device, e.g. "1-998"
};

// sysfs path of the device inside the testbed, e.g. "/sys/devices/usb1/1-998".
std::string SysfsPath(const DeviceAddress& address);
// /dev node, e.g. "/dev/bus/usb/001/002".
std::string DeviceNode(const DeviceAddress& address);
// The umockdev device record that makes libusb see the key.
std::string DeviceRecord(const DeviceAddress& address, uint16_t bcd_device);

}  // namespace korvelin::keysim
