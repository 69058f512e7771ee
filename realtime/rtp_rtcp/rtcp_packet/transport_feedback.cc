/*
 * Builds and parses feedback that reports a status symbol per sequence number and a time delta per
 * received packet. When building, SetBase comes first; each added packet then passes through
 * AddSymbol into a pending chunk, which is encoded once it cannot take the next symbol. A running
 * byte count limits growth and gives the block length. Create writes the finished chunks, the
 * pending one and then the deltas. Parse reverses this and keeps the last chunk pending, the same
 * state that building leaves behind.
 */
#include "realtime/rtp_rtcp/rtcp_packet/transport_feedback.h"

#include <algorithm>

#include "foundation/rtc_base/event_tracer.h"
#include "foundation/rtc_base/logging.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

// RTCP header, the two SSRCs, then base sequence, status count, reference time and feedback
// number.
constexpr size_t kHeaderSizeBytes = 4 + 8 + 8;
constexpr size_t kChunkSizeBytes = 2;

// Serial comparison of 16-bit numbers.
bool IsNewer(uint16_t value, uint16_t prev) {
  const uint16_t distance = static_cast<uint16_t>(value - prev);
  // At exactly half the range both directions look equally far, so the larger value counts as
  // newer and just one order holds.
  if (distance == 0x8000) return value > prev;
  return distance != 0 && distance < 0x8000;
}

// Begin and end events of a scope, when a tracer is installed.
class TraceScope {
 public:
  // The name pointer is kept for the end event, so the string has to outlive the scope.
  TraceScope(const char* category, const char* name)
      : enabled_(webrtc::EventTracer::GetCategoryEnabled(category)), name_(name) {
    if (*enabled_) {
      webrtc::EventTracer::AddTraceEvent('B', enabled_, name_, 0, 0, nullptr, nullptr, nullptr, 0);
    }
  }
  ~TraceScope() {
    if (*enabled_) {
      webrtc::EventTracer::AddTraceEvent('E', enabled_, name_, 0, 0, nullptr, nullptr, nullptr, 0);
    }
  }

 private:
  const unsigned char* enabled_;
  const char* name_;
};

}  // namespace

// Old symbols may stay in the array: Add overwrites the first one before comparing with it.
void TransportFeedback::PendingChunk::Clear() {
  size_ = 0;
  all_same_ = true;
  has_large_ = false;
}

// The limits follow the three encodings. Seven symbols of any kind fit a two-bit vector, 14 fit a
// one-bit vector if none is large, and beyond that only a run of one symbol can grow. After
// 1,0,1,1,1,1,1 a 2 is refused, but another 1 is accepted.
bool TransportFeedback::PendingChunk::CanAdd(uint8_t symbol) const {
  if (size_ < kMaxTwoBitCapacity) return true;
  if (size_ < kMaxOneBitCapacity && !has_large_ && symbol != kLarge) return true;
  if (size_ < kMaxRunLength && all_same_ && symbols_[0] == symbol) return true;
  return false;
}

// Call only after CanAdd agrees or after Emit. Beyond 14 symbols the chunk is a run, so the first
// symbol and the size describe it and nothing more is stored.
void TransportFeedback::PendingChunk::Add(uint8_t symbol) {
  if (size_ < kMaxOneBitCapacity) symbols_[size_] = symbol;
  ++size_;
  all_same_ = all_same_ && symbol == symbols_[0];
  has_large_ = has_large_ || symbol == kLarge;
}

// Expects a chunk that has just refused a symbol, so it holds at least 7. A mixed chunk of 14 has
// no large symbol and goes out as one-bit; a mixed one of 7 to 13 sends its first 7 as two-bit.
// With 10 pending, 3 stay behind. At most 6 ever stay, so the refused symbol then fits without
// another check.
uint16_t TransportFeedback::PendingChunk::Emit() {
  if (all_same_) {
    const uint16_t chunk = EncodeRunLength();
    Clear();
    return chunk;
  }
  if (size_ == kMaxOneBitCapacity) {
    const uint16_t chunk = EncodeOneBit();
    Clear();
    return chunk;
  }
  const uint16_t chunk = EncodeTwoBit(kMaxTwoBitCapacity);
  // The rest move to the front.
  size_ -= kMaxTwoBitCapacity;
  // Both flags described the symbols that just left as well, so they are worked out again from the
  // rest.
  all_same_ = true;
  has_large_ = false;
  for (size_t i = 0; i < size_; ++i) {
    const uint8_t symbol = symbols_[kMaxTwoBitCapacity + i];
    symbols_[i] = symbol;
    all_same_ = all_same_ && symbol == symbols_[0];
    has_large_ = has_large_ || symbol == kLarge;
  }
  return chunk;
}

// A mixed chunk of more than 7 symbols cannot contain a large one, by the rule in CanAdd, so one
// bit per symbol is enough.
uint16_t TransportFeedback::PendingChunk::EncodeLast() const {
  if (all_same_) return EncodeRunLength();
  if (size_ <= kMaxTwoBitCapacity) return EncodeTwoBit(size_);
  return EncodeOneBit();
}

// The first symbol goes to bit 13. Unused low bits stay 0, and the status count tells the reader
// where to stop.
uint16_t TransportFeedback::PendingChunk::EncodeOneBit() const {
  uint16_t chunk = 0x8000;
  for (size_t i = 0; i < size_; ++i) chunk |= static_cast<uint16_t>(symbols_[i] << (13 - i));
  return chunk;
}

// The first symbol goes to bits 13 and 12: 1,1,0,1 gives 0xd440.
uint16_t TransportFeedback::PendingChunk::EncodeTwoBit(size_t count) const {
  uint16_t chunk = 0xc000;
  for (size_t i = 0; i < count; ++i) chunk |= static_cast<uint16_t>(symbols_[i] << 2 * (6 - i));
  return chunk;
}

// The symbol sits above a 13-bit length, so the size must not exceed kMaxRunLength. Symbol 1
// repeated 8191 times gives 0x3fff.
uint16_t TransportFeedback::PendingChunk::EncodeRunLength() const {
  return static_cast<uint16_t>(symbols_[0] << 13 | size_);
}

void TransportFeedback::PendingChunk::Decode(uint16_t chunk, size_t max_count) {
  if ((chunk & 0x8000) == 0) {
    const uint8_t symbol = (chunk >> 13) & 0x03;
    // A run may claim more than the packet's status count: 0x2064 means 100 symbols, but with 10
    // remaining the size becomes 10.
    size_ = static_cast<uint16_t>(std::min<size_t>(chunk & 0x1fff, max_count));
    all_same_ = true;
    has_large_ = symbol == kLarge;
    std::fill_n(symbols_, std::min<size_t>(size_, kMaxOneBitCapacity), symbol);
    if (size_ == 0) symbols_[0] = symbol;
    return;
  }
  // Vectors are marked as mixed even if their symbols agree, so EncodeLast gives a vector again.
  all_same_ = false;
  has_large_ = false;
  if ((chunk & 0x4000) == 0) {
    size_ = static_cast<uint16_t>(std::min(kMaxOneBitCapacity, max_count));
    for (size_t i = 0; i < size_; ++i) symbols_[i] = (chunk >> (13 - i)) & 0x01;
  } else {
    size_ = static_cast<uint16_t>(std::min(kMaxTwoBitCapacity, max_count));
    for (size_t i = 0; i < size_; ++i) {
      symbols_[i] = (chunk >> 2 * (6 - i)) & 0x03;
      has_large_ = has_large_ || symbols_[i] == kLarge;
    }
  }
}

void TransportFeedback::PendingChunk::AppendTo(std::vector<uint8_t>* symbols) const {
  // A run can be longer than the symbol array, so it is expanded from its first symbol.
  if (all_same_) {
    symbols->insert(symbols->end(), size_, symbols_[0]);
  } else {
    symbols->insert(symbols->end(), symbols_, symbols_ + size_);
  }
}

TransportFeedback::TransportFeedback() : size_bytes_(kHeaderSizeBytes) {}

// Reduces the time to a 24-bit count of 64 ms ticks, rounding down. Deltas start from that rounded
// base: for 100000 us the base is 64000, and a packet at 100000 gets a delta of 36000 / 250 = 144
// ticks. Entries already added are not adjusted, so call this before adding packets.
void TransportFeedback::SetBase(uint16_t base_sequence, int64_t ref_timestamp_us) {
  base_seq_no_ = base_sequence;
  int64_t wrapped = ref_timestamp_us % kTimeWrapPeriodUs;
  if (wrapped < 0) wrapped += kTimeWrapPeriodUs;
  base_time_ticks_ = static_cast<int32_t>(wrapped / kBaseScaleFactor);
  last_timestamp_us_ = GetBaseTimeUs();
}

bool TransportFeedback::AddReceivedPacket(uint16_t sequence_number, int64_t timestamp_us) {
  int64_t delta_full = timestamp_us - last_timestamp_us_;
  // Takes the shorter way around the wrap period, as the base was reduced by it while the
  // timestamp was not.
  if (delta_full > kTimeWrapPeriodUs / 2 || delta_full < -kTimeWrapPeriodUs / 2) {
    delta_full %= kTimeWrapPeriodUs;
    if (delta_full > kTimeWrapPeriodUs / 2) delta_full -= kTimeWrapPeriodUs;
    if (delta_full < -kTimeWrapPeriodUs / 2) delta_full += kTimeWrapPeriodUs;
  }
  // Rounds to the nearest tick with halves away from zero, since division truncates: -130 becomes
  // -255 / 250 = -1.
  delta_full += delta_full < 0 ? -(kDeltaScaleFactor / 2) : kDeltaScaleFactor / 2;
  delta_full /= kDeltaScaleFactor;
  const int16_t delta = static_cast<int16_t>(delta_full);
  // Checked before any symbol is added, so a refused delta changes nothing.
  if (delta != delta_full) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Delta value too large ( >= 2^16 ticks )";
    return false;
  }

  uint16_t next_seq_no = static_cast<uint16_t>(base_seq_no_ + num_seq_no_);
  if (sequence_number != next_seq_no) {
    // On an empty feedback this is one before the base, so the base itself or a later number is
    // accepted. A repeated number has distance 0 and is refused.
    const uint16_t last_seq_no = static_cast<uint16_t>(next_seq_no - 1);
    if (!IsNewer(sequence_number, last_seq_no)) return false;
    for (; next_seq_no != sequence_number; ++next_seq_no) {
      if (!AddSymbol(0)) return false;
    }
  }
  // The symbol doubles as the number of delta bytes; AddSymbol and Parse rely on this.
  const uint8_t delta_size = (delta >= 0 && delta <= 0xff) ? 1 : 2;
  if (!AddSymbol(delta_size)) return false;

  packets_.push_back({sequence_number, delta});
  // Advances by the rounded delta, as a receiver will, so rounding errors do not add up.
  last_timestamp_us_ += delta * kDeltaScaleFactor;
  size_bytes_ += delta_size;
  return true;
}

// Checks room for the symbol's delta bytes, but counts just the chunk bytes; AddReceivedPacket
// adds the delta bytes afterwards. A pending chunk is counted when its first symbol arrives.
bool TransportFeedback::AddSymbol(uint8_t symbol) {
  if (num_seq_no_ == kMaxReportedPackets) return false;
  const size_t add_chunk_size = last_chunk_.Empty() ? kChunkSizeBytes : 0;
  // Symbol 0 adds no delta bytes.
  const size_t delta_bytes = symbol;
  if (size_bytes_ + delta_bytes + add_chunk_size > kMaxSizeBytes) return false;
  if (last_chunk_.CanAdd(symbol)) {
    size_bytes_ += add_chunk_size;
    last_chunk_.Add(symbol);
    ++num_seq_no_;
    return true;
  }
  // The pending chunk is already counted. Emitting it leaves room for a new one, which needs 2
  // more bytes whether or not symbols stay behind.
  if (size_bytes_ + delta_bytes + kChunkSizeBytes > kMaxSizeBytes) return false;
  encoded_chunks_.push_back(last_chunk_.Emit());
  size_bytes_ += kChunkSizeBytes;
  last_chunk_.Add(symbol);
  ++num_seq_no_;
  return true;
}

// Keeps the base and feedback number, and restarts the deltas from the base time. Parse therefore
// sets the base before calling it.
void TransportFeedback::Clear() {
  num_seq_no_ = 0;
  last_timestamp_us_ = GetBaseTimeUs();
  packets_.clear();
  encoded_chunks_.clear();
  last_chunk_.Clear();
  size_bytes_ = kHeaderSizeBytes;
}

bool TransportFeedback::Parse(const CommonHeader& packet) {
  TraceScope trace("webrtc", "TransportFeedback::Parse");
  const size_t size = packet.payload_size_bytes();
  if (size < kMinPayloadSizeBytes) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Buffer too small (" << size
                        << " bytes) to fit a FeedbackPacket. Minimum size = "
                        << kMinPayloadSizeBytes;
    return false;
  }
  const uint8_t* const payload = packet.payload();
  ParseCommonFeedback(payload);
  base_seq_no_ = ReadU16(payload + 8);
  const uint16_t status_count = ReadU16(payload + 10);
  uint32_t ticks = ReadU24(payload + 12);
  if (ticks & 0x800000) ticks |= 0xff000000;  // sign of the 24 bits
  base_time_ticks_ = static_cast<int32_t>(ticks);
  feedback_seq_ = payload[15];
  Clear();

  if (status_count == 0) {
    RTC_LOG(LS_WARNING) << "<ZIDU> Empty feedback messages not allowed.";
    return false;
  }
  std::vector<uint8_t> symbols;
  symbols.reserve(status_count);
  size_t index = 16;
  while (symbols.size() < status_count) {
    if (index + kChunkSizeBytes > size) {
      RTC_LOG(LS_WARNING) << "<ZIDU> Buffer overflow while parsing packet.";
      Clear();
      return false;
    }
    const uint16_t chunk = ReadU16(payload + index);
    index += kChunkSizeBytes;
    encoded_chunks_.push_back(chunk);
    // Limiting the chunk to the remaining count makes the loop end at exactly status_count
    // symbols.
    last_chunk_.Decode(chunk, status_count - symbols.size());
    last_chunk_.AppendTo(&symbols);
  }
  // The last chunk stays pending.
  encoded_chunks_.pop_back();

  num_seq_no_ = status_count;
  uint16_t seq_no = base_seq_no_;
  packets_.reserve(status_count);
  for (uint8_t symbol : symbols) {
    // The symbol is the byte count, so this covers both delta widths before anything is read.
    if (index + symbol > size) {
      RTC_LOG(LS_WARNING) << "<ZIDU> Buffer overflow while parsing packet.";
      Clear();
      return false;
    }
    switch (symbol) {
      case 0:
        break;
      case 1: {
        const int16_t delta = payload[index];
        packets_.push_back({seq_no, delta});
        last_timestamp_us_ += delta * kDeltaScaleFactor;
        index += 1;
        break;
      }
      case 2: {
        const int16_t delta = static_cast<int16_t>(ReadU16(payload + index));
        packets_.push_back({seq_no, delta});
        last_timestamp_us_ += delta * kDeltaScaleFactor;
        index += 2;
        break;
      }
      default:
        RTC_LOG(LS_WARNING) << "<ZIDU> Invalid delta_size for seq_no " << seq_no;
        Clear();
        return false;
    }
    ++seq_no;
  }
  // index counts from the payload, so the 4 header bytes are added. Trailing padding is left out,
  // and BlockLength rounds up again.
  size_bytes_ = 4 + index;
  return true;
}

bool TransportFeedback::Create(uint8_t* packet, size_t* index, size_t max_length,
                               PacketReadyCallback* callback) const {
  if (num_seq_no_ == 0) return false;
  if (!FitOrFlush(packet, index, max_length, callback)) return false;
  const size_t position_end = *index + BlockLength();
  CreateHeader(kFeedbackMessageType, kPacketType, HeaderLength(), packet, index);
  CreateCommonFeedback(packet + *index);
  *index += 8;
  WriteU16(packet + *index, base_seq_no_);
  WriteU16(packet + *index + 2, num_seq_no_);
  // A parsed base can be negative; its low 24 bits are the wire form.
  WriteU24(packet + *index + 4, static_cast<uint32_t>(base_time_ticks_) & 0xffffff);
  packet[*index + 7] = feedback_seq_;
  *index += 8;
  for (uint16_t chunk : encoded_chunks_) {
    WriteU16(packet + *index, chunk);
    *index += kChunkSizeBytes;
  }
  if (!last_chunk_.Empty()) {
    WriteU16(packet + *index, last_chunk_.EncodeLast());
    *index += kChunkSizeBytes;
  }
  for (const ReceivedPacketEntry& received : packets_) {
    // The same range test as in AddReceivedPacket, so the width agrees with the symbol recorded
    // there.
    if (received.delta_ticks >= 0 && received.delta_ticks <= 0xff) {
      packet[(*index)++] = static_cast<uint8_t>(received.delta_ticks);
    } else {
      WriteU16(packet + *index, static_cast<uint16_t>(received.delta_ticks));
      *index += 2;
    }
  }
  while (*index < position_end) packet[(*index)++] = 0;
  return true;
}

}  // namespace rtcp
}  // namespace webrtc_qos
