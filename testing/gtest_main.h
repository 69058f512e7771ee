#pragma once
// What the test binaries' main (testing/gtest_main.cc) tells ctest, and its
// watchdog's bounds.

namespace test_support {

// Every test that ran was skipped and none failed (ctest's SKIP_RETURN_CODE).
inline constexpr int kAllSkippedExitCode = 77;

// Seconds one test may run before the watchdog prints every thread's stack and
// aborts, before the sanitizers' factor: three times the longest an
// integration test should take. LUMEN_TEST_WATCHDOG_SECONDS sets another bound.
inline constexpr double kDefaultWatchdogSeconds = 90;

// Longest the watchdog spends printing the stacks before it aborts.
inline constexpr double kWatchdogDumpSeconds = 20;

// ctest's limit for an entry of one test, as the build configured it (the
// sanitizers' factor included).
double CtestSecondsPerTest();
// How much slower this build runs tests (1, 2 under AddressSanitizer, 4
// under ThreadSanitizer); ctest's limits and the watchdog both scale by it.
double TestTimeFactor();
// The watchdog's bound without LUMEN_TEST_WATCHDOG_SECONDS.
double DefaultWatchdogSeconds();

}  // namespace test_support
