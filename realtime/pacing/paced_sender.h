/*
 * Declares a packet pacer that accepts packet descriptions through InsertPacket, sorts them into
 * an array of queues and hands them to a packet sender when Process ticks. The rate, window and
 * outstanding-byte setters change limits that later ticks apply, and drop and clean requests also
 * wait for a tick. The congestion controller, the inserting code and the ticking thread share this
 * state, which is what lock_ is for. The pacing rate starts at 0 and comes from SetPacingRates or
 * SetEstimatedBitrate.
 */
#pragma once
// The pacer: keeps the RTP packets of every send stream in per-class queues
// and, every 5 ms on its process thread, asks the packet router to send them
// as the media budget allows: audio before video before screen content,
// retransmissions before media of the same kind, bytes in flight kept under
// a congestion window. Fills unused rate with padding, runs probe clusters,
// feeds the ALR detector, drops temporal layers or clears the video queues
// on request, and keeps per-period statistics.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/critical_section.h"
#include "realtime/pacing/alr_detector.h"
#include "realtime/pacing/bitrate_prober.h"
#include "realtime/pacing/interval_budget.h"
#include "realtime/pacing/paced_packet_queue.h"
#include "realtime/pacing/packet_router.h"
#include "realtime/rtp_rtcp/process_thread.h"
#include "realtime/rtp_rtcp/rtp_sender_interfaces.h"

namespace webrtc_qos {

struct QosEngineConfig;

class PacedSender : public Module, public RtpPacketSender {
 public:
  using PacketSender = PacedPacketSender;

  // TimeUntilNextProcess counts down from this: 2 ms after a tick it returns 3. At 1000 kbps one
  // interval is worth 1000 * 5 / 8 = 625 bytes.
  static constexpr int64_t kProcessIntervalMs = 5;
  // Caps the budget one tick can regain after a stall, so a late thread causes no large burst. At
  // 1000 kbps a 300 ms gap refills 12500 bytes, not 37500.
  static constexpr int64_t kMaxBudgetRefillMs = 100;
  static constexpr uint32_t kDefaultInflightDrainRateBps = 800000;
  static constexpr uint32_t kMinPacingFloorKbps = 100;
  static constexpr float kDefaultPaceMultiplier = 2.5f;
  static constexpr int64_t kMaxQueueLengthMs = 2000;
  // Padding owed is summed over ticks and goes out once the sum reaches the threshold. At 32 kbps
  // the debt grows by 20 bytes a tick, so the sum runs 20, 60, 120 and passes this value on the
  // third tick.
  static constexpr int32_t kBbrPaddingThreshold = 101;
  // Continuing the same sum, the fourth tick reaches 200 and just misses; the fifth sends 300.
  static constexpr int32_t kPlainPaddingThreshold = 201;

  // Queues, in the pacer's own order.
  enum QueueIndex {
    // The values index queues_, so they must start at 0 and stay contiguous for kQueueCount to
    // size the array.
    kPlainQueue = 0,
    kAudioRetransmissionQueue,
    kAudioQueue,
    kVideoRetransmissionQueue,
    kVideoQueue,
    kScreenRetransmissionQueue,
    kScreenQueue,
    kQueueCount,
  };

  // The in and out counters cover the time since the previous GetStats call, while queued bytes
  // and waits describe the moment of the call.
  struct Stats {
    int64_t oldest_wait_ms = 0;
    int64_t audio_oldest_wait_ms = 0;
    int64_t audio_queue_ms = 0;
    int64_t audio_bytes_queued = 0;
    int64_t audio_bytes_in = 0;
    int64_t audio_bytes_out = 0;
    int64_t audio_retransmission_queue_ms = 0;
    int64_t audio_retransmission_bytes_queued = 0;
    int64_t audio_retransmission_bytes_in = 0;
    int64_t audio_retransmission_bytes_out = 0;
    int64_t video_oldest_wait_ms = 0;
    int64_t video_queue_ms = 0;
    int64_t video_bytes_queued = 0;
    int64_t video_frames_queued = 0;
    int64_t video_keyltr_frames_in = 0;
    int64_t video_other_frames_in = 0;
    int64_t video_bytes_in = 0;
    int64_t video_keyltr_frames_out = 0;
    int64_t video_other_frames_out = 0;
    int64_t video_bytes_out = 0;
    int64_t video_retransmission_queue_ms = 0;
    int64_t video_retransmission_bytes_queued = 0;
    int64_t video_retransmission_bytes_in = 0;
    int64_t video_retransmission_bytes_out = 0;
    int64_t screen_oldest_wait_ms = 0;
    int64_t screen_queue_ms = 0;
    int64_t screen_bytes_queued = 0;
    int64_t screen_frames_queued = 0;
    int64_t screen_bytes_in = 0;
    int64_t screen_keyltr_bytes_in = 0;
    int64_t screen_keyltr_frames_in = 0;
    int64_t screen_t0_bytes_in = 0;
    int64_t screen_t0_frames_in = 0;
    int64_t screen_upper_bytes_in = 0;
    int64_t screen_upper_frames_in = 0;
    int64_t screen_bytes_out = 0;
    int64_t screen_keyltr_bytes_out = 0;
    int64_t screen_keyltr_frames_out = 0;
    int64_t screen_t0_bytes_out = 0;
    int64_t screen_t0_frames_out = 0;
    int64_t screen_upper_bytes_out = 0;
    int64_t screen_upper_frames_out = 0;
    int64_t screen_retransmission_queue_ms = 0;
    int64_t screen_retransmission_bytes_queued = 0;
    int64_t screen_retransmission_bytes_in = 0;
    int64_t screen_retransmission_bytes_out = 0;
    int64_t padding_bytes = 0;
    int64_t pacing_kbps = 0;
    int64_t congestion_window_bytes = 0;
    int64_t outstanding_bytes = 0;
    int64_t total_bytes_out = 0;
  };

  // `event_log` is handed to the prober, which ignores it.
  PacedSender(webrtc::Clock* clock, PacketSender* packet_sender, void* event_log,
              const QosEngineConfig* engine_config);
  ~PacedSender() override;
  PacedSender(const PacedSender&) = delete;
  PacedSender& operator=(const PacedSender&) = delete;

  // Module.
  int64_t TimeUntilNextProcess() override;
  // Refills by measured elapsed time, so late ticks do not lower the rate. A requested clean or
  // layer drop is carried out before packets are sent.
  void Process() override;
  void ProcessThreadAttached(ProcessThread* process_thread) override;

  virtual void CreateProbeCluster(int bitrate_bps);
  virtual void SetEstimatedBitrate(uint32_t bitrate_bps);

  // RtpPacketSender.
  void InsertPacket(int32_t priority, uint32_t ssrc, uint16_t sequence_number,
                    int64_t capture_time_ms, uint64_t bytes, bool retransmission) override;
  // In BBR mode frame type 0 is logged as an error and nothing is queued. Audio and video
  // retransmissions can share one priority, so priority alone does not settle the queue.
  void InsertPacket(int32_t priority, uint32_t ssrc, uint16_t sequence_number,
                    int64_t capture_time_ms, uint64_t bytes, bool retransmission,
                    int64_t resend_number, uint32_t frame_type, PacedLayerInfo layer,
                    bool is_screen, bool marker) override;
  // The flag is not used: every video queue is cleared.
  void CleanPacedAllVideoBuffer(bool is_screen = false) override;
  // Takes effect on the next tick. With enable_pace_sender_drop_t on, a later retransmission of a
  // dropped packet is not queued either.
  void RequestTemporalLayerDrop(bool is_screen, int32_t temporal_id) override;
  int64_t AudioRetransmissionQueueMs() const override;
  int64_t VideoRetransmissionQueueMs() const override;
  int64_t ScreenRetransmissionQueueMs() const override;
  int64_t AudioQueueMs() const override;
  int64_t AudioOldestWaitMs() const override;
  int64_t VideoQueueMs() const override;
  int64_t VideoOldestWaitMs() const override;
  int64_t ScreenQueueMs() const override;
  int64_t ScreenOldestWaitMs() const override;
  // Both outputs get the time of the last clean (either may be null).
  void LastCleanTimeMs(int64_t* video_ms, int64_t* screen_ms) const override;

  virtual int64_t OldestPacketWaitTimeMs() const;
  virtual size_t QueueSizePackets() const;
  virtual uint64_t PaddingBytesSent() const;
  virtual int64_t FirstSentPacketTimeMs() const;
  virtual int64_t ExpectedQueueTimeMs() const;
  virtual std::optional<int64_t> GetAlrStartTime() const;
  virtual void ResetSendState();

  // Called by the congestion controller and its control handler.
  void SetPacingRates(uint32_t pacing_rate_bps, uint32_t padding_rate_bps);
  // The stored window can differ from the argument. Given 10000 with
  // enable_dropframebpsx2_when_net_ok on, BBR mode stores 15000, or -1 for no limit when
  // network_ok and the config's screen flag are both set; plain mode stores 25000 under those same
  // flags.
  void SetCongestionWindow(int64_t congestion_window_bytes);
  // Replaces the running count, to which sends add their bytes between calls, except audio while
  // enable_audio_bw_adpt is 0.
  void UpdateOutstandingData(int64_t outstanding_bytes);
  void SetInflightDrainRate(uint32_t bps);
  void SetMinPacingBitrate(uint32_t bps);
  void SetMaxBandwidth(int32_t kbps);
  void SetPaceGain(double gain);

  Stats GetStats();
  static std::string StatsToString(const Stats& stats);

  // For tests and benchmarks.
  uint32_t pacing_bitrate_kbps() const;
  int64_t congestion_window_bytes() const;
  int64_t outstanding_bytes() const;
  int64_t media_budget_bytes() const;
  int64_t min_pacing_budget_bytes() const;
  uint32_t inflight_drain_rate_bps() const;
  int32_t padding_needed_sum() const;
  uint64_t packets_inserted() const;

 private:
  static bool BbrMode();
  bool Congested() const;
  bool SixQueuesEmpty() const;
  uint64_t SixQueuesBytes() const;
  int64_t QueueMs(QueueIndex index) const;
  int64_t OldestWaitMs(QueueIndex index) const;
  void IncreaseBudgets(int64_t delta_ms);
  void UseBudgets(uint64_t bytes);
  bool SendPacket(const paced_sender::Packet& packet, const PacingInfo& pacing_info);
  bool SendPacketFromQueue(paced_sender::PacketQueue* queue, const PacingInfo& pacing_info,
                           uint64_t* bytes_sent, bool is_probing, int32_t recommended_probe_size);
  uint64_t SendPadding(uint64_t bytes, const PacingInfo& pacing_info);
  void CarryOutDropRequests(int64_t now_ms);
  void CarryOutClean();

  webrtc::Clock* const clock_;
  PacketSender* const packet_sender_;
  std::unique_ptr<AlrDetector> alr_detector_;
  rtc::CriticalSection lock_;
  std::unique_ptr<IntervalBudget> media_budget_;
  std::unique_ptr<IntervalBudget> min_pacing_budget_;
  uint32_t min_pacing_kbps_ = kMinPacingFloorKbps;
  std::unique_ptr<IntervalBudget> padding_budget_;
  std::unique_ptr<BitrateProber> prober_;
  bool probing_send_failure_ = false;
  uint32_t estimated_bitrate_bps_ = 0;
  uint32_t max_padding_bitrate_kbps_ = 0;
  uint32_t pacing_bitrate_kbps_ = 0;
  // Kept in microseconds, since whole milliseconds would lose 0.4 ms of a 5.4 ms tick and lower
  // the real rate.
  int64_t time_last_update_us_;
  // Stays -1 until a packet has gone out; padding also waits for that first packet.
  int64_t first_sent_packet_ms_ = -1;
  std::unique_ptr<paced_sender::PacketQueue> queues_[kQueueCount];
  uint64_t packet_counter_ = 0;
  int64_t congestion_window_bytes_ = -1;
  int64_t outstanding_bytes_ = 0;
  ProcessThread* process_thread_ = nullptr;
  int32_t padding_needed_sum_ = 0;
  float pacing_factor_ = kDefaultPaceMultiplier;
  int64_t queue_time_limit_ms_ = kMaxQueueLengthMs;
  // The longest gap between ticks is gathered over a window of more than a second, so a stall is
  // logged once when the window closes.
  int64_t interval_window_start_us_ = 0;
  int64_t max_interval_ms_ = 0;
  uint32_t inflight_drain_rate_bps_ = kDefaultInflightDrainRateBps;
  int64_t last_clean_time_ms_;
  uint32_t max_bandwidth_kbps_ = 0;
  bool clean_requested_ = false;
  // Video layers 1, 2, 0, then screen layers 1, 2, 0.
  bool drop_requests_[6] = {false, false, false, false, false, false};
  double pace_gain_ = 1.0;
  uint64_t padding_bytes_total_ = 0;
  uint64_t padding_bytes_at_last_stats_ = 0;
  std::map<uint32_t, int64_t> first_capture_ms_by_ssrc_;
  // Read on use, so flag changes in the config reach later setter calls. The config must outlive
  // the pacer.
  const QosEngineConfig* const engine_config_;
};

}  // namespace webrtc_qos
