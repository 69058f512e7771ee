#pragma once
// What the engine hands to the facade's event function.
#include <cstdint>
#include <string>

namespace avcore {

struct LivePusherCallbackData {
  uint32_t param0 = 0;
  uint32_t param1 = 0;
  uint32_t param2 = 0;
  uint32_t param3 = 0;
  uint32_t param4 = 0;
  uint64_t value = 0;
  std::string text1;
  std::string text2;
};

}  // namespace avcore

// The facade's event function: event id, data, the context given at init.
// Called once per relayed event on the engine queue thread.
using NativeLivePusherEventCallback = void (*)(int event_id,
                                               avcore::LivePusherCallbackData& data,
                                               void* context);
