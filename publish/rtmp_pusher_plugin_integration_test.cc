// Plugin 12 publishing to nginx at real-time pace, reconnecting, and giving up
// at once on StopWorking.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/plugin_interface.h"
#include "foundation/utils/time_now.h"
#include "publish/rtmp_pusher_plugin.h"
#include "publish/testing/fake_rtmp_server.h"
#include "publish/testing/flv_reader.h"
#include "publish/testing/log_capture.h"
#include "publish/testing/media_fixture.h"
#include "publish/testing/plugin_harness.h"
#include "publish/testing/probe.h"
#include "publish/testing/rtmp_server_helper.h"

namespace avcore {
namespace {

using testing::Fixture;
using testing::FixtureKind;
using testing::PluginHarness;
using testing::RtmpServerHelper;

// Runs the publisher plugin against a real nginx or a scripted loopback server and checks both
// what it reports and what arrives. Load reads a media fixture, PacedFeeder posts its packets to
// the plugin's task queue in wall-clock time, and the harness h_ collects event codes and key
// frame requests. Tests that check the delivered stream stop the server first, then compare
// nginx's recordings with the fixture. The stop tests instead run Reconnect or a lost connection
// into a long wait and measure how fast StopWorking, Reset and Uninit return. Those durations use
// the steady clock, while packet stamps come from TimeNowUs.
int64_t MonoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PusherInitReq Request(int tries, int interval) {
  PusherInitReq r;
  r.send_timeout_ms = 3000;
  r.connect_retry_count = tries;
  r.connect_retry_interval_ms = interval;
  r.pts_max_diff = 300;
  r.publisher_values[0] = 10;
  r.publisher_values[1] = 200;
  r.publisher_values[2] = 30;
  r.publisher_values[3] = 30;
  r.monitor_value = 1;
  return r;
}

// What the plugin will pass on of a fixture: audio before the first key frame
// is dropped by design.
Fixture Accepted(const Fixture& fx) {
  // The totals are rebuilt along with the list, so entry i of video_sizes and of video_dts_ms
  // belongs to the same frame.
  Fixture out;
  bool key_seen = false;
  for (const auto& item : fx.items) {
    if (item.video && item.packet->frame_type == kPacketVideoKeyFrame) key_seen = true;
    // Audio configuration packets pass even before the key frame. Video is not filtered here, so
    // the result fits the plugin's own gate when the fixture's video starts with a key frame.
    if (!item.video && item.packet->frame_type == kPacketAudioFrame && !key_seen) continue;
    out.items.push_back(item);
    if (item.video) {
      out.video_frames++;
      out.video_sizes.push_back(item.packet->size);
      out.video_dts_ms.push_back(item.dts_us / 1000);
      out.video_bytes += item.packet->size;
    } else if (item.packet->frame_type == kPacketAudioFrame) {
      out.audio_frames++;
      out.audio_dts_ms.push_back(item.dts_us / 1000);
    }
  }
  out.duration_s = fx.duration_s;
  return out;
}

// Posts fixture packets as data tasks at real-time pace, with raw time stamps
// of the wall clock.
class PacedFeeder {
 public:
  PacedFeeder(std::shared_ptr<RtmpPusherPlugin> plugin, const Fixture& fx)
      : plugin_(std::move(plugin)), fx_(fx) {}
  // Plays the fixture window [from_ms, to_ms) and blocks until its last packet is posted. Time is
  // anchored anew at each call: in Run(2500, 5500) a packet with dts 2540 ms is due 40 ms after
  // the call.
  void Run(int64_t from_ms, int64_t to_ms) {
    const int64_t start_us = TimeNowUs();
    for (const auto& item : fx_.items) {
      int64_t at_ms = std::max<int64_t>(item.dts_us / 1000, 0);
      // The end is exclusive, so a packet at exactly 2500 ms goes out once when Run(0, 2500) is
      // followed by Run(2500, 5500).
      if (at_ms < from_ms || at_ms >= to_ms) continue;
      // A packet is never handed over before its capture time: the plugin
      // measures its first-frame delay from it.
      const int64_t due_us = start_us + (std::max<int64_t>(item.dts_us, 0) - from_ms * 1000);
      // The clock is read again after each sleep, so a wake-up that is early by TimeNowUs() leads
      // to another sleep.
      for (int64_t now = TimeNowUs(); now < due_us; now = TimeNowUs())
        std::this_thread::sleep_for(std::chrono::microseconds(due_us - now));
      // The stamp is rewritten below and the same fixture may be fed again, so the work is done on
      // a clone.
      auto p = testing::ClonePacket(item.packet);
      // A negative dts keeps its offset here although its due time was clamped: at -21 ms the
      // packet is posted at once but stamped 21 ms before the start.
      if (p->frame_type != kPacketAudioConfig) p->pts = start_us + (item.dts_us - from_ms * 1000);
      else p->pts = start_us;
      auto task = std::make_shared<DataCoreTask>(RTC_FROM_HERE, plugin_, p, nullptr);
      plugin_->GetTaskQueue()->PostTask(task);
    }
  }

 private:
  std::shared_ptr<RtmpPusherPlugin> plugin_;
  // Held by reference, so the fixture must outlive the feeder.
  const Fixture& fx_;
};

class PluginIntegrationTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a missing peer program shows up
  // as one clear message.
  void SetUp() override {
    std::string missing = testing::MissingPeers();
    ASSERT_TRUE(missing.empty()) << missing;
    dir_ = testing::MakeTempDir("lumen_plugin_");
  }
  void TearDown() override {
    // After a failure the directory stays, with the recordings and logs needed to find the cause.
    if (!HasFailure()) testing::RemoveTempDir(dir_);
  }
  std::shared_ptr<RtmpPusherPlugin> MakePlugin(PusherInitReq req) {
    auto plugin = std::make_shared<RtmpPusherPlugin>(&h_.core, 12, "FMLE/3.0");
    h_.Attach(plugin);
    // EXPECT and not ASSERT, since gtest's ASSERT macros cannot be used in a function that returns
    // a value.
    EXPECT_EQ(plugin->Init(req), 0);
    return plugin;
  }
  Fixture Load(int seconds) {
    std::string err;
    // Static, so one directory serves the fixtures of all tests in the process.
    static testing::TempDir fx_dir("lumen_plugin_fx_");
    std::string path = testing::MakeFixtureFile(FixtureKind::kH264Baseline, seconds, fx_dir.path(), &err);
    Fixture fx;
    EXPECT_FALSE(path.empty()) << err;
    EXPECT_TRUE(testing::ReadFixture(path, 0, &fx, &err)) << err;
    return fx;
  }

  std::string dir_;
  PluginHarness h_;
};

TEST_F(PluginIntegrationTest, RealTimePublishToNginx) {
  RtmpServerHelper server(dir_);
  ASSERT_TRUE(server.ok()) << server.error();
  Fixture fx = Load(8);
  auto plugin = MakePlugin(Request(3, 1000));
  ASSERT_EQ(plugin->Start(server.url() + "/s"), 0);
  PacedFeeder(plugin, fx).Run(0, 100000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Bytes to bits per second: 1,000,000 bytes over 8 s give 1,000,000 bit/s.
  const double mean = fx.video_bytes * 8.0 / fx.duration_s;
  // The window is the last 4,000,000 µs, about half of the fixture, so its rate may differ from
  // the overall mean; hence the 20 % tolerance.
  const int32_t rate = plugin->GetLatestVideoBitRate(4000000);
  EXPECT_NEAR(rate, mean, mean * 0.2);
  EXPECT_EQ(plugin->Reset(), 0);
  EXPECT_EQ(plugin->Uninit(), 0);
  auto codes = h_.Codes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[0], 0xF0030901u);
  bool first_frame = false;
  for (auto& e : h_.Events()) {
    if (e.code != 0xF0030908u) continue;
    // Without this flag the loop would also pass when the event is missing.
    first_frame = true;
    EXPECT_LE(e.p[0], 1000u);
    EXPECT_LE(e.p[1], 1000u);
  }
  EXPECT_TRUE(first_frame);
  // One request belongs to Start; a second would point to a reconnect.
  EXPECT_EQ(h_.encoder->key_requests.load(), 1);
  server.Stop();
  auto recs = testing::ListRecordings(server.record_dir());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(testing::CheckRecording(recs[0], Accepted(fx)), "");
}

TEST_F(PluginIntegrationTest, NginxRestartReconnects) {
  RtmpServerHelper server(dir_);
  ASSERT_TRUE(server.ok()) << server.error();
  Fixture fx = Load(10);
  auto plugin = MakePlugin(Request(15, 1000));
  ASSERT_EQ(plugin->Start(server.url() + "/s"), 0);
  PacedFeeder feeder(plugin, fx);
  feeder.Run(0, 2500);
  server.Stop();
  // Packets keep coming during the outage of about 3 s, well inside the retry budget of 15 x 1000
  // ms.
  feeder.Run(2500, 5500);
  ASSERT_TRUE(server.Restart()) << server.error();
  feeder.Run(5500, 10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(plugin->Reset(), 0);
  EXPECT_EQ(plugin->Uninit(), 0);
  auto codes = h_.Codes();
  std::vector<uint64_t> reconnect;
  for (auto c : codes)
    if (c == 0xF003090A || c == 0xF0030905 || c == 0xF0030906) reconnect.push_back(c);
  // Connection lost, reconnecting, reconnected, each once and in this order; giving up would end
  // in 0x30020906 instead.
  EXPECT_EQ(reconnect, (std::vector<uint64_t>{0xF003090A, 0xF0030905, 0xF0030906}));
  // One request for Start and one for the reconnect, as the new stream has to open with a key
  // frame.
  EXPECT_EQ(h_.encoder->key_requests.load(), 2);
  server.Stop();
  auto recs = testing::ListRecordings(server.record_dir());
  ASSERT_EQ(recs.size(), 2u);
  const testing::ProbedRecording after = testing::ProbeRecording(recs[1]);
  const auto& vp = after.video.packets;
  ASSERT_FALSE(vp.empty());
  EXPECT_TRUE(vp[0].key);
  // From its first key frame on, the fixture's frames follow without a gap:
  // the decoder would conceal a lost frame silently.
  std::vector<bool> fx_key;
  for (const auto& item : fx.items)
    if (item.video) fx_key.push_back(item.packet->frame_type == kPacketVideoKeyFrame);
  // Finds where the second recording starts, as the first fixture key frame of the same size. If
  // that is frame 180, recorded frame 1 is then compared with fixture frame 181, and so on.
  size_t at = 0;
  while (at < fx.video_sizes.size() && !(fx_key[at] && fx.video_sizes[at] == vp[0].size)) ++at;
  ASSERT_LT(at, fx.video_sizes.size());
  for (size_t i = 0; i < vp.size() && at + i < fx.video_sizes.size(); ++i)
    ASSERT_EQ(vp[i].size, fx.video_sizes[at + i]) << "frame " << i;
  EXPECT_EQ(after.audio.codec, "aac");
  EXPECT_EQ(testing::CheckDecoding(after), "");
}

TEST_F(PluginIntegrationTest, ServerStaysDownThenNoMoreAttempts) {
  int port;
  {
    RtmpServerHelper server(dir_);
    ASSERT_TRUE(server.ok()) << server.error();
    // Kept so that the fake server below can listen where nginx was; any further attempt would
    // land there.
    port = server.port();
    Fixture fx = Load(4);
    auto plugin = MakePlugin(Request(3, 1000));
    ASSERT_EQ(plugin->Start(server.url() + "/s"), 0);
    PacedFeeder feeder(plugin, fx);
    feeder.Run(0, 1000);
    server.Stop();
    feeder.Run(1000, 4000);
    // Waits up to 100 x 50 ms = 5 s for the event that reports giving up.
    for (int i = 0; i < 100 && !h_.Count(0x30020906); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(h_.Count(0x30020906), 1);
    testing::FakeRtmpServer::Options opts;
    opts.port = port;
    testing::FakeRtmpServer late(nullptr, opts);
    ASSERT_TRUE(late.ok());
    PacedFeeder(plugin, fx).Run(0, 3000);
    EXPECT_EQ(late.connections(), 0);
    plugin->StopWorking();
    EXPECT_EQ(plugin->Reset(), 0);
    EXPECT_EQ(plugin->Uninit(), 0);
  }
}

TEST_F(PluginIntegrationTest, StreamKeysNeverReachTheLogs) {
  RtmpServerHelper server(dir_);
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string base = "rtmp://127.0.0.1:" + std::to_string(server.port());
  const std::string urls[] = {base + "/live/keyname123?auth_key=0-0-0-SECRETVALUE",
                              base + "/live?auth_key=0-0-0-SECRETVALUE/keyname123"};
  rtc::LogMessage::LogToDebug(rtc::LS_SENSITIVE);
  testing::LogCapture log;
  std::string err_path = dir_ + "/stderr.txt";
  // Flushed before the switch, so that earlier buffered output does not land in the file.
  fflush(stderr);
  int saved = dup(2);
  int err_fd = open(err_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  dup2(err_fd, 2);
  Fixture fx = Load(4);
  auto plugin = MakePlugin(Request(3, 1000));
  // Results are collected and checked later: an ASSERT in this stretch would return with
  // descriptor 2 still redirected.
  std::vector<int32_t> results;
  for (const auto& url : urls) {
    results.push_back(plugin->Start(url));
    PacedFeeder(plugin, fx).Run(0, 300);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    plugin->Reset();
  }
  plugin->Uninit();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(err_fd);
  rtc::LogMessage::LogToDebug(rtc::LS_INFO);
  EXPECT_EQ(results, (std::vector<int32_t>{0, 0}));
  auto lines = log.lines();
  // Proves that the capture worked, as the searches below would also pass on an empty log.
  EXPECT_GT(lines.size(), 10u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("SECRETVALUE"), std::string::npos) << line;
    EXPECT_EQ(line.find("keyname123"), std::string::npos) << line;
  }
  std::string err = testing::RunCommand("cat '" + err_path + "'");
  EXPECT_EQ(err.find("SECRETVALUE"), std::string::npos);
  EXPECT_EQ(err.find("keyname123"), std::string::npos);
  server.Stop();
  std::string nginx_log = testing::RunCommand("cat '" + server.dir() + "/error.log'");
  // The server did receive the key, so its absence from the plugin's output is not due to a key
  // that was never sent.
  EXPECT_NE(nginx_log.find("auth_key=0-0-0-SECRETVALUE"), std::string::npos);
}

// StopWorking on the caller's thread ends a reconnect at once.
class StopWorkingIntegrationTest : public PluginIntegrationTest {
 protected:
  // Passing an invalid future means that no call is in flight. wait_for leaves the result in
  // place, so the caller can still get() it.
  void ExpectQuickStop(std::shared_ptr<RtmpPusherPlugin> plugin, std::future<int32_t>& pending) {
    const int64_t t0 = MonoMs();
    EXPECT_EQ(plugin->StopWorking(), 0);
    EXPECT_LT(MonoMs() - t0, 200);
    if (pending.valid()) {
      EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::ready);
    }
    const int64_t t1 = MonoMs();
    // The result is not checked: two of the callers never call Start, and Reset is refused then.
    plugin->Reset();
    EXPECT_LT(MonoMs() - t1, 1000);
    const int64_t t2 = MonoMs();
    plugin->Uninit();
    EXPECT_LT(MonoMs() - t2, 1000);
  }
};

TEST_F(StopWorkingIntegrationTest, DuringReconnectWaits) {
  auto server = std::make_unique<testing::FakeRtmpServer>([](testing::FakeSession& s) {
    if (s.Handshake() && s.StandardPublish()) s.Drain(20000);
  });
  // 15 tries at 2000 ms would keep the reconnect going far beyond this test, so a quick end must
  // come from StopWorking.
  auto plugin = MakePlugin(Request(15, 2000));
  ASSERT_EQ(plugin->Start(server->url()), 0);
  server.reset();  // nginx down
  Fixture fx = Load(4);
  PacedFeeder(plugin, fx).Run(0, 600);  // a send fails, the reconnect starts
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::future<int32_t> none;
  ExpectQuickStop(plugin, none);
}

TEST_F(StopWorkingIntegrationTest, DuringAHungConnect) {
  testing::FakeRtmpServer::Options opts;
  opts.accept = false;
  opts.backlog = 0;
  testing::FakeRtmpServer server(nullptr, opts);
  // These connections fill the accept queue, which nobody empties, so that the plugin's own
  // connect gets no answer and hangs.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, or this loop itself could hang in connect once the queue is full.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  auto plugin = MakePlugin(Request(3, 1));
  auto pending = std::async(std::launch::async, [&] { return plugin->Reconnect(server.url()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the 1 s wait, connecting
  ExpectQuickStop(plugin, pending);
  EXPECT_EQ(pending.get(), -1);
  for (int fd : fillers) close(fd);
}

TEST_F(StopWorkingIntegrationTest, DuringASlowLookup) {
  rtmp::SetResolverHook([](const std::string&, sockaddr_storage*, socklen_t*) {
    // Much longer than the limits in ExpectQuickStop, so the test fails if stopping has to wait
    // for the lookup.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    return -1;
  });
  auto plugin = MakePlugin(Request(3, 1));
  auto pending = std::async(std::launch::async, [&] { return plugin->Reconnect("rtmp://slow.test/live/s"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  ExpectQuickStop(plugin, pending);
  EXPECT_EQ(pending.get(), -1);
  // The hook is global and would otherwise serve later tests too.
  rtmp::SetResolverHook(nullptr);
}

}  // namespace
}  // namespace avcore
