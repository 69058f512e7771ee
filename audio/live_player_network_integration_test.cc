// Music from the test's own HTTP and HTTPS servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <ostream>
#include <thread>

#include "audio/audio_music_player.h"
#include "audio/live_player_plugin.h"
#include "audio/testing/aac_test_util.h"
#include "audio/testing/music_test_util.h"
#include "foundation/micro_core.h"
#include "foundation/pusher_event_code.h"
#include "platform/http/http.h"
#include "platform/http/testing/test_https_server.h"

namespace avcore {
namespace {

// The engine events a plugin posts through `core`, in order.
class CoreEvents {
 public:
  explicit CoreEvents(MicroCoreHandler* core) {
    core->RegisterExternMsgHandler([this](std::shared_ptr<const PluginMsg> msg) {
      if (auto* e = dynamic_cast<const ExEventMsg*>(msg.get())) {
        std::lock_guard<std::mutex> lock(mutex_);
        ids_.push_back(e->event_id);
        changed_.notify_all();
      }
      return 0;
    });
  }
  // Waits until `n` events have come; false on time-out.
  bool WaitFor(size_t n, int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return ids_.size() >= n; });
  }
  std::vector<uint64_t> Ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint64_t> ids_;
};

using plat::testing::TestServer;

class LivePlayerNetworkIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto pcm = audio_test::Tone(16000, 1, 16000 * 3, 440.0);
    wav_ = audio_test::WavBytes(pcm, 16000, 1);
    saved_ca_ = plat::HttpCaFile();
  }
  void TearDown() override { plat::SetHttpCaFile(saved_ca_); }

  std::unique_ptr<TestServer> Serve(TestServer::Kind kind) {
    auto server = std::make_unique<TestServer>(kind);
    server->server().Get("/music/song.wav", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(wav_.begin(), wav_.end()), "audio/wav");
    });
    server->Start();
    return server;
  }

  // Plays the URL with the built-in player; once the reader has opened it,
  // pulls every 10 ms, as a playout does, until it has 20 blocks (network
  // music is not waited for), for at most 5 s.
  std::shared_ptr<audio_test::RecordingMusicDelegate> Play(const std::string& url) {
    auto delegate = std::make_shared<audio_test::RecordingMusicDelegate>();
    auto player = AudioMusicPlayer::Create();
    player->setDelegate(delegate);
    player->setUrl(url);
    player->startPlay(16000, 1);
    EXPECT_TRUE(delegate->WaitFor(
        [&] { return !delegate->states.empty() || !delegate->errors.empty(); }))
        << "the open never ended";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (player->is_playing() && std::chrono::steady_clock::now() < until &&
           delegate->Locked([&] { return delegate->blocks.size(); }) < 20) {
      player->NeedMorePlayData(1, 16000, 320);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    player->stopPlay();
    return delegate;
  }

  std::vector<uint8_t> wav_;
  std::string saved_ca_;
};

TEST_F(LivePlayerNetworkIntegrationTest, PlaysOverHttpWithItsDuration) {
  auto server = Serve(TestServer::Kind::kHttp);
  auto played = Play(server->BaseUrl() + "/music/song.wav?token=secret");
  EXPECT_TRUE(played->errors.empty());
  ASSERT_FALSE(played->progress.empty());
  EXPECT_EQ(played->progress[0].position, 0);
  EXPECT_EQ(played->progress[0].duration, 3000);
  ASSERT_EQ(played->blocks.size(), 20u);
  const auto pcm = audio_test::Samples(played->blocks, 0, 20);
  EXPECT_EQ(0, std::memcmp(pcm.data(), wav_.data() + 44, pcm.size() * 2));
}

TEST_F(LivePlayerNetworkIntegrationTest, HttpsVerifiesThePeerAgainstTheCaFile) {
  auto server = Serve(TestServer::Kind::kHttps);
  const std::string url = server->BaseUrl() + "/music/song.wav";
  plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
  auto played = Play(url);
  EXPECT_TRUE(played->errors.empty());
  ASSERT_FALSE(played->progress.empty());
  EXPECT_EQ(played->progress[0].duration, 3000);
  EXPECT_EQ(played->blocks.size(), 20u);

  // Without the test CA the server is not trusted: the application hears
  // that the music could not be opened, and nothing else.
  plat::SetHttpCaFile("");
  MicroCoreHandler core;
  CoreEvents events(&core);
  auto plugin = std::make_shared<LivePlayerPlugin>(&core, 2);
  ASSERT_EQ(plugin->CommonInit(), 0);
  EXPECT_EQ(plugin->Start(url, false, 16000, 1), 0);
  plugin->NeedMorePlayData(1, 16000, 320);
  // The reader's thread reports the failed open.
  events.WaitFor(1, 10);
  plugin->NeedMorePlayData(1, 16000, 320);
  EXPECT_EQ(events.Ids(), std::vector<uint64_t>{kBgmFileOpenFailed});
  plugin->CommonUninit();
}

// A pull in another format reopens network music on the reader's thread:
// that pull and those until the reader is open hand out nothing, the
// reader's thread reports the start once it is open, and the music plays
// from its start in the new format.
TEST_F(LivePlayerNetworkIntegrationTest, APullInAnotherFormatReopensWithoutWaiting) {
  auto server = Serve(TestServer::Kind::kHttp);
  auto delegate = std::make_shared<audio_test::RecordingMusicDelegate>();
  auto player = AudioMusicPlayer::Create();
  player->setDelegate(delegate);
  player->setUrl(server->BaseUrl() + "/music/song.wav");
  player->startPlay(16000, 1);
  auto blocks = [&] { return delegate->Locked([&] { return delegate->blocks.size(); }); };
  // Pulls every 10 ms in a format until there are `n` blocks, at most 5 s.
  auto pull_until = [&](size_t n, int channels, int rate, int bytes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (blocks() < n && std::chrono::steady_clock::now() < until) {
      player->NeedMorePlayData(channels, rate, bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  pull_until(5, 1, 16000, 320);
  ASSERT_EQ(blocks(), 5u);
  player->NeedMorePlayData(2, 44100, 1764);
  EXPECT_EQ(blocks(), 5u);
  pull_until(6, 2, 44100, 1764);
  ASSERT_EQ(blocks(), 6u);
  EXPECT_EQ(delegate->Locked([&] { return delegate->states; }), (std::vector<int64_t>{3, 3}));
  EXPECT_EQ(delegate->Locked([&] {
    return std::count_if(delegate->progress.begin(), delegate->progress.end(),
                         [](const auto& p) { return p.position == 0 && p.duration == 3000; });
  }), 2);
  EXPECT_EQ(delegate->block_rates[5], 44100);
  EXPECT_EQ(delegate->block_channels[5], 2);
  const auto head = audio_test::Samples(delegate->blocks, 5, 6);
  EXPECT_LT(std::abs(head[0]), 2000);
  player->stopPlay();
  EXPECT_TRUE(delegate->errors.empty());
}

// A certificate from an unknown CA, or one the known CA made for another
// host, is refused.
TEST_F(LivePlayerNetworkIntegrationTest, UntrustedServerIsRefused) {
  for (TestServer::Kind kind :
       {TestServer::Kind::kHttpsUntrusted, TestServer::Kind::kHttpsOtherHost}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto server = Serve(kind);
    plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
    auto played = Play(server->BaseUrl() + "/music/song.wav");
    EXPECT_EQ(played->errors, std::vector<int64_t>{AudioMusicPlayer::kErrNoAudioTrack});
    EXPECT_TRUE(played->blocks.empty());
    EXPECT_EQ(std::count(played->states.begin(), played->states.end(),
                         AudioMusicPlayer::kStatePlaying),
              0);
  }
}

// Music from a server that stops sending mid-file: no pull waits for it,
// nor does the stop; the music played up to there.
TEST_F(LivePlayerNetworkIntegrationTest, PullsNeverWaitOnAStalledServer) {
  const auto pcm = audio_test::Tone(16000, 1, 16000 * 20, 440.0);
  const auto wav = audio_test::WavBytes(pcm, 16000, 1);
  constexpr size_t kSent = 6 * 16000 * 2;  // more than an open reads
  TestServer server(TestServer::Kind::kHttp);
  plat::testing::StallingBody body(wav, 44 + kSent);
  body.Serve(server.server(), "/song.wav");
  server.Start();
  auto delegate = std::make_shared<audio_test::RecordingMusicDelegate>();
  auto player = AudioMusicPlayer::Create();
  player->setDelegate(delegate);
  player->setUrl(server.BaseUrl() + "/song.wav");
  player->startPlay(16000, 1);
  ASSERT_TRUE(delegate->WaitFor([&] { return !delegate->states.empty(); }));
  ASSERT_TRUE(player->is_playing());
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // Pulls back to back until the music that arrived is out, and 1 s on.
  double longest = 0;
  size_t blocks = 0;
  Clock::time_point dry{};
  const auto start = Clock::now();
  while (seconds(Clock::now() - start) < 10 &&
         (dry == Clock::time_point{} || seconds(Clock::now() - dry) < 1)) {
    const auto pull = Clock::now();
    player->NeedMorePlayData(1, 16000, 320);
    longest = std::max(longest, seconds(Clock::now() - pull));
    blocks = delegate->Locked([&] { return delegate->blocks.size(); });
    if (dry == Clock::time_point{} && blocks * 320 >= kSent - 4096) dry = Clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const auto stop = Clock::now();
  player->stopPlay();
  const double stop_s = seconds(Clock::now() - stop);
  const auto stop_destroy = Clock::now();
  player.reset();
  const double destroy_s = seconds(Clock::now() - stop_destroy);
  std::printf("%zu blocks, longest pull %.3f s, stop %.3f s, destruction %.3f s\n", blocks, longest,
              stop_s, destroy_s);
  EXPECT_NE(dry, Clock::time_point{}) << "the music that was sent did not come";
  // Far from the reader's 10 s network timeout.
  EXPECT_LT(longest, 2.0);
  EXPECT_LT(stop_s, 2.0);
  EXPECT_LT(destroy_s, 3.0);
  EXPECT_TRUE(delegate->errors.empty());
  // What came is the music, in order.
  const auto got = audio_test::Samples(delegate->blocks, 0, delegate->blocks.size());
  ASSERT_LE(got.size(), kSent / 2);
  EXPECT_EQ(0, std::memcmp(got.data(), wav.data() + 44, got.size() * 2));
}

// A server that stalls before the first byte of the music, or trickles it
// one byte a second: the open waits on it on the reader's thread, and
// nothing else does. Calls from other threads return at once; a stop or a
// restart ends the pending start without a late "playing"; the open that
// gives up (the server gives up, or the open's time-out ends it) reports its
// error, and only that.
struct StalledOpenCase {
  const char* name;
  size_t stall_at;
  // From `stall_at` on (TricklingServer's positions), one byte a second
  // rather than nothing, on a server of its own that never gives up.
  bool trickles = false;
};

void PrintTo(const StalledOpenCase& c, std::ostream* os) { *os << c.name; }

class LivePlayerStalledOpenIntegrationTest : public ::testing::TestWithParam<StalledOpenCase> {
 protected:
  using Clock = std::chrono::steady_clock;
  // Far below the reader's 10 s network timeout that an open waited for.
  static constexpr double kAtOnce = 0.2;
  // The reader's network timeout, which bounds an open as a whole.
  static constexpr double kOpenTimeout = 10.0;
  // How long a test waits for an open error.
  static constexpr double kErrorWait = 15.0;

  // One answer with the music, stalling or trickling where the case says.
  class Answer {
   public:
    virtual ~Answer() = default;
    virtual std::string Url() const = 0;
    // Waits until the answer stalls (or trickles), at most 5 s.
    virtual bool WaitStalled() = 0;
    // The server gives up: the answer ends there.
    virtual void Release() = 0;
    // The rest of the answer, at once.
    virtual void Resume() = 0;
  };
  class Stalled : public Answer {
   public:
    Stalled(TestServer& server, const std::string& path, const std::vector<uint8_t>& wav,
            size_t at)
        : server_(server), path_(path), body_(wav, at) {
      body_.Serve(server.server(), path);
    }
    std::string Url() const override { return server_.BaseUrl() + path_; }
    bool WaitStalled() override { return body_.WaitStalled(5); }
    void Release() override { body_.Release(); }
    void Resume() override { body_.Resume(); }

   private:
    TestServer& server_;
    std::string path_;
    plat::testing::StallingBody body_;
  };
  class Trickling : public Answer {
   public:
    Trickling(const std::string& path, const std::vector<uint8_t>& wav, size_t at)
        : path_(path), server_(wav, at) {}
    std::string Url() const override { return server_.BaseUrl() + path_; }
    bool WaitStalled() override { return server_.WaitTrickling(5); }
    void Release() override { server_.Release(); }
    void Resume() override { server_.Resume(); }

   private:
    std::string path_;
    plat::testing::TricklingServer server_;
  };

  // Serves `path` with an answer that stalls where the case says (before
  // server_.Start()).
  Answer& Stalling(const std::string& path) {
    if (GetParam().trickles) {
      answers_.push_back(std::make_unique<Trickling>(path, wav_, GetParam().stall_at));
    } else {
      answers_.push_back(std::make_unique<Stalled>(server_, path, wav_, GetParam().stall_at));
    }
    return *answers_.back();
  }
  // The server of `answer` gives up, unless it trickles on until the open's
  // timeout.
  static void GiveUp(Answer& answer) {
    if (!GetParam().trickles) answer.Release();
  }

  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  // Runs `call` on a thread of its own, as the plugin's queue or the playout
  // does; returns how long it took.
  static double Timed(const std::function<void()>& call) {
    const auto at = Clock::now();
    std::thread(call).join();
    return Seconds(Clock::now() - at);
  }
  // Runs `call` on a thread of its own while the test goes on; Join() waits
  // for it and returns how long it took.
  void Begin(std::function<void()> call) {
    begun_ = std::thread([this, call = std::move(call)] {
      const auto at = Clock::now();
      call();
      begun_s_ = Seconds(Clock::now() - at);
    });
  }
  double Join() {
    begun_.join();
    return begun_s_;
  }

  const std::vector<uint8_t> wav_ =
      audio_test::WavBytes(audio_test::Tone(16000, 1, 16000 * 3, 440.0), 16000, 1);
  TestServer server_{TestServer::Kind::kHttp};
  // After the server: they release their answers before it stops.
  std::vector<std::unique_ptr<Answer>> answers_;
  std::thread begun_;
  double begun_s_ = -1;
};

TEST_P(LivePlayerStalledOpenIntegrationTest, ThePlayerNeverWaitsOnTheOpen) {
  // a is stopped, b replaced by c, c gives up.
  auto& a = Stalling("/a.wav");
  auto& b = Stalling("/b.wav");
  auto& c = Stalling("/c.wav");
  server_.Start();
  auto delegate = std::make_shared<audio_test::RecordingMusicDelegate>();
  auto player = AudioMusicPlayer::Create();
  player->setDelegate(delegate);
  auto start = [&](Answer& answer) {
    player->setUrl(answer.Url());
    Begin([&] { player->startPlay(16000, 1); });
  };
  auto states = [&] { return delegate->Locked([&] { return delegate->states; }); };
  const std::vector<int64_t> paused_and_stopped{AudioMusicPlayer::kStatePaused,
                                                AudioMusicPlayer::kStateStopped};

  start(a);
  ASSERT_TRUE(a.WaitStalled()) << "the server never stalled";
  const double pull_s = Timed([&] { player->NeedMorePlayData(1, 16000, 320); });
  const double pause_s = Timed([&] { player->pausePlay(); });
  const double resume_s = Timed([&] { player->resumePlay(); });
  const double loop_s = Timed([&] { player->setLoop(true); });
  const double stop_s = Timed([&] { player->stopPlay(); });
  const double start_s = Join();
  std::printf("open stalled: start %.3f s, pull %.3f s, pause %.3f s, resume %.3f s, loop %.3f s, "
              "stop %.3f s\n",
              start_s, pull_s, pause_s, resume_s, loop_s, stop_s);
  EXPECT_LT(start_s, kAtOnce);
  EXPECT_LT(pull_s, kAtOnce);
  EXPECT_LT(pause_s, kAtOnce);
  EXPECT_LT(resume_s, kAtOnce);
  EXPECT_LT(loop_s, kAtOnce);
  EXPECT_LT(stop_s, kAtOnce);
  // The resume of music still opening is not "playing".
  EXPECT_EQ(states(), paused_and_stopped);

  // c's start replaces b's; once c waits on its server, the reader is done
  // with a and b.
  start(b);
  ASSERT_TRUE(b.WaitStalled()) << "the server never stalled";
  const double restart_s = Join();
  const auto c_started = Clock::now();
  start(c);
  ASSERT_TRUE(c.WaitStalled()) << "the server never stalled";
  const double replacing_s = Join();
  EXPECT_LT(restart_s, kAtOnce);
  EXPECT_LT(replacing_s, kAtOnce);
  a.Release();
  b.Release();
  EXPECT_LT(Timed([&] { player->NeedMorePlayData(1, 16000, 320); }), kAtOnce);
  EXPECT_FALSE(player->is_playing());

  // c's open gives up: its open error, and nothing else, reaches the delegate.
  GiveUp(c);
  ASSERT_TRUE(delegate->WaitFor([&] { return !delegate->errors.empty(); }, kErrorWait))
      << "no error " << Seconds(Clock::now() - c_started) << " s after the start";
  const double error_s = Seconds(Clock::now() - c_started);
  const double pull_after_s = Timed([&] { player->NeedMorePlayData(1, 16000, 320); });
  std::printf("restarts %.3f s and %.3f s, error %.3f s after the start, pull %.3f s\n",
              restart_s, replacing_s, error_s, pull_after_s);
  EXPECT_LT(error_s, kOpenTimeout + 1);
  if (GetParam().trickles) {
    EXPECT_GE(error_s, kOpenTimeout) << "given up before the timeout";
  }
  EXPECT_LT(pull_after_s, kAtOnce);
  EXPECT_EQ(delegate->Locked([&] { return delegate->errors; }),
            std::vector<int64_t>{AudioMusicPlayer::kErrNoAudioTrack});
  EXPECT_EQ(states(), paused_and_stopped);
  EXPECT_TRUE(delegate->Locked([&] { return delegate->progress.empty(); }));
  EXPECT_TRUE(delegate->blocks.empty());
  EXPECT_FALSE(player->is_playing());
}

// Music paused while it opens is "playing" once resumed and open, whichever
// comes first, and only then; it plays from its start.
TEST_P(LivePlayerStalledOpenIntegrationTest, APauseWhileOpeningHoldsPlayingForTheResume) {
  auto& a = Stalling("/a.wav");
  server_.Start();
  auto delegate = std::make_shared<audio_test::RecordingMusicDelegate>();
  auto player = AudioMusicPlayer::Create();
  player->setDelegate(delegate);
  player->setUrl(a.Url());
  player->startPlay(16000, 1);
  ASSERT_TRUE(a.WaitStalled()) << "the server never stalled";
  player->pausePlay();
  a.Resume();
  player->resumePlay();
  auto blocks = [&] { return delegate->Locked([&] { return delegate->blocks.size(); }); };
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (blocks() < 20 && Clock::now() < until) {
    player->NeedMorePlayData(1, 16000, 320);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  player->stopPlay();
  ASSERT_EQ(blocks(), 20u);
  EXPECT_EQ(delegate->Locked([&] { return delegate->states; }),
            (std::vector<int64_t>{AudioMusicPlayer::kStatePaused, AudioMusicPlayer::kStatePlaying,
                                  AudioMusicPlayer::kStateStopped}));
  const auto progress = delegate->Locked([&] { return delegate->progress; });
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_EQ(p.duration, 3000);
  EXPECT_TRUE(delegate->errors.empty());
  const auto pcm = audio_test::Samples(delegate->blocks, 0, 20);
  EXPECT_EQ(0, std::memcmp(pcm.data(), wav_.data() + 44, pcm.size() * 2));
}

// Music paused while it opens, whose open then fails, never plays: the
// resume after the error reports nothing.
TEST_P(LivePlayerStalledOpenIntegrationTest, AResumeAfterTheOpenFailedReportsNothing) {
  auto& a = Stalling("/a.wav");
  server_.Start();
  auto delegate = std::make_shared<audio_test::RecordingMusicDelegate>();
  auto player = AudioMusicPlayer::Create();
  player->setDelegate(delegate);
  player->setUrl(a.Url());
  const auto started = Clock::now();
  player->startPlay(16000, 1);
  ASSERT_TRUE(a.WaitStalled()) << "the server never stalled";
  player->pausePlay();
  GiveUp(a);
  ASSERT_TRUE(delegate->WaitFor([&] { return !delegate->errors.empty(); }, kErrorWait))
      << "no error " << Seconds(Clock::now() - started) << " s after the start";
  const double error_s = Seconds(Clock::now() - started);
  const double resume_s = Timed([&] { player->resumePlay(); });
  player->NeedMorePlayData(1, 16000, 320);
  std::printf("error %.3f s after the start, resume %.3f s\n", error_s, resume_s);
  EXPECT_LT(error_s, kOpenTimeout + 1);
  EXPECT_LT(resume_s, kAtOnce);
  EXPECT_EQ(delegate->Locked([&] { return delegate->errors; }),
            std::vector<int64_t>{AudioMusicPlayer::kErrNoAudioTrack});
  EXPECT_EQ(delegate->Locked([&] { return delegate->states; }),
            std::vector<int64_t>{AudioMusicPlayer::kStatePaused});
  EXPECT_TRUE(delegate->Locked([&] { return delegate->progress.empty(); }));
  EXPECT_TRUE(delegate->blocks.empty());
  EXPECT_FALSE(player->is_playing());
}

// The plugin's queue, which its start, pulls and stop share, never waits
// on the open either; the stop ends the pending start, and a later start's
// failed open reaches the engine as the open error.
TEST_P(LivePlayerStalledOpenIntegrationTest, ThePluginNeverWaitsOnTheOpen) {
  auto& a = Stalling("/a.wav");
  auto& b = Stalling("/b.wav");
  server_.Start();
  MicroCoreHandler core;
  CoreEvents events(&core);
  auto plugin = std::make_shared<LivePlayerPlugin>(&core, 2);
  ASSERT_EQ(plugin->CommonInit(), 0);

  Begin([&] { EXPECT_EQ(plugin->Start(a.Url(), false, 16000, 1), 0); });
  ASSERT_TRUE(a.WaitStalled()) << "the server never stalled";
  const double pull_s = Timed([&] { plugin->NeedMorePlayData(1, 16000, 320); });
  const double stop_s = Timed([&] { EXPECT_EQ(plugin->Stop(), 0); });
  const double start_s = Join();
  a.Release();
  const auto b_started = Clock::now();
  Begin([&] { EXPECT_EQ(plugin->Start(b.Url(), false, 16000, 1), 0); });
  ASSERT_TRUE(b.WaitStalled()) << "the server never stalled";
  const double restart_s = Join();
  GiveUp(b);
  EXPECT_TRUE(events.WaitFor(2, static_cast<int>(kErrorWait)))
      << "no error " << Seconds(Clock::now() - b_started) << " s after the start";
  const double error_s = Seconds(Clock::now() - b_started);
  const double pull_after_s = Timed([&] { plugin->NeedMorePlayData(1, 16000, 320); });
  std::printf("plugin: start %.3f s, pull %.3f s, stop %.3f s, restart %.3f s, error %.3f s after "
              "the start, pull %.3f s\n",
              start_s, pull_s, stop_s, restart_s, error_s, pull_after_s);
  EXPECT_LT(start_s, kAtOnce);
  EXPECT_LT(pull_s, kAtOnce);
  EXPECT_LT(stop_s, kAtOnce);
  EXPECT_LT(restart_s, kAtOnce);
  EXPECT_LT(error_s, kOpenTimeout + 1);
  EXPECT_LT(pull_after_s, kAtOnce);
  plugin->CommonUninit();
  EXPECT_EQ(events.Ids(), (std::vector<uint64_t>{kBgmStopped, kBgmFileOpenFailed}));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LivePlayerStalledOpenIntegrationTest,
    ::testing::Values(
        StalledOpenCase{"BeforeTheHeaders", plat::testing::StallingBody::kBeforeHeaders},
        StalledOpenCase{"AfterTheHeaders", 0}, StalledOpenCase{"InTheWavHeader", 20}),
    [](const ::testing::TestParamInfo<StalledOpenCase>& info) { return info.param.name; });

// Servers that send a byte a second: the opens that wait on them end by
// their timeout only, so each is a suite of its own, which ctest runs beside
// the others.
INSTANTIATE_TEST_SUITE_P(
    TrickledHeaders, LivePlayerStalledOpenIntegrationTest,
    ::testing::Values(StalledOpenCase{"ThroughTheHeaders",
                                      plat::testing::TricklingServer::kInTheHeaders, true}),
    [](const ::testing::TestParamInfo<StalledOpenCase>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(
    TrickledBody, LivePlayerStalledOpenIntegrationTest,
    ::testing::Values(StalledOpenCase{"AfterTheHeaders", 0, true}),
    [](const ::testing::TestParamInfo<StalledOpenCase>& info) { return info.param.name; });

}  // namespace
}  // namespace avcore
