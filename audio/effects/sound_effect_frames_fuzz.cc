// Caller frames through the voice-effect engine: the first bytes choose the
// format, the presets, a tempo change and the block length; the rest are
// 16-bit samples, repeated over half a second of calls.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/effects/aem_log.h"
#include "audio/effects/sound_effect_interface.h"

namespace {

void Quiet(const char*, int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  aem_set_log_callback(Quiet);
  constexpr int32_t kRates[] = {8000, 16000, 24000, 32000, 44100, 48000, 12000};
  const int32_t rate = kRates[data[0] % 7];
  const int32_t channels = 1 + (data[0] >> 4) % 2;
  SoundEffectEngine* e = SoundEffect_Create(rate, channels);
  if (e == nullptr) return 0;
  SoundEffect_SetVoiceChangerPreMode(e, static_cast<int8_t>(data[1]) % 12);
  SoundEffect_SetReverbPreMode(e, static_cast<int8_t>(data[2]) % 10);
  if (data[3] != 0) SoundEffect_SetBeautifyPreMode(e, data[3] % 13);
  if (data[4] != 0) SoundEffect_SetTempoChange(e, static_cast<float>(static_cast<int8_t>(data[4])) * 2);
  // A 10 ms frame, or any length up to past the longest block accepted.
  const int32_t count =
      data[5] == 0 ? rate / 100 * channels : static_cast<int32_t>(data[5]) * 9 * channels + data[6] % 2;
  const size_t samples = (size - 7) / 2;
  std::vector<int16_t> in(static_cast<size_t>(count)), out(2 * static_cast<size_t>(count) + 2);
  for (int call = 0; call < 50 && samples > 0; ++call) {
    for (int32_t i = 0; i < count; ++i) {
      uint16_t v;
      std::memcpy(&v, data + 7 + 2 * ((static_cast<size_t>(call) * static_cast<size_t>(count) + static_cast<size_t>(i)) % samples), 2);
      in[static_cast<size_t>(i)] = static_cast<int16_t>(v);
    }
    int32_t n = -1;
    const int result = SoundEffect_Process(e, in.data(), count, out.data(), &n);
    if (result != 0 && result != -2) __builtin_trap();
    if (result == 0 && (n < 0 || n > 2 * count)) __builtin_trap();
  }
  SoundEffect_Destroy(e);
  return 0;
}
