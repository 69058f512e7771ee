#pragma once
// Runs the encoder object over an I420 file as a caller would, with a view
// into the encoder's context for the checks of a test.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/encoder/encoder_core.h"

namespace h264test {

// The library's control layer with hooks that see the context after it is
// made and after each picture.
class CInspectingCore : public VaroEnc::IVaroEncoderCore {
 public:
  std::function<void(VaroEnc::sVaroEncCtx*)> afterInit;
  std::function<void(VaroEnc::sVaroEncCtx*, int32_t iLoopResult)> afterPicture;
  VaroEnc::sVaroEncCtx* Context() const { return m_pCtx; }

  int32_t InitEncoderExt(VaroEnc::sVaroEncCtx** ppCtx, VaroEnc::SVaroSvcCodingParam* pCodingParam,
                         SVaroLogContext* pLogCtx, void* pExtra) override;
  int32_t EncoderEncodeExt(VaroEnc::sVaroEncCtx* pCtx, SFrameBSInfo* pFbi, const SSourcePicture* kpSrcPic) override;
  int32_t EncoderEncodeParameterSets(VaroEnc::sVaroEncCtx* pCtx, SFrameBSInfo* pFbi) override;
  int32_t ForceCodingIDR(VaroEnc::sVaroEncCtx* pCtx, int32_t iLayerId) override;
  void UninitEncoderExt(VaroEnc::sVaroEncCtx** ppCtx) override;
  const VaroEnc::SVaroSvcCodingParam* CodingParam(const VaroEnc::sVaroEncCtx* pCtx) override;
  VaroEnc::SVaroSvcCodingParam* MutableCodingParam(VaroEnc::sVaroEncCtx* pCtx) override;
  void UpdateStatistics(VaroEnc::sVaroEncCtx* pCtx, const SFrameBSInfo* kpBsInfo, int64_t iEncodeTimeMs,
                        SVaroLogContext* pLogCtx) override {
    m_pCore->UpdateStatistics(pCtx, kpBsInfo, iEncodeTimeMs, pLogCtx);
  }
  void LogStatistics(const VaroEnc::sVaroEncCtx* kpCtx, int64_t iTimeStamp, int32_t iMaxSpatialId,
                     SVaroLogContext* pLogCtx) override {
    m_pCore->LogStatistics(kpCtx, iTimeStamp, iMaxSpatialId, pLogCtx);
  }
  int32_t SetOption(VaroEnc::sVaroEncCtx** ppCtx, ENCODER_OPTION eOptionId, void* pOption,
                    SVaroLogContext* pLogCtx) override {
    const int32_t kiRet = m_pCore->SetOption(ppCtx, eOptionId, pOption, pLogCtx);
    // A re-created context is the one to inspect from now on.
    if (ppCtx != nullptr && *ppCtx != m_pCtx) {
      m_pCtx = *ppCtx;
      if (m_pCtx != nullptr && afterInit) afterInit(m_pCtx);
    }
    return kiRet;
  }
  int32_t GetOption(VaroEnc::sVaroEncCtx* pCtx, ENCODER_OPTION eOptionId, void* pOption,
                    SVaroLogContext* pLogCtx) override {
    return m_pCore->GetOption(pCtx, eOptionId, pOption, pLogCtx);
  }

 private:
  VaroEnc::IVaroEncoderCore* m_pCore = VaroEnc::VaroDefaultEncoderCore();
  VaroEnc::sVaroEncCtx* m_pCtx = nullptr;
};

struct SEncodeSettings {
  int qp = 26;
  uint32_t sliceMode = 0;  // SM_*
  uint32_t sliceNum = 1;
  std::vector<uint32_t> sliceMbNum;  // raster slices
  uint32_t sliceSize = 1500;         // size-limited slices
  int deblockIdc = 0;
  int complexity = 0;
  int frames = -1;  // all
  uint32_t intraPeriod = 1;
  float frameRate = 30.0f;
  bool dump = true;
  bool stopOnError = true;  // else a failed picture is left out and coding goes on
  std::function<void(SEncParamExt&)> tweak;
};

// One record of an output picture.
struct SLayerRecord {
  int uiLayerType = 0;
  int iNalCount = 0;
  int eFrameType = 0;
  int uiSpatialId = 0;
  int uiTemporalId = 0;
  std::vector<int> nalTypes;
};

struct SEncodedPicture {
  int32_t eFrameType = 0;
  int32_t iFrameSize = 0;
  int64_t iTimeStamp = 0;
  int32_t iLayerNum = 0;
  float psnr[3] = {0, 0, 0};  // with bCalcPSNR
  std::vector<uint32_t> mbTypes;  // per macroblock of the coded layer
  std::vector<SLayerRecord> records;
};

struct SEncodeResult {
  int initResult = -1;
  int encodeResult = 0;  // the first non-zero EncodeFrame result
  std::vector<int> failedInputs;  // input pictures whose EncodeFrame failed
  std::vector<uint8_t> stream;
  std::string streamPath;  // the stream written to the scratch directory
  std::string dumpPath;
  std::vector<uint8_t> dump;
  std::vector<SEncodedPicture> pictures;
  // With several spatial layers: per layer, the parameter sets followed by
  // the layer's own units, and its reconstruction dump (layer 0's is
  // dumpPath).
  std::vector<std::vector<uint8_t>> layerStreams;
  std::vector<std::string> layerDumpPaths;
};

// Encodes `frames` pictures of a width x height I420 file; the stream and
// the reconstruction dump go to the scratch directory under `name`.
SEncodeResult EncodeFile(const std::string& inputPath, int width, int height, const SEncodeSettings& settings,
                         const std::string& name, CInspectingCore* pCore = nullptr);

}  // namespace h264test
