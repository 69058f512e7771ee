/*
 * Turns stream operations into signaling commands and passes the answers back up. On the way down,
 * an operation checks its input, fills a shared parameter block with a builder and hands it to the
 * processor's SendSignaling under a command id and an RTCP APP type. On the way up, the processor
 * calls this object, which passes most events unchanged to callback_ and folds a few, such as
 * connected or error, into OnMessage codes. Timer ticks, received data and join information must
 * also be fed in, since the processor gets them only through this object. A missing callback_
 * drops events without an error.
 */
#include "realtime/signaling/vorn_signaling.h"

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/redact_url.h"
#include "realtime/signaling/qos_msg_param.h"
#include "realtime/signaling/recorder_signaling_processor.h"
#include "realtime/signaling/reliable_signaling_processor.h"
#include "realtime/signaling/signaling_contents.h"
#include "realtime/signaling/tlv.h"

namespace mirel {

namespace {
constexpr const char* kTag = "[n_sig]";

// Joins the two request lists into one, audio pairs first and then video, each in its own order.
// Nothing is merged, so a pair in both lists appears twice: 2 audio and 3 video requests give 5
// pairs, with video starting at index 2. The message itself is left unchanged.
std::vector<RtpHeaderExtensionPair> RequestedPairs(const StreamMsgBase& msg) {
  std::vector<RtpHeaderExtensionPair> pairs = msg.audio_ext_request;
  pairs.insert(pairs.end(), msg.video_ext_request.begin(), msg.video_ext_request.end());
  return pairs;
}
}  // namespace

std::unique_ptr<SignalingProcessor> CreateSignalingProcessor(uint32_t stream_mode) {
  // Mode 0 (the SDK created in its "rtc" mode) speaks version 3 through the
  // reliable layer. Any other mode takes the recorder: plain version-2
  // messages resent every retransmission interval. The network proxy
  // creates the SDK so that the engine passes mode 1, so the recorder is
  // what the publisher uses; both are kept and tested against the server.
  std::unique_ptr<SignalingProcessor> p;
  if (stream_mode == 0)
    p = std::make_unique<ReliableSignalingProcessor>(stream_mode);
  else
    p = std::make_unique<RecorderSignalingProcessor>(stream_mode);
  NETSDK_LOGI(kTag, "create signal handler, mode=%d, handler=%p", stream_mode, static_cast<void*>(p.get()));
  return p;
}

// The mode is used only here to choose the processor, so a different mode needs a new
// VornSignaling.
VornSignaling::VornSignaling(uint32_t stream_mode) : processor_(CreateSignalingProcessor(stream_mode)) {
  // This runs in the body, when callback_ and config_ are already initialized, so a processor that
  // asks for its config from here on gets the default timings. It keeps reporting to this object,
  // which must therefore stay at one address.
  processor_->SetCallback(this);
}

VornSignaling::~VornSignaling() = default;

void VornSignaling::Reset() {
  NETSDK_LOGI(kTag, "vorn signaling reset, handler=%p", static_cast<void*>(processor_.get()));
  // Only the processor is reset; callback_ and the registered config_ keep their values.
  if (processor_) processor_->Reset();
}

// Returns 0 once the command is handed to the processor, which says nothing about the server's
// answer. That answer comes later through OnSubscribeResult. A null message or a missing processor
// gives -1, and then no callback follows.
int VornSignaling::Subscribe(StreamMsgBase* msg, const std::string& trace_id) {
  if (!msg) return -1;
  // A reference into the message, not a copy, so msg must stay alive until this method returns.
  const std::string& url = msg->param.url;
  NETSDK_LOGI(kTag, "[first_frame] VornSignaling Sub, url=%s", RedactUrl(url).c_str());
  if (!processor_) {
    NETSDK_LOGE(kTag, "VornSignaling::Subscribe Error, signaling_sender_ is null");
    return -1;
  }
  auto block = std::make_shared<vorn::RtcpAppSubParam>();
  // The block takes the processor's current cookie, so it must be built before anything that
  // changes the cookie, such as the ClearCookie in Disconnect.
  BuildSubParam(block.get(), &msg->param, processor_->cookie(), RequestedPairs(*msg), trace_id);
  processor_->SendSignaling(kSigSubscribe, url, block, vorn::kRtcpAppSub, trace_id, true, true);
  NETSDK_LOGI(kTag, "[first_frame] VornSignaling Sub, url=%s", RedactUrl(url).c_str());
  // Logs the description that was put in the block, not the caller's parameters. The block can
  // still be read after the send because this method holds its own reference to it.
  NETSDK_LOGI(kTag, "[first_frame] VornSignaling Sub, mini_sdp=%s", vorn::MiniSdpToString(block->sdp).c_str());
  return 0;
}

// Follows the same steps as Subscribe with the publish block, builder and command id. Here too, 0
// means handed over, and the outcome arrives through OnPublishResult.
int VornSignaling::Publish(StreamMsgBase* msg, const std::string& trace_id) {
  if (!msg) return -1;
  if (!processor_) {
    NETSDK_LOGE(kTag, "VornSignaling::Subscribe Error, signaling_sender_ is null");
    return -1;
  }
  const std::string& url = msg->param.url;
  auto block = std::make_shared<vorn::RtcpAppPubParam>();
  // The block carries the URL as the server needs it; logs carry it redacted.
  BuildPubParam(block.get(), &msg->param, processor_->cookie(), RequestedPairs(*msg), trace_id);
  processor_->SendSignaling(kSigPublish, url, block, vorn::kRtcpAppPub, trace_id, true, true);
  NETSDK_LOGI(kTag, "[first_frame] VornSignaling Pub, url=%s", RedactUrl(url).c_str());
  NETSDK_LOGI(kTag, "[first_frame] Pub VornSignaling, mini_sdp=%s", vorn::MiniSdpToString(block->sdp).c_str());
  return 0;
}

// Changes a subscription with a smaller block than Subscribe uses: neither the cookie nor a list
// of extension pairs is passed, and the builder reads the whole update message instead. A null
// message or missing processor gives -1 without a log line.
int VornSignaling::SubscribeUpdate(StreamSubUpdateMsg* msg, const std::string& trace_id) {
  if (!msg || !processor_) return -1;
  auto block = std::make_shared<vorn::RtcpAppUpdateParam>();
  BuildSubUpdParam(block.get(), msg, trace_id);
  processor_->SendSignaling(kSigSubscribeUpdate, msg->param.url, block, vorn::kRtcpAppSubUpdate, trace_id, true,
                            true);
  NETSDK_LOGI(kTag, "VornSignaling SubUpdate, url=%s", RedactUrl(msg->param.url).c_str());
  NETSDK_LOGI(kTag, "VornSignaling SubUpdate, mini_sdp=%s", vorn::MiniSdpToString(block->sdp).c_str());
  return 0;
}

// The publishing counterpart of SubscribeUpdate. It differs in the builder, the command id and the
// APP type, while the block type is the same.
int VornSignaling::PublishUpdate(StreamPubUpdateMsg* msg, const std::string& trace_id) {
  if (!msg || !processor_) return -1;
  auto block = std::make_shared<vorn::RtcpAppUpdateParam>();
  BuildPubUpdParam(block.get(), msg, trace_id);
  processor_->SendSignaling(kSigPublishUpdate, msg->param.url, block, vorn::kRtcpAppPubUpdate, trace_id, true,
                            true);
  NETSDK_LOGI(kTag, "VornSignaling PubUpdate, url=%s", RedactUrl(msg->param.url).c_str());
  NETSDK_LOGI(kTag, "VornSignaling PubUpdate, mini_sdp=%s", vorn::MiniSdpToString(block->sdp).c_str());
  return 0;
}

// Stops a subscription without waiting for the server. The callback gets kSignalingOk before this
// method returns, even when there is no processor and nothing was sent, so callers must be ready
// for OnUnsubscribe during their own call.
int VornSignaling::Unsubscribe(const std::string& url, const std::string& trace_id) {
  NETSDK_LOGI(kTag, "send unsub cmd, url=%s", RedactUrl(url).c_str());
  auto block = std::make_shared<vorn::RtcpAppStopParam>();
  block->url = url;
  if (processor_) {
    // Clearing must come before the send. In the opposite order the stop command, which carries
    // the same URL, could be cleared along with the older commands.
    processor_->ClearSignaling(url);
    processor_->SendSignaling(kSigUnsubscribe, url, block, vorn::kRtcpAppStop, trace_id, true, false);
  }
  if (callback_) callback_->OnUnsubscribe(url, kSignalingOk, trace_id, SignalCommonStatus());
  return 0;
}

// Works like Unsubscribe: clear the URL's commands, send the stop, then report success at once.
// Both use the same stop block and the same kRtcpAppStop type, so only the command id tells the
// processor which of them was meant.
int VornSignaling::Unpublish(const std::string& url, const std::string& trace_id) {
  NETSDK_LOGI(kTag, "Send command unpub, url=%s", RedactUrl(url).c_str());
  auto block = std::make_shared<vorn::RtcpAppStopParam>();
  block->url = url;
  if (processor_) {
    processor_->ClearSignaling(url);
    processor_->SendSignaling(kSigUnpublish, url, block, vorn::kRtcpAppStop, trace_id, true, false);
  }
  // The status is a default-constructed one, because no server answer exists at this point.
  if (callback_) callback_->OnUnpublish(url, kSignalingOk, trace_id, SignalCommonStatus());
  return 0;
}

int VornSignaling::Disconnect() {
  NETSDK_LOGI(kTag, "sig disconnected");
  if (processor_) {
    auto block = std::make_shared<vorn::RtcpAppCodeTextParam>(0, "");
    // Here the send comes before the clearing, unlike in Unsubscribe, so the processor still has
    // its cookie when it is handed the disconnect command.
    processor_->SendSignaling(kSigDisconnect, "", block, vorn::kRtcpAppDisc, "", false, true);
    processor_->ClearCookie();
    processor_->ClearSignaling("");
  }
  // Reported at once and without a processor too, so the callback hears of the disconnect whether
  // or not a command went out.
  if (callback_) callback_->OnMessage("", kSigMsgDisconnected, nullptr, 0, 0, 0, "");
  return 0;
}

// Encodes one QoS record as a TLV body and sends it as a notification. Two record types are
// supported, and an unsupported type or message code returns -1 before anything is sent.
int VornSignaling::SendRtcpNotify(const NotifySendMsg* msg) {
  if (!processor_) {
    NETSDK_LOGE(kTag, "VornSignaling::Subscribe Error, signaling_sender_ is null");
    return -1;
  }
  if (!msg || !msg->param) return -1;
  const QosMsgParamBase* record = msg->param.get();
  vorn::TLVWriter body;
  uint8_t notify_type = 0;
  if (record->param_type == QosMsgParamBase::kUpStream) {
    // The cast is unchecked, so param_type must match the record's real class. A new record type
    // needs its own tag value and its own branch.
    const auto* up = static_cast<const QosMsgParamUpStream*>(record);
    if (up->msg_code != 3) {
      NETSDK_LOGE(kTag, "VornSignaling::SendRtcpNotify Error, not support upstreaminfo msgcode=%d.", up->msg_code);
      return -1;
    }
    // The value 3 repeats the message code that the check above lets through. Supporting another
    // code means changing both places.
    body.AddU8(9, 3);
    // Each stream becomes one nested element with tag 10, holding its SSRC and three 16-bit
    // sequence fields. Two streams give one tag 9 followed by two tag 10 elements; an empty
    // collection leaves tag 9 alone and is still sent.
    for (const auto& [ssrc, s] : up->streams) {
      vorn::TLVWriter stream;
      stream.AddU32(3, ssrc);
      stream.AddU16(13, s.begin_real_sn);
      stream.AddU16(14, s.end_real_sn);
      stream.AddU16(15, s.recv_real_sn_cnt);
      body.AddNested(10, stream);
    }
    notify_type = kNotifyUpStream;
  } else if (record->param_type == QosMsgParamBase::kModifyCodec) {
    const auto* mc = static_cast<const QosMsgParamModifyCodec*>(record);
    body.AddText(1, mc->msid);
    // Exactly one of the two flags is written, with value 1: tag 4 when remove_ns is set, tag 2
    // otherwise. The choice is carried by the tag, not by the value.
    if (mc->remove_ns)
      body.AddU8(4, 1);
    else
      body.AddU8(2, 1);
    notify_type = kNotifyModifyCodec;
  } else {
    return -1;
  }
  auto block = std::make_shared<vorn::RtcpAppNotiParam>();
  // These two items belong to the block and stay outside the TLV body, whichever branch built it.
  block->item25 = record->noti_item25;
  block->item20 = record->noti_item20;
  block->notify_type = notify_type;
  block->body = body.Finish();
  processor_->SendSignaling(kSigNotify, "", block, vorn::kRtcpAppNoti, "", false, true);
  return 0;
}

// The processor has no other source of ticks in this class, so its timed work depends on the owner
// calling this regularly.
void VornSignaling::OnTimer() {
  if (processor_) processor_->OnTimer();
}

int VornSignaling::OnReceiveData(const ByteDataMsg* msg) {
  if (!msg || !processor_) return -1;
  return static_cast<int>(processor_->OnReceiveData(msg));
}

void VornSignaling::OnJoinInfo(const JoinInfoMsg* msg) {
  if (!msg || !processor_) return;
  processor_->ReceiveJoinInfo(msg->info);
  processor_->SetServerType(0);
}

// The answer depends on the type alone, but without a processor it is false for every type. False
// from both this and the video check can therefore mean a missing processor.
bool VornSignaling::RtpHeaderExtensionIsAudio(int32_t type) {
  if (!processor_) {
    NETSDK_LOGE(kTag, "sig processor is null");
    return false;
  }
  return IsAudioRtpHeaderExtension(type);
}

bool VornSignaling::RtpHeaderExtensionIsVideo(int32_t type) {
  if (!processor_) {
    NETSDK_LOGE(kTag, "sig processor is null");
    return false;
  }
  return IsVideoRtpHeaderExtension(type);
}

// Takes the eight timings as a set. If one of c0, c1, c3, c4 or c5 is below 1, all eight return to
// their defaults, including the valid ones: c0=0 with c4=500 discards the 500 too. The values c2,
// c6 and c7 are stored without a check.
void VornSignaling::RegisterConfig(int32_t c0, int32_t c1, int32_t c2, int32_t c3, int32_t c4, int32_t c5,
                                   int32_t c6, int32_t c7) {
  NETSDK_LOGI(kTag, "signal config, heartbeat=[%d, %d], sfu conn=%d, signal=[%d, %d]", c0, c1, c3, c4, c5);
  if (c0 >= 1 && c1 >= 1 && c3 >= 1 && c4 >= 1 && c5 >= 1) {
    config_ = SignalConfig{c0, c1, c2, c3, c4, c5, c6, c7};
    return;
  }
  NETSDK_LOGW(kTag, "invalid signaling config, change to default");
  config_ = SignalConfig();
}

void VornSignaling::SetClientRole(uint32_t role) {
  // Compared at full width before narrowing, so 258 becomes 0. A bare cast to uint8_t would have
  // turned it into 2, a valid role.
  const uint8_t stored = (role == 1 || role == 2) ? static_cast<uint8_t>(role) : 0;
  if (processor_) processor_->SetClientRole(stored);
  NETSDK_LOGI(kTag, "client role, original value=%d, name=%s", static_cast<int>(role),
              stored == 1 ? "anchor" : stored == 2 ? "audience" : "");
}

void VornSignaling::OnTransportStatistic(const TransportStatisticMsg* msg) {
  // A nonzero prp counts as a sign of life, while zero changes nothing and does not mark the
  // connection dead.
  if (msg && processor_ && msg->stats.prp != 0) processor_->MarkAlive();
}

void VornSignaling::OnMessage(const std::string& url, uint32_t code, const uint8_t* data, int64_t size,
                              int64_t param1, int64_t param2, const std::string& text) {
  if (callback_) callback_->OnMessage(url, code, data, size, param1, param2, text);
}

void VornSignaling::OnPublishResult(const StreamParam& param, int32_t result,
                                    const std::vector<RtpHeaderExtension>& audio_exts,
                                    const std::vector<RtpHeaderExtension>& video_exts, const std::string& text,
                                    const SignalCommonStatus& status) {
  if (callback_) callback_->OnPublishResult(param, result, audio_exts, video_exts, text, status);
}

void VornSignaling::OnSubscribeResult(const StreamParam& param, int32_t result,
                                      const std::vector<RtpHeaderExtension>& audio_exts,
                                      const std::vector<RtpHeaderExtension>& video_exts, const std::string& text,
                                      const SignalCommonStatus& status) {
  if (callback_) callback_->OnSubscribeResult(param, result, audio_exts, video_exts, text, status);
}

void VornSignaling::OnSubscribeUpdate(const StreamParam& param, int32_t result, const std::string& text,
                                      const SignalCommonStatus& status) {
  if (callback_) callback_->OnSubscribeUpdate(param, result, text, status);
}

void VornSignaling::OnUnsubscribe(const std::string& url, int32_t result, const std::string& text,
                                  const SignalCommonStatus& status) {
  if (callback_) callback_->OnUnsubscribe(url, result, text, status);
}

void VornSignaling::OnPublishUpdate(const StreamParam& param, int32_t result, const std::string& text,
                                    const SignalCommonStatus& status) {
  if (callback_) callback_->OnPublishUpdate(param, result, text, status);
}

void VornSignaling::OnUnpublish(const std::string& url, int32_t result, const std::string& text,
                                const SignalCommonStatus& status) {
  if (callback_) callback_->OnUnpublish(url, result, text, status);
}

// Unlike the other relays this one has a result, and -1 tells the processor that there was no
// callback to take the packet.
int VornSignaling::OnSendByteData(rtc::scoped_refptr<avbase::Buffer> packet, bool create_connect) {
  return callback_ ? callback_->OnSendByteData(std::move(packet), create_connect) : -1;
}

void VornSignaling::OnQosMessage(const std::string& url, int32_t code, rtc::scoped_refptr<QosMsgParamBase> record) {
  if (callback_) callback_->OnQosMessage(url, code, std::move(record));
}

void VornSignaling::OnVornSignalConnected(const std::string& trace_id) {
  NETSDK_LOGI(kTag, "sig connected");
  // Goes through this class's own OnMessage, so the null check on callback_ there covers it, and
  // the trace id travels in the text argument.
  OnMessage("", kSigMsgConnected, nullptr, 0, 0, 0, trace_id);
}

// The error code travels in param1; data is null with size 0, so a receiver must not read data for
// this message.
void VornSignaling::OnSignalingError(int32_t code) { OnMessage("", kSigMsgError, nullptr, 0, code, 0, ""); }

void VornSignaling::OnFirstTempResponse() {
  if (callback_) callback_->OnFirstTempResponse();
}

// Uses the same layout as OnSignalingError, with a fixed -4 in param1, so the message code is what
// tells the two apart.
void VornSignaling::OnSignalingNotice() { OnMessage("", kSigMsgNotice, nullptr, 0, -4, 0, ""); }

void VornSignaling::OnMobilityResult(const std::string& domain, const std::string& session_id,
                                     const std::string& nonce, const SignalCommonStatus& status) {
  if (callback_) callback_->OnMobilityResult(domain, session_id, nonce, status);
}

void VornSignaling::OnSlbIpChange(const std::string& ip, int32_t port) {
  if (callback_) callback_->OnSlbIpChange(ip, port);
}

void VornSignaling::OnAckedSn(int32_t sn) {
  if (callback_) callback_->OnAckedSn(sn);
}

void VornSignaling::OnResend() {
  if (callback_) callback_->OnResend();
}

}  // namespace mirel
