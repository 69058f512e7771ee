// Picture buffers and conversions, checked against ffmpeg on fixtures made
// at test time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/pixel_buffer/pixel_buffer.h"
#include "video/capture/convert_to_i420.h"
#include "video/capture/frame_buffer_wrappers.h"
#include "video/capture/i420_buffer.h"
#include "testing/colour_blocks.h"
#include "testing/required_tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The process id in the name keeps test processes that run side by side out of each other's files.
// Within one process the same name gives the same path, so a file has to be read back before the
// next call that writes it.
std::string TempPath(const std::string& name) {
  return testing::TempDir() + "conv_" + std::to_string(::getpid()) + "_" + name;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, so a missing ffmpeg output shows up later
  // as a size mismatch.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A void function, because ASSERT_EQ returns from the function it stands in. That return leaves
// only Run: the caller goes on with whatever the file holds, though the test is already marked
// failed. The -y flag lets ffmpeg overwrite the file of an earlier call.
void Run(const std::string& cmd) {
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -nostdin -v error -y " + cmd).c_str()), 0) << cmd;
}

// A smooth picture in `pix_fmt`, made by ffmpeg.
Bytes Gradient(int w, int h, const std::string& pix_fmt) {
  const std::string path = TempPath("grad_" + std::to_string(w) + "x" + std::to_string(h) + "." + pix_fmt);
  // Luma runs from 48 towards 198 across the picture with a wave of 10 on top, so it stays between
  // about 38 and 208 and is not clipped.
  Run("-f lavfi -i \"nullsrc=s=" + std::to_string(w) + "x" + std::to_string(h) +
      ",geq=lum='48+X*150/W+10*sin(Y/H*6.28)':cb='128+50*sin(Y/H*3.14)':cr='90+Y*90/H',format=" +
      pix_fmt + "\" -frames:v 1 -f rawvideo " + path);
  return ReadFile(path);
}

// ffmpeg's conversion of a raw picture into another pixel format and size.
Bytes FfmpegConvert(const Bytes& in, int w, int h, const std::string& in_fmt, int ow, int oh,
                    const std::string& out_fmt) {
  // The names depend on the pixel format and not on the size, so repeated calls reuse the files.
  // That works because each call writes its input and reads its output before it returns. The in
  // and out prefixes keep the two apart when both formats are equal, as in nv12 to nv12.
  const std::string src = TempPath("in." + in_fmt);
  const std::string dst = TempPath("out." + out_fmt);
  WriteFile(src, in);
  Run("-f rawvideo -pix_fmt " + in_fmt + " -s " + std::to_string(w) + "x" + std::to_string(h) +
      " -i " + src + " -vf scale=" + std::to_string(ow) + ":" + std::to_string(oh) +
      ":flags=area+accurate_rnd -pix_fmt " + out_fmt + " -f rawvideo " + dst);
  return ReadFile(dst);
}

double Psnr(const Bytes& a, const Bytes& b) {
  EXPECT_EQ(a.size(), b.size());
  double sse = 0;
  // EXPECT_EQ does not stop the function, so the loop is bounded by the shorter vector.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sse += d * d;
  }
  // Equal pictures have no error to divide by, so a fixed high score stands in for infinity.
  if (sse == 0) return 99.0;
  // At the 40 dB used as the limit below, the mean squared error is 255 * 255 / 10000, about 6.5,
  // or some 2.5 steps per sample.
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sse);
}

// Comparing the whole block works because the converter's planes follow each other without padding
// and size_ is their sum.
Bytes FrameBytes(const avbase::VideoFrame& f) {
  return Bytes(f.buffer(), f.buffer() + f.size_);
}

// A pixel buffer of `format` filled from tightly packed planes.
plat::PixelBuffer* MakePixelBuffer(plat::PixelFormat format, int w, int h, const Bytes& packed) {
  plat::PixelBuffer* pb = plat::PixelBuffer::Create(format, w, h, 64);
  pb->LockBaseAddress(0);
  size_t offset = 0;
  for (size_t p = 0; p < pb->PlaneCount(); ++p) {
    // WidthOfPlane counts samples, and one sample of the second NV12 plane is a U,V pair of 2
    // bytes. At width 34 that plane is 17 wide and its row takes 34 bytes.
    const int bpp = format == plat::PixelFormat::kBGRA ? 4 : (format == plat::PixelFormat::kNV12 ||
                                                               format == plat::PixelFormat::kNV12FullRange) && p == 1 ? 2 : 1;
    const size_t row = static_cast<size_t>(pb->WidthOfPlane(p)) * bpp;
    for (int y = 0; y < pb->HeightOfPlane(p); ++y) {
      // Rows in the pixel buffer can be longer than the picture is wide, so each row is placed by
      // the plane's own stride while the source advances by the packed row.
      std::memcpy(pb->BaseAddressOfPlane(p) + y * pb->BytesPerRowOfPlane(p), packed.data() + offset, row);
      offset += row;
    }
  }
  EXPECT_EQ(offset, packed.size());
  pb->UnlockBaseAddress(0);
  // The caller receives the creation reference and has to give it up; PixelBufferFrame does so.
  return pb;
}

// The frame gets a malloc block of its own with exactly data.size() bytes. The caller can change
// its vector afterwards, and a read past the end leaves the allocation, where ASan can see it.
std::unique_ptr<avbase::VideoFrame> MemoryFrame(Bytes& data, int w, int h, int type) {
  auto* block = static_cast<uint8_t*>(std::malloc(data.size()));
  std::memcpy(block, data.data(), data.size());
  return std::make_unique<avbase::VideoFrame>(block, static_cast<uint32_t>(data.size()), w, h, type, 0u);
}

// Consumes the caller's reference. The frame has to be built before Release, since dropping the
// last reference first could destroy the buffer.
std::unique_ptr<avbase::VideoFrame> PixelBufferFrame(plat::PixelBuffer* pb, int w, int h) {
  auto frame = std::make_unique<avbase::VideoFrame>(pb, static_cast<uint32_t>(pb->DataSize()), w, h,
                                                    avbase::kVideoFramePixelBuffer, 0u);
  pb->Release();  // the frame holds its own reference
  return frame;
}

// Base for the tests that call ffmpeg. Tests that build their own input use plain TEST and do not
// depend on the tool.
class ConversionTest : public testing::Test {
 protected:
  void SetUp() override {
    LUMEN_REQUIRE_TOOL("ffmpeg");
  }
};

// The converter trusts the size it is given: a block one byte short of its
// picture is refused before it is read.
TEST(ConversionSizeTest, InMemoryFrameMustCoverItsPicture) {
  const int w = 65, h = 37;
  // Both dimensions are odd, so chroma rounds up: (65 + 1) / 2 = 33 by (37 + 1) / 2 = 19. The
  // 4:2:0 cases need 2405 + 2 * 627 = 3659 bytes; rounding down would accept a block that is too
  // short.
  const size_t chroma = 33 * 19;
  struct Case {
    int32_t type;
    size_t bytes;
  } cases[] = {
      {avbase::kVideoFrameI420, 65 * 37 + 2 * chroma},
      {avbase::kVideoFrameNV12, 65 * 37 + 2 * chroma},
      {4, 33 * 4 * 37},  // YUY2
      {8, 65 * 37 * 4},
      {9, 65 * 37 * 3},
      {11, 65 * 37 * 4},
      {12, 65 * 37 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Bytes picture(c.bytes, 90);
    EXPECT_TRUE(avbase::ConvertToI420Buffer(*MemoryFrame(picture, w, h, c.type)));
    // Now size_ is one below the needed count, which the converter checks before it passes the
    // block to libyuv.
    picture.pop_back();
    EXPECT_FALSE(avbase::ConvertToI420Buffer(*MemoryFrame(picture, w, h, c.type)));
  }
  // No FourCC, no conversion.
  Bytes any(65 * 37 * 4, 0);
  // Type 14 has no FourCC, so its needed size is 0 and the frame is refused although the block has
  // 4 bytes for each pixel.
  EXPECT_FALSE(avbase::ConvertToI420Buffer(*MemoryFrame(any, w, h, 14)));
}

TEST_F(ConversionTest, Nv12AndI420SourcesConvertBitExact) {
  // The small size has chroma planes of 17x9, so odd plane dimensions are covered although the
  // picture itself is even.
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{34, 18}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Bytes nv12 = Gradient(w, h, "nv12");
    // At equal size this only separates the interleaved chroma. No sample is recomputed, which is
    // why the checks ask for equal bytes and not for a PSNR.
    Bytes i420 = FfmpegConvert(nv12, w, h, "nv12", w, h, "yuv420p");
    // NV12 in memory (type 1) and in a '420f' pixel buffer.
    auto out = avbase::ConvertToI420Buffer(*MemoryFrame(nv12, w, h, avbase::kVideoFrameNV12));
    ASSERT_TRUE(out);
    EXPECT_EQ(FrameBytes(*out), i420);
    out = avbase::ConvertToI420Buffer(
        *PixelBufferFrame(MakePixelBuffer(plat::PixelFormat::kNV12FullRange, w, h, nv12), w, h));
    ASSERT_TRUE(out);
    EXPECT_EQ(FrameBytes(*out), i420);
    // I420 copies: in memory (type 0) and in an 'f420' pixel buffer.
    out = avbase::ConvertToI420Buffer(*MemoryFrame(i420, w, h, avbase::kVideoFrameI420));
    ASSERT_TRUE(out);
    EXPECT_EQ(FrameBytes(*out), i420);
    out = avbase::ConvertToI420Buffer(
        *PixelBufferFrame(MakePixelBuffer(plat::PixelFormat::kI420FullRange, w, h, i420), w, h));
    ASSERT_TRUE(out);
    EXPECT_EQ(FrameBytes(*out), i420);
  }
}

TEST_F(ConversionTest, RgbSourcesConvertCloseToFfmpeg) {
  const int w = 640, h = 360;
  Bytes bgra = Gradient(w, h, "bgra");
  Bytes argb = Gradient(w, h, "argb");
  // One reference serves the three cases, because bgra and argb are made from the same expression
  // and differ in byte order.
  Bytes expected = FfmpegConvert(bgra, w, h, "bgra", w, h, "yuv420p");
  struct Case {
    const char* name;
    std::unique_ptr<avbase::VideoFrame> frame;
  } cases[] = {
      {"type 11 (B,G,R,A bytes)", MemoryFrame(bgra, w, h, 11)},
      {"type 8 (A,R,G,B bytes)", MemoryFrame(argb, w, h, 8)},
      {"BGRA pixel buffer", PixelBufferFrame(MakePixelBuffer(plat::PixelFormat::kBGRA, w, h, bgra), w, h)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = avbase::ConvertToI420Buffer(*c.frame);
    ASSERT_TRUE(out);
    // RGB to YUV rounds and averages chroma differently in each implementation, so closeness is
    // asked for instead of equal bytes.
    EXPECT_GE(Psnr(FrameBytes(*out), expected), 40.0);
  }
}

TEST_F(ConversionTest, ScalersMatchAnAreaAverage) {
  // Both directions shrink by exactly 2, so an area average is the mean of each 2x2 group.
  const int sw = 1280, sh = 720, dw = 640, dh = 360;
  Bytes nv12 = Gradient(sw, sh, "nv12");
  const Bytes want_nv12 = FfmpegConvert(nv12, sw, sh, "nv12", dw, dh, "nv12");
  const Bytes want_i420 = FfmpegConvert(nv12, sw, sh, "nv12", dw, dh, "yuv420p");

  // Scratch for separate U and V planes at the source's chroma size, 640x360, and at the output's,
  // 320x180.
  Bytes tmp(2 * (640 * 360 + 320 * 180));
  Bytes got(dw * dh * 3 / 2);
  webrtc::NV12Scale(tmp.data(), nv12.data(), sw, nv12.data() + sw * sh, sw, sw, sh, got.data(), dw,
                    got.data() + dw * dh, dw, dw, dh);
  EXPECT_GE(Psnr(got, want_nv12), 40.0);

  webrtc::NV12ToI420Scaler scaler;
  Bytes i420(dw * dh * 3 / 2);
  scaler.NV12ToI420Scale(nv12.data(), sw, nv12.data() + sw * sh, sw, sw, sh, i420.data(), dw,
                         i420.data() + dw * dh, dw / 2, i420.data() + dw * dh * 5 / 4, dw / 2, dw, dh);
  EXPECT_GE(Psnr(i420, want_i420), 40.0);
  // This scaler's scratch holds just the two source chroma planes: 2 * 640 * 360 = 460800 bytes.
  EXPECT_EQ(scaler.tmp_size(), 640 * 360 * 2);
  // A smaller source keeps the scratch memory.
  scaler.NV12ToI420Scale(nv12.data(), sw, nv12.data() + sw * sh, sw, 640, 360, i420.data(), dw,
                         i420.data() + dw * dh, dw / 2, i420.data() + dw * dh * 5 / 4, dw / 2, 320, 180);
  // The 640x360 source would need only 2 * 320 * 180 = 115200 bytes, so an unchanged size shows
  // that the scratch does not shrink.
  EXPECT_EQ(scaler.tmp_size(), 640 * 360 * 2);
}

TEST(ConvertToI420BufferTest, LayoutAndRefusals) {
  Bytes i420(640 * 480 * 3 / 2, 7);
  auto out = avbase::ConvertToI420Buffer(*MemoryFrame(i420, 640, 480, avbase::kVideoFrameI420));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->type_, avbase::kVideoFrameI420);
  // 307200 luma bytes plus two chroma planes of 76800. The pointer differences below show that the
  // planes touch.
  EXPECT_EQ(out->size_, 460800u);
  EXPECT_EQ(out->strides_[0], 640);
  EXPECT_EQ(out->strides_[1], 320);
  EXPECT_EQ(out->strides_[2], 320);
  EXPECT_EQ(out->DataU() - out->DataY(), 307200);
  EXPECT_EQ(out->DataV() - out->DataU(), 76800);

  // A pixel buffer of another size than its frame is refused, not overrun.
  EXPECT_FALSE(avbase::ConvertToI420Buffer(
      *PixelBufferFrame(plat::PixelBuffer::Create(plat::PixelFormat::kNV12FullRange, 64, 48), 128, 96)));
  // Types without a code fail in libyuv and answer none.
  for (int type : {14, 16, 21}) {
    Bytes data(64 * 48 * 4);
    // Entries 14 and 16 hold the no-code value and 21 lies past the table's end. Each leads to a
    // needed size of 0 and so to a refusal.
    EXPECT_FALSE(avbase::ConvertToI420Buffer(*MemoryFrame(data, 64, 48, type))) << type;
  }
  EXPECT_EQ(avbase::FourCCOfFrameType(-1), 0xFFFFFFFFu);
}

// Three-plane pixel buffers of either range ('y420', 'f420') are copied as
// they are, odd sizes with chroma planes of (w + 1) / 2 x (h + 1) / 2.
TEST(ConvertToI420BufferTest, ThreePlaneBuffersOfBothRangesCopy) {
  // Luma is the same in all blocks and only chroma differs, so swapped U and V planes or misplaced
  // chroma rows change the bytes.
  const std::vector<avcore::testing::YCbCr> blocks = {{128, 96, 160}, {128, 160, 96}, {128, 96, 96}, {128, 160, 160}};
  for (auto [w, h] : {std::pair{64, 48}, std::pair{367, 641}}) {
    const avcore::testing::I420Picture picture = avcore::testing::BlockPicture(w, h, 2, 2, blocks);
    for (plat::PixelFormat format : {plat::PixelFormat::kI420, plat::PixelFormat::kI420FullRange}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(static_cast<uint32_t>(format)));
      auto out = avbase::ConvertToI420Buffer(*PixelBufferFrame(MakePixelBuffer(format, w, h, picture.bytes), w, h));
      ASSERT_TRUE(out);
      // Both formats must give the input bytes back, so neither range is rescaled to the other.
      EXPECT_EQ(FrameBytes(*out), picture.bytes);
    }
  }
}

TEST(ConvertToI420BufferTest, OddSizesStayInsideTheResult) {
  // Odd heights need (h + 1) / 2 chroma rows; checked under ASan.
  for (auto [w, h] : {std::pair{33, 17}, std::pair{1, 1}, std::pair{17, 3}}) {
    // For 1x1 this gives one chroma sample per plane and 3 bytes in all; for 17x3 it gives 9x2
    // planes and 51 + 36 = 87 bytes.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    Bytes nv12(static_cast<size_t>(w * h + 2 * cw * ch), 100);
    auto out = avbase::ConvertToI420Buffer(*MemoryFrame(nv12, w, h, avbase::kVideoFrameNV12));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size_, static_cast<uint32_t>(w * h + 2 * cw * ch));
    auto pb = avbase::ConvertToI420Buffer(*PixelBufferFrame(
        plat::PixelBuffer::Create(plat::PixelFormat::kNV12FullRange, w, h), w, h));
    // The test never writes this buffer's pixels, so only success is checked, not content.
    ASSERT_TRUE(pb);
  }
}

TEST(AlignedMallocTest, AlignmentAndBlockStart) {
  // 48 is not a power of two and is refused as an alignment; a size of 0 is refused as well.
  EXPECT_EQ(webrtc::AlignedMalloc(100, 48), nullptr);
  EXPECT_EQ(webrtc::AlignedMalloc(0, 64), nullptr);
  void* p = webrtc::AlignedMalloc(100, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  uintptr_t start = 0;
  // The 8 bytes before the aligned pointer hold the address of the underlying block, which is what
  // has to be freed.
  std::memcpy(&start, static_cast<uint8_t*>(p) - 8, sizeof(start));
  EXPECT_LE(start + 8, reinterpret_cast<uintptr_t>(p));
  // The gap is at most 63 bytes of alignment plus the 8-byte slot, 71 in all.
  EXPECT_LT(reinterpret_cast<uintptr_t>(p) - start, 64u + 8u);
  std::memset(p, 1, 100);
  webrtc::AlignedFree(p);
  webrtc::AlignedFree(nullptr);
}

TEST(I420BufferTest, LayoutCountAndFailure) {
  auto b = webrtc::I420Buffer::Create(5, 3);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->StrideY(), 5);
  EXPECT_EQ(b->StrideU(), 3);
  EXPECT_EQ(b->StrideV(), 3);
  // 5x3 luma is 15 bytes and each 3x2 chroma plane 6, so 15 + 2 * 6 = 27.
  EXPECT_EQ(b->StorageSize(), 27u);
  EXPECT_EQ(b->ChromaWidth(), 3);
  EXPECT_EQ(b->ChromaHeight(), 2);
  EXPECT_EQ(b->DataU() - b->DataY(), 15);
  EXPECT_EQ(b->DataV() - b->DataU(), 6);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b->DataY()) % 64, 0u);
  EXPECT_EQ(b->type(), webrtc::VideoFrameBuffer::Type::kI420);
  EXPECT_TRUE(b->HasOneRef());
  {
    auto again = b->ToI420();
    // ToI420 on an I420 buffer returns the same object with one more reference, which ends with
    // this scope.
    EXPECT_EQ(again.get(), b.get());
    EXPECT_FALSE(b->HasOneRef());
  }
  EXPECT_TRUE(b->HasOneRef());
  auto strided = webrtc::I420Buffer::Create(5, 3, 8, 4, 4);
  ASSERT_TRUE(strided);
  // Storage follows the strides, not the width: 24 luma bytes plus two chroma rows of 4 + 4, 40 in
  // all.
  EXPECT_EQ(strided->StorageSize(), 8u * 3 + 2 * (4 + 4));
  // A failed allocation gives an empty reference.
  EXPECT_FALSE(webrtc::I420Buffer::Create(0, 0));
}

TEST(NV12ScaleTest, EqualSizesCopyWithoutTouchingTheScratch) {
  const int w = 7, h = 5;
  // Chroma is 4x3 pairs at an 8-byte stride, one byte more than the odd luma width.
  Bytes src(w * h + 8 * 3);
  // 13 is odd, so the 59 values are distinct modulo 256 and a byte copied to the wrong place is
  // noticed.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13);
  Bytes tmp(64, 0xAB);
  Bytes dst(src.size(), 0);
  webrtc::NV12Scale(tmp.data(), src.data(), w, src.data() + w * h, 8, w, h, dst.data(), w,
                    dst.data() + w * h, 8, w, h);
  EXPECT_EQ(tmp, Bytes(64, 0xAB));
  EXPECT_EQ(dst, src);
}

TEST(PixelBufferWrapperTest, CropScaleAndI420) {
  plat::PixelBuffer* pb = plat::PixelBuffer::Create(plat::PixelFormat::kNV12FullRange, 64, 48);
  pb->LockBaseAddress(0);
  // Each row holds four times its index, at most 188, so an output value tells which source rows
  // it came from.
  for (int y = 0; y < 48; ++y) std::memset(pb->BaseAddressOfPlane(0) + y * pb->BytesPerRowOfPlane(0), y * 4, 64);
  for (int y = 0; y < 24; ++y) std::memset(pb->BaseAddressOfPlane(1) + y * pb->BytesPerRowOfPlane(1), 128, 64);
  pb->UnlockBaseAddress(0);
  {
    RuzuZURCVPixelBuffer whole(pb);
    EXPECT_FALSE(whole.requiresCropping());
    EXPECT_TRUE(whole.requiresScalingToWidth(32, 24));
    // One reference from Create and one held by the wrapper.
    EXPECT_EQ(pb->RetainCount(), 2);

    // Output size 16x12, crop size 32x24, crop origin 3,5. The origin is rounded down to 2,4,
    // because a chroma sample covers 2x2 pixels and cannot start at an odd one.
    RuzuZURCVPixelBuffer cropped(pb, 16, 12, 32, 24, 3, 5);
    EXPECT_EQ(cropped.cropX(), 2);
    EXPECT_EQ(cropped.cropY(), 4);
    EXPECT_TRUE(cropped.requiresCropping());
    // Scaling is judged against the crop size, not the buffer's 64x48.
    EXPECT_FALSE(cropped.requiresScalingToWidth(32, 24));
    // Scratch for split chroma of the crop, 16x12, and of the output, 8x6: 2 * (192 + 48) = 480
    // bytes.
    EXPECT_EQ(cropped.bufferSizeForCroppingAndScalingToWidth(16, 12), 2 * (16 * 12 + 8 * 6));

    auto i420 = cropped.toI420();
    ASSERT_TRUE(i420);
    EXPECT_EQ(i420->width(), 16);
    EXPECT_EQ(i420->chromaHeight(), 6);
    // Rows 4..27 averaged in pairs: first output row from rows 4 and 5.
    EXPECT_NEAR(i420->dataY()[0], (16 + 20) / 2, 1);

    plat::PixelBuffer* out = plat::PixelBuffer::Create(plat::PixelFormat::kNV12FullRange, 16, 12);
    Bytes tmp(cropped.bufferSizeForCroppingAndScalingToWidth(16, 12));
    EXPECT_TRUE(cropped.cropAndScaleTo(out, tmp.data()));
    // The same mean of rows 4 and 5 as in toI420, (16 + 20) / 2 = 18, now through the NV12 path.
    EXPECT_NEAR(out->BaseAddressOfPlane(0)[0], 18, 1);
    EXPECT_EQ(out->BaseAddressOfPlane(1)[0], 128);
    out->Release();

    RTCMutableI420Buffer rtc(5, 3);
    ASSERT_TRUE(rtc.valid());
    rtc.mutableDataV()[0] = 9;
    EXPECT_EQ(rtc.dataV()[0], 9);
    EXPECT_EQ(rtc.chromaWidth(), 3);
    EXPECT_FALSE(RTCI420Buffer(0, 0).valid());
  }
  // Both wrappers are gone with the scope, so only the creation reference remains for the Release
  // below.
  EXPECT_EQ(pb->RetainCount(), 1);
  pb->Release();
}

}  // namespace
