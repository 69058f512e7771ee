#pragma once
// Trellis quantisation of a luma block for CABAC slices: quantise, scan, and
// let the trellis kernel (or, for a block whose only level is its first, a
// two-way decision) choose the levels by distortion plus λ-weighted rate,
// priced with the slice's current context states.
#include <cstdint>

namespace VaroEnc {

struct sVaroEncCtx;
struct SSlice;

// Frame zig-zag scans in the transform layouts (the 8x8 one column by column).
extern const uint8_t g_kuiTrellisScan4x4[16];
extern const uint8_t g_kuiTrellisScan8x8[64];

// Dequantisation multipliers of the trellis by QP: level L at position p
// reconstructs to (L * m[p] + 128) >> 8 in the scale of the forward
// transform's output (2^24 over the quantiser's multiplier, rounded).
const uint32_t* VaroTrellisDequant4x4(int32_t iQp);
const uint32_t* VaroTrellisDequant8x8(int32_t iQp);
// λ2 of a QP: 800 units of distortion weight times the rate weight of
// squared error per bit, 0.85 * 2^((QP - 12) / 3).
int32_t VaroTrellisLambda2(int32_t iQp);

// Trellis quantisation of 16 (block category 2) or 64 (category 5)
// coefficients in place. pMF and pFF are the quantiser's multiplier and
// rounding rows, pDequantMf and pScan as above. 1 when a level is non-zero;
// else 0 with every coefficient 0.
int32_t VaroTrellisQuantBlock(sVaroEncCtx* pCtx, SSlice* pSlice, int16_t* pCoeff, const uint16_t* pMF,
                              const uint16_t* pFF, const uint32_t* pDequantMf, const uint8_t* pScan,
                              int32_t iCategory, int32_t iLambda2, int32_t iFirst, int32_t iCount);

// The level of a block whose only non-zero level l is its first: |l| or
// |l| - 1 (the smaller on a tie), with the sign of c. q is the dequantisation
// multiplier, w the distortion weight, pLevelCtx the category's ten
// coeff_abs_level_minus1 contexts (engine bytes), uiBaseBits the cost of the
// significance and last flags.
int32_t VaroTrellisQuantSingleCoeff(int32_t c, int32_t l, uint32_t q, uint32_t w, int32_t iLambda2,
                                    const uint8_t* pLevelCtx, uint32_t uiBaseBits);

}  // namespace VaroEnc
