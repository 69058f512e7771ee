/*
 * Plays a list of pictures on a view: each Update turns progress into a time, maps it into the
 * natural timeline, finds the entry due and hands its bitmap to the view when the entry has
 * changed. The cache mode decides what happens to decoded pictures: below 0 all are kept, 0 keeps
 * none, and above 0 it is the number decoded ahead, one per Update, counted by budget_. Apply
 * fills the state from a message for both the constructor and Reset.
 */
#include "render/frames_animation.h"

#include <algorithm>
#include <cmath>

#include "foundation/rtc_base/logging.h"

#define FA_LOG(sev, ...) LogPrintf(rtc::sev, "FramesAnimation", __FILE__, __LINE__, __VA_ARGS__)

namespace avcore {
namespace {

// One slot serves every animation, so a decoder set by a test stays until it is replaced. As a
// local static it is built at first use.
FramesAnimation::Decoder& DecoderSlot() {
  static FramesAnimation::Decoder decoder;
  return decoder;
}

// The base class is constructed before the constructor body can test the pointer, so a null
// message is replaced by an empty operation that lives on.
const RenderOperation& Checked(const std::unique_ptr<RenderOperation>& op) {
  static const RenderOperation empty;
  return op ? *op : empty;
}

}  // namespace

void FramesAnimation::SetDecoderForTesting(Decoder decoder) { DecoderSlot() = std::move(decoder); }

FramesAnimation::FramesAnimation(std::unique_ptr<RenderOperation>& op) : Animation(Checked(op)) {
  FramesPayload* p = op ? op->As<FramesPayload>() : nullptr;
  if (p) {
    requested_duration_ = op->duration;
    FA_LOG(LS_DEBUG, "gif pos before %f %f %f", p->pos[0], p->pos[1], p->pos[2]);
    Apply(*p, true);
    FA_LOG(LS_DEBUG, "gif pos after %f %f %f", offset_[0], offset_[1], offset_[2]);
  }
  FA_LOG(LS_DEBUG, "view frame new frame %p", static_cast<void*>(this));
  op.reset();
}

FramesAnimation::~FramesAnimation() {
  for (size_t i = 0; i < cache_.size(); ++i) FA_LOG(LS_DEBUG, "view bmp delete");
  cache_.clear();
  FA_LOG(LS_DEBUG, "view frame delete frame %p", static_cast<void*>(this));
}

// Reset passes false for with_size, so the size from construction survives a new message.
void FramesAnimation::Apply(FramesPayload& p, bool with_size) {
  paths_ = p.paths;
  pictures_ = p.pictures;
  start_times_ = p.start_times;
  cache_.assign(paths_.size(), nullptr);
  // Counts entries, not paths: several entries may show the same picture, and the cache is indexed
  // by picture.
  entry_count_ = static_cast<int>(pictures_.size());
  cache_mode_ = p.cache_mode;
  budget_ = p.cache_mode;
  natural_duration_ = p.natural_duration;
  sections_ = p.sections;
  offset_[0] = 2.0f * p.pos[0] - 1.0f;
  offset_[1] = 1.0f - 2.0f * p.pos[1];
  offset_[2] = p.pos[2];
  if (with_size) std::copy(p.size, p.size + 3, size_);
  std::copy(p.axis, p.axis + 3, axis_);
  angle_ = p.angle;
  mirror_ = p.mirror;
}

void FramesAnimation::Reset(std::unique_ptr<RenderOperation>& op) {
  FramesPayload* p = op ? op->As<FramesPayload>() : nullptr;
  // Unlike the constructor, a message without a frames payload is left with the caller.
  if (!p) return;
  // Natural from the payload, requested from the header, as at construction.
  requested_duration_ = op->duration;
  Apply(*p, false);
  op.reset();
}

std::shared_ptr<DrawBitmap> FramesAnimation::Decode(int picture) {
  if (picture < 0 || picture >= static_cast<int>(paths_.size())) {
    if (!bad_picture_logged_) {
      FA_LOG(LS_ERROR, "picture %d outside the %zu paths", picture, paths_.size());
      bad_picture_logged_ = true;
    }
    return nullptr;
  }
  const Decoder& decoder = DecoderSlot();
  return decoder ? decoder(paths_[picture]) : PngReader::Read(paths_[picture]);
}

// An entry lasts until the next start time is reached: with starts 0, 100000 and 200000, time
// 99999 gives 0 and 100000 gives 1. Without entries the answer is 0, which Update rejects.
int FramesAnimation::LookupEntry(int64_t t) const {
  const int c = std::max(entry_count_, 1);
  const int starts = static_cast<int>(start_times_.size());
  for (int i = 0;; ++i) {
    // Missing start times keep the last entry that has one.
    if (i == c - 1 || i + 1 >= starts || start_times_[i + 1] > t) return i;
  }
}

// k is the repeating section and d the extra time. Sections before k keep their place, k ends d
// later, and those after it are shifted by d as a whole.
int FramesAnimation::FindSection(int64_t t, int k) const {
  if (sections_.empty()) return -1;
  const float d = static_cast<float>(requested_duration_ - natural_duration_);
  const int n = static_cast<int>(sections_.size());
  for (int i = 0; i < n; ++i) {
    const TimeSection& s = sections_[i];
    if (i < k && s.end > t) return i;
    if (i == k && s.begin <= t && static_cast<float>(s.end) + d > static_cast<float>(t)) return i;
    if (i > k && static_cast<float>(t) >= static_cast<float>(s.begin) + d &&
        static_cast<float>(s.end) + d > static_cast<float>(t)) {
      return i;
    }
  }
  return n - 1;
}

int64_t FramesAnimation::RemapTime(int64_t t) const {
  const int64_t r = requested_duration_;
  const int64_t a = natural_duration_;
  if (r <= 0 || std::llabs(r - a) <= 5 || sections_.empty()) return t;
  // The product is taken in 128 bits because t * a can pass 64 bits: 500000 * 2000000 / 1000000 =
  // 1000000.
  if (r < a) {
    // Shorter: the natural timeline is played faster, t * A / R.
    return static_cast<int64_t>(static_cast<__int128>(t) * a / r);
  }
  // The last section with max_time 0 repeats; if there is none, section 0 does.
  int k = 0;
  for (int i = 0; i < static_cast<int>(sections_.size()); ++i) {
    if (sections_[i].max_time == 0) k = i;
  }
  const TimeSection& rep = sections_[k];
  const int64_t d = r - a;
  // Past the stretched repeating section: the rest of the natural timeline.
  if (t >= rep.end + d) return t - d;
  const int s = FindSection(t, k);
  // Folds the time back by whole lengths. For a section from 500000 to 1000000, t = 1200000 gives
  // q = 700000 / 500000 = 1 and so 700000. The end itself is not folded.
  if (s == k && rep.end < t) {
    const int64_t len = rep.end - rep.begin;
    // An empty section would divide by zero below.
    if (len <= 0) return rep.begin;
    const int32_t q = static_cast<int32_t>((t - rep.begin) / len);
    return t - static_cast<int64_t>(q) * len;
  }
  return t;
}

void FramesAnimation::Update(float progress, long long elapsed) {
  int64_t t = static_cast<int64_t>(static_cast<double>(duration_) * progress);
  // The view may be gone; pictures are still decoded and cached then.
  std::shared_ptr<View> view = LockView();
  if (view && !view_initialised_) {
    FA_LOG(LS_DEBUG, "gif init %p pos %f %f size %f %f r %f flip %d cur %ld",
           static_cast<void*>(view.get()), offset_[0], offset_[1], size_[0], size_[1], angle_,
           mirror_ ? 1 : 0, static_cast<long>(elapsed));
    FA_LOG(LS_DEBUG, "gif init nomal %f dur %lld delta %ld", progress,
           static_cast<long long>(duration_), static_cast<long>(elapsed));
    view->SetOffset(offset_[0], offset_[1]);
    view->SetRotation(axis_, nullptr, angle_);
    view->SetSize(size_[0], size_[1]);
    if (mirror_) view->FlipHorizontal();
    view_initialised_ = true;
  }
  t = RemapTime(t);
  const int i = LookupEntry(t);
  // The first test drops the 0 that LookupEntry gives for an empty list.
  if (i < entry_count_ && i != current_) {
    current_ = i;
    const int n = pictures_[i];
    const bool valid = n >= 0 && n < static_cast<int>(cache_.size());
    std::shared_ptr<DrawBitmap> bitmap;
    if (!valid) {
      bitmap = Decode(n);  // logs once, gives none
    } else if (cache_mode_ < 0) {
      if (!cache_[n]) cache_[n] = Decode(n);
      bitmap = cache_[n];
    } else if (cache_mode_ == 0) {
      bitmap = Decode(n);
    } else {
      // On a miss the budget goes down and up again, so it is unchanged; a hit frees a slot and
      // raises it by one.
      if (!cache_[n]) {
        cache_[n] = Decode(n);
        --budget_;
      }
      bitmap = std::move(cache_[n]);
      cache_[n].reset();
      ++budget_;
    }
    if (view) view->SetBitmap(bitmap);
  }
  // Decodes at most one picture per call. With mode 2 at entry 0, budget 2 gives 0 - 2 + 2 + 1 = 1
  // and budget 1 gives entry 2. Past the last entry it wraps to the start.
  if (budget_ > 0 && entry_count_ > 0 && current_ >= 0) {
    const int b = budget_;
    --budget_;
    int k = ((current_ - b) + cache_mode_ + 1) % entry_count_;
    if (k < 0) k += entry_count_;
    const int n = pictures_[k];
    if (n >= 0 && n < static_cast<int>(cache_.size())) {
      cache_[n] = Decode(n);
    } else {
      Decode(n);
    }
  }
}

}  // namespace avcore
