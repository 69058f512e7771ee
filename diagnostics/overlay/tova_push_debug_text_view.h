#pragma once
// The data-list page: the latest snapshot as a fixed plain-text report.
#include <memory>
#include <string>

#include "diagnostics/overlay/overlay_common.h"
#include "diagnostics/report/tova_push_debug_info.h"

class TovaPushDebugTextView : public plat::canvas2d::View {
 public:
  static std::shared_ptr<TovaPushDebugTextView> Create(const plat::Rect& frame);

  // Builds the report now and shows it on a later main-queue turn; null
  // shows "Empty Data".
  void updateData(const TovaPushDebugInfo* info);
  // The report text for `info`.
  static std::string Report(const TovaPushDebugInfo& info);

  void setBackActionBlock(diagnostics::overlay::ActionBlock b) { back_ = std::move(b); }
  const diagnostics::overlay::ActionBlock& backActionBlock() const { return back_; }
  const std::shared_ptr<plat::canvas2d::TextView>& debugTextView() const { return text_view_; }
  const std::shared_ptr<plat::canvas2d::Button>& backButton() const { return back_button_; }
  void backButtonAction() { diagnostics::overlay::RunBlock(back_); }

  const char* className() const override { return "TovaPushDebugTextView"; }

 private:
  explicit TovaPushDebugTextView(const plat::Rect& frame) : View(frame) {}
  void setupSubView();

  diagnostics::overlay::ActionBlock back_;
  std::shared_ptr<plat::canvas2d::TextView> text_view_;
  std::shared_ptr<plat::canvas2d::Button> back_button_;
};
