// Rate counter, Exp-Golomb reading and the libyuv pass-throughs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/rtc_base/bit_buffer.h"
#include "foundation/rtc_base/rate_statistics.h"
#include "foundation/utils/video_helpers.h"

namespace {

// One Update and one Rate per packet, a packet per millisecond on average.
void BM_RateStatisticsUpdateAndRate(benchmark::State& state) {
  // The window is 1000 ms, and the scale of 8000 turns bytes per millisecond into bits per second.
  webrtc::RateStatistics stats(1000, 8000.0f);
  int64_t now = 0;
  uint64_t sink = 0;
  for (auto _ : state) {
    // From 0 the clock runs 2, 3, 4, 6, 7, 8: it never goes back, and one millisecond in four gets
    // no packet.
    now += (now & 3) == 0 ? 2 : 1;
    stats.Update(1200, now);
    // Rate may have no value while there is too little data; that counts as 0.
    sink += stats.Rate(now).value_or(0);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RateStatisticsUpdateAndRate);

// Codes of 1 to 31 leading zeros' worth of values, as in parameter sets.
void BM_ReadExponentialGolomb(benchmark::State& state) {
  constexpr int kCodes = 100000;
  // A value v takes 2n - 1 bits, where n is the bit length of v + 1. At n = 32 that is 63 bits,
  // which fits the 8 bytes allotted per code.
  std::vector<uint8_t> bytes(kCodes * 8);
  rtc::BitBufferWriter writer(bytes.data(), bytes.size());
  std::mt19937 rng(1);
  // The random shift of 0 to 31 varies the magnitude, so short codes are as well represented as
  // long ones. Unshifted values would nearly all give the longest codes.
  for (int i = 0; i < kCodes; ++i) writer.WriteExponentialGolomb(rng() >> (rng() % 32));
  uint64_t sum = 0;
  for (auto _ : state) {
    // A new reader starts again at the first bit; one kept across iterations would run out of
    // codes after the first pass.
    rtc::BitBuffer reader(bytes.data(), bytes.size());
    uint32_t v = 0;
    for (int i = 0; i < kCodes; ++i) {
      reader.ReadExponentialGolomb(&v);
      sum += v;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kCodes);
}
BENCHMARK(BM_ReadExponentialGolomb);

// Small codes, typical of slice headers.
void BM_ReadExponentialGolombSmall(benchmark::State& state) {
  constexpr int kCodes = 100000;
  // The largest value, 15, becomes 16 in the code, which has 5 bits and so takes 9, within the 2
  // bytes allotted.
  std::vector<uint8_t> bytes(kCodes * 2);
  rtc::BitBufferWriter writer(bytes.data(), bytes.size());
  std::mt19937 rng(2);
  for (int i = 0; i < kCodes; ++i) writer.WriteExponentialGolomb(rng() % 16);
  uint64_t sum = 0;
  for (auto _ : state) {
    rtc::BitBuffer reader(bytes.data(), bytes.size());
    uint32_t v = 0;
    for (int i = 0; i < kCodes; ++i) {
      reader.ReadExponentialGolomb(&v);
      sum += v;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kCodes);
}
BENCHMARK(BM_ReadExponentialGolombSmall);

constexpr int kW = 1280, kH = 720;

void BM_ConvertNV12ToI420_720p(benchmark::State& state) {
  // NV12 interleaves U and V in one plane of half the luma size, so its stride is the full width.
  // The output planes hold a quarter each: 921600 luma samples go with 230400 per chroma plane.
  std::vector<uint8_t> y(kW * kH, 100), uv(kW * kH / 2, 128);
  std::vector<uint8_t> dy(kW * kH), du(kW * kH / 4), dv(kW * kH / 4);
  for (auto _ : state) {
    ConvertNV12ToI420(y.data(), kW, uv.data(), kW, dy.data(), kW, du.data(), kW / 2, dv.data(),
                      kW / 2, kW, kH);
    // Makes the compiler treat the output planes as read, so the writes cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertNV12ToI420_720p);

void BM_ScaleI420_720pTo360p(benchmark::State& state) {
  std::vector<uint8_t> y(kW * kH, 100), u(kW * kH / 4, 128), v(kW * kH / 4, 128);
  // Halving both sides gives 640x360, with chroma planes of 320x180.
  const int w = kW / 2, h = kH / 2;
  std::vector<uint8_t> dy(w * h), du(w * h / 4), dv(w * h / 4);
  for (auto _ : state) {
    ScaleI420(y.data(), kW, u.data(), kW / 2, v.data(), kW / 2, kW, kH, dy.data(), w, du.data(),
              w / 2, dv.data(), w / 2, w, h);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScaleI420_720pTo360p);

}  // namespace
