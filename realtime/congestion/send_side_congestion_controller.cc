/*
 * Ties the send path, transport feedback and receiver reports to a BBR controller. Sent packets go
 * into the adapter; feedback comes out of it as reports for the controller, whose updates pass
 * through the handler to the pacer and into a report queue. DeliverReports then empties that queue
 * to the network observer. State is guarded by mutex_, and observer_lock_ is taken before it
 * wherever both are held, with mutex_ released during network observer calls. No controller exists
 * until a network observer is set, and many updates are held back until the first usable feedback.
 */
#include "realtime/congestion/send_side_congestion_controller.h"

#include <algorithm>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/rate_limiter.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/pacing/paced_sender.h"
#include "realtime/pacing/packet_router.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

#define SSCC_LOG(sev) RTC_LOG(sev) << "<ZIDU> "

namespace webrtc_qos {

namespace {

QosSwitchRecord& Switches() { return DoveZodeveZuzozi::qos_config; }

constexpr int64_t kRetransmissionWindowMs = 500;
// The bandwidth filter looks back 3 s, the round-trip and loss filters 10 s. A bad round trip or
// loss therefore weighs on the network verdict longer than a good bandwidth sample does.
constexpr int64_t kBandwidthWindowMs = 3000;
constexpr int64_t kRttLossWindowMs = 10000;
// Takes the place of the caller's start rate wherever constraints are built outside
// BoundsConstraints.
constexpr int64_t kStartingRateBps = 800000;

// Construction rules: a non-positive minimum is 0, a non-positive maximum
// unbounded, a non-positive start absent.
RateConstraints BoundsConstraints(TimePoint at, int64_t min_bps, int64_t max_bps,
                                  int64_t start_bps) {
  RateConstraints c;
  c.at_time = at;
  c.min_rate = BitRate::Bps(std::max<int64_t>(0, min_bps));
  c.max_rate = max_bps > 0 ? BitRate::Bps(max_bps) : BitRate::PlusInfinity();
  // Leaving the start rate empty, instead of zero, lets StoreInitialConstraints recognise that
  // none was given and keep an earlier one.
  if (start_bps > 0) c.starting_rate = BitRate::Bps(start_bps);
  return c;
}

}  // namespace

// Sets up pacer, adapter and factory, but neither controller nor handler; those wait for
// CreateControllersIfReady. max_padding_bps serves as the upper bound of the initial constraints.
SendSideCongestionControllerBbr::SendSideCongestionControllerBbr(
    webrtc::Clock* clock, void* event_log, PacedPacketSender* packet_sender, int32_t start_bps,
    int32_t min_bps, int32_t max_padding_bps, QosEngineConfig* engine_config, int32_t mode)
    : engine_config_(engine_config),
      qos_mode_(mode),
      clock_(clock),
      event_log_(event_log),
      pacer_(std::make_unique<PacedSender>(clock, packet_sender, event_log, engine_config)),
      retransmission_limiter_(std::make_unique<webrtc::RateLimiter>(clock, kRetransmissionWindowMs)),
      adapter_(clock),
      factory_(std::make_unique<BbrNetworkControllerFactory>(clock)),
      max_bandwidth_(kBandwidthWindowMs, 0u, 0u, clock->TimeInMilliseconds()),
      max_rtt_(kRttLossWindowMs, 0u, 0u, clock->TimeInMilliseconds()),
      max_loss_(kRttLossWindowMs, 0u, 0u, clock->TimeInMilliseconds()) {
  // Start of the first loss interval that OnReceiverReport will evaluate.
  last_report_evaluation_ = TimePoint::Micros(clock_->TimeInMilliseconds() * 1000);
  init_config_.constraints =
      BoundsConstraints(last_report_evaluation_, min_bps, max_padding_bps, start_bps);
  init_config_.engine_config = engine_config_;
  SSCC_LOG(LS_INFO) << "InitBWE max_padding_bitrate_bps  " << max_padding_bps << " min_bps "
                    << min_bps << " start_bps " << start_bps;
  pacer_->SetEstimatedBitrate(static_cast<uint32_t>(start_bps));
  pacer_->SetMinPacingBitrate(static_cast<uint32_t>(min_bps));
}

SendSideCongestionControllerBbr::~SendSideCongestionControllerBbr() {
  pacer_.reset();
  factory_.reset();
  controller_.reset();
  handler_.reset();
}

TimePoint SendSideCongestionControllerBbr::Now() const {
  return TimePoint::Millis(clock_->TimeInMilliseconds());
}

// Round-trip times reach the controller through OnReceiverReport, so nothing is done with them
// here.
void SendSideCongestionControllerBbr::OnRttUpdate(int64_t, int64_t) {}
void SendSideCongestionControllerBbr::OnNetworkState(bool) {}

void SendSideCongestionControllerBbr::RegisterFeedbackObserver(PacketFeedbackObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  adapter_.RegisterFeedbackObserver(observer);
}

void SendSideCongestionControllerBbr::DeregisterFeedbackObserver(PacketFeedbackObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  adapter_.DeregisterFeedbackObserver(observer);
}

// The first observer stays until ClearNetworkObserver; a second one set in the meantime is
// ignored. A controller that survived a cleared observer is kept and not built again.
void SendSideCongestionControllerBbr::SetNetworkObserver(Observer* observer) {
  std::lock_guard<std::recursive_mutex> observer_lock(observer_lock_);
  if (observer_ != nullptr) return;
  observer_ = observer;
  bool create;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    create = controller_ == nullptr;
  }
  // Called after mutex_ is released, since that mutex is not recursive and the callee locks it.
  // observer_lock_ is recursive and may stay held.
  if (create) CreateControllersIfReady();
}

// Because DeliverReports holds observer_lock_ during its callbacks, no callback is still running
// on another thread once this returns. Controller and handler live on without an observer.
void SendSideCongestionControllerBbr::ClearNetworkObserver() {
  std::lock_guard<std::recursive_mutex> observer_lock(observer_lock_);
  observer_ = nullptr;
}

// OnTransportFeedback calls this observer with mutex_ held, so taking mutex_ here prevents a swap
// in the middle of a call. For the same reason the observer must not call back into methods that
// lock mutex_.
void SendSideCongestionControllerBbr::SetPacketArrivedObserver(PacketArrivedObserver* observer) {
  std::lock_guard<std::recursive_mutex> observer_lock(observer_lock_);
  std::lock_guard<std::mutex> lock(mutex_);
  packet_arrived_observer_ = observer;
}

void SendSideCongestionControllerBbr::ClearPacketArrivedObserver() {
  std::lock_guard<std::recursive_mutex> observer_lock(observer_lock_);
  std::lock_guard<std::mutex> lock(mutex_);
  packet_arrived_observer_ = nullptr;
}

void SendSideCongestionControllerBbr::CreateControllersIfReady() {
  std::lock_guard<std::recursive_mutex> observer_lock(observer_lock_);
  if (observer_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handler comes before the controller because ApplyUpdateLocked drops updates without one,
    // and OnTransportFeedback uses it unchecked whenever a controller exists.
    if (!handler_) {
      handler_ = std::make_unique<ControlHandlerRtp>(clock_, &report_queue_, pacer_.get(),
                                                     engine_config_);
    }
    // Whatever the constructor, SetBweBitrates or OnRouteChange stored is replaced by these fixed
    // rates, so the controller starts at 800 kbps within 30 kbps to 2 Mbps.
    RateConstraints& c = init_config_.constraints;
    c.at_time = Now();
    c.min_rate = BitRate::Bps(30000);
    c.max_rate = BitRate::Bps(2000000);
    c.starting_rate = BitRate::Bps(kStartingRateBps);
    init_config_.engine_config = engine_config_;
    if (!controller_) {
      controller_ = factory_->Create(init_config_);
      // Feedback may have arrived before the controller existed. In that case its first interval
      // is processed and applied at once; otherwise updates wait for the first feedback.
      if (feedback_seen_) ApplyUpdateLocked(controller_->OnProcessInterval(ProcessInterval{Now()}));
    }
  }
  DeliverReports();
}

// Hands queued reports to the observer in order. observer_lock_ stays held for the whole loop so
// that two threads cannot interleave reports. Being recursive, it also lets an observer call back
// into this class, and a report queued by that call is delivered before the callback returns.
void SendSideCongestionControllerBbr::DeliverReports() {
  std::lock_guard<std::recursive_mutex> observer_lock(observer_lock_);
  while (true) {
    ReportQueue::Report r;
    {
      // Held only while one report is taken off the queue. Holding it during the callback would
      // deadlock an observer that calls any method locking mutex_.
      std::lock_guard<std::mutex> lock(mutex_);
      if (report_queue_.reports.empty()) return;
      r = report_queue_.reports.front();
      report_queue_.reports.erase(report_queue_.reports.begin());
    }
    // Without an observer the report is already off the queue and is lost, so a later observer
    // does not receive stale ones.
    if (observer_ != nullptr) {
      observer_->OnNetworkChanged(r.target_bps, r.loss_a, r.fraction_loss, r.flag, r.rtt_ms,
                                  r.probing_interval_ms);
    }
  }
}

// The caller must hold mutex_. The update may queue reports, so callers run DeliverReports after
// releasing the lock.
void SendSideCongestionControllerBbr::ApplyUpdateLocked(const ControllerUpdate& update) {
  if (!handler_) return;
  handler_->ApplyUpdate(update);
  // The pacing rate is data over time, so a zero window would divide by zero. As an example, 1000
  // bytes per 10 ms is stored as 800000 bps. A part missing from the update leaves its earlier
  // value in applied_.
  if (update.pacer_config && !update.pacer_config->time_window.IsZero()) {
    applied_.pacing_bps =
        (update.pacer_config->data_window / update.pacer_config->time_window).bps();
  }
  if (update.congestion_window) applied_.congestion_window_bytes = update.congestion_window->bytes();
}

SendSideCongestionControllerBbr::AppliedWindows SendSideCongestionControllerBbr::LastAppliedWindows()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return applied_;
}

// The caller must hold mutex_. Everything is replaced except a start rate the new constraints
// lack: with 500000 stored and none given, 500000 remains.
void SendSideCongestionControllerBbr::StoreInitialConstraints(const RateConstraints& constraints) {
  RateConstraints& stored = init_config_.constraints;
  const std::optional<BitRate> kept_start = stored.starting_rate;
  stored = constraints;
  if (!constraints.starting_rate && kept_start) stored.starting_rate = kept_start;
}

void SendSideCongestionControllerBbr::SetBweBitrates(int32_t min_bps, uint32_t start_bps,
                                                     int32_t max_bps) {
  // Either of these values means "no setting", and the whole call is dropped.
  if (start_bps == 0xFFFFFFFFu || max_bps == -1) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RateConstraints c;
    c.at_time = Now();
    // Only the minimum comes from the caller. The maximum is fixed at 1 bps and the start at 800
    // kbps; start_bps and max_bps serve just for the check above and the log.
    c.min_rate = BitRate::Bps(min_bps);
    c.max_rate = BitRate::Bps(1);
    c.starting_rate = BitRate::Bps(kStartingRateBps);
    if (controller_) {
      ControllerUpdate update = controller_->OnRateConstraints(c);
      // Whatever target the controller derives from a maximum of 1 bps is replaced by 800000
      // before the handler sees it.
      if (update.target_rate) {
        update.target_rate->network_estimate.bandwidth = BitRate::Bps(kStartingRateBps);
        update.target_rate->target_rate = BitRate::Bps(kStartingRateBps);
      }
      SSCC_LOG(LS_INFO) << "SetBweBitrates max_padding_bitrate_bps  " << 1 << " min_bps "
                        << min_bps << " start_bps " << start_bps;
      // Applied even when no feedback has been seen, unlike the update in UpdateAllocationLimits.
      ApplyUpdateLocked(update);
      controller_->SetStartBitrate(static_cast<int32_t>(kStartingRateBps));
    } else {
      StoreInitialConstraints(c);
    }
  }
  DeliverReports();
}

void SendSideCongestionControllerBbr::UpdateAllocationLimits(uint32_t min_send_bitrate_bps,
                                                             int32_t max_padding_bitrate_bps) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero becomes 1 because CalculateNetworkIsOKLocked reads a stored total of zero as "no limits
    // set" and then skips its evaluation.
    const int64_t p = max_padding_bitrate_bps == 0 ? 1 : max_padding_bitrate_bps;
    // Leaves 20 % of headroom: a limit of 1000000 gives the controller a maximum of 1200000.
    // CalculateNetworkIsOKLocked divides by the same 1.2 to get back.
    const float video_max = static_cast<float>(p) * 1.2f;
    RateConstraints c;
    c.at_time = Now();
    c.min_rate = BitRate::Bps(30000);
    c.max_rate = BitRate::Bps(SaturatingTrunc(video_max));
    c.starting_rate = BitRate::Bps(kStartingRateBps);
    if (controller_) {
      const ControllerUpdate update = controller_->OnRateConstraints(c);
      // The controller learns the limits at once, but until the first feedback its answer is not
      // passed to the handler.
      if (feedback_seen_) ApplyUpdateLocked(update);
    }
    pacer_->SetMinPacingBitrate(min_send_bitrate_bps);
    SSCC_LOG(LS_INFO) << "Update max_padding_bitrate_bps  " << p << " max_video_bwe_bps_ "
                      << video_max << " min_send_bitrate_bps " << min_send_bitrate_bps;
    total_requested_padding_bitrate_ = p;
  }
  DeliverReports();
}

void SendSideCongestionControllerBbr::OnRouteChange(const NetworkRoute& route, int32_t start_bps,
                                                    int32_t min_bps, int32_t max_bps) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    transport_overhead_bytes_per_packet_ = route.packet_overhead;
    NetworkRouteChange change;
    change.at_time = Now();
    change.constraints = BoundsConstraints(change.at_time, min_bps, max_bps, start_bps);
    // Until feedback has been seen the constraints are only stored, even if a controller exists.
    if (controller_ && feedback_seen_) {
      ApplyUpdateLocked(controller_->OnNetworkRouteChange(change));
    } else {
      StoreInitialConstraints(change.constraints);
    }
    // Bytes outstanding on the old route no longer count for the pacer. The adapter is not reset,
    // so its own in-flight figure goes on.
    pacer_->UpdateOutstandingData(0);
  }
  DeliverReports();
}

// Gives the bandwidth estimate, not the target rate. On false, before any target exists, the
// output is left untouched.
bool SendSideCongestionControllerBbr::AvailableBandwidth(uint32_t* bps) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handler_) return false;
  const std::optional<TargetRate> t = handler_->LastTargetRate();
  if (!t) return false;
  *bps = static_cast<uint32_t>(t->network_estimate.bandwidth.bps());
  return true;
}

int64_t SendSideCongestionControllerBbr::PacerOldestWaitMs() {
  return pacer_->OldestPacketWaitTimeMs();
}

int64_t SendSideCongestionControllerBbr::FirstPacketTimeMs() {
  return pacer_->FirstSentPacketTimeMs();
}

// Must run before OnSentPacket for the same number, because the adapter can only match a sent
// notice to a packet it has recorded.
void SendSideCongestionControllerBbr::AddPacket(uint32_t ssrc, uint16_t sequence_number,
                                                size_t length, const PacingInfo& pacing_info) {
  std::lock_guard<std::mutex> lock(mutex_);
  has_sent_packets_ = true;
  for (int i = 0; i < 2; ++i) {
    SSCC_LOG(LS_VERBOSE) << " BBRBW length " << length << " transport_overhead_bytes_per_packet_ "
                         << transport_overhead_bytes_per_packet_;
  }
  adapter_.RecordPacket(ssrc, sequence_number, length, pacing_info);
}

void SendSideCongestionControllerBbr::OnSentPacket(const SentPacketNotice& sent_packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sent_packet.transport_sequence_number) return;
  const uint16_t seq = *sent_packet.transport_sequence_number;
  // A notice repeated with the same number and time is dropped. The same number with a new time
  // goes through, and the adapter then moves the send time without counting the bytes again.
  if (seq == last_sent_sequence_number_ && sent_packet.send_time_ms == last_sent_time_ms_) return;
  has_sent_packets_ = true;
  last_sent_sequence_number_ = seq;
  last_sent_time_ms_ = sent_packet.send_time_ms;
  const std::optional<SentPacketInfo> info = adapter_.HandleSentPacket(sent_packet);
  // The adapter gives no info for an unknown number, so the controller does not hear of it.
  // Without a controller the adapter still tracks the packet.
  if (info && controller_) controller_->OnSentPacket(*info);
}

// Runs one feedback message through adapter, controller and handler, then keeps the figures that
// GetFeedbackNetworkInfo hands out. The order matters: the update is applied before the handler's
// last report is read, so the network verdict can use it.
void SendSideCongestionControllerBbr::OnTransportFeedback(const rtcp::TransportFeedback& feedback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint16_t base = feedback.GetBaseSequence();
    // A message with the same base number as the one just before it is taken as a repeat and
    // skipped. Only the latest base is remembered.
    if (last_feedback_base_ && *last_feedback_base_ == base) return;
    last_feedback_base_ = base;

    uint8_t downlink_loss = 0;
    uint64_t downlink_word = 0;
    // Downlink figures count only up to kDownlinkReportMaxAgeMs old; an older report, or no engine
    // config, leaves both at zero.
    if (engine_config_ != nullptr &&
        clock_->TimeInMilliseconds() - engine_config_->downlink_report_time_ms.load() <=
            kDownlinkReportMaxAgeMs) {
      downlink_loss = engine_config_->downlink_loss_rate.load();
      downlink_word = engine_config_->downlink_value.load();
    }

    // Done with or without a controller, so that history and bytes in flight keep up with the
    // feedback.
    const std::optional<TransportFeedbackReport> report = adapter_.HandleTransportFeedback(feedback);
    if (report) {
      // Only a feedback that yields a report opens the gate for the updates held back elsewhere;
      // one with no packets does not.
      feedback_seen_ = true;
      if (packet_arrived_observer_ != nullptr) {
        packet_arrived_observer_->OnPacketArrive(ArrivalsBySsrc(*report));
      }
      if (controller_) {
        const ControllerUpdate update = controller_->OnPacketsFeedback(*report);
        ApplyUpdateLocked(update);
        handler_->SetInflightDrainRate(
            static_cast<uint32_t>(controller_->GetPredictFeedbackBandwidth().bps()));
        uint32_t target = 0;
        uint8_t fraction_loss = 0;
        uint32_t rtt = 0;
        bool reported = false;
        handler_->ReadLastReport(&target, &fraction_loss, &rtt, &reported);
        if (reported) {
          // Dividing by 2.5 turns the loss fraction into the scale of the limit of 50 used for the
          // verdict: 100 becomes 40, and 125 reaches 50.
          CalculateNetworkIsOKLocked(target, static_cast<uint32_t>(fraction_loss / 2.5), rtt);
        }
        fb_congestion_loss_rate_ = 0;
        // Both sources end on the fraction scale. The controller's percentage is multiplied by 2.5
        // for that, so 40 % is stored as 100.
        fb_background_loss_rate_ =
            Switches().disable_short_peroid_lossrate_for_fec.load()
                ? fraction_loss
                : static_cast<uint8_t>(static_cast<int32_t>(controller_->GetFeedbackLossPercent() * 2.5));
        fb_downlink_loss_rate_ = downlink_loss;
        fb_downlink_word_ = downlink_word;
        fb_rtt_ms_ = rtt;
        // Zero here means this update carried no target, not that the rate fell to zero.
        fb_origin_bw_ =
            update.target_rate ? static_cast<uint32_t>(update.target_rate->target_rate.bps()) : 0;
        SSCC_LOG(LS_VERBOSE) << "OnTransportFeedback: bw: " << target
                             << ", loss:" << static_cast<int>(fraction_loss) << ", rtt:" << rtt
                             << ", origin bw:" << fb_origin_bw_;
      }
    }
    SSCC_LOG(LS_VERBOSE) << " bbr in_flight_data " << adapter_.BytesInFlight();
    // Sent even when the feedback gave no report, as long as an earlier one did. The handler then
    // works with the count left after this message's acknowledgements.
    if (handler_ && feedback_seen_) {
      handler_->OnBytesInFlight(static_cast<int64_t>(adapter_.BytesInFlight()));
    }
  }
  DeliverReports();
}

// Locks for outside callers. OnTransportFeedback already holds mutex_ and calls the Locked
// variant, since locking twice would deadlock.
void SendSideCongestionControllerBbr::CalculateNetworkIsOK(uint32_t bandwidth_bps, uint32_t loss,
                                                           uint32_t rtt_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  CalculateNetworkIsOKLocked(bandwidth_bps, loss, rtt_ms);
}

// The caller must hold mutex_. Publishes the newest round trip and loss, feeds the three windowed
// filters, and judges the network by their best values instead of the single sample.
void SendSideCongestionControllerBbr::CalculateNetworkIsOKLocked(uint32_t bandwidth_bps,
                                                                 uint32_t loss, uint32_t rtt_ms) {
  if (engine_config_ != nullptr) {
    engine_config_->round_trip_time_ms.exchange(static_cast<int32_t>(rtt_ms));
    engine_config_->twcc_loss_rate_.exchange(static_cast<int32_t>(loss));
  }
  const int64_t now_ms = clock_->TimeInMilliseconds();
  max_bandwidth_.Update(bandwidth_bps, now_ms);
  max_rtt_.Update(rtt_ms, now_ms);
  max_loss_.Update(loss, now_ms);
  // Before any limits are set the published verdict is kept, and ok serves only for the log line.
  bool ok = engine_config_ == nullptr || engine_config_->network_ok.load();
  if (total_requested_padding_bitrate_ != 0) {
    int64_t threshold = total_requested_padding_bitrate_;
    if (controller_ && Switches().big_video_opt_param.load() > 0) {
      // Undoes the 1.2 headroom: a controller maximum of 1200000 gives 1000000. The smaller of
      // that and the requested total counts, so the network is not judged against a rate the
      // controller may not reach.
      const int64_t m = SaturatingTrunc(static_cast<float>(controller_->GetMaxBitrate().bps()) / 1.2f);
      if (m > 0) threshold = std::min(threshold, m);
    }
    // Nine tenths of the threshold are enough, with kMaxPaddingBps as a ceiling: 1000000 asks for
    // 900000 unless the ceiling is lower.
    const int64_t needed =
        std::min<int64_t>(SaturatingTrunc(0.9 * static_cast<double>(threshold)), kMaxPaddingBps);
    // Both limits are exclusive, so a loss of 49 passes and 50 fails, as does a round trip of 600
    // ms.
    ok = max_loss_.GetBest() < 50 && max_rtt_.GetBest() < 600 &&
         static_cast<int64_t>(max_bandwidth_.GetBest()) >= needed;
    if (engine_config_ != nullptr) engine_config_->network_ok.exchange(ok);
  }
  SSCC_LOG(LS_VERBOSE) << "CalculateNetworkIsOK: g_is_network_ok " << ok << " max_bwe_rate "
                       << max_bandwidth_.GetBest() << " max_twcc_rtt " << max_rtt_.GetBest()
                       << " max_twcc_loss " << max_loss_.GetBest() << " bandwidth "
                       << bandwidth_bps << " loss " << loss << " twcc_loss_rate_ " << loss
                       << " rtt " << rtt_ms << " total_requested_padding_bitrate_ "
                       << total_requested_padding_bitrate_ << " kMaxPaddingBps "
                       << kMaxPaddingBps;
}

// Turns the cumulative counters of each source into deltas since its last block, sums them over
// all sources and passes them on as one loss report, followed by the round-trip time.
void SendSideCongestionControllerBbr::OnReceiverReport(const std::vector<ReceivedReportBlock>& blocks,
                                                       int64_t rtt_ms, int64_t now_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t lost = 0;
    uint32_t expected = 0;
    for (const ReceivedReportBlock& b : blocks) {
      auto it = report_block_state_.find(b.source_ssrc);
      // The first block of a source has nothing to compare with and only sets its baseline. After
      // 10 lost at number 1000, a block with 13 lost at 1100 adds 3 lost and 100 expected.
      if (it != report_block_state_.end()) {
        // Unsigned arithmetic lets a falling counter cancel out: -2 from one source and +5 from
        // another sum to 3. A negative total wraps to a huge value, which the expected > lost
        // check then normally rejects.
        lost += b.packets_lost - it->second.first;
        expected += b.extended_highest_sequence_number - it->second.second;
      }
      report_block_state_[b.source_ssrc] = {b.packets_lost, b.extended_highest_sequence_number};
    }
    // Requires at least one packet received in the interval. When the check fails, the interval
    // start stays, so the next loss report covers the longer time.
    if (!blocks.empty() && expected != 0 && expected > lost) {
      if (!controller_ || !feedback_seen_) {
        // Moves the interval start along while nothing can be evaluated, so the first real report
        // does not reach back to construction.
        last_report_evaluation_ = TimePoint::Micros(now_ms * 1000);
      } else {
        TransportLossReport r;
        r.receive_time = TimePoint::Millis(now_ms);
        r.start_time = last_report_evaluation_;
        r.end_time = TimePoint::Millis(now_ms);
        r.packets_lost_delta = lost;
        r.packets_received_delta = expected - lost;
        ApplyUpdateLocked(controller_->OnTransportLossReport(r));
        last_report_evaluation_ = TimePoint::Millis(now_ms);
      }
    }
    // Independent of the loss check: the round trip is passed on even when there are no blocks.
    if (controller_ && feedback_seen_) {
      RoundTripTimeUpdate r;
      r.receive_time = TimePoint::Millis(now_ms);
      r.round_trip_time = TimeSpan::Millis(rtt_ms);
      r.smoothed = false;
      ApplyUpdateLocked(controller_->OnRoundTripTimeUpdate(r));
    }
  }
  DeliverReports();
}

// Only stores the value for RembBitrate; it is not passed to the controller.
void SendSideCongestionControllerBbr::OnReceivedRemb(uint32_t bps) {
  std::lock_guard<std::mutex> lock(mutex_);
  remb_bps_ = bps;
  remb_time_ms_ = clock_->TimeInMilliseconds();
  SSCC_LOG(LS_VERBOSE) << "bbr bwe receive remb " << bps;
}

uint32_t SendSideCongestionControllerBbr::RembBitrate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Expiry happens on reading. A time of 0 means none was ever received, and a value older than
  // kRembMaxAgeMs is cleared and read as 0.
  if (remb_time_ms_ != 0 && clock_->TimeInMilliseconds() - remb_time_ms_ > kRembMaxAgeMs) {
    remb_bps_ = 0;
  }
  return remb_bps_;
}

// All four pointers must be valid, as they are written without a check. Without a controller they
// are set to zero.
void SendSideCongestionControllerBbr::GetTwccNetInfo(uint8_t* loss, int64_t* rtt_ms, int64_t* lost,
                                                     int64_t* expected) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!controller_) {
    *loss = 0;
    *rtt_ms = 0;
    *lost = 0;
    *expected = 0;
    return;
  }
  *rtt_ms = controller_->GetOriRtt().ms();
  *loss = static_cast<uint8_t>(controller_->GetLossRatePercent());
  *lost = controller_->GetLostPacketCount();
  *expected = controller_->GetExpectedPacketCount();
  SSCC_LOG(LS_VERBOSE) << " GetTwccNetInfo bbr " << *rtt_ms << " twcc_loss_rate "
                       << static_cast<int>(*loss) << " last_lost_pkts " << *lost
                       << " last_expected_pkts " << *expected;
}

// Has no effect before the controller exists, and the mode is not remembered for later, so it has
// to be set again after creation.
void SendSideCongestionControllerBbr::SetEngineMode(int32_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!controller_) return;
  int32_t audio_max = 165400;
  if (mode == 16 || mode == 17) {
    audio_max = 212400;
  } else if (mode == 18 || mode == 19) {
    audio_max = 300000;
  }
  controller_->SetAudioMaxBitrate(audio_max);
  SSCC_LOG(LS_INFO) << " SetEngineMode audio_max_bps " << audio_max;
}

// Clears the adapter, the pacer's send state and the three filters. The controller and
// feedback_seen_ keep their state, so updates continue to be applied without waiting for a first
// feedback.
void SendSideCongestionControllerBbr::ResetEstimator() {
  std::lock_guard<std::mutex> lock(mutex_);
  adapter_.Reset();
  pacer_->ResetSendState();
  const int64_t now_ms = clock_->TimeInMilliseconds();
  max_bandwidth_.Reset(0u, now_ms);
  max_rtt_.Reset(0u, now_ms);
  max_loss_.Reset(0u, now_ms);
  // Empty filters would fail the bandwidth check, so the verdict starts out good until the next
  // evaluation.
  if (engine_config_ != nullptr) engine_config_->network_ok.exchange(true);
}

int64_t SendSideCongestionControllerBbr::TimeUntilNextProcess() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Before the handler exists the normal interval is returned, so the caller keeps polling at the
  // usual pace.
  return handler_ ? handler_->TimeUntilNextProcess() : ControlHandlerRtp::kProcessIntervalMs;
}

void SendSideCongestionControllerBbr::Process() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handler is told whether any packet has been recorded or reported sent yet.
    if (handler_) handler_->Process(has_sent_packets_);
  }
  DeliverReports();
}

// Returns the figures kept by the last feedback that reached a controller. A null pointer skips
// that value, unlike in GetTwccNetInfo.
void SendSideCongestionControllerBbr::GetFeedbackNetworkInfo(
    uint32_t* bitrate_bps, uint8_t* congestion_loss_rate, uint8_t* background_loss_rate,
    uint8_t* is_more_like_congestion, int64_t* rtt_ms, uint8_t* downlink_loss_rate,
    uint64_t* extra) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bitrate_bps) *bitrate_bps = fb_origin_bw_;
  if (congestion_loss_rate) *congestion_loss_rate = fb_congestion_loss_rate_;
  if (background_loss_rate) *background_loss_rate = fb_background_loss_rate_;
  if (is_more_like_congestion) *is_more_like_congestion = fb_more_like_congestion_;
  if (rtt_ms) *rtt_ms = fb_rtt_ms_;
  if (downlink_loss_rate) *downlink_loss_rate = fb_downlink_loss_rate_;
  if (extra) *extra = fb_downlink_word_;
}

std::vector<SentPacketRecord> SendSideCongestionControllerBbr::GetFeedbackVector() {
  std::lock_guard<std::mutex> lock(mutex_);
  return adapter_.LastFeedbackVector();
}

RateConstraints SendSideCongestionControllerBbr::initial_constraints() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return init_config_.constraints;
}

bool SendSideCongestionControllerBbr::feedback_seen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return feedback_seen_;
}

bool SendSideCongestionControllerBbr::sent_packet_reported() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A negative number means no sent notice with a transport number has been accepted yet.
  return last_sent_sequence_number_ >= 0;
}

int64_t SendSideCongestionControllerBbr::total_requested_padding_bitrate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_requested_padding_bitrate_;
}

bool SendSideCongestionControllerBbr::has_network_controller() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controller_ != nullptr;
}

int64_t SendSideCongestionControllerBbr::ControllerMaxBitrateBps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Zero stands for "no controller yet".
  return controller_ ? controller_->GetMaxBitrate().bps() : 0;
}

std::optional<TargetRate> SendSideCongestionControllerBbr::LastTargetRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handler_ ? handler_->LastTargetRate() : std::nullopt;
}

size_t SendSideCongestionControllerBbr::BytesInFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return adapter_.BytesInFlight();
}

}  // namespace webrtc_qos
