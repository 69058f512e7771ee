#pragma once
// The bytes of a 16-bit PCM WAV file, for tests that write their own input.
#include <cstdint>
#include <cstring>
#include <vector>

namespace avcore {
namespace testing {

// `pcm` interleaved over `channels`.
inline std::vector<uint8_t> WavBytes(const std::vector<int16_t>& pcm, int rate, int channels) {
  std::vector<uint8_t> out;
  auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const auto data_size = static_cast<uint32_t>(pcm.size() * 2);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put(36 + data_size, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(16, 4);
  put(1, 2);
  put(static_cast<uint32_t>(channels), 2);
  put(static_cast<uint32_t>(rate), 4);
  put(static_cast<uint32_t>(rate * channels * 2), 4);
  put(static_cast<uint32_t>(channels * 2), 2);
  put(16, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put(data_size, 4);
  const size_t at = out.size();
  out.resize(at + data_size);
  if (data_size > 0) std::memcpy(out.data() + at, pcm.data(), data_size);
  return out;
}

}  // namespace testing
}  // namespace avcore
