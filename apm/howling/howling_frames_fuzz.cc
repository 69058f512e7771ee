// Caller frames through the engine with howling detection on: the first
// bytes choose the rate, the channels and the work mode (any value, refused
// ones included); the rest are 16-bit samples handed over in 10 ms frames,
// repeated to at least 4 s.
#include <cstddef>
#include <cstdint>

#include "apm/corvan_apm.h"
#include "apm/testing/fuzz_capture_frames.h"

namespace {

void Quiet(const char*, int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 4;
  if (size < kHeader) return 0;
  CorvanAP_SetLogCallback(Quiet);
  constexpr int32_t kRates[] = {8000, 16000, 32000, 48000, 44100};
  const int32_t rate = kRates[data[0] % 5];
  const int channels = 1 + (data[0] >> 4) % 2;
  CorvanAPHandle* h = CorvanAP_Create(0, data[1] & 1, (data[1] >> 1) & 1, 1);
  if (h == nullptr) return 0;
  if (CorvanAP_Init(h, channels, 0, rate, rate, rate) != 0) __builtin_trap();
  const int32_t mode = static_cast<int8_t>(data[2]);
  CorvanAP_SetConfig(h, 403, &mode);
  const size_t frame = static_cast<size_t>(rate / 100) * static_cast<size_t>(channels);
  apm_fuzz::FeedCaptureFrames(h, data, size, kHeader, frame, 400);
  CorvanAP_Destroy(h);
  return 0;
}
