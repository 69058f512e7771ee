/*
 * Connects the pacer and the receive-side estimators to the RTP modules of a call. Packets and
 * padding released by the pacer are passed to a suitable send module, while bitrate limits and
 * transport feedback travel out through whichever module can carry them. The module lists hold
 * plain pointers guarded by modules_lock_, which stays held during calls into a module. REMB
 * timing has a lock of its own, and the transport sequence counter shared by the modules is
 * atomic. A module must be removed here before it is destroyed.
 */
#include "realtime/pacing/packet_router.h"

#include <algorithm>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {

// Starting the REMB timer at construction holds the first message back for a full interval, since
// the early path for drops needs a bitrate that was already sent.
PacketRouter::PacketRouter(const QosEngineConfig* engine_config, Transport* engine_transport)
    : engine_config_(engine_config),
      engine_transport_(engine_transport),
      last_remb_time_ms_(rtc::TimeMillis()) {}

PacketRouter::~PacketRouter() = default;

// Keeps REMB on one module: the first sender, or the first receiver when there is no sender. The
// first sender to arrive therefore takes the role from the front receiver.
void PacketRouter::AddSendRtpModule(RtpRtcp* module) {
  if (!module) return;
  rtc::CritScope lock(&modules_lock_);
  if (send_modules_.empty() && !receive_modules_.empty()) {
    receive_modules_.front()->SetREMBStatus(false);
  }
  if (module->RtxSendStatus() & kRtxRedundantPayloads) {
    // Sends padding from redundant payloads: tried first, and carries REMB.
    if (!send_modules_.empty()) send_modules_.front()->SetREMBStatus(false);
    send_modules_.push_front(module);
    module->SetREMBStatus(true);
  } else {
    if (send_modules_.empty()) module->SetREMBStatus(true);
    send_modules_.push_back(module);
  }
}

// Clears the role on the leaving module and gives it to the new front. If another sender already
// had it, setting it again changes nothing.
void PacketRouter::RemoveSendRtpModule(RtpRtcp* module) {
  rtc::CritScope lock(&modules_lock_);
  send_modules_.remove(module);
  if (module) module->SetREMBStatus(false);
  if (!send_modules_.empty()) {
    send_modules_.front()->SetREMBStatus(true);
  } else if (!receive_modules_.empty()) {
    receive_modules_.front()->SetREMBStatus(true);
  }
}

void PacketRouter::AddReceiveRtpModule(RtpRtcp* module) {
  if (!module) return;
  rtc::CritScope lock(&modules_lock_);
  if (send_modules_.empty() && receive_modules_.empty()) module->SetREMBStatus(true);
  receive_modules_.push_back(module);
}

void PacketRouter::RemoveReceiveRtpModule(RtpRtcp* module) {
  rtc::CritScope lock(&modules_lock_);
  // Noted before the erase, because afterwards the front is a different module. A receiver further
  // back cannot hold the REMB role, so removing it needs no handover.
  const bool was_first = !receive_modules_.empty() && receive_modules_.front() == module;
  receive_modules_.erase(std::remove(receive_modules_.begin(), receive_modules_.end(), module),
                         receive_modules_.end());
  if (was_first && module) {
    module->SetREMBStatus(false);
    if (send_modules_.empty() && !receive_modules_.empty()) {
      receive_modules_.front()->SetREMBStatus(true);
    }
  }
}

// Returns a copy of the list. The pointers in it stay owned by others and are not protected once
// the lock is released.
std::vector<RtpRtcp*> PacketRouter::send_modules() const {
  rtc::CritScope lock(&modules_lock_);
  return {send_modules_.begin(), send_modules_.end()};
}

// The first module whose SSRC matches sends the packet, and its result goes back to the pacer.
// Because the lock is held throughout, RemoveSendRtpModule on another thread cannot return in the
// middle of a send.
bool PacketRouter::TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number,
                                    int64_t capture_time_ms, bool retransmission,
                                    const PacingInfo& pacing_info) {
  rtc::CritScope lock(&modules_lock_);
  for (RtpRtcp* module : send_modules_) {
    const std::optional<uint32_t> fec_ssrc = module->FlexfecSsrc();
    // A FlexFEC SSRC matches even when the module is not sending media, whereas the media SSRC
    // needs both.
    if ((module->SendingMedia() && module->SSRC() == ssrc) ||
        (fec_ssrc && *fec_ssrc == ssrc)) {
      return module->TimeToSendPacket(ssrc, sequence_number, capture_time_ms, retransmission,
                                      pacing_info);
    }
  }
  // No stream sends it any more: the pacer may forget it.
  return true;
}

// Gives the whole request to one module. The caller must hold modules_lock_. A preferred SSRC of 0
// means no preference, and without a usable match the first eligible module is taken. Returns 0
// when no module is eligible.
size_t PacketRouter::DefaultModePadding(size_t bytes, const PacingInfo& pacing_info) {
  const uint32_t p1 = engine_config_ ? engine_config_->padding_prefer_ssrc.load() : 0;
  const uint32_t p2 = engine_config_ ? engine_config_->padding_prefer_ssrc_v.load() : 0;
  const bool opt_mode = DoveZodeveZuzozi::qos_config.enable_padding_opt_mode.load() != 0;
  RtpRtcp* first = nullptr;
  RtpRtcp* by_p1 = nullptr;
  RtpRtcp* by_p2 = nullptr;
  RtpRtcp* chosen = nullptr;
  for (RtpRtcp* module : send_modules_) {
    if (!module->SendingMedia() || !module->GetRtpState().media_has_been_sent ||
        !module->HasBweExtensions()) {
      continue;
    }
    const uint32_t ssrc = module->SSRC();
    if (!first) first = module;
    // The mode swaps the priorities. In optimised mode a p2 match ends the search and the last p1
    // match is the fallback. Otherwise p1 ends it and the first p2 match is the fallback. With
    // eligible modules A = p1 and B = p2, optimised mode picks B and the other picks A.
    if (opt_mode) {
      if (p2 != 0 && ssrc == p2) {
        chosen = module;
        break;
      }
      if (p1 != 0 && ssrc == p1) by_p1 = module;  // the last one
    } else {
      if (p1 != 0 && ssrc == p1) {
        chosen = module;
        break;
      }
      if (p2 != 0 && ssrc == p2 && !by_p2) by_p2 = module;
    }
  }
  if (!chosen) chosen = opt_mode ? (by_p1 ? by_p1 : first) : (by_p2 ? by_p2 : first);
  return chosen ? chosen->TimeToSendPadding(bytes, pacing_info) : 0;
}

size_t PacketRouter::TimeToSendPadding(size_t bytes, const PacingInfo& pacing_info) {
  rtc::CritScope lock(&modules_lock_);
  uint64_t sent = 0;
  // Without an engine configuration the router behaves as in mode 4.
  const int32_t mode = engine_config_ ? engine_config_->qos_mode.load() : 4;
  if (!IsDefaultQosMode(mode)) {
    for (RtpRtcp* module : send_modules_) {
      if (!module->SendingMedia() || !module->HasBweExtensions()) continue;
      // Each module is asked for what is still missing: if 500 bytes are wanted and the first
      // sends 224, the second is asked for 276. Leaving the loop once enough is sent keeps the
      // subtraction from wrapping below zero.
      sent += module->TimeToSendPadding(bytes - sent, pacing_info);
      if (sent >= bytes) break;
    }
  } else {
    sent = DefaultModePadding(bytes, pacing_info);
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU> padding diff: " << static_cast<uint64_t>(bytes - sent)
                      << ", want: " << static_cast<uint64_t>(bytes) << ", actual: " << sent;
  return sent;
}

// Hands out the next 16-bit number without a lock, with 65535 followed by 0. A failed exchange
// reloads `current`, so two threads cannot both take the same step. Relaxed order is enough
// because the counter guards no other data.
uint16_t PacketRouter::AllocateSequenceNumber() {
  uint32_t current = transport_seq_.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = (current + 1) & 0xFFFF;
  } while (!transport_seq_.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return static_cast<uint16_t>(next);
}

// Stores the last used number, so the next allocation returns this value plus one.
void PacketRouter::SetTransportSequenceNumber(uint16_t sequence_number) {
  transport_seq_.store(sequence_number);
}

void PacketRouter::OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) {
  const int64_t now = rtc::TimeMillis();
  {
    rtc::CritScope lock(&remb_lock_);
    // A drop of more than 3 % goes out at once.
    if (last_send_bitrate_bps_ != 0 &&
        last_send_bitrate_bps_ + bitrate - bitrate_bps_ <
            static_cast<uint32_t>(uint64_t{last_send_bitrate_bps_} * 97 / 100)) {
      // Moving the timer back one interval makes the check below pass.
      last_remb_time_ms_ = now - kRembSendIntervalMs;
    }
    bitrate_bps_ = bitrate;
    if (now - last_remb_time_ms_ < kRembSendIntervalMs) return;
    last_remb_time_ms_ = now;
    last_send_bitrate_bps_ = bitrate;
  }
  // Called after remb_lock_ is released, so it is not held while SendRemb takes modules_lock_.
  SendRemb(bitrate, ssrcs);
}

bool PacketRouter::SendRemb(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs) {
  rtc::CritScope lock(&modules_lock_);
  // The same choice as for the REMB role, so the data reaches the module on which REMB is enabled.
  RtpRtcp* module = !send_modules_.empty()      ? send_modules_.front()
                    : !receive_modules_.empty() ? receive_modules_.front()
                                                : nullptr;
  if (!module) return false;
  module->SetREMBData(bitrate_bps, ssrcs);
  return true;
}

namespace {

// Hands built RTCP bytes to a transport.
class TransportSender : public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  explicit TransportSender(Transport* transport) : transport_(transport) {}
  ~TransportSender() override = default;
  void OnPacketReady(uint8_t* data, size_t length) override {
    if (!transport_->SendRtcp(data, length)) failed = true;
  }
  bool failed = false;

 private:
  Transport* const transport_;
};

}  // namespace

bool PacketRouter::SendTransportFeedback(rtcp::TransportFeedback* packet) {
  if (!packet) return false;
  rtc::CritScope lock(&modules_lock_);
  for (RtpRtcp* module : send_modules_) {
    // The sender SSRC is rewritten before each attempt, so the caller's packet is changed. Senders
    // are tried before receivers, and the first success ends the search.
    packet->SetSenderSsrc(module->SSRC());
    if (module->SendFeedbackPacket(*packet)) return true;
  }
  for (RtpRtcp* module : receive_modules_) {
    packet->SetSenderSsrc(module->SSRC());
    if (module->SendFeedbackPacket(*packet)) return true;
  }
  if (!engine_transport_) return false;
  // The last resort builds the packet here and sends it past the modules. It succeeds if building
  // worked and no send failed.
  TransportSender sender(engine_transport_);
  uint8_t buffer[kMaxFeedbackPacketSize];
  return packet->Build(buffer, kMaxFeedbackPacketSize, &sender) && !sender.failed;
}

}  // namespace webrtc_qos
