#pragma once
// One bit per RTCP packet kind: what a received datagram held, what the
// sender is asked to build. Pending kinds of the sender, with volatility.
#include <cstdint>
#include <map>

namespace webrtc_qos {

enum RtcpKindFlag : uint32_t {
  kRtcpReport = 0x1,  // SR or RR, chosen when sending
  kRtcpSr = 0x2,
  kRtcpRr = 0x4,
  kRtcpSdes = 0x8,
  kRtcpBye = 0x10,
  kRtcpPli = 0x20,
  kRtcpNack = 0x40,
  kRtcpFir = 0x80,
  kRtcpTmmbr = 0x100,
  kRtcpTmmbn = 0x200,
  kRtcpSrReq = 0x400,
  kRtcpXrReceiverReferenceTime = 0x800,
  kRtcpApp = 0x1000,
  kRtcpVbcm = 0x4000,
  kRtcpRpsi = 0x8000,
  kRtcpRemb = 0x10000,
  kRtcpXrDlrrReportBlock = 0x40000,
  kRtcpXrVoipMetric = 0x80000,
  kRtcpTransportFeedback = 0x100000,
  kRtcpXrTargetBitrate = 0x200000,
  kRtcpSnfs = 0x400000,
  kRtcpAnyExtendedReports = 0x2C0800,
};

// Kinds waiting to be built, ascending by kind (the order of a compound).
// A volatile kind is consumed by the next compound; a non-volatile one stays
// until cleared. Every XR bit is kept as kRtcpAnyExtendedReports.
class PendingRtcpFlags {
 public:
  // No change when the kind is already pending, whatever its volatility.
  void Add(uint32_t kind, bool is_volatile);
  // False when not pending. A non-volatile kind stays unless `forced`.
  bool Take(uint32_t kind, bool forced);
  bool Has(uint32_t kind) const;
  void Remove(uint32_t kind);
  bool AllVolatileTaken() const;

  const std::map<uint32_t, bool>& flags() const { return flags_; }

 private:
  static uint32_t Normalise(uint32_t kind);
  std::map<uint32_t, bool> flags_;  // kind -> volatile
};

}  // namespace webrtc_qos
