#pragma once
// Where a task or message was posted: function name and "file:line".
#include <string>

namespace rtc {

class Location {
 public:
  // "Unknown" in both fields.
  Location();
  // Both texts must be static.
  Location(const char* function_name, const char* file_and_line);
  Location(const Location&) = default;
  Location& operator=(const Location&) = default;

  const char* function_name() const { return function_name_; }
  const char* file_and_line() const { return file_and_line_; }

  // "function@file:line", at most 255 characters.
  std::string ToString() const;

 private:
  const char* function_name_;
  const char* file_and_line_;
};

}  // namespace rtc

#define RTC_LOCATION_STRINGIFY_(x) #x
#define RTC_LOCATION_STRINGIFY(x) RTC_LOCATION_STRINGIFY_(x)
// A location named `function` at the current file and line.
#define RTC_FROM_HERE_WITH_FUNCTION(function) \
  ::rtc::Location(function, __FILE__ ":" RTC_LOCATION_STRINGIFY(__LINE__))
#define RTC_FROM_HERE RTC_FROM_HERE_WITH_FUNCTION(__FUNCTION__)
