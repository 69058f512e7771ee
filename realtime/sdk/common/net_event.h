#pragma once
// Network event records: what the network SDK tells its client besides
// request results. Each record has an event number and a key=value text.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/media/refer_counted_object.h"
#include "foundation/rtc_base/scoped_refptr.h"
#include "realtime/sdk/common/netsdk_records.h"

namespace mirel {

// Base of the server-notification records (made as ReferCountedObject).
class QosMsgParamBase : public avbase::ReferCountInterface {
 public:
  enum ParamType : uint32_t { kUpStream = 1, kDownStream = 2, kModifyCodec = 3, kSubInfo = 4 };

  explicit QosMsgParamBase(uint32_t param_type) : param_type(param_type) {}
  QosMsgParamBase(const QosMsgParamBase&) = delete;
  QosMsgParamBase& operator=(const QosMsgParamBase&) = delete;

  uint32_t param_type;
  // Carried as items 25 and 20 of the NOTI request that sends the record.
  uint32_t noti_item25 = 0;
  uint8_t noti_item20 = 0;

 protected:
  ~QosMsgParamBase() override = default;
};

// Event numbers.
enum NetEventType : int32_t {
  kNetEventEngineOpen = 0,
  kNetEventEngineClose = 1,
  kNetEventPublish = 2,
  kNetEventUnPublish = 3,
  kNetEventAudioEncStrategy = 4,
  kNetEventVideoEncStatusStrategy = 5,
  kNetEventVideoEncEventStrategy = 6,
  kNetEventFirstAudioRtpPub = 7,
  kNetEventFirstVideoRtpPub = 8,
  kNetEventFirstVideoFramePub = 9,
  kNetEventFirstAudioFramePub = 10,
  kNetEventFirstAudioRtpSub = 11,
  kNetEventFirstVideoRtpSub = 12,
  kNetEventFirstVideoKeyRtpSub = 13,
  kNetEventFirstVideoFrameSub = 14,
  kNetEventFirstAudioFrameSub = 15,
  kNetEventDownStreamInfo = 16,
  kNetEventCodecChange = 17,
  kNetEventNotifyStop = 18,
  kNetEventSubscriptionInfo = 19,
  kNetEventServerNotify = 20,
  kNetEventIpSwitch = 21,
  kNetEventConnected = 22,
  kNetEventReliableNotice = 23,
  kNetEventConnectBroken = 24,
  kNetEventHeartbeatWarn = 25,
  kNetEventDisconnected = 26,
  kNetEventStats = 27,
  kNetEventHeartbeatRecovered = 28,
  kNetEventTransportConnectFailed = 29,
  kNetEventTransportError = 30,
  kNetEventTransportReady = 31,
  kNetEventTransportReload = 32,
  kNetEventThreadWork = 33,
  kNetEventNetDetect = 38,
  kNetEventDnsFailed = 39,
};

class NetEventBase {
 public:
  explicit NetEventBase(int32_t evt = -1) : evt(evt) {}
  NetEventBase(const NetEventBase&) = default;
  NetEventBase& operator=(const NetEventBase&) = default;
  virtual ~NetEventBase() = default;

  // "evt=..&trace=..&server=ip,port[&reason=..]&url=.." (reason for event 24
  // only; the URL through RedactUrl).
  virtual std::string ToString() const;

  int32_t stream_id = -1;
  uint32_t ssrc = 0;
  std::string track;
  std::string url;
  int32_t evt;
  int32_t reason = -1;
  std::string trace;
  std::string server;
  int32_t server_port = 0;
};

// 4: what the QoS engine chose for an audio stream.
class AudioEncodingStrategy : public NetEventBase {
 public:
  AudioEncodingStrategy() : NetEventBase(kNetEventAudioEncStrategy) {}
  uint32_t bitrate = 0;
  int32_t red_count = 0;
};

// 5: encoder settings the QoS engine asks for.
class VideoEncodingStatusStrategy : public NetEventBase {
 public:
  VideoEncodingStatusStrategy() : NetEventBase(kNetEventVideoEncStatusStrategy) {}
  // "ssrc=..&track=..&vw=..&vh=.."
  std::string ToString() const override;

  uint32_t bitrate = 0;
  uint16_t fps = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t strategy[7] = {0, 0, 0, 0, 0, 0, 0};
};

// 6: a frame to drop, a key frame or a long-term reference asked of the encoder.
class VideoEncodingEventStrategy : public NetEventBase {
 public:
  VideoEncodingEventStrategy() : NetEventBase(kNetEventVideoEncEventStrategy) {}
  uint8_t drop_frame = 0;
  uint8_t key_frame = 0;
  uint64_t ltr = 0;
};

// 7 to 15: first packet or frame of a track.
class AVFirstEvent : public NetEventBase {
 public:
  explicit AVFirstEvent(int32_t evt) : NetEventBase(evt) {}
  // "evt=..&codec=..&ct=..&pt=..&kpt=..[&vw=..&vh=..]" (size for 8 and 9 only)
  std::string ToString() const override;

  int32_t ct = 0;
  int64_t pt = 0;
  int64_t kpt = 0;
  int32_t codec = 0;
  int32_t vw = 0;
  int32_t vh = 0;
};

// 16: the server's downstream information.
class VornNotifyInfo : public NetEventBase {
 public:
  explicit VornNotifyInfo(QosMsgParamBase* param = nullptr)
      : NetEventBase(kNetEventDownStreamInfo), param(param) {}
  rtc::scoped_refptr<QosMsgParamBase> param;
};

// 18: the server stopped a stream.
class ServerNotifyStopEvent : public NetEventBase {
 public:
  ServerNotifyStopEvent() : NetEventBase(kNetEventNotifyStop) {}
  // "code=..&puburl=..&st=..&sst=..&set=..&nt=..[&1stpkt=a,b]"
  std::string ToString() const override;

  int32_t publish = 0;  // non-zero publish, 0 subscribe
  int32_t code = 0;
  int32_t st = 0;
  int64_t sst = 0;
  int64_t set = 0;
  int64_t nt = 0;
  std::set<std::string> first_packet_tracks;
};

struct VideoStreamStats {
  std::string track;
  std::string url;
  uint32_t ssrc = 0;
  uint32_t send_bitrate = 0;
  uint32_t rbs = 0;
  uint32_t fbs = 0;
  uint32_t pbs = 0;
  uint32_t tbs = 0;
  uint32_t nak = 0;
  uint16_t fps = 0;
  uint32_t sent_packets = 0;
  uint32_t lost_packets = 0;
  uint32_t encoder_delay_ms = 0;
};

struct AudioStreamStats {
  std::string track;
  std::string url;
  uint32_t ssrc = 0;
  uint32_t send_bitrate = 0;
  uint32_t pbs = 0;
  uint32_t rbs = 0;
  uint32_t tbs = 0;
  uint32_t nak = 0;
  uint32_t sent_packets = 0;
  uint32_t lost_packets = 0;
};

// Running figures of one track since the last report.
struct TrackRunningStats {
  uint32_t ssrc = 0;
  uint32_t is_published = 0;
  uint32_t values[6] = {0, 0, 0, 0, 0, 0};
};

// 27: statistics of the session.
class NetStats : public NetEventBase {
 public:
  NetStats() : NetEventBase(kNetEventStats) {}
  // "psb=..&psp=..&psf=..&prb=..&prp=..&tsb=..&tsp=..&tsf=..&trb=..&trp=..",
  // then "&vs=ssrc,tbs=..,pbs=..,fbs=..,rbs=..,nak=.." per video entry and
  // "&as=ssrc,tbs=..,pbs=..,rbs=..,nak=.." per audio entry.
  std::string ToString() const override;

  uint32_t video_bitrate = 0;
  uint16_t rtt_ms = 0;
  uint32_t sender_delay_ms = 0;
  std::vector<VideoStreamStats> video_streams;
  std::vector<AudioStreamStats> audio_streams;
  std::vector<TrackRunningStats> pub_track_stats;
  std::vector<TrackRunningStats> sub_track_stats;
  uint64_t trb = 0;
  uint64_t trp = 0;
  uint64_t tsb = 0;
  uint64_t tsp = 0;
  uint64_t tsf = 0;
  uint64_t prb = 0;
  uint64_t prp = 0;
  uint64_t psb = 0;
  uint64_t psp = 0;
  uint64_t psf = 0;
  std::vector<uint8_t> qos_data;
  // Filled by the engine before the record is reported.
  SignalingStatistic signaling;
};

// 29 to 32: the transport's set-up, errors and socket.
class TransportEvent : public NetEventBase {
 public:
  explicit TransportEvent(int32_t evt = kNetEventTransportConnectFailed) : NetEventBase(evt) {}
  // "evt=..&trans=udp|ws&server=ip,port&port=..&errno=..&inkid=.." and, for
  // event 31, "&rbd=..&rbc=..&rbs=..&sbd=..&sbc=..&sbs=..&ls=..".
  std::string ToString() const override;

  int32_t transport_type = 0;  // 0 UDP, others WebSocket
  std::string server_ip;
  int32_t server_port = 0;
  int32_t error_number = 0;
  int32_t local_port = 0;
  std::string tag;
  int32_t recv_buffer_configured = 0;
  int32_t recv_buffer_actual = 0;
  int32_t recv_buffer_default = 0;
  int32_t send_buffer_configured = 0;
  int32_t send_buffer_actual = 0;
  int32_t send_buffer_default = 0;
  int32_t socket_fd = 0;
};

// 30: nothing received for `nrpd` milliseconds.
class TransportNotRecvDataEvent : public NetEventBase {
 public:
  TransportNotRecvDataEvent() : NetEventBase(kNetEventTransportError) {}
  // "nrpd=.."
  std::string ToString() const override;
  uint64_t nrpd = 0;
};

// 33: messages dropped per thread and plugin.
class ThreadWorkEvent : public NetEventBase {
 public:
  ThreadWorkEvent() : NetEventBase(kNetEventThreadWork) {}
  // "t=thread,p=plugin,dmsg=n,p=..&t=..", threads in name order; "" when empty.
  std::string ToString() const override;
  std::map<std::string, std::vector<std::pair<std::string, int64_t>>> threads;
};

// 38: the QoS engine asked for another socket or server.
class NetDetectEvent : public NetEventBase {
 public:
  NetDetectEvent() : NetEventBase(kNetEventNetDetect) {}
  // "trans=..&tdt=..&ss=.."
  std::string ToString() const override;
  int32_t transport_type = 0;
  int32_t trans_default_type = 0;
  int32_t mode = 0;
  std::string host;
  int32_t port = 0;
};

// Report name of an event number ("kNetEventStats", ...), or "".
std::string GetNetEventTag(uint32_t evt);

}  // namespace mirel
