// The signaling plugin on its own ticking thread with the UDP transport
// plugin, against the test server on 127.0.0.1 in this process, in both
// delivery modes. Times are measured on the monotonic clock of the network
// SDK: never earlier than the rule states, with a margin above for a busy
// machine. Gaps between two events are read a moment after each, in whole
// milliseconds, so a gap the processor saw as "more than N" can read as N
// here; the exact timing rows run on the fake clock in the unit tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/media/refer_counted_object.h"
#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/signaling/qos_msg_param.h"
#include "realtime/signaling/signaling_contents.h"
#include "realtime/signaling/signaling_plugin.h"
#include "realtime/signaling/signaling_sink.h"
#include "realtime/signaling/signaling_test_util.h"
#include "realtime/testing/netsdk_log_capture.h"
#include "realtime/transport/transport_plugin.h"
#include "tools/rt-test-server/mini_sdp.h"
#include "tools/rt-test-server/server.h"
#include "tools/rt-test-server/signal_wire.h"
#include "tools/rt-test-server/tlv.h"

namespace mirel {
namespace {

using Record = testing::SignalingSink::Record;

constexpr int64_t kResponseTimeoutMs = 3000;
constexpr int64_t kHeartbeatTimeoutMs = 4000;
// Allowance above a stated time for a loaded machine.
constexpr int64_t kMarginMs = 2000;
const std::string kUrl = "bolt://127.0.0.1/live/integ";
const std::string kUrl2 = "bolt://127.0.0.1/live/integ2";

// The plugin, with the send time of every packet it hands to the transport.
class TimedSignalingPlugin : public SignalingPlugin {
 public:
  struct Sent {
    int64_t t_ms;
    rtts::SignalMessage msg;
    std::vector<uint8_t> bytes;
  };
  using SignalingPlugin::SignalingPlugin;

  int OnSendByteData(rtc::scoped_refptr<avbase::Buffer> packet, bool create_connect) override {
    Sent s;
    s.t_ms = MirelNowMs();
    s.bytes.assign(packet->data(), packet->data() + packet->size());
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(std::move(s));
      Sent& b = sent_.back();
      if (!rtts::ParseSignal(b.bytes.data(), b.bytes.size(), &b.msg)) b.msg.type = 0xFF;
    }
    return SignalingPlugin::OnSendByteData(std::move(packet), create_connect);
  }
  // Requests of `type` sent so far, with their send times.
  std::vector<Sent> Requests(uint8_t type) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Sent> out;
    for (const Sent& s : sent_)
      if (s.msg.type == type && s.msg.kind == rtts::kRequest) {
        out.push_back(s);
        out.back().msg.items = out.back().bytes.data() + (s.msg.items - s.bytes.data());
      }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

class SignalingPluginSerialIntegrationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (plugin_) Dispatcher::Instance().UnregPlugin(plugin_.get());
    if (transport_) Dispatcher::Instance().UnregPlugin(transport_.get());
    if (server_) server_->Stop();
    plugin_.reset();
    transport_.reset();
    server_.reset();
    std::lock_guard<std::mutex> lock(mu_);
    received_.clear();
  }

  // Server, transport plugin and signaling plugin on their threads, the
  // transport connected and the timings registered.
  void Start(uint32_t mode, SignalConfig config = Config()) {
    std::string error;
    server_ = std::make_unique<rtts::Server>();
    server_->SetDeliveryObserver([this](const rtts::Datagram& d, int64_t) {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(d.data);
    });
    ASSERT_TRUE(server_->Start(&error)) << error;
    transport_ = std::make_unique<TransportPlugin>();
    plugin_ = std::make_unique<TimedSignalingPlugin>(mode);
    transport_->SetEventAddr(engine_.addr());
    transport_->SetMediaDataProcessor(media_.addr());
    plugin_->SetEventAddr(engine_.addr());
    ASSERT_EQ(Dispatcher::Instance().RegPlugin(transport_.get(), "sigint_trans_qos", kPluginTimedThread, 15), 0);
    ASSERT_EQ(Dispatcher::Instance().RegPlugin(plugin_.get(), "sigint_engine_sig", kPluginTimedThread,
                                               SignalingPlugin::kTickMs),
              0);
    transport_->SetSignalingProcessor(plugin_->addr());
    plugin_->SetTransportAddr(transport_->addr());
    auto* connect = new TransportConnectMsg;
    connect->server_ip = "127.0.0.1";
    connect->port = static_cast<uint32_t>(server_->port());
    connect->url = kUrl;
    PostTo(transport_.get(), connect);
    transport_->WaitMsgsProcessed();
    Post(new SignalingConfigMsg(config));
  }
  static SignalConfig Config() {
    SignalConfig c;
    c.heartbeat_response_timeout = kHeartbeatTimeoutMs;
    c.sfu_connect_timeout = kResponseTimeoutMs;
    c.signal_response_timeout = kResponseTimeoutMs;
    return c;
  }

  void PostTo(Plugin* p, Msg* msg) { ASSERT_EQ(Dispatcher::Instance().PostMsg(msg, engine_.addr(), p->addr()), 0); }
  void Post(Msg* msg) { PostTo(plugin_.get(), msg); }
  // Posts a publish of one AAC and one H.264 track; returns the time just before.
  int64_t Publish(const std::string& url, const std::string& tag = "inv") {
    const int64_t t = MirelNowMs();
    auto* m = new StreamPubMsg;
    m->param = vorn::testing::AacH264Publish(url, 1, "integ", 0x1111, 0x2222, 1000000);
    m->tag = tag;
    Post(m);
    return t;
  }
  // Waits for `n` messages of `id` at the engine; a wait that runs out fails
  // the test.
  std::vector<Record> WaitEngine(int32_t id, size_t n) {
    EXPECT_TRUE(engine_.WaitFor([&](const std::vector<Record>& rs) {
      return static_cast<size_t>(std::count_if(rs.begin(), rs.end(), [&](const Record& r) { return r.id == id; })) >= n;
    })) << "message " << id << " did not reach the engine " << n << " times";
    return engine_.Of(id);
  }
  std::vector<Record> WaitNotices(uint32_t code, size_t n) {
    EXPECT_TRUE(engine_.WaitFor([&](const std::vector<Record>& rs) {
      size_t c = 0;
      for (const Record& r : rs) c += r.id == kMsgSignalingCallback && r.code == code;
      return c >= n;
    })) << "notice " << code << " did not reach the engine " << n << " times";
    return engine_.Notices(code);
  }
  // Publishes and waits for its successful result. The results are counted
  // before the publish goes out: the answer may come before this thread reads.
  void Connect(const std::string& url = kUrl) {
    const size_t before = engine_.Of(kMsgSignalingPubResult).size();
    Publish(url);
    const auto results = WaitEngine(kMsgSignalingPubResult, before + 1);
    ASSERT_EQ(results.size(), before + 1);
    ASSERT_EQ(results.back().result, kSignalingOk);
  }
  bool WaitServer(const std::function<bool(const std::vector<rtts::Event>&)>& pred) {
    return server_->WaitFor([&] { return pred(server_->Events()); }, std::chrono::seconds(20));
  }
  static size_t CountEvents(const std::vector<rtts::Event>& events, const std::string& kind, uint8_t type) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const rtts::Event& e) {
      return e.kind == kind && e.type == type;
    }));
  }
  // Signaling requests of `type` that reached the server.
  std::vector<rtts::Bytes> Received(uint8_t type) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<rtts::Bytes> out;
    for (const rtts::Bytes& b : received_) {
      rtts::SignalMessage m;
      if (b.size() > 1 && b[1] == 204 && (b[0] & 31) != rtts::kAck && rtts::ParseSignal(b.data(), b.size(), &m) &&
          m.type == type && m.kind == rtts::kRequest)
        out.push_back(b);
    }
    return out;
  }
  static std::string ItemText(const rtts::Bytes& b, uint8_t item) {
    rtts::SignalMessage m;
    if (!rtts::ParseSignal(b.data(), b.size(), &m)) return "";
    return rtts::TlvReader(m.items, m.items_size).Text(item);
  }
  static rtts::StreamRequest ReadRequest(const rtts::Bytes& b) {
    rtts::SignalMessage m;
    rtts::StreamRequest r;
    EXPECT_TRUE(rtts::ParseSignal(b.data(), b.size(), &m));
    EXPECT_TRUE(rtts::ReadStreamRequest(m.items, m.items_size, &r));
    return r;
  }

  testing::NetsdkLogCapture log_{kNetsdkLogDebug};
  testing::SignalingSink engine_{"IntegEngine"};
  testing::SignalingSink media_{"IntegMedia"};
  std::unique_ptr<rtts::Server> server_;
  std::unique_ptr<TransportPlugin> transport_;
  std::unique_ptr<TimedSignalingPlugin> plugin_;
  std::mutex mu_;
  std::vector<rtts::Bytes> received_;
};

// ---- recorder mode (version 2) ----

TEST_F(SignalingPluginSerialIntegrationTest, RecorderUnansweredPublishIsResentAndTimesOut) {
  Start(1);
  rtts::ScriptRule silent;
  silent.silent = true;
  server_->Script(rtts::Command::kPub, silent);
  const int64_t t0 = Publish(kUrl, "inv-silent");
  const auto results = WaitEngine(kMsgSignalingPubResult, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result, kSignalingTimeout);
  EXPECT_EQ(results[0].tag, "inv-silent");
  EXPECT_GT(results[0].t_ms - t0, kResponseTimeoutMs);
  EXPECT_LT(results[0].t_ms - t0, kResponseTimeoutMs + kMarginMs);

  const auto pubs = plugin_->Requests(rtts::kPub);
  ASSERT_GE(pubs.size(), 3u);
  EXPECT_LT(pubs[0].t_ms - t0, kMarginMs);
  for (size_t i = 1; i < pubs.size(); ++i) {
    EXPECT_EQ(pubs[i].msg.msg_id, pubs[0].msg.msg_id);
    EXPECT_GE(pubs[i].t_ms - pubs[i - 1].t_ms, 100) << i;
  }
  EXPECT_EQ(results[0].status.send_count, static_cast<int32_t>(pubs.size()));
  EXPECT_TRUE(plugin_->Requests(rtts::kStop).empty());  // no STOP in this mode
  // Every copy reached the server.
  EXPECT_TRUE(server_->WaitFor([&] { return Received(rtts::kPub).size() == pubs.size(); }, std::chrono::seconds(10)));
}

TEST_F(SignalingPluginSerialIntegrationTest, RecorderTemporaryResponseStopsResendsAndItsTraceIdConnects) {
  Start(1);
  rtts::ScriptRule rule;
  rule.temp_response = true;
  rule.delay_ms = 600;
  server_->Script(rtts::Command::kPub, rule);
  Publish(kUrl);
  const auto results = WaitEngine(kMsgSignalingPubResult, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result, kSignalingOk);
  EXPECT_EQ(results[0].param.audio_track_count, 1);
  EXPECT_EQ(results[0].param.video_track_count, 1);
  EXPECT_EQ(results[0].param.video_tracks[0].media_track_infos[0].ssrc, 0x2222u);
  const auto first_temp = engine_.Notices(kSigMsgFirstTempResponse);
  ASSERT_EQ(first_temp.size(), 1u);
  // No copy left after the temporary response came in.
  for (const auto& p : plugin_->Requests(rtts::kPub)) EXPECT_LE(p.t_ms, first_temp[0].t_ms);
  std::string trace;
  for (const rtts::Event& e : server_->Events())
    if (e.kind == "temp") trace = e.detail;
  ASSERT_FALSE(trace.empty());
  const auto connected = engine_.Notices(kSigMsgConnected);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].text, trace);
  EXPECT_LE(connected[0].t_ms, results[0].t_ms);
}

TEST_F(SignalingPluginSerialIntegrationTest, RecorderCookieRetrySendsTheHeldPublishAndDiscAndNotiLeaveFourTimes) {
  Start(1);
  rtts::ScriptRule rule;
  rule.code = 601;
  rule.cookie = "ck-integ";
  server_->Script(rtts::Command::kPub, rule);
  Publish(kUrl, "a");
  Publish(kUrl2, "b");  // held while the first connects
  const auto results = WaitEngine(kMsgSignalingPubResult, 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].result, kSignalingOk);
  EXPECT_EQ(results[1].result, kSignalingOk);
  EXPECT_EQ(engine_.Notices(kSigMsgConnected).size(), 1u);
  std::vector<std::pair<std::string, std::string>> pubs;  // url, cookie of each distinct PUB
  std::set<uint16_t> ids;
  for (const auto& p : plugin_->Requests(rtts::kPub)) {
    if (!ids.insert(p.msg.msg_id).second) continue;
    rtts::StreamRequest r;
    ASSERT_TRUE(rtts::ReadStreamRequest(p.msg.items, p.msg.items_size, &r));
    pubs.emplace_back(r.url, r.cookie);
  }
  ASSERT_EQ(pubs.size(), 3u);
  EXPECT_EQ(pubs[0], std::make_pair(kUrl, std::string()));
  EXPECT_EQ(pubs[1], std::make_pair(kUrl, std::string("ck-integ")));
  EXPECT_EQ(pubs[2], std::make_pair(kUrl2, std::string("ck-integ")));

  // A notification and a disconnect, each counted by the server.
  rtc::scoped_refptr<QosMsgParamUpStream> up(new avbase::ReferCountedObject<QosMsgParamUpStream>());
  up->msg_code = 3;
  up->streams[0x1111] = QosStreamInfo();
  Post(new NotifySendMsg(up.get()));
  ASSERT_TRUE(WaitServer([](const std::vector<rtts::Event>& es) {
    for (const auto& e : es)
      if (e.kind == "request" && e.type == rtts::kNoti && e.copies == 4) return true;
    return false;
  }));
  Post(new SignalingDisconnectMsg);
  ASSERT_TRUE(WaitServer([](const std::vector<rtts::Event>& es) {
    for (const auto& e : es)
      if (e.kind == "disc" && e.copies == 4) return true;
    return false;
  }));
  EXPECT_EQ(WaitNotices(kSigMsgDisconnected, 1).size(), 1u);
}

TEST_F(SignalingPluginSerialIntegrationTest, RecorderServerRequestsAreAnsweredOnceAndReported) {
  Start(1);
  Connect();
  rtts::TlvWriter body;
  body.U16(1, 25);
  const uint16_t up_id = server_->SendNoti(kNotifyUpStream, body.bytes());
  const uint16_t pass_id = server_->SendNoti(kNotifyPassThrough, body.bytes());
  const uint16_t stop_id = server_->SendStop(kUrl, 403);
  rtts::TlvWriter codec;
  codec.Text(1, "integ video").U8(2, 1);
  rtts::TlvWriter sub;
  sub.Text(1, "integ video");
  rtts::TlvWriter down;
  down.U8(1, 1).Text(2, kUrl);
  const std::vector<uint16_t> more = {server_->SendNoti(kNotifyModifyCodec, codec.bytes()),
                                      server_->SendNoti(kNotifySubInfo, sub.bytes()),
                                      server_->SendNoti(kNotifyDownStream, down.bytes())};
  ASSERT_TRUE(WaitServer([&](const std::vector<rtts::Event>& es) {
    std::set<uint16_t> answered;
    for (const auto& e : es)
      if (e.kind == "answered") answered.insert(e.msg_id);
    for (uint16_t id : more)
      if (!answered.count(id)) return false;
    return answered.count(up_id) && answered.count(pass_id) && answered.count(stop_id);
  }));
  for (uint32_t code : {kQosMessageModifyCodec, kQosMessageSubInfo, kQosMessageDownStream}) {
    const auto n = WaitNotices(code, 1);
    ASSERT_EQ(n.size(), 1u) << code;
    EXPECT_TRUE(n[0].has_qos);
  }
  const auto qos = WaitNotices(kQosMessageUpStream, 1);
  ASSERT_EQ(qos.size(), 1u);
  EXPECT_TRUE(qos[0].has_qos);
  const auto pass = WaitNotices(kSigMsgPassThroughNotify, 1);
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(pass[0].data_size, body.bytes().size());
  const auto stop = WaitNotices(kSigMsgServerStop, 1);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].url, kUrl);
  EXPECT_EQ(stop[0].param1, 403);
  // The server's resends of a request already taken are not answered again.
  for (const auto& e : server_->Events()) {
    EXPECT_NE(e.kind, "answer_repeated") << e.msg_id;
    if (e.kind == "answered") {
      EXPECT_EQ(e.code, 200);
    }
  }
}

TEST_F(SignalingPluginSerialIntegrationTest, RecorderHeartbeatWarnsRecoversAndBreaksOnSilence) {
  SignalConfig config = Config();
  config.heartbeat_warn_interval = 1000;
  Start(1, config);
  Post(new SignalingClientRoleMsg(1));
  rtts::ScriptRule silent;
  silent.silent = true;
  server_->Script(rtts::Command::kHebt, silent);
  const int64_t t0 = Publish(kUrl);
  const auto results = WaitEngine(kMsgSignalingPubResult, 1);
  ASSERT_EQ(results[0].result, kSignalingOk);
  // After a warning, a packet from the server recovers the link.
  ASSERT_EQ(WaitNotices(kSigMsgHeartbeatWarn, 1).size(), 1u);
  const int64_t t_noti = MirelNowMs();
  rtts::TlvWriter body;
  body.U16(1, 25);
  server_->SendNoti(kNotifyUpStream, body.bytes());
  const auto recovered = WaitNotices(kSigMsgHeartbeatRecover, 1);
  ASSERT_EQ(recovered.size(), 1u);
  const auto errors = WaitNotices(kSigMsgError, 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].param1, kSigErrorHeartbeatBroken);
  EXPECT_EQ(engine_.Notices(kSigMsgHeartbeatRecover).size(), 1u);
  // The last packet came in after the notification went out (the transport's
  // statistic of it may mark the link alive up to a second later).
  EXPECT_GT(errors[0].t_ms - t_noti, kHeartbeatTimeoutMs);
  EXPECT_LT(errors[0].t_ms - recovered[0].t_ms, kHeartbeatTimeoutMs + kMarginMs);
  const auto warns = engine_.Notices(kSigMsgHeartbeatWarn);
  ASSERT_GE(warns.size(), 3u);
  for (size_t i = 1; i < warns.size(); ++i) EXPECT_GE(warns[i].t_ms - warns[i - 1].t_ms, 1000);
  EXPECT_GT(warns[0].t_ms - t0, 1000);
  // Heartbeats: only once connected, at most one per interval, with the role.
  const auto hebts = plugin_->Requests(rtts::kHebt);
  ASSERT_GE(hebts.size(), 2u);
  EXPECT_GE(hebts[0].t_ms, results[0].t_ms);
  for (size_t i = 1; i < hebts.size(); ++i) EXPECT_GE(hebts[i].t_ms - hebts[i - 1].t_ms, 2000);
  uint8_t role = 0;
  ASSERT_TRUE(rtts::TlvReader(hebts[0].msg.items, hebts[0].msg.items_size).U8(40, &role));
  EXPECT_EQ(role, 1);
}

TEST_F(SignalingPluginSerialIntegrationTest, HeartbeatAnswer500EndsTheSessionInBothModes) {
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    TearDown();  // a fresh server and plugins for each mode
    engine_.Clear();
    Start(mode);
    if (mode == 0) Post(new JoinInfoMsg(JoinInfo()));
    rtts::ScriptRule rule;
    rule.code = 500;
    server_->Script(rtts::Command::kHebt, rule);
    Connect();
    const auto errors = WaitNotices(kSigMsgError, 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].param1, kSigErrorHeartbeatFailed);
  }
}

// ---- reliable mode (version 3) ----

TEST_F(SignalingPluginSerialIntegrationTest, ReliableUnansweredPublishesTimeOutWithStopsOnTheWire) {
  Start(0);
  Post(new JoinInfoMsg(JoinInfo()));  // as the engine does in its rtc mode
  // Acknowledged but never answered in time.
  rtts::ScriptRule late;
  late.delay_ms = 60000;
  server_->Script(rtts::Command::kPub, late);
  const int64_t t0 = Publish(kUrl, "first");
  auto results = WaitEngine(kMsgSignalingPubResult, 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result, kSignalingFirstTimeout);
  EXPECT_GE(results[0].t_ms - t0, kResponseTimeoutMs);
  EXPECT_LT(results[0].t_ms - t0, kResponseTimeoutMs + kMarginMs);
  EXPECT_GE(plugin_->Totals().total_ac, 1u);  // the server acknowledged it
  ASSERT_TRUE(WaitServer([](const std::vector<rtts::Event>& es) {
    for (const auto& e : es)
      if (e.kind == "request" && e.type == rtts::kStop && e.detail == kUrl) return true;
    return false;
  }));
  const auto pubs = plugin_->Requests(rtts::kPub);
  ASSERT_FALSE(pubs.empty());
  EXPECT_EQ(pubs[0].msg.version, 3);
  const auto stops = plugin_->Requests(rtts::kStop);
  ASSERT_FALSE(stops.empty());
  EXPECT_LE(stops[0].t_ms, results[0].t_ms);

  // A later publish that is never acknowledged either.
  rtts::ScriptRule silent;
  silent.silent = true;
  server_->Script(rtts::Command::kPub, silent);
  const int64_t t1 = Publish(kUrl2, "second");
  results = WaitEngine(kMsgSignalingPubResult, 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].result, kSignalingTimeout);
  EXPECT_GE(results[1].t_ms - t1, kResponseTimeoutMs);
  EXPECT_LT(results[1].t_ms - t1, kResponseTimeoutMs + kMarginMs);
  // Its STOP reaches the server, which holds it behind the PUB it dropped.
  EXPECT_TRUE(server_->WaitFor(
      [&] {
        for (const rtts::Bytes& b : Received(rtts::kStop))
          if (ItemText(b, 3) == kUrl2) return true;
        return false;
      },
      std::chrono::seconds(10)));
}

TEST_F(SignalingPluginSerialIntegrationTest, ReliableIpSwitchOnlyEndsAConnectedSession) {
  Start(0);
  Post(new JoinInfoMsg(JoinInfo()));
  // A publish the server takes but does not answer: connecting until it
  // times out, and after.
  rtts::ScriptRule late;
  late.delay_ms = 60000;
  server_->Script(rtts::Command::kPub, late);
  Publish(kUrl);
  ASSERT_TRUE(WaitServer([](const std::vector<rtts::Event>& es) { return CountEvents(es, "request", rtts::kPub) > 0; }));
  server_->SendIpSwitch("", false);
  ASSERT_TRUE(log_.WaitCount("Receive WanIpPortSwitched", 1));
  EXPECT_EQ(log_.Count("stat=1 nonce2="), 1u);
  ASSERT_EQ(WaitEngine(kMsgSignalingPubResult, 1).size(), 1u);
  EXPECT_TRUE(engine_.Notices(kSigMsgError).empty());
  // Connected by a publish that is answered; then a notice with a nonce
  // changes nothing and one without ends the session.
  server_->ClearScripts();
  Connect(kUrl2);
  server_->SendIpSwitch("abcd", true);
  ASSERT_TRUE(log_.WaitCount("Receive WanIpPortSwitched", 2));
  server_->SendIpSwitch("", false);
  const auto errors = WaitNotices(kSigMsgError, 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].param1, kSigErrorRefreshFailed);
  EXPECT_EQ(log_.Count("Mobility failed"), 1u);
}

// ---- secrets ----

TEST_F(SignalingPluginSerialIntegrationTest, UrlSecretReachesTheServerButNoLogLine) {
  Start(1);
  const std::string url = "bolt://127.0.0.1/live/sec?auth_key=1700000000-0-0-SECRET";
  Connect(url);
  ASSERT_TRUE(WaitServer([&](const std::vector<rtts::Event>& es) {
    for (const auto& e : es)
      if (e.kind == "request" && e.type == rtts::kPub && e.detail == url) return true;
    return false;
  }));
  EXPECT_GT(log_.Lines().size(), 10u);
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
}

}  // namespace
}  // namespace mirel
