/*
 * Drives the encoder wrapper against a scripted fake encoder under a fake clock, and checks
 * parameters, option calls, events and output records without coding a picture. The fixture hands
 * the wrapper create and destroy functions: InitEncode gets a RecordingSvcEncoder through them,
 * and the fake is kept after its destruction so that it can still be read. Tests set the switches
 * first, because InitEncode builds its parameters from them, and then call Encode, where size
 * changes, feedback and adaptation take effect. Frames and events come back through
 * RecordingCallback. The adaptation tests also write the options as text among the other calls,
 * which makes their order against EncodeFrame visible.
 */
#include "video/encoder/component/ruzu_r264_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "video/encoder/encoder_test_frames.h"
#include "video/h264_bitstream/video_common.h"

namespace avbase {
namespace {

// An ISVCEncoder that records every call and answers as told. EncodeFrame
// hands out one scripted access unit and may advance the fake clock.
class RecordingSvcEncoder : public ISVCEncoder {
 public:
  // One scripted access unit. Tests fill it by position, as in {VIDEO_FRAME_TYPE_P, {4}, 1}, so
  // the order of the members matters. Left alone, it is a P picture with one NAL of 12 bytes.
  struct Output {
    int32_t frame_type = VIDEO_FRAME_TYPE_P;
    std::vector<int32_t> nal_lengths{12};
    uint8_t temporal_id = 0;
    float psnr_y = 0, psnr_u = 0, psnr_v = 0;
    int32_t poc = 0, ref_poc = 0;
  };

  int32_t Initialize(const SEncParamBase*) override {
    calls.push_back("Initialize");
    return 0;
  }
  int32_t InitializeExt(const SEncParamExt* p) override {
    calls.push_back("InitializeExt");
    // init_params stays as it was at initialisation, while applied follows later SetOption calls.
    // Comparing the two shows what was changed after InitializeExt.
    init_params = *p;
    applied = *p;
    return init_result;
  }
  int32_t GetDefaultParams(SEncParamExt* p) override {
    calls.push_back("GetDefaultParams");
    std::memset(p, 0, sizeof(*p));
    // These values differ from zero and from what mode 2 sets, so a test can tell a field the
    // wrapper wrote from one it left at the encoder's default.
    p->iMultipleThreadIdc = 7;  // a default the tables leave alone in modes 1 and 2
    p->iComplexityMode = HIGH_COMPLEXITY;
    p->eSpsPpsIdStrategy = INCREASING_ID;
    p->iNumRefFrame = 4;
    return 0;
  }
  int32_t Uninitialize() override {
    calls.push_back("Uninitialize");
    return uninit_result;
  }
  int32_t EncodeFrame(const SSourcePicture* pic, SFrameBSInfo* info) override {
    calls.push_back("EncodeFrame");
    pictures.push_back(*pic);
    // Time passes before the result is looked at, so a failing call takes just as long as a good
    // one.
    if (clock && encode_ms) clock->AdvanceTimeMillis(encode_ms);
    if (encode_result != 0) return encode_result;
    // Scripted outputs are used up in order. When none is left, a default P picture comes out, so
    // tests need to script just the pictures they care about.
    Output out = outputs.empty() ? Output() : outputs.front();
    if (!outputs.empty()) outputs.erase(outputs.begin());
    // A forced key frame overrides the scripted type once. A call that fails has returned before
    // this point, so the request then stays pending for the next picture.
    if (force_idr_pending) out.frame_type = VIDEO_FRAME_TYPE_IDR;
    force_idr_pending = false;
    info->eFrameType = out.frame_type;
    info->iLayerNum = 1;
    info->sLayerInfo[0].uiTemporalId = out.temporal_id;
    // The wrapper gets pointers into lengths and bitstream after this call returns, so both live
    // in members. They hold until the next EncodeFrame.
    lengths = out.nal_lengths;
    info->sLayerInfo[0].iNalCount = static_cast<int32_t>(lengths.size());
    info->sLayerInfo[0].pNalLengthInByte = lengths.data();
    size_t total = 0;
    // A negative length adds nothing to the buffer but is still handed out, so {10, -3} gives 10
    // bytes and a bad second entry for the wrapper to refuse.
    for (int32_t l : lengths) total += l > 0 ? static_cast<size_t>(l) : 0;
    bitstream.assign(total, 0x5A);
    // Each byte holds its own index modulo 256, so a test can see that the payload was copied in
    // order and without gaps.
    for (size_t i = 0; i < total; ++i) bitstream[i] = static_cast<uint8_t>(i);
    info->sLayerInfo[0].pBsBuf = bitstream.data();
    info->fPsnrY = out.psnr_y;
    info->fPsnrU = out.psnr_u;
    info->fPsnrV = out.psnr_v;
    info->uiIdrPicId = 3;
    info->iCodedPoc = out.poc;
    info->iRefPoc = out.ref_poc;
    return 0;
  }
  int32_t EncodeParameterSets(SFrameBSInfo*) override { return 0; }
  int32_t ForceIntraFrame(bool idr, int32_t layer) override {
    // The arguments become part of the recorded text: an IDR request for layer -1 reads
    // ForceIntraFrame(1,-1).
    calls.push_back("ForceIntraFrame(" + std::to_string(idr) + "," + std::to_string(layer) + ")");
    force_idr_pending = true;
    return 0;
  }
  int32_t SetOption(ENCODER_OPTION id, void* value) override {
    options.push_back(id);
    // The hook runs before the value is stored, so it still sees the old state in applied.
    if (on_option) on_option(id, value);
    switch (id) {
      case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT:
        // Stores the full parameter set as the encoder's state. GetOption returns it, so a wrapper
        // that reads its parameters back sees this value together with the later single changes.
        applied = *static_cast<SEncParamExt*>(value);
        ++param_sets;
        break;
      case ENCODER_OPTION_PROFILE:
        profile = *static_cast<SProfileInfo*>(value);
        break;
      case ENCODER_OPTION_PRESET:
        applied.iPreset = *static_cast<int32_t*>(value);
        break;
      case ENCODER_OPTION_BITRATE:
        bitrate = *static_cast<SBitrateInfo*>(value);
        // Single options are mirrored into applied too. Without that, reading the parameters back
        // would undo a rate, preset or QP change in the wrapper's own copy.
        applied.iTargetBitrate = bitrate.iBitrate;
        break;
      case ENCODER_OPTION_FRAME_RATE:
        frame_rate = *static_cast<float*>(value);
        applied.fMaxFrameRate = frame_rate;
        break;
      case ENCODER_OPTION_MINMAX_QP:
        qp_ranges.push_back(*static_cast<SMinMaxQp*>(value));
        applied.iMinQp = qp_ranges.back().iMinQp;
        applied.iMaxQp = qp_ranges.back().iMaxQp;
        break;
      case ENCODER_OPTION_TRACE_CALLBACK:
        trace = *static_cast<VaroTraceCallback*>(value);
        break;
      case ENCODER_OPTION_RESOLUTION_CHANGE:
        // With the default of 1 the encoder refuses the short way of changing the size, and the
        // wrapper has to apply the full parameters.
        return resolution_change_result;
      default:
        break;
    }
    return 0;
  }
  int32_t GetOption(ENCODER_OPTION id, void* value) override {
    if (id == ENCODER_OPTION_SVC_ENCODE_PARAM_EXT) *static_cast<SEncParamExt*>(value) = applied;
    if (id == ENCODER_OPTION_GET_STATISTICS) {
      auto* s = static_cast<SEncoderStatistics*>(value);
      std::memset(s, 0, sizeof(*s));
      // The average QP is the one statistic filled in; it shows up as the qp_ of the output
      // frames.
      s->uiAverageFrameQP = stats_qp;
    }
    return 0;
  }
  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }
  int CountOption(ENCODER_OPTION id) const {
    int n = 0;
    for (auto o : options) n += o == id;
    return n;
  }

  rtc::FakeClock* clock = nullptr;
  std::function<void(ENCODER_OPTION, const void*)> on_option;
  int64_t encode_ms = 0;
  int32_t init_result = 0;
  int32_t uninit_result = 0;
  int32_t encode_result = 0;
  int32_t resolution_change_result = 1;
  uint32_t stats_qp = 27;
  std::vector<Output> outputs;
  std::vector<std::string> calls;
  std::vector<ENCODER_OPTION> options;
  std::vector<SSourcePicture> pictures;
  std::vector<SMinMaxQp> qp_ranges;
  SEncParamExt init_params{};
  SEncParamExt applied{};
  SProfileInfo profile{-1, -1};
  SBitrateInfo bitrate{-1, -1};
  float frame_rate = -1;
  int param_sets = 0;
  bool force_idr_pending = false;
  VaroTraceCallback trace = nullptr;
  std::vector<int32_t> lengths;
  std::vector<uint8_t> bitstream;
};

class RecordingCallback : public VideoEncoderCallback {
 public:
  int OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) override {
    frames.push_back(frame);
    return 0;
  }
  void OnEvent(std::shared_ptr<VideoEncoderEventBase> event) override { events.push_back(event); }
  // Picks the recorded events with the given type tag, in order of arrival. The cast is not
  // checked at run time, so the caller must name the record class that belongs to the tag.
  template <typename T>
  std::vector<std::shared_ptr<T>> Of(uint32_t type) const {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& e : events) {
      if (e->type == type) out.push_back(std::static_pointer_cast<T>(e));
    }
    return out;
  }
  std::vector<std::shared_ptr<EncodedVideoFrame>> frames;
  std::vector<std::shared_ptr<VideoEncoderEventBase>> events;
};

using testing_frames::BlankI420;
using testing_frames::LineSink;

// The render times lie 1 and 2 ms after the capture time, so a test can recognise them, and their
// difference of 1, in the output record.
std::shared_ptr<VideoFrame> I420Frame(int w, int h, int64_t time_ms) {
  auto frame = BlankI420(w, h);
  frame->time_ms_ = time_ms;
  frame->time_us_ = time_ms * 1000;
  frame->render_begin_ms_ = time_ms + 1;
  frame->render_end_ms_ = time_ms + 2;
  return frame;
}

// The start rate lies below the maximum, so a test can tell which of the two was used. Two seconds
// at 25 frames per second give the intra period of 50 that the mode tests expect.
VideoCodecSettings Settings(int w = 1280, int h = 720) {
  VideoCodecSettings s;
  s.width = static_cast<uint16_t>(w);
  s.height = static_cast<uint16_t>(h);
  s.start_bitrate_kbps = 1500;
  s.max_bitrate_kbps = 2000;
  s.max_framerate = 25;
  s.key_frame_interval_s = 2;
  s.profile_hint = 5;
  s.codec.codec_type = kVideoCodecH264;
  s.codec.h264_profile = 3;
  return s;
}

class RuzuR264EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts well above zero, so a time that the wrapper still holds as 0 counts as long past and
    // not as just now.
    clock_.SetTimeMillis(100000);
    Make({});
  }
  // Replaces the wrapper by a new one with the given format parameters. The old one is destroyed
  // on assignment and its fake moves to kept_. callback_ is shared and keeps its frames and
  // events, so tests that count them across wrappers have to clear it.
  void Make(const std::map<std::string, std::string>& params) {
    VideoEncoderFormat format = MakeSupportedFormat(kVideoCodecH264);
    format.params = params;
    encoder_ = std::make_unique<RuzuR264EncoderImpl>(format);
    encoder_->SetEncoderFunctionsForTesting(
        [this](ISVCEncoder** out) {
          // On a scripted failure nothing is made: the output pointer stays unwritten, and fake_
          // and created_ keep their values.
          if (create_result_ != 0) return create_result_;
          auto fake = std::make_unique<RecordingSvcEncoder>();
          fake->clock = &clock_;
          // The results are copied when the fake is made, so a test has to set next_init_result_
          // and next_uninit_result_ before InitEncode.
          fake->init_result = next_init_result_;
          fake->uninit_result = next_uninit_result_;
          // fake_ only observes. Ownership goes out through the raw pointer and comes back in the
          // destroy function.
          fake_ = fake.get();
          *out = fake.release();
          ++created_;
          return 0;
        },
        [this](ISVCEncoder* e) {
          ++destroyed_;
          // Takes the fake back instead of deleting it, so its call list can be checked after
          // Release or after a failed initialisation.
          kept_.emplace_back(static_cast<RecordingSvcEncoder*>(e));
        });
    encoder_->RegisterEncodeCompleteCallback(&callback_);
  }
  // Hands the switches over as their typed option record. Parameters that depend on them are built
  // in InitEncode, so tests mostly call this first; a few change a switch while the encoder runs.
  void SetSwitches(const SoftwareEncoderSwitches& s) {
    auto option = std::make_shared<VideoEncoderSoftwareSwitchesOption>();
    option->switches = s;
    ASSERT_EQ(encoder_->SetOption(option), 0);
  }
  int Encode(int w, int h, int type = 2) {
    const int r = encoder_->Encode(I420Frame(w, h, clock_ms()), type);
    // Each call ends one frame interval later, at 25 frames per second. Tests that need an exact
    // gap between two frames must count these 40 ms in.
    clock_.AdvanceTimeMillis(40);
    return r;
  }
  int64_t clock_ms() const { return rtc::TimeMillis(); }

  // Declared first and so destroyed last, which keeps the fake time in place while the wrapper
  // shuts down.
  rtc::ScopedFakeClock clock_;
  // The wrapper holds a plain pointer to this object, so it has to outlive encoder_ and is
  // declared ahead of it.
  RecordingCallback callback_;
  // Destroyed encoders stay readable; declared before the wrapper, whose
  // destruction adds to it.
  std::vector<std::unique_ptr<RecordingSvcEncoder>> kept_;
  std::unique_ptr<RuzuR264EncoderImpl> encoder_;
  // The fake made last. It can still be read after the wrapper destroyed it, because kept_ holds
  // it by then.
  RecordingSvcEncoder* fake_ = nullptr;
  int32_t create_result_ = 0;
  int32_t next_init_result_ = 0;
  int32_t next_uninit_result_ = 0;
  int created_ = 0;
  int destroyed_ = 0;
};

// Checks the whole parameter set of mode 1. The infinite GOP needs the exact text "true"; another
// case or a trailing space leaves the period at 2 s times 25 frames, 50.
TEST_F(RuzuR264EncoderTest, Mode1ParametersAndIntraPeriod) {
  struct Case {
    const char* gop;  // "h264_infinite_gop", null for none
    uint32_t intra_period;
  } cases[] = {{nullptr, 50}, {"true", 0}, {"TRUE", 50}, {"true ", 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gop ? c.gop : "none");
    std::map<std::string, std::string> params;
    if (c.gop) params["h264_infinite_gop"] = c.gop;
    Make(params);
    const VideoCodecSettings s = Settings();
    ASSERT_EQ(encoder_->InitEncode(&s, 1), 0);
    const SEncParamExt& p = fake_->init_params;
    EXPECT_EQ(p.uiIntraPeriod, c.intra_period);
    EXPECT_EQ(p.iUsageType, CAMERA_VIDEO_REAL_TIME);
    // Mode 1 gives the encoder the size from the settings, while mode 0 starts it at 128x128.
    EXPECT_EQ(p.iPicWidth, 1280);
    EXPECT_EQ(p.iPicHeight, 720);
    EXPECT_EQ(p.iTargetBitrate, 1500000);
    EXPECT_EQ(p.iMaxBitrate, 2000000);
    EXPECT_EQ(p.iRCMode, RC_BITRATE_MODE);
    EXPECT_EQ(p.fMaxFrameRate, 25.0f);
    EXPECT_EQ(p.iTemporalLayerNum, 1);
    EXPECT_EQ(p.iSpatialLayerNum, 1);
    const SSpatialLayerConfig& l = p.sSpatialLayers[0];
    EXPECT_EQ(l.iVideoWidth, 1280);
    EXPECT_EQ(l.iVideoHeight, 720);
    EXPECT_EQ(l.fFrameRate, 25.0f);
    EXPECT_EQ(l.iSpatialBitrate, 1500000);
    EXPECT_EQ(l.iMaxSpatialBitrate, 2000000);
    EXPECT_EQ(l.uiProfileIdc, PROFILE_MAIN);
    EXPECT_EQ(l.sSliceArgument.uiSliceMode, static_cast<uint32_t>(SM_SINGLE_SLICE));
    EXPECT_EQ(l.sSliceArgument.uiSliceNum, 1u);
    EXPECT_EQ(p.iMaxQp, 40);
    EXPECT_EQ(p.iMinQp, 15);
    EXPECT_EQ(p.iEntropyCodingModeFlag, 1);
    EXPECT_EQ(p.iLoopFilterDisableIdc, 0);
    EXPECT_FALSE(p.bEnableLongTermReference);
    EXPECT_FALSE(p.bEnableFrameSkip);
    EXPECT_FALSE(p.bSimulcastAVC);
    EXPECT_FALSE(p.bEnableDenoise);
    EXPECT_FALSE(p.bEnableBackgroundDetection);
    EXPECT_FALSE(p.bEnableSceneChangeDetect);
    EXPECT_TRUE(p.bSCCOpt);
    EXPECT_FALSE(p.bCalcPSNR);
    EXPECT_FALSE(p.bEnableIBC);
    EXPECT_FALSE(p.bEnableRCC);
    EXPECT_EQ(p.iTLWIdx, 0);
    EXPECT_EQ(p.iPreset, 1);
    EXPECT_EQ(p.iMultipleThreadIdc, 7);  // the encoder's default stays
    // Step 14: I420, the settings' profile (3 is Main), statistics each second,
    // and the camera preset -1.
    EXPECT_EQ(fake_->profile.iLayer, 0);
    EXPECT_EQ(fake_->profile.uiProfileIdc, PROFILE_MAIN);
    // InitializeExt saw preset 1 above, so the -1 must have been sent as an option afterwards.
    EXPECT_EQ(fake_->applied.iPreset, -1);
    EXPECT_EQ(fake_->CountOption(ENCODER_OPTION_DATAFORMAT), 1);
    EXPECT_EQ(fake_->CountOption(ENCODER_OPTION_STATISTICS_LOG_INTERVAL), 1);
    EXPECT_NE(fake_->trace, nullptr);
  }
}

// Settings 1 and 2 select Baseline (66), 3 selects Main (77), and 4 and 5 select High (100).
// Values outside that range, such as 0 and 9, fall back to Main.
TEST_F(RuzuR264EncoderTest, ProfileBySettings) {
  struct Case {
    uint32_t h264_profile;
    int32_t idc;
  } cases[] = {{1, 66}, {2, 66}, {3, 77}, {4, 100}, {5, 100}, {0, 77}, {9, 77}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h264_profile);
    VideoCodecSettings s = Settings();
    s.codec.h264_profile = c.h264_profile;
    ASSERT_EQ(encoder_->InitEncode(&s, 1), 0);
    EXPECT_EQ(fake_->profile.uiProfileIdc, c.idc);
  }
}

TEST_F(RuzuR264EncoderTest, Mode2Parameters) {
  const VideoCodecSettings s = Settings(640, 360);
  ASSERT_EQ(encoder_->InitEncode(&s, 2), 0);
  const SEncParamExt& p = fake_->init_params;
  EXPECT_EQ(p.iPicWidth, 640);
  EXPECT_EQ(p.iPicHeight, 360);
  EXPECT_EQ(p.fMaxFrameRate, 25.0f);
  EXPECT_EQ(p.iTargetBitrate, 1500000);
  EXPECT_EQ(p.iMaxBitrate, 2000000);
  EXPECT_EQ(p.iRCMode, RC_BITRATE_MODE);
  EXPECT_EQ(p.uiIntraPeriod, 50u);
  EXPECT_EQ(p.iTemporalLayerNum, 1);
  EXPECT_EQ(p.iSpatialLayerNum, 1);
  EXPECT_EQ(p.sSpatialLayers[0].iVideoWidth, 640);
  EXPECT_EQ(p.sSpatialLayers[0].iVideoHeight, 360);
  EXPECT_EQ(p.sSpatialLayers[0].fFrameRate, 25.0f);
  EXPECT_EQ(p.sSpatialLayers[0].iSpatialBitrate, 1500000);
  EXPECT_EQ(p.sSpatialLayers[0].iMaxSpatialBitrate, 2000000);
  EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, static_cast<uint32_t>(SM_SINGLE_SLICE));
  EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceNum, 1u);
  EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, PROFILE_MAIN);
  EXPECT_EQ(p.sSpatialLayers[0].uiLevelIdc, LEVEL_4_1);
  EXPECT_EQ(p.iEntropyCodingModeFlag, 1);
  // From here on, several fields show mode 2 writing over the fake's defaults: reference frames 4
  // become 1, threads 7 become 0, high complexity becomes medium and increasing ids become
  // constant.
  EXPECT_EQ(p.iNumRefFrame, 1);
  EXPECT_EQ(p.iMultipleThreadIdc, 0);
  EXPECT_EQ(p.iLoopFilterDisableIdc, 0);
  EXPECT_FALSE(p.bEnableDenoise);
  EXPECT_FALSE(p.bEnableBackgroundDetection);
  EXPECT_FALSE(p.bEnableAdaptiveQuant);
  EXPECT_FALSE(p.bEnableSceneChangeDetect);
  EXPECT_FALSE(p.bEnableFrameSkip);
  EXPECT_EQ(p.iComplexityMode, MEDIUM_COMPLEXITY);
  EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID);
}

// Shows which switch wins for the camera's QP range. The minimum is 22, or 15 when the flag is
// exactly 1, and the switch for 8 goes before the one for 15. The maximum is 34 unless the table
// is switched on.
TEST_F(RuzuR264EncoderTest, Mode0CameraQpRangeAndEntropy) {
  struct Case {
    const char* what;
    SoftwareEncoderSwitches op;
    int32_t min_qp;
    int32_t max_qp;
  };
  std::vector<Case> cases;
  // Builds a set of switches with one edit and leaves the others at their defaults, so each case
  // shows the effect of the named switch alone.
  auto with = [](auto edit) {
    SoftwareEncoderSwitches s;
    edit(s);
    return s;
  };
  cases.push_back({"defaults", {}, 22, 34});
  cases.push_back({"min 15", with([](auto& s) { s.i_op_camera_min_qp_15_ = 1; }), 15, 34});
  cases.push_back({"min 15 flag 2", with([](auto& s) { s.i_op_camera_min_qp_15_ = 2; }), 22, 34});
  cases.push_back({"min 8", with([](auto& s) { s.b_op_camera_min_qp_8_ = 1; s.i_op_camera_min_qp_15_ = 1; }), 8, 34});
  for (int index = 0; index < 4; ++index) {
    // The maximum for each index from 0 to 3; a higher index allows less quantisation.
    static constexpr int32_t kMax[4] = {42, 36, 33, 30};
    cases.push_back({"max by index", with([index](auto& s) {
                       s.b_op_camera_max_qp_45_ = 1;
                       s.i_op_camera_max_qp_index_ = index;
                     }),
                     22, kMax[index]});
  }
  // Outside 0..3 the settings' maximum stays.
  for (int index : {-1, 4}) {
    cases.push_back({"index outside", with([index](auto& s) {
                       s.b_op_camera_max_qp_45_ = 1;
                       s.i_op_camera_max_qp_index_ = index;
                     }),
                     22, 45});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetSwitches(c.op);
    for (int size : {640, 1920}) {
      // CABAC for camera content at any settings size: the encoder starts at 128x128.
      VideoCodecSettings s = Settings(size, size * 9 / 16);
      // 45 differs from the default 34 and from the table values, so it shows up just in the cases
      // where the settings' own maximum is used.
      s.codec.max_qp = 45;
      ASSERT_EQ(encoder_->InitEncode(&s, 0), 0);
      const SEncParamExt& p = fake_->init_params;
      EXPECT_EQ(p.iMinQp, c.min_qp);
      EXPECT_EQ(p.iMaxQp, c.max_qp);
      EXPECT_EQ(p.iEntropyCodingModeFlag, 1);
      EXPECT_EQ(p.iUsageType, CAMERA_VIDEO_REAL_TIME);
      EXPECT_EQ(p.iPicWidth, 128);
      EXPECT_EQ(p.iPicHeight, 128);
      EXPECT_EQ(p.uiIntraPeriod, 0u);
      EXPECT_EQ(p.iMultipleThreadIdc, 5);
      EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, static_cast<uint32_t>(SM_FIXEDSLCNUM_SLICE));
      EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceNum, 1u);
      EXPECT_TRUE(p.sameMinMaxQpSvc);
      EXPECT_FALSE(p.bEnableLongTermReference);
    }
  }
}

// Outside mode 0 the index has no effect: index 2 would give 33 there, but modes 1 and 2 restore
// 22..45.
TEST_F(RuzuR264EncoderTest, Mode0QpRangeInModes1And2WithMax45) {
  SoftwareEncoderSwitches op;
  op.b_op_camera_max_qp_45_ = 1;
  op.i_op_camera_max_qp_index_ = 2;
  SetSwitches(op);
  for (int mode : {1, 2}) {
    VideoCodecSettings s = Settings();
    ASSERT_EQ(encoder_->InitEncode(&s, mode), 0);
    // The normal range used after a limited key frame.
    encoder_->SetQPNormal();
    ASSERT_FALSE(fake_->qp_ranges.empty());
    EXPECT_EQ(fake_->qp_ranges.back().iMaxQp, 45);
    EXPECT_EQ(fake_->qp_ranges.back().iMinQp, 22);
  }
}

// Each row turns on its own mix of screen switches. The minimum is 26, or 15 with the low switch,
// and the maximum 34, or 45. Two slices also change the thread setting from 5 to 0 and the preset
// from -1 to 2.
TEST_F(RuzuR264EncoderTest, Mode0ScreenContent) {
  struct Case {
    uint8_t low_min;
    uint8_t max45;
    uint8_t two_slices;
    int32_t min_qp;
    int32_t max_qp;
  } cases[] = {{0, 0, 1, 26, 34}, {1, 0, 1, 15, 34}, {0, 1, 0, 26, 45}, {1, 1, 0, 15, 45}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.low_min) << int(c.max45) << int(c.two_slices));
    SoftwareEncoderSwitches op;
    op.b_op_screen_low_min_qp_ = c.low_min;
    op.b_op_screen_max_qp_45_ = c.max45;
    op.b_op_screen_two_slices_ = c.two_slices;
    SetSwitches(op);
    VideoCodecSettings s = Settings();
    s.content_mode = 1;
    ASSERT_EQ(encoder_->InitEncode(&s, 0), 0);
    const SEncParamExt& p = fake_->init_params;
    EXPECT_EQ(p.iUsageType, SCREEN_CONTENT_REAL_TIME);
    EXPECT_TRUE(p.bSCCOpt);
    EXPECT_EQ(p.iMinQp, c.min_qp);
    EXPECT_EQ(p.iMaxQp, c.max_qp);
    // Screen content gets three temporal layers without asking for them in the settings.
    EXPECT_EQ(p.iTemporalLayerNum, 3);
    EXPECT_EQ(p.iEntropyCodingModeFlag, 0);
    EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceNum, c.two_slices ? 2u : 1u);
    EXPECT_EQ(p.iMultipleThreadIdc, c.two_slices ? 0 : 5);
    EXPECT_EQ(fake_->applied.iPreset, c.two_slices ? 2 : -1);
  }
}

// Switching long-term references on sets one such reference. The marking period depends on the
// layers: 2 with a single temporal layer and 1 with three.
TEST_F(RuzuR264EncoderTest, Mode0LongTermReferencesAndFlags) {
  struct Case {
    uint8_t layers;
    int32_t mark_period;
  } cases[] = {{1, 2}, {3, 1}};
  for (const auto& c : cases) {
    SoftwareEncoderSwitches op;
    op.i_op_ltr_mode_ = 1;
    op.b_op_calc_psnr_ = 1;
    op.b_op_scene_change_t0_ = 1;
    op.b_op_constant_sps_pps_id_ = 1;
    SetSwitches(op);
    VideoCodecSettings s = Settings();
    s.codec.temporal_layers = c.layers;
    ASSERT_EQ(encoder_->InitEncode(&s, 0), 0);
    const SEncParamExt& p = fake_->init_params;
    EXPECT_TRUE(p.bEnableLongTermReference);
    EXPECT_EQ(p.iLTRRefNum, 1);
    EXPECT_EQ(p.iLtrMarkPeriod, c.mark_period);
    EXPECT_EQ(p.iTemporalLayerNum, c.layers);
    EXPECT_TRUE(p.bCalcPSNR);
    EXPECT_TRUE(p.bSceneChangeT0);
    EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID);
  }
  // Disabling SVC keeps one temporal layer.
  SoftwareEncoderSwitches op;
  op.b_op_disable_svc_ = 1;
  SetSwitches(op);
  VideoCodecSettings s = Settings();
  // Screen content would otherwise take three layers, so the single layer below is the work of the
  // switch.
  s.content_mode = 1;
  ASSERT_EQ(encoder_->InitEncode(&s, 0), 0);
  EXPECT_EQ(fake_->init_params.iTemporalLayerNum, 1);
}

// Asks for both non-standard tools in each mix of content and mode 0 or 1, and checks that neither
// reaches the encoder, its parameters or the flags of the output frames.
TEST_F(RuzuR264EncoderTest, NonStandardCodingIsRefused) {
  for (uint32_t content : {0u, 1u}) {
    for (int mode : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "content " << content << " mode " << mode);
      LineSink log;
      SoftwareEncoderSwitches op;
      op.b_op_non_stand_scc_ = 1;
      op.b_op_non_stand_rcc_ = 1;
      SetSwitches(op);
      VideoCodecSettings s = Settings();
      s.content_mode = content;
      ASSERT_EQ(encoder_->InitEncode(&s, mode), 0);
      EXPECT_FALSE(fake_->init_params.bEnableIBC);
      EXPECT_FALSE(fake_->init_params.bEnableRCC);
      // One line for each refused switch. The count is taken before Encode, so it covers
      // InitEncode alone.
      EXPECT_EQ(log.Count("non-standard coding refused on publishing path"), 2);
      EXPECT_EQ(log.Count("field=b_op_non_stand_scc_"), 1);
      EXPECT_EQ(log.Count("field=b_op_non_stand_rcc_"), 1);
      EXPECT_EQ(log.Count("ibc=0"), 1);
      EXPECT_EQ(log.Count("rcc=0"), 1);
      EXPECT_EQ(log.Count("vurava enables non_stand"), 0);
      ASSERT_EQ(Encode(640, 360, 1), 0);
      ASSERT_FALSE(callback_.frames.empty());
      EXPECT_FALSE(callback_.frames.back()->ibc_flag_);
      EXPECT_FALSE(callback_.frames.back()->rcc_flag_);
      // The size change re-initialised with the full parameters.
      EXPECT_FALSE(fake_->applied.bEnableRCC);
      EXPECT_GE(fake_->param_sets, 1);
    }
  }
  LineSink log;
  // With default switches nothing is asked for, so no refusal may be logged.
  SetSwitches({});
  const VideoCodecSettings s = Settings();
  ASSERT_EQ(encoder_->InitEncode(&s, 0), 0);
  EXPECT_EQ(log.Count("non-standard coding refused"), 0);
}

// Goes through the failures in the order in which InitEncode can meet them: bad settings, failed
// creation, failed initialisation. Each sends one error event, whose major code names the stage
// and whose minor code gives the detail.
TEST_F(RuzuR264EncoderTest, InitEncodeErrors) {
  struct Case {
    const char* what;
    std::function<void(VideoCodecSettings*, int*)> edit;
    int result;
    int32_t major;
    int32_t minor;
  } cases[] = {
      {"codec", [](VideoCodecSettings* s, int*) { s->codec.codec_type = kVideoCodecH265; }, -4, -12101001, -1},
      {"framerate", [](VideoCodecSettings* s, int*) { s->max_framerate = 0; }, -4, -12101001, -2},
      {"width", [](VideoCodecSettings* s, int*) { s->width = 0; }, -4, -12101001, -3},
      {"height", [](VideoCodecSettings* s, int*) { s->height = 0; }, -4, -12101001, -3},
      {"mode 3", [](VideoCodecSettings*, int* mode) { *mode = 3; }, -4, -12101001, -4},
      {"mode -1", [](VideoCodecSettings*, int* mode) { *mode = -1; }, -4, -12101001, -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    callback_.events.clear();
    VideoCodecSettings s = Settings();
    int mode = 1;
    c.edit(&s, &mode);
    // Bad settings must be found before an encoder is made, so the number of created fakes may not
    // change.
    const int before = created_;
    EXPECT_EQ(encoder_->InitEncode(&s, mode), c.result);
    EXPECT_EQ(created_, before);
    const auto errors = callback_.Of<VideoEncoderEventError>(kEventError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->major_error_code, c.major);
    EXPECT_EQ(errors[0]->minor_error_code, c.minor);
    EXPECT_EQ(errors[0]->imp_name, "RuzuR264");
  }
  EXPECT_EQ(encoder_->InitEncode(nullptr, 1), -4);

  // Creation fails.
  callback_.events.clear();
  // The creation function's result, here 1, comes back as the minor error code.
  create_result_ = 1;
  VideoCodecSettings s = Settings();
  EXPECT_EQ(encoder_->InitEncode(&s, 1), -1);
  auto errors = callback_.Of<VideoEncoderEventError>(kEventError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->major_error_code, -12101002);
  EXPECT_EQ(errors[0]->minor_error_code, 1);
  // After a failed InitEncode there is no encoder, and Encode answers -7 as it does before the
  // first InitEncode.
  EXPECT_EQ(Encode(640, 360), -7);

  // Initialisation refused: the encoder is released and destroyed.
  callback_.events.clear();
  create_result_ = 0;
  next_init_result_ = 1;
  EXPECT_EQ(encoder_->InitEncode(&s, 1), -1);
  errors = callback_.Of<VideoEncoderEventError>(kEventError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->major_error_code, -12101003);
  EXPECT_EQ(errors[0]->minor_error_code, 1);
  // The fake has been destroyed by now; it can be read here because the destroy function put it
  // into kept_.
  EXPECT_EQ(kept_.back()->Count("Uninitialize"), 1);
  EXPECT_EQ(destroyed_, created_);
  // A failed initialisation still reports a create event, carrying the encoder's result, and a
  // destroy event for the object that was made.
  EXPECT_EQ(callback_.Of<VideoEncoderEventCreate>(kEventCreate).at(0)->result, 1);
  EXPECT_EQ(callback_.Of<VideoEncoderEventDestroy>(kEventDestroy).size(), 1u);
  EXPECT_EQ(Encode(640, 360), -7);
}

// Follows one encoder from its start size to the size of the first frame. The create event names
// 128x128, the first Encode reports the change to 1280x720, and a second frame of the same size
// reports nothing more.
TEST_F(RuzuR264EncoderTest, CreateAndReconfigureEventsFromTheStartSize) {
  const VideoCodecSettings s = Settings();
  ASSERT_EQ(encoder_->InitEncode(&s, 1), 0);
  auto created = callback_.Of<VideoEncoderEventCreate>(kEventCreate);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]->width, 128);
  EXPECT_EQ(created[0]->height, 128);
  EXPECT_EQ(created[0]->result, 0);
  EXPECT_EQ(created[0]->imp_name, "RuzuR264");
  ASSERT_EQ(Encode(1280, 720), 0);
  auto reconfigured = callback_.Of<VideoEncoderEventReconfigure>(kEventReconfigure);
  ASSERT_EQ(reconfigured.size(), 1u);
  EXPECT_EQ(reconfigured[0]->old_width, 128);
  EXPECT_EQ(reconfigured[0]->old_height, 128);
  EXPECT_EQ(reconfigured[0]->new_width, 1280);
  EXPECT_EQ(reconfigured[0]->new_height, 720);
  EXPECT_EQ(reconfigured[0]->reason, 1);
  EXPECT_EQ(reconfigured[0]->result, 0);
  // The refused resolution change fell back to applying the parameters.
  EXPECT_EQ(fake_->CountOption(ENCODER_OPTION_RESOLUTION_CHANGE), 1);
  // The fake refuses the resolution option by default, so the new size has to arrive as one full
  // parameter set.
  EXPECT_EQ(fake_->param_sets, 1);
  EXPECT_EQ(fake_->applied.iPicWidth, 1280);
  EXPECT_EQ(fake_->applied.sSpatialLayers[0].iVideoHeight, 720);
  EXPECT_EQ(fake_->bitrate.iLayer, 4);
  EXPECT_EQ(fake_->bitrate.iBitrate, 1500000);
  EXPECT_EQ(encoder_->width_for_testing(), 1280);
  ASSERT_EQ(Encode(1280, 720), 0);
  EXPECT_EQ(callback_.Of<VideoEncoderEventReconfigure>(kEventReconfigure).size(), 1u);
  const auto first = callback_.Of<VideoEncodingFirstFrame>(kEventFirstFrame);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->width, 1280);
  // The count of submitted frames already includes the frame being reported.
  EXPECT_EQ(first[0]->submitted_frames, 1);
  // A second initialisation reports no second first frame.
  ASSERT_EQ(encoder_->InitEncode(&s, 1), 0);
  ASSERT_EQ(Encode(1280, 720), 0);
  EXPECT_EQ(callback_.Of<VideoEncodingFirstFrame>(kEventFirstFrame).size(), 1u);
  // An accepted resolution change does not re-apply the parameters.
  fake_->resolution_change_result = 0;
  const int sets = fake_->param_sets;
  // The size goes back to 640x360 after the fake has been told to accept the option, so an
  // unchanged param_sets shows that the short way was enough.
  ASSERT_EQ(Encode(640, 360), 0);
  EXPECT_EQ(fake_->param_sets, sets);
}

// Sends two key frame requests a given time apart. Modes 1 and 2 drop the second one after 500 ms,
// and mode 1 lets it through after 601 ms. Mode 0 forwards both, even 100 ms apart.
TEST_F(RuzuR264EncoderTest, KeyFrameRequestsByMode) {
  struct Case {
    int mode;
    int64_t gap_ms;
    int forced;  // ForceIntraFrame calls for the two requests
  } cases[] = {{1, 500, 1}, {1, 601, 2}, {2, 500, 1}, {0, 500, 2}, {0, 100, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " gap " << c.gap_ms);
    Make({});
    const VideoCodecSettings s = Settings(320, 240);
    ASSERT_EQ(encoder_->InitEncode(&s, c.mode), 0);
    // The first output is a key frame, which starts the clock only after it.
    fake_->outputs = {{VIDEO_FRAME_TYPE_IDR}};
    ASSERT_EQ(Encode(320, 240), 0);
    ASSERT_EQ(Encode(320, 240, 1), 0);  // the first key frame after the first output
    // The Encode helper has already moved the clock by 40 ms, so these are taken off to make the
    // gap between the two requests exact.
    clock_.AdvanceTimeMillis(c.gap_ms - 40);
    ASSERT_EQ(Encode(320, 240, 1), 0);
    EXPECT_EQ(fake_->Count("ForceIntraFrame(1,-1)"), c.forced);
    // A dropped request is no error: the picture is still encoded and comes out as a delta frame.
    EXPECT_EQ(callback_.frames.back()->frame_type_, c.forced == 2 ? kEncodedFrameKey : kEncodedFrameDelta);
    callback_.frames.clear();
  }
}

// Two frames are encoded but the option may be sent once, so the wrapper must remember that fast
// convergence is already on.
TEST_F(RuzuR264EncoderTest, FastConvergenceInMode1WithMax45) {
  SoftwareEncoderSwitches op;
  op.b_op_camera_max_qp_45_ = 1;
  SetSwitches(op);
  const VideoCodecSettings s = Settings(320, 240);
  ASSERT_EQ(encoder_->InitEncode(&s, 1), 0);
  ASSERT_EQ(Encode(320, 240), 0);
  ASSERT_EQ(Encode(320, 240), 0);
  EXPECT_EQ(fake_->CountOption(ENCODER_OPTION_RC_FAST_CONVERGE), 1);
}

// Rates need a running encoder and values above zero. A bitrate above the settings' maximum is cut
// to it: 5000000 becomes 2000 kbit/s, or 2000000, while 800000 passes unchanged.
TEST_F(RuzuR264EncoderTest, SetRates) {
  EXPECT_EQ(encoder_->SetRates(1000000, 25), -7);
  const VideoCodecSettings s = Settings();
  ASSERT_EQ(encoder_->InitEncode(&s, 1), 0);
  EXPECT_EQ(encoder_->SetRates(1000000, 0), -4);
  EXPECT_EQ(encoder_->SetRates(0, 25), -4);
  EXPECT_EQ(encoder_->SetRates(5000000, 20), 0);
  EXPECT_EQ(fake_->bitrate.iLayer, 4);
  EXPECT_EQ(fake_->bitrate.iBitrate, 2000000);
  EXPECT_EQ(fake_->frame_rate, 20.0f);
  // The wrapper's own copy follows the encoder after a rate change, so later full parameter sets
  // do not bring the old rate back.
  EXPECT_EQ(encoder_->params_for_testing().iTargetBitrate, 2000000);  // refreshed
  EXPECT_EQ(encoder_->SetRates(800000, 25), 0);
  EXPECT_EQ(fake_->bitrate.iBitrate, 800000);
}

// Sorts the answers of Encode: -7 without an encoder or callback, -4 for a bad frame, 1 for a
// picture skipped by rate control, -1 for an encoder failure, and 0 otherwise, even when nothing
// comes out.
TEST_F(RuzuR264EncoderTest, EncodeRefusalsAndSkips) {
  EXPECT_EQ(Encode(320, 240), -7);  // not initialised
  const VideoCodecSettings s = Settings(320, 240);
  ASSERT_EQ(encoder_->InitEncode(&s, 1), 0);
  // A pixel-buffer frame.
  auto frame = std::make_shared<VideoFrame>(static_cast<uint8_t*>(nullptr), 0, 320, 240,
                                            kVideoFramePixelBuffer, 0);
  EXPECT_EQ(encoder_->Encode(frame, 2), -4);
  EXPECT_EQ(encoder_->Encode(nullptr, 2), -4);
  // Frame type 0 encodes nothing.
  EXPECT_EQ(Encode(320, 240, 0), 0);
  EXPECT_EQ(fake_->Count("EncodeFrame"), 0);
  // A skipped frame.
  {
    LineSink log;
    // A skip is a picture of type SKIP without any NAL. The P picture without NALs below gives 0,
    // so the type decides between the two answers.
    fake_->outputs = {{VIDEO_FRAME_TYPE_SKIP, {}}};
    EXPECT_EQ(Encode(320, 240), 1);
    EXPECT_EQ(log.Count("codec skip a frame if bitrate is not enough"), 1);
    EXPECT_TRUE(callback_.frames.empty());
  }
  // Nothing out but not a skip.
  fake_->outputs = {{VIDEO_FRAME_TYPE_P, {}}};
  EXPECT_EQ(Encode(320, 240), 0);
  EXPECT_TRUE(callback_.frames.empty());
  // A negative NAL length drops the frame instead of ending the process.
  fake_->outputs = {{VIDEO_FRAME_TYPE_P, {10, -3}}};
  // The first NAL of 10 bytes is valid, yet nothing is delivered: one bad length refuses the whole
  // picture.
  EXPECT_EQ(Encode(320, 240), -1);
  EXPECT_TRUE(callback_.frames.empty());
  // EncodeFrame fails.
  callback_.events.clear();
  fake_->encode_result = 7;
  // The encoder's own result, 7, is passed on as the minor code, while the caller just sees -1.
  EXPECT_EQ(Encode(320, 240), -1);
  const auto errors = callback_.Of<VideoEncoderEventError>(kEventError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->major_error_code, -12101004);
  EXPECT_EQ(errors[0]->minor_error_code, 7);
  // No callback.
  fake_->encode_result = 0;
  encoder_->RegisterEncodeCompleteCallback(nullptr);
  EXPECT_EQ(Encode(320, 240), -7);
}

TEST_F(RuzuR264EncoderTest, OutputRecord) {
  SoftwareEncoderSwitches op;
  op.b_op_calc_psnr_ = 1;
  SetSwitches(op);
  const VideoCodecSettings s = Settings(64, 48);
  ASSERT_EQ(encoder_->InitEncode(&s, 0), 0);
  struct Case {
    int32_t encoder_type;
    uint32_t frame_type;
  } cases[] = {{VIDEO_FRAME_TYPE_IDR, kEncodedFrameKey},
               {VIDEO_FRAME_TYPE_I, kEncodedFrameDelta},
               {VIDEO_FRAME_TYPE_P, kEncodedFrameDelta},
               {VIDEO_FRAME_TYPE_SKIP, kEncodedFrameDelta},
               {VIDEO_FRAME_TYPE_IPMIXED, kEncodedFrameDelta},
               {VIDEO_FRAME_TYPE_INVALID, kEncodedFrameNotSet}};
  for (const auto& c : cases) {
    RecordingSvcEncoder::Output out;
    out.frame_type = c.encoder_type;
    out.nal_lengths = {5, 7};
    out.temporal_id = 1;
    out.psnr_y = 40;
    out.psnr_u = 30;
    out.psnr_v = 20;
    fake_->outputs.push_back(out);
  }
  // Frames larger than their I420 size get a buffer of their own.
  fake_->outputs.push_back({VIDEO_FRAME_TYPE_P, {3000, 2000}});
  const uint16_t first_id = encoder_->picture_id_for_testing();
  for (size_t i = 0; i < std::size(cases) + 1; ++i) ASSERT_EQ(Encode(64, 48), 0);
  ASSERT_EQ(callback_.frames.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& f = callback_.frames[i];
    EXPECT_EQ(f->frame_type_, cases[i].frame_type);
    EXPECT_EQ(f->key_frame_flag_, cases[i].frame_type == kEncodedFrameKey);
    EXPECT_EQ(f->size_, 12u);
    // The fake numbers its bytes, so the value 11 at index 11 shows that the NALs of 5 and 7 bytes
    // were joined without a gap.
    EXPECT_EQ(f->data()[11], 11);
    EXPECT_EQ(f->width_, 64u);
    EXPECT_EQ(f->codec_type_, static_cast<uint32_t>(kVideoCodecH264));
    EXPECT_EQ(f->temporal_id_, 3);  // one layer, SVC not disabled
    // The id is advanced before it is written to the frame, so the first output carries first_id +
    // 1.
    EXPECT_EQ(f->picture_id_, (first_id + i + 1) % 32768);
    EXPECT_EQ(f->hardware_encoded_, 0);
    EXPECT_EQ(f->qp_, 27);
    // Luma counts eight times and each chroma plane once: (320 + 30 + 20) / 10 gives 37.
    EXPECT_FLOAT_EQ(f->psnr_, (8 * 40 + 30 + 20) / 10.0f);
    EXPECT_EQ(f->ref_picture_id_delta_, 0);
    EXPECT_EQ(f->pts_us_, f->dts_us_);
    EXPECT_EQ(f->render_end_ms_ - f->render_begin_ms_, 1);
    // Presentation and decoding times are equal and come from the capture time, turned from
    // milliseconds into microseconds.
    EXPECT_EQ(f->pts_us_, f->capture_time_ms_ * 1000);
  }
  EXPECT_EQ(callback_.frames.back()->size_, 5000u);

  // With SVC disabled the first layer's temporal id is kept.
  op.b_op_disable_svc_ = 1;
  SetSwitches(op);
  ASSERT_EQ(encoder_->InitEncode(&s, 0), 0);
  // By position this is a P picture with one NAL of 4 bytes and temporal id 1. That id is kept
  // here, while the loop above got 3 for the same scripted value.
  fake_->outputs = {{VIDEO_FRAME_TYPE_P, {4}, 1}};
  ASSERT_EQ(Encode(64, 48), 0);
  EXPECT_EQ(callback_.frames.back()->temporal_id_, 1);
}

// The starting id is not assumed, so just the range and the distance are checked. An id of 32767
// would be followed by 0, and two pictures on by 1.
TEST_F(RuzuR264EncoderTest, PictureIdWrapsAt32768) {
  const VideoCodecSettings s = Settings(64, 48);
  ASSERT_EQ(encoder_->InitEncode(&s, 1), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Encode(64, 48), 0);
  const uint16_t a = callback_.frames[0]->picture_id_;
  EXPECT_LT(a, 32768);
  EXPECT_EQ(callback_.frames[2]->picture_id_, (a + 2) % 32768);
}

TEST_F(RuzuR264EncoderTest, OptionsAndBufferTypes) {
  struct Case {
    uint32_t id;
    int64_t value;
    std::string text;
  } cases[] = {{kOptionIsHardware, 0, ""}, {kOptionName, -5, "RuzuR264"}, {kOptionWidthAlignment, 2, ""}};
  for (const auto& c : cases) {
    // The value starts at -5, which no answer uses. For the name option it stays -5, showing that
    // this option answers in text alone.
    auto option = std::make_shared<VideoEncoderOptionBase>(c.id, -5);
    EXPECT_EQ(encoder_->GetOption(option), 0);
    EXPECT_EQ(option->value, c.value);
    EXPECT_EQ(option->text, c.text);
  }
  EXPECT_EQ(encoder_->GetSupportedBufferTypes(), std::vector<int>{0});
  EXPECT_EQ(encoder_->Flush(), 0);
  // Option 100 only as its typed record.
  SoftwareEncoderSwitches op;
  op.i_op_preset_table_ = 2;
  op.b_op_calc_psnr_ = 1;
  SetSwitches(op);
  EXPECT_EQ(encoder_->switches_for_testing().i_op_preset_table_, 2);
  // Has the id of the switches option but is only the base record. The wrapper must refuse it, and
  // neither the large value nor the text may reach the stored switches.
  auto plain = std::make_shared<VideoEncoderOptionBase>(kOptionSoftwareSwitches, 0x7FFFFFFF);
  plain->text = std::string(64, '\xFF');
  EXPECT_EQ(encoder_->SetOption(plain), -4);
  EXPECT_EQ(encoder_->switches_for_testing().i_op_preset_table_, 2);
  EXPECT_EQ(encoder_->switches_for_testing().b_op_screen_two_slices_, 1);
  // Options 0, 1, 2 and unknown ids are accepted.
  for (uint32_t id : {0u, 1u, 2u, 77u}) {
    // An unknown id such as 77 is accepted without an encoder and without an effect that is
    // reported as an error.
    EXPECT_EQ(encoder_->SetOption(std::make_shared<VideoEncoderOptionBase>(id, 0)), 0);
  }
}

// A failing Uninitialize is logged and does not stop the rest: the object is destroyed, the
// destroy event is sent and Release still answers 0.
TEST_F(RuzuR264EncoderTest, ReleaseGoesOnWhenUninitializeFails) {
  next_uninit_result_ = 1;
  const VideoCodecSettings s = Settings();
  ASSERT_EQ(encoder_->InitEncode(&s, 1), 0);
  LineSink log;
  EXPECT_EQ(encoder_->Release(), 0);
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(log.Count("vurava uninitialize failed, ret=1"), 1);
  const auto destroyed = callback_.Of<VideoEncoderEventDestroy>(kEventDestroy);
  ASSERT_EQ(destroyed.size(), 1u);
  EXPECT_EQ(destroyed[0]->imp_name, "RuzuR264");
  // A second release is harmless.
  EXPECT_EQ(encoder_->Release(), 0);
  // The count stays at 1, so the pointer was cleared by the first call and the object is not
  // destroyed twice.
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(Encode(64, 48), -7);
}

TEST_F(RuzuR264EncoderTest, TraceSinkLogsTheText) {
  LineSink log;
  RuzuR264EncoderImpl::TraceSink(nullptr, 4, "hello trace");
  // A null text is logged as an empty one. The second count below is 2 because the prefix also
  // occurs in the line with text.
  RuzuR264EncoderImpl::TraceSink(nullptr, 4, nullptr);
  EXPECT_EQ(log.Count(" [vurava enc log] hello trace"), 1);
  EXPECT_EQ(log.Count(" [vurava enc log] "), 2);
}

TEST_F(RuzuR264EncoderTest, EncodeTimeComesFromTheClock) {
  const VideoCodecSettings s = Settings(64, 48);
  ASSERT_EQ(encoder_->InitEncode(&s, 1), 0);
  // The fake moves the clock inside EncodeFrame and nothing else moves it during this call, so the
  // two times must differ by exactly 35 ms.
  fake_->encode_ms = 35;
  const int64_t before = clock_ms();
  ASSERT_EQ(encoder_->Encode(I420Frame(64, 48, before), 2), 0);
  ASSERT_EQ(callback_.frames.size(), 1u);
  EXPECT_EQ(callback_.frames[0]->encode_submit_ms_, before);
  EXPECT_EQ(callback_.frames[0]->encode_output_ms_, before + 35);
}

// Run-time adaptation: every option the wrapper sends is written into the
// fake's call list as text, so order and payload can be checked together.
class RuzuR264AdaptationTest : public RuzuR264EncoderTest {
 protected:
  // Sets the switches, initialises and then starts recording. Options sent during InitEncode are
  // therefore not among the recorded texts; each test begins with what happens at run time.
  void Init(int mode, uint32_t content_mode, const SoftwareEncoderSwitches& switches = {},
            int w = 1280, int h = 720, uint8_t info_flag = 0) {
    SetSwitches(switches);
    VideoCodecSettings s = Settings(w, h);
    s.content_mode = content_mode;
    s.codec.info_flag = info_flag;
    ASSERT_EQ(encoder_->InitEncode(&s, mode), 0);
    Watch();
  }
  void Watch() {
    // The hook holds its own pointer to this fake. Going through fake_ would write to the wrong
    // object once a later InitEncode has made another one.
    RecordingSvcEncoder* fake = fake_;
    fake->on_option = [fake](ENCODER_OPTION id, const void* v) {
      std::string text;
      switch (id) {
        case ENCODER_LTR_MARKING_FEEDBACK: {
          const auto* m = static_cast<const SLTRMarkingFeedback*>(v);
          text = "MARK " + std::to_string(m->uiFeedbackType) + "," + std::to_string(m->uiIDRPicId) + "," +
                 std::to_string(m->iLTRFrameNum) + "," + std::to_string(m->iLayerId);
          break;
        }
        case ENCODER_LTR_RECOVERY_REQUEST: {
          const auto* r = static_cast<const SLTRRecoverRequest*>(v);
          text = "RECOVER " + std::to_string(r->uiFeedbackType) + "," + std::to_string(r->uiIDRPicId) + "," +
                 std::to_string(r->uiPPSId) + "," + std::to_string(r->iLastCorrectFrameNum) + "," +
                 std::to_string(r->iCurrentFrameNum) + "," + std::to_string(r->iLayerId) + "," +
                 std::to_string(r->bIDRFrameAllowed);
          break;
        }
        case ENCODER_OPTION_MINMAX_QP: {
          const auto* q = static_cast<const SMinMaxQp*>(v);
          text = "QP " + std::to_string(q->iMinQp) + ".." + std::to_string(q->iMaxQp);
          break;
        }
        case ENCODER_OPTION_RC_FAST_CONVERGE: {
          const auto* f = static_cast<const SRcFastConverge*>(v);
          text = "FAST " + std::to_string(f->bRCFastConverge) + "," + std::to_string(f->iQpFrameDiff);
          break;
        }
        case ENCODER_OPTION_LTR: {
          const auto* l = static_cast<const SLTRConfig*>(v);
          text = "LTR " + std::to_string(l->bEnableLongTermReference) + "," + std::to_string(l->iLTRRefNum);
          break;
        }
        case ENCODER_OPTION_SAME_MINMAX_QP_SVC:
          text = "SAME " + std::to_string(*static_cast<const bool*>(v));
          break;
        case ENCODER_OPTION_ENABLE_IBC:
          text = "IBC " + std::to_string(*static_cast<const bool*>(v));
          break;
        case ENCODER_OPTION_ENABLE_RCC:
          text = "RCC " + std::to_string(*static_cast<const bool*>(v));
          break;
        case ENCODER_OPTION_SPEEDUP:
          text = "SPEEDUP " + std::to_string(*static_cast<const int32_t*>(v));
          break;
        case ENCODER_OPTION_PRESET:
          text = "PRESET " + std::to_string(*static_cast<const int32_t*>(v));
          break;
        case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT:
          text = "PARAMS tl=" + std::to_string(static_cast<const SEncParamExt*>(v)->iTemporalLayerNum);
          break;
        case ENCODER_OPTION_RESOLUTION_CHANGE:
          text = "SIZE";
          break;
        default:
          // Options without a text, such as the rates, are left out of the calls, so tests can
          // compare exact lists. They still appear in the fake's option ids.
          return;
      }
      fake->calls.push_back(text);
    };
  }
  // Calls recorded from now on start at the returned mark.
  size_t Mark() const { return fake_->calls.size(); }
  std::vector<std::string> Since(size_t mark, const std::string& prefix = "") const {
    std::vector<std::string> out;
    for (size_t i = mark; i < fake_->calls.size(); ++i) {
      // rfind from position 0 matches at the start alone, so this is a prefix test. The empty
      // default keeps every call.
      if (fake_->calls[i].rfind(prefix, 0) == 0) out.push_back(fake_->calls[i]);
    }
    return out;
  }
  // Takes the count apart from the words, so a test can announce more words than the frame can
  // carry. The clock is not advanced here, unlike in Encode, and the plain result is returned.
  int EncodeWith(int w, int h, const std::vector<uint64_t>& words, uint32_t count, int type = 2,
                 uint8_t standard_request = 0) {
    auto frame = I420Frame(w, h, clock_ms());
    for (size_t i = 0; i < words.size() && i < 10; ++i) frame->feedback_words[i] = words[i];
    frame->feedback_count = count;
    frame->has_feedback = !words.empty();
    frame->standard_stream_request = standard_request;
    return encoder_->Encode(frame, type);
  }
  void Option(uint32_t id, int64_t value) {
    ASSERT_EQ(encoder_->SetOption(std::make_shared<VideoEncoderOptionBase>(id, value)), 0);
  }
  using V = std::vector<std::string>;
};

// A frame without feedback must read as such without being filled in, since most callers never
// touch these fields.
TEST(VideoFrameFeedbackTest, FieldsStartEmpty) {
  auto frame = BlankI420(16, 16);
  EXPECT_FALSE(frame->has_feedback);
  EXPECT_EQ(frame->feedback_count, 0u);
  EXPECT_EQ(frame->standard_stream_request, 0);
  for (uint64_t w : frame->feedback_words) EXPECT_EQ(w, 0u);
}

// A notification word holds a frame number from bit 32 up, an IDR id in bits 16 to 31 and a type
// in the low 16 bits: 0x0000000C00070004 is frame 12, IDR 7, type 4. Type 4 is passed to the
// encoder, type 3 is at most logged and type 9 does neither. The time of the last feedback is
// noted in each case.
TEST_F(RuzuR264AdaptationTest, NotificationWords) {
  struct Case {
    uint64_t word;
    V passed;
    const char* log;  // expected line, null for none
  } cases[] = {
      {0x0000000C00070004ull, {"MARK 4,7,12,0"}, nullptr},
      {0x0000000000070004ull, {"MARK 4,7,0,0"}, "encoder received idr=7 feedback"},
      {0x0000000000090003ull, {}, "encoder received idr=9 feedback"},
      {0x0000000500070003ull, {}, "encoder received resolution changing feedback"},
      {0x0000000500070009ull, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Make({});
    Init(0, 0);
    LineSink log;
    clock_.AdvanceTimeMillis(1000);
    const int64_t now = clock_ms();
    const size_t mark = Mark();
    ASSERT_EQ(EncodeWith(64, 48, {c.word}, 1, 0), 0);  // a frame of type 0 carries feedback too
    EXPECT_EQ(Since(mark, "MARK"), c.passed);
    EXPECT_EQ(encoder_->last_feedback_ms_for_testing(), now);
    if (c.log) {
      EXPECT_EQ(log.Count(c.log), 1);
    }
    // This line belongs to words whose frame number is 0, whatever their type.
    EXPECT_EQ(log.Count("received idr="), c.word >> 32 == 0 ? 1 : 0);
  }
}

// Bit 47 marks a recovery request. In 0x0000850200071234 the bits below it give current frame 5,
// then follow PPS id 2, IDR id 7 and last correct frame 0x1234, which is 4660.
TEST_F(RuzuR264AdaptationTest, RecoveryWords) {
  Init(0, 0);
  EXPECT_EQ(encoder_->last_feedback_ms_for_testing(), -1);
  LineSink log;
  size_t mark = Mark();
  ASSERT_EQ(EncodeWith(64, 48, {0x0000850200071234ull}, 1), 0);
  // No key frame has come out yet, so an IDR is allowed.
  EXPECT_EQ(Since(mark, "RECOVER"), V{"RECOVER 1,7,2,4660,5,0,1"});
  EXPECT_EQ(log.Count("encoder received ltr recovery request, rpsi_nat_str=146243636892212, lastCorFn=4660, "
                      "IDRNr=7, curFn=5"),
            1);
  // A recovery request is not a notification, so it must leave the time of the last feedback at
  // its starting value.
  EXPECT_EQ(encoder_->last_feedback_ms_for_testing(), -1);
  mark = Mark();
  ASSERT_EQ(EncodeWith(64, 48, {0x000085020007FFFFull}, 1), 0);
  // A low half of 0xFFFF reaches the encoder as -1 and not as frame number 65535.
  EXPECT_EQ(Since(mark, "RECOVER"), V{"RECOVER 1,7,2,-1,5,0,1"});
}

// The last field of a recovery request says whether the encoder may answer with an IDR. It is 0 at
// 540 ms after a key frame, the helper's 40 ms included, and 1 at 1540 ms.
TEST_F(RuzuR264AdaptationTest, IdrAllowedOnlyWellAfterTheLastKeyFrame) {
  Init(0, 0);
  // A first output has to come before the key frame, because the key frame time is not noted for
  // the very first picture.
  ASSERT_EQ(Encode(64, 48), 0);     // first output
  ASSERT_EQ(Encode(64, 48, 1), 0);  // a key frame: its time is noted
  clock_.AdvanceTimeMillis(500);
  size_t mark = Mark();
  ASSERT_EQ(EncodeWith(64, 48, {0x0000850200071234ull}, 1), 0);
  EXPECT_EQ(Since(mark, "RECOVER"), V{"RECOVER 1,7,2,4660,5,0,0"});
  clock_.AdvanceTimeMillis(1000);
  mark = Mark();
  ASSERT_EQ(EncodeWith(64, 48, {0x0000850200071234ull}, 1), 0);
  EXPECT_EQ(Since(mark, "RECOVER"), V{"RECOVER 1,7,2,4660,5,0,1"});
}

TEST_F(RuzuR264AdaptationTest, AtMostTenWordsAreRead) {
  Init(0, 0);
  LineSink log;
  std::vector<uint64_t> words;
  // Word i carries frame number i, so the last text shows that reading stopped at the tenth word
  // and in order.
  for (uint64_t i = 1; i <= 10; ++i) words.push_back((i << 32) | (7u << 16) | 4u);
  for (int frame = 0; frame < 2; ++frame) {
    const size_t mark = Mark();
    // Claims 11 words where the frame holds 10; reading the claimed number would run past the
    // array.
    ASSERT_EQ(EncodeWith(64, 48, words, 11), 0);
    EXPECT_EQ(Since(mark, "MARK").size(), 10u);
    EXPECT_EQ(Since(mark, "MARK").back(), "MARK 4,7,10,0");
  }
  // Both frames claimed too many words, but the warning is given once.
  EXPECT_EQ(log.Count("feedback count=11 above 10"), 1);
  // Without the flag the words are not read.
  auto frame = I420Frame(64, 48, clock_ms());
  frame->feedback_words[0] = 0x0000000C00070004ull;
  frame->feedback_count = 1;
  const size_t mark = Mark();
  ASSERT_EQ(encoder_->Encode(frame, 2), 0);
  EXPECT_TRUE(Since(mark, "MARK").empty());
}

// Screen content limits how often a recovery request reaches the encoder, and the interval grows
// from 1000 to 3000 ms once a notification has been seen. Camera content passes each request, even
// two at the same time.
TEST_F(RuzuR264AdaptationTest, RecoveryRequestsPerContent) {
  const uint64_t kRecover = 0x0000850200071234ull;
  const uint64_t kNotify = 0x0000000C00070004ull;
  struct Case {
    uint32_t content;
    bool notify_first;  // a notification 2 s before the first request
    std::vector<int> gaps_ms;  // before each further request
    std::vector<bool> passed;
  } cases[] = {
      {1, false, {500, 600}, {true, false, true}},         // 1000 ms interval
      {1, true, {1200}, {true, false}},                    // 3000 ms interval
      {0, false, {500, 0}, {true, true, true}},            // camera: every request
      {0, true, {1, 1}, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "content=" << c.content << " notify=" << c.notify_first);
    Make({});
    Init(0, c.content);
    LineSink log;
    if (c.notify_first) {
      ASSERT_EQ(EncodeWith(64, 48, {kNotify}, 1), 0);
      clock_.AdvanceTimeMillis(2000);
    }
    for (size_t i = 0; i < c.passed.size(); ++i) {
      if (i > 0) clock_.AdvanceTimeMillis(c.gaps_ms[i - 1]);
      const size_t mark = Mark();
      encoder_->Encode([&] {
        auto f = I420Frame(64, 48, clock_ms());
        f->feedback_words[0] = kRecover;
        f->feedback_count = 1;
        f->has_feedback = true;
        return f;
      }(), 2);
      EXPECT_EQ(Since(mark, "RECOVER").size(), c.passed[i] ? 1u : 0u) << i;
    }
    // The interval is logged for refused requests too, hence one line for each request sent.
    EXPECT_EQ(log.Count(c.notify_first ? "idrInterval=3000" : "idrInterval=1000"),
              static_cast<int>(c.passed.size()));
  }
}

// Clearing the switch on a running encoder turns long-term references off at the following Encode
// calls. The option is sent once for the two calls, and the wrapper's copy of the parameters
// changes with it.
TEST_F(RuzuR264AdaptationTest, LongTermReferencesSwitchedOffWithoutLtrMode) {
  SoftwareEncoderSwitches sw;
  sw.i_op_ltr_mode_ = 1;
  Init(0, 0, sw);
  ASSERT_TRUE(encoder_->params_for_testing().bEnableLongTermReference);
  LineSink log;
  size_t mark = Mark();
  ASSERT_EQ(Encode(64, 48), 0);
  EXPECT_TRUE(Since(mark, "LTR").empty());
  sw.i_op_ltr_mode_ = 0;
  SetSwitches(sw);
  mark = Mark();
  ASSERT_EQ(Encode(64, 48, 0), 0);
  ASSERT_EQ(Encode(64, 48), 0);
  EXPECT_EQ(Since(mark, "LTR"), V{"LTR 0,0"});
  EXPECT_FALSE(encoder_->params_for_testing().bEnableLongTermReference);
  EXPECT_EQ(log.Count(", disable LTR, bind={ssrc="), 1);
}

// Option 0 packs its values into bytes: 0x011E0A is minimum 0x0A = 10, maximum 0x1E = 30 and the
// flag for fast convergence. The range and the flag both reach the encoder, and the wrapper's
// copies follow.
TEST_F(RuzuR264AdaptationTest, Option0SetsQpRangeAndSwitches) {
  Init(1, 0);
  ASSERT_EQ(Encode(64, 48), 0);
  size_t mark = Mark();
  Option(0, 0x011E0A);
  EXPECT_EQ(Since(mark), (V{"QP 10..30", "FAST 1,40"}));
  EXPECT_EQ(encoder_->params_for_testing().iMinQp, 10);
  EXPECT_EQ(encoder_->params_for_testing().iMaxQp, 30);
  EXPECT_EQ(encoder_->min_qp_for_testing(), 10);
  EXPECT_EQ(encoder_->max_qp_for_testing(), 30);
  EXPECT_FALSE(encoder_->params_for_testing().sameMinMaxQpSvc);
  mark = Mark();
  // Sending the same value again changes nothing, so nothing may go to the encoder.
  Option(0, 0x011E0A);
  EXPECT_TRUE(Since(mark).empty());
  // The one-range switch needs temporal layers.
  Option(0, 0x031E0A);
  EXPECT_TRUE(Since(mark).empty());
}

TEST_F(RuzuR264AdaptationTest, Option0SameRangeWithTemporalLayers) {
  SoftwareEncoderSwitches sw;
  sw.b_op_raise_temporal_layers_ = 1;
  Init(1, 0, sw);
  // The layers are raised inside Encode and not in InitEncode, so one frame has to pass before the
  // option can find three of them.
  ASSERT_EQ(Encode(64, 48), 0);
  ASSERT_EQ(encoder_->params_for_testing().iTemporalLayerNum, 3);
  const size_t mark = Mark();
  Option(0, 0x021E0A);
  EXPECT_EQ(Since(mark, "SAME"), V{"SAME 1"});
  EXPECT_TRUE(encoder_->params_for_testing().sameMinMaxQpSvc);
}

// Option 1 with value 0 acts on a screen share label and switches intra block copy off; option 2
// with value 0 acts on the camera label and switches RCC off. Other values, labels and ids send
// nothing.
TEST_F(RuzuR264AdaptationTest, StandardStreamOptions) {
  struct Case {
    const char* label;
    uint32_t id;
    int64_t value;
    V sent;
  } cases[] = {
      {"varne_video_screen_share", 1, 1, {}},
      {"varne_video_screen_share", 1, 0, {"IBC 0"}},
      {"camera", 1, 0, {}},
      {"camera", 2, 0, {"RCC 0"}},
      {"camera", 2, 3, {}},
      {"varne_video_screen_share", 2, 0, {}},
      {"camera", 7, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.label << " id=" << c.id << " value=" << c.value);
    Make({{"stream_label", c.label}});
    Init(1, 0);
    const int sets = fake_->param_sets;
    const size_t mark = Mark();
    Option(c.id, c.value);
    // The two kinds are collected one after the other, so the result does not depend on the calls
    // between them.
    V sent = Since(mark, "IBC");
    for (auto& r : Since(mark, "RCC")) sent.push_back(r);
    EXPECT_EQ(sent, c.sent);
    // A request in mode 1 re-applies the parameters and the rates.
    EXPECT_EQ(fake_->param_sets - sets, c.sent.empty() ? 0 : 1);
  }
}

// The same request can come with a frame: 1 switches intra block copy off and 2 switches RCC off,
// in modes 1 and 2. A value of 3 is ignored, and mode 0 ignores the byte here altogether.
TEST_F(RuzuR264AdaptationTest, StandardStreamRequestByte) {
  struct Case {
    int mode;
    uint8_t request;
    V sent;
  } cases[] = {
      {0, 1, {}},  // intra block copy is off on this path
      {0, 2, {}},
      {1, 1, {"IBC 0"}},
      {1, 2, {"RCC 0"}},
      {1, 3, {}},
      {2, 1, {"IBC 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode=" << c.mode << " request=" << int(c.request));
    Make({});
    Init(c.mode, 0);
    LineSink log;
    const size_t mark = Mark();
    ASSERT_EQ(EncodeWith(64, 48, {}, 0, 2, c.request), 0);
    V sent = Since(mark, "IBC");
    for (auto& r : Since(mark, "RCC")) sent.push_back(r);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(log.Count("need to reset-encoder!"), c.sent.empty() ? 0 : 1);
  }
}

// A key frame asked for soon after the last one is coded with a coarse QP range, which keeps its
// size down. The normal range must return right after EncodeFrame, or the following pictures would
// stay coarse.
TEST_F(RuzuR264AdaptationTest, KeyFrameQpLimit) {
  SoftwareEncoderSwitches sw;
  sw.b_op_key_frame_qp_limit_ = 1;
  sw.i_op_min_qplimit_interval_ = 1000;
  Init(0, 0, sw);
  ASSERT_EQ(Encode(64, 48), 0);
  ASSERT_EQ(Encode(64, 48, 1), 0);  // key frame: the time is noted
  // The normal range is read from the wrapper, since the first frame's size may have changed it
  // since InitEncode.
  const int32_t lo = encoder_->min_qp_for_testing();
  const int32_t hi = encoder_->max_qp_for_testing();
  const std::string normal = "QP " + std::to_string(lo) + ".." + std::to_string(hi);
  clock_.AdvanceTimeMillis(460);  // 500 ms after the key frame
  LineSink log;
  size_t mark = Mark();
  ASSERT_EQ(Encode(64, 48, 1), 0);
  EXPECT_EQ(Since(mark, "QP"), (V{"QP 35..51", normal}));
  // The limit holds for EncodeFrame only.
  auto calls = Since(mark);
  auto limit = std::find(calls.begin(), calls.end(), "QP 35..51");
  auto encode = std::find(calls.begin(), calls.end(), "EncodeFrame");
  auto back = std::find(calls.begin(), calls.end(), normal);
  EXPECT_TRUE(limit < encode && encode < back);
  EXPECT_EQ(log.Count("set QP limit="), 1);
  mark = Mark();
  ASSERT_EQ(Encode(64, 48), 0);
  EXPECT_TRUE(Since(mark, "QP").empty());
  // Far enough from the last key frame: no limit.
  clock_.AdvanceTimeMillis(1500);
  // The clock has moved 1580 ms since the last key frame, which is beyond the 1000 ms interval of
  // the switch.
  mark = Mark();
  ASSERT_EQ(Encode(64, 48, 1), 0);
  EXPECT_TRUE(Since(mark, "QP").empty());
}

// With info_flag set the wrapper holds the QP range at 1..51. An option may change it in between,
// but the next Encode puts it back, and a frame after that sends nothing because the range already
// fits.
TEST_F(RuzuR264AdaptationTest, StandardDecoderQpRange) {
  Init(1, 0, {}, 1280, 720, 1);
  ASSERT_EQ(Encode(640, 360), 0);
  EXPECT_EQ(fake_->qp_ranges.back().iMinQp, 1);
  EXPECT_EQ(fake_->qp_ranges.back().iMaxQp, 51);
  // 0x2D0F holds the minimum 0x0F = 15 in the low byte and the maximum 0x2D = 45 above it.
  Option(0, 0x2D0F);  // 15..45
  ASSERT_EQ(fake_->applied.iMinQp, 15);
  size_t mark = Mark();
  ASSERT_EQ(Encode(640, 360), 0);
  EXPECT_EQ(Since(mark, "QP"), V{"QP 1..51"});
  EXPECT_EQ(encoder_->params_for_testing().iMinQp, 1);
  EXPECT_EQ(encoder_->params_for_testing().iMaxQp, 51);
  mark = Mark();
  ASSERT_EQ(Encode(640, 360), 0);
  EXPECT_TRUE(Since(mark, "QP").empty());
}

// The minimum is chosen again when the first frame brings its real size. 320x240 always ends at
// 15, so nothing is sent if it was 15 before. 640x360 takes 22, or 15 with the switch.
TEST_F(RuzuR264AdaptationTest, MinimumQpBySize) {
  struct Case {
    int32_t min_qp_15;
    int w, h;
    V qp;
    int logs;
  } cases[] = {
      {0, 320, 240, {"QP 15..34"}, 1},
      {1, 320, 240, {}, 0},
      {0, 640, 360, {"QP 22..34"}, 1},
      {1, 640, 360, {"QP 15..34"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " min15=" << c.min_qp_15);
    Make({});
    SoftwareEncoderSwitches sw;
    sw.i_op_camera_min_qp_15_ = c.min_qp_15;
    Init(0, 0, sw);
    LineSink log;
    const size_t mark = Mark();
    ASSERT_EQ(Encode(c.w, c.h), 0);
    EXPECT_EQ(Since(mark, "QP"), c.qp);
    EXPECT_EQ(log.Count("vurava re-set minqp according to resolution"), c.logs);
  }
}

// The table number chooses how size maps to a preset: 1280x720 gives 0 in table 1 and 1 in table
// 2. Without a table, sizes up to 480x270 get 2 and larger ones the default, which is the switch
// minus one, so 0 means -1 and 2 means 1.
TEST_F(RuzuR264AdaptationTest, PresetBySize) {
  struct Case {
    int32_t table;
    uint8_t default_plus_one;
    int w, h;
    int32_t preset;
    bool small_log;
  } cases[] = {
      {1, 0, 640, 360, 1, false},  {1, 0, 960, 540, 1, false},  {1, 0, 1280, 720, 0, false},
      {1, 0, 480, 270, 2, false},  {2, 0, 1280, 720, 1, false}, {2, 0, 1920, 1080, 0, false},
      {2, 0, 960, 540, 2, false},  {0, 0, 480, 270, 2, true},   {0, 0, 640, 480, -1, false},
      {0, 2, 640, 480, 1, false},  {7, 0, 640, 480, -1, false}, {-3, 0, 480, 270, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "table=" << c.table << " " << c.w << "x" << c.h);
    Make({});
    SoftwareEncoderSwitches sw;
    sw.i_op_preset_table_ = c.table;
    sw.i_op_default_preset_plus_one_ = c.default_plus_one;
    // Listens from before Init, so the message about a table number outside 0 to 2 is caught
    // wherever it is logged.
    LineSink log;
    Init(0, 0, sw);
    ASSERT_EQ(Encode(c.w, c.h), 0);
    EXPECT_EQ(encoder_->params_for_testing().iPreset, c.preset);
    EXPECT_EQ(fake_->applied.iPreset, c.preset);
    EXPECT_EQ(log.Count("due to resolution less equal than 480x270"), c.small_log ? 1 : 0);
    EXPECT_EQ(log.Count("taken as 0"), c.table < 0 || c.table > 2 ? 1 : 0);
  }
}

// Going to 1920x1080 turns CABAC off. The entropy mode travels in the full parameter set, so the
// short resolution option must not be used for this change.
TEST_F(RuzuR264AdaptationTest, CabacByResolutionReinitialises) {
  SoftwareEncoderSwitches sw;
  sw.b_op_cabac_by_resolution_ = 1;
  Init(0, 0, sw);
  ASSERT_EQ(Encode(1280, 720), 0);
  ASSERT_EQ(fake_->applied.iEntropyCodingModeFlag, 1);
  const int32_t layers = fake_->applied.iTemporalLayerNum;
  const int sets = fake_->param_sets;
  const size_t mark = Mark();
  ASSERT_EQ(Encode(1920, 1080), 0);
  EXPECT_EQ(fake_->applied.iEntropyCodingModeFlag, 0);
  EXPECT_EQ(encoder_->params_for_testing().iEntropyCodingModeFlag, 0);
  EXPECT_GT(fake_->param_sets, sets);
  EXPECT_TRUE(Since(mark, "SIZE").empty());
  // Whatever layer count was used on the way, the last set applied has to carry the old one again.
  EXPECT_EQ(fake_->applied.iTemporalLayerNum, layers);
  EXPECT_EQ(encoder_->params_for_testing().iPicWidth, 1920);
}

// The load is encode time times frame rate, with 1000 as the full frame interval. 50 ms at 25
// gives 1250, which is slow; 20 ms gives 500, which is fast. Two seconds of slow frames lower the
// preset by one, four seconds of fast frames raise it from 0 to 1.
TEST_F(RuzuR264AdaptationTest, EncodeTimeMovesThePreset) {
  SoftwareEncoderSwitches sw;
  sw.i_op_preset_table_ = 1;
  Init(0, 0, sw);
  ASSERT_EQ(Encode(640, 360), 0);  // the table gives preset 1
  ASSERT_EQ(encoder_->params_for_testing().iPreset, 1);
  EXPECT_EQ(encoder_->enc_fps_for_testing(), 25);
  // 50 ms of 40 ms per frame: slow. The adaptation reads the previous frame.
  fake_->encode_ms = 50;
  // The first of these calls still judges the earlier 0 ms frame, so after 50 calls just 49 slow
  // frames have been counted. The next call makes it 50.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Encode(640, 360), 0);
  EXPECT_EQ(encoder_->params_for_testing().iPreset, 1);
  ASSERT_EQ(Encode(640, 360), 0);
  EXPECT_EQ(encoder_->params_for_testing().iPreset, 0);
  // 20 ms: fast, not very fast.
  fake_->encode_ms = 20;
  // The same delay applies here: 100 fast frames are needed, and the 101st call is the one that
  // sees them.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Encode(640, 360), 0);
  EXPECT_EQ(encoder_->params_for_testing().iPreset, 0);
  ASSERT_EQ(Encode(640, 360), 0);
  EXPECT_EQ(encoder_->params_for_testing().iPreset, 1);
  // Frames in between reset the counts: no further move.
  fake_->encode_ms = 36;  // 900: neither
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Encode(640, 360), 0);
  EXPECT_EQ(encoder_->params_for_testing().iPreset, 1);
}

// Ordinary fast frames lift the preset no higher than 1. Reaching 2 takes 30 seconds of very fast
// frames in a row, 750 at 25 frames per second. The bound of 1000 ends the loop if the preset
// never moves.
TEST_F(RuzuR264AdaptationTest, VeryFastFramesRaiseThePresetToTwo) {
  SoftwareEncoderSwitches sw;
  sw.i_op_preset_table_ = 1;
  Init(0, 0, sw);
  ASSERT_EQ(Encode(640, 360), 0);
  fake_->encode_ms = 10;  // 250: very fast
  int frames = 0;
  while (encoder_->params_for_testing().iPreset != 2 && frames < 1000) {
    ASSERT_EQ(Encode(640, 360), 0);
    ++frames;
  }
  EXPECT_EQ(frames, 30 * 25);
}

// 100 ms at 25 frames per second is far above the slow limit, yet without a preset table no preset
// may be sent.
TEST_F(RuzuR264AdaptationTest, NoAdaptationWithoutTableOrIntraBlockCopy) {
  Init(0, 0);
  ASSERT_EQ(Encode(640, 360), 0);
  const int32_t preset = encoder_->params_for_testing().iPreset;
  fake_->encode_ms = 100;
  const size_t mark = Mark();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Encode(640, 360), 0);
  EXPECT_TRUE(Since(mark, "PRESET").empty());
  EXPECT_EQ(encoder_->params_for_testing().iPreset, preset);
}

TEST_F(RuzuR264AdaptationTest, RaiseTemporalLayers) {
  SoftwareEncoderSwitches sw;
  sw.b_op_raise_temporal_layers_ = 1;
  Init(1, 0, sw);
  LineSink log;
  size_t mark = Mark();
  ASSERT_EQ(Encode(640, 360), 0);
  // The first frame also changes the size, which applies parameters of its own, so just the last
  // set is compared.
  EXPECT_EQ(Since(mark, "PARAMS").back(), "PARAMS tl=3");
  EXPECT_EQ(fake_->applied.iTemporalLayerNum, 3);
  EXPECT_EQ(log.Count("vurava set temporal layer num=3 from 1, due to !1v1 or bad network"), 1);
  mark = Mark();
  ASSERT_EQ(Encode(640, 360), 0);
  // Once three layers are in place the parameters are not applied again; doing so for each frame
  // would rebuild the encoder every time.
  EXPECT_TRUE(Since(mark, "PARAMS").empty());
}

// Picture order counts rise by two per picture, so the delta is half their distance: 20 against 16
// gives 2. They wrap at 65536, which makes 2 against 65534 a distance of 4 as well. A delta above
// 4 is reported as 0 and logged as a recovery picture, and an IDR has none.
TEST_F(RuzuR264AdaptationTest, ReferencePictureIdDelta) {
  struct Case {
    int32_t type;
    int32_t poc, ref_poc;
    uint8_t delta;
    const char* log;
  } cases[] = {
      {VIDEO_FRAME_TYPE_P, 20, 16, 2, nullptr},
      {VIDEO_FRAME_TYPE_P, 2, 65534, 2, ". Poc reached max and re-start"},
      {VIDEO_FRAME_TYPE_P, 26, 16, 0, "RuzuR264 frame encoding ltr recovery frame, ref_pic_id_delta=5"},
      {VIDEO_FRAME_TYPE_P, 24, 16, 4, nullptr},
      {VIDEO_FRAME_TYPE_IDR, 20, 16, 0, nullptr},
      {VIDEO_FRAME_TYPE_P, 0, 4, 0, "ltr recovery frame, ref_pic_id_delta=" },  // wraps far back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.poc << " against " << c.ref_poc);
    Make({});
    Init(0, 0);
    LineSink log;
    RecordingSvcEncoder::Output out;
    out.frame_type = c.type;
    out.poc = c.poc;
    out.ref_poc = c.ref_poc;
    fake_->outputs = {out};
    ASSERT_EQ(Encode(64, 48), 0);
    ASSERT_EQ(callback_.frames.size(), 1u);
    EXPECT_EQ(callback_.frames[0]->ref_picture_id_delta_, c.delta);
    if (c.log) {
      EXPECT_EQ(log.Count(c.log), 1);
    }
    callback_.frames.clear();
  }
}

// The factory offers one format and answers null for other codec types. What it makes is handed
// back to the same factory to be destroyed.
TEST(InternalEncoderFactoryTest, MakesOnlyH264) {
  InternalEncoderFactory factory;
  ASSERT_EQ(factory.GetSupportedFormats().size(), 1u);
  EXPECT_EQ(factory.GetSupportedFormats()[0].codec_type, static_cast<uint32_t>(kVideoCodecH264));
  for (uint32_t type : {0u, 1u, 2u, 4u, 5u}) {
    EXPECT_EQ(factory.CreateVideoEncoder(MakeSupportedFormat(type)), nullptr) << type;
  }
  VideoEncoder* made = factory.CreateVideoEncoder(MakeSupportedFormat(kVideoCodecH264));
  ASSERT_NE(dynamic_cast<RuzuR264EncoderImpl*>(made), nullptr);
  factory.DestroyVideoEncoder(made);
}

}  // namespace
}  // namespace avbase
