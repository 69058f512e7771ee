#pragma once
// A scrolling chart of up to two lines. Every line-one sample advances x by
// one step and draws an x-axis segment labelled with the sample's text; a
// line-two sample takes the x of the latest line-one sample. Drawing only
// appends sublayers to one canvas layer, which is emptied once it is 300
// steps wide.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/canvas2d/canvas2d.h"

class TovaPushLineChartView : public plat::canvas2d::View {
 public:
  static std::shared_ptr<TovaPushLineChartView> Create(const plat::Rect& frame);
  static std::shared_ptr<TovaPushLineChartView> Create(const plat::Rect& frame,
                                                       const std::string& chartName,
                                                       int64_t chartMode, double yAxisMinValue,
                                                       double yAxisMaxValue, int64_t lineCount,
                                                       const std::string& unit,
                                                       double yAxisdataInterval);

  void addPointWithX(const std::string& x, double y, int64_t lineIndex);
  // Both lines resume at x 0 at their last height; the canvas empties.
  void clearAllData();
  void clearData();
  // New range (maximum first); the y-axis bands are built again.
  void clearDataWithYAxisMaxValue(double maxValue, double minValue);

  const std::string& chartName() const { return chart_name_; }
  int64_t chartMode() const { return chart_mode_; }
  double yAxisMinValue() const { return y_min_; }
  double yAxisMaxValue() const { return y_max_; }
  int64_t lineCount() const { return line_count_; }
  double yAxisSpaceInterval() const { return y_space_; }
  double xAxisSpaceInterval() const { return x_space_; }
  void setXAxisSpaceInterval(double v) { x_space_ = v; }
  double yAxisDataInterval() const { return y_data_interval_; }
  const std::string& unit() const { return unit_; }
  plat::Color lineOneColor() const { return line_one_color_; }
  void setLineOneColor(const plat::Color& c) { line_one_color_ = c; }
  plat::Color lineTwoColor() const { return line_two_color_; }
  void setLineTwoColor(const plat::Color& c) { line_two_color_ = c; }
  double lineWidth() const { return line_width_; }
  void setLineWidth(double w) { line_width_ = w; }

  // Inside views, for tests and the page.
  const std::shared_ptr<plat::canvas2d::ScrollView>& canvasScrollView() const { return scroll_; }
  const std::shared_ptr<plat::canvas2d::Layer>& canvasLayer() const { return canvas_; }
  const std::shared_ptr<plat::canvas2d::View>& yAxisView() const { return y_axis_; }
  const std::shared_ptr<plat::canvas2d::Label>& unitLabel() const { return unit_label_; }
  const std::shared_ptr<plat::canvas2d::Label>& originLabel() const { return origin_label_; }
  plat::Point lastPointOne() const { return last_one_; }
  plat::Point lastPointTwo() const { return last_two_; }

  const char* className() const override { return "TovaPushLineChartView"; }

 private:
  explicit TovaPushLineChartView(const plat::Rect& frame) : View(frame) {}
  void setupDefaultValue();
  void setupSubView();
  void setupCanvasLayer();
  void clearCanvasLayer();
  void setupConstantYAxisSubView();
  void drawLine(plat::Point start, plat::Point end, const plat::Color& color, double width);
  void addPointView(plat::Point p, double radius, const plat::Color& color);
  void addText(const plat::Rect& frame, const plat::Color& color, const std::string& text);
  void addAxisView(plat::Point start, plat::Point end, const plat::Color& color, double width,
                   const std::string& title);

  std::string chart_name_;
  int64_t chart_mode_ = 0;
  double y_min_ = 0;
  double y_max_ = 3000;
  int64_t line_count_ = 1;
  double y_space_ = 0;
  double x_space_ = 40;
  double x_data_interval_ = 100;
  double y_data_interval_ = 100;
  std::string unit_;
  plat::Color line_one_color_;
  plat::Color line_two_color_;
  double line_width_ = 2;

  std::shared_ptr<plat::canvas2d::ScrollView> scroll_;
  std::shared_ptr<plat::canvas2d::Layer> canvas_;
  std::shared_ptr<plat::canvas2d::View> y_axis_;
  std::shared_ptr<plat::canvas2d::Label> unit_label_;
  std::shared_ptr<plat::canvas2d::Label> origin_label_;
  plat::Point last_one_;
  plat::Point last_two_;
};
