#include "realtime/sdk/common/netsdk_msgs.h"

#include <cstring>

namespace mirel {

void SignalingCallbackMsg::SetData(const uint8_t* bytes, int64_t size) {
  data.reset();
  data_size = 0;
  if (!bytes || size <= 0 || size > UINT32_MAX) return;
  data = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
  std::memcpy(data.get(), bytes, static_cast<size_t>(size));
  data_size = static_cast<uint32_t>(size);
}

}  // namespace mirel
