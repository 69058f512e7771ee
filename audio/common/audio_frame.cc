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
  if (2 * n > AudioFrame::kMaxDataSizeSamples - 1) return -1;
  if (!frame->muted()) {
    int16_t mono[AudioFrame::kMaxDataSizeSamples];
    int16_t* data = frame->mutable_data();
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
      data[i] = static_cast<int16_t>((int32_t{data[2 * i]} + data[2 * i + 1]) >> 1);
    }
  }
  frame->num_channels_ = 1;
  return 0;
}

}  // namespace webrtc
