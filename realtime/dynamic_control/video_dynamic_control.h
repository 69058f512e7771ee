#pragma once
// Per-stream adaptation of a published video stream: target bitrate,
// resolution and frame rate, QP range, SVC layers, frame drops and key-frame
// and long-term-reference requests, published to the engine's observer as a
// status record and an event record. All work runs on its own task queue.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/task_queue.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/dynamic_control/adaptation_observer_interface.h"
#include "realtime/dynamic_control/adaptive_resolution_and_framerate.h"
#include "realtime/dynamic_control/delayed_task_scheduler.h"
#include "realtime/dynamic_control/media_optimization.h"
#include "realtime/dynamic_control/overuse_frame_detector.h"
#include "realtime/dynamic_control/quality_scaler.h"
#include "realtime/dynamic_control/video_dynamic_encoder_config.h"
#include "realtime/dynamic_control/video_source_proxy.h"
#include "realtime/dynamic_control/video_stream_dynamic_control.h"
#include "realtime/rtp_rtcp/rtcp_observers.h"

namespace webrtc_qos {

struct QosEngineConfig;
class VornSubscriptionList;

// One update from the QoS engine: a network part, a frame part, or both.
struct VideoDynamicInfo {
  struct Network {
    float twcc_lossrate = 0;
    int32_t twcc_rtt = 0;
    uint32_t twcc_bandwidth = 0;
    uint32_t background_lossrate = 0;  // only the low byte is read
    // Bandwidth allotted to this stream, bps; 0 suspends the video.
    uint32_t video_avaliable_bandwidth = 0;
  };
  struct Frame {
    uint16_t frame_width = 0;
    uint16_t frame_height = 0;
    uint16_t frame_qp = 0;
    uint16_t frame_data_length = 0;
    uint32_t frame_timestamp = 0;  // ms
    uint32_t frame_encode_cost_ms = 0;
    uint32_t codec_preset_index = 0;
  };
  uint32_t ssrc = 0;
  std::string stream_label;
  std::optional<Network> network;
  std::optional<Frame> frame;
};

struct VideoDynamicStats {
  uint32_t bitrate_bps = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t fps = 0;
  uint16_t actual_width = 0;
  uint16_t actual_height = 0;
  uint16_t input_framerate = 0;
  uint16_t sent_framerate = 0;
  uint32_t encode_time_ms = 0;
  // False once an allocation of 0 bps suspended the video.
  bool available = true;
};

class VideoDynamicControl : public VideoStreamDynamicControl,
                            public RtcpIntraFrameObserver,
                            public CpuOveruseMetricsObserver,
                            public AdaptationObserverInterface,
                            public VideoSourceProxy::Owner {
 public:
  using EncoderConfig = VideoDynamicEncoderConfig;

  static constexpr uint32_t kNoStatusBitrate = 0xFFFFFFFFu;
  static constexpr char kQueueName[] = "zidu_vdc_queue";

  struct Options {
    // When set, no task queue is made: posted operations run at once on the
    // caller's thread and the quality scaler's checks go to this scheduler,
    // which must outlive the control. For tests on a simulated clock.
    DelayedTaskScheduler* synchronous_scheduler = nullptr;
    // The engine's call's view of the network for the log intervals; when
    // empty, the engine configuration's `network_ok`.
    std::function<bool()> is_network_ok;
  };

  // `subscription_list` may be null; `engine_config` may be null (a private
  // default is used). Neither is owned; both must outlive the control.
  VideoDynamicControl(const EncoderConfig& config, VornSubscriptionList* subscription_list,
                      QosEngineConfig* engine_config, Options options);
  VideoDynamicControl(const EncoderConfig& config, VornSubscriptionList* subscription_list,
                      QosEngineConfig* engine_config)
      : VideoDynamicControl(config, subscription_list, engine_config, Options()) {}
  ~VideoDynamicControl() override;
  VideoDynamicControl(const VideoDynamicControl&) = delete;
  VideoDynamicControl& operator=(const VideoDynamicControl&) = delete;

  // Posted to the queue.
  void RegistVideoDynamicObserver(VideoDynamicObserver* observer);
  void UpdateVidoDynamicInfo(const VideoDynamicInfo& info);
  void SetGopInfo(uint64_t duration_ms, int interval_ms);
  void ConfigureEncoder(const EncoderConfig& config) override;
  RtcpIntraFrameObserver* intra_frame_observer() override { return this; }

  // What a video send stream calls to create its control.
  static VideoDynamicControlFactory Factory(Options options);
  void OnReceivedIntraFrameRequest(uint32_t ssrc, bool forced) override;
  void OnReceivedRPSI(uint32_t ssrc, uint64_t picture_id, bool forced) override;
  void OnReceivedVBCM(uint32_t ssrc, uint8_t value) override;

  // On the caller's thread.
  VideoDynamicStats GetStats();
  // On the control's queue (the quality scaler's tasks and the bitrate step).
  void AdaptUp(int32_t reason) override;
  void AdaptDown(int32_t reason) override;
  void OnEncodeMetrics(int encode_time_ms, const CpuOveruseMetrics& metrics) override;

  // VideoSourceProxy::Owner.
  AdaptiveResolutionAndFramerate* ladder() override { return ladder_.get(); }
  uint32_t active_ssrc() const override { return active_ssrc_; }
  std::string active_stream_label() const override { return active_label_; }

  // The size picked for a target pixel count under the configured maximum.
  struct Size {
    int32_t width;
    int32_t height;
  };
  Size convert_pixel(int32_t target, int32_t max_pixels);

  // Read on the queue (tests run it synchronously).
  uint32_t current_bitrate_bps() const { return current_bitrate_bps_; }
  bool has_quality_scaler() const { return quality_scaler_ != nullptr; }
  const MediaOptimization& media_optimization() const { return *media_opt_; }
  const OveruseFrameDetector& overuse_detector() const { return *overuse_; }
  UpdateStatusResult last_status() const;

 private:
  void Post(std::function<void()> task);
  void ConfigureEncoder_w(const EncoderConfig& config);
  void UpdateInfo_w(const VideoDynamicInfo& info);
  void ReconfigureEncoder();
  void OnBitrateUpdated(const VideoDynamicInfo::Network& net);
  void OnFrame(const VideoDynamicInfo::Frame& frame);
  void UpdateComponents();
  void UpdateAdaptiveResolutionParam(bool force);
  void OnIntraFrameRequest_w(uint32_t ssrc, bool forced);
  void OnRpsi_w(uint32_t ssrc, uint64_t value);
  void OnVbcm_w(uint32_t ssrc, uint8_t value);
  void SetGopInfo_w(uint64_t duration_ms, int interval_ms);

  void ApplyInitialQp();
  void UpdateFrameQp(int64_t area);
  int32_t InitialCameraMinQp() const;
  uint8_t GetSvcLayerNum() const;
  bool NetworkOkForLogs() const;
  void UpdateStatusAndEvent(bool force);
  void ReportStatus(UpdateStatusResult status, int64_t now_ms, bool force);
  void ReportEvent(int64_t now_ms);
  bool StatusSuspended() const;

  QosEngineConfig* engine_config_;
  std::unique_ptr<QosEngineConfig> own_engine_config_;
  VornSubscriptionList* const subscription_list_;
  DelayedTaskScheduler* const sync_scheduler_;
  const std::function<bool()> is_network_ok_;
  webrtc::Clock* clock_ = nullptr;

  EncoderConfig config_;  // pending configuration
  bool reconfigure_pending_ = true;
  uint32_t active_ssrc_ = 0;
  std::string active_label_;

  std::shared_ptr<MediaOptimization> media_opt_;
  std::shared_ptr<VideoSourceProxy> source_proxy_;
  std::shared_ptr<OveruseFrameDetector> overuse_;
  std::shared_ptr<QualityScaler> quality_scaler_;
  std::shared_ptr<AdaptiveResolutionAndFramerate> ladder_;

  uint32_t current_bitrate_bps_ = 0;
  uint32_t last_adapt_bitrate_bps_ = 0;
  uint32_t bitrate_before_video_close_ = 0;

  bool frame_size_known_ = false;
  uint32_t frame_width_ = 0;
  uint32_t frame_height_ = 0;
  uint32_t largest_width_ = 0;
  uint32_t largest_height_ = 0;

  std::atomic<uint32_t> drop_frame_count_{0};
  uint16_t continue_drop_cnt_ = 0;
  std::atomic<uint16_t> total_drop_cnt_{0};
  uint8_t dropped_this_frame_ = 0;

  int32_t min_qp_ = 0;
  int32_t max_qp_ = 0;
  uint8_t network_qp_ = 0;
  uint8_t remembered_camera_maxqp_ = 0;
  uint8_t fast_qp_flag_ = 1;
  int32_t cur_video_quality_param_ = -1;
  bool frame_dropper_enabled_ = true;

  VideoDynamicObserver* observer_ = nullptr;

  // Written on the queue; read there and, under the lock, by GetStats.
  mutable std::mutex stats_mutex_;
  UpdateStatusResult last_status_;
  std::string stats_label_;
  int64_t last_status_log_ms_ = 0;
  UpdateEventResult event_;
  int64_t last_event_log_ms_ = 0;

  int64_t gop_deadline_ms_ = 0;
  int64_t last_periodic_key_ms_ = 0;
  int32_t gop_interval_ms_ = 0;

  std::atomic<int32_t> last_encode_time_ms_{0};
  std::atomic<int32_t> last_encode_usage_percent_{-1};
  uint32_t last_codec_preset_ = 0;

  // Last: destroyed first, running what was posted before it.
  std::unique_ptr<rtc::TaskQueue> queue_;
};

}  // namespace webrtc_qos
