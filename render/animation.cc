/*
 * Maps time to eased progress and drives animations of views with it. AnimEngineSync::Add attaches
 * an animation and pushes it on a lock-free stack; Request, on the GL thread, moves the waiting
 * ones into its list and calls Tick on each. Tick turns the time into a fraction, sends it through
 * the shared curve, passes the result to Update and then decides between repeating, holding and
 * ending. A start_ of -1 marks an animation as over, and the engine drops it.
 */
#include "render/animation.h"

#include <cmath>
#include <mutex>

namespace avcore {
namespace EquaBox {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// 2^(-10 t) sin((t - 0.03) 2pi / 0.12) + 1; the angle is formed in double.
float Elastic(float t) {
  const float a = t - 0.03f;
  const float angle = static_cast<float>(static_cast<double>(a) * kTwoPi / static_cast<double>(0.12f));
  return std::pow(2.0f, -10.0f * t) * std::sin(angle) + 1.0f;
}

}  // namespace

// Goes below 0 before rising: with s_ = 3.4, t = 0.5 gives 0.25 * (2.2 - 3.4) = -0.3, and t = 1
// gives 1.
float EquaBackIn::value(float t) const { return t * t * ((1.0f + s_) * t - s_); }

float EquaElasticOut::value(float t) const { return Elastic(t); }

float EquaDecelerate::value(float t) const {
  const float r = 1.0f - t;
  return 1.0f - r * r;
}

float EquaBounceOut::value(float t) const {
  // The bounce takes the first third of t; the value then stays at 1 until t = 2/3 and falls
  // linearly to 0.
  const float u = 3.0f * t;
  const double d = u;
  if (d < 0.36363636363636365) return 7.5625f * u * u;
  if (d < 0.7272727272727273) {
    const float v = u - 0.54545456f;
    return 7.5625f * v * v + 0.75f;
  }
  if (d < 0.9090909090909091) {
    const float v = u - 0.8181818f;
    return 7.5625f * v * v + 0.9375f;
  }
  if (u < 1.0f) {
    const float v = u - 0.95454544f;
    return 7.5625f * v * v + 0.984375f;
  }
  if (u < 2.0f) return 1.0f;
  return 3.0f - u;
}

float EquaPullThenLoose::value(float t) const {
  // 202 is 32 + 170: the pull rises from 0 to 1 over the first 32 parts, the swing back takes the
  // rest. Elastic(0) is 0, so the two join at 1.
  const float u = 202.0f * t;
  if (u < 32.0f) {
    const float r = 1.0f - u * 0.03125f;
    return 1.0f - r * r;
  }
  const float v = (u - 32.0f) / 170.0f;
  return 1.0f - Elastic(v);
}

float EquaReturn::value(float t) const {
  const float d = 2.0f * t;
  return d < 1.0f ? d : 2.0f - d;
}

}  // namespace EquaBox

Equation* CreateEquation(int type) {
  switch (type) {
    case 1:
      return new EquaBox::EquaLinear();
    case 2:
      return new EquaBox::EquaBackIn(3.4f);
    case 3:
      return new EquaBox::EquaElasticOut();
    case 4:
      return new EquaBox::EquaDecelerate();
    case 5:
      return new EquaBox::EquaBounceOut();
    case 6:
      return new EquaBox::EquaPullThenLoose();
    case 7:
      return new EquaBox::EquaReturn();
    default:
      return new EquaBox::EquaConst();
  }
}

Equation* SharedEquation(int type) {
  // Made once per type on first use; the GL thread is the only user, the
  // once-flag only keeps the table's construction safe.
  static Equation* table[8] = {};
  static Equation* fallback = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 8; ++i) table[i] = CreateEquation(i);
    fallback = table[0];
  });
  return (type >= 0 && type < 8) ? table[type] : fallback;
}

// Animation.

Animation::Animation(const RenderOperation& op)
    : id_(op.object_id), start_(op.start), duration_(op.duration) {
  const AnimationPayload* p = nullptr;
  if (auto* frames = std::get_if<FramesPayload>(&op.payload)) {
    p = &frames->animation;
  } else {
    p = std::get_if<AnimationPayload>(&op.payload);
  }
  int easing = 0;
  if (p) {
    interval_ = p->interval;
    hold_ = p->hold;
    repeat_ = p->repeat;
    easing = p->easing;
  }
  curve_ = SharedEquation(easing);
}

Animation::~Animation() {
  // map_ is a raw pointer used here, so the map must outlive its animations.
  if (id_ != 0 && map_) map_->EraseExpired(id_);
  view_.reset();
}

void Animation::Attach() {
  last_ = start_;
  OnAttach();
}

bool Animation::Tick(long long now) {
  if (start_ == -1) return false;
  if (view_.expired()) return false;
  if (now < start_) {
    OnWait();
    return true;
  }
  float p = 0.0f;
  if (duration_ > 0) {
    p = static_cast<float>(now - start_) / static_cast<float>(duration_);
    // Keeps the fraction: 2.25 passes give 0.25. Other modes clamp to 1 below.
    if (repeat_ == kLoop) p = p - std::floor(p);
    if (p > 1.0f) p = 1.0f;
  }
  p = curve_->value(p);
  // Mirrors the eased value, not the time.
  if (reverse_) p = 1.0f - p;
  Update(p, now - last_);
  last_ = now;
  // Without a duration the curve is evaluated at 0 on each step until a cancel or the loss of the
  // view.
  if (duration_ <= 0) return true;
  const int64_t end = start_ + duration_;
  if (now < end) return true;
  switch (repeat_) {
    case kReturnTrip:
      // With repeat_ at 0 the reversed pass is the last.
      repeat_ = 0;
      reverse_ = !reverse_;
      break;
    case kPingPong:
      reverse_ = !reverse_;
      break;
    case kLoop:
      break;
    default:
      // repeat_ counts extra passes: 2 plays three in all.
      if (repeat_ >= 1) {
        --repeat_;
        break;
      }
      // Updates go on during the hold with progress clamped to 1, which keeps the final value
      // applied.
      if (now < end + hold_) return true;
      start_ = -1;
      OnEnd();
      return false;
  }
  // Counted from the scheduled end, not from now, so late frames add no drift. During interval_
  // Tick calls OnWait.
  start_ = end + interval_;
  OnRestart();
  return true;
}

void DelAnimation::OnEnd() {
  if (auto view = LockView()) view->MarkFinished();
}

void DisplayAnimation::Update(float value, long long) {
  if (auto view = LockView()) view->SetVisible(value < 1.0f);
}

void DisplayAnimation::OnWait() {
  if (auto view = LockView()) view->SetVisible(false);
}

// Engine.

AnimEngineSync::~AnimEngineSync() {
  Node* node = waiting_.exchange(nullptr, std::memory_order_acquire);
  while (node) {
    Node* next = node->next;
    delete node;
    node = next;
  }
}

void AnimEngineSync::Add(std::shared_ptr<Animation>&& animation) {
  if (!animation) return;
  // Must precede the push: once published, the animation belongs to the GL thread. The release
  // below pairs with the acquire in Request.
  animation->Attach();
  Node* node = new Node{std::move(animation), nullptr};
  Node* head = waiting_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads head, so next is set again on each try.
    node->next = head;
  } while (!waiting_.compare_exchange_weak(head, node, std::memory_order_release,
                                           std::memory_order_relaxed));
}

void AnimEngineSync::Request(long long now) {
  // While stopped, added animations stay on the stack.
  if (!running_.load(std::memory_order_relaxed)) return;
  // Takes the whole stack at once, newest first: A then B joins the list as B, A.
  Node* node = waiting_.exchange(nullptr, std::memory_order_acquire);
  while (node) {
    list_.push_back(std::move(node->animation));
    Node* next = node->next;
    delete node;
    node = next;
  }
  for (auto it = list_.begin(); it != list_.end();) {
    Animation* a = it->get();
    if (a->start() == -1 || !a->Tick(now)) {
      it = list_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace avcore
