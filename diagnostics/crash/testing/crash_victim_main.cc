// A program of the crash bundle that dies inside the fixture library's call
// chain: lumen_crash_victim null-store | divide-by-zero | abort | return
#include <cstdio>
#include <cstring>

#include "diagnostics/crash/testing/crash_fixture.h"

// In a sanitized build the faults reach the kernel's default action, as
// they would reach a crash handler, instead of the sanitizer's report.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0";
}
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0";
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct {
    const char* name;
    int action;
  } const actions[] = {{"null-store", kFixtureNullStore},
                       {"divide-by-zero", kFixtureDivideByZero},
                       {"abort", kFixtureAbort},
                       {"return", kFixtureCallback}};
  for (const auto& a : actions) {
    if (strcmp(argv[1], a.name) == 0) {
      printf("%d\n", fixture_a(a.action, nullptr, nullptr));
      return 0;
    }
  }
  return 2;
}
