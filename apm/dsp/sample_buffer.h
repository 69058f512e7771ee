#pragma once
// Fixed buffers of the engine: a 16-bit sample buffer used either as a linear
// buffer or as a ring, and a 500-entry value buffer.
#include <cstdint>

constexpr int kSampleBuffer16Size = 52810;

// As a ring, write_index is the slot of the last sample written and
// read_index that of the last sample read; one slot always stays free, so the
// ring holds at most kSampleBuffer16Size - 1 samples.
struct SampleBuffer16 {
  int16_t samples[kSampleBuffer16Size];
  int32_t count;  // linear use
  int32_t read_index;
  int32_t write_index;
};

// Zeroes the samples; count and indices stay.
void sample_buffer_clear(SampleBuffer16* buffer);

// Linear use. Appends what fits (up to kSampleBuffer16Size - count).
void sample_buffer_append(SampleBuffer16* buffer, const int16_t* samples, int n);
// out[i] = sample i, or 0 past the count; the rest moves to the front.
// Returns the number of zeros written.
int32_t sample_buffer_take_padded(SampleBuffer16* buffer, int16_t* out, int n);
// Copies n when at least n are held and returns 1; otherwise 0, unchanged.
int32_t sample_buffer_take(SampleBuffer16* buffer, int16_t* out, int n);

// Ring use.
int32_t ring_available(const SampleBuffer16* buffer);
int32_t ring_free(const SampleBuffer16* buffer);
// Writes at most the free space; what does not fit is dropped. Returns the
// number of samples written.
int32_t putinbuf_loop(SampleBuffer16* buffer, const int16_t* samples, int n);
// n outputs, 0 for each one the ring cannot supply; returns the zeros.
int32_t ring_take_padded(SampleBuffer16* buffer, int16_t* out, int n);
// Reads n and returns 1, or returns 0 and changes nothing when fewer are held.
int32_t ring_take(SampleBuffer16* buffer, int16_t* out, int n);
// As ring_take, but zero-fills `out` when fewer are held.
int32_t ring_take_or_zero(SampleBuffer16* buffer, int16_t* out, int n);

constexpr int kValueBufferSize = 500;

struct ValueBuffer500 {
  int32_t values[kValueBufferSize];
  int32_t count;
};

void value_buffer_clear(ValueBuffer500* buffer);
// Appends while count + i <= 499; the rest is dropped.
void value_buffer_append(ValueBuffer500* buffer, const int32_t* values, int n);
// Moves entries n..count-1 to the front.
void value_buffer_drop(ValueBuffer500* buffer, int n);
