// The test program's own null stores, outside every filter module. Built
// without instrumentation so the faults reach the signal handler.
__attribute__((noinline)) void OwnNullWrite() { *static_cast<volatile int*>(nullptr) = 3; }

// A fault inside the crash handling (a test hook of the record writer).
__attribute__((noinline)) void FaultingHook() { *static_cast<volatile int*>(nullptr) = 2; }
