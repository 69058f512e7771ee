// Per-packet bookkeeping of the real-time publisher: state test, rebasing,
// the SEI check and the counters, with a proxy that sends nothing.
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "audio/audio_packet.h"
#include "foundation/media/packet.h"
#include "foundation/services/plugin_id.h"
#include "publish/bolt_pusher_plugin.h"
#include "publish/testing/fake_clock.h"
#include "publish/testing/plugin_harness.h"

namespace {

// Times BoltPusherPlugin::DataProcess on one video and one audio packet per iteration, with a
// proxy whose calls return at once in place of the network. The Publishing fixture takes the
// plugin through init, start and connect success and then sends one key frame, so the timed loop
// begins in the publishing state. The loop reuses the same two packet objects and moves their
// timestamps forward in step with the fake clock.
class NullProxy : public avcore::NetworkProxy {
 public:
  explicit NullProxy(Callback* cb) : NetworkProxy(cb, NoSdk{}) {}
  int Init(const avcore::NetworkProxyInitParam&) override { return 0; }
  int Uninit() override { return 0; }
  void Reset() override {}
  int Publish(const std::string&) override { return 1; }
  int UnPublish() override { return 0; }
  int SendAudio(const std::shared_ptr<avcore::AudioPacket>&) override { return 0; }
  int SendVideo(const std::shared_ptr<avcore::VideoPacket>&, const uint8_t*, int, const uint8_t*,
                int) override {
    return 0;
  }
};

constexpr int64_t kStart = 1700000000000000LL;

struct Publishing {
  Publishing() {
    clock = std::make_shared<avcore::testing::FakeClock>(kStart);
    plugin = std::make_shared<avcore::BoltPusherPlugin>(
        &h.core, avcore::kPluginIdBoltPusher, "bench",
        [](avcore::NetworkProxy::Callback* cb) { return std::make_shared<NullProxy>(cb); }, clock);
    plugin->CommonInit();
    plugin->SetVideoEncoderPluginId(5);
    avcore::PusherInitReq r;
    r.connect_retry_count = 10;
    r.url = "bolt://127.0.0.1/live/bench";
    plugin->PusherInitReq(r);
    plugin->PusherStartReq("");
    // NullProxy never uses its callback to report a connection, so the fixture reports it here;
    // this has to follow the start request and precede the key frame.
    plugin->OnConnectSuccess("bench");
    video = std::make_shared<avcore::VideoPacket>(1200);
    memset(video->data, 0x41, 1200);
    audio = std::make_shared<avcore::AudioPacket>(300);
    memset(audio->data, 0x21, 300);
    audio->frame_type = avcore::kPacketAudioFrame;
    // The key frame that ends the wait.
    video->frame_type = avcore::kPacketVideoKeyFrame;
    video->pts = kStart;
    plugin->DataProcess(video, nullptr);
    video->frame_type = avcore::kPacketVideoFrame;
  }
  ~Publishing() { plugin->CommonUninit(); }

  // Declared first and so destroyed last: the plugin is built with a pointer to h.core.
  avcore::testing::PluginHarness h;
  std::shared_ptr<avcore::testing::FakeClock> clock;
  std::shared_ptr<avcore::BoltPusherPlugin> plugin;
  std::shared_ptr<avcore::VideoPacket> video;
  std::shared_ptr<avcore::AudioPacket> audio;
};

// One video and one audio packet through DataProcess.
void BM_BoltDataProcessVideoAndAudio(benchmark::State& state) {
  Publishing p;
  int64_t t = kStart;
  for (auto _ : state) {
    // Packet time and clock both start at kStart and move 40000 us per iteration, one frame at 25
    // frames a second, so the video timestamp stays equal to the fake clock's time.
    t += 40000;
    p.clock->AdvanceUs(40000);
    p.video->pts = t;
    p.plugin->DataProcess(p.video, nullptr);
    p.audio->pts = t + 1000;
    p.plugin->DataProcess(p.audio, nullptr);
  }
  benchmark::DoNotOptimize(p.plugin->context()->video_frames_sent.load());
  // Two packets per iteration, so the rate shown is packets per second.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_BoltDataProcessVideoAndAudio);

}  // namespace
