/*
 * Shows five live charts of the push stream in a scrolling page with close, stop and clear
 * buttons. Create builds the view and then calls setupSubView, which makes the buttons and charts;
 * after that, updateData adds one sample to the charts per call. The stop button's selected state
 * gates the updates, and pts_max_ holds the current upper limit of the PTS axis.
 */
#include "diagnostics/overlay/tova_push_debug_chart_view.h"

#include "diagnostics/overlay/overlay_clock.h"
#include "platform/clock/clock.h"

namespace c2d = plat::canvas2d;
using plat::MakeRect;

std::shared_ptr<TovaPushDebugChartView> TovaPushDebugChartView::Create(const plat::Rect& frame) {
  auto v = std::shared_ptr<TovaPushDebugChartView>(new TovaPushDebugChartView(frame));
  v->setupSubView();
  return v;
}

namespace {
std::shared_ptr<c2d::Button> SmallButton(const plat::Rect& frame, const char* title) {
  auto b = c2d::Button::Create(frame);
  b->setBackgroundColor(c2d::BlackColor());
  b->setAlpha(0.5);
  b->setTitle(title);
  b->setTitleFont(c2d::SystemFont(14));
  b->setClipsToBounds(true);
  b->layer()->setCornerRadius(b->bounds().size.height / 2);
  return b;
}
}  // namespace

void TovaPushDebugChartView::setupSubView() {
  const double w = bounds().size.width, h = bounds().size.height;
  diagnostics::overlay::AddPageBackground(*this);
  // shared_from_this needs an existing shared owner, so this cannot run in the constructor. The
  // callbacks hold a weak pointer because the view owns the buttons: a strong one would form a
  // cycle and keep the page alive.
  std::weak_ptr<TovaPushDebugChartView> weak =
      std::static_pointer_cast<TovaPushDebugChartView>(shared_from_this());

  back_button_ = diagnostics::overlay::AddPageBackButton(*this);
  back_button_->addTarget([weak](c2d::Button&) {
    if (auto self = weak.lock()) self->backButtonAction();
  });

  stop_ = SmallButton(MakeRect(30, 30, 60, 30), "stop");
  stop_->setTitle("start", true);
  stop_->addTarget([weak](c2d::Button& sender) {
    if (auto self = weak.lock()) self->stopButtonAction(sender);
  });
  addSubview(stop_);

  clear_ = SmallButton(MakeRect(c2d::MaxX(stop_->frame()) + 10, 30, 60, 30), "clear");
  clear_->addTarget([weak](c2d::Button&) {
    if (auto self = weak.lock()) self->clearButtonAction();
  });
  addSubview(clear_);

  // The buttons end at y 60, so the scroll view starts at 70 and is h - 80 high, which leaves 10
  // free at the bottom.
  const double b = c2d::MaxY(clear_->frame());
  scroll_ = c2d::ScrollView::Create(MakeRect(0, b + 10, w, h - b - 20));
  addSubview(scroll_);

  pts_max_ = kPtsWindow;
  double y = 0;
  // Places each chart 40 below the one before through the shared y. At a height of 400 they start
  // at 0, 440, 880, 1320 and 1760, so the order of the calls is the order on the page.
  auto make = [&](const char* name, double max, int64_t lines, const char* unit,
                  double interval) {
    auto chart = TovaPushLineChartView::Create(MakeRect(30, y, w - 60, 400), name, 0, 0, max,
                                               lines, unit, interval);
    y = c2d::MaxY(chart->frame()) + 40;
    return chart;
  };
  pts_ = make("PTS", pts_max_, 2, "pts", 10000);
  pts_->setLineOneColor(c2d::RedColor());
  pts_->setLineTwoColor(c2d::GreenColor());
  scroll_->addSubview(pts_);
  video_fps_ = make("Video FPS", 40, 1, "frame", 2);
  scroll_->addSubview(video_fps_);
  audio_fps_ = make("Audio FPS", 40, 1, "frame", 2);
  scroll_->addSubview(audio_fps_);
  video_bitrate_ = make("Video Bitrate", 2000, 1, "Kbps", 100);
  video_bitrate_->setLineOneColor(c2d::RedColor());
  scroll_->addSubview(video_bitrate_);
  audio_bitrate_ = make("Audio Bitrate", 100, 1, "Kbps", 10);
  audio_bitrate_->setLineOneColor(c2d::RedColor());
  scroll_->addSubview(audio_bitrate_);
  scroll_->setContentSize({scroll_->bounds().size.width, c2d::MaxY(audio_bitrate_->frame()) + 40});
}

void TovaPushDebugChartView::updateData(TovaPushDebugInfo* info) {
  // While stopped, samples are dropped, not queued, so the charts have a gap after a restart.
  if (!info || stop_->selected()) return;
  const std::string x =
      plat::FormatLocalTime("mm:ss", diagnostics::GetOverlayClock()->WallMicros());
  // The reset is written into the caller's info, not into a copy.
  if (info->currentUploadAudioPts > kPtsWrap) info->currentUploadAudioPts = 0;
  if (info->currentUploadVideoPts > kPtsWrap) info->currentUploadVideoPts = 0;
  // Reaching the limit is enough to raise it. It grows by one window per update, and the chart
  // gets both the new and the old limit.
  if (static_cast<double>(info->currentUploadAudioPts) >= pts_max_) {
    const double old = pts_max_;
    pts_max_ = old + kPtsWindow;
    pts_->clearDataWithYAxisMaxValue(pts_max_, old);
  }
  // Plotted in single precision.
  auto f = [](auto v) { return static_cast<double>(static_cast<float>(v)); };
  pts_->addPointWithX(x, f(info->currentUploadVideoPts), 1);
  pts_->addPointWithX(x, f(info->currentUploadAudioPts), 2);
  video_fps_->addPointWithX(x, f(info->videoCaptureFPS), 1);
  audio_fps_->addPointWithX(x, f(info->audioUploadFPS), 1);
  video_bitrate_->addPointWithX(x, f(info->videoUploadBitrate), 1);
  audio_bitrate_->addPointWithX(x, f(info->audioUploadBitrate), 1);
}

// Empties the charts but leaves pts_max_ as it is, so the next raise counts from the limit already
// reached.
void TovaPushDebugChartView::clearButtonAction() {
  pts_->clearAllData();
  audio_fps_->clearAllData();
  video_fps_->clearAllData();
  audio_bitrate_->clearAllData();
  video_bitrate_->clearAllData();
}
