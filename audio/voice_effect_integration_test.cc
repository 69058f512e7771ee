// Voice presets on the send road: the device plugin on the virtual unit feeds
// a harmonic tone to the process plugin, whose microphone source runs the
// voice-effect engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apm/testing/malloc_counter_for_test.h"
#include "audio/audio_capture_source.h"
#include "audio/audio_device_plugin.h"
#include "audio/audio_process_plugin2.h"
#include "audio/effects/testing/aem_log_capture_for_test.h"
#include "audio/effects/testing/effect_signals_for_test.h"
#include "audio/testing/aac_test_util.h"
#include "foundation/media/lynx_frames.h"
#include "foundation/micro_core.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/utils/time_now.h"
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"

namespace avcore {
namespace {

constexpr int kRate = 48000;

class FrameSink : public PluginInterface {
 public:
  FrameSink() : PluginInterface(nullptr, 3, "a_encode", "ae", nullptr, SerialTaskQueue::kNoThread) {}
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    auto f = std::dynamic_pointer_cast<lynx::LYNXAudioFrame>(data);
    if (!f) return -1;
    const auto* s = reinterpret_cast<const int16_t*>(f->frame_->data());
    std::lock_guard<std::mutex> hold(mu_);
    samples_.insert(samples_.end(), s, s + f->frame_->samples_);
    return 0;
  }
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  // The last `count` samples received.
  std::vector<double> Last(size_t count) {
    std::lock_guard<std::mutex> hold(mu_);
    count = std::min(count, samples_.size());
    return std::vector<double>(samples_.end() - static_cast<long>(count), samples_.end());
  }

 private:
  std::mutex mu_;
  std::vector<int16_t> samples_;
};

void Put(std::string* b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string WriteWav(const std::vector<int16_t>& pcm) {
  const std::string path = testing::TempDir() + "voice_effect_tone.wav";
  std::string b = "RIFF";
  const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
  Put(&b, 36 + data, 4);
  b += "WAVEfmt ";
  Put(&b, 16, 4);
  Put(&b, 1, 2);
  Put(&b, 1, 2);
  Put(&b, kRate, 4);
  Put(&b, kRate * 2, 4);
  Put(&b, 2, 2);
  Put(&b, 16, 2);
  b += "data";
  Put(&b, data, 4);
  for (int16_t s : pcm) Put(&b, static_cast<uint16_t>(s), 2);
  std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
  return path;
}

// Heap calls made inside SoundEffect_Process, once counting is on.
struct EffectsHeapCalls {
  static int Process(SoundEffectEngine* e, const int16_t* in, int32_t n, int16_t* out,
                     int32_t* count) {
    apm_test::HeapCallCounter heap;
    const int result = SoundEffect_Process(e, in, n, out, count);
    if (counting) allocations += heap.allocations() + heap.frees();
    ++calls;
    return result;
  }
  static inline std::atomic<bool> counting{false};
  static inline std::atomic<uint64_t> allocations{0};
  static inline std::atomic<int64_t> calls{0};
};

// Level in dB of the fitted sine at `f`.
double LevelDb(const std::vector<double>& x, double f) {
  audio_test::SineFit fit;
  audio_test::FitAt(x, kRate, f, &fit);
  return fit.signal_db;
}

TEST(VoiceEffectSerialIntegrationTest, PresetsReachTheMicrophoneVoice) {
  aem_test::AemLogCapture log;
  const std::string wav = WriteWav(aem_test::HarmonicTone(kRate, kRate * 2, 200, 3000));
  plat::AudioIo::reset();
  plat::AudioIo::setManualClock(true);
  rtc::FakeClock wall;
  wall.SetTimeMillis(1700000000000);
  rtc::ClockInterface* previous = SetTimeNowClockForTesting(&wall);
  rtc::FakeClock monotonic;
  monotonic.SetTimeMillis(5000000);
  rtc::ClockInterface* previous_monotonic = rtc::SetClockForTesting(&monotonic);
  plat::AudioIo::Input tone;
  tone.kind = plat::AudioIo::Input::Kind::kWav;
  tone.path = wav;
  tone.loop = true;
  plat::AudioIo::setInput(tone);
  plat::AudioSession::shared().pinSampleRate(kRate);
  const auto previous_process =
      audio_process::AudioCaptureSource::SetEffectsProcessForTesting(EffectsHeapCalls::Process);
  MicroCoreHandler core;
  core.RegisterExternMsgHandler([](std::shared_ptr<const PluginMsg>) { return 0; });
  auto p = std::make_shared<AudioProcessPlugin2>(&core, 1, false);
  auto device = std::make_shared<AudioDevicePlugin>(&core, 0);
  auto sink = std::make_shared<FrameSink>();
  ASSERT_EQ(p->CommonInit(), 0);
  ASSERT_EQ(device->CommonInit(), 0);
  ASSERT_EQ(p->Create(kRate, 1), 0);
  ASSERT_EQ(device->InitDevice(AudioDeviceInitReq{kRate, 1, 1, 0, 0}), 0);
  ASSERT_EQ(core.LinkSourceDest(device, p, nullptr), 0);
  p->ChangeOutAudioFormat(kRate, 1);
  auto link = std::make_shared<PluginLinkInfo>(p, sink, nullptr);
  p->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { p->OnSourceLink(link); });
  ASSERT_EQ(device->StartCapture(), 0);
  const int mic = p->AddAudioSource(AudioProcessPlugin2Interface::kSourceMicrophone, 0);
  ASSERT_GE(mic, 0);
  device->ExchangeCaptureSourceId(mic);
  device->RegisterAudioTransport(p->GetAudioTransport());

  // Each cycle's audio, then the plugin's 10 ms ticks over the time it covers.
  plat::AudioIo::tick(1);
  const int64_t cycle_ms =
      static_cast<int64_t>(p->SourceStoredSamplesForTesting(mic)) * 1000 / kRate;
  ASSERT_GE(cycle_ms, 10);
  int64_t pending_ms = cycle_ms;
  auto run = [&](int64_t ms) {
    for (int64_t done = 0; done < ms;) {
      if (pending_ms < 10) {
        plat::AudioIo::tick(1);
        pending_ms += cycle_ms;
      }
      wall.AdvanceTimeMillis(10);
      monotonic.AdvanceTimeMillis(10);
      p->RunTickForTesting();
      pending_ms -= 10;
      done += 10;
    }
  };
  struct Spectrum {
    double fundamental_hz;
    double fifth_over_first_db;  // the fifth harmonic against the fundamental
  };
  auto measure = [&](double f0) {
    const auto x = sink->Last(kRate);
    const auto fit = audio_test::FitSine(x, kRate, f0);
    return Spectrum{fit.frequency, LevelDb(x, 5 * f0) - LevelDb(x, f0)};
  };

  run(2000);
  const Spectrum plain = measure(200);
  EXPECT_NEAR(plain.fundamental_hz, 200.0, 2.0);

  ASSERT_EQ(p->SetVoiceChangerPreMode(1), 0);
  run(1000);
  EffectsHeapCalls::counting = true;
  const int64_t calls_before = EffectsHeapCalls::calls;
  run(2000);
  EffectsHeapCalls::counting = false;
  EXPECT_GE(EffectsHeapCalls::calls - calls_before, 190);
  EXPECT_EQ(EffectsHeapCalls::allocations, 0u);
  EXPECT_NEAR(measure(150).fundamental_hz, 150.0, 2.0);

  ASSERT_EQ(p->SetVoiceChangerPreMode(0), 0);
  run(2000);
  EXPECT_NEAR(measure(200).fundamental_hz, 200.0, 2.0);

  // Beautify acts only while a voice or reverb preset is set.
  ASSERT_EQ(p->SetSourceBeautifyPreModeForTesting(mic, 8), 0);
  run(2000);
  const Spectrum idle = measure(200);
  EXPECT_NEAR(idle.fifth_over_first_db, plain.fifth_over_first_db, 0.5);
  ASSERT_EQ(p->SetVoiceReverbPreMode(1), 0);
  run(2000);
  const Spectrum shaped = measure(200);
  EXPECT_NEAR(shaped.fundamental_hz, 200.0, 2.0);
  // Designed: -7.9 dB at 200 Hz, +4.6 dB at 1000 Hz.
  EXPECT_GT(shaped.fifth_over_first_db - plain.fifth_over_first_db, 8.0);
  std::printf("fifth/first harmonic: plain %.2f dB, beautify idle %.2f dB, shaped %.2f dB\n",
              plain.fifth_over_first_db, idle.fifth_over_first_db, shaped.fifth_over_first_db);

  ASSERT_EQ(device->StopCapture(), 0);
  device->RegisterAudioTransport(nullptr);
  EXPECT_EQ(device->UnInitDevice(), 0);
  p->Destroy();
  core.UnlinkAll();
  device->CommonUninit();
  p->CommonUninit();
  audio_process::AudioCaptureSource::SetEffectsProcessForTesting(previous_process);
  rtc::SetClockForTesting(previous_monotonic);
  SetTimeNowClockForTesting(previous);
  plat::AudioSession::shared().pinSampleRate(std::nullopt);
  plat::AudioIo::reset();
  std::remove(wav.c_str());
}

}  // namespace
}  // namespace avcore
