// The backend of a key simulated inside keysim: a korvelin::sim::SimulatedKey,
// with its memory optionally loaded from a file when the key is plugged and
// saved back when it is unplugged (or keysim ends).
#pragma once

#include <memory>
#include <string>

#include "sim/keysim/key_backend.h"
#include "sim/keysim/options.h"

namespace korvelin::keysim {

// Null with a reason in `error` when the memory file exists but cannot be
// loaded.
std::unique_ptr<KeyBackend> MakeSimulatedBackend(const SimulatedKeyOption& key_option,
                                                 std::string* error);

}  // namespace korvelin::keysim
