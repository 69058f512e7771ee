/*
 * Turns 16-bit audio into altered audio by sending each channel through its own chain of optional
 * effect stages. Creation builds every stage up front, so the setters only flip switches in the
 * engine record and retune stages that already exist. Processing splits the frames into
 * per-channel scratch buffers, runs the switched-on stages in a fixed order, applies the output
 * gain and interleaves the result. Stages keep state from block to block, so each stream needs its
 * own handle and its blocks in order.
 */
#include "audio/effects/sound_effect_interface.h"

#include <cstdlib>
#include <cstring>

#include "audio/effects/aem_log.h"
#include "audio/effects/sound_effect_engine.h"

#define LOG(...) AEM_LOG("sound_effect_interface", __VA_ARGS__)

namespace {

struct BeautifyBand {
  float gain;  // dB
  float q;
};

// Band order is the equaliser's own band index, because the setter passes the array position
// straight on.
struct BeautifyPreset {
  BeautifyBand bands[BEAUTIFY_EQ_BANDS];
  // Linear factor, not dB: 1.6 turns 1000 into 1600, and exactly 1.0 makes processing skip the
  // gain loop.
  float output_gain;
};

// Row i belongs to mode i + 1, so the order of the rows is part of the interface. The tests hold
// their own copy of these numbers, and a change here needs the same change there.
const BeautifyPreset kBeautifyPresets[11] = {
    {{{10, 2}, {6, 2}, {5, 2}, {6, 2}, {-6, 2}, {-0.5f, 2}, {0, 2}, {1, 3}, {3, 2}, {-1.5f, 2}},
     1.1f},
    {{{-10, 1}, {-5, 1}, {0, 2}, {1, 2}, {-8, 3}, {1.5f, 6}, {-5, 2.5f}, {3, 1}, {-4, 1}, {0, 1}},
     1.6f},
    {{{-60, 2}, {15, 1}, {12, 2}, {7, 1.2f}, {-3, 3}, {4, 2}, {-2, 2}, {4.5f, 2}, {6, 2.5f}, {-9, 1}},
     1.0f},
    {{{-58, 4}, {1, 3}, {3, 3}, {6, 2}, {0, 1}, {-1, 2}, {-2, 1}, {-2, 1}, {-14, 1.5f}, {-15, 1.5f}},
     1.0f},
    {{{0, 3}, {7, 3}, {8, 2}, {0, 2}, {-3, 2}, {-2, 2}, {-2, 2}, {-3, 2}, {-0.5f, 1}, {3, 0.8f}},
     1.0f},
    {{{-40, 3}, {-4, 3}, {2, 1}, {2, 2}, {0, 2}, {0, 1}, {-4, 2}, {-8, 2}, {-10, 1.2f}, {-9, 1.5f}},
     1.0f},
    {{{-16, 3}, {-10, 3}, {2, 2}, {-1, 2}, {0, 2}, {-5, 2}, {-4.5f, 2}, {4, 2}, {4, 1}, {-3, 1}},
     1.0f},
    {{{-75, 2}, {0, 2}, {2, 1}, {10, 2}, {10, 2}, {7, 1}, {4, 2}, {-4, 2}, {-12.5f, 1.5f}, {-38, 1}},
     1.0f},
    {{{-18, 2}, {-5, 2}, {1, 2}, {0, 2}, {-5, 2}, {-6.5f, 1}, {-3, 2}, {1, 1}, {3, 2}, {-1, 2}},
     1.0f},
    {{{-8, 1}, {-10, 1}, {-9, 1}, {-4, 2}, {-6, 2}, {6, 1}, {0, 2}, {6, 1}, {2, 1}, {-9, 1}}, 1.0f},
    {{{-13.5f, 1}, {-8, 2}, {-3, 1}, {2, 2}, {-4, 2}, {2.5f, 1}, {-1, 2}, {1.5f, 1}, {2, 1.5f}, {-3, 1}},
     1.0f},
};

bool SupportedFormat(int32_t sample_rate, int32_t channels) {
  if (channels != 1 && channels != 2) return false;
  switch (sample_rate) {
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

// Frees every stage made so far and the record.
void FreeEngine(SoundEffectEngine* e) {
  // Both slots are walked even for a mono engine. The record starts zeroed, so a slot that
  // creation never reached holds null pointers and zero bytes.
  for (int c = 0; c < 2; ++c) {
    PitchTempo_Destroy(e->pitch_tempo[c]);
    if (e->reverb[c] != nullptr) Reverb_Delete(e->reverb[c]);
    Phaser_Free(&e->phaser[c]);
    Tremolo_Free(&e->tremolo[c]);
    BeautifyEq_Free(&e->beautify[c]);
    if (e->voice_changer[c] != nullptr) audio_voicechange_free(e->voice_changer[c]);
  }
  // Must come last: the phaser, tremolo and beautify stages live inside the record.
  std::free(e);
}

// Stops at the first stage that fails and leaves the earlier ones in place; the caller then gives
// the whole record to FreeEngine. Every stage is mono because each channel is processed
// separately.
bool CreateChannel(SoundEffectEngine* e, int c) {
  e->pitch_tempo[c] = PitchTempo_Create(e->sample_rate, 1);
  if (e->pitch_tempo[c] == nullptr) return false;
  if (PitchTempo_Set(e->pitch_tempo[c], 0.0f, 1.0f, 0.0f) != 0) return false;
  e->reverb[c] = Reverb_Create(1, static_cast<float>(e->sample_rate));
  if (e->reverb[c] == nullptr) return false;
  if (Phaser_Init(&e->phaser[c]) != 0) return false;
  // At 48000 Hz the 0.013 s give a base delay of 624 samples. Voice preset 5 switches the phaser
  // on without retuning it, so on a fresh engine it runs with these values.
  Phaser_Config(&e->phaser[c], e->sample_rate, 0.013f, 0.0f, 2.0f, 0.8f);
  Tremolo_Init(&e->tremolo[c]);
  Tremolo_Config(&e->tremolo[c], e->sample_rate, 40.0f, 0.5f);
  FeedbackEcho_Init(&e->echo[c]);
  if (BeautifyEq_Create(&e->beautify[c], e->sample_rate) != 0) return false;
  if (audio_voicechange_create(&e->voice_changer[c]) != 0 || e->voice_changer[c] == nullptr) {
    // Keeps FreeEngine from releasing a pointer left behind by a failed creation.
    e->voice_changer[c] = nullptr;
    return false;
  }
  return audio_voicechange_init(e->voice_changer[c], 1, e->sample_rate, 1, 0.0f, -7.0f, 0.0f) ==
         0;
}

// The zeros also put the tempo and rate changes back to 0 percent, so a pitch preset undoes
// earlier calls of the tempo and rate setters. The stage's switch is left to the caller.
void SetPitch(SoundEffectEngine* e, float pitch) {
  for (int c = 0; c < e->channels; ++c) PitchTempo_Set(e->pitch_tempo[c], 0.0f, pitch, 0.0f);
}

float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

extern "C" {

SoundEffectEngine* SoundEffect_Create(int32_t sample_rate, int32_t channels) {
  if (!SupportedFormat(sample_rate, channels)) {
    LOG("SoundEffect_Create: unsupported format %d %d\n", sample_rate, channels);
    return nullptr;
  }
  // Zeroed memory leaves every switch off and every stage pointer null, which FreeEngine depends
  // on when creation stops halfway.
  SoundEffectEngine* e = static_cast<SoundEffectEngine*>(std::calloc(1, sizeof(SoundEffectEngine)));
  if (e == nullptr) {
    LOG("SoundEffect_Create: malloc failed \n");
    return nullptr;
  }
  // The zero from calloc would silence the output.
  e->output_gain = 1.0f;
  e->sample_rate = sample_rate;
  e->channels = channels;
  for (int c = 0; c < channels; ++c) {
    if (!CreateChannel(e, c)) {
      FreeEngine(e);
      LOG("SoundEffect_Create: malloc failed \n");
      return nullptr;
    }
  }
  LOG("SoundEffect_Create \n");
  return e;
}

int SoundEffect_Destroy(SoundEffectEngine* handle) {
  if (handle == nullptr) {
    LOG("SoundEffect_Destroy handle is NULL \n");
    return -1;
  }
  LOG("SoundEffect_Destroy \n");
  FreeEngine(handle);
  return 0;
}

int SoundEffect_Process(SoundEffectEngine* handle, const int16_t* input, int32_t input_count,
                        int16_t* output, int32_t* output_count) {
  if (handle == nullptr) {
    LOG("SoundEffect_Process handle is NULL \n");
    return -1;
  }
  if (input == nullptr || output == nullptr) {
    LOG("SoundEffect_Process: input is erro in %p,out %p\n", static_cast<const void*>(input),
        static_cast<void*>(output));
    return -2;
  }
  SoundEffectEngine* e = handle;
  const int channels = e->channels;
  // An odd stereo count loses its last sample: 961 gives 480 frames.
  const int32_t per_channel = channels == 2 ? input_count / 2 : input_count;
  // The pitch/tempo stage may return twice what it receives, so 512 samples in can fill the 1024
  // of a scratch buffer.
  const int32_t limit = e->pitch_tempo_on ? SOUND_EFFECT_BLOCK / 2 : SOUND_EFFECT_BLOCK;
  // A negative count must stop here, before it is converted to size_t for the copy.
  if (input_count < 0 || per_channel > limit) {
    LOG("SoundEffect_Process: input too long %d\n", input_count);
    return -2;
  }
  // All input is copied before anything is written to output, so both may be the same buffer.
  for (int c = 0; c < channels; ++c) {
    int16_t* block = e->scratch[c][0];
    if (channels == 2) {
      for (int32_t i = 0; i < per_channel; ++i) block[i] = input[2 * i + c];
    } else {
      std::memcpy(block, input, static_cast<size_t>(per_channel) * sizeof(int16_t));
    }
  }
  int32_t total = 0;
  int16_t* final_block[2] = {nullptr, nullptr};
  int32_t final_count[2] = {0, 0};
  for (int c = 0; c < channels; ++c) {
    // Index of the scratch buffer with the newest samples; each stage reads it and writes the
    // other one.
    int current = 0;
    int32_t count = per_channel;
    auto in = [&] { return e->scratch[c][current]; };
    auto out = [&] { return e->scratch[c][current ^ 1]; };
    // Called only after a stage succeeds. When one fails, buffer and count stay as they were, so
    // the next stage works on the samples from before the failure.
    auto advance = [&](int32_t produced) {
      count = produced;
      current ^= 1;
    };
    int32_t produced = 0;
    if (e->reverb_on) {
      produced = count;
      if (Reverb_Process(e->reverb[c], in(), count, out(), &produced) == 0) advance(produced);
    }
    // The count may change here: 480 samples in can give 0, 480 or 960 out, and all later stages
    // work with the new count.
    if (e->pitch_tempo_on) {
      produced = 0;
      if (PitchTempo_Process(e->pitch_tempo[c], in(), count, out(), &produced) == 0) {
        advance(produced);
      }
    }
    if (e->beautify_on) {
      produced = count;
      if (BeautifyEq_Process(&e->beautify[c], in(), count, out(), &produced) == 0) advance(produced);
    }
    if (e->echo_on) {
      produced = count;
      if (FeedbackEcho_Process(&e->echo[c], in(), count, out(), &produced) == 0) advance(produced);
    }
    if (e->phaser_on) {
      produced = count;
      if (Phaser_Process(&e->phaser[c], in(), count, out(), &produced) == 0) advance(produced);
    }
    if (e->tremolo_on) {
      produced = count;
      if (Tremolo_Process(&e->tremolo[c], in(), count, out(), &produced) == 0) advance(produced);
    }
    if (e->voice_changer_on) {
      produced = 0;
      if (audio_voicechange_proc(e->voice_changer[c], in(), count, out(), &produced) == 0) {
        // Bounds the count before the gain loop and the final copy use it as a length.
        if (produced < 0) produced = 0;
        if (produced > SOUND_EFFECT_BLOCK) produced = SOUND_EFFECT_BLOCK;
        advance(produced);
      }
    }
    if (e->output_gain != 1.0f) {
      int16_t* block = in();
      for (int32_t i = 0; i < count; ++i) {
        float v = static_cast<float>(block[i]) * e->output_gain;
        // Drops the fraction toward zero, so -1001 at gain 1.6 becomes -1601.
        v = static_cast<float>(static_cast<int32_t>(v));
        if (v > 32767.0f) v = 32767.0f;
        if (v < -32767.0f) v = -32767.0f;
        block[i] = static_cast<int16_t>(v);
      }
    }
    final_block[c] = in();
    final_count[c] = count;
    total += count;
  }
  if (channels == 2) {
    // With equal counts, half is simply the count of one channel; a channel that runs short is
    // padded with zeros.
    const int32_t half = total / 2;
    for (int32_t i = 0; i < half; ++i) {
      output[2 * i] = i < final_count[0] ? final_block[0][i] : 0;
      output[2 * i + 1] = i < final_count[1] ? final_block[1][i] : 0;
    }
    total = 2 * half;
  } else {
    std::memcpy(output, final_block[0], static_cast<size_t>(total) * sizeof(int16_t));
  }
  if (output_count != nullptr) *output_count = total;
  return 0;
}

int SoundEffect_SetTempoChange(SoundEffectEngine* handle, float tempo_change) {
  if (handle == nullptr) {
    LOG("SoundEffect_SetTempoChange handle is NULL \n");
    return -1;
  }
  LOG("SoundEffect_SetTempoChange,value %1.0f \n", static_cast<double>(tempo_change));
  // Also halves the longest block that processing accepts, from 1024 to 512 samples a channel.
  handle->pitch_tempo_on = 1;
  const float value = Clamp(tempo_change, -50.0f, 100.0f);
  for (int c = 0; c < handle->channels; ++c) PitchTempo_SetTempoChange(handle->pitch_tempo[c], value);
  return 0;
}

int SoundEffect_SetRateChange(SoundEffectEngine* handle, float rate_change) {
  if (handle == nullptr) {
    LOG("SoundEffect_SetRateChange handle is NULL \n");
    return -1;
  }
  LOG("SoundEffect_SetRateChange,value %1.0f \n", static_cast<double>(rate_change));
  handle->pitch_tempo_on = 1;
  const float value = Clamp(rate_change, -50.0f, 100.0f);
  for (int c = 0; c < handle->channels; ++c) PitchTempo_SetRateChange(handle->pitch_tempo[c], value);
  return 0;
}

int SoundEffect_SetVoiceChangerPreMode(SoundEffectEngine* handle, int32_t mode) {
  if (handle == nullptr) {
    LOG("SoundEffect SetVoiceChangerPreMode handle is NULL \n");
    return -1;
  }
  LOG("SoundEffect_SetVoiceChangerPreMode:mode %d\n", mode);
  if (mode < 0 || mode > 9) {
    LOG("SoundEffect SetVoiceChangerPreMode:mode is erro!!! mode %d\n", mode);
    return -2;
  }
  SoundEffectEngine* e = handle;
  // Beautify and its output gain are left alone, but a reverb chosen earlier is switched off, so a
  // reverb preset has to be set after the voice preset.
  e->voice_changer_on = 0;
  e->pitch_tempo_on = 0;
  e->reverb_on = 0;
  e->echo_on = 0;
  e->phaser_on = 0;
  e->tremolo_on = 0;
  switch (mode) {
    case 1:
    case 2:
    case 3:
      e->pitch_tempo_on = 1;
      // Pitch factors: 0.75 is about five semitones down, 1.414 six up and 1.6 about eight up.
      SetPitch(e, mode == 1 ? 0.75f : (mode == 2 ? 1.414f : 1.6f));
      break;
    case 4:
      e->phaser_on = 1;
      for (int c = 0; c < e->channels; ++c) {
        Phaser_Config(&e->phaser[c], e->sample_rate, 0.013f, 0.0f, 2.0f, 0.8f);
      }
      break;
    case 5:
      e->pitch_tempo_on = 1;
      e->phaser_on = 1;
      e->tremolo_on = 1;
      SetPitch(e, 0.75f);
      for (int c = 0; c < e->channels; ++c) {
        Tremolo_Config(&e->tremolo[c], e->sample_rate, 40.0f, 0.5f);
      }
      break;
    case 6:
      e->reverb_on = 1;
      for (int c = 0; c < e->channels; ++c) Reverb_ResetPreMode(e->reverb[c], 7);
      break;
    case 7:
      e->echo_on = 1;
      for (int c = 0; c < e->channels; ++c) {
        FeedbackEcho_Config(&e->echo[c], e->sample_rate, 0.2f, 0.5f);
      }
      break;
    case 8:
      e->voice_changer_on = 1;
      // The stage stays off in this mode, yet its reset matters: the sample ratio is read without
      // looking at the switch.
      SetPitch(e, 1.0f);
      for (int c = 0; c < e->channels; ++c) {
        int32_t unused = 0;
        audio_voicechange_set(e->voice_changer[c], "key", 5, &unused);
      }
      break;
    // Reverb runs before the pitch stage, so its tail is lowered together with the voice.
    case 9:
      e->pitch_tempo_on = 1;
      e->reverb_on = 1;
      SetPitch(e, 0.75f);
      for (int c = 0; c < e->channels; ++c) Reverb_ResetPreMode(e->reverb[c], 6);
      break;
    default:
      break;
  }
  return 0;
}

int SoundEffect_SetReverbPreMode(SoundEffectEngine* handle, int32_t mode) {
  if (handle == nullptr) {
    LOG("SoundEffect_SetReverbPreMode handle is NULL \n");
    return -1;
  }
  LOG("SoundEffect_SetReverbPreMode:mode %d\n", mode);
  if (mode < 0 || mode > 8) {
    LOG("Reverb Reset PreMode:mode is erro!!! mode %d\n", mode);
    return -2;
  }
  for (int c = 0; c < handle->channels; ++c) Reverb_ResetPreMode(handle->reverb[c], mode);
  handle->reverb_on = mode != 0 ? 1 : 0;
  return 0;
}

int SoundEffect_SetBeautifyPreMode(SoundEffectEngine* handle, int32_t mode) {
  if (handle == nullptr) {
    LOG("SoundEffect_SetBeautifyPreMode handle is NULL \n");
    return -1;
  }
  LOG("SoundEffect_SetBeautifyPreMode:mode %d\n", mode);
  if (mode < 1 || mode > 11) {
    LOG("VoiceBeautify PreMode:mode is erro!!! mode %d\n", mode);
    return -2;
  }
  const BeautifyPreset& preset = kBeautifyPresets[mode - 1];
  for (int c = 0; c < handle->channels; ++c) {
    for (int b = 0; b < BEAUTIFY_EQ_BANDS; ++b) {
      BeautifyEq_SetBand(&handle->beautify[c], b, preset.bands[b].gain, preset.bands[b].q);
    }
  }
  // No mode turns the equaliser off again; mode 0 is refused.
  handle->beautify_on = 1;
  handle->output_gain = preset.output_gain;
  return 0;
}

int SoundEffect_Clear(SoundEffectEngine* handle) {
  if (handle == nullptr) {
    LOG("SoundEffect_Clear handle is NULL \n");
    return -1;
  }
  for (int c = 0; c < handle->channels; ++c) PitchTempo_Clear(handle->pitch_tempo[c]);
  return 0;
}

float SoundEffect_GetInputOutputSampleRatio(SoundEffectEngine* handle) {
  if (handle == nullptr) {
    LOG("SoundEffect_GetInputOutputSampleRatio handle is NULL \n");
    return 1.0f;
  }
  if (handle->channels < 1) return 1.0f;
  // All channels get the same settings, so any one of them can answer for the engine.
  return PitchTempo_Ratio(handle->pitch_tempo[handle->channels - 1]);
}

}  // extern "C"
