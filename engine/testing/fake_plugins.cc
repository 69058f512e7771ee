/*
 * Holds the scripting logic, the bodies of the two publisher fakes and the factory that builds the
 * set. A publisher call normally writes itself to the trace first, then touches the fake's fields
 * under lock_, then returns the code scripted under the method's own name. Test-side setters such
 * as SetLatency leave no trace entry; the matching getters do. Two paths go further: the RTMP fake
 * can raise events from inside Start and StopWorking, and the other publisher can block a
 * reconnect request on a condition variable until it is aborted or times out.
 */
#include "engine/testing/fake_plugins.h"

namespace engine_testing {

// Replaces everything scripted for `call`. The queued codes have to go too, because Answer looks
// at the queue first and would hand out the leftovers before the new code.
void FakeCore::Script(const std::string& call, int32_t code) {
  std::lock_guard<std::mutex> lock(lock_);
  answers_[call] = code;
  sequences_.erase(call);
}

void FakeCore::ScriptSequence(const std::string& call, std::vector<int32_t> codes) {
  // An empty list has no last code to keep, and back() on it would be undefined, so the call does
  // nothing and an earlier script stays in force.
  if (codes.empty()) return;
  std::lock_guard<std::mutex> lock(lock_);
  // The last code becomes the standing answer and the others are queued ahead of it. With {-1, -2,
  // 0}, answers_ holds 0 and the queue holds -1, -2, so Answer gives -1, -2, 0, 0 and so on. With
  // {5} the queue is empty and 5 is given from the first call.
  answers_[call] = codes.back();
  codes.pop_back();
  sequences_[call] = std::deque<int32_t>(codes.begin(), codes.end());
}

bool FakeCore::HasScript(const std::string& call) const {
  std::lock_guard<std::mutex> lock(lock_);
  return answers_.count(call) != 0;
}

int32_t FakeCore::Answer(const std::string& call) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto sequence = sequences_.find(call);
  // A used-up queue stays in the map as an empty deque, so finding the key is not enough: front()
  // on an empty deque would be undefined.
  if (sequence != sequences_.end() && !sequence->second.empty()) {
    const int32_t code = sequence->second.front();
    sequence->second.pop_front();
    return code;
  }
  auto it = answers_.find(call);
  return it == answers_.end() ? 0 : it->second;
}

namespace {

// Builds the argument text of a trace entry. Booleans widen to 0 or 1, so {640, 3, 0, true, false}
// becomes "640,3,0,1,0". An empty list gives an empty string.
std::string Join(std::initializer_list<long long> values) {
  std::string out;
  for (long long v : values) {
    if (!out.empty()) out += ",";
    out += std::to_string(v);
  }
  return out;
}

}  // namespace



// RTMP publisher.

int32_t FakeRtmpPusherPlugin::Init(avcore::PusherInitReq& request) {
  core_.Record("Init", request.url);
  std::lock_guard<std::mutex> lock(lock_);
  // Stored before the answer is looked up, so last_request() shows the request even when Init is
  // scripted to fail. Answer takes FakeCore's own mutex while lock_ is held; it calls nothing in
  // the plugin, so the two locks are not taken in the opposite order.
  last_request_ = request;
  return core_.Answer("Init");
}

avcore::PusherInitReq FakeRtmpPusherPlugin::last_request() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_request_;
}

// Defines a method without arguments that records itself and returns its script. #Name serves as
// both trace entry and script key, so they match the method name exactly. The cast widens the
// 32-bit code for getters that return int64_t.
#define FAKE_CALL0(Class, Type, Name)  \
  Type Class::Name() {                 \
    core_.Record(#Name);               \
    return static_cast<Type>(core_.Answer(#Name)); \
  }

int32_t FakeRtmpPusherPlugin::Start(const std::string& url) {
  core_.Record("Start", url);
  // The order of the test matters: with announcing off, started_ is left alone, so a later
  // StopWorking has nothing to announce. exchange lets only the first Start of a run raise the
  // event. It is raised on the calling thread without lock_, so a handler may call back into this
  // fake.
  if (announce_.load() && !started_.exchange(true)) RaiseEventNotify(0xF0030901);
  return core_.Answer("Start");
}
int32_t FakeRtmpPusherPlugin::StopWorking() {
  core_.Record("StopWorking");
  // Here exchange comes first, so the run ends even if announcing was switched off since Start. A
  // second StopWorking finds false and raises nothing.
  if (started_.exchange(false) && announce_.load()) RaiseEventNotify(0xF0030902);
  return core_.Answer("StopWorking");
}
FAKE_CALL0(FakeRtmpPusherPlugin, int32_t, Reset)
FAKE_CALL0(FakeRtmpPusherPlugin, int32_t, Uninit)
int32_t FakeRtmpPusherPlugin::Reconnect(const std::string& url) {
  core_.Record("Reconnect", url);
  return core_.Answer("Reconnect");
}
int32_t FakeRtmpPusherPlugin::GetLatestVideoBitRate(int32_t window_us) {
  core_.Record("GetLatestVideoBitRate", Join({window_us}));
  return core_.Answer("GetLatestVideoBitRate");
}
int32_t FakeRtmpPusherPlugin::GetLatestAudioBitRate(int32_t window_us) {
  core_.Record("GetLatestAudioBitRate", Join({window_us}));
  return core_.Answer("GetLatestAudioBitRate");
}
FAKE_CALL0(FakeRtmpPusherPlugin, int32_t, GetVideoUploadBitrate)
FAKE_CALL0(FakeRtmpPusherPlugin, int32_t, GetAudioUploadBitrate)
void FakeRtmpPusherPlugin::GetVideoLatencyInfo(uint32_t* capture, uint32_t* encode,
                                               uint32_t* send_wait, uint32_t* total) {
  core_.Record("GetVideoLatencyInfo");
  // All four values are copied under one lock, so a concurrent SetLatency cannot mix old and new
  // figures. Each pointer is written without a check and must be valid.
  std::lock_guard<std::mutex> lock(lock_);
  *capture = latency_[0];
  *encode = latency_[1];
  *send_wait = latency_[2];
  *total = latency_[3];
}
void FakeRtmpPusherPlugin::SetLatency(uint32_t capture, uint32_t encode, uint32_t send_wait,
                                      uint32_t total) {
  std::lock_guard<std::mutex> lock(lock_);
  latency_[0] = capture;
  latency_[1] = encode;
  latency_[2] = send_wait;
  latency_[3] = total;
}
void FakeRtmpPusherPlugin::SetHistories(const std::string& upload_fps,
                                        const std::string& video_queue,
                                        const std::string& audio_queue) {
  std::lock_guard<std::mutex> lock(lock_);
  upload_fps_history_ = upload_fps;
  video_queue_history_ = video_queue;
  audio_queue_history_ = audio_queue;
}
std::string FakeRtmpPusherPlugin::GetVideoUploadFpsHistory() {
  core_.Record("GetVideoUploadFpsHistory");
  std::lock_guard<std::mutex> lock(lock_);
  return upload_fps_history_;
}
std::string FakeRtmpPusherPlugin::GetVideoQueueHistory() {
  core_.Record("GetVideoQueueHistory");
  std::lock_guard<std::mutex> lock(lock_);
  return video_queue_history_;
}
std::string FakeRtmpPusherPlugin::GetAudioQueueHistory() {
  core_.Record("GetAudioQueueHistory");
  std::lock_guard<std::mutex> lock(lock_);
  return audio_queue_history_;
}
FAKE_CALL0(FakeRtmpPusherPlugin, int32_t, GetAvgSendBufferBytes)
FAKE_CALL0(FakeRtmpPusherPlugin, int32_t, GetAvgSendDurationUs)
FAKE_CALL0(FakeRtmpPusherPlugin, int64_t, GetAudioCaptureToUploadDelay)
FAKE_CALL0(FakeRtmpPusherPlugin, int64_t, GetVideoCaptureToUploadDelay)
FAKE_CALL0(FakeRtmpPusherPlugin, int32_t, GetSendBufferSize)
void FakeRtmpPusherPlugin::ResetStatisticsInfo() { core_.Record("ResetStatisticsInfo"); }
int32_t FakeRtmpPusherPlugin::PusherAddSeiInfoReq(uint8_t* copy, int32_t size, int32_t repeat,
                                                  int32_t delay, bool key_frame_only,
                                                  bool g_delay) {
  core_.Record("PusherAddSeiInfoReq", Join({size, repeat, delay, key_frame_only, g_delay}));
  const int32_t answer = core_.Answer("PusherAddSeiInfoReq");
  // The answer decides who owns the block. On 0 the fake has accepted it and frees it, so it must
  // come from malloc; on any other code it still belongs to the caller, who has to release it.
  if (answer == 0) free(copy);
  return answer;
}
avcore::RtmpPusherStatistics FakeRtmpPusherPlugin::GetStatistics() {
  core_.Record("GetStatistics");
  std::lock_guard<std::mutex> lock(lock_);
  return statistics_;
}
void FakeRtmpPusherPlugin::SetStatistics(const avcore::RtmpPusherStatistics& statistics) {
  std::lock_guard<std::mutex> lock(lock_);
  statistics_ = statistics;
}

// Real-time publisher.

void FakeBoltPusherPlugin::SetVideoEncoderPluginId(int32_t id) {
  core_.Record("SetVideoEncoderPluginId", Join({id}));
}
int32_t FakeBoltPusherPlugin::PusherInitReq(avcore::PusherInitReq& request) {
  core_.Record("PusherInitReq", request.url);
  std::lock_guard<std::mutex> lock(lock_);
  last_request_ = request;
  // A new init ends the effect of an earlier AbortReconnect, so reconnect requests can be held
  // again.
  aborted_ = false;
  return core_.Answer("PusherInitReq");
}
avcore::PusherInitReq FakeBoltPusherPlugin::last_request() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_request_;
}
int32_t FakeBoltPusherPlugin::PusherStartReq(const std::string& url) {
  core_.Record("PusherStartReq", url);
  {
    std::lock_guard<std::mutex> lock(lock_);
    aborted_ = false;
  }
  return core_.Answer("PusherStartReq");
}
void FakeBoltPusherPlugin::ClearPendingFlag() {
  core_.Record("ClearPendingFlag");
  set_publishing(false);
}
FAKE_CALL0(FakeBoltPusherPlugin, int32_t, PusherStopReq)
FAKE_CALL0(FakeBoltPusherPlugin, int32_t, PusherUninitReq)
void FakeBoltPusherPlugin::AbortReconnect() {
  core_.Record("AbortReconnect");
  std::lock_guard<std::mutex> lock(lock_);
  aborted_ = true;
  // Both a held request and a thread in WaitUntilReconnectHeld wait on changed_. Waking just one
  // could pick the wrong waiter, so all are woken and each checks its own flag.
  changed_.notify_all();
}
int32_t FakeBoltPusherPlugin::PusherReconnectReq(const std::string& url) {
  core_.Record("PusherReconnectReq", url);
  std::unique_lock<std::mutex> lock(lock_);
  // The request is already in the trace by now, so a test can see it while it is held. An abort
  // that came first is remembered in aborted_, and the request then goes straight to its answer.
  if (hold_limit_.count() > 0 && !aborted_) {
    holding_ = true;
    changed_.notify_all();
    // Waiting releases lock_, which lets AbortReconnect and the setters in. The predicate ignores
    // wake-ups meant for others, including the notification just sent.
    changed_.wait_for(lock, hold_limit_, [this] { return aborted_; });
    holding_ = false;
  }
  // Looked up after the wait, so a code scripted while the request was held is the one returned.
  // Abort and timeout are not told apart here.
  return core_.Answer("PusherReconnectReq");
}
void FakeBoltPusherPlugin::HoldReconnects(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(lock_);
  // Applies to requests that arrive later; one already waiting keeps its deadline. Zero turns
  // holding off.
  hold_limit_ = limit;
}
bool FakeBoltPusherPlugin::WaitUntilReconnectHeld(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(lock_);
  // Returns true at once if a request is being held now, and false on timeout. A hold that has
  // already ended does not count.
  return changed_.wait_for(lock, timeout, [this] { return holding_; });
}
FAKE_CALL0(FakeBoltPusherPlugin, int32_t, GetBandWidth)
std::string FakeBoltPusherPlugin::GetTraceId() {
  core_.Record("GetTraceId");
  std::lock_guard<std::mutex> lock(lock_);
  return trace_id_;
}
void FakeBoltPusherPlugin::SetTraceId(const std::string& trace_id) {
  std::lock_guard<std::mutex> lock(lock_);
  trace_id_ = trace_id;
}
void FakeBoltPusherPlugin::GetVideoLatencyInfo(uint32_t* capture, uint32_t* encode,
                                               uint32_t* send_wait, uint32_t* total) {
  core_.Record("GetVideoLatencyInfo");
  std::lock_guard<std::mutex> lock(lock_);
  *capture = latency_[0];
  *encode = latency_[1];
  *send_wait = latency_[2];
  *total = latency_[3];
}
void FakeBoltPusherPlugin::SetLatency(uint32_t capture, uint32_t encode, uint32_t send_wait,
                                      uint32_t total) {
  std::lock_guard<std::mutex> lock(lock_);
  latency_[0] = capture;
  latency_[1] = encode;
  latency_[2] = send_wait;
  latency_[3] = total;
}
std::string FakeBoltPusherPlugin::GetVideoUploadFpsHistory() {
  core_.Record("GetVideoUploadFpsHistory");
  std::lock_guard<std::mutex> lock(lock_);
  return upload_fps_history_;
}
void FakeBoltPusherPlugin::SetUploadFpsHistory(const std::string& history) {
  std::lock_guard<std::mutex> lock(lock_);
  upload_fps_history_ = history;
}
FAKE_CALL0(FakeBoltPusherPlugin, int64_t, GetAudioCaptureToUploadDelay)
FAKE_CALL0(FakeBoltPusherPlugin, int64_t, GetVideoCaptureToUploadDelay)
int32_t FakeBoltPusherPlugin::PusherAddSeiInfoReq(uint8_t* copy, int32_t size, int32_t repeat,
                                                  int32_t delay, bool key_frame_only) {
  core_.Record("PusherAddSeiInfoReq", Join({size, repeat, delay, key_frame_only}));
  const int32_t answer = core_.Answer("PusherAddSeiInfoReq");
  if (answer == 0) free(copy);
  return answer;
}
avcore::BoltPusherStatistics FakeBoltPusherPlugin::GetStatistics() {
  core_.Record("GetStatistics");
  std::lock_guard<std::mutex> lock(lock_);
  return statistics_;
}
void FakeBoltPusherPlugin::SetStatistics(const avcore::BoltPusherStatistics& statistics) {
  std::lock_guard<std::mutex> lock(lock_);
  statistics_ = statistics;
}

#undef FAKE_CALL0

// Each maker captures its own copy of the shared pointer, so the trace lives as long as the
// factory or a fake does. The uint32_t argument is ignored because the fakes have fixed ids. Every
// call builds a new fake.
engine::PluginFactory MakeFakePluginFactory(std::shared_ptr<CallTrace> trace) {
  engine::PluginFactory f;
  f.audio_device = [trace](avcore::MicroCoreHandler* h, uint32_t) {
    return std::make_shared<FakeAudioDevicePlugin>(h, trace);
  };
  f.audio_process = [trace](avcore::MicroCoreHandler* h, uint32_t) {
    return std::make_shared<FakeAudioProcessPlugin>(h, trace);
  };
  f.live_player = [trace](avcore::MicroCoreHandler* h, uint32_t) {
    return std::make_shared<FakeLivePlayerPlugin>(h, trace);
  };
  f.audio_encoder = [trace](avcore::MicroCoreHandler* h, uint32_t) {
    return std::make_shared<FakeAudioEncoderPlugin>(h, trace);
  };
  f.capture = [trace](avcore::MicroCoreHandler* h, uint32_t) {
    return std::make_shared<FakeCapturePlugin>(h, trace);
  };
  f.video_encoder = [trace](avcore::MicroCoreHandler* h, uint32_t) {
    return std::make_shared<FakeVideoEncoderPlugin>(h, trace);
  };
  f.render = [trace](avcore::MicroCoreHandler* h, uint32_t) {
    return std::make_shared<FakeRenderPlugin>(h, trace);
  };
  f.canvas = [trace](avcore::MicroCoreHandler* h, uint32_t) {
    return std::make_shared<FakeCanvasPlugin>(h, trace);
  };
  f.custom_video = [trace](avcore::MicroCoreHandler* h, uint32_t) {
    return std::make_shared<FakeCustomVideoPlugin>(h, trace);
  };
  // The publisher makers also pass on an identity text, which a test can read back through
  // identity() to tell several publishers apart.
  f.bolt_pusher = [trace](avcore::MicroCoreHandler* h, uint32_t, const std::string& identity) {
    return std::make_shared<FakeBoltPusherPlugin>(h, trace, identity);
  };
  f.rtmp_pusher = [trace](avcore::MicroCoreHandler* h, uint32_t, const std::string& identity) {
    return std::make_shared<FakeRtmpPusherPlugin>(h, trace, identity);
  };
  f.detect = [trace](avcore::MicroCoreHandler* h, uint32_t) {
    return std::make_shared<FakeDetectPlugin>(h, trace);
  };
  f.sharpen = [trace](avcore::MicroCoreHandler* h, uint32_t) {
    return std::make_shared<FakeSharpenPlugin>(h, trace);
  };
  return f;
}

}  // namespace engine_testing
