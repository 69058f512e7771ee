// The QoS adapter's media side against the real engine: frames and RTP out
// through a recording callback, the RTP cache, RTCP in, the periodic work
// and its statistics, and the engine's callbacks. Time-dependent cases run
// on a fake clock that the adapter and the engine share; the frame cases
// measure against the engine's own clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "foundation/media/buffer.h"
#include "foundation/media/refer_counted_object.h"
#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/time_utils.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/qos/ruzuzur_qos/ruzuzur_qos.h"
#include "realtime/qos/zidu_callback.h"
#include "realtime/rtp_rtcp/rtp_extension_uris.h"
#include "realtime/signaling/qos_msg_param.h"
#include "realtime/testing/netsdk_log_capture.h"
#include "realtime/qos/testing/qos_test_tracks.h"

namespace mirel {
namespace {

using testing::NetsdkLogCapture;

// The log and statistics tests spell these ssrcs in decimal: 0x5601 is 22017, 0xA101 is 41217,
// 0x7701 is 30465 and 0x7702 is 30466. Changing one here means changing those expected strings
// too.
constexpr uint32_t kRuzVideoSsrc = 0x5601;
constexpr uint32_t kRuzAudioSsrc = 0xA101;
constexpr uint32_t kRuzSubVideoSsrc = 0x7701;
constexpr uint32_t kRuzSubAudioSsrc = 0x7702;
// The stream ids also appear in expected texts, such as "stream=7" in the test of unknown tracks.
constexpr int32_t kRuzStreamId = 7;
constexpr int32_t kRuzSubStreamId = 9;
constexpr char kRuzVideoLabel[] = "varne_video_camera_large";
constexpr char kRuzAudioLabel[] = "varne_audio";
// RuzPublish registers the extension under this id and RuzToffset searches for the same id, so the
// two have to stay in step.
constexpr uint8_t kRuzToffsetId = 2;
// This is an upper bound for work done on the engine's threads. A wait ends as soon as its
// condition holds, so the length costs time only when a test fails.
constexpr auto kRuzWait = std::chrono::seconds(20);

// Reads four bytes, most significant first, so 00 00 56 01 gives 0x5601. The bytes are widened
// before the shift because a plain byte would become a signed int, and a value of 0x80 or more
// shifted by 24 would reach its sign bit. The caller makes sure that four bytes are readable.
uint32_t RuzBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// What the adapter hands the plugin side.
class RuzRecordingCallback : public QosCallback {
 public:
  using Bytes = std::vector<uint8_t>;

  void OnAudioEncodingStrategy(std::unique_ptr<AudioEncodingStrategy> e) override {
    Keep(&audio_strategies, std::move(e));
  }
  void OnVideoEncodingStatusStrategy(std::unique_ptr<VideoEncodingStatusStrategy> e) override {
    Keep(&video_statuses, std::move(e));
  }
  void OnVideoEncodingEventStrategy(std::unique_ptr<VideoEncodingEventStrategy> e) override {
    Keep(&video_events, std::move(e));
  }
  // The frame callbacks record nothing; the tests look at the RTP that comes out instead.
  void OnSendAudioPacket(const rtc::scoped_refptr<AudioPacket>&, uint32_t, int32_t,
                         const std::string&) override {}
  void OnSendVideoPacket(const rtc::scoped_refptr<VideoPacket>&, uint32_t, int32_t,
                         const std::string&) override {}
  // A refused report is recorded as well, so a test can find it in the list whatever accept_rtcp
  // says.
  bool OnSendRtcp(avbase::Buffer* buffer) override {
    std::lock_guard<std::mutex> lock(mu);
    // The bytes are copied before the Release below, since the buffer may be gone after it.
    rtcp.emplace_back(buffer->data(), buffer->data() + buffer->size());
    buffer->Release();  // handed over
    return accept_rtcp;
  }
  // Copies the packet, gives the buffer back, and then stores the copy with its arrival time and
  // the verdict. The verdict is also the return value, which the adapter uses to decide whether
  // the packet counts as sent.
  bool OnSendRtp(avbase::Buffer* buffer) override {
    Bytes bytes(buffer->data(), buffer->data() + buffer->size());
    buffer->Release();  // handed over
    // The time is read before the lock is taken, so waiting for the mutex does not make the packet
    // look later than it was. Without a clock the stamp is 0.
    const int64_t now = clock ? clock->TimeInMilliseconds() : 0;
    std::lock_guard<std::mutex> lock(mu);
    // The predicate runs with mu held, so it must not call anything here that locks mu. An empty
    // function accepts the packet.
    const bool accepted = accept_rtp ? accept_rtp(bytes) : true;
    rtp.push_back(Sent{std::move(bytes), now, accepted});
    // Wakes WaitRtp, which then scans the list again.
    cv.notify_all();
    return accepted;
  }
  void OnQosEvent(std::unique_ptr<AVFirstEvent> e) override { Keep(&qos_events, std::move(e)); }
  void OnNotifySend(const rtc::scoped_refptr<QosMsgParamBase>& param) override {
    std::lock_guard<std::mutex> lock(mu);
    notices.push_back(param);
  }
  void OnMediaStats(std::unique_ptr<NetStats> s) override { Keep(&stats, std::move(s)); }
  void OnNetChange(int32_t mode) override {
    std::lock_guard<std::mutex> lock(mu);
    net_changes.push_back(mode);
  }

  struct Sent {
    Bytes bytes;
    int64_t at_ms;
    bool accepted;
  };
  // Tests take this count before they hand in a frame and pass it to WaitRtp as `from`, so packets
  // sent earlier cannot be mistaken for the new ones. Refused packets are included.
  size_t RtpCount() {
    std::lock_guard<std::mutex> lock(mu);
    return rtp.size();
  }
  // Waits for a sent RTP packet from the `from`th on that `match` accepts;
  // false on timeout.
  bool WaitRtp(size_t from, const std::function<bool(const Sent&)>& match, Sent* out) {
    // The list is scanned again from `from` at each wake-up, which works because packets are only
    // appended. `match` runs with mu held and must not lock it. `out` receives a copy, since later
    // appends may move the vector's elements, and it stays untouched on timeout.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kRuzWait, [&] {
      for (size_t i = from; i < rtp.size(); ++i) {
        const Sent& s = rtp[i];
        if (match(s)) {
          *out = s;
          return true;
        }
      }
      return false;
    });
  }

  // Guards the recorded lists and accept_rtcp, because the engine's threads write while the test
  // reads. The mutex is not recursive, so a test must let go of it before it calls the adapter in
  // a way that leads back into this object.
  std::mutex mu;
  std::condition_variable cv;
  // Read without the lock, so it is set before the object is handed to the adapter. It stays null
  // in the fake-clock tests, which do not look at at_ms.
  webrtc::Clock* clock = nullptr;
  std::function<bool(const Bytes&)> accept_rtp;
  bool accept_rtcp = true;
  std::vector<Sent> rtp;
  std::vector<Bytes> rtcp;
  std::vector<std::unique_ptr<AudioEncodingStrategy>> audio_strategies;
  std::vector<std::unique_ptr<VideoEncodingStatusStrategy>> video_statuses;
  std::vector<std::unique_ptr<VideoEncodingEventStrategy>> video_events;
  std::vector<std::unique_ptr<AVFirstEvent>> qos_events;
  std::vector<rtc::scoped_refptr<QosMsgParamBase>> notices;
  std::vector<std::unique_ptr<NetStats>> stats;
  std::vector<int32_t> net_changes;

 private:
  // Takes mu itself, so a caller must not hold it already. Ownership of the record moves into the
  // list, and raw pointers a test takes from there stay valid while the entry remains.
  template <typename T>
  void Keep(std::vector<std::unique_ptr<T>>* list, std::unique_ptr<T> e) {
    std::lock_guard<std::mutex> lock(mu);
    list->push_back(std::move(e));
  }
};

// Appends one track: the current count serves as the index and is then raised, so tracks lie in
// the order of the calls. The label matters beyond display, since the overloads that take a stream
// id find the track by it.
void RuzAddTrack(StreamParam* p, bool audio, uint32_t ssrc, const std::string& label,
                 uint8_t payload_type) {
  // The payload type given here is the one the frame tests expect in the second byte of outgoing
  // RTP, 96 for video and 111 for audio.
  const MediaTrackInfo info =
      qos_testing::TrackInfo(ssrc, {{audio ? kPayloadAudio : kPayloadVideo, payload_type}});
  if (audio) {
    AudioTrackParam& a = p->audio_tracks[p->audio_track_count++];
    a.track_label = label;
    a.codec = kCodecOpus;
    a.sample_rate = 48000;
    a.channels = 2;
    a.bitrate_bps = 64000;
    a.media_track_infos.push_back(info);
  } else {
    VideoTrackParam& v = p->video_tracks[p->video_track_count++];
    v.track_label = label;
    // The codec and the 640 by 360 size are read back from the first-frame records in the QoS
    // event test.
    v.codec = kCodecH264;
    v.width = 640;
    v.height = 360;
    v.fps = 25;
    v.bitrate_bps = 1500000;
    v.media_track_infos.push_back(info);
  }
}

// Publishes a stream with one video and one audio track.
void RuzPublish(RuzuzurQos* qos) {
  SignalingPubResult msg;
  msg.stream_id = kRuzStreamId;
  msg.param.stream_id = kRuzStreamId;
  // The strategy test expects this url in its audio record, character for character.
  msg.param.url = "bolt://127.0.0.1/live/ruz";
  RuzAddTrack(&msg.param, false, kRuzVideoSsrc, kRuzVideoLabel, 96);
  RuzAddTrack(&msg.param, true, kRuzAudioSsrc, kRuzAudioLabel, 111);
  // The frame test learns the capture time from this extension. If it were not registered,
  // RuzToffset would find nothing and return -1.
  msg.video_exts.push_back(
      RtpHeaderExtension{kRuzToffsetId, webrtc_qos::kRtpExtTransmissionTimeOffsetUri});
  qos->AddSendStream(msg, "test");
}

// Subscribes a stream with one video and one audio track.
void RuzSubscribe(RuzuzurQos* qos) {
  SignalingSubResult msg;
  msg.stream_id = kRuzSubStreamId;
  msg.param.url = "bolt://127.0.0.1/live/other";
  // These labels and ssrcs are part of the expected statistics text. Both tracks are receive
  // tracks, so they show up there as "sub" entries.
  RuzAddTrack(&msg.param, false, kRuzSubVideoSsrc, "sub_video", 96);
  RuzAddTrack(&msg.param, true, kRuzSubAudioSsrc, "sub_audio", 111);
  qos->AddReceiveStream(msg, "test");
}

// Builds a 12-byte RTP header followed by `payload` filler bytes. Byte counters therefore grow by
// 12 more than the payload: a payload of 40 counts as 52. A sequence number is stored high byte
// first, so 2001 becomes 07 D1.
rtc::scoped_refptr<RtpPacket> RuzRtp(uint32_t ssrc, uint16_t seq, size_t payload,
                                     uint8_t flag = 0) {
  std::vector<uint8_t> b(12 + payload, 0xAB);
  // Version 2 with no padding, no extension and no CSRC entries, which is why the header is
  // exactly 12 bytes long.
  b[0] = 0x80;
  b[1] = 96;
  b[2] = static_cast<uint8_t>(seq >> 8);
  b[3] = static_cast<uint8_t>(seq);
  // Clears the time stamp, which would otherwise keep the filler value.
  std::memset(&b[4], 0, 4);
  b[8] = static_cast<uint8_t>(ssrc >> 24);
  b[9] = static_cast<uint8_t>(ssrc >> 16);
  b[10] = static_cast<uint8_t>(ssrc >> 8);
  b[11] = static_cast<uint8_t>(ssrc);
  auto packet = MakeRefCounted<RtpPacket>(b.data(), static_cast<uint32_t>(b.size()));
  // A set flag keeps AddRtp from caching the packet, as the cache size test checks.
  packet->flag = flag;
  return packet;
}

// Wraps a heap copy of the bytes in a counted buffer and returns the owning reference. Tests pass
// .get() of the temporary straight to AddRtcp, which works because the temporary lives until the
// end of that full statement.
rtc::scoped_refptr<avbase::Buffer> RuzBuffer(const std::vector<uint8_t>& bytes) {
  // An empty input still gets one byte of storage, so the pointer is real while the size stays 0.
  // The copy is skipped then, because data() of an empty vector may be null.
  auto* data = new uint8_t[bytes.empty() ? 1 : bytes.size()];
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  const auto n = static_cast<uint32_t>(bytes.size());
  return rtc::scoped_refptr<avbase::Buffer>(
      new avbase::ReferCountedObject<avbase::Buffer>(data, n, n, true, true));
}

// An RTCP receiver report from `ssrc` (28 bytes).
std::vector<uint8_t> RuzRtcp(uint32_t ssrc) {
  std::vector<uint8_t> b(28, 0);
  b[0] = 0x81;
  b[1] = 201;
  // The RTCP length field counts 32-bit words less one: 28 / 4 - 1 = 6.
  b[3] = 6;
  // The sender's ssrc fills bytes 4 to 7, so a packet cut to seven bytes has lost the end of it.
  // The RTCP test relies on that.
  b[4] = static_cast<uint8_t>(ssrc >> 24);
  b[5] = static_cast<uint8_t>(ssrc >> 16);
  b[6] = static_cast<uint8_t>(ssrc >> 8);
  b[7] = static_cast<uint8_t>(ssrc);
  return b;
}

// The transmission-time offset of an RTP packet, or -1 without one.
int32_t RuzToffset(const std::vector<uint8_t>& d) {
  // Bit 0x10 of the first byte says that a header extension follows; without it there is nothing
  // to search.
  if (d.size() < 12 || (d[0] & 0x10) == 0) return -1;
  // The low four bits count the CSRC entries, four bytes each, which lie between the fixed header
  // and the extension.
  size_t at = 12 + 4 * static_cast<size_t>(d[0] & 0x0f);
  // BE DE marks the one-byte extension format, the one whose elements the loop below can read.
  if (at + 4 > d.size() || d[at] != 0xBE || d[at + 1] != 0xDE) return -1;
  // The length counts 32-bit words after the 4-byte extension header. With a length of 1 and no
  // CSRC entries, at is 12 and end is 20.
  const size_t end = at + 4 + 4 * (size_t{d[at + 2]} << 8 | d[at + 3]);
  at += 4;
  // A declared length that runs past the packet stops the loop before its first read.
  while (at < end && end <= d.size()) {
    // A zero byte is padding and stands alone, with no data to skip.
    if (d[at] == 0) {
      ++at;
      continue;
    }
    // The high four bits are the id and the low four are the data length less one. The byte 0x22
    // thus means id 2 with three bytes of data, which is the form of the offset.
    const uint8_t id = d[at] >> 4;
    const size_t len = (d[at] & 0x0f) + 1u;
    if (id == kRuzToffsetId && len == 3 && at + 4 <= end) {
      int32_t v = static_cast<int32_t>(uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 |
                                       d[at + 3]);
      // The offset is a signed 24-bit number, so the sign has to be carried over by hand: 0xFFFFFE
      // becomes -2.
      if (v & 0x800000) v -= 0x1000000;
      return v;
    }
    // Steps over the element's leading byte and its data, on to the next element.
    at += 1 + len;
  }
  return -1;
}

// The first payload byte after the header and its extension.
int RuzPayloadByte(const std::vector<uint8_t>& d) {
  // Expects at least one byte in `d`. The int result leaves room for -1, meaning no payload, next
  // to the byte values 0 to 255.
  size_t at = 12 + 4 * static_cast<size_t>(d[0] & 0x0f);
  if (d[0] & 0x10) {
    if (at + 4 > d.size()) return -1;
    // Skips the 4-byte extension header and the words it announces: with one word and no CSRC
    // entries, at goes from 12 to 20.
    at += 4 + 4 * (size_t{d[at + 2]} << 8 | d[at + 3]);
  }
  return at < d.size() ? d[at] : -1;
}

// Describes up to eight recorded packets for the message of a failed wait. It locks mu, so it must
// not be called from a `match` function; after WaitRtp has returned the lock is free again.
std::string RuzSentSummary(RuzRecordingCallback* cb) {
  std::lock_guard<std::mutex> lock(cb->mu);
  std::string out = std::to_string(cb->rtp.size()) + " sent:";
  for (size_t i = 0; i < cb->rtp.size() && i < 8; ++i) {
    const auto& b = cb->rtp[i].bytes;
    // Shorter entries have no complete header, and the reads below would pass their end.
    if (b.size() < 12) continue;
    out += " ssrc=" + std::to_string(RuzBe32(&b[8])) + " ts=" + std::to_string(RuzBe32(&b[4])) +
           " pt=" + std::to_string(b[1] & 0x7F) + " len=" + std::to_string(b.size());
  }
  return out;
}

// ---- Frames out through the real engine, on the engine's own clock ----

class RuzuzurMediaFrameTest : public ::testing::Test {
 protected:
  RuzuzurMediaFrameTest() : qos_(std::map<std::string, std::string>(), 0) {
    // The callback stamps packets with the engine's own clock, so arrival times can be compared
    // with the entry times a test reads from the same clock.
    callback_.clock = qos_.engine()->clock;
    qos_.SetCallback(&callback_);
    // No receiver feeds the estimate back: keep frames from being refused
    // when the allocation for the stream falls to nothing.
    qos_.engine()->config.bypass_bitrate_control = true;
    // The stream is published last, when the callback, the clock and the bitrate switch are in
    // place for its first packets.
    RuzPublish(&qos_);
  }

  // Holds the engine's send_lock over both the lookup and GetStats. The track has to be published,
  // since at() throws for an ssrc that is not in the map.
  webrtc_qos::VideoSendStream::Stats VideoStats() {
    std::lock_guard<std::recursive_mutex> lock(qos_.engine()->send_lock);
    return qos_.engine()->send_video_map.at(kRuzVideoSsrc)->GetStats(false);
  }
  // Polls every 5 ms until key and delta frames together reach `frames`. On timeout it returns the
  // last counts seen, and the caller's comparison then reports the mismatch.
  webrtc_qos::FrameCounts WaitFrameCounts(uint32_t frames) {
    const auto end = std::chrono::steady_clock::now() + kRuzWait;
    webrtc_qos::FrameCounts c;
    while (std::chrono::steady_clock::now() < end) {
      c = VideoStats().substreams[kRuzVideoSsrc].frame_counts;
      if (c.key_frames + c.delta_frames >= frames) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return c;
  }

  // Outlives the adapter, whose engine threads call it until they stop.
  RuzRecordingCallback callback_;
  RuzuzurQos qos_;
};

// Hands in one frame per row, waits for its first media packet and checks payload type,
// fragmentation, capture time and frame counts. The counts are cumulative, so the rows depend on
// their order.
TEST_F(RuzuzurMediaFrameTest, VideoFramesReachTheSendStreamWithFrameTypeAndCaptureTime) {
  // The stream's packetizer follows its registered payload (H.264), so both
  // codecs leave as H.264 fragments.
  struct Row {
    uint32_t codec;
    uint32_t frame_type;
    // Chooses between the overload that takes stream id and label and the one that takes the ssrc;
    // both have to reach the same send stream.
    bool by_name;
    bool key;
  };
  // For HEVC, frame type 3 is expected to count as a key frame and 2 as a delta frame; for H.264,
  // type 0 is a delta frame.
  const Row rows[] = {
      {kCodecH264, VideoPacket::kKeyFrame, false, true},
      {kCodecH264, 0, true, false},
      {kCodecHevc, VideoPacket::kKeyFrame, true, true},
      {kCodecHevc, 3, false, true},
      {kCodecHevc, 2, false, false},
  };
  // One NAL unit large enough to be fragmented.
  std::vector<uint8_t> nal = {0, 0, 0, 1, 0x65};
  nal.resize(nal.size() + 3000, 0x5A);
  uint32_t frames = 0;
  uint32_t keys = 0;
  // The sender adds its own offset to the RTP time stamps.
  bool have_base = false;
  uint32_t base_stamp = 0;
  uint32_t base_rtp = 0;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(i);
    // Stamps are one second apart at 90 kHz: 90017, 180017 and so on. Because they differ, a
    // packet left over from an earlier frame cannot match the current row.
    const uint32_t stamp = 90000u * static_cast<uint32_t>(i + 1) + 17;
    auto packet = MakeRefCounted<VideoPacket>(nal.data(), static_cast<uint32_t>(nal.size()));
    packet->codec = row.codec;
    packet->frame_type = row.frame_type;
    packet->width = 640;
    packet->height = 360;
    packet->timestamp = stamp;
    // The position and the time are both taken before the frame goes in, so they bound what the
    // frame can cause from below.
    const size_t from = callback_.RtpCount();
    const int64_t before = qos_.engine()->clock->TimeInMilliseconds();
    // Not the engine's time: must not be used.
    packet->capture_time_ms = before - 5000;
    if (row.by_name) {
      qos_.AddVideoPacket(packet, kRuzStreamId, kRuzVideoLabel);
    } else {
      qos_.AddVideoPacket(packet, kRuzVideoSsrc);
    }
    RuzRecordingCallback::Sent sent;
    // The frame's first media packet (no padding, a time stamp of its own).
    ASSERT_TRUE(callback_.WaitRtp(
        from,
        [&](const RuzRecordingCallback::Sent& s) {
          // Bit 0x20 marks padding. The size check comes first, so the header reads that follow
          // stay inside the packet.
          if (s.bytes.size() <= 12 || (s.bytes[0] & 0x20) != 0) return false;
          if (RuzBe32(&s.bytes[8]) != kRuzVideoSsrc || RuzPayloadByte(s.bytes) < 0) return false;
          const uint32_t ts = RuzBe32(&s.bytes[4]);
          // The first frame accepts whatever stamp comes and fixes the base; later ones must keep
          // the distance. For the second row both differences are 90000. Unsigned subtraction
          // keeps this right when the sender's stamps wrap.
          return have_base ? ts - base_rtp == stamp - base_stamp : true;
        },
        &sent)) << RuzSentSummary(&callback_);
    if (!have_base) {
      have_base = true;
      base_stamp = stamp;
      base_rtp = RuzBe32(&sent.bytes[4]);
    }
    // The mask drops the marker bit, which shares the byte with the payload type.
    EXPECT_EQ(96, sent.bytes[1] & 0x7F);
    // The low five bits of an H.264 payload's first byte are its type, and 28 is a fragment
    // (FU-A).
    EXPECT_EQ(28, RuzPayloadByte(sent.bytes) & 0x1F);
    // Send time minus capture time; the capture time lies between the entry
    // and the packet's arrival here.
    const int32_t toffset = RuzToffset(sent.bytes);
    // Also catches a missing extension, for which RuzToffset returns -1.
    ASSERT_GE(toffset, 0);
    // One millisecond is 90 ticks, and the extra one allows for rounding: 3 ms between entry and
    // arrival permit 360 ticks. Had the packet's own capture time been used, 5000 ms earlier, the
    // offset would be about 450000 ticks or more.
    EXPECT_LE(toffset, (sent.at_ms - before + 1) * 90);
    ++frames;
    keys += row.key ? 1 : 0;
    // The first fragment can arrive before the statistics include the frame, hence the wait rather
    // than a single read.
    const webrtc_qos::FrameCounts counts = WaitFrameCounts(frames);
    EXPECT_EQ(keys, counts.key_frames);
    EXPECT_EQ(frames - keys, counts.delta_frames);
  }
  ASSERT_NE(nullptr, qos_.FindTrack(kRuzVideoSsrc));
  // Both overloads count their input, so the five rows give 5.
  EXPECT_EQ(std::size(rows), qos_.FindTrack(kRuzVideoSsrc)->counters.input_frames.total.load());
}

// Sends three packets whose sample counts fall from 960 to 480 to 100. The warning must appear,
// yet the packet must still leave with a time stamp that follows its sample count.
TEST_F(RuzuzurMediaFrameTest, AudioSampleCountGoingBackwardsIsStillSent) {
  NetsdkLogCapture log(kNetsdkLogWarn);
  const uint8_t payload[40] = {0x78, 1, 2, 3};
  struct Row {
    uint32_t samples;
    bool by_name;
    const char* warning;  // null: none
  };
  // The two overloads word their warnings differently, so each backward step goes through another
  // one. The previous count in the text is that of the row before: 960 first, then 480.
  const Row rows[] = {
      {960, false, nullptr},
      {480, true,
       "revert on audio time, ssrc=41217, last_timestamp=960, sample_count=480, "
       "encoded_timestamp=20"},
      {100, false,
       "revert on audio time, ssrc=41217, sample_count=100, last_time=480, now_time=100, "
       "encoded_times=20"},
  };
  // The sender adds its own offset to the RTP time stamps.
  bool have_base = false;
  uint32_t base_rtp = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.samples);
    // Starts the log afresh, so the counts below belong to this row.
    log.Clear();
    const size_t from = callback_.RtpCount();
    auto packet = MakeRefCounted<AudioPacket>(payload, static_cast<uint32_t>(sizeof payload));
    packet->codec = kCodecOpus;
    packet->timestamp = 20;
    // The RTP time stamp is expected to follow this value. The plain timestamp stays at 20 in each
    // row and shows up only in the warning.
    packet->timestamp_samples = row.samples;
    if (row.by_name) {
      qos_.AddAudioPacket(packet, kRuzStreamId, kRuzAudioLabel);
    } else {
      qos_.AddAudioPacket(packet, kRuzAudioSsrc);
    }
    EXPECT_EQ(row.warning ? 1u : 0u, log.Count("revert on audio time"));
    if (row.warning) {
      EXPECT_EQ(1u, log.Count(row.warning));
    }
    RuzRecordingCallback::Sent sent;
    ASSERT_TRUE(callback_.WaitRtp(
        from,
        [&](const RuzRecordingCallback::Sent& s) {
          // Requires media of the audio track with the right distance from the first stamp. For
          // 480 samples the distance is 480 - 960, which wraps in 32 bits just as the RTP
          // difference on the left does, so equality still holds.
          return s.bytes.size() > 12 && (s.bytes[0] & 0x20) == 0 &&
                 RuzBe32(&s.bytes[8]) == kRuzAudioSsrc &&
                 (!have_base || RuzBe32(&s.bytes[4]) - base_rtp == row.samples - 960);
        },
        &sent)) << RuzSentSummary(&callback_);
    if (!have_base) {
      have_base = true;
      base_rtp = RuzBe32(&sent.bytes[4]);
    }
    EXPECT_EQ(111, sent.bytes[1] & 0x7F);
  }
}

// Tries both ways to miss a track: by ssrc, and by stream id and label, where one call has a wrong
// label and the other a wrong stream.
TEST_F(RuzuzurMediaFrameTest, UnknownTracksAreRefusedWithTheirKeys) {
  NetsdkLogCapture log(kNetsdkLogError);
  auto video = MakeRefCounted<VideoPacket>(16u);
  video->codec = kCodecH264;
  auto audio = MakeRefCounted<AudioPacket>();
  // The log prints the ssrc unsigned: 0xFFFFFFF0 is 4294967280.
  qos_.AddVideoPacket(video, 0xFFFFFFF0u);
  qos_.AddAudioPacket(audio, 0xFFFFFFF1u);
  qos_.AddVideoPacket(video, kRuzStreamId, "nope");
  qos_.AddAudioPacket(audio, 99, kRuzAudioLabel);
  EXPECT_EQ(1u, log.Count("Invalid ssrc! ssrc is 4294967280, AddVideoPacket failed"));
  EXPECT_EQ(1u, log.Count("Invalid ssrc! ssrc is 4294967281, AddAudioPacket failed"));
  EXPECT_EQ(1u, log.Count("video packet error, stream=7, track_label=nope"));
  EXPECT_EQ(1u, log.Count("audio packet error, stream=99, track_label=varne_audio"));
  // A refused packet must not be charged to a track that does exist.
  EXPECT_EQ(0u, qos_.FindTrack(kRuzVideoSsrc)->counters.input_frames.total.load());
  EXPECT_EQ(0u, qos_.FindTrack(kRuzAudioSsrc)->counters.input_frames.total.load());
}

// ---- Everything else on a fake clock shared with the engine ----

class RuzuzurMediaTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStartMs = 5000000;

  // The fake clock is started in the initializer list, before qos_ is built, so the adapter and
  // its engine see the fake time from the start. In the constructor's body it would be too late.
  RuzuzurMediaTest() : time_(StartTime()), qos_(std::map<std::string, std::string>(), 0) {
    qos_.SetCallback(&callback_);
    // Only the tests' own packets are taken; the engine's are refused.
    callback_.accept_rtp = [this](const RuzRecordingCallback::Bytes& b) {
      // The two leading bytes are the mark that SendRtp writes. The size test comes first and
      // guards the reads.
      return accept_ && b.size() >= 12 && b[0] == 0 && b[1] == 0x7F;
    };
  }

  // Returns a raw pointer that time_ takes over at once.
  static rtc::ScopedFakeClock* StartTime() {
    auto* clock = new rtc::ScopedFakeClock();
    clock->SetTimeMillis(kStartMs);
    return clock;
  }
  void Advance(int64_t ms) { time_->AdvanceTimeMillis(ms); }

  // An RTP packet as the engine hands it out, marked as the test's own.
  bool SendRtp(uint32_t ssrc, uint16_t seq, size_t length) {
    std::vector<uint8_t> b(length, 0);
    b[0] = 0;  // version 0: never one of the engine's
    b[1] = 0x7F;
    zidu_send_options_t options{};
    options.ssrc = ssrc;
    options.sequence_number = seq;
    options.payload_type = 0x7F;
    options.timestamp = 1000u * seq;
    return RuzuzurQos::SendRtpCallback(&qos_, b.data(), b.size(), options, 0);
  }

  // The order of the members matters: time_, callback_ and accept_ are built before qos_ and
  // destroyed after it, so the engine's threads do not outlive what they use.
  std::unique_ptr<rtc::ScopedFakeClock> time_;
  RuzRecordingCallback callback_;
  // Atomic because the engine's threads read it through the callback while the test changes it.
  std::atomic<bool> accept_{true};
  RuzuzurQos qos_;
};

// Feeds packets and reports through the static callbacks and compares what the plugin recorded
// with what the track's counters show.
TEST_F(RuzuzurMediaTest, EngineRtpAndRtcpReachThePluginAndOnlyAcceptedPacketsCount) {
  RuzPublish(&qos_);
  struct Row {
    bool accept;
    uint64_t counted_packets;
    uint64_t counted_bytes;
  };
  // The lengths are 100, 80 and 60. The refused 80 must leave the counters alone, so the bytes go
  // 100, 100, 160.
  const Row rows[] = {{true, 1, 100}, {false, 1, 100}, {true, 2, 160}};
  const size_t lengths[] = {100, 80, 60};
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    accept_ = rows[i].accept;
    EXPECT_EQ(rows[i].accept, SendRtp(kRuzAudioSsrc, static_cast<uint16_t>(i + 1), lengths[i]));
    std::lock_guard<std::mutex> lock(callback_.mu);
    const RuzRecordingCallback::Sent* last = nullptr;
    // The engine's own packets are recorded too, although refused, so the last marked one is
    // looked for instead of the list's end.
    for (const auto& sent : callback_.rtp) {
      if (sent.bytes[0] == 0 && sent.bytes[1] == 0x7F) last = &sent;
    }
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(lengths[i], last->bytes.size());
    EXPECT_EQ(rows[i].accept, last->accepted);
    const QosTrackCounters& c = qos_.FindTrack(kRuzAudioSsrc)->counters;
    EXPECT_EQ(rows[i].counted_packets, c.sent_packets.total.load());
    EXPECT_EQ(rows[i].counted_bytes, c.sent_bytes.total.load());
  }
  // Without user data there is no adapter to call, and the packet is reported as not sent.
  EXPECT_FALSE(RuzuzurQos::SendRtpCallback(nullptr, nullptr, 0, zidu_send_options_t{}, 0));

  const std::vector<uint8_t> report = RuzRtcp(kRuzAudioSsrc);
  size_t reports = 0;
  for (bool accept : {true, false}) {
    {
      // The lock ends with this block, because SendRtcpCallback leads to OnSendRtcp, which takes
      // the same mutex.
      std::lock_guard<std::mutex> lock(callback_.mu);
      callback_.accept_rtcp = accept;
    }
    EXPECT_EQ(accept, RuzuzurQos::SendRtcpCallback(&qos_, report.data(), report.size()));
    std::lock_guard<std::mutex> lock(callback_.mu);
    // Reports are counted by content, as the engine may send others. The number rises in the
    // refused round as well, since the callback records before it answers.
    EXPECT_EQ(++reports,
              static_cast<size_t>(std::count(callback_.rtcp.begin(), callback_.rtcp.end(), report)));
  }
}

// Fills one unknown ssrc past its limit, then checks the inputs that must not enter the cache.
TEST_F(RuzuzurMediaTest, RtpOfUnknownSsrcIsCachedUpToTheCacheSizePlusOne) {
  RuzPublish(&qos_);
  ASSERT_EQ(2000, qos_.qos_config().rtp_packet_buffer_size);
  NetsdkLogCapture log(kNetsdkLogInfo);
  // With a buffer size of 2000 the list still takes packet 2001; packet 2002 leaves the count
  // where it is.
  for (uint16_t seq = 1; seq <= 2001; ++seq) qos_.AddRtp(RuzRtp(0x99, seq, 10));
  EXPECT_EQ(2001u, qos_.cached_count(0x99));
  qos_.AddRtp(RuzRtp(0x99, 2002, 10));
  EXPECT_EQ(2001u, qos_.cached_count(0x99));
  // The first cached packet of an ssrc is logged, not the 2000 that follow: 0x99 is 153, with
  // sequence number 1.
  EXPECT_EQ(1u, log.Count("[first_frame] cache rtp, packet ssrc 153 seq number 1 payload type 96"));

  // A set flag byte: not cached; the packet is returned as handed in.
  auto flagged = RuzRtp(0x98, 1, 10, 1);
  EXPECT_EQ(flagged.get(), qos_.AddRtp(flagged).get());
  EXPECT_EQ(0u, qos_.cached_count(0x98));
  EXPECT_EQ(1u, qos_.cached_ssrc_count());
  EXPECT_EQ(nullptr, qos_.AddRtp(nullptr).get());
}

TEST_F(RuzuzurMediaTest, CacheHoldsAtMostTheSsrcCapDroppingTheOldestList) {
  const uint32_t first = 0x100;
  // The bound is inclusive, so this makes one list more than the cap allows. Two packets per ssrc
  // show that the cap counts lists, not packets.
  for (uint32_t i = 0; i <= RuzuzurQos::kMaxCachedSsrcs; ++i) {
    qos_.AddRtp(RuzRtp(first + i, 1, 10));
    qos_.AddRtp(RuzRtp(first + i, 2, 10));
  }
  EXPECT_EQ(RuzuzurQos::kMaxCachedSsrcs, qos_.cached_ssrc_count());
  // The first list goes as a whole, while its neighbour and the newest one keep both packets.
  EXPECT_EQ(0u, qos_.cached_count(first));
  EXPECT_EQ(2u, qos_.cached_count(first + 1));
  EXPECT_EQ(2u, qos_.cached_count(first + RuzuzurQos::kMaxCachedSsrcs));
  // A list already cached gains packets without dropping another.
  qos_.AddRtp(RuzRtp(first + 1, 3, 10));
  EXPECT_EQ(3u, qos_.cached_count(first + 1));
  EXPECT_EQ(RuzuzurQos::kMaxCachedSsrcs, qos_.cached_ssrc_count());
}

// Caches packets before their tracks exist, then subscribes and reads from the counters which of
// them were replayed.
TEST_F(RuzuzurMediaTest, CachedPacketsAreReplayedToTheirTrackUnlessAged) {
  // 1001 ms old at the addition: older than the cache time.
  qos_.AddRtp(RuzRtp(kRuzSubVideoSsrc, 1, 100));
  Advance(1001);
  qos_.AddRtp(RuzRtp(kRuzSubVideoSsrc, 2, 40));
  qos_.AddRtp(RuzRtp(kRuzSubAudioSsrc, 1, 30));
  qos_.AddRtp(RuzRtp(0x4444, 1, 30));
  // Subscribing triggers the replay. Video packet 1 is 1001 ms old and is left out; packet 2
  // counts 12 + 40 = 52 bytes, and the audio packet 12 + 30 = 42.
  RuzSubscribe(&qos_);
  const QosTrackCounters& video = qos_.FindTrack(kRuzSubVideoSsrc)->counters;
  const QosTrackCounters& audio = qos_.FindTrack(kRuzSubAudioSsrc)->counters;
  EXPECT_EQ(1u, video.received_packets.total.load());
  EXPECT_EQ(52u, video.received_bytes.total.load());
  EXPECT_EQ(1u, audio.received_packets.total.load());
  EXPECT_EQ(42u, audio.received_bytes.total.load());
  // The lists of known tracks are gone; the unknown one stays.
  EXPECT_EQ(0u, qos_.cached_count(kRuzSubVideoSsrc));
  EXPECT_EQ(1u, qos_.cached_count(0x4444));
  // Known now: counted, not cached.
  qos_.AddRtp(RuzRtp(kRuzSubVideoSsrc, 3, 8));
  EXPECT_EQ(2u, video.received_packets.total.load());
  EXPECT_EQ(0u, qos_.cached_count(kRuzSubVideoSsrc));
}

TEST_F(RuzuzurMediaTest, ProcessAgesTheCache) {
  // A track is needed here, because Process leaves the cache alone without one, as the next test
  // shows.
  RuzPublish(&qos_);
  NetsdkLogCapture log(kNetsdkLogInfo);
  qos_.AddRtp(RuzRtp(0x51, 1, 10));
  Advance(600);
  qos_.AddRtp(RuzRtp(0x51, 2, 10));
  qos_.AddRtp(RuzRtp(0x52, 1, 10));
  // At this point the other two packets are 401 ms old and stay, so the list of 0x51 shrinks to
  // one packet.
  Advance(401);  // the first packet is 1001 ms old
  qos_.Process();
  EXPECT_EQ(1u, qos_.cached_count(0x51));
  EXPECT_EQ(1u, qos_.cached_count(0x52));
  // Brings the remaining two packets to 1001 ms as well, which empties both lists.
  Advance(600);
  qos_.Process();
  EXPECT_EQ(0u, qos_.cached_ssrc_count());
  // One line per ssrc over both Process calls, although 0x51 lost a packet in each of them; 0x51
  // is 81 and 0x52 is 82.
  EXPECT_EQ(1u, log.Count("remove ageing rtp buffer, ssrc=81"));
  EXPECT_EQ(1u, log.Count("remove ageing rtp buffer, ssrc=82"));
}

TEST_F(RuzuzurMediaTest, ProcessWithoutTracksDoesNothing) {
  NetsdkLogCapture log(kNetsdkLogInfo);
  qos_.AddRtp(RuzRtp(0x51, 1, 10));
  Advance(5000);
  qos_.Process();
  // The packet is 5000 ms old and still there: with no track, Process neither ages the cache nor
  // writes statistics.
  EXPECT_EQ(1u, qos_.cached_count(0x51));
  EXPECT_EQ(0u, log.Count("netsdk_stats:"));
}

TEST_F(RuzuzurMediaTest, ReadModesDecideWhatProcessPolls) {
  RuzSubscribe(&qos_);
  struct Row {
    uint8_t audio_mode;
    uint8_t video_mode;
    uint64_t audio_polls;
    uint64_t video_polls;
  };
  // Mode 0 lets Process poll that kind of media, mode 1 leaves it to the request calls. Audio and
  // video are switched independently.
  const Row rows[] = {{0, 0, 1, 1}, {1, 1, 0, 0}, {0, 1, 1, 0}, {1, 0, 0, 1}};
  const QosTrackCounters& audio = qos_.FindTrack(kRuzSubAudioSsrc)->counters;
  const QosTrackCounters& video = qos_.FindTrack(kRuzSubVideoSsrc)->counters;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << int{row.audio_mode} << "/" << int{row.video_mode});
    qos_.SetMediaReadMode(row.audio_mode, row.video_mode);
    // The totals keep growing from row to row, so the rows compare differences.
    const uint64_t audio_before = audio.null_frames.total.load();
    const uint64_t video_before = video.null_frames.total.load();
    NetsdkLogCapture log(kNetsdkLogInfo);
    // Gives the ageing something to remove in each row; 0x61 is the 97 in the log line.
    qos_.AddRtp(RuzRtp(0x61, 1, 10));
    // One step past 1000 ms makes the packet overdue and the statistics due in the same Process
    // call.
    Advance(1001);
    qos_.Process();
    EXPECT_EQ(row.audio_polls, audio.null_frames.total.load() - audio_before);
    EXPECT_EQ(row.video_polls, video.null_frames.total.load() - video_before);
    EXPECT_EQ(0u, audio.ok_frames.total.load() + video.ok_frames.total.load());
    // Statistics and ageing run in every mode.
    EXPECT_EQ(1u, log.Count("netsdk_stats:"));
    EXPECT_EQ(1u, log.Count("remove ageing rtp buffer, ssrc=97"));
  }
  // The request calls count too, and return nothing.
  EXPECT_EQ(nullptr, qos_.GetReceivedAudioFrame(kRuzSubAudioSsrc).get());
  EXPECT_EQ(nullptr, qos_.GetReceivedVideoFrame(kRuzSubVideoSsrc).get());
  // Two rows polled each kind, and the request call above adds one: 2 + 1 = 3.
  EXPECT_EQ(3u, audio.null_frames.total.load());
  EXPECT_EQ(3u, video.null_frames.total.load());
}

// The counters and the number of short-packet lines add up over the rows, so a row that repeats
// the previous figures shows that nothing was counted.
TEST_F(RuzuzurMediaTest, RtcpIsCountedForItsSenderAndShortPacketsGoOnWithSsrcZero) {
  RuzPublish(&qos_);
  NetsdkLogCapture log(kNetsdkLogDebug);
  struct Row {
    std::vector<uint8_t> bytes;
    uint64_t audio_packets;
    uint64_t audio_bytes;
    size_t short_lines;
  };
  std::vector<uint8_t> seven = RuzRtcp(kRuzAudioSsrc);
  // Seven bytes cut the sender's ssrc short, so the report cannot be charged to the audio track.
  seven.resize(7);
  const Row rows[] = {
      {RuzRtcp(kRuzAudioSsrc), 1, 28, 0},
      {seven, 1, 28, 1},
      {RuzRtcp(0x12345678), 1, 28, 1},
      {RuzRtcp(kRuzAudioSsrc), 2, 56, 1},
  };
  // The third row is long enough but comes from an unknown sender: no counter moves and no
  // short-packet line is added.
  const QosTrackCounters& audio = qos_.FindTrack(kRuzAudioSsrc)->counters;
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    qos_.AddRtcp(RuzBuffer(rows[i].bytes).get());
    EXPECT_EQ(rows[i].audio_packets, audio.rtcp_packets.total.load());
    EXPECT_EQ(rows[i].audio_bytes, audio.rtcp_bytes.total.load());
    EXPECT_EQ(rows[i].short_lines, log.Count("rtcp length < 8 byte."));
  }
  qos_.AddRtcp(nullptr);
  EXPECT_EQ(1u, log.Count("Failed to AddRtcp, buffer (nil) "));
  EXPECT_EQ(0u, qos_.FindTrack(kRuzVideoSsrc)->counters.rtcp_packets.total.load());
}

TEST_F(RuzuzurMediaTest, NetChangeModes) {
  struct Row {
    int32_t switch_value;
    int32_t mode;
    int32_t result;
    bool posted;
  };
  // With the switch at 1, modes 0 and 4 are posted, mode 5 returns 0 without being posted, and -1
  // is refused. With the switch at 0 or 2, the listed modes are refused with -1.
  const Row rows[] = {
      {1, 0, 0, true},   {1, 4, 0, true},   {1, 5, 0, false},  {1, -1, -1, false},
      {0, 0, -1, false}, {0, 2, -1, false}, {0, 5, -1, false}, {2, 1, -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.switch_value << "/" << row.mode);
    QosConfig config;
    config.qos_enable_netchange = row.switch_value;
    qos_.SetQosConfig(&config);
    {
      std::lock_guard<std::mutex> lock(callback_.mu);
      // Cleared for each row, and in a block of its own, because a posted mode comes back through
      // OnNetChange, which locks mu.
      callback_.net_changes.clear();
    }
    EXPECT_EQ(row.result, qos_.OnNetChange(row.mode));
    std::lock_guard<std::mutex> lock(callback_.mu);
    EXPECT_EQ(row.posted ? std::vector<int32_t>{row.mode} : std::vector<int32_t>{},
              callback_.net_changes);
  }
  qos_.SetCallback(nullptr);
  QosConfig on;
  // The last row left the switch at 2, so a fresh configuration is set before the case without a
  // callback.
  qos_.SetQosConfig(&on);
  EXPECT_EQ(-1, qos_.OnNetChange(1));
}

// Drives known traffic through two reporting intervals and compares both the log text and the
// records given to the plugin.
TEST_F(RuzuzurMediaTest, StatisticsShowPerIntervalDeltas) {
  RuzPublish(&qos_);
  RuzSubscribe(&qos_);
  // Stops Process from polling for frames; otherwise nullFrm would not stay 0 in the expected
  // lines.
  qos_.SetMediaReadMode(1, 1);
  NetsdkLogCapture log(kNetsdkLogInfo);
  std::vector<uint8_t> unit = {0, 0, 0, 1, 0x41, 1, 2, 3};
  auto frame = MakeRefCounted<VideoPacket>(unit.data(), static_cast<uint32_t>(unit.size()));
  frame->codec = kCodecH264;

  // First interval.
  qos_.AddVideoPacket(frame, kRuzVideoSsrc);
  qos_.AddVideoPacket(frame, kRuzVideoSsrc);
  // Adds up to sp=2 and sb=100 + 120 = 220 for the video track.
  SendRtp(kRuzVideoSsrc, 1, 100);
  SendRtp(kRuzVideoSsrc, 2, 120);
  SendRtp(kRuzAudioSsrc, 1, 50);
  qos_.AddRtcp(RuzBuffer(RuzRtcp(kRuzVideoSsrc)).get());
  // Counts as 12 + 20 = 32 bytes, the rb of sub_audio in the first line.
  qos_.AddRtp(RuzRtp(kRuzSubAudioSsrc, 1, 20));
  qos_.AddRtcp(RuzBuffer(RuzRtcp(kRuzSubAudioSsrc)).get());
  Advance(1001);
  qos_.Process();
  // Not yet due.
  SendRtp(kRuzVideoSsrc, 3, 90);
  qos_.AddRtp(RuzRtp(kRuzSubVideoSsrc, 1, 30));
  qos_.AddRtp(RuzRtp(kRuzSubVideoSsrc, 2, 30));
  // Only 500 ms since the last report, so the next Process must stay silent. The 501 ms after it
  // complete 1001 ms.
  Advance(500);
  qos_.Process();
  Advance(501);
  qos_.Process();

  const std::vector<std::string> lines = log.Matching("netsdk_stats:");
  // Exactly two lines prove that the early Process call did not report.
  ASSERT_EQ(2u, lines.size());
  // Cuts off whatever the log puts in front of the statistics.
  auto text = [](const std::string& line) { return line.substr(line.find("netsdk_stats:")); };
  // Tracks come in ascending order of ssrc, published and subscribed ones mixed.
  EXPECT_EQ(
      "netsdk_stats:"
      "{pub=varne_video_camera_large ssrc=22017 sp=2 sb=220 infrm=2 rp1=1 rb1=28},"
      "{sub=sub_video ssrc=30465 rp=0 rb=0 okFrm=0 nullFrm=0 rp1=0 rb1=0},"
      "{sub=sub_audio ssrc=30466 rp=1 rb=32 okFrm=0 nullFrm=0 rp1=1 rb1=28},"
      "{pub=varne_audio ssrc=41217 sp=1 sb=50 infrm=0 rp1=0 rb1=0},",
      text(lines[0]));
  // Shows the second interval alone: one packet of 90 bytes sent, and two received of 12 + 30
  // bytes, together 84. Everything from the first interval is back to 0.
  EXPECT_EQ(
      "netsdk_stats:"
      "{pub=varne_video_camera_large ssrc=22017 sp=1 sb=90 infrm=0 rp1=0 rb1=0},"
      "{sub=sub_video ssrc=30465 rp=2 rb=84 okFrm=0 nullFrm=0 rp1=0 rb1=0},"
      "{sub=sub_audio ssrc=30466 rp=0 rb=0 okFrm=0 nullFrm=0 rp1=0 rb1=0},"
      "{pub=varne_audio ssrc=41217 sp=0 sb=0 infrm=0 rp1=0 rb1=0},",
      text(lines[1]));

  std::lock_guard<std::mutex> lock(callback_.mu);
  ASSERT_EQ(2u, callback_.stats.size());
  const NetStats& first = *callback_.stats[0];
  EXPECT_EQ(kNetEventStats, first.evt);
  ASSERT_EQ(2u, first.pub_track_stats.size());
  EXPECT_EQ(kRuzVideoSsrc, first.pub_track_stats[0].ssrc);
  EXPECT_EQ(kRuzAudioSsrc, first.pub_track_stats[1].ssrc);
  EXPECT_EQ(1u, first.pub_track_stats[0].is_published);
  // The last three places hold packets, bytes and RTCP packets, here 2, 220 and 1. The comparison
  // is bytewise, so type and order of the values matter.
  const uint32_t pub_values[6] = {2, 0, 0, 2, 220, 1};
  EXPECT_EQ(0, std::memcmp(pub_values, first.pub_track_stats[0].values, sizeof pub_values));
  ASSERT_EQ(2u, first.sub_track_stats.size());
  EXPECT_EQ(kRuzSubAudioSsrc, first.sub_track_stats[1].ssrc);
  const uint32_t sub_values[6] = {0, 0, 0, 1, 32, 1};
  EXPECT_EQ(0, std::memcmp(sub_values, first.sub_track_stats[1].values, sizeof sub_values));
  EXPECT_EQ(4u * 32u, first.qos_data.size());
}

// Raises event types 0 to 10 with times that identify them, then checks the records that come out
// in the same order.
TEST_F(RuzuzurMediaTest, QosEventsBecomeFirstFrameRecords) {
  RuzPublish(&qos_);
  // Entry i is the code expected for event type i. There are nine entries, so types 9 and 10 must
  // give no record.
  const int32_t codes[] = {9, 8, 12, 13, 14, 7, 10, 11, 15};
  for (uint32_t type = 0; type <= 10; ++type) {
    network_event_t event;
    event.event_type = type;
    event.time_cost_ms = 10 + type;
    event.time_ms = 100 + type;
    event.key_time_ms = 200 + type;
    RuzuzurQos::QosEventCallback(&qos_, kRuzVideoSsrc, &event);
  }
  network_event_t unknown;
  RuzuzurQos::QosEventCallback(&qos_, 0x4242, &unknown);
  // Opened after the earlier calls, so the two counts below cover only the calls without user data
  // and without an event.
  NetsdkLogCapture log(kNetsdkLogInfo);
  RuzuzurQos::QosEventCallback(nullptr, kRuzVideoSsrc, &unknown);
  RuzuzurQos::QosEventCallback(&qos_, kRuzVideoSsrc, nullptr);
  EXPECT_EQ(1u, log.Count("zidu qos event without user_data"));
  EXPECT_EQ(1u, log.Count("zidu qos event without status_strategy"));

  // The test's events only: the engine may report first frames of its own.
  std::vector<const AVFirstEvent*> mine;
  std::lock_guard<std::mutex> lock(callback_.mu);
  for (const auto& e : callback_.qos_events) {
    // The range includes 109 and 110, the times of types 9 and 10. A record made for them would be
    // found and would break the size check.
    if (e->pt >= 100 && e->pt <= 110) mine.push_back(e.get());
  }
  ASSERT_EQ(std::size(codes), mine.size());
  for (size_t i = 0; i < std::size(codes); ++i) {
    const AVFirstEvent& e = *mine[i];
    EXPECT_EQ(codes[i], e.evt);
    EXPECT_EQ(static_cast<int32_t>(10 + i), e.ct);
    EXPECT_EQ(static_cast<int64_t>(100 + i), e.pt);
    EXPECT_EQ(static_cast<int64_t>(200 + i), e.kpt);
    EXPECT_EQ(kRuzStreamId, e.stream_id);
    EXPECT_EQ(kRuzVideoLabel, e.track);
    EXPECT_EQ(static_cast<int32_t>(kCodecH264), e.codec);
    EXPECT_EQ(640, e.vw);
    EXPECT_EQ(360, e.vh);
  }
}

// Calls the three strategy callbacks with figures of the test's own, which later serve to pick its
// records out of the list.
TEST_F(RuzuzurMediaTest, StrategyCallbacksCarryTheTrackAndTheEngineFigures) {
  RuzPublish(&qos_);
  zidu_audio_strategy_t audio{};
  audio.target_bitrate_bps = 32000;
  audio.red_count = 2;
  RuzuzurQos::AudioStrategyCallback(&qos_, kRuzAudioSsrc, audio);
  // Same figures but an unknown ssrc: no record may come of it, which the loop below checks.
  RuzuzurQos::AudioStrategyCallback(&qos_, 0x4242, audio);
  webrtc_qos::UpdateStatusResult status;
  status.bitrate = 800000;
  status.fps = 20;
  status.width = 480;
  status.height = 270;
  status.max_qp = 40;
  status.fast_qp = 6;
  RuzuzurQos::VideoStatusStrategyCallback(&qos_, kRuzVideoSsrc, &status);
  webrtc_qos::UpdateEventResult event;
  event.drop = 1;
  event.key = 1;
  // Needs more than 32 bits, so a narrowing on the way would be noticed.
  event.ltr_value = 0x1122334455ull;
  RuzuzurQos::VideoEventStrategyCallback(&qos_, kRuzVideoSsrc, &event);

  {
    // The engine reports strategies of its own too: take the tests' records.
    std::lock_guard<std::mutex> lock(callback_.mu);
    const AudioEncodingStrategy* a = nullptr;
    for (const auto& e : callback_.audio_strategies) {
      if (e->bitrate == 32000) {
        EXPECT_EQ(nullptr, a) << "the unknown ssrc gave a record";
        a = e.get();
      }
    }
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(2, a->red_count);
    EXPECT_EQ(kRuzAudioSsrc, a->ssrc);
    EXPECT_EQ(kRuzAudioLabel, a->track);
    EXPECT_EQ("bolt://127.0.0.1/live/ruz", a->url);
    const VideoEncodingStatusStrategy* v = nullptr;
    for (const auto& e : callback_.video_statuses) {
      if (e->bitrate == 800000) v = e.get();
    }
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(kNetEventVideoEncStatusStrategy, v->evt);
    EXPECT_EQ(480, v->width);
    EXPECT_EQ(270, v->height);
    // The strategy array carries max_qp in its first place and fast_qp in its sixth.
    EXPECT_EQ(40, v->strategy[0]);
    EXPECT_EQ(6, v->strategy[5]);
    const VideoEncodingEventStrategy* ev = nullptr;
    for (const auto& e : callback_.video_events) {
      if (e->ltr == 0x1122334455ull) ev = e.get();
    }
    ASSERT_NE(nullptr, ev);
    EXPECT_EQ(1, ev->drop_frame);
    EXPECT_EQ(1, ev->key_frame);
    EXPECT_EQ(kRuzVideoSsrc, ev->ssrc);
  }
  // Without the plugin's callback nothing is built.
  NetsdkLogCapture log(kNetsdkLogError);
  qos_.SetCallback(nullptr);
  RuzuzurQos::AudioStrategyCallback(&qos_, kRuzAudioSsrc, audio);
  RuzuzurQos::VideoStatusStrategyCallback(&qos_, kRuzVideoSsrc, &status);
  // The engine may raise strategies of its own meanwhile: at least ours.
  EXPECT_GE(log.Count("qos callback is null."), 2u);
}

// Sends notifications whose text fields have no terminator and whose entry list may be null, and
// checks that the copies stop at the size of the field.
TEST_F(RuzuzurMediaTest, NotificationsAreCopiedWithinTheirBounds) {
  std::vector<zidu_stream_info_t> entries(2);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memset(&entries[i], 0, sizeof entries[i]);
    entries[i].ssrc = 300 + static_cast<uint32_t>(i);
    // Unterminated: fills the field whole.
    std::memset(entries[i].msid, 'm', sizeof entries[i].msid);
    entries[i].alloc_bw = 500;
  }
  struct Row {
    int32_t type;
    zidu_stream_info_t* entries;
    uint32_t count;
    size_t expected_entries;
    bool sent;
  };
  // A null list with a count of 5 still sends the upstream notice, with no entries. The downstream
  // and video-sub types send none.
  const Row rows[] = {
      {kNotifyEventUpstream, entries.data(), 2, 2, true},
      {kNotifyEventUpstream, nullptr, 5, 0, true},
      {kNotifyEventModifyCodec, nullptr, 0, 0, true},
      {kNotifyEventDownstream, nullptr, 0, 0, false},
      {kNotifyEventVideoSub, nullptr, 0, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    notify_event_info info;
    // Zeroes the whole structure first, so fields that a type does not set have a known value.
    std::memset(&info, 0, sizeof info);
    if (row.type == kNotifyEventUpstream) {
      info.upstream.rtt_ms = 33;
      std::memset(info.upstream.consumer_id, 'c', sizeof info.upstream.consumer_id);
      info.upstream.stream_info = row.entries;
      info.upstream.stream_info_count = row.count;
    } else if (row.type == kNotifyEventModifyCodec) {
      std::memset(info.modify_codec.msid, 'v', sizeof info.modify_codec.msid);
      info.modify_codec.scc_switch = 1;
      info.modify_codec.rcc_switch = 1;
    }
    {
      std::lock_guard<std::mutex> lock(callback_.mu);
      callback_.notices.clear();
    }
    // The ssrc 0xABCD marks the notice as the test's own; the loop below selects by it.
    RuzuzurQos::NotifyAppCallback(&qos_, row.type, 0xABCD, 1, info);
    std::lock_guard<std::mutex> lock(callback_.mu);
    std::vector<const QosMsgParamBase*> mine;
    for (const auto& n : callback_.notices) {
      if (n->noti_item25 == 0xABCD) mine.push_back(n.get());
    }
    ASSERT_EQ(row.sent ? 1u : 0u, mine.size());
    if (!row.sent) continue;
    const QosMsgParamBase& base = *mine[0];
    EXPECT_EQ(0xABCDu, base.noti_item25);
    EXPECT_EQ(1, base.noti_item20);
    if (row.type == kNotifyEventUpstream) {
      // The cast depends on the notice's concrete class matching the type that was raised in this
      // row.
      const auto& up = static_cast<const QosMsgParamUpStream&>(base);
      EXPECT_EQ(33, up.rtt_ms);
      EXPECT_EQ(std::string(128, 'c'), up.consumer_id);
      ASSERT_EQ(row.expected_entries, up.streams.size());
      if (row.expected_entries) {
        // Entries are keyed by ssrc, 300 and 301. The text is exactly 128 characters long, so the
        // copy ended with the field.
        EXPECT_EQ(std::string(128, 'm'), up.streams.at(301).msid);
        EXPECT_EQ(500, up.streams.at(300).alloc_bw);
      }
    } else {
      const auto& codec = static_cast<const QosMsgParamModifyCodec&>(base);
      EXPECT_EQ(std::string(128, 'v'), codec.msid);
      // The two switches set to 1 above arrive in these two fields.
      EXPECT_EQ(1u, codec.type);
      EXPECT_EQ(1u, codec.remove_ns);
    }
  }
}

}  // namespace
}  // namespace mirel
