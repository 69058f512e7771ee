#pragma once
// A hand-built encoder context for reference-strategy tests: one layer of
// 2x2 macroblocks, one slice and a pool of 32x32 pictures.
#include <vector>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/slice.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/ltr.h"
#include "codec/h264/vaa_record.h"

namespace VaroEnc {

struct RefStrategyTestContext {
  RefStrategyTestContext() = default;
  RefStrategyTestContext(const RefStrategyTestContext&) = delete;
  RefStrategyTestContext& operator=(const RefStrategyTestContext&) = delete;
  // The strategies move pictures between the context's lists, so the
  // pictures are freed from their own record.
  ~RefStrategyTestContext() {
    for (SPicture*& pPic : owned) FreePicture(&ma, &pPic);
  }

  // Sets the reference counts and temporal layers (param must be filled),
  // allocates iNumRef + 1 pictures and wires the context together.
  void Wire(int iNumRef, int iTemporalLayers) {
    param.iNumRefFrame = iNumRef;
    param.iMaxNumRefFrame = iNumRef;
    param.iTemporalLayerNum = iTemporalLayers;
    param.iSubPelRefine = 1;
    param.sDependencyLayers[0].iHighestTemporalId = static_cast<uint8_t>(iTemporalLayers - 1);
    for (int i = 0; i <= iNumRef; ++i) {
      list.pRef[i] = AllocPicture(&ma, 32, 32, true, 0, false);
      owned.push_back(list.pRef[i]);
    }
    list.pNextBuffer = list.pRef[0];
    lists[0] = &list;
    layer.iMbWidth = 2;
    layer.iMbHeight = 2;
    slices[0] = &slice;
    layer.ppSliceInLayer = slices;
    layer.iMaxSliceNum = 1;
    funcs.pfExpandLuma = ExpandPictureLuma_c;
    funcs.pfExpandChroma[0] = funcs.pfExpandChroma[1] = ExpandPictureChroma_c;
    ctx.pSvcParam = &param;
    ctx.pFuncList = &funcs;
    ctx.ppRefPicListExt = lists;
    ctx.pCurDqLayer = &layer;
    ctx.pLtr = &ltr;
    ctx.pSps = &sps;
  }

  VaroCommon::CMemoryAlign ma{16};
  std::vector<SPicture*> owned;
  SVaroSvcCodingParam param;
  SRefList list{};
  SRefList* lists[MAX_SPATIAL_LAYER_NUM] = {};
  SDqLayer layer{};
  SSlice slice{};
  SSlice* slices[1] = {};
  SVaroFuncPtrList funcs{};
  SLTRState ltr{};
  SVaroSeqParamSet sps{};
  sVaroEncCtx ctx{};
};

}  // namespace VaroEnc
