/*
 * Builds one axis band from a tick, a label and an optional dashed line. Both Create overloads
 * store the settings first and then call setupSubView, which reads them once; the setters later
 * change only the stored values, not the subviews.
 */
#include "diagnostics/overlay/tova_push_axis_view.h"

namespace c2d = plat::canvas2d;

std::shared_ptr<TovaPushAxisView> TovaPushAxisView::Create(const plat::Rect& frame) {
  auto v = std::shared_ptr<TovaPushAxisView>(new TovaPushAxisView(frame));
  v->setupSubView();
  return v;
}

std::shared_ptr<TovaPushAxisView> TovaPushAxisView::Create(const plat::Rect& frame,
                                                           int64_t direction,
                                                           std::optional<std::string> title,
                                                           bool showHalvingLine) {
  auto v = std::shared_ptr<TovaPushAxisView>(new TovaPushAxisView(frame));
  v->direction_ = direction;
  v->title_ = std::move(title);
  v->show_halving_line_ = showHalvingLine;
  v->setupSubView();
  return v;
}

void TovaPushAxisView::setupSubView() {
  const double w = bounds().size.width, h = bounds().size.height;
  setBackgroundColor(c2d::GrayColor());
  auto tick = c2d::View::Create();
  tick->setBackgroundColor(c2d::GrayColor());
  if (direction_ == 0) {
    // Horizontal axis: the tick stands at the right end of the band's foot, at (99, 15) for a 100
    // x 20 band.
    tick->setFrame(plat::MakeRect(w - 1, h - 5, 1, 5));
  } else if (!show_halving_line_) {
    tick->setFrame(plat::MakeRect(0, -1, 5, 1));
  } else {
    // The tick view only carries the line here, so it is made clear and the dashes alone show.
    tick->setBackgroundColor(c2d::ClearColor());
    tick->setFrame(plat::MakeRect(0, -1, 100, 1));
    const double gray = 223.0 / 255.0;
    const double screen_w = c2d::Screen::Bounds().size.width;
    addHalvingLineWithView(*tick, 1.0, c2d::ColorWithRGBA(gray, gray, gray, 0.7f),
                           plat::MakeRect(0, h, screen_w - 60, h));
  }
  addSubview(tick);

  auto label = c2d::Label::Create();
  label->setTextAlignment(c2d::TextAlignment::kRight);
  label->setFont(c2d::SystemFont(8));
  label->setTextColor(c2d::GrayColor());
  label->setText(title_.value_or(""));
  // Both labels lie outside the band's bounds, above its right end or to its left, so clipping the
  // band would hide them.
  label->setFrame(direction_ == 0 ? plat::MakeRect(w - 40, -15, 40, 15)
                                  : plat::MakeRect(-40, 0, 40, 15));
  addSubview(label);
}

void TovaPushAxisView::addHalvingLineWithView(c2d::View& view, double lineWidth,
                                              const plat::Color& color, const plat::Rect& rect) {
  auto layer = c2d::ShapeLayer::Create();
  layer->setBounds(view.bounds());
  // center() is in the coordinates of the view's parent, so the view's own offset counts twice.
  // For a tick at (0, -1) the layer also sits at (0, -1) inside it, and a path at y 20 shows at y
  // 18 of the band.
  layer->setPosition(view.center());
  layer->setFillColor(c2d::ClearColor());
  layer->setStrokeColor(color);
  layer->setLineWidth(lineWidth);
  layer->setLineJoin(c2d::LineJoin::kRound);
  layer->setLineDashPattern({3, 1});
  // rect serves as two points, not as an area: its size holds the end point.
  layer->MoveTo(rect.origin);
  layer->LineTo({rect.size.width, rect.size.height});
  view.layer()->addSublayer(layer);
}
