#pragma once
// The engine's callback objects: what the RTP/RTCP stack, the congestion
// controller and the video dynamic control report, turned into calls of the
// functions registered on the handle. Except for the transport, every report
// reaches its function on the Call's worker queue: directly when raised
// there, posted while the Call runs, dropped otherwise.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/rtc_base/task_queue.h"
#include "realtime/call/call.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/congestion/send_side_congestion_controller.h"
#include "realtime/qos/zidu.h"

namespace webrtc_qos {
struct EncodedImage;
}  // namespace webrtc_qos

namespace zidu_qos {

// First-frame timing and statistics events of the engine.
class StatEventCallback {
 public:
  virtual ~StatEventCallback() = default;
  virtual void OnFirstPacketPubVideo(int64_t time_cost_ms, uint32_t ssrc) = 0;
  virtual void OnFirstPacketSubVideo(int64_t time_cost_ms, int64_t time_ms, int64_t key_time_ms,
                                     uint32_t ssrc) = 0;
  virtual void OnFirstKeyPacketSubVideo(int64_t time_cost_ms, int64_t time_ms,
                                        int64_t key_time_ms, uint32_t ssrc) = 0;
  virtual void OnFirstFramePubVideo(int64_t time_cost_ms, uint32_t ssrc) = 0;
  virtual void OnFirstFrameSubVideo(int64_t time_cost_ms, uint32_t ssrc) = 0;
  virtual void OnFirstPacketPubAudio(int64_t time_cost_ms, uint32_t ssrc) = 0;
  virtual void OnFirstFrameSubAudio(int64_t time_cost_ms, uint32_t ssrc) = 0;
  virtual void OnFirstFramePubAudio(int64_t time_cost_ms, uint32_t ssrc) = 0;
  virtual void OnFirstPacketSubAudio(int64_t time_cost_ms, int64_t time_ms, uint32_t ssrc) = 0;
  virtual void OnStatEvent9(int64_t value, uint32_t ssrc) = 0;
  virtual void OnStatEvent10(int64_t value, uint32_t ssrc) = 0;
};

// First received video packets (the receive side never raises them).
class VideoPacketCallback {
 public:
  virtual ~VideoPacketCallback() = default;
  virtual void OnFirstVideoPacketReceived(int64_t time_cost_ms, int64_t time_ms,
                                          int64_t key_time_ms, uint32_t ssrc) = 0;
  virtual void OnFirstVideoKeyPacketReceived(int64_t time_cost_ms, int64_t time_ms,
                                             int64_t key_time_ms, uint32_t ssrc) = 0;
};

// Encoded frames of a stream, as an observer would see them.
class EncodedFrameObserver {
 public:
  virtual ~EncodedFrameObserver() = default;
  virtual void OnEncodedFrame(uint32_t ssrc, const webrtc_qos::EncodedImage& image) = 0;
  virtual void OnSendSideDelayUpdated() {}
  virtual void OnFrameCountsUpdated() {}
};

}  // namespace zidu_qos

// Event types of network_event_t.
enum network_event_type : uint32_t {
  kEventFirstFramePubVideo = 0,
  kEventFirstPacketPubVideo = 1,
  kEventFirstPacketSubVideo = 2,
  kEventFirstKeyPacketSubVideo = 3,
  kEventFirstFrameSubVideo = 4,
  kEventFirstPacketPubAudio = 5,
  kEventFirstFramePubAudio = 6,
  kEventFirstPacketSubAudio = 7,
  kEventFirstFrameSubAudio = 8,
  kEventStat9 = 9,
  kEventStat10 = 10,
};

// Shared by the raising call and a posted delivery.
struct network_event_t {
  uint32_t ssrc = 0;
  uint32_t event_type = 0;
  uint32_t time_ms = 0;
  uint32_t time_cost_ms = 0;
  uint32_t key_time_ms = 0;
  uint32_t value = 0;
};

// One item of a real-sequence-number notice: begin in the high and end in
// the low half of `range`, and a count.
struct RealSnItem {
  uint32_t range = 0;
  uint16_t count = 0;
};

// Runs `task` by the delivery rule; false when it was dropped (the task and
// everything it holds are freed then).
template <typename Task>
bool zidu_deliver(zidu_handle_s* handle, Task&& task) {
  webrtc_qos::Call* call = handle ? handle->call.get() : nullptr;
  rtc::TaskQueue* queue = call ? call->worker_queue() : nullptr;
  if (!queue) return false;
  if (queue->IsCurrent()) {
    task();
    return true;
  }
  if (!call->running()) return false;
  queue->PostTask(std::forward<Task>(task));
  return true;
}

class TransportImp : public webrtc_qos::Transport {
 public:
  explicit TransportImp(zidu_handle_s* handle) : handle_(handle) {}
  // The function's answer: a refused packet is not counted as sent and the
  // pacer keeps it for a later tick. The Call hears of the packet only when
  // the function handed it on. True without a handle or a function.
  bool SendRtp(const uint8_t* packet, size_t length,
               const webrtc_qos::PacketOptions& options) override;
  // The function's result; false without one.
  bool SendRtcp(const uint8_t* packet, size_t length) override;
  ~TransportImp() override = default;

  void SetSendRtp(zidu_send_rtp_fn fn, void* user);
  void SetSendRtcp(zidu_send_rtcp_fn fn, void* user);

 private:
  zidu_handle_s* const handle_;
  std::mutex mu_;  // the registrations
  void* user_data_ = nullptr;
  zidu_send_rtp_fn send_rtp_ = nullptr;
  zidu_send_rtcp_fn send_rtcp_ = nullptr;
  void* rtcp_user_data_ = nullptr;
};

class NotifyCallbackImpl : public webrtc_qos::NotifyCallback {
 public:
  static constexpr size_t kMaxTrackIdLength = 127;

  explicit NotifyCallbackImpl(zidu_handle_s* handle) : handle_(handle) {}
  ~NotifyCallbackImpl() override = default;

  void NotifyCallbackScc(const std::string& track_id, uint8_t need_ack, uint32_t ssrc) override;
  void NotifyCallbackRcc(const std::string& track_id, uint8_t need_ack, uint32_t ssrc) override;
  virtual void NotifyCallbackRealSn(const std::string& track_id, uint8_t need_ack, uint32_t ssrc,
                                    const std::vector<RealSnItem>& items);
  // The RTCP sender's form: one item per report block, the extended highest
  // sequence number as the range word and the cumulative loss as the count.
  void NotifyCallbackRealSn(const std::string& media, bool need_ack, uint32_t remote_ssrc,
                            const webrtc_qos::rtcp::ReceiverReport& report) override;

  void SetFunction(zidu_notify_fn fn, void* user);
  // Delivers the record; `entries` backs its entry pointer and is freed
  // with the delivery in every case.
  void DoCallback(int32_t type, notify_event_info info, std::vector<zidu_stream_info_t> entries,
                  uint32_t ssrc, uint8_t need_ack, const char* name);

 private:
  void CodecNotice(const std::string& track_id, uint8_t need_ack, uint32_t ssrc, bool scc);

  zidu_handle_s* const handle_;
  std::mutex mu_;
  zidu_notify_fn fn_ = nullptr;
  void* user_data_ = nullptr;
};

// Configuration-record hooks through which the RTP side raises notices.
void NotifySccTrampoline(const std::string& track_id, uint8_t need_ack, uint32_t ssrc,
                         webrtc_qos::NotifyCallback* callback);
void NotifyRccTrampoline(const std::string& track_id, uint8_t need_ack, uint32_t ssrc,
                         webrtc_qos::NotifyCallback* callback);
void NotifyRealSnTrampoline(const std::string& track_id, bool need_ack, uint32_t ssrc,
                            const webrtc_qos::rtcp::ReceiverReport& report,
                            webrtc_qos::NotifyCallback* callback);

class StatEventCallbackImpl : public zidu_qos::StatEventCallback,
                              public webrtc_qos::StatsEventCallback {
 public:
  explicit StatEventCallbackImpl(zidu_handle_s* handle) : handle_(handle) {}
  ~StatEventCallbackImpl() override = default;

  void OnFirstPacketPubVideo(int64_t time_cost_ms, uint32_t ssrc) override;
  void OnFirstPacketSubVideo(int64_t time_cost_ms, int64_t time_ms, int64_t key_time_ms,
                             uint32_t ssrc) override;
  void OnFirstKeyPacketSubVideo(int64_t time_cost_ms, int64_t time_ms, int64_t key_time_ms,
                                uint32_t ssrc) override;
  void OnFirstFramePubVideo(int64_t time_cost_ms, uint32_t ssrc) override;
  void OnFirstFrameSubVideo(int64_t time_cost_ms, uint32_t ssrc) override;
  void OnFirstPacketPubAudio(int64_t time_cost_ms, uint32_t ssrc) override;
  void OnFirstFrameSubAudio(int64_t time_cost_ms, uint32_t ssrc) override;
  void OnFirstFramePubAudio(int64_t time_cost_ms, uint32_t ssrc) override;
  void OnFirstPacketSubAudio(int64_t time_cost_ms, int64_t time_ms, uint32_t ssrc) override;
  void OnStatEvent9(int64_t value, uint32_t ssrc) override;
  void OnStatEvent10(int64_t value, uint32_t ssrc) override;

  // The send streams' form.
  void OnFirstVideoPacketSent(int64_t elapsed_ms, uint32_t ssrc) override;
  void OnFirstVideoFrameSent(int64_t elapsed_ms, uint32_t ssrc) override;
  void OnFirstAudioPacketSent(int64_t elapsed_ms, uint32_t ssrc) override;
  void OnFirstAudioFrameSent(int64_t elapsed_ms, uint32_t ssrc) override;

  void SetFunction(zidu_qos_event_fn fn, void* user);
  void OnCallBack(const std::shared_ptr<network_event_t>& event);

 private:
  zidu_handle_s* const handle_;
  std::mutex mu_;
  zidu_qos_event_fn fn_ = nullptr;
  void* user_data_ = nullptr;
};

class VideoDynamicObserverImpl : public webrtc_qos::VideoDynamicObserver {
 public:
  explicit VideoDynamicObserverImpl(zidu_handle_s* handle) : handle_(handle) {}
  void OnVideoStatusStrategy(uint32_t ssrc, webrtc_qos::UpdateStatusResult& result) override;
  void OnVideoEventStrategy(uint32_t ssrc, webrtc_qos::UpdateEventResult& result) override;
  void OnTriggerBWStragtegy(uint32_t ssrc) override;
  ~VideoDynamicObserverImpl() override = default;

 private:
  zidu_handle_s* const handle_;
};

class NetworkObserver : public webrtc_qos::NetworkChangedObserver {
 public:
  explicit NetworkObserver(zidu_handle_s* handle) : handle_(handle) {}
  // Loss (a + b) / 256, clamped to 0..1.
  static float LossOf(uint8_t fraction_a, uint8_t fraction_b);
  void OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t loss_a, uint8_t loss_b, bool flag,
                        int64_t rtt_ms, int64_t probing_interval_ms) override;
  ~NetworkObserver() override {}

 private:
  zidu_handle_s* const handle_;
};

class VideoPacketCallbackImp : public zidu_qos::VideoPacketCallback {
 public:
  VideoPacketCallbackImp(zidu_handle_s* handle, StatEventCallbackImpl* events)
      : handle_(handle), events_(events) {}
  ~VideoPacketCallbackImp() override = default;
  void OnFirstVideoPacketReceived(int64_t time_cost_ms, int64_t time_ms, int64_t key_time_ms,
                                  uint32_t ssrc) override;
  void OnFirstVideoKeyPacketReceived(int64_t time_cost_ms, int64_t time_ms, int64_t key_time_ms,
                                     uint32_t ssrc) override;

 private:
  zidu_handle_s* const handle_;
  StatEventCallbackImpl* const events_;
};

// An encoded frame as the frame function receives it.
struct zidu_encoded_frame_t {
  uint32_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rtp_timestamp = 0;
  int64_t capture_time_ms = 0;
  int32_t frame_type = 0;  // 1 key, 2 delta, 0 other
  std::shared_ptr<const std::vector<uint8_t>> data;
};
using zidu_encoded_frame_fn = void (*)(void* user_data, uint32_t ssrc,
                                       const zidu_encoded_frame_t* frame);

class VideoEncodedFrameCallbackImp : public zidu_qos::EncodedFrameObserver {
 public:
  explicit VideoEncodedFrameCallbackImp(zidu_handle_s* handle) : handle_(handle) {}
  ~VideoEncodedFrameCallbackImp() override = default;
  void OnEncodedFrame(uint32_t ssrc, const webrtc_qos::EncodedImage& image) override;
  void SetFunction(zidu_encoded_frame_fn fn, void* user);

 private:
  zidu_handle_s* const handle_;
  std::mutex mu_;
  zidu_encoded_frame_fn fn_ = nullptr;
  void* user_data_ = nullptr;
};
