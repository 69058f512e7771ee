// Denoising filters on eight pixels in unsigned 16-bit lanes: every sum
// stays within 256 x 255.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "codec/h264/preprocess/x86/downsample_kernels.h"

namespace VaroVP {

namespace {

inline __m128i Widen8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Bytes q[0..11] in lanes 0..11, the rest 0: the twelve columns the
// filter needs for eight outputs, and nothing past them.
inline __m128i Load12(const uint8_t* q) {
  int32_t iTail;
  std::memcpy(&iTail, q + 8, 4);
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), _mm_cvtsi32_si128(iTail));
}

}  // namespace

// out = (256 c + sum (n - c) w) >> 8, the same value as
// ((256 - sum w) c + sum n w) >> 8: it lies in 0..65280, so 16-bit lanes
// that wrap give it exactly; each (n - c) w is within 8 x 152 in magnitude.
void BilateralLumaFilter8_sse2(uint8_t* p, int32_t iStride) {
  const std::ptrdiff_t s = iStride;
  const __m128i zero = _mm_setzero_si128();
  const __m128i k32 = _mm_set1_epi16(32);
  const __m128i c = Widen8(p);
  // The left neighbours are the centre moved by one lane with p[-1] read
  // alone: the caller has just written p[-8 .. -1], and a wider read across
  // that store would wait for it. Eight-byte reads only elsewhere: nothing
  // past the last neighbour is touched.
  const __m128i left = _mm_insert_epi16(_mm_slli_si128(c, 2), p[-1], 0);
  const __m128i n[8] = {Widen8(p - s - 1), Widen8(p - s), Widen8(p - s + 1), left,
                        Widen8(p + 1),     Widen8(p + s - 1), Widen8(p + s), Widen8(p + s + 1)};
  __m128i acc[2] = {_mm_slli_epi16(c, 8), zero};
  for (int32_t i = 0; i < 8; ++i) {
    const __m128i dn = _mm_sub_epi16(n[i], c);
    const __m128i d = _mm_max_epi16(dn, _mm_sub_epi16(zero, dn));
    const __m128i t = _mm_subs_epu16(k32, d);  // 32 - d, or 0 beyond 32
    const __m128i w = _mm_srli_epi16(_mm_mullo_epi16(t, t), 5);
    acc[i & 1] = _mm_add_epi16(acc[i & 1], _mm_mullo_epi16(dn, w));
  }
  const __m128i out = _mm_srli_epi16(_mm_add_epi16(acc[0], acc[1]), 8);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(out, out));
}

void WaverageChromaFilter8_sse2(uint8_t* p, int32_t iStride) {
  const std::ptrdiff_t s = iStride;
  // The symmetric weights by row distance: outer, inner and centre column.
  static const int16_t kW[3][3] = {{1, 1, 2}, {1, 2, 4}, {2, 4, 20}};
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  for (int32_t dy = -2; dy <= 2; ++dy) {
    const __m128i v = Load12(p + dy * s - 2);
    const __m128i c0 = _mm_unpacklo_epi8(v, zero);
    const __m128i c1 = _mm_unpacklo_epi8(_mm_srli_si128(v, 1), zero);
    const __m128i c2 = _mm_unpacklo_epi8(_mm_srli_si128(v, 2), zero);
    const __m128i c3 = _mm_unpacklo_epi8(_mm_srli_si128(v, 3), zero);
    const __m128i c4 = _mm_unpacklo_epi8(_mm_srli_si128(v, 4), zero);
    const int16_t* w = kW[dy == 0 ? 2 : (dy == -1 || dy == 1) ? 1 : 0];
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_add_epi16(c0, c4), _mm_set1_epi16(w[0])));
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_add_epi16(c1, c3), _mm_set1_epi16(w[1])));
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(c2, _mm_set1_epi16(w[2])));
  }
  const __m128i out = _mm_srli_epi16(sum, 6);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(out, out));
}

}  // namespace VaroVP
