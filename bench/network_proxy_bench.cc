// The real-time publisher's frame wrapping: length prefixes to start codes,
// and the whole SendVideo path up to the SDK's WriteFrame, for a 200 KB key
// frame (parameter sets and four slices).
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/media/packet.h"
#include "publish/network_proxy.h"

namespace {

// Both benchmarks work on the same synthetic key frame, made of units that each carry a 4-byte
// length prefix. The first converts the prefixes in place and restores them from an untouched copy
// before the next round. The second sends the frame through SendVideo on a proxy whose WriteFrame
// override ends the path, so no network is involved.
constexpr size_t kKeyFrameBytes = 200 * 1024;

// SPS, PPS and four slices filling `total` bytes; the prefix offsets.
std::vector<uint8_t> KeyFrame(size_t total, std::vector<size_t>* offsets) {
  std::vector<uint8_t> out;
  auto unit = [&](uint8_t header, size_t size) {
    offsets->push_back(out.size());
    // Writes the size as a big-endian 32-bit prefix: 24 becomes 00 00 00 18. The size counts the
    // header byte but not the prefix.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(size >> s));
    out.push_back(header);
    // Neighbouring filler bytes differ by 131 modulo 256, so two zero bytes never follow each
    // other and the payload cannot imitate a start code.
    for (size_t i = 1; i < size; ++i) out.push_back(static_cast<uint8_t>(i * 131 + 7));
  };
  unit(0x67, 24);
  unit(0x68, 6);
  // total must exceed the 38 bytes already written plus four prefixes, or the unsigned subtraction
  // wraps. For 204800 bytes each slice is 51186, and the last takes the rounding remainder and
  // becomes 51188.
  const size_t slice = (total - out.size() - 4 * 4) / 4;
  for (int i = 0; i < 3; ++i) unit(0x65, slice);
  unit(0x65, total - out.size() - 4);
  return out;
}

void BM_LengthPrefixToStartCodes(benchmark::State& state) {
  std::vector<size_t> offsets;
  const std::vector<uint8_t> original = KeyFrame(kKeyFrameBytes, &offsets);
  std::vector<uint8_t> buf = original;
  for (auto _ : state) {
    avcore::LengthPrefixToStartCodes(buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
    // The conversion overwrites the prefixes it reads, so the next round needs them back. Copying
    // these six prefixes, 24 bytes, is part of the measured time.
    for (size_t at : offsets) std::memcpy(buf.data() + at, original.data() + at, 4);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_LengthPrefixToStartCodes);

class NullCallback : public avcore::NetworkProxy::Callback {
 public:
  void OnConnectSuccess(const std::string&) override {}
  void OnPublishFailed(int) override {}
  void OnConnectionLost(int) override {}
  void OnConnectionFatal() override {}
  void OnRecoveredConnection() override {}
  void OnRequestIdr() override {}
  void OnBitrateUpdate(int) override {}
  void OnGetNetworkStats(const mirel::NetStats&, int) override {}
};

// A proxy whose frames stop at the SDK's door.
class DoorProxy : public avcore::NetworkProxy {
 public:
  // Feeds the proxy a publish result with stream 0 and code 0 directly, in place of one from the
  // SDK, before any frame is sent.
  explicit DoorProxy(Callback* cb) : NetworkProxy(cb) {
    mirel::StreamPubResult r;
    r.param.stream_id = 0;
    OnPublish(r, 0);
  }

 private:
  // Private here but still reached through the base class's virtual call. Returning 0 reports the
  // frame as accepted.
  int WriteFrame(int32_t, const std::string&, const rtc::scoped_refptr<mirel::Packet>& frame) override {
    benchmark::DoNotOptimize(frame->data());
    return 0;
  }
};

void BM_SendVideoKeyFrame(benchmark::State& state) {
  std::vector<size_t> offsets;
  const std::vector<uint8_t> bytes = KeyFrame(kKeyFrameBytes, &offsets);
  auto packet = std::make_shared<avcore::VideoPacket>(static_cast<int>(bytes.size()));
  std::memcpy(packet->data, bytes.data(), bytes.size());
  packet->frame_type = avcore::kPacketVideoKeyFrame;
  packet->width = 720;
  packet->height = 1280;
  NullCallback cb;
  DoorProxy proxy(&cb);
  int64_t pts = 0;
  for (auto _ : state) {
    // The same packet is sent each time, with only its pts moved on by 40, so building the frame
    // is not timed.
    packet->pts = pts;
    pts += 40;
    if (proxy.SendVideo(packet, nullptr, 0, nullptr, 0) != 0) state.SkipWithError("refused");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_SendVideoKeyFrame);

}  // namespace
