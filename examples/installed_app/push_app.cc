// A small application on the installed library: previews, pushes the camera
// and microphone to an RTMP URL for a few seconds, stops and exits.
//
//   push_app URL [SECONDS]
//
// Prints first what its main sees of LP_NUM_THREADS.
// Exit codes: 0 pushed, 1 usage, 2 the push did not start, 3 setup failed,
// 4 the push did not stop.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "api/tova_live_base.h"
#include "api/tova_live_push_config.h"
#include "api/tova_live_pusher.h"
#include "api/tova_live_pusher_delegates.h"
#include "platform/dispatch/dispatch.h"
#include "platform/view/view.h"

namespace {

class Delegate : public TovaLivePusherInfoDelegate, public TovaLivePusherErrorDelegate {
 public:
  void onPreviewStarted(TovaLivePusher*) override { preview_started = true; }
  void onPreviewStoped(TovaLivePusher*) override { preview_stopped = true; }
  void onPushStarted(TovaLivePusher*) override { push_started = true; }
  void onPushStoped(TovaLivePusher*) override { push_stopped = true; }
  void onSystemError(TovaLivePusher*, const TovaLivePushError& e) override {
    std::fprintf(stderr, "push_app: system error 0x%08x %s\n",
                 static_cast<unsigned>(e.errorCode), e.errorDescription.c_str());
  }
  void onSDKError(TovaLivePusher*, const TovaLivePushError& e) override {
    std::fprintf(stderr, "push_app: SDK error 0x%08x %s\n", static_cast<unsigned>(e.errorCode),
                 e.errorDescription.c_str());
  }

  std::atomic<bool> preview_started{false}, preview_stopped{false};
  std::atomic<bool> push_started{false}, push_stopped{false};
};

// Serves the main queue on this thread until `done` or `ms` pass.
bool PumpUntil(const std::function<bool()>& done, int64_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    plat::DispatchQueue::RunFor(20);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The software rasteriser's thread count as main finds it: the library sets
  // 0 as it loads, unless the environment holds a count.
  const char* rasteriser_threads = std::getenv("LP_NUM_THREADS");
  std::printf("push_app: LP_NUM_THREADS at the start of main: %s\n",
              rasteriser_threads ? rasteriser_threads : "(unset)");
  std::fflush(stdout);
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s URL [SECONDS]\n", argv[0]);
    return 1;
  }
  const std::string url = argv[1];
  const int seconds = argc == 3 ? std::atoi(argv[2]) : 2;
  if (seconds <= 0) return 1;

  plat::DispatchQueue::SetMainQueuePumpedByApplication(true);
  const char* logs = std::getenv("PUSH_APP_LOG_DIR");
  TovaLiveBase::setLogPath(logs && *logs ? logs : "push_app_logs", 2048);

  auto config = TovaLivePushConfig::initWithResolution(1);
  auto pusher = TovaLivePusher::initWithConfig(config);
  if (!pusher) return 3;
  auto delegate = std::make_shared<Delegate>();
  pusher->setInfoDelegate(delegate);
  pusher->setErrorDelegate(delegate);

  const plat::Size size = config->getPushResolution();
  auto view = plat::View::Create(plat::Rect{0, 0, size.width, size.height});
  auto finish = [&](int code) {
    if (pusher->stopPreview() == 0) PumpUntil([&] { return delegate->preview_stopped.load(); }, 3000);
    pusher->destory();
    return code;
  };

  if (pusher->startPreview(view) != 0 ||
      !PumpUntil([&] { return delegate->preview_started.load(); }, 5000))
    return finish(3);
  if (pusher->startPushWithURL(url) != 0 ||
      !PumpUntil([&] { return delegate->push_started.load(); }, 5000))
    return finish(2);
  PumpUntil([] { return false; }, seconds * 1000);
  if (pusher->stopPush() != 0 || !PumpUntil([&] { return delegate->push_stopped.load(); }, 5000))
    return finish(4);
  std::printf("push_app: pushed %d s to %s\n", seconds, url.c_str());
  return finish(0);
}
