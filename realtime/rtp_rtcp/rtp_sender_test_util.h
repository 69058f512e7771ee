/*
 * Lets a test drive an RTP sender and then read back what came out of it. The video sender builds
 * a packet and passes it to the sender under test; what reaches the transport is copied into one
 * list, and what reaches the pacer becomes an entry in another. Stored bytes are parsed on demand
 * by plain accessors. Nothing here locks, so the test itself has to order calls and checks that
 * come from different threads.
 */
#pragma once
// Doubles of what surrounds an RTP sender in tests: a transport that keeps
// what it is handed, a pacer that records insertions, a transport-wide number
// counter, a feedback observer, and a video sender that builds one packet
// per frame.
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "realtime/call/engine_interfaces.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/rtp_sender.h"

namespace webrtc_qos {
namespace rtp_test {

// The fields of one RTP packet as it went on the wire.
struct WirePacket {
  // A copy of the packet as sent. The accessors index it without bounds checks, so it must hold a
  // full 12-byte RTP header plus the CSRCs and extension that header announces.
  std::vector<uint8_t> bytes;
  PacketOptions options;

  bool marker() const { return (bytes[1] & 0x80) != 0; }
  uint8_t payload_type() const { return bytes[1] & 0x7F; }
  uint16_t sequence_number() const { return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]); }
  uint32_t timestamp() const { return Read32(4); }
  uint32_t ssrc() const { return Read32(8); }
  // Adds up the fixed 12 bytes, 4 per CSRC and, with the extension bit set, a 4-byte extension
  // header plus its length in 32-bit words. No CSRC and a length of 2 give 12 + 4 + 8 = 24.
  size_t header_size() const {
    size_t size = 12 + 4 * (bytes[0] & 0x0F);
    if (bytes[0] & 0x10) size += 4 + 4 * (bytes[size + 2] << 8 | bytes[size + 3]);
    return size;
  }
  std::span<const uint8_t> payload() const {
    size_t end = bytes.size();
    // The last byte of a padded packet counts the padding including itself: 100 bytes with a
    // 24-byte header and a last byte of 4 leave 72 bytes of payload.
    if (bytes[0] & 0x20) end -= bytes.back();
    return {bytes.data() + header_size(), end - header_size()};
  }
  // Data of one-byte extension `id`, if present.
  std::optional<std::vector<uint8_t>> Extension(int id) const {
    if (!(bytes[0] & 0x10)) return std::nullopt;
    size_t pos = 12 + 4 * (bytes[0] & 0x0F);
    const size_t end = pos + 4 + 4 * (bytes[pos + 2] << 8 | bytes[pos + 3]);
    pos += 4;
    while (pos < end) {
      // Zero bytes are padding between elements and carry no length, so they are stepped over one
      // at a time.
      if (bytes[pos] == 0) {
        ++pos;
        continue;
      }
      // The upper four bits are the id, the lower four the data length minus one: 0x51 is id 5
      // with 2 bytes.
      const int element_id = bytes[pos] >> 4;
      const size_t length = (bytes[pos] & 0x0F) + 1u;
      if (element_id == id) {
        return std::vector<uint8_t>(bytes.begin() + pos + 1, bytes.begin() + pos + 1 + length);
      }
      pos += 1 + length;
    }
    return std::nullopt;
  }
  // Reads the data as one big-endian number: 0x12 0x34 gives 0x1234. Of more than four bytes, only
  // the last four remain in the result.
  std::optional<uint32_t> ExtensionValue(int id) const {
    auto data = Extension(id);
    if (!data) return std::nullopt;
    uint32_t value = 0;
    for (uint8_t b : *data) value = value << 8 | b;
    return value;
  }

 private:
  uint32_t Read32(size_t at) const {
    // The casts come before the shifts because a byte is promoted to signed int, where a first
    // byte of 0x80 or more would reach the sign bit.
    return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
           static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
  }
};

class RecordingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) override {
    // A refused packet is not recorded, so the list holds just the accepted ones.
    if (refuse) return false;
    packets.push_back({std::vector<uint8_t>(packet, packet + length), options});
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }

  bool refuse = false;
  std::vector<WirePacket> packets;
};

class RecordingPacer : public RtpPacketSender {
 public:
  struct Insert {
    int32_t priority = 0;
    uint32_t ssrc = 0;
    uint16_t sequence_number = 0;
    int64_t capture_time_ms = 0;
    uint64_t bytes = 0;
    bool retransmission = false;
    // Tells which InsertPacket overload was called. The short one stores frame_type 0 and marker
    // false, which then say nothing about the packet.
    bool extended = false;
    uint32_t frame_type = 0;
    bool marker = false;
  };
  void InsertPacket(int32_t priority, uint32_t ssrc, uint16_t sequence_number,
                    int64_t capture_time_ms, uint64_t bytes, bool retransmission) override {
    inserts.push_back({priority, ssrc, sequence_number, capture_time_ms, bytes, retransmission,
                       false, 0, false});
  }
  void InsertPacket(int32_t priority, uint32_t ssrc, uint16_t sequence_number,
                    int64_t capture_time_ms, uint64_t bytes, bool retransmission, int64_t,
                    uint32_t frame_type, PacedLayerInfo, bool, bool marker) override {
    inserts.push_back({priority, ssrc, sequence_number, capture_time_ms, bytes, retransmission,
                       true, frame_type, marker});
  }
  void CleanPacedAllVideoBuffer(bool) override {}
  void RequestTemporalLayerDrop(bool, int32_t) override {}
  int64_t AudioRetransmissionQueueMs() const override { return 0; }
  int64_t VideoRetransmissionQueueMs() const override { return 0; }
  int64_t ScreenRetransmissionQueueMs() const override { return 0; }
  int64_t AudioQueueMs() const override { return 0; }
  int64_t AudioOldestWaitMs() const override { return 0; }
  int64_t VideoQueueMs() const override { return 0; }
  int64_t VideoOldestWaitMs() const override { return 0; }
  int64_t ScreenQueueMs() const override { return 0; }
  int64_t ScreenOldestWaitMs() const override { return 0; }
  void LastCleanTimeMs(int64_t* video_ms, int64_t* screen_ms) const override {
    if (video_ms) *video_ms = 0;
    if (screen_ms) *screen_ms = 0;
  }

  std::vector<Insert> inserts;
};

class CountingAllocator : public TransportSequenceNumberAllocator {
 public:
  // Returns the current value and then steps on, so the first number is 1 and 65535 is followed by
  // 0.
  uint16_t AllocateSequenceNumber() override { return next++; }
  uint16_t next = 1;
};

class RecordingFeedbackObserver : public TransportFeedbackObserver {
 public:
  struct Added {
    uint32_t ssrc;
    uint16_t sequence_number;
    size_t length;
  };
  void AddPacket(uint32_t ssrc, uint16_t sequence_number, size_t length,
                 const PacingInfo&) override {
    added.push_back({ssrc, sequence_number, length});
  }
  void OnTransportFeedback(const rtcp::TransportFeedback&) override {}
  // Answers with a fixed 500000 bps and 40 ms; the other outputs are not written, so a caller must
  // initialize them.
  void GetFeedbackNetworkInfo(uint32_t* bitrate_bps, uint8_t*, uint8_t*, uint8_t*,
                              int64_t* rtt_ms, uint8_t*, uint64_t*) override {
    if (bitrate_bps) *bitrate_bps = 500000;
    if (rtt_ms) *rtt_ms = 40;
  }
  std::vector<Added> added;
};

// One packet per frame, built the way the video sender builds its packets.
class OnePacketVideoSender : public RtpVideoSenderInterface {
 public:
  OnePacketVideoSender(RTPSender* rtp_sender, bool screen)
      : rtp_sender_(rtp_sender), screen_(screen) {}

  PayloadRecord CreateVideoPayload(const std::string& name, int8_t) override {
    return PayloadRecord::Video(name, 4);
  }
  bool SendVideo(uint32_t, uint32_t frame_type, int8_t payload_type, uint32_t rtp_timestamp,
                 int64_t capture_time_ms, const uint8_t* payload, size_t size,
                 const RTPFragmentationHeader*, const RTPVideoHeader*) override {
    std::unique_ptr<RtpPacketToSend> packet = rtp_sender_->AllocatePacket();
    packet->SetPayloadType(static_cast<uint8_t>(payload_type));
    packet->SetTimestamp(rtp_timestamp);
    packet->SetMarker(marker_);
    packet->capture_time_ms = capture_time_ms;
    // The payload is placed before a sequence number is drawn, so a payload that gets no room uses
    // up no number.
    uint8_t* out = packet->AllocatePayload(size);
    if (!out) return false;
    // An empty frame may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size) std::memcpy(out, payload, size);
    if (!rtp_sender_->AssignSequenceNumber(packet.get())) return false;
    return rtp_sender_->SendToNetworkWithFrameInfo(std::move(packet), kAllowRetransmission,
                                                   kVideoPriority, frame_type, screen_);
  }
  uint32_t VideoCodecType() const override { return codec_type_; }
  void SetVideoCodecType(uint32_t codec_type) override { codec_type_ = codec_type; }
  int RedPayloadType() const override { return -1; }
  int UlpfecPayloadType() const override { return -1; }
  int RsFecPayloadType() const override { return -1; }
  void OnChangedNetworkParameters(const NetworkParameters& parameters) override {
    last_parameters = parameters;
    ++parameter_updates;
  }
  bool RegisterRtpHeaderExtension(uint32_t, uint8_t) override { return true; }
  int32_t DeregisterRtpHeaderExtension(uint32_t) override { return 0; }
  uint32_t VideoBitrateSent() const override { return 0; }
  uint32_t FecOverheadRate() const override { return 0; }

  // The marker of the next frames' packets (one packet = one whole frame).
  void set_marker(bool marker) { marker_ = marker; }

  NetworkParameters last_parameters;
  int parameter_updates = 0;

 private:
  // Not owned; it must outlive this object.
  RTPSender* const rtp_sender_;
  const bool screen_;
  // True by default because a frame's single packet is also its last.
  bool marker_ = true;
  uint32_t codec_type_ = 0;
};

// Restores the process-wide switches a test changes.
class SwitchesRestorer {
 public:
  // Create it before the test changes a switch, since the values kept are those at construction.
  // Just these three switches are put back, at scope exit, even when a test returns early.
  SwitchesRestorer()
      : audio_bw_adpt_(DoveZodeveZuzozi::qos_config.enable_audio_bw_adpt.load()),
        bbr_(DoveZodeveZuzozi::qos_config.enable_bbr.load()),
        dtx_and_vad_(DoveZodeveZuzozi::qos_config.enable_dtx_and_vad.load()) {}
  ~SwitchesRestorer() {
    DoveZodeveZuzozi::qos_config.enable_audio_bw_adpt = audio_bw_adpt_;
    DoveZodeveZuzozi::qos_config.enable_bbr = bbr_;
    DoveZodeveZuzozi::qos_config.enable_dtx_and_vad = dtx_and_vad_;
  }

 private:
  const int32_t audio_bw_adpt_;
  const int32_t bbr_;
  const bool dtx_and_vad_;
};

}  // namespace rtp_test
}  // namespace webrtc_qos
