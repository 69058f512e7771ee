// Initialisation and the plugin graph; capture, render and audio-capture
// steps; the quality-mode preset.
#include <vector>

#include "engine/cloud_config_manager_impl.h"
#include "engine/common_params.h"
#include "engine/crash_manager.h"
#include "engine/native_live_pusher.h"
#include "foundation/pusher_event_code.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/services/plugin_id.h"

namespace engine {

// Brings the engine up in a fixed order: configuration, cloud settings, plugins, audio capture,
// links between the plugins, and the state flags last. It returns 0 on success, -2 without a
// callback, -4 when the engine is already initialised, and otherwise the result of the step that
// failed. Each step that needs reversing registers its own undo.
int NativeLivePusher::InitWithConfig(avcore::LivePusherConfig& config,
                                     NativeLivePusherEventCallback callback, void* context) {
  RTC_LOG(LS_INFO) << "sdk version=" << GetSDKVersion() << ", pusher.obj=" << this
                   << ", do init with config= " << DumpConfig(config);
  if (!callback) {
    RTC_LOG(LS_ERROR) << "initial with empty callback";
    return -2;
  }
  // The flag is set only at the very end of this method, so a call that failed halfway does not
  // block another attempt.
  if (initialised_.load()) {
    RTC_LOG(LS_ERROR) << "initial, but status is illegal .";
    return -4;
  }
  InitEventNotify(callback, context);
  *config_ = config;
  // Works on the engine's own copy, so it has to come after the assignment above and before the
  // width and height are used below.
  KeepPushSizeEven("InitWithConfig");

  avcore::SDKCommonConfig* sdk_config = avcore::SDKCommonConfig::GetInstance();
  InitCloudConfig(sdk_config ? sdk_config->GetPackageName() : std::string());
  if (!crash_manager_) crash_manager_ = std::make_shared<avcore::CrashManager>();
  crash_manager_->Init();

  // Profile 23 is run at 44100 only: a configured 48000 is replaced. This must happen before
  // InitAudioCapture, which passes audioSample to both the audio process and the device.
  if (config_->audioEncoderProfile == 23 && config_->audioSample != 44100) {
    config_->audioSample = 44100;
  }
  // The encoding size has to be settled before SetQualityMode, which looks up its preset by that
  // size.
  SetEncodingSize(config_->width, config_->height);
  screen_push_.Update([this](ScreenPush& record) { record.on = config_->screenPush; });
  SetQualityMode(config_->qualityMode);
  // SetQualityMode returns early when no preset matches and then never reaches its own SetConfig,
  // so the monitor is given the configuration here in either case.
  bitrate_monitor_->SetConfig(config_);

  // A teardown released the bridges: the plugins get new ones.
  if (bridges_released_) {
    custom_filter_ = std::make_shared<avcore::CustomFilter>();
    custom_detector_ = std::make_shared<avcore::CustomDetector>();
    bridges_released_ = false;
  }

  // What this call made, undone in reverse order when a step fails.
  std::vector<std::function<void()>> undo;
  // Runs the registered steps from last to first, so links are cut before the plugins at their
  // ends are shut down. The error code passes through unchanged, which allows "return
  // fail(result)".
  auto fail = [&undo](int result) {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    return result;
  };
  // Registers the shutdown of a plugin that was just made; a null plugin needs none. The undo
  // takes the plugin out of its slot, so after a failure the slot is empty and nothing can find
  // the dead plugin. If the slot is already empty, the undo does nothing.
  auto made = [this, &undo](auto& slot, auto plugin) {
    if (!plugin) return;
    undo.push_back([this, &slot] {
      if (auto p = slot.Take()) p->CommonUninit();
    });
  };
  // Only a link that succeeded is registered for undo. The undo holds both plugins by shared
  // pointer, so they still exist when the link is cut.
  auto link = [this, &undo](const std::shared_ptr<avcore::PluginInterface>& source,
                            const std::shared_ptr<avcore::PluginInterface>& destination) {
    const int result = micro_core_.LinkSourceDest(source, destination, nullptr);
    if (result == 0) {
      undo.push_back([this, source, destination] {
        micro_core_.UnLinkSourceDest(source, destination, nullptr);
      });
    }
    return result;
  };

  auto process = MakePlugin(audio_process_, factory_.audio_process, avcore::kPluginIdAudioProcess);
  made(audio_process_, process);
  RTC_LOG(LS_INFO) << "audio capture plugin=" << process.get() << ", use=" << 1;
  auto device = MakePlugin(audio_device_, factory_.audio_device, avcore::kPluginIdAudioDevice);
  made(audio_device_, device);
  // InitAudioCapture and StartAudioCapture fetch the process and the device from their slots, so
  // both plugins have to be made first.
  int result = InitAudioCapture();
  if (result != 0) {
    // The undo for this step is registered only after it succeeds, so a partly done initialisation
    // is cleaned up by hand before fail handles the plugins.
    UninitAudioCapture();
    RTC_LOG(LS_ERROR) << "InitWithConfig InitAudioCapture return " << result;
    return fail(result);
  }
  undo.push_back([this] { UninitAudioCapture(); });
  result = StartAudioCapture(true, true);
  if (result != 0) {
    // StartAudioCapture can fail with the device already capturing, so it is stopped here. After
    // that, fail runs UninitAudioCapture and shuts down the two audio plugins.
    StopAudioCapture();
    RTC_LOG(LS_ERROR) << "InitWithConfig StartAudioCapture return " << result;
    return fail(result);
  }
  undo.push_back([this] { StopAudioCapture(); });
  // Captured audio goes from the device to the process, and the link is made only when both ends
  // exist.
  if (device && process) link(device, process);

  auto capture = MakePlugin(capture_, factory_.capture, avcore::kPluginIdCapture);
  made(capture_, capture);
  RTC_LOG(LS_INFO) << "live player plugin init";
  made(live_player_, MakePlugin(live_player_, factory_.live_player, avcore::kPluginIdLivePlayer));
  RTC_LOG(LS_INFO) << "video render plugin init";
  auto render = MakePlugin(render_, factory_.render, avcore::kPluginIdRender);
  made(render_, render);
  RTC_LOG(LS_INFO) << "video detector plugin init";
  auto detect = MakePlugin(detect_, factory_.detect, avcore::kPluginIdDetect);
  made(detect_, detect);
  RTC_LOG(LS_INFO) << "audio encoder plugin init";
  made(audio_encoder_,
       MakePlugin(audio_encoder_, factory_.audio_encoder, avcore::kPluginIdAudioEncoder));
  RTC_LOG(LS_INFO) << "video encoder plugin init";
  made(video_encoder_,
       MakePlugin(video_encoder_, factory_.video_encoder, avcore::kPluginIdVideoEncoder));

  // The picture travels from capture through the detector to the renderer. The second link is
  // tried only if the first one succeeded; if the second fails, the undo list cuts the first
  // again.
  result = link(capture, detect);
  if (result == 0) result = link(detect, render);
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "InitWithConfig() LinkSourceDest is fail. ret " << result;
    return fail(result);
  }

  // An application that wants to share the GL context needs it now, not at the first preview.
  // InitVideoRender marks the renderer as ready, so a later call to it returns at once.
  if (config_->requireGLSharedContext) InitVideoRender(true);

  NotifyEvent(avcore::kEngineInitialised, 0, 0, 0, 0, 0, 0, "", "");
  state_.store(kStateInitialised);
  restarting_.store(false);
  // Set after state_, so a thread that sees the engine as initialised also finds the matching
  // state.
  initialised_.store(true);
  // The periodic performance and bitrate check, on the engine queue.
  periodic_task_ = task_queue_->StartLooperTask(1000, [this] { CheckPerformance(); });
  RTC_LOG(LS_INFO) << "pusher init with config success, obj" << this;
  return 0;
}

void NativeLivePusher::InitCloudConfig(const std::string& package_name) {
  avcore::CloudConfig::GetInstance().Init(0, GetCacheDir());
  avcore::CloudConfigRequest request;
  request.sdk_version = GetSDKVersion();
  request.client_appid = package_name;
  avcore::CloudConfig::GetInstance().FetchConfig(request, 300);
}

// Used during initialisation and also while a push is running. The mode is stored even when no
// preset matches the mode and encoding size; frame rate and bitrates then stay as configured. A
// matching preset overwrites all four values.
void NativeLivePusher::SetQualityMode(int32_t mode) {
  config_->qualityMode = mode;
  const QualityPreset* preset = BitrateMonitor::GetQualityPreset(
      mode, config_->videoEncodingWidht, config_->videoEncodingHeight);
  if (!preset) return;
  RTC_LOG(LS_INFO) << "et quality.mode=" << mode << ", max.bit=" << preset->max_bitrate
                   << ", min.bit=" << preset->min_bitrate
                   << ", init.bit=" << preset->initial_bitrate << ", fps=" << preset->fps
                   << ", pushing.flag=" << (pushing_ ? 1 : 0);
  config_->fps = preset->fps;
  config_->maxBitrate = preset->max_bitrate;
  config_->minBitrate = preset->min_bitrate;
  config_->initialBitrate = preset->initial_bitrate;
  // InitVideoRender prefers this value to the configured frame rate; 0 stands for no override.
  frame_rate_override_ = preset->fps;
  bitrate_monitor_->SetConfig(config_);
  // During a push the capture is already running and must be told the new rate. Otherwise the rate
  // reaches it through the request built in InitVideoCapture.
  if (pushing_) {
    RTC_LOG(LS_INFO) << "set  adjust fps=" << frame_rate_override_;
    if (auto capture = capture_.Get()) {
      RTC_LOG(LS_INFO) << "SetFrameRate " << frame_rate_override_;
      capture->SetFrameRate(frame_rate_override_);
    }
  }
}

// Teardown steps call this first, so the plugin does not work through queued data that is about to
// lose its resources. A missing plugin or queue is accepted.
void NativeLivePusher::DropPendingWork(const std::shared_ptr<avcore::PluginInterface>& plugin) {
  if (!plugin) return;
  const auto& queue = plugin->GetTaskQueue();
  if (!queue) return;
  queue->ClearDataTasks();
  // The counters start afresh along with the emptied queue, so figures from before the teardown do
  // not carry over into the next statistics.
  if (queue->monitor()) queue->monitor()->Reset();
}

std::shared_ptr<avcore::RenderInitReq> NativeLivePusher::MakeRenderInitReq(bool shared_context) {
  auto request = std::make_shared<avcore::RenderInitReq>();
  request->width = config_->width;
  request->height = config_->height;
  // Sharpening counts only when the sharpen slot is filled and the configuration asks for it.
  const bool sharpened = sharpen_.Get() && config_->useSharpForScreenPush;
  // Either a non-zero encoder mode or active sharpening selects mode 5. With encoder mode 0 and an
  // empty sharpen slot the result is 3.
  request->render_mode = (config_->encoderMode != 0 || sharpened) ? 5 : 3;
  request->first = true;
  request->shared_gl_context = shared_context;
  return request;
}

// Capture.

int NativeLivePusher::InitVideoCapture() {
  RTC_LOG(LS_INFO) << "InitVideoCapture";
  auto capture = capture_.Get();
  // Without a capture plugin there is nothing to do, and that counts as success. The other video
  // capture steps follow the same rule.
  if (!capture) return 0;
  auto request = std::make_shared<avcore::CaptureInitReq>();
  request->camera = config_->cameraPosition;
  request->width = config_->width;
  request->height = config_->height;
  request->fps = config_->fps;
  request->orientation = config_->orientaion;
  request->capture_reserve = config_->captureReserve;
  request->kind = 8;
  request->auto_focus = config_->autoFocus;
  request->torch = config_->flash;
  return capture->CaptureInit(request);
}

int NativeLivePusher::UnInitVideoCapture() {
  RTC_LOG(LS_INFO) << "UnInitVideoCapture";
  auto capture = capture_.Get();
  if (!capture) return 0;
  DropPendingWork(capture);
  const int32_t id = static_cast<int32_t>(capture->id());
  // The view belongs to the renderer, so it can be destroyed only while the render plugin is still
  // in its slot. Without a renderer the map entry is left as it is.
  if (auto render = render_.Get()) {
    auto it = frame_view_map_.find(id);
    if (it != frame_view_map_.end()) {
      render->DestroyRenderMixFlowView(it->second);
      frame_view_map_.erase(it);
    }
  }
  return capture->CaptureDestory();
}

int NativeLivePusher::StartVideoCapture() {
  RTC_LOG(LS_INFO) << "startVideoCapture";
  auto capture = capture_.Get();
  if (!capture) return 0;
  auto it = frame_view_map_.find(static_cast<int32_t>(capture->id()));
  // The view is the one InitVideoRender stored under the id of the capture plugin. If the renderer
  // has not been set up for this source, -1 is passed instead.
  const int64_t view = it == frame_view_map_.end() ? -1 : it->second;
  return capture->CaptureStart(static_cast<uint64_t>(-1), view);
}

int NativeLivePusher::StopVideoCapture() {
  RTC_LOG(LS_INFO) << "stopVideoCapture";
  auto capture = capture_.Get();
  return capture ? capture->CaptureStop() : 0;
}

int NativeLivePusher::PauseVideoCapture() {
  RTC_LOG(LS_INFO) << "pauseVideoCapture";
  auto capture = capture_.Get();
  if (!capture) return 0;
  const int result = capture->CapturePause();
  RTC_LOG(LS_VERBOSE) << "pauseVideoCapture return result " << result;
  return result;
}

int NativeLivePusher::ResumeVideoCapture() {
  RTC_LOG(LS_INFO) << "resumeVideoCapture()";
  auto capture = capture_.Get();
  if (!capture) return 0;
  const int result = capture->CaptureResume();
  RTC_LOG(LS_VERBOSE) << "resumeVideoCapture return result " << result;
  return result;
}

// Render.

int NativeLivePusher::InitVideoRender(bool shared_context) {
  // An audio-only engine needs no renderer, and a second call must not build the context and the
  // view again. Both cases return 0.
  if (config_->audioOnly || render_initialised_ == 1) return 0;
  auto request = MakeRenderInitReq(shared_context);
  const int32_t frame_rate = frame_rate_override_ != 0 ? frame_rate_override_ : config_->fps;
  auto render = render_.Get();
  if (!render) return 0;
  // The context is created and one render pass made before the handle is requested. If no handle
  // comes back, the method returns -1 with render_initialised_ still unset, so a later call tries
  // again.
  render->CreateGLContext();
  render->RenderOnce();
  void* gl_context = render->AttachGLContext(0);
  if (!gl_context) {
    RTC_LOG(LS_ERROR) << "video.render=" << this << " attach gl context ailure .";
    return -1;
  }
  // The application receives the context handle as an integer in the event, before the renderer is
  // initialised with the request.
  NotifyEvent(avcore::kGlContextReady, 0, 0, 0, 0, 0, reinterpret_cast<uintptr_t>(gl_context),
              "", "");
  render->SetCustomBeauty(custom_filter_);
  render->SetSnapshotCallback(snapshot_callback_);
  render->Initial(request);
  render->SetFrameRate(frame_rate);
  // The view size is passed on only when both sides are known: 0 by 1280 gives a product of 0 and
  // is skipped.
  if (view_width_ * view_height_ > 0) render->ScreenSizeDoChange(view_width_, view_height_);
  int32_t view_id = -1;
  if (render->AddFrameView(false, true, &view_id) == 0) {
    // The view is filed under the id of the source that feeds it: the camera capture if there is
    // one, otherwise the custom video input. StartVideoCapture and UnInitVideoCapture look it up
    // by the same id.
    std::shared_ptr<avcore::PluginInterface> source = capture_.Get();
    if (!source) source = custom_video_.Get();
    if (source) frame_view_map_.emplace(static_cast<int32_t>(source->id()), view_id);
  }
  render->SetDisplayWindow(display_view_, 0);
  if (config_->pushMirror) render->SwitchOutputMirror();
  if (config_->previewMirror) render->SwitchPreviewMirror();
  if (auto detect = detect_.Get()) {
    detect->SetDetector(custom_detector_, config_->width, config_->height);
  }
  render->SetDisplayMode(config_->displayMode);
  // Set only once every step is through, because this value turns later calls into no-ops.
  render_initialised_ = 1;
  return 0;
}

int NativeLivePusher::UnInitVideoRender() {
  RTC_LOG(LS_INFO) << "UnInitVideoRender";
  auto render = render_.Get();
  if (config_->audioOnly || !render) return 0;
  // Queued frames go first, then the renderer, its window and finally the GL context. A failed
  // Destroy is logged but does not stop the rest, and the method returns the result of detaching
  // the context.
  DropPendingWork(render);
  const int destroyed = render->Destroy();
  if (destroyed != 0) RTC_LOG(LS_ERROR) << "UnInitVideoRender destory return " << destroyed;
  render->DestroyDisplayWindow();
  const int result = render->DetachGLContext();
  NotifyEvent(avcore::kGlContextGone, 0, 0, 0, 0, 0, 0, "", "");
  if (auto detect = detect_.Get()) {
    DropPendingWork(detect);
    detect->ReleaseDetector();
  }
  // Lets InitVideoRender build the renderer again for the next preview.
  render_initialised_ = 0;
  RTC_LOG(LS_VERBOSE) << "uninit_video_render return " << result;
  return result;
}

// Audio capture.

int NativeLivePusher::InitAudioCapture() {
  RTC_LOG(LS_INFO) << "InitAudioCapture";
  if (config_->videoOnly) return 0;
  int result = 0;
  if (auto process = audio_process_.Get()) {
    result = process->Create(config_->audioSample, config_->audioChannel);
  }
  if (auto device = audio_device_.Get()) {
    RTC_LOG(LS_VERBOSE) << "InitAudioCapture Init AudioCapture";
    avcore::AudioDeviceInitReq request{config_->audioSample, config_->audioChannel,
                                       config_->audioFormat, config_->audioScene,
                                       config_->audioSessionOperationRestriction};
    result = device->InitDevice(request);
    if (result != 0) RTC_LOG(LS_ERROR) << "InitAudioCapture init fail. result: " << result;
  }
  return result;
}

int NativeLivePusher::UninitAudioCapture() {
  RTC_LOG(LS_INFO) << "UninitAudioCapture";
  auto device = audio_device_.Get();
  auto process = audio_process_.Get();
  if (config_->videoOnly || (!device && !process)) return 0;
  int result = 0;
  RTC_LOG(LS_VERBOSE) << "UnInit audio capture";
  if (device) {
    // The observer is removed before the queue is cleared, so that no new audio data arrives
    // through it behind the cleared tasks.
    device->UnRegisterAudioDataObserver();
    DropPendingWork(device);
    result = device->UnInitDevice();
  }
  RTC_LOG(LS_VERBOSE) << "UnInit audio process";
  if (process) {
    DropPendingWork(process);
    if (process->Destroy() != 0) return -1;
    result = 0;
  }
  RTC_LOG(LS_INFO) << "uninit audio capture result " << result;
  return result;
}

// The two flags choose the microphone path and the playout path separately. Both paths need the
// device as well as the process; if either is missing, nothing is started and 0 is returned.
int NativeLivePusher::StartAudioCapture(bool capture, bool playout) {
  RTC_LOG(LS_INFO) << "StartAudioCapture";
  if (config_->videoOnly) return 0;
  int result = 0;
  auto device = audio_device_.Get();
  auto process = audio_process_.Get();
  if (capture && device && process) {
    result = device->StartCapture();
    if (result != 0) return result;
    result = process->Create(config_->audioSample, config_->audioChannel);
    const int32_t source = process->AddAudioSource(
        avcore::AudioProcessPlugin2Interface::kSourceMicrophone, config_->audioScene);
    // A negative id means the process refused the microphone source. The device is already
    // capturing at this point, which is why the caller must run StopAudioCapture after a failure.
    if (source < 0) return static_cast<int>(avcore::kAudioCaptureStartFailed);
    // The device keeps the id of its source; StopAudioCapture reads it back to remove the same
    // source from the process.
    device->ExchangeCaptureSourceId(source);
  }
  if (playout && device && process) {
    result = device->AcquirePlayout(avcore::AudioDevicePluginInterface::kPlayoutEarBack);
    if (config_->headset) process->SetHeadSetOn(true);
    device->RegisterAudioTransport(process->GetAudioTransport());
  }
  return result;
}

// Takes no flags: it stops the microphone, releases the ear-back playout and removes the source,
// whichever of them had been started. The result is that of releasing the playout, or 0 without a
// device.
int NativeLivePusher::StopAudioCapture() {
  RTC_LOG(LS_INFO) << "StopAudioCapture";
  if (config_->videoOnly) return 0;
  int result = 0;
  auto device = audio_device_.Get();
  if (device) {
    device->StopCapture();
    result = device->ReleasePlayout(avcore::AudioDevicePluginInterface::kPlayoutEarBack);
  }
  if (auto process = audio_process_.Get(); process && device) {
    process->RemoveAudioSource(device->capture_source_id());
  }
  return result;
}

// A pause leaves the device and the audio process as they are, so ResumeAudioCapture has nothing
// to restore and also just returns 0.
int NativeLivePusher::PauseAudioCapture() {
  RTC_LOG(LS_INFO) << "PauseAudioCapture";
  RTC_LOG(LS_INFO) << "PauseAudioCapture return result = " << 0;
  return 0;
}

int NativeLivePusher::ResumeAudioCapture() {
  RTC_LOG(LS_VERBOSE) << "ResumeAudioCapture";
  RTC_LOG(LS_INFO) << "ResumeAudioCapture return result = " << 0;
  return 0;
}

}  // namespace engine
