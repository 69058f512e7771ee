#pragma once
// Push-URL helpers: the expiry time stamp of an "auth_key" parameter, the
// seconds a URL has left against network time, and number checks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class TovaLiveURLTools {
 public:
  // The first "-" field of the last "auth_key=" value when it is an integer,
  // else -1 (also for a URL without "auth_key").
  static int64_t getPushURLTimestamp(const std::string& url);
  // Seconds left: the time stamp minus getCurrentTimeStamp() when the time
  // stamp is 1 or more; otherwise the time stamp itself (-1 or 0), without
  // asking for the time.
  static int64_t getPushURLValidTime(const std::string& url);
  // Now in Unix seconds: the first positive of up to three network times,
  // else the local clock.
  static int64_t getCurrentTimeStamp();
  // After optional leading white space, an integer (a float) that runs to
  // the end of the text.
  static bool isPureInteger(const std::string& text);
  static bool isPureFloat(const std::string& text);
  // Sends one GET to the page set below (2 s time-out) and waits for it;
  // returns the local date either way. No page (the default): no request.
  static std::chrono::system_clock::time_point getInternetDate();
  static void setInternetDatePage(const std::string& url);
  // Returns the network-time object to its initial values.
  static void destory();

  // The network time (ms) that getCurrentTimeStamp asks; empty restores
  // NtpNetWorkTime.
  static void setTimeSourceForTesting(std::function<int64_t()> network_ms);
};
