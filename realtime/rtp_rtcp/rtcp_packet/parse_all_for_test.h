/*
 * Drives the RTCP parsers and writers over arbitrary bytes so that a broken rule shows as a crash.
 * ParseAll reads one common header after another and picks a packet class from it; ParseAndRebuild
 * then parses into that class and builds bytes from the result. A refused packet is ordinary input
 * and just goes uncounted, while a broken bound calls abort.
 */
#pragma once
// Walks a compound RTCP datagram and parses each packet with the class of
// its type and format; what parses is written again. For fuzzing and tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "realtime/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "realtime/rtp_rtcp/rtcp_packet/feedback_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/own_feedback.h"
#include "realtime/rtp_rtcp/rtcp_packet/report_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/session_packets.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {
namespace rtcp {

template <typename Packet>
bool ParseAndRebuild(const CommonHeader& header) {
  // A new object for each packet keeps values of an earlier packet out of this one, and Build runs
  // only after Parse has accepted the input.
  Packet packet;
  if (!packet.Parse(header)) return false;
  const std::vector<uint8_t> bytes = packet.Build();
  if (bytes.size() > packet.BlockLength() + 64 * 1024) abort();
  return true;
}

// Number of packets that parsed.
inline size_t ParseAll(const uint8_t* data, size_t size) {
  size_t parsed = 0;
  const uint8_t* p = data;
  const uint8_t* const end = data + size;
  CommonHeader header;
  while (p < end && header.Parse(p, static_cast<size_t>(end - p))) {
    // Each step has to move forward and stay within the datagram; otherwise the loop might not
    // end, or would read past the data.
    if (header.NextPacket() > end || header.NextPacket() <= p) abort();
    bool ok = false;
    switch (header.type()) {
      case SenderReport::kPacketType: ok = ParseAndRebuild<SenderReport>(header); break;
      case ReceiverReport::kPacketType: ok = ParseAndRebuild<ReceiverReport>(header); break;
      case Sdes::kPacketType: ok = ParseAndRebuild<Sdes>(header); break;
      case Bye::kPacketType: ok = ParseAndRebuild<Bye>(header); break;
      case ExtendedReports::kPacketType: ok = ParseAndRebuild<ExtendedReports>(header); break;
      case Rtpfb::kPacketType:
        // Feedback messages share a packet type, so the format picks the class. An unknown format
        // matches no case and leaves ok false.
        switch (header.fmt()) {
          case Nack::kFeedbackMessageType: ok = ParseAndRebuild<Nack>(header); break;
          case Tmmbr::kFeedbackMessageType: ok = ParseAndRebuild<Tmmbr>(header); break;
          case Tmmbn::kFeedbackMessageType: ok = ParseAndRebuild<Tmmbn>(header); break;
          case RapidResyncRequest::kFeedbackMessageType:
            ok = ParseAndRebuild<RapidResyncRequest>(header);
            break;
          case TransportFeedback::kFeedbackMessageType:
            ok = ParseAndRebuild<TransportFeedback>(header);
            break;
        }
        break;
      case Psfb::kPacketType:
        switch (header.fmt()) {
          case Pli::kFeedbackMessageType: ok = ParseAndRebuild<Pli>(header); break;
          case Rpsi::kFeedbackMessageType: ok = ParseAndRebuild<Rpsi>(header); break;
          case Fir::kFeedbackMessageType: ok = ParseAndRebuild<Fir>(header); break;
          case Vbcm::kFeedbackMessageType: ok = ParseAndRebuild<Vbcm>(header); break;
          case Remb::kFeedbackMessageType: ok = ParseAndRebuild<Remb>(header); break;
          case Snfs::kFeedbackMessageType: ok = ParseAndRebuild<Snfs>(header); break;
        }
        break;
    }
    if (ok) ++parsed;
    // The step depends on the header alone, so a packet its class refused does not hide the ones
    // after it.
    p = header.NextPacket();
  }
  return parsed;
}

}  // namespace rtcp
}  // namespace webrtc_qos
