/*
 * Derives a bit rate from a size and a duration.
 */
#include "realtime/congestion/bbr/units.h"

#include "foundation/rtc_base/logging.h"

namespace webrtc_qos {

BitRate operator/(ByteSize size, TimeSpan t) {
  if (t.us() == 0) {
    RTC_LOG(LS_WARNING) << "<ZIDU> rate of " << size.bytes()
                        << " bytes over a zero duration taken as 0 bps";
    return BitRate::Zero();
  }
  // Truncates to whole bytes per second before the factor 8: 10 bytes over 3 s give 24 bps.
  const __int128 per_second = static_cast<__int128>(size.bytes()) * 1000000 / t.us();
  return BitRate::Bps(units_internal::SatFrom128(per_second * 8));
}

}  // namespace webrtc_qos
