// The engine and the function interface with the real signaling and name
// resolution plugins, the QoS stand-in and (where no server is needed) a
// recording transport. Results are injected at the engine's address.
#include "realtime/sdk/engine/netsdk_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "foundation/rtc_base/time_utils.h"
#include "foundation/task_test_util.h"
#include "realtime/dns/dns_plugin.h"
#include "realtime/sdk/engine/engine_test_util.h"
#include "realtime/signaling/qos_msg_param.h"
#include "realtime/signaling/signaling_plugin.h"
#include "realtime/testing/fake_resolver.h"
#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

using testing::AacH264;
using testing::RecordingCallback;
using testing::RecordingTransport;
using testing::ScopedEngineFactory;

// Count matches by containment, so this also counts the longer WriteFrame refusal, whose text
// starts the same way.
const char kNoEngine[] = "check fail, !handler || !(handler->engine)";

// Sends msg with an empty source address, as if it came from no particular plugin. The tests
// neither touch nor delete a message once it is posted. A failed ASSERT here ends only this
// helper, and the calling test carries on.
void PostToEngine(NetsdkEngine* engine, Msg* msg) {
  ASSERT_EQ(Dispatcher::Instance().PostMsg(msg, PluginAddr(), engine->addr()), 0);
}

// Waits until the engine's thread has handled everything posted so far.
void Drain(NetsdkEngine* engine) { engine->WaitMsgsProcessed(); }

// Holds one engine behind the function interface, together with the log and the callbacks it
// reports to. Tests that build a NetsdkEngine themselves leave net_ empty and use only log_ and
// cb_ from here.
class EngineTest : public ::testing::Test {
 protected:
  // Brings up an engine on fresh plugins and keeps pointers into it for the test. Tests that must
  // see what is sent without a server keep the recording transport; those that only check threads
  // pass false. A failed ASSERT returns from here alone, leaving the pointers below as they were.
  void Create(bool recording_transport = true, uint8_t stream_mode = 1,
              std::map<std::string, std::string> user_config = {}) {
    // Dropped first because a plain assignment would build the new factory while the old one is
    // still alive.
    factory_.reset();
    factory_ = std::make_unique<ScopedEngineFactory>(recording_transport);
    ZenoNetConfig config;
    config.callback = &cb_;
    config.stream_mode = stream_mode;
    config.user_config = std::move(user_config);
    ASSERT_EQ(net_.Create(config), 0);
    engine_ = net_.engine_for_testing();
    // Read only after Create, since starting the engine is what asks the factory for its plugins.
    // A second Create in the same test makes these point at the new engine's plugins.
    qos_ = factory_->last_qos;
    transport_ = factory_->last_transport;
  }
  void TearDown() override {
    // The result is ignored because a test may have no engine, in which case this returns -1. The
    // engine goes before the factory that supplied its plugins.
    net_.Destory();
    factory_.reset();
  }

  // Declaration order matters: log_ and cb_ are built before net_ and destroyed after it, so they
  // are still there for whatever the engine logs or reports while going down.
  testing::NetsdkLogCapture log_;
  RecordingCallback cb_;
  ZenoNet net_;
  std::unique_ptr<ScopedEngineFactory> factory_;
  // These three are borrowed, not owned. They must not be used after net_.Destory() until Create
  // has set them again.
  NetsdkEngine* engine_ = nullptr;
  testing::FakeQosPlugin* qos_ = nullptr;
  RecordingTransport* transport_ = nullptr;
};

// Walks the function interface through no engine, a running engine, a destroyed engine and a
// second one, checking the refusals by return value and log line, and the threads by name.
TEST_F(EngineTest, CreateStartsNamedThreadsAndDestoryJoinsThem) {
  // Every call without an engine is refused.
  StreamParam p = AacH264("bolt://127.0.0.1/live/s?slb_ip=127.0.0.1:1");
  EXPECT_EQ(net_.Publish(p, "t"), -1);
  EXPECT_EQ(net_.UnPublish(0, "t"), -1);
  EXPECT_EQ(net_.SetUserConfig(ZenoNetUserConfig()), -1);
  EXPECT_EQ(net_.Destory(), -1);
  net_.Reset();
  EXPECT_EQ(net_.WriteFrame(0, "v", MakeRefCounted<VideoPacket>(16u)), -1);
  // Publish, UnPublish, SetUserConfig, Destory, Reset and WriteFrame make six. Reset returns
  // nothing here, so its refusal shows only in the log.
  EXPECT_EQ(log_.Count(kNoEngine), 6u);
  EXPECT_EQ(log_.Count("check fail, !handler || !(handler->engine) || !(frame.get())"), 1u);

  Create(false);
  // Both threads have run (and named themselves) once they handled a message.
  Drain(engine_);
  ASSERT_TRUE(qos_->WaitFor(kMsgQosConfig, 1));
  const std::string name = engine_->engine_name();
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // name varies with each engine.
  EXPECT_EQ(name.rfind("NetsdkEngine0x", 0), 0u);
  EXPECT_EQ(lumen_test::ThreadsNamed(name + "engine_sig").size(), 1u);
  EXPECT_EQ(lumen_test::ThreadsNamed(name + "trans_qos").size(), 1u);

  // Creating over a live engine is refused, and the running engine stays in place: the calls below
  // still reach it.
  ZenoNetConfig again;
  EXPECT_EQ(net_.Create(again), -1);
  EXPECT_EQ(log_.Count("check fail, !handler || (handler->engine)"), 1u);
  EXPECT_EQ(net_.WriteFrame(0, "v", nullptr), -1);
  // The second one comes from the null frame just above, the first from the call made before any
  // engine existed. The text is the same for both causes.
  EXPECT_EQ(log_.Count("check fail, !handler || !(handler->engine) || !(frame.get())"), 2u);

  EXPECT_EQ(net_.Destory(), 0);
  EXPECT_EQ(net_.engine_for_testing(), nullptr);
  // Destory returns only after both threads have ended, so no wait is needed before looking for
  // them.
  EXPECT_TRUE(lumen_test::ThreadsNamed(name + "engine_sig").empty());
  EXPECT_TRUE(lumen_test::ThreadsNamed(name + "trans_qos").empty());
  EXPECT_EQ(net_.Publish(p, "t"), -1);
  EXPECT_EQ(net_.Destory(), -1);
  // A new engine after Destory.
  Create(false);
  EXPECT_NE(engine_->engine_name(), "");
}

// Drives NetsdkEngine directly to pin its life cycle: Stop before Start does nothing, a second
// Start does nothing, and Stop takes back whatever Start registered.
TEST_F(EngineTest, StartOnceAndStopBeforeStart) {
  ScopedEngineFactory factory(true);
  ZenoNetConfig config;
  auto engine = std::make_unique<NetsdkEngine>(config, 1);
  // Stopping an engine that never started still returns 0; only the log line tells that nothing
  // was done.
  EXPECT_EQ(engine->Stop(), 0);
  EXPECT_EQ(log_.Count("Engine is off working, state=0"), 1u);
  // The dispatcher is shared by the whole process, so the counts are compared with this baseline
  // rather than with fixed numbers.
  const size_t before = Dispatcher::Instance().PluginCount();
  ASSERT_EQ(engine->Start(nullptr, &cb_, nullptr, nullptr), 0);
  EXPECT_EQ(Dispatcher::Instance().PluginCount(), before + 5);
  // The repeated Start also returns 0. That it did nothing is seen from the log and from the
  // plugin count, which stays at before + 5.
  EXPECT_EQ(engine->Start(nullptr, &cb_, nullptr, nullptr), 0);
  EXPECT_EQ(log_.Count("only support to start once, state=1"), 1u);
  EXPECT_EQ(Dispatcher::Instance().PluginCount(), before + 5);
  // Start posted 303 and 304 to the QoS plugin.
  ASSERT_TRUE(factory.last_qos->WaitFor(kMsgQosConfig, 1));
  EXPECT_EQ(factory.last_qos->CountOf(kMsgQosHandlerLife), 1u);
  EXPECT_EQ(engine->Stop(), 0);
  EXPECT_EQ(Dispatcher::Instance().PluginCount(), before);
  // Stop told the QoS plugin to stop.
  EXPECT_EQ(factory.last_qos->CountOf(kMsgQosHandlerLife), 2u);
}

// An empty factory yields no QoS plugin, and Start must then report failure instead of running
// without one.
TEST_F(EngineTest, StartWithoutQosPluginFails) {
  // The factory is a process-wide setting, so the old one is kept and put back. The checks in
  // between are EXPECTs, which do not return early and so cannot skip the restore.
  NetsdkPluginFactory previous = SetNetsdkPluginFactory(NetsdkPluginFactory());
  {
    ZenoNetConfig config;
    NetsdkEngine engine(config, 1);
    EXPECT_EQ(engine.Start(nullptr, &cb_, nullptr, nullptr), -1);
    EXPECT_EQ(log_.Count("Netsdk failed to started, not enough memory"), 1u);
  }
  SetNetsdkPluginFactory(std::move(previous));
}

// The flag is the reverse of the mode: mode 1 gives flag 0 and mode 0 gives flag 1. The engines
// are never started, so the constructor alone must set the flag and log the name.
TEST_F(EngineTest, StreamModeNames) {
  struct Case {
    uint8_t mode;
    const char* name;
    uint8_t flag;
  };
  for (const Case c : {Case{1, "rtc", 0}, Case{0, "lynx", 1}}) {
    log_.Clear();
    ScopedEngineFactory factory(true);
    ZenoNetConfig config;
    NetsdkEngine engine(config, c.mode);
    EXPECT_EQ(engine.lynx_flag(), c.flag);
    EXPECT_EQ(log_.Count(std::string("stream_mode=") + c.name), 1u);
  }
}

// Posts one or more of each message kind to a single engine, then drains once and checks the
// traces each handler left in the log, the callbacks or the engine's own state. Default-built
// messages exercise the handlers' empty-input paths.
TEST_F(EngineTest, DispatcherReachesEveryHandler) {
  Create();
  // 229 belongs to signaling.
  PostToEngine(engine_, new SignalingClientRoleMsg(1));
  // Statistics kept, then completed into a media statistics event.
  auto* ts = new TransportStatisticMsg;
  ts->stats.trb = 1111;
  PostToEngine(engine_, ts);
  auto* ss = new SignalingStatisticMsg;
  ss->stats.total_sc = 7;
  PostToEngine(engine_, ss);
  // The two statistics messages above have to be handled first: the trb=1111 expected in the
  // resulting event comes from the transport's. The message after this one carries no statistics,
  // so it is logged and adds no second event.
  PostToEngine(engine_, new MediaStatsEventMsg(std::make_unique<NetStats>()));
  PostToEngine(engine_, new MediaStatsEventMsg());
  auto* te = new TransportEventMsg;
  te->event.evt = kNetEventTransportConnectFailed;
  PostToEngine(engine_, te);
  PostToEngine(engine_, new TransportNotRecvDataMsg);
  PostToEngine(engine_, new MediaCodecEventMsg());
  PostToEngine(engine_, new MediaCodecEventMsg(std::make_unique<VideoEncodingStatusStrategy>()));
  PostToEngine(engine_, new MediaStreamEventMsg());
  PostToEngine(engine_, new MediaStreamEventMsg(std::make_unique<AVFirstEvent>(8)));
  // The reference made here is a temporary that ends with this statement, while the message is
  // handled later on the engine's thread, so the message must hold a reference of its own.
  PostToEngine(engine_, new VideoPacketMsg(3, "v1", MakeRefCounted<VideoPacket>(8u).get(), 99));
  PostToEngine(engine_, new AudioPacketMsg(3, "a1", MakeRefCounted<AudioPacket>().get(), 98));
  // Bytes pass on to the transport (before the server move below flushes
  // what is queued for it).
  PostToEngine(engine_, new ByteDataMsg(MakeRefCounted<avbase::Buffer>().get()));
  ASSERT_TRUE(transport_->WaitFor(kMsgByteData, 1));
  PostToEngine(engine_, new RtpMsg(nullptr));
  // None of these carries a URL, so no stream can match. The publish and subscribe results log the
  // same text, which is why it is expected twice below.
  for (Msg* m : std::initializer_list<Msg*>{new SignalingPubResult, new SignalingSubResult, new SignalingPubUpdateResult,
                                            new SignalingSubUpdateResult, new SignalingUnpubResult,
                                            new SignalingUnsubResult}) {
    PostToEngine(engine_, m);
  }
  auto* mob = new SignalingMobilityResult;
  mob->domain = "d.example";
  PostToEngine(engine_, mob);
  auto* moved = new SignalingSlbIpChangeMsg;
  moved->ip = "127.0.0.9";
  // Only the low 16 bits are kept as the port: 65536 + 1200 = 66736 comes out as 1200.
  moved->port = 65536 + 1200;
  PostToEngine(engine_, moved);
  // Nothing has been published, so the engine is started but not connected, and the network change
  // is turned down with a log line. The name result after it is likewise ignored, as no lookup is
  // waiting for one.
  PostToEngine(engine_, new QosNetChangeMsg(1));
  PostToEngine(engine_, new DnsResultMsg);
  PostToEngine(engine_, new EngineResetCallBackMsg);
  auto* notice = new SignalingCallbackMsg;
  // Code 6 has no event of its own in the code map; it ends as a log line.
  notice->code = 6;
  PostToEngine(engine_, notice);
  Drain(engine_);

  EXPECT_EQ(log_.Count("invalid msgid for netsdk engine, msgId=229"), 1u);
  auto stats = cb_.Events(kNetEventStats);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_NE(stats[0].text.find("trb=1111"), std::string::npos);
  EXPECT_EQ(log_.Count("Receive media stats event is NULL"), 1u);
  EXPECT_EQ(cb_.Events(kNetEventTransportConnectFailed).size(), 1u);
  EXPECT_EQ(cb_.Events(kNetEventTransportError).size(), 1u);
  EXPECT_EQ(log_.Count("Receive media codec event is NULL"), 1u);
  EXPECT_EQ(cb_.Events(kNetEventVideoEncStatusStrategy).size(), 1u);
  EXPECT_EQ(log_.Count("Receive media stream event is NULL"), 1u);
  EXPECT_EQ(cb_.Events(8).size(), 1u);
  ASSERT_EQ(cb_.Of("video").size(), 1u);  // through the wrapper; no audio receiver is set
  EXPECT_EQ(cb_.Of("video")[0].text, "v1");
  EXPECT_EQ(log_.Count("[n_eng][event][pub][inv:][first_frame]invalid stream"), 1u);
  EXPECT_EQ(log_.Count("invalid stream, url="), 2u);  // pub and sub
  EXPECT_EQ(log_.Count("on pub upd, invalid url"), 1u);
  EXPECT_EQ(log_.Count("on sub upd, invalid url"), 1u);
  EXPECT_EQ(log_.Count("on unpub, invalid url"), 1u);
  EXPECT_EQ(cb_.Of("unsub").size(), 1u);  // reported even for an unknown URL
  ASSERT_EQ(cb_.Of("mobility").size(), 1u);
  EXPECT_EQ(engine_->remembered_ip(), "127.0.0.9");
  EXPECT_EQ(engine_->remembered_port(), 1200u);
  EXPECT_EQ(log_.Count("Engine is not connected, state=1"), 1u);
  EXPECT_EQ(log_.Count("ignore dnsResult msg"), 1u);
  EXPECT_EQ(log_.Count("invalid param, cb="), 1u);
  EXPECT_EQ(log_.Count("receive temporary response."), 1u);
}

// Feeds signaling notices by code and checks the event each one turns into, plus the engine flags
// some of them change on the way.
TEST_F(EngineTest, SignalingNotices) {
  Create(true, 1, {{"netsdk_switch_ws_support", "1"}});
  EXPECT_FALSE(engine_->downgrade_blocked());
  // Drains after every post, so the engine's flags and the recorded events can be read straight
  // after each call.
  auto notice = [&](uint32_t code, int64_t param1) {
    auto* m = new SignalingCallbackMsg;
    m->code = code;
    m->param1 = param1;
    m->url = "bolt://127.0.0.1/live/s@sfu_ip=127.0.0.1&token=SECRET";
    PostToEngine(engine_, m);
    Drain(engine_);
  };
  // Code 2 becomes event 21 and marks an address switch as under way; code 1 below becomes event
  // 24, clears the mark and hands param1 on as the event's reason.
  notice(2, 0);
  EXPECT_TRUE(engine_->ip_switching());
  ASSERT_EQ(cb_.Events(21).size(), 1u);
  notice(1, -10);
  EXPECT_FALSE(engine_->ip_switching());
  auto broken = cb_.Events(24);
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].reason, -10);
  // The notice's URL carries a token, which must not appear in the text given to the application.
  EXPECT_EQ(broken[0].text.find("SECRET"), std::string::npos);
  // Signaling connected blocks the downgrade before any result.
  notice(11, 0);
  EXPECT_TRUE(engine_->downgrade_blocked());
  EXPECT_EQ(cb_.Events(22).size(), 1u);
  // Codes 0 and 5 map to events 23 and 20, and 15 to none, yet the last check expects neither
  // event: these notices are not passed on to the application.
  for (uint32_t code : {0u, 5u, 15u}) notice(code, 0);
  for (uint32_t code : {12u, 13u, 14u, 4u}) notice(code, 0);
  EXPECT_EQ(cb_.Events(26).size(), 1u);
  EXPECT_EQ(cb_.Events(25).size(), 1u);
  EXPECT_EQ(cb_.Events(28).size(), 1u);
  // One from code 1 above and one from code 4, which share event 24.
  EXPECT_EQ(cb_.Events(24).size(), 2u);
  EXPECT_EQ(cb_.Events(23).size() + cb_.Events(20).size(), 0u);
}

// A downstream notice names streams by ssrc only. The engine fills in the URL of each one it
// knows, then hands the parameters to the QoS plugin.
TEST_F(EngineTest, DownstreamNoticeGetsStreamUrlsAndGoesToQos) {
  Create();
  const std::string url = "bolt://127.0.0.1/live/s?slb_ip=127.0.0.1:4000@sfu_ip=127.0.0.1&sfu_port=4000";
  ASSERT_EQ(net_.Publish(AacH264(url), "t"), 0);
  // Read from the engine's own record, so that the first entry matches a published track. ssrc + 1
  // stands for an entry with no match, whose URL stays empty.
  const uint32_t ssrc = engine_->streams().FindStreamInfoById(0)->param.video_tracks[0].media_track_infos[0].ssrc;
  rtc::scoped_refptr<QosMsgParamDownStream> down(new avbase::ReferCountedObject<QosMsgParamDownStream>());
  down->sub_streams.resize(2);
  down->sub_streams[0].ssrc = ssrc;
  down->sub_streams[1].ssrc = ssrc + 1;
  // Both messages share one parameter object and both reach the QoS plugin, but only code 10 maps
  // to an event; 7 maps to -1. Hence two QoS notices and a single event.
  for (uint32_t code : {10u, 7u}) {
    auto* m = new SignalingCallbackMsg;
    m->code = code;
    m->qos_param = down;
    PostToEngine(engine_, m);
  }
  ASSERT_TRUE(qos_->WaitFor(kMsgQosNotify, 2));
  // The URLs are written on the engine's thread, so it has to finish with both messages before the
  // test reads them.
  Drain(engine_);
  EXPECT_EQ(down->sub_streams[0].url, url);  // the full URL, for the QoS engine
  EXPECT_EQ(down->sub_streams[1].url, "");
  EXPECT_EQ(cb_.Events(kNetEventDownStreamInfo).size(), 1u);
}

// Pins both tables by index. They are not one to one: results 6 and 8 both give -4, and codes 1
// and 4 both give event 24. Values outside a table give -1, which inside the event table also
// means that a code has no event.
TEST_F(EngineTest, ResultAndEventCodeMaps) {
  const int32_t codes[] = {0, -5, -3, -8, -1, -7, -4, -12, -4, -14};
  for (int32_t r = 0; r < 10; ++r) EXPECT_EQ(SignalResultToErrorCode(r), codes[r]);
  EXPECT_EQ(SignalResultToErrorCode(10), -1);
  EXPECT_EQ(SignalResultToErrorCode(-1), -1);
  const int32_t events[] = {23, 24, 21, 18, 24, 20, -1, -1, 17, 19, 16, 22, 26, 25, 28};
  for (uint32_t c = 0; c < 15; ++c) EXPECT_EQ(SignalCallbackCodeToNetEvent(c), events[c]);
  EXPECT_EQ(SignalCallbackCodeToNetEvent(15), -1);
}

// The engine keeps a reduced role while the QoS plugin receives the caller's record unchanged:
// role 7 is remembered as 1 but arrives at QoS as 7.
TEST_F(EngineTest, SetUserConfigMapsRoleAndHandsRecordToQos) {
  Create();
  ZenoNetUserConfig c;
  c.type = 3;
  c.client_role = 7;
  c.mode = 1;
  c.params[1] = 42;
  EXPECT_EQ(net_.SetUserConfig(c), 0);
  ASSERT_TRUE(qos_->WaitFor(kMsgQosUserConfig, 1));
  Drain(engine_);
  EXPECT_EQ(log_.Count("client role, original value=0"), 1u);
  // The wait above guarantees at least one matching record, so these checks cannot pass by the
  // loop finding nothing.
  for (const auto& r : qos_->received()) {
    if (r.id != kMsgQosUserConfig) continue;
    EXPECT_EQ(r.user_config.client_role, 7u);
    EXPECT_EQ(r.user_config.params[1], 42u);
    EXPECT_EQ(r.user_config.mode, 1u);
  }
  c.client_role = 0;
  EXPECT_EQ(net_.SetUserConfig(c), 0);
  // Setting role 0 logs the value it replaces, which shows that the earlier 7 had been stored as
  // 1.
  ASSERT_TRUE(log_.WaitCount("client role, original value=1", 1));
}

// Each case takes a valid parameter set, spoils one thing and expects Publish to refuse it. The
// stream count shows that a refused publish leaves no record behind.
TEST_F(EngineTest, VerificationRefusals) {
  Create();
  struct Case {
    const char* name;
    std::function<void(StreamParam*)> change;
    const char* line;
  };
  const Case cases[] = {
      {"nine video tracks", [](StreamParam* p) { p->video_track_count = 9; }, "invalid param, audio count=1"},
      {"no tracks",
       [](StreamParam* p) {
         p->video_track_count = 0;
         p->audio_track_count = 0;
       },
       "no track, audio count=0"},
      {"aac rate", [](StreamParam* p) { p->audio_tracks[0].sample_rate = 11025; }, "sample_rate_=11025"},
      {"aac profile", [](StreamParam* p) { p->audio_tracks[0].aac_profile = 2; }, "invalid audio aac param, i=0, profile_=2"},
      {"video bitrate", [](StreamParam* p) { p->video_tracks[0].bitrate_bps = 0; }, "invalid video param, i=0"},
      {"empty url", [](StreamParam* p) { p->url.clear(); }, "invalid param, audio count=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are per case, and some cases share a log text, so lines from the previous
    // case must go first.
    log_.Clear();
    StreamParam p = AacH264("bolt://127.0.0.1/live/s?slb_ip=127.0.0.1:1106");
    c.change(&p);
    EXPECT_EQ(net_.Publish(p, "t"), -1);
    EXPECT_EQ(log_.Count(c.line), 1u);
    EXPECT_EQ(log_.Count("pub fail due to pub config"), 1u);
    EXPECT_EQ(engine_->streams().GetStreamCount(), 0u);
  }
}

// A stream that is already being asked for cannot be published again, but a failed one can, and it
// keeps its id.
TEST_F(EngineTest, PublishRepeatRefusedAndRedoAfterFailure) {
  Create();
  const std::string url = "bolt://127.0.0.1/live/s?slb_ip=127.0.0.1:4000";
  const int32_t id = net_.Publish(AacH264(url), "t1");
  ASSERT_EQ(id, 0);
  ASSERT_TRUE(transport_->WaitFor(kMsgTransportConnect, 1));
  EXPECT_EQ(transport_->Of(kMsgTransportConnect)[0].port, 4000u);
  // The added parameter does not make this another stream: the refusal names stream_id=0, the
  // record of the first publish.
  EXPECT_EQ(net_.Publish(AacH264(url + "&other=1"), "t2"), -1);
  EXPECT_EQ(log_.Count("Repeat operation pub stream, stream_id=0 status=3"), 1u);
  // A refusal leaves the stream failed; the next publish redoes it.
  auto* result = new SignalingPubResult;
  result->param.url = url;
  // Result 1 maps to error -5, the code the callback must carry.
  result->result = 1;
  PostToEngine(engine_, result);
  ASSERT_TRUE(cb_.WaitCount("pub", 1));
  EXPECT_EQ(cb_.Of("pub")[0].code, -5);
  EXPECT_EQ(engine_->streams().FindStreamInfoById(0)->GetStatus(), kStreamFailed);
  // Returns 0 again, so the failed record is reused rather than a second one added.
  EXPECT_EQ(net_.Publish(AacH264(url), "t3"), 0);
  EXPECT_EQ(engine_->streams().FindStreamInfoById(0)->GetStatus(), kStreamRequested);
  EXPECT_EQ(log_.Count("pub use previous dns results"), 1u);
}

// The codec number names the kind the caller meant; a packet object of the
// other kind, or of neither, is refused before it is read as that kind.
TEST_F(EngineTest, WriteFrameRefusesAPacketNotOfItsCodecsKind) {
  Create();
  ASSERT_EQ(net_.Publish(AacH264("bolt://127.0.0.1/live/s?slb_ip=127.0.0.1:4000"), "t"), 0);
  ASSERT_TRUE(transport_->WaitFor(kMsgTransportConnect, 1));
  StreamInfoRef info = engine_->streams().FindStreamInfoById(0);
  ASSERT_TRUE(info);
  // No server answers over the recording transport, so the status is set by hand.
  info->SetStatus(kStreamWorking);  // as an answered publish leaves it
  enum Kind { kVideo, kAudio, kPlain };
  struct Case {
    const char* name;
    Kind kind;
    uint32_t codec;
    int32_t result;
  };
  // Two cases match in kind and codec and are accepted; the other six disagree. That gives one
  // video packet, one audio packet and six refusals in the counts after the loop.
  const Case cases[] = {
      {"video packet as H.264", kVideo, kCodecH264, 0},   {"audio packet as AAC", kAudio, kCodecAac, 0},
      {"audio packet as H.264", kAudio, kCodecH264, -1},  {"audio packet as HEVC", kAudio, kCodecHevc, -1},
      {"video packet as AAC", kVideo, kCodecAac, -1},     {"video packet as opus", kVideo, kCodecOpus, -1},
      {"plain packet as H.264", kPlain, kCodecH264, -1},  {"plain packet as PCM", kPlain, kCodecPcm, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtc::scoped_refptr<Packet> packet;
    if (c.kind == kVideo) packet = MakeRefCounted<VideoPacket>(16u);
    if (c.kind == kAudio) packet = MakeRefCounted<AudioPacket>();
    if (c.kind == kPlain) packet = MakeRefCounted<Packet>(16u);
    // Set after construction, so that the codec number can contradict the type of the object.
    packet->codec = c.codec;
    EXPECT_EQ(net_.WriteFrame(0, "s", packet), c.result);
  }
  // Accepted frames are handled on the plugin's own thread, so its queue must be empty before the
  // counts are final.
  qos_->WaitMsgsProcessed();
  EXPECT_EQ(qos_->CountOf(kMsgVideoPacket), 1u);
  EXPECT_EQ(qos_->CountOf(kMsgAudioPacket), 1u);
  EXPECT_EQ(log_.Count("write invalid frame"), 6u);
}

// The first publish time-out is hidden from the application and answered by one retry over the
// other transport type. A second time-out is reported.
TEST_F(EngineTest, FirstTimeOutDowngradesOnceThenReports) {
  Create(true, 1, {{"netsdk_switch_ws_support", "1"}});
  const std::string url = "bolt://127.0.0.1/live/s?slb_ip=127.0.0.1:4000";
  ASSERT_EQ(net_.Publish(AacH264(url), "t"), 0);
  ASSERT_TRUE(transport_->WaitFor(kMsgTransportConnect, 1));
  EXPECT_EQ(transport_->Of(kMsgTransportConnect)[0].transport_type, 0u);
  // Plays the server's part: a publish result found by URL, with result 8, which maps to error -4.
  auto timeout = [&] {
    auto* result = new SignalingPubResult;
    result->param.url = url;
    result->result = 8;
    PostToEngine(engine_, result);
    Drain(engine_);
  };
  timeout();
  // No report: the stream is asked for again over the other transport type.
  EXPECT_TRUE(cb_.Of("pub").empty());
  EXPECT_EQ(log_.Count("first pub timeout and degrade"), 1u);
  ASSERT_TRUE(transport_->WaitFor(kMsgTransportConnect, 2));
  const auto again = transport_->Of(kMsgTransportConnect)[1];
  EXPECT_EQ(again.transport_type, 1u);
  EXPECT_EQ(again.port, 8080u);  // ws_default_port
  EXPECT_EQ(engine_->streams().FindStreamInfoById(0)->GetStatus(), kStreamRequested);
  timeout();
  ASSERT_EQ(cb_.Of("pub").size(), 1u);
  EXPECT_EQ(cb_.Of("pub")[0].code, -4);
  // Still two connects, so the second time-out did not set off another retry.
  EXPECT_EQ(transport_->Of(kMsgTransportConnect).size(), 2u);
}

// Reset must tell the application about a publish still waiting for its answer, exactly once, and
// only after the stream records are cleared.
TEST_F(EngineTest, ResetReportsPendingPublishOnceAfterward) {
  Create();
  // Written inside the callback and read by the test, hence atomic. It starts at 99 so that a
  // callback that never ran cannot pass for a count of 0.
  std::atomic<size_t> streams_at_callback{99};
  cb_.on_publish = [&] { streams_at_callback = engine_->streams().GetStreamCount(); };
  ASSERT_EQ(net_.Publish(AacH264("bolt://127.0.0.1/live/s?slb_ip=127.0.0.1:4000"), "t"), 0);
  net_.Reset();
  ASSERT_TRUE(cb_.WaitCount("pub", 1));
  Drain(engine_);
  auto pubs = cb_.Of("pub");
  ASSERT_EQ(pubs.size(), 1u);
  // Not one of the codes signaling results map to, so a reset can be told from a failed publish.
  EXPECT_EQ(pubs[0].code, -13);
  EXPECT_EQ(pubs[0].tag, "t");
  EXPECT_EQ(streams_at_callback.load(), 0u);  // the records were already gone
  EXPECT_EQ(engine_->state(), NetsdkEngine::kStarted);
  // Nothing pending: no report.
  net_.Reset();
  Drain(engine_);
  EXPECT_EQ(cb_.Of("pub").size(), 1u);
}

// A server move before any publish is only remembered for the next connect. Once a stream is out,
// a move reconnects at once with that stream's tag.
TEST_F(EngineTest, ServerMoveBeforeAndAfterPublish) {
  Create();
  auto move = [&](const char* ip, int32_t port) {
    auto* m = new SignalingSlbIpChangeMsg;
    m->ip = ip;
    m->port = port;
    PostToEngine(engine_, m);
    Drain(engine_);
    // The engine is drained first because its handler is what posts to the transport. In the other
    // order, the check that no connect was sent could pass too early.
    transport_->WaitMsgsProcessed();
  };
  move("127.0.0.5", 5000);
  EXPECT_EQ(engine_->remembered_ip(), "127.0.0.5");
  EXPECT_TRUE(transport_->Of(kMsgTransportConnect).empty());
  ASSERT_EQ(net_.Publish(AacH264("bolt://127.0.0.1/live/s?slb_ip=127.0.0.1:4000"), "t"), 0);
  // The remembered server wins over the URL's.
  ASSERT_TRUE(transport_->WaitFor(kMsgTransportConnect, 1));
  EXPECT_EQ(transport_->Of(kMsgTransportConnect)[0].ip, "127.0.0.5");
  move("127.0.0.6", 6000);
  ASSERT_TRUE(transport_->WaitFor(kMsgTransportConnect, 2));
  auto connects = transport_->Of(kMsgTransportConnect);
  EXPECT_EQ(connects[1].ip, "127.0.0.6");
  EXPECT_EQ(connects[1].port, 6000u);
  EXPECT_EQ(connects[1].tag, "t");
  EXPECT_EQ(engine_->state(), NetsdkEngine::kConnected);
}

// Without slb_ip in the URL the host has to be looked up. The publish waits for the answer, then
// connects to the default port, 1106.
TEST_F(EngineTest, NameResolutionConnectsToDefaultPortThenPublishes) {
  testing::FakeResolver resolver;
  Create();
  ASSERT_EQ(net_.Publish(AacH264("bolt://localhost/live/s"), "t"), 0);
  ASSERT_TRUE(transport_->WaitFor(kMsgTransportConnect, 1));
  const auto connect = transport_->Of(kMsgTransportConnect)[0];
  EXPECT_EQ(connect.ip, "127.0.0.1");
  EXPECT_EQ(connect.port, 1106u);
  // The PUB goes out through the transport.
  ASSERT_TRUE(transport_->WaitFor(kMsgByteData, 1));
  EXPECT_EQ(engine_->streams().FindStreamInfoById(0)->GetStatus(), kStreamRequested);
  EXPECT_EQ(resolver.Asked(), std::vector<std::string>{"localhost"});

  // Connected without a server list: a new local port keeps the empty host.
  auto* change = new QosNetChangeMsg(0);
  PostToEngine(engine_, change);
  ASSERT_TRUE(transport_->WaitFor(kMsgTransportSocketChange, 1));
  EXPECT_EQ(transport_->Of(kMsgTransportSocketChange)[0].ip, "");
  ASSERT_TRUE(cb_.WaitEvent(kNetEventNetDetect));
  // Value 0 above started the detection and announced a new local port; value 1 ends it and sends
  // the transport nothing, so the socket change count stays at 1.
  PostToEngine(engine_, new QosNetChangeMsg(1));
  Drain(engine_);
  transport_->WaitMsgsProcessed();
  EXPECT_EQ(transport_->Of(kMsgTransportSocketChange).size(), 1u);
  EXPECT_EQ(log_.Count("finish net detection, qos_mode=1, trans_msg=0"), 1u);
}

// Streams published while a lookup is running join it: one answer sends both out over a single
// connection.
TEST_F(EngineTest, TwoPublishesDuringOneLookupBothGoOut) {
  testing::FakeResolver resolver(testing::FakeResolver::Mode::kHang);
  Create();
  ASSERT_EQ(net_.Publish(AacH264("bolt://localhost/live/a"), "ta"), 0);
  // The second publish must fall inside the lookup, so the test waits until the resolver has
  // really been asked. The resolver then holds its answer until Release.
  ASSERT_TRUE(resolver.WaitAsked(1));
  ASSERT_EQ(net_.Publish(AacH264("bolt://localhost/live/b"), "tb"), 1);
  EXPECT_EQ(engine_->state(), NetsdkEngine::kResolving);
  resolver.Release("localhost", "127.0.0.1");
  ASSERT_TRUE(log_.WaitCount("On dns success, PublishStream id=1", 1));
  Drain(engine_);
  EXPECT_EQ(log_.Count("On dns success, PublishStream id=0"), 1u);
  EXPECT_EQ(engine_->streams().FindStreamInfoById(0)->GetStatus(), kStreamRequested);
  EXPECT_EQ(engine_->streams().FindStreamInfoById(1)->GetStatus(), kStreamRequested);
  ASSERT_TRUE(transport_->WaitFor(kMsgTransportConnect, 1));
  transport_->WaitMsgsProcessed();
  EXPECT_EQ(transport_->Of(kMsgTransportConnect).size(), 1u);
  EXPECT_EQ(resolver.Asked().size(), 1u);
}

// The lookup never answers, so the engine's own timer has to give it up. Time comes from the fake
// clock, which is installed before the engine is created.
TEST_F(EngineTest, HangingLookupTimesOutOnTheEnginesTicks) {
  rtc::ScopedFakeClock clock;
  clock.SetTimeMillis(1000000);
  testing::FakeResolver resolver(testing::FakeResolver::Mode::kHang);
  Create();
  ASSERT_EQ(net_.Publish(AacH264("bolt://localhost/live/a"), "ta"), 0);
  ASSERT_TRUE(resolver.WaitAsked(1));
  const int64_t start = MirelNowMs();
  while (cb_.Events(kNetEventDnsFailed).empty()) {
    // Ticks may trail the steps a little; only a hang reaches the bound.
    ASSERT_LT(MirelNowMs() - start, 60000) << "no time-out";
    clock.AdvanceTimeMillis(15);
    // Lets the engine act on each step before the next one. The time-out must not come before 2000
    // ms, so at least 134 steps of 15 ms are needed (134 * 15 = 2010).
    Drain(engine_);
  }
  EXPECT_GE(MirelNowMs() - start, 2000);
  EXPECT_EQ(log_.Count("DnsFail, code=1"), 1u);
  EXPECT_EQ(engine_->streams().FindStreamInfoById(0)->GetStatus(), kStreamDnsFailed);
  // Back in the started state, the engine is free to begin a new lookup for the next publish.
  EXPECT_EQ(engine_->state(), NetsdkEngine::kStarted);
  // The next request starts a new lookup rather than failing as busy.
  resolver.SetMode(testing::FakeResolver::Mode::kAnswer);
  // Id 1, because the stream whose lookup failed still holds id 0. It is sent again together with
  // this one, as the last check shows.
  ASSERT_EQ(net_.Publish(AacH264("bolt://localhost/live/b"), "tb"), 1);
  ASSERT_TRUE(transport_->WaitFor(kMsgTransportConnect, 1));
  ASSERT_TRUE(log_.WaitCount("On dns success, PublishStream id=1", 1));
  Drain(engine_);
  EXPECT_EQ(log_.Count("DnsFail"), 1u);
  EXPECT_EQ(cb_.Events(kNetEventDnsFailed).size(), 1u);
  // The stream that waited on the failed lookup goes out too.
  EXPECT_EQ(engine_->streams().FindStreamInfoById(0)->GetStatus(), kStreamRequested);
}

// Counts its ticks so that a test can step the fake clock tick by tick.
class TickingEngine : public NetsdkEngine {
 public:
  using NetsdkEngine::NetsdkEngine;
  // Counts the tick only after the engine's own work, so a test woken by it can already see what
  // that tick reported.
  void OnTime() override {
    NetsdkEngine::OnTime();
    std::lock_guard<std::mutex> lock(mu_);
    ++ticks_;
    cv_.notify_all();
  }
  // Returns at once if n ticks have already passed. The limit is 10 seconds of real time, not of
  // the fake clock, and false means the tick never came.
  bool WaitTicks(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ticks_ >= n; });
  }
  int ticks() {
    std::lock_guard<std::mutex> lock(mu_);
    return ticks_;
  }

 private:
  // Guards ticks_, which the engine's thread raises while the test's thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  int ticks_ = 0;
};

// Drops are gathered between reports. Those added at 150 ms and 1500 ms come out together as 3 + 4
// = 7, and the 5 added at 7500 ms come in the next report.
TEST_F(EngineTest, DropCountsReportedAtMostEveryFiveSeconds) {
  rtc::ScopedFakeClock clock;
  clock.SetTimeMillis(1000000);
  ScopedEngineFactory factory(true);
  ZenoNetConfig config;
  TickingEngine engine(config, 1);
  ASSERT_EQ(engine.Start(nullptr, &cb_, nullptr, nullptr), 0);
  // The watcher is shared by the process, so counts left by earlier tests are taken out before
  // this one adds its own.
  PluginThreadWatcher::Instance().TakeDropCounts();
  const std::string thread = engine.engine_name() + "trans_qos";
  std::vector<int64_t> times;
  // 800 steps of 15 ms make 12 seconds, room for two reports with drops in them at 5-second
  // spacing.
  for (int step = 1; step <= 800; ++step) {
    if (step == 10) PluginThreadWatcher::Instance().AddDropCount(thread, "QosPlugin0x1", 3);
    if (step == 100) PluginThreadWatcher::Instance().AddDropCount(thread, "QosPlugin0x1", 4);
    if (step == 500) PluginThreadWatcher::Instance().AddDropCount(thread, "QosPlugin0x1", 5);
    // Read before the clock moves, so that the wait below is for a tick this step caused.
    const int before = engine.ticks();
    clock.AdvanceTimeMillis(15);
    ASSERT_TRUE(engine.WaitTicks(before + 1));
    // Notes the fake time of the step at which a new event was first seen; the gap between the two
    // is checked at the end.
    if (cb_.Events(kNetEventThreadWork).size() > times.size()) times.push_back(MirelNowMs());
  }
  auto events = cb_.Events(kNetEventThreadWork);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].text.find("p=QosPlugin0x1,dmsg=7"), std::string::npos) << events[0].text;
  EXPECT_NE(events[1].text.find("p=QosPlugin0x1,dmsg=5"), std::string::npos) << events[1].text;
  EXPECT_GE(times[1] - times[0], 5000);
  EXPECT_EQ(log_.Count("engine_stats:"), 2u);
  // Members of a derived class are destroyed before its base, so ticking has to end before mu_ and
  // cv_ go.
  engine.Stop();
}

// Two engines in one process: each reports the drops of its own threads,
// whichever of their timers takes its turn first.
TEST_F(EngineTest, TwoEnginesEachReportTheirOwnDrops) {
  rtc::ScopedFakeClock clock;
  clock.SetTimeMillis(1000000);
  ScopedEngineFactory factory(true);
  ZenoNetConfig config;
  // Declared before the engines, so it outlives the one that reports to it.
  RecordingCallback other_cb;
  TickingEngine first(config, 1);
  TickingEngine second(config, 1);
  ASSERT_EQ(first.Start(nullptr, &cb_, nullptr, nullptr), 0);
  ASSERT_EQ(second.Start(nullptr, &other_cb, nullptr, nullptr), 0);
  PluginThreadWatcher::Instance().TakeDropCounts();
  // Both report at their first tick, then 5 s later: 400 steps of 15 ms
  // hold the second report of each and no third.
  for (int step = 1; step <= 400; ++step) {
    if (step == 10) {
      // The thread name carries the engine's name, and so decides which engine must report the
      // drop. The differing counts, 3 and 4, would show a mix-up.
      PluginThreadWatcher::Instance().AddDropCount(first.engine_name() + "trans_qos", "QosPlugin0xa", 3);
      PluginThreadWatcher::Instance().AddDropCount(second.engine_name() + "trans_qos", "QosPlugin0xb", 4);
    }
    const int first_before = first.ticks();
    const int second_before = second.ticks();
    clock.AdvanceTimeMillis(15);
    // Both are awaited on every step because either may tick first; the next step must not begin
    // while one is behind.
    ASSERT_TRUE(first.WaitTicks(first_before + 1));
    ASSERT_TRUE(second.WaitTicks(second_before + 1));
  }
  const auto first_events = cb_.Events(kNetEventThreadWork);
  const auto second_events = other_cb.Events(kNetEventThreadWork);
  ASSERT_EQ(first_events.size(), 1u);
  ASSERT_EQ(second_events.size(), 1u);
  EXPECT_EQ(first_events[0].text, "t=" + first.engine_name() + "trans_qos,p=QosPlugin0xa,dmsg=3");
  EXPECT_EQ(second_events[0].text, "t=" + second.engine_name() + "trans_qos,p=QosPlugin0xb,dmsg=4");
  first.Stop();
  second.Stop();
}

// Pins the exact texts, field order included. The four status arguments appear in the order given:
// 100, 160, 60, 1 become sst, set, sct, stc.
TEST(ResultFormatTest, GoldenTexts) {
  StreamUnpubResult un;
  un.stream_id = 0;
  un.status = SignalCommonStatus(100, 160, 60, 1);
  EXPECT_EQ(FormatUnpublishResultParam(un, 0), "code=0&stream_id=0&sst=100&set=160&sct=60&stc=1");
  StreamPubResult pub;
  pub.param = testing::AacH264("bolt://127.0.0.1/live/stream");
  pub.param.stream_id = 3;
  pub.status = SignalCommonStatus(1, 2, 1, 2);
  EXPECT_EQ(FormatPublishResultParam(pub, -5),
            "code=-5&param={" + pub.param.ToString() + "}&sst=1&set=2&sct=1&stc=2");
  EXPECT_EQ(FormatSignalStatus(SignalCommonStatus()), "sst=0&set=0&sct=0&stc=0");
}

}  // namespace
}  // namespace mirel
