/*
 * Turns reports from the RTP/RTCP stack, the congestion controller and the video control into
 * calls of C functions registered by the user. The usual path copies the function and its user
 * pointer under a lock, releases the lock, and hands a closure to zidu_deliver, which runs it at
 * once on the Call's worker queue, posts it there, or drops it. Packet sends, encoded frames and
 * network changes skip that step and run on the caller's thread. Closures own copies of their
 * data, since they may run after the raising call has returned. Received first-packet reports pass
 * through the statistics object, so they share its event path.
 */
#include "realtime/qos/zidu_callback.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "realtime/call/encoded_image.h"
#include "realtime/rtp_rtcp/rtcp_packet/report_packets.h"

// ---- TransportImp

void TransportImp::SetSendRtp(zidu_send_rtp_fn fn, void* user) {
  // Function and user pointer change under one lock, so a sender never pairs a new function with
  // an old pointer. A send that has already taken its copy may still call the former function
  // after this returns, so the former user data must stay valid until such a call ends.
  std::lock_guard<std::mutex> lock(mu_);
  send_rtp_ = fn;
  user_data_ = user;
}

void TransportImp::SetSendRtcp(zidu_send_rtcp_fn fn, void* user) {
  std::lock_guard<std::mutex> lock(mu_);
  send_rtcp_ = fn;
  rtcp_user_data_ = user;
}

// Hands one RTP packet to the registered function on the calling thread and, once it is accepted,
// reports it to the Call. With no function set the result is still true, but the Call gets no sent
// notice.
bool TransportImp::SendRtp(const uint8_t* packet, size_t length,
                           const webrtc_qos::PacketOptions& options) {
  if (!handle_) return true;
  zidu_send_rtp_fn fn = nullptr;
  void* user = nullptr;
  {
    // The lock covers only the copy. Holding it during the call would deadlock a function that
    // registers a new one from inside, because std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(mu_);
    fn = send_rtp_;
    user = user_data_;
  }
  if (!fn) return true;
  zidu_send_options_t copy{};
  // Only the low 16 bits of the id reach the function, so 65537 arrives as 1. The notice to the
  // Call below is built from the unshortened options.
  copy.packet_id = static_cast<uint16_t>(options.packet_id);
  copy.marker = options.marker ? 1 : 0;
  copy.payload_type = options.payload_type;
  copy.padding = options.padding;
  copy.sequence_number = options.sequence_number;
  copy.timestamp = options.timestamp;
  copy.ssrc = options.ssrc;
  // The sent notice has to come after this check: a refused packet must not be reported as sent.
  if (!fn(user, packet, length, copy, copy.packet_id)) return false;
  if (webrtc_qos::Call* call = handle_->call.get()) {
    call->OnSentPacket(webrtc_qos::SentPacketNotice::For(options, rtc::TimeMillis()));
  }
  return true;
}

// Unlike SendRtp, a missing function counts as failure here, a null packet is refused before the
// function sees it, and the Call is not told of the send.
bool TransportImp::SendRtcp(const uint8_t* packet, size_t length) {
  zidu_send_rtcp_fn fn = nullptr;
  void* user = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = send_rtcp_;
    user = rtcp_user_data_;
  }
  if (!packet || !fn) return false;
  return fn(user, packet, length);
}

// ---- NotifyCallbackImpl

namespace {

// The need-ack byte as its character; a control byte (a NUL would cut the
// line short in some sinks) as its number.
std::string NeedAckText(uint8_t need_ack) {
  // Printable ASCII is 0x20 to 0x7E: 65 gives "A", while 0 gives "0" and 127 gives "127".
  if (need_ack >= 0x20 && need_ack < 0x7F) return std::string(1, static_cast<char>(need_ack));
  return std::to_string(need_ack);
}

}  // namespace

void NotifyCallbackImpl::SetFunction(zidu_notify_fn fn, void* user) {
  std::lock_guard<std::mutex> lock(mu_);
  fn_ = fn;
  user_data_ = user;
}

// Common last step of the notices. The function is read here again, so one that was unregistered
// after the caller's early check is noticed and nothing is delivered. `name` is used only for the
// drop message and is not captured, so it need not outlive this call.
void NotifyCallbackImpl::DoCallback(int32_t type, notify_event_info info,
                                    std::vector<zidu_stream_info_t> entries, uint32_t ssrc,
                                    uint8_t need_ack, const char* name) {
  zidu_notify_fn fn = nullptr;
  void* user = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = fn_;
    user = user_data_;
  }
  if (!handle_ || !fn) return;
  // The closure owns the entries, and `mutable` lets it fill in its own copy of `info` when it
  // runs.
  auto task = [fn, user, type, info, entries = std::move(entries), ssrc, need_ack]() mutable {
    if (type == kNotifyEventUpstream) {
      // The pointer is set only now, from the vector the running closure holds, so it cannot refer
      // to a vector that was moved or copied on the way through the queue. It is valid only until
      // the function returns; an empty list gives null and a count of 0.
      info.upstream.stream_info = entries.empty() ? nullptr : entries.data();
      info.upstream.stream_info_count = static_cast<uint32_t>(entries.size());
    }
    fn(user, type, ssrc, need_ack, info);
  };
  // A false result means the closure was not run and will not be, and its entries are freed with
  // it.
  if (!zidu_deliver(handle_, std::move(task))) {
    RTC_LOG(LS_VERBOSE) << "<ZIDU> " << name << " dropped, the call is not running";
  }
}

// Builds the record shared by the scc and rcc notices, which differ only in the switch that is
// set, the log text and the name passed on.
void NotifyCallbackImpl::CodecNotice(const std::string& track_id, uint8_t need_ack, uint32_t ssrc,
                                     bool scc) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Early exit that spares the record and the log line when nobody listens. The lock is released
    // before DoCallback, which takes the same mutex again.
    if (!fn_) return;
  }
  notify_event_info info;
  // Clears the whole record, so the switch that is not chosen below reads as 0.
  std::memset(&info, 0, sizeof info);
  // Longer ids are cut to leave room for the terminator: a 200-byte id keeps its first 127 bytes
  // and the NUL goes to index 127.
  const size_t n = std::min(track_id.size(), kMaxTrackIdLength);
  std::memcpy(info.modify_codec.msid, track_id.data(), n);
  info.modify_codec.msid[n] = '\0';
  if (scc) {
    info.modify_codec.scc_switch = 1;
    RTC_LOG(LS_INFO) << "<ZIDU> notify callback scc ssrc=" << ssrc
                     << " notify_need_ack=" << NeedAckText(need_ack);
  } else {
    info.modify_codec.rcc_switch = 1;
    RTC_LOG(LS_INFO) << "<ZIDU> notify callback rcc ssrc=" << ssrc
                     << " notify_need_ack=" << NeedAckText(need_ack);
  }
  DoCallback(kNotifyEventModifyCodec, info, {}, ssrc, need_ack,
             scc ? "NotifyCallbackScc" : "NotifyCallbackRcc");
}

void NotifyCallbackImpl::NotifyCallbackScc(const std::string& track_id, uint8_t need_ack,
                                           uint32_t ssrc) {
  CodecNotice(track_id, need_ack, ssrc, true);
}

void NotifyCallbackImpl::NotifyCallbackRcc(const std::string& track_id, uint8_t need_ack,
                                           uint32_t ssrc) {
  CodecNotice(track_id, need_ack, ssrc, false);
}

// Converts the items to C entries, all carrying the same ssrc, and sends them as one upstream
// notice. An empty list still raises a notice, with no entries.
void NotifyCallbackImpl::NotifyCallbackRealSn(const std::string& track_id, uint8_t need_ack,
                                              uint32_t ssrc, const std::vector<RealSnItem>& items) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!fn_) return;
  }
  std::vector<zidu_stream_info_t> entries(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    zidu_stream_info_t& e = entries[i];
    std::memset(&e, 0, sizeof e);
    e.ssrc = ssrc;
    // Splits the range word: 0x00020010 gives begin 2 and end 16.
    e.begin_real_sn = static_cast<uint16_t>(items[i].range >> 16);
    e.end_real_sn = static_cast<uint16_t>(items[i].range & 0xFFFF);
    e.recv_real_sn_cnt = items[i].count;
  }
  notify_event_info info;
  std::memset(&info, 0, sizeof info);
  info.upstream.msg_code = 3;
  RTC_LOG(LS_VERBOSE) << "<ZIDU> notify callback real sn ssrc=" << ssrc
                      << " notify_need_ack=" << NeedAckText(need_ack);
  (void)track_id;
  // The entry pointer and count in `info` are still zero here; the delivery closure fills them in.
  DoCallback(kNotifyEventUpstream, info, std::move(entries), ssrc, need_ack,
             "NotifyCallbackRealSn realsn");
}

// Adapts a receiver report to the item form. The vector argument in the last call selects the
// other overload, so this does not call itself.
void NotifyCallbackImpl::NotifyCallbackRealSn(const std::string& media, bool need_ack,
                                              uint32_t remote_ssrc,
                                              const webrtc_qos::rtcp::ReceiverReport& report) {
  std::vector<RealSnItem> items;
  items.reserve(report.report_blocks().size());
  for (const auto& block : report.report_blocks()) {
    RealSnItem item;
    item.range = block.extended_high_seq_num();
    item.count = static_cast<uint16_t>(block.cumulative_lost());
    items.push_back(item);
  }
  // The flag becomes the number 0 or 1, which the log shows as a digit because both are control
  // bytes.
  NotifyCallbackRealSn(media, static_cast<uint8_t>(need_ack ? 1 : 0), remote_ssrc, items);
}

// A plain function that can be stored as a hook and reaches the object through its virtual method.
// A null callback makes the notice a no-op.
void NotifySccTrampoline(const std::string& track_id, uint8_t need_ack, uint32_t ssrc,
                         webrtc_qos::NotifyCallback* callback) {
  if (callback) callback->NotifyCallbackScc(track_id, need_ack, ssrc);
}

void NotifyRccTrampoline(const std::string& track_id, uint8_t need_ack, uint32_t ssrc,
                         webrtc_qos::NotifyCallback* callback) {
  if (callback) callback->NotifyCallbackRcc(track_id, need_ack, ssrc);
}

// Passes the report by reference without keeping it; the implementation here copies what it needs
// into items before any delivery is posted.
void NotifyRealSnTrampoline(const std::string& track_id, bool need_ack, uint32_t ssrc,
                            const webrtc_qos::rtcp::ReceiverReport& report,
                            webrtc_qos::NotifyCallback* callback) {
  if (callback) callback->NotifyCallbackRealSn(track_id, need_ack, ssrc, report);
}

// ---- StatEventCallbackImpl

namespace {

// Keeps the low 32 bits, so -1 becomes 4294967295 and values of 2^32 or more wrap.
uint32_t U32(int64_t v) { return static_cast<uint32_t>(v); }

// Fields other than type and ssrc start at 0, so an event that leaves one unset reports 0 there.
std::shared_ptr<network_event_t> NewEvent(uint32_t type, uint32_t ssrc) {
  auto event = std::make_shared<network_event_t>();
  event->event_type = type;
  event->ssrc = ssrc;
  return event;
}

}  // namespace

void StatEventCallbackImpl::SetFunction(zidu_qos_event_fn fn, void* user) {
  std::lock_guard<std::mutex> lock(mu_);
  fn_ = fn;
  user_data_ = user;
}

// Last step of every statistics event. Once a shared event is passed in, it must not be changed,
// because a posted delivery may read it later on the worker queue.
void StatEventCallbackImpl::OnCallBack(const std::shared_ptr<network_event_t>& event) {
  zidu_qos_event_fn fn = nullptr;
  void* user = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = fn_;
    user = user_data_;
  }
  if (!handle_ || !fn || !event) return;
  // Capturing the shared pointer keeps the event alive until the closure is done. The function
  // gets a raw pointer and must copy whatever it wants to keep. The result is ignored, so a
  // dropped event leaves no message of its own.
  zidu_deliver(handle_, [fn, user, event] { fn(user, event->ssrc, event.get()); });
}

// Logs first and delivers second, as the other first-frame events do, so a log line does not prove
// that the function was called.
void StatEventCallbackImpl::OnFirstFramePubVideo(int64_t time_cost_ms, uint32_t ssrc) {
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] first frame pub video time_cost_ms=" << time_cost_ms
                   << " ssrc=" << ssrc;
  auto e = NewEvent(kEventFirstFramePubVideo, ssrc);
  e->time_cost_ms = U32(time_cost_ms);
  OnCallBack(e);
}

void StatEventCallbackImpl::OnFirstPacketPubVideo(int64_t time_cost_ms, uint32_t ssrc) {
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] first packet pub video time_cost_ms=" << time_cost_ms
                   << " ssrc=" << ssrc;
  auto e = NewEvent(kEventFirstPacketPubVideo, ssrc);
  e->time_cost_ms = U32(time_cost_ms);
  OnCallBack(e);
}

// Carries all three times, each narrowed to 32 bits. VideoPacketCallbackImp calls it only with a
// positive time_ms.
void StatEventCallbackImpl::OnFirstPacketSubVideo(int64_t time_cost_ms, int64_t time_ms,
                                                  int64_t key_time_ms, uint32_t ssrc) {
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] first packet sub video time_cost_ms=" << time_cost_ms
                   << " time_ms=" << time_ms << " key_time_ms=" << key_time_ms
                   << " ssrc=" << ssrc;
  auto e = NewEvent(kEventFirstPacketSubVideo, ssrc);
  e->time_cost_ms = U32(time_cost_ms);
  e->time_ms = U32(time_ms);
  e->key_time_ms = U32(key_time_ms);
  OnCallBack(e);
}

// Same fields as the first-packet event, told apart by the event type. VideoPacketCallbackImp
// calls it only when both time_ms and key_time_ms are positive.
void StatEventCallbackImpl::OnFirstKeyPacketSubVideo(int64_t time_cost_ms, int64_t time_ms,
                                                     int64_t key_time_ms, uint32_t ssrc) {
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] first packet sub video key time_cost_ms="
                   << time_cost_ms << " time_ms=" << time_ms << " key_time_ms=" << key_time_ms
                   << " ssrc=" << ssrc;
  auto e = NewEvent(kEventFirstKeyPacketSubVideo, ssrc);
  e->time_cost_ms = U32(time_cost_ms);
  e->time_ms = U32(time_ms);
  e->key_time_ms = U32(key_time_ms);
  OnCallBack(e);
}

void StatEventCallbackImpl::OnFirstFrameSubVideo(int64_t time_cost_ms, uint32_t ssrc) {
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] first frame sub video time_cost_ms=" << time_cost_ms
                   << " ssrc=" << ssrc;
  auto e = NewEvent(kEventFirstFrameSubVideo, ssrc);
  e->time_cost_ms = U32(time_cost_ms);
  OnCallBack(e);
}

void StatEventCallbackImpl::OnFirstPacketPubAudio(int64_t time_cost_ms, uint32_t ssrc) {
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] first packet pub audio time_cost_ms=" << time_cost_ms
                   << " ssrc=" << ssrc;
  auto e = NewEvent(kEventFirstPacketPubAudio, ssrc);
  e->time_cost_ms = U32(time_cost_ms);
  OnCallBack(e);
}

void StatEventCallbackImpl::OnFirstFramePubAudio(int64_t time_cost_ms, uint32_t ssrc) {
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] first frame pub audio time_cost_ms=" << time_cost_ms
                   << " ssrc=" << ssrc;
  auto e = NewEvent(kEventFirstFramePubAudio, ssrc);
  e->time_cost_ms = U32(time_cost_ms);
  OnCallBack(e);
}

// Has no key time to report, so key_time_ms stays 0 in the event.
void StatEventCallbackImpl::OnFirstPacketSubAudio(int64_t time_cost_ms, int64_t time_ms,
                                                  uint32_t ssrc) {
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] first packet sub audio time_cost_ms=" << time_cost_ms
                   << " time_ms=" << time_ms << " ssrc=" << ssrc;
  auto e = NewEvent(kEventFirstPacketSubAudio, ssrc);
  e->time_cost_ms = U32(time_cost_ms);
  e->time_ms = U32(time_ms);
  OnCallBack(e);
}

void StatEventCallbackImpl::OnFirstFrameSubAudio(int64_t time_cost_ms, uint32_t ssrc) {
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] first frame sub audio time_cost_ms=" << time_cost_ms
                   << " ssrc=" << ssrc;
  auto e = NewEvent(kEventFirstFrameSubAudio, ssrc);
  e->time_cost_ms = U32(time_cost_ms);
  OnCallBack(e);
}

// Uses the `value` field instead of the time fields, which stay 0, and writes no log line.
void StatEventCallbackImpl::OnStatEvent9(int64_t value, uint32_t ssrc) {
  auto e = NewEvent(kEventStat9, ssrc);
  e->value = U32(value);
  OnCallBack(e);
}

void StatEventCallbackImpl::OnStatEvent10(int64_t value, uint32_t ssrc) {
  auto e = NewEvent(kEventStat10, ssrc);
  e->value = U32(value);
  OnCallBack(e);
}

// The send streams report through a second interface. Forwarding to the Pub method gives both
// interfaces the same event type, log line and delivery.
void StatEventCallbackImpl::OnFirstVideoPacketSent(int64_t elapsed_ms, uint32_t ssrc) {
  OnFirstPacketPubVideo(elapsed_ms, ssrc);
}

void StatEventCallbackImpl::OnFirstVideoFrameSent(int64_t elapsed_ms, uint32_t ssrc) {
  OnFirstFramePubVideo(elapsed_ms, ssrc);
}

void StatEventCallbackImpl::OnFirstAudioPacketSent(int64_t elapsed_ms, uint32_t ssrc) {
  OnFirstPacketPubAudio(elapsed_ms, ssrc);
}

void StatEventCallbackImpl::OnFirstAudioFrameSent(int64_t elapsed_ms, uint32_t ssrc) {
  OnFirstFramePubAudio(elapsed_ms, ssrc);
}

// ---- VideoDynamicObserverImpl

void VideoDynamicObserverImpl::OnVideoStatusStrategy(uint32_t ssrc,
                                                     webrtc_qos::UpdateStatusResult& result) {
  // The registration lives on the handle rather than in this object, so the handle's send_lock
  // guards it instead of a mutex of its own.
  if (!handle_) return;
  zidu_callback_slot<zidu_video_status_fn> slot;
  {
    std::lock_guard<std::recursive_mutex> lock(handle_->send_lock);
    // Function and user pointer are copied together, and the lock is released before delivery, so
    // this method does not hold send_lock while the function runs.
    slot = handle_->video_status_cb;
  }
  if (!slot.fn) return;
  // The caller's result is only a reference and may be gone when a posted closure runs. The
  // function sees a const copy, so it cannot change the result the caller holds.
  const webrtc_qos::UpdateStatusResult copy = result;
  zidu_deliver(handle_, [slot, ssrc, copy] { slot.fn(slot.user_data, ssrc, &copy); });
}

// Works like the status report, with its own slot and result type: copy the slot under send_lock,
// copy the result, then deliver.
void VideoDynamicObserverImpl::OnVideoEventStrategy(uint32_t ssrc,
                                                    webrtc_qos::UpdateEventResult& result) {
  if (!handle_) return;
  zidu_callback_slot<zidu_video_event_fn> slot;
  {
    std::lock_guard<std::recursive_mutex> lock(handle_->send_lock);
    slot = handle_->video_event_cb;
  }
  if (!slot.fn) return;
  const webrtc_qos::UpdateEventResult copy = result;
  zidu_deliver(handle_, [slot, ssrc, copy] { slot.fn(slot.user_data, ssrc, &copy); });
}

// Needs no registered function: it runs the engine's own network-change processing by the same
// delivery rule, so the request is dropped when the Call is not running.
void VideoDynamicObserverImpl::OnTriggerBWStragtegy(uint32_t ssrc) {
  if (!handle_) return;
  RTC_LOG(LS_INFO) << "<ZIDU> OnReceivedIntraFrameRequest, ssrc:" << ssrc
                   << ", sub changed and trigger_bw_and_strategy_update()";
  // A local copy lets the closure capture the handle instead of `this`. The handle itself must
  // outlive a posted closure.
  zidu_handle_s* handle = handle_;
  zidu_deliver(handle_, [handle] { on_network_changed_process(handle); });
}

// ---- NetworkObserver

float NetworkObserver::LossOf(uint8_t fraction_a, uint8_t fraction_b) {
  // The sum is formed in float, so two bytes cannot wrap. 64 and 64 give 128 / 256 = 0.5; 255 and
  // 255 give about 1.99, which the clamp brings down to 1.
  const float loss = (static_cast<float>(fraction_a) + static_cast<float>(fraction_b)) / 256.0f;
  return std::clamp(loss, 0.0f, 1.0f);
}

// Merges the two loss bytes into one ratio and calls the engine directly on the controller's
// thread, without zidu_deliver.
void NetworkObserver::OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t loss_a,
                                       uint8_t loss_b, bool /*flag*/, int64_t rtt_ms,
                                       int64_t /*probing_interval_ms*/) {
  zidu_on_network_observer_changed(handle_, target_bitrate_bps, LossOf(loss_a, loss_b), rtt_ms);
}

// ---- VideoPacketCallbackImp

void VideoPacketCallbackImp::OnFirstVideoPacketReceived(int64_t time_cost_ms, int64_t time_ms,
                                                        int64_t key_time_ms, uint32_t ssrc) {
  if (!handle_) return;
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] is_first packet video received " << time_ms
                   << " ssrc " << ssrc;
  // The log line above is written even when the time is zero or negative, but the event is raised
  // only for a positive time. events_ is not owned here and must outlive this object.
  if (time_ms > 0 && events_) events_->OnFirstPacketSubVideo(time_cost_ms, time_ms, key_time_ms, ssrc);
}

void VideoPacketCallbackImp::OnFirstVideoKeyPacketReceived(int64_t time_cost_ms, int64_t time_ms,
                                                           int64_t key_time_ms, uint32_t ssrc) {
  if (!handle_) return;
  RTC_LOG(LS_INFO) << "<ZIDU> [first_frame] is_first key packet video received " << key_time_ms
                   << " ssrc " << ssrc;
  // Stricter than the plain packet case: the key time must be positive too, otherwise only the log
  // line remains.
  if (time_ms > 0 && key_time_ms > 0 && events_) {
    events_->OnFirstKeyPacketSubVideo(time_cost_ms, time_ms, key_time_ms, ssrc);
  }
}

// ---- VideoEncodedFrameCallbackImp

void VideoEncodedFrameCallbackImp::SetFunction(zidu_encoded_frame_fn fn, void* user) {
  std::lock_guard<std::mutex> lock(mu_);
  fn_ = fn;
  user_data_ = user;
}

// Calls the function synchronously on the caller's thread, so a slow function holds up whoever
// raised the frame.
void VideoEncodedFrameCallbackImp::OnEncodedFrame(uint32_t ssrc,
                                                  const webrtc_qos::EncodedImage& image) {
  zidu_encoded_frame_fn fn = nullptr;
  void* user = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = fn_;
    user = user_data_;
  }
  if (!handle_ || !fn) return;
  // Width and height are not filled in and stay 0. The record lives on this stack, so the function
  // must not keep the pointer to it.
  zidu_encoded_frame_t frame;
  frame.size = static_cast<uint32_t>(image._length);
  frame.rtp_timestamp = image._timeStamp;
  frame.capture_time_ms = image.capture_time_ms_;
  // Type 3 becomes 1, type 4 becomes 2 and everything else 0.
  frame.frame_type = image._frameType == 3 ? 1 : image._frameType == 4 ? 2 : 0;
  // Without a buffer or with length 0, `data` stays null. Readers should test `data` itself, as
  // `size` is taken from the image whether or not there is a buffer.
  if (image._buffer && image._length > 0) {
    // The bytes are copied, so a function may keep them past the call by copying the shared
    // pointer, whatever becomes of the image's buffer.
    frame.data = std::make_shared<const std::vector<uint8_t>>(image._buffer,
                                                              image._buffer + image._length);
  }
  fn(user, ssrc, &frame);
}
