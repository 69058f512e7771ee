#pragma once
// A process-wide observer of media packets handed to the RTMP connection, for
// measuring programs: it learns how long each packet took from capture (its
// raw time stamp on the publisher's clock) to the send. Off (null) by default.
#include <cstdint>

namespace avcore {

// Called on the publisher thread after each audio or video packet is sent.
using RtmpSendProbe = void (*)(bool audio, int64_t capture_to_send_us);

void SetRtmpSendProbe(RtmpSendProbe probe);

}  // namespace avcore
