#pragma once
// What the sub-captures share: the claim bookkeeping of the handlers and the
// factory's registry.
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "diagnostics/crash/tova_darwin_crash_capture.h"

namespace avbase::crash {

// After a won claim: this thread handles the crash (signal-safe).
void NoteCrashClaimed();
// The claimant finished, recorded or not (signal-safe).
void NoteCrashHandled();
// Thread of the last claim; 0 before any.
pid_t CrashClaimThread();
// Waits, with nanosleep, until the claimant finished or `limitMs` passed.
void WaitForCrashHandled(int64_t limitMs);

// Frames of a signal's context, or of the calling thread from its caller's
// frame on (leaving out `skip`). When the frame-pointer walk misses every
// filter module (it enters a system library built without frame pointers
// and stops), the stack is searched for the next frame record and walked
// from there. Signal-safe.
size_t CollectContextFrames(const void* context, uint64_t* out, size_t max);
size_t CollectCurrentFrames(uint64_t* out, size_t max, size_t skip);

// Set while the fault classification is installed.
extern std::atomic<bool> g_classifier_enabled;

// The sub-capture type whose Setup fails on purpose (tests), -1 for none.
int32_t FailingSubCaptureType();

}  // namespace avbase::crash
