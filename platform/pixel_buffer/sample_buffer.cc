/*
 * Joins the audio buffers into one shared block and keeps only their sizes, from which the fetch
 * rebuilds each view with a running offset.
 */
#include "platform/pixel_buffer/sample_buffer.h"

namespace plat {

SampleBuffer::SampleBuffer(const AudioFormatDescription& format,
                           const std::vector<std::string>& buffers, MediaTime time)
    : presentation_time_us_(time.IsValid() ? time.value * 1000000 / time.timescale : 0),
      time_(time),
      has_audio_(true),
      audio_format_(format) {
  std::string block;
  for (const std::string& b : buffers) {
    block += b;
    buffer_sizes_.push_back(b.size());
  }
  block_ = std::make_shared<const std::string>(std::move(block));
}

int SampleBuffer::GetAudioBufferListWithRetainedBlockBuffer(size_t room,
                                                            AudioBufferListFetch* out) const {
  // Both refusals come before out is written, so a failed fetch leaves the caller's earlier list
  // and block as they were.
  if (!has_audio_ || !out) return kSampleBufferErrorNoAudio;
  if (buffer_sizes_.size() > room) return kSampleBufferErrorArrayTooSmall;
  const bool interleaved = (audio_format_.formatFlags & kSampleAudioIsNonInterleaved) == 0;
  out->buffers.clear();
  out->block = block_;
  size_t at = 0;
  for (size_t size : buffer_sizes_) {
    AudioBufferEntry entry;
    entry.numberChannels = interleaved ? audio_format_.channelsPerFrame : 1;
    // Sizes 4 and 4 give views at bytes 0 and 4; they stay valid while out->block is held.
    entry.data = reinterpret_cast<const uint8_t*>(block_->data()) + at;
    entry.size = size;
    out->buffers.push_back(entry);
    at += size;
  }
  return 0;
}

}  // namespace plat
