/*
 * Checks the axis band through the text dump of its view tree, then through layer coordinates and
 * rendered pixels. The dump tests pin frames, colors and label text for both directions; the last
 * test follows the dashed line from its path to the bitmap.
 */
#include "diagnostics/overlay/tova_push_axis_view.h"

#include <gtest/gtest.h>

#include "diagnostics/overlay/testing/overlay_test_env.h"

namespace {

namespace c2d = plat::canvas2d;
using diagnostics::overlay_testing::SavePng;
using plat::MakeRect;

class AxisViewTest : public ::testing::Test {
 protected:
  // The line's length depends on the screen width, so it is fixed here: 375 - 60 = 315.
  void SetUp() override { c2d::Screen::SetBounds({375, 667}); }
};

TEST_F(AxisViewTest, DefaultBandIsGrayWithTickAndRightAlignedZero) {
  auto v = TovaPushAxisView::Create(MakeRect(0, 0, 100, 20));
  EXPECT_EQ(v->direction(), 0);
  EXPECT_EQ(v->title(), "0");
  EXPECT_FALSE(v->showHalvingLine());
  EXPECT_EQ(c2d::DescribeView(*v),
            "TovaPushAxisView frame=(0,0,100,20) alpha=1 hidden=0 bg=(0.5,0.5,0.5,1)\n"
            "  View frame=(99,15,1,5) alpha=1 hidden=0 bg=(0.5,0.5,0.5,1)\n"
            "  Label frame=(60,-15,40,15) alpha=1 hidden=0 bg=none text=\"0\" "
            "color=(0.5,0.5,0.5,1) font=system:8 align=right\n");
}

TEST_F(AxisViewTest, VerticalBandsWithAndWithoutTheHalvingLine) {
  struct Case {
    int64_t direction;
    std::optional<std::string> title;
    bool halving;
    const char* tick;
    bool line;
    const char* label;
  } cases[] = {
      {1, "100", false, "View frame=(0,-1,5,1) alpha=1 hidden=0 bg=(0.5,0.5,0.5,1)", false,
       "text=\"100\""},
      {1, "100", true, "View frame=(0,-1,100,1) alpha=1 hidden=0 bg=(0,0,0,0) sublayers=1", true,
       "text=\"100\""},
      // The horizontal branch ignores the flag.
      {0, "5", true, "View frame=(99,15,1,5)", false, "text=\"5\""},
      // No title: an empty label.
      {1, std::nullopt, false, "View frame=(0,-1,5,1)", false, "text=\"\""},
  };
  // Each row is matched by substrings, so it names only the parts of the tree that matter to it;
  // the tree is printed on failure.
  for (const auto& c : cases) {
    auto v = TovaPushAxisView::Create(MakeRect(0, 0, 100, 20), c.direction, c.title, c.halving);
    std::string tree = c2d::DescribeView(*v);
    EXPECT_NE(tree.find(c.tick), std::string::npos) << tree;
    EXPECT_EQ(tree.find("ShapeLayer") != std::string::npos, c.line) << tree;
    EXPECT_NE(tree.find(c.label), std::string::npos) << tree;
  }
}

TEST_F(AxisViewTest, HalvingLineRunsFarPastTheTickAtTheBandsFoot) {
  auto v = TovaPushAxisView::Create(MakeRect(0, 0, 100, 20), 1, "100", true);
  std::string tree = c2d::DescribeView(*v);
  // In the tick (0, -1, 100, 1): a layer at (0, -1) whose path runs at y 20,
  // so the line lies at y 18 of the band, from x 0 to 375 - 60.
  EXPECT_NE(tree.find("ShapeLayer frame=(0,-1,100,1) alpha=1 hidden=0 bg=none "
                      "fill=(0,0,0,0) stroke=(0.87451,0.87451,0.87451,0.7) width=1 dash=[3,1] "
                      "path=[M(0,20) L(315,20)]"),
            std::string::npos)
      << tree;
  auto& line = v->subviews()[0]->layer()->sublayers()[0];
  // Two conversions, line to tick and tick to band, each move the point up by 1: y 20 becomes 19,
  // then 18.
  plat::Point start = v->subviews()[0]->layer()->ToSuperlayer(line->ToSuperlayer({0, 20}));
  plat::Point end = v->subviews()[0]->layer()->ToSuperlayer(line->ToSuperlayer({315, 20}));
  EXPECT_EQ(start, (plat::Point{0, 18}));
  EXPECT_EQ(end, (plat::Point{315, 18}));

  // Drawn: dashes along y 18 out to x 315 (device row 2 * 18 - 1 at scale 2),
  // on a white host so the light gray shows.
  auto host = c2d::View::Create(MakeRect(0, 0, 375, 40));
  host->setBackgroundColor(c2d::WhiteColor());
  // The band is only 1 wide, so the pixels checked further right also show that the line is not
  // clipped to it.
  auto band = TovaPushAxisView::Create(MakeRect(0, 10, 1, 20), 1, "100", true);
  host->addSubview(band);
  c2d::Bitmap bmp = c2d::RenderView(*host, 2);
  SavePng(bmp, "axis_band.png");
  // The line is centered on y 10 + 18 = 28 of the host and is 1 thick, so at scale 2 it covers
  // rows 55 and 56; this picks 55.
  const int row = 2 * (10 + 18) - 1;
  // The line's gray at 0.7 alpha over white gives a red of about 0.91, below the limit, while bare
  // white stays above it.
  auto lit = [&](int x) { return bmp.At(x, row).red < 0.97; };
  int on = 0;
  // 400 device pixels are 200 points, or 50 dash periods of 4 points. Each period draws 3 points,
  // 6 pixels, so 50 * 6 = 300.
  for (int x = 200; x < 600; ++x) on += lit(x) ? 1 : 0;
  EXPECT_EQ(on, 300) << "3 of every 4 points are drawn";
  // The last dash runs from x 312 to 315, so 314 is drawn, and 316 lies past the end.
  EXPECT_TRUE(lit(2 * 314));
  EXPECT_FALSE(lit(2 * 316));
}

}  // namespace
