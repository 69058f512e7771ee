#include "diagnostics/report/tova_push_debug_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

namespace {

TEST(TovaPushDebugInfoTest, ANewRecordReadsZeroAndNoText) {
  const auto info = std::make_shared<TovaPushDebugInfo>();
  EXPECT_EQ(info->url, std::nullopt);
  EXPECT_EQ(info->resolution, std::nullopt);
  const TovaPushDebugInfo& r = *info;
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
  EXPECT_EQ(std::size(numbers), 31u);
  for (double n : numbers) EXPECT_EQ(n, 0.0);
  // Empty text is not the same as no text.
  info->url = "";
  EXPECT_NE(info->url, std::nullopt);
}

TEST(TovaPushDebugInfoTest, FieldTypesFollowTheStatistics) {
  static_assert(std::is_same_v<decltype(TovaPushDebugInfo::cpu), float>);
  static_assert(std::is_same_v<decltype(TovaPushDebugInfo::videoWidth), int32_t>);
  static_assert(std::is_same_v<decltype(TovaPushDebugInfo::videoHeight), uint64_t>);
  static_assert(std::is_same_v<decltype(TovaPushDebugInfo::currentUploadVideoPts), uint64_t>);
  static_assert(std::is_same_v<decltype(TovaPushDebugInfo::allUploadBitrate), int32_t>);
  // 33 members: two optional strings, two floats, two 64-bit and 27 32-bit numbers.
  static_assert(sizeof(TovaPushDebugInfo) >= 2 * sizeof(std::optional<std::string>) + 2 * 4 +
                                                  3 * 8 + 27 * 4);
  SUCCEED();
}

}  // namespace
