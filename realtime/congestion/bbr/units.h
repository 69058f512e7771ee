/*
 * Wraps 64-bit integers in separate types, so that a span, an instant, a size and a rate cannot be
 * mixed up. A shared base holds the value, the comparisons and the infinity test, and each type
 * adds the arithmetic that makes sense for it: two instants subtract to a span, and a rate times a
 * span is a size. Sums, differences and products pass through the saturating helpers at the top,
 * which work on plain integers and give infinity no special treatment.
 */
#pragma once
// Unit types of the BBR controller: signed 64-bit microseconds, bits per
// second and bytes, the largest value standing for plus-infinity. Sums and
// differences saturate; products with a factor round half away from zero and
// saturate; every conversion from double saturates (NaN gives 0).
#include <cmath>
#include <cstdint>
#include <limits>

namespace webrtc_qos {

namespace units_internal {

// An ordinary number to the helpers: plus-infinity minus 1 is the maximum less one, which
// IsPlusInfinity no longer accepts.
constexpr int64_t kPlusInf = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinusInf = std::numeric_limits<int64_t>::min();

inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone gives
  // the direction.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kPlusInf : kMinusInf;
  return r;
}
inline int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  // Subtracting a negative number can only overflow upward, so the test on b is the reverse of the
  // one in SatAdd.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kPlusInf : kMinusInf;
  return r;
}
// Lets callers multiply in 128 bits first and clamp once at the end, instead of checking each
// intermediate step.
inline int64_t SatFrom128(__int128 v) {
  if (v > static_cast<__int128>(kPlusInf)) return kPlusInf;
  if (v < static_cast<__int128>(kMinusInf)) return kMinusInf;
  return static_cast<int64_t>(v);
}

}  // namespace units_internal

// Rounds half away from zero into int64 with saturation; NaN gives 0.
inline int64_t SaturatingRound(double v) {
  // NaN fails both range tests below, so without this line it would reach the cast, which is
  // undefined for it.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // As a double this literal becomes 2^63, one above the int64 maximum, so the test must include
  // equality to keep 2^63 itself away from the cast.
  if (r >= 9223372036854775807.0) return units_internal::kPlusInf;
  if (r <= -9223372036854775808.0) return units_internal::kMinusInf;
  return static_cast<int64_t>(r);
}
// Truncates toward zero into int64 with saturation; NaN gives 0.
inline int64_t SaturatingTrunc(double v) {
  if (std::isnan(v)) return 0;
  // The bounds are those of SaturatingRound, tested on the raw value because truncation cannot
  // push it outward.
  if (v >= 9223372036854775807.0) return units_internal::kPlusInf;
  if (v <= -9223372036854775808.0) return units_internal::kMinusInf;
  return static_cast<int64_t>(v);
}

// Milliseconds of a microsecond value: (us + 500) / 1000, plus-infinity kept.
inline int64_t UsToMs(int64_t us) {
  // Without this test infinity would be divided down to a large but finite count of milliseconds.
  if (us == units_internal::kPlusInf) return units_internal::kPlusInf;
  // Adding half a millisecond rounds non-negative values to nearest: 1499 us gives 1 and 1500 us
  // gives 2.
  return units_internal::SatAdd(us, 500) / 1000;
}

// Each unit passes itself as Derived, so the factories return that unit and the comparisons take
// two values of the same unit. The factories call Derived's private constructor, which is why each
// unit befriends its base.
template <typename Derived>
class UnitBase {
 public:
  static constexpr Derived PlusInfinity() { return Derived(units_internal::kPlusInf); }
  static constexpr Derived Zero() { return Derived(0); }
  constexpr bool IsPlusInfinity() const { return value_ == units_internal::kPlusInf; }
  // Only the maximum is excluded, so the minimum, where downward saturation ends, still counts as
  // finite.
  constexpr bool IsFinite() const { return !IsPlusInfinity(); }
  constexpr bool IsZero() const { return value_ == 0; }

  friend constexpr bool operator==(Derived a, Derived b) { return a.value_ == b.value_; }
  // Compares the raw integers, so plus-infinity sorts above all other values.
  friend constexpr auto operator<=>(Derived a, Derived b) { return a.value_ <=> b.value_; }

 protected:
  constexpr explicit UnitBase(int64_t v) : value_(v) {}
  int64_t value_;
};

class TimeSpan : public UnitBase<TimeSpan> {
 public:
  constexpr TimeSpan() : UnitBase(0) {}
  static constexpr TimeSpan Micros(int64_t us) { return TimeSpan(us); }
  static constexpr TimeSpan Millis(int64_t ms) { return TimeSpan(ms * 1000); }
  constexpr int64_t us() const { return value_; }
  int64_t ms() const { return UsToMs(value_); }

  TimeSpan operator+(TimeSpan o) const { return TimeSpan(units_internal::SatAdd(value_, o.value_)); }
  TimeSpan operator-(TimeSpan o) const { return TimeSpan(units_internal::SatSub(value_, o.value_)); }
  TimeSpan& operator+=(TimeSpan o) { return *this = *this + o; }
  TimeSpan& operator-=(TimeSpan o) { return *this = *this - o; }
  // Goes through double, so values beyond 2^53 may lose low digits. 5 us times 0.5 is 2.5 and
  // becomes 3 us; infinity times 0.5 becomes finite.
  TimeSpan operator*(double f) const { return TimeSpan(SaturatingRound(static_cast<double>(value_) * f)); }
  // The minimum has no positive counterpart in 64 bits; SatSub turns it into plus-infinity where
  // plain negation would overflow.
  TimeSpan Abs() const { return value_ < 0 ? TimeSpan(units_internal::SatSub(0, value_)) : *this; }

 private:
  friend class UnitBase<TimeSpan>;
  constexpr explicit TimeSpan(int64_t v) : UnitBase(v) {}
};

// An instant on some clock. Two instants can be subtracted but not added, and shifting one takes a
// TimeSpan.
class TimePoint : public UnitBase<TimePoint> {
 public:
  constexpr TimePoint() : UnitBase(0) {}
  static constexpr TimePoint Micros(int64_t us) { return TimePoint(us); }
  static constexpr TimePoint Millis(int64_t ms) { return TimePoint(ms * 1000); }
  constexpr int64_t us() const { return value_; }
  int64_t ms() const { return UsToMs(value_); }

  TimeSpan operator-(TimePoint o) const { return TimeSpan::Micros(units_internal::SatSub(value_, o.value_)); }
  TimePoint operator+(TimeSpan d) const { return TimePoint(units_internal::SatAdd(value_, d.us())); }
  TimePoint operator-(TimeSpan d) const { return TimePoint(units_internal::SatSub(value_, d.us())); }

 private:
  friend class UnitBase<TimePoint>;
  constexpr explicit TimePoint(int64_t v) : UnitBase(v) {}
};

// Signed, so a difference of two sizes may go below zero.
class ByteSize : public UnitBase<ByteSize> {
 public:
  constexpr ByteSize() : UnitBase(0) {}
  static constexpr ByteSize Bytes(int64_t b) { return ByteSize(b); }
  constexpr int64_t bytes() const { return value_; }
  // Bits, for log lines.
  int64_t bits() const { return units_internal::SatFrom128(static_cast<__int128>(value_) * 8); }

  ByteSize operator+(ByteSize o) const { return ByteSize(units_internal::SatAdd(value_, o.value_)); }
  ByteSize operator-(ByteSize o) const { return ByteSize(units_internal::SatSub(value_, o.value_)); }
  ByteSize& operator+=(ByteSize o) { return *this = *this + o; }
  ByteSize& operator-=(ByteSize o) { return *this = *this - o; }
  ByteSize operator*(double f) const { return ByteSize(SaturatingRound(static_cast<double>(value_) * f)); }

 private:
  friend class UnitBase<ByteSize>;
  constexpr explicit ByteSize(int64_t v) : UnitBase(v) {}
};

class BitRate : public UnitBase<BitRate> {
 public:
  constexpr BitRate() : UnitBase(0) {}
  static constexpr BitRate Bps(int64_t bps) { return BitRate(bps); }
  constexpr int64_t bps() const { return value_; }

  BitRate operator+(BitRate o) const { return BitRate(units_internal::SatAdd(value_, o.value_)); }
  BitRate operator-(BitRate o) const { return BitRate(units_internal::SatSub(value_, o.value_)); }
  // Rounded to whole bytes per second: round((rate / 8) * f) * 8.
  BitRate operator*(double f) const {
    // The integer division drops up to 7 bps before scaling: 1007 bps times 1.0 gives 125 * 8 =
    // 1000 bps.
    const int64_t bytes = SaturatingRound(static_cast<double>(value_ / 8) * f);
    return BitRate(units_internal::SatFrom128(static_cast<__int128>(bytes) * 8));
  }
  // Bytes carried over a span: ((rate / 8) * us + 500000) / 1000000.
  ByteSize operator*(TimeSpan t) const {
    // The product is formed in 128 bits because rate times microseconds can exceed 64. The added
    // half rounds to the nearest byte: 1000000 bps over 20 us is 2.5 bytes and gives 3.
    const __int128 v = (static_cast<__int128>(value_ / 8) * t.us() + 500000) / 1000000;
    return ByteSize::Bytes(units_internal::SatFrom128(v));
  }

 private:
  friend class UnitBase<BitRate>;
  constexpr explicit BitRate(int64_t v) : UnitBase(v) {}
};

inline ByteSize operator*(TimeSpan t, BitRate r) { return r * t; }

// (bytes * 1000000 / us) * 8. A zero span has no rate: it yields 0 and a
// WARNING log line.
BitRate operator/(ByteSize size, TimeSpan t);

}  // namespace webrtc_qos
