/*
 * Carries 16-bit audio between callers that use blocks of any length and a device buffer that
 * works in 10 ms frames. Recorded bytes are appended to one cache and handed on from its front, a
 * frame at a time; playout frames are pulled into a second cache until it covers the request, and
 * the surplus waits for the next call. Both caches keep their valid bytes at offset 0. No lock is
 * taken here, so calls that touch the same cache must not overlap.
 */
#include "audio/device/ios/fine_audio_buffer.h"

#include <algorithm>
#include <cstring>

#include "audio/device/adm_logging.h"
#include "audio/device/audio_device_buffer.h"

namespace webrtc {

// A capacity of 0 leaves data null; the first EnsureCapacity with a nonzero need allocates it.
FineAudioBuffer::ByteBuffer::ByteBuffer(size_t cap)
    : capacity(cap), data(cap ? new int8_t[cap] : nullptr) {}

// Growing replaces the allocation, so a pointer taken from data earlier is dead afterwards;
// GetPlayoutData therefore computes its write position after this call. From capacity 1000, a need
// of 1100 gives 1500 and a need of 2000 gives 2000.
void FineAudioBuffer::ByteBuffer::EnsureCapacity(size_t needed) {
  if (needed <= capacity) return;
  const size_t grown = std::max(capacity + capacity / 2, needed);
  std::unique_ptr<int8_t[]> bigger(new int8_t[grown]);
  if (size) std::memcpy(bigger.get(), data.get(), size);
  data = std::move(bigger);
  capacity = grown;
}

void FineAudioBuffer::ByteBuffer::Append(const int8_t* bytes, size_t n) {
  EnsureCapacity(size + n);
  if (n) std::memcpy(data.get() + size, bytes, n);
  size += n;
}

// Asking for more than is held empties the buffer. The remaining bytes slide to the front, and
// since source and destination can overlap this has to be memmove.
void FineAudioBuffer::ByteBuffer::Consume(size_t n) {
  n = std::min(n, size);
  if (n < size) std::memmove(data.get(), data.get() + n, size - n);
  size -= n;
}

// The byte counts are built from samples_per_10_ms_, so that member must stay declared before
// them. At 48000 Hz mono the frame is 480 samples, or 960 bytes. The capacity is just a starting
// size for the two caches.
FineAudioBuffer::FineAudioBuffer(AudioDeviceBuffer* device_buffer, int sample_rate,
                                 size_t capacity)
    : device_buffer_(device_buffer),
      sample_rate_(sample_rate),
      samples_per_10_ms_(static_cast<size_t>(sample_rate / 100)),
      playout_bytes_per_10_ms_(device_buffer->PlayoutChannels() * samples_per_10_ms_ * 2),
      record_bytes_per_10_ms_(device_buffer->RecordingChannels() * samples_per_10_ms_ * 2),
      playout_cache_(capacity),
      record_cache_(capacity),
      oversize_frame_(0) {
  ADM_LOG(LS_INFO, "FineAudioBuffer") << "samples_per_10_ms_:" << samples_per_10_ms_;
}

FineAudioBuffer::~FineAudioBuffer() = default;

void FineAudioBuffer::ResetPlayout() { playout_cache_.size = 0; }

void FineAudioBuffer::ResetRecord() { record_cache_.size = 0; }

void FineAudioBuffer::GetPlayoutData(int8_t* audio_buffer, size_t size_in_bytes) {
  if (playout_bytes_per_10_ms_ == 0) {
    // No playout channels when this object was made: play silence.
    if (!logged_empty_playout_) {
      logged_empty_playout_ = true;
      ADM_LOG(LS_ERROR, "GetPlayoutData") << "playout frame size is 0; playing silence";
    }
    std::memset(audio_buffer, 0, size_in_bytes);
    return;
  }
  // With 960-byte frames and an empty cache, a 2048-byte request pulls three frames (2880 bytes)
  // and leaves 832 cached.
  while (playout_cache_.size < size_in_bytes) {
    device_buffer_->RequestPlayoutData(samples_per_10_ms_);
    // The channel count is read again for every frame because it can differ from the one the
    // constructor saw, while the cache has room reserved for a frame of the old size.
    const size_t channels = device_buffer_->PlayoutChannels();
    const size_t frame_bytes = channels * samples_per_10_ms_ * 2;
    playout_cache_.EnsureCapacity(playout_cache_.size + playout_bytes_per_10_ms_);
    int8_t* room = playout_cache_.data.get() + playout_cache_.size;
    size_t written;
    if (frame_bytes <= playout_bytes_per_10_ms_) {
      const int32_t samples = device_buffer_->GetPlayoutData(room);
      written = channels * static_cast<size_t>(std::max(samples, 0)) * 2;
    } else {
      // More channels than at construction: take the frame aside and keep
      // only what fits in a frame of ours.
      oversize_frame_.EnsureCapacity(frame_bytes);
      const int32_t samples = device_buffer_->GetPlayoutData(oversize_frame_.data.get());
      written = channels * static_cast<size_t>(std::max(samples, 0)) * 2;
      std::memcpy(room, oversize_frame_.data.get(), std::min(written, playout_bytes_per_10_ms_));
    }
    if (written > playout_bytes_per_10_ms_) {
      if (!logged_oversize_) {
        logged_oversize_ = true;
        ADM_LOG(LS_ERROR, "GetPlayoutData")
            << "playout frame of " << written << " bytes capped at " << playout_bytes_per_10_ms_;
      }
      written = playout_bytes_per_10_ms_;
    }
    if (written == 0) {
      // Nothing came: fill the request with silence rather than spin.
      std::memset(room, 0, playout_bytes_per_10_ms_);
      // Counting the silence as written makes the cache grow on every pass, which is what ends the
      // loop.
      written = playout_bytes_per_10_ms_;
    }
    playout_cache_.size += written;
  }
  std::memcpy(audio_buffer, playout_cache_.data.get(), size_in_bytes);
  playout_cache_.Consume(size_in_bytes);
}

void FineAudioBuffer::DeliverRecordedData(const int8_t* audio_buffer, size_t size_in_bytes,
                                          int playout_delay_ms, int record_delay_ms) {
  const size_t frame_bytes = device_buffer_->RecordingChannels() * samples_per_10_ms_ * 2;
  if (frame_bytes != record_bytes_per_10_ms_) {
    ADM_LOG(LS_WARNING, "DeliverRecordedData")
        << "recording frame size changed from " << record_bytes_per_10_ms_ << " to "
        << frame_bytes << " bytes; " << record_cache_.size << " cached bytes dropped";
    // Samples cached under the old channel count would be interleaved wrongly in a frame of the
    // new size.
    record_cache_.size = 0;
    record_bytes_per_10_ms_ = frame_bytes;
  }
  if (record_bytes_per_10_ms_ == 0) {
    // No recording channels when this object was made: nothing to deliver.
    if (!logged_empty_record_) {
      logged_empty_record_ = true;
      ADM_LOG(LS_ERROR, "DeliverRecordedData") << "record frame size is 0; nothing delivered";
    }
    return;
  }
  record_cache_.Append(audio_buffer, size_in_bytes);
  // The device buffer gets a pointer into the cache, so the frame may be consumed only after
  // DeliverRecordedData has returned. 2048 bytes at 960 per frame deliver twice and leave 128.
  while (record_cache_.size >= record_bytes_per_10_ms_) {
    device_buffer_->SetRecordedBuffer(record_cache_.data.get(), samples_per_10_ms_);
    device_buffer_->SetVQEData(playout_delay_ms, record_delay_ms, 0);
    device_buffer_->DeliverRecordedData();
    record_cache_.Consume(record_bytes_per_10_ms_);
  }
}

}  // namespace webrtc
