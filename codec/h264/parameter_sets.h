#pragma once
// Sequence, subset sequence and picture parameter set records of a layer,
// the level choice, and their RBSP writers.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/param_svc.h"

namespace VaroEnc {

class IVaroParametersetStrategy;

#define MAX_SPS_COUNT 32
#define MAX_PPS_COUNT 57
#define LOG2_MAX_FRAME_NUM 15
#define LOG2_MAX_POC_LSB 16

struct SVaroSeqParamSet {
  uint32_t uiSpsId;
  int16_t iMbWidth;
  int16_t iMbHeight;
  uint32_t uiLog2MaxFrameNum;
  uint32_t iLog2MaxPocLsb;
  int16_t iFrameCropLeft;  // frame_crop_*_offset, units of 2 luma samples
  int16_t iFrameCropRight;
  int16_t iFrameCropTop;
  int16_t iFrameCropBottom;
  int16_t iNumRefFrames;
  uint8_t uiProfileIdc;
  uint8_t iLevelIdc;
  bool bGapsInFrameNumValueAllowedFlag;
  bool bFrameCroppingFlag;
  bool bVuiParamPresentFlag;
  bool bVideoSignalTypePresent;
  uint8_t uiVideoFormat;
  bool bFullRange;
  bool bColorDescriptionPresent;
  uint8_t uiColorPrimaries;
  uint8_t uiTransferCharacteristics;
  uint8_t uiColorMatrix;
  bool bConstraintSet0Flag;
  bool bConstraintSet1Flag;
  bool bConstraintSet2Flag;
  bool bConstraintSet3Flag;
  bool bAspectRatioPresent;
  int32_t eAspectRatio;  // aspect_ratio_idc, 255 extended SAR
  uint16_t sAspectRatioExtWidth;
  uint16_t sAspectRatioExtHeight;
};

struct SVaroSubsetSeqParamSet {
  SVaroSeqParamSet sSps;
  uint8_t uiExtendedSpatialScalability;
  bool bSeqTcoeffLevelPredFlag;
  bool bAdaptiveTcoeffLevelPredFlag;
  bool bSliceHeaderRestrictionFlag;
};

struct SVaroPicParamSet {
  uint32_t iSpsId;
  uint32_t iPpsId;
  int8_t iPicInitQp;
  int8_t iPicInitQs;
  int8_t uiChromaQpIndexOffset;
  bool bEntropyCodingModeFlag;
  bool bDeblockingFilterControlPresentFlag;
  bool bTransform8x8ModeFlag;
  // Resolution change without re-initialisation: the PPS also carries the
  // picture size in macroblocks. Not a standard PPS.
  bool bResolutionChangeSize;
  uint16_t uiMbWidth;
  uint16_t uiMbHeight;
};

// Picks the level and fills the record; writes the level back into the layer.
int32_t VaroInitSps(SVaroSeqParamSet* pSps, SSpatialLayerConfig* pLayerParam,
                    SSpatialLayerInternal* pLayerParamInternal, uint32_t uiMaxRefNum, uint32_t uiSpsId,
                    bool bEnableFrameCropping, int32_t iDlayerCount, bool bSvcBaseLayer);
int32_t VaroInitSubsetSps(SVaroSubsetSeqParamSet* pSubsetSps, SSpatialLayerConfig* pLayerParam,
                          SSpatialLayerInternal* pLayerParamInternal, uint32_t uiMaxRefNum, uint32_t uiSpsId,
                          bool bEnableFrameCropping, int32_t iDlayerCount);
int32_t VaroInitPps(SVaroPicParamSet* pPps, SVaroSeqParamSet* pSps, SVaroSubsetSeqParamSet* pSubsetSps,
                    uint32_t uiPpsId, bool bDeblockingFilterControlPresent, bool bUseSubsetSps, bool bEntropyCabac,
                    bool bTransform8x8, int32_t iChromaQpOffset);

// kpIdDelta: per SPS index, added to the id written (null: no offset).
int32_t VaroWriteSpsSyntax(const SVaroSeqParamSet* pSps, SBitWriter* pBs, const int32_t* kpIdDelta, bool bWithVui);
int32_t VaroWriteSpsRbsp(const SVaroSeqParamSet* pSps, SBitWriter* pBs, const int32_t* kpIdDelta);
int32_t VaroWriteSubsetSpsRbsp(const SVaroSubsetSeqParamSet* pSubsetSps, SBitWriter* pBs, const int32_t* kpIdDelta);
// pStrategy null: no id offsets.
int32_t VaroWritePpsRbsp(const SVaroPicParamSet* pPps, SBitWriter* pBs, IVaroParametersetStrategy* pStrategy);
int32_t VaroWriteVUI(const SVaroSeqParamSet* pSps, SBitWriter* pBs);

// Equal in every field the RBSP writers write (ids excluded).
bool VaroSpsRbspEqual(const SVaroSeqParamSet& a, const SVaroSeqParamSet& b);
bool VaroSubsetSpsRbspEqual(const SVaroSubsetSeqParamSet& a, const SVaroSubsetSeqParamSet& b);
// Equal in every PPS field written, the referenced SPS id included.
bool VaroPpsRbspEqual(const SVaroPicParamSet& a, const SVaroPicParamSet& b);

}  // namespace VaroEnc
