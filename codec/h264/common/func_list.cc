/*
 * Fills the encoder's function table from a CPU feature word. Each initialiser stores portable
 * kernels first and then tests features from older to newer, so the last matching store to a slot
 * wins and a slot without a vector form keeps its portable one. Stores go through VARO_INSTALL,
 * which also reports them to an active recorder. The initialisers touch separate groups of slots
 * and can run in any order, but each must run before its group is called. With
 * LUMEN_H264_PORTABLE_ONLY defined the feature word has no effect.
 */
#include "codec/h264/common/func_list.h"

#include <cstring>

#include "codec/h264/common/cpu.h"
#include "codec/h264/common/dispatch_registry.h"
#include "codec/h264/common/trellis.h"
#if !defined(LUMEN_H264_PORTABLE_ONLY)
#include "codec/h264/common/x86/distortion_kernels.h"
#include "codec/h264/common/x86/intra_kernels.h"
#include "codec/h264/common/x86/memory_kernels.h"
#include "codec/h264/common/x86/recon_kernels.h"
#endif

// A size of zero or less does nothing. Without the test a negative size would turn into a huge
// size_t in the memset call.
void VaroSetMemZero_c(void* pDst, int32_t iSize) {
  if (iSize > 0) std::memset(pDst, 0, static_cast<size_t>(iSize));
}

// The three slots differ in what the caller promises about size and alignment. The portable
// routine takes any positive size at any address, so it can stand in all of them.
void VaroInitSetMemZeroFuncs(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag) {
  (void)uiCpuFlag;
  VARO_INSTALL(pFuncList->pfSetMemZeroSize8, "pfSetMemZeroSize8", VaroSetMemZero_c);
  VARO_INSTALL(pFuncList->pfSetMemZeroSize64Aligned16, "pfSetMemZeroSize64Aligned16", VaroSetMemZero_c);
  VARO_INSTALL(pFuncList->pfSetMemZeroSize64, "pfSetMemZeroSize64", VaroSetMemZero_c);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  // With both features set, Size8 and Size64 end on the MMX forms and only the Aligned16 slot
  // moves to SSE2. The blocks write different slots, so neither undoes the other.
  if (uiCpuFlag & CPU_FLAG_MMXEXT) {
    VARO_INSTALL(pFuncList->pfSetMemZeroSize8, "pfSetMemZeroSize8", VaroSetMemZeroSize8_mmx);
    VARO_INSTALL(pFuncList->pfSetMemZeroSize64, "pfSetMemZeroSize64", VaroSetMemZeroSize64_mmx);
  }
  if (uiCpuFlag & CPU_FLAG_SSE2) {
    VARO_INSTALL(pFuncList->pfSetMemZeroSize64Aligned16, "pfSetMemZeroSize64Aligned16",
                 VaroSetMemZeroSize64Aligned16_sse2);
  }
#endif
}

// ExpandReferencingPicture picks between the two chroma entries by width. In the portable setup
// both hold the same routine, so the choice makes no difference there.
void InitExpandPictureFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag) {
  VARO_INSTALL(pFuncList->pfExpandLuma, "pfExpandLuma", ExpandPictureLuma_c);
  VARO_INSTALL(pFuncList->pfExpandChroma[0], "pfExpandChroma[0]", ExpandPictureChroma_c);
  VARO_INSTALL(pFuncList->pfExpandChroma[1], "pfExpandChroma[1]", ExpandPictureChroma_c);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  if (uiCpuFlag & CPU_FLAG_SSE2) {
    VARO_INSTALL(pFuncList->pfExpandLuma, "pfExpandLuma", ExpandPictureLuma_sse2);
    // The order of the pair must match that choice: entry 0 receives widths such as 24, which the
    // aligned form does not accept, and entry 1 receives multiples of 16.
    VARO_INSTALL(pFuncList->pfExpandChroma[0], "pfExpandChroma[0]", ExpandPictureChromaUnalign_sse2);
    VARO_INSTALL(pFuncList->pfExpandChroma[1], "pfExpandChroma[1]", ExpandPictureChromaAlign_sse2);
  }
#else
  (void)uiCpuFlag;
#endif
}

// Works group by group: copies, then transforms, scans and trellis, then quantisation, with
// feature blocks following the portable stores they override. A new portable store has to go above
// the feature blocks that write its slot, or it would replace the vector kernel again.
void VaroInitEncodingFuncs(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag) {
  // The aligned and unaligned 16x16 slots share one portable copy and part only under SSE2, where
  // the aligned form may be called only with addresses that meet its alignment.
  VARO_INSTALL(pFuncList->pfCopy16x16Aligned, "pfCopy16x16Aligned", VaroCopy16x16_c);
  VARO_INSTALL(pFuncList->pfCopy16x16NotAligned, "pfCopy16x16NotAligned", VaroCopy16x16_c);
  VARO_INSTALL(pFuncList->pfCopy8x8, "pfCopy8x8", VaroCopy8x8_c);
  VARO_INSTALL(pFuncList->pfCopy16x8NotAligned, "pfCopy16x8NotAligned", VaroCopy16x8_c);
  VARO_INSTALL(pFuncList->pfCopy8x16, "pfCopy8x16", VaroCopy8x16_c);
  VARO_INSTALL(pFuncList->pfCopy4x4, "pfCopy4x4", VaroCopy4x4_c);
  VARO_INSTALL(pFuncList->pfCopy8x4, "pfCopy8x4", VaroCopy8x4_c);
  VARO_INSTALL(pFuncList->pfCopy4x8, "pfCopy4x8", VaroCopy4x8_c);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  // The SSE2 block leaves these two slots alone, so 8x8 and 8x16 copies stay on MMX on newer CPUs
  // as well. The 4x4, 8x4 and 4x8 copies remain portable for every feature word.
  if (uiCpuFlag & CPU_FLAG_MMXEXT) {
    VARO_INSTALL(pFuncList->pfCopy8x8, "pfCopy8x8", VaroCopy8x8_mmx);
    VARO_INSTALL(pFuncList->pfCopy8x16, "pfCopy8x16", VaroCopy8x16_mmx);
  }
  if (uiCpuFlag & CPU_FLAG_SSE2) {
    VARO_INSTALL(pFuncList->pfCopy16x16Aligned, "pfCopy16x16Aligned", VaroCopy16x16Aligned_sse2);
    VARO_INSTALL(pFuncList->pfCopy16x16NotAligned, "pfCopy16x16NotAligned", VaroCopy16x16NotAligned_sse2);
    VARO_INSTALL(pFuncList->pfCopy16x8NotAligned, "pfCopy16x8NotAligned", VaroCopy16x8NotAligned_sse2);
  }
#else
  (void)uiCpuFlag;
#endif

  VARO_INSTALL(pFuncList->pfTransformSkip4x4, "pfTransformSkip4x4", VaroTransformSkipResidual4x4_c);
  VARO_INSTALL(pFuncList->pfDctT4, "pfDctT4", VaroDctT4_c);
  VARO_INSTALL(pFuncList->pfDctFourT4, "pfDctFourT4", VaroDctFourT4_c);
  VARO_INSTALL(pFuncList->pfDctFour8x8, "pfDctFour8x8", VaroDctFour8x8_c);
  VARO_INSTALL(pFuncList->pfCalculateSingleCtr4x4, "pfCalculateSingleCtr4x4", VaroCalculateSingleCtr4x4_c);
  VARO_INSTALL(pFuncList->pfDecimateScore64, "pfDecimateScore64", VaroDecimateScore64_c);
  VARO_INSTALL(pFuncList->pfScan4x4, "pfScan4x4", VaroScan4x4DcAc_c);
  // Starts out the same as pfScan4x4, but no feature block below writes it, so it still reaches
  // the portable scan after pfScan4x4 has moved to a vector form.
  VARO_INSTALL(pFuncList->pfScan4x4Portable, "pfScan4x4Portable", VaroScan4x4DcAc_c);
  VARO_INSTALL(pFuncList->pfScan4x4TransformSkip, "pfScan4x4TransformSkip", VaroScan4x4TransformSkip_c);
  VARO_INSTALL(pFuncList->pfScan4x4Ac, "pfScan4x4Ac", VaroScan4x4Ac_c);
  VARO_INSTALL(pFuncList->pfScan8x8, "pfScan8x8", VaroScan8x8_c);
  // The enumerator selects the element while the recorded name carries a literal number, so the
  // two must be kept in step by hand. The suffixes 16, 15, 4 and 64 differ with the block kind: an
  // AC block leaves out the DC coefficient and so has 15.
  VARO_INSTALL(pFuncList->pfCoeffLast[COEFF_LAST_LUMA_DC], "pfCoeffLast[0]", VaroGetLastNonZero16_c);
  VARO_INSTALL(pFuncList->pfCoeffLast[COEFF_LAST_LUMA_AC], "pfCoeffLast[1]", VaroGetLastNonZero15_c);
  // Begins with the same kernel as the luma DC entry, but only this entry is replaced by the
  // vector forms below; luma DC keeps the portable routine.
  VARO_INSTALL(pFuncList->pfCoeffLast[COEFF_LAST_LUMA_4x4], "pfCoeffLast[2]", VaroGetLastNonZero16_c);
  VARO_INSTALL(pFuncList->pfCoeffLast[COEFF_LAST_CHROMA_DC], "pfCoeffLast[3]", VaroGetLastNonZero4_c);
  VARO_INSTALL(pFuncList->pfCoeffLast[COEFF_LAST_CHROMA_AC], "pfCoeffLast[4]", VaroGetLastNonZero15_c);
  VARO_INSTALL(pFuncList->pfCoeffLast[COEFF_LAST_LUMA_8x8], "pfCoeffLast[5]", VaroGetLastNonZero64_c);
  VARO_INSTALL(pFuncList->pfTrellisCabac4x4, "pfTrellisCabac4x4", TrellisCabac4x4_c);
  VARO_INSTALL(pFuncList->pfTrellisCabac8x8, "pfTrellisCabac8x8", TrellisCabac8x8_c);
  // These four slots have no portable kernel. They stay null in a portable build or when neither
  // SSE2 nor SSSE3 is set, so a caller has to test them before calling. The recorder then shows
  // the text nullptr for them.
  VARO_INSTALL(pFuncList->pfTrellisCabac4x4Psy, "pfTrellisCabac4x4Psy", nullptr);
  VARO_INSTALL(pFuncList->pfTrellisCabac8x8Psy, "pfTrellisCabac8x8Psy", nullptr);
  VARO_INSTALL(pFuncList->pfTrellisCabacDc, "pfTrellisCabacDc", nullptr);
  VARO_INSTALL(pFuncList->pfTrellisCabacChroma422Dc, "pfTrellisCabacChroma422Dc", nullptr);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  // Fills all six trellis slots, the four null ones included, so from SSE2 upwards the whole group
  // can be called.
  if (uiCpuFlag & CPU_FLAG_SSE2) {
    VARO_INSTALL(pFuncList->pfTrellisCabac4x4, "pfTrellisCabac4x4", TrellisCabac4x4_sse2);
    VARO_INSTALL(pFuncList->pfTrellisCabac8x8, "pfTrellisCabac8x8", TrellisCabac8x8_sse2);
    VARO_INSTALL(pFuncList->pfTrellisCabac4x4Psy, "pfTrellisCabac4x4Psy", TrellisCabac4x4Psy_sse2);
    VARO_INSTALL(pFuncList->pfTrellisCabac8x8Psy, "pfTrellisCabac8x8Psy", TrellisCabac8x8Psy_sse2);
    VARO_INSTALL(pFuncList->pfTrellisCabacDc, "pfTrellisCabacDc", TrellisCabacDc_sse2);
    VARO_INSTALL(pFuncList->pfTrellisCabacChroma422Dc, "pfTrellisCabacChroma422Dc", TrellisCabacChroma422Dc_sse2);
  }
  // Replaces the same six slots, so the trellis kernels come from one feature level and are not
  // mixed. No later block touches them; AVX2 machines use these too.
  if (uiCpuFlag & CPU_FLAG_SSSE3) {
    VARO_INSTALL(pFuncList->pfTrellisCabac4x4, "pfTrellisCabac4x4", TrellisCabac4x4_ssse3);
    VARO_INSTALL(pFuncList->pfTrellisCabac8x8, "pfTrellisCabac8x8", TrellisCabac8x8_ssse3);
    VARO_INSTALL(pFuncList->pfTrellisCabac4x4Psy, "pfTrellisCabac4x4Psy", TrellisCabac4x4Psy_ssse3);
    VARO_INSTALL(pFuncList->pfTrellisCabac8x8Psy, "pfTrellisCabac8x8Psy", TrellisCabac8x8Psy_ssse3);
    VARO_INSTALL(pFuncList->pfTrellisCabacDc, "pfTrellisCabacDc", TrellisCabacDc_ssse3);
    VARO_INSTALL(pFuncList->pfTrellisCabacChroma422Dc, "pfTrellisCabacChroma422Dc", TrellisCabacChroma422Dc_ssse3);
  }
#endif
  // The flat quantiser and its dequantising counterpart in VaroInitReconstructionFuncs are set
  // once and stay portable whatever the features.
  VARO_INSTALL(pFuncList->pfQuantization4x4Flat, "pfQuantization4x4Flat", VaroQuant4x4Flat_c);
  VARO_INSTALL(pFuncList->pfQuantization4x4, "pfQuantization4x4", VaroQuant4x4_c);
  VARO_INSTALL(pFuncList->pfQuantizationFour4x4, "pfQuantizationFour4x4", VaroQuantFour4x4_c);
  VARO_INSTALL(pFuncList->pfQuantizationDc4x4, "pfQuantizationDc4x4", VaroQuant4x4Dc_c);
  VARO_INSTALL(pFuncList->pfQuantizationFour4x4Max, "pfQuantizationFour4x4Max", VaroQuantFour4x4Max_c);
  VARO_INSTALL(pFuncList->pfQuantizationHadamard2x2, "pfQuantizationHadamard2x2", VaroHadamardQuant2x2_c);
  VARO_INSTALL(pFuncList->pfQuantizationHadamard2x2Skip, "pfQuantizationHadamard2x2Skip", VaroHadamardQuant2x2Skip_c);
  VARO_INSTALL(pFuncList->pfQuantization8x8, "pfQuantization8x8", VaroQuant8x8_c);
  VARO_INSTALL(pFuncList->pfTransformHadamard4x4Dc, "pfTransformHadamard4x4Dc", VaroTransformHadamard4x4Dc_c);
  VARO_INSTALL(pFuncList->pfGetNoneZeroCount, "pfGetNoneZeroCount", VaroGetNoneZeroCount_c);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  // pfDctT4 is overwritten again by the SSE2 and AVX2 blocks, so its MMX form lasts only when both
  // bits are clear. The two 2x2 Hadamard slots have no newer form here and keep MMX.
  if (uiCpuFlag & CPU_FLAG_MMXEXT) {
    VARO_INSTALL(pFuncList->pfDctT4, "pfDctT4", VaroDctT4_mmx);
    VARO_INSTALL(pFuncList->pfQuantizationHadamard2x2, "pfQuantizationHadamard2x2", VaroHadamardQuant2x2_mmx);
    VARO_INSTALL(pFuncList->pfQuantizationHadamard2x2Skip, "pfQuantizationHadamard2x2Skip",
                 VaroHadamardQuant2x2Skip_mmx);
  }
  // The broad step of this group: most slots get their first vector form here, and the later
  // blocks refine only some of them. pfScan4x4Ac, for example, is not written again and stays on
  // SSE2.
  if (uiCpuFlag & CPU_FLAG_SSE2) {
    VARO_INSTALL(pFuncList->pfDctT4, "pfDctT4", VaroDctT4_sse2);
    VARO_INSTALL(pFuncList->pfDctFourT4, "pfDctFourT4", VaroDctFourT4_sse2);
    VARO_INSTALL(pFuncList->pfDctFour8x8, "pfDctFour8x8", ForwardDctQuad8x8_sse2);
    VARO_INSTALL(pFuncList->pfCalculateSingleCtr4x4, "pfCalculateSingleCtr4x4", VaroCalculateSingleCtr4x4_sse2);
    VARO_INSTALL(pFuncList->pfDecimateScore64, "pfDecimateScore64", VaroDecimateScore64_sse2);
    VARO_INSTALL(pFuncList->pfScan4x4, "pfScan4x4", VaroScan4x4DcAc_sse2);
    VARO_INSTALL(pFuncList->pfScan4x4Ac, "pfScan4x4Ac", VaroScan4x4Ac_sse2);
    VARO_INSTALL(pFuncList->pfScan8x8, "pfScan8x8", VaroScan8x8_sse2);
    VARO_INSTALL(pFuncList->pfCoeffLast[COEFF_LAST_LUMA_4x4], "pfCoeffLast[2]", VaroGetLastNonZero16_sse2);
    VARO_INSTALL(pFuncList->pfCoeffLast[COEFF_LAST_LUMA_8x8], "pfCoeffLast[5]", VaroGetLastNonZero64_sse2);
    VARO_INSTALL(pFuncList->pfQuantization4x4, "pfQuantization4x4", VaroQuant4x4_sse2);
    VARO_INSTALL(pFuncList->pfQuantizationFour4x4, "pfQuantizationFour4x4", VaroQuantFour4x4_sse2);
    VARO_INSTALL(pFuncList->pfQuantizationDc4x4, "pfQuantizationDc4x4", VaroQuant4x4Dc_sse2);
    VARO_INSTALL(pFuncList->pfQuantizationFour4x4Max, "pfQuantizationFour4x4Max", VaroQuantFour4x4Max_sse2);
    VARO_INSTALL(pFuncList->pfQuantization8x8, "pfQuantization8x8", VaroQuant8x8_sse2);
    VARO_INSTALL(pFuncList->pfTransformHadamard4x4Dc, "pfTransformHadamard4x4Dc", VaroTransformHadamard4x4Dc_sse2);
    VARO_INSTALL(pFuncList->pfGetNoneZeroCount, "pfGetNoneZeroCount", VaroGetNoneZeroCount_sse2);
  }
  if (uiCpuFlag & CPU_FLAG_SSSE3) {
    VARO_INSTALL(pFuncList->pfScan4x4, "pfScan4x4", VaroScan4x4DcAc_ssse3);
    VARO_INSTALL(pFuncList->pfScan8x8, "pfScan8x8", VaroScan8x8_ssse3);
  }
  if (uiCpuFlag & CPU_FLAG_SSE42) {
    // Depends on SSE4.2 alone, so it is installed even when the LZCNT bit is clear.
    VARO_INSTALL(pFuncList->pfGetNoneZeroCount, "pfGetNoneZeroCount", VaroGetNoneZeroCount_sse42);
    // The leading-zero-count forms only where the instruction exists: elsewhere
    // it runs as a bit scan and answers 31 - index.
    if (uiCpuFlag & CPU_FLAG_LZCNT) {
      // Example: in a 32-bit mask whose highest set bit is 5, a leading-zero count gives 26 but
      // the bit scan gives 5. Nothing traps, so a wrong position would go unnoticed. Without the
      // LZCNT bit both slots keep their SSE2 forms.
      VARO_INSTALL(pFuncList->pfCoeffLast[COEFF_LAST_LUMA_4x4], "pfCoeffLast[2]", VaroGetLastNonZero16_sse42);
      VARO_INSTALL(pFuncList->pfCoeffLast[COEFF_LAST_LUMA_8x8], "pfCoeffLast[5]", VaroGetLastNonZero64_sse42);
    }
  }
  // The transform and quantiser kernels need only the AVX2 bit. pfCoeffLast[2] is not touched
  // here, so the 4x4 search stays on whatever the SSE2 and SSE4.2 blocks chose.
  if (uiCpuFlag & CPU_FLAG_AVX2) {
    VARO_INSTALL(pFuncList->pfDctT4, "pfDctT4", VaroDctT4_avx2);
    VARO_INSTALL(pFuncList->pfDctFourT4, "pfDctFourT4", VaroDctFourT4_avx2);
    VARO_INSTALL(pFuncList->pfDctFour8x8, "pfDctFour8x8", VaroDctFour8x8_avx2);
    VARO_INSTALL(pFuncList->pfQuantization4x4, "pfQuantization4x4", VaroQuant4x4_avx2);
    VARO_INSTALL(pFuncList->pfQuantizationFour4x4, "pfQuantizationFour4x4", VaroQuantFour4x4_avx2);
    VARO_INSTALL(pFuncList->pfQuantizationDc4x4, "pfQuantizationDc4x4", VaroQuant4x4Dc_avx2);
    VARO_INSTALL(pFuncList->pfQuantizationFour4x4Max, "pfQuantizationFour4x4Max", VaroQuantFour4x4Max_avx2);
    VARO_INSTALL(pFuncList->pfQuantization8x8, "pfQuantization8x8", VaroQuant8x8_avx2);
    // Built with BMI2 and LZCNT code generation: both bits must be set.
    if ((uiCpuFlag & CPU_FLAG_LZCNT) && (uiCpuFlag & CPU_FLAG_BMI2)) {
      // A CPU without BMI2 raises an illegal-instruction fault on BMI2 code. If either bit is
      // missing, pfDecimateScore64 keeps its SSE2 form and pfCoeffLast[5] keeps the SSE4.2 or SSE2
      // one.
      VARO_INSTALL(pFuncList->pfCoeffLast[COEFF_LAST_LUMA_8x8], "pfCoeffLast[5]", VaroGetLastNonZero64_avx2);
      VARO_INSTALL(pFuncList->pfDecimateScore64, "pfDecimateScore64", VaroDecimateScore64_avx2);
    }
  }
#endif
}

// Same layering for dequantisation and the inverse transforms. pfDequantization4x4Flat and
// pfTransformSkipRec4x4 appear in no feature block and so remain portable.
void VaroInitReconstructionFuncs(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag) {
  (void)uiCpuFlag;
  VARO_INSTALL(pFuncList->pfDequantization4x4Flat, "pfDequantization4x4Flat", VaroDequant4x4Flat_c);
  VARO_INSTALL(pFuncList->pfDequantization4x4, "pfDequantization4x4", VaroDequant4x4_c);
  VARO_INSTALL(pFuncList->pfDequantizationFour4x4, "pfDequantizationFour4x4", VaroDequantFour4x4_c);
  VARO_INSTALL(pFuncList->pfDequantization8x8, "pfDequantization8x8", VaroDequant8x8_c);
  VARO_INSTALL(pFuncList->pfDequantizationIHadamard4x4, "pfDequantizationIHadamard4x4", VaroDequantIHadamard4x4_c);
  VARO_INSTALL(pFuncList->pfIDctFourT4, "pfIDctFourT4", VaroIDctFourT4Rec_c);
  VARO_INSTALL(pFuncList->pfIDctT4, "pfIDctT4", VaroIDctT4Rec_c);
  VARO_INSTALL(pFuncList->pfTransformSkipRec4x4, "pfTransformSkipRec4x4", VaroTransformSkipRec4x4_c);
  VARO_INSTALL(pFuncList->pfIDctI16x16Dc, "pfIDctI16x16Dc", VaroIDctRecI16x16Dc_c);
  VARO_INSTALL(pFuncList->pfIDct8x8Add, "pfIDct8x8Add", VaroIDct8x8Add_c);
  VARO_INSTALL(pFuncList->pfIDctFour8x8Add, "pfIDctFour8x8Add", VaroIDctFour8x8Add_c);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  // Survives only when SSE2 is clear, because both later blocks that write pfIDctT4 replace it.
  if (uiCpuFlag & CPU_FLAG_MMXEXT) {
    VARO_INSTALL(pFuncList->pfIDctT4, "pfIDctT4", VaroIDctT4Rec_mmx);
  }
  if (uiCpuFlag & CPU_FLAG_SSE2) {
    VARO_INSTALL(pFuncList->pfDequantization4x4, "pfDequantization4x4", VaroDequant4x4_sse2);
    VARO_INSTALL(pFuncList->pfDequantizationFour4x4, "pfDequantizationFour4x4", VaroDequantFour4x4_sse2);
    VARO_INSTALL(pFuncList->pfDequantization8x8, "pfDequantization8x8", VaroDequant8x8_sse2);
    VARO_INSTALL(pFuncList->pfDequantizationIHadamard4x4, "pfDequantizationIHadamard4x4",
                 VaroDequantIHadamard4x4_sse2);
    VARO_INSTALL(pFuncList->pfIDctFourT4, "pfIDctFourT4", VaroIDctFourT4Rec_sse2);
    VARO_INSTALL(pFuncList->pfIDctT4, "pfIDctT4", VaroIDctT4Rec_sse2);
    VARO_INSTALL(pFuncList->pfIDctI16x16Dc, "pfIDctI16x16Dc", VaroIDctRecI16x16Dc_sse2);
    VARO_INSTALL(pFuncList->pfIDct8x8Add, "pfIDct8x8Add", VaroIDct8x8Add_sse2);
    VARO_INSTALL(pFuncList->pfIDctFour8x8Add, "pfIDctFour8x8Add", InverseDctAddQuad8x8_sse2);
  }
  // The 8x8 inverse transforms have AVX forms and no AVX2 ones. The AVX2 block leaves them alone,
  // so with both bits set these AVX kernels are the final choice.
  if (uiCpuFlag & CPU_FLAG_AVX) {
    VARO_INSTALL(pFuncList->pfIDct8x8Add, "pfIDct8x8Add", VaroIDct8x8Add_avx);
    VARO_INSTALL(pFuncList->pfIDctFour8x8Add, "pfIDctFour8x8Add", InverseDctAddQuad8x8_avx);
  }
  // Only three slots advance. The 4x4 dequantisers, the inverse Hadamard and the 16x16 DC
  // transform keep their SSE2 kernels on AVX2 machines.
  if (uiCpuFlag & CPU_FLAG_AVX2) {
    VARO_INSTALL(pFuncList->pfDequantization8x8, "pfDequantization8x8", VaroDequant8x8_avx2);
    VARO_INSTALL(pFuncList->pfIDctFourT4, "pfIDctFourT4", VaroIDctFourT4Rec_avx2);
    VARO_INSTALL(pFuncList->pfIDctT4, "pfIDctT4", VaroIDctT4Rec_avx2);
  }
#endif
}

void VaroInitIntraPredFuncs(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag) {
  (void)uiCpuFlag;
  // The local pointers refer to the arrays inside the table, not to copies. A store through them
  // fills the real slot, and the address handed to the recorder is the slot's own, which
  // DumpInSlotOrder relies on.
  PfIntraPredictor* i16 = pFuncList->pfLumaI16x16Pred;
  // Entries 0 to 3 follow the H.264 mode numbers for 16x16 luma: vertical, horizontal, DC, plane.
  // Entries 4 to 6 are further DC forms with numbers beyond the coded modes.
  VARO_INSTALL(i16[0], "pfLumaI16x16Pred[0]", IntraPred16x16Ver_c);
  VARO_INSTALL(i16[1], "pfLumaI16x16Pred[1]", IntraPred16x16Hor_c);
  VARO_INSTALL(i16[2], "pfLumaI16x16Pred[2]", VaroI16x16LumaPredDc_c);
  VARO_INSTALL(i16[3], "pfLumaI16x16Pred[3]", IntraPred16x16Plane_c);
  VARO_INSTALL(i16[4], "pfLumaI16x16Pred[4]", VaroI16x16LumaPredDcLeft_c);
  VARO_INSTALL(i16[5], "pfLumaI16x16Pred[5]", VaroI16x16LumaPredDcTop_c);
  VARO_INSTALL(i16[6], "pfLumaI16x16Pred[6]", VaroI16x16LumaPredDcNA_c);
  PfIntraPredictor* i4 = pFuncList->pfLumaI4x4Pred;
  // Entries 0 to 8 follow the nine H.264 4x4 modes, so a mode number can index the array directly.
  // Entries 9 to 13 lie past the coded range and hold DC, DDL and VL variants.
  VARO_INSTALL(i4[0], "pfLumaI4x4Pred[0]", VaroI4x4LumaPredV_c);
  VARO_INSTALL(i4[1], "pfLumaI4x4Pred[1]", VaroI4x4LumaPredH_c);
  VARO_INSTALL(i4[2], "pfLumaI4x4Pred[2]", VaroI4x4LumaPredDc_c);
  VARO_INSTALL(i4[3], "pfLumaI4x4Pred[3]", VaroI4x4LumaPredDDL_c);
  VARO_INSTALL(i4[4], "pfLumaI4x4Pred[4]", VaroI4x4LumaPredDDR_c);
  VARO_INSTALL(i4[5], "pfLumaI4x4Pred[5]", VaroI4x4LumaPredVR_c);
  VARO_INSTALL(i4[6], "pfLumaI4x4Pred[6]", VaroI4x4LumaPredHD_c);
  VARO_INSTALL(i4[7], "pfLumaI4x4Pred[7]", VaroI4x4LumaPredVL_c);
  VARO_INSTALL(i4[8], "pfLumaI4x4Pred[8]", VaroI4x4LumaPredHU_c);
  VARO_INSTALL(i4[9], "pfLumaI4x4Pred[9]", VaroI4x4LumaPredDcLeft_c);
  VARO_INSTALL(i4[10], "pfLumaI4x4Pred[10]", VaroI4x4LumaPredDcTop_c);
  VARO_INSTALL(i4[11], "pfLumaI4x4Pred[11]", VaroI4x4LumaPredDcNA_c);
  VARO_INSTALL(i4[12], "pfLumaI4x4Pred[12]", VaroI4x4LumaPredDDLTop_c);
  VARO_INSTALL(i4[13], "pfLumaI4x4Pred[13]", VaroI4x4LumaPredVLTop_c);
  PfIntraPredictor* c = pFuncList->pfChromaPred;
  // Chroma numbers its modes differently from 16x16 luma: here 0 is DC and 2 is vertical, while
  // there 0 is vertical and 2 is DC. An index must not be carried over from one array to the
  // other.
  VARO_INSTALL(c[0], "pfChromaPred[0]", VaroIChromaPredDc_c);
  VARO_INSTALL(c[1], "pfChromaPred[1]", VaroIChromaPredH_c);
  VARO_INSTALL(c[2], "pfChromaPred[2]", IntraPred8x8Ver_c);
  VARO_INSTALL(c[3], "pfChromaPred[3]", IntraPred8x8Plane_c);
  VARO_INSTALL(c[4], "pfChromaPred[4]", VaroIChromaPredDcLeft_c);
  VARO_INSTALL(c[5], "pfChromaPred[5]", VaroIChromaPredDcTop_c);
  VARO_INSTALL(c[6], "pfChromaPred[6]", VaroIChromaPredDcNA_c);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
  // This block and the SSE2 block write no slot in common. The six directional 4x4 modes 3 to 8
  // and horizontal chroma therefore stay on MMX even when SSE2 is set.
  if (uiCpuFlag & CPU_FLAG_MMXEXT) {
    VARO_INSTALL(i4[3], "pfLumaI4x4Pred[3]", VaroI4x4LumaPredDDL_mmx);
    VARO_INSTALL(i4[4], "pfLumaI4x4Pred[4]", VaroI4x4LumaPredDDR_mmx);
    VARO_INSTALL(i4[5], "pfLumaI4x4Pred[5]", VaroI4x4LumaPredVR_mmx);
    VARO_INSTALL(i4[6], "pfLumaI4x4Pred[6]", VaroI4x4LumaPredHD_mmx);
    VARO_INSTALL(i4[7], "pfLumaI4x4Pred[7]", VaroI4x4LumaPredVL_mmx);
    VARO_INSTALL(i4[8], "pfLumaI4x4Pred[8]", VaroI4x4LumaPredHU_mmx);
    VARO_INSTALL(c[1], "pfChromaPred[1]", VaroIChromaPredH_mmx);
  }
  // Completes the base modes: 4x4 entries 0 to 2, 16x16 entries 0 to 3 and the remaining chroma
  // entries 0, 2 and 3. The extra variants above the coded modes have no vector form here and stay
  // portable.
  if (uiCpuFlag & CPU_FLAG_SSE2) {
    VARO_INSTALL(i4[0], "pfLumaI4x4Pred[0]", VaroI4x4LumaPredV_sse2);
    VARO_INSTALL(i4[1], "pfLumaI4x4Pred[1]", VaroI4x4LumaPredH_sse2);
    VARO_INSTALL(i4[2], "pfLumaI4x4Pred[2]", VaroI4x4LumaPredDc_sse2);
    VARO_INSTALL(i16[0], "pfLumaI16x16Pred[0]", IntraPred16x16Ver_sse2);
    VARO_INSTALL(i16[1], "pfLumaI16x16Pred[1]", IntraPred16x16Hor_sse2);
    VARO_INSTALL(i16[2], "pfLumaI16x16Pred[2]", VaroI16x16LumaPredDc_sse2);
    VARO_INSTALL(i16[3], "pfLumaI16x16Pred[3]", IntraPred16x16Plane_sse2);
    VARO_INSTALL(c[0], "pfChromaPred[0]", VaroIChromaPredDc_sse2);
    VARO_INSTALL(c[2], "pfChromaPred[2]", IntraPred8x8Ver_sse2);
    VARO_INSTALL(c[3], "pfChromaPred[3]", IntraPred8x8Plane_sse2);
  }
#endif
}

// Installs the portable kernels for all seven block sizes of one slot array; it expects pFuncList
// in the calling scope. VARO_INSTALL_SIZES(pfSampleSad, SampleSad) stores SampleSad16x16_c in the
// BLOCK_16x16 element and records it as pfSampleSad[0]. The order is not by size: 4x4 has number
// 4, ahead of 8x4 and 4x8.
#define VARO_INSTALL_SIZES(Slot, Prefix)                                         \
  do {                                                                           \
    VARO_INSTALL(pFuncList->Slot[BLOCK_16x16], #Slot "[0]", Prefix##16x16_c);     \
    VARO_INSTALL(pFuncList->Slot[BLOCK_16x8], #Slot "[1]", Prefix##16x8_c);       \
    VARO_INSTALL(pFuncList->Slot[BLOCK_8x16], #Slot "[2]", Prefix##8x16_c);       \
    VARO_INSTALL(pFuncList->Slot[BLOCK_8x8], #Slot "[3]", Prefix##8x8_c);         \
    VARO_INSTALL(pFuncList->Slot[BLOCK_4x4], #Slot "[4]", Prefix##4x4_c);         \
    VARO_INSTALL(pFuncList->Slot[BLOCK_8x4], #Slot "[5]", Prefix##8x4_c);         \
    VARO_INSTALL(pFuncList->Slot[BLOCK_4x8], #Slot "[6]", Prefix##4x8_c);         \
  } while (0)

// Sets the distortion kernels: SSD, SAD, SATD, SA8D and the forms that compare a block with
// several references. Besides the instruction-set bits, the 64-byte cache line bit steers the
// multi-reference slots, so two CPUs with the same instruction sets can end with different tables.
void VaroInitSampleSadFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag) {
  VARO_INSTALL(pFuncList->pfSampleSsd4x4, "pfSampleSsd4x4", SampleSsd4x4_c);
  VARO_INSTALL(pFuncList->pfSampleSsd4x4Blocks16x16, "pfSampleSsd4x4Blocks16x16", SampleSsd4x4Blocks16x16_c);
  VARO_INSTALL(pFuncList->pfSampleSsd4x4Blocks8x8, "pfSampleSsd4x4Blocks8x8", SampleSsd4x4Blocks8x8_c);
  // The only SSD slot with a vector form below (SSE2); the other four stay portable.
  VARO_INSTALL(pFuncList->pfSampleSsd4x4Blocks8x4, "pfSampleSsd4x4Blocks8x4", SampleSsd4x4Blocks8x4_c);
  VARO_INSTALL(pFuncList->pfSampleSsd4x4Blocks4x8, "pfSampleSsd4x4Blocks4x8", SampleSsd4x4Blocks4x8_c);
  VARO_INSTALL_SIZES(pfSampleSad, SampleSad);
  VARO_INSTALL_SIZES(pfSampleSatd, SampleSatd);
  VARO_INSTALL(pFuncList->pfSampleSa8d16x16, "pfSampleSa8d16x16", SampleSa8d16x16_c);
  VARO_INSTALL_SIZES(pfSampleSadCross, SampleSadCross);
  VARO_INSTALL_SIZES(pfSampleSadThreeRefs, SampleSadThreeRefs);
  VARO_INSTALL_SIZES(pfSampleSadFourRefs, SampleSadFourRefs);
  // The best-of-three slots start null because they have no portable kernel. SSE2 fills the 4x4
  // SATD one, SSSE3 the 16x16 SAD one and SSE4.1 the 16x16 and chroma SATD ones. A caller must
  // test a slot before using it, since a CPU may provide only some of them.
  VARO_INSTALL(pFuncList->pfIntraBestOfThreeSatd4x4, "pfIntraBestOfThreeSatd4x4", nullptr);
  VARO_INSTALL(pFuncList->pfIntraBestOfThreeSatd16x16, "pfIntraBestOfThreeSatd16x16", nullptr);
  VARO_INSTALL(pFuncList->pfIntraBestOfThreeSad16x16, "pfIntraBestOfThreeSad16x16", nullptr);
  VARO_INSTALL(pFuncList->pfIntraChromaBestOfThreeSatd8x8, "pfIntraChromaBestOfThreeSatd8x8", nullptr);
  VARO_INSTALL(pFuncList->pfIntraChromaBestOfThreeSad8x8, "pfIntraChromaBestOfThreeSad8x8", nullptr);
  VARO_INSTALL(pFuncList->pfSampleSad8x8Blocks16x16, "pfSampleSad8x8Blocks16x16", SampleSad8x8Blocks16x16_c);
#if !defined(LUMEN_H264_PORTABLE_ONLY)
// Index must be a plain number. The macro turns it into text for the slot name, so 4 gives
// pfSampleSad[4], the name the portable store used. An enumerator would be recorded under its own
// spelling, and the recorder, which matches by name, would list the slot twice.
#define VARO_INSTALL_AT(Slot, Index, Kernel) VARO_INSTALL(pFuncList->Slot[Index], #Slot "[" #Index "]", Kernel)
// Sets the three- and four-reference kernels of one size together, so both come from the same
// feature level. Index and Size are given separately and must agree: 0 with 16x16, 1 with 16x8, up
// to 6 with 4x8.
#define VARO_INSTALL_REFS(Index, Size, Suffix)                                            \
  do {                                                                                    \
    VARO_INSTALL_AT(pfSampleSadThreeRefs, Index, SampleSadThreeRefs##Size##Suffix);       \
    VARO_INSTALL_AT(pfSampleSadFourRefs, Index, SampleSadFourRefs##Size##Suffix);         \
  } while (0)
  const bool kbLine64 = (uiCpuFlag & CPU_FLAG_CACHELINE_64) != 0;
  // The multi-reference arrays get a vector form for all seven sizes here, but plain SAD only for
  // 4x4. The 8x4 and 4x8 entries of pfSampleSad have no vector form and stay portable.
  if (uiCpuFlag & CPU_FLAG_MMXEXT) {
    VARO_INSTALL_AT(pfSampleSad, 4, SampleSad4x4_mmxext);
    VARO_INSTALL_REFS(0, 16x16, _mmxext);
    VARO_INSTALL_REFS(1, 16x8, _mmxext);
    VARO_INSTALL_REFS(2, 8x16, _mmxext);
    VARO_INSTALL_REFS(3, 8x8, _mmxext);
    VARO_INSTALL_REFS(4, 4x4, _mmxext);
    VARO_INSTALL_REFS(5, 8x4, _mmxext);
    VARO_INSTALL_REFS(6, 4x8, _mmxext);
    // Overwrites two of the entries stored just above. Only the 8x16 and 8x8 sizes have a separate
    // MMX form for 64-byte lines.
    if (kbLine64) {
      VARO_INSTALL_REFS(2, 8x16, _mmxext_cacheline64);
      VARO_INSTALL_REFS(3, 8x8, _mmxext_cacheline64);
    }
  }
  if (uiCpuFlag & CPU_FLAG_SSE2) {
    VARO_INSTALL_AT(pfSampleSad, 0, SampleSad16x16_sse2);
    VARO_INSTALL_AT(pfSampleSad, 1, SampleSad16x8_sse2);
    VARO_INSTALL_AT(pfSampleSad, 2, SampleSad8x16_sse2);
    VARO_INSTALL_AT(pfSampleSad, 3, SampleSad8x8_sse2);
    VARO_INSTALL(pFuncList->pfSampleSsd4x4Blocks8x4, "pfSampleSsd4x4Blocks8x4", SampleSsd4x4Blocks8x4_sse2);
    // Cross SAD gets vector forms for entries 0 to 4 and no newer ones later, so SSE2 is its final
    // level; entries 5 and 6 stay portable.
    VARO_INSTALL_AT(pfSampleSadCross, 0, SampleSadCross16x16_sse2);
    VARO_INSTALL_AT(pfSampleSadCross, 1, SampleSadCross16x8_sse2);
    VARO_INSTALL_AT(pfSampleSadCross, 2, SampleSadCross8x16_sse2);
    VARO_INSTALL_AT(pfSampleSadCross, 3, SampleSadCross8x8_sse2);
    VARO_INSTALL_AT(pfSampleSadCross, 4, SampleSadCross4x4_sse2);
    VARO_INSTALL(pFuncList->pfSampleSad8x8Blocks16x16, "pfSampleSad8x8Blocks16x16", SampleSad8x8Blocks16x16_sse2);
    VARO_INSTALL_AT(pfSampleSatd, 0, SampleSatd16x16_sse2);
    VARO_INSTALL_AT(pfSampleSatd, 1, SampleSatd16x8_sse2);
    VARO_INSTALL_AT(pfSampleSatd, 2, SampleSatd8x16_sse2);
    VARO_INSTALL_AT(pfSampleSatd, 3, SampleSatd8x8_sse2);
    VARO_INSTALL_AT(pfSampleSatd, 4, SampleSatd4x4_sse2);
    VARO_INSTALL(pFuncList->pfSampleSa8d16x16, "pfSampleSa8d16x16", SampleSa8d16x16_sse2);
    VARO_INSTALL(pFuncList->pfIntraBestOfThreeSatd4x4, "pfIntraBestOfThreeSatd4x4", IntraBestOfThreeSatd4x4_sse2);
    VARO_INSTALL_REFS(0, 16x16, _sse2);
    VARO_INSTALL_REFS(1, 16x8, _sse2);
    // With the 64-byte line bit set these three sizes are skipped, which keeps the MMX cache-line
    // forms of 8x16 and 8x8 and the plain MMX form of 8x4. Removing the test would overwrite them.
    // The 4x4 and 4x8 sizes stay on MMX in both cases.
    if (!kbLine64) {
      VARO_INSTALL_REFS(2, 8x16, _sse2);
      VARO_INSTALL_REFS(3, 8x8, _sse2);
      VARO_INSTALL_REFS(5, 8x4, _sse2);
    }
  }
  // Used only with 64-byte lines; otherwise the SSE2 forms stand. If SSSE3 is also set, the next
  // block replaces both sizes again.
  if ((uiCpuFlag & CPU_FLAG_SSE3) && kbLine64) {
    VARO_INSTALL_REFS(0, 16x16, _sse3);
    VARO_INSTALL_REFS(1, 16x8, _sse3);
  }
  if (uiCpuFlag & CPU_FLAG_SSSE3) {
    VARO_INSTALL(pFuncList->pfIntraBestOfThreeSad16x16, "pfIntraBestOfThreeSad16x16", IntraBestOfThreeSad16x16_ssse3);
    // Unlike the SSE3 step, SSSE3 has a form for either case, so the 16-wide sizes are replaced
    // whatever the line size.
    if (kbLine64) {
      VARO_INSTALL_REFS(0, 16x16, _ssse3_cacheline64);
      VARO_INSTALL_REFS(1, 16x8, _ssse3_cacheline64);
    } else {
      VARO_INSTALL_REFS(0, 16x16, _ssse3);
      VARO_INSTALL_REFS(1, 16x8, _ssse3);
    }
  }
  // Replaces the same five SATD entries that SSE2 set. The 8x4 and 4x8 SATD entries are in no
  // feature block and remain portable.
  if (uiCpuFlag & CPU_FLAG_SSE41) {
    VARO_INSTALL_AT(pfSampleSatd, 0, SampleSatd16x16_sse41);
    VARO_INSTALL_AT(pfSampleSatd, 1, SampleSatd16x8_sse41);
    VARO_INSTALL_AT(pfSampleSatd, 2, SampleSatd8x16_sse41);
    VARO_INSTALL_AT(pfSampleSatd, 3, SampleSatd8x8_sse41);
    VARO_INSTALL_AT(pfSampleSatd, 4, SampleSatd4x4_sse41);
    VARO_INSTALL(pFuncList->pfIntraBestOfThreeSatd16x16, "pfIntraBestOfThreeSatd16x16",
                 IntraBestOfThreeSatd16x16_sse41);
    VARO_INSTALL(pFuncList->pfIntraChromaBestOfThreeSatd8x8, "pfIntraChromaBestOfThreeSatd8x8",
                 IntraChromaBestOfThreeSatd8x8_sse41);
  }
  // The line size no longer matters for the 16-wide references: these stores replace the
  // cache-line forms as well. The narrower sizes keep their earlier choice.
  if (uiCpuFlag & CPU_FLAG_AVX) {
    VARO_INSTALL(pFuncList->pfSampleSa8d16x16, "pfSampleSa8d16x16", SampleSa8d16x16_avx);
    VARO_INSTALL_REFS(0, 16x16, _avx);
    VARO_INSTALL_REFS(1, 16x8, _avx);
  }
  // Example with every feature bit and 64-byte lines: the 16x16 three-reference slot passes
  // through MMX, SSE2, SSE3, SSSE3 and AVX and ends on AVX2, while 8x8 ends on its MMX cache-line
  // form. SATD 4x4 is not in this block and stays on SSE4.1.
  if (uiCpuFlag & CPU_FLAG_AVX2) {
    VARO_INSTALL_AT(pfSampleSatd, 0, SampleSatd16x16_avx2);
    VARO_INSTALL_AT(pfSampleSatd, 1, SampleSatd16x8_avx2);
    VARO_INSTALL_AT(pfSampleSatd, 2, SampleSatd8x16_avx2);
    VARO_INSTALL_AT(pfSampleSatd, 3, SampleSatd8x8_avx2);
    VARO_INSTALL_REFS(0, 16x16, _avx2);
    VARO_INSTALL_REFS(1, 16x8, _avx2);
  }
#undef VARO_INSTALL_REFS
#undef VARO_INSTALL_AT
#else
  (void)uiCpuFlag;
#endif
}
