// The packet history on a full ring of 9600 slots, and one packet through
// the RTP sender's pacer path (hand-off, then the pacer's callback).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "foundation/rtc_base/clock.h"
#include "realtime/call/qos_engine_config.h"
#include "realtime/rtp_rtcp/rtp_packet_history.h"
#include "realtime/rtp_rtcp/rtp_sender.h"

#include <malloc.h>

namespace {
std::atomic<int64_t> g_allocations{0};
std::atomic<int64_t> g_live_bytes{0};  // usable bytes of the blocks in use
}  // namespace

// Counts every allocation of the process (the replaced global new pairs
// with the replaced delete; GCC cannot see that).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) {
    g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace webrtc_qos {
namespace {

constexpr size_t kSlots = RtpPacketHistory::kMaxCapacity;
constexpr size_t kPacketCapacity = 1460;

std::unique_ptr<RtpPacketToSend> Packet(uint16_t seq, size_t payload_size) {
  auto packet = std::make_unique<RtpPacketToSend>(nullptr, kPacketCapacity, 4);
  packet->SetSequenceNumber(seq);
  packet->SetSsrc(1);
  packet->SetPayloadSize(payload_size);
  return packet;
}

// A full ring of sent packets, numbered from 0 in steps of `step`.
struct FullRing {
  explicit FullRing(uint16_t step = 1, bool larger_when_older = false)
      : clock(int64_t{100000} * 1000), history(&clock, &config) {
    clock.AdvanceTimeMilliseconds(1);
    history.SetStorePacketsStatus(true, kSlots);
    for (size_t i = 0; i < kSlots; ++i) {
      const size_t payload = larger_when_older ? 1200 - i / 10 : 1000;
      history.PutRtpPacket(Packet(static_cast<uint16_t>(i * step), payload), 1, true);
      history.GetPacketAndSetSendTime(static_cast<uint16_t>(i * step), 0, false, false);
    }
    next_seq = static_cast<uint16_t>(kSlots * step);
  }
  webrtc::SimulatedClock clock;
  QosEngineConfig config;
  RtpPacketHistory history;
  uint16_t next_seq = 0;
};

// A packet built as the sender builds it: in a packet the history released
// when there is one.
std::unique_ptr<RtpPacketToSend> ReusedPacket(RtpPacketHistory* history, uint16_t seq,
                                              size_t payload_size) {
  std::unique_ptr<RtpPacketToSend> packet = history->TakeRecycledPacket();
  if (!packet) return Packet(seq, payload_size);
  packet->Reinitialize(nullptr, 4);
  packet->SetSequenceNumber(seq);
  packet->SetSsrc(1);
  packet->SetPayloadSize(payload_size);
  return packet;
}

// Put into a full ring as the sender does it: each put releases the
// overwritten packet to the history's reuse list and the sender takes it
// back for its next packet. Timed: the put and the take; the rebuilding of
// the taken packets happens between batches, untimed.
void BM_HistoryPut(benchmark::State& state) {
  FullRing ring;
  constexpr size_t kBatch = 1024;
  std::vector<std::unique_ptr<RtpPacketToSend>> batch(kBatch);
  std::vector<std::unique_ptr<RtpPacketToSend>> taken(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < kBatch; ++i) {
      batch[i] = taken[i] ? std::move(taken[i]) : Packet(0, 1000);
      batch[i]->Reinitialize(nullptr, 4);
      batch[i]->SetSequenceNumber(ring.next_seq++);
      batch[i]->SetSsrc(1);
      batch[i]->SetPayloadSize(1000);
    }
    state.ResumeTiming();
    for (size_t i = 0; i < kBatch; ++i) {
      ring.history.PutRtpPacket(std::move(batch[i]), 1, true);
      taken[i] = ring.history.TakeRecycledPacket();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_HistoryPut);

// The same in batches of 1024 packets built beforehand: the history can keep
// only a few released packets, so most puts end by destroying the
// overwritten packet (after the lock).
void BM_HistoryPutFreshPackets(benchmark::State& state) {
  FullRing ring;
  constexpr size_t kBatch = 1024;
  std::vector<std::unique_ptr<RtpPacketToSend>> batch(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < kBatch; ++i) batch[i] = Packet(ring.next_seq++, 1000);
    state.ResumeTiming();
    for (size_t i = 0; i < kBatch; ++i) ring.history.PutRtpPacket(std::move(batch[i]), 1, true);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_HistoryPutFreshPackets);

// Build and put together, the whole cost per packet of the sender's side.
void BM_HistoryBuildAndPut(benchmark::State& state) {
  FullRing ring;
  const int64_t allocations = g_allocations.load();
  for (auto _ : state) {
    ring.history.PutRtpPacket(ReusedPacket(&ring.history, ring.next_seq++, 1000), 1, true);
  }
  state.counters["allocs_per_packet"] = static_cast<double>(g_allocations.load() - allocations) /
                                        static_cast<double>(state.iterations());
}
BENCHMARK(BM_HistoryBuildAndPut);

void BM_HistoryGetInOrder(benchmark::State& state) {
  FullRing ring;
  uint16_t seq = 0;
  const int64_t allocations = g_allocations.load();
  for (auto _ : state) {
    auto packet = ring.history.GetPacketAndSetSendTime(seq, 0, false, false);
    benchmark::DoNotOptimize(packet);
    seq = static_cast<uint16_t>((seq + 1) % kSlots);
  }
  state.counters["allocs_per_get"] = static_cast<double>(g_allocations.load() - allocations) /
                                     static_cast<double>(state.iterations());
}
BENCHMARK(BM_HistoryGetInOrder);

// The form the pacer's callback uses: a copy into a kept packet object.
void BM_HistoryGetInOrderInto(benchmark::State& state) {
  FullRing ring;
  RtpPacketToSend packet;
  uint16_t seq = 0;
  const int64_t allocations = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring.history.GetPacketAndSetSendTime(seq, 0, false, false, &packet));
    seq = static_cast<uint16_t>((seq + 1) % kSlots);
  }
  state.counters["allocs_per_get"] = static_cast<double>(g_allocations.load() - allocations) /
                                     static_cast<double>(state.iterations());
}
BENCHMARK(BM_HistoryGetInOrderInto);

void BM_HistoryGetMiss(benchmark::State& state) {
  FullRing ring;
  const uint16_t missing = static_cast<uint16_t>(kSlots + 5000);
  for (auto _ : state) {
    auto packet = ring.history.GetPacketAndSetSendTime(missing, 0, false, false);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_HistoryGetMiss)->Unit(benchmark::kMicrosecond);

// Ten passes over the whole ring choosing every packet each time: nothing has
// arrived, everything is inside the window and nothing was padded before.
void BM_MediaPaddingWorstCase(benchmark::State& state) {
  std::vector<uint16_t> out;
  out.reserve(kSlots * 10);
  for (auto _ : state) {
    state.PauseTiming();
    auto ring = std::make_unique<FullRing>();
    out.clear();
    state.ResumeTiming();
    benchmark::DoNotOptimize(ring->history.GetBestMediaPaddingSN(&out, 100000000, 1000));
    state.PauseTiming();
    ring.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(out.size());
}
BENCHMARK(BM_MediaPaddingWorstCase)->Iterations(40)->Unit(benchmark::kMicrosecond);

// The same ring once every packet was chosen ten times: one walk finds that
// no pass can choose anything.
void BM_MediaPaddingSaturated(benchmark::State& state) {
  FullRing ring;
  std::vector<uint16_t> out;
  out.reserve(kSlots * 10);
  ring.history.GetBestMediaPaddingSN(&out, 100000000, 1000);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(ring.history.GetBestMediaPaddingSN(&out, 100000000, 1000));
  }
}
BENCHMARK(BM_MediaPaddingSaturated)->Unit(benchmark::kMicrosecond);

// Numbers three apart keep the newest far enough ahead of the cached packet
// that every call walks the whole ring again; older packets are larger.
void BM_BestFittingPacketsRefresh(benchmark::State& state) {
  FullRing ring(3, /*larger_when_older=*/true);
  std::vector<std::unique_ptr<RtpPacketToSend>> out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(ring.history.GetBestFittingPackets(1000, &out));
  }
}
BENCHMARK(BM_BestFittingPacketsRefresh)->Unit(benchmark::kMicrosecond);

class NoOpTransport : public Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
};

class NoOpPacer : public RtpPacketSender {
 public:
  void InsertPacket(int32_t, uint32_t, uint16_t, int64_t, uint64_t, bool) override {}
  void InsertPacket(int32_t, uint32_t, uint16_t, int64_t, uint64_t, bool, int64_t, uint32_t,
                    PacedLayerInfo, bool, bool) override {}
  void CleanPacedAllVideoBuffer(bool) override {}
  void RequestTemporalLayerDrop(bool, int32_t) override {}
  int64_t AudioRetransmissionQueueMs() const override { return 0; }
  int64_t VideoRetransmissionQueueMs() const override { return 0; }
  int64_t ScreenRetransmissionQueueMs() const override { return 0; }
  int64_t AudioQueueMs() const override { return 0; }
  int64_t AudioOldestWaitMs() const override { return 0; }
  int64_t VideoQueueMs() const override { return 0; }
  int64_t VideoOldestWaitMs() const override { return 0; }
  int64_t ScreenQueueMs() const override { return 0; }
  int64_t ScreenOldestWaitMs() const override { return 0; }
  void LastCleanTimeMs(int64_t*, int64_t*) const override {}
};

class Allocator : public TransportSequenceNumberAllocator {
 public:
  uint16_t AllocateSequenceNumber() override { return next_++; }

 private:
  uint16_t next_ = 0;
};

// Heap bytes held by one stream's sender with a full ring of packets of the
// largest size (1460 bytes, as the module sets it).
void BM_SenderFootprint(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    webrtc::SimulatedClock clock(int64_t{100000} * 1000);
    QosEngineConfig config;
    NoOpTransport transport;
    Allocator allocator;
    const int64_t before = g_live_bytes.load();
    {
      RtpSenderConfig sender_config;
      sender_config.audio = true;
      sender_config.clock = &clock;
      sender_config.outgoing_transport = &transport;
      sender_config.transport_sequence_number_allocator = &allocator;
      sender_config.engine_config = &config;
      RTPSender sender(sender_config);
      sender.SetSSRC(7);
      sender.SetMaxRtpPacketSize(1460);
      sender.RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, 3);
      sender.RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, 5);
      sender.SetStorePacketsStatus(true, kSlots);
      for (size_t i = 0; i < kSlots; ++i) {
        auto packet = sender.AllocatePacket();
        packet->SetPayloadType(96);
        packet->SetPayloadSize(1000);
        sender.AssignSequenceNumber(packet.get());
        sender.SendToNetwork(std::move(packet), kAllowRetransmission, kVideoPriority);
      }
      bytes = g_live_bytes.load() - before;
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_slot"] = static_cast<double>(bytes) / kSlots;
}
BENCHMARK(BM_SenderFootprint)->Iterations(3)->Unit(benchmark::kMillisecond);

// The ring reached 9600 slots the way it does in service: from 600, growing
// over packets the pacer has not sent.
void BM_SenderFootprintGrown(benchmark::State& state) {
  int64_t bytes = 0;
  size_t capacity = 0;
  for (auto _ : state) {
    webrtc::SimulatedClock clock(int64_t{100000} * 1000);
    QosEngineConfig config;
    NoOpTransport transport;
    NoOpPacer pacer;
    Allocator allocator;
    const int64_t before = g_live_bytes.load();
    {
      RtpSenderConfig sender_config;
      sender_config.audio = false;
      sender_config.clock = &clock;
      sender_config.outgoing_transport = &transport;
      sender_config.paced_sender = &pacer;
      sender_config.transport_sequence_number_allocator = &allocator;
      sender_config.engine_config = &config;
      RTPSender sender(sender_config);
      sender.SetSSRC(7);
      sender.SetMaxRtpPacketSize(1460);
      sender.RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, 3);
      sender.RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, 5);
      for (size_t i = 0; i < kSlots; ++i) {
        auto packet = sender.AllocatePacket();
        packet->SetPayloadType(96);
        packet->SetPayloadSize(1000);
        sender.AssignSequenceNumber(packet.get());
        sender.SendToNetwork(std::move(packet), kAllowRetransmission, kVideoPriority);
      }
      bytes = g_live_bytes.load() - before;
      capacity = sender.packet_history()->capacity();
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_slot"] = static_cast<double>(bytes) / kSlots;
  state.counters["slots"] = static_cast<double>(capacity);
}
BENCHMARK(BM_SenderFootprintGrown)->Iterations(3)->Unit(benchmark::kMillisecond);

// A packet built by AllocatePacket, numbered, handed to the pacer, then sent
// by the pacer's callback.
void BM_SendToNetworkAndTimeToSendPacket(benchmark::State& state) {
  webrtc::SimulatedClock clock(int64_t{100000} * 1000);
  QosEngineConfig config;
  NoOpTransport transport;
  NoOpPacer pacer;
  Allocator allocator;
  RtpSenderConfig sender_config;
  sender_config.audio = true;
  sender_config.clock = &clock;
  sender_config.outgoing_transport = &transport;
  sender_config.paced_sender = &pacer;
  sender_config.transport_sequence_number_allocator = &allocator;
  sender_config.engine_config = &config;
  RTPSender sender(sender_config);
  sender.SetSSRC(7);
  sender.SetMaxRtpPacketSize(1200);
  sender.RegisterRtpHeaderExtension(kRtpExtensionAbsoluteSendTime, 3);
  sender.RegisterRtpHeaderExtension(kRtpExtensionTransportSequenceNumber, 5);
  sender.SetStorePacketsStatus(true, kSlots);
  const int64_t allocations = g_allocations.load();
  uint32_t timestamp = 0;
  for (auto _ : state) {
    auto packet = sender.AllocatePacket();
    packet->SetPayloadType(96);
    packet->SetTimestamp(timestamp += 3000);
    packet->SetPayloadSize(1000);
    sender.AssignSequenceNumber(packet.get());
    const uint16_t seq = packet->SequenceNumber();
    sender.SendToNetwork(std::move(packet), kAllowRetransmission, kVideoPriority);
    sender.TimeToSendPacket(7, seq, 0, false, PacingInfo());
  }
  state.counters["allocs_per_packet"] = static_cast<double>(g_allocations.load() - allocations) /
                                        static_cast<double>(state.iterations());
}
BENCHMARK(BM_SendToNetworkAndTimeToSendPacket);

}  // namespace
}  // namespace webrtc_qos
