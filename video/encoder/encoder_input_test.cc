/*
 * Checks MakeEncoderInput from the outside: each test builds a lynx::VideoFrame with known
 * samples, converts it, and compares the resulting frame's type, plane pointers, strides, sizes
 * and times with values worked out in the test. The cases follow the paths through the function:
 * I420 blocks, pixel buffers, texture handles and raw pictures that go through libyuv. Samples are
 * chosen so that a swapped chroma plane, a wrong row step or a wrong offset changes a compared
 * value. Refused input has to come back as null, so the tests look at frame_ only after checking
 * the returned pointer.
 */
#include "video/encoder/encoder_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/colour_blocks.h"

namespace avcore {
namespace {

// For packed 640x360 the Y plane takes 640 * 360 = 230400 bytes and each chroma plane 320 * 180 =
// 57600, so U starts at 230400, V at 288000 and the last byte is 345599. The pts of 1999
// microseconds is no whole number of milliseconds, which shows that time_ms_ is cut down to 1 and
// not rounded to 2.
TEST(EncoderInputTest, I420BlockIsCopiedWithPlanesAfterEachOther) {
  const int strides[4] = {640, 320, 320, 0};
  lynx::VideoFrame raw(640, 360, strides, I420, 1999, 90);
  std::memset(raw.data_, 7, static_cast<size_t>(raw.size_));
  raw.render_begin_ms_ = 11;
  raw.render_end_ms_ = 12;
  raw.kind_ = 2;
  raw.stream_id_ = 9;
  // The I420 path does not look at is_hardware, so a single answer is enough here.
  auto made = MakeEncoderInput(raw, 1);
  ASSERT_TRUE(made);
  const avbase::VideoFrame& f = *made->frame_;
  EXPECT_EQ(f.type_, avbase::kVideoFrameI420);
  // The encoder frame has a block of its own, so the offsets below are taken from f.buffer() and
  // not from raw.data_.
  ASSERT_NE(f.buffer(), raw.data_);
  EXPECT_EQ(f.DataY(), f.buffer());
  EXPECT_EQ(f.DataU() - f.buffer(), 230400);
  EXPECT_EQ(f.DataV() - f.buffer(), 288000);
  EXPECT_EQ(f.buffer()[345599], 7);
  EXPECT_EQ(f.strides_[1], 320);
  EXPECT_EQ(f.rotation_, 90u);
  EXPECT_TRUE(f.name_.empty());
  EXPECT_EQ(f.time_ms_, 1);
  EXPECT_EQ(f.time_us_, 1999);
  EXPECT_EQ(f.render_begin_ms_, 11);
  EXPECT_EQ(f.render_end_ms_, 12);
  EXPECT_EQ(made->kind_, 2u);
  EXPECT_EQ(made->stream_id_, 9u);
}

// Padded strides: the planes sit where the strides put them, and a block of
// the packed size is too small for them.
TEST(EncoderInputTest, I420PlanesFollowTheStrides) {
  // Strides of 704 and 352 need 253440 + 2 * 63360 = 380160 bytes, so the packed 345600 are
  // refused in the second case. Zero strides are replaced by 640 and 320. A luma stride of 600 is
  // narrower than the 640 pixels of a row and is refused whatever the block's size.
  struct Case {
    int strides[4];
    int32_t size;  // 0: what the strides need
    bool accepted;
    int64_t u_offset, v_offset;
  } cases[] = {
      {{704, 352, 352, 0}, 0, true, 704 * 360, 704 * 360 + 352 * 180},
      {{704, 352, 352, 0}, 640 * 360 * 3 / 2, false, 0, 0},
      {{0, 0, 0, 0}, 640 * 360 * 3 / 2, true, 640 * 360, 640 * 360 + 320 * 180},
      {{600, 320, 320, 0}, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strides[0]);
    // This comes to 0 for the case with zero strides, which is why that case has to give its size
    // itself.
    const int32_t needed = c.strides[0] * 360 + (c.strides[1] + c.strides[2]) * 180;
    const int32_t size = c.size ? c.size : needed;
    auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    std::memset(block, 0, static_cast<size_t>(size));
    if (c.accepted) {
      // One marker on the first sample of each chroma plane ties the offsets to the contents:
      // DataU() and DataV() must point at these bytes in the copied block.
      block[c.u_offset] = 1;
      block[c.v_offset] = 2;
    }
    lynx::VideoFrame raw(block, size, 640, 360, c.strides, I420, 0, 0);
    auto made = MakeEncoderInput(raw, 1);
    ASSERT_EQ(static_cast<bool>(made), c.accepted);
    // A refused case has no frame to look into.
    if (!made) continue;
    const avbase::VideoFrame& f = *made->frame_;
    EXPECT_EQ(f.DataU() - f.buffer(), c.u_offset);
    EXPECT_EQ(f.DataV() - f.buffer(), c.v_offset);
    EXPECT_EQ(f.DataU()[0], 1);
    EXPECT_EQ(f.DataV()[0], 2);
    // Compared with the picture's width and not with c.strides, because the zero strides of the
    // third case come out as 640 and 320.
    EXPECT_GE(f.strides_[0], 640);
    EXPECT_GE(f.strides_[1], 320);
  }
}

// Only the answer 0 leads to a conversion; -1, an encoder that has not said what it is, is treated
// like hardware and gets the pixel buffer.
TEST(EncoderInputTest, PixelBufferStaysUnlessTheEncoderIsSoftware) {
  struct Case {
    int answer;
    int32_t type;
  } cases[] = {{1, avbase::kVideoFramePixelBuffer}, {-1, avbase::kVideoFramePixelBuffer}, {0, avbase::kVideoFrameI420}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    plat::PixelBuffer* buffer = plat::PixelBuffer::Create(plat::PixelFormat::kBGRA, 64, 36);
    buffer->LockBaseAddress(0);
    // Pure blue in BGRA.
    for (int y = 0; y < 36; ++y) {
      // Rows are stepped by BytesPerRow(), since a buffer may pad them beyond the 64 * 4 bytes of
      // pixels.
      uint8_t* row = buffer->BaseAddress() + y * buffer->BytesPerRow();
      for (int x = 0; x < 64; ++x) {
        row[x * 4] = 255;
        row[x * 4 + 1] = row[x * 4 + 2] = 0;
        row[x * 4 + 3] = 255;
      }
    }
    buffer->UnlockBaseAddress(0);
    const int strides[4] = {static_cast<int>(buffer->BytesPerRow()), 0, 0, 0};
    lynx::VideoFrame raw(buffer, 64, 36, ARGB, strides, 5000123, 0);
    raw.render_end_ms_ = 77;
    auto made = MakeEncoderInput(raw, c.answer);
    ASSERT_TRUE(made);
    const avbase::VideoFrame& f = *made->frame_;
    EXPECT_EQ(f.type_, c.type);
    EXPECT_EQ(f.width_, 64u);
    EXPECT_EQ(f.height_, 36u);
    EXPECT_EQ(f.time_ms_, 5000);
    EXPECT_EQ(f.time_us_, 5000123);
    EXPECT_EQ(f.render_end_ms_, 77);
    if (c.type == avbase::kVideoFramePixelBuffer) {
      // The same pointer means that the buffer was passed on without a copy. raw is still in scope
      // here and keeps the buffer alive for the comparison.
      EXPECT_EQ(f.pixel_buffer(), buffer);
    } else {
      // Blue has a high U sample and a low Y.
      EXPECT_LT(f.DataY()[0], 60);
      // By the video-range BT.601 matrix, blue at 255 gives Y near 16 + 0.098 * 255 = 41 and U
      // near 128 + 0.439 * 255 = 240, so both bounds leave room for rounding.
      EXPECT_GT(f.DataU()[0], 200);
    }
  }
}

// The caller's pixel buffers reach the encoder input by their own layout,
// whatever format the frame is marked with: ARGB by the render plugin and
// the canvas, the configured format by the custom video input (YV12 unless
// the application chose one). A software encoder gets each layout as I420
// of the buffer's size with the buffer's own samples (BGRA by the
// video-range BT.601 matrix), any other encoder the buffer itself.
TEST(EncoderInputTest, PixelBuffersAreTakenByTheirOwnLayoutWhateverTheirMark) {
  // Luma is the same everywhere and chroma lies 32 to either side of 128. If Cb and Cr were
  // swapped, the first two blocks would change places.
  const std::vector<testing::YCbCr> blocks = {{128, 96, 160}, {128, 160, 96}, {128, 96, 96}, {128, 160, 160}};
  // YV12 and TEXTURE_OES are refused for frames without a pixel buffer. They pass here because the
  // pixel buffer branch returns before the switch on format_ is reached.
  const ImageFormat marks[] = {ARGB, YV12, I420, NV12, NV21, ABGR, TEXTURE_OES};
  // The odd sizes make the chroma planes round up, 367x641 to 184x321. Pixel buffers keep their
  // odd size, unlike raw pictures in memory, which are cropped to an even one.
  for (auto [w, h] : {std::pair{64, 36}, std::pair{367, 641}, std::pair{641, 367}}) {
    const testing::I420Picture picture = testing::BlockPicture(w, h, 2, 2, blocks);
    for (plat::PixelFormat format : {plat::PixelFormat::kI420, plat::PixelFormat::kI420FullRange,
                                     plat::PixelFormat::kNV12, plat::PixelFormat::kNV12FullRange,
                                     plat::PixelFormat::kBGRA}) {
      const bool bgra = format == plat::PixelFormat::kBGRA;
      for (ImageFormat mark : marks) {
        for (int answer : {0, 1, -1}) {
          SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + plat::PixelFormatName(format) +
                       " given as " + ImageFormatName(mark) +
                       (answer == 0 ? " software" : answer == 1 ? " hardware" : " unknown"));
          plat::PixelBuffer* buffer = plat::PixelBuffer::Create(format, w, h);
          ASSERT_TRUE(buffer);
          buffer->LockBaseAddress(0);
          if (bgra) {
            // The blocks' colours as B G R A, by the video-range BT.601 matrix.
            for (int y = 0; y < h; ++y) {
              uint8_t* row = buffer->BaseAddress() + y * buffer->BytesPerRow();
              for (int x = 0; x < w; ++x) {
                // Each 2x2 group of pixels shares one chroma sample: the pixel at x = 3, y = 2
                // uses column 1 of chroma row 1.
                const size_t c = static_cast<size_t>(y / 2) * picture.chroma_width() + x / 2;
                const double l = 1.164 * (picture.y()[static_cast<size_t>(y) * w + x] - 16);
                const double cb = picture.cb()[c] - 128;
                const double cr = picture.cr()[c] - 128;
                // Rounding and clamping come before the cast, so a value outside 0 to 255 cannot
                // wrap. The first block, {128, 96, 160}, has l = 130.4 and becomes B 66, G 117, R
                // 181.
                auto clamped = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
                row[4 * x] = clamped(l + 2.018 * cb);
                row[4 * x + 1] = clamped(l - 0.391 * cb - 0.813 * cr);
                row[4 * x + 2] = clamped(l + 1.596 * cr);
                row[4 * x + 3] = 255;
              }
            }
          } else {
            uint8_t* const planes[3] = {buffer->BaseAddressOfPlane(0), buffer->BaseAddressOfPlane(1),
                                        buffer->BaseAddressOfPlane(2)};
            const int rows[3] = {static_cast<int>(buffer->BytesPerRowOfPlane(0)),
                                 static_cast<int>(buffer->BytesPerRowOfPlane(1)),
                                 static_cast<int>(buffer->BytesPerRowOfPlane(2))};
            // The last argument is true for the NV12 layouts, which keep Cb and Cr interleaved in
            // one second plane, and false for the three planes of I420.
            testing::CopyPicture(picture, planes, rows, buffer->PlaneCount() == 2);
          }
          buffer->UnlockBaseAddress(0);
          const int strides[4] = {static_cast<int>(buffer->BytesPerRowOfPlane(0)),
                                  static_cast<int>(buffer->BytesPerRowOfPlane(1)),
                                  static_cast<int>(buffer->BytesPerRowOfPlane(2)), 0};
          lynx::VideoFrame raw(buffer, w, h, mark, strides, 40000, 0);
          raw.render_end_ms_ = 77;
          auto made = MakeEncoderInput(raw, answer);
          EXPECT_TRUE(made);
          // A failed combination is recorded and skipped, so that the remaining formats, marks and
          // answers still run.
          if (!made) continue;
          const avbase::VideoFrame& f = *made->frame_;
          EXPECT_EQ(f.width_, static_cast<uint32_t>(w));
          EXPECT_EQ(f.height_, static_cast<uint32_t>(h));
          EXPECT_EQ(f.time_us_, 40000);
          EXPECT_EQ(f.time_ms_, 40);
          EXPECT_EQ(f.render_end_ms_, 77);
          if (answer != 0) {
            EXPECT_EQ(f.type_, avbase::kVideoFramePixelBuffer);
            EXPECT_EQ(f.pixel_buffer(), buffer);
            continue;
          }
          ASSERT_EQ(f.type_, avbase::kVideoFrameI420);
          testing::I420Planes got;
          got.y = f.DataY(), got.cb = f.DataU(), got.cr = f.DataV();
          got.y_stride = f.strides_[0], got.cb_stride = f.strides_[1], got.cr_stride = f.strides_[2];
          got.width = w, got.height = h;
          // BGRA samples were rounded to 8 bits on the way to RGB and are rounded again on the way
          // back, hence the 2.0. The YCbCr layouts are only rearranged and must match exactly.
          const testing::BlockReport report = testing::CheckBlocks(got, 2, 2, blocks, bgra ? 2.0 : 0.0);
          EXPECT_EQ(report.errors, "") << report.Summary();
          EXPECT_EQ(f.strides_[1], (w + 1) / 2);
          // V follows U directly with no padding: for 367x641 the distance is 184 * 321 = 59064
          // bytes.
          EXPECT_EQ(f.DataV() - f.DataU(), static_cast<ptrdiff_t>((w + 1) / 2) * ((h + 1) / 2));
        }
      }
    }
  }
}

// A texture has no samples to copy, so its frame carries only the id as handle_, along with size,
// rotation and times.
TEST(EncoderInputTest, TextureOtherFormatsAndShortBlocks) {
  lynx::VideoFrame texture(42u, 320, 180, TEXTURE_RGBA, 3000);
  texture.is_texture_input_ = true;
  auto made = MakeEncoderInput(texture, 1);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->frame_->type_, avbase::kVideoFrameHandle);
  EXPECT_EQ(made->frame_->handle_, 42);
  EXPECT_TRUE(made->is_texture_input_);
  EXPECT_EQ(made->frame_->time_ms_, 3);

  const int yv12_strides[4] = {320, 160, 160, 0};
  lynx::VideoFrame yv12(320, 180, yv12_strides, YV12, 0, 0);
  // The YV12 picture has full strides and a proper size; its format alone makes the switch fall to
  // the default and return null.
  EXPECT_FALSE(MakeEncoderInput(yv12, 1));

  // A block too small for its picture is not read past its end.
  const int strides[4] = {320, 160, 160, 0};
  // A 320x180 I420 picture needs 57600 + 2 * 14400 = 86400 bytes. The size is compared before
  // anything is allocated or copied.
  auto* block = static_cast<uint8_t*>(std::malloc(1000));
  std::memset(block, 0, 1000);
  lynx::VideoFrame short_block(block, 1000, 320, 180, strides, I420, 0, 0);
  EXPECT_FALSE(MakeEncoderInput(short_block, 1));
}

// The application's raw NV12, NV21, ARGB and ABGR pictures in memory, laid
// out as the custom video input lays them, reach either encoder as I420 of
// the even size at or below theirs: the planes of the semi-planar ones as
// they are, the colours of the RGB ones by the video-range BT.601 matrix.
TEST(EncoderInputTest, RawPicturesInMemoryBecomeI420) {
  // Left and right halves of two colours.
  struct Rgb {
    int r, g, b;
  };
  // Red and blue differ widely in both colours, so reading ARGB as ABGR would move Cb of the left
  // half from about 98 to about 192, far outside the tolerance of 2.
  const Rgb kLeft{200, 60, 40}, kRight{30, 90, 210};
  auto video_range = [](const Rgb& c) {
    // The order is Y, Cb, Cr, which the checks below index as 0, 1 and 2.
    return std::vector<double>{16 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b,
                               128 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b,
                               128 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b};
  };
  struct Case {
    ImageFormat format;
    int width, height;
  };
  // Even sizes come through whole, while 7x5 is cropped to 6x4 and 9x3 to 8x2.
  const Case cases[] = {{NV12, 8, 4}, {NV21, 8, 4}, {NV12, 7, 5}, {NV21, 9, 3},
                        {ARGB, 8, 4}, {ABGR, 8, 4}, {ARGB, 7, 5}, {ABGR, 9, 3}};
  for (const Case& c : cases) {
    for (int is_hardware : {0, 1}) {
      SCOPED_TRACE(ImageFormatName(c.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                   (is_hardware ? " hardware" : " software"));
      const int w = c.width, h = c.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
      RawPictureLayout layout;
      ASSERT_TRUE(LayoutRawPicture(c.format, w, h, &layout));
      auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(layout.bytes)));
      const bool rgb = c.format == ARGB || c.format == ABGR;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          if (rgb) {
            const Rgb& colour = x < w / 2 ? kLeft : kRight;
            uint8_t* p = block + (static_cast<size_t>(y) * w + x) * 4;
            // ARGB lies B G R A in memory, ABGR R G B A.
            p[0] = static_cast<uint8_t>(c.format == ARGB ? colour.b : colour.r);
            p[1] = static_cast<uint8_t>(colour.g);
            p[2] = static_cast<uint8_t>(c.format == ARGB ? colour.r : colour.b);
            p[3] = 255;
          } else {
            // Widths stay below 16, so each pixel has its own value and a shift by a row or a
            // column is noticed.
            block[y * w + x] = static_cast<uint8_t>(y * 16 + x);
          }
        }
      }
      if (!rgb) {
        // Pairs of (Cb, Cr) for NV12, (Cr, Cb) for NV21: Cb 100 + i, Cr 200 - i.
        uint8_t* chroma = block + w * h;
        for (int i = 0; i < cw * ch; ++i) {
          chroma[2 * i] = static_cast<uint8_t>(c.format == NV12 ? 100 + i : 200 - i);
          chroma[2 * i + 1] = static_cast<uint8_t>(c.format == NV12 ? 200 - i : 100 + i);
        }
      }
      lynx::VideoFrame raw(block, static_cast<int32_t>(layout.bytes), w, h, layout.strides, c.format, 5000, 0);
      auto made = MakeEncoderInput(raw, is_hardware);
      ASSERT_TRUE(made);
      const avbase::VideoFrame& f = *made->frame_;
      const int ew = w & ~1, eh = h & ~1;
      ASSERT_EQ(f.type_, avbase::kVideoFrameI420);
      ASSERT_EQ(f.width_, static_cast<uint32_t>(ew));
      ASSERT_EQ(f.height_, static_cast<uint32_t>(eh));
      EXPECT_EQ(f.time_us_, 5000);
      for (int y = 0; y < eh; ++y) {
        for (int x = 0; x < ew; ++x) {
          const int luma = f.DataY()[y * f.strides_[0] + x];
          if (rgb) {
            EXPECT_NEAR(luma, video_range(x < w / 2 ? kLeft : kRight)[0], 2) << x << "," << y;
          } else {
            ASSERT_EQ(luma, y * 16 + x) << x << "," << y;
          }
        }
      }
      for (int y = 0; y < eh / 2; ++y) {
        for (int x = 0; x < ew / 2; ++x) {
          const int cb = f.DataU()[y * f.strides_[1] + x];
          const int cr = f.DataV()[y * f.strides_[2] + x];
          if (rgb) {
            // Chroma columns over the edge between the halves mix both.
            if (2 * x + 1 < w / 2 || 2 * x >= w / 2) {
              // Only the width of 7 has a mixed column: its halves meet at pixel 3, so chroma
              // column 1, over pixels 2 and 3, is left out. With widths 8 and 9 the edge is at
              // pixel 4, between two columns.
              const std::vector<double> want = video_range(2 * x < w / 2 ? kLeft : kRight);
              EXPECT_NEAR(cb, want[1], 2) << x << "," << y;
              EXPECT_NEAR(cr, want[2], 2) << x << "," << y;
            }
          } else {
            // The index uses the source's rounded-up chroma width, not the cropped one. For 7x5
            // the source has 4 pairs in a row and the result 3, so the result's second row starts
            // at i = 4, with Cb 104 and Cr 196.
            const int i = y * cw + x;  // chroma rows of the source picture
            ASSERT_EQ(cb, 100 + i) << x << "," << y;
            ASSERT_EQ(cr, 200 - i) << x << "," << y;
          }
        }
      }
    }
  }
  // A block shorter than its layout is not read past its end.
  RawPictureLayout layout;
  ASSERT_TRUE(LayoutRawPicture(NV12, 64, 32, &layout));
  for (ImageFormat format : {NV12, ARGB}) {
    // These 2048 bytes hold just the luma of a 64x32 NV12 picture, which needs 3072 in all; ARGB
    // needs 8192. Both must be refused before libyuv gets the pointers.
    auto* block = static_cast<uint8_t*>(std::calloc(64 * 32, 1));
    const int strides[4] = {64, 32, 32, 0};
    lynx::VideoFrame short_block(block, 64 * 32, 64, 32, strides, format, 0, 0);
    EXPECT_FALSE(MakeEncoderInput(short_block, 0)) << ImageFormatName(format);
  }
}

}  // namespace
}  // namespace avcore
