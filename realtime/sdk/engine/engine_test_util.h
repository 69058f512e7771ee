#pragma once
// Test support of the network SDK engine: a client callback that records what
// it is given, a transport that records what it is asked, the factory that
// gives new engines the QoS stand-in (and, on request, that transport), and
// the way into the engine's subscribe side.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "realtime/sdk/api/corvan_net_api.h"
#include "realtime/sdk/engine/netsdk_engine.h"
#include "realtime/sdk/engine/server_list.h"
#include "realtime/signaling/signaling_plugin.h"
#include "realtime/testing/fake_qos_plugin.h"

namespace mirel {
namespace testing {

class RecordingCallback : public ZenoNetCallBack {
 public:
  struct Call {
    std::string what;  // "pub", "pubu", "sub", "subu", "unpub", "unsub", "event", "mobility"
    int code = 0;
    std::string tag;
    StreamParam param;
    SignalCommonStatus status;
    int32_t stream_id = -1;
    int32_t evt = -1;
    int32_t reason = 0;
    std::string url;
    std::string text;  // the event's text form
  };

  void OnSubscribe(const StreamSubResult& r, int code) override { AddResult("sub", r, code); }
  void OnSubscribeUpdate(const StreamSubUpdateResult& r, int code) override { AddResult("subu", r, code); }
  void OnUnsubscribe(const StreamUnsubResult& r, int code) override { AddUn("unsub", r, code); }
  void OnPublish(const StreamPubResult& r, int code) override {
    if (on_publish) on_publish();
    AddResult("pub", r, code);
  }
  void OnPublishUpdate(const StreamPubUpdateResult& r, int code) override { AddResult("pubu", r, code); }
  void OnUnpublish(const StreamUnpubResult& r, int code) override { AddUn("unpub", r, code); }
  void OnMediaEvents(const NetEventBase& e) override {
    Call c;
    c.what = "event";
    c.evt = e.evt;
    c.reason = e.reason;
    c.url = e.url;
    c.stream_id = e.stream_id;
    c.text = e.ToString();
    Add(std::move(c));
  }
  void OnMobility(const MobilityResult& r) override {
    Call c;
    c.what = "mobility";
    c.text = r.domain;
    c.status = r.status;
    Add(std::move(c));
  }
  void OnVideoReceive(int32_t stream_id, const std::string& label, uint32_t, const rtc::scoped_refptr<VideoPacket>&)
      override {
    Call c;
    c.what = "video";
    c.stream_id = stream_id;
    c.text = label;
    Add(std::move(c));
  }

  std::vector<Call> Of(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Call> out;
    for (const Call& c : calls_)
      if (c.what == what) out.push_back(c);
    return out;
  }
  std::vector<Call> Events(int32_t evt) {
    std::vector<Call> out;
    for (const Call& c : Of("event"))
      if (c.evt == evt) out.push_back(c);
    return out;
  }
  std::vector<Call> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Waits (only a hang reaches the time-out) until `pred` holds over the calls.
  bool WaitFor(const std::function<bool(const std::vector<Call>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(calls_); });
  }
  bool WaitCount(const std::string& what, size_t n) {
    return WaitFor([&](const std::vector<Call>& cs) {
      size_t k = 0;
      for (const Call& c : cs) k += c.what == what;
      return k >= n;
    });
  }
  bool WaitEvent(int32_t evt, size_t n = 1) {
    return WaitFor([&](const std::vector<Call>& cs) {
      size_t k = 0;
      for (const Call& c : cs) k += c.what == "event" && c.evt == evt;
      return k >= n;
    });
  }

  std::function<void()> on_publish;  // runs on the engine's thread first

 private:
  void Add(Call c) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }
  void AddResult(const char* what, const StreamResultBase& r, int code) {
    Call c;
    c.what = what;
    c.code = code;
    c.tag = r.tag;
    c.param = r.param;
    c.status = r.status;
    c.stream_id = r.param.stream_id;
    Add(std::move(c));
  }
  void AddUn(const char* what, const StreamUnpubResult& r, int code) {
    Call c;
    c.what = what;
    c.code = code;
    c.tag = r.tag;
    c.stream_id = r.stream_id;
    c.status = r.status;
    Add(std::move(c));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// Records every message; connects nowhere.
class RecordingTransport : public TransportPluginBase {
 public:
  struct Received {
    int32_t id = 0;
    std::string ip;
    uint32_t port = 0;
    std::string url;
    uint32_t change_kind = 0;
    uint32_t transport_type = 0;
    std::string tag;
  };
  RecordingTransport() { SetName("RecordingTransport"); }
  void SetMediaDataProcessor(const PluginAddr&) override {}
  void SetSignalingProcessor(const PluginAddr&) override {}
  void OnProcessMsg(Msg* msg) override {
    Received r;
    r.id = msg->id;
    r.tag = msg->tag;
    if (msg->id == kMsgTransportConnect) {
      auto* m = static_cast<TransportConnectMsg*>(msg);
      r.ip = m->server_ip;
      r.port = m->port;
      r.url = m->url;
      r.transport_type = m->transport_type;
    } else if (msg->id == kMsgTransportSocketChange) {
      auto* m = static_cast<TransportSocketChangeMsg*>(msg);
      r.ip = m->ip;
      r.port = m->port;
      r.change_kind = m->change_kind;
    }
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(r);
    cv_.notify_all();
  }
  std::vector<Received> Of(int32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Received> out;
    for (const Received& r : received_)
      if (r.id == id) out.push_back(r);
    return out;
  }
  bool WaitFor(int32_t id, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      size_t k = 0;
      for (const Received& r : received_) k += r.id == id;
      return k >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
};

// While it lives, new engines get the QoS stand-in and, when asked, the
// recording transport; the last ones made are kept for the test.
class ScopedEngineFactory {
 public:
  explicit ScopedEngineFactory(bool recording_transport = false) {
    NetsdkPluginFactory f;
    f.make_qos = [this](const ConfigMap& config, int32_t value) {
      auto qos = std::make_unique<FakeQosPlugin>(config, value);
      last_qos = qos.get();
      return std::unique_ptr<QosPluginBase>(std::move(qos));
    };
    if (recording_transport) {
      f.make_transport = [this] {
        auto t = std::make_unique<RecordingTransport>();
        last_transport = t.get();
        return std::unique_ptr<TransportPluginBase>(std::move(t));
      };
    }
    previous_ = SetNetsdkPluginFactory(std::move(f));
  }
  ~ScopedEngineFactory() { SetNetsdkPluginFactory(std::move(previous_)); }
  ScopedEngineFactory(const ScopedEngineFactory&) = delete;
  ScopedEngineFactory& operator=(const ScopedEngineFactory&) = delete;

  FakeQosPlugin* last_qos = nullptr;
  RecordingTransport* last_transport = nullptr;

 private:
  NetsdkPluginFactory previous_;
};

// The engine's subscribe requests, which only tests make: the function
// interface publishes and nothing in the library subscribes.
class NetsdkEnginePeer {
 public:
  // A subscribe record for `param` sent through the publish flow's connect
  // path; the new stream's id, or -1.
  static int32_t Subscribe(NetsdkEngine* engine, const StreamParam& param, const std::string& tag) {
    if (engine->state() < NetsdkEngine::kStarted) return -1;
    StreamInfoRef info = engine->streams_.GenStreamInfoRef(engine->lynx_flag_, kServiceSubscribe,
                                                           StripUrlPrivateParams(param.url), param, tag);
    if (!info) return -1;
    std::lock_guard<std::mutex> lock(engine->mu_);
    engine->ConnectAndPublish(info, tag);
    return info->param.stream_id;
  }

  // A subscribe update of the stream with the tracks of `tracks`, sent to
  // signaling. With `pending` the stream is first put into the update-pending
  // status, as a request that sends an update would.
  static int RequestSubscribeUpdate(NetsdkEngine* engine, int32_t stream_id, const StreamParam& tracks,
                                    const std::string& tag, bool pending) {
    StreamInfoRef info = engine->streams_.FindStreamInfoById(stream_id);
    if (!info) return -1;
    auto* m = new StreamSubUpdateMsg;
    m->tag = tag;
    m->param = tracks;
    m->param.url = info->param.url;
    m->param.stream_id = info->param.stream_id;
    m->param.stream_mode = info->param.stream_mode;
    m->stream_id = m->param.stream_id;
    m->stream_mode = m->param.stream_mode;
    if (pending) {
      std::lock_guard<std::mutex> lock(engine->mu_);
      info->SetStatus(kStreamUpdating);
    }
    return engine->PostMsg(m, engine->signaling_->addr());
  }
};

// One AAC and one H.264 track.
inline StreamParam AacH264(const std::string& url) {
  StreamParam p;
  p.url = url;
  AudioTrackParam& a = p.audio_tracks[0];
  a.track_label = "s audio";
  a.codec = kCodecAac;
  a.sample_rate = 44100;
  a.channels = 2;
  a.bitrate_bps = 64000;
  a.aac_profile = 1;
  a.aac_config_len = 2;
  a.aac_config[0] = 0x12;
  a.aac_config[1] = 0x10;
  p.audio_track_count = 1;
  VideoTrackParam& v = p.video_tracks[0];
  v.track_label = "s video";
  v.codec = kCodecH264;
  v.bitrate_bps = 1000000;
  p.video_track_count = 1;
  return p;
}

}  // namespace testing
}  // namespace mirel
