/*
 * Gathers in one record what the gain control keeps between calls: stream format, settings,
 * working buffers, level estimates, counters and the state of its sub-modules. The raw, analysis
 * and processing calls for a frame share it, so a counter changed in one step is seen by the next.
 * Tests read and set members directly and compare whole records byte by byte, so a member that
 * owned memory would upset their snapshots.
 */
#pragma once
// The gain control's instance record, shared with its tests.
#include <cstdint>

#include "apm/agc/corvan_agc.h"
#include "apm/agc/digital_agc.h"
#include "apm/agc/pitch_agc.h"
#include "apm/denoise/speech_music.h"
#include "apm/dsp/envelope.h"
#include "apm/dsp/noise_level.h"
#include "apm/dsp/rmdc.h"

// Samples of one channel in one band per frame; stereo buffers take twice this, 320.
constexpr int kAgcBandFrameMax = 160;
constexpr int kAgcQuietHistory = 15;

struct CorvanAgc {
  uint32_t rate;
  uint16_t channels;
  uint16_t bands;
  uint16_t band_frame;
  uint16_t initialised;
  uint16_t dc_flag;
  uint16_t agc_mode;  // 1 analog-assisted, 2 digital
  int16_t comp_gain;
  int16_t table_target;
  uint16_t limiter;
  uint16_t adaptive_mode;
  int16_t analog_target;
  int16_t min_mic_level;
  int16_t max_mic_level;
  int16_t stereo_average[kAgcBandFrameMax];
  int16_t dc_removed[2 * kAgcBandFrameMax];
  int16_t interleaved[3][2 * kAgcBandFrameMax];  // raw call, analysis, output
  float pitch_period;  // ms
  float raw_speech_level;
  float gain_trend;
  float procd_speech_level;
  float smoothed_raw_level;
  float smoothed_procd_level;
  float capture_noise_level;
  float quiet_output_level;
  float babble_level;
  float output_noise_level;
  float speech_level;
  float reserved_level;
  float main_speaker_max_gain;
  int16_t cur_mic_level;
  int32_t in_boost_level;
  // Successive raw frames over the peak limit; the eighth reports saturation and returns this to
  // 0.
  uint16_t saturation_run;
  uint16_t saturation_hold;
  uint32_t saturation_events;
  uint16_t noise_limit_count;
  int16_t mic_step;
  int16_t voiced_time;
  int16_t total_time_a;
  int16_t voiced_threshold;
  float voiced_ratio;
  uint16_t speech_reliable;
  int16_t period_limit;
  float ratio_threshold;
  uint16_t babble_class;
  float noise_ratios[4];  // newest first
  int16_t noise_like_time;
  int16_t noise_like_threshold;
  int16_t total_time_b;
  int16_t quiet_updates;
  float quiet_history[kAgcQuietHistory];  // oldest first
  float quiet_threshold;
  float detector_ratio;
  int16_t detector_time;
  int16_t detector_threshold;
  int16_t total_time_c;
  uint64_t frame_counter;
  uint64_t mic_update_counter;
  uint16_t mic_update_period;
  uint16_t fast_countdown;
  int16_t tar_comp_gain;
  int16_t max_comp_gain;
  // Output scale, 10^(-offset/20): an offset of 2 dB gives 0.794.
  float alph;
  float offset;
  uint16_t gain_step;
  uint16_t limiter_only;
  uint16_t fixed_gain;
  uint16_t main_speaker;
  uint16_t calibrated;
  // Frames left before level statistics start; 300 after initialisation, one less per processed
  // frame.
  uint16_t hold;
  uint16_t min_boost_level;
  uint16_t max_boost_level;
  uint16_t boost_level_step;
  uint16_t boost_available;
  uint32_t boost_adjust_counter;
  uint32_t floor_count;
  uint16_t floor_flag;
  uint32_t ceiling_count;
  uint16_t suppression;
  uint16_t music_frames;
  uint16_t music_strategy;
  RmdcState dc;
  NoiseLevelState noise;
  EnvelopeState capture_envelope;
  EnvelopeState output_envelope;
  PitchAgcState pitch;
  int16_t upsample_last;                       // 8 kHz: last band-0 sample
  int16_t upsampled[2 * kAgcBandFrameMax];     // 8 kHz: band 0 at 16 kHz
  SpeechMusicResult analysis_result;
  SpeechMusicState analysis;
  // Holds the gain after limits and target were applied, so it can differ from the one passed in.
  CorvanAgcConfig used;
  CorvanAgcConfig given;
  AgcDigitalState digital[2];
  int32_t predicted_peak;
  float target_peak;
  uint64_t overload_frames;
  uint64_t voiced_frames;
  float olp;
};
