#include "audio/default_audio_source.h"

#include <gtest/gtest.h>

#include "audio/audio_capture_source.h"
#include "audio/audio_process_mixer.h"
#include "audio/audio_test_util.h"

namespace audio_process {
namespace {

using Info = webrtc::AudioMixer::Source::AudioFrameInfo;
using audio_test::LogLines;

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
    PushConstant(s, 48000, 1, 480, 2);
    EXPECT_EQ(s.stored_samples(), 8000u);
    EXPECT_EQ(log.Count("audio buffer is full ssrc 5"), 1);
  }
  {
    SCOPED_TRACE("pause: next pull errors and empties, pushes dropped");
    DefaultAudioSource s(1, 6, 48000, 2, 8);
    for (int i = 0; i < 5; ++i) PushConstant(s, 48000, 2, 480, 1);
    log.Clear();
    s.SetPaused(true);
    EXPECT_EQ(log.Count("audio source puase 1 ssrc 6"), 1);
    webrtc::AudioFrame f;
    EXPECT_EQ(s.GetAudioFrameWithInfo(48000, &f), Info::kError);
    EXPECT_EQ(s.stored_samples(), 0u);
    PushConstant(s, 48000, 2, 480, 1);
    EXPECT_EQ(s.stored_samples(), 0u);
    s.SetPaused(false);
    PushConstant(s, 48000, 2, 480, 1);
    EXPECT_EQ(s.stored_samples(), 960u);
  }
  {
    SCOPED_TRACE("muted source drains and answers muted");
    DefaultAudioSource s(1, 8, 16000, 1, 8);
    PushConstant(s, 16000, 1, 320, 1000);
    s.SetMute(true);
    webrtc::AudioFrame f;
    EXPECT_EQ(s.GetAudioFrameWithInfo(16000, &f), Info::kMuted);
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
      if (frame == 0) PushConstant(s, 44100, 2, 441, 1000);
      ASSERT_EQ(s.GetAudioFrameWithInfo(44100, &f), Info::kNormal);
      EXPECT_LE(s.current_gain(), 1280);
      last_sample.push_back(f.data()[0]);
      if (frame >= 1) {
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
  EXPECT_NEAR(static_cast<double>(s.stored_samples()), 2 * 882, 4);
  EXPECT_EQ(log.Count("audio frame resample: record input frame sample form 48000 to 44100, "
                      "channel from 1 to 2"),
            1);
  webrtc::AudioFrame f;
  ASSERT_EQ(s.GetAudioFrameWithInfo(44100, &f), Info::kNormal);
  for (size_t i = 100; i < 441; ++i) ASSERT_EQ(f.data()[2 * i], f.data()[2 * i + 1]);
  auto tone2 = audio_test::Sine(32000, 2, 320, 1000, 8000);
  s.PushFrame(tone2.data(), tone2.size() * 2, 32000, 2);
  EXPECT_EQ(log.Count("audio frame resample: record input frame"), 2);
}

TEST(AudioSourceTest, OversizedFramesAreSplit) {
  LogLines log;
  {
    SCOPED_TRACE("4096-sample stereo 44.1 kHz frame into 48 kHz stereo");
    DefaultAudioSource s(1, 2, 48000, 2, 8);
    auto block = audio_test::Sine(44100, 2, 4096, 440, 10000);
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
      auto block = audio_test::Sine(32000, 1, 3200, 1000, 10000, static_cast<size_t>(b) * 3200);
      s.PushFrame(block.data(), block.size() * 2, 32000, 1);
      while (s.GetAudioFrameWithInfo(48000, &f) == Info::kNormal) {
        for (size_t i = 0; i < 480; ++i) left.push_back(f.data()[2 * i]);
      }
    }
    EXPECT_GE(left.size(), 480u * 45);
    EXPECT_NEAR(audio_test::ToneFrequency(left, 48000), 1000.0, 1.0);
  }
  {
    SCOPED_TRACE("a frame larger than the whole ring is dropped");
    DefaultAudioSource s(1, 9, 48000, 1, 1);  // 1024 samples
    auto block = audio_test::Sine(44100, 1, 4096, 440, 10000);
    log.Clear();
    s.PushFrame(block.data(), block.size() * 2, 44100, 1);
    EXPECT_EQ(s.stored_samples(), 0u);
    EXPECT_EQ(log.Count("audio buffer is full ssrc 9"), 1);
  }
}

TEST(AudioSourceTest, MicrophoneWithoutEngines) {
  LogLines log;
  AudioCaptureSource mic(0, 0, 16000, 1, 1, 8);
  EXPECT_EQ(log.Count("apm create failed!"), 1);
  EXPECT_FALSE(mic.IsDenoiseOn());
  mic.SetDenoise(true);
  EXPECT_FALSE(mic.IsDenoiseOn());
  EXPECT_EQ(mic.SetVoiceChangerPreMode(3), -1);
  EXPECT_EQ(mic.SetVoiceReverbPreMode(2), -1);
  EXPECT_EQ(mic.SetBeautifyPreMode(1), -1);
  EXPECT_EQ(log.Count("aem create failed!"), 3);
  auto tone = audio_test::Sine(16000, 1, 320, 1000, 5000);
  mic.PushFrame(tone.data(), tone.size() * 2, 16000, 1);
  webrtc::AudioFrame f;
  ASSERT_EQ(mic.GetAudioFrameWithInfo(16000, &f), Info::kNormal);
  EXPECT_EQ(f.samples_per_channel_, 160u);
  for (size_t i = 0; i < 160; ++i) ASSERT_EQ(f.data()[i], tone[i]);
  EXPECT_FALSE(mic.HasFullFrame());
  ASSERT_EQ(mic.GetAudioFrameWithInfo(16000, &f), Info::kNormal);
  ASSERT_EQ(mic.GetAudioFrameWithInfo(16000, &f), Info::kError);
}

TEST(AudioSourceTest, MixerWrapper) {
  AudioMixerImpl mixer(16000, 2);
  std::vector<int16_t> out(320, 77);
  EXPECT_EQ(mixer.Mix(out.data()), 640u);  // no source: a muted frame of zeros
  for (int16_t v : out) ASSERT_EQ(v, 0);

  DefaultAudioSource s(2, 1, 16000, 2, 8);
  mixer.AddSource(&s);
  for (int i = 0; i < 3; ++i) PushConstant(s, 16000, 2, 160, 321);
  mixer.Mix(out.data());  // faded in
  EXPECT_EQ(mixer.Mix(out.data()), 640u);
  for (int16_t v : out) ASSERT_EQ(v, 321);

  RingBuffer* ring = ringbuf_create(500, sizeof(int16_t));
  EXPECT_EQ(mixer.Mix(ring), 320u);
  EXPECT_EQ(mixer.Mix(ring), 0u);  // no room for a second frame
  EXPECT_EQ(ringbuf_available_read(ring), 320u);
  ringbuf_free(ring);
  mixer.RemoveSource(&s);
}

}  // namespace
}  // namespace audio_process
