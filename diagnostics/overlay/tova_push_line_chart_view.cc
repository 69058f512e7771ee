/*
 * Draws samples as line segments and dots on one canvas layer inside a scroll view, next to y-axis
 * bands and labels that do not scroll. The factories set defaults, then any arguments, and build
 * the views last, because building reads the mode, range and unit. A line-one sample widens the
 * content and a line-two sample reuses that width; either is mapped to a height and joined to its
 * line's previous point, kept in last_one_ or last_two_. Clearing swaps in a fresh canvas layer
 * but does not by itself move those points.
 */
#include "diagnostics/overlay/tova_push_line_chart_view.h"

#include <algorithm>

#include "diagnostics/overlay/overlay_common.h"
#include "diagnostics/overlay/tova_push_axis_view.h"

namespace c2d = plat::canvas2d;
using diagnostics::overlay::Format;
using plat::MakeRect;

std::shared_ptr<TovaPushLineChartView> TovaPushLineChartView::Create(const plat::Rect& frame) {
  auto v = std::shared_ptr<TovaPushLineChartView>(new TovaPushLineChartView(frame));
  v->setupDefaultValue();
  v->setupSubView();
  return v;
}

std::shared_ptr<TovaPushLineChartView> TovaPushLineChartView::Create(
    const plat::Rect& frame, const std::string& chartName, int64_t chartMode, double yAxisMinValue,
    double yAxisMaxValue, int64_t lineCount, const std::string& unit, double yAxisdataInterval) {
  auto v = std::shared_ptr<TovaPushLineChartView>(new TovaPushLineChartView(frame));
  v->setupDefaultValue();
  v->chart_name_ = chartName;
  v->chart_mode_ = chartMode;
  v->y_min_ = yAxisMinValue;
  v->y_max_ = yAxisMaxValue;
  v->line_count_ = lineCount;
  v->unit_ = unit;
  v->y_data_interval_ = yAxisdataInterval;
  v->setupSubView();
  return v;
}

void TovaPushLineChartView::setupDefaultValue() {
  chart_mode_ = 0;
  chart_name_.clear();
  y_min_ = 0;
  y_max_ = 3000;
  line_count_ = 1;
  x_data_interval_ = 100;
  y_data_interval_ = 100;
  x_space_ = 40;
  unit_.clear();
  line_one_color_ = c2d::GreenColor();
  line_two_color_ = c2d::RedColor();
  line_width_ = 2;
  // The first segment of each line starts at x 0 on the axis line, one point above the bottom
  // edge.
  const double h = bounds().size.height;
  last_one_ = {0, h - 1};
  last_two_ = {0, h - 1};
}

void TovaPushLineChartView::setupSubView() {
  const plat::Rect b = bounds();
  const double h = b.size.height;
  scroll_ = c2d::ScrollView::Create(b);
  scroll_->setContentSize({0, h});
  scroll_->setBounces(false);
  scroll_->setBackgroundColor(c2d::WhiteColor());
  addSubview(scroll_);
  setupCanvasLayer();

  y_axis_ = c2d::View::Create(MakeRect(0, 0, 1, h));
  addSubview(y_axis_);
  // origin_label_ does not exist yet, so this call skips it; its text is set further down.
  if (chart_mode_ == 0) setupConstantYAxisSubView();

  auto name = c2d::Label::Create(b);
  name->setTextColor(c2d::GrayColor());
  name->setAlpha(0.5);
  name->setTextAlignment(c2d::TextAlignment::kCenter);
  name->setFont(c2d::SystemFont(40));
  name->setText(chart_name_);
  addSubview(name);

  unit_label_ = c2d::Label::Create(MakeRect(-50, -10, 50, 10));
  unit_label_->setTextColor(c2d::GrayColor());
  unit_label_->setTextAlignment(c2d::TextAlignment::kRight);
  unit_label_->setFont(c2d::SystemFont(8));
  unit_label_->setText(unit_);
  addSubview(unit_label_);

  origin_label_ = c2d::Label::Create(MakeRect(-50, h, 50, 10));
  origin_label_->setTextColor(c2d::GrayColor());
  origin_label_->setTextAlignment(c2d::TextAlignment::kRight);
  origin_label_->setFont(c2d::SystemFont(8));
  origin_label_->setText(Format("%.f", y_min_));
  addSubview(origin_label_);

  // Height of one data interval, from the untruncated ratio: 400 high with 0 to 250 by 100 gives
  // 400 / 2.5 = 160.
  y_space_ = h / ((y_max_ - y_min_) / y_data_interval_);
}

void TovaPushLineChartView::setupCanvasLayer() {
  canvas_ = c2d::Layer::Create();
  canvas_->setFrame(scroll_ ? scroll_->bounds() : plat::Rect());
  if (scroll_) scroll_->layer()->addSublayer(canvas_);
}

// Leaves canvas_ null, and the drawing methods do nothing until setupCanvasLayer makes a new
// layer.
void TovaPushLineChartView::clearCanvasLayer() {
  if (!canvas_) return;
  canvas_->setSublayers({});
  canvas_->removeFromSuperlayer();
  canvas_.reset();
}

void TovaPushLineChartView::setupConstantYAxisSubView() {
  // A range of 0 to 250 by 100 gives 2.5 and so two bands. A zero interval gives infinity or NaN,
  // which the test below turns into none.
  const double span = (y_max_ - y_min_) / y_data_interval_;
  // Truncated toward zero; ranges that are not numbers build nothing.
  const int64_t n = span >= 1 && span < 1e6 ? static_cast<int64_t>(span) : 0;
  if (n > 0) {
    const plat::Rect axis = y_axis_->frame();
    const double band = axis.size.height / static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) {
      // Titles fall from the top: with n = 2, minimum 0 and interval 100, band 0 reads 200 and
      // band 1 reads 100.
      auto v = TovaPushAxisView::Create(
          MakeRect(0, static_cast<double>(i) * band, axis.size.width, band), 1,
          Format("%.f", y_min_ + y_data_interval_ * static_cast<double>(n - i)), true);
      y_axis_->addSubview(v);
    }
  }
  if (origin_label_) origin_label_->setText(Format("%.f", y_min_));
}

void TovaPushLineChartView::addPointWithX(const std::string& x, double y, int64_t lineIndex) {
  // Tested before drawing and for either line, so the call after the 300th line-one sample starts
  // an empty canvas, even if it is that sample's line-two partner.
  if (canvas_ && canvas_->bounds().size.width >= 300 * x_space_) clearAllData();
  if (!scroll_) return;
  const double hs = scroll_->bounds().size.height;
  const plat::Size content = scroll_->contentSize();
  const double cw = content.width, ch = content.height;
  // Line one must be added first for a pair to share its x; a line-two sample on an empty chart
  // lands at x 0.
  const double w = lineIndex == 1 ? cw + x_space_ : cw;
  scroll_->setContentSize({w, ch});
  if (canvas_) canvas_->setFrame(MakeRect(0, 0, w, hs));
  if (lineIndex == 1) {
    addAxisView({cw, hs - 1}, {cw + x_space_, hs - 1}, c2d::GrayColor(), 1, x);
  }
  const double px = w;
  // Measures up from the foot in intervals: at 400 high and 0 to 3000 by 100, 1500 is 15 intervals
  // of 13.33, so py is 400 - 200 = 200. Nothing is clamped.
  double py = ch - (y - y_min_) / y_data_interval_ * y_space_;
  if (py == ch) py = ch - 1;
  if (lineIndex == 1) {
    drawLine(last_one_, {px, py}, line_one_color_, line_width_);
    addPointView({px, py}, 4, line_one_color_);
    last_one_ = {px, py};
  } else if (lineIndex == 2) {
    drawLine(last_two_, {px, py}, line_two_color_, line_width_);
    addPointView({px, py}, 2, line_two_color_);
    last_two_ = {px, py};
  }
  // The offset that shows the end of the content, or 0 while the content is narrower than the
  // view. It already includes the new step, so a view that stood at the old end is exactly
  // x_space_ behind and still follows.
  const double m = std::max(0.0, scroll_->contentSize().width - scroll_->bounds().size.width);
  if (scroll_->contentOffset().x >= m - x_space_) scroll_->setContentOffset({m, 0});
}

void TovaPushLineChartView::clearAllData() {
  last_one_.x = 0;
  last_two_.x = 0;
  clearData();
}

// Leaves last_one_ and last_two_ alone; both callers here reset them before calling.
void TovaPushLineChartView::clearData() {
  if (scroll_) scroll_->setContentSize({0, bounds().size.height});
  clearCanvasLayer();
  if (scroll_) {
    // A copy, so that removing views cannot disturb the list being walked.
    auto subviews = scroll_->subviews();
    for (auto& v : subviews) v->removeFromSuperview();
  }
  setupCanvasLayer();
}

void TovaPushLineChartView::clearDataWithYAxisMaxValue(double maxValue, double minValue) {
  const double h = bounds().size.height;
  last_one_ = {0, h - 1};
  last_two_ = {0, h - 1};
  clearData();
  // The old bands must go first because setupConstantYAxisSubView only appends, and it reads the
  // range, so y_max_ and y_min_ are set before it runs.
  auto bands = y_axis_->subviews();
  for (auto& v : bands) v->removeFromSuperview();
  y_max_ = maxValue;
  y_min_ = minValue;
  setupConstantYAxisSubView();
}

void TovaPushLineChartView::drawLine(plat::Point start, plat::Point end, const plat::Color& color,
                                     double width) {
  if (!canvas_) return;
  auto layer = c2d::ShapeLayer::Create();
  layer->setBackgroundColor(c2d::ClearColor());
  layer->setFillColor(color);
  layer->setStrokeColor(color);
  layer->setLineCap(c2d::LineCap::kSquare);
  layer->setLineJoin(c2d::LineJoin::kBevel);
  layer->setLineWidth(width);
  layer->setMiterLimit(1);
  layer->MoveTo(start);
  layer->LineTo(end);
  canvas_->addSublayer(layer);
}

void TovaPushLineChartView::addPointView(plat::Point p, double radius, const plat::Color& color) {
  if (!canvas_) return;
  auto dot = c2d::Layer::Create();
  // The radius argument is the side of the square; half of it as corner radius gives a circle 4
  // across for line one and 2 for line two.
  dot->setFrame(MakeRect(0, 0, radius, radius));
  dot->setBackgroundColor(color);
  dot->setPosition(p);
  dot->setMasksToBounds(true);
  dot->setCornerRadius(radius / 2);
  canvas_->addSublayer(dot);
}

void TovaPushLineChartView::addText(const plat::Rect& frame, const plat::Color& color,
                                    const std::string& text) {
  if (!canvas_) return;
  auto layer = c2d::TextLayer::Create();
  layer->setBounds(MakeRect(0, 0, frame.size.width, frame.size.height));
  layer->setPosition({frame.origin.x + frame.size.width / 2, frame.origin.y + frame.size.height / 2});
  layer->setFontSize(8);
  layer->setForegroundColor(color);
  layer->setWrapped(false);
  layer->setAlignment(c2d::TextAlignment::kRight);
  layer->setContentsScale(c2d::Screen::Scale());
  layer->setString(text);
  canvas_->addSublayer(layer);
}

// Adds three sublayers: the step's line, a tick 2 high at its right end, and the title in the
// 10-high strip above.
void TovaPushLineChartView::addAxisView(plat::Point start, plat::Point end,
                                        const plat::Color& color, double width,
                                        const std::string& title) {
  drawLine(start, end, color, width);
  drawLine(end, {end.x, end.y - 2}, color, width);
  addText(MakeRect(start.x, start.y - 10, end.x - start.x, 10), color, title);
}
