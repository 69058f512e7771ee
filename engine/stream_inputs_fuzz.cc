// Application media through the external-stream inputs of a pushing engine
// (recording fakes behind it): any sizes, formats and time stamps are either
// handed on or refused, and every block is freed once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/cloud_config_manager_impl.h"
#include "engine/native_live_pusher.h"
#include "engine/testing/fake_plugins.h"
#include "foundation/rtc_base/logging.h"
#include "platform/pixel_buffer/pixel_buffer.h"

namespace {

engine::NativeLivePusher* g_engine = nullptr;
std::shared_ptr<engine_testing::CallTrace> g_trace;

void OnEvent(int, avcore::LivePusherCallbackData&, void*) {}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  template <typename T>
  T Read() {
    T value{};
    const size_t n = std::min(sizeof(T), size_ - pos_);
    std::memcpy(&value, data_ + pos_, n);
    pos_ += n;
    return value;
  }
  // A malloc copy of the next `size` bytes (fewer at the end, zero-filled).
  uint8_t* Block(size_t size) {
    auto* block = static_cast<uint8_t*>(std::calloc(1, size ? size : 1));
    const size_t n = std::min(size, size_ - pos_);
    std::memcpy(block, data_ + pos_, n);
    pos_ += n;
    return block;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  avcore::CloudConfigManagerImpl::SetServiceHosts("", "");
  g_trace = std::make_shared<engine_testing::CallTrace>();
  g_engine = new engine::NativeLivePusher(engine_testing::MakeFakePluginFactory(g_trace));
  avcore::LivePusherConfig config;
  config.width = 64;
  config.height = 48;
  config.videoFormat = avcore::I420;
  config.useSharpForScreenPush = false;
  config.audioFromExternal = true;
  g_engine->InitStream(config, &OnEvent, nullptr);
  g_engine->StartPushStream("rtmp://127.0.0.1/app/key");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  while (!in.empty()) {
    const uint8_t op = in.Read<uint8_t>() % 4;
    const int32_t width = in.Read<int32_t>();
    const int32_t height = in.Read<int32_t>();
    const int32_t extra = in.Read<int32_t>();  // stride, channels or package type
    const int32_t rate = in.Read<int32_t>();   // rotation or sample rate
    const int64_t pts = in.Read<int64_t>();
    const size_t bytes = in.Read<uint16_t>();
    switch (op) {
      case 0:
        g_engine->InputStreamVideoData(in.Block(bytes), static_cast<int32_t>(bytes), pts, width,
                                       height, extra, rate);
        break;
      case 1:
        g_engine->InputEncodedVideoData(in.Block(bytes), static_cast<int32_t>(bytes), pts,
                                        pts - rate, extra, width, height);
        break;
      case 2: {
        // Small buffers of any shape; a refused shape gives none.
        const int w = 1 + static_cast<uint32_t>(width) % 96;
        const int h = 1 + static_cast<uint32_t>(height) % 96;
        plat::PixelBuffer* buffer = plat::PixelBuffer::Create(plat::PixelFormat::kNV12, w, h);
        const int32_t strides[4] = {extra, extra / 2, 0, 0};
        g_engine->InputStreamPixelBuffer(buffer, w, h, strides, pts, rate);
        break;
      }
      default:
        g_engine->InputStreamAudioData(in.Block(bytes), static_cast<int32_t>(bytes), rate, extra,
                                       pts);
        break;
    }
  }
  g_trace->Clear();
  return 0;
}
