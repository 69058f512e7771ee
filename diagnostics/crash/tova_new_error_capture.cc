#include "diagnostics/crash/tova_new_error_capture.h"

#include <new>

#include "diagnostics/crash/tova_crash_log.h"
#include "diagnostics/crash/tova_crash_sub_capture.h"

#define TOVA_CRASH_LOG_FILE "tova_new_error_capture"

namespace avbase::crash {
namespace {

std::new_handler g_previous_new_handler = nullptr;
AllocationFailure g_failure;

}  // namespace

const AllocationFailure& LastAllocationFailure() { return g_failure; }

bool NewErrorCapture::Setup(std::string&) {
  const std::new_handler current = std::get_new_handler();
  if (current != &TovaNewErrorHandler) g_previous_new_handler = current;
  std::set_new_handler(&TovaNewErrorHandler);
  return true;
}

NewErrorCapture::~NewErrorCapture() {
  if (!installed) return;
  // Our handler goes, also when there was none before it.
  if (std::get_new_handler() == &TovaNewErrorHandler) std::set_new_handler(g_previous_new_handler);
  g_previous_new_handler = nullptr;
  installed = false;
}

// Claims nothing and writes nothing: keeps the frames and lets the
// allocation fail in the standard way.
void TovaNewErrorHandler() {
  g_failure.count = 0;
  g_failure.tid = plat::crash::CurrentTid();
  g_failure.count = CollectCurrentFrames(g_failure.frames, plat::crash::kMaxCurrentFrames, 1);
  const std::new_handler previous = g_previous_new_handler;
  g_previous_new_handler = nullptr;
  if (previous) {
    previous();
    std::set_new_handler(previous);
  } else {
    std::set_new_handler(nullptr);
  }
}

}  // namespace avbase::crash
