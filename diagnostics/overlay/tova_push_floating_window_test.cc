#include "diagnostics/overlay/tova_push_floating_window.h"

#include <gtest/gtest.h>

#include <thread>

#include "diagnostics/overlay/testing/overlay_test_env.h"

namespace {

namespace c2d = plat::canvas2d;
using diagnostics::overlay_testing::LocalWallMicros;
using diagnostics::overlay_testing::PumpMain;
using diagnostics::overlay_testing::SavePng;
using plat::MakeRect;

// The host application's window, below the overlay.
class AppController : public c2d::ViewController {
 public:
  void touchesBegan(const c2d::Touch&) override { ++began; }
  int began = 0;
};

std::vector<std::string> SpringChanges() {
  std::vector<std::string> out;
  for (const auto& r : c2d::AnimationLog()) {
    if (!r.spring) continue;
    EXPECT_EQ(r.duration, 0.2);
    EXPECT_EQ(r.delay, 0);
    EXPECT_EQ(r.damping, 0.9);
    EXPECT_EQ(r.velocity, 0.5);
    for (const auto& c : r.changes) out.push_back(c);
  }
  return out;
}

void Tap(double x, double y) {
  c2d::SendTouch(c2d::TouchPhase::kBegan, {x, y});
  c2d::SendTouch(c2d::TouchPhase::kEnded, {x, y});
}

void Drag(plat::Point from, plat::Point to) {
  c2d::SendTouch(c2d::TouchPhase::kBegan, from);
  c2d::SendTouch(c2d::TouchPhase::kMoved, to);
  c2d::SendTouch(c2d::TouchPhase::kEnded, to);
}

class FloatingWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c2d::Screen::SetBounds({375, 667});
    clock_ = std::make_shared<diagnostics::ManualOverlayClock>(LocalWallMicros(14, 3, 7));
    diagnostics::SetOverlayClockForTesting(clock_);
    SetOverlayFactsForTesting({[] { return std::string("Demo"); }, [] { return 5.0f; },
                               [] { return 64.0f; }});
    c2d::ClearAnimationLog();
  }
  void TearDown() override {
    diagnostics::SetOverlayClockForTesting(nullptr);
    SetOverlayFactsForTesting({});
    PumpMain();
  }
  std::shared_ptr<diagnostics::ManualOverlayClock> clock_;
};

// One scripted run on virtual time through the process's window.
TEST_F(FloatingWindowTest, ScriptedRun) {
  auto app = c2d::Window::Create();
  auto app_vc = std::make_shared<AppController>();
  app->setRootViewController(app_vc);
  app->makeKeyAndVisible();

  auto& window = TovaPushFloatingWindow::sharedInstance();
  window.addDebugLog("dropped before the first show");
  EXPECT_EQ(window.floatingVC(), nullptr);
  window.show();
  PumpMain();
  TovaPushFloatingController* vc = window.floatingVC();
  ASSERT_NE(vc, nullptr);
  const auto& ball = vc->suspendBallView();
  const auto& panel = vc->floatingDebugView();
  const auto& text_page = vc->debugTextView();
  const auto& root = vc->view();
  EXPECT_EQ(window.windowLevel(), c2d::kWindowLevelAlert + 1);
  EXPECT_EQ(ball->frame(), MakeRect(0, 333.5, 50, 50));
  EXPECT_EQ(window.activeFrame(), MakeRect(-10, 323.5, 70, 70));
  EXPECT_EQ(vc->currentActiveView(), 0);
  SavePng(c2d::RenderScreen(2), "window_ball.png");
  c2d::ClearAnimationLog();

  // The ball opens the panel above it (pulled inside the margin when made).
  Tap(25, 358);
  EXPECT_EQ(vc->currentActiveView(), 1);
  EXPECT_EQ(ball->superview(), nullptr);
  EXPECT_EQ(panel->superview(), root.get());
  EXPECT_EQ(panel->frame(), MakeRect(3, 93.5, 200, 240));
  EXPECT_EQ(window.activeFrame(), MakeRect(-7, 83.5, 220, 260));
  SavePng(c2d::RenderScreen(2), "window_panel.png");

  // "数据列表" opens the text page, scaled in.
  Tap(103, 260.5);
  EXPECT_EQ(vc->currentActiveView(), 2);
  EXPECT_EQ(text_page->superview(), root.get());
  EXPECT_EQ(text_page->transformScaleX(), 1);
  const double t = 375 * 45.0 / 320.0;
  EXPECT_EQ(text_page->frame(), MakeRect(0, t, 375, 667 - 2 * t));
  auto log = c2d::AnimationLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().duration, 0.2);
  EXPECT_EQ(log.back().changes, std::vector<std::string>{"TovaPushDebugTextView.scale=(1,1)"});

  // "X" goes back to the panel; the page leaves on the next main turn.
  Tap(330, t + 45);
  EXPECT_EQ(vc->currentActiveView(), 1);
  PumpMain();
  EXPECT_EQ(text_page->superview(), nullptr);

  // The panel's back button returns to the ball, pulled to x 3.
  c2d::ClearAnimationLog();
  Tap(188.5, 103);
  EXPECT_EQ(vc->currentActiveView(), 0);
  EXPECT_EQ(ball->frame(), MakeRect(3, 333.5, 50, 50));
  EXPECT_EQ(SpringChanges(),
            std::vector<std::string>{"TovaPushSuspendBallView.frame=(3,333.5,50,50)"});

  // A drag moves both views; on release only the panel springs back.
  c2d::ClearAnimationLog();
  c2d::SendTouch(c2d::TouchPhase::kBegan, {28, 358});
  c2d::SendTouch(c2d::TouchPhase::kMoved, {78, 244.5});
  EXPECT_EQ(panel->frame(), MakeRect(53, -20, 200, 240));
  EXPECT_EQ(ball->frame(), MakeRect(53, 220, 50, 50));
  c2d::SendTouch(c2d::TouchPhase::kEnded, {78, 244.5});
  EXPECT_EQ(SpringChanges(),
            std::vector<std::string>{"TovaPushFloatingDebugView.frame=(53,3,200,240)"});
  EXPECT_EQ(panel->frame(), MakeRect(53, 3, 200, 240));

  // Released inside the margin: nothing springs.
  c2d::ClearAnimationLog();
  Drag({78, 245}, {98, 245});
  EXPECT_TRUE(SpringChanges().empty());
  EXPECT_EQ(ball->frame(), MakeRect(73, 220, 50, 50));

  // Both above the margin: the ball springs, then the panel.
  c2d::ClearAnimationLog();
  Drag({98, 245}, {98, -55});
  EXPECT_EQ(SpringChanges(),
            (std::vector<std::string>{"TovaPushSuspendBallView.frame=(73,3,50,50)",
                                      "TovaPushFloatingDebugView.frame=(73,3,200,240)"}));

  // Outside the active rectangle the application gets the touch.
  EXPECT_EQ(c2d::SendTouch(c2d::TouchPhase::kBegan, {300, 600}), app_vc->view().get());
  c2d::SendTouch(c2d::TouchPhase::kEnded, {300, 600});
  EXPECT_EQ(app_vc->began, 1);

  // Idle for more than 10 s: the next tick dims the ball and the panel, not
  // the open page; a tap brings them back.
  Tap(98, 28);  // ball -> panel
  Tap(173, 170);  // "数据列表"
  ASSERT_EQ(vc->currentActiveView(), 2);
  const double touched = window.lastClikcTime();
  clock_->Advance(11);
  EXPECT_EQ(panel->alpha(), 1.0) << "no tick since the idle time passed";
  clock_->Advance(1);
  ASSERT_GT(clock_->NowSeconds() - touched, 10);
  EXPECT_EQ(panel->alpha(), 0.5);
  EXPECT_EQ(ball->alpha(), 0.5);
  EXPECT_EQ(text_page->alpha(), 1.0);
  Tap(330, t + 45);
  EXPECT_EQ(panel->alpha(), 1.0);
  EXPECT_EQ(ball->alpha(), 1.0);
  PumpMain();

  // Ticks every 3 s hand the block's record to the text page, the chart page
  // and the panel; no block hands them nothing.
  int calls = 0;
  window.startUpdateDebugData([&calls] {
    ++calls;
    auto info = std::make_shared<TovaPushDebugInfo>();
    info->url = "tick-url";
    info->currentUploadAudioPts = 150000;
    return info;
  });
  clock_->Advance(2.9);
  EXPECT_EQ(calls, 0);
  clock_->Advance(0.1);
  EXPECT_EQ(calls, 1);
  PumpMain();
  EXPECT_EQ(text_page->debugTextView()->text().rfind("URL : tick-url\n", 0), 0u);
  EXPECT_EQ(vc->debugChartView()->ptsViewMaxValue(), 200000);
  EXPECT_EQ(panel->currentCPULabel()->text(), "5.00");
  window.stopUpdateDebugData();
  clock_->Advance(3);
  PumpMain();
  EXPECT_EQ(text_page->debugTextView()->text(), "Empty Data");

  // Log lines: "[HH:mm:ss]<thread:N> message\n", N 1 on the main queue's
  // thread and 2 or more elsewhere.
  clock_->SetWallMicros(LocalWallMicros(14, 3, 7));
  window.addDebugLog("abc");
  std::thread([&] { window.addDebugLog("from a worker"); }).join();
  PumpMain();
  const std::string& text = vc->debugLogView()->debugTextView()->text();
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("\n[14:03:07]<thread:1> abc\n"), std::string::npos) << text;
  const size_t worker = text.find("> from a worker");
  ASSERT_NE(worker, std::string::npos);
  const size_t number = text.rfind("<thread:", worker) + 8;
  EXPECT_GE(std::stoi(text.substr(number, worker - number)), 2);

  // The log page and the chart page as they stand.
  Tap(98, 28 + 100);  // the panel's log button at (78, 105)
  ASSERT_EQ(vc->debugLogView()->superview(), root.get());
  SavePng(c2d::RenderScreen(2), "window_log_page.png");
  Tap(330, t + 45);
  PumpMain();

  // remove hides after the fade and stops the ticks; show fades up from 0.3
  // with the same controller and log.
  c2d::ClearAnimationLog();
  window.startUpdateDebugData([] { return std::make_shared<TovaPushDebugInfo>(); });
  window.remove();
  EXPECT_FALSE(window.hasDebugDataBlock());
  EXPECT_FALSE(window.timerRunning());
  EXPECT_EQ(root->alpha(), 0.3);
  EXPECT_FALSE(window.hidden());
  PumpMain();
  EXPECT_TRUE(window.hidden());
  window.show();
  EXPECT_EQ(window.floatingVC(), vc) << "one controller for the process";
  EXPECT_FALSE(window.hidden());
  EXPECT_EQ(root->alpha(), 1.0);
  log = c2d::AnimationLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].changes, std::vector<std::string>{"View.alpha=0.3"});
  EXPECT_EQ(log[1].changes, std::vector<std::string>{"View.alpha=1"});
  EXPECT_EQ(log[1].duration, 0.1);
  EXPECT_NE(vc->debugLogView()->debugTextView()->text().find("<thread:1> abc"), std::string::npos);
  EXPECT_TRUE(window.timerRunning());
  window.remove();
  PumpMain();
}

TEST_F(FloatingWindowTest, PagesFollowTheScreenWidth) {
  c2d::Screen::SetBounds({320, 568});
  auto vc = TovaPushFloatingController::Create();
  plat::Rect active;
  vc->setActiveViewFrameBlock([&](const plat::Rect& r) { active = r; });
  vc->view();
  EXPECT_EQ(vc->debugTextView()->frame(), MakeRect(0, 45, 320, 478));
  EXPECT_EQ(vc->debugLogView()->frame(), MakeRect(0, 45, 320, 478));
  EXPECT_EQ(vc->debugChartView()->frame(), MakeRect(0, 45, 320, 478));
  EXPECT_EQ(vc->suspendBallView()->frame(), MakeRect(0, 284, 50, 50));
  EXPECT_EQ(active, MakeRect(-10, 274, 70, 70));
  c2d::Screen::SetBounds({375, 667});
}

// The controller hands each record to its chart page, whose "PTS" chart
// then draws its two lines.
TEST_F(FloatingWindowTest, ChartPageRendersInsideTheWindow) {
  using diagnostics::overlay_testing::CountPixels;
  using diagnostics::overlay_testing::IsGreen;
  using diagnostics::overlay_testing::IsRed;
  auto vc = TovaPushFloatingController::Create();
  vc->view();
  const auto page = vc->debugChartView();
  ASSERT_TRUE(page);
  // The "PTS" chart's area, in device pixels at scale 2.
  auto lines = [&page](bool (*colour)(const plat::Color&)) {
    return CountPixels(c2d::RenderView(*page, 2), 60, 140, 690, 940, colour);
  };
  const int red_before = lines(IsRed);
  const int green_before = lines(IsGreen);
  for (int i = 0; i < 50; ++i) {
    TovaPushDebugInfo r;
    r.currentUploadVideoPts = 3000u * i;
    r.currentUploadAudioPts = 3000u * i + 700;
    r.videoCaptureFPS = 25 + i % 4;
    r.audioUploadFPS = 43;
    r.videoUploadBitrate = 1200 + (i % 9) * 30;
    r.audioUploadBitrate = 64;
    vc->updateMonitorData(&r);
    clock_->Advance(3);
  }
  PumpMain();
  SavePng(c2d::RenderView(*page, 2), "window_chart_page.png");
  EXPECT_GT(lines(IsRed), red_before + 50);
  EXPECT_GT(lines(IsGreen), green_before + 50);
  EXPECT_NE(vc->debugTextView()->debugTextView()->text(), "Empty Data");
}

}  // namespace
