#pragma once
// Between the platform's I/O blocks of any size and the device buffer's 10 ms
// frames, in both directions; leftovers stay cached for the next callback.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace webrtc {

class AudioDeviceBuffer;

class FineAudioBuffer {
 public:
  // The device buffer's rates and channel counts must be set first.
  FineAudioBuffer(AudioDeviceBuffer* device_buffer, int sample_rate, size_t capacity);
  ~FineAudioBuffer();
  FineAudioBuffer(const FineAudioBuffer&) = delete;
  FineAudioBuffer& operator=(const FineAudioBuffer&) = delete;

  void ResetPlayout();
  void ResetRecord();
  // Fills `audio_buffer` with exactly `size_in_bytes` bytes of playout audio.
  void GetPlayoutData(int8_t* audio_buffer, size_t size_in_bytes);
  // Takes one recorded block and delivers every complete 10 ms frame of the
  // device buffer's current channel count; when that count has changed, the
  // cached samples of the old layout are dropped first.
  void DeliverRecordedData(const int8_t* audio_buffer, size_t size_in_bytes, int playout_delay_ms,
                           int record_delay_ms);

  size_t samples_per_10_ms() const { return samples_per_10_ms_; }
  size_t playout_cached_bytes() const { return playout_cache_.size; }
  size_t record_cached_bytes() const { return record_cache_.size; }

 private:
  // Bytes with a size apart from the capacity; grows to the larger of 1.5
  // times the capacity and the size needed.
  struct ByteBuffer {
    explicit ByteBuffer(size_t cap);
    void EnsureCapacity(size_t needed);
    void Append(const int8_t* data, size_t n);
    void Consume(size_t n);  // drops the first n bytes
    size_t size = 0;
    size_t capacity = 0;
    std::unique_ptr<int8_t[]> data;
  };

  AudioDeviceBuffer* const device_buffer_;
  const int sample_rate_;
  const size_t samples_per_10_ms_;
  const size_t playout_bytes_per_10_ms_;
  // Follows the device buffer's recording channel count.
  size_t record_bytes_per_10_ms_;
  ByteBuffer playout_cache_;
  ByteBuffer record_cache_;
  ByteBuffer oversize_frame_;
  bool logged_empty_record_ = false;
  bool logged_empty_playout_ = false;
  bool logged_oversize_ = false;
};

}  // namespace webrtc
