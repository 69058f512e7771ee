#pragma once
// The main panel: the application's name, CPU and memory with their change
// since the previous refresh, and buttons that open the log, text and chart
// pages or collapse the panel.
#include <functional>
#include <memory>
#include <string>

#include "diagnostics/overlay/overlay_common.h"

// Where the panel's figures come from; tests put their own values in.
struct OverlayFacts {
  std::function<std::string()> appName;
  std::function<float()> cpuPercent;
  std::function<float()> residentMegabytes;
};
// Null members read the process's own figures.
void SetOverlayFactsForTesting(OverlayFacts facts);

class TovaPushFloatingDebugView : public plat::canvas2d::View {
 public:
  static std::shared_ptr<TovaPushFloatingDebugView> Create(const plat::Rect& frame);

  // Samples CPU and memory and refreshes the four value labels.
  void updateData();

  void backButtonAction() { diagnostics::overlay::RunBlock(back_); }
  void logButtonAction() { diagnostics::overlay::RunBlock(log_); }
  void textButtonAction() { diagnostics::overlay::RunBlock(text_); }
  void chartButtonAction() { diagnostics::overlay::RunBlock(chart_); }

  void setBackActionBlock(diagnostics::overlay::ActionBlock b) { back_ = std::move(b); }
  void setLogActionBlock(diagnostics::overlay::ActionBlock b) { log_ = std::move(b); }
  void setTextActionBlock(diagnostics::overlay::ActionBlock b) { text_ = std::move(b); }
  void setChartActionBlock(diagnostics::overlay::ActionBlock b) { chart_ = std::move(b); }

  const std::shared_ptr<plat::canvas2d::Button>& backButton() const { return back_button_; }
  const std::shared_ptr<plat::canvas2d::Label>& currentCPULabel() const { return cur_cpu_; }
  const std::shared_ptr<plat::canvas2d::Label>& currentMemLabel() const { return cur_mem_; }
  const std::shared_ptr<plat::canvas2d::Label>& changeCPULabel() const { return chg_cpu_; }
  const std::shared_ptr<plat::canvas2d::Label>& changeMemLabel() const { return chg_mem_; }
  const std::shared_ptr<plat::canvas2d::Button>& logButton() const { return log_button_; }
  const std::shared_ptr<plat::canvas2d::Button>& textButton() const { return text_button_; }
  const std::shared_ptr<plat::canvas2d::Button>& chartButton() const { return chart_button_; }

  const char* className() const override { return "TovaPushFloatingDebugView"; }

 private:
  explicit TovaPushFloatingDebugView(const plat::Rect& frame) : View(frame) {}
  void setupSubviews();

  struct Sample {
    float cpu = 0;
    float mem = 0;
  } last_;
  diagnostics::overlay::ActionBlock back_, log_, text_, chart_;
  std::shared_ptr<plat::canvas2d::Button> back_button_, log_button_, text_button_, chart_button_;
  std::shared_ptr<plat::canvas2d::Label> cur_cpu_, cur_mem_, chg_cpu_, chg_mem_;
};
