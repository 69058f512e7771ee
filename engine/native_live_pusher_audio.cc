// Audio controls and background music. The music operations are engine
// tasks; the others run on the caller's thread.
#include <memory>
#include <string>

#include "engine/native_live_pusher.h"
#include "foundation/services/plugin_id.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/services/audio_device_plugin_interface.h"
#include "foundation/services/audio_process_plugin2_interface.h"
#include "foundation/services/live_player_plugin_interface.h"

// Turns the application's audio requests into calls on the audio device, audio process and live
// player plugins. Requests other than stopping the music are refused unless the engine is
// previewing, and a video-only session ignores them. Starting music links the player to the audio
// process, adds a mixer source and keeps its id in the player, where volume, pause and stop look
// it up. stopBGMInternal undoes those steps and is also the cleanup after a failed start. Music
// volume and mute are kept in config_, from which the next start takes them.
#define ENGINE_HERE(op) ::rtc::Location(op, __FILE_NAME__ ":" RTC_LOCATION_STRINGIFY(__LINE__))

namespace engine {
namespace {

// Mixer source type of background music.
constexpr int32_t kBgmSourceType = 1;

}  // namespace

// The two atomics are read one after the other, not as one snapshot, so the state can change after
// a caller has been told true.
bool NativeLivePusher::Ready() const {
  return initialised_.load() && state_.load() == kStatePreviewing;
}

void NativeLivePusher::SetHeadSet(bool on) {
  RTC_LOG(LS_INFO) << "SetHeadSet() on=" << on;
  if (!Ready()) {
    RTC_LOG(LS_WARNING) << "SetHeadSet return invalid param";
    return;
  }
  if (config_->videoOnly) return;
  if (auto process = audio_process_.Get()) process->SetHeadSetOn(on);
  // Recorded even when there is no audio process plugin to tell; a refused or video-only call
  // leaves the old value.
  config_->headset = on;
  RTC_LOG(LS_VERBOSE) << "SetHeadSet return TOVA_COMMON_RETURN_SUCCESS";
}

void NativeLivePusher::SetCaptureAudioVolume(int32_t volume) {
  RTC_LOG(LS_INFO) << "SetCaptureAudioVolume v=" << volume;
  if (!Ready()) {
    RTC_LOG(LS_WARNING) << "SetCaptureAudioVolume return invalid param";
    return;
  }
  if (config_->videoOnly) return;
  auto device = audio_device_.Get();
  auto process = audio_process_.Get();
  // Needs both plugins: the device knows the id of the capture source, the process applies the
  // volume to it. The value is not kept in config_, so it is lost if either is absent.
  if (device && process) process->SetVolume(device->capture_source_id(), volume);
}

void NativeLivePusher::SetBackgroundMusicVolume(int32_t volume) {
  RTC_LOG(LS_INFO) << "SetBackgroundMusicVolume() v=" << volume;
  auto process = audio_process_.Get();
  if (!Ready() || !process) {
    RTC_LOG(LS_WARNING) << "SetBackgroundMusicVolume return invalid state";
    return;
  }
  if (config_->videoOnly) return;
  // Stored before the player is looked up, so a volume set ahead of the music is applied by
  // StartBgmTask once the source exists.
  config_->bgmVolume = volume;
  if (auto player = live_player_.Get()) process->SetVolume(player->bgm_source_id(), volume);
}

// Returns -4 when refused or video only, otherwise the device's answer, or 0 without a device. A
// device error does not stop the audio process from being muted.
int NativeLivePusher::SetMute(bool mute) {
  RTC_LOG(LS_INFO) << "SetMute mute=" << mute;
  if (!Ready()) {
    RTC_LOG(LS_WARNING) << "SetMute return invalid param";
    return -4;
  }
  if (config_->videoOnly) return -4;
  int result = 0;
  if (auto device = audio_device_.Get()) {
    avcore::AudioDeviceParamReq request;
    request.mute = mute;
    result = device->ParamReq(request);
  }
  if (auto process = audio_process_.Get()) {
    // Remembered for music started later: StartBgmTask gives the new source this mute state.
    config_->mute = mute;
    process->SetMute(mute);
  }
  RTC_LOG(LS_VERBOSE) << "SetMute() return " << result;
  return result;
}

void NativeLivePusher::startBGMAsync(const char* path) {
  // Checked before the log line and the std::string below, neither of which may be given a null
  // pointer.
  if (!path) {
    RTC_LOG(LS_ERROR) << "startBGMAsync path null";
    return;
  }
  RTC_LOG(LS_INFO) << "startBGMAsync() path=" << path;
  // The task owns a copy of the path, because it may run after the caller's buffer is gone. It
  // returns 0 whatever happens, so a failed start shows only in the log and in bgm_playing_.
  RunTask(ENGINE_HERE("startBGMAsync"), false, [this, file = std::string(path)] {
    StartBgmTask(file);
    return 0;
  });
}

void NativeLivePusher::StartBgmTask(const std::string& path) {
  auto process = audio_process_.Get();
  if (!Ready() || !process) {
    RTC_LOG(LS_WARNING) << "startBGMAsync return invalid state";
    return;
  }
  if (config_->videoOnly) return;
  // The built-in player plays as the audio device asks for sound: without a
  // device (the application supplies the sound) its source would never be
  // fed. Nothing is set up for it.
  if (!audio_device_.Get() && !config_->useZenoPlayerForBGM) {
    RTC_LOG(LS_ERROR) << "startBGMAsync refused: no audio device plays the music";
    return;
  }
  // A start while playing stops the playing music first: one source, one
  // link, one player at a time.
  if (bgm_playing_.load()) stopBGMInternal();
  auto player = live_player_.Get();
  if (!player) {
    RTC_LOG(LS_VERBOSE) << "live player plugin init";
    // Made on first need and then kept: stopBGMInternal does not drop the player, so a later start
    // finds it again.
    player = MakePlugin(live_player_, factory_.live_player, avcore::kPluginIdLivePlayer);
    if (!player) {
      RTC_LOG(LS_ERROR) << "startBGMAsync no live player";
      return;
    }
  }
  // From here on there is something to undo, so a failure below has to leave through
  // stopBGMInternal.
  micro_core_.LinkSourceDest(player, process, nullptr);
  process->Create(config_->audioSample, config_->audioChannel);
  const int32_t source = process->AddAudioSource(kBgmSourceType, config_->audioScene);
  // The player holds the id for the other music operations; stopBGMInternal swaps it for -1 when
  // it removes the source.
  player->ExchangeBgmSourceId(source);
  process->SetVolume(source, config_->bgmVolume);
  process->SetMute(source, config_->mute);
  // Falls back to the configured format if either half is missing, replacing both so that rate and
  // channels stay a pair. With 48000 and 2 already stored the music plays in that format; with
  // nothing stored and a configuration of 32000 and 1, it uses those.
  if (bgm_channels_.load() == 0 || bgm_sample_rate_.load() == 0) {
    bgm_channels_.store(config_->audioChannel);
    bgm_sample_rate_.store(config_->audioSample);
  }
  const int32_t rate = bgm_sample_rate_.load();
  const int32_t channels = bgm_channels_.load();
  const bool external = config_->useZenoPlayerForBGM;
  int result = player->InitPlay(external, rate, channels);
  if (result != 0) {
    RTC_LOG(LS_ERROR) << "startBGMAsync init player result " << result;
    // Nothing is left behind: the link and the new source go again.
    stopBGMInternal();
    return;
  }
  result = player->Start(path, external, rate, channels);
  if (result != 0) {
    // Any answer but 0 is a failure, "already playing" included.
    stopBGMInternal();
  } else {
    // Set only after Start has answered 0, so a start that failed is not taken for playing music
    // by the next one.
    bgm_playing_.store(true);
    if (auto device = audio_device_.Get()) {
      device->AcquirePlayout(avcore::AudioDevicePluginInterface::kPlayoutBackgroundMusic);
    }
  }
  RTC_LOG(LS_VERBOSE) << "startBGMAsync return " << result << ", url " << path;
}

// Runs on the engine task for a stop, a restart and a failed start, so it must cope with music
// that is only partly set up. It asks for initialised_ rather than Ready(), which lets music be
// stopped when the engine is no longer previewing.
void NativeLivePusher::stopBGMInternal() {
  RTC_LOG(LS_INFO) << "stopBGMInternal";
  if (!initialised_.load()) {
    RTC_LOG(LS_WARNING) << "stopBGMInternal return invalid state";
    return;
  }
  if (config_->videoOnly) return;
  bgm_playing_.store(false);
  int result = 0;
  if (auto player = live_player_.Get()) {
    auto process = audio_process_.Get();
    // The link goes before the player is stopped, and the mixer source last, after the player has
    // been shut down.
    if (process) micro_core_.UnLinkSourceDest(player, process, nullptr);
    player->Stop();
    result = player->UnInitPlay();
    // Taking the id and leaving -1 in one step means a second stop finds no source and removes
    // nothing.
    const int32_t source = player->ExchangeBgmSourceId(-1);
    if (process && source >= 0) process->RemoveAudioSource(source);
  }
  if (auto device = audio_device_.Get()) {
    // Released without asking whether playout was acquired, so a failed start or a stop without
    // music gets here too.
    device->ReleasePlayout(avcore::AudioDevicePluginInterface::kPlayoutBackgroundMusic);
  }
  RTC_LOG(LS_VERBOSE) << "stopBGMInternal return " << result;
}

void NativeLivePusher::stopBGM() {
  RTC_LOG(LS_INFO) << "stopBGM";
  RunTask(ENGINE_HERE("stopBGM"), false, [this] {
    stopBGMInternal();
    return 0;
  });
}

void NativeLivePusher::pauseBGM() {
  RTC_LOG(LS_INFO) << "pauseBGM";
  RunTask(ENGINE_HERE("pauseBGM"), false, [this] {
    PauseBgmTask(true);
    return 0;
  });
}

void NativeLivePusher::resumeBGM() {
  RTC_LOG(LS_INFO) << "resumeBGM()";
  RunTask(ENGINE_HERE("resumeBGM"), false, [this] {
    PauseBgmTask(false);
    return 0;
  });
}

// Shared body of pauseBGM and resumeBGM. bgm_playing_ stays true while paused, so a start during a
// pause still stops the old music first.
void NativeLivePusher::PauseBgmTask(bool pause) {
  const char* name = pause ? "pauseBGM" : "resumeBGM";
  if (!Ready()) {
    RTC_LOG(LS_WARNING) << name << " return invalid param";
    return;
  }
  if (config_->videoOnly) return;
  int result = 0;
  if (auto player = live_player_.Get()) {
    result = pause ? player->Pause() : player->Resume();
    // The mixer source is paused or resumed along with the player, whatever the player answered.
    if (auto process = audio_process_.Get()) process->SetPaused(player->bgm_source_id(), pause);
  }
  RTC_LOG(LS_VERBOSE) << (pause ? "pauseBGM return " : "resumeBGM() return ") << result;
}

void NativeLivePusher::setBGMLoop(bool loop) {
  RTC_LOG(LS_INFO) << "setBGMLoop loop=" << loop;
  RunTask(ENGINE_HERE("setBGMLoop"), false, [this, loop] {
    if (!Ready()) {
      RTC_LOG(LS_WARNING) << "setBGMLoop return invalid param";
      return 0;
    }
    if (config_->videoOnly) return 0;
    int result = 0;
    // The loop choice is not stored: without a player the request has no effect and the logged
    // result is 0.
    if (auto player = live_player_.Get()) result = player->LoopReq(loop);
    RTC_LOG(LS_VERBOSE) << "setBGMLoop return " << result;
    return 0;
  });
}

void NativeLivePusher::setEarsBack(bool on) {
  RTC_LOG(LS_INFO) << "setEarsBack on=" << on;
  auto process = audio_process_.Get();
  if (!Ready() || !process) {
    RTC_LOG(LS_WARNING) << "setEarsBack return invalid state";
    return;
  }
  if (config_->videoOnly) return;
  // The process is switched even without a device; only the playout request below needs one.
  // Ear-back has its own playout kind, separate from the music's.
  process->SetEarBackOn(on);
  if (auto device = audio_device_.Get()) {
    if (on) {
      device->AcquirePlayout(avcore::AudioDevicePluginInterface::kPlayoutEarBack);
    } else {
      device->ReleasePlayout(avcore::AudioDevicePluginInterface::kPlayoutEarBack);
    }
  }
}

void NativeLivePusher::setDenoise(bool on) {
  RTC_LOG(LS_INFO) << "setDenoise on=" << on;
  auto process = audio_process_.Get();
  if (!Ready() || !process) {
    RTC_LOG(LS_WARNING) << "setDenoise return invalid state";
    return;
  }
  if (config_->videoOnly) return;
  process->SetDenoise(on);
  RTC_LOG(LS_VERBOSE) << "setDenoise return TOVA_COMMON_RETURN_SUCCESS";
}

// Returns -1 when refused or video only, otherwise the plugin's own answer unchanged.
// SetVoiceReverbPreMode follows the same rule.
int NativeLivePusher::SetVoiceChangerPreMode(int32_t mode) {
  RTC_LOG(LS_INFO) << "SetVoiceChangerPreMode mode=" << mode;
  auto process = audio_process_.Get();
  if (!Ready() || !process) {
    RTC_LOG(LS_WARNING) << "SetVoiceChangerPreMode return invalid state";
    return -1;
  }
  if (config_->videoOnly) return -1;
  return process->SetVoiceChangerPreMode(mode);
}

int NativeLivePusher::SetVoiceReverbPreMode(int32_t mode) {
  RTC_LOG(LS_INFO) << "SetVoiceReverbPreMode mode=" << mode;
  auto process = audio_process_.Get();
  if (!Ready() || !process) {
    RTC_LOG(LS_WARNING) << "SetVoiceReverbPreMode return invalid state";
    return -1;
  }
  if (config_->videoOnly) return -1;
  return process->SetVoiceReverbPreMode(mode);
}

}  // namespace engine
