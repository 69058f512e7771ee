/*
 * Tests the encoder mostly over a fake library that records parameters and fed samples, so the
 * expected values can be worked out by hand; the last two tests run the default library. The
 * fixture registers a recording handler, and each test then calls Init with its own configuration
 * before it encodes. Frames of 441 samples against a codec frame of 1024 make the buffering
 * visible, since neither divides the other.
 */
#include "audio/fdkaac_audio_encoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/testing/aac_test_util.h"
#include "audio/testing/fake_aac_library.h"

namespace avbase {
namespace {

using audio_test::FakeAacLibrary;
using audio_test::MakeFrame;
using audio_test::PrintfLogCapture;
using audio_test::RecordingHandler;

// Far from zero, so a unit stamped from 0 instead of from the first frame would fail the
// comparisons.
constexpr int64_t kStartUs = 1'700'000'000'000'000;

// Tests change single fields of this before Init. The buffered default matters to most of them:
// nothing reaches the library until 1024 samples are gathered.
AudioEncoderConfig Config(int rate = 44100, int channels = 2) {
  AudioEncoderConfig c;
  c.codec_id = kAudioCodecAac;
  c.sample_rate = rate;
  c.channels = channels;
  c.bitrate_bps = 128000;
  c.aac_profile = 2;
  return c;  // raw, buffered, no delay compensation
}

// The encoder keeps a plain pointer to handler_, which is destroyed first. That works because the
// encoder's destructor closes the handle without delivering anything.
class AacEncoderTest : public testing::Test {
 protected:
  void SetUp() override {
    encoder_.RegisterCallback(&handler_);
    // Enough for 40 frames, so EncodeFrame takes indexes 0 to 39.
    pcm_ = audio_test::Tone(44100, 2, 441 * 40);
  }
  // Encodes 10 ms frame `i` (441 samples, 1764 bytes) stamped 10 ms apart.
  int32_t EncodeFrame(int i) {
    // The step is 882 values, 441 samples for each of two channels.
    auto frame = MakeFrame(pcm_.data() + i * 882, 441, 2, 44100, kStartUs + i * 10000);
    return encoder_.Encode(frame.get());
  }

  std::shared_ptr<FakeAacLibrary> lib_ = std::make_shared<FakeAacLibrary>();
  AudioEncoderFdkAAC encoder_{lib_};
  RecordingHandler handler_;
  std::vector<int16_t> pcm_;
};

TEST_F(AacEncoderTest, SetsTheLibraryUpInOrder) {
  AudioEncoderConfig c = Config();
  BitstreamType(c) = 1;
  ASSERT_EQ(encoder_.Init(&c), 0);
  using namespace aacshim;
  // The order is compared too. No SBR entry appears, because that parameter is sent for profile 39
  // only.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {AACENC_BITRATE, 128000}, {AACENC_SAMPLERATE, 44100}, {AACENC_AOT, 2},
      {AACENC_TRANSMUX, TT_MP4_ADTS}, {AACENC_SIGNALING_MODE, 2}, {AACENC_CHANNELMODE, 2},
      {AACENC_CHANNELORDER, 1}, {AACENC_AFTERBURNER, 1}};
  EXPECT_EQ(lib_->params, expected);
  EXPECT_EQ(lib_->channels, 2u);
  EXPECT_EQ(encoder_.info().frameLength, 1024u);
}

TEST_F(AacEncoderTest, AccumulatesTenMillisecondFramesIntoCodecFrames) {
  AudioEncoderConfig c = Config();
  ASSERT_EQ(encoder_.Init(&c), 0);
  ASSERT_EQ(EncodeFrame(0), 0);
  // Sized on the first frame: 1024 / 441 + 1 = 3 frames of 1764 bytes.
  EXPECT_EQ(encoder_.accumulation_capacity(), 5292);
  ASSERT_EQ(EncodeFrame(1), 0);
  // Two frames make 882 samples, still short of 1024.
  EXPECT_TRUE(lib_->fed.empty());
  ASSERT_EQ(EncodeFrame(2), 0);  // 1323 samples: 1024, then 299
  EXPECT_EQ(lib_->fed, (std::vector<int>{1024 * 2, 299 * 2}));
  lib_->fed.clear();
  for (int i = 3; i < 6; ++i) ASSERT_EQ(EncodeFrame(i), 0);
  // The library already holds 299 samples, so 725 complete its frame and 598 of the 1323 remain.
  EXPECT_EQ(lib_->fed, (std::vector<int>{725 * 2, 598 * 2}));
  // Nothing lost or reordered on the way.
  EXPECT_EQ(lib_->samples, std::vector<int16_t>(pcm_.begin(), pcm_.begin() + 6 * 882));
}

TEST_F(AacEncoderTest, ConfigurationFirstThenUnitsStampedFromTheSampleCount) {
  // Makes the fake hold one finished frame back, so that Flush has something to bring out.
  lib_->lookahead = 1;
  AudioEncoderConfig c = Config();
  ASSERT_EQ(encoder_.Init(&c), 0);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(EncodeFrame(i), 0);
  ASSERT_GE(handler_.units.size(), 10u);
  const auto& conf = handler_.units[0];
  EXPECT_EQ(conf->frame_count_, kEncodedAudioConfig);
  EXPECT_EQ(conf->pts_us_, 0);
  EXPECT_EQ(conf->duration_us_, 0);
  ASSERT_EQ(conf->size_, 2u);
  // The AudioSpecificConfig for this setup: five bits for object type 2, four for rate index 4
  // (44100 Hz) and four for 2 channels give 0x12 0x10.
  EXPECT_EQ(conf->data()[0], 0x12);
  EXPECT_EQ(conf->data()[1], 0x10);
  // Unit 0 is the configuration, so audio unit n sits at index n + 1 and starts n * 1024 samples
  // after the first frame's stamp.
  for (size_t n = 0; n + 1 < handler_.units.size(); ++n) {
    const auto& unit = handler_.units[n + 1];
    EXPECT_EQ(unit->frame_count_, kEncodedAudioFrame);
    EXPECT_EQ(unit->pts_us_, kStartUs + static_cast<int64_t>(n) * 1024 * 1000000 / 44100) << n;
    // 1024 samples last 23219.95 us, cut to whole microseconds.
    EXPECT_EQ(unit->duration_us_, 23219);
    EXPECT_EQ(unit->data()[1], static_cast<uint8_t>(n));
  }
  // 300 ms = 13230 samples: 12 frames made, one held back.
  EXPECT_EQ(handler_.units.size(), 1u + 11u);

  // Flush gives the held frames, 1024 samples apart, then ends.
  ASSERT_EQ(encoder_.Flush(), 0);
  // 12 whole frames take 12288 of the 13230 samples. Flush brings the twelfth, which was held
  // back, and a thirteenth with the last 942.
  ASSERT_EQ(handler_.units.size(), 1u + 13u);
  // The expected step is a difference of two truncated stamps, because a step can be 23219 or
  // 23220 us.
  for (size_t n = 11; n < 13; ++n)
    EXPECT_EQ(handler_.units[n + 1]->pts_us_ - handler_.units[n]->pts_us_,
              (static_cast<int64_t>(n) * 1024 * 1000000 / 44100) -
                  (static_cast<int64_t>(n - 1) * 1024 * 1000000 / 44100));
  // The count of -1 that marks the end of input was the last thing fed.
  EXPECT_EQ(lib_->fed.back(), -1);
}

TEST_F(AacEncoderTest, DelayCompensationMovesTheBaseBack) {
  AudioEncoderConfig c = Config();
  // Turns delay compensation on for this configuration.
  c.fixed6[0] = 1;
  ASSERT_EQ(encoder_.Init(&c), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(EncodeFrame(i), 0);
  // Three frames give 1323 samples, hence one audio unit after the configuration. Its stamp lies
  // 23219 us before the first frame, the fake's delay of 1024 samples.
  ASSERT_EQ(handler_.units.size(), 2u);
  EXPECT_EQ(handler_.units[1]->pts_us_, kStartUs - 1024LL * 1000000 / 44100);
}

TEST_F(AacEncoderTest, UnbufferedFramesGoStraightToTheLibrary) {
  AudioEncoderConfig c = Config();
  // Turns buffering off, so a frame of 441 samples is fed at once although it does not fill a
  // codec frame.
  c.fixed6[1] = 0;
  ASSERT_EQ(encoder_.Init(&c), 0);
  ASSERT_EQ(EncodeFrame(0), 0);
  EXPECT_EQ(lib_->fed, std::vector<int>{882});
  // A null frame is accepted without error and feeds nothing.
  EXPECT_EQ(encoder_.Encode(nullptr), 0);
  EXPECT_EQ(lib_->fed, std::vector<int>{882});
}

TEST_F(AacEncoderTest, RefusedConfigurationStopsEncodingUntilAccepted) {
  AudioEncoderConfig c = Config();
  ASSERT_EQ(encoder_.Init(&c), 0);
  handler_.refuse_config = true;
  // Each call offers the configuration again and stops there, so these four frames are neither
  // buffered nor used for the time base.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(EncodeFrame(i), 0x10003204);
  EXPECT_EQ(handler_.refused, 4);
  EXPECT_TRUE(lib_->fed.empty());
  EXPECT_EQ(encoder_.accumulation_capacity(), 0);
  handler_.refuse_config = false;
  for (int i = 4; i < 7; ++i) EXPECT_EQ(EncodeFrame(i), 0);
  ASSERT_EQ(handler_.units.size(), 2u);
  EXPECT_EQ(handler_.units[0]->frame_count_, kEncodedAudioConfig);
  // Frame 4 is the first accepted one, so the base is its stamp, 40 ms after the start.
  EXPECT_EQ(handler_.units[1]->pts_us_, kStartUs + 4 * 10000);
}

TEST_F(AacEncoderTest, InitFailures) {
  // setup changes the configuration or the fake just before Init. Result 1 stands for a refused
  // parameter, 0x10003203 for a failed open, initialisation or info call.
  struct Case {
    const char* name;
    std::function<void(AudioEncoderConfig&, FakeAacLibrary&)> setup;
    int32_t result;
    const char* log;
  } cases[] = {
      {"bitstream type 3", [](AudioEncoderConfig& c, FakeAacLibrary&) { BitstreamType(c) = 3; }, 1,
       "unknown AacBitStreamType 3"},
      {"8 channels", [](AudioEncoderConfig& c, FakeAacLibrary&) { c.channels = 8; }, 1,
       "not support channel 8"},
      {"bitrate refused",
       [](AudioEncoderConfig&, FakeAacLibrary& l) { l.refuse[aacshim::AACENC_BITRATE] = FakeAacLibrary::kAnyValue; },
       1, "Unable to set the AACENC_BITRATE mode"},
      {"LATM refused",
       [](AudioEncoderConfig& c, FakeAacLibrary& l) {
         BitstreamType(c) = 2;
         l.refuse[aacshim::AACENC_TRANSMUX] = aacshim::TT_MP4_LATM_MCP1;
       },
       1, "Unable to set the AACENC_TRANSMUX mode"},
      {"open refused",
       [](AudioEncoderConfig&, FakeAacLibrary& l) { l.open_result = aacshim::AACENC_MEMORY_ERROR; },
       0x10003203, "fdk enc_init initial failed, maybe configuration is not proper!"},
      {"initialisation refused",
       [](AudioEncoderConfig&, FakeAacLibrary& l) { l.init_result = aacshim::AACENC_INIT_ERROR; },
       0x10003203, "fdk enc_init initial failed, maybe configuration is not proper!"},
      {"info refused",
       [](AudioEncoderConfig&, FakeAacLibrary& l) { l.info_result = aacshim::AACENC_INIT_ERROR; },
       0x10003203, "fdk enc_init initial failed, maybe configuration is not proper!"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new fake for each case keeps refusals and open counts from leaking into the next one.
    auto lib = std::make_shared<FakeAacLibrary>();
    PrintfLogCapture log;
    {
      AudioEncoderFdkAAC enc(lib);
      enc.RegisterCallback(&handler_);
      AudioEncoderConfig c = Config();
      k.setup(c, *lib);
      EXPECT_EQ(enc.Init(&c), k.result);
      // Exactly one line: Init stops at the first failure instead of logging those that would
      // follow.
      EXPECT_EQ(log.Count(k.log), 1);
      // Nothing stays open, and the encoder is not usable.
      EXPECT_EQ(lib->opens, lib->closes);
      auto frame = MakeFrame(pcm_.data(), 441, 2, 44100, kStartUs);
      EXPECT_EQ(enc.Encode(frame.get()), 0x10003204);
      EXPECT_EQ(enc.Flush(), 0x10003204);
    }
    // Checked again once the encoder is gone, since its destructor must not close a handle that
    // Init has closed already.
    EXPECT_EQ(lib->opens, lib->closes);
  }
}

TEST_F(AacEncoderTest, CallsWithoutHandlerOrHandle) {
  PrintfLogCapture log;
  // Has no handler, so Init returns before it opens the library. encoder_ shares lib_ but is not
  // initialised yet, which is why opens is still 0.
  AudioEncoderFdkAAC bare(lib_);
  AudioEncoderConfig c = Config();
  EXPECT_EQ(bare.Init(&c), 0x10003207);
  EXPECT_EQ(log.Count("encoder widthout work"), 1);
  EXPECT_EQ(lib_->opens, 0);
  auto frame = MakeFrame(pcm_.data(), 441, 2, 44100, kStartUs);
  EXPECT_EQ(bare.Encode(frame.get()), 0x10003204);
  EXPECT_EQ(log.Count("without prepare encoder"), 1);
  EXPECT_EQ(bare.Flush(), 0x10003204);
  EXPECT_EQ(log.Count("AAC Encoder Flush Failed, Encoder Not Exists!"), 1);
  // After Close as well.
  ASSERT_EQ(encoder_.Init(&c), 0);
  EXPECT_EQ(encoder_.Close(), 0);
  EXPECT_EQ(lib_->opens, lib_->closes);
  EXPECT_EQ(encoder_.Encode(frame.get()), 0x10003204);
  EXPECT_EQ(encoder_.Flush(), 0x10003204);
}

TEST_F(AacEncoderTest, LibraryErrorsWhileEncodingAndFlushing) {
  AudioEncoderConfig c = Config();
  ASSERT_EQ(encoder_.Init(&c), 0);
  PrintfLogCapture log;
  ASSERT_EQ(EncodeFrame(0), 0);
  ASSERT_EQ(EncodeFrame(1), 0);
  // Set after two frames that only fill the buffer, so the third is the first to reach the
  // library.
  lib_->encode_result = aacshim::AACENC_ENCODE_ERROR;
  EXPECT_EQ(EncodeFrame(2), 0x10003206);
  // The failing piece is one whole codec frame: 1024 samples for two channels, 2 bytes each.
  EXPECT_EQ(log.Count("fdk-aac encode failure result=96, in.size=4096, in.samples=2048"), 1);
  // The failed block was emptied from the buffer, so Flush goes straight to draining and fails on
  // its first call.
  EXPECT_EQ(encoder_.Flush(), 0x10003206);
  EXPECT_EQ(log.Count("soft AAC Encoder Failed!"), 1);
}

TEST_F(AacEncoderTest, ReinitialisingClosesTheEarlierHandle) {
  AudioEncoderConfig c = Config();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(encoder_.Init(&c), 0);
  EXPECT_EQ(lib_->opens, 3);
  // Each Init closes the handle before it, and the third stays open until the fixture is
  // destroyed.
  EXPECT_EQ(lib_->closes, 2);
}

TEST_F(AacEncoderTest, FactoryMakesTheAacEncoderOnly) {
  AudioEncoderFactory factory(0);
  AudioEncoderConfig c = Config();
  // The factory returns a plain pointer that the caller has to delete.
  std::unique_ptr<AudioEncoder> aac(factory.Create(c));
  EXPECT_NE(dynamic_cast<AudioEncoderFdkAAC*>(aac.get()), nullptr);
  c.codec_id = 1000;
  EXPECT_EQ(factory.Create(c), nullptr);
}

// The encoder over the real library.
TEST(AacEncoderLibraryTest, HeProfilesFailInit) {
  // These profiles pass SetParam and fail only when the library initialises; a refused parameter
  // would give 1 instead of 0x10003203.
  for (int profile : {5, 29, 39}) {
    SCOPED_TRACE(profile);
    PrintfLogCapture log;
    RecordingHandler handler;
    AudioEncoderFdkAAC enc;
    enc.RegisterCallback(&handler);
    AudioEncoderConfig c = Config();
    c.aac_profile = profile;
    c.fixed5 = true;  // SBR for ELD is taken and has no effect
    EXPECT_EQ(enc.Init(&c), 0x10003203);
    EXPECT_EQ(log.Count("fdk enc_init initial failed, maybe configuration is not proper!"), 1);
  }
}

TEST(AacEncoderLibraryTest, FlushEmitsEveryHeldFrameThenEnds) {
  RecordingHandler handler;
  AudioEncoderFdkAAC enc;
  enc.RegisterCallback(&handler);
  AudioEncoderConfig c = Config();
  ASSERT_EQ(enc.Init(&c), 0);
  const int frames = 50;  // 22050 samples
  const std::vector<int16_t> pcm = audio_test::Tone(44100, 2, 441 * frames);
  for (int i = 0; i < frames; ++i) {
    auto frame = MakeFrame(pcm.data() + i * 882, 441, 2, 44100, kStartUs + i * 10000);
    ASSERT_EQ(enc.Encode(frame.get()), 0);
  }
  // Counted before Flush, to show that frames were still held at that point.
  const size_t before = handler.units.size();
  ASSERT_EQ(enc.Flush(), 0);
  ASSERT_GT(handler.units.size(), before);
  // Every input sample and the codec's delay: ceil((22050 + 1024) / 1024) frames.
  EXPECT_EQ(handler.units.size() - 1, static_cast<size_t>((441 * frames + 1024 + 1023) / 1024));
  // Starts at 1 to skip the configuration unit. Units from Encode and from Flush must form one
  // unbroken series of stamps.
  for (size_t n = 1; n < handler.units.size(); ++n) {
    EXPECT_EQ(handler.units[n]->pts_us_, kStartUs + static_cast<int64_t>(n - 1) * 1024 * 1000000 / 44100);
    EXPECT_GT(handler.units[n]->size_, 0u);
  }
  // Nothing is buffered any more, so the first drain call reports the end and Flush returns 0
  // again.
  EXPECT_EQ(enc.Flush(), 0);  // the library stays at end of stream
}

}  // namespace
}  // namespace avbase
