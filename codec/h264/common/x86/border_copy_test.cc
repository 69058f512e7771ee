// Border expansion and block copies: the vector forms write exactly the
// portable forms' bytes, and the initialisers install them by feature word.
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/block_copy.h"
#include "codec/h264/common/cpu.h"
#include "codec/h264/common/expand_picture.h"
#include "codec/h264/common/func_list.h"
#include "codec/h264/testing/kernel_harness.h"

namespace {

// A plane with `border` samples on every side, origin 16-byte aligned and
// stride a multiple of 16, as the picture store allocates it; the bytes
// around the border are part of the buffer so stray writes show.
class BorderedPlane {
 public:
  BorderedPlane(int width, int height, int border, uint32_t seed)
      : width_(width), height_(height), border_(border), stride_((width + 2 * border + 16 + 15) / 16 * 16) {
    buf_.resize(static_cast<size_t>(stride_) * (height + 2 * border + 2) + 96);
    const uintptr_t start = reinterpret_cast<uintptr_t>(buf_.data()) + static_cast<uintptr_t>(stride_ + border + 16);
    origin_ = reinterpret_cast<uint8_t*>((start + 15) & ~uintptr_t{15}) + static_cast<ptrdiff_t>(border) * stride_;
    std::mt19937 rng(seed);
    for (int y = -border - 1; y < height + border + 1; ++y)
      for (int x = -border - 8; x < width + border + 8; ++x) At(x, y) = static_cast<uint8_t>(rng());
    // Four distinct corners.
    At(0, 0) = 1;
    At(width - 1, 0) = 2;
    At(0, height - 1) = 3;
    At(width - 1, height - 1) = 4;
  }
  uint8_t& At(int x, int y) { return origin_[static_cast<ptrdiff_t>(y) * stride_ + x]; }
  uint8_t* Origin() { return origin_; }
  int stride() const { return stride_; }
  // The first difference from `o` over the plane, its border and 1 row and 8
  // columns beyond it.
  ::testing::AssertionResult SameAs(BorderedPlane& o) {
    for (int y = -border_ - 1; y < height_ + border_ + 1; ++y)
      for (int x = -border_ - 8; x < width_ + border_ + 8; ++x)
        if (At(x, y) != o.At(x, y))
          return ::testing::AssertionFailure() << "(" << x << ", " << y << "): " << int(At(x, y)) << " vs "
                                               << int(o.At(x, y));
    return ::testing::AssertionSuccess();
  }

 private:
  int width_, height_, border_, stride_;
  std::vector<uint8_t> buf_;
  uint8_t* origin_;
};

std::vector<h264test::KernelLevel> Levels(std::initializer_list<const char*> names) {
  std::vector<h264test::KernelLevel> out;
  for (const auto& level : h264test::AllLevels())
    for (const char* name : names)
      if (std::string(level.name) == name) out.push_back(level);
  return out;
}

class ExpandSse2Test : public h264test::KernelLevelTest {};

// Every admitted width and height gives the portable form's buffer, byte for
// byte (border, corners and the untouched bytes beyond).
TEST_P(ExpandSse2Test, EqualsPortableForm) {
  struct Case {
    const char* name;
    PExpandPictureFunc vec, portable;
    int border;
    std::vector<int> widths;
  };
  const Case cases[] = {
      {"luma", ExpandPictureLuma_sse2, ExpandPictureLuma_c, 32, {16, 32, 48, 64, 176}},
      {"chroma aligned", ExpandPictureChromaAlign_sse2, ExpandPictureChroma_c, 16, {16, 32, 48, 88 + 8}},
      {"chroma unaligned", ExpandPictureChromaUnalign_sse2, ExpandPictureChroma_c, 16, {16, 24, 40, 48, 88}},
  };
  for (const Case& c : cases)
    for (int w : c.widths)
      for (int h : {1, 2, 17, 36}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h));
        BorderedPlane got(w, h, c.border, static_cast<uint32_t>(w * 100 + h)),
            want(w, h, c.border, static_cast<uint32_t>(w * 100 + h));
        c.vec(got.Origin(), got.stride(), w, h);
        c.portable(want.Origin(), want.stride(), w, h);
        ASSERT_TRUE(got.SameAs(want));
        // Corner blocks hold their corner sample.
        const int b = c.border;
        for (int k = 1; k <= b; ++k) {
          ASSERT_EQ(got.At(-k, -b + k - 1), got.At(0, 0));
          ASSERT_EQ(got.At(w - 1 + k, -b + k - 1), got.At(w - 1, 0));
          ASSERT_EQ(got.At(-k, h + b - k), got.At(0, h - 1));
          ASSERT_EQ(got.At(w - 1 + k, h + b - k), got.At(w - 1, h - 1));
        }
      }
}

// Which chroma entry a picture takes with the vector forms installed, and
// the bytes against a portable expansion of the same picture.
TEST_P(ExpandSse2Test, ReferencingPictureRoutesChromaWithVectorForms) {
  SVaroFuncPtrList table{};
  InitExpandPictureFunc(&table, Flags());
  ASSERT_EQ(table.pfExpandLuma, ExpandPictureLuma_sse2);
  ASSERT_EQ(table.pfExpandChroma[0], ExpandPictureChromaUnalign_sse2);
  ASSERT_EQ(table.pfExpandChroma[1], ExpandPictureChromaAlign_sse2);
  static int calls[2];
  static PExpandPictureFunc installed[2];
  installed[0] = table.pfExpandChroma[0];
  installed[1] = table.pfExpandChroma[1];
  const PExpandPictureFunc counting[2] = {[](uint8_t* d, int32_t s, int32_t w, int32_t h) {
                                            ++calls[0];
                                            installed[0](d, s, w, h);
                                          },
                                          [](uint8_t* d, int32_t s, int32_t w, int32_t h) {
                                            ++calls[1];
                                            installed[1](d, s, w, h);
                                          }};
  const PExpandPictureFunc portable[2] = {ExpandPictureChroma_c, ExpandPictureChroma_c};
  struct Case {
    int w, h, entry0, entry1;
  };
  for (const Case& c : {Case{16, 16, 0, 0}, Case{48, 32, 2, 0}, Case{64, 16, 0, 2}, Case{80, 48, 2, 0}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    calls[0] = calls[1] = 0;
    BorderedPlane y(c.w, c.h, 32, 1), u(c.w / 2, c.h / 2, 16, 2), v(c.w / 2, c.h / 2, 16, 3);
    BorderedPlane y2(c.w, c.h, 32, 1), u2(c.w / 2, c.h / 2, 16, 2), v2(c.w / 2, c.h / 2, 16, 3);
    uint8_t* data[3] = {y.Origin(), u.Origin(), v.Origin()};
    uint8_t* data2[3] = {y2.Origin(), u2.Origin(), v2.Origin()};
    const int32_t strides[3] = {y.stride(), u.stride(), v.stride()};
    ExpandReferencingPicture(data, c.w, c.h, strides, table.pfExpandLuma, counting);
    ExpandReferencingPicture(data2, c.w, c.h, strides, ExpandPictureLuma_c, portable);
    // Row 0 and the last row are distinct, so each corner sample differs.
    EXPECT_NE(y.At(-1, -1), y.At(c.w, c.h));
    EXPECT_EQ(calls[0], c.entry0);
    EXPECT_EQ(calls[1], c.entry1);
    EXPECT_TRUE(y.SameAs(y2));
    EXPECT_TRUE(u.SameAs(u2));
    EXPECT_TRUE(v.SameAs(v2));
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, ExpandSse2Test, ::testing::ValuesIn(Levels({"sse2", "sse2_cl64", "ssse3"})),
                         h264test::LevelName);

class CopyLevelTest : public h264test::KernelLevelTest {};

// The copy slots at each level copy exactly their block with unequal and
// negative strides; destination rows are 16-byte aligned (and source rows
// for the aligned slot), as the slots' callers guarantee.
TEST_P(CopyLevelTest, SlotsCopyExactlyTheirBlock) {
  SVaroFuncPtrList t{};
  VaroInitEncodingFuncs(&t, Flags());
  struct Slot {
    const char* name;
    PCopyFunc fn;
    int w, h;
    bool alignedSource;
  };
  const Slot slots[] = {{"16x16 aligned", t.pfCopy16x16Aligned, 16, 16, true},
                        {"16x16", t.pfCopy16x16NotAligned, 16, 16, false},
                        {"8x8", t.pfCopy8x8, 8, 8, false},
                        {"16x8", t.pfCopy16x8NotAligned, 16, 8, false},
                        {"8x16", t.pfCopy8x16, 8, 16, false},
                        {"4x4", t.pfCopy4x4, 4, 4, false},
                        {"8x4", t.pfCopy8x4, 8, 4, false},
                        {"4x8", t.pfCopy4x8, 4, 8, false}};
  for (const Slot& s : slots)
    for (int dstStride : {16, 48, -32})
      for (int srcStride : {32, 80, -48, 17, -23}) {
        if (s.alignedSource && srcStride % 16 != 0) continue;
        SCOPED_TRACE(std::string(s.name) + " strides " + std::to_string(dstStride) + " " + std::to_string(srcStride));
        h264test::GuardedPlane src(s.w, s.h, srcStride, 64, 64, s.alignedSource ? 0 : 3), dst(s.w, s.h, dstStride);
        h264test::RandomFill(static_cast<uint32_t>(s.w + s.h))(src.Data(), srcStride, s.w, s.h);
        ASSERT_TRUE(dst.WritesExactly(0, 0, s.w, s.h, [&] { s.fn(dst.Data(), dstStride, src.Data(), srcStride); }));
        for (int y = 0; y < s.h; ++y) ASSERT_EQ(0, std::memcmp(dst.Row(y), src.Row(y), s.w)) << "row " << y;
      }
}

// The copy kernels themselves against the portable ones of their shape.
TEST_P(CopyLevelTest, KernelsEqualPortableForms) {
  struct Kernel {
    const char* name;
    VaroCpuFlags need;
    PCopyFunc fn, portable;
    int w, h;
  };
  const Kernel kernels[] = {
      {"VaroCopy16x16Aligned_sse2", CPU_FLAG_SSE2, VaroCopy16x16Aligned_sse2, VaroCopy16x16_c, 16, 16},
      {"VaroCopy16x16NotAligned_sse2", CPU_FLAG_SSE2, VaroCopy16x16NotAligned_sse2, VaroCopy16x16_c, 16, 16},
      {"VaroCopy16x8NotAligned_sse2", CPU_FLAG_SSE2, VaroCopy16x8NotAligned_sse2, VaroCopy16x8_c, 16, 8},
      {"VaroCopy8x8_mmx", CPU_FLAG_MMXEXT, VaroCopy8x8_mmx, VaroCopy8x8_c, 8, 8},
      {"VaroCopy8x16_mmx", CPU_FLAG_MMXEXT, VaroCopy8x16_mmx, VaroCopy8x16_c, 8, 16}};
  int ran = 0;
  for (const Kernel& k : kernels) {
    if ((k.need & Flags()) != k.need) continue;
    ++ran;
    for (const auto& fill : h264test::AdversarialFills(4)) {
      SCOPED_TRACE(std::string(k.name) + " " + fill.name);
      h264test::GuardedPlane src(16, 16, 48), got(16, 16, -32), want(16, 16, -32);
      fill.fill(src.Data(), 48, 16, 16);
      k.fn(got.Data(), -32, src.Data(), 48);
      k.portable(want.Data(), -32, src.Data(), 48);
      for (int y = -1; y <= 16; ++y) ASSERT_EQ(0, std::memcmp(got.Row(y), want.Row(y), 32)) << "row " << y;
    }
  }
  EXPECT_EQ(ran > 0, Flags() != 0);
}

// With the MMX extensions but not SSE2, the 16-wide slots stay portable and
// the 8x8 and 8x16 slots take the MMX forms.
TEST(CopyDispatchTest, SlotsByFeatureWord) {
  SVaroFuncPtrList t{};
  VaroInitEncodingFuncs(&t, h264test::LevelFlags("mmxext"));
  EXPECT_EQ(t.pfCopy16x16Aligned, VaroCopy16x16_c);
  EXPECT_EQ(t.pfCopy16x16NotAligned, VaroCopy16x16_c);
  EXPECT_EQ(t.pfCopy16x8NotAligned, VaroCopy16x8_c);
  EXPECT_EQ(t.pfCopy8x8, VaroCopy8x8_mmx);
  EXPECT_EQ(t.pfCopy8x16, VaroCopy8x16_mmx);
  VaroInitEncodingFuncs(&t, h264test::LevelFlags("sse2"));
  EXPECT_EQ(t.pfCopy16x16Aligned, VaroCopy16x16Aligned_sse2);
  EXPECT_EQ(t.pfCopy16x16NotAligned, VaroCopy16x16NotAligned_sse2);
  EXPECT_EQ(t.pfCopy16x8NotAligned, VaroCopy16x8NotAligned_sse2);
  EXPECT_EQ(t.pfCopy8x8, VaroCopy8x8_mmx);
  EXPECT_EQ(t.pfCopy8x16, VaroCopy8x16_mmx);
  EXPECT_EQ(t.pfCopy4x4, VaroCopy4x4_c);
  SVaroFuncPtrList e{};
  InitExpandPictureFunc(&e, h264test::LevelFlags("mmxext"));
  EXPECT_EQ(e.pfExpandLuma, ExpandPictureLuma_c);
  EXPECT_EQ(e.pfExpandChroma[0], ExpandPictureChroma_c);
  EXPECT_EQ(e.pfExpandChroma[1], ExpandPictureChroma_c);
}

INSTANTIATE_TEST_SUITE_P(Levels, CopyLevelTest,
                         ::testing::ValuesIn(Levels({"portable", "mmxext", "sse2", "sse2_cl64", "ssse3"})),
                         h264test::LevelName);

}  // namespace
#endif  // !LUMEN_H264_PORTABLE_ONLY
