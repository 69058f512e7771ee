// The encoder options on a running encoder: every option id, their checks
// and messages, and the three switches of intra block copy, in-place size
// change and one QP range for all temporal layers.
#include "codec/h264/encoder_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "codec/h264/rate_control.h"
#include "codec/h264/running_encoder_for_test.h"

namespace VaroEnc {
namespace {

// The tests count this message to see how often an encoder context was created: 1 after start-up,
// 2 after one re-initialisation.
constexpr char kCreated[] = "VaroInitEncoderExt() exit";

// An encoder object that was created but not initialised must answer 4 to the options. A null
// pOption is caught earlier and gives 1, so the order of the two checks is tested too.
TEST(EncoderOptionsTest, BeforeInitialisation) {
  ISVCEncoder* pEnc = nullptr;
  ASSERT_EQ(VaroCreateSVCEncoder(&pEnc), 0);
  int32_t value = 1;
  EXPECT_EQ(pEnc->SetOption(ENCODER_OPTION_BITRATE, nullptr), 1);  // before the initialisation test
  for (int id = ENCODER_OPTION_DATAFORMAT; id <= ENCODER_OPTION_SAME_MINMAX_QP_SVC; ++id) {
    const auto kId = static_cast<ENCODER_OPTION>(id);
    // The trace options are left out of the SetOption check, as they are not expected to answer 4
    // at this stage. Reading them must still give 4.
    const bool kbTrace = kId == ENCODER_OPTION_TRACE_LEVEL || kId == ENCODER_OPTION_TRACE_CALLBACK ||
                         kId == ENCODER_OPTION_TRACE_CALLBACK_CONTEXT;
    if (!kbTrace) {
      EXPECT_EQ(pEnc->SetOption(kId, &value), 4) << id;
    }
    EXPECT_EQ(pEnc->GetOption(kId, &value), 4) << id;
  }
  VaroDestroySVCEncoder(pEnc);
}

// Every id is handled: no option keeps the answer of a missing handler.
TEST(EncoderOptionsTest, EveryIdHasItsAnswer) {
  // Ids whose SetOption refuses the neutral record below; all others take it.
  const std::set<int> kRefusedSet = {ENCODER_OPTION_DATAFORMAT, ENCODER_OPTION_SVC_ENCODE_PARAM_BASE,
                                     ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, ENCODER_OPTION_FRAME_RATE,
                                     ENCODER_OPTION_BITRATE, ENCODER_OPTION_MAX_BITRATE, ENCODER_OPTION_DUMP_FILE,
                                     ENCODER_OPTION_RESOLUTION_CHANGE};
  // Ids whose GetOption must answer 0; any other id in the loop has to give 1. An option that
  // becomes readable must be added here.
  const std::set<int> kReadable = {ENCODER_OPTION_DATAFORMAT,
                                   ENCODER_OPTION_IDR_INTERVAL,
                                   ENCODER_OPTION_SVC_ENCODE_PARAM_BASE,
                                   ENCODER_OPTION_SVC_ENCODE_PARAM_EXT,
                                   ENCODER_OPTION_FRAME_RATE,
                                   ENCODER_OPTION_BITRATE,
                                   ENCODER_OPTION_MAX_BITRATE,
                                   ENCODER_OPTION_INTER_SPATIAL_PRED,
                                   ENCODER_OPTION_COMPLEXITY,
                                   ENCODER_OPTION_GET_STATISTICS,
                                   ENCODER_OPTION_STATISTICS_LOG_INTERVAL};
  // Each id gets a fresh encoder that has coded one frame, so a setting made for one id cannot
  // change the answer of the next.
  for (int id = ENCODER_OPTION_DATAFORMAT; id <= ENCODER_OPTION_SAME_MINMAX_QP_SVC; ++id) {
    if (id == ENCODER_OPTION_TRACE_CALLBACK || id == ENCODER_OPTION_TRACE_CALLBACK_CONTEXT) continue;
    RunningEncoder e;
    ASSERT_EQ(e.initResult, 0);
    ASSERT_EQ(e.Encode(), 0);
    // A zeroed record large enough for any option.
    alignas(16) unsigned char record[sizeof(SEncParamExt) + sizeof(SEncoderStatistics)] = {};
    const auto kId = static_cast<ENCODER_OPTION>(id);
    if (kId == ENCODER_OPTION_TRACE_LEVEL) *reinterpret_cast<int32_t*>(record) = VARO_LOG_DETAIL;
    // Zeroes are a valid value for many options but not for those in kRefusedSet: a frame rate or
    // bitrate of 0 is not positive, a layer count of 0 is below 1, and a dump record has no file
    // name.
    EXPECT_EQ(e.pEnc->SetOption(kId, record), kRefusedSet.count(id) != 0 ? 1 : 0) << id;
    // Cleared again so that the read starts from known input. The bitrate reads depend on it,
    // since they take the layer from the record and 0 is a valid one.
    std::fill(std::begin(record), std::end(record), 0);
    EXPECT_EQ(e.pEnc->GetOption(kId, record), kReadable.count(id) != 0 ? 0 : 1) << id;
    // A parameter change can leave the encoder without a context, so another frame is coded only
    // if one is still there.
    if (e.Ctx() != nullptr) {
      EXPECT_EQ(e.Encode(), 0) << id;
    }
  }
  RunningEncoder e;
  int32_t value = 0;
  // One past the last id must be refused as unknown.
  EXPECT_EQ(e.pEnc->SetOption(static_cast<ENCODER_OPTION>(ENCODER_OPTION_SAME_MINMAX_QP_SVC + 1), &value), 1);
}

// Gives each test its own encoder with one frame already coded, so options meet a context in use.
// A failed ASSERT in SetUp keeps the test body from running.
struct OptionsFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(e.initResult, 0);
    ASSERT_EQ(e.Encode(), 0);
  }
  RunningEncoder e;
};

// Only the first pair is accepted. Finding 10 and 51 at the end therefore also proves that the
// three refused pairs wrote nothing.
TEST_F(OptionsFixture, MinMaxQp) {
  struct Case {
    SMinMaxQp qp;
    int32_t result;
  };
  for (const Case& c : {Case{{10, 51}, 0}, Case{{-1, 40}, 1}, Case{{10, 52}, 1}, Case{{30, 20}, 1}}) {
    // Without clearing, the error of one refused pair would still be found while checking the
    // next.
    e.log.Clear();
    SMinMaxQp qp = c.qp;
    EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_MINMAX_QP, &qp), c.result) << qp.iMinQp << " " << qp.iMaxQp;
    EXPECT_EQ(e.log.Has(VARO_LOG_ERROR, "CVaroH264SVCEncoder::SetOption():ENCODER_OPTION_MINMAX_QP, error!"),
              c.result != 0);
  }
  EXPECT_EQ(e.Param()->iMinQp, 10);
  EXPECT_EQ(e.Param()->iMaxQp, 51);
  // The layer's rate control state holds its own copy of the limit, which must change along with
  // the parameters.
  EXPECT_EQ(e.Ctx()->pVaroSvcRc[0].iMinQp, 10);
}

// The cases share one encoder, so their order counts. Zero and NaN are refused and leave the
// starting rate of 30; after that 90 is stored as 60 and 0.5 as 1. Moving an accepted case to the
// front would change what the refused ones should find.
TEST_F(OptionsFixture, FrameRate) {
  struct Case {
    float in;
    int32_t result;
    float stored;
  };
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : {Case{0.f, 1, 30.f}, Case{kNan, 1, 30.f}, Case{90.f, 0, 60.f}, Case{0.5f, 0, 1.f}}) {
    float rate = c.in;
    EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_FRAME_RATE, &rate), c.result) << c.in;
    EXPECT_FLOAT_EQ(e.Param()->fMaxFrameRate, c.stored) << c.in;
    float read = 0;
    EXPECT_EQ(e.pEnc->GetOption(ENCODER_OPTION_FRAME_RATE, &read), 0);
    EXPECT_FLOAT_EQ(read, c.stored);
  }
  EXPECT_EQ(e.Encode(), 0);
}

TEST_F(OptionsFixture, Bitrates) {
  // Layer 5 is just above the whole-stream value 4 and -1 just below layer 0, so both ends of the
  // valid range are tried. {0, 0} has a valid layer but no positive rate.
  SBitrateInfo info{5, 500000};
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_BITRATE, &info), 1);
  EXPECT_EQ(e.log.Count("ENCODER_OPTION_BITRATE,iLayer = 5"), 1);
  info = {-1, 500000};
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_MAX_BITRATE, &info), 1);
  info = {0, 0};
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_BITRATE, &info), 1);
  info = {4, 600000};
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_BITRATE, &info), 0);
  EXPECT_EQ(e.Param()->iTargetBitrate, 600000);
  EXPECT_EQ(e.Param()->sSpatialLayers[0].iSpatialBitrate, 600000);  // the only layer takes it all
  info = {0, 700000};
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_MAX_BITRATE, &info), 0);
  EXPECT_EQ(e.Param()->sSpatialLayers[0].iMaxSpatialBitrate, 700000);

  // The record starts with a bitrate of 0, so finding 600000 shows that the option really wrote
  // it.
  SBitrateInfo read{4, 0};
  EXPECT_EQ(e.pEnc->GetOption(ENCODER_OPTION_BITRATE, &read), 0);
  EXPECT_EQ(read.iBitrate, 600000);
  read = {0, 0};
  EXPECT_EQ(e.pEnc->GetOption(ENCODER_OPTION_MAX_BITRATE, &read), 0);
  EXPECT_EQ(read.iBitrate, 700000);
  // Reading applies the same layer limits as setting, for the target and for the maximum rate.
  for (const int32_t kLayer : {7, 5, -1}) {
    read = {kLayer, 0};
    EXPECT_EQ(e.pEnc->GetOption(ENCODER_OPTION_BITRATE, &read), 1) << kLayer;
    EXPECT_EQ(e.pEnc->GetOption(ENCODER_OPTION_MAX_BITRATE, &read), 1) << kLayer;
  }
  EXPECT_EQ(e.Encode(), 0);
}

TEST_F(OptionsFixture, SimpleStoresAndTheirChecks) {
  // Above the limit of 100: the stored value is cut down while the message keeps the requested
  // 150.
  int32_t vary = 150;
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_BITS_VARY_PERCENTAGE, &vary), 0);
  EXPECT_EQ(e.Param()->iBitsVaryPercentage, 100);
  EXPECT_EQ(e.log.Count("ENCODER_OPTION_BITS_VARY_PERCENTAGE,iBitsVaryPercentage = 150"), 1);

  int32_t weights = 2;
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_TL_WEIGHTS, &weights), 1);
  weights = 1;
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_TL_WEIGHTS, &weights), 0);
  EXPECT_EQ(e.Param()->iTLWIdx, 1);

  // A negative interval is accepted and stored as 0, not refused.
  int32_t idr = -5;
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_IDR_INTERVAL, &idr), 0);
  EXPECT_EQ(e.Param()->uiIntraPeriod, 0u);

  // The first try fails on the negative difference alone, since the same record passes once that
  // field is 4.
  SRcFastConverge fc{true, -1};
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_RC_FAST_CONVERGE, &fc), 1);
  fc.iQpFrameDiff = 4;
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_RC_FAST_CONVERGE, &fc), 0);
  EXPECT_TRUE(e.Param()->bRCFastConverge);

  // The rate control mode can be set but not read, so 1 is the right answer here.
  int32_t rcMode = 0;
  EXPECT_EQ(e.pEnc->GetOption(ENCODER_OPTION_RC_MODE, &rcMode), 1);

  // Layer 4 is valid for bitrates but not for profiles, which belong to single layers.
  SProfileInfo profile{4, PROFILE_HIGH};
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_PROFILE, &profile), 1);
  profile = {0, PROFILE_UNSPECIFIED};
  e.log.Clear();
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_PROFILE, &profile), 0);
  EXPECT_EQ(e.log.Count("change to UNSPECIFIC profile"), 0);  // nothing changed
  profile = {0, 77};
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_PROFILE, &profile), 0);
  EXPECT_EQ(e.Param()->sSpatialLayers[0].uiProfileIdc, PROFILE_MAIN);

  int32_t complexity = 2;
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_COMPLEXITY, &complexity), 0);
  // Reset before reading, so that the 2 checked below can only come from the encoder. It also
  // shows that the requested mode was kept and not turned into LOW_COMPLEXITY.
  complexity = 0;
  EXPECT_EQ(e.pEnc->GetOption(ENCODER_OPTION_COMPLEXITY, &complexity), 0);
  EXPECT_EQ(complexity, 2);
  EXPECT_EQ(e.Encode(), 0);
}

// Skipping starts as false and true is requested, so a request that took effect despite rate
// control being off would show.
TEST(EncoderOptionsTest, FrameSkipWithRateControlOff) {
  RunningEncoder e([](SEncParamExt& p) {
    p.iRCMode = RC_OFF_MODE;
    p.bEnableFrameSkip = false;
  });
  ASSERT_EQ(e.initResult, 0);
  bool skip = true;
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_RC_FRAME_SKIP, &skip), 0);
  EXPECT_FALSE(e.Param()->bEnableFrameSkip);
  EXPECT_EQ(e.log.Count("rc off, frame-skip setting(1) un-useful"), 1);
}

// Each case names the strategy at start, the one requested, the expected answer and the one in
// force afterwards. The pair with 5 differs from the others: the value is invalid, yet the answer
// is 0 and the strategy stays.
TEST(EncoderOptionsTest, SpsPpsIdStrategy) {
  struct Case {
    int32_t from;
    int32_t to;
    int32_t result;
    int32_t after;
  };
  const Case kCases[] = {{INCREASING_ID, CONSTANT_ID, 0, CONSTANT_ID},
                         {INCREASING_ID, SPS_LISTING, 1, INCREASING_ID},
                         {SPS_LISTING, INCREASING_ID, 1, SPS_LISTING},
                         {INCREASING_ID, 5, 0, INCREASING_ID},
                         {SPS_LISTING, SPS_LISTING, 0, SPS_LISTING}};
  for (const Case& c : kCases) {
    // The start strategy is set before initialisation, because a running encoder refuses to move
    // into a listing strategy.
    RunningEncoder e([&c](SEncParamExt& p) { p.eSpsPpsIdStrategy = c.from; });
    ASSERT_EQ(e.initResult, 0);
    ASSERT_EQ(e.Encode(), 0);
    int32_t v = c.to;
    EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_SPS_PPS_ID_STRATEGY, &v), c.result) << c.from << "->" << c.to;
    EXPECT_EQ(e.Param()->eSpsPpsIdStrategy, c.after) << c.from << "->" << c.to;
    // Coding must go on after accepted and refused changes alike.
    EXPECT_EQ(e.Encode(), 0);
  }
}

TEST_F(OptionsFixture, PresetAndResolution) {
  // Setting the preset already in use must return early, which shows in the creation count staying
  // at 1.
  int32_t preset = e.Param()->iPreset;
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_PRESET, &preset), 0);
  EXPECT_EQ(e.log.Count(kCreated), 1);  // nothing re-initialised
  preset = 2;
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_PRESET, &preset), 0);
  EXPECT_EQ(e.Param()->iPreset, 2);
  EXPECT_TRUE(e.Param()->bEnableTransform8x8);
  EXPECT_EQ(e.log.Count(kCreated), 2);  // the 8x8 transform needs a new context
  ASSERT_EQ(e.Encode(), 0);

  // The same size gives 0 with a warning; the doubled size further down gives 1, because this
  // fixture does not turn on the in-place change.
  SResolutionChange size{e.width, e.height};
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size), 0);
  EXPECT_EQ(e.log.Count("ENCODER_OPTION_RESOLUTION_CHANGE, resolution has no change, invalid setting!"), 1);
  // Without the in-place change switch a new size is refused.
  size = {e.width * 2, e.height * 2};
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size), 1);
  EXPECT_EQ(e.log.Count("!bEnableRCC, need to use ENCODER_OPTION_SVC_ENCODE_PARAM_EXT"), 1);
  EXPECT_EQ(e.Encode(), 0);
}

// Only the stored name matters here. No frame is coded after the option is set, so the path need
// not exist.
TEST_F(OptionsFixture, DumpFileLayers) {
  char name[] = "/nonexistent/dump.yuv";
  // The values directly outside the valid layers 0 to 3; layer 3, the last valid one, is accepted
  // below.
  for (const int32_t kLayer : {-1, 4}) {
    SDumpLayer dump{kLayer, name};
    EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_DUMP_FILE, &dump), 1) << kLayer;
  }
  SDumpLayer dump{3, name};
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_DUMP_FILE, &dump), 0);
  EXPECT_STREQ(e.Param()->sDependencyLayers[3].sRecFileName, name);
}

// Before the switch, temporal layer 2 has a minimum QP 4 above the base: with a base of 20 that is
// 24. Afterwards all three temporal layers must share the base limits.
TEST(EncoderOptionsTest, SameQpRangeForEveryTemporalLayer) {
  RunningEncoder e([](SEncParamExt& p) {
    p.iTemporalLayerNum = 3;
    p.iMinQp = 20;
    p.iMaxQp = 36;
  });
  ASSERT_EQ(e.initResult, 0);
  ASSERT_EQ(e.Encode(), 0);
  // The reference can be kept across the option because this switch is applied in place and does
  // not go through a parameter change.
  const SVaroSvcRc& kRc = e.Ctx()->pVaroSvcRc[0];
  ASSERT_GE(kRc.iTemporalLayerCount, 3);
  EXPECT_EQ(kRc.pTemporalOverRc[2].iMinQp, kRc.iMinQp + 4);
  bool on = true;
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_SAME_MINMAX_QP_SVC, &on), 0);
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(kRc.pTemporalOverRc[t].iMinQp, kRc.iMinQp) << t;
    EXPECT_EQ(kRc.pTemporalOverRc[t].iMaxQp, kRc.iMaxQp) << t;
  }
  // Temporal layer 2 codes within the base range.
  for (int n = 0; n < 8; ++n) {
    ASSERT_EQ(e.Encode(), 0);
    // The temporal layer depends on a frame's place in the sequence, so several frames are coded
    // and only those of layer 2 are checked.
    if (e.Ctx()->uiTemporalId == 2) {
      EXPECT_GE(e.Ctx()->iGlobalQp, kRc.iMinQp);
      EXPECT_LE(e.Ctx()->iGlobalQp, kRc.iMaxQp);
    }
  }
}

// Starts with in-place resizing on and turns it off while running, which goes through a parameter
// copy. The final resize request must then be refused.
TEST(EncoderOptionsTest, IntraBlockCopyAndInPlaceResizeSwitches) {
  RunningEncoder e([](SEncParamExt& p) { p.bEnableRCC = true; });
  ASSERT_EQ(e.initResult, 0);
  ASSERT_EQ(e.Encode(), 0);
  bool off = false;
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_ENABLE_IBC, &off), 0);
  EXPECT_FALSE(e.Param()->bEnableIBC);
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_ENABLE_RCC, &off), 0);
  EXPECT_FALSE(e.Param()->bEnableRCC);
  ASSERT_EQ(e.Encode(), 0);
  // With both switches off, the frame just coded must hold no NAL unit of type 22.
  for (const int kType : e.lastNalTypes) EXPECT_NE(kType, 22);
  SResolutionChange size{e.width * 2, e.height * 2};
  EXPECT_EQ(e.pEnc->SetOption(ENCODER_OPTION_RESOLUTION_CHANGE, &size), 1);
}

}  // namespace
}  // namespace VaroEnc
