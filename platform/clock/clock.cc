/*
 * Reads the monotonic and wall clocks and turns wall-clock microseconds into local time text. The
 * formatter and the offset lookup both get their calendar fields through LocalTm, which rounds
 * down to whole seconds; the milliseconds are then the non-negative remainder. A time that cannot
 * be converted gives an empty string or an offset of 0.
 */
#include "platform/clock/clock.h"

#include <time.h>

#include <cstdio>

namespace plat {
namespace {

// Floor division, so that times before 1970 keep positive milliseconds.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// False when localtime_r fails, for example when the year does not fit tm_year.
bool LocalTm(int64_t wall_micros, struct tm* out) {
  const time_t seconds = static_cast<time_t>(FloorDiv(wall_micros, 1000000));
  return localtime_r(&seconds, out) != nullptr;
}

void AppendNumber(std::string* out, long value, int width) {
  char text[32];
  snprintf(text, sizeof(text), "%0*ld", width, value);
  *out += text;
}

}  // namespace

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t WallClockMicros() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

long LocalUtcOffsetSeconds(int64_t wall_micros) {
  struct tm t{};
  if (!LocalTm(wall_micros, &t)) return 0;
  return t.tm_gmtoff;
}

std::string FormatLocalTime(const std::string& pattern, int64_t wall_micros) {
  struct tm t{};
  if (!LocalTm(wall_micros, &t)) return std::string();
  // For -1000 the floor is -1 second, so 999000 microseconds remain and this gives 999.
  const long millis = static_cast<long>(wall_micros - FloorDiv(wall_micros, 1000000) * 1000000) / 1000;
  std::string out;
  out.reserve(pattern.size() + 8);
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '\'') {
      // Quoted text; '' stands for one quote.
      size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '\'') {
        out += '\'';
        i = j + 1;
        continue;
      }
      while (j < pattern.size()) {
        if (pattern[j] == '\'') {
          if (j + 1 < pattern.size() && pattern[j + 1] == '\'') {
            out += '\'';
            j += 2;
            continue;
          }
          break;
        }
        out += pattern[j++];
      }
      // Steps past the closing quote; an unclosed quote has copied the rest of the pattern and
      // ends the loop here.
      i = j + 1;
      continue;
    }
    // Only a whole run of one character is matched: yyyyMMdd splits into three fields, while yy is
    // copied unchanged.
    size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    const std::string token = pattern.substr(i, run);
    if (token == "yyyy") {
      AppendNumber(&out, t.tm_year + 1900L, 4);
    } else if (token == "MM") {
      AppendNumber(&out, t.tm_mon + 1L, 2);
    } else if (token == "dd") {
      AppendNumber(&out, t.tm_mday, 2);
    } else if (token == "HH") {
      AppendNumber(&out, t.tm_hour, 2);
    } else if (token == "hh") {
      // Hours 0 and 12 both show as 12, and 13 as 01.
      AppendNumber(&out, t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12, 2);
    } else if (token == "mm") {
      AppendNumber(&out, t.tm_min, 2);
    } else if (token == "ss") {
      AppendNumber(&out, t.tm_sec, 2);
    } else if (token == "SSS") {
      AppendNumber(&out, millis, 3);
    } else if (token == "Z") {
      const long offset = t.tm_gmtoff;
      const long magnitude = offset < 0 ? -offset : offset;
      // The sign is written apart, because an offset of -1800 has zero hours and would lose it:
      // -0030.
      out += offset < 0 ? '-' : '+';
      AppendNumber(&out, magnitude / 3600, 2);
      AppendNumber(&out, magnitude % 3600 / 60, 2);
    } else {
      out += token;
    }
    i += run;
  }
  return out;
}

}  // namespace plat
