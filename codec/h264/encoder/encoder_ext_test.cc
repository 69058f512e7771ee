/*
 * Drives the encoder object through a fake control layer that records its calls and returns
 * scripted results, so argument checks, result mapping and life cycle can be asserted without
 * coding a picture. The fixture creates the object on that fake, routes its trace into a capture
 * and checks after destruction that no context is left. A test typically initialises, scripts a
 * result, calls the object, then reads back the call list, the last parameters or the log. Two
 * tests leave the fake: one creates the object with its default control layer, and the last
 * encodes a real clip, loses one picture and compares the decoded stream with the reconstruction.
 */
#include "codec/h264/encoder/encoder_ext.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/log_capture_for_test.h"
#include "codec/h264/testing/decode_compare.h"
#include "codec/h264/testing/encode_runner.h"
#include "codec/h264/testing/fixtures.h"
#include "testing/required_tool.h"

namespace VaroEnc {
namespace {

// Records every call into the control layer and answers as told.
class RecordingCore : public IVaroEncoderCore {
 public:
  // Allocated by the fake and handed out as an sVaroEncCtx pointer through a cast, so it must be
  // cast back before use and never dereferenced as the real type. It keeps its own copy of the
  // parameters because the caller's structure may be gone by the time CodingParam() is asked.
  struct Context {
    SVaroSvcCodingParam param;
  };

  // Arguments are recorded before the scripted failure is applied, so a test can inspect what a
  // refused initialisation passed. On failure *ppCtx and live_contexts stay untouched, as nothing
  // was allocated.
  int32_t InitEncoderExt(sVaroEncCtx** ppCtx, SVaroSvcCodingParam* pParam, SVaroLogContext* pLogCtx,
                         void* pExtra) override {
    calls.push_back("init");
    last_param = *pParam;
    last_log_ctx = pLogCtx;
    last_extra = pExtra;
    if (init_result != 0) return init_result;
    *ppCtx = reinterpret_cast<sVaroEncCtx*>(new Context{*pParam});
    ++live_contexts;
    return 0;
  }
  // A null context answers 1 whatever encode_result says, which is one of the results that make
  // the object tear down.
  int32_t EncoderEncodeExt(sVaroEncCtx* pCtx, SFrameBSInfo*, const SSourcePicture*) override {
    calls.push_back("encode");
    return pCtx == nullptr ? 1 : encode_result;
  }
  int32_t EncoderEncodeParameterSets(sVaroEncCtx*, SFrameBSInfo*) override {
    calls.push_back("parameter_sets");
    return 0;
  }
  // Stores the layer id as received, which lets a test see how the object translated an id that
  // lies outside the configured layers.
  int32_t ForceCodingIDR(sVaroEncCtx*, int32_t iLayerId) override {
    calls.push_back("idr");
    idr_layers.push_back(iLayerId);
    return 0;
  }
  // The call is logged before the null test, so Count("uninit") counts calls while live_contexts
  // follows real releases. Clearing the caller's pointer makes a repeated call return early
  // instead of deleting twice.
  void UninitEncoderExt(sVaroEncCtx** ppCtx) override {
    calls.push_back("uninit");
    if (ppCtx == nullptr || *ppCtx == nullptr) return;
    delete reinterpret_cast<Context*>(*ppCtx);
    *ppCtx = nullptr;
    --live_contexts;
  }
  // The returned pointer aims into the context and dies with it in UninitEncoderExt().
  const SVaroSvcCodingParam* CodingParam(const sVaroEncCtx* pCtx) override {
    return pCtx != nullptr ? &reinterpret_cast<const Context*>(pCtx)->param : nullptr;
  }

  // Matches whole names; each comparison adds 0 or 1 to the sum.
  int Count(const std::string& call) const {
    int n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
  }

  // Grows over the whole test and is not reset by a new initialisation, which is why loops compare
  // against a count taken beforehand.
  std::vector<std::string> calls;
  std::vector<int32_t> idr_layers;
  SVaroSvcCodingParam last_param{};
  SVaroLogContext* last_log_ctx = nullptr;
  // Starts as a non-null dummy, so finding nullptr later proves that the object passed null and
  // not merely that no call was made.
  void* last_extra = reinterpret_cast<void*>(1);
  // Both scripted results persist until the test changes them, so a test that wants a later call
  // to succeed has to put 0 back.
  int32_t init_result = 0;
  int32_t encode_result = 0;
  int live_contexts = 0;
};

// Layer sizes and bitrates stay 0 from FillDefaultParams(); with the default single layer,
// ParamTranscode() fills them from the picture size and the target bitrate.
SEncParamExt Params(int32_t width = 640, int32_t height = 480) {
  SEncParamExt p;
  FillDefaultParams(&p);
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = 800000;
  p.fMaxFrameRate = 30.0f;
  return p;
}

// Carries no planes or strides, so it suits only a core that ignores the pixels, as RecordingCore
// does.
SSourcePicture Picture(int32_t width, int32_t height, int32_t format = VIDEO_FORMAT_I420) {
  SSourcePicture pic{};
  pic.iColorFormat = format;
  pic.iPicWidth = width;
  pic.iPicHeight = height;
  return pic;
}

class EncoderObjectTest : public ::testing::Test {
 protected:
  // The trace options have to work before initialisation, since the tests read log lines from the
  // first call on. The context is set before the callback so that no line can reach OnLine()
  // without its capture. Both are passed by the address of a pointer variable.
  void SetUp() override {
    ISVCEncoder* raw = nullptr;
    ASSERT_EQ(VaroCreateSVCEncoderWithCore(&raw, &core_), 0);
    encoder_ = static_cast<CVaroH264SVCEncoder*>(raw);
    int32_t level = VARO_LOG_DETAIL;
    VaroTraceCallback callback = &LogCapture::OnLine;
    void* context = &log_;
    ASSERT_EQ(encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &level), 0);
    ASSERT_EQ(encoder_->SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &context), 0);
    ASSERT_EQ(encoder_->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &callback), 0);
  }
  // Destruction comes first because some tests end with a live context; the count then shows
  // whether the destroy path released it.
  void TearDown() override {
    VaroDestroySVCEncoder(encoder_);
    EXPECT_EQ(core_.live_contexts, 0);
  }

  int32_t Init(const SEncParamExt& p) { return encoder_->InitializeExt(&p); }
  int32_t Encode(const SSourcePicture& pic) { return encoder_->EncodeFrame(&pic, &bs_); }

  // Runs the checks of the object on translated parameters.
  int32_t InitInternal(const std::function<void(SVaroSvcCodingParam&)>& set) {
    // Params() supplies a valid 640x480 setup, so a refusal can come only from the change made by
    // the callback. That change is applied after ParamTranscode(), which would otherwise hide it:
    // 5 temporal layers would be clamped to 4 and a GOP of 6 replaced by a power of two.
    SVaroSvcCodingParam p;
    p.FillDefault();
    SEncParamExt ext = Params();
    ParamTranscode(&p, &ext);
    set(p);
    return encoder_->InitializeInternal(&p);
  }

  RecordingCore core_;
  LogCapture log_;
  CVaroH264SVCEncoder* encoder_ = nullptr;
  SFrameBSInfo bs_{};
};

// Covers an object that was created but not initialised. The error differs by entry point: coding
// a picture or forcing an IDR gives cmInitParaError, while parameter sets and options with a valid
// pointer give cmInitExpected.
TEST_F(EncoderObjectTest, CallsBeforeInitialisation) {
  EXPECT_EQ(Encode(Picture(640, 480)), cmInitParaError);
  EXPECT_TRUE(log_.Has(VARO_LOG_ERROR, "CVaroH264SVCEncoder::EncodeFrame(), cmInitParaError."));
  EXPECT_EQ(encoder_->EncodeFrame(nullptr, &bs_), cmInitParaError);
  EXPECT_EQ(encoder_->EncodeParameterSets(&bs_), cmInitExpected);
  EXPECT_EQ(encoder_->ForceIntraFrame(true, 0), cmInitParaError);

  int32_t value = 1;
  // A null pOption yields cmInitParaError although the object is uninitialised, so the pointer is
  // checked before the state. This holds for trace options too.
  EXPECT_EQ(encoder_->SetOption(ENCODER_OPTION_BITRATE, nullptr), cmInitParaError);
  EXPECT_EQ(encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, nullptr), cmInitParaError);
  EXPECT_EQ(encoder_->SetOption(ENCODER_OPTION_IDR_INTERVAL, &value), cmInitExpected);
  EXPECT_EQ(encoder_->SetOption(ENCODER_OPTION_ENABLE_IBC, &value), cmInitExpected);
  // Reading the trace level needs an initialised object, unlike setting it, which SetUp() already
  // did at this stage.
  EXPECT_EQ(encoder_->GetOption(ENCODER_OPTION_TRACE_LEVEL, &value), cmInitExpected);
  EXPECT_EQ(encoder_->GetOption(ENCODER_OPTION_IDR_INTERVAL, nullptr), cmInitParaError);
  EXPECT_EQ(core_.calls.size(), 0u);
}

TEST_F(EncoderObjectTest, InitialisationAndTeardown) {
  EXPECT_EQ(encoder_->InitializeExt(nullptr), cmInitParaError);
  // The text is matched up to "0x" because what follows is the printed pointer.
  EXPECT_EQ(log_.Count("CVaroH264SVCEncoder::InitializeExt(), invalid argv= 0x"), 1);

  ASSERT_EQ(Init(Params()), cmResultSuccess);
  EXPECT_TRUE(encoder_->IsInitialized());
  EXPECT_EQ(core_.Count("init"), 1);
  // The core is given the log context embedded in the trace object, so the trace object has to
  // outlive the encoder context.
  EXPECT_EQ(core_.last_log_ctx, &encoder_->CodecTrace()->m_sLogCtx);
  EXPECT_EQ(core_.last_extra, nullptr);
  EXPECT_EQ(core_.last_param.iPicWidth, 640);
  EXPECT_EQ(log_.Count("CVaroH264SVCEncoder::InitEncoder(), vurava codec version = "), 2);  // both calls
  EXPECT_EQ(log_.Count("iUsageType = 0,iPicWidth= 640;"), 1);  // the parameter trace

  EXPECT_EQ(encoder_->EncodeParameterSets(&bs_), 0);
  // A null output structure is refused before the core is reached, hence the count of 1 from the
  // valid call above.
  EXPECT_EQ(encoder_->EncodeParameterSets(nullptr), cmInitExpected);
  EXPECT_EQ(core_.Count("parameter_sets"), 1);

  // A core without option handling refuses every option but the trace ones.
  int32_t value = 1;
  EXPECT_EQ(encoder_->SetOption(ENCODER_OPTION_IDR_INTERVAL, &value), cmInitParaError);
  EXPECT_EQ(encoder_->GetOption(ENCODER_OPTION_IDR_INTERVAL, &value), cmInitParaError);
  EXPECT_EQ(encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &value), cmResultSuccess);
  // Restores full detail so that the Uninitialize() line counted below reaches the capture,
  // whatever level 1 would let through.
  value = VARO_LOG_DETAIL;
  EXPECT_EQ(encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &value), cmResultSuccess);

  EXPECT_EQ(encoder_->Uninitialize(), 0);
  EXPECT_FALSE(encoder_->IsInitialized());
  EXPECT_EQ(encoder_->EncoderContext(), nullptr);
  EXPECT_EQ(core_.live_contexts, 0);
  EXPECT_EQ(log_.Count("CVaroH264SVCEncoder::Uninitialize(), vurava codec version = "), 1);
  // A second teardown succeeds without calling the core again, so the uninit count stays at 1.
  EXPECT_EQ(encoder_->Uninitialize(), 0);
  EXPECT_EQ(core_.Count("uninit"), 1);
}

// Two initialisations with one uninit leave one live context, and its width of 1280 shows that the
// survivor is the new one.
TEST_F(EncoderObjectTest, ReinitialisationTearsDownTheOldContext) {
  ASSERT_EQ(Init(Params(640, 480)), cmResultSuccess);
  ASSERT_EQ(Init(Params(1280, 720)), cmResultSuccess);
  EXPECT_TRUE(log_.Has(VARO_LOG_WARNING, "CVaroH264SVCEncoder::Initialize(), reinitialize, m_bInitialFlag= 1."));
  EXPECT_TRUE(encoder_->IsInitialized());
  EXPECT_EQ(core_.live_contexts, 1);
  EXPECT_EQ(core_.Count("uninit"), 1);
  EXPECT_EQ(core_.CodingParam(encoder_->EncoderContext())->iPicWidth, 1280);
}

// The core's own code 2 is not passed on; the caller gets cmInitParaError. The context of the
// first, successful call must be gone as well, which the count in TearDown() confirms.
TEST_F(EncoderObjectTest, FailedInitialisationLeavesTheObjectCreated) {
  ASSERT_EQ(Init(Params()), cmResultSuccess);
  core_.init_result = 2;
  EXPECT_EQ(Init(Params()), cmInitParaError);
  EXPECT_TRUE(log_.Has(VARO_LOG_ERROR, "CVaroH264SVCEncoder::Initialize(), VaroInitEncoderExt failed."));
  EXPECT_TRUE(log_.Has(VARO_LOG_DEBUG,
                       "Problematic Input Base Param: iUsageType=0, Resolution=640x480, FR=30.000000, TLayerNum=1, "
                       "DLayerNum=1"));
  EXPECT_FALSE(encoder_->IsInitialized());
  // Compare with a fatal encode result, after which EncodeFrame() answers cmMallocMemError: a
  // failed initialisation behaves as if the object had never been initialised.
  EXPECT_EQ(Encode(Picture(640, 480)), cmInitParaError);
}

TEST_F(EncoderObjectTest, PictureChecks) {
  ASSERT_EQ(Init(Params()), cmResultSuccess);
  // 15 is one below the minimum of 16. Width and height are tried separately so that each limit is
  // tested by itself, and the encode count of 0 shows that neither picture reached the core.
  EXPECT_EQ(Encode(Picture(15, 720)), cmUnsupportedData);
  EXPECT_TRUE(log_.Has(VARO_LOG_ERROR, "Don't support width(15) or height(720) which is less than 16!"));
  EXPECT_TRUE(log_.Has(VARO_LOG_ERROR, "CVaroH264SVCEncoder::EncodeFrame(), kiEncoderReturn 5"));
  EXPECT_EQ(Encode(Picture(720, 15)), cmUnsupportedData);
  EXPECT_EQ(core_.Count("encode"), 0);
  // The smallest accepted size passes although the encoder was set up for 640x480: the object
  // applies a minimum here and does not compare with the configured size.
  EXPECT_EQ(Encode(Picture(16, 16)), cmResultSuccess);
  EXPECT_EQ(core_.Count("encode"), 1);
  // A wrong colour format is an argument error, cmInitParaError, whereas a picture that is too
  // small is cmUnsupportedData.
  EXPECT_EQ(Encode(Picture(640, 480, 22)), cmInitParaError);
  EXPECT_TRUE(log_.Has(VARO_LOG_ERROR, "CVaroH264SVCEncoder::EncodeFrame(), wrong iColorFormat 22"));
  EXPECT_EQ(core_.Count("encode"), 1);
}

TEST_F(EncoderObjectTest, LayerGopAndIntraPeriodChecks) {
  struct Case {
    const char* name;
    std::function<void(SVaroSvcCodingParam&)> set;
    int32_t want;
    // Null where no error text is expected; the loop then skips the log check.
    const char* message;
  };
  const Case cases[] = {
      {"temporal layers 0", [](SVaroSvcCodingParam& p) { p.iTemporalLayerNum = 0; }, 0, nullptr},
      {"temporal layers 5", [](SVaroSvcCodingParam& p) { p.iTemporalLayerNum = 5; }, 1,
       "CVaroH264SVCEncoder::Initialize(), invalid iTemporalLayerNum= 5, valid at range of [1, 4]."},
      {"spatial layers 5", [](SVaroSvcCodingParam& p) { p.iSpatialLayerNum = 5; }, 1,
       "CVaroH264SVCEncoder::Initialize(), invalid iSpatialLayerNum= 5, valid at range of [1, 4]."},
      {"GOP 16", [](SVaroSvcCodingParam& p) { p.uiGopSize = 16; }, 1,
       "CVaroH264SVCEncoder::Initialize(), invalid uiGopSize= 16, valid at range of [1, 8]."},
      {"GOP 6", [](SVaroSvcCodingParam& p) { p.uiGopSize = 6; }, 1,
       "CVaroH264SVCEncoder::Initialize(), invalid uiGopSize= 6, valid at range of [1, 8] and yield to power of 2."},
      {"intra 12, GOP 8",
       [](SVaroSvcCodingParam& p) {
         // 12 exceeds the GOP of 8 but leaves a remainder of 4, so the message about multiples
         // applies.
         p.uiGopSize = 8;
         p.uiIntraPeriod = 12;
       },
       1,
       "CVaroH264SVCEncoder::Initialize(), invalid uiIntraPeriod= 12, valid in case it equals to 0 for unlimited "
       "intra period or exceeds specified uiGopSize= 8 also multiple of it."},
      {"intra 4, GOP 8",
       [](SVaroSvcCodingParam& p) {
         // 4 is shorter than one GOP of 8, which has its own message without the part about
         // multiples.
         p.uiGopSize = 8;
         p.uiIntraPeriod = 4;
       },
       1,
       "CVaroH264SVCEncoder::Initialize(), invalid uiIntraPeriod= 4, valid in case it equals to 0 for unlimited "
       "intra period or exceeds specified uiGopSize= 8."},
      {"intra 0, GOP 8",
       [](SVaroSvcCodingParam& p) {
         p.uiGopSize = 8;
         p.uiIntraPeriod = 0;
       },
       0, nullptr},
      {"intra 16, GOP 8",
       [](SVaroSvcCodingParam& p) {
         // 16 is exactly two GOPs of 8, so an IDR picture falls on a GOP boundary.
         p.uiGopSize = 8;
         p.uiIntraPeriod = 16;
       },
       0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    // Calls accumulate over the cases, so a refusal is proven by an unchanged count and an
    // acceptance by one more.
    const int inits = core_.Count("init");
    EXPECT_EQ(InitInternal(c.set), c.want);
    EXPECT_EQ(encoder_->IsInitialized(), c.want == 0);
    EXPECT_EQ(core_.Count("init"), inits + (c.want == 0 ? 1 : 0));
    if (c.message != nullptr) {
      EXPECT_TRUE(log_.Has(VARO_LOG_ERROR, c.message));
    }
    // Returns the object to its created state, so that IsInitialized() in the next case reflects
    // that case alone.
    encoder_->Uninitialize();
  }
  // The temporal layer count follows the GOP.
  ASSERT_EQ(InitInternal([](SVaroSvcCodingParam& p) {
              p.iTemporalLayerNum = 0;
              p.uiGopSize = 4;
            }),
            0);
  // A GOP of 4 needs log2(4) + 1 = 3 temporal layers, which replaces the requested 0.
  EXPECT_EQ(core_.last_param.iTemporalLayerNum, 3);
}

// Long-term references number 0 when disabled, 4 for lossless screen content and 2 otherwise. The
// automatic total adds half the GOP, at least 1: camera GOP 8 gives 4 + 2 = 6. Lossless screen
// content adds log2 of the GOP instead, also at least 1: GOP 8 gives 3 + 4 = 7, where half the GOP
// would give 8.
TEST_F(EncoderObjectTest, LongTermAndAutomaticReferences) {
  struct Case {
    int32_t usage;
    uint32_t gop;
    bool ltr;
    bool lossless;
    int32_t num_ref;
    int32_t want_ltr;
    int32_t want_ref;
  };
  const Case cases[] = {
      {CAMERA_VIDEO_REAL_TIME, 8, true, false, -1, 2, 6},
      {CAMERA_VIDEO_REAL_TIME, 1, false, false, -1, 0, 1},
      {CAMERA_VIDEO_REAL_TIME, 2, true, false, -1, 2, 3},
      {CAMERA_VIDEO_REAL_TIME, 8, false, false, -1, 0, 4},
      {CAMERA_VIDEO_REAL_TIME, 8, true, false, 3, 2, 3},  // a requested count is kept
      {SCREEN_CONTENT_REAL_TIME, 1, false, false, -1, 0, 1},
      {SCREEN_CONTENT_REAL_TIME, 4, false, false, -1, 0, 2},
      {SCREEN_CONTENT_REAL_TIME, 1, true, true, -1, 4, 5},
      {SCREEN_CONTENT_REAL_TIME, 2, true, true, -1, 4, 5},
      {SCREEN_CONTENT_REAL_TIME, 4, true, true, -1, 4, 6},
      {SCREEN_CONTENT_REAL_TIME, 8, true, true, -1, 4, 7},
      {SCREEN_CONTENT_REAL_TIME, 2, true, false, -1, 2, 3},
      {SCREEN_CONTENT_REAL_TIME, 8, true, false, -1, 2, 6},
  };
  // There is no Uninitialize() between rounds, so later rounds replace a live context, and a
  // leaked one would show up in TearDown().
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.usage << " gop " << c.gop << " ltr " << c.ltr << " lossless " << c.lossless);
    ASSERT_EQ(InitInternal([&](SVaroSvcCodingParam& p) {
                p.iUsageType = c.usage;
                p.uiGopSize = c.gop;
                p.bEnableLongTermReference = c.ltr;
                p.bIsLosslessLink = c.lossless;
                p.iNumRefFrame = c.num_ref;
                // A mark period of 0 is replaced by 30, in the rows without long-term references
                // too.
                p.iLtrMarkPeriod = 0;
              }),
              0);
    EXPECT_EQ(core_.last_param.iLTRRefNum, c.want_ltr);
    EXPECT_EQ(core_.last_param.iNumRefFrame, c.want_ref);
    EXPECT_EQ(core_.last_param.iLtrMarkPeriod, 30);
  }
}

// Both offsets are limited to the range -6 to 6. They get opposite signs so that mixing up the two
// fields would be noticed, and the 5 shows that a value inside the range is kept.
TEST_F(EncoderObjectTest, LoopFilterOffsetsAreClamped) {
  ASSERT_EQ(InitInternal([](SVaroSvcCodingParam& p) {
              p.iLoopFilterAlphaC0Offset = 9;
              p.iLoopFilterBetaOffset = -9;
            }),
            0);
  EXPECT_EQ(core_.last_param.iLoopFilterAlphaC0Offset, 6);
  EXPECT_EQ(core_.last_param.iLoopFilterBetaOffset, -6);
  ASSERT_EQ(InitInternal([](SVaroSvcCodingParam& p) {
              p.iLoopFilterAlphaC0Offset = -9;
              p.iLoopFilterBetaOffset = 5;
            }),
            0);
  EXPECT_EQ(core_.last_param.iLoopFilterAlphaC0Offset, -6);
  EXPECT_EQ(core_.last_param.iLoopFilterBetaOffset, 5);
}

TEST_F(EncoderObjectTest, LoopResultsMapToInterfaceResults) {
  // Pairs a result of the control layer with what the caller sees and what the object does about
  // it. Fatal results 1, 32 and 64 all become 3 and release the context; 2 and 4 drop the picture
  // and request an IDR.
  struct Case {
    int32_t loop;
    int32_t want;
    bool torn_down;
    bool idr;  // the object forces an IDR picture next
  };
  // 8 and 128: the loop has forced the IDR picture itself.
  const Case cases[] = {{0, 0, false, false},      {1, 3, true, false},    {2, 2, false, true},
                        {4, 4, false, true},       {8, 2, false, false},   {16, 16, false, false},
                        {32, 3, true, false},      {64, 3, true, false},   {128, 128, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop);
    log_.Clear();
    // Initialising in each round also recovers from the teardown that a fatal result caused in the
    // round before.
    ASSERT_EQ(Init(Params()), 0);
    core_.encode_result = c.loop;
    core_.idr_layers.clear();
    EXPECT_EQ(Encode(Picture(640, 480)), c.want);
    // After a fatal result the context is gone while IsInitialized() stays true. That combination
    // marks the broken state, which differs from a failed initialisation.
    EXPECT_EQ(encoder_->EncoderContext() == nullptr, c.torn_down);
    EXPECT_TRUE(encoder_->IsInitialized());
    // Comparing the whole list checks the target and the number of requests: one for all layers,
    // or none.
    EXPECT_EQ(core_.idr_layers, c.idr ? std::vector<int32_t>{kForceIdrAllLayers} : std::vector<int32_t>{});
    if (c.idr) {
      EXPECT_TRUE(log_.Has(VARO_LOG_ERROR, "CVaroH264SVCEncoder::EncodeFrame(), picture not coded (" +
                                               std::to_string(c.loop) + "), IDR forced"));
    }
    // 8 reaches the caller as 2, the same value as loop result 2, so the log line is what tells
    // the two apart.
    if (c.loop == 8) {
      EXPECT_TRUE(log_.Has(VARO_LOG_ERROR, "unexpected return(8) from EncodeFrameInternal()!"));
    }
    if (c.loop == 16) {
      // A refused picture is passed on; the next one is coded as usual.
      EXPECT_TRUE(log_.Has(VARO_LOG_ERROR, "CVaroH264SVCEncoder::EncodeFrame(), input picture refused (16)"));
      core_.encode_result = 0;
      EXPECT_EQ(Encode(Picture(640, 480)), cmResultSuccess);
    }
    if (c.torn_down) {
      EXPECT_TRUE(log_.Has(VARO_LOG_DEBUG,
                           "CVaroH264SVCEncoder::EncodeFrame() not succeed, err=" + std::to_string(c.loop)));
      EXPECT_EQ(core_.live_contexts, 0);
    }
    core_.encode_result = 0;
  }
}

// Once broken, the object repeats the fatal error without calling the core, even though the core
// would now succeed. A new initialisation is the way out.
TEST_F(EncoderObjectTest, BrokenAfterAFatalResultUntilInitialisedAgain) {
  ASSERT_EQ(Init(Params()), 0);
  core_.encode_result = 64;
  EXPECT_EQ(Encode(Picture(640, 480)), cmMallocMemError);
  core_.encode_result = 0;
  const int encodes = core_.Count("encode");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Encode(Picture(640, 480)), cmMallocMemError);
  EXPECT_EQ(core_.Count("encode"), encodes);
  int32_t value = 0;
  // The remaining entry points answer as they do before initialisation; EncodeFrame() alone keeps
  // reporting the memory error.
  EXPECT_EQ(encoder_->SetOption(ENCODER_OPTION_IDR_INTERVAL, &value), cmInitExpected);
  EXPECT_EQ(encoder_->GetOption(ENCODER_OPTION_IDR_INTERVAL, &value), cmInitExpected);
  EXPECT_EQ(encoder_->EncodeParameterSets(&bs_), cmInitExpected);
  EXPECT_EQ(encoder_->ForceIntraFrame(true, 0), cmInitParaError);

  ASSERT_EQ(Init(Params()), 0);
  EXPECT_EQ(Encode(Picture(640, 480)), cmResultSuccess);
  EXPECT_EQ(core_.Count("encode"), encodes + 1);
}

TEST_F(EncoderObjectTest, ForceIntraFrame) {
  // Succeeds even before initialisation because bIDR is tested first; with true, the same call
  // fails.
  EXPECT_EQ(encoder_->ForceIntraFrame(false, 0), cmResultSuccess);
  EXPECT_TRUE(log_.Has(VARO_LOG_INFO, "CVaroH264SVCEncoder::ForceIntraFrame(),nothing to do as bIDR set to false"));
  EXPECT_EQ(encoder_->ForceIntraFrame(true, 0), cmInitParaError);

  SEncParamExt p = Params();
  // Two layers make ids 0 and 1 valid and 2 the first one out of range. The layer sizes are given
  // explicitly because ParamTranscode() fills zero sizes from the picture only for a single layer.
  p.iSpatialLayerNum = 2;
  p.bSimulcastAVC = true;
  p.sSpatialLayers[0].iVideoWidth = 320;
  p.sSpatialLayers[0].iVideoHeight = 240;
  p.sSpatialLayers[1].iVideoWidth = 640;
  p.sSpatialLayers[1].iVideoHeight = 480;
  ASSERT_EQ(Init(p), 0);
  EXPECT_EQ(encoder_->ForceIntraFrame(false, 1), cmResultSuccess);
  EXPECT_EQ(core_.Count("idr"), 0);
  // Ids outside the configured layers mean every layer.
  EXPECT_EQ(encoder_->ForceIntraFrame(true, -1), cmResultSuccess);
  EXPECT_EQ(encoder_->ForceIntraFrame(true, 7), cmResultSuccess);
  EXPECT_EQ(encoder_->ForceIntraFrame(true, 2), cmResultSuccess);
  // Id 1 names a configured layer and is passed through unchanged, unlike -1, 7 and 2 before it.
  EXPECT_EQ(encoder_->ForceIntraFrame(true, 1), cmResultSuccess);
  EXPECT_EQ(core_.idr_layers, (std::vector<int32_t>{kForceIdrAllLayers, kForceIdrAllLayers, kForceIdrAllLayers, 1}));
}

// SEncParamBase has no layer array, so ParamBaseTranscode() copies the target bitrate to layer 0.
// It has no reference count either, so the automatic choice applies and gives 1.
TEST_F(EncoderObjectTest, BaseInitialisation) {
  EXPECT_EQ(encoder_->Initialize(nullptr), cmInitParaError);
  SEncParamBase base{CAMERA_VIDEO_REAL_TIME, 352, 288, 300000, RC_BITRATE_MODE, 15.0f};
  ASSERT_EQ(encoder_->Initialize(&base), 0);
  EXPECT_EQ(core_.last_param.iPicWidth, 352);
  EXPECT_EQ(core_.last_param.sSpatialLayers[0].iSpatialBitrate, 300000);
  EXPECT_FLOAT_EQ(core_.last_param.fMaxFrameRate, 15.0f);
  EXPECT_EQ(core_.last_param.iNumRefFrame, 1);
}

TEST(EncoderCreationTest, CreateAndDestroy) {
  // A null output pointer is an error for creation, while destruction accepts null.
  EXPECT_EQ(VaroCreateSVCEncoder(nullptr), 1);
  VaroDestroySVCEncoder(nullptr);

  ISVCEncoder* encoder = nullptr;
  ASSERT_EQ(VaroCreateSVCEncoder(&encoder), 0);
  ASSERT_NE(encoder, nullptr);
  SEncParamExt p;
  EXPECT_EQ(encoder->GetDefaultParams(&p), 0);
  EXPECT_EQ(p.iNumRefFrame, -1);
  EXPECT_FLOAT_EQ(p.sSpatialLayers[0].fFrameRate, 60.0f);

  // Initialisation checks the parameters first.
  LogCapture log;
  VaroTraceCallback callback = &LogCapture::OnLine;
  void* context = &log;
  encoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &context);
  encoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &callback);
  p = Params();
  // Usage type 3 is refused by the parameter check of the default control layer. Its code 2
  // appears in the log, and the caller gets cmInitParaError.
  p.iUsageType = 3;
  EXPECT_EQ(encoder->InitializeExt(&p), cmInitParaError);
  EXPECT_TRUE(log.Has(VARO_LOG_ERROR, "VaroInitEncoderExt(), ParamValidationExt failed return 2."));
  // Must happen while the capture is in scope, because the object still holds its address.
  VaroDestroySVCEncoder(encoder);
}

// Half of the 1000 rounds release the context through Uninitialize() and half through destruction,
// so a leak on either path leaves a count above 0.
TEST(EncoderCreationTest, ManyLifeCyclesReleaseEverything) {
  RecordingCore core;
  const SEncParamExt p = Params();
  for (int i = 0; i < 1000; ++i) {
    ISVCEncoder* encoder = nullptr;
    ASSERT_EQ(VaroCreateSVCEncoderWithCore(&encoder, &core), 0);
    int32_t quiet = 0;
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    ASSERT_EQ(encoder->InitializeExt(&p), 0);
    if (i % 2 == 0) encoder->Uninitialize();  // odd rounds leave it to the destructor
    VaroDestroySVCEncoder(encoder);
  }
  EXPECT_EQ(core.live_contexts, 0);
  EXPECT_EQ(core.Count("init"), 1000);
}

// The real control layer, except that one picture is reported lost after
// it was coded, as when its units could not be written out.
class PictureLosingCore : public h264test::CInspectingCore {
 public:
  // iLostInput is the zero-based index of the encode call whose success is replaced by iResult.
  PictureLosingCore(int32_t iLostInput, int32_t iResult) : m_iLostInput(iLostInput), m_iResult(iResult) {}
  int32_t EncoderEncodeExt(sVaroEncCtx* pCtx, SFrameBSInfo* pFbi, const SSourcePicture* kpSrcPic) override {
    // The picture is really coded first, so the encoder state moves on and the reconstruction is
    // dumped before the loss is reported.
    const int32_t kiRet = h264test::CInspectingCore::EncoderEncodeExt(pCtx, pFbi, kpSrcPic);
    // The counter advances on each call, failed ones included, because it is evaluated before the
    // && can stop. A real error is passed on unchanged.
    return m_iInput++ == m_iLostInput && kiRet == 0 ? m_iResult : kiRet;
  }

 private:
  int32_t m_iLostInput;
  int32_t m_iResult;
  int32_t m_iInput = 0;
};

// A picture lost to a layer overflow or a failed write is reported to the
// caller, who drops it; the next picture is an IDR picture, so what the
// caller sends decodes.
TEST(H264EncoderObjectIntegrationTest, ALostPictureIsReportedAndTheNextIsAnIdrPicture) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  const h264test::SFixture f = h264test::MakeFixture(h264test::FixtureKind::kTestsrc2, 320, 192, 5);
  ASSERT_FALSE(f.path.empty());
  for (int32_t iResult : {kLoopLayerOverflow, kLoopBitstreamFailure}) {
    SCOPED_TRACE(iResult);
    // A new core for each result, as its input counter never restarts.
    PictureLosingCore core(2, iResult);
    h264test::SEncodeSettings s;
    // Without a periodic IDR, one after the loss can only come from the loss itself.
    s.intraPeriod = 0;
    // Lets the run go on past the failed input, so that the recovery picture gets coded.
    s.stopOnError = false;
    const h264test::SEncodeResult r = h264test::EncodeFile(f.path, f.width, f.height, s, "lost_picture", &core);
    EXPECT_EQ(r.encodeResult, iResult);
    EXPECT_EQ(r.failedInputs, std::vector<int>{2});
    // Five inputs minus the lost one leave four pictures, so pictures[2] is input 3, the first
    // after the loss.
    ASSERT_EQ(r.pictures.size(), 4u);
    EXPECT_EQ(r.pictures[1].eFrameType, VIDEO_FRAME_TYPE_P);
    EXPECT_EQ(r.pictures[2].eFrameType, VIDEO_FRAME_TYPE_IDR);
    EXPECT_EQ(r.pictures[3].eFrameType, VIDEO_FRAME_TYPE_P);
    // The reconstruction of the lost picture was dumped; the decoder never
    // sees it.
    const size_t kFrameBytes = static_cast<size_t>(f.width) * f.height * 3 / 2;
    // At 320x192 a 4:2:0 frame takes 320 * 192 * 3 / 2 = 92160 bytes, so the dump holds 460800,
    // lost picture included.
    ASSERT_EQ(r.dump.size(), 5 * kFrameBytes);
    // Joins frames 0 and 1 with frames 3 and 4, leaving out frame 2 to match what the stream
    // contains.
    std::vector<uint8_t> sent(r.dump.begin(), r.dump.begin() + 2 * kFrameBytes);
    sent.insert(sent.end(), r.dump.begin() + 3 * kFrameBytes, r.dump.end());
    const h264test::SCompareResult kCmp = h264test::DecodeAndCompare(r.stream, sent, f.width, f.height);
    EXPECT_TRUE(kCmp.ok) << kCmp.message;
    // Guards against a comparison that succeeds on fewer pictures than were sent.
    EXPECT_EQ(kCmp.pictures, 4);
  }
}

}  // namespace
}  // namespace VaroEnc
