// The engine's handling of signaling notifications, network changes, server
// moves and the report of requests pending at a reset.
#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/redact_url.h"
#include "realtime/sdk/engine/netsdk_engine.h"
#include "realtime/signaling/qos_msg_param.h"
#include "realtime/signaling/signaling_plugin.h"

namespace mirel {
namespace {
// Stands in for the trace tag in log lines that belong to no single stream.
constexpr char kEng[] = "[n_eng]";
}  // namespace

// Sorts signaling notifications by code: 3 goes to the stop handler, 6 is only logged, 0, 5 and
// anything above 14 are dropped, and 7 to 10 go to the QoS plugin. What remains (1, 2, 4 and 11 to
// 14) becomes a NetEventBase for the client.
void NetsdkEngine::OnSignalingCallback(SignalingCallbackMsg* msg) {
  rtc::scoped_refptr<QosMsgParamBase> param = msg->qos_param;
  const int32_t evt = SignalCallbackCodeToNetEvent(msg->code);
  const char* t = msg->tag.c_str();
  const uint32_t code = msg->code;
  if (code == 3) {
    OnNotifyStopRequest(msg);
    return;
  }
  if (code == 6) {
    NETSDK_LOGI(t, "[n_eng][event] receive temporary response.");
    return;
  }
  if (code == 0 || code == 5 || code > 14) return;
  if (code >= 7 && code <= 10) {
    // The cast relies on the param_type check just before it. The URLs are filled in here because
    // the QoS message and the client's event are both built from this same object afterwards; an
    // SSRC that belongs to no known stream leaves its entry as it came.
    if (code == 10 && param && param->param_type == QosMsgParamBase::kDownStream) {
      auto* down = static_cast<QosMsgParamDownStream*>(param.get());
      for (QosStreamInfo& entry : down->sub_streams) {
        const int32_t id = streams_.GetStreamIdBySsrc(entry.ssrc);
        if (id < 0) continue;
        if (StreamInfoRef info = streams_.FindStreamInfoById(id)) entry.url = info->full_url;
      }
    }
    auto* notify = new QosNotifyMsg(param.get());
    notify->tag = msg->tag;
    PostMsg(notify, qos_->addr());
    // Codes 7 to 9 end at the QoS plugin; code 10 alone is also reported to the client.
    if (code == 10 && callback_) {
      VornNotifyInfo event(param.get());
      TimeCost cost("[n_eng][event] cb cost for ondownstream", 100, msg->tag);
      callback_->OnMediaEvents(event);
    }
    return;
  }
  std::string connect_ip;
  uint32_t connect_port;
  {
    // The lock covers just the flag and the copy of the last address. It is released before the
    // callback, so a client that calls back into the engine does not find this thread already
    // holding the mutex.
    std::lock_guard<std::mutex> lock(mu_);
    if (code == 11) config_.downgrade_blocked = true;
    connect_ip = last_connect_ip_;
    connect_port = last_connect_port_;
  }
  NETSDK_LOGI(t, "[n_eng][event] OnSignalingCallback type=%d param1=%lld url=%s", evt,
              static_cast<long long>(msg->param1), RedactUrl(msg->url).c_str());
  NetEventBase event(evt);
  event.url = msg->url;
  event.trace = msg->text;
  event.server = connect_ip;
  event.server_port = static_cast<int32_t>(connect_port);
  // -1 means that no reason applies; code 1 alone replaces it, with param1.
  event.reason = -1;
  // Code 2 opens the switching period. It is closed by OnMobility on success, or here by code 1
  // with param1 equal to -10; code 1 with another reason leaves the flag alone.
  if (code == 2) {
    NETSDK_LOGI(t, "[n_eng][event] begin ip switching");
    ip_switching_.store(true);
  } else if (code == 1) {
    event.reason = static_cast<int32_t>(msg->param1);
    if (msg->param1 == -10) {
      NETSDK_LOGE(t, "[n_eng][event] end ip switching for mobility fail");
      ip_switching_.store(false);
    }
  }
  if (callback_) {
    TimeCost cost("[n_eng][event] cb cost for mediaev", 100, msg->tag);
    callback_->OnMediaEvents(event);
  }
}

// Handles the server's order to stop a stream: finds the record by URL, marks it stopped, tells
// the QoS plugin, then reports to the client. A URL that matches no record is logged and has no
// further effect.
void NetsdkEngine::OnNotifyStopRequest(SignalingCallbackMsg* msg) {
  const char* t = msg->tag.c_str();
  NETSDK_LOGI(t, "[n_eng][event]recv notify stop, url=%s", RedactUrl(msg->url).c_str());
  StreamInfoRef info = streams_.FindStreamInfoByUrl(msg->url);
  if (!info) {
    NETSDK_LOGW(t, "Stream info not found in stop notify, invalid url=%s", RedactUrl(msg->url).c_str());
    return;
  }
  info->param.PrintWithTitle("Engine on stop stream", msg->tag);
  ServerNotifyStopEvent event;
  // Read before the status is overwritten, so the event carries what the stream was doing when the
  // stop came: a working stream reports kStreamWorking although its record already says
  // kStreamStopped.
  event.st = static_cast<int32_t>(info->GetStatus());
  info->SetStatus(kStreamStopped);
  const int32_t id = streams_.FindStreamIdByUrl(msg->url);
  if (id < 0) {
    NETSDK_LOGE(t, "Stream info not found in stop notify, stream_id=%d, invalid url=%s", id,
                RedactUrl(msg->url).c_str());
    return;
  }
  // The same message goes out for published and subscribed streams; the difference shows only in
  // the event's publish field.
  auto* unsub = new StreamUnsubMsg;
  unsub->tag = msg->tag;
  unsub->url = msg->url;
  PostMsg(unsub, qos_->addr());
  event.url = msg->url;
  event.stream_id = id;
  event.code = static_cast<int32_t>(msg->param1);
  event.publish = info->service == kServicePublish ? 1 : 0;
  event.sst = info->signal_status.start_time;
  event.set = info->signal_status.end_time;
  event.nt = msg->param2;
  {
    // The track ids are copied under the engine mutex, and the callback below runs without it.
    std::lock_guard<std::mutex> lock(mu_);
    event.first_packet_tracks = info->track_ids;
  }
  NETSDK_LOGI(t, "notify stop event=%s", event.ToString().c_str());
  if (callback_) {
    TimeCost cost("[n_eng][event] cb cost for notify stop", 100, msg->tag);
    callback_->OnMediaEvents(event);
  }
}

// Turns a network change seen by the QoS plugin into a socket change for the transport. It acts
// only while the engine is connected and both transport settings are 0; otherwise it logs and
// returns without telling the client.
void NetsdkEngine::OnNetworkDetection(QosNetChangeMsg* msg) {
  const uint32_t mode = msg->state;
  std::string host;
  uint32_t port = 0;
  NetDetectEvent event;
  {
    std::lock_guard<std::mutex> lock(mu_);
    NETSDK_LOGI(kEng,
                "[n_eng][event] recv net detection, engine_state=%d, trans_default_type=%d, transport_type=%d, "
                "ip_switching=%d, mode=%d",
                static_cast<int>(state_), config_.trans.trans_default_type, static_cast<int>(config_.transport_type),
                ip_switching_.load() ? 1 : 0, static_cast<int>(mode));
    if (state_ != kConnected) {
      NETSDK_LOGW(kEng, "Engine is not connected, state=%d", static_cast<int>(state_));
      return;
    }
    if (config_.trans.trans_default_type != 0 || config_.transport_type != 0) {
      NETSDK_LOGW(kEng, "not allow to switch udp port");
      return;
    }
    // Modes 1 and 2 need GetServer to succeed, or nothing changes. Mode 0 goes ahead whatever
    // GetServer returns, so host can still be empty and port 0 if it filled in neither. With
    // another mode go stays false.
    bool go = false;
    if (mode == 1 || mode == 2) {
      go = GetServer(&servers_, &host, &port, true);
    } else if (mode == 0) {
      GetServer(&servers_, &host, &port, false);
      go = true;
    }
    if (!go) {
      NETSDK_LOGI(kEng, "[n_eng][event] finish net detection, qos_mode=%d, trans_msg=0", static_cast<int>(mode));
      return;
    }
    event.transport_type = static_cast<int32_t>(config_.transport_type);
    event.trans_default_type = config_.trans.trans_default_type;
  }
  // Created after the last early return, so no path leaves the message behind unposted.
  auto* change = new TransportSocketChangeMsg;
  change->change_kind = mode;
  change->ip = host;
  change->port = port;
  event.mode = static_cast<int32_t>(mode);
  event.host = host;
  event.port = static_cast<int32_t>(port);
  // The client hears of the change before the transport is asked to make it.
  if (callback_) {
    NETSDK_LOGI(kEng, "net detect event:%s", event.ToString().c_str());
    callback_->OnMediaEvents(event);
  }
  NETSDK_LOGI(kEng, "[n_eng][event] finish net detection, qos_mode=%d, trans_msg=%p", static_cast<int>(mode),
              static_cast<void*>(change));
  PostMsg(change, transport_->addr());
}

// The successful end of a server move: closes the switching period that code 2 opened and hands
// the session's new details to the client.
void NetsdkEngine::OnMobility(SignalingMobilityResult* msg) {
  NETSDK_LOGI(msg->tag.c_str(),
              "[n_eng][event] end ip switching for mobility ok, ip_switching=%d, domain=%s sessionid=%s nonce=%s "
              "signal_cost_time=%lld send_cnt=%d",
              ip_switching_.load() ? 1 : 0, msg->domain.c_str(), msg->session_id.c_str(), msg->nonce.c_str(),
              static_cast<long long>(msg->status.cost_time), msg->status.send_count);
  ip_switching_.store(false);
  if (callback_) {
    MobilityResult result;
    result.domain = msg->domain;
    result.session_id = msg->session_id;
    result.nonce = msg->nonce;
    result.status = msg->status;
    // A threshold of 0 logs the cost every time, while the 100 used for the other callbacks in
    // this file's event paths logs only slow ones.
    TimeCost cost("[n_eng][event] cb cost for mobility", 0, msg->tag);
    callback_->OnMobility(result);
  }
}

// Moves the connection to a new server address: stores it, resets the transport, then reconnects
// for the first stream. Without a stream, or without a trace tag, only the address and the reset
// take effect.
void NetsdkEngine::OnRemoteIpChange(SignalingSlbIpChangeMsg* msg) {
  NETSDK_LOGI(kEng, "netsdk engine remote ip change.");
  std::string ip;
  uint32_t port;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server_ip_ = msg->ip;
    // Keeps the low 16 bits, so the stored port is within 0 to 65535; 70000 would become 4464.
    server_port_ = static_cast<uint32_t>(msg->port) & 0xffff;
    ip = server_ip_;
    port = server_port_;
  }
  // The order matters: the flush runs before the reset is posted and so cannot touch it, and the
  // new connection is requested only once the reset has been posted.
  transport_->FlushMsgs();
  SetPluginsMessagePostEnable(false);
  PostMsg(new PluginResetMsg, transport_->addr());
  SetPluginsMessagePostEnable(true);
  const std::string url = streams_.GetFirstUrl();
  const std::string tag = streams_.GetFirstTraceTag();
  if (!url.empty() && !tag.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    // The join information is sent only when the flag is 0; the connect request is made either
    // way.
    if (lynx_flag_ == 0) SendJoinInfo2Signaling(url, ip);
    TransPortConnectRequest(url, ip, port, tag);
  }
  NETSDK_LOGI(kEng, "netsdk engine on remote ip change done.");
}

// Collects the streams whose publish, subscribe or update is still unanswered. Returns null when
// there is no callback or nothing is pending, otherwise a new message that the caller has to pass
// on.
EngineResetCallBackMsg* NetsdkEngine::NotifySignalingStream() {
  if (!callback_) {
    NETSDK_LOGW(kEng, "invalid callback");
    return nullptr;
  }
  std::vector<StreamInfoRef> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    streams_.GetStreamsByStatus({kStreamRequested, kStreamUpdating}, &pending);
    NETSDK_LOGI(kEng, "notify signaling stream, size=%zu", pending.size());
  }
  if (pending.empty()) return nullptr;
  auto* m = new EngineResetCallBackMsg;
  m->streams = std::move(pending);
  return m;
}

// Answers each request that is still pending with -13, through the callback that matches its
// service and status. The status is read again here, so a stream that got its answer since it was
// collected is skipped: with two records of which one is working by now, the last line logs size=2
// and cb_cnt=1.
void NetsdkEngine::OnResetCallBack(EngineResetCallBackMsg* msg) {
  if (!callback_ || msg->streams.empty()) {
    NETSDK_LOGW(kEng, "invalid param, cb=%p, msg=%p", static_cast<void*>(callback_), static_cast<void*>(msg));
    return;
  }
  int calls = 0;
  for (const StreamInfoRef& info : msg->streams) {
    const uint32_t status = info->GetStatus();
    NETSDK_LOGI(kEng, "reset callback: service=%d, status=%d, param=%s", info->service, static_cast<int>(status),
                info->param.ToString().c_str());
    if (info->service == kServicePublish && status == kStreamRequested) {
      // Set before the callback, here and in the other branches, so the client finds the stream
      // already failed and the same record cannot match a branch twice.
      info->SetStatus(kStreamFailed);
      StreamPubResult r;
      r.tag = info->trace_tag;
      r.param = info->param;
      TimeCost cost("cb cost for onpub", 0, r.tag);
      callback_->OnPublish(r, -13);
      ++calls;
    } else if (info->service == kServicePublish && status == kStreamUpdating) {
      info->SetStatus(kStreamFailed);
      StreamPubUpdateResult r;
      r.tag = info->trace_tag;
      r.param = info->param;
      TimeCost cost("cb cost for onpubupd", 0, r.tag);
      callback_->OnPublishUpdate(r, -13);
      ++calls;
    } else if (info->service == kServiceSubscribe && status == kStreamRequested) {
      info->SetStatus(kStreamFailed);
      StreamSubResult r;
      r.tag = info->trace_tag;
      r.param = info->param;
      TimeCost cost("cb cost for onsub", 0, r.tag);
      callback_->OnSubscribe(r, -13);
      ++calls;
    } else if (info->service == kServiceSubscribe && status == kStreamUpdating) {
      info->SetStatus(kStreamFailed);
      StreamSubUpdateResult r;
      r.tag = info->trace_tag;
      r.param = info->param;
      TimeCost cost("cb cost for onsubupd", 0, r.tag);
      callback_->OnSubscribeUpdate(r, -13);
      ++calls;
    }
  }
  NETSDK_LOGI(kEng, "finish reset callback, total size=%zu, cb_cnt=%d", msg->streams.size(), calls);
}

}  // namespace mirel
