// How fast the real-time path's bitrate control settles on a shaped link:
// the synthetic camera and microphone pushed through TovaLivePusher to the
// in-process rt-test-server on 127.0.0.1, whose uplink is limited to a rate
// with 40 ms delay and 1 % loss. Run by hand:
//
//   rt_convergence [--runs 1000,3000,step] [--resolution 5] [--fps 25]
//       [--max-kbps 3000] [--seconds 40] [--step-seconds 20] [--noise 1]
//       [--out DIR]
//
// Runs (each a fresh server and pusher):
//   1000  the 1000 kbit/s link for --seconds (40 by default)
//   3000  the 3000 kbit/s link for 20 s
//   step  3000 kbit/s for --step-seconds, then 1000 kbit/s for 15 s
//
// The controller's target is the twcc_bwe field (kbit/s) of the QoS engine's
// "zidu_status [twcc_bwe:" lines; the video allocation the publisher reads
// (the proxy's "VideoEncodingStatusStrategy, bitrate=" lines) and the
// encoder's configured bitrate ("Encoder set bitrate") are shown beside it.
// --noise 1 makes the camera loop textured noise, which needs the encoder's
// whole rate (the synthetic pattern codes to much less, so a link above that
// never limits the stream). The server's shaper queue is sampled every 100 ms. Writes DIR/logs, one
// DIR/<run>.csv per run (time, series, value) and DIR/rt_convergence.txt.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <condition_variable>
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

#include "bench/bench_args.h"
#include "api/tova_live_base.h"
#include "api/tova_live_push_config.h"
#include "api/tova_live_pusher.h"
#include "api/tova_live_pusher_delegates.h"
#include "api/testing/realtime_figures.h"
#include "foundation/rtc_base/logging.h"
#include "platform/camera/camera.h"
#include "platform/view/view.h"
#include "tools/rt-test-server/server.h"

#ifndef LUMEN_TEST_RESOURCE_DIR
#error "LUMEN_TEST_RESOURCE_DIR must name the test resource directory"
#endif

namespace {

using api_testing::NumberAfter;
using api_testing::ShapedUplink;

using SteadyClock = std::chrono::steady_clock;

// Negative when t lies before origin.
double SecondsSince(SteadyClock::time_point origin, SteadyClock::time_point t) {
  return std::chrono::duration<double>(t - origin).count();
}

struct Options {
  std::vector<std::string> runs = {"1000", "3000", "step"};
  int64_t resolution = 5;
  int64_t fps = 25;
  int64_t max_kbps = 3000;
  int64_t seconds = 40;
  int64_t step_seconds = 20;
  int64_t noise = 0;
  std::string out = "rt_convergence_out";
};

using bench_args::ParseInt;

// Each option takes a value, so a name in last place fails, as does an unknown name or a number
// out of range. On failure *o may be partly changed; main then exits without using it.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--runs") {
      // A given list replaces the default runs instead of adding to them, and a second --runs
      // replaces the first.
      o->runs.clear();
      std::stringstream s(value);
      std::string run;
      while (std::getline(s, run, ',')) {
        // An empty name between two commas is refused here, while one trailing comma passes
        // because getline yields nothing after it. Accepting just these three names is what lets
        // main find phases for each run.
        if (run != "1000" && run != "3000" && run != "step") return false;
        o->runs.push_back(run);
      }
      if (o->runs.empty()) return false;
    } else if (arg == "--resolution") {
      if (!ParseInt(value, 1, 7, &o->resolution)) return false;
    } else if (arg == "--fps") {
      if (!ParseInt(value, 1, 60, &o->fps)) return false;
    } else if (arg == "--max-kbps") {
      if (!ParseInt(value, 100, 5000, &o->max_kbps)) return false;
    } else if (arg == "--seconds") {
      // The minimum of 10 matters to ReportSteady, which looks back 10 s from the end of the 1000
      // run.
      if (!ParseInt(value, 10, 600, &o->seconds)) return false;
    } else if (arg == "--step-seconds") {
      if (!ParseInt(value, 5, 600, &o->step_seconds)) return false;
    } else if (arg == "--noise") {
      if (!ParseInt(value, 0, 1, &o->noise)) return false;
    } else if (arg == "--out") {
      o->out = value;
    } else {
      return false;
    }
  }
  return true;
}

// ------------------------------------------------------------------ samples

struct Sample {
  double t = 0;  // seconds since the push started
  double value = 0;
};

// Time-stamped series filled from log lines and the server's state.
class Series {
 public:
  // Origin and data change under one lock, so no sample stamped with the old origin can land in
  // the new data.
  void Reset(SteadyClock::time_point origin) {
    std::lock_guard<std::mutex> lock(mu_);
    origin_ = origin;
    data_.clear();
  }
  // The clock is read with the lock held, so each series stays in time order even with several
  // writers. EntersAndStays and Cadence depend on that order.
  void Add(const std::string& name, double value) {
    std::lock_guard<std::mutex> lock(mu_);
    data_[name].push_back({SecondsSince(origin_, SteadyClock::now()), value});
  }
  // Returns a copy, so the caller can work on it while log lines keep arriving; a name that was
  // never added gives an empty vector.
  std::vector<Sample> Get(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = data_.find(name);
    return it == data_.end() ? std::vector<Sample>() : it->second;
  }
  std::map<std::string, std::vector<Sample>> All() const {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
  }

 private:
  mutable std::mutex mu_;
  SteadyClock::time_point origin_ = SteadyClock::now();
  std::map<std::string, std::vector<Sample>> data_;
};

// Holds one run at a time: PushOnce resets it when the push has started, and the CSV and the
// report must be taken from it before the next run.
Series g_series;
// True only while a push is being measured, which keeps lines logged during set-up and tear-down
// out of the series. The sampler thread does not look at it.
std::atomic<bool> g_collect{false};

// Reads the lines the figures come from, as they are logged.
class LogTap : public rtc::LogSink {
 public:
  explicit LogTap(unsigned int type) : rtc::LogSink(type) {}
  void OnLogMessage(const std::string& line) override {
    // Relaxed order is enough because the flag carries no data with it; the samples are protected
    // by the lock in Series.
    if (!g_collect.load(std::memory_order_relaxed)) return;
    double v = 0;
    if (NumberAfter(line, "zidu_status [twcc_bwe:", &v)) {
      g_series.Add("target_kbps", v);
    } else if (NumberAfter(line, "VideoEncodingStatusStrategy, bitrate=", &v)) {
      // This line and the encoder's give bit/s, while the target is already in kbit/s: 1500000 is
      // stored as 1500.
      g_series.Add("video_alloc_kbps", v / 1000.0);
    } else if (NumberAfter(line, "Encoder set bitrate ", &v)) {
      g_series.Add("encoder_kbps", v / 1000.0);
    }
  }
};

// Turns the pusher's callbacks into waits with a time limit. The flags are never cleared, so a
// callback that comes before its wait still counts, and each run needs a new delegate.
class WaitDelegate : public TovaLivePusherInfoDelegate, public TovaLivePusherErrorDelegate {
 public:
  void onPreviewStarted(TovaLivePusher*) override { Set(&preview_started_); }
  void onPushStarted(TovaLivePusher*) override { Set(&push_started_); }
  void onPushStoped(TovaLivePusher*) override { Set(&push_stopped_); }
  void onSystemError(TovaLivePusher*, const TovaLivePushError& e) override { Error(e); }
  void onSDKError(TovaLivePusher*, const TovaLivePushError& e) override { Error(e); }

  bool WaitPreview(int ms) { return Wait(&preview_started_, ms); }
  bool WaitPushStarted(int ms) { return Wait(&push_started_, ms); }
  bool WaitPushStopped(int ms) { return Wait(&push_stopped_, ms); }

 private:
  // Errors are printed and nothing more; a push that fails this way ends its run when the matching
  // wait times out.
  void Error(const TovaLivePushError& e) {
    std::fprintf(stderr, "rt_convergence: error 0x%08x %s\n", static_cast<unsigned>(e.errorCode),
                 e.errorDescription.c_str());
  }
  void Set(bool* flag) {
    std::lock_guard<std::mutex> lock(mu_);
    *flag = true;
    cv_.notify_all();
  }
  bool Wait(bool* flag, int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers both spurious wake-ups and a flag set before the wait. On a timeout the
    // result is the flag's value at that moment.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return *flag; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool preview_started_ = false;
  bool push_started_ = false;
  bool push_stopped_ = false;
};

// ---------------------------------------------------------------- figures

double Percentile(std::vector<double> v, double p) {
  // -1 stands for "no samples"; the measured values are not negative, so it cannot be mistaken for
  // one.
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank without interpolating: with 100 samples and p = 0.95 the position
  // 94.05 gives v[94], and with 11 samples 9.5 rounds up to v[10], the largest.
  const size_t i =
      std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// The interval is half open, so a sample at exactly `to` is left out; callers that want the last
// samples of a run pass a later end.
std::vector<Sample> Between(const std::vector<Sample>& s, double from, double to) {
  std::vector<Sample> out;
  for (const Sample& x : s)
    if (x.t >= from && x.t < to) out.push_back(x);
  return out;
}

// A plain average over samples, not weighted by the time between them; -1 when there are none.
double Mean(const std::vector<Sample>& s) {
  if (s.empty()) return -1;
  double sum = 0;
  for (const Sample& x : s) sum += x.value;
  return sum / static_cast<double>(s.size());
}

// The first time in [from, to) from which every sample up to `to` satisfies
// `ok`, measured from `from`; -1 when the last sample does not.
double EntersAndStays(const std::vector<Sample>& s, double from, double to,
                      const std::function<bool(double)>& ok) {
  const std::vector<Sample> w = Between(s, from, to);
  // Besides giving the -1, this check ensures that the walk back takes at least one step, so w[i]
  // below is a valid element.
  if (w.empty() || !ok(w.back().value)) return -1;
  // Walks back over the unbroken run of good samples at the end. With 600, 800, 650, 900 at 1, 2,
  // 3, 4 s and a band of 700-1000 it stops at index 3: the 800 does not count, since 650 follows
  // it, and the answer is 4 s less `from`.
  size_t i = w.size();
  while (i > 0 && ok(w[i - 1].value)) --i;
  return w[i].t - from;
}

// The first sample in [from, to) that satisfies `ok`, measured from `from`.
double FirstTime(const std::vector<Sample>& s, double from, double to,
                 const std::function<bool(double)>& ok) {
  // One sample is enough here, even if later ones fail again, unlike in EntersAndStays. The result
  // can be no finer than the spacing of the series.
  for (const Sample& x : Between(s, from, to))
    if (ok(x.value)) return x.t - from;
  return -1;
}

// Any negative time prints as "never", which matches the -1 of EntersAndStays and FirstTime.
std::string Seconds(double v) {
  char buf[32];
  if (v < 0) return "never";
  std::snprintf(buf, sizeof buf, "%.1f s", v);
  return buf;
}

std::string Verdict(bool met) { return met ? "met" : "MISSED"; }

// Typical spacing of a series' samples, for reading its times.
double Cadence(const std::vector<Sample>& s) {
  // The median gap is used, so a single long pause does not distort it. Fewer than two samples
  // leave no gaps and give -1.
  std::vector<double> gaps;
  for (size_t i = 1; i < s.size(); ++i) gaps.push_back(s[i].t - s[i - 1].t);
  return Percentile(gaps, 0.5);
}

// ------------------------------------------------------------------- runs

struct Phase {
  double rate_kbps;
  // The length of this phase, not its end; PushOnce adds the lengths up.
  double seconds;
};

// When ok is false, error says which step failed and no figures should be taken from the rest.
// When ok is true the push ran through its phases, whether or not any goal was met.
struct RunOutcome {
  bool ok = false;
  std::string error;
  // Measured length of the push, slightly more than the sum of the phases.
  double push_s = 0;
  // Measured after each phase's shaping was set, in seconds from the push start; the first is
  // close to 0.
  std::vector<double> phase_start_s;
  std::vector<Sample> rtstats_kbps;  // media per stats line, summed per second
  std::vector<std::string> rtstats_lines;
  rtts::ServerStats stats;
};

// Runs one push from server start to server stop. It starts the server and the pusher, waits for
// preview and push, then changes the link at the phase borders while a thread samples the server.
// Samples go to g_series, the rest into the result. `phases` must not be empty, since the first
// one shapes the link from the beginning.
RunOutcome PushOnce(const Options& o, const std::vector<Phase>& phases) {
  RunOutcome r;
  // Guards kbps_by_ms and r.rtstats_lines, which the server's log callback fills while this
  // function runs.
  std::mutex stats_mu;
  std::map<int64_t, double> kbps_by_ms;  // RT_STATS t_ms -> summed kbps
  rtts::ServerOptions so;
  so.uplink = ShapedUplink(phases.front().rate_kbps);
  // The callback refers to locals of this function. They are declared before `server`, so they
  // outlive it on every return path.
  so.log = [&](const std::string& line) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (line.rfind("RT_STATS", 0) != 0) return;
    double t_ms = 0, kbps = 0;
    if (!NumberAfter(line, "t_ms=", &t_ms) || !NumberAfter(line, " kbps=", &kbps)) return;
    std::lock_guard<std::mutex> lock(stats_mu);
    // Lines with the same t_ms are added up: 900 and 60 kbit/s become one sample of 960.
    kbps_by_ms[static_cast<int64_t>(t_ms)] += kbps;
    r.rtstats_lines.push_back(line);
  };
  rtts::Server server(so);
  // Taken just before Start, as the zero of the server's own times; push_offset_s later shifts
  // them to the push's zero.
  const auto server_started = SteadyClock::now();
  double push_offset_s = 0;
  std::string error;
  if (!server.Start(&error)) {
    r.error = "server: " + error;
    return r;
  }
  const std::string url = "bolt://127.0.0.1:" + std::to_string(server.port()) +
                          "/live/t?slb_ip=127.0.0.1:" + std::to_string(server.port());

  auto config = TovaLivePushConfig::initWithResolution(o.resolution);
  // The custom quality mode keeps the frame rate asked for.
  config->setQualityMode(2);
  config->setFps(o.fps);
  config->setTargetVideoBitrate(static_cast<int32_t>(o.max_kbps));
  const plat::Size size = config->getPushResolution();
  auto delegate = std::make_shared<WaitDelegate>();
  auto pusher = TovaLivePusher::initWithConfig(config);
  if (!pusher) {
    r.error = "initWithConfig refused the configuration";
    return r;
  }
  pusher->setInfoDelegate(delegate);
  pusher->setErrorDelegate(delegate);
  auto view = plat::View::Create(plat::Rect{0, 0, size.width, size.height});
  // Each step is tried only if the one before it worked. The return value tells whether a request
  // was accepted, the callback whether it was completed, and r.error stays empty only when both
  // came for preview and push.
  if (pusher->startPreview(view) != 0 || !delegate->WaitPreview(5000)) {
    r.error = "no preview";
  } else if (pusher->startPushWithURL(url) != 0) {
    r.error = "startPushWithURL refused " + url;
  } else if (!delegate->WaitPushStarted(10000)) {
    r.error = "no onPushStarted within 10 s";
  }
  if (r.error.empty()) {
    // Time zero for the phases and for the samples, so set-up time does not count as settling
    // time.
    const auto started = SteadyClock::now();
    push_offset_s = SecondsSince(server_started, started);
    // The reset has to come before g_collect is set, or the first samples would be stamped from
    // the previous origin and then erased.
    g_series.Reset(started);
    g_collect = true;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      // The byte counter is cumulative, so what was delivered before the push started is taken as
      // the baseline and left out of the first rate.
      uint64_t last_bytes = server.Stats().uplink.delivered_bytes;
      auto last = SteadyClock::now();
      while (sampling.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const rtts::ServerStats s = server.Stats();
        const auto now = SteadyClock::now();
        g_series.Add("queue_ms", s.queue_ms);
        // The measured interval is used because a sleep can overrun its 100 ms. For example, 12500
        // bytes in 0.1 s are 100 kbit, which is 1000 kbit/s.
        const double dt = std::chrono::duration<double>(now - last).count();
        if (dt > 0) {
          g_series.Add("link_kbps", static_cast<double>(s.uplink.delivered_bytes - last_bytes) * 8 /
                                        1000.0 / dt);
        }
        last_bytes = s.uplink.delivered_bytes;
        last = now;
      }
    });
    double at = 0;
    for (size_t i = 0; i < phases.size(); ++i) {
      // The first phase is skipped because its rate was already given to the server in its
      // options.
      if (i > 0) server.SetShaping(ShapedUplink(phases[i].rate_kbps));
      r.phase_start_s.push_back(SecondsSince(started, SteadyClock::now()));
      // `at` is the planned end of the phase counted from the push start. Sleeping until that
      // absolute time keeps delays from adding up: the default step run changes at 20 s and ends
      // at 35 s.
      at += phases[i].seconds;
      std::this_thread::sleep_until(started + std::chrono::milliseconds(static_cast<int64_t>(at * 1000)));
    }
    r.push_s = SecondsSince(started, SteadyClock::now());
    sampling = false;
    // The thread refers to `sampling` and `server`, so it must have ended before this block is
    // left.
    sampler.join();
    // Collecting ends before stopPush, so the figures logged while the push winds down do not
    // count as its last samples.
    g_collect = false;
    pusher->stopPush();
    // A missing stop callback is only reported, because the samples of the run are complete by
    // now.
    if (!delegate->WaitPushStopped(5000)) std::fprintf(stderr, "rt_convergence: no onPushStoped\n");
    r.ok = true;
  }
  // Failed runs come through here too. The pusher is taken down while the server is still up, and
  // the server's counters are read after it has stopped, when they are final.
  pusher->stopPreview();
  pusher->destory();
  pusher.reset();
  server.Stop();
  r.stats = server.Stats();
  {
    // The map yields the times in ascending order. With an offset of 1.8 s, t_ms=5000 becomes 3.2
    // s; entries from before the push come out negative and fall outside the report's windows.
    std::lock_guard<std::mutex> lock(stats_mu);
    // RT_STATS times count from the server's start.
    for (const auto& [t_ms, kbps] : kbps_by_ms)
      r.rtstats_kbps.push_back({t_ms / 1000.0 - push_offset_s, kbps});
  }
  return r;
}

void WriteCsv(const std::string& path, const std::map<std::string, std::vector<Sample>>& all) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  // Without the file the run is still reported; just its CSV is missing.
  if (!f) return;
  std::fprintf(f, "t_s,series,value\n");
  for (const auto& [name, samples] : all)
    for (const Sample& s : samples) std::fprintf(f, "%.3f,%s,%.1f\n", s.t, name.c_str(), s.value);
  std::fclose(f);
}

class Report {
 public:
  // The format is argument 2 because the object itself counts as argument 1; the attribute lets
  // the compiler check the values against the format.
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    // A line holds at most 1023 characters and vsnprintf cuts what goes beyond; the CSV has the
    // whole series.
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::printf("%s\n", buf);
    // Flushed at once, so that progress shows during the long runs even when the output goes to a
    // pipe.
    std::fflush(stdout);
    text_ += buf;
    text_ += '\n';
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Prints the samples as time:value pairs, such as "1.0:850 2.0:910", with the typical spacing in
// front to show how exact the times can be.
void SeriesLine(Report* rep, const char* name, const std::vector<Sample>& s) {
  std::string values;
  for (const Sample& x : s) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%.1f:%.0f", values.empty() ? "" : " ", x.t, x.value);
    values += buf;
  }
  rep->Line("  %s (%zu samples, spacing %.1f s): %s", name, s.size(), Cadence(s), values.c_str());
}

// One run on a fixed link: time until the target enters and stays within
// 70-100 % of it, and the queue's p95.
void ReportSteady(Report* rep, const std::string& name, double link_kbps,
                  const RunOutcome& r) {
  // The series come from g_series, not from r, so this has to run before the next PushOnce resets
  // them.
  const auto target = g_series.Get("target_kbps");
  const auto alloc = g_series.Get("video_alloc_kbps");
  const auto queue = g_series.Get("queue_ms");
  const auto link = g_series.Get("link_kbps");
  // A target above the link is out of the band too: for 1000 kbit/s, 700 to 1000 passes and 1050
  // does not.
  auto in_band = [&](double v) { return v >= 0.7 * link_kbps && v <= link_kbps; };
  const double settle = EntersAndStays(target, 0, r.push_s, in_band);
  std::vector<double> q;
  for (const Sample& s : queue) q.push_back(s.value);
  const double q95 = Percentile(q, 0.95);
  rep->Line("run %s: link %.0f kbit/s, 40 ms, 1 %% loss, push %.1f s", name.c_str(), link_kbps,
            r.push_s);
  SeriesLine(rep, "target twcc_bwe kbit/s", target);
  SeriesLine(rep, "video allocation kbit/s", alloc);
  SeriesLine(rep, "encoder bitrate kbit/s", g_series.Get("encoder_kbps"));
  // A target that never settles is -1, which the test for >= 0 turns into MISSED instead of a very
  // fast result.
  rep->Line("  target within 70-100 %% of the link from: %s (goal inside 10 s: %s)%s",
            Seconds(settle).c_str(), Verdict(settle >= 0 && settle <= 10).c_str(),
            target.empty() ? "" : (" last " + std::to_string(static_cast<int>(target.back().value)) +
                                   " kbit/s").c_str());
  rep->Line("  video allocation within 70-100 %% of the link from: %s",
            Seconds(EntersAndStays(alloc, 0, r.push_s, in_band)).c_str());
  rep->Line("  shaper queue p95 %.0f ms, max %.0f ms (%zu samples)", q95, Percentile(q, 1.0),
            q.size());
  // The figures below use fixed limits for a 1000 kbit/s link, so other runs stop here.
  if (name != "1000") return;
  // The long run on the 1000 kbit/s link: the last 10 s.
  const double from = r.push_s - 10;
  // The extra second lets in samples stamped at or just after push_s, which the half-open interval
  // would drop.
  const auto last_target = Between(target, from, r.push_s + 1);
  const double mean_target = Mean(last_target);
  // Starts as false when there are no samples, so an empty window counts as missed.
  bool all_in = !last_target.empty();
  for (const Sample& s : last_target) all_in = all_in && s.value >= 700 && s.value <= 1000;
  // Averages the 100 ms rates of the server's link, whereas `media` below averages the rates from
  // the RT_STATS lines.
  const double rate = Mean(Between(link, from, r.push_s + 1));
  const double media = Mean(Between(r.rtstats_kbps, from, r.push_s + 1));
  rep->Line("  last 10 s: target mean %.0f kbit/s over %zu samples (goal 700-1000: %s)", mean_target,
            last_target.size(), Verdict(all_in).c_str());
  // The limits 600 and 1000 are 60 % and 100 % of this run's link.
  rep->Line("  last 10 s: server's delivered rate %.0f kbit/s = %.0f %% of the link (goal 60-100 %%: %s);"
            " media per RT_STATS %.0f kbit/s",
            rate, 100 * rate / link_kbps, Verdict(rate >= 600 && rate <= 1000).c_str(), media);
  rep->Line("  queue p95 over the run %.0f ms (goal under 200 ms: %s)", q95, Verdict(q95 < 200).c_str());
}

void ReportStep(Report* rep, double before_kbps, double after_kbps, const RunOutcome& r) {
  const auto target = g_series.Get("target_kbps");
  const auto alloc = g_series.Get("video_alloc_kbps");
  const auto queue = g_series.Get("queue_ms");
  // The measured moment of the change is used, not the planned one, so the reaction times do not
  // include a late switch. With no second phase the whole push counts as before the step.
  const double step = r.phase_start_s.size() > 1 ? r.phase_start_s[1] : r.push_s;
  auto in_band = [&](double v) { return v >= 0.7 * before_kbps && v <= before_kbps; };
  const double settle = EntersAndStays(target, 0, step, in_band);
  std::vector<double> q_before;
  for (const Sample& s : Between(queue, 0, step)) q_before.push_back(s.value);
  std::vector<double> q_after;
  for (const Sample& s : Between(queue, step, r.push_s + 1)) q_after.push_back(s.value);
  auto below = [&](double v) { return v < after_kbps; };
  // FirstTime measures from the start of its window, so this is already the delay after the step.
  const double t_below = FirstTime(target, step, r.push_s + 1, below);
  const double t_alloc_below = FirstTime(alloc, step, r.push_s + 1, below);
  // The queue has to stay under 200 ms until the end of the run; one low sample between high ones
  // does not count.
  const double t_queue = EntersAndStays(queue, step, r.push_s + 1, [](double v) { return v < 200; });
  rep->Line("run step: %.0f kbit/s for %.1f s, then %.0f kbit/s to %.1f s; 40 ms, 1 %% loss", before_kbps,
            step, after_kbps, r.push_s);
  SeriesLine(rep, "target twcc_bwe kbit/s", target);
  SeriesLine(rep, "video allocation kbit/s", alloc);
  SeriesLine(rep, "encoder bitrate kbit/s", g_series.Get("encoder_kbps"));
  rep->Line("  before the step: target within 70-100 %% of %.0f from %s; queue p95 %.0f ms", before_kbps,
            Seconds(settle).c_str(), Percentile(q_before, 0.95));
  rep->Line("  after the step: first target sample below the link at +%s (goal within 2 s: %s);"
            " video allocation below it at +%s",
            Seconds(t_below).c_str(), Verdict(t_below >= 0 && t_below <= 2).c_str(),
            Seconds(t_alloc_below).c_str());
  rep->Line("  after the step: queue under 200 ms for good from +%s (goal within 3 s: %s); "
            "queue p95 %.0f ms, max %.0f ms",
            Seconds(t_queue).c_str(), Verdict(t_queue >= 0 && t_queue <= 3).c_str(),
            Percentile(q_after, 0.95), Percentile(q_after, 1.0));
}

}  // namespace

// Returns 2 for bad arguments, 3 when the output directory or the noise clip cannot be written, 1
// when a push failed to run and 0 otherwise. A missed goal shows in the report and does not change
// the result.
int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: rt_convergence [--runs 1000,3000,step] [--resolution 5] [--fps 25] "
                 "[--max-kbps 3000] [--seconds 40] [--step-seconds 20] [--noise 1] [--out DIR]\n");
    return 2;
  }
  // Nothing leaves the machine: the test resources name no time server, and
  // no report, configuration or crash host is set.
  setenv("LUMEN_RESOURCE_DIR", LUMEN_TEST_RESOURCE_DIR, 0);
  // Cleared before the SDK is first used, so that values inherited from the shell have no effect
  // on the runs.
  for (const char* name :
       {"LUMEN_CLOUD_CONFIG_HOST", "LUMEN_CLOUD_CONFIG_PRE_HOST", "LUMEN_EVENT_REPORT_PROJECT",
        "LUMEN_EVENT_REPORT_ENDPOINT", "LUMEN_EVENT_REPORT_LOGSTORE", "LUMEN_CRASH_UPLOAD_URL",
        "LUMEN_BOLT_PUSH_HOST"})
    unsetenv(name);
  setenv("EGL_PLATFORM", "surfaceless", 0);
  // The directory has to exist before the log path is set, and the clip, the CSV files and the
  // report go under the same --out directory.
  std::string mkdir = "mkdir -p '" + o.out + "/logs'";
  if (std::system(mkdir.c_str()) != 0) return 3;
  TovaLiveBase::setLogPath(o.out + "/logs", 4096);
  // A sink of the printf type takes the lines of both forms, each once.
  LogTap tap(rtc::kLogTypePrintf);
  // Registered once for all runs; g_collect decides which lines are used.
  rtc::LogMessage::AddLogToStream(&tap, rtc::LS_INFO);

  Report rep;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  double load[3] = {0, 0, 0};
  // Of the three averages, just the first, over one minute, is printed, here and at the end,
  // because a busy machine affects the timing.
  getloadavg(load, 3);
  rep.Line("rt_convergence: %ldx%ld-class resolution %" PRId64 " at %" PRId64 " fps, encoder maximum %" PRId64
           " kbit/s; %ld cores, load average %.1f at the start",
           static_cast<long>(TovaLivePushConfig::sizeOfResolution(o.resolution).width),
           static_cast<long>(TovaLivePushConfig::sizeOfResolution(o.resolution).height), o.resolution,
           o.fps, o.max_kbps, cores, load[0]);
  if (o.noise) {
    const auto size = TovaLivePushConfig::sizeOfResolution(o.resolution);
    const std::string clip = o.out + "/noise.y4m";
    if (!api_testing::WriteNoiseY4m(clip, static_cast<int>(size.width), static_cast<int>(size.height), 25)) {
      std::fprintf(stderr, "rt_convergence: cannot write %s\n", clip.c_str());
      return 3;
    }
    // Set before the first pusher is created, so every run films the same clip.
    plat::CaptureSession::SetY4mSource(clip);
    rep.Line("camera: textured noise (%s)", clip.c_str());
  }
  int failures = 0;
  for (const std::string& run : o.runs) {
    std::vector<Phase> phases;
    // One of these three tests matches for any name ParseOptions lets through, so `phases` is
    // never empty when it reaches PushOnce.
    if (run == "1000") phases = {{1000, static_cast<double>(o.seconds)}};
    if (run == "3000") phases = {{3000, 20}};
    if (run == "step") phases = {{3000, static_cast<double>(o.step_seconds)}, {1000, 15}};
    const RunOutcome r = PushOnce(o, phases);
    if (!r.ok) {
      rep.Line("run %s: FAILED: %s", run.c_str(), r.error.c_str());
      ++failures;
      // A failed run is counted and the remaining ones still go ahead; no CSV is written for it.
      continue;
    }
    // Named after the run, so a run listed twice keeps the samples of its last pass.
    WriteCsv(o.out + "/" + run + ".csv", g_series.All());
    if (run == "step") {
      ReportStep(&rep, 3000, 1000, r);
    } else {
      ReportSteady(&rep, run, phases.front().rate_kbps, r);
    }
    uint64_t dropped_queue = r.stats.uplink.dropped_queue, dropped_loss = r.stats.uplink.dropped_loss;
    rep.Line("  shaper: %" PRIu64 " datagrams delivered, %" PRIu64 " lost at random, %" PRIu64
             " dropped at the queue; longest wait %.0f ms; %zu RT_STATS lines",
             r.stats.uplink.delivered, dropped_loss, dropped_queue,
             static_cast<double>(r.stats.uplink.max_queue_us) / 1000.0, r.rtstats_lines.size());
  }
  getloadavg(load, 3);
  rep.Line("load average %.1f at the end", load[0]);
  // The tap lives on this stack frame, so it is taken out before main returns and its destructor
  // runs.
  rtc::LogMessage::RemoveLogToStream(&tap);
  // Written even when runs failed; if the file cannot be opened, the text has still gone to
  // standard output.
  if (std::FILE* f = std::fopen((o.out + "/rt_convergence.txt").c_str(), "w")) {
    std::fputs(rep.text().c_str(), f);
    std::fclose(f);
  }
  return failures == 0 ? 0 : 1;
}
