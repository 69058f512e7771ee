#pragma once
// Estimates the encoder's processing load (encode usage in percent) from the
// capture and send times of frames and reports it with the encode time.
//
// Both steps are keyed by the frame's time stamp, and every time the
// detector takes is in microseconds.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/numerics/exp_filter.h"

namespace webrtc_qos {

struct OveruseOptions {
  int32_t low_encode_usage_threshold_percent = 42;
  int32_t high_encode_usage_threshold_percent = 85;
  int64_t frame_timeout_interval_ms = 1500;
  int32_t min_frame_samples = 120;
  // Carried, not read.
  int32_t min_process_count = 3;
  int32_t high_threshold_consecutive_count = 2;
};

struct CpuOveruseMetrics {
  int32_t encode_usage_percent = -1;
};

class CpuOveruseMetricsObserver {
 public:
  virtual ~CpuOveruseMetricsObserver() = default;
  virtual void OnEncodeMetrics(int encode_time_ms, const CpuOveruseMetrics& metrics) = 0;
};

class OveruseFrameDetector {
 public:
  static constexpr char kSimulatedOveruseTrial[] = "WebRTC-ForceSimulatedOveruseIntervalMs";
  // Frames kept waiting for their send step at most.
  static constexpr size_t kMaxFrameTimings = 1000;

  class SendProcessingUsage {
   public:
    explicit SendProcessingUsage(const OveruseOptions& options);
    virtual ~SendProcessingUsage();
    SendProcessingUsage(const SendProcessingUsage&) = delete;
    SendProcessingUsage& operator=(const SendProcessingUsage&) = delete;

    void Reset();
    void SetMaxSampleDiffMs(float diff_ms) { max_sample_diff_ms_ = diff_ms; }
    float max_sample_diff_ms() const { return max_sample_diff_ms_; }
    void AddCaptureSample(float sample_ms);
    void AddSample(float processing_ms, int64_t diff_last_sample_ms);
    uint64_t count() const { return count_; }
    // Encode usage in percent.
    virtual int32_t Value();

   private:
    float InitialProcessingMs() const;

    const OveruseOptions options_;
    uint64_t count_ = 0;
    float max_sample_diff_ms_ = 45.0f;
    rtc::ExpFilter filtered_processing_ms_{0.995f};
    rtc::ExpFilter filtered_frame_diff_ms_{0.998f};
  };

  // Periods of normal measurement, simulated overuse and simulated underuse.
  class OverdoseInjector : public SendProcessingUsage {
   public:
    OverdoseInjector(const OveruseOptions& options, int64_t normal_period_ms,
                     int64_t overuse_period_ms, int64_t underuse_period_ms);
    ~OverdoseInjector() override;
    int32_t Value() override;

   private:
    enum class State { kNormal = 0, kOveruse = 1, kUnderuse = 2 };
    const int64_t normal_period_ms_;
    const int64_t overuse_period_ms_;
    const int64_t underuse_period_ms_;
    State state_ = State::kNormal;
    int64_t last_toggling_ms_ = -1;
  };

  // The plain estimator, or the injector when the trial names three
  // positive periods as "normal-overuse-underuse".
  static std::unique_ptr<SendProcessingUsage> CreateSendProcessingUsage(
      const OveruseOptions& options);

  OveruseFrameDetector(const OveruseOptions& options, webrtc::Clock* clock,
                       CpuOveruseMetricsObserver* metrics_observer);
  virtual ~OveruseFrameDetector();
  OveruseFrameDetector(const OveruseFrameDetector&) = delete;
  OveruseFrameDetector& operator=(const OveruseFrameDetector&) = delete;

  virtual void SetTargetFramerate(int32_t framerate_fps);
  // A captured frame: `key` is its time stamp, `capture_time_us` its capture time.
  void FrameCaptured(int32_t width, int32_t height, uint32_t key, uint64_t capture_clock_value,
                     int64_t capture_time_us);
  // The frame with `key` sent at `send_time_us` after `encode_duration_us`
  // (negative: taken from the send and capture times).
  void FrameSent(uint32_t key, int64_t send_time_us, int64_t encode_duration_us);

  int32_t target_framerate() const { return target_framerate_fps_; }
  const SendProcessingUsage& usage() const { return *usage_; }
  size_t pending_frames() const { return frame_timings_.size(); }

 private:
  struct FrameTiming {
    uint64_t capture_clock_value;
    uint32_t key;
    int64_t capture_time_us;
    int64_t last_send_us;
  };

  bool FrameTimeoutDetected(int64_t now_us) const;
  void ResetAll(int64_t num_pixels);

  const OveruseOptions options_;
  webrtc::Clock* const clock_;
  CpuOveruseMetricsObserver* const metrics_observer_;
  CpuOveruseMetrics metrics_;
  int64_t last_capture_time_us_ = -1;
  int64_t last_processed_capture_time_us_ = -1;
  int64_t num_pixels_ = 0;
  int32_t target_framerate_fps_ = 30;
  std::unique_ptr<SendProcessingUsage> usage_;
  std::list<FrameTiming> frame_timings_;
};

}  // namespace webrtc_qos
