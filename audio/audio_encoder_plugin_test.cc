/*
 * Exercises the audio encoder plugin from its bitrate rules to the packets that leave it. A
 * fixture joins the plugin to a recording sink that stands in for the publisher, while an event
 * log collects the codes sent to the engine. Frames cut from one tone go in as data tasks on the
 * plugin's queue, so a test waits for that queue before it reads results. The order Link, InitEnc,
 * Send, UnInitEnc matters, because packets made without a link are dropped and the last ones
 * appear only at UnInitEnc. The closing test swaps the wall clock for a fake one to check the
 * packet rate.
 */
#include "audio/audio_encoder_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_packet.h"
#include "audio/fdkaac_audio_encoder.h"
#include "audio/testing/aac_test_util.h"
#include "audio/testing/fake_aac_library.h"
#include "engine/plugin_factory.h"
#include "foundation/media/lynx_frames.h"
#include "foundation/micro_core.h"
#include "foundation/pusher_msgs.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/utils/time_now.h"

namespace avcore {
namespace {

using audio_test::PrintfLogCapture;

// Time stamp of frame 0 in microseconds; frame i is stamped i * 10000 later, as each frame lasts
// 10 ms.
constexpr int64_t kStartUs = 1'700'000'000'000'000;

// Records what the plugin sends to the engine.
class EventLog {
 public:
  explicit EventLog(MicroCoreHandler& owner) {
    owner.RegisterExternMsgHandler([this](std::shared_ptr<const PluginMsg> msg) {
      if (auto rsp = std::dynamic_pointer_cast<const AudioEncoderStateRsp>(msg)) {
        std::lock_guard<std::mutex> lock(lock_);
        codes_.push_back(rsp->code);
      }
      return 0;
    });
  }
  std::vector<int64_t> codes() {
    // Hands out a copy made under the lock, so a test can compare it while the handler goes on
    // adding codes.
    std::lock_guard<std::mutex> lock(lock_);
    return codes_;
  }

 private:
  std::mutex lock_;
  std::vector<int64_t> codes_;
};

// Stands in for the publisher: records every packet it receives.
class RecordingSink : public PluginInterface {
 public:
  explicit RecordingSink(MicroCoreHandler* owner)
      : PluginInterface(owner, 12, "RecordingSink", "sink", nullptr) {}
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    std::lock_guard<std::mutex> lock(lock_);
    // Data of another type would be stored as a null pointer, so it still counts in
    // packets().size().
    packets_.push_back(std::dynamic_pointer_cast<AudioPacket>(data));
    return 0;
  }
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }

  std::vector<std::shared_ptr<AudioPacket>> packets() {
    // The flush comes before the lock is taken: DataProcess needs the same lock, so waiting for
    // the queue while holding it could never end.
    GetTaskQueue()->Flush(true, true);
    std::lock_guard<std::mutex> lock(lock_);
    return packets_;
  }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<AudioPacket>> packets_;
};

// A factory whose encoders run over the recording library; keeps the
// settings it was asked for.
class RecordingFactory : public avbase::AudioEncoderFactory {
 public:
  avbase::AudioEncoder* Create(const avbase::AudioEncoderConfig& config) override {
    // Recorded before the codec check, so refused requests are in the list too.
    asked.push_back(config);
    if (config.codec_id != avbase::kAudioCodecAac) return nullptr;
    // The plugin takes ownership of the encoder. All encoders share one library object, which is
    // why its open and close counts run on across several InitEnc calls.
    return new avbase::AudioEncoderFdkAAC(library);
  }
  std::shared_ptr<audio_test::FakeAacLibrary> library =
      std::make_shared<audio_test::FakeAacLibrary>();
  std::vector<avbase::AudioEncoderConfig> asked;
};

AudioEncoderSettings Settings(int32_t profile = 2, int32_t channels = 2, int32_t rate = 44100,
                              int32_t bitrate = 128000, int32_t bitstream = 1) {
  AudioEncoderSettings s;
  s.codec_id = 1006;
  s.sample_rate = rate;
  s.channels = channels;
  s.bitrate_bps = bitrate;
  s.aac_profile = profile;
  // This field carries the bitstream type: 1 gives ADTS units, 0 raw ones.
  s.real_time = bitstream;
  return s;
}

std::shared_ptr<lynx::LYNXAudioFrame> Frame(const std::vector<int16_t>& pcm, int index,
                                            int channels = 2, int rate = 44100) {
  // Samples per channel in 10 ms. For index 3 of 44100 Hz stereo the frame starts at value 3 * 441
  // * 2 = 2646 and is stamped 30000 us after the start; pcm has to reach to the end of that frame.
  const int samples = rate / 100;
  return std::make_shared<lynx::LYNXAudioFrame>(audio_test::MakeFrame(
      pcm.data() + static_cast<size_t>(index) * samples * channels, samples, channels, rate,
      kStartUs + index * 10000));
}

class AudioEncoderPluginTest : public testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads factory_ when the plugin calls it, so a test can put in its own factory
    // after SetUp, as long as it does so before InitEnc.
    plugin_ = std::make_shared<AudioEncoderPlugin>(&owner_, 3, [this] { return factory_; });
    ASSERT_EQ(plugin_->CommonInit(), 0);
    ASSERT_EQ(sink_->CommonInit(), 0);
    // Enough tone for 300 frames, so Send accepts indexes up to 299.
    pcm_ = audio_test::Tone(44100, 2, 441 * 300);
  }
  void TearDown() override {
    // Closes an encoder that a test left open, while the plugin is still running. Where the test
    // closed it already this returns an error code, which is ignored.
    plugin_->UnInitEnc(0);
    plugin_->CommonUninit();
    sink_->CommonUninit();
  }
  void Link() {
    ASSERT_EQ(owner_.LinkSourceDest(plugin_, sink_, nullptr), 0);
    // Lets tasks already on the plugin's queue finish before the test goes on to InitEnc and
    // frames.
    plugin_->GetTaskQueue()->Flush(true, false);
  }
  // Posts frames [from, to) as data tasks and waits until they ran.
  void Send(int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_EQ(owner_.SendData(plugin_, Frame(pcm_, i)), 0);
    plugin_->GetTaskQueue()->Flush(false, true);
  }

  MicroCoreHandler owner_;
  // Has to stay below owner_, since members are built in the order of declaration and this one
  // registers its handler with owner_ at once.
  EventLog events_{owner_};
  std::shared_ptr<avbase::AudioEncoderFactory> factory_ =
      std::make_shared<avbase::AudioEncoderFactory>(0);
  std::shared_ptr<AudioEncoderPlugin> plugin_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>(&owner_);
  std::vector<int16_t> pcm_;
};

// The rows sit on both sides of each limit. HE-AAC stereo at 44100 Hz, for example, lifts 27999 to
// 28000, keeps 64000 and cuts 64001 to 64000. At 48000 Hz, or with more than two channels, the
// bitrate stays as it was, though HE-AAC v2 still switches to ADTS.
TEST(AacBitrateRulesTest, KeepTheBitrateInTheProfilesRange) {
  struct Case {
    int32_t aot, ch, sr, br;
    int32_t want_aot, want_br, want_bitstream;
  } cases[] = {
      // HE-AAC v2 mono becomes HE-AAC.
      {29, 1, 44100, 64000, 5, 40000, 0},
      {29, 1, 24000, 7999, 5, 8000, 0},
      // HE-AAC v2 stereo: ADTS and its ranges.
      {29, 2, 32000, 10000, 29, 12000, 1},
      {29, 2, 24000, 7999, 29, 8000, 1},
      {29, 2, 24000, 8000, 29, 8000, 1},
      {29, 2, 24000, 11999, 29, 11999, 1},
      {29, 2, 24000, 12000, 29, 11999, 1},
      {29, 2, 32000, 18000, 29, 17999, 1},
      {29, 2, 44100, 17999, 29, 18000, 1},
      {29, 2, 44100, 18000, 29, 18000, 1},
      {29, 2, 44100, 39998, 29, 39998, 1},
      {29, 2, 44100, 39999, 29, 40000, 1},
      {29, 2, 44100, 50000, 29, 40000, 1},
      {29, 2, 48000, 5000, 29, 5000, 1},
      {29, 3, 44100, 5000, 29, 5000, 1},
      // HE-AAC mono.
      {5, 1, 16000, 7999, 5, 8000, 0},
      {5, 1, 24000, 12000, 5, 11999, 0},
      {5, 1, 32000, 11999, 5, 12000, 0},
      {5, 1, 32000, 18000, 5, 17999, 0},
      {5, 1, 44100, 17999, 5, 18000, 0},
      {5, 1, 44100, 40000, 5, 40000, 0},
      {5, 1, 44100, 40001, 5, 40000, 0},
      {5, 1, 48000, 100000, 5, 100000, 0},
      // HE-AAC stereo.
      {5, 2, 32000, 15999, 5, 16000, 0},
      {5, 2, 32000, 28000, 5, 27999, 0},
      {5, 2, 44100, 27999, 5, 28000, 0},
      {5, 2, 44100, 64000, 5, 64000, 0},
      {5, 2, 44100, 64001, 5, 64000, 0},
      {5, 2, 48000, 200000, 5, 200000, 0},
      {5, 6, 44100, 1000, 5, 1000, 0},
      // Others untouched.
      {2, 1, 44100, 1000, 2, 1000, 0},
      {39, 2, 48000, 999999, 39, 999999, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.aot << "/" << c.ch << "/" << c.sr << "/" << c.br);
    // Each case starts with raw output (0), so a wanted bitstream of 1 can only come from the
    // rules.
    avbase::AudioEncoderConfig config = Settings(c.aot, c.ch, c.sr, c.br, 0);
    ApplyAacBitrateRules(&config);
    EXPECT_EQ(config.aac_profile, c.want_aot);
    EXPECT_EQ(config.bitrate_bps, c.want_br);
    EXPECT_EQ(avbase::BitstreamType(config), c.want_bitstream);
    // The rules may change profile, bitrate and bitstream, but not the channels or the rate the
    // caller's frames have.
    EXPECT_EQ(config.channels, c.ch);
    EXPECT_EQ(config.sample_rate, c.sr);
  }
}

TEST_F(AudioEncoderPluginTest, InitEncMakesTheEncoderWithTheRulesApplied) {
  auto recording = std::make_shared<RecordingFactory>();
  factory_ = recording;
  // HE-AAC v2 with one channel turns into HE-AAC, whose mono limit at 44100 Hz then cuts 64000 to
  // 40000. The checks below follow that pair through the factory, the library and the plugin's own
  // getters.
  ASSERT_EQ(plugin_->InitEnc(Settings(29, 1, 44100, 64000, 0)), 0);
  ASSERT_EQ(recording->asked.size(), 1u);
  EXPECT_EQ(recording->asked[0].aac_profile, 5);
  EXPECT_EQ(recording->asked[0].bitrate_bps, 40000);
  EXPECT_EQ(recording->library->Param(aacshim::AACENC_AOT), 5);
  EXPECT_EQ(recording->library->Param(aacshim::AACENC_BITRATE), 40000);
  EXPECT_EQ(plugin_->applied_settings().aac_profile, 5);
  EXPECT_EQ(plugin_->getAudioEncoderInfo(0), 40000 * 1000);
  // An item number the plugin doesn't know gives 0 rather than an error code.
  EXPECT_EQ(plugin_->getAudioEncoderInfo(7), 0);
  // A second InitEnc closes the first encoder.
  ASSERT_EQ(plugin_->InitEnc(Settings(29, 2, 32000, 10000, 0)), 0);
  EXPECT_EQ(recording->asked[1].bitrate_bps, 12000);
  EXPECT_EQ(avbase::BitstreamType(recording->asked[1]), 1);
  EXPECT_EQ(recording->library->Param(aacshim::AACENC_TRANSMUX), aacshim::TT_MP4_ADTS);
  // One more open than closes means that just the second encoder is alive, so the first was closed
  // and not merely replaced.
  EXPECT_EQ(recording->library->opens, recording->library->closes + 1);
  ASSERT_EQ(plugin_->UnInitEnc(0), 0);
  EXPECT_EQ(recording->library->opens, recording->library->closes);
  EXPECT_TRUE(events_.codes().empty());
}

TEST_F(AudioEncoderPluginTest, InitEncFailures) {
  PrintfLogCapture log;
  AudioEncoderSettings other = Settings();
  other.codec_id = 1000;
  EXPECT_EQ(plugin_->InitEnc(other), 0x10003208);
  EXPECT_EQ(log.Count("init encoder failed, create encoder failed."), 1);
  // Only AAC-LC is encoded: HE profiles fail in the encoder's Init.
  for (int32_t profile : {5, 29, 39}) {
    EXPECT_EQ(plugin_->InitEnc(Settings(profile, 2, 44100, 64000, 0)), 0x10003203) << profile;
  }
  // The log prints the code in decimal: 268448259 is 0x10003203, the value returned above.
  EXPECT_EQ(log.Count("init failure=268448259, and will release"), 3);
  // Still in the reset state.
  EXPECT_EQ(plugin_->DataProcess(Frame(pcm_, 0), nullptr), 0x10003204);
  EXPECT_EQ(plugin_->UnInitEnc(0), 0x10003204);
  EXPECT_EQ(log.Count("audio encoder plugin uninit, failed to uninit audio encoder"), 1);
}

TEST_F(AudioEncoderPluginTest, RawFrameBeforeInitEncIsRefusedAndCountedAsDropped) {
  auto monitor = plugin_->GetTaskQueue()->monitor();
  // Each read returns the change since the previous read of that counter, so these two calls set
  // the starting point and their results are dropped.
  monitor->GetIndexedDelta(kMonitorAudio, kConsumeStateRejected);
  monitor->GetIndexedDelta(kMonitorAudio, kConsumeStateNormal);
  EXPECT_EQ(plugin_->DataProcess(Frame(pcm_, 0), nullptr), 0x10003204);
  // The code returned to the caller also goes to the engine as an event.
  EXPECT_EQ(events_.codes(), std::vector<int64_t>{0x10003204});
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorAudio, kConsumeStateRejected), 1);
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorAudio, kConsumeStateNormal), 0);
  // Once initialised, frames count as consumed.
  ASSERT_EQ(plugin_->InitEnc(Settings()), 0);
  Send(0, 1);
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorAudio, kConsumeStateNormal), 1);
  // Zero although one frame was rejected earlier, because the read above already took that one.
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorAudio, kConsumeStateRejected), 0);
}

TEST_F(AudioEncoderPluginTest, WrongDataIsRefusedWithItsPointerLogged) {
  PrintfLogCapture log;
  // Three kinds of bad input follow: data of another type, no data at all, and an audio frame that
  // wraps nothing. They share one code, and each sends its own event.
  auto packet = std::make_shared<AudioPacket>(4);
  EXPECT_EQ(plugin_->DataProcess(packet, nullptr), 0x10003205);
  char text[64];
  // The expected text is built with %p as well, since the way a pointer prints depends on the C
  // library.
  snprintf(text, sizeof(text), "data=%p", static_cast<void*>(packet.get()));
  EXPECT_EQ(log.Count(std::string("data process failure, invalid param, ") + text), 1);
  EXPECT_EQ(plugin_->DataProcess(nullptr, nullptr), 0x10003205);
  EXPECT_EQ(plugin_->DataProcess(std::make_shared<lynx::LYNXAudioFrame>(nullptr), nullptr),
            0x10003205);
  EXPECT_EQ(events_.codes(), (std::vector<int64_t>{0x10003205, 0x10003205, 0x10003205}));
}

TEST_F(AudioEncoderPluginTest, PacketsGoOutOnTheLinkAndStopFlushesTheRest) {
  Link();
  ASSERT_EQ(plugin_->InitEnc(Settings(2, 2, 44100, 128000, 1)), 0);
  EXPECT_EQ(plugin_->getAudioEncoderInfo(0), 128000 * 1000);
  const int frames = 57;  // 25137 samples
  Send(0, frames);
  // Counted before the stop, to show below that UnInitEnc itself sends the packets the encoder was
  // still holding.
  const size_t before_stop = sink_->packets().size();
  ASSERT_EQ(plugin_->UnInitEnc(0), 0);
  const auto packets = sink_->packets();
  EXPECT_GT(packets.size(), before_stop);
  ASSERT_GE(packets.size(), 2u);
  const auto& conf = packets[0];
  EXPECT_EQ(conf->frame_type, 10u);
  EXPECT_EQ(conf->type, kPluginDataEncodedAudio);
  ASSERT_EQ(conf->size, 2);
  // The two bytes are the AAC configuration. Their bits 00010 0100 0010 000 read as object type 2,
  // rate index 4 (44100 Hz) and 2 channels, matching the settings. It has to come first, ahead of
  // the audio units.
  EXPECT_EQ(conf->data[0], 0x12);
  EXPECT_EQ(conf->data[1], 0x10);
  // Every input sample and the codec's delay are in the packets sent.
  EXPECT_EQ(packets.size() - 1, static_cast<size_t>((441 * frames + 1024 + 1023) / 1024));
  for (size_t n = 1; n < packets.size(); ++n) {
    const auto& p = packets[n];
    EXPECT_EQ(p->frame_type, 6u);
    EXPECT_EQ(p->codec, 1001u);
    EXPECT_EQ(p->channels, 2u);
    EXPECT_EQ(p->sample_rate, 44100u);
    EXPECT_EQ(p->frame_tag, 0xFFFFFFFFu);
    // The stamp is worked out from the total sample count, so rounding doesn't add up: packet 2 is
    // at 23219 us and packet 3 at 46439, not 46438.
    EXPECT_EQ(p->pts, kStartUs + static_cast<int64_t>(n - 1) * 1024 * 1000000 / 44100);
    const audio_test::AdtsHeader h = audio_test::ParseAdts(p->data);
    EXPECT_TRUE(h.sync);
    // The length in the ADTS header equals the packet size, so a packet holds exactly one ADTS
    // frame.
    EXPECT_EQ(h.frame_length, p->size);
  }
  EXPECT_TRUE(events_.codes().empty());
}

TEST_F(AudioEncoderPluginTest, WithoutAPublisherPacketsAreDroppedSilently) {
  // Link() is left out on purpose. Neither the frames nor the flush in UnInitEnc may fail or send
  // an event just because nobody receives the packets.
  ASSERT_EQ(plugin_->InitEnc(Settings()), 0);
  Send(0, 20);
  ASSERT_EQ(plugin_->UnInitEnc(0), 0);
  EXPECT_TRUE(events_.codes().empty());
  EXPECT_TRUE(sink_->packets().empty());
}

TEST_F(AudioEncoderPluginTest, BacklogAboveOneHundredReportsCongestionUntilItDrains) {
  Link();
  ASSERT_EQ(plugin_->InitEnc(Settings()), 0);
  std::promise<void> release;
  // A shared_future can be copied into the task's lambda, which a plain std::future can't.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  plugin_->GetTaskQueue()->PostTask(CoreTask::create(
      rtc::Location("Hold", "audio_encoder_plugin_test.cc"), "Hold", kCoreTaskInvoke,
      [&holding, released] {
        holding.set_value();
        released.wait();
      }));
  // Waits until the blocking task is really running. From then on the queue takes nothing else, so
  // the frames posted next pile up to a known count.
  holding.get_future().wait();
  // 103 frames wait: the second and third see more than 100 behind them.
  for (int i = 0; i < 103; ++i) ASSERT_EQ(owner_.SendData(plugin_, Frame(pcm_, i)), 0);
  EXPECT_EQ(plugin_->GetTaskQueue()->GetDataSize(), 103);
  release.set_value();
  // Waits without a flush marker, which would count as waiting data.
  while (plugin_->GetTaskQueue()->GetDataSize() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  plugin_->getAudioEncoderInfo(0);
  // The congestion code 0x10003002 comes once for each frame that finds the backlog too long, the
  // all-clear 0x10003001 once when it has gone down.
  EXPECT_EQ(events_.codes(), (std::vector<int64_t>{0x10003002, 0x10003002, 0x10003001}));
  // No more once drained.
  Send(103, 110);
  EXPECT_EQ(events_.codes().size(), 3u);
}

TEST_F(AudioEncoderPluginTest, NewEncoderEachCycleWithoutLeaks) {
  Link();
  for (int cycle = 0; cycle < 3; ++cycle) {
    // Begins each cycle with a refused profile, to show that a failure neither blocks the next
    // InitEnc nor adds packets to the final count.
    ASSERT_EQ(plugin_->InitEnc(Settings(5, 2, 44100, 64000, 0)), 0x10003203);
    ASSERT_EQ(plugin_->InitEnc(Settings()), 0);
    Send(0, 5);
    ASSERT_EQ(plugin_->UnInitEnc(0), 0);
  }
  // Three streams, each: configuration, then 2205 samples + delay in 4 frames.
  EXPECT_EQ(sink_->packets().size(), 3u * 5u);
}

TEST(AudioEncoderPluginFactoryTest, DefaultFactoryMakesIt) {
  MicroCoreHandler owner;
  engine::PluginFactory factory = engine::MakeDefaultPluginFactory();
  ASSERT_TRUE(factory.audio_encoder);
  auto plugin = factory.audio_encoder(&owner, 3);
  ASSERT_NE(plugin, nullptr);
  // The factory returns the interface type; the cast proves that the real plugin is behind it and
  // not a stub.
  EXPECT_NE(std::dynamic_pointer_cast<AudioEncoderPlugin>(plugin), nullptr);
  // The id passed in becomes part of the queue's name.
  EXPECT_EQ(plugin->GetTaskQueue()->name(), "a_encode3_tid");
}

// The packet rate is counted on the wall clock: the test steps it 10 ms per
// frame and lets each frame's packets out before the next step.
TEST(AudioEncoderPluginIntegrationTest, SteadyRunCountsAboutFortyThreePacketsASecond) {
  rtc::FakeClock clock;
  // The same instant as kStartUs, here in milliseconds, so clock and frame stamps start together.
  clock.SetTimeMillis(1700000000000);
  rtc::ClockInterface* previous = SetTimeNowClockForTesting(&clock);
  MicroCoreHandler owner;
  EventLog events(owner);
  auto plugin = std::make_shared<AudioEncoderPlugin>(&owner, 3);
  auto sink = std::make_shared<RecordingSink>(&owner);
  ASSERT_EQ(plugin->CommonInit(), 0);
  ASSERT_EQ(sink->CommonInit(), 0);
  ASSERT_EQ(owner.LinkSourceDest(plugin, sink, nullptr), 0);
  ASSERT_EQ(plugin->InitEnc(Settings()), 0);
  // Ten frames more than the loop reads.
  const std::vector<int16_t> pcm = audio_test::Tone(44100, 2, 441 * 260);
  for (int i = 0; i < 250; ++i) {
    ASSERT_EQ(owner.SendData(plugin, Frame(pcm, i)), 0);
    // Has to finish before the clock moves on, or packets of this frame could be counted in a
    // later second.
    plugin->GetTaskQueue()->Flush(false, true);
    clock.AdvanceTimeMillis(10);
  }
  // 1024-sample packets at 44100 Hz: 43.07 a second.
  EXPECT_NEAR(plugin->getAudioEncoderInfo(1), 43, 1);
  EXPECT_EQ(plugin->UnInitEnc(0), 0);
  EXPECT_TRUE(events.codes().empty());
  plugin->CommonUninit();
  sink->CommonUninit();
  // Put back only after both plugins are shut down, because the fake clock is a local that ends
  // with this test.
  SetTimeNowClockForTesting(previous);
}

}  // namespace
}  // namespace avcore
