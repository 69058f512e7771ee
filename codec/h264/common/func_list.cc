#include "codec/h264/common/func_list.h"

#include "codec/h264/common/dispatch_registry.h"

void InitExpandPictureFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag) {
  (void)uiCpuFlag;  // vector forms are added with their kernels
  VARO_INSTALL(pFuncList->pfExpandLuma, "pfExpandLuma", ExpandPictureLuma_c);
  VARO_INSTALL(pFuncList->pfExpandChroma[0], "pfExpandChroma[0]", ExpandPictureChroma_c);
  VARO_INSTALL(pFuncList->pfExpandChroma[1], "pfExpandChroma[1]", ExpandPictureChroma_c);
}

void VaroInitEncodingFuncs(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag) {
  (void)uiCpuFlag;
  VARO_INSTALL(pFuncList->pfCopy16x16Aligned, "pfCopy16x16Aligned", VaroCopy16x16_c);
  VARO_INSTALL(pFuncList->pfCopy16x16NotAligned, "pfCopy16x16NotAligned", VaroCopy16x16_c);
  VARO_INSTALL(pFuncList->pfCopy8x8, "pfCopy8x8", VaroCopy8x8_c);
  VARO_INSTALL(pFuncList->pfCopy16x8NotAligned, "pfCopy16x8NotAligned", VaroCopy16x8_c);
  VARO_INSTALL(pFuncList->pfCopy8x16, "pfCopy8x16", VaroCopy8x16_c);
  VARO_INSTALL(pFuncList->pfCopy4x4, "pfCopy4x4", VaroCopy4x4_c);
  VARO_INSTALL(pFuncList->pfCopy8x4, "pfCopy8x4", VaroCopy8x4_c);
  VARO_INSTALL(pFuncList->pfCopy4x8, "pfCopy4x8", VaroCopy4x8_c);
}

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

void VaroInitSampleSadFunc(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlag) {
  (void)uiCpuFlag;  // vector rows are added with their kernels
  VARO_INSTALL(pFuncList->pfSampleSsd4x4, "pfSampleSsd4x4", SampleSsd4x4_c);
  VARO_INSTALL(pFuncList->pfSampleSsd4x4Blocks16x16, "pfSampleSsd4x4Blocks16x16", SampleSsd4x4Blocks16x16_c);
  VARO_INSTALL(pFuncList->pfSampleSsd4x4Blocks8x8, "pfSampleSsd4x4Blocks8x8", SampleSsd4x4Blocks8x8_c);
  VARO_INSTALL(pFuncList->pfSampleSsd4x4Blocks8x4, "pfSampleSsd4x4Blocks8x4", SampleSsd4x4Blocks8x4_c);
  VARO_INSTALL(pFuncList->pfSampleSsd4x4Blocks4x8, "pfSampleSsd4x4Blocks4x8", SampleSsd4x4Blocks4x8_c);
  VARO_INSTALL_SIZES(pfSampleSad, SampleSad);
  VARO_INSTALL_SIZES(pfSampleSatd, SampleSatd);
  VARO_INSTALL(pFuncList->pfSampleSa8d16x16, "pfSampleSa8d16x16", SampleSa8d16x16_c);
  VARO_INSTALL_SIZES(pfSampleSadCross, SampleSadCross);
  VARO_INSTALL_SIZES(pfSampleSadThreeRefs, SampleSadThreeRefs);
  VARO_INSTALL_SIZES(pfSampleSadFourRefs, SampleSadFourRefs);
  VARO_INSTALL(pFuncList->pfIntraBestOfThreeSatd4x4, "pfIntraBestOfThreeSatd4x4", nullptr);
  VARO_INSTALL(pFuncList->pfIntraBestOfThreeSatd16x16, "pfIntraBestOfThreeSatd16x16", nullptr);
  VARO_INSTALL(pFuncList->pfIntraBestOfThreeSad16x16, "pfIntraBestOfThreeSad16x16", nullptr);
  VARO_INSTALL(pFuncList->pfIntraChromaBestOfThreeSatd8x8, "pfIntraChromaBestOfThreeSatd8x8", nullptr);
  VARO_INSTALL(pFuncList->pfIntraChromaBestOfThreeSad8x8, "pfIntraChromaBestOfThreeSad8x8", nullptr);
  VARO_INSTALL(pFuncList->pfSampleSad8x8Blocks16x16, "pfSampleSad8x8Blocks16x16", SampleSad8x8Blocks16x16_c);
}
