#pragma once
#include <cstdint>

// Wall-clock time (gettimeofday).
int64_t TimeNowMs();
int64_t TimeNowUs();
