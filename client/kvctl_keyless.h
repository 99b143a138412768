// The kvctl subcommands that name no key: `keys` reads the USB bus itself
// (through key/key_listing.h, no daemon involved), `status` asks the daemon
// whether it answers. Both print their result (text or JSON, as the command
// asks) and return kvctl's exit status.
//
// Threading: called once from kvctl's main thread.
#pragma once

#include "client/kvctl_args.h"

namespace korvelin::kvctl {

// Lists the attached keys: USB bus and address, serial number, model and
// bcdDevice, or why a key does not answer its identity request.
int ListKeys(const Command& command);

// Sends a request of kind 99, which a living daemon answers with -1, and
// reports the socket's path and mode and the round trip in microseconds.
int ShowStatus(const Command& command);

}  // namespace korvelin::kvctl
