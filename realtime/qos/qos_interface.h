#pragma once
// What the network SDK's QoS plugin and the QoS adapter see of each other:
// the adapter's interface (driven by the plugin on its thread) and the
// plugin's callback interface (called by the adapter from the engine's
// threads). Records and buffers handed to a callback belong to it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/media/buffer.h"
#include "foundation/rtc_base/scoped_refptr.h"
#include "realtime/sdk/common/net_event.h"
#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/sdk/common/netsdk_records.h"
#include "realtime/sdk/common/packet.h"
#include "realtime/sdk/common/rtp_packet.h"

namespace mirel {

// A decoded block of PCM from one received audio packet.
struct QosDecodedAudio {
  rtc::scoped_refptr<avbase::Buffer> buffer;
  int32_t sample_rate = 0;
  int32_t samples_per_channel = 0;
  int32_t channels = 0;
  uint8_t vad = 0;
  uint8_t speech = 0;
};

// Decodes the received audio of one subscribed track.
class QosAudioDecoder {
 public:
  virtual ~QosAudioDecoder() = default;
  // 0 on success; any other value is the decoder's error.
  virtual int32_t Decode(const AudioPacket& packet, QosDecodedAudio* out) = 0;
};

// Handed in with the handler-life message; makes the decoders of subscribed
// audio tracks. Null when the decoder cannot be made.
class QosAudioDecoderFactory {
 public:
  virtual ~QosAudioDecoderFactory() = default;
  virtual std::unique_ptr<QosAudioDecoder> Create(uint32_t codec, int32_t sample_rate,
                                                  int32_t channels, int32_t extra,
                                                  const std::string& track_label,
                                                  uint32_t ssrc) = 0;
};

// The plugin side, called by the adapter. The send operations take over the
// caller's reference to the buffer (also when they refuse it) and return
// whether the bytes were handed to the transport.
class QosCallback {
 public:
  virtual ~QosCallback() = default;
  virtual void OnAudioEncodingStrategy(std::unique_ptr<AudioEncodingStrategy> event) = 0;
  virtual void OnVideoEncodingStatusStrategy(
      std::unique_ptr<VideoEncodingStatusStrategy> event) = 0;
  virtual void OnVideoEncodingEventStrategy(std::unique_ptr<VideoEncodingEventStrategy> event) = 0;
  virtual void OnSendAudioPacket(const rtc::scoped_refptr<AudioPacket>& packet, uint32_t ssrc,
                                 int32_t stream_id, const std::string& track_label) = 0;
  virtual void OnSendVideoPacket(const rtc::scoped_refptr<VideoPacket>& packet, uint32_t ssrc,
                                 int32_t stream_id, const std::string& track_label) = 0;
  virtual bool OnSendRtcp(avbase::Buffer* buffer) = 0;
  virtual bool OnSendRtp(avbase::Buffer* buffer) = 0;
  virtual void OnQosEvent(std::unique_ptr<AVFirstEvent> event) = 0;
  virtual void OnNotifySend(const rtc::scoped_refptr<QosMsgParamBase>& param) = 0;
  virtual void OnMediaStats(std::unique_ptr<NetStats> stats) = 0;
  virtual void OnNetChange(int32_t mode) = 0;
};

// The adapter side, driven by the plugin on its thread.
class QosInterface {
 public:
  virtual ~QosInterface() = default;

  virtual void SetAudioDecoderFactory(QosAudioDecoderFactory* factory) = 0;
  virtual void AddReceiveStream(const StreamMsgBase& msg, const std::string& trace) = 0;
  virtual void AddSendStream(const StreamMsgBase& msg, const std::string& trace) = 0;
  virtual void UpdateReceiveStream(const StreamMsgBase& msg, const std::string& trace) = 0;
  virtual void UpdateSendStream(const StreamMsgBase& msg, const std::string& trace) = 0;
  virtual void RemoveReceiveStream(const std::string& url, const std::string& trace) = 0;
  virtual void RemoveSendStream(const std::string& url, const std::string& trace) = 0;
  virtual void AddVideoPacket(const rtc::scoped_refptr<VideoPacket>& packet, uint32_t ssrc) = 0;
  virtual void AddAudioPacket(const rtc::scoped_refptr<AudioPacket>& packet, uint32_t ssrc) = 0;
  virtual void AddVideoPacket(const rtc::scoped_refptr<VideoPacket>& packet, int32_t stream_id,
                              const std::string& track_label) = 0;
  virtual void AddAudioPacket(const rtc::scoped_refptr<AudioPacket>& packet, int32_t stream_id,
                              const std::string& track_label) = 0;
  virtual rtc::scoped_refptr<RtpPacket> AddRtp(const rtc::scoped_refptr<RtpPacket>& packet) = 0;
  virtual void OnReceivedNotify(const rtc::scoped_refptr<QosMsgParamBase>& param) = 0;
  virtual void AddRtcp(avbase::Buffer* buffer) = 0;
  virtual void Process() = 0;
  // Always empty: nothing is received on this path.
  virtual rtc::scoped_refptr<avbase::Buffer> GetReceiveStatistics() = 0;
  virtual rtc::scoped_refptr<AudioPacket> GetReceivedAudioFrame(uint32_t ssrc) = 0;
  virtual rtc::scoped_refptr<VideoPacket> GetReceivedVideoFrame(uint32_t ssrc) = 0;
  virtual void AddVideoDecodedResult(uint32_t ssrc, std::unique_ptr<VideoDecodedResult> result) = 0;
  virtual void SetQosConfig(const QosConfig* config) = 0;
  virtual void SetUserConfig(ZenoNetUserConfig config) = 0;
  virtual void OnUserEvent(int32_t type, uint64_t argument) = 0;
  virtual void SetPerfConfig(uint64_t value) = 0;
  virtual void Reset() = 0;
  // New feature-switch keys for the engine (message 308).
  virtual void UpdateZidu(const std::map<std::string, std::string>& user_config) = 0;

  // Stores both modes and logs them: 0 pushes received frames from
  // Process, 1 leaves them to the Get calls.
  void SetMediaReadMode(uint8_t audio_read, uint8_t video_read);
  void SetCallback(QosCallback* callback) { callback_.store(callback); }
  QosCallback* callback() const { return callback_.load(); }
  QosAudioDecoderFactory* audio_decoder_factory() const { return audio_decoder_factory_; }
  uint8_t audio_read_mode() const { return audio_read_mode_; }
  uint8_t video_read_mode() const { return video_read_mode_; }

 protected:
  // Read by the engine's threads in its callbacks.
  std::atomic<QosCallback*> callback_{nullptr};
  QosAudioDecoderFactory* audio_decoder_factory_ = nullptr;
  uint8_t audio_read_mode_ = 0;
  uint8_t video_read_mode_ = 0;
};

}  // namespace mirel
