#pragma once
// The network SDK's messages, one class per message id. Each owns what it
// carries (texts, records, references) and releases it when deleted.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/media/buffer.h"
#include "foundation/rtc_base/scoped_refptr.h"
#include "realtime/sdk/common/msg.h"
#include "realtime/sdk/common/net_event.h"
#include "realtime/sdk/common/netsdk_records.h"
#include "realtime/sdk/common/packet.h"
#include "realtime/sdk/common/rtp_packet.h"
#include "realtime/sdk/common/stream_param.h"

namespace mirel {

// 3: reset the receiving plugin's state (passes every post check).
class PluginResetMsg : public Msg {
 public:
  PluginResetMsg() : Msg(kMsgPluginReset) {}
};

// ---- transport ----

// 101: connect to a server.
class TransportConnectMsg : public Msg {
 public:
  TransportConnectMsg() : Msg(kMsgTransportConnect) {}
  std::string server_ip;
  uint32_t port = 0;
  std::string url;
  uint32_t transport_type = 0;  // 0 UDP
  TransConfig config;
};

// 102: disconnect.
class TransportDisConnectMsg : public Msg {
 public:
  TransportDisConnectMsg() : Msg(kMsgTransportDisConnect) {}
};

// 103: traffic counters.
class TransportStatisticMsg : public Msg {
 public:
  TransportStatisticMsg() : Msg(kMsgTransportStatistic) {}
  TransportStatistic stats;
};

// 104: a transport event.
class TransportEventMsg : public Msg {
 public:
  TransportEventMsg() : Msg(kMsgTransportEvent) {}
  TransportEvent event;
};

// 105: reconnect (sent by the transport to itself).
class TransportReconnectMsg : public Msg {
 public:
  TransportReconnectMsg() : Msg(kMsgTransportReconnect) {}
};

// 106: nothing received for a while.
class TransportNotRecvDataMsg : public Msg {
 public:
  TransportNotRecvDataMsg() : Msg(kMsgTransportNotRecvData) {}
  TransportNotRecvDataEvent event;
};

// 107: new local port (0), new remote address (1) or both (2).
class TransportSocketChangeMsg : public Msg {
 public:
  TransportSocketChangeMsg() : Msg(kMsgTransportSocketChange) {}
  uint32_t change_kind = 0;
  std::string ip;
  uint32_t port = 0;
};

// ---- signaling ----

// 202: disconnect signaling.
class SignalingDisconnectMsg : public Msg {
 public:
  SignalingDisconnectMsg() : Msg(kMsgSignalingDisconnect) {}
};

// 203: the join record.
class JoinInfoMsg : public Msg {
 public:
  JoinInfoMsg() : Msg(kMsgJoinInfo) {}
  explicit JoinInfoMsg(const JoinInfo& info) : Msg(kMsgJoinInfo), info(info) {}
  JoinInfo info;
};

// One change named by a publish or subscribe update: the command type (0, 1
// or 2 are sent) and the track's msid.
struct StreamUpdateEntry {
  uint32_t cmd_type = 0;
  std::string msid;
};

// Stream requests and their results: description, status, result and the
// RTP header extensions asked for and granted.
class StreamMsgBase : public Msg {
 public:
  StreamMsgBase(int32_t id, bool media = false) : Msg(id, media) {}
  SignalCommonStatus status;
  StreamParam param;
  int32_t result = 0;
  int32_t stream_id = -1;
  int32_t stream_mode = 0;
  std::vector<RtpHeaderExtensionPair> audio_ext_request;
  std::vector<RtpHeaderExtensionPair> video_ext_request;
  std::vector<RtpHeaderExtension> audio_exts;
  std::vector<RtpHeaderExtension> video_exts;
  std::vector<StreamUpdateEntry> update_list;  // updates only
};

// Requests and results that name a stream by URL.
class UrlMsgBase : public Msg {
 public:
  explicit UrlMsgBase(int32_t id) : Msg(id) {}
  SignalCommonStatus status;
  std::string url;
  int32_t result = 0;
};

class SignalingSubResult : public StreamMsgBase {
 public:
  SignalingSubResult() : StreamMsgBase(kMsgSignalingSubResult) {}
};
class SignalingPubResult : public StreamMsgBase {
 public:
  SignalingPubResult() : StreamMsgBase(kMsgSignalingPubResult) {}
};
class SignalingUnsubResult : public UrlMsgBase {
 public:
  SignalingUnsubResult() : UrlMsgBase(kMsgSignalingUnsubResult) {}
};
class SignalingUnpubResult : public UrlMsgBase {
 public:
  SignalingUnpubResult() : UrlMsgBase(kMsgSignalingUnpubResult) {}
};

// 225: a notice of signaling (code, optional bytes and notification record).
class SignalingCallbackMsg : public UrlMsgBase {
 public:
  SignalingCallbackMsg() : UrlMsgBase(kMsgSignalingCallback) {}
  // Copies `size` bytes of `data` when both are given.
  void SetData(const uint8_t* data, int64_t size);

  uint32_t code = 1;
  std::unique_ptr<uint8_t[]> data;
  uint32_t data_size = 0;
  rtc::scoped_refptr<QosMsgParamBase> qos_param;
  std::string text;
  int64_t param1 = 0;
  int64_t param2 = 0;
};

class SignalingSubUpdateResult : public StreamMsgBase {
 public:
  SignalingSubUpdateResult() : StreamMsgBase(kMsgSignalingSubUpdateResult) {}
};
class SignalingPubUpdateResult : public StreamMsgBase {
 public:
  SignalingPubUpdateResult() : StreamMsgBase(kMsgSignalingPubUpdateResult) {}
};

// 228: signaling timings.
class SignalingConfigMsg : public Msg {
 public:
  SignalingConfigMsg() : Msg(kMsgSignalingConfig) {}
  explicit SignalingConfigMsg(const SignalConfig& config) : Msg(kMsgSignalingConfig), config(config) {}
  SignalConfig config;
};

// 229: client role (0 none, 1 anchor, 2 audience).
class SignalingClientRoleMsg : public Msg {
 public:
  explicit SignalingClientRoleMsg(uint8_t role = 0) : Msg(kMsgSignalingClientRole), role(role) {}
  uint8_t role;
};

// 230: result of an IP switch.
class SignalingMobilityResult : public Msg {
 public:
  SignalingMobilityResult() : Msg(kMsgSignalingMobilityResult) {}
  SignalCommonStatus status;
  std::string domain;
  std::string session_id;
  std::string nonce;
};

// 231: the server moved.
class SignalingSlbIpChangeMsg : public Msg {
 public:
  SignalingSlbIpChangeMsg() : Msg(kMsgSignalingSlbIpChange) {}
  std::string ip;
  int32_t port = 0;
};

// 251: signaling counters.
class SignalingStatisticMsg : public Msg {
 public:
  SignalingStatisticMsg() : Msg(kMsgSignalingStatistic) {}
  SignalingStatistic stats;
};

// ---- QoS ----

// 301: a server notification for the QoS engine.
class QosNotifyMsg : public Msg {
 public:
  explicit QosNotifyMsg(QosMsgParamBase* param = nullptr) : Msg(kMsgQosNotify), param(param) {}
  rtc::scoped_refptr<QosMsgParamBase> param;
};

// What a video decoder reports of one decoded frame to the QoS engine.
struct VideoDecodedResult {
  int32_t result = 0;
  int32_t idr_nr = 0;
  int32_t cur_fn = 0;
  int64_t rpsi_nat_str = 0;
  int32_t send_rpsi = 0;
  int32_t hardware_decoding = 0;
  int32_t decode_cost_ms = 0;
  int32_t picture_id = 0;
  int64_t rend_time_ms = 0;
  int32_t complete = 0;
  int32_t qp = 0;
  int32_t non_stand_scc = 0;
  int32_t non_stand_rcc = 0;
};

// 302: a decoded video frame's result for the QoS engine.
class QosDecodedResultMsg : public Msg {
 public:
  QosDecodedResultMsg() : Msg(kMsgQosDecodedResult) {}
  std::unique_ptr<VideoDecodedResult> result;
  uint32_t ssrc = 0;
};

// 303: create and start (1) or stop (0) the QoS engine.
class QosHandlerLifeMsg : public Msg {
 public:
  QosHandlerLifeMsg() : Msg(kMsgQosHandlerLife) {}
  uint8_t start = 0;
  void* audio_factory = nullptr;
  uint8_t audio_mode = 0;
  uint8_t video_mode = 0;
};

// 304: QoS settings.
class QosConfigMsg : public Msg {
 public:
  QosConfigMsg() : Msg(kMsgQosConfig) {}
  explicit QosConfigMsg(const QosConfig& config) : Msg(kMsgQosConfig), config(config) {}
  QosConfig config;
};

// 305: the user configuration.
class QosUserConfigMsg : public Msg {
 public:
  QosUserConfigMsg() : Msg(kMsgQosUserConfig) {}
  explicit QosUserConfigMsg(const ZenoNetUserConfig& config)
      : Msg(kMsgQosUserConfig), config(config) {}
  ZenoNetUserConfig config;
};

// 306: a packed performance setting for the QoS engine.
class QosPerfConfigMsg : public Msg {
 public:
  explicit QosPerfConfigMsg(uint64_t value = 0) : Msg(kMsgQosPerfConfig), value(value) {}
  uint64_t value;
};

// 307: an application event for the QoS engine.
class QosUserEventMsg : public Msg {
 public:
  QosUserEventMsg(int32_t type = 0, uint64_t argument = 0)
      : Msg(kMsgQosUserEvent), type(type), argument(argument) {}
  int32_t type;
  uint64_t argument;
};

// 308: new feature-switch keys for the QoS engine.
class QosUpdateZiduMsg : public Msg {
 public:
  QosUpdateZiduMsg() : Msg(kMsgQosUpdateZidu) {}
  std::map<std::string, std::string> config;
};

// 309: the QoS engine asks for another socket or server (mode 0, 1 or 2).
class QosNetChangeMsg : public Msg {
 public:
  explicit QosNetChangeMsg(uint32_t state = 0) : Msg(kMsgQosNetChange), state(state) {}
  uint32_t state;
};

// ---- name resolution ----

// 601: resolve the host of `url`.
class DnsGetIpMsg : public Msg {
 public:
  DnsGetIpMsg() : Msg(kMsgDnsGetIp) {}
  std::string url;
  uint64_t timeout_ms = 2000;
};

// 602: check whether the pending lookup has passed its deadline.
class DnsTimeCheckMsg : public Msg {
 public:
  DnsTimeCheckMsg() : Msg(kMsgDnsTimeCheck) {}
};

// 603: result of a lookup (code 0 success).
class DnsResultMsg : public Msg {
 public:
  DnsResultMsg() : Msg(kMsgDnsResult) {}
  std::string url;
  uint32_t code = 0;
  std::string ip;
};

// ---- media ----

// 10001: bytes to send or received. Takes a reference of its own to the buffer.
class ByteDataMsg : public Msg {
 public:
  explicit ByteDataMsg(avbase::Buffer* buffer) : ByteDataMsg(kMsgByteData, buffer) {}

  rtc::scoped_refptr<avbase::Buffer> buffer;
  uint8_t signaling = 0;    // an RTCP APP signaling packet
  uint8_t rtcp = 0;         // RTCP
  uint8_t encrypt = 1;
  uint8_t sender_flag = 0;  // passed on from signaling's sender
  uint8_t disconnect = 0;   // the signaling disconnect packet

 protected:
  ByteDataMsg(int32_t id, avbase::Buffer* buffer) : Msg(id, true), buffer(buffer) {}
};

// 10002: a received RTP packet.
class RtpMsg : public Msg {
 public:
  explicit RtpMsg(RtpPacket* packet) : Msg(kMsgRtp, true), packet(packet) {}
  rtc::scoped_refptr<RtpPacket> packet;
};

// 10003: received RTCP.
class RtcpMsg : public ByteDataMsg {
 public:
  explicit RtcpMsg(avbase::Buffer* buffer) : ByteDataMsg(kMsgRtcp, buffer) { rtcp = 1; }
};

// 10004: an encoded video frame (to send, or received with its SSRC).
class VideoPacketMsg : public Msg {
 public:
  VideoPacketMsg(uint32_t stream_id, std::string track_label, VideoPacket* packet,
                 int32_t ssrc = 0, int32_t flag = 0)
      : Msg(kMsgVideoPacket, true),
        stream_id(stream_id),
        track_label(std::move(track_label)),
        ssrc(ssrc),
        flag(flag),
        packet(packet) {}
  uint32_t stream_id;
  std::string track_label;
  int32_t ssrc;
  int32_t flag;
  rtc::scoped_refptr<VideoPacket> packet;
};

// 10005: an encoded audio frame.
class AudioPacketMsg : public Msg {
 public:
  AudioPacketMsg(uint32_t stream_id, std::string track_label, AudioPacket* packet,
                 int32_t ssrc = 0, int32_t flag = 0)
      : Msg(kMsgAudioPacket, true),
        stream_id(stream_id),
        track_label(std::move(track_label)),
        ssrc(ssrc),
        flag(flag),
        packet(packet) {}
  uint32_t stream_id;
  std::string track_label;
  int32_t ssrc;
  int32_t flag;
  rtc::scoped_refptr<AudioPacket> packet;
};

// 10006: a notification record to send to the server.
class NotifySendMsg : public Msg {
 public:
  explicit NotifySendMsg(QosMsgParamBase* param = nullptr) : Msg(kMsgNotifySend), param(param) {}
  rtc::scoped_refptr<QosMsgParamBase> param;
};

// ---- streams ----

class StreamSubMsg : public StreamMsgBase {
 public:
  StreamSubMsg() : StreamMsgBase(kMsgStreamSub) {}
};
class StreamPubMsg : public StreamMsgBase {
 public:
  StreamPubMsg() : StreamMsgBase(kMsgStreamPub) {}
};
class StreamSubUpdateMsg : public StreamMsgBase {
 public:
  StreamSubUpdateMsg() : StreamMsgBase(kMsgStreamSubUpdate) {}
};
class StreamPubUpdateMsg : public StreamMsgBase {
 public:
  StreamPubUpdateMsg() : StreamMsgBase(kMsgStreamPubUpdate) {}
};
class StreamUnsubMsg : public UrlMsgBase {
 public:
  StreamUnsubMsg() : UrlMsgBase(kMsgStreamUnsub) {}
};
class StreamUnpubMsg : public UrlMsgBase {
 public:
  StreamUnpubMsg() : UrlMsgBase(kMsgStreamUnpub) {}
};

// ---- events from the QoS engine; each owns its record, or has none ----

class MediaEventMsg : public Msg {
 public:
  std::unique_ptr<NetEventBase> event;

 protected:
  MediaEventMsg(int32_t id, std::unique_ptr<NetEventBase> event)
      : Msg(id), event(std::move(event)) {}
};

class MediaCodecEventMsg : public MediaEventMsg {
 public:
  explicit MediaCodecEventMsg(std::unique_ptr<NetEventBase> event = nullptr)
      : MediaEventMsg(kMsgMediaCodecEvent, std::move(event)) {}
};
class MediaStreamEventMsg : public MediaEventMsg {
 public:
  explicit MediaStreamEventMsg(std::unique_ptr<NetEventBase> event = nullptr)
      : MediaEventMsg(kMsgMediaStreamEvent, std::move(event)) {}
};
class MediaStatsEventMsg : public MediaEventMsg {
 public:
  explicit MediaStatsEventMsg(std::unique_ptr<NetEventBase> event = nullptr)
      : MediaEventMsg(kMsgMediaStatsEvent, std::move(event)) {}
};

}  // namespace mirel
