// Preview start and stop, push start with rollback, push stop, and the
// encoder and publisher helpers they are built from.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "engine/native_live_pusher.h"
#include "engine/reverse_cleanup_list.h"
#include "foundation/pusher_event_code.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/services/plugin_id.h"
#include "foundation/utils/biz_event.h"
#include "foundation/utils/cleanup_list.h"
#include "foundation/utils/url_mask.h"

// Brings the preview and the push up and down by initialising, linking and unlinking plugins in a
// fixed order. The public calls wrap their arguments in a task, and the internal methods test the
// state when that task runs. A push starts with the publisher, then the encoders, then the links,
// and a step that fails has the earlier ones undone. A stop cuts the sources off first, lets
// queued sound be encoded and sent within one shared deadline, and then takes the publisher down.
// The stored push url decides which publisher is meant, at the start and again at the stop.
#define ENGINE_HERE(op) ::rtc::Location(op, __FILE_NAME__ ":" RTC_LOCATION_STRINGIFY(__LINE__))

namespace engine {
namespace {

// Fixed revision text of the core.
constexpr char kCoreRevision[] = "5f3c2a9e1b7d4c6088a1e2f3b4c5d6e7f8091a";

// kNone makes a start fail with -2; in a stop it matches neither publisher, so none is stopped.
enum class UrlKind { kNone, kRtmp, kBolt };

// Only the first four bytes decide.
UrlKind KindOf(const std::string& url) {
  if (url.compare(0, 4, "rtmp") == 0) return UrlKind::kRtmp;
  if (url.compare(0, 4, "bolt") == 0) return UrlKind::kBolt;
  return UrlKind::kNone;
}

// A stop waits this long at most for the push's last sound (what the audio
// process plugin sends as its link goes) to be encoded and sent; what is
// left then is dropped as before.
constexpr int64_t kStopSendBudgetMs = 1000;

// Until `plugin`'s queue holds no data tasks, or `deadline_ms` (monotonic).
void WaitForDataTasks(const std::shared_ptr<avcore::PluginInterface>& plugin, int64_t deadline_ms) {
  const auto& queue = plugin ? plugin->GetTaskQueue() : nullptr;
  if (!queue) return;
  // Polls once a millisecond. With a deadline already past it returns at once, whatever is still
  // queued.
  while (queue->GetDataSize() > 0 && rtc::TimeMillis() < deadline_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs `body` as a command on `plugin`'s queue and waits for it until
// `deadline_ms` at most: a queue held by a reconnect does not hold the stop.
void RunOnQueueUntil(const std::shared_ptr<avcore::PluginInterface>& plugin, int64_t deadline_ms,
                     std::function<void()> body) {
  const auto& queue = plugin ? plugin->GetTaskQueue() : nullptr;
  if (!queue) return;
  // Shared between this call and the task, because the wait can end first and the task still sets
  // the promise later. For the same reason `body` has to own what it uses and must not refer to
  // the caller's locals.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  auto task = avcore::CreateCoreTask(ENGINE_HERE("RunOnQueueUntil"), "SendBeforeStop",
                                     [body = std::move(body), done] {
                                       body();
                                       done->set_value();
                                     });
  // A task that was not accepted would not set the promise, so waiting for it would just use up
  // the time.
  if (!task || queue->PostTask(std::move(task)) != 0) return;
  const int64_t left = deadline_ms - rtc::TimeMillis();
  // With no time left the task stays posted but is not waited for. A future taken from a promise
  // does not block when it is destroyed, so a timeout really ends the wait.
  if (left > 0) ran.wait_for(std::chrono::milliseconds(left));
}

}  // namespace

// Keeps 0, -2 and -4, which callers can tell apart, and folds the rest into -1: -5 becomes -1, and
// so does a positive code.
int NativeLivePusher::MapResult(int result) {
  return (result == 0 || result == -2 || result == -4) ? result : -1;
}

// Preview.

int NativeLivePusher::StartPreview(void* view, int32_t width, int32_t height, bool sync) {
  RTC_LOG(LS_VERBOSE) << "StartPreview view " << view << ", width " << width << ", height "
                      << height << ", sync " << sync;
  auto body = [this, view, width, height] {
    RTC_LOG(LS_INFO) << "startPreview";
    // Tested inside the task, since tasks queued earlier may still change the state after the call
    // was made.
    if (state_.load() != kStateInitialised) {
      RTC_LOG(LS_ERROR) << "startPreview return invalid state";
      return -4;
    }
    // Without video there is nothing to capture or draw, so the state alone changes and a push can
    // start from it.
    if (config_->audioOnly) {
      state_.store(kStatePreviewing);
      return 0;
    }
    display_view_ = reinterpret_cast<uintptr_t>(view);
    view_width_ = width;
    view_height_ = height;
    // A render left from an earlier preview already has a window and a size and has to be told of
    // the new ones. A null view keeps the old window, and an area of 0 keeps the old size.
    if (render_initialised_ == 1) {
      auto render = render_.Get();
      if (view && render) render->SetDisplayWindow(display_view_, 0);
      if (render && width * height > 0) render->ScreenSizeDoChange(width, height);
    }
    return MapResult(StartPreviewInternal());
  };
  if (sync) return RunTask(ENGINE_HERE("StartPreview"), true, body);
  // The task's own result is dropped: the caller learns whether the start was posted, not whether
  // it worked.
  auto task = avcore::CreateCoreTask(ENGINE_HERE("StartPreview"), "StartPreview",
                                     [body] { body(); });
  return PostBuiltTask(std::move(task));
}

int NativeLivePusher::StartPreviewInternal() {
  // Takes an undo step after each part that came up, so an early return takes down what was
  // already running.
  avbase::CleanupList cleanup;
  RTC_LOG(LS_INFO) << "start preview internal micro core git version " << kCoreRevision;
  int result = InitVideoCapture();
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "startPreview InitVideoCapture return result " << result;
    return result;
  }
  cleanup.Add([this] { UnInitVideoCapture(); });
  // The render's own code is not passed on; its failure is reported as -1.
  if (InitVideoRender(true) != 0) {
    RTC_LOG(LS_ERROR) << "startPreview return result " << -1;
    return -1;
  }
  cleanup.Add([this] { UnInitVideoRender(); });
  result = StartVideoCapture();
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "startPreview return result " << result;
    return result;
  }
  cleanup.Add([this] { StopVideoCapture(); });
  NotifyEvent(avcore::kPreviewStarted, 0, 0, 0, 0, 0, 0, "", "");
  // The preview is up. Without this the undo steps would run at the return and take it down again.
  cleanup.Clear();
  state_.store(kStatePreviewing);
  RTC_LOG(LS_INFO) << "start preview success result " << 0;
  return 0;
}

int NativeLivePusher::StopPreview() {
  RTC_LOG(LS_INFO) << "StopPreview";
  // Called at once and not in the task, so it does not have to wait for the tasks queued ahead of
  // the stop.
  SignalPushStop();
  auto task = avcore::CreateCoreTask(ENGINE_HERE("StopPreview"), "StopPreview", [this] {
    // A second stop in a row finds the state back at initialised and only logs.
    if (initialised_.load() && state_.load() == kStatePreviewing) {
      StopPreviewInternal();
      restarting_.store(false);
    } else {
      RTC_LOG(LS_WARNING) << "StopPreviewInternal return invalid param";
    }
  });
  return PostBuiltTask(std::move(task));
}

int NativeLivePusher::StopPreviewInternal() {
  RTC_LOG(LS_INFO) << "StopPreviewInternal";
  // The push has to end first: stopping it needs the previewing state and still uses the render
  // and the capture that go below.
  if (pushing_) StopPushInternal();
  int r = StopVideoCapture();
  // A failed step is logged and the rest is still taken down.
  if (r != 0) RTC_LOG(LS_ERROR) << "StopVideoCapture return " << r;
  r = UnInitVideoCapture();
  if (r != 0) RTC_LOG(LS_ERROR) << "UnInitVideoCapture return " << r;
  const int result = UnInitVideoRender();
  if (result != 0) RTC_LOG(LS_ERROR) << "UnInitVideoRender return " << result;
  NotifyEvent(avcore::kPreviewStopped, 0, 0, 0, 0, 0, 0, "", "");
  // Back to the state that StartPreview asks for, so that the preview can be started again.
  state_.store(kStateInitialised);
  RTC_LOG(LS_VERBOSE) << "StopPreviewInternal return result " << result;
  // The render's result alone is returned; failures of the capture appear just in the log.
  return result;
}

// Push start.

int NativeLivePusher::StartPush(const char* url, bool sync) {
  RTC_LOG(LS_INFO) << "startPush";
  if (!url) {
    RTC_LOG(LS_ERROR) << "startPush return invalid param";
    return -2;
  }
  // The task may run after the caller has released its string, so it gets its own copy.
  std::string copy = url;
  if (sync) {
    return RunTask(ENGINE_HERE("StartPush"), true,
                   [this, copy] { return StartPushInternal(copy); });
  }
  // As with the preview, an asynchronous start does not return the push's own result to the
  // caller.
  auto task = avcore::CreateCoreTask(ENGINE_HERE("StartPush"), "StartPush",
                                     [this, copy] { StartPushInternal(copy); });
  return PostBuiltTask(std::move(task));
}

int NativeLivePusher::StartPushInternal(std::string url) {
  if (!initialised_.load() || state_.load() != kStatePreviewing) {
    RTC_LOG(LS_WARNING) << "StartPushInternal return invalid param";
    return -4;
  }
  // A second start is refused with -5 before anything is changed, so the running push and its url
  // stay as they are.
  if (pushing_) {
    RTC_LOG(LS_ERROR) << "StartPushInternal return invalid state";
    return -5;
  }
  // An empty url means the one used last. If there is none either, the kind below is kNone and the
  // start ends with -2.
  if (!url.empty()) push_url_ = std::move(url);
  // Undone last first: a started publisher is stopped before it is
  // un-initialised.
  ReverseCleanupList cleanup;
  const UrlKind kind = KindOf(push_url_);
  const std::string logged_url = MaskUrlForLog(push_url_);
  if (kind == UrlKind::kNone) {
    RTC_LOG(LS_ERROR) << "url is not rtmp or bolt: " << logged_url;
    return -2;
  }
  const bool real_time = kind == UrlKind::kBolt;
  // The real-time publisher gets at least 44100 Hz: 16000 is raised, 48000 stays. This has to come
  // before the publisher and the audio encoder are set up, as both read audioSample.
  if (real_time && config_->audioSample < 44100) {
    // A failed start leaves the audio format as the next push expects it.
    const int32_t sample_rate = config_->audioSample;
    config_->audioSample = 44100;
    if (auto process = audio_process_.Get()) {
      process->ChangeOutAudioFormat(44100, config_->audioChannel);
    }
    cleanup.Add([this, sample_rate] {
      config_->audioSample = sample_rate;
      if (auto process = audio_process_.Get()) {
        process->ChangeOutAudioFormat(sample_rate, config_->audioChannel);
      }
    });
  }
  RTC_LOG(LS_VERBOSE) << "StartPushInternal with url: " << logged_url;
  // A GOP of 2 seconds at 15 fps gives 31. InitRtmp replaces this entry with its own, larger
  // minimum; the real-time publisher is given it as it is.
  config_->publisherValues[1] = config_->videoGOPSize * config_->fps + 1;
  config_->publisherValues[2] = config_->fps;

  int result = real_time ? InitBolt() : InitRtmp();
  // Added before the result is tested, so a failed init is un-initialised too. The helper skips an
  // empty slot, so this also holds when no plugin could be made.
  cleanup.Add(real_time ? std::function<void()>([this] { UninitBolt(); })
                        : std::function<void()>([this] { unInitRtmp(); }));
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "StartPushInternal return result " << result << ", url " << logged_url;
    return result;
  }
  result = real_time ? startBolt() : StartRtmp();
  cleanup.Add(real_time ? std::function<void()>([this] { StopBolt(); })
                        : std::function<void()>([this] { StopRtmp(); }));
  std::shared_ptr<avcore::PluginInterface> publisher;
  if (real_time) {
    publisher = bolt_pusher_.Get();
  } else {
    publisher = rtmp_pusher_.Get();
  }

  if (!config_->videoOnly) {
    // On a failure here the publisher is stopped, then un-initialised, and a raised sample rate is
    // put back last.
    const int r = InitAudioEncoder(real_time);
    if (r != 0) {
      RTC_LOG(LS_ERROR) << "StartPushInternal return result " << r;
      return r;
    }
    cleanup.Add([this] { UninitAudioEncoder(); });
    result = 0;
  }
  if (!config_->audioOnly) {
    const int r = InitVideoEncoder();
    // The audio encoder, if there is one, is undone before the publisher it would have fed.
    if (r != 0) {
      RTC_LOG(LS_ERROR) << "StartPushInternal return result " << r;
      return r;
    }
    cleanup.Add([this] { UninitVideoEncoder(); });
    result = 0;
  }

  auto process = audio_process_.Get();
  auto audio_encoder = audio_encoder_.Get();
  auto video_encoder = video_encoder_.Get();
  auto render = render_.Get();
  // Skips a pair with a missing end, so the calls below need not test for plugins that do not
  // exist.
  auto link = [this](std::shared_ptr<avcore::PluginInterface> source,
                     std::shared_ptr<avcore::PluginInterface> destination) {
    if (source && destination) micro_core_.LinkSourceDest(source, destination, nullptr);
  };
  if (!config_->videoOnly) {
    if (process) link(process, audio_encoder);
    link(audio_encoder, publisher);
  }
  if (!config_->audioOnly) {
    // The encoder's way out is linked before its way in, so a frame from the render finds the
    // publisher already connected.
    link(video_encoder, publisher);
    link(render, video_encoder);
    // The monitor watches the video encoder together with the publisher in use, so it is left
    // unbound for an audio-only push.
    if (real_time) {
      bitrate_monitor_->BindBolt(video_encoder, bolt_pusher_.Get());
    } else {
      bitrate_monitor_->BindRtmp(video_encoder, rtmp_pusher_.Get());
    }
  }
  if (result == 0) {
    cleanup.Clear();
    SetActivePublisher(real_time);
  }
  ReportFeaturesUsed();
  pushing_ = true;
  paused_.store(false);
  RTC_LOG(LS_INFO) << "StartPushInternal result " << result;
  return result;
}

// Push stop.

int NativeLivePusher::StopPush() {
  RTC_LOG(LS_INFO) << "StopPush";
  SignalPushStop();
  auto task = avcore::CreateCoreTask(ENGINE_HERE("StopPush"), "StopPush", [this] {
    StopPushInternal();
    restarting_.store(false);
  });
  PostBuiltTask(std::move(task));
  RTC_LOG(LS_VERBOSE) << "StopPush success";
  // Says that the stop was asked for. Whether it was posted or worked is not reported to the
  // caller.
  return 0;
}

int NativeLivePusher::StopPushInternal() {
  if (!initialised_.load() || state_.load() != kStatePreviewing) {
    RTC_LOG(LS_ERROR) << "stopPush return invalid state";
    return -4;
  }
  // A stored url is enough to go on, so a stop still takes things down when pushing_ is false but
  // a url was set by an earlier start.
  if (!pushing_ && push_url_.empty()) {
    RTC_LOG(LS_ERROR) << "stopPush eturn invalid state";
    return -4;
  }
  auto process = audio_process_.Get();
  auto audio_encoder = audio_encoder_.Get();
  auto video_encoder = video_encoder_.Get();
  auto render = render_.Get();
  // One budget for the waits below, not one each: if the audio encoder takes 300 ms to finish, 700
  // ms are left for sending.
  const int64_t send_deadline_ms = rtc::TimeMillis() + kStopSendBudgetMs;
  if (process && audio_encoder) {
    // The unlink makes the process plugin send its last sound, so it has to come before
    // FinishAudioStream waits for that.
    micro_core_.UnLinkSourceDest(process, audio_encoder, nullptr);
    FinishAudioStream(process);
  }
  if (!config_->audioOnly && render && video_encoder) {
    RTC_LOG(LS_VERBOSE) << "stopPush unlink [capture] x [video encoder]";
    // From here the render sends the encoder no new frames, so it can be taken down below.
    micro_core_.UnLinkSourceDest(render, video_encoder, nullptr);
  }
  const UrlKind kind = KindOf(push_url_);
  std::shared_ptr<avcore::PluginInterface> publisher;
  if (kind == UrlKind::kRtmp) {
    publisher = rtmp_pusher_.Get();
  } else {
    publisher = bolt_pusher_.Get();
  }
  // Video is cut off from the publisher right away, while the audio link stays until the encoder
  // has handed over its last packets.
  if (!config_->audioOnly && publisher && video_encoder) {
    RTC_LOG(LS_VERBOSE) << "stopPush unlink [video encoder] x [rtmp]";
    micro_core_.UnLinkSourceDest(video_encoder, publisher, nullptr);
  }
  int r = 0;
  if (!config_->videoOnly) {
    // The encoder encodes what it was sent last and hands the publisher
    // what it still holds before it lets go of the publisher.
    r = UninitAudioEncoder(send_deadline_ms);
    if (r != 0) RTC_LOG(LS_ERROR) << "stopPush return " << r;
  }
  // Must stay behind UninitAudioEncoder: cut earlier, the link would be gone when the encoder
  // hands over what it still holds.
  if (!config_->videoOnly && publisher && audio_encoder) {
    RTC_LOG(LS_VERBOSE) << "stopPush unlink [audio encoder] x [rtmp]";
    micro_core_.UnLinkSourceDest(audio_encoder, publisher, nullptr);
  }
  if (!config_->audioOnly) {
    r = UninitVideoEncoder();
    if (r != 0) RTC_LOG(LS_ERROR) << "stopPush return " << r;
    // A stream push drawn through the canvas ends here too (a teardown's
    // stop): the canvas lets go of its GL context on its own thread.
    if (canvas_.Get()) UninitVideoCanvas();
  }
  int uninit_result = 0;
  if (kind == UrlKind::kRtmp) {
    // Has to run before StopWorking, while the publisher can still send.
    SendHeldPackets(send_deadline_ms);
    if (auto rtmp = rtmp_pusher_.Get()) rtmp->StopWorking();
    r = StopRtmp();
    if (r != 0) RTC_LOG(LS_ERROR) << "stopPush return " << r;
    uninit_result = unInitRtmp();
  } else if (kind == UrlKind::kBolt) {
    // The last packets the encoders handed over reach the real-time
    // publisher before it stops.
    WaitForDataTasks(bolt_pusher_.Get(), send_deadline_ms);
    r = StopBolt();
    if (r != 0) RTC_LOG(LS_ERROR) << "stopBolt return " << r;
    // Like the RTMP branch, this keeps the un-initialise result for the log alone; the method does
    // not return it.
    uninit_result = UninitBolt();
  }
  int resume_result = 0;
  // A push stopped while paused leaves the push image on show and the camera halted; both are put
  // back so that the preview goes on.
  if (auto capture = capture_.Get(); capture && capture->IsPaused()) {
    if (render) {
      render->DisplayPushImage(false, false);
      render->SetPushPaused(0);
    }
    resume_result = ResumeVideoCapture();
    // The encoders and the publisher are gone already: the push is over even
    // when the camera stays paused.
    if (resume_result != 0) RTC_LOG(LS_ERROR) << "stopPush return " << resume_result;
  }
  bitrate_monitor_->Unbind();
  ClearActivePublisher();
  // Set even when the camera could not be resumed, so a new push is not refused with -5.
  pushing_ = false;
  paused_.store(false);
  if (resume_result != 0) return resume_result;
  RTC_LOG(LS_INFO) << "stopPush return " << uninit_result;
  return 0;
}

// Stops a push whose video may come through the canvas and the sharpen plugin instead of straight
// from the render. The audio and publisher steps follow StopPushInternal, but the canvas goes too
// and a paused capture is not resumed.
int NativeLivePusher::StopPushStreamInternal() {
  RTC_LOG(LS_VERBOSE) << "stopPush";
  if (state_.load() != kStatePreviewing || (!pushing_ && push_url_.empty())) {
    RTC_LOG(LS_ERROR) << "stopPush return invalid state";
    return -4;
  }
  auto process = audio_process_.Get();
  auto audio_encoder = audio_encoder_.Get();
  auto video_encoder = video_encoder_.Get();
  auto render = render_.Get();
  auto canvas = canvas_.Get();
  auto custom = custom_video_.Get();
  auto sharpen = sharpen_.Get();
  auto unlink = [this](std::shared_ptr<avcore::PluginInterface> source,
                       std::shared_ptr<avcore::PluginInterface> destination) {
    micro_core_.UnLinkSourceDest(source, destination, nullptr);
  };
  const int64_t send_deadline_ms = rtc::TimeMillis() + kStopSendBudgetMs;
  if (!config_->videoOnly) {
    unlink(process, audio_encoder);
    FinishAudioStream(process);
  }
  if (!config_->audioOnly) {
    // Only the links that exist for the current route are cut. With a render, the last stage
    // before the encoder is sharpen if present, else the render itself. Without one the route is
    // custom, canvas, optionally sharpen, then encoder.
    if (render) {
      RTC_LOG(LS_VERBOSE) << "stopPush unlink [custom] x [video render]";
      if (sharpen) {
        unlink(sharpen, video_encoder);
      } else {
        unlink(render, video_encoder);
      }
    } else if (canvas) {
      RTC_LOG(LS_VERBOSE) << "stopPush unlink  [custom] x [video canvas]";
      unlink(custom, canvas);
      if (sharpen) {
        unlink(canvas, sharpen);
        unlink(sharpen, video_encoder);
      } else {
        unlink(canvas, video_encoder);
      }
    }
  }
  const UrlKind kind = KindOf(push_url_);
  std::shared_ptr<avcore::PluginInterface> publisher;
  if (kind == UrlKind::kRtmp) {
    publisher = rtmp_pusher_.Get();
  } else {
    publisher = bolt_pusher_.Get();
  }
  if (!config_->audioOnly) {
    RTC_LOG(LS_VERBOSE) << "stopPush unlink [video encoder] x [rtmp]";
    unlink(video_encoder, publisher);
  }
  // Later steps overwrite this. For an RTMP or real-time url the caller gets the publisher's
  // un-initialise result, and earlier failures are just logged.
  int result = 0;
  if (!config_->videoOnly) {
    // The encoder encodes what it was sent last and hands the publisher
    // what it still holds before it lets go of the publisher.
    const int r = UninitAudioEncoder(send_deadline_ms);
    if (r != 0) {
      RTC_LOG(LS_ERROR) << "stopPush return " << r;
      result = r;
    }
    RTC_LOG(LS_VERBOSE) << "stopPush unlink [audio encoder] x [rtmp]";
    unlink(audio_encoder, publisher);
  }
  if (!config_->audioOnly) {
    result = UninitVideoEncoder();
    if (result != 0) RTC_LOG(LS_ERROR) << "stopPush return " << result;
    UninitVideoCanvas();
  }
  if (kind == UrlKind::kRtmp) {
    SendHeldPackets(send_deadline_ms);
    if (auto rtmp = rtmp_pusher_.Get()) rtmp->StopWorking();
    const int r = StopRtmp();
    if (r != 0) RTC_LOG(LS_ERROR) << "stopPushRtmp return " << r;
    result = unInitRtmp();
  } else if (kind == UrlKind::kBolt) {
    // The last packets the encoders handed over reach the real-time
    // publisher before it stops.
    WaitForDataTasks(bolt_pusher_.Get(), send_deadline_ms);
    const int r = StopBolt();
    if (r != 0) RTC_LOG(LS_ERROR) << "stopBolt return " << r;
    result = UninitBolt();
  }
  // Input still queued for the ended push is dropped, so it is not worked off after the stop.
  DropPendingWork(custom);
  DropPendingWork(process);
  bitrate_monitor_->Unbind();
  ClearActivePublisher();
  pushing_ = false;
  paused_.store(false);
  RTC_LOG(LS_VERBOSE) << "stopPush return " << result;
  return result;
}

// Encoders.

int NativeLivePusher::InitAudioEncoder(bool real_time) {
  RTC_LOG(LS_VERBOSE) << "InitAudioEncoder()";
  if (config_->videoOnly) return 0;
  avcore::AudioEncoderSettings settings;
  settings.codec_id = 1006;
  settings.fixed0 = 1;
  // Read at the time of the call, so a rate raised by StartPushInternal for the real-time
  // publisher is already in effect.
  settings.sample_rate = config_->audioSample;
  settings.channels = config_->audioChannel;
  settings.bitrate_bps = config_->audioBitrate;
  settings.fixed1 = 0;
  settings.fixed2 = 48000;
  settings.fixed3 = 5;
  // A real-time push uses the fixed profile 2; the configured one applies to RTMP.
  settings.aac_profile = real_time ? 2 : config_->audioEncoderProfile;
  settings.fixed5 = false;
  settings.software = config_->audioEncoderSwitch != 0;
  settings.real_time = real_time ? 1 : 0;
  settings.fixed6[0] = 0;
  settings.fixed6[1] = 1;
  settings.software_again = settings.software;
  auto encoder = audio_encoder_.Get();
  // A missing encoder is not an error: the start goes on, and link() leaves the pair out.
  if (!encoder) return 0;
  RTC_LOG(LS_VERBOSE) << "InitAudioEncoder InitEnc";
  const int result = encoder->InitEnc(settings);
  RTC_LOG(LS_INFO) << "init audio encoder result = " << result;
  return result;
}

// Belongs directly after the unlink of process and encoder. Without it the encoder's queue could
// look empty before the last sound arrives, and that sound would be lost.
void NativeLivePusher::FinishAudioStream(const std::shared_ptr<avcore::PluginInterface>& process) {
  // The process plugin sends what is owed and what its sources hold as its
  // link goes, in the unlink's command on its own queue: once the commands
  // posted so far have run, that sound is in the encoder's queue.
  if (const auto& queue = process ? process->GetTaskQueue() : nullptr) {
    // The empty body is just a marker; what counts is that the commands ahead of it on the queue
    // have run.
    queue->InvokeInternal(ENGINE_HERE("FinishAudioStream"), [] {});
  }
}

// Gives the RTMP publisher the rest of the stop's time to send what it holds. It works in two
// steps, and both end at the same deadline.
void NativeLivePusher::SendHeldPackets(int64_t deadline_ms) {
  auto rtmp = rtmp_pusher_.Get();
  if (!rtmp) return;
  const int64_t start_ms = rtc::TimeMillis();
  // The packets the encoders handed over wait as data tasks, which run
  // after commands: they are taken first, then sent.
  WaitForDataTasks(rtmp, deadline_ms);
  // Shared and atomic because the wait can time out while the publisher's queue is still about to
  // write the count.
  auto sent = std::make_shared<std::atomic<int32_t>>(0);
  RunOnQueueUntil(rtmp, deadline_ms, [rtmp, deadline_ms, sent] {
    // The time left is worked out when the body runs, since it may have waited in the queue. Once
    // the deadline is 40 ms past, 0 is passed and not -40.
    sent->store(rtmp->SendHeldPackets(std::max<int64_t>(0, deadline_ms - rtc::TimeMillis())));
  });
  // The count reads 0 as well when the body did not finish in time.
  RTC_LOG(LS_INFO) << "stopPush sent " << sent->load() << " held packets in "
                   << rtc::TimeMillis() - start_ms << " ms";
}

// In a stop it must run while the encoder is still linked to the publisher, as the sound encoded
// during the wait goes out over that link.
int NativeLivePusher::UninitAudioEncoder(int64_t deadline_ms) {
  RTC_LOG(LS_INFO) << "UninitAudioEncoder";
  if (config_->videoOnly) return 0;
  int result = 0;
  if (auto encoder = audio_encoder_.Get()) {
    // What it was sent is encoded first, up to the deadline; the rest is
    // dropped.
    WaitForDataTasks(encoder, deadline_ms);
    // Comes after the wait and before UnInitEnc, so that leftover tasks do not reach an encoder
    // that is shut down.
    DropPendingWork(encoder);
    result = encoder->UnInitEnc(0);
  }
  RTC_LOG(LS_INFO) << "UninitAudioEncoder result " << result;
  return result;
}

int NativeLivePusher::InitVideoEncoder() {
  RTC_LOG(LS_INFO) << "InitVideoEncoder";
  if (config_->audioOnly) return 0;
  auto encoder = video_encoder_.Get();
  if (!encoder) return 0;
  avcore::VideoEncoderConfig c;
  c.width = config_->videoEncodingWidht;
  c.height = config_->videoEncodingHeight;
  c.bitrate_kbps = config_->initialBitrate;
  c.max_bitrate_kbps = config_->maxBitrate;
  // An override other than 0 wins over the configured rate, and the GOP follows it: an override of
  // 20 with a GOP of 2 seconds gives 40 frames.
  c.fps = frame_rate_override_ != 0 ? frame_rate_override_ : config_->fps;
  c.gop_frames = c.fps * config_->videoGOPSize;
  const bool sharpened = sharpen_.Get() && config_->useSharpForScreenPush;
  // Format 5 goes with software encoding or with frames from the sharpen plugin; the hardware
  // encoder fed without sharpening gets 3.
  c.input_format = (config_->encoderMode != 0 || sharpened) ? 5 : 3;
  c.codec = config_->videoHardEncoderCodec;
  // B-frames are used for RTMP only. This reads push_url_, so the url has to be stored before the
  // encoder is initialised.
  c.b_frames = KindOf(push_url_) == UrlKind::kRtmp ? config_->bFrames : 0;
  c.use_software = config_->encoderMode != 0;
  auto render = render_.Get();
  // The encoder is told which plugin its frames come from, with -1 standing for no render.
  encoder->SetRenderPluginId(render ? static_cast<int32_t>(render->id()) : -1);
  const int result = encoder->InitEnc(c);
  if (result == 0) NotifyEvent(avcore::kVideoEncoderInitialised, 0, 0, 0, 0, 0, 0, "", "");
  RTC_LOG(LS_INFO) << "init video encoder result" << result;
  return result;
}

int NativeLivePusher::UninitVideoEncoder() {
  RTC_LOG(LS_INFO) << "UninitVideoEncoder";
  if (config_->audioOnly) return 0;
  int result = 0;
  if (auto encoder = video_encoder_.Get()) {
    // Unlike the audio encoder there is no wait: frames not yet encoded are dropped at once.
    DropPendingWork(encoder);
    result = encoder->UnInitEnc(0);
  }
  RTC_LOG(LS_INFO) << "UninitVideoEncoder result " << result;
  return result;
}

// Publishers.

std::string NativeLivePusher::MakePusherIdentity() { return "iOS.PusherSDK.v" + GetSDKVersion(); }

int NativeLivePusher::InitRtmp() {
  auto rtmp = rtmp_pusher_.Get();
  // The plugin is made for the first RTMP push and stays in its slot, so later pushes reuse it and
  // skip CommonInit.
  if (!rtmp && factory_.rtmp_pusher) {
    rtmp = factory_.rtmp_pusher(&micro_core_, avcore::kPluginIdRtmpPusher, MakePusherIdentity());
    if (rtmp) {
      FillSlot(rtmp_pusher_, rtmp);
      rtmp->CommonInit();
    }
  }
  // A push with no publisher would report success and send nothing.
  if (!rtmp) {
    RTC_LOG(LS_ERROR) << "InitRtmp no rtmp pusher plugin";
    return -1;
  }
  const int32_t product = config_->videoGOPSize * config_->fps;
  // At least 100, and one more than the GOP's frames from there on: 30 frames give 100, 99 give
  // 100, 100 give 101, 150 give 151.
  config_->publisherValues[1] = product >= 100 ? product + 1 : 100;
  config_->publisherValues[2] = config_->fps;
  avcore::PusherInitReq request;
  request.send_timeout_ms = config_->sendDataTimeout;
  request.connect_retry_count = config_->connectRetryCount;
  request.connect_retry_interval_ms = config_->connectRetryInterval;
  request.audio_only = config_->audioOnly;
  request.pts_max_diff = config_->ptsMaxDiff;
  for (int i = 0; i < 4; ++i) request.publisher_values[i] = config_->publisherValues[i];
  request.monitor_value = config_->monitorValues[1];
  // Tells the publisher about H.265 only when the hardware encoder is used; with software encoding
  // the codec setting is ignored.
  request.hardware_h265 = (config_->encoderMode == 0 && config_->videoHardEncoderCodec == 1) ? 1 : 0;
  const int result = rtmp->Init(request);
  auto encoder = video_encoder_.Get();
  rtmp->SetVideoEncoderPluginId(encoder ? static_cast<int32_t>(encoder->id()) : -1);
  RTC_LOG(LS_INFO) << "InitRtmp result" << result;
  return result;
}

int NativeLivePusher::StartRtmp() {
  int result = 0;
  // An empty slot would leave the result at 0, but in a start InitRtmp has already failed in that
  // case.
  if (auto rtmp = rtmp_pusher_.Get()) result = rtmp->Start(push_url_);
  RTC_LOG(LS_INFO) << "StartRtmp, result=" << result;
  return result;
}

// Resets the publisher after stopping it, whatever the stop returned, so the plugin can be used
// for the next push.
int NativeLivePusher::StopRtmp() {
  int result = 0;
  if (auto rtmp = rtmp_pusher_.Get()) {
    result = rtmp->StopWorking();
    rtmp->Reset();
  }
  RTC_LOG(LS_INFO) << "StopRtmp, result=" << result;
  return result;
}

int NativeLivePusher::unInitRtmp() {
  int result = 0;
  // The slot stays filled, which is what lets the next InitRtmp reuse the plugin.
  if (auto rtmp = rtmp_pusher_.Get()) result = rtmp->Uninit();
  RTC_LOG(LS_INFO) << "unInitRtmp, result=" << result;
  return result;
}

int NativeLivePusher::InitBolt() {
  RTC_LOG(LS_INFO) << "InitBolt";
  auto bolt = bolt_pusher_.Get();
  // Made once and kept, as with the RTMP plugin.
  if (!bolt && factory_.bolt_pusher) {
    bolt = factory_.bolt_pusher(&micro_core_, avcore::kPluginIdBoltPusher, MakePusherIdentity());
    if (bolt) {
      FillSlot(bolt_pusher_, bolt);
      bolt->CommonInit();
    }
  }
  if (!bolt) {
    // No real-time publisher in this build: fail the start and tell the
    // application, which may have started it asynchronously.
    RTC_LOG(LS_ERROR) << "InitBolt no real-time pusher plugin";
    NotifyEvent(avcore::kRealtimePushFailed, 0, 0, 0, 0, 0, 0, "", "");
    return -1;
  }
  avcore::PusherInitReq request;
  // The result need not be looked at here: neither pointer can be null, and the caller has already
  // read config_.
  ConstructPusherInitParams(push_url_.c_str(), &request);
  auto encoder = video_encoder_.Get();
  // Set before the init request, so the publisher knows its video encoder by then; -1 means there
  // is none.
  bolt->SetVideoEncoderPluginId(encoder ? static_cast<int32_t>(encoder->id()) : -1);
  return bolt->PusherInitReq(request);
}

// Copies the configuration into the request of the real-time publisher. On a null argument it
// returns -1 and leaves the request as it was.
int NativeLivePusher::ConstructPusherInitParams(const char* url, avcore::PusherInitReq* request) {
  if (!request || !url || !config_) {
    // The url is masked for the log like elsewhere in the push start, and null is replaced before
    // it reaches the mask.
    RTC_LOG(LS_INFO) << " contruct pusher init params failure, url="
                     << (url ? MaskUrlForLog(url) : std::string("null"))
                     << ", params.obj=" << static_cast<const void*>(request);
    return -1;
  }
  request->send_timeout_ms = config_->sendDataTimeout;
  request->connect_retry_count = config_->connectRetryCount;
  request->connect_retry_interval_ms = config_->connectRetryInterval;
  request->audio_only = config_->audioOnly;
  request->pts_max_diff = config_->ptsMaxDiff;
  for (int i = 0; i < 4; ++i) request->publisher_values[i] = config_->publisherValues[i];
  request->monitor_value = config_->monitorValues[1];
  request->audio_sample_rate = config_->audioSample;
  request->audio_channels = config_->audioChannel;
  request->audio_bitrate = config_->audioBitrate;
  request->fps = config_->fps;
  request->width = config_->videoEncodingWidht;
  request->height = config_->videoEncodingHeight;
  // The configured limit is in kilobits with a factor of 1024: 1000 becomes 1024000.
  request->max_video_bitrate = config_->maxBitrate * 1024;
  request->hardware_h265 =
      (config_->encoderMode == 0 && config_->videoHardEncoderCodec == 1) ? 1 : 0;
  request->url = url;
  return 0;
}

int NativeLivePusher::startBolt() {
  RTC_LOG(LS_INFO) << "startBolt";
  int result = 0;
  // The url is not needed here, as it went along with the init request.
  if (auto bolt = bolt_pusher_.Get()) result = bolt->PusherStartReq("");
  RTC_LOG(LS_VERBOSE) << "startBolt return result " << result;
  return result;
}

int NativeLivePusher::StopBolt() {
  RTC_LOG(LS_INFO) << "StopBolt";
  int result = 0;
  if (auto bolt = bolt_pusher_.Get()) {
    // Done before the stop request and even if the publisher was not started, since an undone
    // start comes through here too.
    bolt->ClearPendingFlag();
    result = bolt->PusherStopReq();
  }
  RTC_LOG(LS_VERBOSE) << "StopBolt return result " << result;
  return result;
}

int NativeLivePusher::UninitBolt() {
  RTC_LOG(LS_INFO) << "UninitBolt";
  int result = 0;
  // Leaves the plugin in its slot for the next real-time push; an empty slot gives 0.
  if (auto bolt = bolt_pusher_.Get()) result = bolt->PusherUninitReq();
  RTC_LOG(LS_VERBOSE) << "UninitBolt return result " << result;
  return result;
}

// Canvas and feature report.

int NativeLivePusher::UninitVideoCanvas() {
  RTC_LOG(LS_VERBOSE) << "uninitVideoCanavs";
  auto canvas = canvas_.Get();
  if (config_->audioOnly || !canvas) return 0;
  // Queued work is dropped first, so that no frame is drawn on a canvas that is being taken down.
  DropPendingWork(canvas);
  canvas->Uninit();
  canvas->DetachGLContext();
  NotifyEvent(avcore::kGlContextGone, 0, 0, 0, 0, 0, 0, "", "");
  // StartPreview reads this flag. At 0 it does not hand a new window or size to the render ahead
  // of setting it up.
  render_initialised_ = 0;
  RTC_LOG(LS_INFO) << "UninitVideoCanavas success";
  return 0;
}

// Reports what is in use as a push starts: the sharpen plugin by being there, noise reduction by
// being switched on. One does not depend on the other, so both, one or none may be sent.
void NativeLivePusher::ReportFeaturesUsed() {
  if (sharpen_.Get()) SendBizUsedEvent(&micro_core_, 1000, "");
  if (auto process = audio_process_.Get(); process && process->IsDenoiseOn()) {
    SendBizUsedEvent(&micro_core_, 1001, "");
  }
}

}  // namespace engine
