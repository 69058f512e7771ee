/*
 * Declares the views that turn posted render operations into state through OnConfig and show that
 * state in Draw. An effect view keeps a received parameter record until its next draw, which makes
 * the program and the extra textures from it. The camera and player views are effect views that
 * own an inner view inside a GPU filter: they pass some operations on to it, keep others for
 * themselves and can hold a callback for the filtered picture.
 */
#pragma once
// The concrete views: video frames, images, adaptive textures, effect shaders
// with the camera and player composites, and particles. GL thread only.
#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "render/render_operation.h"
#include "render/texture_set.h"
#include "render/view.h"
#include "render/yuv_texture.h"

namespace lynx {
class VideoFrame;
}

namespace avcore {

class AdaptView : public View {
 public:
  AdaptView(int32_t id, int32_t layer);

  int32_t Draw(int64_t arg) override;
  int32_t OnConfig(std::unique_ptr<RenderOperation>& op) override;
  // The crop depends on the picture's aspect, so the fit stays pending until one has been
  // configured. A square texture drawn at 40 x 20 then keeps half its height.
  bool FixAspect() override;

  const TextureSet& texture_set() const { return set_; }
  bool preview() const { return preview_; }

 private:
  bool preview_ = false;
  TextureSet set_;
};

class EffectView : public View {
 public:
  // Size of extra_ and the limit on images taken from one parameter record: a request for six is
  // cut to four and logged.
  static constexpr int kMaxImages = 4;

  EffectView(int32_t id, int32_t layer);
  ~EffectView() override;

  int32_t Draw(int64_t arg) override;
  int32_t OnConfig(std::unique_ptr<RenderOperation>& op) override;
  virtual bool IsFlipVertical() { return false; }
  virtual bool IsFlipHorizontal() { return false; }
  virtual bool IsFlipBoth() { return false; }

  int extra_count() const { return extra_count_; }
  // The index is not checked, so it must lie in 0 to kMaxImages - 1. A slot holds 0 when its image
  // could not be decoded, and the later images keep their own slots.
  GLuint extra_texture(int i) const { return extra_[i]; }
  bool has_pending_params() const { return pending_ != nullptr; }
  ShaderProgram* effect_program() const { return effect_program_.get(); }

  // Default shader sources.
  static std::string DefaultVertexSource(bool flip_x, bool flip_y);
  static const char* DefaultFragmentSource();

 protected:
  // The default program is made again at the next draw.
  void RequestDefaultProgram();

 private:
  void ApplyParams();
  void DeleteExtras();

  int extra_count_ = 0;
  GLuint extra_[kMaxImages] = {0, 0, 0, 0};
  // Filled by configuration and emptied by the next draw, which is where the record is applied.
  std::unique_ptr<EffectParams> pending_;
  std::unique_ptr<ShaderProgram> effect_program_;
  bool default_program_ = false;
};

class VideoView : public View {
 public:
  VideoView(int32_t id, int32_t layer);
  ~VideoView() override;

  int32_t Draw(int64_t arg) override;
  int32_t OnConfig(std::unique_ptr<RenderOperation>& op) override;
  bool FixAspect() override;

  // Program name of a frame format; null when there is none.
  static const char* ProgramFor(int format);

  int frame_format() const { return frame_format_; }
  bool pixel_buffer_path() const { return pixel_buffer_path_; }

 private:
  void UpdateFrame(const lynx::VideoFrame& frame);
  int ActiveFormat() const;

  std::unique_ptr<YUVTextureIOS> pixel_texture_;
  std::unique_ptr<YUVTexture> upload_texture_;
  int32_t frame_rotation_ = -1;
  int32_t frame_width_ = -1;
  int32_t frame_height_ = -1;
  GLuint buffers_[2] = {0, 0};
  float uploaded_tex_coords_[12] = {};
  // Follows the latest frame: true for a pixel buffer, false for pixels in memory.
  bool pixel_buffer_path_ = false;
  int frame_format_ = 8;
  bool program_fetched_ = false;
  // Keeps the message about a format without a program to one line, however many such frames
  // arrive.
  bool no_program_logged_ = false;
  bool frame_seen_ = false;
};

class CameraView : public EffectView {
 public:
  CameraView(int32_t id, int32_t layer);

  void SetContext(ShaderRegistry* context) override;
  int32_t Draw(int64_t arg) override;
  int32_t OnConfig(std::unique_ptr<RenderOperation>& op) override;

  GPUFilter<AdaptView, false>& filter() { return filter_; }

 private:
  GPUFilter<AdaptView, false> filter_;
  FrameFilterCallback callback_;
};

class PlayerView2 : public EffectView {
 public:
  struct Detection {
    bool valid = false;
    uint8_t head[16] = {};
    uint8_t body[544] = {};
  };

  PlayerView2(int32_t id, int32_t layer);

  void SetContext(ShaderRegistry* context) override;
  int32_t Draw(int64_t arg) override;
  int32_t OnConfig(std::unique_ptr<RenderOperation>& op) override;
  // The filter stage is turned over for a filter callback (the flip posted
  // with it, so that the callback sees the picture the GL way up); the final
  // draw then leaves it, so that a filter does not turn the picture over.
  bool IsFlipVertical() override { return !callback_; }

  GPUFilter<VideoView, false>& filter() { return filter_; }
  const Detection& detection() const { return detection_; }

 private:
  GPUFilter<VideoView, false> filter_;
  FrameFilterCallback callback_;
  // The filter callback gets the address of this member as its 64-bit argument, so the record has
  // to live in the view and not in a local of Draw.
  Detection detection_;
};

class ImageView : public View {
 public:
  ImageView(int32_t id, int32_t layer, int divisions = 1);
  ~ImageView() override;

  void OnLayout() override;
  int32_t Draw(int64_t arg) override;
  int32_t OnConfig(std::unique_ptr<RenderOperation>& op) override;
  bool FixAspect() override;

  const std::string& path() const { return path_; }
  float content_aspect() const { return content_aspect_; }

 private:
  void Place(const PlacementPayload& p, const char* what);

  float content_aspect_ = 0;
  float alignment_ = 0;
  std::string path_;
  bool own_texture_ = false;
};

class ParticleView : public View {
 public:
  ParticleView(int32_t id, int32_t layer);
  ~ParticleView() override;

  void OnLayout() override;
  int32_t Draw(int64_t arg) override;
  int32_t OnConfig(std::unique_ptr<RenderOperation>& op) override;

 private:
  bool own_texture_ = false;
};

}  // namespace avcore
