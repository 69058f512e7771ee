// The engine's publish flow: checks, server choice, requests and results.
#include "realtime/dns/dns_interface.h"
#include "realtime/dns/dns_plugin.h"
#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/redact_url.h"
#include "realtime/sdk/engine/netsdk_engine.h"
#include "realtime/signaling/signaling_contents.h"
#include "realtime/signaling/signaling_plugin.h"

namespace mirel {
namespace {

// Turns publish calls into stream records and messages for the DNS, transport, signaling and QoS
// plugins, and turns their answers into state changes and callbacks. A publish is checked,
// registered, then either sent over the current server choice or left waiting until a DNS result
// arrives. Signaling answers are matched to their stream by URL, accepted only in the expected
// stream status, passed on to QoS and then reported to the application. The mutex mu_ guards the
// engine state and configuration, and is released before callbacks run. The first result 8 can
// make the engine reset, switch transport type and send its streams again.
constexpr char kEng[] = "[n_eng]";

bool IsOneOf(int32_t v, std::initializer_list<int32_t> list) {
  for (int32_t x : list)
    if (v == x) return true;
  return false;
}

// The requested entries the answer can hold: a type without a URI (type 10
// in lynx mode) is never granted back, so checking it would fail every
// publish. The pairs sent to the server are left as they are.
std::vector<RtpHeaderExtensionPair> Answerable(const std::vector<RtpHeaderExtensionPair>& request) {
  std::vector<RtpHeaderExtensionPair> out;
  for (const RtpHeaderExtensionPair& p : request)
    if (RtpHeaderExtensionUri(p.type) != nullptr) out.push_back(p);
  return out;
}

// A template because the publish and subscribe messages are separate types that share these four
// fields. Fields that differ, such as the header extension request, are left to the caller.
template <class Msg>
void FillRequest(Msg* m, const StreamInfoRef& info, const std::string& tag) {
  m->tag = tag;
  m->param = info->param;
  m->stream_id = info->param.stream_id;
  m->stream_mode = info->param.stream_mode;
}

}  // namespace

// Returns the local stream id, or -1 when the engine is off or the stream is refused. An id means
// the stream was registered, not that the server accepted it: the request may still be waiting for
// DNS, and the outcome arrives later through the callback in OnPublish.
int32_t NetsdkEngine::Publish(const StreamParam& param, const std::string& tag) {
  // The test relies on the numeric order of the states: everything below kStarted counts as off,
  // while the resolving and connected states must compare as higher.
  if (int32_t s = state(); s < kStarted) {
    NETSDK_LOGE(kEng, "Engine is off working, state=%d", static_cast<int>(s));
    return -1;
  }
  if (!VerifyPubStreamConfig(param, tag, false)) {
    NETSDK_LOGE(tag.c_str(), "pub fail due to pub config");
    return -1;
  }
  // The lookup URL is stripped of its private parameters, while the description is passed along as
  // the caller gave it. Connecting later uses the record's full_url, and matching answers uses the
  // URL in the description.
  StreamInfoRef info =
      streams_.GenStreamInfoRef(lynx_flag_, kServicePublish, StripUrlPrivateParams(param.url), param, tag);
  if (!info) {
    NETSDK_LOGE(tag.c_str(), "fail to publish stream=%s", RedactUrl(param.url).c_str());
    return -1;
  }
  NETSDK_LOGI(tag.c_str(), "[n_eng][inf][pub][inv:%s] param: %s", tag.c_str(), info->param.ToString().c_str());
  // Read under the lock: the publish result rewrites the description on the
  // engine's thread as soon as the request is out.
  int32_t stream_id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ConnectAndPublish(info, tag);
    stream_id = info->param.stream_id;
  }
  return stream_id;
}

// Checks the counts first, then each track, and stops at the first bad value. With allow_no_tracks
// set, zero audio and zero video tracks pass; a negative or too large count is refused either way.
bool NetsdkEngine::VerifyPubStreamConfig(const StreamParam& param, const std::string& tag, bool allow_no_tracks) {
  const char* t = tag.c_str();
  const int32_t audio = param.audio_track_count;
  const int32_t video = param.video_track_count;
  // This must come before the loops below, which use the counts as limits when indexing the track
  // arrays.
  if (param.url.empty() || audio < 0 || audio > kMaxTracks || video < 0 || video > kMaxTracks) {
    // The counts are logged as unsigned, so a count of -1 shows up as 4294967295.
    NETSDK_LOGE(t, "invalid param, audio count=%u, video count=%u, url=%s", static_cast<unsigned>(audio),
                static_cast<unsigned>(video), RedactUrl(param.url).c_str());
    return false;
  }
  if (audio == 0 && video == 0 && !allow_no_tracks) {
    NETSDK_LOGE(t, "no track, audio count=%u, video count=%u", static_cast<unsigned>(audio),
                static_cast<unsigned>(video));
    return false;
  }
  for (int i = 0; i < video; ++i) {
    const VideoTrackParam& v = param.video_tracks[i];
    // A video track must carry type 2 and an audio track type 1, so an entry placed in the wrong
    // list is refused even if its other values are fine.
    if (v.type != 2 || !IsOneOf(v.codec, {kCodecH264, kCodecHevc}) || v.bitrate_bps == 0) {
      NETSDK_LOGE(t, "invalid video param, i=%d, type=%d, codec=%d, bps=%u", i, v.type, v.codec, v.bitrate_bps);
      return false;
    }
  }
  for (int i = 0; i < audio; ++i) {
    const AudioTrackParam& a = param.audio_tracks[i];
    if (a.type != 1 || !IsOneOf(a.codec, {kCodecOpus, kCodecG722, kCodecAac, kCodecPcm}) ||
        (a.channels != 1 && a.channels != 2) || a.bitrate_bps == 0) {
      NETSDK_LOGE(t, "invalid audio param, i=%d, type=%d, codec=%d, channel=%d, bps=%u", i, a.type, a.codec,
                  a.channels, a.bitrate_bps);
      return false;
    }
    // The same rates are accepted for every audio codec. Opus at 44100 passes here, while 11025
    // fails whatever the codec is.
    if (!IsOneOf(a.sample_rate, {8000, 16000, 22050, 24000, 32000, 44100, 48000})) {
      NETSDK_LOGE(t, "invalid audio param, i=%d, sample_rate_=%d", i, a.sample_rate);
      return false;
    }
    // The profile matters for AAC only. AAC with profile 2 is refused, but Opus with profile 2
    // passes because the field is not looked at.
    if (a.codec == kCodecAac && !IsOneOf(a.aac_profile, {1, 4, 28})) {
      NETSDK_LOGE(t, "invalid audio aac param, i=%d, profile_=%d", i, a.aac_profile);
      return false;
    }
  }
  return true;
}

// The caller must hold mu_, as Publish and Degrade do. This reads and writes state_ directly and
// must not lock the mutex itself, since std::mutex is not recursive. While state_ is kResolving
// nothing is sent: the stream keeps its status, and OnDnsResult picks it up if that is
// kStreamCreated or kStreamDnsFailed.
void NetsdkEngine::ConnectAndPublish(const StreamInfoRef& info, const std::string& tag) {
  const bool publish = info->service == kServicePublish;
  if (state_ == kStarted) {
    // When a server list can be prepared, DNS is skipped and the first stream goes out at once.
    // Otherwise the lookup decides the address, and the stream is sent from OnDnsResult.
    if (PrepareServerList(info->full_url, server_ip_, server_port_, &servers_)) {
      std::string ip;
      uint32_t port = 0;
      GetServer(&servers_, &ip, &port, false);
      // Join information goes to signaling only when lynx_flag_ is 0, and ahead of both the
      // connect and the stream request.
      if (lynx_flag_ == 0) SendJoinInfo2Signaling(info->full_url, ip);
      TransPortConnectRequest(info->full_url, ip, port, tag);
      // kConnected means that a server was chosen and a connect was requested, not that the
      // transport confirmed it. Later streams then take the branch below and do not connect again.
      state_ = kConnected;
      publish ? PublishStream(info, tag) : SubscribeStream(info, tag);
    } else {
      // The state changes after the request is posted, yet a quick answer is not lost: OnDnsResult
      // needs mu_, which the caller holds, so it cannot test the state before kResolving is set.
      DnsRequest(info->param.url, tag);
      state_ = kResolving;
    }
  } else if (state_ == kConnected) {
    if (publish) {
      NETSDK_LOGI(tag.c_str(), "pub use previous dns results");
      PublishStream(info, tag);
    } else {
      NETSDK_LOGI(tag.c_str(), "[n_eng][sub][inv:%s]sub use previous dns results", tag.c_str());
      SubscribeStream(info, tag);
    }
  }
}

void NetsdkEngine::DnsRequest(const std::string& url, const std::string& tag) {
  NETSDK_LOGI(tag.c_str(), "[n_eng]DnsRequest url %s", RedactUrl(url).c_str());
  auto* m = new DnsGetIpMsg;
  m->tag = tag;
  m->url = url;
  m->timeout_ms = kDnsTimeoutMs;
  PostMsg(m, dns_->addr());
}

// Posts the connect request for one server address. With transport type 1 and a nonzero
// ws_default_port, that port replaces the given one: port 443 with a default of 8080 connects to
// 8080. With any other type, or a default of 0, the given port is used.
void NetsdkEngine::TransPortConnectRequest(const std::string& url, const std::string& ip, uint32_t port,
                                           const std::string& tag) {
  NETSDK_LOGI(tag.c_str(), "TransPortConnectRequest ip %s port %d", ip.c_str(), static_cast<int>(port));
  uint32_t connect_port = port;
  if (config_.transport_type == 1 && config_.trans.ws_default_port != 0) {
    connect_port = static_cast<uint32_t>(config_.trans.ws_default_port);
    NETSDK_LOGI(tag.c_str(), "TransPortConnectRequest ip %s port %d", ip.c_str(), static_cast<int>(connect_port));
  }
  auto* m = new TransportConnectMsg;
  m->tag = tag;
  m->server_ip = ip;
  m->port = connect_port;
  m->url = url;
  m->transport_type = config_.transport_type;
  m->config = config_.trans;
  // The address is remembered only if the message was posted, so a failed post leaves the previous
  // values in place. The port kept is the caller's, before any replacement by ws_default_port.
  if (PostMsg(m, transport_->addr()) == 0) {
    last_connect_ip_ = ip;
    last_connect_port_ = port;
  } else {
    NETSDK_LOGE(tag.c_str(), "post TransportConnectMsg msg failed");
  }
}

void NetsdkEngine::SendJoinInfo2Signaling(const std::string& url, const std::string& ip) {
  NETSDK_LOGI(kEng, "send join info, url=%s, ip=%s", RedactUrl(url).c_str(), ip.c_str());
  // The join data stays in the member, and the message is built from it. Only the URL and server
  // address are renewed here; the other fields keep what they held before.
  join_.url = url;
  join_.server_ip = ip;
  if (PostMsg(new JoinInfoMsg(join_), signaling_->addr()) != 0) NETSDK_LOGE(kEng, "post JoinInfoMsg failed");
}

int NetsdkEngine::PublishStream(const StreamInfoRef& info, const std::string& tag) {
  // The status must change before the message is posted. OnPublish drops a result whose stream is
  // not in kStreamRequested, so the other order could lose a fast answer.
  info->SetStatus(kStreamRequested);
  auto* m = new StreamPubMsg;
  FillRequest(m, info, tag);
  // With any flag other than 0 or 1 the request is still sent, only without audio extension pairs
  // and with a warning in the log.
  if (lynx_flag_ == 0 || lynx_flag_ == 1) {
    m->audio_ext_request = RequestHeaderExtensionPairs(lynx_flag_, kServicePublish);
  } else {
    NETSDK_LOGW(tag.c_str(), "invalid stream_mode=%d", lynx_flag_);
  }
  if (PostMsg(m, signaling_->addr()) != 0) {
    NETSDK_LOGE(tag.c_str(), "post StreamPubMsg msg failed");
    return -1;
  }
  return 0;
}

int NetsdkEngine::SubscribeStream(const StreamInfoRef& info, const std::string& tag) {
  info->SetStatus(kStreamRequested);
  auto* m = new StreamSubMsg;
  FillRequest(m, info, tag);
  // The pairs are asked for with mode 0 whatever lynx_flag_ holds, unlike in PublishStream.
  m->audio_ext_request = RequestHeaderExtensionPairs(0, kServiceSubscribe);
  NETSDK_LOGI(tag.c_str(), "[n_eng][sub][inv:%s] rtp ext count %d ,StreamParam={%s}", tag.c_str(), 3,
              info->param.ToString().c_str());
  if (PostMsg(m, signaling_->addr()) != 0) {
    NETSDK_LOGE(tag.c_str(), "post StreamSubMsg msg failed");
    return -1;
  }
  return 0;
}

// Ends the resolving phase. On success it connects and then sends the waiting streams; on failure
// it marks them and raises a single event for the lookup. A result that arrives when the engine is
// not resolving, for example after Degrade moved it back to kStarted, is ignored.
void NetsdkEngine::OnDnsResult(DnsResultMsg* msg) {
  const char* t = msg->tag.c_str();
  uint32_t new_status;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != kResolving) {
      NETSDK_LOGI(t, "engine state[%d] change ,ignore dnsResult msg", static_cast<int>(state_));
      return;
    }
    // "Busy" answers a request made while a lookup was pending: that lookup's
    // answer or time-out decides.
    if (msg->code == kDnsBusy) {
      NETSDK_LOGI(t, "dns busy, waiting for the pending lookup");
      return;
    }
    if (msg->code != kDnsResolved) {
      // Going back to kStarted lets the next Publish start a new server choice. If the engine
      // stayed in kResolving, new streams would be held for an answer that had already come.
      state_ = kStarted;
      NETSDK_LOGE(t, "DnsFail, code=%d, url=%s", static_cast<int>(msg->code), RedactUrl(msg->url).c_str());
      new_status = kStreamDnsFailed;
    } else {
      NETSDK_LOGI(t, "on dns success, sfu ip=%s, url=%s", msg->ip.c_str(), RedactUrl(msg->url).c_str());
      state_ = kConnected;
      // The DNS answer supplies an address but no port here, so the default server port is used.
      // The connect is posted before the loop below sends any stream request.
      TransPortConnectRequest(msg->url, msg->ip, kDefaultServerPort, msg->tag);
      new_status = kStreamRequested;
    }
  }
  std::vector<StreamInfoRef> waiting;
  // Streams that failed an earlier lookup are collected too. If stream 0 fails DNS and a later
  // publish of stream 1 resolves, both are requested now.
  streams_.GetStreamsByStatus({kStreamCreated, kStreamDnsFailed}, &waiting);
  for (const StreamInfoRef& info : waiting) {
    if (new_status == kStreamRequested) {
      const std::string& tag = info->trace_tag;
      if (info->service == kServicePublish) {
        NETSDK_LOGI(tag.c_str(), "On dns success, PublishStream id=%d, url=%s", info->param.stream_id,
                    RedactUrl(info->param.url).c_str());
        PublishStream(info, tag);
      } else if (info->service == kServiceSubscribe) {
        NETSDK_LOGI(tag.c_str(), "On dns success, SubscribeStream id=%d, url=%s", info->param.stream_id,
                    RedactUrl(info->param.url).c_str());
        SubscribeStream(info, tag);
      }
    }
    info->SetStatus(new_status);
  }
  // One event carries the looked-up URL, however many streams were waiting. It is raised without
  // mu_, so the application can call Publish from inside it without deadlocking.
  if (new_status == kStreamDnsFailed && callback_) {
    NetEventBase event(kNetEventDnsFailed);
    event.url = msg->url;
    TimeCost cost("cb cost for dnsfail", 100, msg->tag);
    callback_->OnMediaEvents(event);
  }
}

// Handles the server's answer to a publish request. It may start the one-time degrade; otherwise
// it finds the stream, records the answer under the lock and reports the mapped error code. An
// unknown URL or a stream not in kStreamRequested ends the handling without a callback.
void NetsdkEngine::OnPublish(SignalingPubResult* msg) {
  const char* t = msg->tag.c_str();
  bool degrade = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Test and set happen under one lock, so only one result can trigger the degrade. A first
    // result of 8 is not reported, because the streams are sent again; a second 8 finds the flag
    // set and goes down the normal path to the callback.
    if (msg->result == 8 && !config_.downgrade_blocked) {
      config_.downgrade_blocked = true;
      NETSDK_LOGI(t, "[n_eng][event][pub][inv:%s][first_frame]first pub timeout and degrade, url=%s", t,
                  RedactUrl(msg->param.url).c_str());
      degrade = true;
    }
  }
  if (degrade) {
    // Called only after the lock above is released, because Degrade takes mu_ itself.
    Degrade();
    return;
  }
  StreamInfoRef info = streams_.FindStreamInfoByUrl(msg->param.url);
  if (!info) {
    NETSDK_LOGE(t, "[n_eng][event][pub][inv:%s][first_frame]invalid stream, url=%s", t,
                RedactUrl(msg->param.url).c_str());
    return;
  }
  info->signal_status = msg->status;
  // On success the answer's description replaces the stored one as a whole, and the callback
  // receives it too, so values known locally, such as the stream id and mode, are copied into it
  // first.
  msg->param.stream_id = info->param.stream_id;
  int32_t code;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Guards against late or repeated answers. After UnPublish the status is kStreamStopped, so an
    // answer still on its way cannot bring the stream back to work.
    if (!info->IsStatus(kStreamRequested)) {
      NETSDK_LOGE(t, "[n_eng][event][pub][inv:%s][first_frame] invalid status=%d", t,
                  static_cast<int>(info->GetStatus()));
      return;
    }
    code = SignalResultToErrorCode(msg->result);
    if (code != 0) {
      NETSDK_LOGE(t,
                  "[n_eng][event][pub][inv:%s][first_frame]pub fail, ret=%d, id=%d, signal_cost=%lld, "
                  "transmitt_count=%d, url=%s",
                  t, code, info->param.stream_id, static_cast<long long>(msg->status.cost_time),
                  msg->status.send_count, RedactUrl(msg->param.url).c_str());
      info->SetStatus(kStreamFailed);
    } else {
      // A mismatch in the header extensions is only logged. The publish still succeeds, with the
      // extensions the server returned.
      if (!VerifyRtpHeaderExtentionResponse(Answerable(info->audio_ext_request), msg->audio_exts))
        NETSDK_LOGW(t, "on pub, audio rtp ext fail");
      if (!VerifyRtpHeaderExtentionResponse(Answerable(info->video_ext_request), msg->video_exts))
        NETSDK_LOGW(t, "on pub, video rtp ext fail");
      msg->param.stream_mode = info->param.stream_mode;
      // This needs the description as it was requested, so it has to run before the next line
      // overwrites it.
      UpdateTrackParam(&msg->param, info->param);
      info->param = msg->param;
      info->audio_exts = msg->audio_exts;
      info->video_exts = msg->video_exts;
      NETSDK_LOGI(t,
                  "[n_eng][event][pub][inv:%s][first_frame] on pub, stream id=%d, result=%d, "
                  "signal_cost_time=%lld, sendcnt=%d, param=%s",
                  t, info->param.stream_id, code, static_cast<long long>(msg->status.cost_time),
                  msg->status.send_count, info->param.ToString().c_str());
      auto* m = new StreamPubMsg;
      m->tag = msg->tag;
      m->param = info->param;
      m->stream_id = info->param.stream_id;
      m->stream_mode = info->param.stream_mode;
      m->audio_exts = info->audio_exts;
      m->video_exts = info->video_exts;
      // The description is posted to QoS before the status becomes kStreamWorking. WriteFrame
      // checks the status without taking mu_, so the reverse order would let it post packets for a
      // stream that QoS had not been told about.
      PostMsg(m, qos_->addr());
      info->SetStatus(kStreamWorking);
    }
  }
  if (callback_) {
    StreamPubResult result;
    result.tag = msg->tag;
    result.param = msg->param;
    result.status = msg->status;
    TimeCost cost("cb cost for onpub", 0, msg->tag);
    callback_->OnPublish(result, code);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // A publish answer that gets this far, good or bad, ends the chance to degrade: a later 8 is
  // then treated as an ordinary failure. The early returns above do not reach this line.
  config_.downgrade_blocked = true;
}

// Follows the same path as OnPublish and shares its downgrade_blocked flag, so a publish and a
// subscribe cannot each cause a degrade. The server's track description is stored without the
// UpdateTrackParam step used for publishing.
void NetsdkEngine::OnSubscribe(SignalingSubResult* msg) {
  const char* t = msg->tag.c_str();
  bool degrade = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (msg->result == 8 && !config_.downgrade_blocked) {
      config_.downgrade_blocked = true;
      NETSDK_LOGI(t, "first sub timeout and degrade, url=%s", RedactUrl(msg->param.url).c_str());
      degrade = true;
    }
  }
  if (degrade) {
    Degrade();
    return;
  }
  StreamInfoRef info = streams_.FindStreamInfoByUrl(msg->param.url);
  if (!info) {
    NETSDK_LOGE(t, "invalid stream, url=%s", RedactUrl(msg->param.url).c_str());
    return;
  }
  info->signal_status = msg->status;
  msg->param.stream_id = info->param.stream_id;
  int32_t code;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!info->IsStatus(kStreamRequested)) {
      NETSDK_LOGE(t, "[n_eng][sub][first_frame][inv:%s] stream id= %d invalid status=%d", t, info->param.stream_id,
                  static_cast<int>(info->GetStatus()));
      return;
    }
    code = SignalResultToErrorCode(msg->result);
    if (code != 0) {
      NETSDK_LOGE(t,
                  "[n_eng][sub][first_frame][inv:%s] sub fail, result=%d, stream_id=%d, signal_cost_time=%lld, "
                  "sendcnt=%d, url=%s ",
                  t, code, info->param.stream_id, static_cast<long long>(msg->status.cost_time),
                  msg->status.send_count, RedactUrl(msg->param.url).c_str());
      info->SetStatus(kStreamFailed);
    } else {
      if (!VerifyRtpHeaderExtentionResponse(Answerable(info->audio_ext_request), msg->audio_exts))
        NETSDK_LOGW(t, "on sub, audio rtp ext fail");
      if (!VerifyRtpHeaderExtentionResponse(Answerable(info->video_ext_request), msg->video_exts))
        NETSDK_LOGW(t, "on sub, video rtp ext fail");
      msg->param.stream_mode = info->param.stream_mode;
      info->param = msg->param;
      info->audio_exts = msg->audio_exts;
      info->video_exts = msg->video_exts;
      info->SetStatus(kStreamWorking);
      auto* m = new StreamSubMsg;
      m->tag = msg->tag;
      m->param = info->param;
      m->audio_exts = info->audio_exts;
      m->video_exts = info->video_exts;
      PostMsg(m, qos_->addr());
      NETSDK_LOGI(t, "[n_eng][sub][first_frame][inv:%s] sub succeed, param: %s", t, info->param.ToString().c_str());
    }
  }
  if (callback_) {
    StreamSubResult result;
    result.tag = msg->tag;
    result.param = msg->param;
    result.status = msg->status;
    TimeCost cost("[n_eng][sub][first_frame] cb cost for onsub", 0, msg->tag);
    callback_->OnSubscribe(result, code);
  }
  // The lock is taken again only after the callback has returned, so the application never runs
  // with mu_ held.
  std::lock_guard<std::mutex> lock(mu_);
  config_.downgrade_blocked = true;
}

// Handles the answer to a change of a published stream, which must be in kStreamUpdating. Both
// outcomes lead back to kStreamWorking: a refused change keeps the old description, so the stream
// goes on as before. There is no degrade path here.
void NetsdkEngine::OnPublishUpdate(SignalingPubUpdateResult* msg) {
  const char* t = msg->tag.c_str();
  StreamInfoRef info = streams_.FindStreamInfoByUrl(msg->param.url);
  if (!info) {
    NETSDK_LOGE(t, "on pub upd, invalid url=%s", RedactUrl(msg->param.url).c_str());
    return;
  }
  info->signal_status = msg->status;
  msg->param.stream_id = info->param.stream_id;
  msg->param.stream_mode = info->param.stream_mode;
  // The trace id is carried over as well, since it would otherwise be lost when the answer
  // replaces the stored description.
  msg->param.trace_id = info->param.trace_id;
  int32_t code;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!info->IsStatus(kStreamUpdating)) {
      NETSDK_LOGE(t, "[n_eng][event][repub][inv:%s]invalid status=%d", t, static_cast<int>(info->GetStatus()));
      return;
    }
    code = SignalResultToErrorCode(msg->result);
    if (msg->result != 0) {
      NETSDK_LOGE(t, "[n_eng][event][repub][inv:%s] pub upd fail, stream id=%d, url=%s, result=%d", t,
                  info->param.stream_id, RedactUrl(msg->param.url).c_str(), msg->result);
      info->SetStatus(kStreamWorking);
    } else {
      UpdateTrackParam(&msg->param, info->param);
      info->param = msg->param;
      info->SetStatus(kStreamWorking);
      // Runs after the new description is stored, because it works from info->param.
      streams_.OnUpdateSsrcToTrackList(info->param);
      auto* m = new StreamPubUpdateMsg;
      m->tag = msg->tag;
      m->param = info->param;
      // An update answer does not change the header extensions; QoS gets the ones stored when the
      // stream was first accepted.
      m->audio_exts = info->audio_exts;
      m->video_exts = info->video_exts;
      PostMsg(m, qos_->addr());
    }
  }
  NETSDK_LOGI(t, "[n_eng][event][repub][inv:%s]on pub-upd,  result=%d, signal_cost_time=%lld, sendcnt=%d, param=%s",
              t, code, static_cast<long long>(msg->status.cost_time), msg->status.send_count,
              msg->param.ToString().c_str());
  if (callback_) {
    StreamPubUpdateResult result;
    result.tag = msg->tag;
    result.param = msg->param;
    result.status = msg->status;
    TimeCost cost("cb cost for onpubupd", 0, msg->tag);
    callback_->OnPublishUpdate(result, code);
  }
}

// The subscribe counterpart of OnPublishUpdate, with the same status rule and the same return to
// kStreamWorking on failure. It stores the answer as received, without merging track parameters or
// refreshing the SSRC list.
void NetsdkEngine::OnSubscribeUpdate(SignalingSubUpdateResult* msg) {
  const char* t = msg->tag.c_str();
  StreamInfoRef info = streams_.FindStreamInfoByUrl(msg->param.url);
  if (!info) {
    NETSDK_LOGE(t, "[n_eng][event][resub][inv:%s]on sub upd, invalid url=%s", t, RedactUrl(msg->param.url).c_str());
    return;
  }
  info->signal_status = msg->status;
  msg->param.stream_id = info->param.stream_id;
  msg->param.stream_mode = info->param.stream_mode;
  msg->param.trace_id = info->param.trace_id;
  int32_t code;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!info->IsStatus(kStreamUpdating)) {
      NETSDK_LOGE(t, "[n_eng][event][resub][inv:%s]invalid status=%d", t, static_cast<int>(info->GetStatus()));
      return;
    }
    code = SignalResultToErrorCode(msg->result);
    if (msg->result != 0) {
      NETSDK_LOGE(t, "[n_eng][event][resub][inv:%s] sub upd fail, stream id=%d, result=%d, url=%s", t,
                  info->param.stream_id, msg->result, RedactUrl(msg->param.url).c_str());
      info->SetStatus(kStreamWorking);
    } else {
      info->param = msg->param;
      info->SetStatus(kStreamWorking);
      auto* m = new StreamSubUpdateMsg;
      m->tag = msg->tag;
      m->param = info->param;
      m->audio_exts = info->audio_exts;
      m->video_exts = info->video_exts;
      PostMsg(m, qos_->addr());
    }
  }
  NETSDK_LOGI(t,
              "[n_eng][event][resub][inv:%s] on sub upd, stream id=%d, result=%d, signal_cost_time=%lld, sendcnt=%d, "
              "param: %s",
              t, info->param.stream_id, code, static_cast<long long>(msg->status.cost_time), msg->status.send_count,
              msg->param.ToString().c_str());
  if (callback_) {
    StreamSubUpdateResult result;
    result.tag = msg->tag;
    result.param = msg->param;
    result.status = msg->status;
    TimeCost cost("[n_eng][resub]cb cost for onsubupd", 0, msg->tag);
    callback_->OnSubscribeUpdate(result, code);
  }
}

// Only reports the server's answer. UnPublish has already stopped the stream and told QoS, so no
// status changes here, whatever the result is.
void NetsdkEngine::OnUnPublish(SignalingUnpubResult* msg) {
  const char* t = msg->tag.c_str();
  const int32_t id = streams_.FindStreamIdByUrl(msg->url);
  if (id < 0) {
    NETSDK_LOGE(t, "on unpub, invalid url=%s", RedactUrl(msg->url).c_str());
    return;
  }
  const int32_t code = SignalResultToErrorCode(msg->result);
  NETSDK_LOGI(t, "[n_eng][event][unpub][inv:%s]OnUnPublish stream id=%d, result=%d, signal_cost_time=%lld, sendcnt=%d",
              t, id, code, static_cast<long long>(msg->status.cost_time), msg->status.send_count);
  if (callback_) {
    StreamUnpubResult result;
    result.tag = msg->tag;
    result.stream_id = id;
    result.status = msg->status;
    TimeCost cost("cb cost for onunpub", 0, msg->tag);
    callback_->OnUnpublish(result, code);
  }
}

void NetsdkEngine::OnUnSubscribe(SignalingUnsubResult* msg) {
  const char* t = msg->tag.c_str();
  const int32_t id = streams_.FindStreamIdByUrl(msg->url);
  // Unlike in OnUnPublish, an unknown URL does not end the handling: the callback still runs and
  // receives the negative id.
  if (id < 0) NETSDK_LOGE(t, "on unsub, invalid url=%s", RedactUrl(msg->url).c_str());
  const int32_t code = SignalResultToErrorCode(msg->result);
  NETSDK_LOGI(t, "[n_eng][unsub][inv:%s]un sub stream=%d, result=%d, signal_cost_time=%lld, sendcnt=%d", t, id,
              code, static_cast<long long>(msg->status.cost_time), msg->status.send_count);
  if (callback_) {
    StreamUnsubResult result;
    result.tag = msg->tag;
    result.stream_id = id;
    result.status = msg->status;
    TimeCost cost("[n_eng][unsub]cb cost for onunsub", 0, msg->tag);
    callback_->OnUnsubscribe(result, code);
  }
}

// Stops a published stream locally and then informs the server. Returns -1 for an engine that is
// off, an unknown id, a stream that is not a publish, or a failed post to signaling; in the last
// case the stream is already stopped.
int32_t NetsdkEngine::UnPublish(int32_t stream_id, const std::string& tag) {
  if (int32_t s = state(); s < kStarted) {
    NETSDK_LOGE(kEng, "Engine is off working, state=%d", static_cast<int>(s));
    return -1;
  }
  StreamInfoRef info = streams_.FindStreamInfoById(stream_id);
  if (!info) {
    NETSDK_LOGE(tag.c_str(), "invalid streamId=%d", stream_id);
    return -1;
  }
  NETSDK_LOGI(tag.c_str(), "[n_eng][inf][unpub][inv:%s] undo pub, stream id=%d, service=%d, status=%d, url=%s",
              tag.c_str(), stream_id, info->service, static_cast<int>(info->GetStatus()),
              RedactUrl(info->param.url).c_str());
  if (info->service != kServicePublish) {
    NETSDK_LOGE(tag.c_str(), "not pub stream, id=%d", stream_id);
    return -1;
  }
  info->trace_tag = tag;
  // Stopping comes first, so that WriteFrame refuses new packets and OnPublish or OnPublishUpdate
  // ignores answers still on their way.
  info->SetStatus(kStreamStopped);
  // QoS and signaling each get a message object of their own, with the same tag and URL.
  auto* to_qos = new StreamUnpubMsg;
  to_qos->tag = tag;
  to_qos->url = info->param.url;
  PostMsg(to_qos, qos_->addr());
  auto* to_sig = new StreamUnpubMsg;
  to_sig->tag = tag;
  to_sig->url = info->param.url;
  if (PostMsg(to_sig, signaling_->addr()) != 0) {
    NETSDK_LOGE(tag.c_str(), "post StreamUnpubMsg msg failed");
    return -1;
  }
  return 0;
}

// Passes one packet to QoS. Returns 0 when posted, -3 when the engine or stream is not ready, and
// -1 for a bad argument, a packet of the wrong kind or a failed post, so a caller can tell "try
// later" from "wrong call".
int32_t NetsdkEngine::WriteFrame(int32_t stream_id, const std::string& track_label,
                                 const rtc::scoped_refptr<Packet>& packet) {
  if (int32_t s = state(); s < kStarted) {
    NETSDK_LOGE(kEng, "Engine is off working, state=%d", static_cast<int>(s));
    return -3;
  }
  // A null packet skips the lookup and shares the error path below, which keeps later uses of
  // packet->codec from reading through a null pointer.
  StreamInfoRef info = packet ? streams_.FindStreamInfoById(stream_id) : nullptr;
  if (!info) {
    NETSDK_LOGE(kEng, "invalid param, stream id=%d, frame=%p", stream_id, static_cast<void*>(packet.get()));
    return -1;
  }
  if (info->service != kServicePublish) {
    NETSDK_LOGE(kEng, "not pub, stream id=%d, service=%d", stream_id, info->service);
    return -1;
  }
  const uint32_t status = info->GetStatus();
  // Packets keep flowing during an update, because the old description stays in force until the
  // answer arrives.
  if (status != kStreamWorking && status != kStreamUpdating) {
    NETSDK_LOGE(kEng, "pub not working, stream id=%d, status=%d, msid=%s, codec=%d", stream_id,
                static_cast<int>(status), track_label.c_str(), static_cast<int>(packet->codec));
    return -3;
  }
  // The codec number says which kind the caller meant; the object must be
  // of that kind before it is read as one.
  Msg* m = nullptr;
  if (packet->IsVideo()) {
    if (auto* video = dynamic_cast<VideoPacket*>(packet.get())) {
      m = new VideoPacketMsg(static_cast<uint32_t>(stream_id), track_label, video);
    }
  } else if (packet->IsAudio()) {
    if (auto* audio = dynamic_cast<AudioPacket*>(packet.get())) {
      m = new AudioPacketMsg(static_cast<uint32_t>(stream_id), track_label, audio);
    }
  }
  // Still null when the codec is neither audio nor video, or when the object's real type does not
  // match its codec.
  if (!m) {
    NETSDK_LOGE(kEng, "write invalid frame, stream id=%d, msid=%s, codec=%d", stream_id, track_label.c_str(),
                static_cast<int>(packet->codec));
    return -1;
  }
  return PostMsg(m, qos_->addr()) == 0 ? 0 : -1;
}

// Moves the engine to transport type 1 and sends its streams again. The order matters: state back
// to kStarted, plugin reset, new settings, then the streams. It must be called without mu_ held,
// since it locks the mutex several times.
void NetsdkEngine::Degrade() {
  NETSDK_LOGI(kEng, "netsdk engine degrade.");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ < kStarted) {
      NETSDK_LOGE(kEng, "Engine is off working, state=%d", static_cast<int>(state_));
      return;
    }
    // From kStarted, the first stream sent again goes through server choice and connect once more,
    // instead of reusing the earlier connection.
    state_ = kStarted;
  }
  PluginReset(false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Must be set before the loop below, since TransPortConnectRequest reads the type to choose
    // the port and fill the connect message.
    config_.transport_type = 1;
    udp_switching_tcp_ = true;
    // The time set aside for the switch is taken from the saved total: with 10000 saved and 3000
    // for the switch, 7000 remains. Starting from the saved value keeps the result the same if
    // this runs again.
    config_.signal.sfu_connect_timeout = config_.saved_connect_timeout - config_.signal.netsdk_switch_ws_tcp_timeout;
  }
  PostMsg(new SignalingConfigMsg(config_.signal), signaling_->addr());
  // The walk ends at the first id without a stream, so it depends on ids running from 0 without
  // gaps. The lock is taken anew for each stream, as ConnectAndPublish requires.
  for (int32_t id = 0;; ++id) {
    StreamInfoRef info = streams_.FindStreamInfoById(id);
    if (!info) break;
    std::lock_guard<std::mutex> lock(mu_);
    ConnectAndPublish(info, info->trace_tag);
  }
  NETSDK_LOGI(kEng, "netsdk engine degrade done.");
}

}  // namespace mirel
