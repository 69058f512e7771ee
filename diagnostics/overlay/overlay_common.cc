/*
 * Builds the blurred background and the round close button for overlay pages, and formats text
 * into strings.
 */
#include "diagnostics/overlay/overlay_common.h"

#include <cstdarg>
#include <cstdio>

namespace diagnostics::overlay {

void AddPageBackground(c2d::View& page) {
  page.addSubview(c2d::BlurView::Create(page.bounds()));
}

std::shared_ptr<c2d::Button> AddPageBackButton(c2d::View& page) {
  auto b = c2d::Button::Create(plat::MakeRect(page.bounds().size.width - 60, 30, 30, 30));
  b->setBackgroundColor(c2d::BlackColor());
  b->setAlpha(0.5);
  b->setTitle("X");
  b->setTitleColor(c2d::BlackColor());
  b->setTitleFont(c2d::SystemFont(20));
  b->setClipsToBounds(true);
  b->layer()->setCornerRadius(b->bounds().size.height / 2);
  page.addSubview(b);
  return b;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The first vsnprintf uses up ap, so the second pass needs its own copy.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // The first pass only measures. "%d" with 42 gives n = 2, and the second pass gets 3 bytes, the
  // last for the terminator. An error (n < 0) gives an empty string.
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

}  // namespace diagnostics::overlay
