/*
 * Building blocks for 16-bit audio effects: sample queues, a delay line and a sine generator. A
 * queue keeps its oldest sample at index 0 and its fill level in count; input is appended, and
 * taking samples out shifts the rest down. Appending beyond the capacity stores what fits and
 * returns that number, so callers must check it. The delay line and the generator are cleared,
 * then configured, then run, since clearing wipes what configuring derives. Position and phase
 * stay in the caller's struct and carry over between blocks.
 */
#include "audio/effects/effect_kit.h"

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "audio/effects/aem_log.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

// NaN becomes 0 and the limits are applied before the cast, because converting a value that does
// not fit an integer is undefined.
int16_t Clamp16(double v) {
  if (std::isnan(v)) return 0;
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(v);
}

// Takes the whole turns off the phase; returns them modulo 2^16.
int32_t ReducePhase(AU2_gr* g) {
  if (!std::isfinite(g->phase)) g->phase = 0.0f;
  // Truncation keeps the sign of the phase: 20.0 gives 3 turns and leaves about 1.15. Without this
  // step a float phase would grow until adding the increment was lost in rounding.
  const double turns = std::trunc(static_cast<double>(g->phase) / kTwoPi);
  g->phase = static_cast<float>(static_cast<double>(g->phase) - kTwoPi * turns);
  return static_cast<int32_t>(static_cast<uint16_t>(static_cast<int64_t>(turns)));
}

// initial_phase is taken over once; later changes to it have no effect until started is zero
// again, as after AU2_gr_clear.
void Start(AU2_gr* g) {
  if (!g->started) {
    g->phase = g->initial_phase;
    g->started = 1;
  }
}

}  // namespace

extern "C" {

void bufclear2(AU2_buf* buf) { std::memset(buf, 0, sizeof(*buf)); }

int32_t putinbuf2(AU2_buf* buf, const int16_t* in, int32_t n) {
  if (n <= 0) return 0;
  const int32_t take = std::min(n, AU2_BUF_LEN - buf->count);
  std::memcpy(buf->data + buf->count, in, static_cast<size_t>(take) * sizeof(int16_t));
  buf->count += take;
  return take;
}

int32_t putinbuf_iNormalize2(AU2_buf* buf, const float* in, int32_t n) {
  if (n <= 0) return 0;
  const int32_t take = std::min(n, AU2_BUF_LEN - buf->count);
  for (int32_t i = 0; i < take; ++i) {
    // 1.0 scales to 32768 and is clamped to 32767, while -1.0 gives exactly -32768.
    buf->data[buf->count + i] = Clamp16(std::trunc(static_cast<double>(in[i]) * 32768.0));
  }
  buf->count += take;
  return take;
}

// Pads a short read with zeros and returns the shortage: asking for 480 with 300 stored writes 300
// samples and 180 zeros, and returns 180. out needs room for all n.
int32_t putoutbuf2(AU2_buf* buf, int16_t* out, int32_t n) {
  if (n <= 0) return 0;
  const int32_t have = std::min(n, buf->count);
  std::memcpy(out, buf->data, static_cast<size_t>(have) * sizeof(int16_t));
  std::memset(out + have, 0, static_cast<size_t>(n - have) * sizeof(int16_t));
  buf->count -= have;
  std::memmove(buf->data, buf->data + have, static_cast<size_t>(buf->count) * sizeof(int16_t));
  return n - have;
}

// All or nothing: with fewer than n samples stored, out and the queue stay as they are and the
// result is 0.
int32_t putoutAPI_ForReframe2(AU2_buf* buf, int16_t* out, int32_t n) {
  if (n < 0 || buf->count < n) return 0;
  putoutbuf2(buf, out, n);
  return 1;
}

// On a shortage it writes n zeros, and the samples already stored wait for a later call.
int32_t putout_forReframe_02(AU2_buf* buf, int16_t* out, int32_t n) {
  if (putoutAPI_ForReframe2(buf, out, n)) return 1;
  if (n > 0) std::memset(out, 0, static_cast<size_t>(n) * sizeof(int16_t));
  return 0;
}

void buf_32uint_clear2(AU2_buf32* buf) { std::memset(buf, 0, sizeof(*buf)); }

int32_t putin_32uint2(AU2_buf32* buf, const uint32_t* in, int32_t n) {
  if (n <= 0) return 0;
  const int32_t take = std::min(n, AU2_BUF_LEN - buf->count);
  std::memcpy(buf->data + buf->count, in, static_cast<size_t>(take) * sizeof(uint32_t));
  buf->count += take;
  return take;
}

int32_t putout_32uint_nottooutput2(AU2_buf32* buf, int32_t n) {
  const int32_t drop = std::max(0, std::min(n, buf->count));
  buf->count -= drop;
  std::memmove(buf->data, buf->data + drop, static_cast<size_t>(buf->count) * sizeof(uint32_t));
  return buf->count;
}

// Returns -2 for a bad length, 0 if the allocation fails, otherwise the length. The old data
// pointer is overwritten, so release a buffer in use with Buffreeloc2 first.
int32_t Bufcreateloc2(AU2_bufloc* buf, int32_t bufflen) {
  if (bufflen < 1) {
    AEM_LOG("au2_bufopt", "Bufcreateloc2: length %d refused\n", bufflen);
    return -2;
  }
  buf->count = 0;
  buf->capacity = 0;
  buf->data = static_cast<int16_t*>(std::calloc(static_cast<size_t>(bufflen), sizeof(int16_t)));
  if (buf->data == nullptr) return 0;
  buf->capacity = bufflen;
  return bufflen;
}

int32_t Buffreeloc2(AU2_bufloc* buf) {
  if (buf->data == nullptr) return 0;
  std::free(buf->data);
  buf->data = nullptr;
  buf->count = 0;
  buf->capacity = 0;
  return 1;
}

int32_t putinloc2(AU2_bufloc* buf, const int16_t* in, int32_t n) {
  if (buf->data == nullptr || n <= 0) return 0;
  const int32_t take = std::min(n, buf->capacity - buf->count);
  std::memcpy(buf->data + buf->count, in, static_cast<size_t>(take) * sizeof(int16_t));
  buf->count += take;
  return take;
}

void putout_onlymoveloc2(AU2_bufloc* buf, int32_t n) {
  if (buf->data == nullptr) return;
  const int32_t drop = std::max(0, std::min(n, buf->count));
  buf->count -= drop;
  std::memmove(buf->data, buf->data + drop, static_cast<size_t>(buf->count) * sizeof(int16_t));
}

void discardloc2(AU2_bufloc* buf) { buf->count = 0; }

// tao becomes 0 too, so AU2_delay_proc copies its input straight through until the delay is
// configured again.
void AU2_delay_clear(AU2_delay* d) {
  std::memset(d->history, 0, sizeof(d->history));
  d->tao = 0;
  d->position = 0;
}

int AU2_delay_cfg(AU2_delay* d, int32_t channels, int32_t delay_per_channel) {
  // tao counts interleaved samples: 2 channels of 480 give 960. The 64-bit product cannot overflow
  // before the limit check.
  const int64_t tao = static_cast<int64_t>(channels) * delay_per_channel;
  if (channels < 1 || delay_per_channel < 0 || tao >= MAXDELAY) {
    AEM_LOG("au2_bufopt", "AU2_delay_cfg: delay %d x %d refused\n", channels, delay_per_channel);
    return -2;
  }
  d->channels = channels;
  d->delay_per_channel = delay_per_channel;
  d->tao = static_cast<int32_t>(tao);
  d->position = 0;
  return 0;
}

int AU2_delay_timein_cfg(AU2_delay* d, int32_t channels, int32_t sample_rate, int32_t delay_ms) {
  if (sample_rate < 1 || delay_ms < 0) {
    AEM_LOG("au2_bufopt", "AU2_delay_timein_cfg: rate %d, %d ms refused\n", sample_rate,
            delay_ms);
    return -2;
  }
  // Fractions of a sample are dropped: 5 ms at 44100 Hz gives 220. The check below must precede
  // the narrowing to 32 bits.
  const int64_t per_channel = static_cast<int64_t>(sample_rate) * delay_ms / 1000;
  if (per_channel >= MAXDELAY) {
    AEM_LOG("au2_bufopt", "AU2_delay_timein_cfg: %d ms refused\n", delay_ms);
    return -2;
  }
  if (AU2_delay_cfg(d, channels, static_cast<int32_t>(per_channel)) != 0) return -2;
  d->sample_rate = sample_rate;
  d->delay_ms = delay_ms;
  return 0;
}

int AU2_delay_proc(AU2_delay* d, const int16_t* in, int32_t n, int16_t* out) {
  if (n < 0 || d->tao < 0 || d->tao >= MAXDELAY) return -2;
  if (d->tao == 0) {
    if (in != out) std::memmove(out, in, static_cast<size_t>(n) * sizeof(int16_t));
    return 0;
  }
  int32_t p = d->position;
  if (p >= d->tao) p = 0;
  // The ring is tao long, so the slot about to be overwritten holds the sample from tao steps ago.
  // Saving x first lets in and out be the same array.
  for (int32_t i = 0; i < n; ++i) {
    const int16_t x = in[i];
    out[i] = d->history[p];
    d->history[p] = x;
    if (++p == d->tao) p = 0;
  }
  d->position = p;
  return 0;
}

void AU2_gr_clear(AU2_gr* g) {
  std::memset(g, 0, sizeof(*g));
  g->seed = 13579;
}

int AU2_gr_cfg(AU2_gr* g) {
  if (g->kind != AU2_GR_SINE || (g->channels != 1 && g->channels != 2) || g->sample_rate < 1) {
    AEM_LOG("au2_gr", "AU2_gr_cfg: kind %d, %d channels, rate %d refused\n", g->kind,
            g->channels, g->sample_rate);
    return -2;
  }
  // level is in dB relative to 32768: 0 gives 32768, -6 about 16423. The phase is left alone, so a
  // new frequency continues the running sine.
  g->A = static_cast<float>(std::pow(10.0, static_cast<double>(g->level) / 20.0) * 32768.0);
  g->increment =
      static_cast<float>(kTwoPi * static_cast<double>(g->frequency) / g->sample_rate);
  return 0;
}

int AU2_gr_proc(AU2_gr* g, const int16_t* in, int32_t n, int16_t* out) {
  if ((in != nullptr && g->mult != 0 && g->mult != 1) || n < 0 ||
      (g->channels == 2 && n % 2 != 0) || (g->channels != 1 && g->channels != 2)) {
    AEM_LOG("au2_gr", "AU2_gr_proc: mult %d, %d channels, count %d refused\n", g->mult,
            g->channels, n);
    return -2;
  }
  Start(g);
  const int32_t step = g->channels;
  for (int32_t i = 0; i < n; i += step) {
    // The phase advances once per frame, so both channels get the same sine value. It advances
    // before use: the first output lies one increment after initial_phase.
    g->phase += g->increment;
    const double s = static_cast<double>(g->A) * std::sin(static_cast<double>(g->phase));
    for (int32_t c = 0; c < step; ++c) {
      if (in == nullptr) {
        out[i + c] = Clamp16(std::trunc(s));
      } else if (g->mult == 1) {
        out[i + c] = Clamp16(std::trunc(in[i + c] * s));
      } else {
        out[i + c] = Clamp16(std::trunc(in[i + c] + s));
      }
    }
  }
  ReducePhase(g);
  return 0;
}

// Returns the whole turns taken off the phase, modulo 65536: from phase 0, 100 samples at 1000 Hz
// and 48000 Hz make 2.08 turns and return 2.
int32_t AU2_gr_sinmono_f_proc(AU2_gr* g, int32_t* out, int32_t n, float offset) {
  Start(g);
  for (int32_t i = 0; i < n; ++i) {
    g->phase += g->increment;
    const double v = static_cast<double>(g->A) * std::sin(static_cast<double>(g->phase)) +
                     static_cast<double>(offset);
    out[i] = std::isnan(v) ? 0 : static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
  }
  return ReducePhase(g);
}

}  // extern "C"
