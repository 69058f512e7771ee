// The audio encoder plugin publishing through the RTMP publisher to nginx.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/audio_encoder_plugin.h"
#include "audio/testing/aac_test_util.h"
#include "audio/testing/fake_aac_library.h"  // MakeFrame
#include "foundation/media/lynx_frames.h"
#include "foundation/micro_core.h"
#include "foundation/utils/time_now.h"
#include "publish/rtmp_pusher_plugin.h"
#include "publish/testing/flv_reader.h"
#include "publish/testing/rtmp_server_helper.h"

namespace avcore {
namespace {

// Follows a tone through the whole chain: encoder plugin, publisher, server, the recorded file,
// and back to samples through a decoder. The recording is judged twice, by its stream properties
// and by the sound itself.
TEST(AudioEncoderRtmpIntegrationTest, AacPublishedToNginxDecodesToTheTone) {
  testing::TempDir dir("lumen_aenc_rtmp_");
  testing::RtmpServerHelper server(dir.path() + "/server");
  ASSERT_TRUE(server.ok()) << server.error();

  MicroCoreHandler core;
  core.RegisterExternMsgHandler([](std::shared_ptr<const PluginMsg>) { return 0; });
  auto publisher = std::make_shared<RtmpPusherPlugin>(&core, 12, "FMLE/3.0");
  auto encoder = std::make_shared<AudioEncoderPlugin>(&core, 3);
  ASSERT_EQ(publisher->CommonInit(), 0);
  ASSERT_EQ(encoder->CommonInit(), 0);
  PusherInitReq req;
  req.send_timeout_ms = 3000;
  req.connect_retry_count = 3;
  req.connect_retry_interval_ms = 1000;
  req.audio_only = true;
  ASSERT_EQ(publisher->Init(req), 0);
  ASSERT_EQ(publisher->Start(server.url() + "/s"), 0);
  // Linked before InitEnc, because the configuration packet is the first thing sent and would be
  // dropped without a link; the recording could then not be decoded.
  ASSERT_EQ(core.LinkSourceDest(encoder, publisher, nullptr), 0);

  AudioEncoderSettings settings;
  settings.sample_rate = 44100;
  settings.channels = 2;
  settings.bitrate_bps = 128000;
  settings.aac_profile = 2;
  settings.real_time = 0;  // raw units on RTMP
  ASSERT_EQ(encoder->InitEnc(settings), 0);

  // 3 s of 10 ms frames at real-time pace, stamped with the wall clock.
  const int frames = 300;
  const std::vector<int16_t> pcm = audio_test::Tone(44100, 2, 441 * frames);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    // Each frame waits for its own time counted from the start, so a late one doesn't delay the
    // rest: frame 299 is due at 2990 ms.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
    // 882 is 441 samples for each of 2 channels.
    auto frame = audio_test::MakeFrame(pcm.data() + i * 882, 441, 2, 44100, TimeNowUs());
    ASSERT_EQ(core.SendData(encoder, std::make_shared<lynx::LYNXAudioFrame>(frame)), 0);
  }
  // Closed while the publisher still runs, so the packets flushed here can go out.
  ASSERT_EQ(encoder->UnInitEnc(0), 0);
  // Gives the publisher time to send what is still queued before Reset.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(publisher->Reset(), 0);
  EXPECT_EQ(publisher->Uninit(), 0);
  encoder->CommonUninit();
  publisher->CommonUninit();
  server.Stop();

  // Read after the server has stopped, so it no longer writes to the file.
  const auto recordings = testing::ListRecordings(server.record_dir());
  ASSERT_EQ(recordings.size(), 1u);
  const std::string probe = audio_test::RunCommand(
      "ffprobe -v error -count_packets -show_entries "
      "stream=codec_name,profile,sample_rate,channels,nb_read_packets -of default=nw=1 " +
      recordings[0]);
  EXPECT_EQ(audio_test::ProbeValue(probe, "codec_name"), "aac") << probe;
  EXPECT_EQ(audio_test::ProbeValue(probe, "profile"), "LC") << probe;
  EXPECT_EQ(audio_test::ProbeValue(probe, "sample_rate"), "44100") << probe;
  EXPECT_EQ(audio_test::ProbeValue(probe, "channels"), "2") << probe;
  // Every input sample plus the codec's delay, in 1024-sample frames.
  EXPECT_NEAR(std::atoi(audio_test::ProbeValue(probe, "nb_read_packets").c_str()),
              (441 * frames + 1024 + 1023) / 1024, 2)
      << probe;
  const std::vector<int16_t> decoded = audio_test::Decode("-i " + recordings[0]);
  // Two seconds per channel are plenty for the window below, which ends at sample 26146.
  ASSERT_GE(decoded.size() / 2, 44100u * 2);
  for (int c = 0; c < 2; ++c) {
    std::vector<double> x = audio_test::Channel(decoded, 2, c);
    // Skips the first 4096 samples, where the codec's delay and the tone's onset lie, then takes
    // half a second, or 500 periods of 1000 Hz.
    x = std::vector<double>(x.begin() + 4096, x.begin() + 4096 + 22050);
    const audio_test::SineFit fit = audio_test::FitSine(x, 44100);
    EXPECT_NEAR(fit.frequency, 1000.0, 1.0);
    // At 30 dB, what is left beside the sine has at most a thousandth of its power.
    EXPECT_GE(fit.signal_db - fit.residual_db, 30.0);
  }
}

}  // namespace
}  // namespace avcore
