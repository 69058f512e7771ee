/*
 * Keeps one running weighted value in filtered_, which each Apply reads and replaces.
 */
#include "foundation/rtc_base/numerics/exp_filter.h"

#include <cmath>

namespace rtc {

void ExpFilter::Reset(float alpha) {
  alpha_ = alpha;
  filtered_ = kValueUndefined;
}

float ExpFilter::Apply(float exp, float sample) {
  if (filtered_ == kValueUndefined) {
    filtered_ = sample;
  } else if (exp == 1.0f) {
    filtered_ = alpha_ * filtered_ + (1 - alpha_) * sample;
  } else {
    const float alpha = std::pow(alpha_, exp);
    filtered_ = alpha * filtered_ + (1 - alpha) * sample;
  }
  // The capped value is stored: with alpha 0.5 and cap 10, samples 50 then 4 give 7.
  if (max_ != kValueUndefined && filtered_ > max_) filtered_ = max_;
  return filtered_;
}

}  // namespace rtc
