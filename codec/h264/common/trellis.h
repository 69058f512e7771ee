#pragma once
// Trellis quantisation for CABAC: the cost tables and the block kernels.
//
// A kernel re-decides the levels of a luma 4x4 or 8x8 block from its last
// non-zero scan index down to its first, keeping for each coefficient the
// quantiser's magnitude or the next smaller one, so that weighted distortion
// plus the λ-weighted CABAC rate of the whole block is smallest. Rates are in
// units of 1/256 bit and are priced from the context states the slice's coder
// holds, given in the kernel encoding: ((63 - pStateIdx) << 1) | valMPS, which
// is the engine's byte (pStateIdx << 1) | valMPS XOR 126.
#include <cstdint>

#include "codec/h264/common/transform.h"

// Cost of a bin of value 0 in kernel state k; a bin of value 1 costs entry k ^ 1.
extern const uint16_t (&CabacEntropyCost)[128];
// State after a bin of value b in state k.
extern const uint8_t (&CabacStateTransition)[128][2];
// Row r, state k: 256 (the sign) plus the cost of r - 1 bins of value 1 and,
// for 1 <= r <= 13, a closing bin of value 0, all coded in one context that
// starts in state k; and the state after them.
extern const uint16_t (&CabacUnarySizeCost)[15][128];
extern const uint8_t (&CabacUnaryStateTransition)[15][128];
// Distortion weights by raster position.
extern const uint32_t (&TrellisWeight4x4)[16];
extern const uint32_t (&TrellisWeight8x8)[64];
// Context increments of the 8x8 significance (frame, field) and last flags by
// scan index; entry 63 is never used.
extern const uint8_t (&SignificantCoeffCtxInc8x8)[2][64];
extern const uint8_t (&LastCoeffCtxInc8x8)[64];
// Psychovisual weights by raster position.
extern const uint32_t (&TrellisPsyWeight4x4)[16];
extern const uint32_t (&TrellisPsyWeight8x8)[64];
// Significance and last flag context of scan indices 0..6 of a chroma 4:2:2
// DC block (index 7 codes neither).
extern const uint8_t (&CoeffFlagCtxIncChroma422Dc)[7];

// The tables are constant data built at compile time, so no encoder writes
// them while another reads. Kept as the initialisation step of CABAC encoders
// with trellis quantisation.
void VaroRdoInit();

// The kernels, portable and vector forms. Arguments: dequantisation
// multipliers by raster position (level L reconstructs to magnitude
// (L * m + 128) >> 8), the scan (scan index to raster position), λ2 (a rate
// of b units costs (b * λ2) >> 4), the last non-zero scan index, the
// unquantised coefficients (raster), the quantised levels (scan order), the
// block (raster; on entry the quantised levels, on a result of 1 the chosen
// ones), the significance and last states, level contexts 0..7 (byte k is
// context k) and 8..9, and the first scan index (4x4) or the field row of the
// significance map (8x8). The caller guarantees: first <= iLast <= 15 or 63,
// pQuantCoef[iLast] != 0, each non-zero level has the sign of its coefficient,
// and pLevel[pScan[i]] == pQuantCoef[i] for the covered indices.
// Result 1 when a chosen level is non-zero, else 0 (the caller clears).
int32_t TrellisCabac4x4_c(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                          const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                          const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                          uint16_t uiLevelState1, int32_t iFirst);
int32_t TrellisCabac8x8_c(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                          const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                          const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                          uint16_t uiLevelState1, int32_t iFieldMap);
int32_t TrellisCabac4x4_sse2(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                             const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                             const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                             uint16_t uiLevelState1, int32_t iFirst);
int32_t TrellisCabac8x8_sse2(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                             const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                             const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                             uint16_t uiLevelState1, int32_t iFieldMap);
int32_t TrellisCabac4x4_ssse3(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                              const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                              const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                              uint16_t uiLevelState1, int32_t iFirst);
int32_t TrellisCabac8x8_ssse3(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                              const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                              const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                              uint16_t uiLevelState1, int32_t iFieldMap);

// The variants, nothing in the encoder calls them. Arguments 1 to 11 as above.
// DC (1 to 16 coefficients, argument 12 their count minus one): one
// multiplier (pDequantMf[0], doubled) and weight 256 serve every index, scan
// index 0 is decided like the others, flags use entry i for index i and the
// count's final index codes none. Chroma 4:2:2 DC: 8 coefficients, flag
// contexts by CoeffFlagCtxIncChroma422Dc, the fifth and later levels above 1
// coded in context 8. Psychovisual: the 4x4 and 8x8 searches with the
// distortion of a try at a covered index above 0 lowered by
// |reconstructed coefficient| * psy weight * strength, the reconstructed
// coefficient being pSrcCoef[p] - pOrigCoef[p] plus the level's magnitude with
// the sign of pOrigCoef[p].
int32_t TrellisCabacDc_c(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                       const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                       const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                       uint16_t uiLevelState1, int32_t iMaxIdx);
int32_t TrellisCabacChroma422Dc_c(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                                const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                                const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                                uint16_t uiLevelState1);
int32_t TrellisCabac4x4Psy_c(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                           const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                           const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                           uint16_t uiLevelState1, int32_t iFirst, const int16_t* pSrcCoef, uint32_t uiPsyStrength);
int32_t TrellisCabac8x8Psy_c(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                           const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                           const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                           uint16_t uiLevelState1, int32_t iFieldMap, const int16_t* pSrcCoef,
                           uint32_t uiPsyStrength);
int32_t TrellisCabacDc_sse2(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                       const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                       const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                       uint16_t uiLevelState1, int32_t iMaxIdx);
int32_t TrellisCabacChroma422Dc_sse2(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                                const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                                const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                                uint16_t uiLevelState1);
int32_t TrellisCabac4x4Psy_sse2(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                           const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                           const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                           uint16_t uiLevelState1, int32_t iFirst, const int16_t* pSrcCoef, uint32_t uiPsyStrength);
int32_t TrellisCabac8x8Psy_sse2(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                           const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                           const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                           uint16_t uiLevelState1, int32_t iFieldMap, const int16_t* pSrcCoef,
                           uint32_t uiPsyStrength);
int32_t TrellisCabacDc_ssse3(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                       const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                       const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                       uint16_t uiLevelState1, int32_t iMaxIdx);
int32_t TrellisCabacChroma422Dc_ssse3(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                                const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                                const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                                uint16_t uiLevelState1);
int32_t TrellisCabac4x4Psy_ssse3(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                           const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                           const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                           uint16_t uiLevelState1, int32_t iFirst, const int16_t* pSrcCoef, uint32_t uiPsyStrength);
int32_t TrellisCabac8x8Psy_ssse3(const uint32_t* pDequantMf, const uint8_t* pScan, int32_t iLambda2, int32_t iLast,
                           const int16_t* pOrigCoef, const int16_t* pQuantCoef, int16_t* pLevel,
                           const uint8_t* pSigState, const uint8_t* pLastState, uint64_t uiLevelState0,
                           uint16_t uiLevelState1, int32_t iFieldMap, const int16_t* pSrcCoef,
                           uint32_t uiPsyStrength);
