#pragma once
// Recording fakes of the plugins the engine uses. Each records its calls with
// the calling thread in a shared CallTrace, answers scripted codes and can
// raise messages to the engine through SendExternMsg.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/plugin_factory.h"
#include "engine/testing/call_trace.h"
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
  FakeCore(std::shared_ptr<CallTrace> trace, std::string name)
      : trace_(std::move(trace)), name_(std::move(name)) {}

  // Answer of `call` from now on (0 when never scripted).
  void Script(const std::string& call, int32_t code);
  int32_t Answer(const std::string& call) const;
  void Record(const std::string& call, const std::string& args = "") const {
    trace_->Record(name_, call, args);
  }
  const std::shared_ptr<CallTrace>& trace() const { return trace_; }

 private:
  std::shared_ptr<CallTrace> trace_;
  std::string name_;
  mutable std::mutex lock_;
  std::map<std::string, int32_t> answers_;
};

// A fake of contract `Base`: link hooks that only record, a recording
// CommonUninit, and message raising.
template <typename Base>
class FakePlugin : public Base {
 public:
  FakePlugin(avcore::MicroCoreHandler* owner, uint32_t id, const std::string& name,
             std::shared_ptr<CallTrace> trace)
      : Base(owner, id, name, "fake", std::make_shared<avcore::TaskQueueMonitor>()),
        core_(std::move(trace), name + std::to_string(id)) {}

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
  int CommonUninit() override {
    core_.Record("CommonUninit");
    return Base::CommonUninit();
  }

  // Hands `msg` to the engine on the calling thread; the manager's answer.
  int Raise(std::shared_ptr<const avcore::PluginMsg> msg) {
    return this->owner()->SendExternMsg(std::move(msg));
  }
  // Raises `msg` from the plugin's own queue thread.
  int RaiseOnQueue(std::shared_ptr<const avcore::PluginMsg> msg) {
    auto self = this->shared_from_this();
    return this->GetTaskQueue()->PostTask(avcore::CoreTask::create(
        RTC_FROM_HERE_WITH_FUNCTION("RaiseOnQueue"), "Raise", avcore::kCoreTaskInvoke,
        [this, self, msg] { Raise(msg); }));
  }
  int RaiseExEvent(uint64_t id, uint32_t p0 = 0, uint32_t p1 = 0, uint64_t value = 0,
                   const std::string& text1 = "", const std::string& text2 = "") {
    return Raise(std::make_shared<avcore::ExEventMsg>(id, p0, p1, 0, 0, 0, value, text1, text2));
  }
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

  FakeCore& core() { return core_; }

 protected:
  FakeCore core_;
};

class FakeAudioDevicePlugin : public FakePlugin<avcore::AudioDevicePluginInterface> {
 public:
  FakeAudioDevicePlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 0, "audio_device", std::move(trace)) {}
};

class FakeAudioProcessPlugin : public FakePlugin<avcore::AudioProcessPlugin2Interface> {
 public:
  FakeAudioProcessPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 1, "AudioProcess2", std::move(trace)) {}
};

class FakeLivePlayerPlugin : public FakePlugin<avcore::LivePlayerPluginInterface> {
 public:
  FakeLivePlayerPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 2, "LivePlayerPlugin", std::move(trace)) {}
  void NeedMorePlayData(int32_t channels, int32_t sample_rate, int32_t bytes) override;
};

class FakeAudioEncoderPlugin : public FakePlugin<avcore::AudioEncoderPluginInterface> {
 public:
  FakeAudioEncoderPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 3, "a_encode", std::move(trace)) {}
};

class FakeCapturePlugin : public FakePlugin<avcore::CaptureVideoPluginInterface> {
 public:
  FakeCapturePlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 4, "VideoCapture", std::move(trace)) {}
  // Answers the "GetCaptureFps" script.
  int32_t GetCaptureFps() override;
  void SetFrameRate(int32_t fps) override;
};

class FakeVideoEncoderPlugin : public FakePlugin<avcore::VideoEncoderPluginInterface> {
 public:
  FakeVideoEncoderPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 5, "video_encoder", std::move(trace)) {}
  void ClearFrameQueue() override;
};

class FakeRenderPlugin : public FakePlugin<avcore::VideoRenderPluginInterface> {
 public:
  FakeRenderPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 6, "VideoRender", std::move(trace)) {}
};

class FakeCanvasPlugin : public FakePlugin<avcore::VideoCanvasPluginInterface> {
 public:
  FakeCanvasPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 7, "VideoCanvas", std::move(trace)) {}
};

class FakeCustomVideoPlugin : public FakePlugin<avcore::CustomVideoPluginInterface> {
 public:
  FakeCustomVideoPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 9, "CustomVideo", std::move(trace)) {}
};

class FakeDetectPlugin : public FakePlugin<avcore::VideoDetectPluginInterface> {
 public:
  FakeDetectPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 13, "VideoDet", std::move(trace)) {}
};

class FakeSharpenPlugin : public FakePlugin<avcore::VideoSharpProcessPluginInterface> {
 public:
  FakeSharpenPlugin(avcore::MicroCoreHandler* owner, std::shared_ptr<CallTrace> trace)
      : FakePlugin(owner, 14, "VideoSharp", std::move(trace)) {}
};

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

  // Members the engine reads directly.
  void SetConnected(bool connected) { set_connected(connected); }
  void SetQueuedVideoPackets(int32_t count) { set_queued_video_packets(count); }
  const std::string& identity() const { return identity_; }
  // The last request given to Init.
  avcore::PusherInitReq last_request() const;

 private:
  std::string identity_;
  mutable std::mutex lock_;
  avcore::PusherInitReq last_request_;
};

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

  void SetPublishing(bool publishing) { set_publishing(publishing); }
  const std::string& identity() const { return identity_; }
  avcore::PusherInitReq last_request() const;

 private:
  std::string identity_;
  mutable std::mutex lock_;
  avcore::PusherInitReq last_request_;
};

// A plugin factory whose makers build these fakes (CommonInit not called),
// all recording into `trace`.
engine::PluginFactory MakeFakePluginFactory(std::shared_ptr<CallTrace> trace);

}  // namespace engine_testing
