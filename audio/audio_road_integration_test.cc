// The whole audio send road on the virtual I/O unit's clock: the device plugin, the process plugin, the encoder plugin in ADTS form and a
// recording sink in the publisher's place, linked as the engine links them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/audio_device_plugin.h"
#include "audio/audio_encoder_plugin.h"
#include "audio/audio_packet.h"
#include "audio/audio_process_plugin2.h"
#include "audio/testing/aac_test_util.h"
#include "foundation/micro_core.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/services/plugin_id.h"
#include "foundation/task_base_dispatcher.h"
#include "foundation/utils/time_now.h"
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"

namespace avcore {
namespace {

// Takes the publisher's place (its id) and keeps every packet.
class PacketSink : public PluginInterface {
 public:
  explicit PacketSink(MicroCoreHandler* owner)
      : PluginInterface(owner, 12, "PacketSink", "sink", nullptr) {}
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    auto packet = std::dynamic_pointer_cast<AudioPacket>(data);
    if (!packet) return -1;
    std::lock_guard<std::mutex> lock(mu_);
    packets_.push_back(std::move(packet));
    return 0;
  }
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  std::vector<std::shared_ptr<AudioPacket>> packets() {
    GetTaskQueue()->Flush(true, true);
    std::lock_guard<std::mutex> lock(mu_);
    return packets_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<AudioPacket>> packets_;
};

class AudioRoadSerialIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::AudioIo::reset();
    plat::AudioIo::setManualClock(true);
    wall_.SetTimeMillis(1700000000000);
    previous_wall_ = SetTimeNowClockForTesting(&wall_);
    monotonic_.SetTimeMillis(5000000);
    previous_monotonic_ = rtc::SetClockForTesting(&monotonic_);
    plat::AudioIo::Input tone;
    tone.kind = plat::AudioIo::Input::Kind::kSine;
    tone.frequency = 1000;
    tone.dbfs = -10;
    plat::AudioIo::setInput(tone);
    plat::AudioSession::shared().pinSampleRate(44100);
    core_.RegisterExternMsgHandler([](std::shared_ptr<const PluginMsg>) { return 0; });
    TaskBaseDispatcher::Instance()->Start();
  }
  void TearDown() override {
    TaskBaseDispatcher::Instance()->Stop();
    plat::AudioSession::shared().pinSampleRate(std::nullopt);
    plat::AudioIo::reset();
    rtc::SetClockForTesting(previous_monotonic_);
    SetTimeNowClockForTesting(previous_wall_);
  }
  // The road at `rate` Hz and `channels`, set up and linked as the engine
  // does it, capturing.
  void StartRoad(int rate, int channels) {
    process_ = std::make_shared<AudioProcessPlugin2>(&core_, kPluginIdAudioProcess, false);
    device_ = std::make_shared<AudioDevicePlugin>(&core_, kPluginIdAudioDevice);
    encoder_ = std::make_shared<AudioEncoderPlugin>(&core_, kPluginIdAudioEncoder);
    sink_ = std::make_shared<PacketSink>(&core_);
    for (PluginInterface* p : std::initializer_list<PluginInterface*>{
             process_.get(), device_.get(), encoder_.get(), sink_.get()}) {
      ASSERT_EQ(p->CommonInit(), 0);
    }
    ASSERT_EQ(process_->Create(rate, channels), 0);
    ASSERT_EQ(device_->InitDevice(AudioDeviceInitReq{rate, channels, 1, 0, 0}), 0);
    ASSERT_EQ(core_.LinkSourceDest(device_, process_, nullptr), 0);
    AudioEncoderSettings settings;
    settings.sample_rate = rate;
    settings.channels = channels;
    settings.bitrate_bps = 128000;
    settings.aac_profile = 2;
    settings.real_time = 1;  // ADTS
    ASSERT_EQ(encoder_->InitEnc(settings), 0);
    ASSERT_EQ(core_.LinkSourceDest(process_, encoder_, nullptr), 0);
    ASSERT_EQ(core_.LinkSourceDest(encoder_, sink_, nullptr), 0);

    ASSERT_EQ(device_->StartCapture(), 0);
    ASSERT_EQ(process_->Create(rate, channels), 0);
    mic_ = process_->AddAudioSource(AudioProcessPlugin2Interface::kSourceMicrophone, 0);
    ASSERT_GE(mic_, 0);
    device_->ExchangeCaptureSourceId(mic_);
    ASSERT_EQ(device_->AcquirePlayout(AudioDevicePluginInterface::kPlayoutEarBack), 0);
    device_->RegisterAudioTransport(process_->GetAudioTransport());
  }
  // Time passes by 10 ms on both clocks, and the process plugin ticks.
  void Step(bool tick = true) {
    wall_.AdvanceTimeMillis(10);
    monotonic_.AdvanceTimeMillis(10);
    if (tick) process_->RunTickForTesting();
  }
  // Stops capture, closes the road and hands back every packet it made.
  std::vector<std::shared_ptr<AudioPacket>> StopRoad() {
    EXPECT_EQ(device_->StopCapture(), 0);
    device_->ReleasePlayout(AudioDevicePluginInterface::kPlayoutEarBack);
    process_->RemoveAudioSource(device_->capture_source_id());
    device_->RegisterAudioTransport(nullptr);
    EXPECT_EQ(device_->UnInitDevice(), 0);
    EXPECT_EQ(process_->Destroy(), 0);
    // Closing flushes what the encoder still holds onto the link.
    EXPECT_EQ(encoder_->UnInitEnc(0), 0);
    const std::vector<std::shared_ptr<AudioPacket>> packets = sink_->packets();
    core_.UnlinkAll();
    for (PluginInterface* p : std::initializer_list<PluginInterface*>{
             sink_.get(), encoder_.get(), device_.get(), process_.get()}) {
      p->CommonUninit();
    }
    return packets;
  }

  rtc::FakeClock wall_;
  rtc::FakeClock monotonic_;
  rtc::ClockInterface* previous_wall_ = nullptr;
  rtc::ClockInterface* previous_monotonic_ = nullptr;
  MicroCoreHandler core_;
  std::shared_ptr<AudioProcessPlugin2> process_;
  std::shared_ptr<AudioDevicePlugin> device_;
  std::shared_ptr<AudioEncoderPlugin> encoder_;
  std::shared_ptr<PacketSink> sink_;
  int32_t mic_ = -1;
};

TEST_F(AudioRoadSerialIntegrationTest, DeviceToAdtsPacketsOnTheUnitsClock) {
  ASSERT_NO_FATAL_FAILURE(StartRoad(44100, 2));
  // Each cycle's audio, then the process plugin's 10 ms ticks over the time
  // it covers, with the wall and monotonic clocks following the audio.
  plat::AudioIo::tick(1);
  // The source stores interleaved stereo samples.
  const int64_t cycle_ms =
      static_cast<int64_t>(process_->SourceStoredSamplesForTesting(mic_)) / 2 * 1000 / 44100;
  ASSERT_GE(cycle_ms, 10);
  int64_t captured_ms = 0;
  for (;;) {
    captured_ms += cycle_ms;
    for (int64_t step = 0; step < cycle_ms; step += 10) Step();
    // The encoder keeps pace as it does in real time; its queue is bounded.
    encoder_->GetTaskQueue()->Flush(true, true);
    if (captured_ms >= 10000) break;
    plat::AudioIo::tick(1);
  }
  const std::vector<std::shared_ptr<AudioPacket>> packets = StopRoad();

  std::vector<uint8_t> stream;
  std::vector<int64_t> pts;
  for (const auto& packet : packets) {
    if (packet->frame_type != kPacketAudioFrame) continue;
    EXPECT_EQ(packet->channels, 2u);
    EXPECT_EQ(packet->sample_rate, 44100u);
    ASSERT_GE(packet->size, 7);
    const audio_test::AdtsHeader h = audio_test::ParseAdts(packet->data);
    EXPECT_TRUE(h.sync);
    EXPECT_EQ(h.frame_length, packet->size);
    stream.insert(stream.end(), packet->data, packet->data + packet->size);
    pts.push_back(packet->pts);
  }
  // Every 10 ms the process plugin sends holds 441 samples; it and the
  // resampler may keep up to two back, and closing flushes the encoder's rest.
  const int64_t sent_max = captured_ms / 10 * 441;
  const int64_t sent_min = sent_max - 2 * 441;
  ASSERT_GT(pts.size(), 10u);
  // Frame n sits n codec frames after the first, in integer microseconds.
  for (size_t n = 1; n < pts.size(); ++n) {
    ASSERT_EQ(pts[n] - pts[0], static_cast<int64_t>(n) * 1024 * 1000000 / 44100) << n;
  }

  audio_test::TempDir dir;
  const std::string file = dir.File("road.aac");
  audio_test::WriteFile(file, stream);
  const std::string probe = audio_test::RunCommand(
      "ffprobe -v error -f aac -count_packets -show_entries "
      "stream=codec_name,profile,sample_rate,channels,nb_read_packets -of default=nw=1 " + file);
  EXPECT_EQ(audio_test::ProbeValue(probe, "codec_name"), "aac") << probe;
  EXPECT_EQ(audio_test::ProbeValue(probe, "profile"), "LC") << probe;
  EXPECT_EQ(audio_test::ProbeValue(probe, "sample_rate"), "44100") << probe;
  EXPECT_EQ(audio_test::ProbeValue(probe, "channels"), "2") << probe;
  const int probed = std::atoi(audio_test::ProbeValue(probe, "nb_read_packets").c_str());
  EXPECT_EQ(probed, static_cast<int>(pts.size())) << probe;
  EXPECT_GE(static_cast<int64_t>(probed) * 1024, sent_min) << probe;
  EXPECT_LE(static_cast<int64_t>(probed) * 1024, sent_max + 2 * 1024) << probe;

  // The tone, in three half-second windows of the steady part.
  const std::vector<int16_t> decoded = audio_test::Decode("-f aac -i " + file);
  ASSERT_GE(decoded.size() / 2, 44100u * 8);
  double worst_error = 0, worst_margin = 1e9;
  for (int c = 0; c < 2; ++c) {
    const std::vector<double> x = audio_test::Channel(decoded, 2, c);
    for (size_t at : {44100u * 2, 44100u * 5, 44100u * 7}) {
      const std::vector<double> window(x.begin() + at, x.begin() + at + 22050);
      const audio_test::SineFit fit = audio_test::FitSine(window, 44100);
      EXPECT_NEAR(fit.frequency, 1000.0, 1.0) << "channel " << c << " at " << at;
      EXPECT_GE(fit.signal_db - fit.residual_db, 30.0) << "channel " << c << " at " << at;
      worst_error = std::max(worst_error, std::fabs(fit.frequency - 1000.0));
      worst_margin = std::min(worst_margin, fit.signal_db - fit.residual_db);
    }
  }
  std::printf("%d frames for %lld ms of audio, worst tone error %.2f Hz, "
              "residual %.1f dB below\n",
              probed, static_cast<long long>(captured_ms), worst_error, worst_margin);
}

// The stream keeps the microphone's time. Time it lost to an overrun (the
// unit more than 100 ms late) becomes silence as long, so what follows keeps
// its time; process ticks that come late (missed ones are not made up) send
// what the source holds, neither dropping it nor topping up with silence.
// So the stream holds the microphone's cycles and the time it lost, no more,
// as the push tests count it.
TEST_F(AudioRoadSerialIntegrationTest, TheStreamKeepsTheMicrophonesTime) {
  constexpr int kRate = 32000;  // the engine's push
  constexpr int kSamplesPer10Ms = kRate / 100;
  const int cycle_ms =
      static_cast<int>(std::lround(plat::AudioSession::shared().IOBufferDuration() * 1000));
  ASSERT_GT(cycle_ms, 0);
  ASSERT_EQ(cycle_ms % 10, 0);
  struct Case {
    const char* what;
    int lost_ms;       // an overrun a second in loses this
    int late_tick_ms;  // a second in, no process tick for this long
  } cases[] = {
      {"on time", 0, 0},
      {"an overrun loses 300 ms", 300, 0},
      {"process ticks 230 ms late", 0, 230},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(StartRoad(kRate, 1));
    const plat::AudioIo::Stats before = plat::AudioIo::stats();
    // A cycle, then the time it covers in 10 ms steps, for 3 s.
    for (int ms = 0; ms < 3000; ms += cycle_ms) {
      if (ms == 1000 && c.lost_ms > 0) {
        for (int t = 0; t < c.lost_ms; t += 10) Step();
        plat::AudioIo::pauseCallbacks(c.lost_ms);  // the next cycle comes that late
      }
      plat::AudioIo::tick(1);
      for (int t = ms; t < ms + cycle_ms; t += 10) Step(t < 1000 || t >= 1000 + c.late_tick_ms);
      encoder_->GetTaskQueue()->Flush(true, true);
    }
    const std::vector<std::shared_ptr<AudioPacket>> packets = StopRoad();
    const plat::AudioIo::Stats after = plat::AudioIo::stats();
    EXPECT_EQ(after.input_lost_us - before.input_lost_us, c.lost_ms * 1000);
    const int64_t microphone_ms = (after.input_callbacks - before.input_callbacks) * cycle_ms +
                                  (after.input_lost_us - before.input_lost_us) / 1000;

    std::vector<uint8_t> stream;
    int64_t frames = 0;
    for (const auto& packet : packets) {
      if (packet->frame_type != kPacketAudioFrame) continue;
      stream.insert(stream.end(), packet->data, packet->data + packet->size);
      ++frames;
    }
    audio_test::TempDir dir;
    const std::string file = dir.File("road.aac");
    audio_test::WriteFile(file, stream);
    const std::vector<int16_t> decoded = audio_test::Decode("-f aac -i " + file);
    ASSERT_GT(decoded.size(), static_cast<size_t>(kRate));
    // 10 ms windows without the tone (-10 dBFS) between the first and the
    // last with it; the coder smears each edge of a silence by up to a frame.
    std::vector<bool> quiet;
    for (size_t at = 0; at + kSamplesPer10Ms <= decoded.size(); at += kSamplesPer10Ms) {
      int peak = 0;
      for (size_t i = at; i < at + kSamplesPer10Ms; ++i) peak = std::max(peak, std::abs(int{decoded[i]}));
      quiet.push_back(peak < 100);
    }
    const auto first = std::find(quiet.begin(), quiet.end(), false);
    const auto last = std::find(quiet.rbegin(), quiet.rend(), false).base();
    ASSERT_LT(first, last);
    const int64_t quiet_ms = 10 * std::count(first, last, true);
    // AAC frames of 1024 samples: every sample the microphone's time holds
    // (the source keeps a block back), and the encoder's last frame filled up.
    const int64_t expected = microphone_ms * kSamplesPer10Ms / 10;
    std::printf("%s: %lld frames for %lld ms of the microphone's time, %lld ms of it lost; "
                "%lld ms quiet in the stream\n",
                c.what, static_cast<long long>(frames), static_cast<long long>(microphone_ms),
                static_cast<long long>(c.lost_ms), static_cast<long long>(quiet_ms));
    EXPECT_GE(quiet_ms, c.lost_ms - 2 * 1024 * 1000 / kRate);
    EXPECT_LE(quiet_ms, c.lost_ms);
    EXPECT_GE(frames * 1024, expected - 2 * kSamplesPer10Ms - 1024);
    EXPECT_LE(frames * 1024, expected + 2 * 1024);
  }
}

}  // namespace
}  // namespace avcore
