/*
 * Shifts the pitch, tempo or rate of a voice with SoundTouch and then applies a reverb, a
 * generator, an echo or no effect. audio_voicechange_proc cuts its input into 20 ms chunks; for
 * each, AU_vc_proc tracks the pitch if the voice type asks for it, runs AU_st_proc, regroups the
 * result into blocks and hands them to the effect. All state lives in vc_channel_memory, without
 * locking here. A handle must be created and initialised before processing, and separately stored
 * voice and effect types need a "set" call to configure their stages.
 */
#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/effects/aem_log.h"
#include "audio/effects/voice_changer_state.h"

#define LOG(...) AEM_LOG("audiovoicechange", __VA_ARGS__)
#define VC_LOG(...) AEM_LOG("vc", __VA_ARGS__)

namespace {

// Returned for refused arguments or stored settings; 6 marks a failed allocation or processor
// set-up.
constexpr int kRefused = 10;

// Each rate gives a whole number of frames in 20 ms: 8000 gives 160, 44100 gives 882, 48000 gives
// 960. The 960-element arrays in AU_vc_proc and the limit in vc_estimate_pitch depend on 48000
// being the highest.
bool ValidRate(int32_t rate) {
  switch (rate) {
    case 8000:
    case 16000:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
      return true;
    default:
      return false;
  }
}

// -1 skips the pitch/tempo stage, 0 uses the caller's stored values, and the rest follow the
// speaker's pitch. Keep this list in step with Tracking and vc_target_pitch.
bool ValidVoiceType(int32_t vt) {
  return vt == -1 || vt == 0 || vt == 4 || vt == 5 || vt == 6 || vt == 10 || vt == 13;
}

// -1 copies blocks unchanged, 1 is the reverb, 4 the generator and 5 the echo.
bool ValidEffectType(int32_t et) { return et == -1 || et == 1 || et == 4 || et == 5; }

// Each type here needs a target in vc_target_pitch. With the default of 0, log2 would give minus
// infinity and TrackFrame would settle on -12 semitones.
bool Tracking(int32_t vt) { return vt == 4 || vt == 5 || vt == 6 || vt == 10 || vt == 13; }

// Clamps before the cast, since converting an out-of-range float is undefined. Fractions are cut
// toward zero: 12.7 becomes 12 and -12.7 becomes -12.
int16_t ToSample(float v) {
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(v);
}

struct KeyRow {
  int32_t voice_type;
  int32_t effect_type;
  float pitch;
};

// Row value - 1 serves "key" value. The pitch column is stored in the handle, but AU_vc_cfg reads
// it only for voice type 0; the tracked rows start at zero shift and TrackFrame moves it.
const KeyRow kKeys[6] = {{10, 4, -6.7f}, {4, -1, 7.0f}, {5, -1, 7.0f},
                         {13, 1, 0.0f},  {-1, 5, 0.0f}, {-1, 1, 0.0f}};

// Clears and configures with the stored values (already checked).
int Reconfigure(vc_channel_memory* vc) {
  AU_vc_clear(vc);
  return AU_vc_cfg(vc);
}

// Sets the tracked shift from one 20 ms frame of channel 0.
void TrackFrame(vc_channel_memory* vc, const int16_t* frame, int32_t n) {
  const float f0 = vc_estimate_pitch(frame, n, vc->samplerate);
  if (f0 <= 0.0f) return;  // unvoiced: keep the last shift
  vc->last_f0 = f0;
  const float target = vc_target_pitch(vc->voice_type);
  // Distance in semitones from the speaker to the target. A 110 Hz voice with target 220 Hz gives
  // +12; with target 440 Hz it gives 24, which the clamp holds to 12.
  float shift = 12.0f * std::log2(target / f0);
  shift = std::clamp(shift, -12.0f, 12.0f);
  vc->tracked_shift = shift;
  VoiceChangerBySoundTouch_channel_memory* st = &vc->st;
  // The processor is null after a failed AU_st_cfg; the tracked values are still kept.
  if (st->processor == nullptr) return;
  try {
    st->processor->setPitchSemiTones(shift);
    st->pitch = shift;
  } catch (...) {
    // AU_st_proc then passes blocks through until a later AU_st_cfg succeeds.
    st->error = 1;
  }
}

}  // namespace

extern "C" {

float vc_target_pitch(int32_t voice_type) {
  switch (voice_type) {
    case 4:
      return 330.0f;
    case 5:
      return 440.0f;
    case 6:
      return 165.0f;
    case 10:
      return 110.0f;
    case 13:
      return 220.0f;
    default:
      return 0.0f;
  }
}

// Estimates the fundamental in Hz by normalised autocorrelation. Returns 0 when the frame is too
// short, longer than 960 samples, too quiet or not periodic enough, which TrackFrame reads as
// unvoiced.
float vc_estimate_pitch(const int16_t* frame, int32_t n, int32_t sample_rate) {
  if (sample_rate < 1 || n < 4) return 0.0f;
  // Lags cover about 500 Hz down to 70 Hz: at 48000 Hz they run from 96 to 686. The n - n / 4
  // bound keeps at least a quarter of the frame overlapping at the longest searched lag.
  const int32_t min_lag = std::max(2, sample_rate / 500);
  const int32_t max_lag = std::min(n - n / 4, (sample_rate + 69) / 70);
  if (max_lag <= min_lag + 2) return 0.0f;
  // Keeps squares[n] inside its 961 entries.
  if (n > 960) return 0.0f;
  // Running energies: squares[i] is the energy of frame[0, i).
  double squares[961];
  squares[0] = 0.0;
  for (int32_t i = 0; i < n; ++i) squares[i + 1] = squares[i] + static_cast<double>(frame[i]) * frame[i];
  const double energy = squares[n];
  if (energy < 100.0 * 100.0 * n) return 0.0f;  // below about -50 dBFS
  // Normalised autocorrelation for lags min_lag - 1 .. max_lag + 1.
  double r[1024];
  const int32_t lo = min_lag - 1;
  const int32_t hi = std::min(max_lag + 1, lo + 1023);
  double best = -1.0;
  for (int32_t lag = lo; lag <= hi; ++lag) {
    // 64 bits, because a few full-scale products already overflow 32.
    int64_t xy = 0;
    for (int32_t i = 0; i + lag < n; ++i) xy += static_cast<int32_t>(frame[i]) * frame[i + lag];
    // Energies of the two overlapping parts, the first n - lag samples and the last n - lag.
    // Dividing by both keeps loudness changes within the frame from favouring a lag.
    const double xx = squares[n - lag];
    const double yy = squares[n] - squares[lag];
    const double v = xx > 0.0 && yy > 0.0 ? static_cast<double>(xy) / std::sqrt(xx * yy) : 0.0;
    r[lag - lo] = v;
    // The extra lag at either end serves only as a neighbour in the peak test below.
    if (lag >= min_lag && lag <= max_lag) best = std::max(best, v);
  }
  if (best < 0.6) return 0.0f;
  // The first local peak near the best avoids octave-low picks.
  for (int32_t lag = min_lag; lag <= max_lag; ++lag) {
    const double c = r[lag - lo];
    const double l = r[lag - lo - 1];
    const double h = r[lag - lo + 1];
    // A period of 240 samples also correlates well at 480. Taking the first peak within 90% of the
    // best picks 240, so 48000 Hz gives 200 Hz and not 100.
    if (c >= 0.9 * best && c >= l && c >= h) {
      // Fits a parabola through three points to place the peak between lags. With l = 0.8, c = 0.9
      // and h = 0.86 the offset is about 0.21, toward the higher neighbour. A flat top gives a
      // zero denominator, hence the test.
      const double denom = l - 2.0 * c + h;
      const double offset = denom < 0.0 ? 0.5 * (l - h) / denom : 0.0;
      return static_cast<float>(sample_rate / (lag + std::clamp(offset, -0.5, 0.5)));
    }
  }
  return 0.0f;
}

int AU_st_init(VoiceChangerBySoundTouch_channel_memory* st, int32_t channels,
               int32_t sample_rate, int32_t settings_flag, float tempo, float pitch, float rate) {
  if ((channels != 1 && channels != 2) || !ValidRate(sample_rate)) {
    VC_LOG("AU_st_init: %d channels, rate %d refused\n", channels, sample_rate);
    return kRefused;
  }
  st->channels = channels;
  st->sample_rate = sample_rate;
  st->settings_flag = settings_flag;
  st->tempo = tempo;
  st->pitch = pitch;
  st->rate = rate;
  return AU_st_cfg(st);
}

// Pushes the stored settings into the processor. Success clears the error flag, which ends any
// pass-through in AU_st_proc.
int AU_st_cfg(VoiceChangerBySoundTouch_channel_memory* st) {
  if (st->processor == nullptr) {
    st->error = 1;
    return -1;
  }
  try {
    soundtouch::SoundTouch* p = st->processor;
    p->setSampleRate(static_cast<unsigned>(st->sample_rate));
    p->setChannels(static_cast<unsigned>(st->channels));
    p->setTempoChange(st->tempo);
    p->setPitchSemiTones(st->pitch);
    p->setRateChange(st->rate);
    p->setSetting(SETTING_USE_QUICKSEEK, 0);
    p->setSetting(SETTING_USE_AA_FILTER, 1);
    // A zero flag leaves the processor's current window lengths alone; it does not restore
    // defaults.
    if (st->settings_flag) {
      p->setSetting(SETTING_SEQUENCE_MS, 40);
      p->setSetting(SETTING_SEEKWINDOW_MS, 15);
      p->setSetting(SETTING_OVERLAP_MS, 8);
    }
    st->error = 0;
  } catch (...) {
    // A failed resize may leave a freed buffer behind in the processor: it is
    // dropped rather than deleted twice, and the stage passes blocks through.
    st->processor = nullptr;
    st->error = 1;
    return -1;
  }
  return 0;
}

// n counts samples over all channels. With no tempo or rate change, the call reports exactly n;
// otherwise the length varies, and out needs room for VC_MAX_BLOCKS_OUT * n samples.
int AU_st_proc(VoiceChangerBySoundTouch_channel_memory* st, const int16_t* in, int32_t n,
               int16_t* out, int32_t* out_count) {
  const int32_t ch = st->channels;
  if ((ch != 1 && ch != 2) || n < 0 || n % ch != 0 || n > 2 * 960 * 2) {
    VC_LOG("AU_st_proc: %d channels, count %d refused\n", ch, n);
    return kRefused;
  }
  float samples[2 * 960 * 2];
  for (int32_t i = 0; i < n; ++i) samples[i] = static_cast<float>(in[i]);
  soundtouch::SoundTouch* p = st->processor;
  if (p != nullptr && !st->error) {
    try {
      p->putSamples(samples, static_cast<unsigned>(n / ch));
    } catch (...) {
      st->error = 1;
    }
  }
  // With no usable processor the block is copied unchanged and the call still succeeds, so audio
  // keeps flowing.
  if (p == nullptr || st->error) {
    if (in != out) std::memmove(out, in, static_cast<size_t>(n) * sizeof(int16_t));
    *out_count = n;
    return 0;
  }
  const unsigned frames = static_cast<unsigned>(n / ch);
  // Pitch shifting alone keeps the length, but the processor delivers unevenly. All ready output
  // is drained into the buffer, then n samples are taken out.
  if (st->tempo == 0.0f && st->rate == 0.0f) {
    for (;;) {
      unsigned got = 0;
      try {
        got = p->receiveSamples(samples, frames);
      } catch (...) {
        st->error = 1;
      }
      if (got == 0) break;
      int16_t block[2 * 960 * 2];
      // got counts frames, so it is multiplied by the channel count.
      for (unsigned i = 0; i < got * static_cast<unsigned>(ch); ++i) block[i] = ToSample(samples[i]);
      putinbuf2(&st->buffer, block, static_cast<int32_t>(got) * ch);
    }
    putoutbuf2(&st->buffer, out, n);
    *out_count = n;
    return 0;
  }
  const int32_t capacity = VC_MAX_BLOCKS_OUT * n;
  int32_t written = 0;
  // One receive yields at most n samples, so checking for room before each call keeps writes
  // within capacity.
  while (written + n <= capacity) {
    unsigned got = 0;
    try {
      got = p->receiveSamples(samples, frames);
    } catch (...) {
      st->error = 1;
    }
    if (got == 0) break;
    for (unsigned i = 0; i < got * static_cast<unsigned>(ch); ++i) {
      out[written + static_cast<int32_t>(i)] = ToSample(samples[i]);
    }
    written += static_cast<int32_t>(got) * ch;
  }
  *out_count = written;
  return 0;
}

void AU_st_clear(VoiceChangerBySoundTouch_channel_memory*) {}

void AU_vc_clear(vc_channel_memory* vc) {
  AU_reverb_clear(&vc->reverb);
  AU_echo_clear(&vc->echo);
  AU2_gr_clear(&vc->generator);
  bufclear2(&vc->A);
  bufclear2(&vc->B);
  // Matches the zero pitch AU_vc_cfg gives tracked voices, until the next voiced frame.
  vc->tracked_shift = 0.0f;
  vc->last_f0 = 0.0f;
}

// Returns kRefused for bad settings or a failed effect set-up, 6 when the processor fails, and 0
// on success. Settings are checked before any stage is touched.
int AU_vc_cfg(vc_channel_memory* vc) {
  if (!ValidVoiceType(vc->voice_type) || !ValidEffectType(vc->effect_type) ||
      (vc->channel != 1 && vc->channel != 2) || !ValidRate(vc->samplerate)) {
    VC_LOG("AU_vc_cfg: voice type %d, effect type %d, %d channels, rate %d refused\n",
           vc->voice_type, vc->effect_type, vc->channel, vc->samplerate);
    return kRefused;
  }
  VoiceChangerBySoundTouch_channel_memory* st = &vc->st;
  st->sample_rate = vc->samplerate;
  st->channels = vc->channel;
  st->settings_flag = 1;
  // Only type 0 takes the caller's tempo, pitch and rate. Other types start neutral, and tracked
  // ones get their pitch later from TrackFrame.
  if (vc->voice_type == 0) {
    st->tempo = vc->tempo;
    st->pitch = vc->pitch;
    st->rate = vc->rate;
    st->settings_flag = vc->settings_flag;
  } else {
    st->tempo = 0.0f;
    st->pitch = 0.0f;
    st->rate = 0.0f;
  }
  if (AU_st_cfg(st) != 0) {
    VC_LOG("AU_vc_cfg: the pitch/tempo processor failed\n");
    return 6;
  }
  AU2_gr* g = &vc->generator;
  g->kind = AU2_GR_SINE;
  g->level = -90.309f;
  g->frequency = 16.741497f;
  g->initial_phase = 0.0f;
  g->mult = 1;
  g->sample_rate = vc->samplerate;
  g->channels = vc->channel;
  AU2_gr_cfg(g);
  // Reverb and echo are configured only when selected, so a new effect type must pass through here
  // before it runs.
  if (vc->effect_type == 1) {
    kelva_config* c = &vc->reverb.cfg;
    c->channels = vc->channel;
    c->sample_rate = vc->samplerate;
    c->dry = 0.38f;
    c->wet = 0.09f;
    c->ap1 = 2.3f;
    c->ap2 = 1.2f;
    c->reverb_time = 1300.0f;
    c->comb_mode = 0;
    if (AU_reverb_cfg(&vc->reverb) != 0) return kRefused;
  } else if (vc->effect_type == 5) {
    mEcho* e = &vc->echo;
    e->channels = vc->channel;
    e->sample_rate = vc->samplerate;
    e->wet = 1.0f;
    e->feedback = 0.0f;
    e->dry = 0.0f;
    e->delay = 13.0f;
    e->depth = 11.0f;
    e->mod_frequency = 2.461f;
    if (AU_echo_cfg(e) != 0) return kRefused;
  }
  return 0;
}

// Handles at most 20 ms per call. Output is a whole number of n-sample blocks, up to
// VC_MAX_BLOCKS_OUT, so *out_count may be zero or exceed n.
int AU_vc_proc(vc_channel_memory* vc, const int16_t* in, int32_t n, int16_t* out,
               int32_t* out_count) {
  if (vc == nullptr || in == nullptr || out == nullptr || out_count == nullptr) return -1;
  const int32_t ch = vc->channel;
  const int32_t frame = vc->samplerate * 2 / 100;  // 20 ms
  if ((ch != 1 && ch != 2) || !ValidRate(vc->samplerate) || n < 0 || n % ch != 0 ||
      n / ch > frame) {
    VC_LOG("AU_vc_proc: %d channels, rate %d, count %d refused\n", ch, vc->samplerate, n);
    *out_count = 0;
    return kRefused;
  }
  *out_count = n;
  const int16_t* source = in;
  int32_t count = n;
  if (vc->voice_type == 0 || Tracking(vc->voice_type)) {
    if (Tracking(vc->voice_type)) {
      int16_t mono[960];
      for (int32_t i = 0; i < n / ch; ++i) mono[i] = in[i * ch];
      // Collects short blocks into full 20 ms frames: with 10 ms input, TrackFrame runs on every
      // second call. It runs before AU_st_proc, so a new shift is set before this block enters the
      // processor.
      putinbuf2(&vc->A, mono, n / ch);
      int16_t f[960];
      while (putoutAPI_ForReframe2(&vc->A, f, frame)) TrackFrame(vc, f, frame);
    }
    AU_st_proc(&vc->st, in, n, vc->stage_out, &count);
    source = vc->stage_out;
  }
  // Tempo and rate changes make count differ from n. Regrouping gives the effects blocks of n
  // samples, and any remainder waits for a later call.
  putinbuf2(&vc->B, source, count);
  int32_t written = 0;
  int16_t block[960 * 2];
  // The n > 0 test stops an empty call from asking for empty blocks.
  for (int b = 0; b < VC_MAX_BLOCKS_OUT && n > 0; ++b) {
    if (!putoutAPI_ForReframe2(&vc->B, block, n)) break;
    int16_t* dst = out + written;
    switch (vc->effect_type) {
      case 1:
        AU_reverb_proc(&vc->reverb, block, n, dst);
        break;
      case 4:
        AU2_gr_proc(&vc->generator, block, n, dst);
        break;
      case 5:
        AU_echo_proc(&vc->echo, block, n, dst);
        break;
      default:
        std::memcpy(dst, block, static_cast<size_t>(n) * sizeof(int16_t));
        break;
    }
    written += n;
  }
  *out_count = written;
  return 0;
}

int audio_voicechange_create(vc_channel_memory** handle) {
  if (handle == nullptr) return -1;
  *handle = nullptr;
  // Zeroed memory leaves the channel count at 0, so audio_voicechange_proc refuses the handle
  // until audio_voicechange_init has run.
  vc_channel_memory* vc = static_cast<vc_channel_memory*>(std::calloc(1, sizeof(vc_channel_memory)));
  if (vc == nullptr) return 6;
  // Exceptions are turned into a result code here so that none leaves the C interface.
  try {
    vc->st.processor = new soundtouch::SoundTouch();
  } catch (...) {
    std::free(vc);
    return 6;
  }
  *handle = vc;
  return 0;
}

int audio_voicechange_free(vc_channel_memory* handle) {
  if (handle == nullptr) {
    LOG("audio_voicechange_free: handle is NULL\n");
    return kRefused;
  }
  // The processor came from new and the handle from calloc, so each needs its own release.
  // Deleting null is harmless if AU_st_cfg has dropped the processor.
  delete handle->st.processor;
  std::free(handle);
  return 0;
}

int audio_voicechange_init(vc_channel_memory* handle, int32_t channels, int32_t sample_rate,
                           int32_t settings_flag, float tempo_change, float pitch_semitones,
                           float rate_change) {
  if (handle == nullptr) return -1;
  if ((channels != 1 && channels != 2) || !ValidRate(sample_rate)) {
    LOG("audio_voicechange_init: %d channels, rate %d refused\n", channels, sample_rate);
    return kRefused;
  }
  handle->channel = channels;
  handle->samplerate = sample_rate;
  handle->settings_flag = settings_flag;
  handle->tempo = tempo_change;
  handle->pitch = pitch_semitones;
  handle->rate = rate_change;
  // Starts with the caller's own values and no effect, replacing any earlier "key" choice.
  handle->voice_type = 0;
  handle->effect_type = -1;
  return Reconfigure(handle);
}

// output must hold *out_count samples, which can exceed n when speech is slowed. It may be the
// same buffer as input, because results are gathered elsewhere until all input has been read.
int audio_voicechange_proc(vc_channel_memory* handle, const int16_t* input, int32_t n,
                           int16_t* output, int32_t* out_count) {
  if (handle == nullptr || out_count == nullptr) return -1;
  *out_count = 0;
  const int32_t ch = handle->channel;
  if ((ch != 1 && ch != 2) || !ValidRate(handle->samplerate) || n < 0 || n % ch != 0 ||
      (n > 0 && (input == nullptr || output == nullptr))) {
    LOG("audio_voicechange_proc: %d channels, rate %d, count %d refused\n", ch,
        handle->samplerate, n);
    return kRefused;
  }
  int16_t* block = handle->scratch;
  // Inputs whose fivefold size does not fit the scratch array get a temporary heap block, freed
  // before returning.
  const bool own = static_cast<size_t>(n) * 5 > sizeof(handle->scratch) / sizeof(int16_t);
  if (own) {
    block = static_cast<int16_t*>(std::malloc(static_cast<size_t>(n) * 5 * sizeof(int16_t)));
    if (block == nullptr) return 6;
  }
  // Counts samples over all channels: 48000 Hz stereo gives 1920, so 4000 samples are split into
  // 1920, 1920 and 160. Chunks always hold whole frames.
  const int32_t chunk = handle->samplerate * 2 / 100 * ch;
  int32_t total = 0;
  int32_t pos = 0;
  handle->chunk_count = 0;
  while (pos < n) {
    const int32_t len = std::min(chunk, n - pos);
    int32_t got = 0;
    AU_vc_proc(handle, input + pos, len, block + total, &got);
    // Only the first eight lengths are stored, while chunk_count goes on counting.
    if (handle->chunk_count < 8) handle->chunk_lengths[handle->chunk_count] = len;
    ++handle->chunk_count;
    total += got;
    pos += len;
  }
  // An empty call may pass null buffers, which must not reach memcpy.
  if (total > 0) std::memcpy(output, block, static_cast<size_t>(total) * sizeof(int16_t));
  *out_count = total;
  if (own) std::free(block);
  return 0;
}

int audio_voicechange_set(vc_channel_memory* handle, const char* key, int32_t value,
                          int32_t* out) {
  if (handle == nullptr) return -1;
  if (key == nullptr) {
    LOG("audio_voicechange_set: null key\n");
    return kRefused;
  }
  // A fixed shift with no tracking: -6.7 semitones multiplies pitch by about 0.68, turning 200 Hz
  // into roughly 136 Hz.
  if (std::strcmp(key, "robot_AlphaGo") == 0) {
    handle->voice_type = 0;
    handle->effect_type = 4;
    handle->settings_flag = 1;
    handle->tempo = 0.0f;
    handle->pitch = -6.7f;
    handle->rate = 0.0f;
    return Reconfigure(handle);
  }
  if (std::strcmp(key, "getversion") == 0) {
    if (out == nullptr) {
      LOG("audio_voicechange_set: getversion without output\n");
      return kRefused;
    }
    *out = 5;
    return 0;
  }
  if (std::strcmp(key, "vt") == 0) {
    if (!ValidVoiceType(value)) {
      LOG("audio_voicechange_set: voice type %d refused\n", value);
      return kRefused;
    }
    // Only stored: AU_vc_proc sees the new type on the next block, but the processor keeps its
    // settings until "set". The same holds for "et" and the effect set-up.
    handle->voice_type = value;
    return 0;
  }
  if (std::strcmp(key, "et") == 0) {
    if (!ValidEffectType(value)) {
      LOG("audio_voicechange_set: effect type %d refused\n", value);
      return kRefused;
    }
    handle->effect_type = value;
    return 0;
  }
  if (std::strcmp(key, "key") == 0) {
    if (value < 1 || value > 6) {
      LOG("audio_voicechange_set: key %d refused\n", value);
      return kRefused;
    }
    // For example, value 2 picks voice type 4, with a 330 Hz target, and no effect.
    const KeyRow& row = kKeys[value - 1];
    handle->voice_type = row.voice_type;
    handle->effect_type = row.effect_type;
    handle->pitch = row.pitch;
    handle->tempo = 0.0f;
    handle->rate = 0.0f;
    handle->settings_flag = 1;
    return Reconfigure(handle);
  }
  // Applies types stored by "vt" and "et". Before audio_voicechange_init it is refused, as the
  // channel count is still 0.
  if (std::strcmp(key, "set") == 0) return Reconfigure(handle);
  LOG("audio_voicechange_set: unknown key %s\n", key);
  return kRefused;
}

}  // extern "C"
