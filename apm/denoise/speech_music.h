#pragma once
// Speech/music analysis of 16 kHz audio: every 20 ms a 480-point analysis of
// the signal resampled to 24 kHz gives 25 spectral features, a small
// recurrent network with int8 weights turns them into one probability, and
// a result step derives a music decision (25-frame mean above 0.65, held for
// 299 calls). Network 0 gives the probability of music, network 1 the
// probability of speech.
#include <cstdint>

#include "apm/dsp/mixed_radix_fft.h"

constexpr int kSmFeatures = 25;
constexpr int kSmDense1 = 32;
constexpr int kSmGru = 24;
constexpr int kSmGruCols = 3 * kSmGru;
constexpr int kSmBands = 18;
constexpr int kSmBins = 240;
constexpr int kSmSlots = 100;
constexpr int kSmHangover = 299;

struct SpeechMusicSlot {
  float music_prob;
  float detector_prob;
};

struct SpeechMusicResult {
  float music_prob;
  float detector_prob;
  int32_t held_music;
  int32_t instant_music;
};

struct SpeechMusicState {
  int32_t rate;
  float angle[kSmBins];
  float d_angle[kSmBins];
  float d2_angle[kSmBins];
  float inmem[720];
  int32_t mem_fill;
  float prev_band_tonality[kSmBands];
  float prev_tonality;
  float E[8][kSmBands];
  float logE[8][kSmBands];
  float lowE[kSmBands];
  float highE[kSmBands];
  float mem[32];
  float cmean[8];
  float std[9];
  float etracker;
  float low_e_count;
  int32_t e_count;
  int32_t count;
  int32_t analysis_offset;
  int32_t write_pos;
  int32_t initialized;
  float rnn_state[32];
  float downmix_state[2];
  SpeechMusicSlot info[kSmSlots];
  CfftState* fft;
  int32_t network;  // 0 music, 1 detector
  int32_t hangover;
};

// Weights and biases of one network, scaled by 1/128. Dense 1: weight of
// input j for output i at j * 32 + i. Recurrent: column i update gate,
// 24 + i reset gate, 48 + i candidate; weight of input j at j * 72 + column.
struct SpeechMusicNetwork {
  int8_t dense1_bias[kSmDense1];
  int8_t dense1_weights[kSmFeatures * kSmDense1];
  int8_t gru_bias[kSmGruCols];
  int8_t gru_input_weights[kSmDense1 * kSmGruCols];
  int8_t gru_recurrent_weights[kSmGru * kSmGruCols];
  int8_t dense2_bias[1];
  int8_t dense2_weights[kSmGru];
};

// The trained sets: [0] music, [1] detector.
extern const SpeechMusicNetwork kSpeechMusicNetworks[2];

// Clears the state, allocates the FFT; network = 1 when `network` is
// non-zero. Returns 0, or -1 when the FFT cannot be allocated (the state
// must then not be run).
int speechmusic_init(SpeechMusicState* state, int32_t rate, int32_t network);
void speechmusic_free(SpeechMusicState* state);
// Analysis of 16-bit mono samples (one 10 ms frame of 160 samples at
// 16000 Hz as both lengths), then the result step; null samples run the
// result step alone.
void speechmusic_proc(SpeechMusicState* state, const int16_t* samples, int analysis_length,
                      int frame_length, int32_t rate, SpeechMusicResult* result);

// Pieces exposed for the feature extractor and tests.
namespace speech_music {

// speechmusic_proc that also copies the 25 features of the analysis frame
// it completes (if any) to `features`; returns 1 when a frame completed.
int ProcWithFeatures(SpeechMusicState* state, const int16_t* samples, int analysis_length,
                     int frame_length, int32_t rate, SpeechMusicResult* result,
                     float* features);

// One network step on 25 features with the recurrent state `gru` (24
// values, updated); returns the output probability.
float NetworkStep(const SpeechMusicNetwork& net, const float* features, float* gru);

float FastAtan2(float y, float x);
float TanhApprox(float x);
float SigmoidApprox(float x);

// Fixed tables.
const float* AnalysisWindow();  // 240
const int* BandEdges();         // 19
const float* CepstralMatrix();  // 8 x 16, row major
const float* FeatureBias();     // 9
const float* TanhTable();       // 201

}  // namespace speech_music
