#pragma once
// Log lines of the iOS audio layer: "<Audio> [IOS] [Func:name] message".
#include <cstdarg>
#include <string>

#include "foundation/rtc_base/logging.h"

#define IOS_AUDIO_LOG(sev, func) RTC_LOG(sev) << "<Audio> [IOS] [Func:" << (func) << "] "

namespace webrtc {

// printf into a string.
std::string IosLogFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace webrtc
