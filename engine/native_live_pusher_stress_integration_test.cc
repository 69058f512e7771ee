// The engine with the real plugins under an application's load: long pushes
// and many quick cycles of init, preview into a read-back GL layer, push,
// stop and release, with the camera, the microphone, watermarks (static and
// animated), background music, mixed video and audio, snapshots, size and
// orientation changes and lost servers while pushing, and external-stream
// pushes drawn by the canvas, to nginx and to the real-time test server in
// this process. What they check is that nothing breaks: every call answers,
// every push starts, reconnects and ends, the recordings decode, the
// application's reads of its view find a picture that is not one flat
// colour, and no thread of the engine outlives it; the heap checkers of the
// build watch the rest (ctest runs the plain build without glibc's per-thread
// cache and fast bins, where a write into a freed block breaks a link the
// allocator checks).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/testing/music_test_util.h"
#include "engine/live_pusher_config.h"
#include "engine/native_live_pusher.h"
#include "engine/testing/native_live_pusher_test_peer.h"
#include "engine/testing/recording_callback.h"
#include "foundation/media/lynx_video_frame.h"
#include "foundation/pusher_event_code.h"
#include "platform/device/application.h"
#include "platform/image/image.h"
#include "platform/view/gl_layer.h"
#include "platform/view/view.h"
#include "publish/testing/rtmp_server_helper.h"
#include "testing/gtest_main.h"
#include "testing/picture_files.h"
#include "testing/process_threads.h"
#include "testing/recording_check.h"
#include "tools/rt-test-server/server.h"
#include "tools/rt-test-server/signal_wire.h"

namespace engine {
namespace {

using avcore::testing::CheckDecoding;
using avcore::testing::ProbedRecording;
using avcore::testing::ProbeRecording;
using avcore::testing::RtmpServerHelper;
using avcore::testing::RunCommand;
using avcore::testing::TempDir;
using Clock = std::chrono::steady_clock;

// The CI runs: a few quick cycles and a short push on each path.
constexpr int kQuickCycles = 20;
constexpr int kLongPushSeconds = 12;
constexpr int kStreamCycles = 8;
constexpr int kLongPushDrops = 1;
// The slow runs: a long broadcast and many cycles.
constexpr int kSlowQuickCycles = 50;
constexpr int kSlowLongPushSeconds = 60;
constexpr int kSlowStreamCycles = 40;
constexpr int kSlowLongPushDrops = 3;

// ThreadSanitizer runs the pipeline several times slower than real time: a
// publish after a reconnect may hold a handful of pictures a second apart,
// too few for the demuxer to derive their decode times, so the decoding
// check of the recordings is printed, not judged.
#if defined(__SANITIZE_THREAD__)
constexpr bool kDecodingJudged = false;
#else
constexpr bool kDecodingJudged = true;
#endif
// A push starts (the connect and the encoders' set-up) within this.
const std::chrono::milliseconds kStartBound{static_cast<int64_t>(10000 * test_support::TestTimeFactor())};

enum class Path { kRtmp, kRealTime };
const char* Name(Path p) { return p == Path::kRtmp ? "rtmp" : "real-time"; }

// One quick cycle. The cycles differ in path, size, orientation, what the
// application does while pushing and whether the pusher object is kept for
// the next one.
struct Cycle {
  Path path;
  int width, height;
  int orientation;       // 0 portrait, 1 landscape (the size is given as pushed)
  bool keep_pusher;      // the next cycle re-initialises this object
  bool new_view;         // a new view and GL layer for this cycle
  int dwell_ms;          // push time after the start was seen
  bool change_size;      // resolution and view size changed while pushing
  bool music_wav;        // else the AAC file
  bool background;       // the application goes to the background and back
};

Cycle CycleOf(int i) {
  Cycle c;
  c.path = i % 2 == 0 ? Path::kRtmp : Path::kRealTime;
  const bool big = i % 3 == 2;
  c.orientation = (i / 4) % 2;
  const int w = big ? 544 : 368, h = big ? 960 : 640;
  c.width = c.orientation ? h : w;
  c.height = c.orientation ? w : h;
  c.keep_pusher = i % 5 == 1 || i % 5 == 2;
  c.new_view = i % 3 == 0;
  c.dwell_ms = 150 + (i * 137) % 900;
  c.change_size = i % 4 == 3;
  c.music_wav = i % 2 == 0;
  c.background = i % 7 == 5;
  return c;
}

// Snapshots that reached the application.
struct Snapshots {
  std::atomic<int> taken{0};
  std::atomic<int> empty{0};
  static void On(std::shared_ptr<avcore::SnapshotImage> picture, void* context) {
    auto* self = static_cast<Snapshots*>(context);
    if (!picture || picture->width <= 0 || picture->height <= 0 ||
        picture->rgba.size() < static_cast<size_t>(picture->width) * picture->height * 4) {
      self->empty.fetch_add(1);
    }
    self->taken.fetch_add(1);
  }
};

// Captured-audio blocks that reached the application.
struct AudioBlocks {
  std::atomic<int> blocks{0};
  static void On(const void*, int, int, int, int, void* context) {
    static_cast<AudioBlocks*>(context)->blocks.fetch_add(1);
  }
};

// An RGBA block of `w` x `h` (malloc) for the engine to own.
uint8_t* RgbaBlock(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h * 4));
  for (int i = 0; i < w * h; ++i) {
    p[4 * i] = r;
    p[4 * i + 1] = g;
    p[4 * i + 2] = b;
    p[4 * i + 3] = 255;
  }
  return p;
}

// An I420 picture (malloc) with a pattern that moves with `n`.
uint8_t* I420Block(int w, int h, int n) {
  const size_t luma = static_cast<size_t>(w) * h;
  auto* p = static_cast<uint8_t*>(std::malloc(luma * 3 / 2));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) p[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(x + y + 3 * n);
  }
  std::memset(p + luma, 128, luma / 2);
  return p;
}

// 10 ms of 16-bit mono PCM at 48 kHz (malloc).
uint8_t* PcmBlock(int n) {
  const std::vector<int16_t> tone = audio_test::Tone(48000, 1, 480, 660.0 + n % 3, -26.0);
  auto* p = static_cast<uint8_t*>(std::malloc(tone.size() * 2));
  std::memcpy(p, tone.data(), tone.size() * 2);
  return p;
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Events `id` recorded so far.
size_t CountOf(const engine_testing::RecordingCallback& events, uint32_t id) {
  size_t n = 0;
  for (int seen : events.Ids()) n += static_cast<uint32_t>(seen) == id;
  return n;
}

// What an application sees when it reads its view back: the picture of the
// layer's last present, the camera's moving pattern. A look counts once a
// picture is due (the first present's picture is in place when the second
// has begun); such a picture is there and not one flat colour.
struct Looks {
  int due = 0;    // looks with a picture due
  int empty = 0;  // of those, no picture
  int flat = 0;   // of those, one colour all over
  int early = 0;  // looks before a picture was due

  void Look(const plat::GLLayer* gl) {
    if (gl->present_count() < 2) {
      ++early;
      return;
    }
    ++due;
    const std::shared_ptr<plat::Image> image = gl->image();
    if (!image || !image->data() || image->width() <= 0 || image->height() <= 0) {
      ++empty;
      return;
    }
    const int stride = image->bytesPerRow() ? image->bytesPerRow() : image->width() * 4;
    const uint8_t* first = image->data();
    for (int y = 0; y < image->height(); ++y) {
      const uint8_t* row = image->data() + static_cast<size_t>(y) * stride;
      for (int x = 0; x < image->width(); ++x) {
        if (std::memcmp(row + 4 * x, first, 3) != 0) return;
      }
    }
    ++flat;
  }
  std::string Text() const {
    return std::to_string(due) + " looks at a picture (" + std::to_string(empty) + " empty, " +
           std::to_string(flat) + " flat), " + std::to_string(early) + " before one";
  }
};

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// An application's thread: calls `each` with 0, 1, 2, ... every 10 ms until
// stopped.
class TenMsThread {
 public:
  explicit TenMsThread(std::function<void(int)> each)
      : thread_([this, each = std::move(each)] {
          const Clock::time_point start = Clock::now();
          for (int n = 0; !stop_.load(); ++n) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * n));
            each(n);
          }
        }) {}
  ~TenMsThread() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An application's second thread: feeds a mixed video and a mixed audio
// stream while it runs, as a guest's camera and sound would come in.
class MixFeeder {
 public:
  static constexpr int kMixW = 160;
  static constexpr int kMixH = 96;
  // The mixed video: I420 at 25 fps in the lower right of the picture.
  static avcore::MixVideoStreamParam VideoParam() {
    avcore::MixVideoStreamParam p;
    p.width = kMixW;
    p.height = kMixH;
    p.fps = 25;
    p.format = avcore::I420;
    p.x = 0.7f;
    p.y = 0.7f;
    p.w = 0.25f;
    p.h = 0.15f;
    return p;
  }

  MixFeeder(NativeLivePusher* pusher, int video_id, int audio_id)
      : thread_([this, pusher, video_id, audio_id](int n) {
          if (audio_id >= 0) pusher->InputMixAudioStreamData(audio_id, PcmBlock(n), 960, NowUs());
          if (video_id >= 0 && n % 4 == 0) {
            pusher->InputMixVideoStreamData(video_id, I420Block(kMixW, kMixH, n), kMixW * kMixH * 3 / 2,
                                            NowUs(), kMixW, kMixH, kMixW, 0);
          }
          fed_.fetch_add(1);
        }) {}
  void Stop() { thread_.Stop(); }
  int fed() const { return fed_.load(); }

 private:
  std::atomic<int> fed_{0};
  TenMsThread thread_;
};

class PushStress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(avcore::testing::MissingPeers(), "");
    // Nothing leaves the machine.
    for (const char* name : {"LUMEN_CLOUD_CONFIG_HOST", "LUMEN_CLOUD_CONFIG_PRE_HOST",
                             "LUMEN_EVENT_REPORT_PROJECT", "LUMEN_EVENT_REPORT_ENDPOINT",
                             "LUMEN_EVENT_REPORT_LOGSTORE", "LUMEN_CRASH_UPLOAD_URL",
                             "LUMEN_BOLT_PUSH_HOST"})
      unsetenv(name);
    rtmp_ = std::make_unique<RtmpServerHelper>(dir_.path() + "/nginx");
    ASSERT_TRUE(rtmp_->ok()) << rtmp_->error();
    ASSERT_NO_FATAL_FAILURE(StartRealTimeServer());

    mark_png_ = avcore::testing::SolidPng(dir_.path() + "/mark.png", "yellow", 64, 32);
    ASSERT_FALSE(mark_png_.empty());
    adon_ = avcore::testing::AdonFolder(dir_.path() + "/adon");
    ASSERT_FALSE(adon_.empty());
    wav_ = dir_.path() + "/song.wav";
    audio_test::WriteFile(wav_, audio_test::WavBytes(audio_test::Tone(44100, 2, 44100 * 3, 440.0, -12.0),
                                                    44100, 2));
    aac_ = dir_.path() + "/song.m4a";
    ASSERT_TRUE(audio_test::MakeToneFile(aac_, 3.0, 48000, 2));
  }
  void TearDown() override {
    plat::SetApplicationState(0);
    if (rt_) rt_->Stop();
    rtmp_.reset();
    if (HasFailure()) {
      dir_.keep();
      std::fprintf(stderr, "kept %s\n", dir_.path().c_str());
    }
  }

  // A new real-time test server, recording into its own folder: the server
  // answers a request it has seen by its id, so each real-time push of a
  // test gets a server of its own.
  void StartRealTimeServer() {
    if (rt_) rt_->Stop();
    rtts::ServerOptions options;
    options.bind = "127.0.0.1";
    options.port = 0;
    options.record_dir = dir_.path() + "/rt" + std::to_string(++rt_servers_);
    RunCommand("mkdir -p '" + options.record_dir + "'");
    rt_ = std::make_unique<rtts::Server>(options);
    std::string error;
    ASSERT_TRUE(rt_->Start(&error)) << error;
  }
  // Publish requests the real-time server received.
  int RealTimePublishes() const {
    int publishes = 0;
    for (const rtts::Event& e : rt_->Events()) publishes += e.kind == "request" && e.type == rtts::kPub;
    return publishes;
  }

  std::string Url(Path path, const std::string& stream) const {
    if (path == Path::kRtmp) return rtmp_->url() + "/" + stream;
    return "bolt://127.0.0.1:" + std::to_string(rtmp_->port()) + "/live/" + stream +
           "?slb_ip=127.0.0.1:" + std::to_string(rt_->port());
  }

  static avcore::LivePusherConfig Config(int width, int height, int orientation, Path path) {
    avcore::LivePusherConfig config;
    config.width = width;
    config.height = height;
    config.fps = 25;
    config.qualityMode = 2;
    config.orientaion = orientation;
    // The real-time path wants 44.1 kHz or more.
    config.audioSample = path == Path::kRealTime ? 48000 : 32000;
    return config;
  }

  // A view of `width` x `height` with a GL layer that reads every frame back.
  static std::shared_ptr<plat::View> MakeView(int width, int height) {
    auto view = plat::View::Create(plat::MakeRect(0, 0, width, height));
    plat::Layer layer = view->layer();
    layer.glLayer = plat::GLLayer::Create(width, height);
    layer.glLayer->set_read_back(true);
    view->setLayer(layer);
    return view;
  }

  // The overlays and the music an application puts on before pushing.
  void DressUp(NativeLivePusher& pusher, bool wav) {
    pusher.AddWaterMarkBuffer(RgbaBlock(48, 24, 255, 0, 0), 48, 24, 48, 0.2f, 0.1f, 0.2f, 0.05f);
    pusher.AddWaterMark(mark_png_.c_str(), 0.2f, 0.05f, 0.8f, 0.1f);
    EXPECT_GE(pusher.AddAnimatedImages(adon_.c_str(), NowUs(), 0, 0.5f, 0.5f, 0.25f, 0.1f, 0, false), 0);
    pusher.setBGMLoop(true);
    pusher.startBGMAsync((wav ? wav_ : aac_).c_str());
    pusher.SetBackgroundMusicVolume(60);
  }

  // The application's looks at its view found the camera's picture.
  void ExpectLooksSawPictures() {
    std::printf("%s\n", looks_.Text().c_str());
    EXPECT_GT(looks_.due, 0) << looks_.Text();
    EXPECT_EQ(looks_.empty, 0) << looks_.Text();
    EXPECT_EQ(looks_.flat, 0) << looks_.Text();
  }

  // Waits for the n-th push start (counted over the callback's life).
  bool WaitForPushStart(engine_testing::RecordingCallback& events, size_t n) {
    return events.WaitForIdCount(avcore::kPushStarted, n, kStartBound);
  }

  TempDir dir_{"lumen_engine_stress_"};
  std::unique_ptr<RtmpServerHelper> rtmp_;
  std::unique_ptr<rtts::Server> rt_;
  int rt_servers_ = 0;
  std::string mark_png_, adon_, wav_, aac_;
  Snapshots snapshots_;
  AudioBlocks audio_;
  Looks looks_;  // what the application saw of its view
};

// Quick cycles: the pusher and its views live and die as an application's
// screen comes and goes.
class NativeLivePusherStressIntegrationTest : public PushStress {
 protected:
  void RunCycles(int count) {
    const Clock::time_point start = Clock::now();
    engine_testing::RecordingCallback events;
    std::unique_ptr<NativeLivePusher> pusher;
    std::shared_ptr<plat::View> view;
    size_t pushes = 0;
    int real_time_pushes = 0;
    int real_time_publishes = 0;
    for (int i = 0; i < count; ++i) {
      const Cycle c = CycleOf(i);
      SCOPED_TRACE("cycle " + std::to_string(i) + " " + Name(c.path) + " " + std::to_string(c.width) +
                   "x" + std::to_string(c.height));
      const Clock::time_point cycle_start = Clock::now();
      if (!pusher) pusher = std::make_unique<NativeLivePusher>();
      if (!view || c.new_view) view = MakeView(c.width, c.height);
      plat::GLLayer* gl = view->layer().glLayer.get();
      gl->SetDrawableSize(c.width, c.height);
      avcore::LivePusherConfig config = Config(c.width, c.height, c.orientation, c.path);
      ASSERT_EQ(pusher->InitWithConfig(config, events.function(), events.context()), 0);
      ASSERT_EQ(pusher->SetSnapshotCallback(&Snapshots::On, &snapshots_), 0);
      ASSERT_EQ(pusher->SetAudioDataObserver(&AudioBlocks::On, &audio_), 0);
      ASSERT_EQ(pusher->StartPreview(gl, c.width, c.height, true), 0);
      DressUp(*pusher, c.music_wav);
      const int mix_video = i % 3 == 1 ? pusher->AddMixVideoStream(MixFeeder::VideoParam()) : -1;
      const int mix_audio = i % 3 == 1 ? pusher->AddMixAudioStream(1, 48000, 1) : -1;
      MixFeeder feeder(pusher.get(), mix_video, mix_audio);
      if (c.path == Path::kRealTime) {
        ASSERT_NO_FATAL_FAILURE(StartRealTimeServer());
      }
      const std::string stream = "c" + std::to_string(i);
      ASSERT_EQ(pusher->StartPush(Url(c.path, stream).c_str(), i % 4 != 1), 0);
      pusher->Snapshot(2, 40);
      ASSERT_TRUE(WaitForPushStart(events, ++pushes)) << "no push start";
      if (c.path == Path::kRealTime) ++real_time_pushes;
      const Clock::time_point started = Clock::now();
      pusher->Snapshot(1, 0);
      pusher->SetWaterMarkVisible(false);
      if (c.change_size) {
        // The output and the view turn, as a rotation of the device would.
        pusher->ChangeResolution(c.height, c.width);
        gl->SetDrawableSize(c.height, c.width);
        plat::SetDeviceOrientation(c.orientation ? 1 : 3);
        NativeLivePusherTestPeer peer(pusher.get());
        if (auto render = peer.render().Get()) render->ScreenSizeDoChange(c.height, c.width);
      }
      if (c.background) plat::SetApplicationState(2);
      pusher->pauseBGM();
      pusher->SetPushMirror(i % 2 == 0);
      pusher->SetWaterMarkVisible(true);
      pusher->resumeBGM();
      const uint8_t sei[] = {'s', 't', 'r', 'e', 's', 's'};
      pusher->AddSeiInfo(sei, sizeof(sei), 1, 0, false, false);
      if (c.background) plat::SetApplicationState(0);
      std::this_thread::sleep_until(started + std::chrono::milliseconds(c.dwell_ms));
      looks_.Look(gl);
      pusher->Snapshot(1, 0);
      if (i % 6 == 4) pusher->stopBGM();
      feeder.Stop();
      EXPECT_EQ(pusher->StopPush(), 0);
      EXPECT_EQ(pusher->StopPreview(), 0);
      EXPECT_EQ(pusher->UnInit(), 0);
      if (!c.keep_pusher) pusher.reset();
      // The real-time server saw the push's publish.
      if (c.path == Path::kRealTime) real_time_publishes += RealTimePublishes() == 1;
      std::printf("cycle %d %s %dx%d o%d: %.0f ms, %d mixed blocks fed\n", i, Name(c.path), c.width,
                  c.height, c.orientation,
                  std::chrono::duration<double, std::milli>(Clock::now() - cycle_start).count(),
                  feeder.fed());
    }
    pusher.reset();
    view.reset();
    EXPECT_GE(CountOf(events, avcore::kBgmStarted), 1u) << "the music never started";
    EXPECT_TRUE(test_support::QueueThreadNames().empty()) << Joined(test_support::QueueThreadNames());
    EXPECT_GT(snapshots_.taken.load(), 0);
    EXPECT_EQ(snapshots_.empty.load(), 0);
    EXPECT_GT(audio_.blocks.load(), 0);
    ExpectLooksSawPictures();
    // nginx made a recording of every RTMP push.
    rtmp_->Stop();
    const std::string listed = RunCommand("ls -1 '" + rtmp_->record_dir() + "' | grep -c '^c'");
    EXPECT_EQ(std::atoi(listed.c_str()), count - real_time_pushes) << listed;
    EXPECT_EQ(real_time_publishes, real_time_pushes);
    std::printf("%d cycles in %.1f s: %d snapshots, %d audio blocks\n", count,
                std::chrono::duration<double>(Clock::now() - start).count(), snapshots_.taken.load(),
                audio_.blocks.load());
  }

  // One long push on `path` with the application busy all along: snapshots,
  // overlays on and off, music paused and resumed, SEI, bitrate bounds and
  // mixed media coming in; the recording decodes.
  //
  // `drops` times, evenly over the push, the server goes away: nginx stops
  // and comes back on its port 1.5 s later, the real-time server ends the
  // publish; the pusher reconnects while the application goes on.
  void RunLongPush(Path path, int seconds, int drops) {
    constexpr int kW = 368, kH = 640;
    engine_testing::RecordingCallback events;
    auto view = MakeView(kW, kH);
    plat::GLLayer* gl = view->layer().glLayer.get();
    {
      NativeLivePusher pusher;
      avcore::LivePusherConfig config = Config(kW, kH, 0, path);
      ASSERT_EQ(pusher.InitWithConfig(config, events.function(), events.context()), 0);
      ASSERT_EQ(pusher.SetSnapshotCallback(&Snapshots::On, &snapshots_), 0);
      ASSERT_EQ(pusher.StartPreview(gl, kW, kH, true), 0);
      DressUp(pusher, path == Path::kRtmp);
      const int mix_video = pusher.AddMixVideoStream(MixFeeder::VideoParam());
      const int mix_audio = pusher.AddMixAudioStream(1, 48000, 1);
      MixFeeder feeder(&pusher, mix_video, mix_audio);
      ASSERT_EQ(pusher.StartPush(Url(path, "long").c_str(), true), 0);
      ASSERT_TRUE(WaitForPushStart(events, 1));
      const Clock::time_point started = Clock::now();
      int animated = -1;
      int dropped = 0;
      Clock::time_point restart_at = Clock::time_point::max();
      for (int tick = 0; Clock::now() < started + std::chrono::seconds(seconds); ++tick) {
        std::this_thread::sleep_until(started + std::chrono::milliseconds(250 * tick));
        if (dropped < drops && Clock::now() >= started + std::chrono::milliseconds(
                                                   1000LL * seconds * (dropped + 1) / (drops + 1))) {
          // Only once the last drop has been reconnected.
          if (CountOf(events, avcore::kReconnectSucceeded) == static_cast<size_t>(dropped)) {
            ++dropped;
            if (path == Path::kRtmp) {
              rtmp_->Stop();
              restart_at = Clock::now() + std::chrono::milliseconds(1500);
            } else {
              rt_->SendDisc();
            }
          }
        }
        if (Clock::now() >= restart_at) {
          restart_at = Clock::time_point::max();
          ASSERT_TRUE(rtmp_->Restart()) << rtmp_->error();
        }
        switch (tick % 8) {
          case 0:
            pusher.Snapshot(2, 100);
            looks_.Look(gl);
            break;
          case 1: pusher.SetWaterMarkVisible(tick % 16 == 1); break;
          case 2:
            if (animated >= 0) {
              pusher.RemoveAnimatedImages(animated);
              animated = -1;
            } else {
              animated = pusher.AddAnimatedImages(adon_.c_str(), NowUs(), 0, 0.3f, 0.6f, 0.2f, 0.1f, 0, false);
            }
            break;
          case 3: tick % 16 == 3 ? pusher.pauseBGM() : pusher.resumeBGM(); break;
          case 4: {
            const std::string sei = "tick " + std::to_string(tick);
            pusher.AddSeiInfo(reinterpret_cast<const uint8_t*>(sei.data()), static_cast<int32_t>(sei.size()),
                              2, 0, tick % 3 == 0, false);
            break;
          }
          case 5: pusher.SetMaxVideoBitrate(tick % 16 == 5 ? 900 : 1500); break;
          case 6: pusher.MixVideoChangePosition(mix_video, 0.1f * (tick % 5), 0.7f, 0.25f, 0.15f); break;
          case 7: pusher.AddWaterMarkBuffer(RgbaBlock(32, 16, 0, 0, 255), 32, 16, 32, 0.5f, 0.9f, 0.1f, 0.03f); break;
        }
      }
      if (restart_at != Clock::time_point::max()) {
        std::this_thread::sleep_until(restart_at);
        ASSERT_TRUE(rtmp_->Restart()) << rtmp_->error();
      }
      EXPECT_EQ(dropped, drops);
      EXPECT_GE(CountOf(events, avcore::kBgmStarted), 1u) << "the music never started";
      EXPECT_TRUE(events.WaitForIdCount(avcore::kReconnectSucceeded, static_cast<size_t>(dropped),
                                        3 * kStartBound))
          << "reconnected " << CountOf(events, avcore::kReconnectSucceeded) << " of " << dropped << " times";
      feeder.Stop();
      EXPECT_EQ(pusher.StopPush(), 0);
      EXPECT_EQ(pusher.StopPreview(), 0);
      EXPECT_EQ(pusher.UnInit(), 0);
      std::printf("%s push of %d s: %d drops, %zu reconnects, %d mixed blocks fed, %d snapshots, %d frames "
                  "presented\n",
                  Name(path), seconds, dropped, CountOf(events, avcore::kReconnectSucceeded), feeder.fed(),
                  snapshots_.taken.load(), gl->present_count());
    }
    EXPECT_TRUE(test_support::QueueThreadNames().empty()) << Joined(test_support::QueueThreadNames());
    EXPECT_GT(snapshots_.taken.load(), 0);
    EXPECT_EQ(snapshots_.empty.load(), 0);
    ExpectLooksSawPictures();
    // Every recording decodes: one per publish, so one more per drop on
    // nginx (a drop on the real-time path may leave the pause in one).
    std::vector<std::string> recordings;
    if (path == Path::kRtmp) {
      rtmp_->Stop();
      const std::string listed = RunCommand("ls -1 '" + rtmp_->record_dir() + "'/long-*.flv 2>/dev/null");
      for (size_t at = 0, end; (end = listed.find('\n', at)) != std::string::npos; at = end + 1) {
        recordings.push_back(listed.substr(at, end - at));
      }
      EXPECT_EQ(recordings.size(), static_cast<size_t>(drops + 1));
    } else {
      rt_->Stop();
      recordings = rt_->Stats().recordings;
      EXPECT_GE(recordings.size(), 1u);
    }
    ASSERT_FALSE(recordings.empty()) << "no recording";
    for (const std::string& path_of_recording : recordings) {
      SCOPED_TRACE(path_of_recording);
      const ProbedRecording rec = ProbeRecording(path_of_recording);
      ASSERT_EQ(rec.error, "");
      EXPECT_EQ(rec.video.codec, "h264");
      EXPECT_EQ(rec.audio.codec, "aac");
      EXPECT_GT(rec.video.frames, 0);
      EXPECT_GT(rec.audio.frames, 0);
      const std::string decoding = CheckDecoding(rec);
      if (kDecodingJudged) {
        EXPECT_EQ(decoding, "");
      }
      std::printf("%s: %lld video frames, %lld audio frames, %.1f s; decoding: %s\n", path_of_recording.c_str(),
                  static_cast<long long>(rec.video.frames), static_cast<long long>(rec.audio.frames),
                  rec.duration_s, decoding.empty() ? "clean" : decoding.c_str());
    }
  }
};

// An application that supplies its own media: feeds 10 ms of PCM and, at
// 25 fps, an I420 picture of `width` x `height` while it runs.
class StreamFeeder {
 public:
  StreamFeeder(NativeLivePusher* pusher, int width, int height)
      : thread_([pusher, width, height, base_us = NowUs()](int n) {
          const int64_t at_us = base_us + n * 10000LL;
          pusher->InputStreamAudioData(PcmBlock(n), 960, 48000, 1, at_us);
          if (n % 4 == 0) {
            pusher->InputStreamVideoData(I420Block(width, height, n), width * height * 3 / 2, at_us, width,
                                         height, width, 0);
          }
        }) {}
  void Stop() { thread_.Stop(); }

 private:
  TenMsThread thread_;
};

// External-stream cycles: the application's pictures drawn by the canvas
// (a turned push) for the encoder, with its own sound; some engines are
// destroyed while they push.
class NativeLivePusherStreamStressIntegrationTest : public NativeLivePusherStressIntegrationTest {
 protected:
  void RunStreamCycles(int count) {
    constexpr int kW = 368, kH = 640;
    engine_testing::RecordingCallback events;
    size_t pushes = 0;
    for (int i = 0; i < count; ++i) {
      const Path path = i % 2 == 0 ? Path::kRtmp : Path::kRealTime;
      SCOPED_TRACE("stream cycle " + std::to_string(i) + " " + Name(path));
      avcore::LivePusherConfig config = Config(kW, kH, 1, Path::kRealTime);
      config.audioFromExternal = true;
      config.audioChannel = 1;
      config.useSharpForScreenPush = false;
      config.videoFormat = avcore::I420;
      auto pusher = std::make_unique<NativeLivePusher>();
      ASSERT_EQ(pusher->InitStream(config, events.function(), events.context()), 0);
      if (path == Path::kRealTime) {
        ASSERT_NO_FATAL_FAILURE(StartRealTimeServer());
      }
      StreamFeeder feeder(pusher.get(), kW, kH);
      ASSERT_EQ(pusher->StartPushStream(Url(path, "s" + std::to_string(i)).c_str()), 0);
      ASSERT_TRUE(WaitForPushStart(events, ++pushes)) << "no push start";
      // The canvas draws the pictures for the encoder.
      ASSERT_TRUE(events.WaitForIdCount(avcore::kGlContextReady, pushes, kStartBound)) << "no canvas";
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + (i * 211) % 900));
      feeder.Stop();
      if (i % 3 == 2) {
        // Torn down while pushing.
        pusher.reset();
        continue;
      }
      EXPECT_EQ(pusher->StopPushStream(), 0);
      pusher->DestroyStream();
      pusher.reset();
    }
    EXPECT_TRUE(test_support::QueueThreadNames().empty()) << Joined(test_support::QueueThreadNames());
  }
};

class NativeLivePusherStressSlowIntegrationTest : public NativeLivePusherStreamStressIntegrationTest {};

TEST_F(NativeLivePusherStressIntegrationTest, QuickCycles) { RunCycles(kQuickCycles); }
TEST_F(NativeLivePusherStressIntegrationTest, LongRtmpPush) {
  RunLongPush(Path::kRtmp, kLongPushSeconds, kLongPushDrops);
}
TEST_F(NativeLivePusherStressIntegrationTest, LongRealTimePush) {
  RunLongPush(Path::kRealTime, kLongPushSeconds, kLongPushDrops);
}

TEST_F(NativeLivePusherStreamStressIntegrationTest, CanvasCycles) { RunStreamCycles(kStreamCycles); }

TEST_F(NativeLivePusherStressSlowIntegrationTest, ManyQuickCycles) { RunCycles(kSlowQuickCycles); }
TEST_F(NativeLivePusherStressSlowIntegrationTest, ManyCanvasCycles) {
  RunStreamCycles(kSlowStreamCycles);
}
TEST_F(NativeLivePusherStressSlowIntegrationTest, LongRtmpBroadcast) {
  RunLongPush(Path::kRtmp, kSlowLongPushSeconds, kSlowLongPushDrops);
}
TEST_F(NativeLivePusherStressSlowIntegrationTest, LongRealTimeBroadcast) {
  RunLongPush(Path::kRealTime, kSlowLongPushSeconds, kSlowLongPushDrops);
}

}  // namespace
}  // namespace engine
