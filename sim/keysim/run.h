// One keysim run: the emulated bus with its keys, the control socket, the
// command and whatever it leaves behind, from start to teardown.
//
// Runs on the main thread, which must not have started other threads: the
// signals that the run handles are blocked before the bus starts its
// thread.
#pragma once

#include <string>

#include "sim/keysim/options.h"

namespace korvelin::keysim {

inline constexpr int kFailureStatus = 125;  // keysim itself failed

// Runs the command with its keys and returns the exit status: the command's, or
// kFailureStatus, or 126/127 when the command could not be started. Error
// messages go to standard error.
int RunCommandWithKeys(Options options);

// Writes "korvelin-keysim: TEXT" to standard error.
void PrintError(const std::string& text);

}  // namespace korvelin::keysim
