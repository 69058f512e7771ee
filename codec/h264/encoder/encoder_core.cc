// The control layer behind the encoder object.
#include "codec/h264/encoder/encoder_core.h"

#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_init.h"
#include "codec/h264/encoder_loop.h"
#include "codec/h264/encoder_options.h"
#include "codec/h264/encoder_stats.h"
#include "codec/h264/paraset_strategy.h"

namespace VaroEnc {

namespace {

// The core used with the real picture loop. It keeps no fields of its own: all state lives in the
// sVaroEncCtx passed to each call, so one instance can serve several encoder objects.
class CVaroEncoderCore : public IVaroEncoderCore {
 public:
  // pExtra must point to an SStoredParasets or be null. The cast from void* cannot check the type,
  // so another pointer type would compile and be misread.
  int32_t InitEncoderExt(sVaroEncCtx** ppCtx, SVaroSvcCodingParam* pCodingParam, SVaroLogContext* pLogCtx,
                         void* pExtra) override {
    return VaroInitEncoderExt(ppCtx, pCodingParam, pLogCtx, static_cast<SStoredParasets*>(pExtra));
  }
  int32_t EncoderEncodeExt(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi, const SSourcePicture* kpSrcPic) override {
    return VaroEncoderEncodeExt(pCtx, pFbi, kpSrcPic);
  }
  int32_t EncoderEncodeParameterSets(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi) override {
    return VaroEncoderEncodeParameterSets(pCtx, pFbi);
  }
  // The VaroEnc:: qualifier is needed. Inside the class the plain name finds this member first,
  // and the call would recurse without end.
  int32_t ForceCodingIDR(sVaroEncCtx* pCtx, int32_t iLayerId) override { return VaroEnc::ForceCodingIDR(pCtx, iLayerId); }
  void UninitEncoderExt(sVaroEncCtx** ppCtx) override { VaroUninitEncoderExt(ppCtx); }
  const SVaroSvcCodingParam* CodingParam(const sVaroEncCtx* pCtx) override {
    return pCtx != nullptr ? pCtx->pSvcParam : nullptr;
  }
  // Hands out the same record as CodingParam, so a write through this pointer changes what the
  // context itself holds.
  SVaroSvcCodingParam* MutableCodingParam(sVaroEncCtx* pCtx) override {
    return pCtx != nullptr ? pCtx->pSvcParam : nullptr;
  }
  void UpdateStatistics(sVaroEncCtx* pCtx, const SFrameBSInfo* kpBsInfo, int64_t iEncodeTimeMs,
                        SVaroLogContext* pLogCtx) override {
    VaroUpdateStatistics(pCtx, kpBsInfo, iEncodeTimeMs, pLogCtx);
  }
  void LogStatistics(const sVaroEncCtx* kpCtx, int64_t iTimeStamp, int32_t iMaxSpatialId,
                     SVaroLogContext* pLogCtx) override {
    VaroLogStatistics(kpCtx, iTimeStamp, iMaxSpatialId, pLogCtx);
  }
  // Takes the address of the context pointer, unlike GetOption, because an option may replace the
  // context and the caller's pointer must follow.
  int32_t SetOption(sVaroEncCtx** ppCtx, ENCODER_OPTION eOptionId, void* pOption, SVaroLogContext* pLogCtx) override {
    return VaroEncoderSetOption(ppCtx, eOptionId, pOption, pLogCtx);
  }
  int32_t GetOption(sVaroEncCtx* pCtx, ENCODER_OPTION eOptionId, void* pOption, SVaroLogContext* pLogCtx) override {
    return VaroEncoderGetOption(pCtx, eOptionId, pOption, pLogCtx);
  }
};

}  // namespace

// encoder_core_default.cc defines the same function, so a program can link only one of the two.
IVaroEncoderCore* VaroDefaultEncoderCore() {
  // Built on the first call and kept until the program ends. Callers share the object and must not
  // delete it.
  static CVaroEncoderCore s_core;
  return &s_core;
}

}  // namespace VaroEnc
