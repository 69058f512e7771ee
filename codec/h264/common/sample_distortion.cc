/*
 * Computes difference costs between a source block and a reference block in scalar C++. Helpers in
 * the unnamed namespace do the arithmetic, and the exported functions bind them to fixed block
 * sizes or build larger blocks from smaller ones. The Hadamard measures transform the rows of the
 * difference, then its columns, and add up the absolute coefficients. Nothing is kept between
 * calls: samples are read through the two pointers, and results go to the return value or to the
 * caller's pOut. Strides are signed sample counts, so a negative one walks a block bottom-up.
 */
#include "codec/h264/common/sample_distortion.h"

#include <cstdlib>

namespace {

// The inputs here are sample differences or Hadamard coefficients. The largest magnitude is 64 *
// 255 = 16320, from the 8x8 transform, so the negation cannot overflow.
inline int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

// The block size is a template argument, so both loop bounds are compile-time constants. Each
// pointer advances by its own stride, which lets the two blocks lie in buffers of different
// widths. The largest 16x16 result is 256 * 255 = 65280.
template <int32_t kWidth, int32_t kHeight>
int32_t Sad(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  int32_t iSum = 0;
  for (int32_t y = 0; y < kHeight; ++y) {
    // The uint8_t samples are promoted to int before the subtraction, so a negative difference
    // survives until Abs.
    for (int32_t x = 0; x < kWidth; ++x) iSum += Abs(pSrc[x] - pRef[x]);
    pSrc += iSrcStride;
    pRef += iRefStride;
  }
  return iSum;
}

// Sum of the absolute 4x4 Hadamard coefficients of the difference, halved.
int32_t Satd4x4(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  // Holds the row-transformed differences, with coefficients across and block rows down. The
  // second loop then transforms each column without storing the result, since only the sum of
  // magnitudes is needed.
  int32_t m[4][4];
  for (int32_t y = 0; y < 4; ++y) {
    const int32_t d0 = pSrc[0] - pRef[0], d1 = pSrc[1] - pRef[1];
    const int32_t d2 = pSrc[2] - pRef[2], d3 = pSrc[3] - pRef[3];
    const int32_t s01 = d0 + d1, t01 = d0 - d1, s23 = d2 + d3, t23 = d2 - d3;
    // The four outputs apply the sign patterns ++++, ++--, +--+ and +-+- to d0..d3. For example,
    // differences 1, 1, 1, -1 give 2, 2, -2, 2. Their order does not affect the result, because
    // the magnitudes of all coefficients are added with equal weight.
    m[y][0] = s01 + s23;
    m[y][1] = s01 - s23;
    m[y][2] = t01 - t23;
    m[y][3] = t01 + t23;
    pSrc += iSrcStride;
    pRef += iRefStride;
  }
  int32_t iSum = 0;
  for (int32_t x = 0; x < 4; ++x) {
    const int32_t s01 = m[0][x] + m[1][x], t01 = m[0][x] - m[1][x];
    const int32_t s23 = m[2][x] + m[3][x], t23 = m[2][x] - m[3][x];
    iSum += Abs(s01 + s23) + Abs(s01 - s23) + Abs(t01 - t23) + Abs(t01 + t23);
  }
  // All 16 coefficients have the same parity as the sum of the differences, so iSum is even and
  // the halving is exact. A single sample off by 1 makes every coefficient +1 or -1, giving (16 +
  // 1) >> 1 = 8.
  return (iSum + 1) >> 1;
}

// Tiles the block with 4x4 transforms, so both dimensions must be multiples of 4. Each tile is
// halved inside Satd4x4 before it is added, which makes the cost of a large block equal to the sum
// of the costs of its 4x4 parts.
template <int32_t kWidth, int32_t kHeight>
int32_t Satd(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  int32_t iSum = 0;
  for (int32_t y = 0; y < kHeight; y += 4)
    for (int32_t x = 0; x < kWidth; x += 4)
      iSum += Satd4x4(pSrc + y * iSrcStride + x, iSrcStride, pRef + y * iRefStride + x, iRefStride);
  return iSum;
}

// One 8-point Hadamard butterfly network over v[0], v[step], ..., in place.
inline void Hadamard8(int32_t* v, int32_t step) {
  // All eight inputs are read into the a values before the first write to v, which is what makes
  // working in place possible. Step 1 transforms a row of a row-major 8x8 array and step 8 a
  // column.
  const int32_t a0 = v[0] + v[step], a1 = v[0] - v[step];
  const int32_t a2 = v[2 * step] + v[3 * step], a3 = v[2 * step] - v[3 * step];
  const int32_t a4 = v[4 * step] + v[5 * step], a5 = v[4 * step] - v[5 * step];
  const int32_t a6 = v[6 * step] + v[7 * step], a7 = v[6 * step] - v[7 * step];
  const int32_t b0 = a0 + a2, b1 = a1 + a3, b2 = a0 - a2, b3 = a1 - a3;
  const int32_t b4 = a4 + a6, b5 = a5 + a7, b6 = a4 - a6, b7 = a5 - a7;
  // The three stages combine elements whose indices differ in bit 0, then bit 1, then bit 2.
  // Output u is therefore the sum of the inputs i, negated where u & i has an odd number of set
  // bits. There is no scaling, so eight inputs of 1 give 8 followed by seven zeros.
  v[0] = b0 + b4;
  v[step] = b1 + b5;
  v[2 * step] = b2 + b6;
  v[3 * step] = b3 + b7;
  v[4 * step] = b0 - b4;
  v[5 * step] = b1 - b5;
  v[6 * step] = b2 - b6;
  v[7 * step] = b3 - b7;
}

template <int32_t kWidth, int32_t kHeight>
void SadCross(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride, int32_t* pOut) {
  // The output order is above, below, left, right, seen from the reference position. The reference
  // must be readable one row above and below the block and one column to each side. The cost at
  // pRef itself is not computed.
  pOut[0] = Sad<kWidth, kHeight>(pSrc, iSrcStride, pRef - iRefStride, iRefStride);
  pOut[1] = Sad<kWidth, kHeight>(pSrc, iSrcStride, pRef + iRefStride, iRefStride);
  pOut[2] = Sad<kWidth, kHeight>(pSrc, iSrcStride, pRef - 1, iRefStride);
  pOut[3] = Sad<kWidth, kHeight>(pSrc, iSrcStride, pRef + 1, iRefStride);
}

}  // namespace

int32_t SampleSad4x4_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  return Sad<4, 4>(pSrc, iSrcStride, pRef, iRefStride);
}
int32_t SampleSad8x4_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  // The left and right halves are four samples apart in the same rows, so both calls keep the full
  // strides. A SAD is a plain sum over samples, so splitting the block does not change the result.
  return SampleSad4x4_c(pSrc, iSrcStride, pRef, iRefStride) +
         SampleSad4x4_c(pSrc + 4, iSrcStride, pRef + 4, iRefStride);
}
int32_t SampleSad4x8_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  return SampleSad4x4_c(pSrc, iSrcStride, pRef, iRefStride) +
         SampleSad4x4_c(pSrc + 4 * iSrcStride, iSrcStride, pRef + 4 * iRefStride, iRefStride);
}
int32_t SampleSad8x8_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  return Sad<8, 8>(pSrc, iSrcStride, pRef, iRefStride);
}
int32_t SampleSad16x8_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  return SampleSad8x8_c(pSrc, iSrcStride, pRef, iRefStride) +
         SampleSad8x8_c(pSrc + 8, iSrcStride, pRef + 8, iRefStride);
}
int32_t SampleSad8x16_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  return SampleSad8x8_c(pSrc, iSrcStride, pRef, iRefStride) +
         SampleSad8x8_c(pSrc + 8 * iSrcStride, iSrcStride, pRef + 8 * iRefStride, iRefStride);
}
int32_t SampleSad16x16_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  // Top half plus bottom half. Each 16x8 half is in turn two 8x8 SADs, so a 16x16 SAD ends up as
  // four calls to the 8x8 function.
  return SampleSad16x8_c(pSrc, iSrcStride, pRef, iRefStride) +
         SampleSad16x8_c(pSrc + 8 * iSrcStride, iSrcStride, pRef + 8 * iRefStride, iRefStride);
}

int32_t SampleSatd4x4_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  return Satd4x4(pSrc, iSrcStride, pRef, iRefStride);
}
int32_t SampleSatd8x4_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  return Satd<8, 4>(pSrc, iSrcStride, pRef, iRefStride);
}
int32_t SampleSatd4x8_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  return Satd<4, 8>(pSrc, iSrcStride, pRef, iRefStride);
}
int32_t SampleSatd8x8_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  return Satd<8, 8>(pSrc, iSrcStride, pRef, iRefStride);
}
int32_t SampleSatd16x8_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  return Satd<16, 8>(pSrc, iSrcStride, pRef, iRefStride);
}
int32_t SampleSatd8x16_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  return Satd<8, 16>(pSrc, iSrcStride, pRef, iRefStride);
}
int32_t SampleSatd16x16_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  return Satd<16, 16>(pSrc, iSrcStride, pRef, iRefStride);
}

int32_t SampleSa8d8x8_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  // The 8x8 difference in row-major order, overwritten first by its row transform and then, column
  // by column, by the final coefficients.
  int32_t m[64];
  for (int32_t y = 0; y < 8; ++y) {
    for (int32_t x = 0; x < 8; ++x) m[8 * y + x] = pSrc[x] - pRef[x];
    // The row has to be filled completely before this call, because the transform replaces all
    // eight of its entries.
    Hadamard8(m + 8 * y, 1);
    pSrc += iSrcStride;
    pRef += iRefStride;
  }
  int32_t iSum = 0;
  for (int32_t x = 0; x < 8; ++x) {
    // Columns can be transformed only after all rows are done. Column x is final once this call
    // returns, so its magnitudes can be added at once.
    Hadamard8(m + x, 8);
    for (int32_t y = 0; y < 8; ++y) iSum += Abs(m[8 * y + x]);
  }
  // The raw sum is returned without scaling, unlike the 4x4 measure, which is halved. A single
  // sample off by 1 gives 64.
  return iSum;
}

int32_t SampleSa8d16x16_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  // Adds the unscaled sums of the four 8x8 quadrants. The transform does not cross quadrant
  // borders.
  const int32_t kiSum = SampleSa8d8x8_c(pSrc, iSrcStride, pRef, iRefStride) +
                        SampleSa8d8x8_c(pSrc + 8, iSrcStride, pRef + 8, iRefStride) +
                        SampleSa8d8x8_c(pSrc + 8 * iSrcStride, iSrcStride, pRef + 8 * iRefStride, iRefStride) +
                        SampleSa8d8x8_c(pSrc + 8 * iSrcStride + 8, iSrcStride, pRef + 8 * iRefStride + 8, iRefStride);
  // Rounds once over the whole sum instead of once per quadrant, so four separately rounded
  // quadrants could give a different value. A single sample off by 1 gives (64 + 2) >> 2 = 16.
  return (kiSum + 2) >> 2;
}

int32_t SampleSsd4x4_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride) {
  int32_t iSum = 0;
  for (int32_t y = 0; y < 4; ++y) {
    for (int32_t x = 0; x < 4; ++x) {
      const int32_t d = pSrc[x] - pRef[x];
      // The square needs no Abs. The largest total is 16 * 255 * 255 = 1040400, well within
      // int32_t.
      iSum += d * d;
    }
    pSrc += iSrcStride;
    pRef += iRefStride;
  }
  return iSum;
}

void SampleSsd4x4Blocks8x8_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride,
                             int32_t* pOut) {
  for (int32_t k = 0; k < 4; ++k) {
    // Bit 0 of k selects the column and bit 1 the row, so k = 2 is the block at x = 0, y = 4.
    const int32_t x = (k & 1) * 4, y = (k >> 1) * 4;
    pOut[k] = SampleSsd4x4_c(pSrc + y * iSrcStride + x, iSrcStride, pRef + y * iRefStride + x, iRefStride);
  }
}

void SampleSsd4x4Blocks16x16_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride,
                               int32_t* pOut) {
  // Writes 16 values, four per quadrant, so the output is not in raster order across the whole
  // block. For example, pOut[13] has q = 3 and k = 1, which is the 4x4 block at x = 12, y = 8.
  for (int32_t q = 0; q < 4; ++q) {
    const int32_t x = (q & 1) * 8, y = (q >> 1) * 8;
    SampleSsd4x4Blocks8x8_c(pSrc + y * iSrcStride + x, iSrcStride, pRef + y * iRefStride + x, iRefStride,
                            pOut + 4 * q);
  }
}

void SampleSsd4x4Blocks8x4_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride,
                             int32_t* pOut) {
  pOut[0] = SampleSsd4x4_c(pSrc, iSrcStride, pRef, iRefStride);
  pOut[1] = SampleSsd4x4_c(pSrc + 4, iSrcStride, pRef + 4, iRefStride);
}

void SampleSsd4x4Blocks4x8_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride,
                             int32_t* pOut) {
  pOut[0] = SampleSsd4x4_c(pSrc, iSrcStride, pRef, iRefStride);
  pOut[1] = SampleSsd4x4_c(pSrc + 4 * iSrcStride, iSrcStride, pRef + 4 * iRefStride, iRefStride);
}

void SampleSad8x8Blocks16x16_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef, int32_t iRefStride,
                               int32_t* pOut) {
  for (int32_t q = 0; q < 4; ++q) {
    const int32_t x = (q & 1) * 8, y = (q >> 1) * 8;
    // The four entries add up to the 16x16 SAD of the same block, because the quadrants cover it
    // without overlap.
    pOut[q] = SampleSad8x8_c(pSrc + y * iSrcStride + x, iSrcStride, pRef + y * iRefStride + x, iRefStride);
  }
}

// The list of block sizes, applied below to one generator macro at a time. It has to name the same
// seven sizes as the declarations in the header, or a declared function would be left without a
// definition.
#define VARO_SAMPLE_SIZES(X) X(16, 16) X(16, 8) X(8, 16) X(8, 8) X(4, 4) X(8, 4) X(4, 8)

// W and H are pasted into the function name and also passed as template arguments, so they must be
// plain integer literals.
#define VARO_DEFINE_CROSS(W, H)                                                                          \
  void SampleSadCross##W##x##H##_c(const uint8_t* pSrc, int32_t iSrcStride, const uint8_t* pRef,        \
                                   int32_t iRefStride, int32_t* pOut) {                                 \
    SadCross<W, H>(pSrc, iSrcStride, pRef, iRefStride, pOut);                                            \
  }
// The packed and multi-reference functions below are generated in the same way. Packed sources use
// stride 16 at any width, so a 4x4 block occupies bytes 0-3, 16-19, 32-35 and 48-51. The
// three-reference form writes pOut[0] to pOut[2] and leaves pOut[3] as it was.
VARO_SAMPLE_SIZES(VARO_DEFINE_CROSS)
#undef VARO_DEFINE_CROSS

#define VARO_DEFINE_PACKED(W, H)                                                                         \
  int32_t SampleSadPacked##W##x##H##_c(const uint8_t* pSrcPacked, const uint8_t* pRef, int32_t iRefStride) { \
    return Sad<W, H>(pSrcPacked, 16, pRef, iRefStride);                                                  \
  }
VARO_SAMPLE_SIZES(VARO_DEFINE_PACKED)
#undef VARO_DEFINE_PACKED

#define VARO_DEFINE_MULTI(W, H)                                                                          \
  void SampleSadThreeRefs##W##x##H##_c(const uint8_t* pSrcPacked, const uint8_t* pRef0, const uint8_t* pRef1, \
                                       const uint8_t* pRef2, int32_t iRefStride, int32_t* pOut) {        \
    pOut[0] = SampleSadPacked##W##x##H##_c(pSrcPacked, pRef0, iRefStride);                               \
    pOut[1] = SampleSadPacked##W##x##H##_c(pSrcPacked, pRef1, iRefStride);                               \
    pOut[2] = SampleSadPacked##W##x##H##_c(pSrcPacked, pRef2, iRefStride);                               \
  }                                                                                                      \
  void SampleSadFourRefs##W##x##H##_c(const uint8_t* pSrcPacked, const uint8_t* pRef0, const uint8_t* pRef1, \
                                      const uint8_t* pRef2, const uint8_t* pRef3, int32_t iRefStride,   \
                                      int32_t* pOut) {                                                   \
    pOut[0] = SampleSadPacked##W##x##H##_c(pSrcPacked, pRef0, iRefStride);                               \
    pOut[1] = SampleSadPacked##W##x##H##_c(pSrcPacked, pRef1, iRefStride);                               \
    pOut[2] = SampleSadPacked##W##x##H##_c(pSrcPacked, pRef2, iRefStride);                               \
    pOut[3] = SampleSadPacked##W##x##H##_c(pSrcPacked, pRef3, iRefStride);                               \
  }
VARO_SAMPLE_SIZES(VARO_DEFINE_MULTI)
#undef VARO_DEFINE_MULTI
#undef VARO_SAMPLE_SIZES
