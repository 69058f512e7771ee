/*
 * Converts 16-bit blocks between sample rates with a four-tap cubic kernel. CubicResampler_Process
 * handles one channel: it appends the block to the history in `line`, then weights four
 * neighbouring samples per output with rows of a table that BuildTable fills and later blocks of
 * the same length reuse. FrameResampler splits stereo input, runs each side through its own state,
 * and interleaves or averages the results. Rates must be set before the first block, since a
 * zeroed state is refused.
 */
#include "audio/common/frame_resampler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kHistory = 8;

// Q13 maps 1.0 to 8192, so int16_t has ample room for weights that never exceed 1.
int16_t RoundQ13(float w) { return static_cast<int16_t>(std::round(w * 8192.0f)); }

// Output count of a block of `n` samples; -1 when the rates are unusable.
long OutputCount(const CubicResamplerState* s, int n) {
  // Written as negated comparisons so that NaN is refused as well. A freshly created state has
  // zero rates and also ends here.
  if (!(s->input_rate > 0.0f) || !(s->output_rate > 0.0f)) return -1;
  const float ratio = s->input_rate / s->output_rate;
  const float count = static_cast<float>(n) / ratio;
  if (!(count < 1e9f)) return -1;
  // Truncates, and the lost fraction is not carried into the next block: 470 samples at 48000 ->
  // 44100 give 431.8, so 431.
  return static_cast<long>(count);
}

// Fills one row per output sample. The caller must keep `out_count` within kCubicMaxOutput, as
// nothing is checked here.
void BuildTable(CubicResamplerState* s, uint32_t out_count) {
  const float ratio = s->input_rate / s->output_rate;
  for (uint32_t i = 0; i < out_count; ++i) {
    // Lines up sample centres rather than sample starts. For 16000 -> 44100 the first position is
    // 0.5 * 0.363 - 0.5 = -0.32, so k = -1 and t = 0.68.
    const float x = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
    const float k = std::floor(x);
    const float t = x - k;
    const float u = t + 1.0f;
    const float v = 1.0f - t;
    // Cubic convolution with a = -0.75: the outer branch for distance 1 + t, the inner one for t
    // and 1 - t. At t = 0.5 the weights are -768, 4864, 4864, -768, which add up to 8192; at t = 0
    // only w1 remains and the sample is copied.
    const float w0 = ((-0.75f * u + 3.75f) * u - 6.0f) * u + 3.0f;
    const float w1 = (1.25f * t - 2.25f) * t * t + 1.0f;
    const float w2 = (1.25f * v - 2.25f) * v * v + 1.0f;
    // Taken as the remainder so that the weights sum to one before rounding.
    const float w3 = 1.0f - w0 - w1 - w2;
    int16_t* e = s->table[i];
    e[0] = static_cast<int16_t>(k);
    e[1] = RoundQ13(w0);
    e[2] = RoundQ13(w1);
    e[3] = RoundQ13(w2);
    e[4] = RoundQ13(w3);
  }
  s->table_valid = 1;
}

}  // namespace

// calloc supplies the silent history, the invalid table and the unset rates that the first Process
// call relies on. Returns null when memory runs out.
CubicResamplerState* CubicResampler_Create(uint32_t flag) {
  auto* s = static_cast<CubicResamplerState*>(std::calloc(1, sizeof(CubicResamplerState)));
  if (s != nullptr) s->flag = flag;
  return s;
}

// Stores the rates without judging them; OutputCount turns zero or negative ones away when a block
// arrives.
int CubicResampler_SetRates(CubicResamplerState* state, int input_rate, int output_rate) {
  if (state == nullptr) return -1;
  state->input_rate = static_cast<float>(input_rate);
  state->output_rate = static_cast<float>(output_rate);
  return 0;
}

int CubicResampler_Process(int16_t* output, uint32_t& output_count, const int16_t* input,
                           int input_count, CubicResamplerState* state) {
  const long count = state == nullptr ? -1 : OutputCount(state, input_count);
  // Everything is checked before the state is touched, so a refused block leaves history and table
  // as they were.
  if (count < 0 || input_count < 0 || input_count > kCubicMaxInput || count > kCubicMaxOutput ||
      (input_count > 0 && input == nullptr) || (count > 0 && output == nullptr)) {
    output_count = 0;
    return -1;
  }
  const uint32_t n = static_cast<uint32_t>(input_count);
  const uint32_t out_count = static_cast<uint32_t>(count);
  output_count = out_count;
  int16_t* line = state->line;
  // New samples go behind the n + 8 already held. At the largest block this ends at 8 + 2 * 7678 =
  // 15364, exactly the size of `line`. The input is read in full before any output is written.
  if (n > 0) std::memcpy(line + kHistory + n, input, n * sizeof(int16_t));
  // Slides down by n, so the new block starts at line[8] and, with equal block lengths, the last
  // eight samples of the previous one precede it. The ranges overlap, hence memmove.
  std::memmove(line, line + n, (n + kHistory) * sizeof(int16_t));
  if (n != state->last_input_length) {
    state->last_input_length = n;
    state->table_valid = 0;
  }
  if (state->table_valid == 0 && out_count >= 1) BuildTable(state, out_count);
  for (uint32_t i = 0; i < out_count; ++i) {
    const int16_t* e = state->table[i];
    // The +3 delays the signal by four samples: at k = 0 the main tap p[1] is line[4], while the
    // block starts at line[8]. k runs from -1 to n - 1, so reads stay within line[2] to line[n +
    // 5].
    const int16_t* p = line + e[0] + 3;
    // 4096 is half of 8192 and rounds to nearest. The negative lobes can overshoot the 16-bit
    // range, which is why the next line clamps.
    const int32_t y = (e[1] * p[0] + e[2] * p[1] + e[3] * p[2] + e[4] * p[3] + 4096) >> 13;
    output[i] = y >= 32767 ? 32767 : (y < -32767 ? -32768 : static_cast<int16_t>(y));
  }
  return 0;
}

// Clears the caller's pointer, so a second call only frees null, which does nothing.
void CubicResampler_Free(CubicResamplerState*& state) {
  std::free(state);
  state = nullptr;
}

namespace audio_process {

// A failed allocation is not reported here; it leaves a null state, for which Process returns -1.
FrameResampler::FrameResampler(int input_rate, int output_rate, int input_channels)
    : channels_(input_channels) {
  state0_ = CubicResampler_Create(0);
  CubicResampler_SetRates(state0_, input_rate, output_rate);
  if (input_channels == 2) {
    state1_ = CubicResampler_Create(0);
    CubicResampler_SetRates(state1_, input_rate, output_rate);
  }
}

FrameResampler::~FrameResampler() {
  CubicResampler_Free(state0_);
  CubicResampler_Free(state1_);
  std::free(left_in_);
  std::free(right_in_);
  std::free(left_out_);
  std::free(right_out_);
}

int FrameResampler::Process(const int16_t* input, int input_count, int16_t* output,
                            int output_capacity, int output_channels, uint32_t& output_count) {
  if (output_channels != 1 && output_channels != 2) return -1;
  if (channels_ != 1 && channels_ != 2) return -1;
  if (state0_ == nullptr || (channels_ == 2 && state1_ == nullptr)) return -1;
  if (input_count < 0 || output_capacity < 0) return -1;
  const int frames = input_count / channels_;
  const long count = OutputCount(state0_, frames);
  // Checked before converting, because CubicResampler_Process knows no capacity. 160 frames at
  // 16000 -> 44100 make 441, so stereo output needs 882 samples.
  if (count < 0 || count * output_channels > output_capacity) return -1;

  if (channels_ == 1) {
    uint32_t converted = 0;
    const int r = CubicResampler_Process(output, converted, input, frames, state0_);
    if (r != 0) return r;
    if (output_channels == 2) {
      // Runs backwards because the samples are spread within one buffer; going forwards, output[1]
      // would be overwritten before it is read.
      for (long i = static_cast<long>(converted) - 1; i >= 0; --i) {
        output[2 * i] = output[i];
        output[2 * i + 1] = output[i];
      }
      converted *= 2;
    }
    output_count = converted;
    return 0;
  }

  // Two input channels: the output side also holds a whole converted block,
  // which half the capacity does not cover when the output is mono.
  const int in_need = input_count / 2;
  const int out_need = static_cast<int>(count) > output_capacity / 2 ? static_cast<int>(count)
                                                                      : output_capacity / 2;
  // The scratch buffers only grow and are replaced in pairs. Their old contents are not needed, so
  // free and malloc suffice.
  if (in_need > input_capacity_ || left_in_ == nullptr) {
    std::free(left_in_);
    std::free(right_in_);
    // At least one element, since malloc(0) may return null and would look like a failure.
    input_capacity_ = in_need > 0 ? in_need : 1;
    left_in_ = static_cast<int16_t*>(std::malloc(input_capacity_ * sizeof(int16_t)));
    right_in_ = static_cast<int16_t*>(std::malloc(input_capacity_ * sizeof(int16_t)));
  }
  if (out_need > output_capacity_ || left_out_ == nullptr) {
    std::free(left_out_);
    std::free(right_out_);
    output_capacity_ = out_need > 0 ? out_need : 1;
    left_out_ = static_cast<int16_t*>(std::malloc(output_capacity_ * sizeof(int16_t)));
    right_out_ = static_cast<int16_t*>(std::malloc(output_capacity_ * sizeof(int16_t)));
  }
  if (left_in_ == nullptr || right_in_ == nullptr || left_out_ == nullptr ||
      right_out_ == nullptr) {
    return -1;
  }
  for (int i = 0; i < frames; ++i) {
    left_in_[i] = input[2 * i];
    right_in_[i] = input[2 * i + 1];
  }
  uint32_t left_count = 0;
  uint32_t right_count = 0;
  // The | evaluates both calls, so both channels advance even if one is refused, and -1 from
  // either gives -1. Rates and frame count are the same for both, so left_count stands for either
  // side.
  const int r = CubicResampler_Process(left_out_, left_count, left_in_, frames, state0_) |
                CubicResampler_Process(right_out_, right_count, right_in_, frames, state1_);
  if (output_channels == 1) {
    for (uint32_t i = 0; i < left_count; ++i) {
      // The sum is formed in int, so it cannot overflow, and the shift rounds down: -995 becomes
      // -498.
      output[i] = static_cast<int16_t>((left_out_[i] + right_out_[i]) >> 1);
    }
    output_count = left_count;
  } else {
    for (uint32_t i = 0; i < left_count; ++i) {
      output[2 * i] = left_out_[i];
      output[2 * i + 1] = right_out_[i];
    }
    output_count = 2 * left_count;
  }
  return r;
}

}  // namespace audio_process
