// Capture times in real time: frames fed to the engine at 25 fps go out over
// loopback UDP to the test media server. The video dynamic control's sent
// frame rate follows the fed rate, sender reports extrapolate the RTP time
// stamp on the 90 kHz clock, and the transmission-time offset stays small.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/media/buffer.h"
#include "foundation/media/refer_counted_object.h"
#include "foundation/rtc_base/clock.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/dynamic_control/video_dynamic_control.h"
#include "realtime/qos/zidu.h"
#include "realtime/qos/zidu_stream.h"
#include "realtime/rtp_rtcp/rtp_extension_uris.h"
#include "realtime/testing/test_engine.h"
#include "tools/rt-test-server/server.h"

namespace {

// The stream is configured with this SSRC and CapParse filters on it, so both sides have to use
// the same constant.
constexpr uint32_t kCapSsrc = 0x43415054;
constexpr uint8_t kCapToffsetId = 2;
// Given to the server as its twcc_id and to the stream as an extension id; the two must agree for
// the server to find the transport sequence numbers it answers with feedback.
constexpr uint8_t kCapTwccId = 5;

// The engine's socket towards the server.
struct CapWire {
  // Opened and closed by the test body. The engine holds a pointer to this struct through its
  // callbacks, so the socket has to stay open until zidu_destroy has returned.
  int fd = -1;
  sockaddr_in to{};
  bool Send(const uint8_t* p, size_t n) {
    // UDP sends a datagram whole or not at all, so a result other than n is a failure.
    return sendto(fd, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(n);
  }
};

// The user pointer is the CapWire given when the callback was registered. Send options and the
// last argument play no part here.
bool CapSendRtp(void* user, const uint8_t* p, size_t n, zidu_send_options_t, uint16_t) {
  return static_cast<CapWire*>(user)->Send(p, n);
}
bool CapSendRtcp(void* user, const uint8_t* p, size_t n) {
  return static_cast<CapWire*>(user)->Send(p, n);
}

struct CapSenderReport {
  // NTP seconds need 32 bits before the point. A double still resolves about half a microsecond
  // there, far finer than the 40 ms tolerance of the check.
  double ntp_s;
  uint32_t rtp;
};

// What the server's loop saw of the engine's stream.
struct CapSeen {
  // Guards the fields below: the server's observer writes them while the test thread polls for
  // reports.
  std::mutex mu;
  std::vector<CapSenderReport> reports;
  std::vector<int32_t> offsets;  // 90 kHz units
  size_t media_packets = 0;
};

uint32_t CapBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void CapParse(const std::vector<uint8_t>& d, CapSeen* seen) {
  // Twelve bytes is the fixed RTP header. The check also covers the fixed offsets read below, up
  // to d[11].
  if (d.size() < 12 || (d[0] >> 6) != 2) return;
  std::lock_guard<std::mutex> lock(seen->mu);
  // RTCP packet types share this byte with RTP's marker bit and payload type. Payload type 96
  // gives 96, or 224 with the marker set, so media falls outside 192 to 223.
  if (d[1] >= 192 && d[1] <= 223) {
    size_t at = 0;
    while (at + 8 <= d.size()) {
      // The length field counts 32-bit words less one: a value of 6 means 4 * 6 + 4 = 28 bytes,
      // the smallest sender report.
      const size_t length = 4 * (size_t{d[at + 2]} << 8 | d[at + 3]) + 4;
      if (at + length > d.size()) break;
      if (d[at + 1] == 200 && length >= 28 && CapBe32(&d[at + 4]) == kCapSsrc) {
        // The second NTP word is a fraction in units of 1/2^32 s, so 0x80000000 adds 0.5.
        const double ntp = CapBe32(&d[at + 8]) + CapBe32(&d[at + 12]) / 4294967296.0;
        seen->reports.push_back({ntp, CapBe32(&d[at + 16])});
      }
      at += length;
    }
    return;
  }
  if (CapBe32(&d[8]) != kCapSsrc) return;
  // Padding-only packets carry no frame.
  if ((d[0] & 0x20) != 0 && d.back() + 12u + 4u * (d[0] & 0x0fu) >= d.size() - 4) return;
  // Counted before the extension is looked at, so a packet without an offset still counts as
  // media.
  ++seen->media_packets;
  // Each contributing source adds four bytes to the header: none puts the extension at 12, two put
  // it at 20.
  size_t at = 12 + 4 * static_cast<size_t>(d[0] & 0x0f);
  if ((d[0] & 0x10) == 0 || at + 4 > d.size()) return;
  // 0xBEDE marks the one-byte element format, the one the loop below can walk.
  if (d[at] != 0xBE || d[at + 1] != 0xDE) return;
  // The length counts words after the four-byte extension header. With at = 12 and two words, the
  // elements end at 12 + 4 + 8 = 24.
  const size_t end = at + 4 + 4 * (size_t{d[at + 2]} << 8 | d[at + 3]);
  if (end > d.size()) return;
  at += 4;
  while (at < end) {
    const uint8_t b = d[at];
    // A zero byte is padding between elements and has no length, so it is stepped over alone.
    if (b == 0) {
      ++at;
      continue;
    }
    const uint8_t id = b >> 4;
    // The low four bits hold the length less one: 0x22 is id 2 with three bytes.
    const size_t len = (b & 0x0f) + 1u;
    if (id == 15 || at + 1 + len > end) break;
    if (id == kCapToffsetId && len == 3) {
      int32_t v = static_cast<int32_t>(uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 |
                                       d[at + 3]);
      // Extends the sign of the 24-bit value: 0xFFFFFF becomes -1. Without this a negative offset
      // would look like a huge positive one and pass the check for values below zero.
      if (v & 0x800000) v -= 0x1000000;
      seen->offsets.push_back(v);
    }
    at += 1 + len;
  }
}

TEST(ZiduCaptureTimeSerialIntegrationTest, FrameRateSenderReportsAndOffsetFollowCaptureTime) {
  rtts::ServerOptions options;
  std::string error;
  ASSERT_TRUE(rtts::ParseAcceptPts("96=h264", &options.accept, &error)) << error;
  options.twcc_id = kCapTwccId;
  CapSeen seen;
  rtts::Server server(options);
  // Set before Start so that no delivery goes unseen. The lambda refers to seen, which is declared
  // before the server and so outlives it.
  server.SetDeliveryObserver(
      [&seen](const rtts::Datagram& d, int64_t) { CapParse(d.data, &seen); });
  ASSERT_TRUE(server.Start(&error)) << error;

  CapWire wire;
  wire.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(wire.fd, 0);
  wire.to.sin_family = AF_INET;
  wire.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  wire.to.sin_port = htons(static_cast<uint16_t>(server.port()));

  zidu_handle_s* handle = zidu_create();
  zidu_set_send_rtp_callback(handle, CapSendRtp, &wire);
  zidu_set_send_rtcp_callback(handle, CapSendRtcp, &wire);
  // The server's feedback goes back into the engine.
  std::atomic<bool> stop{false};
  // Returns the server's datagrams to the engine through the same socket the media leaves by. The
  // 20 ms poll timeout bounds how long the join waits after stop is set.
  std::thread feedback([&] {
    std::vector<uint8_t> buffer(2048);
    while (!stop.load()) {
      pollfd p{wire.fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      const ssize_t n = recv(wire.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      const int32_t media = 0;
      zidu_on_rtcp(handle, buffer.data(), static_cast<size_t>(n), &media);
    }
  });
  zidu_stream_config_t e{};
  e.ssrc = kCapSsrc;
  std::snprintf(e.msid, sizeof e.msid, "%s", "varne_video_camera_large");
  std::snprintf(e.cname, sizeof e.cname, "%s", "lumen");
  std::snprintf(e.codec_name, sizeof e.codec_name, "%s", "H264");
  e.payload_type = 96;
  e.default_bitrate_bps = 1500000;
  e.min_bitrate_bps = 100000;
  e.width = 640;
  e.height = 360;
  e.frame_rate = 25;
  std::snprintf(e.extensions[0].uri, sizeof e.extensions[0].uri, "%s",
                webrtc_qos::kRtpExtTransmissionTimeOffsetUri);
  e.extensions[0].id = kCapToffsetId;
  e.extensions[0].valid = 1;
  std::snprintf(e.extensions[1].uri, sizeof e.extensions[1].uri, "%s",
                webrtc_qos::kRtpExtTransportSequenceNumberUri);
  e.extensions[1].id = kCapTwccId;
  e.extensions[1].valid = 1;
  zidu_update_stream(handle, &e, 1, kZiduStreamOpAdd);
  webrtc_qos::VideoSendStream* stream = nullptr;
  {
    // The map is read and the stream used under send_lock, as zidu_status does. at() throws if the
    // add above left no such stream.
    std::lock_guard<std::recursive_mutex> lock(handle->send_lock);
    stream = handle->send_video_map.at(kCapSsrc);
    // What an allocation run hands the stream.
    zidu_net_change_t net;
    net.target_bitrate_bps = 1000000;
    zidu_apply_video_dynamic_info(handle, kCapSsrc, stream, &net, nullptr);
  }
  auto control =
      std::dynamic_pointer_cast<webrtc_qos::VideoDynamicControl>(stream->video_dynamic_control());
  // A failed ASSERT would return here with the feedback thread still joinable, which ends the
  // process; EXPECT lets the teardown run.
  EXPECT_NE(nullptr, control);

  // A 90 kHz presentation time far from the engine clock's milliseconds.
  const int64_t pts_base = 0x12345678;
  const auto period = std::chrono::milliseconds(40);
  const auto start = std::chrono::steady_clock::now();
  int fed = 0;
  int sent = 0;
  for (int i = 0; i < 100; ++i) {
    // Waiting for absolute times keeps one late wake-up from shifting the frames after it.
    std::this_thread::sleep_until(start + i * period);
    std::vector<uint8_t> bytes = webrtc_qos::testing_engine::MakeH264TestFrame(i % 50 == 0, 1200);
    auto* buffer = new avbase::ReferCountedObject<avbase::Buffer>();
    // The test's own reference, given back by Release after the frame has been handed over.
    buffer->AddRef();
    buffer->data_ = bytes.data();
    buffer->size_ = static_cast<uint32_t>(bytes.size());
    zidu_video_frame_t frame{};
    frame.width = 640;
    frame.height = 360;
    frame.buffer = buffer;
    // At 90 kHz a 40 ms frame is 3600 ticks, and the field carries ticks times 1000, so it grows
    // by 3,600,000 per frame.
    frame.timestamp = (pts_base + int64_t{i} * 3600) * 1000;
    frame.capture_time_ms = handle->clock->TimeInMilliseconds();
    frame.codec_type = 2;
    frame.frame_type = i % 50 == 0 ? 1 : 4;
    frame.picture_id = static_cast<uint16_t>(i);
    if (zidu_on_video_frame(handle, kCapSsrc, &frame) == 1) ++sent;
    ++fed;
    buffer->Release();
  }
  const double elapsed_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const webrtc_qos::VideoDynamicStats stats =
      control ? control->GetStats() : webrtc_qos::VideoDynamicStats{};
  // The measured rate is the yardstick, so a slow machine lowers both sides. On time, 100 frames
  // take 99 * 40 ms = 3.96 s, about 25.3 fps.
  const double fed_fps = fed / elapsed_s;
  EXPECT_GT(sent, 90);
  EXPECT_NEAR(fed_fps, stats.sent_framerate, 0.1 * fed_fps)
      << "fed " << fed << " frames in " << elapsed_s << " s";

  // Sender reports keep coming while the stream lives.
  server.WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(seen.mu);
        return seen.reports.size() >= 3;
      },
      std::chrono::seconds(20));
  // The feedback thread calls into the handle, so it has to end before zidu_destroy.
  stop = true;
  feedback.join();
  // The control reads the engine's record: it must not outlive the engine.
  control.reset();
  zidu_destroy(handle);
  server.Stop();
  close(wire.fd);

  std::lock_guard<std::mutex> lock(seen.mu);
  EXPECT_GT(seen.media_packets, 100u);
  ASSERT_GE(seen.reports.size(), 2u);
  // The pair closest to 1 s apart.
  double best_gap = 1e9;
  double best_dntp = 0;
  int64_t best_drtp = 0;
  for (size_t i = 0; i < seen.reports.size(); ++i) {
    for (size_t j = i + 1; j < seen.reports.size(); ++j) {
      const double dntp = seen.reports[j].ntp_s - seen.reports[i].ntp_s;
      if (std::fabs(dntp - 1.0) < best_gap) {
        best_gap = std::fabs(dntp - 1.0);
        best_dntp = dntp;
        // Unsigned subtraction followed by the signed cast survives a wrap of the RTP clock: from
        // 0xFFFFFF00 to 0x00000100 gives 512.
        best_drtp = static_cast<int32_t>(seen.reports[j].rtp - seen.reports[i].rtp);
      }
    }
  }
  // Accepts a pair between 0.7 s and 1.3 s apart.
  ASSERT_LT(best_gap, 0.3) << "no two sender reports about 1 s apart";
  // The tolerance of 3600 ticks is 40 ms, one frame period.
  EXPECT_NEAR(90000.0 * best_dntp, static_cast<double>(best_drtp), 3600.0)
      << "reports " << best_dntp << " s apart";
  // Capture times on the engine's clock give offsets of the pacer's delay:
  // never negative, typically well under 100 ms (a loaded machine may hold
  // single packets longer, so the median is what is bounded).
  ASSERT_FALSE(seen.offsets.empty());
  std::vector<int32_t> offsets = seen.offsets;
  for (int32_t offset : offsets) EXPECT_GE(offset, 0);
  std::sort(offsets.begin(), offsets.end());
  // With an even count this takes the upper of the two middle values. The limit of 9000 ticks is
  // 100 ms.
  const int32_t median = offsets[offsets.size() / 2];
  EXPECT_LT(median, 9000) << "median transmission offset " << median / 90 << " ms";
}

}  // namespace
