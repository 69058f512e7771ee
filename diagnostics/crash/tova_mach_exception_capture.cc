/*
 * Arms the signal handler's fault classification: Setup prepares the alternate stacks and then
 * enables the classifier, and the destructor undoes this only if Setup got that far.
 */
#include "diagnostics/crash/tova_mach_exception_capture.h"

#include "diagnostics/crash/tova_crash_log.h"
#include "diagnostics/crash/tova_crash_sub_capture.h"
#include "platform/crash/crash.h"

#define TOVA_CRASH_LOG_FILE "tova_mach_exception_capture"

namespace avbase::crash {

bool MachExceptionCapture::Setup(std::string& error) {
  if (plat::crash::IsDebuggerAttached()) {
    TOVA_CRASH_LOG(2, "Debug running, skip mach exception");
    // Still a success, with the text as the reason: armed_ stays false, so the destructor leaves
    // the classifier and the stack setting alone.
    error = "Debug running, skip mach exception";
    return true;
  }
  TOVA_CRASH_LOG(2, "Install Mach Exception handler");
  plat::crash::EnsureAltStackForThisThread();
  plat::crash::SetAltStackOnThreadStart(true);
  g_classifier_enabled.store(true);
  armed_ = true;
  return true;
}

MachExceptionCapture::~MachExceptionCapture() {
  if (!installed) return;
  if (armed_) {
    g_classifier_enabled.store(false);
    plat::crash::SetAltStackOnThreadStart(false);
    armed_ = false;
  }
  TOVA_CRASH_LOG(2, "Mach exception handlers uninstalled");
  installed = false;
}

}  // namespace avbase::crash
