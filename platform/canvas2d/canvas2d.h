#pragma once
// A retained 2-D view toolkit for on-screen overlays: views over layers,
// controls, windows, a screen, touches through a responder chain, animations
// that land at once, and Cairo rendering to PNG. Main queue only, except the
// animation log, which any thread may read.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/geometry.h"
#include "platform/view/view.h"

typedef struct _cairo cairo_t;

namespace plat::canvas2d {

using plat::Color;
using plat::Point;
using plat::Rect;
using plat::Size;

// Standard colours.
Color BlackColor();
Color WhiteColor();
Color ClearColor();
Color GrayColor();
Color RedColor();
Color GreenColor();
Color ColorWithRGBA(double r, double g, double b, double a);

// A font by family and size. "system" is the system font; any family falls
// back to the system font's face, and CJK text to a CJK face.
struct Font {
  std::string family = "system";
  double size = 17;
};
Font SystemFont(double size);
Font FontWithName(const std::string& family, double size);

enum class TextAlignment { kLeft, kCenter, kRight };

double MaxX(const Rect& r);
double MaxY(const Rect& r);
bool RectContains(const Rect& r, const Point& p);

class View;

// Layers: geometry, background, border, corner radius, clipping, sublayers.
class Layer : public std::enable_shared_from_this<Layer> {
 public:
  static std::shared_ptr<Layer> Create();
  virtual ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // frame.origin = position - anchorPoint * size (times the scale).
  Rect frame() const;
  void setFrame(const Rect& frame);
  Rect bounds() const { return bounds_; }
  void setBounds(const Rect& bounds) { bounds_ = bounds; }
  Point position() const { return position_; }
  void setPosition(const Point& p) { position_ = p; }
  Point anchorPoint() const { return anchor_; }
  void setAnchorPoint(const Point& p) { anchor_ = p; }
  // Scale-only transform.
  double scaleX() const { return scale_x_; }
  double scaleY() const { return scale_y_; }
  void setScale(double sx, double sy) {
    scale_x_ = sx;
    scale_y_ = sy;
  }

  std::optional<Color> backgroundColor() const { return background_; }
  void setBackgroundColor(std::optional<Color> c) { background_ = c; }
  double borderWidth() const { return border_width_; }
  void setBorderWidth(double w) { border_width_ = w; }
  Color borderColor() const { return border_color_; }
  void setBorderColor(const Color& c) { border_color_ = c; }
  double cornerRadius() const { return corner_radius_; }
  void setCornerRadius(double r) { corner_radius_ = r; }
  bool masksToBounds() const { return masks_to_bounds_; }
  void setMasksToBounds(bool m) { masks_to_bounds_ = m; }
  double opacity() const { return opacity_; }
  void setOpacity(double o) { opacity_ = o; }
  bool hidden() const { return hidden_; }
  void setHidden(bool h) { hidden_ = h; }
  double contentsScale() const { return contents_scale_; }
  void setContentsScale(double s) { contents_scale_ = s; }

  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
  // Empty: no sublayers (each one leaves this layer).
  void setSublayers(std::vector<std::shared_ptr<Layer>> sublayers);
  void addSublayer(const std::shared_ptr<Layer>& layer);
  void removeFromSuperlayer();
  Layer* superlayer() const { return superlayer_; }
  // The view this layer backs, or null.
  View* owningView() const { return view_; }

  // Point conversions between the superlayer's and this layer's coordinates.
  std::optional<Point> FromSuperlayer(const Point& p) const;
  Point ToSuperlayer(const Point& p) const;

  virtual const char* className() const { return "Layer"; }
  // Draws this layer and its sublayers in the superlayer's coordinates.
  void Render(cairo_t* cr) const;
  void Describe(std::string& out, int depth) const;

 protected:
  Layer() = default;
  // Content between the background and the sublayers, in layer coordinates.
  virtual void DrawContent(cairo_t* cr) const;
  virtual void DescribeContent(std::string& out) const;

 private:
  friend class View;
  Rect bounds_;
  Point position_;
  Point anchor_{0.5, 0.5};
  double scale_x_ = 1;
  double scale_y_ = 1;
  std::optional<Color> background_;
  double border_width_ = 0;
  Color border_color_ = BlackColor();
  double corner_radius_ = 0;
  bool masks_to_bounds_ = false;
  double opacity_ = 1;
  bool hidden_ = false;
  double contents_scale_ = 1;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  Layer* superlayer_ = nullptr;
  View* view_ = nullptr;
};

enum class LineCap { kButt, kRound, kSquare };
enum class LineJoin { kMiter, kRound, kBevel };

// A path of move and line segments, stroked and filled.
class ShapeLayer : public Layer {
 public:
  static std::shared_ptr<ShapeLayer> Create();
  struct Segment {
    bool move = false;
    Point to;
  };
  void MoveTo(const Point& p) { path_.push_back({true, p}); }
  void LineTo(const Point& p) { path_.push_back({false, p}); }
  void setPath(std::vector<Segment> path) { path_ = std::move(path); }
  const std::vector<Segment>& path() const { return path_; }

  // Unset: not filled / not stroked. The fill defaults to black.
  std::optional<Color> fillColor() const { return fill_; }
  void setFillColor(std::optional<Color> c) { fill_ = c; }
  std::optional<Color> strokeColor() const { return stroke_; }
  void setStrokeColor(std::optional<Color> c) { stroke_ = c; }
  double lineWidth() const { return line_width_; }
  void setLineWidth(double w) { line_width_ = w; }
  const std::vector<double>& lineDashPattern() const { return dash_; }
  void setLineDashPattern(std::vector<double> dash) { dash_ = std::move(dash); }
  LineCap lineCap() const { return cap_; }
  void setLineCap(LineCap c) { cap_ = c; }
  LineJoin lineJoin() const { return join_; }
  void setLineJoin(LineJoin j) { join_ = j; }
  double miterLimit() const { return miter_limit_; }
  void setMiterLimit(double m) { miter_limit_ = m; }

  const char* className() const override { return "ShapeLayer"; }

 protected:
  ShapeLayer() = default;
  void DrawContent(cairo_t* cr) const override;
  void DescribeContent(std::string& out) const override;

 private:
  std::vector<Segment> path_;
  std::optional<Color> fill_ = BlackColor();
  std::optional<Color> stroke_;
  double line_width_ = 1;
  std::vector<double> dash_;
  LineCap cap_ = LineCap::kButt;
  LineJoin join_ = LineJoin::kMiter;
  double miter_limit_ = 10;
};

// One line of text in the layer's bounds.
class TextLayer : public Layer {
 public:
  static std::shared_ptr<TextLayer> Create();
  const std::string& string() const { return text_; }
  void setString(std::string s) { text_ = std::move(s); }
  double fontSize() const { return font_size_; }
  void setFontSize(double s) { font_size_ = s; }
  Color foregroundColor() const { return color_; }
  void setForegroundColor(const Color& c) { color_ = c; }
  bool wrapped() const { return wrapped_; }
  void setWrapped(bool w) { wrapped_ = w; }
  TextAlignment alignment() const { return alignment_; }
  void setAlignment(TextAlignment a) { alignment_ = a; }

  const char* className() const override { return "TextLayer"; }

 protected:
  TextLayer() = default;
  void DrawContent(cairo_t* cr) const override;
  void DescribeContent(std::string& out) const override;

 private:
  std::string text_;
  double font_size_ = 36;
  Color color_ = WhiteColor();
  bool wrapped_ = false;
  TextAlignment alignment_ = TextAlignment::kLeft;
};

// A touch as the responders see it, in window coordinates.
enum class TouchPhase { kBegan, kMoved, kEnded };
class Window;
struct Touch {
  TouchPhase phase = TouchPhase::kBegan;
  Point location;
  Point previousLocation;
  Window* window = nullptr;
  Point LocationInView(const View* view) const;
  Point PreviousLocationInView(const View* view) const;
};

class Responder {
 public:
  virtual ~Responder() = default;
  virtual Responder* nextResponder() const { return nullptr; }
  // The defaults pass the touch on to the next responder.
  virtual void touchesBegan(const Touch& t);
  virtual void touchesMoved(const Touch& t);
  virtual void touchesEnded(const Touch& t);
  virtual void touchesCancelled(const Touch& t);
};

class TapRecognizer;
class ViewController;

class View : public Responder, public std::enable_shared_from_this<View> {
 public:
  static std::shared_ptr<View> Create(const Rect& frame = Rect());
  ~View() override;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  const std::shared_ptr<Layer>& layer() const { return layer_; }

  Rect frame() const { return layer_->frame(); }
  virtual void setFrame(const Rect& frame);
  Rect bounds() const { return layer_->bounds(); }
  void setBounds(const Rect& bounds) { layer_->setBounds(bounds); }
  Point center() const { return layer_->position(); }
  void setCenter(const Point& c);
  // Scale-only transform; (1, 1) is the identity.
  void setTransformScale(double sx, double sy);
  double transformScaleX() const { return layer_->scaleX(); }
  double alpha() const { return layer_->opacity(); }
  void setAlpha(double a);
  bool hidden() const { return layer_->hidden(); }
  void setHidden(bool h) { layer_->setHidden(h); }
  std::optional<Color> backgroundColor() const { return layer_->backgroundColor(); }
  void setBackgroundColor(std::optional<Color> c) { layer_->setBackgroundColor(c); }
  bool clipsToBounds() const { return layer_->masksToBounds(); }
  void setClipsToBounds(bool c) { layer_->setMasksToBounds(c); }
  bool userInteractionEnabled() const { return interaction_; }
  void setUserInteractionEnabled(bool e) { interaction_ = e; }

  View* superview() const { return superview_; }
  // Back to front.
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  void addSubview(const std::shared_ptr<View>& view);
  void removeFromSuperview();
  Window* window() const;

  void addGestureRecognizer(const std::shared_ptr<TapRecognizer>& r);
  const std::vector<std::shared_ptr<TapRecognizer>>& gestureRecognizers() const {
    return recognizers_;
  }

  // The deepest visible, interactive view under `p` (in this view's
  // coordinates), or null.
  virtual View* hitTest(const Point& p);
  bool pointInside(const Point& p) const { return RectContains(bounds(), p); }

  Point ConvertToWindow(const Point& p) const;
  Point ConvertFromWindow(const Point& p) const;

  Responder* nextResponder() const override;
  virtual const char* className() const { return "View"; }
  // Text and values shown in the tree dump.
  virtual void DescribeContent(std::string& out) const;
  // View content, in layer coordinates, above the background.
  virtual void Draw(cairo_t* cr) const;

 protected:
  explicit View(const Rect& frame);
  // For views whose layer is of another class.
  View(const Rect& frame, std::shared_ptr<Layer> layer);

 private:
  friend class ViewController;
  std::shared_ptr<Layer> layer_;
  View* superview_ = nullptr;
  std::vector<std::shared_ptr<View>> subviews_;
  std::vector<std::shared_ptr<TapRecognizer>> recognizers_;
  ViewController* controller_ = nullptr;
  bool interaction_ = true;
};

class Label : public View {
 public:
  static std::shared_ptr<Label> Create(const Rect& frame = Rect());
  const std::string& text() const { return text_; }
  void setText(std::string t) { text_ = std::move(t); }
  Color textColor() const { return color_; }
  void setTextColor(const Color& c) { color_ = c; }
  Font font() const { return font_; }
  void setFont(const Font& f) { font_ = f; }
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment a) { alignment_ = a; }

  const char* className() const override { return "Label"; }
  void DescribeContent(std::string& out) const override;
  void Draw(cairo_t* cr) const override;

 protected:
  explicit Label(const Rect& frame);

 private:
  std::string text_;
  Color color_ = BlackColor();
  Font font_ = SystemFont(17);
  TextAlignment alignment_ = TextAlignment::kLeft;
};

// A custom-type button: titles per state, fires its actions on a touch that
// ends inside it.
class Button : public View {
 public:
  static std::shared_ptr<Button> Create(const Rect& frame = Rect());
  void setTitle(const std::string& title, bool selected_state = false);
  std::string title(bool selected_state = false) const;
  // The title for the current state.
  std::string currentTitle() const;
  void setTitleColor(const Color& c) { title_color_ = c; }
  Color titleColor() const { return title_color_; }
  void setTitleFont(const Font& f) { font_ = f; }
  Font titleFont() const { return font_; }
  bool selected() const { return selected_; }
  void setSelected(bool s) { selected_ = s; }
  // Touch-up-inside.
  void addTarget(std::function<void(Button&)> action);
  // What a touch ending inside does.
  void SendActions();

  void touchesBegan(const Touch& t) override;
  void touchesMoved(const Touch& t) override;
  void touchesEnded(const Touch& t) override;
  void touchesCancelled(const Touch& t) override;
  const char* className() const override { return "Button"; }
  void DescribeContent(std::string& out) const override;
  void Draw(cairo_t* cr) const override;

 protected:
  explicit Button(const Rect& frame);

 private:
  std::string title_normal_;
  std::optional<std::string> title_selected_;
  Color title_color_ = WhiteColor();
  Font font_ = SystemFont(15);
  bool selected_ = false;
  bool tracking_ = false;
  std::vector<std::function<void(Button&)>> actions_;
};

// Content scrolled by the bounds origin; clips.
class ScrollView : public View {
 public:
  static std::shared_ptr<ScrollView> Create(const Rect& frame = Rect());
  Size contentSize() const { return content_size_; }
  void setContentSize(const Size& s) { content_size_ = s; }
  Point contentOffset() const { return bounds().origin; }
  void setContentOffset(const Point& p);
  bool bounces() const { return bounces_; }
  void setBounces(bool b) { bounces_ = b; }

  const char* className() const override { return "ScrollView"; }
  void DescribeContent(std::string& out) const override;

 protected:
  explicit ScrollView(const Rect& frame);

 private:
  Size content_size_;
  bool bounces_ = true;
};

// Read-only wrapped text that scrolls.
class TextView : public ScrollView {
 public:
  static std::shared_ptr<TextView> Create(const Rect& frame = Rect());
  const std::string& text() const { return text_; }
  // Replaces the whole text.
  void setText(std::string t);
  // Appends in place.
  void appendText(const std::string& t);
  // Removes bytes [pos, pos + len).
  void eraseText(size_t pos, size_t len);
  size_t LineCount() const;
  Color textColor() const { return color_; }
  void setTextColor(const Color& c) { color_ = c; }
  Font font() const { return font_; }
  void setFont(const Font& f) { font_ = f; }
  bool editable() const { return editable_; }
  void setEditable(bool e) { editable_ = e; }
  // Scrolls so that the byte range [location, location + length) is visible.
  void scrollRangeToVisible(size_t location, size_t length);

  const char* className() const override { return "TextView"; }
  void DescribeContent(std::string& out) const override;
  void Draw(cairo_t* cr) const override;

 protected:
  explicit TextView(const Rect& frame);

 private:
  struct Line {
    size_t begin = 0;  // byte offsets into text_
    size_t end = 0;
  };
  const std::vector<Line>& Lines() const;
  void WrapFrom(size_t start, double width) const;
  double LineHeight() const;

  std::string text_;
  Color color_ = BlackColor();
  Font font_ = SystemFont(12);
  bool editable_ = true;
  mutable std::vector<Line> lines_;
  mutable bool lines_valid_ = false;
  mutable double laid_out_width_ = -1;
};

// The extra-light effect: white at 0.8 alpha over what lies beneath.
class BlurView : public View {
 public:
  static std::shared_ptr<BlurView> Create(const Rect& frame = Rect());
  const char* className() const override { return "BlurView"; }
  void Draw(cairo_t* cr) const override;

 protected:
  explicit BlurView(const Rect& frame);
};

// Fires on a touch that ends on its view without a drag.
class TapRecognizer {
 public:
  explicit TapRecognizer(std::function<void()> action) : action_(std::move(action)) {}
  // Movement beyond this many points makes the touch a drag.
  static constexpr double kDragDistance = 10;
  void Fire() {
    if (action_) action_();
  }

 private:
  std::function<void()> action_;
};

class ViewController : public Responder {
 public:
  virtual ~ViewController();
  // The root view, loaded (and viewDidLoad run) on first access.
  const std::shared_ptr<View>& view();
  bool isViewLoaded() const { return view_ != nullptr; }
  virtual void viewDidLoad() {}
  Responder* nextResponder() const override;

 protected:
  ViewController() = default;

 private:
  std::shared_ptr<View> view_;
};

struct Screen {
  // Default 375 x 667 points, scale 2.
  static Rect Bounds();
  static void SetBounds(const Size& size);
  static double Scale();
  static void SetScale(double scale);
};

inline constexpr double kWindowLevelNormal = 0;
inline constexpr double kWindowLevelAlert = 2000;

class Window : public View {
 public:
  // Frame defaults to the screen's bounds. Hidden until made visible.
  static std::shared_ptr<Window> Create(std::optional<Rect> frame = std::nullopt);
  ~Window() override;
  double windowLevel() const { return level_; }
  void setWindowLevel(double level) { level_ = level; }
  void setRootViewController(std::shared_ptr<ViewController> vc);
  const std::shared_ptr<ViewController>& rootViewController() const { return root_; }
  // Shows the window in front of those of its level.
  void makeKeyAndVisible();

  Responder* nextResponder() const override { return nullptr; }
  const char* className() const override { return "Window"; }
  void DescribeContent(std::string& out) const override;

  uint64_t order() const { return order_; }
  // Adds a window of a subclass, made with its own factory, to Windows().
  static void Register(const std::shared_ptr<Window>& w);

 protected:
  explicit Window(const Rect& frame);

 private:
  double level_ = kWindowLevelNormal;
  uint64_t order_ = 0;
  std::shared_ptr<ViewController> root_;
};

// Windows alive, back to front (level, then the order they were shown).
std::vector<std::shared_ptr<Window>> Windows();

// Delivers one touch at `p` (screen coordinates): began goes to the
// front-most visible window whose hitTest returns a view, later phases to the
// view the touch began on. Returns the view that took a began touch.
View* SendTouch(TouchPhase phase, const Point& p);

// Animations land at once; the completion runs on the next main-queue turn.
struct AnimationRecord {
  double duration = 0;
  double delay = 0;
  bool spring = false;
  double damping = 0;
  double velocity = 0;
  // One line per change made in the block: "<Class>.<property>=<value>".
  std::vector<std::string> changes;
};
void Animate(double duration, const std::function<void()>& animations,
             std::function<void(bool)> completion = nullptr);
void AnimateSpring(double duration, double delay, double damping, double velocity,
                   const std::function<void()>& animations,
                   std::function<void(bool)> completion = nullptr);
std::vector<AnimationRecord> AnimationLog();
void ClearAnimationLog();

// An RGBA bitmap of a render.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // straight alpha
  Color At(int x, int y) const;
  bool WritePng(const std::string& path) const;
};
// Renders the visible windows (back to front) over white at `scale`.
Bitmap RenderScreen(double scale);
// Renders one view tree alone, its frame origin at (0, 0), over white.
Bitmap RenderView(const View& view, double scale, double margin = 0);

// Every window, view and layer in a stable text form.
std::string DescribeTree();
std::string DescribeView(const View& view);

// Text measurement for layout.
double TextWidth(const std::string& text, const Font& font);

}  // namespace plat::canvas2d
