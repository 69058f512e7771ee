#include "diagnostics/crash/tova_new_error_capture.h"

#include <atomic>
#include <exception>
#include <new>

#include "diagnostics/crash/tova_crash_log.h"
#include "diagnostics/crash/tova_crash_sub_capture.h"

#define TOVA_CRASH_LOG_FILE "tova_new_error_capture"

namespace avbase::crash {
namespace {

std::atomic<std::new_handler> g_previous_new_handler{nullptr};
thread_local AllocationFailure t_failure;

}  // namespace

const AllocationFailure& LastAllocationFailure() { return t_failure; }

bool NewErrorCapture::Setup(std::string&) {
  const std::new_handler current = std::get_new_handler();
  if (current != &TovaNewErrorHandler) g_previous_new_handler.store(current);
  std::set_new_handler(&TovaNewErrorHandler);
  return true;
}

NewErrorCapture::~NewErrorCapture() {
  if (!installed) return;
  // Our handler goes, also when there was none before it.
  if (std::get_new_handler() == &TovaNewErrorHandler) {
    std::set_new_handler(g_previous_new_handler.load());
  }
  g_previous_new_handler.store(nullptr);
  installed = false;
}

// Claims nothing and writes nothing: keeps the frames, gives the previous
// handler its turn and otherwise fails the allocation in the standard way.
void TovaNewErrorHandler() {
  AllocationFailure& failure = t_failure;
  failure.exception = nullptr;
  failure.tid = plat::crash::CurrentTid();
  failure.count = CollectCurrentFrames(failure.frames, plat::crash::kMaxCurrentFrames, 1);
  try {
    if (const std::new_handler previous = g_previous_new_handler.load()) {
      previous();  // returns when it made memory available: new tries again
      return;
    }
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
    failure.exception = std::current_exception();
    throw;
  }
}

}  // namespace avbase::crash
