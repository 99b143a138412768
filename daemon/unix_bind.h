// Binding a Unix socket to a path that every user may reach.
//
// A new socket file takes mode 0777 less the file-creation mask, so binding
// with the mask cleared gives mode 0777 without a chmod afterwards, which
// would go through the path and follow whatever someone put there in
// between.
//
// Threading: the file-creation mask is the process's; call during start-up,
// before other threads create files.
#pragma once

#include <sys/socket.h>

namespace korvelin {

// Binds `fd` to `path` (at most 107 bytes) with mode 0777; `length` is the
// address length to give bind, 0 for the whole address. 0, or -1 with errno
// set (ENAMETOOLONG for a path that does not fit).
int BindForEveryone(int fd, const char* path, socklen_t length = 0);

}  // namespace korvelin
