#pragma once
// Process-wide signal-processing kernels.
#include <cstddef>
#include <cstdint>

// Installs the kernels once per process; thread-safe, any number of calls.
void WebRtcSpl_Init();

// Largest absolute value of the samples, capped at 32767; 0 for length 0.
int16_t WebRtcSpl_MaxAbsValueW16(const int16_t* vector, size_t length);

// Number of times the set-up has run (at most 1).
int WebRtcSpl_InitCountForTesting();
