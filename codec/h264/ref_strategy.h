#pragma once
// The reference strategy of camera video: one reference, temporal layers,
// sliding window, and the reference syntax of the slices.
#include <cstdint>

#include "codec/h264/ref_list.h"

namespace VaroEnc {

class CVaroReference_TemporalLayer : public IVaroReferenceStrategy {
 public:
  bool BuildRefList(const int32_t kiPoc) override;
  void MarkPic() override;
  bool UpdateRefList() override;
  // Picks the pool picture for the next reconstruction; with none free it
  // recycles the oldest short-term picture. pNextBuffer is null when every
  // pool picture is long-term.
  void FinishUpdateRefList() override;
  void AfterBuildRefList() override {}
};

// Screen content: the temporal-layer lists, with the pre-processor's static
// map refreshed for references other than its choice, and the source window
// rotated after each reference picture.
class CVaroReference_Screen : public CVaroReference_TemporalLayer {
 public:
  void FinishUpdateRefList() override;
  void AfterBuildRefList() override;
};

// Screen content over a lossless link with long-term references: every
// reconstruction is a long-term picture in the place the marking chose, the
// pre-processor's candidates name the references, and scene pictures take
// the scene places in turn.
class CVaroReference_LosslessWithLtr : public CVaroReference_Screen {
 public:
  bool BuildRefList(const int32_t kiPoc) override;
  void MarkPic() override;
  bool UpdateRefList() override;
  void FinishUpdateRefList() override;
};

// Steps of the lossless strategy on the current layer.
bool VaroBuildRefListScreen(sVaroEncCtx* pCtx, const int32_t kiPoc);
void VaroMarkPicScreen(sVaroEncCtx* pCtx);
// pStrategy picks the next reconstruction picture at the end.
bool VaroUpdateRefListScreen(sVaroEncCtx* pCtx, IVaroReferenceStrategy* pStrategy);
// Number of temporal levels of a GOP: the bit length of half of it.
int32_t VaroScreenTemporalLevels(uint32_t uiGopSize);

// Adds the reconstruction at the head of the short-term list; a full list
// drops its oldest entry first.
void VaroInsertShortRef(SRefList* pRefList, SPicture* pPic);
// Removes entry i of a list, shifting the later ones forward.
void VaroRemoveShortRef(SRefList* pRefList, int32_t i);

// abs_diff_pic_num_minus1 of a reference, across the frame-number wrap.
int32_t VaroAbsDiffPicNumMinus1(int32_t iCurFrameNum, int32_t iRefFrameNum, uint32_t uiLog2MaxFrameNum);

// Reference list modification and marking of every slice of the layer.
void VaroUpdateRefSyntax(sVaroEncCtx* pCtx, const int32_t kiPoc, const int32_t kiFrameType);

// The list reset of an I picture; bResetTidLtr also clears the per-layer
// long-term flags of the temporal-layer strategy.
void VaroResetRefListsForIntra(sVaroEncCtx* pCtx, bool bResetTidLtr);
// With intra block copy the picture being reconstructed is also a
// reference: it takes the current temporal id, frame number and POC, and its
// samples are set to 128 until they are coded.
void PrepareSelfReference(sVaroEncCtx* pCtx);

IVaroReferenceStrategy* CreateReferenceStrategy(sVaroEncCtx* pCtx, int32_t iUsageType, bool bLtrEnabled);

}  // namespace VaroEnc
