// The congestion controller in a closed loop over the simulated link, with
// two independently written feedback sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/rtc_base/location.h"
#include "realtime/rtp_rtcp/process_thread.h"
#include "realtime/testing/simulated_link.h"
#include "tools/rt-test-server/twcc_writer.h"

namespace webrtc_qos {
namespace sim {
namespace {

// Feedback from the test server's own writer, flushed every 50 to 250 ms.
class WriterSource : public FeedbackSource {
 public:
  // The generator starts from a fixed seed, so the same arrivals and poll times give the same
  // flush gaps on every run.
  explicit WriterSource(uint32_t seed) : rng_(seed) {}
  void OnArrival(uint32_t ssrc, uint16_t seq, int64_t arrival_us, size_t) override {
    writer_.set_media_ssrc(ssrc);
    writer_.OnPacket(seq, arrival_us);
  }
  // The first call only arms the timer: polled first at 0 ms, nothing is returned before 50 ms.
  // When the timer is due but no packet is pending, it stays due, so the next packet is reported
  // at the first poll after it arrives. A new gap is drawn only on a flush, and rng_() % 201 gives
  // 0 to 200, hence 50 to 250 ms.
  std::vector<std::vector<uint8_t>> Poll(int64_t now_ms) override {
    if (next_ms_ < 0) next_ms_ = now_ms + 50;
    if (now_ms < next_ms_ || !writer_.pending()) return {};
    next_ms_ = now_ms + 50 + static_cast<int64_t>(rng_() % 201);
    return writer_.Flush();
  }

 private:
  rtts::TwccFeedbackWriter writer_;
  std::mt19937 rng_;
  int64_t next_ms_ = -1;
};

enum class Source { kProxy, kWriter };

struct Scenario {
  const char* name;
  int64_t capacity_bps;
  uint32_t loss_per_million;
  int64_t step_at_ms;  // -1: none
  int64_t step_to_bps;
};

// Builds a fresh call for each run, so scenarios share no state. kProxy passes a null source and
// kWriter passes a WriterSource with seed 7. Delay is 40 ms in all scenarios, and a capacity step
// is added only when step_at_ms is 0 or more.
LinkRunResult RunScenario(const Scenario& sc, Source source) {
  SimulatedLinkConfig config;
  config.capacity_bps = sc.capacity_bps;
  config.delay_ms = 40;
  config.loss_per_million = sc.loss_per_million;
  if (sc.step_at_ms >= 0) config.capacity_steps.push_back({sc.step_at_ms, sc.step_to_bps});
  SimulatedCall call(config, source == Source::kWriter ? std::make_unique<WriterSource>(7) : nullptr);
  call.Start();
  return call.Run();
}

// The window is half open: a sample at from_ms counts and one at to_ms does not, so adjoining
// windows share no sample. Without samples in the window the mean is 0.
double MeanTarget(const LinkRunResult& r, int64_t from_ms, int64_t to_ms) {
  double sum = 0;
  int n = 0;
  for (const LinkSample& s : r.samples) {
    if (s.t_ms >= from_ms && s.t_ms < to_ms) {
      sum += static_cast<double>(s.target_bps);
      ++n;
    }
  }
  return n > 0 ? sum / n : 0;
}

// Quality figures: printed for the record, not asserted.
void PrintFigures(const Scenario& sc, Source source, const LinkRunResult& r) {
  // Needs at least one bucket, because size() - 1 is unsigned. The last bucket is left out here
  // and in the loop below: 61 buckets give 60000 ms.
  const int64_t end_ms = static_cast<int64_t>(r.bits_delivered.size() - 1) * 1000;
  // Link use against the capacity of each second (the step included).
  double bits = 0, capacity_bits = 0;
  // The first ten seconds are left out so that start-up does not lower the figure. For the step
  // scenario with 61 buckets, seconds 10 to 29 count 4 Mbit each and 30 to 59 count 1 Mbit each,
  // 110 Mbit in all.
  for (size_t sec = 10; sec < r.bits_delivered.size() - 1; ++sec) {
    bits += static_cast<double>(r.bits_delivered[sec]);
    const bool stepped = sc.step_at_ms >= 0 && static_cast<int64_t>(sec) * 1000 >= sc.step_at_ms;
    capacity_bits += static_cast<double>(stepped ? sc.step_to_bps : sc.capacity_bps);
  }
  std::vector<int64_t> delays;
  for (const auto& [sent_ms, delay] : r.queue_delays_ms) {
    if (sent_ms >= 10000) delays.push_back(delay);
  }
  std::sort(delays.begin(), delays.end());
  // The index rounds down and stays below the size for any non-empty list: 100 delays give index
  // 95, a single delay gives index 0.
  const int64_t p95 = delays.empty() ? 0 : delays[delays.size() * 95 / 100];
  // Stays -1 when no sample reaches 2.5 Mbps. Unlike the other figures, this search includes the
  // first ten seconds.
  int64_t reach_2500 = -1;
  for (const LinkSample& s : r.samples) {
    if (s.target_bps >= 2500000) {
      reach_2500 = s.t_ms;
      break;
    }
  }
  // Where the target lies against the band, and how often the pacer runs
  // above the controller's pacing rate (its multiplier while the network is
  // good), which lets the congestion window rather than the pacing rate bound
  // the link queue.
  int in_band = 0, above_band = 0, probe_samples = 0, pacer_above = 0;
  std::vector<int64_t> pacer_queue;
  for (const LinkSample& s : r.samples) {
    if (s.t_ms < 10000) continue;
    ++probe_samples;
    // Multiplying before dividing keeps the integer bounds exact. For 2 Mbps the band is 1600000
    // to 1900000 with both ends included, and the next line counts only what lies above it.
    if (s.target_bps >= sc.capacity_bps * 8 / 10 && s.target_bps <= sc.capacity_bps * 95 / 100) ++in_band;
    if (s.target_bps > sc.capacity_bps * 95 / 100) ++above_band;
    // The 1000 bps margin keeps tiny differences between the two rates from counting.
    if (s.pacer_rate_bps > s.pacing_bps + 1000) ++pacer_above;
    pacer_queue.push_back(s.pacer_queue_ms);
  }
  std::sort(pacer_queue.begin(), pacer_queue.end());
  const int64_t pacer_p95 = pacer_queue.empty() ? 0 : pacer_queue[pacer_queue.size() * 95 / 100];
  // No newline is printed here, since step figures may follow on the same line. Each ratio checks
  // its divisor first, so a run without samples or capacity prints 0.0. The casts make the 64-bit
  // values match %lld on platforms where int64_t is long.
  std::printf("[closed loop] %s/%s: use %.1f %% (10..%llds), queue p95 %lld ms, drops %lld, "
              "target 80-95 %% of capacity in %.1f %% of samples after 10 s (above 95 %%: %.1f %%), "
              "pacer above pacing rate in %.1f %%, pacer queue p95 %lld ms, 2.5 Mbps at %lld ms",
              sc.name, source == Source::kProxy ? "proxy" : "writer",
              capacity_bits > 0 ? 100.0 * bits / capacity_bits : 0.0,
              static_cast<long long>(end_ms / 1000), static_cast<long long>(p95),
              static_cast<long long>(r.packets_dropped),
              probe_samples > 0 ? 100.0 * in_band / probe_samples : 0.0,
              probe_samples > 0 ? 100.0 * above_band / probe_samples : 0.0,
              probe_samples > 0 ? 100.0 * pacer_above / probe_samples : 0.0,
              static_cast<long long>(pacer_p95), static_cast<long long>(reach_2500));
  if (sc.step_at_ms >= 0) {
    // below stays -1 if the target never drops under the new capacity. queue_settled starts at the
    // step itself, so a queue that never reaches 200 ms prints 0.
    int64_t below = -1, queue_settled = sc.step_at_ms;
    for (const LinkSample& s : r.samples) {
      if (s.t_ms < sc.step_at_ms) continue;
      if (below < 0 && s.target_bps < sc.step_to_bps) below = s.t_ms - sc.step_at_ms;
      // Every sample with a long queue moves the settling time to 100 ms after it, so the last
      // such sample decides. If that is at 31400 ms with the step at 30000, the figure is 1500 ms.
      if (s.queue_delay_ms >= 200) queue_settled = s.t_ms + 100;
    }
    std::printf(", target below %lld after %lld ms, queue under 200 ms after %lld ms",
                static_cast<long long>(sc.step_to_bps), static_cast<long long>(below),
                static_cast<long long>(queue_settled - sc.step_at_ms));
  }
  std::printf("\n");
}

// The test parameter is an index into this table. A loss of 50000 per million is 5 %, and the
// names become part of the test names, so they may hold only letters, digits and underscores.
const Scenario kScenarios[] = {
    {"steady_2mbps", 2000000, 0, -1, 0},
    {"steady_4mbps", 4000000, 0, -1, 0},
    {"step_4_to_1mbps", 4000000, 0, 30000, 1000000},
    {"loss5_2mbps", 2000000, 50000, -1, 0},
};

// The tuple holds the index into kScenarios and the feedback source.
class ClosedLoopTest : public ::testing::TestWithParam<std::tuple<int, Source>> {};

TEST_P(ClosedLoopTest, StaysInBoundsMovesTheRightWayAndNeverStalls) {
  const Scenario& sc = kScenarios[std::get<0>(GetParam())];
  const Source source = std::get<1>(GetParam());
  const LinkRunResult r = RunScenario(sc, source);
  ASSERT_TRUE(r.completed);
  // The sample checks below count from this time, so a run without a computation has to stop here.
  ASSERT_GE(r.first_computation_ms, 0);
  for (const LinkSample& s : r.samples) {
    // The bounds apply only to samples taken after the first computation; one taken at that very
    // millisecond is skipped too.
    if (s.t_ms <= r.first_computation_ms) continue;
    ASSERT_GT(s.target_bps, 0) << s.t_ms;
    ASSERT_LE(s.target_bps, 6000000) << s.t_ms;
    ASSERT_GE(s.pacing_bps, 50000) << s.t_ms;
    ASSERT_LE(s.pacing_bps, 6000000) << s.t_ms;
    ASSERT_GE(s.congestion_window_bytes, 200) << s.t_ms;
    ASSERT_LE(s.congestion_window_bytes, 1250000) << s.t_ms;
  }
  // Writing sec + 1 < size() skips the last bucket and also copes with an empty list, where size()
  // - 1 would wrap. The feedback list is read with the same index, so it must cover the same
  // seconds. One silent second is enough to fail, even with loss or after the step.
  for (size_t sec = 0; sec + 1 < r.packets_delivered.size(); ++sec) {
    EXPECT_GT(r.packets_delivered[sec], 0) << "second " << sec;
    EXPECT_GT(r.feedbacks_received[sec], 0) << "second " << sec;
  }
  // Only the lossless links without a step must show a rise, to more than 800 kbps within the
  // first ten seconds.
  if (sc.loss_per_million == 0 && sc.step_at_ms < 0) {
    bool rose = false;
    for (const LinkSample& s : r.samples) {
      if (s.t_ms <= 10000 && s.target_bps > 800000) rose = true;
    }
    EXPECT_TRUE(rose);
  }
  // Compares the ten seconds before the step at 30 s with the ten that begin 20 s after it, which
  // leaves the controller time to settle. Moving the step means moving these windows.
  if (sc.step_at_ms >= 0) {
    EXPECT_LT(MeanTarget(r, 50000, 60000), MeanTarget(r, 20000, 30000));
  }
  // A failed ASSERT above returns before this call, so figures are printed only for runs that got
  // past them; failed EXPECTs do not prevent it.
  PrintFigures(sc, source, r);
}

// Range excludes its end, so 0 to 4 covers the four table entries and, with two sources, yields
// eight tests. A scenario added to the table runs only when this end is raised as well.
INSTANTIATE_TEST_SUITE_P(Links, ClosedLoopTest,
                         ::testing::Combine(::testing::Range(0, 4),
                                            ::testing::Values(Source::kProxy, Source::kWriter)),
                         [](const auto& info) {
                           // Gives names such as steady_2mbps_proxy. They must be unique within
                           // the suite, which the scenario name and source suffix together ensure.
                           return std::string(kScenarios[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) == Source::kProxy ? "_proxy" : "_writer");
                         });

// Target, pacing rate and window every 100 ms of a 60 s call on a 4 Mbps,
// 40 ms link. The controller's arithmetic uses no exp, log or pow, so the
// trace is exact on any x86-64 machine: any deviation is a change of
// behaviour. LUMEN_UPDATE_GOLDEN=1 rewrites the file.
TEST(ClosedLoopGoldenTest, FourMbpsTraceMatches) {
  // The same link as steady_4mbps. Changing any number here, or the feedback source, makes the
  // stored trace stale.
  const Scenario sc{"golden", 4000000, 0, -1, 0};
  const LinkRunResult r = RunScenario(sc, Source::kProxy);
  std::ostringstream out;
  out << "# t_ms target_bps pacing_bps cwnd_bytes\n";
  for (const LinkSample& s : r.samples) {
    out << s.t_ms << ' ' << s.target_bps << ' ' << s.pacing_bps << ' ' << s.congestion_window_bytes
        << '\n';
  }
  const char* source_dir = std::getenv("LUMEN_SOURCE_DIR");
  // Must come before the path is built, because constructing a std::string from a null pointer is
  // undefined.
  ASSERT_NE(source_dir, nullptr);
  const std::string path = std::string(source_dir) + "/testdata/cc/bbr_trace_4mbps_40ms.txt";
  const char* update = std::getenv("LUMEN_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    // The temporary stream is closed at the end of the statement, so the trace is flushed before
    // the skip. GTEST_SKIP leaves the test, and the new file is not compared with itself.
    std::ofstream(path) << out.str();
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream in(path);
  // Reports a missing file by its path, rather than as an empty trace.
  ASSERT_TRUE(in.good()) << path;
  std::stringstream expected;
  expected << in.rdbuf();
  std::istringstream want(expected.str()), got(out.str());
  std::string a, b;
  int line = 0;
  while (std::getline(want, a)) {
    ++line;
    ASSERT_TRUE(std::getline(got, b)) << "trace ends early at line " << line;
    ASSERT_EQ(b, a) << "line " << line;
  }
  // The loop ends with the stored trace, so extra lines in the new one show up only here.
  EXPECT_FALSE(std::getline(got, b)) << "trace longer than the stored one";
}

// The engine's calls, feedback delivery through the RTCP receivers and the
// module and pacer ticks reach the controller from their own threads for ten
// seconds of a link paced in real time. Meant for a ThreadSanitizer build;
// the checks hold on a loaded machine (nothing depends on how often a thread
// gets to run).
TEST(ClosedLoopIntegrationTest, EngineFeedbackAndTickThreadsRunTogetherForTenSeconds) {
  SimulatedLinkConfig config;
  config.capacity_bps = 2000000;
  config.delay_ms = 40;
  config.duration_ms = 10000;
  config.real_time = true;
  SimulatedCall call(config);
  // The controller belongs to call, which is declared before the process threads and therefore
  // destroyed after them.
  SendSideCongestionControllerBbr& cc = call.controller();
  call.Start();
  std::unique_ptr<ProcessThread> module_thread = ProcessThread::Create("ZIDU_ModuleProcessThread");
  std::unique_ptr<ProcessThread> pacer_thread = ProcessThread::Create("ZIDU_PacerThread");
  module_thread->RegisterModule(&cc, RTC_FROM_HERE);
  pacer_thread->RegisterModule(cc.Pacer(), RTC_FROM_HERE);
  module_thread->Start();
  pacer_thread->Start();

  // The deadline matches duration_ms above. The three threads below only read it, so it needs no
  // lock.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto running = [&] { return std::chrono::steady_clock::now() < end; };
  std::atomic<int> engine_rounds{0};
  std::thread link([&] {
    while (running()) {
      call.PumpLink();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread feedback([&] {
    while (running()) {
      call.DeliverDueFeedback();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // A round takes at least 10 ms. Limits are set in rounds 0, 50, 100 and so on, the route changes
  // in rounds 100, 300, 500, and the mode cycles through 16 to 19. Round 100 therefore sets the
  // limits and then changes the route at once.
  std::thread engine([&] {
    for (int i = 0; running(); ++i) {
      if (i % 50 == 0) {
        cc.SetBweBitrates(50000, 1000000, 5000000);
        cc.UpdateAllocationLimits(300000, 5000000);
      }
      if (i % 200 == 100) cc.OnRouteChange(NetworkRoute{28}, 800000, 50000, 5000000);
      cc.SetEngineMode(16 + i % 4);
      ReceivedReportBlock block;
      block.source_ssrc = SimulatedCall::kVideoSsrc;
      // Rises by 20 each round, so every report moves forward.
      block.extended_highest_sequence_number = static_cast<uint32_t>(i * 20);
      cc.OnReceiverReport({block}, 80, call.clock()->TimeInMilliseconds());
      // The values read here are not checked; the calls are made so that reads overlap with the
      // other threads' updates.
      uint8_t loss;
      int64_t rtt, lost, expected;
      cc.GetTwccNetInfo(&loss, &rtt, &lost, &expected);
      uint32_t bps;
      cc.AvailableBandwidth(&bps);
      engine_rounds.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // The three loops end by the same deadline, so the order of the joins does not matter. The
  // modules are deregistered only after their threads have stopped, and all of this precedes the
  // destruction of call.
  engine.join();
  feedback.join();
  link.join();
  pacer_thread->Stop();
  module_thread->Stop();
  pacer_thread->DeRegisterModule(cc.Pacer());
  module_thread->DeRegisterModule(&cc);

  const LinkRunResult r = call.result();
  EXPECT_GT(engine_rounds.load(), 0);
  int64_t delivered = 0, feedbacks = 0;
  // Only totals are checked, since a starved thread may leave single seconds empty.
  for (int64_t n : r.packets_delivered) delivered += n;
  for (int64_t n : r.feedbacks_received) feedbacks += n;
  EXPECT_GT(delivered, 0);
  EXPECT_GT(feedbacks, 0);
  ASSERT_GE(r.first_computation_ms, 0);
  // Without this, the loop below would pass on an empty list.
  ASSERT_FALSE(r.samples.empty());
  // Route changes reset the estimate, so only the sign of the target holds.
  for (const LinkSample& s : r.samples) {
    if (s.t_ms > r.first_computation_ms) {
      EXPECT_GT(s.target_bps, 0) << s.t_ms;
    }
  }
}

}  // namespace
}  // namespace sim
}  // namespace webrtc_qos
