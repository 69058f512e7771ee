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
  rtc::FakeClock wall_;
  rtc::FakeClock monotonic_;
  rtc::ClockInterface* previous_wall_ = nullptr;
  rtc::ClockInterface* previous_monotonic_ = nullptr;
  MicroCoreHandler core_;
};

TEST_F(AudioRoadSerialIntegrationTest, DeviceToAdtsPacketsOnTheUnitsClock) {
  auto process = std::make_shared<AudioProcessPlugin2>(&core_, kPluginIdAudioProcess, false);
  auto device = std::make_shared<AudioDevicePlugin>(&core_, kPluginIdAudioDevice);
  auto encoder = std::make_shared<AudioEncoderPlugin>(&core_, kPluginIdAudioEncoder);
  auto sink = std::make_shared<PacketSink>(&core_);
  for (PluginInterface* p : std::initializer_list<PluginInterface*>{
           process.get(), device.get(), encoder.get(), sink.get()}) {
    ASSERT_EQ(p->CommonInit(), 0);
  }

  // Capture set up as the engine does it.
  ASSERT_EQ(process->Create(44100, 2), 0);
  ASSERT_EQ(device->InitDevice(AudioDeviceInitReq{44100, 2, 1, 0, 0}), 0);
  ASSERT_EQ(core_.LinkSourceDest(device, process, nullptr), 0);
  AudioEncoderSettings settings;
  settings.sample_rate = 44100;
  settings.channels = 2;
  settings.bitrate_bps = 128000;
  settings.aac_profile = 2;
  settings.real_time = 1;  // ADTS
  ASSERT_EQ(encoder->InitEnc(settings), 0);
  ASSERT_EQ(core_.LinkSourceDest(process, encoder, nullptr), 0);
  ASSERT_EQ(core_.LinkSourceDest(encoder, sink, nullptr), 0);

  ASSERT_EQ(device->StartCapture(), 0);
  ASSERT_EQ(process->Create(44100, 2), 0);
  const int32_t mic =
      process->AddAudioSource(AudioProcessPlugin2Interface::kSourceMicrophone, 0);
  ASSERT_GE(mic, 0);
  device->ExchangeCaptureSourceId(mic);
  ASSERT_EQ(device->AcquirePlayout(AudioDevicePluginInterface::kPlayoutEarBack), 0);
  device->RegisterAudioTransport(process->GetAudioTransport());
  // Each cycle's audio, then the process plugin's 10 ms ticks over the time
  // it covers, with the wall and monotonic clocks following the audio.
  plat::AudioIo::tick(1);
  // The source stores interleaved stereo samples.
  const int64_t cycle_ms =
      static_cast<int64_t>(process->SourceStoredSamplesForTesting(mic)) / 2 * 1000 / 44100;
  ASSERT_GE(cycle_ms, 10);
  int64_t captured_ms = 0;
  for (;;) {
    captured_ms += cycle_ms;
    for (int64_t step = 0; step < cycle_ms; step += 10) {
      wall_.AdvanceTimeMillis(10);
      monotonic_.AdvanceTimeMillis(10);
      process->RunTickForTesting();
    }
    // The encoder keeps pace as it does in real time; its queue is bounded.
    encoder->GetTaskQueue()->Flush(true, true);
    if (captured_ms >= 10000) break;
    plat::AudioIo::tick(1);
  }
  ASSERT_EQ(device->StopCapture(), 0);
  device->ReleasePlayout(AudioDevicePluginInterface::kPlayoutEarBack);
  process->RemoveAudioSource(device->capture_source_id());
  device->RegisterAudioTransport(nullptr);
  EXPECT_EQ(device->UnInitDevice(), 0);
  EXPECT_EQ(process->Destroy(), 0);
  // Closing flushes what the encoder still holds onto the link.
  EXPECT_EQ(encoder->UnInitEnc(0), 0);
  const std::vector<std::shared_ptr<AudioPacket>> packets = sink->packets();
  core_.UnlinkAll();
  for (PluginInterface* p : std::initializer_list<PluginInterface*>{
           sink.get(), encoder.get(), device.get(), process.get()}) {
    p->CommonUninit();
  }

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

}  // namespace
}  // namespace avcore
