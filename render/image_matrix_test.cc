/*
 * Checks picture conversion against hand-computed rows and pixels, and once against a picture made
 * by ffmpeg. Most tests describe a conversion as a Geometry, let Make turn it into an ImageMatrix,
 * then call Init and Process on a synthetic source. The smooth ramp source holds no luma of 16, so
 * black bars can be told from picture content by value alone. Settings have to be in place before
 * Init, and Process runs only after Init has returned 0.
 */
#include "render/image_matrix.h"

#include <gtest/gtest.h>
#include <libyuv/video_common.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "render/render_test_util.h"

namespace avcore {
namespace {

using testing_util::LogCapture;

// A smooth I420 picture: diagonal luma ramp, chroma ramps.
std::vector<uint8_t> SmoothI420(int w, int h) {
  // Full-size luma plus two quarter-size chroma planes; w and h must be even for the plane offsets
  // below to line up.
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
  // Luma stays within 32 to 211, so no picture pixel equals the 16 that PictureRows takes for
  // black.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[y * w + x] = static_cast<uint8_t>(32 + 180 * (x + y) / (w + h));
  uint8_t* u = p.data() + w * h;
  uint8_t* v = u + w * h / 4;
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      // U varies only across and V only down, so swapped planes or swapped axes would show up in a
      // comparison.
      u[y * w / 2 + x] = static_cast<uint8_t>(64 + 128 * x / (w / 2));
      v[y * w / 2 + x] = static_cast<uint8_t>(64 + 128 * y / (h / 2));
    }
  return p;
}

// One conversion: source size, output size, stride alignment, clockwise rotation, output format
// and mirror. Cases are brace-initialised by position, so the order of the fields matters.
struct Geometry {
  int sw, sh, ow, oh, align = 1, rotation = 0;
  int out_format = 5;
  bool mirror = false;
};

// Builds a matrix that is ready for Init. The source size is stored first because SetCrop converts
// the rectangle into source coordinates with it.
std::unique_ptr<ImageMatrix> Make(const Geometry& s, int src_format = 5) {
  auto m = std::make_unique<ImageMatrix>();
  m->src_width = s.sw;
  m->src_height = s.sh;
  ImageMatrix::ToFourCC(src_format, &m->mSrcPixFormat);
  m->mirror = s.mirror;
  m->SetOutput(s.ow, s.oh, s.out_format, s.align);
  // The crop rectangle is given in the rotated picture, so a quarter turn swaps the sides; a
  // 1280x720 source turned by 90 needs 720x1280 to be covered whole.
  const bool turned = s.rotation == 90 || s.rotation == 270;
  m->SetCrop(s.rotation, 0, 0, turned ? s.sh : s.sw, turned ? s.sw : s.sh);
  return m;
}

// Rows [from, to) of the Y plane and of both chroma planes hold black.
void ExpectBlackRows(const std::vector<uint8_t>& out, int w, int h, int from, int to) {
  // Only the middle column is sampled, which is enough for bars that span the full width.
  for (int y = from; y < to; ++y) {
    ASSERT_EQ(out[y * w + w / 2], 16) << "row " << y;
  }
  // A chroma row covers two luma rows. For a picture in rows 437 to 842, the bars are chroma rows
  // 0 to 217 and 421 to 639, leaving 203 rows of picture chroma.
  for (int y = from / 2; y < to / 2; ++y) {
    ASSERT_EQ(out[w * h + y * w / 2 + w / 4], 128) << "u row " << y;
    // V starts after the luma plane and a quarter-size U plane, at w * h * 5 / 4.
    ASSERT_EQ(out[w * h * 5 / 4 + y * w / 2 + w / 4], 128) << "v row " << y;
  }
}

// First and last rows of the Y plane that are not black.
std::pair<int, int> PictureRows(const std::vector<uint8_t>& out, int w, int h) {
  // Both stay -1 when the whole plane is black.
  int first = -1, last = -1;
  for (int y = 0; y < h; ++y) {
    bool black = true;
    for (int x = 0; x < w; ++x) black = black && out[y * w + x] == 16;
    if (!black) {
      if (first < 0) first = y;
      last = y;
    }
  }
  return {first, last};
}

// 1280x720 into 720 wide gives a height of 405, and the expected picture has the even 406 rows,
// with (1280 - 406) / 2 = 437 above it. 720x1280 into 544x960 has ratios 0.5625 and 0.5667, closer
// than 0.02, so it is stretched without bars. 480x640 becomes 720x960 with 160 rows above and
// below.
TEST(ImageMatrixTest, FitsWithBarsOrStretches) {
  const struct {
    Geometry s;
    int first_row, last_row;  // of the picture in the output
  } kCases[] = {
      {{1280, 720, 720, 1280}, 437, 437 + 406 - 1},
      {{720, 1280, 544, 960}, 0, 959},
      {{480, 640, 720, 1280}, 160, 160 + 960 - 1},
  };
  for (const auto& c : kCases) {
    auto m = Make(c.s);
    ASSERT_EQ(m->Init(), 0);
    EXPECT_FALSE(m->pass_through);
    const auto src = SmoothI420(c.s.sw, c.s.sh);
    // Filled with 0 rather than 16, so a bar that Process left unwritten fails the black check.
    std::vector<uint8_t> out(static_cast<size_t>(c.s.ow) * c.s.oh * 3 / 2, 0);
    ASSERT_EQ(m->Process(src.data(), out.data()), 0);
    const auto rows = PictureRows(out, c.s.ow, c.s.oh);
    EXPECT_EQ(rows.first, c.first_row) << c.s.sw << "x" << c.s.sh;
    EXPECT_EQ(rows.second, c.last_row) << c.s.sw << "x" << c.s.sh;
    ExpectBlackRows(out, c.s.ow, c.s.oh, 0, c.first_row);
    ExpectBlackRows(out, c.s.ow, c.s.oh, c.last_row + 1, c.s.oh);
  }
}

// Alignment matters only through the stride: 360 is a multiple of 8 and stays 360, while 16 raises
// it to 368 and rules out a plain copy. Mirroring rules it out even at equal sizes.
TEST(ImageMatrixTest, PassThroughOnlyWhenNothingChanges) {
  const struct {
    Geometry s;
    int src_format;
    bool pass;
  } kCases[] = {
      {{360, 640, 360, 640, 1, 0, 5}, 5, true},
      {{360, 640, 360, 640, 8, 0, 5}, 5, true},
      {{360, 640, 360, 640, 16, 0, 5}, 5, false},
      {{360, 640, 360, 640, 1, 0, 5, true}, 5, false},
      {{64, 32, 64, 32, 1, 0, 4}, 4, true},  // a 32-bit picture is copied whole
  };
  for (const auto& c : kCases) {
    auto m = Make(c.s, c.src_format);
    ASSERT_EQ(m->Init(), 0);
    EXPECT_EQ(m->pass_through, c.pass) << c.s.align << " " << c.s.mirror;
    if (c.src_format == 4) {
      EXPECT_EQ(m->mSrcDataSize, 64 * 32 * 4);
      std::vector<uint8_t> src(64 * 32 * 4);
      // The pattern runs through all byte values, alpha included, so the exact comparison below
      // would expose a conversion on the way.
      for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7);
      std::vector<uint8_t> out(src.size(), 0);
      ASSERT_EQ(m->Process(src.data(), out.data()), 0);
      EXPECT_EQ(out, src);
    } else if (!c.pass && c.s.align == 16) {
      const auto src = SmoothI420(360, 640);
      // Sized by the stride, not the width, because the padded rows are part of the output.
      std::vector<uint8_t> out(static_cast<size_t>(m->dst_stride) * 640 * 3 / 2, 0);
      ASSERT_EQ(m->Process(src.data(), out.data()), 0);
      // The same pixel is found at row * 368 in the output and row * 360 in the source; reading
      // both with one stride would compare different pixels.
      EXPECT_EQ(out[100 * 368 + 100], src[100 * 360 + 100]);
    }
  }
}

TEST(ImageMatrixTest, RotationAndMirror) {
  // A 1280x720 source whose left column is bright, turned by 90: 720x1280.
  std::vector<uint8_t> src(1280 * 720 * 3 / 2, 128);
  // The two outer columns get clearly different values, so a turn in the wrong direction would
  // swap the results at the top and bottom rows.
  for (int y = 0; y < 720; ++y) src[y * 1280] = 250, src[y * 1280 + 1] = 250;
  for (int y = 0; y < 720; ++y) src[y * 1280 + 1279] = 20;
  ImageMatrix m;
  m.src_width = 1280;
  m.src_height = 720;
  ImageMatrix::ToFourCC(5, &m.mSrcPixFormat);
  m.SetOutput(720, 1280, 5, 1);
  // The rectangle is the whole rotated picture, 720x1280, and comes back as 1280x720 in source
  // coordinates.
  m.SetCrop(90, 0, 0, 720, 1280);
  EXPECT_EQ(m.crop_x, 0);
  EXPECT_EQ(m.crop_y, 0);
  EXPECT_EQ(m.crop_width, 1280);
  EXPECT_EQ(m.crop_height, 720);
  ASSERT_EQ(m.Init(), 0);
  std::vector<uint8_t> out(720 * 1280 * 3 / 2);
  ASSERT_EQ(m.Process(src.data(), out.data()), 0);
  // Clockwise: the left column becomes the top row, no bars.
  EXPECT_EQ(out[360], 250);
  EXPECT_EQ(out[1279 * 720 + 360], 20);
  // Mirrored as well: same rows, no change top to bottom.
  m.mirror = true;
  // Mirroring is switched on after the first Init, so Init has to run again before Process.
  ASSERT_EQ(m.Init(), 0);  // a second Init replaces the buffers
  ASSERT_EQ(m.Process(src.data(), out.data()), 0);
  EXPECT_EQ(out[360], 250);

  // Crop rectangles of the other rotations, in source coordinates.
  const struct {
    // For a 90 degree turn the source x is the rotated y, 20, and the source y is 720 - (10 + 100)
    // = 610, with width and height swapped. At 180 both offsets count from the far edges, and at
    // 270 x is 1280 - (20 + 200) = 1060 while y is 10.
    int r, x, y, w, h, cx, cy, cw, ch;
  } kCrops[] = {{90, 10, 20, 100, 200, 20, 720 - 110, 200, 100},
                {180, 10, 20, 100, 200, 1280 - 110, 720 - 220, 100, 200},
                {270, 10, 20, 100, 200, 1280 - 220, 10, 200, 100},
                {0, 10, 20, 100, 200, 10, 20, 100, 200}};
  for (const auto& c : kCrops) {
    m.SetCrop(c.r, c.x, c.y, c.w, c.h);
    EXPECT_EQ(m.crop_x, c.cx) << c.r;
    EXPECT_EQ(m.crop_y, c.cy) << c.r;
    EXPECT_EQ(m.crop_width, c.cw) << c.r;
    EXPECT_EQ(m.crop_height, c.ch) << c.r;
  }
}

TEST(ImageMatrixTest, FormatsAndErrors) {
  LogCapture logs;
  // An unsupported format yields the 0xFFFFFFFF code, which Init must then refuse although the
  // geometry is valid.
  for (int f : {13, -1}) {
    uint32_t code = 0;
    ImageMatrix::ToFourCC(f, &code);
    EXPECT_EQ(code, 0xFFFFFFFFu);
    ImageMatrix m;
    m.src_width = 64;
    m.src_height = 32;
    m.mSrcPixFormat = code;
    m.SetOutput(64, 32, 5, 1);
    m.SetCrop(0, 0, 0, 64, 32);
    EXPECT_EQ(m.Init(), -1);
  }
  EXPECT_EQ(logs.Count("not support foramt 13"), 1);
  EXPECT_EQ(logs.Count("not support foramt -1"), 1);
  uint32_t code = 0;
  ImageMatrix::ToFourCC(4, &code);
  EXPECT_EQ(code, static_cast<uint32_t>(libyuv::FOURCC_ABGR));
  ImageMatrix::ToFourCC(12, &code);
  EXPECT_EQ(code, static_cast<uint32_t>(0x34325559u));

  ImageMatrix m;
  // (360 + 15) / 16 = 23 units of 16 bytes, hence the stride of 368.
  EXPECT_EQ(m.SetOutput(360, 640, 5, 16), 23);
  EXPECT_EQ(m.dst_stride, 368);
  m.src_width = 64;
  m.src_height = 32;
  ImageMatrix::ToFourCC(5, &m.mSrcPixFormat);
  m.SetCrop(0, 0, 0, 64, 32);
  ASSERT_EQ(m.Init(), 0);
  // One byte stands for a whole picture here, so these calls rely on the null check returning
  // before either buffer is used.
  uint8_t b = 0;
  EXPECT_EQ(m.Process(nullptr, &b), -1);
  EXPECT_EQ(m.Process(&b, nullptr), -1);
  // Reset invalidates the source format, so Init fails until it is set again, but the alignment
  // survives.
  m.Reset();
  EXPECT_EQ(m.mSrcPixFormat, 0xFFFFFFFFu);
  EXPECT_EQ(m.alignment, 16);
  EXPECT_EQ(m.Init(), -1);
}

TEST(ImageMatrixTest, AbgrIntoI420AndBack) {
  // ABGR (bytes R, G, B, A) of one colour into I420, then into ARGB.
  std::vector<uint8_t> src(64 * 32 * 4);
  for (size_t i = 0; i < src.size(); i += 4) src[i] = 200, src[i + 1] = 40, src[i + 2] = 40, src[i + 3] = 255;
  // Both sizes have a 2:1 ratio, so the picture fills the output and the centre pixel read below
  // is never a bar.
  auto m = Make({64, 32, 128, 64, 1, 0, 3}, 4);
  ASSERT_EQ(m->Init(), 0);
  std::vector<uint8_t> out(128 * 64 * 4);
  ASSERT_EQ(m->Process(src.data(), out.data()), 0);
  // ARGB bytes B, G, R, A.
  EXPECT_NEAR(out[(32 * 128 + 64) * 4 + 2], 200, 6);
  EXPECT_NEAR(out[(32 * 128 + 64) * 4 + 0], 40, 6);
}

// Peak signal-to-noise ratio in dB over the first n bytes; n must not be 0 or exceed either
// vector. A result of 35 means a mean squared error of about 20.6, or roughly 4.5 levels per
// sample.
double PsnrY(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  const double mse = se / static_cast<double>(n);
  // Identical data would divide by zero, so it gets a fixed high score instead.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(ImageMatrixTest, MatchesTheReferenceScaler) {
  const std::string dir = testing_util::OutputDir("image_matrix");
  const auto src = SmoothI420(1280, 720);
  {
    // The inner scope closes the stream, which flushes the file before ffmpeg reads it.
    std::ofstream f(dir + "/in.yuv", std::ios::binary);
    f.write(reinterpret_cast<const char*>(src.data()), static_cast<std::streamsize>(src.size()));
  }
  // The same fit as the first case of the bar test: 406 rows placed at 437. ffmpeg has to be
  // available to the test, or the command check fails.
  const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 1280x720 -i " + dir +
                          "/in.yuv -vf scale=720:406:flags=bilinear,pad=720:1280:0:437:black "
                          "-f rawvideo -pix_fmt yuv420p " + dir + "/ref.yuv";
  ASSERT_EQ(testing_util::RunCommand(cmd), 0) << cmd;
  std::ifstream f(dir + "/ref.yuv", std::ios::binary);
  std::vector<uint8_t> ref((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The row ranges cut from ref below depend on this size.
  ASSERT_EQ(ref.size(), 720u * 1280 * 3 / 2);
  auto m = Make({1280, 720, 720, 1280});
  ASSERT_EQ(m->Init(), 0);
  std::vector<uint8_t> out(ref.size());
  ASSERT_EQ(m->Process(src.data(), out.data()), 0);
  // The pad filter puts an odd offset on the even row above (436), so the
  // picture rows are compared one row apart; the chroma rows (218) agree.
  const size_t row = 720;
  // Both ranges hold 406 rows.
  std::vector<uint8_t> mine(out.begin() + 437 * row, out.begin() + 843 * row);
  std::vector<uint8_t> theirs(ref.begin() + 436 * row, ref.begin() + 842 * row);
  EXPECT_GE(PsnrY(mine, theirs, mine.size()), 35.0);
  // U and V are compared as one run of 720 * 1280 / 2 bytes, bars included.
  EXPECT_GE(PsnrY(std::vector<uint8_t>(out.begin() + 720 * 1280, out.end()),
                  std::vector<uint8_t>(ref.begin() + 720 * 1280, ref.end()), 720u * 1280 / 2),
            35.0);
}

}  // namespace
}  // namespace avcore
