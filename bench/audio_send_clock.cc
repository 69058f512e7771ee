// Real-time send clock of the audio process plugin fed by the device plugin
// on the virtual I/O unit for 60 s: frames reaching the encoder link against 100 per second of
// measured time, the p99 deviation of the running send position from the
// wall clock, and the time the device's record and playout callbacks spend
// waiting for the plugin's queue. The second argument is the microphone
// source's scene: 1 turns noise suppression on beside the gain control.
// Run with `taskset -c N`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_device_plugin.h"
#include "audio/audio_process_plugin2.h"
#include "foundation/micro_core.h"
#include "foundation/task_base_dispatcher.h"
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"
#include "platform/clock/clock.h"

namespace webrtc {
namespace {

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * p))];
}

// The encoder end: arrival times of the frames.
class ArrivalSink : public avcore::PluginInterface {
 public:
  ArrivalSink()
      : avcore::PluginInterface(nullptr, 3, "a_encode", "ae", nullptr,
                                avcore::SerialTaskQueue::kNoThread) {
    arrivals.reserve(8000);
  }
  int DataProcess(std::shared_ptr<avcore::PluginData>,
                  std::shared_ptr<avcore::PluginLinkInfo>) override {
    std::lock_guard<std::mutex> hold(mu);
    arrivals.push_back(plat::MonotonicNanos());
    return 0;
  }
  int OnSourceLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  std::mutex mu;
  std::vector<int64_t> arrivals;
};

// Between the device plugin and the process plugin's transport: times the
// calls the device's record and playout callbacks make into the plugin.
class TimedTransport : public avcore::LYNXAudioTransport {
 public:
  explicit TimedTransport(avcore::LYNXAudioTransport* inner) : inner_(inner) {
    record_ms.reserve(8000);
    playout_ms.reserve(8000);
  }
  int32_t NeedMorePlayData(uint32_t channels, uint32_t rate, void* buffer,
                           uint32_t bytes) override {
    const int64_t t0 = plat::MonotonicNanos();
    const int32_t result = inner_->NeedMorePlayData(channels, rate, buffer, bytes);
    const double ms = (plat::MonotonicNanos() - t0) / 1e6;
    std::lock_guard<std::mutex> hold(mu);
    playout_ms.push_back(ms);
    return result;
  }
  int32_t RecordedDataIsAvailable(std::shared_ptr<avcore::PluginData> data) override {
    const int64_t t0 = plat::MonotonicNanos();
    const int32_t result = inner_->RecordedDataIsAvailable(std::move(data));
    const double ms = (plat::MonotonicNanos() - t0) / 1e6;
    std::lock_guard<std::mutex> hold(mu);
    record_ms.push_back(ms);
    return result;
  }
  void OnCaptureInterrupt(bool interrupted) override { inner_->OnCaptureInterrupt(interrupted); }
  void OnCaptureInterrupt2(bool interrupted) override {
    inner_->OnCaptureInterrupt2(interrupted);
  }
  std::mutex mu;
  std::vector<double> record_ms;
  std::vector<double> playout_ms;

 private:
  avcore::LYNXAudioTransport* inner_;
};

void BM_AudioSendClock(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int scene = static_cast<int>(state.range(1));
  for (auto _ : state) {
    plat::AudioIo::reset();
    plat::AudioIo::setManualClock(false);
    plat::AudioIo::setInput(plat::AudioIo::Input::Parse("sine:1000:-12"));
    plat::AudioIo::setOutput(plat::AudioIo::Output::Parse("discard"));
    plat::AudioSession::shared().pinSampleRate(48000);

    // Wired as the engine wires capture: device -> process -> encoder link.
    avcore::TaskBaseDispatcher::Instance()->Start();
    avcore::MicroCoreHandler core;
    core.RegisterExternMsgHandler([](std::shared_ptr<const avcore::PluginMsg>) { return 0; });
    auto plugin = std::make_shared<avcore::AudioProcessPlugin2>(&core, 1);
    auto device = std::make_shared<avcore::AudioDevicePlugin>(&core, 0);
    auto sink = std::make_shared<ArrivalSink>();
    plugin->CommonInit();
    device->CommonInit();
    plugin->Create(48000, 1);
    device->InitDevice(avcore::AudioDeviceInitReq{48000, 1, 1, 0, 0});
    core.LinkSourceDest(device, plugin, nullptr);
    plugin->ChangeOutAudioFormat(44100, 1);
    auto link = std::make_shared<avcore::PluginLinkInfo>(plugin, sink, nullptr);
    plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { plugin->OnSourceLink(link); });
    TimedTransport transport(plugin->GetAudioTransport());

    const int64_t start = plat::MonotonicNanos();
    device->StartCapture();
    device->ExchangeCaptureSourceId(
        plugin->AddAudioSource(avcore::AudioProcessPlugin2Interface::kSourceMicrophone, scene));
    device->AcquirePlayout(avcore::AudioDevicePluginInterface::kPlayoutEarBack);
    device->RegisterAudioTransport(&transport);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    device->StopCapture();
    plugin->Destroy();
    const int64_t elapsed = plat::MonotonicNanos() - start;
    device->ReleasePlayout(avcore::AudioDevicePluginInterface::kPlayoutEarBack);
    device->RegisterAudioTransport(nullptr);
    device->UnInitDevice();
    core.UnlinkAll();
    device->CommonUninit();
    plugin->CommonUninit();
    avcore::TaskBaseDispatcher::Instance()->Stop();
    plat::AudioSession::shared().pinSampleRate(std::nullopt);

    std::vector<int64_t> arrivals;
    {
      std::lock_guard<std::mutex> hold(sink->mu);
      arrivals = sink->arrivals;
    }
    std::vector<double> deviation;
    for (size_t i = 0; i < arrivals.size(); ++i) {
      const double wall_ms = (arrivals[i] - arrivals[0]) / 1e6;
      deviation.push_back(std::fabs(wall_ms - 10.0 * static_cast<double>(i)));
    }
    const double t = elapsed / 1e9;
    state.SetIterationTime(t);
    state.counters["frames"] = static_cast<double>(arrivals.size());
    state.counters["frames_minus_100t"] = static_cast<double>(arrivals.size()) - 100 * t;
    // Device start-up: the first frame's arrival after the start call.
    state.counters["first_frame_ms"] = arrivals.empty() ? 0 : (arrivals[0] - start) / 1e6;
    state.counters["p99_position_dev_ms"] = Percentile(deviation, 0.99);
    std::lock_guard<std::mutex> hold(transport.mu);
    state.counters["record_cb_p99_ms"] = Percentile(transport.record_ms, 0.99);
    state.counters["record_cb_max_ms"] = Percentile(transport.record_ms, 1.0);
    state.counters["playout_cb_p99_ms"] = Percentile(transport.playout_ms, 0.99);
    state.counters["playout_cb_max_ms"] = Percentile(transport.playout_ms, 1.0);
  }
}
BENCHMARK(BM_AudioSendClock)
    ->Args({60, 0})
    ->Args({60, 1})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace webrtc
