/*
 * Runs the send side of a call around the transport's congestion controller. Start installs the
 * call as the controller's observer and sets the process threads going; streams enter registries
 * guarded by one reader-writer lock. Incoming RTCP goes down to the streams, and the feedback in
 * it can come back up through the controller to OnPacketArrive while that lock is still held.
 * Bitrate decisions take another way, over the worker queue to the observer, the engine
 * configuration and the remote estimator proxy. Stop halts the threads before it unregisters their
 * modules, and the destructor deletes the streams still registered.
 */
#include "realtime/call/call.h"

#include <utility>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/location.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/task_queue.h"
#include "foundation/rtc_base/thread.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/system_wrappers/rw_lock_wrapper.h"
#include "realtime/call/audio_send_stream.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/call/rtp_transport_controller_send.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/pacing/paced_sender.h"
#include "realtime/rtp_rtcp/process_thread.h"
#include "realtime/rtp_rtcp/rtp_rtcp.h"

namespace webrtc_qos {

namespace {

// Holds the lock shared for one scope, so that an early return or a `continue` can't leave it
// locked. Readers may overlap each other, but not a WriteLock on the same lock.
class ReadLock {
 public:
  explicit ReadLock(webrtc::RWLockWrapper* lock) : lock_(lock) { lock_->AcquireLockShared(); }
  ~ReadLock() { lock_->ReleaseLockShared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  webrtc::RWLockWrapper* lock_;
};

// The exclusive counterpart: the constructor waits until current readers have left. A thread that
// holds it must not take a ReadLock on the same lock, as it could then block on itself.
class WriteLock {
 public:
  explicit WriteLock(webrtc::RWLockWrapper* lock) : lock_(lock) { lock_->AcquireLockExclusive(); }
  ~WriteLock() { lock_->ReleaseLockExclusive(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  webrtc::RWLockWrapper* lock_;
};

}  // namespace

// Divides the padding bytes added since the last computed rate by the time since then. With a base
// of 10000 ms and 0 bytes, a read at 11000 ms with 12500 bytes gives (12500 * 8000 + 500) / 1000 =
// 100000 bit/s. The outputs are written only when a rate is computed, so the caller must
// initialise them.
int64_t PaddingRateMeter::Update(int64_t padding_bytes, int64_t now_ms, int64_t* delta_bytes_out,
                                 int64_t* delta_ms_out) {
  // Zero marks a meter not yet used: the first read only sets the time base and returns 0, as its
  // interval is 0 ms. The byte base stays at 0, so the first computed rate counts the padding sent
  // before that read too.
  if (last_stats_time_ms_ == 0) last_stats_time_ms_ = now_ms;
  if (last_stats_time_ms_ <= 0) return 0;
  const int64_t delta_ts = now_ms - last_stats_time_ms_;
  // Too early a read leaves both bases alone, so the interval keeps growing: reads every 300 ms
  // yield a rate at every second one, over 600 ms.
  if (delta_ts < kMinIntervalMs) return 0;
  const int64_t delta_bytes = padding_bytes - last_padding_bytes_;
  const int64_t bps = (delta_bytes * 8000 + 500) / delta_ts;
  last_stats_time_ms_ = now_ms;
  last_padding_bytes_ = padding_bytes;
  if (delta_bytes_out) *delta_bytes_out = delta_bytes;
  if (delta_ms_out) *delta_ms_out = delta_ts;
  return bps;
}

void TwccSnapshot::Refresh(uint8_t loss, int64_t rtt, int64_t lost, int64_t expected) {
  loss_rate = loss;
  rtt_ms = rtt;
  lost_packets = lost;
  expected_packets = expected;
  // The peak starts at 0, so a round-trip time of -1 can't change it. GetStats sets it back to 0.
  if (rtt_ms > max_rtt_ms) max_rtt_ms = rtt_ms;
}

std::unique_ptr<Call> Call::Create(const Config& config,
                                   std::shared_ptr<RtpTransportControllerSendInterface> transport,
                                   std::shared_ptr<NetworkChangedObserver> observer) {
  return std::make_unique<Call>(config, std::move(transport), std::move(observer));
}

// Starts neither process thread; Start does that. The members are initialised in the order the
// class declares them, which puts clock_ ahead of its users and transport_send_ ahead of the proxy
// that takes its packet router. The FEC thread object exists from here on, so a video stream made
// before Start gets a pointer to it.
Call::Call(const Config& config, std::shared_ptr<RtpTransportControllerSendInterface> transport,
           std::shared_ptr<NetworkChangedObserver> observer)
    : clock_(webrtc::Clock::GetRealTimeClock()),
      module_process_thread_(ProcessThread::Create(kModuleThreadName)),
      pacer_thread_(ProcessThread::Create(kPacerThreadName)),
      call_stats_(std::make_unique<CallStats>(clock_)),
      config_(config),
      engine_config_(config.engine_config),
      receive_crit_(webrtc::RWLockWrapper::CreateRWLock()),
      send_crit_(webrtc::RWLockWrapper::CreateRWLock()),
      transport_send_(std::move(transport)),
      remote_estimator_proxy_(std::make_unique<RemoteEstimatorProxy>(
          clock_, transport_send_ ? transport_send_->packet_router() : nullptr)),
      worker_queue_(std::make_unique<rtc::TaskQueue>(kWorkerQueueName)),
      network_observer_(std::move(observer)),
      fec_thread_(std::make_unique<rtc::Thread>()) {}

Call::~Call() {
  RTC_LOG(LS_INFO) << "CallInstance Destroy.";
  // Cleared first, so that the tasks still waiting on the worker queue return before they touch
  // the observer.
  running_ = false;
  // The controller outlives this call when the engine shares it: it must not
  // report to a deleted call.
  if (SendSideCongestionController* cc = Cc()) {
    cc->ClearNetworkObserver();
    cc->ClearPacketArrivedObserver();
  }
  // Normally stopped already; nothing may run the modules from here on.
  pacer_thread_->Stop();
  module_process_thread_->Stop();
  if (fec_thread_) fec_thread_->Stop();
  // Pending tasks run (and return at once) before the observer goes.
  worker_queue_.reset();
  network_observer_.reset();
  {
    WriteLock lock(send_crit_.get());
    // The registries own the streams left in them. They are deleted while transport_send_ is still
    // set, since the video streams were given a raw pointer to that controller.
    for (auto& [ssrc, stream] : audio_send_ssrcs_) delete stream;
    audio_send_ssrcs_.clear();
    // Deletes from the set, not from the SSRC map: a video stream whose SSRC was taken over by a
    // later one is in the set only.
    for (VideoSendStream* stream : video_send_streams_) delete stream;
    video_send_streams_.clear();
    video_send_ssrcs_.clear();
  }
  fec_thread_.reset();
  remote_estimator_proxy_.reset();
  transport_send_.reset();
  call_stats_.reset();
  pacer_thread_.reset();
  module_process_thread_.reset();
}

// Null without a transport, so callers test the result before using it.
SendSideCongestionController* Call::Cc() {
  return transport_send_ ? transport_send_->send_side_cc() : nullptr;
}

void Call::Start() {
  std::lock_guard<std::mutex> guard(start_stop_mu_);
  // A second start would register every module twice.
  if (running_.load()) return;
  running_ = true;
  // Copied into atomics because OnNetworkChanged reads them on the worker queue. Until the first
  // start qos_mode_ is 4, whatever the configuration says.
  qos_mode_ = config_.qos_mode;
  engine_config_ = config_.engine_config;
  RTC_LOG(LS_INFO) << "call do start. " << static_cast<const void*>(this);
  SendSideCongestionController* cc = Cc();
  if (cc) {
    // The observers go in before the network state, the bitrates and the threads, so that reports
    // caused by these steps find the call in place.
    cc->SetNetworkObserver(this);
    cc->SetPacketArrivedObserver(this);
    cc->OnNetworkState(true);
    cc->SetBweBitrates(config_.min_bitrate_bps, static_cast<uint32_t>(config_.start_bitrate_bps),
                       config_.max_bitrate_bps);
    call_stats_->RegisterStatsObserver(remote_estimator_proxy_.get());
    call_stats_->RegisterStatsObserver(cc);
  } else {
    call_stats_->RegisterStatsObserver(remote_estimator_proxy_.get());
  }
  module_process_thread_->Start();
  module_process_thread_->RegisterModule(call_stats_.get(), rtc::Location("Start", "call.cc:1067"));
  if (cc) module_process_thread_->RegisterModule(cc, rtc::Location("Start", "call.cc:1070"));
  // In mode 2 the pacer is not registered and its thread is not started.
  if (config_.pacing_mode != 2) {
    if (cc && cc->Pacer()) {
      pacer_thread_->RegisterModule(cc->Pacer(), rtc::Location("Start", "call.cc:1073"));
    }
    pacer_thread_->Start();
  }
  // Stop deletes the FEC thread; a later start makes a new one.
  if (!fec_thread_) fec_thread_ = std::make_unique<rtc::Thread>();
  fec_thread_->SetName(kFecThreadName, nullptr);
  fec_thread_->Start();
}

// Leaves the call installed as the controller's observer; only the destructor removes it. Clearing
// running_ first makes OnNetworkChanged drop the reports that still arrive.
bool Call::Stop() {
  std::lock_guard<std::mutex> guard(start_stop_mu_);
  RTC_LOG(LS_INFO) << "call do stopping ";
  running_ = false;
  pacer_thread_->Stop();
  if (fec_thread_) {
    fec_thread_->Stop();
    fec_thread_.reset();
  }
  // Both process threads are stopped before their modules are taken off, so no module is being run
  // while it is unregistered.
  module_process_thread_->Stop();
  SendSideCongestionController* cc = Cc();
  if (cc && cc->Pacer()) pacer_thread_->DeRegisterModule(cc->Pacer());
  if (cc) module_process_thread_->DeRegisterModule(cc);
  module_process_thread_->DeRegisterModule(remote_estimator_proxy_.get());
  module_process_thread_->DeRegisterModule(call_stats_.get());
  call_stats_->DeregisterStatsObserver(remote_estimator_proxy_.get());
  if (cc) call_stats_->DeregisterStatsObserver(cc);
  Reset();
  return true;
}

// Clears estimator state only. Streams, the feedback snapshot and the padding meter keep their
// values, so the first padding rate after a restart can span the pause.
void Call::Reset() {
  RTC_LOG(LS_INFO) << "call do reset. " << static_cast<const void*>(this);
  remote_estimator_proxy_->Reset();
  if (SendSideCongestionController* cc = Cc()) cc->ResetEstimator();
}

AudioSendStream* Call::CreateAudioSendStream(const SendStreamConfig& config) {
  // These statistics belong to the whole process, so a new audio stream resets them for any other
  // audio stream too.
  AudioUplinkDelayStats::Instance().Reset();
  auto* stream = new AudioSendStream(config);
  AudioSendStream* replaced = nullptr;
  {
    WriteLock lock(send_crit_.get());
    // emplace leaves an existing entry as it is and returns it, which gives access to the old
    // pointer before it is overwritten. The replaced stream is not deleted here: its holder must
    // still pass it to DestroyAudioSendStream.
    auto [it, inserted] = audio_send_ssrcs_.emplace(config.ssrc, stream);
    if (!inserted) {
      replaced = it->second;
      it->second = stream;
    }
  }
  if (replaced) {
    RTC_LOG(LS_WARNING) << "Call::CreateAudioSendStream replaces the stream of ssrc "
                        << config.ssrc;
  }
  // Must come after the write lock is released, because it takes the same lock shared.
  UpdateAggregateNetworkState();
  return stream;
}

VideoSendStream* Call::CreateVideoSendStream(SendStreamConfig& config) {
  // The caller's configuration gets the thread as it is now: null between a Stop and the next
  // Start.
  config.fec_thread = fec_thread_.get();
  config.transport_controller = transport_send_.get();
  auto* stream = new VideoSendStream(config, config_.video_control_factory);
  {
    WriteLock lock(send_crit_.get());
    // A second stream with the same SSRC takes over the map entry, while the set keeps both. RTCP
    // is therefore delivered to both, but packet arrivals go to the newer one.
    video_send_ssrcs_[config.ssrc] = stream;
    video_send_streams_.insert(stream);
  }
  UpdateAggregateNetworkState();
  return stream;
}

// Deletes any non-null stream, registered or not, which is what lets a replaced stream be
// destroyed. The pointer must therefore come from CreateAudioSendStream and be passed once only.
void Call::DestroyAudioSendStream(AudioSendStream* stream) {
  if (!stream) return;
  {
    // Waits for deliveries in progress to leave the registry. Once the entry is gone no new
    // delivery can reach the stream, so the delete below can run without the lock.
    WriteLock lock(send_crit_.get());
    for (auto it = audio_send_ssrcs_.begin(); it != audio_send_ssrcs_.end();) {
      it = it->second == stream ? audio_send_ssrcs_.erase(it) : std::next(it);
    }
  }
  UpdateAggregateNetworkState();
  delete stream;
}

void Call::DestroyVideoSendStream(VideoSendStream* stream) {
  bool registered = false;
  {
    WriteLock lock(send_crit_.get());
    // Compares the pointer without dereferencing it, so null or an already destroyed stream ends
    // in the error below.
    registered = video_send_streams_.count(stream) != 0;
    if (registered) {
      stream->Stop();
      for (auto it = video_send_ssrcs_.begin(); it != video_send_ssrcs_.end();) {
        // Matches by stream, not by SSRC, so an entry taken over by a newer stream stays.
        it = it->second == stream ? video_send_ssrcs_.erase(it) : std::next(it);
      }
      video_send_streams_.erase(stream);
    }
  }
  if (!registered) {
    RTC_LOG(LS_ERROR) << "Call::DestroyVideoSendStream: unknown stream "
                      << static_cast<const void*>(stream) << ", nothing destroyed";
    return;
  }
  UpdateAggregateNetworkState();
  delete stream;
}

void Call::DestroyAudioReceiveStream(void* stream) {
  RTC_LOG(LS_INFO) << "Call::DestroyAudioReceiveStream :" << stream;
}

void Call::DestroyVideoReceiveStream(void* stream) {
  RTC_LOG(LS_INFO) << "Call::DestroyVideoReceiveStream :" << stream;
}

// A media type other than audio or video changes neither state, but the aggregate is still
// computed and reported again.
void Call::SignalChannelNetworkState(int32_t media_type, int32_t state) {
  if (media_type == kMediaAudio) {
    audio_network_state_ = state;
  } else if (media_type == kMediaVideo) {
    video_network_state_ = state;
  }
  UpdateAggregateNetworkState();
}

// The network is down only when both media are down, and a medium without streams counts as down.
// Both states start as down: with one audio stream and only video signalled up, the result is down
// until audio is signalled up as well.
void Call::UpdateAggregateNetworkState() {
  bool have_audio = false;
  bool have_video = false;
  {
    ReadLock send_lock(send_crit_.get());
    ReadLock receive_lock(receive_crit_.get());
    have_audio = !audio_send_ssrcs_.empty();
    have_video = !video_send_ssrcs_.empty();
  }
  const bool audio_down = !have_audio || audio_network_state_.load() == kNetworkDown;
  const bool video_down = !have_video || video_network_state_.load() == kNetworkDown;
  const int32_t aggregate = audio_down && video_down ? kNetworkDown : kNetworkUp;
  aggregate_state_ = aggregate;
  // Called on every update, changed or not, and after both registry locks are released.
  if (SendSideCongestionController* cc = Cc()) cc->OnNetworkState(aggregate == kNetworkUp);
}

void Call::OnSentPacket(const SentPacketNotice& sent_packet) {
  if (SendSideCongestionController* cc = Cc()) cc->OnSentPacket(sent_packet);
}

void Call::UpdateBitrateBounds(uint32_t min_send_bitrate_bps, uint32_t max_padding_bitrate_bps) {
  if (SendSideCongestionController* cc = Cc()) {
    cc->UpdateAllocationLimits(min_send_bitrate_bps, static_cast<int32_t>(max_padding_bitrate_bps));
  }
}

// Reads the controller before taking stats_mu_, so that mutex is not held across the call. Without
// a controller the snapshot keeps its initial values, and GetStats reports a loss rate of 255.
void Call::RefreshTwccSnapshot() {
  SendSideCongestionController* cc = Cc();
  if (!cc) return;
  uint8_t loss = 0;
  int64_t rtt = 0;
  int64_t lost = 0;
  int64_t expected = 0;
  cc->GetTwccNetInfo(&loss, &rtt, &lost, &expected);
  std::lock_guard<std::mutex> lock(stats_mu_);
  twcc_.Refresh(loss, rtt, lost, expected);
}

// Offers the packet to every registered stream of the medium, as the SSRC is not looked up here;
// one acceptance is enough for success. A null or empty packet, an unknown media type or an empty
// registry gives kDeliveryPacketError.
PacketReceiver::DeliveryStatus Call::DeliverPacket(int32_t media_type, const uint8_t* packet,
                                                   size_t length) {
  if (!packet || length == 0) return kDeliveryPacketError;
  bool delivered = false;
  if (media_type == kMediaAny || media_type == kMediaVideo) {
    ReadLock lock(send_crit_.get());
    for (VideoSendStream* stream : video_send_streams_) {
      if (stream->DeliverRtcp(packet, length)) delivered = true;
      // Read after each stream rather than once at the end, so a brief peak in round-trip time
      // still reaches max_rtt_ms.
      RefreshTwccSnapshot();
    }
  }
  if (media_type == kMediaAny || media_type == kMediaAudio) {
    ReadLock lock(send_crit_.get());
    for (auto& [ssrc, stream] : audio_send_ssrcs_) {
      // The audio module signals acceptance with 0, unlike the bool of the video stream.
      if (stream->rtp_rtcp()->IncomingRtcpPacket(packet, length) == 0) delivered = true;
      RefreshTwccSnapshot();
    }
  }
  return delivered ? kDeliveryOk : kDeliveryPacketError;
}

// Takes no lock itself and relies on the shared one of DeliverPacket; a second shared lock on the
// same thread could block behind a waiting writer. Any other caller must hold send_crit_. Both
// registries are searched whatever medium the RTCP came in for; an SSRC found in neither is
// dropped.
void Call::OnPacketArrive(const std::map<uint32_t, std::vector<TwccPacketArrival>>& arrivals) {
  // Reached from RTCP that DeliverPacket hands to a stream, with the send
  // registries held shared there.
  for (const auto& [ssrc, records] : arrivals) {
    std::vector<PacketArrival> list;
    list.reserve(records.size());
    for (const TwccPacketArrival& r : records) list.push_back({r.rtp_sequence_number, r.ssrc});
    auto video = video_send_ssrcs_.find(ssrc);
    if (video != video_send_ssrcs_.end()) {
      video->second->OnPacketArrive(list);
      RTC_LOG(LS_VERBOSE) << "OnPacketArrive vidoe ssrc " << ssrc << " size " << list.size();
      continue;
    }
    auto audio = audio_send_ssrcs_.find(ssrc);
    if (audio != audio_send_ssrcs_.end()) {
      audio->second->OnPacketArrive(list);
      RTC_LOG(LS_VERBOSE) << "OnPacketArrive audio ssrc " << ssrc << " size " << list.size();
    }
  }
}

void Call::OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t loss_a, uint8_t fraction_lost,
                            bool flag, int64_t rtt_ms, int64_t probing_interval_ms) {
  // Tested twice for a posted report: here on the caller's thread and again when the task runs, so
  // a report queued before Stop is dropped after it.
  if (!running_.load()) return;
  if (!worker_queue_->IsCurrent()) {
    // The task captures `this`, which holds because the destructor empties the queue before it
    // releases the members used below.
    worker_queue_->PostTask([this, target_bitrate_bps, loss_a, fraction_lost, flag, rtt_ms,
                             probing_interval_ms] {
      OnNetworkChanged(target_bitrate_bps, loss_a, fraction_lost, flag, rtt_ms,
                       probing_interval_ms);
    });
    return;
  }
  if (network_observer_) {
    network_observer_->OnNetworkChanged(target_bitrate_bps, loss_a, fraction_lost, flag, rtt_ms,
                                        probing_interval_ms);
  }
  if (QosEngineConfig* engine = engine_config_.load()) {
    engine->target_bitrate_bps.exchange(target_bitrate_bps);
  }
  remote_estimator_proxy_->OnBitrateChanged(static_cast<int32_t>(target_bitrate_bps),
                                            static_cast<uint32_t>(qos_mode_.load()));
}

// Reading has side effects: it clears the round-trip peak and can move the padding meter's base.
// Two independent readers would therefore take figures from each other.
Call::Stats Call::GetStats() {
  Stats stats;
  SendSideCongestionController* cc = Cc();
  PacedSender* pacer = cc ? cc->Pacer() : nullptr;
  if (cc) {
    uint32_t bps = 0;
    stats.send_bandwidth_bps = cc->AvailableBandwidth(&bps) ? static_cast<int32_t>(bps) : 0;
    stats.pacer_delay_ms = cc->PacerOldestWaitMs();
  }
  if (pacer) {
    stats.audio_queue_ms = pacer->AudioOldestWaitMs();
    stats.video_queue_ms = pacer->VideoOldestWaitMs();
  }
  const int64_t padding_bytes = pacer ? static_cast<int64_t>(pacer->PaddingBytesSent()) : 0;
  const int64_t now = clock_->TimeInMilliseconds();
  RemoteEstimatorProxy::Stats recv;
  remote_estimator_proxy_->GetStats(&recv);
  stats.recv_lost_packets = recv.lost_packets;
  stats.recv_expected_packets = recv.expected_packets;
  stats.recv_feedback_packets = recv.feedback_covered;
  stats.recv_loss_percent = recv.loss_percent;
  {
    std::lock_guard<std::mutex> lock(stats_mu_);
    stats.rtt_ms = twcc_.rtt_ms;
    stats.max_rtt_ms = twcc_.max_rtt_ms;
    stats.twcc_loss_rate = twcc_.loss_rate;
    stats.twcc_lost_packets = twcc_.lost_packets;
    stats.twcc_expected_packets = twcc_.expected_packets;
    // Starts a new peak period. After 40, 120 and 60 ms this read returns 120; the next returns 0
    // unless feedback was read in between.
    twcc_.max_rtt_ms = 0;
    int64_t delta_bytes = 0;
    int64_t delta_ts = 0;
    stats.padding_bps = padding_meter_.Update(padding_bytes, now, &delta_bytes, &delta_ts);
    // Still 0 when the meter computed no rate, so only real intervals are logged.
    if (delta_ts > 0) {
      RTC_LOG(LS_VERBOSE) << "delta_bytes : " << delta_bytes << " delta_ts : " << delta_ts
                          << " stats.padding_bps : " << stats.padding_bps;
    }
  }
  // The reported value comes from RTCP, while max_rtt_ms comes from the transport feedback, so
  // rtt_ms can be larger than max_rtt_ms.
  stats.rtt_ms = call_stats_->rtcp_rtt_stats()->LastProcessedRtt();
  return stats;
}

// True without an engine configuration; otherwise one false flag is enough for false. The flags
// are loaded one by one, so a concurrent writer can change some of them between the loads.
bool Call::IsNetworkOk() {
  QosEngineConfig* engine = engine_config_.load();
  if (!engine) return true;
  const bool small = engine->small_ok.load();
  const bool large = engine->large_ok.load();
  const bool super = engine->super_ok.load();
  const bool screen = engine->screen_ok.load();
  const bool network = engine->network_ok.load();
  const bool downlink = engine->downlink_ok.load();
  const bool ok = small && large && super && screen && network && downlink;
  RTC_LOG(LS_VERBOSE) << "IsNetworkOk. ret=" << ok << " small " << small << " large " << large
                      << " super " << super << " screen " << screen << " networl " << network
                      << " downlink " << downlink;
  return ok;
}

CalulateNetWorkIsOK::CalulateNetWorkIsOK(std::string track_id, int64_t rtt_threshold,
                                         int64_t loss_threshold, int64_t bandwidth_threshold)
    : track_id_(std::move(track_id)),
      k_rtt_threshold_(rtt_threshold),
      k_loss_threshold_(loss_threshold),
      k_bandwidth_threshold_(bandwidth_threshold),
      bandwidth_filter_(kBandwidthWindowMs, 0, 0, rtc::TimeMillis()),
      rtt_filter_(kRttWindowMs, 0, 0, rtc::TimeMillis()),
      loss_filter_(kLossWindowMs, 0, 0, rtc::TimeMillis()) {}

bool CalulateNetWorkIsOK::SetBandwidthThreshold(int64_t value) {
  // IsNetworkOK reads the threshold under the same mutex, so a change applies to whole verdicts.
  std::lock_guard<std::mutex> lock(mu_);
  k_bandwidth_threshold_ = value;
  RTC_LOG(LS_INFO) << "calc_net::set bw_th " << value << " track_id " << track_id_;
  return true;
}

// Judges the window's extremes, not the current sample: with a round-trip threshold of 200, one
// sample of 350 can hold the verdict at false for up to 10 s. The filters store uint32_t, so
// inputs must not be negative: -1 would become 4294967295.
bool CalulateNetWorkIsOK::IsNetworkOK(int64_t rtt_ms, int64_t loss, int64_t bandwidth) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = rtc::TimeMillis();
  bandwidth_filter_.Update(static_cast<uint32_t>(bandwidth), now);
  rtt_filter_.Update(static_cast<uint32_t>(rtt_ms), now);
  loss_filter_.Update(static_cast<uint32_t>(loss), now);
  // Holds the minimum of the window despite its name, since bandwidth_filter_ uses MinFilter. The
  // current samples went in above, so they count in this verdict.
  const uint32_t max_bd = bandwidth_filter_.GetBest();
  const uint32_t max_rtt = rtt_filter_.GetBest();
  const uint32_t max_loss = loss_filter_.GetBest();
  // A value equal to its threshold passes: 200 against 200 is fine, 201 is not.
  bool ok = (k_rtt_threshold_ <= 0 || k_rtt_threshold_ >= static_cast<int64_t>(max_rtt)) &&
            (k_loss_threshold_ <= 0 || k_loss_threshold_ >= static_cast<int64_t>(max_loss));
  // Allows a shortfall of 10 %: a threshold of 1000000 becomes 900000, so a window minimum of
  // 900000 passes and 899999 fails. A current bandwidth of 0 skips the test.
  const double bw_threshold = static_cast<double>(k_bandwidth_threshold_) * 0.9;
  if (bandwidth > 0 && k_bandwidth_threshold_ > 0 && bw_threshold > static_cast<double>(max_bd)) {
    ok = false;
  }
  RTC_LOG(LS_VERBOSE) << "IsNetworkOK: ret " << ok << " max_bd " << max_bd << " max_rtt "
                      << max_rtt << " max_loss " << max_loss << " track_id " << track_id_
                      << " k_rtt_threshold_ " << k_rtt_threshold_ << " k_loss_threshold_ "
                      << k_loss_threshold_ << " k_bandwidth_threshold_ " << bw_threshold
                      << " in:bandwidth " << bandwidth << " in:rtt_ms " << rtt_ms << " in:loss "
                      << loss;
  return ok;
}

}  // namespace webrtc_qos
