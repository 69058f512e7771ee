// The pacer driven by arbitrary operations: insertions with any SSRC, number,
// size, frame type, layer and flags (as the senders pass on what callers
// and peers gave them), drop and clean requests, rate and window changes and
// ticks. Queue counts stay consistent and the queues drain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/pacing/paced_sender.h"
#include "realtime/qos/qos_config.h"

namespace {

using namespace webrtc_qos;

class CountingSender : public PacedSender::PacketSender {
 public:
  bool TimeToSendPacket(uint32_t, uint16_t, int64_t, bool, const PacingInfo&) override {
    // The counter is raised before the test, so calls 7, 14 and so on are refused and those
    // packets stay queued for a later tick.
    return (++calls % 7) != 0;  // refuses now and then
  }
  size_t TimeToSendPadding(size_t bytes, const PacingInfo&) override { return bytes / 2; }
  uint64_t calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  // Reads past the end give 0, so an operation cut short by the end of input still completes with
  // zero arguments.
  auto byte = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  auto& switches = DoveZodeveZuzozi::qos_config;
  // The switches outlive this call, so they are saved here and put back at the end; otherwise one
  // input would change how the next one runs.
  const int32_t saved_bbr = switches.enable_bbr.load();
  const bool saved_no_dup = switches.enable_pace_sender_no_dup.load();
  const bool saved_drop_t = switches.enable_pace_sender_drop_t.load();
  const uint8_t flags = byte();
  // A clear bit selects BBR mode, so an empty input runs with BBR on and the other two switches
  // off.
  switches.enable_bbr = (flags & 1) ? 0 : 1;
  switches.enable_pace_sender_no_dup = (flags & 2) != 0;
  switches.enable_pace_sender_drop_t = (flags & 4) != 0;
  {
    webrtc::SimulatedClock clock(int64_t{1000} * 1000 * 1000);
    QosEngineConfig config;
    config.network_ok = (flags & 8) != 0;
    config.g_zidu_is_pub_stream_have_screen = (flags & 16) != 0;
    CountingSender sender;
    PacedSender pacer(&clock, &sender, nullptr, &config);
    pacer.SetPacingRates(1'000'000, 100'000);
    while (pos < size) {
      const uint8_t op = byte();
      // Bits 0x10 and 0x20 are multiples of 8 and leave the choice alone: op 0x13 is 19, which
      // gives case 3 with the screen flag set.
      switch (op % 8) {
        case 0:
        case 1:
        case 2: {
          const uint32_t ssrc = byte() % 4;
          const uint16_t seq = static_cast<uint16_t>(byte() << 8 | byte());
          const uint64_t bytes = uint64_t{byte()} * 8;
          const uint8_t kind = byte();
          // The signed cast yields -128 to 127, so negative and oversized layer numbers are tried
          // too.
          const int32_t tid = static_cast<int8_t>(byte());
          if (kind & 0x80) {
            pacer.InsertPacket(kind & 3, ssrc, seq, (kind & 0x40) ? -1 : byte(), bytes,
                               (kind & 0x20) != 0);
          } else {
            // kind % 6 includes frame type 0, which BBR mode refuses, so an insertion does not
            // necessarily add a packet.
            pacer.InsertPacket(kind & 3, ssrc, seq, (kind & 0x40) ? -1 : byte(), bytes,
                               (kind & 0x20) != 0, byte() % 3, kind % 6, {tid, (kind & 8) != 0},
                               (kind & 0x10) != 0, (kind & 4) != 0);
          }
          break;
        }
        case 3:
          pacer.RequestTemporalLayerDrop((op & 0x10) != 0, static_cast<int8_t>(byte()));
          break;
        case 4:
          if (op & 0x10) {
            pacer.CleanPacedAllVideoBuffer();
          } else {
            // Window and outstanding count both range from 0 to 25500, so the window may be left
            // full; that is why it is removed before the final drain.
            pacer.SetCongestionWindow((op & 0x20) ? -1 : int64_t{byte()} * 100);
            pacer.UpdateOutstandingData(int64_t{byte()} * 100);
          }
          break;
        case 5:
          pacer.SetPacingRates(uint32_t{byte()} * 8000, uint32_t{byte()} * 1000);
          break;
        case 6: {
          const PacedSender::Stats stats = pacer.GetStats();
          PacedSender::StatsToString(stats);
          if (stats.video_bytes_queued < 0 || stats.screen_frames_queued != 0) abort();
          break;
        }
        default:
          clock.AdvanceTimeMicroseconds(int64_t{byte()} * 100);
          pacer.Process();
          break;
      }
    }
    // With room, everything queued leaves.
    pacer.SetCongestionWindow(-1);
    // 100 Mbps is 62500 bytes per 5 ms tick, and 200 ticks leave room to retry refused packets.
    pacer.SetPacingRates(100'000'000, 0);
    for (int i = 0; i < 200 && pacer.QueueSizePackets() > 0; ++i) {
      clock.AdvanceTimeMilliseconds(5);
      pacer.Process();
    }
    if (pacer.QueueSizePackets() != 0) abort();
  }
  switches.enable_bbr = saved_bbr;
  switches.enable_pace_sender_no_dup = saved_no_dup;
  switches.enable_pace_sender_drop_t = saved_drop_t;
  return 0;
}
