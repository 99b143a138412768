// The key mutex, brix_global_sem: the one process-wide mutex that serialises
// all work on the keys (discovery, the key table and every transfer of an
// operation). The daemon's key worker holds it around each dispatch. State
// that only key work touches is GUARDED_BY it and functions that do key work
// REQUIRE it, so clang's thread-safety analysis checks that every caller
// holds it.
//
// Declared here, in key/'s base, so that each part can name it; an inline
// variable, so that no part has to define it.
#pragma once

#include "key/sync/static_mutex.h"

namespace korvelin {

inline constinit StaticMutex brix_global_sem;

}  // namespace korvelin
