// Whether a file or directory that a process acts on (a key file, the access
// policy, the runtime directory) can only have been put there by someone the
// process trusts: whoever else may write it could make the process use a
// key, rules or a socket of their choosing.
//
// Threading: reentrant.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace korvelin {

inline constexpr int kTrusted = 0;
inline constexpr int kTrustedWrongOwner = 1;      // owned by a user not trusted
inline constexpr int kTrustedOthersMayWrite = 2;  // its group or every user may write it

// Judges what fstat or lstat told of the file: it must be owned by root or
// by `owner` (pass 0 when root alone is trusted) and writable by no group
// and no other user. kTrusted, or the first check that failed; each caller
// words the refusal for its own file.
inline int CheckTrustedFile(const struct stat& info, uid_t owner) {
  if (info.st_uid != 0 && info.st_uid != owner) return kTrustedWrongOwner;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return kTrustedOthersMayWrite;
  return kTrusted;
}

}  // namespace korvelin
