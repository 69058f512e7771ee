/*
 * Dispatches each incoming message by its id to the adapter held in qos_, and wraps what the
 * adapter calls back with in new messages for other plugins. OnHandlerLife makes and replaces the
 * adapter, so a start message has to come before configuration, streams and packets. Without an
 * adapter, configuration and user events are logged and dropped, not kept for a later start, while
 * stream and media messages are dropped silently. Outgoing media packets, RTP/RTCP bytes and
 * notifications each go to their own stored address; events and statistics go to the linked
 * plugins.
 */
#include "realtime/qos/qos_plugin.h"

#include <utility>

#include "realtime/sdk/common/netsdk_logger.h"

namespace mirel {

// Makes no adapter yet: the configuration and the maker are kept, and each start message calls the
// maker again with the same values.
QosPlugin::QosPlugin(const ConfigMap& user_config, int32_t engine_config_value, AdapterMaker maker)
    : user_config_(user_config), engine_config_value_(engine_config_value), maker_(std::move(maker)) {
  SetName("QosPlugin");
}

// The explicit reset matters because qos_ is declared before the addresses: members are destroyed
// in reverse order, so without it the addresses would be gone while the adapter was still
// stopping.
QosPlugin::~QosPlugin() {
  // The adapter goes first: its engine may still call back while it stops,
  // and the callbacks read the addresses below.
  qos_.reset();
}

// The address is stored here and not passed to the adapter, so it outlives adapter restarts and a
// change applies from the next packet callback.
void QosPlugin::SetMediaDataProcessor(const PluginAddr& addr) {
  media_processor_ = addr;
  NETSDK_LOGD("", "this plug=%s, media process plug=%s", this->addr().name.c_str(), addr.name.c_str());
}

void QosPlugin::SetBufferDataProcessor(const PluginAddr& addr) {
  buffer_processor_ = addr;
  NETSDK_LOGD("", "this plug=%s, buffer process plug=%s", this->addr().name.c_str(),
              addr.name.c_str());
}

void QosPlugin::SetSignalingProcessor(const PluginAddr& addr) {
  signaling_processor_ = addr;
  NETSDK_LOGD("", "this plug=%s, signaling plug=%s", this->addr().name.c_str(), addr.name.c_str());
}

// The id alone decides which type the message is cast to, with no runtime check, so a sender must
// pair each id with its own message class. The message is not deleted here; it stays with the
// caller.
void QosPlugin::OnProcessMsg(Msg* msg) {
  if (!msg) {
    NETSDK_LOGW("", "invalid msg");
    return;
  }
  const std::string trace = msg->tag;
  // Read once before the switch. The handler-life case destroys or replaces the adapter, so
  // nothing after OnHandlerLife may use this pointer.
  QosInterface* const qos = qos_.get();
  switch (msg->id) {
    case kMsgPluginReset:
      NETSDK_LOGI(trace.c_str(), "qos plugin reset, handler=%p", static_cast<void*>(qos));
      if (qos) qos->Reset();
      break;
    case kMsgQosNotify: {
      auto* m = static_cast<QosNotifyMsg*>(msg);
      NETSDK_LOGD(trace.c_str(), "notify :qos notify packet %p", static_cast<void*>(m->param.get()));
      if (qos) qos->OnReceivedNotify(m->param);
      break;
    }
    case kMsgQosDecodedResult: {
      auto* m = static_cast<QosDecodedResultMsg*>(msg);
      // The result is moved out, leaving the message without it; with no adapter it stays in the
      // message and goes when the message does.
      if (qos) qos->AddVideoDecodedResult(m->ssrc, std::move(m->result));
      break;
    }
    case kMsgQosHandlerLife:
      OnHandlerLife(*static_cast<QosHandlerLifeMsg*>(msg));
      break;
    case kMsgQosConfig: {
      const QosConfig& config = static_cast<QosConfigMsg*>(msg)->config;
      if (qos) {
        NETSDK_LOGI(trace.c_str(), "qos config, qos=%p, rtp size=%d, time=%lld", static_cast<void*>(qos),
                    config.rtp_packet_buffer_size,
                    static_cast<long long>(config.rtp_packet_buffer_time));
        // The pointer leads into the message, so it is good only while the message lives.
        qos->SetQosConfig(&config);
      } else {
        NETSDK_LOGE(trace.c_str(), "qos config ignored, rtp size=%d, time=%lld",
                    config.rtp_packet_buffer_size,
                    static_cast<long long>(config.rtp_packet_buffer_time));
      }
      break;
    }
    case kMsgQosUserConfig: {
      const ZenoNetUserConfig& config = static_cast<QosUserConfigMsg*>(msg)->config;
      if (qos) {
        NETSDK_LOGI(trace.c_str(), "qos user config, type=%d", static_cast<int>(config.type));
        qos->SetUserConfig(config);
      } else {
        NETSDK_LOGE(trace.c_str(), "qos audio user config ignored");
      }
      break;
    }
    case kMsgQosPerfConfig:
      if (qos) {
        qos->SetPerfConfig(static_cast<QosPerfConfigMsg*>(msg)->value);
      } else {
        NETSDK_LOGE(trace.c_str(), "qos Perf config ignored");
      }
      break;
    case kMsgQosUserEvent: {
      auto* m = static_cast<QosUserEventMsg*>(msg);
      if (qos) {
        NETSDK_LOGI(trace.c_str(), "qos user event type=%d", m->type);
        qos->OnUserEvent(m->type, m->argument);
      } else {
        NETSDK_LOGE(trace.c_str(), "qos event ignored");
      }
      break;
    }
    case kMsgQosUpdateZidu:
      if (qos) {
        qos->UpdateZidu(static_cast<QosUpdateZiduMsg*>(msg)->config);
      } else {
        NETSDK_LOGE(trace.c_str(), "qos update zidu ignored");
      }
      break;
    case kMsgRtp: {
      const rtc::scoped_refptr<RtpPacket> packet = static_cast<RtpMsg*>(msg)->packet;
      if (packet && qos) qos->AddRtp(packet);
      break;
    }
    case kMsgRtcp: {
      // Nothing to read without bytes.
      avbase::Buffer* buffer = static_cast<RtcpMsg*>(msg)->buffer.get();
      if (buffer && qos) qos->AddRtcp(buffer);
      break;
    }
    case kMsgVideoPacket: {
      auto* m = static_cast<VideoPacketMsg*>(msg);
      if (!qos) break;
      const rtc::scoped_refptr<VideoPacket> packet = m->packet;
      // An SSRC of 0 means "not given", and the track is then found by stream id and label. The
      // test is for nonzero, not positive, because the SSRC travels as a signed value: 0x80000001
      // arrives as -2147483647 and the cast restores it.
      if (m->ssrc != 0) {
        qos->AddVideoPacket(packet, static_cast<uint32_t>(m->ssrc));
      } else {
        qos->AddVideoPacket(packet, static_cast<int32_t>(m->stream_id), m->track_label);
      }
      break;
    }
    case kMsgAudioPacket: {
      auto* m = static_cast<AudioPacketMsg*>(msg);
      if (!qos) break;
      const rtc::scoped_refptr<AudioPacket> packet = m->packet;
      if (m->ssrc != 0) {
        qos->AddAudioPacket(packet, static_cast<uint32_t>(m->ssrc));
      } else {
        qos->AddAudioPacket(packet, static_cast<int32_t>(m->stream_id), m->track_label);
      }
      break;
    }
    case kMsgStreamSub:
      if (qos) qos->AddReceiveStream(*static_cast<StreamMsgBase*>(msg), trace);
      break;
    case kMsgStreamPub:
      if (qos) qos->AddSendStream(*static_cast<StreamMsgBase*>(msg), trace);
      break;
    case kMsgStreamSubUpdate:
      if (qos) qos->UpdateReceiveStream(*static_cast<StreamMsgBase*>(msg), trace);
      break;
    case kMsgStreamPubUpdate:
      if (qos) qos->UpdateSendStream(*static_cast<StreamMsgBase*>(msg), trace);
      break;
    case kMsgStreamUnsub:
      // Removal goes by URL alone, unlike packets, which are routed by SSRC or by stream id and
      // label.
      if (qos) qos->RemoveReceiveStream(static_cast<UrlMsgBase*>(msg)->url, trace);
      break;
    case kMsgStreamUnpub:
      if (qos) qos->RemoveSendStream(static_cast<UrlMsgBase*>(msg)->url, trace);
      break;
    default:
      break;
  }
}

// Any handler-life message ends the current adapter, even one with the start flag. A start while
// running is therefore a restart: the new adapter is given only what this method sets, and
// configuration and streams have to be sent again.
void QosPlugin::OnHandlerLife(const QosHandlerLifeMsg& msg) {
  const char* trace = msg.tag.c_str();
  NETSDK_LOGI(trace, "qos handler, prev qos=%p, start=%d, audio factory=%p, audio mode=%d, video mode=%d",
              static_cast<void*>(qos_.get()), msg.start, msg.audio_factory, msg.audio_mode,
              msg.video_mode);
  if (qos_) {
    // The factory came as a raw pointer in an earlier message and is not owned here, so the old
    // adapter is told to drop it before being destroyed.
    qos_->SetAudioDecoderFactory(nullptr);
    qos_->SetMediaReadMode(1, 1);
    qos_.reset();
  }
  if (msg.start == 0) return;
  if (maker_) qos_ = maker_(user_config_, engine_config_value_);
  NETSDK_LOGI(trace, "qos handler, cur qos=%p", static_cast<void*>(qos_.get()));
  // Reached with null when there is no maker or the maker returned nothing; the plugin then
  // carries on as if stopped.
  if (!qos_) return;
  // Set before the other two calls so that callbacks already have a receiver. The adapter gets a
  // plain pointer to this plugin, which is why the destructor ends the adapter first.
  qos_->SetCallback(this);
  qos_->SetAudioDecoderFactory(static_cast<QosAudioDecoderFactory*>(msg.audio_factory));
  qos_->SetMediaReadMode(msg.audio_mode, msg.video_mode);
}

void QosPlugin::OnTime() {
  if (qos_) qos_->Process();
}

// ---- callbacks: each message belongs to the posting call ----

void QosPlugin::OnAudioEncodingStrategy(std::unique_ptr<AudioEncodingStrategy> event) {
  // Ownership of the event passes into the message. No address is named, so the stored processor
  // addresses play no part in where it goes.
  PostMsgToLinked(new MediaCodecEventMsg(std::move(event)), true);
}

void QosPlugin::OnVideoEncodingStatusStrategy(std::unique_ptr<VideoEncodingStatusStrategy> event) {
  PostMsgToLinked(new MediaCodecEventMsg(std::move(event)), true);
}

void QosPlugin::OnVideoEncodingEventStrategy(std::unique_ptr<VideoEncodingEventStrategy> event) {
  PostMsgToLinked(new MediaCodecEventMsg(std::move(event)), true);
}

void QosPlugin::OnSendAudioPacket(const rtc::scoped_refptr<AudioPacket>& packet, uint32_t ssrc,
                                  int32_t stream_id, const std::string& track_label) {
  NETSDK_LOGD("", "qos call back send audio packet.");
  // The casts change only signedness, so a receiver that casts the SSRC back to unsigned gets the
  // same 32 bits.
  PostMsg(new AudioPacketMsg(static_cast<uint32_t>(stream_id), track_label, packet.get(),
                             static_cast<int32_t>(ssrc), 0),
          media_processor_);
}

void QosPlugin::OnSendVideoPacket(const rtc::scoped_refptr<VideoPacket>& packet, uint32_t ssrc,
                                  int32_t stream_id, const std::string& track_label) {
  PostMsg(new VideoPacketMsg(static_cast<uint32_t>(stream_id), track_label, packet.get(),
                             static_cast<int32_t>(ssrc), 0),
          media_processor_);
}

namespace {

// The message takes a reference of its own; the caller's reference, handed
// over with the call, is dropped here.
ByteDataMsg* QosPluginByteData(avbase::Buffer* buffer, bool rtcp) {
  auto* msg = new ByteDataMsg(buffer);
  // RTP and RTCP leave for the same address in the same message type, and this flag is what tells
  // them apart.
  msg->rtcp = rtcp ? 1 : 0;
  // Must follow the construction above: if the caller held the last reference, releasing first
  // would free the buffer before the message had taken its own.
  buffer->Release();
  return msg;
}

}  // namespace

// For a non-null buffer the caller's reference is used up whatever the result, so a caller must
// not release it again on false. True means the message was posted, not that the bytes were sent.
bool QosPlugin::OnSendRtcp(avbase::Buffer* buffer) {
  if (!buffer) return false;
  return PostMsg(QosPluginByteData(buffer, true), buffer_processor_) == 0;
}

bool QosPlugin::OnSendRtp(avbase::Buffer* buffer) {
  if (!buffer) return false;
  return PostMsg(QosPluginByteData(buffer, false), buffer_processor_) == 0;
}

void QosPlugin::OnQosEvent(std::unique_ptr<AVFirstEvent> event) {
  PostMsgToLinked(new MediaStreamEventMsg(std::move(event)), true);
}

void QosPlugin::OnNotifySend(const rtc::scoped_refptr<QosMsgParamBase>& param) {
  PostMsg(new NotifySendMsg(param.get()), signaling_processor_);
}

void QosPlugin::OnMediaStats(std::unique_ptr<NetStats> stats) {
  PostMsgToLinked(new MediaStatsEventMsg(std::move(stats)), true);
}

// The mode is carried unsigned: -1 would travel as 4294967295 and needs a cast back to read as -1.
void QosPlugin::OnNetChange(int32_t mode) {
  PostMsgToLinked(new QosNetChangeMsg(static_cast<uint32_t>(mode)), true);
}

}  // namespace mirel
