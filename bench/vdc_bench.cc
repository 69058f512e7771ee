// The video dynamic control's per-frame information update (ladder, frame
// dropper, quality scaler and overuse bookkeeping, status and event reports):
// run directly on a simulated clock, and posted through its own task queue.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/event.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/dynamic_control/manual_task_queue_for_test.h"
#include "realtime/dynamic_control/video_dynamic_control.h"

namespace webrtc_qos {
namespace {

class NullObserver : public VideoDynamicObserver {
 public:
  void OnVideoStatusStrategy(uint32_t, UpdateStatusResult&) override {}
  void OnVideoEventStrategy(uint32_t, UpdateEventResult&) override {}
  void OnTriggerBWStragtegy(uint32_t) override {}
};

VideoDynamicEncoderConfig CameraConfig() {
  VideoDynamicEncoderConfig c;
  c.ssrc = 1111;
  c.stream_label = "varne_video_camera_large";
  c.codec = 2;
  c.max_bitrate_bps = 1'500'000;
  c.min_bitrate_bps = 100'000;
  c.max_framerate = 30;
  c.max_width = 1280;
  c.max_height = 720;
  c.max_pixels = 1280 * 720;
  return c;
}

VideoDynamicInfo FrameInfo(uint32_t ts, uint16_t bytes) {
  VideoDynamicInfo info;
  info.ssrc = 1111;
  info.frame = VideoDynamicInfo::Frame{};
  info.frame->frame_width = 1280;
  info.frame->frame_height = 720;
  info.frame->frame_qp = 30;
  info.frame->frame_data_length = bytes;
  info.frame->frame_timestamp = ts;
  info.frame->frame_encode_cost_ms = 6;
  info.frame->codec_preset_index = 1;
  return info;
}

VideoDynamicInfo NetInfo(uint32_t bps) {
  VideoDynamicInfo info;
  info.ssrc = 1111;
  info.network = VideoDynamicInfo::Network{};
  info.network->video_avaliable_bandwidth = bps;
  return info;
}

// The step itself: 30 fps frames around 800 kbps, a network update every
// 100 ms, the scaler's checks falling due on the simulated clock.
void BM_FrameUpdateOnSimulatedClock(benchmark::State& state) {
  webrtc::SimulatedClock clock(int64_t{1'700'000'000} * 1'000'000);
  ManualTaskQueueForTest queue(&clock);
  QosEngineConfig engine;
  NullObserver observer;
  VideoDynamicControl::Options options;
  options.synchronous_scheduler = &queue;
  VideoDynamicControl vdc(CameraConfig(), nullptr, &engine, options);
  vdc.RegistVideoDynamicObserver(&observer);
  vdc.UpdateVidoDynamicInfo(NetInfo(800'000));
  uint32_t ts = 0;
  uint32_t n = 0;
  for (auto _ : state) {
    queue.AdvanceMs(33);
    ts += 33;
    ++n;
    vdc.UpdateVidoDynamicInfo(FrameInfo(ts, static_cast<uint16_t>(n % 30 == 0 ? 20000 : 3000)));
    if (n % 3 == 0) vdc.UpdateVidoDynamicInfo(NetInfo(n % 6 == 0 ? 700'000 : 900'000));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameUpdateOnSimulatedClock);

// Signals when the queue reaches it: a VBCM report is always published.
class FenceObserver : public VideoDynamicObserver {
 public:
  void OnVideoStatusStrategy(uint32_t, UpdateStatusResult&) override { done.Set(); }
  void OnVideoEventStrategy(uint32_t, UpdateEventResult&) override {}
  void OnTriggerBWStragtegy(uint32_t) override {}
  rtc::Event done{false, false};
};

// Posted to "zidu_vdc_queue" in batches of 64 frames, then a fence; the time
// per item is the cost per frame on the queue, posting and the hop included.
void BM_FrameUpdateThroughQueue(benchmark::State& state) {
  // Frames 33 ms apart on the clock the control reads, as at 30 fps; the
  // queue thread only reads it.
  webrtc::SimulatedClock clock(int64_t{1'700'000'000} * 1'000'000);
  QosEngineConfig engine;
  NullObserver observer;
  FenceObserver fence;
  VideoDynamicControl vdc(CameraConfig(), nullptr, &engine);
  vdc.RegistVideoDynamicObserver(&observer);
  vdc.UpdateVidoDynamicInfo(NetInfo(800'000));
  uint32_t ts = 0;
  constexpr int kBatch = 64;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      ts += 33;
      clock.AdvanceTimeMilliseconds(33);
      vdc.UpdateVidoDynamicInfo(FrameInfo(ts, static_cast<uint16_t>(i == 0 ? 20000 : 3000)));
    }
    vdc.RegistVideoDynamicObserver(&fence);
    vdc.OnReceivedVBCM(1111, 0);
    vdc.RegistVideoDynamicObserver(&observer);
    fence.done.Wait(rtc::Event::kForever);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_FrameUpdateThroughQueue)->UseRealTime();

// The same batches of trivial tasks (observer registrations): the queue's
// own cost per task, to be taken from the figure above.
void BM_QueueHopOnly(benchmark::State& state) {
  QosEngineConfig engine;
  NullObserver observer;
  FenceObserver fence;
  VideoDynamicControl vdc(CameraConfig(), nullptr, &engine);
  vdc.RegistVideoDynamicObserver(&observer);
  vdc.UpdateVidoDynamicInfo(NetInfo(800'000));
  constexpr int kBatch = 64;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) vdc.RegistVideoDynamicObserver(&observer);
    vdc.RegistVideoDynamicObserver(&fence);
    vdc.OnReceivedVBCM(1111, 0);
    vdc.RegistVideoDynamicObserver(&observer);
    fence.done.Wait(rtc::Event::kForever);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueHopOnly)->UseRealTime();

}  // namespace
}  // namespace webrtc_qos

BENCHMARK_MAIN();
