/*
 * Runs the client side of a signaling session: it decides whether a command may leave, must wait
 * or is refused, and matches server answers to what was sent. Bytes enter through OnReceiveData,
 * the codec hands parsed messages to OnRequest, OnTempResponse or OnFinalResponse, and outcomes go
 * to callback_. sent_table_ holds open requests by message id, request_table_ the server requests
 * already seen, and hold_on_list_ the commands waiting for the connection. state_ and server_type_
 * steer the sends, and OnTimer drives heartbeats while connected. An error or Reset takes the
 * session back to disconnected.
 */
#include "realtime/signaling/signaling_processor.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/redact_url.h"
#include "realtime/signaling/qos_msg_param.h"
#include "realtime/signaling/signaling_contents.h"
#include "realtime/signaling/tlv.h"

namespace mirel {

namespace {
constexpr const char* kTag = "[n_sig]";
// A server request's id is taken again once its record is this old.
constexpr int64_t kRequestKeepMs = 4001;
}  // namespace

// Returns null only when the allocation fails. A length of 0 still allocates one byte, because
// malloc(0) may itself return null and would look like that failure; data is not read in that
// case.
rtc::scoped_refptr<avbase::Buffer> CopyToBuffer(const uint8_t* data, size_t length) {
  auto* copy = static_cast<uint8_t*>(std::malloc(length ? length : 1));
  if (!copy) return nullptr;
  if (length) std::memcpy(copy, data, length);
  rtc::scoped_refptr<avbase::Buffer> buffer(avbase::Buffer::CreateOwned(copy, static_cast<uint32_t>(length)));
  buffer->Release();  // CreateOwned's own reference; the scoped one remains
  return buffer;
}

// The sub-type number is the index, so the order is fixed. The "unknown" at 12 fills a gap and
// keeps ipswitch at 13 and NWRF at 14.
const char* SubTypeName(uint32_t sub_type) {
  static const char* const kNames[] = {"CON",  "PUB",  "SUB",  "PUBU", "SUBU",    "STOP",    "DISC", "HEBT",
                                       "MTUD", "MTUE", "CTRL", "NOTI", "unknown", "ipswitch", "NWRF"};
  return sub_type < std::size(kNames) ? kNames[sub_type] : "unknown";
}

// Signal types have their own numbering: 0 is SUB here but CON in SubTypeName, so the two kinds of
// number must not be mixed.
const char* SigTypeName(uint32_t sig_type) {
  static const char* const kNames[] = {"SUB", "PUB", "SUBU", "PUBU", "unsub",
                                       "unpub", "NOTI", "DISC", "server", "NWRF"};
  return sig_type < std::size(kNames) ? kNames[sig_type] : "unknown";
}

// Logs first, while the fields still hold the values. A start_time_ms of 0 afterwards means that
// no mobility attempt is running, which OnFinalResponse checks.
void MobilityRecord::Reset() {
  NETSDK_LOGI(kTag, "mobility record reset, domain=%s sessionid=%s nonce=%s", domain.c_str(), session_id.c_str(),
              nonce.c_str());
  start_time_ms = 0;
  nonces.clear();
  session_id.clear();
  domain.clear();
  nonce.clear();
}

SignalingProcessor::SignalingProcessor(uint32_t stream_mode) : stream_mode_(stream_mode) {
  // The codec holds a pointer to this object from here until the destructor unregisters it.
  codec_.RegisterHandler(this);
  NETSDK_LOGI(kTag, "create signal processor=%p stream_mode=%d", static_cast<void*>(this), stream_mode_);
}

SignalingProcessor::~SignalingProcessor() {
  NETSDK_LOGI(kTag, "destroy signal processor=%p stream_mode=%d server_type=%d", static_cast<void*>(this),
              stream_mode_, server_type_);
  codec_.UnregisterHandler();
}

// Refuses a message that is null, has no buffer or is not marked as signaling, and then returns -1
// as an unsigned value. Otherwise it returns 0, whatever the codec makes of the bytes.
uint32_t SignalingProcessor::OnReceiveData(const ByteDataMsg* message) {
  if (!message || !message->buffer || !message->signaling) return static_cast<uint32_t>(-1);
  // Set before the codec runs, because the handler of a server disconnect sets the time to 0
  // during that call and a later assignment would undo it.
  last_alive_ms_ = MirelNowMs();
  codec_.ReceiveData(message->buffer->data(), message->buffer->size());
  return 0;
}

// Lets traffic other than signaling count as a sign of life. It moves only the time that OnTimer
// measures silence from; heartbeats go on at their interval.
void SignalingProcessor::MarkAlive() { last_alive_ms_ = MirelNowMs(); }

// Sends nothing here: true tells the caller that the command may go out now, false that it was
// refused or put in hold_on_list_. The first command on a disconnected session opens it and is let
// through; those that follow wait until the server's answer connects the session.
bool SignalingProcessor::SendSignaling(uint32_t sig_type, const std::string& url,
                                       std::shared_ptr<vorn::RtcpAppParam> extra, uint32_t sub_type,
                                       const std::string& trace_id, bool /*reliable*/, bool callback) {
  // With server type 0 nothing waits: commands go out even while the session is still connecting.
  if (server_type_ == 0) {
    if (state_ == kSignalingDisconnected) state_ = kSignalingConnecting;
    return true;
  }
  switch (state_) {
    case kSignalingDisconnected:
      // There is nothing to stop or disconnect without a session, and such a command must not
      // start one.
      if (sig_type == kSigUnsubscribe || sig_type == kSigUnpublish || sig_type == kSigDisconnect) return false;
      state_ = kSignalingConnecting;
      return true;
    case kSignalingConnecting:
      // A disconnect during connecting is neither sent nor held, as it would otherwise go out
      // right after the connection it was meant to prevent.
      if (sig_type != kSigDisconnect) {
        SignalingRecord record;
        record.sig_type = sig_type;
        record.sub_type = sub_type;
        record.url = url;
        record.extra = std::move(extra);
        record.trace_id = trace_id;
        record.need_callback = callback;
        record.create_time_ms = MirelNowMs();
        // The list keeps the order of the calls, and SendHoldOnMsg sends in that order.
        hold_on_list_.push_back(std::move(record));
      }
      return false;
    default:
      return true;
  }
}

// The first record for an id stays, so saving it again does not overwrite its creation time or
// send count. NOTI and DISC are left out, so a final response to them finds no record and ends in
// the "unsaved msg" branch.
void SignalingProcessor::SaveSentRecord(uint16_t msg_id, const SignalingRecord& record) {
  if (sent_table_.count(msg_id) || record.sig_type == kSigNotify || record.sig_type == kSigDisconnect) return;
  sent_table_[msg_id] = record;
}

// A reliable command is handed over once. An unreliable one goes out three times in a row under
// the same id, so that the receiver can tell the copies belong together. The last flag of
// SendMessage is then false, true, true for a DISC and true for all three of a NOTI.
void SignalingProcessor::SendCommand(uint32_t sub_type, uint16_t msg_id, const vorn::RtcpAppParam* param,
                                     const std::string& trace_id, bool reliable) {
  SignalingCommand command;
  command.msg_id = msg_id;
  command.sub_type = sub_type;
  command.kind = vorn::kRtcpAppRequest;
  command.param = param;
  if (reliable) {
    SendMessage(command, trace_id, true, false);
    return;
  }
  for (int i = 0; i < 3; ++i) SendMessage(command, trace_id, false, i > 0 || sub_type == vorn::kRtcpAppNoti);
}

void SignalingProcessor::SendFinalResponse(uint32_t sub_type, uint16_t msg_id, const vorn::RtcpAppParam& response) {
  SignalingCommand command;
  command.msg_id = msg_id;
  command.sub_type = sub_type;
  command.kind = vorn::kRtcpAppFinalResponse;
  // The command borrows the caller's object, which may be a temporary that ends with the call.
  command.param = &response;
  SendMessage(command, "finalresp", true, true);
}

void SignalingProcessor::SendFinalResponseAck(uint32_t sub_type, uint16_t msg_id,
                                              const vorn::RtcpAppParam& response) {
  SignalingCommand command;
  command.msg_id = msg_id;
  command.sub_type = sub_type;
  command.kind = vorn::kRtcpAppFinalResponseAck;
  command.param = &response;
  SendMessage(command, "finalresp-ack", true, false);
}

// Handles each request under a known id once: a copy returns before it is answered or reported.
// Other requests are recorded first and then handled by type, and those of an unknown type are
// logged without an answer.
void SignalingProcessor::OnRequest(const vorn::RtcpAppMessage& message) {
  const int64_t now = MirelNowMs();
  const uint16_t id = message.msg_id;
  if (request_table_.count(id)) return;
  for (auto it = request_table_.begin(); it != request_table_.end();) {
    // Ageing runs only when a new id arrives, so no timer is needed. A record 4000 ms old stays
    // and one of 4001 ms goes.
    if (now - it->second.create_time_ms >= kRequestKeepMs)
      it = request_table_.erase(it);
    else
      ++it;
  }
  SignalingRecord record;
  record.sig_type = kSigServer;
  record.sub_type = message.type;
  record.msg_id = id;
  record.create_time_ms = now;
  // Recorded before the handlers run, so a copy is recognised even if it arrives while a callback
  // is still busy.
  request_table_[id] = record;

  switch (message.type) {
    case vorn::kRtcpAppNoti:
      HandleNotify(message);
      break;
    case vorn::kRtcpAppStop: {
      // A STOP without readable parameters still goes through, with an empty URL and code 0.
      const auto* stop = message.As<vorn::RtcpAppStopParam>();
      const std::string url = stop ? stop->url : std::string();
      const uint16_t code = stop ? stop->code : 0;
      NETSDK_LOGI(kTag, "notify stop, msgid=%u, sender_ssrc=%u, code=%u, url=%s", id, message.ssrc, code,
                  RedactUrl(url).c_str());
      // The answer goes out before the engine hears of the stop, so it does not depend on what the
      // callback does to the stream or this session.
      SendFinalResponse(vorn::kRtcpAppStop, id, vorn::RtcpAppCodeTextParam(200, ""));
      // The engine stops the stream on this notice.
      if (callback_) callback_->OnMessage(url, kSigMsgServerStop, nullptr, 0, code, now, "");
      break;
    }
    case vorn::kRtcpAppDisc: {
      if (state_ != kSignalingConnected) {
        // No session to end: a copy of a disconnect already acted on, read
        // after the reset that followed it.
        NETSDK_LOGI(kTag, "Neglect server disconnect without a session, state=%d msgid=%u", state_, id);
        break;
      }
      // Despite the wording of the log line, this has an effect: state_ stays connected, but with
      // the alive time at 0 the silence looks as long as the clock. Unless the session is reset or
      // a sign of life comes first, the next OnTimer after a sent heartbeat reports it as broken.
      last_alive_ms_ = 0;
      NETSDK_LOGI(kTag, "Neglect server notification disconnect @%lld\n", static_cast<long long>(now));
      if (callback_) {
        // The request's items as they came (code, text).
        vorn::TLVWriter body;
        if (const auto* disc = message.As<vorn::RtcpAppCodeTextParam>()) {
          body.AddU16(1, disc->code);
          body.AddText(2, disc->text);
        }
        // The reference points into body, so the callback has to be made within this block.
        const vorn::Bytes& bytes = body.Finish();
        callback_->OnMessage("", kSigMsgServerDisconnect, bytes.data(), static_cast<int64_t>(bytes.size()), 0, 0,
                             "");
      }
      break;
    }
    default:
      NETSDK_LOGI(kTag, "Neglect server notification %u @%lld\n", message.type, static_cast<long long>(now));
      break;
  }
}

// Confirms with 200 before looking at the content, so unknown and unreadable notifications are
// confirmed as well. The four QoS types are parsed into a record, while a pass-through body goes
// on as raw bytes.
void SignalingProcessor::HandleNotify(const vorn::RtcpAppMessage& message) {
  SendFinalResponse(vorn::kRtcpAppNoti, message.msg_id, vorn::RtcpAppCodeTextParam(200, ""));
  const auto* noti = message.As<vorn::RtcpAppNotiParam>();
  if (!noti || !callback_) return;
  const uint8_t type = noti->notify_type;
  switch (type) {
    case kNotifyUpStream:
    case kNotifyModifyCodec:
    case kNotifySubInfo:
    case kNotifyDownStream: {
      if (type == kNotifyModifyCodec) NETSDK_LOGI(kTag, "notify : recv modify codec notify");
      if (type == kNotifyDownStream) NETSDK_LOGI(kTag, "notify : recv down stream notify");
      int32_t code = 0;
      rtc::scoped_refptr<QosMsgParamBase> record = ParseQosNotify(type, noti->body.data(), noti->body.size(), &code);
      // A body that cannot be parsed gives no record, and the engine then hears nothing.
      if (record) callback_->OnQosMessage("", code, record);
      break;
    }
    case kNotifyPassThrough:
      // The bytes belong to the message, so the receiver must copy what it wants to keep after the
      // call.
      callback_->OnMessage("", kSigMsgPassThroughNotify, noti->body.data(), static_cast<int64_t>(noti->body.size()),
                           0, 0, "");
      break;
    default:
      NETSDK_LOGW(kTag, "Unknown notify type %d", type);
      break;
  }
}

// Ends a request: finds its record by message id, takes it out of the table and reports the
// outcome by type. Without a callback it returns before touching anything, so the record stays.
void SignalingProcessor::OnFinalResponse(const vorn::RtcpAppMessage& message) {
  if (!callback_) {
    NETSDK_LOGW(kTag, "Skip msg, cause without callback");
    return;
  }
  // Heartbeats are never saved in sent_table_, so they must be handled before the lookup. An
  // answer without parameters counts as code 0 and therefore as a failure.
  if (message.type == vorn::kRtcpAppHebt) {
    const auto* r = message.As<vorn::RtcpAppCodeTextParam>();
    OnReceiveHeartBeat(r ? r->code : 0);
    return;
  }
  // Called before the lookup, so it also covers requests that have no record, such as NOTI and
  // DISC.
  SignalingResponse(message.msg_id, message.type);
  auto it = sent_table_.find(message.msg_id);
  if (it == sent_table_.end()) {
    NETSDK_LOGW(kTag, "recv unsaved msg, msgid=%u subtype=%s msgtype=%d ssrc=%u", message.msg_id,
                SubTypeName(message.type), message.kind, message.ssrc);
    return;
  }
  SignalingRecord record = std::move(it->second);
  // The record is moved out and erased before any callback, because a callback may send, clear or
  // reset and so change the table. A second answer to the same id then finds no record.
  sent_table_.erase(it);
  const int64_t now = MirelNowMs();
  // Time runs from the creation of the record: created at 2000000 and answered at 2000120 gives a
  // cost of 120 ms, whatever the number of sends.
  const SignalCommonStatus status(record.create_time_ms, now, now - record.create_time_ms,
                                  static_cast<int32_t>(record.send_count));
  const char* tag = record.trace_id.c_str();
  // Set by the cookie answer, whose request is sent again with the same parameters; otherwise they
  // are released at the end.
  bool keep_extra = false;

  switch (message.type) {
    case vorn::kRtcpAppCon:
      NETSDK_LOGI(kTag, "skip connect rsp");
      break;
    case vorn::kRtcpAppPub:
    case vorn::kRtcpAppSub:
      HandleStreamFinalResponse(message, &record, status, &keep_extra);
      break;
    case vorn::kRtcpAppPubUpdate:
    case vorn::kRtcpAppSubUpdate:
      HandleUpdateFinalResponse(message, record, status);
      break;
    case vorn::kRtcpAppStop: {
      const auto* r = message.As<vorn::RtcpAppCodeTextParam>();
      const uint16_t code = r ? r->code : 0;
      // The engine hears of a stop only if it asked for a callback, the signal was an unsubscribe
      // or unpublish, and the answer is not the repeat code.
      if (code != kVornRepeatCode && record.need_callback &&
          (record.sig_type == kSigUnsubscribe || record.sig_type == kSigUnpublish)) {
        const int32_t result = VornCodeToSignalingCode(code, record.trace_id, record.url);
        if (record.sig_type == kSigUnsubscribe)
          callback_->OnUnsubscribe(record.url, result, record.trace_id, status);
        else
          callback_->OnUnpublish(record.url, result, record.trace_id, status);
      } else {
        NETSDK_LOGI(kTag, "[n_sig][inv:%s]skip stop callback, code=%u cb=%d", tag, code, record.need_callback ? 1 : 0);
      }
      break;
    }
    case vorn::kRtcpAppMtud:
    case vorn::kRtcpAppMtue:
      break;
    case vorn::kRtcpAppNwrf: {
      const auto* r = message.As<vorn::RtcpAppNwrfResponse>();
      const uint16_t code = r ? r->code : 0;
      const std::string ip = r ? std::string(r->ext.item4.begin(), r->ext.item4.end()) : std::string();
      NETSDK_LOGI(kTag, "Refresh final response: msgid=%u, code=%d, 302_ip=%s, 302_port=%d", message.msg_id, code,
                  ip.c_str(), r ? r->ext.item5 : 0);
      // Anything but 200, including the 0 of an answer without parameters, ends the whole session.
      if (code != 200) {
        HandleSignalingError(kSigErrorRefreshFailed);
      } else if (mobility_.start_time_ms != 0 && mobility_.nonces.count(message.msg_id)) {
        // The position stands in for the send count: if the answered id is the third in nonces,
        // the result reports 3.
        const auto pos = std::distance(mobility_.nonces.begin(), mobility_.nonces.find(message.msg_id)) + 1;
        const SignalCommonStatus ms(mobility_.start_time_ms, now, now - mobility_.start_time_ms,
                                    static_cast<int32_t>(pos));
        callback_->OnMobilityResult(mobility_.domain, mobility_.session_id, mobility_.nonce, ms);
        // Follows the callback, which still needs the fields. From here on start_time_ms is 0, so
        // answers to the other ids of this attempt are ignored.
        mobility_.Reset();
      }
      break;
    }
    default:
      NETSDK_LOGW(kTag, "Unsupported final response type=%d msgid=%u sigtype=%d vorntype=%d url=%s", message.type,
                  message.msg_id, record.sig_type, record.sub_type, RedactUrl(record.url).c_str());
      break;
  }
  if (!keep_extra) FreeCommandExtraData(&record);
}

// Handles the answer to a publish or subscribe in one of three ways. The repeat code ends it
// silently; the cookie code connects the session and sends the request again; any other code is
// acknowledged and reported as the result. The first two return before an acknowledgement is sent.
void SignalingProcessor::HandleStreamFinalResponse(const vorn::RtcpAppMessage& message, SignalingRecord* record,
                                                   const SignalCommonStatus& status, bool* keep_extra) {
  const bool pub = message.type == vorn::kRtcpAppPub;
  const auto* r = message.As<vorn::RtcpAppStreamResponse>();
  // Stands in for a missing or unreadable answer, so the code below can use r without checking for
  // null.
  static const vorn::RtcpAppStreamResponse kEmpty;
  if (!r) r = &kEmpty;
  const std::string minisdp = vorn::MiniSdpToString(r->sdp);
  if (r->code == kVornRepeatCode) return;
  if (r->code == kVornSignalingCookieCode) {
    *keep_extra = true;
    if (pub)
      NETSDK_LOGI(kTag,
                  "[first_frame] pub fetch cookie and send pub again, final response code=%d, msg id=%d "
                  "invoke_id_ %s minisdp %s",
                  r->code, message.msg_id, record->trace_id.c_str(), minisdp.c_str());
    else
      NETSDK_LOGI(kTag,
                  "[first_frame] sub final response fetch cookie and send sub again, code=%d, msg id=%d "
                  "invoke_id_ %s minisdp %s",
                  r->code, message.msg_id, record->trace_id.c_str(), minisdp.c_str());
    // Stored first, because SendSignalingWithCookie copies cookie_ into the parameters.
    cookie_ = r->ext.cookie;
    if (state_ == kSignalingConnecting) {
      // Must precede the sends: while the state is connecting, SendSignaling would put the request
      // into hold_on_list_ instead of letting it through. The request that fetched the cookie goes
      // first, then those that waited behind it.
      state_ = kSignalingConnected;
      callback_->OnVornSignalConnected(trace_id_);
      SendSignalingWithCookie(record->sig_type, record->url, record->extra, record->sub_type, record->trace_id);
      SendHoldOnMsg();
    } else {
      NETSDK_LOGW(kTag, "Wrong state, receive VORN_SIGNALING_COOKIE_CODE, current state %d", state_);
    }
    return;
  }
  SendFinalResponseAck(message.type, message.msg_id, vorn::RtcpAppCodeTextParam(0, ""));
  if (pub)
    NETSDK_LOGI(kTag,
                "[first_frame] pub final response, code=%d, msg id=%d need_callback=%d signal_cost_time=%lld "
                "sendcnt=%d minisdp=%s",
                r->code, message.msg_id, record->need_callback ? 1 : 0, static_cast<long long>(status.cost_time),
                status.send_count, minisdp.c_str());
  else
    NETSDK_LOGI(kTag,
                "[first_frame] sub final response and send ack, code=%d, msg id=%d, need_callback=%d, "
                "signal_cost_time=%lld sendcnt=%d minisdp %s",
                r->code, message.msg_id, record->need_callback ? 1 : 0, static_cast<long long>(status.cost_time),
                status.send_count, minisdp.c_str());
  if (!record->need_callback) {
    NETSDK_LOGI(kTag, pub ? "[n_sig][inv:%s][pub] skip OnPublishResult callback, callback=%p need_callback %d"
                          : "[n_sig][inv:%s][sub] skip OnSubscribeResult callback, callback=%p need_callback %d",
                record->trace_id.c_str(), static_cast<void*>(callback_), 0);
    return;
  }
  StreamParam param;
  // The URL is the one from our own record. The server's trace id goes into param, while the id
  // the caller gave is passed to the callback separately.
  param.url = record->url;
  param.trace_id = r->trace_id;
  if (pub) param.stream_mode = static_cast<int32_t>(stream_mode_);
  ParseSdpToStreamParam(r->sdp, &param, record->trace_id);
  int32_t result = VornCodeToSignalingCode(r->code, record->trace_id, record->url);
  // Takes the result by pointer and runs before the check below, so whatever it leaves there also
  // decides whether the session counts as connected.
  if (pub) CheckSignalSuccessWithoutStreams(param, record->trace_id, &result);
  std::vector<RtpHeaderExtension> audio_exts;
  std::vector<RtpHeaderExtension> video_exts;
  BuildRtpHeaderExtentionParam(r->GrantedRtpExtensions(), &audio_exts, &video_exts);
  // The first successful answer connects a session that needed no cookie, and the engine hears of
  // that before it gets the stream's result. A failed answer, such as 404, leaves the state at
  // connecting. In this branch the state changes after the callback, in the cookie branch before
  // it.
  if (result == kSignalingOk && state_ == kSignalingConnecting) {
    callback_->OnVornSignalConnected(trace_id_);
    if (pub) trace_id_.clear();
    state_ = kSignalingConnected;
    // With server type 0 SendSignaling holds nothing back, so there is nothing to send on.
    if (server_type_ != 0) SendHoldOnMsg();
  }
  if (pub)
    callback_->OnPublishResult(param, result, audio_exts, video_exts, record->trace_id, status);
  else
    callback_->OnSubscribeResult(param, result, audio_exts, video_exts, record->trace_id, status);
}

void SignalingProcessor::HandleUpdateFinalResponse(const vorn::RtcpAppMessage& message, const SignalingRecord& record,
                                                   const SignalCommonStatus& status) {
  const bool pub = message.type == vorn::kRtcpAppPubUpdate;
  // Acknowledges before checking for the repeat code, unlike the publish and subscribe path, so a
  // repeated update is confirmed too.
  SendFinalResponseAck(message.type, message.msg_id, vorn::RtcpAppCodeTextParam(0, ""));
  const auto* r = message.As<vorn::RtcpAppUpdateResponse>();
  const uint16_t code = r ? r->code : 0;
  if (code == kVornRepeatCode) {
    NETSDK_LOGI(kTag, pub ? "Skip pub update msg, cause repeat" : "Skip sub update msg, cause repeat");
    return;
  }
  if (!record.need_callback) {
    NETSDK_LOGI(kTag,
                pub ? "[n_sig][inv:%s][repub] skip OnPublishUpdate callback, callback=%p need_callback %d"
                    : "[n_sig][inv:%s][resub] skip OnSubscribeUpdate callback, callback=%p need_callback %d",
                record.trace_id.c_str(), static_cast<void*>(callback_), 0);
    return;
  }
  StreamParam param;
  param.url = record.url;
  if (pub) param.stream_mode = static_cast<int32_t>(stream_mode_);
  // Without a readable answer the code is 0 and param carries just the URL and, for a publish, the
  // stream mode.
  if (r) ParseSdpToStreamParam(r->sdp, &param, record.trace_id);
  const int32_t result = VornCodeToSignalingCode(code, record.trace_id, record.url);
  if (pub)
    callback_->OnPublishUpdate(param, result, record.trace_id, status);
  else
    callback_->OnSubscribeUpdate(param, result, record.trace_id, status);
}

// Writes the cookie into the shared parameters in place and passes them on. Only publish and
// subscribe carry it; other sub-types go out unchanged, and a command without parameters is
// dropped with a warning. Call it once the state is connected, or SendSignaling will hold the
// command again.
void SignalingProcessor::SendSignalingWithCookie(uint32_t sig_type, const std::string& url,
                                                 std::shared_ptr<vorn::RtcpAppParam> extra, uint32_t sub_type,
                                                 const std::string& trace_id) {
  if (!extra) {
    NETSDK_LOGW(kTag, "cookie cmd fail, null extra data");
    return;
  }
  if (sub_type == vorn::kRtcpAppPub) {
    if (auto* p = dynamic_cast<vorn::RtcpAppPubParam*>(extra.get())) p->ext.cookie = cookie_;
  } else if (sub_type == vorn::kRtcpAppSub) {
    if (auto* p = dynamic_cast<vorn::RtcpAppSubParam*>(extra.get())) p->ext.cookie = cookie_;
  }
  SendSignaling(sig_type, url, std::move(extra), sub_type, trace_id, true, true);
}

void SignalingProcessor::SendHoldOnMsg() {
  std::list<SignalingRecord> held;
  // The list is emptied before the sends, because a send can add to hold_on_list_ again; walking
  // the live list could then go on without end.
  held.swap(hold_on_list_);
  for (SignalingRecord& r : held) {
    NETSDK_LOGI(kTag, "send holdon cmd, type=%d, url=%s invoke id %s", r.sig_type, RedactUrl(r.url).c_str(),
                r.trace_id.c_str());
    SendSignalingWithCookie(r.sig_type, r.url, r.extra, r.sub_type, r.trace_id);
  }
}

void SignalingProcessor::OnTempResponse(const vorn::RtcpAppMessage& message) {
  const auto* t = message.As<vorn::RtcpAppTempResponseParam>();
  // Each temporary response replaces the session's trace id, and one without parameters empties
  // it.
  trace_id_ = t ? t->text : std::string();
  NETSDK_LOGI(kTag, "StopSignalingResend msgid %d", message.msg_id);
  // The server has the request, so repeats can stop. The record stays in sent_table_ for the final
  // response.
  StopSignalingResend(message.msg_id);
  const char* what = message.type == vorn::kRtcpAppCon   ? "connect"
                     : message.type == vorn::kRtcpAppPub ? "publish"
                     : message.type == vorn::kRtcpAppSub ? "subscribe"
                                                         : "";
  NETSDK_LOGI(kTag, "Receive tempResponse from server tag %s traceid %s @%lld\n", what, trace_id_.c_str(),
              static_cast<long long>(MirelNowMs()));
  // Reported once until Reset arms it again. Without a callback the flag stays set, so a later
  // response can still be the first.
  if (first_temp_response_ && callback_) {
    callback_->OnFirstTempResponse();
    first_temp_response_ = false;
  }
}

// Measures how long the server has been silent and checks for time-out, recovery and warning in
// that order before sending a heartbeat. With a time-out of 4000, a warn interval of 500 and a
// heartbeat interval of 1000 ms, a warning comes after 501 ms of silence and repeats when more
// than 500 ms have passed since the last one; at 4001 ms the session is broken.
void SignalingProcessor::OnTimer() {
  if (state_ != kSignalingConnected) return;
  const SignalConfig* config = callback_ ? callback_->GetSignalConfig() : nullptr;
  const SignalConfig defaults;
  if (!config) config = &defaults;
  // Unsigned, as the timings are compared against elapsed times.
  const uint64_t timeout = static_cast<uint32_t>(config->heartbeat_response_timeout);
  const uint64_t interval = static_cast<uint32_t>(config->heartbeat_retransmission_interval);
  // The warn interval may be negative, as the configuration does not check it: -9 becomes
  // 4294967287 ms, about 49 days, so warnings practically stop.
  const uint64_t warn = static_cast<uint32_t>(config->heartbeat_warn_interval);
  const int64_t now = MirelNowMs();
  const uint64_t elapsed = static_cast<uint64_t>(now - last_alive_ms_);
  // The time-out, recovery and warning all wait for the first heartbeat, since before it the
  // server had nothing to answer and last_alive_ms_ may still be 0.
  const bool sent = last_heartbeat_ms_ != 0;
  if (elapsed > timeout && sent) {
    // Both times return to 0 so that the next session does not inherit this silence and sends its
    // first heartbeat without waiting for the interval.
    last_alive_ms_ = 0;
    last_heartbeat_ms_ = 0;
    heartbeat_started_ = false;
    NETSDK_LOGW(kTag, "heart broken, prev stat=%d", state_);
    HandleSignalingError(kSigErrorHeartbeatBroken);
    return;
  }
  // Needs an earlier warning and clears it, so one recovery is reported for a run of warnings.
  if (elapsed < warn && last_warn_ms_ != 0 && sent) {
    NETSDK_LOGI(kTag, "heart Recover, prev stat=%d", state_);
    last_warn_ms_ = 0;
    if (callback_) callback_->OnMessage("", kSigMsgHeartbeatRecover, nullptr, 0, 0, 0, "");
  }
  if (elapsed > warn && static_cast<uint64_t>(now - last_warn_ms_) > warn && sent) {
    last_warn_ms_ = now;
    NETSDK_LOGW(kTag, "heart Warning, prev stat=%d", state_);
    if (callback_) callback_->OnMessage("", kSigMsgHeartbeatWarn, nullptr, 0, 0, 0, "");
  }
  // The comparison is strict: at an interval of 1000 the next heartbeat goes out at 1001 ms.
  // Sending does not renew last_alive_ms_; only something received does.
  if (static_cast<uint64_t>(now - last_heartbeat_ms_) > interval) {
    PostHeartbeatRequest();
    last_heartbeat_ms_ = now;
  }
}

void SignalingProcessor::PostHeartbeatRequest() {
  if (state_ != kSignalingConnected) {
    NETSDK_LOGW(kTag, "post heart-beat fail, not connected yet, client_role=%u", client_role_);
    return;
  }
  // Lives on the stack and is borrowed by the command. The heartbeat is sent unreliably, once and
  // without a saved record, as the next one follows anyway.
  vorn::RtcpAppHebtParam hebt;
  hebt.client_role = client_role_;
  SignalingCommand command;
  command.msg_id = NextMsgId();
  command.sub_type = vorn::kRtcpAppHebt;
  command.param = &hebt;
  SendMessage(command, "Heartbeat", false, false);
  // Logs just the first heartbeat and changes of role, so that the regular ones do not fill the
  // log.
  if (!heartbeat_started_) {
    heartbeat_started_ = true;
    last_client_role_ = client_role_;
    NETSDK_LOGI(kTag, "first heartbeat, msgid=%u client_role=%u", command.msg_id, client_role_);
  } else if (client_role_ != last_client_role_) {
    NETSDK_LOGI(kTag, "client role change, msgid=%u client_role=%u last_role=%u", command.msg_id, client_role_,
                last_client_role_);
    last_client_role_ = client_role_;
  }
}

// A lost answer is tolerated until the time-out, but an answer with any code other than 200 ends
// the session at once.
void SignalingProcessor::OnReceiveHeartBeat(uint32_t code) {
  if (code == 200) {
    last_alive_ms_ = MirelNowMs();
    return;
  }
  NETSDK_LOGW(kTag, "Keep alive failed once, code=%u", code);
  HandleSignalingError(kSigErrorHeartbeatFailed);
}

// Drops what belongs to the session but leaves sent_table_, hold_on_list_, request_table_ and
// server_type_ alone; those are for ClearSignaling and Reset. The callback comes last, so it sees
// the disconnected state and can start a new connection without its state being wiped afterwards.
void SignalingProcessor::HandleSignalingError(int32_t code) {
  state_ = kSignalingDisconnected;
  trace_id_.clear();
  heartbeat_started_ = false;
  cookie_.clear();
  mobility_.Reset();
  if (callback_) callback_->OnSignalingError(code);
}

// An empty URL clears all sent requests and, unless the server type is 0, the held ones. A given
// URL removes only the sent requests with exactly that URL. Answers that arrive later find no
// record, so nothing is reported for them.
void SignalingProcessor::ClearSignaling(const std::string& url) {
  NETSDK_LOGI(kTag, "clear all signaling, url=%s", RedactUrl(url).c_str());
  for (auto it = sent_table_.begin(); it != sent_table_.end();) {
    if (url.empty() || it->second.url == url) {
      FreeCommandExtraData(&it->second);
      it = sent_table_.erase(it);
    } else {
      ++it;
    }
  }
  if (url.empty() && server_type_ != 0) {
    for (SignalingRecord& r : hold_on_list_) FreeCommandExtraData(&r);
    hold_on_list_.clear();
  }
}

// Returns the session to its starting values without telling the callback. The type goes back to
// 1, so direct sending needs a new join with type 0, while client_role_, stream_mode_ and
// callback_ survive.
void SignalingProcessor::Reset() {
  NETSDK_LOGI(kTag, "signal processor reset, stream_mode=%d server_type=%d", stream_mode_, server_type_);
  cookie_.clear();
  trace_id_.clear();
  state_ = kSignalingDisconnected;
  last_alive_ms_ = 0;
  last_warn_ms_ = 0;
  last_heartbeat_ms_ = 0;
  server_type_ = 1;
  first_temp_response_ = true;
  // Forgets which server requests were seen, so a late copy counts as new. For a disconnect the
  // state check in OnRequest catches that.
  request_table_.clear();
  sent_table_.clear();
  hold_on_list_.clear();
  heartbeat_started_ = false;
  mobility_.Reset();
  last_mobility_nonce_.clear();
}

}  // namespace mirel
