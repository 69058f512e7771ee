/*
 * Drives NetworkProxy with hand-built packets, SDK results and network events, and compares what
 * comes out: frames on their way to the SDK, calls on the publisher's Callback, business events
 * and log lines. Only the last case creates an engine; the frame cases before it use a subclass
 * that overrides WriteFrame to keep the wrapped frames, with a made-up publish result supplying
 * the stream id that sending needs. The callback and event recorders guard their lists with a
 * mutex, because calls may arrive on other threads while the body reads. The last case runs the
 * real SDK against a local server, in the order Init, Publish, frames, UnPublish, Uninit.
 */
#include "publish/network_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/micro_core.h"
#include "foundation/plugin_interface.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "foundation/utils/biz_event.h"
#include "publish/testing/log_capture.h"
#include "publish/testing/media_fixture.h"
#include "publish/testing/rtmp_server_helper.h"
#include "realtime/qos/qos_plugin.h"
#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/sdk/engine/netsdk_engine.h"
#include "testing/command.h"
#include "testing/recording_check.h"
#include "testing/required_tool.h"
#include "tools/rt-test-server/server.h"

namespace avcore {
namespace network_proxy_testing {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Records every callback slot as a line ("idr", "lost 21", ...).
class RecordingCallback : public NetworkProxy::Callback {
 public:
  // The proxy whose stream id is noted at the moment of a publish success.
  void Watch(const NetworkProxy* proxy) { proxy_ = proxy; }

  // The id is read during the call, so the line shows what stream_id() returned before OnPublish
  // finished. Without Watch the id part is "?".
  void OnConnectSuccess(const std::string& trace_id) override {
    Add("connected " + trace_id + " id=" + (proxy_ ? std::to_string(proxy_->stream_id()) : "?"));
  }
  void OnPublishFailed(int code) override { Add("failed " + std::to_string(code)); }
  void OnConnectionLost(int reason) override { Add("lost " + std::to_string(reason)); }
  void OnConnectionFatal() override { Add("fatal"); }
  void OnRecoveredConnection() override { Add("recovered"); }
  void OnRequestIdr() override { Add("idr"); }
  void OnBitrateUpdate(int bitrate) override { Add("bitrate " + std::to_string(bitrate)); }
  // Add takes mu_ itself and lets it go before the lock below. Holding mu_ across the call to Add
  // would deadlock, as std::mutex is not recursive.
  void OnGetNetworkStats(const mirel::NetStats& stats, int capture_delay_ms) override {
    Add("stats rtt=" + std::to_string(stats.rtt_ms) + " delay=" + std::to_string(capture_delay_ms));
    std::lock_guard<std::mutex> lock(mu_);
    delays_.push_back(capture_delay_ms);
  }

  // Returns a copy made under the lock, so the caller can walk it while further calls are
  // recorded.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<int> delays() {
    std::lock_guard<std::mutex> lock(mu_);
    return delays_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
    delays_.clear();
  }
  // Waits for a call starting with `prefix`; that call, or "" on time-out.
  std::string WaitFor(const std::string& prefix, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    // The predicate runs under mu_ and is checked before the first wait, so a call recorded
    // earlier also counts. The oldest match since the last Clear wins.
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& c : calls_) {
        // rfind with position 0 can match only at the start, which makes it a prefix test: "lost
        // 2" finds "lost 21" but not "x lost 21".
        if (c.rfind(prefix, 0) == 0) {
          found = c;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void Add(const std::string& call) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(call);
    }
    // Notified after the lock is released, so a woken waiter does not at once block on mu_.
    cv_.notify_all();
  }

  // Not guarded by mu_: Watch has to run before any callback can arrive on another thread.
  const NetworkProxy* proxy_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<int> delays_;
};

// A proxy with its API object but no engine, whose frames stop at the SDK's
// door; a successful publish result gives it its stream id.
class CapturingProxy : public NetworkProxy {
 public:
  explicit CapturingProxy(Callback* cb) : NetworkProxy(cb) {}
  // Goes through OnPublish with code 0, the same path a real result takes. It therefore also
  // records a "connected" call, and a publish event if a BizRecorder is alive; cases that compare
  // full lists must count these.
  void Adopt(int32_t id) {
    mirel::StreamPubResult r;
    r.param.stream_id = id;
    OnPublish(r, 0);
  }
  struct Written {
    int32_t id;
    std::string label;
    // The reference keeps the frame alive after SendVideo or SendAudio has returned, so its bytes
    // can be checked later.
    rtc::scoped_refptr<mirel::Packet> frame;
  };
  std::vector<Written> written;

 private:
  // WriteFrame is private in the base but virtual, so it can still be overridden. The 0 returned
  // here is what the senders hand back as success.
  int WriteFrame(int32_t id, const std::string& label, const rtc::scoped_refptr<mirel::Packet>& frame) override {
    written.push_back({id, label, frame});
    return 0;
  }
};

// A proxy without an API object.
class NoSdkProxy : public NetworkProxy {
 public:
  explicit NoSdkProxy(Callback* cb) : NetworkProxy(cb, NoSdk{}) {}
};

// A plugin manager whose external handler records the business events.
class BizRecorder {
 public:
  BizRecorder() {
    // The handler captures this, so the recorder must stay at its address and outlive its role as
    // the sink.
    handler_.RegisterExternMsgHandler([this](std::shared_ptr<const PluginMsg> msg) {
      if (msg && msg->type == kPluginMsgExEvent) {
        auto e = std::static_pointer_cast<const ExEventMsg>(msg);
        // Other extern events share the message type; the id check keeps them out of the list.
        if (e->event_id == kBizEventId) {
          std::lock_guard<std::mutex> lock(mu_);
          events_.push_back({e->text1, e->text2, e->value});
        }
      }
      return 0;
    });
    SetBizEventSink(&handler_);
  }
  // The destructor body runs before any member is destroyed, so the sink is withdrawn while
  // handler_, events_ and mu_ still exist.
  ~BizRecorder() { ClearBizEventSink(&handler_); }
  struct Event {
    std::string name;
    std::string json;
    uint64_t code;
  };
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
  MicroCoreHandler handler_;
};

// Highest byte first: 0x00000108 is appended as 00 00 01 08. The shift counter must be signed, or
// the loop would not end after the shift by 0.
void PutBe32(Bytes* b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<uint8_t>(v >> s));
}

// `size` counts the header byte but not the 4-byte prefix, so the result is size + 4 bytes long.
// Nal(0x68, 4) gives 00 00 00 04 68 41 42 43. `size` must be at least 1, because the header is
// appended in any case.
Bytes Nal(uint8_t header, size_t size) {
  Bytes b;
  PutBe32(&b, static_cast<uint32_t>(size));
  b.push_back(header);
  for (size_t i = 1; i < size; ++i) b.push_back(static_cast<uint8_t>(0x40 + i));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds the expected bytes: each offset is where a length prefix begins, and at least 4 bytes
// must follow it. The buffer is taken by value, so the caller's input keeps its lengths.
Bytes StartCoded(Bytes b, std::initializer_list<size_t> offsets) {
  for (size_t at : offsets) {
    b[at] = 0, b[at + 1] = 0, b[at + 2] = 0, b[at + 3] = 1;
  }
  return b;
}

TEST(NetworkProxyTest, LengthPrefixRewriteCases) {
  // With their prefixes the units take 12, 8 and 34 bytes, which puts the prefixes of sps + pps +
  // idr at 0, 12 and 20.
  const Bytes sps = Nal(0x67, 8), pps = Nal(0x68, 4), idr = Nal(0x65, 30);
  // 4 prefix bytes plus 7 of payload make 11, so after sps and pps the SEI starts at 20 and the
  // next unit at 31.
  const Bytes sei = Cat({{0, 0, 0, 7, 0x06, 0x05, 0x03, 0xAA, 0xBB, 0xCC, 0x80}});
  // The second prefix claims 50 bytes but only 4 follow; the first prefix is still rewritten, the
  // second keeps its value.
  Bytes truncated = Cat({sps, {0, 0, 0, 50, 0x41, 1, 2, 3}});
  // The pps behind the zero length is a valid unit, yet its prefix must stay, which shows that the
  // walk stops there and does not skip ahead.
  Bytes zero_length = Cat({sps, {0, 0, 0, 0}, pps});
  // 0x80000004 has the top bit set and is negative as a signed 32-bit length. The 4 bytes after it
  // would fit if that bit were ignored.
  Bytes negative_length = Cat({sps, {0x80, 0, 0, 4, 1, 2, 3, 4}});
  // Length 3 with 3 bytes after its field would still be one byte short.
  Bytes one_short = Cat({sps, {0, 0, 0, 4, 0x41, 1, 2}});
  struct Case {
    const char* name;
    Bytes in;
    Bytes want;
  } cases[] = {
      {"empty", {}, {}},
      {"four bytes", {0, 0, 0, 4}, {0, 0, 0, 4}},
      {"one unit", idr, StartCoded(idr, {0})},
      {"access unit", Cat({sps, pps, idr}), StartCoded(Cat({sps, pps, idr}), {0, 12, 20})},
      {"sei inside", Cat({sps, pps, sei, idr}), StartCoded(Cat({sps, pps, sei, idr}), {0, 12, 20, 31})},
      {"last runs past the end", truncated, StartCoded(truncated, {0})},
      {"last one byte short", one_short, StartCoded(one_short, {0})},
      {"zero length stops", zero_length, StartCoded(zero_length, {0})},
      {"negative length stops", negative_length, StartCoded(negative_length, {0})},
      {"huge length", Cat({{0x7F, 0xFF, 0xFF, 0xFF, 1, 2}}), Cat({{0x7F, 0xFF, 0xFF, 0xFF, 1, 2}})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rewrite works in place, so it runs on a copy and leaves the table's input alone.
    Bytes buf = c.in;
    LengthPrefixToStartCodes(buf.data(), static_cast<int>(buf.size()));
    EXPECT_EQ(buf, c.want);
  }
  LengthPrefixToStartCodes(nullptr, 40);  // nothing to do, no crash
}

// Leaves the codec and the capture and encoder times at their defaults; a case that depends on
// them sets them itself. The empty check avoids handing memcpy a possibly null pointer.
std::shared_ptr<VideoPacket> Video(uint32_t type, const Bytes& payload, int64_t pts_ms) {
  auto p = std::make_shared<VideoPacket>(static_cast<int>(payload.size()));
  if (!payload.empty()) std::memcpy(p->data, payload.data(), payload.size());
  p->frame_type = type;
  p->pts = pts_ms;
  p->width = 368;
  p->height = 640;
  return p;
}

TEST(NetworkProxyTest, VideoFrameIsWrappedWithTimingOnlyForPlainFrames) {
  RecordingCallback cb;
  CapturingProxy proxy(&cb);
  // The stream id is still -1, so the frame is refused before WriteFrame; `written` holds only the
  // four later frames.
  EXPECT_EQ(proxy.SendVideo(Video(kPacketVideoFrame, Nal(0x41, 10), 40), nullptr, 0, nullptr, 0), -1)
      << "no stream yet";
  proxy.Adopt(3);

  const Bytes sei = {0, 0, 0, 5, 0x06, 0x05, 0x01, 0x77, 0x80};
  const Bytes lead = {9, 9};
  auto plain = Video(kPacketVideoFrame, Nal(0x41, 10), 1234);
  plain->pts_ms = 0;               // first capture time missing
  plain->render_begin_ms = 1000;   // so the second one counts
  plain->encode_input_ms = 1010;
  plain->output_ms = 1030;
  // Has a complete set of times on purpose: a key frame must drop them, so the zeros checked below
  // cannot come from missing input.
  auto key = Video(kPacketVideoKeyFrame, Cat({Nal(0x67, 6), Nal(0x65, 20)}), 1240);
  key->pts_ms = 900, key->encode_input_ms = 2000, key->output_ms = 2100;
  auto config = Video(kPacketVideoConfig, Nal(0x67, 6), 0);
  config->pts_ms = 800, config->encode_input_ms = 3000;
  auto hevc = Video(kPacketVideoFrame, Nal(0x02, 5), 50);
  // Packets number their codecs differently from NetworkProxyInitParam: HEVC is 2 here and 4
  // there.
  hevc->codec = 2;

  ASSERT_EQ(proxy.SendVideo(plain, sei.data(), static_cast<int>(sei.size()), lead.data(), 2), 0);
  ASSERT_EQ(proxy.SendVideo(key, nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(proxy.SendVideo(config, nullptr, 0, nullptr, 0), 0);
  // Both halves of the check are covered: a valid pointer with a negative size, and a null pointer
  // with a positive size. Each must add no bytes.
  ASSERT_EQ(proxy.SendVideo(hevc, sei.data(), -5, nullptr, 7), 0);
  ASSERT_EQ(proxy.written.size(), 4u);

  auto frame = [&](size_t i) { return static_cast<mirel::VideoPacket*>(proxy.written[i].frame.get()); };
  EXPECT_EQ(proxy.written[0].id, 3);
  EXPECT_EQ(proxy.written[0].label, "lynx video");
  // Leading bytes, the SEI, then the frame, walked from the first byte.
  Bytes got(frame(0)->data(), frame(0)->data() + frame(0)->size());
  // The walk reads its first length from 09 09 00 00, which is 151584768 and far past the 25 bytes
  // of the buffer. It ends there, so the SEI and the frame keep their length prefixes.
  EXPECT_EQ(got, Cat({lead, sei, Nal(0x41, 10)}))
      << "two leading bytes put the walk off the units' prefixes";
  // Video time stamps are milliseconds times 90, the ticks of a 90 kHz clock: 1234 becomes 111060.
  EXPECT_EQ(frame(0)->timestamp, 1234 * 90);
  EXPECT_EQ(frame(0)->timestamp2, 1234 * 90);
  EXPECT_EQ(frame(0)->capture_time_ms, 1000);
  EXPECT_EQ(frame(0)->encode_start_ms, 1010);
  EXPECT_EQ(frame(0)->encode_end_ms, 1030);
  EXPECT_EQ(frame(0)->codec, mirel::kCodecH264);
  EXPECT_EQ(frame(0)->frame_type, 0u);
  EXPECT_EQ(frame(0)->width, 368u);
  EXPECT_EQ(frame(0)->height, 640u);

  Bytes key_bytes(frame(1)->data(), frame(1)->data() + frame(1)->size());
  // The first unit takes 4 + 6 bytes, so the second prefix is at 10.
  EXPECT_EQ(key_bytes, StartCoded(Cat({Nal(0x67, 6), Nal(0x65, 20)}), {0, 10}));
  EXPECT_EQ(frame(1)->frame_type, mirel::VideoPacket::kKeyFrame);
  // Frame 1 is the key frame and frame 2 the configuration; both were sent with times set and must
  // arrive without them.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(frame(i)->capture_time_ms, 0) << i;
    EXPECT_EQ(frame(i)->encode_start_ms, 0) << i;
    EXPECT_EQ(frame(i)->encode_end_ms, 0) << i;
  }
  // A configuration packet is not marked as a key frame, although it carries parameter sets.
  EXPECT_EQ(frame(2)->frame_type, 0u);
  EXPECT_EQ(frame(3)->codec, mirel::kCodecHevc);
  Bytes hevc_bytes(frame(3)->data(), frame(3)->data() + frame(3)->size());
  EXPECT_EQ(hevc_bytes, StartCoded(Nal(0x02, 5), {0})) << "negative sizes count as no block";

  // Only the plain frame entered the average: 1010 - 1000.
  mirel::NetStats stats;
  proxy.OnMediaEvents(stats);
  // Counting the key frame (2000 - 900 = 1100) and the configuration (3000 - 800 = 2200) as well
  // would give 1103. The HEVC frame has no times set and must not count as a 0 either, which would
  // give 5.
  EXPECT_EQ(cb.delays(), std::vector<int>({10}));
}

TEST(NetworkProxyTest, SeiBlockBeforeTheFrameIsRewrittenLikeItsUnits) {
  RecordingCallback cb;
  CapturingProxy proxy(&cb);
  proxy.Adopt(0);
  const Bytes sei = {0, 0, 0, 5, 0x06, 0x05, 0x01, 0x77, 0x80};
  const Bytes au = Cat({Nal(0x67, 6), Nal(0x68, 3), Nal(0x65, 40)});
  ASSERT_EQ(proxy.SendVideo(Video(kPacketVideoKeyFrame, au, 0), sei.data(), 9, nullptr, 0), 0);
  const auto& f = proxy.written.at(0).frame;
  // The SEI takes 9 bytes and the units 10, 7 and 44, so the prefixes lie at 0, 9, 19 and 26.
  // Without leading bytes the walk starts on a real prefix and reaches all four.
  EXPECT_EQ(Bytes(f->data(), f->data() + f->size()), StartCoded(Cat({sei, au}), {0, 9, 19, 26}));
}

TEST(NetworkProxyTest, AudioFrameCarriesMillisecondsAndSampleCount) {
  RecordingCallback cb;
  CapturingProxy proxy(&cb);
  proxy.Adopt(2);
  // The sample count is pts * rate / 1000 with the fraction cut off: 1021 ms at 48000 Hz is
  // exactly 49008. A packet's AAC code is 1001, not the 1006 of the init parameters, and the
  // unknown code 7 maps to 0.
  struct Case {
    int64_t pts;
    uint32_t rate;
    uint32_t codec;
    uint32_t samples;
    uint32_t mirel_codec;
  } cases[] = {
      {0, 48000, 1001, 0, mirel::kCodecAac},
      {1021, 48000, 1001, 49008, mirel::kCodecAac},  // exact, not 49007.99.. truncated
      {333, 44100, 1001, 14685, mirel::kCodecAac},  // 14685.3 truncated
      {1000, 16000, 7, 16000, 0},
  };
  for (const Case& c : cases) {
    auto a = std::make_shared<AudioPacket>(6);
    std::memcpy(a->data, "\x21\x10\x05\x00\xa0\x1c", 6);
    a->pts = c.pts;
    a->sample_rate = c.rate;
    a->codec = c.codec;
    ASSERT_EQ(proxy.SendAudio(a), 0);
  }
  ASSERT_EQ(proxy.written.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto* f = static_cast<mirel::AudioPacket*>(proxy.written[i].frame.get());
    EXPECT_EQ(proxy.written[i].label, "lynx audio");
    EXPECT_EQ(proxy.written[i].id, 2);
    EXPECT_EQ(f->capture_time_ms, cases[i].pts);
    // Audio stamps stay in milliseconds, unlike the video stamps with their factor of 90.
    EXPECT_EQ(f->timestamp, cases[i].pts);
    EXPECT_EQ(f->timestamp2, cases[i].pts);
    EXPECT_EQ(f->timestamp_samples, cases[i].samples);
    EXPECT_EQ(f->codec, cases[i].mirel_codec);
    EXPECT_EQ(Bytes(f->data(), f->data() + f->size()), Bytes({0x21, 0x10, 0x05, 0x00, 0xa0, 0x1c}));
  }
}

// The delay that enters the average is encode_input_ms - pts_ms, which is exactly `delay_ms`. A
// negative value puts the encoder input before the capture.
std::shared_ptr<VideoPacket> Timed(int64_t capture_ms, int64_t delay_ms) {
  auto p = Video(kPacketVideoFrame, Nal(0x41, 8), capture_ms);
  p->pts_ms = capture_ms;
  p->encode_input_ms = capture_ms + delay_ms;
  p->output_ms = capture_ms + delay_ms + 3;
  return p;
}

TEST(NetworkProxyTest, CaptureDelayAverageCountsEveryFrameBetweenStatistics) {
  RecordingCallback cb;
  CapturingProxy proxy(&cb);
  proxy.Adopt(1);
  mirel::NetStats stats;
  // With nothing counted the average must be reported as 0 and not divide by zero.
  proxy.OnMediaEvents(stats);  // no frame yet
  // 300 frames: more than an 8-bit count holds.
  int64_t sum = 0;
  for (int i = 0; i < 300; ++i) {
    // The delays run from 20 to 36 and add up to 8367, an average of 27 after integer division. A
    // count that wrapped at 256 would stand at 44 and report 190.
    const int delay = 20 + i % 17;
    sum += delay;
    ASSERT_EQ(proxy.SendVideo(Timed(1000 + i * 16, delay), nullptr, 0, nullptr, 0), 0);
  }
  proxy.OnMediaEvents(stats);
  proxy.OnMediaEvents(stats);  // cleared by the last one
  // A frame whose encoder input precedes its capture is left out.
  ASSERT_EQ(proxy.SendVideo(Timed(5000, -40), nullptr, 0, nullptr, 0), 0);
  ASSERT_EQ(proxy.SendVideo(Timed(5040, 30), nullptr, 0, nullptr, 0), 0);
  proxy.OnMediaEvents(stats);
  // Counting the -40 frame would turn the last value into (30 - 40) / 2 = -5. The 0 before it
  // shows that a report clears the sum and the count.
  EXPECT_EQ(cb.delays(), std::vector<int>({0, static_cast<int>(sum / 300), 0, 30}));
}

TEST(NetworkProxyTest, FramesAndStatisticsFromTwoThreads) {
  RecordingCallback cb;
  CapturingProxy proxy(&cb);
  proxy.Adopt(1);
  std::atomic<bool> done{false};
  // Takes the average while the main thread adds to it. Only the main thread touches
  // proxy.written, which has no lock.
  std::thread stats_thread([&] {
    mirel::NetStats stats;
    while (!done.load()) {
      proxy.OnMediaEvents(stats);
      std::this_thread::yield();
    }
    // One more report after the loop collects frames added since the previous one, so at least one
    // report is sure to see frames.
    proxy.OnMediaEvents(stats);
  });
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(proxy.SendVideo(Timed(1000 + i, 25), nullptr, 0, nullptr, 0), 0);
    // Drops the kept frames now and then, so that 3000 of them do not pile up.
    if (i % 64 == 0) proxy.written.clear();
  }
  done = true;
  stats_thread.join();
  // Every report is the average of 25 ms frames, or 0 when none came between.
  int with_frames = 0;
  for (int d : cb.delays()) {
    // Each frame adds 25, so any other value means that sum and count were read out of step: two
    // frames in the sum but one in the count would give 50.
    EXPECT_TRUE(d == 0 || d == 25) << d;
    with_frames += d == 25;
  }
  EXPECT_GT(with_frames, 0);
}

TEST(NetworkProxyTest, PublishResultWithAnotherStreamIdIsAdoptedAfterThePluginWasTold) {
  RecordingCallback cb;
  CapturingProxy proxy(&cb);
  // Has to come before Adopt, or the first recorded line would read "id=?".
  cb.Watch(&proxy);
  BizRecorder biz;
  proxy.Adopt(4);
  mirel::StreamPubResult r;
  r.param.stream_id = 9;
  r.param.trace_id = "tr-1";
  proxy.OnPublish(r, 0);
  EXPECT_EQ(proxy.stream_id(), 9);
  proxy.OnPublish(r, -4);
  EXPECT_EQ(proxy.stream_id(), 9);
  // The first line comes from Adopt, whose empty trace id leaves two spaces. The second shows id=4
  // although the result carries 9: the callback runs before the new id is stored.
  EXPECT_EQ(cb.calls(), std::vector<std::string>({"connected  id=-1", "connected tr-1 id=4", "failed -4"}));
  const auto events = biz.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].name, "kNetEventPublish");
  EXPECT_EQ(events[1].code, 1u);
  EXPECT_EQ(events[2].json, BizEventParamsJson({{"netsdk", mirel::FormatPublishResultParam(r, -4)}}));

  mirel::StreamUnpubResult u;
  u.stream_id = 9;
  // The four values reappear in order as sst, set, sct and stc in the event text checked below.
  u.status = mirel::SignalCommonStatus(100, 160, 60, 1);
  proxy.OnUnpublish(u, 0);
  EXPECT_EQ(proxy.stream_id(), -1);
  EXPECT_EQ(cb.calls().size(), 3u) << "the plugin is not told of the unpublish";
  ASSERT_EQ(biz.events().size(), 4u);
  EXPECT_EQ(biz.events()[3].name, "kNetEventUnPublish");
  EXPECT_EQ(biz.events()[3].json, R"({"netsdk":"code=0&stream_id=9&sst=100&set=160&sct=60&stc=1"})");
}

TEST(NetworkProxyTest, NetworkEventsReachTheSlotsAndTheReportedOnesBecomeBusinessEvents) {
  RecordingCallback cb;
  CapturingProxy proxy(&cb);
  BizRecorder biz;
  rtc::LogCapture log(rtc::LS_INFO);

  mirel::VideoEncodingStatusStrategy bitrate;
  bitrate.bitrate = 850000;
  mirel::VideoEncodingEventStrategy key;
  key.key_frame = 1;
  key.ssrc = 77;
  mirel::VideoEncodingEventStrategy drop;
  drop.drop_frame = 1;
  mirel::NetStats stats;
  stats.rtt_ms = 42;
  // The reason differs from the event number on purpose: OnConnectionLost is expected to get 24,
  // the event, and not 3.
  mirel::NetEventBase connect_broken(mirel::kNetEventConnectBroken);
  connect_broken.reason = 3;
  std::vector<mirel::NetEventBase> plain;
  // The cases below point into this vector, so it must not grow once they are built. They use
  // positions, not event numbers: plain[4] is event 21, plain[7] is 28 and plain[9] is 18.
  for (int evt : {7, 8, 9, 10, 21, 22, 23, 28, 39, 18, 26}) plain.emplace_back(evt);

  struct Case {
    const mirel::NetEventBase* event;
    std::vector<std::string> calls;
    bool reported;
  };
  std::vector<Case> cases = {
      {&bitrate, {"bitrate 850000"}, true},
      {&key, {"idr"}, false},
      {&drop, {}, false},
      {&plain[0], {}, true},
      {&plain[1], {}, true},
      {&plain[2], {}, true},
      {&plain[3], {}, true},
      {&plain[4], {"lost 21"}, true},
      {&plain[5], {}, true},
      {&plain[6], {"lost 23"}, false},
      {&connect_broken, {"lost 24"}, true},
      {&stats, {"stats rtt=42 delay=0"}, true},
      {&plain[7], {"recovered"}, false},
      {&plain[8], {"fatal"}, true},
      {&plain[9], {}, false},
      {&plain[10], {}, false},
  };
  size_t reported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event->evt);
    // Both recorders are emptied for each event, so a call or report left over from the previous
    // case cannot pass for this one's.
    cb.Clear();
    biz.Clear();
    proxy.OnMediaEvents(*c.event);
    EXPECT_EQ(cb.calls(), c.calls);
    const auto events = biz.events();
    if (!c.reported) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ++reported;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 1u);
    EXPECT_EQ(events[0].name, mirel::GetNetEventTag(static_cast<uint32_t>(c.event->evt)));
    EXPECT_EQ(events[0].json, BizEventParamsJson({{"netsdk", c.event->ToString()}}));
  }
  EXPECT_EQ(reported, 10u);
  // The line appears once for the whole run of events, so the set of reported events is filled a
  // single time. Its size matches the ten cases marked as reported.
  EXPECT_EQ(log.Count("create hasher, size=10"), 1u);
  EXPECT_EQ(log.Count("OnMediaEvents, event type VideoEncodingStatusStrategy, bitrate=850000"), 1u);
  EXPECT_EQ(log.Count("OnMediaEvents, event type VideoEncodingEventStrategy, ssrc=77, drop_frame=0, key_frame=1, ltr=0"),
            1u);
  EXPECT_EQ(log.Count("OnMediaEvents, event type KNetEventFirstVideoFramePub"), 1u);
  EXPECT_EQ(log.Count("OnMediaEvents, ssrc=0, event is error event=18"), 1u);

  // Without a callback target nothing happens at all.
  CapturingProxy silent(nullptr);
  biz.Clear();
  silent.OnMediaEvents(bitrate);
  silent.OnMediaEvents(stats);
  mirel::StreamPubResult r;
  silent.OnPublish(r, 0);
  EXPECT_TRUE(biz.events().empty());
}

TEST(NetworkProxyTest, WithoutTheSdkEveryCallFailsWithItsLine) {
  RecordingCallback cb;
  NoSdkProxy proxy(&cb);
  testing::LogCapture log;
  NetworkProxyInitParam param;
  param.url = "bolt://127.0.0.1/live/t";
  EXPECT_EQ(proxy.Init(param), -1);
  EXPECT_EQ(proxy.Publish(param.url), -1);
  EXPECT_EQ(proxy.UnPublish(), -1);
  EXPECT_EQ(proxy.SendAudio(std::make_shared<AudioPacket>(4)), -1);
  EXPECT_EQ(proxy.SendVideo(Video(kPacketVideoKeyFrame, Nal(0x65, 8), 0), nullptr, 0, nullptr, 0), -1);
  proxy.Reset();
  EXPECT_EQ(proxy.Uninit(), -1);
  EXPECT_EQ(proxy.stream_id(), -1);
  int init_lines = 0, null_lines = 0;
  for (const std::string& l : log.lines()) {
    if (l.find("[NetworkProxy]") == std::string::npos) continue;
    // The two searches do not overlap: the first text has a small "net", the second a capital
    // "Net", and find is case-sensitive.
    init_lines += l.find("Init error, net sdk is null") != std::string::npos;
    null_lines += l.find("Net sdk is null") != std::string::npos;
  }
  EXPECT_EQ(init_lines, 2);  // Init, Publish
  EXPECT_EQ(null_lines, 5);  // UnPublish, SendAudio, SendVideo, Reset, Uninit
}

TEST(NetworkProxyTest, StreamIdGuardsUnpublishAndFrames) {
  RecordingCallback cb;
  CapturingProxy proxy(&cb);
  testing::LogCapture log;
  EXPECT_EQ(proxy.UnPublish(), -1);
  EXPECT_EQ(proxy.SendAudio(std::make_shared<AudioPacket>(4)), -1);
  EXPECT_TRUE(log.Contains("Stream id is error, stream_id=-1"));
  // 0 is a valid stream id. With a stream in place, the two -1 results that follow are due to the
  // null packets.
  proxy.Adopt(0);
  EXPECT_EQ(proxy.SendAudio(nullptr), -1);
  EXPECT_EQ(proxy.SendVideo(nullptr, nullptr, 0, nullptr, 0), -1);
  proxy.Reset();  // no engine: the SDK refuses, the id is gone anyway
  EXPECT_EQ(proxy.stream_id(), -1);
  EXPECT_TRUE(proxy.written.empty());
}

// Console off, one sink at `threshold`: the bridge's minimum level and what
// each SDK level reaches.
TEST(NetworkProxyTest, LogBridgeLevelMapping) {
  // The console level is global to the process. It is saved here and restored at the end, so that
  // other cases log as before.
  const rtc::LoggingSeverity console = rtc::LogMessage::GetLogToDebug();
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  // The bridge passes every level from min_level up to 4. DEBUG and INFO share the minimum 2, as
  // SENSITIVE and VERBOSE share 1; at WARNING the minimum is 3, so levels 3 and 4 arrive.
  struct Case {
    rtc::LoggingSeverity threshold;
    int32_t min_level;
    std::vector<int32_t> reaching;
  } cases[] = {
      {rtc::LS_SENSITIVE, 1, {1, 2, 3, 4}}, {rtc::LS_VERBOSE, 1, {1, 2, 3, 4}},
      {rtc::LS_DEBUG, 2, {2, 3, 4}},        {rtc::LS_INFO, 2, {2, 3, 4}},
      {rtc::LS_WARNING, 3, {3, 4}},         {rtc::LS_ERROR, 4, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    // The sink must exist before the proxy, whose constructor installs the bridge with a level
    // that depends on who is listening.
    rtc::LogCapture log(c.threshold);
    NetworkProxy proxy(nullptr);
    EXPECT_EQ(mirel::NetsdkLogger::Instance().min_level(), c.min_level);
    for (int32_t level = 1; level <= 4; ++level) {
      // Writes straight to the SDK's logger singleton, so each level can be tried without an
      // engine.
      mirel::NetsdkLogger::Instance().Log("f.cc", 1, "fn", level, "[t]", "bridge line %d", level);
    }
    std::vector<int32_t> reached;
    for (int32_t level = 1; level <= 4; ++level) {
      const auto lines = log.Matching("bridge line " + std::to_string(level));
      if (lines.empty()) continue;
      reached.push_back(level);
      EXPECT_EQ(lines[0].find("network_proxy"), std::string::npos) << "no file prefix: " << lines[0];
    }
    EXPECT_EQ(reached, c.reaching);
  }
  {
    // Nothing logs at all: the SDK level falls back to 2.
    NetworkProxy proxy(nullptr);
    EXPECT_EQ(mirel::NetsdkLogger::Instance().min_level(), 2);
  }
  rtc::LogMessage::LogToDebug(console);
}

// The real SDK against the test server on 127.0.0.1: publish, a few seconds
// of fixture frames as the publisher hands them over, unpublish, uninit.
TEST(NetworkProxyIntegrationTest, PushReachesTheServerAndDecodes) {
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    ASSERT_TRUE(testing::ToolAvailable(tool)) << tool << " missing; tools/install-deps installs it";
  }
  // Holds both the fixture and the server's recording. Being declared first it is destroyed last,
  // after the server and the proxy.
  avcore::testing::TempDir dir("lumen_proxy_");
  std::string error;
  const std::string file = testing::MakeFixtureFile(testing::FixtureKind::kH264Baseline, 3, dir.path(), &error);
  ASSERT_FALSE(file.empty()) << error;
  testing::Fixture fx;
  ASSERT_TRUE(testing::ReadFixture(file, 0, &fx, &error)) << error;

  rtts::ServerOptions options;
  options.record_dir = dir.path() + "/rec";
  rtts::Server server(options);
  ASSERT_TRUE(server.Start(&error)) << error;

  // Must be in place before Init, or the engine-open event expected first at the end would be
  // missed.
  BizRecorder biz;
  // Every line of both kinds, to look for the URL's token.
  rtc::LogCapture stream_lines(rtc::LS_VERBOSE);
  testing::LogCapture printf_lines;
  // Declared before the proxy and so destroyed after it: the proxy keeps only a raw pointer to its
  // callback.
  RecordingCallback cb;
  NetworkProxy proxy(&cb);
  cb.Watch(&proxy);
  int width = 0, height = 0, rate = 0, channels = 0;
  for (const auto& item : fx.items) {
    // The first packet of each kind with a non-zero value sets the parameters; later ones are
    // passed over.
    if (auto* v = dynamic_cast<VideoPacket*>(item.packet.get()); v && !width) width = v->width, height = v->height;
    if (auto* a = dynamic_cast<AudioPacket*>(item.packet.get()); a && !rate) rate = a->sample_rate, channels = a->channels;
  }
  // The host part names port 1, while slb_ip carries the port the server really listens on. The
  // auth_key value is a marker that the searches at the end look for in log lines and events.
  const std::string url =
      "bolt://127.0.0.1:1/live/t?slb_ip=127.0.0.1:" + std::to_string(server.port()) + "&auth_key=77-SECRET";
  NetworkProxyInitParam param;
  param.url = url;
  param.audio_sample_rate = rate;
  param.audio_channels = channels;
  param.audio_codec = 1006;
  param.video_codec = 3;
  param.bitrate = 1000 * 1024;
  param.fps = 25;
  param.width = width;
  param.height = height;
  ASSERT_EQ(proxy.Init(param), 0);
  mirel::NetsdkEngine* engine = proxy.zeno_net_for_testing()->engine_for_testing();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->lynx_flag(), 1) << "created with streaming-mode flag 0";
  EXPECT_NE(dynamic_cast<mirel::QosPlugin*>(engine->qos()), nullptr) << "the real QoS plugin";
  const int id = proxy.Publish(url);
  ASSERT_GE(id, 0);
  // Publish returns the id at once; the outcome arrives later through the callback, so it has to
  // be waited for.
  const std::string connected = cb.WaitFor("connected ", seconds(10));
  ASSERT_FALSE(connected.empty()) << "no publish result";
  // "connected " is 10 characters long. In "connected tr-1 id=4" the " id=" is at 14, so the 4
  // characters from 10 on give "tr-1".
  const std::string trace = connected.substr(10, connected.find(" id=") - 10);
  EXPECT_FALSE(trace.empty()) << connected;

  // Frames at their own pace, time stamps in milliseconds as the publisher
  // rebases them; the audio configuration stays with the stream description.
  const auto start = std::chrono::steady_clock::now();
  int video_sent = 0, audio_sent = 0;
  for (const auto& item : fx.items) {
    // Skipped items are not counted as sent either, so the totals compared below still match.
    if (item.dts_us < 0) continue;
    // Sleeps until a point measured from the common start, so the delays of single rounds do not
    // add up.
    std::this_thread::sleep_until(start + std::chrono::microseconds(item.dts_us));
    // The time stamp is changed on a clone; the fixture's own packet stays as read.
    auto copy = testing::ClonePacket(item.packet);
    copy->pts = item.dts_us / 1000;
    if (item.video) {
      ASSERT_EQ(proxy.SendVideo(std::static_pointer_cast<VideoPacket>(copy), nullptr, 0, nullptr, 0), 0);
      ++video_sent;
    } else {
      ASSERT_EQ(proxy.SendAudio(std::static_pointer_cast<AudioPacket>(copy)), 0);
      ++audio_sent;
    }
  }
  // Video is counted in frames because one frame can span several packets; audio is compared
  // packet by packet with the frames sent.
  auto received = [&](bool video) {
    uint64_t n = 0;
    for (const rtts::StreamStats& s : server.Stats().streams) {
      if (s.video == video) n += video ? s.frames : s.packets;
    }
    return n;
  };
  // Waits for everything to arrive before unpublishing, so that frames still on their way are not
  // cut off from the recording.
  EXPECT_TRUE(server.WaitFor(
      [&] { return received(true) >= static_cast<uint64_t>(video_sent) && received(false) >= static_cast<uint64_t>(audio_sent); },
      seconds(10)))
      << received(true) << " video frames, " << received(false) << " audio packets";

  EXPECT_EQ(proxy.UnPublish(), 0);
  // The server's recording is awaited after the unpublish and before Uninit, while the engine
  // still exists.
  ASSERT_TRUE(server.WaitFor([&] { return !server.Stats().recordings.empty(); }, seconds(15)));
  EXPECT_EQ(proxy.Uninit(), 0);

  const rtts::ServerStats stats = server.Stats();
  ASSERT_EQ(stats.recordings.size(), 1u) << stats.recording_error;
  const auto probe = avcore::testing::ProbeRecording(stats.recordings[0]);
  ASSERT_TRUE(probe.error.empty()) << probe.error;
  EXPECT_EQ(probe.video.codec, "h264");
  EXPECT_EQ(probe.video.width, width);
  EXPECT_EQ(probe.video.height, height);
  // Equality here is stricter than the >= of the wait above: a frame lost from the recording or
  // written twice would fail.
  EXPECT_EQ(probe.video.frames, video_sent);
  EXPECT_EQ(probe.audio.codec, "aac");
  EXPECT_EQ(probe.audio.sample_rate, rate);
  EXPECT_EQ(probe.audio.frames, audio_sent);
  EXPECT_EQ(avcore::testing::CheckDecoding(probe), "");

  for (const std::string& l : stream_lines.Matching("SECRET")) ADD_FAILURE() << "token in a log line: " << l;
  for (const std::string& l : printf_lines.lines()) {
    if (l.find("SECRET") != std::string::npos) ADD_FAILURE() << "token in a log line: " << l;
  }
  for (const auto& e : biz.events()) {
    EXPECT_EQ(e.json.find("SECRET"), std::string::npos) << e.name << " " << e.json;
  }

  std::vector<std::string> names;
  for (const auto& e : biz.events()) names.push_back(e.name);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "kNetEventEngineOpen");
  // The open event carries the proxy's own address as a decimal number.
  EXPECT_EQ(biz.events().front().json, BizEventParamsJson({{"netsdk", std::to_string(reinterpret_cast<uintptr_t>(&proxy))}}));
  EXPECT_NE(std::find(names.begin(), names.end(), "kNetEventPublish"), names.end());
  // Uninit must report the close after all other events, including the one for the unpublish.
  EXPECT_EQ(names.back(), "kNetEventEngineClose");
}

}  // namespace network_proxy_testing
}  // namespace avcore
