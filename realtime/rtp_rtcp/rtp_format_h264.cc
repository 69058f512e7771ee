/*
 * Turns the NAL units of one H.264 frame into RTP payloads: sent whole, aggregated as STAP-A or
 * split as FU-A. SetPayloadData checks the units, swaps in a rewritten SPS where there is one, and
 * plans the whole frame into packets_ before anything is sent, so one unit that cannot be placed
 * drops the frame. NextPacket then follows the plan, copying bytes from the caller's frame or from
 * SPS buffers held in input_fragments_. packets_ has one entry per unit or piece while
 * num_packets_left_ counts RTP packets, so the two differ once units are aggregated.
 */
#include "realtime/rtp_rtcp/rtp_format_h264.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "foundation/rtc_base/checks.h"
#include "foundation/rtc_base/logging.h"
#include "realtime/rtp_rtcp/rtp_format_split.h"
#include "foundation/system_wrappers/metrics.h"
#include "video/h264_bitstream/qos_sps_vui_rewriter.h"

namespace webrtc_qos {
namespace {

constexpr uint8_t kNalTypeSps = 7;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kFBit = 0x80;
constexpr uint8_t kNriMask = 0x60;
constexpr uint8_t kTypeMask = 0x1F;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
constexpr size_t kNalHeaderSize = 1;
constexpr size_t kFuAHeaderSize = 2;
constexpr size_t kLengthFieldSize = 2;
// The STAP-A header byte plus the first unit's length field: 3 bytes.
constexpr size_t kStapAHeaderSize = 1 + kLengthFieldSize;

// Outcomes of the SPS rewrite in "WebRTC.Video.H264.SpsValid".
enum SpsValidEvent {
  kReceivedSpsPocOk = 4,
  kReceivedSpsVuiOk = 5,
  kReceivedSpsRewritten = 6,
  kReceivedSpsParseFailure = 7,
  // Passed to the histogram as its boundary, so a new outcome needs a value below it.
  kSpsValidEventMax = 8,
};

// The histogram is looked up on the first call and the pointer is kept for later ones.
void CountSpsOutcome(int event) {
  static webrtc::metrics::Histogram* const histogram =
      webrtc::metrics::HistogramFactoryGetEnumeration("WebRTC.Video.H264.SpsValid",
                                                      kSpsValidEventMax);
  webrtc::metrics::HistogramAdd(histogram, event);
}

}  // namespace

const char* ToString(H264PacketizationMode mode) {
  return mode == H264PacketizationMode::SingleNalUnit ? "SingleNalUnit" : "NonInterleaved";
}

RtpPacketizerH264::RtpPacketizerH264(size_t max_payload_len, size_t last_packet_reduction_len,
                                     H264PacketizationMode packetization_mode)
    : max_payload_len_(max_payload_len),
      last_packet_reduction_len_(last_packet_reduction_len),
      packetization_mode_(packetization_mode) {
  RTC_CHECK(packetization_mode == H264PacketizationMode::NonInterleaved ||
            packetization_mode == H264PacketizationMode::SingleNalUnit);
  // Keeps the limit minus the reduction at 1 or more, so the size_t subtractions in the methods
  // below cannot wrap.
  RTC_CHECK_GT(max_payload_len, last_packet_reduction_len);
}

RtpPacketizerH264::~RtpPacketizerH264() = default;

void RtpPacketizerH264::Reset() {
  input_fragments_.clear();
  packets_.clear();
  next_packet_ = 0;
  num_packets_left_ = 0;
}

size_t RtpPacketizerH264::SetPayloadData(const uint8_t* payload_data, size_t payload_size,
                                         const RTPFragmentationHeader* fragmentation) {
  // Discards the plan of an earlier frame, so that after an early return NextPacket has nothing to
  // send.
  Reset();
  if (fragmentation == nullptr || payload_data == nullptr) {
    RTC_LOG(LS_WARNING) << "<ZIDU> H264 frame without data or fragmentation, payload_size "
                        << payload_size;
    return 0;
  }
  const size_t count = fragmentation->fragmentationVectorSize;
  if (fragmentation->fragmentationOffset.size() < count ||
      fragmentation->fragmentationLength.size() < count) {
    RTC_LOG(LS_WARNING) << "<ZIDU> H264 fragmentation record shorter than its count " << count;
    return 0;
  }
  input_fragments_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t offset = fragmentation->fragmentationOffset[i];
    const size_t length = fragmentation->fragmentationLength[i];
    // Once offset is known to be in range, payload_size - offset cannot wrap, whereas offset +
    // length could overflow. Empty units are refused because nal[0] is read next.
    if (length == 0 || offset > payload_size || length > payload_size - offset) {
      RTC_LOG(LS_WARNING) << "<ZIDU> H264 NAL unit " << i << " fragoff " << offset << " fraglen "
                          << length << " outside the payload of " << payload_size << " bytes";
      Reset();
      return 0;
    }
    const uint8_t* nal = payload_data + offset;
    const uint8_t nal_type = nal[0] & kTypeMask;
    if (nal_type == kNalTypeSps) {
      auto rewritten = std::make_unique<rtc::Buffer>();
      // The rewriter is given the SPS without its NAL header, so the header byte is put into the
      // buffer first.
      rewritten->AppendData(nal, kNalHeaderSize);
      std::optional<SpsParser::ParsedSps> sps;
      const SpsVuiRewriter::ParseResult result = SpsVuiRewriter::ParseAndRewriteSps(
          nal + kNalHeaderSize, length - kNalHeaderSize, &sps, rewritten.get());
      RTC_LOG(LS_VERBOSE) << "<ZIDU> SpsVuiRewriter::ParseAndRewriteSps result " << result
                          << " payload_size " << payload_size;
      if (result == SpsVuiRewriter::kVuiRewritten) {
        RTC_LOG(LS_VERBOSE) << "<ZIDU> VuiRewrite fragoff " << offset << " fraglen " << length
                            << " nalut " << int{nal_type};
        CountSpsOutcome(kReceivedSpsRewritten);
        Fragment fragment;
        // Read the pointer before the move empties `rewritten`. It stays valid afterwards because
        // moving the unique_ptr does not move the Buffer, which tmp_buffer then owns until
        // input_fragments_ is cleared.
        fragment.buffer = rewritten->data();
        fragment.length = rewritten->size();
        fragment.tmp_buffer = std::move(rewritten);
        input_fragments_.push_back(std::move(fragment));
        continue;
      }
      // The other results, a parse failure included, only select what is counted; the SPS then
      // goes out unchanged from the caller's frame.
      CountSpsOutcome(result == SpsVuiRewriter::kFailure          ? kReceivedSpsParseFailure
                      : result == SpsVuiRewriter::kPocTypeUnchanged ? kReceivedSpsPocOk
                                                                   : kReceivedSpsVuiOk);
    }
    RTC_LOG(LS_VERBOSE) << "<ZIDU> SetPayloadData  nalut " << int{nal_type} << " fragoff "
                        << offset << " fraglen " << length;
    Fragment fragment;
    fragment.buffer = nal;
    fragment.length = length;
    input_fragments_.push_back(std::move(fragment));
  }
  // The plan may be half built on failure, so it is discarded and the caller gets 0.
  if (!GeneratePackets()) {
    Reset();
    return 0;
  }
  return num_packets_left_;
}

bool RtpPacketizerH264::GeneratePackets() {
  RTC_LOG(LS_VERBOSE) << "<ZIDU> RtpPacketizerH264::GeneratePackets packetization_mode "
                      << ToString(packetization_mode_) << " max_payload_len " << max_payload_len_;
  // A frame of n units takes at most n packets plus one per extra piece.
  // One planned unit per packet piece: reserved once for the frame.
  size_t units = 0;
  // The fallback of 1 avoids a division by zero when the limit leaves no room after the FU-A
  // header. With a limit of 1200 a piece is 1198 bytes, so a 2700-byte unit without reduction
  // reserves 3 entries.
  const size_t piece = max_payload_len_ > kFuAHeaderSize ? max_payload_len_ - kFuAHeaderSize : 1;
  for (const Fragment& fragment : input_fragments_) {
    units += std::max<size_t>(2, (fragment.length + last_packet_reduction_len_) / piece + 1);
  }
  packets_.reserve(units);
  size_t i = 0;
  while (i < input_fragments_.size()) {
    if (packetization_mode_ == H264PacketizationMode::SingleNalUnit) {
      if (!PacketizeSingleNalUnit(i)) return false;
      ++i;
      continue;
    }
    // The reduction applies to the frame's last packet only, so it counts only against the last
    // unit.
    const size_t extra = i + 1 == input_fragments_.size() ? last_packet_reduction_len_ : 0;
    if (input_fragments_[i].length + extra <= kStapAThreshold) {
      // On success this moves i past all the units it took, which may be more than one.
      if (!PacketizeStapA(i, &i)) return false;
    } else {
      if (!PacketizeFuA(i)) return false;
      ++i;
    }
  }
  return true;
}

bool RtpPacketizerH264::PacketizeSingleNalUnit(size_t fragment_index) {
  const Fragment& fragment = input_fragments_[fragment_index];
  const bool last = fragment_index + 1 == input_fragments_.size();
  const size_t payload_size_left = max_payload_len_ - (last ? last_packet_reduction_len_ : 0);
  if (fragment.length > payload_size_left) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Payload size left " << payload_size_left
                        << ", fragment length " << fragment.length << ", packetization mode "
                        << ToString(packetization_mode_) << ": frame dropped";
    return false;
  }
  // Marked as both first and last, so NextPacket copies the unit as it is, with its own NAL
  // header.
  packets_.push_back({fragment.buffer, fragment.length, true, true, false, fragment.buffer[0]});
  ++num_packets_left_;
  return true;
}

// Takes as many consecutive units as fit into one packet, starting at fragment_index. A unit that
// ends up alone is sent as a plain NAL unit, without any STAP-A overhead.
bool RtpPacketizerH264::PacketizeStapA(size_t fragment_index, size_t* next_index) {
  size_t payload_size_left = max_payload_len_;
  if (input_fragments_[fragment_index].length > payload_size_left) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Payload size left " << payload_size_left
                        << ", fragment length " << input_fragments_[fragment_index].length
                        << ": frame dropped";
    return false;
  }
  const size_t first_unit = packets_.size();
  size_t aggregated_fragments = 0;
  size_t fragment_headers_length = 0;
  size_t i = fragment_index;
  while (i < input_fragments_.size()) {
    const Fragment& fragment = input_fragments_[i];
    // With room for 1200 and units of 500, 500 and 100: the first leaves 700, the second costs 505
    // and leaves 195, the third costs 102 and leaves 93.
    if (payload_size_left < fragment.length + fragment_headers_length) break;
    // The frame's last unit must also leave room for the reduction; if it does not, it is left for
    // a packet of its own.
    if (i + 1 == input_fragments_.size() &&
        payload_size_left <
            fragment.length + fragment_headers_length + last_packet_reduction_len_) {
      break;
    }
    RTC_LOG(LS_VERBOSE) << "<ZIDU> PacketizeStapA  fragidx " << i << " fraglen "
                        << fragment.length << " header " << int{fragment.buffer[0]};
    packets_.push_back(
        {fragment.buffer, fragment.length, aggregated_fragments == 0, false, true, fragment.buffer[0]});
    payload_size_left -= fragment.length + fragment_headers_length;
    fragment_headers_length = kLengthFieldSize;
    // The first unit was charged no overhead, as it might have stayed alone. The second therefore
    // pays for the STAP-A header and both length fields, 5 bytes, and later units pay 2 each.
    if (aggregated_fragments == 0) fragment_headers_length += kStapAHeaderSize;
    ++aggregated_fragments;
    ++i;
  }
  if (aggregated_fragments == 0) {
    RTC_LOG(LS_WARNING) << "<ZIDU> No room for NAL unit " << fragment_index
                        << " with the last packet reduction " << last_packet_reduction_len_
                        << ": frame dropped";
    packets_.resize(first_unit);
    return false;
  }
  // Ends the aggregate for NextAggregatePacket. If only one unit was taken, it is now both first
  // and last, which makes NextPacket send it whole.
  packets_.back().last_fragment = true;
  ++num_packets_left_;
  *next_index = i;
  return true;
}

bool RtpPacketizerH264::PacketizeFuA(size_t fragment_index) {
  const Fragment& fragment = input_fragments_[fragment_index];
  // The NAL header is not sent as payload, since its bits travel in the two FU-A header bytes.
  // Units have at least one byte, so this cannot wrap.
  const size_t payload_left_total = fragment.length - kNalHeaderSize;
  const size_t extra =
      fragment_index + 1 == input_fragments_.size() ? last_packet_reduction_len_ : 0;
  if (max_payload_len_ <= kFuAHeaderSize) {
    RTC_LOG(LS_WARNING) << "<ZIDU> max_payload_len " << max_payload_len_ << " leaves no room";
    return false;
  }
  const size_t capacity = max_payload_len_ - kFuAHeaderSize;
  size_t bad_length = 0;
  const bool planned = SplitEvenly(
      payload_left_total, extra, capacity, 2,
      [&](size_t at, size_t length, bool last) {
        // `at` counts from the byte after the NAL header, hence the shift by one. The original
        // header is stored with each piece because NextFragmentPacket rebuilds the FU-A bytes from
        // it.
        const size_t offset = kNalHeaderSize + at;
        RTC_LOG(LS_VERBOSE) << "<ZIDU> PacketizeFuA off " << offset << " length " << length
                            << " header " << int{fragment.buffer[0]};
        packets_.push_back({fragment.buffer + offset, length, at == 0, last, false, fragment.buffer[0]});
        ++num_packets_left_;
      },
      &bad_length);
  if (!planned) {
    RTC_LOG(LS_WARNING) << "<ZIDU> FU-A split of NAL unit " << fragment_index << " ("
                        << fragment.length << " bytes) with reduction " << extra
                        << " gives a piece of " << bad_length << " bytes: frame dropped";
    return false;
  }
  return true;
}

bool RtpPacketizerH264::NextPacket(RtpPacketToSend* packet) {
  if (next_packet_ >= packets_.size()) return false;
  const PacketUnit& unit = packets_[next_packet_];
  // This test must come before the aggregated one: a lone unit planned by PacketizeStapA has that
  // flag set too.
  if (unit.first_fragment && unit.last_fragment) {
    uint8_t* buffer = packet->AllocatePayload(unit.length);
    if (buffer == nullptr) return false;
    std::memcpy(buffer, unit.data, unit.length);
    ++next_packet_;
  } else if (unit.aggregated) {
    // num_packets_left_ still includes the current packet, so 1 means that this is the last one
    // and must respect the reduction.
    if (!NextAggregatePacket(packet, num_packets_left_ == 1)) return false;
  } else {
    if (!NextFragmentPacket(packet)) return false;
  }
  // next_packet_ has already moved past this packet's units, so reaching the end means the frame
  // is complete.
  packet->SetMarker(next_packet_ == packets_.size());
  --num_packets_left_;
  // Releases the rewritten SPS buffers. Entries in packets_ may still point into them, but
  // next_packet_ is at the end, so they are not read again.
  if (next_packet_ == packets_.size()) input_fragments_.clear();
  return true;
}

bool RtpPacketizerH264::NextAggregatePacket(RtpPacketToSend* packet, bool last) {
  const size_t capacity = max_payload_len_ - (last ? last_packet_reduction_len_ : 0);
  // The final size is not known yet, so the full capacity is allocated and cut down to the bytes
  // written after the loop.
  uint8_t* buffer = packet->AllocatePayload(capacity);
  if (buffer == nullptr) return false;
  buffer[0] = static_cast<uint8_t>((packets_[next_packet_].header & (kFBit | kNriMask)) | kStapA);
  size_t index = 1;
  while (next_packet_ < packets_.size()) {
    const PacketUnit& unit = packets_[next_packet_];
    if (index + kLengthFieldSize + unit.length > capacity) return false;  // planned to fit
    // The length goes out high byte first: 500 becomes 0x01 0xF4.
    buffer[index] = static_cast<uint8_t>(unit.length >> 8);
    buffer[index + 1] = static_cast<uint8_t>(unit.length);
    std::memcpy(buffer + index + kLengthFieldSize, unit.data, unit.length);
    index += kLengthFieldSize + unit.length;
    ++next_packet_;
    // The next entry in packets_ may belong to another packet, so the loop must stop at the flag
    // set by PacketizeStapA.
    if (unit.last_fragment) break;
  }
  packet->SetPayloadSize(index);
  RTC_LOG(LS_VERBOSE) << "<ZIDU> NextAggregatePacket aggregated_size " << index;
  return true;
}

bool RtpPacketizerH264::NextFragmentPacket(RtpPacketToSend* packet) {
  const PacketUnit& unit = packets_[next_packet_];
  uint8_t* buffer = packet->AllocatePayload(kFuAHeaderSize + unit.length);
  if (buffer == nullptr) return false;
  buffer[0] = static_cast<uint8_t>((unit.header & (kFBit | kNriMask)) | kFuA);
  // The NAL type moves into the second byte with the start and end bits. For a header of 0x65 the
  // first byte is 0x7C, and the second is 0x85 on the first piece, 0x05 in the middle and 0x45 on
  // the last.
  uint8_t fu_header = unit.header & kTypeMask;
  if (unit.first_fragment) fu_header |= kFuStart;
  if (unit.last_fragment) fu_header |= kFuEnd;
  buffer[1] = fu_header;
  std::memcpy(buffer + kFuAHeaderSize, unit.data, unit.length);
  ++next_packet_;
  RTC_LOG(LS_VERBOSE) << "<ZIDU> NextFragmentPacket " << kFuAHeaderSize + unit.length;
  return true;
}

}  // namespace webrtc_qos
