// The whole module over the iOS device adapter, the simulator and the virtual
// unit: a 1 kHz WAV in, a 440 Hz tone out, on the manual clock and in real time.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "audio/device/audio_device_impl.h"
#include "audio/device/ios/device_test_fixture.h"

namespace webrtc {
namespace ios_test {
namespace {

constexpr int kRate = 48000;

std::string TempPath(const std::string& name) {
  return "/tmp/adm_loopback_" + std::to_string(getpid()) + "_" + name;
}

std::vector<int16_t> WriteSineWav(const std::string& path, double seconds) {
  std::vector<int16_t> samples(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(std::lround(6000.0 * std::sin(2 * M_PI * 1000.0 * i / kRate)));
  }
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr);
  sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
  return samples;
}

std::vector<int16_t> ReadWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<int16_t> out(static_cast<size_t>(info.frames * info.channels));
  sf_readf_short(f, out.data(), info.frames);
  sf_close(f);
  return out;
}

double RmsDb(const std::vector<int16_t>& s, size_t from) {
  double sum = 0;
  for (size_t i = from; i < s.size(); ++i) sum += double(s[i]) * s[i];
  return 10 * std::log10(sum / double(s.size() - from));
}

// Share of the window's energy in a tone of `hz`: 1 for a pure tone with a
// whole number of periods in the window, 0 for one a whole period away.
double ToneShare(const std::vector<int16_t>& s, size_t from, size_t n, double hz) {
  double re = 0, im = 0, energy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = s[from + i];
    const double w = 2 * M_PI * hz * double(i) / kRate;
    re += x * std::cos(w);
    im -= x * std::sin(w);
    energy += x * x;
  }
  return energy > 0 ? 2 * (re * re + im * im) / (double(n) * energy) : 0;
}

class AdmLoopback : public ::testing::Test {
 protected:
  template <typename F>
  auto On(F&& f) {
    return thread_.Invoke<decltype(f())>(RTC_FROM_HERE, std::forward<F>(f));
  }

  void SetUp() override {
    ResetAudioWorld();
    Db()->SetBool(true, "app.bBackground", false);
    in_path_ = TempPath("in.wav");
    out_path_ = TempPath("out.wav");
    ASSERT_TRUE(thread_.SetName("AudioDeviceModule", nullptr));
    ASSERT_TRUE(thread_.Start());
  }
  void TearDown() override {
    On([this] {
      if (adm_) adm_->Terminate();
      adm_ = nullptr;
    });
    thread_.Stop();
    ResetAudioWorld();
    std::remove(in_path_.c_str());
    std::remove(out_path_.c_str());
  }

  void Start(bool loop_input) {
    plat::AudioIo::Input in;
    in.kind = plat::AudioIo::Input::Kind::kWav;
    in.path = in_path_;
    in.loop = loop_input;
    plat::AudioIo::setInput(in);
    plat::AudioIo::Output out;
    out.kind = plat::AudioIo::Output::Kind::kWav;
    out.path = out_path_;
    plat::AudioIo::setOutput(out);
    transport_.keep_samples = true;
    adm_ = On([this] { return AudioDeviceModuleImpl::Create(0, 0, &thread_, false); });
    On([this] {
      ASSERT_EQ(adm_->RegisterAudioCallback(&transport_), 0);
      ASSERT_EQ(adm_->Init(), 0);
      ASSERT_EQ(adm_->InitRecording(), 0);
      ASSERT_EQ(adm_->InitPlayout(), 0);
    });
  }
  void StartStreams() {
    On([this] {
      ASSERT_EQ(adm_->StartRecording(), 0);
      ASSERT_EQ(adm_->StartPlayout(), 0);
    });
  }
  void StopStreams() {
    // Playout first: stopping recording while playing rebuilds the unit,
    // which starts a new playout file.
    On([this] {
      EXPECT_EQ(adm_->StopPlayout(), 0);
      EXPECT_EQ(adm_->StopRecording(), 0);
    });
  }
  // The transport's 440 Hz tone at its level: over one second (440 whole
  // periods) after the start, nearly all the energy is at 440 Hz.
  void ExpectToneAtTransportLevel() {
    const auto played = ReadWav(out_path_);
    ASSERT_GT(played.size(), size_t{kRate + kRate / 10});
    const double want = 20 * std::log10(transport_.tone_amplitude / std::sqrt(2.0));
    EXPECT_NEAR(RmsDb(played, kRate / 10), want, 0.5);
    EXPECT_GT(ToneShare(played, kRate / 10, kRate, 440.0), 0.99);
    EXPECT_LT(ToneShare(played, kRate / 10, kRate, 441.0), 0.01);
  }

  rtc::Thread thread_;
  CountingTransport transport_;
  rtc::scoped_refptr<AudioDeviceModule> adm_;
  std::string in_path_, out_path_;
};

TEST_F(AdmLoopback, ManualTicksDeliverTheFixtureBitForBitAndPlayTheTone) {
  const auto fixture = WriteSineWav(in_path_, 10.0);
  Start(false);
  StartStreams();
  plat::AudioIo::tick(500);  // 500 x 960 frames at 48000 Hz
  StopStreams();
  EXPECT_EQ(transport_.frames, 1000);
  EXPECT_EQ(transport_.last_rate, 48000u);
  EXPECT_EQ(transport_.last_samples, 480u);
  ASSERT_EQ(transport_.recorded.size(), fixture.size());
  EXPECT_TRUE(transport_.recorded == fixture);
  On([this] { adm_->Terminate(); });
  ExpectToneAtTransportLevel();
}

using AdmLoopbackSerialIntegrationTest = AdmLoopback;

TEST_F(AdmLoopbackSerialIntegrationTest, RealTimeDeliversOneFramePer10Ms) {
  WriteSineWav(in_path_, 2.0);
  plat::AudioIo::setManualClock(false);
  Start(true);
  const int64_t cycles_before = plat::AudioIo::stats().input_callbacks;
  StartStreams();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  StopStreams();
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // One 10 ms frame for every 10 ms the unit captured (each I/O cycle is
  // 960 frames at 48000 Hz), however far a loaded machine let the unit's
  // thread fall behind; and never more than real time.
  const int64_t cycles = plat::AudioIo::stats().input_callbacks - cycles_before;
  EXPECT_NEAR(double(transport_.frames), 2.0 * double(cycles), 4.0) << "cycles = " << cycles;
  EXPECT_LE(double(transport_.frames), 100.0 * t + 5.0) << "t = " << t;
  EXPECT_GT(transport_.frames, 100) << "t = " << t;
  On([this] { adm_->Terminate(); });
  ExpectToneAtTransportLevel();
}

}  // namespace
}  // namespace ios_test
}  // namespace webrtc
