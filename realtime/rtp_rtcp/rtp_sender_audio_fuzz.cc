// Frames and telephone events from callers through an audio RTP sender on the
// direct path: whatever the frames, packets stay within the size limit and
// both the media and the transport-wide numbers run on by one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/qos/qos_config.h"
#include "realtime/rtp_rtcp/rtp_sender.h"

namespace {

using namespace webrtc_qos;

// Serves both as the limit given to the sender and as the bound the transport checks, so the two
// can't drift apart.
constexpr size_t kMaxPacketSize = 300;

// Turns any broken numbering or size into an abort, which the fuzzer reports as a crash. The first
// packet sets the base for both counters; each later one is compared with its predecessor.
class CheckingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions& options) override {
    // 12 bytes is the fixed RTP header, so the reads of bytes 2 and 3 below stay in bounds.
    if (length < 12 || length > kMaxPacketSize) abort();
    const uint16_t seq = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
    if (sent_ && seq != static_cast<uint16_t>(last_seq_ + 1)) abort();
    if (options.packet_id < 0) abort();
    // The mask lets the number wrap with its 16 bits: after 65535 the next id must be 0.
    if (sent_ && options.packet_id != ((last_id_ + 1) & 0xFFFF)) abort();
    sent_ = true;
    last_seq_ = seq;
    last_id_ = options.packet_id;
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }

 private:
  bool sent_ = false;
  uint16_t last_seq_ = 0;
  int32_t last_id_ = 0;
};

class Allocator : public TransportSequenceNumberAllocator {
 public:
  uint16_t AllocateSequenceNumber() override { return next_++; }

 private:
  uint16_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc::SimulatedClock clock(int64_t{1000} * 1000 * 1000);
  QosEngineConfig engine_config;
  CheckingTransport transport;
  Allocator allocator;
  RtpSenderConfig config;
  config.audio = true;
  config.clock = &clock;
  config.outgoing_transport = &transport;
  config.transport_sequence_number_allocator = &allocator;
  config.engine_config = &engine_config;
  RTPSender sender(config);
  sender.SetSSRC(1);
  sender.SetMaxRtpPacketSize(kMaxPacketSize);
  sender.RegisterRtpHeaderExtension(kRtpExtensionAudioLevel, 1);
  sender.RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, 3);
  sender.RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, 5);
  sender.RegisterPayload("pcmu", 0, 8000, 1, 0);
  sender.RegisterPayload("cn", 13, 8000, 1, 0);
  sender.RegisterPayload("telephone-event", 101, 8000, 1, 0);
  // The switch is process-wide and the fuzzer runs many inputs in one process, so its value is
  // saved here and put back at the end.
  const bool dtx_and_vad = DoveZodeveZuzozi::qos_config.enable_dtx_and_vad.load();
  DoveZodeveZuzozi::qos_config.enable_dtx_and_vad = true;

  uint32_t timestamp = 0;
  std::vector<uint8_t> payload;
  // Each step takes four bytes, an operation and three arguments; one to three left-over bytes are
  // ignored.
  while (size >= 4) {
    const uint8_t op = data[0];
    const uint8_t a = data[1];
    const uint8_t b = data[2];
    const uint8_t c = data[3];
    data += 4;
    size -= 4;
    switch (op % 6) {
      case 0:
      case 1: {  // a frame: type, payload type choice, size
        // Type 7 is never registered, so frames with an unknown payload type are tried as well.
        static const int8_t kTypes[] = {0, 13, 101, 7};
        // Sizes run from 0 to 510 bytes, on both sides of the 300-byte packet limit.
        payload.assign(static_cast<size_t>(b) * 2, c);
        sender.SendOutgoingData(a % 6, kTypes[c % 4], timestamp, clock.TimeInMilliseconds(),
                                payload.data(), payload.size(), nullptr, nullptr, nullptr);
        break;
      }
      case 2:
        sender.SendTelephoneEvent(a, static_cast<uint16_t>(b << 8 | c), c);
        break;
      case 3:  // time moves on, RTP ticks with it (or jumps)
        // An odd `a` jumps by up to 65535 * 256 ticks, an even one by at most 255. The clock moves
        // separately by `c` ms, so RTP time and wall time may disagree.
        timestamp += (a & 1) ? static_cast<uint32_t>(b << 8 | c) * 256 : b;
        clock.AdvanceTimeMilliseconds(c);
        break;
      case 4:
        sender.SetAudioLevel(a);
        sender.SetAudioRankingLevel(b, static_cast<float>(c) / 8.0f);
        break;
      case 5:
        engine_config.dtx = static_cast<int8_t>(a & 1);
        break;
    }
  }
  DoveZodeveZuzozi::qos_config.enable_dtx_and_vad = dtx_and_vad;
  return 0;
}
