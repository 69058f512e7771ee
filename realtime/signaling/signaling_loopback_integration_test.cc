// The client's signaling pieces (codec, reliable layer, message contents,
// notification records) talking to the test server over real UDP sockets
// on the loopback interface, the server running its own loop thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "realtime/sdk/common/packet.h"
#include "realtime/signaling/qos_msg_param.h"
#include "realtime/signaling/rtcp_app_signal_reliable.h"
#include "realtime/signaling/signaling_contents.h"
#include "realtime/signaling/signaling_test_util.h"
#include "realtime/signaling/tesk_rtcp_app.h"
#include "realtime/testing/netsdk_log_capture.h"
#include "tools/rt-test-server/server.h"

namespace mirel {
namespace {

using vorn::Bytes;
using vorn::RtcpAppMessage;
using vorn::TeskRtcpApp;
using vorn::testing::RecordingHandler;

// Only bounds a wait for an answer that is due; nothing is timed.
constexpr std::chrono::seconds kPatience(10);

// A UDP socket on 127.0.0.1 with the client's codec and reliable layer on
// top. Answers the server's NOTI requests with 200 from inside the codec's
// callback, as the signaling processor does.
class LoopbackClient : public RtcpAppSignalReliableCallback,
                       public ReliableSignalingTimeoutMsg::MsgHandler,
                       public RecordingHandler {
 public:
  explicit LoopbackClient(int server_port) : layer_(this, this) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(static_cast<uint16_t>(server_port));
    codec_.RegisterHandler(this);
  }
  ~LoopbackClient() override {
    codec_.UnregisterHandler();
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return bound_; }

  // Builds the message and sends it through the reliable layer.
  void Send(uint32_t type, uint32_t kind, uint16_t id, const vorn::RtcpAppParam* param, uint8_t version) {
    uint8_t packet[4096];
    vorn::RtcpAppOutMessage m;
    m.msg_id = id;
    m.type = type;
    m.kind = kind;
    m.param = param;
    const size_t n = codec_.BuildMessage(m, packet, sizeof packet, version);
    ASSERT_GT(n, 0u);
    layer_.SendMsgForReliable(packet, n, version == 3, 0, "loop", id, false);
  }

  // Feeds every arriving datagram to the reliable layer until `done` holds;
  // false when it does not within the patience bound.
  bool RunUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) layer_.OnReceiveData(buf, static_cast<size_t>(n));
    }
    return true;
  }

  size_t Count(const std::string& what, uint32_t type) const {
    size_t n = 0;
    for (const Call& c : calls) n += c.what == what && c.type == type;
    return n;
  }
  const Call* Find(const std::string& what, uint32_t type) const {
    for (const Call& c : calls)
      if (c.what == what && c.type == type) return &c;
    return nullptr;
  }

  // The codec's handler.
  void OnRequest(const RtcpAppMessage& m) override {
    RecordingHandler::OnRequest(m);
    const auto* noti = m.As<vorn::RtcpAppNotiParam>();
    if (!noti) return;
    int32_t code = 0;
    records.push_back(ParseQosNotify(noti->notify_type, noti->body.data(), noti->body.size(), &code));
    qos_codes.push_back(code);
    const vorn::RtcpAppCodeTextParam ok(200, "OK");
    Send(vorn::kRtcpAppNoti, vorn::kRtcpAppFinalResponse, m.msg_id, &ok, m.version);
  }

  // The reliable layer's outlets.
  int SendDataForSignalReliable(const uint8_t* data, size_t length, int, const std::string&, uint16_t) override {
    const ssize_t n = sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    return n == static_cast<ssize_t>(length) ? 0 : -1;
  }
  void OnRecvData(const uint8_t* data, size_t length) override { codec_.ReceiveData(data, length); }
  void MsgAcked(uint16_t) override {}
  void OnAck(uint16_t sn) override { acks.push_back(sn); }
  // Loopback loses nothing: resend timers are kept but never fire.
  void SendMsgDelayedMs(ReliableSignalingTimeoutMsg*, int64_t) override {}
  void RemoveMsg(ReliableSignalingTimeoutMsg*) override {}

  std::vector<uint16_t> acks;
  std::vector<rtc::scoped_refptr<QosMsgParamBase>> records;
  std::vector<int32_t> qos_codes;
  TeskRtcpApp codec_;
  RtcpAppSignalReliable layer_;

 private:
  int fd_ = -1;
  bool bound_ = false;
  sockaddr_in server_{};
};

bool HasEvent(const rtts::Server& server, const std::string& kind, uint16_t id) {
  for (const rtts::Event& e : server.Events())
    if (e.kind == kind && e.msg_id == id) return true;
  return false;
}

TEST(SignalingLoopbackIntegrationTest, PublishNotificationIpSwitchAndDisconnectOverUdp) {
  testing::NetsdkLogCapture log(kNetsdkLogOff);
  rtts::Server server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  rtts::ScriptRule pub_rule;
  pub_rule.temp_response = true;
  server.Script(rtts::Command::kPub, pub_rule);
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.ok());

  // Publish one AAC and one H.264 track, reliably, with extension pairs.
  StreamParam param = vorn::testing::AacH264Publish("bolt://127.0.0.1/live/loopback", 0, "loop",
                                                     0x0A0A, 0x0B0B, 2000000);
  vorn::RtcpAppPubParam pub;
  BuildPubParam(&pub, &param, "", {{1, 3}, {4, 2}, {5, 4}}, "loop");
  client.Send(vorn::kRtcpAppPub, vorn::kRtcpAppRequest, 0x0100, &pub, 3);

  ASSERT_TRUE(client.RunUntil([&] { return client.Count("final", vorn::kRtcpAppPub) == 1 && !client.acks.empty(); }));
  // The server acknowledged our message 0 and answered temporary, then final.
  EXPECT_EQ(client.acks, std::vector<uint16_t>({0}));
  EXPECT_EQ(client.layer_.unacked().count(), 0);
  const auto* temp = client.Find("temp", vorn::kRtcpAppPub);
  ASSERT_NE(temp, nullptr);
  const auto* fin = client.Find("final", vorn::kRtcpAppPub);
  EXPECT_EQ(fin->msg_id, 0x0100);
  EXPECT_EQ(fin->version, 3);
  const auto* r = dynamic_cast<const vorn::RtcpAppStreamResponse*>(fin->param.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(VornCodeToSignalingCode(r->code, "loop", param.url), kSignalingOk);
  EXPECT_EQ(r->trace_id, dynamic_cast<const vorn::RtcpAppTempResponseParam*>(temp->param.get())->text);
  std::vector<RtpHeaderExtension> audio_ext;
  std::vector<RtpHeaderExtension> video_ext;
  BuildRtpHeaderExtentionParam(r->GrantedRtpExtensions(), &audio_ext, &video_ext);
  ASSERT_EQ(audio_ext.size(), 2u);  // transport-wide number and audio level
  ASSERT_EQ(video_ext.size(), 2u);  // transport-wide number and absolute send time
  EXPECT_EQ(audio_ext[1].id, 2);
  EXPECT_EQ(video_ext[1].id, 4);
  StreamParam result;
  result.url = param.url;
  result.trace_id = r->trace_id;
  ParseSdpToStreamParam(r->sdp, &result, "loop");
  ASSERT_EQ(result.audio_track_count, 1);
  ASSERT_EQ(result.video_track_count, 1);
  EXPECT_EQ(result.audio_tracks[0].media_track_infos[0].ssrc, 0x0A0Au);
  EXPECT_EQ(result.video_tracks[0].media_track_infos[0].ssrc, 0x0B0Bu);
  EXPECT_EQ(result.video_tracks[0].bitrate_bps, 1999872u);
  EXPECT_TRUE(server.WaitFor(
      [&] {
        for (const rtts::Event& e : server.Events())
          if (e.kind == "publish") return true;
        return false;
      },
      kPatience));

  // An upstream notification: parsed into its record and answered 200 from
  // inside the callback, reliably (our message 1).
  vorn::TLVWriter stream;
  stream.AddText(1, "loop video");
  stream.AddU32(3, 0x0B0B);
  stream.AddU16(4, 1500);
  vorn::TLVWriter body;
  body.AddU16(1, 40);
  body.AddU8(2, 3);
  body.AddNested(10, stream);
  const uint16_t noti_id = server.SendNoti(kNotifyUpStream, body.Finish());
  ASSERT_TRUE(client.RunUntil([&] { return client.Count("request", vorn::kRtcpAppNoti) == 1; }));
  ASSERT_EQ(client.records.size(), 1u);
  EXPECT_EQ(client.qos_codes[0], kQosMessageUpStream);
  const auto* up = static_cast<const QosMsgParamUpStream*>(client.records[0].get());
  EXPECT_EQ(up->rtt_ms, 40);
  EXPECT_EQ(up->loss_rate, 3);
  ASSERT_EQ(up->streams.size(), 1u);
  EXPECT_EQ(up->streams.at(0x0B0B).alloc_bw, 1500);
  ASSERT_TRUE(server.WaitFor([&] { return HasEvent(server, "answered", noti_id); }, kPatience));
  ASSERT_TRUE(client.RunUntil([&] { return client.acks.size() == 2; }));
  EXPECT_EQ(client.acks[1], 1);

  // The server's IP-switch notice carries its nonce.
  server.SendIpSwitch("n0nc", true);
  ASSERT_TRUE(client.RunUntil([&] {
    for (const auto& c : client.calls)
      if (c.what == "mobility") return true;
    return false;
  }));
  EXPECT_EQ(client.calls.back().nonce, "n0nc");

  // Disconnect, reliably (our message 2): recorded by the server.
  const vorn::RtcpAppCodeTextParam disc(0, "bye");
  client.Send(vorn::kRtcpAppDisc, vorn::kRtcpAppRequest, 0x0300, &disc, 3);
  ASSERT_TRUE(server.WaitFor([&] { return HasEvent(server, "disc", 0x0300); }, kPatience));
  ASSERT_TRUE(client.RunUntil([&] { return client.acks.size() == 3; }));
  EXPECT_EQ(client.acks[2], 2);

  // Every answer arrived once at the handler, whatever the server resent.
  EXPECT_EQ(client.Count("final", vorn::kRtcpAppPub), 1u);
  EXPECT_EQ(client.Count("request", vorn::kRtcpAppNoti), 1u);
  server.Stop();
}

}  // namespace
}  // namespace mirel
