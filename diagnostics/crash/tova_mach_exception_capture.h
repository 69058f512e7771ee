#pragma once
// Crash type 3. Without Mach exceptions, it prepares what turns a kernel
// fault into an exception type: alternate signal stacks on the installing
// thread and on every thread that names itself, and the classification of
// the fault in the signal handler.
#include <string>

#include "diagnostics/crash/tova_darwin_crash_capture.h"

namespace avbase::crash {

class MachExceptionCapture : public DarwinCrashSubCapture {
 public:
  ~MachExceptionCapture() override;
  CrashType GetCrashType() override { return kCrashTypeMachException; }
  bool Setup(std::string& error) override;

 private:
  bool armed_ = false;  // not under a debugger
};

}  // namespace avbase::crash
