/*
 * Shows a growing log in a read-only text area whose size is bounded. Callers post lines and
 * clears to the main queue, and the blocks that run there are what change the text after setup.
 * The text and the deque of entry lengths change together in one block, because trimming uses
 * those lengths to find where the oldest entry ends.
 */
#include "diagnostics/overlay/tova_push_debug_log_view.h"

#include <cstring>

#include "platform/dispatch/dispatch.h"

namespace c2d = plat::canvas2d;

std::shared_ptr<TovaPushDebugLogView> TovaPushDebugLogView::Create(const plat::Rect& frame) {
  auto v = std::shared_ptr<TovaPushDebugLogView>(new TovaPushDebugLogView(frame));
  v->setupSubView();
  return v;
}

void TovaPushDebugLogView::setupSubView() {
  diagnostics::overlay::AddPageBackground(*this);
  // The handlers hold the page weakly, since the page owns the buttons that keep them.
  std::weak_ptr<TovaPushDebugLogView> weak =
      std::static_pointer_cast<TovaPushDebugLogView>(shared_from_this());
  back_button_ = diagnostics::overlay::AddPageBackButton(*this);
  back_button_->addTarget([weak](c2d::Button&) {
    if (auto self = weak.lock()) self->backButtonAction();
  });

  clear_button_ = c2d::Button::Create(plat::MakeRect(20, 30, 60, 30));
  clear_button_->setBackgroundColor(c2d::BlackColor());
  clear_button_->setAlpha(0.5);
  clear_button_->setTitle("clear");
  clear_button_->setTitleFont(c2d::SystemFont(14));
  clear_button_->setClipsToBounds(true);
  clear_button_->layer()->setCornerRadius(clear_button_->bounds().size.height / 2);
  clear_button_->addTarget([weak](c2d::Button&) {
    if (auto self = weak.lock()) self->clearButtonAction();
  });
  addSubview(clear_button_);

  const double top = c2d::MaxY(back_button_->frame());
  const plat::Rect f = frame();
  text_view_ = c2d::TextView::Create(
      plat::MakeRect(20, top + 20, f.size.width - 40, f.size.height - top - 40));
  text_view_->setTextColor(c2d::BlackColor());
  text_view_->setBackgroundColor(c2d::ClearColor());
  text_view_->setFont(c2d::FontWithName("Arial", 13));
  text_view_->setEditable(false);
  text_view_->setText(kHead);
  addSubview(text_view_);
}

void TovaPushDebugLogView::addDebugLog(const std::string& line) {
  // The block's strong pointer keeps the page alive until the line has been appended.
  auto self = std::static_pointer_cast<TovaPushDebugLogView>(shared_from_this());
  plat::DispatchQueue::Main()->Async([self, line] { self->Append(line); });
}

void TovaPushDebugLogView::Append(const std::string& line) {
  // Appended in place; the oldest entries go once there are too many.
  text_view_->appendText("\n" + line);
  // The extra byte is the line feed put in front, so "abc" counts as 4.
  entries_.push_back(line.size() + 1);
  while (entries_.size() > kMaxEntries) {
    // The oldest entry starts right after the head, at byte 15, so the head is never cut.
    text_view_->eraseText(std::strlen(kHead), entries_.front());
    entries_.pop_front();
  }
  text_view_->scrollRangeToVisible(text_view_->text().size(), 1);
}

void TovaPushDebugLogView::clearData() {
  auto self = std::static_pointer_cast<TovaPushDebugLogView>(shared_from_this());
  plat::DispatchQueue::Main()->Async([self] {
    // Both are reset in one block; stale lengths would make a later trim erase the wrong bytes.
    self->text_view_->setText(kHead);
    self->entries_.clear();
  });
}
