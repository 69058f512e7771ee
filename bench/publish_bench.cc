// Packet path of the RTMP publisher: FLV/RTMP framing and sending.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "publish/rtmp_client.h"
#include "publish/rtmp_pusher.h"

namespace {

void BM_SeiRecord(benchmark::State& state) {
  std::vector<uint8_t> data(state.range(0));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 5 == 0 ? 0 : i);
  for (auto _ : state) {
    auto rec = avcore::RtmpPusher::BuildSeiRecord(data.data(), static_cast<int>(data.size()), false);
    benchmark::DoNotOptimize(rec.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SeiRecord)->Arg(100)->Arg(4000);

// One video message of the given size chunked and written to a local socket
// whose other end a thread drains.
void BM_SendVideoMessage(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<char> buf(1 << 16);
    while (read(fds[1], buf.data(), buf.size()) > 0) {
    }
  });
  avcore::rtmp::RTMP r;
  avcore::rtmp::RTMP_Init(&r);
  r.m_sb.sb_socket = fds[0];
  r.m_stream_id = 1;
  avcore::rtmp::RTMPPacket packet;
  packet.m_nChannel = 4;
  packet.m_packetType = 9;
  packet.m_nInfoField2 = 1;
  packet.m_body.assign(state.range(0), 0x55);
  packet.m_nBodySize = static_cast<uint32_t>(state.range(0));
  uint32_t ts = 0;
  for (auto _ : state) {
    packet.m_headerType = avcore::rtmp::RTMP_PACKET_SIZE_LARGE;
    packet.m_nTimeStamp = ts += 33;
    if (!avcore::rtmp::RTMP_SendPacket(&r, &packet, 0)) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  shutdown(fds[0], SHUT_RDWR);
  drain.join();
  close(fds[0]);
  close(fds[1]);
  r.m_sb.sb_socket = -1;
}
BENCHMARK(BM_SendVideoMessage)->Arg(1500)->Arg(30000)->Arg(200000);

}  // namespace
