#pragma once
// What the test binaries' main (testing/gtest_main.cc) tells ctest, and its
// watchdog's bound.

namespace test_support {

// Every test that ran was skipped and none failed (ctest's SKIP_RETURN_CODE).
inline constexpr int kAllSkippedExitCode = 77;

// Seconds one test may run before the watchdog prints every thread's stack and
// aborts (LUMEN_TEST_WATCHDOG_SECONDS sets another bound): three times the
// longest an integration test should take, below ctest's 120 s a test.
inline constexpr double kDefaultWatchdogSeconds = 90;

}  // namespace test_support
