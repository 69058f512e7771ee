#pragma once
// The push engine: one object per pusher. It owns the plugin manager, its own
// serial task queue "live_pusher_tid", the configuration record and the slots
// of the media plugins, and runs every pipeline operation as a named task.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/live_bitrate_monitor.h"
#include "engine/live_custom_filter.h"
#include "engine/live_push_info.h"
#include "engine/live_pusher_config.h"
#include "engine/plugin_factory.h"
#include "engine/plugin_slot.h"
#include "engine/shared_record.h"
#include "foundation/core_task.h"
#include "foundation/micro_core.h"
#include "foundation/pusher_msgs.h"
#include "foundation/rtc_base/location.h"
#include "foundation/serial_task_queue.h"
#include "foundation/services/live_pusher_callback.h"
#include "foundation/services/custom_video_plugin_interface.h"
#include "foundation/services/render_init_req.h"
#include "foundation/services/video_render_plugin_interface.h"
#include "foundation/utils/refusal_notices.h"

namespace plat {
class PixelBuffer;
}  // namespace plat

namespace avcore {
class CrashManager;
class ExternVideoPacketInfo;

// A task of kind 0 named `name` whose location text is `location`.ToString().
std::shared_ptr<CoreTask> CreateCoreTask(const rtc::Location& location, const std::string& name,
                                         std::function<void()> body);
}  // namespace avcore

namespace engine {

// Shared key strings: business event names.
extern const char kBizAudioDeviceRestart[];
extern const char kBizAudioDeviceChange[];
extern const char kBizLynxDownToRtmp[];
extern const char kBizSdkCrashInstalled[];
extern const char kBizSdkCrashCaptured[];
extern const char kBizSdkLastExitWithCrash[];
// Cloud-configuration modules and keys.
extern const char kCfgDeviceConfig[];
extern const char kCfgAudioMode[];
extern const char kCfgAudioSource[];
extern const char kCfgStreamType[];
extern const char kCfgAudioSampleRate[];
extern const char kCfgManualConfigAudioClass[];
extern const char kCfgUseJavaAudioClass[];
extern const char kCfgManualConfigSampleRate[];
extern const char kCfgManualConfigAEC[];
extern const char kCfgUseHardwareAEC[];
extern const char kCfgEnableSw3aMode[];
extern const char kCfgEnableSw3aSdkVersion[];
extern const char kCfgSdkConfig[];
extern const char kCfgCrash[];
extern const char kCfgSdkEnabled[];
extern const char kCfgAudio[];
extern const char kCfgRestartAudioDevice[];
extern const char kCfgVideo[];
extern const char kCfgNetworkConfig[];
// Cloud-configuration test keys.
extern const char kCfgTest[];
extern const char kCfgTestStr[];
extern const char kCfgTestInt32[];
extern const char kCfgTestBoolTrue[];
extern const char kCfgTestBoolFalse[];
extern const char kCfgTestStrDynamic[];
extern const char kCfgTestInt32Dynamic[];
extern const char kCfgTestBoolDynamic[];
extern const char kCfgTestNotExist[];

// The application's snapshot function and its context.
class SnapshotCallback : public avcore::ISnapshotCallback {
 public:
  using Function = void (*)(std::shared_ptr<avcore::SnapshotImage> picture, void* context);

  // Hands the picture to the function when one is set; 0.
  int32_t OnSnapshot(std::shared_ptr<avcore::SnapshotImage> picture) override;
  ~SnapshotCallback() override = default;

  // Function and context are replaced together: a picture never reaches a
  // new function with the old context.
  void Set(Function function, void* context) { record_.Set({function, context}); }

 private:
  struct Record {
    Function function = nullptr;
    void* context = nullptr;
  };
  SharedRecord<Record> record_;
};

class NativeLivePusher {
 public:
  // Engine states.
  enum State : int32_t {
    kStateConstructing = 0,
    kStateCreated = 1,
    kStateInitialised = 2,
    kStatePreviewing = 3,
  };
  static constexpr int kPluginIdCount = 15;
  static constexpr int kQueueStatCount = 8;
  // Event id meaning "no event".
  static constexpr uint32_t kNoEvent = 0xFFFE;

  // Uses the default plugin factory (defined in lumen_plugin_factory).
  NativeLivePusher();
  explicit NativeLivePusher(PluginFactory factory);
  virtual ~NativeLivePusher();
  NativeLivePusher(const NativeLivePusher&) = delete;
  NativeLivePusher& operator=(const NativeLivePusher&) = delete;

  // Takes over the configuration and the event function, creates and links
  // the plugins and starts audio capture: state 1 to 2. 0, -2 for a null
  // callback, -4 when initialised already, or the failing step's code (what
  // the failed call made is undone).
  int InitWithConfig(avcore::LivePusherConfig& config, NativeLivePusherEventCallback callback,
                     void* context);
  // -4 when not initialised; otherwise runs the teardown task and returns 0.
  int UnInit();

  // Applies the quality-mode preset of the encoding size.
  void SetQualityMode(int32_t mode);

  // Capture, render and audio-capture steps; an empty plugin slot makes a
  // step a success that does nothing.
  int InitVideoCapture();
  int UnInitVideoCapture();
  int StartVideoCapture();
  int StopVideoCapture();
  int PauseVideoCapture();
  int ResumeVideoCapture();
  int InitVideoRender(bool shared_context);
  int UnInitVideoRender();
  int InitAudioCapture();
  int UninitAudioCapture();
  int StartAudioCapture(bool capture, bool playout);
  int StopAudioCapture();
  int PauseAudioCapture();
  int ResumeAudioCapture();

  // Preview: state 2 to 3. Invoked (sync) or posted; 0, -1, -2 or -4.
  int StartPreview(void* view, int32_t width, int32_t height, bool sync);
  // Posts the preview stop; the post result.
  int StopPreview();
  // Push start: -2 for a null url; sync gives the push result, async the
  // post result.
  int StartPush(const char* url, bool sync);
  // Posts the push stop; 0.
  int StopPush();
  // Tears the preview (and a running push) down and builds it up again with
  // the current configuration; a push stop is followed by `delay_ms` of
  // waiting. 0, -2, -4 or -1; the async form maps the post result.
  int Restart(bool sync, int32_t delay_ms);
  // Asks the running publisher to reconnect, to `url` when it differs from
  // the push URL. -2 for a null URL or one of another kind than the push,
  // -4 unless pushing.
  int ReconnectPush(const char* url, bool sync);
  // Posts the pause: camera paused, the pause image pushed. The post result.
  int Pause();
  // Undoes the pause; sync gives the result, async the post result.
  int Resume(bool sync);

  // Application callbacks, on the caller's thread. The filter's and the
  // detector's: the holder's answer (0, or -2 for a null function), 0 after
  // a teardown. The audio observer is registered with the audio device when
  // there is one; 0.
  int SetCustomFilterCallbacks(void* context, const avcore::CustomFilterCallbacks& callbacks);
  int SetCustomDetectorCallbacks(void* context, const avcore::CustomDetectorCallbacks& callbacks);
  int SetAudioDataObserver(avcore::AudioDataObserverFunc function, void* context);
  // The function receives every snapshot picture from then on; 0.
  int SetSnapshotCallback(SnapshotCallback::Function function, void* context);
  // Asks the render for `count` output pictures `interval_ms` apart, the
  // first at once; while previewing only.
  void Snapshot(int32_t count, int32_t interval_ms);
  // The preview's display mode; while previewing only.
  void SetDisplayMode(int32_t mode);
  // Sets the canvas up for a push of external video: 0, -2 without a canvas
  // plugin, -1 without a GL context, or the canvas's answer.
  int InitVideoCanvas();
  // NV12 to I420; the conversion's answer.
  static int ConvertToI420(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv,
                           int src_stride_uv, uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u,
                           int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
                           int height);

  // Camera settings, on the caller's thread: the capture's answer (0
  // without a capture plugin), or -4 unless previewing (zoom: unless
  // initialised) or audio only.
  int SwitchCamera();
  int SetCameraAutoFocus(bool auto_focus);
  int SetCameraFocusOnPoint(float x, float y, bool auto_focus);
  int SetCameraZoom(float zoom);
  int SetCameraExposure(float exposure);
  int SetFlash(bool flash);
  // The capture's figures while previewing; 0 otherwise.
  float GetCameraMaxZoom();
  float GetCameraExposure();
  float GetCameraMinExposure();
  float GetCameraMaxExposure();
  // Mirror the pushed or the previewed picture; while previewing.
  void SetPushMirror(bool mirror);
  void SetPreviewMirror(bool mirror);
  // Bitrate bounds in kbps, while pushing: the encoder gets their midpoint.
  void SetMaxVideoBitrate(int32_t kbps);
  void SetMinVideoBitrate(int32_t kbps);
  // The output size (render, detect, canvas); initialised or previewing.
  void ChangeResolution(int32_t width, int32_t height);
  // The size of external video stream 0.
  void ChangeCustomVideoResolution(int32_t width, int32_t height);
  // Marks a push of encoded screen video; the statistics record is made
  // once and handed to the bitrate monitor.
  void SetIosScreenPusherFlag();

  // Audio controls, on the caller's thread, while previewing; video-only
  // engines ignore them.
  void SetHeadSet(bool on);
  void SetCaptureAudioVolume(int32_t volume);
  void SetBackgroundMusicVolume(int32_t volume);
  // The device's answer (0x10005001 without running capture); every source
  // is muted either way. -4 when refused.
  int SetMute(bool mute);
  void setEarsBack(bool on);
  void setDenoise(bool on);
  // The audio process's answer, -1 when refused.
  int SetVoiceChangerPreMode(int32_t mode);
  int SetVoiceReverbPreMode(int32_t mode);
  // Background music, as engine tasks in the order posted.
  void startBGMAsync(const char* path);
  void stopBGM();
  void pauseBGM();
  void resumeBGM();
  void setBGMLoop(bool loop);

  // Overlays, on the caller's thread while previewing; audio-only engines
  // ignore them.
  void SetWaterMarkVisible(bool visible);
  void AddWaterMark(const char* path, float width, float height, float x, float y);
  // `buffer` is a malloc block of RGBA rows, `stride` pixels apart, that the
  // engine owns from the call on: handed to the render or freed.
  void AddWaterMarkBuffer(const uint8_t* buffer, int32_t width, int32_t height, int32_t stride,
                          float x, float y, float w, float h);
  // The sticker's id, -1 when not added.
  int AddAnimatedImages(const char* folder, int64_t start_time, int64_t duration, float x,
                        float y, float w, float h, int32_t rotation, bool flip);
  void RemoveAnimatedImages(int32_t id);
  // The pause and poor-network images (malloc blocks, either may be null),
  // owned by the engine from the call on; set by a posted task.
  void AddPushImage(const uint8_t* buffer, int32_t width, int32_t height, int32_t stride,
                    const uint8_t* buffer1, int32_t width1, int32_t height1, int32_t stride1);
  // Copies `size` bytes for the running publisher; with `g_delay` only the
  // RTMP publisher is offered them.
  void AddSeiInfo(const uint8_t* info, int32_t size, int32_t repeat, int32_t delay,
                  bool key_frame_only, bool g_delay);

  // Mixed video streams: views of the render fed through the custom video
  // input, made on first use. The view id, or -4 unless previewing.
  int AddMixVideoStream(avcore::MixVideoStreamParam param);
  // `data` (malloc) is the engine's from the call on: sent or freed.
  void InputMixVideoStreamData(int32_t id, uint8_t* data, int32_t size, int64_t pts,
                               int32_t width, int32_t height, int32_t stride, int32_t rotation);
  int MixVideoChangePosition(int32_t id, float x, float y, float w, float h);
  // Flips the view's mirroring (the flag is not applied).
  int MixVideoMirror(int32_t id, bool mirror);
  void RemoveMixVideoStream(int32_t id);
  // Mixed audio streams: mixer sources of 16-bit PCM. The stream id, or -4.
  int AddMixAudioStream(int32_t format, int32_t sample_rate, int32_t channels);
  // `data` (malloc) is the engine's from the call on; true when sent.
  bool InputMixAudioStreamData(int32_t id, uint8_t* data, int32_t size, int64_t pts);
  void RemoveMixAudioStream(int32_t id);

  // External-stream mode: the application supplies the media. Initialises
  // the graph around the custom video input (state 1 to 2): 0, -2 for a null
  // callback, -4 when initialised already, or the failing audio step's code
  // (what the call made is undone).
  int InitStream(const avcore::LivePusherConfig& config, NativeLivePusherEventCallback callback,
                 void* context);
  // Invoked on the engine queue: state 2 to 3; 0, -4 or the render's answer.
  int StartPreviewStream(void* view, int32_t width, int32_t height, bool use_camera_start);
  // Invoked on the engine queue; from state 2 or 3. 0, -1, -2 (null URL or
  // one of neither kind), -4 before init, -5 while pushing, or a step's code.
  int StartPushStream(const char* url);
  int StopPreviewStream();
  int StopPushStream();
  // Stops a running push, unlinks the graph and leaves state 1; the plugins
  // stay until the engine is destroyed.
  void DestroyStream();
  // The inputs. `data` of the byte inputs is a malloc block and the pixel
  // buffer one reference: both are the engine's from the call on, handed on
  // with the frame or freed / released. Raw frames are posted to the engine
  // queue; the others run on the caller's thread.
  void InputStreamVideoData(void* data, int32_t size, int64_t pts, int32_t width, int32_t height,
                            int32_t stride, int32_t rotation);
  void InputEncodedVideoData(void* data, int32_t size, int64_t pts, int64_t dts,
                             int32_t package_type, int32_t width, int32_t height);
  void InputStreamPixelBuffer(plat::PixelBuffer* pixel_buffer, int32_t width, int32_t height,
                              const int32_t strides[4], int64_t pts, int32_t rotation);
  // True when the block was handed to the audio mixer.
  bool InputStreamAudioData(void* data, int32_t size, int32_t sample_rate, int32_t channels,
                            int64_t pts);
  // Every plugin slot in slot order, null for empty ones.
  std::vector<std::shared_ptr<avcore::PluginInterface>> GetAllPlugins() const;

  // Snapshot of the pipeline, on the caller's thread: 0, or -4 (record
  // untouched) unless initialised and previewing.
  int GetLiveInfo(avcore::LivePushInfo& info);
  // The real-time publisher's trace id; "" without one.
  std::string GetTraceId();

  // The once-a-second check: queue statistics, frame rate, low performance,
  // then BitrateControl. Engine queue only.
  void CheckPerformance();
  // Applies the bitrate monitor's decision. Engine queue only.
  void BitrateControl();
  // Steps the encoding size one level: 1 down, 2 up. Engine queue only.
  void AutoChangeResolution(int32_t step);

  // Bodies of the operations above and their helpers; engine queue only.
  int StartPreviewInternal();
  int StopPreviewInternal();
  int StartPushInternal(std::string url);
  int StopPushInternal();
  int StopPushStreamInternal();
  int RestartInternal();
  int InitAudioEncoder(bool real_time);
  // Waits until `deadline_ms` (monotonic) at most for the encoder to take
  // what it was sent; 0 waits not at all.
  int UninitAudioEncoder(int64_t deadline_ms = 0);
  // Returns once the audio process plugin has sent the sound of the stream
  // whose link to the encoder was just unlinked.
  void FinishAudioStream(const std::shared_ptr<avcore::PluginInterface>& process);
  // Has the RTMP publisher send what it holds, until `deadline_ms` at most.
  void SendHeldPackets(int64_t deadline_ms);
  int InitVideoEncoder();
  int UninitVideoEncoder();
  int InitRtmp();
  int StartRtmp();
  int StopRtmp();
  int unInitRtmp();
  int InitBolt();
  int startBolt();
  int StopBolt();
  int UninitBolt();
  // "iOS.PusherSDK.v" and the SDK version.
  static std::string MakePusherIdentity();
  // Real-time column of the publisher request; -1 without url or request.
  int ConstructPusherInitParams(const char* url, avcore::PusherInitReq* request);
  int UninitVideoCanvas();
  void ReportFeaturesUsed();
  // Stops the background music: player unlinked, stopped and its source
  // removed, playout reason 1 released. Engine queue only.
  void stopBGMInternal();
  // 0, -2 and -4 kept; every other value becomes -1.
  static int MapResult(int result);

  // Stores the facade's event function and context and registers the
  // engine's message handler with the plugin manager.
  void InitEventNotify(NativeLivePusherEventCallback callback, void* context);
  // Nulls the event context: nothing reaches the facade from then on. A
  // delivery in flight on another thread is waited for, so the context may
  // be freed once this returns.
  void ResetEventNotifyContext();
  // Raises an event through the engine's own message handler.
  void NotifyEvent(uint64_t event_id, uint32_t param0, uint32_t param1, uint32_t param2,
                   uint32_t param3, uint32_t param4, uint64_t value, const char* text1,
                   const char* text2);
  // The engine's message handler; runs on the sender's thread.
  int PluginMsgProcess(std::shared_ptr<const avcore::PluginMsg> msg);

  static std::string GetSDKVersion();
  // Process-wide log settings (no engine object needed).
  static void SetLogLevel(int32_t level);
  static void SetConsoleEnabled(bool on);
  static void SetLogPath(const std::string& directory, int32_t max_part_kb);
  // Process-wide common parameters: the cache directory (kept only when it
  // exists) and the application's parameter map.
  static void SetCacheLogPath(const std::string& directory);
  static void SetCommonParams(const std::map<std::string, std::string>& params);
  // $HOME/Library/Caches/TovaLivePusher_Cache/, created when not writable;
  // "" when HOME is unset.
  static std::string GetCacheDir();
  static int I420Scale(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u,
                       int src_stride_u, const uint8_t* src_v, int src_stride_v, int src_width,
                       int src_height, uint8_t* dst_y, int dst_stride_y, uint8_t* dst_u,
                       int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int dst_width,
                       int dst_height);
  // One line of text listing the record's main fields.
  static std::string DumpConfig(const avcore::LivePusherConfig& config);

  // Performance figures, rewritten by every periodic check.
  enum PerformanceFigure : int {
    kCaptureProduceFps = 0,
    kRenderConsumeFps,
    kEncoderProduceFps,
    kRtmpConsumeFps,
    kRenderPending,
    kAudioEncoderPending,
    kVideoEncoderPending,
    kRtmpAudioPending,
    kRtmpVideoPending,
    kRenderCostMs,
    kPerformanceFigureCount,
  };

  int32_t state() const { return state_.load(); }
  bool initialised() const { return initialised_.load(); }
  // True from a successful push start until the push stops; any thread.
  bool pushing() const { return pushing_.load(); }
  const std::shared_ptr<avcore::SerialTaskQueue>& task_queue() const { return task_queue_; }
  avcore::MicroCoreHandler* micro_core() { return &micro_core_; }
  // Whether statistic `stat` of plugin `id`'s queue is collected.
  bool IsQueueStatSelected(int id, int stat) const { return stat_selection_[id][stat]; }

 private:
  friend class NativeLivePusherTestPeer;

  // Runs `body` on the engine queue. Synchronous: invoked (inline on the
  // engine queue thread) and the body's result returned; asynchronous: posted
  // as a task "NativeLivePusher" and the post result returned.
  int RunTask(const rtc::Location& location, bool sync, std::function<int()> body);
  // Posts a built task to the engine queue; the post result.
  int PostBuiltTask(std::shared_ptr<avcore::CoreTask> task);
  // Gives every filled slot its common uninit and empties it; once until
  // slots are filled again.
  void UninitAllPlugins();
  // Stores a plugin made by an initialisation; a later UninitAllPlugins
  // releases it again.
  template <typename T>
  void FillSlot(PluginSlot<T>& slot, std::shared_ptr<T> plugin) {
    if (!plugin) return;
    slot.Set(std::move(plugin));
    plugins_released_.store(false);
  }
  int UnInitTask();
  // Bodies of the stream push start and stop; engine queue only.
  int StartPushStreamBody(const char* url);
  int StopPushStreamBody();
  // The gate, configuration change and capture call of a camera setter.
  int CameraOperation(const char* name, const avcore::CameraParam& param, bool any_state,
                      const std::function<void()>& keep);
  float CameraFigure(const char* name, float (avcore::CaptureVideoPluginInterface::*getter)());
  bool BitrateGate(const char* name);
  // The render plugin while previewing; null (with `refusal` logged) else.
  std::shared_ptr<avcore::VideoRenderPluginInterface> OverlayRender(const char* refusal);
  // Initialised and previewing.
  bool Ready() const;
  void StartBgmTask(const std::string& path);
  void PauseBgmTask(bool pause);
  void ApplyBitrateBounds(const char* name);

  // Starts the process-wide cloud configuration with its 300 ms wait.
  void InitCloudConfig(const std::string& package_name);
  std::shared_ptr<avcore::RenderInitReq> MakeRenderInitReq(bool shared_context);
  // Drops a plugin's pending data and resets its queue statistics.
  static void DropPendingWork(const std::shared_ptr<avcore::PluginInterface>& plugin);
  // Makes the plugin with the factory, stores it and gives it its common init.
  template <typename T>
  std::shared_ptr<T> MakePlugin(PluginSlot<T>& slot, const PluginMaker<T>& maker, uint32_t id) {
    if (!maker) return nullptr;
    std::shared_ptr<T> plugin = maker(&micro_core_, id);
    if (!plugin) return nullptr;
    FillSlot(slot, plugin);
    plugin->CommonInit();
    return plugin;
  }

  bool OnExEventMsg(const std::shared_ptr<const avcore::ExEventMsg>& msg, uint32_t* event_id,
                    avcore::LivePusherCallbackData* data);
  bool OnEventNotifyReq(const std::shared_ptr<const avcore::EventNotifyReq>& msg,
                        uint32_t* event_id, avcore::LivePusherCallbackData* data);
  bool OnCaptureEventNotifyReq(const std::shared_ptr<const avcore::CaptureEventNotifyReq>& msg,
                               uint32_t* event_id, avcore::LivePusherCallbackData* data);
  bool OnVideoEncoderStateRsp(const std::shared_ptr<const avcore::VideoEncoderStateRsp>& msg,
                              uint32_t* event_id, avcore::LivePusherCallbackData* data);
  void PlayBgmStep(const std::shared_ptr<const avcore::PluginMsg>& msg);

  // Periodic check steps.
  void CollectQueueStatistics();
  void ControlFrameRate();
  // The encoder's figures, or the encoded-input statistics' in screen push.
  avcore::EncoderRealtimeInfo EncoderFigures();
  // Sets the encoder to the real-time publisher's bandwidth.
  void BandwidthStep(const char* message, int64_t decision);
  // Reports a status decision of the monitor as an event.
  void ReportBitrateStatus(int64_t decision, const avcore::EncoderRealtimeInfo& info,
                           const std::shared_ptr<avcore::RtmpPusherPluginInterface>& rtmp,
                           const std::shared_ptr<avcore::BoltPusherPluginInterface>& bolt);
  // The statistics text of every plugin, from the last check.
  std::string QueueStatisticsText();
  // Calls `f` with every plugin slot's plugin (null when empty), in member
  // order.
  template <typename F>
  void ForEachPlugin(F&& f) const {
    f(audio_device_.Get());
    f(audio_process_.Get());
    f(live_player_.Get());
    f(audio_encoder_.Get());
    f(capture_.Get());
    f(video_encoder_.Get());
    f(render_.Get());
    f(canvas_.Get());
    f(bolt_pusher_.Get());
    f(custom_video_.Get());
    f(rtmp_pusher_.Get());
    f(detect_.Get());
    f(sharpen_.Get());
  }
  // The publisher of the running push, set when a push start succeeds and
  // cleared by its stop; at most one is set.
  void SetActivePublisher(bool real_time);
  void ClearActivePublisher();
  // On the caller's thread, before an operation that stops the push is
  // queued: the running real-time publisher ends a reconnect it is in (its
  // wait may hold the engine queue) and takes no new one.
  void SignalPushStop();
  // The encoding size in the configuration and in the copy that caller
  // threads read.
  void SetEncodingSize(int32_t width, int32_t height);
  // The custom video source of the external stream's pictures.
  static constexpr int32_t kMainStreamId = 0;
  // Push sizes are even: a 4:2:0 picture has no room for an odd row or
  // column, and the encoders and the render's read-back refuse one. A
  // positive side rounds down; 0 and below stay as they are.
  static int32_t EvenPushSide(int32_t side) { return side > 0 ? side & ~1 : side; }
  // Rounds the configuration's push size down to even, logging a change.
  void KeepPushSizeEven(const char* caller);
  // Width and height of the copy, read whole; any thread.
  std::pair<int32_t, int32_t> EncodingSize() const;
  // The encoded-input statistics while screen push is on; null otherwise.
  // Any thread.
  std::shared_ptr<avcore::ExternVideoPacketInfo> ScreenPushStatistics() const;

  std::atomic<bool> initialised_{false};
  std::atomic<bool> plugins_released_{false};
  std::atomic<int32_t> state_{kStateConstructing};
  std::atomic<bool> pushing_{false};
  std::atomic<bool> restarting_{false};
  bool frame_rate_lowered_ = false;
  std::atomic<bool> paused_{false};

  avcore::MicroCoreHandler micro_core_;
  std::shared_ptr<avcore::SerialTaskQueue> task_queue_;

  // Plugin slots, in release order.
  PluginSlot<avcore::AudioDevicePluginInterface> audio_device_;
  PluginSlot<avcore::AudioProcessPlugin2Interface> audio_process_;
  PluginSlot<avcore::LivePlayerPluginInterface> live_player_;
  PluginSlot<avcore::AudioEncoderPluginInterface> audio_encoder_;
  PluginSlot<avcore::CaptureVideoPluginInterface> capture_;
  PluginSlot<avcore::VideoEncoderPluginInterface> video_encoder_;
  PluginSlot<avcore::VideoRenderPluginInterface> render_;
  PluginSlot<avcore::VideoCanvasPluginInterface> canvas_;
  PluginSlot<avcore::BoltPusherPluginInterface> bolt_pusher_;
  PluginSlot<avcore::CustomVideoPluginInterface> custom_video_;
  PluginSlot<avcore::RtmpPusherPluginInterface> rtmp_pusher_;
  PluginSlot<avcore::VideoDetectPluginInterface> detect_;
  PluginSlot<avcore::VideoSharpProcessPluginInterface> sharpen_;

  std::shared_ptr<avcore::LivePusherConfig> config_;
  std::shared_ptr<avcore::CustomFilter> custom_filter_;
  std::shared_ptr<avcore::CustomDetector> custom_detector_;
  std::shared_ptr<BitrateMonitor> bitrate_monitor_;
  // Guards making the records that caller-thread operations make on first
  // use: the audio observer (kept for the engine's life) and the extern
  // audio source.
  std::mutex observer_lock_;
  std::shared_ptr<avcore::AudioDataObserverCallback> audio_data_observer_;
  std::atomic<NativeLivePusherEventCallback> event_callback_{nullptr};
  std::atomic<void*> event_context_{nullptr};
  // A delivery reads the context and counts itself in under event_lock_.
  std::mutex event_lock_;
  std::condition_variable event_done_;
  int deliveries_in_flight_ = 0;
  std::thread::id delivery_thread_;
  uint64_t display_view_ = 0;
  int32_t view_width_ = 0;
  int32_t view_height_ = 0;
  int32_t restart_delay_ms_ = 0;
  int32_t render_initialised_ = 0;
  // Made on the first accepted PCM block and kept for the engine's life.
  std::atomic<int32_t> extern_audio_source_id_{-1};
  // Why the application's pictures were refused, told once per push.
  avcore::RefusalNotices picture_refusals_;
  int32_t frame_rate_override_ = 0;
  int32_t check_tick_count_ = 0;
  std::atomic<int32_t> bgm_channels_{0};
  std::atomic<int32_t> bgm_sample_rate_{0};
  std::atomic<bool> bgm_playing_{false};
  int64_t last_low_performance_ms_ = 0;
  bool low_performance_reported_ = false;
  int32_t empty_render_queue_seconds_ = 0;
  std::string push_url_;
  std::map<int32_t, int32_t> frame_view_map_;
  struct MixAudioFormat {
    int32_t sample_rate = 0;
    int32_t channels = 0;
  };
  std::mutex mix_lock_;
  std::map<int32_t, MixAudioFormat> mix_audio_streams_;
  // The texture the engine made for a mixed view, by view id.
  std::map<int32_t, int32_t> mix_textures_;
  std::shared_ptr<SnapshotCallback> snapshot_callback_;
  std::shared_ptr<avcore::CrashManager> crash_manager_;
  // Screen push and its encoded-input statistics (made once, kept for the
  // engine's life), replaced whole: the caller's thread sets them, the
  // caller's thread and the engine queue read them.
  struct ScreenPush {
    bool on = false;
    std::shared_ptr<avcore::ExternVideoPacketInfo> statistics;
  };
  SharedRecord<ScreenPush> screen_push_;
  // The encoding size, width in the low 32 bits: the configuration's copy
  // for caller threads while the periodic step changes it.
  std::atomic<uint64_t> encoding_size_{0};
  // Written by the engine queue, read by GetLiveInfo on any thread.
  std::atomic<int32_t> performance_figures_[kPerformanceFigureCount];
  std::atomic<int64_t> plugin_stats_[kPluginIdCount][kQueueStatCount];
  PluginSlot<avcore::RtmpPusherPluginInterface> active_rtmp_;
  PluginSlot<avcore::BoltPusherPluginInterface> active_bolt_;
  bool stat_selection_[kPluginIdCount][kQueueStatCount] = {};
  std::shared_ptr<avcore::DispatcherLooperId> periodic_task_;
  // Set when a teardown released the filter and detector bridges.
  std::atomic<bool> bridges_released_{false};

  PluginFactory factory_;
  // Test hook: sees every task the engine builds before it is posted.
  std::function<void(const avcore::CoreTask&)> task_observer_;
};

}  // namespace engine
