// Mixed video streams (views of the render fed through the custom video
// input) and mixed audio streams (sources of the audio mixer).
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "engine/native_live_pusher.h"
#include "foundation/media/audio_frame.h"
#include "foundation/media/lynx_frames.h"
#include "foundation/media/lynx_video_frame.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/services/audio_process_plugin2_interface.h"
#include "foundation/services/custom_video_plugin_interface.h"
#include "foundation/services/plugin_id.h"

namespace engine {
namespace {

// The two formats for which AddMixVideoStream makes a texture in the render; other formats get a
// view without one.
constexpr int32_t kFormatTexture = 14;
constexpr int32_t kFormatPixelBuffer = 15;
// The one audio format accepted. InputMixAudioStreamData relies on it when it counts two bytes per
// sample.
constexpr int32_t kFormatPcm16 = 1;
// Mixer source type of a plain ring-buffer source.
constexpr int32_t kMixAudioSourceType = 2;

}  // namespace

// Creates a view in the render and registers it with the custom video plugin. The view id is
// returned and serves as the stream id in the other mixed video calls; failures come back as
// negative codes or as the link's own nonzero code. Works only while previewing with a render
// present.
int NativeLivePusher::AddMixVideoStream(avcore::MixVideoStreamParam param) {
  RTC_LOG(LS_INFO) << "AddMixVideoStream width=" << param.width << ", height=" << param.height
                   << ", stride=" << param.stride << ", fps=" << param.fps
                   << ", format=" << param.format << ", rotation=" << param.rotation
                   << ", mix x=" << param.x << ", y=" << param.y << ", w=" << param.w
                   << ", h=" << param.h << ", adjust=" << param.adjust;
  auto render = render_.Get();
  if (!initialised_.load() || !render || state_.load() != kStatePreviewing) {
    RTC_LOG(LS_ERROR) << "AddMixVideoStream return invalid state";
    return -4;
  }
  if (config_->audioOnly) return -4;
  // Held to the end of the call, so two threads adding their first stream cannot both create the
  // custom video plugin. It also guards mix_textures_.
  std::lock_guard<std::mutex> lock(mix_lock_);
  auto custom = custom_video_.Get();
  if (!custom) {
    // The plugin is made on the first mixed stream and linked to the render once; later streams
    // reuse both.
    custom = MakePlugin(custom_video_, factory_.custom_video, avcore::kPluginIdCustomVideo);
    if (!custom) {
      RTC_LOG(LS_ERROR) << "AddMixVideoStream no custom video plugin";
      return -1;
    }
    const int linked = micro_core_.LinkSourceDest(custom, render, nullptr);
    if (linked != 0) {
      RTC_LOG(LS_ERROR) << "AddMixVideoStream link custom video to render failed " << linked;
      return linked;
    }
  }
  // Stays -1 for the other formats, and the request then carries -1 as its texture. The checks
  // below treat values above 0 as a texture to give back.
  int32_t texture = -1;
  if (param.format == kFormatTexture || param.format == kFormatPixelBuffer) {
    render->CreateTexture(param.format, &texture);
  }
  avcore::RenderMixFlowReq request;
  request.texture_id = texture;
  request.format = param.format;
  request.width = param.width;
  request.height = param.height;
  request.x = param.x;
  request.y = param.y;
  request.w = param.w;
  request.h = param.h;
  request.adjust = param.adjust;
  int32_t view = -1;
  const int32_t result = render->CreateRenderMixFlowView(request, &view);
  if (result < 0) {
    RTC_LOG(LS_ERROR) << "AddMixVideoStream() result " << result;
    // The texture made for the view would be left to nobody.
    if (texture > 0) render->DestroyTexture(texture);
    return result;
  }
  avcore::MixFlowVisibility visibility;
  visibility.visible = true;
  visibility.view_id = view;
  visibility.x = param.x;
  visibility.y = param.y;
  visibility.w = param.w;
  visibility.h = param.h;
  render->MixFlowVisible(visibility);
  // Remembered under the view id so that RemoveMixVideoStream can destroy this texture along with
  // the view.
  if (texture > 0) mix_textures_[view] = texture;
  const int32_t registered = custom->InitReq(view, param);
  RTC_LOG(LS_VERBOSE) << "AddMixVideoStream video_id " << view << ", result " << registered;
  return view;
}

// Takes over the data block whatever the outcome, so the caller must not use or free it
// afterwards, even when the frame is dropped.
void NativeLivePusher::InputMixVideoStreamData(int32_t id, uint8_t* data, int32_t size,
                                               int64_t pts, int32_t width, int32_t height,
                                               int32_t stride, int32_t rotation) {
  // The frame owns the block from here: dropping it frees the block.
  auto frame = std::make_shared<lynx::CustomVideoFrame>();
  frame->data = data;
  auto custom = custom_video_.Get();
  if (!initialised_.load() || !custom || state_.load() != kStatePreviewing) {
    RTC_LOG(LS_ERROR) << "InputMixVideoStreamData return invalid state";
    return;
  }
  if (config_->audioOnly) return;
  // Read once, so the size check and the flag on the frame agree even if the render goes away in
  // between.
  const bool no_render = !render_.Get();
  if (no_render) {
    const auto [encoding_width, encoding_height] = EncodingSize();
    // Without a render there is no view to scale the frame into, so it must already have the
    // encoding size. With 720 by 1280 configured, a 1280 by 720 frame is dropped.
    if (width != encoding_width || height != encoding_height) return;
  }
  frame->size = size;
  frame->width = width;
  frame->height = height;
  frame->stride = stride;
  frame->rotation = rotation;
  // The time is passed on unconverted, so the caller has to give microseconds.
  frame->timestamp_us = pts;
  frame->source_id = id;
  frame->use_configured_size = no_render;
  micro_core_.SendData(custom, std::move(frame));
}

int NativeLivePusher::MixVideoChangePosition(int32_t id, float x, float y, float w, float h) {
  RTC_LOG(LS_INFO) << "MixVideoChangePosition vid=" << id << ", x=" << x << ", y=" << y
                   << ", w=" << w << ", h=" << h;
  auto render = render_.Get();
  if (!initialised_.load() || state_.load() != kStatePreviewing || !render) {
    RTC_LOG(LS_WARNING) << "MixVideoChangePosition return invalid param";
    return -4;
  }
  if (config_->audioOnly) return -4;
  const int32_t result = render->MixFlowPosChange(id, x, y, w, h);
  RTC_LOG(LS_VERBOSE) << "MixVideoChangePosition return " << result;
  return result;
}

// Allowed before the preview starts as well, unlike moving a stream. Calling it twice with the
// same flag flips the view twice.
int NativeLivePusher::MixVideoMirror(int32_t id, bool mirror) {
  RTC_LOG(LS_INFO) << "MixVideoMirror vid=" << id << ", mirror=" << mirror;
  // Loaded once so that both comparisons judge the same state.
  const int32_t state = state_.load();
  if (!initialised_.load() || (state != kStateInitialised && state != kStatePreviewing)) {
    RTC_LOG(LS_WARNING) << "MixVideoMirror return invalid param";
    return -4;
  }
  if (config_->audioOnly) return -4;
  // Remains 0 when there is no render, so the call then reports success without doing anything.
  int32_t result = 0;
  // A toggle: the flag itself is not applied.
  if (auto render = render_.Get()) result = render->MixFlowMirror(id);
  RTC_LOG(LS_VERBOSE) << "MixVideoMirror() return " << result;
  return result;
}

// Does not require a running preview, so streams can still be removed after it has stopped.
void NativeLivePusher::RemoveMixVideoStream(int32_t id) {
  RTC_LOG(LS_INFO) << "RemoveMixVideoStream handler=" << id;
  auto custom = custom_video_.Get();
  auto render = render_.Get();
  if (!initialised_.load() || !custom || !render) {
    RTC_LOG(LS_WARNING) << "RemoveMixVideoStream return invalid state";
    return;
  }
  if (config_->audioOnly) return;
  int32_t texture = -1;
  {
    // The entry is taken out under the lock and the texture destroyed after it is released. A
    // repeated removal finds no entry and cannot destroy the same texture twice.
    std::lock_guard<std::mutex> lock(mix_lock_);
    if (auto it = mix_textures_.find(id); it != mix_textures_.end()) {
      texture = it->second;
      mix_textures_.erase(it);
    }
  }
  // Only the texture made for the view; the application's stays its own.
  if (texture > 0) render->DestroyTexture(texture);
  render->DestroyRenderMixFlowView(id);
  const int32_t result = custom->UnInitReq(id);
  RTC_LOG(LS_VERBOSE) << "RemoveMixVideoStream result " << result;
}

// Adds a source to the audio mixer and returns its id, which the caller passes with each block of
// data. Refusals give -4.
int NativeLivePusher::AddMixAudioStream(int32_t format, int32_t sample_rate, int32_t channels) {
  RTC_LOG(LS_INFO) << "AddMixAudioStream Sample=" << sample_rate << ", Channel=" << channels
                   << ", Format=" << format;
  auto process = audio_process_.Get();
  if (!initialised_.load() || state_.load() != kStatePreviewing || !process) {
    RTC_LOG(LS_WARNING) << "AddMixAudioStream return invalid param";
    return -4;
  }
  if (format != kFormatPcm16 || config_->videoOnly) return -4;
  const int32_t id = process->AddAudioSource(kMixAudioSourceType, config_->audioScene);
  {
    std::lock_guard<std::mutex> lock(mix_lock_);
    // Data arrives later without its format, so the rate and channel count are kept here under the
    // source id.
    mix_audio_streams_[id] = {sample_rate, channels};
  }
  RTC_LOG(LS_VERBOSE) << "AddMixAudioStream ssrc " << id;
  return id;
}

// Owns the data block from the start: refused input is freed here, accepted input by the frame.
// The block must therefore come from malloc.
bool NativeLivePusher::InputMixAudioStreamData(int32_t id, uint8_t* data, int32_t size,
                                               int64_t pts) {
  if (!initialised_.load() || state_.load() != kStatePreviewing) {
    RTC_LOG(LS_ERROR) << "InputMixAudioStreamData return invalid state";
    std::free(data);
    return false;
  }
  // Copied out under the lock, so the frame is built and sent without holding it.
  MixAudioFormat format;
  {
    std::lock_guard<std::mutex> lock(mix_lock_);
    auto it = mix_audio_streams_.find(id);
    if (config_->videoOnly || it == mix_audio_streams_.end()) {
      std::free(data);
      return false;
    }
    format = it->second;
  }
  auto process = audio_process_.Get();
  // A negative size is turned away here because it would become a huge value in the unsigned cast
  // below.
  if (!process || size < 0) {
    std::free(data);
    return false;
  }
  // Samples per channel of 16-bit audio: 1920 bytes in stereo are 960 values, or 480 per channel.
  // A channel count of zero or less gives 0 and avoids the division.
  const int32_t samples = format.channels > 0 ? (size / 2) / format.channels : 0;
  // The frame's buffer owns the block from here.
  auto audio = std::make_shared<avbase::AudioFrame>(
      data, static_cast<uint32_t>(size), 1u, static_cast<uint32_t>(std::max(format.channels, 0)),
      static_cast<uint32_t>(std::max(format.sample_rate, 0)), static_cast<uint32_t>(samples), id,
      pts, pts, pts);
  auto frame = std::make_shared<lynx::LYNXAudioFrame>(std::move(audio));
  // True means that the send returned 0; the block is no longer the caller's in either case.
  return micro_core_.SendData(process, std::move(frame)) == 0;
}

void NativeLivePusher::RemoveMixAudioStream(int32_t id) {
  RTC_LOG(LS_INFO) << "RemoveMixAudioStream ssrc=" << id;
  auto process = audio_process_.Get();
  if (!initialised_.load() || state_.load() != kStatePreviewing || !process) {
    RTC_LOG(LS_WARNING) << "RemoveMixAudioStream() return invalid param";
    return;
  }
  if (config_->videoOnly) return;
  // The mixer source goes first and its stored format second. Once the entry is erased, further
  // data for this id is freed and refused.
  process->RemoveAudioSource(id);
  {
    std::lock_guard<std::mutex> lock(mix_lock_);
    mix_audio_streams_.erase(id);
  }
  RTC_LOG(LS_VERBOSE) << "RemoveMixAudioStream";
}

}  // namespace engine
