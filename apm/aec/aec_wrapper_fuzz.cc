// Caller frames through the echo canceller wrapper. The first byte chooses
// the rate and the NLP mode, the second the delay-agnostic, hardware and
// skew settings, the reported delay and whether frames of a wrong length
// are offered; the rest are 16-bit samples, taken in turn as far and near
// end, repeated to at least a second.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "apm/aec/aec_wrapper.h"
#include "apm/dsp/apm_log.h"

namespace {

void Quiet(const char*, int) {}

float Sample(const uint8_t* data, size_t samples, size_t at) {
  uint16_t v;
  std::memcpy(&v, data + 2 + 2 * (at % samples), 2);
  return static_cast<float>(static_cast<int16_t>(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  apm_set_log_callback(Quiet);
  constexpr int kRates[] = {8000, 16000, 32000, 48000};
  const int rate = kRates[data[0] % 4];
  const int mode = (data[0] >> 2) % 7;
  const int agnostic = data[1] & 1 ? 3 : 0;
  const int hardware = (data[1] >> 1) & 1;
  const int skew_mode = (data[1] >> 2) & 1;
  const int extended = ((data[1] >> 3) & 1) ^ 1;
  const int16_t delay = static_cast<int16_t>((data[1] >> 4) * 50 - 100);
  const size_t samples = (size - 2) / 2;
  const size_t total = samples > 32000 ? samples : 32000;

  AecWrapper* aec = Aec_Create();
  if (aec == nullptr) return 0;
  if (Aec_Init(aec, rate, mode, 1) == 0) {
    Aec_set_config(aec, mode, skew_mode, 1, 1);
    Aec_SetEnableSpeex(aec, 1);
    Aec_SetExtendedFilter(aec, extended);
    Aec_SetDelayAgnostic(aec, agnostic);
    IsHardAecUsed(aec, hardware);
    const int bands = rate == 8000 ? 1 : rate / 16000;
    const int band_len = rate == 8000 ? 80 : 160;
    std::vector<float> far(static_cast<size_t>(band_len) + 10);
    std::vector<float> near(3 * 170), out(3 * 170);
    const float* np[3] = {near.data(), near.data() + 170, near.data() + 340};
    float* op[3] = {out.data(), out.data() + 170, out.data() + 340};
    size_t at = 0;
    for (size_t frame = 0; frame * static_cast<size_t>(band_len) * 2 < total; ++frame) {
      // Now and then a frame of a wrong length.
      const int len = (data[1] & 0x80) && frame % 37 == 5 ? band_len + 10 : band_len;
      for (int i = 0; i < len; ++i) {
        far[static_cast<size_t>(i)] = Sample(data, samples, at++);
        for (int b = 0; b < bands; ++b) near[static_cast<size_t>(170 * b + i)] = Sample(data, samples, at++);
      }
      Aec_BufferFarend(aec, far.data(), len);
      Aec_ProcessNearend(aec, np, bands, op, len * bands, delay, static_cast<int32_t>(frame % 7));
      for (int b = 0; b < bands; ++b) {
        for (int i = 0; i < band_len; ++i) {
          if (!std::isfinite(out[static_cast<size_t>(170 * b + i)])) __builtin_trap();
        }
      }
      AecMetrics m;
      Aec_GetMetrics(aec, &m);
    }
  }
  Aec_Destory(aec);
  return 0;
}
