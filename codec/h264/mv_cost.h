#pragma once
// Bit costs of motion-vector differences per QP.
#include <cstdint>

namespace VaroEnc {

// Motion-vector weight of a QP.
uint16_t VaroMvdLambda(int32_t iQp);
// 52 rows of n entries, one per QP; entry (n - 1) / 2 + d of a row is the
// cost of a component difference d: lambda x the length of se(d). A row of
// fewer than 2 entries holds lambda alone.
void FillMvdCostTable(uint16_t* pMvdCostTable, int32_t n);

}  // namespace VaroEnc
