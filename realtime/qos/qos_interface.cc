/*
 * Stores the audio and video read modes exactly as given, then logs both in one line.
 */
#include "realtime/qos/qos_interface.h"

#include "realtime/sdk/common/netsdk_logger.h"

namespace mirel {

void QosInterface::SetMediaReadMode(uint8_t audio_read, uint8_t video_read) {
  audio_read_mode_ = audio_read;
  video_read_mode_ = video_read;
  NETSDK_LOGI("", "audio_read=%d video_read=%d", audio_read, video_read);
}

}  // namespace mirel
