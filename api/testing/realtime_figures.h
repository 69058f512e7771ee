#pragma once
// What the real-time congestion runs share: the shaped uplink they push
// through and the reading of figures from log lines. Header only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// Writes a Y4M clip of `frames` pictures of textured noise (a moving ramp
// with noise of +-24), for the camera to loop: coded, it needs far more than
// the synthetic pattern, so the encoder fills the rate it is given.
inline bool WriteNoiseY4m(const std::string& path, int width, int height, int frames) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n", width, height);
  uint64_t state = 0x5eed;
  auto next = [&state] {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(cw) * ch, 128);
  bool ok = true;
  for (int n = 0; n < frames && ok; ++n) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int ramp = 64 + (x + y + 4 * n) % 128;
        frame[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(ramp + static_cast<int>(next() % 49) - 24);
      }
    }
    ok = std::fputs("FRAME\n", f) >= 0 && std::fwrite(frame.data(), 1, frame.size(), f) == frame.size();
  }
  return std::fclose(f) == 0 && ok;
}

}  // namespace api_testing
