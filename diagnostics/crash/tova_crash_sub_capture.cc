/*
 * Hands out the capture object for a numeric crash type, so that callers asking for the same type
 * share one instance while any of them holds it. CreateSubCapture first looks for a living
 * instance in a registry of weak references; on a miss it constructs the class for that type, runs
 * its Setup and registers it if that succeeded. A test hook can name one type whose Setup is made
 * to fail.
 */
#include "diagnostics/crash/tova_crash_sub_capture.h"

#include <map>
#include <memory>
#include <mutex>

#include "diagnostics/crash/tova_crash_log.h"
#include "diagnostics/crash/tova_mach_exception_capture.h"
#include "diagnostics/crash/tova_new_error_capture.h"
#include "diagnostics/crash/tova_nsexception_capture.h"
#include "diagnostics/crash/tova_signal_interrupt_capture.h"

#define TOVA_CRASH_LOG_FILE "tova_crash_sub_capture"

namespace avbase::crash {
namespace {

// Never keeps a sub-capture alive; hands out one still alive elsewhere.
std::map<CrashType, std::weak_ptr<DarwinCrashSubCapture>>& Registry() {
  // Allocated once and never deleted, so the map stays usable while other static objects are
  // destroyed at exit.
  static auto* registry = new std::map<CrashType, std::weak_ptr<DarwinCrashSubCapture>>;
  return *registry;
}

std::atomic<int32_t> g_failing_type{-1};

// Fails Setup for tests, as a platform call would.
template <typename Capture>
class Failing : public Capture {
 public:
  bool Setup(std::string& error) override {
    error = "forced failure";
    return false;
  }
};

template <typename Capture>
std::shared_ptr<DarwinCrashSubCapture> Make(bool fail) {
  if (fail) return std::make_shared<Failing<Capture>>();
  return std::make_shared<Capture>();
}

}  // namespace

std::atomic<bool> g_classifier_enabled{false};

int32_t FailingSubCaptureType() { return g_failing_type.load(); }

std::shared_ptr<DarwinCrashSubCapture> CreateSubCapture(int32_t type, std::string* error) {
  auto& registry = Registry();
  auto found = registry.find(static_cast<CrashType>(type));
  if (found != registry.end()) {
    if (std::shared_ptr<DarwinCrashSubCapture> live = found->second.lock()) {
      TOVA_CRASH_LOG(1, "Create capture for crash type:%d from crash", type);
      return live;
    }
    registry.erase(found);
  }
  // The cast folds both bounds into one test: -1 becomes 4294967295 and is turned away just like
  // 4, which leaves 0 to 3. `error` is not written on this path.
  if (static_cast<uint32_t>(type) > 3) {
    TOVA_CRASH_LOG(4, "Can not found capture for crash type: %d", type);
    return nullptr;
  }
  // The hook's default of -1 cannot match here, since only 0 to 3 get this far.
  const bool fail = FailingSubCaptureType() == type;
  std::shared_ptr<DarwinCrashSubCapture> capture;
  switch (type) {
    case kCrashTypeSignal: capture = Make<SignalInterruptCapture>(fail); break;
    case kCrashTypeNewError: capture = Make<NewErrorCapture>(fail); break;
    case kCrashTypeNSException: capture = Make<NSExceptionCapture>(fail); break;
    default: capture = Make<MachExceptionCapture>(fail); break;
  }
  std::string local;
  capture->installed = capture->Setup(local);
  // A failed capture is dropped without a registry entry, so the next call for the type runs Setup
  // again on a new object. The text goes through `local` because `error` may be null while the log
  // still needs it.
  if (!capture->installed) {
    TOVA_CRASH_LOG(4, "Setup capture for crash type: %d ERROR! %s", type, local.c_str());
    if (error) *error = local;
    return nullptr;
  }
  TOVA_CRASH_LOG(2, "Create capture for crash type:%d SUCCESS", type);
  registry[static_cast<CrashType>(type)] = capture;
  return capture;
}

namespace testing {
void SetFailingSubCaptureType(int32_t type) { g_failing_type.store(type); }
}  // namespace testing

}  // namespace avbase::crash
