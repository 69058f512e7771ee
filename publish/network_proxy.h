#pragma once
// Adapts the real-time publisher to the network SDK: one ZenoNet instance,
// one published stream with one audio and one video track, encoded frames
// wrapped into the SDK's packets, and the SDK's results and network events
// turned into calls on the publisher's Callback and into business events.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "audio/audio_packet.h"
#include "foundation/media/packet.h"
#include "realtime/sdk/api/corvan_net_api.h"
#include "realtime/sdk/common/net_event.h"

namespace avcore {

// What the publisher hands to NetworkProxy::Init.
struct NetworkProxyInitParam {
  std::string url;
  uint32_t audio_sample_rate = 0;
  uint32_t audio_channels = 0;
  uint32_t audio_codec = 0;  // 1006 AAC
  uint32_t video_codec = 0;  // 3 H.264, 4 HEVC
  uint32_t bitrate = 0;      // bit/s
  uint32_t fps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

class NetworkProxy : public mirel::ZenoNetCallBack {
 public:
  // Implemented by the publisher; called on the network SDK's threads.
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void OnConnectSuccess(const std::string& trace_id) = 0;
    virtual void OnPublishFailed(int code) = 0;
    virtual void OnConnectionLost(int reason) = 0;
    virtual void OnConnectionFatal() = 0;
    virtual void OnRecoveredConnection() = 0;
    virtual void OnRequestIdr() = 0;
    virtual void OnBitrateUpdate(int bitrate) = 0;
    virtual void OnGetNetworkStats(const mirel::NetStats& stats, int capture_delay_ms) = 0;
  };

  // `callback` may be null. Creates the API object and installs the log bridge.
  explicit NetworkProxy(Callback* callback);
  ~NetworkProxy() override;
  NetworkProxy(const NetworkProxy&) = delete;
  NetworkProxy& operator=(const NetworkProxy&) = delete;

  // Creates the SDK instance: the result of ZenoNet::Create (0 on success).
  virtual int Init(const NetworkProxyInitParam& param);
  // Destroys the SDK instance; Init may run again.
  virtual int Uninit();
  // Forgets the stream and resets the SDK.
  virtual void Reset();
  // The stream id, or the negative result of ZenoNet::Publish.
  virtual int Publish(const std::string& url);
  virtual int UnPublish();
  virtual int SendAudio(const std::shared_ptr<AudioPacket>& packet);
  // `sei` (a length-prefixed SEI NAL unit) and `leading` may be null.
  virtual int SendVideo(const std::shared_ptr<VideoPacket>& packet, const uint8_t* sei,
                        int sei_size, const uint8_t* leading, int leading_size);

  // mirel::ZenoNetCallBack
  void OnSubscribe(const mirel::StreamSubResult& result, int code) override;
  void OnSubscribeUpdate(const mirel::StreamSubUpdateResult& result, int code) override;
  void OnUnsubscribe(const mirel::StreamUnsubResult& result, int code) override;
  void OnPublish(const mirel::StreamPubResult& result, int code) override;
  void OnPublishUpdate(const mirel::StreamPubUpdateResult& result, int code) override;
  void OnUnpublish(const mirel::StreamUnpubResult& result, int code) override;
  void OnMediaEvents(const mirel::NetEventBase& event) override;
  void OnMobility(const mirel::MobilityResult& result) override;

  int32_t stream_id() const;
  mirel::ZenoNet* zeno_net_for_testing() { return net_.get(); }

 protected:
  // For test doubles of the publisher's tests: no API object, no log bridge.
  struct NoSdk {};
  NetworkProxy(Callback* callback, NoSdk);

 private:
  // The one call that hands a wrapped frame to the SDK (tests replace it).
  virtual int WriteFrame(int32_t stream_id, const std::string& track_label,
                         const rtc::scoped_refptr<mirel::Packet>& frame);
  // The stream a frame is written to, or -1 (logged) without an SDK or stream.
  int32_t FrameStreamId();
  void ReportNetEvent(const std::string& name, const std::string& text);
  void AddCaptureDelay(int64_t delay_ms);
  // Average since the last call, then cleared; 0 without frames.
  int TakeCaptureDelay();

  std::shared_ptr<mirel::ZenoNet> net_;
  Callback* const callback_;
  std::string init_url_;
  NetworkProxyInitParam param_;
  std::atomic<int32_t> stream_id_{-1};
  std::string publish_url_;

  std::mutex delay_mu_;
  uint64_t delay_sum_ms_ = 0;
  uint32_t delay_count_ = 0;

  std::unordered_set<int32_t> reported_events_;  // engine thread only
};

// Rewrites 4-byte big-endian length prefixes into 00 00 00 01 start codes in
// place. Buffers of 4 bytes or less stay as they are; a length of 0 stops the
// rewrite; a last length running past the end keeps its field.
void LengthPrefixToStartCodes(uint8_t* data, int size);

}  // namespace avcore
