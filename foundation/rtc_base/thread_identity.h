#pragma once
// Identity of the calling thread: numeric id, handle and name.
#include <pthread.h>

#include <cstdint>

namespace rtc {

using PlatformThreadId = uint32_t;
using PlatformThreadRef = pthread_t;

// Kernel thread id of the calling thread.
PlatformThreadId CurrentThreadId();

// pthread handle of the calling thread.
PlatformThreadRef CurrentThreadRef();

bool IsThreadRefEqual(const PlatformThreadRef& a, const PlatformThreadRef& b);

// Names the calling thread; names longer than the kernel allows are kept whole
// for the thread-name lookups of the platform layer.
void SetCurrentThreadName(const char* name);

}  // namespace rtc
