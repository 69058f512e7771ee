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

// Takes the encoder's place at the end of the chain and keeps every sample it gets. The lock lets
// the test read while another thread delivers.
class FrameSink : public PluginInterface {
 public:
  FrameSink() : PluginInterface(nullptr, 3, "a_encode", "ae", nullptr, SerialTaskQueue::kNoThread) {}
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    auto f = std::dynamic_pointer_cast<lynx::LYNXAudioFrame>(data);
    if (!f) return -1;
    const auto* s = reinterpret_cast<const int16_t*>(f->frame_->data());
    std::lock_guard<std::mutex> hold(mu_);
    // Copies one value per sample, which fits the mono output Start asks for.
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
    // Clamped, so an early call returns fewer samples than asked instead of reaching before the
    // start.
    count = std::min(count, samples_.size());
    return std::vector<double>(samples_.end() - static_cast<long>(count), samples_.end());
  }

 private:
  std::mutex mu_;
  std::vector<int16_t> samples_;
};

// Appends the low byte first, as WAV requires: Put(&b, 0x1234, 2) adds 0x34 and then 0x12.
void Put(std::string* b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string WriteWav(const std::vector<int16_t>& pcm) {
  const std::string path = testing::TempDir() + "voice_effect_tone.wav";
  std::string b = "RIFF";
  const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
  // The RIFF size leaves out its own first 8 bytes: a 44-byte header less 8 is 36, plus the data.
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
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the virtual unit opens it.
  std::ofstream(path, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
  return path;
}

// Heap calls made inside SoundEffect_Process, once counting is on.
struct EffectsHeapCalls {
  // Replaces the engine call through the capture source's test hook. The counter lives only for
  // this scope, so heap use elsewhere in the tick is not charged to the engine.
  static int Process(SoundEffectEngine* e, const int16_t* in, int32_t n, int16_t* out,
                     int32_t* count) {
    apm_test::HeapCallCounter heap;
    const int result = SoundEffect_Process(e, in, n, out, count);
    if (counting) allocations += heap.allocations() + heap.frees();
    ++calls;
    return result;
  }
  // The hook is a plain function with no object behind it, so its totals are static. They outlive
  // a test, which is why EngineHeapCallsDuring resets one and takes the difference of the other.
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

// The device plugin on the virtual unit looping `pcm` into the process
// plugin's microphone source, whose frames reach `sink`.
class VoiceEffectSerialIntegrationTest : public testing::Test {
 protected:
  void Start(const std::vector<int16_t>& pcm) {
    wav_ = WriteWav(pcm);
    plat::AudioIo::reset();
    // With the manual clock, audio moves only when tick() is called, so Run decides how much
    // arrives.
    plat::AudioIo::setManualClock(true);
    wall_.SetTimeMillis(1700000000000);
    // Both time sources are replaced by fakes owned by the fixture. The previous ones are kept for
    // TearDown, since the replacements must not stay installed after the fixture is gone.
    previous_ = SetTimeNowClockForTesting(&wall_);
    monotonic_.SetTimeMillis(5000000);
    previous_monotonic_ = rtc::SetClockForTesting(&monotonic_);
    plat::AudioIo::Input input;
    input.kind = plat::AudioIo::Input::Kind::kWav;
    input.path = wav_;
    input.loop = true;
    plat::AudioIo::setInput(input);
    plat::AudioSession::shared().pinSampleRate(kRate);
    previous_process_ =
        audio_process::AudioCaptureSource::SetEffectsProcessForTesting(EffectsHeapCalls::Process);
    core_.RegisterExternMsgHandler([](std::shared_ptr<const PluginMsg>) { return 0; });
    p_ = std::make_shared<AudioProcessPlugin2>(&core_, 1, false);
    device_ = std::make_shared<AudioDevicePlugin>(&core_, 0);
    sink_ = std::make_shared<FrameSink>();
    ASSERT_EQ(p_->CommonInit(), 0);
    ASSERT_EQ(device_->CommonInit(), 0);
    ASSERT_EQ(p_->Create(kRate, 1), 0);
    ASSERT_EQ(device_->InitDevice(AudioDeviceInitReq{kRate, 1, 1, 0, 0}), 0);
    ASSERT_EQ(core_.LinkSourceDest(device_, p_, nullptr), 0);
    p_->ChangeOutAudioFormat(kRate, 1);
    auto link = std::make_shared<PluginLinkInfo>(p_, sink_, nullptr);
    // The sink is linked by calling the plugin directly, so the call is made on the plugin's own
    // task queue.
    p_->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { p_->OnSourceLink(link); });
    ASSERT_EQ(device_->StartCapture(), 0);
    mic_ = p_->AddAudioSource(AudioProcessPlugin2Interface::kSourceMicrophone, 0);
    ASSERT_GE(mic_, 0);
    device_->ExchangeCaptureSourceId(mic_);
    device_->RegisterAudioTransport(p_->GetAudioTransport());
    // Each cycle's audio, then the plugin's 10 ms ticks over the time it covers.
    plat::AudioIo::tick(1);
    // Measures how much audio one unit cycle delivers: 480 stored samples give 10 ms, while 1024
    // give 21 ms after truncation.
    cycle_ms_ = static_cast<int64_t>(p_->SourceStoredSamplesForTesting(mic_)) * 1000 / kRate;
    // Run adds at most one cycle before each 10 ms tick, so a shorter cycle would drive the
    // pending time below zero.
    ASSERT_GE(cycle_ms_, 10);
    // The measuring cycle above has already delivered audio, so Run starts with it as credit.
    pending_ms_ = cycle_ms_;
    // Set last: a failed assertion returns from Start early, and TearDown then does nothing.
    started_ = true;
  }

  void TearDown() override {
    if (!started_) return;
    EXPECT_EQ(device_->StopCapture(), 0);
    // The transport belongs to the process plugin, so the device lets go of it before that plugin
    // is destroyed.
    device_->RegisterAudioTransport(nullptr);
    EXPECT_EQ(device_->UnInitDevice(), 0);
    p_->Destroy();
    core_.UnlinkAll();
    device_->CommonUninit();
    p_->CommonUninit();
    audio_process::AudioCaptureSource::SetEffectsProcessForTesting(previous_process_);
    rtc::SetClockForTesting(previous_monotonic_);
    SetTimeNowClockForTesting(previous_);
    plat::AudioSession::shared().pinSampleRate(std::nullopt);
    plat::AudioIo::reset();
    std::remove(wav_.c_str());
  }

  void Run(int64_t ms) {
    for (int64_t done = 0; done < ms;) {
      // Fetches a new cycle only when less than one tick of audio is left. With 21 ms cycles the
      // credit goes 21, 11, 1, then 22 after the next fetch. A duration that is not a multiple of
      // 10 is rounded up.
      if (pending_ms_ < 10) {
        plat::AudioIo::tick(1);
        pending_ms_ += cycle_ms_;
      }
      wall_.AdvanceTimeMillis(10);
      monotonic_.AdvanceTimeMillis(10);
      p_->RunTickForTesting();
      pending_ms_ -= 10;
      done += 10;
    }
  }

  // Runs `ms` with the heap calls inside the effect engine counted.
  uint64_t EngineHeapCallsDuring(int64_t ms) {
    EffectsHeapCalls::allocations = 0;
    EffectsHeapCalls::counting = true;
    const int64_t calls_before = EffectsHeapCalls::calls;
    Run(ms);
    EffectsHeapCalls::counting = false;
    // Shows that the engine really ran, so a heap count of zero means something. For 2000 ms at
    // least 190 calls are needed, which allows ten ticks without one.
    EXPECT_GE(EffectsHeapCalls::calls - calls_before, ms / 10 - 10);
    return EffectsHeapCalls::allocations;
  }

  aem_test::AemLogCapture log_;
  std::string wav_;
  rtc::FakeClock wall_, monotonic_;
  rtc::ClockInterface* previous_ = nullptr;
  rtc::ClockInterface* previous_monotonic_ = nullptr;
  audio_process::AudioCaptureSource::EffectsProcess previous_process_ = nullptr;
  MicroCoreHandler core_;
  std::shared_ptr<AudioProcessPlugin2> p_;
  std::shared_ptr<AudioDevicePlugin> device_;
  std::shared_ptr<FrameSink> sink_;
  int mic_ = -1;
  // The audio length of one unit cycle, and the audio delivered but not yet covered by ticks.
  int64_t cycle_ms_ = 0, pending_ms_ = 0;
  bool started_ = false;
};

TEST_F(VoiceEffectSerialIntegrationTest, PresetsReachTheMicrophoneVoice) {
  Start(aem_test::HarmonicTone(kRate, kRate * 2, 200, 3000));
  struct Spectrum {
    double fundamental_hz;
    double fifth_over_first_db;  // the fifth harmonic against the fundamental
  };
  auto measure = [&](double f0) {
    // Uses just the last second, so each Run before a measurement must be long enough for the old
    // setting's sound to have passed.
    const auto x = sink_->Last(kRate);
    const auto fit = audio_test::FitSine(x, kRate, f0);
    // Taking the difference of two levels cancels any overall gain, leaving only the change in
    // spectral shape.
    return Spectrum{fit.frequency, LevelDb(x, 5 * f0) - LevelDb(x, f0)};
  };

  Run(2000);
  const Spectrum plain = measure(200);
  EXPECT_NEAR(plain.fundamental_hz, 200.0, 2.0);

  ASSERT_EQ(p_->SetVoiceChangerPreMode(1), 0);
  // Lets the preset change settle first, so that allocations made while switching are not counted
  // below.
  Run(1000);
  EXPECT_EQ(EngineHeapCallsDuring(2000), 0u);
  EXPECT_NEAR(measure(150).fundamental_hz, 150.0, 2.0);

  ASSERT_EQ(p_->SetVoiceChangerPreMode(0), 0);
  Run(2000);
  EXPECT_NEAR(measure(200).fundamental_hz, 200.0, 2.0);

  // Beautify acts only while a voice or reverb preset is set.
  ASSERT_EQ(p_->SetSourceBeautifyPreModeForTesting(mic_, 8), 0);
  Run(2000);
  // With no voice or reverb preset set, the spectrum must stay within 0.5 dB of the plain one.
  const Spectrum idle = measure(200);
  EXPECT_NEAR(idle.fifth_over_first_db, plain.fifth_over_first_db, 0.5);
  ASSERT_EQ(p_->SetVoiceReverbPreMode(1), 0);
  Run(2000);
  const Spectrum shaped = measure(200);
  // The pitch must stay put while the shape changes. The designed gains below differ by 12.5 dB,
  // so the 8 dB limit leaves 4.5 dB of room.
  EXPECT_NEAR(shaped.fundamental_hz, 200.0, 2.0);
  // Designed: -7.9 dB at 200 Hz, +4.6 dB at 1000 Hz.
  EXPECT_GT(shaped.fifth_over_first_db - plain.fifth_over_first_db, 8.0);
  std::printf("fifth/first harmonic: plain %.2f dB, beautify idle %.2f dB, shaped %.2f dB\n",
              plain.fifth_over_first_db, idle.fifth_over_first_db, shaped.fifth_over_first_db);
}

// Energy 20 to 300 ms after each click against the click's own, over the
// last second (clicks every 500 ms).
double TailOverClick(const std::vector<double>& x) {
  const size_t period = kRate / 2;
  double tail = 0, click = 0;
  for (size_t at = 0; at + period <= x.size(); at += period) {
    // Searches for the peak because processing delay moves the click away from its place in the
    // input.
    size_t peak = at;
    for (size_t i = at; i < at + period; ++i) {
      if (std::fabs(x[i]) > std::fabs(x[peak])) peak = i;
    }
    // The click's own energy is the 1 ms from its peak, 48 samples at this rate.
    for (size_t i = peak; i < peak + kRate / 1000 && i < x.size(); ++i) click += x[i] * x[i];
    for (size_t k = kRate / 50; k < kRate * 3 / 10; ++k) {
      // Wraps around because a late click's tail can run past the end. The clicks repeat, so the
      // start of a whole-period buffer continues the pattern.
      const double v = x[(peak + k) % x.size()];
      tail += v * v;
    }
  }
  return tail / click;
}

TEST_F(VoiceEffectSerialIntegrationTest, ReverbPresetLengthensTheDecayOfClicks) {
  // One second with clicks at samples 100 and 24100. Looping the file keeps the spacing at 24000
  // across the seam.
  std::vector<int16_t> clicks(kRate, 0);
  clicks[100] = 20000;
  clicks[100 + kRate / 2] = 20000;
  Start(clicks);
  Run(2000);
  const double dry = TailOverClick(sink_->Last(kRate));
  ASSERT_EQ(p_->SetVoiceReverbPreMode(3), 0);
  Run(1000);
  EXPECT_EQ(EngineHeapCallsDuring(2000), 0u);
  const double wet = TailOverClick(sink_->Last(kRate));
  std::printf("tail over click energy: dry %.4f, reverb preset 3 %.4f\n", dry, wet);
  EXPECT_LT(dry, 0.01);
  EXPECT_GT(wet, 0.05);
  // Relative to the dry run as well: a dry ratio of 0.004 would require more than 0.4 here.
  EXPECT_GT(wet, 100 * dry);
}

}  // namespace
}  // namespace avcore
