// Packetising: a 200 KB key frame into FU-A packets, large delta frames for
// throughput, and the SPS rewrite on its own.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "realtime/rtp_rtcp/rtp_format.h"
#include "video/h264_bitstream/h264_test_util.h"
#include "video/h264_bitstream/qos_sps_vui_rewriter.h"

namespace {
// Builds synthetic H.264 frames in memory, cuts them into RTP payloads and reports throughput,
// packet counts and heap allocations; SPS rewriting is timed separately. MakeFrame joins NAL units
// with start codes and records where each one lies, and RunFrames packetizes one such finished
// frame again in each iteration, so building it is not timed. The replaced operator new feeds a
// process-wide counter, and RunFrames takes its difference around the loop.
std::atomic<int64_t> g_allocations{0};
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// malloc(0) may return null, which would be mistaken for exhaustion here, so a zero size asks for
// one byte.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace webrtc_qos {
namespace {

struct Frame {
  std::vector<uint8_t> bytes;
  RTPFragmentationHeader fragmentation;
};

std::vector<uint8_t> Sps() {
  webrtc::testing_util::SpsSpec s;
  s.profile = 100;
  s.vui = true;
  s.timing = true;
  s.max_num_ref_frames = 3;
  // 0x67 is the NAL header (type 7, SPS). BM_SpsRewrite relies on it being exactly one byte: it
  // copies byte 0 and parses from byte 1.
  std::vector<uint8_t> nal{0x67};
  const auto payload = webrtc::testing_util::SpsPayload(s);
  nal.insert(nal.end(), payload.begin(), payload.end());
  return nal;
}

Frame MakeFrame(bool key, const std::vector<size_t>& slice_sizes) {
  std::vector<std::vector<uint8_t>> nals;
  if (key) {
    nals.push_back(Sps());
    nals.push_back({0x68, 0xce, 0x3c, 0x80});
  }
  // The fixed seed gives the same slice bytes in each run, so results can be compared.
  uint32_t x = 12345;
  for (size_t size : slice_sizes) {
    std::vector<uint8_t> nal(size);
    // The low five bits give the NAL type: 5 (IDR slice) for 0x65, 1 (non-IDR slice) for 0x41.
    // Each size must be at least 1 for this write.
    nal[0] = key ? 0x65 : 0x41;
    for (size_t i = 1; i < size; ++i) {
      x = x * 1103515245 + 12345;
      // The low bits of such a generator repeat after short periods, so bits 16 to 23 are used.
      nal[i] = static_cast<uint8_t>(x >> 16);
    }
    nals.push_back(std::move(nal));
  }
  Frame f;
  f.fragmentation.VerifyAndAllocateFragmentationHeader(nals.size());
  for (size_t i = 0; i < nals.size(); ++i) {
    f.bytes.insert(f.bytes.end(), {0, 0, 0, 1});
    // Taken after the start code is appended, so the offset points at the NAL header: the first
    // NAL is at 4, and after a 262144-byte slice the next is at 262152.
    f.fragmentation.fragmentationOffset[i] = f.bytes.size();
    f.fragmentation.fragmentationLength[i] = nals[i].size();
    f.bytes.insert(f.bytes.end(), nals[i].begin(), nals[i].end());
  }
  return f;
}

void RunFrames(benchmark::State& state, const Frame& frame) {
  RTPVideoTypeHeader header;
  RtpPacketToSend packet;
  packet.AllocatePayload(1200);  // the packet's buffer exists before the loop
  int64_t packets = 0;
  int64_t payload_bytes = 0;
  int64_t frames = 0;
  const int64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    // Created anew for each frame, so its set-up is part of both the time and allocs_per_frame.
    auto packetizer = RtpPacketizer::Create(kRtpVideoH264, 1200, 0, &header, kVideoFrameKey);
    const size_t count = packetizer->SetPayloadData(frame.bytes.data(), frame.bytes.size(),
                                                    &frame.fragmentation);
    for (size_t i = 0; i < count; ++i) {
      packetizer->NextPacket(&packet);
      payload_bytes += static_cast<int64_t>(packet.payload_size());
    }
    benchmark::DoNotOptimize(packet.data());
    packets += static_cast<int64_t>(count);
    ++frames;
  }
  const double allocations = static_cast<double>(g_allocations.load() - allocations_before);
  state.SetBytesProcessed(payload_bytes);
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["packets_per_frame"] = static_cast<double>(packets) / frames;
  state.counters["allocs_per_frame"] = allocations / frames;
}

// A 200 KB IDR with SPS and PPS: about 170 FU-A packets.
void BM_PacketizeKeyFrame200KB(benchmark::State& state) {
  RunFrames(state, MakeFrame(true, {200 * 1024}));
}
BENCHMARK(BM_PacketizeKeyFrame200KB);

// Large delta frames of four slices: throughput of the copy into packets.
void BM_PacketizeDeltaFrame1MB(benchmark::State& state) {
  RunFrames(state, MakeFrame(false, {256 * 1024, 256 * 1024, 256 * 1024, 256 * 1024}));
}
BENCHMARK(BM_PacketizeDeltaFrame1MB);

// Small slices that aggregate: the STAP-A path.
void BM_PacketizeSmallSlices(benchmark::State& state) {
  // Each aggregated slice costs 120 bytes plus a 2-byte length, after one STAP-A header byte: nine
  // take 1099 bytes, while ten would take 1221 and exceed the 1200 limit.
  RunFrames(state, MakeFrame(false, std::vector<size_t>(64, 120)));
}
BENCHMARK(BM_PacketizeSmallSlices);

void BM_SpsRewrite(benchmark::State& state) {
  const std::vector<uint8_t> sps = Sps();
  for (auto _ : state) {
    rtc::Buffer out;
    out.AppendData(sps.data(), 1);
    std::optional<SpsParser::ParsedSps> parsed;
    benchmark::DoNotOptimize(
        SpsVuiRewriter::ParseAndRewriteSps(sps.data() + 1, sps.size() - 1, &parsed, &out));
  }
}
BENCHMARK(BM_SpsRewrite);

}  // namespace
}  // namespace webrtc_qos

BENCHMARK_MAIN();
