#pragma once
// A sample buffer: a picture buffer, or a block of audio with its format, and
// a presentation time. The camera's form keeps one picture and a time in µs;
// the other forms keep the time as value and time scale. The record keeps one
// reference of its picture and shares its audio block.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/pixel_buffer/pixel_buffer.h"

namespace plat {

// A time as value / time scale seconds; a time scale of 0 is an invalid time.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
  bool IsValid() const { return timescale > 0; }
};

// Flags of the audio format description.
constexpr uint32_t kSampleAudioIsBigEndian = 2;  // same values as the audio unit's flags
constexpr uint32_t kSampleAudioIsNonInterleaved = 32;

struct AudioFormatDescription {
  double sampleRate = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t formatFlags = 0;
  uint32_t bitsPerChannel = 16;
};

// One buffer of an audio buffer list: a view into the retained block.
struct AudioBufferEntry {
  uint32_t numberChannels = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// What the audio fetch gives: the list, and the block its views point into,
// which the caller holds until done.
struct AudioBufferListFetch {
  std::vector<AudioBufferEntry> buffers;
  std::shared_ptr<const std::string> block;
};

// The fetch's error when the list has more buffers than the room given.
constexpr int kSampleBufferErrorArrayTooSmall = -12737;
// The fetch's error for a sample buffer without audio.
constexpr int kSampleBufferErrorNoAudio = -12731;

class SampleBuffer {
 public:
  // Adds a reference to `image` (may be null).
  SampleBuffer(PixelBuffer* image, int64_t presentation_time_us)
      : image_(PixelBufferRetain(image)),
        presentation_time_us_(presentation_time_us),
        time_{presentation_time_us, 1000000} {}
  SampleBuffer(PixelBuffer* image, MediaTime time)
      : image_(PixelBufferRetain(image)),
        presentation_time_us_(time.IsValid() ? time.value * 1000000 / time.timescale : 0),
        time_(time) {}
  // Audio: one buffer per entry of `buffers`, each of `channels_per_buffer`
  // channels (the format's channel count when interleaved, 1 otherwise).
  SampleBuffer(const AudioFormatDescription& format, const std::vector<std::string>& buffers,
               MediaTime time);
  ~SampleBuffer() { PixelBufferRelease(image_); }
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;

  // Not retained for the caller; null for audio.
  PixelBuffer* ImageBuffer() const { return image_; }
  int64_t PresentationTimeUs() const { return presentation_time_us_; }
  MediaTime PresentationTime() const { return time_; }

  bool HasAudio() const { return has_audio_; }
  const AudioFormatDescription& AudioFormat() const { return audio_format_; }
  // The buffer list with its retained block, when it fits `room` entries:
  // 0, kSampleBufferErrorArrayTooSmall, or kSampleBufferErrorNoAudio.
  int GetAudioBufferListWithRetainedBlockBuffer(size_t room, AudioBufferListFetch* out) const;
  size_t AudioBufferCount() const { return buffer_sizes_.size(); }

 private:
  PixelBuffer* image_ = nullptr;
  int64_t presentation_time_us_ = 0;
  MediaTime time_;
  bool has_audio_ = false;
  AudioFormatDescription audio_format_;
  std::shared_ptr<const std::string> block_;
  std::vector<size_t> buffer_sizes_;
};

}  // namespace plat
