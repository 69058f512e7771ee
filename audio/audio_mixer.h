#pragma once
// Mixer of the 10 ms frames of several sources into one output frame, with a
// limiter on the float sum.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/common/audio_frame.h"

namespace lynx {

class OutputRateCalculator {
 public:
  virtual int CalculateOutputRate(const int* preferred_rates, size_t count) = 0;
  virtual ~OutputRateCalculator() = default;
};

// The smallest of 8, 16, 32 and 48 kHz not below the largest preferred rate;
// 48 kHz without sources (and for anything above it).
class DefaultOutputRateCalculator : public OutputRateCalculator {
 public:
  int CalculateOutputRate(const int* preferred_rates, size_t count) override;
};

}  // namespace lynx

namespace webrtc {

class AudioMixer {
 public:
  class Source {
   public:
    enum class AudioFrameInfo : int { kNormal = 0, kMuted = 1, kError = 2 };
    virtual AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, AudioFrame* frame) = 0;
    virtual int Ssrc() const = 0;
    virtual int PreferredSampleRate() const = 0;
    virtual ~Source() = default;
  };

  virtual bool AddSource(Source* source) = 0;
  virtual void RemoveSource(Source* source) = 0;
  virtual void Mix(size_t number_of_channels, AudioFrame* output) = 0;
  virtual ~AudioMixer() = default;
};

// Gain limiter of one frame of 20 sub-frames, rate set per frame.
class FixedGainLimiter {
 public:
  static constexpr int kSubFrames = 20;
  static constexpr int kMaxSamples = 480;

  explicit FixedGainLimiter(int sample_rate_hz);
  void SetSampleRate(int sample_rate_hz);
  // `channels` point to `num_channels` arrays of samples_per_frame floats.
  void Process(float* const* channels, size_t num_channels);
  // The gain the curve gives for a level.
  static float GainCurve(float level);

 private:
  float filter_state_level_ = 0.0f;
  int samples_per_frame_;
  int samples_per_sub_frame_;
  float scaling_factors_[kSubFrames + 1] = {};
  float per_sample_scaling_factors_[kMaxSamples] = {};
  float last_scaling_factor_ = 1.0f;
};

class AudioMixerImpl : public AudioMixer {
 public:
  static constexpr size_t kMaxChannels = 8;
  static constexpr size_t kMaxSamplesPerChannel = 480;

  static std::shared_ptr<AudioMixerImpl> Create(
      std::unique_ptr<lynx::OutputRateCalculator> calculator, bool use_limiter,
      int max_mixed_sources);

  AudioMixerImpl(std::unique_ptr<lynx::OutputRateCalculator> calculator, bool use_limiter,
                 int max_mixed_sources);
  ~AudioMixerImpl() override;
  AudioMixerImpl(const AudioMixerImpl&) = delete;
  AudioMixerImpl& operator=(const AudioMixerImpl&) = delete;

  bool AddSource(Source* source) override;
  void RemoveSource(Source* source) override;
  void Mix(size_t number_of_channels, AudioFrame* output) override;

  // Multiplies sample i of every channel by start + i * (target - start) / n.
  static void Ramp(float start_gain, float target_gain, AudioFrame* frame);

 private:
  struct SourceStatus {
    explicit SourceStatus(Source* s) : source(s) {}
    Source* source;
    bool mixed = false;
    float gain = 0.0f;
    AudioFrame frame;
  };
  struct SourceEntry {
    SourceStatus* status;
    AudioFrame* frame;
    bool muted;
    uint32_t level;
  };

  void GatherFrames(int rate);
  void Combine(size_t channels, int rate, size_t source_count, AudioFrame* output);

  std::mutex lock_;
  int max_mixed_sources_;
  std::unique_ptr<lynx::OutputRateCalculator> calculator_;
  std::vector<std::unique_ptr<SourceStatus>> sources_;
  // Work lists, sized when sources are added so that Mix never allocates.
  std::vector<AudioFrame*> frames_to_mix_;
  std::vector<SourceEntry> entries_;
  std::vector<SourceStatus*> ramp_list_;
  std::vector<int> preferred_rates_;
  // Frame combiner.
  float mixing_buffer_[kMaxChannels][kMaxSamplesPerChannel] = {};
  FixedGainLimiter limiter_;
  bool use_limiter_;
};

}  // namespace webrtc
