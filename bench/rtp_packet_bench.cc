// The packet path: building a packet to send, scanning a key frame for NAL
// units, and removing and adding emulation prevention.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/rtc_base/buffer.h"
#include "foundation/rtc_base/random.h"
#include "realtime/call/h264_common.h"
#include "realtime/rtp_rtcp/rtp_header_extension_map.h"
#include "realtime/rtp_rtcp/rtp_packet.h"

namespace {
// Atomic because operator new can be called from any thread. The total keeps growing, so a
// benchmark has to compare two readings.
std::atomic<int64_t> g_allocations{0};
}  // namespace

// Counts every allocation of the process (the replaced global new pairs
// with the replaced delete; GCC cannot see that).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for lack of memory and throw; asking for one
  // byte gives a zero-size new a valid pointer.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form needs replacing too, as the compiler may call either one, and memory from malloc
// has to go back through free.
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace webrtc_qos {
namespace {

void BM_BuildPacketToSend(benchmark::State& state) {
  RtpHeaderExtensionMap map;
  map.RegisterByType(1, kRtpExtensionTransmissionTimeOffset);
  map.RegisterByType(2, kRtpExtensionAbsoluteSendTime);
  map.RegisterByType(3, kRtpExtensionTransportSequenceNumber);
  map.RegisterByType(4, kRtpExtensionVideoRotation);
  map.RegisterByType(5, kRtpExtensionPictureId);
  std::vector<uint8_t> media(1200, 0x42);
  RtpPictureId picture;
  picture.picid = 7;
  picture.has_real_sn = 1;
  uint16_t seq = 0;
  int64_t packets = 0;
  // Read after the map, media and picture are set up, so that their allocations stay out of the
  // count.
  const int64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    RtpPacketToSend packet(&map, 4);
    packet.SetPayloadType(96);
    packet.SetSequenceNumber(seq);
    packet.SetTimestamp(seq * 3000u);
    packet.SetSsrc(0x12345678);
    packet.SetExtension<TransmissionOffset>(900);
    packet.SetExtension<AbsoluteSendTime>(AbsoluteSendTime::MsTo24Bits(seq));
    packet.SetExtension<TransportSequenceNumber>(seq);
    packet.SetExtension<VideoOrientation>(0);
    // The increment waits until the last use, so the header, the transport sequence number and
    // real_sn of one packet agree. After 65535 the counter wraps to 0.
    picture.real_sn = seq++;
    packet.SetExtension<PictureIdForFecH264>(picture, 4u);
    uint8_t* payload = packet.AllocatePayload(media.size());
    std::memcpy(payload, media.data(), media.size());
    packet.SetMarker(true);
    benchmark::DoNotOptimize(packet.data());
    ++packets;
  }
  // An average over the loop: 3000 allocations for 1000 packets would show as 3.
  state.counters["allocations_per_packet"] =
      static_cast<double>(g_allocations.load() - allocations_before) /
      static_cast<double>(packets);
}
BENCHMARK(BM_BuildPacketToSend);

// The fixed seed gives each run the same bytes to scan. Start codes go in at 0, 65536, 131072 and
// so on, 32 of them in a 2 MiB frame. `size` must be at least 5, because frame[4] is written
// without a check.
std::vector<uint8_t> KeyFrame(size_t size) {
  webrtc::Random random(0x5EED);
  std::vector<uint8_t> frame(size);
  for (uint8_t& b : frame) b = static_cast<uint8_t>(random.Rand());
  const uint8_t start[] = {0, 0, 0, 1};
  // A parameter-set pair and slices every 64 KiB, as an encoder writes them.
  for (size_t at = 0; at + 4 < size; at += 65536) std::memcpy(&frame[at], start, 4);
  // The low five bits of 0x65 are 5, the H.264 type of an IDR slice, so the first unit reads as a
  // key frame's.
  frame[4] = 0x65;
  return frame;
}

void BM_FindNaluIndices(benchmark::State& state) {
  const std::vector<uint8_t> frame = KeyFrame(2 * 1024 * 1024);
  for (auto _ : state) {
    // The returned vector is built and freed in each pass, so its allocation is part of the
    // measured time.
    auto units = H264::FindNaluIndices(frame.data(), frame.size());
    benchmark::DoNotOptimize(units.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_FindNaluIndices);

void BM_ParseRbsp(benchmark::State& state) {
  std::vector<uint8_t> data = KeyFrame(1024 * 1024);
  // Plants 00 00 03 at 1000, 1997, 2994 and so on, 1051 places in 1 MiB, so the parser has
  // emulation prevention bytes to remove. The bound keeps all three writes inside the buffer.
  for (size_t i = 1000; i + 3 < data.size(); i += 997) {
    data[i] = 0;
    data[i + 1] = 0;
    data[i + 2] = 3;
  }
  for (auto _ : state) {
    auto out = H264::ParseRbsp(data.data(), data.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_ParseRbsp);

void BM_WriteRbsp(benchmark::State& state) {
  std::vector<uint8_t> data = KeyFrame(1024 * 1024);
  // Here the planted bytes are 00 00 01, a sequence that may not appear in a NAL unit's payload;
  // the writer has to break it up as 00 00 03 01.
  for (size_t i = 1000; i + 3 < data.size(); i += 997) {
    data[i] = 0;
    data[i + 1] = 0;
    data[i + 2] = 1;
  }
  rtc::BufferT<uint8_t> out;
  for (auto _ : state) {
    // Empties the buffer but keeps its capacity, so later passes reuse the memory instead of
    // measuring its growth.
    out.SetSize(0);
    H264::WriteRbsp(data.data(), data.size(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_WriteRbsp);

}  // namespace
}  // namespace webrtc_qos
