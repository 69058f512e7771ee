/*
 * Weights the bit length of a motion-vector difference by a QP-dependent factor, either as the
 * bare weight or as a table with a row for each QP.
 */
#include "codec/h264/mv_cost.h"

namespace VaroEnc {
namespace {

const uint8_t kMvdLambda[52] = {1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,
                                2,  2,  3,  3,  3,  3,  4,  4,  4,  5,  5,  6,  7,  7,  8,  9,  10, 11,
                                12, 13, 15, 16, 18, 20, 23, 25, 28, 31, 34, 38, 42, 47, 52, 58};

// Length of the signed Exp-Golomb code of d.
int32_t SeLength(int32_t d) {
  if (d == 0) return 1;
  // A negative d has code number + 1 of 2|d| + 1, which has the same top bit, so both signs cost
  // alike: 3 gives 6, iLog 2 and 5 bits.
  uint32_t v = 2u * static_cast<uint32_t>(d < 0 ? -d : d);  // code number + 1 for d > 0 is 2|d|
  int32_t iLog = 0;
  while ((v >> (iLog + 1)) != 0) ++iLog;
  return 2 * iLog + 1;
}

}  // namespace

uint16_t VaroMvdLambda(int32_t iQp) {
  if (iQp < 0) iQp = 0;
  if (iQp > 51) iQp = 51;
  return kMvdLambda[iQp];
}

void FillMvdCostTable(uint16_t* pMvdCostTable, int32_t n) {
  for (int32_t iQp = 0; iQp < 52; ++iQp) {
    const int32_t kiLambda = kMvdLambda[iQp];
    uint16_t* pRow = pMvdCostTable + static_cast<int64_t>(iQp) * (n < 2 ? 1 : n);
    if (n < 2) {
      pRow[0] = static_cast<uint16_t>(kiLambda);
      continue;
    }
    const int32_t kiHalf = (n - 1) / 2;
    // For n = 5, d runs from -2 to 2 over entries 0 to 4.
    for (int32_t d = -kiHalf; d <= kiHalf; ++d) {
      pRow[kiHalf + d] = static_cast<uint16_t>(kiLambda * SeLength(d));
    }
  }
}

}  // namespace VaroEnc
