/*
 * Holds the engine's construction and teardown, its way of running work on a queue, and the relay
 * that carries plugin messages to the application. Operations become tasks on one serial queue,
 * either waited for or posted. Plugin messages enter through the handler that InitEventNotify
 * registers; PluginMsgProcess turns them into an event id with data and posts the application's
 * callback to the same queue. Teardown goes through that queue as well, so it has to finish before
 * the destructor stops it. The event lock and a count of running deliveries let the application
 * withdraw its context without a callback still using it.
 */
#include "engine/native_live_pusher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "foundation/log/lynx_log_adapter.h"
#include "foundation/pusher_event_code.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/utils/biz_event.h"
#include "foundation/utils/sdk_version.h"
#include "foundation/utils/video_helpers.h"

// Location of an engine operation: its name and "file:line" of this unit.
#define ENGINE_HERE(op) ::rtc::Location(op, __FILE_NAME__ ":" RTC_LOCATION_STRINGIFY(__LINE__))

namespace avcore {

// The body is moved into the task and may run after the caller has returned, so it must own what
// it uses or be sure that it lives long enough.
std::shared_ptr<CoreTask> CreateCoreTask(const rtc::Location& location, const std::string& name,
                                         std::function<void()> body) {
  return std::make_shared<CoreTaskImpl>(location, name, kCoreTaskInvoke, std::move(body));
}

}  // namespace avcore

namespace engine {

const char kBizAudioDeviceRestart[] = "audioDeviceRestart";
const char kBizAudioDeviceChange[] = "audioDeviceChange";
const char kBizLynxDownToRtmp[] = "lynxDownToRtmp";
const char kBizSdkCrashInstalled[] = "sdkCrashInstalled";
const char kBizSdkCrashCaptured[] = "sdkCrashCaptured";
const char kBizSdkLastExitWithCrash[] = "sdkLastExitWithCrash";
const char kCfgDeviceConfig[] = "device_config";
const char kCfgAudioMode[] = "audioMode";
const char kCfgAudioSource[] = "audioSource";
const char kCfgStreamType[] = "streamType";
const char kCfgAudioSampleRate[] = "audioSampleRate";
const char kCfgManualConfigAudioClass[] = "manualConfigAudioClass";
const char kCfgUseJavaAudioClass[] = "useJavaAudioClass";
const char kCfgManualConfigSampleRate[] = "manualConfigSampleRate";
const char kCfgManualConfigAEC[] = "manualConfigAEC";
const char kCfgUseHardwareAEC[] = "useHardwareAEC";
const char kCfgEnableSw3aMode[] = "enableSw3aMode";
const char kCfgEnableSw3aSdkVersion[] = "enableSw3a_sdkVersion";
const char kCfgSdkConfig[] = "sdk_config";
const char kCfgCrash[] = "crash";
const char kCfgSdkEnabled[] = "sdk_enabled";
const char kCfgAudio[] = "audio";
const char kCfgRestartAudioDevice[] = "restart_audio_device";
const char kCfgVideo[] = "video";
const char kCfgNetworkConfig[] = "network_config";
const char kCfgTest[] = "test";
const char kCfgTestStr[] = "str";
const char kCfgTestInt32[] = "int32";
const char kCfgTestBoolTrue[] = "bool_true";
const char kCfgTestBoolFalse[] = "bool_false";
const char kCfgTestStrDynamic[] = "str_dynamic";
const char kCfgTestInt32Dynamic[] = "int32_dynamic";
const char kCfgTestBoolDynamic[] = "bool_dynamic";
const char kCfgTestNotExist[] = "not_exist";

namespace {

constexpr char kEngineQueueName[] = "live_pusher_tid";
// Engine operations and event deliveries share one queue; the two task names tell them apart.
constexpr char kEngineTaskName[] = "NativeLivePusher";
constexpr char kDeliveryTaskName[] = "ExternMsgProcess";

// Which queue statistics are collected, per plugin id.
constexpr bool kStatSelection[NativeLivePusher::kPluginIdCount]
                             [NativeLivePusher::kQueueStatCount] = {
    {0, 0, 1, 0, 1, 0, 1, 1}, {0, 0, 1, 0, 1, 0, 1, 1}, {0, 0, 0, 0, 0, 0, 1, 1},
    {1, 0, 1, 0, 1, 0, 1, 1}, {0, 0, 0, 0, 0, 1, 1, 1}, {0, 1, 0, 1, 0, 1, 1, 1},
    {0, 1, 0, 1, 0, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 1, 1}, {1, 0, 0, 0, 0, 0, 1, 1},
    {0, 1, 0, 0, 0, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 0, 1, 1, 1, 1, 1},
    {1, 1, 0, 1, 1, 1, 1, 1}, {0, 0, 0, 1, 0, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 1, 1},
};

}  // namespace

// The record is read once, so the function and context used come from the same store even if
// another thread replaces them meanwhile. The result is 0 with or without a function.
int32_t SnapshotCallback::OnSnapshot(std::shared_ptr<avcore::SnapshotImage> picture) {
  // Without a function the picture is released here.
  const auto r = record_.Get();
  if (r->function) r->function(std::move(picture), r->context);
  return 0;
}

NativeLivePusher::NativeLivePusher(PluginFactory factory) : factory_(std::move(factory)) {
  config_ = std::make_shared<avcore::LivePusherConfig>();
  custom_filter_ = std::make_shared<avcore::CustomFilter>();
  custom_detector_ = std::make_shared<avcore::CustomDetector>();
  bitrate_monitor_ = std::make_shared<BitrateMonitor>();
  // Registers the address of a member, so it has to be withdrawn before micro_core_ is destroyed;
  // the destructor does this.
  SetBizEventSink(&micro_core_);
  snapshot_callback_ = std::make_shared<SnapshotCallback>();
  task_queue_ = std::make_shared<avcore::SerialTaskQueue>(avcore::SerialTaskQueue::kOwnThread,
                                                          kEngineQueueName, nullptr, nullptr);
  // OnEventNotifyReq drops messages that arrive in kStateConstructing, so leaving that state comes
  // after the queue and the bridges exist.
  state_.store(kStateCreated);
  for (int id = 0; id < kPluginIdCount; ++id) {
    for (int stat = 0; stat < kQueueStatCount; ++stat) {
      stat_selection_[id][stat] = kStatSelection[id][stat];
    }
  }
  RTC_LOG(LS_INFO) << "create native live pusher=" << this << ", task.queue=" << task_queue_.get()
                   << ", task.queue.tid=" << task_queue_->GetTid();
}

// The order matters: UnInit needs a running queue for its task, and config_ is dropped only after
// the queue has stopped, because message handling reads it without a null check. The log adapter
// goes last, after the final log line. UnInit just returns -4 if the engine is not initialised.
NativeLivePusher::~NativeLivePusher() {
  UnInit();
  // Reports from other threads must not reach a manager without a message
  // centre: drop our own sink (waiting for reports in progress) first.
  ClearBizEventSink(&micro_core_);
  micro_core_.UnlinkAll();
  task_queue_->Flush(true, true);
  task_queue_->Stop();
  config_.reset();
  RTC_LOG(LS_INFO) << "release native pusher=" << this;
  LynxLogAdapter::GetInstance().Uninit();
}

// With sync the caller gets the body's own result, or a framework code if the body did not run.
// Without it the caller gets the result of posting, and the body's result is only logged.
int NativeLivePusher::RunTask(const rtc::Location& location, bool sync,
                              std::function<int()> body) {
  if (sync) {
    int result = 0;
    // Needed because result starts at 0: without this flag a refused task would look like a
    // success.
    bool ran = false;
    // Captures this stack frame by reference, which relies on InvokeInternal returning only when
    // an accepted body has finished.
    auto run = [&] {
      result = body();
      ran = true;
    };
    task_queue_->InvokeInternal(location, run);
    if (ran) return result;
    // Refused: the queue stopped, or its command class is full.
    return task_queue_->is_valid() ? avcore::kFrameworkFailed : avcore::kFrameworkStopped;
  }
  // The body is moved into the task because this call returns without waiting for it.
  auto task = avcore::CreateCoreTask(location, kEngineTaskName,
                                     [body = std::move(body), op = location.function_name()] {
                                       const int result = body();
                                       RTC_LOG(LS_VERBOSE) << op << " task result=" << result;
                                     });
  return PostBuiltTask(std::move(task));
}

// Asynchronous engine operations and event deliveries both pass here. The observer sees the task
// before the queue does, on the posting thread, and so also sees tasks that the queue then
// refuses. Synchronous calls go through InvokeInternal and are not observed.
int NativeLivePusher::PostBuiltTask(std::shared_ptr<avcore::CoreTask> task) {
  if (task_observer_) task_observer_(*task);
  return task_queue_->PostTask(std::move(task));
}

int NativeLivePusher::UnInit() {
  // Also covers a repeated call, since UnInitTask clears the flag at its end.
  if (!initialised_.load()) {
    RTC_LOG(LS_ERROR) << "UnInit return invalid state";
    return -4;
  }
  // Signalled on the caller's thread before the teardown is handed to the queue, so the signal
  // does not wait behind work already queued.
  SignalPushStop();
  return RunTask(ENGINE_HERE("UnInit"), true, [this] { return UnInitTask(); });
}

// Runs on the engine queue. Failures of the audio steps are logged and the teardown goes on, so
// the result is 0 even then; stopping half way would leave plugins in their slots.
int NativeLivePusher::UnInitTask() {
  // One periodic task per initialisation.
  if (periodic_task_) {
    // Left running, it would outlive this teardown and a later initialisation would add a second
    // one.
    task_queue_->StopLooperTask(periodic_task_);
    periodic_task_.reset();
  }
  RTC_LOG(LS_VERBOSE) << "UnInit";
  stopBGMInternal();
  int r = StopAudioCapture();
  if (r != 0) RTC_LOG(LS_ERROR) << "UnInit StopAudioCapture return " << r;
  r = UninitAudioCapture();
  if (r != 0) RTC_LOG(LS_ERROR) << "UnInit UninitAudioCapture return " << r;
  // Push and preview are stopped while the plugins are still in their slots; UninitAllPlugins
  // empties these further down.
  if (pushing_) StopPushInternal();
  if (state_.load() == kStatePreviewing) StopPreviewInternal();
  RTC_LOG(LS_VERBOSE) << "uninit UnregService";
  // An extra step for this plugin, ahead of the CommonUninit that UninitAllPlugins calls on it as
  // on the others.
  if (auto process = audio_process_.Get()) process->Destroy();
  UninitAllPlugins();
  // The released render plugin took its GL state and frame views with it.
  render_initialised_ = 0;
  frame_view_map_.clear();
  crash_manager_.reset();
  // Comes after the plugins are released, so a Destroy that a plugin makes on its way out can
  // still reach the application. From here on both bridges find a null context and call nothing.
  custom_filter_->ResetUserDataPtr();
  custom_detector_->ResetUserDataPtr();
  bridges_released_ = true;
  display_view_ = 0;
  state_.store(kStateCreated);
  // Cleared after the rest of the teardown, so a false flag means that the steps above are done.
  initialised_.store(false);
  RTC_LOG(LS_VERBOSE) << "UnInit return TOVA_COMMON_RETURN_SUCCESS";
  return 0;
}

void NativeLivePusher::UninitAllPlugins() {
  // Done before the early return, so it happens on a repeated call too, and before the pusher
  // slots are emptied.
  ClearActivePublisher();
  if (plugins_released_.load()) return;
  // Generic because each slot holds another plugin type. An empty slot is skipped, and users of a
  // slot test what Get returns, so emptying it is how they learn that the plugin is gone.
  auto release = [](auto& slot) {
    if (auto plugin = slot.Get()) {
      plugin->CommonUninit();
      slot.Set(nullptr);
    }
  };
  release(audio_device_);
  release(audio_process_);
  release(live_player_);
  release(audio_encoder_);
  release(capture_);
  release(video_encoder_);
  release(render_);
  release(canvas_);
  release(bolt_pusher_);
  release(custom_video_);
  release(rtmp_pusher_);
  release(detect_);
  release(sharpen_);
  // Set after the last slot, which makes a second call return early until the flag is cleared
  // again.
  plugins_released_.store(true);
}

std::string NativeLivePusher::GetSDKVersion() { return kLumenSdkVersion; }

// Returns the path with a trailing slash, or an empty string when HOME is not set. A directory
// that can't be made is only logged and its path is still returned, so callers must expect file
// operations there to fail.
std::string NativeLivePusher::GetCacheDir() {
  const char* home = std::getenv("HOME");
  if (!home) {
    RTC_LOG(LS_ERROR) << "getenv('HOME') failed";
    return std::string();
  }
  std::string path = home;
  // Avoids a double slash: HOME as /home/u and as /home/u/ give the same path. An empty HOME leads
  // to a path from the root.
  if (path.empty() || path.back() != '/') path += '/';
  path += "Library/Caches/TovaLivePusher_Cache/";
  // Tests for write access, not mere existence, so an existing directory that can't be written
  // also enters this branch, where mkdir fails.
  if (access(path.c_str(), W_OK) != 0) {
    // Parents missing on this system ("Library/Caches") are made as well.
    for (size_t pos = path.find('/', 1); pos != std::string::npos && pos + 1 < path.size();
         pos = path.find('/', pos + 1)) {
      // For /a/Library/Caches/X/ this makes /a, /a/Library and /a/Library/Caches. The loop
      // condition stops at the final slash and leaves the last directory to the call below.
      // Parents that exist already make mkdir fail, which is ignored.
      mkdir(path.substr(0, pos).c_str(), 0755);
    }
    // Open to the owner alone, unlike the parents, which others may list and enter.
    const int ret = mkdir(path.c_str(), 0700);
    RTC_LOG(LS_INFO) << "mkdir for " << path << ", ret=" << ret;
  }
  return path;
}

int NativeLivePusher::I420Scale(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                                int src_stride_u, const uint8_t* src_v, int src_stride_v,
                                int src_width, int src_height, uint8_t* dst_y, int dst_stride_y,
                                uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
                                int dst_stride_v, int dst_width, int dst_height) {
  return ScaleI420(src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, src_width,
                   src_height, dst_y, dst_stride_y, dst_u, dst_stride_u, dst_v, dst_stride_v,
                   dst_width, dst_height);
}

// Prints a chosen part of the fields in an order of its own. Streams show bools as 0 or 1 and a
// float in its short form, so 1.5 appears as 1.5 and 0.0 as 0. Tests compare the text character by
// character, so spacing and spelling count.
std::string NativeLivePusher::DumpConfig(const avcore::LivePusherConfig& c) {
  std::ostringstream s;
  s << "live.pusher.config.obj[" << static_cast<const void*>(&c) << "]:{"
    << "qualityMode=" << c.qualityMode << ", videoEncodingWidht=" << c.videoEncodingWidht
    << ", videoEncodingHeight=" << c.videoEncodingHeight << ", width=" << c.width
    << ", height=" << c.height << ", fps=" << c.fps << ", maxBitrate=" << c.maxBitrate
    << ", minBitrate=" << c.minBitrate << ", initialBitrate=" << c.initialBitrate
    << ", videoGOPSize=" << c.videoGOPSize << ", audioSample=" << c.audioSample
    << ", audioChannel=" << c.audioChannel << ", connectRetryCount=" << c.connectRetryCount
    << ", connectRetryInterval=" << c.connectRetryInterval << ", orientaion=" << c.orientaion
    << ", cameraPosition=" << c.cameraPosition << ", encoderMode=" << c.encoderMode
    << ", pushMirror=" << c.pushMirror << ", previewMirror=" << c.previewMirror
    << ", audioOnly=" << c.audioOnly << ", autoFocus=" << c.autoFocus << ", flash=" << c.flash
    << ", videoFormat=" << c.videoFormat << ", audioFormat=" << c.audioFormat
    << ", exposure=" << c.exposure << ", enableBitrateControl=" << c.enableBitrateControl
    << ", enableAutoResolution=" << c.enableAutoResolution << ", displayMode=" << c.displayMode
    << ", videoHardEncoderCodec=" << c.videoHardEncoderCodec
    << ", useZenoPlayerForBGM=" << c.useZenoPlayerForBGM << ", bFrames=" << c.bFrames
    << ", useSharpForScreenPush=" << c.useSharpForScreenPush
    << ", enableCrashHandler=" << c.enableCrashHandler << "}";
  return s.str();
}

// Event relay.

void NativeLivePusher::InitEventNotify(NativeLivePusherEventCallback callback, void* context) {
  // The callback is stored before the context and a delivery needs both. On a first registration,
  // a message arriving between the two stores finds a null context and is not delivered.
  event_callback_.store(callback);
  event_context_.store(context);
  // The handler captures this pusher, which therefore has to outlive its registration with
  // micro_core_.
  micro_core_.RegisterExternMsgHandler([this](std::shared_ptr<const avcore::PluginMsg> msg) {
    if (!msg) return -2;
    return PluginMsgProcess(std::move(msg));
  });
}

// When this returns, no delivery uses the old context any more, so the application may free it.
// The exception is a call from within the callback, where that one delivery is still running. The
// callback itself stays stored.
void NativeLivePusher::ResetEventNotifyContext() {
  std::unique_lock<std::mutex> lock(event_lock_);
  // Cleared under the lock in which a delivery reads it: a delivery has either counted itself
  // already and is waited for below, or it sees null and gives up.
  event_context_.store(nullptr);
  // From inside the delivery itself there is nothing to wait for.
  if (deliveries_in_flight_ == 0 || delivery_thread_ == std::this_thread::get_id()) return;
  RTC_LOG(LS_INFO) << "ResetEventNotifyContext waits for the event delivery in flight";
  // Waiting releases the lock, which the finishing delivery needs in order to lower the count.
  event_done_.wait(lock, [this] { return deliveries_in_flight_ == 0; });
}

// Does not call the application directly. The message goes out through micro_core_ to the external
// handler and takes the same path through PluginMsgProcess as a plugin's own.
void NativeLivePusher::NotifyEvent(uint64_t event_id, uint32_t param0, uint32_t param1,
                                   uint32_t param2, uint32_t param3, uint32_t param4,
                                   uint64_t value, const char* text1, const char* text2) {
  // A std::string can't be built from a null pointer, so missing texts become empty ones.
  auto msg = std::make_shared<avcore::ExEventMsg>(event_id, param0, param1, param2, param3,
                                                  param4, value, text1 ? text1 : "",
                                                  text2 ? text2 : "");
  micro_core_.SendExternMsg(std::move(msg));
}

// Works in two steps: the message is translated by type into an id and data, then a task for the
// callback is posted. A result of 0 means the message was dealt with, which includes dropped
// events; it does not say that the callback has run.
int NativeLivePusher::PluginMsgProcess(std::shared_ptr<const avcore::PluginMsg> msg) {
  if (!msg) {
    RTC_LOG(LS_ERROR) << "input is error in PluginMsgProcess";
    return -2;
  }
  uint32_t event_id = kNoEvent;
  avcore::LivePusherCallbackData data;
  bool deliver = true;
  // Translation comes before the check for a callback because some handlers do work of their own,
  // such as ending a restart or lowering the frame rate, which is needed with no listener as well.
  switch (msg->type) {
    case avcore::kPluginMsgExEvent:
      // The cast gives null if the object is not of the class its type field promises; the On
      // functions answer that with false, which drops the message.
      deliver = OnExEventMsg(std::dynamic_pointer_cast<const avcore::ExEventMsg>(msg), &event_id,
                             &data);
      break;
    case avcore::kPluginMsgEventNotifyReq:
      deliver = OnEventNotifyReq(std::dynamic_pointer_cast<const avcore::EventNotifyReq>(msg),
                                 &event_id, &data);
      break;
    case avcore::kPluginMsgCaptureEventNotifyReq:
      deliver = OnCaptureEventNotifyReq(
          std::dynamic_pointer_cast<const avcore::CaptureEventNotifyReq>(msg), &event_id, &data);
      break;
    case avcore::kPluginMsgVideoEncoderStateRsp:
      deliver = OnVideoEncoderStateRsp(
          std::dynamic_pointer_cast<const avcore::VideoEncoderStateRsp>(msg), &event_id, &data);
      break;
    case avcore::kPluginMsgAudioEncoderStateRsp:
      return 0;
    case avcore::kPluginMsgBoltQosBitrateUpdate:
      break;
    case avcore::kPluginMsgAudioPlayBgmReq: {
      if (config_->useZenoPlayerForBGM) return 0;
      // Posted so that the player is fed on the engine queue. The captured shared pointer keeps
      // the message alive until then.
      RunTask(ENGINE_HERE("PluginMsgProcess"), false, [this, msg] {
        PlayBgmStep(msg);
        return 0;
      });
      return 0;
    }
    default:
      RTC_LOG(LS_INFO) << "event callback, evt.id=" << event_id;
      break;
  }

  // Saves a useless task. The delivery repeats the check under the lock, because the context may
  // be reset in between.
  if (!event_callback_.load() || !event_context_.load() || !deliver) return 0;
  RTC_LOG(LS_VERBOSE) << "event callback, evt.id=" << event_id;
  if (event_id == kNoEvent) {
    RTC_LOG(LS_WARNING) << "msg type is unknow!";
    return -2;
  }
  // The callback and the context are read when the delivery runs: a context
  // reset meanwhile stops it, and a reset during the call waits for it.
  auto task = avcore::CreateCoreTask(
      ENGINE_HERE("PluginMsgProcess"), kDeliveryTaskName, [this, event_id, data] {
        NativeLivePusherEventCallback callback;
        void* context;
        {
          std::lock_guard<std::mutex> lock(event_lock_);
          callback = event_callback_.load();
          context = event_context_.load();
          if (!callback || !context) return;
          // Counted under the same lock as the context read, leaving no gap in which a reset could
          // miss this delivery. The lock is released before the callback runs, so the callback may
          // itself call ResetEventNotifyContext without a deadlock.
          ++deliveries_in_flight_;
          delivery_thread_ = std::this_thread::get_id();
        }
        // A destructor lowers the count, so it happens however the callback is left; a count that
        // stayed up would block ResetEventNotifyContext for good.
        struct Done {
          NativeLivePusher* self;
          ~Done() {
            std::lock_guard<std::mutex> lock(self->event_lock_);
            if (--self->deliveries_in_flight_ == 0) {
              self->delivery_thread_ = std::thread::id();
              self->event_done_.notify_all();
            }
          }
        } done{this};
        // Captures are const in this lambda, so the callback gets a copy of its own to work on.
        avcore::LivePusherCallbackData copy = data;
        callback(static_cast<int>(event_id), copy, context);
      });
  PostBuiltTask(std::move(task));
  return 0;
}

// Copies all parameters and texts across. Unlike the two handlers below it ignores a restart in
// progress, so these events pass during one.
bool NativeLivePusher::OnExEventMsg(const std::shared_ptr<const avcore::ExEventMsg>& msg,
                                    uint32_t* event_id, avcore::LivePusherCallbackData* data) {
  if (!msg) return false;
  *event_id = static_cast<uint32_t>(msg->event_id);
  data->param0 = msg->param0;
  data->param1 = msg->param1;
  data->param2 = msg->param2;
  data->param3 = msg->param3;
  data->param4 = msg->param4;
  data->value = msg->value;
  data->text1 = msg->text1;
  data->text2 = msg->text2;
  return true;
}

bool NativeLivePusher::OnEventNotifyReq(const std::shared_ptr<const avcore::EventNotifyReq>& msg,
                                        uint32_t* event_id, avcore::LivePusherCallbackData* data) {
  if (!msg || state_.load() == kStateConstructing) return false;
  // Kept at 64 bits for the range checks below, while the application receives the low 32 bits.
  const uint64_t id = msg->event_id;
  *event_id = static_cast<uint32_t>(id);
  // The detail and parameters travel on: the facade reads them (the first
  // frame's send delays, for one).
  data->param0 = msg->detail;
  data->param1 = msg->param1;
  data->param2 = msg->param2;
  data->param3 = msg->param3;
  bool deliver = true;
  // A restart hides the events that would look like a stop and a new start. Ids from kLivePushBase
  // up to and including kRtmpNetworkBase end the restart and pass unchanged; kPushStarted ends it
  // too but is delivered as kPushRestarted. Other ids are held back and the restart goes on.
  if (restarting_.load()) {
    if (id < avcore::kLivePushBase) {
      deliver = false;
    } else if (id <= avcore::kRtmpNetworkBase) {
      restarting_.store(false);
    } else if (id == avcore::kPushStarted) {
      restarting_.store(false);
      *event_id = avcore::kPushRestarted;
    } else {
      deliver = false;
    }
  }
  // Stands outside the restart filter, so the report is made even when the event is not delivered.
  if (id == avcore::kRealtimePushUnavailable) {
    ReportBizEvent(2, kBizLynxDownToRtmp, {{"errCode", std::to_string(msg->detail)}});
  }
  RTC_LOG(LS_VERBOSE) << "OnEventNotifyReq type=," << id << ", throw=" << deliver;
  return deliver;
}

bool NativeLivePusher::OnCaptureEventNotifyReq(
    const std::shared_ptr<const avcore::CaptureEventNotifyReq>& msg, uint32_t* event_id,
    avcore::LivePusherCallbackData*) {
  if (!msg) return false;
  const uint64_t id = msg->event_id;
  bool deliver = true;
  if (restarting_.load()) {
    // One unsigned comparison tests both ends of the range: an id one below kLivePushBase wraps
    // round to the largest 64-bit value and fails. This is the range that also ends a restart in
    // OnEventNotifyReq, with no special case for kPushStarted.
    if (id - avcore::kLivePushBase <= avcore::kRtmpNetworkBase - avcore::kLivePushBase) {
      restarting_.store(false);
    } else {
      deliver = false;
    }
  }
  RTC_LOG(LS_VERBOSE) << "OnCaptureEventNotifyReq type=" << id << " , throw=" << deliver;
  *event_id = static_cast<uint32_t>(id);
  return deliver;
}

// An interrupted encoder is reported as a business event and not delivered. A frame rate request
// lowers the capture rate and is delivered with the old and new rates. Other states are dropped.
bool NativeLivePusher::OnVideoEncoderStateRsp(
    const std::shared_ptr<const avcore::VideoEncoderStateRsp>& msg, uint32_t* event_id,
    avcore::LivePusherCallbackData* data) {
  RTC_LOG(LS_INFO) << "VideoEncoderStateRsp";
  if (!msg) return false;
  if (msg->state == avcore::kVideoEncoderInterrupted) {
    RTC_LOG(LS_ERROR) << "Video  Encode Error with "
                      << (config_->videoHardEncoderCodec == 1 ? "H265" : "H264");
    ReportBizEvent(2, "videoEncoderError",
                   {{"errCode", std::to_string(static_cast<uint32_t>(avcore::kVideoEncoderInterrupted))},
                    {"encoderErrorRet", std::to_string(msg->result)}});
    return false;
  }
  // A target below 1 is refused here, before the value is narrowed to a signed type.
  if (msg->state != avcore::kVideoEncoderFrameRateRequest || msg->target_fps < 1) return false;
  const int32_t target = static_cast<int32_t>(msg->target_fps);
  RTC_LOG(LS_VERBOSE) << "VideoEncoderStateRsp dstFps " << target;
  auto capture = capture_.Get();
  // The slot is empty once the plugins are released, and there is no rate left to change.
  if (!capture) return false;
  const int32_t capture_fps = capture->GetCaptureFps();
  // The new rate is two below the lower of request and capture: a target of 20 with capture at 25
  // gives 18. Taking the minimum means that a request above the capture rate can't raise it.
  const int32_t lowest = std::min(target, capture_fps);
  // With 3 as the smallest accepted value the result is at least 1; 2 would give a rate of 0.
  if (lowest < 3) return false;
  const int32_t fps = lowest - 2;
  if (auto encoder = video_encoder_.Get()) {
    RTC_LOG(LS_VERBOSE) << "VideoEncoderStateRsp video_encoder_ Flush";
    // Frames still waiting are dropped before the rate is lowered, so the encoder need not work
    // through the backlog. A missing encoder does not stop the change.
    encoder->ClearFrameQueue();
  }
  RTC_LOG(LS_VERBOSE) << "VideoEncoderStateRsp SetFrameRate dstFps " << fps;
  RTC_LOG(LS_INFO) << "SetFrameRate " << fps;
  capture->SetFrameRate(fps);
  *event_id = avcore::kFrameRateChanged;
  data->param0 = static_cast<uint32_t>(capture_fps);
  data->param1 = static_cast<uint32_t>(fps);
  // With the default minFps of 15, a drop to 14 sends a second event and a drop to 15 does not.
  // While paused the warning is left out.
  if (fps < config_->minFps && !paused_.load()) {
    NotifyEvent(avcore::kLowPerformance, 0, 0, 0, 0, 0, 0, "", "");
  }
  return true;
}

void NativeLivePusher::PlayBgmStep(const std::shared_ptr<const avcore::PluginMsg>& msg) {
  auto request = std::dynamic_pointer_cast<const avcore::AudioPlayBGMReq>(msg);
  if (!request) return;
  // The player is asked for data only while background music plays; the slot is read once, so the
  // pointer tested is the pointer used.
  if (auto player = live_player_.Get(); player && bgm_playing_.load()) {
    player->NeedMorePlayData(static_cast<int32_t>(request->channels),
                             static_cast<int32_t>(request->sample_rate),
                             static_cast<int32_t>(request->bytes));
  }
  // Stored even when nothing is playing, so the latest requested format is known whenever playback
  // starts.
  bgm_channels_.store(static_cast<int32_t>(request->channels));
  bgm_sample_rate_.store(static_cast<int32_t>(request->sample_rate));
}

}  // namespace engine
