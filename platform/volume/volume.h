#pragma once
// System output volume as state: setting it notifies the audio session's
// outputVolume observers on the calling thread.

namespace plat {

void setSystemOutputVolume(float volume);
float systemOutputVolume();

}  // namespace plat
