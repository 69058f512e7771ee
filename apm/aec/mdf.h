#pragma once
// Adaptive echo filter: a multidelay block frequency-domain filter in floating
// point. The far end (loudspeaker) and the near end (microphone) arrive as
// 16-bit frames; the filter predicts the echo of the far end in the near end
// and outputs the difference. Each frame is one filter block; the filter has
// M blocks, transforms two frames at a time and constrains block 0 and one
// further block per frame back to a causal response.
#include <cstdint>

struct SpeexEchoFilter;

// Requests of speex_echo_ctl; ptr points at an int32 unless said.
enum SpeexEchoRequest : int {
  SPEEX_ECHO_GET_FRAME_SIZE = 3,
  SPEEX_ECHO_SET_SAMPLING_RATE = 24,
  SPEEX_ECHO_GET_SAMPLING_RATE = 25,
  SPEEX_ECHO_GET_IMPULSE_RESPONSE_SIZE = 27,
  SPEEX_ECHO_GET_IMPULSE_RESPONSE = 29,  // int32[frame size x M]
  SPEEX_ECHO_GET_LEAK = 30,              // float
  SPEEX_ECHO_GET_RESET_FLAG = 31,        // int16
  SPEEX_ECHO_GET_ADAPTED = 32,           // int16
  SPEEX_ECHO_GET_BLOCK_INDEX = 33,
  SPEEX_ECHO_GET_RESET_COUNT = 34,
  SPEEX_ECHO_GET_FAR = 35,               // float* (the pre-emphasised far end)
  SPEEX_ECHO_SET_BLOCKS = 36,            // clamped to 1 .. the M of creation
  SPEEX_ECHO_SET_LOUD_COUNTDOWN = 37,
  SPEEX_ECHO_GET_LOUD_FLAG = 38,
  SPEEX_ECHO_SET_NLP_MODE = 39,
};

// frame_size a power of two from 2 to 128; M = (frame_size + filter_length
// - 1) / frame_size blocks. Null for other sizes, no channels, or when
// memory is short. Fills the kernel table on first use.
SpeexEchoFilter* speex_echo_create(int frame_size, int filter_length, int mics, int speakers);
void speex_echo_destroy(SpeexEchoFilter* st);
// Forgets the filter: weights, far spectra, adaptation state and the
// residual analysis' coherences; histories and statistics are kept.
void speex_echo_reset(SpeexEchoFilter* st);
// near and out: mics x frame_size interleaved samples; far: speakers x
// frame_size. out must not alias near or far. *block_index receives the
// index of the strongest filter block.
void speex_echo_process(SpeexEchoFilter* st, const int16_t* near, const int16_t* far, int16_t* out,
                        int32_t* block_index);
// Residual echo power spectrum (frame_size + 1 bins) from the echo estimate
// of the last two frames.
void speex_echo_residual(SpeexEchoFilter* st, float* residual);
// Copies the echo estimate of the last two frames (pre-emphasised domain)
// and its de-emphasised, rounded form; a null pointer skips that copy.
void speex_echo_histories(SpeexEchoFilter* st, float* echo_out, float* echo_deemph_out);
float speex_echo_presence(SpeexEchoFilter* st);
// 0, or -1 with a warning on standard error for an unknown request.
int speex_echo_ctl(SpeexEchoFilter* st, int request, void* ptr);

// Residual echo analysis run after a processed frame: writes frame_size + 1
// residual echo powers per bin. `frame` is not read; `noise` is the
// post-filter's noise estimate per bin.
void speex_echo_residual_analysis(SpeexEchoFilter* st, float* residual, const int16_t* frame,
                                  const float* noise);
