#pragma once
// Base of the numbered messages that the network SDK's plugins exchange.
#include <cstdint>
#include <string>
#include <utility>

namespace mirel {

class InvokeBassInner {
 public:
  virtual ~InvokeBassInner() = default;
};

// Message ids.
enum MsgId : int32_t {
  kMsgReliableSignalingTimeout = -1,
  kMsgStop = 1,
  kMsgPluginReset = 3,
  kMsgProcessed = 4,
  kMsgTransportConnect = 101,
  kMsgTransportDisConnect = 102,
  kMsgTransportStatistic = 103,
  kMsgTransportEvent = 104,
  kMsgTransportReconnect = 105,
  kMsgTransportNotRecvData = 106,
  kMsgTransportSocketChange = 107,
  kMsgSignalingDisconnect = 202,
  kMsgJoinInfo = 203,
  kMsgSignalingSubResult = 221,
  kMsgSignalingPubResult = 222,
  kMsgSignalingUnsubResult = 223,
  kMsgSignalingUnpubResult = 224,
  kMsgSignalingCallback = 225,
  kMsgSignalingSubUpdateResult = 226,
  kMsgSignalingPubUpdateResult = 227,
  kMsgSignalingConfig = 228,
  kMsgSignalingClientRole = 229,
  kMsgSignalingMobilityResult = 230,
  kMsgSignalingSlbIpChange = 231,
  kMsgSignalingStatistic = 251,
  kMsgQosNotify = 301,
  kMsgQosDecodedResult = 302,
  kMsgQosHandlerLife = 303,
  kMsgQosConfig = 304,
  kMsgQosUserConfig = 305,
  kMsgQosPerfConfig = 306,
  kMsgQosUserEvent = 307,
  kMsgQosUpdateZidu = 308,
  kMsgQosNetChange = 309,
  kMsgDnsGetIp = 601,
  kMsgDnsTimeCheck = 602,
  kMsgDnsResult = 603,
  kMsgEngineResetCallBack = 801,
  kMsgByteData = 10001,
  kMsgRtp = 10002,
  kMsgRtcp = 10003,
  kMsgVideoPacket = 10004,
  kMsgAudioPacket = 10005,
  kMsgNotifySend = 10006,
  kMsgStreamSub = 10101,
  kMsgStreamPub = 10102,
  kMsgStreamSubUpdate = 10103,
  kMsgStreamPubUpdate = 10104,
  kMsgStreamUnsub = 10105,
  kMsgStreamUnpub = 10106,
  kMsgMediaCodecEvent = 10201,
  kMsgMediaStreamEvent = 10202,
  kMsgMediaStatsEvent = 10203,
};

// A message is made with new, handed to a post call, and deleted through its
// virtual destructor by whoever holds it last. Media messages may be dropped
// by a full queue or while a plugin's media posting is off.
class Msg : public InvokeBassInner {
 public:
  explicit Msg(int32_t id, bool media = false, std::string tag = "")
      : tag(std::move(tag)), id(id), media(media) {}
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;
  ~Msg() override = default;

  std::string tag;  // trace tag for the receiver's log lines
  int32_t id;
  bool media;
};

}  // namespace mirel
