#pragma once
// UTF-8 encoding of one code point.
#include <cstdint>

// Writes `cp` (at most U+10FFFF; a surrogate as its three bytes) at `out`,
// one to four bytes, and returns the byte after the last.
char* PutUtf8(char* out, uint32_t cp);
