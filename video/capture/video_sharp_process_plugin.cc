/*
 * Sharpens luma in place and hands the same data object on, so the receiver sees the changed bytes
 * without a copy. DataProcess picks the memory to work on, the pixel buffer's first plane or the
 * frame's own bytes, and passes on unchanged what it cannot sharpen. The sharpener is made and
 * freed with the plugin. One link is held at a time, and without it the data stops here.
 */
#include "video/capture/video_sharp_process_plugin.h"

#include "foundation/media/lynx_video_frame.h"
#include "foundation/picture_ledger.h"
#include "foundation/rtc_base/logging.h"
#include "video/capture/mpf_cas.h"

#define VS_LOG(sev, ...) \
  LogPrintf(rtc::sev, "VideoSharp", "video_sharp_process_plugin", __LINE__, __VA_ARGS__)

namespace avcore {
namespace {

// A frame's memory holds the luma plane its size fields describe.
bool LumaFits(const lynx::VideoFrame& frame) {
  if (frame.data_ == nullptr || frame.width_ <= 0 || frame.height_ <= 0 ||
      frame.strides_[0] < frame.width_) {
    return true;  // refused by the sharpener
  }
  // The last row needs its width, not a full stride: 70x38 with stride 80 needs 37 * 80 + 70 =
  // 3030 bytes. The cast makes the product 64-bit, so large sizes do not overflow.
  const int64_t needed = static_cast<int64_t>(frame.height_ - 1) * frame.strides_[0] + frame.width_;
  return frame.size_ >= needed;
}

}  // namespace

VideoSharpProcessPlugin::VideoSharpProcessPlugin(MicroCoreHandler* owner, uint32_t id)
    : VideoSharpProcessPluginInterface(owner, id, kVideoSharpProcessPluginName.name,
                                       kVideoSharpProcessPluginName.tag, nullptr,
                                       SerialTaskQueue::kOwnThread),
      cas_(cas_create(1, 1, 0.75f)) {
  VS_LOG(LS_INFO, "screen video sharp open this=%p, ins=%p", static_cast<void*>(this),
         static_cast<void*>(cas_));
}

VideoSharpProcessPlugin::~VideoSharpProcessPlugin() {
  cas_destroy(cas_);
  cas_ = nullptr;
}

int VideoSharpProcessPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                         std::shared_ptr<PluginLinkInfo>) {
  auto* frame = dynamic_cast<lynx::VideoFrame*>(data.get());
  if (frame && cas_ &&
      (frame->format_ == I420 || frame->format_ == NV21 || frame->format_ == NV12)) {
    if (plat::PixelBuffer* pb = frame->pixel_buffer_) {
      // The plane's address is taken and used between lock and unlock. Stride and size come from
      // the buffer, not from the frame's fields.
      pb->LockBaseAddress(0);
      uint8_t* plane = pb->BaseAddressOfPlane(0);
      const int32_t stride = static_cast<int32_t>(pb->BytesPerRowOfPlane(0));
      cas_process(cas_, plane, stride, plane, stride, pb->width(), pb->height());
      pb->UnlockBaseAddress(0);
    } else if (LumaFits(*frame)) {
      cas_process(cas_, frame->data_, frame->strides_[0], frame->data_, frame->strides_[0],
                  frame->width_, frame->height_);
    }
  }
  if (link_) {
    link_->SendData(data);
  } else if (data && data->IsPicture()) {
    // Its link went with the push.
    CountPicture(PictureStage::kFilter, PictureCause::kStop);
  }
  return 0;
}

int VideoSharpProcessPlugin::OnSourceLink(std::shared_ptr<PluginLinkInfo> link) {
  VS_LOG(LS_DEBUG, "plugin a link process");
  // A newer link replaces the stored one, so data goes to one receiver.
  if (link) link_ = std::move(link);
  return 0;
}

int VideoSharpProcessPlugin::OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) {
  VS_LOG(LS_DEBUG, "plugin a unlink process");
  if (link) link_.reset();
  return 0;
}

int VideoSharpProcessPlugin::OnDestLink(std::shared_ptr<PluginLinkInfo>) { return 0; }
int VideoSharpProcessPlugin::OnDestUnlink(std::shared_ptr<PluginLinkInfo>) { return 0; }

}  // namespace avcore
