/*
 * Checks the chart through sublayer counts, last points, content width and scroll offset instead
 * of rendered pixels. Unless a test passes its own range, the chart is 315 by 400 and runs from 0
 * to 3000 by 100, so a step is 40 wide and an interval 13.33 high.
 */
#include "diagnostics/overlay/tova_push_line_chart_view.h"

#include <gtest/gtest.h>

#include "diagnostics/overlay/testing/overlay_test_env.h"
#include "diagnostics/overlay/tova_push_axis_view.h"

namespace {

namespace c2d = plat::canvas2d;
using plat::MakeRect;

std::shared_ptr<TovaPushLineChartView> Chart(double min = 0, double max = 3000,
                                              double interval = 100) {
  return TovaPushLineChartView::Create(MakeRect(30, 0, 315, 400), "Test", 0, min, max, 2, "u",
                                       interval);
}

size_t Drawn(const TovaPushLineChartView& chart) {
  return chart.canvasLayer()->sublayers().size();
}

std::vector<std::string> BandTitles(const TovaPushLineChartView& chart) {
  std::vector<std::string> titles;
  for (auto& v : chart.yAxisView()->subviews()) {
    // The unchecked cast relies on the y-axis view holding only TovaPushAxisView children; a band
    // without a title reads as empty text.
    titles.push_back(static_cast<TovaPushAxisView&>(*v).title().value_or(""));
  }
  return titles;
}

TEST(LineChartTest, SamplesAddFixedSublayersAndAdvanceOneStep) {
  auto chart = Chart();
  chart->addPointWithX("00:01", 100, 1);
  // Axis line, tick, label, segment and dot. Line two adds only a segment and a dot, hence 7
  // below.
  EXPECT_EQ(Drawn(*chart), 5u);
  EXPECT_EQ(chart->lastPointOne().x, 40);
  chart->addPointWithX("00:01", 100, 2);
  EXPECT_EQ(Drawn(*chart), 7u);
  EXPECT_EQ(chart->lastPointTwo().x, 40) << "line two takes line one's latest x";
  chart->addPointWithX("00:02", 100, 1);
  EXPECT_EQ(Drawn(*chart), 12u);
  EXPECT_EQ(chart->lastPointOne().x, 80);
  EXPECT_EQ(chart->canvasScrollView()->contentSize().width, 80);
  // Another index draws nothing but still sizes the canvas.
  chart->addPointWithX("00:02", 100, 3);
  EXPECT_EQ(Drawn(*chart), 12u);
}

TEST(LineChartTest, CanvasEmptiesOnceItIsThreeHundredStepsWide) {
  auto one = Chart();
  // 300 steps of 40 make 12000. The width is tested before drawing, so the 300th sample still fits
  // and the 301st starts over with its own 5 sublayers.
  for (int i = 0; i < 300; ++i) one->addPointWithX("x", 10, 1);
  EXPECT_EQ(one->canvasLayer()->bounds().size.width, 12000);
  one->addPointWithX("x", 10, 1);
  EXPECT_EQ(Drawn(*one), 5u);
  EXPECT_EQ(one->lastPointOne().x, 40);

  auto two = Chart();
  for (int i = 0; i < 299; ++i) {
    two->addPointWithX("x", 10, 1);
    two->addPointWithX("x", 10, 2);
  }
  two->addPointWithX("x", 10, 1);
  // 299 full pairs of 5 + 2 sublayers and one more line-one sample make 2098.
  EXPECT_EQ(Drawn(*two), 299u * 7 + 5);
  two->addPointWithX("x", 10, 2);  // the 300th sample's line-two call resets
  EXPECT_EQ(Drawn(*two), 2u);
  // The reset leaves a content width of 0, and line two does not advance it.
  EXPECT_EQ(two->lastPointTwo().x, 0);
  two->addPointWithX("x", 10, 1);
  EXPECT_EQ(two->lastPointOne().x, 40);
}

TEST(LineChartTest, ValuesMapToHeightsWithoutClamping) {
  // At a ratio of 2.5 an interval is 160 high, so 200 lies at 400 - 320 = 80. At 13.33 per
  // interval, 6000 is 800 points above the foot and -300 is 40 below it.
  struct Case {
    double min, max, interval, value, y;
  } cases[] = {
      {0, 3000, 100, 0, 399},     // the minimum lands 1 point above the foot
      {0, 3000, 100, 3000, 0},    // the maximum at the top edge
      {0, 3000, 100, 1500, 200},
      {0, 250, 100, 250, 0},      // exact ratio 2.5
      {0, 250, 100, 200, 80},     // below the top of the band titled 200
      {0, 3000, 100, 6000, -400}, // above the range: drawn off the canvas
      {0, 3000, 100, -300, 440},
  };
  for (const auto& c : cases) {
    auto chart = Chart(c.min, c.max, c.interval);
    chart->addPointWithX("x", c.value, 1);
    // 400 / 30 has no exact binary form, so heights are compared with a small tolerance.
    EXPECT_DOUBLE_EQ(chart->lastPointOne().y, c.y) << c.value;
  }
}

TEST(LineChartTest, BandsAreTitledTopDownAndRebuiltForANewRange) {
  auto chart = Chart(0, 250, 100);
  // Two whole intervals fit into 250, so two bands share the 400 points.
  EXPECT_EQ(BandTitles(*chart), (std::vector<std::string>{"200", "100"}));
  EXPECT_EQ(chart->yAxisView()->subviews()[1]->frame(), MakeRect(0, 200, 1, 200));
  EXPECT_EQ(chart->originLabel()->text(), "0");
  EXPECT_EQ(chart->originLabel()->frame(), MakeRect(-50, 400, 50, 10));
  EXPECT_EQ(chart->unitLabel()->frame(), MakeRect(-50, -10, 50, 10));

  chart->clearDataWithYAxisMaxValue(500, 250);
  // The span of 250 again truncates to two bands: 250 + 200 and 250 + 100.
  EXPECT_EQ(BandTitles(*chart), (std::vector<std::string>{"450", "350"}));
  EXPECT_EQ(chart->originLabel()->text(), "250");
  EXPECT_EQ(chart->lastPointOne(), (plat::Point{0, 399}));

  // Under one interval: no bands, the origin text stays.
  chart->clearDataWithYAxisMaxValue(300, 250);
  EXPECT_TRUE(chart->yAxisView()->subviews().empty());
  EXPECT_EQ(chart->originLabel()->text(), "250");
}

TEST(LineChartTest, FollowsTheEndUnlessScrolledBackMoreThanOneStep) {
  auto chart = Chart();
  auto& scroll = chart->canvasScrollView();
  for (int i = 0; i < 20; ++i) chart->addPointWithX("x", 10, 1);
  double m = 800 - 315;
  EXPECT_EQ(scroll->contentOffset().x, m);

  // Measured from the end after the new sample (one step further on).
  double next_end = 840 - 315;
  // The new end is 525 and the limit for following is 525 - 40 = 485, so an offset of 484 just
  // misses it.
  scroll->setContentOffset({next_end - 41, 0});
  chart->addPointWithX("x", 10, 1);
  EXPECT_EQ(scroll->contentOffset().x, next_end - 41) << "a reader looking back keeps the view";

  next_end = 880 - 315;
  // The limit is now 565 - 40 = 525, exactly this offset, and the comparison includes equality.
  scroll->setContentOffset({next_end - 40, 0});
  chart->addPointWithX("x", 10, 1);
  EXPECT_EQ(scroll->contentOffset().x, next_end) << "within one step it snaps to the end";
}

TEST(LineChartTest, ClearAllDataResumesEachLineAtTheLeftEdge) {
  auto chart = Chart();
  chart->addPointWithX("x", 1500, 1);
  chart->addPointWithX("x", 600, 2);
  chart->clearAllData();
  EXPECT_EQ(Drawn(*chart), 0u);
  EXPECT_EQ(chart->canvasScrollView()->contentSize().width, 0);
  chart->addPointWithX("x", 3000, 1);
  chart->addPointWithX("x", 3000, 2);
  auto& layers = chart->canvasLayer()->sublayers();
  ASSERT_EQ(layers.size(), 7u);
  // Three axis layers precede line one's segment at index 3; its dot at 4 puts line two's segment
  // at 5.
  auto segment_one = std::static_pointer_cast<c2d::ShapeLayer>(layers[3]);
  auto segment_two = std::static_pointer_cast<c2d::ShapeLayer>(layers[5]);
  // The segments start at the heights from before the clear: 1500 gave 200, and 600 gave 400 - 80
  // = 320.
  EXPECT_EQ(segment_one->path()[0].to, (plat::Point{0, 200}));
  EXPECT_EQ(segment_two->path()[0].to, (plat::Point{0, 320}));
}

}  // namespace
