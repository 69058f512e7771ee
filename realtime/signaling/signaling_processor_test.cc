// The signaling processors on the fake clock, with a recording outlet: the
// state gate and hold-on list, final and temporary responses, server
// requests, the heartbeat, resends and time-outs of the recorder, and the
// reliable processor's time-outs, timers and IP-switch handling.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "foundation/rtc_base/time_utils.h"
#include "realtime/signaling/qos_msg_param.h"
#include "realtime/signaling/recorder_signaling_processor.h"
#include "realtime/signaling/reliable_signaling_processor.h"
#include "realtime/signaling/signaling_contents.h"
#include "realtime/signaling/signaling_harness.h"
#include "realtime/signaling/signaling_test_util.h"
#include "realtime/signaling/tlv.h"
#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

using testing::CodeText;
using testing::RecordingCallback;
using testing::SentPacket;
using testing::ServerMessage;
using testing::StreamResponse;
using testing::Temp;

// The clock starts well above zero, so an alive time taken from it can't be mistaken for 0, the
// value a server disconnect leaves behind.
constexpr int64_t kStartMs = 1000000;
// Checks run only on ticks, so an event can be seen up to one tick late. Hence the upper bounds of
// the form limit + kTickMs below.
constexpr int64_t kTickMs = 50;
const std::string kUrl = "bolt://127.0.0.1/live/proc";
const std::string kUrl2 = "bolt://127.0.0.1/live/other";

// The cookie is empty by default, so a cookie found later in a sent publish was put there by the
// processor. The ssrc 0x1111 is the audio one that the success test looks up in the parsed result.
std::shared_ptr<vorn::RtcpAppPubParam> PubBlock(const std::string& url, const std::string& cookie = "") {
  StreamParam p = vorn::testing::AacH264Publish(url, 1, "proc", 0x1111, 0x2222, 1000000);
  auto block = std::make_shared<vorn::RtcpAppPubParam>();
  BuildPubParam(block.get(), &p, cookie, {}, "t");
  return block;
}

// A 200 answer granting the tracks of PubBlock.
std::shared_ptr<vorn::RtcpAppStreamResponse> Granted(const std::string& trace_id = "") {
  // The answer reuses the offer's own sdp, so the granted ssrcs match the published ones. A plain
  // StreamResponse(200) has no tracks and leads to a different result code.
  auto response = StreamResponse(200, trace_id);
  response->sdp = PubBlock(kUrl)->sdp;
  for (auto& a : response->sdp.audios) a.active = true;
  for (auto& v : response->sdp.videos) v.active = true;
  return response;
}

// A request that fails to parse yields a text of its own, because an empty result would pass for a
// request without a cookie.
std::string CookieOf(const SentPacket& p) {
  rtts::StreamRequest r;
  if (!rtts::ReadStreamRequest(p.msg.items, p.msg.items_size, &r)) return "<unreadable>";
  return r.cookie;
}

class ProcessorTest : public ::testing::Test {
 protected:
  // Must run before a processor is made, so that the first command is stamped with kStartMs.
  void SetUp() override { clock_.SetTimeMillis(kStartMs); }

  // Destroys the processor of an earlier call, so a pointer returned before is no longer valid.
  // The callback is set before the caller can send anything.
  template <class P>
  P* Make(uint32_t mode) {
    auto p = std::make_unique<P>(mode);
    P* raw = p.get();
    raw->SetCallback(&cb_);
    processor_ = std::move(p);
    return raw;
  }

  int64_t Now() const { return MirelNowMs() - kStartMs; }

  // Advances the clock by `ms`, ticking every 50 ms as the signaling thread does.
  void Tick(int64_t ms) {
    // Steps are whole ticks, so `ms` is rounded up: Tick(120) would advance 150 ms. Tests that
    // need a 1 ms step move the clock and call OnTimer themselves.
    for (int64_t done = 0; done < ms; done += kTickMs) {
      clock_.AdvanceTimeMillis(kTickMs);
      processor_->OnTimer();
    }
  }
  // Ticks until `pred` holds or `limit_ms` passed.
  template <class F>
  bool TickUntil(F pred, int64_t limit_ms) {
    // The predicate is tested before each step, so a condition that already holds costs no time,
    // and once more after the last tick. A limit of 2000 gives at most 40 ticks.
    for (int64_t done = 0; done < limit_ms; done += kTickMs) {
      if (pred()) return true;
      clock_.AdvanceTimeMillis(kTickMs);
      processor_->OnTimer();
    }
    return pred();
  }

  void Publish(const std::string& url = kUrl, const std::string& trace = "inv-1") {
    processor_->SendSignaling(kSigPublish, url, PubBlock(url), vorn::kRtcpAppPub, trace, true, true);
  }
  // The id of the newest packet of this type, or 0 when none was sent. The processor numbers from
  // 100, so in these short runs 0 matches no command.
  uint16_t LastId(uint8_t type) const {
    auto v = cb_.Sent(type);
    return v.empty() ? 0 : v.back()->msg.msg_id;
  }
  // Publishes and answers 200, leaving the processor connected.
  void Connect() {
    Publish();
    // The answer goes straight to the handler and bypasses OnReceiveData, which is why the alive
    // time is set by hand below.
    processor_->OnFinalResponse(
        ServerMessage(vorn::kRtcpAppPub, vorn::kRtcpAppFinalResponse, LastId(rtts::kPub), Granted()));
    // A failed ASSERT only leaves this helper, not the test that called it; the caller would run
    // on with an unconnected processor.
    ASSERT_EQ(processor_->state(), kSignalingConnected);
    processor_->MarkAlive();  // the answer's packet arrived
  }
  // Requests carry ids chosen by the server side, independent of the processor's own counter.
  // Reusing an id within a test counts as a repeated request.
  void ServerRequest(uint32_t type, uint16_t id, std::shared_ptr<vorn::RtcpAppParam> p) {
    processor_->OnRequest(ServerMessage(type, vorn::kRtcpAppRequest, id, std::move(p)));
  }

  // Order matters here: members are destroyed in reverse, so the processor goes first, while the
  // callback it points to and the fake clock still exist.
  rtc::ScopedFakeClock clock_;
  testing::NetsdkLogCapture log_{kNetsdkLogDebug};
  RecordingCallback cb_;
  std::unique_ptr<SignalingProcessor> processor_;
};

// ---- recorder ----

TEST_F(ProcessorTest, RecorderResendsAPublishUntilItsTimeOut) {
  struct Case {
    bool has_config;
    int64_t timeout_ms;
  };
  // The time-out comes from the config when there is one; without a config the processor falls
  // back to 4000 ms.
  for (const Case c : {Case{true, 30000}, Case{false, 4000}}) {
    SCOPED_TRACE(c.has_config);
    // Assigning in place keeps the address of cb_, which the processor of the previous round still
    // holds until Make replaces it.
    cb_ = RecordingCallback();
    cb_.has_config = c.has_config;
    const int64_t start = MirelNowMs();
    Make<RecorderSignalingProcessor>(1);
    Publish();
    // The limit leaves a second of slack, so a late report fails on the exact bounds below rather
    // than here.
    ASSERT_TRUE(TickUntil([&] { return !cb_.reports.empty(); }, c.timeout_ms + 1000));
    const auto pubs = cb_.Sent(rtts::kPub);
    ASSERT_GE(pubs.size(), 2u);
    EXPECT_EQ(pubs[0]->t_ms, start);
    for (size_t i = 1; i < pubs.size(); ++i) {
      EXPECT_EQ(pubs[i]->msg.msg_id, pubs[0]->msg.msg_id);  // a resend keeps its id
      // The resend check is strict. With sends and checks on 50 ms ticks, a gap of 100 is not
      // enough and the next possible one is 150, the only value these two bounds admit.
      EXPECT_GT(pubs[i]->t_ms - pubs[i - 1]->t_ms, 100);
      EXPECT_LE(pubs[i]->t_ms - pubs[i - 1]->t_ms, 100 + kTickMs);
    }
    const auto& r = cb_.reports[0];
    EXPECT_EQ(r.what, "pub");
    EXPECT_EQ(r.result, kSignalingTimeout);
    EXPECT_EQ(r.text, "inv-1");
    EXPECT_EQ(r.url, kUrl);
    // Also a strict comparison: with a limit of 4000 ms the report comes on the tick at 4050, not
    // at 4000.
    EXPECT_GT(r.t_ms - start, c.timeout_ms);
    EXPECT_LE(r.t_ms - start, c.timeout_ms + kTickMs);
    // The count in the status includes the first transmission, not just the resends.
    EXPECT_EQ(r.status.send_count, static_cast<int32_t>(pubs.size()));
    EXPECT_TRUE(processor_->sent_table().empty());
    const size_t sends = cb_.sent.size();
    Tick(1000);
    EXPECT_EQ(cb_.sent.size(), sends);  // nothing after the end
  }
}

TEST_F(ProcessorTest, TemporaryResponseStopsResendsButNotTheTimeOutAndSuccessCarriesItsTraceId) {
  Make<RecorderSignalingProcessor>(1);
  Publish();
  const uint16_t id = LastId(rtts::kPub);
  Tick(300);
  // The same temporary response is delivered twice, to show that the first-response notice is
  // raised only once.
  processor_->OnTempResponse(ServerMessage(vorn::kRtcpAppPub, vorn::kRtcpAppTempResponse, id, Temp("trace-77")));
  processor_->OnTempResponse(ServerMessage(vorn::kRtcpAppPub, vorn::kRtcpAppTempResponse, id, Temp("trace-77")));
  EXPECT_EQ(cb_.first_temp, 1);
  const size_t pubs = cb_.Sent(rtts::kPub).size();
  Tick(1000);
  EXPECT_EQ(cb_.Sent(rtts::kPub).size(), pubs);
  // The time-out still runs.
  cb_.config.signal_response_timeout = 2000;
  // The publish is already 1300 ms old and was sent under the longer limit. It can end within this
  // wait only because the limit is read from the config at check time, not stored with the
  // command.
  ASSERT_TRUE(TickUntil([&] { return !cb_.reports.empty(); }, 2000));
  EXPECT_EQ(cb_.reports[0].result, kSignalingTimeout);

  // A second publish answered after a temporary response: the connected
  // notice carries the temporary response's trace id. (Still connecting:
  // without the join record it would be held.)
  processor_->SetServerType(0);
  Publish(kUrl, "inv-2");
  const uint16_t id2 = LastId(rtts::kPub);
  processor_->OnTempResponse(ServerMessage(vorn::kRtcpAppPub, vorn::kRtcpAppTempResponse, id2, Temp("trace-88")));
  // Still 1 after a temporary response to another command: the notice is not given once per
  // command.
  EXPECT_EQ(cb_.first_temp, 1);
  processor_->OnFinalResponse(
      ServerMessage(vorn::kRtcpAppPub, vorn::kRtcpAppFinalResponse, id2, Granted("trace-88")));
  ASSERT_EQ(cb_.connected.size(), 1u);
  EXPECT_EQ(cb_.connected[0], "trace-88");
  ASSERT_EQ(cb_.reports.size(), 2u);
  // Two trace ids travel separately: `text` returns the one passed to SendSignaling, while
  // param.trace_id holds the one the server sent.
  EXPECT_EQ(cb_.reports[1].text, "inv-2");
  EXPECT_EQ(cb_.reports[1].param.trace_id, "trace-88");
}

TEST_F(ProcessorTest, SuccessParsesTracksAndIsAcknowledged) {
  Make<RecorderSignalingProcessor>(1);
  Publish();
  const uint16_t id = LastId(rtts::kPub);
  auto response = Granted("tr");
  // The 100 ms become the cost_time checked below, the span from sending to the answer. They are
  // too short for a resend, which needs more than 100 ms.
  Tick(100);
  processor_->OnFinalResponse(ServerMessage(vorn::kRtcpAppPub, vorn::kRtcpAppFinalResponse, id, response));
  ASSERT_EQ(cb_.reports.size(), 1u);
  const auto& r = cb_.reports[0];
  EXPECT_EQ(r.result, kSignalingOk);
  EXPECT_EQ(r.param.audio_track_count, 1);
  EXPECT_EQ(r.param.video_track_count, 1);
  EXPECT_EQ(r.param.audio_tracks[0].media_track_infos[0].ssrc, 0x1111u);
  // The stream mode in the result is that of the processor, as given to Make.
  EXPECT_EQ(r.param.stream_mode, 1);
  EXPECT_EQ(r.status.cost_time, 100);
  const auto acks = cb_.Sent(rtts::kPub, rtts::kFinalAck);
  ASSERT_EQ(acks.size(), 1u);
  // The acknowledgement repeats the id of the publish instead of taking a new one, which ties it
  // to that exchange.
  EXPECT_EQ(acks[0]->msg.msg_id, id);
  // A repeated answer is not reported again.
  processor_->OnFinalResponse(ServerMessage(vorn::kRtcpAppPub, vorn::kRtcpAppFinalResponse, id, response));
  // The first answer removed the command from the sent table, so the second finds no record and is
  // only logged.
  EXPECT_EQ(cb_.reports.size(), 1u);
  EXPECT_EQ(log_.Count("recv unsaved msg"), 1u);
  // No resends after the answer.
  const size_t pubs = cb_.Sent(rtts::kPub).size();
  Tick(500);
  EXPECT_EQ(cb_.Sent(rtts::kPub).size(), pubs);
}

TEST_F(ProcessorTest, SuccessWithoutTracksInStreamMode1Reports9) {
  Make<RecorderSignalingProcessor>(1);
  Publish();
  // An answer of 200 without an sdp still counts as success, but with a separate result code, so
  // the caller can tell that no stream was granted.
  processor_->OnFinalResponse(
      ServerMessage(vorn::kRtcpAppPub, vorn::kRtcpAppFinalResponse, LastId(rtts::kPub), StreamResponse(200)));
  ASSERT_EQ(cb_.reports.size(), 1u);
  EXPECT_EQ(cb_.reports[0].result, kSignalingOkWithoutStreams);
}

TEST_F(ProcessorTest, CookieRetryConnectsAndSendsTheHeldCommandsWithTheCookie) {
  Make<RecorderSignalingProcessor>(1);
  Publish(kUrl, "inv-a");
  const uint16_t id = LastId(rtts::kPub);
  // A second publish while connecting is held.
  Publish(kUrl2, "inv-b");
  // The second publish reached the processor but not the outlet: while connecting it waits in the
  // hold-on list.
  EXPECT_EQ(cb_.Sent(rtts::kPub).size(), 1u);
  ASSERT_EQ(processor_->hold_on_list().size(), 1u);
  processor_->OnFinalResponse(
      ServerMessage(vorn::kRtcpAppPub, vorn::kRtcpAppFinalResponse, id, StreamResponse(601, "", "ck-1")));
  // Code 601 is no failure: it delivers a cookie and already completes the connection. The publish
  // it answers is then sent again with that cookie, so nothing is reported yet.
  EXPECT_EQ(processor_->state(), kSignalingConnected);
  EXPECT_EQ(cb_.connected.size(), 1u);
  EXPECT_TRUE(cb_.reports.empty());
  EXPECT_TRUE(cb_.Sent(rtts::kPub, rtts::kFinalAck).empty());  // no acknowledgement
  const auto pubs = cb_.Sent(rtts::kPub);
  // In order: the original publish, its repeat with the cookie, and the held publish released by
  // the connection.
  ASSERT_EQ(pubs.size(), 3u);
  EXPECT_EQ(CookieOf(*pubs[0]), "");
  EXPECT_EQ(CookieOf(*pubs[1]), "ck-1");
  // The held publish was built with an empty cookie, so the cookie must be filled in when the
  // command leaves the list, not when it is queued.
  EXPECT_EQ(CookieOf(*pubs[2]), "ck-1");
  rtts::StreamRequest held;
  ASSERT_TRUE(rtts::ReadStreamRequest(pubs[2]->msg.items, pubs[2]->msg.items_size, &held));
  EXPECT_EQ(held.url, kUrl2);
  // The repeat is a new command with its own id; the exchange under the old id ended with the 601.
  EXPECT_NE(pubs[1]->msg.msg_id, id);
  EXPECT_TRUE(processor_->hold_on_list().empty());

  // 601 while connected: the warning, nothing sent.
  const size_t sends = cb_.sent.size();
  processor_->OnFinalResponse(ServerMessage(vorn::kRtcpAppPub, vorn::kRtcpAppFinalResponse, pubs[1]->msg.msg_id,
                                            StreamResponse(601, "", "ck-2")));
  // Repeating the publish here as well would start it anew on a session that is already up. The 0
  // in the logged text is kSignalingConnected.
  EXPECT_EQ(cb_.sent.size(), sends);
  EXPECT_EQ(log_.Count("Wrong state, receive VORN_SIGNALING_COOKIE_CODE, current state 0"), 1u);
}

TEST_F(ProcessorTest, GateRefusesStopsWhileDisconnectedAndHoldsWhileConnecting) {
  Make<RecorderSignalingProcessor>(1);
  auto stop = std::make_shared<vorn::RtcpAppStopParam>();
  stop->url = kUrl;
  // Stopping or disconnecting makes no sense without a session. Both are refused outright, neither
  // sent nor held, and unlike a publish they don't start a connection.
  EXPECT_FALSE(processor_->SendSignaling(kSigUnpublish, kUrl, stop, vorn::kRtcpAppStop, "", true, false));
  EXPECT_FALSE(processor_->SendSignaling(kSigDisconnect, "", CodeText(0), vorn::kRtcpAppDisc, "", false, true));
  EXPECT_TRUE(cb_.sent.empty());
  EXPECT_EQ(processor_->state(), kSignalingDisconnected);
  Publish();
  EXPECT_EQ(processor_->state(), kSignalingConnecting);
  // While connecting: a DISC is dropped, others held.
  EXPECT_FALSE(processor_->SendSignaling(kSigDisconnect, "", CodeText(0), vorn::kRtcpAppDisc, "", false, true));
  EXPECT_FALSE(processor_->SendSignaling(kSigUnpublish, kUrl, stop, vorn::kRtcpAppStop, "", true, false));
  // One entry, the STOP: the DISC issued just before it left no trace in the list.
  EXPECT_EQ(processor_->hold_on_list().size(), 1u);
  // With server_type 0 nothing is held.
  processor_->Reset();
  // Has to follow Reset, which puts the server type back to 1, the value under which commands are
  // held.
  processor_->SetServerType(0);
  Publish();
  Publish(kUrl2);
  // The callback was not cleared, so this counts one publish from before the reset and two after
  // it.
  EXPECT_EQ(cb_.Sent(rtts::kPub).size(), 3u);
}

TEST_F(ProcessorTest, UnrecordedCommandsLeaveFourTimes) {
  Make<RecorderSignalingProcessor>(1);
  Connect();
  const size_t before = cb_.sent.size();
  auto noti = std::make_shared<vorn::RtcpAppNotiParam>();
  noti->notify_type = 2;
  // Sent with `reliable` false, so the command gets no record. Four immediate copies take the
  // place of resends, since without a record there is nothing to resend from.
  processor_->SendSignaling(kSigNotify, "", noti, vorn::kRtcpAppNoti, "", false, true);
  processor_->SendSignaling(kSigDisconnect, "", CodeText(0), vorn::kRtcpAppDisc, "", false, true);
  EXPECT_EQ(cb_.Sent(rtts::kNoti).size(), 4u);
  EXPECT_EQ(cb_.Sent(rtts::kDisc).size(), 4u);
  EXPECT_EQ(cb_.sent.size(), before + 8);
  // Also shows that the publish made by Connect left the table when it was answered.
  EXPECT_TRUE(processor_->sent_table().empty());
  Tick(500);
  EXPECT_EQ(cb_.Sent(rtts::kNoti).size(), 4u);
}

// ---- heartbeat, in both delivery modes ----

class HeartbeatTest : public ProcessorTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // The parameter is also the stream mode: 0 selects the reliable processor and 1 the recorder, so
  // each test below runs against both.
  void MakeMode() {
    if (GetParam() == 0)
      Make<ReliableSignalingProcessor>(0);
    else
      Make<RecorderSignalingProcessor>(1);
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, HeartbeatTest, ::testing::Values(0u, 1u));


TEST_P(HeartbeatTest, HeartbeatOnlyWhileConnectedOncePerIntervalWithTheRole) {
  MakeMode();
  processor_->SetClientRole(2);
  // Several heartbeat intervals pass while disconnected, to show that time alone doesn't start the
  // heartbeat.
  Tick(5000);
  EXPECT_TRUE(cb_.Sent(rtts::kHebt).empty());
  Connect();
  const int64_t connected_at = MirelNowMs();
  Tick(6000);
  const auto hebts = cb_.Sent(rtts::kHebt);
  ASSERT_GE(hebts.size(), 2u);
  // The first heartbeat doesn't wait for a full interval; it leaves on the first tick after
  // connecting.
  EXPECT_LE(hebts[0]->t_ms - connected_at, kTickMs);
  for (size_t i = 1; i < hebts.size(); ++i) {
    // The interval of 2000 ms must be exceeded, so on 50 ms ticks heartbeats are 2050 ms apart:
    // here at 50, 2100 and 4150 ms after connecting.
    EXPECT_GT(hebts[i]->t_ms - hebts[i - 1]->t_ms, 2000);
    EXPECT_LE(hebts[i]->t_ms - hebts[i - 1]->t_ms, 2000 + kTickMs);
  }
  uint8_t role = 0;
  // Item 40 of the heartbeat carries the client role set above.
  ASSERT_TRUE(hebts[0]->Items().U8(40, &role));
  EXPECT_EQ(role, 2);
  EXPECT_NE(hebts[0]->msg.msg_id, hebts[1]->msg.msg_id);
}

TEST_P(HeartbeatTest, HeartbeatAnswer500EndsTheSession) {
  MakeMode();
  Connect();
  // One tick is enough to send the first heartbeat, whose id the answer needs.
  Tick(kTickMs);
  processor_->OnFinalResponse(
      ServerMessage(vorn::kRtcpAppHebt, vorn::kRtcpAppFinalResponse, LastId(rtts::kHebt), CodeText(500)));
  EXPECT_EQ(cb_.errors, std::vector<int32_t>({kSigErrorHeartbeatFailed}));
  EXPECT_EQ(processor_->state(), kSignalingDisconnected);
  EXPECT_TRUE(processor_->cookie().empty());
}

TEST_P(HeartbeatTest, HeartbeatWarnsOncePerWarnIntervalAndRecovers) {
  MakeMode();
  cb_.config.heartbeat_warn_interval = 1000;
  cb_.config.heartbeat_response_timeout = 4000;
  Connect();
  processor_->MarkAlive();
  const int64_t alive = MirelNowMs();
  // Must stay below the 4000 ms response time-out, or the link would break during the wait.
  // Warnings fall at 1050, 2100 and 3150 ms; a fourth would be due only at 4200.
  Tick(3500);  // silent
  std::vector<int64_t> warns;
  for (const auto& n : cb_.notices)
    if (n.code == kSigMsgHeartbeatWarn) warns.push_back(n.t_ms - alive);
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_GT(warns[0], 1000);
  EXPECT_LE(warns[0], 1000 + kTickMs);
  for (size_t i = 1; i < warns.size(); ++i) {
    EXPECT_GT(warns[i] - warns[i - 1], 1000);
    EXPECT_LE(warns[i] - warns[i - 1], 1000 + kTickMs);
  }
  // Warnings alone don't bring a recovery notice; it takes a newer alive time, seen by the next
  // timer check.
  EXPECT_EQ(cb_.CountNotices(kSigMsgHeartbeatRecover), 0u);
  // A packet arrives: the next check recovers.
  processor_->MarkAlive();
  Tick(kTickMs);
  EXPECT_EQ(cb_.CountNotices(kSigMsgHeartbeatRecover), 1u);
  EXPECT_TRUE(cb_.errors.empty());
}

TEST_P(HeartbeatTest, SilenceExactlyAtTheTimeOutKeepsTheLinkAndPastItBreaksIt) {
  MakeMode();
  cb_.config.heartbeat_response_timeout = 4000;
  Connect();
  Tick(kTickMs);  // first heartbeat
  processor_->MarkAlive();
  const int64_t alive = MirelNowMs();
  while (MirelNowMs() - alive < 4000) Tick(kTickMs);
  // Exactly 4000 ms of silence is still allowed. The loop steps by 50 ms and so lands on the limit
  // itself.
  EXPECT_EQ(MirelNowMs() - alive, 4000);
  EXPECT_TRUE(cb_.errors.empty());
  // A single millisecond more crosses the limit. Tick would jump 50 ms and could not pin the
  // boundary.
  clock_.AdvanceTimeMillis(1);
  processor_->OnTimer();
  EXPECT_EQ(cb_.errors, std::vector<int32_t>({kSigErrorHeartbeatBroken}));
  EXPECT_EQ(processor_->state(), kSignalingDisconnected);
}

TEST_P(HeartbeatTest, ServerDisconnectClearsTheAliveTime) {
  // Both orders are tried: the timer check directly after the disconnect, and a packet arriving
  // between the two.
  for (bool packet_first : {false, true}) {
    SCOPED_TRACE(packet_first);
    cb_ = RecordingCallback();
    MakeMode();
    Connect();
    Tick(kTickMs);  // a heartbeat went out
    processor_->MarkAlive();
    ServerRequest(vorn::kRtcpAppDisc, 7, CodeText(0));
    ASSERT_EQ(cb_.CountNotices(kSigMsgServerDisconnect), 1u);
    EXPECT_EQ(processor_->last_alive_ms(), 0);
    // A disconnect gets no final response, unlike a STOP or a notification from the server.
    EXPECT_TRUE(cb_.Sent(rtts::kDisc, rtts::kFinal).empty());  // not answered
    if (packet_first) processor_->MarkAlive();
    Tick(kTickMs);
    // With the alive time at 0 the next check treats the link as broken. A packet that arrives
    // first overwrites the 0, and the session stays up.
    EXPECT_EQ(cb_.errors, packet_first ? std::vector<int32_t>{} : std::vector<int32_t>({kSigErrorHeartbeatBroken}));
  }
}

// The server sends a disconnect three times when unreliable. Copies read
// after the reset that the first one caused, before the next session is up,
// must not end that session too.
TEST_P(HeartbeatTest, ServerDisconnectCountsOnlyWhileConnected) {
  MakeMode();
  // Each disconnect here has its own id, so the first two are ignored because of the connection
  // state and not as repeats of a known request.
  ServerRequest(vorn::kRtcpAppDisc, 7, CodeText(0));  // after a reset
  Publish();
  ServerRequest(vorn::kRtcpAppDisc, 8, CodeText(0));  // the new publish unanswered
  EXPECT_EQ(cb_.CountNotices(kSigMsgServerDisconnect), 0u);
  EXPECT_EQ(processor_->state(), kSignalingConnecting);
  processor_->OnFinalResponse(
      ServerMessage(vorn::kRtcpAppPub, vorn::kRtcpAppFinalResponse, LastId(rtts::kPub), Granted()));
  ASSERT_EQ(processor_->state(), kSignalingConnected);
  ServerRequest(vorn::kRtcpAppDisc, 9, CodeText(0));
  EXPECT_EQ(cb_.CountNotices(kSigMsgServerDisconnect), 1u);
}

// ---- server requests ----

TEST_F(ProcessorTest, NotificationAnsweredOncePerIdUntilItsRecordExpires) {
  Make<RecorderSignalingProcessor>(1);
  auto noti = std::make_shared<vorn::RtcpAppNotiParam>();
  // A type without a handler: it is logged as unknown but still answered with 200.
  noti->notify_type = 9;
  ServerRequest(vorn::kRtcpAppNoti, 500, noti);
  Tick(3950);
  ServerRequest(vorn::kRtcpAppNoti, 500, noti);
  // The repeat at 3950 ms finds the record of id 500 and is swallowed without a second answer.
  EXPECT_EQ(cb_.Sent(rtts::kNoti, rtts::kFinal).size(), 1u);
  Tick(kTickMs);  // 4000 ms old: kept
  ServerRequest(vorn::kRtcpAppNoti, 501, noti);
  ServerRequest(vorn::kRtcpAppNoti, 500, noti);
  EXPECT_EQ(cb_.Sent(rtts::kNoti, rtts::kFinal).size(), 2u);
  clock_.AdvanceTimeMillis(1);  // 4001 ms: dropped once another request is taken
  ServerRequest(vorn::kRtcpAppNoti, 502, noti);
  ServerRequest(vorn::kRtcpAppNoti, 500, noti);
  const auto answers = cb_.Sent(rtts::kNoti, rtts::kFinal);
  // The four answers are for 500, 501, 502 and 500 again. Taking 502 removed the expired record of
  // 500, so its last copy was treated as a new request.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[3]->msg.msg_id, 500);
  uint16_t code = 0;
  ASSERT_TRUE(answers[0]->Items().U16(1, &code));
  EXPECT_EQ(code, 200);
  // Six requests came in but only four were handled; the two repeats stop before the notification
  // is interpreted.
  EXPECT_EQ(log_.Count("Unknown notify type 9"), 4u);
}

TEST_F(ProcessorTest, NotificationsReachTheirReceivers) {
  Make<RecorderSignalingProcessor>(1);
  struct Case {
    uint8_t notify_type;
    int32_t qos_code;
  };
  // A fresh id for every request, since a reused one would be dropped as a repeat.
  uint16_t id = 600;
  for (const Case c : {Case{2, 7}, Case{3, 8}, Case{4, 9}, Case{7, 10}}) {
    auto noti = std::make_shared<vorn::RtcpAppNotiParam>();
    noti->notify_type = c.notify_type;
    vorn::TLVWriter body;
    // Only types 2 and 3 get items to read back later. Types 4 and 7 go out with an empty body and
    // must still produce a record.
    if (c.notify_type == 3) {
      body.AddText(1, "video-msid");
      body.AddU8(2, 1);
    }
    if (c.notify_type == 2) body.AddU16(1, 33);
    noti->body = body.Finish();
    ServerRequest(vorn::kRtcpAppNoti, id++, noti);
    ASSERT_FALSE(cb_.qos.empty());
    EXPECT_EQ(cb_.qos.back().first, c.qos_code);
    ASSERT_TRUE(cb_.qos.back().second);
  }
  // The indexes follow the order of the cases above, and the casts depend on it: entry 0 comes
  // from type 2, entry 1 from type 3. Reordering the cases would make them wrong.
  EXPECT_EQ(static_cast<QosMsgParamUpStream*>(cb_.qos[0].second.get())->rtt_ms, 33);
  EXPECT_EQ(static_cast<QosMsgParamModifyCodec*>(cb_.qos[1].second.get())->msid, "video-msid");
  auto pass = std::make_shared<vorn::RtcpAppNotiParam>();
  pass->notify_type = 6;
  pass->body = {1, 0, 1, 9};
  ServerRequest(vorn::kRtcpAppNoti, id++, pass);
  ASSERT_EQ(cb_.CountNotices(kSigMsgPassThroughNotify), 1u);
  // The body is handed on byte for byte, without being interpreted.
  EXPECT_EQ(cb_.notices.back().data, pass->body);
  // The four notifications of the loop and the pass-through one are each answered once.
  EXPECT_EQ(cb_.Sent(rtts::kNoti, rtts::kFinal).size(), 5u);
}

TEST_F(ProcessorTest, ServerStopIsAnsweredAndReported) {
  Make<RecorderSignalingProcessor>(1);
  auto stop = std::make_shared<vorn::RtcpAppStopParam>();
  stop->url = kUrl;
  stop->code = 403;
  ServerRequest(vorn::kRtcpAppStop, 42, stop);
  const auto answers = cb_.Sent(rtts::kStop, rtts::kFinal);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]->msg.msg_id, 42);
  uint16_t code = 0;
  ASSERT_TRUE(answers[0]->Items().U16(1, &code));
  // The answer is 200 whatever code the STOP carried; the 403 goes only to the callback.
  EXPECT_EQ(code, 200);
  ASSERT_EQ(cb_.CountNotices(kSigMsgServerStop), 1u);
  const auto& n = cb_.notices.back();
  EXPECT_EQ(n.url, kUrl);
  // The first parameter is the code from the STOP, the second the time at which it was handled.
  EXPECT_EQ(n.param1, 403);
  EXPECT_EQ(n.param2, MirelNowMs());
}

// ---- reliable processor ----

TEST_F(ProcessorTest, ReliableFirstPublishTimesOutWithCode8AndALaterOneWith6) {
  auto* p = Make<ReliableSignalingProcessor>(0);
  // The two limits differ so that the report time shows which one applied: the connect limit for
  // the first publish, the response limit for a later one.
  cb_.config.sfu_connect_timeout = 3000;
  cb_.config.signal_response_timeout = 5000;
  // With the default server type the second publish would be held, because no answer ever connects
  // this session.
  p->SetServerType(0);
  const int64_t start = MirelNowMs();
  Publish(kUrl, "inv-first");
  ASSERT_EQ(cb_.Sent(rtts::kPub).size(), 1u);
  EXPECT_EQ(cb_.Sent(rtts::kPub)[0]->msg.version, 3);
  EXPECT_TRUE(cb_.Sent(rtts::kPub)[0]->create_connect);
  ASSERT_TRUE(TickUntil([&] { return !cb_.reports.empty(); }, 4000));
  EXPECT_EQ(cb_.reports[0].result, kSignalingFirstTimeout);
  // Unlike the recorder's strict check, this limit includes its end point: the time-out fires on
  // the tick at 3000 ms, not at 3050.
  EXPECT_GE(cb_.reports[0].t_ms - start, 3000);
  EXPECT_LT(cb_.reports[0].t_ms - start, 3000 + kTickMs);
  // The STOP for its URL went out before the report.
  const auto stops = cb_.Sent(rtts::kStop);
  // The exact number is left open, because the reliable layer may already have resent the STOP.
  ASSERT_GE(stops.size(), 1u);
  EXPECT_LE(stops[0]->t_ms, cb_.reports[0].t_ms);
  EXPECT_EQ(stops[0]->Items().Text(3), kUrl);
  EXPECT_GT(cb_.resends, 0);  // the layer resent the unacknowledged PUB

  const int64_t second = MirelNowMs();
  Publish(kUrl2, "inv-second");
  ASSERT_TRUE(TickUntil([&] { return cb_.reports.size() == 2; }, 6000));
  EXPECT_EQ(cb_.reports[1].result, kSignalingTimeout);
  EXPECT_GE(cb_.reports[1].t_ms - second, 5000);
  EXPECT_LT(cb_.reports[1].t_ms - second, 5000 + kTickMs);
  std::set<uint16_t> stop_ids;
  // Collecting ids removes the resends from the count, leaving one STOP for each of the two
  // timed-out publishes.
  for (const SentPacket* s : cb_.Sent(rtts::kStop)) stop_ids.insert(s->msg.msg_id);
  EXPECT_EQ(stop_ids.size(), 2u);  // the layer resends each until acknowledged
  // A late answer is not reported again.
  processor_->OnFinalResponse(ServerMessage(vorn::kRtcpAppPub, vorn::kRtcpAppFinalResponse,
                                            cb_.Sent(rtts::kPub).back()->msg.msg_id, StreamResponse(200)));
  EXPECT_EQ(cb_.reports.size(), 2u);
}

TEST_F(ProcessorTest, ReliableRefreshRecordTimesOutSilentlyOnTheFirstTick) {
  auto* p = Make<ReliableSignalingProcessor>(0);
  p->SetServerType(0);
  auto nwrf = std::make_shared<vorn::RtcpAppNwrfParam>();
  p->SendSignaling(kSigNwrf, "", nwrf, vorn::kRtcpAppNwrf, "", true, true);
  ASSERT_EQ(p->sent_table().size(), 1u);
  EXPECT_FALSE(p->sent_table().begin()->second.timed_out);
  Tick(kTickMs);
  // The record is marked but stays in the table, so code that walks the table has to expect
  // entries that have already timed out.
  EXPECT_TRUE(p->sent_table().begin()->second.timed_out);
  // Neither a report to the callback nor a time-out line in the log: this command ends quietly,
  // unlike a publish.
  EXPECT_TRUE(cb_.reports.empty());
  EXPECT_EQ(log_.Count("timeout process"), 0u);
}

TEST_F(ProcessorTest, ReliableTimersOfEqualFireTimeFireInPostingOrder) {
  auto* p = Make<ReliableSignalingProcessor>(0);
  p->SetServerType(0);
  // Three commands in one instant: their first resends share one fire time.
  Publish(kUrl, "a");
  Publish(kUrl2, "b");
  auto nwrf = std::make_shared<vorn::RtcpAppNwrfParam>();
  p->SendSignaling(kSigNwrf, "", nwrf, vorn::kRtcpAppNwrf, "", true, true);
  // One pending timer per command, all posted at the same clock value.
  ASSERT_EQ(p->timeout_count(), 3u);
  const size_t first = cb_.sent.size();
  Tick(kTickMs);
  ASSERT_EQ(cb_.sent.size(), first + 3);
  std::vector<uint16_t> tsns;
  for (size_t i = first; i < cb_.sent.size(); ++i) tsns.push_back(cb_.sent[i].msg.tsn);
  // Ordering by fire time alone would leave the sequence of equal timers open. The sequence
  // numbers 0, 1, 2 show that ties keep the order of posting.
  EXPECT_EQ(tsns, std::vector<uint16_t>({0, 1, 2}));
  EXPECT_EQ(cb_.resends, 3);
  // Entry 0 is the first publish: one original transmission and one resend make 2.
  EXPECT_EQ(p->sent_table().at(cb_.sent[0].msg.msg_id).send_count, 2u);
}

TEST_F(ProcessorTest, ReliableIpSwitchWhileConnectingDoesNothingAndAnEmptyNonceWhileConnectedEnds) {
  auto* p = Make<ReliableSignalingProcessor>(0);
  p->SetServerType(0);
  Publish();
  // An empty nonce is fatal only to an established session; while connecting it changes nothing.
  p->OnMobility("");
  EXPECT_TRUE(cb_.errors.empty());
  EXPECT_EQ(p->state(), kSignalingConnecting);
  processor_->OnFinalResponse(
      ServerMessage(vorn::kRtcpAppPub, vorn::kRtcpAppFinalResponse, LastId(rtts::kPub), Granted()));
  ASSERT_EQ(p->state(), kSignalingConnected);
  p->OnMobility("abcd");
  EXPECT_TRUE(cb_.errors.empty());
  // After the same empty nonce was ignored above, only the state differs, and now the session
  // ends.
  p->OnMobility("");
  EXPECT_EQ(cb_.errors, std::vector<int32_t>({kSigErrorRefreshFailed}));
  EXPECT_EQ(p->state(), kSignalingDisconnected);
}

TEST_F(ProcessorTest, RecorderIpSwitchEndsOnlyAConnectedSessionWithAnEmptyNonce) {
  auto* p = Make<RecorderSignalingProcessor>(1);
  // No session exists yet, so there is nothing to end and no error is raised.
  p->OnMobility("");
  EXPECT_TRUE(cb_.errors.empty());
  Connect();
  p->OnMobility("n1");
  EXPECT_TRUE(cb_.errors.empty());
  p->OnMobility("");
  EXPECT_EQ(cb_.errors, std::vector<int32_t>({kSigErrorRefreshFailed}));
}

TEST_F(ProcessorTest, ResetReturnsToTheFirstState) {
  Make<RecorderSignalingProcessor>(1);
  Connect();
  // Leaves an unanswered command behind, so that Reset has a sent record and a pending resend to
  // clear.
  Publish(kUrl2);
  processor_->Reset();
  EXPECT_EQ(processor_->state(), kSignalingDisconnected);
  EXPECT_EQ(processor_->server_type(), 1u);
  EXPECT_TRUE(processor_->sent_table().empty());
  // The recorder keeps its own list besides the sent table. The cast is needed because the count
  // is not part of the base class.
  EXPECT_EQ(static_cast<RecorderSignalingProcessor*>(processor_.get())->recorded_count(), 0u);
  const size_t sends = cb_.sent.size();
  // Long enough for several resends, had a record survived the reset.
  Tick(1000);
  EXPECT_EQ(cb_.sent.size(), sends);
}

}  // namespace
}  // namespace mirel
