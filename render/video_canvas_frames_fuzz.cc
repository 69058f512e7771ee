// Caller frames through the video canvas: the first bytes choose the frame's
// format, size, strides and rotation and the canvas's output format and size
// (refused values included); the rest is the frame's memory block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/micro_core.h"
#include "render/video_canvas_plugin.h"

namespace {

struct Rig {
  Rig() {
    setenv("EGL_PLATFORM", "surfaceless", 0);
    canvas = std::make_shared<avcore::VideoCanvasPlugin>(&core, 7);
    canvas->CommonInit();
    attached = canvas->AttachGLContext(0) != nullptr;
  }
  avcore::MicroCoreHandler core;
  std::shared_ptr<avcore::VideoCanvasPlugin> canvas;
  bool attached = false;
};

int16_t Read16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return static_cast<int16_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 15;
  if (size < kHeader) return 0;
  static Rig* rig = new Rig();  // one GL context for the whole run
  if (!rig->attached) return 0;
  const auto format = static_cast<avcore::ImageFormat>(data[0] % 16);
  const int32_t out_format = (data[1] & 1) ? avcore::ARGB : avcore::I420;
  const int32_t width = 1 + data[2] % 96;
  const int32_t height = 1 + data[3] % 96;
  int strides[4];
  for (int i = 0; i < 4; ++i) strides[i] = Read16(data + 4 + 2 * i);
  const int32_t out_width = data[12] % 72;
  const int32_t out_height = data[13] % 72;
  const int32_t rotation = (data[14] % 4) * 90;
  rig->canvas->Initial(0, out_format, out_width, out_height);
  const size_t block = size - kHeader;
  for (int round = 0; round < 2; ++round) {
    auto* copy = static_cast<uint8_t*>(std::malloc(block > 0 ? block : 1));
    if (block > 0) std::memcpy(copy, data + kHeader, block);
    auto frame = std::make_shared<lynx::VideoFrame>(block > 0 ? copy : nullptr, static_cast<int32_t>(block),
                                                    width, height, strides, format, round, rotation);
    if (block == 0) std::free(copy);
    rig->canvas->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
      if (rig->canvas->DataProcess(frame, nullptr) != 0) __builtin_trap();
    });
  }
  return 0;
}
