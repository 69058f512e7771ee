/*
 * Checks the text, log and chart pages through their public accessors, mostly against exact
 * strings, frames and points. The text and log pages apply changes through the main queue, so
 * their tests call PumpMain before reading the result, and some also check that nothing changed
 * before it. The chart page is read straight after each update, with a manual clock that fixes its
 * time labels. Three tests also render a page at double scale and save the picture as a PNG.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "diagnostics/overlay/overlay_clock.h"
#include "diagnostics/overlay/testing/overlay_test_env.h"
#include "diagnostics/overlay/tova_push_debug_chart_view.h"
#include "diagnostics/overlay/tova_push_debug_log_view.h"
#include "diagnostics/overlay/tova_push_debug_text_view.h"

namespace {

namespace c2d = plat::canvas2d;
using diagnostics::overlay_testing::PumpMain;
using diagnostics::overlay_testing::SavePng;
using plat::MakeRect;

// Subview frames are in the page's own coordinates, so the y of 60 appears in none of the expected
// ones, while the 375 by 547 size drives many.
const plat::Rect kPage = MakeRect(0, 60, 375, 547);

// No two numbers here are alike, so a report line that read the wrong field would show a wrong
// value. audioUploadFPS is set although the report has no line for it.
TovaPushDebugInfo DistinctRecord() {
  TovaPushDebugInfo r;
  r.url = "rtmp://host/app/****";
  r.cpu = 12.5f;
  r.memory = 80.25f;
  r.resolution = "544P";
  r.videoWidth = 544;
  r.videoHeight = 960;
  r.audioEncodedBitrate = 64;
  r.videoEncodedBitrate = 1200;
  r.samplerate = 44100;
  r.audioChannel = 2;
  r.audioEncoderMode = 1;
  r.videoEncoderMode = 3;
  r.videoRenderBuffer = 4;
  r.videoEncodeBuffer = 5;
  r.videoUploadBuffer = 6;
  r.audioEncodeBuffer = 7;
  r.audioUploadBuffer = 8;
  r.allUploadBitrate = 1264;
  r.videoUploadBitrate = 1201;
  r.audioUploadBitrate = 63;
  r.videoCaptureFPS = 30;
  r.videoRenderFPS = 29;
  r.videoEncodeFPS = 28;
  r.videoUploadFPS = 27;
  r.audioUploadFPS = 43;
  r.audioUploadDropCount = 11;
  r.videoUploadDropCount = 12;
  r.latestUploadVideoBitrate = 1100;
  r.latestUploadAudioBitrate = 62;
  r.latestUploadSendSize = 4096;
  r.latestUploadSendTime = 15;
  return r;
}

// Compared as a whole, so the order of lines, the ten-blank gaps and the blank line before each
// heading all count.
const char kDistinctReport[] =
    "URL : rtmp://host/app/****\n"
    "\n<System Data>\n"
    "CPU : 12.50%          MEM : 80.25MB\n"
    "\n<Basic Data>\n"
    "Channel : 2, SampleRate: 44100\n"
    "AudioEncoderMode : 1\n"
    "VideoEncoderMode : 3\n"
    "RES : 544P          UploadBitrate : 1264kb/s\n"
    "VideoUploadBitrate : 1201kb/s          AudioUploadBitrate : 63kb/s\n"
    "Width : 544, Heigth: 960\n"
    "AudioEncodeBitrate: 64, VideoEncodeBitrate: 1200\n"
    "\n<Queue Buffer>\n"
    "VideoRender : 4\n"
    "VideoEncode : 5          AudioEncode : 7\n"
    "VideoUpload : 6          AudioUpload : 8\n"
    "\n<FPS>\n"
    "VideoCapture : 30          VideoRender : 29\n"
    "VideoEncode : 28          VideoUpload : 27\n"
    "\n<Drop Packet>\n"
    "VideoUpload : 12          AudioUpload : 11\n"
    "\n<Bitrate Control>\n"
    "AudioUploadLast : 62 Kbps\n"
    "VideoUploadLast : 1100 Kbps\n"
    "BufferSizeLast : 4096\n"
    "SendTimeLast : 15\n";

// Text page.

TEST(DebugTextPageTest, ShowsTheFullReportOnALaterMainTurn) {
  auto page = TovaPushDebugTextView::Create(kPage);
  // The close button ends at y 60, which leaves 547 - 60 = 487 for the text; the width is 375 less
  // 20 on each side.
  EXPECT_EQ(page->debugTextView()->frame(), MakeRect(20, 60, 335, 487));
  EXPECT_EQ(page->debugTextView()->text(), "Empty Data");
  TovaPushDebugInfo r = DistinctRecord();
  page->updateData(&r);
  EXPECT_EQ(page->debugTextView()->text(), "Empty Data") << "applied on the main queue";
  PumpMain();
  EXPECT_EQ(page->debugTextView()->text(), kDistinctReport);
  // Ties the expected text to the 31 line feeds that the next test demands of every report. The
  // array's closing zero byte is in the range too, but does not count as a line feed.
  EXPECT_EQ(std::count(std::begin(kDistinctReport), std::end(kDistinctReport), '\n'), 31);
  SavePng(c2d::RenderView(*page, 2), "text_page.png");

  // A null record replaces an earlier report; it does not leave the old one standing.
  page->updateData(nullptr);
  PumpMain();
  EXPECT_EQ(page->debugTextView()->text(), "Empty Data");
}

TEST(DebugTextPageTest, FormatsEachValueAsTheRecordHoldsIt) {
  // Each case changes a default record and names whole lines, or line endings, that must then
  // appear in the report.
  struct Case {
    const char* name;
    std::function<void(TovaPushDebugInfo&)> set;
    std::vector<std::string> lines;
  } cases[] = {
      {"all zero",
       [](TovaPushDebugInfo& r) {
         r.url = "u";
         r.resolution = "r";
       },
       {"CPU : 0.00%          MEM : 0.00MB", "SendTimeLast : 0", "RES : r          UploadBitrate : 0kb/s"}},
      {"missing strings", [](TovaPushDebugInfo&) {},
       {"URL : (null)", "RES : (null)          UploadBitrate : 0kb/s"}},
      {"unsigned height", [](TovaPushDebugInfo& r) { r.videoHeight = (1ull << 32) + 5; },
       {"Width : 0, Heigth: 4294967301"}},
      {"negative bitrate", [](TovaPushDebugInfo& r) { r.videoUploadBitrate = -1; },
       {"VideoUploadBitrate : -1kb/s          AudioUploadBitrate : 0kb/s"}},
      {"rounded percent",
       [](TovaPushDebugInfo& r) {
         // As a float, 12.345 is about 12.3450003, just over the midpoint, so two decimals give
         // 12.35.
         r.cpu = 12.345f;
         r.memory = 80.5f;
       },
       {"CPU : 12.35%          MEM : 80.50MB"}},
  };
  for (const auto& c : cases) {
    // A new record per case keeps the values of one case out of the next; its url and resolution
    // start unset, which the "(null)" case relies on.
    TovaPushDebugInfo r;
    c.set(r);
    std::string report = TovaPushDebugTextView::Report(r);
    // The layout is fixed: values change the text within lines, not the number of lines.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 31) << c.name;
    for (const auto& line : c.lines) {
      // The added line feed pins the end of the line, so "SendTimeLast : 0" would not match a
      // longer number that starts with 0.
      EXPECT_NE(report.find(line + "\n"), std::string::npos) << c.name << ": " << line << "\n"
                                                             << report;
    }
  }
}

// Every page's close button: a half-transparent black circle whose "X" is
// black too, so it hardly shows.
TEST(DebugPageChromeTest, BackButtonIsABlackXOnAHalfTransparentBlackCircle) {
  std::vector<std::shared_ptr<c2d::Button>> buttons = {
      TovaPushDebugTextView::Create(kPage)->backButton(),
      TovaPushDebugLogView::Create(kPage)->backButton(),
      TovaPushDebugChartView::Create(kPage)->backButton()};
  for (const auto& b : buttons) {
    // The right edge lies 30 inside the page: 375 - 30 - 30 = 315. All three pages must give the
    // same button.
    EXPECT_EQ(b->frame(), MakeRect(315, 30, 30, 30));
    EXPECT_EQ(b->title(), "X");
    EXPECT_EQ(b->titleColor(), c2d::BlackColor());
    EXPECT_EQ(b->backgroundColor(), c2d::BlackColor());
    EXPECT_EQ(b->alpha(), 0.5);
    EXPECT_EQ(b->titleFont().size, 20);
    // Half of the 30 side, which turns the square into a circle.
    EXPECT_EQ(b->layer()->cornerRadius(), 15);
    EXPECT_TRUE(b->clipsToBounds());
  }
  // The blur lies behind everything.
  auto page = TovaPushDebugTextView::Create(kPage);
  // The first subview is the rearmost, so the blur has to be added before the button and the
  // content.
  EXPECT_STREQ(page->subviews().front()->className(), "BlurView");
  EXPECT_EQ(page->subviews().front()->frame(), MakeRect(0, 0, 375, 547));
}

TEST(DebugTextPageTest, TwoQueuedUpdatesShowTheSecondAndUnsetBackDoesNothing) {
  auto page = TovaPushDebugTextView::Create(kPage);
  TovaPushDebugInfo a = DistinctRecord(), b = DistinctRecord();
  b.url = "second";
  page->updateData(&a);
  page->updateData(&b);
  PumpMain();
  // The search may match only at position 0, so this is a test for a prefix. Both reports were
  // queued, and the later one is applied last.
  EXPECT_EQ(page->debugTextView()->text().rfind("URL : second\n", 0), 0u);
  // Runs before a block has been set, so the unset case must pass without effect.
  page->backButton()->SendActions();  // no block: nothing
  int backs = 0;
  page->setBackActionBlock([&] { ++backs; });
  page->backButton()->SendActions();
  EXPECT_EQ(backs, 1);
}

// Log page.

TEST(DebugLogPageTest, StartsWithTheHeadAndAddsOneLineFeedBeforeEachEntry) {
  auto page = TovaPushDebugLogView::Create(kPage);
  EXPECT_EQ(page->debugTextView()->text(), "Start Debug...\n");
  // The text starts 20 below the close button, at 60 + 20 = 80, and stops 20 above the bottom: 547
  // - 60 - 40 = 447.
  EXPECT_EQ(page->debugTextView()->frame(), MakeRect(20, 80, 335, 447));
  EXPECT_EQ(page->clearButton()->frame(), MakeRect(20, 30, 60, 30));
  page->addDebugLog("abc");
  EXPECT_EQ(page->debugTextView()->text(), "Start Debug...\n");
  PumpMain();
  // The head ends in a line feed and the entry brings its own, hence the blank line between them.
  EXPECT_EQ(page->debugTextView()->text(), "Start Debug...\n\nabc");
}

// The 4 x 250 = 1000 lines stay under the limit of 2000, so no trimming can hide a lost line. How
// the threads interleave is left open; only the order within each thread is checked.
TEST(DebugLogPageTest, LinesFromFourThreadsAllArriveOnceInTheirOrder) {
  auto page = TovaPushDebugLogView::Create(kPage);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The page is captured by value, so each thread holds a share of it.
    threads.emplace_back([page, t] {
      for (int i = 0; i < 250; ++i) page->addDebugLog("t" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  // Joining first means that every line is already queued when the main queue is pumped.
  for (auto& th : threads) th.join();
  PumpMain();
  std::istringstream in(page->debugTextView()->text());
  std::string line;
  int next[4] = {0, 0, 0, 0};
  int count = 0;
  while (std::getline(in, line)) {
    // Skips the head and the blank line after it.
    if (line.empty() || line == "Start Debug...") continue;
    // In "t2-17" the character at index 1 is the thread and the text from index 3 is its running
    // number.
    int t = line[1] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, 4);
    EXPECT_EQ(std::stoi(line.substr(3)), next[t]) << line;
    // Continues from the number just read, so one lost line is reported once and not again for
    // each line after it.
    next[t] = std::stoi(line.substr(3)) + 1;
    ++count;
  }
  EXPECT_EQ(count, 1000);
  // The end of the log is in view.
  auto& tv = page->debugTextView();
  EXPECT_GT(tv->contentOffset().y, 0);
  // Content height less the visible height is the furthest the view can scroll.
  EXPECT_EQ(tv->contentOffset().y, tv->contentSize().height - tv->bounds().size.height);
}

TEST(DebugLogPageTest, AClearQueuedMidStreamRemovesExactlyTheEarlierLines) {
  auto page = TovaPushDebugLogView::Create(kPage);
  page->addDebugLog("one");
  page->addDebugLog("two");
  // The clear takes its place in the same queue as the lines: "one" and "two" are appended and
  // then wiped, and "three" comes after.
  page->clearButton()->SendActions();
  page->addDebugLog("three");
  PumpMain();
  EXPECT_EQ(page->debugTextView()->text(), "Start Debug...\n\nthree");
}

// The first 8000 of the 10000 entries must go. Their lengths differ, since the number grows from
// one digit to four, so a trim that assumed one fixed length would leave a damaged text.
TEST(DebugLogPageTest, KeepsTheHeadAndTheLastTwoThousandEntries) {
  auto page = TovaPushDebugLogView::Create(kPage);
  for (int i = 0; i < 10000; ++i) {
    page->addDebugLog("[00:00:00]<thread:1> entry " + std::to_string(i) + "\n");
    // Runs the queue after every 1000 lines, so trimming happens over many turns and not in one
    // long batch.
    if (i % 1000 == 999) PumpMain();
  }
  PumpMain();
  std::string expected = "Start Debug...\n";
  // Each entry carries a line feed at its end besides the one put before it, so blank lines
  // separate the entries.
  for (int i = 8000; i < 10000; ++i) {
    expected += "\n[00:00:00]<thread:1> entry " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(page->debugTextView()->text(), expected);
  // The layout kept in step with the trimming.
  auto fresh = c2d::TextView::Create(page->debugTextView()->frame());
  fresh->setFont(page->debugTextView()->font());
  fresh->setText(expected);
  EXPECT_EQ(page->debugTextView()->LineCount(), fresh->LineCount());
  SavePng(c2d::RenderView(*page, 2), "log_page.png");
}

// Chart page.

class DebugChartPageTest : public ::testing::Test {
 protected:
  // The clock is installed before the page is created and starts at 14:03:07, which the label test
  // relies on.
  void SetUp() override {
    clock_ = std::make_shared<diagnostics::ManualOverlayClock>(
        diagnostics::overlay_testing::LocalWallMicros(14, 3, 7));
    diagnostics::SetOverlayClockForTesting(clock_);
    page_ = TovaPushDebugChartView::Create(kPage);
  }
  // The clock is shared by the whole process, so it is taken out again before another test runs.
  void TearDown() override { diagnostics::SetOverlayClockForTesting(nullptr); }

  std::pair<double, double> PtsRange() const {
    return {page_->ptsView()->yAxisMinValue(), page_->ptsView()->yAxisMaxValue()};
  }
  // Counts the layers on the canvas, which grow with each plotted sample and fall to 0 on a clear.
  size_t PtsDrawn() const { return page_->ptsView()->canvasLayer()->sublayers().size(); }

  std::shared_ptr<diagnostics::ManualOverlayClock> clock_;
  std::shared_ptr<TovaPushDebugChartView> page_;
};

TEST_F(DebugChartPageTest, StacksFiveChartsWithTheirRanges) {
  // Each chart is 400 high with a gap of 40 below it, so the tops are 440 apart.
  const double ys[] = {0, 440, 880, 1320, 1760};
  const std::shared_ptr<TovaPushLineChartView> charts[] = {
      page_->ptsView(), page_->videoFpsView(), page_->audioFpsView(),
      page_->videoUploadBitrateView(), page_->audioUploadBitrateView()};
  const char* names[] = {"PTS", "Video FPS", "Audio FPS", "Video Bitrate", "Audio Bitrate"};
  const double maxes[] = {100000, 40, 40, 2000, 100};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(charts[i]->frame(), MakeRect(30, ys[i], 315, 400));
    EXPECT_EQ(charts[i]->chartName(), names[i]);
    EXPECT_EQ(charts[i]->yAxisMaxValue(), maxes[i]);
  }
  EXPECT_EQ(page_->bgScrollView()->frame(), MakeRect(0, 70, 375, 467));
  // The last chart starts at 1760 and takes 440 with its gap, which makes 2200.
  EXPECT_EQ(page_->bgScrollView()->contentSize().height, 2200);
  EXPECT_EQ(page_->ptsView()->lineOneColor(), c2d::RedColor());
  EXPECT_EQ(page_->ptsView()->lineTwoColor(), c2d::GreenColor());
  EXPECT_EQ(page_->videoFpsView()->lineOneColor(), c2d::GreenColor());
}

// The window starts at 0 to 100000 and moves by one width per update, however far ahead the stamp
// is. For 250000 it takes two updates to reach 200000 to 300000, and then it rests because the
// stamp lies inside.
TEST_F(DebugChartPageTest, AudioTimeStampMovesThePtsWindowOneStepPerUpdate) {
  TovaPushDebugInfo r;
  r.currentUploadAudioPts = 250000;
  page_->updateData(&r);
  EXPECT_EQ(PtsRange(), (std::pair<double, double>{100000, 200000}));
  page_->updateData(&r);
  EXPECT_EQ(PtsRange(), (std::pair<double, double>{200000, 300000}));
  for (int i = 0; i < 3; ++i) {
    page_->updateData(&r);
    EXPECT_EQ(PtsRange(), (std::pair<double, double>{200000, 300000}));
  }
  EXPECT_EQ(page_->ptsViewMaxValue(), 300000);
}

// A stamp equal to the top, 100000, already moves the window, while 99999 does not. A video stamp
// of 90000000 leaves it where it was.
TEST_F(DebugChartPageTest, WindowMovesAtItsTopEdgeAndNeverForVideo) {
  struct Case {
    uint64_t audio, video;
    double max_after;
  } cases[] = {{100000, 0, 200000}, {99999, 0, 100000}, {0, 90000000, 100000}};
  for (const auto& c : cases) {
    // A new page for each case, because the window keeps its position between updates.
    auto page = TovaPushDebugChartView::Create(kPage);
    TovaPushDebugInfo r;
    r.currentUploadAudioPts = c.audio;
    r.currentUploadVideoPts = c.video;
    page->updateData(&r);
    EXPECT_EQ(page->ptsViewMaxValue(), c.max_after) << c.audio << " " << c.video;
  }
}

TEST_F(DebugChartPageTest, TimeStampsAboveTheWrapBecomeZeroAndArePlottedInSinglePrecision) {
  TovaPushDebugInfo r;
  r.currentUploadVideoPts = 100000001;
  r.currentUploadAudioPts = 100000001;
  page_->updateData(&r);
  // The zero is written back into the caller's record, not just used for the drawing.
  EXPECT_EQ(r.currentUploadVideoPts, 0u);
  EXPECT_EQ(r.currentUploadAudioPts, 0u);
  // The window test sees the zero and not the large stamp, so the window stays at its first
  // position.
  EXPECT_EQ(page_->ptsViewMaxValue(), 100000);
  EXPECT_EQ(page_->ptsView()->lastPointOne().y, 399) << "0 is drawn at the foot";
  EXPECT_EQ(page_->ptsView()->lastPointTwo().y, 399);
  // A stamp equal to the wrap value is kept; only larger ones become 0.
  TovaPushDebugInfo edge;
  edge.currentUploadVideoPts = 100000000;
  edge.currentUploadAudioPts = 100000000;
  page_->updateData(&edge);
  EXPECT_EQ(edge.currentUploadVideoPts, 100000000u);
  EXPECT_EQ(edge.currentUploadAudioPts, 100000000u);

  TovaPushDebugInfo s;
  s.videoCaptureFPS = 30;
  s.audioUploadFPS = 20;
  page_->updateData(&s);
  // "Video FPS" plots the capture rate.
  EXPECT_DOUBLE_EQ(page_->videoFpsView()->lastPointOne().y, 400 - 30.0 / 2 * 20);
  EXPECT_DOUBLE_EQ(page_->audioFpsView()->lastPointOne().y, 400 - 20.0 / 2 * 20);
  // 16777217 has no single-precision form; it is drawn as 16777216.
  auto wide = TovaPushDebugChartView::Create(kPage);
  TovaPushDebugInfo t;
  t.videoUploadBitrate = 16777217;
  wide->updateData(&t);
  // Here 20 points stand for 100 units. The y is about -3355043.2, far above the chart, so points
  // are not clamped to the range. Without the rounding it would differ by 0.2, which this
  // comparison would notice.
  EXPECT_DOUBLE_EQ(wide->videoUploadBitrateView()->lastPointOne().y, 400 - 16777216.0 / 100 * 20);
}

TEST_F(DebugChartPageTest, StopFreezesAndClearKeepsStateAndRange) {
  TovaPushDebugInfo r;
  // Lies above the first window, so the update moves it to 100000 to 200000; a range that differs
  // from the starting one shows whether a clear resets it.
  r.currentUploadAudioPts = 150000;
  page_->updateData(&r);
  ASSERT_EQ(page_->ptsViewMaxValue(), 200000);
  const size_t drawn = PtsDrawn();
  // One sample on this two-line chart makes 7 layers; a chart with one line gets 5.
  EXPECT_EQ(drawn, 7u);

  page_->stopButton()->SendActions();
  EXPECT_TRUE(page_->stopButton()->selected());
  EXPECT_EQ(page_->stopButton()->currentTitle(), "start");
  TovaPushDebugInfo big;
  // Above the wrap value, so an update that was not frozen would change the record and be noticed.
  big.currentUploadAudioPts = 100000001;
  page_->updateData(&big);
  EXPECT_EQ(big.currentUploadAudioPts, 100000001u) << "frozen: the record stays as it was";
  EXPECT_EQ(PtsDrawn(), drawn);

  // Clearing works while the page is frozen and does not end the freeze.
  page_->clearButton()->SendActions();
  EXPECT_EQ(PtsDrawn(), 0u);
  EXPECT_TRUE(page_->stopButton()->selected());
  EXPECT_EQ(PtsRange(), (std::pair<double, double>{100000, 200000}));

  page_->stopButton()->SendActions();
  EXPECT_EQ(page_->stopButton()->currentTitle(), "stop");
  // 150000 is still inside the kept window, and the count of 7 is again that of a single sample.
  page_->updateData(&r);
  EXPECT_EQ(PtsDrawn(), 7u);
}

TEST_F(DebugChartPageTest, XLabelsAreMinutesAndSecondsOfTheOverlayClock) {
  TovaPushDebugInfo r;
  page_->updateData(&r);
  clock_->Advance(3);
  page_->updateData(&r);
  auto& layers = page_->videoFpsView()->canvasLayer()->sublayers();
  // Stops the test here on a wrong count, since the fixed indexes below need ten layers.
  ASSERT_EQ(layers.size(), 10u);
  // Each sample adds five layers with its label third, so the labels sit at indexes 2 and 7.
  // Advancing by 3 turns 03:07 into 03:10.
  EXPECT_EQ(std::static_pointer_cast<c2d::TextLayer>(layers[2])->string(), "03:07");
  EXPECT_EQ(std::static_pointer_cast<c2d::TextLayer>(layers[7])->string(), "03:10");
}

TEST_F(DebugChartPageTest, RendersAfterFiftySamples) {
  for (int i = 0; i < 50; ++i) {
    TovaPushDebugInfo r;
    r.currentUploadVideoPts = 2000u * i;
    // The largest stamp is 2000 * 49 + 500 = 98500, so the window does not move and both lines
    // stay in range. The offset of 500 keeps one line from lying exactly on the other.
    r.currentUploadAudioPts = 2000u * i + 500;
    r.videoCaptureFPS = 20 + i % 10;
    r.audioUploadFPS = 30 + i % 5;
    r.videoUploadBitrate = 800 + 20 * i;
    r.audioUploadBitrate = 60 + i % 7;
    page_->updateData(&r);
    clock_->Advance(3);
  }
  c2d::Bitmap bmp = c2d::RenderView(*page_, 2);
  SavePng(bmp, "chart_page_50.png");
  // The "PTS" chart's lines are drawn: red and green pixels in its area.
  using diagnostics::overlay_testing::CountPixels;
  using diagnostics::overlay_testing::IsGreen;
  using diagnostics::overlay_testing::IsRed;
  // The area is the first chart at double scale: x from 30 to 345 and y from 70 to 470 in points.
  EXPECT_GT(CountPixels(bmp, 60, 140, 690, 940, IsRed), 50);
  EXPECT_GT(CountPixels(bmp, 60, 140, 690, 940, IsGreen), 50);
}

}  // namespace
