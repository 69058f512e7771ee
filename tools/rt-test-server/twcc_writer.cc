#include "tools/rt-test-server/twcc_writer.h"

#include <algorithm>

#include "tools/rt-test-server/bytes.h"

namespace rtts {
namespace {

constexpr int64_t kRefUnitUs = 64000;
constexpr int64_t kTickUs = 250;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Rounds to the nearest tick, halves away from zero.
int64_t ToTicks(int64_t us) { return us >= 0 ? (us + kTickUs / 2) / kTickUs : -((-us + kTickUs / 2) / kTickUs); }

bool FitsDelta(int64_t ticks) { return ticks >= -32768 && ticks <= 32767; }

void WriteChunks(const std::vector<uint8_t>& s, Bytes* b) {
  size_t i = 0, n = s.size();
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 8191 && s[i + run] == s[i]) ++run;
    size_t left = n - i;
    if (run == left || run >= 14) {
      Put16(b, static_cast<uint32_t>(s[i]) << 13 | static_cast<uint32_t>(run));
      i += run;
      continue;
    }
    size_t take = std::min<size_t>(14, left);
    bool has_large = std::any_of(s.begin() + i, s.begin() + i + take, [](uint8_t x) { return x > 1; });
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

std::vector<uint8_t> WriteTransportFeedback(uint32_t sender_ssrc, uint32_t media_ssrc,
                                            uint8_t feedback_count,
                                            const std::vector<TwccArrival>& arrivals) {
  if (arrivals.empty()) return {};
  const int64_t base = arrivals.front().seq;
  const int64_t span = arrivals.back().seq - base + 1;
  if (span < 1 || span > 65535) return {};
  const int64_t ref = FloorDiv(arrivals.front().arrival_us, kRefUnitUs);
  std::vector<uint8_t> symbols(static_cast<size_t>(span), 0);
  Bytes deltas;
  int64_t prev_us = ref * kRefUnitUs;
  int64_t prev_seq = base - 1;
  for (const TwccArrival& a : arrivals) {
    if (a.seq <= prev_seq) return {};
    prev_seq = a.seq;
    int64_t ticks = ToTicks(a.arrival_us - prev_us);
    if (!FitsDelta(ticks)) return {};
    prev_us += ticks * kTickUs;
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
  Set16(&b, 2, static_cast<uint32_t>(b.size() / 4 - 1));
  return b;
}

void TwccFeedbackWriter::OnPacket(uint16_t seq, int64_t arrival_us) {
  int64_t u;
  if (last_unwrapped_ < 0) {
    u = seq;
  } else {
    int16_t d = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(last_unwrapped_)));
    u = last_unwrapped_ + d;
  }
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
    int64_t prev_us = FloorDiv(arrivals_[i].arrival_us, kRefUnitUs) * kRefUnitUs;
    size_t j = i;
    size_t delta_bytes = 0;
    while (j < arrivals_.size()) {
      const TwccArrival& a = arrivals_[j];
      if (j > i && (a.seq - arrivals_[j - 1].seq - 1 > max_gap || a.seq - base + 1 > 65535)) break;
      int64_t ticks = ToTicks(a.arrival_us - prev_us);
      if (!FitsDelta(ticks)) break;
      size_t db = (ticks >= 0 && ticks <= 255) ? 1 : 2;
      size_t chunks = static_cast<size_t>((a.seq - base + 1 + 6) / 7) * 2;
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
      ++feedback_count_;
    }
    i = j;
  }
  arrivals_.clear();
  return out;
}

}  // namespace rtts
