/*
 * Drives the main panel with made-up CPU and memory figures and checks its layout, texts, change
 * colours, drawn pixels and buttons. The fixture installs sources that read its own members, so
 * Sample sets those members and then has the panel read them through updateData. The panel
 * measures each change from its previous refresh, so the order of Sample calls within a test
 * decides what the change labels show.
 */
#include "diagnostics/overlay/tova_push_floating_debug_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diagnostics/overlay/testing/overlay_test_env.h"

namespace {

namespace c2d = plat::canvas2d;
using diagnostics::overlay_testing::CountPixels;
using diagnostics::overlay_testing::IsGreen;
using diagnostics::overlay_testing::IsRed;
using diagnostics::overlay_testing::SavePng;
using plat::MakeRect;

// Each test gets a new panel, so its first Sample is measured against zero.
class FloatingPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These sources capture this and read the members when called, so they must not outlive the
    // fixture; TearDown replaces them.
    SetOverlayFactsForTesting({[] { return std::string("Demo"); }, [this] { return cpu_; },
                               [this] { return mem_; }});
    panel_ = TovaPushFloatingDebugView::Create(MakeRect(3, 93.5, 200, 240));
  }
  void TearDown() override { SetOverlayFactsForTesting({}); }

  void Sample(float cpu, float mem) {
    cpu_ = cpu;
    mem_ = mem;
    panel_->updateData();
  }

  float cpu_ = 0;
  float mem_ = 0;
  std::shared_ptr<TovaPushFloatingDebugView> panel_;
};

TEST_F(FloatingPanelTest, LaysOutTheGridButtonsAndBackButton) {
  std::vector<plat::Rect> labels;
  std::vector<std::string> texts;
  for (auto& v : panel_->subviews()) {
    if (std::string(v->className()) == "Label") {
      labels.push_back(v->frame());
      texts.push_back(static_cast<c2d::Label&>(*v).text());
    }
  }
  ASSERT_EQ(labels.size(), 9u);
  const double xs[] = {5, 80, 155}, ys[] = {32, 52, 72};
  for (int column = 0; column < 3; ++column) {
    for (int row = 0; row < 3; ++row) {
      // Labels come column by column: entry 4 is column 1, row 1, at (80, 52). The last column
      // ends at 155 + 70 = 225, past the panel's width of 200.
      EXPECT_EQ(labels[column * 3 + row], MakeRect(xs[column], ys[row], 70, 15));
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Demo", "CPU(%)", "MEM(MB)", "当前", "0.0", "0.0",
                                             "变化", "0.0", "0.0"}));
  EXPECT_EQ(panel_->backButton()->frame(), MakeRect(173, 2, 25, 15));
  EXPECT_EQ(panel_->backButton()->title(), "一");
  EXPECT_EQ(panel_->logButton()->frame(), MakeRect(5, 102, 190, 40));
  EXPECT_EQ(panel_->textButton()->frame(), MakeRect(5, 147, 190, 40));
  EXPECT_EQ(panel_->chartButton()->frame(), MakeRect(5, 192, 190, 40));
  EXPECT_EQ(panel_->textButton()->title(), "数据列表");
  EXPECT_EQ(panel_->layer()->borderWidth(), 1.0);
  EXPECT_FALSE(panel_->clipsToBounds());

  // A later frame moves nothing inside.
  panel_->setFrame(MakeRect(50, 50, 300, 300));
  EXPECT_EQ(panel_->logButton()->frame(), MakeRect(5, 102, 190, 40));
  EXPECT_EQ(panel_->backButton()->frame(), MakeRect(173, 2, 25, 15));
}

TEST_F(FloatingPanelTest, ChangesAreRedForRisesAndZeroGreenForFallsAndNaN) {
  struct Step {
    float cpu, mem;
    const char *cur_cpu, *cur_mem, *chg_cpu, *chg_mem;
    bool cpu_red, mem_red;
  } steps[] = {
      {12.5f, 80.25f, "12.50", "80.25", "+12.50", "+80.25", true, true},
      {10.25f, 80.25f, "10.25", "80.25", "-2.25", "+0.00", false, true},
      {10.249f, 80.25f, "10.25", "80.25", "-0.00", "+0.00", false, true},
  };
  // Each step is measured against the one before. The last CPU step falls by about 0.001, which
  // prints as "-0.00" and is green, while an unchanged 80.25 prints "+0.00" in red: sign and
  // colour follow the change before rounding.
  for (const auto& s : steps) {
    Sample(s.cpu, s.mem);
    EXPECT_EQ(panel_->currentCPULabel()->text(), s.cur_cpu);
    EXPECT_EQ(panel_->currentMemLabel()->text(), s.cur_mem);
    EXPECT_EQ(panel_->changeCPULabel()->text(), s.chg_cpu);
    EXPECT_EQ(panel_->changeMemLabel()->text(), s.chg_mem);
    EXPECT_EQ(panel_->changeCPULabel()->textColor(), s.cpu_red ? c2d::RedColor() : c2d::GreenColor());
    EXPECT_EQ(panel_->changeMemLabel()->textColor(), s.mem_red ? c2d::RedColor() : c2d::GreenColor());
    EXPECT_EQ(panel_->currentCPULabel()->textColor(), c2d::BlackColor());
  }
  // The change is now NaN, which fails an ordered comparison with zero; green is the expected
  // result.
  Sample(std::numeric_limits<float>::quiet_NaN(), 80.25f);
  EXPECT_EQ(panel_->changeCPULabel()->textColor(), c2d::GreenColor());
}

TEST_F(FloatingPanelTest, ProbesFindTheChangeColoursAndTheOverhangingColumn) {
  // Rendered with a margin so that what lies past the right edge shows.
  const double margin = 40;
  // Adds the margin and doubles for scale 2. The area is the CPU change label's frame, so x 155 to
  // 225 becomes pixels 390 to 530, and y 52 to 67 becomes 184 to 214.
  auto change_area = [&](const c2d::Bitmap& bmp, auto pred) {
    return CountPixels(bmp, static_cast<int>(2 * (margin + 155)), static_cast<int>(2 * (margin + 52)),
                       static_cast<int>(2 * (margin + 225)), static_cast<int>(2 * (margin + 67)),
                       pred);
  };
  Sample(12.5f, 80.25f);
  c2d::Bitmap rise = c2d::RenderView(*panel_, 2, margin);
  SavePng(rise, "panel.png");
  EXPECT_GT(change_area(rise, IsRed), 20);
  EXPECT_EQ(change_area(rise, IsGreen), 0);
  // "+12.50" runs past the panel's right edge at x 200 and is drawn there.
  EXPECT_GT(CountPixels(rise, static_cast<int>(2 * (margin + 201)), static_cast<int>(2 * (margin + 52)),
                        static_cast<int>(2 * (margin + 225)), static_cast<int>(2 * (margin + 67)),
                        IsRed),
            0);

  // CPU falls by 2.25 while memory stands still; memory's red "+0.00" sits in the row at y 72,
  // outside the counted area.
  Sample(10.25f, 80.25f);
  c2d::Bitmap fall = c2d::RenderView(*panel_, 2, margin);
  EXPECT_GT(change_area(fall, IsGreen), 20);
}

TEST_F(FloatingPanelTest, ButtonsRunTheirBlocksOnlyWhenSet) {
  // No block is set yet, so these two sends must do nothing; the final counts of 1 show they are
  // not replayed later.
  panel_->logButton()->SendActions();
  panel_->backButton()->SendActions();
  int log = 0, text = 0, chart = 0, back = 0;
  panel_->setLogActionBlock([&] { ++log; });
  panel_->setTextActionBlock([&] { ++text; });
  panel_->setChartActionBlock([&] { ++chart; });
  panel_->setBackActionBlock([&] { ++back; });
  panel_->logButton()->SendActions();
  panel_->textButton()->SendActions();
  panel_->chartButton()->SendActions();
  panel_->backButton()->SendActions();
  EXPECT_EQ((std::vector<int>{log, text, chart, back}), (std::vector<int>{1, 1, 1, 1}));
}

}  // namespace
