// Music from the test's own HTTP and HTTPS servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

  // Plays the URL with the built-in player; pulls every 10 ms, as a playout
  // does, until it has 20 blocks (network music is not waited for), for at
  // most 5 s.
  std::shared_ptr<audio_test::RecordingMusicDelegate> Play(const std::string& url) {
    auto delegate = std::make_shared<audio_test::RecordingMusicDelegate>();
    auto player = AudioMusicPlayer::Create();
    player->setDelegate(delegate);
    player->setUrl(url);
    player->startPlay(16000, 1);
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
  std::vector<uint64_t> events;
  std::mutex mutex;
  core.RegisterExternMsgHandler([&](std::shared_ptr<const PluginMsg> msg) {
    if (auto* e = dynamic_cast<const ExEventMsg*>(msg.get())) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e->event_id);
    }
    return 0;
  });
  auto plugin = std::make_shared<LivePlayerPlugin>(&core, 2);
  ASSERT_EQ(plugin->CommonInit(), 0);
  EXPECT_EQ(plugin->Start(url, false, 16000, 1), 0);
  plugin->NeedMorePlayData(1, 16000, 320);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(events, std::vector<uint64_t>{kBgmFileOpenFailed});
  }
  plugin->CommonUninit();
}

// A pull in another format reopens network music on the reader's thread:
// that pull and those until the reader is open hand out nothing, the first
// that finds it open reports the start, and the music plays from its start
// in the new format.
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
  EXPECT_EQ(delegate->Locked([&] { return delegate->states; }), std::vector<int64_t>{3});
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

}  // namespace
}  // namespace avcore
