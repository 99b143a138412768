// Sockets handed over by the service manager (socket activation): the
// documented protocol of LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, with
// the passed descriptors from 3 on.
//
// The daemon then uses those sockets as they are: it never binds, unlinks
// or changes their paths, and a removed socket file ends nothing (the
// service manager owns it).
//
// Threading: start-up only, before any other thread exists (it changes the
// environment).
#pragma once

#include <string>

namespace korvelin {

// The names the unit gives the sockets (FileDescriptorName=).
inline constexpr char kDatagramSocketName[] = "u.daemon";
inline constexpr char kStreamSocketName[] = "u.stream";

struct ListenedSockets {
  int datagram = -1;  // the request socket, SOCK_DGRAM
  int stream = -1;    // the stream endpoint, SOCK_STREAM
};

// Takes the sockets passed to this process: 1 when some were (each a Unix
// socket, told apart by type; a name, when given, must not be the other
// type's; close-on-exec from now on), 0 when none were meant for this process, -1 with what is
// wrong in `problem`. The variables are removed from the environment
// either way, so that nothing the daemon might start takes them for its
// own.
int TakeListenedSockets(ListenedSockets* sockets, std::string* problem);

}  // namespace korvelin
