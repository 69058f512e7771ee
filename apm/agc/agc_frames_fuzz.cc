// Caller frames through the engine with the gain control on: the first
// bytes choose the rate, the channels and the gain control's settings
// (target level, compression gain, limiter, adaptive mode, analog mode and
// microphone level, any values, refused ones included); the rest are 16-bit
// samples handed over in 10 ms frames, repeated to at least 4 s.
#include <cstddef>
#include <cstdint>

#include "apm/corvan_apm.h"
#include "apm/testing/fuzz_capture_frames.h"

namespace {

void Quiet(const char*, int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 8;
  if (size < kHeader) return 0;
  CorvanAP_SetLogCallback(Quiet);
  constexpr int32_t kRates[] = {8000, 16000, 32000, 48000, 44100};
  const int32_t rate = kRates[data[0] % 5];
  const int channels = 1 + (data[0] >> 4) % 2;
  CorvanAPHandle* h = CorvanAP_Create(0, data[1] & 1, 1, 0);
  if (h == nullptr) return 0;
  if (CorvanAP_Init(h, channels, 0, rate, rate, rate) != 0) __builtin_trap();
  const int32_t target = static_cast<int8_t>(data[2]);
  const int32_t gain = static_cast<int8_t>(data[3]);
  const uint8_t limiter = data[4] % 3;
  const int32_t adaptive = data[5] % 8;
  const int32_t agc_mode = 1 + data[1] % 3;
  const int16_t mic = static_cast<int16_t>(data[6]);
  CorvanAP_SetConfig(h, 302, &agc_mode);
  CorvanAP_SetConfig(h, 303, &target);
  CorvanAP_SetConfig(h, 304, &gain);
  CorvanAP_SetConfig(h, 305, &limiter);
  CorvanAP_SetConfig(h, 306, &adaptive);
  CorvanAP_SetConfig(h, 307, &mic);
  const size_t frame = static_cast<size_t>(rate / 100) * static_cast<size_t>(channels);
  apm_fuzz::FeedCaptureFrames(h, data, size, kHeader, frame, 400);
  CorvanAP_Destroy(h);
  return 0;
}
