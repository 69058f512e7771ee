#pragma once
// A small shared library with a known call chain fixture_a -> fixture_b ->
// fixture_c for crash tests. Built without sanitizers and without sibling
// calls, so every frame stays on the stack.
#ifdef __cplusplus
extern "C" {
#endif

enum FixtureAction {
  kFixtureCallback = 0,      // fixture_c calls the callback and returns
  kFixtureBlock = 1,         // calls the callback, then blocks until fixture_release()
  kFixtureNullStore = 2,     // stores through a null pointer (SIGSEGV)
  kFixtureDivideByZero = 3,  // integer division by zero (SIGFPE)
  kFixtureAbort = 4,         // abort() (SIGABRT)
  kFixtureBusError = 5,      // reads past the end of a truncated mapped file (SIGBUS)
  kFixtureTrap = 6,          // __builtin_trap() (SIGILL)
  kFixtureBreakpoint = 7,    // int3 (SIGTRAP)
  kFixtureRaiseFpe = 8,      // raise(SIGFPE), then returns
  kFixtureRecurse = 9,       // unbounded recursion (SIGSEGV on the guard page)
  kFixtureThrow = 10,        // throws std::runtime_error("boom") to nobody
  kFixtureHugeNew = 11,      // a new[] that cannot succeed, not caught
  kFixtureHugeNewCaught = 12,  // the same, caught; then a null store
  kFixtureSpin = 13,         // calls the callback, then spins in fixture_c for ever
  kFixtureHugeNewCaughtReturns = 14,  // a new[] that cannot succeed, caught; then returns
};

typedef void (*FixtureCallback)(void* arg);

// Runs `action` at the bottom of the chain; returns a value computed after
// each call, so no call is a tail call.
int fixture_a(int action, FixtureCallback callback, void* arg);
int fixture_b(int action, FixtureCallback callback, void* arg);
int fixture_c(int action, FixtureCallback callback, void* arg);

// The entry addresses of fixture_a, fixture_b and fixture_c, in that order.
void fixture_function_addresses(void* out[3]);

// Lets every blocked fixture_c return (and later ones pass).
void fixture_release(void);
// Makes fixture_c block again.
void fixture_rearm(void);

#ifdef __cplusplus
}
#endif
