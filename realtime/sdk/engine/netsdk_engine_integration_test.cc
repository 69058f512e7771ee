// The function interface publishing to the test server on 127.0.0.1 through
// the real signaling, transport and name resolution, with the QoS stand-in.
// Times are measured on the test's own monotonic clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "realtime/sdk/engine/engine_test_util.h"
#include "realtime/sdk/engine/server_list.h"
#include "realtime/testing/netsdk_log_capture.h"
#include "tools/rt-test-server/server.h"
#include "tools/rt-test-server/signal_wire.h"
#include "testing/process_threads.h"

namespace mirel {
namespace {

using testing::AacH264;
using testing::RecordingCallback;
using testing::ScopedEngineFactory;

// A steady clock does not jump when the system time is set, so differences between two calls are
// real durations.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One test server for the length of a scope. The constructor cannot use ASSERT, which needs a
// function returning void, so it records the outcome in started and each test asserts that itself.
class Peer {
 public:
  Peer() {
    std::string error;
    server = std::make_unique<rtts::Server>();
    started = server->Start(&error);
    EXPECT_TRUE(started) << error;
  }
  ~Peer() { server->Stop(); }
  // Builds a stream URL that carries the server's actual port in slb_ip. The query is already
  // open, so callers add further parameters with "&".
  std::string SlbUrl(const std::string& path = "live/s") const {
    return "bolt://127.0.0.1/" + path + "?slb_ip=127.0.0.1:" + std::to_string(server->port());
  }
  // Counts the requests of one type that the server has recorded. The default version of -1
  // matches any version; each comparison adds 0 or 1 to the total.
  size_t Requests(uint8_t type, int version = -1) const {
    size_t n = 0;
    for (const rtts::Event& e : server->Events())
      n += e.kind == "request" && e.type == type && (version < 0 || e.version == version);
    return n;
  }
  // Gives up after 20 seconds, so a request that never comes fails the test instead of hanging it.
  bool WaitRequest(uint8_t type) {
    return server->WaitFor([&] { return Requests(type) > 0; }, std::chrono::seconds(20));
  }

  std::unique_ptr<rtts::Server> server;
  bool started = false;
};

// Holds one client with a recording callback and a QoS plugin made by the test factory. Tests that
// loop over cases call Create and Destory once per case, while the callback records and the log
// capture live on across the cases.
class EngineSerialIntegrationTest : public ::testing::Test {
 protected:
  // An ASSERT that fails in here leaves only this function, not the test that called it. The
  // engine and QoS pointers are fetched anew each time, since they belong to the client just
  // created.
  void Create(uint8_t stream_mode = 1, std::map<std::string, std::string> user_config = {}) {
    ZenoNetConfig config;
    config.callback = &cb_;
    config.stream_mode = stream_mode;
    config.user_config = std::move(user_config);
    ASSERT_EQ(net_.Create(config), 0);
    engine_ = net_.engine_for_testing();
    qos_ = factory_.last_qos;
  }
  // Runs even when an ASSERT has ended the test body early, and also after tests that have already
  // called Destory themselves.
  void TearDown() override { net_.Destory(); }

  // Publishes and waits for the result; returns the stream id.
  int32_t PublishAndWait(const std::string& url, int* code) {
    // Results of earlier cases stay recorded, so the wait is for one more than there were. The
    // count is taken before publishing, or a fast answer could be included in it and the wait
    // would run out.
    const size_t before = cb_.Of("pub").size();
    const int32_t id = net_.Publish(AacH264(url), "tag");
    EXPECT_GE(id, 0);
    EXPECT_TRUE(cb_.WaitCount("pub", before + 1));
    // If nothing was recorded the code becomes 99, a value no test here expects, so a missing
    // result cannot pass for a real one.
    auto pubs = cb_.Of("pub");
    *code = pubs.empty() ? 99 : pubs.back().code;
    return id;
  }

  // Members are destroyed in reverse order, so the client goes first, while the callback, the
  // factory and the log capture it may use still exist.
  testing::NetsdkLogCapture log_;
  ScopedEngineFactory factory_;
  RecordingCallback cb_;
  ZenoNet net_;
  NetsdkEngine* engine_ = nullptr;
  testing::FakeQosPlugin* qos_ = nullptr;
};

// Follows one stream through its whole life: settings, publish, frames, unpublish. It runs once
// for each stream mode; mode 1 must send version 3 requests and mode 0 version 2.
TEST_F(EngineSerialIntegrationTest, PublishWriteAndUnpublish) {
  struct Case {
    uint8_t stream_mode;
    int version;
  };
  for (const Case c : {Case{1, 3}, Case{0, 2}}) {
    SCOPED_TRACE(c.stream_mode);
    Peer peer;
    ASSERT_TRUE(peer.started);
    // The capture is shared by both cases; clearing it makes the later check for extension
    // failures count this case alone.
    log_.Clear();
    Create(c.stream_mode);
    // Waiting for the engine's own settings before sending the user's fixes the order that is
    // compared further down.
    ASSERT_TRUE(qos_->WaitFor(kMsgQosConfig, 1));
    ZenoNetUserConfig user;
    user.type = 3;
    user.mode = 1;
    ASSERT_EQ(net_.SetUserConfig(user), 0);
    ASSERT_TRUE(qos_->WaitFor(kMsgQosUserConfig, 1));

    int code = 0;
    const int32_t id = PublishAndWait(peer.SlbUrl(), &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(peer.Requests(rtts::kPub, c.version), 1u);
    // The latest record is the one of this case, as the callback still holds the result of the
    // case before.
    const auto pub = cb_.Of("pub").back();
    EXPECT_EQ(pub.stream_id, 0);
    EXPECT_EQ(pub.tag, "tag");
    // rfind with position 0 tests for a prefix. The trace id in the result must be one that the
    // test server made up.
    EXPECT_EQ(pub.param.trace_id.rfind("rtts-trace-", 0), 0u) << pub.param.trace_id;
    EXPECT_EQ(log_.Count("rtp ext fail"), 0u);

    // The QoS plugin got, in order, the start, its settings, the user's and the stream.
    ASSERT_TRUE(qos_->WaitFor(kMsgStreamPub, 1));
    std::vector<int32_t> order;
    testing::FakeQosPlugin::Received stream;
    for (const auto& r : qos_->received()) {
      // Other messages may arrive in between; the order is checked among these four kinds only.
      if (r.id == kMsgQosHandlerLife || r.id == kMsgQosConfig || r.id == kMsgQosUserConfig || r.id == kMsgStreamPub)
        order.push_back(r.id);
      if (r.id == kMsgStreamPub) stream = r;
    }
    EXPECT_EQ(order, (std::vector<int32_t>{303, 304, 305, 10102}));
    // The reference is kept so that the status can still be read after the stream is unpublished.
    StreamInfoRef info = engine_->streams().FindStreamInfoById(0);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetStatus(), kStreamWorking);
    ASSERT_EQ(stream.stream.audio_track_count, 1);
    ASSERT_EQ(stream.stream.video_track_count, 1);
    ASSERT_FALSE(stream.stream.audio_tracks[0].media_track_infos.empty());
    ASSERT_FALSE(stream.stream.video_tracks[0].media_track_infos.empty());
    // The plugin must have been given the same SSRC that the engine keeps in its record, and for
    // video one that is not 0.
    EXPECT_EQ(stream.stream.audio_tracks[0].media_track_infos[0].ssrc,
              info->param.audio_tracks[0].media_track_infos[0].ssrc);
    EXPECT_NE(stream.stream.video_tracks[0].media_track_infos[0].ssrc, 0u);
    // The server's payload types.
    for (const TrackParam* t : {static_cast<const TrackParam*>(&stream.stream.audio_tracks[0]),
                                static_cast<const TrackParam*>(&stream.stream.video_tracks[0])}) {
      const MediaTrackInfo& m = t->media_track_infos[0];
      ASSERT_GT(m.payload_count, 0);
      int nonzero = 0;
      // Stops at kMaxPayloads even if the count says more, so the loop stays inside the array. One
      // payload type other than 0 is enough.
      for (int k = 0; k < m.payload_count && k < kMaxPayloads; ++k) nonzero += m.payloads[k].payload_type != 0;
      EXPECT_GT(nonzero, 0);
    }
    EXPECT_FALSE(stream.audio_exts.empty());
    EXPECT_FALSE(stream.video_exts.empty());
    EXPECT_EQ(stream.video_exts.size(), info->video_exts.size());

    auto video = MakeRefCounted<VideoPacket>(32u);
    video->codec = kCodecH264;
    auto audio = MakeRefCounted<AudioPacket>();
    audio->codec = kCodecAac;
    auto other = MakeRefCounted<VideoPacket>(8u);
    other->codec = 5;
    EXPECT_EQ(net_.WriteFrame(id, "s video", video), 0);
    EXPECT_EQ(net_.WriteFrame(id, "s audio", audio), 0);
    // Two refusals with -1: a packet whose codec is 5, and a stream id that was never given out.
    EXPECT_EQ(net_.WriteFrame(id, "s video", other), -1);
    EXPECT_EQ(net_.WriteFrame(id + 1, "s video", video), -1);
    // The good video frame was written before the audio frame, so once the audio has arrived the
    // video count can be read without a wait of its own. It must be 1, as neither refused frame
    // may get through.
    ASSERT_TRUE(qos_->WaitFor(kMsgAudioPacket, 1));
    EXPECT_EQ(qos_->CountOf(kMsgVideoPacket), 1u);

    EXPECT_EQ(net_.UnPublish(id, "bye"), 0);
    ASSERT_TRUE(peer.WaitRequest(rtts::kStop));
    EXPECT_EQ(info->GetStatus(), kStreamStopped);
    ASSERT_TRUE(qos_->WaitFor(kMsgStreamUnpub, 1));
    // A stopped stream is still known, so the write fails with -3 and not with the -1 of an
    // unknown id.
    EXPECT_EQ(net_.WriteFrame(id, "s video", video), -3);
    // Ends the client while its server is still running; the server is stopped at the end of the
    // loop body.
    ASSERT_EQ(net_.Destory(), 0);
  }
}

// Checks how the server's answers to a publish reach the client as result codes, for instance 404
// as -5. After each of them the record is still there and is marked failed.
TEST_F(EngineSerialIntegrationTest, ServerResultsBecomeClientCodes) {
  struct Case {
    int server_code;
    bool no_tracks;
    int expected;
  };
  // The last case is a success answer without tracks: the code is 200, yet the publish must fail
  // with -14.
  for (const Case c : {Case{404, false, -5}, Case{403, false, -3}, Case{611, false, -8}, Case{511, false, -7},
                       Case{501, false, -12}, Case{500, false, -1}, Case{200, true, -14}}) {
    SCOPED_TRACE(c.server_code);
    Peer peer;
    ASSERT_TRUE(peer.started);
    rtts::ScriptRule rule;
    rule.code = c.server_code;
    rule.no_tracks = c.no_tracks;
    // The rule is in place before the client exists, so the first publish request already meets
    // it.
    peer.server->Script(rtts::Command::kPub, rule);
    Create(0);
    int code = 0;
    const int32_t id = PublishAndWait(peer.SlbUrl(), &code);
    EXPECT_EQ(code, c.expected);
    StreamInfoRef info = engine_->streams().FindStreamInfoById(id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetStatus(), kStreamFailed);
    ASSERT_EQ(net_.Destory(), 0);
  }
}

// With a server that never answers, the publish must end by itself with -4, and no sooner than the
// configured time-out.
TEST_F(EngineSerialIntegrationTest, UnansweredPublishTimesOut) {
  Peer peer;
  ASSERT_TRUE(peer.started);
  rtts::ScriptRule rule;
  rule.silent = true;
  peer.server->Script(rtts::Command::kPub, rule);
  // The first request of a session waits the connect time-out.
  Create(1, {{"signal_response_timeout", "3000"}, {"sfu_connect_timeout", "3000"}});
  // Started after Create, so the measured time holds the publish and its wait but not the set-up
  // of the client.
  const int64_t start = NowMs();
  int code = 0;
  PublishAndWait(peer.SlbUrl(), &code);
  const int64_t elapsed = NowMs() - start;
  EXPECT_EQ(code, -4);
  // The lower limit shows that the 3000 ms setting was respected. The upper one is wide, to leave
  // room for a slow machine.
  EXPECT_GE(elapsed, 3000);
  EXPECT_LT(elapsed, 15000);
  EXPECT_EQ(engine_->streams().FindStreamInfoById(0)->GetStatus(), kStreamFailed);
}

// A publish that is unanswered when Reset is called must be answered exactly once, with -13 and
// the tag it was made with.
TEST_F(EngineSerialIntegrationTest, ResetAnswersPendingPublish) {
  Peer peer;
  ASSERT_TRUE(peer.started);
  rtts::ScriptRule rule;
  rule.silent = true;
  peer.server->Script(rtts::Command::kPub, rule);
  Create();
  const int32_t id = net_.Publish(AacH264(peer.SlbUrl()), "pending");
  ASSERT_EQ(id, 0);
  // Waits until signaling has reached the server, so that Reset meets a request that is really
  // under way.
  ASSERT_TRUE(peer.server->WaitFor([&] { return peer.server->Stats().signaling > 0; }, std::chrono::seconds(20)));
  auto video = MakeRefCounted<VideoPacket>(16u);
  video->codec = kCodecH264;
  // The stream has an id but no result yet, so frames are refused with -3, just as after a stop.
  EXPECT_EQ(net_.WriteFrame(id, "s video", video), -3);
  net_.Reset();
  ASSERT_TRUE(cb_.WaitCount("pub", 1));
  // Lets the engine work through its queue before counting, so that a second answer would have
  // been recorded by then.
  engine_->WaitMsgsProcessed();
  const auto pubs = cb_.Of("pub");
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].code, -13);
  EXPECT_EQ(pubs[0].tag, "pending");
}

// A stop sent by the server must mark the stream stopped, reach the client as an event and tell
// the QoS plugin.
TEST_F(EngineSerialIntegrationTest, ServerStopMarksStreamStopped) {
  Peer peer;
  ASSERT_TRUE(peer.started);
  Create();
  const std::string url = peer.SlbUrl() + "&auth_key=1-0-0-SECRET";
  int code = 0;
  PublishAndWait(url, &code);
  ASSERT_EQ(code, 0);
  // The server names the stream by the URL without its private parameters, and the engine must
  // still match it to the stream published with the full URL.
  peer.server->SendStop(StripUrlPrivateParams(url), 1234);
  ASSERT_TRUE(cb_.WaitEvent(kNetEventNotifyStop));
  const auto stop = cb_.Events(kNetEventNotifyStop)[0];
  // The event has to name the stream, but neither the key nor the slb_ip parameter of the
  // published URL may show up in its text.
  EXPECT_NE(stop.text.find("puburl="), std::string::npos) << stop.text;
  EXPECT_EQ(stop.text.find("SECRET"), std::string::npos) << stop.text;
  EXPECT_EQ(stop.text.find("slb_ip"), std::string::npos) << stop.text;
  EXPECT_EQ(engine_->streams().FindStreamInfoById(0)->GetStatus(), kStreamStopped);
  // The unsubscribe message is expected although this stream was published, because the stop
  // handler sends it for either service.
  ASSERT_TRUE(qos_->WaitFor(kMsgStreamUnsub, 1));
}

// Publishes with a list of two servers and checks that a network change moves the client from the
// first to the second.
TEST_F(EngineSerialIntegrationTest, NetworkChangeMovesToTheNextServer) {
  Peer first;
  Peer second;
  ASSERT_TRUE(first.started && second.started);
  Create();
  const std::string url = "bolt://127.0.0.1/live/s?slb_i_multi=127.0.0.1:" + std::to_string(first.server->port()) +
                          "|127.0.0.1:" + std::to_string(second.server->port());
  int code = 0;
  PublishAndWait(url, &code);
  ASSERT_EQ(code, 0);
  // Nothing may have reached the second server yet; otherwise the wait at the end would prove
  // nothing about the move.
  EXPECT_EQ(second.server->Stats().datagrams, 0u);
  // Mode 1 has the engine ask its server list for another server and send the transport there.
  ASSERT_EQ(qos_->PostNetChange(1), 0);
  ASSERT_TRUE(cb_.WaitEvent(kNetEventNetDetect));
  // Heartbeats now go to the second server.
  EXPECT_TRUE(second.server->WaitFor([&] { return second.server->Stats().datagrams > 0; }, std::chrono::seconds(20)));
}

// Runs a stream through publish, server stop, unpublish and destruction with secrets in its URL,
// then searches all that was logged or reported for them.
TEST_F(EngineSerialIntegrationTest, SecretsStayOutOfLogsAndEvents) {
  Peer peer;
  ASSERT_TRUE(peer.started);
  Create();
  // The second secret begins with the text of the first, so a single search for SECRET finds
  // either.
  const std::string url = "bolt://127.0.0.1/live/s?auth_key=1700000000-0-0-SECRET@sfu_ip=127.0.0.1&sfu_port=" +
                          std::to_string(peer.server->port()) + "&token=SECRET2";
  int code = 0;
  PublishAndWait(url, &code);
  ASSERT_EQ(code, 0);
  peer.server->SendStop(StripUrlPrivateParams(url));
  ASSERT_TRUE(cb_.WaitEvent(kNetEventNotifyStop));
  EXPECT_EQ(net_.UnPublish(0, "t"), 0);
  // The client is destroyed before the search, so the lines logged while it shuts down are
  // searched too.
  ASSERT_EQ(net_.Destory(), 0);
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
  }
  for (const auto& call : cb_.All()) {
    EXPECT_EQ(call.text.find("SECRET"), std::string::npos) << call.text;
  }
}

// A subscriber's description: one AAC and one H.264 track, named with their
// SSRCs so that the request lists them.
StreamParam SubscribeDescription(const std::string& url) {
  // The tracks are cut to one entry each, so that exactly one audio and one video SSRC are asked
  // for. The size of 544 by 960 is there to be recognised: a later check uses the width to see
  // that the request's values were replaced.
  StreamParam p = AacH264(url);
  p.audio_tracks[0].media_track_infos.resize(1);
  p.audio_tracks[0].media_track_infos[0].ssrc = 0x5AB00A;
  p.video_tracks[0].media_track_infos.resize(1);
  p.video_tracks[0].media_track_infos[0].ssrc = 0x5AB00B;
  p.video_tracks[0].width = 544;
  p.video_tracks[0].height = 960;
  return p;
}

// The levels of the log lines holding `part`.
std::vector<int32_t> LogLevels(testing::NetsdkLogCapture& log, const std::string& part) {
  // One entry for each matching line, in log order, so comparing the result with a one-element
  // list checks the level and that the line was logged just once.
  std::vector<int32_t> out;
  for (const auto& line : log.Lines())
    if (line.text.find(part) != std::string::npos) out.push_back(line.level);
  return out;
}

std::vector<uint8_t> ExtIds(const std::vector<RtpHeaderExtension>& exts) {
  std::vector<uint8_t> out;
  for (const RtpHeaderExtension& e : exts) out.push_back(e.id);
  return out;
}

const std::vector<int32_t> kInfoOnce{kNetsdkLogInfo};
const std::vector<int32_t> kErrorOnce{kNetsdkLogError};

// The subscribe side of the engine, which only tests reach, against the test
// server's SUB and SUBU answers.
class EngineSubscribeIntegrationTest : public EngineSerialIntegrationTest {};

// Subscribes in both stream modes and compares what the server saw, what the client was told, what
// the record holds and what the QoS plugin received.
TEST_F(EngineSubscribeIntegrationTest, SubscribeRequestAndResult) {
  struct Case {
    uint8_t stream_mode;
    uint8_t lynx_flag;
    int version;
  };
  for (const Case c : {Case{1, 0, 3}, Case{0, 1, 2}}) {
    SCOPED_TRACE(static_cast<int>(c.stream_mode));
    Peer peer;
    ASSERT_TRUE(peer.started);
    // Unanswered at first, so that the request's status can be seen.
    rtts::ScriptRule silent;
    silent.silent = true;
    peer.server->Script(rtts::Command::kSub, silent);
    log_.Clear();
    // Taken before the client is created, as the callback keeps the result of the first case
    // during the second.
    const size_t results = cb_.Of("sub").size();
    Create(c.stream_mode);
    // The engine's flag is the reverse of the stream mode here: mode 1 gives flag 0, mode 0 gives
    // flag 1.
    ASSERT_EQ(engine_->lynx_flag(), c.lynx_flag);

    const int32_t id =
        testing::NetsdkEnginePeer::Subscribe(engine_, SubscribeDescription(peer.SlbUrl("live/sub")), "subtag");
    ASSERT_EQ(id, 0);
    StreamInfoRef info = engine_->streams().FindStreamInfoById(id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->service, kServiceSubscribe);
    EXPECT_EQ(info->GetStatus(), kStreamRequested);
    EXPECT_EQ(LogLevels(log_, "[n_eng][sub][inv:subtag] rtp ext count 3 ,StreamParam={trace_id=, stream_id=0,"), kInfoOnce);
    // The description as requested, kept to show later that the server's answer has replaced it.
    const std::string requested = info->param.ToString();

    // With the rule gone the server answers, and the request that has been waiting can complete.
    peer.server->ClearScripts();
    // The status is working before the QoS plugin is told.
    ASSERT_TRUE(qos_->WaitFor(kMsgStreamSub, 1));
    EXPECT_EQ(info->GetStatus(), kStreamWorking);
    ASSERT_TRUE(cb_.WaitCount("sub", results + 1));
    engine_->WaitMsgsProcessed();

    // On the wire: the first row of pairs, whatever the engine's flag.
    size_t subs = 0;
    for (const rtts::Event& e : peer.server->Events()) {
      if (e.kind != "request" || e.type != rtts::kSub) continue;
      ++subs;
      EXPECT_EQ(e.version, c.version);
      EXPECT_EQ(e.ext_pairs, (std::vector<rtts::ExtPair>{{1, 5}, {9, 12}, {7, 13}}));
    }
    EXPECT_EQ(subs, 1u);

    // The result: code 0 to the callback, the server's description in the
    // record (nothing of the request's kept), the granted extensions.
    const auto subscribed = cb_.Of("sub");
    ASSERT_EQ(subscribed.size(), results + 1);
    const auto& sub = subscribed.back();
    EXPECT_EQ(sub.code, 0);
    EXPECT_EQ(sub.tag, "subtag");
    EXPECT_EQ(sub.stream_id, id);
    EXPECT_EQ(sub.param.trace_id.rfind("rtts-trace-", 0), 0u) << sub.param.trace_id;
    EXPECT_GE(sub.status.send_count, 1);
    EXPECT_EQ(info->signal_status.send_count, sub.status.send_count);
    EXPECT_EQ(info->signal_status.cost_time, sub.status.cost_time);
    EXPECT_EQ(info->param.ToString(), sub.param.ToString());
    EXPECT_NE(info->param.ToString(), requested);
    EXPECT_EQ(info->param.stream_mode, c.lynx_flag);
    ASSERT_EQ(info->param.video_track_count, 1);
    EXPECT_NE(info->param.video_tracks[0].width, 544);  // the request's size is not kept
    // Of the ids 5, 12 and 13 that were offered, audio ends up with 5 and 12 and video with 5 and
    // 13; 5 is shared by both.
    EXPECT_EQ(ExtIds(info->audio_exts), (std::vector<uint8_t>{5, 12}));
    EXPECT_EQ(ExtIds(info->video_exts), (std::vector<uint8_t>{5, 13}));
    EXPECT_EQ(info->GetStatus(), kStreamWorking);

    // The QoS plugin got the stream with the record's description and lists.
    testing::FakeQosPlugin::Received stream;
    for (const auto& r : qos_->received())
      if (r.id == kMsgStreamSub) stream = r;
    EXPECT_EQ(stream.tag, "subtag");
    EXPECT_EQ(stream.stream.ToString(), info->param.ToString());
    EXPECT_EQ(ExtIds(stream.audio_exts), ExtIds(info->audio_exts));
    EXPECT_EQ(ExtIds(stream.video_exts), ExtIds(info->video_exts));

    EXPECT_EQ(LogLevels(log_, "[n_eng][sub][first_frame][inv:subtag] sub succeed, param: trace_id=rtts-trace-"), kInfoOnce);
    EXPECT_EQ(LogLevels(log_, "[n_eng][sub][first_frame] cb cost for onsub="), kInfoOnce);
    EXPECT_EQ(log_.Count("sub fail"), 0u);
    EXPECT_EQ(log_.Count("invalid status"), 0u);
    // These two lines are checked only for flag 0; the test says nothing about them for flag 1.
    if (c.lynx_flag == 0) {
      EXPECT_EQ(log_.Count("on sub, audio rtp ext fail"), 0u);
      EXPECT_EQ(log_.Count("on sub, video rtp ext fail"), 0u);
    }
    // A completed subscribe must leave downgrading blocked.
    EXPECT_TRUE(engine_->downgrade_blocked());

    // A subscribed stream is neither unpublished nor written to.
    EXPECT_EQ(net_.UnPublish(id, "t"), -1);
    EXPECT_EQ(LogLevels(log_, "not pub stream, id=0"), kErrorOnce);
    auto video = MakeRefCounted<VideoPacket>(16u);
    video->codec = kCodecH264;
    EXPECT_EQ(net_.WriteFrame(id, "s video", video), -1);
    EXPECT_EQ(LogLevels(log_, "not pub, stream id=0, service=1"), kErrorOnce);
    ASSERT_EQ(net_.Destory(), 0);
  }
}

// An update result counts only while the stream waits for one. The three cases run in turn on the
// same stream: a result nobody waits for, a refusal and an acceptance, each starting from and
// ending in the working status.
TEST_F(EngineSubscribeIntegrationTest, SubscribeUpdateNeedsThePendingStatus) {
  Peer peer;
  ASSERT_TRUE(peer.started);
  Create();
  const int32_t id =
      testing::NetsdkEnginePeer::Subscribe(engine_, SubscribeDescription(peer.SlbUrl("live/sub")), "subtag");
  ASSERT_EQ(id, 0);
  ASSERT_TRUE(cb_.WaitCount("sub", 1));
  ASSERT_EQ(cb_.Of("sub")[0].code, 0);
  StreamInfoRef info = engine_->streams().FindStreamInfoById(id);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->GetStatus(), kStreamWorking);
  // Later update results must carry this id, so it is noted from the first answer.
  const std::string trace_id = info->param.trace_id;
  ASSERT_EQ(trace_id.rfind("rtts-trace-", 0), 0u) << trace_id;

  // The update asks for the video track alone, under another label.
  StreamParam update = SubscribeDescription("");
  // Dropping the audio track and renaming the video track makes an accepted update easy to tell
  // from the first description.
  update.audio_track_count = 0;
  update.video_tracks[0].track_label = "s video 2";

  struct Case {
    const char* tag;
    bool pending;   // the stream is put into the update-pending status first
    int server_code;
    bool handled;   // else dropped as a result for a stream in another status
    int code;       // to the callback
  };
  for (const Case c : {Case{"upd-idle", false, 200, false, 0}, Case{"upd-refused", true, 404, true, -5},
                       Case{"upd-ok", true, 200, true, 0}}) {
    SCOPED_TRACE(c.tag);
    const std::string tag = c.tag;
    rtts::ScriptRule rule;
    rule.code = c.server_code;
    peer.server->Script(rtts::Command::kSubu, rule);
    const std::string before = info->param.ToString();
    const size_t results = cb_.Of("subu").size();
    const size_t to_qos = qos_->CountOf(kMsgStreamSubUpdate);
    log_.Clear();
    // The last argument decides the case: when true the stream is first put into the pending
    // status, when false it stays working and the result must be dropped.
    ASSERT_EQ(testing::NetsdkEnginePeer::RequestSubscribeUpdate(engine_, id, update, tag, c.pending), 0);
    if (!c.handled) {
      // A dropped result causes no callback to wait for, so the error line is the sign that the
      // engine has dealt with it. Only then do the checks that nothing changed mean something.
      ASSERT_TRUE(log_.WaitCount("[n_eng][event][resub][inv:" + tag + "]invalid status=6", 1));
      EXPECT_EQ(LogLevels(log_, "[n_eng][event][resub][inv:" + tag + "]invalid status=6"), kErrorOnce);
      EXPECT_EQ(cb_.Of("subu").size(), results);
      EXPECT_EQ(info->param.ToString(), before);
      EXPECT_EQ(qos_->CountOf(kMsgStreamSubUpdate), to_qos);
      EXPECT_EQ(info->GetStatus(), kStreamWorking);
      continue;
    }
    ASSERT_TRUE(cb_.WaitCount("subu", results + 1));
    engine_->WaitMsgsProcessed();
    const auto r = cb_.Of("subu").back();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.tag, tag);
    EXPECT_EQ(r.stream_id, id);
    EXPECT_EQ(r.param.trace_id, trace_id);
    EXPECT_EQ(info->GetStatus(), kStreamWorking);
    EXPECT_EQ(info->param.trace_id, trace_id);
    EXPECT_EQ(LogLevels(log_, "[n_eng][event][resub][inv:" + tag + "] on sub upd, stream id=0, result=" +
                               std::to_string(c.code) + ", signal_cost_time="),
              kInfoOnce);
    EXPECT_EQ(LogLevels(log_, "[n_eng][resub]cb cost for onsubupd="), kInfoOnce);
    // A refusal reaches the client, but the description stays as it was and the QoS plugin hears
    // nothing.
    if (c.code != 0) {
      // Refused: the stream keeps working with its description.
      EXPECT_EQ(LogLevels(log_, "[n_eng][event][resub][inv:" + tag + "] sub upd fail, stream id=0, result="), kErrorOnce);
      EXPECT_EQ(info->param.ToString(), before);
      EXPECT_EQ(qos_->CountOf(kMsgStreamSubUpdate), to_qos);
      continue;
    }
    // Accepted: the server's description, the record's trace id, and the
    // QoS plugin told.
    EXPECT_EQ(info->param.ToString(), r.param.ToString());
    EXPECT_EQ(info->param.audio_track_count, 0);
    ASSERT_EQ(info->param.video_track_count, 1);
    EXPECT_EQ(info->param.video_tracks[0].track_label, "s video 2");
    // Counted from the number before this case, so an earlier update message could not satisfy the
    // wait.
    ASSERT_TRUE(qos_->WaitFor(kMsgStreamSubUpdate, to_qos + 1));
    testing::FakeQosPlugin::Received stream;
    for (const auto& q : qos_->received())
      if (q.id == kMsgStreamSubUpdate) stream = q;
    EXPECT_EQ(stream.tag, tag);
    EXPECT_EQ(stream.stream.ToString(), info->param.ToString());
    EXPECT_EQ(ExtIds(stream.audio_exts), ExtIds(info->audio_exts));
    EXPECT_EQ(ExtIds(stream.video_exts), ExtIds(info->video_exts));
    EXPECT_FALSE(stream.video_exts.empty());
  }
}

// Creates and destroys clients over and over and checks that the process ends with as many threads
// as it had at the start.
void RunCycles(int cycles) {
  testing::NetsdkLogCapture log(kNetsdkLogWarn);
  ScopedEngineFactory factory;
  // A runtime may start a thread of its own with the first thread (the
  // thread sanitizer does): it is there before counting.
  std::thread([] {}).join();
  // Taken before the first server and client exist, so the threads of both have to be gone at the
  // end.
  const size_t threads = test_support::ProcessThreadCount();
  for (int i = 0; i < cycles; ++i) {
    // A server per client: the test server follows one client's numbering.
    Peer peer;
    ASSERT_TRUE(peer.started);
    // Declared before the client, so it is destroyed after it and a late callback still finds it.
    RecordingCallback cb;
    ZenoNet net;
    ZenoNetConfig config;
    config.callback = &cb;
    ASSERT_EQ(net.Create(config), 0);
    ASSERT_GE(net.Publish(AacH264(peer.SlbUrl("live/c" + std::to_string(i))), "t"), 0);
    // Every other cycle ends while the publish is still under way.
    if (i % 2 == 0) {
      // Even cycles wait for the publish result; odd ones go straight to Destory, which must also
      // cope with a request in flight.
      ASSERT_TRUE(cb.WaitCount("pub", 1));
    }
    ASSERT_EQ(net.Destory(), 0);
  }
  // A joined thread can still be listed for a moment while the kernel reaps
  // it; a thread left running stays listed.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 10 ms for at most 10 seconds. A thread that is really left over uses up the time,
  // and the comparison below then fails.
  while (test_support::ProcessThreadCount() > threads && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test_support::ProcessThreadCount(), threads);
}

// Ten of the twenty cycles finish their publish and ten are cut short.
TEST(EngineCycleSerialIntegrationTest, CreatePublishDestroyLeavesNoThread) { RunCycles(20); }

// The same check over ten times as many cycles, under a suite name of its own so that it can be
// chosen or left out separately.
TEST(EngineCycleSlowTest, ManyCyclesLeaveNoThread) { RunCycles(200); }

}  // namespace
}  // namespace mirel
