#pragma once
// Log sink of the voice-effect engine: one process-wide callback of
// (text, length); the default prints to standard output.
#include <cstdio>

extern "C" {

typedef void (*AemLogCallback)(const char* text, int length);

// Longest text handed to the callback.
#define AEM_LOG_LINE_MAX 2048

// Formats "[CorvanAem]: (<file>: <line>) " and the message, cuts the whole
// text at 2048 bytes and hands it to the callback.
void aem_log(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Null restores the default printer. Returns 0.
int aem_set_log_callback(AemLogCallback callback);

}  // extern "C"

#define AEM_LOG(file, ...) aem_log(file, __LINE__, __VA_ARGS__)
