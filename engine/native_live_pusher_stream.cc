// External-stream mode: the application supplies raw frames, pixel buffers,
// encoded video and PCM; the custom video input replaces the camera.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/common_params.h"
#include "engine/crash_manager.h"
#include "engine/extern_video_packet_info.h"
#include "engine/native_live_pusher.h"
#include "engine/reverse_cleanup_list.h"
#include "foundation/media/audio_frame.h"
#include "foundation/media/lynx_frames.h"
#include "foundation/media/lynx_video_frame.h"
#include "foundation/media/packet.h"
#include "foundation/picture_ledger.h"
#include "foundation/pusher_event_code.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/services/plugin_id.h"
#include "foundation/utils/time_now.h"
#include "foundation/utils/url_mask.h"
#include "platform/pixel_buffer/pixel_buffer.h"

// Has to be a macro: __LINE__ must expand where the operation is posted, not in a shared helper.
#define ENGINE_HERE(op) ::rtc::Location(op, __FILE_NAME__ ":" RTC_LOCATION_STRINGIFY(__LINE__))

namespace engine {
namespace {

// These two values of videoFormat make InitStream ask the render for a texture.
constexpr int32_t kFormatTexture = 14;
constexpr int32_t kFormatPixelBuffer = 15;
// Render texture kind made for texture and pixel-buffer streams.
constexpr int32_t kTextureKind = 15;
// Mixer source type of a plain ring-buffer source.
constexpr int32_t kExternAudioSourceType = 2;
constexpr int32_t kMainStreamFps = 25;

bool IsRtmp(const std::string& url) { return url.compare(0, 4, "rtmp") == 0; }
bool IsBolt(const std::string& url) { return url.compare(0, 4, "bolt") == 0; }

// Frees with free, not delete, so the blocks handed to the input methods must come from malloc or
// calloc.
struct FreeBlock {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<void, FreeBlock>;

}  // namespace

// Builds the plugins and links them into an audio path (audio process to audio encoder) and a
// video path (custom video to encoder, through the render and sharpen plugins when present). It
// works on the calling thread, not through RunTask. It returns -2 without a callback and -4 when
// already initialised. A failed capture step returns its own code after everything made so far is
// undone.
int NativeLivePusher::InitStream(const avcore::LivePusherConfig& config,
                                 NativeLivePusherEventCallback callback, void* context) {
  RTC_LOG(LS_VERBOSE) << "InitStream sdk version=" << GetSDKVersion();
  if (!callback) {
    RTC_LOG(LS_ERROR) << "InitStream initial with empty callback";
    return -2;
  }
  if (initialised_.load()) {
    RTC_LOG(LS_ERROR) << "InitVideoStream return invalid state";
    return -4;
  }
  RTC_LOG(LS_INFO) << "InitStream config=" << DumpConfig(config);
  InitEventNotify(callback, context);
  *config_ = config;
  KeepPushSizeEven("InitStream");

  avcore::SDKCommonConfig* sdk_config = avcore::SDKCommonConfig::GetInstance();
  InitCloudConfig(sdk_config ? sdk_config->GetPackageName() : std::string());

  // With this profile any other rate is replaced, for example 48000 by 44100. The audio process is
  // created with the result further down, so from here on config_ has to be read and not the
  // argument.
  if (config_->audioEncoderProfile == 23 && config_->audioSample != 44100) {
    config_->audioSample = 44100;
  }
  SetEncodingSize(config_->width, config_->height);
  screen_push_.Update([this](ScreenPush& record) { record.on = config_->screenPush; });
  SetQualityMode(config_->qualityMode);
  bitrate_monitor_->SetConfig(config_);

  // DestroyStream drops the crash manager, so a later call finds the pointer empty and makes a new
  // one.
  if (!crash_manager_) crash_manager_ = std::make_shared<avcore::CrashManager>();
  crash_manager_->Init();

  // A teardown released the bridges: the render gets new ones.
  if (bridges_released_) {
    custom_filter_ = std::make_shared<avcore::CustomFilter>();
    custom_detector_ = std::make_shared<avcore::CustomDetector>();
    bridges_released_ = false;
  }

  // What this call made, undone last first when a step fails.
  ReverseCleanupList undo;
  // Registers the removal of a plugin just made. Take() empties the slot before CommonUninit, so
  // other threads no longer find a plugin that is being taken down. A null plugin leaves nothing
  // to undo.
  auto made = [&undo](auto& slot, const auto& plugin) {
    if (!plugin) return;
    undo.Add([&slot] {
      if (auto p = slot.Take()) p->CommonUninit();
    });
  };
  // Only a link that was really made gets an undo entry. The entry holds both plugins, so it can
  // still unlink them whatever has happened to their slots.
  auto link = [this, &undo](const std::shared_ptr<avcore::PluginInterface>& source,
                            const std::shared_ptr<avcore::PluginInterface>& destination) {
    if (!source || !destination) return;
    if (micro_core_.LinkSourceDest(source, destination, nullptr) == 0) {
      undo.Add([this, source, destination] {
        micro_core_.UnLinkSourceDest(source, destination, nullptr);
      });
    }
  };
  // Adds no undo entry: when a later step fails, the plugins made here go away, so a removed link
  // need not come back.
  auto unlink = [this](const std::shared_ptr<avcore::PluginInterface>& source,
                       const std::shared_ptr<avcore::PluginInterface>& destination) {
    if (source && destination) micro_core_.UnLinkSourceDest(source, destination, nullptr);
  };

  RTC_LOG(LS_VERBOSE) << "create all plugin";
  // The plugins come first and the links after them. As undoing runs backwards, links are removed
  // while the plugins at both ends are still initialised. A null plugin is passed over by made and
  // link.
  auto process = MakePlugin(audio_process_, factory_.audio_process, avcore::kPluginIdAudioProcess);
  made(audio_process_, process);
  auto custom = MakePlugin(custom_video_, factory_.custom_video, avcore::kPluginIdCustomVideo);
  made(custom_video_, custom);
  auto audio_encoder =
      MakePlugin(audio_encoder_, factory_.audio_encoder, avcore::kPluginIdAudioEncoder);
  made(audio_encoder_, audio_encoder);
  auto video_encoder =
      MakePlugin(video_encoder_, factory_.video_encoder, avcore::kPluginIdVideoEncoder);
  made(video_encoder_, video_encoder);
  std::shared_ptr<avcore::VideoSharpProcessPluginInterface> sharpen;
  // When this is off, sharpen stays null, and that null selects the shorter video path in the
  // branches below.
  if (config_->useSharpForScreenPush) {
    sharpen = MakePlugin(sharpen_, factory_.sharpen, avcore::kPluginIdSharpen);
    made(sharpen_, sharpen);
  }

  // The paths are first linked without a render; if one is made below, it is put in between.
  link(process, audio_encoder);
  if (sharpen) {
    link(custom, sharpen);
    link(sharpen, video_encoder);
  } else {
    link(custom, video_encoder);
  }

  // Stays -1 unless the render creates a texture, and goes into the stream parameters either way.
  int32_t texture = -1;
  int result = 0;
  // Puts the render right behind the custom input. With sharpen the path becomes custom, render,
  // sharpen, encoder, and the sharpen to encoder link from above stays. Without sharpen it ends at
  // the render for now; StartPushStreamBody links the render to the encoder.
  if (config_->requireGLSharedContext && !render_.Get() && !config_->audioOnly) {
    auto render = MakePlugin(render_, factory_.render, avcore::kPluginIdRender);
    made(render_, render);
    if (sharpen) {
      unlink(custom, sharpen);
      link(custom, render);
      link(render, sharpen);
    } else {
      unlink(custom, video_encoder);
      link(custom, render);
    }
    InitVideoRender(true);
    // Added after the render's own entry, so it runs first, while the render is still in its slot.
    undo.Add([this] {
      UnInitVideoRender();
      frame_view_map_.clear();
    });
    if (render &&
        (config_->videoFormat == kFormatTexture || config_->videoFormat == kFormatPixelBuffer)) {
      result = render->CreateTexture(kTextureKind, &texture);
    }
  }

  avcore::MixVideoStreamParam stream;
  stream.width = config_->width;
  stream.height = config_->height;
  stream.stride = config_->width;
  stream.fps = kMainStreamFps;
  stream.rotation = config_->orientaion;
  stream.format = config_->videoFormat;
  stream.reserved = 0;
  stream.texture_id = texture;
  stream.x = 0.5f;
  stream.y = 0.5f;
  stream.w = 0.3f;
  stream.h = 0.3f;
  stream.adjust = true;
  if (custom) custom->InitReq(kMainStreamId, stream);

  if (process) process->Create(config_->audioSample, config_->audioChannel);

  // With external audio no device plugin is made; the application supplies PCM through
  // InputStreamAudioData. Otherwise the device becomes the source of the audio process.
  if (!config_->audioFromExternal) {
    auto device = MakePlugin(audio_device_, factory_.audio_device, avcore::kPluginIdAudioDevice);
    made(audio_device_, device);
    int r = InitAudioCapture();
    if (r != 0) {
      // Called by hand because its undo entry is added only after a successful init. The return
      // then undoes the earlier steps.
      UninitAudioCapture();
      RTC_LOG(LS_ERROR) << "InitStream InitAudioCapture return " << r;
      return r;
    }
    undo.Add([this] { UninitAudioCapture(); });
    r = StartAudioCapture(true, true);
    if (r != 0) {
      // Stops the capture first; the undo entry added above then un-initialises it, followed by
      // the device plugin and the links.
      StopAudioCapture();
      RTC_LOG(LS_ERROR) << "InitStream startAudioCapture(playout only) return " << r;
      return r;
    }
    link(device, process);
    result = 0;
  }
  // No step below can fail any more, so the plugins and links stay with the engine. Without this
  // call they would be torn down on return.
  undo.Clear();

  state_.store(kStateInitialised);
  restarting_.store(false);
  NotifyEvent(avcore::kEngineInitialised, 0, 0, 0, 0, 0, 0, "", "");
  // Stored after state_, because the other stream calls test initialised_ first: a thread that
  // sees true here also finds the state already set.
  initialised_.store(true);
  periodic_task_ = task_queue_->StartLooperTask(1000, [this] { CheckPerformance(); });
  RTC_LOG(LS_VERBOSE) << "InitStream return " << result;
  return result;
}

// Moves the stream from initialised to previewing on the engine queue. A second call returns -4,
// as the state has moved on by then. With use_camera_start the camera preview is started,
// otherwise only the render is initialised.
int NativeLivePusher::StartPreviewStream(void* view, int32_t width, int32_t height,
                                         bool use_camera_start) {
  return RunTask(ENGINE_HERE("StartPreviewStream"), true, [=, this] {
    if (!initialised_.load() || state_.load() != kStateInitialised) {
      RTC_LOG(LS_ERROR) << "StartPreviewStream return invalid state";
      return -4;
    }
    if (config_->audioOnly) {
      // The input methods take data only in kStatePreviewing, so the state has to move even though
      // there is no picture to show.
      state_.store(kStatePreviewing);
      return 0;
    }
    auto render = render_.Get();
    // InitStream makes a render only when requireGLSharedContext is set, so the slot can still be
    // empty here.
    if (!render) render = MakePlugin(render_, factory_.render, avcore::kPluginIdRender);
    auto custom = custom_video_.Get();
    auto sharpen = sharpen_.Get();
    auto encoder = video_encoder_.Get();
    // Adds or removes one link and passes over a null end, so optional plugins need no check at
    // the calls.
    auto relink = [this](bool add, const std::shared_ptr<avcore::PluginInterface>& source,
                         const std::shared_ptr<avcore::PluginInterface>& destination) {
      if (!source || !destination) return;
      if (add) {
        micro_core_.LinkSourceDest(source, destination, nullptr);
      } else {
        micro_core_.UnLinkSourceDest(source, destination, nullptr);
      }
    };
    if (sharpen) {
      relink(false, custom, sharpen);
      relink(true, custom, render);
      relink(true, render, sharpen);
    } else {
      // The render takes the encoder's place behind the custom input. Its own link to the encoder
      // follows in StartPushStreamBody.
      relink(false, custom, encoder);
      relink(true, custom, render);
    }
    display_view_ = reinterpret_cast<uintptr_t>(view);
    view_width_ = width;
    view_height_ = height;
    // Multiplied in 64 bits, since 50000 x 50000 = 2500000000 does not fit an int32_t. A width or
    // height of 0 gives 0 and leaves the render's size as it is.
    const bool sized = static_cast<int64_t>(width) * height > 0;
    // A render that is already running, for instance from InitStream, is given the new window and
    // size directly.
    if (render_initialised_ == 1 && render) {
      if (view) render->SetDisplayWindow(display_view_, 0);
      if (sized) render->ScreenSizeDoChange(width, height);
    }
    if (use_camera_start) {
      const int result = StartPreviewInternal();
      // Returns before the state changes, so a failed camera start leaves the stream initialised
      // and the call can be repeated.
      if (result != 0) return result;
      state_.store(kStatePreviewing);
      return 0;
    }
    const int result = InitVideoRender(view != nullptr);
    state_.store(kStatePreviewing);
    NotifyEvent(avcore::kPreviewStarted, 0, 0, 0, 0, 0, 0, "", "");
    return result;
  });
}

// The task captures the pointer, not the text, so the caller's string must stay valid until the
// body has run.
int NativeLivePusher::StartPushStream(const char* url) {
  return RunTask(ENGINE_HERE("StartPushStream"), true,
                 [this, url] { return StartPushStreamBody(url); });
}

// Starts the publisher, then the encoders, and links the media paths to it last. It returns -2 for
// a null or unsupported URL, -4 before InitStream and -5 during a push; a failed init returns its
// own code. Each completed step adds its reversal to cleanup, so an early return leaves no
// half-started push behind.
int NativeLivePusher::StartPushStreamBody(const char* url) {
  if (!url) {
    RTC_LOG(LS_ERROR) << "StartPushStream return invalid param";
    return -2;
  }
  if (!initialised_.load()) {
    RTC_LOG(LS_ERROR) << "StartPushStream return invalid state: init=" << (initialised_ ? 1 : 0)
                      << ", pushing=" << (pushing_ ? 1 : 0);
    return -4;
  }
  if (pushing_) {
    RTC_LOG(LS_ERROR) << "StartPushStream return invalid state: already pushing";
    return -5;
  }
  const std::string target = url;
  const bool real_time = IsBolt(target);
  if (!real_time && !IsRtmp(target)) {
    // A push URL commonly carries a stream key, so only its masked form is logged.
    RTC_LOG(LS_ERROR) << "url is not rtmp or bolt: " << MaskUrlForLog(target);
    return -2;
  }
  // Undone last first: a started publisher is stopped before it is
  // un-initialised.
  ReverseCleanupList cleanup;
  // Refused pictures are logged by kind, and the reset lets a new push report them again.
  picture_refusals_.Reset();
  RTC_LOG(LS_VERBOSE) << "StartPushStream send LivePusherStartPushStreamReq -> [live pusher]";
  push_url_ = target;

  int result = 0;
  std::shared_ptr<avcore::PluginInterface> publisher;
  if (real_time) {
    // Bolt is given at least 44100 Hz: 16000 is raised, 48000 stays. This comes before the
    // publisher and encoder are initialised, so both find the raised rate in config_.
    if (config_->audioSample < 44100) {
      const int32_t sample_rate = config_->audioSample;
      config_->audioSample = 44100;
      if (auto process = audio_process_.Get()) {
        process->ChangeOutAudioFormat(44100, config_->audioChannel);
      }
      // The old rate is captured by value because config_ already holds 44100 when this runs. The
      // audio process is looked up again, as its slot may have changed meanwhile.
      cleanup.Add([this, sample_rate] {
        config_->audioSample = sample_rate;
        if (auto process = audio_process_.Get()) {
          process->ChangeOutAudioFormat(sample_rate, config_->audioChannel);
        }
      });
    }
    const int r = InitBolt();
    if (r != 0) {
      // Its cleanup entry is added only after success, so a failed init is taken back by hand.
      UninitBolt();
      RTC_LOG(LS_ERROR) << "StartPushStream return " << r;
      return r;
    }
    cleanup.Add([this] { UninitBolt(); });
    result = startBolt();
    cleanup.Add([this] { StopBolt(); });
    publisher = bolt_pusher_.Get();
  } else {
    const int r = InitRtmp();
    if (r != 0) {
      unInitRtmp();
      RTC_LOG(LS_VERBOSE) << "StartPushStream UnInitRtmp result=" << r;
      return r;
    }
    cleanup.Add([this] { unInitRtmp(); });
    result = StartRtmp();
    cleanup.Add([this] { StopRtmp(); });
    publisher = rtmp_pusher_.Get();
  }

  if (!config_->videoOnly) {
    const int r = InitAudioEncoder(real_time);
    if (r != 0) {
      RTC_LOG(LS_ERROR) << "StartPushStream return " << r;
      return r;
    }
    cleanup.Add([this] { UninitAudioEncoder(); });
    result = 0;
  }
  if (!config_->audioOnly) {
    const int r = InitVideoEncoder();
    if (r != 0) {
      RTC_LOG(LS_ERROR) << "StartPushStream return " << r;
      return r;
    }
    cleanup.Add([this] { UninitVideoEncoder(); });
    result = 0;
  }

  // Each slot is read once, so all the links below are made between the same plugin objects even
  // if a slot changes meanwhile.
  auto process = audio_process_.Get();
  auto audio_encoder = audio_encoder_.Get();
  auto video_encoder = video_encoder_.Get();
  auto render = render_.Get();
  auto sharpen = sharpen_.Get();
  auto custom = custom_video_.Get();
  auto link = [this](const std::shared_ptr<avcore::PluginInterface>& source,
                     const std::shared_ptr<avcore::PluginInterface>& destination) {
    if (source && destination) micro_core_.LinkSourceDest(source, destination, nullptr);
  };
  auto unlink = [this](const std::shared_ptr<avcore::PluginInterface>& source,
                       const std::shared_ptr<avcore::PluginInterface>& destination) {
    if (source && destination) micro_core_.UnLinkSourceDest(source, destination, nullptr);
  };
  if (!config_->videoOnly) {
    // The previous push's stop unlinked the mixer from the encoder.
    link(process, audio_encoder);
    link(audio_encoder, publisher);
  }
  if (!config_->audioOnly) {
    if (render) {
      // The stop of a push without a preview of its own stops the preview
      // too, and with it the render InitStream set up: set it up again.
      if (render_initialised_ != 1) {
        const int r = InitVideoRender(true);
        if (r != 0) RTC_LOG(LS_ERROR) << "StartPushStream InitVideoRender return " << r;
      }
      // The stretch from the render to sharpen was linked when the render was put in; only the
      // last link, to the encoder, is made here.
      if (sharpen) {
        link(sharpen, video_encoder);
      } else {
        link(render, video_encoder);
      }
    } else if (config_->orientaion != 0 && !screen_push_.Get()->on) {
      // Without a render, a non-zero orientaion sends pictures through the canvas, except in a
      // screen push. An existing canvas is used again. The direct link from the custom input is
      // removed first, otherwise pictures would also travel around the canvas.
      auto canvas = canvas_.Get();
      if (!canvas) canvas = MakePlugin(canvas_, factory_.canvas, avcore::kPluginIdCanvas);
      if (canvas) {
        const int r = InitVideoCanvas();
        if (r != 0) RTC_LOG(LS_ERROR) << "StartPushStream InitVideoCanvas return " << r;
        if (sharpen) {
          unlink(custom, sharpen);
          link(custom, canvas);
          link(canvas, sharpen);
          // A push before this one unlinked it at its stop.
          if (!micro_core_.FindLink(sharpen, video_encoder, nullptr)) link(sharpen, video_encoder);
        } else {
          unlink(custom, video_encoder);
          link(custom, canvas);
          link(canvas, video_encoder);
        }
      }
    }
    link(video_encoder, publisher);
    if (real_time) {
      // The monitor gets the same encoder and publisher that were just linked, so it follows this
      // push and not an earlier one.
      bitrate_monitor_->BindBolt(video_encoder, bolt_pusher_.Get());
    } else {
      bitrate_monitor_->BindRtmp(video_encoder, rtmp_pusher_.Get());
    }
  }
  pushing_ = true;
  paused_.store(false);
  // StopPushStreamBody accepts only this state, so it is set here for a push that had no
  // StartPreviewStream before it.
  state_.store(kStatePreviewing);
  if (result == 0) {
    // Keeps the publisher and encoders running after the return; the active publisher is then set
    // for InputEncodedVideoData, which sends straight to it.
    cleanup.Clear();
    SetActivePublisher(real_time);
  }
  ReportFeaturesUsed();
  RTC_LOG(LS_VERBOSE) << "StartPushStream return " << result;
  return result;
}

int NativeLivePusher::StopPreviewStream() {
  // Called on the caller's thread before the task is queued, so the signal does not have to wait
  // behind a push start that is occupying the queue.
  SignalPushStop();
  return RunTask(ENGINE_HERE("StopPreviewStream"), true, [this] {
    RTC_LOG(LS_VERBOSE) << "StopPreviewStream";
    if (!initialised_.load() || state_.load() != kStatePreviewing) {
      RTC_LOG(LS_WARNING) << "StopPreviewStream return invalid param";
      return -4;
    }
    // The stream push's own stop also takes the canvas down.
    if (pushing_) StopPushStreamBody();
    const int result = StopPreviewInternal();
    restarting_.store(false);
    RTC_LOG(LS_VERBOSE) << "StopPreviewStream return " << result;
    return MapResult(result);
  });
}

int NativeLivePusher::StopPushStream() {
  RTC_LOG(LS_VERBOSE) << "StopPushStream";
  SignalPushStop();
  return RunTask(ENGINE_HERE("StopPushStream"), true, [this] { return StopPushStreamBody(); });
}

// Shared by StopPushStream, StopPreviewStream and DestroyStream, which call it from a queue task.
// It returns -4 unless a push is running and -1 when the internal stop fails.
int NativeLivePusher::StopPushStreamBody() {
  if (!initialised_.load() || state_.load() != kStatePreviewing || !pushing_) {
    RTC_LOG(LS_ERROR) << "StopPushStream return invalid state";
    return -4;
  }
  RTC_LOG(LS_VERBOSE) << "StopPushStream send LivePusherStopPushStreamReq -> [live pusher]";
  if (StopPushStreamInternal() != 0) {
    RTC_LOG(LS_ERROR) << "StopPushStream return post msg failed";
    return -1;
  }
  RTC_LOG(LS_VERBOSE) << "StopPushStream success";
  return 0;
}

// Stops a running push, removes the links of the media paths and returns the state to created. The
// method returns nothing, so a refusal shows up only in the log.
void NativeLivePusher::DestroyStream() {
  SignalPushStop();
  RunTask(ENGINE_HERE("DestroyStream"), true, [this] {
    if (!initialised_.load()) {
      RTC_LOG(LS_ERROR) << "DestroyStream return invalid state";
      return -4;
    }
    RTC_LOG(LS_INFO) << "DestroyStream";
    const int32_t state = state_.load();
    if (state == kStateConstructing || state == kStateCreated) {
      RTC_LOG(LS_ERROR) << "uninit return invalid state";
      return -4;
    }
    // Comes before the unlinking, so the links are not removed under a running push.
    if (pushing_) StopPushStreamBody();
    // The slots are read after the push has stopped, so plugins the stop removed are not unlinked
    // again.
    auto custom = custom_video_.Get();
    auto render = render_.Get();
    auto canvas = canvas_.Get();
    auto sharpen = sharpen_.Get();
    auto encoder = video_encoder_.Get();
    auto unlink = [this](const std::shared_ptr<avcore::PluginInterface>& source,
                         const std::shared_ptr<avcore::PluginInterface>& destination) {
      if (source && destination) micro_core_.UnLinkSourceDest(source, destination, nullptr);
    };
    // The video path ends in the sharpen plugin when there is one.
    auto unlink_tail = [&](const std::shared_ptr<avcore::PluginInterface>& from) {
      if (sharpen) {
        unlink(from, sharpen);
        unlink(sharpen, encoder);
      } else {
        unlink(from, encoder);
      }
    };
    // Follows the shape the path was built in: with a render, the custom input leads to it and the
    // tail begins there; without one, the tail begins at the custom input.
    if (render) {
      unlink(custom, render);
      unlink_tail(render);
    } else {
      unlink_tail(custom);
    }
    // Checked apart from the render, because the canvas is made by a push and hangs on links of
    // its own.
    if (canvas) {
      unlink(custom, canvas);
      unlink_tail(canvas);
    }
    unlink(audio_process_.Get(), audio_encoder_.Get());
    crash_manager_.reset();
    state_.store(kStateCreated);
    return 0;
  });
}

// Wraps the caller's block in a frame and posts it without waiting. The checks run later on the
// engine queue, so the caller gets no result; a refused picture shows up in the picture counts and
// the log.
void NativeLivePusher::InputStreamVideoData(void* data, int32_t size, int64_t pts, int32_t width,
                                            int32_t height, int32_t stride, int32_t rotation) {
  // The frame owns the block from here: a refused, dropped or cancelled task
  // frees it with the frame.
  auto frame = std::make_shared<lynx::CustomVideoFrame>();
  frame->data = static_cast<uint8_t*>(data);
  frame->size = size;
  frame->width = width;
  frame->height = height;
  frame->stride = stride;
  frame->rotation = rotation;
  frame->timestamp_us = pts;
  // The lambda is mutable because it gives up its frame: it resets it on a refusal and moves it
  // out on success.
  auto task = avcore::CreateCoreTask(
      ENGINE_HERE("InputStreamVideoData"), "InputStreamVideoData", [this, frame]() mutable {
        auto custom = custom_video_.Get();
        if (!initialised_.load() || !custom || state_.load() != kStatePreviewing) {
          RTC_LOG(LS_ERROR) << "InputStreamVideoData return invalid state";
          // Frees the block right away; otherwise it would live until the task object itself is
          // destroyed.
          frame.reset();
          avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kNotPushing);
          return;
        }
        if (config_->audioOnly) {
          frame.reset();
          avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kNotPushing);
          return;
        }
        // Without a render the picture must match the push size, and the frame is marked to use
        // the configured size. With one, other sizes are let through.
        const bool no_render = !render_.Get();
        const int32_t format = config_->videoFormat;
        // Named only for a refusal: accepted pictures build no text.
        const auto picture = [&frame, format] {
          return std::to_string(frame->width) + "x" + std::to_string(frame->height) + " " +
                 avcore::ImageFormatName(format) + " picture";
        };
        // Tests the side after rounding down to even: 1 becomes 0 and is refused, 3 becomes 2 and
        // passes.
        if (EvenPushSide(frame->width) < 2 || EvenPushSide(frame->height) < 2) {
          if (picture_refusals_.First("raw side")) {
            RTC_LOG(LS_WARNING) << "InputStreamVideoData refused a " << picture()
                                << ": a side below 2 pixels leaves nothing to push";
          }
          frame.reset();
          avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kFormat);
          return;
        }
        // An odd side goes out at the even size below it.
        const auto [push_width, push_height] = EncodingSize();
        // For a push of 1280x720, a 1281x721 picture passes, as both sides round down to the push
        // size, while 1278x720 is refused.
        if (no_render && (EvenPushSide(frame->width) != push_width ||
                          EvenPushSide(frame->height) != push_height)) {
          if (picture_refusals_.First("raw size")) {
            RTC_LOG(LS_WARNING) << "InputStreamVideoData refused a " << picture()
                                << ": the push is " << push_width << "x" << push_height;
          }
          frame.reset();
          avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kFormat);
          return;
        }
        avcore::RawPictureLayout layout;
        // Besides rejecting formats that cannot be pushed, this works out the bytes that the
        // stride and height call for, which the next check needs.
        if (!avcore::LayoutRawPicture(format, frame->stride, frame->height, &layout)) {
          if (picture_refusals_.First("raw format")) {
            RTC_LOG(LS_WARNING) << "InputStreamVideoData refused a " << picture() << " with stride "
                                << frame->stride
                                << ": the push takes I420, NV12, NV21, ARGB or ABGR in memory";
          }
          frame.reset();
          avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kFormat);
          return;
        }
        // A block smaller than its layout would be read past its end further along the path, so
        // the claimed size is compared before the frame is sent.
        if (!frame->data || frame->size <= 0 || frame->stride < frame->width ||
            frame->size < layout.bytes) {
          RTC_LOG(LS_ERROR) << "InputStreamVideoData invalid frame, size=" << frame->size
                            << ", width=" << frame->width << ", height=" << frame->height
                            << ", stride=" << frame->stride;
          if (picture_refusals_.First("raw bytes")) {
            RTC_LOG(LS_WARNING) << "InputStreamVideoData refused a " << picture() << " of "
                                << frame->size << " bytes with stride " << frame->stride
                                << ": it needs " << layout.bytes;
          }
          frame.reset();
          avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kFormat);
          return;
        }
        frame->use_configured_size = no_render;
        // The frame is moved away here and must not be used after this line.
        const int sent = micro_core_.SendData(custom, std::move(frame));
        if (sent != 0) RTC_LOG(LS_WARNING) << "InputStreamVideoData send return " << sent;
      });
  PostBuiltTask(std::move(task));
}

// Sends already encoded video straight to the active publisher, past the custom input and the
// encoder. It runs on the caller's thread and copies the data into a packet, so the caller's block
// is freed on every return.
void NativeLivePusher::InputEncodedVideoData(void* data, int32_t size, int64_t pts, int64_t dts,
                                             int32_t package_type, int32_t width,
                                             int32_t height) {
  // Takes ownership before the first check, so the early returns below free the block too.
  Block block(data);
  // Holds its own reference, so a push that stops meanwhile cannot destroy the publisher during
  // the send. Both slots being empty means there is no push to send to.
  std::shared_ptr<avcore::PluginInterface> publisher = active_rtmp_.Get();
  if (!publisher) publisher = active_bolt_.Get();
  if (!initialised_.load() || state_.load() != kStatePreviewing || !publisher) {
    RTC_LOG(LS_ERROR) << "InputEncodedVideoData return invalid state";
    return;
  }
  if (config_->audioOnly) return;
  if (!data || size <= 0) {
    RTC_LOG(LS_ERROR) << "InputEncodedVideoData invalid data, size=" << size;
    return;
  }
  if (auto info = screen_push_.Get()->statistics) {
    info->OnFrame(static_cast<uint32_t>(size), static_cast<uint32_t>(width),
                  static_cast<uint32_t>(height), static_cast<uint64_t>(pts), package_type);
  }
  // The size is known to be positive here, so neither the allocation nor the copy sees a negative
  // value turned into a huge one.
  auto packet = std::make_shared<avcore::VideoPacket>(size);
  std::memcpy(packet->data, data, static_cast<size_t>(size));
  const int64_t now_ms = TimeNowMs();
  // Dividing by 1000 turns a pts of 2040000 into 2040 ms.
  const int64_t pts_ms = pts / 1000;
  packet->width = static_cast<uint32_t>(width);
  packet->height = static_cast<uint32_t>(height);
  packet->frame_type = static_cast<uint32_t>(package_type);
  // Both time fields carry the decode time; the distance to the presentation time travels
  // separately in cts.
  packet->pts = dts;
  packet->dts = dts;
  packet->cts = avcore::CompositionOffsetMs(pts, dts);
  packet->pts_ms = pts_ms;
  packet->encode_input_ms = pts_ms;
  packet->output_ms = now_ms;
  // Meaningful only if pts comes from the same clock as TimeNowMs: 10050 now and a pts_ms of 10010
  // give 40.
  packet->encode_cost_ms = now_ms - pts_ms;
  packet->codec = 1;
  micro_core_.SendData(publisher, std::move(packet));
}

// Takes over the caller's reference to the buffer and, unlike InputStreamVideoData, checks and
// sends on the caller's thread. Each refusal drops the frame, and the reference with it.
void NativeLivePusher::InputStreamPixelBuffer(plat::PixelBuffer* pixel_buffer, int32_t width,
                                              int32_t height, const int32_t strides[4],
                                              int64_t pts, int32_t rotation) {
  // The frame owns the reference from here.
  auto frame = std::make_shared<lynx::CustomVideoFrame>();
  frame->pixel_buffer = pixel_buffer;
  auto custom = custom_video_.Get();
  if (!initialised_.load() || !custom || state_.load() != kStatePreviewing) {
    RTC_LOG(LS_ERROR) << "InputStreamPixelBuffer return invalid state";
    avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kNotPushing);
    return;
  }
  if (config_->audioOnly) {
    avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kNotPushing);
    return;
  }
  // Has to come before the checks below, whose log text asks the buffer for its format.
  if (!pixel_buffer) {
    RTC_LOG(LS_ERROR) << "InputStreamPixelBuffer null pixel buffer";
    avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kFormat);
    return;
  }
  // Named only for a refusal: accepted buffers build no text.
  const auto picture = [&] {
    // Uses the buffer that the frame keeps alive, so it must not be called once the frame has been
    // moved out.
    return std::to_string(width) + "x" + std::to_string(height) + " " +
           plat::PixelFormatName(pixel_buffer->format()) + " pixel buffer";
  };
  if (EvenPushSide(width) < 2 || EvenPushSide(height) < 2) {
    if (picture_refusals_.First("buffer side")) {
      RTC_LOG(LS_WARNING) << "InputStreamPixelBuffer refused a " << picture()
                          << ": a side below 2 pixels leaves nothing to push";
    }
    avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kFormat);
    return;
  }
  // A buffer of the swapped encoding size passes only with a right-angle
  // rotation (an odd side counts as the even one below, as it is pushed).
  if (!render_.Get() && rotation % 90 != 0) {
    const auto [encoding_width, encoding_height] = EncodingSize();
    // For a push of 1280x720, a 720x1280 buffer turned by 45 degrees is refused here, while one
    // turned by 90 or -90 never gets this far, since the remainder is 0.
    if (EvenPushSide(width) == encoding_height && EvenPushSide(height) == encoding_width) {
      if (picture_refusals_.First("buffer rotation")) {
        RTC_LOG(LS_WARNING) << "InputStreamPixelBuffer refused a " << picture() << " turned by "
                            << rotation << " degrees: the push is " << encoding_width << "x"
                            << encoding_height << " and takes it turned by a right angle only";
      }
      avcore::CountPicture(avcore::PictureStage::kCustomInput, avcore::PictureCause::kFormat);
      return;
    }
  }
  frame->width = width;
  frame->height = height;
  // Null strides are allowed; the frame then keeps the values it was created with.
  if (strides) {
    for (int i = 0; i < 4; ++i) frame->strides[i] = strides[i];
  }
  frame->rotation = rotation;
  frame->timestamp_us = pts;
  frame->use_configured_size = false;
  micro_core_.SendData(custom, std::move(frame));
}

// Passes one block of 16-bit PCM to the audio process on the caller's thread and returns true only
// if it was accepted. The block is taken over in every case, so the caller must not free it after
// a false.
bool NativeLivePusher::InputStreamAudioData(void* data, int32_t size, int32_t sample_rate,
                                            int32_t channels, int64_t pts) {
  Block block(data);
  if (!initialised_.load() || state_.load() != kStatePreviewing) {
    RTC_LOG(LS_ERROR) << "InputStreamAudioData return invalid state";
    return false;
  }
  if (config_->videoOnly) return false;
  // The local reference keeps the audio process alive until the send is done, even if its slot is
  // emptied meanwhile.
  auto process = audio_process_.Get();
  if (!process) {
    RTC_LOG(LS_ERROR) << "InputStreamAudioData return invalid state";
    return false;
  }
  // A block must hold whole 16-bit samples and at least one sample frame.
  if (!data || channels <= 0 || sample_rate <= 0 || size <= 0 || size % 2 != 0 ||
      size / 2 < channels) {
    RTC_LOG(LS_ERROR) << "InputStreamAudioData invalid format, size=" << size
                      << ", sampleRate=" << sample_rate << ", channels=" << channels;
    return false;
  }
  // The first block registers one mixer source and later blocks use its id without the lock. The
  // id is read again under the lock, because two threads may both have seen -1 and would otherwise
  // add two sources.
  int32_t source = extern_audio_source_id_.load();
  if (source == -1) {
    std::lock_guard<std::mutex> lock(observer_lock_);
    source = extern_audio_source_id_.load();
    if (source == -1) {
      source = process->AddAudioSource(kExternAudioSourceType, config_->audioScene);
      // The stored id stays -1 after a failure, so the next block tries again.
      if (source < 0) {
        RTC_LOG(LS_ERROR) << "InputStreamAudioData AddAudioSource return " << source;
        return false;
      }
      extern_audio_source_id_.store(source);
    }
  }
  // Counts samples per channel: 4096 bytes of stereo are 2048 samples, so 1024 here. The check
  // above guarantees at least 1.
  const int32_t samples = (size / 2) / channels;
  RTC_LOG(LS_VERBOSE) << "audioFrame: len:" << size << ", sampleRate:" << sample_rate
                      << ", channels:" << channels << ", sampleCount:" << samples
                      << ", pts:" << pts;
  // The frame's buffer owns the block from here.
  auto audio = std::make_shared<avbase::AudioFrame>(
      static_cast<uint8_t*>(block.release()), static_cast<uint32_t>(size), 1u,
      static_cast<uint32_t>(channels), static_cast<uint32_t>(sample_rate),
      static_cast<uint32_t>(samples), source, pts, pts, pts);
  auto frame = std::make_shared<lynx::LYNXAudioFrame>(std::move(audio));
  return micro_core_.SendData(process, std::move(frame)) == 0;
}

// The list holds shared references, so its plugins stay alive for the caller even if their slots
// are emptied afterwards.
std::vector<std::shared_ptr<avcore::PluginInterface>> NativeLivePusher::GetAllPlugins() const {
  std::vector<std::shared_ptr<avcore::PluginInterface>> plugins;
  // Only saves reallocations; the vector still grows if more plugins are reported.
  plugins.reserve(13);
  ForEachPlugin([&plugins](std::shared_ptr<avcore::PluginInterface> plugin) {
    plugins.push_back(std::move(plugin));
  });
  return plugins;
}

}  // namespace engine
