#pragma once
// The control-layer entry points the encoder object drives, behind one small
// interface so that the object can be exercised against a recording fake.
#include <cstdint>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/common/trace.h"
#include "codec/h264/param_svc.h"

namespace VaroEnc {

struct sVaroEncCtx;

// Loop results of EncoderEncodeExt that the object maps.
enum EEncodeLoopResult {
  kLoopSuccess = 0,
  kLoopFatal = 1,            // also the answer to a null context
  kLoopLayerOverflow = 2,    // more layer records than a picture holds: the picture is lost
  kLoopBitstreamFailure = 4,  // the picture's units did not fit or could not be written: the picture is lost
  kLoopCorrected = 8,        // inconsistency found, IDR forced for the next picture
  kLoopInvalidInput = 16,    // the input picture is refused; nothing coded, the encoder goes on
  kLoopFatalBitstream = 32,
  kLoopFatalMacroblock = 64,
  kLoopSliceTasksFailed = 128,  // a slice task failed: the picture is lost, the next one is an IDR picture
};

// ForceCodingIDR's layer id for every layer.
constexpr int32_t kForceIdrAllLayers = -1;

class IVaroEncoderCore {
 public:
  virtual ~IVaroEncoderCore() = default;
  // Validates the parameters and builds a context into *ppCtx; 0 on success.
  virtual int32_t InitEncoderExt(sVaroEncCtx** ppCtx, SVaroSvcCodingParam* pCodingParam, SVaroLogContext* pLogCtx,
                                 void* pExtra) = 0;
  virtual int32_t EncoderEncodeExt(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi, const SSourcePicture* kpSrcPic) = 0;
  virtual int32_t EncoderEncodeParameterSets(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi) = 0;
  // iLayerId 0..iSpatialLayerNum-1 (simulcast) or kForceIdrAllLayers.
  virtual int32_t ForceCodingIDR(sVaroEncCtx* pCtx, int32_t iLayerId) = 0;
  // Releases the context and clears *ppCtx; null does nothing.
  virtual void UninitEncoderExt(sVaroEncCtx** ppCtx) = 0;
  // The parameters the context runs with.
  virtual const SVaroSvcCodingParam* CodingParam(const sVaroEncCtx* pCtx) = 0;
  // The same, for the options that change them; null when the core keeps none.
  virtual SVaroSvcCodingParam* MutableCodingParam(sVaroEncCtx* /*pCtx*/) { return nullptr; }
  // Per-layer statistics after a coded picture; a core without them ignores it.
  virtual void UpdateStatistics(sVaroEncCtx* /*pCtx*/, const SFrameBSInfo* /*kpBsInfo*/, int64_t /*iEncodeTimeMs*/,
                                SVaroLogContext* /*pLogCtx*/) {}
  virtual void LogStatistics(const sVaroEncCtx* /*kpCtx*/, int64_t /*iTimeStamp*/, int32_t /*iMaxSpatialId*/,
                             SVaroLogContext* /*pLogCtx*/) {}
  // The options that act on a running context; 1 from a core without them.
  // SetOption may replace the context.
  virtual int32_t SetOption(sVaroEncCtx** /*ppCtx*/, ENCODER_OPTION /*eOptionId*/, void* /*pOption*/,
                            SVaroLogContext* /*pLogCtx*/) {
    return 1;
  }
  virtual int32_t GetOption(sVaroEncCtx* /*pCtx*/, ENCODER_OPTION /*eOptionId*/, void* /*pOption*/,
                            SVaroLogContext* /*pLogCtx*/) {
    return 1;
  }
};

// The control layer of this library.
IVaroEncoderCore* VaroDefaultEncoderCore();

}  // namespace VaroEnc
