// The test program's own null store, outside every filter module. Built
// without instrumentation so the fault reaches the signal handler.
__attribute__((noinline)) void OwnNullWrite() { *static_cast<volatile int*>(nullptr) = 3; }
