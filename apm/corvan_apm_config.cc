// CorvanAP_SetConfig: one setting by its id, forwarded to the stages.
#include <cstring>

#include "apm/corvan_apm_internal.h"
#include "apm/dsp/apm_log.h"
#include "apm/dsp/dump_writer.h"

namespace corvan_apm {
namespace {

// Turns one numbered setting into changes of the handle's parameters and switches, and passes it
// to the audio stages through the function table in h->stages. The entry point checks its
// pointers, reads the value at the width its id calls for and hands most of the work to a helper.
// Switching a stage on goes in a fixed order: create the missing objects, set the switch, send the
// settings, because the Apply functions send nothing while their switch is off. Objects created
// here stay in the handle for later calls.
uint8_t U8(const void* v) { return *static_cast<const uint8_t*>(v) != 0 ? 1 : 0; }
// Copies the bytes instead of dereferencing a cast pointer, so the caller's value need not be
// aligned.
int16_t I16(const void* v) {
  int16_t x;
  std::memcpy(&x, v, sizeof(x));
  return x;
}
int32_t I32(const void* v) {
  int32_t x;
  std::memcpy(&x, v, sizeof(x));
  return x;
}

// Sends the complete gain-control record, so changing one word resends the others too. Without a
// gain control the result is kCorvanAPNullPointer, although the word stored beforehand stays
// stored.
int AgcSetConfig(CorvanAPHandle* h) {
  if (h->agc == nullptr) return kCorvanAPNullPointer;
  return h->stages->agc_set_config(h->agc, h->params.agc);
}

bool EveryChannelHas(HowlingState* const* detectors, int channels) {
  for (int c = 0; c < channels; ++c) {
    if (detectors[c] == nullptr) return false;
  }
  return true;
}

// All or nothing: if one channel lacks a detector, no channel gets the mode held in h->params.
void SetHowlingMode(CorvanAPHandle* h) {
  if (!EveryChannelHas(h->howling, h->mic_num)) return;
  for (int c = 0; c < h->mic_num; ++c) {
    h->stages->howling_set_workmode(h->howling[c], h->params.howling_mode);
  }
}

// Creates (and initialises) the echo canceller of every channel lacking one;
// false when one cannot be created.
bool EnsureAec(CorvanAPHandle* h, int* last) {
  // *last is overwritten channel by channel and ends with the result of the highest one. If
  // creation fails at channel 1, channel 0 keeps its new canceller and is re-initialised on the
  // next attempt.
  for (int c = 0; c < h->mic_num; ++c) {
    if (h->aec[c] == nullptr) {
      h->aec[c] = h->stages->aec_create();
      if (h->aec[c] == nullptr) {
        APM_LOG("AEC creation fails.\n");
        return false;
      }
      *last = h->stages->aec_init(h->aec[c], h->internal_rate, h->params.nlp_mode, 1);
    } else {
      *last = h->stages->aec_set_reinit(h->aec[c], 1);
    }
  }
  return true;
}

bool EnsureNs(CorvanAPHandle* h) {
  for (int c = 0; c < h->mic_num; ++c) {
    if (h->ns[c] != nullptr) continue;
    h->ns[c] = h->stages->ns_create();
    if (h->ns[c] == nullptr) {
      APM_LOG("ANS creation fails.\n");
      return false;
    }
    h->stages->ns_init(h->ns[c], h->internal_rate);
  }
  return true;
}

// One gain control serves all microphone channels. The return value only tells whether the object
// exists; a failed agc_init still returns true and reports its code through *result.
bool EnsureAgc(CorvanAPHandle* h, int* result) {
  *result = 0;
  if (h->agc != nullptr) return true;
  h->agc = h->stages->agc_create();
  if (h->agc == nullptr) {
    APM_LOG("AGC Create() fails.\n");
    *result = kCorvanAPNullPointer;
    return false;
  }
  *result = h->stages->agc_init(h->agc, h->internal_rate, h->mic_num, h->params.min_level,
                                h->params.max_level, h->params.agc_mode);
  if (*result == 0) *result = AgcSetConfig(h);
  return true;
}

// Ids 102 to 105: stored and forwarded while the echo canceller is on.
int SetAecValue(CorvanAPHandle* h, int32_t id, int32_t value, int32_t* field,
                int (*forward)(AecWrapper*, int32_t)) {
  if (value == *field) return 0;
  int last = 0;
  if (h->aec_on) {
    *field = value;
    for (int c = 0; c < h->mic_num; ++c) {
      if (h->aec[c] == nullptr) continue;
      // Id 102 goes through aec_set_config, so its forward argument may be null; it is not called
      // for that id.
      last = id == 102 ? h->stages->aec_set_config(h->aec[c], value, 0, 0, 1)
                       : forward(h->aec[c], value);
    }
  }
  // With the canceller off the pair is still written, but 102 records the requested number and the
  // others the stored one: sending 103 with 1 while 3 is stored writes 103, 3.
  MetaDumpPair(h, id, id == 102 ? value : *field);
  // Only 102 hands back the stage's result; the other ids return 0 whatever the stage answered.
  return id == 102 ? last : 0;
}

// Ids 303 to 306: a word of the gain-control record, then Set_Config.
int SetAgcWord(CorvanAPHandle* h, int32_t id, int16_t value, int16_t* word) {
  *word = value;
  MetaDumpPair(h, id, *word);
  return AgcSetConfig(h);
}

// Ids 314 to 316 and 318 to 320: compared as integers, stored as 16 bits.
int SetAgcBoostWord(CorvanAPHandle* h, int32_t id, int32_t value, int16_t* word) {
  // The comparison uses all 32 bits, the store keeps the low 16: 70000 becomes 70000 - 65536 =
  // 4464, so sending 70000 again still counts as a change.
  if (value == *word) return 0;
  *word = static_cast<int16_t>(value);
  MetaDumpPair(h, id, value);
  return AgcSetConfig(h);
}

int SetNoiseSuppression(CorvanAPHandle* h, uint8_t on) {
  if (on && !h->ans_on) {
    if (!EnsureNs(h)) return kCorvanAPNullPointer;
    ApplyNsSettings(h);
  }
  // While suspended ans_on is already 0, so switching off returns here and leaves ans_requested as
  // it was; if that is 1, lifting the suspension turns suppression back on.
  if (on == h->ans_on) return 0;
  int result = 0;
  if (!on) {
    h->ans_on = 0;
    h->ans_requested = 0;
  } else if (h->ns_suspend <= 0) {
    // Must be set before ApplyNsSettings, which returns 0 without sending anything while ans_on is
    // 0.
    h->ans_on = 1;
    h->ans_requested = 1;
    result = ApplyNsSettings(h);
  } else {
    // Switching on during a suspension is not remembered: the request is cleared too, and the call
    // returns 0.
    h->ans_on = 0;
    h->ans_requested = 0;
  }
  MetaDumpPair(h, 201, on);
  return result;
}

int SetEchoCancellation(CorvanAPHandle* h, uint8_t on) {
  int last = 0;
  if (on && !h->aec_on && !EnsureAec(h, &last)) return kCorvanAPNullPointer;
  if (on == h->aec_on) return last;
  h->aec_on = on;
  MetaDumpPair(h, 101, on);
  return on ? ApplyAecSettings(h) : 0;
}

int SetHowling(CorvanAPHandle* h, uint8_t on) {
  if (on && !h->hd_on) {
    for (int c = 0; c < h->mic_num; ++c) {
      if (h->howling[c] == nullptr && !ConfigureHowling(h, c)) {
        APM_LOG("Howling Detection creation fails.\n");
        return kCorvanAPNullPointer;
      }
    }
  }
  if (on == h->hd_on) return 0;
  h->hd_on = on;
  // Sent to detectors that existed before as well, because a mode set through 403 while detection
  // was off was only stored.
  if (on) SetHowlingMode(h);
  MetaDumpPair(h, 401, on);
  return 0;
}

int SetAgc(CorvanAPHandle* h, uint8_t on) {
  int result = 0;
  if (on && !EnsureAgc(h, &result)) return result;
  if (on == h->agc_on) return 0;
  h->agc_on = on;
  MetaDumpPair(h, 301, on);
  // Sent for off as well as on. Switching off with no gain control present stores the switch, then
  // returns kCorvanAPNullPointer.
  return AgcSetConfig(h);
}

int SetWholeConfig(CorvanAPHandle* h, const CorvanAPConfig* cfg) {
  // The record is copied before any stage is touched, so it stays stored even when a later step
  // fails.
  h->aec_on = cfg->AECon ? 1 : 0;
  h->ans_on = cfg->ANSon ? 1 : 0;
  h->ans_requested = h->ans_on;
  h->agc_on = cfg->AGCon ? 1 : 0;
  h->params.nlp_mode = cfg->NlpMode;
  h->params.delay_agnostic = cfg->DelayAgnostic;
  h->params.extended_filter = cfg->ExtendedFilter;
  h->params.refined_filter = cfg->RefinedFilter;
  h->params.ans_mode = cfg->AnsMode;
  h->params.ns_block_mode = cfg->NsBlockMode;
  h->params.agc_mode = cfg->AgcMode;
  h->params.agc.targetLevelDbfs = static_cast<int16_t>(cfg->TarLevel);
  h->params.agc.compressionGaindB = static_cast<int16_t>(cfg->ComGain);
  h->params.agc.limiterEnable = static_cast<int16_t>(cfg->LimiterEnable);
  h->params.agc.adaptiveMode = static_cast<int16_t>(cfg->AdapMode);
  int result = 0;
  bool ok = true;
  if (h->aec_on) {
    for (int c = 0; c < h->mic_num && ok; ++c) {
      // Unlike EnsureAec, an existing canceller is not re-initialised here; it only receives the
      // settings further down.
      if (h->aec[c] != nullptr) continue;
      h->aec[c] = h->stages->aec_create();
      if (h->aec[c] == nullptr) {
        APM_LOG("AEC creation fails.\n");
        ok = false;
        result = kCorvanAPNullPointer;
      } else {
        h->stages->aec_init(h->aec[c], h->internal_rate, h->params.nlp_mode, 1);
      }
    }
  }
  if (ok && h->ans_on && !EnsureNs(h)) {
    ok = false;
    result = kCorvanAPNullPointer;
  }
  // Created even when AGCon is 0, because AgcSetConfig below needs the object.
  if (ok && h->agc == nullptr && !EnsureAgc(h, &result)) ok = false;
  // The first non-zero result skips the remaining steps. ApplyAecSettings fails if a channel has
  // no canceller, even with AECon 0; such a record is stored, but suppression and gain control are
  // sent nothing.
  if (ok) result = ApplyAecSettings(h);
  if (ok && result == 0) result = ApplyNsSettings(h);
  if (ok && result == 0) result = AgcSetConfig(h);
  if (result != 0) APM_LOG("CorvanAPM configuration is not set fully!");
  return result;
}

int SetHowlingMode(CorvanAPHandle* h, int32_t mode) {
  if (mode < 1 || mode > 4) {
    APM_LOG("howling work mode %d is outside 1..4, mode %d kept.\n", mode,
            h->params.howling_mode);
    return kCorvanAPValueOutOfRange;
  }
  h->params.howling_mode = mode;
  if (h->hd_on) SetHowlingMode(h);
  MetaDumpPair(h, 403, mode);
  return 0;
}

int SetDumps(CorvanAPHandle* h, uint8_t on) {
  if (on == h->params.dump_on) return 0;
  // Set before the pair is written; the meta-information dump then starts with 502, 1. Switching
  // off writes no pair and closes the files.
  h->params.dump_on = on;
  if (on) {
    MetaDumpPair(h, 502, 1);
  } else {
    dump_close_all();
  }
  return 0;
}

// A byte-sized flag stored when it differs.
int SetFlag(CorvanAPHandle* h, int32_t id, uint8_t value, uint8_t* field) {
  if (value == *field) return 0;
  *field = value;
  MetaDumpPair(h, id, value);
  return 0;
}

}  // namespace

int ApplyAecSettings(CorvanAPHandle* h) {
  const ApmStages* st = h->stages;
  for (int c = 0; c < h->mic_num; ++c) {
    // Comes before the switch test, so a missing canceller is reported even with echo cancellation
    // off.
    if (h->aec[c] == nullptr) return kCorvanAPNullPointer;
  }
  if (!h->aec_on) return 0;
  const ApmParams& p = h->params;
  int r = 0;
  for (int c = 0; c < h->mic_num; ++c) {
    AecWrapper* aec = h->aec[c];
    // A refused setting skips the remaining ones of this channel only; the next channel is still
    // tried. The function returns the code of the last channel.
    if ((r = st->aec_set_config(aec, p.nlp_mode, 0, 0, 1)) != 0) continue;
    if ((r = st->aec_set_enable_speex(aec, 1)) != 0) continue;
    if ((r = st->aec_set_extended_filter(aec, p.extended_filter)) != 0) continue;
    if ((r = st->aec_set_delay_agnostic(aec, p.delay_agnostic)) != 0) continue;
    if ((r = st->aec_enable_audio_dump(aec, p.aec_dump)) != 0) continue;
    if ((r = st->aec_set_refined_filter(aec, p.refined_filter)) != 0) continue;
    r = st->aec_is_hard_aec_used(aec, p.hard_aec);
  }
  return r;
}

int ApplyNsSettings(CorvanAPHandle* h) {
  for (int c = 0; c < h->mic_num; ++c) {
    if (h->ns[c] == nullptr) return kCorvanAPNullPointer;
  }
  if (!h->ans_on) return 0;
  int r = 0;
  for (int c = 0; c < h->mic_num; ++c) {
    r = h->stages->ns_set_policy(h->ns[c], h->params.ans_mode, h->params.ns_policy_level);
    if (r == 0) h->stages->ns_set_block_mode(h->ns[c], h->params.ns_block_mode);
  }
  return r;
}

// Creates the detector if needed, but initialises and configures an existing one too. howling_cfg
// comes last so that it follows the fields filled in before it.
bool ConfigureHowling(CorvanAPHandle* h, int c) {
  const ApmStages* st = h->stages;
  if (h->howling[c] == nullptr) h->howling[c] = st->howling_create();
  if (h->howling[c] == nullptr) return false;
  st->howling_init(h->howling[c]);
  HowlingConfig* cfg = st->howling_config(h->howling[c]);
  if (cfg != nullptr) {
    cfg->channel = 1;
    // Capped at 16000: an internal rate of 48000 gives 16000, while 8000 stays 8000.
    cfg->samplerate = h->internal_rate < 16000 ? h->internal_rate : 16000;
    cfg->delaymin = 120;
    cfg->workmode = h->params.howling_mode;
    cfg->alwaysdetect = 0;
    cfg->sensitivity = 1;
    cfg->variant = 1;
    cfg->canceller_bands = h->bands;
  }
  st->howling_cfg(h->howling[c]);
  return true;
}

}  // namespace corvan_apm

using corvan_apm::I16;
using corvan_apm::I32;
using corvan_apm::U8;

// The type behind value depends on the id: one byte for flags, two or four bytes for numbers, a
// CorvanAPConfig for 501. The caller must match it, as the size cannot be checked here.
extern "C" int CorvanAP_SetConfig(CorvanAPHandle* h, int32_t id, const void* value) {
  using namespace corvan_apm;
  if (h == nullptr) return kCorvanAPNullPointer;
  // 106 ignores its value, so it alone accepts null.
  if (value == nullptr && id != 106) return kCorvanAPNullPointer;
  ApmParams& p = h->params;
  switch (id) {
    case 101:
      return SetEchoCancellation(h, U8(value));
    case 102:
      return SetAecValue(h, 102, I32(value), &p.nlp_mode, nullptr);
    case 103:
      return SetAecValue(h, 103, I32(value), &p.delay_agnostic, h->stages->aec_set_delay_agnostic);
    case 104:
      return SetAecValue(h, 104, I32(value), &p.extended_filter,
                         h->stages->aec_set_extended_filter);
    case 105:
      return SetAecValue(h, 105, I32(value), &p.refined_filter, h->stages->aec_set_refined_filter);
    case 106:
      return 0;
    case 107: {
      const uint8_t on = U8(value);
      if (h->aec_on) {
        // Walks every slot of the array, not just the first mic_num, and forwards even an
        // unchanged value; the comparison follows in SetFlag.
        for (AecWrapper* aec : h->aec) {
          if (aec != nullptr) h->stages->aec_enable_audio_dump(aec, on);
        }
      }
      return SetFlag(h, 107, on, &p.aec_dump);
    }
    case 108: {
      const uint8_t on = U8(value);
      if (on == p.hard_aec) return 0;
      p.hard_aec = on;
      if (h->aec_on) {
        for (int c = 0; c < h->mic_num; ++c) {
          if (h->aec[c] != nullptr) h->stages->aec_is_hard_aec_used(h->aec[c], on);
        }
      }
      MetaDumpPair(h, 108, p.hard_aec);
      return 0;
    }
    case 201:
      return SetNoiseSuppression(h, U8(value));
    case 202:
    case 203: {
      const int32_t v = id == 202 ? I32(value) : U8(value);
      int32_t* field = id == 202 ? &p.ans_mode : &p.ns_block_mode;
      if (v == *field) return 0;
      *field = v;
      MetaDumpPair(h, id, v);
      return h->ans_on ? ApplyNsSettings(h) : 0;
    }
    case 204:
      return SetFlag(h, 204, U8(value), &p.flag204);
    case 205:
    // 205 is a second id for the same switch; its pair is written under 401.
    case 401:
      return SetHowling(h, U8(value));
    case 206:
      h->ns_suspend = I32(value);
      // A count above 0 suspends, 0 or less resumes, and ans_requested decides whether there is
      // anything to resume.
      h->ans_on = (h->ans_requested && h->ns_suspend <= 0) ? 1 : 0;
      MetaDumpPair(h, 206, h->ns_suspend);
      return 0;
    case 301:
      return SetAgc(h, U8(value));
    case 302: {
      const int32_t v = I32(value);
      // Any number but 1 selects mode 2, while the pair keeps the number as sent: 7 stores 2 and
      // writes 302, 7.
      p.agc_mode = v == 1 ? 1 : 2;
      MetaDumpPair(h, 302, v);
      if (h->agc == nullptr) return kCorvanAPNullPointer;
      const int r = h->stages->agc_init(h->agc, h->internal_rate, h->mic_num, p.min_level,
                                        p.max_level, p.agc_mode);
      if (r == 0) AgcSetConfig(h);
      return r;
    }
    case 303:
      return SetAgcWord(h, 303, I16(value), &p.agc.targetLevelDbfs);
    case 304:
      return SetAgcWord(h, 304, I16(value), &p.agc.compressionGaindB);
    case 305:
      return SetAgcWord(h, 305, U8(value), &p.agc.limiterEnable);
    case 306:
      return SetAgcWord(h, 306, I16(value), &p.agc.adaptiveMode);
    case 307:
      p.in_mic_level = I16(value);
      MetaDumpPair(h, 307, p.in_mic_level);
      return 0;
    case 309:
      // The level limits are only stored here; this file passes them on at the next agc_init,
      // through 302 or when EnsureAgc creates the gain control.
      p.min_level = I16(value);
      MetaDumpPair(h, 309, p.min_level);
      return 0;
    case 310:
      p.max_level = I16(value);
      MetaDumpPair(h, 310, p.max_level);
      return 0;
    case 311: {
      const uint8_t on = U8(value);
      if (on == p.agc.boostIsAvailable) return 0;
      p.agc.boostIsAvailable = on;
      MetaDumpPair(h, 311, on);
      return AgcSetConfig(h);
    }
    case 312:
      p.in_boost_level = I16(value);
      MetaDumpPair(h, 312, p.in_boost_level);
      return 0;
    case 314:
      return SetAgcBoostWord(h, 314, I32(value), &p.agc.minBoostLevel);
    case 315:
      return SetAgcBoostWord(h, 315, I32(value), &p.agc.maxBoostLevel);
    case 316:
      return SetAgcBoostWord(h, 316, I32(value), &p.agc.boostLevelStep);
    case 317:
      return SetFlag(h, 317, U8(value), &p.flag317);
    case 318:
      return SetAgcBoostWord(h, 318, I32(value), &p.agc.historyBoostLevel);
    case 319:
      return SetAgcBoostWord(h, 319, I32(value), &p.agc.historyMicLevel);
    case 320:
      return SetAgcBoostWord(h, 320, I32(value), &p.agc.historyDigitalGain);
    case 403:
      return SetHowlingMode(h, I32(value));
    case 501:
      return SetWholeConfig(h, static_cast<const CorvanAPConfig*>(value));
    case 502:
      return SetDumps(h, U8(value));
    case 505:
      return SetFlag(h, 505, U8(value), &p.duplicate_first);
    // An unknown id is logged but returns 0, so the code alone does not tell it from success.
    default:
      APM_LOG("Check the params ID, %d is not supported!\n", id);
      return 0;
  }
}
