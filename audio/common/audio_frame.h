#pragma once
// The 10 ms frame of the mixer and its sources: interleaved 16-bit samples
// with a muted mark that stands for an all-zero frame.
#include <cstddef>
#include <cstdint>

namespace webrtc {

class AudioFrame {
 public:
  static constexpr size_t kMaxDataSizeSamples = 3840;

  enum SpeechType : int32_t {
    kNormalSpeech = 0,
    kPLC = 1,
    kCNG = 2,
    kPLCCNG = 3,
    kUndefined = 4,
  };
  enum VADActivity : int32_t { kVadActive = 0, kVadPassive = 1, kVadUnknown = 2 };

  AudioFrame() = default;
  AudioFrame(const AudioFrame&) = delete;
  AudioFrame& operator=(const AudioFrame&) = delete;

  // Samples for reading; all zeros while muted.
  const int16_t* data() const;
  // Samples for writing; a muted frame is zeroed and unmuted first.
  int16_t* mutable_data();
  void Mute() { muted_ = true; }
  bool muted() const { return muted_; }

  uint32_t timestamp_ = 0;
  int64_t elapsed_time_ms_ = -1;
  int64_t ntp_time_ms_ = -1;
  size_t samples_per_channel_ = 0;
  int sample_rate_hz_ = 0;
  size_t num_channels_ = 0;
  SpeechType speech_type_ = kUndefined;
  VADActivity vad_activity_ = kVadUnknown;

 private:
  int16_t data_[kMaxDataSizeSamples] = {};
  bool muted_ = true;
};

class AudioFrameOperations {
 public:
  // In place; -1 (frame unchanged) unless the frame is mono and its stereo
  // form stays below kMaxDataSizeSamples.
  static int MonoToStereo(AudioFrame* frame);
  // In place, averaging each pair; -1 (frame unchanged) unless stereo.
  static int StereoToMono(AudioFrame* frame);

  // Array forms; the caller sizes the arrays. Averages shift right
  // arithmetically (rounding down) and keep the low 16 bits.
  // dst[2i] = dst[2i + 1] = src[i] for i < samples_per_channel.
  static void MonoToStereo(const int16_t* src, size_t samples_per_channel, int16_t* dst);
  // Left pair and right pair of each four-channel frame averaged.
  static void QuadToStereo(const int16_t* src, size_t samples_per_channel, int16_t* dst);
  // 2 -> 1, 4 -> 2 (QuadToStereo) and 4 -> 1; any other pair of channel
  // counts writes nothing.
  static void DownmixChannels(const int16_t* src, size_t src_channels, size_t samples_per_channel,
                              size_t dst_channels, int16_t* dst);
};

}  // namespace webrtc
