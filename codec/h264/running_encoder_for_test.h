/*
 * Builds an encoder with its trace output routed to a LogCapture, initialises it for a small
 * bitrate-controlled stream, and feeds it synthetic pictures. Construction does the whole set-up
 * and leaves the outcome in initResult, so a test looks there before coding. Each successful
 * Encode passes its output to Collect, which adds the bytes to stream and the unit types to
 * lastNalTypes. Ctx and Param look into the live context through the core object.
 */
#pragma once
// A running encoder object over the library's control layer, with its log
// and a view into the context, for the tests of run-time changes.
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "codec/h264/api/svc_encoder.h"
#include "codec/h264/encoder/encoder_ext.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/log_capture_for_test.h"
#include "codec/h264/testing/encode_runner.h"

namespace VaroEnc {

struct RunningEncoder {
  explicit RunningEncoder(const std::function<void(SEncParamExt&)>& tweak = nullptr, int w = 160, int h = 96)
      : width(w), height(h), buf(static_cast<size_t>(w * h * 3 / 2)) {
    VaroCreateSVCEncoderWithCore(&pEnc, &core);
    int32_t level = VARO_LOG_DETAIL;
    VaroTraceCallback callback = &LogCapture::OnLine;
    void* context = &log;
    // The trace options go in before InitializeExt so that lines logged during initialisation can
    // reach log as well.
    pEnc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
    pEnc->SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &context);
    pEnc->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &callback);
    pEnc->GetDefaultParams(&param);
    param.iPicWidth = w;
    param.iPicHeight = h;
    param.iRCMode = RC_BITRATE_MODE;
    param.iTargetBitrate = 400000;
    param.fMaxFrameRate = 30;
    param.uiIntraPeriod = 0;
    param.iMultipleThreadIdc = 1;
    param.sSpatialLayers[0].iVideoWidth = w;
    param.sSpatialLayers[0].iVideoHeight = h;
    param.sSpatialLayers[0].fFrameRate = 30;
    param.sSpatialLayers[0].iSpatialBitrate = 400000;
    param.sSpatialLayers[0].iDLayerQp = 26;
    // The tweak runs after the defaults and before initialisation, so it can override any value
    // set above. It does not change width and height, which Encode uses as its default picture
    // size.
    if (tweak) tweak(param);
    initResult = pEnc->InitializeExt(&param);
  }
  ~RunningEncoder() { VaroDestroySVCEncoder(pEnc); }
  // A copy would hold the same pEnc and destroy it a second time, and the trace context would
  // still point at the first object's log.
  RunningEncoder(const RunningEncoder&) = delete;
  RunningEncoder& operator=(const RunningEncoder&) = delete;

  sVaroEncCtx* Ctx() { return core.Context(); }
  SVaroSvcCodingParam* Param() { return Ctx() != nullptr ? Ctx()->pSvcParam : nullptr; }

  // Codes one picture of a moving pattern; the result of EncodeFrame.
  int32_t Encode(int w = 0, int h = 0) {
    if (w == 0) w = width;
    if (h == 0) h = height;
    // The buffer only grows, so a smaller picture after a larger one reuses its front part.
    if (buf.size() < static_cast<size_t>(w * h * 3 / 2)) buf.resize(static_cast<size_t>(w * h * 3 / 2));
    // The three planes are filled as one run of h * 3 / 2 rows of w bytes. At 160x96 that is 23040
    // bytes, with the chroma planes starting at 15360 and 19200.
    for (int y = 0; y < h * 3 / 2; ++y) {
      for (int x = 0; x < w; ++x) buf[y * w + x] = static_cast<uint8_t>((x * 3 + y * 5 + frame * 7) & 0xff);
    }
    SSourcePicture pic{};
    pic.iColorFormat = VIDEO_FORMAT_I420;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    pic.iStride[0] = w;
    pic.iStride[1] = pic.iStride[2] = w / 2;
    pic.pData[0] = buf.data();
    pic.pData[1] = buf.data() + w * h;
    pic.pData[2] = pic.pData[1] + (w / 2) * (h / 2);
    pic.uiTimeStamp = frame * 33;
    // The counter advances even if EncodeFrame fails, so the next picture still gets a new pattern
    // and a later timestamp.
    ++frame;
    const int32_t kiRet = pEnc->EncodeFrame(&pic, &info);
    if (kiRet == 0) Collect();
    return kiRet;
  }

  // The NAL units of the last picture, appended to the stream.
  void Collect() {
    lastNalTypes.clear();
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& kLayer = info.sLayerInfo[l];
      const uint8_t* p = kLayer.pBsBuf;
      for (int n = 0; n < kLayer.iNalCount; ++n) {
        // The type is the low five bits of the byte after a four-byte start code, so index 4
        // relies on that start code length.
        lastNalTypes.push_back(p[4] & 31);
        stream.insert(stream.end(), p, p + kLayer.pNalLengthInByte[n]);
        p += kLayer.pNalLengthInByte[n];
      }
    }
  }

  h264test::CInspectingCore core;
  LogCapture log;
  ISVCEncoder* pEnc = nullptr;
  SEncParamExt param{};
  int32_t initResult = -1;
  int width;
  int height;
  int frame = 0;
  std::vector<uint8_t> buf;
  std::vector<uint8_t> stream;
  std::vector<int> lastNalTypes;
  SFrameBSInfo info{};
};

}  // namespace VaroEnc
