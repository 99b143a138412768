// Where a dispatched request failed: the stage code (key/failure_causes.h)
// that a dispatch's result and report come to. The stage of one operation
// result is StageOfResult (key/operations/result_codes.h).
//
// Threading: a pure function, callable from any thread.
#pragma once

#include "key/viviro.h"

namespace korvelin {

// The stage code of a request whose dispatch returned `result` and filled
// `report`; kStageNone unless `result` is 20022.
int DispatchStage(int result, const DispatchReport& report);

}  // namespace korvelin
