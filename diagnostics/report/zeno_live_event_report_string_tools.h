#pragma once
// Time-stamp and JSON text helpers of the event reports.
#include <string>

#include "diagnostics/report/report_value.h"

class ZenoLiveEventReportStringTools {
 public:
  // `value` as pretty-printed JSON text in UTF-8. Doubles are written so that
  // they read back exactly; a non-finite double, which JSON cannot hold, is
  // written as null, and bytes that are not UTF-8 become U+FFFD.
  static std::string idObjectToJson(const diagnostics::ReportValue& value);
  // Milliseconds since the Unix epoch, rounded, in decimal.
  static std::string getCurrentzTimeStamp();
  // The local time as "yyyy-MM-dd HH:mm:ss SSS" (24-hour clock).
  static std::string getCurrentTimeFormat();
};
