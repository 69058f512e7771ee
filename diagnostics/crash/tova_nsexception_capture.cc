/*
 * Records an uncaught C++ exception from the terminate handler and then ends the process. Setup
 * installs the handler and keeps the one it found. When it runs, the handler claims the crash,
 * describes the exception, records it as an allocation failure or as an exception, and goes to
 * EndProcess, which gives the kept handler its turn before aborting.
 */
#include "diagnostics/crash/tova_nsexception_capture.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <typeinfo>

#include "diagnostics/crash/tova_crash_log.h"
#include "diagnostics/crash/tova_crash_sub_capture.h"
#include "diagnostics/crash/tova_new_error_capture.h"
#include "platform/crash/crash.h"

#define TOVA_CRASH_LOG_FILE "tova_nsexception_capture"

namespace avbase::crash {
namespace {

std::terminate_handler g_previous_exception_handler = nullptr;
uint64_t g_exception_frames[plat::crash::kMaxCurrentFrames];

void RestoreExceptionHandler() {
  // A handler set after ours is left in place, and the kept one stays too, since that later
  // handler may still call ours.
  if (std::get_terminate() != &TovaNSExceptionHandler) return;
  std::set_terminate(g_previous_exception_handler);
  g_previous_exception_handler = nullptr;
}

// The previous handler, or the standard end.
[[noreturn]] void EndProcess() {
  const std::terminate_handler previous = g_previous_exception_handler;
  // A previous handler that returns falls through to abort. Our own address is refused, as calling
  // it would recurse.
  if (previous && previous != &TovaNSExceptionHandler) previous();
  RestoreExceptionHandler();
  abort();
}

}  // namespace

void DescribeCurrentException(std::string* name, std::string* reason, bool* isBadAlloc) {
  *isBadAlloc = false;
  std::exception_ptr current = std::current_exception();
  if (!current) {
    *name = "unknown";
    *reason = "terminate called without an active exception";
    return;
  }
  const std::type_info* type = abi::__cxa_current_exception_type();
  *name = type ? type->name() : "unknown";
  if (type) {
    int status = 0;
    // Turns St9bad_alloc into std::bad_alloc, for example. The buffer comes from malloc and is
    // ours to free; free accepts the null of a failed call.
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    if (demangled && status == 0) *name = demangled;
    free(demangled);
  }
  try {
    // Throwing it again gives access to what(). bad_alloc is caught before its base
    // std::exception, or the flag would stay false.
    std::rethrow_exception(current);
  } catch (const std::bad_alloc& e) {
    *isBadAlloc = true;
    *reason = e.what();
  } catch (const std::exception& e) {
    *reason = e.what();
  } catch (...) {
    *reason = "(null)";
  }
}

bool NSExceptionCapture::Setup(std::string&) {
  const std::terminate_handler current = std::get_terminate();
  // A repeated Setup finds our own handler current and must not keep it as the previous one.
  if (current != &TovaNSExceptionHandler) g_previous_exception_handler = current;
  std::set_terminate(&TovaNSExceptionHandler);
  return true;
}

NSExceptionCapture::~NSExceptionCapture() {
  if (!installed) return;
  RestoreExceptionHandler();
  installed = false;
}

void TovaNSExceptionHandler() {
  if (!TryMarkCrashHappened()) {
    TOVA_CRASH_LOG(4, "TovaNSExceptionHandler::already had crash happend");
    EndProcess();
  }
  NoteCrashClaimed();
  std::string name;
  std::string reason;
  bool badAlloc = false;
  DescribeCurrentException(&name, &reason, &badAlloc);
  const std::string line =
      "TovaNSExceptionHandler::exception happend with name: " + name + ", reason: " + reason;
  AddCrashLogLine(line.c_str());

  bool recorded = false;
  const AllocationFailure& failure = LastAllocationFailure();
  // The pointers are equal only for the same exception object, so a failure that was caught
  // earlier does not claim a later, separate bad_alloc. The frames recorded are those kept at the
  // failure, not the ones here.
  if (badAlloc && failure.count > 0 && failure.exception &&
      failure.exception == std::current_exception()) {
    // The allocation failure the new-handler saw ends the process.
    AddCrashLogLine("TovaNewErrorHandler::new error happend");
    recorded = RecordCrash(kCrashTypeNewError, failure.frames, failure.count, "");
  } else {
    const std::string text =
        "Application Specific Information:\n*** Terminating app due to uncaught exception '" +
        name + "', reason: '" + reason + "'\n";
    const size_t count =
        CollectCurrentFrames(g_exception_frames, plat::crash::kMaxCurrentFrames, 1);
    recorded = RecordCrash(kCrashTypeNSException, g_exception_frames, count, text.c_str());
  }
  NoteCrashHandled();
  // When nothing was recorded, the claim is given up before the process ends.
  if (!recorded) ClearCrashHappened();
  EndProcess();
}

}  // namespace avbase::crash
