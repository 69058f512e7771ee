/*
 * Drives compression sessions end to end and checks what comes out. The tests fill pixel buffers
 * with patterns that can be computed again or read back, submit them with timestamps, and gather
 * the callback's outputs in a mutex-guarded list. Many of them then rewrite the samples as an
 * Annex B stream in a temporary file and have ffprobe or ffmpeg read it, so the result is judged
 * by an independent decoder. Output arrives on the encoder's thread, so a test must complete or
 * invalidate the session, or poll, before it relies on the list. Faults are set for the whole
 * process and not per session, so the fixture resets them around each test.
 */
#include "platform/videotoolbox/videotoolbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libyuv/convert_argb.h"
#include "platform/camera/camera.h"
#include "platform/thread/thread.h"
#include "testing/colour_blocks.h"
#include "testing/required_tool.h"

// libx265 keeps some frame-filter buffers past encoder close; the leak
// checker of sanitizer builds is told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace plat {
namespace {

// What one callback call delivered. The sample can be null, as for a frame that failed with an
// error status, so it has to be tested before use.
struct Output {
  OSStatus status;
  uint32_t flags;
  CMSampleBufferRef sample;
  void* frame_refcon;
  std::string thread;
};

// Gathers outputs from the encoder's thread while the test thread reads them. A session holds the
// address of its collector, so the collector must outlive the session's last callback.
struct Collector {
  std::mutex mu;
  std::vector<Output> outputs;
  // Static, so that it can be handed over as a plain function pointer; refcon carries the
  // collector back in.
  static void Callback(void* refcon, void* frame_refcon, OSStatus status, uint32_t flags,
                       CMSampleBufferRef sample) {
    auto* self = static_cast<Collector*>(refcon);
    std::lock_guard<std::mutex> lock(self->mu);
    // The thread name is taken here because the delivering thread is the current one only inside
    // the callback.
    self->outputs.push_back({status, flags, sample, frame_refcon, CurrentThreadName()});
  }
  // Returns a copy and leaves the list as it is. A later call therefore gives the same outputs
  // again plus newer ones, which the invalidation test uses to show that nothing was added.
  std::vector<Output> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return outputs;
  }
};

bool IsKey(const CMSampleBufferRef& s) {
  // A key frame is marked by the absence of NotSync. The value stored under that key is not looked
  // at, and a sample without attachments counts as not key.
  return !s->attachments.empty() && !s->attachments[0].count(kCMSampleAttachmentKey_NotSync);
}

// Length-prefixed units of a sample.
std::vector<std::vector<uint8_t>> Units(const CMSampleBufferRef& s) {
  std::vector<std::vector<uint8_t>> units;
  // The sample's data may lie in several pieces, and a unit may cross from one to the next, so it
  // is flattened before it is walked with a plain pointer.
  CMBlockBufferRef flat;
  EXPECT_EQ(CMBlockBufferCreateContiguous(s->data, &flat), 0);
  uint8_t* p = nullptr;
  size_t total = 0;
  EXPECT_EQ(CMBlockBufferGetDataPointer(flat, 0, nullptr, &total, &p), 0);
  size_t i = 0;
  // Goes on while a whole 4-byte length prefix is left; one to three stray bytes end the loop and
  // are caught by the check of i against total below.
  while (i + 4 <= total) {
    // The prefix is big-endian: bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258. Widening to size_t before
    // the shifts keeps a high byte from overflowing int.
    const size_t n = (size_t{p[i]} << 24) | (size_t{p[i + 1]} << 16) | (size_t{p[i + 2]} << 8) | p[i + 3];
    EXPECT_LE(i + 4 + n, total);
    // Copies the payload without its prefix, because the flattened buffer is let go when this
    // function returns.
    units.emplace_back(p + i + 4, p + i + 4 + n);
    i += 4 + n;
  }
  // The units must fill the sample exactly. A difference means a wrong length or bytes that belong
  // to no unit.
  EXPECT_EQ(i, total);
  return units;
}

// Draws a diagonal luma ramp that moves by 4 levels per frame, and a chroma ripple. The HEVC
// profile test computes the luma formula again to compare decoded pictures, so the two must change
// together.
void Fill(PixelBuffer* b, int frame) {
  b->LockBaseAddress(0);
  for (int y = 0; y < b->height(); ++y) {
    // Rows are found through the buffer's own stride, which may be larger than the width.
    uint8_t* row = b->BaseAddressOfPlane(0) + y * b->BytesPerRowOfPlane(0);
    // At x = 10, y = 20 in frame 6 this is 10 + 20 + 24 = 54. The mask wraps the ramp from 255
    // back to 0.
    for (int x = 0; x < b->width(); ++x) row[x] = static_cast<uint8_t>((x + y + frame * 4) & 0xFF);
  }
  for (int y = 0; y < b->HeightOfPlane(1); ++y) {
    uint8_t* row = b->BaseAddressOfPlane(1) + y * b->BytesPerRowOfPlane(1);
    // Plane 1 holds Cb and Cr interleaved, so half as many pairs as luma samples still make width
    // bytes for an even width. The values stay between 128 and 159.
    for (int x = 0; x < b->width(); ++x) row[x] = static_cast<uint8_t>(128 + ((x * 3 + frame) & 31));
  }
  b->UnlockBaseAddress(0);
}

std::string Shell(const std::string& cmd) {
  std::string out;
  // Standard error is folded into the output, so a tool run with "-v error" that returns an empty
  // string had nothing to complain about. Callers compare against that.
  FILE* pipe = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// Hands out a unique path with a chosen extension and removes the files at the end of the scope.
// mkstemp creates the bare name, which keeps it reserved; the path with the extension exists once
// somebody writes to it.
class TempFile {
 public:
  explicit TempFile(const char* ext) {
    char tmpl[] = "/tmp/lumen_vt_XXXXXX";
    const int fd = mkstemp(tmpl);
    // Just the reserved name is needed; the stream and the tools open the path themselves.
    close(fd);
    base_ = tmpl;
    // The extension lets ffmpeg and ffprobe recognise the format where no -f is given for the
    // input.
    path_ = base_ + ext;
  }
  ~TempFile() {
    std::remove(path_.c_str());
    std::remove(base_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string base_, path_;
};

// Writes the samples as Annex B, parameter sets in front of key frames.
void WriteAnnexB(const std::string& path, const std::vector<Output>& outs, bool hevc) {
  // Each unit's 4-byte length is replaced by the start code 0, 0, 0, 1. The function returns void
  // because the ASSERT macros leave it with a plain return.
  std::ofstream f(path, std::ios::binary);
  const char code[4] = {0, 0, 0, 1};
  for (const Output& o : outs) {
    // Failed or dropped frames have no sample and add nothing to the stream.
    if (!o.sample) continue;
    // The samples themselves carry no parameter sets; these sit in the format description. A
    // decoder needs them before the first key frame, and repeating them at later ones lets it pick
    // up a changed encoder.
    if (IsKey(o.sample)) {
      size_t count = 0;
      int len = 0;
      // The two getters have the same signature, so the codec is chosen once and the rest is
      // shared.
      const auto get = hevc ? CMVideoFormatDescriptionGetHEVCParameterSetAtIndex
                            : CMVideoFormatDescriptionGetH264ParameterSetAtIndex;
      // Asks for just the number of sets and the prefix length; the null arguments are results
      // that are not wanted here.
      ASSERT_EQ(get(o.sample->format, 0, nullptr, nullptr, &count, &len), 0);
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = nullptr;
        size_t n = 0;
        ASSERT_EQ(get(o.sample->format, i, &p, &n, nullptr, nullptr), 0);
        f.write(code, 4);
        f.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
      }
    }
    for (const auto& u : Units(o.sample)) {
      f.write(code, 4);
      f.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
    }
  }
}

// The frame numbers drawn into the pictures of an encoded stream of
// `width` x `height`, decoded by ffmpeg (0 where none reads back); a gtest
// failure when ffmpeg has anything to say.
std::vector<uint32_t> DecodedFrameNumbers(const std::string& stream, int width, int height) {
  // Gray raw video is one byte per pixel without padding, so each picture takes exactly width *
  // height bytes in the file. The passthrough mode keeps ffmpeg from repeating or dropping
  // pictures to even out the timing.
  TempFile raw(".y");
  EXPECT_EQ(Shell("ffmpeg -hide_banner -nostdin -v error -y -i '" + stream +
                  "' -fps_mode passthrough -f rawvideo -pix_fmt gray '" + raw.path() + "'"),
            "");
  std::ifstream in(raw.path(), std::ios::binary);
  std::vector<uint8_t> plane(static_cast<size_t>(width) * height);
  std::vector<uint32_t> numbers;
  // A read that comes up short ends the loop, so an incomplete last picture is not counted and
  // shows up as a missing number.
  while (in.read(reinterpret_cast<char*>(plane.data()), static_cast<std::streamsize>(plane.size()))) {
    // The width is given twice because it is also the stride of the unpadded plane.
    const auto n = ReadFrameCounter(plane.data(), width, width, height);
    // An unreadable number keeps its place as 0. The callers draw numbers from 100 and 200
    // upwards, so 0 cannot be mistaken for a real one.
    numbers.push_back(n ? *n : 0);
  }
  return numbers;
}

// Holds one session and its collector. Tests that need several sessions either make their own pair
// for each case or tear this one down between cases.
class VideoToolboxTest : public testing::Test {
 protected:
  // Faults left by an earlier test would otherwise make session creation or encoding fail here.
  void SetUp() override { VTResetFaultsForTesting(); }
  // Also called by tests in the middle of a loop. It does not clear session_, so such a caller
  // must set it to null itself, or a failed Create would leave the old pointer to be released
  // again.
  void TearDown() override {
    VTResetFaultsForTesting();
    if (session_) {
      // Invalidation comes before release so that no callback can run any more when collector_ is
      // cleared or destroyed.
      VTCompressionSessionInvalidate(session_);
      VTCompressionSessionRelease(session_);
    }
  }

  // By default the session asks for NV12 full range, so that the pool's buffers have the two-plane
  // layout Fill writes.
  void Create(int w, int h, uint32_t codec, const VTDictionary& attrs = {
                                                 {kCVPixelBufferPixelFormatTypeKey,
                                                  VTValue(static_cast<int64_t>(PixelFormat::kNV12FullRange))}}) {
    ASSERT_EQ(VTCompressionSessionCreate(w, h, codec, attrs, &Collector::Callback, &collector_,
                                         &session_),
              0);
  }

  // Encodes `n` frames of the pool, forcing key frames at `forced`.
  void EncodeFrames(int n, const std::vector<int>& forced = {}, int64_t start_ms = 1000,
                    int step_ms = 40) {
    auto pool = VTCompressionSessionGetPixelBufferPool(session_);
    ASSERT_TRUE(pool);
    for (int i = 0; i < n; ++i) {
      PixelBuffer* b = nullptr;
      ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &b), 0);
      Fill(b, i);
      VTDictionary props;
      for (int k : forced) {
        // The options stay empty for frames that are not forced, and null is then passed in their
        // place.
        if (k == i) props.push_back({kVTEncodeFrameOptionKey_ForceKeyFrame, VTValue(true)});
      }
      // With a timescale of 1000 the time value is in milliseconds: by default frame 7 gets 1000 +
      // 7 * 40 = 1280. The refcon is the frame index plus one, so that frame 0 too has a value
      // other than null.
      ASSERT_EQ(VTCompressionSessionEncodeFrame(session_, b, CMTimeMake(start_ms + i * step_ms, 1000),
                                                kCMTimeInvalid, props.empty() ? nullptr : &props,
                                                reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)),
                                                nullptr),
                0);
      // The test's reference goes as soon as the frame is submitted, perhaps before it is encoded;
      // the session has to keep the buffer for as long as it needs it.
      b->Release();
    }
    // Waits until the queued frames have come out, so callers can take the outputs straight after
    // this returns.
    ASSERT_EQ(VTCompressionSessionCompleteFrames(session_, kCMTimeInvalid), 0);
  }

  Collector collector_;
  VTCompressionSessionRef session_ = nullptr;
};

TEST_F(VideoToolboxTest, H264KeyFramesAtIntervalAndWhereForcedDecodes) {
  Create(320, 240, kCMVideoCodecType_H264);
  EXPECT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_RealTime, VTValue(true)), 0);
  EXPECT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_ProfileLevel,
                                 VTValue(kVTProfileLevel_H264_High_AutoLevel)), 0);
  EXPECT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_AverageBitRate, VTValue(500000)), 0);
  EXPECT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_ExpectedFrameRate, VTValue(10)), 0);
  // Frames are stamped 40 ms apart, so 2 s of stream time would be 50 frames. The expected
  // distance of 20 shows that the interval is counted from the expected rate of 10 fps and not
  // from the timestamps.
  EXPECT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration, VTValue(2)), 0);
  EXPECT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_TransferFunction,
                                 VTValue(kCVImageBufferTransferFunction_ITU_R_709_2)), 0);
  EXPECT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_YCbCrMatrix,
                                 VTValue(kCVImageBufferYCbCrMatrix_ITU_R_709_2)), 0);
  EXPECT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_ColorPrimaries,
                                 VTValue(kCVImageBufferColorPrimaries_ITU_R_709_2)), 0);
  EncodeFrames(50, {7});
  const auto outs = collector_.Take();
  ASSERT_EQ(outs.size(), 50u);
  std::vector<int> keys;
  for (size_t i = 0; i < outs.size(); ++i) {
    ASSERT_EQ(outs[i].status, 0);
    ASSERT_TRUE(outs[i].sample);
    // The callback must come from the encoder's worker and not from the thread that submitted the
    // frame.
    EXPECT_EQ(outs[i].thread, kVTWorkerThreadName);
    EXPECT_EQ(outs[i].frame_refcon, reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
    // Frame reordering was not turned on, so each frame is decoded at the time it is shown.
    EXPECT_EQ(outs[i].sample->pts.value, outs[i].sample->dts.value);
    if (IsKey(outs[i].sample)) keys.push_back(static_cast<int>(i));
    for (const auto& u : Units(outs[i].sample)) {
      // The low five bits of the first byte are the H.264 unit type: 0x67 gives 7, a sequence
      // parameter set, and 8 is a picture parameter set. Both belong in the format description and
      // must not appear in the samples.
      const int type = u[0] & 0x1F;
      EXPECT_NE(type, 7);
      EXPECT_NE(type, 8);
    }
  }
  // Forced at 7; then every 20 frames (2 s at 10 fps) after the last key frame.
  EXPECT_EQ(keys, (std::vector<int>{0, 7, 27, 47}));
  size_t count = 0;
  int len = 0;
  ASSERT_EQ(CMVideoFormatDescriptionGetH264ParameterSetAtIndex(outs[0].sample->format, 0, nullptr,
                                                               nullptr, &count, &len), 0);
  // One sequence and one picture parameter set. The length of 4 checked next is the prefix size
  // that Units takes for granted.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(len, 4);
  // An H.264 description must refuse the HEVC getter, not answer with its own sets.
  EXPECT_NE(CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(outs[0].sample->format, 0, nullptr,
                                                               nullptr, &count, &len), 0);

  TempFile file(".h264");
  WriteAnnexB(file.path(), outs, false);
  // The -count_frames option makes ffprobe decode the whole stream, so nb_read_frames counts
  // pictures that really decode and not just packets.
  const std::string probe = Shell("ffprobe -v error -count_frames -show_streams -select_streams v:0 -f h264 '" +
                                file.path() + "'");
  EXPECT_NE(probe.find("nb_read_frames=50"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=320"), std::string::npos);
  EXPECT_NE(probe.find("profile=High"), std::string::npos);
  // "pc" is ffprobe's name for full range, which comes from the full-range pixel format of the
  // buffers.
  EXPECT_NE(probe.find("color_range=pc"), std::string::npos);
  EXPECT_NE(probe.find("color_primaries=bt709"), std::string::npos);
  EXPECT_NE(probe.find("color_transfer=bt709"), std::string::npos);
  EXPECT_NE(probe.find("color_space=bt709"), std::string::npos);
  // Decodes everything and throws the pictures away; the test looks at the error text alone.
  EXPECT_EQ(Shell("ffmpeg -hide_banner -nostdin -v error -f h264 -i '" + file.path() + "' -f null -"), "");
}

TEST_F(VideoToolboxTest, BgraBuffersAreEncodedAsTheirPicture) {
  const int w = 320, h = 180;
  Create(w, h, kCMVideoCodecType_H264);
  // 4:2:0 takes one and a half bytes per pixel: 57600 of luma and 28800 of chroma here, with the
  // chroma starting at offset w * h.
  std::vector<uint8_t> nv12(static_cast<size_t>(w) * h * 3 / 2);
  for (int i = 0; i < 5; ++i) {
    // Draws the number 100 + i into the picture, so that its content can be recognised after two
    // conversions and lossy encoding.
    DrawPattern(nv12.data(), w, nv12.data() + w * h, w, w, h, 100 + i, 0, false);
    // Made directly and not taken from the pool, whose buffers are NV12. The session has to go by
    // the format of the buffer it is given.
    PixelBuffer* b = PixelBuffer::Create(PixelFormat::kBGRA, w, h);
    b->LockBaseAddress(0);
    // What libyuv calls ARGB lies in memory as B, G, R, A, which is the byte order of this buffer.
    libyuv::NV12ToARGB(nv12.data(), w, nv12.data() + w * h, w, b->BaseAddress(), static_cast<int>(b->BytesPerRow()),
                       w, h);
    b->UnlockBaseAddress(0);
    ASSERT_EQ(VTCompressionSessionEncodeFrame(session_, b, CMTimeMake(1000 + i * 40, 1000), kCMTimeInvalid, nullptr,
                                              nullptr, nullptr),
              0);
    b->Release();
  }
  ASSERT_EQ(VTCompressionSessionCompleteFrames(session_, kCMTimeInvalid), 0);
  const auto outs = collector_.Take();
  ASSERT_EQ(outs.size(), 5u);
  TempFile file(".h264");
  WriteAnnexB(file.path(), outs, false);
  EXPECT_EQ(DecodedFrameNumbers(file.path(), w, h), (std::vector<uint32_t>{100, 101, 102, 103, 104}));
}

// A session of an odd width or height encodes its pictures cropped to the
// even size below, as 4:2:0 needs: every frame comes out, the description
// and the stream carry the even size, and the pictures are the ones given.
TEST_F(VideoToolboxTest, OddSizedSessionsEncodeTheEvenSizeBelow) {
  struct Case {
    uint32_t codec;
    int width, height;
  };
  for (const Case& c : {Case{kCMVideoCodecType_H264, 367, 641}, Case{kCMVideoCodecType_H264, 641, 367},
                        Case{kCMVideoCodecType_H264, 368, 641}, Case{kCMVideoCodecType_HEVC, 367, 641}}) {
    const bool hevc = c.codec == kCMVideoCodecType_HEVC;
    SCOPED_TRACE(std::string(hevc ? "hevc " : "h264 ") + std::to_string(c.width) + "x" + std::to_string(c.height));
    // A collector for each case keeps the outputs of the sessions apart. It is declared before the
    // session because the session keeps its address.
    Collector collector;
    VTCompressionSessionRef session = nullptr;
    ASSERT_EQ(VTCompressionSessionCreate(c.width, c.height, c.codec,
                                         {{kCVPixelBufferPixelFormatTypeKey,
                                           VTValue(static_cast<int64_t>(PixelFormat::kNV12FullRange))}},
                                         &Collector::Callback, &collector, &session),
              0);
    VTSessionSetProperty(session, kVTCompressionPropertyKey_AverageBitRate, VTValue(2000000));
    auto pool = VTCompressionSessionGetPixelBufferPool(session);
    ASSERT_TRUE(pool);
    constexpr int kFrames = 5;
    for (int i = 0; i < kFrames; ++i) {
      PixelBuffer* b = nullptr;
      ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &b), 0);
      // The pool's buffers keep the odd size that was asked for; the cropping takes place later,
      // on the way into the encoder.
      EXPECT_EQ(b->width(), c.width);
      b->LockBaseAddress(0);
      DrawPattern(b->BaseAddressOfPlane(0), static_cast<int>(b->BytesPerRowOfPlane(0)), b->BaseAddressOfPlane(1),
                  static_cast<int>(b->BytesPerRowOfPlane(1)), c.width, c.height, 200 + i, 0, false);
      b->UnlockBaseAddress(0);
      ASSERT_EQ(VTCompressionSessionEncodeFrame(session, b, CMTimeMake(1000 + i * 40, 1000), kCMTimeInvalid,
                                                nullptr, nullptr, nullptr),
                0);
      b->Release();
    }
    ASSERT_EQ(VTCompressionSessionCompleteFrames(session, kCMTimeInvalid), 0);
    VTCompressionSessionInvalidate(session);
    VTCompressionSessionRelease(session);
    const auto outs = collector.Take();
    ASSERT_EQ(outs.size(), static_cast<size_t>(kFrames));
    for (const Output& o : outs) {
      ASSERT_EQ(o.status, 0);
      ASSERT_TRUE(o.sample);
    }
    // Clearing the lowest bit rounds down to even: 367 becomes 366 and 641 becomes 640, while 368
    // stays.
    const int w = c.width & ~1, h = c.height & ~1;
    EXPECT_EQ(outs[0].sample->format->width, w);
    EXPECT_EQ(outs[0].sample->format->height, h);
    TempFile file(hevc ? ".hevc" : ".h264");
    WriteAnnexB(file.path(), outs, hevc);
    const std::string probe = Shell("ffprobe -v error -show_streams -select_streams v:0 '" + file.path() + "'");
    // The newline ends the match after the last digit, so 366 cannot match the start of a longer
    // number.
    EXPECT_NE(probe.find("width=" + std::to_string(w) + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=" + std::to_string(h) + "\n"), std::string::npos) << probe;
    // The size alone would not show a sheared or shifted picture; numbers that still read back
    // show that rows and columns stayed in place.
    EXPECT_EQ(DecodedFrameNumbers(file.path(), w, h), (std::vector<uint32_t>{200, 201, 202, 203, 204}));
  }
}

// The 8-bit 4:2:0 pictures of an encoded stream of w x h, as decoded (no
// conversion of range or format).
std::vector<avcore::testing::I420Picture> DecodePictures(const std::string& stream, int w, int h) {
  // No -pix_fmt is given, so ffmpeg writes the stream's own format. The reader below counts on
  // that being 8-bit 4:2:0.
  TempFile raw(".yuv");
  EXPECT_EQ(Shell("ffmpeg -hide_banner -nostdin -v error -y -i '" + stream + "' -fps_mode passthrough -f rawvideo '" +
                  raw.path() + "'"),
            "");
  std::ifstream in(raw.path(), std::ios::binary);
  std::vector<avcore::testing::I420Picture> pictures;
  avcore::testing::I420Picture p;
  p.width = w;
  p.height = h;
  // Cr is the last plane, so its offset plus its size is the length of a whole picture.
  p.bytes.resize(p.cr_offset() + static_cast<size_t>(p.chroma_width()) * p.chroma_height());
  while (in.read(reinterpret_cast<char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()))) {
    // Stores a copy; p is the read buffer and is overwritten by the next picture.
    pictures.push_back(p);
  }
  return pictures;
}

// Pixel buffers of each layout given to a session ('420f', as the hardware
// encoder makes it) are read in their own layout: the decoded blocks keep
// their Cb and Cr, and at odd sizes (cropped to the even size below) the
// chroma edge between the upper blocks stays where it was on every row.
TEST_F(VideoToolboxTest, BuffersOfEachLayoutKeepTheirColours) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  using avcore::testing::YCbCr;
  // Luma is the same everywhere, so the blocks differ in chroma alone. The first two are each
  // other's mirror, 96/160 against 160/96, so swapped Cb and Cr would turn one into the other and
  // be noticed.
  const std::vector<YCbCr> blocks = {{128, 96, 160}, {128, 160, 96}, {128, 96, 96}, {128, 160, 160}};
  struct Case {
    PixelFormat format;
    uint32_t codec;
    int width, height;
  };
  const Case cases[] = {
      {PixelFormat::kI420, kCMVideoCodecType_H264, 320, 180},
      {PixelFormat::kI420FullRange, kCMVideoCodecType_H264, 320, 180},
      {PixelFormat::kNV12FullRange, kCMVideoCodecType_H264, 320, 180},
      {PixelFormat::kI420, kCMVideoCodecType_H264, 367, 641},
      {PixelFormat::kI420FullRange, kCMVideoCodecType_HEVC, 367, 641},
      {PixelFormat::kNV12FullRange, kCMVideoCodecType_H264, 367, 641},
  };
  for (const Case& c : cases) {
    const bool hevc = c.codec == kCMVideoCodecType_HEVC;
    SCOPED_TRACE(std::to_string(static_cast<uint32_t>(c.format)) + (hevc ? " hevc " : " h264 ") +
                 std::to_string(c.width) + "x" + std::to_string(c.height));
    Collector collector;
    VTCompressionSessionRef session = nullptr;
    // The session asks for NV12 full range in all the cases, while the buffers below are made in
    // the case's own format. An encoder that trusted the session's attribute would misread the
    // I420 ones.
    ASSERT_EQ(VTCompressionSessionCreate(c.width, c.height, c.codec,
                                         {{kCVPixelBufferPixelFormatTypeKey,
                                           VTValue(static_cast<int64_t>(PixelFormat::kNV12FullRange))}},
                                         &Collector::Callback, &collector, &session),
              0);
    VTSessionSetProperty(session, kVTCompressionPropertyKey_AverageBitRate, VTValue(4000000));
    const auto picture = avcore::testing::BlockPicture(c.width, c.height, 2, 2, blocks);
    constexpr int kFrames = 2;
    for (int i = 0; i < kFrames; ++i) {
      PixelBuffer* b = PixelBuffer::Create(c.format, c.width, c.height);
      b->LockBaseAddress(0);
      uint8_t* const planes[3] = {b->BaseAddressOfPlane(0), b->BaseAddressOfPlane(1), b->BaseAddressOfPlane(2)};
      const int strides[3] = {static_cast<int>(b->BytesPerRowOfPlane(0)), static_cast<int>(b->BytesPerRowOfPlane(1)),
                              static_cast<int>(b->BytesPerRowOfPlane(2))};
      // Two planes mean NV12, where the chroma has to be written interleaved; three mean I420,
      // with Cb and Cr in planes of their own.
      avcore::testing::CopyPicture(picture, planes, strides, b->PlaneCount() == 2);
      b->UnlockBaseAddress(0);
      ASSERT_EQ(VTCompressionSessionEncodeFrame(session, b, CMTimeMake(1000 + i * 40, 1000), kCMTimeInvalid,
                                                nullptr, nullptr, nullptr),
                0);
      b->Release();
    }
    ASSERT_EQ(VTCompressionSessionCompleteFrames(session, kCMTimeInvalid), 0);
    VTCompressionSessionInvalidate(session);
    VTCompressionSessionRelease(session);
    const auto outs = collector.Take();
    ASSERT_EQ(outs.size(), static_cast<size_t>(kFrames));
    TempFile file(hevc ? ".hevc" : ".h264");
    WriteAnnexB(file.path(), outs, hevc);
    const int w = c.width & ~1, h = c.height & ~1;
    const auto decoded = DecodePictures(file.path(), w, h);
    ASSERT_EQ(decoded.size(), static_cast<size_t>(kFrames));
    const std::string name = std::to_string(static_cast<uint32_t>(c.format)) + (hevc ? "_hevc_" : "_h264_") +
                             std::to_string(c.width) + "x" + std::to_string(c.height);
    for (const auto& p : decoded) {
      // Lossy encoding shifts the values a little, hence the tolerance of 3 levels.
      const auto report = avcore::testing::CheckBlocks(p.planes(), 2, 2, blocks, 3.0);
      EXPECT_EQ(report.errors, "") << report.Summary();
      // gtest keeps the last value recorded under a key, so the report shows the summary of the
      // case's final picture.
      RecordProperty("blocks_" + name, report.Summary());
      // The upper row of blocks: Cb and Cr both change at the edge.
      avcore::testing::I420Planes upper = p.planes();
      // Cuts the view off where the lower blocks begin. The position comes from the uncropped
      // height, as the picture was drawn at that size and cropping takes away the last row without
      // moving the edge.
      upper.height = avcore::testing::BlockStart(c.height, 2, 1);
      const auto edge = avcore::testing::CheckVerticalEdge(upper, blocks[0], blocks[1],
                                                           avcore::testing::BlockStart(c.width, 2, 1), 2.0);
      EXPECT_EQ(edge.errors, "");
      RecordProperty("edge_" + name, edge.Summary());
    }
  }
}

// A side the encoders cannot take (libx264: under 2 once cropped to even;
// libx265: under 16) is refused when the session is made, with no session;
// the smallest sizes they take are made and encode. The smallest side the
// layer states for a codec is the one it takes.
TEST_F(VideoToolboxTest, SizesTheEncoderCannotTakeAreRefusedAtCreation) {
  struct Case {
    uint32_t codec;
    int width, height;
    bool made;
  };
  // Sizes are judged after cropping: 3 x 65 becomes 2 x 64 and 17 x 17 becomes 16 x 16, which are
  // accepted, while an HEVC side of 15 becomes 14 and is refused.
  std::vector<Case> cases = {
      {kCMVideoCodecType_H264, 1, 64, false},  {kCMVideoCodecType_H264, 64, 1, false},
      {kCMVideoCodecType_H264, 1, 1, false},   {kCMVideoCodecType_H264, 2, 2, true},
      {kCMVideoCodecType_H264, 3, 65, true},   {kCMVideoCodecType_HEVC, 15, 64, false},
      {kCMVideoCodecType_HEVC, 64, 8, false},  {kCMVideoCodecType_HEVC, 16, 16, true},
      {kCMVideoCodecType_HEVC, 17, 17, true},
  };
  EXPECT_EQ(VTMinimumPictureSide(kCMVideoCodecType_H264), 2);
  EXPECT_EQ(VTMinimumPictureSide(kCMVideoCodecType_HEVC), 16);
  // A codec the layer does not encode has no smallest side and gives 0.
  EXPECT_EQ(VTMinimumPictureSide(0x6D703476), 0);  // 'mp4v'
  for (uint32_t codec : {kCMVideoCodecType_H264, kCMVideoCodecType_HEVC}) {
    const int side = VTMinimumPictureSide(codec);
    // Ties the stated minimum to what creation does: a square of exactly that side must be made,
    // and one less on either side refused, that is 1 for H.264 and 15 for HEVC.
    cases.push_back({codec, side, side, true});
    cases.push_back({codec, side - 1, 640, false});
    cases.push_back({codec, 640, side - 1, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codec == kCMVideoCodecType_HEVC ? "hevc " : "h264 ") + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    Collector collector;
    VTCompressionSessionRef session = nullptr;
    const OSStatus status = VTCompressionSessionCreate(c.width, c.height, c.codec, {}, &Collector::Callback,
                                                       &collector, &session);
    if (!c.made) {
      EXPECT_EQ(status, kVTParameterErr);
      EXPECT_EQ(session, nullptr);
      // Should a session come back after all, it is shut down here, before the collector it points
      // to goes out of scope.
      if (session) {
        VTCompressionSessionInvalidate(session);
        VTCompressionSessionRelease(session);
      }
      continue;
    }
    ASSERT_EQ(status, 0);
    PixelBuffer* b = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(VTCompressionSessionGetPixelBufferPool(session), &b), 0);
    // The picture is never filled in; what counts here is that a frame of this size goes through
    // and gives one sample.
    EXPECT_EQ(VTCompressionSessionEncodeFrame(session, b, CMTimeMake(1000, 1000), kCMTimeInvalid, nullptr, nullptr,
                                              nullptr),
              0);
    b->Release();
    EXPECT_EQ(VTCompressionSessionCompleteFrames(session, kCMTimeInvalid), 0);
    VTCompressionSessionInvalidate(session);
    VTCompressionSessionRelease(session);
    const auto outs = collector.Take();
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].status, 0);
    EXPECT_TRUE(outs[0].sample);
  }
}

TEST_F(VideoToolboxTest, BFramesReorderDecodeTimes) {
  Create(320, 240, kCMVideoCodecType_H264);
  VTSessionSetProperty(session_, kVTCompressionPropertyKey_AllowFrameReordering, VTValue(true));
  // Main profile is asked for because H.264 Baseline has no B-frames, and without them nothing
  // would be reordered.
  VTSessionSetProperty(session_, kVTCompressionPropertyKey_ProfileLevel,
                       VTValue(kVTProfileLevel_H264_Main_AutoLevel));
  // With the default times, frame i has pts 1000 + 40 * i and refcon i + 1. The loop below
  // reverses this: a pts of 1200 is frame 5 and must carry refcon 6.
  EncodeFrames(20);
  const auto outs = collector_.Take();
  ASSERT_EQ(outs.size(), 20u);
  bool differs = false;
  for (size_t i = 0; i < outs.size(); ++i) {
    if (outs[i].sample->pts.value != outs[i].sample->dts.value) differs = true;
    if (i > 0) {
      // Samples are delivered in decode order, so the decode times must rise strictly even where
      // the presentation times jump back and forth.
      EXPECT_GT(outs[i].sample->dts.value, outs[i - 1].sample->dts.value);
    }
    // The refcon follows its frame through reordering.
    EXPECT_EQ(outs[i].frame_refcon,
              reinterpret_cast<void*>(static_cast<intptr_t>((outs[i].sample->pts.value - 1000) / 40 + 1)));
  }
  // Without this the test would also pass for an encoder that ignored the property and reordered
  // nothing.
  EXPECT_TRUE(differs);
}

TEST_F(VideoToolboxTest, HevcCarriesThreeParameterSets) {
  ASSERT_TRUE(VTIsHEVCSupported());
  Create(320, 240, kCMVideoCodecType_HEVC);
  VTSessionSetProperty(session_, kVTCompressionPropertyKey_ProfileLevel,
                       VTValue(kVTProfileLevel_HEVC_Main_AutoLevel));
  VTSessionSetProperty(session_, kVTCompressionPropertyKey_AverageBitRate, VTValue(400000));
  EncodeFrames(12, {5});
  const auto outs = collector_.Take();
  ASSERT_EQ(outs.size(), 12u);
  EXPECT_TRUE(IsKey(outs[0].sample));
  EXPECT_TRUE(IsKey(outs[5].sample));
  EXPECT_FALSE(IsKey(outs[1].sample));
  size_t count = 0;
  ASSERT_EQ(CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(outs[0].sample->format, 0, nullptr,
                                                               nullptr, &count, nullptr), 0);
  ASSERT_EQ(count, 3u);
  // The HEVC unit types of the video, sequence and picture parameter sets, in the order in which
  // the description must list them.
  const int types[3] = {32, 33, 34};
  for (size_t i = 0; i < 3; ++i) {
    const uint8_t* p = nullptr;
    size_t n = 0;
    ASSERT_EQ(CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(outs[0].sample->format, i, &p, &n,
                                                                 nullptr, nullptr), 0);
    // In HEVC the type is the six bits below the top bit of the first byte: 0x40 >> 1 gives 32.
    EXPECT_EQ((p[0] >> 1) & 0x3F, types[i]);
  }
  TempFile file(".hevc");
  WriteAnnexB(file.path(), outs, true);
  const std::string probe = Shell("ffprobe -v error -count_frames -show_streams -select_streams v:0 -f hevc '" +
                                file.path() + "'");
  EXPECT_NE(probe.find("codec_name=hevc"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=12"), std::string::npos) << probe;
}

// Decoded luma of an Annex B file, one plane per frame.
std::vector<std::vector<uint8_t>> DecodeLuma(const std::string& path, const char* format, int w, int h) {
  // The input format is named by the caller because the path may have an extension ffmpeg does not
  // know. Gray output brings 10-bit streams down to 8 bits, so both depths can be compared in the
  // same way.
  TempFile raw(".y");
  EXPECT_EQ(Shell("ffmpeg -hide_banner -nostdin -v error -y -f " + std::string(format) + " -i '" + path +
                  "' -fps_mode passthrough -f rawvideo -pix_fmt gray '" + raw.path() + "'"),
            "");
  std::ifstream in(raw.path(), std::ios::binary);
  std::vector<std::vector<uint8_t>> planes;
  std::vector<uint8_t> plane(static_cast<size_t>(w) * h);
  while (in.read(reinterpret_cast<char*>(plane.data()), static_cast<std::streamsize>(plane.size()))) {
    planes.push_back(plane);
  }
  return planes;
}

TEST_F(VideoToolboxTest, HevcProfilesAreEncodedAsAskedAndDecode) {
  struct Case {
    const char* level;
    bool ten_bit;
  };
  // Where the encoder has no 10-bit support, the Main 10 request is expected to give an 8-bit Main
  // stream, so the test holds either way.
  const bool main10 = VTIsHEVCMain10Supported();
  for (const Case& c : {Case{kVTProfileLevel_HEVC_Main_AutoLevel, false},
                        Case{kVTProfileLevel_HEVC_Main10_AutoLevel, main10}}) {
    SCOPED_TRACE(c.level);
    TearDown();
    session_ = nullptr;
    // Cleared without the lock, which is fine at this point because the old session is gone and
    // the new one does not exist yet.
    collector_.outputs.clear();
    const int w = 320, h = 240;
    Create(w, h, kCMVideoCodecType_HEVC);
    ASSERT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_ProfileLevel, VTValue(c.level)), 0);
    ASSERT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_AverageBitRate, VTValue(1500000)), 0);
    EncodeFrames(10, {6});
    const auto outs = collector_.Take();
    ASSERT_EQ(outs.size(), 10u);
    EXPECT_TRUE(IsKey(outs[6].sample));
    TempFile file(".hevc");
    WriteAnnexB(file.path(), outs, true);
    const std::string probe =
        Shell("ffprobe -v error -count_frames -show_streams -select_streams v:0 -f hevc '" + file.path() + "'");
    // The newline keeps plain "Main" from also matching "Main 10".
    EXPECT_NE(probe.find(c.ten_bit ? "profile=Main 10\n" : "profile=Main\n"), std::string::npos) << probe;
    // yuvj420p is ffmpeg's name for 8-bit 4:2:0 in full range, the range of the input buffers.
    EXPECT_NE(probe.find(c.ten_bit ? "pix_fmt=yuv420p10le" : "pix_fmt=yuvj420p"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_frames=10"), std::string::npos) << probe;
    // The picture survives the widening to 10 bits: decoded luma stays close
    // to the input pattern.
    const auto planes = DecodeLuma(file.path(), "hevc", w, h);
    ASSERT_EQ(planes.size(), 10u);
    // Looks at the opening key frame, the forced one and the last frame, which depends on the
    // frames before it.
    for (int f : {0, 6, 9}) {
      int64_t diff = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          diff += std::abs(planes[f][static_cast<size_t>(y) * w + x] - ((x + y + f * 4) & 0xFF));
        }
      }
      // The mean error per pixel must stay under 4 of 256 levels, a total of 307200 for the 76800
      // pixels. Samples scaled wrongly between 8 and 10 bits would be far beyond that.
      EXPECT_LT(static_cast<double>(diff) / (w * h), 4.0) << "frame " << f;
    }
  }
}

// Bit/s of the samples whose time lies in [from_ms, to_ms).
double MeasuredBps(const std::vector<Output>& outs, int64_t from_ms, int64_t to_ms) {
  int64_t bytes = 0;
  for (const Output& o : outs) {
    // The end of the window is left out, so a frame on the border of two adjoining windows counts
    // in just one of them.
    if (o.sample && o.sample->pts.value >= from_ms && o.sample->pts.value < to_ms) {
      bytes += static_cast<int64_t>(CMBlockBufferGetDataLength(o.sample->data));
    }
  }
  // Bytes times 8 over milliseconds, brought to seconds: 50000 bytes in a 2000 ms window are
  // 200000 bit/s. The window must not be empty, as its length is the divisor.
  return static_cast<double>(bytes) * 8 * 1000 / static_cast<double>(to_ms - from_ms);
}

// Rate changes reach the running encoder. The HEVC encoder is reopened at the
// next frame (a key frame), at most once per second of stream time; H.264
// keeps its encoder and stream.
TEST_F(VideoToolboxTest, RateChangesFollowWithinTwoSeconds) {
  struct Case {
    uint32_t codec;
    const char* key;  // property changed at frame 75 (3 s)
    int64_t value;
    int64_t first_value;  // when not 0: set first, at frame 70
    bool reordering;
    bool limits;  // data-rate limits of 1.5 times the average rate
    // Frame indices that must be key frames. With changes at frames 70 and 75 the first reopens
    // the encoder at 70 (2.8 s); the second has to wait a full second after that, until frame 95
    // (3.8 s).
    std::vector<int> keys;
    bool rate_drops;
  };
  const char* const kRate = kVTCompressionPropertyKey_AverageBitRate;
  const Case cases[] = {
      {kCMVideoCodecType_H264, kRate, 200000, 0, false, false, {0}, true},
      {kCMVideoCodecType_H264, kRate, 200000, 0, false, true, {0}, true},
      {kCMVideoCodecType_HEVC, kRate, 200000, 0, false, false, {0, 75}, true},
      {kCMVideoCodecType_HEVC, kRate, 200000, 0, true, false, {0, 75}, true},
      {kCMVideoCodecType_HEVC, kRate, 200000, 500000, false, false, {0, 70, 95}, true},
      {kCMVideoCodecType_HEVC, kVTCompressionPropertyKey_ExpectedFrameRate, 15, 0, false, false, {0, 75}, false},
  };
  // 150 frames at 25 fps are 6 s, and the change at frame 75 falls at 3 s. That leaves a steady
  // stretch before it and a second to measure once the 2 s allowed for settling are over.
  const int w = 320, h = 240, fps = 25, frames = 150, change = 75;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codec << " " << c.key << " reordering " << c.reordering
                                    << " limits " << c.limits);
    const auto limits = [&](int64_t bps) {
      if (c.limits) {
        // The limit is a pair of bytes and seconds. 1.5 times the rate over 8 bits is bps * 3 /
        // 16: 2000000 bit/s gives 375000 bytes per second, and 200000 gives 37500.
        ASSERT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_DataRateLimits,
                                       VTValue(VTArray{VTValue(bps * 3 / 16), VTValue(int64_t{1})})),
                  0);
      }
    };
    TearDown();
    session_ = nullptr;
    collector_.outputs.clear();
    Create(w, h, c.codec);
    VTSessionSetProperty(session_, kVTCompressionPropertyKey_AllowFrameReordering, VTValue(c.reordering));
    VTSessionSetProperty(session_, kVTCompressionPropertyKey_AverageBitRate, VTValue(2000000));
    VTSessionSetProperty(session_, kVTCompressionPropertyKey_ExpectedFrameRate, VTValue(fps));
    limits(2000000);
    auto pool = VTCompressionSessionGetPixelBufferPool(session_);
    ASSERT_TRUE(pool);
    // A fixed start value makes the noise, and with it the sizes measured, the same for each case
    // and run.
    uint32_t seed = 12345;
    for (int i = 0; i < frames; ++i) {
      if (i == change - 5 && c.first_value) {
        ASSERT_EQ(VTSessionSetProperty(session_, c.key, VTValue(c.first_value)), 0);
      }
      if (i == change) {
        ASSERT_EQ(VTSessionSetProperty(session_, c.key, VTValue(c.value)), 0);
        // Compared as a string, by content and not by pointer. The limits follow the average rate
        // and are left alone when the frame rate is what changes.
        if (c.key == std::string(kRate)) limits(c.value);
      }
      PixelBuffer* b = nullptr;
      ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &b), 0);
      Fill(b, i);
      // Noise keeps the content hard enough to use the whole rate.
      b->LockBaseAddress(0);
      for (int y = 0; y < h; ++y) {
        uint8_t* row = b->BaseAddressOfPlane(0) + y * b->BytesPerRowOfPlane(0);
        for (int x = 0; x < w; ++x) {
          seed = seed * 1664525u + 1013904223u;
          // Half the pattern is at most 127 and the top seven bits of the seed are at most 127, so
          // the sum of 254 fits a byte without wrapping.
          row[x] = static_cast<uint8_t>(row[x] / 2 + (seed >> 25));
        }
      }
      b->UnlockBaseAddress(0);
      ASSERT_EQ(VTCompressionSessionEncodeFrame(session_, b, CMTimeMake(i * 1000 / fps, 1000), kCMTimeInvalid,
                                                nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)),
                                                nullptr),
                0);
      b->Release();
    }
    ASSERT_EQ(VTCompressionSessionCompleteFrames(session_, kCMTimeInvalid), 0);
    const auto outs = collector_.Take();
    ASSERT_EQ(outs.size(), static_cast<size_t>(frames));
    std::vector<int> keys;
    std::vector<bool> seen(frames, false);
    // Starts far below zero because with reordering the first decode time can lie before the first
    // presentation time, which is 0.
    int64_t last_dts = -1000000;
    for (const Output& o : outs) {
      ASSERT_EQ(o.status, 0);
      ASSERT_TRUE(o.sample);
      EXPECT_GT(o.sample->dts.value, last_dts);
      EXPECT_LE(o.sample->dts.value, o.sample->pts.value);
      last_dts = o.sample->dts.value;
      // Turns the time back into the frame number, 3000 * 25 / 1000 = 75, as outputs need not come
      // in the order of submission.
      const int64_t index = o.sample->pts.value * fps / 1000;
      EXPECT_EQ(o.frame_refcon, reinterpret_cast<void*>(static_cast<intptr_t>(index + 1)));
      seen[static_cast<size_t>(index)] = true;
      if (IsKey(o.sample)) keys.push_back(static_cast<int>(index));
    }
    // Together with the number of outputs checked above, this proves that each frame came out
    // exactly once, also across a reopened encoder.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), frames);
    EXPECT_EQ(keys, c.keys);
    const int64_t change_ms = change * 1000 / fps;
    // Leaves out the first second, where the opening key frame and the rate control's start would
    // distort the figure.
    const double before = MeasuredBps(outs, 1000, change_ms);
    // Measures from 5 s to 6 s, after the two seconds the change is given to take effect.
    const double after = MeasuredBps(outs, change_ms + 2000, frames * 1000 / fps);
    EXPECT_GT(before, 1200000) << before;
    if (c.rate_drops) {
      // Near the new average, or within the new limit where one is set.
      EXPECT_LT(after, (c.limits ? 1.5 : 1.0) * 1.25 * static_cast<double>(c.value)) << before << " -> " << after;
    } else {
      // Changing the expected frame rate reopens the encoder but must not cost bit rate: the
      // average asked for is still 2000000.
      EXPECT_GT(after, 1200000) << before << " -> " << after;
    }
    TempFile file(".es");
    const bool hevc = c.codec == kCMVideoCodecType_HEVC;
    WriteAnnexB(file.path(), outs, hevc);
    EXPECT_EQ(DecodeLuma(file.path(), hevc ? "hevc" : "h264", w, h).size(), static_cast<size_t>(frames));
  }
}

TEST_F(VideoToolboxTest, PropertyLogAndRefusals) {
  Create(64, 64, kCMVideoCodecType_H264);
  VTFaults faults;
  faults.refused_property = kVTCompressionPropertyKey_DataRateLimits;
  faults.refused_property_status = -11101002;
  VTSetFaultsForTesting(faults);
  EXPECT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_AverageBitRate, VTValue(1000)), 0);
  // The same 1.5 times rule for 1000 bit/s: 1000 * 3 / 16 is 187.5, cut down to 187 bytes per
  // second.
  const VTArray limits{VTValue(int64_t{187}), VTValue(int64_t{1})};
  EXPECT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_DataRateLimits, VTValue(limits)),
            -11101002);
  EXPECT_EQ(VTSessionSetProperty(session_, "NoSuchKey", VTValue(1)), kVTPropertyNotSupportedErr);
  const VTDictionary transfer{{kVTPixelTransferPropertyKey_DestinationYCbCrMatrix,
                               VTValue(kCVImageBufferYCbCrMatrix_ITU_R_601_4)}};
  EXPECT_EQ(VTSessionSetProperty(session_, kVTCompressionPropertyKey_PixelTransferProperties,
                                 VTValue(transfer)), 0);
  const auto log = VTSessionPropertyLog(session_);
  // Four calls and four entries: the log keeps attempts in call order, including the one refused
  // by the fault and the one with an unknown key.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].first, kVTCompressionPropertyKey_AverageBitRate);
  EXPECT_EQ(log[1].second.ToString(), "[187, 1]");
  EXPECT_EQ(log[3].second.ToString(), "{DestinationYCbCrMatrix: \"ITU_R_601_4\"}");
}

TEST_F(VideoToolboxTest, CreationAndPoolFaults) {
  // Starts with a creation fault: the caller must get exactly this status and no session.
  VTFaults faults;
  faults.create_status = -12345;
  VTSetFaultsForTesting(faults);
  VTCompressionSessionRef s = nullptr;
  EXPECT_EQ(VTCompressionSessionCreate(64, 64, kCMVideoCodecType_H264, {}, &Collector::Callback,
                                       &collector_, &s), -12345);
  EXPECT_EQ(s, nullptr);
  // Must come before Create, which would otherwise fail with the same status.
  VTResetFaultsForTesting();

  // A text pixel format is read as NV12 full range.
  Create(64, 48, kCMVideoCodecType_H264,
         {{kCVPixelBufferPixelFormatTypeKey, VTValue("kCVPixelFormatType_420YpCbCr8BiPlanarFullRange")}});
  auto pool = VTCompressionSessionGetPixelBufferPool(session_);
  ASSERT_TRUE(pool);
  PixelBuffer* b = nullptr;
  ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &b), 0);
  EXPECT_EQ(b->format(), PixelFormat::kNV12FullRange);
  EXPECT_EQ(b->width(), 64);
  EXPECT_EQ(b->height(), 48);

  // Starts from a fresh set, so the creation fault is not carried along with the new ones.
  faults = VTFaults();
  faults.no_pool = true;
  faults.pool_create_status = kPixelBufferAllocationFailed;
  faults.lock_status = -6660;
  VTSetFaultsForTesting(faults);
  EXPECT_FALSE(VTCompressionSessionGetPixelBufferPool(session_));
  PixelBuffer* none = nullptr;
  // The pool fetched earlier is still held, so its own allocation fault can be tried while the
  // session no longer hands a pool out.
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &none), kPixelBufferAllocationFailed);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(CVPixelBufferLockBaseAddress(b, 0), -6660);
  VTResetFaultsForTesting();
  // The same buffer locks once the faults are reset, so the failed lock left it usable. The unlock
  // balances this one successful lock.
  EXPECT_EQ(CVPixelBufferLockBaseAddress(b, 0), 0);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(b, 0), 0);
  b->Release();

  // TearDown invalidates this session a second time, so invalidation has to bear being repeated.
  VTCompressionSessionInvalidate(session_);
  EXPECT_FALSE(VTCompressionSessionGetPixelBufferPool(session_));
}

TEST_F(VideoToolboxTest, FrameAndOutputFaults) {
  Create(64, 64, kCMVideoCodecType_H264);
  auto pool = VTCompressionSessionGetPixelBufferPool(session_);
  PixelBuffer* b = nullptr;
  ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &b), 0);

  VTFaults faults;
  faults.encode_frame_status = kVTInvalidSessionErr;
  // The refusal is limited to one frame. It is returned by the encode call itself, so the frame is
  // not queued and its callback does not run.
  faults.encode_frame_failures = 1;
  VTSetFaultsForTesting(faults);
  EXPECT_EQ(VTCompressionSessionEncodeFrame(session_, b, CMTimeMake(1, 1000), kCMTimeInvalid,
                                            nullptr, nullptr, nullptr), kVTInvalidSessionErr);
  faults = VTFaults();
  faults.output_status = -12911;
  VTSetFaultsForTesting(faults);
  EXPECT_EQ(VTCompressionSessionEncodeFrame(session_, b, CMTimeMake(2, 1000), kCMTimeInvalid,
                                            nullptr, nullptr, nullptr), 0);
  // Drains the session before the faults are replaced, so that the output of this frame is
  // produced while its own fault is still in force.
  VTCompressionSessionCompleteFrames(session_, kCMTimeInvalid);
  faults = VTFaults();
  faults.frame_dropped = true;
  VTSetFaultsForTesting(faults);
  EXPECT_EQ(VTCompressionSessionEncodeFrame(session_, b, CMTimeMake(3, 1000), kCMTimeInvalid,
                                            nullptr, nullptr, nullptr), 0);
  VTCompressionSessionCompleteFrames(session_, kCMTimeInvalid);
  auto outs = collector_.Take();
  ASSERT_EQ(outs.size(), 2u);  // the refused frame gives no output
  EXPECT_EQ(outs[0].status, -12911);
  EXPECT_FALSE(outs[0].sample);
  // A dropped frame is not an error: the status is 0 and the flag alone tells it apart.
  EXPECT_EQ(outs[1].status, 0);
  EXPECT_EQ(outs[1].flags, kVTEncodeInfo_FrameDropped);

  // A blocked encoder holds its caller until released.
  faults = VTFaults();
  faults.block_encode = true;
  VTSetFaultsForTesting(faults);
  std::atomic<bool> returned{false};
  // The call is expected to hang, so it runs on its own thread while this one watches and later
  // lets it go.
  std::thread caller([&] {
    VTCompressionSessionEncodeFrame(session_, b, CMTimeMake(4, 1000), kCMTimeInvalid, nullptr,
                                    nullptr, nullptr);
    returned = true;
  });
  // Bounds the wait, so an encoder that never blocks gives a failed check and not a test that
  // hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (VTBlockedEncodersForTesting() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // A plain EXPECT, since leaving the test here would skip the unblock and the join, and
  // destroying a thread that can still be joined ends the process.
  EXPECT_EQ(VTBlockedEncodersForTesting(), 1);
  EXPECT_FALSE(returned);
  VTUnblockEncodeForTesting();
  caller.join();
  EXPECT_TRUE(returned);
  // Released after the join, because the other thread uses the buffer until then.
  b->Release();
}

TEST_F(VideoToolboxTest, InvalidateDropsQueuedFramesAndStopsOutput) {
  Create(640, 480, kCMVideoCodecType_H264);
  auto pool = VTCompressionSessionGetPixelBufferPool(session_);
  // Submits 30 frames without waiting for them, so that some should still be queued when the
  // session is invalidated.
  for (int i = 0; i < 30; ++i) {
    PixelBuffer* b = nullptr;
    ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &b), 0);
    VTCompressionSessionEncodeFrame(session_, b, CMTimeMake(i * 33, 1000), kCMTimeInvalid, nullptr,
                                    nullptr, nullptr);
    b->Release();
  }
  VTCompressionSessionInvalidate(session_);
  const size_t after = collector_.Take().size();
  EXPECT_LT(after, 30u);
  // The frames thrown out of the queue must give their buffers back too, or the pool would stay
  // short of them.
  EXPECT_EQ(pool->OutstandingCount(), 0);
  PixelBuffer* b = nullptr;
  // The pool outlives the invalidation through the reference held here, so a valid buffer can be
  // offered and the refusal is known to come from the session.
  ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &b), 0);
  EXPECT_EQ(VTCompressionSessionEncodeFrame(session_, b, CMTimeMake(5000, 1000), kCMTimeInvalid,
                                            nullptr, nullptr, nullptr), kVTInvalidSessionErr);
  b->Release();
  // Invalidation joined the encoder: nothing came after it (outputs made
  // before it stay; on a slow machine there can be some).
  EXPECT_EQ(collector_.Take().size(), after);
}

TEST_F(VideoToolboxTest, OutputWithoutReorderingNeedsNoFurtherInput) {
  for (uint32_t codec : {kCMVideoCodecType_H264, kCMVideoCodecType_HEVC}) {
    SCOPED_TRACE(codec);
    Collector collector;
    VTCompressionSessionRef s = nullptr;
    ASSERT_EQ(VTCompressionSessionCreate(320, 240, codec, {}, &Collector::Callback, &collector, &s), 0);
    auto pool = VTCompressionSessionGetPixelBufferPool(s);
    for (int i = 0; i < 3; ++i) {
      PixelBuffer* b = nullptr;
      ASSERT_EQ(CVPixelBufferPoolCreatePixelBuffer(pool, &b), 0);
      Fill(b, i);
      // CompleteFrames is deliberately not called: it would flush an encoder that holds frames
      // back and so hide the delay this test looks for.
      ASSERT_EQ(VTCompressionSessionEncodeFrame(s, b, CMTimeMake(i * 40, 1000), kCMTimeInvalid,
                                                nullptr, nullptr, nullptr), 0);
      b->Release();
      bool got = false;
      // Polls up to 3000 times with a sleep of 1 ms, so at least three seconds per frame before
      // giving up. The next frame is not submitted until then, so it cannot be what pushed this
      // one out.
      for (int k = 0; k < 3000 && !got; ++k) {
        got = collector.Take().size() == static_cast<size_t>(i + 1);
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(got) << i;
    }
    VTCompressionSessionInvalidate(s);
    VTCompressionSessionRelease(s);
  }
}

TEST(CMBlockBufferTest, TwoPiecesFlattenToTheSameBytes) {
  auto block = std::make_shared<CMBlockBuffer>();
  block->pieces = {{1, 2, 3}, {4, 5}};
  // With two pieces the block as a whole is not contiguous; offset 0 and length 0 stand for all of
  // it.
  EXPECT_FALSE(CMBlockBufferIsRangeContiguous(block, 0, 0));
  EXPECT_EQ(CMBlockBufferGetDataLength(block), 5u);
  uint8_t* p = nullptr;
  // No single pointer can cover both pieces, so the call must fail and not return the first three
  // bytes alone. This is why Units flattens a sample first.
  EXPECT_NE(CMBlockBufferGetDataPointer(block, 0, nullptr, nullptr, &p), 0);
  CMBlockBufferRef flat;
  ASSERT_EQ(CMBlockBufferCreateContiguous(block, &flat), 0);
  size_t total = 0;
  ASSERT_EQ(CMBlockBufferGetDataPointer(flat, 0, nullptr, &total, &p), 0);
  // The pieces are joined in order with nothing between them, 3 + 2 = 5 bytes.
  EXPECT_EQ(std::vector<uint8_t>(p, p + total), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace plat
