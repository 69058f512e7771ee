#pragma once
// Buffer kit (linear sample and index buffers, heap buffers, a delay line) and
// the sine generator used for ring modulation and delay modulation.
#include <cstdint>

extern "C" {

#define AU2_BUF_LEN 96000
#define MAXDELAY 105600

// Linear sample buffer: `count` valid samples from the start.
typedef struct AU2_buf {
  int16_t data[AU2_BUF_LEN];
  int32_t count;
} AU2_buf;

typedef struct AU2_buf32 {
  uint32_t data[AU2_BUF_LEN];
  int32_t count;
} AU2_buf32;

typedef struct AU2_bufloc {
  int16_t* data;
  int32_t count;
  int32_t capacity;
} AU2_bufloc;

typedef struct AU2_delay {
  int16_t history[MAXDELAY];  // ring of `tao` samples
  int32_t tao;                // all channels
  int32_t delay_per_channel;
  int32_t delay_ms;
  int32_t channels;
  int32_t sample_rate;
  int32_t position;
} AU2_delay;

void bufclear2(AU2_buf* buf);
// Appends up to n samples, as many as fit; returns how many were taken.
int32_t putinbuf2(AU2_buf* buf, const int16_t* in, int32_t n);
// As putinbuf2 from floats in [-1, 1): each × 32768, truncated and clamped.
int32_t putinbuf_iNormalize2(AU2_buf* buf, const float* in, int32_t n);
// n samples from the front, zeros past the end; returns the zeros written.
int32_t putoutbuf2(AU2_buf* buf, int16_t* out, int32_t n);
// 1 and n samples from the front when the buffer holds n; otherwise 0 and
// nothing touched.
int32_t putoutAPI_ForReframe2(AU2_buf* buf, int16_t* out, int32_t n);
// As putoutAPI_ForReframe2, writing n zeros when the buffer holds fewer.
int32_t putout_forReframe_02(AU2_buf* buf, int16_t* out, int32_t n);

void buf_32uint_clear2(AU2_buf32* buf);
int32_t putin_32uint2(AU2_buf32* buf, const uint32_t* in, int32_t n);
// Drops n values from the front; returns the remaining count.
int32_t putout_32uint_nottooutput2(AU2_buf32* buf, int32_t n);

// bufflen zeroed samples: returns bufflen, 0 when memory runs out, -2 for
// bufflen below 1.
int32_t Bufcreateloc2(AU2_bufloc* buf, int32_t bufflen);
// 1, or 0 when nothing was allocated.
int32_t Buffreeloc2(AU2_bufloc* buf);
int32_t putinloc2(AU2_bufloc* buf, const int16_t* in, int32_t n);
void putout_onlymoveloc2(AU2_bufloc* buf, int32_t n);
void discardloc2(AU2_bufloc* buf);

void AU2_delay_clear(AU2_delay* d);
// 0, or -2 when channels × delay is negative or reaches MAXDELAY.
int AU2_delay_cfg(AU2_delay* d, int32_t channels, int32_t delay_per_channel);
int AU2_delay_timein_cfg(AU2_delay* d, int32_t channels, int32_t sample_rate, int32_t delay_ms);
// Delays the interleaved stream by tao samples; input and output may be one.
int AU2_delay_proc(AU2_delay* d, const int16_t* in, int32_t n, int16_t* out);

#define AU2_GR_SINE 8

typedef struct AU2_gr {
  uint32_t seed;
  float phase;  // radians
  int32_t started;
  float A;
  float increment;  // radians per sample
  int32_t kind;
  float level;  // dB
  float frequency;
  float initial_phase;
  int32_t sample_rate;
  int32_t channels;
  int32_t mult;  // 1: input × sine; 0: input + sine
} AU2_gr;

void AU2_gr_clear(AU2_gr* g);
// A = 10^(level / 20) × 32768, increment = 2π f / rate. 0, or -2 for a kind
// other than 8, a channel count other than 1 or 2 or a rate below 1.
int AU2_gr_cfg(AU2_gr* g);
// Sine out (input null), or ring modulation / addition on the input; stereo
// frames share one sine value. 0, or -2 for mult other than 0 or 1 or an odd
// stereo count.
int AU2_gr_proc(AU2_gr* g, const int16_t* in, int32_t n, int16_t* out);
// trunc(A sin(phase) + offset) per sample, one channel; returns the whole
// turns taken off the phase (modulo 2^16).
int32_t AU2_gr_sinmono_f_proc(AU2_gr* g, int32_t* out, int32_t n, float offset);

}  // extern "C"
