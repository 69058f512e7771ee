#pragma once
// Exponential smoothing of a sample series, optionally capped.

namespace rtc {

class ExpFilter {
 public:
  // Marks "no value yet" (and "no cap" for max).
  static constexpr float kValueUndefined = -1.0f;

  explicit ExpFilter(float alpha, float max = kValueUndefined) : max_(max) { Reset(alpha); }

  // New base, no value.
  void Reset(float alpha);
  // Folds in `sample` with weight 1 - alpha^exp and returns the new value. The
  // first sample is taken as it is. A result of exactly -1 reads as no value.
  float Apply(float exp, float sample);
  float filtered() const { return filtered_; }
  // New base, value kept.
  void UpdateBase(float alpha) { alpha_ = alpha; }

 private:
  float alpha_;
  float filtered_;
  const float max_;
};

}  // namespace rtc
