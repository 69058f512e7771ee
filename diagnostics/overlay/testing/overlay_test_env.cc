/*
 * Prepares the main queue for overlay tests and gives them helpers for pumping it, saving renders,
 * making local times and judging colors. The environment is registered during static
 * initialization, before the tests run.
 */
#include "diagnostics/overlay/testing/overlay_test_env.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"

namespace diagnostics::overlay_testing {
namespace {

// The overlay lives on the main queue, which the test thread serves.
class MainQueueEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { plat::DispatchQueue::SetMainQueuePumpedByApplication(true); }
};

// GoogleTest takes ownership of the environment, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new MainQueueEnvironment);

}  // namespace

void PumpMain() {
  // Several passes, so that work queued by an earlier pass also gets its turn; five keeps it
  // finite if blocks keep queuing more.
  for (int i = 0; i < 5; ++i) plat::DispatchQueue::RunFor(0);
}

void SavePng(const plat::canvas2d::Bitmap& bitmap, const std::string& name) {
  std::filesystem::create_directories(LUMEN_OVERLAY_ARTIFACTS);
  EXPECT_TRUE(bitmap.WritePng(std::string(LUMEN_OVERLAY_ARTIFACTS) + "/" + name));
}

int64_t LocalWallMicros(int hour, int minute, int second) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether daylight saving applies at the new hour, instead of keeping the
  // flag of the current time.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000000;
}

bool IsRed(const plat::Color& c) { return c.red > 0.8 && c.green < 0.35 && c.blue < 0.35; }
bool IsGreen(const plat::Color& c) { return c.green > 0.8 && c.red < 0.35 && c.blue < 0.35; }
bool IsDark(const plat::Color& c) { return c.red < 0.3 && c.green < 0.3 && c.blue < 0.3; }

}  // namespace diagnostics::overlay_testing
