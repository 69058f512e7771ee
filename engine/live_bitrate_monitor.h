#pragma once
// Decides bitrate, resolution and network events from the publisher's and the
// encoder's figures; also holds the quality-mode presets.
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/live_pusher_config.h"
#include "foundation/services/bolt_pusher_plugin_interface.h"
#include "foundation/services/rtmp_pusher_plugin_interface.h"
#include "foundation/services/video_encoder_plugin_interface.h"

namespace avcore {
class ExternVideoPacketInfo;
}

namespace engine {

// Bitrate bounds (kbps) and frame rate of one quality mode at one resolution.
struct QualityPreset {
  int32_t index;
  int32_t min_bitrate;
  int32_t max_bitrate;
  int32_t initial_bitrate;
  int32_t fps;
};

class BitrateMonitor {
 public:
  BitrateMonitor();
  virtual ~BitrateMonitor();
  BitrateMonitor(const BitrateMonitor&) = delete;
  BitrateMonitor& operator=(const BitrateMonitor&) = delete;

  // A null configuration is ignored.
  void SetConfig(const std::shared_ptr<avcore::LivePusherConfig>& config);
  void BindRtmp(std::shared_ptr<avcore::VideoEncoderPluginInterface> encoder,
                std::shared_ptr<avcore::RtmpPusherPluginInterface> rtmp);
  void BindBolt(std::shared_ptr<avcore::VideoEncoderPluginInterface> encoder,
                std::shared_ptr<avcore::BoltPusherPluginInterface> bolt);
  void Unbind();
  // A null record is ignored.
  void SetExternVideoPacketInfo(std::shared_ptr<avcore::ExternVideoPacketInfo> info);
  std::shared_ptr<avcore::ExternVideoPacketInfo> extern_video_packet_info() const;
  // Results of Check besides 0 (nothing to do) and a bitrate in kbit/s.
  static constexpr int64_t kStepDown = 1;
  static constexpr int64_t kStepUp = 2;
  static constexpr int64_t kNetworkPoor = 0x30020301;
  static constexpr int64_t kCannotControl = 0x30020302;
  static constexpr int64_t kBandwidthZero = 0x30020304;
  static constexpr int64_t kNetworkStillPoor = 0x30020305;
  static constexpr int64_t kNetworkRestored = 0xF0030904;

  // One periodic decision: 0, a new video bitrate (kbit/s), a resolution
  // step or one of the network codes above.
  int64_t Check();

  // Null for a size without index or a mode other than 0 and 1.
  static const QualityPreset* GetQualityPreset(int32_t quality_mode, int32_t width,
                                               int32_t height);
  // Index of the first of 192, 240, 368, 480, 544, 720, 1088 equal to either
  // side; -1 when none is.
  static int32_t ResolutionIndex(int32_t width, int32_t height);

  int32_t GetCurrentResolutionIndex();
  int32_t GetInitialResolutionIndex();

 private:
  friend class BitrateMonitorTestPeer;

  // Lock held.
  avcore::EncoderRealtimeInfo EncoderInfo();
  int64_t RtmpCheck();
  int64_t BoltCheck();
  int64_t ReportStep(int64_t result);
  bool SocketBufferOverflow();
  bool SocketSendTimeDelay();
  // 0, kStepDown or kStepUp for a proposed bitrate.
  int64_t autoResolutionCheck(int32_t kbps);

  mutable std::mutex lock_;
  int32_t control_count_ = 0;
  int32_t report_threshold_ = 3;
  int32_t frame_rate_ = 20;
  int32_t mMaxBitrate = 2000000;
  int32_t mMinBitrate = 100000;
  int32_t mInitBitrate = 2000000;
  int32_t bandwidth_window_us_ = 3000000;
  int32_t cannot_control_count_ = 0;
  bool network_poor_reported_ = false;
  std::shared_ptr<avcore::RtmpPusherPluginInterface> rtmp_;
  std::shared_ptr<avcore::BoltPusherPluginInterface> bolt_;
  std::shared_ptr<avcore::VideoEncoderPluginInterface> encoder_;
  std::shared_ptr<avcore::ExternVideoPacketInfo> extern_info_;
  int32_t decrease_pacing_ = 0;
  int32_t increase_pacing_ = 0;
  int32_t overflow_run_ = 0;
  int32_t delay_run_ = 0;
  int32_t quality_mode_ = 0;
  int32_t encoding_width_ = 720;
  int32_t encoding_height_ = 1280;
  int32_t initial_resolution_index_ = -1;
  int32_t current_resolution_index_ = -1;
  int32_t below_minimum_count_ = 0;
  bool auto_resolution_ = false;
  int32_t step_down_count_ = 0;
  int32_t step_up_count_ = 0;
  int32_t last_bolt_bitrate_ = 0;
};

}  // namespace engine
