#pragma once
// What the real-time congestion runs share: the shaped uplink they push
// through and the reading of figures from log lines. Header only.
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/rt-test-server/link_shaper.h"

namespace api_testing {

// The runs' uplink: `rate_kbps` with 40 ms delay and 1 % loss.
inline rtts::LinkSettings ShapedUplink(double rate_kbps) {
  rtts::LinkSettings link;
  link.rate_kbps = rate_kbps;
  link.delay_ms = 40;
  link.loss = 0.01;
  return link;
}

// The number after `key` in `line`, when the key is there.
inline bool NumberAfter(const std::string& line, const char* key, double* out) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return false;
  const char* p = line.c_str() + at + std::strlen(key);
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  if (end == p) return false;
  *out = v;
  return true;
}

}  // namespace api_testing
