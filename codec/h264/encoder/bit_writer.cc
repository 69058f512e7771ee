/*
 * Builds the table of ue(v) code lengths for values 0 to 255 that BsWriteUE uses for its short
 * path. The lengths are computed at compile time, so the exported array needs no start-up code
 * before use.
 */
#include "codec/h264/encoder/bit_writer.h"

#include <array>

namespace VaroEnc {
namespace {

constexpr std::array<uint32_t, 256> MakeUeLengths() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t v = i + 1;
    uint32_t log2 = 0;
    // Counts the halvings down to 1, which is floor(log2(i + 1)). For i = 4, 5 goes to 2 and 1, so
    // log2 is 2 and the length 5.
    while (v > 1) {
      v >>= 1;
      ++log2;
    }
    t[i] = 2 * log2 + 1;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kUeLengths = MakeUeLengths();

}  // namespace

const uint32_t g_kuiCavlcBitsUe[256] = {
#define UE_ROW(b)                                                                                  \
  kUeLengths[b + 0], kUeLengths[b + 1], kUeLengths[b + 2], kUeLengths[b + 3], kUeLengths[b + 4], \
      kUeLengths[b + 5], kUeLengths[b + 6], kUeLengths[b + 7]
    UE_ROW(0),   UE_ROW(8),   UE_ROW(16),  UE_ROW(24),  UE_ROW(32),  UE_ROW(40),  UE_ROW(48),  UE_ROW(56),
    UE_ROW(64),  UE_ROW(72),  UE_ROW(80),  UE_ROW(88),  UE_ROW(96),  UE_ROW(104), UE_ROW(112), UE_ROW(120),
    UE_ROW(128), UE_ROW(136), UE_ROW(144), UE_ROW(152), UE_ROW(160), UE_ROW(168), UE_ROW(176), UE_ROW(184),
    UE_ROW(192), UE_ROW(200), UE_ROW(208), UE_ROW(216), UE_ROW(224), UE_ROW(232), UE_ROW(240), UE_ROW(248),
#undef UE_ROW
};

}  // namespace VaroEnc
