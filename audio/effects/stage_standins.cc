/*
 * Moves 16-bit blocks through five audio stages untouched while keeping a text line for most
 * set-up calls. Every process entry point ends in PassThrough, so stored settings never alter the
 * samples. Creation, configuration and preset calls go through Record, which formats into one
 * fixed table shared by all stages and guarded by one mutex. RecordedStageCalls copies that table
 * out and ClearStageCalls empties it, so a caller clears, drives the stages, then reads the lines
 * in call order.
 */
#include "audio/effects/stage_standins.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "audio/effects/aem_log.h"
#include "audio/effects/audio_voicechange.h"
#include "audio/effects/phaser.h"
#include "audio/effects/reverb.h"

namespace {

// A function-local static is built on first use, so recording works even from another file's
// static initialiser.
std::mutex& CallsMutex() {
  static std::mutex m;
  return m;
}

// Fixed storage: recording allocates nothing.
constexpr int kMaxCalls = 512;
// Includes the terminator: vsnprintf cuts a longer line to 95 characters.
constexpr int kLineSize = 96;
char g_calls[kMaxCalls][kLineSize];
// Rows below this index are valid; read and changed only with CallsMutex held.
int g_call_count = 0;

// The attribute lets the compiler check each call's arguments against its format string; the
// declaration exists to carry it.
void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Record(const char* format, ...) {
  std::lock_guard<std::mutex> hold(CallsMutex());
  // When the table is full, later calls are dropped and the earliest lines stay.
  if (g_call_count == kMaxCalls) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_calls[g_call_count++], kLineSize, format, args);
  va_end(args);
}

// n counts int16 values over all channels, not frames. Zero is accepted and reports 0; a negative
// count gives -1 and leaves out_count unwritten.
int PassThrough(const int16_t* input, int32_t n, int16_t* output, int32_t* out_count) {
  if (input == nullptr || output == nullptr || n < 0) return -1;
  // memmove, because the two buffers may partly overlap; identical pointers need no copy.
  if (input != output) std::memmove(output, input, static_cast<size_t>(n) * sizeof(int16_t));
  if (out_count != nullptr) *out_count = n;
  return 0;
}

}  // namespace

namespace aem_standin {

// Each row becomes a string up to its terminator. The copy is made under the lock, so the caller's
// list does not change when later calls are recorded.
std::vector<std::string> RecordedStageCalls() {
  std::lock_guard<std::mutex> hold(CallsMutex());
  return std::vector<std::string>(g_calls, g_calls + g_call_count);
}

void ClearStageCalls() {
  std::lock_guard<std::mutex> hold(CallsMutex());
  // Resetting the count is enough: old text is out of reach and is overwritten by the next Record.
  g_call_count = 0;
}

}  // namespace aem_standin

struct Reverb {
  int32_t preset;
  float sample_rate;
};

struct vc_channel_memory {
  int32_t channels;
  int32_t sample_rate;
};

extern "C" {

// Presets 1 to 8 are accepted. A refused preset or failed allocation returns null and records
// nothing; on success the caller owns the handle and releases it with Reverb_Delete.
Reverb* Reverb_Create(int32_t preset, float sample_rate) {
  if (preset < 1 || preset > 8) {
    AEM_LOG("reverb", "Reverb Create:mode is erro!!! mode %d \n", preset);
    return nullptr;
  }
  Reverb* reverb = static_cast<Reverb*>(std::calloc(1, sizeof(Reverb)));
  if (reverb == nullptr) return nullptr;
  reverb->preset = preset;
  reverb->sample_rate = sample_rate;
  Record("Reverb_Create %d %g", preset, static_cast<double>(sample_rate));
  return reverb;
}

// Null pointers are logged here; a negative count is refused by PassThrough without a log line.
int Reverb_Process(Reverb* reverb, const int16_t* input, int32_t n, int16_t* output,
                   int32_t* out_count) {
  if (reverb == nullptr || input == nullptr || output == nullptr) {
    AEM_LOG("reverb", "Reverb Process: input is erro handle %p,in %d,out%p \n",
            static_cast<void*>(reverb), n, static_cast<void*>(output));
    return -1;
  }
  return PassThrough(input, n, output, out_count);
}

// Returns -1 for a null handle and -2 for a preset outside 1 to 8. After either refusal the old
// preset stays and nothing is recorded.
int Reverb_ResetPreMode(Reverb* reverb, int32_t preset) {
  if (reverb == nullptr) {
    AEM_LOG("reverb", "Reverb Reset PreMode: erro handle is NULL \n");
    return -1;
  }
  if (preset < 1 || preset > 8) {
    AEM_LOG("reverb", "Reverb Reset PreMode:mode is erro!!! mode %d\n", preset);
    return -2;
  }
  reverb->preset = preset;
  Record("Reverb_ResetPreMode %d", preset);
  return 0;
}

void Reverb_Delete(Reverb* reverb) {
  if (reverb == nullptr) {
    AEM_LOG("reverb", "Reverb Delete is erro handle is NULL \n");
    return;
  }
  std::free(reverb);
}

// echo must point to valid storage. Unlike FeedbackEcho_Config, this leaves no line in the record.
int FeedbackEcho_Init(FeedbackEcho* echo) {
  std::memset(echo, 0, sizeof(*echo));
  echo->sample_rate = 44100;
  echo->feedback = 0.5f;
  echo->delay = 13231;
  echo->write_position = 87175;
  return 0;
}

int FeedbackEcho_Config(FeedbackEcho* echo, int32_t sample_rate, float delay_s, float feedback) {
  std::memset(echo, 0, sizeof(*echo));
  echo->sample_rate = sample_rate;
  // Seconds become whole samples, with any fraction cut off: 48000 Hz and 0.25 s give 12000.
  echo->delay = static_cast<int32_t>(static_cast<float>(sample_rate) * delay_s);
  echo->feedback = feedback;
  Record("FeedbackEcho_Config %d %g %g", sample_rate, static_cast<double>(delay_s),
         static_cast<double>(feedback));
  return 0;
}

int FeedbackEcho_Process(FeedbackEcho*, const int16_t* input, int32_t n, int16_t* output,
                         int32_t* out_count) {
  return PassThrough(input, n, output, out_count);
}

int Phaser_Init(Phaser* phaser) {
  std::memset(phaser, 0, sizeof(*phaser));
  phaser->sample_rate = 44100;
  // 573 samples at 44100 Hz, about 13 ms.
  phaser->base_delay_s = 573.0f / 44100.0f;
  phaser->modulation_hz = 2.0f;
  phaser->feedback = 0.8f;
  return 0;
}

int Phaser_Config(Phaser* phaser, int32_t sample_rate, float base_delay_s, float depth_s,
                  float modulation_hz, float feedback) {
  // Recorded before the depth check, so a refused configuration also shows up in the list.
  Record("Phaser_Config %d %g %g %g %g", sample_rate, static_cast<double>(base_delay_s),
         static_cast<double>(depth_s), static_cast<double>(modulation_hz),
         static_cast<double>(feedback));
  // Equal depth and delay pass. On refusal the phaser keeps its earlier settings, as no field has
  // been written yet.
  if (depth_s > base_delay_s) {
    AEM_LOG("phaser", "delay greater than basic delay !!!");
    return -1;
  }
  phaser->sample_rate = sample_rate;
  phaser->base_delay_s = base_delay_s;
  phaser->depth_s = depth_s;
  phaser->modulation_hz = modulation_hz;
  phaser->feedback = feedback;
  return 0;
}

int Phaser_Process(Phaser*, const int16_t* input, int32_t n, int16_t* output,
                   int32_t* out_count) {
  return PassThrough(input, n, output, out_count);
}

int Phaser_Free(Phaser*) { return 0; }

int Tremolo_Init(Tremolo* tremolo) {
  std::memset(tremolo, 0, sizeof(*tremolo));
  // Held as cycles per sample, not Hz; Tremolo_Config converts the same way.
  tremolo->frequency = 30.0f / 44100.0f;
  tremolo->depth = 0.5f;
  tremolo->sample_rate = 44100;
  return 0;
}

int Tremolo_Config(Tremolo* tremolo, int32_t sample_rate, float frequency_hz, float depth) {
  Record("Tremolo_Config %d %g %g", sample_rate, static_cast<double>(frequency_hz),
         static_cast<double>(depth));
  // For example, 6 Hz at 48000 Hz is stored as 0.000125, so sample_rate must not be zero.
  tremolo->frequency = frequency_hz / static_cast<float>(sample_rate);
  tremolo->depth = depth;
  tremolo->sample_rate = sample_rate;
  return 0;
}

int Tremolo_Process(Tremolo*, const int16_t* input, int32_t n, int16_t* output,
                    int32_t* out_count) {
  return PassThrough(input, n, output, out_count);
}

int Tremolo_Free(Tremolo*) { return 0; }

int audio_voicechange_create(vc_channel_memory** handle) {
  *handle = static_cast<vc_channel_memory*>(std::calloc(1, sizeof(vc_channel_memory)));
  // 6 reports a failed allocation, with *handle left null.
  return *handle != nullptr ? 0 : 6;
}

int audio_voicechange_free(vc_channel_memory* handle) {
  // free accepts null, so a null handle also returns 0.
  std::free(handle);
  return 0;
}

int audio_voicechange_init(vc_channel_memory* handle, int32_t channels, int32_t sample_rate,
                           int32_t settings_flag, float tempo_change, float pitch_semitones,
                           float rate_change) {
  handle->channels = channels;
  handle->sample_rate = sample_rate;
  Record("audio_voicechange_init %d %d %d %g %g %g", channels, sample_rate, settings_flag,
         static_cast<double>(tempo_change), static_cast<double>(pitch_semitones),
         static_cast<double>(rate_change));
  return 0;
}

int audio_voicechange_proc(vc_channel_memory*, const int16_t* input, int32_t n, int16_t* output,
                           int32_t* out_count) {
  return PassThrough(input, n, output, out_count);
}

int audio_voicechange_set(vc_channel_memory*, const char* key, int32_t value, int32_t* out) {
  // Recorded before the key is examined, so unknown keys and refused values appear too. key must
  // not be null.
  Record("audio_voicechange_set %s %d", key, value);
  if (std::strcmp(key, "getversion") == 0) {
    if (out != nullptr) *out = 5;
    return 0;
  }
  // Only 1 to 6 are accepted; 0 or 7 returns 10, as does an unknown key.
  if (std::strcmp(key, "key") == 0) return value >= 1 && value <= 6 ? 0 : 10;
  if (std::strcmp(key, "vt") == 0 || std::strcmp(key, "et") == 0 || std::strcmp(key, "set") == 0 ||
      std::strcmp(key, "robot_AlphaGo") == 0) {
    return 0;
  }
  return 10;
}

}  // extern "C"
