/*
 * Fills H.264 sequence, subset sequence and picture parameter set records from a layer's settings
 * and turns them into RBSP bits. Initialisation comes first: an SPS is derived from the layer, and
 * a PPS then takes its SPS id from that filled record. The writers work from the records alone and
 * emit fields in the order the H.264 syntax fixes, so one field too many or too few shifts
 * everything a decoder reads after it. Plain and subset SPS share one body writer and differ in
 * what follows it. The comparison functions decide whether two records would produce the same
 * content, leaving their own ids aside.
 */
#include "codec/h264/parameter_sets.h"

#include <cstring>

#include "codec/h264/level_limits.h"
#include "codec/h264/paraset_strategy.h"

namespace VaroEnc {
namespace {

// Gives a level's position in the table so that levels can be ranked by row instead of by idc. An
// idc the table does not list yields -1, which ranks below any listed level.
int32_t LevelRow(int32_t iLevelIdc) {
  for (int32_t i = 0; i < LEVEL_NUMBER; ++i) {
    if (static_cast<int32_t>(g_kLevelLimits[i].uiLevelIdc) == iLevelIdc) return i;
  }
  return -1;
}

// Profiles whose SPS syntax carries the chroma format and bit depth fields after the id. The
// decoder makes the same choice from profile_idc, so this list has to match the standard's.
bool HasChromaFormatFields(uint8_t uiProfileIdc) {
  switch (uiProfileIdc) {
    case 44:
    case 83:
    case 86:
    case 100:
    case 110:
    case 122:
    case 144:
    case 244:
      return true;
    default:
      return false;
  }
}

// The level a layer needs; the highest level when no row holds it.
int32_t ComputeLevel(const SVaroSeqParamSet* pSps, const SSpatialLayerConfig* pLayer,
                     const SSpatialLayerInternal* pInternal) {
  // Widened to 64 bits before multiplying, as are the products below. A 1280x720 layer gives 80 *
  // 45 = 3600 macroblocks.
  const int64_t kiFrameMbs = static_cast<int64_t>(pSps->iMbWidth) * pSps->iMbHeight;
  // The product is cut down to a whole number: 99 macroblocks at 15 fps need 1485 per second.
  const int64_t kiMbRate = static_cast<int64_t>(static_cast<float>(kiFrameMbs) * pInternal->fOutputFrameRate);
  // Every reference frame is counted at full size, so 2 references of 8160 macroblocks need 16320.
  const int64_t kiDpbMbs = static_cast<int64_t>(pSps->iNumRefFrames) * kiFrameMbs;
  // The standard limits each side to sqrt(8 * MaxFS) macroblocks. Comparing squares keeps the test
  // in integers: a width of 256 gives 65536, which needs a MaxFS of at least 8192.
  const int64_t kiW2 = static_cast<int64_t>(pSps->iMbWidth) * pSps->iMbWidth;
  const int64_t kiH2 = static_cast<int64_t>(pSps->iMbHeight) * pSps->iMbHeight;
  // The first row that fits wins, so the answer is the lowest sufficient level only while the
  // table is in ascending order.
  for (const SLevelLimits& row : g_kLevelLimits) {
    // A bitrate of 0 means none was set and lifts the rate condition. Otherwise MaxBR counts units
    // of 1200 bit/s, so a row with 64 allows 76800 bit/s and rejects a layer of 100000.
    const bool kbFits = row.uiMaxMBPS >= kiMbRate && row.uiMaxFS >= kiFrameMbs &&
                        8 * static_cast<int64_t>(row.uiMaxFS) >= kiW2 && 8 * static_cast<int64_t>(row.uiMaxFS) >= kiH2 &&
                        row.uiMaxDPBMbs >= kiDpbMbs &&
                        (pLayer->iSpatialBitrate == 0 ||
                         static_cast<int64_t>(row.uiMaxBR) * 1200 >= pLayer->iSpatialBitrate);
    if (kbFits) return static_cast<int32_t>(row.uiLevelIdc);
    // Rows after 5.2 are not considered, even if one of them would fit.
    if (row.uiLevelIdc == LEVEL_5_2) break;
  }
  return LEVEL_5_2;
}

}  // namespace

// The order of steps matters: ComputeLevel reads the macroblock size and reference count from the
// record, and the level 1b case reads the profile, so these are set first. The layer settings are
// both input and output.
int32_t VaroInitSps(SVaroSeqParamSet* pSps, SSpatialLayerConfig* pLayerParam,
                    SSpatialLayerInternal* pLayerParamInternal, uint32_t uiMaxRefNum, uint32_t uiSpsId,
                    bool bEnableFrameCropping, int32_t iDlayerCount, bool bSvcBaseLayer) {
  // Clearing the record also supplies values not set below: the left and top crop offsets stay 0,
  // and constraint_set3 stays false unless the level step sets it.
  std::memset(pSps, 0, sizeof(*pSps));
  pSps->uiSpsId = uiSpsId;
  // Rounds up to whole macroblocks: a height of 1080 gives 1095 >> 4 = 68.
  pSps->iMbWidth = static_cast<int16_t>((pLayerParam->iVideoWidth + 15) >> 4);
  pSps->iMbHeight = static_cast<int16_t>((pLayerParam->iVideoHeight + 15) >> 4);
  pSps->uiLog2MaxFrameNum = LOG2_MAX_FRAME_NUM;
  pSps->iLog2MaxPocLsb = LOG2_MAX_POC_LSB;
  pSps->iNumRefFrames = static_cast<int16_t>(uiMaxRefNum);

  const int32_t kiCodedWidth = pLayerParam->iVideoWidth;
  const int32_t kiCodedHeight = pLayerParam->iVideoHeight;
  const int32_t kiActualWidth = pLayerParamInternal->iActualWidth;
  const int32_t kiActualHeight = pLayerParamInternal->iActualHeight;
  // An actual size larger than the coded one cannot be expressed as cropping, so the offsets and
  // the flag then stay 0.
  if (bEnableFrameCropping && kiCodedWidth >= kiActualWidth && kiCodedHeight >= kiActualHeight) {
    // With 4:2:0 chroma an offset unit covers two luma samples, so the actual size is first
    // rounded down to even. A width of 1279 coded as 1280 gives 1280 - 1278 = 2 and an offset of
    // 1; a height of 1080 coded as 1088 gives 8 and an offset of 4.
    const int32_t kiCropX = kiCodedWidth - (kiActualWidth & ~1);
    const int32_t kiCropY = kiCodedHeight - (kiActualHeight & ~1);
    pSps->iFrameCropRight = static_cast<int16_t>(kiCropX / 2);
    pSps->iFrameCropBottom = static_cast<int16_t>(kiCropY / 2);
    pSps->bFrameCroppingFlag = kiCropX > 0 || kiCropY > 0;
  }

  pSps->uiProfileIdc = static_cast<uint8_t>(pLayerParam->uiProfileIdc ? pLayerParam->uiProfileIdc : PROFILE_BASELINE);
  // Baseline gets both set0 and set1, the combination decoders report as Constrained Baseline.
  // Main gets set1 only, and Extended and High, being above Main in value, get neither.
  pSps->bConstraintSet0Flag = pSps->uiProfileIdc == PROFILE_BASELINE;
  pSps->bConstraintSet1Flag = pSps->uiProfileIdc <= PROFILE_MAIN;
  // Marks the base layer of a stream with two or more layers. VaroInitSubsetSps passes false, so
  // the flag stays clear in a subset SPS.
  pSps->bConstraintSet2Flag = iDlayerCount >= 2 && bSvcBaseLayer;

  int32_t iLevel = ComputeLevel(pSps, pLayerParam, pLayerParamInternal);
  // These profiles signal level 1b as 11 with constraint_set3, which only
  // holds while that level is the one written.
  bool bLevel1bAs11 = false;
  // Other profiles write the idc of 1b itself. A 176x144 layer at 15 fps and 100000 bit/s ends as
  // 11 with the flag in Baseline, but as 9 without it in High.
  if (iLevel == LEVEL_1_B && (pSps->uiProfileIdc == PROFILE_BASELINE || pSps->uiProfileIdc == PROFILE_MAIN ||
                              pSps->uiProfileIdc == PROFILE_EXTENDED)) {
    iLevel = LEVEL_1_1;
    bLevel1bAs11 = true;
  }
  // A configured level acts as a minimum: 20 is raised to 31 for 720p at 30 fps, while 30 is kept
  // for a 176x144 layer. Rows are compared because 1b has idc 9, below the 10 of level 1, although
  // it permits a higher bitrate.
  if (pLayerParam->uiLevelIdc == LEVEL_UNSPECIFIED || LevelRow(pLayerParam->uiLevelIdc) < LevelRow(iLevel)) {
    pLayerParam->uiLevelIdc = iLevel;
    pSps->bConstraintSet3Flag = bLevel1bAs11;
  }
  pSps->iLevelIdc = static_cast<uint8_t>(pLayerParam->uiLevelIdc);

  // Clear only for one reference and one layer. In other setups the decoder is told that frame_num
  // may skip values, so that a skip is not taken for a lost frame.
  pSps->bGapsInFrameNumValueAllowedFlag = !(uiMaxRefNum == 1 && iDlayerCount == 1);

  pSps->bVuiParamPresentFlag = true;
  pSps->bAspectRatioPresent = pLayerParam->bAspectRatioPresent;
  pSps->eAspectRatio = pLayerParam->iAspectRatioIdc;
  pSps->sAspectRatioExtWidth = pLayerParam->uiSarWidth;
  pSps->sAspectRatioExtHeight = pLayerParam->uiSarHeight;
  pSps->bVideoSignalTypePresent = pLayerParam->bSignalTypePresent;
  pSps->uiVideoFormat = pLayerParam->uiVideoFormat;
  pSps->bFullRange = pLayerParam->bFullRange;
  pSps->bColorDescriptionPresent = pLayerParam->bColourDescPresent;
  pSps->uiColorPrimaries = pLayerParam->uiColourPrimaries;
  pSps->uiTransferCharacteristics = pLayerParam->uiTransferChar;
  pSps->uiColorMatrix = pLayerParam->uiMatrixCoeffs;
  return 0;
}

// Runs the ordinary SPS initialisation on the embedded record, so the level is chosen and written
// back to the layer here too, and then sets the extension fields.
int32_t VaroInitSubsetSps(SVaroSubsetSeqParamSet* pSubsetSps, SSpatialLayerConfig* pLayerParam,
                          SSpatialLayerInternal* pLayerParamInternal, uint32_t uiMaxRefNum, uint32_t uiSpsId,
                          bool bEnableFrameCropping, int32_t iDlayerCount) {
  std::memset(pSubsetSps, 0, sizeof(*pSubsetSps));
  VaroInitSps(&pSubsetSps->sSps, pLayerParam, pLayerParamInternal, uiMaxRefNum, uiSpsId, bEnableFrameCropping,
              iDlayerCount, false);
  pSubsetSps->sSps.uiProfileIdc = static_cast<uint8_t>(pLayerParam->uiProfileIdc);
  pSubsetSps->uiExtendedSpatialScalability = 0;
  pSubsetSps->bSeqTcoeffLevelPredFlag = false;
  pSubsetSps->bAdaptiveTcoeffLevelPredFlag = false;
  // This flag governs which elements SVC slice headers carry, so the code that writes those
  // headers has to agree with it.
  pSubsetSps->bSliceHeaderRestrictionFlag = true;
  return 0;
}

// Returns 1 before touching the record when a needed pointer is null. Unlike the SPS
// initialisation it does not clear the record, and it leaves bResolutionChangeSize and the
// macroblock size alone. The caller must have zeroed or set these, because VaroWritePpsRbsp reads
// them.
int32_t VaroInitPps(SVaroPicParamSet* pPps, SVaroSeqParamSet* pSps, SVaroSubsetSeqParamSet* pSubsetSps,
                    uint32_t uiPpsId, bool bDeblockingFilterControlPresent, bool bUseSubsetSps, bool bEntropyCabac,
                    bool bTransform8x8, int32_t iChromaQpOffset) {
  if (pPps == nullptr) return 1;
  // Only the record selected by bUseSubsetSps is required; the other may be null.
  if (bUseSubsetSps ? pSubsetSps == nullptr : pSps == nullptr) return 1;
  // The id is copied now, so the SPS must already be initialised, and a later change of its id
  // does not reach this PPS.
  pPps->iSpsId = bUseSubsetSps ? pSubsetSps->sSps.uiSpsId : pSps->uiSpsId;
  pPps->iPpsId = uiPpsId;
  pPps->bEntropyCodingModeFlag = bEntropyCabac;
  pPps->bTransform8x8ModeFlag = bTransform8x8;
  pPps->bDeblockingFilterControlPresentFlag = bDeblockingFilterControlPresent;
  pPps->uiChromaQpIndexOffset = static_cast<int8_t>(iChromaQpOffset);
  pPps->iPicInitQp = 26;
  pPps->iPicInitQs = 26;
  return 0;
}

// Writes the VUI fields without trailing bits, since the SPS writer still has to close the
// payload.
int32_t VaroWriteVUI(const SVaroSeqParamSet* pSps, SBitWriter* pBs) {
  BsWriteOneBit(pBs, pSps->bAspectRatioPresent);
  if (pSps->bAspectRatioPresent) {
    BsWriteBits(pBs, 8, static_cast<uint32_t>(pSps->eAspectRatio) & 0xFF);
    // 255 is Extended_SAR, the one value after which the syntax expects an explicit width and
    // height.
    if (pSps->eAspectRatio == 255) {
      BsWriteBits(pBs, 16, pSps->sAspectRatioExtWidth);
      BsWriteBits(pBs, 16, pSps->sAspectRatioExtHeight);
    }
  }
  BsWriteOneBit(pBs, 0);  // overscan_info_present_flag
  BsWriteOneBit(pBs, pSps->bVideoSignalTypePresent);
  if (pSps->bVideoSignalTypePresent) {
    BsWriteBits(pBs, 3, pSps->uiVideoFormat & 7);
    BsWriteOneBit(pBs, pSps->bFullRange);
    BsWriteOneBit(pBs, pSps->bColorDescriptionPresent);
    if (pSps->bColorDescriptionPresent) {
      BsWriteBits(pBs, 8, pSps->uiColorPrimaries);
      BsWriteBits(pBs, 8, pSps->uiTransferCharacteristics);
      BsWriteBits(pBs, 8, pSps->uiColorMatrix);
    }
  }
  // chroma_loc_info, timing_info, nal_hrd, vcl_hrd, pic_struct: absent.
  BsWriteBits(pBs, 5, 0);
  BsWriteOneBit(pBs, 1);  // bitstream_restriction_flag
  BsWriteOneBit(pBs, 1);  // motion_vectors_over_pic_boundaries_flag
  BsWriteUE(pBs, 0);      // max_bytes_per_pic_denom
  BsWriteUE(pBs, 0);      // max_bits_per_mb_denom
  BsWriteUE(pBs, 16);     // log2_max_mv_length_horizontal
  BsWriteUE(pBs, 16);     // log2_max_mv_length_vertical
  // Zero reordering tells a decoder that output order equals decoding order, so it need not hold
  // pictures back. The buffer size that follows may not be below max_num_ref_frames, hence the
  // same value.
  BsWriteUE(pBs, 0);      // max_num_reorder_frames
  BsWriteUE(pBs, static_cast<uint32_t>(pSps->iNumRefFrames));  // max_dec_frame_buffering
  return 0;
}

// Writes the body common to both SPS kinds and stops after the VUI part without trailing bits, so
// that the subset writer can append its extension.
int32_t VaroWriteSpsSyntax(const SVaroSeqParamSet* pSps, SBitWriter* pBs, const int32_t* kpIdDelta, bool bWithVui) {
  BsWriteBits(pBs, 8, pSps->uiProfileIdc);
  BsWriteOneBit(pBs, pSps->bConstraintSet0Flag);
  BsWriteOneBit(pBs, pSps->bConstraintSet1Flag);
  BsWriteOneBit(pBs, pSps->bConstraintSet2Flag);
  BsWriteOneBit(pBs, pSps->bConstraintSet3Flag);
  BsWriteBits(pBs, 4, 0);
  BsWriteBits(pBs, 8, pSps->iLevelIdc);
  // The table is indexed by the SPS id, so it must have an entry for that id. A negative delta
  // works through unsigned wraparound: id 3 with -1 is written as 2.
  const int32_t kiDelta = kpIdDelta != nullptr ? kpIdDelta[pSps->uiSpsId] : 0;
  BsWriteUE(pBs, pSps->uiSpsId + static_cast<uint32_t>(kiDelta));
  if (HasChromaFormatFields(pSps->uiProfileIdc)) {
    BsWriteUE(pBs, 1);      // chroma_format_idc 4:2:0
    BsWriteUE(pBs, 0);      // bit_depth_luma_minus8
    BsWriteUE(pBs, 0);      // bit_depth_chroma_minus8
    BsWriteOneBit(pBs, 0);  // qpprime_y_zero_transform_bypass_flag
    BsWriteOneBit(pBs, 0);  // seq_scaling_matrix_present_flag
  }
  // The syntax stores this value and the POC one minus 4, so 15 becomes 11 and 16 becomes 12. Both
  // fields are unsigned, and anything below 4 would wrap to a huge number.
  BsWriteUE(pBs, pSps->uiLog2MaxFrameNum - 4);
  BsWriteUE(pBs, 0);  // pic_order_cnt_type
  BsWriteUE(pBs, pSps->iLog2MaxPocLsb - 4);
  BsWriteUE(pBs, static_cast<uint32_t>(pSps->iNumRefFrames));
  BsWriteOneBit(pBs, pSps->bGapsInFrameNumValueAllowedFlag);
  BsWriteUE(pBs, static_cast<uint32_t>(pSps->iMbWidth - 1));
  BsWriteUE(pBs, static_cast<uint32_t>(pSps->iMbHeight - 1));
  // Frame-only coding makes a map unit one macroblock row, which is why the height above is
  // written undivided. It also removes the field/frame adaption flag from the syntax and permits
  // direct_8x8_inference_flag to be 0.
  BsWriteOneBit(pBs, 1);  // frame_mbs_only_flag
  BsWriteOneBit(pBs, 0);  // direct_8x8_inference_flag
  BsWriteOneBit(pBs, pSps->bFrameCroppingFlag);
  if (pSps->bFrameCroppingFlag) {
    BsWriteUE(pBs, static_cast<uint32_t>(pSps->iFrameCropLeft));
    BsWriteUE(pBs, static_cast<uint32_t>(pSps->iFrameCropRight));
    BsWriteUE(pBs, static_cast<uint32_t>(pSps->iFrameCropTop));
    BsWriteUE(pBs, static_cast<uint32_t>(pSps->iFrameCropBottom));
  }
  if (bWithVui) {
    BsWriteOneBit(pBs, 1);
    VaroWriteVUI(pSps, pBs);
  } else {
    BsWriteOneBit(pBs, 0);
  }
  return 0;
}

int32_t VaroWriteSpsRbsp(const SVaroSeqParamSet* pSps, SBitWriter* pBs, const int32_t* kpIdDelta) {
  VaroWriteSpsSyntax(pSps, pBs, kpIdDelta, true);
  BsRbspTrailingBits(pBs);
  return 0;
}

// The subset SPS body goes out without VUI. The scalable extension is added only for the two
// scalable profiles; other profiles go straight to the closing flag.
int32_t VaroWriteSubsetSpsRbsp(const SVaroSubsetSeqParamSet* pSubsetSps, SBitWriter* pBs, const int32_t* kpIdDelta) {
  const SVaroSeqParamSet* pSps = &pSubsetSps->sSps;
  VaroWriteSpsSyntax(pSps, pBs, kpIdDelta, false);
  if (pSps->uiProfileIdc == PROFILE_SCALABLE_BASELINE || pSps->uiProfileIdc == PROFILE_SCALABLE_HIGH) {
    BsWriteOneBit(pBs, 1);  // inter_layer_deblocking_filter_control_present_flag
    BsWriteBits(pBs, 2, pSubsetSps->uiExtendedSpatialScalability & 3);
    BsWriteOneBit(pBs, 0);  // chroma_phase_x_plus1_flag
    // The value is stored plus one, so 1 stands for a vertical chroma phase of 0.
    BsWriteBits(pBs, 2, 1);  // chroma_phase_y_plus1
    // Present in the syntax only for idc 1. VaroInitSubsetSps sets 0, so this runs only if the
    // caller changes the record afterwards.
    if (pSubsetSps->uiExtendedSpatialScalability == 1) {
      BsWriteOneBit(pBs, 0);   // seq_ref_layer_chroma_phase_x_plus1_flag
      BsWriteBits(pBs, 2, 1);  // seq_ref_layer_chroma_phase_y_plus1
      for (int i = 0; i < 4; ++i) BsWriteSE(pBs, 0);  // seq_scaled_ref_layer offsets
    }
    BsWriteOneBit(pBs, pSubsetSps->bSeqTcoeffLevelPredFlag);
    if (pSubsetSps->bSeqTcoeffLevelPredFlag) BsWriteOneBit(pBs, pSubsetSps->bAdaptiveTcoeffLevelPredFlag);
    BsWriteOneBit(pBs, pSubsetSps->bSliceHeaderRestrictionFlag);
    BsWriteOneBit(pBs, 0);  // svc_vui_parameters_present_flag
  }
  BsWriteOneBit(pBs, 0);  // additional_extension2_flag
  BsRbspTrailingBits(pBs);
  return 0;
}

// The strategy's offsets alter only the ids written, while the record keeps its own. The SPS
// offset is looked up with both ids, since it can depend on which PPS makes the reference.
int32_t VaroWritePpsRbsp(const SVaroPicParamSet* pPps, SBitWriter* pBs, IVaroParametersetStrategy* pStrategy) {
  const uint32_t kuiPpsOffset = pStrategy ? pStrategy->PpsIdOffset(static_cast<int32_t>(pPps->iPpsId)) : 0;
  const uint32_t kuiSpsOffset = pStrategy ? pStrategy->SpsIdOffset(static_cast<int32_t>(pPps->iPpsId),
                                                                   static_cast<int32_t>(pPps->iSpsId))
                                          : 0;
  BsWriteUE(pBs, pPps->iPpsId + kuiPpsOffset);
  BsWriteUE(pBs, pPps->iSpsId + kuiSpsOffset);
  BsWriteOneBit(pBs, pPps->bEntropyCodingModeFlag);
  BsWriteOneBit(pBs, 0);  // bottom_field_pic_order_in_frame_present_flag
  BsWriteUE(pBs, 0);      // num_slice_groups_minus1
  BsWriteUE(pBs, 0);      // num_ref_idx_l0_default_active_minus1
  BsWriteUE(pBs, 0);      // num_ref_idx_l1_default_active_minus1
  BsWriteOneBit(pBs, 0);  // weighted_pred_flag
  BsWriteBits(pBs, 2, 0);  // weighted_bipred_idc
  // QP and QS are coded relative to 26, so the values set by VaroInitPps are written as 0.
  BsWriteSE(pBs, pPps->iPicInitQp - 26);
  BsWriteSE(pBs, pPps->iPicInitQs - 26);
  BsWriteSE(pBs, pPps->uiChromaQpIndexOffset);
  BsWriteOneBit(pBs, pPps->bDeblockingFilterControlPresentFlag);
  BsWriteOneBit(pBs, 0);  // constrained_intra_pred_flag
  BsWriteOneBit(pBs, 0);  // redundant_pic_cnt_present_flag
  // This group is optional at the end of a PPS. When it is left out, a decoder assumes no 8x8
  // transform and uses the first chroma offset for both planes, so nothing is lost by omitting it.
  if (pPps->bTransform8x8ModeFlag) {
    BsWriteOneBit(pBs, 1);  // transform_8x8_mode_flag
    BsWriteOneBit(pBs, 0);  // pic_scaling_matrix_present_flag
    BsWriteSE(pBs, pPps->uiChromaQpIndexOffset);  // second_chroma_qp_index_offset
  }
  // Written last so that the fields before it keep their positions. With the 8x8 group absent, the
  // size starts directly after redundant_pic_cnt_present_flag.
  if (pPps->bResolutionChangeSize) {
    BsWriteUE(pBs, pPps->uiMbWidth);
    BsWriteUE(pBs, pPps->uiMbHeight);
  }
  BsRbspTrailingBits(pBs);
  return 0;
}

// A field newly written by VaroWriteSpsSyntax or VaroWriteVUI must be added here as well, or two
// differing SPS would count as equal.
bool VaroSpsRbspEqual(const SVaroSeqParamSet& a, const SVaroSeqParamSet& b) {
  return a.iMbWidth == b.iMbWidth && a.iMbHeight == b.iMbHeight && a.uiLog2MaxFrameNum == b.uiLog2MaxFrameNum &&
         a.iLog2MaxPocLsb == b.iLog2MaxPocLsb && a.iFrameCropLeft == b.iFrameCropLeft &&
         a.iFrameCropRight == b.iFrameCropRight && a.iFrameCropTop == b.iFrameCropTop &&
         a.iFrameCropBottom == b.iFrameCropBottom && a.bFrameCroppingFlag == b.bFrameCroppingFlag &&
         a.iNumRefFrames == b.iNumRefFrames && a.uiProfileIdc == b.uiProfileIdc && a.iLevelIdc == b.iLevelIdc &&
         a.bConstraintSet0Flag == b.bConstraintSet0Flag && a.bConstraintSet1Flag == b.bConstraintSet1Flag &&
         a.bConstraintSet2Flag == b.bConstraintSet2Flag && a.bConstraintSet3Flag == b.bConstraintSet3Flag &&
         a.bGapsInFrameNumValueAllowedFlag == b.bGapsInFrameNumValueAllowedFlag &&
         a.bVuiParamPresentFlag == b.bVuiParamPresentFlag && a.bVideoSignalTypePresent == b.bVideoSignalTypePresent &&
         a.uiVideoFormat == b.uiVideoFormat && a.bFullRange == b.bFullRange &&
         a.bColorDescriptionPresent == b.bColorDescriptionPresent && a.uiColorPrimaries == b.uiColorPrimaries &&
         a.uiTransferCharacteristics == b.uiTransferCharacteristics && a.uiColorMatrix == b.uiColorMatrix &&
         a.bAspectRatioPresent == b.bAspectRatioPresent && a.eAspectRatio == b.eAspectRatio &&
         a.sAspectRatioExtWidth == b.sAspectRatioExtWidth && a.sAspectRatioExtHeight == b.sAspectRatioExtHeight;
}

bool VaroSubsetSpsRbspEqual(const SVaroSubsetSeqParamSet& a, const SVaroSubsetSeqParamSet& b) {
  return VaroSpsRbspEqual(a.sSps, b.sSps) && a.uiExtendedSpatialScalability == b.uiExtendedSpatialScalability &&
         a.bSeqTcoeffLevelPredFlag == b.bSeqTcoeffLevelPredFlag &&
         a.bAdaptiveTcoeffLevelPredFlag == b.bAdaptiveTcoeffLevelPredFlag &&
         a.bSliceHeaderRestrictionFlag == b.bSliceHeaderRestrictionFlag;
}

// The macroblock size is compared even when bResolutionChangeSize is false, so leftover sizes make
// two records unequal although neither size is written.
bool VaroPpsRbspEqual(const SVaroPicParamSet& a, const SVaroPicParamSet& b) {
  return a.iSpsId == b.iSpsId && a.iPicInitQp == b.iPicInitQp && a.iPicInitQs == b.iPicInitQs &&
         a.uiChromaQpIndexOffset == b.uiChromaQpIndexOffset && a.bEntropyCodingModeFlag == b.bEntropyCodingModeFlag &&
         a.bDeblockingFilterControlPresentFlag == b.bDeblockingFilterControlPresentFlag &&
         a.bTransform8x8ModeFlag == b.bTransform8x8ModeFlag && a.bResolutionChangeSize == b.bResolutionChangeSize &&
         a.uiMbWidth == b.uiMbWidth && a.uiMbHeight == b.uiMbHeight;
}

}  // namespace VaroEnc
