// Per-layer statistics: counts, rates, the log interval and the warnings,
// on a context built by hand and through a running encoder.
#include "codec/h264/encoder_stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/h264/encoder/encoder_ext.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/encoder_options.h"
#include "codec/h264/log_capture_for_test.h"
#include "codec/h264/testing/encode_runner.h"

namespace VaroEnc {
namespace {

// A context holding just what the statistics read.
struct StatsContext {
  // Builds a single-layer context whose pointers lead to the members of this object, so the object
  // must stay in place while ctx is used. The log interval is 5000 ms.
  StatsContext(int32_t w = 640, int32_t h = 360, float fps = 30.f, int32_t rcMode = RC_BITRATE_MODE) {
    param.FillDefault();
    param.iSpatialLayerNum = 1;
    param.fMaxFrameRate = fps;
    param.iRCMode = rcMode;
    Resize(w, h);
    ctx = std::make_unique<sVaroEncCtx>();
    ctx->pSvcParam = &param;
    ctx->pVaroSvcRc = &rc;
    ctx->pLtr = &ltr;
    ctx->iStatisticsLogInterval = 5000;
    ctx->iLastFrameTs = -1;
  }
  void Resize(int32_t w, int32_t h) {
    param.sDependencyLayers[0].iActualWidth = w;
    param.sDependencyLayers[0].iActualHeight = h;
  }
  // One picture of the given type and size at time stamp ts.
  void Picture(int64_t ts, int32_t frameType = VIDEO_FRAME_TYPE_P, int32_t bytes = 1000, int64_t encodeMs = 4) {
    SFrameBSInfo info{};
    info.uiTimeStamp = ts;
    info.eFrameType = frameType;
    // A skipped picture carries no layer entries, and the update recognises it by their absence.
    // The bytes argument has no effect then.
    if (frameType != VIDEO_FRAME_TYPE_SKIP) {
      info.iLayerNum = 1;
      // Split over two NAL units so that the update has to sum them: the default of 1000 becomes
      // 990 and 10.
      nalLengths[0] = bytes - 10;
      nalLengths[1] = 10;
      SLayerBSInfo& layer = info.sLayerInfo[0];
      layer.uiLayerType = VIDEO_CODING_LAYER;
      layer.uiSpatialId = 0;
      layer.eFrameType = frameType;
      layer.iNalCount = 2;
      layer.pNalLengthInByte = nalLengths;
    }
    VaroUpdateStatistics(ctx.get(), &info, encodeMs, log.Ctx());
  }
  const SEncoderStatistics& Stats() const { return ctx->sEncoderStatistics[0]; }

  // Declared before ctx, so that ctx, which points at param, rc and ltr, is destroyed ahead of
  // them.
  SVaroSvcCodingParam param;
  SVaroSvcRc rc{};
  SLTRState ltr{};
  std::unique_ptr<sVaroEncCtx> ctx;
  int32_t nalLengths[2] = {0, 0};
  LogCapture log;
};

TEST(EncoderStatisticsTest, FirstPictureOnlySetsTheStartAndRatesNeedMoreThan800Ms) {
  StatsContext s;
  // The first time stamp is nonzero because a start time of zero reads as unset.
  s.Picture(1000, VIDEO_FRAME_TYPE_IDR);
  EXPECT_EQ(s.ctx->iStatisticsStartTs, 1000);
  EXPECT_EQ(s.ctx->iLastFrameTs, 1000);
  EXPECT_EQ(s.Stats().fAverageFrameRate, 0.f);
  EXPECT_EQ(s.Stats().uiInputFrameCount, 1u);
  EXPECT_EQ(s.Stats().uIDRSentNum, 1u);
  EXPECT_EQ(s.Stats().uiResolutionChangeTimes, 0u);
  EXPECT_EQ(s.Stats().uiWidth, 640u);
  s.Picture(1800);  // exactly 800 ms later: not yet
  EXPECT_EQ(s.Stats().fAverageFrameRate, 0.f);
  // One millisecond past the limit the rate appears: three pictures over 801 ms, the first picture
  // included in the count.
  s.Picture(1801);
  EXPECT_FLOAT_EQ(s.Stats().fAverageFrameRate, static_cast<float>(3 * 1000.0 / 801));
}

TEST(EncoderStatisticsTest, SkippedPicturesCountAsInputAndKeepTheSpeed) {
  StatsContext s;
  s.Picture(1, VIDEO_FRAME_TYPE_IDR, 1000, 10);
  s.Picture(2, VIDEO_FRAME_TYPE_P, 1000, 20);
  // The mean of 10 and 20. The skipped picture that follows claims 500 ms, which would show at
  // once if it entered the mean.
  EXPECT_FLOAT_EQ(s.Stats().fAverageFrameSpeedInMs, 15.f);
  s.Picture(3, VIDEO_FRAME_TYPE_SKIP, 0, 500);
  EXPECT_EQ(s.Stats().uiInputFrameCount, 3u);
  EXPECT_EQ(s.Stats().uiSkippedFrameCount, 1u);
  EXPECT_FLOAT_EQ(s.Stats().fAverageFrameSpeedInMs, 15.f);
  // Two coded pictures of 1000 bytes each. No report has happened yet, so the total has not been
  // cleared.
  EXPECT_EQ(s.Stats().iTotalEncodedBytes, 2000);
  s.Picture(4, VIDEO_FRAME_TYPE_I, 1000, 30);
  // The third coded picture moves the mean by a third of the difference: 15 + (30 - 15) / 3 = 20.
  // Dividing by all four inputs would give 18.75.
  EXPECT_FLOAT_EQ(s.Stats().fAverageFrameSpeedInMs, 20.f);
  EXPECT_EQ(s.Stats().uIDRSentNum, 2u);
}

TEST(EncoderStatisticsTest, ResolutionChangesCountAfterTheFirstPicture) {
  StatsContext s;
  s.Picture(1);
  s.Picture(2);
  EXPECT_EQ(s.Stats().uiResolutionChangeTimes, 0u);
  // Resize changes the parameters alone; the change is counted when the next picture is recorded,
  // and the picture after it has the same size and adds nothing.
  s.Resize(1280, 720);
  s.Picture(3);
  s.Picture(4);
  EXPECT_EQ(s.Stats().uiResolutionChangeTimes, 1u);
  EXPECT_EQ(s.Stats().uiWidth, 1280u);
  EXPECT_EQ(s.Stats().uiHeight, 720u);
}

TEST(EncoderStatisticsTest, RateControlFiguresAreCopied) {
  StatsContext s;
  s.rc.iAverageFrameQp = 31;
  s.rc.iStillMbPercent = 40;
  s.rc.iFarMotionMbPercent = 5;
  s.rc.iComplexMotionMbPercent = 7;
  s.rc.iIntraMbPercent = 12;
  s.ltr.bLTRMarkingFlag = true;
  s.Picture(1);
  EXPECT_EQ(s.Stats().uiAverageFrameQP, 31u);
  // The order in iRcFigures is still, far motion, complex motion, intra. The four values differ,
  // so a swapped pair would fail.
  const uint32_t kWant[4] = {40, 5, 7, 12};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.Stats().iRcFigures[i], kWant[i]) << i;
  EXPECT_EQ(s.Stats().uLTRSentNum, 1u);

  SEncoderStatistics out;
  // Filled with ones beforehand, so the zeros expected below must have been written by the call.
  std::memset(&out, 0xff, sizeof(out));
  ASSERT_EQ(VaroEncoderGetOption(s.ctx.get(), ENCODER_OPTION_GET_STATISTICS, &out, s.log.Ctx()), 0);
  EXPECT_EQ(out.uiAverageFrameQP, 31u);
  EXPECT_EQ(out.iRcFigures[3], 12u);
  EXPECT_EQ(out.uiInputFrameCount, 1u);
  EXPECT_EQ(out.iTotalEncodedBytes, 0);  // the byte counters stay out
  EXPECT_EQ(out.iLastStatisticsFrameCount, 0);
}

// The first log needs both the interval and more than twice the frame rate
// in pictures since the last log.
TEST(EncoderStatisticsTest, LogIntervalAndPictureCount) {
  {
    StatsContext s;  // 30 fps input
    int64_t firstLogTs = -1;
    for (int n = 0; n < 200 && firstLogTs < 0; ++n) {
      // Integer division gives time stamps 1, 34, 67 and so on. Picture 149 lands on 4967, short
      // of the interval, and picture 150 on 5001.
      const int64_t ts = 1 + n * 1000 / 30;
      s.Picture(ts);
      if (s.log.Count("EncoderStatistics:") > 0) firstLogTs = ts;
    }
    // The last log time starts at zero, so the first span is 5001 ms. Pictures are numbered from
    // 0, which makes 151 of them by then.
    EXPECT_EQ(firstLogTs, 1 + 150 * 1000 / 30);
    EXPECT_EQ(s.ctx->iLastStatisticsLogTs, firstLogTs);
    EXPECT_EQ(s.Stats().iLastStatisticsFrameCount, 151);
    EXPECT_EQ(s.Stats().iTotalEncodedBytes, 0);
    // 151000 bytes are 1208000 bits; over 5.001 seconds that is 241551 after the fraction is
    // dropped.
    EXPECT_EQ(s.Stats().uiBitRate, static_cast<uint32_t>(151 * 1000 * 8 / (firstLogTs / 1000.0)));
  }
  {
    StatsContext s;  // one picture a second: the count decides
    int logsAt = -1;
    for (int n = 1; n <= 70 && logsAt < 0; ++n) {
      s.Picture(n * 1000);
      if (s.log.Count("EncoderStatistics:") > 0) logsAt = n;
    }
    // The 5000 ms have long passed, but the count must exceed 2 * 30, so picture 61 is the first
    // to report.
    EXPECT_EQ(logsAt, 61);
  }
}

TEST(EncoderStatisticsTest, FrameRateWarnings) {
  for (const int32_t mode : {RC_QUALITY_MODE, RC_BITRATE_MODE, RC_BUFFERBASED_MODE}) {
    // The mode is the sole difference between the rounds. Buffer based control is the case that
    // must not get the rate control hint.
    StatsContext s(640, 360, 30.f, mode);
    // 10 fps where 30 are configured: a difference of 20.
    for (int n = 1; n <= 70; ++n) s.Picture(n * 100);
    // The report comes with picture 61 at 6100 ms. The run ends at 7000 ms, before another
    // interval has passed, so each warning can appear at most once.
    EXPECT_EQ(s.log.Count("EncoderStatistics:"), 1) << mode;
    EXPECT_EQ(s.log.Count("is quite different from framerate"), 0) << mode;
    EXPECT_EQ(s.log.Count("suggest to use other rate control modes"), mode == RC_BUFFERBASED_MODE ? 0 : 1) << mode;
  }
}

TEST(EncoderStatisticsTest, TimeStampsThatDoNotAdvanceNeverReport) {
  StatsContext s;
  VaroSetStatisticsLogInterval(s.ctx.get(), 0);
  EXPECT_EQ(s.ctx->iStatisticsLogInterval, 1);
  VaroSetStatisticsLogInterval(s.ctx.get(), -20);
  EXPECT_EQ(s.ctx->iStatisticsLogInterval, 1);
  s.ctx->iStatisticsLogInterval = 0;  // even a zero interval set directly
  // The last log time stays at zero, so these spans are 0 and the next ones are -5. The 200
  // pictures are well past the count limit, which leaves the span as what holds the report back.
  for (int n = 0; n < 100; ++n) s.Picture(0);
  for (int n = 0; n < 100; ++n) s.Picture(-5);
  EXPECT_EQ(s.log.Count("EncoderStatistics:"), 0);
  EXPECT_EQ(s.Stats().fLatestFrameRate, 0.f);
  EXPECT_EQ(s.Stats().uiBitRate, 0u);
}

TEST(EncoderStatisticsTest, LineMatchesTheGoldenString) {
  StatsContext s;
  // The record is filled by hand, without an update, so the line depends on the formatting alone.
  // The float values are exact in binary and print without rounding noise.
  SEncoderStatistics& st = s.ctx->sEncoderStatistics[0];
  st.uiWidth = 640;
  st.uiHeight = 360;
  st.fAverageFrameSpeedInMs = 2.5f;
  st.fAverageFrameRate = 29.75f;
  st.fLatestFrameRate = 30.f;
  st.uiBitRate = 800000;
  st.uiAverageFrameQP = 27;
  st.uiInputFrameCount = 151;
  st.uiSkippedFrameCount = 2;
  st.uiResolutionChangeTimes = 1;
  st.uIDRReqNum = 3;
  st.uIDRSentNum = 4;
  st.iTotalEncodedBytes = 500000;
  VaroLogStatistics(s.ctx.get(), 5001, 0, s.log.Ctx());
  EXPECT_TRUE(s.log.Has(VARO_LOG_INFO,
                        "EncoderStatistics: SpatialId = 0,640x360, SpeedInMs: 2.500000, fAverageFrameRate=29.750000, "
                        "LastFrameRate=30.000000, LatestBitRate=800000, LastFrameQP=27, uiInputFrameCount=151, "
                        "uiSkippedFrameCount=2, uiResolutionChangeTimes=1, uIDRReqNum=3, uIDRSentNum=4, "
                        "uLTRSentNum=NA, iTotalEncodedBytes=500000 at Ts = 5001"));
  s.log.Clear();
  // A top layer of -1 makes the loop run zero times.
  VaroLogStatistics(s.ctx.get(), 5001, -1, s.log.Ctx());
  EXPECT_EQ(s.log.Count("EncoderStatistics:"), 0);
}

// Through the encoder object: the statistics follow the coded pictures.
TEST(EncoderStatisticsTest, RunningEncoderFillsTheRecord) {
  h264test::CInspectingCore core;
  LogCapture log;  // outlives the encoder, which logs while it goes
  ISVCEncoder* pRaw = nullptr;
  ASSERT_EQ(VaroCreateSVCEncoderWithCore(&pRaw, &core), 0);
  // The deleter destroys the encoder even when an ASSERT leaves the test early. Being declared
  // after core and log, enc goes first.
  std::unique_ptr<ISVCEncoder, void (*)(ISVCEncoder*)> enc(pRaw, VaroDestroySVCEncoder);
  int32_t level = VARO_LOG_DETAIL;
  VaroTraceCallback callback = &LogCapture::OnLine;
  // SetOption gets the address of the value, so the context option receives a pointer to this
  // pointer.
  void* context = &log;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
  enc->SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &context);
  enc->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &callback);
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iPicWidth = 160;
  p.iPicHeight = 96;
  p.iRCMode = RC_BITRATE_MODE;
  p.iTargetBitrate = 300000;
  p.fMaxFrameRate = 30;
  p.uiIntraPeriod = 0;
  p.sSpatialLayers[0].iVideoWidth = 160;
  p.sSpatialLayers[0].iVideoHeight = 96;
  p.sSpatialLayers[0].fFrameRate = 30;
  p.sSpatialLayers[0].iSpatialBitrate = 300000;
  ASSERT_EQ(enc->InitializeExt(&p), 0);

  // I420 holds a full luma plane and two quarter-size chroma planes: 15360 + 3840 + 3840 = 23040
  // bytes. The plane pointers below follow that layout.
  std::vector<uint8_t> buf(160 * 96 * 3 / 2);
  SSourcePicture pic{};
  pic.iColorFormat = VIDEO_FORMAT_I420;
  pic.iPicWidth = 160;
  pic.iPicHeight = 96;
  pic.iStride[0] = 160;
  pic.iStride[1] = pic.iStride[2] = 80;
  pic.pData[0] = buf.data();
  pic.pData[1] = buf.data() + 160 * 96;
  pic.pData[2] = pic.pData[1] + 80 * 48;
  SFrameBSInfo info{};
  for (int n = 0; n < 5; ++n) {
    // The pattern moves with n, so successive pictures differ in content.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>((i * 7 + n * 3) % 251);
    pic.uiTimeStamp = n * 33;
    ASSERT_EQ(enc->EncodeFrame(&pic, &info), 0);
  }
  SEncoderStatistics st{};
  ASSERT_EQ(enc->GetOption(ENCODER_OPTION_GET_STATISTICS, &st), 0);
  EXPECT_EQ(st.uiWidth, 160u);
  EXPECT_EQ(st.uiHeight, 96u);
  EXPECT_EQ(st.uiInputFrameCount, 5u);
  EXPECT_EQ(st.uIDRSentNum, 1u);
  EXPECT_GT(st.uiAverageFrameQP, 0u);
  // 51 is the highest QP of 8-bit H.264.
  EXPECT_LE(st.uiAverageFrameQP, 51u);
  EXPECT_EQ(st.uiAverageFrameQP, static_cast<uint32_t>(core.Context()->pVaroSvcRc[0].iAverageFrameQp));
  const SVaroSvcRc& kRc = core.Context()->pVaroSvcRc[0];
  EXPECT_EQ(st.iRcFigures[0], static_cast<uint32_t>(kRc.iStillMbPercent));
  EXPECT_EQ(st.iRcFigures[3], static_cast<uint32_t>(kRc.iIntraMbPercent));

  int32_t interval = 250;
  EXPECT_EQ(enc->SetOption(ENCODER_OPTION_STATISTICS_LOG_INTERVAL, &interval), 0);
  // Overwritten before reading back, so the 250 below has to come from the encoder.
  interval = 0;
  EXPECT_EQ(enc->GetOption(ENCODER_OPTION_STATISTICS_LOG_INTERVAL, &interval), 0);
  EXPECT_EQ(interval, 250);
  // Writing this option still returns 0; the refusal shows up in the log line.
  EXPECT_EQ(enc->SetOption(ENCODER_OPTION_GET_STATISTICS, &st), 0);
  EXPECT_EQ(log.Count("ENCODER_OPTION_GET_STATISTICS: this option is get-only!"), 1);
}

}  // namespace
}  // namespace VaroEnc
