// Per-frame and per-second costs of the engine's statistics: the frame-rate
// counter the publishers feed per frame, and the once-a-second check with
// every plugin slot filled.
#include <benchmark/benchmark.h>

#include <memory>

#include "engine/native_live_pusher.h"
#include "engine/testing/fake_plugins.h"
#include "engine/testing/native_live_pusher_test_peer.h"
#include "foundation/fps_counter.h"
#include "foundation/rtc_base/logging.h"

namespace {

// One frame at 30 fps into a one-second window, then a read.
void BM_FpsCounterAddFrameAndGetFps(benchmark::State& state) {
  avcore::FpsCounter counter(1000000);
  int64_t t = 1700000000000000;
  for (auto _ : state) {
    t += 33333;
    counter.AddFrame(t);
    benchmark::DoNotOptimize(counter.GetFps());
  }
}
BENCHMARK(BM_FpsCounterAddFrameAndGetFps);

// CheckPerformance while an RTMP push is connected: queue statistics of all
// thirteen plugins, frame-rate control, the debug line and a bitrate
// decision of the monitor.
void BM_CheckPerformance(benchmark::State& state) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  auto trace = std::make_shared<engine_testing::CallTrace>();
  engine::NativeLivePusher engine(engine_testing::MakeFakePluginFactory(trace));
  engine::NativeLivePusherTestPeer peer(&engine);
  peer.FillAllSlots();
  peer.SetInitialised(true);
  peer.SetPushing(true);
  peer.SetActivePublisher(false);
  auto rtmp = std::dynamic_pointer_cast<engine_testing::FakeRtmpPusherPlugin>(
      peer.rtmp_pusher().Get());
  auto encoder = std::dynamic_pointer_cast<engine_testing::FakeVideoEncoderPlugin>(
      peer.video_encoder().Get());
  rtmp->SetConnected(true);
  rtmp->SetQueuedVideoPackets(1);
  rtmp->core().Script("GetLatestVideoBitRate", 900000);
  avcore::EncoderRealtimeInfo info;
  info.target_bitrate_kbps = 800;
  info.bitrate_bps = 800000;
  encoder->SetRealtimeInfo(info);
  peer.bitrate_monitor()->SetConfig(peer.config());
  peer.bitrate_monitor()->BindRtmp(encoder, rtmp);
  int runs = 0;
  for (auto _ : state) {
    engine.CheckPerformance();
    // The fakes record every call: keep their trace short.
    if (++runs % 1024 == 0) {
      state.PauseTiming();
      trace->Clear();
      state.ResumeTiming();
    }
  }
  peer.UninitAllPlugins();
}
BENCHMARK(BM_CheckPerformance)->Unit(benchmark::kMicrosecond);

}  // namespace
