#include "engine/live_bitrate_monitor.h"

#include <iterator>

#include "foundation/rtc_base/logging.h"

namespace engine {
namespace {

constexpr const char* kTag = "BitMonit";

constexpr int32_t kResolutionSides[] = {192, 240, 368, 480, 544, 720, 1088};

constexpr QualityPreset kPresetsMode0[] = {
    {0, 120, 550, 300, 20},   {1, 180, 750, 450, 20},   {2, 300, 1000, 600, 20},
    {3, 300, 1200, 800, 20},  {4, 600, 1400, 1000, 20}, {5, 600, 2000, 1500, 20},
    {6, 1200, 2500, 1800, 20},
};
constexpr QualityPreset kPresetsMode1[] = {
    {0, 80, 250, 200, 25},    {1, 120, 350, 300, 25},   {2, 200, 600, 400, 25},
    {3, 300, 800, 600, 25},   {4, 300, 1000, 800, 25},  {5, 300, 1200, 1000, 25},
    {6, 1200, 2200, 1500, 25},
};

}  // namespace

BitrateMonitor::BitrateMonitor() = default;
BitrateMonitor::~BitrateMonitor() = default;

int32_t BitrateMonitor::ResolutionIndex(int32_t width, int32_t height) {
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kResolutionSides)); ++i) {
    if (kResolutionSides[i] == width || kResolutionSides[i] == height) return i;
  }
  return -1;
}

const QualityPreset* BitrateMonitor::GetQualityPreset(int32_t quality_mode, int32_t width,
                                                      int32_t height) {
  const int32_t index = ResolutionIndex(width, height);
  if (index < 0) return nullptr;
  if (quality_mode == 0) return &kPresetsMode0[index];
  if (quality_mode == 1) return &kPresetsMode1[index];
  return nullptr;
}

void BitrateMonitor::SetConfig(const std::shared_ptr<avcore::LivePusherConfig>& config) {
  if (!config) return;
  std::lock_guard<std::mutex> lock(lock_);
  frame_rate_ = config->fps;
  mMaxBitrate = config->maxBitrate * 1000;
  mMinBitrate = config->minBitrate * 1000;
  mInitBitrate = config->initialBitrate * 1000;
  quality_mode_ = config->qualityMode;
  encoding_width_ = config->videoEncodingWidht;
  encoding_height_ = config->videoEncodingHeight;
  auto_resolution_ = config->enableAutoResolution;
  bandwidth_window_us_ = config->bandwidthWindowUs;
  report_threshold_ = config->reportThreshold;
  control_count_ = 0;
  network_poor_reported_ = false;
  below_minimum_count_ = 0;
  current_resolution_index_ = ResolutionIndex(encoding_width_, encoding_height_);
  if (initial_resolution_index_ == -1) initial_resolution_index_ = current_resolution_index_;
  LogPrintf(rtc::LS_DEBUG, kTag, __FILE_NAME__, __LINE__, "set config with config=%p",
            static_cast<const void*>(config.get()));
}

void BitrateMonitor::BindRtmp(std::shared_ptr<avcore::VideoEncoderPluginInterface> encoder,
                              std::shared_ptr<avcore::RtmpPusherPluginInterface> rtmp) {
  std::lock_guard<std::mutex> lock(lock_);
  encoder_ = std::move(encoder);
  rtmp_ = std::move(rtmp);
  bolt_.reset();
  network_poor_reported_ = false;
  below_minimum_count_ = 0;
  if (rtmp_) rtmp_->ResetStatisticsInfo();
}

void BitrateMonitor::BindBolt(std::shared_ptr<avcore::VideoEncoderPluginInterface> encoder,
                              std::shared_ptr<avcore::BoltPusherPluginInterface> bolt) {
  std::lock_guard<std::mutex> lock(lock_);
  encoder_ = std::move(encoder);
  bolt_ = std::move(bolt);
  rtmp_.reset();
  network_poor_reported_ = false;
  below_minimum_count_ = 0;
  last_bolt_bitrate_ = 0;
}

void BitrateMonitor::Unbind() {
  std::lock_guard<std::mutex> lock(lock_);
  encoder_.reset();
  rtmp_.reset();
  bolt_.reset();
  network_poor_reported_ = false;
  below_minimum_count_ = 0;
  last_bolt_bitrate_ = 0;
}

void BitrateMonitor::SetExternVideoPacketInfo(
    std::shared_ptr<avcore::ExternVideoPacketInfo> info) {
  if (!info) return;
  std::lock_guard<std::mutex> lock(lock_);
  extern_info_ = std::move(info);
}

int64_t BitrateMonitor::Check() {
  std::lock_guard<std::mutex> lock(lock_);
  return 0;
}

int32_t BitrateMonitor::GetCurrentResolutionIndex() {
  std::lock_guard<std::mutex> lock(lock_);
  return current_resolution_index_;
}

int32_t BitrateMonitor::GetInitialResolutionIndex() {
  std::lock_guard<std::mutex> lock(lock_);
  return initial_resolution_index_;
}

}  // namespace engine
