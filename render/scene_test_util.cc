/*
 * Builds one test picture in several frame layouts and checks where its colours end up in RGBA
 * output. Picture supplies the RGBA pixels, and the frame builders convert or reorder them into
 * planar YUV, pixel buffers or plain memory, so the frames show the same image. Upright then
 * samples an RGBA result through Probe and compares a few spots with the colours Picture painted
 * there. The spot positions and the painted layout depend on each other, so a change to one needs
 * a change to the other.
 */
#include <gtest/gtest.h>

#include "render/scene_test_util.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

namespace avcore {
namespace scene_test {

// Tightly packed R, G, B, A bytes with the top row first. The quadrants differ in colour, so a
// flip, a mirror or a quarter turn moves a colour to a wrong place.
std::vector<uint8_t> Picture() {
  std::vector<uint8_t> p(kWidth * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool left = x < kWidth / 2, top = y < kHeight / 2;
      Rgb c = top ? (left ? kRed : kGreen) : (left ? kBlue : kWhite);
      // Overrides the red of the top-left corner, so a probe for red has to land outside these 8 x
      // 8 pixels.
      if (x < 8 && y < 8) c = kYellow;
      uint8_t* px = &p[(y * kWidth + x) * 4];
      px[0] = static_cast<uint8_t>(c.r);
      px[1] = static_cast<uint8_t>(c.g);
      px[2] = static_cast<uint8_t>(c.b);
      px[3] = 255;
    }
  }
  return p;
}

lynx::VideoFrame* I420Frame() {
  const std::vector<uint8_t> rgba = Picture();
  const int strides[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
  auto* f = new lynx::VideoFrame(kWidth, kHeight, strides, I420, 0, 0);
  uint8_t* y = f->data_;
  // The planes lie back to back without padding. Quarter-size chroma planes are right only while
  // both dimensions are even.
  uint8_t* u = y + kWidth * kHeight;
  uint8_t* v = u + kWidth * kHeight / 4;
  // libyuv names formats by little-endian word, so its ABGR is R, G, B, A in memory. J420 is
  // full-range.
  libyuv::ABGRToJ420(rgba.data(), kWidth * 4, y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth, kHeight);
  return f;
}

lynx::VideoFrame* NV12PixelBufferFrame() {
  const std::vector<uint8_t> rgba = Picture();
  std::vector<uint8_t> y(kWidth * kHeight), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4);
  libyuv::ABGRToJ420(rgba.data(), kWidth * 4, y.data(), kWidth, u.data(), kWidth / 2, v.data(),
                     kWidth / 2, kWidth, kHeight);
  plat::PixelBuffer* b = plat::PixelBuffer::Create(plat::PixelFormat::kNV12FullRange, kWidth, kHeight);
  b->LockBaseAddress(0);
  // The buffer's rows may be padded, so the copy steps by its own bytes per row, not by the width.
  libyuv::CopyPlane(y.data(), kWidth, b->BaseAddressOfPlane(0),
                    static_cast<int>(b->BytesPerRowOfPlane(0)), kWidth, kHeight);
  libyuv::MergeUVPlane(u.data(), kWidth / 2, v.data(), kWidth / 2, b->BaseAddressOfPlane(1),
                       static_cast<int>(b->BytesPerRowOfPlane(1)), kWidth / 2, kHeight / 2);
  b->UnlockBaseAddress(0);
  const int strides[4] = {static_cast<int>(b->BytesPerRowOfPlane(0)),
                          static_cast<int>(b->BytesPerRowOfPlane(1)), 0, 0};
  return new lynx::VideoFrame(b, kWidth, kHeight, NV12, strides, 0, 0);
}

lynx::VideoFrame* ARGBPixelBufferFrame() {
  const std::vector<uint8_t> rgba = Picture();
  plat::PixelBuffer* b = plat::PixelBuffer::Create(plat::PixelFormat::kBGRA, kWidth, kHeight);
  b->LockBaseAddress(0);
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = b->BaseAddressOfPlane(0) + y * b->BytesPerRowOfPlane(0);
    for (int x = 0; x < kWidth; ++x) {
      const uint8_t* s = &rgba[(y * kWidth + x) * 4];
      // Swaps red and blue: a red pixel 255, 0, 0, 255 is stored as 0, 0, 255, 255.
      row[x * 4 + 0] = s[2];
      row[x * 4 + 1] = s[1];
      row[x * 4 + 2] = s[0];
      row[x * 4 + 3] = s[3];
    }
  }
  b->UnlockBaseAddress(0);
  const int strides[4] = {static_cast<int>(b->BytesPerRowOfPlane(0)), 0, 0, 0};
  return new lynx::VideoFrame(b, kWidth, kHeight, ARGB, strides, 0, 0);
}

namespace {

lynx::VideoFrame* MemoryFrame(ImageFormat format) {
  const std::vector<uint8_t> rgba = Picture();
  const int size = kWidth * kHeight * 4;
  auto* data = static_cast<uint8_t*>(std::malloc(size));
  std::memcpy(data, rgba.data(), static_cast<size_t>(size));
  // 32-bit strides count pixels.
  const int strides[4] = {kWidth, 0, 0, 0};
  if (format == ARGB) {
    for (int i = 0; i < size; i += 4) std::swap(data[i], data[i + 2]);
  }
  return new lynx::VideoFrame(data, size, kWidth, kHeight, strides, format, 0, 0);
}

}  // namespace

lynx::VideoFrame* ABGRMemoryFrame() { return MemoryFrame(ABGR); }
lynx::VideoFrame* ARGBMemoryFrame() { return MemoryFrame(ARGB); }

// fx and fy are fractions from the top left and must stay below 1, or the index leaves the row or
// the image. With h = 8, fy = 0.25 gives row 2, or row 5 when rows come bottom first.
Rgb Probe(const std::vector<uint8_t>& rgba, int w, int h, float fx, float fy, bool rows_bottom_first) {
  const int x = static_cast<int>(fx * w);
  int y = static_cast<int>(fy * h);
  if (rows_bottom_first) y = h - 1 - y;
  const uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
  return Rgb{p[0], p[1], p[2]};
}

::testing::AssertionResult Upright(const std::vector<uint8_t>& rgba, int w, int h,
                                   bool rows_bottom_first, bool mirrored) {
  struct Spot {
    float fx, fy;
    Rgb want;
    const char* name;
  };
  const float l = mirrored ? 0.75f : 0.25f, r = mirrored ? 0.25f : 0.75f;
  // Scaled by the picture's width, so the probe stays inside the marker when the output has
  // another size.
  const float m = mirrored ? 1.0f - 2.0f / kWidth : 2.0f / kWidth;
  const Spot spots[] = {{l, 0.3f, kRed, "top-left"},      {r, 0.3f, kGreen, "top-right"},
                        {l, 0.75f, kBlue, "bottom-left"}, {r, 0.75f, kWhite, "bottom-right"},
                        {m, 2.0f / kHeight, kYellow, "marker"}};
  std::ostringstream errors;
  for (const Spot& s : spots) {
    const Rgb got = Probe(rgba, w, h, s.fx, s.fy, rows_bottom_first);
    // Leaves room for YUV rounding: for a wanted 255, 231 passes and 230 fails.
    if (std::abs(got.r - s.want.r) > 24 || std::abs(got.g - s.want.g) > 24 ||
        std::abs(got.b - s.want.b) > 24) {
      errors << s.name << " is (" << got.r << ", " << got.g << ", " << got.b << "), wants ("
             << s.want.r << ", " << s.want.g << ", " << s.want.b << "); ";
    }
  }
  // Misses are gathered first, so one failure names each wrong spot.
  if (errors.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << errors.str();
}

}  // namespace scene_test
}  // namespace avcore
