// Caller keys and blocks through the string-keyed voice changer: the first
// bytes choose the format and a block length, then up to four "key value"
// settings separated by 0xFF; the rest are 16-bit samples.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/effects/aem_log.h"
#include "audio/effects/audio_voicechange.h"

namespace {

void Quiet(const char*, int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bytes 0 to 3 are read unconditionally below, so a shorter input stops here.
  if (size < 4) return 0;
  aem_set_log_callback(Quiet);
  constexpr int32_t kRates[] = {8000, 16000, 24000, 32000, 44100, 48000, 22050};
  const int32_t rate = kRates[data[0] % 7];
  const int32_t channels = 1 + (data[0] >> 4) % 3;  // 3 is refused
  vc_channel_memory* vc = nullptr;
  if (audio_voicechange_create(&vc) != 0) return 0;
  const float pitch = static_cast<float>(static_cast<int8_t>(data[1])) / 8;
  // Byte 2 does double duty: an odd value gives the tempo, from -63.5 to 63.5 %, and its top bit
  // is also the settings flag, so a negative tempo comes with flag 1.
  const float tempo = (data[2] & 1) ? static_cast<float>(static_cast<int8_t>(data[2])) / 2 : 0.0f;
  // The result is not checked, so a refused format still goes on to the set and processing calls.
  audio_voicechange_init(vc, channels, rate, data[2] >> 7, tempo, pitch, 0.0f);
  const int32_t count = static_cast<int32_t>(data[3]) * 7 + 1;
  size_t at = 4;
  for (int k = 0; k < 4 && at < size; ++k) {
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + at, 0xFF, size - at));
    const size_t len = end != nullptr ? static_cast<size_t>(end - (data + at)) : size - at;
    // A separator where a setting should start ends the settings; `at` still points at that 0xFF,
    // which becomes part of the samples.
    if (len == 0) break;
    const std::string key(reinterpret_cast<const char*>(data + at + 1), len - 1);
    int32_t out = 0;
    const int result = audio_voicechange_set(vc, key.c_str(), static_cast<int8_t>(data[at]), &out);
    if (result != 0 && result != 10 && result != 6) __builtin_trap();
    at += len + 1;
  }
  // Without a final separator `at` ends at size + 1, hence the comparison before a subtraction
  // that would otherwise wrap around.
  const size_t samples = at < size ? (size - at) / 2 : 0;
  std::vector<int16_t> in(static_cast<size_t>(count)), out(5 * static_cast<size_t>(count));
  for (int call = 0; call < 30 && samples > 0; ++call) {
    for (int32_t i = 0; i < count; ++i) {
      uint16_t v;
      std::memcpy(&v, data + at + 2 * ((static_cast<size_t>(call) * static_cast<size_t>(count) + static_cast<size_t>(i)) % samples), 2);
      in[static_cast<size_t>(i)] = static_cast<int16_t>(v);
    }
    int32_t n = -1;
    const int result = audio_voicechange_proc(vc, in.data(), count, out.data(), &n);
    // n starts at -1, so a success that never writes the count traps too.
    if (result == 0 && (n < 0 || n > 5 * count)) __builtin_trap();
  }
  audio_voicechange_free(vc);
  return 0;
}
