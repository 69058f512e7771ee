// Frames from callers as the network proxy rewrites them: 4-byte length
// prefixes become start codes in place. The rewrite stays inside the buffer
// and changes nothing but whole prefixes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "publish/network_proxy.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  // An exact-size heap copy, so a read or write past the end is caught.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(buf.get(), data, size);
  avcore::LengthPrefixToStartCodes(buf.get(), static_cast<int>(size));
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  for (size_t i = 0; i < size; ++i) {
    if (buf[i] == data[i]) continue;
    // A changed byte lies in a prefix that now reads 00 00 00 01.
    bool in_start_code = false;
    for (size_t j = i >= 3 ? i - 3 : 0; j <= i && !in_start_code; ++j) {
      in_start_code = j + 4 <= size && std::memcmp(buf.get() + j, kStartCode, 4) == 0;
    }
    if (!in_start_code) std::abort();
  }
  return 0;
}
