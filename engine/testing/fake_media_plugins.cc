// The audio, capture, render, detect, encoder, canvas and custom-video fakes.
#include <cstdio>
#include <cstdlib>

#include "engine/testing/fake_plugins.h"
#include "foundation/media/lynx_frames.h"
#include "foundation/media/lynx_video_frame.h"

namespace engine_testing {
namespace {

// Bools come out as 1 or 0, so Join({48000, 2, true}) gives "48000,2,1". The braces refuse
// narrowing, which is why floats go through JoinFloats and unsigned 64-bit values are cast by the
// caller.
std::string Join(std::initializer_list<long long> values) {
  std::string out;
  for (long long v : values) {
    if (!out.empty()) out += ",";
    out += std::to_string(v);
  }
  return out;
}

// Floats as printf's %g.
std::string JoinFloats(std::initializer_list<float> values) {
  std::string out;
  char text[32];
  for (float v : values) {
    if (!out.empty()) out += ",";
    // Six significant digits hide float rounding: 0.1f gives "0.1" and 1.0f gives "1". The longest
    // results, such as "-1.17549e-38", fit the buffer easily.
    std::snprintf(text, sizeof(text), "%g", static_cast<double>(v));
    out += text;
  }
  return out;
}

}  // namespace

// Records the call and answers its script.
#define FAKE_CALL(Class, Name, Params, Args)   \
  int32_t Class::Name Params {                 \
    core_.Record(#Name, Args);                 \
    return core_.Answer(#Name);                \
  }
// The same without an answer, for methods that return nothing. Params brings its own parentheses,
// which keep its commas inside one macro argument. Args is an expression evaluated inside the
// method, so it can use the parameter names. The entry's name is the method's name as written
// here.
#define FAKE_VOID(Class, Name, Params, Args) \
  void Class::Name Params { core_.Record(#Name, Args); }

// Audio device.
int32_t FakeAudioDevicePlugin::InitDevice(const avcore::AudioDeviceInitReq& r) {
  // Tests that compare the args string depend on this order of fields; a new field is least
  // disruptive at the end.
  core_.Record("InitDevice", Join({r.sample_rate, r.channels, r.sample_format, r.audio_scene,
                                   r.session_restriction}));
  return core_.Answer("InitDevice");
}
FAKE_CALL(FakeAudioDevicePlugin, UnInitDevice, (), "")
FAKE_CALL(FakeAudioDevicePlugin, StartCapture, (), "")
FAKE_CALL(FakeAudioDevicePlugin, StopCapture, (), "")
void FakeAudioDevicePlugin::RegisterAudioTransport(avcore::LYNXAudioTransport* transport) {
  core_.Record("RegisterAudioTransport", transport ? "set" : "null");
  // The entry is in the trace before the pointer is stored, so a thread that waits on the trace
  // may still load the old transport for a moment.
  transport_.store(transport);
}
int32_t FakeAudioDevicePlugin::RegisterAudioDataObserver(
    std::shared_ptr<avcore::AudioDataObserver> observer) {
  // Records only whether an observer was given; this method keeps no reference to it.
  core_.Record("RegisterAudioDataObserver", observer ? "set" : "null");
  return core_.Answer("RegisterAudioDataObserver");
}
FAKE_VOID(FakeAudioDevicePlugin, UnRegisterAudioDataObserver, (), "")
FAKE_CALL(FakeAudioDevicePlugin, AcquirePlayout, (uint32_t reasons), Join({reasons}))
FAKE_CALL(FakeAudioDevicePlugin, ReleasePlayout, (uint32_t reasons), Join({reasons}))
FAKE_CALL(FakeAudioDevicePlugin, ParamReq, (const avcore::AudioDeviceParamReq& r), Join({r.mute}))

// Audio process.
avcore::LYNXAudioTransport* FakeAudioProcessPlugin::GetAudioTransport() {
  core_.Record("GetAudioTransport");
  return transport_handle();
}
FAKE_CALL(FakeAudioProcessPlugin, Create, (int32_t rate, int32_t channels), Join({rate, channels}))
FAKE_CALL(FakeAudioProcessPlugin, Destroy, (), "")
int32_t FakeAudioProcessPlugin::AddAudioSource(int32_t type, int32_t scene) {
  core_.Record("AddAudioSource", Join({type, scene}));
  // A script decides the result when there is one, for example to make adding fail. Otherwise ids
  // count upwards, so sources added one after another get different ids. A scripted call does not
  // use up an id.
  if (core_.HasScript("AddAudioSource")) return core_.Answer("AddAudioSource");
  return next_source_id_++;
}
bool FakeAudioProcessPlugin::RemoveAudioSource(int32_t id) {
  core_.Record("RemoveAudioSource", Join({id}));
  // An answer of 0 means success here, as in the integer calls, and so becomes true. IsDenoiseOn
  // reads its answer the other way round: there 0 becomes false.
  return core_.Answer("RemoveAudioSource") == 0;
}
FAKE_VOID(FakeAudioProcessPlugin, ChangeOutAudioFormat, (int32_t rate, int32_t channels),
          Join({rate, channels}))
bool FakeAudioProcessPlugin::IsDenoiseOn() {
  core_.Record("IsDenoiseOn");
  return core_.Answer("IsDenoiseOn") != 0;
}
FAKE_VOID(FakeAudioProcessPlugin, SetVolume, (int32_t id, int32_t volume), Join({id, volume}))
void FakeAudioProcessPlugin::SetMute(int32_t id, bool mute) {
  core_.Record("SetMute", Join({id, mute}));
}
// The overload without an id is recorded under a name of its own, so a query for "SetMute" finds
// only the calls for a single source.
void FakeAudioProcessPlugin::SetMute(bool mute) { core_.Record("SetMuteAll", Join({mute})); }
FAKE_VOID(FakeAudioProcessPlugin, SetPaused, (int32_t id, bool paused), Join({id, paused}))
FAKE_VOID(FakeAudioProcessPlugin, SetHeadSetOn, (bool on), Join({on}))
FAKE_VOID(FakeAudioProcessPlugin, SetEarBackOn, (bool on), Join({on}))
FAKE_VOID(FakeAudioProcessPlugin, SetDenoise, (bool on), Join({on}))
FAKE_CALL(FakeAudioProcessPlugin, SetVoiceChangerPreMode, (int32_t mode), Join({mode}))
FAKE_CALL(FakeAudioProcessPlugin, SetVoiceReverbPreMode, (int32_t mode), Join({mode}))

int FakeAudioProcessPlugin::DataProcess(std::shared_ptr<avcore::PluginData> data,
                                        std::shared_ptr<avcore::PluginLinkInfo>) {
  // Data of another type, or an audio frame with nothing inside, leaves no entry and still returns
  // 0. A test that counts "DataProcess" therefore counts filled audio frames only.
  auto frame = std::dynamic_pointer_cast<lynx::LYNXAudioFrame>(data);
  if (frame && frame->frame_) {
    const auto& f = *frame->frame_;
    core_.Record("DataProcess", Join({f.stream_id_, f.samples_, f.channels_,
                                      f.sample_rate_, f.size_}));
  }
  return 0;
}

// Live player.
void FakeLivePlayerPlugin::NeedMorePlayData(int32_t channels, int32_t sample_rate,
                                            int32_t bytes) {
  core_.Record("NeedMorePlayData", Join({channels, sample_rate, bytes}));
}
FAKE_CALL(FakeLivePlayerPlugin, InitPlay, (bool external, int32_t rate, int32_t channels),
          Join({external, rate, channels}))
int32_t FakeLivePlayerPlugin::Start(const std::string& path, bool external, int32_t rate,
                                    int32_t channels) {
  // The path comes first and is not escaped: "a.mp3" with external off, 44100 and 2 gives
  // "a.mp3,0,44100,2". A comma in the path would shift the later parts.
  core_.Record("Start", path + "," + Join({external, rate, channels}));
  return core_.Answer("Start");
}
FAKE_CALL(FakeLivePlayerPlugin, Stop, (), "")
FAKE_CALL(FakeLivePlayerPlugin, UnInitPlay, (), "")
FAKE_CALL(FakeLivePlayerPlugin, Pause, (), "")
FAKE_CALL(FakeLivePlayerPlugin, Resume, (), "")
FAKE_CALL(FakeLivePlayerPlugin, LoopReq, (bool loop), Join({loop}))

// Audio encoder.
int32_t FakeAudioEncoderPlugin::InitEnc(const avcore::AudioEncoderSettings& settings) {
  core_.Record("InitEnc", Join({settings.sample_rate, settings.channels, settings.bitrate_bps,
                               settings.aac_profile, settings.real_time}));
  // The trace entry is already visible here, so a test thread that waits for "InitEnc" can read
  // last_settings() before the new value is in. Draining the engine avoids that when the call runs
  // as posted work.
  std::lock_guard<std::mutex> lock(lock_);
  // Kept whatever the script answers, so after a refused InitEnc last_settings() shows the refused
  // settings.
  last_settings_ = settings;
  return core_.Answer("InitEnc");
}
FAKE_CALL(FakeAudioEncoderPlugin, UnInitEnc, (int32_t reserved), Join({reserved}))
FAKE_CALL(FakeAudioEncoderPlugin, getAudioEncoderInfo, (int32_t item), Join({item}))
avcore::AudioEncoderSettings FakeAudioEncoderPlugin::last_settings() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_settings_;
}

// Capture.
int32_t FakeCapturePlugin::CaptureInit(std::shared_ptr<avcore::CaptureInitReq> request) {
  core_.Record("CaptureInit", request ? Join({request->camera, request->width, request->height,
                                              request->fps, request->orientation, request->kind})
                                      : "null");
  std::lock_guard<std::mutex> lock(lock_);
  // Shares the caller's request and does not copy it, so a change the caller makes later shows in
  // last_request(). The args string keeps the values as they were at the call.
  last_request_ = request;
  return core_.Answer("CaptureInit");
}
// The cast is needed because an unsigned 64-bit value does not fit the list's element type without
// narrowing. Values above the signed range show as negative numbers.
FAKE_CALL(FakeCapturePlugin, CaptureStart, (uint64_t reserved, int64_t view),
          Join({static_cast<long long>(reserved), view}))
FAKE_CALL(FakeCapturePlugin, CaptureStop, (), "")
FAKE_CALL(FakeCapturePlugin, CapturePause, (), "")
FAKE_CALL(FakeCapturePlugin, CaptureResume, (), "")
FAKE_CALL(FakeCapturePlugin, CaptureDestory, (), "")
bool FakeCapturePlugin::IsPaused() {
  core_.Record("IsPaused");
  return core_.Answer("IsPaused") != 0;
}
FAKE_CALL(FakeCapturePlugin, GetCaptureFps, (), "")
FAKE_VOID(FakeCapturePlugin, SetFrameRate, (int32_t fps), Join({fps}))
int64_t FakeCapturePlugin::GetLastFrameTimeMs() {
  core_.Record("GetLastFrameTimeMs");
  // The time comes from the script and not from a clock, so a test decides how old the last frame
  // looks.
  return core_.Answer("GetLastFrameTimeMs");
}
int32_t FakeCapturePlugin::SetCameraParam(const avcore::CameraParam& p) {
  // Two lists are joined because whole numbers and floats are formatted apart. Kind 2, flag 1, x
  // 0.5, y 0.25 and value 1 give "2,1,0.5,0.25,1".
  core_.Record("SetCameraParam",
               Join({p.kind, p.flag}) + "," + JoinFloats({p.x, p.y, p.value}));
  return core_.Answer("SetCameraParam");
}
float FakeCapturePlugin::GetCameraMaxZoom() {
  core_.Record("GetCameraMaxZoom");
  return static_cast<float>(core_.Answer("GetCameraMaxZoom"));
}
float FakeCapturePlugin::GetCameraExposure() {
  core_.Record("GetCameraExposure");
  return static_cast<float>(core_.Answer("GetCameraExposure"));
}
float FakeCapturePlugin::GetCameraMinExposure() {
  core_.Record("GetCameraMinExposure");
  return static_cast<float>(core_.Answer("GetCameraMinExposure"));
}
float FakeCapturePlugin::GetCameraMaxExposure() {
  core_.Record("GetCameraMaxExposure");
  return static_cast<float>(core_.Answer("GetCameraMaxExposure"));
}
std::shared_ptr<avcore::CaptureInitReq> FakeCapturePlugin::last_request() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_request_;
}

// Video encoder.
int32_t FakeVideoEncoderPlugin::InitEnc(const avcore::VideoEncoderConfig& c) {
  // Bitrate and maximum are the third and fourth numbers, both in kbps, followed by the frame
  // rate. The audio encoder also records its call as "InitEnc", so a query should name the plugin
  // to tell the two apart.
  core_.Record("InitEnc", Join({c.width, c.height, c.bitrate_kbps, c.max_bitrate_kbps, c.fps,
                               c.gop_frames, c.input_format, c.codec, c.b_frames,
                               c.use_software}));
  std::lock_guard<std::mutex> lock(lock_);
  last_config_ = c;
  return core_.Answer("InitEnc");
}
// These calls are recorded and nothing more. UpdateConfigReq in particular leaves last_config_
// alone: after InitEnc with 1500 and an update to 800, last_config() still says 1500 and the 800
// is found only in the trace.
FAKE_CALL(FakeVideoEncoderPlugin, UnInitEnc, (int32_t reserved), Join({reserved}))
FAKE_VOID(FakeVideoEncoderPlugin, ClearFrameQueue, (), "")
FAKE_VOID(FakeVideoEncoderPlugin, SetRenderPluginId, (int32_t id), Join({id}))
FAKE_CALL(FakeVideoEncoderPlugin, UpdateConfigReq, (int32_t bitrate, int32_t max),
          Join({bitrate, max}))
FAKE_CALL(FakeVideoEncoderPlugin, SwitchEncoderType, (int32_t type), Join({type}))
FAKE_CALL(FakeVideoEncoderPlugin, ForceIdr, (int32_t reserved), Join({reserved}))
avcore::EncoderRealtimeInfo FakeVideoEncoderPlugin::GetEncoderRealtimeInfo() {
  core_.Record("GetEncoderRealtimeInfo");
  // The result is what SetRealtimeInfo stored last; no script is asked. Each poll still leaves an
  // entry, so a test can count the polls.
  std::lock_guard<std::mutex> lock(lock_);
  return info_;
}
// Replaces the whole structure under the lock, so a poll on another thread sees either the old
// figures or the new ones. It leaves no trace entry.
void FakeVideoEncoderPlugin::SetRealtimeInfo(const avcore::EncoderRealtimeInfo& info) {
  std::lock_guard<std::mutex> lock(lock_);
  info_ = info;
}
avcore::VideoEncoderConfig FakeVideoEncoderPlugin::last_config() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_config_;
}

// Render.
FAKE_CALL(FakeRenderPlugin, CreateGLContext, (), "")
FAKE_CALL(FakeRenderPlugin, RenderOnce, (), "")
void* FakeRenderPlugin::AttachGLContext(int32_t reserved) {
  core_.Record("AttachGLContext", Join({reserved}));
  // The same value that Initial hands to the beauty filter, so a test can check that both sides
  // saw one context.
  return gl_context_.load();
}
int32_t FakeRenderPlugin::SetCustomBeauty(std::shared_ptr<avcore::CustomBeautyFilter> filter) {
  core_.Record("SetCustomBeauty", filter ? "set" : "null");
  std::lock_guard<std::mutex> lock(lock_);
  // Only stored here; its Create runs at the next Initial. A filter set after Initial therefore
  // stays without a context until Initial is called again.
  custom_beauty_ = filter;
  return core_.Answer("SetCustomBeauty");
}
int32_t FakeRenderPlugin::SetSnapshotCallback(std::shared_ptr<avcore::ISnapshotCallback> cb) {
  core_.Record("SetSnapshotCallback", cb ? "set" : "null");
  std::lock_guard<std::mutex> lock(lock_);
  snapshot_callback_ = cb;
  return core_.Answer("SetSnapshotCallback");
}
// Plays the part of a render that has a picture ready, on the caller's thread. Returns false when
// no callback is set. The callback stays registered, so further pictures can be delivered.
bool FakeRenderPlugin::DeliverSnapshot(std::shared_ptr<avcore::SnapshotImage> picture) {
  std::shared_ptr<avcore::ISnapshotCallback> callback;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The copy keeps the callback alive if it is replaced meanwhile, and lets it run with the lock
    // released. It may then call SetSnapshotCallback, which would deadlock if lock_ were still
    // held.
    callback = snapshot_callback_;
  }
  if (!callback) return false;
  callback->OnSnapshot(std::move(picture));
  return true;
}
int32_t FakeRenderPlugin::Initial(std::shared_ptr<avcore::RenderInitReq> r) {
  core_.Record("Initial", r ? Join({r->width, r->height, r->render_mode, r->first,
                                    r->shared_gl_context})
                            : "null");
  // Copied out under the lock so that Create runs without it and may use this fake's accessors.
  // Create runs before the script is asked, so a refused Initial has still given the filter its
  // context.
  std::shared_ptr<avcore::CustomBeautyFilter> filter;
  {
    std::lock_guard<std::mutex> lock(lock_);
    last_init_request_ = r;
    filter = custom_beauty_;
  }
  // The render sets its GL state up: the filter learns the context.
  if (filter) filter->Create(gl_context_.load());
  return core_.Answer("Initial");
}
FAKE_CALL(FakeRenderPlugin, SetFrameRate, (int32_t fps), Join({fps}))
FAKE_CALL(FakeRenderPlugin, ScreenSizeDoChange, (int32_t w, int32_t h), Join({w, h}))
int32_t FakeRenderPlugin::AddFrameView(bool first, bool second, int32_t* id) {
  // Records the id the caller passed in, before it can be overwritten; -99 stands for a null
  // pointer. First true, second false and an id of -1 give "1,0,-1".
  core_.Record("AddFrameView", Join({first, second, id ? *id : -99}));
  const int32_t answer = core_.Answer("AddFrameView");
  // On failure the caller's id stays untouched, unlike AddDynamicAdons and
  // CreateRenderMixFlowView, which set it to -1 first.
  if (answer == 0 && id) *id = frame_view_id_.load();
  return answer;
}
int32_t FakeRenderPlugin::SetDisplayWindow(uint64_t view, int32_t mode) {
  // The view handle is written as a decimal number, so 0x10 shows as 16.
  core_.Record("SetDisplayWindow", Join({static_cast<long long>(view), mode}));
  return core_.Answer("SetDisplayWindow");
}
FAKE_CALL(FakeRenderPlugin, SwitchOutputMirror, (), "")
FAKE_CALL(FakeRenderPlugin, SwitchPreviewMirror, (), "")
FAKE_CALL(FakeRenderPlugin, SetDisplayMode, (int32_t mode), Join({mode}))
FAKE_CALL(FakeRenderPlugin, Destroy, (), "")
FAKE_CALL(FakeRenderPlugin, DestroyDisplayWindow, (), "")
FAKE_CALL(FakeRenderPlugin, DetachGLContext, (), "")
FAKE_CALL(FakeRenderPlugin, DestroyRenderMixFlowView, (int32_t id), Join({id}))
FAKE_CALL(FakeRenderPlugin, SetPushPaused, (int32_t paused), Join({paused}))
FAKE_CALL(FakeRenderPlugin, DisplayPushImage, (bool show, bool poor), Join({show, poor}))
int64_t FakeRenderPlugin::GetAvgRenderCost() {
  core_.Record("GetAvgRenderCost", "");
  return core_.Answer("GetAvgRenderCost");
}
FAKE_CALL(FakeRenderPlugin, GetRenderFps, (), "")
FAKE_CALL(FakeRenderPlugin, SetOutputResolution, (int32_t w, int32_t h), Join({w, h}))
FAKE_CALL(FakeRenderPlugin, SetWaterMarkVisible, (bool visible), Join({visible}))
FAKE_CALL(FakeRenderPlugin, RemoveDynamicAdons, (int32_t id), Join({id}))
int32_t FakeRenderPlugin::CreateTexture(int32_t kind, int32_t* id) {
  core_.Record("CreateTexture", Join({kind}));
  // Written before the script is asked and whatever it answers, so a caller has to go by the
  // result and not by the id. The id is fixed, so two textures cannot be told apart by it.
  if (id) *id = 5;
  return core_.Answer("CreateTexture");
}
FAKE_CALL(FakeRenderPlugin, DestroyTexture, (int32_t id), Join({id}))
FAKE_CALL(FakeRenderPlugin, MixFlowVisible, (const avcore::MixFlowVisibility& v),
          Join({v.visible, v.view_id}))
int32_t FakeRenderPlugin::MixFlowPosChange(int32_t id, float, float, float, float) {
  // Only the view id is recorded. A test can tell which view was moved, but not where to.
  core_.Record("MixFlowPosChange", Join({id}));
  return core_.Answer("MixFlowPosChange");
}
FAKE_CALL(FakeRenderPlugin, MixFlowMirror, (int32_t id), Join({id}))
FAKE_CALL(FakeRenderPlugin, Snapshot, (int32_t count, int32_t interval), Join({count, interval}))
int32_t FakeRenderPlugin::AddWatermark(std::shared_ptr<avcore::RenderAddWatermarkReq> r) {
  // The path comes first, then the position and size as floats, for example
  // "logo.png,0.1,0.2,0.3,0.3".
  core_.Record("AddWatermark", r ? r->path + "," + JoinFloats({r->x, r->y, r->w, r->h}) : "null");
  return core_.Answer("AddWatermark");
}
int32_t FakeRenderPlugin::AddWatermarkByBuffer(std::shared_ptr<avcore::RenderAddWatermarkByBufferReq> r) {
  core_.Record("AddWatermarkByBuffer",
               r ? Join({r->width, r->height, r->stride}) + "," + JoinFloats({r->x, r->y, r->w, r->h}) : "null");
  std::lock_guard<std::mutex> lock(lock_);
  // The args hold only the sizes, the stride and the position. Anything else in the request is
  // reached through last_watermark_buffer(), which returns the same object the caller passed.
  last_watermark_buffer_ = r;
  return core_.Answer("AddWatermarkByBuffer");
}
int32_t FakeRenderPlugin::AddDynamicAdons(std::shared_ptr<avcore::RenderAddDynamicAdonsReq> r, int32_t* id) {
  core_.Record("AddDynamicAdons", r ? r->path + "," + JoinFloats({r->x, r->y, r->w, r->h}) : "null");
  // Set first so that a refused call leaves -1 and not whatever the caller had there. Only an
  // answer of 0 replaces it, with the id the test chose.
  if (id) *id = -1;
  {
    std::lock_guard<std::mutex> lock(lock_);
    last_adons_request_ = r;
  }
  const int32_t answer = core_.Answer("AddDynamicAdons");
  if (answer == 0 && id) *id = adons_id_.load();
  return answer;
}
int32_t FakeRenderPlugin::CreateRenderMixFlowView(const avcore::RenderMixFlowReq& r, int32_t* view_id) {
  core_.Record("CreateRenderMixFlowView", Join({r.texture_id, r.format, r.width, r.height, r.adjust, r.main}));
  if (view_id) *view_id = -1;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The request arrives by reference, so it is copied to outlive the call. What its pointers
    // refer to, if it has any, is not copied.
    last_mix_request_ = r;
  }
  const int32_t answer = core_.Answer("CreateRenderMixFlowView");
  if (answer == 0 && view_id) *view_id = mix_view_id_.load();
  return answer;
}
int32_t FakeRenderPlugin::UpdateTextureFrame(std::shared_ptr<lynx::VideoFrame> f) {
  core_.Record("UpdateTextureFrame", f ? Join({static_cast<int>(f->texture_id_), f->width_, f->height_}) : "null");
  return core_.Answer("UpdateTextureFrame");
}
int32_t FakeRenderPlugin::SetImage(std::shared_ptr<avcore::RenderSetImageReq> r) {
  // The two pixel pointers are reduced to 1 or 0, because addresses differ from run to run. A
  // 640x360 image with stride 2560, no poor image (all zero) and the area 0,0,1,1 gives
  // "1,640,360,2560,0,0,0,0,0,0,1,1".
  core_.Record("SetImage",
               r ? Join({r->pixels != nullptr, r->width, r->height, r->stride,
                         r->poor_pixels != nullptr, r->poor_width, r->poor_height,
                         r->poor_stride}) + "," + JoinFloats({r->x, r->y, r->w, r->h})
                 : "null");
  std::lock_guard<std::mutex> lock(lock_);
  last_image_request_ = r;
  return core_.Answer("SetImage");
}
// Null before the first SetImage, and again after a call that passed null; the trace tells the two
// cases apart.
std::shared_ptr<avcore::RenderSetImageReq> FakeRenderPlugin::last_image_request() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_image_request_;
}
std::shared_ptr<avcore::RenderAddWatermarkByBufferReq> FakeRenderPlugin::last_watermark_buffer() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_watermark_buffer_;
}
std::shared_ptr<avcore::RenderAddDynamicAdonsReq> FakeRenderPlugin::last_adons_request() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_adons_request_;
}
avcore::RenderMixFlowReq FakeRenderPlugin::last_mix_request() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_mix_request_;
}
std::shared_ptr<avcore::RenderInitReq> FakeRenderPlugin::last_init_request() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_init_request_;
}
std::shared_ptr<avcore::CustomBeautyFilter> FakeRenderPlugin::custom_beauty() const {
  std::lock_guard<std::mutex> lock(lock_);
  return custom_beauty_;
}

// Canvas.
void* FakeCanvasPlugin::AttachGLContext(int32_t reserved) {
  core_.Record("AttachGLContext", Join({reserved}));
  // Any answer but 0 gives null, which lets a test play a failed attach. Otherwise the address of
  // a member serves as a non-null context that differs between fakes; it is a marker only and must
  // not be used as a real GL context.
  return core_.Answer("AttachGLContext") == 0 ? &context_tag_ : nullptr;
}
FAKE_CALL(FakeCanvasPlugin, Initial, (int32_t reserved, int32_t format, int32_t w, int32_t h),
          Join({reserved, format, w, h}))
FAKE_VOID(FakeCanvasPlugin, SetOutputResolution, (int32_t w, int32_t h), Join({w, h}))
FAKE_VOID(FakeCanvasPlugin, DetachGLContext, (), "")
FAKE_CALL(FakeCanvasPlugin, Uninit, (), "")

// Custom video.
int FakeCustomVideoPlugin::DataProcess(std::shared_ptr<avcore::PluginData> data,
                                       std::shared_ptr<avcore::PluginLinkInfo>) {
  if (auto frame = std::dynamic_pointer_cast<lynx::CustomVideoFrame>(data)) {
    {
      // Unlike the request-keeping methods above, this one stores first and records afterwards. A
      // test that has waited for the "DataProcess" entry can therefore read last_frame() and
      // frames() at once and find that frame or a later one.
      std::lock_guard<std::mutex> lock(lock_);
      FrameFields& f = last_frame_;
      f.data = frame->data;
      f.size = frame->size;
      f.width = frame->width;
      f.height = frame->height;
      for (int i = 0; i < 4; ++i) f.strides[i] = frame->strides[i];
      f.stride = frame->stride;
      f.rotation = frame->rotation;
      f.pts = frame->timestamp_us;
      f.pixel_buffer = frame->pixel_buffer;
      // The same flag as use_configured_size, not inverted, although the names differ. It is also
      // the last number of the trace entry.
      f.keep_stream_size = frame->use_configured_size;
      ++frames_;
    }
    core_.Record("DataProcess", Join({frame->source_id, frame->width, frame->height,
                                      frame->use_configured_size}));
  }
  return 0;
}
int32_t FakeCustomVideoPlugin::InitReq(int32_t stream, const avcore::CustomVideoSourceConfig& c) {
  // Three lists keep the whole numbers and the floats apart: nine whole numbers, the four floats
  // of the area, then adjust as the fourteenth value.
  core_.Record("InitReq", Join({stream, c.width, c.height, c.stride, c.fps, c.rotation, c.format, c.reserved,
                                c.texture_id}) +
                              "," + JoinFloats({c.x, c.y, c.w, c.h}) + "," + Join({c.adjust}));
  return core_.Answer("InitReq");
}
FakeCustomVideoPlugin::FrameFields FakeCustomVideoPlugin::last_frame() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_frame_;
}
int FakeCustomVideoPlugin::frames() const {
  std::lock_guard<std::mutex> lock(lock_);
  // Clearing the trace does not reset this count, so after a Mark a test has to compare it with a
  // value read earlier.
  return frames_;
}
FAKE_CALL(FakeCustomVideoPlugin, UnInitReq, (int32_t stream), Join({stream}))
FAKE_CALL(FakeCustomVideoPlugin, GetTextureId, (int32_t stream), Join({stream}))
FAKE_CALL(FakeCustomVideoPlugin, UpdateResolution, (int32_t stream, int32_t w, int32_t h),
          Join({stream, w, h}))

// Detect.
int32_t FakeDetectPlugin::SetDetector(std::shared_ptr<avcore::ICustomDetector> detector,
                                      int32_t width, int32_t height) {
  // The std::string is needed because two character pointers cannot be added. A detector with 720
  // and 1280 gives "set,720,1280"; a null one is stored too and so removes the previous detector.
  core_.Record("SetDetector", std::string(detector ? "set" : "null") + "," + Join({width, height}));
  {
    std::lock_guard<std::mutex> lock(lock_);
    detector_ = detector;
  }
  // Runs on the calling thread with the lock released, so the detector may use this fake. It comes
  // before the script is asked, so a refused detector has been created as well.
  if (detector) detector->Create();
  return core_.Answer("SetDetector");
}
// ReleaseDetector is only recorded: detector_ keeps its reference and detector() still returns the
// object. Passing null to SetDetector is what lets go of it.
FAKE_CALL(FakeDetectPlugin, ReleaseDetector, (), "")
FAKE_VOID(FakeDetectPlugin, SetResolution, (int32_t w, int32_t h), Join({w, h}))
std::shared_ptr<avcore::ICustomDetector> FakeDetectPlugin::detector() const {
  std::lock_guard<std::mutex> lock(lock_);
  return detector_;
}

#undef FAKE_CALL
#undef FAKE_VOID

}  // namespace engine_testing

namespace engine_testing {

// Keeps video packets only and drops null or other data without a sign. The pusher fakes record
// "DataProcess" before they come here, so the trace can hold more of those entries than packets()
// has packets.
void PacketRecorder::Keep(std::shared_ptr<avcore::PluginData> data) {
  auto packet = std::dynamic_pointer_cast<avcore::VideoPacket>(data);
  if (!packet) return;
  std::lock_guard<std::mutex> lock(lock_);
  // Keeps the packet itself alive and not a copy of its contents, so a later change by another
  // owner would show. The list is not trimmed here and grows with each packet.
  packets_.push_back(std::move(packet));
}

std::vector<std::shared_ptr<avcore::VideoPacket>> PacketRecorder::packets() const {
  std::lock_guard<std::mutex> lock(lock_);
  // A copy of the list, so a test can walk through it while more packets arrive.
  return packets_;
}

int FakeRtmpPusherPlugin::DataProcess(std::shared_ptr<avcore::PluginData> data,
                                      std::shared_ptr<avcore::PluginLinkInfo>) {
  // The entry comes before the packet is kept. A test on another thread should wait for the packet
  // itself, or drain the engine where that covers the delivery, and not rely on the entry alone.
  core_.Record("DataProcess");
  received_.Keep(std::move(data));
  return 0;
}

int FakeBoltPusherPlugin::DataProcess(std::shared_ptr<avcore::PluginData> data,
                                      std::shared_ptr<avcore::PluginLinkInfo>) {
  core_.Record("DataProcess");
  // Each pusher fake has a recorder of its own, so a test can tell which of the two received a
  // packet, for example after a change from one to the other.
  received_.Keep(std::move(data));
  return 0;
}

}  // namespace engine_testing
