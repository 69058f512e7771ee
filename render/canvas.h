#pragma once
// The scene drawn every frame: views in numbered layers, the display, output
// and snapshot targets, the shader registry and the animation engine.
// PushOperation may run on any thread; everything else on the GL thread.
#include <GLES3/gl3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "foundation/media/lynx_video_frame.h"
#include "foundation/media/video_frame_pool.h"
#include "foundation/picture_ledger.h"
#include "render/animation.h"
#include "render/object_map.h"
#include "render/render_operation.h"
#include "render/render_target.h"
#include "render/shader_registry.h"
#include "render/view.h"

namespace avcore {

class Canvas {
 public:
  // HandleOperation results of the canvas's own types.
  static constexpr int32_t kHandled = 2;
  static constexpr int32_t kUnknown = 3;
  static constexpr int32_t kNoView = 5;

  explicit Canvas(bool with_display_view);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  void InitRender();
  void SetOutputCallback(std::function<void(lynx::VideoFrame*)> callback);
  void SetOutputFormat(ImageFormat format);
  void SetOutputSize(int width, int height);
  void onChange(int width, int height);
  void SetDisplayMode(int mode);
  void SetLayerVisible(int layer, bool visible);
  void SetDisplayViewPlain(bool plain);
  void SetSourceViewPlain(bool plain);

  // Any thread: queues the operation (taken out of `op`) for the next frame.
  void PushOperation(std::unique_ptr<RenderOperation>& op);
  int32_t HandleOperation(std::unique_ptr<RenderOperation>& op);

  // Handles the queued operations, oldest first.
  void RunPendingOperations();
  // Sizes the display target, runs the queued operations and the animations.
  int prepareRender(long long pts);
  void BindDisplayTarget(GLuint* texture, bool clear);
  int DrawLayer(int layer, long long arg, float x, float y, float w, float h, float aspect);
  int DrawBaseLayer(long long arg, float x, float y, float w, float h);
  void RenderOutput(GLuint texture, long long pts, long long capture_ms);
  void RestoreDisplayTarget();
  void DrawDisplay();
  int DrawLayerToDisplay(int layer, long long arg, float x, float y, float w, float h, float aspect);
  // The caller owns the frame.
  lynx::VideoFrame* CreateSnapshot(long long pts);

  // Called with each operation before it is handled. For tests.
  void SetOperationObserverForTesting(std::function<void(const RenderOperation&)> observer) {
    observer_ = std::move(observer);
  }
  // Wall clock in µs for the animation engine; the real one when unset. For tests.
  void SetClockForTesting(std::function<int64_t()> now_us) { now_us_ = std::move(now_us); }

  struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
  };
  const Rect& display_viewport() const { return display_viewport_; }
  const Rect& snapshot_viewport() const { return snapshot_viewport_; }
  int snapshot_width() const { return snapshot_width_; }
  int snapshot_height() const { return snapshot_height_; }
  int surface_width() const { return surface_width_; }
  int surface_height() const { return surface_height_; }
  int output_width() const { return output_width_; }
  int output_height() const { return output_height_; }
  ImageFormat output_format() const { return output_format_; }
  bool output_flip_pending() const { return output_flip_pending_; }
  std::shared_ptr<View> FindView(int32_t id) const { return views_.Find(id).lock(); }
  std::shared_ptr<Animation> FindAnimation(int32_t id) const { return animations_.Find(id).lock(); }
  std::shared_ptr<ViewGroup> Layer(int32_t id) const;
  size_t layer_count() const { return layers_.size(); }
  BasicView* output_view() const { return output_view_.get(); }
  RenderTarget* display_target() const { return display_target_.get(); }
  RenderTargetiOS* output_target() const { return output_target_.get(); }
  RenderTarget* snapshot_target() const { return snapshot_target_.get(); }
  AnimEngineSync* engine() const { return engine_.get(); }
  ShaderRegistry* registry() const { return registry_.get(); }
  int64_t dropped_frames() const { return dropped_frames_; }
  // Blocks of the memory-format output frames.
  const lynx::VideoFramePool& frame_pool() const { return frame_pool_; }
  // Off: the output view always draws the output target, also where reading
  // the composed picture back directly gives the same bytes. For tests.
  void SetDirectReadBackForTesting(bool on) { direct_read_back_ = on; }

 private:
  struct Node {
    Node* next = nullptr;
    std::unique_ptr<RenderOperation> op;
  };

  void UpdateViewports();
  int32_t CreateView(const RenderOperation& op);
  int32_t StartAnimation(std::unique_ptr<RenderOperation>& op);
  int64_t NowUs() const;
  // A memory frame of the output size and format from the pool; null when
  // no memory could be had.
  lynx::VideoFrame* TakeMemoryFrame(long long pts);
  // Counts a picture the output pass could not make (in the picture ledger,
  // for `cause`) and logs the drops at most once a second.
  void DropOutputFrame(int64_t now_ms, PictureCause cause, const char* reason = "output target has no buffer");
  // Stamps the frame and hands it to the output callback.
  void DeliverOutput(lynx::VideoFrame* frame, int64_t begin_ms, long long capture_ms);

  int surface_width_ = 0;
  int surface_height_ = 0;
  int output_width_ = 0;
  int output_height_ = 0;
  int display_target_width_ = 0;
  int display_target_height_ = 0;
  int output_stride_ = 0;
  ImageFormat output_format_ = I420;
  bool output_flip_pending_ = false;
  std::shared_ptr<BasicView> display_view_;
  std::shared_ptr<BasicView> source_view_;
  std::shared_ptr<BasicView> output_view_;
  ObjectMap<View> views_;
  ObjectMap<Animation> animations_;
  std::unique_ptr<AnimEngineSync> engine_;
  std::unique_ptr<RenderTarget> display_target_;
  std::unique_ptr<RenderTargetiOS> output_target_;
  std::unique_ptr<ShaderRegistry> registry_;
  std::function<void(lynx::VideoFrame*)> output_callback_;
  std::map<int32_t, std::shared_ptr<ViewGroup>> layers_;
  std::atomic<Node*> operations_{nullptr};
  int display_mode_ = 2;
  Rect display_viewport_;
  std::shared_ptr<BasicView> snapshot_view_;
  std::unique_ptr<RenderTarget> snapshot_target_;
  int snapshot_width_ = 0;
  int snapshot_height_ = 0;
  Rect snapshot_viewport_;
  bool with_display_view_;
  int64_t dropped_frames_ = 0;
  lynx::VideoFramePool frame_pool_;
  bool direct_read_back_ = true;
  int64_t last_drop_log_ms_ = -1;
  std::function<int64_t()> now_us_;
  std::function<void(const RenderOperation&)> observer_;
};

}  // namespace avcore
