/*
 * Wraps the platform layer's thread id and naming calls and the pthread handle functions, turning
 * a null name into an empty one before passing it on.
 */
#include "foundation/rtc_base/thread_identity.h"

#include "platform/thread/thread.h"

namespace rtc {

PlatformThreadId CurrentThreadId() {
  return static_cast<PlatformThreadId>(plat::CurrentThreadId());
}

PlatformThreadRef CurrentThreadRef() { return pthread_self(); }

bool IsThreadRefEqual(const PlatformThreadRef& a, const PlatformThreadRef& b) {
  return pthread_equal(a, b) != 0;
}

void SetCurrentThreadName(const char* name) {
  plat::SetCurrentThreadName(name ? name : "");
}

}  // namespace rtc
