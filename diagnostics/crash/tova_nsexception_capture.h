#pragma once
// Crash type 2: exceptions nothing caught, through std::set_terminate.
#include <string>

#include "diagnostics/crash/tova_darwin_crash_capture.h"

namespace avbase::crash {

class NSExceptionCapture : public DarwinCrashSubCapture {
 public:
  ~NSExceptionCapture() override;
  CrashType GetCrashType() override { return kCrashTypeNSException; }
  bool Setup(std::string& error) override;
};

// The terminate handler.
void TovaNSExceptionHandler();

// Name and reason of the exception in flight: the demangled type and
// what(), "(null)" for other types; "unknown" and "terminate called without
// an active exception" without one.
void DescribeCurrentException(std::string* name, std::string* reason, bool* isBadAlloc);

}  // namespace avbase::crash
