// The RTP sender's work that does not start from a new frame: answering
// NACKs through the pacer, RTX wrapping, padding, and asking the pacer to
// shed queued video.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/rate_limiter.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/rtp_header_extensions.h"
#include "realtime/rtp_rtcp/rtp_sender.h"

namespace webrtc_qos {
namespace {

// Yields a reference to the shared record, so each load sees the current value and two loads in
// one method may differ.
QosSwitchRecord& Switches() { return DoveZodeveZuzozi::qos_config; }

constexpr int64_t kMaxMediaPaddingOvershoot = 250;
constexpr int64_t kBestFitMinBytes = 200;
constexpr size_t kBestFitPadUpTo = 1000;
constexpr size_t kBestFitPadBelow = 950;
constexpr uint32_t kMaxPaddingPacketRate = 251;
constexpr size_t kBestFitSlack = 200;
constexpr uint8_t kGccPaddingPayloadType = 63;

// Bits 12 and 13 of the bbr word, giving 0 to 3. The unsigned cast keeps the sign bit from being
// smeared by the shift. A word of 0x7000 gives 3 here and 1 in VideoCleanLevel.
int TemporalDropLevel() { return (static_cast<uint32_t>(Switches().bbr.load()) >> 12) & 3; }
// Bits 14 and 15 of the same word, again 0 to 3; DropVideoFrameIfNeed turns them into a queue time
// threshold.
int VideoCleanLevel() { return (static_cast<uint32_t>(Switches().bbr.load()) >> 14) & 3; }

}  // namespace

int64_t RTPSender::nack_round_id() const {
  rtc::CritScope lock(&nack_lock_);
  return nack_round_id_;
}

size_t RTPSender::audio_resend_cache_size() const {
  rtc::CritScope lock(&audio_resend_lock_);
  return audio_resend_cache_.size();
}

// Collects the requested packets that may be resent now, then hands a copy of each to ReSendPacket
// under one shared round number. A packet that can't be resent is counted and the loop goes on
// with the next.
void RTPSender::OnReceivedNACK(const std::vector<uint16_t>& nack_sequence_numbers,
                               int64_t avg_rtt_ms) {
  // The larger of the two round trip times wins: 100 from the engine and 40 from the caller give
  // 100, and a resend interval of 105 ms. Without an engine config the floor is 0, so a negative
  // argument can't shorten the interval below 5 ms.
  const int64_t rtt = std::max<int64_t>(
      engine_config_ ? engine_config_->round_trip_time_ms.load() : 0, avg_rtt_ms);
  // Kept for TrySendBestFittingPayloads, which passes it to the history when choosing packets to
  // send as padding.
  nack_avg_rtt_ms_ = rtt;
  {
    std::ostringstream line;
    line << "req_count:" << nack_sequence_numbers.size() << " :";
    for (uint16_t seq : nack_sequence_numbers) line << seq << ",";
    RTC_LOG(LS_VERBOSE) << "<ZIDU> [padding]nack req: " << line.str();
  }
  const int64_t min_resend_time_ms = rtt + 5;
  std::vector<std::unique_ptr<RtpPacketToSend>> packets =
      CollectNackedPackets(nack_sequence_numbers, min_resend_time_ms);
  // Returning here leaves the round number alone, so a NACK that yields no packet doesn't start a
  // round.
  if (packets.empty()) return;

  const int64_t now_ms = clock_->TimeInMilliseconds();
  {
    std::ostringstream line;
    line << "ack_count:" << packets.size() << " :";
    for (const auto& p : packets) {
      line << "[sn:" << p->SequenceNumber() << "," << "diff:" << (now_ms - p->capture_time_ms)
           << "," << "size:" << p->payload_size() << "],";
    }
    RTC_LOG(LS_VERBOSE) << "<ZIDU> [padding]nack ack: " << line.str();
  }
  // Held through the whole loop: it guards the round number and the failure counters below, and
  // nack_round_id() waits for it.
  rtc::CritScope lock(&nack_lock_);
  const int64_t round_id = ++nack_round_id_;
  for (auto& packet : packets) {
    const uint16_t seq = packet->SequenceNumber();
    if (ReSendPacket(std::make_unique<RtpPacketToSend>(*packet), min_resend_time_ms, round_id) >=
        0)
      continue;
    last_failed_resend_seq_ = seq;
    ++failed_resend_count_;
    const int64_t t = clock_->TimeInMilliseconds();
    // Failures between two warnings add up in the counter, which restarts at 0 after the warning
    // is written.
    if (t - last_failed_resend_log_ms_ >= kFailedResendLogIntervalMs) {
      RTC_LOG(LS_WARNING) << "<ZIDU> Failed resending RTP packet sn " << seq << " av_rtt " << rtt
                          << "Failed resending RTP count" << failed_resend_count_;
      last_failed_resend_log_ms_ = t;
      failed_resend_count_ = 0;
    }
  }
}

// Keeps the order of the request and leaves out numbers for which the history returns null. That
// happens for unknown numbers and also for packets sent less than min_resend_time_ms ago, so the
// log line below covers both cases.
std::vector<std::unique_ptr<RtpPacketToSend>> RTPSender::CollectNackedPackets(
    const std::vector<uint16_t>& nack_sequence_numbers, int64_t min_resend_time_ms) {
  std::vector<std::unique_ptr<RtpPacketToSend>> out;
  for (uint16_t seq : nack_sequence_numbers) {
    auto packet =
        packet_history_.GetPacketAndSetSendTime(seq, min_resend_time_ms, true, audio_configured_);
    if (packet) {
      out.push_back(std::move(packet));
    } else {
      RTC_LOG(LS_VERBOSE) << "<ZIDU> ResendPacket packet not found " << " pktid " << seq
                          << " min_resend_time " << min_resend_time_ms;
    }
  }
  return out;
}

// Returns the packet size when the packet was queued or sent, and -1 when the rate limiter or the
// direct send refused it. Number and size are read first because the packet is moved away further
// down.
int32_t RTPSender::ReSendPacket(std::unique_ptr<RtpPacketToSend> packet,
                                int64_t min_resend_time_ms, int64_t nack_round_id) {
  const uint16_t seq = packet->SequenceNumber();
  const size_t size = packet->size();
  // The whole packet size, header included, is charged before the path is chosen, so paced and
  // direct resends draw on the same budget.
  if (retransmission_rate_limiter_ && !retransmission_rate_limiter_->TryUseRate(size)) {
    RTC_LOG(LS_VERBOSE) << "<ZIDU> ReSendPacket  can not TryUseRate " << " pktid " << seq
                        << " min_resend_time " << min_resend_time_ms << " pktsize " << size;
    return -1;
  }
  const bool bypass = engine_config_ && engine_config_->bypass_bitrate_control.load();
  // The pacer gets a description of the packet, not its bytes; the sender has to find the packet
  // again by number when the pacer calls back. Without a pacer, or with the bypass on, the packet
  // goes out at once further down.
  if (paced_sender_ && !bypass) {
    const int64_t corrected_capture_ms = packet->capture_time_ms + clock_delta_ms_;
    if (Switches().enable_bbr.load() != 0) {
      // Shedding is requested before the insert, so the packet being resent isn't yet queued when
      // the request is made.
      DropVideoFrameIfNeed();
      if (Switches().enable_pace_sender_drop_t.load()) DropPacedTemporalLayers(screen_configured_);
      paced_sender_->InsertPacket(
          kRetransmissionPriority, packet->Ssrc(), seq, corrected_capture_ms,
          packet->payload_size(), true, nack_round_id, packet->frame_type,
          PacedLayerInfo{static_cast<int32_t>(packet->temporal_id), packet->ltr_recovery},
          screen_configured_, false);
    } else {
      // The short form carries no round number, frame type or layer information.
      paced_sender_->InsertPacket(kRetransmissionPriority, packet->Ssrc(), seq,
                                  corrected_capture_ms, packet->payload_size(), true);
    }
    RTC_LOG(LS_VERBOSE) << "<ZIDU> ReSendPacket insert to paced_sender " << " priori "
                        << int{kRetransmissionPriority} << " ssrc " << packet->Ssrc() << " sn "
                        << seq << " pktsize " << size;
    // Audio keeps the packet itself for the pacer's later call. When the cache is over its limit
    // the oldest entry goes, and the pacer's call for that one then sends nothing.
    if (audio_configured_) {
      rtc::CritScope lock(&audio_resend_lock_);
      audio_resend_cache_.push_back(std::move(packet));
      if (audio_resend_cache_.size() > kAudioResendCacheSize) audio_resend_cache_.pop_front();
    }
    // On this path the size means that the packet was queued; it may not have been sent yet.
    return static_cast<int32_t>(size);
  }
  // A direct resend is wrapped as RTX only if the retransmission bit is set in the RTX mode;
  // otherwise it goes out as plain media.
  const bool rtx = (RtxStatus() & kRtxRetransmitted) != 0;
  if (!PrepareAndSendPacket(std::move(packet), rtx, true, PacingInfo(), false)) {
    RTC_LOG(LS_VERBOSE) << "<ZIDU> PrepareAndSendPacket returns false" << " pktid " << seq
                        << " min_resend_time " << min_resend_time_ms << " is_rtx " << rtx
                        << " pktsize " << size;
    return -1;
  }
  return static_cast<int32_t>(size);
}

// Builds a new packet whose payload is the original sequence number in two bytes followed by the
// original payload, hence the two extra bytes of capacity. Returns null when media is off, when
// the payload type has no RTX mapping or when the payload can't be allocated; the source packet is
// left unchanged.
std::unique_ptr<RtpPacketToSend> RTPSender::BuildRtxPacket(const RtpPacketToSend& packet) {
  auto rtx = std::make_unique<RtpPacketToSend>(&rtp_header_extension_map_, packet.size() + 2,
                                               packet.qos_mode());
  // The copy has to come before the setters below, which replace payload type, number and SSRC;
  // the RTP timestamp stays that of the original.
  rtx->CopyHeaderFrom(packet);
  rtx->capture_time_ms = 0;
  {
    // Lookup and increment share one lock, so concurrent callers get different RTX numbers, and a
    // failed lookup uses none up.
    rtc::CritScope lock(&send_critsect_);
    if (!sending_media_) return nullptr;
    auto it = rtx_payload_type_map_.find(static_cast<int8_t>(packet.PayloadType()));
    if (it == rtx_payload_type_map_.end()) {
      RTC_LOG(LS_VERBOSE)
          << "<ZIDU> BuildRtxPacket rtx_payload_type_map_ can not find payload type for "
          << int{packet.PayloadType()};
      return nullptr;
    }
    rtx->SetPayloadType(it->second);
    rtx->SetSequenceNumber(sequence_number_rtx_++);
    rtx->SetSsrc(ssrc_rtx_.value_or(0));
  }
  const auto payload = packet.payload();
  uint8_t* out = rtx->AllocatePayload(payload.size() + 2);
  if (!out) return nullptr;
  // High byte first: original number 0x1234 is written as 0x12, 0x34, which lets the receiver
  // restore it.
  out[0] = static_cast<uint8_t>(packet.SequenceNumber() >> 8);
  out[1] = static_cast<uint8_t>(packet.SequenceNumber() & 0xff);
  if (!payload.empty()) std::memcpy(out + 2, payload.data(), payload.size());
  return rtx;
}

// Works in two stages: stored packets are resent first because they may be useful to the receiver,
// then SendPadData fills what is missing. The result is the sum of both and may differ from the
// request in either direction.
size_t RTPSender::TimeToSendPadding(size_t bytes, const PacingInfo& pacing_info) {
  if (bytes == 0) return 0;
  size_t sent;
  bool enough;
  if (Switches().enable_padding_opt_mode.load() != 0) {
    sent = TrySendBestFittingPayloads(bytes, pacing_info);
    // Here a shortfall of up to 200 bytes is accepted. For a request of 1000, 850 sent is enough,
    // while 799 sent makes SendPadData fill the other 201.
    enough = sent + kBestFitSlack >= bytes;
  } else {
    sent = TrySendRedundantPayloads(bytes, pacing_info);
    enough = sent >= bytes;
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU>  BBRBW  padding_needed " << " TrySendRedundantPayloads "
                      << " first bytes_sent " << sent << " first padding left "
                      << static_cast<int64_t>(bytes) - static_cast<int64_t>(sent);
  if (enough) return sent;
  const size_t padding = SendPadData(bytes - std::min(sent, bytes), pacing_info);
  RTC_LOG(LS_VERBOSE) << "<ZIDU>  BBRBW  padding_needed " << " SendPadData "
                      << " secondbytes bytes_sent " << padding
                      << " secondbytes padding bytes_sent " << sent + padding;
  return sent + padding;
}

// Resends stored packets over RTX until the request is covered, the history has nothing to offer
// or a send fails. It does nothing unless the redundant payload bit is set in the RTX mode.
size_t RTPSender::TrySendRedundantPayloads(size_t bytes, const PacingInfo& pacing_info) {
  {
    rtc::CritScope lock(&send_critsect_);
    if (!sending_media_ || (rtx_mode_ & kRtxRedundantPayloads) == 0) return 0;
  }
  // Signed, because the last payload may be larger than the remainder. If 500 were asked and 300
  // and 250 sent, left ends at -50 and the method returns 550.
  int64_t left = static_cast<int64_t>(bytes);
  while (left > 0) {
    auto packet = packet_history_.GetBestFittingPacket(static_cast<size_t>(left));
    if (!packet) break;
    const size_t payload = packet->payload_size();
    if (!PrepareAndSendPacket(std::move(packet), true, false, pacing_info, true)) break;
    left -= static_cast<int64_t>(payload);
  }
  return static_cast<size_t>(static_cast<int64_t>(bytes) - left);
}

// Spends the request in three stages that share left: packets due for retransmission, then recent
// media chosen by the history, then best fitting packets that may get padding added. Only
// successful sends reduce left, so the result counts payload and added padding that really went
// out.
size_t RTPSender::TrySendBestFittingPayloads(size_t bytes, const PacingInfo& pacing_info) {
  if (!SendingMedia()) return 0;
  const int64_t rtt = nack_avg_rtt_ms_.load();
  int64_t left = static_cast<int64_t>(bytes);
  size_t re_size = 0, media_size = 0, fit_size = 0;
  uint32_t padding_counter = 0;

  // Packets waiting for a retransmission that is due anyway.
  if (bytes < (size_t{1} << 31)) {
    std::vector<uint16_t> numbers;
    packet_history_.GetBestRetranPaddingSN(&numbers, bytes, rtt);
    for (uint16_t seq : numbers) {
      // Passes 0 as the minimum resend time, where the NACK path passes the round trip time plus 5
      // ms.
      auto packet = packet_history_.GetPacketAndSetSendTime(seq, 0, false, audio_configured_);
      if (!packet) {
        RTC_LOG(LS_VERBOSE) << "<ZIDU> ResendPacket packet not found " << " pktid " << seq;
        continue;
      }
      const size_t payload = packet->payload_size();
      if (PrepareAndSendPacket(std::move(packet), false, false, pacing_info, true)) {
        re_size += payload;
        left -= static_cast<int64_t>(payload);
        ++padding_counter;
      }
    }
  }

  std::optional<uint32_t> padding_rate;
  {
    rtc::CritScope lock(&statistics_crit_);
    // Read once before the second stage, so packets sent in that stage don't change the decision.
    // A missing rate counts as below the limit; 250 still lets the stage run and 251 skips it.
    padding_rate = padding_packet_rate_.Rate(clock_->TimeInMilliseconds());
  }
  // The first stage can overshoot; a negative left must not reach the cast to size_t, where it
  // would become a huge request.
  if (left >= 0 && !(padding_rate && *padding_rate >= kMaxPaddingPacketRate)) {
    std::vector<uint16_t> numbers;
    packet_history_.GetBestMediaPaddingSN(&numbers, static_cast<size_t>(left), rtt);
    for (uint16_t seq : numbers) {
      auto packet = packet_history_.GetPacketAndSetSendTime(seq, 0, false, audio_configured_);
      if (!packet) {
        RTC_LOG(LS_VERBOSE) << "<ZIDU> ResendPacket packet not found " << " pktid " << seq;
        continue;
      }
      const size_t payload = packet->payload_size();
      // With 100 bytes left, a payload of 350 ends at exactly -250 and is sent, while one of 351
      // ends the stage, even if smaller packets follow in the list.
      if (left - static_cast<int64_t>(payload) < -kMaxMediaPaddingOvershoot) break;
      if (PrepareAndSendPacket(std::move(packet), false, false, pacing_info, true)) {
        media_size += payload;
        left -= static_cast<int64_t>(payload);
        ++padding_counter;
      }
    }
  }

  if (left > kBestFitMinBytes) {
    std::vector<std::unique_ptr<RtpPacketToSend>> listed;
    // Zero signals success here, and the list is then used.
    if (packet_history_.GetBestFittingPackets(static_cast<size_t>(left), &listed) == 0) {
      for (auto& candidate : listed) {
        if (left < kBestFitMinBytes) break;
        std::unique_ptr<RtpPacketToSend> packet;
        // A candidate may exceed the remainder by up to 50 bytes: with 500 left, 550 is taken and
        // 551 isn't. The list was made for the amount left at the start, so a candidate that has
        // become too large is replaced by a fresh lookup for the current amount.
        if (left - static_cast<int64_t>(candidate->payload_size()) > -51) {
          packet = std::move(candidate);
        } else {
          packet = packet_history_.GetBestFittingPacket(static_cast<size_t>(left));
          if (!packet) break;
        }
        const size_t payload = packet->payload_size();
        size_t pad = 0;
        // These two conditions keep both unsigned subtractions below from wrapping. With 900 left,
        // a payload of 850 gets min(50, 150, 224) = 50 bytes of padding, and one of 300 gets the
        // maximum of 224.
        if (left - static_cast<int64_t>(payload) > 0 && payload < kBestFitPadBelow) {
          pad = std::min({static_cast<size_t>(left) - payload, kBestFitPadUpTo - payload,
                          kMaxPaddingLength});
          // random_ is shared with SendPadData, which also uses it under this lock.
          rtc::CritScope lock(&send_critsect_);
          // If the packet can't take the padding it's sent without, and pad must be 0 so that the
          // totals match what was sent.
          if (!packet->SetPadding(static_cast<uint8_t>(pad), &random_)) pad = 0;
        }
        if (PrepareAndSendPacket(std::move(packet), false, false, pacing_info, true)) {
          fit_size += payload + pad;
          left -= static_cast<int64_t>(payload + pad);
          ++padding_counter;
        }
      }
    }
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU> [PADDING] TrySendBestFittingPayloads bytes_to_send " << bytes
                      << " bytes_left " << left << " re_size " << re_size << " media_size "
                      << media_size << " fit_size " << fit_size << " padding_counter "
                      << padding_counter << " padding_count_rate " << padding_rate.value_or(0)
                      << " padding_mode_ " << 0;
  return static_cast<size_t>(static_cast<int64_t>(bytes) - left);
}

// Sends packets that carry only padding until the request is covered, and returns the bytes the
// transport accepted. The loop takes its header values under the lock, builds and sends outside
// it, and stops early with the count so far when state or transport forbids more.
size_t RTPSender::SendPadData(size_t bytes, const PacingInfo& pacing_info) {
  if (engine_config_ && engine_config_->bypass_bitrate_control.load()) return 0;
  const size_t header_length = RtpHeaderLength();
  const size_t max_payload_size =
      MaxRtpPacketSize() > header_length ? MaxRtpPacketSize() - header_length : 0;
  size_t per_packet = std::min(max_payload_size, kMaxPaddingLength);
  if (audio_configured_) {
    // Audio packets aren't padded beyond the request, except that a small request raises this
    // value to the audio minimum; the size choice inside the loop then still limits a request
    // below that minimum to its own size.
    per_packet = bytes <= kMinAudioPaddingLength ? kMinAudioPaddingLength
                                                 : std::min(per_packet, bytes);
  }
  RTC_LOG(LS_VERBOSE) << "<ZIDU>  BBRBW SendPadData padding_bytes_in_packet " << per_packet
                      << " max_payload_size " << max_payload_size << " kMaxPaddingLength "
                      << kMaxPaddingLength;
  // Read once, so all packets of this call follow the same numbering and payload type rule.
  const bool gcc_padding = Switches().enable_gcc_padding.load();
  size_t bytes_sent = 0;
  while (bytes_sent < bytes) {
    RTC_LOG(LS_VERBOSE) << "<ZIDU>  BBRBW SendPadData " << " bytes_sent " << bytes_sent
                        << " bytes " << bytes;
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    int64_t capture_time_ms = 0;
    uint8_t payload_type = 0;
    bool over_rtx = false;
    size_t max_packet_size = 0;
    {
      rtc::CritScope lock(&send_critsect_);
      // Checked again for each packet, since media can be switched off between two of them.
      if (!sending_media_) return bytes_sent;
      max_packet_size = max_packet_size_;
      if (rtx_mode_ != kRtxOff) {
        over_rtx = true;
        // Before the first media packet, padding over RTX is allowed only if the packet can carry
        // an absolute send time or an allocated transport sequence number.
        if (!media_has_been_sent_ &&
            !rtp_header_extension_map_.IsRegistered(kRtpExtensionAbsoluteSendTime) &&
            !(rtp_header_extension_map_.IsRegistered(kRtpExtensionTransportSequenceNumber) &&
              transport_sequence_number_allocator_))
          return bytes_sent;
        timestamp = last_rtp_timestamp_;
        capture_time_ms = capture_time_ms_;
        if (last_timestamp_time_ms_ > 0) {
          const int64_t since = clock_->TimeInMilliseconds() - last_timestamp_time_ms_;
          // Moves the timestamp on at 90 ticks per millisecond, the 90 kHz video clock: 20 ms
          // since the last media packet add 1800 ticks here and 20 to the capture time.
          timestamp += static_cast<uint32_t>(since * 90);
          capture_time_ms += since;
        }
        if (!ssrc_rtx_) {
          RTC_LOG(LS_ERROR) << "<ZIDU> RTX SSRC unset.";
          return bytes_sent;
        }
        // No RTX payload type exists without a mapping: no padding then.
        if (rtx_payload_type_map_.empty()) return bytes_sent;
        seq = sequence_number_rtx_;
        // With the switch on, the next number is used but not taken, so the padding packets of one
        // call repeat it and the next real RTX packet gets it too.
        if (!gcc_padding) ++sequence_number_rtx_;
        ssrc = *ssrc_rtx_;
        payload_type = rtx_payload_type_map_.begin()->second;
      } else {
        // Padding borrows the payload type of the last media packet, so without one there is
        // nothing to send.
        if (last_payload_type_ == -1) return bytes_sent;
        // Half a frame sent: padding would split it.
        if (!audio_configured_ && !last_packet_marker_bit_) return bytes_sent;
        if (!ssrc_) {
          RTC_LOG(LS_ERROR) << "<ZIDU> SSRC unset.";
          return bytes_sent;
        }
        seq = sequence_number_;
        // The media number is taken only outside the default mode and with the switch off.
        // Otherwise padding repeats the number that the next media packet will use, and the media
        // sequence shows no gap.
        if (!gcc_padding && !IsDefaultQosMode(qos_mode_)) ++sequence_number_;
        timestamp = last_rtp_timestamp_;
        capture_time_ms = capture_time_ms_;
        ssrc = *ssrc_;
        payload_type = static_cast<uint8_t>(last_payload_type_);
      }
      // Placed after both branches so that it overrides the RTX payload type as well as the media
      // one.
      if (gcc_padding && !IsDefaultQosMode(qos_mode_)) payload_type = kGccPaddingPayloadType;
    }

    auto packet =
        std::make_unique<RtpPacketToSend>(&rtp_header_extension_map_, max_packet_size, qos_mode_);
    packet->SetPayloadType(payload_type);
    packet->SetMarker(false);
    packet->SetSequenceNumber(seq);
    packet->SetTimestamp(timestamp);
    packet->SetSsrc(ssrc);
    packet->capture_time_ms = capture_time_ms;
    packet->SetExtension<AbsoluteSendTime>(0u);
    // A transmission offset is measured from the capture time, so it's left out when that is
    // unknown.
    if (capture_time_ms > 0) packet->SetExtension<TransmissionOffset>(0);
    packet->SetExtension<TransportSequenceNumber>(uint16_t{0});
    const int64_t now_ms = clock_->TimeInMilliseconds();
    StampSendTimes(packet.get(), now_ms, capture_time_ms, false);
    PacketOptions options;
    int packet_id = -1;
    const bool numbered = UpdateTransportSequenceNumber(packet.get(), &packet_id);

    size_t padding;
    // A request below the audio minimum goes out as one packet of just that size. Otherwise full
    // packets are sent until less than the maximum remains: 500 becomes 224, 224 and 52.
    if (bytes < kMinAudioPaddingLength) {
      padding = bytes;
    } else if (bytes - bytes_sent >= 1 && bytes - bytes_sent < kMaxPaddingLength) {
      padding = bytes - bytes_sent;
    } else {
      padding = per_packet;
    }
    {
      rtc::CritScope lock(&send_critsect_);
      packet->SetPadding(static_cast<uint8_t>(padding), &random_);
    }
    if (numbered) {
      options.packet_id = packet_id;
      // Registered before the send, so that the entry exists by the time feedback for this number
      // can arrive.
      AddPacketToTransportFeedback(static_cast<uint16_t>(packet_id), *packet, pacing_info);
    }
    // On refusal the transport number already drawn is handed back for keeping, and only the bytes
    // of earlier packets are reported.
    if (!SendPacketToNetwork(*packet, options)) {
      KeepRefusedTransportNumber(options.packet_id);
      return bytes_sent;
    }
    // Counted once the transport took it.
    bytes_sent = bytes < kMinAudioPaddingLength ? bytes_sent + padding
                 : padding == bytes - bytes_sent ? bytes
                                                 : bytes_sent + padding;
    RTC_LOG(LS_VERBOSE) << "<ZIDU>  BBRBW SendPadData " << " bytes_sent " << bytes_sent
                        << " padding_bytes_in_packet " << padding;
    UpdateRtpStats(*packet, over_rtx, false, true);
  }
  return bytes_sent;
}

// Asks the pacer to empty its video queue when the waiting time is too long, then compares the
// pacer's last clean time with the stored one to notice that a clean took place, whoever caused
// it. A noticed clean can raise the flag that NackResponseTimedOut reports.
void RTPSender::DropVideoFrameIfNeed() {
  if (!paced_sender_ || !engine_config_) return;
  // Levels 0 to 3 give 1000, 1500, 2000 and 2500 ms.
  const int64_t threshold = std::clamp<int64_t>(1000 + 500 * VideoCleanLevel(), 1000, 3000);
  const int64_t pacer_level = engine_config_->pacer_level_ms.load();
  const int64_t screen_level = engine_config_->screen_pacer_level_ms.load();
  if (Switches().enable_low_bw_for_min_pacing.load()) {
    // With this switch on, a high pacer level isn't enough: the oldest video packet must also have
    // waited longer than the threshold. The screen limit applies in both variants.
    if ((paced_sender_->VideoOldestWaitMs() > threshold && pacer_level > threshold) ||
        screen_level >= 5001) {
      paced_sender_->CleanPacedAllVideoBuffer(screen_configured_);
      RTC_LOG(LS_INFO)
          << "<ZIDU>  #audio_first CleanPacedAllVideoBuffer Becase  VideoBufferTime big than 1000ms ";
    }
  } else if (pacer_level > threshold || screen_level >= 5001) {
    paced_sender_->CleanPacedAllVideoBuffer(screen_configured_);
  }
  int64_t t = -1;
  paced_sender_->LastCleanTimeMs(&t, nullptr);
  rtc::CritScope lock(&shed_lock_);
  // The first call only stores the time, since there is nothing to compare it with; a clean is
  // recognised by a changed value.
  if (last_pacer_queue_delete_time_ && *last_pacer_queue_delete_time_ != t) {
    if (Switches().enable_bbr.load() != 0) packet_history_.SetLastQueueDeleteTime(t);
    const int64_t now_ms = clock_->TimeInMilliseconds();
    // Limits how often recovery is asked for. A clean inside the interval sets the flag to false
    // and leaves the time of the last report as it was.
    if (now_ms - last_recovery_report_ms_ >= kRecoveryRequestIntervalMs) {
      recovery_request_pending_ = true;
      last_recovery_report_ms_ = now_ms;
    } else {
      recovery_request_pending_ = false;
    }
    RTC_LOG(LS_VERBOSE) << "<ZIDU>  drop_video_frame_if_need  last_pacesend_queue_delete_time_"
                        << *last_pacer_queue_delete_time_ << " current_pacesend_queue_delete_time "
                        << t << " audio_configured_ " << audio_configured_
                        << " screen_configured_ " << screen_configured_ << " handle "
                        << static_cast<const void*>(this);
  }
  last_pacer_queue_delete_time_ = t;
}

// Asks the pacer to drop higher temporal layers from its queue, while the base layer 0 is left
// alone. Screen depends on its queue level only; video is also spared while the network is
// reported as good.
void RTPSender::DropPacedTemporalLayers(bool is_screen) {
  if (!paced_sender_ || !engine_config_ || Switches().enable_bbr.load() == 0) return;
  if (is_screen) {
    const int32_t screen_level = engine_config_->screen_pacer_level_ms.load();
    if (screen_level >= 501) {
      paced_sender_->RequestTemporalLayerDrop(true, 1);
      RTC_LOG(LS_INFO) << "<ZIDU> rtp sender drop pace sender screen t1 and t2 frame  screen_buffer_ms"
                       << screen_level;
    }
    return;
  }
  if (engine_config_->network_ok.load()) return;
  // Gives a factor from 1 to 4, so the limits below run from 250 to 1000 ms for the queue length
  // and from 350 to 1400 ms for the level.
  const int level = std::clamp(TemporalDropLevel() + 1, 1, 4);
  const int32_t pacer_level = engine_config_->pacer_level_ms.load();
  if (engine_config_->pacer_len_ms.load() > level * 250) {
    paced_sender_->RequestTemporalLayerDrop(false, 2);
    RTC_LOG(LS_INFO) << "<ZIDU> rtp sender drop pace sender video t2  Video_buffer_ms"
                     << pacer_level;
  }
  // Independent of the check above: if both limits are passed, layer 2 is requested twice, then
  // layer 1.
  if (pacer_level > level * 350) {
    paced_sender_->RequestTemporalLayerDrop(false, 2);
    paced_sender_->RequestTemporalLayerDrop(false, 1);
    RTC_LOG(LS_INFO) << "<ZIDU> rtp sender drop pace sender video t1 t2 Video_buffer_ms"
                     << pacer_level;
  }
}

// Asks for all three temporal layers to be dropped, highest first, once the queue is longer than
// the configured limit. A parameter of 0 turns this off.
void RTPSender::CleanPacedBuffers(bool is_screen) {
  if (!paced_sender_ || !engine_config_) return;
  const int32_t param = Switches().key_and_ltr_clean_param.load();
  if (param == 0) return;
  int64_t t_ms;
  // Values 5, 6 and 7 map to 600, 800 and 1000 ms; others are multiplied by 100, so 4 gives 400
  // ms.
  switch (param) {
    case 5: t_ms = 600; break;
    case 6: t_ms = 800; break;
    case 7: t_ms = 1000; break;
    default: t_ms = int64_t{param} * 100; break;
  }
  if (is_screen) {
    const int32_t level = engine_config_->screen_pacer_level_ms.load();
    // Screen content gets three times the video limit: with parameter 6, video is cleaned from 801
    // ms and screen from 2401 ms.
    if (level > 3 * t_ms) {
      for (int32_t tid : {2, 1, 0}) paced_sender_->RequestTemporalLayerDrop(true, tid);
      RTC_LOG(LS_INFO) << "<ZIDU>  #audio_first CleanPacedAllSceenBuffer Becase  screenBufferTime "
                          "big buffer_pacing_ms:"
                       << level << " the:" << 3 * t_ms
                       << " buffer_ms:" << paced_sender_->ScreenOldestWaitMs();
    }
    return;
  }
  const int32_t level = engine_config_->pacer_level_ms.load();
  if (level > t_ms) {
    for (int32_t tid : {2, 1, 0}) paced_sender_->RequestTemporalLayerDrop(false, tid);
    RTC_LOG(LS_INFO)
        << "<ZIDU>  #audio_first CleanPacedAllVideoBuffer Becase  VideoBufferTime big "
           "buffer_pacing_ms:"
        << level << " the:" << t_ms << " buffer_ms:" << paced_sender_->VideoOldestWaitMs();
  }
}

// Reports and clears one reason to ask for recovery per call. If the history reports a timeout the
// flag from DropVideoFrameIfNeed isn't touched and is seen by a later call.
bool RTPSender::NackResponseTimedOut() {
  if (packet_history_.GetAndClearNackResTimeOut()) return true;
  if (Switches().enable_bbr.load() == 0) return false;
  rtc::CritScope lock(&shed_lock_);
  const bool pending = recovery_request_pending_;
  recovery_request_pending_ = false;
  return pending;
}

}  // namespace webrtc_qos
