#pragma once
// Target bitrate and the incoming, sent-frame and sent-bit rates of one
// published video stream, with the frame dropper that keeps the encoded bits
// near the target.
#include <cstdint>
#include <deque>
#include <memory>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/critical_section.h"
#include "realtime/dynamic_control/frame_dropper.h"

namespace webrtc_qos {

struct QosEngineConfig;

class MediaOptimization {
 public:
  static constexpr int kFrameCountHistorySize = 90;

  MediaOptimization(webrtc::Clock* clock, const QosEngineConfig* engine_config);
  ~MediaOptimization();
  MediaOptimization(const MediaOptimization&) = delete;
  MediaOptimization& operator=(const MediaOptimization&) = delete;

  void SetEncodingData(uint32_t max_bitrate_bps, uint32_t target_bitrate_bps, float frame_rate);
  // The target, capped at the max bitrate when one is set; returns it.
  uint32_t SetTargetRates(uint32_t target_bitrate_bps);
  uint32_t InputFrameRate();
  uint32_t SentFrameRate();
  uint32_t SentBitrate();
  void UpdateWithEncodedData(uint64_t size_bytes, uint32_t timestamp);
  // Counts an incoming frame and asks the frame dropper.
  bool DropFrame();
  void EnableFrameDropper(bool enable);

  // Read by tests.
  const FrameDropper& frame_dropper() const { return frame_dropper_; }
  uint32_t target_bitrate_bps() const;

 private:
  struct EncodedFrameSample {
    uint64_t size_bytes;
    uint32_t timestamp;
    int64_t time_complete_ms;
  };

  void UpdateIncomingFrameRate();
  void ProcessIncomingFrameRate(int64_t now_ms);
  void PurgeOldFrameSamples(int64_t now_ms);
  void UpdateSentFramerate();
  void UpdateSentBitrate(int64_t now_ms);

  webrtc::Clock* const clock_;
  rtc::CriticalSection crit_;
  uint32_t max_bitrate_bps_ = 0;
  uint32_t target_bitrate_bps_ = 0;
  float frame_rate_ = 0.0f;
  float incoming_frame_rate_ = 0.0f;
  int64_t incoming_frame_times_[kFrameCountHistorySize];
  std::deque<EncodedFrameSample> encoded_frame_samples_;
  uint32_t avg_sent_bit_rate_bps_ = 0;
  uint32_t avg_sent_framerate_ = 0;
  FrameDropper frame_dropper_;
};

}  // namespace webrtc_qos
