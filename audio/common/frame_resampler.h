#pragma once
// Cubic-convolution sample-rate and channel conversion of interleaved 16-bit
// blocks, one state per channel with eight samples of history.
#include <cstdint>

constexpr int kCubicMaxInput = 7678;
constexpr int kCubicMaxOutput = 7680;

struct CubicResamplerState {
  uint32_t last_input_length;
  uint32_t table_valid;
  int16_t line[15364];
  int16_t table[kCubicMaxOutput][5];  // k, then four Q13 weights
  float input_rate;
  float output_rate;
  uint32_t flag;
};

CubicResamplerState* CubicResampler_Create(uint32_t flag);
int CubicResampler_SetRates(CubicResamplerState* state, int input_rate, int output_rate);
// Converts one block of one channel. -1 (output count 0, state untouched)
// when the block exceeds kCubicMaxInput samples or would give more than
// kCubicMaxOutput, or for a null state or rates not set.
int CubicResampler_Process(int16_t* output, uint32_t& output_count, const int16_t* input,
                           int input_count, CubicResamplerState* state);
void CubicResampler_Free(CubicResamplerState*& state);

namespace audio_process {

class FrameResampler {
 public:
  FrameResampler(int input_rate, int output_rate, int input_channels);
  ~FrameResampler();
  FrameResampler(const FrameResampler&) = delete;
  FrameResampler& operator=(const FrameResampler&) = delete;

  // `input_count` counts all channels; `output_capacity` is in samples. 0 on
  // success; -1 for an unsupported channel combination (output count
  // untouched), a refused block, or an output that would not fit.
  int Process(const int16_t* input, int input_count, int16_t* output, int output_capacity,
              int output_channels, uint32_t& output_count);

 private:
  int channels_;
  CubicResamplerState* state0_ = nullptr;
  CubicResamplerState* state1_ = nullptr;
  int input_capacity_ = 0;
  int output_capacity_ = 0;
  int16_t* left_in_ = nullptr;
  int16_t* right_in_ = nullptr;
  int16_t* left_out_ = nullptr;
  int16_t* right_out_ = nullptr;
};

}  // namespace audio_process
