/*
 * Exercises the overlay toolkit from the outside: builds small view trees, then checks them
 * through rendered pixels, delivered touches, the text dump, the animation log and text layout.
 * Screen metrics, the animation log and the list of live windows are shared by the whole process,
 * so the fixture resets the first two before each test, and a window enters the third by its
 * factory or by registration. Pixel tests convert points to device pixels by the render scale.
 * Touch tests rely on window level and hit testing to pick a target that keeps the touch until it
 * ends.
 */
#include "platform/canvas2d/canvas2d.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "platform/dispatch/dispatch.h"

namespace plat::canvas2d {
namespace {

// Creating the directory on each call is harmless, since an existing one is left as it is. A
// failure throws and so fails the calling test.
std::string ArtifactPath(const std::string& name) {
  std::filesystem::create_directories(LUMEN_OVERLAY_ARTIFACTS);
  return std::string(LUMEN_OVERLAY_ARTIFACTS) + "/" + name;
}

// The two thresholds leave a wide gap, so a half-covered edge pixel counts as neither dark nor
// white.
bool IsDark(const Color& c) { return c.red < 0.3 && c.green < 0.3 && c.blue < 0.3; }
bool IsWhite(const Color& c) { return c.red > 0.95 && c.green > 0.95 && c.blue > 0.95; }

// Records what reaches it through the responder chain.
class RecordingController : public ViewController {
 public:
  // Both points are converted into the root view, so the delta is in its coordinates. The base
  // method is not called, which ends the touch's way up the responder chain here.
  void touchesMoved(const Touch& t) override {
    ++moved;
    last_delta = {t.LocationInView(view().get()).x - t.PreviousLocationInView(view().get()).x,
                  t.LocationInView(view().get()).y - t.PreviousLocationInView(view().get()).y};
  }
  void touchesEnded(const Touch&) override { ++ended; }
  int moved = 0;
  int ended = 0;
  Point last_delta;
};

// A window that takes touches only inside one rectangle.
class PartialWindow : public Window {
 public:
  // The constructor is private, so std::make_shared cannot reach it. Window::Create is bypassed
  // too, so the window has to be registered by hand to appear in Windows().
  static std::shared_ptr<PartialWindow> Make(const Rect& active) {
    auto w = std::shared_ptr<PartialWindow>(new PartialWindow(active));
    Window::Register(w);
    return w;
  }
  // Returning null lets SendTouch go on to the next window behind this one.
  View* hitTest(const Point& p) override {
    return RectContains(active_, p) ? Window::hitTest(p) : nullptr;
  }

 private:
  explicit PartialWindow(const Rect& active) : Window(Screen::Bounds()), active_(active) {}
  Rect active_;
};

// Runs before each test body, so a window created there with the default frame gets 375 x 667
// whatever an earlier test set.
class Canvas2dTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Screen::SetBounds({375, 667});
    Screen::SetScale(2);
    ClearAnimationLog();
  }
};

TEST_F(Canvas2dTest, SampleTreeRendersClippingDashesAndOverhang) {
  auto window = Window::Create();
  window->setBackgroundColor(WhiteColor());

  auto button = Button::Create(MakeRect(20, 20, 100, 40));
  button->setBackgroundColor(BlackColor());
  button->setTitle("Go");
  // Half the height of 40, so the button's ends are full semicircles.
  button->layer()->setCornerRadius(20);
  button->setClipsToBounds(true);
  window->addSubview(button);

  auto scroll = ScrollView::Create(MakeRect(20, 100, 200, 50));
  scroll->setContentSize({400, 50});
  scroll->setContentOffset({10, 0});
  auto dash = ShapeLayer::Create();
  dash->setFrame(MakeRect(0, 0, 400, 50));
  // A shape's fill starts out black. Clearing it leaves the stroke as the only thing drawn.
  dash->setFillColor(ClearColor());
  dash->setStrokeColor(BlackColor());
  dash->setLineWidth(1);
  dash->setLineDashPattern({3, 1});
  dash->MoveTo({10, 20});
  dash->LineTo({390, 20});
  scroll->layer()->addSublayer(dash);
  window->addSubview(scroll);

  auto text = TextLayer::Create();
  text->setFrame(MakeRect(20, 200, 100, 12));
  text->setFontSize(10);
  text->setForegroundColor(BlackColor());
  text->setString("12:34");
  window->layer()->addSublayer(text);

  auto parent = View::Create(MakeRect(200, 300, 50, 50));
  // The negative x puts the label at window x 140 to 190, wholly left of its parent, which starts
  // at 200.
  auto outside = Label::Create(MakeRect(-60, 0, 50, 20));
  outside->setBackgroundColor(RedColor());
  outside->setText("out");
  parent->addSubview(outside);
  window->addSubview(parent);
  window->makeKeyAndVisible();

  Bitmap bmp = RenderScreen(2);
  ASSERT_TRUE(bmp.WritePng(ArtifactPath("toolkit_sample.png")));
  // 375 x 667 points at scale 2. A wrong size stops the test before any pixel is read.
  ASSERT_EQ(bmp.width, 750);
  ASSERT_EQ(bmp.height, 1334);

  // Rounded corners: the corner pixel stays white, the middle is black.
  EXPECT_TRUE(IsWhite(bmp.At(41, 41)));
  // The left arc has its centre at device (80, 80) and radius 40. This pixel's centre is about
  // 39.6 away, just inside the edge, while that of (41, 41) is about 54 away.
  EXPECT_TRUE(IsDark(bmp.At(60, 45)));

  // The dashed row: the path starts at content x 10, which the offset puts
  // at window x 20 (device 40); 3 on, 1 off at scale 2 is 6 lit, 2 unlit.
  const int row = 2 * (100 + 20) - 1;
  // The 1-point stroke centred on y 120 covers device rows 239 and 240, and `row` is the first.
  // Twenty periods of 8 pixels span x 40 to 199, well inside the scroll view.
  for (int period = 0; period < 20; ++period) {
    int x0 = 40 + period * 8;
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(IsDark(bmp.At(x0 + k, row))) << "x " << x0 + k;
    for (int k = 6; k < 8; ++k) EXPECT_TRUE(IsWhite(bmp.At(x0 + k, row))) << "x " << x0 + k;
  }
  // The scroll view clips: nothing of the path right of its edge (x 220).
  EXPECT_TRUE(IsWhite(bmp.At(2 * 225, row)));

  // The text layer drew something dark inside its frame.
  int dark = 0;
  // The text frame (20, 200, 100, 12) in device pixels.
  for (int y = 400; y < 424; ++y) {
    for (int x = 40; x < 240; ++x) dark += IsDark(bmp.At(x, y)) ? 1 : 0;
  }
  EXPECT_GT(dark, 10);

  // The label outside its parent is drawn (parent does not clip).
  Color c = bmp.At(2 * 150, 2 * 302);
  // White also has full red, so the low green is what tells the label from the background.
  EXPECT_GT(c.red, 0.9);
  EXPECT_LT(c.green, 0.2);

  // Clipping on: the label disappears.
  parent->setClipsToBounds(true);
  // A bitmap is a snapshot, so the change needs a new render to show.
  EXPECT_TRUE(IsWhite(RenderScreen(2).At(2 * 150, 2 * 302)));
}

TEST_F(Canvas2dTest, AlphaMultipliesDownTheTree) {
  auto window = Window::Create();
  auto outer = View::Create(MakeRect(0, 0, 100, 100));
  outer->setAlpha(0.5);
  auto inner = View::Create(MakeRect(10, 10, 50, 50));
  inner->setBackgroundColor(BlackColor());
  inner->setAlpha(0.5);
  outer->addSubview(inner);
  window->addSubview(outer);
  window->makeKeyAndVisible();
  // `outer` has no background of its own, so only `inner` darkens the pixel: 0.5 * 0.5 gives 0.25
  // black, leaving 0.75.
  Bitmap bmp = RenderScreen(1);
  // Black at 0.25 over white.
  EXPECT_NEAR(bmp.At(30, 30).red, 0.75, 0.02);
}

TEST_F(Canvas2dTest, LayerGeometryFollowsAnchorAndScale) {
  auto layer = Layer::Create();
  layer->setFrame(MakeRect(10, 20, 100, 40));
  // Setting the frame derives the position from the centred anchor: 10 + 0.5 * 100 = 60 and 20 +
  // 0.5 * 40 = 40.
  EXPECT_EQ(layer->position(), (Point{60, 40}));
  EXPECT_EQ(layer->bounds(), MakeRect(0, 0, 100, 40));
  layer->setAnchorPoint({0, 0});
  // Moving the anchor leaves the position alone, so the frame shifts until its origin sits on (60,
  // 40).
  EXPECT_EQ(layer->frame(), MakeRect(60, 40, 100, 40));
  layer->setAnchorPoint({0.5, 0.5});
  layer->setScale(0.5, 0.5);
  // The scale shrinks the size to 50 x 20 around the position: 60 - 25 = 35 and 40 - 10 = 30.
  EXPECT_EQ(layer->frame(), MakeRect(35, 30, 50, 20));
  // Points round-trip through the superlayer's coordinates.
  Point p = layer->ToSuperlayer({10, 10});
  EXPECT_EQ(*layer->FromSuperlayer(p), (Point{10, 10}));
  layer->setScale(0, 0);
  // A zero scale maps every point to one place, so there is no inverse to return.
  EXPECT_FALSE(layer->FromSuperlayer(p).has_value());
}

TEST_F(Canvas2dTest, TouchesReachButtonRecognizerControllerAndWindowBelow) {
  auto app = Window::Create();
  auto app_vc = std::make_shared<RecordingController>();
  app->setRootViewController(app_vc);
  app->makeKeyAndVisible();

  auto overlay = PartialWindow::Make(MakeRect(0, 0, 200, 200));
  // The higher level puts the overlay in front, so it is asked for a hit before the application
  // window.
  overlay->setWindowLevel(kWindowLevelAlert + 1);
  auto vc = std::make_shared<RecordingController>();
  overlay->setRootViewController(vc);
  int taps = 0, recognized = 0;
  auto button = Button::Create(MakeRect(10, 10, 50, 30));
  button->addTarget([&](Button&) { ++taps; });
  vc->view()->addSubview(button);
  auto ball = View::Create(MakeRect(100, 100, 50, 50));
  ball->addGestureRecognizer(std::make_shared<TapRecognizer>([&] { ++recognized; }));
  // The label covers the whole ball, so the ball can be the touch target only if hit testing
  // passes over the label.
  auto label = Label::Create(ball->bounds());
  ball->addSubview(label);
  vc->view()->addSubview(ball);
  overlay->makeKeyAndVisible();

  // A tap on the button.
  EXPECT_EQ(SendTouch(TouchPhase::kBegan, {20, 20}), button.get());
  SendTouch(TouchPhase::kEnded, {20, 20});
  EXPECT_EQ(taps, 1);
  // Released outside: no action.
  SendTouch(TouchPhase::kBegan, {20, 20});
  // The point is outside the button, but later phases still go to the view the touch began on.
  SendTouch(TouchPhase::kMoved, {90, 90});
  SendTouch(TouchPhase::kEnded, {90, 90});
  EXPECT_EQ(taps, 1);

  // A tap on the ball (through its label) fires the recogniser only.
  EXPECT_EQ(SendTouch(TouchPhase::kBegan, {120, 120}), ball.get());
  SendTouch(TouchPhase::kEnded, {121, 120});
  EXPECT_EQ(recognized, 1);
  EXPECT_EQ(vc->ended, 0);

  // A drag on the ball travels up to the controller.
  SendTouch(TouchPhase::kBegan, {120, 120});
  // The move of (30, -20) is about 36 points, past kDragDistance, so the recogniser must stay
  // silent when the touch ends.
  SendTouch(TouchPhase::kMoved, {150, 100});
  SendTouch(TouchPhase::kEnded, {150, 100});
  EXPECT_EQ(recognized, 1);
  EXPECT_EQ(vc->moved, 1);
  EXPECT_EQ(vc->ended, 1);
  EXPECT_EQ(vc->last_delta, (Point{30, -20}));

  // Outside the overlay's hit area the application window gets the touch.
  EXPECT_EQ(SendTouch(TouchPhase::kBegan, {300, 400}), app_vc->view().get());
  SendTouch(TouchPhase::kMoved, {310, 400});
  SendTouch(TouchPhase::kEnded, {310, 400});
  EXPECT_EQ(app_vc->moved, 1);
  EXPECT_EQ(app_vc->ended, 1);
  EXPECT_EQ(vc->moved, 1);

  // Hidden views take no touches.
  button->setHidden(true);
  SendTouch(TouchPhase::kBegan, {20, 20});
  SendTouch(TouchPhase::kEnded, {20, 20});
  EXPECT_EQ(taps, 1);
}

TEST_F(Canvas2dTest, TreeDumpIsStable) {
  auto view = View::Create(MakeRect(1, 2, 30, 40));
  view->setBackgroundColor(GrayColor());
  auto label = Label::Create(MakeRect(0, 0, 30, 10));
  label->setText("a\"b");
  label->setTextAlignment(TextAlignment::kRight);
  label->setFont(SystemFont(8));
  view->addSubview(label);
  auto shape = ShapeLayer::Create();
  shape->setStrokeColor(RedColor());
  shape->setLineDashPattern({3, 1});
  shape->MoveTo({0, 18});
  shape->LineTo({315, 18});
  view->layer()->addSublayer(shape);
  // The dump is compared byte for byte: the quote in the text is escaped, sublayers=1 counts the
  // shape but not the label, and the shape shows a zero frame because none was set.
  EXPECT_EQ(DescribeView(*view),
            "View frame=(1,2,30,40) alpha=1 hidden=0 bg=(0.5,0.5,0.5,1) sublayers=1\n"
            "  Label frame=(0,0,30,10) alpha=1 hidden=0 bg=none text=\"a\\\"b\" color=(0,0,0,1) "
            "font=system:8 align=right\n"
            "  ShapeLayer frame=(0,0,0,0) alpha=1 hidden=0 bg=none fill=(0,0,0,1) "
            "stroke=(1,0,0,1) width=1 dash=[3,1] path=[M(0,18) L(315,18)]\n");
}

TEST_F(Canvas2dTest, AnimationsLandAtOnceAndCompleteOnTheNextMainTurn) {
  auto view = View::Create(MakeRect(0, 0, 10, 10));
  std::promise<bool> done;
  AnimateSpring(
      0.2, 0, 0.9, 0.5, [&] { view->setFrame(MakeRect(3, 3, 10, 10)); },
      [&](bool finished) { done.set_value(finished); });
  EXPECT_EQ(view->frame(), MakeRect(3, 3, 10, 10));
  auto log = AnimationLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].spring);
  EXPECT_EQ(log[0].duration, 0.2);
  EXPECT_EQ(log[0].damping, 0.9);
  EXPECT_EQ(log[0].velocity, 0.5);
  EXPECT_EQ(log[0].changes, std::vector<std::string>{"View.frame=(3,3,10,10)"});
  // Blocks until the completion has run, which also keeps `done` alive for the lambda that refers
  // to it.
  EXPECT_TRUE(done.get_future().get());

  // Changes outside an animation are not recorded.
  view->setAlpha(0.5);
  EXPECT_EQ(AnimationLog().size(), 1u);
}

TEST_F(Canvas2dTest, TextViewScrollsToTheEndAndKeepsLayoutAcrossEdits) {
  auto tv = TextView::Create(MakeRect(0, 0, 200, 100));
  tv->setFont(FontWithName("Arial", 13));
  tv->setText("Start Debug...\n");
  for (int i = 0; i < 50; ++i) {
    tv->appendText("\n[00:00:00]<thread:1> entry number " + std::to_string(i) +
                   " with enough words to wrap past the width\n");
  }
  // The range starts at the end of the text and reaches one byte past it, which must still scroll
  // to the very bottom.
  tv->scrollRangeToVisible(tv->text().size(), 1);
  const size_t lines = tv->LineCount();
  // The heading gives one line and each entry a blank line plus at least one of text, so there are
  // 1 + 50 * 2 = 101 before wrapping adds more.
  EXPECT_GT(lines, 100u);
  EXPECT_GT(tv->contentOffset().y, 0);
  EXPECT_EQ(tv->contentOffset().y, tv->contentSize().height - 100);

  // Erasing whole paragraphs keeps the incremental layout equal to a fresh one.
  size_t head = std::string("Start Debug...\n").size();
  // `head` is the line feed that opens the first entry, so the search starts one past it to find
  // the feed that closes the entry. The erase below leaves that closing feed in place.
  size_t next = tv->text().find('\n', head + 1);
  tv->eraseText(head, next - head);
  auto fresh = TextView::Create(MakeRect(0, 0, 200, 100));
  fresh->setFont(FontWithName("Arial", 13));
  fresh->setText(tv->text());
  EXPECT_EQ(tv->LineCount(), fresh->LineCount());
  EXPECT_LT(tv->LineCount(), lines);
  // A range that ends in a line feed, and one that ends at the end.
  next = tv->text().find('\n', head + 1);
  // After the first erase two line feeds stand at `head`, so `next` is head + 1 and exactly those
  // two bytes go.
  tv->eraseText(head, next + 1 - head);
  fresh->setText(tv->text());
  EXPECT_EQ(tv->LineCount(), fresh->LineCount());
  // Starting at size - 2 skips the final line feed, so the match is the feed before the last
  // entry, and the erase takes that entry's text with its closing feed.
  size_t tail = tv->text().rfind('\n', tv->text().size() - 2) + 1;
  tv->eraseText(tail, tv->text().size() - tail);
  fresh->setText(tv->text());
  EXPECT_EQ(tv->LineCount(), fresh->LineCount());
}

TEST_F(Canvas2dTest, CjkTextDrawsWithAFallbackFace) {
  auto label = Label::Create(MakeRect(0, 0, 80, 20));
  label->setText("调试");
  label->setFont(SystemFont(14));
  label->setBackgroundColor(WhiteColor());
  // Two full-width characters at 14 points come to about 28, so 20 leaves room for differences
  // between faces.
  EXPECT_GT(TextWidth("调试", SystemFont(14)), 20);
  Bitmap bmp = RenderView(*label, 2);
  int dark = 0;
  for (int y = 0; y < bmp.height; ++y) {
    for (int x = 0; x < bmp.width; ++x) dark += IsDark(bmp.At(x, y)) ? 1 : 0;
  }
  EXPECT_GT(dark, 20);
}

}  // namespace
}  // namespace plat::canvas2d
