/*
 * Pushes encoded audio and video to a network proxy and keeps the push alive through losses.
 * Requests move a state and a status in a shared context; a successful publish opens the gate to
 * frames, which need both at their sending values. Packets are then rebased to a common start,
 * held until a video key frame and sent. Losses queue reconnect attempts on the plugin's task
 * queue, bounded by tries and time. Each stop raises an abort flag and an epoch number, which void
 * attempts still queued or waiting.
 */
#include "publish/bolt_pusher_plugin.h"

#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "foundation/micro_core.h"
#include "foundation/picture_ledger.h"
#include "foundation/pusher_event_code.h"
#include "foundation/pusher_msgs.h"
#include "foundation/rtc_base/location.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/task_queue_monitor.h"
#include "realtime/sdk/common/redact_url.h"
#include "publish/upload_history.h"

namespace avcore {
namespace {

constexpr char kTag[] = "BoltPusher";
// Below 0x80000000, so the casts to int32_t keep it positive: a refusal is not a negative result.
constexpr uint32_t kRefused = kPushWrongState;  // 0x30020901
// Measured from the start of a reconnect sequence and checked when a loss is reported, not while
// an attempt is waiting.
constexpr int64_t kReconnectBudgetMs = 10000;
// The network SDK answers a publish still pending at its reset with this code.
constexpr int kPublishAbandonedAtReset = -13;
// Shortest time between key frame requests made because frames are still being dropped; at 30
// frames a second that is one request for about 30 drops.
constexpr int64_t kIdrRetryMs = 1000;
constexpr uint8_t kSeiUuid[16] = {0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01,
                                  0x96, 0x75, 0x19, 0xD4, 0x19, 0x81, 0x03, 0x07};

// Searching backwards from position 0 can match only at the start, so the prefix is tested without
// scanning the whole URL.
bool IsBoltUrl(const std::string& url) { return url.rfind("bolt:", 0) == 0; }

// Whole percent, rounded down: 3 lost of 200 gives 1. The product is taken in 64 bits, as
// 50,000,000 * 100 would overflow 32. Nothing sent counts as no loss.
uint32_t LossRate(uint32_t lost, uint32_t sent) {
  return sent == 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(lost) * 100 / sent);
}

// Moves the shared base back or sets it; returns the base in force.
int64_t TakeBase(std::atomic<int64_t>& base, int64_t raw) {
  int64_t b = base.load();
  // Only an unset base takes the new value. If another thread sets it first, the failed exchange
  // loads that value into b, so both callers go on with the same base.
  if (b == kBoltUnset && base.compare_exchange_strong(b, raw)) return raw;
  return b;
}

}  // namespace

// A given factory or clock replaces the real network proxy or clock. The proxy gets this object as
// its callback target, so its results come back through the NetworkProxy::Callback methods below.
BoltPusherPlugin::BoltPusherPlugin(MicroCoreHandler* owner, uint32_t id,
                                   const std::string& identity, ProxyFactory proxy_factory,
                                   std::shared_ptr<PublishClock> clock)
    : BoltPusherPluginInterface(owner, id, kBoltPusherPluginName.name,
                                kBoltPusherPluginName.tag, nullptr, 1),
      ctx_(std::make_shared<BoltPusherPluginContext>()),
      clock_(clock ? std::move(clock) : NewRealPublishClock()) {
  (void)identity;
  NetworkProxy::Callback* cb = this;
  proxy_ = proxy_factory ? proxy_factory(cb) : std::make_shared<NetworkProxy>(cb);
}

// The queued reconnect task holds a raw this pointer, which is why the wait is ended and the queue
// stopped here.
BoltPusherPlugin::~BoltPusherPlugin() {
  // A reconnect wait on the queue must end before the members go.
  AbortReconnect();
  if (GetTaskQueue()->is_valid()) GetTaskQueue()->Stop();
}

// Parameters travel as unsigned values: a reason of -6 arrives as 0xFFFFFFFA and must be cast
// back. Without an owner the event is dropped.
void BoltPusherPlugin::PostEvent(uint64_t code, int32_t p1, int32_t p2) {
  if (owner())
    owner()->SendExternMsg(std::make_shared<EventNotifyReq>(code, static_cast<uint32_t>(p1),
                                                            static_cast<uint32_t>(p2)));
}

// Builds the callback through which a packet's guard counts its outcome. It holds the queue
// weakly, so it does not keep the queue alive, and it counts nothing once the queue or its monitor
// is gone.
std::function<void(ConsumeState)> BoltPusherPlugin::Reporter(uint32_t data_type) {
  std::weak_ptr<SerialTaskQueue> queue = GetTaskQueue();
  return [queue, data_type](ConsumeState state) {
    auto q = queue.lock();
    if (q && q->monitor()) q->monitor()->IncIndexed(MonitorClassOf(data_type), state);
  };
}

// Keeps the context's flag and the base class's flag in step; change them only together.
void BoltPusherPlugin::SetPublished(bool published) {
  ctx_->published = published;
  set_publishing(published);
}

// Returns a copy, as a start or reconnect request may replace the stored URL while the caller
// still uses it.
std::string BoltPusherPlugin::Url() {
  std::lock_guard<std::mutex> lock(ctx_->url_mu);
  return ctx_->url;
}

// Both tests are needed. A new start clears the abort flag, but the epoch stays advanced, so an
// attempt from before the stop remains void after the restart.
bool BoltPusherPlugin::Aborted(uint32_t epoch) const {
  return ctx_->abort.load() || ctx_->reconnect_epoch.load() != epoch;
}

// Makes the next frames start a new time line at zero and holds media back until a key frame. Used
// after a connect, a recovered connection and a stop.
void BoltPusherPlugin::ResetTimeBases() {
  BoltPusherPluginContext& c = *ctx_;
  c.waiting_key = true;
  c.base_ts_us = kBoltUnset;
  c.diff_audio_ts = kBoltUnset;
  c.diff_video_ts = kBoltUnset;
  c.last_video_dts = kBoltUnset;
}

// Asks the video encoder for a key frame by message. Nothing is sent for an audio-only push or
// before an encoder id is known.
void BoltPusherPlugin::RequestIdr() {
  BoltPusherPluginContext& c = *ctx_;
  if (c.audio_only) return;
  const uint32_t id = c.video_encoder_id;
  // The id is stored unsigned, so -1 given to SetVideoEncoderPluginId ends up as this value.
  if (id == 0xFFFFFFFFu) {
    LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__,
              "bolt pusher=%p request idr without video encoder plugin id.", this);
    return;
  }
  // AddVideoPacket measures its retry interval from here, so requests from the network side also
  // put off the next retry.
  c.last_idr_request_ms = clock_->NowMs();
  if (owner()) owner()->SendMsg(id, std::make_shared<ExEventMsg>(1, 0, 0, 0, 0, 0, 0, "", ""));
}

// Engine requests, on the caller's thread.

void BoltPusherPlugin::SetVideoEncoderPluginId(int32_t id) {
  ctx_->video_encoder_id = static_cast<uint32_t>(id);
}

int32_t BoltPusherPlugin::PusherInitReq(avcore::PusherInitReq& request) {
  BoltPusherPluginContext& c = *ctx_;
  // Only an idle pusher takes new settings. A second init reports success but leaves the running
  // configuration as it was; an uninit must come first.
  if (c.state != kBoltStateIdle) {
    LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__,
              "bolt pusher=%p do init with illegal status=%d", this, static_cast<int>(c.state));
    return 0;
  }
  if (!proxy_) {
    LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__,
              "bolt pusher=%p do init failure, network_proxy is null", this);
    return static_cast<int32_t>(kRealtimePushFailed);
  }
  NetworkProxyInitParam param;
  param.url = request.url;
  param.audio_sample_rate = static_cast<uint32_t>(request.audio_sample_rate);
  param.audio_channels = static_cast<uint32_t>(request.audio_channels);
  param.audio_codec = 1006;
  param.video_codec = request.hardware_h265 == 1 ? 4 : 3;
  param.bitrate = static_cast<uint32_t>(request.max_video_bitrate);
  param.fps = static_cast<uint32_t>(request.fps);
  param.width = static_cast<uint32_t>(request.width);
  param.height = static_cast<uint32_t>(request.height);
  proxy_->Init(param);

  c.max_tries = request.connect_retry_count;
  c.audio_only = request.audio_only;
  // An interval below 1 keeps the earlier value. InnerReconnect later raises anything under 1000
  // ms to 1000.
  if (request.connect_retry_interval_ms >= 1) c.reconnect_interval_ms = request.connect_retry_interval_ms;
  c.tries = 0;
  c.reconnect_start_ms = 0;
  {
    // Drops SEI data left from an earlier push, so it is not attached to frames of this one.
    std::lock_guard<std::mutex> lock(c.sei_mu);
    c.sei.reset();
    c.sei_size = 0;
    c.sei_set_ms = 0;
    c.sei_repeat = 0;
    c.sei_delay_ms = 0;
    c.sei_key_only = false;
    c.sei_sent = 0;
  }
  // The next sent frame becomes the new zero point of the send time in the statistics.
  c.first_send_time_us = kBoltUnset;
  c.base_ts_us = kBoltUnset;
  {
    std::lock_guard<std::mutex> lock(c.url_mu);
    c.url = request.url;
  }
  // An uninit leaves the abort flag set. Were it kept, OnConnectSuccess would ignore the publish
  // result and losses would not reconnect.
  c.abort = false;
  clock_->ResetWake();
  c.status = kBoltStatusIdle;
  // Set last, because start and reconnect requests are refused only while the state is idle; by
  // now the URL and limits they use are in place.
  c.state = kBoltStateInitialized;
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "bolt pusher=%p init success", this);
  return 0;
}

// Starts a publish and returns the proxy's answer, negative for failure. Zero or more means only
// that the attempt began; its outcome arrives through OnConnectSuccess or OnPublishFailed.
int32_t BoltPusherPlugin::Connect() {
  if (!proxy_) {
    LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__,
              "bolt pusher=%p do init failure, get lynx funcs handler failure", this);
    return -1;
  }
  std::string url = Url();
  // Works on the copy, so the stored URL stays as given and a reconnect does not add the parameter
  // a second time.
  if (ctx_->audio_only) url += url.find('?') == std::string::npos ? "?subvideo=no" : "&subvideo=no";
  return proxy_->Publish(url);
}

int32_t BoltPusherPlugin::PusherStartReq(const std::string& url) {
  BoltPusherPluginContext& c = *ctx_;
  const uint32_t state = c.state;
  // A start is taken after an init or a stop. The state does not change here; it becomes
  // publishing only in OnConnectSuccess.
  if (state == kBoltStatePublishing || state == kBoltStateIdle) {
    LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__,
              "bolt pusher=%p do init with illegal status=%d", this, static_cast<int>(state));
    return static_cast<int32_t>(kRefused);
  }
  // Cleared before Connect, because the publish result may arrive before that call returns and
  // would be ignored with the flag still set.
  c.abort = false;
  clock_->ResetWake();
  c.status = kBoltStatusIdle;
  // An empty URL keeps the one from the init or from the last request that changed it.
  if (!url.empty()) {
    LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "bolt pusher=%p change pusher url=%s", this,
              mirel::RedactUrl(url).c_str());
    std::lock_guard<std::mutex> lock(c.url_mu);
    c.url = url;
  }
  SetPublished(false);
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "bolt pusher=%p do start", this);
  // An immediate failure is told twice, as an event and as the return value, and does not start a
  // reconnect sequence.
  if (Connect() >= 0) return 0;
  PostEvent(kRealtimePushFailed);
  return static_cast<int32_t>(kRealtimePushFailed);
}

void BoltPusherPlugin::ClearPendingFlag() { SetPublished(false); }

void BoltPusherPlugin::AbortReconnect() {
  BoltPusherPluginContext& c = *ctx_;
  // The flag goes first: a reconnect request that reads the new sequence
  // number sees it.
  c.abort = true;
  c.reconnect_epoch++;
  // Frees the slot so that a loss after a restart can queue its own attempt. The old task clears
  // the slot only if it still holds that task's number.
  c.queued_reconnect = 0;
  // Comes after the flag and the epoch, so a woken attempt finds itself aborted.
  clock_->Wake();
}

int32_t BoltPusherPlugin::PusherStopReq() {
  BoltPusherPluginContext& c = *ctx_;
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "OnService BOLTPusherStoptReq");
  // Ends a reconnect sequence, including a wait between attempts on the queue.
  AbortReconnect();
  c.reconnect_start_ms = 0;
  c.tries = 0;
  // A loss after a successful connect changes the status but not the state, so a stop during
  // automatic reconnects takes the full path below. This short path serves a push that never
  // connected, was already stopped or is inside a requested reconnect, and posts no stop event.
  if (c.state != kBoltStatePublishing) {
    LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "BoltPusher has already stopped");
    if (c.status == kBoltStatusReconnecting) c.status = kBoltStatusIdle;
    return 0;
  }
  // Frames stop before the stream goes.
  c.state = kBoltStateStopped;
  SetPublished(false);
  if (proxy_) proxy_->UnPublish();
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "OnService BOLTPusherStoptReq done %lld",
            static_cast<long long>(clock_->NowUs()));
  PostEvent(kPushStopped);
  ResetTimeBases();
  c.status = kBoltStatusIdle;
  return 0;
}

int32_t BoltPusherPlugin::PusherUninitReq() {
  BoltPusherPluginContext& c = *ctx_;
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "OnService BOLTPusherUninitReq");
  // Runs before the idle check, so even a refused uninit ends a waiting attempt.
  AbortReconnect();
  if (c.state == kBoltStateIdle) return static_cast<int32_t>(kRefused);
  // Idle closes the gate to frames before the proxy is shut down, and lets PusherInitReq accept
  // new settings.
  c.state = kBoltStateIdle;
  SetPublished(false);
  if (proxy_) proxy_->Uninit();
  c.tries = 0;
  c.reconnect_start_ms = 0;
  c.status = kBoltStatusIdle;
  // These counters survive a stop, so they can still be read between a stop and this call.
  ResetAllStatisticsInfo();
  return 0;
}

int32_t BoltPusherPlugin::PusherReconnectReq(const std::string& url) {
  BoltPusherPluginContext& c = *ctx_;
  if (c.state == kBoltStateIdle) return static_cast<int32_t>(kRefused);
  // A stop signalled already (its task may be queued behind this one) ends
  // the push: no reconnect. One signalled from here on ends the attempt's
  // wait or voids its sequence number.
  const uint32_t epoch = c.reconnect_epoch;
  if (c.abort) {
    LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__,
              "bolt pusher=%p stop requested, no reconnect", this);
    return 0;
  }
  // Leaving the publishing state closes the gate to frames until the new publish succeeds.
  c.state = kBoltStateInitialized;
  std::string stored;
  {
    std::lock_guard<std::mutex> lock(c.url_mu);
    // A URL with another prefix is ignored and the stored one is used; the request fails only if
    // that one does not fit either.
    if (IsBoltUrl(url)) c.url = url;
    stored = c.url;
  }
  if (!IsBoltUrl(stored)) {
    PostEvent(kPushReconnectFailed);
    return -3;
  }
  // Joins a running sequence and its time budget, or starts one. A start time of 1 or more also
  // makes OnConnectSuccess report a successful reconnect and not a first start.
  if (c.reconnect_start_ms < 1) {
    c.reconnect_start_ms = clock_->NowMs();
    c.status = kBoltStatusReconnecting;
  }
  // Not counted as a try, so a requested reconnect uses up none of the automatic attempts.
  return InnerReconnect(epoch, false);
}

int32_t BoltPusherPlugin::InnerReconnect(uint32_t epoch, bool count, uint32_t task) {
  BoltPusherPluginContext& c = *ctx_;
  // Taken once, so the choice between an immediate and a delayed attempt rests on the tries before
  // this one.
  const int32_t tries = c.tries;
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "rtc reconnect time %d", tries);
  if (c.state == kBoltStateIdle) {
    LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__,
              "bolt pusher=%p do init with illegal status=%d", this, 0);
    return static_cast<int32_t>(kRefused);
  }
  // Gives up the old connection before a new publish. A publish still pending is answered with the
  // abandoned code, which OnPublishFailed does not treat as a loss.
  if (proxy_) proxy_->Reset();
  SetPublished(false);
  // The first attempt goes out at once and announces the sequence; later ones wait. An interval of
  // 300 waits 1000 ms, one of 2500 waits 2500.
  if (tries != 0) {
    const int64_t wait_ms = std::max<int32_t>(c.reconnect_interval_ms, 1000);
    // Stop and uninit wake this wait and end the sequence.
    if (clock_->WaitMs(wait_ms) || Aborted(epoch)) {
      LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "bolt pusher=%p reconnect aborted", this);
      return 0;
    }
    LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "===== to connect %s",
              mirel::RedactUrl(Url()).c_str());
  } else {
    PostEvent(kReconnectStarted);
  }
  // Counted before the publish: its result may arrive before this returns.
  if (count) c.tries++;
  // Losses reported until now (our own reset's among them) joined this
  // attempt; from here one is its failure.
  if (task != 0) c.queued_reconnect.compare_exchange_strong(task, 0);
  // An attempt that fails right here posts an event but queues no successor; further attempts come
  // from losses reported by the proxy.
  if (Connect() >= 0) return 0;
  PostEvent(kRealtimePushFailed);
  return static_cast<int32_t>(kRealtimePushFailed);
}

void BoltPusherPlugin::LostConnection(int reason) {
  BoltPusherPluginContext& c = *ctx_;
  LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__, "bolt pusher=%p LostConnection", this);
  // After a stop the loss is expected, so it neither counts nor posts an event.
  if (c.abort) {
    LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__,
              "bolt pusher=%p stopped, no reconnect", this);
    return;
  }
  // One outage can be reported several times. While an attempt is queued, further losses neither
  // use up a try nor queue another.
  if (c.queued_reconnect.load() != 0) {
    LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__,
              "bolt pusher=%p reconnect already queued, loss %d joins it", this, reason);
    return;
  }
  // With a limit of 3, the first three losses queue attempts and raise the count to 3; the fourth
  // ends the sequence. A limit of 0 allows no automatic reconnect.
  if (c.tries >= c.max_tries) {
    LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "Bolt=%p lost connection, over max try times=%d",
              this, static_cast<int>(c.max_tries));
    // Cleared so that a later connect counts as a fresh start and a later loss gets the full
    // number of tries and the full time.
    c.reconnect_start_ms = 0;
    c.tries = 0;
    c.status = kBoltStatusFailed;
    PostEvent(kPushReconnectFailed);
    return;
  }
  // Posted only before the first counted attempt, so repeated failures within a sequence do not
  // repeat it.
  if (c.tries == 0) PostEvent(kConnectionLost);
  const int64_t now = clock_->NowMs();
  int64_t start = c.reconnect_start_ms;
  if (start < 1) {
    start = now;
    c.reconnect_start_ms = now;
    c.status = kBoltStatusReconnecting;
  }
  // The limit is inclusive: a sequence begun at 5000 ms still queues an attempt for a loss at
  // 15000 and gives up at 15001.
  if (now <= start + kReconnectBudgetMs) {
    const uint32_t epoch = c.reconnect_epoch;
    uint32_t task = ++c.reconnect_tasks;
    if (task == 0) task = ++c.reconnect_tasks;  // 0 means none queued
    // Two threads may both have passed the check above. Only the one that changes 0 to its number
    // posts a task; the other's loss joins it.
    uint32_t none = 0;
    if (!c.queued_reconnect.compare_exchange_strong(none, task)) {
      LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__,
                "bolt pusher=%p reconnect already queued, loss %d joins it", this, reason);
      return;
    }
    // Posted to the queue because an attempt may wait a second or more, which would otherwise hold
    // up the thread that reported the loss.
    GetTaskQueue()->PostTask(CoreTask::create(
        RTC_FROM_HERE_WITH_FUNCTION("LostConnection"), "bolt_innerReconnect",
        kCoreTaskInvoke, [this, epoch, task] {
          if (!Aborted(epoch)) InnerReconnect(epoch, true, task);
          // An attempt that ended before it was counted takes losses again.
          uint32_t mine = task;
          // Compares with its own number: if a stop freed the slot and a newer loss took it, that
          // newer number stays.
          ctx_->queued_reconnect.compare_exchange_strong(mine, 0);
        }));
    return;
  }
  LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "Bolt=%p lost connection, over max timeout=%d",
            this, static_cast<int>(kReconnectBudgetMs));
  c.reconnect_start_ms = 0;
  c.tries = 0;
  c.status = kBoltStatusFailed;
  // Here the event carries 1 and the reason of the loss, unlike the event for too many tries,
  // which is posted without parameters.
  PostEvent(kPushReconnectFailed, 1, reason);
}

// NetworkProxy::Callback.

void BoltPusherPlugin::OnConnectSuccess(const std::string& trace_id) {
  BoltPusherPluginContext& c = *ctx_;
  // A start clears this flag before it publishes, so a wanted result passes.
  if (c.abort) {
    // A publish result that arrives after a stop does not restart the push.
    LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__,
              "bolt pusher=%p publish result after stop ignored", this);
    return;
  }
  // The bases go before the state opens the gate to frames.
  ResetTimeBases();
  SetPublished(true);
  c.state = kBoltStatePublishing;
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "bolt pusher=%p started, connect=%d, status=%d",
            this, static_cast<int>(c.tries), static_cast<int>(c.status));
  // Frames need this status as well as the publishing state, so the gate opens only now, with the
  // time bases already reset.
  c.status = kBoltStatusSending;
  if (c.reconnect_start_ms < 1) {
    PostEvent(kPushStarted);
  } else {
    LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "bolt pusher=%p PublishSuccess", this);
    // The next loss then starts its own sequence, with all tries and the whole time budget.
    c.reconnect_start_ms = 0;
    c.tries = 0;
    PostEvent(kReconnectSucceeded);
  }
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "bolt pusher=%p do connect success", this);
  if (!trace_id.empty()) {
    LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "rtc trace_id = %s", trace_id.c_str());
    std::lock_guard<std::mutex> lock(c.trace_mu);
    if (c.trace_id != trace_id) c.trace_id = trace_id;
  }
  // Video is dropped until a key frame arrives, and audio of a push with video waits for it too,
  // so one is requested at once.
  RequestIdr();
}

void BoltPusherPlugin::OnPublishFailed(int code) {
  // Sorts failures into three kinds: an abandoned publish is ignored, two codes are reported as
  // unavailable without a retry, and the rest count as losses.
  if (code == kPublishAbandonedAtReset) {
    // Our own reset before the next attempt gave it up: no new loss.
    LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__,
              "bolt pusher=%p publish given up at a reset, not a loss", this);
    return;
  }
  if (code == -4 || code == -8) {
    PostEvent(kRealtimePushUnavailable, code);
    return;
  }
  LostConnection(code);
}

void BoltPusherPlugin::OnConnectionLost(int reason) { LostConnection(reason); }

void BoltPusherPlugin::OnConnectionFatal() {
  BoltPusherPluginContext& c = *ctx_;
  // Ends the sequence without another try. The failed status stops frames, while the state is left
  // alone, so a later stop of a connected push still unpublishes.
  c.reconnect_start_ms = 0;
  c.tries = 0;
  c.status = kBoltStatusFailed;
  PostEvent(kRealtimePushUnavailable, -6);
}

void BoltPusherPlugin::OnRecoveredConnection() {
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "OnRecoveredConnection");
  // The connection came back without a new publish, so the state stays as it is; time stamps start
  // over and video waits for a key frame again.
  ResetTimeBases();
  RequestIdr();
}

void BoltPusherPlugin::OnRequestIdr() { RequestIdr(); }

void BoltPusherPlugin::OnBitrateUpdate(int bitrate) {
  // Stored before the message goes out, because the message carries no value and GetBandWidth
  // returns this one.
  ctx_->qos_bitrate = bitrate;
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__,
            "Update bitrate to native live pusher. birate=%d", bitrate);
  if (owner()) owner()->SendExternMsg(std::make_shared<BoltQosBitrateUpdateMsg>());
}

// Takes figures from the first stream of each kind. A report without such a stream leaves that
// kind's last values in place.
void BoltPusherPlugin::OnGetNetworkStats(const mirel::NetStats& stats, int capture_delay_ms) {
  BoltPusherPluginContext& c = *ctx_;
  c.rtt_ms = stats.rtt_ms;
  c.video_bitrate_kbps = stats.video_bitrate / 1000;
  uint32_t encoder_delay = 0;
  uint32_t fps_field = 0;
  if (!stats.video_streams.empty()) {
    const mirel::VideoStreamStats& v = stats.video_streams.front();
    c.video_loss_rate = LossRate(v.lost_packets, v.sent_packets);
    c.video_send_bitrate = v.send_bitrate;
    c.video_resend_bitrate = v.rbs;
    // A quarter of the reported field: 120 is kept as 30. The log line below shows the field
    // undivided.
    c.upload_fps_sample = static_cast<uint32_t>(v.fps >> 2);
    fps_field = v.fps;
    encoder_delay = v.encoder_delay_ms;
    std::lock_guard<std::mutex> lock(c.latency_mu);
    c.latency[0] = static_cast<uint32_t>(capture_delay_ms);
    c.latency[1] = encoder_delay;
    c.latency[2] = stats.sender_delay_ms;
    // The total is the sum of the three parts, so delays of 20, 15 and 40 give 75. All four change
    // under one lock, which lets GetVideoLatencyInfo read a matching set.
    c.latency[3] = c.latency[0] + c.latency[1] + c.latency[2];
  }
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__,
            "OnGetNetworkStats, captureDelay:%d, encoderDelay:%d, senderDelay:%d fps:%d",
            capture_delay_ms, static_cast<int>(encoder_delay),
            static_cast<int>(stats.sender_delay_ms), static_cast<int>(fps_field));
  if (!stats.audio_streams.empty()) {
    const mirel::AudioStreamStats& a = stats.audio_streams.front();
    c.audio_loss_rate = LossRate(a.lost_packets, a.sent_packets);
    c.audio_send_bitrate = a.send_bitrate;
    c.audio_resend_bitrate = a.rbs;
  }
}

// Media, on the plugin's queue.

int BoltPusherPlugin::PluginMsgProcess(std::shared_ptr<PluginMsg>) { return 0; }

int BoltPusherPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                  std::shared_ptr<PluginLinkInfo>) {
  // Null data is an error, while data that is not a packet, or is of another type, is ignored with
  // 0. The packet methods' own results are not passed on.
  if (!data) return kFrameworkNullAtCenter;
  auto packet = std::dynamic_pointer_cast<Packet>(data);
  if (!packet) return 0;
  if (data->type == kPluginDataEncodedVideo) {
    AddVideoPacket(packet);
  } else if (data->type == kPluginDataEncodedAudio) {
    AddAudioPacket(packet);
  }
  return 0;
}

int BoltPusherPlugin::AddAudioPacket(const std::shared_ptr<Packet>& p) {
  BoltPusherPluginContext& c = *ctx_;
  // The state turns normal only just before the frame goes to the proxy; the early returns leave
  // the guard's initial state to be reported.
  ConsumeGuard guard(Reporter(kPluginDataEncodedAudio));
  auto audio = std::dynamic_pointer_cast<AudioPacket>(p);
  if (c.status != kBoltStatusSending || c.state != kBoltStatePublishing) {
    LogPrintf(rtc::LS_DEBUG, kTag, __FILE__, __LINE__, "send audio status %d",
              static_cast<int>(c.status));
    return static_cast<int>(kRefused);
  }
  if (!audio) return static_cast<int>(kRefused);
  const int64_t raw = p->pts;
  c.last_raw_audio_ts = raw;
  // Packets with bit 8 set keep their time stamp and neither set nor use the base.
  if (!(p->frame_type & 8)) {
    c.audio_capture_delay_us = clock_->NowUs() - raw;
    const int64_t base = TakeBase(c.base_ts_us, raw);
    // Before the base it would share a time stamp with a later frame.
    if (raw < base) {
      c.audio_dropped_before_base++;
      return 0;
    }
    // From microseconds to milliseconds after the base: 5,023,000 with a base of 5,000,000 becomes
    // 23.
    p->pts = (raw - base) / 1000;
  }
  // Audio dropped here may already have set the base; AddVideoPacket can still move it back when
  // the key frame comes.
  if (!c.audio_only && c.waiting_key) {
    c.audio_dropped_waiting_key++;
    return 0;
  }
  guard.set_state(kConsumeStateNormal);
  const int rc = proxy_->SendAudio(audio);
  if (rtc::LogMessage::Loggable(rtc::LS_DEBUG))  // formatting costs more than the rest
    LogPrintf(rtc::LS_DEBUG, kTag, __FILE__, __LINE__, "send audio data pts %lld size %d ret %d",
              static_cast<long long>(p->pts), p->size, rc);
  // A failed packet is counted and dropped, not sent again, and leaves the time stamps of the last
  // sent audio as they were.
  if (rc < 0) {
    c.audio_send_failures++;
    return 0;
  }
  const int64_t pts = p->pts;
  c.last_sent_audio_ts = pts;
  // Time stamps after rebasing, in milliseconds. Both media use the same base, so their difference
  // shows how far video is ahead of audio.
  c.diff_audio_ts = pts;
  c.av_difference_ms = c.diff_video_ts - pts;
  const int64_t now = CountSent(p->size, false);
  std::lock_guard<std::mutex> lock(c.audio_fps_mu);
  c.audio_fps.AddFrame(now);
  return 0;
}

int BoltPusherPlugin::AddVideoPacket(const std::shared_ptr<Packet>& p) {
  BoltPusherPluginContext& c = *ctx_;
  ConsumeGuard guard(Reporter(kPluginDataEncodedVideo));
  // Runs the same gate as audio, but here each lost picture is also entered in the picture ledger
  // with its cause.
  if (c.status != kBoltStatusSending || c.state != kBoltStatePublishing) {
    if (p->IsPicture()) CountPicture(PictureStage::kPublisher, PictureCause::kNotPushing);
    return static_cast<int>(kRefused);
  }
  auto video = std::dynamic_pointer_cast<VideoPacket>(p);
  if (!video) {
    if (p->IsPicture()) CountPicture(PictureStage::kPublisher, PictureCause::kFormat);
    return static_cast<int>(kRefused);
  }
  const int64_t raw = p->pts;
  c.last_raw_video_ts = raw;
  // In an audio-only push, video counts as consumed normally although it is not sent.
  if (c.audio_only) {
    guard.set_state(kConsumeStateNormal);
    if (p->IsPicture()) CountPicture(PictureStage::kPublisher, PictureCause::kNotPushing);
    return 0;
  }
  if (!(p->frame_type & 8)) {
    const int64_t now_us = clock_->NowUs();
    c.video_capture_delay_us = now_us - raw;
    int64_t base = TakeBase(c.base_ts_us, raw);
    const bool key = p->frame_type == kPacketVideoKeyFrame;
    // The key frame that ends the wait may have been captured before the
    // audio that set the base; nothing was sent since, so the base follows it.
    if (key && c.waiting_key && c.last_video_dts == kBoltUnset && raw < base) {
      // Say audio set the base to 1,000,000 and the key frame was captured at 980,000: the key
      // frame now gets 0, and audio from 1,000,000 gets 20.
      c.base_ts_us = raw;
      base = raw;
    }
    if (raw < base) {
      c.video_dropped_before_base++;
      CountPicture(PictureStage::kPublisher, PictureCause::kKeyFrameWait);
      return 0;
    }
    p->pts = (raw - base) / 1000;
    // Frames before the first key frame cannot be decoded by a receiver, so they are dropped and
    // the encoder is asked again from time to time.
    if (c.waiting_key) {
      if (!key) {
        c.video_dropped_waiting_key++;
        CountPicture(PictureStage::kPublisher, PictureCause::kKeyFrameWait);
        // The request at connect may have reached an encoder not yet running.
        if (now_us / 1000 - c.last_idr_request_ms >= kIdrRetryMs) RequestIdr();
        return 0;
      }
      // Also opens the audio path, which waits on this same flag.
      c.waiting_key = false;
    }
    // Decode times must increase: a frame at or before the last one moves
    // just past it, keeping its presentation time.
    const int64_t last = c.last_video_dts;
    if (last != kBoltUnset && p->pts <= last) {
      const int64_t moved = last + 1;
      LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__,
                "video dts %lld not after %lld, sent at %lld", static_cast<long long>(p->pts),
                static_cast<long long>(last), static_cast<long long>(moved));
      // With the last time at 40, a frame at 38 with cts 10 is sent at 41 with cts 7, so it is
      // still shown at 48. A cts too small to absorb the move stops at 0, and the frame is shown
      // later.
      p->cts = std::max<int64_t>(p->cts - (moved - p->pts), 0);
      p->pts = moved;
    }
    // Noted before the send, so a frame that fails to go out still pushes the following ones past
    // its time.
    c.last_video_dts = p->pts;
  }
  UpdateUploadFpsHistory();
  std::unique_ptr<uint8_t[]> sei;
  // Taken before the send, so a repeat is used up even when the send then fails. Key-only data
  // depends on bit 4 of the frame type.
  const int sei_size = TakeSeiForFrame((p->frame_type & 4) != 0, sei);
  guard.set_state(kConsumeStateNormal);
  const int rc = proxy_->SendVideo(video, sei_size > 0 ? sei.get() : nullptr, sei_size, nullptr, 0);
  if (rtc::LogMessage::Loggable(rtc::LS_DEBUG))
    LogPrintf(rtc::LS_DEBUG, kTag, __FILE__, __LINE__, "send video data pts %lld size %d ret %d",
              static_cast<long long>(p->pts), p->size, rc);
  if (rc < 0) {
    c.video_send_failures++;
    if (p->IsPicture()) CountPicture(PictureStage::kPublisher, PictureCause::kError);
    return 0;
  }
  const int64_t pts = p->pts;
  c.last_sent_video_ts = pts;
  c.diff_video_ts = pts;
  c.av_difference_ms = pts - c.diff_audio_ts;
  CountSent(p->size, true);
  return 0;
}

// Called only after a successful send. The returned time lets the audio path feed its frame rate
// meter without reading the clock again.
int64_t BoltPusherPlugin::CountSent(int32_t size, bool video) {
  BoltPusherPluginContext& c = *ctx_;
  c.bytes_sent += static_cast<uint64_t>(size);
  (video ? c.video_frames_sent : c.audio_frames_sent)++;
  const int64_t now = clock_->NowUs();
  int64_t first = c.first_send_time_us;
  // The first frame after an init sets the zero point, so its own elapsed time is 0.
  if (first == kBoltUnset) {
    c.first_send_time_us = now;
    first = now;
  }
  c.time_since_first_send_us = static_cast<uint64_t>(now - first);
  auto q = GetTaskQueue();
  if (q && q->monitor()) q->monitor()->IncInput(video ? kMonitorVideo : kMonitorAudio);
  return now;
}

void BoltPusherPlugin::UpdateUploadFpsHistory() {
  BoltPusherPluginContext& c = *ctx_;
  const int64_t now = clock_->NowMs();
  // The first call only starts the period, with no sample to store yet.
  if (c.last_fps_sample_ms == 0) {
    c.last_fps_sample_ms = now;
    return;
  }
  // Driven by video frames, so at most one sample a second is stored, and a gap of five seconds
  // adds one sample, not five.
  if (now - c.last_fps_sample_ms < 1000) return;
  std::lock_guard<std::mutex> lock(c.fps_history_mu);
  PushCapped(c.fps_history, static_cast<int32_t>(c.upload_fps_sample.load()));
  c.last_fps_sample_ms = now;
}

// SEI.

int32_t BoltPusherPlugin::SetSeiInfo(const uint8_t* data, int32_t size, int32_t repeat,
                                     int32_t delay, bool key_only) {
  // Checked before the buffers are built, so a refused size leaves the SEI data set earlier in
  // force.
  if (size <= 0 || size > kBoltSeiMaxPayload) {
    LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__,
              "WARN: SEI_TYPE_USER_DATA_UNREGISTERED - can not support the sei len[%d] > 4000, so "
              "we drop this sei now.",
              size);
    return -1;
  }
  // Payload of the SEI message: type, size, UUID, user data, stop bit.
  std::vector<uint8_t> rbsp;
  rbsp.reserve(static_cast<size_t>(size) + 40);
  rbsp.push_back(0x05);
  int payload = 16 + size;
  // The size is written as one 0xFF for each full 255 and then the rest. User data of 600 bytes
  // makes 616, written as FF FF 6A; a payload of exactly 255 is written as FF 00.
  while (payload >= 255) {
    rbsp.push_back(0xFF);
    payload -= 255;
  }
  rbsp.push_back(static_cast<uint8_t>(payload));
  rbsp.insert(rbsp.end(), kSeiUuid, kSeiUuid + 16);
  rbsp.insert(rbsp.end(), data, data + size);
  rbsp.push_back(0x80);
  // Escaped so that the start-code rewrite sees no start code inside it.
  std::vector<uint8_t> nal;
  // At worst every two bytes need one inserted, hence the extra half.
  nal.reserve(rbsp.size() + rbsp.size() / 2 + 1);
  nal.push_back(0x06);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // After two zeros, a byte of 3 or less gets a 03 before it: 00 00 01 becomes 00 00 03 01. The
    // count then restarts, so 00 00 00 00 becomes 00 00 03 00 00.
    if (zeros >= 2 && b <= 3) {
      nal.push_back(0x03);
      zeros = 0;
    }
    nal.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  const uint32_t len = static_cast<uint32_t>(nal.size());
  const int total = static_cast<int>(len) + 4;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(total)]);
  // Big-endian length of the unit without these four bytes: 300 is written as 00 00 01 2C, and the
  // buffer takes 304.
  buf[0] = static_cast<uint8_t>(len >> 24);
  buf[1] = static_cast<uint8_t>(len >> 16);
  buf[2] = static_cast<uint8_t>(len >> 8);
  buf[3] = static_cast<uint8_t>(len);
  std::copy(nal.begin(), nal.end(), buf.get() + 4);

  BoltPusherPluginContext& c = *ctx_;
  // The message is built before the lock is taken, so the sending path waits only for the swap.
  // New data replaces the old even if repeats were left.
  std::lock_guard<std::mutex> lock(c.sei_mu);
  c.sei = std::move(buf);
  c.sei_size = total;
  c.sei_repeat = repeat;
  c.sei_delay_ms = delay;
  c.sei_key_only = key_only;
  c.sei_set_ms = clock_->NowMs();
  c.sei_sent = 0;
  return 0;
}

int BoltPusherPlugin::TakeSeiForFrame(bool key_frame, std::unique_ptr<uint8_t[]>& out) {
  BoltPusherPluginContext& c = *ctx_;
  bool first = false;
  int size = 0;
  {
    std::lock_guard<std::mutex> lock(c.sei_mu);
    // Once the repeats reach 0 the buffer stays but is no longer attached; a new SetSeiInfo call
    // starts it again.
    if (!c.sei || c.sei_size <= 0 || c.sei_repeat < 1) return 0;
    if (c.sei_key_only && !key_frame) return 0;
    // The delay runs from the moment the data was set. Frames before its end use up no repeat.
    if (clock_->NowMs() - c.sei_set_ms < c.sei_delay_ms) return 0;
    c.sei_repeat--;
    size = c.sei_size;
    // Each frame gets its own copy, because SetSeiInfo may replace the shared buffer while the
    // proxy is still reading.
    out.reset(new uint8_t[static_cast<size_t>(size)]);
    std::copy(c.sei.get(), c.sei.get() + size, out.get());
    first = c.sei_sent == 0;
    c.sei_sent++;
  }
  // Posted once for each message set, not for each repeat, and after the lock is released.
  if (first) PostEvent(kSeiMessageSent);
  return size;
}

int32_t BoltPusherPlugin::PusherAddSeiInfoReq(uint8_t* copy, int32_t size, int32_t repeat,
                                              int32_t delay, bool key_frame_only) {
  if (!copy) return 0;
  if (ctx_->state != kBoltStatePublishing) return static_cast<int32_t>(kRefused);
  SetSeiInfo(copy, size, repeat, delay, key_frame_only);
  // SetSeiInfo has built its own buffer by now. The memory is released with free, so it must come
  // from malloc and not from new.
  free(copy);
  return 0;
}

// Statistics.

void BoltPusherPlugin::ResetAllStatisticsInfo() {
  BoltPusherPluginContext& c = *ctx_;
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "ResetAllStatisticsInfo");
  c.last_raw_audio_ts = 0;
  c.last_raw_video_ts = 0;
  c.last_sent_audio_ts = 0;
  c.last_sent_video_ts = 0;
  c.video_frames_sent = 0;
  c.audio_frames_sent = 0;
  c.video_send_failures = 0;
  c.audio_send_failures = 0;
  c.audio_capture_delay_us = 0;
  c.video_capture_delay_us = 0;
  c.audio_buffered = 0;
  c.video_buffered = 0;
  c.av_difference_ms = 0;
  // The meter is not atomic and is also used by the audio path and GetStatistics, so it alone
  // needs the lock.
  std::lock_guard<std::mutex> lock(c.audio_fps_mu);
  c.audio_fps.Reset();
}

int32_t BoltPusherPlugin::GetBandWidth() { return ctx_->qos_bitrate; }

std::string BoltPusherPlugin::GetTraceId() {
  std::lock_guard<std::mutex> lock(ctx_->trace_mu);
  return ctx_->trace_id;
}

void BoltPusherPlugin::GetVideoLatencyInfo(uint32_t* capture, uint32_t* encode,
                                           uint32_t* send_wait, uint32_t* total) {
  // Each output pointer may be null when the caller does not want that value.
  std::lock_guard<std::mutex> lock(ctx_->latency_mu);
  if (capture) *capture = ctx_->latency[0];
  if (encode) *encode = ctx_->latency[1];
  if (send_wait) *send_wait = ctx_->latency[2];
  if (total) *total = ctx_->latency[3];
}

std::string BoltPusherPlugin::GetVideoUploadFpsHistory() {
  std::lock_guard<std::mutex> lock(ctx_->fps_history_mu);
  return HistoryText(ctx_->fps_history);
}

int64_t BoltPusherPlugin::GetAudioCaptureToUploadDelay() {
  const int64_t d = ctx_->audio_capture_delay_us;
  // Zero stands for no valid delay: either nothing is being pushed or the capture time stamp lies
  // ahead of the clock.
  return ctx_->state == kBoltStatePublishing && d >= 0 ? d : 0;
}

int64_t BoltPusherPlugin::GetVideoCaptureToUploadDelay() {
  if (ctx_->state != kBoltStatePublishing) return 0;
  return static_cast<int32_t>(ctx_->video_capture_delay_us.load());
}

BoltPusherStatistics BoltPusherPlugin::GetStatistics() {
  // Values are read one by one while the push goes on, so the result is not a snapshot of a single
  // moment. Only the audio frame rate needs a lock.
  BoltPusherPluginContext& c = *ctx_;
  BoltPusherStatistics s;
  s.audio_send_bitrate = static_cast<int32_t>(c.audio_send_bitrate / 1000);  // kbps
  s.video_send_bitrate = static_cast<int32_t>(c.video_send_bitrate / 1000);
  s.adjusted_audio_ts = c.last_raw_audio_ts;  // µs, shown in ms
  s.adjusted_video_ts = c.last_raw_video_ts;
  s.last_sent_audio_ts = c.last_sent_audio_ts;
  s.last_sent_video_ts = c.last_sent_video_ts;
  s.queued_audio_packets = static_cast<int32_t>(c.audio_buffered);
  s.queued_video_packets = static_cast<int32_t>(c.video_buffered);
  s.uploaded_video_frames = static_cast<int64_t>(c.video_frames_sent);
  s.uploaded_audio_frames = static_cast<int64_t>(c.audio_frames_sent);
  // This field and the audio one below carry numbers of dropped frames: 3 dropped waiting for a
  // key frame and 2 before the base give 5.
  s.dropped_video_duration_ms =
      static_cast<int64_t>(c.video_dropped_waiting_key + c.video_dropped_before_base);
  s.dropped_audio_duration_ms =
      static_cast<int64_t>(c.audio_dropped_waiting_key + c.audio_dropped_before_base);
  s.lost_video_frames = static_cast<int64_t>(c.video_send_failures);
  s.lost_audio_frames = static_cast<int64_t>(c.audio_send_failures);
  s.total_send_bytes = static_cast<int64_t>(c.bytes_sent);
  s.total_send_time_ms = static_cast<int64_t>(c.time_since_first_send_us);  // µs, shown in ms
  s.video_send_fps = static_cast<int32_t>(c.upload_fps_sample);
  {
    std::lock_guard<std::mutex> lock(c.audio_fps_mu);
    s.audio_send_fps = static_cast<int32_t>(c.audio_fps.GetFps());
  }
  s.rtt_ms = static_cast<int32_t>(c.rtt_ms);
  s.video_loss_rate = static_cast<float>(c.video_loss_rate);
  s.audio_loss_rate = static_cast<float>(c.audio_loss_rate);
  s.video_resend_bitrate = static_cast<int32_t>(c.video_resend_bitrate);
  s.audio_resend_bitrate = static_cast<int32_t>(c.audio_resend_bitrate);
  s.av_ts_difference = c.av_difference_ms;
  s.latest_video_bitrate = static_cast<int32_t>(c.video_bitrate_kbps);
  s.dropped_frames = static_cast<int64_t>(c.video_drop_times);
  return s;
}

std::shared_ptr<BoltPusherPluginInterface> MakeBoltPusherPlugin(MicroCoreHandler* owner,
                                                                uint32_t id,
                                                                const std::string& identity) {
  // Returns the plugin through its interface, with ownership shared from the start.
  return std::make_shared<BoltPusherPlugin>(owner, id, identity);
}

}  // namespace avcore
