/*
 * Serves fixed process-wide audio settings and picks the encoder sample rate from a mode and a
 * flag.
 */
#include "foundation/utils/audio_runtime_config.h"

#include <atomic>

#include "foundation/rtc_base/logging.h"

namespace {
std::atomic<int> h5_compatible_flag{0};
}  // namespace

const AudioRuntimeConfig& GetAudioRuntimeConfig() {
  static const AudioRuntimeConfig config;
  return config;
}

int GetH5CompatibleFlag() {
  const int flag = h5_compatible_flag.load(std::memory_order_relaxed);
  RTC_LOG(LS_VERBOSE) << "check _h5_compatible_flag :" << flag;
  return flag;
}

int GetEncoderSampleRate(int mode) {
  // The flag outranks the mode: with it set, even mode 0 gives 48000.
  if (GetH5CompatibleFlag() != 0 || (mode >= 16 && mode <= 19)) return 48000;
  return mode != 0 ? 16000 : 8000;
}
