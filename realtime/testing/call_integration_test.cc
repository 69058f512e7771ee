// Audio and 720p video through the Call to the test server over a shaped
// uplink (2 Mbps, 50 ms, 1 % loss), with the server's RTCP (receiver
// reports, NACK, PLI, transport-wide feedback) handed to the Call.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/call.h"
#include "realtime/rtp_rtcp/rtp_decode_for_test.h"
#include "realtime/rtp_rtcp/rtp_extension_uris.h"
#include "realtime/testing/test_engine.h"
#include "testing/required_tool.h"
#include "tools/rt-test-server/server.h"

namespace webrtc_qos {
namespace {

using namespace decode_test;
using testing_engine::TestEngine;

// The two SSRCs must differ, since both streams go through one engine to one server.
constexpr uint32_t kLoopVideoSsrc = 0x4c4f4f56;
constexpr uint32_t kLoopAudioSsrc = 0x4c4f4f41;
// Tied to literals elsewhere: the fixture's rate=30 and the timestamp step of 3000, which is 90000
// / 30. Change all three together.
constexpr int kLoopFps = 30;

// Both streams use this one list, so an extension has the same id on audio and video, and the ids
// within it must be distinct.
std::vector<RtpExtensionConfig> LoopExtensions() {
  return {{kRtpExtAudioLevelUri, 2, 0},
          {kRtpExtAbsoluteSendTimeUri, 3, 0},
          {kRtpExtTransportSequenceNumberUri, 5, 0},
          {kRtpExtAudioRankingLevelUri, 11, 0},
          {kRtpExtPictureIdUri, 12, 0}};
}

// One reading of the Call's statistics with the whole second it was taken in, counted from the
// start of sending.
struct LoopSample {
  int64_t second = 0;
  Call::Stats stats;
};

// Runs the loopback for `kLoopSeconds` and checks what any run must show;
// prints where the target settled and the Call's loss and queue figures.
void RunShapedLoopbackThroughCall(const int kLoopSeconds) {
  // Declared first and so destroyed last: the fixtures and the server's recording live in it, and
  // the recording is decoded at the very end.
  TempDir dir;
  const int kFrames = kLoopSeconds * kLoopFps;
  const std::string video_path = dir.File("fixture.h264");
  const std::string audio_path = dir.File("fixture.aac");
  int status = 0;
  // With -bf 0 there are no B-frames, so frames are sent in display order and a timestamp can be
  // computed from the index. The -g 60 must match the f % 60 key frame test in the send loop. The
  // 1200k cap leaves room for audio and retransmissions on the 2000 kbps uplink.
  std::string log = RunCommand(
      "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
      "testsrc2=size=1280x720:rate=30 -frames:v " + std::to_string(kFrames) +
          " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -bf 0 -g 60 -b:v 1200k "
          "-maxrate 1200k -bufsize 600k -f h264 " + ShellQuoted(video_path) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << log;
  log = RunCommand(
      "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
      "sine=frequency=440:sample_rate=48000 -t " + std::to_string(kLoopSeconds) +
          " -ac 2 -c:a aac -b:a 64k -f adts " + ShellQuoted(audio_path) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << log;
  const auto units =
      testing_engine::SplitH264AccessUnits(testing_engine::ReadWholeFile(video_path));
  // One access unit per frame is required, because the index of a unit sets its due time,
  // timestamp and picture id.
  ASSERT_EQ(units.size(), static_cast<size_t>(kFrames));
  const auto audio_frames = testing_engine::SplitAdtsFrames(testing_engine::ReadWholeFile(audio_path));
  // AAC frames hold 1024 samples, so 25 s at 48 kHz gives about 1171 frames. A run shorter than
  // about 21.4 s would fail here.
  ASSERT_GT(audio_frames.size(), 1000u);

  // Declared before the server, whose log callback refers to both the mutex and the lines, so they
  // outlive it.
  std::mutex stats_mu;
  std::vector<std::string> stats_lines;
  rtts::ServerOptions o;
  o.record_dir = dir.File("rec");
  o.uplink.rate_kbps = 2000;
  o.uplink.delay_ms = 50;
  o.uplink.loss = 0.01;
  o.downlink.delay_ms = 50;
  o.log = [&](const std::string& line) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (line.rfind("RT_STATS", 0) != 0) return;
    std::lock_guard<std::mutex> lock(stats_mu);
    stats_lines.push_back(line);
  };
  std::string error;
  // 48 kHz stereo AAC-LC.
  ASSERT_TRUE(rtts::ParseAcceptPts("96=h264,111=aac:1190", &o.accept, &error)) << error;
  rtts::Server server(o);
  // The server must be started before the engine options are filled in, as they take its port.
  ASSERT_TRUE(server.Start(&error)) << error;

  TestEngine::Options options;
  options.min_bps = 50000;
  // The start is below the uplink's 2 Mbps and the maximum above it, so the link rather than the
  // configured limit can hold the target down.
  options.start_bps = 800000;
  options.max_bps = 5000000;
  options.remote_port = static_cast<uint16_t>(server.port());
  options.through_call = true;
  TestEngine engine(options);
  Call* call = engine.call();
  ASSERT_NE(call, nullptr);

  SendStreamConfig video = engine.BaseConfig(kLoopVideoSsrc, "varne_video_camera_large");
  video.rtp_extensions = LoopExtensions();
  video.payload_name = "H264";
  video.video_payload_type = 96;
  video.video_max_bitrate_bps = 2000000;
  video.video_min_bitrate_bps = 100000;
  video.width = 1280;
  video.height = 720;
  video.frame_rate = kLoopFps;
  VideoSendStream* video_stream = engine.AddVideoStream(video);
  SendStreamConfig audio = engine.BaseConfig(kLoopAudioSsrc, "varne_audio");
  audio.rtp_extensions = LoopExtensions();
  audio.audio_payload_type = 111;
  audio.audio_payload_name = "MPEG4-GENERIC";
  audio.audio_sampling_frequency = 48000;
  audio.audio_channels = 2;
  audio.audio_default_bitrate_bps = 64000;
  AudioSendStream* audio_stream = engine.AddAudioStream(audio);
  // The streams' sums: 2,064,000 bps at most.
  const uint32_t bound_max = video.video_max_bitrate_bps + audio.audio_default_bitrate_bps;
  engine.Start();
  video_stream->Start();
  audio_stream->Start();

  std::vector<LoopSample> samples;
  webrtc::Clock* clock = webrtc::Clock::GetRealTimeClock();
  const auto start = std::chrono::steady_clock::now();
  size_t next_video = 0;
  size_t next_audio = 0;
  int64_t next_sample_s = 1;
  // Integer division gives 33333 us, a third of a microsecond short per frame. Over 750 frames
  // that is only 250 us.
  const int64_t video_step_us = 1000000 / kLoopFps;
  // One AAC frame lasts 1024 / 48000 s, or 21333 us after truncation.
  const int64_t audio_step_us = 1024 * 1000000LL / 48000;
  while (next_video < units.size() || next_audio < audio_frames.size()) {
    // A finished stream gets the largest possible due time, so the other one always wins the
    // comparison until it is finished too.
    const int64_t video_due = next_video < units.size() ? next_video * video_step_us : INT64_MAX;
    const int64_t audio_due =
        next_audio < audio_frames.size() ? next_audio * audio_step_us : INT64_MAX;
    const int64_t due_us = std::min(video_due, audio_due);
    // Sleeping until an absolute time keeps delays from adding up: after a slow step, overdue
    // frames go out without a wait until the schedule is met again.
    std::this_thread::sleep_until(start + std::chrono::microseconds(due_us));
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - start).count();
    if (elapsed >= next_sample_s) {
      samples.push_back({elapsed, call->GetStats()});
      // Counting on from the elapsed time skips missed seconds. If a stall moves the loop from
      // second 1 to 4, one sample is taken for 4 and the next is due at 5.
      next_sample_s = elapsed + 1;
    }
    // On a tie video goes first, as at time 0 when both streams are due.
    if (video_due <= audio_due) {
      const size_t f = next_video++;
      EncodedImage image;
      const bool key = f % 60 == 0;
      image._frameType = key ? kVideoFrameKey : kVideoFrameDelta;
      // Steps of the 90 kHz video clock: frame 30 gets 90000, exactly one second.
      image._timeStamp = static_cast<uint32_t>(f * 3000);
      image.capture_time_ms_ = clock->TimeInMilliseconds();
      // The image only points into units, which stays alive and unchanged throughout the loop.
      image._buffer = units[f].data();
      image._length = image._size = units[f].size();
      CodecSpecificInfo info;
      info.H264.picture_id = static_cast<uint16_t>(f);
      info.H264.frame_info[3] = key;
      video_stream->onEncodedFrame(image, &info, nullptr, nullptr);
    } else {
      const size_t i = next_audio++;
      AudioFrameRecord frame;
      // Audio timestamps count samples, 1024 for each frame at 48 kHz.
      frame.rtp_timestamp = static_cast<uint32_t>(i * 1024);
      frame.capture_time_us = clock->TimeInMicroseconds();
      frame.payload_type = 111;
      frame.data = audio_frames[i].data();
      frame.size = static_cast<uint32_t>(audio_frames[i].size());
      frame.audio_level = 30;
      audio_stream->SendAudioData(frame);
      if (i == 0) audio_stream->OnFirstFrameSent(clock->TimeInMilliseconds());
    }
  }
  // Leaves time for the last packets, NACKs and retransmissions to cross the 50 ms delay in each
  // direction before the engine stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  samples.push_back({kLoopSeconds + 1, call->GetStats()});
  // The sender stops first, then the server, and the server's statistics and recording are read
  // only after both.
  engine.Stop();
  server.Stop();

  // The controller's target leaves its start once feedback arrives and stays
  // within the bounds.
  const std::vector<testing_engine::NetworkChange> changes = engine.network_changes();
  ASSERT_FALSE(changes.empty());
  bool moved = false;
  for (const auto& change : changes) {
    EXPECT_GT(change.target_bps, 0u);
    EXPECT_LE(change.target_bps, static_cast<uint32_t>(options.max_bps));
    // One change away from the start value is enough, even if the target later returns to it.
    moved = moved || change.target_bps != options.start_bps;
  }
  EXPECT_TRUE(moved) << "the target never left its start";
  EXPECT_GT(engine.rtcp_received(), 0u);

  // The Call's statistics: bandwidth estimate, loss and queue figures.
  bool twcc_bwe = false;
  std::string trace;
  for (const LoopSample& s : samples) {
    twcc_bwe = twcc_bwe || s.stats.send_bandwidth_bps > 0;
    trace += std::to_string(s.second) + "s:bwe=" + std::to_string(s.stats.send_bandwidth_bps / 1000) +
             ",snd_plr=" + std::to_string(s.stats.twcc_loss_rate) +
             ",vb_ms=" + std::to_string(s.stats.video_queue_ms) +
             ",max_rtt=" + std::to_string(s.stats.max_rtt_ms) + " ";
  }
  EXPECT_TRUE(twcc_bwe);
  printf("call loopback stats: %s\n", trace.c_str());
  printf("call loopback target settled at %u bps (bounds max %u)\n", changes.back().target_bps,
         bound_max);

  {
    std::lock_guard<std::mutex> lock(stats_mu);
    // Allows up to five missing lines: a 25 s run needs at least 20.
    ASSERT_GE(stats_lines.size(), static_cast<size_t>(kLoopSeconds - 5));
    // The first and last lines are left out, as they can cover intervals in which media flowed
    // only partly. Writing i + 1 < size avoids the wraparound that size - 1 would have on an empty
    // list.
    for (size_t i = 1; i + 1 < stats_lines.size(); ++i) {
      // The trailing space limits the match to a rate of exactly 0.
      EXPECT_EQ(std::string::npos, stats_lines[i].find("kbps=0 ")) << stats_lines[i];
    }
  }
  const rtts::ServerStats stats = server.Stats();
  uint64_t repaired = 0;
  // Repairs are summed over finished and still listed streams, so the check does not depend on
  // which list a stream is in after the stop.
  for (const auto& s : stats.finished_streams) repaired += s.repaired;
  for (const auto& s : stats.streams) repaired += s.repaired;
  EXPECT_GT(stats.nack_sent, 0u);
  EXPECT_GT(repaired, 0u) << "no loss was repaired";
  ASSERT_EQ(stats.recordings.size(), 1u) << stats.recording_error;
  // At this log level ffmpeg prints nothing but errors, so empty output means that the whole
  // recording decoded without one.
  const std::string decode_errors =
      RunCommand("ffmpeg -hide_banner -nostdin -v error -i " + ShellQuoted(stats.recordings[0]) +
                 " -f null - 2>&1");
  EXPECT_EQ(decode_errors, "");
}

TEST(CallSerialIntegrationTest, ShapedLoopbackThroughTheCallMovesTheTargetAndRepairsLosses) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  // Long enough for the check on more than 1000 audio frames; 25 s makes 750 video frames.
  RunShapedLoopbackThroughCall(25);
}

// The convergence figures over a minute; run by hand.
TEST(CallSlowSerialIntegrationTest, ShapedLoopbackThroughTheCallForAMinute) {
  LUMEN_REQUIRE_TOOL("ffmpeg");
  RunShapedLoopbackThroughCall(60);
}

}  // namespace
}  // namespace webrtc_qos
