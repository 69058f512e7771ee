#pragma once
// The most recent RTP packets of one sender, in a ring of slots: fetched for
// the pacer's first send, for resends on NACK and as padding candidates.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "foundation/rtc_base/critical_section.h"
#include "realtime/rtp_rtcp/rtp_packet.h"

namespace webrtc_qos {

struct QosEngineConfig;

// A packet the receiver is known to hold.
struct PacketArrival {
  uint16_t sequence_number = 0;
  uint32_t ssrc = 0;
};

class RtpPacketHistory {
 public:
  static constexpr size_t kMaxCapacity = 9600;
  // A NACK for a packet at least this old marks a recovery time-out.
  static constexpr int64_t kNackTimeOutAgeMs = 701;
  static constexpr size_t kMinPaddingBytes = 50;
  static constexpr int kMediaPaddingPasses = 10;

  // Released packets kept for reuse by the sender's AllocatePacket.
  static constexpr size_t kRecycleCapacity = 8;

  // Fields ordered to pack a slot into 48 bytes: the padding selectors walk
  // the whole ring without touching the packets.
  struct StoredPacket {
    int64_t send_time = 0;  // 0 = stored, not sent yet
    int64_t first_send_time = 0;
    std::unique_ptr<RtpPacketToSend> packet;
    int32_t send_cnt = 0;
    int32_t total_send_count = 0;
    int32_t pad_resend_cnt = 0;
    int32_t pad_media_cnt = 0;
    uint32_t payload_size = 0;  // of the packet
    uint16_t sequence_number = 0;
    // Only zero or non-zero of the storage type matters.
    bool retransmittable : 1 = false;
    bool has_been_retransmitted : 1 = false;
    bool arrived : 1 = false;
  };

  // The counters of one slot, for statistics and tests.
  struct SlotState {
    size_t index = 0;
    int64_t send_time = 0;
    int64_t first_send_time = 0;
    uint32_t payload_size = 0;
    bool has_been_retransmitted = false;
    int32_t send_cnt = 0;
    int32_t total_send_count = 0;
    int32_t pad_resend_cnt = 0;
    int32_t pad_media_cnt = 0;
    bool arrived = false;
  };

  RtpPacketHistory(webrtc::Clock* clock, QosEngineConfig* engine_config);
  ~RtpPacketHistory();
  RtpPacketHistory(const RtpPacketHistory&) = delete;
  RtpPacketHistory& operator=(const RtpPacketHistory&) = delete;

  void SetStorePacketsStatus(bool enable, size_t number);
  bool StorePackets() const;

  void PutRtpPacket(std::unique_ptr<RtpPacketToSend> packet, uint32_t storage_type, bool sent);

  // A copy sharing the stored bytes, or null when refused or not held.
  std::unique_ptr<RtpPacketToSend> GetPacketAndSetSendTime(uint16_t sequence_number,
                                                           int64_t min_elapsed_time_ms,
                                                           bool retransmit, bool log);
  // The same, copying into `out` (sharing the stored bytes) without
  // allocating; false when refused or not held.
  bool GetPacketAndSetSendTime(uint16_t sequence_number, int64_t min_elapsed_time_ms,
                               bool retransmit, bool log, RtpPacketToSend* out);
  std::unique_ptr<RtpPacketToSend> GetBestFittingPacket(size_t bytes);

  int GetBestRetranPaddingSN(std::vector<uint16_t>* out, size_t bytes, int64_t rtt_ms);
  int GetBestMediaPaddingSN(std::vector<uint16_t>* out, size_t bytes, int64_t rtt_ms);
  int GetBestFittingPackets(size_t bytes, std::vector<std::unique_ptr<RtpPacketToSend>>* out);

  // A packet released by an overwritten slot, or null. The sender builds
  // new packets in it: the release and the allocation leave the hot path.
  std::unique_ptr<RtpPacketToSend> TakeRecycledPacket();

  void OnPacketArrive(const std::vector<PacketArrival>& arrivals);
  bool GetAndClearNackResTimeOut();
  void SetLastQueueDeleteTime(int64_t time_ms);

  size_t capacity() const;
  uint16_t highest_seq() const;
  int64_t nack_marker_time() const;
  // False when the number is not held.
  bool GetSlotState(uint16_t sequence_number, SlotState* state) const;

 private:
  void Allocate(size_t number);
  // The slot count grows to `count`, its storage exactly to fit.
  void Resize(size_t count);
  void Free();
  // Slot holding `sequence_number` with a packet, or -1.
  int64_t FindSlot(uint16_t sequence_number) const;
  // The slot whose packet a fetch may return, after the fetch's counting.
  const StoredPacket* FetchLocked(uint16_t sequence_number, int64_t min_elapsed_time_ms,
                                  bool retransmit, bool log);
  size_t NewestIndex() const;
  size_t PreviousIndex(size_t index) const;
  int64_t PaddingWindowMs(int64_t rtt_ms) const;
  static std::unique_ptr<RtpPacketToSend> Copy(const RtpPacketToSend& packet);

  webrtc::Clock* const clock_;
  QosEngineConfig* const engine_config_;
  rtc::CriticalSection lock_;
  bool store_ = false;
  size_t prev_index_ = 0;
  std::vector<StoredPacket> slots_;
  int64_t nack_marker_time_ = 0;
  bool nack_res_time_out_ = false;
  int64_t last_queue_delete_time_ = 0;
  bool packet_full_ = false;
  std::vector<std::unique_ptr<RtpPacketToSend>> recycled_;
  std::unique_ptr<RtpPacketToSend> cached_padding_packet_;
  uint16_t cached_seq_ = 0;
  uint32_t cached_size_ = 0;
  int64_t last_select_time_ = 0;
  uint16_t highest_seq_ = 0;
  bool has_seen_seq_ = false;
};

}  // namespace webrtc_qos
