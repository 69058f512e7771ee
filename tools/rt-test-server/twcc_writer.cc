/*
 * Builds and parses RTCP transport-wide congestion control feedback, which tells a sender which
 * packets arrived and when. OnPacket extends 16-bit sequence numbers and hands them to
 * OnUnwrapped, which collects arrivals until Flush. Flush sorts them, cuts them into runs that fit
 * one packet and passes each run to WriteTransportFeedback. It repeats that function's tick
 * arithmetic to find the cuts, so the two must change together. ReadTransportFeedback turns a
 * packet back into received and missing numbers.
 */
#include "tools/rt-test-server/twcc_writer.h"

#include <algorithm>

#include "tools/rt-test-server/bytes.h"

namespace rtts {
namespace {

// The wire counts the reference time in 64 ms units and the deltas in 250 us ticks.
// ReadTransportFeedback uses the same values as literals.
constexpr int64_t kRefUnitUs = 64000;
constexpr int64_t kTickUs = 250;

// Plain division truncates toward zero. Rounding down keeps the reference at or before the first
// arrival even for negative times: -1 us gives unit -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Rounds to the nearest tick, halves away from zero.
int64_t ToTicks(int64_t us) { return us >= 0 ? (us + kTickUs / 2) / kTickUs : -((-us + kTickUs / 2) / kTickUs); }

// The range of the two-byte signed delta, about 8.19 s either way.
bool FitsDelta(int64_t ticks) { return ticks >= -32768 && ticks <= 32767; }

// Packs the status symbols into 16-bit chunks: a run length, fourteen 1-bit symbols or seven 2-bit
// symbols. For 1, 0, 1 the 2-bit form applies: 0xC000 | 1 << 12 | 1 << 8 = 0xD100.
void WriteChunks(const std::vector<uint8_t>& s, Bytes* b) {
  size_t i = 0, n = s.size();
  while (i < n) {
    // The run length field has 13 bits, hence the limit of 8191.
    size_t run = 1;
    while (i + run < n && run < 8191 && s[i + run] == s[i]) ++run;
    size_t left = n - i;
    // A run pays off when it ends the list or covers at least the 14 symbols a 1-bit chunk can
    // hold.
    if (run == left || run >= 14) {
      Put16(b, static_cast<uint32_t>(s[i]) << 13 | static_cast<uint32_t>(run));
      i += run;
      continue;
    }
    size_t take = std::min<size_t>(14, left);
    bool has_large = std::any_of(s.begin() + i, s.begin() + i + take, [](uint8_t x) { return x > 1; });
    // The 1-bit form cannot express symbol 2, and with 7 or fewer symbols left the 2-bit form
    // needs one chunk as well.
    if (left > 7 && !has_large) {
      uint32_t w = 0x8000;
      for (size_t k = 0; k < take; ++k) w |= static_cast<uint32_t>(s[i + k]) << (13 - k);
      Put16(b, w);
      i += take;
    } else {
      take = std::min<size_t>(7, left);
      uint32_t w = 0xC000;
      for (size_t k = 0; k < take; ++k) w |= static_cast<uint32_t>(s[i + k]) << (12 - 2 * k);
      Put16(b, w);
      i += take;
    }
  }
}

}  // namespace

// Needs strictly rising sequence numbers, a span of at most 65535 and deltas that fit 16 bits;
// otherwise, or without arrivals, the result is empty.
std::vector<uint8_t> WriteTransportFeedback(uint32_t sender_ssrc, uint32_t media_ssrc,
                                            uint8_t feedback_count,
                                            const std::vector<TwccArrival>& arrivals) {
  if (arrivals.empty()) return {};
  const int64_t base = arrivals.front().seq;
  const int64_t span = arrivals.back().seq - base + 1;
  if (span < 1 || span > 65535) return {};
  const int64_t ref = FloorDiv(arrivals.front().arrival_us, kRefUnitUs);
  // Starts as "not received", so numbers skipped by `arrivals` are reported missing.
  std::vector<uint8_t> symbols(static_cast<size_t>(span), 0);
  // Deltas follow the chunks on the wire but are computed in the same pass as the symbols, so they
  // wait in a buffer.
  Bytes deltas;
  int64_t prev_us = ref * kRefUnitUs;
  int64_t prev_seq = base - 1;
  for (const TwccArrival& a : arrivals) {
    if (a.seq <= prev_seq) return {};
    prev_seq = a.seq;
    int64_t ticks = ToTicks(a.arrival_us - prev_us);
    if (!FitsDelta(ticks)) return {};
    // Advances by the rounded time, not the true one, so rounding errors do not add up. Arrivals
    // at 0, 300, 600 and 900 us give 0, 1, 1 and 2 ticks: 1000 us in total, within half a tick of
    // 900.
    prev_us += ticks * kTickUs;
    // 0 to 255 ticks take one byte. Larger steps and negative ones, from packets that arrived out
    // of order, take two.
    if (ticks >= 0 && ticks <= 255) {
      symbols[static_cast<size_t>(a.seq - base)] = 1;
      Put8(&deltas, static_cast<uint32_t>(ticks));
    } else {
      symbols[static_cast<size_t>(a.seq - base)] = 2;
      Put16(&deltas, static_cast<uint32_t>(ticks) & 0xFFFF);
    }
  }
  Bytes b;
  Put8(&b, 0x80 | 15);
  Put8(&b, 205);
  Put16(&b, 0);
  Put32(&b, sender_ssrc);
  Put32(&b, media_ssrc);
  Put16(&b, static_cast<uint32_t>(base & 0xFFFF));
  Put16(&b, static_cast<uint32_t>(span));
  Put24(&b, static_cast<uint32_t>(ref & 0xFFFFFF));
  Put8(&b, feedback_count);
  WriteChunks(symbols, &b);
  PutBytes(&b, deltas.data(), deltas.size());
  while (b.size() % 4) b.push_back(0);
  // RTCP counts the length in 32-bit words minus one, so 24 bytes give 5. It is known only after
  // padding.
  Set16(&b, 2, static_cast<uint32_t>(b.size() / 4 - 1));
  return b;
}

void TwccFeedbackWriter::OnPacket(uint16_t seq, int64_t arrival_us) {
  int64_t u;
  if (last_unwrapped_ < 0) {
    u = seq;
  } else {
    // The signed 16-bit difference picks the nearest number: after 65535, seq 2 differs by 3 and
    // becomes 65538, while 65534 differs by -1 and counts as late.
    int16_t d = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(last_unwrapped_)));
    u = last_unwrapped_ + d;
  }
  // A late packet must not move the reference point back.
  if (u > last_unwrapped_) last_unwrapped_ = u;
  OnUnwrapped(u, arrival_us);
}

void TwccFeedbackWriter::OnUnwrapped(int64_t seq, int64_t arrival_us) {
  if (arrivals_.size() >= 100000) return;  // bounded between flushes
  arrivals_.push_back({seq, arrival_us});
}

std::vector<std::vector<uint8_t>> TwccFeedbackWriter::Flush() {
  std::vector<std::vector<uint8_t>> out;
  if (arrivals_.empty()) return out;
  // A stable sort keeps duplicates in order of recording, so unique retains the arrival recorded
  // first.
  std::stable_sort(arrivals_.begin(), arrivals_.end(),
                   [](const TwccArrival& a, const TwccArrival& b) { return a.seq < b.seq; });
  arrivals_.erase(std::unique(arrivals_.begin(), arrivals_.end(),
                              [](const TwccArrival& a, const TwccArrival& b) { return a.seq == b.seq; }),
                  arrivals_.end());
  size_t i = 0;
  while (i < arrivals_.size()) {
    // Grow the run while it stays one packet: span, gap, delta range and a
    // size bound (2 bytes of chunk per 7 numbers at worst, 2 per delta).
    const int64_t base = arrivals_[i].seq;
    // The same starting point as in WriteTransportFeedback, so both get the same ticks.
    int64_t prev_us = FloorDiv(arrivals_[i].arrival_us, kRefUnitUs) * kRefUnitUs;
    size_t j = i;
    size_t delta_bytes = 0;
    while (j < arrivals_.size()) {
      const TwccArrival& a = arrivals_[j];
      // Between 5 and 9 the gap is 3. A gap above max_gap starts a new packet, and its numbers are
      // not reported missing.
      if (j > i && (a.seq - arrivals_[j - 1].seq - 1 > max_gap || a.seq - base + 1 > 65535)) break;
      int64_t ticks = ToTicks(a.arrival_us - prev_us);
      if (!FitsDelta(ticks)) break;
      size_t db = (ticks >= 0 && ticks <= 255) ? 1 : 2;
      // Rounds up to whole 7-symbol chunks: 15 numbers need 3 chunks, 6 bytes.
      size_t chunks = static_cast<size_t>((a.seq - base + 1 + 6) / 7) * 2;
      // 20 is the fixed part before the chunks and 3 the most padding possible. The first arrival
      // is exempt, so a small limit cannot stall the loop.
      if (j > i && 20 + chunks + delta_bytes + db + 3 > max_packet_bytes) break;
      prev_us += ticks * kTickUs;
      delta_bytes += db;
      ++j;
    }
    if (j == i) j = i + 1;  // a lone packet always fits
    std::vector<TwccArrival> run(arrivals_.begin() + static_cast<std::ptrdiff_t>(i),
                                 arrivals_.begin() + static_cast<std::ptrdiff_t>(j));
    std::vector<uint8_t> pkt = WriteTransportFeedback(sender_ssrc_, media_ssrc_, feedback_count_, run);
    if (!pkt.empty()) {
      out.push_back(std::move(pkt));
      // Counts emitted packets only, so the receiver sees no false loss of feedback.
      ++feedback_count_;
    }
    i = j;
  }
  arrivals_.clear();
  return out;
}

// Fills *out only on success. Bytes beyond the packet's own length are ignored.
bool ReadTransportFeedback(const uint8_t* data, size_t size, TwccReport* out) {
  ByteReader header(data, size);
  uint8_t first = 0, type = 0;
  uint16_t words = 0;
  if (!header.U8(&first) || !header.U8(&type) || !header.U16(&words)) return false;
  if ((first >> 6) != 2 || (first & 0x1f) != 15 || type != 205) return false;
  size_t length = 4u * words;
  if (length > header.left()) return false;
  if (first & 0x20) {
    // The last byte gives the padding size, itself included, so 0 is invalid.
    const uint8_t pad = length ? data[4 + length - 1] : 0;
    if (pad == 0 || pad > length) return false;
    length -= pad;
  }
  ByteReader r(data + 4, length);
  TwccReport report;
  uint32_t reference = 0;
  if (!r.U32(&report.sender_ssrc) || !r.U32(&report.media_ssrc) || !r.U16(&report.base_seq) ||
      !r.U16(&report.status_count) || !r.U24(&reference) || !r.U8(&report.feedback_count)) {
    return false;
  }
  // Sign-extends the 24-bit reference: 0xFFFFFF becomes -1, which is -64 ms.
  const int32_t ref_units = (reference & 0x800000) ? static_cast<int32_t>(reference) - (1 << 24)
                                                   : static_cast<int32_t>(reference);
  report.reference_us = int64_t{ref_units} * 64000;
  // Status symbols, one per reported number.
  std::vector<uint8_t> symbols;
  while (symbols.size() < report.status_count) {
    uint16_t chunk = 0;
    if (!r.U16(&chunk)) return false;
    const size_t want = report.status_count - symbols.size();
    if (!(chunk & 0x8000)) {
      // A run longer than the numbers still wanted is cut. An empty run adds nothing but uses two
      // bytes, so the loop still ends with the data.
      const size_t run = std::min<size_t>(chunk & 0x1fff, want);
      symbols.insert(symbols.end(), run, static_cast<uint8_t>((chunk >> 13) & 3));
    } else if (!(chunk & 0x4000)) {
      // The last chunk may have spare slots, which are skipped here and in the 2-bit case.
      for (int bit = 13; bit >= 0 && symbols.size() < report.status_count; --bit) {
        symbols.push_back((chunk >> bit) & 1);
      }
    } else {
      for (int pair = 6; pair >= 0 && symbols.size() < report.status_count; --pair) {
        symbols.push_back((chunk >> (2 * pair)) & 3);
      }
    }
  }
  int64_t time_us = report.reference_us;
  for (size_t i = 0; i < symbols.size(); ++i) {
    // Not wrapped at 16 bits: with base 65535 the next number is 65536.
    const int64_t seq = int64_t{report.base_seq} + static_cast<int64_t>(i);
    if (symbols[i] == 0) {
      // A missing packet has no delta, so the running time stays as it is.
      report.missing.push_back(seq);
      continue;
    }
    int32_t ticks = 0;
    if (symbols[i] == 1) {
      uint8_t small = 0;
      if (!r.U8(&small)) return false;
      ticks = small;
    } else if (symbols[i] == 2) {
      uint16_t large = 0;
      if (!r.U16(&large)) return false;
      // The cast restores the sign: 0xFFFC is -4 ticks, or -1000 us.
      ticks = static_cast<int16_t>(large);
    } else {
      return false;
    }
    time_us += int64_t{ticks} * 250;
    report.received.push_back({seq, time_us});
  }
  *out = std::move(report);
  return true;
}

}  // namespace rtts
