/*
 * Joins built RTCP packets into one buffer and turns the calls a receiver makes into text lines
 * that a test can compare. A test passes the result of AllObservers() and the same object as owner
 * to the receiver, feeds it datagrams, then reads the lines with Take, which empties the list, or
 * Count, which leaves it alone. The roles share one list under one mutex, so the order of calls
 * across interfaces can be checked too. The object has to outlive the receiver that points to it.
 */
#pragma once
// Test stand-ins for the RTCP receiver's surroundings: an owner module and
// observers that write every call into one ordered event list, and helpers
// that join packets into a datagram.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "realtime/call/rtp_records.h"
#include "realtime/rtp_rtcp/rtcp_observers.h"
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "realtime/rtp_rtcp/rtcp_receiver.h"

namespace webrtc_qos {
namespace testing {

// Appends the packets in list order with nothing between them, as a compound datagram needs. The
// pointers must not be null; an empty list gives an empty buffer.
inline std::vector<uint8_t> Datagram(std::initializer_list<const rtcp::RtcpPacket*> packets) {
  std::vector<uint8_t> out;
  for (const rtcp::RtcpPacket* packet : packets) {
    const std::vector<uint8_t> bytes = packet->Build();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Owner and observers in one; each call appends a line to `events`.
class RecordingPeer : public RTCPReceiver::ModuleRtpRtcp,
                      public RtcpIntraFrameObserver,
                      public RtcpBandwidthObserver,
                      public TransportFeedbackObserver,
                      public TargetBitrateObserver,
                      public RtcpStatsObserver,
                      public RtcpPacketTypeCounterObserver {
 public:
  // Points five observer roles at this object; statistics are not among them, and the owner role
  // is passed to the receiver separately.
  RTCPReceiver::Observers AllObservers() {
    RTCPReceiver::Observers o;
    o.packet_type_counter = this;
    o.bandwidth = this;
    o.intra_frame = this;
    o.transport_feedback = this;
    o.target_bitrate = this;
    return o;
  }

  // Owner.
  void ApplyBoundingSet(std::vector<rtcp::TmmbItem> bounding_set) override {
    std::ostringstream s;
    s << "ApplyBoundingSet";
    for (const auto& item : bounding_set) s << " " << item.ssrc() << ":" << item.bitrate_bps();
    Add(s.str());
    bounding = std::move(bounding_set);
  }
  void RequestSenderReport() override { Add("RequestSenderReport"); }
  // Reads and clears the flag in one step, so setting it once gives one true answer and then
  // false. This query and the next add no line to `events`.
  bool TakeNackResponseTimeout() override { return nack_timeout.exchange(false); }
  bool IsHardwareEncoder() override { return hardware_encoder; }
  void OnNackList(const std::vector<uint16_t>& list) override {
    std::ostringstream s;
    s << "OnNackList";
    for (uint16_t n : list) s << " " << n;
    Add(s.str());
  }
  void OnReportBlocks(const std::vector<ReceivedReportBlock>& blocks) override {
    Add("OnReportBlocks " + std::to_string(blocks.size()));
  }
  void AckSnfs(uint16_t, uint32_t, uint32_t) override { Add("AckSnfs"); }

  // Observers.
  void OnReceivedIntraFrameRequest(uint32_t ssrc, bool forced) override {
    Add("OnReceivedIntraFrameRequest " + std::to_string(ssrc) + (forced ? " forced" : " remote"));
  }
  void OnReceivedRPSI(uint32_t ssrc, uint64_t word, bool forced) override {
    std::ostringstream s;
    // The hex switch comes after the SSRC, so that stays decimal: SSRC 7 with word 255 reads "7
    // 0xff".
    s << "OnReceivedRPSI " << ssrc << " 0x" << std::hex << word << (forced ? " forced" : " remote");
    Add(s.str());
  }
  void OnReceivedVBCM(uint32_t ssrc, uint8_t value) override {
    Add("OnReceivedVBCM " + std::to_string(ssrc) + " " + std::to_string(value));
  }
  void OnEstimatedBitrate(uint32_t bitrate_bps) override {
    Add("OnEstimatedBitrate " + std::to_string(bitrate_bps));
  }
  void OnReceiverReportBlocks(const std::vector<ReceivedReportBlock>& blocks, int64_t rtt_ms,
                              int64_t) override {
    Add("OnReceiverReportBlocks " + std::to_string(blocks.size()) + " rtt " +
        std::to_string(rtt_ms));
  }
  void OnTransportFeedback(const rtcp::TransportFeedback& feedback) override {
    Add("OnTransportFeedback " + std::to_string(feedback.media_ssrc()));
    // Taken only after Add has returned, because Add locks the same mutex and a std::mutex must
    // not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(mutex);
    // Counts the packets reported as received, not the feedback messages.
    feedback_arrivals += feedback.GetReceivedPackets().size();
  }
  void OnTargetBitrateAllocation(const VideoBitrateAllocation& allocation) override {
    Add("OnTargetBitrateAllocation " + std::to_string(allocation.get_sum_bps()));
  }
  void OnReportStatistics(const RtcpStatistics& statistics, uint32_t source_ssrc) override {
    Add("OnReportStatistics " + std::to_string(source_ssrc) + " ext " +
        std::to_string(statistics.extended_highest_sequence_number));
  }
  void OnCnameChanged(const std::string& cname, uint32_t ssrc) override {
    Add("OnCnameChanged " + cname + " " + std::to_string(ssrc));
  }
  void OnPacketTypeCounters(uint32_t, const RtcpPacketTypeCounter&) override {
    Add("OnPacketTypeCounters");
  }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    // The swap leaves the list empty, so the next call returns only later events.
    out.swap(events);
    return out;
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    // Matches at the start of a line only. A short prefix can cover several calls: "OnReport"
    // counts both OnReportBlocks and OnReportStatistics.
    for (const auto& e : events) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // Atomic, so a test can flip these two answers while another thread runs the receiver.
  std::atomic<bool> nack_timeout{false};
  std::atomic<bool> hardware_encoder{false};
  std::vector<rtcp::TmmbItem> bounding;
  std::mutex mutex;
  std::vector<std::string> events;
  size_t feedback_arrivals = 0;

 private:
  // Takes the lock itself, so a caller must not already hold it.
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(e));
  }
};

}  // namespace testing
}  // namespace webrtc_qos
