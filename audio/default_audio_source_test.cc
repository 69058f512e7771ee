/*
 * These tests drive the per-stream queue, the microphone source built on it and the mixer wrapper,
 * with synthetic sound pushed in and 10 ms frames pulled out. Most of them follow one path:
 * PushFrame converts the input to the source's format and stores it, then GetAudioFrameWithInfo
 * takes a frame out and answers normal, muted or error. Fill levels count interleaved samples over
 * all channels, not samples per channel. LogLines captures log output, so several checks depend on
 * the exact wording of the messages. The microphone tests also compare the source with a
 * separately configured engine, whose settings have to stay in step with the source's own.
 */
#include "audio/default_audio_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "apm/apm_testing.h"
#include "audio/audio_capture_source.h"
#include "audio/audio_process_mixer.h"
#include "audio/audio_test_util.h"

namespace audio_process {
namespace {

using Info = webrtc::AudioMixer::Source::AudioFrameInfo;
using audio_test::LogLines;

// `frames` counts samples per channel and PushFrame wants bytes: 480 stereo frames make 960
// samples, pushed as 1920 bytes.
void PushConstant(DefaultAudioSource& s, int rate, int channels, size_t frames, int16_t value) {
  std::vector<int16_t> data(frames * static_cast<size_t>(channels), value);
  s.PushFrame(data.data(), data.size() * 2, rate, channels);
}

TEST(AudioSourceTest, FillLevelsAndStates) {
  LogLines log;
  {
    SCOPED_TRACE("44.1 kHz stereo: full frame only above 882 stored samples");
    DefaultAudioSource s(2, 7, 44100, 2, 8);
    PushConstant(s, 44100, 2, 441, 1);
    EXPECT_EQ(s.stored_samples(), 882u);
    EXPECT_FALSE(s.HasFullFrame());
    std::vector<int16_t> one = {1};
    // A single sample, half a stereo pair, is the smallest step past the 882 boundary. It shows
    // that the comparison is strict: exactly one stored frame does not count.
    s.PushFrame(one.data(), 2, 44100, 2);
    EXPECT_EQ(s.stored_samples(), 883u);
    EXPECT_TRUE(s.HasFullFrame());
  }
  {
    SCOPED_TRACE("never pushed: error, ring stays empty");
    DefaultAudioSource s(1, 3, 48000, 1, 8);
    webrtc::AudioFrame f;
    EXPECT_EQ(s.GetAudioFrameWithInfo(48000, &f), Info::kError);
  }
  {
    SCOPED_TRACE("empty after data: error with a log line");
    DefaultAudioSource s(1, 4, 48000, 1, 8);
    // 100 samples are short of the 480 that 10 ms at 48 kHz needs, so the pull fails although the
    // ring holds something.
    PushConstant(s, 48000, 1, 100, 1);
    webrtc::AudioFrame f;
    log.Clear();
    EXPECT_EQ(s.GetAudioFrameWithInfo(48000, &f), Info::kError);
    EXPECT_EQ(log.Count("audio buffer is empty ssrc 4"), 1);
  }
  {
    SCOPED_TRACE("full ring drops the whole frame");
    DefaultAudioSource s(1, 5, 48000, 1, 8);  // 8192 samples
    PushConstant(s, 48000, 1, 8000, 1);
    log.Clear();
    // 8000 + 480 is more than 8192, and by default such a write is refused whole, so the level
    // stays at 8000.
    PushConstant(s, 48000, 1, 480, 2);
    EXPECT_EQ(s.stored_samples(), 8000u);
    EXPECT_EQ(log.Count("audio buffer is full ssrc 5"), 1);
  }
  {
    SCOPED_TRACE("a store that keeps what fits drops the end of the frame and says how much");
    DefaultAudioSource s(2, 9, 48000, 1, 8);  // 8192 samples
    s.SetKeepsWhatFits(true);
    PushConstant(s, 48000, 1, 8000, 1);
    log.Clear();
    PushConstant(s, 48000, 1, 480, 2);
    EXPECT_EQ(s.stored_samples(), 8192u);
    // There is room for 8192 - 8000 = 192 samples, so 480 - 192 = 288 are lost, which is 6 ms at
    // 48 samples per ms. The held time is that of the 8000 samples present before the write, 166.7
    // ms cut to 166.
    EXPECT_EQ(log.Count("audio buffer is full ssrc 9, 6 ms of sound dropped (288 samples), 166 ms held"), 1);
  }
  {
    SCOPED_TRACE("pause: next pull errors and empties, pushes dropped");
    DefaultAudioSource s(1, 6, 48000, 2, 8);
    for (int i = 0; i < 5; ++i) PushConstant(s, 48000, 2, 480, 1);
    log.Clear();
    s.SetPaused(true);
    EXPECT_EQ(log.Count("audio source puase 1 ssrc 6"), 1);
    webrtc::AudioFrame f;
    // Five whole frames are stored here, so the error comes from the pause and not from a
    // shortage.
    EXPECT_EQ(s.GetAudioFrameWithInfo(48000, &f), Info::kError);
    EXPECT_EQ(s.stored_samples(), 0u);
    PushConstant(s, 48000, 2, 480, 1);
    EXPECT_EQ(s.stored_samples(), 0u);
    s.SetPaused(false);
    PushConstant(s, 48000, 2, 480, 1);
    // Exactly one frame shows that the push made during the pause was not kept for later.
    EXPECT_EQ(s.stored_samples(), 960u);
  }
  {
    SCOPED_TRACE("muted source drains and answers muted");
    DefaultAudioSource s(1, 8, 16000, 1, 8);
    PushConstant(s, 16000, 1, 320, 1000);
    s.SetMute(true);
    webrtc::AudioFrame f;
    EXPECT_EQ(s.GetAudioFrameWithInfo(16000, &f), Info::kMuted);
    // A muted pull still consumes its 160 samples, so the queue keeps moving and unmuting does not
    // play old sound.
    EXPECT_EQ(s.stored_samples(), 160u);
  }
}

TEST(AudioSourceTest, VolumeRamp) {
  webrtc::AudioFrame f;
  {
    SCOPED_TRACE("volume never set: unscaled");
    DefaultAudioSource s(1, 1, 16000, 1, 8);
    PushConstant(s, 16000, 1, 160, 1000);
    ASSERT_EQ(s.GetAudioFrameWithInfo(16000, &f), Info::kNormal);
    for (size_t i = 0; i < 160; ++i) ASSERT_EQ(f.data()[i], 1000);
  }
  {
    SCOPED_TRACE("volume 0 ramps down one unit per sample");
    DefaultAudioSource s(1, 1, 48000, 2, 8);
    s.SetVolume(0);
    for (int i = 0; i < 2; ++i) PushConstant(s, 48000, 2, 480, 1024);
    ASSERT_EQ(s.GetAudioFrameWithInfo(48000, &f), Info::kNormal);
    // The gain steps before it scales, so sample 0 already uses 511 and gives 1022. The index runs
    // over interleaved samples, so the ramp from 512 to 0 takes 256 samples per channel.
    for (size_t i = 0; i < 512; ++i) ASSERT_EQ(f.data()[i], ((511 - int(i)) * 1024) >> 9) << i;
    for (size_t i = 512; i < 960; ++i) ASSERT_EQ(f.data()[i], 0);
    EXPECT_EQ(s.current_gain(), 0);
  }
  {
    SCOPED_TRACE("volume 10 settles at the cap and stays flat");
    DefaultAudioSource s(1, 1, 44100, 2, 8);
    s.SetVolume(10);
    std::vector<int> last_sample;
    for (int frame = 0; frame < 6; ++frame) {
      PushConstant(s, 44100, 2, 441, 1000);
      // The extra first push keeps one frame in reserve through the loop.
      if (frame == 0) PushConstant(s, 44100, 2, 441, 1000);
      ASSERT_EQ(s.GetAudioFrameWithInfo(44100, &f), Info::kNormal);
      EXPECT_LE(s.current_gain(), 1280);
      last_sample.push_back(f.data()[0]);
      if (frame >= 1) {
        // Going from 512 to 1280 takes 768 steps, fewer than the 882 samples of the first frame,
        // so from the second frame on each sample is 1280 * 1000 / 512 = 2500.
        for (size_t i = 0; i < 882; ++i) ASSERT_EQ(f.data()[i], (1280 * 1000) >> 9) << frame;
      }
    }
    // Gain rises from 513 at the first sample to the cap within the first frame.
    EXPECT_EQ(last_sample[0], (513 * 1000) >> 9);
  }
}

TEST(AudioSourceTest, InputConversion) {
  LogLines log;
  DefaultAudioSource s(1, 2, 44100, 2, 8);
  auto tone = audio_test::Sine(48000, 1, 480, 1000, 8000);
  s.PushFrame(tone.data(), tone.size() * 2, 48000, 1);
  s.PushFrame(tone.data(), tone.size() * 2, 48000, 1);
  // 480 samples at 48 kHz become 441 at 44.1 kHz, doubled to 882 for stereo. The tolerance allows
  // the resampler one sample per channel on each push.
  EXPECT_NEAR(static_cast<double>(s.stored_samples()), 2 * 882, 4);
  // Two pushes in the same format give one line, because it is logged when the input format
  // changes and not on each push.
  EXPECT_EQ(log.Count("audio frame resample: record input frame sample form 48000 to 44100, "
                      "channel from 1 to 2"),
            1);
  webrtc::AudioFrame f;
  ASSERT_EQ(s.GetAudioFrameWithInfo(44100, &f), Info::kNormal);
  for (size_t i = 100; i < 441; ++i) ASSERT_EQ(f.data()[2 * i], f.data()[2 * i + 1]);
  auto tone2 = audio_test::Sine(32000, 2, 320, 1000, 8000);
  s.PushFrame(tone2.data(), tone2.size() * 2, 32000, 2);
  // The shorter pattern matches the lines of both formats, hence 2.
  EXPECT_EQ(log.Count("audio frame resample: record input frame"), 2);
}

TEST(AudioSourceTest, OversizedFramesAreSplit) {
  LogLines log;
  {
    SCOPED_TRACE("4096-sample stereo 44.1 kHz frame into 48 kHz stereo");
    DefaultAudioSource s(1, 2, 48000, 2, 8);
    auto block = audio_test::Sine(44100, 2, 4096, 440, 10000);
    // The block has 8192 samples going in and about 8916 coming out, both more than
    // kScratchSamples (7680).
    s.PushFrame(block.data(), block.size() * 2, 44100, 2);
    // 4096 * 48000 / 44100 = 4458 per channel.
    EXPECT_NEAR(static_cast<double>(s.stored_samples()), 2 * 4458, 2 * 12);
    EXPECT_EQ(log.Count("audio buffer is full"), 0);
  }
  {
    SCOPED_TRACE("100 ms blocks of 32 kHz mono into 48 kHz stereo: a continuous tone");
    DefaultAudioSource s(1, 2, 48000, 2, 8);
    std::vector<int16_t> left;
    webrtc::AudioFrame f;
    for (int b = 0; b < 5; ++b) {
      // The last argument carries the sample position on from block to block, so the input is one
      // unbroken tone and a jump in the output would come from the conversion.
      auto block = audio_test::Sine(32000, 1, 3200, 1000, 10000, static_cast<size_t>(b) * 3200);
      s.PushFrame(block.data(), block.size() * 2, 32000, 1);
      // This drains whole frames only; a remainder shorter than 480 per channel waits for the next
      // block.
      while (s.GetAudioFrameWithInfo(48000, &f) == Info::kNormal) {
        for (size_t i = 0; i < 480; ++i) left.push_back(f.data()[2 * i]);
      }
    }
    // Five blocks of 100 ms are worth 50 frames; up to five may be missing to the resampler's
    // delay and the remainder.
    EXPECT_GE(left.size(), 480u * 45);
    EXPECT_NEAR(audio_test::ToneFrequency(left, 48000), 1000.0, 1.0);
  }
  {
    SCOPED_TRACE("a frame larger than the whole ring is dropped");
    DefaultAudioSource s(1, 9, 48000, 1, 1);  // 1024 samples
    auto block = audio_test::Sine(44100, 1, 4096, 440, 10000);
    log.Clear();
    s.PushFrame(block.data(), block.size() * 2, 44100, 1);
    // About 4458 converted samples cannot fit in 1024. None may remain, not even a first part that
    // would have fitted.
    EXPECT_EQ(s.stored_samples(), 0u);
    EXPECT_EQ(log.Count("audio buffer is full ssrc 9"), 1);
  }
}

TEST(AudioSourceTest, MicrophoneWithoutEngines) {
  LogLines log;
  // The source is held by pointer so that it can be built inside the failure scope and still be
  // used after that scope ends.
  std::unique_ptr<AudioCaptureSource> source;
  {
    // The processing engine cannot be created: its first allocation fails.
    corvan_apm::ScopedAllocationFailure no_engine(0);
    source = std::make_unique<AudioCaptureSource>(0, 0, 16000, 1, 1, 8);
  }
  AudioCaptureSource& mic = *source;
  EXPECT_EQ(log.Count("apm create failed!"), 1);
  EXPECT_FALSE(mic.IsDenoiseOn());
  mic.SetDenoise(true);
  EXPECT_FALSE(mic.IsDenoiseOn());
  // The voice-effect engine is made on the first preset and answers them.
  EXPECT_EQ(mic.SetVoiceChangerPreMode(10), -2);
  // -2 is the answer to a refused mode. When the effect engine cannot be made the answer is -1, as
  // the 12 kHz test below shows.
  EXPECT_EQ(mic.SetVoiceChangerPreMode(0), 0);
  EXPECT_EQ(mic.SetVoiceReverbPreMode(0), 0);
  EXPECT_EQ(mic.SetBeautifyPreMode(12), -2);
  EXPECT_EQ(log.Count("aem create failed!"), 0);
  auto tone = audio_test::Sine(16000, 1, 320, 1000, 5000);
  mic.PushFrame(tone.data(), tone.size() * 2, 16000, 1);
  webrtc::AudioFrame f;
  ASSERT_EQ(mic.GetAudioFrameWithInfo(16000, &f), Info::kNormal);
  EXPECT_EQ(f.samples_per_channel_, 160u);
  // Without a processing engine the samples must pass through unchanged.
  for (size_t i = 0; i < 160; ++i) ASSERT_EQ(f.data()[i], tone[i]);
  // The 160 samples left are exactly one frame: too few for HasFullFrame, yet enough for the next
  // pull to succeed.
  EXPECT_FALSE(mic.HasFullFrame());
  ASSERT_EQ(mic.GetAudioFrameWithInfo(16000, &f), Info::kNormal);
  ASSERT_EQ(mic.GetAudioFrameWithInfo(16000, &f), Info::kError);
}

TEST(AudioSourceTest, MicrophoneAtARateTheEffectsRefuse) {
  LogLines log;
  AudioCaptureSource mic(0, 0, 12000, 1, 1, 8);
  EXPECT_EQ(mic.SetVoiceChangerPreMode(3), -1);
  EXPECT_EQ(mic.SetVoiceReverbPreMode(2), -1);
  EXPECT_EQ(mic.SetBeautifyPreMode(1), -1);
  // Each of the three calls tries again to make the engine, so each one logs.
  EXPECT_EQ(log.Count("aem create failed!"), 3);
}

// Best-fit sine of free amplitude and phase at `freq`.
struct Fit {
  double amplitude;
  double residual_rms;
};

// Solves the least-squares normal equations for x[n] = a sin(wn) + b cos(wn). `x` needs enough
// samples to tell the sine from the cosine; an empty one makes `det` zero and the result
// meaningless.
Fit FitTone(const std::vector<double>& x, double freq, double rate) {
  const double w = 2 * M_PI * freq / rate;
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double s = std::sin(w * n), c = std::cos(w * n);
    ss += s * s;
    cc += c * c;
    sc += s * c;
    xs += x[n] * s;
    xc += x[n] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det;
  const double b = (xc * ss - xs * sc) / det;
  double res = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    const double e = x[n] - a * std::sin(w * n) - b * std::cos(w * n);
    res += e * e;
  }
  // The residual holds whatever the tone does not explain, so noise, distortion and gaps all raise
  // it.
  return {std::hypot(a, b), std::sqrt(res / x.size())};
}

// Runs a 1 kHz tone through a microphone source for `seconds`; returns
// every frame handed on, interleaved.
std::vector<int16_t> ToneThroughMicrophone(int rate, int channels, int seconds, LogLines& log) {
  AudioCaptureSource mic(0, 0, rate, channels, 1, 8);
  EXPECT_EQ(log.Count("apm create failed!"), 0);
  EXPECT_TRUE(mic.IsDenoiseOn());
  // The division cuts 220.5 to 220 at 22050 Hz, so 100 frames there carry 22000 samples and not a
  // full second.
  const size_t per_frame = static_cast<size_t>(rate / 100);
  std::vector<int16_t> out;
  webrtc::AudioFrame f;
  for (size_t frame = 0; frame < static_cast<size_t>(seconds) * 100; ++frame) {
    auto tone = audio_test::Sine(rate, channels, per_frame, 1000, 8000, frame * per_frame);
    mic.PushFrame(tone.data(), tone.size() * 2, rate, channels);
    EXPECT_EQ(mic.GetAudioFrameWithInfo(rate, &f), Info::kNormal);
    EXPECT_EQ(f.samples_per_channel_, per_frame);
    out.insert(out.end(), f.data(), f.data() + per_frame * static_cast<size_t>(channels));
  }
  return out;
}

// `skip` counts samples per channel, so 4800 leaves out the first 100 ms at 48 kHz.
std::vector<double> Channel0(const std::vector<int16_t>& x, int channels, size_t skip) {
  std::vector<double> out;
  for (size_t i = skip * static_cast<size_t>(channels); i < x.size(); i += static_cast<size_t>(channels)) {
    out.push_back(x[i]);
  }
  return out;
}

TEST(AudioSourceTest, MicrophoneRunsThroughTheEngine) {
  LogLines log;
  const auto out = Channel0(ToneThroughMicrophone(48000, 1, 1, log), 1, 4800);
  const Fit fit = FitTone(out, 1000, 48000);
  // The gain control raises the -12 dBFS tone toward its -1 dBFS target,
  // by the table's gain for that level, without reaching full scale.
  const double gain_db = 20 * std::log10(fit.amplitude / 8000);
  EXPECT_GT(gain_db, 5.0);
  EXPECT_LT(gain_db, 11.0);
  // The bound is half a decibel below full scale, about 30934, which leaves the -1 dBFS target
  // some margin.
  EXPECT_LT(fit.amplitude, 32767.0 * std::pow(10.0, -0.5 / 20));
  EXPECT_LT(fit.residual_rms, fit.amplitude * 0.01);
  EXPECT_EQ(log.Count("apm process error"), 0);
}

TEST(AudioSourceTest, MicrophoneAt22050HzStaysProcessedAndContinuous) {
  // The engine takes 20 ms frames at 22050 Hz and answers the 220-sample
  // frames through its FIFOs. The source starts with that delay once and
  // then hands on the engine's processed stream without a gap: exactly what
  // the same engine gives for the tone in whole 441-sample frames.
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    LogLines log;
    const auto out = ToneThroughMicrophone(22050, channels, 10, log);
    EXPECT_EQ(log.Count("apm process error"), 0);

    // This engine must be set up like the one inside the source. A changed default there has to be
    // repeated here, or the comparison below fails.
    CorvanAPHandle* ref = CorvanAP_Create(0, 1, 1, 0);
    ASSERT_EQ(CorvanAP_Init(ref, channels, 0, 22050, 22050, 22050), 0);
    // SetConfig is given a bare pointer, so the width matters: these ids are passed one byte, the
    // ones in the next loop an int.
    for (int id : {301, 305, 201}) {
      uint8_t v = 1;
      CorvanAP_SetConfig(ref, id, &v);
    }
    for (auto [id, value] : {std::pair{302, 2}, {303, 1}, {304, 9}, {306, 5}, {202, 2}}) {
      CorvanAP_SetConfig(ref, id, &value);
    }
    const size_t block = 441 * static_cast<size_t>(channels);
    std::vector<int16_t> want;
    // The output has 220000 samples per channel, so 499 blocks of 441 (220059) are needed to cover
    // it.
    for (size_t frame = 0; want.size() < out.size(); ++frame) {
      auto tone = audio_test::Sine(22050, channels, 441, 1000, 8000, frame * 441);
      std::vector<int16_t> o(block);
      int32_t n = 0;
      ASSERT_EQ(CorvanAP_ProcessCaptureAudio(ref, tone.data(), static_cast<int32_t>(block),
                                             o.data(), &n), 0);
      want.insert(want.end(), o.begin(), o.end());
    }
    CorvanAP_Destroy(ref);

    // Both streams begin with the noise suppressor's own delay in zeros;
    // the source adds its start-up delay, once, in whole frames.
    const size_t frame = 220 * static_cast<size_t>(channels);
    auto leading_zeros = [](const std::vector<int16_t>& v) {
      return static_cast<size_t>(std::find_if(v.begin(), v.end(), [](int16_t s) { return s != 0; }) -
                                 v.begin());
    };
    // The difference below is unsigned and would wrap if the source's stream started earlier than
    // the reference.
    ASSERT_GE(leading_zeros(out), leading_zeros(want));
    const size_t delay = leading_zeros(out) - leading_zeros(want);
    EXPECT_EQ(delay % frame, 0u);
    // Two frames give 440 samples per channel, one short of the engine's 441, so processed sound
    // can be two frames late.
    EXPECT_LE(delay, 2 * frame);
    for (size_t i = delay; i < out.size(); ++i) {
      ASSERT_EQ(out[i], want[i - delay]) << "sample " << i;
    }
    const Fit fit = FitTone(Channel0(out, channels, 2205), 1000, 22050);
    const double gain_db = 20 * std::log10(fit.amplitude / 8000);  // the gain control's
    EXPECT_GT(gain_db, 5.0);
    EXPECT_LT(gain_db, 11.0);
  }
}

TEST(AudioSourceTest, MixerWrapper) {
  AudioMixerImpl mixer(16000, 2);
  // The 77s make sure that the zeros checked below were really written by Mix.
  std::vector<int16_t> out(320, 77);
  EXPECT_EQ(mixer.Mix(out.data()), 640u);  // no source: a muted frame of zeros
  for (int16_t v : out) ASSERT_EQ(v, 0);

  DefaultAudioSource s(2, 1, 16000, 2, 8);
  mixer.AddSource(&s);
  for (int i = 0; i < 3; ++i) PushConstant(s, 16000, 2, 160, 321);
  // A new source is faded in over its first frame, so exact values are checked from the second on.
  mixer.Mix(out.data());  // faded in
  EXPECT_EQ(mixer.Mix(out.data()), 640u);
  for (int16_t v : out) ASSERT_EQ(v, 321);

  RingBuffer* ring = ringbuf_create(500, sizeof(int16_t));
  // This overload answers in samples (320), while the one above answers in bytes (640).
  EXPECT_EQ(mixer.Mix(ring), 320u);
  // 500 - 320 leaves 180 places, and a frame is written whole or not at all.
  EXPECT_EQ(mixer.Mix(ring), 0u);  // no room for a second frame
  EXPECT_EQ(ringbuf_available_read(ring), 320u);
  ringbuf_free(ring);
  // `s` is declared after the mixer and so destroyed before it; removing it first keeps the mixer
  // from holding a dead source.
  mixer.RemoveSource(&s);
}

}  // namespace
}  // namespace audio_process
