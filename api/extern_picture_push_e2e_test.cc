// The application's own pictures pushed at their own size (`resolution` 7
// with `externMainStream`): NV12 and I420 sample buffers and raw I420
// pictures reach a private nginx through each road a picture can take (the
// render plugin, the canvas of a turned push, straight to the encoder),
// with either encoder. A picture of an odd width or height goes out at the
// even size just below it, about as many frames as a picture of an even
// size gives on the same road, with its sound and its colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/push_e2e_support.h"
#include "api/tova_live_push_config.h"
#include "api/tova_live_pusher.h"
#include "foundation/rtc_base/logging.h"
#include "platform/pixel_buffer/pixel_buffer.h"
#include "platform/pixel_buffer/sample_buffer.h"
#include "publish/testing/rtmp_server_helper.h"
#include "testing/recording_check.h"

namespace {

using avcore::testing::DecodedPicture;
using avcore::testing::ProbedRecording;
using avcore::testing::RtmpServerHelper;
using Clock = api_testing::E2eClock;

// Where the pictures go on their way to the encoder.
enum class Road { kRender, kCanvas, kEncoder };
// How the application hands them over.
enum class Input { kNv12Buffer, kI420Buffer, kRawI420 };

const char* NameOf(Road road) {
  switch (road) {
    case Road::kRender: return "render";
    case Road::kCanvas: return "canvas";
    case Road::kEncoder: return "encoder";
  }
  return "?";
}

const char* NameOf(Input input) {
  switch (input) {
    case Input::kNv12Buffer: return "nv12";
    case Input::kI420Buffer: return "i420";
    case Input::kRawI420: return "raw";
  }
  return "?";
}

struct Size {
  int width, height;
};

struct Row {
  Road road;
  int encoder_mode;  // 0 the platform encoder, 1 the library's own
  Input input;
  // The pictures of the row, each for an equal part of the push.
  std::vector<Size> sizes;
  Size control;  // the control's pictures on the same road
};

std::string SizeText(const Size& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

std::string RowText(const Row& r, const char* between) {
  std::string text = std::string(NameOf(r.road)) + between + (r.encoder_mode ? "software" : "hardware") +
                     between + NameOf(r.input);
  for (const Size& s : r.sizes) text += between + SizeText(s);
  return text;
}

void PrintTo(const Row& r, std::ostream* out) { *out << RowText(r, " "); }

std::string RowName(const ::testing::TestParamInfo<Row>& info) { return RowText(info.param, "_"); }

constexpr int kFps = 20;
constexpr int kPictures = 3 * kFps;
constexpr int kRate = 48000;

// The picture: four blocks of moderate colour over mid luma (with a
// texture that moves with the frame number), which no road that draws in
// RGB clips. The left blocks end at a vertical chroma edge at 3/8 of the
// width, the top blocks at half the height; both at even positions.
struct Block {
  int cb, cr;
};
constexpr Block kTopLeft{96, 160};
constexpr Block kTopRight{160, 96};
constexpr Block kBottomLeft{112, 144};
constexpr Block kBottomRight{144, 112};

int EdgeX(int width) { return (width * 3 / 8) & ~1; }
int EdgeY(int height) { return (height / 2) & ~1; }

uint8_t Luma(int x, int y, int n) { return static_cast<uint8_t>(112 + (x + 2 * y + 4 * n) % 32); }

Block BlockAt(int x, int y, int width, int height) {
  const bool left = x < EdgeX(width);
  if (y < EdgeY(height)) return left ? kTopLeft : kTopRight;
  return left ? kBottomLeft : kBottomRight;
}

// The planes of a picture in any 4:2:0 layout: luma rows, then chroma
// sample (cx, cy) written through `put`.
template <typename PutChroma>
void DrawPicture(int width, int height, int n, uint8_t* luma, size_t luma_stride, PutChroma put) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) luma[static_cast<size_t>(y) * luma_stride + x] = Luma(x, y, n);
  }
  for (int cy = 0; cy < (height + 1) / 2; ++cy) {
    for (int cx = 0; cx < (width + 1) / 2; ++cx) {
      const Block b = BlockAt(2 * cx, 2 * cy, width, height);
      put(cx, cy, static_cast<uint8_t>(b.cb), static_cast<uint8_t>(b.cr));
    }
  }
}

plat::PixelBuffer* BufferPicture(plat::PixelFormat format, int width, int height, int n) {
  plat::PixelBuffer* p = plat::PixelBuffer::Create(format, width, height);
  if (!p) return nullptr;
  p->LockBaseAddress(0);
  if (format == plat::PixelFormat::kNV12) {
    uint8_t* uv = p->BaseAddressOfPlane(1);
    const size_t uv_stride = p->BytesPerRowOfPlane(1);
    DrawPicture(width, height, n, p->BaseAddressOfPlane(0), p->BytesPerRowOfPlane(0),
                [&](int cx, int cy, uint8_t cb, uint8_t cr) {
                  uv[cy * uv_stride + 2 * cx] = cb;
                  uv[cy * uv_stride + 2 * cx + 1] = cr;
                });
  } else {
    uint8_t* u = p->BaseAddressOfPlane(1);
    uint8_t* v = p->BaseAddressOfPlane(2);
    const size_t u_stride = p->BytesPerRowOfPlane(1);
    const size_t v_stride = p->BytesPerRowOfPlane(2);
    DrawPicture(width, height, n, p->BaseAddressOfPlane(0), p->BytesPerRowOfPlane(0),
                [&](int cx, int cy, uint8_t cb, uint8_t cr) {
                  u[cy * u_stride + cx] = cb;
                  v[cy * v_stride + cx] = cr;
                });
  }
  p->UnlockBaseAddress(0);
  return p;
}

// Packed I420 as an application hands it to sendVideoData: chroma rows of
// (width + 1) / 2 samples, (height + 1) / 2 of them.
std::vector<char> RawI420Picture(int width, int height, int n) {
  const size_t cw = static_cast<size_t>(width + 1) / 2;
  const size_t ch = static_cast<size_t>(height + 1) / 2;
  const size_t luma = static_cast<size_t>(width) * height;
  std::vector<char> bytes(luma + 2 * cw * ch);
  auto* base = reinterpret_cast<uint8_t*>(bytes.data());
  DrawPicture(width, height, n, base, static_cast<size_t>(width), [&](int cx, int cy, uint8_t cb, uint8_t cr) {
    base[luma + cy * cw + cx] = cb;
    base[luma + cw * ch + cy * cw + cx] = cr;
  });
  return bytes;
}

// Whether a road lays the pictures on their side: the canvas of a turned
// push turns sample buffers a quarter clockwise; raw pictures come with
// their own turn (none here).
bool Turned(const Row& row) { return row.road == Road::kCanvas && row.input != Input::kRawI420; }

class ExternPicturePushSerialIntegrationTest : public api_testing::PusherE2eTest,
                                               public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    api_testing::PusherE2eTest::SetUp();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<RtmpServerHelper>(dir_.path() + "/rtmp");
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  // One push of kPictures pictures, paced at kFps from the push's start,
  // taking the sizes in turn; the recording, probed.
  ProbedRecording Push(const std::string& stream, const std::vector<Size>& sizes) {
    const Row& row = GetParam();
    auto config = std::make_shared<TovaLivePushConfig>();
    config->setExternMainStream(true);
    config->setResolution(7);
    config->setFps(kFps);
    config->setQualityMode(2);
    config->setAudioFromExternal(true);
    config->setAudioSampleRate(kRate);
    config->setAudioChannel(1);
    config->setVideoEncoderMode(row.encoder_mode);
    if (row.road == Road::kRender) config->setRequireGLSharedContext(true);
    if (row.road == Road::kCanvas) config->setOrientation(1);
    if (row.input == Input::kRawI420) {
      config->setExternVideoFormat(5);
    } else if (row.road == Road::kEncoder) {
      config->setExternVideoFormat(3);
    }
    CreatePusher(config);
    EXPECT_TRUE(pusher_);
    if (!pusher_) return {};
    pusher_->setInfoDelegate(recorder_);
    pusher_->setErrorDelegate(recorder_);
    pusher_->setNetworkDelegate(recorder_);
    const int errors = Errors();
    StartPush(server_->url() + "/" + stream, 10.0);
    const Clock::time_point start = Clock::now();
    for (int n = 0; n < kPictures; ++n) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 * n / kFps));
      const Size size = sizes[static_cast<size_t>(n) * sizes.size() / kPictures];
      const int64_t ms = 1000 + 1000LL * n / kFps;
      if (row.input == Input::kRawI420) {
        const std::vector<char> picture = RawI420Picture(size.width, size.height, n);
        pusher_->sendVideoData(picture.data(), size.width, size.height, static_cast<int>(picture.size()),
                               static_cast<uint64_t>(ms) * 1000, 0);
      } else {
        plat::PixelBuffer* picture =
            BufferPicture(row.input == Input::kNv12Buffer ? plat::PixelFormat::kNV12 : plat::PixelFormat::kI420,
                          size.width, size.height, n);
        EXPECT_TRUE(picture);
        if (!picture) break;
        pusher_->sendVideoSampleBuffer(
            std::make_shared<plat::SampleBuffer>(picture, plat::MediaTime{ms * 90, 90000}));
        picture->Release();
      }
      // The sound of the picture's time: a 440 Hz tone.
      std::vector<int16_t> pcm(kRate / kFps);
      for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(n * pcm.size() + i) / kRate;
        pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t));
      }
      pusher_->sendPCMData(reinterpret_cast<const char*>(pcm.data()), static_cast<int>(pcm.size() * 2),
                           kRate, 1, static_cast<uint64_t>(ms) * 1000);
    }
    const int stops = recorder_->Count("onPushStoped");
    EXPECT_EQ(pusher_->stopPush(), 0);
    EXPECT_TRUE(recorder_->WaitFor("onPushStoped", 5, stops + 1)) << "no onPushStoped";
    EXPECT_EQ(Errors(), errors) << "an error delegate was called";
    DestroyPusher();
    const std::vector<std::string> files =
        api_testing::FlvRecordings(server_->record_dir(), stream);
    EXPECT_EQ(files.size(), 1u) << "recordings of " << stream;
    if (files.empty()) return {};
    return avcore::testing::ProbeRecording(files.back());
  }

  int Errors() {
    int n = 0;
    for (const char* name : {"onSystemError", "onSDKError", "onConnectFail", "onReconnectError"}) {
      n += recorder_->Count(name);
    }
    return n;
  }

  std::unique_ptr<RtmpServerHelper> server_;
};

// The recording of a push of `sent` pictures decodes and holds video and
// audio.
void ExpectDecodedVideoAndAudio(const ProbedRecording& rec, int sent) {
  ASSERT_EQ(rec.error, "");
  EXPECT_EQ(rec.video.count, 1);
  EXPECT_EQ(rec.video.codec, "h264");
  EXPECT_GT(rec.video.frames, 0);
  EXPECT_LE(rec.video.frames, sent + kFps);  // the repeat timer may add a few
  EXPECT_EQ(rec.audio.count, 1) << "no sound";
  EXPECT_EQ(rec.audio.codec, "aac");
  EXPECT_GT(rec.audio.frames, 0);
  const std::string decoding = avcore::testing::CheckDecoding(rec);
  if (!api_testing::kThreadSanitizerBuild) {
    EXPECT_EQ(decoding, "");
  }
}

// Where a point of the recorded picture, as fractions of its width and
// height, lay in the picture sent: a turned road lays the picture's top
// along the recording's right or left side.
struct Turn {
  int quarter_turns;  // 0, 1 (clockwise) or 3 (counter-clockwise)
  void SentPoint(double ox, double oy, double* u, double* v) const {
    switch (quarter_turns) {
      case 1: *u = oy; *v = 1 - ox; break;
      case 3: *u = 1 - oy; *v = ox; break;
      default: *u = ox; *v = oy; break;
    }
  }
};

// Mean Cb and Cr of the recorded chroma samples that come from inside one
// block of the sent picture, at least `margin` (a fraction) from its sides.
struct Means {
  double cb = 0, cr = 0;
  int samples = 0;
};
Means BlockMeans(const DecodedPicture& pic, const Turn& turn, double u0, double v0, double u1, double v1,
                 double margin) {
  Means m;
  for (int cy = 0; cy < pic.height / 2; ++cy) {
    for (int cx = 0; cx < pic.width / 2; ++cx) {
      double u, v;
      turn.SentPoint((2 * cx + 1.0) / pic.width, (2 * cy + 1.0) / pic.height, &u, &v);
      if (u < u0 + margin || u > u1 - margin || v < v0 + margin || v > v1 - margin) continue;
      m.cb += pic.U(cx, cy);
      m.cr += pic.V(cx, cy);
      ++m.samples;
    }
  }
  if (m.samples) {
    m.cb /= m.samples;
    m.cr /= m.samples;
  }
  return m;
}

// The recorded picture keeps the colours sent: each block's mean Cb and Cr
// within a few levels, and the vertical chroma edge between the left and
// the right blocks straight and in its place (within 2 pixels) on every
// line that crosses it. `sent` is the size of the pictures sent.
void ExpectColours(const DecodedPicture& pic, const Size& sent, const Turn& turn) {
  ASSERT_EQ(pic.error, "");
  SCOPED_TRACE("frame " + std::to_string(pic.index) + " of " + std::to_string(pic.frames) + ", " +
               std::to_string(pic.width) + "x" + std::to_string(pic.height) + " " + pic.pix_fmt);
  constexpr double kLevels = 6;
  const double edge_u = static_cast<double>(EdgeX(sent.width)) / sent.width;
  const double edge_v = static_cast<double>(EdgeY(sent.height)) / sent.height;
  struct Expected {
    const char* name;
    Block block;
    double u0, v0, u1, v1;
  };
  for (const Expected& e : {Expected{"top left", kTopLeft, 0, 0, edge_u, edge_v},
                            Expected{"top right", kTopRight, edge_u, 0, 1, edge_v},
                            Expected{"bottom left", kBottomLeft, 0, edge_v, edge_u, 1},
                            Expected{"bottom right", kBottomRight, edge_u, edge_v, 1, 1}}) {
    const Means m = BlockMeans(pic, turn, e.u0, e.v0, e.u1, e.v1, 0.05);
    ASSERT_GT(m.samples, 100) << e.name;
    EXPECT_NEAR(m.cb, e.block.cb, kLevels) << e.name << " block's Cb";
    EXPECT_NEAR(m.cr, e.block.cr, kLevels) << e.name << " block's Cr";
    std::printf("%s block: Cb %.1f Cr %.1f (sent %d %d), %d samples\n", e.name, m.cb, m.cr, e.block.cb,
                e.block.cr, m.samples);
  }
  // Lines across the edge: recorded rows, or columns of a turned picture.
  const bool across_rows = turn.quarter_turns == 0;
  const int lines = across_rows ? pic.height / 2 : pic.width / 2;
  const int along = across_rows ? pic.width / 2 : pic.height / 2;
  const double length = across_rows ? pic.width : pic.height;
  int judged = 0, off = 0;
  double worst = 0;
  std::string first_off;
  for (int line = 0; line < lines; ++line) {
    // The sent row this line shows, away from the horizontal edge and the
    // picture's own top and bottom.
    double u, v;
    const double at = (2 * line + 1.0) / (across_rows ? pic.height : pic.width);
    if (across_rows) {
      turn.SentPoint(0.5, at, &u, &v);
    } else {
      turn.SentPoint(at, 0.5, &u, &v);
    }
    if (std::fabs(v - edge_v) < 0.03 || v < 0.02 || v > 0.98) continue;
    const Block left = v < edge_v ? kTopLeft : kBottomLeft;
    const Block right = v < edge_v ? kTopRight : kBottomRight;
    const double middle = (left.cb + right.cb) / 2.0;
    // Where along the line the sent edge lies, in recorded pixels.
    double expected = 0;
    {
      double u0, v0, u1, v1;
      if (across_rows) {
        turn.SentPoint(0, at, &u0, &v0);
        turn.SentPoint(1, at, &u1, &v1);
      } else {
        turn.SentPoint(at, 0, &u0, &v0);
        turn.SentPoint(at, 1, &u1, &v1);
      }
      expected = (edge_u - u0) / (u1 - u0) * length;
    }
    // The recorded crossing: between the last sample on the first side and
    // the next, where Cb passes the middle of the two blocks.
    auto cb = [&](int k) { return across_rows ? pic.U(k, line) : pic.U(line, k); };
    const bool rising = (cb(0) < middle);
    double found = -1;
    for (int k = 1; k < along; ++k) {
      if ((cb(k) < middle) != rising) {
        const double a = cb(k - 1) - middle;
        const double b = cb(k) - middle;
        const double t = a == b ? 0.5 : a / (a - b);
        found = 2 * (k - 1 + t) + 1;  // chroma sample k sits at luma 2k + 1
        break;
      }
    }
    ++judged;
    const double miss = found < 0 ? length : std::fabs(found - expected);
    worst = std::max(worst, miss);
    if (miss > 2) {
      if (off++ == 0) {
        first_off = "line " + std::to_string(2 * line) + ": edge at " + std::to_string(found) +
                    ", expected at " + std::to_string(expected);
      }
    }
  }
  EXPECT_GT(judged, lines / 2);
  EXPECT_EQ(off, 0) << off << " of " << judged << " lines have the chroma edge more than 2 px off; first "
                    << first_off;
  std::printf("chroma edge: %d lines judged, worst %.2f px off\n", judged, worst);
}

TEST_P(ExternPicturePushSerialIntegrationTest, PicturesGoOutAtTheirEvenSizeWithTheirColours) {
  const Row& row = GetParam();
  const bool turned = Turned(row);
  const Turn turn{turned ? 1 : 0};
  const ProbedRecording control = Push("even", {row.control});
  {
    SCOPED_TRACE("control " + SizeText(row.control));
    ExpectDecodedVideoAndAudio(control, kPictures);
    if (control.video.frames > 0) {
      ExpectColours(avcore::testing::DecodePicture(control, -(control.video.frames / 10) - 1), row.control,
                    turn);
    }
  }
  const ProbedRecording rec = Push("row", row.sizes);
  SCOPED_TRACE(RowText(row, " "));
  ExpectDecodedVideoAndAudio(rec, kPictures);
  // The recording takes the first pictures' size.
  const Size first = row.sizes.front();
  const int want_w = turned ? first.height : first.width;
  const int want_h = turned ? first.width : first.height;
  EXPECT_EQ(rec.video.width % 2, 0);
  EXPECT_EQ(rec.video.height % 2, 0);
  EXPECT_LE(rec.video.width, want_w);
  EXPECT_LE(rec.video.height, want_h);
  EXPECT_GE(rec.video.width, want_w - 2);
  EXPECT_GE(rec.video.height, want_h - 2);
  // About as many frames as the control: nine tenths of its count, half in
  // a sanitizer build, where the software encoder sheds frames as it falls
  // behind; ThreadSanitizer's slow pipeline makes the counts meaningless.
  if (!api_testing::kThreadSanitizerBuild) {
    const int64_t tenths = api_testing::kSanitizerBuild ? 5 : 9;
    EXPECT_GE(rec.video.frames * 10, control.video.frames * tenths)
        << rec.video.frames << " frames, control " << control.video.frames;
  }
  std::printf("%s: %lld frames at %dx%d, control %lld frames at %dx%d\n", RowText(row, " ").c_str(),
              static_cast<long long>(rec.video.frames), rec.video.width, rec.video.height,
              static_cast<long long>(control.video.frames), control.video.width, control.video.height);
  // The colours of a picture of the last size sent, in the last fifth.
  if (rec.video.frames > 0) {
    ExpectColours(avcore::testing::DecodePicture(rec, -(rec.video.frames / 10) - 1), row.sizes.back(), turn);
  }
}

// A picture the push cannot take is refused, and the log says so once a
// push, at warning severity, naming the picture and what the push takes.
struct Refusal {
  const char* name;
  int resolution;
  int encoder_mode;
  int extern_video_format;
  Input input;
  Size size;
  const char* warning;  // a fragment of the one warning expected
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

// Warnings and errors, each once: a sink of the printf kind is given the
// stream statements too.
class WarningLines : public rtc::LogSink {
 public:
  WarningLines() : rtc::LogSink(rtc::kLogTypePrintf) { rtc::LogMessage::AddLogToStream(this, rtc::LS_WARNING); }
  ~WarningLines() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(lines_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class RefusedPictureSerialIntegrationTest : public api_testing::PusherE2eTest,
                                            public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedPictureSerialIntegrationTest, TheLogSaysWhyOncePerPush) {
  const Refusal& c = GetParam();
  RtmpServerHelper server(dir_.path() + "/rtmp");
  ASSERT_TRUE(server.ok()) << server.error();
  WarningLines log;
  auto config = std::make_shared<TovaLivePushConfig>();
  config->setExternMainStream(true);
  config->setResolution(c.resolution);
  config->setFps(kFps);
  config->setQualityMode(2);
  config->setAudioFromExternal(true);
  config->setVideoEncoderMode(c.encoder_mode);
  config->setExternVideoFormat(c.extern_video_format);
  CreatePusher(config);
  ASSERT_TRUE(pusher_);
  pusher_->setInfoDelegate(recorder_);
  pusher_->setErrorDelegate(recorder_);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("push " + std::to_string(round + 1));
    log.Take();
    StartPush(server.url() + "/refused" + std::to_string(round), 10.0);
    for (int n = 0; n < 8; ++n) {
      const int64_t ms = 1000 + 1000LL * n / kFps;
      if (c.input == Input::kRawI420) {
        const std::vector<char> picture = RawI420Picture(c.size.width, c.size.height, n);
        pusher_->sendVideoData(picture.data(), c.size.width, c.size.height, static_cast<int>(picture.size()),
                               static_cast<uint64_t>(ms) * 1000, 0);
      } else {
        plat::PixelBuffer* picture = BufferPicture(plat::PixelFormat::kNV12, c.size.width, c.size.height, n);
        ASSERT_TRUE(picture);
        pusher_->sendVideoSampleBuffer(
            std::make_shared<plat::SampleBuffer>(picture, plat::MediaTime{ms * 90, 90000}));
        picture->Release();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
    }
    // Until the last picture has reached the encoder.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int stops = recorder_->Count("onPushStoped");
    EXPECT_EQ(pusher_->stopPush(), 0);
    EXPECT_TRUE(recorder_->WaitFor("onPushStoped", 5, stops + 1));
    int warnings = 0;
    std::string seen;
    for (const std::string& line : log.Take()) {
      if (line.find("[W]") != std::string::npos && line.find(c.warning) != std::string::npos) ++warnings;
      seen += line;
    }
    EXPECT_EQ(warnings, 1) << "warnings with \"" << c.warning << "\"; the push's warnings and errors:\n"
                           << seen;
    // Nothing of the refused pictures went out.
    const std::vector<std::string> files =
        api_testing::FlvRecordings(server.record_dir(), "refused" + std::to_string(round));
    if (!files.empty()) {
      const ProbedRecording rec = avcore::testing::ProbeRecording(files.back());
      EXPECT_EQ(rec.video.frames, 0) << files.back();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPictureSerialIntegrationTest,
    ::testing::Values(
        Refusal{"raw_side_of_1", 7, 0, 5, Input::kRawI420, {1, 640},
                "InputStreamVideoData refused a 1x640 I420 picture"},
        Refusal{"buffer_side_of_1", 7, 0, 3, Input::kNv12Buffer, {640, 1},
                "InputStreamPixelBuffer refused a 640x1 NV12 pixel buffer"},
        Refusal{"raw_2x2_software", 7, 1, 5, Input::kRawI420, {2, 2}, "video encoder refused a 2x2 I420 picture"},
        Refusal{"raw_3x3_software", 7, 1, 5, Input::kRawI420, {3, 3}, "video encoder refused a 2x2 I420 picture"},
        Refusal{"buffer_default_format", 7, 0, 6, Input::kNv12Buffer, {368, 640},
                "video encoder refused a 368x640 YV12 pixel buffer of NV12 picture"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

constexpr Size kOddPortrait{367, 641};
constexpr Size kEvenPortrait{368, 640};
constexpr Size kOddLandscape{641, 367};
constexpr Size kEvenLandscape{640, 368};

Row Picture(Road road, int encoder, Input input, Size size, Size control) {
  return Row{road, encoder, input, {size}, control};
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ExternPicturePushSerialIntegrationTest,
    ::testing::Values(
        // NV12 sample buffers.
        Picture(Road::kRender, 0, Input::kNv12Buffer, kOddPortrait, kEvenPortrait),
        Picture(Road::kRender, 1, Input::kNv12Buffer, kOddPortrait, kEvenPortrait),
        Picture(Road::kCanvas, 0, Input::kNv12Buffer, kOddPortrait, kEvenPortrait),
        Picture(Road::kCanvas, 1, Input::kNv12Buffer, kOddPortrait, kEvenPortrait),
        Picture(Road::kEncoder, 0, Input::kNv12Buffer, kOddPortrait, kEvenPortrait),
        Picture(Road::kEncoder, 1, Input::kNv12Buffer, kOddPortrait, kEvenPortrait),
        Picture(Road::kRender, 0, Input::kNv12Buffer, kOddLandscape, kEvenLandscape),
        Picture(Road::kCanvas, 1, Input::kNv12Buffer, kOddLandscape, kEvenLandscape),
        Picture(Road::kEncoder, 0, Input::kNv12Buffer, kOddLandscape, kEvenLandscape),
        // I420 sample buffers.
        Picture(Road::kRender, 0, Input::kI420Buffer, kOddPortrait, kEvenPortrait),
        Picture(Road::kRender, 1, Input::kI420Buffer, kOddPortrait, kEvenPortrait),
        Picture(Road::kCanvas, 0, Input::kI420Buffer, kOddPortrait, kEvenPortrait),
        Picture(Road::kCanvas, 1, Input::kI420Buffer, kOddPortrait, kEvenPortrait),
        Picture(Road::kEncoder, 0, Input::kI420Buffer, kOddPortrait, kEvenPortrait),
        Picture(Road::kEncoder, 1, Input::kI420Buffer, kOddPortrait, kEvenPortrait),
        // Raw I420 pictures.
        Picture(Road::kRender, 0, Input::kRawI420, kOddPortrait, kEvenPortrait),
        Picture(Road::kRender, 1, Input::kRawI420, kOddPortrait, kEvenPortrait),
        Picture(Road::kCanvas, 0, Input::kRawI420, kOddPortrait, kEvenPortrait),
        Picture(Road::kCanvas, 1, Input::kRawI420, kOddPortrait, kEvenPortrait),
        Picture(Road::kEncoder, 0, Input::kRawI420, kOddPortrait, kEvenPortrait),
        Picture(Road::kEncoder, 1, Input::kRawI420, kOddPortrait, kEvenPortrait),
        // Sizes changed mid-push.
        Row{Road::kCanvas, 0, Input::kRawI420, {kEvenPortrait, Size{360, 640}, kOddPortrait}, kEvenPortrait},
        Row{Road::kEncoder, 1, Input::kRawI420, {kEvenPortrait, Size{360, 640}, kOddPortrait}, kEvenPortrait}),
    RowName);

}  // namespace
