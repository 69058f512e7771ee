/*
 * Formats printf arguments into a string, using a 512-byte stack array for short text and an
 * exactly sized string otherwise.
 */
#include "audio/device/ios/ios_log.h"

#include <cstdio>

namespace webrtc {

std::string IosLogFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[512];
  va_list copy;
  // The first pass uses up its list, so the second needs the untouched args.
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string out;
  if (n < 0) {
    out.clear();
  } else if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, n);
  } else {
    out.resize(n + 1);
    vsnprintf(out.data(), out.size(), format, args);
    out.resize(n);
  }
  va_end(args);
  return out;
}

}  // namespace webrtc
