/*
 * Joins the application to the signaling, transport, DNS and QoS plugins: it creates them,
 * registers them with the dispatcher, tells each where to send its messages, and turns what they
 * report into callbacks. The constructor builds the plugins, Start registers and connects them,
 * Reset drops streams and connections but keeps them registered, and Stop takes them down in
 * order. While the engine runs, messages reach it in OnProcessMsg and timer ticks in OnTime, on a
 * thread it shares with signaling. mu_ guards the state and the connection fields; it is released
 * before plugins are waited for and before the callbacks made here.
 */
#include "realtime/sdk/engine/netsdk_engine.h"

#include <utility>

#include "realtime/dns/dns_plugin.h"
#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/redact_url.h"
#include "realtime/signaling/signaling_plugin.h"
#include "realtime/transport/transport_plugin.h"

namespace mirel {
namespace {

constexpr char kEng[] = "[n_eng]";

// Guards the factory below, which both SetNetsdkPluginFactory and the engine constructor reach. As
// function statics, the two are built on first use, so static initialization order does not
// matter.
std::mutex& FactoryMutex() {
  static std::mutex mu;
  return mu;
}
NetsdkPluginFactory& Factory() {
  static NetsdkPluginFactory factory;
  return factory;
}

// Puts the redacted URL into `holder` and returns a pointer into it, for use as a log argument.
// The pointer is valid until `holder` changes or goes away, so two URLs in one log call would need
// two holders.
const char* Url(const std::string& url, std::string* holder) {
  *holder = RedactUrl(url);
  return holder->c_str();
}

}  // namespace

// Installs `factory` and returns the one it replaces, so a caller can put the old one back later.
// Engines that already exist keep the plugins they were built with.
NetsdkPluginFactory SetNetsdkPluginFactory(NetsdkPluginFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  std::swap(Factory(), factory);
  return factory;
}

// Looks the result up by index: 1 gives -5 and 9 gives -14, while 10 or a negative result falls
// back to -1. The mapping cannot be reversed, since 6 and 8 both give -4 and 4 gives the same -1
// as the fallback.
int32_t SignalResultToErrorCode(int32_t result) {
  static constexpr int32_t kCodes[] = {0, -5, -3, -8, -1, -7, -4, -12, -4, -14};
  return result >= 0 && result <= 9 ? kCodes[result] : -1;
}

// Looks the code up by index: 0 gives 23 and 14 gives 28. Codes 6 and 7 have no event and give -1,
// as does anything above 14. The argument is unsigned, so a negative code arrives as a huge number
// and also gives -1.
int32_t SignalCallbackCodeToNetEvent(uint32_t code) {
  static constexpr int32_t kEvents[] = {23, 24, 21, 18, 24, 20, -1, -1, 17, 19, 16, 22, 26, 25, 28};
  return code <= 14 ? kEvents[code] : -1;
}

TimeCost::TimeCost(const char* label, int64_t threshold_ms, const std::string& tag)
    : start_ms_(MirelNowMs()), threshold_ms_(threshold_ms), label_(label), tag_(tag) {}

// Logs the lifetime of the object when it leaves its scope. With a threshold of 100, a span of 100
// ms is silent and 101 ms is logged; a threshold of 0 logs every time.
TimeCost::~TimeCost() {
  const int64_t elapsed = MirelNowMs() - start_ms_;
  if (threshold_ms_ != 0 && elapsed <= threshold_ms_) return;
  NETSDK_LOGI(tag_.c_str(), "%s=%lld", label_, static_cast<long long>(elapsed));
}

// ---- life cycle ----

NetsdkEngine::NetsdkEngine(const ZenoNetConfig& config, uint8_t stream_mode) {
  NETSDK_LOGI(kEng, "[n_eng][inf]Create netsdk engine addr=%p stream_mode=%s", static_cast<void*>(this),
              stream_mode != 0 ? "rtc" : "lynx");
  // Flips the lowest bit: stream mode 0 gives flag 1, and mode 1 gives flag 0.
  lynx_flag_ = static_cast<uint8_t>((stream_mode ^ 1) & 0xff);
  NetsdkPluginFactory factory;
  {
    // The factory is copied under its lock and called after the lock is released, so a maker
    // function may itself use SetNetsdkPluginFactory without a deadlock.
    std::lock_guard<std::mutex> lock(FactoryMutex());
    factory = Factory();
  }
  std::lock_guard<std::mutex> lock(mu_);
  SetName("NetsdkEngine");
  // Kept because Start puts this name in front of its thread names and OnTime uses it to ask for
  // this engine's own drop counts.
  engine_name_ = addr().name;
  signaling_ = std::make_unique<SignalingPlugin>(lynx_flag_);
  if (factory.make_transport) {
    transport_ = factory.make_transport();
  } else {
    transport_ = std::make_unique<TransportPlugin>();
  }
  dns_ = std::make_unique<DnsPlugin>();
  ParseConfiguration(config.user_config, &config_);
  // There is no built-in QoS plugin to fall back on, unlike for transport. Without make_qos the
  // pointer stays null and Start returns -1.
  if (factory.make_qos) qos_ = factory.make_qos(config.user_config, config.value2);
  // The numbering of the two structures is not parallel throughout: text6 goes to info8, and
  // value2 goes to the QoS maker above rather than into join_.
  join_.info1 = config.text1;
  join_.info2 = config.text2;
  join_.info3 = config.text3;
  join_.info4 = config.text4;
  join_.value = config.value1;
  join_.info5 = config.text5;
  join_.info8 = config.text6;
}

// Frees the plugins, signaling first. Unregistering them from the dispatcher is the work of Stop,
// not of this destructor.
NetsdkEngine::~NetsdkEngine() {
  NETSDK_LOGI(kEng, "[n_eng][inf]destroy netsdk engine=%p, state=%d, transport=%p, signal=%p, dns=%p, qos=%p",
              static_cast<void*>(this), static_cast<int>(state_), static_cast<void*>(transport_.get()),
              static_cast<void*>(signaling_.get()), static_cast<void*>(dns_.get()), static_cast<void*>(qos_.get()));
  std::lock_guard<std::mutex> lock(mu_);
  signaling_.reset();
  transport_.reset();
  dns_.reset();
  qos_.reset();
}

// Returns -1 when a plugin is missing. On an engine that is already running it logs an error,
// keeps the earlier callbacks and still returns 0. After Stop the state is kStopped again, which
// passes the check, so the engine can be started anew.
int NetsdkEngine::Start(void* audio_factory, ZenoNetCallBack* callback, VideoPacketCallback* video_callback,
                        AudioPacketCallback* audio_callback) {
  if (!signaling_ || !transport_ || !dns_ || !qos_) {
    NETSDK_LOGE(kEng, "Netsdk failed to started, not enough memory ");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ > kStopped) {
      NETSDK_LOGE(kEng, "only support to start once, state=%d", static_cast<int>(state_));
      return 0;
    }
    // Set before the engine is registered, because OnProcessMsg discards whatever arrives while
    // the state is below kStarted.
    state_ = kStarted;
    NETSDK_LOGI(kEng, "[n_eng][inf]start engine=%p, media callback=%p", static_cast<void*>(this),
                static_cast<void*>(callback));
    callback_ = callback;
    video_callback_ = video_callback;
    audio_callback_ = audio_callback;
    last_thread_stats_ms_ = 0;
  }
  // This is set on the class, not on one engine's threads, so the last engine started decides the
  // value. It comes before the plugins are registered.
  PluginThread::SetMsgQueueSize(config_.netsdk.netsdk_msg_queue_size);

  Dispatcher& d = Dispatcher::Instance();
  // The names pair the plugins up: the engine and signaling share one thread, transport and QoS
  // another. DNS gets no thread, and OnTime drives its time-out check instead. Work that blocks in
  // an engine callback therefore also holds up signaling.
  d.RegPlugin(this, engine_name_ + "engine_sig", kPluginTimedThread, kTickMs);
  d.RegPlugin(transport_.get(), engine_name_ + "trans_qos", kPluginTimedThread, config_.trans.timer_interval);
  d.RegPlugin(signaling_.get(), engine_name_ + "engine_sig", kPluginTimedThread, SignalingPlugin::kTickMs);
  d.RegPlugin(dns_.get(), engine_name_ + "dns", kPluginNoThread, 0);
  d.RegPlugin(qos_.get(), engine_name_ + "trans_qos", kPluginTimedThread, kTickMs);

  // Connects the plugins once all are registered. Received media goes from transport to QoS and
  // from there to the engine, while QoS hands its buffers to transport and its signaling data to
  // the signaling plugin. Events from all four come back to the engine. Transport learns its media
  // target last, when QoS already knows where to pass things on.
  transport_->SetSignalingProcessor(signaling_->addr());
  transport_->SetEventAddr(addr());
  signaling_->SetEventAddr(addr());
  signaling_->SetTransportAddr(transport_->addr());
  dns_->SetSinkAddr(addr());
  dns_->SetEventAddr(addr());
  qos_->SetEventAddr(addr());
  qos_->SetMediaDataProcessor(addr());
  qos_->SetBufferDataProcessor(transport_->addr());
  qos_->SetSignalingProcessor(signaling_->addr());
  transport_->SetMediaDataProcessor(qos_->addr());

  // The start message goes to QoS ahead of its configuration. A mode of 0 means the application
  // gave a callback for that kind of media, and 1 means it gave none.
  auto* life = new QosHandlerLifeMsg;
  life->start = 1;
  life->audio_factory = audio_factory;
  life->audio_mode = audio_callback ? 0 : 1;
  life->video_mode = video_callback ? 0 : 1;
  PostMsg(life, qos_->addr());
  PostMsg(new SignalingConfigMsg(config_.signal), signaling_->addr());
  PostMsg(new QosConfigMsg(config_.qos), qos_->addr());
  NETSDK_LOGI(kEng, "[n_eng][inf]start netsdk engine done");
  return 0;
}

// Forgets the server in use, the list of candidates and any switch in progress. It does not lock,
// so the caller must hold mu_, as Stop and PluginReset do. The port goes back to the default
// server port rather than to 0.
void NetsdkEngine::ClearConnection() {
  server_ip_.clear();
  server_port_ = kDefaultServerPort;
  last_thread_stats_ms_ = 0;
  udp_switching_tcp_ = false;
  ip_switching_.store(false);
  last_connect_ip_.clear();
  last_connect_port_ = 0;
  ClearServers(&servers_);
}

// Takes the engine down in a fixed order: state and streams first, then DNS, signaling, transport
// and QoS, and the engine's own registration last. Calling it on an engine that is not running
// logs an error and returns 0.
int NetsdkEngine::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    NETSDK_LOGI(kEng, "[n_eng][inf]stop netsdk engine, engine state=%d", static_cast<int>(state_));
    if (state_ < kStarted) {
      NETSDK_LOGE(kEng, "Engine is off working, state=%d", static_cast<int>(state_));
      return 0;
    }
    // From here on OnProcessMsg discards what still arrives, so late results no longer reach the
    // application through it.
    state_ = kStopped;
    NETSDK_LOGI(kEng, "Destroy all streams, stream size=%zu, ssrc size=%zu", streams_.GetStreamCount(),
                streams_.GetSsrcCount());
    streams_.Clear();
    ClearConnection();
  }
  Dispatcher& d = Dispatcher::Instance();
  d.UnregPlugin(dns_.get());
  SetPluginsMediaMessagePostEnable(false);
  ClearPluginsMsgAllowedDiscard();
  if (PostMsg(new SignalingDisconnectMsg, signaling_->addr()) != 0)
    NETSDK_LOGE(kEng, "Post SignalingDisconnectMsg msg failed");
  // Waits until signaling has handled its disconnect before transport is told to drop the
  // connection. mu_ must not be held here: signaling shares its thread with the engine, whose
  // OnProcessMsg takes mu_, so the thread could block and the wait would not end.
  signaling_->WaitMsgsProcessed();
  if (PostMsg(new TransportDisConnectMsg, transport_->addr()) != 0)
    NETSDK_LOGE(kEng, "Post TransportDisConnectMsg msg failed");
  auto* life = new QosHandlerLifeMsg;
  life->start = 0;
  life->audio_mode = 1;
  life->video_mode = 1;
  PostMsg(life, qos_->addr());
  NETSDK_LOGI(kEng, "Stop plugins, transport=%p, signal=%p, dns=%p, qos=%p", static_cast<void*>(transport_.get()),
              static_cast<void*>(signaling_.get()), static_cast<void*>(dns_.get()), static_cast<void*>(qos_.get()));
  d.UnregPlugin(qos_.get());
  d.UnregPlugin(transport_.get());
  d.UnregPlugin(signaling_.get());
  d.UnregPlugin(this);
  NETSDK_LOGI(kEng, "Stop netsdk engine done");
  return 0;
}

// Returns a running engine to the state just after Start, with no streams and no connection. The
// plugins stay registered and the callbacks stay in place, so new requests can follow without
// another Start.
void NetsdkEngine::Reset() {
  NETSDK_LOGI(kEng, "[n_eng][inf]reset netsdk engine, engine state=%d", static_cast<int>(state()));
  // The pending requests are answered once the records are gone and the
  // plugins reset: the message is posted last, so the engine's thread (shared
  // with signaling) cannot report them while the reset is still under way.
  std::unique_ptr<EngineResetCallBackMsg> report(NotifySignalingStream());
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Leaving here frees the report unsent, since `report` still owns it.
    if (state_ < kStarted) {
      NETSDK_LOGE(kEng, "Engine is off working, state=%d", static_cast<int>(state_));
      return;
    }
    state_ = kStarted;
    NETSDK_LOGI(kEng, "Reset all streams, stream size=%zu, ssrc size=%zu", streams_.GetStreamCount(),
                streams_.GetSsrcCount());
    streams_.Clear();
  }
  PluginReset(true);
  NETSDK_LOGI(kEng, "reset netsdk engine, done");
  // release() hands the message over to the queue. A null report means there is nothing to answer,
  // and nothing is posted.
  if (report) PostMsg(report.release(), addr());
}

// Drops the connection and resets transport, QoS and signaling. With `disconnect_signaling` false,
// signaling is reset without first being told to disconnect and without the wait. The caller must
// not hold mu_, which is taken here.
void NetsdkEngine::PluginReset(bool disconnect_signaling) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ClearConnection();
  }
  // Media posting goes off before the queues are cleared; the other way round, new media could
  // enter between the two steps and outlive the reset. It is switched on again as the last step.
  SetPluginsMediaMessagePostEnable(false);
  ClearPluginsMsgAllowedDiscard();
  if (disconnect_signaling) {
    NETSDK_LOGI(kEng, "reset to disconnect signaling");
    if (PostMsg(new SignalingDisconnectMsg, signaling_->addr()) != 0)
      NETSDK_LOGE(kEng, "Post SignalingDisconnectMsg msg failed");
    signaling_->WaitMsgsProcessed();
  }
  NETSDK_LOGI(kEng, "reset to disconnect socket");
  // Transport is told to disconnect before it gets its reset message.
  PostMsg(new TransportDisConnectMsg, transport_->addr());
  PostMsg(new PluginResetMsg, transport_->addr());
  PostMsg(new PluginResetMsg, qos_->addr());
  PostMsg(new PluginResetMsg, signaling_->addr());
  SetPluginsMediaMessagePostEnable(true);
}

void NetsdkEngine::SetPluginsMessagePostEnable(bool enable) {
  signaling_->SetMessagePostEnable(enable);
  transport_->SetMessagePostEnable(enable);
  qos_->SetMessagePostEnable(enable);
  SetMessagePostEnable(enable);
}

// Covers media messages alone, so Stop and PluginReset can still post their disconnect and reset
// messages while media is off. The DNS plugin is not included.
void NetsdkEngine::SetPluginsMediaMessagePostEnable(bool enable) {
  signaling_->SetMediaMessagePostEnable(enable);
  transport_->SetMediaMessagePostEnable(enable);
  qos_->SetMediaMessagePostEnable(enable);
  SetMediaMessagePostEnable(enable);
}

void NetsdkEngine::ClearPluginsMsgAllowedDiscard() {
  signaling_->ClearMsgAllowedDiscard();
  transport_->ClearMsgAllowedDiscard();
  qos_->ClearMsgAllowedDiscard();
  ClearMsgAllowedDiscard();
}

// Takes mu_, which is not recursive, so code that already holds it must read state_ directly; the
// three getters below follow the same rule. The result is a snapshot that another thread may
// change right after the return.
int32_t NetsdkEngine::state() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

bool NetsdkEngine::downgrade_blocked() {
  std::lock_guard<std::mutex> lock(mu_);
  return config_.downgrade_blocked;
}

std::string NetsdkEngine::remembered_ip() {
  std::lock_guard<std::mutex> lock(mu_);
  return server_ip_;
}

uint32_t NetsdkEngine::remembered_port() {
  std::lock_guard<std::mutex> lock(mu_);
  return server_port_;
}

// ---- dispatcher and timer ----

void NetsdkEngine::OnProcessMsg(Msg* msg) {
  {
    // The lock covers the state check and nothing more. The handlers run without it, so a callback
    // made from here can call state() or another locking method without a deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ < kStarted) {
      NETSDK_LOGE(kEng, "Engine is off working, state=%d", static_cast<int>(state_));
      return;
    }
  }
  if (!msg) {
    NETSDK_LOGE(kEng, "Msg is null");
    return;
  }
  const std::string tag = msg->tag;
  const char* t = tag.c_str();
  std::string u;
  switch (msg->id) {
    case kMsgTransportStatistic:
      // Kept until the next media statistics event, which carries these numbers to the
      // application.
      trans_stats_ = static_cast<TransportStatisticMsg*>(msg)->stats;
      break;
    case kMsgTransportEvent: {
      auto* m = static_cast<TransportEventMsg*>(msg);
      bool flag;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // `flag` keeps the value from before the event for the log line. A transport-ready event
        // ends the switch from UDP to TCP, and other events leave it in progress.
        flag = udp_switching_tcp_;
        if (flag && m->event.evt == kNetEventTransportReady) udp_switching_tcp_ = false;
      }
      NETSDK_LOGW(t, "[n_eng][event] recv trans event, udp_switcing_tcp=%d, %s", flag ? 1 : 0,
                  m->event.ToString().c_str());
      if (callback_) {
        // Logs a callback that takes more than 100 ms, since that time is lost to signaling on the
        // same thread.
        TimeCost cost("[n_eng][event] cb cost for trans event", 100, tag);
        callback_->OnMediaEvents(m->event);
      }
      break;
    }
    case kMsgTransportNotRecvData:
      if (callback_) {
        TimeCost cost("[n_eng][event] cb cost for trans event", 100, tag);
        callback_->OnMediaEvents(static_cast<TransportNotRecvDataMsg*>(msg)->event);
      }
      break;
    case kMsgSignalingSubResult: {
      auto* m = static_cast<SignalingSubResult*>(msg);
      NETSDK_LOGI(t, "[n_eng][event] netsdk engine sub result %d url %s", m->result, Url(m->param.url, &u));
      OnSubscribe(m);
      break;
    }
    case kMsgSignalingPubResult: {
      auto* m = static_cast<SignalingPubResult*>(msg);
      NETSDK_LOGI(t, "[n_eng][event] netsdk engine pub result %d url %s", m->result, Url(m->param.url, &u));
      OnPublish(m);
      break;
    }
    case kMsgSignalingUnsubResult: {
      auto* m = static_cast<SignalingUnsubResult*>(msg);
      NETSDK_LOGI(t, "[n_eng][event] netsdk engine unsub result %d url %s", m->result, Url(m->url, &u));
      OnUnSubscribe(m);
      break;
    }
    case kMsgSignalingUnpubResult: {
      auto* m = static_cast<SignalingUnpubResult*>(msg);
      NETSDK_LOGI(t, "[n_eng][event] netsdk engine unpub result %d url %s", m->result, Url(m->url, &u));
      OnUnPublish(m);
      break;
    }
    case kMsgSignalingCallback:
      OnSignalingCallback(static_cast<SignalingCallbackMsg*>(msg));
      break;
    case kMsgSignalingSubUpdateResult:
      OnSubscribeUpdate(static_cast<SignalingSubUpdateResult*>(msg));
      break;
    case kMsgSignalingPubUpdateResult:
      OnPublishUpdate(static_cast<SignalingPubUpdateResult*>(msg));
      break;
    case kMsgSignalingMobilityResult:
      OnMobility(static_cast<SignalingMobilityResult*>(msg));
      break;
    case kMsgSignalingSlbIpChange:
      OnRemoteIpChange(static_cast<SignalingSlbIpChangeMsg*>(msg));
      break;
    case kMsgSignalingStatistic:
      signal_stats_ = static_cast<SignalingStatisticMsg*>(msg)->stats;
      break;
    case kMsgQosNetChange:
      OnNetworkDetection(static_cast<QosNetChangeMsg*>(msg));
      break;
    case kMsgDnsResult:
      OnDnsResult(static_cast<DnsResultMsg*>(msg));
      break;
    case kMsgEngineResetCallBack:
      OnResetCallBack(static_cast<EngineResetCallBackMsg*>(msg));
      break;
    case kMsgByteData: {
      auto* m = static_cast<ByteDataMsg*>(msg);
      // Forwards a new message to transport rather than the received one. The fields are copied
      // one by one, so a field added to ByteDataMsg has to be added here too.
      auto* copy = new ByteDataMsg(m->buffer.get());
      copy->tag = m->tag;
      copy->signaling = m->signaling;
      copy->rtcp = m->rtcp;
      copy->encrypt = m->encrypt;
      copy->sender_flag = m->sender_flag;
      copy->disconnect = m->disconnect;
      PostMsg(copy, transport_->addr());
      break;
    }
    case kMsgRtp:
    case kMsgRtcp:
      NETSDK_LOGD(t, "[n_eng] rtp/rtcp msg, id=%d", msg->id);
      break;
    case kMsgVideoPacket: {
      auto* m = static_cast<VideoPacketMsg*>(msg);
      if (video_callback_) video_callback_->OnReceive(m->stream_id, m->track_label, m->ssrc, m->packet);
      break;
    }
    case kMsgAudioPacket: {
      auto* m = static_cast<AudioPacketMsg*>(msg);
      if (audio_callback_) audio_callback_->OnReceive(m->stream_id, m->track_label, m->ssrc, m->packet);
      break;
    }
    case kMsgMediaCodecEvent: {
      auto* m = static_cast<MediaCodecEventMsg*>(msg);
      if (!m->event) {
        NETSDK_LOGW(t, "Receive media codec event is NULL");
        break;
      }
      NETSDK_LOGD(t, "[n_eng][event] Receive media codec event , type is %d", m->event->evt);
      if (callback_) {
        TimeCost cost("[n_eng][event] cb cost for media codec", 100, tag);
        callback_->OnMediaEvents(*m->event);
      }
      break;
    }
    case kMsgMediaStreamEvent: {
      auto* m = static_cast<MediaStreamEventMsg*>(msg);
      if (!m->event) {
        NETSDK_LOGW(t, "Receive media stream event is NULL");
        break;
      }
      if (callback_) {
        NETSDK_LOGD(t, "[n_eng][event] Receive media stream event , type is %d track_id is %s", m->event->evt,
                    m->event->track.c_str());
        TimeCost cost("cb cost for media stream", 100, tag);
        callback_->OnMediaEvents(*m->event);
      }
      // Looked up after the callback, so a stream that the callback removed is simply not found.
      // The lock covers just the insertion of the track.
      if (StreamInfoRef info = streams_.FindStreamInfoByUrl(m->event->url)) {
        std::lock_guard<std::mutex> lock(mu_);
        info->track_ids.insert(m->event->track);
      }
      break;
    }
    case kMsgMediaStatsEvent: {
      auto* m = static_cast<MediaStatsEventMsg*>(msg);
      if (!m->event) {
        NETSDK_LOGW(t, "Receive media stats event is NULL");
        break;
      }
      NETSDK_LOGD(t, "Receive media stats event , type is %d", m->event->evt);
      // Statistics events leave here with the transport and signaling numbers last reported, which
      // may be older than the event's own. Events of another type pass through unchanged.
      if (auto* stats = dynamic_cast<NetStats*>(m->event.get())) {
        stats->trb = trans_stats_.trb;
        stats->trp = trans_stats_.trp;
        stats->tsb = trans_stats_.tsb;
        stats->tsp = trans_stats_.tsp;
        stats->tsf = trans_stats_.tsf;
        stats->prb = trans_stats_.prb;
        stats->prp = trans_stats_.prp;
        stats->psb = trans_stats_.psb;
        stats->psp = trans_stats_.psp;
        stats->psf = trans_stats_.psf;
        stats->signaling = signal_stats_;
      }
      if (callback_) {
        TimeCost cost("[n_eng][event] cb cost for media stats", 100, tag);
        callback_->OnMediaEvents(*m->event);
      }
      break;
    }
    default:
      NETSDK_LOGE(t, "[n_eng][event] invalid msgid for netsdk engine, msgId=%d", msg->id);
      break;
  }
}

// Runs on each timer tick: it drives the DNS time-out check while a lookup is pending and, once
// per kThreadStatsIntervalMs, reports dropped media messages. Start and ClearConnection set the
// last report time to 0, which brings the next report forward.
void NetsdkEngine::OnTime() {
  bool resolving;
  {
    std::lock_guard<std::mutex> lock(mu_);
    resolving = state_ == kResolving;
  }
  // The resolution plugin has no thread of its own: its time-out check runs
  // on these ticks while a lookup is pending.
  if (resolving) PostMsg(new DnsTimeCheckMsg, dns_->addr());

  const int64_t now = MirelNowMs();
  if (now - last_thread_stats_ms_.load() < kThreadStatsIntervalMs) return;
  last_thread_stats_ms_ = now;
  // The watcher counts dropped media messages: the event reports this
  // engine's drops and leaves other engines' for them.
  const PluginThreadWatcher::DropCounts counts = PluginThreadWatcher::Instance().TakeDropCounts(engine_name_);
  ThreadWorkEvent event;
  for (const auto& [thread, plugins] : counts) {
    for (const auto& [plugin, n] : plugins) {
      // The check on `n` matters because threads[thread] creates an entry on access. Skipping zero
      // counts keeps the map empty when nothing was dropped, and the test below relies on that to
      // send no event.
      if (n > 0) event.threads[thread].emplace_back(plugin, static_cast<int64_t>(n));
    }
  }
  if (!callback_ || event.threads.empty()) return;
  {
    TimeCost cost("[n_eng][event] cb cost for thread stats", 100);
    callback_->OnMediaEvents(event);
  }
  // The text is passed as an argument, not as the format, so a percent sign in a thread or plugin
  // name is printed as it stands.
  NETSDK_LOGI(kEng, "%s", ("engine_stats:" + event.ToString()).c_str());
}

// QoS receives the whole configuration, signaling just the client role. A return of 0 means the
// messages were posted, not that the plugins have applied them.
int32_t NetsdkEngine::SetUserConfig(const ZenoNetUserConfig& config) {
  NETSDK_LOGI(kEng, "[n_eng][inf]set user config type=%d, client role=%d", static_cast<int>(config.type),
              static_cast<int>(config.client_role));
  if (int32_t s = state(); s < kStarted) {
    NETSDK_LOGE(kEng, "Engine is off working, state=%d", static_cast<int>(s));
    return -1;
  }
  PostMsg(new QosUserConfigMsg(config), qos_->addr());
  // Shifts the role by one so that 0 can stand for any other value: 0 becomes 1, 1 becomes 2, and
  // a role of 5 becomes 0.
  const uint8_t role = config.client_role == 0 ? 1 : config.client_role == 1 ? 2 : 0;
  PostMsg(new SignalingClientRoleMsg(role), signaling_->addr());
  return 0;
}

// Hands the packet to this engine's own video callback, on the calling thread and without passing
// through a queue or transport. It is dropped with a log line when the engine is not running or
// the packet is null, and silently when there is no callback. SendAudioPacket does the same for
// audio.
void NetsdkEngine::SendVideoPacket(int32_t stream_id, const std::string& track_label, uint32_t ssrc,
                                   const rtc::scoped_refptr<VideoPacket>& packet) {
  if (int32_t s = state(); s < kStarted) {
    NETSDK_LOGE(kEng, "Engine is off working, state=%d", static_cast<int>(s));
    return;
  }
  if (!packet) {
    NETSDK_LOGE(kEng, "Packet is null, stream_id=%d, ssrc=%d", stream_id, static_cast<int>(ssrc));
    return;
  }
  if (video_callback_) video_callback_->OnReceive(stream_id, track_label, ssrc, packet);
}

void NetsdkEngine::SendAudioPacket(int32_t stream_id, const std::string& track_label, uint32_t ssrc,
                                   const rtc::scoped_refptr<AudioPacket>& packet) {
  if (int32_t s = state(); s < kStarted) {
    NETSDK_LOGE(kEng, "Engine is off working, state=%d", static_cast<int>(s));
    return;
  }
  if (!packet) {
    NETSDK_LOGE(kEng, "Packet is null, stream_id=%d, ssrc=%d", stream_id, static_cast<int>(ssrc));
    return;
  }
  if (audio_callback_) audio_callback_->OnReceive(stream_id, track_label, ssrc, packet);
}

}  // namespace mirel
