// The camera stand-in's picture cost: a 1920x1080 picture must take well under
// 16.7 ms on one core to sustain 60 frames a second.
#include <benchmark/benchmark.h>

#include "platform/camera/camera.h"
#include "platform/pixel_buffer/pixel_buffer.h"

namespace {

// Times drawing the test pattern into an NV12 buffer at two sizes, and reading the frame counter
// back out of a finished picture. The drawing loop creates and releases a buffer in each
// iteration, so its figure includes both. The reading loop draws its picture once beforehand and
// times ReadFrameCounter alone.
void BM_GeneratePicture(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  uint32_t n = 0;
  for (auto _ : state) {
    plat::PixelBuffer* pb = plat::PixelBuffer::Create(plat::PixelFormat::kNV12FullRange, w, h, 64);
    plat::DrawPattern(pb->BaseAddressOfPlane(0), static_cast<int>(pb->BytesPerRowOfPlane(0)),
                      pb->BaseAddressOfPlane(1), static_cast<int>(pb->BytesPerRowOfPlane(1)), w, h, n++, 3,
                      false);
    benchmark::DoNotOptimize(pb->BaseAddress());
    pb->Release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeneratePicture)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

void BM_ReadCounter(benchmark::State& state) {
  plat::PixelBuffer* pb = plat::PixelBuffer::Create(plat::PixelFormat::kNV12FullRange, 1920, 1080, 64);
  // Here the counter argument is fixed at 7, where the drawing benchmark passes n++, so each read
  // works on the same picture.
  plat::DrawPattern(pb->BaseAddressOfPlane(0), static_cast<int>(pb->BytesPerRowOfPlane(0)),
                    pb->BaseAddressOfPlane(1), static_cast<int>(pb->BytesPerRowOfPlane(1)), 1920, 1080, 7, 3,
                    false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        plat::ReadFrameCounter(pb->BaseAddress(), static_cast<int>(pb->BytesPerRow()), 1920, 1080));
  }
  pb->Release();
}
BENCHMARK(BM_ReadCounter)->Unit(benchmark::kMicrosecond);

}  // namespace
