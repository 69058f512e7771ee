/*
 * Declares the state of one publishing session and the plugin that works on it. Packets wait in
 * separate audio and video lists in the context until OnIdle sends them, while rates, delays and
 * counters gather beside them for the getters. The two lists have no mutex of their own, whereas
 * the sample maps, the histories and the latency values each sit next to one. The connection is
 * owned by the context, but the mutex for its lifetime belongs to the plugin.
 */
#pragma once
// Plugin 12: publishes the encoders' packets to an RTMP server through one
// RtmpPusher, with queueing, statistics and reconnects.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/consume_guard.h"
#include "foundation/fps_counter.h"
#include "foundation/services/rtmp_pusher_plugin_interface.h"
#include "foundation/media/packet.h"
#include "publish/publish_clock.h"
#include "publish/rtmp_pusher.h"

namespace avcore {

// A forward declaration is enough because a shared_ptr takes its deleter when the object is
// created, so this header never needs the full type.
class DispatcherLooperId;

// Marks a timestamp as not yet taken. Zero cannot do this, since a stream may start at 0. Test for
// equality with this value, not for a negative number.
inline constexpr int64_t kRtmpUnset = -11111;

// The mutexes and atomics make this type neither copyable nor movable. A session can therefore be
// restarted only by setting fields one by one or by building a new object, so a new field needs a
// place in the resets.
struct RtmpPusherContext {
  std::atomic<uint32_t> state{0};
  std::unique_ptr<IRtmp> connection;
  // std::list is not thread-safe, so access to both lists has to be serialised from outside. Other
  // threads can read audio_queue_len and video_queue_len instead of calling size().
  std::list<std::shared_ptr<Packet>> audio_queue;
  std::list<std::shared_ptr<Packet>> video_queue;
  int64_t last_sent_audio_ts = kRtmpUnset;
  int64_t last_sent_video_ts = kRtmpUnset;
  int64_t audio_lead_limit_ms = 100000;
  // With the default reconnect_interval_ms, ten waits of 3000 ms add up to 30 s, not counting the
  // time spent connecting.
  int32_t tries = 10;
  int32_t retry_spent = 0;
  int32_t consecutive_timeouts = 0;
  int32_t tolerated_timeouts = 10;
  int32_t video_queue_limit = 200;
  int32_t video_queue_floor = 40;
  int32_t reconnect_interval_ms = 3000;
  bool audio_only = false;
  int32_t tuning1 = 60;
  int32_t tuning2 = 20;
  // Starts true because a decoder cannot begin with a frame that refers to earlier ones.
  bool waiting_key = true;
  uint32_t seen_data_drops = 0;  // the queue's count of refused data tasks
  std::string url;
  int64_t first_sent_ts = kRtmpUnset;
  int64_t first_raw_video = kRtmpUnset;
  int64_t first_raw_audio = kRtmpUnset;
  // Queued times count from this value: with a base of 4960, a raw time of 5000 becomes 40.
  int64_t base_ts = kRtmpUnset;
  // Time of the last queued video frame since the base, in ms.
  int64_t last_video_dts = kRtmpUnset;
  int64_t last_audio_dts = kRtmpUnset;

  std::mutex video_samples_mutex;
  // Totals let a rate come from two entries: 1000000 bytes at 0 s and 1500000 at 2 s give 500000 *
  // 8 / 2, or 2 Mbit/s. The map's order keeps the oldest sample at begin().
  std::map<int64_t, int64_t> video_samples;  // send time µs -> cumulative bytes
  std::mutex audio_samples_mutex;
  std::map<int64_t, int64_t> audio_samples;
  const int64_t sample_window_us = 20000000;

  // Each atomic from here on is consistent by itself, but reading several does not give a snapshot
  // of one moment.
  std::atomic<int32_t> audio_upload_bitrate{0};
  std::atomic<int32_t> video_upload_bitrate{0};
  std::atomic<int64_t> audio_queue_len{0};
  std::atomic<int64_t> video_queue_len{0};
  std::atomic<int64_t> last_audio_handed{0};
  std::atomic<int64_t> last_video_handed{0};
  std::atomic<int64_t> last_raw_audio_queued{0};
  std::atomic<int64_t> last_raw_video_queued{0};
  std::atomic<int64_t> last_rebased_audio_queued{0};
  std::atomic<int64_t> last_rebased_video_queued{0};
  std::atomic<int64_t> last_key_handed{0};
  std::atomic<int64_t> last_video_queued_ts{0};
  std::atomic<int64_t> last_audio_queued_ts{0};
  std::atomic<int64_t> total_sent{0};
  std::atomic<int64_t> pushed_duration_ms{0};
  std::atomic<int64_t> video_sent{0};
  std::atomic<int64_t> audio_sent{0};
  std::atomic<int64_t> video_dropped{0};
  std::atomic<int64_t> audio_dropped{0};
  std::atomic<int64_t> video_send_failures{0};
  std::atomic<int64_t> audio_send_failures{0};
  std::atomic<int32_t> trimming_passes{0};
  std::atomic<int32_t> link_losses{0};
  std::atomic<int32_t> reconnect_attempts{0};
  std::atomic<int64_t> audio_capture_delay_us{0};
  std::atomic<int64_t> video_capture_delay_us{0};
  std::atomic<int32_t> last_packet_size{0};
  std::atomic<int64_t> av_difference{0};
  std::atomic<int64_t> never_set{0};
  std::atomic<int32_t> largest_audio{0};
  std::atomic<int32_t> largest_video{0};
  std::atomic<int64_t> total_queued{0};
  bool first_audio_sent = false;
  bool first_video_sent = false;
  int64_t first_audio_send_time = kRtmpUnset;
  int64_t first_video_send_time = kRtmpUnset;

  // The three values change separately, so a reader can see a new byte count with an old start
  // time.
  struct UploadWindow {
    std::atomic<int64_t> start{0};
    std::atomic<int64_t> last_update{0};
    std::atomic<int64_t> bytes{0};
  };
  UploadWindow video_window;
  UploadWindow audio_window;

  bool first_frame_armed = true;
  // Being atomic, it can be set from another thread while the plugin's queue is busy in a send.
  std::atomic<bool> abort{false};
  std::atomic<bool> link_up{false};

  std::mutex latency_mutex;
  // Read and write all four under latency_mutex, so that they describe the same packet.
  uint32_t latency[4] = {0, 0, 0, 0};
  uint32_t video_codec = 0;  // 1: H.265

  std::mutex fps_history_mutex;
  std::deque<int32_t> fps_history;
  std::mutex queue_history_mutex;
  std::deque<int32_t> video_queue_history;
  std::deque<int32_t> audio_queue_history;
  int64_t last_queue_sample_ms = 0;
  int64_t last_fps_sample_ms = 0;

  std::mutex fps_mutex;
  FpsCounter video_fps{1000000};
  FpsCounter audio_fps{1000000};
};

class RtmpPusherPlugin : public RtmpPusherPluginInterface {
 public:
  using ConnectionFactory = std::function<std::unique_ptr<IRtmp>()>;

  // A null factory is an empty std::function, and calling one throws, so it has to be tested or
  // replaced before use. Passing a factory or clock lets a caller substitute its own.
  RtmpPusherPlugin(MicroCoreHandler* owner, uint32_t id, const std::string& flash_ver,
                   ConnectionFactory factory = nullptr,
                   std::shared_ptr<PublishClock> clock = nullptr);
  ~RtmpPusherPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int PluginMsgProcess(std::shared_ptr<PluginMsg> msg) override;
  // The four link callbacks accept every link and store nothing, so linking leaves no state to
  // undo.
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }

  int32_t Init(PusherInitReq& request) override;
  int32_t Start(const std::string& url) override;
  int32_t StopWorking() override;
  int32_t SendHeldPackets(int64_t budget_ms) override;
  int32_t Reset() override;
  int32_t Uninit() override;
  int32_t Reconnect(const std::string& url) override;
  int32_t GetLatestVideoBitRate(int32_t window_us) override;
  int32_t GetLatestAudioBitRate(int32_t window_us) override;
  int32_t GetVideoUploadBitrate() override;
  int32_t GetAudioUploadBitrate() override;
  void GetVideoLatencyInfo(uint32_t* capture, uint32_t* encode, uint32_t* send_wait,
                           uint32_t* total) override;
  std::string GetVideoUploadFpsHistory() override;
  std::string GetVideoQueueHistory() override;
  std::string GetAudioQueueHistory() override;
  int32_t GetAvgSendBufferBytes() override;
  int32_t GetAvgSendDurationUs() override;
  int64_t GetAudioCaptureToUploadDelay() override;
  int64_t GetVideoCaptureToUploadDelay() override;
  int32_t GetSendBufferSize() override;
  void ResetStatisticsInfo() override;
  int32_t PusherAddSeiInfoReq(uint8_t* copy, int32_t size, int32_t repeat, int32_t delay,
                              bool key_only, bool delay_info) override;
  RtmpPusherStatistics GetStatistics() override;

  // Direct access for tests and the engine's live information.
  const std::shared_ptr<RtmpPusherContext>& context() const { return ctx_; }
  // One send step; true when a packet was sent. Runs on the plugin's queue.
  bool OnIdle();
  void DropPackets();

 private:
  // Work passed here may capture the caller's arguments by reference only if it finishes before
  // this returns.
  int32_t Invoke(const char* name, std::function<int32_t()> fn);
  int32_t DoInit(const PusherInitReq& request);
  int32_t DoStart(const std::string& url);
  int32_t DoReset();
  int32_t DoUninit();
  int32_t DoReconnectReq(const std::string& url);
  int32_t DoReconnect(int tries, int interval_ms);
  int AddAudioPacket(const std::shared_ptr<Packet>& packet);
  int AddVideoPacket(const std::shared_ptr<Packet>& packet);
  bool PacketsLostBefore(const std::shared_ptr<Packet>& packet);
  void DrainQueues();
  void ClearQueues();
  void ResetAllStatisticsInfo();
  void SampleQueueHistories();
  void SampleFpsHistory();
  // One routine serves audio and video, so the caller must pair the window with the bitrate of the
  // same medium; the types would accept a mix-up.
  void UpdateWindow(RtmpPusherContext::UploadWindow& w, std::atomic<int32_t>& bitrate,
                    int64_t now, int64_t size);
  // The same holds for the mutex and map: pass the mutex that belongs to that map, or the samples
  // go unguarded.
  void AddSample(std::mutex& m, std::map<int64_t, int64_t>& samples, int64_t now, int64_t size);
  int32_t LatestBitRate(std::mutex& m, std::map<int64_t, int64_t>& samples, int32_t window_us,
                        bool log);
  int32_t UploadBitrate(RtmpPusherContext::UploadWindow& w, std::atomic<int32_t>& bitrate);
  void ComputeLatency(const Packet& packet, int64_t now_ms);
  void PostEvent(uint64_t code, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0,
                 uint32_t p4 = 0);
  void RequestIdr();
  bool CreateConnection();
  void DeleteConnection();
  void MaybeSendNow();
  // The returned function can outlive this call, so whatever it captures must live as long.
  std::function<void(ConsumeState)> Reporter(uint32_t data_type);
  // Static callbacks have no this pointer. The context must still be alive when they run and be
  // cast back to the type it was registered with.
  static void OnSendTimeout(int limit_ms, void* context);
  static void OnSeiSent(void* context);

  const std::string flash_ver_;
  ConnectionFactory factory_;
  std::shared_ptr<PublishClock> clock_;
  std::shared_ptr<RtmpPusherContext> ctx_;
  std::mutex connection_mutex_;  // the connection's lifetime vs. other threads
  // Members are destroyed in reverse order, so this reference is released before connection_mutex_
  // and ctx_.
  std::shared_ptr<DispatcherLooperId> looper_;
  int32_t send_timeout_ms_ = 3000;
};

// Registers the plugin in the engine's default factory.
std::shared_ptr<RtmpPusherPluginInterface> MakeRtmpPusherPlugin(MicroCoreHandler* owner,
                                                                uint32_t id,
                                                                const std::string& flash_ver);

}  // namespace avcore
