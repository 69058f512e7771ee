/*
 * Takes frames on a task queue, works out how they scale to the target size, offers them to the
 * detector and passes them to the links. The control calls hop to the same queue and wait, so the
 * detector, target size and geometry need no lock. A new size from SetResolution clears the
 * geometry, and the next frame computes it again. Detector calls block the queue, so a slow one
 * shows up as the backlog that decides whether a frame is dropped.
 */
#include "video/capture/video_detect_plugin.h"

#include <algorithm>

#include "foundation/consume_guard.h"
#include "foundation/picture_ledger.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/location.h"

#define VD_LOG(sev, ...) LogPrintf(rtc::sev, "VideoDet", __FILE__, __LINE__, __VA_ARGS__)

namespace avcore {

VideoDetectPlugin::VideoDetectPlugin(MicroCoreHandler* owner, uint32_t id)
    : VideoDetectPluginInterface(owner, id, kVideoDetectPluginName.name,
                                 kVideoDetectPluginName.tag, nullptr,
                                 SerialTaskQueue::kOwnThread) {}

VideoDetectPlugin::~VideoDetectPlugin() {
  detector_.reset();
  links_.clear();
}

// Capturing fn by reference works because the call waits for it. Without a queue, fn runs on the
// caller's thread.
void VideoDetectPlugin::RunOnQueue(const std::function<void()>& fn) {
  const auto& queue = GetTaskQueue();
  if (queue) {
    queue->InvokeInternal(RTC_FROM_HERE, [&] { fn(); });
  } else {
    fn();
  }
}

int32_t VideoDetectPlugin::SetDetector(std::shared_ptr<ICustomDetector> detector, int32_t width,
                                       int32_t height) {
  RunOnQueue([&] {
    detector_ = std::move(detector);
    width_ = width;
    height_ = height;
    if (detector_) detector_->Create();
  });
  return 0;
}

int32_t VideoDetectPlugin::ReleaseDetector() {
  RunOnQueue([&] {
    if (detector_) detector_->Destroy();
  });
  return 0;
}

void VideoDetectPlugin::SetResolution(int32_t width, int32_t height) {
  RunOnQueue([&] {
    // Negative deletes mark the geometry as not computed. An unchanged size keeps the old values,
    // so nothing is worked out or logged again.
    if (width != width_ || height != height_) {
      deleteX_ = -1.0f;
      deleteY_ = -1.0f;
    }
    width_ = width;
    height_ = height;
  });
}

VideoDetectPlugin::Geometry VideoDetectPlugin::GeometryForTesting() {
  Geometry g{};
  RunOnQueue([&] { g = {deleteX_, deleteY_, scaleX_, scaleY_}; });
  return g;
}

size_t VideoDetectPlugin::LinkCountForTesting() {
  size_t n = 0;
  RunOnQueue([&] { n = links_.size(); });
  return n;
}

int VideoDetectPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                   std::shared_ptr<PluginLinkInfo>) {
  auto frame = std::dynamic_pointer_cast<lynx::VideoFrame>(data);
  // Data that is not a video frame ends here, neither counted nor forwarded.
  if (!frame) return 0;
  return AddVideoFrame(std::move(frame));
}

int VideoDetectPlugin::AddVideoFrame(std::shared_ptr<lynx::VideoFrame> frame) {
  const auto& queue = GetTaskQueue();
  std::shared_ptr<TaskQueueMonitor> monitor = queue ? queue->monitor() : nullptr;
  const int cls = MonitorClassOf(frame->type);
  ConsumeGuard guard([monitor, cls](ConsumeState state) {
    if (monitor) monitor->IncIndexed(cls, state);
  });

  // The deletes are clamped to 0 or more, so this block does not run again until SetResolution
  // resets them. Both target sides must be non-zero because they are divisors.
  if (width_ != 0 && height_ != 0 && deleteX_ < 0 && deleteY_ < 0) {
    const int32_t fw = frame->width_;
    const int32_t fh = frame->height_;
    const float W = static_cast<float>(width_);
    const float H = static_cast<float>(height_);
    if (frame->rotation_ % 180 == 0) {
      // A 1280x720 frame for a 720x1280 target: 720 * 720 / 1280 = 405 columns match the target's
      // shape, so deleteX is 1280 - 405 = 875, deleteY clamps to 0 and both scales are about 1.78.
      deleteX_ = std::max(0.0f, static_cast<float>(fw) - static_cast<float>(fh * width_) / H);
      deleteY_ = std::max(0.0f, static_cast<float>(fh) - static_cast<float>(fw * height_) / W);
      scaleX_ = W / (static_cast<float>(fw) - deleteX_);
      scaleY_ = H / (static_cast<float>(fh) - deleteY_);
    } else {
      deleteX_ = std::max(0.0f, static_cast<float>(fh) - static_cast<float>(fw * width_) / H);
      deleteY_ = std::max(0.0f, static_cast<float>(fw) - static_cast<float>(fh * height_) / W);
      scaleX_ = H / (static_cast<float>(fw) - deleteX_);
      scaleY_ = W / (static_cast<float>(fh) - deleteY_);
    }
    VD_LOG(LS_DEBUG, "DetectFaceAndLandmark detect face, deleteX %f, deleteY %f, scaleX %f, scaleY %f",
           deleteX_, deleteY_, scaleX_, scaleY_);
  }

  if (frame->format_ != TEXTURE_2D && frame->format_ != TEXTURE_OES && frame->data_ &&
      detector_) {
    // Frames waiting on the queue plus the one in hand.
    const int64_t backlog = (queue ? queue->GetDataSize() : 0) + 1;
    // With five frames waiting the sum is 6 and this one goes, with four it passes. The early
    // return also keeps it from the links.
    if (backlog >= kMaxBacklog) {
      VD_LOG(LS_ERROR, "Video Remain Count: %lld > maxCount %d, ignore this frame",
             static_cast<long long>(backlog), kMaxBacklog - 1);
      CountPicture(PictureStage::kFilter, PictureCause::kQueueFull);
      return 0;
    }
    // Done ahead of Process, so a slow detector does not delay the count.
    guard.set_state(kConsumeStateNormal);
    guard.Fire();
    detector_->Process(frame->data_, frame->width_, frame->height_, frame->rotation_, 0, 0);
  }

  if (links_.empty()) CountPicture(PictureStage::kFilter, PictureCause::kStop);
  for (const auto& link : links_) link->SendData(frame);
  return 0;
}

int VideoDetectPlugin::OnSourceLink(std::shared_ptr<PluginLinkInfo> link) {
  if (link) links_.push_back(std::move(link));
  return 0;
}

int VideoDetectPlugin::OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) {
  if (!link) return 0;
  // Compares pointers, so another link object with the same two ends does not match.
  auto it = std::find(links_.begin(), links_.end(), link);
  if (it != links_.end()) links_.erase(it);
  return 0;
}

int VideoDetectPlugin::OnDestLink(std::shared_ptr<PluginLinkInfo>) { return 0; }
int VideoDetectPlugin::OnDestUnlink(std::shared_ptr<PluginLinkInfo>) { return 0; }

}  // namespace avcore
