/*
 * Implements a tree of views whose parents own their children through shared pointers, while
 * children refer back weakly. Getters return copies taken under the view's own lock, so a caller
 * changes state only through the setters. Tree changes touch two views and lock them one after the
 * other.
 */
#include "platform/view/view.h"

#include <algorithm>

namespace plat {

std::shared_ptr<View> View::Create(const Rect& frame) {
  return std::shared_ptr<View>(new View(frame));
}

View::View(const Rect& frame) : frame_(frame), bounds_{Point{}, frame.size} {}

View::~View() = default;

Rect View::frame() const {
  std::lock_guard<std::recursive_mutex> l(lock_);
  return frame_;
}

void View::setFrame(const Rect& frame) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  frame_ = frame;
  bounds_.size = frame.size;
}

Rect View::bounds() const {
  std::lock_guard<std::recursive_mutex> l(lock_);
  return bounds_;
}

void View::setBounds(const Rect& bounds) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  bounds_ = bounds;
  // Frame and bounds share one size. The frame's origin stays, as the bounds' origin does in
  // setFrame.
  frame_.size = bounds.size;
}

std::shared_ptr<View> View::superview() const {
  std::lock_guard<std::recursive_mutex> l(lock_);
  return superview_.lock();
}

std::vector<std::shared_ptr<View>> View::subviews() const {
  std::lock_guard<std::recursive_mutex> l(lock_);
  return subviews_;
}

void View::addSubview(const std::shared_ptr<View>& view) {
  if (!view || view.get() == this) return;
  // Removal comes first so that a view already in this list is not listed twice; adding it again
  // moves it to the end, which is the front.
  view->removeFromSuperview();
  {
    std::lock_guard<std::recursive_mutex> l(lock_);
    subviews_.push_back(view);
  }
  std::lock_guard<std::recursive_mutex> l(view->lock_);
  // A weak link avoids an ownership cycle between parent and child. It needs this view to be owned
  // by a shared_ptr, which Create provides.
  view->superview_ = weak_from_this();
}

void View::removeFromSuperview() {
  std::shared_ptr<View> parent;
  {
    // The parent is taken out under this lock and called after its release, so the two views'
    // locks are not held together.
    std::lock_guard<std::recursive_mutex> l(lock_);
    parent = superview_.lock();
    superview_.reset();
  }
  if (parent) parent->RemoveSubview(this);
}

void View::RemoveSubview(const View* view) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  subviews_.erase(std::remove_if(subviews_.begin(), subviews_.end(),
                                 [view](const std::shared_ptr<View>& v) { return v.get() == view; }),
                  subviews_.end());
}

void View::bringSubviewToFront(const std::shared_ptr<View>& view) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  auto it = std::find(subviews_.begin(), subviews_.end(), view);
  if (it == subviews_.end()) return;
  // Moves one view to the end and keeps the order of the rest: bringing a forward in {a, b, c}
  // gives {b, c, a}.
  std::rotate(it, it + 1, subviews_.end());
}

Color View::backgroundColor() const {
  std::lock_guard<std::recursive_mutex> l(lock_);
  return background_;
}

void View::setBackgroundColor(const Color& color) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  background_ = color;
}

Layer View::layer() const {
  std::lock_guard<std::recursive_mutex> l(lock_);
  return layer_;
}

void View::setLayer(const Layer& layer) {
  std::lock_guard<std::recursive_mutex> l(lock_);
  layer_ = layer;
}

}  // namespace plat
