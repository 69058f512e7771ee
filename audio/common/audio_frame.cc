/*
 * Gives access to a frame's samples and changes channel counts. A muted frame reads as zeros
 * without its buffer being cleared; the clearing is put off until someone asks to write. The frame
 * conversions therefore change only the channel count of a muted frame and leave its samples
 * alone.
 */
#include "audio/common/audio_frame.h"

#include <cstring>

namespace webrtc {
namespace {
const int16_t kZeros[AudioFrame::kMaxDataSizeSamples] = {};
}  // namespace

const int16_t* AudioFrame::data() const { return muted_ ? kZeros : data_; }

int16_t* AudioFrame::mutable_data() {
  if (muted_) {
    std::memset(data_, 0, sizeof(data_));
    muted_ = false;
  }
  return data_;
}

int AudioFrameOperations::MonoToStereo(AudioFrame* frame) {
  if (frame->num_channels_ != 1) return -1;
  const size_t n = frame->samples_per_channel_;
  // Strict bound: 1919 samples per channel pass, 1920 would need all 3840 and are refused.
  if (2 * n > AudioFrame::kMaxDataSizeSamples - 1) return -1;
  if (!frame->muted()) {
    int16_t mono[AudioFrame::kMaxDataSizeSamples];
    int16_t* data = frame->mutable_data();
    // The copy is needed because data[1] is written before the second mono sample would be read
    // from it.
    std::memcpy(mono, data, n * sizeof(int16_t));
    for (size_t i = 0; i < n; ++i) {
      data[2 * i] = mono[i];
      data[2 * i + 1] = mono[i];
    }
  }
  frame->num_channels_ = 2;
  return 0;
}

int AudioFrameOperations::StereoToMono(AudioFrame* frame) {
  if (frame->num_channels_ != 2) return -1;
  if (2 * frame->samples_per_channel_ > AudioFrame::kMaxDataSizeSamples) return -1;
  if (!frame->muted()) {
    int16_t* data = frame->mutable_data();
    for (size_t i = 0; i < frame->samples_per_channel_; ++i) {
      // Writing at i never overtakes reading at 2i, so no copy is needed. A pair of -3 and 0 gives
      // -3 >> 1 = -2.
      data[i] = static_cast<int16_t>((int32_t{data[2 * i]} + data[2 * i + 1]) >> 1);
    }
  }
  frame->num_channels_ = 1;
  return 0;
}

void AudioFrameOperations::MonoToStereo(const int16_t* src, size_t samples_per_channel,
                                        int16_t* dst) {
  // src and dst must not be the same array: dst[1] is written before src[1] is read.
  for (size_t i = 0; i < samples_per_channel; ++i) {
    dst[2 * i] = src[i];
    dst[2 * i + 1] = src[i];
  }
}

void AudioFrameOperations::QuadToStereo(const int16_t* src, size_t samples_per_channel,
                                        int16_t* dst) {
  for (size_t i = 0; i < samples_per_channel; ++i) {
    const int16_t* s = src + 4 * i;
    dst[2 * i] = static_cast<int16_t>((int32_t{s[0]} + s[1]) >> 1);
    dst[2 * i + 1] = static_cast<int16_t>((int32_t{s[2]} + s[3]) >> 1);
  }
}

void AudioFrameOperations::DownmixChannels(const int16_t* src, size_t src_channels,
                                           size_t samples_per_channel, size_t dst_channels,
                                           int16_t* dst) {
  if (src_channels == 2 && dst_channels == 1) {
    for (size_t i = 0; i < samples_per_channel; ++i) {
      dst[i] = static_cast<int16_t>((int32_t{src[2 * i]} + src[2 * i + 1]) >> 1);
    }
  } else if (src_channels == 4 && dst_channels == 2) {
    QuadToStereo(src, samples_per_channel, dst);
  } else if (src_channels == 4 && dst_channels == 1) {
    for (size_t i = 0; i < samples_per_channel; ++i) {
      const int16_t* s = src + 4 * i;
      // Summed in 32 bits and shifted once: 1, 2, 3 and 4 give 10 >> 2 = 2.
      dst[i] = static_cast<int16_t>((int32_t{s[0]} + s[1] + s[2] + s[3]) >> 2);
    }
  }
}

}  // namespace webrtc
