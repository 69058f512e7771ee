/*
 * Implements a reverberator and an echo on interleaved 16-bit audio of one or two channels. Both
 * need their cfg call before processing, because it turns milliseconds into sample delays. The
 * proc calls split stereo into chunks of 1024 frames, run each channel against its own ring
 * buffers and interleave the result again. Ring contents and positions persist between calls, so a
 * stream may be cut into blocks of differing length. Refused input returns -2.
 */
#include "audio/effects/delay_effects.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "audio/effects/aem_log.h"

#define LOG(...) AEM_LOG("effect", __VA_ARGS__)

namespace {

constexpr int32_t kChunk = 1024;  // frames de-interleaved at a time

int16_t Clamp16(double v) {
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(v);
}

// The channel test comes first, so the remainder never divides by zero. A count of 0 is valid.
bool ValidChannels(int32_t channels, int32_t n) {
  return (channels == 1 || channels == 2) && n >= 0 && n % channels == 0;
}

// Runs one channel through parallel feedback combs, whose sum passes two all-pass stages in
// series. Each ring slot is read before it is overwritten, so it yields the value from exactly one
// delay ago. Null gain arrays select the fixed gains of the configuration.
int ChannelModel(kelva_channel* s, const kelva_config* cfg, const int16_t* in, int32_t n,
                 int16_t* out, const float* dry, const float* wet) {
  int32_t d[KELVA_COMBS];
  // Delays are stored as floats and cut to whole samples: 35 ms at 44100 Hz is 1543.5 and becomes
  // 1543.
  for (int k = 0; k < KELVA_COMBS; ++k) d[k] = static_cast<int32_t>(cfg->comb_delay[k]);
  const int32_t a[2] = {static_cast<int32_t>(cfg->ap_delay[0]),
                        static_cast<int32_t>(cfg->ap_delay[1])};
  for (int k = 0; k < KELVA_COMBS; ++k) {
    if (d[k] < 1 || d[k] > KELVA_COMB_MAX) return -2;
    // A position kept from a longer delay could lie past the new ring end and would miss the wrap
    // test below, so it restarts at 0.
    if (s->comb_pos[k] >= d[k] || s->comb_pos[k] < 0) s->comb_pos[k] = 0;
  }
  for (int k = 0; k < 2; ++k) {
    if (a[k] < 1 || a[k] > KELVA_AP_MAX) return -2;
    if (s->ap_pos[k] >= a[k] || s->ap_pos[k] < 0) s->ap_pos[k] = 0;
  }
  const bool mode1 = cfg->comb_mode == 1;
  for (int32_t i = 0; i < n; ++i) {
    const int16_t x = in[i];
    float sum = 0.0f;
    for (int k = 0; k < KELVA_COMBS; ++k) {
      int32_t& p = s->comb_pos[k];
      const float y_old = s->comb_out[k][p];
      // Mode 1 feeds the comb with the input from one delay ago, so its first output comes late;
      // mode 0 uses the current sample.
      const float x_term = mode1 ? static_cast<float>(s->comb_in[k][p]) : static_cast<float>(x);
      const float y = x_term + cfg->comb_gain[k] * y_old;
      s->comb_in[k][p] = x;
      s->comb_out[k][p] = y;
      if (++p == d[k]) p = 0;
      sum += y;
    }
    for (int k = 0; k < 2; ++k) {
      int32_t& p = s->ap_pos[k];
      const float g = cfg->ap_gain[k];
      // All-pass step: with g = 0.7 an impulse of 1 gives 0.7 at once and 1 - 0.49 = 0.51 one
      // delay later.
      const float z = g * sum + s->ap_in[k][p] - g * s->ap_out[k][p];
      s->ap_in[k][p] = sum;
      s->ap_out[k][p] = z;
      if (++p == a[k]) p = 0;
      sum = z;
    }
    const float dg = dry != nullptr ? dry[i] : cfg->dry;
    const float wg = wet != nullptr ? wet[i] : cfg->wet;
    out[i] = Clamp16(std::trunc(static_cast<double>(dg * static_cast<float>(x) + wg * sum)));
  }
  return 0;
}

int ReverbBlock(mReverb* r, const int16_t* in, int32_t n, int16_t* out, const float* dry,
                const float* wet) {
  const kelva_config* cfg = &r->cfg;
  if (!ValidChannels(cfg->channels, n)) {
    LOG("AU_reverb_proc: %d channels, count %d refused\n", cfg->channels, n);
    return -2;
  }
  if (cfg->channels == 1) {
    const int rc = ChannelModel(&r->state[0], cfg, in, n, out, dry, wet);
    if (rc != 0) LOG("AU_reverb_proc: delays out of range\n");
    return rc;
  }
  int16_t x[2][kChunk];
  int16_t y[2][kChunk];
  const int32_t frames = n / 2;
  for (int32_t start = 0; start < frames; start += kChunk) {
    const int32_t m = std::min(kChunk, frames - start);
    for (int32_t i = 0; i < m; ++i) {
      x[0][i] = in[2 * (start + i)];
      x[1][i] = in[2 * (start + i) + 1];
    }
    for (int c = 0; c < 2; ++c) {
      // The gain arrays hold one value per frame and serve both channels, so they advance by
      // start, not by 2 * start. Bad delays show up on the first chunk, before any output is
      // written.
      const int rc = ChannelModel(&r->state[c], cfg, x[c], m, y[c],
                                  dry != nullptr ? dry + start : nullptr,
                                  wet != nullptr ? wet + start : nullptr);
      if (rc != 0) {
        LOG("AU_reverb_proc: delays out of range\n");
        return rc;
      }
    }
    for (int32_t i = 0; i < m; ++i) {
      out[2 * (start + i)] = y[0][i];
      out[2 * (start + i) + 1] = y[1][i];
    }
  }
  return 0;
}

// One channel of the echo with per-sample delays (null: the fixed delay).
void EchoChannel(mEcho* e, int c, const int16_t* in, int32_t n, int16_t* out,
                 const int32_t* delays, int32_t dmax) {
  int32_t w = e->position[c];
  int16_t* xh = e->in_history[c];
  float* yh = e->out_history[c];
  for (int32_t i = 0; i < n; ++i) {
    const int32_t d = delays != nullptr ? std::clamp(delays[i], 0, dmax) : e->Echo_D;
    const int16_t x = in[i];
    // Stored before the read below, so a delay of 0 picks up the current sample.
    xh[w] = x;
    int32_t r = w - d;
    // A single wrap is enough only while the delay is shorter than the ring.
    if (r < 0) r += ECHO_HISTORY;
    // At delay 0 the output slot still holds an old value from a full ring ago, so the feedback is
    // dropped.
    const float y_old = d > 0 ? yh[r] : 0.0f;
    // With feedback 0.5, an impulse of 1000 returns as 1000 after one delay and 500 after two.
    const float y = static_cast<float>(xh[r]) + e->feedback * y_old;
    yh[w] = y;
    if (++w == ECHO_HISTORY) w = 0;
    // The dry setting counts only in modulated mode; the fixed echo passes the input at full
    // level.
    const float dry = delays != nullptr ? e->dry : 1.0f;
    out[i] = Clamp16(std::trunc(static_cast<double>(dry * static_cast<float>(x) + e->wet * y)));
  }
  e->position[c] = w;
  e->previous_length[c] = static_cast<uint32_t>(n);
}

}  // namespace

extern "C" {

// Silences the tail but keeps the configuration, so no new AU_reverb_cfg is needed.
void AU_reverb_clear(mReverb* r) { std::memset(r->state, 0, sizeof(r->state)); }

int AU_reverb_cfg(mReverb* r) {
  kelva_config* c = &r->cfg;
  // The comparisons are negated so that a NaN is refused too.
  if (!(c->ap1 > c->ap2) || !(c->ap2 > 0.0f) || !(c->ap1 <= static_cast<float>(APMAX)) ||
      (c->comb_mode != 0 && c->comb_mode != 1) || (c->channels != 1 && c->channels != 2) ||
      c->sample_rate < 1 || c->sample_rate > 48000 || !(c->reverb_time > 0.0f)) {
    LOG("AU_reverb_cfg: ap %g/%g ms, comb mode %d, %d channels, rate %d, time %g refused\n",
        static_cast<double>(c->ap1), static_cast<double>(c->ap2), c->comb_mode, c->channels,
        c->sample_rate, static_cast<double>(c->reverb_time));
    return -2;
  }
  static const int32_t kCombMs[KELVA_COMBS] = {30, 35, 40, 45};
  for (int k = 0; k < KELVA_COMBS; ++k) {
    c->comb_delay[k] = static_cast<float>(c->sample_rate * kCombMs[k]) / 1000.0f;
    // Chosen so that the loop falls by 60 dB in reverb_time milliseconds: for 1000 ms the 30 ms
    // comb gets 10^-0.09 = 0.813.
    c->comb_gain[k] = static_cast<float>(
        std::pow(10.0, -3.0 * kCombMs[k] / static_cast<double>(c->reverb_time)));
  }
  c->ap_delay[0] = c->ap1 * static_cast<float>(c->sample_rate) / 1000.0f;
  c->ap_delay[1] = c->ap2 * static_cast<float>(c->sample_rate) / 1000.0f;
  c->ap_gain[0] = 0.7f;
  c->ap_gain[1] = 0.7f;
  // Only the positions are rewound; the old samples stay in the rings until AU_reverb_clear.
  for (auto& s : r->state) {
    std::fill(std::begin(s.comb_pos), std::end(s.comb_pos), 0);
    std::fill(std::begin(s.ap_pos), std::end(s.ap_pos), 0);
  }
  return 0;
}

int AU_reverb_proc(mReverb* r, const int16_t* in, int32_t n, int16_t* out) {
  return ReverbBlock(r, in, n, out, nullptr, nullptr);
}

int reverbforPLC_proc(mReverb* r, const int16_t* in, int32_t n, int16_t* out, const float* dry,
                      const float* wet) {
  if (dry == nullptr || wet == nullptr) {
    LOG("reverbforPLC_proc: null gains refused\n");
    return -2;
  }
  return ReverbBlock(r, in, n, out, dry, wet);
}

int kelvamodel(kelva_channel* s, const kelva_config* cfg, const int16_t* in, int32_t n,
               int16_t* out) {
  if (n < 0) return -2;
  return ChannelModel(s, cfg, in, n, out, nullptr, nullptr);
}

int kelvawithset(kelva_channel* s, const kelva_config* cfg, const int16_t* in, int32_t n,
                 int16_t* out, const float* dry, const float* wet) {
  if (n < 0 || dry == nullptr || wet == nullptr) return -2;
  return ChannelModel(s, cfg, in, n, out, dry, wet);
}

void AU_echo_clear(mEcho* e) {
  std::memset(e->in_history, 0, sizeof(e->in_history));
  std::memset(e->out_history, 0, sizeof(e->out_history));
  e->previous_length[0] = e->previous_length[1] = 0;
  e->position[0] = e->position[1] = 0;
  AU2_gr_clear(&e->modulation);
}

int AU_echo_cfg(mEcho* e) {
  if ((e->channels != 1 && e->channels != 2) || e->sample_rate < 1) {
    LOG("AU_echo_cfg: %d channels, rate %d refused\n", e->channels, e->sample_rate);
    return -2;
  }
  const double d = std::trunc(e->sample_rate * static_cast<double>(e->delay) / 1000.0);
  const double depth = e->sample_rate * static_cast<double>(e->depth) / 1000.0;
  // All checks run before anything is stored, so a refusal keeps the former delay. The sum test
  // makes the longest modulated delay fit the history ring.
  if (!(d >= 0.0) || d >= MAXORDER_DELAY || !(depth >= 0.0) ||
      std::trunc(d + depth) >= ECHO_HISTORY) {
    LOG("AU_echo_cfg: delay %g ms, depth %g ms refused\n", static_cast<double>(e->delay),
        static_cast<double>(e->depth));
    return -2;
  }
  e->Echo_D = static_cast<int32_t>(d);
  AU2_gr* g = &e->modulation;
  g->sample_rate = e->sample_rate;
  g->frequency = e->mod_frequency;
  g->initial_phase = 0.0f;
  g->kind = AU2_GR_SINE;
  g->level = -33.957691f;
  g->channels = 1;
  g->mult = 1;
  AU2_gr_cfg(g);
  // Set after AU2_gr_cfg so that the depth in samples is the value that stays: 2 ms at 48000 Hz
  // gives 96.
  g->A = static_cast<float>(depth);
  return 0;
}

int AU_echo_proc(mEcho* e, const int16_t* in, int32_t n, int16_t* out) {
  if (!ValidChannels(e->channels, n) || e->Echo_D < 0 || e->Echo_D >= MAXORDER_DELAY) {
    LOG("AU_echo_proc: %d channels, count %d, delay %d refused\n", e->channels, n, e->Echo_D);
    return -2;
  }
  const bool modulated = e->depth != 0.0f;
  const int32_t dmax = static_cast<int32_t>(static_cast<float>(e->Echo_D) + e->modulation.A);
  const int channels = e->channels;
  const int32_t frames = n / channels;
  int32_t delays[kChunk];
  int16_t x[2][kChunk];
  int16_t y[2][kChunk];
  for (int32_t start = 0; start < frames; start += kChunk) {
    const int32_t m = std::min(kChunk, frames - start);
    if (modulated) {
      // Generated once per chunk and shared by both channels, so the modulation advances one step
      // per frame whatever the channel count.
      AU2_gr_sinmono_f_proc(&e->modulation, delays, m, static_cast<float>(e->Echo_D));
    }
    for (int32_t i = 0; i < m; ++i) {
      for (int c = 0; c < channels; ++c) x[c][i] = in[channels * (start + i) + c];
    }
    for (int c = 0; c < channels; ++c) {
      // The cap keeps the delay inside the ring even if the settings changed after AU_echo_cfg.
      EchoChannel(e, c, x[c], m, y[c], modulated ? delays : nullptr, std::min(dmax, ECHO_HISTORY - 1));
    }
    for (int32_t i = 0; i < m; ++i) {
      for (int c = 0; c < channels; ++c) out[channels * (start + i) + c] = y[c][i];
    }
  }
  return 0;
}

}  // extern "C"
