// Timed publish of 20 s of 1080p30 H.264 (8 Mbit/s) and 128 kbit/s AAC
// through the RTMP publisher plugin to a local nginx at real-time pace.
// Reports the plugin thread's CPU time per second of stream, send calls per
// second and the latency from queueing a packet to its first send().
#include <dlfcn.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/utils/time_now.h"
#include "publish/rtmp_pusher.h"
#include "publish/rtmp_pusher_plugin.h"
#include "publish/testing/media_fixture.h"
#include "publish/testing/plugin_harness.h"
#include "publish/testing/rtmp_server_helper.h"

namespace {

using avcore::testing::Fixture;

// Both queue stamps and pacing use this steady clock, so a change of the system's wall time cannot
// distort a latency or a wait. A value means something only as a difference from another one.
int64_t MonoUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Queue time of the packet whose first send() is still to come; set by the
// connection wrapper on the plugin thread, taken by send().
thread_local int64_t t_pending_queued_us = 0;
// main subtracts a snapshot taken after Start, so calls made before that point are left out of the
// rate.
std::atomic<int64_t> g_send_calls{0};
// It has no lock: main reserves it before the plugin exists and later copies it in a task run on
// the plugin's queue, so the copy does not race with push_back.
std::vector<int64_t> g_latencies_us;  // written on the plugin thread only

}  // namespace

// Counts every send() of the process (only the publisher sends here) and
// records the queue-to-send latency of each packet's first one.
extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
  using SendFn = ssize_t (*)(int, const void*, size_t, int);
  // RTLD_NEXT finds the next send() in library search order after this one, which is the C
  // library's. Calling send() by name here would recurse. The static makes the lookup happen once.
  static SendFn real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
  // Zero means that no marked packet is waiting. Clearing the stamp after the first call makes a
  // packet written in three send() calls count as three calls but one latency. The time is taken
  // before the real call, so the system call itself is not part of it.
  if (t_pending_queued_us != 0) {
    g_latencies_us.push_back(MonoUs() - t_pending_queued_us);
    t_pending_queued_us = 0;
  }
  g_send_calls.fetch_add(1, std::memory_order_relaxed);
  return real(fd, buf, len, flags);
}

namespace {

// Finds a packet's queue time by its payload address.
class QueueTimes {
 public:
  // Valid only before Seal(), which fixes the order and the number of entries.
  void Add(const uint8_t* data) { entries_.push_back({data, 0}); }
  // Sorts by address for the binary search in Find() and creates one atomic, starting at zero, per
  // entry. From then on the entries are just read and only the atomics change, so two threads can
  // look up packets without a lock.
  void Seal() {
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.data < b.data; });
    times_ = std::make_unique<std::atomic<int64_t>[]>(entries_.size());
  }
  // lower_bound gives the first entry not below the address, so the equality check is what rejects
  // an address that was never added; the result is then null. The entry's index also selects its
  // time.
  std::atomic<int64_t>* Find(const uint8_t* data) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), data,
                               [](const Entry& e, const uint8_t* d) { return e.data < d; });
    if (it == entries_.end() || it->data != data) return nullptr;
    return &times_[it - entries_.begin()];
  }

 private:
  struct Entry {
    const uint8_t* data;
    int unused;
  };
  std::vector<Entry> entries_;
  // times_[i] belongs to entries_[i]. This is a plain array because atomics can be neither copied
  // nor moved, as a growing vector would need.
  std::unique_ptr<std::atomic<int64_t>[]> times_;
};

// Shared by main, which stores each queue time, and by MeasuredConnection, which loads it on the
// plugin thread.
QueueTimes g_queue_times;

// The real connection, marking each packet it is handed.
class MeasuredConnection : public avcore::IRtmp {
 public:
  MeasuredConnection() : real_(std::make_unique<avcore::RtmpPusher>()) {}
  int Connect(const char* url, TimeoutCallback cb, void* ctx, const char* fv) override {
    return real_->Connect(url, cb, ctx, fv);
  }
  bool IsConnected() override { return real_->IsConnected(); }
  int SendH264(const uint8_t* data, int size, uint32_t type, int64_t ts, int64_t cts,
               bool sps) override {
    // Marking comes before forwarding, because the real connection may call send() before it
    // returns.
    Mark(data);
    return real_->SendH264(data, size, type, ts, cts, sps);
  }
  int SendH265(const uint8_t* data, int size, uint32_t type, int64_t ts, int64_t cts,
               bool sps) override {
    Mark(data);
    return real_->SendH265(data, size, type, ts, cts, sps);
  }
  int SendAAC(const uint8_t* data, int size, uint32_t type, int64_t ts) override {
    Mark(data);
    return real_->SendAAC(data, size, type, ts);
  }
  int SendMetaData(int f, int w, int h, int v, int a) override {
    return real_->SendMetaData(f, w, h, v, a);
  }
  int Reconnect() override { return real_->Reconnect(); }
  int Disconnect() override { return real_->Disconnect(); }
  void SetTimeout(int ms) override { real_->SetTimeout(ms); }
  void Stop() override { real_->Stop(); }
  bool IsTimeout() override { return real_->IsTimeout(); }
  int AddSei(const uint8_t* d, int s, int r, int dl, bool k, bool di, SeiSentCallback cb,
             void* ctx) override {
    return real_->AddSei(d, s, r, dl, k, di, cb, ctx);
  }
  int GetAvgSendBufferBytes() override { return real_->GetAvgSendBufferBytes(); }
  int GetAvgSendDurationUs() override { return real_->GetAvgSendDurationUs(); }
  int GetSendBufferSize() override { return real_->GetSendBufferSize(); }
  void SetAbortFlag(const std::atomic<bool>* flag) override { real_->SetAbortFlag(flag); }

 private:
  // Hands the queue time to send() through the thread-local, so it works only if the connection
  // writes on the calling thread. A stamp left by a packet that caused no send() is overwritten
  // here, and an unknown address sets zero, which records nothing.
  static void Mark(const uint8_t* data) {
    auto* t = g_queue_times.Find(data);
    t_pending_queued_us = t ? t->load(std::memory_order_acquire) : 0;
  }
  std::unique_ptr<avcore::RtmpPusher> real_;
};

// Measures the calling thread, so main has to run it as a task on the plugin's queue; called
// directly it would give main's own CPU time.
int64_t ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t Percentile(std::vector<int64_t> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int Fail(const std::string& what) {
  fprintf(stderr, "rtmp_publish_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  constexpr int kSeconds = 20;
  // Declared before the server, and so destroyed after it, since the server's directory lies
  // inside this one.
  avcore::testing::TempDir dir("lumen_publish_bench_");
  const std::string fx_path = dir.path() + "/fx1080.mp4";
  int status = 0;
  // Without B-frames (-bf 0) decoding order is display order, which lets the loop below derive pts
  // from dts. The filter drops SEI units (type 6), and -g 60 puts a key frame every two seconds.
  // 2>&1 brings ffmpeg's messages into `out` for the failure text.
  std::string out = avcore::testing::RunCommand(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi "
      "-i sine=frequency=440:sample_rate=48000 -t " + std::to_string(kSeconds) +
          " -map 0:v -map 1:a -c:v libx264 -preset ultrafast -b:v 8M -maxrate 8M -bufsize 8M "
          "-g 60 -bf 0 -pix_fmt yuv420p -bsf:v filter_units=remove_types=6 -c:a aac -b:a 128k "
          "-ac 2 -y '" + fx_path + "' 2>&1",
      &status);
  if (status != 0) return Fail("ffmpeg failed: " + out);
  Fixture fx;
  std::string err;
  if (!avcore::testing::ReadFixture(fx_path, 0, &fx, &err)) return Fail(err);

  avcore::testing::RtmpServerHelper server(dir.path() + "/server");
  if (!server.ok()) return Fail(server.error());

  // All payloads are copied before the clock starts.
  std::vector<std::shared_ptr<avcore::Packet>> packets;
  std::vector<int64_t> at_us;
  for (const auto& item : fx.items) {
    packets.push_back(avcore::testing::ClonePacket(item.packet));
    // Encoder delay can give the first audio a negative dts, such as -21333 us for 1024 samples at
    // 48 kHz; it is queued at time 0 instead.
    at_us.push_back(std::max<int64_t>(item.dts_us, 0));
    // The payload address is the key, so `packets` has to keep the payloads alive for the whole
    // run.
    g_queue_times.Add(packets.back()->data);
  }
  g_queue_times.Seal();
  // Room for one sample per packet, so that push_back inside send() does not reallocate on the
  // thread being measured.
  g_latencies_us.reserve(packets.size());

  avcore::testing::PluginHarness h;
  // The factory is the hook by which the plugin gets the measuring connection instead of a bare
  // RtmpPusher.
  auto plugin = std::make_shared<avcore::RtmpPusherPlugin>(
      &h.core, 12, "FMLE/3.0", [] { return std::make_unique<MeasuredConnection>(); });
  h.Attach(plugin);
  avcore::PusherInitReq req;
  req.send_timeout_ms = 3000;
  req.connect_retry_count = 3;
  req.connect_retry_interval_ms = 1000;
  req.pts_max_diff = 300;
  req.publisher_values[0] = 10;
  req.publisher_values[1] = 200;
  req.publisher_values[2] = 30;
  req.publisher_values[3] = 30;
  req.monitor_value = 1;
  if (plugin->Init(req) != 0) return Fail("Init failed");
  if (plugin->Start(server.url() + "/bench") != 0) return Fail("Start failed");

  // The tasks write main's locals by reference and main reads them on the next line, so this
  // relies on InvokeInternal returning after the task has run.
  auto on_plugin_thread = [&](auto fn) {
    plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { fn(); });
  };
  int64_t cpu0 = 0, cpu1 = 0;
  // The CPU baseline is taken after Start, so the thread's earlier setup work is not charged to
  // the stream.
  on_plugin_thread([&] { cpu0 = ThreadCpuUs(); });
  const int64_t sends0 = g_send_calls.load();

  const int64_t wall0 = TimeNowUs();
  const int64_t mono0 = MonoUs();
  for (size_t i = 0; i < packets.size(); ++i) {
    // The wait is measured from the start and not from the previous packet, so oversleeping does
    // not add up. A packet due at 33333 us sleeps 3333 us if 30000 us have passed; if 34000 us
    // have passed it is queued at once.
    const int64_t wait = at_us[i] - (MonoUs() - mono0);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
    auto& p = packets[i];
    p->pts = p->frame_type == avcore::kPacketAudioConfig ? wall0 : wall0 + at_us[i];
    // The stamp has to be stored before the task is posted, or the plugin thread could handle the
    // packet and still read zero. Find() cannot return null here, as each payload was added before
    // Seal().
    g_queue_times.Find(p->data)->store(MonoUs(), std::memory_order_release);
    plugin->GetTaskQueue()->PostTask(
        std::make_shared<avcore::DataCoreTask>(RTC_FROM_HERE, plugin, p, nullptr));
  }
  // Let the queues run dry.
  for (int i = 0; i < 200; ++i) {
    bool empty = false;
    // The queues are inspected from a task on the plugin's own queue, so not while another of its
    // tasks is changing them.
    on_plugin_thread([&] {
      empty = plugin->context()->video_queue.empty() && plugin->context()->audio_queue.empty();
    });
    if (empty) break;
    // At most 200 of these waits, about 2 s, after which the run goes on to its report even if a
    // queue still holds packets.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  on_plugin_thread([&] { cpu1 = ThreadCpuUs(); });
  // Measured time including the drain, not kSeconds, so it spans the same stretch as the CPU and
  // send counts divided by it.
  const double stream_s = static_cast<double>(MonoUs() - mono0) / 1e6;
  const int64_t sends = g_send_calls.load() - sends0;
  std::vector<int64_t> lat;
  on_plugin_thread([&] { lat = g_latencies_us; });

  const auto stats = plugin->GetStatistics();
  plugin->Reset();
  plugin->Uninit();

  printf("stream: %d s 1080p30 H.264 %.2f Mbit/s + AAC, %d video / %d audio packets\n", kSeconds,
         static_cast<double>(fx.video_bytes) * 8 / fx.duration_s / 1e6, fx.video_frames,
         fx.audio_frames);
  printf("sent: %lld video, %lld audio frames; %lld send failures\n",
         static_cast<long long>(stats.uploaded_video_frames),
         static_cast<long long>(stats.uploaded_audio_frames),
         static_cast<long long>(stats.lost_video_frames + stats.lost_audio_frames));
  // For example 500000 us of CPU over 20 s is 25 ms per second. A full core is 1000 ms per second,
  // so dividing by 10 gives the percentage, 2.5.
  const double cpu_ms_per_s = static_cast<double>(cpu1 - cpu0) / 1000.0 / stream_s;
  printf("plugin thread CPU: %.2f ms per second of stream (%.2f %% of one core)\n", cpu_ms_per_s,
         cpu_ms_per_s / 10.0);
  printf("send calls: %.1f per second (%lld in %.2f s)\n", static_cast<double>(sends) / stream_s,
         static_cast<long long>(sends), stream_s);
  printf("queue-to-send latency: p50 %lld us, p99 %lld us, max %lld us (%zu packets)\n",
         static_cast<long long>(Percentile(lat, 0.50)),
         static_cast<long long>(Percentile(lat, 0.99)),
         static_cast<long long>(Percentile(lat, 1.0)), lat.size());
  return 0;
}
