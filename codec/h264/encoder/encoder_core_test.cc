// The encoder object over the control layer of this library.
#include "codec/h264/encoder/encoder_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/h264/encoder/encoder_ext.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder_context.h"
#include "codec/h264/log_capture_for_test.h"
#include "codec/h264/syntax_test_util.h"
#include "testing/required_tool.h"

namespace VaroEnc {
namespace {

using namespace testing_syntax;

// An encoder object whose log goes to a capture.
class Object {
 public:
  // The context is set before the callback because setting the callback logs a line itself, and
  // that line already goes to LogCapture::OnLine. The options take the address of a variable
  // holding the value, hence &context and &callback.
  Object() {
    EXPECT_EQ(VaroCreateSVCEncoder(&encoder_), 0);
    int32_t level = VARO_LOG_INFO;
    VaroTraceCallback callback = &LogCapture::OnLine;
    void* context = &log;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level);
    encoder_->SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &context);
    encoder_->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &callback);
  }
  // Runs before the members are destroyed, so the lines logged during teardown still reach a live
  // log.
  ~Object() { VaroDestroySVCEncoder(encoder_); }
  ISVCEncoder* operator->() { return encoder_; }
  // The downcast holds because VaroCreateSVCEncoder builds a CVaroH264SVCEncoder. Fetch the
  // pointer anew after an initialisation or teardown, since both change it.
  sVaroEncCtx* Context() { return static_cast<CVaroH264SVCEncoder*>(encoder_)->EncoderContext(); }
  LogCapture log;

 private:
  ISVCEncoder* encoder_ = nullptr;
};

// Builds a record that starts from the defaults and is valid for one to four layers, with rate
// control off.
SEncParamExt Params(int32_t iLayers, int32_t iStrategy) {
  SEncParamExt p;
  FillDefaultParams(&p);
  p.iPicWidth = 640;
  p.iPicHeight = 360;
  p.iTargetBitrate = 2000000;
  p.iRCMode = RC_OFF_MODE;
  p.fMaxFrameRate = 30.0f;
  p.eSpsPpsIdStrategy = iStrategy;
  p.iSpatialLayerNum = iLayers;
  // 80x48, 160x96, 320x180, 640x360 for four layers; the top is the picture.
  for (int32_t d = 0; d < iLayers; ++d) {
    // The number of halvings from the full picture: with four layers, d = 0 gives 3 and a width of
    // 80, while d = 3 gives 0 and a width of 640.
    const int32_t kiShift = iLayers - 1 - d;
    p.sSpatialLayers[d].iVideoWidth = 640 >> kiShift;
    p.sSpatialLayers[d].iVideoHeight = kiShift == 0 ? 360 : (kiShift == 1 ? 180 : (360 >> kiShift) & ~15);
    // Integer division keeps the sum of the layers within the total: three layers get 666666 each,
    // 1999998 together.
    p.sSpatialLayers[d].iSpatialBitrate = 2000000 / iLayers;
    p.sSpatialLayers[d].fFrameRate = 30.0f;
  }
  return p;
}

TEST(EncoderCoreTest, ValidRecordInitialisesTheControlLayer) {
  Object e;
  const SEncParamExt kParams = Params(1, INCREASING_ID);
  ASSERT_EQ(e->InitializeExt(&kParams), cmResultSuccess);
  // This message comes from the core that builds no context, so a count of zero shows that the
  // real one is linked.
  EXPECT_EQ(e.log.Count("no coding core linked in."), 0);
  ASSERT_NE(e.Context(), nullptr);
  EXPECT_EQ(e.Context()->pSvcParam->iPicWidth, 640);
  EXPECT_EQ(e.log.Count("VaroInitEncoderExt() exit, overall memory usage: "), 1);
  EXPECT_EQ(e->ForceIntraFrame(true), cmResultSuccess);
  // With one layer the forced range is 0-0, and the input count is 0 because no picture has been
  // encoded yet.
  EXPECT_EQ(e.log.Count("ForceCodingIDR(iDid 0-0)at InputFrameCount=0"), 1);
  EXPECT_EQ(e->Uninitialize(), cmResultSuccess);
  EXPECT_TRUE(e.log.Has(VARO_LOG_INFO, "FreeMemorySvc(), verify memory usage (0 bytes) after free.."));
}

// InitializeInternal checks no range for iUsageType, so the refusal is left to the core. The
// object then has to end up without a context, which the last call shows by its cmInitExpected.
TEST(EncoderCoreTest, FailedCreationsReturnOne) {
  Object e;
  SEncParamExt p = Params(1, INCREASING_ID);
  p.iUsageType = static_cast<EUsageType>(3);
  EXPECT_EQ(e->InitializeExt(&p), cmInitParaError);
  EXPECT_EQ(e.Context(), nullptr);
  SFrameBSInfo info{};
  EXPECT_EQ(e->EncodeParameterSets(&info), cmInitExpected);
}

// Covers both ways to release a context: an explicit Uninitialize and the one that a repeated
// initialisation performs.
TEST(EncoderCoreTest, ThousandLifeCyclesReleaseEverything) {
  Object e;
  const SEncParamExt kParams = Params(1, INCREASING_ID);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(e->InitializeExt(&kParams), cmResultSuccess) << i;
    if (i % 2 == 0) e->Uninitialize();  // odd rounds leave it to the next initialisation
  }
  // Round 999 is odd and has no successor, so its context is released here.
  e->Uninitialize();
  // 500 even rounds, 499 odd rounds released by the next initialisation and this last one make
  // 1000.
  EXPECT_EQ(e.log.Count("FreeMemorySvc(), verify memory usage (0 bytes) after free.."), 1000);
  // The shorter text matches any byte count. Equal totals therefore mean that no release reported
  // a remainder other than 0.
  EXPECT_EQ(e.log.Count("FreeMemorySvc(), verify memory usage ("), 1000);
}

// The units of one parameter-set record, by NAL type.
std::vector<int> NalTypes(const SLayerBSInfo& kLayer) {
  std::vector<int> types;
  const uint8_t* p = kLayer.pBsBuf;
  for (int32_t i = 0; i < kLayer.iNalCount; ++i) {
    // Each unit starts with the four bytes 00 00 00 01, so the header is p[4]. Its low five bits
    // are the type and the two bits above them the priority: 0x67 gives type 7 and priority 3.
    EXPECT_EQ(p[0] | p[1] | p[2], 0);
    EXPECT_EQ(p[3], 1);
    types.push_back(p[4] & 31);
    EXPECT_EQ((p[4] >> 5) & 3, 3);  // highest priority
    // The recorded length includes the start code, so adding it lands on the next unit's start
    // code.
    p += kLayer.pNalLengthInByte[i];
  }
  return types;
}

TEST(EncoderCoreTest, ParameterSetsDecodeForEveryLayoutAndIdStrategy) {
  // Without ffprobe the structural checks still run and only the decoding part is skipped, except
  // under CI, where the missing tool is a failure.
  const bool kbProbe = ::avcore::testing::ToolAvailable("ffprobe");
  if (!kbProbe && ::avcore::testing::UnderCi()) {
    ADD_FAILURE() << "ffprobe missing under CI; tools/install-deps installs it";
  }
  for (int32_t iLayers = 1; iLayers <= 4; ++iLayers) {
    for (int32_t iStrategy : {CONSTANT_ID, INCREASING_ID, SPS_LISTING, SPS_LISTING_PPS_INCREASING, SPS_PPS_LISTING}) {
      SCOPED_TRACE("layers " + std::to_string(iLayers) + " strategy " + std::to_string(iStrategy));
      Object e;
      const SEncParamExt kParams = Params(iLayers, iStrategy);
      ASSERT_EQ(e->InitializeExt(&kParams), cmResultSuccess);
      const sVaroEncCtx* kpCtx = e.Context();
      SFrameBSInfo info{};
      ASSERT_EQ(e->EncodeParameterSets(&info), 0);
      ASSERT_EQ(info.iLayerNum, 1);
      const SLayerBSInfo& kLayer = info.sLayerInfo[0];
      EXPECT_EQ(kLayer.uiLayerType, NON_VIDEO_CODING_LAYER);
      EXPECT_EQ(kLayer.uiSpatialId, 0);
      EXPECT_EQ(info.eFrameType, VIDEO_FRAME_TYPE_INVALID);
      // The listing strategies fall back to constant ids with scalable layers.
      const std::vector<int> kTypes = NalTypes(kLayer);
      // The expected order is all SPS, then all subset SPS, then all PPS, with the counts taken
      // from the context.
      std::vector<int> want(kpCtx->iSpsNum, NAL_UNIT_SPS);
      want.insert(want.end(), kpCtx->iSubsetSpsNum, NAL_UNIT_SUBSET_SPS);
      want.insert(want.end(), kpCtx->iPpsNum, NAL_UNIT_PPS);
      EXPECT_EQ(kTypes, want);
      // Each layer above the base has one subset SPS, so four layers give three.
      EXPECT_EQ(kpCtx->iSubsetSpsNum, iLayers - 1);
      int64_t iBytes = 0;
      for (int32_t i = 0; i < kLayer.iNalCount; ++i) iBytes += kLayer.pNalLengthInByte[i];
      // The parameter sets are the whole output here, so the unit lengths must add up to the frame
      // size.
      EXPECT_EQ(iBytes, info.iFrameSizeInBytes);

      if (!kbProbe) continue;
      // The sets and one grey IDR picture of the base layer decode.
      std::vector<uint8_t> stream(kLayer.pBsBuf, kLayer.pBsBuf + iBytes);
      const SDqLayer* kpBase = kpCtx->ppDqLayerList[0];
      // Parameter sets alone hold no picture to count, so one slice covering all macroblocks of
      // the base layer is appended.
      Append(&stream, PackNal(NAL_UNIT_CODED_SLICE_IDR, 3,
                              GreyIdrSliceRbsp(kpBase->iMbWidth * kpBase->iMbHeight, true, 0, 0)));
      TempFile file(stream);
      const auto [status, out] = RunCommand(
          "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
          "stream=nb_read_frames,width,height,profile -of default=nw=1 " + file.Path());
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(out.find("nb_read_frames=1"), std::string::npos) << out;
      EXPECT_NE(out.find("width=" + std::to_string(kParams.sSpatialLayers[0].iVideoWidth)), std::string::npos) << out;
      // Leaving out the first letter matches both "Error" and "error".
      EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    }
  }
}

// Writes the sets three times and expects each write to use fresh ids.
TEST(EncoderCoreTest, IncreasingIdsAdvanceWithEveryWrite) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  Object e;
  const SEncParamExt kParams = Params(1, INCREASING_ID);
  ASSERT_EQ(e->InitializeExt(&kParams), cmResultSuccess);
  std::vector<uint8_t> stream;
  for (int i = 0; i < 3; ++i) {
    SFrameBSInfo info{};
    ASSERT_EQ(e->EncodeParameterSets(&info), 0);
    int64_t iBytes = 0;
    for (int32_t n = 0; n < info.sLayerInfo[0].iNalCount; ++n) iBytes += info.sLayerInfo[0].pNalLengthInByte[n];
    // Copied at once, so the collected stream does not depend on the encoder's buffer staying
    // unchanged during the next write.
    stream.insert(stream.end(), info.sLayerInfo[0].pBsBuf, info.sLayerInfo[0].pBsBuf + iBytes);
  }
  // A picture of the last sets (PPS id 2) makes them a packet.
  Append(&stream, PackNal(NAL_UNIT_CODED_SLICE_IDR, 3, GreyIdrSliceRbsp(40 * 23, true, 2, 0)));
  std::string log;
  const auto fields = TraceHeaders(stream, &log);
  EXPECT_EQ(log.find("rror"), std::string::npos) << log.substr(0, 3000);
  EXPECT_EQ(Values(fields, "Sequence Parameter Set", "seq_parameter_set_id"), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(Values(fields, "Picture Parameter Set", "pic_parameter_set_id"), (std::vector<int64_t>{0, 1, 2}));
  // Each PPS must refer to the SPS written along with it, not to the first one.
  EXPECT_EQ(Values(fields, "Picture Parameter Set", "seq_parameter_set_id"), (std::vector<int64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace VaroEnc
