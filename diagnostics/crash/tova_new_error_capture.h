#pragma once
// Crash type 1: allocation failures. The new-handler keeps the failing
// thread's frames and puts the previous handler back, so that
// std::bad_alloc is thrown; a crash is recorded (as type 1, with those
// frames) only when that exception ends the process.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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

// Frames of the last allocation failure, kept by the new-handler.
struct AllocationFailure {
  pid_t tid = 0;
  size_t count = 0;
  uint64_t frames[plat::crash::kMaxCurrentFrames] = {};
};
const AllocationFailure& LastAllocationFailure();

}  // namespace avbase::crash
