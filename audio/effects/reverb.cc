/*
 * Adds a preset reverb or a feedback echo to blocks of 16-bit samples. For the reverb, creation
 * and preset changes share one derivation step that turns a table row into gains, delay lengths
 * and filter coefficients. Processing queues the block in a FIFO whose backlog is the pre-delay,
 * sends the delayed samples through parallel combs, serial all-passes and two tone filters, and
 * mixes the result with the undelayed input. The echo is independent and keeps its past output
 * inside its own struct.
 */
#include "audio/effects/reverb.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio/effects/aem_log.h"

#define LOG(...) AEM_LOG("reverb", __VA_ARGS__)

namespace {

struct PresetRow {
  float room, pre_delay, reverberance, damping, tone_low, tone_high, wet_db, dry_db;
};

// Preset p uses row p - 1, with columns in the order of PresetRow's fields.
const PresetRow kPresets[8] = {
    {70, 20, 40, 99, 100, 50, -12, -5}, {50, 0, 50, 99, 50, 100, -6, -5},
    {16, 8, 80, 0, 0, 100, -6, -5},     {30, 10, 50, 50, 50, 100, -1, -5},
    {30, 10, 50, 50, 100, 0, -1, -5},   {75, 10, 40, 50, 100, 70, -1, -5},
    {85, 10, 40, 50, 100, 80, 0, -6},   {90, 32, 60, 50, 100, 50, 0, -12},
};

// Lengths in samples at 44100 Hz. After scaling, the longest comb of these presets is 1602 samples
// at 48000 Hz, which fits REVERB_FILTER_SIZE; check this again when changing a length, a room
// value or the maximum rate.
const int32_t kCombLengths[REVERB_COMBS] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
const int32_t kAllpassLengths[REVERB_ALLPASSES] = {225, 341, 441, 556};
constexpr int32_t kStereoSpread = 12;
constexpr size_t kFifoStart = 16384;  // bytes

// Room for n more items; the new items' place, or null when memory runs out.
float* FifoReserve(ReverbFifo* f, size_t n) {
  const size_t bytes = n * f->item_size;
  // An empty queue restarts at offset 0, which spares a move or a growth.
  if (f->begin == f->end) f->begin = f->end = 0;
  while (f->end + bytes > f->allocation) {
    // Consumed space is reclaimed only once it exceeds 16384 bytes; until then the buffer grows.
    // Either way the data may move, so pointers from an earlier reserve or read are invalid
    // afterwards.
    if (f->begin > kFifoStart) {
      std::memmove(f->data, f->data + f->begin, f->end - f->begin);
      f->end -= f->begin;
      f->begin = 0;
      continue;
    }
    // Growth is by the requested bytes: with 16384 allocated, end at 16000 and 1920 wanted, the
    // new size is 18304. If realloc fails, the old block and its contents stay valid.
    char* grown = static_cast<char*>(std::realloc(f->data, f->allocation + bytes));
    if (grown == nullptr) return nullptr;
    f->data = grown;
    f->allocation += bytes;
  }
  float* place = reinterpret_cast<float*>(f->data + f->end);
  f->end += bytes;
  return place;
}

size_t FifoQueued(const ReverbFifo* f) { return (f->end - f->begin) / f->item_size; }

float* FifoRead(ReverbFifo* f) { return reinterpret_cast<float*>(f->data + f->begin); }

// Does not check the queue's length; the caller must know that n items are there.
void FifoSkip(ReverbFifo* f, size_t n) { f->begin += n * f->item_size; }

bool AppendZeros(ReverbFifo* f, int32_t n) {
  if (n <= 0) return true;
  float* place = FifoReserve(f, static_cast<size_t>(n));
  if (place == nullptr) return false;
  std::memset(place, 0, static_cast<size_t>(n) * sizeof(float));
  return true;
}

// Parameters of the preset from the row (steps shared by creation and reset).
bool Derive(Reverb* r, int32_t preset, bool creating) {
  const PresetRow& row = kPresets[preset - 1];
  const double rate = r->sample_rate;
  // Maps 0 % to a comb feedback of about 0.7 and 100 % to about 0.98, so it stays below 1 and the
  // tail decays.
  r->feedback = static_cast<float>(1.0 - std::exp((row.reverberance + 10.032065) / -28.12663));
  // Ranges from 0.2 to 0.5; 50 % gives 0.35.
  r->damping = row.damping / 100.0f * 0.3f + 0.2f;
  // The exponential is 10^(dB / 20), so -6 dB gives about 0.501 × 0.015 = 0.0075.
  r->wet_gain = static_cast<float>(std::exp(row.wet_db * std::log(10.0) * 0.05) * 0.015);
  // Rounded to the nearest sample: 20 ms at 48000 Hz is 960.
  const int32_t delay = static_cast<int32_t>(row.pre_delay / 1000.0 * rate + 0.5);
  if (creating) {
    if (!AppendZeros(&r->fifo, delay)) return false;
  } else if (delay <= r->pre_delay_samples) {
    // A shorter pre-delay discards the oldest queued samples, 480 of them when going from 20 ms to
    // 10 ms at 48000 Hz. A longer one appends only the missing zeros behind the queued sound.
    const size_t skip = static_cast<size_t>(r->pre_delay_samples - delay);
    if (FifoQueued(&r->fifo) >= skip) FifoSkip(&r->fifo, skip);
  } else if (!AppendZeros(&r->fifo, delay - r->pre_delay_samples)) {
    return false;
  }
  r->pre_delay_samples = delay;
  const float scale = row.room / 100.0f * 0.9f + 0.1f;
  // The factor is 1 / 44100, which converts the table lengths to the current rate.
  const float ratio = static_cast<float>(rate) * 2.2675737e-5f;
  const float width = r->width / 100.0f;
  const int banks = static_cast<int>(std::ceil(width)) + 1;
  for (int b = 0; b < banks && b < 2; ++b) {
    const float offset = static_cast<float>(b) * width;
    ReverbBank& bank = r->bank[b];
    for (int k = 0; k < REVERB_COMBS; ++k) {
      const float o = k % 2 == 0 ? offset : -offset;
      // Comb 0 of the first bank with a room of 70 % at 48000 Hz: 1116 × 0.73 × 1.0884 + 0.5
      // truncates to 887. The filter's position is left alone: it counts down inside the
      // fixed-size buffer and takes up the new length at its next wrap.
      bank.comb[k].length = static_cast<int32_t>(
          (static_cast<float>(kCombLengths[k]) + kStereoSpread * o) * scale * ratio + 0.5f);
    }
    for (int k = 0; k < REVERB_ALLPASSES; ++k) {
      const float o = k % 2 == 0 ? offset : -offset;
      bank.allpass[k].length = static_cast<int32_t>(
          (static_cast<float>(kAllpassLengths[k]) + kStereoSpread * o) * ratio + 0.5f);
    }
    // Both cutoffs start from note 72, about 523 Hz, and move up to 48 semitones apart. At 100 %
    // the high-pass falls to about 33 Hz and the low-pass rises to about 8372 Hz.
    const double f_hp = 440.0 * std::pow(2.0, (72.0 - row.tone_low / 100.0 * 48.0 - 69.0) / 12.0);
    const double f_lp = 440.0 * std::pow(2.0, (72.0 + row.tone_high / 100.0 * 48.0 - 69.0) / 12.0);
    const double e_hp = std::exp(-2.0 * M_PI * f_hp / rate);
    // b0 and b1 cancel at 0 Hz, so a constant offset is removed, while the gain at half the sample
    // rate is 1.
    bank.high_pass.b0 = static_cast<float>((1.0 + e_hp) / 2.0);
    bank.high_pass.b1 = static_cast<float>(-(1.0 + e_hp) / 2.0);
    bank.high_pass.a1 = static_cast<float>(-e_hp);
    const double e_lp = std::exp(-2.0 * M_PI * f_lp / rate);
    // This choice of b0 gives a gain of 1 at 0 Hz.
    bank.low_pass.b0 = static_cast<float>(1.0 - e_lp);
    bank.low_pass.b1 = 0.0f;
    bank.low_pass.a1 = static_cast<float>(-e_lp);
  }
  r->preset = preset;
  r->room = row.room;
  r->pre_delay = row.pre_delay;
  r->reverberance = row.reverberance;
  r->hf_damping = row.damping;
  r->tone_low = row.tone_low;
  r->tone_high = row.tone_high;
  r->wet_db = row.wet_db;
  r->dry_db = row.dry_db;
  return true;
}

float OnePole(ReverbOnePole* p, float x) {
  const float y = p->b0 * x + p->b1 * p->input - p->a1 * p->output;
  p->input = x;
  p->output = y;
  return y;
}

// Works on a partly built reverb as well, because the record starts zeroed and free ignores null.
void FreeAll(Reverb* r) {
  for (auto& bank : r->bank) {
    for (auto& c : bank.comb) std::free(c.buffer);
    for (auto& a : bank.allpass) std::free(a.buffer);
    std::free(bank.out);
  }
  std::free(r->fifo.data);
  std::free(r);
}

}  // namespace

extern "C" {

Reverb* Reverb_Create(int32_t preset, float sample_rate) {
  if (preset < 1 || preset > 8) {
    LOG("Reverb Create:mode is erro!!! mode %d \n", preset);
    return nullptr;
  }
  // The negated comparison also refuses NaN, which a plain "less than 1" would let through.
  if (!(sample_rate >= 1.0f) || sample_rate > static_cast<float>(REVERB_MAX_RATE)) {
    LOG("Reverb Create: sample rate %g refused\n", static_cast<double>(sample_rate));
    return nullptr;
  }
  Reverb* r = static_cast<Reverb*>(std::calloc(1, sizeof(Reverb)));
  if (r == nullptr) return nullptr;
  r->sample_rate = static_cast<int32_t>(sample_rate);
  r->width = 100.0f;
  r->fifo.item_size = sizeof(float);
  r->fifo.allocation = kFifoStart;
  r->fifo.data = static_cast<char*>(std::malloc(kFifoStart));
  bool ok = r->fifo.data != nullptr;
  // Failures are only collected here, so one cleanup below covers them. Full-size buffers let a
  // later preset change the lengths without reallocating.
  for (auto& bank : r->bank) {
    for (auto& c : bank.comb) {
      c.buffer = static_cast<float*>(std::calloc(REVERB_FILTER_SIZE, sizeof(float)));
      ok = ok && c.buffer != nullptr;
    }
    for (auto& a : bank.allpass) {
      a.buffer = static_cast<float*>(std::calloc(REVERB_FILTER_SIZE, sizeof(float)));
      ok = ok && a.buffer != nullptr;
    }
    bank.out = static_cast<float*>(std::calloc(REVERB_FILTER_SIZE, sizeof(float)));
    ok = ok && bank.out != nullptr;
  }
  if (!ok || !Derive(r, preset, true)) {
    FreeAll(r);
    return nullptr;
  }
  return r;
}

int Reverb_Process(Reverb* reverb, const int16_t* input, int32_t n, int16_t* output,
                   int32_t* out_count) {
  if (reverb == nullptr || input == nullptr || output == nullptr) {
    LOG("Reverb Process: input is erro handle %p,in %d,out%p \n", static_cast<void*>(reverb), n,
        static_cast<void*>(output));
    return -1;
  }
  if (n < 0 || n > REVERB_FILTER_SIZE) {
    LOG("Reverb Process: count %d refused\n", n);
    return -2;
  }
  const float dry_gain = static_cast<float>(std::pow(10.0, reverb->dry_db * 0.05));
  float* dry = FifoReserve(&reverb->fifo, static_cast<size_t>(n));
  if (dry == nullptr) {
    LOG("Reverb Process: out of memory\n");
    return -2;
  }
  for (int32_t i = 0; i < n; ++i) dry[i] = static_cast<float>(input[i]);
  // Must follow the reserve, which may move the data. The queue now holds the pre-delay plus n
  // samples, so x lags the input by the pre-delay.
  const float* x = FifoRead(&reverb->fifo);
  ReverbBank& bank = reverb->bank[0];
  float* wet = bank.out;
  const float feedback = reverb->feedback;
  const float damping = reverb->damping;
  for (int32_t i = 0; i < n; ++i) {
    const float in = x[i];
    float s = 0.0f;
    for (auto& c : bank.comb) {
      const float out = c.buffer[c.position];
      // A one-pole low-pass in the feedback path: with damping 0.35 the store becomes 0.35 of
      // itself plus 0.65 of the delayed sample, so high frequencies die away sooner.
      c.store = (c.store - out) * damping + out;
      c.buffer[c.position] = in + c.store * feedback;
      if (--c.position < 0) c.position = c.length - 1;
      s += out;
    }
    for (auto& a : bank.allpass) {
      const float out = a.buffer[a.position];
      // A lone 1 entering an empty all-pass comes out as -1, then 1 one length later, then 0.5,
      // halving each round.
      a.buffer[a.position] = s + out * 0.5f;
      if (--a.position < 0) a.position = a.length - 1;
      s = out - s;
    }
    s = OnePole(&bank.high_pass, s);
    s = OnePole(&bank.low_pass, s);
    wet[i] = s * reverb->wet_gain;
  }
  // Leaves exactly the pre-delay queued for the next call.
  FifoSkip(&reverb->fifo, static_cast<size_t>(n));
  // The dry block may have moved with the read; the input is the same values.
  for (int32_t i = 0; i < n; ++i) {
    float v = static_cast<float>(input[i]) * dry_gain + wet[i];
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32767.0f) v = -32767.0f;
    output[i] = static_cast<int16_t>(v);
  }
  if (out_count != nullptr) *out_count = n;
  return 0;
}

// Filter buffers are not cleared, so the tail already sounding carries on under the new settings.
int Reverb_ResetPreMode(Reverb* reverb, int32_t preset) {
  if (reverb == nullptr) {
    LOG("Reverb Reset PreMode: erro handle is NULL \n");
    return -1;
  }
  if (preset < 1 || preset > 8) {
    LOG("Reverb Reset PreMode:mode is erro!!! mode %d\n", preset);
    return -2;
  }
  if (!Derive(reverb, preset, false)) {
    LOG("Reverb Reset PreMode: out of memory\n");
    return -2;
  }
  return 0;
}

void Reverb_Delete(Reverb* reverb) {
  if (reverb == nullptr) {
    LOG("Reverb Delete is erro handle is NULL \n");
    return;
  }
  FreeAll(reverb);
}

int FeedbackEcho_Init(FeedbackEcho* echo) {
  std::memset(echo, 0, sizeof(*echo));
  echo->sample_rate = 44100;
  echo->feedback = 0.5f;
  echo->delay = 13231;
  echo->write_position = 87175;
  return 0;
}

int FeedbackEcho_Config(FeedbackEcho* echo, int32_t sample_rate, float delay_s, float feedback) {
  // The upper limit is about 1.98 s at 44100 Hz. A refused delay leaves the echo as it was; an
  // accepted one clears the history.
  const float d = static_cast<float>(sample_rate) * delay_s;
  if (!(d >= 1.0f) || d > static_cast<float>(FEEDBACK_ECHO_WRITE)) {
    AEM_LOG("feedback_echo", "FeedbackEcho_Config: rate %d, delay %g refused\n", sample_rate,
            static_cast<double>(delay_s));
    return -2;
  }
  std::memset(echo, 0, sizeof(*echo));
  echo->sample_rate = sample_rate;
  echo->delay = static_cast<int32_t>(d);
  echo->feedback = feedback;
  echo->write_position = FEEDBACK_ECHO_WRITE;
  return 0;
}

int FeedbackEcho_Process(FeedbackEcho* echo, const int16_t* input, int32_t n, int16_t* output,
                         int32_t* out_count) {
  const int32_t D = echo->delay;
  if (input == nullptr || output == nullptr || n < 0 || n > FEEDBACK_ECHO_MAX_BLOCK || D < 1 ||
      D > FEEDBACK_ECHO_WRITE) {
    AEM_LOG("feedback_echo", "FeedbackEcho_Process: count %d, delay %d refused\n", n, D);
    return -2;
  }
  int16_t* h = echo->history;
  // Slides the last D outputs so that they end at the write point again. With D = 3000 and 480
  // previous outputs, the copy goes from 84656 to 84176; the ranges overlap, hence memmove.
  std::memmove(h + FEEDBACK_ECHO_WRITE - D, h + FEEDBACK_ECHO_WRITE + echo->last_count - D,
               static_cast<size_t>(D) * sizeof(int16_t));
  const float g = echo->feedback;
  for (int32_t i = 0; i < n; ++i) {
    // When D is smaller than the block, later samples read outputs written earlier in this same
    // loop. With g = 0.5, an input of 1000 gives 500, then 250 after D samples.
    float v = (1.0f - g) * static_cast<float>(input[i]) +
              g * static_cast<float>(h[FEEDBACK_ECHO_WRITE + i - D]);
    v = std::trunc(v);
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32767.0f) v = -32767.0f;
    h[FEEDBACK_ECHO_WRITE + i] = static_cast<int16_t>(v);
    output[i] = static_cast<int16_t>(v);
  }
  // The next call's slide depends on this count; a refused block leaves it unchanged.
  echo->last_count = n;
  if (out_count != nullptr) *out_count = n;
  return 0;
}

}  // extern "C"
