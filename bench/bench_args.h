#pragma once
// Command-line reading shared by the bench programs.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace bench_args {

// A whole decimal integer within [lo, hi].
inline bool ParseInt(const char* text, int64_t lo, int64_t hi, int64_t* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace bench_args
