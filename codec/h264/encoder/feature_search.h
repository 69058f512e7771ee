#pragma once
// Screen-content feature search: every 8x8 (or 16x16) block position of a
// reference picture indexed by the sum of its samples, so that blocks with
// the same sum anywhere in the search window can be tried as whole-sample
// candidates. The index is a counting sort: counts, prefix starts, fill.
#include <cstdint>

#include "codec/h264/common/func_list.h"

namespace VaroCommon {
class CMemoryAlign;
}

struct SPicture;

struct SScreenBlockFeatureStorage {
  uint16_t* pLastFeatureBuffer;
  int32_t iBlock16x16;  // 1: 16x16 blocks, 0: 8x8 blocks
  uint8_t iFeatureKind;
  uint32_t* pTimesOfFeatureValue;   // positions per feature value
  uint16_t** pLocationOfFeature;    // first entry of each value's list
  uint16_t* pLocationPointer;       // entries of (x * 4, y * 4)
  int32_t iFeatureValueCount;
  uint32_t uiEarlyStopCost[7];
  bool bIndexValid;
  uint16_t** pFeatureValuePointerList;  // fill cursors, 65281 entries
  // The picture size the arrays were made for.
  int32_t iWidth;
  int32_t iHeight;
};

namespace VaroEnc {

struct SDqLayer;
struct SBlockMe;
struct SSlice;

struct SFeatureSearchPreparation {
  SScreenBlockFeatureStorage* pRefStorage;
  uint16_t* pFeatureOfBlock;
  uint8_t uiFeatureKind;
  bool bFMESwitchFlag;
  uint32_t uiFMEGoodFrameCount;  // 0..5
  uint32_t uiFrameWord;          // cleared by the frame set-up
  // Pictures in a row coded with the search off.
  uint32_t uiFramesWithSwitchOff;
  int32_t iWidth;
  int32_t iHeight;
};

// The flags the encoder passes for screen content: 8x8 blocks, plain sums.
constexpr int32_t kScreenFeatureStorageFlags = 0x307;
constexpr int32_t kFeatureFlag8x8 = 0x4;
constexpr int32_t kFeatureRefusedFlags = 0x404;
constexpr int32_t kFeatureValueCount8x8 = 16321;
constexpr int32_t kFeatureValueCount16x16 = 65281;
constexpr int32_t kFeatureValueCountOther = 256;
constexpr uint32_t kFmeGoodFrameCountStart = 2;
constexpr uint32_t kFmeGoodFrameCountMax = 5;
// After this many pictures with the search off the next picture runs it.
constexpr uint32_t kFmeRetryAfterOffFrames = 30;

enum : int32_t {
  kFeatureOk = 0,
  kFeatureOutOfMemory = 1,
  kFeatureRefusedFlagsResult = 2,
  kFeatureMissingArgument = 4,
};

int32_t RequestScreenBlockFeatureStorage(VaroCommon::CMemoryAlign* pMa, int32_t iWidth, int32_t iHeight,
                                         int32_t iRequestFlags, SScreenBlockFeatureStorage* pStorage);
int32_t ReleaseScreenBlockFeatureStorage(VaroCommon::CMemoryAlign* pMa, SScreenBlockFeatureStorage* pStorage);
int32_t RequestFeatureSearchPreparation(VaroCommon::CMemoryAlign* pMa, int32_t iWidth, int32_t iHeight,
                                        int32_t iRequestFlags, SFeatureSearchPreparation* pPreparation);
int32_t ReleaseFeatureSearchPreparation(VaroCommon::CMemoryAlign* pMa, uint16_t** ppFeatureOfBlock);

// Builds the index of a reference picture; the index stays invalid when an
// array or the luma plane is missing, or when the picture is not the size
// the storage was made for. pFeatureOfBlock holds a feature per position.
void PerformFMEPreprocess(SVaroFuncPtrList* pFuncList, SPicture* pRef, uint16_t* pFeatureOfBlock,
                          SScreenBlockFeatureStorage* pStorage);

// The feature step of the screen searches, after the cross stage, for a
// block whose cost did not reach its early-stop threshold.
void VaroMeFeatureSearch(SVaroFuncPtrList* pFuncList, SBlockMe* pMe, SSlice* pSlice, int32_t iEncStride,
                         int32_t iRefStride);

// Frame-end hook: moves the usefulness counter by the average gain per
// macroblock of the layer's slices.
void VaroMeUpdateFeatureSwitch(SDqLayer* pCurLayer);
// The counter step alone: average gain a with intra block copy or not.
void VaroUpdateFmeGoodFrameCount(uint32_t* pCount, uint32_t uiAverageGain, bool bEnableIbc);
// Whether the next picture runs the search: a counter above 0 or a non-zero
// scroll; after kFmeRetryAfterOffFrames pictures off in a row, once on.
bool VaroDecideFmeSwitch(SFeatureSearchPreparation* pPreparation, bool bNonZeroScroll);

// Portable kernels of the feature slots.
int32_t SumOf8x8SingleBlock_c(uint8_t* pRef, int32_t iRefStride);
int32_t SumOf16x16SingleBlock_c(uint8_t* pRef, int32_t iRefStride);
void SumOf8x8BlockOfFrame_c(uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iRefStride,
                            uint16_t* pFeatureOfBlock, uint32_t pTimesOfFeatureValue[]);
void SumOf16x16BlockOfFrame_c(uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iRefStride,
                              uint16_t* pFeatureOfBlock, uint32_t pTimesOfFeatureValue[]);
void InitializeHashforFeature_c(uint32_t* pTimesOfFeatureValue, uint16_t* pBuf, uint32_t uiListSize,
                                uint16_t** pLocationOfFeature, uint16_t** pFeatureValuePointerList);
void FillQpelLocationByFeatureValue_c(uint16_t* pFeatureOfBlock, int32_t iWidth, int32_t iHeight,
                                      uint16_t** pFeatureValuePointerList);

// Installs the feature kernels for the feature word: portable, then SSE2,
// then the SSE4.1 frame sums (screen content only; the slots stay empty for
// camera content).
void VaroInitFeatureSearchFuncs(SVaroFuncPtrList* pFuncList, uint32_t uiCpuFlags, bool bScreenContent);

}  // namespace VaroEnc
