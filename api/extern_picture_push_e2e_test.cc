// The application's own pictures pushed at their own size (`resolution` 7
// with `externMainStream`): NV12 (of either range), I420 and BGRA sample
// buffers and raw I420, NV12, NV21, ARGB and ABGR pictures reach a private
// nginx through each road a picture can take (the render plugin, the canvas
// of a turned push, straight to the encoder), with either encoder; sample
// buffers straight to the encoder whatever `externVideoFormat` says. A picture of an odd width
// or height goes out at the even size just below it, as many frames as
// pictures were fed, less what a busy machine explains, with its sound and
// its colours. A second push on the same pusher records as the first did.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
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
#include "platform/device/device.h"
#include "platform/pixel_buffer/pixel_buffer.h"
#include "platform/pixel_buffer/sample_buffer.h"
#include "publish/testing/flv_reader.h"
#include "publish/testing/rtmp_server_helper.h"
#include "testing/colour_blocks.h"
#include "testing/recording_check.h"
#include "testing/run_wait.h"
#include "testing/wav_bytes.h"

namespace {

using avcore::testing::DecodedPicture;
using avcore::testing::I420Picture;
using avcore::testing::YCbCr;
using avcore::testing::ProbedRecording;
using avcore::testing::RtmpServerHelper;
using Clock = api_testing::E2eClock;

// Where the pictures go on their way to the encoder.
enum class Road { kRender, kCanvas, kEncoder };
// How the application hands them over: sample buffers, or raw pictures in
// memory (`sendVideoData`).
enum class Input {
  kNv12Buffer,
  kI420Buffer,
  kRawI420,
  kRawNv12,
  kRawNv21,
  kRawArgb,
  kRawAbgr,
  kNv12FullRangeBuffer,
  kBgraBuffer
};

bool IsRaw(Input input) {
  return input != Input::kNv12Buffer && input != Input::kI420Buffer && input != Input::kNv12FullRangeBuffer &&
         input != Input::kBgraBuffer;
}

// The pixel format of a sample buffer input.
plat::PixelFormat BufferFormat(Input input) {
  switch (input) {
    case Input::kNv12Buffer: return plat::PixelFormat::kNV12;
    case Input::kNv12FullRangeBuffer: return plat::PixelFormat::kNV12FullRange;
    case Input::kBgraBuffer: return plat::PixelFormat::kBGRA;
    default: return plat::PixelFormat::kI420;
  }
}

// The configuration's `externVideoFormat` of raw pictures.
int RawFormat(Input input) {
  switch (input) {
    case Input::kRawNv12: return 8;
    case Input::kRawNv21: return 7;
    case Input::kRawArgb: return 3;
    case Input::kRawAbgr: return 4;
    default: return 5;
  }
}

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
    case Input::kRawNv12: return "rawnv12";
    case Input::kRawNv21: return "rawnv21";
    case Input::kRawArgb: return "rawargb";
    case Input::kRawAbgr: return "rawabgr";
    case Input::kNv12FullRangeBuffer: return "nv12full";
    case Input::kBgraBuffer: return "bgra";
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
  // Pushes on one pusher, stopped and started again; from the second on
  // each is judged against the first, which stands for the control.
  int pushes = 1;
  int resolution = 7;
  // The application's clock starts again with each push instead of going on.
  bool clock_restarts = false;
  // Sample buffers on the encoder road with `externVideoFormat` left at its
  // default instead of marked ARGB.
  bool default_format = false;
  // The feeding pauses this long halfway through each push; the stamps count
  // pictures and stand still over the pause, or with `clock_stamps` come
  // from a clock that goes on through it.
  int pause_ms = 0;
  bool clock_stamps = false;
  // The sound handed over in chunks of this many ms at the start of their
  // time, or held back for this many ms at the end of each second and
  // handed over in a burst of 10 ms calls (0: with each picture).
  int sound_chunk_ms = 0;
  int sound_burst_ms = 0;
};

std::string SizeText(const Size& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

std::string RowText(const Row& r, const char* between) {
  std::string text = std::string(NameOf(r.road)) + between + (r.encoder_mode ? "software" : "hardware") +
                     between + NameOf(r.input);
  for (const Size& s : r.sizes) text += between + SizeText(s);
  if (r.resolution != 7) text += std::string(between) + "resolution" + std::to_string(r.resolution);
  if (r.pushes > 1) text += std::string(between) + std::to_string(r.pushes) + "pushes";
  if (r.clock_restarts) text += std::string(between) + "clockrestarts";
  if (r.default_format) text += std::string(between) + "defaultformat";
  if (r.pause_ms > 0) {
    text += std::string(between) + "pause" + std::to_string(r.pause_ms) + between +
            (r.clock_stamps ? "clockstamps" : "countingstamps");
  }
  if (r.sound_chunk_ms) text += std::string(between) + "chunk" + std::to_string(r.sound_chunk_ms);
  if (r.sound_burst_ms) text += std::string(between) + "burst" + std::to_string(r.sound_burst_ms);
  return text;
}

void PrintTo(const Row& r, std::ostream* out) { *out << RowText(r, " "); }

std::string RowName(const ::testing::TestParamInfo<Row>& info) { return RowText(info.param, "_"); }

constexpr int kFps = 20;
constexpr int kPictures = 3 * kFps;
constexpr int kRate = 48000;
constexpr auto kBetweenPushes = std::chrono::seconds(1);
// The pusher sends its last picture again after this long without a new one,
// and again each time as long goes by.
constexpr auto kRepeatAfter = std::chrono::milliseconds(100);

// The picture: four blocks of moderate colour over mid luma, which no road
// that draws in RGB clips, meeting at even places (testing::BlockPicture).
const std::vector<YCbCr> kBlocks = {{128, 96, 160}, {128, 160, 96}, {128, 112, 144}, {128, 144, 112}};

I420Picture Blocks(const Size& size) { return avcore::testing::BlockPicture(size.width, size.height, 2, 2, kBlocks); }

std::vector<uint8_t> RawPicture(Input input, const Size& size);

// The blocks in a pixel buffer of `format`: BGRA made as the raw ARGB
// picture is.
plat::PixelBuffer* BufferPicture(plat::PixelFormat format, const Size& size) {
  plat::PixelBuffer* p = plat::PixelBuffer::Create(format, size.width, size.height);
  if (!p) return nullptr;
  const bool nv12 = format == plat::PixelFormat::kNV12 || format == plat::PixelFormat::kNV12FullRange;
  p->LockBaseAddress(0);
  if (format == plat::PixelFormat::kBGRA) {
    const std::vector<uint8_t> bgra = RawPicture(Input::kRawArgb, size);
    const size_t row = static_cast<size_t>(size.width) * 4;
    for (int y = 0; y < size.height; ++y) {
      std::copy_n(bgra.data() + y * row, row, p->BaseAddress() + y * p->BytesPerRow());
    }
    p->UnlockBaseAddress(0);
    return p;
  }
  uint8_t* const planes[3] = {p->BaseAddressOfPlane(0), p->BaseAddressOfPlane(1),
                              nv12 ? nullptr : p->BaseAddressOfPlane(2)};
  const int strides[3] = {static_cast<int>(p->BytesPerRowOfPlane(0)), static_cast<int>(p->BytesPerRowOfPlane(1)),
                          nv12 ? 0 : static_cast<int>(p->BytesPerRowOfPlane(2))};
  avcore::testing::CopyPicture(Blocks(size), planes, strides, nv12);
  p->UnlockBaseAddress(0);
  return p;
}

uint8_t Clamped(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// A raw picture of `size` in the layout of `input`, packed: I420; NV12 or
// NV21 (luma, then Cb Cr or Cr Cb pairs); or ARGB or ABGR, four bytes a
// pixel in the order B G R A or R G B A, made from the blocks by the
// video-range BT.601 matrix.
std::vector<uint8_t> RawPicture(Input input, const Size& size) {
  I420Picture picture = Blocks(size);
  if (input == Input::kRawI420) return std::move(picture.bytes);
  const int cw = picture.chroma_width();
  const int ch = picture.chroma_height();
  std::vector<uint8_t> out;
  if (input == Input::kRawArgb || input == Input::kRawAbgr) {
    const bool bgra = input == Input::kRawArgb;
    out.resize(static_cast<size_t>(size.width) * size.height * 4);
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const size_t c = static_cast<size_t>(y / 2) * cw + x / 2;
        const double l = 1.164 * (picture.y()[static_cast<size_t>(y) * size.width + x] - 16);
        const double cb = picture.cb()[c] - 128;
        const double cr = picture.cr()[c] - 128;
        uint8_t* p = &out[(static_cast<size_t>(y) * size.width + x) * 4];
        const uint8_t red = Clamped(l + 1.596 * cr);
        const uint8_t blue = Clamped(l + 2.018 * cb);
        p[0] = bgra ? blue : red;
        p[1] = Clamped(l - 0.391 * cb - 0.813 * cr);
        p[2] = bgra ? red : blue;
        p[3] = 255;
      }
    }
    return out;
  }
  out.assign(picture.bytes.begin(), picture.bytes.begin() + static_cast<ptrdiff_t>(picture.cb_offset()));
  const bool cb_first = input == Input::kRawNv12;
  for (size_t i = 0; i < static_cast<size_t>(cw) * ch; ++i) {
    out.push_back(cb_first ? picture.cb()[i] : picture.cr()[i]);
    out.push_back(cb_first ? picture.cr()[i] : picture.cb()[i]);
  }
  return out;
}

// Whether a road lays the pictures on their side: the canvas of a turned
// push turns sample buffers a quarter clockwise; raw pictures come with
// their own turn (none here).
bool Turned(const Row& row) { return row.road == Road::kCanvas && !IsRaw(row.input); }

// How late the application's thread handed its pictures over against their
// pace, at most; when it handed each over, and the repeat intervals its
// handovers left open up to the push's stop (the frame-repeat timer may send
// a picture again in each).
struct Feed {
  double late_s = 0;
  double paused_s = 0;  // the pause the feeding made on purpose
  int fed = 0;          // pictures handed to the pusher
  api_testing::Handovers handovers;
  int open_intervals = 0;
  // The share of the push its threads were not kept waiting to run by other
  // processes or the host (test_support::RunWait), and what the meter saw.
  double not_waited = 1;
  std::string waited;
  // Pictures handed over before the push's first frames were sent (-1 with
  // no report), what each thread ran and waited and the video items it sent
  // while the pictures were fed: the push's pace (PicturesAtItsPace).
  int to_first_sent = -1;
  test_support::RunWait run_wait;
  std::map<pid_t, uint64_t> video_sent;
  // The pictures fed, and what the video road shed and added, from before
  // the start call to the end of the stop (api_testing::PictureAccount).
  api_testing::PictureAccount pictures;
};

// The set-up of a row's pushes.
struct PushSetup {
  Road road;
  int encoder_mode;
  Input input;
  int resolution = 7;
  bool hevc = false;  // the platform encoder codes HEVC
  bool clock_restarts = false;
  bool audio_only = false;  // sound alone, no pictures
  bool default_format = false;
  int pause_ms = 0;          // as in Row
  bool clock_stamps = false;
  int sound_chunk_ms = 0;    // as in Row
  int sound_burst_ms = 0;
  // The pause comes after this many pictures (0: halfway).
  int pause_at_picture = 0;
  // The sound alone pauses this long from `sound_pause_from_ms` of the
  // push's own time while the pictures go on.
  int sound_pause_ms = 0;
  int sound_pause_from_ms = 0;
};

PushSetup SetupOf(const Row& row) {
  PushSetup setup{row.road, row.encoder_mode, row.input, row.resolution, false, row.clock_restarts};
  setup.default_format = row.default_format;
  setup.pause_ms = row.pause_ms;
  setup.clock_stamps = row.clock_stamps;
  setup.sound_chunk_ms = row.sound_chunk_ms;
  setup.sound_burst_ms = row.sound_burst_ms;
  return setup;
}

// Pushes through the public interface to the test's own nginx.
class ExternPictureE2eTest : public api_testing::PusherE2eTest {
 protected:
  // The engine's first-frame report says which pictures a push may shed
  // while it starts.
  ExternPictureE2eTest() { log_engine_events_ = true; }

  void SetUp() override {
    api_testing::PusherE2eTest::SetUp();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<RtmpServerHelper>(dir_.path() + "/rtmp");
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  void TearDown() override {
    api_testing::PusherE2eTest::TearDown();
    plat::OverrideMachineName(std::nullopt);
    plat::OverrideMobileOSVersion(std::nullopt);
    TovaLivePusher::setHardwareHevcDecodeQueryForTesting(nullptr);
  }

  // `pushes` pushes of kPictures pictures on one pusher, each paced at kFps
  // from its start, taking the sizes in turn; the FLV recording of each, by
  // stream: `stream`, then `stream`2, ... The application's time stamps go
  // on from one push to the next, or start again with `clock_restarts`.
  std::vector<std::string> Push(const PushSetup& setup, const std::string& stream, const std::vector<Size>& sizes,
                                int pushes = 1) {
    MakePusher(setup);
    if (!pusher_) return {};
    std::vector<std::string> recordings;
    for (int k = 0; k < pushes; ++k) {
      SCOPED_TRACE("push " + std::to_string(k + 1) + " on the pusher");
      // The application waits a while before it pushes again.
      if (k > 0) std::this_thread::sleep_for(kBetweenPushes);
      const std::string name = k == 0 ? stream : stream + std::to_string(k + 1);
      const int errors = Errors();
      const Clock::time_point call = Clock::now();
      StartPush(server_->url() + "/" + name, 10.0);
      // The push's window, opened as it started, closes once its pictures
      // are fed.
      feeds_.push_back(SendPictures(setup, sizes, setup.clock_restarts ? 0 : k * kPictures));
      Feed& feed = feeds_.back();
      StopPushMeter(&feed.run_wait, &feed.video_sent);
      feed.not_waited = feed.run_wait.share();
      feed.waited = feed.run_wait.Text();
      if (api_testing::FirstFrameSent sent; api_testing::FirstFrameSentAfter(*events_, call, &sent)) {
        feed.to_first_sent = feed.handovers.Before(sent.at);
      }
      const int stops = recorder_->Count("onPushStoped");
      EXPECT_EQ(pusher_->stopPush(), 0);
      // The repeat timer ends inside the stop.
      feeds_.back().open_intervals = feeds_.back().handovers.OpenIntervals(kRepeatAfter, Clock::now());
      EXPECT_TRUE(recorder_->WaitFor("onPushStoped", 5, stops + 1)) << "no onPushStoped";
      // The stop is done when stopPush returns: nothing is left between
      // stages. Nothing else feeds pictures: the camera is not in the push.
      feed.pictures.offered = feed.fed;
      feed.pictures.waiting_at_start = waiting_at_call_;
      feed.pictures.waiting_at_end = avcore::PicturesWaiting();
      feed.pictures.ledger = avcore::ReadPictureLedger().Since(ledger_at_call_);
      feed.pictures.window = "from the start call to the end of the stop";
      account_open_ = false;
      EXPECT_EQ(Errors(), errors) << "an error delegate was called";
      const std::vector<std::string> files = api_testing::FlvRecordings(server_->record_dir(), name);
      EXPECT_EQ(files.size(), 1u) << "recordings of " << name;
      recordings.push_back(files.empty() ? std::string() : files.back());
    }
    DestroyPusher();
    return recordings;
  }

  // A pusher set up for `setup`, with the recorder as its delegates.
  void MakePusher(const PushSetup& setup) {
    if (setup.hevc) {
      // A machine and system whose platform encoder codes HEVC.
      plat::OverrideMachineName("iPhone10,3");
      plat::OverrideMobileOSVersion("16.0");
      TovaLivePusher::setHardwareHevcDecodeQueryForTesting([] { return true; });
    }
    auto config = std::make_shared<TovaLivePushConfig>();
    config->setExternMainStream(true);
    config->setResolution(setup.resolution);
    config->setFps(kFps);
    config->setQualityMode(2);
    config->setAudioFromExternal(true);
    config->setAudioSampleRate(kRate);
    config->setAudioChannel(1);
    config->setVideoEncoderMode(setup.encoder_mode);
    if (setup.hevc) config->setVideoHardEncoderCodec(1);
    config->setAudioOnly(setup.audio_only);
    if (setup.road == Road::kRender) config->setRequireGLSharedContext(true);
    if (setup.road == Road::kCanvas) config->setOrientation(1);
    if (IsRaw(setup.input)) {
      config->setExternVideoFormat(RawFormat(setup.input));
    } else if (setup.road == Road::kEncoder && !setup.default_format) {
      config->setExternVideoFormat(3);
    }
    if (setup.default_format) {
      EXPECT_EQ(config->externVideoFormat(), 6);
    }
    CreatePusher(config);
    EXPECT_TRUE(pusher_);
    if (!pusher_) return;
    EXPECT_EQ(config->videoHardEncoderCodec(), setup.hevc ? 1 : 0);
    pusher_->setInfoDelegate(recorder_);
    pusher_->setErrorDelegate(recorder_);
    pusher_->setNetworkDelegate(recorder_);
  }

  // `count` pictures (kPictures unless given) and their sound, paced at kFps
  // from now, with the setup's pause halfway; the application's clock reads
  // `first` pictures' time at the first (and with `clock_stamps` the pauses
  // of the pushes before, when it goes on from them). Returns how late this
  // thread handed them over against its pace, and when.
  Feed SendPictures(const PushSetup& setup, const std::vector<Size>& sizes, int first, int count = kPictures) {
    const Clock::time_point start = Clock::now();
    const int64_t paused_before = setup.clock_stamps ? int64_t{setup.pause_ms} * (first / kPictures) : 0;
    Feed feed;
    feed.paused_s = setup.pause_ms / 1000.0;
    for (int n = 0; n < count; ++n) {
      const bool after_pause =
          setup.pause_ms > 0 && n >= (setup.pause_at_picture > 0 ? setup.pause_at_picture : count / 2);
      const Clock::time_point due = start + std::chrono::milliseconds(1000 * n / kFps) +
                                    std::chrono::milliseconds(after_pause ? setup.pause_ms : 0);
      std::this_thread::sleep_until(due);
      const double late_s = api_testing::SecondsBetween(due, Clock::now());
      feed.late_s = std::max(feed.late_s, late_s);
      const Size size = sizes.empty() ? Size{} : sizes[static_cast<size_t>(n) * sizes.size() / count];
      const int64_t ms = 1000 + 1000LL * (first + n) / kFps + paused_before +
                         (setup.clock_stamps && after_pause ? setup.pause_ms : 0);
      if (!setup.audio_only) ++feed.fed;
      if (setup.audio_only) {
      } else if (IsRaw(setup.input)) {
        const std::vector<uint8_t> picture = RawPicture(setup.input, size);
        const Clock::time_point began = Clock::now();
        pusher_->sendVideoData(reinterpret_cast<const char*>(picture.data()), size.width, size.height,
                               static_cast<int>(picture.size()), static_cast<uint64_t>(ms) * 1000, 0);
        feed.handovers.Add(began, Clock::now());
      } else {
        plat::PixelBuffer* picture = BufferPicture(BufferFormat(setup.input), size);
        EXPECT_TRUE(picture);
        if (!picture) break;
        auto sample = std::make_shared<plat::SampleBuffer>(picture, plat::MediaTime{ms * 90, 90000});
        const Clock::time_point began = Clock::now();
        pusher_->sendVideoSampleBuffer(sample);
        feed.handovers.Add(began, Clock::now());
        picture->Release();
      }
      FeedSound(setup, first, n, count, ms - 1000 - 1000LL * (first + n) / kFps);
    }
    FeedSound(setup, first, count, count, paused_before + (setup.clock_stamps ? setup.pause_ms : 0));
    return feed;
  }

  // The sound of `ms` ms from `from_ms` of the push's own time (the
  // application's clock reads `first` pictures' time at 0): a 440 Hz tone,
  // in one call, its stamp `shift_ms` later (the application's clock ran on
  // through pauses).
  void SendSound(int first, int from_ms, int ms, int64_t shift_ms) {
    const int64_t at_ms = 1000LL * first / kFps + from_ms;
    std::vector<int16_t> pcm(static_cast<size_t>(kRate / 1000 * ms));
    for (size_t i = 0; i < pcm.size(); ++i) {
      const double t = static_cast<double>(at_ms * (kRate / 1000) + static_cast<int64_t>(i)) / kRate;
      pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t));
    }
    pusher_->sendPCMData(reinterpret_cast<const char*>(pcm.data()), static_cast<int>(pcm.size() * 2), kRate,
                         1, static_cast<uint64_t>(1000 + at_ms + shift_ms) * 1000);
  }

  // The sound due with picture `n` of `count` (n == count: after the last):
  // the picture's own time; or a chunk at the start of each chunk's time,
  // ahead of it; or, in bursts, the sound of each second from 250 ms on
  // held back as long as a burst lasts and then handed over late, at once,
  // in 10 ms calls.
  void FeedSound(const PushSetup& setup, int first, int n, int count, int64_t shift_ms) {
    const int at = 1000 * n / kFps;
    const int end = 1000 * count / kFps;
    constexpr int kPictureMs = 1000 / kFps;
    if (setup.sound_pause_ms > 0 && at >= setup.sound_pause_from_ms &&
        at < setup.sound_pause_from_ms + setup.sound_pause_ms) {
      return;
    }
    if (setup.sound_chunk_ms > 0) {
      if (n < count && at % setup.sound_chunk_ms == 0) {
        SendSound(first, at, std::min(setup.sound_chunk_ms, end - at), shift_ms);
      }
      return;
    }
    if (setup.sound_burst_ms > 0) {
      constexpr int kHeldFromMs = 250;
      const int burst = setup.sound_burst_ms;
      const int into_second = at % 1000;
      if (into_second == kHeldFromMs + burst) {
        for (int ms = at - burst; ms < at; ms += 10) SendSound(first, ms, 10, shift_ms);
      }
      const bool held = into_second >= kHeldFromMs && into_second < kHeldFromMs + burst;
      if (n < count && !held) SendSound(first, at, kPictureMs, shift_ms);
      return;
    }
    if (n < count) SendSound(first, at, kPictureMs, shift_ms);
  }

  int Errors() {
    int n = 0;
    for (const char* name : {"onSystemError", "onSDKError", "onConnectFail", "onReconnectError"}) {
      n += recorder_->Count(name);
    }
    return n;
  }

  std::unique_ptr<RtmpServerHelper> server_;
  // For each push, how late the feeding thread handed its pictures over.
  std::vector<Feed> feeds_;
};

ProbedRecording Probed(const std::string& path) {
  if (path.empty()) return {};
  return avcore::testing::ProbeRecording(path);
}

class ExternPicturePushSerialIntegrationTest : public ExternPictureE2eTest,
                                               public ::testing::WithParamInterface<Row> {};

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

// The recorded picture the way it was sent: a road that turned it a
// quarter clockwise is undone.
I420Picture AsSent(const DecodedPicture& pic, bool turned) {
  I420Picture out;
  out.width = turned ? pic.height : pic.width;
  out.height = turned ? pic.width : pic.height;
  out.bytes.resize(out.cr_offset() + static_cast<size_t>(out.chroma_width()) * out.chroma_height());
  // (x, y) of the sent picture lay at (w - 1 - y, x) of the turned one.
  auto place = [&](const std::vector<uint8_t>& from, int from_width, uint8_t* to, int width, int height) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int fx = turned ? from_width - 1 - y : x;
        const int fy = turned ? x : y;
        to[static_cast<size_t>(y) * width + x] = from[static_cast<size_t>(fy) * from_width + fx];
      }
    }
  };
  place(pic.y, pic.width, out.y(), out.width, out.height);
  place(pic.u, pic.chroma_width(), out.cb(), out.chroma_width(), out.chroma_height());
  place(pic.v, pic.chroma_width(), out.cr(), out.chroma_width(), out.chroma_height());
  return out;
}

// The recorded picture keeps the colours sent: each block's mean Cb and Cr
// within a few levels (the roads that draw in RGB give chroma a little less
// span), and on every row of each band of blocks the vertical chroma edge
// lies straight and in its place, within 2 pixels. `sent` is the size of
// the pictures sent, which the recording may show a pixel smaller.
void ExpectColours(const DecodedPicture& pic, const Size& sent, bool turned) {
  ASSERT_EQ(pic.error, "");
  SCOPED_TRACE("frame " + std::to_string(pic.index) + " of " + std::to_string(pic.frames) + ", " +
               std::to_string(pic.width) + "x" + std::to_string(pic.height) + " " + pic.pix_fmt);
  const I420Picture upright = AsSent(pic, turned);
  const avcore::testing::BlockReport blocks = avcore::testing::CheckBlocks(upright.planes(), 2, 2, kBlocks, 6);
  EXPECT_EQ(blocks.errors, "") << blocks.Summary();
  const double edge = static_cast<double>(avcore::testing::BlockStart(sent.width, 2, 1)) * upright.width / sent.width;
  const int middle = (avcore::testing::BlockStart(sent.height, 2, 1) * upright.height / sent.height) & ~1;
  constexpr int kMargin = 8;  // rows kept from the horizontal edge
  for (int band = 0; band < 2; ++band) {
    const int from = band == 0 ? 0 : middle + kMargin;
    const int to = band == 0 ? middle - kMargin : upright.height & ~1;
    avcore::testing::I420Planes rows = upright.planes();
    rows.y += static_cast<size_t>(from) * rows.y_stride;
    rows.cb += static_cast<size_t>(from / 2) * rows.cb_stride;
    rows.cr += static_cast<size_t>(from / 2) * rows.cr_stride;
    rows.height = to - from;
    const avcore::testing::EdgeReport report =
        avcore::testing::CheckVerticalEdge(rows, kBlocks[2 * band], kBlocks[2 * band + 1], edge, 2.0);
    EXPECT_EQ(report.errors, "") << (band ? "bottom" : "top") << " blocks: " << report.Summary();
  }
  std::printf("%s; edge expected at %.1f\n", blocks.Summary().c_str(), edge);
}

// Pictures in the hands of the application road's threads when a push's
// window opens or closes: none. The feeding starts after the push started
// and the stop returns once the road is torn down, each picture it held
// counted as shed by the stop.
constexpr int64_t kFedPicturesInHand = 0;

// The fewest frames a push of `pictures` pictures may record, with
// `repeats` repeats the pause of its feeding owes: the floor of a push
// (api_testing::VideoFloor) of them all, what it could have sent at its own
// pace (the threads that carried its pictures while they were fed) and the
// share of its time its threads were not kept waiting by others. Judged on
// what was fed, not against a control push, which a fault of the same road
// would break alike.
double FramesFloorOfFeed(const Feed& feed, double pictures, double repeats, int64_t recorded, std::string* how) {
  constexpr double kInFlight = 2;  // the feeding starts after the push
  std::string pace;
  const double at_its_pace =
      api_testing::PicturesAtItsPace(feed.run_wait, feed.video_sent, static_cast<double>(recorded), kInFlight, &pace);
  *how = "could send " + pace + "; the push's threads " + feed.waited;
  return api_testing::VideoFloor(pictures + repeats, feed.to_first_sent, kFps, feed.not_waited, at_its_pace);
}

// A push of the table judged by both rules on figures measured on two CPUs
// beside three busy loops per CPU: its floor (FramesFloorOfFeed) and the
// account of every picture fed and repeated (kFedPicturesInHand). The first
// rows, of runs before the pictures were accounted for, are judged by their
// floors alone: the unbroken pushes pass, the same pushes dropping every
// other picture before the encoder fail, the render and the canvas having
// carried every picture at a pace that would have sent them. The rows after
// them only the account decides: their floors pass them all, the unbroken
// pushes (some shedding pictures for a cause) and the same pushes losing one
// picture in ten before the encoder (LUMEN_TEST_DROP_PICTURES=1/10), which
// no stage counts.
TEST(ExternPictureFloorTest, JudgesEachPushByWhatItWasFed) {
  struct Carrier {
    const char* name;
    uint64_t sent;
    double run, wait;
  };
  struct Case {
    const char* what;
    double repeats;
    int to_first_sent;
    int64_t recorded;
    double window, waited, busy, own;
    std::vector<Carrier> carriers;
    // The account: pictures fed (-1: not read), added, shed for a cause, and
    // waiting between stages as the window opened and closed.
    int64_t offered, added, shed, waiting_at_start, waiting_at_end;
    bool floor_passes, passes;
  };
  const Case cases[] = {
      {"render road", 0, 9, 59, 2.955, 0.408, 5.950, 0.687,
       {{"CustomVideo9_ti", 59, 0.002, 0.719}, {"VideoSharp14_ti", 58, 0.021, 0.665},
        {"VideoRender6_ti", 58, 0.341, 2.331}, {"vt_compression_", 58, 0.037, 0.188}},
       -1, 0, 0, 0, 0, true, true},
      {"render road, every other picture dropped", 0, 11, 30, 2.960, 0.327, 5.940, 0.729,
       {{"CustomVideo9_ti", 59, 0.002, 0.686}, {"VideoSharp14_ti", 58, 0.018, 0.638},
        {"VideoRender6_ti", 58, 0.353, 2.350}, {"vt_compression_", 29, 0.035, 0.188}},
       -1, 0, 0, 0, 0, false, false},
      {"canvas road, a pause of 5 s", 49, 4, 108, 7.951, 0.099, 15.920, 0.818,
       {{"CustomVideo9_ti", 108, 0.003, 0.949}, {"VideoSharp14_ti", 107, 0.007, 1.070},
        {"VideoCanvas7_ti", 107, 0.285, 0.761}, {"vt_compression_", 107, 0.050, 0.201}},
       -1, 0, 0, 0, 0, true, true},
      {"canvas road, a pause of 5 s, every other picture dropped", 49, 6, 53, 7.955, 0, 15.910, 0.817,
       {{"CustomVideo9_ti", 108, 0.011, 1.126}, {"VideoSharp14_ti", 105, 0.004, 1.015},
        {"VideoCanvas7_ti", 105, 0.374, 1.794}, {"vt_compression_", 53, 0.032, 0.193}},
       -1, 0, 0, 0, 0, false, false},
      // Accounted for.
      {"render road, one picture over the frame rate", 0, 9, 59, 2.952, 1.510, 5.940, 0.615,
       {{"CustomVideo9_ti", 59, 0.003, 0.740}, {"VideoSharp14_ti", 58, 0.020, 0.647},
        {"VideoRender6_ti", 58, 0.332, 2.246}, {"vt_compression_", 58, 0.035, 0.190}},
       60, 0, 1, 0, 0, true, true},
      {"render road, one picture in ten lost", 0, 10, 54, 2.957, 1.523, 5.970, 0.673,
       {{"CustomVideo9_ti", 60, 0.002, 0.778}, {"VideoSharp14_ti", 58, 0.019, 0.691},
        {"VideoRender6_ti", 58, 0.337, 2.278}, {"vt_compression_", 53, 0.039, 0.221}},
       60, 0, 1, 0, 0, true, false},
      {"straight to the encoder", 0, 10, 60, 2.952, 0.567, 5.920, 0.290,
       {{"CustomVideo9_ti", 59, 0.002, 0.600}, {"VideoSharp14_ti", 59, 0.020, 0.597},
        {"vt_compression_", 59, 0.044, 0.586}},
       60, 0, 0, 0, 0, true, true},
      {"straight to the encoder, one picture in ten lost", 0, 5, 54, 2.952, 0.336, 5.930, 0.290,
       {{"CustomVideo9_ti", 59, 0.003, 0.653}, {"VideoSharp14_ti", 59, 0.020, 0.690},
        {"vt_compression_", 54, 0.037, 0.184}},
       60, 0, 0, 0, 0, true, false},
      {"canvas road, a pause of 0.5 s, five pictures its full pool refused", 4, 7, 59, 3.457, 0.541, 6.950, 0.484,
       {{"CustomVideo9_ti", 64, 0.003, 0.770}, {"VideoSharp14_ti", 59, 0.002, 0.678},
        {"VideoCanvas7_ti", 59, 0.216, 0.862}, {"vt_compression_", 59, 0.036, 0.176}},
       60, 4, 5, 0, 0, true, true},
      {"canvas road, a pause of 0.5 s, one picture in ten lost", 4, 3, 58, 3.451, 0.105, 6.930, 0.376,
       {{"CustomVideo9_ti", 63, 0.002, 0.758}, {"VideoSharp14_ti", 63, 0.002, 0.691},
        {"VideoCanvas7_ti", 63, 0.172, 0.608}, {"vt_compression_", 57, 0.023, 0.112}},
       60, 4, 0, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    Feed feed;
    feed.to_first_sent = c.to_first_sent;
    feed.run_wait.window_s = c.window;
    feed.run_wait.threads_s = c.waited;
    feed.run_wait.busy_s = c.busy;
    feed.run_wait.own_s = c.own;
    feed.run_wait.cpus = 2;
    feed.run_wait.known = true;
    pid_t tid = 100;
    for (const Carrier& carrier : c.carriers) {
      feed.run_wait.per_thread.push_back({tid, carrier.name, carrier.run, carrier.wait});
      feed.video_sent[tid++] = carrier.sent;
    }
    feed.not_waited = feed.run_wait.share();
    feed.waited = feed.run_wait.Text();
    feed.pictures.offered = c.offered;
    feed.pictures.ledger.counts[static_cast<int>(avcore::PictureStage::kCustomInput)]
                               [static_cast<int>(avcore::PictureCause::kRepeated)] = c.added;
    feed.pictures.ledger.counts[static_cast<int>(avcore::PictureStage::kRender)]
                               [static_cast<int>(avcore::PictureCause::kQueueFull)] = c.shed;
    feed.pictures.waiting_at_start = c.waiting_at_start;
    feed.pictures.waiting_at_end = c.waiting_at_end;
    std::string how;
    const double floor = FramesFloorOfFeed(feed, kPictures, c.repeats, c.recorded, &how);
    const std::string account = api_testing::PictureAccountFailure(c.recorded, feed.pictures, kFedPicturesInHand);
    EXPECT_EQ(static_cast<double>(c.recorded) >= floor, c.floor_passes)
        << c.what << ": " << c.recorded << " frames against a floor of " << floor << "; " << how;
    EXPECT_EQ(static_cast<double>(c.recorded) >= floor && account.empty(), c.passes)
        << c.what << ": floor " << floor << "; "
        << api_testing::PictureAccountText(c.recorded, feed.pictures, kFedPicturesInHand);
  }
}

// Frames of a push of `row`'s pictures against what was fed: at least its
// floor (FramesFloorOfFeed; half the pictures in a sanitizer build, where
// the software encoder sheds frames as it falls behind; ThreadSanitizer's
// slow pipeline makes the counts meaningless), and, after a pause, every
// picture but the first repeat's, as far as its threads were left their
// turn.
void ExpectFramesOfFeed(const Row& row, const ProbedRecording& rec, const Feed& feed) {
  // Every picture fed or repeated is recorded or shed for a cause, however
  // slow the build or busy the machine.
  api_testing::ExpectEveryPictureAccountedFor(rec.video.frames, feed.pictures, kFedPicturesInHand);
  if (api_testing::kThreadSanitizerBuild) return;
  const int paused = static_cast<int>(std::chrono::milliseconds(row.pause_ms) / kRepeatAfter);
  const double repeats = paused > 0 ? paused - 1 : 0;
  std::string how;
  const double floor = api_testing::kSanitizerBuild
                           ? kPictures / 2.0
                           : FramesFloorOfFeed(feed, kPictures, repeats, rec.video.frames, &how);
  std::printf("%lld frames of %d pictures and %.0f repeats fed, %d before the first frames were sent; at least %.1f: %s\n",
              static_cast<long long>(rec.video.frames), kPictures, repeats, feed.to_first_sent, floor, how.c_str());
  EXPECT_GE(static_cast<double>(rec.video.frames), floor)
      << rec.video.frames << " frames of " << kPictures << " pictures and " << repeats << " repeats fed; " << how;
  // A pause is filled by repeats, one each repeat interval but the first,
  // and no picture after it is lost.
  if (row.pause_ms > 0) {
    const double tenths = api_testing::kSanitizerBuild ? 5 : 9;
    EXPECT_GE(static_cast<double>(rec.video.frames) * 10, (kPictures + paused - 1) * tenths * feed.not_waited)
        << rec.video.frames << " frames for " << kPictures << " pictures and a pause of " << row.pause_ms
        << " ms; the push's threads " << feed.waited;
  }
}

// A push of `row` against its control: the recording takes the first
// pictures' size, as many frames as were fed (ExpectFramesOfFeed) and the
// colours of the last pictures sent.
void ExpectLikeControl(const Row& row, const ProbedRecording& rec, const ProbedRecording& control,
                       const Feed& feed) {
  const bool turned = Turned(row);
  const int paused = static_cast<int>(std::chrono::milliseconds(row.pause_ms) / kRepeatAfter);
  ExpectDecodedVideoAndAudio(rec, kPictures + paused);
  const Size first = row.sizes.front();
  const int want_w = turned ? first.height : first.width;
  const int want_h = turned ? first.width : first.height;
  EXPECT_EQ(rec.video.width % 2, 0);
  EXPECT_EQ(rec.video.height % 2, 0);
  EXPECT_LE(rec.video.width, want_w);
  EXPECT_LE(rec.video.height, want_h);
  EXPECT_GE(rec.video.width, want_w - 2);
  EXPECT_GE(rec.video.height, want_h - 2);
  ExpectFramesOfFeed(row, rec, feed);
  std::printf("%s: %lld frames at %dx%d, control %lld frames at %dx%d\n", RowText(row, " ").c_str(),
              static_cast<long long>(rec.video.frames), rec.video.width, rec.video.height,
              static_cast<long long>(control.video.frames), control.video.width, control.video.height);
  // The colours of a picture of the last size sent, in the last fifth.
  if (rec.video.frames > 0) {
    ExpectColours(avcore::testing::DecodePicture(rec, -(rec.video.frames / 10) - 1), row.sizes.back(), turned);
  }
}

// The sound of a push keeps with its pictures and holds no more than was
// fed: its first audio packet (audio_first_ms) within kSoundStartMs of the
// first picture, its last (audio_last_ms) within kSoundEndMs of the last, and
// kPictures pictures' worth of sound, with a tenth of a second for the
// encoder's last frame and the time the feeding thread was late at most and
// paused, which the push makes up with silence.
void ExpectSoundWithPictures(const ProbedRecording& rec, const Feed& feed) {
  const double late_s = feed.late_s;
  avcore::testing::SoundAndPictures seen;
  const std::string failures = avcore::testing::CheckSoundWithPictures(
      rec, static_cast<double>(kPictures) / kFps, 0.1 + late_s + feed.paused_s, avcore::testing::kSoundStartMs,
      avcore::testing::kSoundEndMs, &seen);
  std::printf("sound and pictures: %s; fed late by %.3f s at most, paused %.3f s\n", seen.Text().c_str(), late_s,
              feed.paused_s);
  EXPECT_EQ(failures, "") << rec.path;
}

// Each picture goes out once: no more frames than pictures were fed, but
// for a repeat in each repeat interval the feeding left open, in a pause or
// while the feeding thread was late. (Decode times rising strictly is part
// of the decoding check.)
void ExpectEachPictureOnce(const ProbedRecording& rec, const Feed& feed) {
  EXPECT_LE(rec.video.frames, kPictures + feed.open_intervals)
      << kPictures << " pictures fed, " << feed.open_intervals << " repeat intervals left open";
}

// The sound a push recorded against the sound fed, the application's tone
// heard (10 ms stretches above -40 dBFS; the tone lies near -18): no less
// than the `fed_s` seconds fed but what a push sheds while it starts, and no
// more. Sound lost, or silence put in its place, is heard as less.
constexpr double kPushStartS = 0.5;
constexpr int kLongestSilenceMs = 100;
void ExpectTheSoundFed(const ProbedRecording& rec, double fed_s, int longest_silence_ms = kLongestSilenceMs) {
  const avcore::testing::DecodedSound sound = avcore::testing::DecodeSound(rec);
  ASSERT_EQ(sound.error, "") << rec.path;
  const size_t window = static_cast<size_t>(sound.sample_rate / 100 * sound.channels);
  ASSERT_GT(window, 0u);
  int heard = 0;
  // The longest silence between the first and the last tone heard.
  int silent = 0, longest_silence = 0;
  for (size_t at = 0; at + window <= sound.samples.size(); at += window) {
    double energy = 0;
    for (size_t i = at; i < at + window; ++i) energy += static_cast<double>(sound.samples[i]) * sound.samples[i];
    const double rms = std::sqrt(energy / static_cast<double>(window)) / 32768.0;
    if (rms > 0 && 20 * std::log10(rms) > -40) {
      if (heard > 0) longest_silence = std::max(longest_silence, silent);
      silent = 0;
      ++heard;
    } else {
      ++silent;
    }
  }
  const double heard_s = heard / 100.0;
  std::printf("the tone heard for %.2f s of %.2f s fed, silent for %d ms at most between\n", heard_s, fed_s,
              longest_silence * 10);
  EXPECT_GE(heard_s, fed_s - kPushStartS) << rec.path;
  EXPECT_LE(heard_s, fed_s + 0.1) << rec.path;
  EXPECT_LE(longest_silence * 10, longest_silence_ms) << rec.path;
}

// A pause of the feeding, as a push records it: its pictures stand still,
// the last before the pause sent again once each repeat interval, and its
// sound is silent. The pictures' pause runs from the picture the repeats
// follow to the first new picture, the longest run of frames spaced a repeat
// interval apart (new pictures come twice as often); the silence is the
// longest silence of its sound (LongestSilence).
struct RecordedPause {
  int64_t pictures_from_ms = -1, pictures_to_ms = -1;
  int64_t silence_from_ms = -1, silence_to_ms = -1;
  std::string error;
};

// The longest stretch of 10 ms windows of a recording's sound below -40
// dBFS (the tone lies near -18) between sound heard before and after it;
// false with `error` set when there is none.
bool LongestSilence(const ProbedRecording& rec, int64_t* from_ms, int64_t* to_ms, std::string* error) {
  const avcore::testing::DecodedSound sound = avcore::testing::DecodeSound(rec);
  if (!sound.error.empty()) {
    *error = sound.error;
    return false;
  }
  const size_t window = static_cast<size_t>(sound.sample_rate / 100 * sound.channels);
  int64_t silent_from = -1;
  bool heard = false, found = false;
  for (size_t at = 0; window > 0 && at + window <= sound.samples.size(); at += window) {
    double energy = 0;
    for (size_t i = at; i < at + window; ++i) energy += static_cast<double>(sound.samples[i]) * sound.samples[i];
    const double rms = std::sqrt(energy / static_cast<double>(window)) / 32768.0;
    const int64_t ms = sound.first_ms + static_cast<int64_t>(at / window) * 10;
    if (rms > 0 && 20 * std::log10(rms) > -40) {
      if (heard && silent_from >= 0 && (!found || ms - silent_from > *to_ms - *from_ms)) {
        *from_ms = silent_from;
        *to_ms = ms;
        found = true;
      }
      heard = true;
      silent_from = -1;
    } else if (heard && silent_from < 0) {
      silent_from = ms;
    }
  }
  if (!found) *error = "no silence between sound heard";
  return found;
}

RecordedPause FindThePause(const ProbedRecording& rec) {
  RecordedPause found;
  const auto& video = rec.video.packets;
  constexpr int64_t kRepeatSpacingMs = 3 * 1000 / kFps / 2;  // between a picture's and a repeat's spacing
  size_t best_from = 0, best_to = 0;
  for (size_t i = 1, from = 0; i < video.size(); ++i) {
    if (video[i].pts - video[i - 1].pts < kRepeatSpacingMs) {
      from = i;
    } else if (i - from > best_to - best_from) {
      best_from = from;
      best_to = i;
    }
  }
  if (best_to == best_from || best_to + 1 >= video.size()) {
    found.error = "no run of repeats in the video";
    return found;
  }
  found.pictures_from_ms = video[best_from].pts;
  found.pictures_to_ms = video[best_to + 1].pts;
  LongestSilence(rec, &found.silence_from_ms, &found.silence_to_ms, &found.error);
  return found;
}

// The pause of the feeding goes out as silence as long as the pause, where
// the pictures paused, and the sound after it comes back with the pictures.
constexpr int64_t kPauseSilenceMs = 150;
void ExpectThePauseSilentWithItsPictures(const ProbedRecording& rec, int pause_ms) {
  const RecordedPause p = FindThePause(rec);
  ASSERT_EQ(p.error, "") << rec.path;
  std::printf("the pause of %d ms: pictures stand still from %lld to %lld ms, silence from %lld to %lld ms\n",
              pause_ms, static_cast<long long>(p.pictures_from_ms), static_cast<long long>(p.pictures_to_ms),
              static_cast<long long>(p.silence_from_ms), static_cast<long long>(p.silence_to_ms));
  EXPECT_NEAR(static_cast<double>(p.silence_to_ms - p.silence_from_ms), pause_ms, kPauseSilenceMs)
      << "the silence recorded against the pause; " << rec.path;
  EXPECT_NEAR(static_cast<double>(p.silence_to_ms), static_cast<double>(p.pictures_to_ms), kPauseSilenceMs)
      << "the sound after the pause against its pictures; " << rec.path;
  EXPECT_NEAR(static_cast<double>(p.silence_from_ms), static_cast<double>(p.pictures_from_ms), kPauseSilenceMs)
      << "the silence against the pictures' pause; " << rec.path;
}

bool FedInChunksOrBursts(const Row& row) { return row.sound_chunk_ms > 0 || row.sound_burst_ms > 0; }

TEST_P(ExternPicturePushSerialIntegrationTest, PicturesGoOutAtTheirEvenSizeWithTheirColours) {
  const Row& row = GetParam();
  SCOPED_TRACE(RowText(row, " "));
  if (row.pushes > 1) {
    // The first push on the pusher stands for the control of the next.
    const std::vector<std::string> paths = Push(SetupOf(row), "row", row.sizes, row.pushes);
    ASSERT_EQ(paths.size(), static_cast<size_t>(row.pushes));
    const ProbedRecording first = Probed(paths.front());
    for (size_t k = 0; k < paths.size(); ++k) {
      SCOPED_TRACE("push " + std::to_string(k + 1) + " on the pusher");
      const ProbedRecording rec = k == 0 ? first : Probed(paths[k]);
      ExpectLikeControl(row, rec, first, feeds_[k]);
      ExpectSoundWithPictures(rec, feeds_[k]);
      ExpectEachPictureOnce(rec, feeds_[k]);
      if (FedInChunksOrBursts(row)) ExpectTheSoundFed(rec, static_cast<double>(kPictures) / kFps);
      if (row.pause_ms > 0) ExpectThePauseSilentWithItsPictures(rec, row.pause_ms);
    }
    return;
  }
  const std::vector<std::string> even = Push(SetupOf(row), "even", {row.control});
  const ProbedRecording control = Probed(even.empty() ? std::string() : even.front());
  {
    SCOPED_TRACE("control " + SizeText(row.control));
    ExpectDecodedVideoAndAudio(control, kPictures);
    ExpectFramesOfFeed(row, control, feeds_.front());
    if (control.video.frames > 0) {
      ExpectColours(avcore::testing::DecodePicture(control, -(control.video.frames / 10) - 1), row.control,
                    Turned(row));
    }
  }
  ExpectSoundWithPictures(control, feeds_.front());
  ExpectEachPictureOnce(control, feeds_.front());
  const std::vector<std::string> pushed = Push(SetupOf(row), "row", row.sizes);
  const ProbedRecording rec = Probed(pushed.empty() ? std::string() : pushed.front());
  ExpectLikeControl(row, rec, control, feeds_.back());
  ExpectSoundWithPictures(rec, feeds_.back());
  ExpectEachPictureOnce(rec, feeds_.back());
}

// Sound alone, pushed twice on one pusher with the application's clock going
// on or starting again: each push holds the sound fed to it, no more.
class ExternSoundSerialIntegrationTest : public ExternPictureE2eTest {};

TEST_F(ExternSoundSerialIntegrationTest, AudioOnlyPushesHoldTheSoundFedToThem) {
  for (const bool restarts : {false, true}) {
    SCOPED_TRACE(restarts ? "the clock starts again" : "the clock goes on");
    feeds_.clear();
    PushSetup setup{Road::kEncoder, 0, Input::kRawI420};
    setup.audio_only = true;
    setup.clock_restarts = restarts;
    const std::vector<std::string> paths = Push(setup, restarts ? "restarts" : "goes_on", {}, 2);
    ASSERT_EQ(paths.size(), 2u);
    for (size_t k = 0; k < paths.size(); ++k) {
      SCOPED_TRACE("push " + std::to_string(k + 1) + " on the pusher");
      const ProbedRecording rec = Probed(paths[k]);
      ASSERT_EQ(rec.error, "");
      EXPECT_EQ(rec.video.count, 0);
      EXPECT_EQ(rec.audio.codec, "aac");
      ExpectSoundWithPictures(rec, feeds_[k]);
      // And no less: what the publisher sheds while it starts at most.
      EXPECT_GE(rec.audio.packets.size() * 1024.0 / kRate, static_cast<double>(kPictures) / kFps - 0.5);
    }
  }
}

// Sound alone that pauses for longer than the encoder's queue holds (2.56 s
// of sound) and goes on: the pause goes out as silence as long as the pause
// and the push's sound keeps to real time, its recording spanning the sound
// fed and the pause; a second push on the pusher does the same.
TEST_F(ExternSoundSerialIntegrationTest, AudioOnlyPushKeepsToRealTimeAcrossAPause) {
  PushSetup setup{Road::kEncoder, 0, Input::kRawI420};
  setup.audio_only = true;
  setup.pause_ms = 5000;
  const std::vector<std::string> paths = Push(setup, "paused", {}, 2);
  ASSERT_EQ(paths.size(), 2u);
  for (size_t k = 0; k < paths.size(); ++k) {
    SCOPED_TRACE("push " + std::to_string(k + 1) + " on the pusher");
    const ProbedRecording rec = Probed(paths[k]);
    ASSERT_EQ(rec.error, "");
    EXPECT_EQ(rec.video.count, 0);
    ASSERT_FALSE(rec.audio.packets.empty());
    int64_t from_ms = -1, to_ms = -1;
    std::string error;
    ASSERT_TRUE(LongestSilence(rec, &from_ms, &to_ms, &error)) << error << "; " << rec.path;
    const double span_s = (rec.audio.packets.back().pts - rec.audio.packets.front().pts) / 1000.0;
    std::printf("sound alone paused %d ms: silence from %lld to %lld ms, the sound spans %.3f s\n", setup.pause_ms,
                static_cast<long long>(from_ms), static_cast<long long>(to_ms), span_s);
    EXPECT_NEAR(static_cast<double>(to_ms - from_ms), setup.pause_ms, kPauseSilenceMs) << rec.path;
    // The sound fed and the pause, but what the push sheds while it starts
    // and the encoder's last frame.
    const double fed_s = static_cast<double>(kPictures) / kFps + setup.pause_ms / 1000.0;
    EXPECT_GE(span_s, fed_s - kPushStartS) << rec.path;
    EXPECT_LE(span_s, fed_s + 0.1 + feeds_[k].late_s) << rec.path;
  }
}

// A push stopped half a second after a pause of its pictures and sound
// longer than the encoder's queue holds many times over: the pause goes out
// as silence while it lasts, and the stop sends what is still owed and the
// sound after the pause before the encoder and the publisher let go. The
// recording's sound ends with its pictures: the half second after the pause
// heard, the silence as long as the pause.
TEST_F(ExternSoundSerialIntegrationTest, AStopSoonAfterALongPauseKeepsTheSoundAfterIt) {
  constexpr int kBeforePictures = 30;  // 1.5 s
  constexpr int kAfterPictures = 10;   // 0.5 s
  push_limit_s_ = 40;  // the pause alone is 30 s
  PushSetup setup{Road::kEncoder, 0, Input::kRawI420};
  setup.pause_ms = 30000;
  setup.pause_at_picture = kBeforePictures;
  MakePusher(setup);
  ASSERT_TRUE(pusher_);
  StartPush(server_->url() + "/stop_after_pause", 10.0);
  const Feed feed = SendPictures(setup, {Size{368, 640}}, 0, kBeforePictures + kAfterPictures);
  const int stops = recorder_->Count("onPushStoped");
  const Clock::time_point stop = Clock::now();
  EXPECT_EQ(pusher_->stopPush(), 0);
  EXPECT_TRUE(recorder_->WaitFor("onPushStoped", 5, stops + 1)) << "no onPushStoped";
  std::printf("the stop took %.3f s to its report\n", api_testing::SecondsBetween(stop, Clock::now()));
  DestroyPusher();
  const std::vector<std::string> files = api_testing::FlvRecordings(server_->record_dir(), "stop_after_pause");
  ASSERT_EQ(files.size(), 1u);
  const ProbedRecording rec = Probed(files.back());
  ASSERT_EQ(rec.error, "");
  const double fed_s = static_cast<double>(kBeforePictures + kAfterPictures) / kFps;
  avcore::testing::SoundAndPictures seen;
  const std::string failures = avcore::testing::CheckSoundWithPictures(
      rec, fed_s + setup.pause_ms / 1000.0, 0.1 + feed.late_s, avcore::testing::kSoundStartMs,
      avcore::testing::kSoundEndMs, &seen);
  std::printf("sound and pictures: %s\n", seen.Text().c_str());
  // The sound ends with its pictures (above), so the half second after the
  // pause keeps with them; the pause is silent for as long as it lasted.
  EXPECT_EQ(failures, "") << rec.path;
  int64_t from_ms = -1, to_ms = -1;
  std::string error;
  ASSERT_TRUE(LongestSilence(rec, &from_ms, &to_ms, &error)) << error << "; " << rec.path;
  std::printf("the pause of %d ms: silence from %lld to %lld ms\n", setup.pause_ms, static_cast<long long>(from_ms),
              static_cast<long long>(to_ms));
  EXPECT_NEAR(static_cast<double>(to_ms - from_ms), setup.pause_ms, kPauseSilenceMs) << rec.path;
  ExpectTheSoundFed(rec, fed_s, setup.pause_ms + static_cast<int>(kPauseSilenceMs));
}

// The application hands its sound over in chunks at the start of their
// time and pauses its sound alone for 5 s while its pictures go on: the
// silence is as long as the pause whatever the chunk size, and the sound
// after it keeps with its pictures to the end.
TEST_F(ExternSoundSerialIntegrationTest, APauseOfTheSoundAloneIsAsLongAsItselfInAnyChunkSize) {
  constexpr int kPictures7s = 7 * kFps;
  constexpr int kSoundPauseMs = 5000;
  constexpr int64_t kSilenceWithinMs = 60;
  for (const int chunk_ms : {200, 500, 1000}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk_ms) + " ms");
    PushSetup setup{Road::kEncoder, 0, Input::kRawI420};
    setup.sound_chunk_ms = chunk_ms;
    setup.sound_pause_ms = kSoundPauseMs;
    setup.sound_pause_from_ms = 1000;
    MakePusher(setup);
    ASSERT_TRUE(pusher_);
    const std::string name = "sound_pause_" + std::to_string(chunk_ms);
    StartPush(server_->url() + "/" + name, 10.0);
    const Feed feed = SendPictures(setup, {Size{368, 640}}, 0, kPictures7s);
    const int stops = recorder_->Count("onPushStoped");
    EXPECT_EQ(pusher_->stopPush(), 0);
    EXPECT_TRUE(recorder_->WaitFor("onPushStoped", 5, stops + 1)) << "no onPushStoped";
    DestroyPusher();
    const std::vector<std::string> files = api_testing::FlvRecordings(server_->record_dir(), name);
    ASSERT_EQ(files.size(), 1u);
    const ProbedRecording rec = Probed(files.back());
    ASSERT_EQ(rec.error, "");
    avcore::testing::SoundAndPictures seen;
    const std::string failures = avcore::testing::CheckSoundWithPictures(
        rec, static_cast<double>(kPictures7s) / kFps, 0.1 + feed.late_s, avcore::testing::kSoundStartMs,
        avcore::testing::kSoundEndMs, &seen);
    int64_t from_ms = -1, to_ms = -1;
    std::string error;
    ASSERT_TRUE(LongestSilence(rec, &from_ms, &to_ms, &error)) << error << "; " << rec.path;
    std::printf("chunks of %d ms, the sound paused %d ms: silence from %lld to %lld ms; %s\n", chunk_ms,
                kSoundPauseMs, static_cast<long long>(from_ms), static_cast<long long>(to_ms), seen.Text().c_str());
    EXPECT_EQ(failures, "") << rec.path;
    EXPECT_NEAR(static_cast<double>(to_ms - from_ms), kSoundPauseMs, kSilenceWithinMs) << rec.path;
    // The sound after the pause lasts to the pictures' end: a second.
    EXPECT_NEAR(static_cast<double>(seen.video_last_ms - to_ms), 1000.0, 150.0) << rec.path;
  }
}

// Music started in a push whose sound is all the application's, before its
// first sound or after it: no audio device plays the music, so the start is
// refused and changes nothing; the push records the sound fed.
TEST_F(ExternSoundSerialIntegrationTest, MusicStartedBeforeOrAfterTheFirstSoundLeavesTheSoundWhole) {
  const std::string song = dir_.path() + "/song.wav";
  {
    std::vector<int16_t> pcm(static_cast<size_t>(kRate) * 5);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(3000 * std::sin(2 * M_PI * 660 * i / kRate));
    const std::vector<uint8_t> wav = avcore::testing::WavBytes(pcm, kRate, 1);
    FILE* f = std::fopen(song.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(wav.data(), 1, wav.size(), f), wav.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "music before the first sound" : "music after the first sound");
    PushSetup setup{Road::kEncoder, 0, Input::kRawI420};
    setup.audio_only = true;
    MakePusher(setup);
    ASSERT_TRUE(pusher_);
    pusher_->setBGMDelegate(recorder_);
    const std::string name = before ? "music_before" : "music_after";
    const int started = recorder_->Count("onStarted");
    StartPush(server_->url() + "/" + name, 10.0);
    Feed feed;
    if (!before) feed = SendPictures(setup, {}, 0, 1);
    EXPECT_EQ(pusher_->startBGMWithMusicPathAsync(song), -4);
    // The sound goes on at once: a stall of the feeding here would be a
    // pause of the application's sound, which goes out as silence.
    const Feed rest = SendPictures(setup, {}, before ? 0 : 1, before ? kPictures : kPictures - 1);
    feed.late_s = std::max(feed.late_s, rest.late_s);
    // Music that started would have done so by now, seconds later.
    EXPECT_EQ(recorder_->Count("onStarted"), started) << "the music started";
    const int stops = recorder_->Count("onPushStoped");
    EXPECT_EQ(pusher_->stopPush(), 0);
    EXPECT_TRUE(recorder_->WaitFor("onPushStoped", 5, stops + 1)) << "no onPushStoped";
    DestroyPusher();
    const std::vector<std::string> files = api_testing::FlvRecordings(server_->record_dir(), name);
    ASSERT_EQ(files.size(), 1u);
    const ProbedRecording rec = Probed(files.back());
    ASSERT_EQ(rec.error, "");
    ExpectSoundWithPictures(rec, feed);
    ExpectTheSoundFed(rec, static_cast<double>(kPictures) / kFps);
  }
}

// A push whose server goes away and comes back on the same port: the
// publish after the reconnect is a recording of its own, and it keeps its
// sound with its pictures as a push does.
TEST_F(ExternSoundSerialIntegrationTest, AReconnectedPushKeepsItsSoundWithItsPictures) {
  const PushSetup setup{Road::kEncoder, 0, Input::kRawI420};
  MakePusher(setup);
  ASSERT_TRUE(pusher_);
  StartPush(server_->url() + "/back", 10.0);
  // The application feeds throughout: before, while the server is gone and
  // after it is back.
  constexpr int kSeconds = 9;
  Feed feed;
  std::thread feeding([&] { feed = SendPictures(setup, {Size{368, 640}}, 0, kSeconds * kFps); });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  server_->Stop();
  EXPECT_TRUE(recorder_->WaitFor("onConnectionLost", 5)) << "no onConnectionLost";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(server_->Restart()) << server_->error();
  feeding.join();
  EXPECT_EQ(recorder_->Count("onReconnectError"), 0);
  EXPECT_EQ(pusher_->stopPush(), 0);
  EXPECT_TRUE(recorder_->WaitFor("onPushStoped", 5)) << "no onPushStoped";
  DestroyPusher();
  const std::vector<std::string> files = api_testing::FlvRecordings(server_->record_dir(), "back");
  ASSERT_EQ(files.size(), 2u) << "one recording before the server went away, one after it came back";
  const ProbedRecording before = Probed(files.front());
  const ProbedRecording after = Probed(files.back());
  ASSERT_EQ(after.error, "");
  EXPECT_GT(after.video.frames, kFps) << "under a second of pictures after the reconnect";
  EXPECT_EQ(avcore::testing::CheckDecoding(after), "");
  // What the push kept while the server was away goes out after the
  // reconnect; with what went out before, no more sound than was fed.
  avcore::testing::SoundAndPictures seen_before, seen;
  EXPECT_EQ(avcore::testing::CheckSoundWithPictures(before, kSeconds, 0.1 + feed.late_s,
                                                    avcore::testing::kSoundStartMs,
                                                    avcore::testing::kSoundEndMs, &seen_before),
            "")
      << before.path;
  const std::string failures = avcore::testing::CheckSoundWithPictures(
      after, kSeconds - seen_before.sound_s, 0.1 + feed.late_s, avcore::testing::kSoundStartMs,
      avcore::testing::kSoundEndMs, &seen);
  std::printf("before the server went away: %s\nafter the reconnect: %s; %lld frames\n",
              seen_before.Text().c_str(), seen.Text().c_str(), static_cast<long long>(after.video.frames));
  EXPECT_EQ(failures, "") << after.path;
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
  bool hevc = false;    // the platform encoder codes HEVC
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
                                            public ::testing::WithParamInterface<Refusal> {
 protected:
  void TearDown() override {
    api_testing::PusherE2eTest::TearDown();
    plat::OverrideMachineName(std::nullopt);
    plat::OverrideMobileOSVersion(std::nullopt);
    TovaLivePusher::setHardwareHevcDecodeQueryForTesting(nullptr);
  }
};

TEST_P(RefusedPictureSerialIntegrationTest, TheLogSaysWhyOncePerPush) {
  const Refusal& c = GetParam();
  RtmpServerHelper server(dir_.path() + "/rtmp");
  ASSERT_TRUE(server.ok()) << server.error();
  WarningLines log;
  if (c.hevc) {
    // A machine and system whose platform encoder codes HEVC.
    plat::OverrideMachineName("iPhone10,3");
    plat::OverrideMobileOSVersion("16.0");
    TovaLivePusher::setHardwareHevcDecodeQueryForTesting([] { return true; });
  }
  auto config = std::make_shared<TovaLivePushConfig>();
  config->setExternMainStream(true);
  config->setResolution(c.resolution);
  config->setFps(kFps);
  config->setQualityMode(2);
  config->setAudioFromExternal(true);
  config->setVideoEncoderMode(c.encoder_mode);
  config->setExternVideoFormat(c.extern_video_format);
  if (c.hevc) config->setVideoHardEncoderCodec(1);
  CreatePusher(config);
  ASSERT_TRUE(pusher_);
  ASSERT_EQ(config->videoHardEncoderCodec(), c.hevc ? 1 : 0);
  pusher_->setInfoDelegate(recorder_);
  pusher_->setErrorDelegate(recorder_);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("push " + std::to_string(round + 1));
    log.Take();
    StartPush(server.url() + "/refused" + std::to_string(round), 10.0);
    for (int n = 0; n < 8; ++n) {
      const int64_t ms = 1000 + 1000LL * n / kFps;
      if (c.input == Input::kRawI420) {
        const I420Picture picture = Blocks(c.size);
        pusher_->sendVideoData(reinterpret_cast<const char*>(picture.bytes.data()), c.size.width, c.size.height,
                               static_cast<int>(picture.bytes.size()), static_cast<uint64_t>(ms) * 1000, 0);
      } else {
        plat::PixelBuffer* picture = BufferPicture(plat::PixelFormat::kNV12, c.size);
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
        Refusal{"raw_yv12", 7, 0, 6, Input::kRawI420, {368, 640},
                "InputStreamVideoData refused a 368x640 YV12 picture with stride 368: the push takes I420, NV12, "
                "NV21, ARGB or ABGR in memory"},
        Refusal{"raw_2x2_software", 7, 1, 5, Input::kRawI420, {2, 2},
                "video encoder refused a 2x2 I420 picture (ret=-4): it takes pictures of 16x16 and larger"},
        Refusal{"raw_3x3_software", 7, 1, 5, Input::kRawI420, {3, 3},
                "video encoder refused a 2x2 I420 picture (ret=-4): it takes pictures of 16x16 and larger"},
        // The platform encoder's HEVC session takes no side under 16.
        Refusal{"hevc_raw_side_of_14", 7, 0, 5, Input::kRawI420, {14, 640},
                "video encoder refused a 14x640 I420 picture (ret=-13): it takes pictures of 16x16 and larger", true},
        Refusal{"hevc_buffer_side_of_14", 7, 0, 3, Input::kNv12Buffer, {640, 14},
                "video encoder refused a 640x14 NV12 pixel buffer given as ARGB (ret=-13): it takes pictures of "
                "16x16 and larger",
                true}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

constexpr Size kOddPortrait{367, 641};
constexpr Size kEvenPortrait{368, 640};
constexpr Size kOddLandscape{641, 367};
constexpr Size kEvenLandscape{640, 368};

Row Picture(Road road, int encoder, Input input, Size size, Size control) {
  return Row{road, encoder, input, {size}, control};
}

// Two pushes on one pusher.
Row Twice(Road road, int encoder, Input input, Size size, int resolution = 7, bool clock_restarts = false) {
  return Row{road, encoder, input, {size}, size, 2, resolution, clock_restarts};
}

// `row` with `externVideoFormat` left at its default.
Row DefaultFormat(Row row) {
  row.default_format = true;
  return row;
}

// Two pushes of sample buffers on one pusher, the feeding pausing halfway
// through each.
Row Paused(Road road, int encoder, int pause_ms, bool clock_stamps) {
  Row row = Twice(road, encoder, Input::kNv12Buffer, kOddPortrait);
  row.pause_ms = pause_ms;
  row.clock_stamps = clock_stamps;
  return row;
}

// Two pushes on one pusher of pictures straight to the encoder, their sound
// handed over in chunks of `chunk_ms` ahead of its time, or late in bursts
// of `burst_ms`.
Row Sound(int encoder, int chunk_ms, int burst_ms) {
  Row row = Twice(Road::kEncoder, encoder, Input::kRawI420, kEvenPortrait);
  row.sound_chunk_ms = chunk_ms;
  row.sound_burst_ms = burst_ms;
  return row;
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
        Row{Road::kEncoder, 1, Input::kRawI420, {kEvenPortrait, Size{360, 640}, kOddPortrait}, kEvenPortrait},
        // Raw NV12, NV21 and ARGB pictures straight to either encoder.
        Picture(Road::kEncoder, 0, Input::kRawNv12, kOddPortrait, kEvenPortrait),
        Picture(Road::kEncoder, 1, Input::kRawNv12, kOddLandscape, kEvenLandscape),
        Picture(Road::kEncoder, 0, Input::kRawNv21, kOddPortrait, kEvenPortrait),
        Picture(Road::kEncoder, 1, Input::kRawNv21, kOddPortrait, kEvenPortrait),
        Picture(Road::kEncoder, 0, Input::kRawArgb, kOddPortrait, kEvenPortrait),
        Picture(Road::kEncoder, 1, Input::kRawArgb, kOddPortrait, kEvenPortrait),
        Picture(Road::kEncoder, 0, Input::kRawAbgr, kOddLandscape, kEvenLandscape),
        // ... and through the render and the canvas.
        Picture(Road::kRender, 0, Input::kRawNv12, kOddPortrait, kEvenPortrait),
        Picture(Road::kRender, 0, Input::kRawArgb, kOddPortrait, kEvenPortrait),
        Picture(Road::kRender, 1, Input::kRawAbgr, kOddPortrait, kEvenPortrait),
        Picture(Road::kCanvas, 1, Input::kRawNv21, kOddPortrait, kEvenPortrait),
        Picture(Road::kCanvas, 1, Input::kRawArgb, kOddPortrait, kEvenPortrait),
        // Two pushes on one pusher: the second records as the first.
        Twice(Road::kRender, 0, Input::kRawI420, kOddPortrait),
        Twice(Road::kRender, 1, Input::kNv12Buffer, kOddPortrait),
        Twice(Road::kCanvas, 0, Input::kNv12Buffer, kOddPortrait),
        Twice(Road::kCanvas, 1, Input::kRawI420, kOddPortrait),
        Twice(Road::kEncoder, 0, Input::kNv12Buffer, kOddPortrait),
        Twice(Road::kEncoder, 1, Input::kRawI420, kOddPortrait),
        // ... and at a fixed push size (resolution 2, 368x640), the
        // application's clock starting again.
        Twice(Road::kRender, 1, Input::kRawI420, kEvenPortrait, 2, true),
        Twice(Road::kCanvas, 0, Input::kNv12Buffer, kEvenPortrait, 2, true),
        Twice(Road::kEncoder, 0, Input::kRawI420, kEvenPortrait, 2, true),
        // ... and at the pictures' own size, the clock starting again.
        Twice(Road::kCanvas, 0, Input::kNv12Buffer, kOddPortrait, 7, true),
        Twice(Road::kCanvas, 1, Input::kNv12Buffer, kEvenPortrait, 7, true),
        Twice(Road::kEncoder, 0, Input::kNv12Buffer, kOddPortrait, 7, true),
        Twice(Road::kEncoder, 1, Input::kNv12Buffer, kEvenPortrait, 7, true),
        // Sample buffers straight to either encoder with `externVideoFormat`
        // left at its default (YV12): each is taken by its own format, on
        // the first push and the next.
        DefaultFormat(Twice(Road::kEncoder, 0, Input::kNv12Buffer, kOddPortrait)),
        DefaultFormat(Twice(Road::kEncoder, 1, Input::kNv12Buffer, kOddLandscape)),
        DefaultFormat(Picture(Road::kEncoder, 0, Input::kNv12FullRangeBuffer, kOddLandscape, kEvenLandscape)),
        DefaultFormat(Picture(Road::kEncoder, 1, Input::kNv12FullRangeBuffer, kOddPortrait, kEvenPortrait)),
        DefaultFormat(Picture(Road::kEncoder, 0, Input::kBgraBuffer, kOddPortrait, kEvenPortrait)),
        DefaultFormat(Twice(Road::kEncoder, 1, Input::kBgraBuffer, kOddLandscape)),
        DefaultFormat(Picture(Road::kEncoder, 0, Input::kI420Buffer, kOddLandscape, kEvenLandscape)),
        DefaultFormat(Twice(Road::kEncoder, 1, Input::kI420Buffer, kOddPortrait)),
        // A pause inside each push, the stamps counting pictures or of a
        // clock: the pause is filled by repeats, each picture after it goes
        // out once.
        Paused(Road::kCanvas, 0, 500, false),
        Paused(Road::kCanvas, 1, 2000, false),
        Paused(Road::kEncoder, 1, 500, false),
        Paused(Road::kEncoder, 0, 2000, false),
        Paused(Road::kCanvas, 1, 500, true),
        Paused(Road::kEncoder, 0, 2000, true),
        // ... and pauses longer than the encoder's queue holds (2.56 s of
        // sound): the silence goes out whole and the sound after it keeps
        // with its pictures.
        Paused(Road::kCanvas, 0, 5000, false),
        Paused(Road::kCanvas, 1, 5000, true),
        Paused(Road::kEncoder, 1, 5000, false),
        Paused(Road::kEncoder, 0, 5000, true),
        // The application's sound in a chunk of 200 ms or 1 s at the start of
        // its time, or each second's last 200 ms or 500 ms handed over late
        // in a burst.
        Sound(0, 200, 0), Sound(1, 1000, 0), Sound(1, 0, 200), Sound(0, 0, 500)),
    RowName);

// Writes the HEVC of an FLV recording as an Annex B stream: the parameter
// sets of each sequence header, then each frame's units, each after a
// start code. False when a tag does not parse.
bool FlvHevcToAnnexB(const std::string& flv, const std::string& out, int* audio_tags) {
  std::vector<avcore::testing::FlvTag> tags;
  if (!avcore::testing::ReadFlvFile(flv, &tags)) return false;
  std::vector<uint8_t> stream;
  auto unit = [&stream](const uint8_t* p, size_t n) {
    static const uint8_t kStart[4] = {0, 0, 0, 1};
    stream.insert(stream.end(), kStart, kStart + 4);
    stream.insert(stream.end(), p, p + n);
  };
  *audio_tags = 0;
  for (const avcore::testing::FlvTag& t : tags) {
    if (t.type == 8) ++*audio_tags;
    if (t.type != 9) continue;
    const std::vector<uint8_t>& d = t.data;
    if (d.size() < 5 || (d[0] & 0x0F) != 12) return false;
    size_t at = 5;
    auto need = [&](size_t n) { return at + n <= d.size(); };
    if (d[1] == 0) {
      // The decoder configuration: 22 bytes, then arrays of units.
      at += 22;
      if (!need(1)) return false;
      const int arrays = d[at++];
      for (int a = 0; a < arrays; ++a) {
        if (!need(3)) return false;
        const int units = d[at + 1] << 8 | d[at + 2];
        at += 3;
        for (int u = 0; u < units; ++u) {
          if (!need(2)) return false;
          const size_t n = static_cast<size_t>(d[at] << 8 | d[at + 1]);
          at += 2;
          if (!need(n)) return false;
          unit(&d[at], n);
          at += n;
        }
      }
    } else if (d[1] == 1) {
      while (at < d.size()) {
        if (!need(4)) return false;
        const size_t n = static_cast<size_t>(d[at]) << 24 | static_cast<size_t>(d[at + 1]) << 16 |
                         static_cast<size_t>(d[at + 2]) << 8 | d[at + 3];
        at += 4;
        if (!need(n)) return false;
        unit(&d[at], n);
        at += n;
      }
    }
  }
  FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(stream.data(), 1, stream.size(), f) == stream.size();
  return std::fclose(f) == 0 && written;
}

class ExternPictureHevcSerialIntegrationTest : public ExternPictureE2eTest,
                                               public ::testing::WithParamInterface<Input> {};

// The platform encoder refuses to make an HEVC session for pictures with a
// side below 16: the push's first pictures are that small, the rest are
// not. The refusal must leave the push able to encode the pictures that
// follow, on both pushes of the pusher.
TEST_P(ExternPictureHevcSerialIntegrationTest, ATooSmallFirstPictureLeavesThePushAbleToEncode) {
  const Input input = GetParam();
  std::vector<Size> sizes(kPictures, kEvenPortrait);
  sizes[0] = sizes[1] = Size{8, 8};
  const std::vector<std::string> paths =
      Push(PushSetup{Road::kEncoder, 0, input, 7, true}, "hevc", sizes, 2);
  ASSERT_EQ(paths.size(), 2u);
  for (size_t k = 0; k < paths.size(); ++k) {
    SCOPED_TRACE("push " + std::to_string(k + 1) + " on the pusher");
    ASSERT_FALSE(paths[k].empty());
    const std::string annex_b = paths[k] + ".hevc";
    int audio_tags = 0;
    ASSERT_TRUE(FlvHevcToAnnexB(paths[k], annex_b, &audio_tags)) << paths[k];
    EXPECT_GT(audio_tags, kPictures / 2) << "no sound";
    const ProbedRecording rec = avcore::testing::ProbeRecording(annex_b, "hevc");
    ASSERT_EQ(rec.error, "");
    std::printf("%s push %zu: %lld HEVC frames at %dx%d, %d audio tags\n", NameOf(input), k + 1,
                static_cast<long long>(rec.video.frames), rec.video.width, rec.video.height, audio_tags);
    EXPECT_EQ(rec.video.codec, "hevc");
    // The 368x640 pictures, less the push's start.
    if (!api_testing::kThreadSanitizerBuild) {
      EXPECT_GE(rec.video.frames, (kPictures - 2) * (api_testing::kSanitizerBuild ? 5 : 8) / 10);
    }
    EXPECT_EQ(rec.video.width, kEvenPortrait.width);
    EXPECT_EQ(rec.video.height, kEvenPortrait.height);
    if (rec.video.frames > 0) {
      ExpectColours(avcore::testing::DecodePicture(rec, -(rec.video.frames / 10) - 1), kEvenPortrait, false);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ExternPictureHevcSerialIntegrationTest,
                         ::testing::Values(Input::kRawI420, Input::kNv12Buffer),
                         [](const ::testing::TestParamInfo<Input>& info) {
                           return std::string(NameOf(info.param));
                         });

}  // namespace
