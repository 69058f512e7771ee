// Caller pictures of any geometry through the encoder object: the first
// three bytes choose the encoder's size, its switches and a second, lower
// spatial layer; then every 6 bytes
// make one picture (width, height, luma and chroma stride offsets, format,
// sample seed). With bit 7 of the second byte the encoder changes its size
// in place when a picture's format byte has bit 2 set, to that picture's
// size, and codes P pictures across the change. Each plane is exactly as large as its stride and rows say,
// so a read past it is caught. Whatever came before, a well-formed picture
// of the encoder's size codes afterwards.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/h264/api/svc_encoder.h"

namespace {

struct Planes {
  std::vector<uint8_t> y, u, v;
};

// Fills the planes for the picture's strides and rows and points it at them.
void Attach(SSourcePicture* pPic, Planes* pPlanes, uint8_t uiSeed) {
  const int32_t kiRows[3] = {pPic->iPicHeight, (pPic->iPicHeight + 1) / 2, (pPic->iPicHeight + 1) / 2};
  std::vector<uint8_t>* planes[3] = {&pPlanes->y, &pPlanes->u, &pPlanes->v};
  for (int i = 0; i < 3; ++i) {
    const int64_t kiStride = pPic->iStride[i] > 0 ? pPic->iStride[i] : 0;
    planes[i]->assign(static_cast<size_t>(kiStride * (kiRows[i] > 0 ? kiRows[i] : 0)), 0);
    for (size_t k = 0; k < planes[i]->size(); ++k) (*planes[i])[k] = static_cast<uint8_t>(uiSeed + k * (3 + i));
    pPic->pData[i] = planes[i]->empty() ? nullptr : planes[i]->data();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  ISVCEncoder* pEncoder = nullptr;
  if (VaroCreateSVCEncoder(&pEncoder) != 0) return 0;
  int32_t iLevel = 0;  // quiet
  pEncoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &iLevel);
  SEncParamExt param;
  pEncoder->GetDefaultParams(&param);
  const int32_t kiWidth = 16 + 16 * (data[0] & 3) + 2 * ((data[0] >> 2) & 7);
  const int32_t kiHeight = 16 + 16 * (data[1] & 3) + 2 * ((data[1] >> 2) & 7);
  const uint8_t kuiFlags = data[2];
  param.iUsageType = (kuiFlags & 1) ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  param.iPicWidth = kiWidth;
  param.iPicHeight = kiHeight;
  // Bit 6: the bitrate mode (rate control and complexity analysis), bit 7
  // with frame skipping.
  param.iRCMode = (kuiFlags >> 6) & 1 ? RC_BITRATE_MODE : RC_OFF_MODE;
  param.iTargetBitrate = 200000;
  param.bEnableFrameSkip = (kuiFlags >> 7) & 1;
  param.fMaxFrameRate = 30;
  param.uiIntraPeriod = 1;
  param.iMultipleThreadIdc = 1;
  param.bPrefixNalAddingCtrl = (kuiFlags >> 1) & 1;
  param.bEnableDenoise = (kuiFlags >> 2) & 1;
  param.bEnableBackgroundDetection = (kuiFlags >> 3) & 1;
  param.bEnableAdaptiveQuant = (kuiFlags >> 4) & 1;
  param.bEnableSceneChangeDetect = (kuiFlags >> 5) & 1;
  param.sSpatialLayers[0].iVideoWidth = kiWidth;
  param.sSpatialLayers[0].iVideoHeight = kiHeight;
  param.sSpatialLayers[0].fFrameRate = 30;
  param.sSpatialLayers[0].iDLayerQp = 36;
  param.sSpatialLayers[0].iSpatialBitrate = 200000;
  const bool kbResizes = (data[1] >> 7) & 1;
  if (kbResizes) {
    param.bEnableRCC = true;
    param.eSpsPpsIdStrategy = INCREASING_ID;
    param.uiIntraPeriod = 0;
  }
  // Bit 5 of the first byte: a lower layer of about half the size below
  // it, bit 6 as a simulcast layer rather than a scalable one.
  if ((data[0] >> 5) & 1) {
    param.iSpatialLayerNum = 2;
    param.bSimulcastAVC = (data[0] >> 6) & 1;
    param.sSpatialLayers[1] = param.sSpatialLayers[0];
    param.sSpatialLayers[0].iVideoWidth = kiWidth / 2 < 16 ? 16 : (kiWidth / 2) & ~1;
    param.sSpatialLayers[0].iVideoHeight = kiHeight / 2 < 16 ? 16 : (kiHeight / 2) & ~1;
    // The layers share the total bitrate.
    param.sSpatialLayers[1].iSpatialBitrate = 120000;
    param.sSpatialLayers[0].iSpatialBitrate = 80000;
  }
  if (pEncoder->InitializeExt(&param) != 0) {
    // Some layer pairs are refused (screen content, sizes); one layer never.
    if (param.iSpatialLayerNum == 1) __builtin_trap();
    VaroDestroySVCEncoder(pEncoder);
    return 0;
  }

  SFrameBSInfo info{};
  Planes planes;
  int32_t iWidth = kiWidth, iHeight = kiHeight;
  int64_t iTime = 0;
  // At most 12 pictures an input, so every run stays short.
  for (size_t at = 3, n = 0; at + 6 <= size && n < 12; at += 6, ++n) {
    const uint8_t* p = data + at;
    SSourcePicture pic{};
    pic.iPicWidth = p[0] % 144;
    pic.iPicHeight = p[1] % 144;
    pic.iStride[0] = pic.iPicWidth + static_cast<int8_t>(p[2]);
    pic.iStride[1] = (pic.iPicWidth + 1) / 2 + static_cast<int8_t>(p[3]) / 4;
    pic.iStride[2] = (pic.iPicWidth + 1) / 2 + static_cast<int8_t>(p[3]) % 4;
    static const int32_t kFormats[4] = {VIDEO_FORMAT_I420, VIDEO_FORMAT_I420, static_cast<int32_t>(0x80000017u), 22};
    pic.iColorFormat = kFormats[p[4] & 3];
    pic.uiTimeStamp = iTime += 33;
    Attach(&pic, &planes, p[5]);
    if (kbResizes && (p[4] & 4) != 0) {
      SResolutionChange size{pic.iPicWidth, pic.iPicHeight};
      if (pEncoder->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size) == 0) {
        iWidth = size.iWidth;
        iHeight = size.iHeight;
      }
    }
    pEncoder->EncodeFrame(&pic, &info);
  }

  SSourcePicture pic{};
  pic.iColorFormat = VIDEO_FORMAT_I420;
  pic.iPicWidth = iWidth;
  pic.iPicHeight = iHeight;
  pic.iStride[0] = iWidth;
  pic.iStride[1] = pic.iStride[2] = (iWidth + 1) / 2;
  pic.uiTimeStamp = iTime + 33;
  Attach(&pic, &planes, 9);
  if (pEncoder->EncodeFrame(&pic, &info) != cmResultSuccess) __builtin_trap();
  pEncoder->Uninitialize();
  VaroDestroySVCEncoder(pEncoder);
  return 0;
}
