// Handle, framing and FIFOs of the audio processing engine.
#include "apm/corvan_apm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "apm/apm_alloc.h"
#include "apm/corvan_apm_internal.h"
#include "apm/dsp/apm_log.h"
#include "apm/dsp/dump_writer.h"
#include "apm/dsp/three_band_filter_bank.h"

namespace corvan_apm {
namespace {

constexpr char kVersion[] = "2.0.20221024f57136c";
// Size of the stack buffers in the FIFO path, which hold one interleaved frame of all channels.
constexpr int kMaxNearFrameSamples = kMaxChannels * kChannelFrameSamples;

// BuildDumpNames copies these by position and the dumps look them up by kDumpNear, kDumpOut and
// the like, so the order here has to match those constants.
const char* const kDumpFileNames[kDumpFileCount] = {
    "apm_near.pcm",    "apm_out.pcm",       "apm_aec_out.pcm",
    "apm_ans_out.pcm", "apm_meta_info.pcm", "apm_agc_digital_gain.pcm"};

// Samples per channel of one near or out frame, 10 ms or, with a 22050 Hz
// partner, 20 ms; 0 for a rate the engine does not take.
int FrameLength(int rate, bool twenty_ms) {
  int ten_ms = 0;
  switch (rate) {
    case 8000:
    case 16000:
    case 24000:
    case 32000:
    case 48000:
      ten_ms = rate / 100;
      break;
    case 44100:
      ten_ms = 441;
      break;
    case 22050:
      // 10 ms at this rate would be 220.5 samples, so the rate exists only in 20 ms frames of 441.
      // The other side then doubles its frame too: 48000 Hz gives 960 instead of 480.
      return twenty_ms ? 441 : 0;
    default:
      return 0;
  }
  return twenty_ms ? 2 * ten_ms : ten_ms;
}

// Asks for the 20 ms length, as the 10 ms one would reject 22050 Hz.
bool SupportedRate(int rate) { return FrameLength(rate, true) != 0; }

// Takes the lower of the near and out rates and rounds it up to 8, 16, 32 or 48 kHz, since content
// above the lower one is lost anyway. Near 44100 and out 24000 give 32000 Hz, two bands, a frame
// of 320 and a band length of 160. The band length is 160 in each case but 8 kHz, where it is 80.
void ChooseInternalRate(CorvanAPHandle* h) {
  const int smaller = h->near_rate < h->out_rate ? h->near_rate : h->out_rate;
  if (smaller <= 8000) {
    h->internal_rate = 8000;
    h->bands = 1;
  } else if (smaller <= 16000) {
    h->internal_rate = 16000;
    h->bands = 1;
  } else if (smaller <= 32000) {
    h->internal_rate = 32000;
    h->bands = 2;
  } else {
    h->internal_rate = 48000;
    h->bands = 3;
  }
  h->internal_frame = h->internal_rate / 100;
  h->band_length = h->internal_frame / h->bands;
}

// Clears the measurements and counters that belong to one run. The level fields are in decibels,
// where zero is a real level, so they are set to -50 after the clearing. Init calls this after the
// stages are set up; the rate carry and the last howling event are reset by Init itself.
void ResetChainState(CorvanAPHandle* h) {
  std::memset(&h->metrics, 0, sizeof(h->metrics));
  std::memset(&h->agc_status, 0, sizeof(h->agc_status));
  h->agc_status.curMicLevel = 180;
  h->agc_status.reservedLevel = -50.0f;
  h->agc_status.rawDataLeveldB = -50.0f;
  h->agc_status.procdDataLeveldB = -50.0f;
  h->agc_status.smoothedRawLeveldB = -50.0f;
  h->agc_status.smoothedProcdLeveldB = -50.0f;
  h->agc_status.noisyDataLeveldB[0] = -50.0f;
  h->agc_status.noisyDataLeveldB[1] = -50.0f;
  h->agc_status.babbleLeveldB = -50.0f;
  h->ns_suspend = 0;
  h->aec_log_counter = 0;
  h->agc_log_counter = 0;
  h->aec_cost_ms = 0;
  h->agc_cost_ms = 0;
  h->status_logged = 0;
  h->echo = 0;
  h->howling_event = 0;
  h->howling_previous = 0;
}

// Buffers are sized for the largest channel count, band count and frame, so a later Init with
// other rates or more microphones needs no new ones. On failure the blocks obtained so far stay in
// the handle, and the caller has to pass it to ReleaseAll.
bool AllocateWorkBuffers(CorvanAPHandle* h) {
  h->work_frame = ApmNew<float>(kMaxInternalFrame);
  if (h->work_frame == nullptr) return false;
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int b = 0; b < kMaxBands; ++b) {
      h->band_f[c][b] = ApmNew<float>(kBandSamples);
      if (h->band_f[c][b] == nullptr) return false;
      h->band_a[c][b] = ApmNew<int16_t>(kBandSamples);
      if (h->band_a[c][b] == nullptr) return false;
      h->band_b[c][b] = ApmNew<int16_t>(kBandSamples);
      if (h->band_b[c][b] == nullptr) return false;
    }
    h->channel_frame[c] = ApmNew<int16_t>(kChannelFrameSamples);
    if (h->channel_frame[c] == nullptr) return false;
  }
  return true;
}

// Frees every instance and buffer the handle holds, then the handle.
void ReleaseAll(CorvanAPHandle* h) {
  const ApmStages* st = h->stages;
  // Runs over kMaxChannels and not mic_num, because an Init with fewer microphones leaves the
  // instances of an earlier one in place.
  for (int c = 0; c < kMaxChannels; ++c) {
    // The filter banks come from new and the buffers and resamplers from ApmNew, so the two kinds
    // must not be released the same way.
    delete h->bank[c];
    delete h->aec_dump_bank[c];
    delete h->ans_dump_bank[c];
    if (h->aec[c] != nullptr) st->aec_destroy(h->aec[c]);
    if (h->ns[c] != nullptr) st->ns_free(h->ns[c]);
    if (h->howling[c] != nullptr) st->howling_destroy(h->howling[c]);
    ApmFree(h->channel_frame[c]);
    ApmFree(h->near_resampler[c]);
    ApmFree(h->out_resampler[c]);
  }
  if (h->agc != nullptr) st->agc_destroy(h->agc);
  for (int c = 0; c < kMaxChannels; ++c) {
    for (int b = 0; b < kMaxBands; ++b) {
      ApmFree(h->band_f[c][b]);
      ApmFree(h->band_a[c][b]);
      ApmFree(h->band_b[c][b]);
    }
  }
  ApmFree(h->work_frame);
  ApmFree(h);
}

// The names are fixed at creation, so a later change of HOME has no effect. Without HOME the path
// starts at /Documents, and a path too long for its field is cut off.
void BuildDumpNames(CorvanAPHandle* h) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = "";
  for (int i = 0; i < kDumpFileCount; ++i) {
    std::snprintf(h->dump_names[i], sizeof(h->dump_names[i]), "%s/Documents/%s", home,
                  kDumpFileNames[i]);
  }
}

// Initialises the resampler in `slot` from `from` to `to`, allocating it when
// missing: 0, 200 or 2.
int SetUpResampler(AudioResamplerState** slot, int from, int to) {
  // A resampler from an earlier Init is reused and just initialised again for the new rates. If
  // that fails, the block stays in its slot for the next Init or for ReleaseAll.
  if (*slot == nullptr) {
    *slot = ApmNew<AudioResamplerState>();
    if (*slot == nullptr) {
      APM_LOG("resampler creation fails.\n");
      return kCorvanAPNoMemory;
    }
  }
  if (AudioResampler_Init(*slot, from, to) != 0) {
    APM_LOG("resampler initialization fails!\n");
    return kCorvanAPResamplerOrAec;
  }
  return 0;
}

// An existing bank is kept without looking at `length`. That holds because banks are requested
// only at 48 kHz, where the length is 480 each time.
bool CreateBank(ThreeBandFilterBank** slot, int length) {
  if (*slot != nullptr) return true;
  // Unlike ApmNew, new reports a shortage by throwing; it is turned into a return value here so
  // that it does not pass through the C interface.
  try {
    *slot = new ThreeBandFilterBank(static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Steps 8 to 14 of an initialisation: resamplers and stages.
int SetUpStages(CorvanAPHandle* h) {
  const ApmStages* st = h->stages;
  for (int c = 0; c < h->mic_num; ++c) {
    // ProcessNearFrame makes the same comparisons before it uses a resampler, so the conditions
    // here and there have to stay alike; otherwise it would use a slot that was never set up.
    if (h->near_rate != h->internal_rate) {
      const int r = SetUpResampler(&h->near_resampler[c], h->near_rate, h->internal_rate);
      if (r != 0) return r;
    }
    if (h->out_rate != h->internal_rate) {
      const int r = SetUpResampler(&h->out_resampler[c], h->internal_rate, h->out_rate);
      if (r != 0) return r;
    }
  }
  if (h->aec_on) {
    for (int c = 0; c < h->mic_num; ++c) {
      // Creation made an instance for one microphone only, so an Init with two adds the second
      // here and reuses the first.
      if (h->aec[c] == nullptr) h->aec[c] = st->aec_create();
      if (h->aec[c] == nullptr) {
        APM_LOG("AEC creation fails.\n");
        return kCorvanAPResamplerOrAec;
      }
      if (st->aec_init(h->aec[c], h->internal_rate, h->params.nlp_mode, 1) != 0) {
        APM_LOG("Corvan AEC initialization fails!\n");
        return kCorvanAPResamplerOrAec;
      }
    }
    // Applied after the loop, when each microphone in use has an initialised instance.
    ApplyAecSettings(h);
  }
  if (h->ans_on) {
    for (int c = 0; c < h->mic_num; ++c) {
      if (h->ns[c] == nullptr) h->ns[c] = st->ns_create();
      if (h->ns[c] == nullptr) {
        APM_LOG("ANS creation fails.\n");
        return kCorvanAPNoiseSuppressor;
      }
      if (st->ns_init(h->ns[c], h->internal_rate) != 0) {
        APM_LOG("Corvan ANS initialization fails!\n");
        return kCorvanAPNoiseSuppressor;
      }
    }
    ApplyNsSettings(h);
  }
  // One gain control serves all microphones, hence the channel count in its set-up. It is made
  // even when agc_on is 0.
  if (h->agc == nullptr) h->agc = st->agc_create();
  if (h->agc == nullptr) {
    APM_LOG("AGC Create() fails.\n");
    return kCorvanAPGainControl;
  }
  if (st->agc_init(h->agc, h->internal_rate, h->mic_num, h->params.min_level,
                   h->params.max_level, h->params.agc_mode) != 0) {
    APM_LOG("Corvan AGC initialization fails!\n");
    return kCorvanAPGainControl;
  }
  st->agc_set_config(h->agc, h->params.agc);
  if (h->hd_on) {
    for (int c = 0; c < h->mic_num; ++c) {
      if (!ConfigureHowling(h, c)) {
        APM_LOG("Howling Detection creation fails.\n");
        return kCorvanAPHowling;
      }
    }
  }
  for (int c = 0; c < h->mic_num; ++c) {
    // Each channel has its own single-channel DC remover. Channel count and rate are stored before
    // the two calls because these receive nothing but the struct.
    h->dc[c].channels = 1;
    h->dc[c].rate = h->internal_rate;
    rmdc_reset(&h->dc[c]);
    rmdc_cfg(&h->dc[c]);
  }
  // Only this rate uses three bands. The two extra banks per channel are for the dumps and are
  // made whether or not dumping is on.
  if (h->internal_rate == 48000) {
    for (int c = 0; c < h->mic_num; ++c) {
      if (!CreateBank(&h->bank[c], h->internal_frame) ||
          !CreateBank(&h->aec_dump_bank[c], h->internal_frame) ||
          !CreateBank(&h->ans_dump_bank[c], h->internal_frame)) {
        APM_LOG("fail to malloc memory.\n");
        return kCorvanAPNoMemory;
      }
    }
  }
  return 0;
}

// Checks and stores the format, then sets up the stages. CorvanAP_Init has cleared `initialised`
// before the call and it is set again near the end, so an early return leaves a handle that
// refuses audio.
int Init(CorvanAPHandle* h, int32_t mic_num, int32_t ref_num, int32_t near_rate,
         int32_t far_rate, int32_t out_rate) {
  h->howling_last_event = 0;
  // Samples left from an earlier format would otherwise be cut into frames of the new size.
  sample_buffer_clear(&h->in_fifo);
  sample_buffer_clear(&h->out_fifo);
  h->in_fifo.count = h->in_fifo.read_index = h->in_fifo.write_index = 0;
  h->out_fifo.count = h->out_fifo.read_index = h->out_fifo.write_index = 0;
  h->near_rate = near_rate;
  h->far_rate = far_rate;
  h->out_rate = out_rate;
  // One side at 22050 Hz puts both sides on 20 ms frames. Near 22050 and out 48000 give 441
  // samples in and 960 out, with an internal rate of 32000 Hz.
  const bool twenty_ms = near_rate == 22050 || out_rate == 22050;
  h->near_frame = FrameLength(near_rate, twenty_ms);
  h->out_frame = FrameLength(out_rate, twenty_ms);
  if (h->near_frame == 0) {
    APM_LOG("sampling rate [%d] is not supported for near channel currently.\n", near_rate);
    return kCorvanAPUnsupported;
  }
  if (h->out_frame == 0) {
    APM_LOG("sampling rate [%d] is not supported for out channel currently.\n", out_rate);
    return kCorvanAPUnsupported;
  }
  ChooseInternalRate(h);
  // The far rate is checked on its own and has no influence on the internal rate, which was chosen
  // from near and out above.
  if (!SupportedRate(far_rate)) {
    APM_LOG("sampling rate [%d] is not supported for far channel currently.\n", far_rate);
    return kCorvanAPUnsupported;
  }
  // The handle's per-channel arrays have kMaxChannels entries, so a larger count would index past
  // them.
  if (mic_num > kMaxChannels || ref_num > kMaxChannels) {
    APM_LOG("The number of both microphone and reference channel shall be not greater than %d.\n",
            kMaxChannels);
    return kCorvanAPChannels;
  }
  // No reference channel is accepted, but no microphone is not: the frame length in the FIFO path
  // would be zero.
  if (mic_num < 1 || ref_num < 0) {
    APM_LOG("At least one microphone channel is needed, got %d (reference %d).\n", mic_num,
            ref_num);
    return kCorvanAPChannels;
  }
  // Stored once checked: every channel loop of the engine relies on it.
  h->mic_num = mic_num;
  h->ref_num = ref_num;
  const int r = SetUpStages(h);
  if (r != 0) return r;
  ResetChainState(h);
  h->carry = 0.0f;
  h->initialised = 1;
  if (h->params.dump_on) {
    // The first word is the kind of record, 2 here. The rates are divided by 100 to fit 16 bits:
    // 48000 would not, 480 does, and 22050 becomes 220.
    const int16_t record[6] = {2,
                               static_cast<int16_t>(mic_num),
                               static_cast<int16_t>(ref_num),
                               static_cast<int16_t>(near_rate / 100),
                               static_cast<int16_t>(far_rate / 100),
                               static_cast<int16_t>(out_rate / 100)};
    MetaDump(h, record, 6);
  }
  APM_LOG("CorvanAP(Addr:%p) Init.\n", static_cast<void*>(h));
  return 0;
}

// The FIFO path: any count, output as the ratio of the rates gives it.
int ProcessThroughFifo(CorvanAPHandle* h, const int16_t* in, int32_t count, int16_t* out,
                       int32_t* out_count) {
  const int32_t room = ring_free(&h->in_fifo);
  // The block is taken whole or refused whole, before anything is written, so a refused call
  // leaves both FIFOs as they were.
  if (count < 0 || count > room) {
    APM_LOG("input of %d samples does not fit the input buffer (%d free), refused.\n", count,
            room);
    return kCorvanAPProcessFailed;
  }
  putinbuf_loop(&h->in_fifo, in, count);
  const int frame = h->mic_num * h->near_frame;
  const int out_samples = h->mic_num * h->out_frame;
  int16_t near[kMaxNearFrameSamples];
  int16_t processed[kMaxNearFrameSamples];
  // Whole frames are processed and the rest waits for the next call. In mono at 16 kHz on both
  // sides, with 100 samples per call, the first call fills 100 of 160 and processes nothing; the
  // second reaches 200, processes one frame and keeps 40.
  while (ring_take(&h->in_fifo, near, frame)) {
    const int r = ProcessNearFrame(h, near, processed);
    // An error leaves through here without writing *out_count, so the caller may read it only
    // after a return of 0.
    if (r != 0) return r;
    putinbuf_loop(&h->out_fifo, processed, out_samples);
  }
  int32_t n = count;
  // The output count is a fraction when the rates do not divide evenly, and the lost part is
  // carried over. From 16000 to 44100 with 100 samples per call, x is 275.625: the first call asks
  // for 275 and carries 0.625, the second reaches 1.25, asks for 276 and keeps 0.25.
  if (h->near_rate != h->out_rate) {
    const float x = static_cast<float>(h->out_rate) * static_cast<float>(count) /
                    static_cast<float>(h->near_rate);
    n = static_cast<int32_t>(x);
    const float f = x - static_cast<float>(n);
    // Tiny fractions are treated as rounding noise of the float division and are not collected.
    if (f > 0.000001f) {
      h->carry += f;
      if (h->carry > 1.0f) {
        n += 1;
        h->carry -= 1.0f;
      }
    }
  }
  *out_count = ring_take_or_zero(&h->out_fifo, out, n) ? n : 0;
  return 0;
}

}  // namespace

// Fields not listed here, such as dump_on, keep what ApmParams{} gives them. The values are stored
// at creation and reach the stages during Init, for example nlp_mode in aec_init and the level
// range in agc_init.
void SetDefaultParams(ApmParams* p) {
  *p = ApmParams{};
  p->nlp_mode = 4;
  p->extended_filter = 1;
  p->delay_agnostic = 3;
  p->refined_filter = 0;
  p->hard_aec = 0;
  p->ns_block_mode = 1;
  p->ans_mode = 3;
  p->ns_music = 0;
  p->ns_policy_level = 1.0f;
  p->in_mic_level = 210;
  p->out_mic_level = 210;
  p->min_level = 0;
  p->max_level = 255;
  p->in_boost_level = -1;
  p->out_boost_level = -1;
  p->agc_mode = 2;
  p->saturation = 0;
  p->agc = CorvanAgcConfig{1, 9, 1, 5, 0, 0, 0, 0, -1, -1, -1};
  p->howling_mode = 2;
}

// Does not look at dump_on itself, so callers check it first; MetaDumpPair does that for its own
// callers.
void MetaDump(CorvanAPHandle* h, const int16_t* words, int count) {
  dump_write(words, sizeof(int16_t), static_cast<size_t>(count), h->dump_names[kDumpMeta], 0, 1);
}

void MetaDumpPair(CorvanAPHandle* h, int32_t id, int32_t value) {
  if (!h->params.dump_on) return;
  // Both values are cut to 16 bits, so larger ones do not survive in the dump.
  const int16_t pair[2] = {static_cast<int16_t>(id), static_cast<int16_t>(value)};
  MetaDump(h, pair, 2);
}

// Handles exactly one near frame, for the direct path as well as the FIFO path. Each channel is
// separated into its own buffer and resampled there to the internal rate, the capture chain works
// on those buffers, and the result is resampled and interleaved into `out`.
int ProcessNearFrame(CorvanAPHandle* h, const int16_t* in, int16_t* out) {
  const int channels = h->mic_num;
  if (h->params.dump_on) {
    dump_write(in, sizeof(int16_t), static_cast<size_t>(channels * h->near_frame),
               h->dump_names[kDumpNear], 0, 1);
  }
  for (int c = 0; c < channels; ++c) {
    int16_t* buf = h->channel_frame[c];
    if (channels == 1) {
      std::memcpy(buf, in, sizeof(int16_t) * static_cast<size_t>(h->near_frame));
    } else {
      // With two channels, channel 1 reads samples 1, 3, 5 and so on; the loop at the end writes
      // them back by the same index.
      for (int i = 0; i < h->near_frame; ++i) buf[i] = in[i * channels + c];
    }
    // The resampler works in place and may lengthen the frame: 441 samples at 22050 Hz become 640
    // at 32000 Hz. The channel buffer therefore has to hold the longer of the two.
    if (h->near_rate != h->internal_rate &&
        AudioResampler_Process(h->near_resampler[c], buf, buf, h->near_frame) != 0) {
      APM_LOG("something wrong when resampling.");
      return kCorvanAPProcessFailed;
    }
  }
  // Must be the same condition as in Init, where it chose the frame lengths. The chain handles 10
  // ms at a time, so a 20 ms frame takes two runs, at offsets 0 and 320 for an internal rate of
  // 32000 Hz.
  const bool two_frames = h->near_rate == 22050 || h->out_rate == 22050;
  for (int f = 0; f < (two_frames ? 2 : 1); ++f) {
    if (RunCaptureChain(h, f * h->internal_frame) != 0) {
      APM_LOG("something wrong when processing capture audio.");
      // Up to this point `out` has not been written.
      return kCorvanAPProcessFailed;
    }
  }
  // The resampler gets the full span: for an output at 22050 Hz and an internal rate of 32000 Hz,
  // 640 samples go in and 441 are expected back.
  const int internal = h->internal_frame * (two_frames ? 2 : 1);
  for (int c = 0; c < channels; ++c) {
    int16_t* buf = h->channel_frame[c];
    if (h->out_rate != h->internal_rate &&
        AudioResampler_Process(h->out_resampler[c], buf, buf, internal) != 0) {
      APM_LOG("something wrong when resampling.");
      return kCorvanAPProcessFailed;
    }
    if (channels == 1) {
      std::memcpy(out, buf, sizeof(int16_t) * static_cast<size_t>(h->out_frame));
    } else {
      for (int i = 0; i < h->out_frame; ++i) out[i * channels + c] = buf[i];
    }
  }
  if (h->params.dump_on) {
    dump_write(out, sizeof(int16_t), static_cast<size_t>(channels * h->out_frame),
               h->dump_names[kDumpOut], 0, 1);
  }
  return 0;
}

// Builds a handle that owns its instances but cannot process yet, as `initialised` stays 0 until
// Init. A failed step releases what exists and returns null, so the caller never gets a partial
// handle.
CorvanAPHandle* CreateWithStages(const ApmStages* stages, uint8_t aec_on, uint8_t ans_on,
                                 uint8_t agc_on, uint8_t hd_on) {
  auto* h = ApmNew<CorvanAPHandle>();
  if (h == nullptr) {
    APM_LOG("Create:: malloc fails.\n");
    return nullptr;
  }
  // Set before the first instance is created, because ReleaseAll destroys instances through this
  // table. The handle keeps the pointer, so the table has to outlive it.
  h->stages = stages;
  h->aec_on = aec_on ? 1 : 0;
  h->ans_on = ans_on ? 1 : 0;
  h->ans_requested = h->ans_on;
  h->agc_on = agc_on ? 1 : 0;
  h->hd_on = hd_on ? 1 : 0;
  SetDefaultParams(&h->params);
  // One microphone is assumed so that the loops below create one instance per enabled stage. Init
  // replaces the count and adds instances for further channels.
  if (h->aec_on || h->ans_on || h->agc_on || h->hd_on) h->mic_num = 1;
  if (h->aec_on) {
    h->ref_num = 1;
    for (int c = 0; c < h->mic_num; ++c) {
      h->aec[c] = stages->aec_create();
      if (h->aec[c] == nullptr) {
        APM_LOG("AEC creation fails.\n");
        ReleaseAll(h);
        return nullptr;
      }
    }
  }
  if (h->ans_on) {
    for (int c = 0; c < h->mic_num; ++c) {
      h->ns[c] = stages->ns_create();
      if (h->ns[c] == nullptr) {
        APM_LOG("ANS creation fails.\n");
        ReleaseAll(h);
        return nullptr;
      }
    }
  }
  // Created regardless of agc_on, as SetUpStages initialises it in any case.
  h->agc = stages->agc_create();
  if (h->agc == nullptr) {
    APM_LOG("AGC creation fails.\n");
    ReleaseAll(h);
    return nullptr;
  }
  if (h->hd_on) {
    for (int c = 0; c < h->mic_num; ++c) {
      h->howling[c] = stages->howling_create();
      if (h->howling[c] == nullptr) {
        APM_LOG("Howling Detection creation fails.\n");
        ReleaseAll(h);
        return nullptr;
      }
    }
  }
  if (!AllocateWorkBuffers(h)) {
    APM_LOG("fail to malloc memory.\n");
    ReleaseAll(h);
    return nullptr;
  }
  h->carry = 0.0f;
  BuildDumpNames(h);
  APM_LOG("CorvanAPM(Addr:%p) Create.\n", static_cast<void*>(h));
  APM_LOG("CorvanAPM Version: %s.\n", kVersion);
  return h;
}

}  // namespace corvan_apm

using corvan_apm::CreateWithStages;

extern "C" {

// Binds the handle to the default stage table; CreateWithStages accepts another one.
CorvanAPHandle* CorvanAP_Create(uint8_t aec_on, uint8_t ans_on, uint8_t agc_on, uint8_t hd_on) {
  return CreateWithStages(&corvan_apm::kDefaultStages, aec_on, ans_on, agc_on, hd_on);
}

// The string is static, so the caller must not free it.
const char* CorvanAP_GetVersion(void) { return corvan_apm::kVersion; }

int CorvanAP_SetLogCallback(CorvanAPLogCallback callback) {
  return apm_set_log_callback(callback);
}

int CorvanAP_Init(CorvanAPHandle* handle, int32_t mic_num, int32_t ref_num, int32_t near_rate,
                  int32_t far_rate, int32_t out_rate) {
  if (handle == nullptr) return kCorvanAPNullPointer;
  // A half-applied initialisation is not processed with.
  handle->initialised = 0;
  return corvan_apm::Init(handle, mic_num, ref_num, near_rate, far_rate, out_rate);
}

// A call with exactly one frame over all channels is processed directly; other counts go through
// the FIFOs and may return fewer samples, or none, until a frame is complete.
int CorvanAP_ProcessCaptureAudio(CorvanAPHandle* handle, const int16_t* in, int32_t count,
                                 int16_t* out, int32_t* out_count) {
  if (handle == nullptr) {
    APM_LOG("the pointer to struct CorvanAPHandle is not valid.\n");
    return kCorvanAPNullPointer;
  }
  if (in == nullptr || out == nullptr || out_count == nullptr) {
    APM_LOG("the pointer to audio is not valid.\n");
    return kCorvanAPNullPointer;
  }
  if (!handle->initialised) {
    APM_LOG(
        "APM initialization fails, CorvanAP_ProcessCaptureAudio() doesn't process near and "
        "return out signal\n");
    return kCorvanAPUnsupported;
  }
  if (handle->params.dump_on) {
    // Written before the count is checked, so refused calls appear in the record too.
    const int16_t record[2] = {5, static_cast<int16_t>(count)};
    corvan_apm::MetaDump(handle, record, 2);
  }
  // Mono 441 samples at 22050 Hz with an output at 16000 Hz give 320. The count is set before
  // processing, so here it is written even if the frame then fails.
  if (count == handle->mic_num * handle->near_frame) {
    *out_count = static_cast<int32_t>(static_cast<int64_t>(count) * handle->out_rate /
                                      handle->near_rate);
    return corvan_apm::ProcessNearFrame(handle, in, out);
  }
  return corvan_apm::ProcessThroughFifo(handle, in, count, out, out_count);
}

int CorvanAP_Destroy(CorvanAPHandle* handle) {
  if (handle == nullptr) {
    APM_LOG("The input pointer is NULL, no need to destroy!\n");
    return kCorvanAPNullPointer;
  }
  // The final record needs the file name stored in the handle, so it is written and the files are
  // closed before the handle is released.
  if (handle->params.dump_on) {
    const int16_t record = 3;
    corvan_apm::MetaDump(handle, &record, 1);
    dump_close_all();
  }
  // The address is kept as a number for the log line, as the pointer's own value may not be used
  // once its block is freed.
  const uintptr_t former = reinterpret_cast<uintptr_t>(handle);
  corvan_apm::ReleaseAll(handle);
  APM_LOG("CorvanAPM(Addr:%p) Destroy.\n", reinterpret_cast<void*>(former));
  return 0;
}

}  // extern "C"
