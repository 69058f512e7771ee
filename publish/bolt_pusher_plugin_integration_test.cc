// The real-time publisher with its real network proxy against the project's
// real-time test server in this process: an audio-only push of AAC frames,
// with and without a query in the URL, and the URL the server is given.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/pusher_event_code.h"
#include "foundation/services/plugin_id.h"
#include "foundation/services/pusher_init_req.h"
#include "foundation/utils/time_now.h"
#include "publish/bolt_pusher_plugin.h"
#include "publish/testing/media_fixture.h"
#include "publish/testing/plugin_harness.h"
#include "publish/testing/rtmp_server_helper.h"
#include "tools/rt-test-server/server.h"
#include "tools/rt-test-server/signal_wire.h"

namespace avcore {
namespace {

// Without a server parameter the engine resolves the URL's host and sends
// to this port.
constexpr int kResolvedServerPort = 1106;

// A loopback address of this process's own (127.x.y.z, never 127.0.0.1), so
// that the fixed port clashes with no other test; the server listening on it.
std::unique_ptr<rtts::Server> ServerOnDefaultPort(const std::string& record_dir, std::string* host,
                                                  std::string* error) {
  const unsigned pid = static_cast<unsigned>(getpid());
  for (unsigned i = 0; i < 16; ++i) {
    char address[32];
    snprintf(address, sizeof(address), "127.%u.%u.%u", (pid >> 16) & 0xFF, (pid >> 8) & 0xFF,
             2 + (pid + i) % 250);
    rtts::ServerOptions o;
    o.bind = address;
    o.port = kResolvedServerPort;
    o.record_dir = record_dir;
    auto server = std::make_unique<rtts::Server>(o);
    if (server->Start(error)) {
      *host = address;
      return server;
    }
  }
  return nullptr;
}

bool WaitForEvent(testing::PluginHarness& h, uint64_t code, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    for (uint64_t c : h.Codes())
      if (c == code) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class BoltPusherPluginIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    const std::string path =
        testing::MakeFixtureFile(testing::FixtureKind::kH264Baseline, 2, dir_.path(), &error);
    ASSERT_FALSE(path.empty()) << error;
    ASSERT_TRUE(testing::ReadFixture(path, 0, &fixture_, &error)) << error;
  }

  testing::TempDir dir_{"lumen_bolt_plugin_"};
  testing::Fixture fixture_;
};

// Audio only, the publisher asks for the stream without video: "?subvideo=no"
// starts a query where the URL has none, "&subvideo=no" extends one.
TEST_F(BoltPusherPluginIntegrationTest, AudioOnlyPushNamesTheStreamWithoutVideo) {
  struct Case {
    std::string path;      // after the host
    std::string expected;  // after the host, as the server receives it
  } cases[] = {
      {"/live/t", "/live/t?subvideo=no"},
      {"/live/t?a=b", "/live/t?a=b&subvideo=no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string host, error;
    auto server = ServerOnDefaultPort(dir_.path(), &host, &error);
    ASSERT_TRUE(server) << "no loopback address free on port " << kResolvedServerPort << ": "
                        << error;
    const std::string url = "bolt://" + host + c.path;

    testing::PluginHarness h;
    auto plugin = std::make_shared<BoltPusherPlugin>(&h.core, kPluginIdBoltPusher, "lumen");
    ASSERT_EQ(plugin->CommonInit(), 0);
    PusherInitReq r;
    r.audio_only = true;
    r.audio_sample_rate = 48000;
    r.audio_channels = 2;
    r.fps = 25;
    r.width = 368;
    r.height = 640;
    r.url = url;
    ASSERT_EQ(plugin->PusherInitReq(r), 0);
    ASSERT_EQ(plugin->PusherStartReq(""), 0);
    EXPECT_TRUE(WaitForEvent(h, kPushStarted, 5000)) << "no 0xF0030901";

    // The fixture's AAC frames, stamped from now on, flow at once.
    const int64_t start_us = TimeNowUs();
    int fed = 0;
    for (const auto& item : fixture_.items) {
      if (item.video) continue;
      auto packet = testing::ClonePacket(item.packet);
      packet->pts += start_us;
      packet->dts += start_us;
      plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE,
                                             [&] { plugin->DataProcess(packet, nullptr); });
      ++fed;
    }
    const bool audio_arrived = server->WaitFor(
        [&] {
          for (const auto& s : server->Stats().streams)
            if (!s.video && s.packets >= 10) return true;
          return false;
        },
        std::chrono::seconds(5));
    EXPECT_TRUE(audio_arrived) << fed << " AAC frames fed";
    EXPECT_GT(plugin->context()->audio_frames_sent.load(), 0u);
    EXPECT_EQ(plugin->context()->audio_dropped_waiting_key.load(), 0u);

    EXPECT_EQ(plugin->PusherStopReq(), 0);
    EXPECT_EQ(plugin->PusherUninitReq(), 0);
    plugin->CommonUninit();
    server->Stop();

    std::vector<std::string> pubs;
    for (const rtts::Event& e : server->Events())
      if (e.kind == "request" && e.type == rtts::kPub) pubs.push_back(e.detail);
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0], "bolt://" + host + c.expected);
  }
}

}  // namespace
}  // namespace avcore
