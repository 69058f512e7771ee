/*
 * Moves 16-bit samples and 32-bit values through fixed arrays that the caller owns. The linear
 * functions keep the held samples at the front of the array and track them with count alone, while
 * the ring functions walk read_index and write_index and leave count untouched, so a buffer should
 * serve one style at a time. Requests beyond the room or the stock are cut, zero-padded or
 * refused, depending on the function. Nothing here locks.
 */
#include "apm/dsp/sample_buffer.h"

#include <cstring>

namespace {

int32_t Next(int32_t index) { return index + 1 == kSampleBuffer16Size ? 0 : index + 1; }

}  // namespace

void sample_buffer_clear(SampleBuffer16* buffer) {
  std::memset(buffer->samples, 0, sizeof(buffer->samples));
}

void sample_buffer_append(SampleBuffer16* buffer, const int16_t* samples, int n) {
  if (n <= 0) return;
  int room = kSampleBuffer16Size - buffer->count;
  // A count past the size would make room negative, and the byte count of the copy would wrap to a
  // huge unsigned value.
  if (room < 0) room = 0;
  const int copied = n < room ? n : room;
  std::memcpy(buffer->samples + buffer->count, samples, sizeof(int16_t) * copied);
  buffer->count += copied;
}

int32_t sample_buffer_take_padded(SampleBuffer16* buffer, int16_t* out, int n) {
  if (n <= 0) return 0;
  const int held = buffer->count;
  const int copied = n < held ? n : held;
  std::memcpy(out, buffer->samples, sizeof(int16_t) * copied);
  std::memset(out + copied, 0, sizeof(int16_t) * (n - copied));
  // With 5 held and n = 2, samples 2..4 move to slots 0..2. The ranges can overlap, so memcpy
  // would not do.
  std::memmove(buffer->samples, buffer->samples + copied, sizeof(int16_t) * (held - copied));
  buffer->count = held - copied;
  return n - copied;
}

int32_t sample_buffer_take(SampleBuffer16* buffer, int16_t* out, int n) {
  if (n < 0 || buffer->count < n) return 0;
  std::memcpy(out, buffer->samples, sizeof(int16_t) * n);
  std::memmove(buffer->samples, buffer->samples + n, sizeof(int16_t) * (buffer->count - n));
  buffer->count -= n;
  return 1;
}

int32_t ring_available(const SampleBuffer16* buffer) {
  // Adding the size keeps the dividend positive once the writer has wrapped: write 2 and read
  // 52807 give 5.
  return (buffer->write_index - buffer->read_index + kSampleBuffer16Size) % kSampleBuffer16Size;
}

int32_t ring_free(const SampleBuffer16* buffer) {
  return kSampleBuffer16Size - 1 - ring_available(buffer);
}

int32_t putinbuf_loop(SampleBuffer16* buffer, const int16_t* samples, int n) {
  const int room = ring_free(buffer);
  const int written = n < room ? n : room;
  int32_t w = buffer->write_index;
  for (int i = 0; i < written; ++i) {
    // The index steps before the store, as the readers step before they load, so equal indices
    // mean an empty ring. A negative n gives a negative written, and the loop does not run.
    w = Next(w);
    buffer->samples[w] = samples[i];
  }
  buffer->write_index = w;
  return written > 0 ? written : 0;
}

int32_t ring_take_padded(SampleBuffer16* buffer, int16_t* out, int n) {
  int32_t zeros = 0;
  for (int i = 0; i < n; ++i) {
    if (buffer->read_index == buffer->write_index) {
      out[i] = 0;
      ++zeros;
    } else {
      buffer->read_index = Next(buffer->read_index);
      out[i] = buffer->samples[buffer->read_index];
    }
  }
  return zeros;
}

int32_t ring_take(SampleBuffer16* buffer, int16_t* out, int n) {
  if (n < 0 || ring_available(buffer) < n) return 0;
  int32_t r = buffer->read_index;
  for (int i = 0; i < n; ++i) {
    r = Next(r);
    out[i] = buffer->samples[r];
  }
  buffer->read_index = r;
  return 1;
}

int32_t ring_take_or_zero(SampleBuffer16* buffer, int16_t* out, int n) {
  if (ring_take(buffer, out, n)) return 1;
  if (n > 0) std::memset(out, 0, sizeof(int16_t) * n);
  return 0;
}

void value_buffer_clear(ValueBuffer500* buffer) {
  std::memset(buffer->values, 0, sizeof(buffer->values));
}

void value_buffer_append(ValueBuffer500* buffer, const int32_t* values, int n) {
  int i = 0;
  while (i < n && buffer->count + i <= kValueBufferSize - 1) {
    buffer->values[buffer->count + i] = values[i];
    ++i;
  }
  buffer->count += i;
}

void value_buffer_drop(ValueBuffer500* buffer, int n) {
  if (n <= 0) return;
  const int held = buffer->count;
  if (n < held) {
    std::memmove(buffer->values, buffer->values + n, sizeof(int32_t) * (held - n));
    buffer->count = held - n;
  } else {
    // Dropping everything only resets the count; the old values stay in the array.
    buffer->count = 0;
  }
}
