/*
 * Turns wall-clock time into NTP stamps and carries one SNTP exchange from request bytes to clock
 * offset. BuildRequest stamps the request with the local time, ParseReply decodes the answer
 * without judging its fields, and Evaluate rejects unfit replies, then combines the server's
 * stamps with the local send and arrival times. Stamp differences go through ntpDiffSeconds.
 * Nothing here keeps state between calls.
 */
#include "api/ntp_time.h"

#include <cstring>

namespace {

uint32_t ReadBE32(const uint8_t* p) {
  // Widened before the shift, since a byte of 0x80 or more shifted by 24 would overflow int.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void WriteBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

ntpTime ReadStamp(const uint8_t* p) {
  ntpTime t;
  t.partials.wholeSeconds = ReadBE32(p);
  t.partials.fractSeconds = ReadBE32(p + 4);
  return t;
}

constexpr double kTwoPow32 = 4294967296.0;

}  // namespace

ntpTime unix2ntp(const struct timeval* tv) {
  ntpTime t;
  t.partials.wholeSeconds = static_cast<uint32_t>(tv->tv_sec) + kNtpUnixEpochOffset;
  // Widened to 64 bits so the shift keeps its high bits: 500000 usec gives 2^31, half a second.
  t.partials.fractSeconds =
      static_cast<uint32_t>((static_cast<uint64_t>(tv->tv_usec) << 32) / 1000000u);
  return t;
}

ntpTime ntp_time_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return unix2ntp(&tv);
}

double ntpSeconds(const ntpTime* t) {
  return static_cast<double>(t->partials.wholeSeconds) +
         static_cast<double>(t->partials.fractSeconds) / kTwoPow32;
}

double getCurrentNowTime() {
  const ntpTime now = ntp_time_now();
  return ntpSeconds(&now);
}

double ntpDiffSeconds(const ntpTime* start, const ntpTime* stop) {
  // The wrapped difference read as signed survives a rollover: from 0xFFFFFFFF to 1 is +2. Stamps
  // must lie within about 68 years of each other.
  int64_t whole = static_cast<int32_t>(stop->partials.wholeSeconds - start->partials.wholeSeconds);
  int64_t fract = static_cast<int64_t>(stop->partials.fractSeconds) -
                  static_cast<int64_t>(start->partials.fractSeconds);
  // From 1.75 to 3.25: whole 2 and fraction -0.5 become 1 and 0.5, so 1.5.
  if (fract < 0) {  // borrow a second
    fract += static_cast<int64_t>(1) << 32;
    whole -= 1;
  }
  return static_cast<double>(whole) + static_cast<double>(fract) / kTwoPow32;
}

namespace ntp {

void BuildRequest(ntpTime now, uint8_t out[kPacketSize]) {
  std::memset(out, 0, kPacketSize);
  out[0] = 0x23;  // leap 0, version 4, mode 3
  out[1] = 0;     // stratum
  out[2] = 4;     // poll
  out[3] = 0xFA;  // precision -6
  WriteBE32(out + 4, 0x00010000);  // root delay 1.0 s
  WriteBE32(out + 8, 0x00010000);  // root dispersion 1.0 s
  WriteBE32(out + 40, now.partials.wholeSeconds);
  WriteBE32(out + 44, now.partials.fractSeconds);
}

bool ParseReply(const uint8_t* data, size_t size, Reply* out) {
  if (!data || size < kPacketSize) return false;
  Reply r;
  r.li = data[0] >> 6;
  r.vn = (data[0] >> 3) & 0x07;
  r.mode = data[0] & 0x07;
  r.stratum = data[1];
  r.poll = data[2];
  r.prec = static_cast<int8_t>(data[3]);
  // Signed 16.16 fixed-point seconds; dividing by 65.536 yields milliseconds, so 0x00010000 gives
  // 1000.
  r.root_delay = static_cast<int32_t>(ReadBE32(data + 4)) / 65.536;
  r.dispersion = ReadBE32(data + 8) / 65.536;
  r.refid = ReadBE32(data + 12);
  r.reference = ReadStamp(data + 16);
  r.originate = ReadStamp(data + 24);
  r.receive = ReadStamp(data + 32);
  r.transmit = ReadStamp(data + 40);
  *out = r;
  return true;
}

Sample Evaluate(const Reply& reply, ntpTime t1, ntpTime t4) {
  Sample s;
  if (reply.mode != 4 || reply.stratum == 0 || !(reply.dispersion < 100.0) ||
      !(ntpDiffSeconds(&reply.reference, &reply.transmit) < 3600.0)) {
    return s;
  }
  const double t4_t1 = ntpDiffSeconds(&t1, &t4);
  const double t3_t2 = ntpDiffSeconds(&reply.receive, &reply.transmit);
  const double t1_t2 = ntpDiffSeconds(&reply.receive, &t1);
  const double t4_t3 = ntpDiffSeconds(&reply.transmit, &t4);
  s.usable = true;
  s.roundtrip = t4_t1 - t3_t2;
  // With T1 10.000, T2 10.010, T3 10.015, T4 10.065: (-0.010 + 0.050) / 2 = 0.020, local ahead by
  // 20 ms.
  s.offset = (t1_t2 + t4_t3) / 2.0;
  s.max_diff = t4_t1 / 2.0;
  s.offset_diff = (ntpDiffSeconds(&t1, &reply.reference) + ntpDiffSeconds(&t4, &reply.reference)) / 2.0;
  return s;
}

}  // namespace ntp
