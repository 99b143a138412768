// The probe over the in-memory bus: which attached devices become slots of
// the key table, and where the walk ends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/memory_bus.h"

namespace korvelin {
namespace {

using testing::KeyTable;
using testing::MemoryBus;
using testing::MemoryDevice;

constexpr uint8_t kModel = 3;

int Probe(std::string* printed = nullptr) {
  StaticMutexLock lock(&brix_global_sem);
  ::testing::internal::CaptureStdout();
  const int result = probe_viviro();
  const std::string out = ::testing::internal::GetCapturedStdout();
  if (printed != nullptr) *printed = out;
  return result;
}

TEST(Probe, RecordsKeysThatAnswerWithAWholeIdentity) {
  MemoryBus bus;
  KeyTable table;
  MemoryDevice& other = bus.AddDevice(0x1D6B, kKeyProductId);
  MemoryDevice& short_identity = bus.AddKey(871500, kModel);
  short_identity.identity_bytes = 7;
  MemoryDevice& failed_transfer = bus.AddKey(871501, kModel);
  failed_transfer.identity_bytes = -9;
  bus.AddKey(900000, 12);
  bus.AddKey(871439, kModel);

  ASSERT_EQ(Probe(), 2);
  // All four keys were asked at once; the slots follow the list's order.
  EXPECT_EQ(bus.identify_batches, std::vector<std::size_t>{4});
  EXPECT_EQ(other.identity_requests, 0);
  EXPECT_EQ(short_identity.identity_requests, 1);
  EXPECT_EQ(short_identity.references, 0);
  EXPECT_EQ(table.Slot(0).device, bus.devices[3].device());
  EXPECT_EQ(table.Slot(0).serial, 900000u);
  EXPECT_EQ(table.Slot(0).model, 12);
  EXPECT_EQ(table.Slot(1).serial, 871439u);
  EXPECT_EQ(table.Slot(2).device, nullptr);
}

TEST(Probe, AnUnopenableKeyEndsTheWalkWithZero) {
  MemoryBus bus;
  KeyTable table;
  bus.AddKey(871500, kModel);
  bus.AddKey(871501, kModel).open_fails = true;
  MemoryDevice& after = bus.AddKey(871502, kModel);

  std::string printed;
  EXPECT_EQ(Probe(&printed), 0);
  EXPECT_EQ(printed, "Null device\n");
  EXPECT_EQ(bus.identify_batches, std::vector<std::size_t>{3});
  EXPECT_EQ(after.identity_requests, 0);
  // The key recorded before the walk ended stays in its slot.
  EXPECT_EQ(table.Slot(0).serial, 871500u);
  EXPECT_EQ(table.Slot(1).device, nullptr);
}

TEST(Probe, FillsAtMostEverySlotAndSkipsMissingOnes) {
  MemoryBus bus;
  KeyTable table;
  for (uint32_t i = 0; i <= kKeySlots; ++i) bus.AddKey(871440 + i, kModel);

  ASSERT_EQ(Probe(), static_cast<int>(kKeySlots));
  EXPECT_EQ(table.Slot(kKeySlots - 1).serial, 871440 + kKeySlots - 1);
  EXPECT_EQ(bus.devices[kKeySlots].identity_requests, 0);
  EXPECT_EQ(bus.identify_batches, std::vector<std::size_t>{kKeySlots});

  // A slot that could not be allocated is passed over, and the last key
  // that fits takes the slot after it.
  {
    StaticMutexLock lock(&brix_global_sem);
    p_viviro_table[1] = nullptr;
  }
  std::string printed;
  ASSERT_EQ(Probe(&printed), static_cast<int>(kKeySlots) - 1);
  EXPECT_EQ(printed, "null device 1\n");
  EXPECT_EQ(bus.identify_batches.back(), kKeySlots - 1);
  EXPECT_EQ(table.Slot(0).serial, 871440u);
  EXPECT_EQ(table.Slot(2).serial, 871441u);
  EXPECT_EQ(bus.devices[kKeySlots - 1].identity_requests, 1);
}

// A key is asked only while a slot is free for it, as when the keys were
// asked one after the other: keys that do not answer leave slots free for
// the keys after them, which are then asked in a second round.
TEST(Probe, AsksTheKeysAfterTheFirstRoundOnlyForSlotsLeftFree) {
  MemoryBus bus;
  KeyTable table;
  for (uint32_t i = 0; i < kKeySlots + 3; ++i) bus.AddKey(871440 + i, kModel);
  bus.devices[3].identity_bytes = 7;
  bus.devices[10].identity_bytes = -9;

  ASSERT_EQ(Probe(), static_cast<int>(kKeySlots));
  EXPECT_EQ(bus.identify_batches, (std::vector<std::size_t>{kKeySlots, 2}));
  EXPECT_EQ(table.Slot(3).serial, 871444u);
  EXPECT_EQ(table.Slot(kKeySlots - 1).serial, 871440 + kKeySlots + 1);
  EXPECT_EQ(bus.devices[kKeySlots + 1].identity_requests, 1);
  EXPECT_EQ(bus.devices[kKeySlots + 2].identity_requests, 0);
  for (const MemoryDevice& d : bus.devices) {
    const bool recorded = d.identity_requests == 1 && d.identity_bytes == 8;
    EXPECT_EQ(d.references, recorded ? 1 : 0) << d.key->serial();
  }
}

TEST(Probe, HoldsOneReferencePerRecordedKey) {
  MemoryBus bus;
  KeyTable table;
  bus.AddKey(871500, kModel);
  bus.AddKey(871501, kModel);
  for (int round = 0; round < 3; ++round) ASSERT_EQ(Probe(), 2);
  EXPECT_EQ(bus.devices[0].references, 1);
  EXPECT_EQ(bus.devices[1].references, 1);

  bus.devices[1].open_fails = true;
  EXPECT_EQ(Probe(), 0);
  EXPECT_EQ(bus.devices[0].references, 1);
  EXPECT_EQ(bus.devices[1].references, 0);
}

TEST(Probe, ReportsABusItCannotRead) {
  MemoryBus bus;
  KeyTable table;
  bus.AddKey(871500, kModel);
  bus.AddKey(871501, kModel).descriptor_result = -1;
  bus.AddKey(871502, kModel);

  std::string printed;
  EXPECT_EQ(Probe(&printed), -1);
  EXPECT_EQ(printed, "\nCouldn't retrieve descriptors\n");
  EXPECT_EQ(bus.identify_batches, std::vector<std::size_t>{1});
  EXPECT_EQ(table.Slot(0).serial, 871500u);
  EXPECT_EQ(bus.devices[2].identity_requests, 0);

  bus.list_result = -99;
  EXPECT_EQ(Probe(&printed), -99);
  EXPECT_NE(printed.find("USB FS SUPPORT"), std::string::npos);
  EXPECT_EQ(table.Slot(0).device, nullptr);  // reset before the bus was asked
  EXPECT_EQ(bus.devices[0].references, 0);
}

}  // namespace
}  // namespace korvelin
