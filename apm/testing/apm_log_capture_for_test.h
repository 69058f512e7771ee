#pragma once
// Collects the engine's log lines while alive (the process-wide callback).
// Test binaries that include this keep the engine quiet otherwise.
#include "apm/corvan_apm.h"
#include "testing/log_callback_capture.h"

namespace apm_test {

using ApmLogCapture = test_support::LogCallbackCapture<&CorvanAP_SetLogCallback>;

inline const bool kApmQuietByDefault = CorvanAP_SetLogCallback(&ApmLogCapture::Quiet) == 0;

}  // namespace apm_test
