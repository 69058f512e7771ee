// The signaling client and plugin on the fake clock: configuration and role
// tables, the builders of STOP, DISC and NOTI, engine messages turned into
// client calls and results, outgoing packet flags, the counters with their
// statistics report, and URL secrets kept out of the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "foundation/media/refer_counted_object.h"
#include "foundation/rtc_base/time_utils.h"
#include "realtime/signaling/qos_msg_param.h"
#include "realtime/signaling/recorder_signaling_processor.h"
#include "realtime/signaling/reliable_signaling_processor.h"
#include "realtime/signaling/signaling_contents.h"
#include "realtime/signaling/signaling_plugin.h"
#include "realtime/signaling/signaling_sink.h"
#include "realtime/signaling/signaling_test_util.h"
#include "realtime/testing/netsdk_log_capture.h"
#include "tools/rt-test-server/mini_sdp.h"
#include "tools/rt-test-server/signal_wire.h"
#include "tools/rt-test-server/tlv.h"

namespace mirel {
namespace {

using Record = testing::SignalingSink::Record;

// The start is well above zero because the processor reads 0 in fields such as last_heartbeat_ms_
// and last_alive_ms_ as "not yet".
constexpr int64_t kStartMs = 2000000;
const std::string kUrl = "bolt://127.0.0.1/live/plug";

// Copies the bytes, so the vector may die with the call; the returned reference keeps the copy
// alive.
rtc::scoped_refptr<avbase::Buffer> Packet(std::vector<uint8_t> bytes) {
  return CopyToBuffer(bytes.data(), bytes.size());
}
// The first bytes of an APP packet of `subtype`.
rtc::scoped_refptr<avbase::Buffer> AppPacket(uint8_t subtype) {
  // An RTCP header: version 2 in the top two bits, the subtype in the low five, packet type 204,
  // and a length of 2, which is the number of 32-bit words less one, so 12 bytes. The name stays
  // "DISC" for each subtype, so differences between packets in the tests come from the subtype or
  // the call's arguments.
  return Packet({static_cast<uint8_t>(0x80 | subtype), 204, 0, 2, 1, 2, 3, 4, 'D', 'I', 'S', 'C'});
}

// The items of the result point into r.bytes, so the record has to outlive the message. A parse
// failure is reported but does not stop the test.
rtts::SignalMessage Parse(const Record& r) {
  rtts::SignalMessage m;
  EXPECT_TRUE(rtts::ParseSignal(r.bytes.data(), r.bytes.size(), &m));
  return m;
}

// Puts one plugin between two recording sinks, one standing for the engine and one for the
// transport. Tests read the sinks straight after Post, so they depend on the message being handled
// before the call returns.
class SignalingPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.SetTimeMillis(kStartMs); }
  void TearDown() override { Stop(); }

  // Both addresses are set before the plugin is registered, so no message can reach it while it
  // lacks a place to send to. A test that starts twice has to call Stop in between, because the
  // dispatcher was given a raw pointer to the old plugin.
  void Start(uint32_t mode) {
    plugin_ = std::make_unique<SignalingPlugin>(mode);
    plugin_->SetEventAddr(engine_.addr());
    plugin_->SetTransportAddr(transport_.addr());
    Dispatcher::Instance().RegPlugin(plugin_.get(), "", kPluginNoThread, 0);
  }
  // Unregisters before destroying, since the dispatcher was given the raw pointer. A second call
  // finds no plugin and does nothing, so TearDown can follow a test that stopped it itself.
  void Stop() {
    if (!plugin_) return;
    Dispatcher::Instance().UnregPlugin(plugin_.get());
    plugin_.reset();
  }
  int Post(Msg* msg) { return Dispatcher::Instance().PostMsg(msg, engine_.addr(), plugin_->addr()); }
  // The tag comes back with the engine's result, which lets a test tie an answer to its request.
  void Publish(const std::string& url, const std::string& tag = "inv") {
    auto* m = new StreamPubMsg;
    m->param = vorn::testing::AacH264Publish(url, 1, "plug", 0x1111, 0x2222, 1000000);
    m->tag = tag;
    Post(m);
  }
  SignalingProcessor* processor() { return plugin_->client()->processor(); }
  // Requests of `type` at the transport; their items point into records
  // kept by the fixture.
  std::vector<rtts::SignalMessage> SentOfType(uint8_t type) {
    // Each call goes through the transport's whole history again, so it returns old requests along
    // with new ones. Every recorded packet has to parse, or the test fails in Parse.
    std::vector<rtts::SignalMessage> out;
    for (const Record& r : transport_.Of(kMsgByteData)) {
      kept_.push_back(r);
      rtts::SignalMessage m = Parse(kept_.back());
      if (m.type == type && m.kind == rtts::kRequest) out.push_back(m);
    }
    return out;
  }

  // Members are destroyed from the bottom up, so a plugin that is still there goes before the
  // sinks whose addresses it holds, and the fake clock goes last.
  rtc::ScopedFakeClock clock_;
  testing::NetsdkLogCapture log_{kNetsdkLogDebug};
  testing::SignalingSink engine_{"Engine"};
  testing::SignalingSink transport_{"Transport"};
  std::unique_ptr<SignalingPlugin> plugin_;
  // A deque leaves its elements in place on push_back, so messages returned by earlier calls keep
  // pointing at valid records.
  std::deque<Record> kept_;
};

// ---- client ----

TEST_F(SignalingPluginTest, RegisterConfigTakesCheckedPositiveValuesOrRestoresAllDefaults) {
  Start(1);
  VornSignaling* client = plugin_->client();
  struct Case {
    // The columns are heartbeat time-out, heartbeat interval, warn interval, connect time-out,
    // signal time-out, retransmission interval and the two netsdk_switch values, the order in
    // which RegisterConfig takes them.
    SignalConfig given;
    bool taken;
  };
  const SignalConfig defaults;
  const Case cases[] = {
      {{4000, 1000, 0, 3000, 3000, 100, 1, 7}, true},     // warn interval unchecked
      {{4000, 1000, 500, 3000, 3000, 0, 1, 7}, false},    // retransmission 0
      {{0, 1000, 500, 3000, 3000, 100, 1, 7}, false},     // response time-out 0
      {{4000, 1000, 500, -1, 3000, 100, 1, 7}, false},    // connect time-out negative
      {{4000, 1000, 500, 3000, 0, 100, 1, 7}, false},     // signal time-out 0
      {{4000, -5, 500, 3000, 3000, 100, 1, 7}, false},    // heartbeat interval negative
      {{1, 1, -9, 1, 1, 1, -3, -4}, true},                // smallest checked values
  };
  for (const Case& c : cases) {
    // These values are all accepted and differ from each row. A refused row therefore shows
    // whether the defaults came back or the previous values were merely kept.
    client->RegisterConfig(4001, 1001, 501, 3001, 3001, 101, 2, 8);  // something else first
    const SignalConfig& g = c.given;
    client->RegisterConfig(g.heartbeat_response_timeout, g.heartbeat_retransmission_interval,
                           g.heartbeat_warn_interval, g.sfu_connect_timeout, g.signal_response_timeout,
                           g.signal_retransmission_interval, g.netsdk_switch_ws_support,
                           g.netsdk_switch_ws_tcp_timeout);
    const SignalConfig want = c.taken ? g : defaults;
    // The comparison is bytewise over the whole struct, so a refused row that changed even one
    // field away from its default fails.
    EXPECT_EQ(std::memcmp(client->GetSignalConfig(), &want, sizeof want), 0) << g.signal_retransmission_interval;
  }
  // Five of the seven rows are refused, one log line each; the preparing call before each row adds
  // none.
  EXPECT_EQ(log_.Count("invalid signaling config, change to default"), 5u);
  // Through the engine's message.
  SignalConfig c;
  c.signal_response_timeout = 3000;
  Post(new SignalingConfigMsg(c));
  EXPECT_EQ(client->GetSignalConfig()->signal_response_timeout, 3000);
}

TEST_F(SignalingPluginTest, ClientRoleOtherThanAnchorOrAudienceIsNone) {
  Start(1);
  struct Case {
    uint32_t role;
    uint8_t stored;
    const char* line;
  };
  for (const Case& c : {Case{1, 1, "client role, original value=1, name=anchor"},
                        Case{2, 2, "client role, original value=2, name=audience"},
                        Case{3, 0, "client role, original value=3, name="}, Case{0, 0, "original value=0, name="}}) {
    // Cleared for each role, so that exactly one matching line can be demanded below.
    log_.Clear();
    Post(new SignalingClientRoleMsg(static_cast<uint8_t>(c.role)));
    EXPECT_EQ(processor()->client_role(), c.stored);
    const auto lines = log_.Matching(c.line);
    ASSERT_EQ(lines.size(), 1u) << c.line;
    // Matching finds the text anywhere in a line, so for roles 3 and 0 only this comparison of the
    // line's tail shows that the name is empty.
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::strlen(c.line)), c.line);  // nothing after the name
  }
}

// No server answer is fed in, so both results must come from the request itself and not from a
// final response.
TEST_F(SignalingPluginTest, UnpublishAndUnsubscribeReportSuccessAtOnce) {
  Start(1);
  // With server type 0 SendSignaling lets a stop through even without a session; with type 1, the
  // value after a reset, it would refuse it while disconnected.
  Post(new JoinInfoMsg(JoinInfo()));  // server_type 0: the STOP is sent
  for (int32_t id : {kMsgStreamUnpub, kMsgStreamUnsub}) {
    // The cast gives both branches of the conditional a common type, as the two message classes
    // are otherwise unrelated to the compiler here.
    UrlMsgBase* m = id == kMsgStreamUnpub ? static_cast<UrlMsgBase*>(new StreamUnpubMsg) : new StreamUnsubMsg;
    m->url = kUrl;
    m->tag = "inv-stop";
    Post(m);
  }
  const auto unpub = engine_.Of(kMsgSignalingUnpubResult);
  const auto unsub = engine_.Of(kMsgSignalingUnsubResult);
  ASSERT_EQ(unpub.size(), 1u);
  ASSERT_EQ(unsub.size(), 1u);
  EXPECT_EQ(unpub[0].result, 0);
  EXPECT_EQ(unsub[0].result, 0);
  EXPECT_EQ(unsub[0].url, kUrl);
  EXPECT_EQ(unsub[0].tag, "inv-stop");
  // One STOP for each message: the clock stands still and OnTime is not called, so no repeat falls
  // due.
  EXPECT_EQ(SentOfType(rtts::kStop).size(), 2u);
  EXPECT_EQ(SentOfType(rtts::kStop)[0].type, rtts::kStop);
}

TEST_F(SignalingPluginTest, NotifyRequestsAreBuiltOrRefused) {
  Start(1);
  Post(new JoinInfoMsg(JoinInfo()));
  // Upstream information other than msg_code 3 is refused.
  rtc::scoped_refptr<QosMsgParamUpStream> up(new avbase::ReferCountedObject<QosMsgParamUpStream>());
  up->msg_code = 2;
  // This message lives on the stack and goes straight to the client, because the test needs the
  // return value, which Post would not show.
  NotifySendMsg refused(up.get());
  EXPECT_EQ(plugin_->client()->SendRtcpNotify(&refused), -1);
  EXPECT_TRUE(transport_.Of(kMsgByteData).empty());
  EXPECT_EQ(log_.Count("not support upstreaminfo msgcode=2."), 1u);

  up->msg_code = 3;
  up->noti_item25 = 0xA1B2C3D4;
  up->noti_item20 = 5;
  QosStreamInfo s;
  s.begin_real_sn = 10;
  s.end_real_sn = 20;
  s.recv_real_sn_cnt = 9;
  // The larger ssrc goes in first, so the order checked below cannot come from the order of
  // insertion.
  up->streams[0x2222] = s;
  up->streams[0x1111] = s;
  Post(new NotifySendMsg(up.get()));
  const auto notis = SentOfType(rtts::kNoti);
  ASSERT_EQ(notis.size(), 4u);  // once, then three more
  // The reader points into the notification's bytes, which kept_ holds for the rest of the test.
  rtts::TlvReader items(notis[0].items, notis[0].items_size);
  uint8_t type = 0, item20 = 0;
  uint32_t item25 = 0;
  ASSERT_TRUE(items.U8(19, &type));
  ASSERT_TRUE(items.U8(20, &item20));
  ASSERT_TRUE(items.U32(25, &item25));
  EXPECT_EQ(type, 2);
  EXPECT_EQ(item20, 5);
  EXPECT_EQ(item25, 0xA1B2C3D4u);
  // Item 21 is itself a list of items: 9 holds the message code and 10 appears once for each
  // stream, again with items of its own inside.
  const rtts::TlvItem* body_item = items.Find(21);
  ASSERT_NE(body_item, nullptr);
  rtts::TlvReader body(*body_item);
  uint8_t code = 0;
  ASSERT_TRUE(body.U8(9, &code));
  EXPECT_EQ(code, 3);
  ASSERT_EQ(body.Count(10), 2u);
  uint32_t first_ssrc = 0;
  ASSERT_TRUE(rtts::TlvReader(*body.Find(10, 0)).U32(3, &first_ssrc));
  EXPECT_EQ(first_ssrc, 0x1111u);  // in ssrc order
  uint16_t end = 0;
  ASSERT_TRUE(rtts::TlvReader(*body.Find(10, 1)).U16(14, &end));
  EXPECT_EQ(end, 20);
}

// ---- plugin ----

TEST_F(SignalingPluginTest, EngineMessagesReachTheClientAndResultsReachTheEngine) {
  Start(1);
  // Type 0 lets the publish leave at once; otherwise the following check for a sent packet would
  // depend on the state of the connection.
  Post(new JoinInfoMsg(JoinInfo()));
  EXPECT_EQ(processor()->server_type(), 0u);
  Publish(kUrl, "inv-pub");
  const auto sent = transport_.Of(kMsgByteData);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].signaling, 1);
  EXPECT_EQ(sent[0].marker, 1);
  EXPECT_EQ(sent[0].encrypt, 1);
  EXPECT_TRUE(sent[0].media);
  const rtts::SignalMessage pub = Parse(sent[0]);
  EXPECT_EQ(pub.type, rtts::kPub);
  EXPECT_EQ(pub.version, 2);
  EXPECT_EQ(pub.msg_id, 100);  // ids start at 100

  // The server's answer, as the transport hands it over.
  rtts::TlvWriter answer;
  answer.U16(1, 404);
  answer.Text(6, "tr-404");
  rtts::SignalHeader h;
  h.type = rtts::kPub;
  h.kind = rtts::kFinal;
  // The answer must carry the request's id, since the processor finds the request in its table by
  // that id and drops an answer it cannot place.
  h.msg_id = pub.msg_id;
  const rtts::Bytes bytes = rtts::BuildSignal(h, answer.bytes());
  // The temporary reference ends with this statement, so the message has to hold the buffer itself
  // until it is handled.
  auto* in = new ByteDataMsg(Packet(bytes).get());
  // Without this flag OnReceiveData returns before the bytes reach the codec.
  in->signaling = 1;
  Post(in);
  const auto results = engine_.Of(kMsgSignalingPubResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result, kSignalingNotFound);
  EXPECT_EQ(results[0].tag, "inv-pub");
  EXPECT_EQ(results[0].url, kUrl);
  EXPECT_EQ(plugin_->Totals().total_rc, 1u);

  // A transport statistic with received packets marks the link alive.
  clock_.AdvanceTimeMillis(700);
  auto* stats = new TransportStatisticMsg;
  stats->stats.prp = 0;
  Post(stats);
  EXPECT_NE(processor()->last_alive_ms(), MirelNowMs());
  stats = new TransportStatisticMsg;
  stats->stats.prp = 3;
  Post(stats);
  EXPECT_EQ(processor()->last_alive_ms(), MirelNowMs());

  // Disconnect: the DISC leaves four times and the engine hears code 12.
  Post(new SignalingDisconnectMsg);
  EXPECT_EQ(SentOfType(rtts::kDisc).size(), 4u);
  EXPECT_EQ(engine_.Notices(kSigMsgDisconnected).size(), 1u);

  // Reset: counters and the processor start over.
  Post(new PluginResetMsg);
  EXPECT_EQ(plugin_->Totals().total_sc, 0u);
  // The join set the type to 0, so a 1 here shows that the processor was really reset.
  EXPECT_EQ(processor()->server_type(), 1u);
}

TEST_F(SignalingPluginTest, OutgoingPacketFlags) {
  Start(1);
  plugin_->SetMediaMessagePostEnable(false);
  // The refused PUB must also leave no packet behind, which the count of two below confirms.
  EXPECT_NE(plugin_->OnSendByteData(AppPacket(vorn::kRtcpAppPub), false), 0);  // media posting is off
  EXPECT_EQ(plugin_->OnSendByteData(AppPacket(vorn::kRtcpAppDisc), false), 0);
  plugin_->SetMediaMessagePostEnable(true);
  // Passing true as the second argument with the NWRF subtype gives a packet with encrypt 0 and
  // sender_flag 1. Subtype 14 in the log line is NWRF's place in the processor's name table.
  EXPECT_EQ(plugin_->OnSendByteData(AppPacket(vorn::kRtcpAppNwrf), true), 0);
  const auto sent = transport_.Of(kMsgByteData);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].disconnect, 1);
  EXPECT_FALSE(sent[0].media);
  EXPECT_EQ(sent[0].encrypt, 1);
  EXPECT_EQ(sent[1].disconnect, 0);
  EXPECT_TRUE(sent[1].media);
  EXPECT_EQ(sent[1].encrypt, 0);
  EXPECT_EQ(sent[1].sender_flag, 1);
  EXPECT_EQ(log_.Count("rtcpapp disconnect signal"), 1u);
  EXPECT_EQ(log_.Count("rtcpapp is unencrypted, subtype=14"), 1u);
}

TEST_F(SignalingPluginTest, MessageWithoutBytesCopiesNothingAndTheFirstTempResponseIsCode6) {
  Start(1);
  const uint8_t byte = 7;
  // The pointer is valid but the length is 0, so has_data must follow the length and not the
  // pointer.
  plugin_->OnMessage("u", 5, &byte, 0, 1, 2, "t");
  plugin_->OnMessage("u", 5, &byte, 1, 1, 2, "t");
  plugin_->OnFirstTempResponse();
  const auto notices = engine_.Of(kMsgSignalingCallback);
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_FALSE(notices[0].has_data);
  EXPECT_EQ(notices[0].data_size, 0u);
  EXPECT_TRUE(notices[1].has_data);
  EXPECT_EQ(notices[1].data_size, 1u);
  EXPECT_EQ(notices[2].code, 6u);
  EXPECT_EQ(notices[2].url, "");
}

TEST_F(SignalingPluginTest, UnknownEngineMessagesAreLoggedAndDroppedAndId2Silently) {
  Start(1);
  Post(new Msg(77));
  Post(new Msg(2));
  EXPECT_EQ(log_.Count("invalid msgId=77"), 1u);
  // The shorter text would match a line for either id, so a count of one proves that id 2 logged
  // nothing.
  EXPECT_EQ(log_.Count("invalid msgId"), 1u);
  EXPECT_TRUE(engine_.Records().empty());
  EXPECT_TRUE(transport_.Records().empty());
}

TEST_F(SignalingPluginTest, AcknowledgedNumbersCountByTheirProgress) {
  Start(0);
  plugin_->OnAckedSn(3);
  plugin_->OnAckedSn(2);
  // Numbers start at 0, so acknowledging 3 counts 0 to 3, which is four. The later 2 lies behind
  // that and adds nothing.
  EXPECT_EQ(plugin_->Totals().total_ac, 4u);
  plugin_->OnAckedSn(6);
  // From 3 to 6 adds three more: 4 + 3 = 7.
  EXPECT_EQ(plugin_->Totals().total_ac, 7u);
}

TEST_F(SignalingPluginTest, StatisticsReportFollowsAChangeAfter5001Ms) {
  Start(1);
  plugin_->OnSendByteData(AppPacket(vorn::kRtcpAppPub), false);  // first change: a report
  ASSERT_EQ(engine_.Of(kMsgSignalingStatistic).size(), 1u);
  clock_.AdvanceTimeMillis(100);
  plugin_->OnSendByteData(AppPacket(vorn::kRtcpAppPub), false);
  plugin_->OnResend();
  clock_.AdvanceTimeMillis(4900);  // 5000 ms after the report
  // A change exactly 5000 ms after the last report only raises the counters; the report needs more
  // than that.
  plugin_->OnSendByteData(AppPacket(vorn::kRtcpAppPub), false);
  EXPECT_EQ(engine_.Of(kMsgSignalingStatistic).size(), 1u);
  clock_.AdvanceTimeMillis(1);  // 5001 ms
  // The first acknowledgement, of number 0, counts as one and is the change that sets off the
  // second report.
  plugin_->OnAckedSn(0);
  const auto reports = engine_.Of(kMsgSignalingStatistic);
  ASSERT_EQ(reports.size(), 2u);
  const SignalingStatistic& s = reports[1].stats;
  // The period covers the two sends after the first report, while the total of 3 also includes the
  // send that caused it.
  EXPECT_EQ(s.period_sc, 2u);
  EXPECT_EQ(s.period_rtc, 1u);
  EXPECT_EQ(s.period_ac, 1u);
  EXPECT_EQ(s.period_rc, 0u);
  EXPECT_EQ(s.total_sc, 3u);
  EXPECT_EQ(s.time_ms, MirelNowMs());
  EXPECT_EQ(log_.Count("sig_stats:period[sc=2 ac=1 rtc=1 rc=0], total[sc=3 ac=1 rtc=1 rc=0]"), 1u);
}

TEST_F(SignalingPluginTest, StatisticsLineGoldenText) {
  SignalingStatistic s;
  s.period_sc = 1;
  s.period_ac = 2;
  s.period_rtc = 3;
  s.period_rc = 4;
  s.total_sc = 50;
  s.total_ac = 60;
  s.total_rtc = 70;
  // The largest 64-bit value shows that the totals are printed unsigned; a signed format would
  // give -1.
  s.total_rc = 18446744073709551615ull;
  EXPECT_EQ(SignalingStatsText(s),
            "sig_stats:period[sc=1 ac=2 rtc=3 rc=4], total[sc=50 ac=60 rtc=70 rc=18446744073709551615]");
}

TEST_F(SignalingPluginTest, PublishUrlSecretStaysOutOfTheLog) {
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    // The plugin of the previous pass goes before the log is cleared, so lines from its shutdown
    // are not counted in this pass.
    Stop();
    transport_.Clear();
    log_.Clear();
    Start(mode);
    Post(new JoinInfoMsg(JoinInfo()));
    const std::string url = "bolt://127.0.0.1/live/sec?auth_key=1700000000-0-0-SECRET";
    Publish(url);
    // Time-outs and stops log the URL too.
    for (int i = 0; i < 700; ++i) {
      clock_.AdvanceTimeMillis(50);
      plugin_->OnTime();
    }
    const auto sent = transport_.Of(kMsgByteData);
    ASSERT_FALSE(sent.empty());
    rtts::SignalMessage pub;
    bool found = false;
    // The first PUB is searched for because other packets may lie around it. Its items point into
    // sent, which lives to the end of the pass.
    for (const Record& r : sent) {
      if (rtts::ParseSignal(r.bytes.data(), r.bytes.size(), &pub) && pub.type == rtts::kPub) {
        found = true;
        break;
      }
    }
    ASSERT_TRUE(found);
    rtts::StreamRequest req;
    ASSERT_TRUE(rtts::ReadStreamRequest(pub.items, pub.items_size, &req));
    EXPECT_EQ(req.url, url);  // the server gets it whole
    EXPECT_FALSE(engine_.Of(kMsgSignalingPubResult).empty());
    // Guards the loop below, which would pass without checking anything if the log were empty.
    EXPECT_GT(log_.Lines().size(), 20u);
    for (const auto& line : log_.Lines()) EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
  }
}

}  // namespace
}  // namespace mirel
