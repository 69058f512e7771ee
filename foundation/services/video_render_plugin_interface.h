#pragma once
// What the engine needs of the render plugin (plugin id 6).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <memory>
#include <vector>

#include "foundation/media/lynx_video_frame.h"
#include "foundation/plugin_interface.h"
#include "foundation/services/render_init_req.h"

namespace avcore {

// An output picture of the render plugin: 32-bit RGBA rows.
class SnapshotImage {
 public:
  virtual ~SnapshotImage() = default;

  std::vector<uint8_t> rgba;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
};

// Receives the pictures of a snapshot request.
class ISnapshotCallback {
 public:
  virtual int32_t OnSnapshot(std::shared_ptr<SnapshotImage> picture) = 0;
  virtual ~ISnapshotCallback() = default;
};

// The application's texture filter as the render plugin drives it.
class CustomBeautyFilter {
 public:
  virtual ~CustomBeautyFilter() = default;
  // With the render's GL context, each time it sets up its GL state.
  virtual int32_t Create(void* /*gl_context*/) { return 0; }
  // The texture to draw instead of `texture`.
  virtual uint32_t Process(uint32_t texture, int32_t /*width*/, int32_t /*height*/,
                           void* /*extra*/) {
    return texture;
  }
  virtual int32_t Destroy() { return 0; }
};

// The still images shown while the push is paused or the network is poor.
// Pixel blocks are 32-bit RGBA rows from malloc; the render plugin takes them
// over and frees them with free().
struct RenderSetImageReq : public PluginMsg {
  RenderSetImageReq() : PluginMsg(0) {}
  ~RenderSetImageReq() override {
    std::free(pixels);
    std::free(poor_pixels);
  }
  RenderSetImageReq(const RenderSetImageReq&) = delete;
  RenderSetImageReq& operator=(const RenderSetImageReq&) = delete;

  std::string path;
  uint8_t* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;  // pixels per row
  float x = 0.0f;
  float y = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  std::string poor_path;
  uint8_t* poor_pixels = nullptr;
  int32_t poor_width = 0;
  int32_t poor_height = 0;
  int32_t poor_stride = 0;
};

// A watermark from an image file; placement normalised, origin top left.
struct RenderAddWatermarkReq : public PluginMsg {
  RenderAddWatermarkReq() : PluginMsg(static_cast<uint64_t>(-1)) {}

  std::string path;
  float x = 0.0f;
  float y = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
};

// A watermark from 32-bit RGBA pixels (a malloc block of `stride` pixels a
// row). The render plugin takes the block over; a request that is refused
// frees it.
struct RenderAddWatermarkByBufferReq : public RenderAddWatermarkReq {
  RenderAddWatermarkByBufferReq() = default;
  ~RenderAddWatermarkByBufferReq() override { std::free(pixels); }
  RenderAddWatermarkByBufferReq(const RenderAddWatermarkByBufferReq&) = delete;
  RenderAddWatermarkByBufferReq& operator=(const RenderAddWatermarkByBufferReq&) = delete;

  uint8_t* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;  // pixels per row
};

// An animated add-on: a folder with "config.json" and numbered PNG pictures.
struct RenderAddDynamicAdonsReq : public PluginMsg {
  RenderAddDynamicAdonsReq() : PluginMsg(static_cast<uint64_t>(-1)) {}

  std::string path;
  int64_t duration = 1000;  // not read; the description's duration is used
  int64_t start_time = 0;   // wall-clock µs at which the add-on starts
  float x = 0.0f;           // centre, normalised, origin top left
  float y = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  int32_t rotation = 0;  // radians
  bool flip = false;
};

// A view of a further video stream drawn over the camera picture.
struct RenderMixFlowReq {
  int32_t texture_id = -1;
  int32_t format = 0;  // ImageFormat of the stream; 14 and 15 are textures
  int32_t width = 0;   // of the stream's pictures
  int32_t height = 0;
  float x = 0.0f;  // normalised, origin top left
  float y = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  int32_t value = 0;  // carried
  bool adjust = false;  // keep the picture's shape by its height
  bool main = false;    // this stream drives pacing and drawing
  float aspect = 0.0f;  // aspect hint of the layer, 0 none
};

// Visibility and placement of a mixed view.
struct MixFlowVisibility {
  bool visible = false;
  int32_t view_id = 0;
  float x = 0.0f;
  float y = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
};

class VideoRenderPluginInterface : public PluginInterface {
 public:
  using PluginInterface::PluginInterface;

  // Render initialisation, in the order the engine calls them.
  virtual int32_t CreateGLContext() = 0;
  virtual int32_t RenderOnce() = 0;
  // The GL context handle; null on failure.
  virtual void* AttachGLContext(int32_t reserved) = 0;
  virtual int32_t SetCustomBeauty(std::shared_ptr<CustomBeautyFilter> filter) = 0;
  virtual int32_t SetSnapshotCallback(std::shared_ptr<ISnapshotCallback> callback) = 0;
  virtual int32_t Initial(std::shared_ptr<RenderInitReq> request) = 0;
  virtual int32_t SetFrameRate(int32_t fps) = 0;
  virtual int32_t ScreenSizeDoChange(int32_t width, int32_t height) = 0;
  // 0 on success, with the new frame view's id in `id`.
  virtual int32_t AddFrameView(bool first, bool second, int32_t* id) = 0;
  virtual int32_t SetDisplayWindow(uint64_t view, int32_t mode) = 0;
  virtual int32_t SwitchOutputMirror() = 0;
  virtual int32_t SwitchPreviewMirror() = 0;
  virtual int32_t SetDisplayMode(int32_t mode) = 0;
  // Render un-initialisation.
  virtual int32_t Destroy() = 0;
  virtual int32_t DestroyDisplayWindow() = 0;
  virtual int32_t DetachGLContext() = 0;
  virtual int32_t DestroyRenderMixFlowView(int32_t view_id) = 0;

  // 1 while the push is paused, 0 otherwise.
  virtual int32_t SetPushPaused(int32_t paused) = 0;
  virtual int32_t DisplayPushImage(bool show, bool network_poor) = 0;
  virtual int64_t GetAvgRenderCost() = 0;
  virtual int32_t GetRenderFps() = 0;
  virtual int32_t SetOutputResolution(int32_t width, int32_t height) = 0;
  virtual int32_t SetWaterMarkVisible(bool visible) = 0;
  virtual int32_t RemoveDynamicAdons(int32_t sticker_id) = 0;
  virtual int32_t CreateTexture(int32_t kind, int32_t* id) = 0;
  virtual int32_t DestroyTexture(int32_t texture_id) = 0;
  virtual int32_t MixFlowVisible(const MixFlowVisibility& visibility) = 0;
  virtual int32_t MixFlowPosChange(int32_t view_id, float x, float y, float w, float h) = 0;
  virtual int32_t MixFlowMirror(int32_t view_id) = 0;
  virtual int32_t Snapshot(int32_t count, int32_t interval_ms) = 0;
  // Replaces the pause and poor-network images (post result).
  virtual int32_t SetImage(std::shared_ptr<RenderSetImageReq> /*request*/) { return -1; }

  // Watermarks in output, preview and snapshots (post results).
  virtual int32_t AddWatermark(std::shared_ptr<RenderAddWatermarkReq> request) = 0;
  virtual int32_t AddWatermarkByBuffer(std::shared_ptr<RenderAddWatermarkByBufferReq> request) = 0;
  // 0 with the add-on's id in `id`, or with -1 there when not added; -1 when
  // the folder's description is refused.
  virtual int32_t AddDynamicAdons(std::shared_ptr<RenderAddDynamicAdonsReq> request, int32_t* id) = 0;
  // 0, with the new view's id in `view_id` (-1 when not made).
  virtual int32_t CreateRenderMixFlowView(const RenderMixFlowReq& request, int32_t* view_id) = 0;
  // Shows a texture frame on its view (post result); a null frame is reported
  // to the engine.
  virtual int32_t UpdateTextureFrame(std::shared_ptr<lynx::VideoFrame> frame) = 0;
};

}  // namespace avcore
