#pragma once
// Process-wide audio settings, made on first use and never changed.
#include <cstdint>
#include <string>

struct AudioRuntimeConfig {
  uint64_t mode = 1;
  std::string codec_name = "opus";
  // Preferred IO buffer of 10 ms instead of 20 ms.
  bool io_buffer_10ms = false;
};

const AudioRuntimeConfig& GetAudioRuntimeConfig();

// 48000 with the compatibility flag or modes 16 to 19; else 16000, or 8000 for mode 0.
int GetEncoderSampleRate(int mode);

// The process-wide audio compatibility flag; nothing sets it, so 0. Every call
// logs it at verbose level.
int GetH5CompatibleFlag();
