// Music from the test's own HTTP and HTTPS servers on 127.0.0.1.
#include <gtest/gtest.h>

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

  // Plays the URL with the built-in player; pulls 20 blocks.
  std::shared_ptr<audio_test::RecordingMusicDelegate> Play(const std::string& url) {
    auto delegate = std::make_shared<audio_test::RecordingMusicDelegate>();
    auto player = AudioMusicPlayer::Create();
    player->setDelegate(delegate);
    player->setUrl(url);
    player->startPlay(16000, 1);
    for (int i = 0; i < 20; ++i) player->NeedMorePlayData(1, 16000, 320);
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

TEST_F(LivePlayerNetworkIntegrationTest, UntrustedServerIsRefused) {
  auto server = Serve(TestServer::Kind::kHttpsUntrusted);
  plat::SetHttpCaFile(plat::testing::GetTestPki().ca_file);
  auto played = Play(server->BaseUrl() + "/music/song.wav");
  EXPECT_EQ(played->errors, std::vector<int64_t>{AudioMusicPlayer::kErrNoAudioTrack});
  EXPECT_TRUE(played->blocks.empty());
}

}  // namespace
}  // namespace avcore
