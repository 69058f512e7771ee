#pragma once
// The render stage of the video path (plugin id 6): hands camera frames to the
// canvas, draws the preview, produces the encoder's frames and snapshots, and
// feeds the push image while the push is paused. Its queue thread is the GL
// thread: every GL call runs there.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "foundation/media/lynx_video_frame.h"
#include "foundation/media/video_frame_pool.h"
#include "foundation/rtc_base/location.h"
#include "foundation/services/video_render_plugin_interface.h"
#include "render/adons_config.h"
#include "render/canvas.h"
#include "render/draw_bitmap.h"
#include "render/gl_context.h"
#include "render/plugin_links.h"

namespace avcore {

class DispatcherLooperId;

enum RenderState : int32_t {
  RENDER_STATE_INITED = 0,
  RENDER_STATE_UNINITED = 1,
};

inline constexpr int32_t kRenderRefused = static_cast<int32_t>(0x80000102);
inline constexpr uint64_t kRenderFirstFrameEvent = 0x10004001;
inline constexpr uint64_t kRenderTextureNoFrameEvent = 0x10004004;

// A view of a further stream, kept under its view id and under its layer id.
struct MixFlowRecord {
  int32_t view_id = 0;
  int32_t layer_id = 0;
  int32_t format = 0;
  int32_t width = 0;
  int32_t height = 0;
  float x = 0, y = 0, w = 0, h = 0;  // normalised, origin bottom left
  int32_t value = 0;
  float aspect = 0;
};

class VideoRenderContext {
 public:
  virtual ~VideoRenderContext() = default;

  std::unique_ptr<Canvas> canvas;
  std::unique_ptr<TovaEAGLContext> gl_context;
  GLSurface* display_target = nullptr;
  int32_t display_source = 2;
  bool first_frame_reported = false;
  std::atomic<int32_t> push_paused{0};
  int32_t next_view_id = 10;
  int32_t next_animation_id = 10;
  int32_t camera_view_id = 0;
  int32_t next_mix_layer_id = 11;
  std::atomic<int32_t> render_state{RENDER_STATE_UNINITED};
  std::atomic<int32_t> render_fps{0};
  int32_t window_frames = 0;
  int64_t window_start_ms = 0;
  std::atomic<int64_t> avg_cost{0};
  int64_t cost_remainder = 0;
  int64_t cost_samples = 0;
  int32_t sample_window = 10;
  int32_t output_format = I420;
  int32_t output_width = 0;
  int32_t output_height = 0;
  int32_t screen_width = 0;
  int32_t screen_height = 0;
  std::atomic<int64_t> nominal_interval{0};
  std::atomic<int64_t> current_interval{0};
  int64_t last_due = 0;
  std::shared_ptr<CustomBeautyFilter> custom_filter;
  int32_t main_view_id = -1;
  float camera_rect[4] = {0, 0, 1, 1};
  int32_t main_source_mode = 0;
  int32_t display_view = 0;
  int32_t pause_image_view = 0;
  int32_t poor_image_view = 0;
  std::shared_ptr<DrawBitmap> push_image;
  std::shared_ptr<lynx::VideoFrame> push_frame;
  // Blocks of the push image's copies; consumers may change a frame in place,
  // so each gets a block of its own.
  lynx::VideoFramePool push_frame_pool;
  std::shared_ptr<ISnapshotCallback> snapshot_callback;
  std::set<int64_t> snapshot_times;
  // Camera frames that went through the passes.
  std::atomic<int64_t> drawn_frames{0};

  // Mixed streams; drawn in ascending layer id.
  std::map<int32_t, MixFlowRecord> mix_by_view;
  std::map<int32_t, MixFlowRecord> mix_by_layer;
  // Add-ons, under the add-on id (its output view) unless said otherwise.
  std::map<int32_t, int32_t> adon_display_views;
  std::map<int32_t, int32_t> adon_output_animations;
  std::map<int32_t, int32_t> adon_display_animations;  // display view -> animation
  std::map<int32_t, int32_t> adon_snapshot_views;
  std::map<int32_t, int32_t> adon_snapshot_animations;  // snapshot view -> animation
  std::unordered_map<int32_t, std::unique_ptr<AdonsConfig>> adon_configs;
};

class VideoRenderPlugin : public VideoRenderPluginInterface {
 public:
  VideoRenderPlugin(MicroCoreHandler* owner, uint32_t id);
  ~VideoRenderPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int PluginMsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int OnSourceLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo> link) override;

  // Life cycle.
  int32_t CreateGLContext() override;
  void* AttachGLContext(int32_t reserved) override;
  // `view` is the address of the preview's plat::GLLayer.
  int32_t SetDisplayWindow(uint64_t view, int32_t display_view) override;
  int32_t Initial(std::shared_ptr<RenderInitReq> request) override;
  int32_t Destroy() override;
  int32_t DestroyDisplayWindow() override;
  int32_t DetachGLContext() override;
  int32_t RenderOnce() override;

  // Caller's thread.
  int32_t GetRenderFps() override;
  int64_t GetAvgRenderCost() override;
  int32_t SetPushPaused(int32_t paused) override;
  int32_t SetFrameRate(int32_t fps) override;

  // Requests.
  int32_t SetDisplayMode(int32_t mode) override;
  int32_t ScreenSizeDoChange(int32_t width, int32_t height) override;
  int32_t SwitchPreviewMirror() override;
  int32_t SwitchOutputMirror() override;
  int32_t SetOutputResolution(int32_t width, int32_t height) override;
  int32_t SetImageFormat(int32_t format);
  int32_t SetCustomBeauty(std::shared_ptr<CustomBeautyFilter> filter) override;
  int32_t SetSnapshotCallback(std::shared_ptr<ISnapshotCallback> callback) override;
  int32_t AddFrameView(bool first, bool player_view, int32_t* view_id) override;
  int32_t CreateTexture(int32_t format, int32_t* texture) override;
  int32_t DestroyTexture(int32_t texture) override;
  int32_t SetImage(std::shared_ptr<RenderSetImageReq> request) override;
  int32_t DisplayPushImage(bool show, bool poor) override;
  int32_t Snapshot(int32_t count, int32_t interval_ms) override;

  // Watermarks and add-ons.
  int32_t AddWatermark(std::shared_ptr<RenderAddWatermarkReq> request) override;
  int32_t AddWatermarkByBuffer(std::shared_ptr<RenderAddWatermarkByBufferReq> request) override;
  int32_t SetWaterMarkVisible(bool visible) override;
  int32_t AddDynamicAdons(std::shared_ptr<RenderAddDynamicAdonsReq> request, int32_t* id) override;
  int32_t RemoveDynamicAdons(int32_t id) override;

  // Mixed streams and texture frames.
  int32_t CreateRenderMixFlowView(const RenderMixFlowReq& request, int32_t* view_id) override;
  int32_t MixFlowPosChange(int32_t view_id, float x, float y, float w, float h) override;
  int32_t MixFlowVisible(const MixFlowVisibility& visibility) override;
  int32_t MixFlowMirror(int32_t view_id) override;
  int32_t DestroyRenderMixFlowView(int32_t view_id) override;
  int32_t UpdateTextureFrame(std::shared_ptr<lynx::VideoFrame> frame) override;

  // 1 not due (skip), 0 due; one pacing state for frames and the looper.
  int32_t CheckFrameInterval(int64_t interval, int64_t now);
  // The running average of `cost` over `window` samples.
  static void UpdateAverageCost(int64_t cost, int32_t window, int64_t* samples, int64_t* average,
                                int64_t* remainder);

  // Wall clock in µs; the system clock when unset. For tests.
  void SetClockForTesting(std::function<int64_t()> now_us) { now_us_ = std::move(now_us); }
  const std::shared_ptr<VideoRenderContext>& context() const { return context_; }
  bool has_looper() const { return looper_ != nullptr; }
  // Stops the 10 ms looper: the test calls RenderOnce on its own clock.
  void StopLooperForTesting();
  size_t link_count();

 private:
  int64_t NowUs() const;
  int32_t Sync(const rtc::Location& from, const std::function<int32_t()>& body);
  int32_t Async(const rtc::Location& from, std::function<void(VideoRenderPlugin*)> body);
  int32_t InnerInitial(const RenderInitReq& req);
  int32_t AddVideoFrame(const std::shared_ptr<lynx::VideoFrame>& frame);
  void DisplayToWindow(int32_t pass_mode, bool whole);
  void CheckSnapshot(int64_t pts);
  void SendOutput(lynx::VideoFrame* frame);
  void SendEvent(uint64_t id);
  int32_t NextViewId();
  void PostOp(std::unique_ptr<RenderOperation> op);
  bool Inited() const { return context_->render_state.load() == RENDER_STATE_INITED && context_->canvas; }
  void InnerSetImage(RenderSetImageReq& req);
  void InnerDisplayPushImage(bool show, bool poor);
  void MakePushFrame();
  void InnerAddWatermark(const RenderAddWatermarkReq& req);
  void InnerAddWatermarkByBuffer(RenderAddWatermarkByBufferReq& req);
  int32_t InnerAddDynamicAdons(const RenderAddDynamicAdonsReq& req, int32_t* id);
  void InnerRemoveDynamicAdons(int32_t id);
  int32_t InnerCreateMixFlowView(const RenderMixFlowReq& req, int32_t* view_id);
  void InnerUpdateTextureFrame(const std::shared_ptr<lynx::VideoFrame>& frame);
  void ForgetViews();
  // Main-source rule for a frame of the stream with this record (or none).
  bool IsMainSource(const MixFlowRecord* mix) const;
  // Height of a mixed picture of `width` x `height` at normalised width `w`
  // that keeps its shape; `h` when the shape is unknown.
  float ShapedHeight(int32_t width, int32_t height, float w, float h) const;

  std::shared_ptr<VideoRenderContext> context_;
  PluginLinks links_;
  std::shared_ptr<DispatcherLooperId> looper_;
  std::function<int64_t()> now_us_;
};

}  // namespace avcore
