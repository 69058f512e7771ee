// The QoS adapter's two hot paths.
// RTP egress: the engine's send function hands a 1200-byte packet to the
// adapter, which copies it and calls the plugin side; that posts a byte
// message through the dispatcher to a plugin that drops it (what the QoS
// plugin does towards the transport). Packets per second on one thread, the
// p99 latency of one packet, and operator new calls per packet.
// Frame entry: a video packet through the adapter into the engine, with the
// stream stopped so the send stream hands the frame back at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/testing/allocation_counter.h"
#include "foundation/rtc_base/clock.h"
#include "realtime/call/video_send_stream.h"
#include "realtime/dynamic_control/delayed_task_scheduler.h"
#include "realtime/qos/qos_plugin.h"
#include "realtime/qos/testing/qos_test_tracks.h"
#include "realtime/qos/ruzuzur_qos/ruzuzur_qos.h"
#include "realtime/qos/zidu_stream.h"
#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/sdk/common/plugin.h"

namespace {

constexpr uint32_t kAdapterBenchVideoSsrc = 0x2222;
constexpr char kAdapterBenchLabel[] = "varne_video_camera_large";

// The transport's stand-in: takes each message and drops it.
class AdapterBenchSink : public mirel::Plugin {
 public:
  int ReceiveMsg(mirel::Msg* msg) override {
    delete msg;
    return 0;
  }
};

// Takes every packet and drops it at once: the adapter measured alone.
class AdapterBenchDrop : public mirel::QosCallback {
 public:
  void OnAudioEncodingStrategy(std::unique_ptr<mirel::AudioEncodingStrategy>) override {}
  void OnVideoEncodingStatusStrategy(
      std::unique_ptr<mirel::VideoEncodingStatusStrategy>) override {}
  void OnVideoEncodingEventStrategy(std::unique_ptr<mirel::VideoEncodingEventStrategy>) override {}
  void OnSendAudioPacket(const rtc::scoped_refptr<mirel::AudioPacket>&, uint32_t, int32_t,
                         const std::string&) override {}
  void OnSendVideoPacket(const rtc::scoped_refptr<mirel::VideoPacket>&, uint32_t, int32_t,
                         const std::string&) override {}
  bool OnSendRtcp(avbase::Buffer* buffer) override {
    buffer->Release();
    return true;
  }
  bool OnSendRtp(avbase::Buffer* buffer) override {
    buffer->Release();
    return true;
  }
  void OnQosEvent(std::unique_ptr<mirel::AVFirstEvent>) override {}
  void OnNotifySend(const rtc::scoped_refptr<mirel::QosMsgParamBase>&) override {}
  void OnMediaStats(std::unique_ptr<mirel::NetStats>) override {}
  void OnNetChange(int32_t) override {}
};

// Keeps the video control's delayed checks without running them.
class AdapterBenchScheduler : public webrtc_qos::DelayedTaskScheduler {
 public:
  void PostDelayedTask(std::unique_ptr<rtc::QueuedTask> task, uint32_t) override {
    if (tasks_.size() < 4096) tasks_.push_back(std::move(task));
  }

 private:
  std::vector<std::unique_ptr<rtc::QueuedTask>> tasks_;
};

void AdapterBenchPublish(mirel::RuzuzurQos* qos) {
  mirel::SignalingPubResult msg;
  msg.stream_id = 1;
  msg.param.url = "bolt://127.0.0.1/live/bench";
  msg.param.video_track_count = 1;
  mirel::VideoTrackParam& v = msg.param.video_tracks[0];
  v.track_label = kAdapterBenchLabel;
  v.codec = mirel::kCodecH264;
  v.width = 1280;
  v.height = 720;
  v.fps = 25;
  v.bitrate_bps = 1500000;
  v.media_track_infos.push_back(
      qos_testing::TrackInfo(kAdapterBenchVideoSsrc, {{mirel::kPayloadVideo, 96}}));
  qos->AddSendStream(msg, "bench");
}

// An adapter with one published video stream whose engine stream is
// stopped and whose control works on the calling thread. The engine reads a
// simulated clock, so frames 40 ms apart fill the control's rate windows as
// a 25 fps stream does, however fast the loop runs.
struct AdapterBenchSetup {
  AdapterBenchSetup()
      : clock(int64_t{1700000000} * 1000000), qos(std::map<std::string, std::string>(), 0) {
    mirel::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, mirel::kNetsdkLogOff, false);
    qos.engine()->clock = &clock;
    qos.engine()->video_control_scheduler = &scheduler;
    AdapterBenchPublish(&qos);
    // A network change runs the allocation with room for the stream.
    zidu_on_network_observer_changed(qos.engine(), 2000000, 0.0f, 50);
    std::lock_guard<std::recursive_mutex> lock(qos.engine()->send_lock);
    webrtc_qos::VideoSendStream* stream = qos.engine()->send_video_map.at(kAdapterBenchVideoSsrc);
    zidu_net_change_t net;
    net.target_bitrate_bps = 2000000;
    zidu_apply_video_dynamic_info(qos.engine(), kAdapterBenchVideoSsrc, stream, &net, nullptr);
    stream->Stop();
  }
  webrtc::SimulatedClock clock;
  AdapterBenchScheduler scheduler;
  mirel::RuzuzurQos qos;
};

double AdapterBenchPercentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

void BM_AdapterRtpEgress(benchmark::State& state) {
  AdapterBenchSetup setup;
  // The QoS plugin without an adapter of its own: only its send side runs.
  mirel::QosPlugin source(
      {}, 0, [](const mirel::QosPlugin::ConfigMap&, int32_t) { return nullptr; });
  AdapterBenchSink sink;
  mirel::Dispatcher& dispatcher = mirel::Dispatcher::Instance();
  dispatcher.RegPlugin(&source, "bench_qos", mirel::kPluginNoThread, 0);
  dispatcher.RegPlugin(&sink, "bench_transport", mirel::kPluginNoThread, 0);
  source.SetBufferDataProcessor(sink.addr());
  // Range 1 posts through the QoS plugin and the dispatcher; 0 measures the
  // adapter alone.
  AdapterBenchDrop drop;
  if (state.range(0)) {
    setup.qos.SetCallback(&source);
  } else {
    setup.qos.SetCallback(&drop);
  }

  std::vector<uint8_t> packet(1200, 0x5A);
  packet[0] = 0x80;
  packet[1] = 96;
  zidu_send_options_t options{};
  options.ssrc = kAdapterBenchVideoSsrc;
  options.payload_type = 96;
  std::vector<double> us;
  us.reserve(1 << 22);
  int64_t allocations = 0;
  int64_t refused = 0;
  for (auto _ : state) {
    ++options.sequence_number;
    options.timestamp += 3000;
    api_testing::AllocationCounter::Start();
    const auto start = std::chrono::steady_clock::now();
    const bool sent = mirel::RuzuzurQos::SendRtpCallback(&setup.qos, packet.data(), packet.size(),
                                                         options, options.sequence_number);
    const auto end = std::chrono::steady_clock::now();
    allocations += api_testing::AllocationCounter::Stop();
    refused += sent ? 0 : 1;
    if (us.size() < us.capacity()) {
      us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  setup.qos.SetCallback(nullptr);
  dispatcher.UnregPlugin(&sink);
  dispatcher.UnregPlugin(&source);
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["p99_us"] = AdapterBenchPercentile(us, 0.99);
  state.counters["allocs_per_packet"] = n > 0 ? static_cast<double>(allocations) / n : 0;
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_AdapterRtpEgress)->Arg(1)->Arg(0);

void BM_AdapterVideoFrameEntry(benchmark::State& state) {
  AdapterBenchSetup setup;
  std::vector<uint8_t> bytes(1000, 0xAB);
  bytes[3] = 1;
  bytes[4] = 0x41;
  auto packet = mirel::MakeRefCounted<mirel::VideoPacket>(bytes.data(),
                                                          static_cast<uint32_t>(bytes.size()));
  packet->codec = mirel::kCodecH264;
  packet->width = 1280;
  packet->height = 720;
  packet->timestamp = 0;
  {
    // The engine must take the frame, or only its refusal would be timed.
    zidu_video_frame_t probe{};
    probe.buffer = packet->buffer.get();
    probe.width = 1280;
    probe.height = 720;
    probe.codec_type = 2;
    probe.frame_type = 2;
    if (zidu_on_video_frame(setup.qos.engine(), kAdapterBenchVideoSsrc, &probe) != 1) {
      state.SkipWithError("the stream takes no frames");
      return;
    }
  }
  for (auto _ : state) {
    packet->timestamp += 3600;
    ++packet->picture_id;
    setup.clock.AdvanceTimeMilliseconds(40);
    setup.qos.AddVideoPacket(packet, kAdapterBenchVideoSsrc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdapterVideoFrameEntry);

}  // namespace
