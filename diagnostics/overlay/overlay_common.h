#pragma once
// Pieces shared by the overlay's views.
#include <functional>
#include <memory>
#include <string>

#include "platform/canvas2d/canvas2d.h"

namespace diagnostics::overlay {

namespace c2d = plat::canvas2d;

// A block without arguments; an empty one does nothing.
using ActionBlock = std::function<void()>;
inline void RunBlock(const ActionBlock& block) {
  if (block) block();
}

// The extra-light blur over `page`'s bounds, added first.
void AddPageBackground(c2d::View& page);
// The circular, half-transparent black close button titled "X" at
// (W - 60, 30), 30 x 30, added to `page`.
std::shared_ptr<c2d::Button> AddPageBackButton(c2d::View& page);

// printf into a string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace diagnostics::overlay
