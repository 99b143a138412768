// Test support for the key operations: one client operation against a
// simulated key, with the standard request of every operation code and what
// the key's own meanings say it must answer or store.
//
// Only test programs include this header. A KeyRun owns its key, link,
// record and output area and wires a KeyContext to them; it is neither
// copied nor moved, since the context points into it. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "key/viviro.h"
#include "key/wire.h"
#include "sim/key_functions.h"
#include "sim/sim_link.h"
#include "sim/simulated_key.h"

namespace korvelin::testing {

inline constexpr uint32_t kOlderSerial = 871439;
inline constexpr uint32_t kNewerSerial = 871440;
inline constexpr uint8_t kKeyModel = 3;
inline constexpr uint16_t kRefreshingBcd = 0x0400;
inline constexpr uint8_t kOutputFill = 0xEE;  // what the output area holds before a run

struct KeyRun {
  explicit KeyRun(uint32_t serial, uint32_t rand_state = 0x2468ACE1, uint32_t noise_seed = 1,
                  uint16_t bcd = kRefreshingBcd)
      : key(serial, kKeyModel, bcd, noise_seed) {
    link.key = &key;
    param.Serial = serial;
    param.Model = kKeyModel;
    param.Password = sim::SimulatedKey::kDefaultPassword;
    param.HostID = sim::SimulatedKey::kDefaultHostId;
    for (std::size_t i = 0; i < kDataSize; ++i) param.Data[i] = static_cast<uint8_t>(i * 29 + 7);
    out.fill(kOutputFill);
    ctx.Param = &param;
    ctx.OutData = out.data();
    ctx.RandState = rand_state;
    sim::AttachSimLink(&ctx, &link);
  }
  KeyRun(const KeyRun&) = delete;
  KeyRun& operator=(const KeyRun&) = delete;

  int Run() { return VUZAKernelEntry(&ctx); }

  std::vector<std::array<uint8_t, 8>> OutBlocks() const {
    std::vector<std::array<uint8_t, 8>> blocks;
    for (const sim::LinkTransfer& t : link.trace) {
      if (t.out) blocks.push_back(t.data);
    }
    return blocks;
  }

  sim::SimulatedKey key;
  sim::SimLink link;
  KeyParam param{};
  std::array<uint8_t, kOutputSize> out{};
  KeyContext ctx{};
};

// The request each operation code gets in the tests: addresses and counts
// that pass the checks on both key generations and reach several frames.
inline void SetStandardRequest(KeyParam* param, uint8_t op) {
  param->OpCode = op;
  param->VokAddr = 0;
  param->VokBytes = 0;
  switch (op) {
    case 2:
      param->VokAddr = 17;
      param->VokBytes = 45;
      break;
    case 3:
      param->VokAddr = 120;
      param->VokBytes = 45;
      break;
    case 4:
      param->VokBytes = 37;
      break;
    case 13:
      param->VokAddr = 3000;
      param->VokBytes = 41;
      break;
    case 14:
      param->VokAddr = 3020;
      param->VokBytes = 21;
      break;
    case 15:
    case 16:
      param->VokAddr = 0x0305;  // only the low byte counts
      break;
    case 17:
    case 18:
      param->VokAddr = 0x7710;
      break;
    case 21:
      param->Data[0] = 9;  // new model
      break;
    case 25:
      param->VokAddr = 999;  // ignored: the write goes to 256
      param->VokBytes = 20;
      break;
    case 62:
      param->Data[0] = sim::kSubCodeXor;
      param->Data[1] = 0x3C;
      param->Data[2] = 21;  // InLen
      param->Data[3] = 30;  // OutLen
      break;
    case 64:
      param->VokBytes = 16;
      break;
    default:
      param->VokBytes = 7;  // ignored by every other operation
      break;
  }
}

// What the key must hold and the client must see after a successful run of
// the standard request, starting from `memory` (the key's memory before).
struct Expected {
  int result = 0;
  bool traffic = true;
  int exchanges = 1;  // KernelEntry calls that reach the key
  std::array<uint8_t, kOutputSize> out{};
  std::vector<uint8_t> memory;
  uint8_t model = kKeyModel;
  std::size_t identity_requests = 0;
};

inline Expected ExpectedOutcome(const KeyParam& p, const std::vector<uint8_t>& memory,
                                uint16_t bcd = kRefreshingBcd) {
  Expected e;
  e.out.fill(kOutputFill);
  e.memory = memory;
  const bool newer = IsNewerKey(p.Serial);
  const uint8_t* d = p.Data;
  auto store = [&](std::size_t at, const uint8_t* bytes, std::size_t n) {
    std::memcpy(e.memory.data() + at, bytes, n);
  };
  auto answer = [&](const uint8_t* bytes, std::size_t n) { std::memcpy(e.out.data(), bytes, n); };
  const std::size_t refresh = bcd == kRefreshingBcd ? 1 : 0;
  switch (p.OpCode) {
    case 1:
    case 8:
      if (p.OpCode == 8 && !newer) {
        e.traffic = false;
        break;
      }
      e.out[0] = 0xAA;
      e.out[1] = 0x55;
      break;
    case 2:
      answer(memory.data() + p.VokAddr, p.VokBytes);
      break;
    case 13:
      answer(memory.data() + 1024 + p.VokAddr, p.VokBytes);
      break;
    case 3:
      store(p.VokAddr, d, p.VokBytes);
      e.identity_requests = refresh;
      break;
    case 14:
      store(1024 + p.VokAddr, d, p.VokBytes);
      break;
    case 25:
      store(256, d, p.VokBytes);
      break;
    case 6:
      store(204, d, 2);
      e.identity_requests = refresh;
      break;
    case 7:
      if (newer) {
        const uint8_t swapped[4] = {d[2], d[3], d[0], d[1]};
        store(200, swapped, 4);
      } else {
        store(206, d, 2);
      }
      e.identity_requests = refresh;
      break;
    case 10:
      store(203, d, 1);
      e.identity_requests = refresh;
      break;
    case 21:
      if (!newer) {
        e.traffic = false;
        break;
      }
      store(248, d, 1);
      e.model = d[0] & 0x0F;
      e.identity_requests = refresh;
      break;
    case 26:
      store(240, d, 8);
      e.identity_requests = refresh;
      break;
    case 4:
      StoreLe32(e.out.data(), sim::KeyDigest(p.Serial, p.Model, d, p.VokBytes));
      break;
    case 5:
      e.out[0] = static_cast<uint8_t>(bcd);
      e.out[1] = static_cast<uint8_t>(bcd >> 8);
      break;
    case 9:
      e.out[0] = p.Model;
      break;
    case 11:
      StoreLe32(e.out.data(), p.Serial);
      break;
    case 15:
    case 16: {
      const std::size_t window = (p.OpCode - 14) * 256 + (p.VokAddr & 0xFF);
      sim::WindowTransform(p.OpCode == 16, p.Serial, memory.data() + window, d, e.out.data());
      sim::WindowTransform(p.OpCode == 16, p.Serial, memory.data() + window, d + 8,
                           e.out.data() + 8);
      e.exchanges = 2;
      break;
    }
    case 17:
      e.memory[768 + (p.VokAddr & 0xFF)] += 1;
      break;
    case 18:
      e.memory[1027 + (p.VokAddr & 0xFF)] = 0;
      break;
    case 20:
    case 45:
      answer(memory.data() + 240, 8);
      break;
    case 22:
      e.out[0] = memory[203];
      break;
    case 30:
      answer(memory.data() + 204, 2);
      break;
    case 60:
      answer(memory.data() + 224, 16);
      break;
    case 61:
      e.out[0] = 0;
      store(224, d, 16);
      break;
    case 62: {
      const uint8_t in_len = d[2];
      const uint8_t out_len = d[3];
      std::vector<uint8_t> in;
      if (in_len >= 1 && in_len <= 252) in.assign(d + 4, d + 4 + in_len);
      if (out_len >= 1 && out_len <= 252) {
        const std::vector<uint8_t> a = sim::SubCodeAnswer(p.Serial, d[0], d[1], in, out_len);
        answer(a.data(), a.size());
      } else {
        e.identity_requests = refresh;
      }
      break;
    }
    case 64: {
      const uint32_t digest =
          sim::KeyDigest(p.Serial, static_cast<uint8_t>(p.HostID ^ 0xA5), d, 16);
      for (int i = 0; i < 4; ++i) e.out[i] = static_cast<uint8_t>(digest >> (8 * (3 - i)));
      break;
    }
    default:
      e.result = 18000;
      e.traffic = false;
      break;
  }
  return e;
}

// Operation codes that reach the key with the standard request, on the given
// generation.
inline std::vector<uint8_t> KeyOperations(uint32_t serial) {
  std::vector<uint8_t> ops = {1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 13, 14, 15,
                              16, 17, 18, 20, 22, 25, 26, 30, 45, 60, 61, 62, 64};
  if (IsNewerKey(serial)) {
    ops.push_back(8);
    ops.push_back(21);
  }
  return ops;
}

}  // namespace korvelin::testing
