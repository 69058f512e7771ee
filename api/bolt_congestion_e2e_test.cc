// The real-time path's bitrate control on a shaped link, from the public
// interface: 368x640 at 25 fps with the encoder's maximum at 2000 kbit/s,
// pushed to the in-process test server whose uplink has 40 ms delay and 1 %
// loss at a rate the test sets (or, in the namespace run, a kernel rate
// limit between two network namespaces).
//
// Where the figures come from: the controller's target is the twcc_bwe field
// (kbit/s) of the QoS engine's "zidu_status [twcc_bwe:" lines; GetBandWidth
// is what the engine's bitrate monitor reads every second ("boltBandWidth"
// of its "bolt bitrate_info:" line); the encoder's configured bitrate is its
// "Encoder set bitrate" line; media at the server is its RT_STATS lines.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/log_capture.h"
#include "api/testing/realtime_figures.h"
#include "api/testing/push_e2e_support.h"
#include "foundation/rtc_base/logging.h"
#include "platform/camera/camera.h"
#include "testing/command.h"
#include "testing/recording_check.h"
#include "tools/rt-test-server/server.h"

namespace {

using api_testing::E2eClock;
using api_testing::NumberAfter;
using api_testing::ShapedUplink;
using api_testing::RealTimeServer;
using api_testing::SecondsBetween;
using avcore::testing::CheckDecoding;
using avcore::testing::ProbedRecording;
using avcore::testing::ProbeRecording;
using avcore::testing::RunCommand;
using avcore::testing::ShellQuoted;

// A value seen at a time, in seconds since the push started.
struct Sample {
  double t = 0;
  double value = 0;
};

// The log lines the figures come from, with the times they were logged.
// Takes DEBUG and above only, so the hot paths' VERBOSE lines stay unmade.
class FigureTap {
 public:
  FigureTap() {
    log_.SetObserver([this](const api_testing::LogEntry& e) { Take(e.text); });
  }
  ~FigureTap() { log_.SetObserver(nullptr); }
  void Start(E2eClock::time_point origin) {
    std::lock_guard<std::mutex> lock(mu_);
    origin_ = origin;
    started_ = true;
  }
  std::vector<Sample> Target() const { return Get(0); }        // kbit/s
  std::vector<Sample> Bandwidth() const { return Get(1); }     // bit/s
  std::vector<Sample> EncoderRate() const { return Get(2); }   // bit/s

 private:
  void Take(const std::string& line) {
    // A stream-form line reaches both of the capture's sinks: take it once.
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (line == last_line_) return;
      last_line_ = line;
    }
    double v = 0;
    int series = -1;
    if (NumberAfter(line, "zidu_status [twcc_bwe:", &v)) {
      series = 0;
    } else if (line.find("bolt bitrate_info:") != std::string::npos &&
               NumberAfter(line, "boltBandWidth ", &v)) {
      series = 1;
    } else if (NumberAfter(line, "Encoder set bitrate ", &v)) {
      series = 2;
    }
    if (series < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return;
    data_[series].push_back({SecondsBetween(origin_, E2eClock::now()), v});
  }
  std::vector<Sample> Get(int series) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = data_.find(series);
    return it == data_.end() ? std::vector<Sample>() : it->second;
  }

  mutable std::mutex mu_;
  bool started_ = false;
  std::string last_line_;
  E2eClock::time_point origin_;
  std::map<int, std::vector<Sample>> data_;
  api_testing::LogCapture log_{rtc::LS_DEBUG};
};

// RT_STATS lines of the server, by the time they arrived.
class ServerStatsTap {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      if (line.rfind("RT_STATS", 0) != 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back({E2eClock::now(), line});
    };
  }
  // Per stats tick (the server's t_ms) whose lines arrived in [from, to):
  // the video and the audio kbps.
  struct Tick {
    double t_ms = 0;
    double video_kbps = 0;
    double audio_kbps = 0;
  };
  std::vector<Tick> Ticks(E2eClock::time_point from, E2eClock::time_point to) const {
    std::map<double, Tick> ticks;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [at, line] : lines_) {
      if (at < from || at >= to) continue;
      double t_ms = 0, kbps = 0;
      if (!NumberAfter(line, "t_ms=", &t_ms) || !NumberAfter(line, " kbps=", &kbps)) continue;
      Tick& tick = ticks[t_ms];
      tick.t_ms = t_ms;
      (line.find("kind=video") != std::string::npos ? tick.video_kbps : tick.audio_kbps) += kbps;
    }
    std::vector<Tick> out;
    for (const auto& [t, tick] : ticks) out.push_back(tick);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<E2eClock::time_point, std::string>> lines_;
};

// The value in force at `t`: the last sample at or before it.
bool InForce(const std::vector<Sample>& s, double t, double* out) {
  bool found = false;
  for (const Sample& x : s) {
    if (x.t > t) break;
    *out = x.value;
    found = true;
  }
  return found;
}

// The mean of the samples logged in [from, to); when none was, the last
// sample before `to`. The target is logged every few seconds only, so a
// sample stands for the time around it. False without any sample before `to`.
bool WindowMean(const std::vector<Sample>& s, double from, double to, double* out) {
  double sum = 0;
  int n = 0;
  for (const Sample& x : s) {
    if (x.t >= from && x.t < to) {
      sum += x.value;
      ++n;
    }
  }
  if (n > 0) {
    *out = sum / n;
    return true;
  }
  return InForce(s, to, out);
}

// The first sample after `t`, when there is one.
bool NextAfter(const std::vector<Sample>& s, double t, double* out) {
  for (const Sample& x : s) {
    if (x.t > t) {
      *out = x.value;
      return true;
    }
  }
  return false;
}

std::string Describe(const std::vector<Sample>& s, double scale = 1) {
  std::ostringstream out;
  for (const Sample& x : s) out << " " << static_cast<int>(x.t * 10) / 10.0 << "s:" << x.value / scale;
  return out.str();
}

// What one run found, for the checks.
struct RunFigures {
  E2eClock::time_point started;
  E2eClock::time_point stopped;
  double push_s = 0;
  std::vector<Sample> target, bandwidth, encoder;
};

class BoltCongestionE2eSerialIntegrationTest : public api_testing::PusherE2eTest {
 protected:
  static constexpr double kRunSeconds = 20;

  void SetUp() override {
    log_engine_events_ = true;
    PusherE2eTest::SetUp();
  }

  // 368x640 at 25 fps (the custom quality mode keeps them), encoder
  // maximum 2000 kbit/s.
  static std::shared_ptr<TovaLivePushConfig> Config() {
    auto config = RealTimeConfig();
    config->setQualityMode(2);
    config->setFps(25);
    config->setTargetVideoBitrate(2000);
    return config;
  }

  // Pushes to `url` for kRunSeconds; `during` runs at each whole second of
  // the push (its argument) on the test's thread. Stops and destroys the
  // pusher.
  RunFigures Push(const std::string& url, const std::function<void(int)>& during = nullptr) {
    RunFigures r;
    StartPreviewWith(Config());
    if (HasFatalFailure()) return r;
    r.started = StartPush(url, 5.0);
    tap_.Start(r.started);
    for (int s = 1; s < kRunSeconds; ++s) {
      std::this_thread::sleep_until(r.started + std::chrono::seconds(s));
      if (during) during(s);
    }
    r.push_s = PushAndStop(r.started, kRunSeconds);
    r.stopped = r.started + std::chrono::duration_cast<E2eClock::duration>(
                                std::chrono::duration<double>(r.push_s));
    r.target = tap_.Target();
    r.bandwidth = tap_.Bandwidth();
    r.encoder = tap_.EncoderRate();
    DestroyPusher();
    std::printf("target kbit/s:%s\nGetBandWidth kbit/s:%s\nencoder kbit/s:%s\n", Describe(r.target).c_str(),
                Describe(r.bandwidth, 1000).c_str(), Describe(r.encoder, 1000).c_str());
    return r;
  }

  // The target moves from its start once feedback arrives and stays in
  // (0, 5,000,000] bit/s; over the last 5 s GetBandWidth stays below it.
  static void CheckTargetAndBandwidth(const RunFigures& r) {
    ASSERT_GE(r.target.size(), 2u) << "fewer than two target lines";
    bool moved = false;
    for (const Sample& s : r.target) {
      EXPECT_GT(s.value, 0) << "target at " << s.t << " s";
      EXPECT_LE(s.value, 5000) << "target at " << s.t << " s";
      moved = moved || s.value != r.target.front().value;
    }
    EXPECT_TRUE(moved) << "the target stayed at " << r.target.front().value << " kbit/s";
    int compared = 0;
    for (const Sample& b : r.bandwidth) {
      if (b.t < r.push_s - 5 || b.t > r.push_s) continue;
      // The target logged last before the reading, or the next one when
      // it rose in between (it is logged every few seconds).
      double target = 0, next = 0;
      ASSERT_TRUE(InForce(r.target, b.t, &target));
      if (NextAfter(r.target, b.t, &next)) target = std::max(target, next);
      // twcc_bwe is whole kbit/s, rounded down.
      EXPECT_LT(b.value, (target + 1) * 1000)
          << "GetBandWidth " << b.value << " bit/s at " << b.t << " s, target " << target << " kbit/s";
      ++compared;
    }
    EXPECT_GE(compared, 3) << "GetBandWidth readings in the last 5 s";
  }

  // Both media reach the server in every stats second of [from, to).
  // Under ThreadSanitizer the first media come seconds late: the first
  // pictures wait in the render queue while the tool handles the software GL
  // driver's (suppressed) races there, and the first encode is slow. So
  // there the seconds count from the first one with both media, and at
  // least five of them are judged.
  static void CheckMediaEverySecond(const ServerStatsTap& stats, E2eClock::time_point from,
                                    E2eClock::time_point to) {
    auto ticks = stats.Ticks(from, to);
    const double seconds = std::chrono::duration<double>(to - from).count();
    EXPECT_GE(ticks.size() + 1, static_cast<size_t>(seconds)) << "RT_STATS seconds";
    if (api_testing::kThreadSanitizerBuild) {
      auto first = std::find_if(ticks.begin(), ticks.end(),
                                [](const auto& tick) { return tick.video_kbps > 0 && tick.audio_kbps > 0; });
      std::printf("media at the server from stats second %d of %zu\n",
                  first == ticks.end() ? -1 : static_cast<int>(first - ticks.begin()) + 1, ticks.size());
      ticks.erase(ticks.begin(), first);
      EXPECT_GE(ticks.size(), 5u) << "stats seconds with media from the first one";
    }
    for (const auto& tick : ticks) {
      EXPECT_GT(tick.video_kbps, 0) << "no video in the second ending at server time " << tick.t_ms << " ms";
      EXPECT_GT(tick.audio_kbps, 0) << "no audio in the second ending at server time " << tick.t_ms << " ms";
    }
  }

  static void PrintServer(const rtts::ServerStats& s) {
    std::printf("server: %llu RTP, %llu transport-wide numbers, %llu feedback packets, %llu NACKs, "
                "%llu PLIs, uplink %llu delivered, %llu lost, %llu dropped at the queue\n",
                static_cast<unsigned long long>(s.rtp_in), static_cast<unsigned long long>(s.twcc_numbers),
                static_cast<unsigned long long>(s.twcc_sent), static_cast<unsigned long long>(s.nack_sent),
                static_cast<unsigned long long>(s.pli_sent), static_cast<unsigned long long>(s.uplink.delivered),
                static_cast<unsigned long long>(s.uplink.dropped_loss),
                static_cast<unsigned long long>(s.uplink.dropped_queue));
  }

  static void CheckOnlyRecording(const std::vector<std::string>& recordings) {
    ASSERT_EQ(recordings.size(), 1u);
    const ProbedRecording p = ProbeRecording(recordings[0]);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.video.codec, "h264");
    EXPECT_EQ(p.video.width, 368);
    EXPECT_EQ(p.video.height, 640);
    EXPECT_EQ(CheckDecoding(p), "");
    api_testing::ExpectNoStall(p);
    api_testing::ExpectSoundThroughout(p);
    std::printf("recording: %lld video frames, %lld audio frames, %.3f s\n",
                static_cast<long long>(p.video.frames), static_cast<long long>(p.audio.frames), p.duration_s);
  }

  // A server whose uplink is shaped to `rate_kbps`, its stats lines tapped.
  rtts::ServerOptions ShapedServer(double rate_kbps) {
    rtts::ServerOptions options;
    options.uplink = ShapedUplink(rate_kbps);
    options.log = server_stats_.Sink();
    return options;
  }

  FigureTap tap_;
  ServerStatsTap server_stats_;
};

TEST_F(BoltCongestionE2eSerialIntegrationTest, SteadyLinkOf1000Kbps) {
  RealTimeServer server(dir_.path(), ShapedServer(1000));
  ASSERT_TRUE(server.ok()) << server.error();
  const RunFigures r = Push(server.Url("t"));
  if (HasFatalFailure()) return;
  server.Stop();
  PrintServer(server.server().Stats());
  EXPECT_GT(server.server().Stats().twcc_sent, 0u) << "no transport-wide feedback";
  CheckTargetAndBandwidth(r);
  CheckMediaEverySecond(server_stats_, r.started + std::chrono::milliseconds(1500), r.stopped);
  CheckOnlyRecording(server.Recordings());
}

// The camera plays noise here. The synthetic pattern codes to about
// 700 kbit/s at 368x640, below the 1000 kbit/s after the step, so the step
// would not touch the stream: with the estimate at the configured maximum
// the controller freezes its padding, nothing loads the link, and it rightly
// sees no change. Noise needs the encoder's whole 2000 kbit/s.
class BoltCongestionStepSerialIntegrationTest : public BoltCongestionE2eSerialIntegrationTest {
 protected:
  void SetUp() override {
    BoltCongestionE2eSerialIntegrationTest::SetUp();
    const std::string path = dir_.path() + "/noise.y4m";
    ASSERT_TRUE(api_testing::WriteNoiseY4m(path, 368, 640, 25));
    plat::CaptureSession::SetY4mSource(path);
  }
  void TearDown() override {
    plat::CaptureSession::SetY4mSource("");
    BoltCongestionE2eSerialIntegrationTest::TearDown();
  }
};

TEST_F(BoltCongestionStepSerialIntegrationTest, StepFrom3000To1000Kbps) {
  RealTimeServer server(dir_.path(), ShapedServer(3000));
  ASSERT_TRUE(server.ok()) << server.error();
  constexpr double kStep = 10;
  const RunFigures r = Push(server.Url("t"), [&](int second) {
    if (second == static_cast<int>(kStep)) server.server().SetShaping(ShapedUplink(1000));
  });
  if (HasFatalFailure()) return;
  server.Stop();
  PrintServer(server.server().Stats());

  double before = 0, after = 0;
  ASSERT_TRUE(WindowMean(r.target, kStep - 5, kStep, &before)) << "no target before the step";
  ASSERT_TRUE(WindowMean(r.target, r.push_s - 5, r.push_s + 1, &after));
  std::printf("target mean: %.0f kbit/s in the 5 s before the step, %.0f kbit/s in the last 5 s\n", before,
              after);
  EXPECT_LT(after, before);
  // The encoder's bitrate follows GetBandWidth: lower at the end than at the step.
  double at_step = Config()->initialVideoBitrate() * 1000.0, at_end = at_step;
  InForce(r.encoder, kStep, &at_step);
  InForce(r.encoder, r.push_s, &at_end);
  std::printf("encoder bitrate: %.0f kbit/s at the step, %.0f kbit/s at the end\n", at_step / 1000,
              at_end / 1000);
  EXPECT_LT(at_end, at_step);
  CheckMediaEverySecond(server_stats_, r.started + std::chrono::seconds(static_cast<int>(kStep)) +
                                           std::chrono::milliseconds(500),
                        r.stopped);
}

// ---------------------------------------------------------------------------
// The steady run between two network namespaces: the kernel limits the rate,
// the server adds what the kernel cannot.

// Moves the calling thread into a network namespace while it exists.
class InNetns {
 public:
  explicit InNetns(const std::string& name) {
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = saved_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~InNetns() {
    if (ok_) setns(saved_, CLONE_NEWNET);
    if (saved_ >= 0) close(saved_);
  }
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// tools/rt-netns up/down.
class NetnsPair {
 public:
  NetnsPair(const std::string& name, int rate_kbps, int delay_ms, double loss) : name_(name) {
    const char* source = std::getenv("LUMEN_SOURCE_DIR");
    const std::string script = std::string(source ? source : ".") + "/tools/rt-netns";
    char loss_text[16];
    std::snprintf(loss_text, sizeof loss_text, "%.2f", loss);
    output_ = RunCommand(ShellQuoted(script) + " up " + name + " --rate-kbps " + std::to_string(rate_kbps) +
                             " --delay-ms " + std::to_string(delay_ms) + " --loss " + loss_text + " 2>&1",
                         &status_);
    script_ = script;
  }
  ~NetnsPair() {
    if (status_ == 0) RunCommand(ShellQuoted(script_) + " down " + name_ + " 2>&1");
  }
  // 0 when up; 77 when it cannot run here (Output() says why).
  int status() const { return status_; }
  const std::string& output() const { return output_; }
  std::string Value(const std::string& key) const {
    const size_t at = output_.find(key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 1;
    return output_.substr(from, output_.find('\n', from) - from);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string script_;
  std::string output_;
  int status_ = -1;
};

TEST_F(BoltCongestionE2eSerialIntegrationTest, SteadyLinkOf1000KbpsBetweenNamespaces) {
  const std::string name = "lcg" + std::to_string(getpid() % 10000000);
  NetnsPair pair(name, 1000, 40, 0.01);
  if (pair.status() == 77) GTEST_SKIP() << pair.output();
  ASSERT_EQ(pair.status(), 0) << pair.output();
  const std::string server_ip = pair.Value("RT_NETNS_SERVER_IP");
  ASSERT_FALSE(server_ip.empty()) << pair.output();
  std::printf("namespaces: shaping %s; at the server:%s\n", pair.Value("RT_NETNS_SHAPING").c_str(),
              pair.Value("RT_NETNS_SERVER_SHAPING").c_str());

  // What the kernel does not shape, the server does.
  rtts::ServerOptions options;
  options.bind = server_ip;
  options.record_dir = dir_.path() + "/rt";
  options.log = server_stats_.Sink();
  const std::string server_side = pair.Value("RT_NETNS_SERVER_SHAPING");
  if (server_side.find("--delay-ms") != std::string::npos) options.uplink.delay_ms = 40;
  if (server_side.find("--loss") != std::string::npos) options.uplink.loss = 0.01;
  RunCommand("mkdir -p " + ShellQuoted(options.record_dir));
  std::unique_ptr<rtts::Server> server;
  std::string error;
  bool started = false;
  // The server's socket and loop thread are made inside the server's namespace.
  std::thread([&] {
    InNetns in(pair.name() + "-s");
    if (!in.ok()) {
      error = "cannot enter " + pair.name() + "-s";
      return;
    }
    server = std::make_unique<rtts::Server>(options);
    started = server->Start(&error);
  }).join();
  ASSERT_TRUE(started) << error;
  const std::string url = "bolt://" + server_ip + ":1935/live/t?slb_ip=" + server_ip + ":" +
                          std::to_string(server->port());

  RunFigures r;
  {
    // The pusher and every thread it makes live in the client's namespace.
    InNetns in(pair.name() + "-c");
    ASSERT_TRUE(in.ok()) << "cannot enter " << pair.name() << "-c";
    r = Push(url);
  }
  if (HasFatalFailure()) return;
  server->Stop();
  PrintServer(server->Stats());
  EXPECT_GT(server->Stats().twcc_sent, 0u) << "no transport-wide feedback";
  EXPECT_GT(server->Stats().rtp_in, 0u);
  CheckTargetAndBandwidth(r);
  CheckMediaEverySecond(server_stats_, r.started + std::chrono::milliseconds(1500), r.stopped);
  CheckOnlyRecording(server->Stats().recordings);
}

}  // namespace
