/*
 * Forwards the system volume to the shared audio session, which holds the value for both
 * functions.
 */
#include "platform/volume/volume.h"

#include "platform/audio_session/audio_session.h"

namespace plat {

void setSystemOutputVolume(float volume) { AudioSession::shared().setOutputVolume(volume); }

float systemOutputVolume() { return AudioSession::shared().outputVolume(); }

}  // namespace plat
