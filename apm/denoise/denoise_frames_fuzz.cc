// Caller frames through the engine with noise suppression: the first byte
// chooses the rate, the second the block mode and policy; the rest are
// 16-bit samples handed over in 10 ms frames.
#include <cstddef>
#include <cstdint>

#include "apm/corvan_apm.h"
#include "apm/testing/fuzz_capture_frames.h"

namespace {

void Quiet(const char*, int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  CorvanAP_SetLogCallback(Quiet);
  constexpr int32_t kRates[] = {8000, 16000, 32000, 48000};
  const int32_t rate = kRates[data[0] % 4];
  uint8_t block_mode = data[1] & 1;
  int32_t policy = (data[1] >> 1) % 4;
  CorvanAPHandle* h = CorvanAP_Create(0, 1, 0, 0);
  if (h == nullptr) return 0;
  if (CorvanAP_Init(h, 1, 0, rate, rate, rate) != 0) __builtin_trap();
  CorvanAP_SetConfig(h, 203, &block_mode);
  CorvanAP_SetConfig(h, 202, &policy);
  const size_t frame = static_cast<size_t>(rate / 100);
  // At least a second of audio: the input repeats.
  apm_fuzz::FeedCaptureFrames(h, data, size, 2, frame, 100, true);
  CorvanAP_Destroy(h);
  return 0;
}
