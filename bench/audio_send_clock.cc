// Real-time send clock of the audio process plugin fed by the virtual I/O
// unit for 60 s: frames reaching the encoder link against 100 per second of
// measured time, the p99 deviation of the running send position from the
// wall clock, and the time the device's record and playout callbacks spend
// waiting for the plugin's queue. Run with `taskset -c N`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_process_plugin2.h"
#include "foundation/media/lynx_frames.h"
#include "foundation/task_base_dispatcher.h"
#include "media_core/common/audio/audio_device/audio_device_buffer.h"
#include "media_core/common/audio/audio_device/ios/fine_audio_buffer.h"
#include "media_core/common/audio/audio_device/ios/voice_processing_audio_unit.h"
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

// Stands in for the device plugin: stamps each 10 ms block with the
// microphone's id and hands it to the process plugin's transport.
class PluginTransport : public AudioTransport {
 public:
  PluginTransport(avcore::AudioProcessPlugin2* plugin, int32_t mic) : plugin_(plugin), mic_(mic) {
    record_ms.reserve(8000);
    playout_ms.reserve(8000);
  }
  int32_t RecordedDataIsAvailable(const void* samples, size_t n, size_t bytes_per_sample,
                                  size_t channels, uint32_t rate, uint32_t, int32_t, uint32_t,
                                  bool, uint32_t&) override {
    const int64_t t0 = plat::MonotonicNanos();
    const uint32_t bytes = static_cast<uint32_t>(n * bytes_per_sample);
    auto f = std::make_shared<avbase::AudioFrame>(bytes, 1, channels, rate, n, mic_, 0, 0, 0);
    std::memcpy(f->data(), samples, bytes);
    plugin_->RecordedDataIsAvailable(std::make_shared<lynx::LYNXAudioFrame>(f));
    record_ms.push_back((plat::MonotonicNanos() - t0) / 1e6);
    return 0;
  }
  AudioFrame* GetRecordedAudioFrame() override { return nullptr; }
  int32_t AudioTransportReserved1() override { return 0; }
  int32_t AudioTransportReserved2() override { return 0; }
  int32_t AudioTransportReserved3() override { return 0; }
  int32_t NeedMorePlayData(size_t n, size_t bytes_per_sample, size_t channels, uint32_t rate,
                           void* out, size_t& n_out, int64_t*, int64_t*) override {
    const int64_t t0 = plat::MonotonicNanos();
    plugin_->NeedMorePlayData(static_cast<uint32_t>(channels), rate, out,
                              static_cast<uint32_t>(n * bytes_per_sample * channels));
    n_out = n;
    playout_ms.push_back((plat::MonotonicNanos() - t0) / 1e6);
    return 0;
  }
  void AudioTransportReserved4() override {}
  void AudioTransportReserved5() override {}
  std::vector<double> record_ms;
  std::vector<double> playout_ms;

 private:
  avcore::AudioProcessPlugin2* plugin_;
  int32_t mic_;
};

class Device : public VoiceProcessingAudioUnitObserver {
 public:
  Device(AudioDeviceBuffer* adb, size_t frames_per_buffer)
      : unit(this), fine(adb, 48000, 4 * frames_per_buffer) {
    record.resize(frames_per_buffer * 2);
  }
  OSStatus OnDeliverRecordedData(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                 UInt32 bus, UInt32 frames, AudioBufferList*) override {
    if (record.size() < frames) record.resize(frames);
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0] = {1, static_cast<UInt32>(frames * 2), record.data()};
    OSStatus s = unit.Render(flags, ts, bus, frames, &list);
    if (s == 0)
      fine.DeliverRecordedData(reinterpret_cast<const int8_t*>(record.data()), frames * 2, 30, 30);
    return s;
  }
  OSStatus OnGetPlayoutData(AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                            AudioBufferList* io) override {
    fine.GetPlayoutData(static_cast<int8_t*>(io->mBuffers[0].mData), io->mBuffers[0].mDataByteSize);
    return 0;
  }
  VoiceProcessingAudioUnit unit;
  FineAudioBuffer fine;
  std::vector<int16_t> record;
};

void BM_AudioSendClock(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    plat::AudioIo::reset();
    plat::AudioIo::setInput(plat::AudioIo::Input::Parse("sine:1000:-12"));
    plat::AudioIo::setOutput(plat::AudioIo::Output::Parse("discard"));
    auto& session = plat::AudioSession::shared();
    session.reset();
    session.setPreferredSampleRate(48000, nullptr);
    session.setPreferredIOBufferDuration(0.01, nullptr);
    session.setActive(true, 0, nullptr);

    avcore::TaskBaseDispatcher::Instance()->Start();
    auto plugin = std::make_shared<avcore::AudioProcessPlugin2>(nullptr, 1);
    auto sink = std::make_shared<ArrivalSink>();
    plugin->Create(48000, 1);
    plugin->ChangeOutAudioFormat(44100, 1);
    const int32_t mic = plugin->AddAudioSource(0, 0);
    auto link = std::make_shared<avcore::PluginLinkInfo>(plugin, sink, nullptr);
    plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { plugin->OnSourceLink(link); });

    AudioDeviceBuffer adb;
    PluginTransport transport(plugin.get(), mic);
    adb.SetRecordingSampleRate(48000);
    adb.SetPlayoutSampleRate(48000);
    adb.SetRecordingChannels(1);
    adb.SetPlayoutChannels(1);
    adb.RegisterAudioCallback(&transport);
    adb.StartRecording();
    adb.StartPlayout();
    Device device(&adb, 480);
    device.unit.EnableInput(true, true, true);
    device.unit.Init();
    device.unit.Initialize(48000, 1, 48000, 1);
    const int64_t start = plat::MonotonicNanos();
    device.unit.Start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    device.unit.Stop();
    plugin->Destroy();
    const int64_t elapsed = plat::MonotonicNanos() - start;
    device.unit.DisposeAudioUnit();
    adb.StopRecording();
    adb.StopPlayout();
    adb.UnRegisterAudioCallback(&transport);
    plugin->CommonUninit();
    avcore::TaskBaseDispatcher::Instance()->Stop();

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
    state.counters["p99_position_dev_ms"] = Percentile(deviation, 0.99);
    state.counters["record_cb_p99_ms"] = Percentile(transport.record_ms, 0.99);
    state.counters["record_cb_max_ms"] = Percentile(transport.record_ms, 1.0);
    state.counters["playout_cb_p99_ms"] = Percentile(transport.playout_ms, 0.99);
    state.counters["playout_cb_max_ms"] = Percentile(transport.playout_ms, 1.0);
  }
}
BENCHMARK(BM_AudioSendClock)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace webrtc
