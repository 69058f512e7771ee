#pragma once
// Small printf-style log of the sharpening library: "[MPF-<tag>:<line>]" and
// the message, one line on standard output.
#include <cstdarg>

namespace mpf {

// Messages below this level are dropped.
inline constexpr int kLogMinLevel = 1;

void log_print(int level, const char* tag, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace mpf

#define MPF_LOG(level, tag, ...) ::mpf::log_print((level), (tag), __LINE__, __VA_ARGS__)
