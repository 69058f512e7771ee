// Caller frames through the echo canceller's core and through the adaptive
// echo filter with its post-filter. The first byte chooses the rate, the
// linear stage and the post-filter's residual mode; the rest are 16-bit
// samples, taken in turn as far and near end, repeated to at least a second.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "apm/aec/aec_core.h"
#include "apm/aec/mdf.h"
#include "apm/aec/post_filter.h"
#include "apm/dsp/apm_log.h"

namespace {

// Feeds one byte string through two separate set-ups and looks for crashes and non-finite output.
// The first is a complete canceller core, run in 160-sample frames, whose float output in each
// active band must stay finite or the process traps. The second joins an echo filter and a
// post-filter by hand and runs them in 128-sample frames. Both draw on the same sample source, and
// the read position restarts at zero for the second.
void Quiet(const char*, int) {}

// Wraps around the input, so `samples` must be at least 1; the size check in the caller ensures 2.
// With 5 bytes, position 3 wraps to sample 1, bytes 3 and 4. The copy avoids an unaligned 16-bit
// read.
int16_t Sample(const uint8_t* data, size_t samples, size_t at) {
  uint16_t v;
  std::memcpy(&v, data + 1 + 2 * (at % samples), 2);
  return static_cast<int16_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  apm_set_log_callback(Quiet);
  constexpr int kRates[] = {8000, 16000, 32000, 48000};
  constexpr int kModes[] = {0, 3, 5, 6};
  // Bits 0-1 pick the rate, bit 2 the linear stage and bits 3-4 the mode: byte 13 gives 16000, 1
  // and mode 3.
  const int rate = kRates[data[0] % 4];
  const int speex = (data[0] >> 2) & 1;
  const int mode = kModes[(data[0] >> 3) % 4];
  const size_t samples = (size - 1) / 2;
  const size_t total = samples > 16000 ? samples : 16000;

  AecCore* core = AecCore_Create();
  if (core == nullptr) return 0;
  AecCore_Init(core, rate);
  AecCore_EnableSpeex(core, speex);
  AecCore_SetConfig(core, mode, 1, 0);
  // The 8000 case is separate because 8000 / 16000 would give zero bands.
  const int bands = rate == 8000 ? 1 : rate / 16000;
  std::vector<float> near[3], out[3];
  for (int b = 0; b < 3; ++b) {
    near[b].resize(160);
    out[b].resize(160);
  }
  const float* np[3] = {near[0].data(), near[1].data(), near[2].data()};
  float* op[3] = {out[0].data(), out[1].data(), out[2].data()};
  std::vector<float> far(160);
  size_t at = 0;
  for (size_t frame = 0; frame * 160 * 2 < total; ++frame) {
    for (int i = 0; i < 160; ++i) {
      far[static_cast<size_t>(i)] = Sample(data, samples, at++);
      for (int b = 0; b < bands; ++b) near[b][static_cast<size_t>(i)] = Sample(data, samples, at++);
    }
    AecCore_BufferFarendBlock(core, far.data());
    AecCore_SetSystemDelay(core, AecCore_SystemDelay(core) + 128);
    AecCore_ProcessFrames(core, np, bands, 160, static_cast<int>(data[0]) * 4, op);
    for (int b = 0; b < bands; ++b) {
      for (float v : out[b]) {
        if (!std::isfinite(v)) __builtin_trap();
      }
    }
  }
  AecCore_Free(core);

  SpeexEchoFilter* mdf = speex_echo_create(128, 5376, 1, 1);
  SpeexPostFilter* post = speex_preprocess_create(128, 16000);
  if (mdf != nullptr && post != nullptr) {
    speex_preprocess_ctl(post, SPEEX_PREPROCESS_SET_ECHO_STATE, mdf);
    int32_t m = mode;
    speex_preprocess_ctl(post, SPEEX_PREPROCESS_SET_RESIDUAL_MODE, &m);
    speex_echo_ctl(mdf, SPEEX_ECHO_SET_NLP_MODE, &m);
    int16_t f[128], n[128], o[128];
    at = 0;
    for (size_t frame = 0; frame * 128 * 2 < total; ++frame) {
      for (int i = 0; i < 128; ++i) {
        f[i] = Sample(data, samples, at++);
        n[i] = Sample(data, samples, at++);
      }
      int32_t index = 0;
      speex_echo_process(mdf, n, f, o, &index);
      speex_preprocess_process(post, o);
    }
  }
  // The post-filter was handed the echo filter's pointer, so it goes first.
  speex_preprocess_destroy(post);
  speex_echo_destroy(mdf);
  return 0;
}
