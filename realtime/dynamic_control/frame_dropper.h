#pragma once
// Leaky bucket that decides whether the next frame should be dropped so that
// the encoded bits stay near the target bitrate. Sizes in kbit, rates in
// kbit/s.
#include <cstdint>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/numerics/exp_filter.h"
#include "foundation/rtc_base/rate_statistics.h"

namespace webrtc_qos {

struct QosEngineConfig;

class FrameDropper {
 public:
  // `engine_config` may be null: the network then counts as not OK.
  FrameDropper(webrtc::Clock* clock, const QosEngineConfig* engine_config);
  virtual ~FrameDropper();
  FrameDropper(const FrameDropper&) = delete;
  FrameDropper& operator=(const FrameDropper&) = delete;

  virtual void Reset();
  virtual void Enable(bool enable);
  virtual bool DropFrame();
  // An encoded frame of `bytes`.
  virtual void Fill(uint64_t bytes);
  // One frame interval at `input_framerate`.
  virtual void Leak(uint32_t input_framerate);
  virtual void SetRates(float bitrate_kbps, float incoming_framerate);

  bool enabled() const { return enabled_; }
  float accumulator() const { return accumulator_; }
  float accumulator_max() const { return accumulator_max_; }
  float target_bitrate() const { return target_bitrate_; }
  float drop_ratio() const { return drop_ratio_.filtered(); }
  int32_t large_frame_accumulation_count() const { return large_frame_accumulation_count_; }
  float large_frame_accumulation_chunk_size() const { return large_frame_accumulation_chunk_size_; }
  float delta_frame_size_avg_kbits() const { return delta_frame_size_avg_kbits_.filtered(); }
  // Restarts the drop ratio at `ratio`, as one sample.
  void SetDropRatioForTesting(float ratio);

 private:
  void UpdateRatio();

  webrtc::Clock* const clock_;
  const QosEngineConfig* const engine_config_;
  rtc::ExpFilter delta_frame_size_avg_kbits_{0.9f};
  float large_frame_accumulation_spread_ = 15.0f;
  int32_t large_frame_accumulation_count_ = 0;
  float large_frame_accumulation_chunk_size_ = 0.0f;
  float accumulator_ = 0.0f;
  float accumulator_max_ = 150.0f;
  float target_bitrate_ = 300.0f;
  bool drop_next_ = false;
  rtc::ExpFilter drop_ratio_{0.9f, 0.96f};
  int32_t drop_count_ = 0;
  bool was_below_max_ = true;
  bool enabled_ = true;
  const float max_drop_duration_secs_ = 4.0f;
  float incoming_frame_rate_ = 30.0f;
  float input_frame_rate_ = 30.0f;
  webrtc::RateStatistics sent_rate_kbps_{1000, 1.0f};
};

}  // namespace webrtc_qos
