/*
 * Joins two borrowed C strings into a label through a fixed 256-byte buffer; a longer text is cut.
 */
#include "foundation/rtc_base/location.h"

#include <cstdio>

namespace rtc {

Location::Location() : function_name_("Unknown"), file_and_line_("Unknown") {}

Location::Location(const char* function_name, const char* file_and_line)
    : function_name_(function_name), file_and_line_(file_and_line) {}

std::string Location::ToString() const {
  char buf[256];
  buf[0] = '\0';
  // A formatting error gives an empty text.
  if (snprintf(buf, sizeof(buf), "%s@%s", function_name_, file_and_line_) < 0)
    buf[0] = '\0';
  buf[sizeof(buf) - 1] = '\0';
  return buf;
}

}  // namespace rtc
