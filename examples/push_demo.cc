// Pushes the camera and microphone to an RTMP or real-time URL for a while,
// printing one line for every delegate call it receives. Only the public
// classes are used.
//
//   push_demo --url URL [--seconds N] [--resolution R] [--software-encoder]
//
// Exit codes: 0 done, 1 usage, 2 the push did not start within 5 s,
// 3 the pusher or its preview could not be set up, 4 the push did not stop.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/tova_live_base.h"
#include "api/tova_live_push_config.h"
#include "api/tova_live_pusher.h"
#include "api/tova_live_pusher_delegates.h"
#include "platform/dispatch/dispatch.h"
#include "platform/view/view.h"

namespace {

constexpr int kExitUsage = 1;
// The same code is returned when startPushWithURL refuses the call at once, without any wait.
constexpr int kExitPushTimeout = 2;
constexpr int kExitSetup = 3;
constexpr int kExitNoStop = 4;

// The defaults stand for each option the command line leaves out. The URL has none, so an empty
// one marks it as missing.
struct Options {
  std::string url;
  int64_t seconds = 10;
  int64_t resolution = 4;
  bool software_encoder = false;
};

void PrintUsage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --url URL [--seconds N] [--resolution R] [--software-encoder]\n"
               "  --url URL           rtmp://host[:port]/app/stream, or\n"
               "                      bolt://host[:port]/app/stream?slb_ip=IP:PORT, to push to\n"
               "  --seconds N         how long to push once started (default 10)\n"
               "  --resolution R      push resolution 0..7 (default 4, 544x960)\n"
               "  --software-encoder  encode video with the software H.264 encoder\n"
               "Camera and microphone are the synthetic stand-ins; LUMEN_AUDIO_INPUT\n"
               "chooses the microphone signal (default sine:1000:-20).\n"
               "Library log files go to LUMEN_DEMO_LOG_DIR (default ./push_demo_logs).\n",
               argv0);
}

// Accepts a whole decimal number within lo..hi, both ends included, and writes *out only on
// success.
bool ParseInt(const char* text, int64_t lo, int64_t hi, int64_t* out) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be taken for a new one.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  // end == text catches text without digits, and *end catches a tail, so "10s" is refused rather
  // than read as 10.
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A repeated option overwrites the earlier one. False covers an unknown option, a missing or
// out-of-range value, and no URL; main then prints the usage text.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--software-encoder") {
      o->software_encoder = true;
      continue;
    }
    // Options from here on take a value, so one in last place has none. With --seconds 30, ++i
    // steps over the 30 and the loop goes on after it.
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--url") {
      o->url = value;
    } else if (arg == "--seconds") {
      // At most one day, 86400 s, which keeps the later conversion to milliseconds far inside
      // int64_t.
      if (!ParseInt(value, 1, 24 * 3600, &o->seconds)) return false;
    } else if (arg == "--resolution") {
      if (!ParseInt(value, 0, 7, &o->resolution)) return false;
    } else {
      return false;
    }
  }
  return !o->url.empty();
}

// One line per delegate call on standard output, from any thread.
class CallPrinter {
 public:
  CallPrinter() : start_(std::chrono::steady_clock::now()) {}

  // The format attribute counts this as argument 1, hence 2 for the format and 3 for the first
  // value. vsnprintf cuts the text at 1023 characters.
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The offset is taken before the lock, so it tells when the call came in, not when it got its
    // turn to print. Two threads that meet here can print their offsets slightly out of order.
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::lock_guard<std::mutex> lock(mu_);
    std::fprintf(stdout, "%s +%8.3f s  %s\n", WallClock().c_str(), t, text);
    std::fflush(stdout);
  }

 private:
  static std::string WallClock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    localtime_r(&ts.tv_sec, &parts);
    char text[32];
    // Nanoseconds divided by 1,000,000 leave milliseconds from 0 to 999, so 123456789 prints as
    // .123.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", parts.tm_hour, parts.tm_min,
                  parts.tm_sec, ts.tv_nsec / 1000000);
    return text;
  }

  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
};

}  // namespace

namespace {

// Every delegate method the pusher calls prints its line; the ones the demo
// waits for also raise a flag.
class DemoDelegate : public TovaLivePusherInfoDelegate,
                     public TovaLivePusherNetworkDelegate,
                     public TovaLivePusherErrorDelegate,
                     public TovaLivePusherBGMDelegate {
 public:
  explicit DemoDelegate(CallPrinter* out) : out_(out) {}

  // Raised on whichever thread calls the delegate and polled by main through PumpUntil, hence
  // atomic. The flags are not lowered again, so one delegate serves one start and stop.
  std::atomic<bool> previewStarted{false};
  std::atomic<bool> pushStarted{false};
  std::atomic<bool> pushStopped{false};
  std::atomic<bool> previewStopped{false};

  // Info.
  void onPreviewStarted(TovaLivePusher*) override {
    Plain("onPreviewStarted");
    // The flag rises after the line is out, so main cannot move on before this call has been
    // printed. The other methods that raise a flag keep the same order.
    previewStarted = true;
  }
  void onPreviewStoped(TovaLivePusher*) override {
    Plain("onPreviewStoped");
    previewStopped = true;
  }
  void onFirstFramePreviewed(TovaLivePusher*) override { Plain("onFirstFramePreviewed"); }
  void onPushStarted(TovaLivePusher*) override {
    Plain("onPushStarted");
    pushStarted = true;
  }
  void onPushStoped(TovaLivePusher*) override {
    Plain("onPushStoped");
    pushStopped = true;
  }
  void onPushPaused(TovaLivePusher*) override { Plain("onPushPaused"); }
  void onPushResumed(TovaLivePusher*) override { Plain("onPushResumed"); }
  void onPushRestart(TovaLivePusher*) override { Plain("onPushRestart"); }

  // Network.
  void onConnectFail(TovaLivePusher*, const TovaLivePushError& e) override {
    WithError("onConnectFail", e);
  }
  void onReconnectError(TovaLivePusher*, const TovaLivePushError& e) override {
    WithError("onReconnectError", e);
  }
  void onNetworkPoor(TovaLivePusher*) override { Plain("onNetworkPoor"); }
  void onConnectRecovery(TovaLivePusher*) override { Plain("onConnectRecovery"); }
  void onReconnectStart(TovaLivePusher*) override { Plain("onReconnectStart"); }
  void onReconnectSuccess(TovaLivePusher*) override { Plain("onReconnectSuccess"); }
  void onConnectionLost(TovaLivePusher*) override { Plain("onConnectionLost"); }
  void onSendDataTimeout(TovaLivePusher*) override { Plain("onSendDataTimeout"); }
  void onSendSeiMessage(TovaLivePusher*) override { Plain("onSendSeiMessage"); }
  void onPacketsLost(TovaLivePusher*) override { Plain("onPacketsLost"); }

  // Errors.
  void onSystemError(TovaLivePusher*, const TovaLivePushError& e) override {
    WithError("onSystemError", e);
  }
  void onSDKError(TovaLivePusher*, const TovaLivePushError& e) override {
    WithError("onSDKError", e);
  }

  // Background music.
  void onStarted(TovaLivePusher*) override { Plain("onStarted"); }
  void onStoped(TovaLivePusher*) override { Plain("onStoped"); }
  void onPaused(TovaLivePusher*) override { Plain("onPaused"); }
  void onResumed(TovaLivePusher*) override { Plain("onResumed"); }
  void onCompleted(TovaLivePusher*) override { Plain("onCompleted"); }
  void onOpenFailed(TovaLivePusher*) override { Plain("onOpenFailed"); }
  void onDownloadTimeout(TovaLivePusher*) override { Plain("onDownloadTimeout"); }
  void onProgress(TovaLivePusher*, int64_t progress, int64_t duration) override {
    out_->Line("onProgress(pusher, progress=%" PRId64 ", duration=%" PRId64 ")", progress,
               duration);
  }

 private:
  void Plain(const char* method) { out_->Line("%s(pusher)", method); }
  void WithError(const char* method, const TovaLivePushError& e) {
    // The cast makes the code print as eight unsigned hex digits, so -1 shows as 0xffffffff.
    out_->Line("%s(pusher, error=0x%08" PRIx32 " \"%s\")", method,
               static_cast<uint32_t>(e.errorCode), e.errorDescription.c_str());
  }

  // Not owned. The printer must outlive the delegate's last call; main declares it before the
  // delegate and the pusher, so it is destroyed after them.
  CallPrinter* out_;
};

}  // namespace

namespace {

// Serves the main queue on this thread until `done` answers true or `ms` pass.
bool PumpUntil(const std::function<bool()>& done, int64_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is asked before the time is checked, so a flag that is already up gives true
  // even with ms at 0.
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    // Slices of at most 20 ms let a flag raised on another thread be noticed soon. The last slice
    // is cut to the time left, so with 7 ms to go it asks for 7.
    plat::DispatchQueue::RunFor(left < 20 ? left : 20);
  }
  return true;
}

std::string LogDirectory() {
  const char* dir = std::getenv("LUMEN_DEMO_LOG_DIR");
  return dir && *dir ? dir : "push_demo_logs";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    PrintUsage(argv[0]);
    return kExitUsage;
  }
  // The application's main thread serves the main queue.
  plat::DispatchQueue::SetMainQueuePumpedByApplication(true);

  TovaLiveBase::setLogPath(LogDirectory(), 2048);

  auto config = TovaLivePushConfig::initWithResolution(options.resolution);
  if (options.software_encoder) config->setVideoEncoderMode(1);
  const plat::Size size = config->getPushResolution();
  std::fprintf(stderr,
               "push_demo: resolution %" PRId64 " (%dx%d), %" PRId64 " fps, AAC %" PRId64
               " Hz, %" PRId64 " channel(s), %s encoder, pushing for %" PRId64 " s\n",
               options.resolution, static_cast<int>(size.width), static_cast<int>(size.height),
               config->fps(), config->audioSampleRate(), config->audioChannel(),
               options.software_encoder ? "software" : "hardware", options.seconds);

  CallPrinter printer;
  auto delegate = std::make_shared<DemoDelegate>(&printer);
  auto pusher = TovaLivePusher::initWithConfig(config);
  if (!pusher) {
    std::fprintf(stderr, "push_demo: the pusher refused the configuration\n");
    return kExitSetup;
  }
  // The delegates are set before the preview starts, so that its first calls are printed too.
  pusher->setInfoDelegate(delegate);
  pusher->setNetworkDelegate(delegate);
  pusher->setErrorDelegate(delegate);
  pusher->setBGMDelegate(delegate);

  // The application's view, as big as the picture pushed.
  auto view = plat::View::Create(plat::Rect{0, 0, size.width, size.height});

  // Leaves the pusher as an application would before it exits.
  auto finish = [&](int code) {
    // The wait is skipped when stopPreview returns an error, since no callback is then expected. A
    // preview that does not report its stop within 3 s leaves the exit code as it was.
    if (pusher->stopPreview() == 0)
      PumpUntil([&] { return delegate->previewStopped.load(); }, 3000);
    pusher->destory();
    pusher.reset();
    return code;
  };

  int result = pusher->startPreview(view);
  // A nonzero result skips the wait, so a 0 in the message below means that onPreviewStarted did
  // not come within 5 s.
  if (result != 0 ||
      !PumpUntil([&] { return delegate->previewStarted.load(); }, 5000)) {
    std::fprintf(stderr, "push_demo: the preview did not start (startPreview gave %d)\n", result);
    return finish(kExitSetup);
  }

  result = pusher->startPushWithURL(options.url);
  if (result != 0 || !PumpUntil([&] { return delegate->pushStarted.load(); }, 5000)) {
    std::fprintf(stderr, "push_demo: the push did not start within 5 s (startPushWithURL gave %d)\n",
                 result);
    return finish(kExitPushTimeout);
  }

  // The condition is never true, so this lets the chosen time pass. A plain sleep would leave the
  // main queue unserved for as long as the push runs.
  PumpUntil([] { return false; }, options.seconds * 1000);

  result = pusher->stopPush();
  // Waits for onPushStoped before finish takes down the preview and the pusher.
  if (result != 0 || !PumpUntil([&] { return delegate->pushStopped.load(); }, 5000)) {
    std::fprintf(stderr, "push_demo: the push did not stop within 5 s (stopPush gave %d)\n",
                 result);
    return finish(kExitNoStop);
  }
  return finish(0);
}
