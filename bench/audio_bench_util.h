#pragma once
// Pieces shared by the audio device benchmarks: a transport that does nothing
// but count recorded frames and, on request, a counter of heap allocations.
#include <cstddef>
#include <cstdint>

#include "audio/device/audio_device_buffer.h"

// Define LUMEN_BENCH_COUNT_ALLOCATIONS before including this header in one
// source file of a benchmark binary to replace operator new/delete with ones
// that count allocations into g_allocations.
#ifdef LUMEN_BENCH_COUNT_ALLOCATIONS
#include <cstdlib>
#include <new>

namespace {
// Allocations of this thread only: the device buffer's statistics queue
// allocates on its own thread.
thread_local int64_t g_allocations = 0;

__attribute__((noinline)) void* CountedAllocate(size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return CountedAllocate(n); }
void* operator new[](size_t n) { return CountedAllocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif  // LUMEN_BENCH_COUNT_ALLOCATIONS

namespace webrtc {

// Takes every recorded frame, counting it in `frames`, and leaves playout data
// as it is (the buffer keeps what the transport left in it).
template <typename Counter>
class BasicNoOpTransport : public AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t,
                                  int32_t, uint32_t, bool, uint32_t&) override {
    ++frames;
    return 0;
  }
  AudioFrame* GetRecordedAudioFrame() override { return nullptr; }
  int32_t AudioTransportReserved1() override { return 0; }
  int32_t AudioTransportReserved2() override { return 0; }
  int32_t AudioTransportReserved3() override { return 0; }
  int32_t NeedMorePlayData(size_t n, size_t, size_t, uint32_t, void*, size_t& n_out, int64_t*,
                           int64_t*) override {
    n_out = n;
    return 0;
  }
  void AudioTransportReserved4() override {}
  void AudioTransportReserved5() override {}
  Counter frames{0};
};

using NoOpTransport = BasicNoOpTransport<int64_t>;

}  // namespace webrtc
