#pragma once
// Crash type 1: allocation failures. The new-handler stays installed and,
// at each failure, keeps the failing thread's frames together with the
// std::bad_alloc that failure throws (its own, or the previous handler's);
// a crash is recorded as type 1, with those frames, only when that very
// exception ends the process.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "diagnostics/crash/tova_darwin_crash_capture.h"
#include "platform/crash/crash.h"

namespace avbase::crash {

class NewErrorCapture : public DarwinCrashSubCapture {
 public:
  ~NewErrorCapture() override;
  CrashType GetCrashType() override { return kCrashTypeNewError; }
  bool Setup(std::string& error) override;
};

void TovaNewErrorHandler();

// The last allocation failure of a thread, kept by the new-handler.
struct AllocationFailure {
  pid_t tid = 0;
  size_t count = 0;
  uint64_t frames[plat::crash::kMaxCurrentFrames] = {};
  // The std::bad_alloc thrown for it; null when a handler before ours
  // returned (and the allocation was tried again).
  std::exception_ptr exception;
};
// The calling thread's; an empty record before its first failure.
const AllocationFailure& LastAllocationFailure();

}  // namespace avbase::crash
