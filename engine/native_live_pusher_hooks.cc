// Application callbacks, snapshots, the display mode and the video canvas.
#include <memory>

#include "engine/live_custom_filter.h"
#include "engine/native_live_pusher.h"
#include "foundation/pusher_event_code.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/services/audio_device_plugin_interface.h"
#include "foundation/services/video_canvas_plugin_interface.h"
#include "foundation/utils/video_helpers.h"

namespace engine {

// Returns 0 without storing anything when no holder exists or the bridges are already released, so
// a zero result does not prove that the callbacks are in place. Otherwise the holder's own result
// is passed on, for example -2 when the destroy function is null.
int NativeLivePusher::SetCustomFilterCallbacks(void* context,
                                               const avcore::CustomFilterCallbacks& callbacks) {
  auto filter = custom_filter_;
  if (!filter || bridges_released_.load()) return 0;
  return filter->SetCallbacks(context, callbacks);
}

int NativeLivePusher::SetCustomDetectorCallbacks(
    void* context, const avcore::CustomDetectorCallbacks& callbacks) {
  // The same rule as for the filter: one local copy is both tested and used, and a missing holder
  // or released bridges give 0 with nothing stored.
  auto detector = custom_detector_;
  if (!detector || bridges_released_.load()) return 0;
  return detector->SetCallbacks(context, callbacks);
}

int NativeLivePusher::SetAudioDataObserver(avcore::AudioDataObserverFunc function,
                                           void* context) {
  std::shared_ptr<avcore::AudioDataObserverCallback> observer;
  {
    // The lock covers only the creation and the copy of the pointer. One observer object is reused
    // by later calls, so a new function replaces the old one inside it.
    std::lock_guard<std::mutex> lock(observer_lock_);
    if (!audio_data_observer_) {
      audio_data_observer_ = std::make_shared<avcore::AudioDataObserverCallback>();
    }
    observer = audio_data_observer_;
  }
  observer->SetCallback(function, context);
  // Registration needs a device at this moment. Initialisation does not make up for it, so a call
  // made earlier has to be repeated afterwards.
  if (auto device = audio_device_.Get()) device->RegisterAudioDataObserver(observer);
  return 0;
}

int NativeLivePusher::SetSnapshotCallback(SnapshotCallback::Function function, void* context) {
  snapshot_callback_->Set(function, context);
  return 0;
}

void NativeLivePusher::Snapshot(int32_t count, int32_t interval_ms) {
  auto render = render_.Get();
  // The order of the tests matters: config_ is read only once initialised_ is known to be true.
  if (!initialised_.load() || config_->audioOnly || !render) {
    RTC_LOG(LS_INFO) << "Snapshot invalid state";
    return;
  }
  if (state_.load() != kStatePreviewing) {
    RTC_LOG(LS_WARNING) << "Snapshot return invalid state";
    return;
  }
  RTC_LOG(LS_INFO) << "Snapshot() count " << count << ", interval " << interval_ms;
  render->Snapshot(count, interval_ms);
}

void NativeLivePusher::SetDisplayMode(int32_t mode) {
  RTC_LOG(LS_INFO) << "SetDisplayMode mode=" << mode;
  if (!initialised_.load() || state_.load() != kStatePreviewing) {
    RTC_LOG(LS_ERROR) << "SetDisplayMode return invalid state";
    return;
  }
  if (config_->audioOnly) return;
  // Stored before the render is asked for, so the configuration keeps the mode even when the
  // render slot is empty.
  config_->displayMode = mode;
  if (auto render = render_.Get()) render->SetDisplayMode(mode);
  RTC_LOG(LS_VERBOSE) << "SetDisplayMode success";
}

int NativeLivePusher::InitVideoCanvas() {
  auto canvas = canvas_.Get();
  if (!canvas) {
    RTC_LOG(LS_ERROR) << "InitVideoCanvas():input is error.";
    return -2;
  }
  // Both cases count as success without touching the canvas, which makes repeated calls harmless
  // after one good set-up.
  if (config_->audioOnly || render_initialised_ == 1) return 0;
  void* context = canvas->AttachGLContext(0);
  if (!context) {
    RTC_LOG(LS_ERROR) << "attach gl context attach gl context failure .";
    return -1;
  }
  // The context pointer travels as an integer in the last numeric argument. The event goes out
  // before Initial, so a retry after a failed Initial sends it again.
  NotifyEvent(avcore::kGlContextReady, 0, 0, 0, 0, 0,
              static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context)), "", "");
  // I420 for the software encoder, ARGB otherwise.
  const int32_t format = config_->encoderMode != 0 ? 5 : 3;
  const int32_t result =
      canvas->Initial(0, format, config_->videoEncodingWidht, config_->videoEncodingHeight);
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "initVideoCanavas failure " << result;
    return result;
  }
  // Set only after Initial succeeded; a failure leaves the flag alone and the next call tries
  // again.
  render_initialised_ = 1;
  RTC_LOG(LS_INFO) << "initVideoCanavas success";
  return 0;
}

// NV12 keeps both chroma components interleaved in one plane, while I420 has a plane for each,
// hence one source chroma pointer and two destination ones.
int NativeLivePusher::ConvertToI420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv,
                                    int src_stride_uv, uint8_t* dst_y, int dst_stride_y,
                                    uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
                                    int dst_stride_v, int width, int height) {
  return ::ConvertNV12ToI420(src_y, src_stride_y, src_uv, src_stride_uv, dst_y,
                                   dst_stride_y, dst_u, dst_stride_u, dst_v, dst_stride_v, width,
                                   height);
}

}  // namespace engine
