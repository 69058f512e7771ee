// Render engine on headless llvmpipe: read-back of an encoder-size target,
// its I420 conversion, program compilation and PNG decoding.
#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/gl/gl.h"
#include "platform/image/image.h"
#include "render/draw_bitmap.h"
#include "render/render_target.h"
#include "render/shader_registry.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Returns null when no context can be made, so each caller tests the pointer before its first GL
// call and holds it until its GL objects are gone.
std::unique_ptr<plat::GlContext> MakeCurrentContext() {
  // The final 0 keeps an EGL_PLATFORM that is already set, so a run can be pointed at another
  // platform from the shell.
  setenv("EGL_PLATFORM", "surfaceless", 0);
  auto context = plat::GlContext::Create();
  if (context) context->MakeCurrent();
  return context;
}

// glReadPixels of a 1280x720 BGRA framebuffer into a pixel buffer's rows.
void BM_ReadBack720p(benchmark::State& state) {
  auto context = MakeCurrentContext();
  if (!context) return state.SkipWithError("no GL context");
  GLuint texture = 0;
  GLuint framebuffer = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_BGRA_EXT, kWidth, kHeight, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  glClearColor(0.2f, 0.4f, 0.6f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // Waits for the clear to finish, so the first timed read does not pay for it.
  glFinish();
  plat::PixelBuffer* buffer = plat::PixelBuffer::Create(plat::PixelFormat::kBGRA, kWidth, kHeight);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // GL counts the row length in pixels, not bytes: a padded row of 5184 bytes is 1296 pixels, and
  // without this setting rows would be written 1280 pixels apart.
  glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(buffer->BytesPerRow() / 4));
  for (auto _ : state) {
    // Reading into client memory returns once the pixels are there, so each iteration times a
    // whole transfer.
    glReadPixels(0, 0, kWidth, kHeight, GL_BGRA_EXT, GL_UNSIGNED_BYTE, buffer->BaseAddress());
    benchmark::DoNotOptimize(buffer->BaseAddress()[0]);
  }
  // One iteration moves 1280 * 720 * 4 = 3686400 bytes.
  state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 4);
  buffer->Release();
  glDeleteFramebuffers(1, &framebuffer);
  glDeleteTextures(1, &texture);
}
BENCHMARK(BM_ReadBack720p)->Unit(benchmark::kMillisecond);

// One encoder frame through the pool target: bind (maps the buffer), clear,
// restore (copies the picture back), hand over.
void BM_PoolTargetFrame720p(benchmark::State& state) {
  auto context = MakeCurrentContext();
  if (!context) return state.SkipWithError("no GL context");
  avcore::RenderTargetiOS target;
  target.Init(kWidth, kHeight);
  for (auto _ : state) {
    if (!target.BindSelf(true)) return state.SkipWithError("bind failed");
    target.Restore();
    // Flush hands over a reference which the loop has to drop, or each iteration would leave one
    // more buffer held.
    target.Flush()->Release();
  }
  target.Release();
}
BENCHMARK(BM_PoolTargetFrame720p)->Unit(benchmark::kMillisecond);

void BM_ARGBToI420_720p(benchmark::State& state) {
  std::vector<uint8_t> argb(kWidth * kHeight * 4);
  for (size_t i = 0; i < argb.size(); ++i) argb[i] = static_cast<uint8_t>(i * 7);
  // I420 halves the chroma in both directions, so U and V take 640 * 360 = 230400 bytes each.
  std::vector<uint8_t> y(kWidth * kHeight), u(kWidth * kHeight / 4), v(kWidth * kHeight / 4);
  for (auto _ : state) {
    // libyuv takes a negative height as a request to flip the picture vertically, so the flip is
    // part of the measured cost.
    libyuv::ARGBToI420(argb.data(), kWidth * 4, y.data(), kWidth, u.data(), kWidth / 2, v.data(),
                       kWidth / 2, kWidth, -kHeight);
    benchmark::DoNotOptimize(y[0]);
  }
}
BENCHMARK(BM_ARGBToI420_720p)->Unit(benchmark::kMillisecond);

// Every program of a fresh registry.
void BM_CompileAllPrograms(benchmark::State& state) {
  auto context = MakeCurrentContext();
  if (!context) return state.SkipWithError("no GL context");
  for (auto _ : state) {
    // Built inside the loop so that no program compiled in an earlier iteration can be reused; its
    // construction and release are timed too.
    avcore::ShaderRegistry registry;
    for (const char* name : avcore::ShaderRegistry::kProgramNames) {
      benchmark::DoNotOptimize(registry.GetProgram(name));
    }
    glFinish();
    registry.ReleasePrograms();
  }
}
BENCHMARK(BM_CompileAllPrograms)->Unit(benchmark::kMillisecond);

// The same with one small draw each: llvmpipe generates the code at first draw.
void BM_CompileAndDrawAllPrograms(benchmark::State& state) {
  auto context = MakeCurrentContext();
  if (!context) return state.SkipWithError("no GL context");
  avcore::RenderTarget target;
  target.Init(16, 16);
  // Two triangles of three x,y corners each, sharing the diagonal from (-1, 1) to (1, -1), cover
  // the whole clip space.
  const float quad[12] = {-1, -1, -1, 1, 1, -1, -1, 1, 1, 1, 1, -1};
  for (auto _ : state) {
    avcore::ShaderRegistry registry;
    target.BindSelf(true);
    for (const char* name : avcore::ShaderRegistry::kProgramNames) {
      avcore::ShaderProgram* program = registry.GetProgram(name);
      program->Use();
      program->SetAttrib("aPos", quad, 2);
      program->SetAttrib("aVtx", quad, 2);
      glDrawArrays(GL_TRIANGLES, 0, 6);
      program->SetAttrib("aPos", nullptr, 2);
      program->SetAttrib("aVtx", nullptr, 2);
    }
    // Draw calls may only queue work, so the wait brings code generation and rasterising into this
    // iteration.
    glFinish();
    target.Restore();
    registry.ReleasePrograms();
  }
  target.Release();
}
BENCHMARK(BM_CompileAndDrawAllPrograms)->Unit(benchmark::kMillisecond);

void BM_DecodePng512(benchmark::State& state) {
  // Smooth ramps in the four channels: at x = y = 511 the bytes are 255, 255, 255 and 128, so
  // alpha varies as well and never falls below 128.
  auto image = plat::Image::Create(512, 512);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      uint8_t* p = image->mutableData() + (y * 512 + x) * 4;
      p[0] = static_cast<uint8_t>(x / 2);
      p[1] = static_cast<uint8_t>(y / 2);
      p[2] = static_cast<uint8_t>((x + y) / 4);
      p[3] = static_cast<uint8_t>(255 - x / 4);
    }
  }
  // The process id keeps two benchmarks running at once from overwriting or removing each other's
  // file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("lumen_render_bench_" + std::to_string(getpid()) + ".png"))
          .string();
  if (!image->WritePng(path)) return state.SkipWithError("cannot write the PNG");
  for (auto _ : state) {
    // The reader gets a path, so the file access it does counts along with the decoding.
    auto bitmap = avcore::PngReader::Read(path);
    benchmark::DoNotOptimize(bitmap);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_DecodePng512)->Unit(benchmark::kMillisecond);

}  // namespace
