/*
 * Sends signaling commands and repeats them until they are answered or expire. SendSignaling sends
 * a command and, if asked, adds it to the recorder. OnTimer then runs Process, which calls back
 * into OnSend for a resend and OnTimeOut for an expiry, while SignalingResponse and
 * StopSignalingResend end or pause the repeats. mu_ guards the recorder and is held during those
 * callbacks; as it is not recursive, code reached from them must not call a method here that locks
 * it.
 */
#include "realtime/signaling/recorder_signaling_processor.h"

#include <cstdlib>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/redact_url.h"
#include "realtime/signaling/signaling_contents.h"

namespace mirel {

namespace {
constexpr const char* kTag = "[n_sig]";
constexpr size_t kPacketCapacity = 4096;
}  // namespace

// Only the raw pointer is stored, so the callback must stay valid while the recorder uses it. With
// null, Process falls back to its default times.
void CommandRecorder::SetCallabck(CommandRecorderCallback* callback) {
  callback_ = callback;
  NETSDK_LOGI(kTag, "command recoder callback=%p", static_cast<void*>(callback));
}

// The caller gets a copy, so changing it does not affect the stored command. Pass null to test for
// presence only.
bool CommandRecorder::Find(uint32_t msg_id, SignalingRecord* out) const {
  for (const SignalingRecord& r : commands_) {
    if (r.msg_id == msg_id) {
      if (out) *out = r;
      return true;
    }
  }
  return false;
}

void CommandRecorder::Remove(uint32_t msg_id) {
  for (auto it = commands_.begin(); it != commands_.end(); ++it) {
    if (it->msg_id == msg_id) {
      commands_.erase(it);
      // The iterator is invalid after the erase, so the loop must end here.
      return;
    }
  }
}

// One pass over the commands: each is kept, resent or expired. The config pointer is fetched once
// and has to stay valid through the callbacks.
void CommandRecorder::Process() {
  const SignalConfig* config = callback_ ? callback_->GetConfig() : nullptr;
  const int64_t timeout = config ? config->signal_response_timeout : default_timeout_ms_;
  const int64_t interval = config ? config->signal_retransmission_interval : default_interval_ms_;
  for (auto it = commands_.begin(); it != commands_.end();) {
    const int64_t now = MirelNowMs();
    SignalingRecord& r = *it;
    // The limit is inclusive: with a timeout of 3000, a command created at 1000 is kept at 4000
    // and expires at 4001.
    if (now - r.create_time_ms <= timeout) {
      // Zero is a marker in both fields: last_send_ms 0 means not sent yet, resend_stopped_ms 0
      // means that repeats are still allowed.
      if (r.last_send_ms != 0 && r.resend_stopped_ms == 0 && now - r.last_send_ms > interval) {
        NETSDK_LOGD(kTag, "resend cmd type=%d, msg id=%d, sendcount=%d", r.sig_type, r.msg_id, r.send_count);
        // Updated before OnSend, so the callback sees the new count and the next interval runs
        // from this send.
        r.last_send_ms = now;
        ++r.send_count;
        if (callback_) callback_->OnSend(&r);
      }
      ++it;
      continue;
    }
    // The record is still in the container during the callback and is erased right after, so the
    // callback must neither remove it nor keep the pointer. It also takes over releasing the extra
    // data.
    if (callback_)
      callback_->OnTimeOut(&r);
    else
      FreeCommandExtraData(&r);
    it = commands_.erase(it);
  }
}

// Drops the commands with exactly this URL. OnTimeOut is not called for them, so no result is
// reported.
void CommandRecorder::Clear(const std::string& url) {
  for (auto it = commands_.begin(); it != commands_.end();) {
    if (it->url == url) {
      NETSDK_LOGI(kTag, "clear cmd, msg id=%u, type=%d, url=%s", it->msg_id, it->sub_type,
                  RedactUrl(it->url).c_str());
      it = commands_.erase(it);
    } else {
      ++it;
    }
  }
}

void CommandRecorder::Clear() {
  NETSDK_LOGI(kTag, "clear all cmds, size=%zu", commands_.size());
  commands_.clear();
}

void CommandRecorder::StopCommandResend(uint32_t msg_id) {
  NETSDK_LOGD(kTag, "StopCommandResend id  %d", msg_id);
  for (SignalingRecord& r : commands_) {
    if (r.msg_id == msg_id) {
      // Stops only the repeats. The command stays and still times out, counted from its creation,
      // unless a response removes it.
      r.resend_stopped_ms = MirelNowMs();
      return;
    }
  }
}

RecorderSignalingProcessor::RecorderSignalingProcessor(uint32_t stream_mode) : SignalingProcessor(stream_mode) {
  // Makes this object the recorder's source of config and the target of its resends and timeouts.
  recorder_.SetCallabck(this);
}

RecorderSignalingProcessor::~RecorderSignalingProcessor() = default;

void RecorderSignalingProcessor::OnMobility(const std::string& nonce) {
  NETSDK_LOGI(kTag, "on ip-switch, stream_mode=%d server_type=%d stat=%d nonce=%s history_nonce=%s", stream_mode_,
              server_type_, state_, nonce.c_str(), last_mobility_nonce_.c_str());
  // Only an empty nonce while connected raises the error; other combinations are just logged.
  if (state_ == kSignalingConnected && nonce.empty()) {
    NETSDK_LOGW(kTag, "Mobility failed, stat=%d nonce2=%s history_nonce=%s", state_, nonce.c_str(),
                last_mobility_nonce_.c_str());
    HandleSignalingError(kSigErrorRefreshFailed);
  }
}

void RecorderSignalingProcessor::Reset() {
  NETSDK_LOGI(kTag, "recorder signal reset");
  // Runs before mu_ is taken, so the base class never works under this lock.
  SignalingProcessor::Reset();
  std::lock_guard<std::mutex> lock(mu_);
  recorder_.Clear();
}

// Returns 0 if no packet could be built, -1 without a callback, and otherwise the callback's
// result. The unnamed arguments are ignored.
int RecorderSignalingProcessor::SendMessage(const SignalingCommand& command, const std::string&, bool, bool) {
  auto* data = static_cast<uint8_t*>(std::malloc(kPacketCapacity));
  if (!data) return 0;
  vorn::RtcpAppOutMessage m;
  m.msg_id = command.msg_id;
  m.ssrc = command.ssrc;
  m.type = command.sub_type;
  m.kind = command.kind;
  m.param = command.param;
  const size_t n = codec_.BuildMessage(m, data, kPacketCapacity, 2);
  if (n == 0) {
    // Until CreateOwned takes the memory, each early return has to free it.
    std::free(data);
    return 0;
  }
  rtc::scoped_refptr<avbase::Buffer> buffer(avbase::Buffer::CreateOwned(data, static_cast<uint32_t>(n)));
  buffer->Release();  // CreateOwned's own reference; the scoped one remains
  if (!callback_) {
    NETSDK_LOGE(kTag, "Send message failed");
    return -1;
  }
  return callback_->OnSendByteData(buffer, false);
}

void RecorderSignalingProcessor::OnTimer() {
  SignalingProcessor::OnTimer();
  std::lock_guard<std::mutex> lock(mu_);
  // Resends and timeout reports happen inside this call, with mu_ held.
  recorder_.Process();
}

void RecorderSignalingProcessor::ClearSignaling(const std::string& url) {
  {
    // The inner scope releases mu_ before the base class is called. An empty url clears the
    // commands of all streams.
    std::lock_guard<std::mutex> lock(mu_);
    if (url.empty())
      recorder_.Clear();
    else
      recorder_.Clear(url);
  }
  SignalingProcessor::ClearSignaling(url);
}

bool RecorderSignalingProcessor::SendSignaling(uint32_t sig_type, const std::string& url,
                                               std::shared_ptr<vorn::RtcpAppParam> extra, uint32_t sub_type,
                                               const std::string& trace_id, bool record, bool callback) {
  // If the base class refuses, no id is taken here and nothing is sent or recorded.
  if (!SignalingProcessor::SendSignaling(sig_type, url, extra, sub_type, trace_id, record, callback)) return false;
  const int64_t now = MirelNowMs();
  SignalingRecord r;
  r.trace_id = trace_id;
  r.sig_type = sig_type;
  r.create_time_ms = now;
  r.url = url;
  r.extra = std::move(extra);
  r.sub_type = sub_type;
  r.need_callback = true;
  if ((sig_type == kSigSubscribe && sub_type == vorn::kRtcpAppSub) ||
      (sig_type == kSigPublish && sub_type == vorn::kRtcpAppPub)) {
    // Only the first subscribe or publish is marked; the flag is cleared for the ones after it.
    r.first = first_command_;
    first_command_ = false;
  }
  const uint16_t id = NextMsgId();
  r.msg_id = id;
  // Stored before the send, so the id is already known when an answer arrives.
  SaveSentRecord(id, r);
  uint32_t wire = sub_type;
  // Without a sub_type, sig_type alone decides: 0 becomes a subscribe, any other value a publish.
  if (wire == 0) wire = sig_type != 0 ? vorn::kRtcpAppPub : vorn::kRtcpAppSub;
  SendCommand(wire, id, r.extra.get(), trace_id, true);
  // A nonzero send time is what lets Process resend the command once it is recorded.
  r.last_send_ms = now;
  if (record) {
    std::lock_guard<std::mutex> lock(mu_);
    recorder_.Add(r);
  } else {
    // An unrecorded command gets no timed repeats, so it goes out a second time at once under the
    // same id.
    SendCommand(wire, id, r.extra.get(), trace_id, false);
    if (sig_type == kSigNotify || sig_type == kSigDisconnect) FreeCommandExtraData(&r);
  }
  return true;
}

void RecorderSignalingProcessor::SignalingResponse(uint16_t msg_id, uint32_t sub_type) {
  std::lock_guard<std::mutex> lock(mu_);
  // A repeated or late response finds nothing and is ignored.
  if (recorder_.Find(msg_id, nullptr)) {
    NETSDK_LOGI(kTag, "remove command, msgid=%u sub_type=%d", msg_id, sub_type);
    recorder_.Remove(msg_id);
  }
}

void RecorderSignalingProcessor::StopSignalingResend(uint16_t msg_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (recorder_.Find(msg_id, nullptr)) recorder_.StopCommandResend(msg_id);
}

const SignalConfig* RecorderSignalingProcessor::GetConfig() {
  return callback_ ? callback_->GetSignalConfig() : nullptr;
}

// Maps the recorded signaling type back to a wire type and sends the command again with its old
// id, so an answer to either copy matches.
void RecorderSignalingProcessor::OnSend(SignalingRecord* record) {
  uint32_t wire = 0;
  switch (record->sig_type) {
    case kSigSubscribe:
      // The cookie may have changed since the first send, so it is written again. The cast gives
      // null for missing or different extra data, which then goes out as it is.
      if (auto* p = dynamic_cast<vorn::RtcpAppSubParam*>(record->extra.get())) p->ext.cookie = cookie_;
      NETSDK_LOGI(kTag, "Send command subscribe msgid=%u", record->msg_id);
      wire = vorn::kRtcpAppSub;
      break;
    case kSigPublish:
      if (auto* p = dynamic_cast<vorn::RtcpAppPubParam*>(record->extra.get())) p->ext.cookie = cookie_;
      NETSDK_LOGI(kTag, "Send command publish msgid=%u", record->msg_id);
      wire = vorn::kRtcpAppPub;
      break;
    case kSigSubscribeUpdate:
      NETSDK_LOGI(kTag, "Send command sub update msgid=%u", record->msg_id);
      wire = vorn::kRtcpAppSubUpdate;
      break;
    case kSigPublishUpdate:
      NETSDK_LOGI(kTag, "Send command pub update msgid=%u", record->msg_id);
      wire = vorn::kRtcpAppPubUpdate;
      break;
    // Unsubscribe and unpublish share one wire type.
    case kSigUnsubscribe:
      NETSDK_LOGI(kTag, "Send command unsub msgid=%u", record->msg_id);
      wire = vorn::kRtcpAppStop;
      break;
    case kSigUnpublish:
      NETSDK_LOGI(kTag, "Send command unpub msgid=%u", record->msg_id);
      wire = vorn::kRtcpAppStop;
      break;
    case kSigNotify:
      NETSDK_LOGI(kTag, "Send command noitfy msgid=%u", record->msg_id);
      wire = vorn::kRtcpAppNoti;
      break;
    case kSigDisconnect:
      NETSDK_LOGI(kTag, "Send command disconect msgid=%u", record->msg_id);
      wire = vorn::kRtcpAppDisc;
      break;
    default:
      NETSDK_LOGW(kTag, "Send command unkonwn msgid=%u", record->msg_id);
      // Nothing is sent for an unknown type, though Process has already counted the attempt.
      return;
  }
  SendCommand(wire, static_cast<uint16_t>(record->msg_id), record->extra.get(), record->trace_id, true);
}

void RecorderSignalingProcessor::OnTimeOut(SignalingRecord* record) {
  // The cleanup comes before the callback check, so it also happens when nobody is there to be
  // told.
  FreeCommandExtraData(record);
  sent_table_.erase(static_cast<uint16_t>(record->msg_id));
  if (!callback_) return;
  const int64_t now = MirelNowMs();
  // Created at 1000 and expired at 4001, the status carries 1000, 4001, the duration 3001 and the
  // number of sends.
  const SignalCommonStatus status(record->create_time_ms, now, now - record->create_time_ms,
                                  static_cast<int32_t>(record->send_count));
  StreamParam param;
  // The URL is all that identifies the stream in a timeout result; the other fields keep their
  // defaults.
  param.url = record->url;
  const std::vector<RtpHeaderExtension> none;
  switch (record->sig_type) {
    case kSigSubscribe:
      callback_->OnSubscribeResult(param, kSignalingTimeout, none, none, record->trace_id, status);
      break;
    case kSigPublish:
      callback_->OnPublishResult(param, kSignalingTimeout, none, none, record->trace_id, status);
      break;
    case kSigSubscribeUpdate:
      callback_->OnSubscribeUpdate(param, kSignalingTimeout, record->trace_id, status);
      break;
    case kSigPublishUpdate:
      callback_->OnPublishUpdate(param, kSignalingTimeout, record->trace_id, status);
      break;
    case kSigUnsubscribe:
      callback_->OnUnsubscribe(record->url, kSignalingTimeout, record->trace_id, status);
      NETSDK_LOGI(kTag, "without unsub resp");
      break;
    case kSigUnpublish:
      callback_->OnUnpublish(record->url, kSignalingTimeout, record->trace_id, status);
      NETSDK_LOGI(kTag, "without unpub resp");
      break;
    // Other types, such as notify and disconnect, expire without a report.
    default:
      break;
  }
}

}  // namespace mirel
