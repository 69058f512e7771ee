/*
 * Runs an RTMP publishing session on a task queue: encoded packets come in through DataProcess,
 * get rebased, strictly increasing time stamps and wait in an audio and a video queue. OnIdle
 * sends one packet at a time from them, driven by each arrival and by a repeating looper task, and
 * also trims a congested queue and reconnects a lost link. Control calls go through Invoke onto
 * the same queue, except StopWorking, which must break into a blocked connect or wait. The shared
 * context holds the state: 0 without a session, 1 initialised, 3 publishing, 7 reset. Video starts
 * with a key frame after each connect, loss or full trim.
 */
#include "publish/rtmp_pusher_plugin.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "foundation/micro_core.h"
#include "foundation/picture_ledger.h"
#include "foundation/pusher_event_code.h"
#include "foundation/pusher_msgs.h"
#include "foundation/rtc_base/location.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"
#include "foundation/task_queue_monitor.h"
#include "foundation/utils/url_mask.h"
#include "publish/rtmp_send_probe.h"
#include "publish/upload_history.h"

namespace avcore {
namespace {

constexpr char kTag[] = "rtmp";
constexpr uint32_t kRefused = kPushWrongState;  // 0x30020901

bool IsRtmpUrl(const std::string& url) { return url.rfind("rtmp:", 0) == 0; }

// Process-wide and atomic, since it can be set while a sending thread reads it. Null means that no
// probe is called.
std::atomic<RtmpSendProbe> g_send_probe{nullptr};

}  // namespace

void SetRtmpSendProbe(RtmpSendProbe probe) { g_send_probe.store(probe); }

// The one clock is also given to the connection that CreateConnection builds by default. An empty
// factory selects that default connection.
RtmpPusherPlugin::RtmpPusherPlugin(MicroCoreHandler* owner, uint32_t id,
                                   const std::string& flash_ver, ConnectionFactory factory,
                                   std::shared_ptr<PublishClock> clock)
    : RtmpPusherPluginInterface(owner, id, kRtmpPusherPluginName.name, kRtmpPusherPluginName.tag,
                                nullptr, 1),
      flash_ver_(flash_ver),
      factory_(std::move(factory)),
      clock_(clock ? std::move(clock) : NewRealPublishClock()),
      ctx_(std::make_shared<RtmpPusherContext>()) {}

RtmpPusherPlugin::~RtmpPusherPlugin() {
  // The looper stops first: its task calls DrainQueues on this object and uses the connection that
  // is deleted next.
  if (looper_) {
    GetTaskQueue()->StopLooperTask(looper_);
    looper_.reset();
  }
  DeleteConnection();
}

// Runs fn on the task queue and hands back its result. The task writes to a local variable by
// reference, so this depends on InvokeInternal not returning while the task can still run. If the
// task never ran, the caller gets kRefused.
int32_t RtmpPusherPlugin::Invoke(const char* name, std::function<int32_t()> fn) {
  int32_t rc = static_cast<int32_t>(kRefused);
  (void)name;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { rc = fn(); });
  return rc;
}

// Returns false if no connection could be made; DoStart then finds a null pointer and reports it.
// The abort flag is attached before the connection becomes visible to other threads, so that
// StopWorking can interrupt its first wait.
bool RtmpPusherPlugin::CreateConnection() {
  std::unique_ptr<IRtmp> c = factory_ ? factory_() : std::unique_ptr<IRtmp>(new (std::nothrow) RtmpPusher(clock_));
  if (!c) return false;
  c->SetAbortFlag(&ctx_->abort);
  std::lock_guard<std::mutex> lock(connection_mutex_);
  ctx_->connection = std::move(c);
  return true;
}

void RtmpPusherPlugin::DeleteConnection() {
  // Declared outside the locked block, so the connection is destroyed after the mutex is free.
  // Closing it may take time, and StopWorking and the buffer getters need the same mutex.
  std::unique_ptr<IRtmp> gone;
  {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    gone = std::move(ctx_->connection);
  }
}

void RtmpPusherPlugin::PostEvent(uint64_t code, uint32_t p1, uint32_t p2, uint32_t p3,
                                 uint32_t p4) {
  if (owner()) owner()->SendExternMsg(std::make_shared<EventNotifyReq>(code, p1, p2, p3, p4));
}

// Sent after each successful connect. Until a key frame arrives AddVideoPacket drops the video, so
// asking for one shortens the gap at the start.
void RtmpPusherPlugin::RequestIdr() {
  if (owner())
    owner()->SendMsg(static_cast<uint32_t>(video_encoder_plugin_id()),
                     std::make_shared<ExEventMsg>(1, 0, 0, 0, 0, 0, 0, "", ""));
}

// Builds the callback that reports what became of a packet. It holds the queue weakly and nothing
// of this object, so a late report neither keeps the queue alive nor touches a deleted plugin.
std::function<void(ConsumeState)> RtmpPusherPlugin::Reporter(uint32_t data_type) {
  std::weak_ptr<SerialTaskQueue> queue = GetTaskQueue();
  return [queue, data_type](ConsumeState state) {
    auto q = queue.lock();
    if (q && q->monitor()) q->monitor()->IncIndexed(MonitorClassOf(data_type), state);
  };
}

// Up to tolerated_timeouts timeouts in a row are only counted; further ones are posted as an
// event. OnIdle trims the queues when the count reaches that limit, and a sent packet or a trim
// sets it back to 0.
void RtmpPusherPlugin::OnSendTimeout(int, void* context) {
  auto* self = static_cast<RtmpPusherPlugin*>(context);
  LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__, "send pkt time out");
  if (self->ctx_->consecutive_timeouts < self->ctx_->tolerated_timeouts)
    self->ctx_->consecutive_timeouts++;
  else
    self->PostEvent(kPushSendDataTimeout);
}

void RtmpPusherPlugin::OnSeiSent(void* context) {
  static_cast<RtmpPusherPlugin*>(context)->PostEvent(kSeiMessageSent);
}

// Returns 0 once a packet has been handled, also when it was dropped or refused by the state, and
// -2 for null data or a type it does not take. The loss check comes first, so a packet behind a
// hole never reaches the send queues.
int RtmpPusherPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                  std::shared_ptr<PluginLinkInfo>) {
  if (!data) return -2;
  auto packet = std::dynamic_pointer_cast<Packet>(data);
  if (packet && PacketsLostBefore(packet)) return 0;
  if (data->type == kPluginDataEncodedVideo && packet) {
    AddVideoPacket(packet);
    return 0;
  }
  if (data->type == kPluginDataEncodedAudio && packet) {
    AddAudioPacket(packet);
    return 0;
  }
  Reporter(data->type)(kConsumeStateRejected);
  return -2;
}

// Data tasks refused by the full queue (while a reconnect or a slow send held
// this thread) leave a hole somewhere among the pending packets, so a frame
// after it may refer to one that never arrived. What was handled before is
// whole; the pending packets and this one are discarded and sending resumes at
// the next key frame.
bool RtmpPusherPlugin::PacketsLostBefore(const std::shared_ptr<Packet>& p) {
  RtmpPusherContext& c = *ctx_;
  auto q = GetTaskQueue();
  // The check matters only while publishing. Audio alone has no frames that refer to each other,
  // so a hole needs no restart there.
  if (!q || c.state != 3 || c.audio_only) return false;
  if (q->GetDataDropCount() == c.seen_data_drops) return false;
  const size_t pending = static_cast<size_t>(q->GetDataSize());
  q->ClearDataTasks(PictureCause::kKeyFrameWait);
  // Read after the clear, so that whatever was counted up to this point is not taken for a new
  // loss on the next packet.
  c.seen_data_drops = q->GetDataDropCount();
  c.waiting_key = true;
  LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__,
            "packets lost before the queue, %zu pending dropped, waiting for a key frame",
            pending);
  // Such a packet goes on to its queue as usual, while waiting_key already holds back the media
  // packets behind it.
  if (p->frame_type & 8) return false;  // configuration stays valid
  if (p->IsPicture()) CountPicture(PictureStage::kPublisher, PictureCause::kKeyFrameWait);
  if (p->type == kPluginDataEncodedVideo)
    c.video_dropped++;
  else
    c.audio_dropped++;
  Reporter(p->type)(kConsumeStateRejected);
  return true;
}

int RtmpPusherPlugin::PluginMsgProcess(std::shared_ptr<PluginMsg>) { return 0; }

// Sends one packet right away unless six or more data tasks are pending. With such a backlog the
// incoming packets are taken in first and DrainQueues sends later.
void RtmpPusherPlugin::MaybeSendNow() {
  if (GetTaskQueue()->GetDataSize() < 6) OnIdle();
}

int RtmpPusherPlugin::AddAudioPacket(const std::shared_ptr<Packet>& p) {
  RtmpPusherContext& c = *ctx_;
  ConsumeGuard guard(Reporter(kPluginDataEncodedAudio));
  // Configuration is queued in any state and keeps its raw time stamp; OnIdle puts it ahead of
  // media at the start and leaves it out of the time statistics.
  if (p->frame_type & 8) {
    c.audio_queue.push_back(p);
    // Dismissed because the packet is only stored here. Its outcome is reported when it leaves the
    // queue.
    guard.Dismiss();
    return 0;
  }
  if (c.state != 3) {
    LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__,
              "OnService::AddAudioPacketReq, type = %d, status = %d", p->frame_type,
              c.state.load());
    return static_cast<int>(kRefused);
  }
  const int64_t raw = p->pts;
  c.last_raw_audio_queued = raw;
  c.audio_capture_delay_us = clock_->NowUs() - raw;
  // The first media packet, audio or video, sets the common zero point, so both streams keep their
  // offset to each other.
  if (c.base_ts == kRtmpUnset) c.base_ts = raw;
  if (c.first_raw_audio == kRtmpUnset) c.first_raw_audio = raw;
  // Microseconds become milliseconds since the base: with base 5000000, raw 5023000 gives 23. An
  // earlier packet is held at 0.
  p->pts = std::max<int64_t>((raw - c.base_ts) / 1000, 0);
  // A frame captured before the base would share time 0 with the next one.
  if ((!c.audio_only && c.waiting_key) || raw < c.base_ts) {
    c.audio_dropped++;
    return 0;
  }
  // As for video: audio blocks stamped by a capture thread that caught up
  // after a stall can share a millisecond; FLV needs them strictly apart.
  if (c.last_audio_dts != kRtmpUnset && p->pts <= c.last_audio_dts) {
    // With 40 as the last time, a second packet at 40 goes out at 41, and a third at 40 would go
    // out at 42.
    const int64_t moved = c.last_audio_dts + 1;
    LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__, "audio dts %lld not after %lld, sent at %lld",
              static_cast<long long>(p->pts), static_cast<long long>(c.last_audio_dts),
              static_cast<long long>(moved));
    p->pts = moved;
  }
  c.last_audio_dts = p->pts;
  c.last_rebased_audio_queued = p->pts;
  c.last_audio_queued_ts = p->pts;
  c.total_queued += p->size;
  c.audio_queue.push_back(p);
  guard.Dismiss();
  c.audio_queue_len = static_cast<int64_t>(c.audio_queue.size());
  SampleQueueHistories();
  MaybeSendNow();
  return 0;
}

int RtmpPusherPlugin::AddVideoPacket(const std::shared_ptr<Packet>& p) {
  RtmpPusherContext& c = *ctx_;
  ConsumeGuard guard(Reporter(kPluginDataEncodedVideo));
  if (c.state != 3) {
    LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__,
              "OnService::AddVideoPacketReq, type = %d, status = %d", p->frame_type,
              c.state.load());
    if (p->IsPicture()) CountPicture(PictureStage::kPublisher, PictureCause::kNotPushing);
    return static_cast<int>(kRefused);
  }
  const int64_t raw = p->pts;
  c.last_raw_video_queued = raw;
  if (c.audio_only) {
    // Video is discarded on purpose in an audio-only session, so it is reported as normal and not
    // as a rejection.
    guard.set_state(kConsumeStateNormal);
    if (p->IsPicture()) CountPicture(PictureStage::kPublisher, PictureCause::kNotPushing);
    return 0;
  }
  // Configuration passes by the rebasing, the wait for a key frame and the ordering check, and
  // keeps its raw time.
  if (!(p->frame_type & 8)) {
    c.video_capture_delay_us = clock_->NowUs() - raw;
    if (c.base_ts == kRtmpUnset) c.base_ts = raw;
    if (c.first_raw_video == kRtmpUnset) c.first_raw_video = raw;
    p->pts = std::max<int64_t>((raw - c.base_ts) / 1000, 0);
    if (p->frame_type == kPacketVideoKeyFrame) {
      // The key frame that opens the stream may come from a lagging encoder,
      // captured before the packet that set the base. Nothing is queued yet,
      // so the base moves back to it: otherwise it and the frames behind it
      // would all be squeezed into the first milliseconds.
      if (c.waiting_key && c.last_video_dts == kRtmpUnset && raw < c.base_ts) {
        c.base_ts = raw;
        p->pts = 0;
      }
      c.waiting_key = false;
    } else if (c.waiting_key) {
      c.video_dropped++;
      CountPicture(PictureStage::kPublisher, PictureCause::kKeyFrameWait);
      return 0;
    }
    // FLV needs strictly increasing decode times: a frame stamped at or before
    // the last one moves just past it, keeping its presentation time.
    if (c.last_video_dts != kRtmpUnset && p->pts <= c.last_video_dts) {
      const int64_t moved = c.last_video_dts + 1;
      LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__,
                "video dts %lld not after %lld, sent at %lld", static_cast<long long>(p->pts),
                static_cast<long long>(c.last_video_dts), static_cast<long long>(moved));
      // Example: last time 100, this frame at 98 with offset 40, shown at 138. It moves to 101 and
      // the offset shrinks by 3 to 37, so it is still shown at 138. The offset cannot go below 0.
      p->cts = std::max<int64_t>(p->cts - (moved - p->pts), 0);
      p->pts = moved;
    }
    c.last_video_dts = p->pts;
  }
  c.total_queued += p->size;
  c.video_queue.push_back(p);
  guard.Dismiss();
  c.last_video_queued_ts = p->pts;
  c.last_rebased_video_queued = p->pts;
  SampleFpsHistory();
  c.video_queue_len = static_cast<int64_t>(c.video_queue.size());
  set_queued_video_packets(static_cast<int32_t>(c.video_queue.size()));
  SampleQueueHistories();
  MaybeSendNow();
  return 0;
}

// Takes one sample per second at most, and only when a packet is queued, so a silent source adds
// none. The first call just starts the timer; 0 means not started.
void RtmpPusherPlugin::SampleQueueHistories() {
  RtmpPusherContext& c = *ctx_;
  const int64_t now = clock_->NowMs();
  if (c.last_queue_sample_ms == 0) {
    c.last_queue_sample_ms = now;
    return;
  }
  if (now - c.last_queue_sample_ms < 1000) return;
  c.last_queue_sample_ms = now;
  std::lock_guard<std::mutex> lock(c.queue_history_mutex);
  // One is taken off the length, so a queue of five gives 4 and an empty one stays at 0.
  PushCapped(c.video_queue_history, std::max<int32_t>(static_cast<int32_t>(c.video_queue.size()) - 1, 0));
  PushCapped(c.audio_queue_history, std::max<int32_t>(static_cast<int32_t>(c.audio_queue.size()) - 1, 0));
}

void RtmpPusherPlugin::SampleFpsHistory() {
  RtmpPusherContext& c = *ctx_;
  const int64_t now = clock_->NowMs();
  if (c.last_fps_sample_ms == 0) {
    c.last_fps_sample_ms = now;
    return;
  }
  if (now - c.last_fps_sample_ms < 1000) return;
  c.last_fps_sample_ms = now;
  // The rate is read in a block of its own, so the two mutexes are never held together and need no
  // fixed order.
  int32_t fps;
  {
    std::lock_guard<std::mutex> lock(c.fps_mutex);
    fps = static_cast<int32_t>(c.video_fps.GetFps());
  }
  std::lock_guard<std::mutex> lock(c.fps_history_mutex);
  PushCapped(c.fps_history, fps);
}

// Sends until a packet cannot go out or new work arrives. Checking both counts before each packet
// lets a waiting command, such as Reset, run without standing behind a long backlog.
void RtmpPusherPlugin::DrainQueues() {
  RtmpPusherContext& c = *ctx_;
  auto q = GetTaskQueue();
  while ((!c.audio_queue.empty() || !c.video_queue.empty()) && q->GetCommandSize() == 0 &&
         q->GetDataSize() == 0) {
    if (!OnIdle()) break;
  }
}

// Measures the upload rate over windows of a little more than one second. The first packet opens
// the window, later ones add to it, and the first packet after the second has passed closes it and
// stores the rate.
void RtmpPusherPlugin::UpdateWindow(RtmpPusherContext::UploadWindow& w,
                                    std::atomic<int32_t>& bitrate, int64_t now, int64_t size) {
  if (w.start == 0) {
    w.start = now;
    w.bytes = size;
    return;
  }
  w.last_update = now;
  const int64_t span = now - w.start;
  if (span <= 1000000) {
    w.bytes += size;
    return;
  }
  // The time is in microseconds: 250000 bytes in 1250000 become 250000 * 8000 / 1250 = 1600000
  // bits per second.
  bitrate = static_cast<int32_t>(w.bytes * 8000 / (span / 1000));
  w.start = now;
  w.bytes = 0;
}

// Gives 0 when the last update is over a second old, so a stalled stream does not show its old
// rate. An open window is measured as it stands; right after one closes it has no bytes, and the
// stored rate is used.
int32_t RtmpPusherPlugin::UploadBitrate(RtmpPusherContext::UploadWindow& w,
                                        std::atomic<int32_t>& bitrate) {
  const int64_t now = clock_->NowUs();
  if (now - w.last_update > 1000000) return 0;
  const int64_t span = now - w.start;
  // A span below 1000 microseconds would make the divisor 0.
  if (w.bytes > 0 && w.start > 0 && span >= 1000) return static_cast<int32_t>(w.bytes * 8000 / (span / 1000));
  return bitrate;
}

// Stores running sums under their send time: packets of 100, 200 and 300 bytes give 100, 300 and
// 600. The bytes between two moments are then one subtraction. Samples older than the window are
// removed first, and the sum starts afresh if none is left.
void RtmpPusherPlugin::AddSample(std::mutex& m, std::map<int64_t, int64_t>& samples, int64_t now,
                                 int64_t size) {
  std::lock_guard<std::mutex> lock(m);
  while (!samples.empty() && now - samples.begin()->first > ctx_->sample_window_us)
    samples.erase(samples.begin());
  const int64_t value = samples.empty() ? size : samples.rbegin()->second + size;
  samples.emplace(now, value);
}

// Takes the rate from the running sums, counting back from the newest sample and not from now.
// Returns -1 if there are fewer than two samples or they do not reach back far enough.
int32_t RtmpPusherPlugin::LatestBitRate(std::mutex& m, std::map<int64_t, int64_t>& samples,
                                        int32_t window_us, bool log) {
  std::lock_guard<std::mutex> lock(m);
  if (samples.size() < 2) return -1;
  const int64_t newest = samples.rbegin()->first;
  const int64_t from = newest - window_us;
  if (from < 0 || from < samples.begin()->first) return -1;
  // Finds the first sample at or after the window's start. With the newest at 10000000 and a
  // window of 2000000 that is the first from 8000000 on; 500000 bytes since then give 500000 * 8 /
  // 2 = 2000000 bits per second.
  auto it = samples.lower_bound(from);
  const int skipped = static_cast<int>(std::distance(samples.begin(), it));
  int32_t result = 0;
  // A window shorter than one second would divide by zero below, so the result stays 0.
  if (window_us >= 1000000) {
    result = static_cast<int32_t>((samples.rbegin()->second - it->second) * 8 /
                                  (window_us / 1000000));
  }
  if (log) {
    LogPrintf(rtc::LS_DEBUG, kTag, __FILE__, __LINE__, "rtmp GetLatestVideoBitRate index %d, size %d",
              skipped, static_cast<int>(samples.size()));
    if (result < 100000) LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "bitrate %d", result);
  }
  return result;
}

// Splits a frame's delay into capture, encoding and waiting to be sent. With capture at 1000,
// encoder input at 1012, a cost of 8, output at 1020 and sending at 1035 the parts are 12, 8 and
// 15, in total 35 ms. The start of rendering stands in when the capture time is missing or not
// before the encoder input.
void RtmpPusherPlugin::ComputeLatency(const Packet& packet, int64_t now_ms) {
  const auto* v = dynamic_cast<const VideoPacket*>(&packet);
  if (!v) return;
  int64_t capture = 0;
  if (v->pts_ms > 0 && v->pts_ms < v->encode_input_ms)
    capture = v->encode_input_ms - v->pts_ms;
  else if (v->render_begin_ms > 0 && v->encode_input_ms - v->render_begin_ms > 0)
    capture = v->encode_input_ms - v->render_begin_ms;
  const int64_t encode = v->encode_cost_ms > 0 ? v->encode_cost_ms : v->output_ms - v->encode_input_ms;
  const int64_t wait = now_ms - v->output_ms;
  std::lock_guard<std::mutex> lock(ctx_->latency_mutex);
  ctx_->latency[0] = static_cast<uint32_t>(capture);
  ctx_->latency[1] = static_cast<uint32_t>(encode);
  ctx_->latency[2] = static_cast<uint32_t>(wait);
  ctx_->latency[3] = static_cast<uint32_t>(capture + encode + wait);
}

namespace {
// Configuration carries a raw time stamp that cannot be compared with rebased ones, so it gets the
// lowest value and wins against any media packet.
int64_t SendOrderTime(const Packet& p) {
  return (p.frame_type & 8) ? std::numeric_limits<int64_t>::min() : p.pts;
}
}  // namespace

// Does one step of sending and returns true only if a packet went out. False ends the loops of
// DrainQueues and SendHeldPackets: nothing to send, no link, a failed send, or a packet thrown
// away. A failed packet stays at the head of its queue and is tried again on a later call.
bool RtmpPusherPlugin::OnIdle() {
  RtmpPusherContext& c = *ctx_;
  if (c.consecutive_timeouts >= c.tolerated_timeouts ||
      static_cast<int32_t>(c.video_queue.size()) > c.video_queue_limit)
    DropPackets();
  if (c.state != 3 || (c.audio_queue.empty() && c.video_queue.empty())) return false;
  IRtmp* conn = c.connection.get();
  if (!conn) return false;
  const bool up = conn->IsConnected();
  // A failed reconnect sets retry_spent to tries, and from then on no new attempt is made here.
  // Init, Start, Reset, Uninit and a successful Reconnect set it back to 0.
  if (c.retry_spent >= c.tries && !up) return false;
  if (!up) {
    // Posted only on the change from up to down, so one loss gives one event.
    if (c.link_up) PostEvent(kConnectionLost, 0, 0xFFFFFFFFu);
    LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__,
              "reconnect mCurrentConnectRetry %d , mMaxConnectRetryCount %d,mReconnectInterval %d",
              c.retry_spent, c.tries, c.reconnect_interval_ms);
    c.link_losses++;
    c.link_up = false;
    set_connected(false);
    if (DoReconnect(c.tries, c.reconnect_interval_ms) != 0) c.retry_spent = c.tries;
    // Even after a successful reconnect nothing is sent in this call: DoReconnect has emptied the
    // queues.
    return false;
  }
  bool audio;
  if (c.video_queue.empty())
    audio = true;
  else if (c.audio_queue.empty())
    audio = false;
  else if (c.last_sent_audio_ts == kRtmpUnset || c.last_sent_video_ts == kRtmpUnset)
    // Until both kinds went out the lead rule has nothing to measure: the
    // earlier head goes first, so a lagging encoder's frames are not sent
    // behind later audio (configuration packets go first).
    audio = SendOrderTime(*c.audio_queue.front()) <= SendOrderTime(*c.video_queue.front());
  else
    audio = c.last_sent_audio_ts - c.last_sent_video_ts < c.audio_lead_limit_ms;
  c.av_difference = c.last_sent_video_ts - c.last_sent_audio_ts;
  auto& queue = audio ? c.audio_queue : c.video_queue;
  std::shared_ptr<Packet> p = queue.front();
  ConsumeGuard guard(Reporter(p->type));
  const int64_t now = clock_->NowUs();
  c.last_packet_size = p->size;
  int ok;
  // In the frame type, bit 2 marks audio, bit 1 video and bit 8 configuration. A packet with
  // neither audio nor video set is removed unsent.
  if (p->frame_type & 2) {
    guard.set_state(kConsumeStateNormal);
    c.last_audio_handed = p->pts;
    ok = conn->SendAAC(p->data, p->size, p->frame_type, p->pts);
    LogPrintf(rtc::LS_DEBUG, kTag, __FILE__, __LINE__, "rtmp send audio type %d size %d pts %lld sendsuc %d",
              p->frame_type, p->size, static_cast<long long>(p->pts), ok);
    if (ok > 0) {
      if (!c.first_audio_sent && c.first_raw_audio != kRtmpUnset) {
        c.first_audio_sent = true;
        c.first_audio_send_time = now;
      }
      std::lock_guard<std::mutex> lock(c.fps_mutex);
      c.audio_fps.AddFrame(now);
    } else if (ok == 0) {
      c.audio_send_failures++;
    }
  } else if (!(p->frame_type & 1)) {
    queue.pop_front();
    return false;
  } else {
    guard.set_state(kConsumeStateNormal);
    c.last_video_handed = p->pts;
    const bool sps_changed = p->sps_changed;
    ok = c.video_codec == 1
             ? conn->SendH265(p->data, p->size, p->frame_type, p->pts, p->cts, sps_changed)
             : conn->SendH264(p->data, p->size, p->frame_type, p->pts, p->cts, sps_changed);
    LogPrintf(rtc::LS_DEBUG, kTag, __FILE__, __LINE__,
              "rtmp send video type %d size %d pts %lld cts %lld sendSuc %d  spschang %d",
              p->frame_type, p->size, static_cast<long long>(p->pts),
              static_cast<long long>(p->cts), ok, sps_changed ? 1 : 0);
    if (p->frame_type == kPacketVideoKeyFrame) c.last_key_handed = p->pts;
    if (ok > 0) {
      ComputeLatency(*p, now / 1000);
      {
        std::lock_guard<std::mutex> lock(c.fps_mutex);
        c.video_fps.AddFrame(now);
      }
      if (!c.first_video_sent && c.first_raw_video != kRtmpUnset) {
        c.first_video_sent = true;
        c.first_video_send_time = now;
      }
    } else if (ok == 0) {
      c.video_send_failures++;
    }
  }
  if (ok == IRtmp::kSendTooLong) {
    // Refused for good: dropped and counted, the connection goes on.
    guard.set_state(kConsumeStateRejected);
    if (p->frame_type & 2)
      c.audio_dropped++;
    else
      c.video_dropped++;
    LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "packet of %d bytes too long, dropped",
              p->size);
    if (p->IsPicture()) CountPicture(PictureStage::kPublisher, PictureCause::kError);
    queue.pop_front();
    return false;
  }
  if (!ok) {
    // The packet is still queued, so no outcome is reported for it yet.
    guard.Dismiss();
    LogPrintf(rtc::LS_WARNING, kTag, __FILE__, __LINE__, "send packet failed");
    return false;
  }
  const bool is_audio = (p->frame_type & 2) != 0;
  if (auto q = GetTaskQueue(); q && q->monitor())
    q->monitor()->IncInput(is_audio ? kMonitorAudio : kMonitorVideo);
  // Posted once both kinds have gone out, or audio alone in an audio-only session. It carries the
  // milliseconds from capture to sending of each first packet. Reset and Uninit arm it again; a
  // reconnect does not.
  if (c.first_frame_armed && c.first_audio_sent && (c.first_video_sent || c.audio_only)) {
    const int64_t a = (c.first_audio_send_time - c.first_raw_audio) / 1000;
    const int64_t v = c.audio_only ? 0 : (c.first_video_send_time - c.first_raw_video) / 1000;
    PostEvent(kFirstFrameSent, static_cast<uint32_t>(a), static_cast<uint32_t>(v));
    c.first_frame_armed = false;
  }
  c.total_sent += p->size;
  const bool config = (p->frame_type & 8) != 0;
  if (RtmpSendProbe probe = g_send_probe.load(std::memory_order_relaxed);
      probe && !config && c.base_ts != kRtmpUnset)
    probe(is_audio, now - (c.base_ts + p->pts * 1000));
  // Configuration packets keep their raw time: the duration spans the media
  // packets only, from the earliest time stamp sent (audio may be sent ahead
  // of an earlier video frame) to the latest.
  if (!config) {
    if (c.first_sent_ts == kRtmpUnset) {
      c.first_sent_ts = p->pts;
    } else if (p->pts < c.first_sent_ts) {
      // Example: audio sent at 100 and 120 gives a duration of 20. A video frame at 60 then moves
      // the start back by 40 and the duration grows to 60.
      c.pushed_duration_ms += c.first_sent_ts - p->pts;
      c.first_sent_ts = p->pts;
    } else {
      c.pushed_duration_ms = std::max<int64_t>(c.pushed_duration_ms, p->pts - c.first_sent_ts);
    }
  }
  if (p->frame_type == kPacketAudioFrame) {
    UpdateWindow(c.audio_window, c.audio_upload_bitrate, now, p->size);
    c.largest_audio = std::max<int32_t>(c.largest_audio, p->size);
    AddSample(c.audio_samples_mutex, c.audio_samples, now, p->size);
    c.audio_sent++;
  } else if (p->frame_type == kPacketVideoFrame || p->frame_type == kPacketVideoKeyFrame) {
    UpdateWindow(c.video_window, c.video_upload_bitrate, now, p->size);
    c.largest_video = std::max<int32_t>(c.largest_video, p->size);
    AddSample(c.video_samples_mutex, c.video_samples, now, p->size);
    c.video_sent++;
  }
  c.consecutive_timeouts = 0;
  // Raw configuration times are left out here, since they would upset the comparison that chooses
  // between audio and video.
  if (!config) (is_audio ? c.last_sent_audio_ts : c.last_sent_video_ts) = p->pts;
  queue.pop_front();
  return true;
}

// Frees a congested queue from the front, but only up to a key frame, because later frames could
// not be decoded without the ones they refer to. Audio older than the last removed video packet
// goes as well, which keeps the two streams together.
void RtmpPusherPlugin::DropPackets() {
  RtmpPusherContext& c = *ctx_;
  const uint32_t video_before = static_cast<uint32_t>(c.video_queue.size());
  const uint32_t audio_before = static_cast<uint32_t>(c.audio_queue.size());
  int64_t cut = 0;
  while (!c.video_queue.empty()) {
    const auto& head = c.video_queue.front();
    // With a floor of 30 and 70 packets that have key frames at 0, 25 and 50, the first two are
    // passed over with 70 and 45 packets left. The third stops the loop with 20 left.
    if (head->frame_type == kPacketVideoKeyFrame &&
        static_cast<int32_t>(c.video_queue.size()) <= c.video_queue_floor)
      break;
    cut = head->pts;
    if (head->IsPicture()) CountPicture(PictureStage::kPublisher, PictureCause::kCongestion);
    c.video_queue.pop_front();
    c.video_dropped++;
    Reporter(kPluginDataEncodedVideo)(kConsumeStateRejected);
  }
  // No key frame was found to stop at, so video has to wait for a new one, and the audio queued
  // alongside is dropped entirely below.
  if (c.video_queue.empty()) c.waiting_key = true;
  if (cut > 0) {
    while (!c.audio_queue.empty() && (c.audio_queue.front()->pts < cut || c.waiting_key)) {
      c.audio_queue.pop_front();
      c.audio_dropped++;
      Reporter(kPluginDataEncodedAudio)(kConsumeStateRejected);
    }
  }
  const uint32_t video_after = static_cast<uint32_t>(c.video_queue.size());
  const uint32_t audio_after = static_cast<uint32_t>(c.audio_queue.size());
  if (c.connection && c.connection->IsConnected() && owner()) {
    owner()->SendExternMsg(std::make_shared<ExEventMsg>(kPacketsLost, video_before, video_after,
                                                        audio_before, audio_after, 0, 0, "", ""));
  }
  c.trimming_passes++;
  // The count starts again, so the timeouts that led to this pass do not cause another at once.
  c.consecutive_timeouts = 0;
}

// Blocks the task queue until the link is back, the attempts or the time run out, or StopWorking
// breaks in. Returns 0 on success, kPushReconnectFailed with an event after the last try, and -1
// without a failure event when aborted, reset or without a connection.
int32_t RtmpPusherPlugin::DoReconnect(int tries, int interval_ms) {
  RtmpPusherContext& c = *ctx_;
  const int64_t start = clock_->NowMs();
  // Example: 5 tries at 2000 ms allow 10000 ms. If each connect takes 4 s, the first try ends at 6
  // s and the second at 12 s, so the loop gives up after two.
  const int64_t budget = static_cast<int64_t>(tries) * interval_ms;
  // A stop stays in force until DoStart clears the flag.
  if (c.abort) return -1;
  const int attempts = std::max(tries, 1);
  for (int n = 1; n <= attempts && !c.abort; ++n) {
    if (c.state == 7) return -1;
    if (n == 1) PostEvent(kReconnectStarted);
    IRtmp* conn = c.connection.get();
    if (!conn) return -1;
    if (conn->IsConnected()) {
      conn->Disconnect();
      c.link_up = false;
    }
    // Waits at least one second before each connect, the first included. StopWorking wakes the
    // wait, and the loop then ends without a failure event.
    if (clock_->WaitMs(interval_ms < 1000 ? 1000 : interval_ms) || c.abort) break;
    c.reconnect_attempts++;
    int rc = conn->Connect(c.url.c_str(), &RtmpPusherPlugin::OnSendTimeout, this, flash_ver_.c_str());
    if (rc == 0 && conn->IsConnected()) {
      c.link_up = true;
      set_connected(true);
      // The queued packets belong to the time line of the lost link and may refer to frames that
      // never arrived. Clearing them also unsets the base, so times start from 0 on the new
      // connection.
      ClearQueues();
      RequestIdr();
      PostEvent(kReconnectSucceeded);
      return 0;
    }
    if (c.abort) break;  // the connect gave up because of StopWorking
    if (n == attempts || clock_->NowMs() - start > budget) {
      PostEvent(kPushReconnectFailed);
      LogPrintf(rtc::LS_ERROR, kTag, __FILE__, __LINE__, "reconnect failed");
      return static_cast<int32_t>(kPushReconnectFailed);
    }
  }
  return -1;
}

// Empties both queues, counting and reporting each packet as dropped, and then forgets every time
// reference. The next media packet sets a new base, and video waits for a key frame.
void RtmpPusherPlugin::ClearQueues() {
  RtmpPusherContext& c = *ctx_;
  while (!c.audio_queue.empty()) {
    c.audio_queue.pop_front();
    c.audio_dropped++;
    Reporter(kPluginDataEncodedAudio)(kConsumeStateRejected);
  }
  while (!c.video_queue.empty()) {
    if (c.video_queue.front()->IsPicture()) CountPicture(PictureStage::kPublisher, PictureCause::kStop);
    c.video_queue.pop_front();
    c.video_dropped++;
    Reporter(kPluginDataEncodedVideo)(kConsumeStateRejected);
  }
  c.last_sent_audio_ts = c.last_sent_video_ts = kRtmpUnset;
  c.first_raw_audio = c.first_raw_video = kRtmpUnset;
  c.base_ts = kRtmpUnset;
  c.last_video_dts = c.last_audio_dts = kRtmpUnset;
  c.first_audio_send_time = c.first_video_send_time = kRtmpUnset;
  c.waiting_key = true;
}

// Clears the figures of the current session. Running totals such as total_sent and the drop
// counters are left alone. The sample maps need their locks, because the bit rate getters read
// them on the caller's thread.
void RtmpPusherPlugin::ResetAllStatisticsInfo() {
  RtmpPusherContext& c = *ctx_;
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "ResetAllStatisticsInfo");
  {
    std::lock_guard<std::mutex> lock(c.video_samples_mutex);
    c.video_samples.clear();
  }
  {
    std::lock_guard<std::mutex> lock(c.audio_samples_mutex);
    c.audio_samples.clear();
  }
  for (auto* w : {&c.video_window, &c.audio_window}) {
    w->start = 0;
    w->last_update = 0;
    w->bytes = 0;
  }
  c.audio_upload_bitrate = 0;
  c.video_upload_bitrate = 0;
  c.audio_queue_len = 0;
  c.video_queue_len = 0;
  c.last_audio_handed = 0;
  c.last_video_handed = 0;
  c.last_raw_audio_queued = 0;
  c.last_raw_video_queued = 0;
  c.last_rebased_audio_queued = 0;
  c.last_rebased_video_queued = 0;
  c.last_key_handed = 0;
  c.last_video_queued_ts = 0;
  c.last_audio_queued_ts = 0;
  c.video_sent = 0;
  c.audio_sent = 0;
  c.video_send_failures = 0;
  c.audio_send_failures = 0;
  c.audio_capture_delay_us = 0;
  c.video_capture_delay_us = 0;
  c.last_packet_size = 0;
  c.av_difference = 0;
  c.never_set = 0;
  c.largest_video = 0;
}

int32_t RtmpPusherPlugin::DoInit(const PusherInitReq& req) {
  RtmpPusherContext& c = *ctx_;
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "OnService RTMP PusherInitReq, current status = %d",
            c.state.load());
  // A repeated Init on a live session succeeds but applies none of the new settings; Uninit has to
  // come first.
  if (c.state != 0 && c.connection) return 0;
  if (!c.connection) CreateConnection();
  send_timeout_ms_ = req.send_timeout_ms;
  c.tries = req.connect_retry_count;
  // An interval below 1 is ignored, and the previous value stays.
  if (req.connect_retry_interval_ms >= 1) c.reconnect_interval_ms = req.connect_retry_interval_ms;
  c.audio_only = req.audio_only;
  c.audio_lead_limit_ms = req.pts_max_diff;
  c.tolerated_timeouts = req.publisher_values[0];
  c.video_queue_limit = req.publisher_values[1];
  c.video_queue_floor = req.publisher_values[2];
  c.tuning1 = req.publisher_values[3];
  c.tuning2 = req.monitor_value;
  c.video_codec = req.hardware_h265 == 1 ? 1 : 0;
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "OnService RTMP PusherInitReq timeout %d ptsMaxDiff %lld",
            send_timeout_ms_, static_cast<long long>(c.audio_lead_limit_ms));
  if (c.connection) c.connection->SetTimeout(send_timeout_ms_);
  c.state = 1;
  c.retry_spent = 0;
  c.consecutive_timeouts = 0;
  c.first_sent_ts = c.first_raw_audio = c.first_raw_video = c.base_ts = kRtmpUnset;
  c.last_video_dts = c.last_audio_dts = kRtmpUnset;
  c.first_audio_send_time = c.first_video_send_time = kRtmpUnset;
  // The looper outlives single sessions; only Uninit or the destructor stops it, so a later Init
  // must not start a second one.
  if (!looper_) looper_ = GetTaskQueue()->StartLooperTask(10, [this] { DrainQueues(); });
  return 0;
}

int32_t RtmpPusherPlugin::Init(PusherInitReq& request) {
  PusherInitReq copy = request;
  return Invoke("Init", [this, copy] { return DoInit(copy); });
}

// Connects and, only on success, enters state 3, in which packets are accepted. Refused while
// already publishing. A session that was never initialised gets its connection here, and one that
// was reset can be started again. Each failure is posted as an event and returned as the same
// code.
int32_t RtmpPusherPlugin::DoStart(const std::string& url) {
  RtmpPusherContext& c = *ctx_;
  if (c.state == 3) return static_cast<int32_t>(kRefused);
  if (c.state == 0) {
    if (!c.connection) CreateConnection();
    c.state = 1;
  }
  ResetAllStatisticsInfo();
  // An earlier StopWorking leaves the abort flag and the clock's wake set. Both must be cleared
  // before the connect, or it would give up at once.
  c.abort = false;
  clock_->ResetWake();
  c.last_audio_handed = kRtmpUnset;
  c.last_video_handed = kRtmpUnset;
  c.url = url;
  c.link_up = false;
  set_connected(false);
  // A publishing URL can contain the stream key, so only its masked form is logged.
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "OnService RTMP Start %s",
            MaskUrlForLog(url).c_str());
  // Stays at -3 for a URL that is not RTMP, which is then reported as a failed connect without
  // trying one.
  int rc = -3;
  IRtmp* conn = c.connection.get();
  if (!conn) {
    rc = -1;
  } else if (IsRtmpUrl(url)) {
    rc = conn->Connect(url.c_str(), &RtmpPusherPlugin::OnSendTimeout, this, flash_ver_.c_str());
  }
  uint32_t code;
  if (rc == 0 && conn && conn->IsConnected()) {
    code = kPushStarted;
    c.link_up = true;
    set_connected(true);
  } else if (rc == 0) {
    code = kPushStreamConnectFailed;
  } else if (rc == -1) {
    code = kRtmpServiceOutOfMemory;
  } else if (rc == -2) {
    code = kPushUrlSetupFailed;
  } else if (rc == -3) {
    code = kPushConnectFailed;
  } else {
    code = kPushStreamConnectFailed;
  }
  PostEvent(code);
  c.retry_spent = 0;
  c.consecutive_timeouts = 0;
  c.waiting_key = true;
  if (code != kPushStarted) return static_cast<int32_t>(code);
  c.state = 3;
  ClearQueues();
  // Drops counted before or during the connect are not a hole in the new stream, so the loss check
  // starts from here.
  c.seen_data_drops = GetTaskQueue()->GetDataDropCount();
  RequestIdr();
  return 0;
}

int32_t RtmpPusherPlugin::Start(const std::string& url) {
  return Invoke("Start", [this, url] { return DoStart(url); });
}

// Sends what is still queued before a stop, for at most budget_ms, and returns the number sent.
// The time is checked between packets, so one slow send can overrun it. It does not go through
// Invoke and the queues have no lock, so it must not run alongside the task queue's own work.
int32_t RtmpPusherPlugin::SendHeldPackets(int64_t budget_ms) {
  RtmpPusherContext& c = *ctx_;
  const int64_t deadline_ms = rtc::TimeMillis() + budget_ms;
  int32_t sent = 0;
  // Only on a live connection: a lost one is not reconnected for a stop.
  while ((!c.audio_queue.empty() || !c.video_queue.empty()) && c.state == 3 && !c.abort &&
         c.connection && c.connection->IsConnected() && rtc::TimeMillis() < deadline_ms) {
    if (!OnIdle()) break;
    ++sent;
  }
  return sent;
}

int32_t RtmpPusherPlugin::StopWorking() {
  // On the caller's thread: a reconnect loop or a blocked connect holds the
  // queue, so the flag and the connection's stop must not queue behind it.
  ctx_->abort = true;
  {
    // The lock keeps DeleteConnection from destroying the connection during the call. The abort
    // flag is already set, so a wait that ends now finds it and does not start over.
    std::lock_guard<std::mutex> lock(connection_mutex_);
    if (ctx_->connection) ctx_->connection->Stop();
  }
  clock_->Wake();
  return 0;
}

// Ends publishing but keeps the connection object for another Start. Of the states set in this
// code only 3 passes the check. State 7 tells DoUninit that the disconnect is done and makes
// DoReconnect give up.
int32_t RtmpPusherPlugin::DoReset() {
  RtmpPusherContext& c = *ctx_;
  const uint32_t s = c.state;
  if (s < 2 || s > 6) return static_cast<int32_t>(kRefused);
  if (c.connection) c.connection->Disconnect();
  c.link_up = false;
  set_connected(false);
  c.state = 7;
  PostEvent(kPushStopped);
  c.retry_spent = 0;
  c.consecutive_timeouts = 0;
  c.last_sent_audio_ts = c.last_sent_video_ts = kRtmpUnset;
  c.first_raw_audio = c.first_raw_video = c.base_ts = kRtmpUnset;
  c.last_video_dts = c.last_audio_dts = kRtmpUnset;
  c.first_audio_send_time = c.first_video_send_time = kRtmpUnset;
  c.first_audio_sent = c.first_video_sent = false;
  c.first_frame_armed = true;
  ResetAllStatisticsInfo();
  {
    std::lock_guard<std::mutex> lock(c.fps_mutex);
    c.video_fps.Reset();
    c.audio_fps.Reset();
  }
  ClearQueues();
  return 0;
}

int32_t RtmpPusherPlugin::Reset() {
  return Invoke("Reset", [this] { return DoReset(); });
}

// Undoes Init from any state but 0: closes the link unless Reset already did, deletes the
// connection and stops the looper. A later Init builds both again.
int32_t RtmpPusherPlugin::DoUninit() {
  RtmpPusherContext& c = *ctx_;
  if (c.state == 0) return static_cast<int32_t>(kRefused);
  if (c.state != 7 && c.connection) c.connection->Disconnect();
  DeleteConnection();
  c.link_up = false;
  set_connected(false);
  c.state = 0;
  c.retry_spent = 0;
  c.consecutive_timeouts = 0;
  c.first_audio_sent = c.first_video_sent = false;
  c.first_frame_armed = true;
  ResetAllStatisticsInfo();
  if (looper_) {
    GetTaskQueue()->StopLooperTask(looper_);
    looper_.reset();
  }
  return 0;
}

int32_t RtmpPusherPlugin::Uninit() {
  return Invoke("Uninit", [this] { return DoUninit(); });
}

int32_t RtmpPusherPlugin::DoReconnectReq(const std::string& url) {
  RtmpPusherContext& c = *ctx_;
  if (c.state == 0 && !c.connection) CreateConnection();
  // Packets are refused while the reconnect runs, and only success returns to 3. It also leaves
  // state 7, in which DoReconnect would give up at once.
  c.state = 1;
  // An empty or other URL keeps the one from the last start, so a caller can simply ask for the
  // same address again.
  if (IsRtmpUrl(url)) c.url = url;
  if (!IsRtmpUrl(c.url)) {
    PostEvent(kPushReconnectFailed);
    return -3;
  }
  int32_t rc = DoReconnect(c.tries, c.reconnect_interval_ms);
  if (rc == 0) {
    LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "OnService RTMP PusherReconnectReq connect success");
    c.state = 3;
    c.retry_spent = 0;
    c.consecutive_timeouts = 0;
  }
  return rc;
}

int32_t RtmpPusherPlugin::Reconnect(const std::string& url) {
  return Invoke("Reconnect", [this, url] { return DoReconnectReq(url); });
}

// Runs on the caller's thread under the samples' lock. The window is given in microseconds, and -1
// means not enough data yet.
int32_t RtmpPusherPlugin::GetLatestVideoBitRate(int32_t window_us) {
  return LatestBitRate(ctx_->video_samples_mutex, ctx_->video_samples, window_us, true);
}

int32_t RtmpPusherPlugin::GetLatestAudioBitRate(int32_t window_us) {
  return LatestBitRate(ctx_->audio_samples_mutex, ctx_->audio_samples, window_us, false);
}

int32_t RtmpPusherPlugin::GetVideoUploadBitrate() {
  return UploadBitrate(ctx_->video_window, ctx_->video_upload_bitrate);
}

int32_t RtmpPusherPlugin::GetAudioUploadBitrate() {
  return UploadBitrate(ctx_->audio_window, ctx_->audio_upload_bitrate);
}

// Any pointer may be null. All four values are copied under one lock, so they belong to the same
// frame.
void RtmpPusherPlugin::GetVideoLatencyInfo(uint32_t* capture, uint32_t* encode,
                                           uint32_t* send_wait, uint32_t* total) {
  std::lock_guard<std::mutex> lock(ctx_->latency_mutex);
  if (capture) *capture = ctx_->latency[0];
  if (encode) *encode = ctx_->latency[1];
  if (send_wait) *send_wait = ctx_->latency[2];
  if (total) *total = ctx_->latency[3];
}

std::string RtmpPusherPlugin::GetVideoUploadFpsHistory() {
  std::lock_guard<std::mutex> lock(ctx_->fps_history_mutex);
  return HistoryText(ctx_->fps_history);
}

std::string RtmpPusherPlugin::GetVideoQueueHistory() {
  std::lock_guard<std::mutex> lock(ctx_->queue_history_mutex);
  return HistoryText(ctx_->video_queue_history);
}

std::string RtmpPusherPlugin::GetAudioQueueHistory() {
  std::lock_guard<std::mutex> lock(ctx_->queue_history_mutex);
  return HistoryText(ctx_->audio_queue_history);
}

// The lock keeps the connection alive during the call, since Uninit can delete it on the task
// queue's thread. Without a connection the answer is 0.
int32_t RtmpPusherPlugin::GetAvgSendBufferBytes() {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  return ctx_->connection ? ctx_->connection->GetAvgSendBufferBytes() : 0;
}

int32_t RtmpPusherPlugin::GetAvgSendDurationUs() {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  return ctx_->connection ? ctx_->connection->GetAvgSendDurationUs() : 0;
}

int32_t RtmpPusherPlugin::GetSendBufferSize() {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  return ctx_->connection ? ctx_->connection->GetSendBufferSize() : 0;
}

// Measured when the packet is queued, so the wait in the send queue is not included. Outside state
// 3 it is 0.
int64_t RtmpPusherPlugin::GetAudioCaptureToUploadDelay() {
  return ctx_->state == 3 ? ctx_->audio_capture_delay_us.load() : 0;
}

int64_t RtmpPusherPlugin::GetVideoCaptureToUploadDelay() {
  return ctx_->state == 3 ? ctx_->video_capture_delay_us.load() : 0;
}

// Clears only the bit rate samples. The two latest-rate getters then return -1 until new samples
// span their window.
void RtmpPusherPlugin::ResetStatisticsInfo() {
  LogPrintf(rtc::LS_INFO, kTag, __FILE__, __LINE__, "ResetStatisticsInfo");
  {
    std::lock_guard<std::mutex> lock(ctx_->video_samples_mutex);
    ctx_->video_samples.clear();
  }
  std::lock_guard<std::mutex> lock(ctx_->audio_samples_mutex);
  ctx_->audio_samples.clear();
}

// Takes a buffer that must come from malloc, because it is released with free once AddSei has
// returned. With delay_info set no callback is passed, so no sent event is posted for it.
int32_t RtmpPusherPlugin::PusherAddSeiInfoReq(uint8_t* copy, int32_t size, int32_t repeat,
                                              int32_t delay, bool key_only, bool delay_info) {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  if (ctx_->state != 3 || !copy || !ctx_->connection) return static_cast<int32_t>(kRefused);
  ctx_->connection->AddSei(copy, size, repeat, delay, key_only, delay_info,
                           delay_info ? nullptr : &RtmpPusherPlugin::OnSeiSent, this);
  free(copy);
  return 0;
}

RtmpPusherStatistics RtmpPusherPlugin::GetStatistics() {
  RtmpPusherContext& c = *ctx_;
  RtmpPusherStatistics s;
  {
    std::lock_guard<std::mutex> lock(c.fps_mutex);
    s.audio_send_fps = static_cast<int32_t>(c.audio_fps.GetFps());
    s.video_send_fps = static_cast<int32_t>(c.video_fps.GetFps());
  }
  s.queued_audio_packets = static_cast<int32_t>(c.audio_queue_len.load());
  s.queued_video_packets = static_cast<int32_t>(c.video_queue_len.load());
  s.last_sent_audio_ts = c.last_audio_handed;
  s.last_sent_video_ts = c.last_video_handed;
  s.adjusted_audio_ts = c.last_rebased_audio_queued / 1000;
  s.adjusted_video_ts = c.last_rebased_video_queued / 1000;
  s.unadjusted_audio_ts = c.last_raw_audio_queued / 1000;
  s.unadjusted_video_ts = c.last_raw_video_queued / 1000;
  s.previous_key_frame_ts = c.last_key_handed;
  s.last_buffered_video_ts = c.last_video_queued_ts;
  s.last_buffered_audio_ts = c.last_audio_queued_ts;
  // Keeps the low 32 bits, so the figure starts over after 4294967295: a total of 5000000000 is
  // shown as 705032704.
  s.total_send_bytes = c.total_sent & 0xFFFFFFFF;
  s.total_send_time_ms = c.pushed_duration_ms;
  s.uploaded_video_frames = c.video_sent;
  s.uploaded_audio_frames = c.audio_sent;
  // These two carry numbers of dropped packets, counted at intake, on trimming, on clearing and on
  // refusal as too long.
  s.dropped_video_duration_ms = c.video_dropped;
  s.dropped_audio_duration_ms = c.audio_dropped;
  s.lost_video_frames = c.video_send_failures;
  s.lost_audio_frames = c.audio_send_failures;
  s.dropped_frames = c.never_set;
  s.disconnect_count = c.link_losses;
  s.reconnect_count = c.reconnect_attempts;
  s.current_packet_size = c.last_packet_size;
  s.av_ts_difference = c.av_difference;
  // These two carry the size in bytes of the largest media packet sent.
  s.max_audio_packets_in_buffer = c.largest_audio;
  s.max_video_packets_in_buffer = c.largest_video;
  return s;
}

std::shared_ptr<RtmpPusherPluginInterface> MakeRtmpPusherPlugin(MicroCoreHandler* owner,
                                                                uint32_t id,
                                                                const std::string& flash_ver) {
  return std::make_shared<RtmpPusherPlugin>(owner, id, flash_ver);
}

}  // namespace avcore
