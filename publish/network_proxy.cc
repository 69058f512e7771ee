/*
 * Adapts publishing of encoded audio and video to the network SDK and turns SDK callbacks into
 * calls on one application callback. Init must come first, since it creates the engine and keeps
 * the settings and URL that Publish later uses. Publish stores a stream id, SendAudio and
 * SendVideo copy their packets into SDK frames for that id, and the id goes back to -1 on Reset or
 * once an unpublish result arrives. SendVideo also collects capture-to-encoder delays, which are
 * averaged and cleared when a statistics event comes in. Selected SDK events are reported as
 * business events too.
 */
#include "publish/network_proxy.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>

#include "foundation/rtc_base/logging.h"
#include "foundation/utils/biz_event.h"
#include "realtime/qos/qos_plugin.h"
#include "realtime/sdk/common/redact_url.h"

namespace avcore {
namespace {

constexpr char kProxyTag[] = "NetworkProxy";
// Publish declares the tracks under these labels and the send methods name their track by the same
// ones, so both sides must use these constants.
constexpr char kProxyAudioLabel[] = "lynx audio";
constexpr char kProxyVideoLabel[] = "lynx video";
// Codec numbers as they appear in packet->codec. They are a different numbering from the SDK's
// kCodec values, so the send methods translate them.
constexpr uint32_t kProxyAvcoreAac = 1001;
constexpr uint32_t kProxyAvcoreH264 = 1;

// Printf-form lines, formatted only when some destination takes them.
#define PROXY_LOG(sev, ...)                                                         \
  do {                                                                              \
    if (rtc::LogMessage::Loggable(sev))                                             \
      LogPrintf(sev, kProxyTag, __FILE__, __LINE__, __VA_ARGS__);                   \
  } while (0)

// Network SDK level for the lowest severity the system logs.
int32_t ProxyNetsdkMinLevel(rtc::LoggingSeverity sev) {
  switch (sev) {
    case rtc::LS_SENSITIVE:
    case rtc::LS_VERBOSE: return mirel::kNetsdkLogDebug;
    case rtc::LS_DEBUG:
    case rtc::LS_INFO: return mirel::kNetsdkLogInfo;
    case rtc::LS_WARNING: return mirel::kNetsdkLogWarn;
    case rtc::LS_ERROR: return mirel::kNetsdkLogError;
    default: return mirel::kNetsdkLogInfo;
  }
}

// Network SDK lines as severity-only statements (no file and line prefix).
int ProxyNetsdkLogSink(void*, int32_t level, const char* text) {
  rtc::LoggingSeverity sev;
  switch (level) {
    case mirel::kNetsdkLogDebug: sev = rtc::LS_VERBOSE; break;
    case mirel::kNetsdkLogInfo: sev = rtc::LS_INFO; break;
    case mirel::kNetsdkLogWarn: sev = rtc::LS_WARNING; break;
    case mirel::kNetsdkLogError: sev = rtc::LS_ERROR; break;
    default: return 0;
  }
  if (text && rtc::LogMessage::Loggable(sev)) rtc::LogMessage(sev).stream() << text;
  return 0;
}

// The QoS plugin is installed once per process, before the first engine.
void InstallQosPluginOnce() {
  // The flag is shared by all proxies in the process. A second thread calling Init at the same
  // moment waits here until the registration has finished.
  static std::once_flag once;
  std::call_once(once, [] { mirel::RegisterQosPluginFactory(); });
}

// Built on first use and then kept for the life of the process, so the returned reference stays
// valid.
const std::map<std::string, std::string>& ProxyUserConfig() {
  static const std::map<std::string, std::string> kConfig = {
      {"heartbeat_response_timeout", "10000"},
      {"heartbeat_retransmission_interval", "2000"},
      {"trans_stats_interval", "4000"},
      {"qos_stats_interval", "4000"},
  };
  return kConfig;
}

}  // namespace

// Rewrites 4-byte big-endian unit lengths in place as 00 00 00 01 start codes, which have the same
// width, so no payload moves. With 12 bytes holding two 2-byte units, the length at 0 is 2, the
// next one is read at 0 + 2 + 4 = 6, and the walk ends at 12. The data must be length-prefixed
// from its first byte, because each position is derived from the length before it.
void LengthPrefixToStartCodes(uint8_t* data, int size) {
  if (!data || size < 5) return;
  int64_t i = 0;
  // At least five bytes must remain, a length field and one byte of payload, so the four reads
  // below stay inside the buffer.
  while (i < size - 4) {
    uint8_t* p = data + i;
    const int32_t length = static_cast<int32_t>(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 |
                                                uint32_t{p[2]} << 8 | uint32_t{p[3]});
    // A zero length, or one with the top bit set and so negative as int32_t, ends the walk. Units
    // already converted keep their start codes.
    if (length <= 0) {
      PROXY_LOG(rtc::LS_DEBUG, "read size %d size %d sliceLength %d", static_cast<int>(i), size, length);
      return;
    }
    // A unit running past the end keeps its length field.
    if (int64_t{length} + 4 <= size - i) {
      p[0] = 0;
      p[1] = 0;
      p[2] = 0;
      p[3] = 1;
    }
    // The sum is done in 64 bits because a length near INT_MAX plus 4 would overflow an int. After
    // a unit that runs past the end, i exceeds size and the loop stops.
    i += int64_t{length} + 4;
  }
}

NetworkProxy::NetworkProxy(Callback* callback)
    : net_(std::make_shared<mirel::ZenoNet>()), callback_(callback) {
  // The minimum level is read once, here. A later change of the log severity reaches the SDK only
  // when another proxy is constructed.
  mirel::ZenoNet::SetLogParam(nullptr, &ProxyNetsdkLogSink, ProxyNetsdkMinLevel(rtc::LogMessage::GetMinLogSeverity()));
}

// Leaves net_ null. Init, Uninit, Publish, UnPublish and both send methods then return -1, and
// Reset only clears the stream id.
NetworkProxy::NetworkProxy(Callback* callback, NoSdk) : callback_(callback) {}

NetworkProxy::~NetworkProxy() {
  // Stop the engine while this object can still take its callbacks.
  if (net_ && net_->engine_for_testing()) net_->Destory();
  net_.reset();
}

int NetworkProxy::Init(const NetworkProxyInitParam& param) {
  if (!net_) {
    PROXY_LOG(rtc::LS_ERROR, "Init error, net sdk is null");
    return -1;
  }
  init_url_ = param.url;
  // Kept because Publish fills its track parameters from this copy, not from arguments of its own.
  param_ = param;

  // Must stay ahead of Create, so that the plugin factory is registered when the engine is built.
  InstallQosPluginOnce();
  mirel::ZenoNetConfig config;
  // The engine calls back into this object, so it has to be stopped before the object's members go
  // away.
  config.callback = this;
  config.stream_mode = 0;
  config.user_config = ProxyUserConfig();
  const int result = net_->Create(config);

  mirel::ZenoNetUserConfig user;
  user.type = 3;
  user.client_role = 0;
  user.mode = 2;
  net_->SetUserConfig(user);

  // The object's address in decimal identifies the engine. Uninit sends the same text with the
  // close event, so the two can be paired.
  ReportNetEvent(mirel::GetNetEventTag(mirel::kNetEventEngineOpen),
                 std::to_string(reinterpret_cast<uintptr_t>(this)));
  return result;
}

int NetworkProxy::Uninit() {
  if (!net_) {
    PROXY_LOG(rtc::LS_ERROR, "Net sdk is null");
    return -1;
  }
  const int result = net_->Destory();
  ReportNetEvent(mirel::GetNetEventTag(mirel::kNetEventEngineClose),
                 std::to_string(reinterpret_cast<uintptr_t>(this)));
  return result;
}

void NetworkProxy::Reset() {
  // Cleared before the null check, so the send methods refuse frames after Reset even when there
  // is no SDK.
  stream_id_ = -1;
  if (!net_) {
    PROXY_LOG(rtc::LS_ERROR, "Net sdk is null");
    return;
  }
  net_->Reset();
}

int NetworkProxy::Publish(const std::string& url) {
  if (!net_) {
    PROXY_LOG(rtc::LS_ERROR, "Init error, net sdk is null");
    return -1;
  }
  publish_url_ = url;
  mirel::StreamParam stream;
  stream.url = url;
  stream.stream_mode = 1;
  stream.video_track_count = 1;
  stream.audio_track_count = 1;
  mirel::VideoTrackParam& video = stream.video_tracks[0];
  video.track_label = kProxyVideoLabel;
  video.codec = static_cast<int32_t>(param_.video_codec);
  video.bitrate_bps = param_.bitrate;
  video.width = static_cast<int32_t>(param_.width);
  video.height = static_cast<int32_t>(param_.height);
  video.fps = static_cast<int32_t>(param_.fps);
  video.min_bitrate_bps = 0;
  mirel::AudioTrackParam& audio = stream.audio_tracks[0];
  audio.track_label = kProxyAudioLabel;
  audio.codec = static_cast<int32_t>(param_.audio_codec);
  audio.sample_rate = static_cast<int32_t>(param_.audio_sample_rate);
  audio.aac_profile = 1;
  audio.channels = static_cast<int32_t>(param_.audio_channels);

  // The SDK logs its trace tag with every line of the stream: no token in it.
  const int id = net_->Publish(stream, mirel::RedactUrl(init_url_));
  // A negative id is stored as well, and it makes later sends and UnPublish return -1.
  stream_id_ = id;
  return id;
}

int NetworkProxy::UnPublish() {
  if (!net_) {
    PROXY_LOG(rtc::LS_ERROR, "Net sdk is null");
    return -1;
  }
  // The stored id is not cleared here. OnUnpublish does that when the SDK delivers the result.
  const int32_t id = stream_id_;
  if (id < 0) {
    PROXY_LOG(rtc::LS_ERROR, "Stream id is error, stream_id=%d", id);
    return -1;
  }
  return net_->UnPublish(id, "");
}

// A result of 0 or more also means net_ is not null. WriteFrame relies on this and dereferences
// net_ without a check of its own.
int32_t NetworkProxy::FrameStreamId() {
  if (!net_) {
    PROXY_LOG(rtc::LS_ERROR, "Net sdk is null");
    return -1;
  }
  const int32_t id = stream_id_;
  if (id < 0) PROXY_LOG(rtc::LS_ERROR, "Stream id is error, stream_id=%d", id);
  return id;
}

int NetworkProxy::SendAudio(const std::shared_ptr<AudioPacket>& packet) {
  const int32_t id = FrameStreamId();
  if (id < 0 || !packet) return -1;
  // Null data or a size of zero or less becomes 0 before the unsigned cast; -1 would otherwise
  // turn into 4294967295.
  const uint32_t size = packet->data && packet->size > 0 ? static_cast<uint32_t>(packet->size) : 0;
  auto frame = mirel::MakeRefCounted<mirel::AudioPacket>(packet->data, size);
  const int64_t ms = packet->pts;
  frame->capture_time_ms = ms;
  frame->timestamp = ms;
  frame->timestamp2 = ms;
  // In integers: 48000 x 1.021 in doubles truncates to 49007. Whole seconds
  // and the rest apart, so that a configuration packet's raw microsecond
  // stamp cannot overflow the product.
  const int64_t rate = packet->sample_rate;
  // For 1021 ms at 48000 Hz this gives 48000 + 48000 * 21 / 1000 = 49008. The cast keeps the low
  // 32 bits, so at that rate the value wraps after about 24.8 hours.
  frame->timestamp_samples =
      static_cast<uint32_t>(rate * (ms / 1000) + rate * (ms % 1000) / 1000);
  frame->codec = packet->codec == kProxyAvcoreAac ? static_cast<uint32_t>(mirel::kCodecAac) : 0u;
  return WriteFrame(id, kProxyAudioLabel, rtc::scoped_refptr<mirel::Packet>(frame));
}

// Builds one buffer in the order leading, SEI, frame, and converts it in a single pass. All parts
// that are present must therefore be length-prefixed. The conversion works on the copy, so the
// caller's data stays unchanged.
int NetworkProxy::SendVideo(const std::shared_ptr<VideoPacket>& packet, const uint8_t* sei, int sei_size,
                            const uint8_t* leading, int leading_size) {
  const int32_t id = FrameStreamId();
  if (id < 0 || !packet) return -1;
  const int64_t lead_n = leading && leading_size > 0 ? leading_size : 0;
  const int64_t sei_n = sei && sei_size > 0 ? sei_size : 0;
  const int64_t frame_n = packet->data && packet->size > 0 ? packet->size : 0;
  // Three int sizes can add up to more than an int holds, so the sum is 64-bit and is checked
  // before it is narrowed for the packet and the converter.
  const int64_t total = lead_n + sei_n + frame_n;
  if (total > INT_MAX) return -1;

  auto frame = mirel::MakeRefCounted<mirel::VideoPacket>(static_cast<uint32_t>(total));
  uint8_t* out = frame->buffer->data();
  // The size tests also keep a null source pointer away from memcpy.
  if (lead_n) std::memcpy(out, leading, lead_n);
  if (sei_n) std::memcpy(out + lead_n, sei, sei_n);
  if (frame_n) std::memcpy(out + lead_n + sei_n, packet->data, frame_n);

  // Packets of other types, key frames included, get no timing here and add no delay sample.
  if (packet->frame_type == kPacketVideoFrame) {
    int64_t capture = 0;
    if (packet->pts_ms > 0) {
      capture = packet->pts_ms;
    } else if (packet->render_begin_ms > 0) {
      capture = packet->render_begin_ms;
    }
    const int64_t encode_in = packet->encode_input_ms > 0 ? packet->encode_input_ms : 0;
    const int64_t encode_out = packet->output_ms > 0 ? packet->output_ms : 0;
    frame->capture_time_ms = capture;
    frame->encode_start_ms = encode_in;
    frame->encode_end_ms = encode_out;
    // Zero stands for an unknown time, so both ends must be known. A capture at 1000 and encoder
    // input at 1012 add a sample of 12 ms.
    if (capture != 0 && encode_in != 0) AddCaptureDelay(encode_in - capture);
  }

  LengthPrefixToStartCodes(out, static_cast<int>(total));

  // Scales milliseconds to the 90 kHz RTP video clock: a pts of 40 becomes 3600. This is the pts
  // field, not the pts_ms used for the capture time above.
  frame->timestamp = packet->pts * 90;
  frame->timestamp2 = packet->pts * 90;
  frame->width = packet->width;
  frame->height = packet->height;
  // Any codec number other than kProxyAvcoreH264 is sent as HEVC.
  frame->codec = packet->codec == kProxyAvcoreH264 ? mirel::kCodecH264 : mirel::kCodecHevc;
  frame->frame_type = packet->frame_type == kPacketVideoKeyFrame ? mirel::VideoPacket::kKeyFrame : 0;
  return WriteFrame(id, kProxyVideoLabel, rtc::scoped_refptr<mirel::Packet>(frame));
}

void NetworkProxy::OnSubscribe(const mirel::StreamSubResult&, int) {}
void NetworkProxy::OnSubscribeUpdate(const mirel::StreamSubUpdateResult&, int) {}
void NetworkProxy::OnUnsubscribe(const mirel::StreamUnsubResult&, int) {}
void NetworkProxy::OnPublishUpdate(const mirel::StreamPubUpdateResult&, int) {}
void NetworkProxy::OnMobility(const mirel::MobilityResult&) {}

void NetworkProxy::OnPublish(const mirel::StreamPubResult& result, int code) {
  if (!callback_) return;
  if (code == 0) {
    callback_->OnConnectSuccess(result.param.trace_id);
    const int32_t last = stream_id_;
    if (result.param.stream_id != last) {
      PROXY_LOG(rtc::LS_ERROR, "Stream id is error, last stream_id=%d, OnPublish result stream_id=%d", last,
                result.param.stream_id);
      // The id in the SDK's result wins. If Publish returned 7 and the result says 8, later frames
      // go to 8.
      stream_id_ = result.param.stream_id;
    }
  } else {
    callback_->OnPublishFailed(code);
  }
  ReportNetEvent(mirel::GetNetEventTag(mirel::kNetEventPublish), mirel::FormatPublishResultParam(result, code));
}

void NetworkProxy::OnUnpublish(const mirel::StreamUnpubResult& result, int code) {
  stream_id_ = -1;
  ReportNetEvent(mirel::GetNetEventTag(mirel::kNetEventUnPublish), mirel::FormatUnpublishResultParam(result, code));
}

// A failed cast only leaves the switch, so such an event can still be reported below. Without a
// callback nothing is handled or reported, and the delay samples stay in place.
void NetworkProxy::OnMediaEvents(const mirel::NetEventBase& event) {
  if (!callback_) return;
  switch (event.evt) {
    case mirel::kNetEventVideoEncStatusStrategy: {
      const auto* e = dynamic_cast<const mirel::VideoEncodingStatusStrategy*>(&event);
      if (!e) break;
      RTC_LOG(LS_INFO) << "OnMediaEvents, event type VideoEncodingStatusStrategy, bitrate=" << e->bitrate;
      callback_->OnBitrateUpdate(static_cast<int>(e->bitrate));
      break;
    }
    case mirel::kNetEventVideoEncEventStrategy: {
      const auto* e = dynamic_cast<const mirel::VideoEncodingEventStrategy*>(&event);
      if (!e) break;
      RTC_LOG(LS_INFO) << "OnMediaEvents, event type VideoEncodingEventStrategy, ssrc=" << e->ssrc
                       << ", drop_frame=" << static_cast<int>(e->drop_frame)
                       << ", key_frame=" << static_cast<int>(e->key_frame) << ", ltr=" << e->ltr;
      if (e->key_frame == 1) callback_->OnRequestIdr();
      break;
    }
    case mirel::kNetEventFirstAudioRtpPub:
      RTC_LOG(LS_INFO) << "OnMediaEvents, event type KNetEventFirstAudioRtpPub";
      break;
    case mirel::kNetEventFirstVideoRtpPub:
      RTC_LOG(LS_INFO) << "OnMediaEvents, event type KNetEventFirstVideoRtpPub";
      break;
    case mirel::kNetEventFirstVideoFramePub:
      RTC_LOG(LS_INFO) << "OnMediaEvents, event type KNetEventFirstVideoFramePub";
      break;
    case mirel::kNetEventFirstAudioFramePub:
      RTC_LOG(LS_INFO) << "OnMediaEvents, event type KNetEventFirstAudioFramePub";
      break;
    case mirel::kNetEventIpSwitch:
    case mirel::kNetEventReliableNotice:
    case mirel::kNetEventConnectBroken:
      callback_->OnConnectionLost(event.evt);
      break;
    case mirel::kNetEventStats: {
      const auto* e = dynamic_cast<const mirel::NetStats*>(&event);
      if (!e) break;
      // Taking the delay also clears it, so each statistics event covers just the frames since the
      // previous one. A second call here would split the samples.
      callback_->OnGetNetworkStats(*e, TakeCaptureDelay());
      break;
    }
    case mirel::kNetEventHeartbeatRecovered:
      callback_->OnRecoveredConnection();
      break;
    case mirel::kNetEventDnsFailed:
      callback_->OnConnectionFatal();
      break;
    default:
      RTC_LOG(LS_ERROR) << "OnMediaEvents, ssrc=" << event.ssrc << ", event is error event=" << event.evt;
      break;
  }

  // The set is filled on the first event, and being empty is what marks it as not yet built.
  // Encoder event strategies, reliable notices and heartbeat recovery are handled above but are
  // not in it, so they produce no business event.
  if (reported_events_.empty()) {
    reported_events_ = {mirel::kNetEventVideoEncStatusStrategy, mirel::kNetEventFirstAudioRtpPub,
                        mirel::kNetEventFirstVideoRtpPub,       mirel::kNetEventFirstVideoFramePub,
                        mirel::kNetEventFirstAudioFramePub,     mirel::kNetEventIpSwitch,
                        mirel::kNetEventConnected,              mirel::kNetEventConnectBroken,
                        mirel::kNetEventStats,                  mirel::kNetEventDnsFailed};
    RTC_LOG(LS_INFO) << "create hasher, size=" << reported_events_.size();
  }
  if (reported_events_.count(event.evt) != 0) {
    ReportNetEvent(mirel::GetNetEventTag(static_cast<uint32_t>(event.evt)), event.ToString());
  }
}

int32_t NetworkProxy::stream_id() const { return stream_id_; }

int NetworkProxy::WriteFrame(int32_t stream_id, const std::string& track_label,
                             const rtc::scoped_refptr<mirel::Packet>& frame) {
  return net_->WriteFrame(stream_id, track_label, frame);
}

void NetworkProxy::ReportNetEvent(const std::string& name, const std::string& text) {
  if (name.empty()) return;
  ReportBizEvent(1, name, {{"netsdk", text}});
}

void NetworkProxy::AddCaptureDelay(int64_t delay_ms) {
  // A frame whose encoder input precedes its capture says nothing of the delay.
  if (delay_ms < 0) return;
  // Sum and count must change together, or TakeCaptureDelay could divide a sum by a count that
  // does not belong to it.
  std::lock_guard<std::mutex> lock(delay_mu_);
  delay_sum_ms_ += static_cast<uint64_t>(delay_ms);
  ++delay_count_;
}

// Returns the mean delay in whole milliseconds and starts a new period. Samples of 10, 12 and 17
// give 39 / 3 = 13.
int NetworkProxy::TakeCaptureDelay() {
  uint64_t sum;
  uint32_t count;
  {
    std::lock_guard<std::mutex> lock(delay_mu_);
    sum = delay_sum_ms_;
    count = delay_count_;
    delay_sum_ms_ = 0;
    delay_count_ = 0;
  }
  // With no samples the divisor becomes 1 and the result is 0. The limit is applied in 64 bits,
  // before the cast to int.
  return static_cast<int>(std::min<uint64_t>(sum / (count == 0 ? 1 : count), INT_MAX));
}

}  // namespace avcore

#undef PROXY_LOG
