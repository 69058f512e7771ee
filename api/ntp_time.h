#pragma once
// NTP time stamps, their arithmetic, and the 48-byte SNTP packets of the
// network clock (client request and server reply).
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

// 64-bit NTP time: whole seconds since 1 January 1900 in the high half, the
// fraction of a second (units of 2^-32 s) in the low half.
union ntpTime {
  struct {
    uint32_t fractSeconds;
    uint32_t wholeSeconds;
  } partials;
  uint64_t floating;
};

// Seconds from 1900 to 1970.
constexpr uint32_t kNtpUnixEpochOffset = 2208988800u;

// NTP time of now (wall clock).
ntpTime ntp_time_now();
// NTP time of a Unix time value; the fraction is usec * 2^32 / 10^6, truncated.
ntpTime unix2ntp(const struct timeval* tv);
// Now in NTP seconds: whole seconds modulo 2^32 plus the fraction.
double getCurrentNowTime();
// Whole plus fraction * 2^-32.
double ntpSeconds(const ntpTime* t);
// stop - start in seconds (signed; the whole halves wrap as 32-bit values).
double ntpDiffSeconds(const ntpTime* start, const ntpTime* stop);

namespace ntp {

constexpr size_t kPacketSize = 48;

// The client request: leap 0, version 4, mode 3; stratum 0, poll 4,
// precision -6; root delay and root dispersion 1.0 s; transmit time `now`;
// every other byte 0.
void BuildRequest(ntpTime now, uint8_t out[kPacketSize]);

// The fields of a server reply.
struct Reply {
  int li = 0;
  int vn = 0;
  int mode = 0;
  int stratum = 0;
  int poll = 0;
  int prec = 0;              // signed
  double root_delay = 0;     // milliseconds
  double dispersion = 0;     // root dispersion, milliseconds
  uint32_t refid = 0;
  ntpTime reference{};
  ntpTime originate{};
  ntpTime receive{};
  ntpTime transmit{};
};

// Decodes the first 48 bytes of a datagram; false (and `out` untouched) when
// it is shorter. Longer datagrams (extension fields, keys) are accepted.
bool ParseReply(const uint8_t* data, size_t size, Reply* out);

// What one reply tells, with T1 the request's local send time and T4 the
// reply's local arrival time.
struct Sample {
  bool usable = false;     // mode 4, stratum not 0, dispersion < 100 ms,
                           // transmit - reference < 3600 s
  double offset = 0;       // local minus server, s: ((T1-T2) + (T4-T3)) / 2
  double max_diff = 0;     // (T4-T1) / 2, s
  double roundtrip = 0;    // (T4-T1) - (T3-T2), s
  double offset_diff = 0;  // reference - (T1+T4)/2, s
};
Sample Evaluate(const Reply& reply, ntpTime t1, ntpTime t4);

}  // namespace ntp
