#pragma once
// Log lines of the encoder layer:
// "<Video:encoder> [Class:address] [Tag:tag] message".
#include "foundation/rtc_base/logging.h"

#define VENC_LOG(sev, tag, cls, self) \
  RTC_LOG(sev) << "<Video:encoder> [" << cls << ":" << static_cast<const void*>(self) << "] [Tag:" << tag << "] "
