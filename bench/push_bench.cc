// What a whole push costs: the synthetic camera and microphone pushed through
// TovaLivePusher into a private nginx RTMP server, and the same size, rate and
// codecs pushed by ffmpeg into the same server. Run by hand:
//
//   EGL_PLATFORM=surfaceless push_bench [--seconds 15] [--resolution 5] [--fps 30]
//       [--software-encoder] [--out DIR] [--no-ffmpeg]
//
// Each push runs in a child process of its own, so the CPU time and peak
// resident memory are that push's alone. Prints one text table and writes
// DIR/push_bench.txt and DIR/push_bench.png (per-thread shares as bars).
#include <cairo.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "platform/dispatch/dispatch.h"
#include "platform/gl/gl.h"
#include "platform/view/view.h"
#include "publish/rtmp_send_probe.h"

#ifndef LUMEN_SOURCE_DIR
#error "LUMEN_SOURCE_DIR must name the source tree"
#endif

namespace {

// Plays two roles in one executable, chosen by whether a child URL is given. The parent starts the
// server, runs this program again as the child and then ffmpeg, each through RunMeasured, and
// turns the results into a table and a chart. The child previews and pushes, measures a window
// after one second of settling, and writes text lines to a result file. ReadChildResult parses
// those lines, so both formats must change together. A stop signal sets g_stop and ends the
// running child; the parent checks the flag between its long steps and shuts the server down.
struct Options {
  int64_t seconds = 15;
  int64_t resolution = 5;
  int64_t fps = 30;
  bool software_encoder = false;
  bool ffmpeg = true;
  std::string out = "push_bench_out";
  // Child mode: push the library to this URL and write results to this file.
  std::string child_url;
  std::string child_result;
};

using bench_args::ParseInt;

// The two plain flags are handled first; whatever else comes must be followed by a value, so an
// option left without one fails. On false, the fields parsed so far stay changed, and main then
// prints the usage and exits.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--software-encoder") {
      o->software_encoder = true;
      continue;
    }
    if (arg == "--no-ffmpeg") {
      o->ffmpeg = false;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--seconds") {
      if (!ParseInt(value, 1, 3600, &o->seconds)) return false;
    } else if (arg == "--resolution") {
      if (!ParseInt(value, 0, 7, &o->resolution)) return false;
    } else if (arg == "--fps") {
      if (!ParseInt(value, 1, 60, &o->fps)) return false;
    } else if (arg == "--out") {
      o->out = value;
    } else if (arg == "--child-url") {
      o->child_url = value;
    } else if (arg == "--child-result") {
      o->child_result = value;
    } else {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- child side

// Capture-to-send times from the publisher, collected without locks on the
// publisher thread (bounded; extra samples are dropped). Left unfilled, so
// that only the pages written count in the push's resident size.
constexpr size_t kMaxSamples = 1 << 16;
std::unique_ptr<int64_t[]> g_video_us(new int64_t[kMaxSamples]);
std::unique_ptr<int64_t[]> g_audio_us(new int64_t[kMaxSamples]);
std::atomic<size_t> g_video_n{0};
std::atomic<size_t> g_audio_n{0};
// Set only during the measured window, so that samples from the start-up and the tear-down are
// left out.
std::atomic<bool> g_measure{false};

void OnSend(bool audio, int64_t us) {
  if (!g_measure.load(std::memory_order_relaxed)) return;
  auto& n = audio ? g_audio_n : g_video_n;
  // Each call claims its own slot. The counter goes on rising past kMaxSamples, so whoever reads
  // it must clamp it, as RunChild does. At 30 video packets a second the 65536 slots last about
  // 2184 seconds.
  const size_t i = n.fetch_add(1, std::memory_order_relaxed);
  if (i < kMaxSamples) (audio ? g_audio_us : g_video_us)[i] = us;
}

struct ThreadTimes {
  std::string name;
  double cpu_s = 0;
};

// utime + stime of every live thread of this process.
std::vector<ThreadTimes> ReadThreadTimes() {
  std::vector<ThreadTimes> out;
  // The kernel gives thread times in clock ticks; dividing by this turns them into seconds.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    // A thread may end between the directory read and this one; its file is then gone and it is
    // skipped.
    if (!std::getline(stat, line)) continue;
    // The name stands in parentheses and may itself contain spaces or parentheses, so it runs from
    // the first opening one to the last closing one.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ThreadTimes t;
    t.name = line.substr(open + 1, close - open - 1);
    // Skips the closing parenthesis and the space after it, so the first field read is the state.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // Fields after the name: state is the first (3rd overall); utime is 14th.
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    // Field n of the whole line sits at index n - 3 here: utime (14) at 11 and stime (15) at 12,
    // which is why at least 13 fields are needed.
    t.cpu_s = (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
              tick;
    out.push_back(t);
  }
  closedir(dir);
  return out;
}

// utime + stime of the whole process, threads that ended included.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Thread names as the library and Mesa give them, sorted into groups.
std::string GroupOf(const std::string& thread_name) {
  std::string name = thread_name;
  // tolower is undefined for negative values, so each char goes through unsigned char. The
  // patterns below must be written in lower case to match.
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto has = [&](const char* s) { return name.find(s) != std::string::npos; };
  // The first match wins, so the order of these tests matters: a name holding both "render" and
  // "audio" is counted as render.
  if (has("llvmpipe") || has("gallium") || has("glsl") || has("disk_cache")) return "GL rasteriser";
  if (has("render")) return "render";
  if (has("vt_compression") || has("video_encoder") || has("venc") || has("x264") || has("varo"))
    return "encoder";
  if (has("audio") || has("a_encode") || has("aac") || has("apm")) return "audio";
  if (has("rtmp") || has("publish")) return "publisher";
  return "other";
}

// Runs the main queue in slices of at most 20 ms and tests the condition before each, so a
// condition that already holds returns true even with no time left. It returns false at the
// deadline. With a condition that is never true it serves as a pause during which queued work
// still runs.
bool PumpUntil(const std::function<bool()>& done, int64_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    plat::DispatchQueue::RunFor(left < 20 ? left : 20);
  }
  return true;
}

// Turns the pusher's callbacks into flags that PumpUntil polls. They are atomic, so polling is
// correct whichever thread a callback arrives on. Errors are only printed: a start that fails
// after its call returned 0 shows up as a timeout in RunChild.
class WaitDelegate : public TovaLivePusherInfoDelegate, public TovaLivePusherErrorDelegate {
 public:
  std::atomic<bool> preview_started{false};
  std::atomic<bool> preview_stopped{false};
  std::atomic<bool> push_started{false};
  std::atomic<bool> push_stopped{false};
  void onPreviewStarted(TovaLivePusher*) override { preview_started = true; }
  void onPreviewStoped(TovaLivePusher*) override { preview_stopped = true; }
  void onPushStarted(TovaLivePusher*) override { push_started = true; }
  void onPushStoped(TovaLivePusher*) override { push_stopped = true; }
  void onSystemError(TovaLivePusher*, const TovaLivePushError& e) override {
    std::fprintf(stderr, "push_bench: system error 0x%08x %s\n", static_cast<unsigned>(e.errorCode),
                 e.errorDescription.c_str());
  }
  void onSDKError(TovaLivePusher*, const TovaLivePushError& e) override {
    std::fprintf(stderr, "push_bench: SDK error 0x%08x %s\n", static_cast<unsigned>(e.errorCode),
                 e.errorDescription.c_str());
  }
};

// Takes microseconds and returns milliseconds, or -1 without samples. The rank is rounded to the
// nearest sample: with five samples, p 0.5 gives index 2 and p 0.95 gives 0.95 * 4 + 0.5 = 4.3, so
// index 4. The vector is passed by value because it is sorted here.
double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return static_cast<double>(v[i]) / 1000.0;
}

// Returns 0 on success, 3 when the pusher or its preview does not start, 2 when the push does not
// start, and 5 when the result file cannot be opened. The parent treats any status but 0 as a
// failed run.
int RunChild(const Options& o) {
  plat::DispatchQueue::SetMainQueuePumpedByApplication(true);
  TovaLiveBase::setLogPath(o.out + "/logs", 2048);
  // Installed before the push starts; OnSend ignores the samples until g_measure is set.
  avcore::SetRtmpSendProbe(&OnSend);
  auto config = TovaLivePushConfig::initWithResolution(o.resolution);
  // The custom quality mode keeps the frame rate asked for (the presets set their own).
  config->setQualityMode(2);
  config->setFps(o.fps);
  if (o.software_encoder) config->setVideoEncoderMode(1);
  const plat::Size size = config->getPushResolution();
  auto delegate = std::make_shared<WaitDelegate>();
  auto pusher = TovaLivePusher::initWithConfig(config);
  if (!pusher) return 3;
  pusher->setInfoDelegate(delegate);
  pusher->setErrorDelegate(delegate);
  auto view = plat::View::Create(plat::Rect{0, 0, size.width, size.height});
  // A start counts only when the call returns 0 and its callback comes within five seconds. The
  // callback is waited for by running the main queue, not by blocking this thread.
  if (pusher->startPreview(view) != 0 ||
      !PumpUntil([&] { return delegate->preview_started.load(); }, 5000))
    return 3;
  if (pusher->startPushWithURL(o.child_url) != 0 ||
      !PumpUntil([&] { return delegate->push_started.load(); }, 5000))
    return 2;
  // The first second settles (encoder start, first key frame); then measure.
  PumpUntil([] { return false; }, 1000);
  // Baselines for the window. They are read just before sampling is switched on and again just
  // after it is switched off, so the CPU figures cover slightly more time than the samples.
  const std::vector<ThreadTimes> before = ReadThreadTimes();
  const double process0 = ProcessCpuSeconds();
  const uint64_t drawn0 = plat::GlFramePasses().drawn.load();
  const uint64_t read0 = plat::GlFramePasses().read_back.load();
  g_measure = true;
  PumpUntil([] { return false; }, o.seconds * 1000);
  g_measure = false;
  const std::vector<ThreadTimes> after = ReadThreadTimes();
  const double process_s = ProcessCpuSeconds() - process0;
  const uint64_t drawn = plat::GlFramePasses().drawn.load() - drawn0;
  const uint64_t read = plat::GlFramePasses().read_back.load() - read0;
  pusher->stopPush();
  PumpUntil([&] { return delegate->push_stopped.load(); }, 5000);
  // Waits for the callback only if the stop was accepted; otherwise the full three seconds could
  // pass for nothing.
  if (pusher->stopPreview() == 0) PumpUntil([&] { return delegate->preview_stopped.load(); }, 3000);
  pusher->destory();
  pusher.reset();

  // Per group: CPU seconds spent during the measured window.
  std::map<std::string, double> group_s;
  std::map<std::string, double> start;
  // Threads are matched by name, not by id, so the times of threads sharing a name are added up
  // first.
  for (const auto& t : before) start[t.name] += t.cpu_s;
  std::map<std::string, double> end;
  for (const auto& t : after) end[t.name] += t.cpu_s;
  std::FILE* f = std::fopen(o.child_result.c_str(), "w");
  if (!f) return 5;
  for (const auto& [name, s] : end) {
    // A name absent from the first reading belongs to a thread started inside the window, so all
    // its time counts. A thread that ended before the second reading is not listed; its time
    // appears only in the process figure.
    const double spent = s - (start.count(name) ? start[name] : 0.0);
    group_s[GroupOf(name)] += spent;
    // The number comes last because names may contain spaces; the reader splits at the last space.
    std::fprintf(f, "thread %s %.3f\n", name.c_str(), spent);
  }
  for (const auto& [g, s] : group_s) std::fprintf(f, "group %s %.3f\n", g.c_str(), s);
  std::vector<int64_t> v(g_video_us.get(), g_video_us.get() + std::min(g_video_n.load(), kMaxSamples));
  std::vector<int64_t> a(g_audio_us.get(), g_audio_us.get() + std::min(g_audio_n.load(), kMaxSamples));
  std::fprintf(f, "video_ms %.1f %.1f %.1f %zu\n", Percentile(v, 0.5), Percentile(v, 0.95), Percentile(v, 1.0),
               v.size());
  std::fprintf(f, "audio_ms %.1f %.1f %.1f %zu\n", Percentile(a, 0.5), Percentile(a, 0.95), Percentile(a, 1.0),
               a.size());
  std::fprintf(f, "process %.3f\n", process_s);
  std::fprintf(f, "passes %" PRIu64 " %" PRIu64 "\n", drawn, read);
  std::fclose(f);
  return 0;
}

// --------------------------------------------------------------- parent side

std::string Shell(const std::string& command) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit status is dropped, so callers judge success by the text. A command that could not be
  // run gives an empty string, as does one that printed nothing.
  pclose(p);
  return out;
}

// Finds a KEY=value line, as the server script prints them: key RTMP_URL in "RTMP_URL=x" gives
// "x". The first occurrence counts, and a missing key gives an empty string. Without a newline
// after the value, the length stays huge and substr takes the rest of the text.
std::string ValueOf(const std::string& text, const std::string& key) {
  const size_t at = text.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 1;
  return text.substr(from, text.find('\n', from) - from);
}

// Figures of one finished child; ok stays false unless it exited by itself with status 0.
struct RunResult {
  bool ok = false;
  double cpu_s = 0;
  double wall_s = 0;
  double peak_mb = 0;
};

// A stop asked for by SIGINT, SIGTERM or SIGHUP: the running push is ended
// at once, the server stopped and nothing of the run is left behind.
volatile sig_atomic_t g_stop = 0;
// The push to end on a stop signal, or 0 when none is running.
volatile pid_t g_running_child = 0;

// Does only what a signal handler may do: it sets a flag and calls kill. The pid is copied first,
// so the test and the kill use the same value.
void OnStopSignal(int) {
  g_stop = 1;
  const pid_t child = g_running_child;
  if (child > 0) kill(child, SIGTERM);
}

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // reads of the server's start go on
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

// Runs argv as a child and reports its own CPU time and peak resident size.
// The child dies with this process, however that ends.
RunResult RunMeasured(const std::vector<std::string>& args, bool quiet) {
  RunResult r;
  // After a stop no further push is started; the caller gets a result that is not ok.
  if (g_stop) return r;
  std::vector<char*> argv;
  // The pointers refer into args, which outlives the fork and exec. The cast is there for execvp's
  // signature; the strings are not modified.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  sigset_t stops, saved;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  // Blocked across the fork: a stop arriving before the pid is stored would find no child to end
  // and leave it running. It is delivered once the mask is restored below, when the handler can
  // see the pid.
  sigprocmask(SIG_BLOCK, &stops, &saved);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid > 0) g_running_child = pid;
  if (pid != 0) sigprocmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come. The changed parent
    // pid reveals that case, and the child leaves at once.
    if (getppid() != parent) _exit(126);
    // The defaults come back before the signals are unblocked, so a pending stop ends the child
    // instead of running the parent's handler. The mask has to be restored too, since it survives
    // exec.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (quiet) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
    }
    execvp(argv[0], argv.data());
    // Reached only if execvp failed. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which would otherwise be flushed twice.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  pid_t waited;
  do {
    waited = wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  // Once the child has been reaped the system may reuse its pid, so later stop signals must not
  // find it here.
  g_running_child = 0;
  if (waited != pid) return r;
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // Linux reports ru_maxrss in units of 1024 bytes, so this gives mebibytes.
  r.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!r.ok) std::fprintf(stderr, "push_bench: %s exited with status %d\n", argv[0], status);
  return r;
}

// Video frames in the newest recording of `stream` (ffprobe counts them).
std::string FramesRecorded(const std::string& record_dir, const std::string& stream) {
  const std::string file =
      Shell("ls -t " + record_dir + "/" + stream + "-*.flv 2>/dev/null | head -1");
  if (file.empty()) return "?";
  std::string path = file.substr(0, file.find('\n'));
  std::string n = Shell("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                        "stream=nb_read_frames -of csv=p=0 '" + path + "'");
  while (!n.empty() && (n.back() == '\n' || n.back() == ',')) n.pop_back();
  return n.empty() ? "?" : n;
}

// One pusher's line of the table. The groups, threads, latency and pass texts come from the
// child's result file and so are filled only for the library, not for ffmpeg.
struct Row {
  std::string name;
  RunResult run;
  double seconds = 0;  // of push
  std::string frames;
  std::map<std::string, double> groups;  // CPU seconds
  std::vector<std::pair<std::string, double>> threads;
  std::string video_ms, audio_ms, passes;
  double window_cpu_s = -1;  // CPU in the measured window, when known
};

// Reads the lines written by RunChild. Unknown kinds are skipped, and a file that cannot be opened
// leaves the row as it was.
void ReadChildResult(const std::string& path, Row* row) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string kind;
    s >> kind;
    if (kind == "group" || kind == "thread") {
      // The value follows the last space, since names may hold spaces: in "group GL rasteriser
      // 1.234" that space is at 19, so the name is 19 - 5 - 1 = 13 characters from index 6.
      const size_t last = line.rfind(' ');
      const std::string name = line.substr(kind.size() + 1, last - kind.size() - 1);
      const double v = std::strtod(line.c_str() + last + 1, nullptr);
      if (kind == "group")
        row->groups[name] = v;
      else
        row->threads.emplace_back(name, v);
    } else if (kind == "video_ms") {
      // Drops the kind and its space, nine characters here and seven for the passes; the rest
      // stays text and is printed as it is.
      row->video_ms = line.substr(9);
    } else if (kind == "audio_ms") {
      row->audio_ms = line.substr(9);
    } else if (kind == "process") {
      s >> row->window_cpu_s;
    } else if (kind == "passes") {
      row->passes = line.substr(7);
    }
  }
}

// Must list each name GroupOf can return: the table and the chart walk this array, so a group
// missing here would not be shown.
const char* kGroups[] = {"GL rasteriser", "render", "encoder", "audio", "publisher", "other"};

void WriteChart(const std::string& path, const Row& lib, double seconds) {
  const int width = 760, height = 360;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 14);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, 20, 24);
  cairo_show_text(cr, (lib.name + ": CPU per thread group, % of one core").c_str());
  // The scale covers at least 10 %, which keeps tiny shares from filling the width and the
  // division below from meeting zero.
  double max_share = 10;
  for (const char* g : kGroups) {
    auto it = lib.groups.find(g);
    if (it != lib.groups.end()) max_share = std::max(max_share, 100 * it->second / seconds);
  }
  // Leaves 260 pixels for the names on the left and the labels on the right, so the longest bar
  // gets 500. With a largest share of 50 %, one percent is 10 pixels.
  const double scale = (width - 260) / max_share;
  int y = 50;
  for (const char* g : kGroups) {
    auto it = lib.groups.find(g);
    const double share = it == lib.groups.end() ? 0 : 100 * it->second / seconds;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, 20, y + 20);
    cairo_show_text(cr, g);
    cairo_set_source_rgb(cr, 0.25, 0.45, 0.8);
    // At least one pixel wide, so a group without CPU time still shows a mark.
    cairo_rectangle(cr, 140, y + 4, std::max(1.0, share * scale), 24);
    cairo_fill(cr);
    char label[32];
    std::snprintf(label, sizeof label, "%.1f %%", share);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, 150 + share * scale, y + 20);
    cairo_show_text(cr, label);
    // Six rows of 44 pixels from 50 put the last bar's lower edge at 298, inside the height of
    // 360. More groups would need a taller image.
    y += 44;
  }
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// The three load averages. They are printed with the results because other work on the machine
// distorts the figures.
std::string Load() {
  std::string s = Shell("cat /proc/loadavg");
  std::istringstream in(s);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int RunParent(const Options& o, const char* self) {
  // The result is not checked, since the directory may exist from an earlier run.
  mkdir(o.out.c_str(), 0755);
  const std::string server_dir = o.out + "/server";
  const std::string source = LUMEN_SOURCE_DIR;
  const std::string started = Shell(source + "/tools/rtmp-server start '" + server_dir + "'");
  const std::string base = ValueOf(started, "RTMP_URL");
  const std::string records = ValueOf(started, "RTMP_RECORD_DIR");
  if (base.empty()) {
    std::fprintf(stderr, "push_bench: the RTMP server did not start:\n%s", started.c_str());
    // Stop is called even though no URL came back, so that a server that got only partly started
    // is not left running.
    Shell(source + "/tools/rtmp-server stop '" + server_dir + "'");
    return 1;
  }
  // Asked after each long step. On a stop it shuts the server down, and the caller returns 130,
  // the shell's value for SIGINT (128 + 2), used here for all three signals.
  auto stopped = [&] {
    if (!g_stop) return false;
    Shell(source + "/tools/rtmp-server stop '" + server_dir + "'");
    std::fprintf(stderr, "push_bench: stopped by a signal; the server is stopped\n");
    return true;
  };
  if (stopped()) return 130;
  auto config = TovaLivePushConfig::initWithResolution(o.resolution);
  const plat::Size size = config->getPushResolution();
  const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Counts the CPUs this process may run on, which can be fewer than the machine has, for example
  // under taskset.
  const long cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                       : sysconf(_SC_NPROCESSORS_ONLN);
  std::vector<Row> rows;

  Row lib;
  lib.name = std::string("lumen ") + (o.software_encoder ? "software" : "hardware");
  const std::string load_lib = Load();
  {
    const std::string result = o.out + "/child_result.txt";
    // The child is this same executable; the URL makes main take the child branch. An option that
    // affects the push must be passed on here, or the child would use its default.
    std::vector<std::string> args = {self, "--child-url", base + "/bench",
                                     "--child-result", result,
                                     "--seconds", std::to_string(o.seconds),
                                     "--resolution", std::to_string(o.resolution),
                                     "--fps", std::to_string(o.fps), "--out", o.out};
    if (o.software_encoder) args.push_back("--software-encoder");
    lib.run = RunMeasured(args, false);
    // Start-up and tear-down are in the process figures too: about two seconds.
    lib.seconds = lib.run.wall_s;
    ReadChildResult(result, &lib);
    lib.frames = FramesRecorded(records, "bench");
  }
  const std::string load_after_lib = Load();

  if (stopped()) return 130;

  Row ff;
  ff.name = "ffmpeg";
  std::string load_ff;
  if (o.ffmpeg) {
    load_ff = Load();
    char video[128], audio[128];
    std::snprintf(video, sizeof video, "testsrc2=size=%dx%d:rate=%d", w, h, static_cast<int>(o.fps));
    std::snprintf(audio, sizeof audio, "sine=frequency=1000:sample_rate=48000");
    // -re reads the inputs at their own rate, so ffmpeg also spends about the asked number of
    // seconds instead of encoding as fast as it can. -g sets a key frame every two seconds, 60
    // frames at 30 a second.
    ff.run = RunMeasured({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                          "-i", video, "-re", "-f", "lavfi", "-i", audio, "-t",
                          std::to_string(o.seconds), "-c:v", "libx264", "-preset", "superfast",
                          "-pix_fmt", "yuv420p", "-g", std::to_string(o.fps * 2), "-c:a", "aac",
                          "-ac", "1", "-f", "flv", base + "/ffmpeg"},
                         false);
    ff.seconds = ff.run.wall_s;
    ff.frames = FramesRecorded(records, "ffmpeg");
  }
  if (stopped()) return 130;
  Shell(source + "/tools/rtmp-server stop '" + server_dir + "'");

  std::ostringstream t;
  char line[512];
  std::snprintf(line, sizeof line,
                "push_bench: %dx%d, %d fps, %d s, %ld cores; load before lumen %s, after %s%s%s\n", w,
                h, static_cast<int>(o.fps), static_cast<int>(o.seconds), cores, load_lib.c_str(),
                load_after_lib.c_str(), o.ffmpeg ? ", before ffmpeg " : "", load_ff.c_str());
  t << line;
  std::snprintf(line, sizeof line, "%-18s %8s %9s %8s %8s\n", "pusher", "cpu s/s", "peak MB", "frames",
                "wall s");
  t << line;
  for (const Row* r : {&lib, &ff}) {
    if (r == &ff && !o.ffmpeg) continue;
    // Average cores over the whole life of the process. A run that was not started or not reaped
    // has zero seconds and prints 0 instead of dividing by it.
    std::snprintf(line, sizeof line, "%-18s %8.3f %9.1f %8s %8.1f%s\n", r->name.c_str(),
                  r->seconds > 0 ? r->run.cpu_s / r->seconds : 0, r->run.peak_mb, r->frames.c_str(),
                  r->seconds, r->run.ok ? "" : "  (failed)");
    t << line;
  }
  // Covers the window only, so it can differ from the table's figure, which includes start-up and
  // tear-down.
  std::snprintf(line, sizeof line,
                "lumen, measured window of %d s (after 1 s of settling): process %.3f cores\n",
                static_cast<int>(o.seconds), lib.window_cpu_s / static_cast<double>(o.seconds));
  t << line;
  for (const char* g : kGroups) {
    auto it = lib.groups.find(g);
    const double s = it == lib.groups.end() ? 0 : it->second;
    std::snprintf(line, sizeof line, "  %-14s %6.1f %% of one core\n", g, 100 * s / o.seconds);
    t << line;
  }
  t << "  video glass-to-packet ms p50 p95 max count: " << lib.video_ms << "\n";
  t << "  audio capture-to-packet ms p50 p95 max count: " << lib.audio_ms << "\n";
  {
    std::istringstream p(lib.passes);
    double drawn = 0, read = 0;
    p >> drawn >> read;
    // Per video packet sent in the window.
    std::istringstream v(lib.video_ms);
    double p50, p95, pmax, count = 0;
    v >> p50 >> p95 >> pmax >> count;
    // At least 1, so a window without video packets does not divide by zero.
    const double frames = std::max(1.0, count);
    std::snprintf(line, sizeof line, "  full-frame GL passes per frame: drawn %.2f, read back %.2f\n",
                  drawn / frames, read / frames);
    t << line;
  }
  t << "lumen threads (CPU s in the window):\n";
  std::sort(lib.threads.begin(), lib.threads.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [name, s] : lib.threads) {
    // Threads below 10 ms are left out of this list, but their time is still in the group figures.
    if (s < 0.01) continue;
    std::snprintf(line, sizeof line, "  %-20s %-14s %7.2f\n", name.c_str(), GroupOf(name).c_str(), s);
    t << line;
  }
  std::fputs(t.str().c_str(), stdout);
  std::ofstream(o.out + "/push_bench.txt") << t.str();
  WriteChart(o.out + "/push_bench.png", lib, static_cast<double>(o.seconds));
  std::printf("wrote %s/push_bench.txt and %s/push_bench.png\n", o.out.c_str(), o.out.c_str());
  // Only the library's run decides the exit status; a failed ffmpeg run is just marked in the
  // table.
  return lib.run.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 keeps a value the user has set. The child process inherits the variable.
  setenv("EGL_PLATFORM", "surfaceless", 0);
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s [--seconds N] [--resolution R] [--fps F] [--software-encoder] "
                 "[--out DIR] [--no-ffmpeg]\n",
                 argv[0]);
    return 1;
  }
  // Taken before the handlers are installed, so the child keeps the default actions and a SIGTERM
  // from the parent ends it.
  if (!o.child_url.empty()) return RunChild(o);
  CatchStopSignals();
  char self[4096];
  // Gives the program's real path, so the child can be started whatever argv[0] or the PATH says.
  // readlink adds no terminator, hence the byte kept free and the zero written below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  return RunParent(o, self);
}
