// Encoded frames from callers through a video RTP sender on the direct path:
// whatever the frame, its fragmentation record and header, packets stay
// within the size limit and sequence numbers run on by one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/rtp_rtcp/rtp_sender.h"

namespace {

using namespace webrtc_qos;

// Far below the largest frame of 4095 bytes, so big frames must be split into more than ten
// packets.
constexpr size_t kMaxPacketSize = 400;

// Turns a broken packet rule into an abort, which the fuzzer reports as a crash on the current
// input.
class CheckingTransport : public Transport {
 public:
  bool SendRtp(const uint8_t* packet, size_t length, const PacketOptions&) override {
    // 12 bytes is the fixed RTP header. The check has to come first, because the next line reads
    // bytes 2 and 3.
    if (length < 12 || length > kMaxPacketSize) abort();
    const uint16_t seq = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
    // The first packet only sets the starting point. The cast keeps the step valid across the
    // wrap, where 65535 is followed by 0. A refused or dropped frame must not leave a gap here
    // either.
    if (sent_ && seq != static_cast<uint16_t>(last_seq_ + 1)) abort();
    sent_ = true;
    last_seq_ = seq;
    return true;
  }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }

 private:
  bool sent_ = false;
  uint16_t last_seq_ = 0;
};

// Reads the fuzz input front to back; zeros once it runs out.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  size_t left() const { return size_ - pos_; }
  const uint8_t* here() const { return data_ + pos_; }
  // Clamping to left() keeps pos_ at or below size_; otherwise the unsigned subtraction in left()
  // would wrap to a huge value.
  void Skip(size_t n) { pos_ += std::min(n, left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc::SimulatedClock clock(int64_t{1000} * 1000 * 1000);
  QosEngineConfig engine_config;
  // Declared before the sender, as are the clock and engine config, so all three are destroyed
  // after the object that points to them.
  CheckingTransport transport;
  RtpSenderConfig config;
  config.clock = &clock;
  config.outgoing_transport = &transport;
  config.engine_config = &engine_config;
  RTPSender sender(config);
  sender.SetSSRC(0x1234);
  sender.SetMaxRtpPacketSize(kMaxPacketSize);
  sender.RegisterRtpHeaderExtension(kRtpExtensionVideoRotation, 4);
  sender.RegisterRtpHeaderExtension(kRtpExtensionVideoTiming, 8);
  sender.RegisterRtpHeaderExtension(kRtpExtensionPictureId, 12);
  sender.RegisterPayload("H264", 96, 90000, 0, 0);
  sender.RegisterPayload("HEVC", 97, 90000, 0, 0);
  sender.RegisterPayload("Generic", 98, 90000, 0, 0);
  sender.RegisterPayload("VP8", 99, 90000, 0, 0);

  Reader in(data, size);
  uint32_t timestamp = 0;
  for (int frame = 0; frame < 16 && in.left() > 0; ++frame) {
    const uint8_t control = in.Byte();
    // The low two bits pick one of the four registered types, 96 to 99, so no frame has an unknown
    // type.
    const int8_t payload_type = static_cast<int8_t>(96 + (control & 0x03));
    const uint32_t frame_type = (control & 0x04) ? kVideoFrameKey : kVideoFrameDelta;
    RTPVideoHeader header;
    // Two bits give 0, 90, 180 or 270 degrees; control 0x18 gives 3 * 90 = 270.
    header.rotation = (control >> 3 & 0x03) * 90;
    header.content_type = control >> 5 & 0x01;
    // The signed remainder spans -4 to 4, so it covers frames without a layer and a layer past the
    // four counted ones. Byte 0xff is -1 and stays -1.
    header.temporal_idx = static_cast<int8_t>(static_cast<int8_t>(in.Byte()) % 5);
    header.refpicid_delta = static_cast<int16_t>(static_cast<int8_t>(in.Byte()));
    header.picture_id = in.Word();
    header.video_timing.flags = in.Byte() & 0x01;
    header.codec_header.H264.packetization_mode = (control & 0x40)
                                                      ? H264PacketizationMode::SingleNalUnit
                                                      : H264PacketizationMode::NonInterleaved;
    const size_t frame_size = std::min<size_t>(in.Word() % 4096, in.left());
    // Taken before Skip, which moves the read position past the frame.
    const uint8_t* frame_data = in.here();
    in.Skip(frame_size);
    // Fragments: offsets and lengths as given, anywhere in or past the frame.
    RTPFragmentationHeader fragmentation;
    const size_t fragments = in.Byte() % 8;
    fragmentation.VerifyAndAllocateFragmentationHeader(fragments);
    for (size_t i = 0; i < fragments; ++i) {
      // The range reaches 4199 while a frame has at most 4095 bytes, so a fragment can start or
      // end past the frame.
      fragmentation.fragmentationOffset[i] = in.Word() % 4200;
      fragmentation.fragmentationLength[i] = in.Word() % 4200;
    }
    engine_config.network_ok = (control & 0x80) == 0;
    // Reaches 2040 ms, enough with network_ok false to enter the layer-dropping path.
    engine_config.pacer_level_ms = in.Byte() * 8;
    timestamp += 3000;
    // The result is ignored because refusing a frame is allowed; only the transport's checks
    // decide whether the run fails.
    sender.SendOutgoingData(frame_type, payload_type, timestamp, clock.TimeInMilliseconds(),
                            frame_data, frame_size, fragments ? &fragmentation : nullptr,
                            &header, nullptr);
    // 33 ms goes with the 3000 timestamp ticks above, since 3000 / 90000 s is about 33.3 ms.
    clock.AdvanceTimeMilliseconds(33);
  }
  return 0;
}
