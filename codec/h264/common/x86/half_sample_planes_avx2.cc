// Whole-row half-sample plane builder on 32-column blocks: byte-pair
// multiply-adds on 256-bit registers, sums kept in column order.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "codec/h264/common/x86/plane_kernels.h"

namespace {

// Bytes lo[N..31] followed by hi[0..N-1], across the two halves.
template <int N>
inline __m256i Align(__m256i hi, __m256i lo) {
  // t holds lo[16..31] then hi[0..15]. The byte align works within each 128-bit half, so t
  // supplies the bytes that must cross the middle. N = 30 gives lo[30], lo[31], hi[0..29].
  const __m256i t = _mm256_permute2x128_si256(lo, hi, 0x21);
  if constexpr (N < 16)
    return _mm256_alignr_epi8(t, lo, N);
  else if constexpr (N == 16)
    return t;
  else
    return _mm256_alignr_epi8(hi, t, N - 16);
}

inline __m256i LoadA(const uint8_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Stream(uint8_t* p, __m256i v) { _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v); }
// The rounding multiply yields (v * 1024 + 16384) >> 15, which equals (v + 16) >> 5 in one step:
// 2464 gives 77.
inline __m256i Round5(__m256i v) { return _mm256_mulhrs_epi16(v, _mm256_set1_epi16(1024)); }

// Each word is a pair of signed byte weights, low byte first, matching the first operand of the
// unpack that feeds the multiply-add.
const int16_t kW01 = static_cast<int16_t>(0xFB01);  // (1, -5)
const int16_t kW23 = static_cast<int16_t>(0x1414);  // (20, 20)
const int16_t kW45 = static_cast<int16_t>(0x01FB);  // (-5, 1)

// Vertical sums of a 32-column block in column order (0..15, 16..31), and
// the rounded vertical samples of the block.
struct Sums {
  __m256i lo, hi;
};

// All six rows use aligned loads, so p and s must be multiples of 32. No pair product sum goes
// beyond -1275..10200, so the saturating multiply-add never clips. The pack undoes the per-half
// unpack and needs no reordering, whereas the sums need the two permutes to reach column order.
inline Sums Vertical(const uint8_t* p, std::ptrdiff_t s, __m256i* pRounded) {
  const __m256i a = LoadA(p - 2 * s), b = LoadA(p - s), c = LoadA(p), d = LoadA(p + s), e = LoadA(p + 2 * s),
                f = LoadA(p + 3 * s);
  const __m256i w01 = _mm256_set1_epi16(kW01), w23 = _mm256_set1_epi16(kW23), w45 = _mm256_set1_epi16(kW45);
  // Per half: columns 0..7 (and 16..23), then 8..15 (and 24..31).
  const __m256i kA = _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), w01),
                                                       _mm256_maddubs_epi16(_mm256_unpacklo_epi8(c, d), w23)),
                                      _mm256_maddubs_epi16(_mm256_unpacklo_epi8(e, f), w45));
  const __m256i kB = _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), w01),
                                                       _mm256_maddubs_epi16(_mm256_unpackhi_epi8(c, d), w23)),
                                      _mm256_maddubs_epi16(_mm256_unpackhi_epi8(e, f), w45));
  *pRounded = _mm256_packus_epi16(Round5(kA), Round5(kB));
  return Sums{_mm256_permute2x128_si256(kA, kB, 0x20), _mm256_permute2x128_si256(kA, kB, 0x31)};
}

// Centre samples of 16 columns from the sums a (16 before), b and c (16
// after), exact as in the 16-column forms.
inline __m256i Centre16(__m256i a, __m256i b, __m256i c) {
  // Offsets are in bytes, two per sum: 28 and 6 select columns -2 and +3, 30 and 4 select -1 and
  // +2, and 2 selects +1.
  const __m256i p1 = _mm256_add_epi16(Align<28>(b, a), Align<6>(c, b));
  const __m256i p2 = _mm256_add_epi16(Align<30>(b, a), Align<4>(c, b));
  const __m256i p3 = _mm256_add_epi16(b, Align<2>(c, b));
  const __m256i kThree = _mm256_set1_epi16(3);
  const __m256i kA = _mm256_sub_epi16(_mm256_srai_epi16(_mm256_sub_epi16(p1, p2), 2), p2);
  // kA + p3 can reach 33150, past 16 bits, so the quarters are added separately and this supplies
  // the carry of the low bits. For kA = 5 and p3 = 7: 1 + 1 + 1 = 3, the same as 12 >> 2.
  const __m256i kLow =
      _mm256_srai_epi16(_mm256_add_epi16(_mm256_and_si256(kA, kThree), _mm256_and_si256(p3, kThree)), 2);
  const __m256i kT3 = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_add_epi16(_mm256_srai_epi16(kA, 2), _mm256_srai_epi16(p3, 2)), kLow), p3);
  // kT3 is (p1 - 5 p2 + 20 p3) >> 4, and this multiply is (kT3 + 32) >> 6. Nested floors lose
  // nothing against a single shift by 10. A flat area of 77 has sums of 2464, kT3 = 4928 and a
  // result of 77.
  return _mm256_mulhrs_epi16(kT3, _mm256_set1_epi16(512));
}

inline __m256i Horizontal32(__m256i l, __m256i r, __m256i n) {
  const __m256i w01 = _mm256_set1_epi16(kW01), w23 = _mm256_set1_epi16(kW23), w45 = _mm256_set1_epi16(kW45);
  // Byte pairs starting at column -2 give the even columns; the same pairs moved on by one byte
  // give the odd ones.
  const __m256i kEven = _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(Align<30>(r, l), w01),
                                                          _mm256_maddubs_epi16(r, w23)),
                                         _mm256_maddubs_epi16(Align<2>(n, r), w45));
  const __m256i kOdd = _mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(Align<31>(r, l), w01),
                                                         _mm256_maddubs_epi16(Align<1>(n, r), w23)),
                                        _mm256_maddubs_epi16(Align<3>(n, r), w45));
  const __m256i kPacked = _mm256_packus_epi16(Round5(kEven), Round5(kOdd));
  // The pack leaves eight even columns, then eight odd ones, in each half; the shuffle interleaves
  // them.
  const __m256i kOrder = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10,
                                          3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  return _mm256_shuffle_epi8(kPacked, kOrder);
}

}  // namespace

void HalfSamplePlanes_avx2(uint8_t* pHor, uint8_t* pVer, uint8_t* pCentre, const uint8_t* pSrc, int64_t iStride,
                           int32_t iWidth, int32_t iHeight, int16_t* pScratch) {
  (void)pScratch;
  // All four pointers step back by the source's misalignment, so the destinations must share it
  // modulo 32 and iStride must be a multiple of 32. With m = 24 and width 100, four blocks cover
  // columns -24..103, and the extra columns are written too.
  const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(reinterpret_cast<uintptr_t>(pSrc) & 31);
  const std::ptrdiff_t s = static_cast<std::ptrdiff_t>(iStride);
  const int32_t kBlocks = static_cast<int32_t>((iWidth + m + 31) >> 5);
  pHor -= m;
  pVer -= m;
  pCentre -= m;
  pSrc -= m;
  const __m256i z = _mm256_setzero_si256();
  do {
    __m256i v;
    // The window starts with zeros to its left, and the first block's vertical samples are
    // streamed here because the loop streams only those of the block ahead.
    Sums prev{z, z}, cur = Vertical(pSrc, s, &v);
    __m256i prevRow = z, curRow = LoadA(pSrc);
    Stream(pVer, v);
    for (int32_t k = 0; k < kBlocks; ++k) {
      const std::ptrdiff_t x = 32 * static_cast<std::ptrdiff_t>(k);
      Sums next{z, z};
      __m256i nextRow = z;
      if (k + 1 < kBlocks) {
        // Row 3 is the one source row that the previous line's pass did not load; this fetches it
        // for the next step.
        _mm_prefetch(reinterpret_cast<const char*>(pSrc + x + 64 + 3 * s), _MM_HINT_T0);
        next = Vertical(pSrc + x + 32, s, &v);
        nextRow = LoadA(pSrc + x + 32);
        Stream(pVer + x + 32, v);
      }
      const __m256i kC = _mm256_packus_epi16(Centre16(prev.hi, cur.lo, cur.hi), Centre16(cur.lo, cur.hi, next.lo));
      // The pack interleaves the two 16-column results by half; 0xD8 swaps the middle quarters
      // back into column order.
      Stream(pCentre + x, _mm256_permute4x64_epi64(kC, 0xD8));
      Stream(pHor + x, Horizontal32(prevRow, curRow, nextRow));
      // Sliding the window lets each block's vertical sums be computed once per row and serve as
      // next, cur and prev.
      prev = cur;
      cur = next;
      prevRow = curRow;
      curRow = nextRow;
    }
    pHor += s;
    pVer += s;
    pCentre += s;
    pSrc += s;
  } while (--iHeight > 0);
  // One fence after the last row orders the streamed stores of all three planes before any later
  // store.
  _mm_sfence();
  _mm256_zeroupper();
}
