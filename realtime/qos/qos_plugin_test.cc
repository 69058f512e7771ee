/*
 * Drives a QosPlugin from both sides and compares what comes out with text records. Messages go in
 * through the dispatcher or straight into OnProcessMsg, and a recording adapter writes each call
 * it gets to a log shared with the test. Callbacks go out through the plugin, and recording sinks,
 * registered as its transport, engine, signaling and event destinations, note what arrives. Most
 * of this runs on the test's own thread because those plugins are registered without one; the last
 * test uses a timed thread and a fake clock. Tables of cases hold the expected texts, so a change
 * to a text format must be made in both places.
 */
#include "realtime/qos/qos_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/rtc_base/time_utils.h"
#include "platform/thread/thread.h"
#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/sdk/common/plugin.h"
#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr auto kQosPluginTestGuard = std::chrono::seconds(30);  // only a hang ends this way

// ---- a recording adapter ----

struct QosPluginTestCall {
  std::string text;  // "<adapter number>:<operation and arguments>"
  // Kept for comparing identities and not to be dereferenced: the object may already be deleted
  // when the test looks at it, as a handled message is.
  const void* ptr = nullptr;
};

// Outlives the adapters, so that a test sees what happened to a deleted one.
class QosPluginTestLog {
 public:
  // Puts the adapter's number in front, so that one list shows the order of calls across two
  // adapters, such as "1:destroyed modes=1,1" before "2:made".
  void Add(int adapter, const std::string& text, const void* ptr = nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({std::to_string(adapter) + ":" + text, ptr});
  }
  // Returns a copy taken under the lock, so a test can walk it while an adapter on another thread
  // goes on adding.
  std::vector<QosPluginTestCall> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const QosPluginTestCall& c : Calls()) out.push_back(c.text);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  // Ticks go to a list of their own, so they don't turn up among the expected calls. The thread
  // name is recorded to show where Process() ran.
  void OnProcess(int adapter) {
    std::lock_guard<std::mutex> lock(mu_);
    process_.push_back(std::to_string(adapter) + ":" + plat::CurrentThreadName());
    cv_.notify_all();
  }
  std::vector<std::string> Processes() {
    std::lock_guard<std::mutex> lock(mu_);
    return process_;
  }
  // Waits for a total since the log was made, not for new ticks: a tick that came before the wait
  // counts. Returns false when the guard time runs out. Clear() leaves this total alone.
  bool WaitProcesses(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kQosPluginTestGuard, [&] { return process_.size() >= n; });
  }

  int made = 0;  // adapters made so far
  // The maker's latest arguments. They and the count above are written without the mutex, so read
  // them once the start message has been handled.
  std::map<std::string, std::string> maker_config;
  int32_t maker_value = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<QosPluginTestCall> calls_;
  std::vector<std::string> process_;
};

// Stands in for the real adapter and turns each call into a line of text, with the address of the
// object passed where there is one. Its getters for statistics and frames return null and record
// nothing.
class QosPluginTestAdapter : public QosInterface {
 public:
  QosPluginTestAdapter(std::shared_ptr<QosPluginTestLog> log, int number)
      : log_(std::move(log)), number_(number) {}
  // Records the state the plugin left behind at the moment of deletion. An orderly teardown gives
  // "modes=1,1" and a null factory, while plain deletion of the plugin shows the modes from the
  // start message, such as "modes=0,0".
  ~QosPluginTestAdapter() override {
    Add("destroyed modes=" + std::to_string(audio_read_mode()) + "," +
            std::to_string(video_read_mode()),
        audio_decoder_factory());
  }

  // The override has to store the factory itself: the destructor's record and the tests read it
  // back through audio_decoder_factory().
  void SetAudioDecoderFactory(QosAudioDecoderFactory* factory) override {
    audio_decoder_factory_ = factory;
    Add("SetAudioDecoderFactory", factory);
  }
  void AddReceiveStream(const StreamMsgBase& msg, const std::string& trace) override {
    Add("AddReceiveStream " + Stream(msg, trace), &msg);
  }
  void AddSendStream(const StreamMsgBase& msg, const std::string& trace) override {
    Add("AddSendStream " + Stream(msg, trace), &msg);
  }
  void UpdateReceiveStream(const StreamMsgBase& msg, const std::string& trace) override {
    Add("UpdateReceiveStream " + Stream(msg, trace), &msg);
  }
  void UpdateSendStream(const StreamMsgBase& msg, const std::string& trace) override {
    Add("UpdateSendStream " + Stream(msg, trace), &msg);
  }
  void RemoveReceiveStream(const std::string& url, const std::string& trace) override {
    Add("RemoveReceiveStream url=" + url + " trace=" + trace);
  }
  void RemoveSendStream(const std::string& url, const std::string& trace) override {
    Add("RemoveSendStream url=" + url + " trace=" + trace);
  }
  // The two overloads write different texts, "ssrc=" here and "stream= label=" below, which is how
  // a test tells which one the plugin chose.
  void AddVideoPacket(const rtc::scoped_refptr<VideoPacket>& packet, uint32_t ssrc) override {
    Add("AddVideoPacket ssrc=" + std::to_string(ssrc), packet.get());
  }
  void AddAudioPacket(const rtc::scoped_refptr<AudioPacket>& packet, uint32_t ssrc) override {
    Add("AddAudioPacket ssrc=" + std::to_string(ssrc), packet.get());
  }
  void AddVideoPacket(const rtc::scoped_refptr<VideoPacket>& packet, int32_t stream_id,
                      const std::string& track_label) override {
    Add("AddVideoPacket stream=" + std::to_string(stream_id) + " label=" + track_label,
        packet.get());
  }
  void AddAudioPacket(const rtc::scoped_refptr<AudioPacket>& packet, int32_t stream_id,
                      const std::string& track_label) override {
    Add("AddAudioPacket stream=" + std::to_string(stream_id) + " label=" + track_label,
        packet.get());
  }
  rtc::scoped_refptr<RtpPacket> AddRtp(const rtc::scoped_refptr<RtpPacket>& packet) override {
    Add("AddRtp", packet.get());
    return packet;
  }
  void OnReceivedNotify(const rtc::scoped_refptr<QosMsgParamBase>& param) override {
    Add("OnReceivedNotify", param.get());
  }
  void AddRtcp(avbase::Buffer* buffer) override {
    // A null buffer is recorded as size 0 instead of being dereferenced.
    Add("AddRtcp size=" + std::to_string(buffer ? buffer->size() : 0), buffer);
  }
  void Process() override { log_->OnProcess(number_); }
  rtc::scoped_refptr<avbase::Buffer> GetReceiveStatistics() override { return nullptr; }
  rtc::scoped_refptr<AudioPacket> GetReceivedAudioFrame(uint32_t) override { return nullptr; }
  rtc::scoped_refptr<VideoPacket> GetReceivedVideoFrame(uint32_t) override { return nullptr; }
  void AddVideoDecodedResult(uint32_t ssrc, std::unique_ptr<VideoDecodedResult> result) override {
    // A missing result is written as picture -1, so that a null pointer gives a readable record
    // and no crash.
    Add("AddVideoDecodedResult ssrc=" + std::to_string(ssrc) +
            " picture=" + std::to_string(result ? result->picture_id : -1),
        result.get());
  }
  void SetQosConfig(const QosConfig* c) override {
    // Joins the four fields in a fixed order, so QosConfig{7, 8, 9, 0} reads "7/8/9/0".
    Add("SetQosConfig " + std::to_string(c->rtp_packet_buffer_size) + "/" +
        std::to_string(c->rtp_packet_buffer_time) + "/" + std::to_string(c->qos_stats_interval) +
        "/" + std::to_string(c->qos_enable_netchange));
  }
  void SetUserConfig(ZenoNetUserConfig c) override {
    Add("SetUserConfig type=" + std::to_string(c.type) + " value=" + std::to_string(c.value) +
        " role=" + std::to_string(c.client_role) + " params=" + std::to_string(c.params[0]) + "," +
        std::to_string(c.params[1]) + " mode=" + std::to_string(c.mode));
  }
  void OnUserEvent(int32_t type, uint64_t argument) override {
    Add("OnUserEvent type=" + std::to_string(type) + " arg=" + std::to_string(argument));
  }
  void SetPerfConfig(uint64_t value) override { Add("SetPerfConfig " + std::to_string(value)); }
  void Reset() override { Add("Reset"); }
  void UpdateZidu(const std::map<std::string, std::string>& config) override {
    std::string text = "UpdateZidu";
    // The map iterates in key order, so the text doesn't depend on the order in which the entries
    // were written.
    for (const auto& [k, v] : config) text += " " + k + "=" + v;
    Add(text);
  }

 private:
  void Add(const std::string& text, const void* ptr = nullptr) { log_->Add(number_, text, ptr); }
  static std::string Stream(const StreamMsgBase& msg, const std::string& trace) {
    return "url=" + msg.param.url + " trace=" + trace;
  }

  // Shared ownership keeps the log alive for the destructor, which still writes to it.
  const std::shared_ptr<QosPluginTestLog> log_;
  const int number_;
};

// Builds the maker that is passed to the plugin in place of the real one. The lambda holds the log
// by shared pointer, so it stays valid as long as the plugin keeps the maker.
QosPlugin::AdapterMaker QosPluginTestMaker(const std::shared_ptr<QosPluginTestLog>& log) {
  return [log](const QosPlugin::ConfigMap& config, int32_t value) -> std::unique_ptr<QosInterface> {
    log->maker_config = config;
    log->maker_value = value;
    // Counts up before use, so the first adapter is number 1. "made" is logged before the adapter
    // is constructed and therefore comes before any of its own calls.
    const int number = ++log->made;
    log->Add(number, "made");
    return std::make_unique<QosPluginTestAdapter>(log, number);
  };
}

// Serves as an address to pass around. The recording adapter doesn't call Create, so a null
// decoder is enough.
class QosPluginTestDecoderFactory : public QosAudioDecoderFactory {
 public:
  std::unique_ptr<QosAudioDecoder> Create(uint32_t, int32_t, int32_t, int32_t, const std::string&,
                                          uint32_t) override {
    return nullptr;
  }
};

// ---- a recording destination ----

struct QosPluginTestPost {
  // The message id, then " media" if the message is marked so, then the fields of that message
  // type, as in "309 state=2".
  std::string text;
  // Address of the object the message carried, for comparison only. The sink takes no reference,
  // so the object may be gone afterwards.
  const void* ptr = nullptr;
};

// Registered without a thread: handles each message on the poster's thread.
class QosPluginTestSink : public Plugin {
 public:
  // Registration gives the sink the address that the tests set as a destination. With no thread,
  // the post is already recorded when the poster's call returns.
  explicit QosPluginTestSink(const std::string& name) {
    SetName(name);
    Dispatcher::Instance().RegPlugin(this, "", kPluginNoThread, 0);
  }
  // Unregisters while the mutex and the list still exist, since a message arriving later would use
  // them.
  ~QosPluginTestSink() override { Dispatcher::Instance().UnregPlugin(this); }

  // Formats the message into a local record and takes the lock just to append it. The id decides
  // the cast, so each case must name the type that is posted under that id.
  void OnProcessMsg(Msg* msg) override {
    QosPluginTestPost post;
    post.text = std::to_string(msg->id) + (msg->media ? " media" : "");
    switch (msg->id) {
      case kMsgByteData: {
        auto* m = static_cast<ByteDataMsg*>(msg);
        // Five digits in the order signaling, rtcp, encrypt, sender_flag, disconnect. An RTP send
        // is expected as "00100" and an RTCP send as "01100", which differ in the second digit
        // alone.
        post.text += " flags=" + std::to_string(m->signaling) + std::to_string(m->rtcp) +
                     std::to_string(m->encrypt) + std::to_string(m->sender_flag) +
                     std::to_string(m->disconnect);
        if (m->buffer) {
          post.text += " bytes=" + std::string(reinterpret_cast<const char*>(m->buffer->data()),
                                               m->buffer->size());
        }
        post.ptr = m->buffer.get();
        break;
      }
      case kMsgVideoPacket: {
        auto* m = static_cast<VideoPacketMsg*>(msg);
        post.text += " stream=" + std::to_string(m->stream_id) + " label=" + m->track_label +
                     " ssrc=" + std::to_string(m->ssrc) + " flag=" + std::to_string(m->flag);
        post.ptr = m->packet.get();
        break;
      }
      case kMsgAudioPacket: {
        auto* m = static_cast<AudioPacketMsg*>(msg);
        // The ssrc is printed as the message holds it, which is signed: 0xDEADBEEF passed to the
        // callback comes out as -559038737.
        post.text += " stream=" + std::to_string(m->stream_id) + " label=" + m->track_label +
                     " ssrc=" + std::to_string(m->ssrc) + " flag=" + std::to_string(m->flag);
        post.ptr = m->packet.get();
        break;
      }
      case kMsgNotifySend:
        post.ptr = static_cast<NotifySendMsg*>(msg)->param.get();
        break;
      case kMsgMediaCodecEvent:
      case kMsgMediaStreamEvent:
      // The three ids share one message type, so the id at the front of the text is what tells a
      // strategy from a first event or from stats.
      case kMsgMediaStatsEvent: {
        auto* m = static_cast<MediaEventMsg*>(msg);
        if (m->event) post.text += " evt=" + std::to_string(m->event->evt);
        post.ptr = m->event.get();
        break;
      }
      case kMsgQosNetChange:
        post.text += " state=" + std::to_string(static_cast<QosNetChangeMsg*>(msg)->state);
        break;
      // Other ids are recorded by number alone, so an unexpected message still shows up in a
      // test's count.
      default:
        break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    posts_.push_back(post);
  }

  std::vector<QosPluginTestPost> Posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const QosPluginTestPost& p : Posts()) out.push_back(p.text);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<QosPluginTestPost> posts_;
};

// A transport on a thread of its own, held in its first message behind a
// full queue: every media message posted to it is dropped.
class QosPluginTestBusyTransport : public Plugin {
 public:
  // The order matters. One message is posted for the thread to get stuck in, the constructor waits
  // until it is, and then the queue is filled behind it.
  QosPluginTestBusyTransport() {
    SetName("QptBusy");
    Dispatcher::Instance().RegPlugin(this, "qpt_busy", kPluginThread, 0);
    Dispatcher::Instance().PostMsg(new Msg(kMsgTransportReconnect), PluginAddr{}, addr());
    {
      // Without this wait the thread could still be taking its first message while the queue
      // fills, which would leave a free place and let a later send through.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, kQosPluginTestGuard, [&] { return held_; });
    }
    // The bound is inclusive, so one message more than MsgQueueSize() is posted. The surplus makes
    // sure that no place is left.
    for (int32_t i = 0; i <= PluginThread::MsgQueueSize(); ++i)
      Dispatcher::Instance().PostMsg(new Msg(kMsgTransportReconnect, true), PluginAddr{}, addr());
  }
  // The gate must open before the plugin is unregistered: until then its thread is blocked inside
  // OnProcessMsg, using this object's mutex and condition variable.
  ~QosPluginTestBusyTransport() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
      cv_.notify_all();
    }
    Dispatcher::Instance().UnregPlugin(this);
  }

  // Both flags go from false to true once and stay there. The first message blocks here, and those
  // handled after the gate opens pass straight through.
  void OnProcessMsg(Msg*) override {
    std::unique_lock<std::mutex> lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool open_ = false;
};

// ---- fixture ----

class QosPluginTest : public ::testing::Test {
 protected:
  // Registers the plugin without a thread, so its messages are handled on the test's thread. Each
  // destination gets a sink of its own, so that a message sent to the wrong one is noticed.
  void SetUp() override {
    plugin_ = std::make_unique<QosPlugin>(config_, 77, QosPluginTestMaker(log_));
    ASSERT_EQ(Dispatcher::Instance().RegPlugin(plugin_.get(), "", kPluginNoThread, 0), 0);
    plugin_->SetBufferDataProcessor(transport_.addr());
    plugin_->SetMediaDataProcessor(engine_.addr());
    plugin_->SetSignalingProcessor(signaling_.addr());
    plugin_->SetEventAddr(events_.addr());
  }
  // Unregisters first, so that the dispatcher no longer knows the plugin when it is deleted.
  void TearDown() override {
    Dispatcher::Instance().UnregPlugin(plugin_.get());
    plugin_.reset();
  }

  // Through the dispatcher, as the network core posts; it deletes `msg`.
  void Deliver(Msg* msg) {
    // The plugin has no thread, so the message has been handled by the time this returns and a
    // test can look at the log at once.
    ASSERT_EQ(Dispatcher::Instance().PostMsg(msg, PluginAddr{}, plugin_->addr()), 0);
  }
  // Makes a start message (start 1) or a stop message (start 0). The caller owns it until it is
  // given to Deliver(); a test that calls OnProcessMsg itself has to delete it.
  static QosHandlerLifeMsg* Life(uint8_t start, void* factory, uint8_t audio, uint8_t video) {
    auto* m = new QosHandlerLifeMsg;
    m->start = start;
    m->audio_factory = factory;
    m->audio_mode = audio;
    m->video_mode = video;
    return m;
  }
  // Starts adapter number 1 with both read modes 0, then clears the log, so the records of the
  // start itself don't appear in what a test expects.
  void Start() {
    Deliver(Life(1, &factory_a_, 0, 0));
    ASSERT_NE(plugin_->adapter(), nullptr);
    log_->Clear();
  }
  // Picks the captured log lines of exactly this level, in the order they were logged.
  std::vector<std::string> LinesAt(int32_t level) {
    std::vector<std::string> out;
    for (const auto& line : capture_.Lines()) {
      if (line.level == level) out.push_back(line.text);
    }
    return out;
  }

  // Declared first, so it captures from before the sinks register and is destroyed after them.
  testing::NetsdkLogCapture capture_;
  QosPluginTestSink transport_{"QptTransport"};
  QosPluginTestSink engine_{"QptEngine"};
  QosPluginTestSink signaling_{"QptSignaling"};
  QosPluginTestSink events_{"QptEvents"};
  QosPluginTestDecoderFactory factory_a_;
  QosPluginTestDecoderFactory factory_b_;
  // Must stay above plugin_: it is handed over in SetUp and later compared with what the maker
  // received.
  const QosPlugin::ConfigMap config_{{"enable_new_gcc", "false"}, {"push_by_sub_changeable", "1"}};
  std::shared_ptr<QosPluginTestLog> log_ = std::make_shared<QosPluginTestLog>();
  // Declared last and so destroyed first, before the sinks, factories and log it works with.
  std::unique_ptr<QosPlugin> plugin_;
};

// ---- messages in ----

// What the messages carry, kept by the test so that identities can be checked.
struct QosPluginTestObjects {
  rtc::scoped_refptr<VideoPacket> video = MakeRefCounted<VideoPacket>(16u);
  rtc::scoped_refptr<AudioPacket> audio = MakeRefCounted<AudioPacket>();
  rtc::scoped_refptr<RtpPacket> rtp;
  rtc::scoped_refptr<avbase::Buffer> rtcp;
  rtc::scoped_refptr<QosMsgParamBase> param =
      new avbase::ReferCountedObject<QosMsgParamBase>(QosMsgParamBase::kModifyCodec);
  // Filled in by a case's make function for objects that the message owns or is. Both addresses
  // are stale once the message is deleted and serve only for comparison.
  const void* decoded = nullptr;
  const void* stream_msg = nullptr;

  QosPluginTestObjects() {
    const uint8_t rtp_bytes[14] = {0x80, 96, 0, 1, 0, 0, 0, 9, 0, 0, 0x12, 0x34, 0xAA, 0xBB};
    rtp = MakeRefCounted<RtpPacket>(rtp_bytes, static_cast<uint32_t>(sizeof rtp_bytes));
    // Handed to CreateOwned, which takes over the allocation, so there is no free() here.
    auto* bytes = static_cast<uint8_t*>(malloc(7));
    for (int i = 0; i < 7; ++i) bytes[i] = static_cast<uint8_t>(0x80 + i);
    avbase::ReferCountedObject<avbase::Buffer>* buffer = avbase::Buffer::CreateOwned(bytes, 7);
    rtcp = buffer;
    buffer->Release();  // the one CreateOwned held
  }
};

// One message and what it should cause at the adapter. An empty list of calls means that the
// plugin is to stop the message itself.
struct QosPluginMsgCase {
  const char* name;
  std::function<Msg*(QosPluginTestObjects&)> make;
  std::vector<std::string> calls;  // with an adapter (number 1)
  // Compared only when exactly one call was recorded. It runs after delivery, because make is what
  // fills in some of the addresses.
  std::function<const void*(QosPluginTestObjects&)> ptr;  // of the one call
};

// Makes a message with a known tag, which the adapter must receive as the trace. The adapter gets
// the message itself by reference, so its address is noted. The comparison relies on StreamMsgBase
// lying at the start of M, since the adapter sees the address of that base.
template <class M>
M* QosPluginStreamMsg(QosPluginTestObjects& o, const char* url) {
  auto* m = new M;
  m->tag = "tr7";
  m->param.url = url;
  o.stream_msg = m;
  return m;
}

// The counterpart for messages that carry a bare url. Its tag differs from the one above, so the
// two kinds can't be mistaken for each other in the records.
template <class M>
M* QosPluginUrlMsg(const char* url) {
  auto* m = new M;
  m->tag = "tr8";
  m->url = url;
  return m;
}

// For cases whose call carries no object. The recorded pointer must then be null, which also
// proves that a missing video packet is passed on as null.
const void* QosPluginNoPtr(QosPluginTestObjects&) { return nullptr; }

// Three tests share this table. A packet message with ssrc 0 is expected to go by stream and
// label, and any other ssrc takes its place: 0x9000 becomes 36864, and -2 becomes 4294967294
// because the adapter's ssrc is unsigned. RTP and RTCP messages without content stop at the
// plugin, while a video message without a packet still reaches the adapter.
std::vector<QosPluginMsgCase> QosPluginMsgCases() {
  using O = QosPluginTestObjects;
  // The order counts: the test without an adapter expects its error lines in the order of qos
  // config, user config, perf config, user event and update zidu below.
  return {
      {"reset", [](O&) -> Msg* { return new PluginResetMsg; }, {"1:Reset"}, QosPluginNoPtr},
      {"notify", [](O& o) -> Msg* { return new QosNotifyMsg(o.param.get()); },
       {"1:OnReceivedNotify"}, [](O& o) -> const void* { return o.param.get(); }},
      {"decoded result",
       [](O& o) -> Msg* {
         auto* m = new QosDecodedResultMsg;
         m->ssrc = 0x51;
         m->result = std::make_unique<VideoDecodedResult>();
         m->result->picture_id = 9;
         // Noted before delivery, as the result then moves along with the message and can't be
         // asked for its address.
         o.decoded = m->result.get();
         return m;
       },
       {"1:AddVideoDecodedResult ssrc=81 picture=9"}, [](O& o) { return o.decoded; }},
      {"qos config", [](O&) -> Msg* { return new QosConfigMsg(QosConfig{7, 8, 9, 0}); },
       {"1:SetQosConfig 7/8/9/0"}, QosPluginNoPtr},
      {"user config",
       [](O&) -> Msg* { return new QosUserConfigMsg(ZenoNetUserConfig{3, -4, 2, {5, 6}, 1}); },
       {"1:SetUserConfig type=3 value=-4 role=2 params=5,6 mode=1"}, QosPluginNoPtr},
      {"perf config", [](O&) -> Msg* { return new QosPerfConfigMsg(0x1122334455667788ull); },
       {"1:SetPerfConfig 1234605616436508552"}, QosPluginNoPtr},
      {"user event", [](O&) -> Msg* { return new QosUserEventMsg(6, 1ull << 40); },
       {"1:OnUserEvent type=6 arg=1099511627776"}, QosPluginNoPtr},
      {"update zidu",
       [](O&) -> Msg* {
         auto* m = new QosUpdateZiduMsg;
         // Written in the opposite order to the expected text, where enable_bw_alloc_adjust comes
         // first because the map sorts its keys.
         m->config = {{"enable_gcc_padding", "TRUE"}, {"enable_bw_alloc_adjust", "2"}};
         return m;
       },
       {"1:UpdateZidu enable_bw_alloc_adjust=2 enable_gcc_padding=TRUE"}, QosPluginNoPtr},
      {"rtp", [](O& o) -> Msg* { return new RtpMsg(o.rtp.get()); }, {"1:AddRtp"},
       [](O& o) -> const void* { return o.rtp.get(); }},
      {"rtp without packet", [](O&) -> Msg* { return new RtpMsg(nullptr); }, {}, QosPluginNoPtr},
      {"rtcp", [](O& o) -> Msg* { return new RtcpMsg(o.rtcp.get()); }, {"1:AddRtcp size=7"},
       [](O& o) -> const void* { return o.rtcp.get(); }},
      {"rtcp without bytes", [](O&) -> Msg* { return new RtcpMsg(nullptr); }, {}, QosPluginNoPtr},
      {"video by name", [](O& o) -> Msg* { return new VideoPacketMsg(4, "v0", o.video.get(), 0); },
       {"1:AddVideoPacket stream=4 label=v0"}, [](O& o) -> const void* { return o.video.get(); }},
      {"video by ssrc",
       [](O& o) -> Msg* { return new VideoPacketMsg(4, "v0", o.video.get(), 0x9000); },
       {"1:AddVideoPacket ssrc=36864"}, [](O& o) -> const void* { return o.video.get(); }},
      {"video by top-bit ssrc",
       [](O& o) -> Msg* { return new VideoPacketMsg(4, "v0", o.video.get(), -2); },
       {"1:AddVideoPacket ssrc=4294967294"}, [](O& o) -> const void* { return o.video.get(); }},
      {"video without packet", [](O&) -> Msg* { return new VideoPacketMsg(4, "v0", nullptr, 0); },
       {"1:AddVideoPacket stream=4 label=v0"}, QosPluginNoPtr},
      {"audio by name", [](O& o) -> Msg* { return new AudioPacketMsg(2, "a0", o.audio.get(), 0); },
       {"1:AddAudioPacket stream=2 label=a0"}, [](O& o) -> const void* { return o.audio.get(); }},
      {"audio by ssrc", [](O& o) -> Msg* { return new AudioPacketMsg(2, "a0", o.audio.get(), 77); },
       {"1:AddAudioPacket ssrc=77"}, [](O& o) -> const void* { return o.audio.get(); }},
      {"subscribe", [](O& o) -> Msg* { return QosPluginStreamMsg<StreamSubMsg>(o, "bolt://h/s1"); },
       {"1:AddReceiveStream url=bolt://h/s1 trace=tr7"}, [](O& o) { return o.stream_msg; }},
      {"publish", [](O& o) -> Msg* { return QosPluginStreamMsg<StreamPubMsg>(o, "bolt://h/p1"); },
       {"1:AddSendStream url=bolt://h/p1 trace=tr7"}, [](O& o) { return o.stream_msg; }},
      {"subscribe update",
       [](O& o) -> Msg* { return QosPluginStreamMsg<StreamSubUpdateMsg>(o, "bolt://h/s2"); },
       {"1:UpdateReceiveStream url=bolt://h/s2 trace=tr7"}, [](O& o) { return o.stream_msg; }},
      {"publish update",
       [](O& o) -> Msg* { return QosPluginStreamMsg<StreamPubUpdateMsg>(o, "bolt://h/p2"); },
       {"1:UpdateSendStream url=bolt://h/p2 trace=tr7"}, [](O& o) { return o.stream_msg; }},
      {"unsubscribe", [](O&) -> Msg* { return QosPluginUrlMsg<StreamUnsubMsg>("bolt://h/s3"); },
       {"1:RemoveReceiveStream url=bolt://h/s3 trace=tr8"}, QosPluginNoPtr},
      {"unpublish", [](O&) -> Msg* { return QosPluginUrlMsg<StreamUnpubMsg>("bolt://h/p3"); },
       {"1:RemoveSendStream url=bolt://h/p3 trace=tr8"}, QosPluginNoPtr},
      {"other id", [](O&) -> Msg* { return new Msg(kMsgQosNetChange); }, {}, QosPluginNoPtr},
  };
}

// Sends the whole table through one adapter, clearing the log before each case so that a record
// belongs to the message just delivered.
TEST_F(QosPluginTest, EachMessageReachesItsAdapterCall) {
  Start();
  for (const QosPluginMsgCase& c : QosPluginMsgCases()) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    // New objects for each case, so that every reference count starts at 1 and a leak in one case
    // can't hide in the next.
    QosPluginTestObjects objects;
    Deliver(c.make(objects));
    const std::vector<QosPluginTestCall> calls = log_->Calls();
    std::vector<std::string> texts;
    for (const auto& call : calls) texts.push_back(call.text);
    EXPECT_THAT(texts, ElementsAreArray(c.calls));
    // Cases that expect no call have no pointer to compare.
    if (calls.size() == 1) {
      EXPECT_EQ(calls[0].ptr, c.ptr(objects));
    }
    // The message and its adapter call keep no reference of their own.
    EXPECT_EQ(static_cast<avbase::ReferCountedObject<VideoPacket>*>(objects.video.get())->RefCount(), 1u);
    EXPECT_EQ(static_cast<avbase::ReferCountedObject<AudioPacket>*>(objects.audio.get())->RefCount(), 1u);
    EXPECT_EQ(static_cast<avbase::ReferCountedObject<RtpPacket>*>(objects.rtp.get())->RefCount(), 1u);
  }
  // None of the messages, the reset included, makes the plugin build another adapter.
  EXPECT_EQ(log_->made, 1);
}

// Sends the same table with no start message before it, so the plugin has to check for an adapter
// in each branch.
TEST_F(QosPluginTest, WithoutAdapterMessagesReachNothing) {
  for (const QosPluginMsgCase& c : QosPluginMsgCases()) {
    SCOPED_TRACE(c.name);
    QosPluginTestObjects objects;
    Deliver(c.make(objects));
  }
  EXPECT_THAT(log_->Texts(), IsEmpty());
  EXPECT_EQ(log_->made, 0);
  // Only the messages that need the adapter and name themselves say so.
  EXPECT_THAT(LinesAt(kNetsdkLogError),
              ElementsAre(HasSubstr("qos config ignored, rtp size=7, time=8"),
                          HasSubstr("qos audio user config ignored"),
                          HasSubstr("qos Perf config ignored"), HasSubstr("qos event ignored"),
                          HasSubstr("qos update zidu ignored")));
  // The reset line is logged with or without an adapter, unlike the applied config line checked
  // next.
  EXPECT_EQ(capture_.Count("qos plugin reset, handler="), 1u);
  EXPECT_EQ(capture_.Count("qos config, qos="), 0u);
}

// Sends the table with an adapter present and looks only at the plugin's log lines. One set of
// objects is enough here, as no reference counts are compared.
TEST_F(QosPluginTest, MessagesWithAdapterLogTheirLines) {
  Start();
  QosPluginTestObjects objects;
  for (const QosPluginMsgCase& c : QosPluginMsgCases()) Deliver(c.make(objects));
  EXPECT_THAT(LinesAt(kNetsdkLogError), IsEmpty());
  const std::vector<std::string> info = LinesAt(kNetsdkLogInfo);
  const auto has = [&](const std::string& part) {
    for (const std::string& line : info) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  };
  char reset[64];
  // Formats the address with %p in the same way as the plugin's line, so the check also covers
  // which adapter the line names.
  std::snprintf(reset, sizeof reset, "qos plugin reset, handler=%p",
                static_cast<void*>(plugin_->adapter()));
  EXPECT_TRUE(has(reset)) << reset;
  EXPECT_TRUE(has("rtp size=7, time=8"));
  EXPECT_TRUE(has("qos user config, type=3"));
  EXPECT_TRUE(has("qos user event type=6"));
  // The table holds one notify message, so its line must appear exactly once.
  EXPECT_EQ(capture_.Count("notify :qos notify packet "), 1u);
}

TEST_F(QosPluginTest, NullMessageOnlyLogs) {
  Start();
  // Called directly, as a null message can't be posted to an address and arrive as null in a
  // meaningful way.
  plugin_->OnProcessMsg(nullptr);
  EXPECT_THAT(log_->Texts(), IsEmpty());
  EXPECT_THAT(LinesAt(kNetsdkLogWarn), ElementsAre(HasSubstr("invalid msg")));
}

TEST_F(QosPluginTest, ConfigBeforeStartIsDroppedAndAfterStartApplied) {
  Deliver(new QosConfigMsg(QosConfig{3000, 1500, 500, 1}));
  EXPECT_EQ(capture_.Count("qos config ignored, rtp size=3000, time=1500"), 1u);
  // Clears the log after starting, so the expectation below covers the second config alone.
  Start();
  Deliver(new QosConfigMsg(QosConfig{3000, 1500, 500, 1}));
  EXPECT_THAT(log_->Texts(), ElementsAre("1:SetQosConfig 3000/1500/500/1"));
  // Still the one from before the start: the second config was applied and not also reported as
  // ignored.
  EXPECT_EQ(capture_.Count("qos config ignored"), 1u);
}

// ---- handler life ----

TEST_F(QosPluginTest, SecondStartReplacesTheAdapter) {
  Deliver(Life(1, &factory_a_, 0, 1));
  // Valid only until the second start message, which deletes this adapter. All checks on it have
  // to come before that.
  QosInterface* first = plugin_->adapter();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->callback(), static_cast<QosCallback*>(plugin_.get()));
  EXPECT_EQ(first->audio_decoder_factory(), &factory_a_);
  EXPECT_EQ(first->audio_read_mode(), 0);
  EXPECT_EQ(first->video_read_mode(), 1);
  EXPECT_EQ(log_->maker_config, config_);
  EXPECT_EQ(log_->maker_value, 77);

  log_->Clear();
  Deliver(Life(1, &factory_b_, 1, 0));
  // The first is torn down (factory cleared, both modes 1) before the second is made.
  const std::vector<QosPluginTestCall> calls = log_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].text, "1:SetAudioDecoderFactory");
  EXPECT_EQ(calls[0].ptr, nullptr);
  // The adapter ran with modes 0 and 1, so "1,1" can't be left over from its start and shows that
  // the teardown set them.
  EXPECT_EQ(calls[1].text, "1:destroyed modes=1,1");
  EXPECT_EQ(calls[1].ptr, nullptr);
  EXPECT_EQ(calls[2].text, "2:made");
  EXPECT_EQ(calls[3].text, "2:SetAudioDecoderFactory");
  EXPECT_EQ(calls[3].ptr, &factory_b_);

  QosInterface* second = plugin_->adapter();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(log_->made, 2);
  EXPECT_EQ(second->callback(), static_cast<QosCallback*>(plugin_.get()));
  EXPECT_EQ(second->audio_decoder_factory(), &factory_b_);
  EXPECT_EQ(second->audio_read_mode(), 1);
  EXPECT_EQ(second->video_read_mode(), 0);
  // The plugin keeps its own copy of the settings it was made with, as the second maker call
  // receives the same map.
  EXPECT_EQ(log_->maker_config, config_);

  // Messages go to the second only.
  log_->Clear();
  Deliver(new PluginResetMsg);
  EXPECT_THAT(log_->Texts(), ElementsAre("2:Reset"));
  // One such line for each of the two starts.
  EXPECT_EQ(capture_.Count("qos handler, cur qos="), 2u);
}

// A stop does the same teardown as a replacement, in the same order, but makes no new adapter
// afterwards.
TEST_F(QosPluginTest, StopTearsDownAndLaterMessagesReachNothing) {
  Start();
  Deliver(Life(0, nullptr, 1, 1));
  EXPECT_EQ(plugin_->adapter(), nullptr);
  EXPECT_THAT(log_->Texts(), ElementsAre("1:SetAudioDecoderFactory", "1:destroyed modes=1,1"));
  log_->Clear();
  Deliver(new PluginResetMsg);
  // With an adapter, a video message without a packet would be passed on, so the silence here
  // comes from the missing adapter and not from the missing packet.
  Deliver(new VideoPacketMsg(1, "v", nullptr, 3));
  EXPECT_THAT(log_->Texts(), IsEmpty());
  EXPECT_EQ(log_->made, 1);
}

TEST_F(QosPluginTest, StopWithoutAdapterOnlyLogs) {
  Deliver(Life(0, nullptr, 1, 1));
  EXPECT_EQ(plugin_->adapter(), nullptr);
  EXPECT_THAT(log_->Texts(), IsEmpty());
  EXPECT_EQ(log_->made, 0);
  // The prefix would also match the "cur qos=" line of a start, so a single match shows that a
  // stop doesn't log that one. A null pointer prints as "(nil)" with glibc's %p.
  EXPECT_THAT(capture_.Matching("qos handler, "),
              ElementsAre(HasSubstr("prev qos=(nil), start=0, audio factory=(nil), audio mode=1, "
                                    "video mode=1")));
}

// Deleting the plugin deletes the adapter without the teardown steps: no call clears the factory,
// and the modes are still the 0,0 given by Start().
TEST_F(QosPluginTest, DestructionDeletesTheAdapter) {
  Start();
  Dispatcher::Instance().UnregPlugin(plugin_.get());
  plugin_.reset();
  EXPECT_THAT(log_->Texts(), ElementsAre("1:destroyed modes=0,0"));
}

// The maker may return null. The plugin must then skip handing over the callback, the factory and
// the modes, and be as it was before a start.
TEST_F(QosPluginTest, MakerWithoutAdapterLeavesNone) {
  QosPlugin plugin(config_, 1, [](const QosPlugin::ConfigMap&, int32_t) {
    return std::unique_ptr<QosInterface>();
  });
  auto* msg = Life(1, nullptr, 0, 0);
  plugin.OnProcessMsg(msg);
  // The message went around the dispatcher, which would otherwise have deleted it.
  delete msg;
  EXPECT_EQ(plugin.adapter(), nullptr);
  plugin.OnTime();  // reaches nothing
}

// ---- addresses ----

TEST_F(QosPluginTest, NameAndProcessorAddresses) {
  EXPECT_THAT(plugin_->addr().name, StartsWith("QosPlugin0x"));
  // A null maker is fine here, as no start message is sent that would call it.
  QosPlugin fresh(config_, 0, nullptr);
  // The addresses must begin as the ones that name no plugin: all bits set in the type, id -1 and
  // no name.
  for (const PluginAddr* a :
       {&fresh.buffer_processor(), &fresh.media_processor(), &fresh.signaling_processor()}) {
    EXPECT_EQ(a->type, 0xFFFFFFFFu);
    EXPECT_EQ(a->id, -1);
    EXPECT_EQ(a->name, "");
  }
  EXPECT_EQ(plugin_->buffer_processor(), transport_.addr());
  EXPECT_EQ(plugin_->media_processor(), engine_.addr());
  EXPECT_EQ(plugin_->signaling_processor(), signaling_.addr());
  // Each setter is expected to log one line that names both plugins. SetUp called each of them
  // once, hence the counts of 1.
  const std::string self = plugin_->addr().name;
  EXPECT_EQ(capture_.Count("this plug=" + self + ", media process plug=" + engine_.addr().name), 1u);
  EXPECT_EQ(capture_.Count("this plug=" + self + ", buffer process plug=" + transport_.addr().name),
            1u);
  EXPECT_EQ(capture_.Count("this plug=" + self + ", signaling plug=" + signaling_.addr().name), 1u);
}

// ---- callbacks out ----

struct QosPluginCallbackCase {
  // Shown by SCOPED_TRACE when a case fails, and also used by one test to leave out the two send
  // cases.
  const char* name;
  // Calls the callback; returns the object whose identity the message must carry.
  std::function<const void*(QosPlugin&)> call;
  // A member pointer and not a reference, because the table is static and is built without a
  // fixture. The test applies it to its own instance.
  QosPluginTestSink QosPluginTest::*sink;
  std::string text;
};

// Only the fixture's members are reachable through member pointers.
class QosPluginCallbackTest : public QosPluginTest {
 public:
  // Each entry makes its object, hands it to the callback and returns the address. The expected
  // texts use the sink's format, as in "10201 evt=4" for id 10201 carrying event 4.
  static std::vector<QosPluginCallbackCase> Cases() {
    return {
        {"audio strategy",
         [](QosPlugin& p) -> const void* {
           auto e = std::make_unique<AudioEncodingStrategy>();
           // Taken before the move, which leaves the unique_ptr empty.
           const void* id = e.get();
           p.OnAudioEncodingStrategy(std::move(e));
           return id;
         },
         &QosPluginCallbackTest::events_, "10201 evt=4"},
        {"video status strategy",
         [](QosPlugin& p) -> const void* {
           auto e = std::make_unique<VideoEncodingStatusStrategy>();
           const void* id = e.get();
           p.OnVideoEncodingStatusStrategy(std::move(e));
           return id;
         },
         &QosPluginCallbackTest::events_, "10201 evt=5"},
        {"video event strategy",
         [](QosPlugin& p) -> const void* {
           auto e = std::make_unique<VideoEncodingEventStrategy>();
           const void* id = e.get();
           p.OnVideoEncodingEventStrategy(std::move(e));
           return id;
         },
         &QosPluginCallbackTest::events_, "10201 evt=6"},
        {"first event",
         [](QosPlugin& p) -> const void* {
           auto e = std::make_unique<AVFirstEvent>(kNetEventFirstVideoRtpPub);
           const void* id = e.get();
           p.OnQosEvent(std::move(e));
           return id;
         },
         &QosPluginCallbackTest::events_, "10202 evt=8"},
        {"stats",
         [](QosPlugin& p) -> const void* {
           auto e = std::make_unique<NetStats>();
           const void* id = e.get();
           p.OnMediaStats(std::move(e));
           return id;
         },
         &QosPluginCallbackTest::events_, "10203 evt=27"},
        {"net change",
         [](QosPlugin& p) -> const void* {
           p.OnNetChange(2);
           // The message carries a number and no object, so null tells the test to skip the
           // identity check.
           return nullptr;
         },
         &QosPluginCallbackTest::events_, "309 state=2"},
        {"notify send",
         [](QosPlugin& p) -> const void* {
           rtc::scoped_refptr<QosMsgParamBase> param =
               new avbase::ReferCountedObject<QosMsgParamBase>(QosMsgParamBase::kUpStream);
           p.OnNotifySend(param);
           // The local reference ends with this return, so the caller may hold the address of a
           // deleted object and must do no more than compare it.
           return param.get();
         },
         &QosPluginCallbackTest::signaling_, "10006"},
        {"audio packet",
         [](QosPlugin& p) -> const void* {
           rtc::scoped_refptr<AudioPacket> packet = MakeRefCounted<AudioPacket>();
           // An ssrc with its top bit set shows that all 32 bits survive the trip through the
           // message's signed field.
           p.OnSendAudioPacket(packet, 0xDEADBEEF, 3, "a1");
           return packet.get();
         },
         &QosPluginCallbackTest::engine_, "10005 media stream=3 label=a1 ssrc=-559038737 flag=0"},
        {"video packet",
         [](QosPlugin& p) -> const void* {
           rtc::scoped_refptr<VideoPacket> packet = MakeRefCounted<VideoPacket>(4u);
           p.OnSendVideoPacket(packet, 12, 5, "v1");
           return packet.get();
         },
         &QosPluginCallbackTest::engine_, "10004 media stream=5 label=v1 ssrc=12 flag=0"},
        {"rtp",
         [](QosPlugin& p) -> const void* {
           auto* bytes = static_cast<uint8_t*>(malloc(3));
           bytes[0] = 'r', bytes[1] = 't', bytes[2] = 'p';
           avbase::Buffer* b = avbase::Buffer::CreateOwned(bytes, 3);
           // The call takes over the reference made by CreateOwned, so b is just an address from
           // here on. The send must succeed, which ties this case to a plugin with a reachable
           // transport.
           EXPECT_TRUE(p.OnSendRtp(b));
           return b;
         },
         &QosPluginCallbackTest::transport_, "10001 media flags=00100 bytes=rtp"},
        {"rtcp",
         [](QosPlugin& p) -> const void* {
           auto* bytes = static_cast<uint8_t*>(malloc(4));
           bytes[0] = 'r', bytes[1] = 't', bytes[2] = 'c', bytes[3] = 'p';
           avbase::Buffer* b = avbase::Buffer::CreateOwned(bytes, 4);
           // Takes over the reference in the same way as the RTP send. The two differ in the rtcp
           // flag of the posted message.
           EXPECT_TRUE(p.OnSendRtcp(b));
           return b;
         },
         &QosPluginCallbackTest::transport_, "10001 media flags=01100 bytes=rtcp"},
    };
  }
  std::vector<QosPluginTestSink*> Sinks() { return {&transport_, &engine_, &signaling_, &events_}; }
};

// Runs the callbacks one after another on the same plugin and checks for each that exactly one
// message reached the expected sink.
TEST_F(QosPluginCallbackTest, EachCallbackPostsItsMessageToItsPlugin) {
  Start();
  size_t total = 0;
  for (const QosPluginCallbackCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    QosPluginTestSink& sink = this->*c.sink;
    // The sinks keep their posts across cases, so each case is measured against the count before
    // it.
    const size_t before = sink.Posts().size();
    const void* id = c.call(*plugin_);
    ++total;
    const std::vector<QosPluginTestPost> posts = sink.Posts();
    // Has to be an assertion that ends the test, since the lines below read the last post.
    ASSERT_EQ(posts.size(), before + 1);
    EXPECT_EQ(posts.back().text, c.text);
    if (id) {
      EXPECT_EQ(posts.back().ptr, id);
    }
  }
  // Each case added one post to its own sink. If the sum over all four sinks equals the number of
  // cases, no callback sent a second message elsewhere.
  size_t seen = 0;
  for (QosPluginTestSink* s : Sinks()) seen += s->Posts().size();
  EXPECT_EQ(seen, total) << "nothing reached another plugin";
  EXPECT_EQ(capture_.Count("qos call back send audio packet."), 1u);
}

TEST_F(QosPluginCallbackTest, CallbacksWithoutDestinationsDropTheirMessages) {
  // Unknown destinations: each message is deleted by the posting path (ASan
  // reports any leak), nothing arrives anywhere.
  QosPlugin lone(config_, 0, QosPluginTestMaker(log_));
  // None of the destination addresses is set on this plugin, so each one still has its initial
  // value that names nobody.
  for (const QosPluginCallbackCase& c : Cases()) {
    // These two entries expect the send to succeed, which it can't without a transport. Refused
    // sends are covered by the next test.
    if (std::string(c.name) == "rtp" || std::string(c.name) == "rtcp") continue;
    SCOPED_TRACE(c.name);
    c.call(lone);
  }
  for (QosPluginTestSink* s : Sinks()) EXPECT_THAT(s->Posts(), IsEmpty());
}

// A refused send returns false, and the buffer's handed-over reference is
// dropped either way: only the test's own is left.
struct QosPluginSendCase {
  const char* name;
  // Runs after the plugin has been given a working transport, so a case changes only what it is
  // about: a posting switch or the address.
  std::function<void(QosPlugin&, const PluginAddr& unknown)> setup;
  bool rtcp;
  bool accepted;
};

// Checks each send for three things together: the returned value, whether the transport received
// anything, and how many references to the buffer remain.
TEST_F(QosPluginTest, SendResultsAndBufferReferences) {
  const PluginAddr unknown{7, 123456, "QptNobody"};
  // Made before the cases, whose lambdas refer to it, and alive until all the plugins below are
  // gone.
  QosPluginTestBusyTransport busy;
  const std::vector<QosPluginSendCase> cases = {
      {"rtp posted", [](QosPlugin&, const PluginAddr&) {}, false, true},
      {"rtcp posted", [](QosPlugin&, const PluginAddr&) {}, true, true},
      {"rtp, posting off", [](QosPlugin& p, const PluginAddr&) { p.SetMessagePostEnable(false); },
       false, false},
      {"rtcp, posting off", [](QosPlugin& p, const PluginAddr&) { p.SetMessagePostEnable(false); },
       true, false},
      {"rtp, media posting off",
       [](QosPlugin& p, const PluginAddr&) { p.SetMediaMessagePostEnable(false); }, false, false},
      {"rtp, unknown transport",
       [](QosPlugin& p, const PluginAddr& u) { p.SetBufferDataProcessor(u); }, false, false},
      {"rtcp, unknown transport",
       [](QosPlugin& p, const PluginAddr& u) { p.SetBufferDataProcessor(u); }, true, false},
      // Dropped by the transport's full queue: not sent, so not counted as sent.
      {"rtp, transport's queue full",
       [&busy](QosPlugin& p, const PluginAddr&) { p.SetBufferDataProcessor(busy.addr()); }, false,
       false},
      {"rtcp, transport's queue full",
       [&busy](QosPlugin& p, const PluginAddr&) { p.SetBufferDataProcessor(busy.addr()); }, true,
       false},
  };
  for (const QosPluginSendCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new plugin for each case, so that posting switched off in one case doesn't carry over to
    // the next.
    QosPlugin p(config_, 0, QosPluginTestMaker(log_));
    p.SetBufferDataProcessor(transport_.addr());
    c.setup(p, unknown);
    const size_t before = transport_.Posts().size();
    auto* bytes = static_cast<uint8_t*>(malloc(2));
    bytes[0] = bytes[1] = 0x80;
    // The count is 1 here and 2 after AddRef. The send has to drop exactly one whether it succeeds
    // or not, which leaves 1 for the check below and makes the final Release free the buffer.
    avbase::ReferCountedObject<avbase::Buffer>* buffer = avbase::Buffer::CreateOwned(bytes, 2);
    buffer->AddRef();  // the test's own
    const bool sent = c.rtcp ? p.OnSendRtcp(buffer) : p.OnSendRtp(buffer);
    EXPECT_EQ(sent, c.accepted);
    // A refused send must leave the working transport untouched, including the cases that point
    // the plugin at another address.
    EXPECT_EQ(transport_.Posts().size(), before + (c.accepted ? 1 : 0));
    EXPECT_EQ(buffer->RefCount(), 1u);
    buffer->Release();
  }
  // A null buffer has to be answered with false and no access to it.
  QosPlugin p(config_, 0, QosPluginTestMaker(log_));
  EXPECT_FALSE(p.OnSendRtp(nullptr));
  EXPECT_FALSE(p.OnSendRtcp(nullptr));
}

// ---- on its thread ----

// Shares the QoS thread, as the transport does, and counts its ticks.
class QosPluginTestTickProbe : public Plugin {
 public:
  QosPluginTestTickProbe() { SetName("QptProbe"); }
  void OnTime() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++ticks_;
    cv_.notify_all();
  }
  // Counts from the probe's creation, so the numbers passed in this test add up: 1 before the
  // start, 3 after two more periods, and 4 after the stop.
  bool WaitTicks(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kQosPluginTestGuard, [&] { return ticks_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ticks_ = 0;
};

// Moves a fake clock by one period at a time and uses the probe, which ticks on the same thread,
// to know when a tick has really happened.
TEST(QosPluginThreadTest, TimerOnTheQosThreadReachesProcess) {
  rtc::ScopedFakeClock clock;
  // Set before the plugins are registered, so their thread begins its periods from this time.
  clock.SetTimeMillis(5000000);
  testing::NetsdkLogCapture capture(kNetsdkLogError);
  auto log = std::make_shared<QosPluginTestLog>();
  QosPluginTestDecoderFactory factory;
  QosPlugin plugin({}, 0, QosPluginTestMaker(log));
  QosPluginTestTickProbe probe;
  const std::string thread = "QptEngine0x1trans_qos";
  Dispatcher& d = Dispatcher::Instance();
  // Both registrations use the same thread name and period, which puts the two plugins on one
  // thread, as the check below confirms.
  ASSERT_EQ(d.RegPlugin(&plugin, thread, kPluginTimedThread, 15), 0);
  ASSERT_EQ(d.RegPlugin(&probe, thread, kPluginTimedThread, 15), 0);
  ASSERT_EQ(plugin.thread(), probe.thread());
  EXPECT_EQ(plugin.thread()->period_ms(), 15);
  // A message is handled only after a tick round that has begun.
  const auto deliver = [&](Msg* msg) {
    ASSERT_EQ(d.PostMsg(msg, PluginAddr{}, plugin.addr()), 0);
    // Here the plugin has a thread, so posting returns before the message is handled. Waiting
    // makes it possible to look at the log right afterwards.
    plugin.WaitMsgsProcessed();
  };

  // Without an adapter a tick reaches nothing.
  clock.AdvanceTimeMillis(15);
  // Shows that the timer has already run while the plugin had no adapter. Otherwise the empty list
  // checked below would prove nothing.
  ASSERT_TRUE(probe.WaitTicks(1));
  auto* start = new QosHandlerLifeMsg;
  start->start = 1;
  start->audio_factory = &factory;
  deliver(start);
  ASSERT_EQ(log->made, 1);
  EXPECT_THAT(log->Processes(), IsEmpty());

  // Waits for each tick before moving the clock again, so that two periods can't pass as a single
  // tick.
  for (size_t n = 1; n <= 2; ++n) {
    clock.AdvanceTimeMillis(15);
    ASSERT_TRUE(log->WaitProcesses(n));
  }
  ASSERT_TRUE(probe.WaitTicks(3));
  // Each entry is the adapter number and the name of the thread Process() ran on, so both ticks
  // came on the registered thread and not on the test's.
  EXPECT_THAT(log->Processes(), ElementsAre("1:" + thread, "1:" + thread));

  // After a stop the ticks reach nothing again.
  auto* stop = new QosHandlerLifeMsg;
  // The start value stays at its default, which means stop.
  stop->audio_mode = stop->video_mode = 1;
  deliver(stop);
  clock.AdvanceTimeMillis(15);
  ASSERT_TRUE(probe.WaitTicks(4));
  // Handled after the tick round that the probe's fourth tick belongs to, so that round is over
  // when the count is read. It stays at 2, as the plugin has no adapter to pass a tick to.
  deliver(new PluginResetMsg);
  EXPECT_EQ(log->Processes().size(), 2u);
  // Both plugins are locals, so they have to leave the dispatcher and its thread before they go
  // out of scope.
  d.UnregPlugin(&probe);
  d.UnregPlugin(&plugin);
  // The factory is set once by the start and cleared once by the stop. The reset sent after the
  // stop leaves no record.
  EXPECT_THAT(log->Texts(), ElementsAre("1:made", "1:SetAudioDecoderFactory",
                                        "1:SetAudioDecoderFactory", "1:destroyed modes=1,1"));
}

}  // namespace
}  // namespace mirel
