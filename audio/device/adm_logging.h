#pragma once
// Prefix of the audio device's log lines: "<A><DM> [address] [Func:name] ".
#include "foundation/rtc_base/logging.h"

#define ADM_LOG_PREFIX(obj, func) \
  "<A><" "DM" "> [" << static_cast<const void*>(obj) << "] [Func:" << (func) << "] "

// A line of this object's prefix at the given severity (LS_INFO, ...).
#define ADM_LOG(sev, func) RTC_LOG(sev) << ADM_LOG_PREFIX(this, func)
