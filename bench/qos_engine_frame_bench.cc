// The engine's video frame entry. The stream is stopped after set-up, so the
// send stream hands the frame back at once and only the engine's part is
// timed: lookup, dynamic information to the control, its availability, the
// encoded image. The loaded case runs allocation and status on other
// threads and reports the frame entry's p99 latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/media/buffer.h"
#include "foundation/media/refer_counted_object.h"
#include "foundation/rtc_base/clock.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/dynamic_control/delayed_task_scheduler.h"
#include "realtime/qos/zidu_status.h"
#include "realtime/qos/zidu.h"
#include "realtime/qos/zidu_stream.h"

namespace {

constexpr uint32_t kFrameBenchSsrc = 0x1234;

// Keeps the control's delayed checks without running them: the control
// works on the calling thread, so its frame work is timed with the engine's
// and nothing piles up on a queue.
class FrameBenchScheduler : public webrtc_qos::DelayedTaskScheduler {
 public:
  void PostDelayedTask(std::unique_ptr<rtc::QueuedTask> task, uint32_t) override {
    if (tasks_.size() < 4096) tasks_.push_back(std::move(task));
  }

 private:
  std::vector<std::unique_ptr<rtc::QueuedTask>> tasks_;
};

// Frames come 40 ms apart on a simulated clock, so the control's rate
// windows hold what a 25 fps stream gives them, however fast the loop runs.
struct FrameBenchEngine {
  FrameBenchEngine() : clock(int64_t{1700000000} * 1000000) {
    handle = zidu_create();
    handle->video_control_scheduler = &scheduler;
    zidu_stream_config_t e{};
    e.ssrc = kFrameBenchSsrc;
    std::snprintf(e.msid, sizeof e.msid, "%s", "varne_video_camera_large");
    std::snprintf(e.codec_name, sizeof e.codec_name, "%s", "H264");
    e.payload_type = 96;
    e.default_bitrate_bps = 1500000;
    e.min_bitrate_bps = 100000;
    e.width = 1280;
    e.height = 720;
    e.frame_rate = 25;
    zidu_update_stream(handle, &e, 1, kZiduStreamOpAdd);
    webrtc_qos::VideoSendStream* stream = handle->send_video_map.at(kFrameBenchSsrc);
    zidu_net_change_t net;
    net.target_bitrate_bps = 2000000;
    zidu_apply_video_dynamic_info(handle, kFrameBenchSsrc, stream, &net, nullptr);
    stream->Stop();
    bytes.assign(1000, 0xAB);
    for (size_t i = 0; i < 4; ++i) bytes[i] = i == 3 ? 1 : 0;
    bytes[4] = 0x65;
    buffer = new avbase::ReferCountedObject<avbase::Buffer>();
    buffer->AddRef();
    buffer->data_ = bytes.data();
    buffer->size_ = static_cast<uint32_t>(bytes.size());
    frame = zidu_video_frame_t{};
    frame.width = 1280;
    frame.height = 720;
    frame.buffer = buffer;
    frame.codec_type = 2;
    frame.frame_type = 4;
    if (Send() != 1) std::fprintf(stderr, "the stream takes no frames\n");
  }
  ~FrameBenchEngine() {
    zidu_destroy(handle);
    buffer->Release();
  }
  int32_t Send() {
    frame.timestamp += 3600 * 1000;
    clock.AdvanceTimeMilliseconds(40);
    frame.capture_time_ms = clock.TimeInMilliseconds();
    ++frame.picture_id;
    return zidu_on_video_frame(handle, kFrameBenchSsrc, &frame);
  }

  webrtc::SimulatedClock clock;
  FrameBenchScheduler scheduler;
  zidu_handle_s* handle = nullptr;
  std::vector<uint8_t> bytes;
  avbase::ReferCountedObject<avbase::Buffer>* buffer = nullptr;
  zidu_video_frame_t frame{};
};

void BM_ZiduOnVideoFrameEngine(benchmark::State& state) {
  FrameBenchEngine engine;
  for (auto _ : state) benchmark::DoNotOptimize(engine.Send());
}
BENCHMARK(BM_ZiduOnVideoFrameEngine);

double FrameBenchPercentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

// Range 0: threads in all, the frame thread included; the others alternate
// between running the allocation and the status report.
void BM_ZiduOnVideoFrameUnderLoad(benchmark::State& state) {
  FrameBenchEngine engine;
  const int others = static_cast<int>(state.range(0)) - 1;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < others; ++t) {
    threads.emplace_back([&, t] {
      zidu_status_t status{};
      while (!stop.load(std::memory_order_relaxed)) {
        if (t % 2 == 0) {
          on_network_changed_process(engine.handle);
        } else {
          zidu_status(engine.handle, &status);
        }
      }
    });
  }
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(engine.Send());
    const auto end = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  state.counters["p99_us"] = FrameBenchPercentile(us, 0.99);
  state.counters["max_us"] = FrameBenchPercentile(us, 1.0);
}
BENCHMARK(BM_ZiduOnVideoFrameUnderLoad)->Arg(4)->UseRealTime();

}  // namespace
