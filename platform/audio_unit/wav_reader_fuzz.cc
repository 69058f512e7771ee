// WAV files for the microphone: opened from memory with any rate and channel
// count, then read in I/O cycles past the end, looping.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_unit/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::WavReader reader;
  std::string error;
  if (!reader.OpenMemory(data, size, 0, 0, &error)) return 0;
  constexpr size_t kFrames = 480;
  std::vector<int16_t> cycle(kFrames * static_cast<size_t>(reader.channels()));
  for (int i = 0; i < 4; ++i) {
    if (reader.Read(cycle.data(), kFrames, /*loop=*/true) > kFrames) __builtin_trap();
  }
  return 0;
}
