// Entry points used until the picture loop and the context set-up are linked
// in: they check the parameters as a real initialisation would and then
// report that no context can be built.
#include "codec/h264/encoder/encoder_core.h"
#include "codec/h264/encoder/encoder_params.h"

namespace VaroEnc {

namespace {

// A stand-alone core that never builds a context, so its InitEncoderExt fails for good parameters
// too. Methods it does not override keep the interface defaults, such as 1 from SetOption and
// GetOption.
class CUnlinkedEncoderCore : public IVaroEncoderCore {
 public:
  int32_t InitEncoderExt(sVaroEncCtx** ppCtx, SVaroSvcCodingParam* pCodingParam, SVaroLogContext* pLogCtx,
                         void* /*pExtra*/) override {
    if (ppCtx == nullptr || pCodingParam == nullptr) {
      VaroLog(pLogCtx, VARO_LOG_ERROR, "VaroInitEncoderExt(), NULL == ppCtx(0x%p) or NULL == pCodingParam(0x%p).",
              static_cast<void*>(ppCtx), static_cast<void*>(pCodingParam));
      return 1;
    }
    // The checks work on a copy, so whatever they adjust does not reach the caller's record.
    SVaroSvcCodingParam sParam = *pCodingParam;
    int32_t iRet = ParamValidationExt(pLogCtx, &sParam);
    // The validation code is passed on unchanged, which lets a caller tell bad parameters from the
    // plain 1 at the end.
    if (iRet != 0) {
      VaroLog(pLogCtx, VARO_LOG_ERROR, "VaroInitEncoderExt(), ParamValidationExt failed return %d.", iRet);
      return iRet;
    }
    // Runs only on a record that has passed validation, and on the same copy, so it sees the
    // adjusted values.
    iRet = DetermineTemporalSettings(&sParam);
    if (iRet != 0) {
      VaroLog(pLogCtx, VARO_LOG_ERROR,
              "VaroInitEncoderExt(), DetermineTemporalSettings failed return %d (check in/out frame rate and temporal "
              "layer setting! -- in/out = 2^x, x <= temppral_layer_num)",
              iRet);
      return iRet;
    }
    // Reached only with acceptable parameters. *ppCtx has not been written on any path, so the
    // caller's pointer keeps its old value.
    VaroLog(pLogCtx, VARO_LOG_ERROR, "VaroInitEncoderExt(), no coding core linked in.");
    return 1;
  }
  int32_t EncoderEncodeExt(sVaroEncCtx*, SFrameBSInfo*, const SSourcePicture*) override { return kLoopFatal; }
  int32_t EncoderEncodeParameterSets(sVaroEncCtx*, SFrameBSInfo*) override { return 4; }
  int32_t ForceCodingIDR(sVaroEncCtx*, int32_t) override { return 1; }
  // There is nothing to release, as this core allocates no context; clearing the pointer is all
  // the interface asks for.
  void UninitEncoderExt(sVaroEncCtx** ppCtx) override {
    if (ppCtx != nullptr) *ppCtx = nullptr;
  }
  const SVaroSvcCodingParam* CodingParam(const sVaroEncCtx*) override { return nullptr; }
};

}  // namespace

IVaroEncoderCore* VaroDefaultEncoderCore() {
  static CUnlinkedEncoderCore s_core;
  return &s_core;
}

}  // namespace VaroEnc
