#pragma once
// Collects the voice-effect engine's log lines while alive. Test binaries
// that include this keep the engine quiet otherwise.
#include "audio/effects/aem_log.h"
#include "testing/log_callback_capture.h"

namespace aem_test {

using AemLogCapture = test_support::LogCallbackCapture<&aem_set_log_callback>;

inline const bool kAemQuietByDefault = aem_set_log_callback(&AemLogCapture::Quiet) == 0;

}  // namespace aem_test
