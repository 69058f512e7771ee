// Facade pixel helpers and process figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "api/tova_live_assist_tools.h"
#include "api/tova_live_pusher_hardware_info.h"

namespace {

void BM_ConvertToI420(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  // A full-size luma plane and chroma at half the size: 1280x720 takes 1382400 bytes. I420 only
  // arranges the same samples differently, so the output buffer has the same size.
  std::vector<uint8_t> nv12(static_cast<size_t>(width) * height * 3 / 2);
  for (size_t i = 0; i < nv12.size(); ++i) nv12[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> i420(nv12.size());
  for (auto _ : state) {
    TovaLiveAssistTools::convertToI420(nv12.data(), i420.data(), width, height, width, width);
    benchmark::DoNotOptimize(i420.data());
  }
  // kIsRate divides the iteration count by the elapsed time. UseRealTime below makes that wall
  // time, so work done on other threads would not flatter the figure.
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertToI420)->Args({1280, 720})->Args({1920, 1080})->UseRealTime();

void BM_I420Scale720To360(benchmark::State& state) {
  std::vector<uint8_t> src(1280 * 720 * 3 / 2);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13);
  // Half the width and half the height, so 345600 bytes, a quarter of the source.
  std::vector<uint8_t> dst(640 * 360 * 3 / 2);
  for (auto _ : state) {
    TovaLiveAssistTools::I420Scale(src.data(), 1280, 720, dst.data(), 640, 360);
    benchmark::DoNotOptimize(dst.data());
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_I420Scale720To360)->UseRealTime();

void BM_GetCurrentCPU(benchmark::State& state) {
  // The result is handed to DoNotOptimize so that the compiler has to keep the value. Calls follow
  // each other without a pause.
  for (auto _ : state) benchmark::DoNotOptimize(TovaLivePusherHardwareInfo::getCurrentCPU());
}
BENCHMARK(BM_GetCurrentCPU)->Unit(benchmark::kMicrosecond);

void BM_GetCurrentMemoryUsed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TovaLivePusherHardwareInfo::getCurrentMemoryUsed());
}
BENCHMARK(BM_GetCurrentMemoryUsed)->Unit(benchmark::kMicrosecond);

}  // namespace
