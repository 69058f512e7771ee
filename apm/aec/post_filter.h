#pragma once
// Post-filter of the adaptive echo filter: a spectral gain on a 24-band
// Bark-scale bank with 50 % overlapped analysis and synthesis, whose
// interference is the residual echo the attached echo filter reports. An
// automatic gain control and a voice-activity decision are built in, off by
// default.
#include <cstdint>

struct SpeexPostFilter;
struct SpeexEchoFilter;

// Requests of speex_preprocess_ctl; ptr points at an int32 unless said.
enum SpeexPreprocessRequest : int {
  SPEEX_PREPROCESS_SET_DENOISE = 0,
  SPEEX_PREPROCESS_GET_DENOISE = 1,
  SPEEX_PREPROCESS_SET_AGC = 2,
  SPEEX_PREPROCESS_GET_AGC = 3,
  SPEEX_PREPROCESS_SET_VAD = 4,
  SPEEX_PREPROCESS_GET_VAD = 5,
  SPEEX_PREPROCESS_SET_AGC_LEVEL = 6,  // float
  SPEEX_PREPROCESS_GET_AGC_LEVEL = 7,  // float
  SPEEX_PREPROCESS_SET_DEREVERB = 8,
  SPEEX_PREPROCESS_GET_DEREVERB = 9,
  SPEEX_PREPROCESS_SET_DEREVERB_LEVEL = 10,
  SPEEX_PREPROCESS_GET_DEREVERB_LEVEL = 11,
  SPEEX_PREPROCESS_SET_DEREVERB_DECAY = 12,
  SPEEX_PREPROCESS_GET_DEREVERB_DECAY = 13,
  SPEEX_PREPROCESS_SET_PROB_START = 14,  // percent
  SPEEX_PREPROCESS_GET_PROB_START = 15,
  SPEEX_PREPROCESS_SET_PROB_CONTINUE = 16,
  SPEEX_PREPROCESS_GET_PROB_CONTINUE = 17,
  SPEEX_PREPROCESS_SET_NOISE_SUPPRESS = 18,
  SPEEX_PREPROCESS_GET_NOISE_SUPPRESS = 19,
  SPEEX_PREPROCESS_SET_ECHO_SUPPRESS = 20,
  SPEEX_PREPROCESS_GET_ECHO_SUPPRESS = 21,
  SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE = 22,
  SPEEX_PREPROCESS_GET_ECHO_SUPPRESS_ACTIVE = 23,
  SPEEX_PREPROCESS_SET_ECHO_STATE = 24,  // SpeexEchoFilter*
  SPEEX_PREPROCESS_GET_ECHO_STATE = 25,  // SpeexEchoFilter**
  SPEEX_PREPROCESS_SET_AGC_INCREMENT = 26,
  SPEEX_PREPROCESS_GET_AGC_INCREMENT = 27,
  SPEEX_PREPROCESS_SET_AGC_DECREMENT = 28,
  SPEEX_PREPROCESS_GET_AGC_DECREMENT = 29,
  SPEEX_PREPROCESS_SET_AGC_MAX_GAIN = 30,
  SPEEX_PREPROCESS_GET_AGC_MAX_GAIN = 31,
  SPEEX_PREPROCESS_GET_AGC_LOUDNESS = 33,
  SPEEX_PREPROCESS_GET_AGC_GAIN = 35,
  SPEEX_PREPROCESS_GET_PSD_SIZE = 37,
  SPEEX_PREPROCESS_GET_PSD = 39,  // int32[ps size]
  SPEEX_PREPROCESS_GET_NOISE_PSD_SIZE = 41,
  SPEEX_PREPROCESS_GET_NOISE_PSD = 43,  // int32[ps size]
  SPEEX_PREPROCESS_GET_PROB = 45,
  SPEEX_PREPROCESS_SET_AGC_TARGET = 46,
  SPEEX_PREPROCESS_GET_AGC_TARGET = 47,
  SPEEX_PREPROCESS_GET_GAIN = 48,  // float** to the per-bin gains applied
  SPEEX_PREPROCESS_SET_RESIDUAL_MODE = 49,
};

// frame_size from 2 to 512 samples, rate from 1 to 192000. Null otherwise
// or when memory is short.
SpeexPostFilter* speex_preprocess_create(int frame_size, int sampling_rate);
void speex_preprocess_destroy(SpeexPostFilter* st);
// Filters frame_size samples in place (one frame of delay); returns the
// voice-activity decision, 1 while it is off.
int speex_preprocess_process(SpeexPostFilter* st, int16_t* frame);
// 0, or -1 with a warning on standard error for an unknown request.
int speex_preprocess_ctl(SpeexPostFilter* st, int request, void* ptr);
