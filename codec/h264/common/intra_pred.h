#pragma once
// Intra predictors, portable forms. Each writes a packed prediction (row
// stride = block width) from the reconstructed neighbours of the block whose
// top-left sample `pRef` points at: the row above, the column to the left
// and the corner above-left. Availability is the caller's business: the
// variants below cover the cases where neighbours are missing.
#include <cstdint>

typedef void (*PfIntraPredictor)(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);

enum { I16x16_PRED_MODES = 7, I4x4_PRED_MODES = 14, CHROMA_PRED_MODES = 7 };

// 16x16 and 8x8 predictors shared with the pre-processing.
void IntraPred16x16Ver_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void IntraPred16x16Hor_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void IntraPred16x16Plane_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void IntraPred8x8Ver_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void IntraPred8x8Plane_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);

// 16x16 luma: DC, DC from the left column, DC from the top row, no neighbour.
void VaroI16x16LumaPredDc_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI16x16LumaPredDcLeft_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI16x16LumaPredDcTop_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI16x16LumaPredDcNA_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);

// 4x4 luma, in mode order 0..13.
void VaroI4x4LumaPredV_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredH_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredDc_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredDDL_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredDDR_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredVR_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredHD_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredVL_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredHU_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredDcLeft_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredDcTop_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredDcNA_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredDDLTop_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroI4x4LumaPredVLTop_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);

// 8x8 chroma (each plane on its own).
void VaroIChromaPredDc_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroIChromaPredH_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroIChromaPredDcLeft_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroIChromaPredDcTop_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void VaroIChromaPredDcNA_c(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
