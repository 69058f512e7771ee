/*
 * Splits milliseconds into seconds and nanoseconds for nanosleep: 1500 gives 1 s and 500000000 ns.
 */
#include "foundation/rtc_base/sleep.h"

#include <time.h>

namespace webrtc {

void SleepMs(int msecs) {
  timespec request;
  request.tv_sec = msecs / 1000;
  request.tv_nsec = static_cast<long>(msecs % 1000) * 1000000;
  nanosleep(&request, nullptr);
}

}  // namespace webrtc
