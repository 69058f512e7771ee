#pragma once
// A sequence of numbered pictures played on one view, with a picture cache
// and time remapping for requested durations other than the natural one.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render/animation.h"
#include "render/draw_bitmap.h"

namespace avcore {

class FramesAnimation : public Animation {
 public:
  using Decoder = std::function<std::shared_ptr<DrawBitmap>(const std::string& path)>;

  // Takes the parameter message (a FramesPayload) and frees it.
  explicit FramesAnimation(std::unique_ptr<RenderOperation>& op);
  ~FramesAnimation() override;

  void Reset(std::unique_ptr<RenderOperation>& op) override;
  void Update(float progress, long long elapsed) override;
  void OnRestart() override { current_ = -1; }

  // Frame entry due at time t (µs into the natural timeline).
  int LookupEntry(int64_t t) const;
  // Requested-duration time t mapped into the natural timeline.
  int64_t RemapTime(int64_t t) const;

  // Decoder of the pictures; PngReader::Read when none is set. For tests.
  static void SetDecoderForTesting(Decoder decoder);

  int current_entry() const { return current_; }
  int budget() const { return budget_; }
  bool view_initialised() const { return view_initialised_; }
  const std::vector<std::shared_ptr<DrawBitmap>>& cache() const { return cache_; }

 private:
  void Apply(FramesPayload& p, bool with_size);
  std::shared_ptr<DrawBitmap> Decode(int picture);
  int FindSection(int64_t t, int k) const;

  std::vector<std::string> paths_;
  std::vector<int32_t> pictures_;
  std::vector<int64_t> start_times_;
  std::vector<std::shared_ptr<DrawBitmap>> cache_;
  int current_ = -1;
  int entry_count_ = 0;
  int32_t cache_mode_ = 0;
  int32_t budget_ = 0;
  int64_t natural_duration_ = 0;
  int64_t requested_duration_ = 0;
  std::vector<TimeSection> sections_;
  float offset_[3] = {0, 0, 0};
  float size_[3] = {1, 1, 1};
  float axis_[3] = {0, 0, 0};
  float angle_ = 0;
  bool mirror_ = false;
  bool view_initialised_ = false;
  bool bad_picture_logged_ = false;
};

}  // namespace avcore
