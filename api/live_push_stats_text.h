#pragma once
// The statistics text: one line of "key:value" pairs that the media reports
// carry to the log service, which reads it by position.
#include <string>

#include "engine/live_push_info.h"

namespace api {

// 55 keys in a fixed order, signed decimal values, then the publisher's
// texts that are not empty and the engine's performance text.
std::string MakeLivePushStatsText(const avcore::LivePusherInfo& info);

}  // namespace api
