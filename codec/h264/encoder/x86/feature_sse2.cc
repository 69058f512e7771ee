// Block-feature kernels with byte sums against zero and 16-bit window sums.
#include <emmintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/feature_inl.h"
#include "codec/h264/encoder/x86/feature_kernels.h"

namespace VaroEnc {
namespace {

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// Lanes i..i+7 of the 16 lanes a:b, for k = 1, 2 or 4.
template <int k>
inline __m128i Window(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_srli_si128(a, 2 * k), _mm_slli_si128(b, 16 - 2 * k));
}

// Sums of p[i .. i + 7], i = 0..7, by doubling pair, quad and octet sums.
inline __m128i RowSums8Of8(const uint8_t* p) {
  const __m128i v = Load16(p);
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_unpacklo_epi8(v, zero);
  const __m128i b = _mm_unpackhi_epi8(v, zero);
  const __m128i a1 = _mm_add_epi16(a, Window<1>(a, b));
  const __m128i b1 = _mm_add_epi16(b, _mm_srli_si128(b, 2));
  const __m128i a2 = _mm_add_epi16(a1, Window<2>(a1, b1));
  const __m128i b2 = _mm_add_epi16(b1, _mm_srli_si128(b1, 4));
  return _mm_add_epi16(a2, Window<4>(a2, b2));
}

inline __m128i RowSums8Of16(const uint8_t* p) { return _mm_add_epi16(RowSums8Of8(p), RowSums8Of8(p + 8)); }

}  // namespace

int32_t SumOf8x8SingleBlock_sse2(uint8_t* pRef, int32_t iRefStride) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (int32_t y = 0; y < 8; ++y, pRef += iRefStride) acc = _mm_add_epi64(acc, _mm_sad_epu8(Load8(pRef), zero));
  return _mm_cvtsi128_si32(acc);
}

int32_t SumOf16x16SingleBlock_sse2(uint8_t* pRef, int32_t iRefStride) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (int32_t y = 0; y < 16; ++y, pRef += iRefStride) acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(pRef), zero));
  return _mm_cvtsi128_si32(_mm_add_epi64(acc, _mm_unpackhi_epi64(acc, acc)));
}

void SumOf8x8BlockOfFrame_sse2(uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iRefStride,
                               uint16_t* pFeatureOfBlock, uint32_t pTimesOfFeatureValue[]) {
  feature_detail::SumOfBlockOfFrame<8, RowSums8Of8>(pRef, iWidth, iHeight, iRefStride, pFeatureOfBlock,
                                                    pTimesOfFeatureValue);
}

void SumOf16x16BlockOfFrame_sse2(uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iRefStride,
                                 uint16_t* pFeatureOfBlock, uint32_t pTimesOfFeatureValue[]) {
  feature_detail::SumOfBlockOfFrame<16, RowSums8Of16>(pRef, iWidth, iHeight, iRefStride, pFeatureOfBlock,
                                                      pTimesOfFeatureValue);
}

// Four values per step: the exclusive prefix of their counts in 64-bit
// lanes; four zero counts store the current position four times.
void InitializeHashforFeature_sse2(uint32_t* pTimesOfFeatureValue, uint16_t* pBuf, uint32_t uiListSize,
                                   uint16_t** pLocationOfFeature, uint16_t** pFeatureValuePointerList) {
  static_assert(sizeof(uint16_t*) == 8, "two pointers per vector");
  const __m128i zero = _mm_setzero_si128();
  uint16_t* pCurrent = pBuf;
  uint32_t v = 0;
  for (; v + 4 <= uiListSize; v += 4) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pTimesOfFeatureValue + v));
    const __m128i cur = _mm_set1_epi64x(static_cast<long long>(reinterpret_cast<uintptr_t>(pCurrent)));
    __m128i p01 = cur, p23 = cur;
    uint64_t uiTotal = 0;
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(c, zero)) != 0xFFFF) {
      const __m128i c01 = _mm_unpacklo_epi32(c, zero);
      const __m128i c23 = _mm_unpackhi_epi32(c, zero);
      const __m128i e01 = _mm_slli_si128(c01, 8);                     // 0, c0
      const __m128i s01 = _mm_add_epi64(c01, e01);                    // c0, c0 + c1
      const __m128i h = _mm_unpackhi_epi64(s01, s01);                 // c0 + c1 twice
      const __m128i e23 = _mm_add_epi64(h, _mm_slli_si128(c23, 8));  // c0 + c1, c0 + c1 + c2
      p01 = _mm_add_epi64(cur, _mm_slli_epi64(e01, 2));
      p23 = _mm_add_epi64(cur, _mm_slli_epi64(e23, 2));
      uiTotal = static_cast<uint64_t>(pTimesOfFeatureValue[v]) + pTimesOfFeatureValue[v + 1] +
                pTimesOfFeatureValue[v + 2] + pTimesOfFeatureValue[v + 3];
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pLocationOfFeature + v), p01);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pLocationOfFeature + v + 2), p23);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pFeatureValuePointerList + v), p01);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pFeatureValuePointerList + v + 2), p23);
    pCurrent += 2 * uiTotal;
  }
  for (; v < uiListSize; ++v) {
    pLocationOfFeature[v] = pFeatureValuePointerList[v] = pCurrent;
    pCurrent += 2 * static_cast<size_t>(pTimesOfFeatureValue[v]);
  }
}

// Eight positions per step. Eight of one feature (flat areas) take two
// 16-byte stores of their (x * 4, y * 4) pairs; otherwise each position
// writes its pair as one 32-bit word through its feature's cursor, and
// fetches the line after the cursor's ahead of the list reaching it (the
// lists grow all over the buffer, so store misses dominate otherwise).
// x * 4 wraps in 16 bits as in the portable form.
void FillQpelLocationByFeatureValue_sse2(uint16_t* pFeatureOfBlock, int32_t iWidth, int32_t iHeight,
                                         uint16_t** pFeatureValuePointerList) {
  const uint16_t* pF = pFeatureOfBlock;
  const int32_t kiVec = iWidth > 0 ? iWidth & ~7 : 0;
  const __m128i kStep = _mm_setr_epi16(16, 0, 16, 0, 16, 0, 16, 0);
  for (int32_t y = 0; y < iHeight; ++y) {
    const uint16_t kuiQy = static_cast<uint16_t>(y << 2);
    const uint32_t kuiRowWord = static_cast<uint32_t>(kuiQy) << 16;
    const int16_t kiQy = static_cast<int16_t>(kuiQy);
    const __m128i kFirstFour = _mm_setr_epi16(0, kiQy, 4, kiQy, 8, kiQy, 12, kiQy);
    int32_t x = 0;
    for (; x < kiVec; x += 8, pF += 8) {
      const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pF));
      const __m128i kFirst = _mm_shuffle_epi32(_mm_shufflelo_epi16(f, 0), 0);
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(f, kFirst)) == 0xFFFF) {
        uint16_t*& pCursor = pFeatureValuePointerList[pF[0]];
        const int16_t kiX4 = static_cast<int16_t>(static_cast<uint16_t>(x << 2));
        const __m128i p0 = _mm_add_epi16(kFirstFour, _mm_setr_epi16(kiX4, 0, kiX4, 0, kiX4, 0, kiX4, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pCursor), p0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pCursor + 8), _mm_add_epi16(p0, kStep));
        pCursor += 16;
        continue;
      }
      for (int32_t i = 0; i < 8; ++i) {
        uint16_t*& pCursor = pFeatureValuePointerList[pF[i]];
        const uint32_t kuiWord = kuiRowWord | static_cast<uint16_t>((x + i) << 2);
        _mm_prefetch(reinterpret_cast<const char*>(pCursor) + 64, _MM_HINT_T0);
        std::memcpy(pCursor, &kuiWord, 4);
        pCursor += 2;
      }
    }
    for (; x < iWidth; ++x) {
      uint16_t*& pCursor = pFeatureValuePointerList[*pF++];
      const uint32_t kuiWord = kuiRowWord | static_cast<uint16_t>(x << 2);
      std::memcpy(pCursor, &kuiWord, 4);
      pCursor += 2;
    }
  }
}

}  // namespace VaroEnc
