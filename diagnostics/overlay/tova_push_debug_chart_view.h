#pragma once
// The chart page: five line charts in a vertical scroller (upload time
// stamps, video and audio frame rates, video and audio bitrates), with "X",
// "stop"/"start" (freeze) and "clear" buttons.
#include <memory>

#include "diagnostics/overlay/overlay_common.h"
#include "diagnostics/overlay/tova_push_line_chart_view.h"
#include "diagnostics/report/tova_push_debug_info.h"

class TovaPushDebugChartView : public plat::canvas2d::View {
 public:
  static constexpr uint64_t kPtsWrap = 100000000;
  static constexpr double kPtsWindow = 100000;

  static std::shared_ptr<TovaPushDebugChartView> Create(const plat::Rect& frame);

  // Adds one point to every chart, unless `info` is null or the page is
  // frozen. Time stamps above kPtsWrap become 0 in `info`.
  void updateData(TovaPushDebugInfo* info);
  void backButtonAction() { diagnostics::overlay::RunBlock(back_); }
  void stopButtonAction(plat::canvas2d::Button& sender) { sender.setSelected(!sender.selected()); }
  void clearButtonAction();

  void setBackActionBlock(diagnostics::overlay::ActionBlock b) { back_ = std::move(b); }
  const diagnostics::overlay::ActionBlock& backActionBlock() const { return back_; }
  double ptsViewMaxValue() const { return pts_max_; }
  const std::shared_ptr<plat::canvas2d::ScrollView>& bgScrollView() const { return scroll_; }
  const std::shared_ptr<TovaPushLineChartView>& ptsView() const { return pts_; }
  const std::shared_ptr<TovaPushLineChartView>& videoFpsView() const { return video_fps_; }
  const std::shared_ptr<TovaPushLineChartView>& audioFpsView() const { return audio_fps_; }
  const std::shared_ptr<TovaPushLineChartView>& videoUploadBitrateView() const {
    return video_bitrate_;
  }
  const std::shared_ptr<TovaPushLineChartView>& audioUploadBitrateView() const {
    return audio_bitrate_;
  }
  const std::shared_ptr<plat::canvas2d::Button>& stopButton() const { return stop_; }
  const std::shared_ptr<plat::canvas2d::Button>& clearButton() const { return clear_; }
  const std::shared_ptr<plat::canvas2d::Button>& backButton() const { return back_button_; }

  const char* className() const override { return "TovaPushDebugChartView"; }

 private:
  explicit TovaPushDebugChartView(const plat::Rect& frame) : View(frame) {}
  void setupSubView();

  diagnostics::overlay::ActionBlock back_;
  std::shared_ptr<plat::canvas2d::ScrollView> scroll_;
  std::shared_ptr<TovaPushLineChartView> pts_, video_fps_, audio_fps_, video_bitrate_,
      audio_bitrate_;
  std::shared_ptr<plat::canvas2d::Button> stop_, clear_, back_button_;
  double pts_max_ = 0;
};
