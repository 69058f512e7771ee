#pragma once
// The network SDK's function interface: create and destroy an engine, publish
// and unpublish streams, write encoded frames and set configuration. Results
// come back through the client's ZenoNetCallBack on the engine's thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "realtime/sdk/common/net_event.h"
#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/netsdk_records.h"
#include "realtime/sdk/common/packet.h"
#include "realtime/sdk/common/stream_param.h"

namespace mirel {

class NetsdkEngine;

// Result of a publish, subscribe or update request.
struct StreamResultBase {
  std::string tag;
  StreamParam param;
  SignalCommonStatus status;
};
struct StreamPubResult : StreamResultBase {};
struct StreamPubUpdateResult : StreamResultBase {};
struct StreamSubResult : StreamResultBase {};
struct StreamSubUpdateResult : StreamResultBase {};

// Result of an unpublish or unsubscribe request.
struct StreamUnpubResult {
  std::string tag;
  int32_t stream_id = -1;
  SignalCommonStatus status;
};
struct StreamUnsubResult : StreamUnpubResult {};

// Result of an IP switch.
struct MobilityResult {
  std::string domain;
  std::string session_id;
  std::string nonce;
  SignalCommonStatus status;
};

// Implemented by the client; every call arrives on the engine's thread.
class ZenoNetCallBack {
 public:
  virtual ~ZenoNetCallBack() = default;
  virtual void OnSubscribe(const StreamSubResult& result, int code) = 0;
  virtual void OnSubscribeUpdate(const StreamSubUpdateResult& result, int code) = 0;
  virtual void OnUnsubscribe(const StreamUnsubResult& result, int code) = 0;
  virtual void OnPublish(const StreamPubResult& result, int code) = 0;
  virtual void OnPublishUpdate(const StreamPubUpdateResult& result, int code) = 0;
  virtual void OnUnpublish(const StreamUnpubResult& result, int code) = 0;
  virtual void OnMediaEvents(const NetEventBase& event) = 0;
  virtual void OnMobility(const MobilityResult& result) = 0;
  virtual void OnVideoReceive(int32_t stream_id, const std::string& track_label, uint32_t ssrc,
                              const rtc::scoped_refptr<VideoPacket>& packet) {
    (void)stream_id, (void)track_label, (void)ssrc, (void)packet;
  }
  virtual void OnReserved() {}
};

// Received media handed out by the engine.
class VideoPacketCallback {
 public:
  virtual void OnReceive(int32_t stream_id, const std::string& track_label, uint32_t ssrc,
                         const rtc::scoped_refptr<VideoPacket>& packet) = 0;
  virtual ~VideoPacketCallback() = default;
};
class AudioPacketCallback {
 public:
  virtual void OnReceive(int32_t stream_id, const std::string& track_label, uint32_t ssrc,
                         const rtc::scoped_refptr<AudioPacket>& packet) = 0;
  virtual ~AudioPacketCallback() = default;
};

// Passes received video to the client's callback.
class VideoCallbackWrapper : public VideoPacketCallback {
 public:
  explicit VideoCallbackWrapper(ZenoNetCallBack* callback) : callback_(callback) {}
  void OnReceive(int32_t stream_id, const std::string& track_label, uint32_t ssrc,
                 const rtc::scoped_refptr<VideoPacket>& packet) override;

 private:
  ZenoNetCallBack* const callback_;
};

// The creation record of ZenoNet::Create.
struct ZenoNetConfig {
  void* audio_factory = nullptr;
  ZenoNetCallBack* callback = nullptr;
  std::string text1;
  std::string text2;
  std::string text3;
  std::string text4;
  int32_t value1 = 0;
  std::string text5;
  int32_t value2 = 0;
  std::string text6;
  std::map<std::string, std::string> user_config;
  uint8_t stream_mode = 1;  // 1 "rtc", 0 "lynx"
};

class NetSdkHandler {
 public:
  NetSdkHandler() = default;
  virtual ~NetSdkHandler();
  NetSdkHandler(const NetSdkHandler&) = delete;
  NetSdkHandler& operator=(const NetSdkHandler&) = delete;

  NetsdkEngine* engine = nullptr;
  VideoCallbackWrapper* video_wrapper = nullptr;
  AudioPacketCallback* audio_callback = nullptr;  // never filled
};

class ZenoNet {
 public:
  ZenoNet();
  virtual ~ZenoNet();
  ZenoNet(const ZenoNet&) = delete;
  ZenoNet& operator=(const ZenoNet&) = delete;

  int Create(const ZenoNetConfig& config);
  int Destory();
  void Reset();
  int Publish(const StreamParam& param, const std::string& tag);
  int UnPublish(int32_t stream_id, const std::string& tag);
  int WriteFrame(int32_t stream_id, const std::string& track_label, const rtc::scoped_refptr<Packet>& frame);
  int SetUserConfig(ZenoNetUserConfig config);
  static void SetLogParam(void* user_data, NetsdkLogger::Callback callback, int32_t min_level);

  // The engine, for tests; null before Create and after Destory.
  NetsdkEngine* engine_for_testing();

 private:
  NetSdkHandler* handler_;
  std::mutex mu_;
};

// "sst=..&set=..&sct=..&stc=..".
std::string FormatSignalStatus(const SignalCommonStatus& status);
// "code=..&param={..}&sst=..".
std::string FormatPublishResultParam(const StreamPubResult& result, int code);
// "code=..&stream_id=..&sst=..".
std::string FormatUnpublishResultParam(const StreamUnpubResult& result, int code);

}  // namespace mirel
