/*
 * Lets a test run the engine against plugins whose answers it chooses and whose calls it can check
 * afterwards. Each fake derives from FakePlugin over the contract it replaces, and so gets the
 * link hooks, the Raise helpers and a FakeCore. Calls from the engine arrive at the overrides,
 * which use FakeCore to write to the trace and to look up scripted codes. In the other direction,
 * a test or a fake calls a Raise helper, which passes a message through owner() to the engine.
 * Values the engine should read are set beforehand, and what it handed over is read back through
 * getters such as last_request().
 */
#pragma once
// Recording fakes of the plugins the engine uses. Each records its calls with
// the calling thread in a shared CallTrace, answers scripted codes and can
// raise messages to the engine through SendExternMsg.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/plugin_factory.h"
#include "engine/testing/call_trace.h"
#include "foundation/media/packet.h"
#include "foundation/micro_core.h"
#include "foundation/pusher_msgs.h"
#include "foundation/services/audio_device_plugin_interface.h"
#include "foundation/services/audio_encoder_plugin_interface.h"
#include "foundation/services/audio_process_plugin2_interface.h"
#include "foundation/services/bolt_pusher_plugin_interface.h"
#include "foundation/services/capture_video_plugin_interface.h"
#include "foundation/services/custom_video_plugin_interface.h"
#include "foundation/services/live_player_plugin_interface.h"
#include "foundation/services/rtmp_pusher_plugin_interface.h"
#include "foundation/services/video_canvas_plugin_interface.h"
#include "foundation/services/video_detect_plugin_interface.h"
#include "foundation/services/video_encoder_plugin_interface.h"
#include "foundation/services/video_render_plugin_interface.h"
#include "foundation/services/video_sharp_process_plugin_interface.h"

namespace engine_testing {

// What every fake has: the trace, scripted codes and message raising.
class FakeCore {
 public:
  // `trace` must not be null, since Record uses it without a check. `name` labels each entry this
  // object writes.
  FakeCore(std::shared_ptr<CallTrace> trace, std::string name)
      : trace_(std::move(trace)), name_(std::move(name)) {}

  // Answer of `call` from now on (0 when never scripted).
  void Script(const std::string& call, int32_t code);
  // Answers of the next calls of `call`, in turn; the last one stays.
  void ScriptSequence(const std::string& call, std::vector<int32_t> codes);
  // Const, yet not repeatable: while a sequence is running, each call uses up one code. Call it
  // once per faked call, or later answers shift forward.
  int32_t Answer(const std::string& call) const;
  // Tells a scripted 0 from the default 0, which Answer alone cannot do. It stays true after a
  // sequence has run down, because its last code remains as the standing answer.
  bool HasScript(const std::string& call) const;
  // Does not take lock_, since it reads just the two members set in the constructor. It is const
  // so that const methods can record as well.
  void Record(const std::string& call, const std::string& args = "") const {
    trace_->Record(name_, call, args);
  }
  const std::shared_ptr<CallTrace>& trace() const { return trace_; }

 private:
  std::shared_ptr<CallTrace> trace_;
  std::string name_;
  // Guards answers_ and sequences_, which a test may script while engine threads ask for answers.
  // It is mutable because the const lookups lock it too.
  mutable std::mutex lock_;
  // The standing code of each call, used when no queued code is left.
  std::map<std::string, int32_t> answers_;
  // Codes to give out before the standing one, front first. It is mutable because Answer pops from
  // it.
  mutable std::map<std::string, std::deque<int32_t>> sequences_;
};

// A fake of contract `Base`: link hooks that only record, a recording
// CommonUninit, and message raising.
template <typename Base>
class FakePlugin : public Base {
 public:
  // The trace name is the plugin name followed by the id, so the audio device fake writes as
  // "audio_device0" and the RTMP publisher as "RtmpPusher12". Tests that look for entries by
  // plugin must use this joined form. `trace` is moved just once, into core_.
  FakePlugin(avcore::MicroCoreHandler* owner, uint32_t id, const std::string& name,
             std::shared_ptr<CallTrace> trace)
      : Base(owner, id, name, "fake", std::make_shared<avcore::TaskQueueMonitor>()),
        core_(std::move(trace), name + std::to_string(id)) {}

  // The four link hooks accept every link by returning 0. They neither look at the link nor ask
  // for a script, so scripting "OnSourceLink" has no effect.
  int OnSourceLink(std::shared_ptr<avcore::PluginLinkInfo>) override {
    core_.Record("OnSourceLink");
    return 0;
  }
  int OnSourceUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override {
    core_.Record("OnSourceUnlink");
    return 0;
  }
  int OnDestLink(std::shared_ptr<avcore::PluginLinkInfo>) override {
    core_.Record("OnDestLink");
    return 0;
  }
  int OnDestUnlink(std::shared_ptr<avcore::PluginLinkInfo>) override {
    core_.Record("OnDestUnlink");
    return 0;
  }
  // Unlike the link hooks, this and CommonUninit go on to the base version and return its result,
  // so the base still does its own setup and teardown. The entry is written first and is therefore
  // there even if the base call fails.
  int CommonInit() override {
    core_.Record("CommonInit");
    return Base::CommonInit();
  }
  int CommonUninit() override {
    core_.Record("CommonUninit");
    return Base::CommonUninit();
  }

  // Hands `msg` to the engine on the calling thread; the manager's answer.
  int Raise(std::shared_ptr<const avcore::PluginMsg> msg) {
    // Runs on the caller's thread, so the engine may call back into this fake before Raise
    // returns. Do not call it with a fake's lock_ held: std::mutex is not recursive, and a getter
    // called from the handler would deadlock.
    return this->owner()->SendExternMsg(std::move(msg));
  }
  // Raises `msg` from the plugin's own queue thread.
  int RaiseOnQueue(std::shared_ptr<const avcore::PluginMsg> msg) {
    // The task keeps this reference so the plugin cannot be destroyed before the task has run. It
    // requires that the fake is owned by a shared_ptr, as those built by MakeFakePluginFactory
    // are.
    auto self = this->shared_from_this();
    // The return value is that of posting the task. The engine's answer to the message itself is
    // dropped inside the lambda.
    return this->GetTaskQueue()->PostTask(avcore::CoreTask::create(
        RTC_FROM_HERE_WITH_FUNCTION("RaiseOnQueue"), "Raise", avcore::kCoreTaskInvoke,
        [this, self, msg] { Raise(msg); }));
  }
  // The three zeros passed between p1 and value are message fields this helper does not expose. A
  // test that needs them has to build the ExEventMsg itself and hand it to Raise.
  int RaiseExEvent(uint64_t id, uint32_t p0 = 0, uint32_t p1 = 0, uint64_t value = 0,
                   const std::string& text1 = "", const std::string& text2 = "") {
    return Raise(std::make_shared<avcore::ExEventMsg>(id, p0, p1, 0, 0, 0, value, text1, text2));
  }
  // The RTMP publisher fake uses this for its own start and stop announcements; tests can call it
  // directly for other ids.
  int RaiseEventNotify(uint64_t id, uint32_t detail = 0) {
    return Raise(std::make_shared<avcore::EventNotifyReq>(id, detail));
  }
  int RaiseCaptureEvent(uint64_t id) {
    return Raise(std::make_shared<avcore::CaptureEventNotifyReq>(id));
  }
  int RaiseVideoEncoderState(uint32_t state, uint32_t target_fps, uint32_t result) {
    return Raise(std::make_shared<avcore::VideoEncoderStateRsp>(state, target_fps, result));
  }
  int RaiseBgmRequest(uint32_t channels, uint32_t sample_rate, uint32_t bytes) {
    return Raise(std::make_shared<avcore::AudioPlayBGMReq>(channels, sample_rate, bytes));
  }
  int RaiseBoltQosBitrateUpdate() {
    return Raise(std::make_shared<avcore::BoltQosBitrateUpdateMsg>());
  }

  // The way for a test to script this fake: core().Script("Start", -1) makes Start on the RTMP
  // publisher return -1 from then on. The key is the text the override passes to Answer.
  FakeCore& core() { return core_; }
  // The plugin queue's counters, which the engine's statistics read.
  avcore::TaskQueueMonitor& monitor() { return *this->GetTaskQueue()->monitor(); }

 protected:
  FakeCore core_;
};

// Fake of the audio device, with fixed id 0. Apart from the recorded calls it holds one transport
// pointer, which a test can fetch through transport() to act as the device side.
class FakeAudioDevicePlugin : public FakePlugin<avcore::AudioDevicePluginInterface> {
 public:
  FakeAudioDevicePlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 0, "audio_device", std::move(trace)) {}
  int32_t InitDevice(const avcore::AudioDeviceInitReq& request) override;
  int32_t UnInitDevice() override;
  int32_t StartCapture() override;
  int32_t StopCapture() override;
  void RegisterAudioTransport(avcore::LYNXAudioTransport* transport) override;
  int32_t RegisterAudioDataObserver(std::shared_ptr<avcore::AudioDataObserver> observer) override;
  void UnRegisterAudioDataObserver() override;
  int32_t AcquirePlayout(uint32_t reasons) override;
  int32_t ReleasePlayout(uint32_t reasons) override;
  int32_t ParamReq(const avcore::AudioDeviceParamReq& request) override;
  avcore::LYNXAudioTransport* transport() const { return transport_.load(); }

 private:
  // Not owned: whoever supplies the transport must keep it alive while it is used through this
  // pointer. It is null to begin with, and atomic so a test thread can read it without a lock.
  std::atomic<avcore::LYNXAudioTransport*> transport_{nullptr};
};

// Fake of the audio processing plugin, with fixed id 1. It hands out source ids and an address
// that poses as a transport, so tests can follow both through later calls.
class FakeAudioProcessPlugin : public FakePlugin<avcore::AudioProcessPlugin2Interface> {
 public:
  FakeAudioProcessPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 1, "AudioProcess2", std::move(trace)) {}
  avcore::LYNXAudioTransport* GetAudioTransport() override;
  int32_t Create(int32_t sample_rate, int32_t channels) override;
  int32_t Destroy() override;
  // Answers the "AddAudioSource" script when there is one, else 7, 8, ...
  int32_t AddAudioSource(int32_t type, int32_t audio_scene) override;
  bool RemoveAudioSource(int32_t source_id) override;
  void ChangeOutAudioFormat(int32_t sample_rate, int32_t channels) override;
  bool IsDenoiseOn() override;
  void SetVolume(int32_t source_id, int32_t volume) override;
  void SetMute(int32_t source_id, bool mute) override;
  void SetMute(bool mute) override;
  void SetPaused(int32_t source_id, bool paused) override;
  void SetHeadSetOn(bool on) override;
  void SetEarBackOn(bool on) override;
  void SetDenoise(bool on) override;
  int32_t SetVoiceChangerPreMode(int32_t mode) override;
  int32_t SetVoiceReverbPreMode(int32_t mode) override;
  // Records each audio frame: "stream,samples,channels,rate,bytes".
  int DataProcess(std::shared_ptr<avcore::PluginData> data,
                  std::shared_ptr<avcore::PluginLinkInfo> link) override;
  // The address handed out as the audio-transport interface.
  avcore::LYNXAudioTransport* transport_handle() {
    // The result is only an address for comparing, for example with what the audio device fake was
    // given. There is no transport object behind it, so it must never be dereferenced or called
    // through.
    return reinterpret_cast<avcore::LYNXAudioTransport*>(&transport_tag_);
  }

 private:
  // Its address is what counts, not its value. Being a member, it gives each fake a distinct,
  // non-null handle that lasts as long as the fake.
  int transport_tag_ = 0;
  // Atomic so that sources added from different threads get different ids.
  std::atomic<int32_t> next_source_id_{7};
};

class FakeLivePlayerPlugin : public FakePlugin<avcore::LivePlayerPluginInterface> {
 public:
  FakeLivePlayerPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 2, "LivePlayerPlugin", std::move(trace)) {}
  void NeedMorePlayData(int32_t channels, int32_t sample_rate, int32_t bytes) override;
  int32_t InitPlay(bool external_player, int32_t sample_rate, int32_t channels) override;
  int32_t Start(const std::string& path, bool external_player, int32_t sample_rate,
                int32_t channels) override;
  int32_t Stop() override;
  int32_t UnInitPlay() override;
  int32_t Pause() override;
  int32_t Resume() override;
  int32_t LoopReq(bool loop) override;
};

// Fake of the audio encoder, with fixed id 3. It has room for one set of encoder settings, so a
// test can compare the values themselves and not just the trace text.
class FakeAudioEncoderPlugin : public FakePlugin<avcore::AudioEncoderPluginInterface> {
 public:
  FakeAudioEncoderPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 3, "a_encode", std::move(trace)) {}
  int32_t InitEnc(const avcore::AudioEncoderSettings& settings) override;
  int32_t UnInitEnc(int32_t reserved) override;
  int32_t getAudioEncoderInfo(int32_t item) override;
  // Returns a copy, so the result does not change under the caller when the encoder is set up
  // again.
  avcore::AudioEncoderSettings last_settings() const;

 private:
  mutable std::mutex lock_;
  avcore::AudioEncoderSettings last_settings_;
};

// Fake of the camera capture plugin, with fixed id 4. Tests play the camera's part with
// RaiseCaptureEvent, which sends a capture event to the engine.
class FakeCapturePlugin : public FakePlugin<avcore::CaptureVideoPluginInterface> {
 public:
  FakeCapturePlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 4, "VideoCapture", std::move(trace)) {}
  int32_t CaptureInit(std::shared_ptr<avcore::CaptureInitReq> request) override;
  int32_t CaptureStart(uint64_t reserved, int64_t frame_view_id) override;
  int32_t CaptureStop() override;
  int32_t CapturePause() override;
  int32_t CaptureResume() override;
  int32_t CaptureDestory() override;
  bool IsPaused() override;
  // Answers the "GetCaptureFps" script.
  int32_t GetCaptureFps() override;
  void SetFrameRate(int32_t fps) override;
  int64_t GetLastFrameTimeMs() override;
  int32_t SetCameraParam(const avcore::CameraParam& param) override;
  float GetCameraMaxZoom() override;
  float GetCameraExposure() override;
  float GetCameraMinExposure() override;
  float GetCameraMaxExposure() override;
  // The last request given to CaptureInit (null before).
  std::shared_ptr<avcore::CaptureInitReq> last_request() const;

 private:
  mutable std::mutex lock_;
  // Shares the request object instead of copying it, so a later change made through another
  // pointer to it shows up here as well.
  std::shared_ptr<avcore::CaptureInitReq> last_request_;
};

// Fake of the video encoder, with fixed id 5. Configuration travels from the engine to the test
// through last_config(), and realtime figures travel the other way through SetRealtimeInfo.
// Encoder state changes are sent with RaiseVideoEncoderState.
class FakeVideoEncoderPlugin : public FakePlugin<avcore::VideoEncoderPluginInterface> {
 public:
  FakeVideoEncoderPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 5, "video_encoder", std::move(trace)) {}
  int32_t InitEnc(const avcore::VideoEncoderConfig& config) override;
  int32_t UnInitEnc(int32_t reserved) override;
  void ClearFrameQueue() override;
  void SetRenderPluginId(int32_t plugin_id) override;
  int32_t UpdateConfigReq(int32_t bitrate_kbps, int32_t max_kbps) override;
  int32_t SwitchEncoderType(int32_t type) override;
  int32_t ForceIdr(int32_t reserved) override;
  avcore::EncoderRealtimeInfo GetEncoderRealtimeInfo() override;
  void SetRealtimeInfo(const avcore::EncoderRealtimeInfo& info);
  avcore::VideoEncoderConfig last_config() const;

 private:
  mutable std::mutex lock_;
  avcore::VideoEncoderConfig last_config_;
  avcore::EncoderRealtimeInfo info_;
};

// Fake of the renderer, with fixed id 6. It draws nothing; it gives out ids that the test can
// choose and a context handle that is just an address. The different start values 41, 51 and 61
// make it plain in a trace which kind of id was passed on, and show up a mix-up between them.
class FakeRenderPlugin : public FakePlugin<avcore::VideoRenderPluginInterface> {
 public:
  FakeRenderPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 6, "VideoRender", std::move(trace)) {}
  int32_t CreateGLContext() override;
  int32_t RenderOnce() override;
  // The "gl context" handle, null when set so.
  void* AttachGLContext(int32_t reserved) override;
  int32_t SetCustomBeauty(std::shared_ptr<avcore::CustomBeautyFilter> filter) override;
  int32_t SetSnapshotCallback(std::shared_ptr<avcore::ISnapshotCallback> callback) override;
  int32_t Initial(std::shared_ptr<avcore::RenderInitReq> request) override;
  int32_t SetFrameRate(int32_t fps) override;
  int32_t ScreenSizeDoChange(int32_t width, int32_t height) override;
  // Gives the id set by set_frame_view_id (41 unless set).
  int32_t AddFrameView(bool first, bool second, int32_t* id) override;
  int32_t SetDisplayWindow(uint64_t view, int32_t mode) override;
  int32_t SwitchOutputMirror() override;
  int32_t SwitchPreviewMirror() override;
  int32_t SetDisplayMode(int32_t mode) override;
  int32_t Destroy() override;
  int32_t DestroyDisplayWindow() override;
  int32_t DetachGLContext() override;
  int32_t DestroyRenderMixFlowView(int32_t view_id) override;
  int32_t SetPushPaused(int32_t paused) override;
  int32_t DisplayPushImage(bool show, bool network_poor) override;
  int64_t GetAvgRenderCost() override;
  int32_t GetRenderFps() override;
  int32_t SetOutputResolution(int32_t width, int32_t height) override;
  int32_t SetWaterMarkVisible(bool visible) override;
  int32_t RemoveDynamicAdons(int32_t sticker_id) override;
  int32_t CreateTexture(int32_t kind, int32_t* id) override;
  int32_t DestroyTexture(int32_t texture_id) override;
  int32_t MixFlowVisible(const avcore::MixFlowVisibility& visibility) override;
  int32_t MixFlowPosChange(int32_t view_id, float x, float y, float w, float h) override;
  int32_t MixFlowMirror(int32_t view_id) override;
  int32_t Snapshot(int32_t count, int32_t interval_ms) override;
  int32_t AddWatermark(std::shared_ptr<avcore::RenderAddWatermarkReq> request) override;
  int32_t AddWatermarkByBuffer(std::shared_ptr<avcore::RenderAddWatermarkByBufferReq> request) override;
  // Gives the id set by set_adons_id (51 unless set) when the answer is 0.
  int32_t AddDynamicAdons(std::shared_ptr<avcore::RenderAddDynamicAdonsReq> request, int32_t* id) override;
  // Gives the id set by set_mix_view_id (61 unless set) when the answer is 0.
  int32_t CreateRenderMixFlowView(const avcore::RenderMixFlowReq& request, int32_t* view_id) override;
  int32_t UpdateTextureFrame(std::shared_ptr<lynx::VideoFrame> frame) override;
  // Records the geometry and keeps the request (its blocks with it).
  int32_t SetImage(std::shared_ptr<avcore::RenderSetImageReq> request) override;
  std::shared_ptr<avcore::RenderSetImageReq> last_image_request() const;

  // Pass nullptr to have the renderer offer no context. The fake does not own the pointer and
  // never frees it.
  void set_gl_context(void* context) { gl_context_.store(context); }
  void set_adons_id(int32_t id) { adons_id_.store(id); }
  void set_mix_view_id(int32_t id) { mix_view_id_.store(id); }
  // The last requests handed over, kept whole (pixel blocks included).
  std::shared_ptr<avcore::RenderAddWatermarkByBufferReq> last_watermark_buffer() const;
  std::shared_ptr<avcore::RenderAddDynamicAdonsReq> last_adons_request() const;
  avcore::RenderMixFlowReq last_mix_request() const;
  void* gl_context() const { return gl_context_.load(); }
  void set_frame_view_id(int32_t id) { frame_view_id_.store(id); }
  std::shared_ptr<avcore::RenderInitReq> last_init_request() const;
  std::shared_ptr<avcore::CustomBeautyFilter> custom_beauty() const;
  // Hands `picture` to the snapshot callback set by the engine; false
  // without one.
  bool DeliverSnapshot(std::shared_ptr<avcore::SnapshotImage> picture);

 private:
  // Supplies the address for the default gl_context_ value; the number stored in it is not used.
  int context_tag_ = 0;
  // Shared ownership keeps the engine's callback alive while it is held here. It is null until one
  // is stored, which is the case where DeliverSnapshot returns false.
  std::shared_ptr<avcore::ISnapshotCallback> snapshot_callback_;
  std::shared_ptr<avcore::RenderSetImageReq> last_image_request_;
  // Starts non-null, so a test gets a usable-looking context without any setup. It is an opaque
  // token and must not be passed to real GL calls.
  std::atomic<void*> gl_context_{&context_tag_};
  std::atomic<int32_t> frame_view_id_{41};
  std::atomic<int32_t> adons_id_{51};
  std::atomic<int32_t> mix_view_id_{61};
  mutable std::mutex lock_;
  std::shared_ptr<avcore::RenderInitReq> last_init_request_;
  std::shared_ptr<avcore::RenderAddWatermarkByBufferReq> last_watermark_buffer_;
  std::shared_ptr<avcore::RenderAddDynamicAdonsReq> last_adons_request_;
  // Held by value, unlike the requests around it, so last_mix_request() has no null state: before
  // the first request it gives a default-constructed one.
  avcore::RenderMixFlowReq last_mix_request_;
  std::shared_ptr<avcore::CustomBeautyFilter> custom_beauty_;
};

// Fake of the video canvas, with fixed id 7. Its handle comes from its own context_tag_, so it
// differs from the default handle of a renderer fake that exists at the same time.
class FakeCanvasPlugin : public FakePlugin<avcore::VideoCanvasPluginInterface> {
 public:
  FakeCanvasPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 7, "VideoCanvas", std::move(trace)) {}
  void* AttachGLContext(int32_t reserved) override;
  int32_t Initial(int32_t reserved, int32_t pixel_format, int32_t width, int32_t height) override;
  void SetOutputResolution(int32_t width, int32_t height) override;
  void DetachGLContext() override;
  int32_t Uninit() override;

 private:
  int context_tag_ = 0;
};

// Fake of the custom video source, with fixed id 9. It keeps a flat copy of the last frame's
// fields and a frame count, so checks on a frame do not need the frame to stay alive.
class FakeCustomVideoPlugin : public FakePlugin<avcore::CustomVideoPluginInterface> {
 public:
  FakeCustomVideoPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 9, "CustomVideo", std::move(trace)) {}
  int32_t InitReq(int32_t stream_id, const avcore::CustomVideoSourceConfig& config) override;
  int32_t UnInitReq(int32_t stream_id) override;
  int32_t GetTextureId(int32_t stream_id) override;
  // Records each frame: "source,width,height,use_configured_size".
  int DataProcess(std::shared_ptr<avcore::PluginData> data,
                  std::shared_ptr<avcore::PluginLinkInfo> link) override;
  int32_t UpdateResolution(int32_t stream_id, int32_t width, int32_t height) override;

  // The fields of the last frame handed over (the frame itself is released).
  struct FrameFields {
    // This and pixel_buffer are bare addresses kept for comparison. The memory may be gone once
    // the frame is released, so do not read through them.
    const void* data = nullptr;
    int32_t size = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t strides[4] = {0, 0, 0, 0};
    int32_t stride = 0;
    int32_t rotation = 0;
    int64_t pts = 0;
    const void* pixel_buffer = nullptr;
    bool keep_stream_size = false;
  };
  FrameFields last_frame() const;
  // Read it together with last_frame() with care: they are two separate calls, and a frame may
  // arrive between them.
  int frames() const;

 private:
  mutable std::mutex lock_;
  FrameFields last_frame_;
  int frames_ = 0;
};

// Fake of the detection plugin, with fixed id 13. Besides recording, it works with the detector
// object it is given, so a test can pass its own detector and watch the calls it gets.
class FakeDetectPlugin : public FakePlugin<avcore::VideoDetectPluginInterface> {
 public:
  FakeDetectPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 13, "VideoDet", std::move(trace)) {}
  // Records "null" or "set", then width and height; calls the detector's
  // Create.
  int32_t SetDetector(std::shared_ptr<avcore::ICustomDetector> detector, int32_t width,
                      int32_t height) override;
  int32_t ReleaseDetector() override;
  void SetResolution(int32_t width, int32_t height) override;
  std::shared_ptr<avcore::ICustomDetector> detector() const;

 private:
  mutable std::mutex lock_;
  // A shared reference, so a detector stored here stays alive until it is replaced or released. It
  // is null at first.
  std::shared_ptr<avcore::ICustomDetector> detector_;
};

// Fake of the sharpening plugin, with fixed id 14. It adds no methods of its own, so its trace
// entries come from the link hooks, CommonInit and CommonUninit of FakePlugin.
class FakeSharpenPlugin : public FakePlugin<avcore::VideoSharpProcessPluginInterface> {
 public:
  FakeSharpenPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 14, "VideoSharp", std::move(trace)) {}
};

// Keeps the encoded packets that reach a publisher fake.
class PacketRecorder {
 public:
  void Keep(std::shared_ptr<avcore::PluginData> data);
  // Returns a copy of the list, so a test can walk through it while more packets arrive. The
  // packets themselves are shared with the recorder, not cloned.
  std::vector<std::shared_ptr<avcore::VideoPacket>> packets() const;

 private:
  // Separate from the publisher's lock_, so keeping packets does not wait for a publisher call
  // that holds that one.
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<avcore::VideoPacket>> packets_;
};

// Fake of the RTMP publisher, with fixed id 12. It serves three kinds of reads: integer getters
// return scripted codes, text, latency and statistics getters return values set by the test, and
// connection state goes through the base class setters. With SetAnnounce on, it also raises its
// own start and stop events.
class FakeRtmpPusherPlugin : public FakePlugin<avcore::RtmpPusherPluginInterface> {
 public:
  FakeRtmpPusherPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace,
                       std::string identity = "")
      : FakePlugin(owner, 12, "RtmpPusher", std::move(trace)), identity_(std::move(identity)) {}

  int32_t Init(avcore::PusherInitReq& request) override;
  int32_t Start(const std::string& url) override;
  int32_t StopWorking() override;
  int32_t Reset() override;
  int32_t Uninit() override;
  int32_t Reconnect(const std::string& url) override;
  int32_t GetLatestVideoBitRate(int32_t window_us) override;
  int32_t GetLatestAudioBitRate(int32_t window_us) override;
  int32_t GetVideoUploadBitrate() override;
  int32_t GetAudioUploadBitrate() override;
  void GetVideoLatencyInfo(uint32_t* capture, uint32_t* encode, uint32_t* send_wait,
                           uint32_t* total) override;
  std::string GetVideoUploadFpsHistory() override;
  std::string GetVideoQueueHistory() override;
  std::string GetAudioQueueHistory() override;
  int32_t GetAvgSendBufferBytes() override;
  int32_t GetAvgSendDurationUs() override;
  int64_t GetAudioCaptureToUploadDelay() override;
  int64_t GetVideoCaptureToUploadDelay() override;
  int32_t GetSendBufferSize() override;
  void ResetStatisticsInfo() override;
  int32_t PusherAddSeiInfoReq(uint8_t* copy, int32_t size, int32_t repeat, int32_t delay,
                              bool key_frame_only, bool g_delay) override;
  avcore::RtmpPusherStatistics GetStatistics() override;

  // Members the engine reads directly. The integer getters (send-buffer
  // figures, bitrates, delays) answer their scripts.
  void SetConnected(bool connected) { set_connected(connected); }
  void SetQueuedVideoPackets(int32_t count) { set_queued_video_packets(count); }
  void SetStatistics(const avcore::RtmpPusherStatistics& statistics);
  // Texts of the three history getters ("[]" unless set).
  void SetHistories(const std::string& upload_fps, const std::string& video_queue,
                    const std::string& audio_queue);
  // The values are reported as given, and total is not computed: SetLatency(1, 2, 3, 9) makes
  // GetVideoLatencyInfo report a total of 9. All four are 0 until set.
  void SetLatency(uint32_t capture, uint32_t encode, uint32_t send_wait, uint32_t total);
  const std::string& identity() const { return identity_; }
  // The last request given to Init.
  avcore::PusherInitReq last_request() const;
  // Raises push started (0xF0030901) at Start and push stopped (0xF0030902)
  // at the first StopWorking after it, as the real publisher does.
  void SetAnnounce(bool on) { announce_.store(on); }
  // Records "DataProcess" and keeps each video packet.
  int DataProcess(std::shared_ptr<avcore::PluginData> data,
                  std::shared_ptr<avcore::PluginLinkInfo> link) override;
  PacketRecorder& received() { return received_; }

 private:
  PacketRecorder received_;

 public:

 private:
  // Atomic, like started_, because Start and StopWorking read both without lock_ and raise their
  // event with no lock held.
  std::atomic<bool> announce_{false};
  // True from an announced Start until the next StopWorking. Reset and Uninit leave it as it is,
  // so without a StopWorking in between the next Start announces nothing.
  std::atomic<bool> started_{false};
  std::string identity_;
  // Guards the request, statistics, history and latency fields below. identity_ is set in the
  // constructor and read without it.
  mutable std::mutex lock_;
  avcore::PusherInitReq last_request_;
  avcore::RtmpPusherStatistics statistics_;
  std::string upload_fps_history_ = "[]";
  std::string video_queue_history_ = "[]";
  std::string audio_queue_history_ = "[]";
  uint32_t latency_[4] = {};
};

// Fake of the real-time publisher, with fixed id 11. Its special feature is a reconnect request
// that can be held. A test calls HoldReconnects, lets the engine reconnect on another thread,
// waits with WaitUntilReconnectHeld, and then has the engine stop or abort while the request is
// known to be in progress.
class FakeBoltPusherPlugin : public FakePlugin<avcore::BoltPusherPluginInterface> {
 public:
  FakeBoltPusherPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace,
                       std::string identity = "")
      : FakePlugin(owner, 11, "BoltPusher", std::move(trace)), identity_(std::move(identity)) {}

  void SetVideoEncoderPluginId(int32_t id) override;
  int32_t PusherInitReq(avcore::PusherInitReq& request) override;
  int32_t PusherStartReq(const std::string& url) override;
  void ClearPendingFlag() override;
  int32_t PusherStopReq() override;
  int32_t PusherUninitReq() override;
  // Recorded; ends a reconnect request held by HoldReconnects.
  void AbortReconnect() override;
  // May block its caller for up to the hold limit, so a test that turns holding on must not make
  // this call on the thread that is due to abort it.
  int32_t PusherReconnectReq(const std::string& url) override;
  int32_t GetBandWidth() override;
  std::string GetTraceId() override;
  void GetVideoLatencyInfo(uint32_t* capture, uint32_t* encode, uint32_t* send_wait,
                           uint32_t* total) override;
  std::string GetVideoUploadFpsHistory() override;
  int64_t GetAudioCaptureToUploadDelay() override;
  int64_t GetVideoCaptureToUploadDelay() override;
  int32_t PusherAddSeiInfoReq(uint8_t* copy, int32_t size, int32_t repeat, int32_t delay,
                              bool key_frame_only) override;
  avcore::BoltPusherStatistics GetStatistics() override;

  // The integer getters (bandwidth, delays) answer their scripts.
  void SetPublishing(bool publishing) { set_publishing(publishing); }
  void SetStatistics(const avcore::BoltPusherStatistics& statistics);
  void SetTraceId(const std::string& trace_id);
  void SetUploadFpsHistory(const std::string& history);
  // Stores the four figures as one set for GetVideoLatencyInfo, which reports them unchanged. They
  // are 0 until set.
  void SetLatency(uint32_t capture, uint32_t encode, uint32_t send_wait, uint32_t total);
  const std::string& identity() const { return identity_; }
  // From now on a reconnect request waits, as the real publisher's wait
  // between attempts does, until AbortReconnect (or `limit` has passed);
  // none waits once AbortReconnect came, until the next init or start.
  void HoldReconnects(std::chrono::milliseconds limit);
  // Waits (at most `timeout`) until a reconnect request is being held.
  bool WaitUntilReconnectHeld(std::chrono::milliseconds timeout);
  // A copy of the request last passed to PusherInitReq, whatever code that call returned;
  // default-constructed before the first one.
  avcore::PusherInitReq last_request() const;
  int DataProcess(std::shared_ptr<avcore::PluginData> data,
                  std::shared_ptr<avcore::PluginLinkInfo> link) override;
  PacketRecorder& received() { return received_; }

 private:
  PacketRecorder received_;
  std::string identity_;
  // Guards the fields below it, including both flags of the hold. It is released while a request
  // waits, so the other methods stay usable during a hold.
  mutable std::mutex lock_;
  // Signals a change of either aborted_ or holding_, always used with lock_. Code that sets one of
  // them to true must notify, or a waiter would sleep until its timeout.
  std::condition_variable changed_;
  std::chrono::milliseconds hold_limit_{0};  // 0: requests are not held
  // Stays set after AbortReconnect, so an abort that comes just before the reconnect request is
  // not lost. PusherInitReq and PusherStartReq clear it.
  bool aborted_ = false;
  // True only while PusherReconnectReq is waiting. It is a single flag, so it does not count
  // several requests held at the same time.
  bool holding_ = false;
  avcore::PusherInitReq last_request_;
  avcore::BoltPusherStatistics statistics_;
  // Empty until SetTraceId is called, unlike the fps history, which starts as "[]".
  std::string trace_id_;
  std::string upload_fps_history_ = "[]";
  uint32_t latency_[4] = {};
};

// A plugin factory whose makers build these fakes (CommonInit not called),
// all recording into `trace`.
engine::PluginFactory MakeFakePluginFactory(std::shared_ptr<CallTrace> trace);

}  // namespace engine_testing
