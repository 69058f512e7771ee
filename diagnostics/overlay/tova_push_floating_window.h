#pragma once
// The floating debug window above the application: the suspend ball, the
// main panel and the three pages, a 3-second refresh of the snapshot block,
// and debug lines from any thread. One per process.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "diagnostics/overlay/overlay_clock.h"
#include "diagnostics/overlay/overlay_common.h"
#include "diagnostics/overlay/tova_push_debug_chart_view.h"
#include "diagnostics/overlay/tova_push_debug_log_view.h"
#include "diagnostics/overlay/tova_push_debug_text_view.h"
#include "diagnostics/overlay/tova_push_floating_debug_view.h"
#include "diagnostics/report/tova_push_debug_info.h"

// The collapsed form: a black circle labelled "调试" that fires on a tap.
class TovaPushSuspendBallView : public plat::canvas2d::View {
 public:
  static std::shared_ptr<TovaPushSuspendBallView> Create(const plat::Rect& frame);
  void setTapActionBlock(diagnostics::overlay::ActionBlock b) { tap_ = std::move(b); }
  void tapAction() { diagnostics::overlay::RunBlock(tap_); }
  const char* className() const override { return "TovaPushSuspendBallView"; }

 private:
  explicit TovaPushSuspendBallView(const plat::Rect& frame) : View(frame) {}
  void setupSubViews();
  diagnostics::overlay::ActionBlock tap_;
};

class TovaPushFloatingController : public plat::canvas2d::ViewController,
                                   public std::enable_shared_from_this<TovaPushFloatingController> {
 public:
  static std::shared_ptr<TovaPushFloatingController> Create();

  void viewDidLoad() override;
  // Text page, then chart page (which may reset the record's time stamps),
  // then the panel.
  void updateMonitorData(TovaPushDebugInfo* info);
  // Formats "[HH:mm:ss]<thread:N> message\n" and hands it to the log page.
  // Any thread.
  void addDebugLog(const std::string& message);
  // Dims the ball and the panel.
  void hiddenActiveView();

  void touchesMoved(const plat::canvas2d::Touch& t) override;
  void touchesEnded(const plat::canvas2d::Touch& t) override;

  void setActiveViewFrameBlock(std::function<void(const plat::Rect&)> b) {
    active_frame_block_ = std::move(b);
  }
  const std::shared_ptr<TovaPushSuspendBallView>& suspendBallView() const { return ball_; }
  const std::shared_ptr<TovaPushFloatingDebugView>& floatingDebugView() const { return panel_; }
  const std::shared_ptr<TovaPushDebugLogView>& debugLogView() const { return log_page_; }
  const std::shared_ptr<TovaPushDebugTextView>& debugTextView() const { return text_page_; }
  const std::shared_ptr<TovaPushDebugChartView>& debugChartView() const { return chart_page_; }
  int64_t currentActiveView() const { return current_; }
  plat::Rect getDebugViewsFrame();

 private:
  TovaPushFloatingController() = default;
  void setupSubviews();
  void updateActiveFrame();
  void changeBallAndDebugView();
  void changeDebugViewAndDebugSubView();
  void updateFrameWithOringin(double dx, double dy);
  void constraintPointForView(plat::canvas2d::View* view);
  void animationWithShowDebugSubView(const std::shared_ptr<plat::canvas2d::View>& page);
  void animationWithHiddenDebugSubView(const std::shared_ptr<plat::canvas2d::View>& page);

  std::function<void(const plat::Rect&)> active_frame_block_;
  std::shared_ptr<TovaPushSuspendBallView> ball_;
  std::shared_ptr<TovaPushFloatingDebugView> panel_;
  std::shared_ptr<TovaPushDebugLogView> log_page_;
  std::atomic<TovaPushDebugLogView*> log_page_ptr_{nullptr};
  std::shared_ptr<TovaPushDebugTextView> text_page_;
  std::shared_ptr<TovaPushDebugChartView> chart_page_;
  int64_t current_ = 0;
};

class TovaPushFloatingWindow : public plat::canvas2d::Window {
 public:
  using DebugDataBlock = std::function<std::shared_ptr<TovaPushDebugInfo>()>;

  // The process's window, made on first use (on the main queue) and kept.
  static TovaPushFloatingWindow& sharedInstance();

  void show();
  void remove();
  void startUpdateDebugData(DebugDataBlock block) { block_ = std::move(block); }
  void stopUpdateDebugData() { block_ = nullptr; }
  bool hasDebugDataBlock() const { return static_cast<bool>(block_); }
  // Any thread; dropped before the first show.
  void addDebugLog(const std::string& message);

  View* hitTest(const plat::Point& p) override;
  // One refresh tick, as the timer runs it.
  void updateTimerAction();

  TovaPushFloatingController* floatingVC() const { return vc_ptr_.load(); }
  plat::Rect activeFrame() const { return active_frame_; }
  bool timerRunning() const { return timer_ != nullptr; }
  double lastClikcTime() const { return last_click_; }

  const char* className() const override { return "TovaPushFloatingWindow"; }

 private:
  TovaPushFloatingWindow();
  void setupSubController();
  void setupTimer();
  void destoryTimer();

  std::shared_ptr<TovaPushFloatingController> vc_;
  std::atomic<TovaPushFloatingController*> vc_ptr_{nullptr};
  plat::Rect active_frame_;
  std::unique_ptr<diagnostics::OverlayTimer> timer_;
  DebugDataBlock block_;
  double last_click_ = 0;
};
