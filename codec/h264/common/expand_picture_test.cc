#include "codec/h264/common/expand_picture.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

// A plane with a border of `border` on every side, samples random.
struct BorderedPlane {
  // The declaration order matters: stride is initialised from the first three members, and the
  // size of buf from stride.
  int width, height, border, stride;
  std::vector<uint8_t> buf;
  // The stride is rounded up to 16 and 16 more are added, so each row ends in at least 16 guard
  // bytes of 0xEE. Width 33 with border 32 needs 97, which becomes 112 + 16 = 128.
  BorderedPlane(int w, int h, int b, uint32_t seed)
      : width(w), height(h), border(b), stride((w + 2 * b + 15) / 16 * 16 + 16), buf(stride * (h + 2 * b), 0xEE) {
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) At(x, y) = static_cast<uint8_t>(rng());
  }
  uint8_t& At(int x, int y) { return buf[(border + y) * stride + border + x]; }
  uint8_t* Origin() { return &At(0, 0); }
  // Every border sample equals the nearest plane sample; bytes beyond the
  // border are untouched.
  ::testing::AssertionResult Check() {
    // The two ranges cover the whole buffer, since x runs to the end of the stride and not just to
    // the end of the border.
    for (int y = -border; y < height + border; ++y)
      for (int x = -border; x < stride - border; ++x) {
        const uint8_t got = At(x, y);
        uint8_t want = 0xEE;
        if (x < width + border) {
          const int cx = x < 0 ? 0 : (x >= width ? width - 1 : x);
          const int cy = y < 0 ? 0 : (y >= height ? height - 1 : y);
          want = At(cx, cy);
        }
        if (got != want)
          return ::testing::AssertionFailure() << "at (" << x << ", " << y << ") got " << int(got) << " want " << int(want);
      }
    return ::testing::AssertionSuccess();
  }
};

TEST(ExpandPictureTest, BordersReplicateTheNearestSample) {
  struct Case {
    PExpandPictureFunc fn;
    int border, w, h;
  };
  const Case cases[] = {{ExpandPictureLuma_c, 32, 16, 16}, {ExpandPictureLuma_c, 32, 48, 7},
                        {ExpandPictureLuma_c, 32, 1, 1},   {ExpandPictureLuma_c, 32, 33, 1},
                        {ExpandPictureChroma_c, 16, 8, 8}, {ExpandPictureChroma_c, 16, 24, 1},
                        {ExpandPictureChroma_c, 16, 3, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.border) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    BorderedPlane p(c.w, c.h, c.border, 1234 + c.w);
    // Distinct corners.
    p.At(0, 0) = 1;
    p.At(c.w - 1, 0) = 2;
    p.At(0, c.h - 1) = 3;
    // In one-row or one-column planes corners coincide and the last write wins; in the 1x1 case
    // the sample ends as 4. Check reads the plane afterwards, so this does no harm.
    p.At(c.w - 1, c.h - 1) = 4;
    c.fn(p.Origin(), p.stride, c.w, c.h);
    EXPECT_TRUE(p.Check());
  }
}

TEST(ExpandPictureTest, ReferencingPictureChoosesChromaForm) {
  // Records which chroma entry ran.
  static int calls[2];
  // A lambda without captures converts to a plain function pointer; it can still count because
  // calls is static.
  static PExpandPictureFunc entry0 = [](uint8_t* d, int32_t s, int32_t w, int32_t h) {
    ++calls[0];
    ExpandPictureChroma_c(d, s, w, h);
  };
  static PExpandPictureFunc entry1 = [](uint8_t* d, int32_t s, int32_t w, int32_t h) {
    ++calls[1];
    ExpandPictureChroma_c(d, s, w, h);
  };
  const PExpandPictureFunc chroma[2] = {entry0, entry1};
  struct Case {
    int w, h, entry0, entry1;
  };
  // The counts are 2 because U and V each make one call. Widths 16 and 30 lie below 32 and bypass
  // both entries.
  for (const Case& c : {Case{16, 16, 0, 0}, Case{48, 32, 2, 0}, Case{64, 16, 0, 2}, Case{30, 2, 0, 0}}) {
    SCOPED_TRACE(c.w);
    calls[0] = calls[1] = 0;
    BorderedPlane y(c.w, c.h, 32, 1), u(c.w / 2, c.h / 2, 16, 2), v(c.w / 2, c.h / 2, 16, 3);
    uint8_t* data[3] = {y.Origin(), u.Origin(), v.Origin()};
    const int32_t strides[3] = {y.stride, u.stride, v.stride};
    ExpandReferencingPicture(data, c.w, c.h, strides, ExpandPictureLuma_c, chroma);
    EXPECT_EQ(calls[0], c.entry0);
    EXPECT_EQ(calls[1], c.entry1);
    EXPECT_TRUE(y.Check());
    EXPECT_TRUE(u.Check());
    EXPECT_TRUE(v.Check());
  }
}

}  // namespace
