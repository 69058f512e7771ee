// Received RTCP through the receiver: the input is a run of datagrams, each
// with a two-byte big-endian length; the clock moves 10 ms between them.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/rtp_rtcp/rtcp_receiver.h"
#include "realtime/rtp_rtcp/rtcp_test_peers_for_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace webrtc_qos;
  webrtc::SimulatedClock clock(1'700'000'000'000'000);
  QosEngineConfig config;
  testing::RecordingPeer peer;
  peer.nack_timeout = size % 2 == 1;
  RTCPReceiver receiver(&clock, false, peer.AllObservers(), &peer, &config);
  receiver.SetLocalSsrcs(0x1111, {0x1111, 0x1112});
  receiver.SetRemoteSsrc(0x2222);
  receiver.SetXrRttEnabled(true);
  receiver.SetStatisticsObserver(&peer);
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t length = std::min<size_t>(size - pos - 2, size_t{data[pos]} << 8 | data[pos + 1]);
    pos += 2;
    receiver.OnIncomingRtcp(data + pos, length);
    pos += length;
    clock.AdvanceTimeMilliseconds(10);
    peer.Take();
    // State per remote SSRC stays within its bound (two local sources).
    const RTCPReceiver::RemoteStateSizes sizes = receiver.remote_state_sizes();
    if (sizes.remote_ssrcs > RTCPReceiver::kMaxRemoteSsrcs ||
        sizes.tmmbr_peers > sizes.remote_ssrcs || sizes.fir_records > sizes.remote_ssrcs ||
        sizes.cnames > sizes.remote_ssrcs || sizes.report_blocks > 2 * sizes.remote_ssrcs) {
      __builtin_trap();
    }
  }
  clock.AdvanceTimeMilliseconds(30000);
  receiver.ExpireTmmbr();
  receiver.RecomputeTmmbr();
  receiver.ReceiverReportTimedOut(1000);
  int64_t rtt = 0;
  receiver.GetRtt(0x2222, &rtt, &rtt, &rtt, &rtt);
  bool owner = false;
  receiver.GetTmmbnBoundingSet(&owner);
  return 0;
}
