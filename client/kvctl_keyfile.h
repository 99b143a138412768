// `kvctl keyfile new`: writes a new envelope key file that the daemon and
// the clients of its group accept, so that a source build has one command
// for what the package does at installation.
//
// Threading: runs once in kvctl's main thread.
#pragma once

#include "client/kvctl_args.h"

namespace korvelin::kvctl {

// Writes 32 random hex digits and a line end to the command's key file (the
// default one when none is given), creating its directory with mode 0755
// when missing. The file is owned by the caller; mode 0600, or 0640 with
// the command's group. An existing file is left alone. Prints what it did
// and returns an exit status: kExitOk, kExitUsage (unknown group) or
// kExitKeyFile (the file exists or cannot be written).
int NewKeyFile(const Command& c);

}  // namespace korvelin::kvctl
