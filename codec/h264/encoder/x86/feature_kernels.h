/*
 * The frame sums give a feature for each block position and a count for each feature value, the
 * counts become list starts within one buffer, and the fill writes every position through its
 * feature's cursor. The calls depend on that order, because the fill checks no bounds and relies
 * on the counts for room.
 */
#pragma once
// Vector forms of the block-feature kernels of the screen search. Each gives
// exactly the portable result for every width, height and stride.
#include <cstdint>

namespace VaroEnc {

int32_t SumOf8x8SingleBlock_sse2(uint8_t* pRef, int32_t iRefStride);
int32_t SumOf16x16SingleBlock_sse2(uint8_t* pRef, int32_t iRefStride);
void SumOf8x8BlockOfFrame_sse2(uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iRefStride,
                               uint16_t* pFeatureOfBlock, uint32_t pTimesOfFeatureValue[]);
void SumOf16x16BlockOfFrame_sse2(uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iRefStride,
                                 uint16_t* pFeatureOfBlock, uint32_t pTimesOfFeatureValue[]);
// A list takes two uint16_t per counted position, so counts 2, 0, 1 give starts pBuf, pBuf + 4 and
// pBuf + 4.
void InitializeHashforFeature_sse2(uint32_t* pTimesOfFeatureValue, uint16_t* pBuf, uint32_t uiListSize,
                                   uint16_t** pLocationOfFeature, uint16_t** pFeatureValuePointerList);
void FillQpelLocationByFeatureValue_sse2(uint16_t* pFeatureOfBlock, int32_t iWidth, int32_t iHeight,
                                         uint16_t** pFeatureValuePointerList);

void SumOf8x8BlockOfFrame_sse4(uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iRefStride,
                               uint16_t* pFeatureOfBlock, uint32_t pTimesOfFeatureValue[]);
void SumOf16x16BlockOfFrame_sse4(uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iRefStride,
                                 uint16_t* pFeatureOfBlock, uint32_t pTimesOfFeatureValue[]);

}  // namespace VaroEnc
