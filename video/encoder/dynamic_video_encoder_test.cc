/*
 * Tests the switching encoder by driving it with a scripted hardware encoder and, for H.264, the
 * real software encoder. The fixture builds a factory around the fake hardware factory, creates
 * and initialises the encoder, then feeds it frames on a fake clock. What happened is read from
 * three places: the calls the fake recorded, the frames and switch events the callback received,
 * and the lines logged. The fake never delivers an encoded frame, so a recorded frame is proof
 * that software produced it. The raw pointer to the fake follows the latest one made and is good
 * only as long as the encoder that holds it.
 */
#include "video/encoder/dynamic_video_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/h264/api/svc_encoder.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/property_database.h"
#include "foundation/rtc_base/time_utils.h"
#include "video/encoder/component/ruzu_r264_encoder.h"
#include "video/encoder/component/video_toolbox_encoder.h"
#include "video/encoder/encoder_test_frames.h"

namespace avbase {
namespace {

// A hardware encoder stand-in: answers option 4 with 1, records the frame
// types it is given and returns scripted results.
class FakeHardwareEncoder : public VideoEncoder {
 public:
  int InitEncode(const VideoCodecSettings*, int) override {
    ++inits;
    return init_result;
  }
  int Release() override {
    ++releases;
    return 0;
  }
  int RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) override {
    // The callback is stored but not called by this class, so pictures encoded here add nothing to
    // the recorder's frames.
    callback_ = callback;
    return 0;
  }
  // Each call is recorded before its result is chosen, so a refused picture still counts in types.
  // Results are used up from the front and then 0 is returned: with {-13}, the first picture fails
  // and later ones succeed.
  int Encode(std::shared_ptr<VideoFrame>, int frame_type) override {
    types.push_back(frame_type);
    if (!encode_results.empty()) {
      const int r = encode_results.front();
      encode_results.erase(encode_results.begin());
      return r;
    }
    return 0;
  }
  int Flush() override { return 0; }
  std::vector<int> GetSupportedBufferTypes() override { return {0, 15}; }
  int SetRates(uint32_t bitrate_bps, uint32_t) override {
    rates.push_back(bitrate_bps);
    return 0;
  }
  int SetOption(std::shared_ptr<VideoEncoderOptionBase> option) override {
    options.push_back(option->id);
    return 0;
  }
  int GetOption(std::shared_ptr<VideoEncoderOptionBase> option) override {
    // Only this option is answered; for any other id the value stays as the caller set it, and the
    // call still returns 0.
    if (option->id == kOptionIsHardware) option->value = 1;
    return 0;
  }

  // Set this after the encoder is created and before InitEncode, which returns it on every call
  // until it is changed.
  int init_result = 0;
  int inits = 0;
  int releases = 0;
  std::vector<int> encode_results;
  std::vector<int> types;
  std::vector<uint32_t> rates;
  // Ids only, in the order received; the option values are not kept.
  std::vector<uint32_t> options;
  VideoEncoderCallback* callback_ = nullptr;
};

// Hands each new fake to the test through the pointer given at construction, since the test does
// not otherwise see the object being made. The flags are read on each creation, so a test can
// change them between encoders.
class FakeHardwareFactory : public VideoEncoderFactory {
 public:
  explicit FakeHardwareFactory(FakeHardwareEncoder** made) : made_(made) {
    formats_.push_back(MakeSupportedFormat(kVideoCodecH264));
  }
  VideoEncoder* CreateVideoEncoder(const VideoEncoderFormat& format) override {
    // A refusal leaves the test's pointer as it was, so it may still name an earlier encoder.
    // Tests that check whether one was made set it to null first.
    if (refuse || (format.codec_type == kVideoCodecH265 && !hevc)) return nullptr;
    auto* e = new FakeHardwareEncoder();
    *made_ = e;
    return e;
  }
  const std::vector<VideoEncoderFormat>& GetSupportedFormats() override { return formats_; }
  bool refuse = false;
  bool hevc = false;  // makes H.265 encoders too

 private:
  FakeHardwareEncoder** made_;
  std::vector<VideoEncoderFormat> formats_;
};

// Keeps what the encoder reports, across all encoders made in one test. A test that counts from a
// certain point has to clear the vectors itself.
class Recorder : public VideoEncoderCallback {
 public:
  int OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) override {
    frames.push_back(frame);
    return 0;
  }
  void OnEvent(std::shared_ptr<VideoEncoderEventBase> event) override {
    // The type is checked first because the static cast does not verify the event's real class.
    // The event is copied by value, so later checks do not depend on the sender's object.
    if (event->type == kEventImpSwitch) switches.push_back(*std::static_pointer_cast<VideoEncoderEventImpSwitch>(event));
  }
  std::vector<std::shared_ptr<EncodedVideoFrame>> frames;
  std::vector<VideoEncoderEventImpSwitch> switches;
};

// The real software encoder's object, watched: counts how often one is made
// and records the bit rates and QP ranges set on it.
class WatchedSvcEncoder : public ISVCEncoder {
 public:
  WatchedSvcEncoder(ISVCEncoder* real, std::vector<std::string>* log) : real_(real), log_(log) {}
  // The wrapper owns the real encoder and destroys it with the library's own function. That is why
  // the destroy function installed by the test only has to delete the wrapper.
  ~WatchedSvcEncoder() override { VaroDestroySVCEncoder(real_); }
  int32_t Initialize(const SEncParamBase* p) override { return real_->Initialize(p); }
  int32_t InitializeExt(const SEncParamExt* p) override { return real_->InitializeExt(p); }
  int32_t GetDefaultParams(SEncParamExt* p) override { return real_->GetDefaultParams(p); }
  int32_t Uninitialize() override { return real_->Uninitialize(); }
  int32_t EncodeFrame(const SSourcePicture* pic, SFrameBSInfo* info) override {
    return real_->EncodeFrame(pic, info);
  }
  int32_t EncodeParameterSets(SFrameBSInfo* info) override { return real_->EncodeParameterSets(info); }
  int32_t ForceIntraFrame(bool idr, int32_t layer) override { return real_->ForceIntraFrame(idr, layer); }
  // Notes bit rate and QP range as text, such as "bitrate 350000" or "qp 23-39", then passes every
  // option on unchanged, so the real encoder behaves as it would unwatched. Values given through
  // Initialize or InitializeExt are not noted.
  int32_t SetOption(ENCODER_OPTION id, void* option) override {
    if (id == ENCODER_OPTION_BITRATE)
      log_->push_back("bitrate " + std::to_string(static_cast<SBitrateInfo*>(option)->iBitrate));
    if (id == ENCODER_OPTION_MINMAX_QP) {
      const auto* qp = static_cast<SMinMaxQp*>(option);
      log_->push_back("qp " + std::to_string(qp->iMinQp) + "-" + std::to_string(qp->iMaxQp));
    }
    return real_->SetOption(id, option);
  }
  int32_t GetOption(ENCODER_OPTION id, void* option) override { return real_->GetOption(id, option); }

 private:
  ISVCEncoder* real_;
  std::vector<std::string>* log_;
};

using testing_frames::BlankI420;
using testing_frames::LineSink;

// Makes a picture whose luma depends on its time, so successive frames differ. At 5000 ms the
// first pixel is 5000 & 0xFF = 136, and 40 ms later it is 176. The fill treats luma as w * h bytes
// in a row, without padding between lines.
std::shared_ptr<VideoFrame> I420Frame(int w, int h, int64_t time_ms) {
  auto frame = BlankI420(w, h);
  uint8_t* y = frame->MutableDataY();
  for (int i = 0; i < w * h; ++i) y[i] = static_cast<uint8_t>((i * 7 + time_ms) & 0xFF);
  frame->time_ms_ = time_ms;
  // Both time fields describe the same instant, in milliseconds and in microseconds.
  frame->time_us_ = time_ms * 1000;
  return frame;
}

// The bit rates here are in kbit/s, whereas SetRates takes bit/s: the start rate of 300 equals
// 300000 there. The codec is H.264, so tests of H.265 overwrite codec_type before initialising.
VideoCodecSettings Settings() {
  VideoCodecSettings s;
  s.width = 64;
  s.height = 64;
  s.start_bitrate_kbps = 300;
  s.max_bitrate_kbps = 400;
  s.max_framerate = 25;
  s.key_frame_interval_s = 2;
  s.codec.codec_type = kVideoCodecH264;
  s.codec.h264_profile = 5;
  return s;
}

// Holds one encoder at a time together with all it uses. encoder_ is declared last and so would be
// destroyed first, ahead of the recorder and the factory it points to; TearDown already drops it
// earlier.
class DynamicVideoEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetTimeMillis(5000);
    // The property database is one instance for the whole process, so a background state left by
    // another test would carry over. It is cleared both before and after each test.
    SetBackground(false);
    auto hardware = std::make_unique<FakeHardwareFactory>(&hardware_);
    // The pointer is taken before the move, because the unique_ptr is empty afterwards. It lets a
    // test change the refuse and hevc flags while the factory is in use.
    hardware_factory_ = hardware.get();
    factory_ = std::make_unique<DynamicVideoEncoderFactory>(std::move(hardware));
  }
  void TearDown() override {
    encoder_.reset();
    SetBackground(false);
  }
  static void SetBackground(bool on) { rtc::PropertyDatabase::Instance()->SetBool(true, "app.bBackground", on); }
  // Creates, registers and initialises, in that order, so the callback is in place before any
  // picture. An empty dynamic string leaves the parameter out altogether. The assertions end only
  // this helper on failure, not the test that called it.
  void Make(uint32_t prefer_hardware, const std::string& dynamic = "true", uint8_t background_flag = 0) {
    VideoEncoderFormat format = MakeSupportedFormat(kVideoCodecH264);
    format.prefer_hardware = prefer_hardware;
    if (!dynamic.empty()) format.params["enable_dynamic"] = dynamic;
    // The static cast relies on the factory returning a DynamicVideoEncoder, which the factory
    // test at the end checks. The new encoder is made before reset deletes the previous one, and
    // hardware_ by then points to the new fake.
    encoder_.reset(static_cast<DynamicVideoEncoder*>(factory_->CreateVideoEncoder(format)));
    ASSERT_EQ(encoder_->RegisterEncodeCompleteCallback(&recorder_), 0);
    VideoCodecSettings s = Settings();
    s.background_switch_to_software = background_flag;
    ASSERT_EQ(encoder_->InitEncode(&s, 1), 0);
  }
  int Encode(int type = 2) {
    const int r = encoder_->Encode(I420Frame(64, 64, rtc::TimeMillis()), type);
    // 40 ms is one frame interval at the 25 frames per second in Settings, so every picture gets a
    // later time than the one before.
    clock_.AdvanceTimeMillis(40);
    return r;
  }
  // Only states the wish; the tests look for its effect after the next Encode. The call is
  // expected to succeed even where no switch can follow, as with switching disabled.
  void Want(int64_t type) {
    ASSERT_EQ(encoder_->SetOption(std::make_shared<VideoEncoderOptionBase>(kOptionWantedImplementation, type)), 0);
  }
  int64_t IsHardware() {
    // Starts at -1, which is neither answer, so an option nobody filled in cannot pass for
    // software (0) or hardware (1).
    auto option = std::make_shared<VideoEncoderOptionBase>(kOptionIsHardware, -1);
    EXPECT_EQ(encoder_->GetOption(option), 0);
    return option->value;
  }

  rtc::ScopedFakeClock clock_;
  FakeHardwareEncoder* hardware_ = nullptr;
  FakeHardwareFactory* hardware_factory_ = nullptr;
  std::unique_ptr<DynamicVideoEncoderFactory> factory_;
  Recorder recorder_;
  std::unique_ptr<DynamicVideoEncoder> encoder_;
};

TEST_F(DynamicVideoEncoderTest, HardwarePreferredWithSwitchingMakesBoth) {
  Make(1);
  EXPECT_TRUE(encoder_->dynamic_for_testing());
  ASSERT_NE(encoder_->software_for_testing(), nullptr);
  ASSERT_NE(encoder_->hardware_for_testing(), nullptr);
  EXPECT_NE(dynamic_cast<RuzuR264EncoderImpl*>(encoder_->software_for_testing()), nullptr);
  EXPECT_EQ(encoder_->current_for_testing(), encoder_->hardware_for_testing());
  EXPECT_EQ(IsHardware(), 1);
  EXPECT_EQ(hardware_->inits, 1);
  // Rates and options reach both; option 3 only the hardware encoder.
  EXPECT_EQ(encoder_->SetRates(500000, 25), 0);
  EXPECT_EQ(hardware_->rates, std::vector<uint32_t>{500000});
  EXPECT_EQ(encoder_->SetOption(std::make_shared<VideoEncoderOptionBase>(kOptionHardwareOnly, 1)), 0);
  EXPECT_EQ(encoder_->SetOption(std::make_shared<VideoEncoderOptionBase>(77, 1)), 0);
  EXPECT_EQ(hardware_->options, (std::vector<uint32_t>{kOptionHardwareOnly, 77}));
  // This is the fake's own list, which shows that the answer comes from the hardware encoder while
  // it is current.
  EXPECT_EQ(encoder_->GetSupportedBufferTypes(), (std::vector<int>{0, 15}));
  // Software only without switching: no hardware encoder is made.
  hardware_ = nullptr;
  Make(0, "false");
  // The pointer was set to null just before, so it can be null here only if the fake factory was
  // not used to make an encoder.
  EXPECT_EQ(hardware_, nullptr);
  EXPECT_EQ(IsHardware(), 0);
}

TEST_F(DynamicVideoEncoderTest, OnlyExactlyTrueEnablesSwitching) {
  // Near misses in case, trailing space and number form: the parameter is compared exactly,
  // without trimming or conversion.
  for (const char* value : {"TRUE", "true ", "1"}) {
    SCOPED_TRACE(value);
    Make(1, value);
    EXPECT_FALSE(encoder_->dynamic_for_testing());
    Want(0);
    ASSERT_EQ(Encode(), 0);
    EXPECT_EQ(IsHardware(), 1);
    // The picture reached the hardware encoder with its type 2 untouched, so the wish for software
    // neither moved it nor forced a key frame.
    EXPECT_EQ(hardware_->types, std::vector<int>{2});
    EXPECT_TRUE(recorder_.switches.empty());
  }
}

TEST_F(DynamicVideoEncoderTest, WantedTypeSwitchesWithAKeyFrame) {
  Make(1);
  ASSERT_EQ(Encode(), 0);
  Want(0);
  ASSERT_EQ(Encode(), 0);
  EXPECT_EQ(IsHardware(), 0);
  ASSERT_EQ(recorder_.switches.size(), 1u);
  // Direction 1 reports a move to software, and 0 a move to hardware.
  EXPECT_EQ(recorder_.switches[0].direction, 1);
  EXPECT_FALSE(recorder_.switches[0].is_fallback);
  EXPECT_TRUE(recorder_.switches[0].cached_hardware_encoder);
  EXPECT_EQ(recorder_.switches[0].result, 0);
  // Two pictures were encoded but one frame arrived, because the first went to the fake, which
  // delivers none. That one frame is the first from software and has to be a key frame, as the two
  // encoders share no reference pictures.
  ASSERT_EQ(recorder_.frames.size(), 1u);
  EXPECT_TRUE(recorder_.frames[0]->IsKeyFrame());
  ASSERT_EQ(Encode(), 0);
  ASSERT_EQ(recorder_.frames.size(), 2u);
  EXPECT_FALSE(recorder_.frames[1]->IsKeyFrame());

  Want(1);
  ASSERT_EQ(Encode(), 0);
  EXPECT_EQ(IsHardware(), 1);
  // The caller asked for type 2 both times. The second became 1, a key frame request, because it
  // was the first picture after the switch back.
  EXPECT_EQ(hardware_->types, (std::vector<int>{2, 1}));
  ASSERT_EQ(recorder_.switches.size(), 2u);
  EXPECT_EQ(recorder_.switches[1].direction, 0);
  EXPECT_FALSE(recorder_.switches[1].is_fallback);

  // Back to software again: the software encoder, which already ran, makes a key frame.
  Want(0);
  ASSERT_EQ(Encode(), 0);
  ASSERT_EQ(recorder_.frames.size(), 3u);
  EXPECT_TRUE(recorder_.frames[2]->IsKeyFrame());
  EXPECT_EQ(recorder_.switches.size(), 3u);
}

TEST_F(DynamicVideoEncoderTest, BackgroundLeavesTheHardwareEncoderOnlyWithTheFlag) {
  // With the flag set, the background state alone moves the encoder: no wanted type is given here,
  // and returning to the foreground brings the hardware encoder back on the next picture.
  Make(1, "true", 1);
  SetBackground(true);
  ASSERT_EQ(Encode(), 0);
  EXPECT_EQ(IsHardware(), 0);
  ASSERT_EQ(recorder_.switches.size(), 1u);
  EXPECT_EQ(recorder_.switches[0].direction, 1);
  SetBackground(false);
  ASSERT_EQ(Encode(), 0);
  EXPECT_EQ(IsHardware(), 1);
  ASSERT_EQ(recorder_.switches.size(), 2u);
  EXPECT_EQ(recorder_.switches[1].direction, 0);
  // The hardware encoder saw only the picture after the return, as a key frame. The background
  // picture went straight to software without being tried here first.
  EXPECT_EQ(hardware_->types, std::vector<int>{1});

  recorder_.switches.clear();
  Make(1, "true", 0);
  SetBackground(true);
  ASSERT_EQ(Encode(), 0);
  EXPECT_EQ(IsHardware(), 1);
  EXPECT_TRUE(recorder_.switches.empty());
}

TEST_F(DynamicVideoEncoderTest, HardwareFailureFallsBackForGood) {
  Make(1);
  // One scripted failure is enough. The same picture is then encoded by software, so Encode
  // returns 0 and the caller loses nothing.
  hardware_->encode_results = {-13};
  ASSERT_EQ(Encode(), 0);  // re-encoded by software
  EXPECT_EQ(IsHardware(), 0);
  EXPECT_TRUE(encoder_->fallen_back_for_testing());
  ASSERT_EQ(recorder_.frames.size(), 1u);
  ASSERT_EQ(recorder_.switches.size(), 1u);
  EXPECT_EQ(recorder_.switches[0].direction, 1);
  EXPECT_TRUE(recorder_.switches[0].is_fallback);
  // A result of 1 marks a failure of the hardware encoder; the ordinary switch in the earlier test
  // reports 0.
  EXPECT_EQ(recorder_.switches[0].result, 1);
  Want(1);
  ASSERT_EQ(Encode(), 0);
  EXPECT_EQ(IsHardware(), 0);
  // Still one call: after the fallback the hardware encoder is not even tried, though it is wanted
  // and would now succeed.
  EXPECT_EQ(hardware_->types.size(), 1u);
  EXPECT_EQ(recorder_.frames.size(), 2u);
  // Release and a new initialisation pick the hardware encoder again.
  EXPECT_EQ(encoder_->Release(), 0);
  EXPECT_FALSE(encoder_->fallen_back_for_testing());
  VideoCodecSettings s = Settings();
  ASSERT_EQ(encoder_->InitEncode(&s, 1), 0);
  EXPECT_EQ(IsHardware(), 1);
  ASSERT_EQ(Encode(), 0);
  EXPECT_EQ(hardware_->types.size(), 2u);
}

TEST_F(DynamicVideoEncoderTest, HardwareFailureOnTheSwitchBack) {
  Make(1);
  Want(0);
  ASSERT_EQ(Encode(), 0);
  // Drops the event of the first, wanted switch to software, so that the indexes below count only
  // what the failed return produces.
  recorder_.switches.clear();
  Want(1);
  hardware_->encode_results = {-13};
  ASSERT_EQ(Encode(), 0);
  EXPECT_EQ(IsHardware(), 0);
  EXPECT_TRUE(encoder_->fallen_back_for_testing());
  // One Encode call gives two events: first the attempted switch to hardware with its failure,
  // then the fallback. Both carry direction 0, so is_fallback is what tells them apart.
  ASSERT_EQ(recorder_.switches.size(), 2u);
  EXPECT_EQ(recorder_.switches[0].direction, 0);
  EXPECT_FALSE(recorder_.switches[0].is_fallback);
  EXPECT_EQ(recorder_.switches[0].result, 1);
  EXPECT_EQ(recorder_.switches[1].direction, 0);
  EXPECT_TRUE(recorder_.switches[1].is_fallback);
  ASSERT_EQ(recorder_.frames.size(), 2u);
  // Software had already encoded a picture before the failed return, yet its next one is a key
  // frame again.
  EXPECT_TRUE(recorder_.frames[1]->IsKeyFrame());
}

TEST_F(DynamicVideoEncoderTest, FailingHardwareInitialisationUsesSoftware) {
  VideoEncoderFormat format = MakeSupportedFormat(kVideoCodecH264);
  format.prefer_hardware = 1;
  format.params["enable_dynamic"] = "true";
  encoder_.reset(static_cast<DynamicVideoEncoder*>(factory_->CreateVideoEncoder(format)));
  // The fake exists only once the encoder has been created, and its result must be in place before
  // InitEncode. Make does both in one go, so the steps are written out here.
  hardware_->init_result = -13;
  encoder_->RegisterEncodeCompleteCallback(&recorder_);
  VideoCodecSettings s = Settings();
  EXPECT_EQ(encoder_->InitEncode(&s, 1), 0);
  EXPECT_EQ(IsHardware(), 0);
  EXPECT_TRUE(encoder_->fallen_back_for_testing());
  // No hardware encoder at all.
  hardware_factory_->refuse = true;
  encoder_.reset(static_cast<DynamicVideoEncoder*>(factory_->CreateVideoEncoder(format)));
  EXPECT_EQ(encoder_->hardware_for_testing(), nullptr);
  // Without a hardware encoder, initialisation succeeds on software alone, even though hardware is
  // preferred.
  EXPECT_EQ(encoder_->InitEncode(&s, 1), 0);
  EXPECT_EQ(IsHardware(), 0);
}

// With the hardware encoder serving, the software encoder is set up only when
// a switch or a fallback first needs it, then with the settings, rates and
// options given meanwhile (the latest of each); a software-first encoder is
// set up at once.
TEST_F(DynamicVideoEncoderTest, SoftwareEncoderIsSetUpOnFirstUse) {
  int made = 0;
  std::vector<std::string> log;
  // Like Make, but it installs the watching functions between creation and initialisation. They
  // have to be there before InitEncode, because a software-first encoder makes its library object
  // in that call.
  auto create = [&](uint32_t prefer_hardware) {
    VideoEncoderFormat format = MakeSupportedFormat(kVideoCodecH264);
    format.prefer_hardware = prefer_hardware;
    format.params["enable_dynamic"] = "true";
    encoder_.reset(static_cast<DynamicVideoEncoder*>(factory_->CreateVideoEncoder(format)));
    auto* software = dynamic_cast<RuzuR264EncoderImpl*>(encoder_->software_for_testing());
    ASSERT_NE(software, nullptr);
    software->SetEncoderFunctionsForTesting(
        [&](ISVCEncoder** out) {
          ISVCEncoder* real = nullptr;
          if (VaroCreateSVCEncoder(&real) != 0) return 1;
          *out = new WatchedSvcEncoder(real, &log);
          ++made;
          return 0;
        },
        [](ISVCEncoder* e) { delete e; });
    ASSERT_EQ(encoder_->RegisterEncodeCompleteCallback(&recorder_), 0);
    VideoCodecSettings s = Settings();
    ASSERT_EQ(encoder_->InitEncode(&s, 1), 0);
  };
  auto qp = [](int min, int max) {
    // Packs the range into one value, the minimum in the low eight bits and the maximum above
    // them: qp(23, 39) is 23 + 39 * 256 = 10007.
    return std::make_shared<VideoEncoderOptionBase>(0, static_cast<int64_t>(min | (max << 8)));
  };

  create(1);
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(encoder_->software_deferred_for_testing());
  ASSERT_EQ(encoder_->SetRates(350000, 25), 0);
  // Two ranges under the same option id, given while software is still deferred. Only the later
  // one may reach the software encoder, as the log checks below confirm.
  ASSERT_EQ(encoder_->SetOption(qp(21, 41)), 0);
  ASSERT_EQ(encoder_->SetOption(qp(23, 39)), 0);
  ASSERT_EQ(Encode(), 0);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(hardware_->rates, std::vector<uint32_t>{350000});

  Want(0);
  ASSERT_EQ(Encode(), 0);
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(encoder_->software_deferred_for_testing());
  EXPECT_EQ(IsHardware(), 0);
  ASSERT_EQ(recorder_.frames.size(), 1u);
  EXPECT_TRUE(recorder_.frames[0]->IsKeyFrame());
  ASSERT_EQ(recorder_.switches.size(), 1u);
  EXPECT_EQ(recorder_.switches[0].direction, 1);
  // 350000 is the rate from SetRates. The start rate in the settings is 300 kbit/s, so finding
  // this value shows that the stored rate was applied and not just the settings.
  EXPECT_NE(std::find(log.begin(), log.end(), "bitrate 350000"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "qp 23-39"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "qp 21-41"), log.end());
  // Once set up it follows every change at once, on either encoder.
  Want(1);
  ASSERT_EQ(Encode(), 0);
  // Clearing the log means the line looked for next can come only from this SetRates call, made
  // while the hardware encoder is current.
  log.clear();
  ASSERT_EQ(encoder_->SetRates(300000, 25), 0);
  EXPECT_NE(std::find(log.begin(), log.end(), "bitrate 300000"), log.end());

  // Released and set up anew: deferred again; a hardware failure then sets
  // the software encoder up and it encodes the frame.
  ASSERT_EQ(encoder_->Release(), 0);
  VideoCodecSettings s = Settings();
  ASSERT_EQ(encoder_->InitEncode(&s, 1), 0);
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(encoder_->software_deferred_for_testing());
  recorder_.frames.clear();
  hardware_->encode_results = {-13};
  ASSERT_EQ(Encode(), 0);
  // Release gave up the earlier library object, so the fallback has to make a second one. The
  // count had stayed at 1 through the new InitEncode.
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(encoder_->fallen_back_for_testing());
  ASSERT_EQ(recorder_.frames.size(), 1u);

  // Software first: set up at once.
  made = 0;
  create(0);
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(encoder_->software_deferred_for_testing());
  encoder_.reset();  // before `log` and `made` go
}

TEST_F(DynamicVideoEncoderTest, WithoutAnEncoderEverythingFails) {
  // H.265 with no hardware encoder: the software encoder makes only H.264.
  hardware_factory_->refuse = true;
  VideoEncoderFormat format = MakeSupportedFormat(kVideoCodecH265);
  format.prefer_hardware = 1;
  format.params["enable_dynamic"] = "true";
  encoder_.reset(static_cast<DynamicVideoEncoder*>(factory_->CreateVideoEncoder(format)));
  ASSERT_EQ(encoder_->current_for_testing(), nullptr);
  VideoCodecSettings s = Settings();
  EXPECT_EQ(encoder_->InitEncode(&s, 1), -1);
  EXPECT_EQ(encoder_->Encode(I420Frame(64, 64, 0), 2), -1);
  EXPECT_EQ(encoder_->Flush(), -1);
  EXPECT_EQ(encoder_->SetRates(100000, 25), -1);
  EXPECT_EQ(encoder_->GetOption(std::make_shared<VideoEncoderOptionBase>(kOptionIsHardware, 0)), -1);
  EXPECT_EQ(encoder_->RegisterEncodeCompleteCallback(&recorder_), -1);
  // Release succeeds with nothing to release, and stating a wanted type below is accepted too,
  // whereas calls that need an encoder return -1.
  EXPECT_EQ(encoder_->Release(), 0);
  EXPECT_TRUE(encoder_->GetSupportedBufferTypes().empty());
  EXPECT_EQ(encoder_->SetOption(std::make_shared<VideoEncoderOptionBase>(kOptionWantedImplementation, 0)), 0);
}

// H.265 has no software encoder: a hardware encoder that cannot serve a
// picture, or cannot be set up for the stream's size, stays in use and
// encodes the next picture it can; nothing switches to an encoder that does
// not exist.
TEST_F(DynamicVideoEncoderTest, WithoutASoftwareEncoderTheHardwareEncoderStays) {
  hardware_factory_->hevc = true;
  VideoEncoderFormat format = MakeSupportedFormat(kVideoCodecH265);
  format.prefer_hardware = 1;
  format.params["enable_dynamic"] = "true";
  struct Case {
    const char* what;
    int init_result;
    int encode_result;  // of the first picture
    int init_returns;
    int first_returns;
  };
  // The init result -13 is tolerated: InitEncode returns 0 and pictures are still tried. The
  // result -1 is passed to the caller, yet the encoder stays current and encodes. In the first
  // row, the failure of the picture itself is returned.
  const Case cases[] = {
      {"a picture it cannot serve", 0, -13, 0, -13},
      {"a stream size it cannot serve", -13, 0, 0, 0},
      {"settings it refuses", -1, 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    encoder_.reset(static_cast<DynamicVideoEncoder*>(factory_->CreateVideoEncoder(format)));
    ASSERT_EQ(encoder_->software_for_testing(), nullptr);
    ASSERT_NE(encoder_->hardware_for_testing(), nullptr);
    recorder_.switches.clear();
    hardware_->init_result = c.init_result;
    hardware_->encode_results = {c.encode_result};
    ASSERT_EQ(encoder_->RegisterEncodeCompleteCallback(&recorder_), 0);
    VideoCodecSettings s = Settings();
    s.codec.codec_type = kVideoCodecH265;
    EXPECT_EQ(encoder_->InitEncode(&s, 0), c.init_returns);
    EXPECT_EQ(encoder_->current_for_testing(), encoder_->hardware_for_testing());
    EXPECT_EQ(Encode(), c.first_returns);
    EXPECT_EQ(Encode(), 0);
    EXPECT_EQ(Encode(), 0);
    // All three pictures reached the hardware encoder, including the refused one, so a refusal
    // does not stop later attempts.
    EXPECT_EQ(hardware_->types.size(), 3u);
    EXPECT_EQ(IsHardware(), 1);
    EXPECT_FALSE(encoder_->fallen_back_for_testing());
    EXPECT_TRUE(recorder_.switches.empty());
  }
}

// Each refusal of the hardware encoder is logged with what becomes of it:
// with a software encoder of the codec (H.264) the encoder falls back to it;
// without one (HEVC) the hardware encoder stays and a refused picture is lost.
TEST_F(DynamicVideoEncoderTest, EachHardwareRefusalSaysWhatBecomesOfIt) {
  hardware_factory_->hevc = true;
  enum Where { kCreate, kInit, kEncode, kSwitchBack };
  struct Case {
    const char* what;
    uint32_t codec;
    Where where;
    const char* said;
  } cases[] = {
      {"H.264, no hardware encoder", kVideoCodecH264, kCreate,
       "failed to create hardware encoder, fallback to software encoder"},
      {"HEVC, no hardware encoder", kVideoCodecH265, kCreate,
       "failed to create hardware encoder, no software encoder to fall back to"},
      {"H.264, set-up refused", kVideoCodecH264, kInit, "hardware encoder init failed, fallback to software encoder"},
      {"HEVC, set-up refused", kVideoCodecH265, kInit,
       "hardware encoder init failed, error=-13, no software encoder to fall back to, keep the hardware encoder"},
      {"H.264, picture refused", kVideoCodecH264, kEncode, "encode error=-13, fallback to software encoder"},
      {"HEVC, picture refused", kVideoCodecH265, kEncode,
       "encode error=-13, no software encoder to fall back to, keep the hardware encoder, picture lost"},
      {"H.264, picture refused on the switch back", kVideoCodecH264, kSwitchBack,
       "switch to hardware encoder error=-13, fallback to software encoder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool software = c.codec == kVideoCodecH264;
    // A new sink for each case, in place before the encoder is created, because a refused creation
    // is logged at that moment. The counts below therefore cover one case only.
    LineSink log;
    hardware_factory_->refuse = c.where == kCreate;
    // The pointer would otherwise still name the previous case's encoder, and the null check below
    // would prove nothing.
    hardware_ = nullptr;
    VideoEncoderFormat format = MakeSupportedFormat(c.codec);
    format.prefer_hardware = 1;
    format.params["enable_dynamic"] = "true";
    encoder_.reset(static_cast<DynamicVideoEncoder*>(factory_->CreateVideoEncoder(format)));
    ASSERT_EQ(encoder_->software_for_testing() != nullptr, software);
    if (c.where != kCreate) {
      ASSERT_NE(hardware_, nullptr);
      if (c.where == kInit) hardware_->init_result = -13;
      ASSERT_EQ(encoder_->RegisterEncodeCompleteCallback(&recorder_), 0);
      VideoCodecSettings s = Settings();
      s.codec.codec_type = c.codec;
      EXPECT_EQ(encoder_->InitEncode(&s, 1), 0);
      if (c.where == kSwitchBack) {
        // A picture has to go through software first, so that the next one is a real switch back.
        // The failure is scripted only after that, and so meets the first picture offered to
        // hardware.
        Want(0);
        ASSERT_EQ(Encode(), 0);
        Want(1);
      }
      if (c.where != kInit) hardware_->encode_results = {-13};
      // The condition groups as (software or kInit) ? 0 : -13. H.264 always ends with an encoded
      // picture, HEVC after a refused set-up has no picture failure scripted, and only HEVC with a
      // refused picture gives -13.
      EXPECT_EQ(Encode(), software || c.where == kInit ? 0 : -13);
      EXPECT_EQ(IsHardware(), software ? 0 : 1);
    }
    // The expected text must appear exactly once, so a refusal reported twice fails as well as one
    // left out.
    EXPECT_EQ(log.Count(c.said), 1) << log.text;
    // Nothing says the other.
    EXPECT_EQ(log.Count("fallback to software encoder"), software ? 1 : 0);
    EXPECT_EQ(log.Count("no software encoder to fall back to"), software ? 0 : 1);
    // When creation was refused there is no hardware encoder to keep, so that HEVC case must not
    // claim to keep one.
    EXPECT_EQ(log.Count("keep the hardware encoder"), software || c.where == kCreate ? 0 : 1);
  }
  hardware_factory_->refuse = false;
}

TEST(DynamicVideoEncoderFactoryTest, RegistryAndFormats) {
  DynamicVideoEncoderFactory factory;
  EXPECT_EQ(factory.RegisteredTypesForTesting(), (std::vector<int>{1, -1, 0}));
  const auto& formats = factory.GetSupportedFormats();
  ASSERT_EQ(formats.size(), 3u);
  EXPECT_EQ(formats[0].codec_type, static_cast<uint32_t>(kVideoCodecH264));
  EXPECT_EQ(formats[1].codec_type, static_cast<uint32_t>(kVideoCodecH264));
  EXPECT_EQ(formats[2].codec_type, static_cast<uint32_t>(kVideoCodecH265));
  const VideoEncoderFormat h264 = MakeSupportedFormat(kVideoCodecH264);
  struct Case {
    int type;
    bool software;
    bool hardware;
  } cases[] = {{1, false, true}, {-1, true, false}, {0, true, false}, {2, false, false}, {-2, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    LineSink log;
    // CreateRealEncoder returns a plain pointer that the caller must delete, so it goes straight
    // into a unique_ptr.
    std::unique_ptr<VideoEncoder> made(factory.CreateRealEncoder(c.type, h264));
    EXPECT_EQ(dynamic_cast<RuzuR264EncoderImpl*>(made.get()) != nullptr, c.software);
    EXPECT_EQ(dynamic_cast<VideoToolboxEncoder*>(made.get()) != nullptr, c.hardware);
    // Only a registered type is logged.
    EXPECT_EQ(log.Has("factory create real encoder, type=" + std::to_string(c.type)), c.software || c.hardware);
  }
  LineSink log;
  std::unique_ptr<VideoEncoder> dynamic(factory.CreateVideoEncoder(h264));
  // This confirms the class that the fixture's static casts depend on.
  EXPECT_NE(dynamic_cast<DynamicVideoEncoder*>(dynamic.get()), nullptr);
  EXPECT_TRUE(log.Has("factory create video encoder"));
}

}  // namespace
}  // namespace avbase
