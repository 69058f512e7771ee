/*
 * Bridges message passing and the signaling client: incoming messages become calls on the client,
 * and the client's callbacks become new messages. OnProcessMsg chooses the call by message id;
 * results and notices go to event_addr(), while packets for the wire go to transport_addr_. Along
 * the way, four counters track packets sent, acknowledged, resent and received. Each of these
 * events also calls CheckStatistics, which posts a summary at most once per interval, so no
 * summary appears while signaling is idle. Reset clears the counters together with the client's
 * state.
 */
#include "realtime/signaling/signaling_plugin.h"

#include <sstream>

#include "realtime/sdk/common/netsdk_logger.h"

namespace mirel {

namespace {
constexpr const char* kTag = "[n_sig]";

// Fills the fields shared by the publish and subscribe results and their updates. The trace id
// goes into `tag`, the same field from which requests take the tag they pass to the client.
// Callers with header extensions add them before posting.
template <class T>
T* MakeStreamResult(const StreamParam& param, int32_t code, const std::string& trace_id,
                    const SignalCommonStatus& status) {
  auto* m = new T;
  m->param = param;
  m->result = code;
  m->tag = trace_id;
  m->status = status;
  return m;
}

// Counterpart for results that identify the stream by url alone, which is why T needs a `url`
// member instead of `param`.
template <class T>
T* MakeUrlResult(const std::string& url, int32_t code, const std::string& trace_id, const SignalCommonStatus& status) {
  auto* m = new T;
  m->url = url;
  m->result = code;
  m->tag = trace_id;
  m->status = status;
  return m;
}
}  // namespace

// Produces a single log line, for example "sig_stats:period[sc=3 ac=2 rtc=0 rc=4], total[sc=12
// ac=11 rtc=1 rc=20]".
std::string SignalingStatsText(const SignalingStatistic& s) {
  std::ostringstream out;
  out << "sig_stats:" << "period[sc=" << s.period_sc << " ac=" << s.period_ac << " rtc=" << s.period_rtc
      << " rc=" << s.period_rc << "], total[sc=" << s.total_sc << " ac=" << s.total_ac << " rtc=" << s.total_rtc
      << " rc=" << s.total_rc << "]";
  return out.str();
}

SignalingPlugin::SignalingPlugin(uint32_t signaling_mode) : client_(std::make_unique<VornSignaling>(signaling_mode)) {
  SetName("SignalingPlugin");
  // The client gets a plain pointer to this plugin. That holds because the plugin owns the client
  // and destroys it in its own destructor.
  client_->SetCallback(this);
}

SignalingPlugin::~SignalingPlugin() {
  NETSDK_LOGI(kTag, "destroy plugin=%s", addr().name.c_str());
  // Destroys the client while the plugin's other members still exist, in case it calls back on its
  // way out. unique_ptr clears itself before deleting, so CheckStatistics would then see a null
  // client_ and return.
  client_.reset();
}

void SignalingPlugin::OnTime() {
  if (client_) client_->OnTimer();
}

// The id alone decides the static_cast, so a sender must pair each id with its matching message
// type; a mismatch is not detected here. client_ is used without a check because it is set in the
// constructor and released only in the destructor.
void SignalingPlugin::OnProcessMsg(Msg* msg) {
  if (!msg) {
    NETSDK_LOGW(kTag, "invalid msg");
    return;
  }
  switch (msg->id) {
    // Accepted and ignored, which keeps this id out of the warning in the default branch.
    case 2:
      break;
    case kMsgPluginReset:
      Reset();
      break;
    case kMsgTransportStatistic:
      client_->OnTransportStatistic(static_cast<TransportStatisticMsg*>(msg));
      break;
    case kMsgSignalingDisconnect:
      client_->Disconnect();
      break;
    case kMsgJoinInfo:
      client_->OnJoinInfo(static_cast<JoinInfoMsg*>(msg));
      break;
    case kMsgSignalingConfig: {
      const SignalConfig& c = static_cast<SignalingConfigMsg*>(msg)->config;
      client_->RegisterConfig(c.heartbeat_response_timeout, c.heartbeat_retransmission_interval,
                              c.heartbeat_warn_interval, c.sfu_connect_timeout, c.signal_response_timeout,
                              c.signal_retransmission_interval, c.netsdk_switch_ws_support,
                              c.netsdk_switch_ws_tcp_timeout);
      break;
    }
    case kMsgSignalingClientRole:
      client_->SetClientRole(static_cast<SignalingClientRoleMsg*>(msg)->role);
      break;
    case kMsgByteData: {
      auto* m = static_cast<ByteDataMsg*>(msg);
      // Only packets marked as signaling count as received, but the client is given the others
      // too.
      if (m->signaling) {
        ++rc_.total;
        CheckStatistics();
      }
      client_->OnReceiveData(m);
      break;
    }
    case kMsgNotifySend:
      client_->SendRtcpNotify(static_cast<NotifySendMsg*>(msg));
      break;
    case kMsgStreamSub:
      client_->Subscribe(static_cast<StreamMsgBase*>(msg), msg->tag);
      break;
    case kMsgStreamPub:
      client_->Publish(static_cast<StreamMsgBase*>(msg), msg->tag);
      break;
    case kMsgStreamSubUpdate:
      client_->SubscribeUpdate(static_cast<StreamSubUpdateMsg*>(msg), msg->tag);
      break;
    case kMsgStreamPubUpdate:
      client_->PublishUpdate(static_cast<StreamPubUpdateMsg*>(msg), msg->tag);
      break;
    // Stopping a stream needs just its url, so these two cases read UrlMsgBase where the start
    // requests read StreamMsgBase.
    case kMsgStreamUnsub:
      client_->Unsubscribe(static_cast<UrlMsgBase*>(msg)->url, msg->tag);
      break;
    case kMsgStreamUnpub:
      client_->Unpublish(static_cast<UrlMsgBase*>(msg)->url, msg->tag);
      break;
    default:
      NETSDK_LOGW(kTag, "invalid msgId=%d", msg->id);
      break;
  }
}

void SignalingPlugin::Reset() {
  NETSDK_LOGI(kTag, "signali plug reset, handler=%p", static_cast<void*>(client_.get()));
  sc_.Reset();
  ac_.Reset();
  rtc_.Reset();
  rc_.Reset();
  if (client_) client_->Reset();
  last_stats_ms_ = 0;
  // Has to be cleared along with ac_: if it stayed at 50, acknowledgements numbered 0 to 50 would
  // add nothing after the reset. The value -1 makes number 0 count as one packet.
  highest_acked_ = -1;
}

void SignalingPlugin::OnSubscribeResult(const StreamParam& param, int32_t code,
                                        const std::vector<RtpHeaderExtension>& audio_exts,
                                        const std::vector<RtpHeaderExtension>& video_exts,
                                        const std::string& trace_id, const SignalCommonStatus& status) {
  NETSDK_LOGI(kTag, "SignalingPlugin::OnSubResult code=%d", code);
  param.PrintWithTitle("Signaling OnSub", trace_id);
  // The extension lists are not part of the shared helper, so they are added here; the message is
  // complete before PostMsg and is not touched afterwards.
  auto* m = MakeStreamResult<SignalingSubResult>(param, code, trace_id, status);
  m->audio_exts = audio_exts;
  m->video_exts = video_exts;
  PostMsg(m, event_addr());
}

void SignalingPlugin::OnPublishResult(const StreamParam& param, int32_t code,
                                      const std::vector<RtpHeaderExtension>& audio_exts,
                                      const std::vector<RtpHeaderExtension>& video_exts, const std::string& trace_id,
                                      const SignalCommonStatus& status) {
  NETSDK_LOGI(kTag, "SignalingPlugin::OnPubResult code=%d", code);
  param.PrintWithTitle("Signaling OnPub", trace_id);
  auto* m = MakeStreamResult<SignalingPubResult>(param, code, trace_id, status);
  m->audio_exts = audio_exts;
  m->video_exts = video_exts;
  PostMsg(m, event_addr());
}

void SignalingPlugin::OnSubscribeUpdate(const StreamParam& param, int32_t code, const std::string& trace_id,
                                        const SignalCommonStatus& status) {
  NETSDK_LOGI(kTag, "SignalingPlugin::OnSubUpdate, code=%d", code);
  param.PrintWithTitle("Signaling OnSubUpdate", trace_id);
  PostMsg(MakeStreamResult<SignalingSubUpdateResult>(param, code, trace_id, status), event_addr());
}

void SignalingPlugin::OnPublishUpdate(const StreamParam& param, int32_t code, const std::string& trace_id,
                                      const SignalCommonStatus& status) {
  NETSDK_LOGI(kTag, "SignalingPlugin::OnPubUpdate, code=%d", code);
  param.PrintWithTitle("Signaling OnPubUpdate", trace_id);
  PostMsg(MakeStreamResult<SignalingPubUpdateResult>(param, code, trace_id, status), event_addr());
}

void SignalingPlugin::OnUnsubscribe(const std::string& url, int32_t code, const std::string& trace_id,
                                    const SignalCommonStatus& status) {
  NETSDK_LOGI(kTag, "SignalingPlugin::OnUnsub");
  PostMsg(MakeUrlResult<SignalingUnsubResult>(url, code, trace_id, status), event_addr());
}

void SignalingPlugin::OnUnpublish(const std::string& url, int32_t code, const std::string& trace_id,
                                  const SignalCommonStatus& status) {
  NETSDK_LOGI(kTag, "SignalingPlugin::OnUnpub");
  PostMsg(MakeUrlResult<SignalingUnpubResult>(url, code, trace_id, status), event_addr());
}

void SignalingPlugin::OnMessage(const std::string& url, uint32_t code, const uint8_t* data, int64_t size,
                                int64_t param1, int64_t param2, const std::string& text) {
  NETSDK_LOGI(kTag, "SignalingPlugin::OnMessage code %d param1 %lld param2 %lld", code,
              static_cast<long long>(param1), static_cast<long long>(param2));
  // Shares its message type with the QoS and first-temporary-response notices, so the receiver has
  // to go by `code` to know which fields are filled.
  auto* m = new SignalingCallbackMsg;
  m->url = url;
  m->code = code;
  m->SetData(data, size);
  m->text = text;
  m->param1 = param1;
  m->param2 = param2;
  PostMsg(m, event_addr());
}

int SignalingPlugin::OnSendByteData(rtc::scoped_refptr<avbase::Buffer> packet, bool create_connect) {
  if (!packet) return -1;
  NETSDK_LOGD(kTag, "SignalingPlugin::OnSendByteData len buffer %d", static_cast<int>(packet->size()));
  auto* m = new ByteDataMsg(packet.get());
  m->signaling = 1;
  m->rtcp = 1;  // the marker byte after the signaling marker
  m->encrypt = 1;
  m->sender_flag = create_connect ? 1 : 0;
  // The low five bits of an RTCP APP packet's first byte are its subtype; 0x85, for instance,
  // gives 5. An empty packet gets 0xFF, which five bits cannot produce, so it matches neither
  // special case and stays encrypted.
  const uint8_t subtype = packet->size() > 0 ? (packet->data()[0] & 0x1F) : 0xFF;
  if (subtype == vorn::kRtcpAppNwrf) {
    NETSDK_LOGI(kTag, "rtcpapp is unencrypted, subtype=%d", subtype);
    m->encrypt = 0;
  } else if (subtype == vorn::kRtcpAppDisc) {
    // Marks the message for the transport as a disconnect and as not media; encryption stays on,
    // unlike in the branch above.
    m->disconnect = 1;
    m->media = false;
    NETSDK_LOGI(kTag, "rtcpapp disconnect signal");
  }
  // Counts the packet before posting, so one whose post fails is still included in the total.
  ++sc_.total;
  CheckStatistics();
  const int r = PostMsg(m, transport_addr_);
  // Any failure from PostMsg reaches the client as -1, whatever its original code.
  return r == 0 ? 0 : static_cast<int>(static_cast<uint32_t>(-1));
}

void SignalingPlugin::OnReceiveRtpRtcp() {
  NETSDK_LOGW(kTag, "SignalingPlugin::OnReceiveRtpRtcp, unimplemented interface");
}

void SignalingPlugin::OnQosMessage(const std::string& url, int32_t code, rtc::scoped_refptr<QosMsgParamBase> record) {
  NETSDK_LOGI(kTag, "SignalingPlugin::OnQosMessage code %d", code);
  auto* m = new SignalingCallbackMsg;
  m->url = url;
  m->code = static_cast<uint32_t>(code);
  // The reference to the record is moved into the message, so it lives at least as long as the
  // message holds it.
  m->qos_param = std::move(record);
  PostMsg(m, event_addr());
}

void SignalingPlugin::OnFirstTempResponse() {
  auto* m = new SignalingCallbackMsg;
  m->code = kSigMsgFirstTempResponse;
  PostMsg(m, event_addr());
}

void SignalingPlugin::OnMobilityResult(const std::string& domain, const std::string& session_id,
                                       const std::string& nonce, const SignalCommonStatus& status) {
  auto* m = new SignalingMobilityResult;
  m->domain = domain;
  m->session_id = session_id;
  m->nonce = nonce;
  m->status = status;
  PostMsg(m, event_addr());
}

void SignalingPlugin::OnSlbIpChange(const std::string& ip, int32_t port) {
  auto* m = new SignalingSlbIpChangeMsg;
  m->ip = ip;
  m->port = port;
  PostMsg(m, event_addr());
}

void SignalingPlugin::OnAckedSn(int32_t sn) {
  if (sn > highest_acked_) {
    // Adds the whole distance from the highest number so far: going from 1 to 4 adds 3, as if 2
    // and 3 were acknowledged too. Repeated or older numbers add nothing. The 64-bit cast keeps
    // the subtraction from overflowing near the int32_t limit.
    ac_.total += static_cast<uint64_t>(static_cast<int64_t>(sn) - highest_acked_);
    highest_acked_ = sn;
  }
  CheckStatistics();
}

void SignalingPlugin::OnResend() {
  ++rtc_.total;
  CheckStatistics();
}

// Reads the running totals without touching the reported marks, so calling it does not shorten the
// next period. The counters are loaded one after another and may not belong to the same instant.
SignalingStatistic SignalingPlugin::Totals() const {
  SignalingStatistic s;
  s.total_sc = sc_.total.load();
  s.total_ac = ac_.total.load();
  s.total_rtc = rtc_.total.load();
  s.total_rc = rc_.total.load();
  return s;
}

void SignalingPlugin::CheckStatistics() {
  if (!client_) return;
  const int64_t now = MirelNowMs();
  // Limits summaries to one per kStatsIntervalMs. Events in between are not lost, since their
  // counts stay in the totals and show up in the next period.
  if (now - last_stats_ms_ < kStatsIntervalMs) return;
  last_stats_ms_ = now;
  SignalingStatistic s;
  // Reads the total once, then swaps it in as the new reported mark; the old mark gives the
  // period. With a total of 12 and a mark of 9, the period is 3 and the mark becomes 12. Using the
  // one loaded value for both leaves later increments to the next period.
  auto take = [](Counter& c, uint64_t* period, uint64_t* total) {
    *total = c.total.load();
    *period = *total - c.reported.exchange(*total);
  };
  take(sc_, &s.period_sc, &s.total_sc);
  take(ac_, &s.period_ac, &s.total_ac);
  take(rtc_, &s.period_rtc, &s.total_rtc);
  take(rc_, &s.period_rc, &s.total_rc);
  s.time_ms = now;
  auto* m = new SignalingStatisticMsg;
  m->stats = s;
  NETSDK_LOGI(kTag, "%s", SignalingStatsText(s).c_str());
  PostMsg(m, event_addr());
}

}  // namespace mirel
