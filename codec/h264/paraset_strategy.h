/*
 * Declares one interface and a chain of classes that change its behaviour step by step. The
 * constant strategy implements every method, many of them as no-ops, and later classes override
 * just what differs: moving ids, a searched SPS list, a searched PPS list. They share one state
 * block in the interface, which holds id counters, cached counts and list lengths, while the
 * records themselves live in the encoder context. Before an encoder is torn down, SaveState copies
 * both out, and a new strategy takes them in through RestoreState and RestoreListedSets.
 */
#pragma once
// Which ids the parameter sets carry in the bitstream: constant ids, ids
// advancing at every write, or lists of distinct sets kept across
// re-initialisation.
#include <cstdint>

#include "codec/h264/common/trace.h"
#include "codec/h264/parameter_sets.h"

namespace VaroEnc {

struct sVaroEncCtx;
struct SVaroSvcCodingParam;

// The values index sKind, so they must stay dense and start at 0, with PARA_SET_TYPE_COUNT as the
// array size.
enum EParasetKind {
  PARA_SET_TYPE_AVCSPS = 0,
  PARA_SET_TYPE_SUBSETSPS = 1,
  PARA_SET_TYPE_PPS = 2,
  PARA_SET_TYPE_COUNT = 3,
};

// Per-index tables hold one entry per PPS index: four spatial layers use
// five indices and the PPS listing up to 57.
#define MAX_PARASET_INDEX MAX_PPS_COUNT

// Ids of one kind: bitstream id minus index, ids handed out, next id.
struct SParaSetOffsetVariable {
  // Signed, because after a wrap the id can be smaller than the index: id 0 at index 2 gives -2.
  int32_t iIdDelta[MAX_PARASET_INDEX];
  // SaveState clears these marks, so they cover the ids handed out since the last save.
  bool bIdUsed[MAX_PPS_COUNT];
  // Goes back to 0 at the limit of its kind, which is MAX_PPS_COUNT for PPSs and MAX_SPS_COUNT for
  // the others.
  uint32_t uiNextId;
};

// A strategy's whole changing state. The zero it starts from has a meaning: no ids moved, lists
// empty, needed counts not computed.
struct SParasetIdState {
  SParaSetOffsetVariable sKind[PARA_SET_TYPE_COUNT];
  // Set by ObtainPps for each PPS index. SpsIdOffset depends on it to pick the right SPS counter.
  bool bPpsUsesSubsetSps[MAX_PARASET_INDEX];
  // The row is the PPS index and the column the IDR loop. With two PPSs, row 1 starts 1, 3, 5.
  int32_t iPpsIdTable[MAX_PARASET_INDEX][MAX_PPS_COUNT];  // PPS listing only
  // The needed counts are computed at the first request and then kept.
  uint32_t uiNeededSpsCount;
  uint32_t uiNeededSubsetSpsCount;
  uint32_t uiNeededPpsCount;
  // Lengths of the lists in the context's arrays. ObtainSps and ObtainPps compare new sets with
  // the entries below these counts.
  uint32_t uiInUseSpsCount;
  uint32_t uiInUseSubsetSpsCount;
  uint32_t uiInUsePpsCount;
};

// Parameter sets kept by the caller while the encoder is created again.
struct SStoredParasets {
  // The arrays are copied whole, so the counts tell how many leading entries are valid.
  SVaroSeqParamSet sSps[MAX_SPS_COUNT];
  uint32_t uiSpsCount;
  SVaroSubsetSeqParamSet sSubsetSps[MAX_SPS_COUNT];
  // Saved as 0 when the context has no subset array.
  uint32_t uiSubsetSpsCount;
  SVaroPicParamSet sPps[MAX_PPS_COUNT];
  // Written by the PPS listing; the other strategies leave it as the caller set it.
  uint32_t uiPpsCount;
};

// Names the whole table, so a TPpsIdTable pointer refers to all rows and has the size of
// iPpsIdTable.
typedef int32_t TPpsIdTable[MAX_PARASET_INDEX][MAX_PPS_COUNT];

class IVaroParametersetStrategy {
 public:
  // Unknown values give the constant strategy; null when it cannot be made.
  static IVaroParametersetStrategy* CreateParametersetStrategy(int32_t eSpsPpsIdStrategy, bool bSimulcastAVC,
                                                               int32_t iSpatialLayerNum);
  // Virtual because the factory hands out derived objects through a pointer to this type.
  virtual ~IVaroParametersetStrategy() = default;

  // To be added to the index in unsigned arithmetic, where a negative delta wraps round to the
  // right id.
  virtual uint32_t PpsIdOffset(int32_t iPpsId) = 0;
  // Takes the PPS index as well, since the PPS decides whether iSpsId means an SPS or a subset
  // SPS.
  virtual uint32_t SpsIdOffset(int32_t iPpsId, int32_t iSpsId) = 0;
  virtual SParaSetOffsetVariable* OffsetRecordOfKind(int32_t iKind) = 0;
  virtual uint32_t NeededParasetCount() = 0;
  virtual uint32_t NeededSpsCount() = 0;
  virtual uint32_t NeededSubsetSpsCount() = 0;
  virtual uint32_t NeededPpsCount() = 0;
  // For listings, the target arrays must have room for the full stored arrays and not just for the
  // sets in use. A null pStored changes nothing.
  virtual void RestoreListedSets(SStoredParasets* pStored, SVaroSeqParamSet* pSpsArray,
                                 SVaroSubsetSeqParamSet* pSubsetArray, SVaroPicParamSet* pPpsArray) = 0;
  // Called just before the set of this index and kind is written.
  virtual void NoteWrittenId(uint32_t uiIndex, int32_t iKind) = 0;
  virtual void SpreadPpsList(sVaroEncCtx* pCtx) = 0;
  // False means that pParam was changed to another strategy, so the result must be checked before
  // creating one.
  virtual bool CheckStrategyCompatible(SVaroSvcCodingParam* pParam, SVaroLogContext* pLogCtx) = 0;
  // The index of the SPS used by the layer, or 0xFFFFFFFF when none can be added.
  virtual uint32_t ObtainSps(sVaroEncCtx* pCtx, bool bUseSubsetSps, int32_t iDlayerIndex, int32_t iDlayerCount,
                             uint32_t uiSpsIndex, SVaroSeqParamSet** ppSps, SVaroSubsetSeqParamSet** ppSubsetSps,
                             bool bSvcBaseLayer) = 0;
  // Use the returned index, not the one passed in: the PPS listing ignores uiPpsIndex and may
  // return an older equal set, or 0xFFFFFFFF when the list is full.
  virtual uint32_t ObtainPps(sVaroEncCtx* pCtx, uint32_t uiSpsId, SVaroSeqParamSet* pSps,
                             SVaroSubsetSeqParamSet* pSubsetSps, uint32_t uiPpsIndex, bool bDeblockingFilterPresent,
                             bool bUseSubsetSps, bool bEntropyCabac, bool bTransform8x8, int32_t iChromaQpOffset) = 0;
  virtual uint32_t SetPpsUsesSubsetSps(uint32_t uiPpsIndex, bool bUsesSubsetSps) = 0;
  virtual void PublishSetCounts(sVaroEncCtx* pCtx) = 0;
  virtual int32_t PpsIdForIdrLoop(int32_t iPpsIndex, int32_t iIdrLoop) = 0;
  // Each output may be null and is then skipped. The call also clears the marks of used ids in the
  // strategy itself.
  virtual void SaveState(SParaSetOffsetVariable* pKindsOut, TPpsIdTable* pPpsIdTableOut, sVaroEncCtx* pCtx,
                         SStoredParasets* pStoredOut) = 0;
  // Covers the id records and the PPS id table; the listed sets come back through
  // RestoreListedSets.
  virtual void RestoreState(const SParaSetOffsetVariable* pKinds, const TPpsIdTable* pPpsIdTable) = 0;
  virtual int32_t SpsIndexOf(int32_t iIndex) = 0;
  virtual void RestoreListedSps(SStoredParasets* pStored, SVaroSeqParamSet* pSpsArray,
                                SVaroSubsetSeqParamSet* pSubsetArray) = 0;
  virtual void RestoreListedPps(SStoredParasets* pStored, SVaroPicParamSet* pPpsArray) = 0;

  const SParasetIdState& State() const { return m_sState; }

 protected:
  // The braces zero every member, which the "0 means not computed" test of the needed counts
  // relies on.
  SParasetIdState m_sState{};
};

// Also the base of all other strategies, so a change to a default here reaches each class that
// does not override it.
class CVaroParametersetIdConstant : public IVaroParametersetStrategy {
 public:
  CVaroParametersetIdConstant(bool bSimulcastAVC, int32_t iSpatialLayerNum);

  uint32_t PpsIdOffset(int32_t iPpsId) override;
  uint32_t SpsIdOffset(int32_t iPpsId, int32_t iSpsId) override;
  SParaSetOffsetVariable* OffsetRecordOfKind(int32_t iKind) override;
  uint32_t NeededParasetCount() override;
  uint32_t NeededSpsCount() override;
  uint32_t NeededSubsetSpsCount() override;
  uint32_t NeededPpsCount() override;
  void RestoreListedSets(SStoredParasets* pStored, SVaroSeqParamSet* pSpsArray, SVaroSubsetSeqParamSet* pSubsetArray,
                         SVaroPicParamSet* pPpsArray) override;
  void NoteWrittenId(uint32_t uiIndex, int32_t iKind) override;
  void SpreadPpsList(sVaroEncCtx* pCtx) override;
  bool CheckStrategyCompatible(SVaroSvcCodingParam* pParam, SVaroLogContext* pLogCtx) override;
  uint32_t ObtainSps(sVaroEncCtx* pCtx, bool bUseSubsetSps, int32_t iDlayerIndex, int32_t iDlayerCount,
                     uint32_t uiSpsIndex, SVaroSeqParamSet** ppSps, SVaroSubsetSeqParamSet** ppSubsetSps,
                     bool bSvcBaseLayer) override;
  uint32_t ObtainPps(sVaroEncCtx* pCtx, uint32_t uiSpsId, SVaroSeqParamSet* pSps, SVaroSubsetSeqParamSet* pSubsetSps,
                     uint32_t uiPpsIndex, bool bDeblockingFilterPresent, bool bUseSubsetSps, bool bEntropyCabac,
                     bool bTransform8x8, int32_t iChromaQpOffset) override;
  uint32_t SetPpsUsesSubsetSps(uint32_t uiPpsIndex, bool bUsesSubsetSps) override;
  void PublishSetCounts(sVaroEncCtx* pCtx) override;
  int32_t PpsIdForIdrLoop(int32_t iPpsIndex, int32_t iIdrLoop) override;
  void SaveState(SParaSetOffsetVariable* pKindsOut, TPpsIdTable* pPpsIdTableOut, sVaroEncCtx* pCtx,
                 SStoredParasets* pStoredOut) override;
  void RestoreState(const SParaSetOffsetVariable* pKinds, const TPpsIdTable* pPpsIdTable) override;
  int32_t SpsIndexOf(int32_t iIndex) override;
  void RestoreListedSps(SStoredParasets* pStored, SVaroSeqParamSet* pSpsArray,
                        SVaroSubsetSeqParamSet* pSubsetArray) override;
  void RestoreListedPps(SStoredParasets* pStored, SVaroPicParamSet* pPpsArray) override;

 protected:
  // Initialises the SPS or subset SPS of a layer at an index, with the index as its id.
  void InitSpsAt(sVaroEncCtx* pCtx, bool bUseSubsetSps, int32_t iDlayerIndex, int32_t iDlayerCount, uint32_t uiIndex,
                 bool bSvcBaseLayer);

  bool m_bSimulcastAVC;
  int32_t m_iSpatialLayerNum;
  // Sets per layer with simulcast and in total without it. Listing constructors raise it to the
  // full list size.
  int32_t m_iBaseSpsCount;
  // Used like the SPS base count. It is one more than the layer count for constant ids, 1 for the
  // SPS listing and the full list for the PPS listing.
  int32_t m_iBasePpsCount;
};

// Adds the id counter and its saving, but overrides neither NoteWrittenId nor the offsets. Ids
// therefore stay fixed until a subclass does so.
class CVaroParametersetIdNonConstant : public CVaroParametersetIdConstant {
 public:
  using CVaroParametersetIdConstant::CVaroParametersetIdConstant;
  void SaveState(SParaSetOffsetVariable* pKindsOut, TPpsIdTable* pPpsIdTableOut, sVaroEncCtx* pCtx,
                 SStoredParasets* pStoredOut) override;
  void RestoreState(const SParaSetOffsetVariable* pKinds, const TPpsIdTable* pPpsIdTable) override;

 protected:
  // Every call uses up an id, even for a set that was written before, so it should run once per
  // write.
  void HandOutNextId(uint32_t uiIndex, int32_t iKind);
};

// Moves the ids of all three kinds, and both offset getters read the deltas, so a PPS finds its
// SPS under the new id.
class CVaroParametersetIdIncreasing : public CVaroParametersetIdNonConstant {
 public:
  using CVaroParametersetIdNonConstant::CVaroParametersetIdNonConstant;
  uint32_t PpsIdOffset(int32_t iPpsId) override;
  uint32_t SpsIdOffset(int32_t iPpsId, int32_t iSpsId) override;
  void NoteWrittenId(uint32_t uiIndex, int32_t iKind) override;
};

// Reuses an equal SPS instead of writing a new one over a slot. Ids stay equal to list indices
// because NoteWrittenId is the inherited version.
class CVaroParametersetSpsListing : public CVaroParametersetIdNonConstant {
 public:
  CVaroParametersetSpsListing(bool bSimulcastAVC, int32_t iSpatialLayerNum);
  uint32_t NeededSubsetSpsCount() override;
  void RestoreListedSets(SStoredParasets* pStored, SVaroSeqParamSet* pSpsArray, SVaroSubsetSeqParamSet* pSubsetArray,
                         SVaroPicParamSet* pPpsArray) override;
  bool CheckStrategyCompatible(SVaroSvcCodingParam* pParam, SVaroLogContext* pLogCtx) override;
  uint32_t ObtainSps(sVaroEncCtx* pCtx, bool bUseSubsetSps, int32_t iDlayerIndex, int32_t iDlayerCount,
                     uint32_t uiSpsIndex, SVaroSeqParamSet** ppSps, SVaroSubsetSeqParamSet** ppSubsetSps,
                     bool bSvcBaseLayer) override;
  void PublishSetCounts(sVaroEncCtx* pCtx) override;
  void SaveState(SParaSetOffsetVariable* pKindsOut, TPpsIdTable* pPpsIdTableOut, sVaroEncCtx* pCtx,
                 SStoredParasets* pStoredOut) override;
  int32_t SpsIndexOf(int32_t iIndex) override;
  void RestoreListedSps(SStoredParasets* pStored, SVaroSeqParamSet* pSpsArray,
                        SVaroSubsetSeqParamSet* pSubsetArray) override;
  // ObtainSps asks this before it takes a new slot, and calls ResetSpsList when the slot lies past
  // the end. Overriding the pair changes how a full list behaves.
  virtual bool CanAddSps();
  // 0 when the list of that kind restarted with one entry, -1 when it cannot.
  virtual int32_t ResetSpsList(sVaroEncCtx* pCtx, bool bUseSubsetSps);
};

// Keeps the SPS list with its fixed ids and lets the PPS ids advance at each write.
class CVaroParametersetSpsListingPpsIncreasing : public CVaroParametersetSpsListing {
 public:
  using CVaroParametersetSpsListing::CVaroParametersetSpsListing;
  uint32_t PpsIdOffset(int32_t iPpsId) override;
  void NoteWrittenId(uint32_t uiIndex, int32_t iKind) override;
};

// Lists PPSs as well and spreads them over all slots, so that each IDR loop can use another id for
// the same content. Once spread, neither list can grow.
class CVaroParametersetSpsPpsListing : public CVaroParametersetSpsListing {
 public:
  CVaroParametersetSpsPpsListing(bool bSimulcastAVC, int32_t iSpatialLayerNum);
  void SpreadPpsList(sVaroEncCtx* pCtx) override;
  uint32_t ObtainPps(sVaroEncCtx* pCtx, uint32_t uiSpsId, SVaroSeqParamSet* pSps, SVaroSubsetSeqParamSet* pSubsetSps,
                     uint32_t uiPpsIndex, bool bDeblockingFilterPresent, bool bUseSubsetSps, bool bEntropyCabac,
                     bool bTransform8x8, int32_t iChromaQpOffset) override;
  void PublishSetCounts(sVaroEncCtx* pCtx) override;
  int32_t PpsIdForIdrLoop(int32_t iPpsIndex, int32_t iIdrLoop) override;
  void SaveState(SParaSetOffsetVariable* pKindsOut, TPpsIdTable* pPpsIdTableOut, sVaroEncCtx* pCtx,
                 SStoredParasets* pStoredOut) override;
  void RestoreState(const SParaSetOffsetVariable* pKinds, const TPpsIdTable* pPpsIdTable) override;
  void RestoreListedPps(SStoredParasets* pStored, SVaroPicParamSet* pPpsArray) override;
  bool CanAddSps() override;
  int32_t ResetSpsList(sVaroEncCtx* pCtx, bool bUseSubsetSps) override;
};

}  // namespace VaroEnc
