/*
 * Implements the encoder object that applications hold: it checks and completes the coding
 * parameters, drives an IVaroEncoderCore and maps its loop results to return codes. Creation takes
 * two steps, the constructor and then CreateTrace. Initialize and InitializeExt both convert the
 * caller's record and meet in InitializeInternal, where the core builds m_pEncContext. A fatal
 * loop result releases that context but leaves m_bInitialFlag set, so the flag alone does not
 * prove that a context exists. Uninitialize clears both, and a repeated initialisation or the
 * destructor calls it when needed.
 */
#include "codec/h264/encoder/encoder_ext.h"

#include <new>

#include "codec/h264/encoder/encoder_params.h"
#include "platform/clock/clock.h"

namespace VaroEnc {

const char kVaroEncoderVersion[] = "lumen-h264-0.1";

namespace {

// Rounds down to a whole power: 8 gives 3, 1 gives 0. The value must stay below 2^31, or the shift
// count would reach 32; InitializeInternal calls this only after its range check.
int32_t Log2OfGop(uint32_t uiGopSize) {
  int32_t iLog = 0;
  while ((1u << (iLog + 1)) <= uiGopSize) ++iLog;
  return iLog;
}

// Keeps a derived reference count within 1 to MAX_REFERENCE_NUM_CAMERA. It is applied to automatic
// counts only, not to a number the caller chose.
int32_t ClampRefNum(int32_t iNum) {
  if (iNum < 1) return 1;
  if (iNum > MAX_REFERENCE_NUM_CAMERA) return MAX_REFERENCE_NUM_CAMERA;
  return iNum;
}

// H.264 codes these offsets in the range -6 to 6. A value outside is pulled to the nearest end
// without an error.
int32_t ClampLoopFilterOffset(int32_t iOffset) {
  if (iOffset < -6) return -6;
  if (iOffset > 6) return 6;
  return iOffset;
}

}  // namespace

// A null pCore selects the library's own core. The core is not owned and must outlive the object,
// whose destructor still calls it to release a context.
CVaroH264SVCEncoder::CVaroH264SVCEncoder(IVaroEncoderCore* pCore)
    : m_pEncContext(nullptr),
      m_pCodecTrace(nullptr),
      m_iCspInternal(0),
      m_bInitialFlag(false),
      m_pCore(pCore != nullptr ? pCore : VaroDefaultEncoderCore()) {}

// The trace is deleted last because Uninitialize logs through it. If CreateTrace failed there is
// no trace, and Uninitialize returns at once because the flag was never set.
CVaroH264SVCEncoder::~CVaroH264SVCEncoder() {
  if (m_pCodecTrace != nullptr) {
    VaroLog(LogCtx(), VARO_LOG_INFO, "CVaroH264SVCEncoder::~CVaroH264SVCEncoder()");
  }
  Uninitialize();
  delete m_pCodecTrace;
  m_pCodecTrace = nullptr;
}

// Second step of creation, apart from the constructor because it can fail. After false the object
// has no trace and the initialisers refuse to run.
bool CVaroH264SVCEncoder::CreateTrace() {
  m_pCodecTrace = new (std::nothrow) varoCodecTrace();
  if (m_pCodecTrace == nullptr) return false;
  m_pCodecTrace->SetCodecInstance(this);
  return true;
}

int32_t CVaroH264SVCEncoder::Initialize(const SEncParamBase* pParam) {
  if (m_pCodecTrace == nullptr) return cmMallocMemError;
  VaroLog(LogCtx(), VARO_LOG_INFO, "CVaroH264SVCEncoder::InitEncoder(), vurava codec version = %s",
          kVaroEncoderVersion);
  if (pParam == nullptr) {
    VaroLog(LogCtx(), VARO_LOG_ERROR, "CVaroH264SVCEncoder::Initialize(), invalid argv= 0x%p",
            static_cast<const void*>(pParam));
    return cmInitParaError;
  }
  SVaroSvcCodingParam sConfig;
  // Defaults go in first, so that a field the conversion does not set still has a defined value.
  sConfig.FillDefault();
  ParamBaseTranscode(&sConfig, pParam);
  return InitializeInternal(&sConfig);
}

int32_t CVaroH264SVCEncoder::InitializeExt(const SEncParamExt* pParam) {
  if (m_pCodecTrace == nullptr) return cmMallocMemError;
  VaroLog(LogCtx(), VARO_LOG_INFO, "CVaroH264SVCEncoder::InitEncoder(), vurava codec version = %s",
          kVaroEncoderVersion);
  if (pParam == nullptr) {
    VaroLog(LogCtx(), VARO_LOG_ERROR, "CVaroH264SVCEncoder::InitializeExt(), invalid argv= 0x%p",
            static_cast<const void*>(pParam));
    return cmInitParaError;
  }
  SVaroSvcCodingParam sConfig;
  sConfig.FillDefault();
  ParamTranscode(&sConfig, pParam);
  return InitializeInternal(&sConfig);
}

// Checks the record, fills in derived values and has the core build the context. pCfg is changed
// in place; it is the local record of Initialize or InitializeExt, so the caller's parameters stay
// as they were. Every failure returns cmInitParaError, also one from the core.
int32_t CVaroH264SVCEncoder::InitializeInternal(SVaroSvcCodingParam* pCfg) {
  if (pCfg == nullptr) {
    VaroLog(LogCtx(), VARO_LOG_ERROR, "CVaroH264SVCEncoder::Initialize(), invalid argv= 0x%p.",
            static_cast<void*>(pCfg));
    return cmInitParaError;
  }
  // The old context goes before the new parameters are checked, so a failed reinitialisation
  // leaves the object uninitialised and not in its former state.
  if (m_bInitialFlag) {
    VaroLog(LogCtx(), VARO_LOG_WARNING, "CVaroH264SVCEncoder::Initialize(), reinitialize, m_bInitialFlag= %d.",
            m_bInitialFlag);
    Uninitialize();
  }

  // Uninitialize returns at once while the flag is clear, as it is here. The direct call is
  // therefore what releases a context that the core left behind when its initialisation failed.
  auto fail = [this]() {
    Uninitialize();
    if (m_pEncContext != nullptr) m_pCore->UninitEncoderExt(&m_pEncContext);
    m_pEncContext = nullptr;
    return static_cast<int32_t>(cmInitParaError);
  };

  if (pCfg->iSpatialLayerNum < 1 || pCfg->iSpatialLayerNum > MAX_SPATIAL_LAYER_NUM) {
    VaroLog(LogCtx(), VARO_LOG_ERROR,
            "CVaroH264SVCEncoder::Initialize(), invalid iSpatialLayerNum= %d, valid at range of [1, %d].",
            pCfg->iSpatialLayerNum, MAX_SPATIAL_LAYER_NUM);
    return fail();
  }
  // A count below 1 is raised, while one above the maximum is refused. An accepted count is
  // replaced further down by the one that follows from the GOP size.
  if (pCfg->iTemporalLayerNum < 1) pCfg->iTemporalLayerNum = 1;
  if (pCfg->iTemporalLayerNum > MAX_TEMPORAL_LAYER_NUM) {
    VaroLog(LogCtx(), VARO_LOG_ERROR,
            "CVaroH264SVCEncoder::Initialize(), invalid iTemporalLayerNum= %d, valid at range of [1, %d].",
            pCfg->iTemporalLayerNum, MAX_TEMPORAL_LAYER_NUM);
    return fail();
  }
  const uint32_t kuiGop = pCfg->uiGopSize;
  // Zero must be caught here, because 0 & (0 - 1) is 0 and would pass the power-of-two test below.
  if (kuiGop < 1 || kuiGop > MAX_GOP_SIZE) {
    VaroLog(LogCtx(), VARO_LOG_ERROR, "CVaroH264SVCEncoder::Initialize(), invalid uiGopSize= %d, valid at range of [1, %d].",
            kuiGop, MAX_GOP_SIZE);
    return fail();
  }
  // A power of two has a single bit set: 8 & 7 is 0 and passes, 6 & 5 is 4 and is refused.
  if ((kuiGop & (kuiGop - 1)) != 0) {
    VaroLog(LogCtx(), VARO_LOG_ERROR,
            "CVaroH264SVCEncoder::Initialize(), invalid uiGopSize= %d, valid at range of [1, %d] and yield to power of "
            "2.",
            kuiGop, MAX_GOP_SIZE);
    return fail();
  }
  // Zero stands for an unlimited intra period and skips both checks.
  if (pCfg->uiIntraPeriod != 0) {
    if (pCfg->uiIntraPeriod < kuiGop) {
      VaroLog(LogCtx(), VARO_LOG_ERROR,
              "CVaroH264SVCEncoder::Initialize(), invalid uiIntraPeriod= %d, valid in case it equals to 0 for "
              "unlimited intra period or exceeds specified uiGopSize= %d.",
              pCfg->uiIntraPeriod, kuiGop);
      return fail();
    }
    // The mask gives the remainder only because the GOP size is a power of two by now. With a GOP
    // of 4, period 30 leaves 2 and is refused, while 32 leaves 0.
    if ((pCfg->uiIntraPeriod & (kuiGop - 1)) != 0) {
      VaroLog(LogCtx(), VARO_LOG_ERROR,
              "CVaroH264SVCEncoder::Initialize(), invalid uiIntraPeriod= %d, valid in case it equals to 0 for "
              "unlimited intra period or exceeds specified uiGopSize= %d also multiple of it.",
              pCfg->uiIntraPeriod, kuiGop);
      return fail();
    }
  }

  const int32_t kiGop = static_cast<int32_t>(kuiGop);
  // -1 asks for a reference count derived from the GOP size and the long-term references; any
  // other value is kept. iLTRRefNum is set in each case below whatever the caller gave.
  const bool kbAutoRef = pCfg->iNumRefFrame == -1;
  if (pCfg->iUsageType != SCREEN_CONTENT_REAL_TIME) {
    pCfg->iLTRRefNum = pCfg->bEnableLongTermReference ? 2 : 0;
    if (kbAutoRef) {
      // With long-term references a GOP of 8 gives 8 / 2 + 2 = 6 and a GOP of 1 or 2 gives 3, each
      // before clamping. Without them a GOP of 1 or 2 gives 1.
      pCfg->iNumRefFrame = kiGop >= 4 ? ClampRefNum(kiGop / 2 + pCfg->iLTRRefNum) : ClampRefNum(pCfg->iLTRRefNum + 1);
    }
  } else if (!pCfg->bEnableLongTermReference) {
    pCfg->iLTRRefNum = 0;
    // A GOP of 1 needs its own case, since 1 / 2 would leave no reference at all; a GOP of 8 gives
    // 4.
    if (kbAutoRef) pCfg->iNumRefFrame = kiGop == 1 ? 1 : kiGop / 2;
  } else if (pCfg->bIsLosslessLink) {
    pCfg->iLTRRefNum = 4;
    if (kbAutoRef) {
      const int32_t kiLog = Log2OfGop(kuiGop);
      // Four long-term references plus at least one more: a GOP of 1, 2 or 4 stays at 5 or 6, with
      // 2 giving 5 and 4 giving 6, and a GOP of 8 gives 4 + 3 = 7.
      pCfg->iNumRefFrame = 4 + (kiLog > 1 ? kiLog : 1);
    }
  } else {
    pCfg->iLTRRefNum = 2;
    if (kbAutoRef) pCfg->iNumRefFrame = kiGop >= 4 ? ClampRefNum(kiGop / 2 + 2) : 3;
  }
  if (pCfg->iLtrMarkPeriod == 0) pCfg->iLtrMarkPeriod = 30;

  // The GOP size decides the number of temporal layers: 1 gives one layer, 8 gives 3 + 1 = 4.
  pCfg->iTemporalLayerNum = Log2OfGop(kuiGop) + 1;
  pCfg->iLoopFilterAlphaC0Offset = ClampLoopFilterOffset(pCfg->iLoopFilterAlphaC0Offset);
  pCfg->iLoopFilterBetaOffset = ClampLoopFilterOffset(pCfg->iLoopFilterBetaOffset);

  // Logged after the adjustments, so the trace shows the values that the core receives.
  TraceParamInfo(LogCtx(), pCfg);

  if (m_pCore->InitEncoderExt(&m_pEncContext, pCfg, LogCtx(), nullptr) != 0) {
    VaroLog(LogCtx(), VARO_LOG_ERROR, "CVaroH264SVCEncoder::Initialize(), VaroInitEncoderExt failed.");
    VaroLog(LogCtx(), VARO_LOG_DEBUG,
            "Problematic Input Base Param: iUsageType=%d, Resolution=%dx%d, FR=%f, TLayerNum=%d, DLayerNum=%d",
            pCfg->iUsageType, pCfg->iPicWidth, pCfg->iPicHeight, pCfg->fMaxFrameRate, pCfg->iTemporalLayerNum,
            pCfg->iSpatialLayerNum);
    return fail();
  }
  // Set only once the core has built the context, because the other methods take the flag as leave
  // to work.
  m_bInitialFlag = true;
  return cmResultSuccess;
}

int32_t CVaroH264SVCEncoder::GetDefaultParams(SEncParamExt* pParam) {
  FillDefaultParams(pParam);
  return cmResultSuccess;
}

// May be called repeatedly; without an initialisation it does nothing. After a fatal encode the
// context is already null, so only the flag is left to clear.
int32_t CVaroH264SVCEncoder::Uninitialize() {
  if (!m_bInitialFlag) return cmResultSuccess;
  VaroLog(LogCtx(), VARO_LOG_INFO, "CVaroH264SVCEncoder::Uninitialize(), vurava codec version = %s.",
          kVaroEncoderVersion);
  if (m_pEncContext != nullptr) m_pCore->UninitEncoderExt(&m_pEncContext);
  m_pEncContext = nullptr;
  m_bInitialFlag = false;
  return cmResultSuccess;
}

int32_t CVaroH264SVCEncoder::EncodeFrame(const SSourcePicture* kpSrcPic, SFrameBSInfo* pBsInfo) {
  if (kpSrcPic == nullptr || pBsInfo == nullptr || !m_bInitialFlag) {
    VaroLog(LogCtx(), VARO_LOG_ERROR, "CVaroH264SVCEncoder::EncodeFrame(), cmInitParaError.");
    return cmInitParaError;
  }
  // I420 is the only input layout accepted. The test comes before the core is called, so a wrong
  // format does not disturb the running context.
  if (kpSrcPic->iColorFormat != VIDEO_FORMAT_I420) {
    VaroLog(LogCtx(), VARO_LOG_ERROR, "CVaroH264SVCEncoder::EncodeFrame(), wrong iColorFormat %d",
            kpSrcPic->iColorFormat);
    return cmInitParaError;
  }
  const int32_t kiEncoderReturn = EncodeFrameInternal(kpSrcPic, pBsInfo);
  if (kiEncoderReturn != cmResultSuccess) {
    VaroLog(LogCtx(), VARO_LOG_ERROR, "CVaroH264SVCEncoder::EncodeFrame(), kiEncoderReturn %d", kiEncoderReturn);
    return kiEncoderReturn;
  }
  return cmResultSuccess;
}

// Runs the core on one picture and decides from its result whether the context survives, whether
// an IDR picture is forced and what the caller gets back.
int32_t CVaroH264SVCEncoder::EncodeFrameInternal(const SSourcePicture* kpSrcPic, SFrameBSInfo* pBsInfo) {
  // 16 is the side of a macroblock. A smaller picture is refused before the core sees it, and
  // encoding can go on with the next one.
  if (kpSrcPic->iPicWidth < 16 || kpSrcPic->iPicHeight < 16) {
    VaroLog(LogCtx(), VARO_LOG_ERROR, "Don't support width(%d) or height(%d) which is less than 16!",
            kpSrcPic->iPicWidth, kpSrcPic->iPicHeight);
    return cmUnsupportedData;
  }

  // The monotonic clock: a wall-clock step must not show up as encode time.
  const int64_t kiStartNs = plat::MonotonicNanos();
  // A torn-down context is refused as the loop itself would refuse it.
  const int32_t kiLoopResult =
      m_pEncContext != nullptr ? m_pCore->EncoderEncodeExt(m_pEncContext, pBsInfo, kpSrcPic) : kLoopFatal;
  const int64_t kiEndNs = plat::MonotonicNanos();

  switch (kiLoopResult) {
    case kLoopFatal:
    case kLoopFatalBitstream:
    case kLoopFatalMacroblock:
      VaroLog(LogCtx(), VARO_LOG_DEBUG, "CVaroH264SVCEncoder::EncodeFrame() not succeed, err=%d", kiLoopResult);
      // The context cannot be used further and is released, but m_bInitialFlag stays set. Later
      // calls to EncodeFrame then take the kLoopFatal path again and return cmMallocMemError until
      // the object is initialised anew.
      if (m_pEncContext != nullptr) m_pCore->UninitEncoderExt(&m_pEncContext);
      m_pEncContext = nullptr;
      return cmMallocMemError;
    // By the interface's contract the core has already forced the IDR picture, so no request is
    // made here; the same holds for kLoopSliceTasksFailed.
    case kLoopCorrected:
      VaroLog(LogCtx(), VARO_LOG_ERROR, "unexpected return(%d) from EncodeFrameInternal()!", kiLoopResult);
      return cmUnknownReason;
    case kLoopSliceTasksFailed:
      VaroLog(LogCtx(), VARO_LOG_ERROR, "CVaroH264SVCEncoder::EncodeFrame(), slice coding failed (%d)", kiLoopResult);
      return kiLoopResult;
    case kLoopLayerOverflow:
    case kLoopBitstreamFailure:
      // The picture is lost and the decoder may lack what it would have
      // referred to: start again from an IDR picture.
      VaroLog(LogCtx(), VARO_LOG_ERROR, "CVaroH264SVCEncoder::EncodeFrame(), picture not coded (%d), IDR forced",
              kiLoopResult);
      // The context is not null here, because a null one yields kLoopFatal above.
      m_pCore->ForceCodingIDR(m_pEncContext, kForceIdrAllLayers);
      return kiLoopResult;
    // Nothing was coded, so the decoder's references are intact and no IDR picture is needed.
    case kLoopInvalidInput:
      VaroLog(LogCtx(), VARO_LOG_ERROR, "CVaroH264SVCEncoder::EncodeFrame(), input picture refused (%d)",
              kiLoopResult);
      return kiLoopResult;
    default:
      break;
  }
  // Only this path updates the statistics, so lost or refused pictures are not counted. The
  // division drops fractions of a millisecond: 16700000 ns become 16.
  UpdateStatistics(pBsInfo, (kiEndNs - kiStartNs) / 1000000);
  return cmResultSuccess;
}

void CVaroH264SVCEncoder::UpdateStatistics(SFrameBSInfo* pBsInfo, int64_t iEncodeTimeMs) {
  m_pCore->UpdateStatistics(m_pEncContext, pBsInfo, iEncodeTimeMs, LogCtx());
}

void CVaroH264SVCEncoder::LogStatistics(int64_t iTimeStamp, int32_t iMaxSpatialId) {
  m_pCore->LogStatistics(m_pEncContext, iTimeStamp, iMaxSpatialId, LogCtx());
}

int32_t CVaroH264SVCEncoder::EncodeParameterSets(SFrameBSInfo* pBsInfo) {
  // Tests the pointer and not the flag, since the flag can still be set after a fatal encode has
  // released the context.
  if (m_pEncContext == nullptr || pBsInfo == nullptr) return cmInitExpected;
  return m_pCore->EncoderEncodeParameterSets(m_pEncContext, pBsInfo);
}

int32_t CVaroH264SVCEncoder::ForceIntraFrame(bool bIDR, int32_t iLayerId) {
  // Without bIDR the call succeeds even on an object that was never initialised, as this test
  // comes first.
  if (!bIDR) {
    VaroLog(LogCtx(), VARO_LOG_INFO,
            "CVaroH264SVCEncoder::ForceIntraFrame(),nothing to do as bIDR set to false");
    return cmResultSuccess;
  }
  if (m_pEncContext == nullptr || !m_bInitialFlag) return cmInitParaError;
  // A layer the stream does not have means every layer.
  const SVaroSvcCodingParam* kpParam = m_pCore->CodingParam(m_pEncContext);
  // If the core keeps no parameters the layer count is 0, and any id then means all layers.
  const int32_t kiLayerNum = kpParam != nullptr ? kpParam->iSpatialLayerNum : 0;
  // With two layers, ids 0 and 1 are kept, while 2 or a negative id becomes kForceIdrAllLayers.
  if (iLayerId < 0 || iLayerId >= kiLayerNum) iLayerId = kForceIdrAllLayers;
  m_pCore->ForceCodingIDR(m_pEncContext, iLayerId);
  return cmResultSuccess;
}

// The trace options come first and work without a context, so logging can be set up before
// initialisation. All others need an initialised encoder and otherwise return cmInitExpected.
int32_t CVaroH264SVCEncoder::SetOption(ENCODER_OPTION eOptionId, void* pOption) {
  if (pOption == nullptr) return cmInitParaError;
  switch (eOptionId) {
    case ENCODER_OPTION_TRACE_LEVEL:
      if (m_pCodecTrace != nullptr) m_pCodecTrace->SetTraceLevel(*static_cast<int32_t*>(pOption));
      return cmResultSuccess;
    case ENCODER_OPTION_TRACE_CALLBACK: {
      // pOption is the address of a variable holding the function pointer, not the function
      // itself. The line below is logged after the change, so it already goes to the new callback.
      VaroTraceCallback pfCallback = *static_cast<VaroTraceCallback*>(pOption);
      if (m_pCodecTrace != nullptr) m_pCodecTrace->SetTraceCallback(pfCallback);
      VaroLog(LogCtx(), VARO_LOG_INFO, "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_TRACE_CALLBACK callback = %p.",
              reinterpret_cast<void*>(pfCallback));
      return cmResultSuccess;
    }
    case ENCODER_OPTION_TRACE_CALLBACK_CONTEXT:
      if (m_pCodecTrace != nullptr) m_pCodecTrace->SetTraceCallbackContext(*static_cast<void**>(pOption));
      return cmResultSuccess;
    default:
      break;
  }
  if (m_pEncContext == nullptr || !m_bInitialFlag) return cmInitExpected;
  // Relies on the order of the enum: an option added after this one is refused until the bound is
  // moved.
  if (eOptionId > ENCODER_OPTION_SAME_MINMAX_QP_SVC) return cmInitParaError;
  if (eOptionId == ENCODER_OPTION_DATAFORMAT) {
    const int32_t kiCsp = *static_cast<const int32_t*>(pOption);
    // Zero is refused and leaves the stored format unchanged. The value is kept in this object and
    // is not passed to the core.
    if (kiCsp == 0) return cmInitParaError;
    m_iCspInternal = kiCsp;
    VaroLog(LogCtx(), VARO_LOG_INFO, "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_DATAFORMAT, m_iCspInternal = 0x%x",
            m_iCspInternal);
    return cmResultSuccess;
  }
  // The address is passed because the core may replace the context; m_pEncContext then holds the
  // new one.
  return m_pCore->SetOption(&m_pEncContext, eOptionId, pOption, LogCtx());
}

// Unlike SetOption, this has no case for the trace options, so asking for them also needs an
// initialised encoder.
int32_t CVaroH264SVCEncoder::GetOption(ENCODER_OPTION eOptionId, void* pOption) {
  if (pOption == nullptr) return cmInitParaError;
  if (m_pEncContext == nullptr || !m_bInitialFlag) return cmInitExpected;
  if (eOptionId == ENCODER_OPTION_DATAFORMAT) {
    *static_cast<int32_t*>(pOption) = m_iCspInternal;
    VaroLog(LogCtx(), VARO_LOG_INFO, "CVaroH264SVCEncoder::GetOption():ENCODER_OPTION_DATAFORMAT, m_iCspInternal= 0x%x",
            m_iCspInternal);
    return cmResultSuccess;
  }
  return m_pCore->GetOption(m_pEncContext, eOptionId, pOption, LogCtx());
}

// Returns 0 on success and 1 on failure. With a valid ppEncoder, *ppEncoder is null after a
// failure, since it is set only when both creation steps have succeeded.
int32_t VaroCreateSVCEncoderWithCore(ISVCEncoder** ppEncoder, IVaroEncoderCore* pCore) {
  if (ppEncoder == nullptr) return 1;
  *ppEncoder = nullptr;
  CVaroH264SVCEncoder* pEncoder = new (std::nothrow) CVaroH264SVCEncoder(pCore);
  if (pEncoder == nullptr) return 1;
  if (!pEncoder->CreateTrace()) {
    // Deleting works without a trace, because the destructor logs only if one exists.
    delete pEncoder;
    return 1;
  }
  *ppEncoder = pEncoder;
  return 0;
}

}  // namespace VaroEnc

int32_t VaroCreateSVCEncoder(ISVCEncoder** ppEncoder) {
  return VaroEnc::VaroCreateSVCEncoderWithCore(ppEncoder, nullptr);
}

// Uninitialize need not be called first, as the destructor does it. Deleting null has no effect.
void VaroDestroySVCEncoder(ISVCEncoder* pEncoder) { delete pEncoder; }
