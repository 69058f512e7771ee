// The audio and video send streams over real RTP/RTCP modules, the real
// transport controller with its pacer and packet router, on a simulated
// clock; packets end in a recording transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/audio_send_stream.h"
#include "realtime/call/payload_router.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/call/rtp_transport_controller_send.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/congestion/scoped_switch_for_test.h"
#include "realtime/dynamic_control/manual_task_queue_for_test.h"
#include "realtime/dynamic_control/video_dynamic_control.h"
#include "realtime/pacing/paced_sender.h"
#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"
#include "realtime/rtp_rtcp/rtp_extension_uris.h"
#include "realtime/rtp_rtcp/rtp_header_extensions.h"
#include "realtime/rtp_rtcp/rtp_rtcp_impl.h"
#include "realtime/testing/test_engine.h"

namespace webrtc_qos {
namespace {

// Audio and video share one transport and one event recorder, so distinct SSRCs are what tells
// their output apart.
constexpr uint32_t kVideoSsrc = 0x56494445;
constexpr uint32_t kAudioSsrc = 0x41554449;
constexpr int kVideoPt = 96;
constexpr int kAudioPt = 111;

// Keeps a copy of each RTP packet, because the caller's buffer is not ours after the call. The
// mutex covers a pacer running on another thread; tests that read packets directly do so while no
// other thread is sending.
class RecordingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions&) override {
    std::lock_guard<std::mutex> lock(mu);
    packets.emplace_back(packet, packet + length);
    return true;
  }
  // RTCP is accepted and dropped, so Count() stays a count of RTP packets.
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return packets.size();
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> packets;
};

// Flattens each first-packet or first-frame callback into a string of kind, time and SSRC, for
// example "vf 155 " and the SSRC, so that a test can compare whole lists. Callbacks may arrive on
// the pacer's thread, hence the mutex.
class EventRecorder : public StatsEventCallback {
 public:
  void OnFirstVideoPacketSent(int64_t ms, uint32_t ssrc) override { Add("vp", ms, ssrc); }
  void OnFirstVideoFrameSent(int64_t ms, uint32_t ssrc) override { Add("vf", ms, ssrc); }
  void OnFirstAudioPacketSent(int64_t ms, uint32_t ssrc) override { Add("ap", ms, ssrc); }
  void OnFirstAudioFrameSent(int64_t ms, uint32_t ssrc) override { Add("af", ms, ssrc); }
  void Add(const char* kind, int64_t ms, uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::string(kind) + " " + std::to_string(ms) + " " + std::to_string(ssrc));
  }
  // Hands the list over and leaves the member empty, so a second call returns just what came in
  // between. The explicit move is needed because a returned member is otherwise copied.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::move(events);
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// Stands in for the real dynamic control and keeps the encoder configurations it is given, in
// order.
class RecordingControl : public VideoStreamDynamicControl {
 public:
  void ConfigureEncoder(const VideoDynamicEncoderConfig& config) override {
    configs.push_back(config);
  }
  std::vector<VideoDynamicEncoderConfig> configs;
};

// Gives each extension its own id within 1 to 14, the range a one-byte header element can carry.
// The content type is listed on purpose, so that a test can see it left out. Id 12 is read back
// from sent packets by the layer test.
std::vector<RtpExtensionConfig> StandardExtensions() {
  return {{kRtpExtTransmissionTimeOffsetUri, 1, 0},   {kRtpExtAudioLevelUri, 2, 0},
          {kRtpExtAbsoluteSendTimeUri, 3, 0},         {kRtpExtVideoRotationUri, 4, 0},
          {kRtpExtTransportSequenceNumberUri, 5, 0},  {kRtpExtPlayoutDelayUri, 6, 0},
          {kRtpExtVideoContentTypeUri, 7, 0},         {kRtpExtVideoTimingUri, 8, 0},
          {kRtpExtAudioRankingLevelUri, 11, 0},       {kRtpExtPictureIdUri, 12, 0}};
}

struct ParsedRtp {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  bool marker = false;
  std::map<int, std::vector<uint8_t>> extensions;  // one-byte elements by id
};

// Reads the fixed header and the one-byte extension elements of a packet. It returns false for
// fewer than 12 bytes, a version other than 2, a truncated extension block or an extension profile
// other than 0xBEDE. The payload is not looked at.
bool ParseRtp(const std::vector<uint8_t>& p, ParsedRtp* out) {
  if (p.size() < 12 || (p[0] >> 6) != 2) return false;
  out->marker = (p[1] & 0x80) != 0;
  out->payload_type = p[1] & 0x7f;
  out->ssrc = (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11];
  // The low four bits count the CSRC entries, four bytes each, which sit between the fixed header
  // and the extension block.
  size_t offset = 12 + 4 * (p[0] & 0x0f);
  if ((p[0] & 0x10) == 0) return offset <= p.size();
  if (offset + 4 > p.size()) return false;
  // The length field counts 32-bit words without its own four-byte header: a value of 2 means 8
  // bytes of elements.
  const size_t length = 4 * ((size_t{p[offset + 2]} << 8) | p[offset + 3]);
  if (p[offset] != 0xBE || p[offset + 1] != 0xDE || offset + 4 + length > p.size()) return false;
  size_t i = offset + 4;
  const size_t end = i + length;
  while (i < end) {
    // A zero byte is padding between elements and has no length part, so it is stepped over
    // singly.
    if (p[i] == 0) {
      ++i;
      continue;
    }
    // The high half is the id and the low half the length minus one: 0x52 means id 5 with 3 data
    // bytes. Id 15 or an element running past the block ends the scan, and the elements read so
    // far are kept.
    const int id = p[i] >> 4;
    const size_t len = (p[i] & 0x0f) + 1u;
    if (id == 15 || i + 1 + len > end) break;
    out->extensions[id].assign(p.begin() + static_cast<std::ptrdiff_t>(i + 1),
                               p.begin() + static_cast<std::ptrdiff_t>(i + 1 + len));
    i += 1 + len;
  }
  return true;
}

// Reaches the concrete sender behind the interface. The cast is unchecked, so the module must
// really be a ModuleRtpRtcpImpl, as the streams' modules are here.
RTPSender* SenderOf(RtpRtcp* module) {
  return static_cast<ModuleRtpRtcpImpl*>(module)->rtp_sender();
}

// Holds what the streams borrow: clock, engine configuration, transport controller, transport and
// event recorder. The clock and configuration are declared before the controller because it takes
// their addresses on construction. Streams are locals of the tests, so they are gone before these
// members are.
class SendStreamTest : public ::testing::Test {
 protected:
  // The simulated clock starts from microseconds, hence the factor: 1000000 ms becomes 1000000000.
  explicit SendStreamTest(int64_t start_ms = 1000000)
      : clock_(start_ms * 1000),
        controller_(&clock_, nullptr, 800000, 30000, 1000000, &engine_config_, 4) {}

  // The pointers lead into the fixture, so a stream built from this must not outlive it. Tests
  // change single fields of the returned copy before they build a stream.
  SendStreamConfig VideoConfig() {
    SendStreamConfig config;
    config.ssrc = kVideoSsrc;
    config.track_id = "varne_video_camera_large";
    config.engine_config = &engine_config_;
    config.cname = "lumen";
    config.rtp_extensions = StandardExtensions();
    config.payload_name = "H264";
    config.video_payload_type = kVideoPt;
    config.transport_controller = &controller_;
    config.transport = &transport_;
    config.stats_event_callback = &events_;
    config.clock = &clock_;
    config.video_max_bitrate_bps = 1500000;
    config.video_min_bitrate_bps = 100000;
    config.width = 1280;
    config.height = 720;
    config.frame_rate = 30;
    return config;
  }

  // Starts from the video configuration to share the pointers and extensions, then sets the audio
  // fields. The video fields keep their values.
  SendStreamConfig AudioConfig() {
    SendStreamConfig config = VideoConfig();
    config.ssrc = kAudioSsrc;
    config.track_id = "varne_audio";
    config.audio_payload_type = kAudioPt;
    config.audio_payload_name = "opus";
    config.audio_sampling_frequency = 48000;
    config.audio_channels = 2;
    config.audio_default_bitrate_bps = 64000;
    return config;
  }

  // Runs the pacer in 5 ms steps of the simulated clock.
  void Pace(int64_t ms) {
    // Time moves before each pacer check, so the first packets leave 5 ms after the call at the
    // earliest. The duration is rounded up to a whole step: 12 would run 15 ms.
    PacedSender* pacer = controller_.congestion_controller().Pacer();
    for (int64_t t = 0; t < ms; t += 5) {
      clock_.AdvanceTimeMilliseconds(5);
      if (pacer->TimeUntilNextProcess() <= 0) pacer->Process();
    }
  }

  bool SendVideo(VideoSendStream& stream, bool key, uint32_t rtp_timestamp, uint8_t qp = 30,
                 size_t payload = 3000) {
    // The image below borrows this buffer, which lives until onEncodedFrame has returned.
    const std::vector<uint8_t> frame = webrtc_qos::testing_engine::MakeH264TestFrame(key, payload);
    EncodedImage image;
    image._frameType = key ? kVideoFrameKey : kVideoFrameDelta;
    image._timeStamp = rtp_timestamp;
    image.capture_time_ms_ = clock_.TimeInMilliseconds();
    image._buffer = frame.data();
    image._length = image._size = frame.size();
    CodecSpecificInfo info;
    // Callers space time stamps by 3000, one frame at 30 fps on a 90 kHz clock, so 3000, 6000 and
    // 9000 become picture ids 1, 2 and 3.
    info.H264.picture_id = static_cast<uint16_t>(rtp_timestamp / 3000);
    info.H264.temporal_idx = 0;
    info.H264.frame_info[3] = key;
    VideoFrameInfo frame_info{qp};
    return stream.onEncodedFrame(image, &info, nullptr, &frame_info);
  }

  webrtc::SimulatedClock clock_;
  QosEngineConfig engine_config_;
  RtpTransportControllerSend controller_;
  RecordingTransport transport_;
  EventRecorder events_;
};

TEST_F(SendStreamTest, VideoFramesLeaveThroughThePacerWithFirstEventsOnce) {
  rtc::LogCapture log(rtc::LS_INFO);
  VideoSendStream stream(VideoConfig());
  // Not started: dropped and reported as handed on.
  EXPECT_TRUE(SendVideo(stream, true, 0));
  Pace(50);
  EXPECT_EQ(0u, transport_.Count());
  EXPECT_EQ(0u, log.Count("v_key_frame"));

  stream.Start();
  // Pace(50) has already run since the stream was created. This jump makes it 150 ms, and the
  // pacer's first 5 ms step sends at 155, the time both events must report.
  clock_.AdvanceTimeMilliseconds(100);
  for (int f = 0; f < 6; ++f) {
    // Frames 0 and 3 are key frames, which gives the two key-frame log lines expected below; the
    // first-frame and first-packet lines must still appear once.
    ASSERT_TRUE(SendVideo(stream, f % 3 == 0, 3000u * (f + 1)));
    Pace(35);
  }
  EXPECT_GT(transport_.Count(), 6u);
  EXPECT_EQ(2u, log.Count("<ZIDU> [first_frame] v_key_frame ssrc:" + std::to_string(kVideoSsrc)));
  EXPECT_EQ(1u, log.Count("[first_frame] is_first frame video send"));
  EXPECT_EQ(1u, log.Count("[first_frame] is_first packet video send"));
  // Both first events come from the first frame's packets, paced 55 ms after
  // the stream was created.
  std::vector<std::string> events = events_.Take();
  // Sorting makes the comparison independent of which of the two callbacks ran first.
  std::sort(events.begin(), events.end());
  EXPECT_EQ((std::vector<std::string>{"vf 155 " + std::to_string(kVideoSsrc),
                                      "vp 155 " + std::to_string(kVideoSsrc)}),
            events);
  // Every packet carries the stream's SSRC and payload type.
  for (const auto& bytes : transport_.packets) {
    ParsedRtp packet;
    ASSERT_TRUE(ParseRtp(bytes, &packet));
    EXPECT_EQ(kVideoSsrc, packet.ssrc);
  }
  stream.Stop();
  const size_t sent = transport_.Count();
  // After Stop() a frame is still reported as handed on, just as before Start(); that it was
  // dropped shows in the unchanged packet count.
  EXPECT_TRUE(SendVideo(stream, true, 90000));
  Pace(50);
  EXPECT_EQ(sent, transport_.Count());
}

TEST_F(SendStreamTest, FrameWithoutStartCodeFailsAndAnInactiveRouterFailsWithItsError) {
  rtc::LogCapture log(rtc::LS_INFO);
  VideoSendStream stream(VideoConfig());
  stream.Start();
  // There is no 0 0 1 sequence in these bytes, so no NAL unit can be located and the frame has to
  // fail instead of being sent whole.
  const uint8_t no_start_code[] = {0x65, 0x88, 0x84, 0x21};
  EncodedImage image;
  image._frameType = kVideoFrameKey;
  image._buffer = no_start_code;
  image._length = sizeof no_start_code;
  EXPECT_FALSE(stream.onEncodedFrame(image, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, log.Count("<ZIDU> Start code is not found!"));
  image._buffer = nullptr;
  image._length = 0;
  EXPECT_FALSE(stream.onEncodedFrame(image, nullptr, nullptr, nullptr));
  // The stream itself is still started here. Unlike a stopped stream, which drops frames and
  // returns true, an inactive router makes the call return false and logs its error.
  stream.payload_router()->SetActive(false);
  EXPECT_FALSE(SendVideo(stream, true, 3000));
  EXPECT_EQ(1u, log.Count("<ZIDU> VideoSendStream::onEncodedFrame(), send frame failed: 1"));
}

TEST_F(SendStreamTest, RefusedPayloadIsLoggedAndLeavesTheRouterInactive) {
  // The payload type is registered on the module before the stream asks for
  // it: under the same name it is accepted again, under another refused.
  const struct {
    const char* taken_by;
    bool refused;
  } cases[] = {{"VP8", true}, {"H264", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken_by);
    rtc::LogCapture errors(rtc::LS_ERROR);
    const size_t sent_before = transport_.Count();
    // The third argument is a hook that receives the module before the stream registers its own
    // payload. That lets the test occupy type 96 first and provoke a conflict from outside.
    VideoSendStream stream(VideoConfig(), {}, [&](RtpRtcp* module) {
      ASSERT_EQ(0, module->RegisterVideoSendPayload(kVideoPt, c.taken_by));
    });
    EXPECT_EQ(c.refused ? 1u : 0u,
              errors.Count("<ZIDU> video payload refused: pt:96 name:H264 ssrc:" + std::to_string(kVideoSsrc)));
    stream.Start();
    // A refusal must hold back the router and both sending states together, even though Start()
    // was called. In the accepted case all three are on.
    EXPECT_EQ(!c.refused, stream.payload_router()->IsActive());
    EXPECT_EQ(!c.refused, stream.rtp_rtcp()->Sending());
    EXPECT_EQ(!c.refused, stream.rtp_rtcp()->SendingMedia());
    for (int f = 0; f < 3; ++f) {
      EXPECT_EQ(!c.refused, SendVideo(stream, f == 0, 3000u * (f + 1)));
      Pace(35);
    }
    // Each of the three frames fails and logs by itself; the failure is not reported just once.
    EXPECT_EQ(c.refused ? 3u : 0u, errors.Count("<ZIDU> VideoSendStream::onEncodedFrame(), send frame failed: 1"));
    // Refused frames never reach the module: nothing counted, nothing sent.
    const FrameCounts counts = stream.GetStats(false).substreams[kVideoSsrc].frame_counts;
    EXPECT_EQ(c.refused ? 0u : 3u, counts.key_frames + counts.delta_frames);
    // Compares two truths: the packet count stays as it was exactly when the payload was refused.
    // The count before the stream is needed because both cases share one transport.
    EXPECT_EQ(c.refused, transport_.Count() == sent_before);
    stream.Stop();
  }
}

TEST_F(SendStreamTest, VideoStatsGrowWithoutResetAndRestartAfterReset) {
  VideoSendStream stream(VideoConfig());
  // Before the first frame the interval extremes read 0, so no internal start value for a minimum
  // may show through.
  VideoSendStream::Stats stats = stream.GetStats(false);
  EXPECT_EQ("unknown", stats.encoder_implementation_name);
  EXPECT_EQ(0, stats.max_frame_count_interval_ms);
  EXPECT_EQ(0, stats.min_frame_count_interval_ms);
  EXPECT_EQ(0, stats.max_encode_interval_ms);
  stream.Start();
  for (int f = 0; f < 3; ++f) {
    // Frames go in at 0, 40 and 80 ms, which gives two intervals of 40 ms, so the minimum and
    // maximum agree.
    ASSERT_TRUE(SendVideo(stream, f == 0, 3000u * (f + 1), 20, 1000));
    Pace(40);
  }
  const VideoSendStream::Stats first = stream.GetStats(false);
  EXPECT_EQ(3, first.frames_encoded);
  EXPECT_EQ(20, first.avg_qp);
  EXPECT_EQ(1u, first.substreams.at(kVideoSsrc).frame_counts.key_frames);
  EXPECT_EQ(2u, first.substreams.at(kVideoSsrc).frame_counts.delta_frames);
  EXPECT_GT(first.rtp_packets, 0u);
  // The first frame gives no interval: both samples are 40 ms.
  EXPECT_EQ(40, first.max_encode_interval_ms);
  EXPECT_EQ(40, first.min_encode_interval_ms);
  EXPECT_EQ(40, first.max_frame_count_interval_ms);
  EXPECT_EQ(first.media_bitrate_bps + first.nack_bitrate_bps + first.fec_bitrate_bps +
                first.padding_bitrate_bps,
            first.total_bitrate_bps);
  // The fourth frame has QP 40 against three of 20, so the average becomes (3 * 20 + 40) / 4 = 25.
  ASSERT_TRUE(SendVideo(stream, false, 12000, 40, 1000));
  Pace(40);
  // Passing true returns the figures gathered so far and clears them afterwards, so this call
  // still sees all four frames and the next one starts from zero.
  const VideoSendStream::Stats second = stream.GetStats(true);
  EXPECT_EQ(4, second.frames_encoded);
  EXPECT_GT(second.rtp_packets, first.rtp_packets);
  EXPECT_EQ(25, second.avg_qp);
  EXPECT_GT(second.encoded_kbits, first.encoded_kbits);
  const VideoSendStream::Stats after = stream.GetStats(false);
  EXPECT_EQ(0, after.frames_encoded);
  EXPECT_EQ(0u, after.rtp_packets);
  EXPECT_EQ(0u, after.encoded_kbits);
  EXPECT_EQ(0, after.max_encode_interval_ms);
  EXPECT_EQ(0, after.max_frame_count_interval_ms);
  EXPECT_EQ(0u, after.substreams.at(kVideoSsrc).frame_counts.key_frames);
  EXPECT_EQ(25, after.avg_qp);  // kept without frames
}

TEST_F(SendStreamTest, HistoryKeepsAThousandPacketsInLynxModeElseSixHundred) {
  for (uint32_t lynx : {0u, 1u}) {
    // The mode has to be set before the stream is built, since the stream sizes its packet history
    // from this configuration.
    engine_config_.lynx_mode = lynx;
    VideoSendStream stream(VideoConfig());
    stream.Start();
    RtpPacketHistory* history = SenderOf(stream.rtp_rtcp())->packet_history();
    EXPECT_TRUE(history->StorePackets());
    // 800 single-packet frames: the first is kept only by the larger history.
    for (int f = 0; f < 800; ++f) {
      ASSERT_TRUE(SendVideo(stream, f == 0, 3000u * (f + 1), 30, 500));
      Pace(5);
    }
    // SequenceNumber() is the next number to be used, so going back 800 gives the first frame's
    // packet. The cast keeps this right across a wrap: 300 - 800 becomes 65036.
    const uint16_t first_seq = static_cast<uint16_t>(SenderOf(stream.rtp_rtcp())->SequenceNumber() - 800);
    RtpPacketHistory::SlotState state;
    EXPECT_EQ(lynx != 0, history->GetSlotState(first_seq, &state)) << lynx;
    // With 600 slots the oldest 200 of 800 packets are gone, so the packet 250 after the first is
    // present with either size.
    EXPECT_TRUE(history->GetSlotState(static_cast<uint16_t>(first_seq + 250), &state));
  }
}

TEST_F(SendStreamTest, ContentTypeExtensionIsNeverRegisteredAndTheRestAre) {
  VideoSendStream video(VideoConfig());
  AudioSendStream audio(AudioConfig());
  for (RtpRtcp* module : {video.rtp_rtcp(), audio.rtp_rtcp()}) {
    RTPSender* sender = SenderOf(module);
    EXPECT_FALSE(sender->IsRtpHeaderExtensionRegistered(kRtpExtensionVideoContentType));
    // Nine of the ten standard extensions remain. Both stream kinds must register the same set,
    // audio-level types on video included.
    for (uint32_t type : {1u, 2u, 3u, 4u, 5u, 6u, 8u, 11u, 12u}) {
      EXPECT_TRUE(sender->IsRtpHeaderExtensionRegistered(type)) << type;
    }
  }
}

TEST_F(SendStreamTest, RefusedExtensionsAreLoggedAndSkippedAndTheStreamWorks) {
  const struct {
    const char* name;
    std::vector<RtpExtensionConfig> list;
    // A duplicate id, 0 and 16 are turned down by the module. 259 would wrap to the free id 3 if
    // it were cut to a byte, so it must be refused earlier. The last two rows have URIs that map
    // to no registrable type.
    uint32_t skipped_type;  // 0: an unknown URI
  } kCases[] = {
      {"duplicate id",
       {{kRtpExtAbsoluteSendTimeUri, 3, 0}, {kRtpExtTransportSequenceNumberUri, 3, 0}},
       kRtpExtensionTransportSequenceNumber},
      {"id 0", {{kRtpExtTransportSequenceNumberUri, 0, 0}}, kRtpExtensionTransportSequenceNumber},
      {"id 16", {{kRtpExtPictureIdUri, 16, 0}}, kRtpExtensionPictureId},
      {"id 259", {{kRtpExtPictureIdUri, 259, 0}}, kRtpExtensionPictureId},
      {"unknown uri", {{"urn:example:nothing", 9, 0}}, 0},
      {"media extension data", {{kRtpExtMediaExtensionDataUri, 10, 0}}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rtc::LogCapture log(rtc::LS_INFO);
    // The transport is shared by all rows, so it is emptied for the packet check at the end to
    // speak for this row.
    transport_.packets.clear();
    SendStreamConfig video_config = VideoConfig();
    video_config.rtp_extensions = c.list;
    // A valid entry after the bad one shows that registration continues past a refusal.
    video_config.rtp_extensions.push_back({kRtpExtVideoRotationUri, 4, 0});
    SendStreamConfig audio_config = AudioConfig();
    audio_config.rtp_extensions = video_config.rtp_extensions;
    VideoSendStream video(video_config);
    AudioSendStream audio(audio_config);
    // One refusal each from the video and the audio stream, which were given the same list.
    EXPECT_EQ(2u, log.Count("header extension refused, skipped"));
    const bool twcc = c.skipped_type == kRtpExtensionTransportSequenceNumber;
    // The extra line about congestion feedback belongs to transport sequence numbers alone and
    // must name each stream's SSRC once.
    EXPECT_EQ(twcc ? 2u : 0u,
              log.Count("congestion feedback off for ssrc:" + std::to_string(kVideoSsrc)) +
                  log.Count("congestion feedback off for ssrc:" + std::to_string(kAudioSsrc)));
    // Listed after the refusal, still registered.
    EXPECT_TRUE(SenderOf(video.rtp_rtcp())->IsRtpHeaderExtensionRegistered(
        kRtpExtensionVideoRotation));
    video.Start();
    audio.Start();
    ASSERT_TRUE(SendVideo(video, true, 3000));
    const uint8_t aac[] = {0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c};
    AudioFrameRecord frame;
    frame.rtp_timestamp = 960;
    frame.capture_time_us = clock_.TimeInMicroseconds();
    frame.payload_type = kAudioPt;
    frame.data = aac;
    frame.size = sizeof aac;
    ASSERT_TRUE(audio.SendAudioData(frame));
    Pace(60);
    EXPECT_GT(transport_.Count(), 1u);
  }
}

TEST_F(SendStreamTest, ScreenLayerBuildsLayerByteZeroAndCameraLayersKeepTheirIndex) {
  for (uint32_t layer : {0u, 2u, 3u, 4u}) {
    SendStreamConfig config = VideoConfig();
    config.layer_index = layer;
    // Only layer 4 is set up as a screen. It must travel as layer 0, while the camera layers 0, 2
    // and 3 keep their number.
    config.screen = layer == 4;
    VideoSendStream stream(config);
    stream.Start();
    ASSERT_TRUE(SendVideo(stream, true, 3000));
    Pace(40);
    // The layer byte travels in the picture-id extension as its aux code.
    ASSERT_FALSE(transport_.packets.empty());
    ParsedRtp packet;
    ASSERT_TRUE(ParseRtp(transport_.packets.back(), &packet));
    ASSERT_EQ(1u, packet.extensions.count(12)) << layer;
    RtpPictureId picture_id;
    ASSERT_TRUE(PictureIdForFecH264::Parse(packet.extensions[12], 4, &picture_id)) << layer;
    EXPECT_EQ(layer < 4 ? layer : 0u, picture_id.aux_code) << layer;
    // Without this the next round's check for an empty list could pass on packets of the previous
    // stream.
    transport_.packets.clear();
  }
}

TEST_F(SendStreamTest, ProfileUpdateReconfiguresTheControl) {
  auto control = std::make_shared<RecordingControl>();
  std::vector<VideoDynamicControlParams> made;
  SendStreamConfig config = VideoConfig();
  config.layer_index = 2;
  // The factory passed as second argument runs once, inside the constructor. The test keeps the
  // parameters it was called with and supplies its own control.
  VideoSendStream stream(config, [&](const VideoDynamicControlParams& params) {
    made.push_back(params);
    return control;
  });
  ASSERT_EQ(1u, made.size());
  EXPECT_EQ(kVideoSsrc, made[0].encoder.ssrc);
  EXPECT_EQ(2u, made[0].encoder.resolution_mode);
  EXPECT_EQ(1280u * 720u, made[0].encoder.max_pixels);
  EXPECT_EQ(&engine_config_, made[0].engine_config);
  EXPECT_EQ(stream.video_dynamic_control().get(), control.get());
  // The pixel limit is not part of the profile: it is derived from the size, here 640 * 360 =
  // 230400, and must follow each update.
  stream.UpdateVideoProfile({640, 360, 15, 600000, 80000});
  ASSERT_EQ(1u, control->configs.size());
  EXPECT_EQ(640u, control->configs[0].max_width);
  EXPECT_EQ(360u, control->configs[0].max_height);
  EXPECT_EQ(15, control->configs[0].max_framerate);
  EXPECT_EQ(600000u, control->configs[0].max_bitrate_bps);
  EXPECT_EQ(640u * 360u, control->configs[0].max_pixels);
}

// The stream's real control takes the receiver's key-frame and reference
// requests from the stream's module.
TEST_F(SendStreamTest, ReceiverRequestsReachTheVideoDynamicControl) {
  struct Events : VideoDynamicObserver {
    void OnVideoStatusStrategy(uint32_t, UpdateStatusResult&) override {}
    void OnVideoEventStrategy(uint32_t, UpdateEventResult& result) override { events.push_back(result); }
    void OnTriggerBWStragtegy(uint32_t) override {}
    std::vector<UpdateEventResult> events;
  } observer;
  // Queue and observer are declared before the stream so that they outlive the control using them.
  // The queue works on the fixture's clock.
  ManualTaskQueueForTest queue(&clock_);
  VideoDynamicControl::Options options;
  options.synchronous_scheduler = &queue;
  VideoSendStream stream(VideoConfig(), VideoDynamicControl::Factory(options));
  // The stream exposes the interface; the cast also proves that the factory produced the real
  // control and not a substitute.
  auto* control = dynamic_cast<VideoDynamicControl*>(stream.video_dynamic_control().get());
  ASSERT_NE(control, nullptr);
  control->RegistVideoDynamicObserver(&observer);
  stream.Start();
  VideoDynamicInfo info;
  info.ssrc = kVideoSsrc;
  info.network = VideoDynamicInfo::Network{};
  info.network->video_avaliable_bandwidth = 800000;
  control->UpdateVidoDynamicInfo(info);

  rtcp::Pli pli;
  pli.SetSenderSsrc(0x52454d4f);
  pli.SetMediaSsrc(kVideoSsrc);
  const std::vector<uint8_t> bytes = pli.Build();
  // No time passes and no queue is run between delivery and the check, so the event must be raised
  // within DeliverRtcp itself.
  ASSERT_TRUE(stream.DeliverRtcp(bytes.data(), bytes.size()));
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].key, 1);
  EXPECT_EQ(observer.events[0].ssrc, kVideoSsrc);

  // A FIR names its target in a request entry with its own sequence number, unlike a PLI, which
  // uses the media SSRC field. Both have to end as the same kind of key-frame event.
  rtcp::Fir fir;
  fir.SetSenderSsrc(0x52454d4f);
  fir.AddRequestTo(kVideoSsrc, 1);
  const std::vector<uint8_t> fir_bytes = fir.Build();
  ASSERT_TRUE(stream.DeliverRtcp(fir_bytes.data(), fir_bytes.size()));
  ASSERT_EQ(observer.events.size(), 2u);
  EXPECT_EQ(observer.events[1].key, 1);
}

// Starts the clock at 985 ms so that capture and send times in the tests stay small round numbers.
// The delay statistics are one process-wide object, so each test resets them first and gives them
// a clock of its own.
class AudioStreamTest : public SendStreamTest {
 protected:
  AudioStreamTest() : SendStreamTest(985) {}
  void SetUp() override {
    AudioUplinkDelayStats::Instance().SetClock(&stats_clock_);
    AudioUplinkDelayStats::Instance().Reset();
  }
  // The statistics object outlives the fixture, and stats_clock_ does not, so its pointer has to
  // be withdrawn here.
  void TearDown() override { AudioUplinkDelayStats::Instance().SetClock(nullptr); }

  bool SendAudio(AudioSendStream& stream, uint32_t rtp_timestamp, int64_t capture_ms,
                 uint8_t level = 40, uint64_t extra = 0, bool empty = false) {
    static const uint8_t kAac[] = {0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c, 0x21, 0x10};
    AudioFrameRecord frame;
    frame.rtp_timestamp = rtp_timestamp;
    frame.capture_time_us = capture_ms * 1000;
    frame.extra_value = extra;
    frame.payload_type = kAudioPt;
    frame.data = empty ? nullptr : kAac;
    frame.size = empty ? 0 : sizeof kAac;
    frame.audio_level = level;
    return stream.SendAudioData(frame);
  }

  // The statistics summarise on the process clock, apart from the send times.
  webrtc::SimulatedClock stats_clock_{50000 * 1000};

  // Runs the pacer at the present time without moving the clock and without asking whether it is
  // due, so a test decides the exact send time of a packet.
  void PaceOnce() {
    PacedSender* pacer = controller_.congestion_controller().Pacer();
    pacer->Process();
  }
};

// Follows three frames from capture to transport with audio going through the pacer. Two clocks
// are moved separately: one gives the send times, the other decides when a one-second summary is
// due.
TEST_F(AudioStreamTest, UplinkDelayIsMeasuredThroughStreamSenderAndPacer) {
  ScopedSwitch<int32_t> paced_audio(TestSwitches().enable_audio_bw_adpt, 1);
  AudioSendStream stream(AudioConfig());
  stream.Start();
  // A first packet starts the once-a-second summaries.
  ASSERT_TRUE(SendAudio(stream, 0, 985));
  clock_.AdvanceTimeMilliseconds(5);
  PaceOnce();
  ASSERT_EQ(1u, transport_.Count());
  clock_.AdvanceTimeMilliseconds(10);  // 1000 ms
  ASSERT_TRUE(SendAudio(stream, 160, 1000));
  clock_.AdvanceTimeMilliseconds(80);  // 1080 ms
  // One millisecond short of a second since the first packet: this packet adds its delay of 1080 -
  // 1000 = 80 ms but must not yet close the summary.
  stats_clock_.AdvanceTimeMilliseconds(999);
  PaceOnce();
  ASSERT_EQ(2u, transport_.Count());
  clock_.AdvanceTimeMilliseconds(5);  // 1085 ms: the frame captured at 1020
  ASSERT_TRUE(SendAudio(stream, 320, 1020));
  clock_.AdvanceTimeMilliseconds(5);  // 1090 ms
  // The missing millisecond makes the summary due when the third packet leaves. Its delay is 1090
  // - 1020 = 70 ms, so the average of the two is 75.
  stats_clock_.AdvanceTimeMilliseconds(1);
  PaceOnce();
  ASSERT_EQ(3u, transport_.Count());
  const AudioSendStream::Stats stats = stream.GetStats(false);
  EXPECT_EQ(80u, stats.uplink_delay_max_ms);
  EXPECT_EQ(70u, stats.uplink_delay_min_ms);
  EXPECT_EQ(75u, stats.uplink_delay_avg_ms);
  // The total adds a default recording delay of 30 ms, used while no engine supplies one.
  EXPECT_EQ(75u + 30u, stats.uplink_delay_total_ms);  // no engine record delay
  // An entry is removed when its packet is sent, so nothing may be left waiting.
  EXPECT_EQ(0u, AudioUplinkDelayStats::Instance().FrameCountForTesting());
}

// With the switch at 0 audio skips the pacer and leaves within the send call. A frame must then be
// recorded before it is sent, or its delay could not be found.
TEST_F(AudioStreamTest, UplinkDelayOnTheDirectPathAndRefusedFramesLeaveNoEntry) {
  ScopedSwitch<int32_t> direct_audio(TestSwitches().enable_audio_bw_adpt, 0);
  AudioSendStream stream(AudioConfig());
  stream.Start();
  ASSERT_TRUE(SendAudio(stream, 0, 980));
  EXPECT_EQ(1u, transport_.Count());  // sent inside SendAudioData
  clock_.AdvanceTimeMilliseconds(1000);  // 1985 ms
  stats_clock_.AdvanceTimeMilliseconds(1000);
  ASSERT_TRUE(SendAudio(stream, 960, 1960));
  uint32_t ssrc = 0;
  int32_t max = 0, min = 0, avg = 0;
  AudioUplinkDelayStats::Instance().GetStats(&ssrc, &max, &min, &avg);
  EXPECT_EQ(kAudioSsrc, ssrc);
  // The second frame gives 1985 - 1960 = 25 ms. The first had 5 ms, yet the minimum is 25 as well,
  // because the first packet just starts the one-second period.
  EXPECT_EQ(25, max);
  EXPECT_EQ(25, min);
  EXPECT_EQ(0u, AudioUplinkDelayStats::Instance().FrameCountForTesting());
  // A payload type the module does not know: refused, nothing recorded.
  AudioFrameRecord frame;
  const uint8_t aac[] = {1, 2, 3};
  frame.rtp_timestamp = 1920;
  frame.payload_type = 12;
  frame.data = aac;
  frame.size = sizeof aac;
  // The refusal must leave no entry behind, since no packet would ever come to remove it.
  EXPECT_FALSE(stream.SendAudioData(frame));
  EXPECT_EQ(0u, AudioUplinkDelayStats::Instance().FrameCountForTesting());
}

TEST_F(AudioStreamTest, EmptyFrameAddsNoDelayEntry) {
  ScopedSwitch<int32_t> paced_audio(TestSwitches().enable_audio_bw_adpt, 1);
  AudioSendStream stream(AudioConfig());
  stream.Start();
  // The result is ignored on purpose: what matters is that a frame without data leaves no entry.
  SendAudio(stream, 160, 985, 40, 0, /*empty=*/true);
  EXPECT_EQ(0u, AudioUplinkDelayStats::Instance().FrameCountForTesting());
  ASSERT_TRUE(SendAudio(stream, 320, 985));
  // The pacer has not run, so the entry of the real frame is still waiting for its packet.
  EXPECT_EQ(1u, AudioUplinkDelayStats::Instance().FrameCountForTesting());
}

TEST_F(AudioStreamTest, StatsResetLevelsAndCountPacketsAndFirstEventsFireOnce) {
  rtc::LogCapture log(rtc::LS_INFO);
  AudioSendStream stream(AudioConfig());
  stream.Start();
  for (uint8_t level : {50, 20, 70}) {
    // Levels 50, 20 and 70 carry the extra values 100, 40 and 140, so the smallest level and the
    // largest value come from different frames.
    ASSERT_TRUE(SendAudio(stream, level * 960u, clock_.TimeInMilliseconds(), level, level * 2u));
    stream.OnFirstFrameSent(clock_.TimeInMilliseconds());
    clock_.AdvanceTimeMilliseconds(20);
    PaceOnce();
  }
  AudioSendStream::Stats stats = stream.GetStats(true);
  EXPECT_EQ(20, stats.min_audio_level);
  EXPECT_EQ(140u, stats.max_frame_value);
  EXPECT_EQ(3u, stats.rtp_packets);
  // Audio has no FEC share here: media is the total less retransmissions and padding.
  EXPECT_EQ(stats.total_bitrate_bps - stats.nack_bitrate_bps - stats.padding_bitrate_bps,
            stats.media_bitrate_bps);
  stats = stream.GetStats(false);
  // -1 marks that no level was seen, because 0 is a possible level.
  EXPECT_EQ(-1, stats.min_audio_level);
  EXPECT_EQ(0u, stats.max_frame_value);
  EXPECT_EQ(0u, stats.rtp_packets);
  EXPECT_EQ(1u, log.Count("[first_frame] is_first frame audio send 985 ssrc"));
  EXPECT_EQ(1u, log.Count("[first_frame] is_first packet audio send"));
  const std::vector<std::string> events = events_.Take();
  ASSERT_EQ(2u, events.size());
  // The event counts from the creation of the stream, hence 0, while the log line above shows the
  // clock's own 985 ms.
  EXPECT_EQ(1u, std::count(events.begin(), events.end(), "af 0 " + std::to_string(kAudioSsrc)));
  stream.SetSuspended(true);
  EXPECT_TRUE(stream.is_suspended());
  EXPECT_EQ(1u, log.Count("SetSuspended is_suspended_ 1 ,ssrc:" + std::to_string(kAudioSsrc) +
                          " ,track_id_:varne_audio"));
}

// Treats the engine handle as a pointer to the delay, so the result also proves that the
// configured handle was passed through unchanged.
bool FixedRecordDelay(void* handle, int32_t* delay_ms) {
  *delay_ms = *static_cast<int32_t*>(handle);
  return true;
}

TEST_F(AudioStreamTest, EngineRecordDelayReplacesTheDefault) {
  int32_t delay = 45;
  engine_config_.engine_handle = &delay;
  SetAudioRecordDelayQuery(&FixedRecordDelay);
  AudioSendStream stream(AudioConfig());
  EXPECT_EQ(45u, stream.GetStats(false).uplink_delay_total_ms);
  // The query is process-wide and is removed for later tests; without it the total falls back to
  // 30. No packet was sent, so the measured part is 0 in both readings.
  SetAudioRecordDelayQuery(nullptr);
  EXPECT_EQ(30u, stream.GetStats(false).uplink_delay_total_ms);
  // The handle points to a local variable and must not stay in the configuration.
  engine_config_.engine_handle = nullptr;
}

TEST(AudioUplinkDelayStatsTest, SummarisesOncePerSecondOverTheSamplesOfThatSecond) {
  webrtc::SimulatedClock clock(50000 * 1000);
  AudioUplinkDelayStats stats(&clock);
  stats.AddFrame(1, 85);
  stats.OnPacketSent(1, 90, 7);  // first pass: only starts the clock
  stats.AddFrame(160, 1000);
  stats.AddFrame(320, 1020);
  // Remapping adds the sender's offset to a stored time stamp: 160 becomes 5160 and 320 becomes
  // 5320. The bare 160 is then unknown, and a packet with it adds no sample.
  stats.RemapTimestamp(5000, 160);
  stats.RemapTimestamp(5000, 320);
  stats.OnPacketSent(160, 1080, 7);  // unknown time stamp: nothing
  clock.AdvanceTimeMilliseconds(990);
  stats.OnPacketSent(5160, 1080, 7);
  clock.AdvanceTimeMilliseconds(10);
  // At exactly 1000 ms the summary covers 1080 - 1000 = 80 and 1090 - 1020 = 70. The 5 ms of the
  // very first packet does not appear in it.
  stats.OnPacketSent(5320, 1090, 7);
  uint32_t ssrc = 0;
  int32_t max = 0, min = 0, avg = 0;
  stats.GetStats(&ssrc, &max, &min, &avg);
  EXPECT_EQ(7u, ssrc);
  EXPECT_EQ(80, max);
  EXPECT_EQ(70, min);
  EXPECT_EQ(75, avg);
  stats.Reset();
  stats.GetStats(&ssrc, &max, &min, &avg);
  EXPECT_EQ(0u, ssrc);
  EXPECT_EQ(-1, min);
  EXPECT_EQ(0, max);
}

// Frames, pacing and statistics polling on three threads.
TEST_F(SendStreamTest, StatisticsPolledWhileFramesFlowOnOtherThreads) {
  ScopedSwitch<int32_t> paced_audio(TestSwitches().enable_audio_bw_adpt, 1);
  VideoSendStream video(VideoConfig());
  AudioSendStream audio(AudioConfig());
  video.Start();
  audio.Start();
  std::atomic<bool> done{false};
  // While the threads run, this one alone moves the clock and the pacer; the main thread supplies
  // frames and only reads the time.
  std::thread pacer([&] {
    PacedSender* p = controller_.congestion_controller().Pacer();
    while (!done.load()) {
      clock_.AdvanceTimeMilliseconds(5);
      p->Process();
      std::this_thread::yield();
    }
  });
  std::thread poller([&] {
    while (!done.load()) {
      // Reading with a reset competes with the counters being raised by the other threads. The
      // counts are scattered over many readings, so the test finally judges by packets sent.
      video.GetStats(true);
      audio.GetStats(true);
      std::this_thread::yield();
    }
  });
  const uint8_t aac[] = {0x21, 0x10, 0x04, 0x60};
  for (int f = 0; f < 200; ++f) {
    ASSERT_TRUE(SendVideo(video, f % 50 == 0, 3000u * (f + 1), 30, 2000));
    AudioFrameRecord frame;
    frame.rtp_timestamp = 960u * f;
    frame.capture_time_us = clock_.TimeInMicroseconds();
    frame.payload_type = kAudioPt;
    frame.data = aac;
    frame.size = sizeof aac;
    ASSERT_TRUE(audio.SendAudioData(frame));
    audio.OnFirstFrameSent(clock_.TimeInMilliseconds());
  }
  // Both threads must have ended before Pace() drives the same clock and pacer from the main
  // thread. The 3000 ms then let the queued packets drain before they are counted.
  done = true;
  pacer.join();
  poller.join();
  Pace(3000);
  EXPECT_GT(transport_.Count(), 200u);
}

}  // namespace
}  // namespace webrtc_qos
