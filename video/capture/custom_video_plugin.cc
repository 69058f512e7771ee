/*
 * Turns application pictures into video frames for one outgoing link. Requests register a stream's
 * description in a table; DataProcess looks up each incoming picture there by source id, updates
 * the rate, translates the time stamp, has MakeFrame build the frame and sends it. MakeFrame hands
 * memory pictures over without copying when the size already fits and leaves the rest to
 * CropRawPicture. The requests hop through RunOnQueue onto the serial queue where DataProcess
 * works, so the table and counters need no lock. A picture gets through only once its source is
 * registered and a link is held.
 */
#include "video/capture/custom_video_plugin.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/consume_guard.h"
#include "foundation/picture_ledger.h"
#include "foundation/rtc_base/location.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/utils/time_now.h"

#define CV_LOG(sev, ...) LogPrintf(rtc::sev, "CustomVideo", "custom_video_plugin", __LINE__, __VA_ARGS__)
#define CV_HERE(name) ::rtc::Location(name, "custom_video_plugin:" RTC_LOCATION_STRINGIFY(__LINE__))

namespace avcore {
namespace {

// Measured on the pictures' own time stamps, not on the wall clock.
constexpr int64_t kFpsWindowUs = 1000000;

}  // namespace

CustomVideoPlugin::CustomVideoPlugin(MicroCoreHandler* owner, uint32_t id)
    : CustomVideoPluginInterface(owner, id, kCustomVideoPluginName.name, kCustomVideoPluginName.tag, nullptr,
                                 SerialTaskQueue::kOwnThread) {}

CustomVideoPlugin::~CustomVideoPlugin() {
  CV_LOG(LS_DEBUG, "release custome plugin=%s, obj=%p", full_name().c_str(), static_cast<void*>(this));
  sources_.clear();
  link_.reset();
}

// `result` is written through a reference to this stack frame, which works because the caller
// waits for the body to finish. Callers must allow for -1 besides their own answers.
int32_t CustomVideoPlugin::RunOnQueue(const rtc::Location& from, const std::function<int32_t()>& body) {
  // A body that did not run (queue stopped) answers -1.
  int32_t result = -1;
  GetTaskQueue()->InvokeInternal(from, [&] { result = body(); });
  return result;
}

int CustomVideoPlugin::PluginMsgProcess(std::shared_ptr<PluginMsg>) {
  CV_LOG(LS_DEBUG, "plugin a msg process");
  return 0;
}

int CustomVideoPlugin::OnSourceLink(std::shared_ptr<PluginLinkInfo> link) {
  CV_LOG(LS_DEBUG, "plugin a link process");
  // One link is held at a time: a later one replaces it, and null leaves it as it is.
  if (link) link_ = std::move(link);
  return 0;
}

int CustomVideoPlugin::OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) {
  CV_LOG(LS_DEBUG, "plugin a unlink process");
  if (link) link_.reset();
  return 0;
}

int CustomVideoPlugin::OnDestLink(std::shared_ptr<PluginLinkInfo>) { return 0; }
int CustomVideoPlugin::OnDestUnlink(std::shared_ptr<PluginLinkInfo>) { return 0; }

int32_t CustomVideoPlugin::GetTextureId(int32_t stream_id) {
  return RunOnQueue(CV_HERE("GetTextureId"), [&] {
    auto it = sources_.find(stream_id);
    // An unknown id answers 0, the same as a source registered without a texture; -1 can still
    // come from a stopped queue.
    return it == sources_.end() ? 0 : it->second.texture_id;
  });
}

int32_t CustomVideoPlugin::InitReq(int32_t stream_id, const CustomVideoSourceConfig& config) {
  return RunOnQueue(CV_HERE("InitReq"), [&] {
    CV_LOG(LS_DEBUG, "CaptureInit()");
    // A known id takes the new description: the engine registers the main
    // stream again when its size changes.
    sources_[stream_id] = config;
    // The notices are shared by the streams, so registering or resizing one lets refusals be
    // logged again for the others too.
    notices_.Reset();
    CV_LOG(LS_DEBUG, "CaptureInit() return TOVA_COMMON_RETURN_SUCCESS");
    return 0;
  });
}

int32_t CustomVideoPlugin::UpdateResolution(int32_t stream_id, int32_t width, int32_t height) {
  return RunOnQueue(CV_HERE("UpdateResolution"), [&] {
    CV_LOG(LS_DEBUG, "UpdateResolution()");
    auto it = sources_.find(stream_id);
    // Resizing does not register: an unknown id stays unknown. For a known one the format, stride
    // and texture are kept.
    if (it == sources_.end()) return -1;
    it->second.width = width;
    it->second.height = height;
    notices_.Reset();
    return 0;
  });
}

int32_t CustomVideoPlugin::UnInitReq(int32_t stream_id) {
  return RunOnQueue(CV_HERE("UnInitReq"), [&] {
    CV_LOG(LS_DEBUG, "CaptureDestory()");
    if (sources_.erase(stream_id) > 0) CV_LOG(LS_DEBUG, "CaptureDestory() return TOVA_COMMON_RETURN_SUCCESS");
    // Removing an unknown id also succeeds. Pictures of a removed id that arrive later are dropped
    // in DataProcess.
    return 0;
  });
}

int64_t CustomVideoPlugin::MeasuredFps() {
  // Carried out through a captured local because RunOnQueue returns only 32 bits; it stays 0 if
  // the body does not run.
  int64_t fps = 0;
  RunOnQueue(RTC_FROM_HERE, [&] {
    fps = fps_;
    return 0;
  });
  return fps;
}

bool CustomVideoPlugin::HasSource(int32_t stream_id) {
  // Comparing with 1 makes the -1 of a stopped queue read as false.
  return RunOnQueue(RTC_FROM_HERE, [&] { return sources_.count(stream_id) ? 1 : 0; }) == 1;
}

CustomVideoSourceConfig CustomVideoPlugin::SourceForTesting(int32_t stream_id) {
  CustomVideoSourceConfig config;
  RunOnQueue(RTC_FROM_HERE, [&] {
    auto it = sources_.find(stream_id);
    if (it != sources_.end()) config = it->second;
    return 0;
  });
  return config;
}

int CustomVideoPlugin::DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) {
  // Reports one consume state per call, on whichever path leaves. The drop paths keep the guard's
  // initial state, counted as rejected; only the path that reaches SendData sets it to normal.
  ConsumeGuard guard([this](ConsumeState state) {
    if (auto& monitor = GetTaskQueue()->monitor()) monitor->IncIndexed(kMonitorVideo, state);
  });
  // The cast gives null for null data as well as for another data type, so one check covers both.
  auto* in = dynamic_cast<lynx::CustomVideoFrame*>(data.get());
  if (!in) {
    CV_LOG(LS_INFO, "data process a empty video data=%p, plugin=%p", static_cast<void*>(data.get()),
           static_cast<void*>(this));
    return 0;
  }
  auto source = sources_.find(in->source_id);
  if (source == sources_.end()) {
    CV_LOG(LS_DEBUG, "data process a unint src.id=%d video data=%p, plugin=%p", in->source_id,
           static_cast<void*>(in), static_cast<void*>(this));
    CountPicture(PictureStage::kCustomInput, PictureCause::kStop);
    return 0;
  }
  // Counted before the frame is built, so pictures refused later still count, and the registered
  // sources share one window. The first window includes the picture that opens it: 26 pictures
  // 40000 µs apart span 1000000 µs and read 26. Later windows start from 0 after their opening
  // picture, so the same pace then reads 25.
  ++fps_frames_;
  if (!fps_started_) {
    fps_started_ = true;
    fps_window_start_ = in->timestamp_us;
  } else if (in->timestamp_us - fps_window_start_ >= kFpsWindowUs) {
    fps_ = fps_frames_ * 1000000 / (in->timestamp_us - fps_window_start_);
    CV_LOG(LS_DEBUG, "Custom Capture video fps %d", static_cast<int>(fps_));
    fps_window_start_ = in->timestamp_us;
    fps_frames_ = 0;
  }
  last_timestamp_ = in->timestamp_us;
  const int64_t now = now_us_ ? now_us_() : TimeNowUs();
  // Maps the application's clock onto the system's. With an application clock 5 s behind, a stamp
  // of 1000000 comes out near 6000000. Pictures dropped further down still feed the aligner.
  const int64_t pts = aligner_.TranslateTimestamp(in->timestamp_us, now);
  std::shared_ptr<lynx::VideoFrame> frame = MakeFrame(*in, source->second, pts);
  // A null frame counts as a format drop even when there is no link either. A frame built without
  // a link is released here together with the memory it took over.
  if (!frame || !link_) {
    CountPicture(PictureStage::kCustomInput, frame ? PictureCause::kNotPushing : PictureCause::kFormat);
    return 0;
  }
  frame->stream_id_ = static_cast<uint32_t>(in->source_id);
  link_->SendData(frame);
  guard.set_state(kConsumeStateNormal);
  return 0;
}

// Tries pixel buffer, then texture, then memory, so a picture carrying several goes out as the
// first kind that matches. `in` is not const because TakeData moves its block into the new frame.
std::shared_ptr<lynx::VideoFrame> CustomVideoPlugin::MakeFrame(lynx::CustomVideoFrame& in,
                                                               const CustomVideoSourceConfig& source, int64_t pts) {
  const auto format = static_cast<ImageFormat>(source.format);
  // The frame retains its own reference, so the buffer outlives `in`.
  if (in.pixel_buffer) {
    return std::make_shared<lynx::VideoFrame>(plat::PixelBufferRetain(in.pixel_buffer), in.width, in.height, format,
                                              in.strides, pts, in.rotation);
  }
  // The size is the picture's own and the format is TEXTURE_2D, whatever the source was registered
  // with.
  if (in.texture_id > 0) {
    auto frame = std::make_shared<lynx::VideoFrame>(static_cast<unsigned>(in.texture_id), in.width, in.height,
                                                    TEXTURE_2D, pts);
    frame->is_texture_input_ = true;
    frame->source_plugin_id_ = id();
    return frame;
  }
  // Formats -1 and 15 have no memory layout: the frame frees its block.
  if (source.format == -1 || source.format == TEXTURE_OES) return nullptr;
  RawPictureLayout layout;
  // Probing with 1x1 asks whether the format has a layout at all, which keeps such formats apart
  // from pictures whose size is bad; those are refused below.
  if (!LayoutRawPicture(source.format, 1, 1, &layout)) {
    // A format without a memory layout here is carried without strides.
    const int32_t none[4] = {0, 0, 0, 0};
    const int32_t width = in.use_configured_size ? source.width : in.width;
    const int32_t height = in.use_configured_size ? source.height : in.height;
    return std::make_shared<lynx::VideoFrame>(in.TakeData(), in.size, width, height, none, format, pts,
                                              in.rotation);
  }
  // Laid out by stride, not width, so the padding is part of the bytes required. I420 at 65x33
  // with stride 65 needs 65 * 33 + 2 * 33 * 17 = 3267 bytes, and 3266 are refused before any are
  // read. `laid_out` is tested first because `layout.bytes` has meaning only then.
  const bool laid_out = LayoutRawPicture(source.format, in.stride, in.height, &layout);
  if (!laid_out || !in.data || in.width < 1 || in.stride < in.width || in.size < layout.bytes) {
    if (notices_.First("bytes")) {
      const std::string needs =
          laid_out && in.width >= 1 && in.stride >= in.width ? "it needs " + std::to_string(layout.bytes)
                                                            : "no picture of its size fits";
      CV_LOG(LS_WARNING, "refused a %dx%d %s picture of %d bytes with stride %d: %s", in.width, in.height,
             ImageFormatName(source.format).c_str(), in.size, in.stride, needs.c_str());
    }
    return nullptr;
  }
  // The stream's size when it keeps one, else the picture's own; a 4:2:0
  // picture has no room for an odd side and goes out at the even size below.
  int32_t width = in.use_configured_size ? source.width : in.width;
  int32_t height = in.use_configured_size ? source.height : in.height;
  // Clears the lowest bit: 65 becomes 64, and 1 becomes 0, which the next check refuses. A
  // configured size is rounded as well.
  if (layout.four_two_zero) {
    width &= ~1;
    height &= ~1;
  }
  if (width < 1 || height < 1) {
    if (notices_.First("side")) {
      CV_LOG(LS_WARNING, "refused a %dx%d %s picture: a side below 2 pixels leaves nothing to push", in.width,
             in.height, ImageFormatName(source.format).c_str());
    }
    return nullptr;
  }
  // Compared after rounding, so a 4:2:0 stream 65 wide accepts a picture 64 wide. Past this point
  // a crop cannot read outside the picture.
  if (width > in.width || height > in.height) {
    if (notices_.First("size")) {
      CV_LOG(LS_WARNING, "refused a %dx%d %s picture: the stream is %dx%d", in.width, in.height,
             ImageFormatName(source.format).c_str(), width, height);
    }
    return nullptr;
  }
  // Nothing is copied: the block changes owner with its padding, so readers of the frame must step
  // by its strides.
  if (width == in.width && height == in.height) {
    return std::make_shared<lynx::VideoFrame>(in.TakeData(), in.size, width, height, layout.strides, format,
                                              pts, in.rotation);
  }
  return CropRawPicture(in, layout, format, width, height, pts);
}

std::shared_ptr<lynx::VideoFrame> CustomVideoPlugin::CropRawPicture(const lynx::CustomVideoFrame& in,
                                                                    const RawPictureLayout& layout,
                                                                    ImageFormat format, int32_t width,
                                                                    int32_t height, int64_t pts) {
  // The top-left `width` x `height` of the picture, packed.
  RawPictureLayout out;
  if (!LayoutRawPicture(format, width, height, &out)) return nullptr;
  // The frame built next owns this block and frees it, so it must come from malloc and no path
  // here frees it.
  auto* to = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(out.bytes)));
  if (!to) return nullptr;
  auto frame = std::make_shared<lynx::VideoFrame>(to, static_cast<int32_t>(out.bytes), width, height, out.strides,
                                                  format, pts, in.rotation);
  const uint8_t* from = in.data;
  // Strides and row lengths are in bytes. Copying `row_bytes` while stepping by `src_stride`
  // leaves out the padding and the cropped columns.
  auto copy_rows = [](const uint8_t* src, int64_t src_stride, uint8_t* dst, int64_t dst_stride,
                      int64_t row_bytes, int64_t rows) {
    for (int64_t r = 0; r < rows; ++r) std::memcpy(dst + r * dst_stride, src + r * src_stride, row_bytes);
  };
  // These formats have one plane of 4 bytes a pixel and strides counted in pixels: a stride of
  // 2560 steps 10240 bytes.
  if (!layout.four_two_zero) {
    copy_rows(from, 4LL * layout.strides[0], to, 4LL * width, 4LL * width, height);
    return frame;
  }
  // Offsets into the source use its full height and round the chroma rows up; the cropped height
  // would land in the wrong plane. For I420 at 367x41 with stride 371, luma takes 371 * 41 = 15211
  // bytes and each chroma plane 186 * 21 = 3906, so V starts at 19117.
  const int64_t in_luma = static_cast<int64_t>(layout.strides[0]) * in.height;
  const int64_t in_chroma_rows = (static_cast<int64_t>(in.height) + 1) / 2;
  const int64_t out_luma = static_cast<int64_t>(width) * height;
  copy_rows(from, layout.strides[0], to, width, width, height);
  // The output sides are even, so halving them is exact: 366x40 gives chroma planes of 183 * 20 =
  // 3660 bytes. In the interleaved case `strides[1]` counts pairs, hence the doubling, and a row
  // of width / 2 pairs is `width` bytes.
  if (format == I420) {
    const int64_t in_plane = static_cast<int64_t>(layout.strides[1]) * in_chroma_rows;
    const int64_t out_plane = static_cast<int64_t>(width / 2) * (height / 2);
    for (int p = 0; p < 2; ++p) {
      copy_rows(from + in_luma + p * in_plane, layout.strides[1], to + out_luma + p * out_plane, width / 2,
                width / 2, height / 2);
    }
  } else {
    // Interleaved pairs: two bytes a pair.
    copy_rows(from + in_luma, 2LL * layout.strides[1], to + out_luma, width, width, height / 2);
  }
  return frame;
}

}  // namespace avcore
