// Transport-wide feedback bytes from the network through the whole send-side
// congestion controller (adapter, BBR controller, control handler, pacer),
// mixed with sent packets, bound changes, ticks and clock steps in any order.
// Nothing may crash, and the windows applied to the pacer stay in bounds.
#include <cstddef>
#include <cstdint>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/engine_interfaces.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/congestion/feedback_fuzz_ops.h"
#include "realtime/congestion/send_side_congestion_controller.h"
#include "realtime/pacing/paced_sender.h"

namespace {

using namespace webrtc_qos;
using fuzz::Check;

class NullSender : public PacedPacketSender {
 public:
  bool TimeToSendPacket(uint32_t, uint16_t, int64_t, bool, const PacingInfo&) override { return true; }
  size_t TimeToSendPadding(size_t, const PacingInfo&) override { return 0; }
};

class NullObserver : public NetworkChangedObserver {
 public:
  void OnNetworkChanged(uint32_t, uint8_t, uint8_t, bool, int64_t, int64_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc::SimulatedClock clock(int64_t{1000000} * 1000);
  QosEngineConfig config;
  NullSender sender;
  NullObserver observer;
  SendSideCongestionControllerBbr cc(&clock, nullptr, &sender, 1000000, 50000, 5000000, &config, 4);
  cc.SetNetworkObserver(&observer);
  fuzz::FuzzBytes in{data, size};
  auto byte = [&in] { return in.Byte(); };
  uint16_t next_seq = 0;
  size_t recorded_bytes = 0;
  while (in.More()) {
    const uint8_t op = byte();
    switch (op & 7) {
      case 0:
      case 1:  // record and send packets
        recorded_bytes += fuzz::RecordAndSendPackets(
            in, op, clock, next_seq, [&](uint16_t seq, size_t length, const SentPacketNotice& notice) {
              cc.AddPacket(1, seq, length, PacingInfo());
              cc.OnSentPacket(notice);
            });
        break;
      case 2:  // raw feedback bytes
        if (auto feedback = fuzz::ReadFeedback(in)) cc.OnTransportFeedback(*feedback);
        break;
      case 3:
        clock.AdvanceTimeMilliseconds(int64_t{byte()} * 40);
        break;
      case 4:  // bounds from the engine
        switch ((op >> 3) & 3) {
          case 0:
            cc.SetBweBitrates(50000, 1000000, 5000000);
            break;
          case 1:
            cc.UpdateAllocationLimits(300000, (byte() << 16) | (byte() << 8));
            break;
          case 2:
            cc.OnRouteChange(NetworkRoute{28}, byte() << 12, 30000, byte() << 14);
            break;
          default:
            cc.SetEngineMode(op >> 5);
            break;
        }
        break;
      case 5:  // the sequence numbers jump
        next_seq = static_cast<uint16_t>(next_seq + (byte() << 8 | byte()));
        break;
      case 6:
        cc.Process();
        break;
      default:
        clock.AdvanceTimeMilliseconds(byte());
        break;
    }
    const SendSideCongestionControllerBbr::AppliedWindows w = cc.LastAppliedWindows();
    Check(w.congestion_window_bytes == 0 ||
          (w.congestion_window_bytes >= 200 && w.congestion_window_bytes <= 1250000));
    Check(w.pacing_bps <= 6000000);
    Check(cc.BytesInFlight() <= recorded_bytes);
  }
  cc.ClearNetworkObserver();
  return 0;
}
