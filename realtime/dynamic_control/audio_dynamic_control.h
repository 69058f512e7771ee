#pragma once
// Audio target bitrate and RED copies of one published audio stream, from
// uplink and downlink loss, round-trip times and the bandwidth allotted to
// audio. Called under the QoS engine's handle lock; only the downlink-loss
// history has a lock of its own.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/rtc_base/clock.h"
#include "realtime/congestion/bbr/windowed_filter.h"

namespace webrtc_qos {

struct QosEngineConfig;

// One measurement handed in by the engine per audio-strategy period.
struct AudioDynamicInfo {
  uint32_t ssrc = 0;
  float loss = 0;      // uplink loss fraction
  int32_t rtt = 0;     // ms
  int32_t bw = 0;      // total send bandwidth, bps
  float r_loss = 0;    // downlink loss fraction; 0 without a fresh report
  int32_t drtt = -1;   // downlink round-trip time, ms; -1 without a report
  int32_t dbw = -1;    // downlink bandwidth, kbps; -1 without a report
  int32_t a_av_bw = 0; // bandwidth allotted to audio, bps
  int32_t v_av_bw = 0; // bandwidth allotted to video, bps
};

class AudioDynamicControl {
 public:
  struct Config {
    uint32_t ssrc = 0;
    std::string track_label;  // carried, not interpreted
    uint32_t reserved1 = 0;   // carried, not interpreted
    uint32_t def_brt = 0;     // the codec's default bitrate, bps
    uint32_t reserved2 = 0;   // carried, not interpreted
    uint32_t smpl_rt = 0;
    uint8_t chnl_cnt = 0;
    uint32_t cfg_eng_mode = 0;
  };

  struct UpdateResult {
    uint32_t ssrc = 0;
    int32_t tar_br = 0;      // target audio bitrate, bps
    int32_t tar_red = 0;     // RED copies
    int32_t tar_red_br = 0;  // full send rate with copies and overhead, bps
  };

  struct Stats {
    uint32_t caller_word = 0;  // left as the caller set it
    int32_t tar_br = 0;
    int32_t tar_red = 0;
    int32_t tar_red_br = 0;
  };

  // Inner values, for the engine's status line and for tests.
  struct State {
    float ul, dl, cl;
    int32_t rtt, drtt, dbw;
    int32_t bw;  // audio bandwidth cap used for the bitrate choice
    bool bw_adapt;
    int32_t rtt_5a_best, rtt_5b_best, rtt_10_best;
  };

  // `engine` may be null; it is not owned and must outlive this object.
  AudioDynamicControl(const Config& config, QosEngineConfig* engine);
  ~AudioDynamicControl();
  AudioDynamicControl(const AudioDynamicControl&) = delete;
  AudioDynamicControl& operator=(const AudioDynamicControl&) = delete;

  // The configured mode when below 20, else 1.
  uint32_t GetEngineMode();
  // 1 when a new result (target or RED count changed) was written to `out`.
  int32_t UpdateAudioDynamicInfo(const AudioDynamicInfo& info, UpdateResult* out);
  int32_t GetStats(Stats* stats) const;
  int32_t GetAudioBitrateCeiling();
  // RED copies for a round-trip time and a loss fraction; 3 while the
  // measurements are stale (this also clears the losses) or bandwidth
  // adaptation is off.
  int32_t GetRedCount(int32_t rtt, float loss);

  State GetState() const;

  // Asymmetric smoothing: fast rise, slow fall; `smoothed` < 0 means none yet.
  static void SmoothLossrate(float cur, float* smoothed);

 private:
  using LossFilter = WindowedFilter<float, MaxFilter>;
  using RttFilter = WindowedFilter<int32_t, MaxFilter>;

  int64_t NowMs() const { return clock_->TimeInMilliseconds(); }
  bool DownlinkAffectsRed() const;
  float RedLoss();
  bool IsDownlinkLimited();
  int32_t GetDownlinkBitrateLimit();
  int32_t ClampAudioBitrate(int64_t x) const;
  int32_t ComputeAudioBandwidth(int32_t a);
  int32_t ChooseTargetBitrate(int32_t* red, int32_t dl_limit);
  void UpdateUplinkLoss(float loss);
  void UpdateRtt(int32_t rtt);
  void UpdateDownlinkLoss(float r_loss);
  void UpdateDownlinkRtt(int32_t drtt);
  void UpdateAudioBandwidth(int32_t a);
  void UpdateAudioBitrate();
  void LogMeasurement(const AudioDynamicInfo& info);

  webrtc::Clock* const clock_;
  const Config config_;
  QosEngineConfig* const engine_;
  uint32_t eng_mode_ = 1;

  float ul_ = -1;
  float dl_ = 0;
  float cl_ = -1;
  int32_t rtt_ = 0;
  int32_t drtt_ = -1;
  int32_t dbw_ = -1;
  bool bw_adapt_ = false;
  int32_t bw_ = 114400;
  int32_t all_avlb_ = 0;
  int32_t v_av_bw_ = 0;

  int32_t target_ = 0;
  int32_t red_ = 0;
  int32_t fbw_ = 0;
  float short_loss_ = 0;

  mutable std::mutex history_mutex_;
  std::deque<float> dl_history_;  // guarded by history_mutex_

  LossFilter loss20_, loss5_, loss10_, rloss5_, rloss10_;
  RttFilter rtt5a_, rtt5b_, rtt10_, drtt5_, drtt10_;

  int64_t last_measurement_ms_ = 0;
  int64_t last_decision_ms_ = 0;
  int64_t last_rtt_ms_ = 0;
  int64_t last_chg_log_ms_ = 0;
  int64_t last_overuse_log_ms_ = 0;
  int64_t last_info_log_ms_ = 0;
  int32_t logged_fbw_ = -1;
  int32_t logged_red_ = -1;
  UpdateResult last_result_;
};

}  // namespace webrtc_qos
