/*
 * Checks the debug record in two directions: a new one reads zero and no text, and what is written
 * into a field comes back whole. The second test drives fields of different types through one
 * table of setters and getters, picking values that a narrower or unsigned field would change.
 */
#include "diagnostics/report/tova_push_debug_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace {

TEST(TovaPushDebugInfoTest, ANewRecordReadsZeroAndNoText) {
  const auto info = std::make_shared<TovaPushDebugInfo>();
  EXPECT_EQ(info->url, std::nullopt);
  EXPECT_EQ(info->resolution, std::nullopt);
  const TovaPushDebugInfo& r = *info;
  // The list is written by hand, so a number added to the record has to be added here as well. The
  // integers need their casts, because a braced list refuses to narrow an integer variable to
  // double.
  const double numbers[] = {
      r.cpu, r.memory, static_cast<double>(r.videoWidth), static_cast<double>(r.videoHeight),
      static_cast<double>(r.audioEncodedBitrate), static_cast<double>(r.videoEncodedBitrate),
      static_cast<double>(r.samplerate), static_cast<double>(r.audioChannel),
      static_cast<double>(r.audioEncoderMode), static_cast<double>(r.videoEncoderMode),
      static_cast<double>(r.videoRenderBuffer), static_cast<double>(r.videoEncodeBuffer),
      static_cast<double>(r.videoUploadBuffer), static_cast<double>(r.audioEncodeBuffer),
      static_cast<double>(r.audioUploadBuffer), static_cast<double>(r.allUploadBitrate),
      static_cast<double>(r.videoUploadBitrate), static_cast<double>(r.audioUploadBitrate),
      static_cast<double>(r.videoCaptureFPS), static_cast<double>(r.videoRenderFPS),
      static_cast<double>(r.videoEncodeFPS), static_cast<double>(r.videoUploadFPS),
      static_cast<double>(r.audioUploadFPS), static_cast<double>(r.audioUploadDropCount),
      static_cast<double>(r.videoUploadDropCount), static_cast<double>(r.currentUploadVideoPts),
      static_cast<double>(r.currentUploadAudioPts), static_cast<double>(r.latestUploadVideoBitrate),
      static_cast<double>(r.latestUploadAudioBitrate), static_cast<double>(r.latestUploadSendSize),
      static_cast<double>(r.latestUploadSendTime)};
  // Counts the entries of the list, so one dropped by accident is noticed: 33 fields less the two
  // strings.
  EXPECT_EQ(std::size(numbers), 31u);
  for (double n : numbers) EXPECT_EQ(n, 0.0);
  // Empty text is not the same as no text.
  info->url = "";
  EXPECT_NE(info->url, std::nullopt);
}

// Each number holds what the statistics hand it: wall-clock milliseconds
// past 32 bits in the time stamps and the height, signs in the rest.
TEST(TovaPushDebugInfoTest, NumbersKeepTheirRangeAndSign) {
  // Both functions speak int64_t, whatever the type of the field, so one loop can compare every
  // row; the cast to the field's own type happens inside the setter.
  struct Case {
    const char* name;
    std::function<void(TovaPushDebugInfo&, int64_t)> set;
    std::function<int64_t(const TovaPushDebugInfo&)> get;
    int64_t value;
  };
  // 1700000000123 is above 4294967295, and 1 << 33 would read 0 after a cut to 32 bits. The
  // negative rows catch an unsigned field: -1 kept in 32 unsigned bits would come back as
  // 4294967295.
  const Case cases[] = {
      {"currentUploadVideoPts", [](auto& r, int64_t v) { r.currentUploadVideoPts = v; },
       [](const auto& r) { return static_cast<int64_t>(r.currentUploadVideoPts); },
       1700000000123},
      {"currentUploadAudioPts", [](auto& r, int64_t v) { r.currentUploadAudioPts = v; },
       [](const auto& r) { return static_cast<int64_t>(r.currentUploadAudioPts); },
       1700000000456},
      {"videoHeight", [](auto& r, int64_t v) { r.videoHeight = v; },
       [](const auto& r) { return static_cast<int64_t>(r.videoHeight); }, int64_t{1} << 33},
      {"videoWidth", [](auto& r, int64_t v) { r.videoWidth = static_cast<int32_t>(v); },
       [](const auto& r) { return static_cast<int64_t>(r.videoWidth); }, -1},
      {"allUploadBitrate", [](auto& r, int64_t v) { r.allUploadBitrate = static_cast<int32_t>(v); },
       [](const auto& r) { return static_cast<int64_t>(r.allUploadBitrate); }, -2},
      {"latestUploadSendTime",
       [](auto& r, int64_t v) { r.latestUploadSendTime = static_cast<int32_t>(v); },
       [](const auto& r) { return static_cast<int64_t>(r.latestUploadSendTime); }, -3},
  };
  for (const Case& c : cases) {
    TovaPushDebugInfo r;
    c.set(r, c.value);
    EXPECT_EQ(c.get(r), c.value) << c.name;
  }
  // Both values are exact in binary floating point, so plain equality is enough.
  TovaPushDebugInfo r;
  r.cpu = 12.375f;
  r.memory = 4096.5f;
  EXPECT_EQ(r.cpu, 12.375f);
  EXPECT_EQ(r.memory, 4096.5f);
}

}  // namespace
