// The client's signaling against the independent test server's reading of
// the same wire format: every message the client builds decodes with the
// server's codec to the fields the client put in, and every answer and
// request the server builds decodes here to the fields the server put in.
// The server runs in this process, driven by hand (no sockets, its own
// manual clock).
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <deque>

#include "realtime/sdk/common/packet.h"
#include "realtime/signaling/qos_msg_param.h"
#include "realtime/signaling/rtcp_app_signal_reliable.h"
#include "realtime/signaling/signaling_contents.h"
#include "realtime/signaling/signaling_test_util.h"
#include "realtime/signaling/tesk_rtcp_app.h"
#include "realtime/testing/netsdk_log_capture.h"
#include "tools/rt-test-server/aac_config.h"
#include "tools/rt-test-server/mini_sdp.h"
#include "tools/rt-test-server/noti_body.h"
#include "tools/rt-test-server/server.h"
#include "tools/rt-test-server/signal_wire.h"
#include "tools/rt-test-server/tlv.h"

namespace mirel {
namespace {

using vorn::Bytes;
using vorn::RtcpAppMessage;
using vorn::TeskRtcpApp;
using vorn::testing::RecordingHandler;
using vorn::testing::ToHex;

// The checks lean on these values: the prefix lynx gives the labels "lynx audio" and "lynx video",
// 0x1111 is the audio SSRC, 0x2222 the video one, and 1500000 the video bitrate in bit/s.
StreamParam PublishParam(int32_t stream_mode) {
  return vorn::testing::AacH264Publish("bolt://127.0.0.1/live/cross", stream_mode, "lynx", 0x1111,
                                       0x2222, 1500000);
}

// Client (codec, reliable layer, recording handler) and the server, joined
// by two queues that a pump empties.
class Link : public RtcpAppSignalReliableCallback, public ReliableSignalingTimeoutMsg::MsgHandler {
 public:
  // The link passes itself to the layer as timer owner and as outlet, and the server's hook
  // captures this, so a Link has to stay where it was built. The server gets the manual clock
  // whatever the caller's options say.
  explicit Link(rtts::ServerOptions options = {}) : layer_(this, this) {
    options.clock = &server_clock_;
    // Datagrams are queued instead of delivered, so the client's code doesn't run inside the
    // server's own send. A test can also look at the queue or empty it before the client sees
    // anything.
    options.send_hook = [this](const rtts::Bytes& b, const sockaddr_in&) { to_client_.push_back(b); };
    server_ = std::make_unique<rtts::Server>(std::move(options));
    // Client datagrams are injected under this one made-up loopback address; no socket is bound to
    // it.
    from_.sin_family = AF_INET;
    from_.sin_port = htons(40000);
    from_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    codec_.RegisterHandler(&handler_);
  }

  // Builds with the codec and sends through the reliable layer (version 3)
  // or as it is (version 2); returns what went on the wire.
  Bytes Send(uint32_t type, uint32_t kind, uint16_t id, const vorn::RtcpAppParam* param, uint8_t version,
             bool reliable = true) {
    uint8_t packet[4096];
    vorn::RtcpAppOutMessage m;
    m.msg_id = id;
    m.type = type;
    m.kind = kind;
    m.param = param;
    const size_t n = codec_.BuildMessage(m, packet, sizeof packet, version);
    EXPECT_GT(n, 0u);
    const size_t before = wire_.size();
    // The layer frames and numbers version 3 alone, so the reliable argument has no effect on a
    // version-2 message.
    layer_.SendMsgForReliable(packet, n, reliable, 0, "x", id, true);
    // The message has to reach the wire within the call, which holds while fewer than 256 messages
    // are unacknowledged, as nothing is parked then. The last entry of wire_ is therefore this
    // message.
    EXPECT_GT(wire_.size(), before);
    return wire_.empty() ? Bytes() : wire_.back();
  }

  // Delivery to one side can fill the queue to the other, such as an answer that the client's
  // layer acknowledges, so the outer loop goes on until the exchange has died out and both queues
  // are empty.
  void Pump() {
    while (!to_server_.empty() || !to_client_.empty()) {
      while (!to_server_.empty()) {
        const Bytes b = std::move(to_server_.front());
        to_server_.pop_front();
        server_->Inject(b.data(), b.size(), from_);
      }
      while (!to_client_.empty()) {
        const Bytes b = std::move(to_client_.front());
        to_client_.pop_front();
        from_server_.push_back(b);
        layer_.OnReceiveData(b.data(), b.size());
      }
    }
  }

  int SendDataForSignalReliable(const uint8_t* data, size_t length, int, const std::string&, uint16_t) override {
    // A dropped datagram is still recorded in wire_, as if it were lost on the way. The flag
    // covers one datagram and is cleared by it, whether that is a message or an acknowledgement.
    wire_.emplace_back(data, data + length);
    if (!drop_next_) to_server_.emplace_back(data, data + length);
    drop_next_ = false;
    return 0;
  }
  void OnRecvData(const uint8_t* data, size_t length) override { codec_.ReceiveData(data, length); }
  void MsgAcked(uint16_t) override {}
  void OnAck(uint16_t) override {}
  // Timers are ignored, so nothing here is resent because time passes. A lost message goes out
  // again when the server asks for it with a NACK, which keeps the traffic of a test predictable.
  void SendMsgDelayedMs(ReliableSignalingTimeoutMsg*, int64_t) override {}
  void RemoveMsg(ReliableSignalingTimeoutMsg*) override {}

  // Declared before server_, which is given its address, so the clock outlives the server.
  rtts::ManualClock server_clock_;
  std::unique_ptr<rtts::Server> server_;
  sockaddr_in from_{};
  TeskRtcpApp codec_;
  RecordingHandler handler_;
  RtcpAppSignalReliable layer_;
  std::deque<Bytes> to_server_;
  std::deque<Bytes> to_client_;
  std::vector<Bytes> wire_;         // everything the client sent
  std::vector<Bytes> from_server_;  // everything the server sent
  bool drop_next_ = false;
};

// The server's parse of a client datagram (which it keeps).
struct ServerView {
  std::shared_ptr<const Bytes> bytes;
  rtts::SignalMessage m;
  rtts::TlvReader items{nullptr, 0};
};

ServerView ServerRead(Bytes b) {
  ServerView v;
  // The bytes move to the heap before parsing, because the parsed message points into them.
  // Returning or copying the ServerView shares the same buffer, so the pointers stay good as long
  // as one copy exists.
  v.bytes = std::make_shared<const Bytes>(std::move(b));
  EXPECT_TRUE(rtts::ParseSignal(v.bytes->data(), v.bytes->size(), &v.m)) << ToHex(*v.bytes);
  v.items = rtts::TlvReader(v.m.items, v.m.items_size);
  EXPECT_TRUE(v.items.clean()) << ToHex(*v.bytes);
  return v;
}

class CrossCheckTest : public ::testing::Test {
 protected:
  testing::NetsdkLogCapture log_{kNetsdkLogOff};
};

TEST_F(CrossCheckTest, EveryClientMessageDecodesWithTheServersCodec) {
  for (uint8_t version : {2, 3}) {
    SCOPED_TRACE(::testing::Message() << "version " << int(version));
    // A new link for each version starts the transport numbers at 0 again, which the check on the
    // first PUB relies on. Nothing is pumped in this test: the server's codec reads the wire bytes
    // directly and the server object doesn't see them.
    Link link;
    uint16_t id = 100;
    // Captures id by reference, so it compares with the id that ++id has just set for the latest
    // send. The reliable flag is expected in version 3 alone, since version 2 has no framing to
    // carry it.
    auto check_header = [&](const ServerView& v, uint8_t type, uint8_t kind, bool reliable = true) {
      EXPECT_EQ(v.m.type, type);
      EXPECT_EQ(v.m.kind, kind);
      EXPECT_EQ(v.m.msg_id, id);
      EXPECT_EQ(v.m.version, version);
      EXPECT_EQ(v.m.reliable, version == 3 && reliable);
      EXPECT_EQ(v.m.ssrc, link.codec_.GetSsrc());
    };

    // PUB from a stream description, with the cookie and extension pairs.
    StreamParam param = PublishParam(0);
    vorn::RtcpAppPubParam pub;
    BuildPubParam(&pub, &param, "cookie-1", {{1, 3}, {5, 4}, {7, 5}}, "t");
    ServerView v = ServerRead(link.Send(vorn::kRtcpAppPub, 0, ++id, &pub, version));
    check_header(v, rtts::kPub, rtts::kRequest);
    if (version == 3) {
      EXPECT_EQ(v.m.tsn, 0);
    }
    rtts::StreamRequest req;
    ASSERT_TRUE(rtts::ReadStreamRequest(v.m.items, v.m.items_size, &req));
    EXPECT_EQ(req.url, param.url);
    EXPECT_TRUE(req.has_stream_mode);
    EXPECT_EQ(req.stream_mode, 0);
    EXPECT_EQ(req.cookie, "cookie-1");
    EXPECT_TRUE(req.has_sdp_header);
    EXPECT_EQ(req.sdp_version, 1);
    EXPECT_EQ(req.ext_pairs, (std::vector<rtts::ExtPair>{{1, 3}, {5, 4}, {7, 5}}));
    ASSERT_EQ(req.tracks.size(), 2u);
    const rtts::TrackRecord& a = req.tracks[0];
    EXPECT_TRUE(a.audio && a.active);
    EXPECT_EQ(a.msid, "lynx audio");
    EXPECT_EQ(a.ssrc, 0x1111u);
    EXPECT_EQ(a.pt, pub.sdp.audios[0].pt);
    EXPECT_EQ(a.codec, 1);
    EXPECT_EQ(a.sample_rate, 44100u);
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.aac_config, rtts::Bytes({0x12, 0x10}));
    EXPECT_EQ(a.direction, 3);
    EXPECT_TRUE(a.nack && a.red);
    EXPECT_FALSE(a.rtx_on || a.fec);
    const rtts::TrackRecord& t = req.tracks[1];
    EXPECT_FALSE(t.audio);
    EXPECT_EQ(t.msid, "lynx video");
    EXPECT_EQ(t.ssrc, 0x2222u);
    EXPECT_EQ(t.pt, 127);
    EXPECT_EQ(t.video_codec, 1);
    EXPECT_TRUE(t.fec && t.red && t.nack);
    // Each item of the tracks as the client wrote it.
    for (const auto& [type, value] : t.items) {
      if (type == 11) {
        EXPECT_EQ(ToHex(value), "02 65 00 00 22 22 00 00 22 22");
      } else if (type == 14) {
        // The division gives 1464 once the fraction is dropped, which is 0x05b8, high byte first.
        EXPECT_EQ(ToHex(value), "00 05 b8 00 00 00 00");  // 1500000 / 1024
      }
    }

    // SUB with its labels and item 24.
    StreamParam sp = PublishParam(1);
    vorn::RtcpAppSubParam sub;
    BuildSubParam(&sub, &sp, "", {{1, 3}}, "t");
    v = ServerRead(link.Send(vorn::kRtcpAppSub, 0, ++id, &sub, version));
    check_header(v, rtts::kSub, rtts::kRequest);
    ASSERT_TRUE(rtts::ReadStreamRequest(v.m.items, v.m.items_size, &req));
    EXPECT_EQ(req.stream_mode, 1);
    // req still held the two tracks of the PUB, so a count of 2 also shows that a read replaces
    // the old tracks instead of adding to them.
    EXPECT_EQ(req.tracks.size(), 2u);
    EXPECT_EQ(req.ext_pairs, (std::vector<rtts::ExtPair>{{1, 3}}));
    // Starts at 9 so that a value that was not written can't pass for the expected 0.
    uint8_t item24 = 9;
    EXPECT_TRUE(v.items.U8(24, &item24));
    EXPECT_EQ(item24, 0);
    ASSERT_EQ(v.items.Count(22), 2u);
    EXPECT_EQ(v.items.Text(22, 0), "lynx audio");
    EXPECT_EQ(v.items.Text(22, 1), "lynx video");

    // PUBU and SUBU with their update lists.
    for (uint32_t type : {vorn::kRtcpAppPubUpdate, vorn::kRtcpAppSubUpdate}) {
      StreamPubUpdateMsg upd;
      upd.param = PublishParam(1);
      // Each entry becomes an item 5: one byte for the first field, then the label. The first
      // entry gives 0 and the ten characters of "lynx audio"; the second item begins with 2.
      upd.update_list = {{0, "lynx audio"}, {2, "lynx video"}};
      vorn::RtcpAppUpdateParam block;
      BuildPubUpdParam(&block, &upd, "t");
      v = ServerRead(link.Send(type, 0, ++id, &block, version));
      check_header(v, static_cast<uint8_t>(type), rtts::kRequest);
      ASSERT_TRUE(rtts::ReadStreamRequest(v.m.items, v.m.items_size, &req));
      EXPECT_EQ(req.url, upd.param.url);
      EXPECT_EQ(req.tracks.size(), 2u);
      ASSERT_EQ(v.items.Count(5), 2u);
      EXPECT_EQ(v.items.Raw(5, 0), rtts::Bytes({0, 'l', 'y', 'n', 'x', ' ', 'a', 'u', 'd', 'i', 'o'}));
      EXPECT_EQ(v.items.Raw(5, 1)[0], 2);
    }

    vorn::RtcpAppConParam con;
    con.text = "join";
    con.ext.cookie = "c0";
    v = ServerRead(link.Send(vorn::kRtcpAppCon, 0, ++id, &con, version));
    check_header(v, rtts::kCon, rtts::kRequest);
    EXPECT_EQ(v.items.Text(3), "join");
    ASSERT_NE(v.items.Find(23), nullptr);
    // The cookie isn't a plain item of the message but item 1 within the nested item 23, so a
    // second reader is opened on the value of 23.
    EXPECT_EQ(rtts::TlvReader(*v.items.Find(23)).Text(1), "c0");

    vorn::RtcpAppStopParam stop;
    stop.url = "bolt://h/a/s";
    stop.code = 7;
    stop.text = "bye";
    v = ServerRead(link.Send(vorn::kRtcpAppStop, 0, ++id, &stop, version));
    check_header(v, rtts::kStop, rtts::kRequest);
    // This variable, like u8 and u32 further down, is reused from block to block, so each
    // comparison depends on the read just before it having succeeded.
    uint16_t code = 0;
    EXPECT_EQ(v.items.Text(3), stop.url);
    EXPECT_TRUE(v.items.U16(1, &code));
    EXPECT_EQ(code, 7);
    EXPECT_EQ(v.items.Text(2), "bye");

    vorn::RtcpAppCodeTextParam disc(3, "gone");
    v = ServerRead(link.Send(vorn::kRtcpAppDisc, 0, ++id, &disc, version));
    check_header(v, rtts::kDisc, rtts::kRequest);
    EXPECT_TRUE(v.items.U16(1, &code));
    EXPECT_EQ(code, 3);
    EXPECT_EQ(v.items.Text(2), "gone");

    vorn::RtcpAppHebtParam hebt;
    hebt.client_role = 2;
    v = ServerRead(link.Send(vorn::kRtcpAppHebt, 0, ++id, &hebt, version));
    check_header(v, rtts::kHebt, rtts::kRequest);
    uint8_t u8 = 0;
    EXPECT_TRUE(v.items.U8(40, &u8));
    EXPECT_EQ(u8, 2);

    vorn::RtcpAppMtuParam mtu;
    // Both fields are set once and the message type decides which is written: MTUD carries item 10
    // and leaves 11 out, MTUE carries item 11.
    mtu.item10 = 1400;
    mtu.item11 = 3;
    v = ServerRead(link.Send(vorn::kRtcpAppMtud, 0, ++id, &mtu, version));
    check_header(v, rtts::kMtud, rtts::kRequest);
    EXPECT_TRUE(v.items.U16(10, &code));
    EXPECT_EQ(code, 1400);
    EXPECT_EQ(v.items.Find(11), nullptr);
    v = ServerRead(link.Send(vorn::kRtcpAppMtue, 0, ++id, &mtu, version));
    check_header(v, rtts::kMtue, rtts::kRequest);
    EXPECT_TRUE(v.items.U8(11, &u8));
    EXPECT_EQ(u8, 3);

    vorn::RtcpAppCtrlParam ctrl;
    ctrl.item3 = "c";
    ctrl.item18 = 0x01020304;
    ctrl.list = {"x", "yz"};
    v = ServerRead(link.Send(vorn::kRtcpAppCtrl, 0, ++id, &ctrl, version));
    check_header(v, rtts::kCtrl, rtts::kRequest);
    uint32_t u32 = 0;
    EXPECT_TRUE(v.items.U32(18, &u32));
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_EQ(v.items.Text(22, 1), "yz");

    // NOTI with an upstream body as the client sends one.
    vorn::RtcpAppNotiParam noti;
    noti.notify_type = 2;
    noti.item20 = 1;
    noti.item25 = 77;
    vorn::TLVWriter body;
    // The body travels as raw bytes in item 21: type 9, the length 1 in two bytes, then the value
    // 3, which are the 9, 0, 1, 3 read back below.
    body.AddU8(9, 3);
    noti.body = body.Finish();
    // Sent without asking for reliability, so the reliable flag has to be clear in version 3 too.
    v = ServerRead(link.Send(vorn::kRtcpAppNoti, 0, ++id, &noti, version, false));
    check_header(v, rtts::kNoti, rtts::kRequest, false);
    EXPECT_TRUE(v.items.U8(19, &u8));
    EXPECT_EQ(u8, 2);
    EXPECT_TRUE(v.items.U32(25, &u32));
    EXPECT_EQ(u32, 77u);
    EXPECT_EQ(v.items.Raw(21), rtts::Bytes({9, 0, 1, 3}));

    vorn::RtcpAppNwrfParam nwrf;
    nwrf.item3 = "nonce";
    v = ServerRead(link.Send(vorn::kRtcpAppNwrf, 0, ++id, &nwrf, version));
    check_header(v, rtts::kNwrf, rtts::kRequest);
    EXPECT_EQ(v.items.Text(3), "nonce");

    // The client's final responses and a temporary response.
    vorn::RtcpAppCodeTextParam ok(200, "OK");
    for (uint32_t type : {vorn::kRtcpAppStop, vorn::kRtcpAppDisc, vorn::kRtcpAppCtrl, vorn::kRtcpAppNoti}) {
      v = ServerRead(link.Send(type, 1, ++id, &ok, version));
      check_header(v, static_cast<uint8_t>(type), rtts::kFinal);
      EXPECT_TRUE(v.items.U16(1, &code));
      EXPECT_EQ(code, 200);
      EXPECT_EQ(v.items.Text(2), "OK");
    }
    vorn::RtcpAppTempResponseParam temp;
    temp.text = "trace";
    v = ServerRead(link.Send(vorn::kRtcpAppPub, 2, ++id, &temp, version));
    check_header(v, rtts::kPub, rtts::kTemp);
    EXPECT_EQ(v.items.Text(6), "trace");
    v = ServerRead(link.Send(vorn::kRtcpAppPub, 3, ++id, nullptr, version));
    check_header(v, rtts::kPub, rtts::kFinalAck);
    if (version == 3) {
      // Seventeen reliable messages went before this one, counting from the PUB with number 0 and
      // leaving out the unreliable NOTI, so the bound of 10 has room to spare.
      EXPECT_GT(v.m.tsn, 10);  // numbered in sending order
    }
  }
}

TEST_F(CrossCheckTest, ServerAnswersToPublishDecodeHereWithGrantsInBothPlaces) {
  for (uint8_t version : {2, 3}) {
    SCOPED_TRACE(::testing::Message() << "version " << int(version));
    rtts::ServerOptions o;
    Link link(o);
    rtts::ScriptRule rule;
    // The rule makes the server answer a PUB twice, first with a temporary response and then with
    // the final one, so both can be compared under one message id.
    rule.temp_response = true;
    link.server_->Script(rtts::Command::kPub, rule);
    StreamParam param = PublishParam(0);
    vorn::RtcpAppPubParam pub;
    // Six pairs are offered and five come back: {10, 7} isn't among the granted ones below.
    BuildPubParam(&pub, &param, "", {{1, 3}, {4, 2}, {5, 4}, {7, 5}, {9, 6}, {10, 7}}, "t");
    link.Send(vorn::kRtcpAppPub, 0, 0x100, &pub, version);
    link.Pump();

    // A temporary response with the trace id first, then the final one.
    ASSERT_EQ(link.handler_.calls.size(), 2u);
    const auto& temp = link.handler_.calls[0];
    EXPECT_EQ(temp.what, "temp");
    EXPECT_EQ(temp.msg_id, 0x100);
    EXPECT_EQ(temp.ssrc, 0x52545453u);
    const auto* tr = dynamic_cast<const vorn::RtcpAppTempResponseParam*>(temp.param.get());
    ASSERT_NE(tr, nullptr);
    const auto& fin = link.handler_.calls[1];
    EXPECT_EQ(fin.what, "final");
    EXPECT_EQ(fin.type, vorn::kRtcpAppPub);
    EXPECT_EQ(fin.msg_id, 0x100);
    EXPECT_EQ(fin.version, version);
    const auto* r = dynamic_cast<const vorn::RtcpAppStreamResponse*>(fin.param.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->text, "OK");
    EXPECT_EQ(r->trace_id, tr->text);
    // rfind from position 0 can match at the very start alone, so a result of 0 means "starts
    // with". The rest of the id is left open.
    EXPECT_EQ(r->trace_id.rfind("rtts-trace-", 0), 0u);
    EXPECT_EQ(r->stream_id.rfind("rtts-stream-", 0), 0u);
    // Granted: those with a URI, written in the mini SDP's header and in
    // the response extension's.
    const Bytes granted = {1, 3, 4, 2, 5, 4, 7, 5, 9, 6};
    EXPECT_EQ(r->sdp.head.version, 1);
    EXPECT_EQ(r->sdp.head.rtp_ext, granted);
    EXPECT_EQ(r->ext.sdp_header.rtp_ext, granted);
    EXPECT_EQ(r->GrantedRtpExtensions(), granted);
    std::vector<RtpHeaderExtension> audio;
    std::vector<RtpHeaderExtension> video;
    // The five pairs make three audio and three video entries, so at least one pair serves both
    // kinds of media.
    BuildRtpHeaderExtentionParam(r->GrantedRtpExtensions(), &audio, &video);
    EXPECT_EQ(audio.size(), 3u);
    EXPECT_EQ(video.size(), 3u);
    // The echoed tracks become the stream description again.
    StreamParam result;
    // The parse is given the mini SDP alone, so the url, the mode and the trace id are filled in
    // from elsewhere first.
    result.url = param.url;
    result.stream_mode = 0;
    result.trace_id = r->trace_id;
    ParseSdpToStreamParam(r->sdp, &result, "t");
    ASSERT_EQ(result.audio_track_count, 1);
    ASSERT_EQ(result.video_track_count, 1);
    EXPECT_EQ(result.audio_tracks[0].track_label, "lynx audio");
    EXPECT_EQ(result.audio_tracks[0].media_track_infos[0].ssrc, 0x1111u);
    EXPECT_EQ(result.video_tracks[0].media_track_infos[0].ssrc, 0x2222u);
    EXPECT_EQ(result.video_tracks[0].codec, kCodecH264);
    EXPECT_EQ(result.video_tracks[0].media_track_infos[0].payload_count, 3);  // video, FEC, RED
    // The rate crosses the wire in units of 1024 bit/s, so 1500000 comes back as 1464 * 1024 =
    // 1499136.
    EXPECT_EQ(result.video_tracks[0].bitrate_bps, 1500000u / 1024 * 1024);
    // The server took the publish.
    bool published = false;
    for (const rtts::Event& e : link.server_->Events()) published |= e.kind == "publish";
    EXPECT_TRUE(published);
    if (version == 3) {
      // Our acknowledgements reached the server: nothing of it stays unacked.
      link.server_clock_.AdvanceUs(31000000);
      link.server_->ProcessTimers();
      for (const rtts::Event& e : link.server_->Events()) EXPECT_NE(e.kind, "unacked");
    }
  }
}

TEST_F(CrossCheckTest, CookieRetryAndOtherAnswersDecodeHere) {
  Link link;
  // The rule turns away a PUB that lacks the cookie: the answer has the cookie code and carries
  // the cookie, which the client has to send back.
  rtts::ScriptRule cookie;
  cookie.cookie = "srv-cookie";
  link.server_->Script(rtts::Command::kPub, cookie);
  rtts::ScriptRule hebt;
  // A code other than 200 in one case shows that the code checked below is read from the answer
  // and isn't a default.
  hebt.code = 500;
  link.server_->Script(rtts::Command::kHebt, hebt);
  StreamParam param = PublishParam(1);
  vorn::RtcpAppPubParam pub;
  BuildPubParam(&pub, &param, "", {}, "t");
  link.Send(vorn::kRtcpAppPub, 0, 1, &pub, 3);
  link.Pump();
  const auto* r = link.handler_.Last<vorn::RtcpAppStreamResponse>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->code, kVornSignalingCookieCode);
  EXPECT_EQ(r->ext.cookie, "srv-cookie");
  // Sent again with the cookie in the request extension: accepted.
  vorn::RtcpAppPubParam again;
  StreamParam param2 = PublishParam(1);
  // The cookie is taken from the parsed answer and not from the script, so the whole round trip is
  // covered.
  BuildPubParam(&again, &param2, r->ext.cookie, {}, "t");
  link.Send(vorn::kRtcpAppPub, 0, 2, &again, 3);
  link.Pump();
  EXPECT_EQ(link.handler_.Last<vorn::RtcpAppStreamResponse>()->code, 200);
  EXPECT_EQ(link.handler_.Last<vorn::RtcpAppStreamResponse>()->sdp.audios.size(), 1u);

  // CON, HEBT, MTUD, NWRF, STOP, SUB, PUBU answers.
  struct Case {
    // param is borrowed: the blocks are locals of the test and outlive the cases.
    uint32_t type;
    const vorn::RtcpAppParam* param;
    uint16_t code;
  };
  vorn::RtcpAppConParam con;
  vorn::RtcpAppHebtParam hb;
  vorn::RtcpAppMtuParam mtu;
  vorn::RtcpAppNwrfParam nwrf;
  vorn::RtcpAppStopParam stop;
  stop.url = param.url;
  vorn::RtcpAppSubParam sub;
  StreamParam sp = PublishParam(1);
  BuildSubParam(&sub, &sp, "", {}, "t");
  vorn::RtcpAppUpdateParam upd;
  upd.url = param.url;
  const Case cases[] = {{vorn::kRtcpAppCon, &con, 200},    {vorn::kRtcpAppHebt, &hb, 500},
                        {vorn::kRtcpAppMtud, &mtu, 200},   {vorn::kRtcpAppNwrf, &nwrf, 200},
                        {vorn::kRtcpAppStop, &stop, 200},  {vorn::kRtcpAppSub, &sub, 200},
                        {vorn::kRtcpAppPubUpdate, &upd, 200}};
  uint16_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(vorn::RtcpAppTypeName(c.type));
    // Emptied for each case, so the count of 1 also shows that no temporary response or repeat
    // came along with the answer.
    link.handler_.calls.clear();
    link.Send(c.type, 0, ++id, c.param, 3);
    link.Pump();
    ASSERT_EQ(link.handler_.calls.size(), 1u);
    const auto& call = link.handler_.calls[0];
    EXPECT_EQ(call.what, "final");
    EXPECT_EQ(call.type, c.type);
    EXPECT_EQ(call.msg_id, id);
    // The block class depends on the command, so each cast is tried and the one that fits sets the
    // code. No case expects 0, so an answer of some other class fails the comparison at the end.
    uint16_t code = 0;
    if (auto* p = dynamic_cast<const vorn::RtcpAppCodeTextParam*>(call.param.get())) code = p->code;
    if (auto* p = dynamic_cast<const vorn::RtcpAppConResponse*>(call.param.get())) code = p->code;
    if (auto* p = dynamic_cast<const vorn::RtcpAppNwrfResponse*>(call.param.get())) code = p->code;
    if (auto* p = dynamic_cast<const vorn::RtcpAppStreamResponse*>(call.param.get())) {
      code = p->code;
      EXPECT_EQ(p->stream_id.rfind("rtts-stream-", 0), 0u);  // item 15 for SUB
    }
    if (auto* p = dynamic_cast<const vorn::RtcpAppUpdateResponse*>(call.param.get())) code = p->code;
    EXPECT_EQ(code, c.code);
  }
}

TEST_F(CrossCheckTest, ServerRequestsDecodeHere) {
  Link link;
  // The server needs to have heard from the client first.
  vorn::RtcpAppHebtParam hb;
  link.Send(vorn::kRtcpAppHebt, 0, 1, &hb, 3);
  link.Pump();
  // Removes the heartbeat's answer, so that calls holds just the nine server requests and can be
  // indexed in sending order.
  link.handler_.calls.clear();

  rtts::UpstreamNotify up;
  up.rtt_ms = 45;
  up.loss_rate = 3;
  up.audio_bw_kbps = 64;
  up.video_bw_large_kbps = 1200;
  up.consumer_id = "consumer";
  up.msg_code = 2;
  rtts::StreamInfoEntry e1;
  e1.msid = "v";
  e1.ssrc = 0x2222;
  e1.alloc_bw = 900;
  e1.fps = 25;
  e1.end_real_sn = 1234;
  rtts::StreamInfoEntry e2 = e1;
  e2.alloc_bw = 950;  // same ssrc: replaces
  rtts::StreamInfoEntry e0 = e1;
  e0.ssrc = 0;
  // Three entries become one on the client: e0 is skipped for its SSRC of 0, and e2 replaces e1
  // under 0x2222, so alloc_bw reads 950 and not 900.
  up.streams = {e1, e0, e2};
  rtts::DownstreamNotify down;
  down.msg_code = 4;
  down.url = "bolt://h/a/s";
  down.pub_rtt = 30;
  down.pub_streams = {e1, e0};
  down.sub_total_bw = 700;
  rtts::ModifyCodecNotify mc;
  mc.msid = "lynx video";
  mc.item2 = 1;
  rtts::SubInfoNotify si;
  // The empty label in the middle is dropped when the client reads the list, leaving v1 and v2.
  si.msids = {"v1", "", "v2"};

  // The id is kept because the client's answer at the end of the test has to carry it for the
  // server to match the two.
  const uint16_t up_id = link.server_->SendNoti(rtts::kNotifyUpstream, rtts::UpstreamBody(up), 1, 5);
  link.server_->SendNoti(rtts::kNotifyDownstream, rtts::DownstreamBody(down));
  link.server_->SendNoti(rtts::kNotifyModifyCodec, rtts::ModifyCodecBody(mc));
  link.server_->SendNoti(rtts::kNotifySubInfo, rtts::SubInfoBody(si));
  link.server_->SendNoti(rtts::kNotifyPassThrough, rtts::Bytes({1, 2, 3}));
  link.server_->SendStop("bolt://h/a/s", 4, "stopped");
  link.server_->SendDisc(9, "bye");
  link.server_->SendIpSwitch("ab12", true);
  link.server_->SendIpSwitch("", false);
  link.Pump();

  const auto& calls = link.handler_.calls;
  ASSERT_EQ(calls.size(), 9u);
  std::vector<rtc::scoped_refptr<QosMsgParamBase>> records;
  // The first five calls are the NOTIs in the order sent, so records[i] belongs to calls[i]. The
  // last one gives an empty record, which is stored all the same to keep the indexes in step.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(calls[i].what, "request");
    EXPECT_EQ(calls[i].type, vorn::kRtcpAppNoti);
    EXPECT_EQ(calls[i].version, 3);
    const auto* n = dynamic_cast<const vorn::RtcpAppNotiParam*>(calls[i].param.get());
    ASSERT_NE(n, nullptr);
    int32_t code = 0;
    records.push_back(ParseQosNotify(n->notify_type, n->body.data(), n->body.size(), &code));
  }
  EXPECT_EQ(calls[0].msg_id, up_id);
  EXPECT_EQ(dynamic_cast<const vorn::RtcpAppNotiParam*>(calls[0].param.get())->item20, 1);
  // The static cast relies on ParseQosNotify picking the record class by notify type; this one was
  // sent as kNotifyUpstream.
  const auto* u = static_cast<QosMsgParamUpStream*>(records[0].get());
  EXPECT_EQ(u->rtt_ms, 45);
  EXPECT_EQ(u->loss_rate, 3);
  EXPECT_EQ(u->audio_bw_kbps, 64);
  EXPECT_EQ(u->video_bw_large_kbps, 1200);
  EXPECT_EQ(u->consumer_id, "consumer");
  EXPECT_EQ(u->msg_code, 2);
  ASSERT_EQ(u->streams.size(), 1u);
  EXPECT_EQ(u->streams.at(0x2222).alloc_bw, 950);
  EXPECT_EQ(u->streams.at(0x2222).fps, 25);
  EXPECT_EQ(u->streams.at(0x2222).end_real_sn, 1234);
  const auto* d = static_cast<QosMsgParamDownStream*>(records[1].get());
  EXPECT_EQ(d->msg_code, 4);
  EXPECT_EQ(d->url, "bolt://h/a/s");
  EXPECT_EQ(d->pub_rtt, 30);
  // Unlike the upstream record, the downstream one keeps the entry with SSRC 0, so both e1 and e0
  // are there.
  EXPECT_EQ(d->pub_streams.size(), 2u);
  EXPECT_TRUE(d->sub_streams.empty());
  EXPECT_EQ(d->sub_total_bw, 700);
  const auto* m = static_cast<QosMsgParamModifyCodec*>(records[2].get());
  EXPECT_EQ(m->msid, "lynx video");
  EXPECT_EQ(m->type, 1u);
  EXPECT_EQ(static_cast<QosMsgParamSubInfo*>(records[3].get())->msids, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_FALSE(records[4]);  // notify type 6 passes its body on
  EXPECT_EQ(dynamic_cast<const vorn::RtcpAppNotiParam*>(calls[4].param.get())->body, Bytes({1, 2, 3}));

  const auto* stop = dynamic_cast<const vorn::RtcpAppStopParam*>(calls[5].param.get());
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->url, "bolt://h/a/s");
  EXPECT_EQ(stop->code, 4);
  EXPECT_EQ(stop->text, "stopped");
  const auto* disc = dynamic_cast<const vorn::RtcpAppCodeTextParam*>(calls[6].param.get());
  ASSERT_NE(disc, nullptr);
  EXPECT_EQ(calls[6].type, vorn::kRtcpAppDisc);
  EXPECT_EQ(disc->code, 9);
  EXPECT_EQ(disc->text, "bye");
  // An IP switch reaches the handler as a call of its own kind with a nonce, not as a request with
  // a parameter block.
  EXPECT_EQ(calls[7].what, "mobility");
  EXPECT_EQ(calls[7].nonce, "ab12");
  EXPECT_EQ(calls[8].what, "mobility");
  EXPECT_EQ(calls[8].nonce, "");

  // Answering the server's NOTI: it counts the answer.
  vorn::RtcpAppCodeTextParam ok(200, "");
  link.Send(vorn::kRtcpAppNoti, 1, up_id, &ok, 3);
  link.Pump();
  bool answered = false;
  for (const rtts::Event& e : link.server_->Events()) answered |= e.kind == "answered" && e.msg_id == up_id;
  EXPECT_TRUE(answered);
}

TEST_F(CrossCheckTest, ServerAcknowledgementsWithSackAndNackDecodeHere) {
  rtts::ServerOptions o;
  o.ack_blocks = true;
  Link link(o);
  vorn::RtcpAppHebtParam hb;
  link.Send(vorn::kRtcpAppHebt, 0, 1, &hb, 3);  // number 0
  link.Pump();
  for (uint16_t id = 2; id <= 5; ++id) {  // numbers 1 to 4 are lost
    // Set again for each message, since one loss clears the flag. The layer still numbers and
    // keeps these messages, so they stay unacknowledged in its ring.
    link.drop_next_ = true;
    link.Send(vorn::kRtcpAppHebt, 0, id, &hb, 3);
  }
  link.from_server_.clear();
  // Taken before number 5 goes out, so wire_[sent_before] is that message and the resends begin
  // one entry further on.
  const size_t sent_before = link.wire_.size();
  link.Send(vorn::kRtcpAppHebt, 0, 6, &hb, 3);  // number 5
  // Deliver only the server's acknowledgement of 5, by hand.
  ASSERT_EQ(link.to_server_.size(), 1u);
  const Bytes m5 = link.to_server_.front();
  link.to_server_.clear();
  // Pump isn't used here, as it would hand the acknowledgement to the client before its bytes
  // could be looked at.
  link.server_->Inject(m5.data(), m5.size(), link.from_);
  // One datagram comes back, and it is the acknowledgement. There is no answer to the heartbeat
  // yet, as 1 to 4 are missing before it.
  ASSERT_EQ(link.to_client_.size(), 1u);
  const Bytes ack = link.to_client_.front();
  link.to_client_.clear();
  // What the server put in: ack 0, SACK 5, NACK 1 with 2, 3, 4.
  rtts::AckInfo info;
  ASSERT_TRUE(rtts::ParseAck(ack.data(), ack.size(), &info));
  EXPECT_EQ(info.ack, 0);
  EXPECT_TRUE(info.has_sack);
  EXPECT_EQ(info.sack_start, 5);
  ASSERT_EQ(info.nacks.size(), 1u);
  EXPECT_EQ(info.nacks[0].start, 1);
  EXPECT_EQ(info.nacks[0].mask, 0x0007);
  EXPECT_EQ(ack.size(), 24u);
  // And what the client reads of it: 5 released selectively, 1 to 4 resent
  // at once.
  const uint32_t nacked = link.layer_.stats().nacked_received;
  link.layer_.OnReceiveData(ack.data(), ack.size());
  EXPECT_EQ(link.layer_.stats().sacked_received, 1u);
  // The counter goes up by the messages asked for, not by blocks: the one block gives 4.
  EXPECT_EQ(link.layer_.stats().nacked_received - nacked, 4u);
  std::vector<uint16_t> resent;
  for (size_t i = sent_before + 1; i < link.wire_.size(); ++i) resent.push_back(vorn::ReadU16(&link.wire_[i][15]));
  EXPECT_EQ(resent, (std::vector<uint16_t>{1, 2, 3, 4}));
  // Now the resent 1 to 4 reach the server, and its acknowledgements empty the ring. With timers
  // ignored, the resend on NACK is what makes this possible.
  link.Pump();
  EXPECT_EQ(link.layer_.unacked().count(), 0);
}

// Answers built by hand with the server's writers: the granted pairs are
// found in the mini SDP's header, else in the response extension's.
TEST_F(CrossCheckTest, GrantedPairsAreFoundInEitherPlace) {
  const rtts::TlvWriter with_pairs = rtts::SdpHeader(1, {{1, 3}, {5, 4}});
  const rtts::TlvWriter without = rtts::SdpHeader(1, {});
  struct Case {
    const char* name;
    // Null leaves the header out altogether, which is a different case from a header without
    // pairs.
    const rtts::TlvWriter* sdp_header;
    const rtts::TlvWriter* ext_header;
    Bytes expected;
  } cases[] = {
      {"both", &with_pairs, &with_pairs, {1, 3, 5, 4}},
      {"mini SDP only", &with_pairs, nullptr, {1, 3, 5, 4}},
      {"extension only", &without, &with_pairs, {1, 3, 5, 4}},
      {"extension only, no mini SDP header", nullptr, &with_pairs, {1, 3, 5, 4}},
      {"neither", &without, &without, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtts::TlvWriter sdp;
    if (c.sdp_header) sdp.Nested(1, *c.sdp_header);
    rtts::TlvWriter track;
    // One video track is there in every case, so the answer has a mini SDP to read even where its
    // header is left out.
    track.U8(18, 1).Text(2, "v").U8(4, 1);
    sdp.Nested(3, track);
    rtts::TlvWriter items;
    items.U16(1, 200).Text(2, "OK").Text(6, "tr").Text(14, "s").Nested(4, sdp);
    if (c.ext_header) {
      // The same header is item 1 of the mini SDP in item 4, and item 7 of the response extension
      // in item 23.
      rtts::TlvWriter ext;
      ext.Nested(7, *c.ext_header);
      items.Nested(23, ext);
    }
    rtts::SignalHeader h;
    h.type = rtts::kPub;
    h.kind = rtts::kFinal;
    h.msg_id = 9;
    const rtts::Bytes packet = rtts::BuildSignal(h, items.bytes());
    TeskRtcpApp codec;
    RecordingHandler handler;
    codec.RegisterHandler(&handler);
    ASSERT_TRUE(codec.ReceiveData(packet.data(), packet.size()));
    const auto* r = handler.Last<vorn::RtcpAppStreamResponse>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GrantedRtpExtensions(), c.expected);
    EXPECT_EQ(r->sdp.videos.size(), 1u);
  }
}

TEST_F(CrossCheckTest, HostileServerWithA1000ByteAacItemIsReadSafely) {
  rtts::ServerOptions o;
  Link link(o);
  rtts::ScriptRule rule;
  // Makes the server answer with an AAC configuration of 1000 bytes, where an ordinary publish in
  // these tests carries two.
  rule.hostile = rtts::Hostile::kAacConfig1000;
  link.server_->Script(rtts::Command::kPub, rule);
  StreamParam param = PublishParam(1);
  vorn::RtcpAppPubParam pub;
  BuildPubParam(&pub, &param, "", {}, "t");
  link.Send(vorn::kRtcpAppPub, 0, 1, &pub, 3);
  link.Pump();
  const auto* r = link.handler_.Last<vorn::RtcpAppStreamResponse>();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->sdp.audios.size(), 1u);
  // The codec passes the item on at full length. It is ParseSdpToStreamParam that leaves it out of
  // the stream description, setting aac_config_len to 0 instead of keeping a part.
  EXPECT_EQ(r->sdp.audios[0].aac_config.size(), 1000u);
  StreamParam result;
  result.url = param.url;
  result.stream_mode = 1;
  ParseSdpToStreamParam(r->sdp, &result, "t");
  ASSERT_EQ(result.audio_track_count, 1);
  EXPECT_EQ(result.audio_tracks[0].aac_config_len, 0);
  // The rate and channels fall back to the codec info.
  EXPECT_EQ(result.audio_tracks[0].sample_rate, 44100);
  EXPECT_EQ(result.audio_tracks[0].channels, 2);
  const std::string dump = result.ToString();
  EXPECT_NE(dump.find("aac_config_len=0, aac_config=,"), std::string::npos) << dump;
  // Publishing the parsed description again sends no AAC configuration.
  vorn::RtcpAppPubParam again;
  // The length of 0 has to carry over into the new request: the configuration stays empty and
  // isn't a shortened piece of the 1000 bytes.
  BuildPubParam(&again, &result, "", {}, "t");
  EXPECT_TRUE(again.sdp.audios[0].aac_config.empty());
}

}  // namespace
}  // namespace mirel
