/*
 * Drives the encoder through its public interface over a raw I420 file and gathers the stream,
 * per-picture records and reconstruction dump for tests. CInspectingCore sits between the
 * interface and the default core: it forwards calls and lets hooks see the context. EncodeFile
 * installs its own picture hook to copy the macroblock types, configures and initialises the
 * encoder, then feeds it pictures one by one. The dump is read back after the encoder is
 * destroyed.
 */
#include "codec/h264/testing/encode_runner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codec/h264/encoder/encoder_ext.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/testing/fixtures.h"

namespace h264test {

int32_t CInspectingCore::InitEncoderExt(VaroEnc::sVaroEncCtx** ppCtx, VaroEnc::SVaroSvcCodingParam* pCodingParam,
                                        SVaroLogContext* pLogCtx, void* pExtra) {
  const int32_t kiRet = m_pCore->InitEncoderExt(ppCtx, pCodingParam, pLogCtx, pExtra);
  // The context is remembered only on success, so Context() is null after a failed init and the
  // hook isn't called.
  m_pCtx = kiRet == 0 ? *ppCtx : nullptr;
  if (kiRet == 0 && afterInit) afterInit(*ppCtx);
  return kiRet;
}

int32_t CInspectingCore::EncoderEncodeExt(VaroEnc::sVaroEncCtx* pCtx, SFrameBSInfo* pFbi,
                                          const SSourcePicture* kpSrcPic) {
  const int32_t kiRet = m_pCore->EncoderEncodeExt(pCtx, pFbi, kpSrcPic);
  // Runs for failed pictures too, so a hook has to look at the result code before relying on the
  // context's contents.
  if (afterPicture) afterPicture(pCtx, kiRet);
  return kiRet;
}

int32_t CInspectingCore::EncoderEncodeParameterSets(VaroEnc::sVaroEncCtx* pCtx, SFrameBSInfo* pFbi) {
  return m_pCore->EncoderEncodeParameterSets(pCtx, pFbi);
}

int32_t CInspectingCore::ForceCodingIDR(VaroEnc::sVaroEncCtx* pCtx, int32_t iLayerId) {
  return m_pCore->ForceCodingIDR(pCtx, iLayerId);
}

void CInspectingCore::UninitEncoderExt(VaroEnc::sVaroEncCtx** ppCtx) {
  m_pCore->UninitEncoderExt(ppCtx);
  // Cleared so that Context() doesn't return a context that has been torn down.
  m_pCtx = nullptr;
}

const VaroEnc::SVaroSvcCodingParam* CInspectingCore::CodingParam(const VaroEnc::sVaroEncCtx* pCtx) {
  return m_pCore->CodingParam(pCtx);
}

VaroEnc::SVaroSvcCodingParam* CInspectingCore::MutableCodingParam(VaroEnc::sVaroEncCtx* pCtx) {
  return m_pCore->MutableCodingParam(pCtx);
}

SEncodeResult EncodeFile(const std::string& inputPath, int width, int height, const SEncodeSettings& settings,
                         const std::string& name, CInspectingCore* pCore) {
  SEncodeResult r;
  CInspectingCore sOwnCore;
  if (pCore == nullptr) pCore = &sOwnCore;
  // The macroblock types of each coded picture, as the encoder left them.
  std::vector<uint32_t> lastTypes;
  // A hook set by the caller keeps working: the new one calls it first and then copies the types.
  auto previousHook = pCore->afterPicture;
  pCore->afterPicture = [&](VaroEnc::sVaroEncCtx* pCtx, int32_t iRet) {
    if (previousHook) previousHook(pCtx, iRet);
    lastTypes.clear();
    // The list was cleared just above, so a failed picture leaves it empty rather than holding the
    // types of the one before.
    if (iRet != 0 || pCtx == nullptr || pCtx->pCurDqLayer == nullptr) return;
    const VaroEnc::SDqLayer* kpLayer = pCtx->pCurDqLayer;
    for (int32_t i = 0; i < kpLayer->iMbWidth * kpLayer->iMbHeight; ++i)
      lastTypes.push_back(kpLayer->pMbList[i].uiMbType);
  };

  ISVCEncoder* pEncoder = nullptr;
  if (VaroEnc::VaroCreateSVCEncoderWithCore(&pEncoder, pCore) != 0) return r;
  SEncParamExt param;
  pEncoder->GetDefaultParams(&param);
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iPicWidth = width;
  param.iPicHeight = height;
  // Rate control is off so that the QP set on the layer below decides the quantiser.
  param.iRCMode = RC_OFF_MODE;
  param.fMaxFrameRate = settings.frameRate;
  param.uiIntraPeriod = settings.intraPeriod;
  param.iComplexityMode = settings.complexity;
  param.iLoopFilterDisableIdc = settings.deblockIdc;
  param.iEntropyCodingModeFlag = 0;
  param.iMultipleThreadIdc = 1;
  param.bDumpRecFrame = settings.dump;
  param.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = param.sSpatialLayers[0];
  layer.iVideoWidth = width;
  layer.iVideoHeight = height;
  layer.fFrameRate = settings.frameRate;
  layer.iDLayerQp = settings.qp;
  layer.sSliceArgument.uiSliceMode = settings.sliceMode;
  layer.sSliceArgument.uiSliceNum = settings.sliceNum;
  for (size_t i = 0; i < settings.sliceMbNum.size() && i < MAX_SLICES_NUM; ++i) {
    layer.sSliceArgument.uiSliceMbNum[i] = settings.sliceMbNum[i];
  }
  layer.sSliceArgument.uiSliceSizeConstraint = settings.sliceSize;
  // Runs after the defaults above and before initialisation, so a test can override any of them.
  // The input file is still read with the width and height arguments.
  if (settings.tweak) settings.tweak(param);
  r.initResult = pEncoder->InitializeExt(&param);
  r.streamPath = ScratchDir() + "/" + name + ".264";
  r.dumpPath = ScratchDir() + "/" + name + "_rec.yuv";
  // Removes a dump left by an earlier run under the same name, which could otherwise be read back
  // as this run's.
  std::remove(r.dumpPath.c_str());
  if (r.initResult != 0) {
    VaroDestroySVCEncoder(pEncoder);
    return r;
  }
  // Taken after the tweak, which may have changed the number of spatial layers.
  const int kiLayers = std::clamp(param.iSpatialLayerNum, 1, MAX_SPATIAL_LAYER_NUM);
  r.layerStreams.resize(static_cast<size_t>(kiLayers));
  if (settings.dump) {
    for (int d = 0; d < kiLayers; ++d) {
      // Layer 0 uses the plain name and higher layers add their number: name_rec.yuv,
      // name_rec1.yuv, name_rec2.yuv.
      r.layerDumpPaths.push_back(d == 0 ? r.dumpPath : ScratchDir() + "/" + name + "_rec" + std::to_string(d) + ".yuv");
      std::remove(r.layerDumpPaths.back().c_str());
      std::vector<char> fileName(r.layerDumpPaths.back().begin(), r.layerDumpPaths.back().end());
      fileName.push_back('\0');
      SDumpLayer sDump{d, fileName.data()};
      pEncoder->SetOption(ENCODER_OPTION_DUMP_FILE, &sDump);
    }
  }

  const size_t kFrameBytes = static_cast<size_t>(width) * height * 3 / 2;
  FILE* in = std::fopen(inputPath.c_str(), "rb");
  std::vector<uint8_t> frame(kFrameBytes);
  SSourcePicture pic{};
  pic.iColorFormat = VIDEO_FORMAT_I420;
  pic.iPicWidth = width;
  pic.iPicHeight = height;
  pic.iStride[0] = width;
  pic.iStride[1] = pic.iStride[2] = width / 2;
  // The plane pointers are set once and stay valid because each read refills the same buffer,
  // which is never resized.
  pic.pData[0] = frame.data();
  pic.pData[1] = frame.data() + static_cast<size_t>(width) * height;
  pic.pData[2] = pic.pData[1] + static_cast<size_t>(width / 2) * (height / 2);
  SFrameBSInfo info{};
  for (int n = 0; in != nullptr && (settings.frames < 0 || n < settings.frames); ++n) {
    // A short read ends the loop, so an incomplete picture at the end of the file isn't encoded.
    if (std::fread(frame.data(), 1, kFrameBytes, in) != kFrameBytes) break;
    // Milliseconds from the input index, cut to an integer: at 30 pictures per second 0, 33, 66,
    // 100. Failed pictures still use up their time.
    pic.uiTimeStamp = static_cast<int64_t>(n * 1000.0 / settings.frameRate);
    const int kiRet = pEncoder->EncodeFrame(&pic, &info);
    if (kiRet != 0) {
      if (r.encodeResult == 0) r.encodeResult = kiRet;
      // When coding goes on after a failure, r.pictures has no entry for that input, so its
      // indexes fall behind the input numbers; this list lets a test map them back.
      r.failedInputs.push_back(n);
      if (settings.stopOnError) break;
      continue;
    }
    SEncodedPicture p;
    p.eFrameType = info.eFrameType;
    p.iFrameSize = info.iFrameSizeInBytes;
    p.iTimeStamp = info.uiTimeStamp;
    p.iLayerNum = info.iLayerNum;
    p.psnr[0] = info.fPsnrY;
    p.psnr[1] = info.fPsnrU;
    p.psnr[2] = info.fPsnrV;
    p.mbTypes = lastTypes;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& kLayer = info.sLayerInfo[l];
      SLayerRecord rec;
      rec.uiLayerType = kLayer.uiLayerType;
      rec.iNalCount = kLayer.iNalCount;
      rec.eFrameType = kLayer.eFrameType;
      rec.uiSpatialId = kLayer.uiSpatialId;
      rec.uiTemporalId = kLayer.uiTemporalId;
      size_t iBytes = 0;
      for (int k = 0; k < kLayer.iNalCount; ++k) {
        // The units lie back to back, each with a 4-byte start code, so the header byte is at
        // offset 4 and its low five bits are the unit type: 0x67 & 31 = 7, a sequence parameter
        // set. The listed length includes the start code, and iBytes ends as the size of the whole
        // record.
        rec.nalTypes.push_back(kLayer.pBsBuf[iBytes + 4] & 31);
        iBytes += static_cast<size_t>(kLayer.pNalLengthInByte[k]);
      }
      r.stream.insert(r.stream.end(), kLayer.pBsBuf, kLayer.pBsBuf + iBytes);
      for (int d = 0; d < kiLayers; ++d) {
        // Parameter-set records go to each layer's stream and coded pictures only to their own.
        // With two layers, a record with spatial id 1 is added to layerStreams[1] alone.
        if (kLayer.uiLayerType == NON_VIDEO_CODING_LAYER || kLayer.uiSpatialId == d) {
          r.layerStreams[d].insert(r.layerStreams[d].end(), kLayer.pBsBuf, kLayer.pBsBuf + iBytes);
        }
      }
      p.records.push_back(rec);
    }
    r.pictures.push_back(p);
  }
  if (in != nullptr) std::fclose(in);
  pEncoder->Uninitialize();
  VaroDestroySVCEncoder(pEncoder);
  pCore->afterPicture = previousHook;
  WriteFile(r.streamPath, r.stream);
  if (settings.dump) r.dump = ReadFile(r.dumpPath);
  return r;
}

}  // namespace h264test
