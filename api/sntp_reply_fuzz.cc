// SNTP replies as a time server (or anyone on the path) may send them: the
// decoder and the figures taken from a reply that answers the last request.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "api/ntp_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ntp::Reply reply;
  if (!ntp::ParseReply(data, size, &reply)) return 0;
  const ntpTime t1 = reply.originate;  // as if it answered our last request
  ntpTime t4 = t1;
  t4.partials.fractSeconds += 0x01000000u;
  const ntp::Sample s = ntp::Evaluate(reply, t1, t4);
  volatile double sink = s.usable ? s.offset + s.max_diff + s.roundtrip + s.offset_diff : 0.0;
  (void)sink;
  return 0;
}
