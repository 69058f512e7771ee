#pragma once
// What the overlay tests share: the main queue pumped by the test thread, a
// stepped clock, fixed panel figures, and PNGs under the build tree.
#include <memory>
#include <string>

#include "diagnostics/overlay/overlay_clock.h"
#include "platform/canvas2d/canvas2d.h"

namespace diagnostics::overlay_testing {

// Runs the main queue until it has nothing due (bounded).
void PumpMain();
// Writes a render to test-artifacts/overlay/<name> in the build tree.
void SavePng(const plat::canvas2d::Bitmap& bitmap, const std::string& name);
// Local wall time of today's hh:mm:ss, in microseconds.
int64_t LocalWallMicros(int hour, int minute, int second);

bool IsRed(const plat::Color& c);
bool IsGreen(const plat::Color& c);
bool IsDark(const plat::Color& c);
// Pixels of `bmp` in the device rectangle that satisfy `pred`.
template <typename Pred>
int CountPixels(const plat::canvas2d::Bitmap& bmp, int x0, int y0, int x1, int y1, Pred pred) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += pred(bmp.At(x, y)) ? 1 : 0;
  }
  return n;
}

}  // namespace diagnostics::overlay_testing
