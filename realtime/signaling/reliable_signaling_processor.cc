/*
 * Sends signaling commands through the reliable layer and reports those left without a final
 * answer in time. SendSignaling records a command under a new message id; SendMessage builds its
 * bytes and gives them to reliable_, whose callbacks put data out through
 * SendDataForSignalReliable and post resend timers through SendMsgDelayedMs. Incoming bytes enter
 * reliable_ in OnReceiveData and reach codec_ through OnRecvData. OnTimer has to be called
 * regularly, since it drives both the resend list and the response time-outs.
 */
#include "realtime/signaling/reliable_signaling_processor.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/redact_url.h"
#include "realtime/signaling/signaling_contents.h"

namespace mirel {

namespace {
constexpr const char* kTag = "[relsig]";
constexpr size_t kPacketCapacity = 4096;
}  // namespace

// The layer gets this object as both data callback and timer handler. reliable_ is declared after
// sent_records_ and timeouts_, so both containers exist before it is built and until it is
// destroyed; keep that order.
ReliableSignalingProcessor::ReliableSignalingProcessor(uint32_t stream_mode)
    : SignalingProcessor(stream_mode), reliable_(this, this) {}

ReliableSignalingProcessor::~ReliableSignalingProcessor() = default;

void ReliableSignalingProcessor::Reset() {
  NETSDK_LOGI(kTag, "reliable signal reset, timeout_msgs=%zu message_sent_record=%zu", timeouts_.size(),
              sent_records_.size());
  SignalingProcessor::Reset();
  join_info_ = JoinInfo();
  // The layer is reset while the timer list and the sequence map still hold their entries, so a
  // RemoveMsg call made from there finds its message; the clears then drop what is left.
  reliable_.Reset();
  timeouts_.clear();
  sent_records_.clear();
}

uint32_t ReliableSignalingProcessor::OnReceiveData(const ByteDataMsg* message) {
  if (!message || !message->buffer || message->buffer->size() == 0) return static_cast<uint32_t>(-1);
  last_alive_ms_ = MirelNowMs();
  reliable_.OnReceiveData(message->buffer->data(), message->buffer->size());
  return 0;
}

// Returns 0 when the buffer cannot be allocated or no message can be built, otherwise the layer's
// own result. The buffer is freed right after the call, so the pointer cannot be kept for a
// resend.
int ReliableSignalingProcessor::SendMessage(const SignalingCommand& command, const std::string& tag, bool reliable,
                                            bool repeat) {
  NETSDK_LOGD(kTag, "ReliableSignalingProcessor SendMessage");
  auto* data = static_cast<uint8_t*>(std::malloc(kPacketCapacity));
  if (!data) return 0;
  vorn::RtcpAppOutMessage m;
  m.msg_id = command.msg_id;
  m.ssrc = command.ssrc;
  m.type = command.sub_type;
  m.kind = command.kind;
  m.param = command.param;
  const size_t n = codec_.BuildMessage(m, data, kPacketCapacity, 3);
  if (n == 0) {
    std::free(data);
    return 0;
  }
  const int r = reliable_.SendMsgForReliable(data, n, reliable, 0, tag, command.msg_id, repeat);
  std::free(data);
  return r;
}

bool ReliableSignalingProcessor::SendSignaling(uint32_t sig_type, const std::string& url,
                                               std::shared_ptr<vorn::RtcpAppParam> extra, uint32_t sub_type,
                                               const std::string& trace_id, bool reliable, bool callback) {
  if (!SignalingProcessor::SendSignaling(sig_type, url, extra, sub_type, trace_id, reliable, callback)) return false;
  SignalingRecord r;
  r.trace_id = trace_id;
  r.sig_type = sig_type;
  r.create_time_ms = MirelNowMs();
  r.url = url;
  r.extra = std::move(extra);
  r.sub_type = sub_type;
  r.need_callback = callback;
  if ((sig_type == kSigSubscribe && sub_type == vorn::kRtcpAppSub) ||
      (sig_type == kSigPublish && sub_type == vorn::kRtcpAppPub)) {
    // Only a subscribe or publish can take these two one-shot marks. r.first selects the connect
    // time-out and the first-time-out result in OnTimeOutMessage; r.first_temp_response makes
    // SendDataForSignalReliable ask for a connection.
    if (first_command_) {
      first_command_ = false;
      r.first = true;
    }
    // The connection-creating message of the session.
    if (first_temp_response_) {
      first_temp_response_ = false;
      r.first_temp_response = true;
    }
  }
  const uint16_t id = NextMsgId();
  r.msg_id = id;
  // Saved before SendCommand, because sending can lead to SendDataForSignalReliable and
  // SendMsgDelayedMs, which both look the id up in sent_table_.
  SaveSentRecord(id, r);
  if (sig_type == kSigNwrf && mobility_.start_time_ms != 0) mobility_.nonces[id] = mobility_.nonce;
  if (sig_type != kSigNotify)
    NETSDK_LOGI(kTag, "sig_type=%s sub_type=%s msgid=%d reliable=%d callback=%d url=%s", SigTypeName(sig_type),
                SubTypeName(sub_type), id, reliable ? 1 : 0, callback ? 1 : 0, RedactUrl(url).c_str());
  SendCommand(sub_type, id, r.extra.get(), trace_id, reliable);
  return true;
}

void ReliableSignalingProcessor::OnTimer() {
  SignalingProcessor::OnTimer();
  const int64_t now = MirelNowMs();
  // The list is sorted by fire time, so the loop ends at the first entry that is not due. The time
  // is read once: a resend posted from inside the loop with a positive delay falls after it and
  // waits for a later tick.
  while (!timeouts_.empty() && timeouts_.front()->fire_time_ms <= now) {
    // This reference keeps the message alive after pop_front drops the one held by the list.
    rtc::scoped_refptr<ReliableSignalingTimeoutMsg> msg = timeouts_.front();
    timeouts_.pop_front();
    if (callback_) callback_->OnResend();
    auto it = sent_table_.find(msg->msg_id);
    if (it != sent_table_.end()) ++it->second.send_count;
    reliable_.TransactionTimeout(msg->sn, msg->msg_id);
  }
  // The ids are collected first and looked up again, because a time-out can send a STOP, which
  // adds a record, and run callbacks while the table would otherwise be walked.
  std::vector<uint16_t> ids;
  for (const auto& [id, r] : sent_table_)
    if (!r.timed_out) ids.push_back(id);
  for (uint16_t id : ids) {
    auto it = sent_table_.find(id);
    if (it != sent_table_.end() && !it->second.timed_out) OnTimeOutMessage(&it->second);
  }
}

// Ends one record when its limit is reached. With a limit of 4000 ms and a command created at
// 10000, a tick at 13999 does nothing and one at 14000 ends it. Without a config no limit is
// known, and the record stays open for a later tick.
void ReliableSignalingProcessor::OnTimeOutMessage(SignalingRecord* record) {
  const SignalConfig* config = callback_ ? callback_->GetSignalConfig() : nullptr;
  if (!config) return;
  const int64_t now = MirelNowMs();
  const int64_t elapsed = now - record->create_time_ms;
  int64_t limit;
  if (record->first) {
    limit = config->sfu_connect_timeout;
  } else if (record->sig_type >= kSigNotify) {
    // Types from kSigNotify up have no limit here: they are closed at the first check, without a
    // log line or a report.
    record->timed_out = true;
    return;
  } else {
    limit = config->signal_response_timeout;
  }
  if (elapsed < limit) return;
  record->timed_out = true;
  NETSDK_LOGW(kTag, "timeout process, state=%d sn=%u msgid=%u timeout=%lld sigtype=%d sendcnt=%d url=%s", state_,
              record->trans_sn, record->msg_id, static_cast<long long>(limit), record->sig_type, record->send_count,
              RedactUrl(record->url).c_str());
  if (record->sig_type > kSigUnpublish) return;
  record->need_callback = false;
  // Copy what the report needs: sending the STOP adds to the sent table.
  const SignalingRecord r = *record;
  const SignalCommonStatus status(r.create_time_ms, now, elapsed, static_cast<int32_t>(r.send_count));
  const std::string url = RedactUrl(r.url);
  switch (r.sig_type) {
    case kSigSubscribe:
    case kSigPublish: {
      const bool pub = r.sig_type == kSigPublish;
      NETSDK_LOGW(kTag,
                  pub ? "pub timeout, msgid=%u sigtype=%d signal_cost_time=%lld sendcnt=%d url=%s"
                      : "sub timeout, msgid=%u sigtype=%d signal_cost_time=%lld sendcnt=%d url=%s",
                  r.msg_id, r.sig_type, static_cast<long long>(elapsed), r.send_count, url.c_str());
      auto stop = std::make_shared<vorn::RtcpAppStopParam>();
      stop->url = r.url;
      // The STOP goes out under the opposite signal type, with a record and message id of its own,
      // and asks for no callback. From here on only the copy r is used.
      SendSignaling(pub ? kSigUnpublish : kSigUnsubscribe, r.url, stop, vorn::kRtcpAppStop, r.trace_id, true, false);
      if (!callback_) {
        NETSDK_LOGW(kTag, pub ? "pub timeout, skip callback" : "sub timeout, skip callback");
        return;
      }
      int32_t result = kSignalingTimeout;
      if (r.first) {
        result = kSignalingFirstTimeout;
        NETSDK_LOGW(kTag, "first response timeout, msgid=%u sigtype=%d url=%s", r.msg_id, r.sig_type, url.c_str());
      }
      StreamParam param;
      param.url = r.url;
      const std::vector<RtpHeaderExtension> none;
      if (pub)
        callback_->OnPublishResult(param, result, none, none, r.trace_id, status);
      else
        callback_->OnSubscribeResult(param, result, none, none, r.trace_id, status);
      break;
    }
    case kSigSubscribeUpdate:
    case kSigPublishUpdate: {
      NETSDK_LOGW(kTag, "sig timeout, msgid=%u sigtype=%d signal_cost_time=%lld sendcnt=%d url=%s", r.msg_id,
                  r.sig_type, static_cast<long long>(elapsed), r.send_count, url.c_str());
      if (!callback_) {
        NETSDK_LOGW(kTag, "sig timeout, skip callback");
        return;
      }
      StreamParam param;
      param.url = r.url;
      param.trace_id = r.trace_id;
      if (r.sig_type == kSigSubscribeUpdate)
        callback_->OnSubscribeUpdate(param, kSignalingTimeout, r.trace_id, status);
      else
        callback_->OnPublishUpdate(param, kSignalingTimeout, r.trace_id, status);
      break;
    }
    default:
      break;
  }
}

void ReliableSignalingProcessor::ReceiveJoinInfo(const JoinInfo& info) {
  NETSDK_LOGI(kTag, "reliable signaling receive join info");
  join_info_ = info;
}

void ReliableSignalingProcessor::OnMobility(const std::string& nonce) {
  NETSDK_LOGI(kTag, "Receive WanIpPortSwitched, stream_mode_=%d server_type=%d stat=%d nonce2=%s history_nonce=%s",
              stream_mode_, server_type_, state_, nonce.c_str(), last_mobility_nonce_.c_str());
  // A switch is ignored outside the connected state. An empty nonce ends in the refresh-failed
  // error; any other is only remembered here.
  if (state_ != kSignalingConnected) return;
  if (nonce.empty()) {
    NETSDK_LOGW(kTag, "Mobility failed, stat=%d nonce2=%s history_nonce=%s", state_, nonce.c_str(),
                last_mobility_nonce_.c_str());
    HandleSignalingError(kSigErrorRefreshFailed);
    return;
  }
  if (nonce != last_mobility_nonce_) last_mobility_nonce_ = nonce;
}

int ReliableSignalingProcessor::SendDataForSignalReliable(const uint8_t* data, size_t length, int /*channel*/,
                                                          const std::string& /*tag*/, uint16_t msg_id) {
  rtc::scoped_refptr<avbase::Buffer> buffer = CopyToBuffer(data, length);
  if (!buffer) return -1;
  bool create_connect = false;
  auto it = sent_table_.find(msg_id);
  // The mark stays on the record, so a resend of the connection-creating message asks for the
  // connection again.
  if (it != sent_table_.end() && it->second.first_temp_response) {
    create_connect = true;
    NETSDK_LOGI(kTag, "create_connect_msg msgid is %d", msg_id);
  }
  if (!callback_) {
    NETSDK_LOGE(kTag, "Send message failed");
    return -1;
  }
  callback_->OnSendByteData(buffer, create_connect);
  return 0;
}

void ReliableSignalingProcessor::OnRecvData(const uint8_t* data, size_t length) { codec_.ReceiveData(data, length); }

void ReliableSignalingProcessor::OnAck(uint16_t sn) {
  if (callback_) callback_->OnAckedSn(sn);
}

void ReliableSignalingProcessor::SendMsgDelayedMs(ReliableSignalingTimeoutMsg* msg, int64_t delay_ms) {
  if (!msg) return;
  const int64_t now = MirelNowMs();
  msg->fire_time_ms = now + delay_ms;
  // Searches from the back and stops at an equal or earlier time, so ties keep their posting
  // order: with 100, 200, 200 in the list, a new 200 goes last and a new 150 goes right after 100.
  auto pos = timeouts_.end();
  while (pos != timeouts_.begin()) {
    auto prev = std::prev(pos);
    if ((*prev)->fire_time_ms <= msg->fire_time_ms) break;
    pos = prev;
  }
  timeouts_.insert(pos, rtc::scoped_refptr<ReliableSignalingTimeoutMsg>(msg));
  // While a sequence number has a record, posting it again for a resend changes nothing, so
  // first_send_ms keeps the time of the first post. A message id without an entry in sent_table_
  // gets its timer but no record.
  if (sent_records_.count(msg->sn)) return;
  auto it = sent_table_.find(msg->msg_id);
  if (it == sent_table_.end()) return;
  it->second.trans_sn = msg->sn;
  NETSDK_LOGI(kTag, "save sent record: sn=%u msgid=%u sigtype=%d url=%s", msg->sn, msg->msg_id, it->second.sig_type,
              RedactUrl(it->second.url).c_str());
  sent_records_[msg->sn] = SentRecord{msg->msg_id, now};
}

void ReliableSignalingProcessor::RemoveMsg(ReliableSignalingTimeoutMsg* msg) {
  if (!msg) return;
  // Holds the message while its list entries are erased: the list may own the last reference, and
  // msg->sn is still read afterwards.
  const rtc::scoped_refptr<ReliableSignalingTimeoutMsg> keep(msg);
  for (auto it = timeouts_.begin(); it != timeouts_.end();) {
    if (it->get() == msg)
      it = timeouts_.erase(it);
    else
      ++it;
  }
  auto it = sent_records_.find(msg->sn);
  if (it != sent_records_.end()) {
    NETSDK_LOGI(kTag, "remove acked record: sn=%u msgid=%u", msg->sn, it->second.msg_id);
    sent_records_.erase(it);
  }
}

}  // namespace mirel
