/*
 * Keeps a tree of views, each with its own layer, draws it with cairo, describes it as text and
 * routes touches through it. Adding or removing a view changes the view tree and the layer tree
 * together; drawing and describing walk the layers and call back into the views for their content.
 * SendTouch picks a view and stays with it until the touch ends, while view setters note their
 * changes in the animation being recorded. The window list and the animation log sit behind
 * mutexes; the current touch, the open recording and the screen size are plain globals.
 */
#include "platform/canvas2d/canvas2d.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/dispatch/dispatch.h"

namespace plat::canvas2d {

Color BlackColor() { return {0, 0, 0, 1}; }
Color WhiteColor() { return {1, 1, 1, 1}; }
Color ClearColor() { return {0, 0, 0, 0}; }
Color GrayColor() { return {0.5, 0.5, 0.5, 1}; }
Color RedColor() { return {1, 0, 0, 1}; }
Color GreenColor() { return {0, 1, 0, 1}; }
Color ColorWithRGBA(double r, double g, double b, double a) { return {r, g, b, a}; }

Font SystemFont(double size) { return Font{"system", size}; }
Font FontWithName(const std::string& family, double size) { return Font{family, size}; }

double MaxX(const Rect& r) { return r.origin.x + r.size.width; }
double MaxY(const Rect& r) { return r.origin.y + r.size.height; }
// The left and top edges belong to the rectangle, the right and bottom ones do not, so two
// rectangles side by side never both claim a point. An empty rectangle contains none.
bool RectContains(const Rect& r, const Point& p) {
  return p.x >= r.origin.x && p.x < MaxX(r) && p.y >= r.origin.y && p.y < MaxY(r);
}

namespace {

// Prints up to six significant digits without trailing zeros, so 2.0 becomes 2 and 0.5 stays 0.5.
std::string Num(double v) {
  char buf[32];
  if (v == 0) v = 0;  // no "-0"
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string RectText(const Rect& r) {
  return "(" + Num(r.origin.x) + "," + Num(r.origin.y) + "," + Num(r.size.width) + "," +
         Num(r.size.height) + ")";
}

std::string ColorText(const Color& c) {
  return "(" + Num(c.red) + "," + Num(c.green) + "," + Num(c.blue) + "," + Num(c.alpha) + ")";
}

// Escapes line feeds, quotes and backslashes, so that any text stays on its one line of the
// description.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const char* AlignText(TextAlignment a) {
  switch (a) {
    case TextAlignment::kLeft: return "left";
    case TextAlignment::kCenter: return "center";
    case TextAlignment::kRight: return "right";
  }
  return "left";
}

void SetSource(cairo_t* cr, const Color& c) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

void RoundedRect(cairo_t* cr, const Rect& r, double radius) {
  double x = r.origin.x, y = r.origin.y, w = r.size.width, h = r.size.height;
  // Held to half the shorter side so that the arcs do not overlap: a 100x20 box with radius 30
  // gets radius 10.
  radius = std::min(radius, std::min(w, h) / 2);
  if (radius <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // Without a new sub-path cairo would draw a line from the current point to the first arc.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Text: one Latin face and one CJK face, chosen per run of characters.

uint32_t DecodeUtf8(const std::string& s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xE4 shifted right by 4 is 14, so three bytes.
  // A byte that cannot start a sequence counts as one.
  int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  size_t j = i + 1;
  for (int k = 1; k < n; ++k, ++j) {
    if (j >= s.size() || (static_cast<unsigned char>(s[j]) >> 6) != 2) {
      // A cut or broken sequence moves on by one byte only, so decoding can pick up at the next
      // byte and loops over the text always advance.
      i += 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
  }
  i = j;
  return n == 1 && b >= 0x80 ? 0xFFFD : cp;
}

// One wide range that takes in kana, Hangul and full-width forms too. Ideographs above U+FFFF fall
// outside it and are drawn with the Latin face.
bool IsCjk(uint32_t cp) { return cp >= 0x2E80 && cp < 0xFFF0; }

// Both faces are made on first use and kept until the process ends, so callers must not destroy
// them.
cairo_font_face_t* Face(bool cjk) {
  static cairo_font_face_t* latin =
      cairo_toy_font_face_create("DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  static cairo_font_face_t* han = cairo_toy_font_face_create(
      "WenQuanYi Micro Hei", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  return cjk ? han : latin;
}

struct Metrics {
  double ascent = 0;
  double descent = 0;
};

// A one-pixel surface per thread, used only for measuring. Face and size stay set from the
// previous call, so each user has to set both first.
cairo_t* MeasureContext() {
  static thread_local cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
  static thread_local cairo_t* cr = cairo_create(surface);
  return cr;
}

// Uses the Latin face even for CJK text, so line height and baseline depend on the size alone.
Metrics FontMetrics(double size) {
  cairo_t* cr = MeasureContext();
  cairo_set_font_face(cr, Face(false));
  cairo_set_font_size(cr, size);
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  return {fe.ascent, fe.descent};
}

// Advance of one code point, cached per face and size.
double Advance(uint32_t cp, double size) {
  static thread_local std::unordered_map<uint64_t, double> cache;
  // The code point sits above bit 24 and the size, in steps of 1/64, below it: A at size 16 gives
  // (65 << 24) ^ 1024. The face needs no place in the key, since it follows from the code point.
  uint64_t key = (static_cast<uint64_t>(cp) << 24) ^ static_cast<uint64_t>(size * 64);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  cairo_t* cr = MeasureContext();
  cairo_set_font_face(cr, Face(IsCjk(cp)));
  cairo_set_font_size(cr, size);
  // Cairo takes UTF-8, so the code point is encoded again: U+4E2D becomes E4 B8 AD.
  std::string utf8;
  if (cp < 0x80) {
    utf8 += static_cast<char>(cp);
  } else if (cp < 0x800) {
    utf8 += static_cast<char>(0xC0 | (cp >> 6));
    utf8 += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    utf8 += static_cast<char>(0xE0 | (cp >> 12));
    utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    utf8 += static_cast<char>(0xF0 | (cp >> 18));
    utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (cp & 0x3F));
  }
  cairo_text_extents_t te;
  cairo_text_extents(cr, utf8.c_str(), &te);
  cache.emplace(key, te.x_advance);
  return te.x_advance;
}

// Adds up single advances. Wrapping, alignment and drawing all use this sum, so they agree on
// where text ends. Both ends should lie on character boundaries, as a character that begins before
// end is counted in full.
double MeasureRange(const std::string& s, size_t begin, size_t end, double size) {
  double w = 0;
  for (size_t i = begin; i < end;) w += Advance(DecodeUtf8(s, i), size);
  return w;
}

// Draws s[begin, end) with its left end at x on the baseline y.
void ShowText(cairo_t* cr, const std::string& s, size_t begin, size_t end, double x, double y,
              double size) {
  cairo_set_font_size(cr, size);
  size_t i = begin;
  // Each pass draws the longest run that one face covers: two Latin letters, three ideographs and
  // a digit make three runs.
  while (i < end) {
    size_t run = i;
    size_t probe = i;
    bool cjk = IsCjk(DecodeUtf8(s, probe));
    size_t j = i;
    while (j < end) {
      size_t k = j;
      if (IsCjk(DecodeUtf8(s, k)) != cjk) break;
      j = k;
    }
    std::string part = s.substr(run, j - run);
    cairo_set_font_face(cr, Face(cjk));
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, part.c_str());
    // The next run starts where the measured widths end and not at cairo's current point, which
    // keeps drawing in step with the measured line.
    x += MeasureRange(s, run, j, size);
    i = j;
  }
}

// One line of text aligned inside `r`, vertically centred.
void DrawLineIn(cairo_t* cr, const std::string& text, const Font& font, const Color& color,
                TextAlignment align, const Rect& r) {
  if (text.empty()) return;
  Metrics m = FontMetrics(font.size);
  double w = MeasureRange(text, 0, text.size(), font.size);
  double x = r.origin.x;
  // Text wider than the box is not shortened: aligned right it runs out on the left, centred it
  // runs out on both sides.
  if (align == TextAlignment::kRight) x = MaxX(r) - w;
  if (align == TextAlignment::kCenter) x = r.origin.x + (r.size.width - w) / 2;
  // Centres the height of ascent plus descent, then goes down by the ascent to the baseline: a
  // height of 40 with ascent 15 and descent 5 gives 10 + 15 = 25.
  double y = r.origin.y + (r.size.height - (m.ascent + m.descent)) / 2 + m.ascent;
  SetSource(cr, color);
  ShowText(cr, text, 0, text.size(), x, y, font.size);
}

// Animation recording.
std::mutex g_anim_mu;
// Finished recordings in the order their blocks ended, so a nested animation stands before the one
// around it.
std::vector<AnimationRecord> g_anim_log;
// The recording now open, or null. It points at a parameter of RunAnimation and is valid only
// while that call runs its block.
AnimationRecord* g_recording = nullptr;

void RecordChange(const View& v, const std::string& what) {
  if (g_recording) g_recording->changes.push_back(std::string(v.className()) + "." + what);
}

// Windows and the touch in progress. A window may be made on any thread.
std::mutex g_windows_mu;
// Allocated once and never freed, so it is still there when windows go away during program exit.
// The entries are weak: the list keeps no window alive.
std::vector<std::weak_ptr<Window>>& WindowList() {
  static auto* list = new std::vector<std::weak_ptr<Window>>;
  return *list;
}
// Goes up with each registration and each makeKeyAndVisible, and decides which of two windows on
// the same level is in front. Guarded by g_windows_mu.
uint64_t g_window_order = 0;

// What has to last from one SendTouch call to the next. The view and recognizers are held
// strongly, so they survive being taken out of the tree during the touch; the window is held
// weakly, so its end also ends the touch.
struct TouchState {
  std::shared_ptr<View> view;
  std::weak_ptr<Window> window;
  std::vector<std::shared_ptr<TapRecognizer>> recognizers;
  Point began;
  Point last;
  bool dragged = false;
  bool active = false;
};
TouchState& CurrentTouch() {
  static auto* t = new TouchState;
  return *t;
}

Size g_screen{375, 667};
double g_scale = 2;

}  // namespace

void Window::Register(const std::shared_ptr<Window>& w) {
  std::lock_guard<std::mutex> lock(g_windows_mu);
  auto& list = WindowList();
  // Entries of windows that are gone are cleared here, so the list does not grow with every window
  // ever made.
  list.erase(std::remove_if(list.begin(), list.end(), [](auto& x) { return x.expired(); }),
             list.end());
  list.push_back(w);
  w->order_ = ++g_window_order;
}

// Layer.

std::shared_ptr<Layer> Layer::Create() { return std::shared_ptr<Layer>(new Layer); }

Layer::~Layer() {
  // Sublayers can have other owners and outlive this layer, so their raw back pointers are
  // cleared.
  for (auto& s : sublayers_) s->superlayer_ = nullptr;
}

// Worked out from bounds, scale, anchor and position, not stored. Bounds of 100x50 at scale 2 with
// anchor (0.5, 0.5) and position (200, 100) give the frame (100, 50, 200, 100).
Rect Layer::frame() const {
  double w = bounds_.size.width * scale_x_, h = bounds_.size.height * scale_y_;
  return MakeRect(position_.x - anchor_.x * w, position_.y - anchor_.y * h, w, h);
}

// The inverse of frame(): it changes the bounds size and the position but leaves scale, anchor and
// bounds origin alone. At scale 2 a frame 200 wide makes the bounds 100 wide. At scale 0 nothing
// can be divided, so the frame size is used as it is.
void Layer::setFrame(const Rect& f) {
  bounds_.size.width = scale_x_ != 0 ? f.size.width / scale_x_ : f.size.width;
  bounds_.size.height = scale_y_ != 0 ? f.size.height / scale_y_ : f.size.height;
  position_ = {f.origin.x + anchor_.x * f.size.width, f.origin.y + anchor_.y * f.size.height};
}

// The list is taken by value, so layers that are in both the old and the new list stay alive while
// the old one is emptied.
void Layer::setSublayers(std::vector<std::shared_ptr<Layer>> sublayers) {
  for (auto& s : sublayers_) s->superlayer_ = nullptr;
  sublayers_.clear();
  for (auto& s : sublayers) addSublayer(s);
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) {
  if (!layer || layer.get() == this) return;
  // The argument may refer to the entry in the old parent's list that is about to be erased, so a
  // copy is needed to keep the layer alive. Adding a layer again moves it to the top.
  auto keep = layer;
  keep->removeFromSuperlayer();
  keep->superlayer_ = this;
  sublayers_.push_back(keep);
}

void Layer::removeFromSuperlayer() {
  Layer* parent = superlayer_;
  if (!parent) return;
  superlayer_ = nullptr;
  auto& v = parent->sublayers_;
  // May release the last owner of this layer, so it comes last, after superlayer_ has been
  // cleared.
  v.erase(std::remove_if(v.begin(), v.end(), [this](auto& s) { return s.get() == this; }),
          v.end());
}

// Takes off position and scale, then adds the anchor offset and the bounds origin. With position
// 100, scale 2, a width of 50 and anchor 0.5, a parent x of 110 becomes 10 / 2 + 25 = 30. A scale
// of 0 has no inverse, so the result is empty.
std::optional<Point> Layer::FromSuperlayer(const Point& p) const {
  if (scale_x_ == 0 || scale_y_ == 0) return std::nullopt;
  return Point{(p.x - position_.x) / scale_x_ + anchor_.x * bounds_.size.width + bounds_.origin.x,
               (p.y - position_.y) / scale_y_ + anchor_.y * bounds_.size.height +
                   bounds_.origin.y};
}

// The way back for the same numbers: 100 + 2 * (30 - 25) = 110.
Point Layer::ToSuperlayer(const Point& p) const {
  return {position_.x + scale_x_ * (p.x - bounds_.origin.x - anchor_.x * bounds_.size.width),
          position_.y + scale_y_ * (p.y - bounds_.origin.y - anchor_.y * bounds_.size.height)};
}

// Paints the background, the view's content, the layer's own content, the sublayers and finally
// the border. The transform matches ToSuperlayer, so what is drawn and what hitTest finds are in
// the same place.
void Layer::Render(cairo_t* cr) const {
  if (hidden_ || opacity_ <= 0 || scale_x_ == 0 || scale_y_ == 0) return;
  cairo_save(cr);
  cairo_translate(cr, position_.x, position_.y);
  cairo_scale(cr, scale_x_, scale_y_);
  cairo_translate(cr, -anchor_.x * bounds_.size.width - bounds_.origin.x,
                  -anchor_.y * bounds_.size.height - bounds_.origin.y);
  // A translucent layer is drawn in full to a group and blended once. Applying the opacity to each
  // part would let the background show through the children.
  const bool group = opacity_ < 1;
  if (group) cairo_push_group(cr);
  if (background_ && background_->alpha > 0) {
    RoundedRect(cr, bounds_, corner_radius_);
    SetSource(cr, *background_);
    cairo_fill(cr);
  }
  // This save limits the clip to content and sublayers; the border comes after its restore and is
  // not clipped by this layer.
  cairo_save(cr);
  if (masks_to_bounds_) {
    RoundedRect(cr, bounds_, corner_radius_);
    cairo_clip(cr);
  }
  if (view_) {
    // Undoes whatever colour, font or transform Draw leaves set, before the layer's own content
    // follows.
    cairo_save(cr);
    view_->Draw(cr);
    cairo_restore(cr);
  }
  cairo_save(cr);
  DrawContent(cr);
  cairo_restore(cr);
  for (const auto& s : sublayers_) s->Render(cr);
  cairo_restore(cr);
  if (border_width_ > 0) {
    // A stroke spreads to both sides of its path, so the path moves in by half the width: a border
    // of 4 on a box 100 wide follows a path 96 wide and stays inside the box.
    Rect inner = MakeRect(bounds_.origin.x + border_width_ / 2, bounds_.origin.y + border_width_ / 2,
                          bounds_.size.width - border_width_, bounds_.size.height - border_width_);
    RoundedRect(cr, inner, std::max(0.0, corner_radius_ - border_width_ / 2));
    SetSource(cr, border_color_);
    cairo_set_line_width(cr, border_width_);
    cairo_stroke(cr);
  }
  if (group) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, opacity_);
  }
  cairo_restore(cr);
}

void Layer::DrawContent(cairo_t*) const {}
void Layer::DescribeContent(std::string&) const {}

// Writes one line per layer, indented by two spaces for each level, and then its sublayers in
// drawing order. Values such as scale, border and radius appear only when they differ from the
// plain case.
void Layer::Describe(std::string& out, int depth) const {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  // A layer that backs a view goes by the view's class name.
  out += view_ ? view_->className() : className();
  out += " frame=" + RectText(frame());
  if (bounds_.origin.x != 0 || bounds_.origin.y != 0) {
    out += " origin=(" + Num(bounds_.origin.x) + "," + Num(bounds_.origin.y) + ")";
  }
  if (scale_x_ != 1 || scale_y_ != 1) out += " scale=(" + Num(scale_x_) + "," + Num(scale_y_) + ")";
  out += " alpha=" + Num(opacity_);
  out += hidden_ ? " hidden=1" : " hidden=0";
  out += " bg=" + (background_ ? ColorText(*background_) : std::string("none"));
  if (border_width_ > 0) out += " border=" + Num(border_width_) + ColorText(border_color_);
  if (corner_radius_ > 0) out += " radius=" + Num(corner_radius_);
  if (masks_to_bounds_) out += " clips=1";
  if (view_) view_->DescribeContent(out);
  DescribeContent(out);
  size_t own = 0;
  // Counts only sublayers without a view, although the lines below list them all.
  for (const auto& s : sublayers_) own += s->view_ ? 0 : 1;
  if (own > 0) out += " sublayers=" + std::to_string(own);
  out += "\n";
  for (const auto& s : sublayers_) s->Describe(out, depth + 1);
}

// Shape layer.

std::shared_ptr<ShapeLayer> ShapeLayer::Create() {
  return std::shared_ptr<ShapeLayer>(new ShapeLayer);
}

void ShapeLayer::DrawContent(cairo_t* cr) const {
  if (path_.empty()) return;
  cairo_new_path(cr);
  for (const auto& s : path_) {
    if (s.move) {
      cairo_move_to(cr, s.to.x, s.to.y);
    } else {
      cairo_line_to(cr, s.to.x, s.to.y);
    }
  }
  if (fill_ && fill_->alpha > 0) {
    SetSource(cr, *fill_);
    // Keeps the path after filling, because the stroke uses it again.
    cairo_fill_preserve(cr);
  }
  if (stroke_ && line_width_ > 0) {
    SetSource(cr, *stroke_);
    cairo_set_line_width(cr, line_width_);
    cairo_set_line_cap(cr, cap_ == LineCap::kRound    ? CAIRO_LINE_CAP_ROUND
                           : cap_ == LineCap::kSquare ? CAIRO_LINE_CAP_SQUARE
                                                      : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, join_ == LineJoin::kRound   ? CAIRO_LINE_JOIN_ROUND
                            : join_ == LineJoin::kBevel ? CAIRO_LINE_JOIN_BEVEL
                                                        : CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, miter_limit_);
    // The dash needs no reset, as the restore in Layer::Render ends it along with the other line
    // settings.
    if (!dash_.empty()) cairo_set_dash(cr, dash_.data(), static_cast<int>(dash_.size()), 0);
    cairo_stroke(cr);
  }
  // Save and restore do not cover the path, so one left over here would join the next shape drawn.
  cairo_new_path(cr);
}

void ShapeLayer::DescribeContent(std::string& out) const {
  out += " fill=" + (fill_ ? ColorText(*fill_) : std::string("none"));
  out += " stroke=" + (stroke_ ? ColorText(*stroke_) : std::string("none"));
  out += " width=" + Num(line_width_);
  if (!dash_.empty()) {
    out += " dash=[";
    for (size_t i = 0; i < dash_.size(); ++i) out += (i ? "," : "") + Num(dash_[i]);
    out += "]";
  }
  out += " path=[";
  for (size_t i = 0; i < path_.size(); ++i) {
    out += (i ? " " : "") + std::string(path_[i].move ? "M" : "L") + "(" + Num(path_[i].to.x) +
           "," + Num(path_[i].to.y) + ")";
  }
  out += "]";
}

// Text layer.

std::shared_ptr<TextLayer> TextLayer::Create() { return std::shared_ptr<TextLayer>(new TextLayer); }

void TextLayer::DrawContent(cairo_t* cr) const {
  if (text_.empty()) return;
  Metrics m = FontMetrics(font_size_);
  double w = MeasureRange(text_, 0, text_.size(), font_size_);
  Rect b = bounds();
  double x = b.origin.x;
  if (alignment_ == TextAlignment::kRight) x = MaxX(b) - w;
  if (alignment_ == TextAlignment::kCenter) x = b.origin.x + (b.size.width - w) / 2;
  SetSource(cr, color_);
  // The text hangs from the top of the bounds, with the baseline one ascent below, and is not
  // centred in height as labels are.
  ShowText(cr, text_, 0, text_.size(), x, b.origin.y + m.ascent, font_size_);
}

void TextLayer::DescribeContent(std::string& out) const {
  out += " text=" + Quoted(text_) + " size=" + Num(font_size_) + " color=" + ColorText(color_) +
         " align=" + AlignText(alignment_);
}

// Responder.

void Responder::touchesBegan(const Touch& t) {
  // By default a touch goes up the chain until a responder overrides the method; past the last
  // responder it is dropped.
  if (auto* n = nextResponder()) n->touchesBegan(t);
}
void Responder::touchesMoved(const Touch& t) {
  if (auto* n = nextResponder()) n->touchesMoved(t);
}
void Responder::touchesEnded(const Touch& t) {
  if (auto* n = nextResponder()) n->touchesEnded(t);
}
void Responder::touchesCancelled(const Touch& t) {
  if (auto* n = nextResponder()) n->touchesCancelled(t);
}

// A null view gives the location in window coordinates.
Point Touch::LocationInView(const View* view) const {
  return view ? view->ConvertFromWindow(location) : location;
}
Point Touch::PreviousLocationInView(const View* view) const {
  return view ? view->ConvertFromWindow(previousLocation) : previousLocation;
}

// View.

std::shared_ptr<View> View::Create(const Rect& frame) {
  return std::shared_ptr<View>(new View(frame));
}

View::View(const Rect& frame) : View(frame, Layer::Create()) {}

View::View(const Rect& frame, std::shared_ptr<Layer> layer) : layer_(std::move(layer)) {
  layer_->view_ = this;
  layer_->setFrame(frame);
  // setFrame leaves the bounds origin alone, so the bounds are set as well to start at zero.
  layer_->setBounds(MakeRect(0, 0, frame.size.width, frame.size.height));
}

View::~View() {
  // Subviews and the layer may have other owners, so their raw pointers to this view are cleared.
  // The layer also leaves its parent, so nothing more is drawn for the view.
  for (auto& s : subviews_) s->superview_ = nullptr;
  layer_->view_ = nullptr;
  layer_->removeFromSuperlayer();
}

void View::setFrame(const Rect& frame) {
  layer_->setFrame(frame);
  // The new frame is already in force at this point. An animation block only adds the change to
  // its record; no steps in between are produced.
  RecordChange(*this, "frame=" + RectText(frame));
}

void View::setCenter(const Point& c) {
  layer_->setPosition(c);
  RecordChange(*this, "center=(" + Num(c.x) + "," + Num(c.y) + ")");
}

void View::setTransformScale(double sx, double sy) {
  layer_->setScale(sx, sy);
  RecordChange(*this, "scale=(" + Num(sx) + "," + Num(sy) + ")");
}

void View::setAlpha(double a) {
  layer_->setOpacity(a);
  RecordChange(*this, "alpha=" + Num(a));
}

void View::addSubview(const std::shared_ptr<View>& view) {
  if (!view || view.get() == this) return;
  auto keep = view;
  keep->removeFromSuperview();
  keep->superview_ = this;
  subviews_.push_back(keep);
  // The layer goes to the end of the sublayers just as the view goes to the end of subviews_, so
  // among subviews the one painted last is also the first that hitTest tries.
  layer_->addSublayer(keep->layer_);
}

void View::removeFromSuperview() {
  View* parent = superview_;
  if (!parent) return;
  auto self = shared_from_this();  // alive until the end of this call
  superview_ = nullptr;
  layer_->removeFromSuperlayer();
  auto& v = parent->subviews_;
  v.erase(std::remove_if(v.begin(), v.end(), [this](auto& s) { return s.get() == this; }),
          v.end());
}

// Climbs to the top of the tree. The result is null unless the topmost view is a Window.
Window* View::window() const {
  const View* v = this;
  while (v->superview_) v = v->superview_;
  return dynamic_cast<Window*>(const_cast<View*>(v));
}

void View::addGestureRecognizer(const std::shared_ptr<TapRecognizer>& r) {
  if (r) recognizers_.push_back(r);
}

// Takes p in this view's own coordinates and returns the deepest view there, trying subviews from
// front to back. A view that is hidden, nearly clear or not interactive shuts out its whole
// subtree, and so does a point outside its bounds, even if a subview reaches out that far.
View* View::hitTest(const Point& p) {
  if (hidden() || alpha() < 0.01 || !interaction_ || !pointInside(p)) return nullptr;
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    auto q = (*it)->layer_->FromSuperlayer(p);
    // A subview scaled to zero has no matching point and cannot be hit.
    if (!q) continue;
    if (View* hit = (*it)->hitTest(*q)) return hit;
  }
  return this;
}

// Applies the transform of each layer on the way up but stops before the topmost view, whose own
// position is not part of window coordinates.
Point View::ConvertToWindow(const Point& p) const {
  Point q = p;
  for (const View* v = this; v->superview_; v = v->superview_) q = v->layer_->ToSuperlayer(q);
  return q;
}

Point View::ConvertFromWindow(const Point& p) const {
  // The outermost transform has to be undone first, so the views are collected from the inside out
  // and then walked backwards.
  std::vector<const View*> chain;
  for (const View* v = this; v->superview_; v = v->superview_) chain.push_back(v);
  Point q = p;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto r = (*it)->layer_->FromSuperlayer(q);
    // A layer scaled to zero cannot be undone; the point is returned in the coordinates reached so
    // far.
    if (!r) return q;
    q = *r;
  }
  return q;
}

Responder* View::nextResponder() const {
  // The controller comes between its view and the superview, and its own nextResponder leads on to
  // that superview, so no level is skipped.
  if (controller_) return controller_;
  return superview_;
}

void View::DescribeContent(std::string&) const {}
void View::Draw(cairo_t*) const {}

// Label.

std::shared_ptr<Label> Label::Create(const Rect& frame) {
  return std::shared_ptr<Label>(new Label(frame));
}

// Without interaction hitTest passes over the label, and the touch goes to what lies behind it.
Label::Label(const Rect& frame) : View(frame) { setUserInteractionEnabled(false); }

void Label::DescribeContent(std::string& out) const {
  out += " text=" + Quoted(text_) + " color=" + ColorText(color_) + " font=" + font_.family + ":" +
         Num(font_.size) + " align=" + AlignText(alignment_);
}

void Label::Draw(cairo_t* cr) const { DrawLineIn(cr, text_, font_, color_, alignment_, bounds()); }

// Button.

std::shared_ptr<Button> Button::Create(const Rect& frame) {
  return std::shared_ptr<Button>(new Button(frame));
}

Button::Button(const Rect& frame) : View(frame) {}

void Button::setTitle(const std::string& title, bool selected_state) {
  if (selected_state) {
    title_selected_ = title;
  } else {
    title_normal_ = title;
  }
}

// Returns what was set, without a fallback: a missing selected title reads as empty here, while
// currentTitle shows the normal one instead.
std::string Button::title(bool selected_state) const {
  return selected_state ? title_selected_.value_or("") : title_normal_;
}

std::string Button::currentTitle() const {
  return selected_ && title_selected_ ? *title_selected_ : title_normal_;
}

void Button::addTarget(std::function<void(Button&)> action) {
  if (action) actions_.push_back(std::move(action));
}

void Button::SendActions() {
  // Keeps the button alive until its actions are done, as one of them may drop the last other
  // reference.
  auto self = shared_from_this();
  auto actions = actions_;  // an action may add targets
  for (auto& a : actions) a(*this);
}

void Button::touchesBegan(const Touch&) { tracking_ = true; }
void Button::touchesMoved(const Touch&) {}
void Button::touchesEnded(const Touch& t) {
  // Fires only if the touch ends inside the bounds. Leaving the button and coming back still
  // counts, because touchesMoved does not change tracking_.
  bool fire = tracking_ && pointInside(t.LocationInView(this));
  tracking_ = false;
  if (fire) SendActions();
}
void Button::touchesCancelled(const Touch&) { tracking_ = false; }

void Button::DescribeContent(std::string& out) const {
  out += " title=" + Quoted(title_normal_);
  if (title_selected_) out += " selectedTitle=" + Quoted(*title_selected_);
  out += std::string(" selected=") + (selected_ ? "1" : "0") + " titleColor=" +
         ColorText(title_color_) + " font=" + font_.family + ":" + Num(font_.size);
}

void Button::Draw(cairo_t* cr) const {
  DrawLineIn(cr, currentTitle(), font_, title_color_, TextAlignment::kCenter, bounds());
}

// Scroll view.

std::shared_ptr<ScrollView> ScrollView::Create(const Rect& frame) {
  return std::shared_ptr<ScrollView>(new ScrollView(frame));
}

ScrollView::ScrollView(const Rect& frame) : View(frame) { setClipsToBounds(true); }

// Scrolling moves the bounds origin and leaves the subviews where they are. Drawing and hit
// testing both include that origin: at offset 100 a subview at y 120 appears at y 20.
void ScrollView::setContentOffset(const Point& p) {
  Rect b = bounds();
  b.origin = p;
  setBounds(b);
}

void ScrollView::DescribeContent(std::string& out) const {
  out += " contentSize=(" + Num(content_size_.width) + "," + Num(content_size_.height) + ")";
  out += " offset=(" + Num(contentOffset().x) + "," + Num(contentOffset().y) + ")";
}

// Text view.

namespace {
constexpr double kTextInsetTop = 8;
constexpr double kTextInsetBottom = 8;
constexpr double kTextPadding = 5;
}  // namespace

std::shared_ptr<TextView> TextView::Create(const Rect& frame) {
  return std::shared_ptr<TextView>(new TextView(frame));
}

TextView::TextView(const Rect& frame) : ScrollView(frame) {}

void TextView::setText(std::string t) {
  text_ = std::move(t);
  // Nothing is laid out here; Lines does that when the layout is next needed.
  lines_valid_ = false;
}

void TextView::appendText(const std::string& t) {
  double width = std::max(1.0, bounds().size.width - 2 * kTextPadding);
  // There is no layout for the present width to extend, so the text is just added and Lines lays
  // out everything later.
  if (!lines_valid_ || laid_out_width_ != width) {
    text_ += t;
    lines_valid_ = false;
    return;
  }
  // Only the last paragraph is laid out again.
  size_t para = text_.rfind('\n');
  // The last paragraph begins right after the last line feed, or at 0 if there is none. Lines
  // before it keep their offsets, so a long text stays cheap to append to.
  para = para == std::string::npos ? 0 : para + 1;
  while (!lines_.empty() && lines_.back().begin >= para) lines_.pop_back();
  text_ += t;
  WrapFrom(para, width);
}

void TextView::eraseText(size_t pos, size_t len) {
  // Positions count bytes. A start at or past the end does nothing, and a length that goes too far
  // is cut to the text.
  if (pos >= text_.size()) return;
  len = std::min(len, text_.size() - pos);
  if (len == 0) return;
  // Decided before the erase, since it looks at the characters next to the range in the old text.
  // Only if the range covers full paragraphs can the layout be patched; otherwise neighbouring
  // text joins up and has to be wrapped again.
  const bool whole_paragraphs = (pos == 0 || text_[pos - 1] == '\n') &&
                                (pos + len == text_.size() || text_[pos + len] == '\n');
  // A range ending in a line feed leaves the next paragraph's line to start
  // at `pos`; otherwise an empty paragraph is left there.
  const bool ends_paragraph = text_[pos + len - 1] == '\n';
  text_.erase(pos, len);
  if (!lines_valid_ || !whole_paragraphs) {
    lines_valid_ = false;
    return;
  }
  // Lines that began in the erased range go, an empty paragraph takes their
  // place, and later lines move up.
  auto first = std::lower_bound(lines_.begin(), lines_.end(), pos,
                                [](const Line& l, size_t p) { return l.begin < p; });
  auto last = std::lower_bound(first, lines_.end(), pos + len,
                               [](const Line& l, size_t p) { return l.begin < p; });
  for (auto it = last; it != lines_.end(); ++it) {
    it->begin -= len;
    it->end -= len;
  }
  auto at = lines_.erase(first, last);
  if (!ends_paragraph) lines_.insert(at, Line{pos, pos});
}

// Adds the lines from the paragraph at start to the end of the text, so lines_ must hold only what
// comes before. Line feeds belong to no line. Every paragraph gives at least one line, so even an
// empty text has one, and a text ending in a line feed gets an empty line at its end.
void TextView::WrapFrom(size_t start, double width) const {
  while (true) {
    size_t nl = text_.find('\n', start);
    size_t end = nl == std::string::npos ? text_.size() : nl;
    size_t line_begin = start;
    double w = 0;
    size_t last_space = std::string::npos;
    for (size_t i = start; i < end;) {
      size_t cp_begin = i;
      uint32_t cp = DecodeUtf8(text_, i);
      double a = Advance(cp, font_.size);
      // The second condition leaves at least one character on each line. Without it, a character
      // wider than the view would never be placed and the loop would not end.
      if (w + a > width && cp_begin > line_begin) {
        // Breaks after the last space, which stays on the upper line, or right before the
        // character that does not fit if the line has no space to use.
        size_t brk =
            last_space != std::string::npos && last_space > line_begin ? last_space + 1 : cp_begin;
        lines_.push_back({line_begin, brk});
        line_begin = brk;
        // Everything from the break up to the current character now opens the new line. If d does
        // not fit in ab cd, the break is at 3 and the new line starts with the width of cd; i need
        // not go back.
        w = MeasureRange(text_, line_begin, i, font_.size);
        last_space = std::string::npos;
        continue;
      }
      if (cp == ' ') last_space = cp_begin;
      w += a;
    }
    lines_.push_back({line_begin, end});
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

// Returns the kept layout as long as the text is unchanged and the width is the same. The width is
// compared on each call, so resizing the view needs no notice. The reference is to the kept list,
// which later changes rewrite.
const std::vector<TextView::Line>& TextView::Lines() const {
  // At least 1, so a view narrower than its padding still gets a layout.
  double width = std::max(1.0, bounds().size.width - 2 * kTextPadding);
  if (lines_valid_ && laid_out_width_ == width) return lines_;
  lines_.clear();
  WrapFrom(0, width);
  lines_valid_ = true;
  laid_out_width_ = width;
  return lines_;
}

size_t TextView::LineCount() const { return Lines().size(); }

double TextView::LineHeight() const {
  Metrics m = FontMetrics(font_.size);
  return std::ceil(m.ascent + m.descent);
}

void TextView::scrollRangeToVisible(size_t location, size_t length) {
  const auto& lines = Lines();
  double lh = LineHeight();
  size_t loc = std::min(location, text_.size());
  size_t index = lines.size() - 1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (loc < lines[i].end || (loc == lines[i].end && i + 1 == lines.size())) {
      index = i;
      break;
    }
  }
  size_t last = index;
  size_t end = std::min(text_.size(), loc + length);
  while (last + 1 < lines.size() && lines[last + 1].begin < end) ++last;
  double top = kTextInsetTop + static_cast<double>(index) * lh;
  double bottom = kTextInsetTop + static_cast<double>(last + 1) * lh;
  double content = kTextInsetTop + static_cast<double>(lines.size()) * lh + kTextInsetBottom;
  setContentSize({bounds().size.width, content});
  double h = bounds().size.height;
  double y = contentOffset().y;
  // Scrolls no further than needed: for a bottom edge of 208 in a view 100 high the offset becomes
  // 208 + 8 - 100 = 116. The check of the top edge comes second, so a range taller than the view
  // shows its beginning.
  if (bottom > y + h) y = bottom + kTextInsetBottom - h;
  if (top < y) y = top;
  // Stays within the content; if that is shorter than the view, the offset is 0.
  y = std::clamp(y, 0.0, std::max(0.0, content - h));
  setContentOffset({contentOffset().x, y});
}

void TextView::DescribeContent(std::string& out) const {
  ScrollView::DescribeContent(out);
  // Long texts are described by their last 200 bytes, so a text that grows at its end still shows
  // what was added.
  std::string shown = text_.size() > 200 ? "..." + text_.substr(text_.size() - 200) : text_;
  out += " text=" + Quoted(shown) + " textColor=" + ColorText(color_) + " font=" + font_.family +
         ":" + Num(font_.size) + (editable_ ? " editable=1" : " editable=0");
}

void TextView::Draw(cairo_t* cr) const {
  const auto& lines = Lines();
  double lh = LineHeight();
  Metrics m = FontMetrics(font_.size);
  double y0 = contentOffset().y, h = bounds().size.height;
  SetSource(cr, color_);
  for (size_t i = 0; i < lines.size(); ++i) {
    double top = kTextInsetTop + static_cast<double>(i) * lh;
    // Lines above the visible part are skipped, and the first one below it ends the loop.
    if (top + lh < y0) continue;
    if (top > y0 + h) break;
    ShowText(cr, text_, lines[i].begin, lines[i].end, kTextPadding, top + m.ascent, font_.size);
  }
}

// Blur view.

std::shared_ptr<BlurView> BlurView::Create(const Rect& frame) {
  return std::shared_ptr<BlurView>(new BlurView(frame));
}

BlurView::BlurView(const Rect& frame) : View(frame) {}

// No blurring takes place: white at 80 percent goes over whatever was painted before.
void BlurView::Draw(cairo_t* cr) const {
  cairo_rectangle(cr, bounds().origin.x, bounds().origin.y, bounds().size.width,
                  bounds().size.height);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
  cairo_fill(cr);
}

// View controller.

ViewController::~ViewController() {
  // The view can outlive its controller, for instance inside a window, so its raw pointer back is
  // cleared.
  if (view_) view_->controller_ = nullptr;
}

// The view is made on first request. view_ is set before viewDidLoad runs, so viewDidLoad can
// itself call view() without making a second one.
const std::shared_ptr<View>& ViewController::view() {
  if (!view_) {
    view_ = View::Create(Screen::Bounds());
    view_->controller_ = this;
    viewDidLoad();
  }
  return view_;
}

Responder* ViewController::nextResponder() const { return view_ ? view_->superview() : nullptr; }

// Screen.

Rect Screen::Bounds() { return MakeRect(0, 0, g_screen.width, g_screen.height); }
void Screen::SetBounds(const Size& size) { g_screen = size; }
double Screen::Scale() { return g_scale; }
void Screen::SetScale(double scale) { g_scale = scale; }

// Window.

std::shared_ptr<Window> Window::Create(std::optional<Rect> frame) {
  auto w = std::shared_ptr<Window>(new Window(frame.value_or(Screen::Bounds())));
  // Has to wait until the shared pointer exists, because the list stores a weak pointer made from
  // it. This is why the constructor does not register the window.
  Register(w);
  return w;
}

// A new window stays hidden, and so gets no touches, until makeKeyAndVisible shows it.
Window::Window(const Rect& frame) : View(frame) { setHidden(true); }

Window::~Window() = default;

void Window::setRootViewController(std::shared_ptr<ViewController> vc) {
  // Asks first whether the view is loaded, since view() would otherwise build one just to remove
  // it.
  if (root_ && root_->isViewLoaded()) root_->view()->removeFromSuperview();
  root_ = std::move(vc);
  if (!root_) return;
  const auto& v = root_->view();
  v->setFrame(bounds());
  addSubview(v);
}

void Window::makeKeyAndVisible() {
  setHidden(false);
  std::lock_guard<std::mutex> lock(g_windows_mu);
  // The highest number so far puts the window in front of the others on its level.
  order_ = ++g_window_order;
}

void Window::DescribeContent(std::string& out) const { out += " level=" + Num(level_); }

// Lists the living windows from back to front, by level and then by order. The strong references
// let callers draw or send touches without holding the mutex.
std::vector<std::shared_ptr<Window>> Windows() {
  std::vector<std::shared_ptr<Window>> out;
  {
    std::lock_guard<std::mutex> lock(g_windows_mu);
    for (auto& w : WindowList()) {
      if (auto s = w.lock()) out.push_back(s);
    }
    // Sorted under the lock, because makeKeyAndVisible changes the order under the same mutex.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      if (a->windowLevel() != b->windowLevel()) return a->windowLevel() < b->windowLevel();
      return a->order() < b->order();
    });
  }
  return out;
}

// Takes p in screen coordinates. Only kBegan searches for a view and returns it; later phases go
// to that same view, wherever the point is, and return null.
View* SendTouch(TouchPhase phase, const Point& p) {
  TouchState& t = CurrentTouch();
  if (phase == TouchPhase::kBegan) {
    t = TouchState{};
    auto windows = Windows();
    // Goes from front to back, and a window in which nothing is hit lets the touch through to the
    // one behind.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      auto& w = *it;
      if (w->hidden()) continue;
      Point local{p.x - w->frame().origin.x, p.y - w->frame().origin.y};
      View* hit = w->hitTest(local);
      if (!hit) continue;
      t.view = hit->shared_from_this();
      t.window = w;
      // Collected from the hit view upwards, so the innermost recognizer comes first, and that is
      // the one a tap fires.
      for (View* v = hit; v; v = v->superview()) {
        for (auto& r : v->gestureRecognizers()) t.recognizers.push_back(r);
      }
      t.began = p;
      t.last = p;
      t.active = true;
      Touch touch{phase, local, local, w.get()};
      t.view->touchesBegan(touch);
      return hit;
    }
    return nullptr;
  }
  if (!t.active) return nullptr;
  auto w = t.window.lock();
  if (!w) {
    t = TouchState{};
    return nullptr;
  }
  Point origin = w->frame().origin;
  Touch touch{phase, {p.x - origin.x, p.y - origin.y}, {t.last.x - origin.x, t.last.y - origin.y},
              w.get()};
  t.last = p;
  auto view = t.view;
  if (phase == TouchPhase::kMoved) {
    // Measured from where the touch began and never unset, so moving away and back does not turn
    // into a tap.
    if (std::hypot(p.x - t.began.x, p.y - t.began.y) > TapRecognizer::kDragDistance) {
      t.dragged = true;
    }
    view->touchesMoved(touch);
    return nullptr;
  }
  // Copied out because t is reset before the callbacks run; a callback that sends a touch itself
  // then starts from an empty state.
  auto recognizers = t.recognizers;
  bool tap = !t.dragged && !recognizers.empty();
  t = TouchState{};
  // A tap goes to the recognizer and the view is told that its touch was cancelled. A button
  // inside a view with a recognizer therefore does not run its actions on a tap.
  if (tap) {
    view->touchesCancelled(touch);
    recognizers.front()->Fire();
  } else {
    view->touchesEnded(touch);
  }
  return nullptr;
}

// Animations.

namespace {
// Runs the block at once, with g_recording pointing at this record so that the view setters add
// their changes to it. The previous pointer is put back afterwards, which lets animation blocks
// nest.
void RunAnimation(AnimationRecord record, const std::function<void()>& animations,
                  std::function<void(bool)> completion) {
  AnimationRecord* outer = g_recording;
  g_recording = &record;
  if (animations) animations();
  g_recording = outer;
  {
    std::lock_guard<std::mutex> lock(g_anim_mu);
    g_anim_log.push_back(std::move(record));
  }
  if (completion) {
    // Posted to the main queue straight away: the duration is only recorded, not waited for, and
    // the completion is always told true.
    DispatchQueue::Main()->Async([c = std::move(completion)] { c(true); });
  }
}
}  // namespace

void Animate(double duration, const std::function<void()>& animations,
             std::function<void(bool)> completion) {
  AnimationRecord r;
  r.duration = duration;
  RunAnimation(std::move(r), animations, std::move(completion));
}

void AnimateSpring(double duration, double delay, double damping, double velocity,
                   const std::function<void()>& animations, std::function<void(bool)> completion) {
  AnimationRecord r;
  r.duration = duration;
  r.delay = delay;
  r.spring = true;
  r.damping = damping;
  r.velocity = velocity;
  RunAnimation(std::move(r), animations, std::move(completion));
}

std::vector<AnimationRecord> AnimationLog() {
  std::lock_guard<std::mutex> lock(g_anim_mu);
  return g_anim_log;
}

void ClearAnimationLog() {
  std::lock_guard<std::mutex> lock(g_anim_mu);
  g_anim_log.clear();
}

// Rendering.

Color Bitmap::At(int x, int y) const {
  // A point outside the picture reads as clear and does not index past the buffer.
  if (x < 0 || y < 0 || x >= width || y >= height) return ClearColor();
  const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
  return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, p[3] / 255.0};
}

bool Bitmap::WritePng(const std::string& path) const {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      uint32_t a = p[3];
      // Cairo stores colours multiplied by alpha: 200 at alpha 128 becomes 200 * 128 / 255 = 100.
      uint32_t r = p[0] * a / 255, g = p[1] * a / 255, b = p[2] * a / 255;
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  // The pixels were written behind cairo's back, so it has to be told before it uses the surface
  // again.
  cairo_surface_mark_dirty(s);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

namespace {
Bitmap Render(double width, double height, double scale,
              const std::function<void(cairo_t*)>& draw) {
  Bitmap out;
  // Rounded to whole pixels and at least 1, so an empty view still gives a bitmap: 375 points at
  // scale 2 make 750 pixels.
  out.width = std::max(1, static_cast<int>(std::lround(width * scale)));
  out.height = std::max(1, static_cast<int>(std::lround(height * scale)));
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, out.width, out.height);
  cairo_t* cr = cairo_create(s);
  // Starts from white, so places that nothing covers come out white and not clear.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_scale(cr, scale, scale);
  draw(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < out.width; ++x) {
      uint32_t v = row[x];
      uint32_t a = v >> 24;
      uint8_t* p = &out.rgba[(static_cast<size_t>(y) * out.width + x) * 4];
      // Takes the alpha back out: 100 at alpha 128 gives 199, one less than the 200 it may have
      // come from, as both divisions round down. Alpha 0 has no colour to recover and gives 0.
      auto un = [a](uint32_t c) { return static_cast<uint8_t>(a ? std::min(255u, c * 255 / a) : 0); };
      p[0] = un((v >> 16) & 0xFF);
      p[1] = un((v >> 8) & 0xFF);
      p[2] = un(v & 0xFF);
      p[3] = static_cast<uint8_t>(a);
    }
  }
  cairo_surface_destroy(s);
  return out;
}
}  // namespace

Bitmap RenderScreen(double scale) {
  Rect screen = Screen::Bounds();
  auto windows = Windows();
  return Render(screen.size.width, screen.size.height, scale, [&](cairo_t* cr) {
    // The list runs from back to front, so later windows paint over earlier ones. Layer::Render
    // itself skips the hidden ones.
    for (auto& w : windows) w->layer()->Render(cr);
  });
}

Bitmap RenderView(const View& view, double scale, double margin) {
  Rect f = view.frame();
  return Render(f.size.width + 2 * margin, f.size.height + 2 * margin, scale, [&](cairo_t* cr) {
    // Moves the view's corner to the margin: a view at (50, 80) with margin 10 shifts by (-40,
    // -70) and lands at (10, 10). Transforms of its parents are not applied.
    cairo_translate(cr, margin - f.origin.x, margin - f.origin.y);
    view.layer()->Render(cr);
  });
}

std::string DescribeTree() {
  std::string out;
  // Unlike drawing, this also lists hidden windows and views, marked hidden=1.
  for (auto& w : Windows()) w->layer()->Describe(out, 0);
  return out;
}

std::string DescribeView(const View& view) {
  std::string out;
  view.layer()->Describe(out, 0);
  return out;
}

double TextWidth(const std::string& text, const Font& font) {
  // Only the size of the font counts, as in drawing: the face is chosen by character and the
  // family has no effect.
  return MeasureRange(text, 0, text.size(), font.size);
}

}  // namespace plat::canvas2d
