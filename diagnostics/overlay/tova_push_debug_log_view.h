#pragma once
// The log page: debug lines appended as they come, newest at the bottom, a
// "clear" button and a close button. Any thread may add lines or clear; the
// text changes on the main queue, in the order of the calls. The log keeps
// the head line and at most the last kMaxEntries entries.
#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "diagnostics/overlay/overlay_common.h"

class TovaPushDebugLogView : public plat::canvas2d::View {
 public:
  static constexpr size_t kMaxEntries = 2000;
  static constexpr const char* kHead = "Start Debug...\n";

  static std::shared_ptr<TovaPushDebugLogView> Create(const plat::Rect& frame);

  void addDebugLog(const std::string& line);
  void clearData();
  void clearButtonAction() { clearData(); }

  void setBackActionBlock(diagnostics::overlay::ActionBlock b) { back_ = std::move(b); }
  const diagnostics::overlay::ActionBlock& backActionBlock() const { return back_; }
  const std::shared_ptr<plat::canvas2d::TextView>& debugTextView() const { return text_view_; }
  const std::shared_ptr<plat::canvas2d::Button>& backButton() const { return back_button_; }
  const std::shared_ptr<plat::canvas2d::Button>& clearButton() const { return clear_button_; }
  void backButtonAction() { diagnostics::overlay::RunBlock(back_); }

  const char* className() const override { return "TovaPushDebugLogView"; }

 private:
  explicit TovaPushDebugLogView(const plat::Rect& frame) : View(frame) {}
  void setupSubView();
  void Append(const std::string& line);

  diagnostics::overlay::ActionBlock back_;
  std::shared_ptr<plat::canvas2d::TextView> text_view_;
  std::shared_ptr<plat::canvas2d::Button> back_button_;
  std::shared_ptr<plat::canvas2d::Button> clear_button_;
  // Byte length of each entry in the text, oldest first (main queue only).
  std::deque<size_t> entries_;
};
