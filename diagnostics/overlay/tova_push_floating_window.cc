/*
 * Runs the overlay as three states of one controller: ball, panel, or a page over the panel. Taps
 * and drags change the state or the frames, then updateActiveFrame recomputes the touch rectangle
 * and sends it to the window, whose hitTest uses it to choose which touches the overlay takes.
 * Once shown, a repeating timer passes records from the data block to the views and dims ball and
 * panel after idle time. Log lines may come from other threads, so they travel through atomic raw
 * pointers.
 */
#include "diagnostics/overlay/tova_push_floating_window.h"

#include <mutex>

#include "platform/clock/clock.h"
#include "platform/thread/thread.h"

namespace c2d = plat::canvas2d;
using diagnostics::overlay::Format;
using plat::MakeRect;

namespace {
constexpr double kBallSize = 50;
constexpr double kPanelWidth = 200;
constexpr double kPanelHeight = 240;
constexpr double kActiveMargin = 10;
constexpr double kScreenMargin = 3;
constexpr double kRefreshInterval = 3.0;
// Compared on refresh ticks alone: if untouched since show, the views dim at the 12-second tick,
// as 9 is not above 10.
constexpr double kIdleSeconds = 10.0;
}  // namespace

// Suspend ball.

std::shared_ptr<TovaPushSuspendBallView> TovaPushSuspendBallView::Create(const plat::Rect& frame) {
  auto v = std::shared_ptr<TovaPushSuspendBallView>(new TovaPushSuspendBallView(frame));
  // Needs the shared_ptr to exist already, because setupSubViews calls shared_from_this.
  v->setupSubViews();
  return v;
}

void TovaPushSuspendBallView::setupSubViews() {
  setBackgroundColor(c2d::BlackColor());
  setClipsToBounds(true);
  layer()->setCornerRadius(bounds().size.height / 2);
  auto label = c2d::Label::Create(bounds());
  label->setText("调试");
  label->setTextColor(c2d::WhiteColor());
  label->setTextAlignment(c2d::TextAlignment::kCenter);
  label->setFont(c2d::SystemFont(14));
  addSubview(label);
  std::weak_ptr<TovaPushSuspendBallView> weak =
      std::static_pointer_cast<TovaPushSuspendBallView>(shared_from_this());
  addGestureRecognizer(std::make_shared<c2d::TapRecognizer>([weak] {
    if (auto self = weak.lock()) self->tapAction();
  }));
}

// Controller.

std::shared_ptr<TovaPushFloatingController> TovaPushFloatingController::Create() {
  return std::shared_ptr<TovaPushFloatingController>(new TovaPushFloatingController);
}

void TovaPushFloatingController::viewDidLoad() { setupSubviews(); }

// Builds ball, panel and pages; updateMonitorData and hiddenActiveView use them without null
// checks, so the view must have loaded first.
void TovaPushFloatingController::setupSubviews() {
  const auto& root = view();
  root->setBackgroundColor(c2d::ClearColor());
  std::weak_ptr<TovaPushFloatingController> weak = shared_from_this();

  ball_ = TovaPushSuspendBallView::Create(
      MakeRect(0, root->frame().size.height / 2, kBallSize, kBallSize));
  root->addSubview(ball_);
  current_ = 0;
  updateActiveFrame();
  ball_->setTapActionBlock([weak] {
    if (auto self = weak.lock()) self->changeBallAndDebugView();
  });

  const plat::Rect ball = ball_->frame();
  panel_ = TovaPushFloatingDebugView::Create(
      MakeRect(ball.origin.x, ball.origin.y - kPanelHeight, kPanelWidth, kPanelHeight));
  constraintPointForView(panel_.get());
  // The pages are made further down, so the block takes a function that looks the page up at tap
  // time; capturing the pointer here would capture null.
  auto open = [weak](auto page_of) {
    return [weak, page_of] {
      auto self = weak.lock();
      if (!self) return;
      self->animationWithShowDebugSubView(page_of(*self));
      self->changeDebugViewAndDebugSubView();
    };
  };
  panel_->setLogActionBlock(
      open([](TovaPushFloatingController& c) -> std::shared_ptr<c2d::View> { return c.log_page_; }));
  panel_->setTextActionBlock(
      open([](TovaPushFloatingController& c) -> std::shared_ptr<c2d::View> { return c.text_page_; }));
  panel_->setChartActionBlock(open(
      [](TovaPushFloatingController& c) -> std::shared_ptr<c2d::View> { return c.chart_page_; }));
  panel_->setBackActionBlock([weak] {
    if (auto self = weak.lock()) self->changeBallAndDebugView();
  });

  // The page owns this block, so the block holds the page weakly to avoid a cycle.
  auto close = [weak](std::weak_ptr<c2d::View> page) {
    return [weak, page] {
      auto self = weak.lock();
      auto p = page.lock();
      if (!self || !p) return;
      self->animationWithHiddenDebugSubView(p);
      self->changeDebugViewAndDebugSubView();
    };
  };
  log_page_ = TovaPushDebugLogView::Create(getDebugViewsFrame());
  log_page_->setBackActionBlock(close(log_page_));
  log_page_ptr_.store(log_page_.get());
  text_page_ = TovaPushDebugTextView::Create(getDebugViewsFrame());
  text_page_->setBackActionBlock(close(text_page_));
  chart_page_ = TovaPushDebugChartView::Create(getDebugViewsFrame());
  chart_page_->setBackActionBlock(close(chart_page_));
}

plat::Rect TovaPushFloatingController::getDebugViewsFrame() {
  // Scales a 45-unit band from a 320-wide screen: at 375 wide the page starts at about 52.73, and
  // a 667-high view leaves it about 561.53.
  const double t = c2d::Screen::Bounds().size.width * 45.0 / 320.0;
  const plat::Rect b = view()->bounds();
  return MakeRect(0, t, b.size.width, b.size.height - 2 * t);
}

void TovaPushFloatingController::updateMonitorData(TovaPushDebugInfo* info) {
  text_page_->updateData(info);
  chart_page_->updateData(info);
  panel_->updateData();
}

void TovaPushFloatingController::addDebugLog(const std::string& message) {
  // Time and thread number are taken on the calling thread, so the line describes the moment and
  // place of logging even if the page shows it later.
  const std::string time =
      plat::FormatLocalTime("HH:mm:ss", diagnostics::GetOverlayClock()->WallMicros());
  const std::string line = "[" + time + "]<thread:" + std::to_string(plat::ThreadNumber()) + "> " +
                           message + "\n";
  if (TovaPushDebugLogView* page = log_page_ptr_.load()) page->addDebugLog(line);
}

void TovaPushFloatingController::hiddenActiveView() {
  ball_->setAlpha(0.5);
  panel_->setAlpha(0.5);
}

// Restores full opacity and reports the rectangle for current_: 0 ball, 1 panel, 2 page. A ball at
// (0, 333.5, 50, 50) gives (-10, 323.5, 70, 70).
void TovaPushFloatingController::updateActiveFrame() {
  if (ball_) ball_->setAlpha(1.0);
  if (panel_) panel_->setAlpha(1.0);
  plat::Rect r;
  if (current_ == 0 && ball_) r = ball_->frame();
  if (current_ == 1 && panel_) r = panel_->frame();
  if (current_ == 2) r = getDebugViewsFrame();
  r = MakeRect(r.origin.x - kActiveMargin, r.origin.y - kActiveMargin,
               r.size.width + 2 * kActiveMargin, r.size.height + 2 * kActiveMargin);
  if (active_frame_block_) active_frame_block_(r);
}

void TovaPushFloatingController::changeBallAndDebugView() {
  if (current_ != 0) {
    current_ = 0;
    panel_->removeFromSuperview();
    view()->addSubview(ball_);
    constraintPointForView(ball_.get());
  } else {
    current_ = 1;
    ball_->removeFromSuperview();
    view()->addSubview(panel_);
    constraintPointForView(panel_.get());
  }
  updateActiveFrame();
}

// Changes the state alone; the animation methods add and remove the page, and the panel stays in
// the view tree beneath it.
void TovaPushFloatingController::changeDebugViewAndDebugSubView() {
  current_ = current_ == 1 ? 2 : 1;
  updateActiveFrame();
}

void TovaPushFloatingController::updateFrameWithOringin(double dx, double dy) {
  for (c2d::View* v : {static_cast<c2d::View*>(ball_.get()), static_cast<c2d::View*>(panel_.get())}) {
    plat::Rect f = v->frame();
    f.origin.x += dx;
    f.origin.y += dy;
    v->setFrame(f);
  }
  updateActiveFrame();
}

void TovaPushFloatingController::constraintPointForView(c2d::View* view) {
  plat::Rect f = view ? view->frame() : plat::Rect();
  const plat::Rect screen = c2d::Screen::Bounds();
  const double right = screen.size.width - kScreenMargin;
  const double bottom = screen.size.height - kScreenMargin;
  // The checks read the incoming frame, so one correction cannot trigger another; if a view
  // overruns both sides, the right or bottom edge wins. On a 375-wide screen a ball at x 340 ends
  // at 390, past 372, and moves to 322.
  const plat::Rect edges = f;
  if (edges.origin.x < kScreenMargin) f.origin.x = kScreenMargin;
  if (c2d::MaxX(edges) > right) f.origin.x = right - f.size.width;
  if (edges.origin.y < kScreenMargin) f.origin.y = kScreenMargin;
  if (c2d::MaxY(edges) > bottom) f.origin.y = bottom - f.size.height;
  // A null view leaves here before it is dereferenced, and an unchanged frame starts no animation.
  if (!view || f == view->frame()) return;
  c2d::AnimateSpring(0.2, 0, 0.9, 0.5, [view, f] { view->setFrame(f); }, [](bool) {});
}

void TovaPushFloatingController::animationWithShowDebugSubView(
    const std::shared_ptr<c2d::View>& page) {
  page->setTransformScale(0, 0);
  view()->addSubview(page);
  c2d::Animate(0.2, [page] { page->setTransformScale(1.0, 1.0); });
}

void TovaPushFloatingController::animationWithHiddenDebugSubView(
    const std::shared_ptr<c2d::View>& page) {
  c2d::Animate(0.2, [page] { page->setTransformScale(0.01, 0.01); },
               [page](bool) { page->removeFromSuperview(); });
}

void TovaPushFloatingController::touchesMoved(const c2d::Touch& t) {
  const c2d::View* v = view().get();
  const plat::Point now = t.LocationInView(v), before = t.PreviousLocationInView(v);
  updateFrameWithOringin(now.x - before.x, now.y - before.y);
}

void TovaPushFloatingController::touchesEnded(const c2d::Touch&) {
  constraintPointForView(ball_.get());
  constraintPointForView(panel_.get());
  updateActiveFrame();
}

// Window.

TovaPushFloatingWindow& TovaPushFloatingWindow::sharedInstance() {
  static std::once_flag once;
  static std::shared_ptr<TovaPushFloatingWindow>* window = nullptr;
  // The pointer is never deleted, so the window outlives static destruction and late callbacks can
  // still reach it.
  std::call_once(once, [] {
    window = new std::shared_ptr<TovaPushFloatingWindow>(new TovaPushFloatingWindow);
    c2d::Window::Register(*window);
  });
  return **window;
}

TovaPushFloatingWindow::TovaPushFloatingWindow() : Window(c2d::Screen::Bounds()) {}

void TovaPushFloatingWindow::setupSubController() {
  if (vc_) return;
  active_frame_ = plat::Rect();
  setBackgroundColor(c2d::ClearColor());
  setWindowLevel(c2d::kWindowLevelAlert + 1.0);
  // The block goes in before the view loads, because setupSubviews sends the first rectangle;
  // without it active_frame_ would stay empty and hitTest would turn touches away.
  auto vc = TovaPushFloatingController::Create();
  // The window lives for the process; the block finds it through the
  // shared instance.
  vc->setActiveViewFrameBlock([](const plat::Rect& r) { sharedInstance().active_frame_ = r; });
  vc_ = vc;
  setRootViewController(vc);
  vc_ptr_.store(vc.get());
  makeKeyAndVisible();
}

void TovaPushFloatingWindow::show() {
  setupSubController();
  setHidden(false);
  auto root = vc_->view();
  c2d::Animate(0.1, [root] { root->setAlpha(1.0); });
  setupTimer();
}

// Drops the data block and the timer at once but hides the window when the fade completes. The
// controller and its log stay for the next show, after which startUpdateDebugData is needed again
// to receive records.
void TovaPushFloatingWindow::remove() {
  if (vc_) {
    auto root = vc_->view();
    c2d::Animate(0.1, [root] { root->setAlpha(0.3); },
                 [](bool) { sharedInstance().setHidden(true); });
  } else {
    setHidden(true);
  }
  block_ = nullptr;
  destoryTimer();
}

void TovaPushFloatingWindow::setupTimer() {
  // A repeated show replaces the timer, so two never run together, and the idle count starts
  // afresh.
  destoryTimer();
  auto clock = diagnostics::GetOverlayClock();
  last_click_ = clock->NowSeconds();
  timer_ = clock->ScheduleRepeating(kRefreshInterval, [] { sharedInstance().updateTimerAction(); });
}

void TovaPushFloatingWindow::destoryTimer() {
  if (timer_) {
    timer_->Invalidate();
    timer_.reset();
  }
}

void TovaPushFloatingWindow::updateTimerAction() {
  if (vc_ && timer_) {
    // Without a block the views still get a null record; the text page then reads "Empty Data".
    std::shared_ptr<TovaPushDebugInfo> info = block_ ? block_() : nullptr;
    vc_->updateMonitorData(info.get());
  }
  if (diagnostics::GetOverlayClock()->NowSeconds() - last_click_ > kIdleSeconds && vc_) {
    vc_->hiddenActiveView();
  }
}

void TovaPushFloatingWindow::addDebugLog(const std::string& message) {
  if (TovaPushFloatingController* vc = vc_ptr_.load()) vc->addDebugLog(message);
}

// A touch outside the rectangle returns null and goes to the window below. One inside restarts the
// idle count, but opacity comes back only with the next updateActiveFrame.
c2d::View* TovaPushFloatingWindow::hitTest(const plat::Point& p) {
  if (c2d::RectContains(active_frame_, p)) {
    last_click_ = diagnostics::GetOverlayClock()->NowSeconds();
    return Window::hitTest(p);
  }
  return nullptr;
}
