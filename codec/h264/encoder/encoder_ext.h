#pragma once
// The encoder object behind ISVCEncoder.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/common/trace.h"
#include "codec/h264/encoder/encoder_core.h"
#include "codec/h264/param_svc.h"

namespace VaroEnc {

// Revision tag printed by the initialisations and Uninitialize.
extern const char kVaroEncoderVersion[];

class CVaroH264SVCEncoder : public ISVCEncoder {
 public:
  explicit CVaroH264SVCEncoder(IVaroEncoderCore* pCore);
  ~CVaroH264SVCEncoder() override;

  int32_t Initialize(const SEncParamBase* pParam) override;
  int32_t InitializeExt(const SEncParamExt* pParam) override;
  int32_t GetDefaultParams(SEncParamExt* pParam) override;
  int32_t Uninitialize() override;
  int32_t EncodeFrame(const SSourcePicture* kpSrcPic, SFrameBSInfo* pBsInfo) override;
  int32_t EncodeParameterSets(SFrameBSInfo* pBsInfo) override;
  int32_t ForceIntraFrame(bool bIDR, int32_t iLayerId = -1) override;
  int32_t SetOption(ENCODER_OPTION eOptionId, void* pOption) override;
  int32_t GetOption(ENCODER_OPTION eOptionId, void* pOption) override;

  virtual int32_t EncodeFrameInternal(const SSourcePicture* kpSrcPic, SFrameBSInfo* pBsInfo);

  // Checks and completes translated parameters, then builds the context.
  int32_t InitializeInternal(SVaroSvcCodingParam* pCfg);
  // Per-picture statistics after a successful encode.
  void UpdateStatistics(SFrameBSInfo* pBsInfo, int64_t iEncodeTimeMs);
  // One statistics line per spatial layer 0..iMaxSpatialId.
  void LogStatistics(int64_t iTimeStamp, int32_t iMaxSpatialId);

  // Creates the trace object; false when it cannot be allocated.
  bool CreateTrace();

  varoCodecTrace* CodecTrace() const { return m_pCodecTrace; }
  sVaroEncCtx* EncoderContext() const { return m_pEncContext; }
  bool IsInitialized() const { return m_bInitialFlag; }

 private:
  CVaroH264SVCEncoder(const CVaroH264SVCEncoder&) = delete;
  CVaroH264SVCEncoder& operator=(const CVaroH264SVCEncoder&) = delete;

  SVaroLogContext* LogCtx() { return m_pCodecTrace != nullptr ? &m_pCodecTrace->m_sLogCtx : nullptr; }

  sVaroEncCtx* m_pEncContext;
  varoCodecTrace* m_pCodecTrace;
  int32_t m_iCspInternal;
  bool m_bInitialFlag;
  IVaroEncoderCore* m_pCore;
};

// VaroCreateSVCEncoder with a chosen control layer (tests pass a fake).
int32_t VaroCreateSVCEncoderWithCore(ISVCEncoder** ppEncoder, IVaroEncoderCore* pCore);

}  // namespace VaroEnc
