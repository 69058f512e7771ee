// The QoS plugin over the real adapter and engine, driven by numbered
// messages on the test's thread as the network SDK's engine sends them: the
// frames reach the engine's send streams and leave as RTP at the transport's
// address; hostile extension lists are refused with a log line. And the
// registration call that makes new network SDK engines use this plugin.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/dynamic_control/video_dynamic_control.h"
#include "realtime/qos/qos_plugin.h"
#include "realtime/qos/ruzuzur_qos/ruzuzur_qos.h"
#include "realtime/qos/testing/qos_path_test_support.h"
#include "realtime/qos/zidu.h"
#include "realtime/rtp_rtcp/rtp_extension_uris.h"
#include "realtime/sdk/api/corvan_net_api.h"
#include "realtime/sdk/engine/engine_test_util.h"
#include "realtime/testing/msg_recorder.h"
#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

namespace qpt = qos_path_testing;

constexpr uint32_t kQpmAudioSsrc = 0x0A0D1001;
constexpr uint32_t kQpmVideoSsrc = 0x0A0D2002;
constexpr int32_t kQpmStreamId = 7;
constexpr uint8_t kQpmToffsetId = 2;
constexpr uint8_t kQpmTwccId = 5;
// A 90 kHz stamp far from any millisecond reading of the engine's clock.
constexpr int64_t kQpmPts90k = 0x12345678;

// Hands `msg` to the plugin as its thread would, then deletes it.
void QpmDeliver(QosPlugin* plugin, Msg* msg) {
  std::unique_ptr<Msg> owned(msg);
  plugin->OnProcessMsg(owned.get());
}

Msg* QpmStart() {
  auto* msg = new QosHandlerLifeMsg();
  msg->start = 1;
  msg->audio_mode = 1;
  msg->video_mode = 1;
  return msg;
}

StreamPubMsg* QpmPublish(uint32_t video_codec, std::vector<RtpHeaderExtension> video_exts) {
  auto* msg = new StreamPubMsg();
  msg->param = qpt::LynxStream("bolt://127.0.0.1/live/qpm", {0x11, 0x90}, video_codec, kQpmAudioSsrc,
                               kQpmVideoSsrc);
  msg->param.stream_id = kQpmStreamId;
  msg->stream_id = kQpmStreamId;
  msg->video_exts = std::move(video_exts);
  msg->audio_exts = {{kQpmTwccId, webrtc_qos::kRtpExtTransportSequenceNumberUri}};
  return msg;
}

// Annex B frames: parameter sets and an IDR slice, or one delta slice.
std::vector<uint8_t> QpmFrameBytes(bool hevc, bool key) {
  std::vector<uint8_t> out;
  auto nal = [&](std::initializer_list<uint8_t> header, size_t size) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), header);
    out.insert(out.end(), size, 0x5A);
  };
  if (hevc) {
    if (key) {
      nal({0x40, 0x01}, 20);  // VPS
      nal({0x42, 0x01}, 30);  // SPS
      nal({0x44, 0x01}, 6);   // PPS
      nal({0x26, 0x01}, 2500);  // IDR
    } else {
      nal({0x02, 0x01}, 900);  // trailing picture
    }
  } else if (key) {
    nal({0x67}, 20);    // SPS
    nal({0x68}, 4);     // PPS
    nal({0x65}, 2500);  // IDR
  } else {
    nal({0x41}, 900);
  }
  return out;
}

// The NAL unit type a video RTP payload starts with, read as either codec.
int QpmNalType(const std::vector<uint8_t>& bytes, const qpt::RtpView& v, bool hevc) {
  if (v.payload_size == 0) return -1;
  const uint8_t b = bytes[v.payload_offset];
  return hevc ? (b >> 1) & 0x3f : b & 0x1f;
}

// The bitrate the video stream's dynamic control last gave its encoder:
// 0 while the stream has none (its frames are refused), the control's
// "no status yet" before its first.
uint32_t QpmVideoStatusBitrate(zidu_handle_s* engine) {
  std::lock_guard<std::recursive_mutex> lock(engine->send_lock);
  auto it = engine->send_video_map.find(kQpmVideoSsrc);
  if (it == engine->send_video_map.end() || !it->second) return 0;
  auto control = std::dynamic_pointer_cast<webrtc_qos::VideoDynamicControl>(
      it->second->video_dynamic_control());
  return control ? control->GetStats().bitrate_bps : 0;
}

webrtc_qos::VideoSendStream::Stats QpmVideoStats(zidu_handle_s* engine) {
  std::lock_guard<std::recursive_mutex> lock(engine->send_lock);
  auto it = engine->send_video_map.find(kQpmVideoSsrc);
  if (it == engine->send_video_map.end() || !it->second) return {};
  return it->second->GetStats(false);
}

struct QpmCodecCase {
  uint32_t packet_codec;
  bool hevc;
  std::set<int> nal_types;  // what the payloads of that codec may start with
};

TEST(QosPathMessageTest, FramesReachTheSendStreamsWithCodecFrameTypeAndCaptureTime) {
  const std::vector<QpmCodecCase> cases = {
      {kCodecH264, false, {1, 5, 7, 8, 24, 28}},
      {kCodecHevc, true, {1, 19, 32, 33, 34, 48, 49}},
  };
  for (const QpmCodecCase& c : cases) {
    SCOPED_TRACE(c.hevc ? "hevc" : "h264");
    testing::NetsdkLogCapture netsdk_log;
    testing::MsgRecorder transport("QpmTransport");
    QosPlugin plugin({}, 0);
    ASSERT_EQ(Dispatcher::Instance().RegPlugin(&plugin, "", kPluginNoThread, 0), 0);
    plugin.SetBufferDataProcessor(transport.addr());
    plugin.SetMediaDataProcessor(transport.addr());

    // 303 (start), 304, 10102 with one audio and one video track.
    QpmDeliver(&plugin, QpmStart());
    QpmDeliver(&plugin, new QosConfigMsg(QosConfig{}));
    QpmDeliver(&plugin, QpmPublish(c.packet_codec,
                                   {{kQpmToffsetId, webrtc_qos::kRtpExtTransmissionTimeOffsetUri},
                                    {kQpmTwccId, webrtc_qos::kRtpExtTransportSequenceNumberUri}}));
    auto* qos = dynamic_cast<RuzuzurQos*>(plugin.adapter());
    ASSERT_NE(qos, nullptr);
    zidu_handle_s* engine = qos->engine();
    ASSERT_NE(engine, nullptr);
    {
      std::lock_guard<std::recursive_mutex> lock(engine->send_lock);
      ASSERT_EQ(engine->send_video_map.count(kQpmVideoSsrc), 1u);
      ASSERT_EQ(engine->send_audio_map.count(kQpmAudioSsrc), 1u);
    }

    // The first bitrate reaches the stream's control from the call's thread:
    // frames that come before it are refused, as for any stream that has none.
    const auto first_bitrate = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t bitrate = 0;
    while (std::chrono::steady_clock::now() < first_bitrate) {
      bitrate = QpmVideoStatusBitrate(engine);
      if (bitrate != 0 && bitrate != webrtc_qos::VideoDynamicControl::kNoStatusBitrate) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(bitrate, 0u) << "no bitrate for the video stream";
    ASSERT_NE(bitrate, webrtc_qos::VideoDynamicControl::kNoStatusBitrate)
        << "no bitrate for the video stream";

    // A key frame and a delta frame routed by stream id and label (SSRC 0),
    // and two audio frames, one of them routed by SSRC.
    const int64_t before_ms = engine->clock->TimeInMilliseconds();
    std::vector<std::vector<uint8_t>> audio_payloads;
    for (int i = 0; i < 2; ++i) {
      const std::vector<uint8_t> bytes = QpmFrameBytes(c.hevc, i == 0);
      auto video = MakeRefCounted<VideoPacket>(bytes.data(), static_cast<uint32_t>(bytes.size()));
      video->codec = c.packet_codec;
      video->frame_type = i == 0 ? VideoPacket::kKeyFrame : 0;
      video->width = 640;
      video->height = 360;
      video->timestamp = kQpmPts90k + i * 3600;
      video->timestamp2 = video->timestamp;
      QpmDeliver(&plugin, new VideoPacketMsg(kQpmStreamId, qpt::kVideoLabel, video.get()));

      std::vector<uint8_t> audio_bytes(180, static_cast<uint8_t>(0x21 + i));
      audio_payloads.push_back(audio_bytes);
      auto audio = MakeRefCounted<AudioPacket>(audio_bytes.data(), static_cast<uint32_t>(audio_bytes.size()));
      audio->codec = kCodecAac;
      audio->sample_rate = 48000;
      audio->channels = 2;
      audio->timestamp = 1000 + 21 * i;
      audio->timestamp_samples = static_cast<uint32_t>(48000 + 1024 * i);
      QpmDeliver(&plugin, new AudioPacketMsg(kQpmStreamId, qpt::kAudioLabel, audio.get(),
                                             i == 0 ? 0 : static_cast<int32_t>(kQpmAudioSsrc)));
    }

    // The send stream counted one key and one delta frame.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    webrtc_qos::FrameCounts counts;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto stats = QpmVideoStats(engine);
      auto it = stats.substreams.find(kQpmVideoSsrc);
      if (it != stats.substreams.end()) counts = it->second.frame_counts;
      if (counts.key_frames + counts.delta_frames >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(counts.key_frames, 1u);
    EXPECT_EQ(counts.delta_frames, 1u);

    // Both frames and both audio frames leave as RTP at the transport's
    // address: the video with its marker at each frame's end.
    auto rtp_of = [](const std::vector<testing::MsgRecorder::Record>& records, uint32_t ssrc) {
      std::vector<std::pair<qpt::RtpView, std::vector<uint8_t>>> out;
      for (const auto& r : records) {
        if (r.id != kMsgByteData || r.rtcp) continue;
        auto v = qpt::ParseRtp(r.bytes);
        if (v && v->ssrc == ssrc && v->payload_size > 0) out.emplace_back(*v, r.bytes);
      }
      return out;
    };
    ASSERT_TRUE(transport.WaitUntil([&](const std::vector<testing::MsgRecorder::Record>& records) {
      size_t markers = 0;
      for (const auto& [v, bytes] : rtp_of(records, kQpmVideoSsrc)) markers += v.marker;
      return markers >= 2 && rtp_of(records, kQpmAudioSsrc).size() >= 2;
    }));
    const int64_t seen_ms = engine->clock->TimeInMilliseconds();
    const auto records = transport.Records();
    const auto video_rtp = rtp_of(records, kQpmVideoSsrc);
    bool saw_offset = false;
    for (const auto& [v, bytes] : video_rtp) {
      EXPECT_EQ(v.payload_type, 96);
      EXPECT_EQ(c.nal_types.count(QpmNalType(bytes, v, c.hevc)), 1u)
          << "payload starts with NAL type " << QpmNalType(bytes, v, c.hevc);
      // Capture time on the engine's clock at entry: the offset to the send
      // time is within what the test saw pass on the same clock.
      if (auto offset = qpt::TransmissionOffset(v, kQpmToffsetId)) {
        saw_offset = true;
        EXPECT_GE(*offset, 0);
        EXPECT_LE(*offset, (seen_ms - before_ms + 1) * 90);
      }
    }
    EXPECT_TRUE(saw_offset);
    const auto audio_rtp = rtp_of(records, kQpmAudioSsrc);
    ASSERT_GE(audio_rtp.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const auto& [v, bytes] = audio_rtp[i];
      EXPECT_EQ(v.payload_type, 97);
      ASSERT_GE(v.payload_size, audio_payloads[i].size());
      EXPECT_TRUE(std::equal(audio_payloads[i].begin(), audio_payloads[i].end(),
                             bytes.begin() + v.payload_offset + v.payload_size - audio_payloads[i].size()))
          << "audio frame " << i;
    }
    // The adapter's counts, one record under both keys.
    auto video_track = qos->FindTrack(kQpmVideoSsrc);
    ASSERT_TRUE(video_track);
    EXPECT_EQ(video_track->counters.input_frames.total.load(), 2u);
    EXPECT_GE(video_track->counters.sent_packets.total.load(), 2u);

    // 303 (stop) tears the adapter down; nothing more reaches the transport.
    auto* stop = new QosHandlerLifeMsg();
    QpmDeliver(&plugin, stop);
    EXPECT_EQ(plugin.adapter(), nullptr);
    Dispatcher::Instance().UnregPlugin(&plugin);
  }
}

// Extension lists a server could grant: each bad entry is refused with a
// log line, the stream is still published and its frames still leave.
TEST(QosPathMessageTest, HostileExtensionListsAreRefusedAndLogged) {
  struct Case {
    const char* name;
    std::vector<RtpHeaderExtension> exts;
    const char* refused;  // text of the refusal line
  };
  const std::string twcc = webrtc_qos::kRtpExtTransportSequenceNumberUri;
  const std::string toffset = webrtc_qos::kRtpExtTransmissionTimeOffsetUri;
  const std::vector<Case> cases = {
      {"duplicate ids", {{5, twcc}, {5, toffset}}, "id:5"},
      {"id 0", {{5, twcc}, {0, toffset}}, "id:0"},
      {"id 16", {{5, twcc}, {16, toffset}}, "id:16"},
      {"unknown uri", {{5, twcc}, {3, "urn:lumen:test:no-such-extension"}}, "no-such-extension"},
      {"media extension data", {{5, twcc}, {6, webrtc_qos::kRtpExtMediaExtensionDataUri}}, "media_extension_data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtc::LogCapture log(rtc::LS_WARNING);
    testing::NetsdkLogCapture netsdk_log;
    testing::MsgRecorder transport("QpmHostileTransport");
    QosPlugin plugin({}, 0);
    ASSERT_EQ(Dispatcher::Instance().RegPlugin(&plugin, "", kPluginNoThread, 0), 0);
    plugin.SetBufferDataProcessor(transport.addr());
    QpmDeliver(&plugin, QpmStart());
    QpmDeliver(&plugin, new QosConfigMsg(QosConfig{}));
    QpmDeliver(&plugin, QpmPublish(kCodecH264, c.exts));
    auto* qos = dynamic_cast<RuzuzurQos*>(plugin.adapter());
    ASSERT_NE(qos, nullptr);
    const auto refusals = log.Matching("header extension refused");
    bool named = false;
    for (const auto& line : refusals) named |= line.find(c.refused) != std::string::npos;
    EXPECT_TRUE(named) << refusals.size() << " refusal lines";

    // Key frames until one leaves whole (this checks the stream, not the
    // engine's admission of single frames, which the test above counts).
    const std::vector<uint8_t> bytes = QpmFrameBytes(false, true);
    auto sent_one = [](const std::vector<testing::MsgRecorder::Record>& records) {
      for (const auto& r : records) {
        auto v = r.id == kMsgByteData ? qpt::ParseRtp(r.bytes) : std::nullopt;
        if (v && v->ssrc == kQpmVideoSsrc && v->marker) return true;
      }
      return false;
    };
    bool sent = false;
    for (int i = 0; i < 100 && !sent; ++i) {
      auto video = MakeRefCounted<VideoPacket>(bytes.data(), static_cast<uint32_t>(bytes.size()));
      video->codec = kCodecH264;
      video->frame_type = VideoPacket::kKeyFrame;
      video->width = 640;
      video->height = 360;
      video->timestamp = kQpmPts90k + i * 3600;
      QpmDeliver(&plugin, new VideoPacketMsg(kQpmStreamId, qpt::kVideoLabel, video.get()));
      sent = transport.WaitUntil(sent_one, std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(sent);
    QpmDeliver(&plugin, new QosHandlerLifeMsg());
    Dispatcher::Instance().UnregPlugin(&plugin);
  }
}

// Engines created after the registration call get the real plugin (and
// keep the transport maker in place); the factory it replaced comes back
// when restored.
TEST(QosPluginSwitchOverTest, RegisteredFactoryMakesTheRealPlugin) {
  testing::NetsdkLogCapture log;
  testing::ScopedEngineFactory stand_in(/*recording_transport=*/true);
  const NetsdkPluginFactory previous = RegisterQosPluginFactory();
  ASSERT_TRUE(previous.make_qos);
  {
    ZenoNet net;
    ZenoNetConfig config;
    config.stream_mode = 0;
    config.user_config = {{"qos_stats_interval", "4000"}};
    stand_in.last_transport = nullptr;
    ASSERT_EQ(net.Create(config), 0);
    NetsdkEngine* engine = net.engine_for_testing();
    ASSERT_NE(engine, nullptr);
    auto* qos = dynamic_cast<QosPlugin*>(engine->qos());
    ASSERT_NE(qos, nullptr);
    EXPECT_EQ(qos->addr().name.rfind("QosPlugin", 0), 0u) << qos->addr().name;
    // The engine linked it to itself and the transport before starting it.
    EXPECT_EQ(qos->media_processor(), engine->addr());
    ASSERT_NE(stand_in.last_transport, nullptr);
    EXPECT_EQ(qos->buffer_processor(), stand_in.last_transport->addr());
    // The start message made an adapter on the plugin's thread.
    qos->WaitMsgsProcessed();
    EXPECT_NE(dynamic_cast<RuzuzurQos*>(qos->adapter()), nullptr);
    EXPECT_EQ(net.Destory(), 0);
  }
  const NetsdkPluginFactory mine = SetNetsdkPluginFactory(previous);
  ASSERT_TRUE(mine.make_qos);
  {
    ZenoNet net;
    ZenoNetConfig config;
    stand_in.last_qos = nullptr;
    ASSERT_EQ(net.Create(config), 0);
    EXPECT_EQ(dynamic_cast<QosPlugin*>(net.engine_for_testing()->qos()), nullptr);
    EXPECT_NE(stand_in.last_qos, nullptr);
    EXPECT_EQ(net.Destory(), 0);
  }
}

}  // namespace
}  // namespace mirel
