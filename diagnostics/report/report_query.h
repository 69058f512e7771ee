#pragma once
// The query-string form of an event report.
#include <string>

#include "diagnostics/report/report_value.h"

namespace diagnostics {

// Percent-encodes UTF-8 text: letters, digits and "-._~/?" stay, every other
// byte becomes "%" and two upper-case hexadecimal digits.
std::string PercentEncode(const std::string& text);

// "key=value" pairs joined by "&", in ascending byte order of the keys. A map
// value gives one pair per entry keyed "key[inner]", an array one pair per
// element keyed "key[]", a null the encoded key alone; scalars are written in
// their text form (ReportValue::Text).
std::string EncodeReportQuery(const ReportDict& report);

}  // namespace diagnostics
