// The QoS plugin's RTP egress: a 1200-byte packet copied into a new buffer
// (as the adapter hands each packet over), OnSendRtp, the post through the
// dispatcher to a transport handling it on the poster's thread, and the
// message's release. Reports the 99th percentile of one send.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "realtime/qos/qos_plugin.h"
#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/plugin.h"

namespace {

class QosBenchTransport : public mirel::Plugin {
 public:
  QosBenchTransport() {
    SetName("QosBenchTransport");
    mirel::Dispatcher::Instance().RegPlugin(this, "", mirel::kPluginNoThread, 0);
  }
  ~QosBenchTransport() override { mirel::Dispatcher::Instance().UnregPlugin(this); }
  void OnProcessMsg(mirel::Msg* msg) override {
    bytes += static_cast<mirel::ByteDataMsg*>(msg)->buffer->size();
  }
  uint64_t bytes = 0;
};

void BM_QosPluginSendRtp(benchmark::State& state) {
  const int32_t previous_level = mirel::NetsdkLogger::Instance().min_level();
  mirel::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, mirel::kNetsdkLogError, true);
  QosBenchTransport transport;
  mirel::QosPlugin plugin({}, 0, nullptr);
  plugin.SetBufferDataProcessor(transport.addr());
  uint8_t packet[1200];
  std::memset(packet, 0x5A, sizeof packet);
  std::vector<int64_t> samples;
  samples.reserve(1 << 22);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto* copy = static_cast<uint8_t*>(std::malloc(sizeof packet));
    std::memcpy(copy, packet, sizeof packet);
    const bool sent = plugin.OnSendRtp(avbase::Buffer::CreateOwned(copy, sizeof packet));
    benchmark::DoNotOptimize(sent);
    const auto end = std::chrono::steady_clock::now();
    if (samples.size() < samples.capacity()) {
      samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (!samples.empty()) {
    const size_t at = samples.size() * 99 / 100;
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
    state.counters["p99_ns"] = static_cast<double>(samples[at]);
  }
  if (transport.bytes == 0) state.SkipWithError("nothing reached the transport");
  mirel::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, previous_level, true);
}
BENCHMARK(BM_QosPluginSendRtp);

}  // namespace
