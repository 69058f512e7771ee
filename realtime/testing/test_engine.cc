/*
 * Sends real media streams over a loopback UDP socket and records what congestion control decides.
 * Streams send through SendRtp and SendRtcp to a remote port; ReadRtcp, on its own thread, picks
 * up the peer's RTCP from the same socket and feeds it back to the streams or to the call.
 * Resulting targets arrive in OnNetworkChanged, which splits them among the video controls.
 * Without a call, the engine owns the streams and ticks the controller itself; otherwise the call
 * does that work. Add streams before Start, which reads their bitrate sums once. Helpers at the
 * end cut and build test media.
 */
#include "realtime/testing/test_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/location.h"
#include "realtime/call/h264_common.h"
#include "realtime/congestion/rtp/transport_feedback_adapter.h"
#include "realtime/pacing/paced_sender.h"

namespace webrtc_qos {
namespace testing_engine {

TestEngine::TestEngine(const Options& options)
    : options_(options),
      clock_(webrtc::Clock::GetRealTimeClock()),
      controller_(std::make_shared<RtpTransportControllerSend>(
          clock_, nullptr, options.start_bps, options.min_bps, options.max_bps, &engine_config_, 4)) {
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back into local_port_. Being bound also fixes the source port of outgoing packets, so a peer
  // that answers to it reaches ReadRtcp.
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Asks for a 4 MiB send buffer (4 << 20 = 4194304 bytes), so bursts are less likely to fail in
  // sendto; the system may grant less.
  int size = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  local_port_ = ntohs(addr.sin_port);
  if (options.through_call) {
    Call::Config config;
    config.min_bitrate_bps = static_cast<int32_t>(options.min_bps);
    config.start_bitrate_bps = static_cast<int32_t>(options.start_bps);
    config.max_bitrate_bps = static_cast<int32_t>(options.max_bps);
    config.engine_config = &engine_config_;
    // This engine outlives its call: the call gets a non-owning reference.
    call_ = Call::Create(config, controller_,
                         std::shared_ptr<NetworkChangedObserver>(this, [](NetworkChangedObserver*) {}));
    // With a call, the observer went in through Call::Create, so it isn't registered here as well.
    return;
  }
  // The congestion controller creates its network controller and handler
  // once an observer is registered.
  controller_->congestion_controller().SetNetworkObserver(this);
}

// Teardown order matters. Stop joins the RTCP reader first, so nothing walks the stream lists
// while they are emptied, and the socket closes last because the streams hold this engine as their
// transport.
TestEngine::~TestEngine() {
  Stop();
  if (call_) {
    // As the engine does: streams first, then the call.
    for (VideoSendStream* stream : call_video_streams_) call_->DestroyVideoSendStream(stream);
    for (AudioSendStream* stream : call_audio_streams_) call_->DestroyAudioSendStream(stream);
    call_->Stop();
    call_.reset();
  }
  controller_->congestion_controller().ClearNetworkObserver();
  std::vector<VideoControl> controls;
  {
    // Swapped out so that the controls are destroyed without records_mu_ held: a last status
    // report enters OnVideoStatusStrategy, which takes that same non-recursive mutex and would
    // deadlock.
    std::lock_guard<std::mutex> lock(records_mu_);
    controls.swap(video_controls_);
  }
  // A control ends its queue, whose last tasks may report to this engine.
  controls.clear();
  {
    std::lock_guard<std::mutex> lock(mu_);
    video_streams_.clear();
    audio_streams_.clear();
  }
  if (fd_ >= 0) close(fd_);
}

// Wires a stream to this engine as transport, stats sink and owner of the controller. These are
// raw pointers, so a stream built from this config must not outlive the engine. Bitrates are left
// for the caller to fill in.
SendStreamConfig TestEngine::BaseConfig(uint32_t ssrc, const std::string& track_id) {
  SendStreamConfig config;
  config.ssrc = ssrc;
  config.track_id = track_id;
  config.engine_config = &engine_config_;
  config.cname = "lumen-test";
  config.transport_controller = controller_.get();
  config.transport = this;
  config.stats_event_callback = this;
  config.clock = clock_;
  return config;
}

// The returned pointer is non-owning: the call or video_streams_ keeps the stream until the engine
// is destroyed. The factory is used only without a call. Either way the stream's bitrate range
// joins the sums that Start reads, so a stream added later isn't covered by the limits set there.
VideoSendStream* TestEngine::AddVideoStream(const SendStreamConfig& config,
                                            VideoDynamicControlFactory factory) {
  if (call_) {
    SendStreamConfig own = config;
    VideoSendStream* stream = call_->CreateVideoSendStream(own);
    call_->SignalChannelNetworkState(kMediaVideo, kNetworkUp);
    std::lock_guard<std::mutex> lock(mu_);
    min_sum_bps_ += config.video_min_bitrate_bps;
    max_sum_bps_ += config.video_max_bitrate_bps;
    call_video_streams_.push_back(stream);
    return stream;
  }
  auto stream = std::make_unique<VideoSendStream>(config, std::move(factory));
  VideoSendStream* out = stream.get();
  // A stream whose control is null or of another type gets no entry in video_controls_, and so
  // takes no part in the bandwidth split of OnNetworkChanged.
  if (auto control =
          std::dynamic_pointer_cast<VideoDynamicControl>(stream->video_dynamic_control())) {
    control->RegistVideoDynamicObserver(this);
    std::lock_guard<std::mutex> lock(records_mu_);
    video_controls_.push_back({std::move(control), config.ssrc, config.track_id});
  }
  std::lock_guard<std::mutex> lock(mu_);
  min_sum_bps_ += config.video_min_bitrate_bps;
  max_sum_bps_ += config.video_max_bitrate_bps;
  video_streams_.push_back(std::move(stream));
  return out;
}

// Audio counts as a fixed rate: the default bitrate is added to both the minimum and the maximum
// sum.
AudioSendStream* TestEngine::AddAudioStream(const SendStreamConfig& config) {
  if (call_) {
    AudioSendStream* stream = call_->CreateAudioSendStream(config);
    call_->SignalChannelNetworkState(kMediaAudio, kNetworkUp);
    std::lock_guard<std::mutex> lock(mu_);
    min_sum_bps_ += config.audio_default_bitrate_bps;
    max_sum_bps_ += config.audio_default_bitrate_bps;
    call_audio_streams_.push_back(stream);
    return stream;
  }
  AudioUplinkDelayStats::Instance().Reset();
  auto stream = std::make_unique<AudioSendStream>(config);
  AudioSendStream* out = stream.get();
  {
    // audio_sum_bps_ has its own copy of the rate under records_mu_, the lock OnNetworkChanged
    // holds when it subtracts audio from the target.
    std::lock_guard<std::mutex> lock(records_mu_);
    audio_sum_bps_ += config.audio_default_bitrate_bps;
  }
  std::lock_guard<std::mutex> lock(mu_);
  min_sum_bps_ += config.audio_default_bitrate_bps;
  max_sum_bps_ += config.audio_default_bitrate_bps;
  audio_streams_.push_back(std::move(stream));
  return out;
}

// A second call while running does nothing. Without a call, network state, bitrates and allocation
// limits are set before the process threads start, so the first tick already sees them. The
// controller and its pacer tick on separate threads.
void TestEngine::Start() {
  if (running_.exchange(true)) return;
  if (call_) {
    call_->Start();
    std::lock_guard<std::mutex> lock(mu_);
    // As the engine's allocation will: the streams' minimum and maximum sums.
    call_->UpdateBitrateBounds(min_sum_bps_, max_sum_bps_);
    rtcp_reader_ = std::thread([this] { ReadRtcp(); });
    return;
  }
  SendSideCongestionControllerBbr& cc = controller_->congestion_controller();
  cc.OnNetworkState(true);
  cc.SetBweBitrates(static_cast<int32_t>(options_.min_bps), options_.start_bps,
                    static_cast<int32_t>(options_.max_bps));
  // The streams' minimum sum and a padding ceiling of at least their maximum.
  uint32_t min_sum = 0;
  uint32_t max_sum = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    min_sum = min_sum_bps_;
    max_sum = max_sum_bps_;
  }
  cc.UpdateAllocationLimits(min_sum, static_cast<int32_t>(max_sum));
  module_thread_ = ProcessThread::Create("ZIDU_ModuleProcessThread");
  pacer_thread_ = ProcessThread::Create("ZIDU_PacerThread");
  module_thread_->RegisterModule(&cc, RTC_FROM_HERE);
  pacer_thread_->RegisterModule(cc.Pacer(), RTC_FROM_HERE);
  module_thread_->Start();
  pacer_thread_->Start();
  rtcp_reader_ = std::thread([this] { ReadRtcp(); });
}

// Clearing running_ ends the ReadRtcp loop at its next check, and makes a repeated Stop, such as
// the one from the destructor, return at once. The process threads are stopped before their
// modules are deregistered.
void TestEngine::Stop() {
  if (!running_.exchange(false)) return;
  if (rtcp_reader_.joinable()) rtcp_reader_.join();
  if (call_) return;  // the call stops with this engine
  pacer_thread_->Stop();
  module_thread_->Stop();
  pacer_thread_->DeRegisterModule(controller_->congestion_controller().Pacer());
  module_thread_->DeRegisterModule(&controller_->congestion_controller());
}

void TestEngine::ReadRtcp() {
  std::vector<uint8_t> buffer(2048);
  while (running_.load()) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long an idle reader takes to notice that running_ was cleared.
    // Timeouts and poll errors both go back to that check.
    if (poll(&p, 1, 20) != 1) continue;
    // Non-blocking even after poll, since a datagram reported as readable can still be discarded,
    // for instance on a bad checksum, and a blocking recv would then hold up Stop.
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Covers a failed recv (-1) as well as packets too short for an RTCP header and sender SSRC.
    if (n < 8) continue;
    const uint8_t type = buffer[1];
    // In RTP this byte is the marker bit plus payload type: type 96 reads as 96 or, with the
    // marker, 224, both outside the range. A sender report (200) is inside.
    if (type < 192 || type > 223) continue;  // RTP, not RTCP
    ++rtcp_received_;
    if (call_) {
      call_->Receiver()->DeliverPacket(kMediaAny, buffer.data(), static_cast<size_t>(n));
      continue;
    }
    // Held while delivering, so the lists can't change underneath. Feedback may raise a new target
    // on this thread; OnNetworkChanged takes allocation_mu_ and records_mu_ but not mu_, and must
    // stay that way to avoid a self-deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& stream : video_streams_) {
      stream->DeliverRtcp(buffer.data(), static_cast<size_t>(n));
    }
    for (const auto& stream : audio_streams_) {
      stream->DeliverRtcp(buffer.data(), static_cast<size_t>(n));
    }
  }
}

// This and the following getters return copies made under the lock, so a test can read them while
// the engine's threads keep recording.
std::vector<NetworkChange> TestEngine::network_changes() {
  std::lock_guard<std::mutex> lock(records_mu_);
  return network_changes_;
}

std::vector<std::string> TestEngine::stats_events() {
  std::lock_guard<std::mutex> lock(records_mu_);
  return stats_events_;
}

std::vector<NetworkChange> TestEngine::video_allocations() {
  std::lock_guard<std::mutex> lock(records_mu_);
  return video_allocations_;
}

std::vector<VideoStatus> TestEngine::video_statuses() {
  std::lock_guard<std::mutex> lock(records_mu_);
  return video_statuses_;
}

// May run inside OnNetworkChanged on the same thread, or on a control's queue; only the reported
// bitrate is kept.
void TestEngine::OnVideoStatusStrategy(uint32_t ssrc, UpdateStatusResult& result) {
  std::lock_guard<std::mutex> lock(records_mu_);
  video_statuses_.push_back({ssrc, result.bitrate});
}

// Records the target, then gives each video control an equal share of what audio leaves. With a
// target of 1000000, audio at 64000 and two controls, each gets 936000 / 2 = 468000. The loss
// bytes are summed as fractions of 256, so a sum of 64 becomes 0.25. With a call there are no
// controls here, and only the change is recorded.
void TestEngine::OnNetworkChanged(uint32_t target_bitrate_bps, uint8_t loss_a, uint8_t loss_b,
                                  bool, int64_t rtt_ms, int64_t) {
  NetworkChange change;
  change.time_ms = clock_->TimeInMilliseconds();
  change.target_bps = target_bitrate_bps;
  change.loss = static_cast<float>(loss_a + loss_b) / 256.0f;
  change.rtt_ms = rtt_ms;
  // Held to the end, so that concurrent changes reach the controls in the order they were
  // recorded. Taken before records_mu_; taking them the other way round elsewhere could deadlock.
  std::lock_guard<std::mutex> order(allocation_mu_);
  std::vector<VideoControl> controls;
  uint32_t share = 0;
  {
    std::lock_guard<std::mutex> lock(records_mu_);
    network_changes_.push_back(change);
    // The copy shares ownership, which keeps the controls alive through the loop below after
    // records_mu_ is released.
    controls = video_controls_;
    if (!controls.empty()) {
      // A target at or below the audio sum yields 0 instead of wrapping around in unsigned
      // arithmetic.
      const uint32_t video =
          target_bitrate_bps > audio_sum_bps_ ? target_bitrate_bps - audio_sum_bps_ : 0;
      share = video / static_cast<uint32_t>(controls.size());
      NetworkChange allocation = change;
      allocation.target_bps = share;
      video_allocations_.push_back(allocation);
    }
  }
  // Posted to each control's queue; a control without a queue reports
  // back at once, so no records lock is held here.
  for (const VideoControl& c : controls) {
    VideoDynamicInfo info;
    info.ssrc = c.ssrc;
    info.stream_label = c.label;
    VideoDynamicInfo::Network net;
    net.twcc_lossrate = change.loss;
    net.twcc_rtt = static_cast<int32_t>(rtt_ms);
    // Each control sees the whole target here, and its own share in video_avaliable_bandwidth.
    net.twcc_bandwidth = target_bitrate_bps;
    net.background_lossrate = static_cast<uint32_t>(change.loss);
    net.video_avaliable_bandwidth = share;
    info.network = net;
    c.control->UpdateVidoDynamicInfo(info);
  }
}

// The elapsed time is left out, so that events read the same in every run: SSRC 7 gives
// "video_packet 7".
void TestEngine::RecordEvent(const char* kind, int64_t elapsed_ms, uint32_t ssrc) {
  (void)elapsed_ms;
  std::lock_guard<std::mutex> lock(records_mu_);
  stats_events_.push_back(std::string(kind) + " " + std::to_string(ssrc));
}

void TestEngine::OnFirstVideoPacketSent(int64_t ms, uint32_t ssrc) {
  RecordEvent("video_packet", ms, ssrc);
}
void TestEngine::OnFirstVideoFrameSent(int64_t ms, uint32_t ssrc) {
  RecordEvent("video_frame", ms, ssrc);
}
void TestEngine::OnFirstAudioPacketSent(int64_t ms, uint32_t ssrc) {
  RecordEvent("audio_packet", ms, ssrc);
}
void TestEngine::OnFirstAudioFrameSent(int64_t ms, uint32_t ssrc) {
  RecordEvent("audio_frame", ms, ssrc);
}

bool TestEngine::SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(options_.remote_port);
  const bool sent = sendto(fd_, packet, length, 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(length);
  // A packet the socket refused is neither counted nor reported as sent to congestion control.
  if (!sent) return false;
  ++rtp_sent_;
  // As the engine does after handing a packet on.
  const SentPacketNotice notice = SentPacketNotice::For(options, clock_->TimeInMilliseconds());
  // Exactly one path reports the packet, matching whether the call or this engine drives the
  // controller.
  if (call_) {
    call_->OnSentPacket(notice);
  } else {
    controller_->congestion_controller().OnSentPacket(notice);
  }
  return true;
}

bool TestEngine::SendRtcp(const uint8_t* packet, size_t length) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(options_.remote_port);
  return sendto(fd_, packet, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(length);
}

// Groups NAL units, start codes included, into one buffer per picture. For types 7, 8, 5, 1, where
// both slices begin a picture, the first three form one unit: 7 finds no slice collected yet,
// while 1 does and cuts.
std::vector<std::vector<uint8_t>> SplitH264AccessUnits(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> units;
  const std::vector<H264::NaluIndex> nalus = H264::FindNaluIndices(stream.data(), stream.size());
  std::vector<uint8_t> current;
  bool has_slice = false;
  for (const H264::NaluIndex& nalu : nalus) {
    if (nalu.payload_size == 0) continue;
    const uint8_t type = stream[nalu.payload_start_offset] & 0x1F;
    const bool slice = type == 1 || type == 5;
    // first_mb_in_slice is 0 when the first bit after the header is 1.
    const bool first_slice = slice && nalu.payload_size > 1 &&
                             (stream[nalu.payload_start_offset + 1] & 0x80) != 0;
    // SEI, SPS, PPS and delimiter units (6 to 9) precede the picture they belong to, so they cut
    // only once a slice has been collected. A further slice of the same picture has a nonzero
    // first_mb_in_slice and is appended.
    const bool starts_unit = (type >= 6 && type <= 9) || first_slice;
    if (starts_unit && has_slice) {
      units.push_back(std::move(current));
      // A moved-from vector has unspecified contents, so it is cleared before reuse.
      current.clear();
      has_slice = false;
    }
    const size_t end = nalu.payload_start_offset + nalu.payload_size;
    current.insert(current.end(), stream.begin() + static_cast<std::ptrdiff_t>(nalu.start_offset),
                   stream.begin() + static_cast<std::ptrdiff_t>(end));
    has_slice = has_slice || slice;
  }
  // Trailing units without a slice are dropped, since they make up no picture.
  if (has_slice) units.push_back(std::move(current));
  return units;
}

// Returns the AAC payloads without their ADTS headers. It stops at the first bad header or cut-off
// frame and keeps what came before, without searching for the next sync word.
std::vector<std::vector<uint8_t>> SplitAdtsFrames(const std::vector<uint8_t>& stream) {
  std::vector<std::vector<uint8_t>> frames;
  size_t i = 0;
  while (i + 7 <= stream.size()) {
    const uint8_t* h = stream.data() + i;
    // The mask checks the rest of the sync word and the two layer bits but ignores the MPEG
    // version and CRC flag, so 0xF1 and 0xF9 both pass.
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) break;
    const bool no_crc = (h[1] & 0x01) != 0;
    const size_t header = no_crc ? 7 : 9;
    // The 13-bit length spans three bytes and counts the header: 0x80, 0x2E, 0x7F give 0 + 368 + 3
    // = 371, hence a 364-byte payload after a 7-byte header.
    const size_t length = (size_t{h[3] & 0x03u} << 11) | (size_t{h[4]} << 3) | (h[5] >> 5);
    // A length below the header size would make the payload range run backwards, and a length of 0
    // would stop the loop from advancing.
    if (length < header || i + length > stream.size()) break;
    frames.emplace_back(h + header, h + length);
    i += length;
  }
  return frames;
}

// Builds an Annex B frame of filler: SPS, PPS and IDR slice for a key frame, else one non-IDR
// slice. Each unit adds 5 bytes, so a payload of 100 gives 15 + 9 + 105 = 129 bytes or 105. The
// filler 0xAA can't imitate a start code, and its set top bit makes SplitH264AccessUnits see the
// start of a picture.
std::vector<uint8_t> MakeH264TestFrame(bool key, size_t payload) {
  std::vector<uint8_t> out;
  auto nal = [&](uint8_t header, size_t size) {
    out.insert(out.end(), {0, 0, 0, 1, header});
    out.insert(out.end(), size, 0xAA);
  };
  if (key) {
    nal(0x67, 10);
    nal(0x68, 4);
    nal(0x65, payload);
  } else {
    nal(0x41, payload);
  }
  return out;
}

// A file that can't be opened yields an empty vector, the same as an empty file.
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testing_engine
}  // namespace webrtc_qos
