/*
 * Chooses the array slot and the bitstream id of each SPS, subset SPS and PPS, and carries that
 * choice over when the encoder is set up again. The factory picks a class, the Needed counts say
 * how many records it wants, and ObtainSps and ObtainPps then fill or reuse slots in the context's
 * arrays. NoteWrittenId may move an id before a write, and the offset getters report the result as
 * id minus index. SpreadPpsList starts from the PPS count that PublishSetCounts put in the
 * context, so that order matters. SaveState and the Restore methods move the ids and lists between
 * m_sState and the caller's storage.
 */
#include "codec/h264/paraset_strategy.h"

#include <cstring>
#include <new>

#include "codec/h264/common/memory_align.h"

#include "codec/h264/encoder_context.h"
#include "codec/h264/param_svc.h"

namespace VaroEnc {

namespace {
// Larger than any list index, so it cannot be mistaken for a slot. The PPS listing returns it from
// ObtainPps too when its list is full.
constexpr uint32_t kNoSps = 0xFFFFFFFFu;

// SPS and subset SPS have the same limit but separate counters, so each kind wraps on its own in
// HandOutNextId.
uint32_t IdLimitOfKind(int32_t iKind) { return iKind == PARA_SET_TYPE_PPS ? MAX_PPS_COUNT : MAX_SPS_COUNT; }
}  // namespace

// The caller owns the returned object and must handle null, which comes from the test hook or from
// a failed nothrow allocation.
IVaroParametersetStrategy* IVaroParametersetStrategy::CreateParametersetStrategy(int32_t eSpsPpsIdStrategy,
                                                                                 bool bSimulcastAVC,
                                                                                 int32_t iSpatialLayerNum) {
  if (VaroCommon::CMemoryAlign::TakeInjectedFailureForTesting("IVaroParametersetStrategy")) return nullptr;
  switch (eSpsPpsIdStrategy) {
    case INCREASING_ID:
      return new (std::nothrow) CVaroParametersetIdIncreasing(bSimulcastAVC, iSpatialLayerNum);
    case SPS_LISTING:
      return new (std::nothrow) CVaroParametersetSpsListing(bSimulcastAVC, iSpatialLayerNum);
    case SPS_LISTING_PPS_INCREASING:
      return new (std::nothrow) CVaroParametersetSpsListingPpsIncreasing(bSimulcastAVC, iSpatialLayerNum);
    case SPS_PPS_LISTING:
      return new (std::nothrow) CVaroParametersetSpsPpsListing(bSimulcastAVC, iSpatialLayerNum);
    // CONSTANT_ID has no case of its own and ends here together with unknown values.
    default:
      return new (std::nothrow) CVaroParametersetIdConstant(bSimulcastAVC, iSpatialLayerNum);
  }
}

// ---- constant ids ----

CVaroParametersetIdConstant::CVaroParametersetIdConstant(bool bSimulcastAVC, int32_t iSpatialLayerNum)
    : m_bSimulcastAVC(bSimulcastAVC),
      m_iSpatialLayerNum(iSpatialLayerNum),
      m_iBaseSpsCount(1),
      m_iBasePpsCount(iSpatialLayerNum + 1) {}

// An offset of 0 makes the id in the bitstream equal to the array index.
uint32_t CVaroParametersetIdConstant::PpsIdOffset(int32_t) { return 0; }
uint32_t CVaroParametersetIdConstant::SpsIdOffset(int32_t, int32_t) { return 0; }

// The pointer leads into the live state, so a write through it changes the ids handed out next. A
// kind outside the enum gives null.
SParaSetOffsetVariable* CVaroParametersetIdConstant::OffsetRecordOfKind(int32_t iKind) {
  if (iKind < 0 || iKind >= PARA_SET_TYPE_COUNT) return nullptr;
  return &m_sState.sKind[iKind];
}

// The three calls are virtual, so a listing strategy's larger counts enter the sum. Constant ids
// with three layers need 1 + 2 + 4 = 7 sets, or 3 + 0 + 12 = 15 with simulcast.
uint32_t CVaroParametersetIdConstant::NeededParasetCount() {
  return NeededSpsCount() + NeededSubsetSpsCount() + NeededPpsCount();
}

// Zero stands for "not computed yet", so the first call fixes the count. Simulcast multiplies the
// base count by the number of layers because each layer is its own AVC stream.
uint32_t CVaroParametersetIdConstant::NeededSpsCount() {
  if (m_sState.uiNeededSpsCount == 0) {
    m_sState.uiNeededSpsCount =
        static_cast<uint32_t>(m_bSimulcastAVC ? m_iSpatialLayerNum * m_iBaseSpsCount : m_iBaseSpsCount);
  }
  return m_sState.uiNeededSpsCount;
}

// Each layer above the base one takes a subset SPS, and simulcast takes none. A result of 0 is
// computed again at each call, with the same outcome.
uint32_t CVaroParametersetIdConstant::NeededSubsetSpsCount() {
  if (m_sState.uiNeededSubsetSpsCount == 0) {
    m_sState.uiNeededSubsetSpsCount = static_cast<uint32_t>(m_bSimulcastAVC ? 0 : m_iSpatialLayerNum - 1);
  }
  return m_sState.uiNeededSubsetSpsCount;
}

// The constant strategy has a base count of layers plus one: three layers give 4, and 3 * 4 = 12
// with simulcast.
uint32_t CVaroParametersetIdConstant::NeededPpsCount() {
  if (m_sState.uiNeededPpsCount == 0) {
    m_sState.uiNeededPpsCount =
        static_cast<uint32_t>(m_bSimulcastAVC ? m_iSpatialLayerNum * m_iBasePpsCount : m_iBasePpsCount);
  }
  return m_sState.uiNeededPpsCount;
}

void CVaroParametersetIdConstant::RestoreListedSets(SStoredParasets*, SVaroSeqParamSet*, SVaroSubsetSeqParamSet*,
                                                    SVaroPicParamSet*) {}

// Clearing the records of all three kinds keeps deltas and next ids at 0. The two listing
// strategies without increasing ids inherit this, so their ids equal their indices as well.
void CVaroParametersetIdConstant::NoteWrittenId(uint32_t, int32_t) {
  std::memset(m_sState.sKind, 0, sizeof(m_sState.sKind));
}

void CVaroParametersetIdConstant::SpreadPpsList(sVaroEncCtx*) {}

bool CVaroParametersetIdConstant::CheckStrategyCompatible(SVaroSvcCodingParam*, SVaroLogContext*) { return true; }

// The caller must pass an index inside the chosen array. bSvcBaseLayer matters for the plain SPS
// alone.
void CVaroParametersetIdConstant::InitSpsAt(sVaroEncCtx* pCtx, bool bUseSubsetSps, int32_t iDlayerIndex,
                                            int32_t iDlayerCount, uint32_t uiIndex, bool bSvcBaseLayer) {
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  SSpatialLayerConfig* pLayer = &pParam->sSpatialLayers[iDlayerIndex];
  SSpatialLayerInternal* pInternal = &pParam->sDependencyLayers[iDlayerIndex];
  const uint32_t kuiRefs = static_cast<uint32_t>(pParam->iMaxNumRefFrame);
  if (bUseSubsetSps) {
    VaroInitSubsetSps(&pCtx->pSubsetArray[uiIndex], pLayer, pInternal, kuiRefs, uiIndex, pParam->bEnableFrameCropping,
                      iDlayerCount);
  } else {
    VaroInitSps(&pCtx->pSpsArray[uiIndex], pLayer, pInternal, kuiRefs, uiIndex, pParam->bEnableFrameCropping,
                iDlayerCount, bSvcBaseLayer);
  }
}

// Rewrites the given slot at every call, without looking for an equal set. The out pointer of the
// other SPS kind is left as it was.
uint32_t CVaroParametersetIdConstant::ObtainSps(sVaroEncCtx* pCtx, bool bUseSubsetSps, int32_t iDlayerIndex,
                                                int32_t iDlayerCount, uint32_t uiSpsIndex, SVaroSeqParamSet** ppSps,
                                                SVaroSubsetSeqParamSet** ppSubsetSps, bool bSvcBaseLayer) {
  InitSpsAt(pCtx, bUseSubsetSps, iDlayerIndex, iDlayerCount, uiSpsIndex, bSvcBaseLayer);
  if (bUseSubsetSps) {
    if (ppSubsetSps) *ppSubsetSps = &pCtx->pSubsetArray[uiSpsIndex];
  } else {
    if (ppSps) *ppSps = &pCtx->pSpsArray[uiSpsIndex];
  }
  return uiSpsIndex;
}

uint32_t CVaroParametersetIdConstant::ObtainPps(sVaroEncCtx* pCtx, uint32_t, SVaroSeqParamSet* pSps,
                                                SVaroSubsetSeqParamSet* pSubsetSps, uint32_t uiPpsIndex,
                                                bool bDeblockingFilterPresent, bool bUseSubsetSps, bool bEntropyCabac,
                                                bool bTransform8x8, int32_t iChromaQpOffset) {
  VaroInitPps(&pCtx->pPPSArray[uiPpsIndex], pSps, pSubsetSps, uiPpsIndex, bDeblockingFilterPresent, bUseSubsetSps,
              bEntropyCabac, bTransform8x8, iChromaQpOffset);
  // SpsIdOffset reads this flag to choose between the two SPS kinds, so it has to be set before an
  // offset is asked for.
  SetPpsUsesSubsetSps(uiPpsIndex, bUseSubsetSps);
  return uiPpsIndex;
}

uint32_t CVaroParametersetIdConstant::SetPpsUsesSubsetSps(uint32_t uiPpsIndex, bool bUsesSubsetSps) {
  if (uiPpsIndex < MAX_PARASET_INDEX) m_sState.bPpsUsesSubsetSps[uiPpsIndex] = bUsesSubsetSps;
  return uiPpsIndex;
}

void CVaroParametersetIdConstant::PublishSetCounts(sVaroEncCtx*) {}

int32_t CVaroParametersetIdConstant::PpsIdForIdrLoop(int32_t iPpsIndex, int32_t) { return iPpsIndex; }

void CVaroParametersetIdConstant::SaveState(SParaSetOffsetVariable*, TPpsIdTable*, sVaroEncCtx*, SStoredParasets*) {}

void CVaroParametersetIdConstant::RestoreState(const SParaSetOffsetVariable*, const TPpsIdTable*) {}

int32_t CVaroParametersetIdConstant::SpsIndexOf(int32_t) { return 0; }

void CVaroParametersetIdConstant::RestoreListedSps(SStoredParasets*, SVaroSeqParamSet*, SVaroSubsetSeqParamSet*) {}

void CVaroParametersetIdConstant::RestoreListedPps(SStoredParasets*, SVaroPicParamSet*) {}

// ---- ids that move ----

void CVaroParametersetIdNonConstant::HandOutNextId(uint32_t uiIndex, int32_t iKind) {
  // A kind or index outside the tables is ignored, and the id sequence stays where it was.
  if (iKind < 0 || iKind >= PARA_SET_TYPE_COUNT || uiIndex >= MAX_PARASET_INDEX) return;
  SParaSetOffsetVariable& k = m_sState.sKind[iKind];
  const uint32_t n = k.uiNextId;
  // Index 1 with next id 3 stores 2, and index plus delta gives 3 again. After a wrap the delta
  // can be negative: index 2 with next id 0 stores -2.
  k.iIdDelta[uiIndex] = static_cast<int32_t>(n) - static_cast<int32_t>(uiIndex);
  k.bIdUsed[n] = true;
  // The id after the last one of the kind is 0, so old ids come round again.
  k.uiNextId = n + 1 >= IdLimitOfKind(iKind) ? 0 : n + 1;
}

void CVaroParametersetIdNonConstant::SaveState(SParaSetOffsetVariable* pKindsOut, TPpsIdTable*, sVaroEncCtx*,
                                               SStoredParasets*) {
  // The marks are cleared in the live state before the copy, so neither side keeps them, while
  // deltas and next ids go out unchanged.
  for (SParaSetOffsetVariable& k : m_sState.sKind) std::memset(k.bIdUsed, 0, sizeof(k.bIdUsed));
  if (pKindsOut) std::memcpy(pKindsOut, m_sState.sKind, sizeof(m_sState.sKind));
}

// Lets the id sequence go on from the saved next id instead of 0. A null pointer leaves the
// current records in place.
void CVaroParametersetIdNonConstant::RestoreState(const SParaSetOffsetVariable* pKinds, const TPpsIdTable*) {
  if (pKinds) std::memcpy(m_sState.sKind, pKinds, sizeof(m_sState.sKind));
}

uint32_t CVaroParametersetIdIncreasing::PpsIdOffset(int32_t iPpsId) {
  if (iPpsId < 0 || iPpsId >= MAX_PARASET_INDEX) return 0;
  // A negative delta turns into a large unsigned value, and adding the index wraps back to the id:
  // 2 + 0xFFFFFFFE is 0.
  return static_cast<uint32_t>(m_sState.sKind[PARA_SET_TYPE_PPS].iIdDelta[iPpsId]);
}

uint32_t CVaroParametersetIdIncreasing::SpsIdOffset(int32_t iPpsId, int32_t iSpsId) {
  if (iPpsId < 0 || iPpsId >= MAX_PARASET_INDEX || iSpsId < 0 || iSpsId >= MAX_PARASET_INDEX) return 0;
  // The two SPS kinds advance separately, so the same index can have different deltas. The PPS
  // that refers to the SPS decides which one applies.
  const int32_t kiKind = m_sState.bPpsUsesSubsetSps[iPpsId] ? PARA_SET_TYPE_SUBSETSPS : PARA_SET_TYPE_AVCSPS;
  return static_cast<uint32_t>(m_sState.sKind[kiKind].iIdDelta[iSpsId]);
}

void CVaroParametersetIdIncreasing::NoteWrittenId(uint32_t uiIndex, int32_t iKind) { HandOutNextId(uiIndex, iKind); }

// ---- SPS listing ----

CVaroParametersetSpsListing::CVaroParametersetSpsListing(bool bSimulcastAVC, int32_t iSpatialLayerNum)
    : CVaroParametersetIdNonConstant(bSimulcastAVC, iSpatialLayerNum) {
  // Room for the full list is needed from the start, because SaveState and RestoreListedSps copy
  // MAX_SPS_COUNT records whatever the number in use.
  m_iBaseSpsCount = MAX_SPS_COUNT;
  m_iBasePpsCount = 1;
}

// Asks for a full list instead of one set per upper layer. The 0 for simulcast also tells
// RestoreListedSps to leave the subset array alone.
uint32_t CVaroParametersetSpsListing::NeededSubsetSpsCount() {
  if (m_sState.uiNeededSubsetSpsCount == 0) {
    m_sState.uiNeededSubsetSpsCount = m_bSimulcastAVC ? 0 : MAX_SPS_COUNT;
  }
  return m_sState.uiNeededSubsetSpsCount;
}

void CVaroParametersetSpsListing::RestoreListedSets(SStoredParasets* pStored, SVaroSeqParamSet* pSpsArray,
                                                    SVaroSubsetSeqParamSet* pSubsetArray,
                                                    SVaroPicParamSet* pPpsArray) {
  if (pStored == nullptr) return;
  // Both calls are virtual. RestoreListedPps does nothing in this class, but the PPS listing
  // overrides it and gets its list back here.
  RestoreListedSps(pStored, pSpsArray, pSubsetArray);
  RestoreListedPps(pStored, pPpsArray);
}

// Accepts a single layer or simulcast. Otherwise it changes pParam itself, so the strategy object
// has to be created from pParam after this check. The log call comes first so that it prints the
// setting as requested.
bool CVaroParametersetSpsListing::CheckStrategyCompatible(SVaroSvcCodingParam* pParam, SVaroLogContext* pLogCtx) {
  if (pParam->iSpatialLayerNum >= 2 && !pParam->bSimulcastAVC) {
    VaroLog(pLogCtx, VARO_LOG_WARNING,
            "ParamValidationExt(), eSpsPpsIdStrategy setting (%d) with multiple svc SpatialLayers (%d) not supported! "
            "eSpsPpsIdStrategy adjusted to CONSTANT_ID",
            pParam->eSpsPpsIdStrategy, pParam->iSpatialLayerNum);
    pParam->eSpsPpsIdStrategy = CONSTANT_ID;
    return false;
  }
  return true;
}

uint32_t CVaroParametersetSpsListing::ObtainSps(sVaroEncCtx* pCtx, bool bUseSubsetSps, int32_t iDlayerIndex,
                                                int32_t iDlayerCount, uint32_t, SVaroSeqParamSet** ppSps,
                                                SVaroSubsetSeqParamSet** ppSubsetSps, bool bSvcBaseLayer) {
  SVaroSvcCodingParam* pParam = pCtx->pSvcParam;
  SSpatialLayerConfig* pLayer = &pParam->sSpatialLayers[iDlayerIndex];
  SSpatialLayerInternal* pInternal = &pParam->sDependencyLayers[iDlayerIndex];
  const uint32_t kuiRefs = static_cast<uint32_t>(pParam->iMaxNumRefFrame);
  // A reference to the member, so a restart in ResetSpsList is visible through it below.
  uint32_t& uiInUse = bUseSubsetSps ? m_sState.uiInUseSubsetSpsCount : m_sState.uiInUseSpsCount;

  if (bUseSubsetSps) {
    // Built on the stack, so the context's array stays untouched when an equal set is found or
    // none can be added.
    SVaroSubsetSeqParamSet sCandidate;
    VaroInitSubsetSps(&sCandidate, pLayer, pInternal, kuiRefs, 0, pParam->bEnableFrameCropping, iDlayerCount);
    for (uint32_t i = 0; i < uiInUse; ++i) {
      if (VaroSubsetSpsRbspEqual(pCtx->pSubsetArray[i], sCandidate)) {
        if (ppSubsetSps) *ppSubsetSps = &pCtx->pSubsetArray[i];
        return i;
      }
    }
  } else {
    SVaroSeqParamSet sCandidate;
    VaroInitSps(&sCandidate, pLayer, pInternal, kuiRefs, 0, pParam->bEnableFrameCropping, iDlayerCount,
                bSvcBaseLayer);
    for (uint32_t i = 0; i < uiInUse; ++i) {
      if (VaroSpsRbspEqual(pCtx->pSpsArray[i], sCandidate)) {
        if (ppSps) *ppSps = &pCtx->pSpsArray[i];
        return i;
      }
    }
  }

  // Tested after the search, so a layer whose SPS is already listed still gets its index when the
  // list may not grow. On refusal the out pointers are not written.
  if (!CanAddSps()) return kNoSps;
  uint32_t uiIndex = uiInUse++;
  // With a full list of N sets, the count has just become N + 1 and the index N. A restart sets
  // the count to 1 and the new set goes to slot 0; if the restart is refused, the decrement brings
  // back N.
  if (uiIndex >= MAX_SPS_COUNT) {
    if (ResetSpsList(pCtx, bUseSubsetSps) != 0) {
      --uiInUse;
      return kNoSps;
    }
    uiIndex = 0;
  }
  InitSpsAt(pCtx, bUseSubsetSps, iDlayerIndex, iDlayerCount, uiIndex, bSvcBaseLayer);
  if (bUseSubsetSps) {
    if (ppSubsetSps) *ppSubsetSps = &pCtx->pSubsetArray[uiIndex];
  } else {
    if (ppSps) *ppSps = &pCtx->pSpsArray[uiIndex];
  }
  return uiIndex;
}

// The context gets a copy of the counts, so this has to run again after ObtainSps adds a set.
void CVaroParametersetSpsListing::PublishSetCounts(sVaroEncCtx* pCtx) {
  pCtx->iSpsNum = static_cast<int32_t>(m_sState.uiInUseSpsCount);
  pCtx->iSubsetSpsNum = static_cast<int32_t>(m_sState.uiInUseSubsetSpsCount);
}

void CVaroParametersetSpsListing::SaveState(SParaSetOffsetVariable* pKindsOut, TPpsIdTable* pPpsIdTableOut,
                                            sVaroEncCtx* pCtx, SStoredParasets* pStoredOut) {
  // Runs before the null checks, so the id records are saved even when the caller wants no lists.
  CVaroParametersetIdNonConstant::SaveState(pKindsOut, pPpsIdTableOut, pCtx, pStoredOut);
  if (pStoredOut == nullptr || pCtx == nullptr) return;
  pStoredOut->uiSpsCount = m_sState.uiInUseSpsCount;
  std::memcpy(pStoredOut->sSps, pCtx->pSpsArray, sizeof(pStoredOut->sSps));
  if (pCtx->pSubsetArray != nullptr) {
    pStoredOut->uiSubsetSpsCount = m_sState.uiInUseSubsetSpsCount;
    std::memcpy(pStoredOut->sSubsetSps, pCtx->pSubsetArray, sizeof(pStoredOut->sSubsetSps));
  } else {
    // Without a subset array the count of 0 marks the stored subset records as not valid.
    pStoredOut->uiSubsetSpsCount = 0;
  }
}

int32_t CVaroParametersetSpsListing::SpsIndexOf(int32_t iIndex) { return iIndex; }

void CVaroParametersetSpsListing::RestoreListedSps(SStoredParasets* pStored, SVaroSeqParamSet* pSpsArray,
                                                   SVaroSubsetSeqParamSet* pSubsetArray) {
  m_sState.uiInUseSpsCount = pStored->uiSpsCount;
  std::memcpy(pSpsArray, pStored->sSps, sizeof(pStored->sSps));
  // A subset list comes back only when this strategy wants one and there is an array to hold it.
  // Otherwise the count must be 0, or ObtainSps would search records that are not there.
  if (NeededSubsetSpsCount() != 0 && pSubsetArray != nullptr) {
    m_sState.uiInUseSubsetSpsCount = pStored->uiSubsetSpsCount;
    std::memcpy(pSubsetArray, pStored->sSubsetSps, sizeof(pStored->sSubsetSps));
  } else {
    m_sState.uiInUseSubsetSpsCount = 0;
  }
}

// A full SPS list can start over in this class, so there is no reason to refuse.
bool CVaroParametersetSpsListing::CanAddSps() { return true; }

// The count becomes 1 and not 0 because ObtainSps fills slot 0 right afterwards. Sets obtained
// earlier from this array are wiped, so old indices and pointers no longer name them.
int32_t CVaroParametersetSpsListing::ResetSpsList(sVaroEncCtx* pCtx, bool bUseSubsetSps) {
  if (bUseSubsetSps) {
    m_sState.uiInUseSubsetSpsCount = 1;
    std::memset(pCtx->pSubsetArray, 0, MAX_SPS_COUNT * sizeof(SVaroSubsetSeqParamSet));
  } else {
    m_sState.uiInUseSpsCount = 1;
    std::memset(pCtx->pSpsArray, 0, MAX_SPS_COUNT * sizeof(SVaroSeqParamSet));
  }
  return 0;
}

// ---- SPS listing with increasing PPS ids ----

uint32_t CVaroParametersetSpsListingPpsIncreasing::PpsIdOffset(int32_t iPpsId) {
  // Just the PPS offset is overridden. SpsIdOffset stays at the inherited 0, so SPS ids remain
  // list indices.
  if (iPpsId < 0 || iPpsId >= MAX_PARASET_INDEX) return 0;
  return static_cast<uint32_t>(m_sState.sKind[PARA_SET_TYPE_PPS].iIdDelta[iPpsId]);
}

void CVaroParametersetSpsListingPpsIncreasing::NoteWrittenId(uint32_t uiIndex, int32_t iKind) {
  // The counters of all kinds advance, but this class reads back the PPS deltas alone.
  HandOutNextId(uiIndex, iKind);
}

// ---- SPS and PPS listing ----

CVaroParametersetSpsPpsListing::CVaroParametersetSpsPpsListing(bool bSimulcastAVC, int32_t iSpatialLayerNum)
    : CVaroParametersetSpsListing(bSimulcastAVC, iSpatialLayerNum) {
  // SpreadPpsList fills every PPS slot, and SaveState copies all of them, so the array needs the
  // full size.
  m_iBasePpsCount = MAX_PPS_COUNT;
}

void CVaroParametersetSpsPpsListing::SpreadPpsList(sVaroEncCtx* pCtx) {
  const int32_t n = pCtx->iPpsNum;
  // An empty list has nothing to copy and a full one has no free slots. When a full list was
  // restored, the id table is therefore not rebuilt here and has to come from RestoreState.
  if (n <= 0 || n >= MAX_PPS_COUNT) return;
  // Ids wrap within the largest multiple of n, so that the id of index p in
  // every loop names a copy of record p.
  const int32_t kiWrap = n * (MAX_PPS_COUNT / n);
  for (int32_t p = 0; p < n; ++p) {
    // With two PPSs and 57 slots the wrap is 56. Index 1 gets ids 1, 3, 5 up to 55, then 57 % 56 =
    // 1. Wrapping at 57 would give 0, a copy of the wrong record.
    for (int32_t k = 0; k < MAX_PPS_COUNT; ++k) m_sState.iPpsIdTable[p][k] = (k * n + p) % kiWrap;
  }
  // With two PPSs, slot 5 becomes a copy of record 1 with id 5. The subset flag must follow the
  // copy, or the slot would point to the wrong SPS kind.
  for (int32_t i = n; i < MAX_PPS_COUNT; ++i) {
    pCtx->pPPSArray[i] = pCtx->pPPSArray[i % n];
    pCtx->pPPSArray[i].iPpsId = static_cast<uint32_t>(i);
    m_sState.bPpsUsesSubsetSps[i] = m_sState.bPpsUsesSubsetSps[i % n];
    pCtx->iPpsNum = i + 1;
  }
  // From here on the list counts as full: ObtainPps can still find a set but not add one, and
  // CanAddSps refuses new SPSs.
  m_sState.uiInUsePpsCount = MAX_PPS_COUNT;
}

uint32_t CVaroParametersetSpsPpsListing::ObtainPps(sVaroEncCtx* pCtx, uint32_t, SVaroSeqParamSet* pSps,
                                                   SVaroSubsetSeqParamSet* pSubsetSps, uint32_t,
                                                   bool bDeblockingFilterPresent, bool bUseSubsetSps,
                                                   bool bEntropyCabac, bool bTransform8x8, int32_t iChromaQpOffset) {
  // Candidate and new slot both start from zero, so fields that VaroInitPps might not set cannot
  // hold leftovers that spoil the comparison.
  SVaroPicParamSet sCandidate{};
  VaroInitPps(&sCandidate, pSps, pSubsetSps, 0, bDeblockingFilterPresent, bUseSubsetSps, bEntropyCabac, bTransform8x8,
              iChromaQpOffset);
  // Going up from 0 meets an original before its spread copies. That matters because SpreadPpsList
  // fills table rows for the originals alone.
  for (uint32_t i = 0; i < m_sState.uiInUsePpsCount; ++i) {
    if (VaroPpsRbspEqual(pCtx->pPPSArray[i], sCandidate)) {
      SetPpsUsesSubsetSps(i, bUseSubsetSps);
      return i;
    }
  }
  if (m_sState.uiInUsePpsCount >= MAX_PPS_COUNT) return kNoSps;
  const uint32_t kuiIndex = m_sState.uiInUsePpsCount++;
  pCtx->pPPSArray[kuiIndex] = SVaroPicParamSet{};
  VaroInitPps(&pCtx->pPPSArray[kuiIndex], pSps, pSubsetSps, kuiIndex, bDeblockingFilterPresent, bUseSubsetSps,
              bEntropyCabac, bTransform8x8, iChromaQpOffset);
  SetPpsUsesSubsetSps(kuiIndex, bUseSubsetSps);
  return kuiIndex;
}

// SpreadPpsList takes its starting count from iPpsNum, so this call has to come before it.
void CVaroParametersetSpsPpsListing::PublishSetCounts(sVaroEncCtx* pCtx) {
  CVaroParametersetSpsListing::PublishSetCounts(pCtx);
  pCtx->iPpsNum = static_cast<int32_t>(m_sState.uiInUsePpsCount);
}

int32_t CVaroParametersetSpsPpsListing::PpsIdForIdrLoop(int32_t iPpsIndex, int32_t iIdrLoop) {
  // Values outside the table return the index unchanged. A row that neither SpreadPpsList nor
  // RestoreState has filled gives 0.
  if (iPpsIndex < 0 || iPpsIndex >= MAX_PARASET_INDEX || iIdrLoop < 0 || iIdrLoop >= MAX_PPS_COUNT) return iPpsIndex;
  return m_sState.iPpsIdTable[iPpsIndex][iIdrLoop];
}

void CVaroParametersetSpsPpsListing::SaveState(SParaSetOffsetVariable* pKindsOut, TPpsIdTable* pPpsIdTableOut,
                                               sVaroEncCtx* pCtx, SStoredParasets* pStoredOut) {
  CVaroParametersetSpsListing::SaveState(pKindsOut, pPpsIdTableOut, pCtx, pStoredOut);
  // The table has its own output and is saved even when pStoredOut is null.
  if (pPpsIdTableOut) std::memcpy(pPpsIdTableOut, m_sState.iPpsIdTable, sizeof(m_sState.iPpsIdTable));
  if (pStoredOut == nullptr || pCtx == nullptr) return;
  pStoredOut->uiPpsCount = m_sState.uiInUsePpsCount;
  std::memcpy(pStoredOut->sPps, pCtx->pPPSArray, sizeof(pStoredOut->sPps));
}

void CVaroParametersetSpsPpsListing::RestoreState(const SParaSetOffsetVariable* pKinds,
                                                  const TPpsIdTable* pPpsIdTable) {
  // Brings back ids and table but no records. RestoreListedPps must supply the list from the same
  // save, or the table would name slots with other contents.
  CVaroParametersetSpsListing::RestoreState(pKinds, pPpsIdTable);
  if (pPpsIdTable) std::memcpy(m_sState.iPpsIdTable, pPpsIdTable, sizeof(m_sState.iPpsIdTable));
}

void CVaroParametersetSpsPpsListing::RestoreListedPps(SStoredParasets* pStored, SVaroPicParamSet* pPpsArray) {
  m_sState.uiInUsePpsCount = pStored->uiPpsCount;
  std::memcpy(pPpsArray, pStored->sPps, sizeof(pStored->sPps));
}

// A new SPS is of use only with a PPS that refers to it, so a full PPS list blocks both.
bool CVaroParametersetSpsPpsListing::CanAddSps() { return m_sState.uiInUsePpsCount < MAX_PPS_COUNT; }

// Listed PPSs refer to SPSs by id, so clearing the SPS list would leave them naming other sets.
// ObtainSps reports failure instead.
int32_t CVaroParametersetSpsPpsListing::ResetSpsList(sVaroEncCtx*, bool) { return -1; }

}  // namespace VaroEnc
