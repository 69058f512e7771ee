#pragma once
// Test pictures with four colour quadrants and a corner marker, frames made
// from them, and probes of read-backs.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/media/lynx_video_frame.h"

namespace avcore {
namespace scene_test {

struct Rgb {
  int r, g, b;
};

// Quadrants: top-left red, top-right green, bottom-left blue, bottom-right
// white; an 8x8 yellow marker in the top-left corner. Rows top first, RGBA.
constexpr int kWidth = 64;
constexpr int kHeight = 32;
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255},
    kYellow{255, 255, 0};
std::vector<uint8_t> Picture();

// Frames of the picture.
lynx::VideoFrame* I420Frame();                 // memory, full-range BT.601
lynx::VideoFrame* NV12PixelBufferFrame();      // '420f' pixel buffer
lynx::VideoFrame* ARGBPixelBufferFrame();      // 'BGRA' pixel buffer
// Memory frames, rows top first as an application lays them: ABGR (bytes R,
// G, B, A) and ARGB (bytes B, G, R, A).
lynx::VideoFrame* ABGRMemoryFrame();
lynx::VideoFrame* ARGBMemoryFrame();

// Probes at the picture positions of a w x h picture: (fx, fy) fractions from the top left.
// `rows_bottom_first`: GL read-back order.
Rgb Probe(const std::vector<uint8_t>& rgba, int w, int h, float fx, float fy, bool rows_bottom_first);
// Checks the four quadrants and the marker; mirrored swaps left and right.
::testing::AssertionResult Upright(const std::vector<uint8_t>& rgba, int w, int h,
                                   bool rows_bottom_first, bool mirrored = false);

}  // namespace scene_test
}  // namespace avcore
