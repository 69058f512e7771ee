// ZenoNet::WriteFrame of a working stream: 30 fps video and 50 fps audio
// frames (three video to five audio) into a QoS plugin that only counts
// them. Reports the time per frame under the API lock and the allocations
// per frame on the caller's thread (the message is the only one expected).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "realtime/sdk/engine/engine_test_util.h"

namespace {
thread_local int64_t t_allocations = 0;
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// This replacement serves the whole program, and the default array form forwards to it. A size of
// 0 becomes 1 because malloc(0) may return null, whereas operator new must return a valid pointer
// or throw.
void* operator new(size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both delete forms must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace mirel {
namespace {

int Discard(void*, int32_t, const char*) { return 0; }

class CountingQos : public QosPluginBase {
 public:
  CountingQos() { SetName("QosPlugin"); }
  void SetMediaDataProcessor(const PluginAddr&) override {}
  void SetBufferDataProcessor(const PluginAddr&) override {}
  void SetSignalingProcessor(const PluginAddr&) override {}
  void OnProcessMsg(Msg* msg) override {
    // Relaxed order is enough for a plain counter that publishes no other data.
    if (msg->id == kMsgVideoPacket || msg->id == kMsgAudioPacket) frames.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int64_t> frames{0};
};

void BM_WriteFrame(benchmark::State& state) {
  NetsdkLogger::Instance().SetLogParam(nullptr, &Discard, 3, false);
  NetsdkPluginFactory factory;
  factory.make_qos = [](const ConfigMap&, int32_t) { return std::make_unique<CountingQos>(); };
  factory.make_transport = [] { return std::make_unique<testing::RecordingTransport>(); };
  // The old factory is kept and put back after the inner scope has destroyed net.
  NetsdkPluginFactory previous = SetNetsdkPluginFactory(factory);
  {
    testing::RecordingCallback cb;
    ZenoNet net;
    ZenoNetConfig config;
    config.callback = &cb;
    net.Create(config);
    NetsdkEngine* engine = net.engine_for_testing();
    const std::string url = "bolt://127.0.0.1/live/bench?slb_ip=127.0.0.1:1106";
    const int32_t id = net.Publish(testing::AacH264(url), "bench");
    auto* result = new SignalingPubResult;
    result->param = testing::AacH264(url);
    result->param.url = url;
    Dispatcher::Instance().PostMsg(result, PluginAddr(), engine->addr());
    // Blocks until the callback has recorded the publish result, so the loop does not start on an
    // unpublished stream.
    cb.WaitCount("pub", 1);

    // The packets and label strings are created once, before the counter is read, and reused for
    // every frame, so they add nothing to the allocations per frame.
    auto video = MakeRefCounted<VideoPacket>(4000u);
    video->codec = kCodecH264;
    auto audio = MakeRefCounted<AudioPacket>();
    audio->codec = kCodecAac;
    const rtc::scoped_refptr<Packet> v(video.get());
    const rtc::scoped_refptr<Packet> a(audio.get());
    const std::string vlabel = "s video";
    const std::string alabel = "s audio";
    int64_t frames = 0;
    int64_t refused = 0;
    const int64_t allocations_before = t_allocations;
    for (auto _ : state) {
      // Frames 0 to 2 of each eight are video and 3 to 7 are audio, the same ratio as 30 to 50.
      const bool is_video = (frames % 8) < 3;
      // Adds 1 for each non-zero return. A refused counter above 0 means that part of the timing
      // covers rejected frames.
      refused += net.WriteFrame(id, is_video ? vlabel : alabel, is_video ? v : a) != 0;
      ++frames;
    }
    const int64_t allocations = t_allocations - allocations_before;
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / static_cast<double>(frames);
    state.counters["refused"] = static_cast<double>(refused);
    state.SetItemsProcessed(frames);
    net.Destory();
  }
  SetNetsdkPluginFactory(std::move(previous));
  NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, 1, true);
}
BENCHMARK(BM_WriteFrame);

}  // namespace
}  // namespace mirel
