#pragma once
// The off-screen canvas (plugin id 7) for video the application supplies
// when there is no render plugin: draws each frame at the output size with
// one video view into a pixel-buffer render target and sends the picture on,
// as the pixel buffer itself (ARGB) or as an I420 frame in memory. Its queue
// thread is its GL thread, with a context of its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/media/lynx_video_frame.h"
#include "foundation/services/video_canvas_plugin_interface.h"
#include "render/content_views.h"
#include "render/gl_context.h"
#include "render/plugin_links.h"
#include "render/render_target.h"
#include "render/shader_registry.h"

namespace avcore {

class VideoCanvasPlugin : public VideoCanvasPluginInterface {
 public:
  VideoCanvasPlugin(MicroCoreHandler* owner, uint32_t id);
  // Without DetachGLContext first: releases what it would, with the context
  // current here or, while that context is current on another thread, a
  // context of its share group. The calling thread keeps its own context.
  ~VideoCanvasPlugin() override;

  // -1 for null data and for anything but a video frame.
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int PluginMsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int OnSourceLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo> link) override;

  // Run on the plugin queue, blocking the caller.
  // Makes the context (new share group) current on the queue thread and
  // returns its native handle; null when no context could be made.
  void* AttachGLContext(int32_t reserved) override;
  int32_t Initial(int32_t api_level, int32_t pixel_format, int32_t width, int32_t height) override;
  // Releases the view, the programs and the render target with the context
  // current, then the context.
  void DetachGLContext() override;

  // Caller's thread. The size is read once per frame on the queue.
  void SetOutputResolution(int32_t width, int32_t height) override;
  int32_t Uninit() override;

  // On the plugin queue.
  void AddVideoFrame(const std::shared_ptr<lynx::VideoFrame>& frame);

  // Milliseconds for the rate of the dropped-frame log; a steady clock unless set.
  void SetClockForTesting(std::function<int64_t()> now_ms) { now_ms_ = std::move(now_ms); }

  // State, read on the plugin queue (or while nothing runs there).
  TovaEAGLContext* gl_context() const { return gl_context_.get(); }
  VideoView* video_view() const { return video_view_.get(); }
  ShaderRegistry* shader_registry() const { return shader_registry_.get(); }
  RenderTargetiOS* render_target() const { return render_target_.get(); }
  int32_t target_width() const { return target_width_; }
  int32_t target_height() const { return target_height_; }
  int32_t stride() const { return stride_; }
  int32_t pixel_format() const { return pixel_format_; }
  // Frames dropped because the render target had no free pixel buffer.
  int64_t no_buffer_drops() const { return no_buffer_drops_; }
  // Reads of the render target's stride so far.
  int64_t stride_reads() const { return stride_reads_; }
  size_t link_count();

 private:
  // Whether the drawn picture must be turned over to come out top row first.
  static bool NeedsVerticalFlip(int32_t format);
  int64_t NowMs() const;
  void ReleaseGL();
  void Send(lynx::VideoFrame* frame);

  std::unique_ptr<RenderTargetiOS> render_target_;
  std::unique_ptr<TovaEAGLContext> gl_context_;
  // Width in the low 32 bits, height in the high ones.
  std::atomic<uint64_t> output_size_{0};
  int32_t target_width_ = 0;
  int32_t target_height_ = 0;
  std::unique_ptr<VideoView> video_view_;
  int32_t pixel_format_ = I420;
  int32_t stride_ = 0;
  std::unique_ptr<ShaderRegistry> shader_registry_;
  bool view_flipped_ = false;

  PluginLinks links_;

  int64_t no_buffer_drops_ = 0;
  int64_t bad_size_drops_ = 0;
  int64_t last_drop_log_ms_ = -1;
  int64_t stride_reads_ = 0;
  std::function<int64_t()> now_ms_;
};

}  // namespace avcore
