/*
 * Runs the push plugin against a recording network proxy and a clock moved by hand, and checks
 * which URLs it publishes, which frames it sends, and which events and counters result. Requests
 * and network callbacks are called straight from the test thread, while media goes through the
 * plugin's task queue and is waited for. A loss or a failed publish posts the next attempt to that
 * same queue, so a test drains the queue before it reads what the attempt did. One harness serves
 * all plugins a test makes, so its events and key-frame counts add up across them unless cleared.
 * The last tests replace the hand-moved clock with a real or a blocking one, or run several
 * threads at once.
 */
#include "publish/bolt_pusher_plugin.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_packet.h"
#include "foundation/pusher_event_code.h"
#include "foundation/services/plugin_id.h"
#include "foundation/rtc_base/location.h"
#include "gtest/gtest.h"
#include "publish/testing/fake_clock.h"
#include "publish/testing/log_capture.h"
#include "publish/testing/plugin_harness.h"
#include "testing/process_threads.h"

namespace avcore {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using testing::PluginHarness;

// A copy of what the checks need from one send. Packets are fed with pts in µs, but the value
// recorded here is in ms from the stream's base. The sei bytes stay empty for audio and for video
// that carries none.
struct SentFrame {
  bool video;
  int64_t pts;
  uint32_t frame_type;
  std::vector<uint8_t> sei;
};

// Records what the plugin asks of the network SDK; publishes succeed with
// stream id 1 unless told otherwise.
class FakeProxy : public NetworkProxy {
 public:
  // The callback is kept here as well, so that Publish can report a success by itself.
  explicit FakeProxy(Callback* cb) : NetworkProxy(cb, NoSdk{}), cb_(cb) {}

  int Init(const NetworkProxyInitParam& p) override {
    std::lock_guard<std::mutex> lock(mu);
    init_params.push_back(p);
    return 0;
  }
  int Uninit() override {
    std::lock_guard<std::mutex> lock(mu);
    uninits++;
    return 0;
  }
  // Takes the hook out under the lock and calls it after the lock is released. The hook enters the
  // plugin, and a proxy call made from there on the same thread would block for ever on this
  // non-recursive mutex.
  void Reset() override {
    std::function<void()> then;
    {
      std::lock_guard<std::mutex> lock(mu);
      resets++;
      then = std::move(on_reset);
    }
    if (then) then();
  }
  // Records the URL before it reports anything, so a URL is counted even when the result is a
  // failure. The inline success is reported outside the lock, for the same reason as the hook in
  // Reset.
  int Publish(const std::string& url) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      publishes.push_back(url);
    }
    // A result that comes back before Publish returns.
    if (succeed_inline) cb_->OnConnectSuccess("inline");
    return publish_result;
  }
  int UnPublish() override {
    std::lock_guard<std::mutex> lock(mu);
    unpublishes++;
    return 0;
  }
  int SendAudio(const std::shared_ptr<AudioPacket>& p) override {
    std::lock_guard<std::mutex> lock(mu);
    sent.push_back({false, p->pts, p->frame_type, {}});
    return send_result;
  }
  // The SEI bytes are copied, so the record stays valid whatever the caller does with its buffer
  // after the call. The two last parameters are ignored.
  int SendVideo(const std::shared_ptr<VideoPacket>& p, const uint8_t* sei, int sei_size,
                const uint8_t*, int) override {
    std::lock_guard<std::mutex> lock(mu);
    SentFrame f{true, p->pts, p->frame_type, {}};
    if (sei && sei_size > 0) f.sei.assign(sei, sei + sei_size);
    sent.push_back(f);
    return send_result;
  }

  // Returns a copy made under the lock, so a test can compare it while the plugin's queue may
  // still be publishing.
  std::vector<std::string> Publishes() {
    std::lock_guard<std::mutex> lock(mu);
    return publishes;
  }
  std::vector<SentFrame> Sent() {
    std::lock_guard<std::mutex> lock(mu);
    return sent;
  }

  // Held while a call is recorded. Tests read the plain counters without it, which is sound only
  // after a Drain or after a request that did its work on the calling thread.
  std::mutex mu;
  std::vector<NetworkProxyInitParam> init_params;
  std::vector<std::string> publishes;
  std::vector<SentFrame> sent;
  int uninits = 0;
  int resets = 0;
  int unpublishes = 0;
  // What Publish answers: a positive stream id, or a negative value to make a start fail.
  int publish_result = 1;
  int send_result = 0;
  // Atomic because the test thread sets it while Publish may read it on the plugin's queue.
  std::atomic<bool> succeed_inline{false};
  // Runs once, inside the next Reset (as the network SDK reports the loss of
  // the connection a reset ends).
  std::function<void()> on_reset;

 private:
  Callback* const cb_;
};

constexpr int64_t kT0 = 1700000000000000LL;  // µs, the fake clock's start
// It already has a query and pushes with video publish it unchanged, so the recorded URLs can be
// compared with it directly.
constexpr char kUrl[] = "bolt://127.0.0.1:1106/live/t?slb_ip=127.0.0.1:1107";

// Builds an 8-byte packet: a 4-byte big-endian length of 4, then a NAL unit of 4 bytes. Type 5
// gets the H.264 header byte of an IDR slice, 0x65, and other types that of a non-IDR slice, 0x41.
// The size matters to the check of the bytes sent.
std::shared_ptr<VideoPacket> Video(uint32_t type, int64_t pts_us) {
  auto p = std::make_shared<VideoPacket>(8);
  const uint8_t nal[8] = {0, 0, 0, 4, static_cast<uint8_t>(type == 5 ? 0x65 : 0x41), 1, 2, 3};
  memcpy(p->data, nal, 8);
  p->frame_type = type;
  p->pts = pts_us;
  return p;
}

// Four filler bytes stand for one AAC frame; only their number, the kind and the time matter to
// the checks.
std::shared_ptr<AudioPacket> Audio(int64_t pts_us, uint32_t kind = kPacketAudioFrame) {
  auto p = std::make_shared<AudioPacket>(4);
  memset(p->data, 0x21, 4);
  p->frame_type = kind;
  p->pts = pts_us;
  p->sample_rate = 48000;
  return p;
}

class BoltPusherPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(std::make_shared<FakeClock>(kT0)); }
  void TearDown() override {
    // A test may have uninitialised its plugin or dropped it already, so both are checked before
    // the plugin is uninitialised here.
    if (plugin && !plugin->uninitialised()) plugin->CommonUninit();
  }

  int32_t Init(PusherInitReq r) { return plugin->PusherInitReq(r); }

  // Replaces the plugin, after uninitialising the one before. The harness is kept, so a test that
  // compares exact events over several cases clears them itself.
  void Make(std::shared_ptr<PublishClock> c) {
    if (plugin && !plugin->uninitialised()) plugin->CommonUninit();
    clock = c;
    // Null when the clock is not a FakeClock, so tests that pass another clock must not touch
    // fake.
    fake = std::dynamic_pointer_cast<FakeClock>(c);
    plugin = std::make_shared<BoltPusherPlugin>(
        &h.core, kPluginIdBoltPusher, "lumen",
        [this](NetworkProxy::Callback* cb) {
          // The test keeps the same proxy the plugin uses, to steer and inspect it. Each new
          // plugin gets a new one, so the recorded calls start from zero after Make.
          proxy = std::make_shared<FakeProxy>(cb);
          return proxy;
        },
        c);
    plugin->CommonInit();
    plugin->SetVideoEncoderPluginId(5);
  }

  PusherInitReq Request(int tries = 10, int interval = 3000, bool audio_only = false,
                        const std::string& url = kUrl) {
    PusherInitReq r;
    r.connect_retry_count = tries;
    r.connect_retry_interval_ms = interval;
    r.audio_only = audio_only;
    r.audio_sample_rate = 48000;
    r.audio_channels = 2;
    r.fps = 25;
    r.width = 368;
    r.height = 640;
    r.max_video_bitrate = 2000 * 1024;
    r.url = url;
    return r;
  }

  // Brings the plugin to the publishing state and then clears the events, so that a test sees only
  // what follows. The start itself leaves one URL in Publishes: a later count of 3 means two
  // reconnect attempts. An ASSERT that fails here leaves only this helper, and the test goes on.
  void Publishing(PusherInitReq r) {
    ASSERT_EQ(plugin->PusherInitReq(r), 0);
    ASSERT_EQ(plugin->PusherStartReq(""), 0);
    plugin->OnConnectSuccess("trace-1");
    ASSERT_EQ(ctx().state.load(), kBoltStatePublishing);
    h.ClearEvents();
  }
  void Publishing() { Publishing(Request()); }

  // Runs DataProcess on the plugin's queue and returns when it is done, which is why the packet
  // can be captured by reference. While HoldQueue holds the queue, this call would block until the
  // release.
  void Feed(std::shared_ptr<PluginData> d) {
    plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { plugin->DataProcess(d, nullptr); });
  }
  // Holds the plugin's queue until the promise is kept (or dropped).
  std::promise<void> HoldQueue() {
    std::promise<void> release;
    // The task owns its own reference to the shared state, so the promise can move out to the
    // caller while the task is waiting.
    std::shared_future<void> released = release.get_future().share();
    plugin->GetTaskQueue()->PostTask(CoreTask::create(RTC_FROM_HERE, "hold", kCoreTaskInvoke,
                                                      [released] { released.wait(); }));
    return release;
  }
  // Returns once the tasks posted so far have run.
  void Drain() { plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {}); }
  // Key-frame requests sent so far have reached the encoder stub.
  void DrainEncoder() { h.encoder->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {}); }

  BoltPusherPluginContext& ctx() { return *plugin->context(); }

  // Declared first and so destroyed last: the plugin is given a pointer to h.core and must be gone
  // before it.
  PluginHarness h;
  std::shared_ptr<PublishClock> clock;
  std::shared_ptr<FakeClock> fake;
  std::shared_ptr<FakeProxy> proxy;
  std::shared_ptr<BoltPusherPlugin> plugin;
};

// The full name ends in the plugin id, 11, and the queue name adds "_tid" to it.
// StopAndUninitEndTheWaitBetweenAttempts finds the queue's thread by that name, so a change here
// breaks the lookup there. Before any bitrate update the bandwidth reads -1.
TEST_F(BoltPusherPluginTest, NamesItsQueueAndBaseAfterThePluginName) {
  auto made = MakeBoltPusherPlugin(&h.core, kPluginIdBoltPusher, "lumen");
  EXPECT_EQ(made->full_name(), "BoltPusher11");
  EXPECT_EQ(made->GetTaskQueue()->name(), "BoltPusher11_tid");
  EXPECT_EQ(made->tag(), "bolt");
  EXPECT_EQ(made->id(), 11u);
  EXPECT_EQ(made->GetBandWidth(), -1);
  EXPECT_FALSE(made->publishing());
}

TEST_F(BoltPusherPluginTest, PublishesFromInitToUninit) {
  PusherInitReq r = Request();
  r.hardware_h265 = 1;
  ASSERT_EQ(plugin->PusherInitReq(r), 0);
  // Init reaches the proxy before PusherInitReq returns, so no drain is needed before the
  // parameters are read.
  ASSERT_EQ(proxy->init_params.size(), 1u);
  const NetworkProxyInitParam& p = proxy->init_params[0];
  EXPECT_EQ(p.url, kUrl);
  EXPECT_EQ(p.audio_codec, 1006u);
  EXPECT_EQ(p.video_codec, 4u);
  EXPECT_EQ(p.bitrate, 2000u * 1024);
  EXPECT_EQ(p.fps, 25u);
  EXPECT_EQ(p.width, 368u);
  EXPECT_EQ(p.height, 640u);
  EXPECT_EQ(ctx().state.load(), kBoltStateInitialized);
  EXPECT_EQ(ctx().status.load(), kBoltStatusIdle);

  ASSERT_EQ(plugin->PusherStartReq(""), 0);
  EXPECT_EQ(proxy->Publishes(), std::vector<std::string>{kUrl});
  EXPECT_EQ(ctx().state.load(), kBoltStateInitialized);  // until the result
  EXPECT_FALSE(plugin->publishing());

  plugin->OnConnectSuccess("trace-1");
  EXPECT_EQ(h.Codes(), std::vector<uint64_t>{kPushStarted});
  EXPECT_TRUE(plugin->publishing());
  EXPECT_EQ(plugin->GetTraceId(), "trace-1");
  EXPECT_EQ(ctx().status.load(), kBoltStatusSending);
  // The plugin asks for the key frame itself.
  EXPECT_TRUE(h.WaitKeyRequests(1));

  Feed(Audio(kT0 + 5000));  // sets the base; dropped while waiting
  Feed(Video(kPacketVideoKeyFrame, kT0 + 45000));
  Feed(Audio(kT0 + 26000));
  Feed(Video(kPacketVideoFrame, kT0 + 85000));
  // The dropped audio at 5 ms is the base, so times count from it: the key frame at 45 ms goes out
  // at 40, the audio at 26 ms at 21 and the next frame at 85 ms at 80. The dropped packet adds
  // nothing to the bytes, 8 + 4 + 8 = 20, and the last video is 80 - 21 = 59 ms ahead of the last
  // audio.
  auto sent = proxy->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].video);
  EXPECT_EQ(sent[0].pts, 40);
  EXPECT_FALSE(sent[1].video);
  EXPECT_EQ(sent[1].pts, 21);
  EXPECT_EQ(sent[2].pts, 80);
  EXPECT_EQ(ctx().audio_dropped_waiting_key.load(), 1u);
  EXPECT_EQ(ctx().video_frames_sent.load(), 2u);
  EXPECT_EQ(ctx().audio_frames_sent.load(), 1u);
  EXPECT_EQ(ctx().bytes_sent.load(), 8u + 4 + 8);
  EXPECT_EQ(ctx().av_difference_ms.load(), 80 - 21);

  ASSERT_EQ(plugin->PusherStopReq(), 0);
  EXPECT_EQ(proxy->unpublishes, 1);
  EXPECT_EQ(ctx().state.load(), kBoltStateStopped);
  EXPECT_FALSE(plugin->publishing());
  EXPECT_EQ(h.Count(kPushStopped), 1);
  // Even a key frame is refused after the stop, so the count of sent frames stays at 3.
  Feed(Video(kPacketVideoKeyFrame, kT0 + 125000));
  EXPECT_EQ(proxy->Sent().size(), 3u);

  // Start again after a stop.
  ASSERT_EQ(plugin->PusherStartReq(""), 0);
  plugin->OnConnectSuccess("trace-2");
  EXPECT_EQ(h.Count(kPushStarted), 2);
  EXPECT_EQ(plugin->GetTraceId(), "trace-2");

  ASSERT_EQ(plugin->PusherUninitReq(), 0);
  EXPECT_EQ(proxy->uninits, 1);
  EXPECT_EQ(ctx().state.load(), kBoltStateIdle);
  // The frame counter is back at 0 by now, while the byte total of the first push survives the
  // stop, the second start and the uninit.
  EXPECT_EQ(ctx().video_frames_sent.load(), 0u);
  EXPECT_EQ(ctx().bytes_sent.load(), 20u);  // kept
}

// The separator depends on whether the URL has a query already: "?" opens one and "&" extends one.
// A wrong choice would put the option into the stream name or into the value of the parameter
// before it.
TEST_F(BoltPusherPluginTest, AudioOnlyUrlGetsItsOwnQuery) {
  struct Case {
    std::string url;
    std::string published;
  } cases[] = {
      {"bolt://127.0.0.1/live/t", "bolt://127.0.0.1/live/t?subvideo=no"},
      {"bolt://127.0.0.1/live/t?slb_ip=127.0.0.1:9", "bolt://127.0.0.1/live/t?slb_ip=127.0.0.1:9&subvideo=no"},
  };
  for (const Case& c : cases) {
    // A new plugin and proxy for each case, so that Publishes holds the URL of this case alone.
    Make(std::make_shared<FakeClock>(kT0));
    ASSERT_EQ(Init(Request(10, 3000, true, c.url)), 0);
    ASSERT_EQ(plugin->PusherStartReq(""), 0);
    EXPECT_EQ(proxy->Publishes(), std::vector<std::string>{c.published}) << c.url;
    plugin->CommonUninit();
  }
  plugin.reset();
}

// Results -4 and -8 and the fatal callback end the push at once: one event, no second publish. A
// result of -1 counts as a loss and starts the reconnect sequence, which publishes a second time.
TEST_F(BoltPusherPluginTest, PublishFailuresAndFatalFailure) {
  struct Case {
    const char* name;
    int code;  // 1: OnConnectionFatal
    std::vector<uint64_t> codes;
    uint32_t p0;
    size_t publishes;
  } cases[] = {
      {"refused -4", -4, {kRealtimePushUnavailable}, static_cast<uint32_t>(-4), 1},
      {"refused -8", -8, {kRealtimePushUnavailable}, static_cast<uint32_t>(-8), 1},
      {"failed -1", -1, {kConnectionLost, kReconnectStarted}, 0, 2},
      {"fatal", 1, {kRealtimePushUnavailable}, static_cast<uint32_t>(-6), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.ClearEvents();
    Make(std::make_shared<FakeClock>(kT0));
    ASSERT_EQ(Init(Request()), 0);
    ASSERT_EQ(plugin->PusherStartReq(""), 0);
    if (c.code == 1)
      plugin->OnConnectionFatal();
    else
      plugin->OnPublishFailed(c.code);
    // The attempt that follows -1 runs on the plugin's queue, so its publish is certain to be
    // recorded only after this.
    Drain();
    EXPECT_EQ(h.Codes(), c.codes);
    // Event parameters are unsigned, so a negative result arrives wrapped: -4 is 0xFFFFFFFC. The
    // fatal callback carries no code of its own and is reported as -6.
    EXPECT_EQ(h.Events()[0].p[0], c.p0);
    EXPECT_EQ(proxy->Publishes().size(), c.publishes);
    if (c.code == 1) {
      EXPECT_EQ(ctx().status.load(), kBoltStatusFailed);
    }
    plugin->CommonUninit();
  }
  plugin.reset();
}

// With no tries allowed, neither a loss nor a reconnect is announced; the final failure is the
// only event. Its first parameter is 0 when the tries have run out and 1 when the time has, as
// LossPolicyTimeBudget shows.
TEST_F(BoltPusherPluginTest, LossPolicyCountsTriesBeforeTime) {
  // Maximum tries 0: the first loss fails at once.
  Publishing(Request(0));
  plugin->OnConnectionLost(24);
  Drain();
  EXPECT_EQ(h.Codes(), std::vector<uint64_t>{kPushReconnectFailed});
  EXPECT_EQ(h.Events()[0].p[0], 0u);
  EXPECT_EQ(proxy->Publishes().size(), 1u);
  EXPECT_EQ(ctx().status.load(), kBoltStatusFailed);
}

// The sequence is timed from its first loss. At 0 s the attempt runs without a wait, at 10 s one
// is still allowed and waits 3000 ms, which moves the fake clock to 13 s, and the loss at 13 s is
// past the budget although only 2 of the 10 tries are used.
TEST_F(BoltPusherPluginTest, LossPolicyTimeBudget) {
  Publishing(Request(10, 3000));
  plugin->OnConnectionLost(24);  // first attempt at once
  Drain();
  EXPECT_EQ(h.Codes(), (std::vector<uint64_t>{kConnectionLost, kReconnectStarted}));
  EXPECT_EQ(fake->waited_ms(), 0);
  EXPECT_EQ(ctx().status.load(), kBoltStatusReconnecting);
  EXPECT_EQ(proxy->resets, 1);
  h.ClearEvents();
  fake->AdvanceMs(10000);  // exactly at the budget: still an attempt
  plugin->OnConnectionLost(24);
  Drain();
  // Loss and reconnect are announced once for a sequence, so a further loss within it raises no
  // event.
  EXPECT_TRUE(h.Codes().empty());
  EXPECT_EQ(fake->waited_ms(), 3000);
  EXPECT_EQ(proxy->Publishes().size(), 3u);
  plugin->OnConnectionLost(21);  // 13 s after the first
  Drain();
  ASSERT_EQ(h.Codes(), std::vector<uint64_t>{kPushReconnectFailed});
  // The first parameter tells that the time ran out, the second passes on the code of the loss
  // that ended the sequence.
  EXPECT_EQ(h.Events()[0].p[0], 1u);
  EXPECT_EQ(h.Events()[0].p[1], 21u);
  EXPECT_EQ(proxy->Publishes().size(), 3u);
  // Giving up clears the start time and the try count, so nothing of this sequence is left to
  // count against a later one.
  EXPECT_EQ(ctx().reconnect_start_ms.load(), 0);
  EXPECT_EQ(ctx().tries.load(), 0);
}

// The first attempt of a sequence never waits; each later one waits for the configured interval,
// raised to 1000 ms when it is shorter. So 500 gives 1000 and 2000 stays 2000.
TEST_F(BoltPusherPluginTest, WaitBetweenAttemptsIsAtLeastOneSecond) {
  struct Case {
    int interval;
    int64_t waited;
  } cases[] = {{500, 1000}, {1000, 1000}, {2000, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    h.ClearEvents();
    Make(std::make_shared<FakeClock>(kT0));
    Publishing(Request(10, c.interval));
    plugin->OnPublishFailed(-1);
    Drain();
    EXPECT_EQ(fake->waited_ms(), 0);
    plugin->OnPublishFailed(-1);
    Drain();
    EXPECT_EQ(fake->waited_ms(), c.waited);
    EXPECT_EQ(h.Count(kReconnectStarted), 1);
    EXPECT_EQ(h.Count(kConnectionLost), 1);
    // The start and two attempts. Both failures belong to one sequence, hence the single loss and
    // single reconnect event above.
    EXPECT_EQ(proxy->Publishes().size(), 3u);
    plugin->OnConnectSuccess("t");
    EXPECT_EQ(h.Count(kReconnectSucceeded), 1);
    EXPECT_EQ(ctx().tries.load(), 0);
    plugin->CommonUninit();
  }
  plugin.reset();
}

// The success arrives while the attempt is still inside Publish, before it has the stream id. The
// attempt must not put its own reconnecting state over that success afterwards; otherwise the next
// loss would continue the old sequence, with a wait and without new events.
TEST_F(BoltPusherPluginTest, QuickPublishResultEndsTheSequence) {
  Publishing();
  proxy->succeed_inline = true;
  for (int i = 0; i < 3; ++i) {
    plugin->OnConnectionLost(24);
    Drain();
  }
  // Each loss began a new sequence.
  EXPECT_EQ(h.Count(kConnectionLost), 3);
  EXPECT_EQ(h.Count(kReconnectStarted), 3);
  EXPECT_EQ(h.Count(kReconnectSucceeded), 3);
  EXPECT_EQ(ctx().tries.load(), 0);
  EXPECT_EQ(fake->waited_ms(), 0);
}

// With 2 tries allowed, the first two losses each get an attempt and the third is the final
// failure: 1 start + 2 attempts = 3 publishes.
TEST_F(BoltPusherPluginTest, TriesRunOut) {
  Publishing(Request(2, 1000));
  for (int i = 0; i < 2; ++i) {
    plugin->OnConnectionLost(23);
    Drain();
  }
  plugin->OnConnectionLost(23);
  Drain();
  EXPECT_EQ(h.Codes(), (std::vector<uint64_t>{kConnectionLost, kReconnectStarted,
                                              kPushReconnectFailed}));
  EXPECT_EQ(proxy->Publishes().size(), 3u);
}

// A server disconnect is reported twice at once (the notice, then the broken
// heartbeat it causes), and further copies of the notice may follow. Losses
// reported while the reconnect task waits on the queue join that attempt.
TEST_F(BoltPusherPluginTest, LossesBeforeTheQueuedAttemptRunsJoinIt) {
  Publishing(Request(5, 1000));
  // The first loss posts its attempt behind the holding task, so the attempt cannot begin while
  // the other two losses are reported from this thread.
  std::promise<void> release = HoldQueue();
  plugin->OnConnectionLost(24);
  plugin->OnConnectionLost(24);
  plugin->OnConnectionLost(24);
  release.set_value();
  Drain();
  EXPECT_EQ(h.Codes(), (std::vector<uint64_t>{kConnectionLost, kReconnectStarted}));
  EXPECT_EQ(proxy->resets, 1);
  EXPECT_EQ(proxy->Publishes().size(), 2u);
  // Three losses used up one try, not three.
  EXPECT_EQ(ctx().tries.load(), 1);
  // Once the attempt has started, a loss is its failure again.
  plugin->OnConnectionLost(24);
  Drain();
  EXPECT_EQ(proxy->Publishes().size(), 3u);
  EXPECT_EQ(fake->waited_ms(), 1000);
  plugin->OnConnectSuccess("t");
  EXPECT_EQ(h.Count(kReconnectSucceeded), 1);
}

// The reset that begins an attempt ends the connection, and the network SDK
// reports that loss at once: it joins the attempt, which began for the same
// loss, and the application hears of one loss and one reconnect.
TEST_F(BoltPusherPluginTest, TheLossOurResetReportsJoinsTheAttempt) {
  Publishing(Request(5, 1000));
  // The hook runs inside the attempt's Reset, on the plugin's queue, at a point where the attempt
  // has begun but has not published yet.
  proxy->on_reset = [this] { plugin->OnConnectionLost(24); };
  plugin->OnConnectionLost(24);
  Drain();
  // A task posted by the attempt itself can land behind the first Drain. The second one waits for
  // that too, so the counts below would show a needless extra attempt if there were one.
  Drain();
  EXPECT_EQ(h.Codes(), (std::vector<uint64_t>{kConnectionLost, kReconnectStarted}));
  EXPECT_EQ(proxy->Publishes().size(), 2u);
  EXPECT_EQ(ctx().tries.load(), 1);
  EXPECT_EQ(fake->waited_ms(), 0);
  // The attempt's own failure is a loss again.
  plugin->OnConnectionLost(24);
  Drain();
  EXPECT_EQ(proxy->Publishes().size(), 3u);
  plugin->OnConnectSuccess("t");
  EXPECT_EQ(h.Count(kConnectionLost), 1);
  EXPECT_EQ(h.Count(kReconnectSucceeded), 1);
}

// The reset before each attempt makes the network SDK answer a publish still
// pending with -13. That answer is no loss: counting it made every attempt
// reset the next one's publish, and the push never came back.
TEST_F(BoltPusherPluginTest, PublishGivenUpAtOurResetIsNoLoss) {
  Publishing(Request(5, 1000));
  plugin->OnConnectionLost(24);
  Drain();
  // By now the reconnect's own publish is pending, and this answer belongs to the one before it.
  // It uses no try, starts no wait and leaves the pending publish alone, which then succeeds as
  // usual.
  plugin->OnPublishFailed(-13);  // the first publish, abandoned by the reset
  Drain();
  EXPECT_EQ(h.Codes(), (std::vector<uint64_t>{kConnectionLost, kReconnectStarted}));
  EXPECT_EQ(proxy->Publishes().size(), 2u);
  EXPECT_EQ(fake->waited_ms(), 0);
  plugin->OnConnectSuccess("t");
  EXPECT_EQ(h.Count(kReconnectSucceeded), 1);
  EXPECT_EQ(ctx().tries.load(), 0);
}

// A queued attempt voided by a stop does not swallow the losses of the next
// push.
TEST_F(BoltPusherPluginTest, StopForgetsTheQueuedAttempt) {
  Publishing(Request(5, 1000));
  std::promise<void> release = HoldQueue();
  plugin->OnConnectionLost(24);
  // Stop, and the start after it, do their work on the calling thread and do not wait for the held
  // queue, so the old attempt is still queued when the new push is up.
  EXPECT_EQ(plugin->PusherStopReq(), 0);
  ASSERT_EQ(plugin->PusherStartReq(""), 0);
  plugin->OnConnectSuccess("t2");
  h.ClearEvents();
  plugin->OnConnectionLost(24);  // a loss of the new push, before the void task runs
  release.set_value();
  Drain();
  EXPECT_EQ(h.Codes(), (std::vector<uint64_t>{kConnectionLost, kReconnectStarted}));
  // The first start, the second start and the attempt for the new loss. A fourth would mean that
  // the old attempt had run as well.
  EXPECT_EQ(proxy->Publishes().size(), 3u);
}

// With video, whatever comes before the key frame is dropped: two audio packets and one video
// frame, after which the key frame and its follower go out. In audio-only mode both audio packets
// go out at once, the video is discarded and no key frame is requested.
TEST_F(BoltPusherPluginTest, KeyFrameWaitAfterEveryConnect) {
  struct Case {
    bool audio_only;
    size_t sent_before_idr;  // audio sent before the key frame
    size_t video_sent;
  } cases[] = {{false, 0, 2}, {true, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio_only);
    Make(std::make_shared<FakeClock>(kT0));
    // The encoder's count goes on from the case before. Its queue is emptied first, so that a late
    // request of that case is not taken for one of this case.
    DrainEncoder();
    const int before = h.encoder->key_requests;
    Publishing(Request(10, 3000, c.audio_only));
    Feed(Audio(kT0 + 1000));
    Feed(Video(kPacketVideoFrame, kT0 + 2000));
    Feed(Audio(kT0 + 3000));
    EXPECT_EQ(proxy->Sent().size(), c.sent_before_idr);
    Feed(Video(kPacketVideoKeyFrame, kT0 + 4000));
    Feed(Video(kPacketVideoFrame, kT0 + 5000));
    size_t videos = 0;
    for (auto& f : proxy->Sent()) videos += f.video;
    EXPECT_EQ(videos, c.video_sent);
    if (c.audio_only) {
      EXPECT_EQ(ctx().audio_dropped_waiting_key.load(), 0u);
      // A request sent by mistake would reach the encoder's count by now, so an unchanged count is
      // meaningful.
      DrainEncoder();
      EXPECT_EQ(h.encoder->key_requests.load(), before);  // none in audio-only mode
    } else {
      EXPECT_EQ(ctx().audio_dropped_waiting_key.load(), 2u);
      EXPECT_EQ(ctx().video_dropped_waiting_key.load(), 1u);
    }
    plugin->CommonUninit();
  }
  plugin.reset();
}

// While the plugin waits for a key frame, an arriving frame repeats the request once a full second
// has passed since the last one. The time is taken from the plugin's clock, not from the frames.
// After the key frame no more requests follow, however long the push runs.
TEST_F(BoltPusherPluginTest, KeyFrameAskedAgainWhileWaiting) {
  Publishing();
  ASSERT_TRUE(h.WaitKeyRequests(1));
  Feed(Video(kPacketVideoFrame, kT0 + 1000));  // within a second: no new request
  fake->AdvanceMs(1000);
  Feed(Video(kPacketVideoFrame, kT0 + 2000));
  EXPECT_TRUE(h.WaitKeyRequests(2));
  Feed(Video(kPacketVideoKeyFrame, kT0 + 3000));
  fake->AdvanceMs(5000);
  Feed(Video(kPacketVideoFrame, kT0 + 4000));
  DrainEncoder();
  EXPECT_EQ(h.encoder->key_requests.load(), 2);
}

// Each new connection gets a new base. The audio at 500 ms sets it although it is dropped while
// waiting, so the key frame at 520 ms goes out at 20 and the audio at 540 ms at 40. The last
// packet, at 499 ms, is older than the base and has no valid time.
TEST_F(BoltPusherPluginTest, RebaseAfterReconnect) {
  Publishing();
  Feed(Video(kPacketVideoKeyFrame, kT0 + 10000));
  Feed(Audio(kT0 + 30000));
  plugin->OnConnectionLost(24);
  Drain();
  plugin->OnConnectSuccess("t");
  // Audio first after the reconnect: it sets the base.
  Feed(Audio(kT0 + 500000));
  Feed(Video(kPacketVideoKeyFrame, kT0 + 520000));
  Feed(Audio(kT0 + 540000));
  Feed(Audio(kT0 + 499000));  // before the base: dropped, not stamped 0
  auto sent = proxy->Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].pts, 20);
  EXPECT_EQ(sent[3].pts, 40);
  EXPECT_EQ(ctx().audio_dropped_before_base.load(), 1u);

  // Audio-only: the first audio packet after a reconnect goes out at 0.
  Make(std::make_shared<FakeClock>(kT0));
  Publishing(Request(10, 3000, true));
  Feed(Audio(kT0 + 7000));
  // A connection the network layer recovers by itself also restarts the times: the audio at 900 ms
  // goes out at 0 and the one at 923 ms at 23.
  plugin->OnRecoveredConnection();
  Feed(Audio(kT0 + 900000));
  Feed(Audio(kT0 + 923000));
  sent = proxy->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].pts, 0);
  EXPECT_EQ(sent[2].pts, 23);
}

// The key frame at 40 ms is the base. The next frame is 0.4 ms later and would round down to 0
// again, so it is moved to 1, just above the frame before it. The frame at 20 ms lies before the
// base and is dropped, and the one at 80 ms goes out at 40.
TEST_F(BoltPusherPluginTest, VideoTimesOnlyIncrease) {
  Publishing();
  Feed(Video(kPacketVideoKeyFrame, kT0 + 40000));
  auto late = Video(kPacketVideoFrame, kT0 + 40400);  // same ms
  late->cts = 40;
  Feed(late);
  Feed(Video(kPacketVideoFrame, kT0 + 20000));  // before the base
  Feed(Video(kPacketVideoFrame, kT0 + 80000));
  auto sent = proxy->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].pts, 0);
  EXPECT_EQ(sent[1].pts, 1);
  // The packet itself is changed: its cts gives up the 1 ms that its pts gained, so their sum
  // stays 40 and the frame is still shown at the same time.
  EXPECT_EQ(late->cts, 39);
  EXPECT_EQ(sent[2].pts, 40);
  EXPECT_EQ(ctx().video_dropped_before_base.load(), 1u);
}

// The waiting audio set the base to 60 ms, and the key frame at 40 ms is older. Other video before
// the base is dropped, but this frame has to open the stream, so the base moves back to it: the
// key frame goes out at 0 and the audio at 80 ms at 40.
TEST_F(BoltPusherPluginTest, KeyFrameBeforeTheAudioBaseOpensTheStream) {
  Publishing();
  Feed(Audio(kT0 + 60000));
  Feed(Video(kPacketVideoKeyFrame, kT0 + 40000));
  Feed(Audio(kT0 + 80000));
  auto sent = proxy->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].pts, 0);
  EXPECT_EQ(sent[1].pts, 40);
}

TEST_F(BoltPusherPluginTest, FramesRefusedUnlessSending) {
  ASSERT_EQ(Init(Request()), 0);
  // Initialised but not connected, so these two are refused. Publishing below calls init a second
  // time, which is answered with 0 and keeps the first setup.
  Feed(Video(kPacketVideoKeyFrame, kT0));
  Feed(Audio(kT0));
  Publishing(Request());
  plugin->OnConnectionLost(24);  // status 200: no frames
  Feed(Video(kPacketVideoKeyFrame, kT0));
  EXPECT_TRUE(proxy->Sent().empty());
  EXPECT_EQ(plugin->DataProcess(nullptr, nullptr), static_cast<int>(0x80000102u));
}

// Wrong-state calls: refused with 0x30020901, or logged and answered 0.
TEST_F(BoltPusherPluginTest, WrongStateCalls) {
  EXPECT_EQ(plugin->PusherStartReq(""), static_cast<int32_t>(kPushWrongState));
  EXPECT_EQ(plugin->PusherUninitReq(), static_cast<int32_t>(kPushWrongState));
  EXPECT_EQ(plugin->PusherReconnectReq(kUrl), static_cast<int32_t>(kPushWrongState));
  EXPECT_EQ(plugin->PusherStopReq(), 0);
  // The buffer comes from malloc because the plugin takes it over when it accepts the request. A
  // refused request leaves it with the caller, who must free it.
  uint8_t* sei = static_cast<uint8_t*>(malloc(4));
  EXPECT_EQ(plugin->PusherAddSeiInfoReq(sei, 4, 1, 0, false), static_cast<int32_t>(kPushWrongState));
  free(sei);  // still the caller's
  // A null buffer is answered with 0 even in this state, so that check comes before the one on the
  // state.
  EXPECT_EQ(plugin->PusherAddSeiInfoReq(nullptr, 4, 1, 0, false), 0);
  Publishing();
  EXPECT_EQ(plugin->PusherStartReq(""), static_cast<int32_t>(kPushWrongState));
  EXPECT_EQ(Init(Request()), 0);  // logged
  // The second init did not reach the proxy, so the running push keeps its parameters.
  EXPECT_EQ(proxy->init_params.size(), 1u);
  ASSERT_EQ(plugin->PusherStopReq(), 0);
  EXPECT_EQ(plugin->PusherStopReq(), 0);  // already stopped
  EXPECT_EQ(h.Count(kPushStopped), 1);
  EXPECT_TRUE(h.Codes().size() == 1);
}

// A publish that fails inside the start is reported twice with the same code: as the return value
// and as the only event. No reconnect is begun.
TEST_F(BoltPusherPluginTest, StartFailurePostsAndReturnsTheCode) {
  ASSERT_EQ(Init(Request()), 0);
  proxy->publish_result = -1;
  EXPECT_EQ(plugin->PusherStartReq(""), static_cast<int32_t>(kRealtimePushFailed));
  EXPECT_EQ(h.Codes(), std::vector<uint64_t>{kRealtimePushFailed});
}

// Init accepts the RTMP URL, and only the reconnect refuses it, with -3 and without a publish. The
// attempt for the second URL runs on the calling thread before the request returns, so no Drain is
// needed. It announces a reconnect but no loss, since none was reported.
TEST_F(BoltPusherPluginTest, ReconnectRequest) {
  // An RTMP URL stored: refused.
  ASSERT_EQ(Init(Request(10, 3000, false, "rtmp://127.0.0.1/live/t")), 0);
  EXPECT_EQ(plugin->PusherReconnectReq("rtmp://127.0.0.1/live/u"), -3);
  EXPECT_EQ(h.Codes(), std::vector<uint64_t>{kPushReconnectFailed});
  // A real-time URL replaces it and the attempt runs at once.
  h.ClearEvents();
  EXPECT_EQ(plugin->PusherReconnectReq(kUrl), 0);
  EXPECT_EQ(h.Codes(), std::vector<uint64_t>{kReconnectStarted});
  EXPECT_EQ(proxy->Publishes(), std::vector<std::string>{kUrl});
  EXPECT_EQ(ctx().status.load(), kBoltStatusReconnecting);
  plugin->OnConnectSuccess("t");
  EXPECT_EQ(h.Count(kReconnectSucceeded), 1);
}

// Sends one key frame and returns the SEI it carried. A key frame is used because it is sent even
// as the first frame of a stream. If the frame were refused, the result would come from the frame
// before it.
std::vector<uint8_t> SeiOf(BoltPusherPlugin& plugin, FakeProxy& proxy,
                           std::function<void(std::shared_ptr<PluginData>)> feed, int64_t pts) {
  (void)plugin;
  feed(Video(kPacketVideoKeyFrame, pts));
  auto sent = proxy.Sent();
  return sent.empty() ? std::vector<uint8_t>{} : sent.back().sei;
}

// Copies the bytes into a malloc buffer for PusherAddSeiInfoReq, which owns it once the request is
// accepted. Callers here therefore do not free it.
uint8_t* CHeap(const std::vector<uint8_t>& bytes) {
  auto* p = static_cast<uint8_t*>(malloc(bytes.size()));
  memcpy(p, bytes.data(), bytes.size());
  return p;
}

// The size field counts the 16-byte UUID and the data, as a run of 0xFF bytes plus a last byte
// below 255. So 238 + 16 = 254 fits one byte, 239 + 16 = 255 becomes FF 00, and 4016 = 15 * 255 +
// 191 needs fifteen FF and a last BF.
TEST_F(BoltPusherPluginTest, SeiSizes) {
  struct Case {
    int size;
    bool taken;
    std::vector<uint8_t> size_field;
  } cases[] = {
      {1, true, {17}},
      {238, true, {254}},
      {239, true, {0xFF, 0x00}},
      {4000, true, std::vector<uint8_t>(15, 0xFF)},
      {4001, false, {}},
  };
  Publishing();
  int64_t pts = kT0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    LogCapture logs;
    std::vector<uint8_t> data(static_cast<size_t>(c.size), 0x5A);
    // A request that is too long is answered with 0 as well. Only the log line and the missing SEI
    // show that it was not taken.
    ASSERT_EQ(plugin->PusherAddSeiInfoReq(CHeap(data), c.size, 1, 0, false), 0);
    pts += 40000;
    auto sei = SeiOf(*plugin, *proxy, [this](std::shared_ptr<PluginData> d) { Feed(d); }, pts);
    if (!c.taken) {
      EXPECT_TRUE(sei.empty());
      EXPECT_TRUE(logs.Contains("can not support the sei len[4001] > 4000"));
      continue;
    }
    // The expected NAL unit: header byte 06 for SEI, payload type 05 for unregistered user data,
    // the size field, the UUID, the data and the closing 80. The filler 0x5A is not zero, so no
    // escape bytes change the length.
    std::vector<uint8_t> want = {0x06, 0x05};
    std::vector<uint8_t> field = c.size_field;
    if (c.size == 4000) field.push_back(static_cast<uint8_t>(4016 - 15 * 255));
    want.insert(want.end(), field.begin(), field.end());
    const uint8_t uuid[16] = {0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01,
                              0x96, 0x75, 0x19, 0xD4, 0x19, 0x81, 0x03, 0x07};
    want.insert(want.end(), uuid, uuid + 16);
    want.insert(want.end(), data.begin(), data.end());
    want.push_back(0x80);
    // The 4 extra bytes are the big-endian length in front of the NAL unit, which does not count
    // itself.
    ASSERT_EQ(sei.size(), want.size() + 4);
    const uint32_t len = (uint32_t{sei[0]} << 24) | (sei[1] << 16) | (sei[2] << 8) | sei[3];
    EXPECT_EQ(len, want.size());
    EXPECT_EQ(std::vector<uint8_t>(sei.begin() + 4, sei.end()), want);
  }
}

// Two zero bytes followed by a byte of 0 to 3 would look like a start code or an escape, so an 03
// is put between them. That happens four times here, 17 bytes becoming 21, while 00 00 04 stays as
// it is.
TEST_F(BoltPusherPluginTest, SeiUserDataIsEscaped) {
  Publishing();
  const std::vector<uint8_t> data = {0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x01, 0x22,
                                     0x00, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x00, 0x04};
  ASSERT_EQ(plugin->PusherAddSeiInfoReq(CHeap(data), static_cast<int>(data.size()), 1, 0, false), 0);
  auto sei = SeiOf(*plugin, *proxy, [this](std::shared_ptr<PluginData> d) { Feed(d); }, kT0);
  const std::vector<uint8_t> escaped = {0x00, 0x00, 0x03, 0x00, 0x11, 0x00, 0x00, 0x03, 0x01,
                                        0x22, 0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x03, 0x03,
                                        0x00, 0x00, 0x04};
  ASSERT_EQ(sei.size(), 4u + 3 + 16 + escaped.size() + 1);
  // A reader removes the escape bytes before it parses the payload, so the size field says 16 + 17
  // = 33, while the length in front counts the escaped bytes: 45 - 4 = 41.
  EXPECT_EQ(sei[6], 16 + data.size());  // the unescaped size
  // The data starts at 23, after 4 bytes of length, 3 of header, type and size, and the 16 of the
  // UUID; the last byte is the closing 80.
  EXPECT_EQ(std::vector<uint8_t>(sei.begin() + 23, sei.end() - 1), escaped);
  EXPECT_EQ(sei[3], sei.size() - 4);

  // 4000 zero bytes grow past the unescaped limit and still fit.
  const std::vector<uint8_t> zeros(4000, 0);
  ASSERT_EQ(plugin->PusherAddSeiInfoReq(CHeap(zeros), 4000, 1, 0, false), 0);
  sei = SeiOf(*plugin, *proxy, [this](std::shared_ptr<PluginData> d) { Feed(d); }, kT0 + 40000);
  // An 03 follows each pair of zeros except the last, which has the closing 80 behind it: 1999
  // more bytes, so the data takes 5999.
  EXPECT_GT(sei.size(), 4128u);
  const uint32_t len = (uint32_t{sei[0]} << 24) | (sei[1] << 16) | (sei[2] << 8) | sei[3];
  EXPECT_EQ(len + 4, sei.size());
  // Starts behind the length and the two type bytes, since the length is not part of the escaped
  // NAL unit and may hold such zeros. A third byte of 3 is allowed, because it is the escape
  // itself.
  for (size_t i = 6; i + 2 < sei.size(); ++i)
    ASSERT_FALSE(sei[i] == 0 && sei[i + 1] == 0 && sei[i + 2] <= 2) << i;
}

// The numbers after the buffer are its size, the repeat count and the delay in ms, and the flag
// limits the message to key frames. A message that cannot go with the current frame yet stays
// queued for a later one.
TEST_F(BoltPusherPluginTest, SeiRepeatDelayAndKeyOnly) {
  Publishing();
  Feed(Video(kPacketVideoKeyFrame, kT0));
  int64_t pts = kT0;
  // Sends one more frame, 40 ms after the last, and tells whether it carried SEI.
  auto next = [&](uint32_t type) {
    pts += 40000;
    Feed(Video(type, pts));
    return !proxy->Sent().back().sei.empty();
  };
  // Repeat 2, no delay: two frames carry it, the first use is reported once.
  ASSERT_EQ(plugin->PusherAddSeiInfoReq(CHeap({1, 2, 3}), 3, 2, 0, false), 0);
  EXPECT_TRUE(next(kPacketVideoFrame));
  EXPECT_TRUE(next(kPacketVideoFrame));
  EXPECT_FALSE(next(kPacketVideoFrame));
  EXPECT_EQ(h.Count(kSeiMessageSent), 1);
  // Delay 500 ms.
  ASSERT_EQ(plugin->PusherAddSeiInfoReq(CHeap({1, 2, 3}), 3, 1, 500, false), 0);
  EXPECT_FALSE(next(kPacketVideoFrame));
  // The delay runs on the plugin's clock. The 40 ms steps in the frames' own times do not shorten
  // it.
  fake->AdvanceMs(500);
  EXPECT_TRUE(next(kPacketVideoFrame));
  // Key frames only.
  ASSERT_EQ(plugin->PusherAddSeiInfoReq(CHeap({1, 2, 3}), 3, 1, 0, true), 0);
  EXPECT_FALSE(next(kPacketVideoFrame));
  EXPECT_TRUE(next(kPacketVideoKeyFrame));
  // One report for each of the three messages, the repeated one included.
  EXPECT_EQ(h.Count(kSeiMessageSent), 3);
}

// The loss rate is lost * 100 / sent in whole percent, rounded down: 3 of 200 is 1.5 and gives 1.
// With nothing sent it is 0 and not a division by zero. In the last case the product exceeds 32
// bits, so the sum needs a wider type to reach 100.
TEST_F(BoltPusherPluginTest, NetworkStatistics) {
  struct Case {
    uint32_t sent, lost, rate;
  } cases[] = {{0, 0, 0}, {200, 3, 1}, {100, 50, 50}, {4000000000u, 4000000000u, 100}};
  Publishing();
  for (const Case& c : cases) {
    mirel::NetStats s;
    s.video_bitrate = 1234567;
    s.rtt_ms = 42;
    s.sender_delay_ms = 7;
    mirel::VideoStreamStats v;
    v.sent_packets = c.sent;
    v.lost_packets = c.lost;
    v.send_bitrate = 900000;
    v.rbs = 12000;
    v.fps = 101;
    v.encoder_delay_ms = 11;
    // The second, default stream must not change the results, which are those of the first.
    s.video_streams = {v, mirel::VideoStreamStats{}};
    mirel::AudioStreamStats a;
    a.sent_packets = c.sent;
    a.lost_packets = c.lost;
    a.send_bitrate = 64000;
    a.rbs = 3000;
    s.audio_streams = {a};
    // The second argument is a delay in ms of its own. It comes back as the first latency value
    // and is part of the total: 5 + 11 + 7 = 23.
    plugin->OnGetNetworkStats(s, 5);
    EXPECT_EQ(ctx().video_loss_rate.load(), c.rate);
    EXPECT_EQ(ctx().audio_loss_rate.load(), c.rate);
  }
  uint32_t l[4];
  plugin->GetVideoLatencyInfo(&l[0], &l[1], &l[2], &l[3]);
  EXPECT_EQ(l[0], 5u);
  EXPECT_EQ(l[1], 11u);
  EXPECT_EQ(l[2], 7u);
  EXPECT_EQ(l[3], 23u);
  BoltPusherStatistics st = plugin->GetStatistics();
  EXPECT_EQ(st.rtt_ms, 42);
  // Bitrates are divided by 1000 and rounded down, so 1234567 reads 1234. The two resend values
  // are passed on unscaled.
  EXPECT_EQ(st.latest_video_bitrate, 1234);
  EXPECT_EQ(st.video_send_fps, 25);  // 101 >> 2
  EXPECT_EQ(st.video_send_bitrate, 900);
  EXPECT_EQ(st.audio_send_bitrate, 64);
  EXPECT_EQ(st.video_resend_bitrate, 12000);
  EXPECT_EQ(st.audio_resend_bitrate, 3000);
  EXPECT_EQ(st.video_loss_rate, 100.0f);
}

// The history takes one value for each second of frames, the reported rate divided by 4, so 12
// gives 3 and 20 gives 5. Zeros are kept, and only the ten latest values stay.
TEST_F(BoltPusherPluginTest, UploadFrameRateHistory) {
  Publishing();
  EXPECT_EQ(plugin->GetVideoUploadFpsHistory(), "[]");
  mirel::NetStats s;
  s.video_streams.resize(1);
  int64_t pts = kT0;
  auto frame_with_fps = [&](uint16_t fps) {
    s.video_streams[0].fps = fps;
    plugin->OnGetNetworkStats(s, 0);
    pts += 40000;
    // The first frame must be a key frame, since others would be dropped while the stream waits
    // for one. The clock then moves a full second, so that the next frame records a value.
    Feed(Video(pts == kT0 + 40000 ? kPacketVideoKeyFrame : kPacketVideoFrame, pts));
    fake->AdvanceMs(1000);
  };
  frame_with_fps(0);  // records the time only
  frame_with_fps(12);
  frame_with_fps(0);
  frame_with_fps(20);
  EXPECT_EQ(plugin->GetVideoUploadFpsHistory(), "[3,0,5]");
  // Adds the values 0 to 11; with room for ten, the earlier values and then 0 and 1 fall out.
  for (int i = 0; i < 12; ++i) frame_with_fps(static_cast<uint16_t>(4 * i));
  EXPECT_EQ(plugin->GetVideoUploadFpsHistory(), "[2,3,4,5,6,7,8,9,10,11]");
}

TEST_F(BoltPusherPluginTest, BitrateUpdateGoesToTheEngine) {
  Publishing();
  plugin->OnBitrateUpdate(800000);
  EXPECT_EQ(plugin->GetBandWidth(), 800000);
  std::lock_guard<std::mutex> lock(h.mutex);
  ASSERT_EQ(h.other_messages.size(), 1u);
  EXPECT_EQ(h.other_messages[0], kPluginMsgBoltQosBitrateUpdate);
}

TEST_F(BoltPusherPluginTest, UrlsInLogsAreRedacted) {
  LogCapture logs;
  ASSERT_EQ(Init(Request(10, 1000)), 0);
  // A URL given to the start replaces the one from init, whereas the empty string used elsewhere
  // keeps it. Two failures follow, so that both an immediate attempt and one after a wait write
  // their log lines.
  ASSERT_EQ(plugin->PusherStartReq("bolt://127.0.0.1/live/streamkey42?auth_key=1-0-0-SECRET"), 0);
  plugin->OnPublishFailed(-1);
  Drain();
  plugin->OnPublishFailed(-1);
  Drain();
  // These two lines are the ones that print the URL. Finding them shows that the search below had
  // something to look through.
  EXPECT_TRUE(logs.Contains("change pusher url="));
  EXPECT_TRUE(logs.Contains("===== to connect "));
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("streamkey42"), std::string::npos) << line;
  }
}

// Stop and uninit end the wait between two attempts at once, measured on the
// test's own clock, and no attempt follows.
TEST_F(BoltPusherPluginTest, StopAndUninitEndTheWaitBetweenAttempts) {
  for (bool uninit : {false, true}) {
    SCOPED_TRACE(uninit ? "uninit" : "stop");
    // A real clock is needed because the wait must actually block; fake is null from here on.
    Make(NewRealPublishClock());
    Publishing(Request(10, 3000));
    plugin->OnConnectionLost(24);
    Drain();  // first attempt, at once
    plugin->OnConnectionLost(24);  // second attempt waits 3000 ms
    // Gives the queue time to enter the 3000 ms wait, so that the request really has something to
    // interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The stop's work: this thread's, and the plugin's queue's, where the
    // wait between attempts ends.
    const test_support::OwnTimeStopwatch watch(test_support::ThreadsNamed("BoltPusher11_tid"));
    // This thread and the queue's. With fewer, the queue's thread was not found and the time below
    // would leave out its work.
    ASSERT_GE(watch.Threads().size(), 2u);
    if (uninit)
      EXPECT_EQ(plugin->PusherUninitReq(), 0);
    else
      EXPECT_EQ(plugin->PusherStopReq(), 0);
    Drain();  // the queue is free again
    EXPECT_LT(watch.UnexcusedMs(), 200) << watch.Text();
    // The start and the first attempt. The interrupted wait must end without the publish it was
    // leading up to.
    EXPECT_EQ(proxy->Publishes().size(), 2u);
    // A late loss or publish result changes nothing.
    plugin->OnConnectionLost(24);
    plugin->OnConnectSuccess("late");
    Drain();
    EXPECT_EQ(proxy->Publishes().size(), 2u);
    EXPECT_FALSE(plugin->publishing());
    EXPECT_EQ(ctx().tries.load(), 0);
    // Only a stop can be followed directly by a start; after an uninit the plugin would need a new
    // init first.
    if (!uninit) {
      // A new start begins a fresh sequence.
      h.ClearEvents();
      ASSERT_EQ(plugin->PusherStartReq(""), 0);
      plugin->OnConnectSuccess("t");
      EXPECT_EQ(h.Codes(), std::vector<uint64_t>{kPushStarted});
    }
    plugin->CommonUninit();
  }
  plugin.reset();
}

// A clock whose waits block until woken (10 s at most) and that tells when
// one has begun.
class HoldingClock : public PublishClock {
 public:
  // Each call moves the time on by 1 µs, so times never repeat, and the budget of a sequence is
  // far out of reach.
  int64_t NowUs() override { return now_us_.fetch_add(1); }
  // Ignores the requested time. Returns true when woken and false when the 10 s limit ended the
  // wait, a limit that keeps a missed wake from hanging the test for ever.
  bool WaitMs(int64_t) override {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return woken_; });
    waiting_ = false;
    return woken_;
  }
  // The wake stays set until ResetWake, so a wait that begins after it returns at once and cannot
  // miss it.
  void Wake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }
  void ResetWake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = false;
  }
  // The flag is set under the same mutex, so a wait that began before this call is seen too.
  // Returns false if none begins within 10 s.
  bool WaitUntilWaiting() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_; });
  }

 private:
  std::atomic<int64_t> now_us_{kT0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool waiting_ = false;
};

// An application reconnect with tries left waits between attempts on its
// caller's thread (the engine queue). The stop's caller signals first: the
// wait ends at once, a reconnect requested after the signal makes no
// attempt, and the stop and a new start run as usual.
TEST_F(BoltPusherPluginTest, AbortReconnectEndsTheWaitAndLaterReconnects) {
  auto holding = std::make_shared<HoldingClock>();
  Make(holding);
  Publishing(Request(10, 3000));
  plugin->OnConnectionLost(24);
  Drain();  // the first attempt goes at once
  ASSERT_EQ(proxy->Publishes().size(), 2u);
  // Not atomic: the other thread writes it, and it is read only after the join.
  int32_t result = -1;
  std::atomic<pid_t> engine_queue_tid{0};
  std::thread engine_queue([&] {
    // Stored before the request is made, so it is certain to be set once WaitUntilWaiting has seen
    // the wait begin.
    engine_queue_tid = static_cast<pid_t>(gettid());
    result = plugin->PusherReconnectReq(kUrl);
  });
  ASSERT_TRUE(holding->WaitUntilWaiting());
  // The abort's work: this thread's, and the engine queue's, whose wait
  // ends (that thread has ended when the stopwatch is read, so what it
  // waited to wake up goes unexcused).
  const test_support::OwnTimeStopwatch watch({engine_queue_tid.load()});
  plugin->AbortReconnect();
  engine_queue.join();
  EXPECT_LT(watch.UnexcusedMs(), 200) << watch.Text();
  // An attempt ended by the abort is no error for its caller: it gets 0, and the publish count
  // shows that nothing was sent.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(proxy->Publishes().size(), 2u);
  // Queued behind the wait, before the stop: no attempt.
  EXPECT_EQ(plugin->PusherReconnectReq(kUrl), 0);
  // A loss reported by the network after the abort is held back in the same way as a request.
  plugin->OnConnectionLost(24);
  Drain();
  EXPECT_EQ(proxy->Publishes().size(), 2u);
  EXPECT_EQ(plugin->PusherStopReq(), 0);
  EXPECT_FALSE(plugin->publishing());
  h.ClearEvents();
  ASSERT_EQ(plugin->PusherStartReq(""), 0);
  // The first start, the attempt at the first loss and this start. The abort holds back reconnects
  // but not a new start.
  EXPECT_EQ(proxy->Publishes().size(), 3u);
  plugin->OnConnectSuccess("t");
  EXPECT_EQ(h.Codes(), std::vector<uint64_t>{kPushStarted});
}

// The delay is the clock's time minus the packet's capture time, in µs: 100000 - 30000 = 70000 for
// audio and 100000 - 40000 = 60000 for video. The audio counts although it was dropped while
// waiting for the key frame. After the stop both read 0.
TEST_F(BoltPusherPluginTest, CaptureDelaysOnlyWhilePublishing) {
  Publishing();
  fake->AdvanceMs(100);
  Feed(Audio(kT0 + 30000));
  Feed(Video(kPacketVideoKeyFrame, kT0 + 40000));
  EXPECT_EQ(plugin->GetAudioCaptureToUploadDelay(), 70000);
  EXPECT_EQ(plugin->GetVideoCaptureToUploadDelay(), 60000);
  plugin->PusherStopReq();
  EXPECT_EQ(plugin->GetAudioCaptureToUploadDelay(), 0);
  EXPECT_EQ(plugin->GetVideoCaptureToUploadDelay(), 0);
}

}  // namespace
}  // namespace avcore

namespace avcore {
namespace {

// Frames on the queue, network callbacks and engine getters at once.
TEST_F(BoltPusherPluginTest, CallbacksAndGettersWhileFramesFlow) {
  Publishing(Request(1000000, 1000));
  std::atomic<bool> done{false};
  std::thread network([&] {
    mirel::NetStats s;
    s.video_streams.resize(1);
    s.audio_streams.resize(1);
    for (int i = 0; !done; ++i) {
      s.video_streams[0].fps = static_cast<uint16_t>(i);
      plugin->OnGetNetworkStats(s, i);
      plugin->OnBitrateUpdate(i);
      // Each success and each recovery restarts the wait for a key frame, and the changing id
      // makes GetTraceId read a string that is being replaced.
      if (i % 50 == 0) plugin->OnConnectSuccess("t" + std::to_string(i % 3));
      if (i % 70 == 0) plugin->OnRecoveredConnection();
      std::this_thread::yield();
    }
  });
  std::thread engine([&] {
    uint32_t l[4];
    while (!done) {
      plugin->GetStatistics();
      plugin->GetTraceId();
      plugin->GetVideoUploadFpsHistory();
      plugin->GetVideoLatencyInfo(&l[0], &l[1], &l[2], &l[3]);
      plugin->GetAudioCaptureToUploadDelay();
      // A new buffer for each call, since the plugin takes it over. The bytes 0, 0, 1 also send
      // each message through the escaping.
      plugin->PusherAddSeiInfoReq(CHeap({0, 0, 1}), 3, 1, 0, false);
      std::this_thread::yield();
    }
  });
  int64_t pts = kT0;
  for (int i = 0; i < 300; ++i) {
    pts += 20000;
    fake->AdvanceMs(20);
    // Odd steps are audio and even ones video, with a key frame every 50 steps so that the stream
    // can open again after a restart.
    Feed(i % 2 ? std::shared_ptr<PluginData>(Audio(pts))
               : std::shared_ptr<PluginData>(Video(i % 50 == 0 ? kPacketVideoKeyFrame
                                                               : kPacketVideoFrame,
                                                   pts)));
  }
  // Must come before the joins, because both threads loop until they see it.
  done = true;
  network.join();
  engine.join();
  EXPECT_GT(proxy->Sent().size(), 0u);
}

}  // namespace
}  // namespace avcore
