// The per-frame capture chain: band split, DC removal, echo cancellation,
// noise suppression, gain control and howling suppression, band merge.
#include <cstring>

#include "apm/corvan_apm_internal.h"
#include "apm/dsp/apm_log.h"
#include "apm/dsp/dump_writer.h"
#include "apm/dsp/saturate.h"
#include "apm/dsp/three_band_filter_bank.h"
#include "apm/dsp/two_band_split.h"

namespace corvan_apm {
namespace {

// Processes one internal frame in place: RunCaptureChain reads each channel from channel_frame,
// works on its bands and merges the result back to the same spot. The bands live in band_f as
// floats for the echo, noise and howling stages, while the gain control works on int16 copies in
// band_a. Stages pass findings on through the handle: noise analysis sets ns_music, echo
// cancellation sets echo, and GainControl reads both. A failure reported by the echo, noise or
// gain stages ends the frame before the merge, so channel_frame still holds the input.
void FloatToInt16(const float* in, int n, int16_t* out) {
  for (int i = 0; i < n; ++i) out[i] = SaturateToInt16(in[i]);
}

void Int16ToFloat(const int16_t* in, int n, float* out) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]);
}

void LogParams(CorvanAPHandle* h) {
  APM_LOG(
      "Params::SampleRate = %d, MicNum = %d, RefNum = %d, AECon = %d, NlpMode = %d, "
      "DelayAgnostic = %d, ANSon = %d, AnsMode = %d, AGCon = %d, AgcMode = %d, AdapMode = %d, "
      "TarLevel = %d, ComGain = %d, HDon = %d, ptr = %p\n",
      h->internal_rate, h->mic_num, h->ref_num, h->aec_on, h->params.nlp_mode,
      h->params.delay_agnostic, h->ans_on, h->params.ans_mode, h->agc_on, h->params.agc_mode,
      h->params.agc.adaptiveMode, h->params.agc.targetLevelDbfs, h->params.agc.compressionGaindB,
      h->hd_on, static_cast<void*>(h));
}

// Band split of channel `c` from its int16 input into the float bands.
void SplitBands(CorvanAPHandle* h, int c, const int16_t* in) {
  const int frame = h->internal_frame;
  Int16ToFloat(in, frame, h->work_frame);
  switch (h->internal_rate) {
    case 32000:
      // The QMF split works on int16, so band_a serves as scratch here and is converted to float
      // afterwards. The analysis states carry filter memory from frame to frame, which is why each
      // channel has its own pair.
      qmf_split(in, frame, h->band_a[c][0], h->band_a[c][1], h->analysis[c].first,
                h->analysis[c].second);
      Int16ToFloat(h->band_a[c][0], h->band_length, h->band_f[c][0]);
      Int16ToFloat(h->band_a[c][1], h->band_length, h->band_f[c][1]);
      break;
    case 48000:
      h->bank[c]->Analysis(h->work_frame, static_cast<size_t>(frame), h->band_f[c]);
      break;
    default:
      std::memcpy(h->band_f[c][0], h->work_frame, sizeof(float) * static_cast<size_t>(frame));
      break;
  }
}

// Merges the float bands of channel `c` into `out` with the given states.
void MergeBands(CorvanAPHandle* h, int c, QmfStates* states, ThreeBandFilterBank* bank,
                int16_t* out) {
  // The caller supplies the filter memories because the same frame can be merged up to three
  // times, twice for dumps and once for the output. With shared states a dump would disturb the
  // filters of the real output.
  const int frame = h->internal_frame;
  switch (h->internal_rate) {
    case 32000: {
      int16_t low[kBandSamples];
      int16_t high[kBandSamples];
      FloatToInt16(h->band_f[c][0], h->band_length, low);
      FloatToInt16(h->band_f[c][1], h->band_length, high);
      qmf_merge(low, high, h->band_length, out, states->first, states->second);
      break;
    }
    case 48000:
      // Overwrites work_frame, which is free by now: SplitBands has finished with it for all
      // channels before the first merge.
      bank->Synthesis(h->band_f[c], static_cast<size_t>(h->band_length), h->work_frame);
      FloatToInt16(h->work_frame, frame, out);
      break;
    default:
      FloatToInt16(h->band_f[c][0], frame, out);
      break;
  }
}

// Full-band dump of the current bands, with the dump's own synthesis.
void DumpFullBand(CorvanAPHandle* h, QmfStates* states, ThreeBandFilterBank** banks,
                  DumpFile file) {
  int16_t channel[kMaxInternalFrame];
  int16_t interleaved[kMaxChannels * kMaxInternalFrame];
  const int frame = h->internal_frame;
  for (int c = 0; c < h->mic_num; ++c) {
    MergeBands(h, c, &states[c], banks[c], channel);
    // With two microphones, sample 3 of channel 1 lands at index 3 * 2 + 1 = 7.
    for (int i = 0; i < frame; ++i) interleaved[i * h->mic_num + c] = channel[i];
  }
  dump_write(interleaved, sizeof(int16_t), static_cast<size_t>(h->mic_num * frame),
             h->dump_names[file], 0, 1);
}

void CopyChannelBands(CorvanAPHandle* h) {
  for (int b = 0; b < kMaxBands; ++b) {
    std::memcpy(h->band_f[1][b], h->band_f[0][b], sizeof(float) * kBandSamples);
  }
}

int EchoCancellation(CorvanAPHandle* h) {
  const ApmStages* st = h->stages;
  for (int c = 0; c < h->mic_num; ++c) {
    const int64_t start = apm_time_ms();
    if (st->aec_process_nearend(h->aec[c], h->band_f[c], h->bands, h->band_f[c],
                                h->internal_frame, 0, 0) != 0) {
      return kCorvanAPProcessFailed;
    }
    h->aec_cost_ms += static_cast<uint64_t>(apm_time_ms() - start);
    // Each channel overwrites metrics, so the log lines describe the last one processed, while
    // echo stays 1 once one channel has reported an echo state.
    st->aec_get_metrics(h->aec[c], &h->metrics);
    if (h->echo || h->metrics.echo_state != 0) h->echo = 1;
    // Channel 1 takes over the finished bands of channel 0, and its own canceller is not called
    // for this frame.
    if (h->params.duplicate_first && h->mic_num == 2) {
      CopyChannelBands(h);
      break;
    }
  }
  // With a period of 500 the counter runs from 0 to 499, so the line appears on every 500th frame
  // that gets here. The cost is summed over those frames, and dividing by 500 gives milliseconds
  // per frame.
  if (h->aec_log_counter >= kLogPeriodFrames - 1) {
    const AecMetrics& m = h->metrics;
    APM_LOG(
        "aec info - delayIdx = %d, ecSt = %d, nlpG = %0.2f, divN = %d, level = %d, diff = %d, "
        "sp = %d, del = %d, leak = %d, rate = %0.2f, ms = %d, cost = %0.2f.\n",
        m.delay_index, m.echo_state, static_cast<double>(m.nlp_gain), m.divergence, m.level,
        m.buffer_diff, m.far_space, m.delay, m.leak_ms, static_cast<double>(m.leak_rate),
        h->params.ns_music, static_cast<double>(h->aec_cost_ms) / 500.0);
    h->aec_log_counter = 0;
    h->aec_cost_ms = 0;
  } else {
    ++h->aec_log_counter;
  }
  return 0;
}

int NoiseSuppression(CorvanAPHandle* h) {
  for (int c = 0; c < h->mic_num; ++c) {
    if (h->stages->ns_process(h->ns[c], h->band_f[c], h->bands, h->band_f[c]) != 0) {
      return kCorvanAPProcessFailed;
    }
    if (h->params.duplicate_first && h->mic_num == 2) {
      CopyChannelBands(h);
      break;
    }
  }
  return 0;
}

// Flattens the table of band pointers for the gain control: the bands of channel 0 come first,
// then those of channel 1. The samples can be written through it, the pointers cannot be replaced.
int16_t* const* SetA(CorvanAPHandle* h) { return &h->band_a[0][0]; }
int16_t* const* SetB(CorvanAPHandle* h) { return &h->band_b[0][0]; }

int GainControl(CorvanAPHandle* h) {
  const ApmStages* st = h->stages;
  const int64_t start = apm_time_ms();
  // A suspended noise suppression counts as active here, although ans_on may be 0 at that moment.
  const int suppression = (h->ans_on || h->ns_suspend > 0) ? 1 : 0;
  if (st->agc_analyze(h->agc, SetA(h), h->bands, h->band_length, suppression) != 0) {
    return kCorvanAPProcessFailed;
  }
  // In mode 3 the music finding is withheld from the gain control; other modes pass it on.
  const int16_t music = h->params.ans_mode == 3 ? 0 : h->params.ns_music;
  // Input and output are the same band set, so band_a holds the gained samples afterwards.
  if (st->agc_process(h->agc, SetA(h), SetA(h), h->bands, h->band_length, h->params.in_mic_level,
                      &h->params.out_mic_level, h->params.in_boost_level,
                      &h->params.out_boost_level, h->echo, music) != 0) {
    return kCorvanAPProcessFailed;
  }
  h->agc_cost_ms += static_cast<uint64_t>(apm_time_ms() - start);
  return 0;
}

void LogGainControl(CorvanAPHandle* h) {
  // Compares with the full period, unlike the echo log, so with a period of 500 the line comes on
  // call 501 and again on call 1002. While the compression gain is 0 the counter keeps growing,
  // and the line appears on the first call after the gain becomes nonzero if the period has
  // passed.
  if (h->agc_log_counter >= kLogPeriodFrames && h->params.agc.compressionGaindB != 0) {
    const CorvanAgcStatus& s = h->agc_status;
    APM_LOG(
        "corvan agc status, cost = %0.2f, curMicLevel = %d, rawDataLeveldB = %0.2f, "
        "procdDataLeveldB = %0.2f, comGain = %d, noisyDataLeveldB = %0.1f / %0.1f, "
        "babbleLeveldB = %0.2f, speechReliable = %d, olp = %0.4f.\n",
        static_cast<double>(h->agc_cost_ms) / 500.0, s.curMicLevel,
        static_cast<double>(s.rawDataLeveldB), static_cast<double>(s.procdDataLeveldB), s.comGain,
        static_cast<double>(s.noisyDataLeveldB[0]), static_cast<double>(s.noisyDataLeveldB[1]),
        static_cast<double>(s.babbleLeveldB), s.speechReliable, static_cast<double>(s.olp));
    h->agc_log_counter = 0;
    h->agc_cost_ms = 0;
  } else {
    ++h->agc_log_counter;
  }
}

void HowlingSuppression(CorvanAPHandle* h) {
  const ApmStages* st = h->stages;
  int r = 0;
  for (int c = 0; c < h->mic_num; ++c) {
    r = st->howling_proc2(h->howling[c], h->band_f[c], h->band_length, h->band_f[c]);
  }
  h->loop_delay = st->howling_get_loopdelay(h->howling[0]);
  // A frame that follows a result of 2 does not report, whatever its own result is.
  if (h->howling_previous == 2 || r == 0) {
    h->howling_event = 0;
  } else if (h->howling_last_event != 0 &&
             h->frame_counter - h->howling_last_event < kHowlingEventSpacing) {
    // Too soon after the last event. With a spacing of 400 frames, an event at frame 1 blocks
    // frames 2 to 400, and frame 401 may report again.
    h->howling_event = 0;
  } else {
    h->howling_event = 1;
    h->howling_last_event = h->frame_counter;
    APM_LOG("Howling info howling happened at %0.2fs,loopdelayms %0.2fs\n",
            static_cast<double>(h->frame_counter) / 100.0, static_cast<double>(h->loop_delay));
  }
  // Updated whether or not an event was raised, so the rule about 2 looks at the directly
  // preceding frame.
  h->howling_previous = r;
  if (h->frame_counter % kLogPeriodFrames == 0) {
    APM_LOG("Howling info - delayIdx = %d, nlpG = %0.2f, divN = %d, del = %d, leak = %d\n",
            h->metrics.delay_index, static_cast<double>(h->metrics.nlp_gain),
            h->metrics.divergence, h->metrics.delay, h->metrics.leak_ms);
  }
}

}  // namespace

int RunCaptureChain(CorvanAPHandle* h, int offset) {
  const ApmStages* st = h->stages;
  const int channels = h->mic_num;
  const int bands = h->bands;
  const int band_length = h->band_length;
  // Comes before the early return below, so the parameters are logged even when all stages are
  // off.
  if (!h->status_logged) {
    LogParams(h);
    h->status_logged = 1;
  }
  // The audio stays untouched, without a pass through the filters, and frame_counter does not
  // advance.
  if (!h->aec_on && !h->ans_on && !h->agc_on && !h->hd_on) return 0;

  for (int c = 0; c < channels; ++c) SplitBands(h, c, h->channel_frame[c] + offset);
  for (int c = 0; c < channels; ++c) {
    // Has to come before rmdc_procf, which overwrites band 0: the raw gain stage gets the low band
    // both with DC (band_b) and without it (band_a).
    FloatToInt16(h->band_f[c][0], band_length, h->band_b[c][0]);
    rmdc_procf(&h->dc[c], h->band_f[c][0], band_length, h->band_f[c][0]);
    FloatToInt16(h->band_f[c][0], band_length, h->band_a[c][0]);
  }
  if (st->agc_process_raw(h->agc, SetB(h), SetA(h), bands, band_length, 1,
                          &h->params.saturation) != 0) {
    return kCorvanAPProcessFailed;
  }
  if (h->ans_on) {
    for (int c = 0; c < channels; ++c) {
      // The analysis sees the low band before echo cancellation, while NoiseSuppression later
      // works on the cancelled bands. Music is decided on channel 0 alone.
      st->ns_analyze(h->ns[c], h->band_f[c][0]);
      if (c == 0) h->params.ns_music = st->ns_is_music(h->ns[0]) ? 1 : 0;
    }
  }
  // Cleared per frame, so an echo found earlier does not reach GainControl when the canceller is
  // off or finds none.
  h->echo = 0;
  if (h->aec_on && EchoCancellation(h) != 0) return kCorvanAPProcessFailed;
  if (h->params.dump_on) DumpFullBand(h, h->aec_dump_synthesis, h->aec_dump_bank, kDumpAecOut);
  if (h->ans_on && NoiseSuppression(h) != 0) return kCorvanAPProcessFailed;
  if (h->params.dump_on) DumpFullBand(h, h->ans_dump_synthesis, h->ans_dump_bank, kDumpAnsOut);

  for (int c = 0; c < channels; ++c) {
    for (int b = 0; b < bands; ++b) FloatToInt16(h->band_f[c][b], band_length, h->band_a[c][b]);
  }
  // Runs even with agc_on at 0, which keeps its analysis and status going; in that case band_f is
  // simply not refreshed from band_a and the gained samples are dropped.
  if (GainControl(h) != 0) return kCorvanAPProcessFailed;
  if (h->agc_on) {
    for (int c = 0; c < channels; ++c) {
      for (int b = 0; b < bands; ++b) Int16ToFloat(h->band_a[c][b], band_length, h->band_f[c][b]);
    }
  } else {
    // With the gain control off, the recommended levels are the given ones, so the caller is not
    // told to move the microphone level.
    h->params.out_mic_level = h->params.in_mic_level;
    h->params.out_boost_level = h->params.in_boost_level;
  }
  st->agc_get_status(h->agc, &h->agc_status);
  LogGainControl(h);
  if (h->params.dump_on) {
    // No sample buffer is passed; the value itself is written for the length of the frame. A
    // comGain of 9 gives 9000.
    dump_write(nullptr, sizeof(int16_t), static_cast<size_t>(h->internal_frame),
               h->dump_names[kDumpAgcGain],
               static_cast<int16_t>(static_cast<int32_t>(h->agc_status.comGain) * 1000), 1);
  }
  // Must precede HowlingSuppression: counting starts at 1, which leaves 0 free in
  // howling_last_event to mean that no event has happened yet.
  ++h->frame_counter;
  if (h->hd_on) HowlingSuppression(h);

  for (int c = 0; c < channels; ++c) {
    MergeBands(h, c, &h->synthesis[c], h->bank[c], h->channel_frame[c] + offset);
  }
  return 0;
}

}  // namespace corvan_apm
