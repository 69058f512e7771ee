#pragma once
// The element at a fixed percentile of a multiset, kept by an iterator that
// moves at most a step or two per insertion or removal.
#include <cstdint>
#include <iterator>
#include <set>

namespace webrtc_qos {

class PercentileFilter {
 public:
  explicit PercentileFilter(float percentile) : percentile_(percentile) {}
  // The position is an iterator into this object's own set.
  PercentileFilter(const PercentileFilter&) = delete;
  PercentileFilter& operator=(const PercentileFilter&) = delete;

  void Insert(int64_t v) {
    set_.insert(v);
    if (set_.size() == 1) {
      it_ = set_.begin();
      index_ = 0;
    } else if (v < *it_) {
      ++index_;
    }
    Reposition();
  }

  // Removes one element equal to `v`; false when there is none.
  bool Erase(int64_t v) {
    auto found = set_.lower_bound(v);
    if (found == set_.end() || *found != v) return false;
    if (found == it_) {
      it_ = set_.erase(found);  // the next element takes the same index
    } else {
      // `found` is the first of its equals, so it lies before the position
      // exactly when its value is not above the positioned one.
      if (v <= *it_) --index_;
      set_.erase(found);
    }
    if (set_.empty()) {
      it_ = set_.end();
      index_ = 0;
      return true;
    }
    Reposition();
    return true;
  }

  // The positioned element; 0 when empty.
  int64_t GetPercentileValue() const { return set_.empty() ? 0 : *it_; }
  size_t size() const { return set_.size(); }
  void Clear() {
    set_.clear();
    it_ = set_.end();
    index_ = 0;
  }

 private:
  void Reposition() {
    const int64_t target =
        static_cast<int64_t>(static_cast<float>(set_.size() - 1) * percentile_);
    std::advance(it_, target - index_);
    index_ = target;
  }

  float percentile_;
  std::multiset<int64_t> set_;
  std::multiset<int64_t>::iterator it_ = set_.end();
  int64_t index_ = 0;
};

}  // namespace webrtc_qos
