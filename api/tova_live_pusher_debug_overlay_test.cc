/*
 * Runs a pusher with the floating debug window wired to it through DefaultDiagnosticsServices,
 * then reads back the text the window shows. SetUp replaces the process-wide overlay clock and
 * diagnostics, and TearDown puts them back, so no test may leave a pusher or a shown window
 * behind. Time moves only when a test advances clock_. Window state is read on the main queue
 * through OnMain, which also serves as a barrier for work queued earlier.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/diagnostics_services.h"
#include "api/testing/fake_engine.h"
#include "api/testing/network_time_sandbox.h"
#include "api/tova_live_pusher.h"
#include "diagnostics/overlay/overlay_clock.h"
#include "diagnostics/overlay/tova_push_floating_window.h"
#include "diagnostics/report/zeno_live_event_report_util.h"
#include "foundation/utils/url_mask.h"
#include "platform/dispatch/dispatch.h"

namespace {

// The pusher drives the process's floating window through the real binding.
class DebugOverlayThroughPusherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnostics::SetOverlayClockForTesting(clock_);
    reporter_.setDeployment({});
    api::SetDiagnostics(&binding_);
  }
  // The pusher and the window go first, while binding_ is still installed; the empty main-queue
  // job then lets queued window work finish before the binding is replaced.
  void TearDown() override {
    if (pusher_) pusher_->destory();
    TovaLivePusher::hideDebugView();
    OnMain([] {});
    api::SetDiagnostics(&env_.diagnostics);
    diagnostics::SetOverlayClockForTesting(nullptr);
  }
  // Runs `work` on the main queue and waits for it (and what came before).
  static void OnMain(std::function<void()> work) { plat::DispatchQueue::Main()->Sync(work); }
  std::string TextPage() {
    std::string text;
    OnMain([&] {
      auto* vc = TovaPushFloatingWindow::sharedInstance().floatingVC();
      if (vc) text = vc->debugTextView()->debugTextView()->text();
    });
    return text;
  }

  api_testing::FakeEnvironment env_;
  // A push with "auth_key" asks only the loopback time server.
  api_testing::NetworkTimeSandbox sandbox_;
  std::shared_ptr<diagnostics::ManualOverlayClock> clock_ =
      std::make_shared<diagnostics::ManualOverlayClock>();
  ZenoLiveEventReportUtil reporter_;
  // Built on &reporter_, so it is declared after it and destroyed before it.
  api::DefaultDiagnosticsServices binding_{&reporter_};
  std::shared_ptr<TovaLivePusher> pusher_;
};

TEST_F(DebugOverlayThroughPusherTest, TicksShowThePushersRedactedUrlOnTheTextPage) {
  TovaLivePusher::showDebugView();
  pusher_ = TovaLivePusher::initWithConfig(nullptr);
  ASSERT_TRUE(pusher_);
  ASSERT_TRUE(binding_.hasDebugDataBlock());
  const std::string url = "rtmp://127.0.0.1/live/streamkey123?auth_key=4102444800-0-0-secret";
  ASSERT_EQ(pusher_->startPushWithURL(url), 0);

  // Two ticks of the window's own timer.
  OnMain([&] { clock_->Advance(6); });
  OnMain([] {});
  const std::string text = TextPage();
  const std::string masked = MaskUrlForLog(url);
  // rfind with position 0 matches only at the start, so the masked URL must be the first line.
  EXPECT_EQ(text.rfind("URL : " + masked + "\n", 0), 0u) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("streamkey123"), std::string::npos);

  TovaLivePusher::hideDebugView();
  OnMain([] {});
  OnMain([] {});
  bool hidden = false;
  OnMain([&] { hidden = TovaPushFloatingWindow::sharedInstance().hidden(); });
  EXPECT_TRUE(hidden);

  TovaLivePusher::showDebugView();
  // Destroyed while the window is shown: the data block must go with the pusher, not with the
  // window.
  pusher_->destory();
  EXPECT_FALSE(binding_.hasDebugDataBlock());
  pusher_.reset();
}

}  // namespace
