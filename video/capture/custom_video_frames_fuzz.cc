// Raw pictures from the application through the custom video input: the
// first bytes choose the stream's format and size and the picture's size,
// stride and whether it keeps the stream's size (refused values included);
// the rest is the picture's memory block. Every frame handed on holds the
// bytes its layout reads, and the sink reads them all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/micro_core.h"
#include "foundation/services/custom_video_plugin_interface.h"
#include "video/capture/custom_video_plugin.h"

namespace {

// Reads every byte of the planes a frame's strides, format and height lay
// out; stops the run when the frame's block is shorter.
class ReadingSink : public avcore::PluginInterface {
 public:
  explicit ReadingSink(avcore::MicroCoreHandler* owner) : PluginInterface(owner, 6, "Sink", "sk", nullptr) {}
  int OnSourceLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override { return 0; }
  int DataProcess(std::shared_ptr<avcore::PluginData> data, std::shared_ptr<avcore::PluginLinkInfo>) override {
    auto frame = std::dynamic_pointer_cast<lynx::VideoFrame>(data);
    if (!frame || !frame->data_) return 0;
    int64_t bytes = 0;
    const int64_t h = frame->height_;
    switch (frame->format_) {
      case avcore::I420:
      case avcore::NV12:
      case avcore::NV21:
        bytes = frame->strides_[0] * h + 2 * static_cast<int64_t>(frame->strides_[1]) * ((h + 1) / 2);
        break;
      case avcore::ARGB:
      case avcore::ABGR:
        bytes = 4 * static_cast<int64_t>(frame->strides_[0]) * h;
        break;
      default:
        return 0;
    }
    if (frame->width_ < 1 || frame->height_ < 1 || frame->strides_[0] < frame->width_ || bytes > frame->size_) {
      __builtin_trap();
    }
    uint32_t sum = 0;
    for (int64_t i = 0; i < bytes; ++i) sum += frame->data_[i];
    sink_ = sum;
    return 0;
  }
  volatile uint32_t sink_ = 0;
};

struct Rig {
  Rig() {
    custom = std::make_shared<avcore::CustomVideoPlugin>(&core, 9);
    custom->CommonInit();
    sink = std::make_shared<ReadingSink>(&core);
    sink->CommonInit();
    core.LinkSourceDest(custom, sink, nullptr);
  }
  avcore::MicroCoreHandler core;
  std::shared_ptr<avcore::CustomVideoPlugin> custom;
  std::shared_ptr<ReadingSink> sink;
};

int16_t Read16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return static_cast<int16_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 12;
  if (size < kHeader) return 0;
  static Rig* rig = new Rig();
  avcore::CustomVideoSourceConfig source;
  source.format = static_cast<int32_t>(data[0] % 18) - 1;  // -1 to 16
  source.width = Read16(data + 1) % 200;
  source.height = Read16(data + 3) % 200;
  rig->custom->InitReq(0, source);
  auto frame = std::make_shared<lynx::CustomVideoFrame>();
  frame->width = Read16(data + 5) % 200;
  frame->height = Read16(data + 7) % 200;
  frame->stride = Read16(data + 9);
  frame->use_configured_size = data[11] & 1;
  frame->rotation = (data[11] >> 1) % 4 * 90;
  const size_t block = size - kHeader;
  frame->size = static_cast<int32_t>(block);
  frame->data = static_cast<uint8_t*>(std::malloc(block > 0 ? block : 1));
  if (block > 0) std::memcpy(frame->data, data + kHeader, block);
  rig->core.SendData(rig->custom, frame);
  frame.reset();
  rig->custom->GetTaskQueue()->Flush(true, true);
  rig->sink->GetTaskQueue()->Flush(true, true);
  return 0;
}
