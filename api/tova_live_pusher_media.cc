// Camera, picture, bitrate, audio and background-music operations of the
// pusher. Each logs, writes a debug line, asks the status guard, refuses the
// configuration without the stage it changes, and calls the engine.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "api/diagnostics_services.h"
#include "api/tova_live_assist_tools.h"
#include "api/tova_live_pusher.h"
#include "foundation/rtc_base/logging.h"

#define PUSHER_LOG(...) LogPrintf(rtc::LS_DEBUG, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)
#define PUSHER_ERROR(...) \
  LogPrintf(rtc::LS_ERROR, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)

namespace {

// Both limits are allowed values, and they apply to the target as well as to the minimum bitrate.
constexpr int kMinVideoKbps = 100;
constexpr int kMaxVideoKbps = 5000;
// setQualityMode refuses this mode, while the two bitrate setters require it in the configuration.
// Bitrates can therefore be changed only when the configuration itself carries the custom mode.
constexpr int64_t kQualityModeCustom = 2;
// Highest accepted mode, not a count: 0 to 7 are valid here and 0 to 8 for reverb.
constexpr int32_t kMaxVoiceChangeMode = 7;
constexpr int32_t kMaxReverbMode = 8;

const char* TrueFalse(bool on) { return on ? "true" : "false"; }

// 0 stays silent; 1..9 give 1; otherwise tens.
int32_t VolumeLevel(int32_t volume) {
  // Without this case integer division would turn 1 to 9 into 0 and silence a quiet setting. So 5
  // gives 1, 10 gives 1, 47 gives 4 and 100 gives 10.
  if (volume >= 1 && volume <= 9) return 1;
  return volume / 10;
}

// The image's RGBA rows for the engine: a malloc'ed block of at least
// width * 4 * height bytes (the engine reads rows of the width), copied from
// the image's own data only.
uint8_t* PushImagePixels(const std::shared_ptr<plat::Image>& image, int32_t* width,
                         int32_t* height) {
  *width = 0;
  *height = 0;
  // Width and height are already zero, so every failing return hands back a null block with a size
  // of 0 by 0.
  if (!image) return nullptr;
  uint8_t* data = TovaLiveAssistTools::dataFromImage(image);
  if (!data) return nullptr;
  const int32_t w = static_cast<int32_t>(image->size().width);
  const int32_t h = static_cast<int32_t>(image->size().height);
  // Negative sizes become 0 before the conversion to size_t, which would otherwise wrap them to
  // huge values.
  const size_t rows = static_cast<size_t>(h > 0 ? h : 0);
  // The size the block is taken to have, from the image's row stride, or from four bytes per pixel
  // when the image gives no stride.
  const size_t given = image->bytesPerRow() > 0
                           ? static_cast<size_t>(image->bytesPerRow()) * rows
                           : static_cast<size_t>(w > 0 ? w : 0) * 4 * rows;
  // What the engine will read. An image of 100 by 50 needs 20000 bytes; with a stride of 300 only
  // 15000 are given, so the block grows by 5000.
  const size_t needed = static_cast<size_t>(w > 0 ? w : 0) * 4 * rows;
  if (given < needed) {
    // realloc may move the block, and on failure the old one stays allocated, so it has to be
    // freed here before giving up.
    auto* grown = static_cast<uint8_t*>(std::realloc(data, needed));
    if (!grown) {
      std::free(data);
      return nullptr;
    }
    // The bytes added by realloc are indeterminate; zeroing them keeps stray memory out of the
    // pushed picture.
    std::memset(grown + given, 0, needed - given);
    data = grown;
  }
  *width = w;
  *height = h;
  return data;
}

}  // namespace

// Camera.

int TovaLivePusher::switchCamera() {
  // The shared pointer is taken once at the start and keeps the engine alive for the whole call,
  // even if the pusher lets go of it meanwhile. The other operations follow this pattern and share
  // the result codes: -1 in live interactive mode, -2 for a bad value and -4 for a wrong state or
  // a missing engine.
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher SwitchCamera");
  addDebugLog("SwitchCamera");
  // A missing status monitor counts as a refusal, so nothing reaches the engine without a status
  // that allows it.
  if (!_statusMonitor || !_statusMonitor->checkPusherCanChangeCamera()) {
    addDebugLog("SwitchCamera Sequence Error");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("switchCamera pusher Illegality");
    return -4;
  }
  if (isAudioOnly()) {
    PUSHER_ERROR("switchCamera audio only");
    return -4;
  }
  const int result = engine->SwitchCamera();
  // Only a switch the engine made changes the camera on record.
  if (result == 0) {
    // Toggles the record between 0 and 1; any other value goes to 0. The configuration is updated
    // with it so that the two agree.
    _cameraType = _cameraType.load() == 0 ? 1 : 0;
    _config->setCameraType(_cameraType.load());
  }
  // Sent after a failed switch too, in which case it carries the camera that is still in use.
  report("switchCamera", {{"isFrontCamera", static_cast<int64_t>(_cameraType.load())}});
  return result;
}

int TovaLivePusher::setAutoFocus(bool autoFocus) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher Set AutoFocus:%d", autoFocus ? 1 : 0);
  addDebugLog("SetAutoFocus:%s", autoFocus ? "auto" : "notAuto");
  if (!_statusMonitor || !_statusMonitor->checkPusherCanChangeCamera()) {
    addDebugLog("SetAutoFocus Sequence Error");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("setAutoFocus pusher Illegality");
    return -4;
  }
  if (isAudioOnly()) {
    PUSHER_ERROR("setAutoFocus audio only");
    return -4;
  }
  // The engine's own result goes back to the caller; the setting is not recorded in the pusher.
  return engine->SetCameraAutoFocus(autoFocus);
}

int TovaLivePusher::focusCameraAtAdjustedPoint(double x, double y, bool autoFocus) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher SetAdjust");
  addDebugLog("SetAdjustFocus:%s PointX:%f PointY:%f", autoFocus ? "auto" : "notAuto", x, y);
  if (!_statusMonitor || !_statusMonitor->checkPusherCanChangeCamera()) {
    addDebugLog("SetAdjustFocus Sequence Error");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("focusCameraAtAdjustedPoint pusher Illegality");
    return -4;
  }
  // Only negative coordinates are refused here; there is no upper limit, so larger values are
  // passed on to the engine.
  if (x < 0 || y < 0) {
    PUSHER_ERROR("focusCameraAtAdjustedPoint point value Illegality");
    return -2;
  }
  if (isAudioOnly()) {
    PUSHER_ERROR("focusCameraAtAdjustedPoint audio only");
    return -4;
  }
  return engine->SetCameraFocusOnPoint(static_cast<float>(x), static_cast<float>(y), autoFocus);
}

int TovaLivePusher::setExposure(float exposure) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher SetExposure:%f", exposure);
  addDebugLog("SetExposure:%f", exposure);
  if (!_statusMonitor || !_statusMonitor->checkPusherCanChangeCamera()) {
    addDebugLog("SetExposure Sequence Error");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("setExposure pusher Illegality");
    return -4;
  }
  if (isAudioOnly()) {
    PUSHER_ERROR("setExposure audio only");
    return -4;
  }
  // The value is handed on without a range check; getSupportedMinExposure and
  // getSupportedMaxExposure give the engine's limits.
  return engine->SetCameraExposure(exposure);
}

// The three exposure getters differ only in texts and the engine call.

#define EXPOSURE_GETTER(method, log_text, sequence_text, engine_call)          \
  float TovaLivePusher::method() {                                               \
    const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();      \
    if (checkLiveInteractiveMode()) return -1.0f;                                \
    PUSHER_LOG("TovaLivePusher " log_text);                                      \
    addDebugLog(log_text);                                                       \
    if (!_statusMonitor || !_statusMonitor->checkPusherCanChangeCamera()) {      \
      addDebugLog(sequence_text " Sequence Error");                              \
      return -4.0f;                                                              \
    }                                                                            \
    if (!engine) {                                                               \
      PUSHER_ERROR(#method " pusher Illegality");                                \
      return -4.0f;                                                              \
    }                                                                            \
    if (isAudioOnly()) {                                                         \
      PUSHER_ERROR(#method " audio only");                                       \
      return -4.0f;                                                              \
    }                                                                            \
    return engine->engine_call();                                                \
  }

// The log text and the sequence text are separate arguments because they differ for this getter.
// Refusals come back as the usual codes in float form, -1.0f and -4.0f.
EXPOSURE_GETTER(getCurrentExposure, "getCurrentExposureValue", "getCurrentExposure",
                GetCameraExposure)
EXPOSURE_GETTER(getSupportedMinExposure, "getSupportedMinExposureValue",
                "getSupportedMinExposureValue", GetCameraMinExposure)
EXPOSURE_GETTER(getSupportedMaxExposure, "getSupportedMaxExposureValue",
                "getSupportedMaxExposureValue", GetCameraMaxExposure)
#undef EXPOSURE_GETTER

float TovaLivePusher::getMaxZoom() {
  // Also used by setZoom as its upper limit, so the values returned on refusal take part in that
  // comparison. Unlike the exposure getters it writes no debug line.
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1.0f;
  PUSHER_LOG("TovaLivePusher getMaxZoom");
  if (!_statusMonitor || !_statusMonitor->checkPusherCanChangeCamera()) return -4.0f;
  if (isAudioOnly()) {
    PUSHER_ERROR("getMaxZoom audio only");
    return -4.0f;
  }
  // No engine means no zoom range, given as 0 and not as an error code.
  if (!engine) return 0.0f;
  return engine->GetCameraMaxZoom();
}

float TovaLivePusher::getCurrentZoom() {
  PUSHER_LOG("TovaLivePusher getCurrentZoom");
  // Read from the pusher's record without asking the engine or any guard, so it answers in every
  // state.
  return _currentZoom.load();
}

// The argument is a step added to the current zoom, not the zoom to reach; a negative step zooms
// out.
int TovaLivePusher::setZoom(float zoom) {
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher SetZoom:%f", zoom);
  addDebugLog("ZoomCamera:%f", zoom);
  if (!_statusMonitor || !_statusMonitor->checkPusherCanChangeCamera()) {
    addDebugLog("ZoomCamera Sequence Error");
    return -4;
  }
  // The limit is 0 without an engine and negative when getMaxZoom refuses, so in those cases a
  // non-zero step already ends with -2 at the next test.
  const float max = getMaxZoom();
  if (std::fabs(zoom) > max) {
    PUSHER_ERROR("zoom value Illegality");
    return -2;
  }
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (!engine) {
    PUSHER_ERROR("setZoom pusher Illegality");
    return -4;
  }
  if (isAudioOnly()) {
    PUSHER_ERROR("setZoom audio only");
    return -4;
  }
  // The sum must stay between 1 and the limit. With a current zoom of 1.0 and a limit of 5.0, a
  // step of 0.5 gives 1.5, while -0.5 gives 0.5 and is refused with -2.
  const float next = _currentZoom.load() + zoom;
  if (next > max || next < 1.0f) {
    PUSHER_ERROR("zoom value Illegality");
    return -2;
  }
  const int result = engine->SetCameraZoom(next);
  // The base for the next step and the value getCurrentZoom returns.
  _currentZoom = next;
  return result;
}

int TovaLivePusher::setFlash(bool flash) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher SetFlash:%d", flash ? 1 : 0);
  addDebugLog("SetFlash:%s", flash ? "open" : "off");
  if (!_statusMonitor || !_statusMonitor->checkPusherCanChangeCamera()) {
    addDebugLog("SetFlash Sequence Error");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("setFlash pusher Illegality");
    return -4;
  }
  if (isAudioOnly()) {
    PUSHER_ERROR("setFlash audio only");
    return -4;
  }
  const int result = engine->SetFlash(flash);
  // This record is what applicationDidBecomeActive passes back in to restore the torch. A call
  // refused by a guard above leaves it unchanged.
  _flash = flash;
  return result;
}

// Picture.

void TovaLivePusher::setPushMirror(bool mirror) {
  // There is no return value, so a refusal shows only in the log and debug lines, and a missing
  // engine in neither.
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return;
  PUSHER_LOG("TovaLivePusher SetPushMirror:%d", mirror ? 1 : 0);
  addDebugLog("SetPushMirror:%s", TrueFalse(mirror));
  if (!_statusMonitor || !_statusMonitor->checkPusherCanChangeCamera()) {
    addDebugLog("SetPushMirror Sequence Error");
    return;
  }
  if (isAudioOnly()) {
    PUSHER_ERROR("setPushMirror audio only");
    return;
  }
  if (!engine) return;
  engine->SetPushMirror(mirror);
  // Recorded only after the engine was called, so a refused change leaves the earlier value
  // standing.
  _isPushMirror = mirror;
}

void TovaLivePusher::setPreviewMirror(bool mirror) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return;
  PUSHER_LOG("TovaLivePusher SetPreviewMirror:%d", mirror ? 1 : 0);
  addDebugLog("SetPreviewMirror:%s", TrueFalse(mirror));
  if (!_statusMonitor || !_statusMonitor->checkPusherCanChangeCamera()) {
    addDebugLog("SetPreviewMirror Sequence Error");
    return;
  }
  if (isAudioOnly()) {
    PUSHER_ERROR("setPreviewMirror audio only");
    return;
  }
  // As in setPushMirror, the record below stays untouched when there is no engine to take the
  // setting.
  if (!engine) return;
  engine->SetPreviewMirror(mirror);
  _isPreviewMirror = mirror;
}

void TovaLivePusher::setpreviewDisplayMode(int64_t mode) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return;
  PUSHER_LOG("TovaLivePusher setpreviewDisplayMode:%d", static_cast<int>(mode));
  // Setting the same mode again stops here, so the engine is called only for a real change. No
  // status guard is asked, so the mode can be changed at any stage of the push.
  if (mode == _config->previewDisplayMode()) return;
  _config->setPreviewDisplayMode(mode);
  // The configuration has the mode by now, even if there is no engine yet to apply it to.
  if (engine) engine->SetDisplayMode(static_cast<int32_t>(mode));
}

plat::Size TovaLivePusher::getPushResolution(int64_t resolution) {
  const plat::Size table = TovaLivePushConfig::sizeOfResolution(resolution);
  // Any orientation other than 0 swaps the sides, so a table entry of 720 by 1280 would become
  // 1280 by 720. The former width loses any fraction on the way. Without a configuration the table
  // entry is returned as it is.
  if (_config && _config->orientation() != 0) {
    return plat::Size{table.height, static_cast<double>(static_cast<int64_t>(table.width))};
  }
  return table;
}

void TovaLivePusher::setResolution(int64_t resolution) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return;
  PUSHER_LOG("TovaLivePusher setResolution:%d", static_cast<int>(resolution));
  const plat::Size size = getPushResolution(resolution);
  // Stored before the engine is consulted, so the choice is kept even when no engine exists.
  _config->setResolution(resolution);
  if (engine) {
    engine->ChangeResolution(static_cast<int32_t>(size.width), static_cast<int32_t>(size.height));
  }
}

// Bitrate.

int TovaLivePusher::setQualityMode(int64_t mode) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  addDebugLog("SetQualityMode:%ld", static_cast<long>(mode));
  // Tested before the engine and the status, so the custom mode gives -2 in every state outside
  // live interactive mode.
  if (mode == kQualityModeCustom) {
    PUSHER_ERROR("TovaLivePushQualityModeCustom Not Support!");
    return -2;
  }
  if (!engine) {
    PUSHER_ERROR("setQualityMode pusher Illegality");
    return -4;
  }
  // This refusal writes no log line of its own; the caller sees only the -4.
  if (!_statusMonitor || !_statusMonitor->checkPusherCanChangeParam()) return -4;
  engine->SetQualityMode(static_cast<int32_t>(mode));
  return 0;
}

int TovaLivePusher::setTargetVideoBitrate(int kbps) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher SetTargetBitrate:%d", kbps);
  addDebugLog("SetTargetBitrate:%d", kbps);
  // The value checks come before the state checks, so a bad bitrate gives -2 even when there is no
  // engine.
  if (kbps < kMinVideoKbps || kbps > kMaxVideoKbps) {
    PUSHER_ERROR("maxBitrate Illegality");
    return -2;
  }
  // Keeps the target from falling below the minimum; setMinVideoBitrate holds the other side. To
  // move a range of 200 to 500 up to 800 to 1000, set the target first and then the minimum; to
  // move it down, set the minimum first.
  if (kbps < _currentMinBitrate.load()) {
    PUSHER_ERROR("setTargetVideoBitrate maxBitrate < minBitrate");
    return -2;
  }
  if (!engine) {
    PUSHER_ERROR("setTargetVideoBitrate pusher Illegality");
    return -4;
  }
  // In the other quality modes the bitrate is not the caller's to set, so the request is refused
  // and not stored.
  if (_config->qualityMode() != kQualityModeCustom) {
    PUSHER_ERROR("setTargetVideoBitrate Current Quality Mode Nonsupport Change Bitrate");
    return -4;
  }
  if (!_statusMonitor || !_statusMonitor->checkPusherCanChangeParam()) return -4;
  engine->SetMaxVideoBitrate(kbps);
  // Reached only after every check has passed, so the stored pair keeps minimum <= target for the
  // next comparison.
  _currentTargetBitrate = kbps;
  return 0;
}

int TovaLivePusher::setMinVideoBitrate(int kbps) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher SetMinBitrate:%d", kbps);
  addDebugLog("SetMinBitrate:%d", kbps);
  if (kbps < kMinVideoKbps || kbps > kMaxVideoKbps) {
    PUSHER_ERROR("setMinVideoBitrate minBitrate Illegality");
    return -2;
  }
  // Equal values are allowed, which pins the minimum to the target.
  if (kbps > _currentTargetBitrate.load()) {
    PUSHER_ERROR("setMinVideoBitrate minBitrate > maxBitrate");
    return -2;
  }
  if (!engine) {
    PUSHER_ERROR("setMinVideoBitrate pusher Illegality");
    return -4;
  }
  if (_config->qualityMode() != kQualityModeCustom) {
    PUSHER_ERROR("setMinVideoBitrate Current Quality Mode Nonsupport Change Bitrate");
    return -4;
  }
  if (!_statusMonitor || !_statusMonitor->checkPusherCanChangeParam()) return -4;
  engine->SetMinVideoBitrate(kbps);
  // From now on setTargetVideoBitrate refuses any target below this value.
  _currentMinBitrate = kbps;
  return 0;
}

// Images pushed while paused or while the network is poor.

int TovaLivePusher::setPushImage(const std::shared_ptr<plat::Image>& pauseImage,
                                 const std::shared_ptr<plat::Image>& networkImage) {
  // An audio-only push shows no picture, so the images are simply not needed and the call counts
  // as a success.
  if (isAudioOnly()) {
    PUSHER_LOG("setPushImage audio only");
    return 0;
  }
  if (!pauseImage && !networkImage) {
    PUSHER_LOG("pauseimage &  networkImage  is nil");
    return 0;
  }
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  // Tested before any pixels are copied: the blocks are handed over to the engine, and without one
  // nobody would free them.
  if (!engine) return 0;
  int32_t pause_w = 0, pause_h = 0, network_w = 0, network_h = 0;
  // Either image may be missing or fail to convert; its block is then null with a size of 0 by 0,
  // and the other image is still passed on.
  uint8_t* pause = PushImagePixels(pauseImage, &pause_w, &pause_h);
  uint8_t* network = PushImagePixels(networkImage, &network_w, &network_h);
  // The engine owns both blocks from here; rows are as wide as the image.
  engine->AddPushImage(pause, pause_w, pause_h, pause_w, network, network_w, network_h,
                       network_w);
  return 0;
}

// Audio.

int TovaLivePusher::setMute(bool mute) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher SetMute:%d", mute ? 1 : 0);
  addDebugLog("SetMute:%s", TrueFalse(mute));
  if (!_statusMonitor || !_statusMonitor->checkPusherCanChangeParam()) return -4;
  // A video-only push has no audio to mute; an audio-only one has.
  if (isVideoOnly()) {
    PUSHER_ERROR("setMute video only");
    return -4;
  }
  // Ends without a log line, unlike most of the setters in this file.
  if (!engine) return -4;
  const int result = engine->SetMute(mute);
  // Reported under a separate event name for each direction, whatever result the engine gave.
  report(mute ? "mute" : "unmute");
  return result;
}

int TovaLivePusher::startBGMWithMusicPathAsync(const std::optional<std::string>& path) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  // A null pointer must not reach a %s format, so a missing path is shown as text. Only a missing
  // path is refused below; an empty one is passed on.
  const char* shown = path ? path->c_str() : "(null)";
  PUSHER_LOG("StartBGM -- Path:%s", shown);
  addDebugLog("StartBGM -- Path:%s", shown);
  if (!path) {
    PUSHER_ERROR("startBGMWithMusicPathAsync path Illegality");
    return -2;
  }
  if (!_statusMonitor || !_statusMonitor->checkBGMCanStart()) {
    addDebugLog("StartBGM Sequence Error");
    return -4;
  }
  if (isVideoOnly()) {
    PUSHER_ERROR("startBGMWithMusicPathAsync Video Only");
    addDebugLog("StartBGM Error - VideoOnly Mode");
    return -4;
  }
  if (musicHasNoDevice()) {
    // Refused before anything changes: the application's sound and the
    // music that may be playing stay as they are.
    PUSHER_ERROR("startBGMWithMusicPathAsync refused: the application supplies the sound "
                 "(audioFromExternal) and no audio device plays the music");
    addDebugLog("StartBGM Error - No Audio Device");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("startBGMWithMusicPathAsync pusher Illegality");
    return -4;
  }
  // Reported only when no music was running, so changing the track during playback doesn't count
  // as another start. The report goes out before the engine calls below can change that state.
  if (_statusMonitor->getBGMIsStoped()) {
    report("playBGM", {{"captureVolume", static_cast<int64_t>(_bgmValues.captureVolume.load())},
                       {"bgmVolumw", static_cast<int64_t>(_bgmValues.bgmVolume.load())},
                       {"isOpen", std::string("true")},
                       {"useCorvanPlayer", std::string(TrueFalse(_config->useCorvanPlayerForBGM()))}});
  }
  // Paused music is resumed before it is stopped, the same order as in stopBGMWithEngine. The old
  // track is ended before the new one is requested.
  if (_statusMonitor->getBGMIsPausing()) engine->resumeBGM();
  engine->stopBGM();
  // The engine learns the present headset state before the music starts, since a device may have
  // changed while nothing was playing.
  updateHeadSetWithEngine(engine);
  engine->startBGMAsync(path->c_str());
  // 0 means that the request was handed over, not that the music is already playing.
  return 0;
}

int TovaLivePusher::stopBGMAsync() { return stopBGMWithEngine(currentEngine()); }

// Takes the engine as an argument so that a caller already holding one can stop the music on
// exactly that engine. A null engine is allowed and gives -4.
int TovaLivePusher::stopBGMWithEngine(const std::shared_ptr<api::LivePusherEngine>& engine) {
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher StopBGM");
  addDebugLog("StopBGM");
  // Asked before the engine check, so stopping when there is nothing to stop is a sequence error
  // and sends no report.
  if (!_statusMonitor || !_statusMonitor->checkBGMCanStop()) {
    addDebugLog("TovaLivePusher StopBGM Sequence Error");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("stopBGMAsync pusher Illegality");
    return -4;
  }
  if (isVideoOnly()) {
    PUSHER_ERROR("stopBGMAsync Video Only");
    addDebugLog("StopBGM Error - VideoOnly Mode");
    return -4;
  }
  if (_statusMonitor->getBGMIsPausing()) engine->resumeBGM();
  engine->stopBGM();
  // The counterpart of the report in startBGMWithMusicPathAsync, with isOpen as false. It is sent
  // on every accepted stop.
  report("playBGM", {{"captureVolume", static_cast<int64_t>(_bgmValues.captureVolume.load())},
                     {"bgmVolumw", static_cast<int64_t>(_bgmValues.bgmVolume.load())},
                     {"isOpen", std::string("false")}});
  return 0;
}

int TovaLivePusher::pauseBGM() {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher PauseBGM");
  addDebugLog("PauseBGM");
  // The monitor decides from the music's own state, so pausing when it doesn't allow a pause
  // returns -4 and leaves the engine alone.
  if (!_statusMonitor || !_statusMonitor->checkBGMCanPause()) {
    addDebugLog("PauseBGM Sequence Error");
    return -4;
  }
  if (isVideoOnly()) {
    PUSHER_ERROR("pauseBGM Video Only");
    addDebugLog("PauseBGM Error - VideoOnly Mode");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("pauseBGM pusher Illegality");
    return -4;
  }
  engine->pauseBGM();
  // A fixed 0: the engine call gives back nothing that is passed on.
  return 0;
}

int TovaLivePusher::resumeBGM() {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher ResumeBGM");
  addDebugLog("ResumeBGM");
  // The mirror of the check in pauseBGM, with its own condition for resuming.
  if (!_statusMonitor || !_statusMonitor->checkBGMCanResume()) {
    addDebugLog("ResumeBGM Sequence Error");
    return -4;
  }
  if (isVideoOnly()) {
    PUSHER_ERROR("resumeBGM Video Only");
    addDebugLog("ResumeBGM Error - VideoOnly Mode");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("resumeBGM pusher Illegality");
    return -4;
  }
  engine->resumeBGM();
  return 0;
}

int TovaLivePusher::setBGMLoop(bool loop) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher SetBGMLoop -- Loop:%s", TrueFalse(loop));
  addDebugLog("SetBGMLoop:%s", TrueFalse(loop));
  // This guard covers the loop, ears-back, denoise and volume settings alike, so they are accepted
  // in the same states.
  if (!_statusMonitor || !_statusMonitor->checkBGMCanChangeParam()) {
    addDebugLog("SetBGMLoop Sequence Error");
    return -4;
  }
  if (isVideoOnly()) {
    PUSHER_ERROR("setBGMLoop Video Only");
    addDebugLog("SetBGMLoop Error - VideoOnly Mode");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("setBGMLoop pusher Illegality");
    return -4;
  }
  engine->setBGMLoop(loop);
  // Follows the engine call, so a refused request leaves no report.
  report("setBGMLoop", {{"isLoop", static_cast<int64_t>(loop ? 1 : 0)}});
  return 0;
}

int TovaLivePusher::setBGMEarsBack(bool on) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher SetEarsBack -- EarsBack:%s", TrueFalse(on));
  addDebugLog("SetEarsBack:%s", TrueFalse(on));
  if (!_statusMonitor || !_statusMonitor->checkBGMCanChangeParam()) {
    addDebugLog("SetEarsBack Sequence Error");
    return -4;
  }
  if (isVideoOnly()) {
    PUSHER_ERROR("setBGMEarsBack Video Only");
    addDebugLog("SetEarsBack Error - VideoOny Mode");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("setBGMEarsBack pusher Illegality");
    return -4;
  }
  engine->setEarsBack(on);
  // Must run before _isUseBlueTooth is read below, because hasHeadset refreshes that flag. Wired
  // headphones give useEarPhone 1 and useBluetooth 0; a Bluetooth headset gives 1 for both.
  const bool headset = hasHeadset();
  report("switchSpeakerPhone", {{"isOpen", static_cast<int64_t>(on ? 1 : 0)},
                                {"useEarPhone", static_cast<int64_t>(headset ? 1 : 0)},
                                {"useBluetooth", static_cast<int64_t>(_isUseBlueTooth ? 1 : 0)}});
  return 0;
}

int TovaLivePusher::setAudioDenoise(bool on) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher SetAudioDenoise -- AudioDenoise:%s", TrueFalse(on));
  addDebugLog("SetAudioDenoise:%s", TrueFalse(on));
  // Denoise acts on the captured sound, yet it asks the music-parameter guard, so its allowed
  // states are those of the music settings.
  if (!_statusMonitor || !_statusMonitor->checkBGMCanChangeParam()) {
    addDebugLog("SetAudioDenoise Sequence Error");
    return -4;
  }
  if (isVideoOnly()) {
    PUSHER_ERROR("setAudioDenoise Video Only");
    addDebugLog("SetAudioDenoise Error - VideoOnly Mode");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("setAudioDenoise pusher Illegality");
    return -4;
  }
  engine->setDenoise(on);
  return 0;
}

int TovaLivePusher::setAudioEffectVoiceChangeMode(int64_t mode) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  const int32_t value = static_cast<int32_t>(mode);
  PUSHER_LOG("TovaLivePusher setAudioEffectVoiceChangeMode:%d", value);
  // No status guard is asked for the voice modes; only live interactive mode, a video-only push, a
  // missing engine or a bad value turns the call away.
  if (isVideoOnly()) {
    PUSHER_ERROR("setAudioEffectVoiceChangeMode Video Only");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("setAudioEffectVoiceChangeMode pusher Illegality");
    return -4;
  }
  // Negative modes would index the engine's preset table from below.
  if (value > kMaxVoiceChangeMode || value < 0) return -2;
  // The engine's result is returned as it is, unlike the music settings, which answer with a fixed
  // 0.
  return engine->SetVoiceChangerPreMode(value);
}

int TovaLivePusher::setAudioEffectReverbMode(int64_t mode) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  const int32_t value = static_cast<int32_t>(mode);
  PUSHER_LOG("TovaLivePusher setAudioEffectReverbMode:%d", value);
  if (isVideoOnly()) {
    PUSHER_ERROR("setAudioEffectReverbMode Video Only");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("setAudioEffectReverbMode pusher Illegality");
    return -4;
  }
  // Both ends are included, so 0 and 8 pass while -1 and 9 give -2 without reaching the engine.
  if (value > kMaxReverbMode || value < 0) return -2;
  return engine->SetVoiceReverbPreMode(value);
}

int TovaLivePusher::setBGMVolume(int volume) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher SetBGMVolume:%d", volume);
  addDebugLog("SetBGMVolume:%d", volume);
  // Checked before the status, so a value outside 0 to 100 gives -2 in any state; unlike the
  // bitrate setters, it logs no error.
  if (volume < 0 || volume > 100) return -2;
  if (!_statusMonitor || !_statusMonitor->checkBGMCanChangeParam()) return -4;
  if (!engine) {
    PUSHER_ERROR("setBGMVolume pusher Illegality");
    return -4;
  }
  if (isVideoOnly()) {
    PUSHER_ERROR("setBGMVolume Video Only");
    return -4;
  }
  // exchange stores the new volume and returns the old one in a single step, so two concurrent
  // calls can't both compare against the same old value.
  const int32_t old_level = VolumeLevel(_bgmValues.bgmVolume.exchange(volume));
  const int32_t level = VolumeLevel(volume);
  // The engine works in levels 0 to 10 and is called only when the level changes. Going from 42 to
  // 47 stays at level 4 and is only stored; going from 47 to 50 sends level 5.
  if (level != old_level) engine->SetBackgroundMusicVolume(level);
  return 0;
}

int TovaLivePusher::setCaptureVolume(int volume) {
  const std::shared_ptr<api::LivePusherEngine> engine = currentEngine();
  if (checkLiveInteractiveMode()) return -1;
  PUSHER_LOG("TovaLivePusher SetCaptureVolume:%d", volume);
  addDebugLog("SetCaptureVolume:%d", volume);
  if (volume < 0 || volume > 100) return -2;
  if (!_statusMonitor || !_statusMonitor->checkBGMCanChangeParam()) return -4;
  if (isVideoOnly()) {
    PUSHER_ERROR("setCaptureVolume Video Only");
    return -4;
  }
  if (!engine) {
    PUSHER_ERROR("setCaptureVolume pusher Illegality");
    return -4;
  }
  // The captured sound has its own stored volume, and the full value is kept for the playBGM
  // reports. Going from 5 to 9 stays at level 1 and makes no call, while 9 to 0 sends level 0.
  const int32_t old_level = VolumeLevel(_bgmValues.captureVolume.exchange(volume));
  const int32_t level = VolumeLevel(volume);
  if (level != old_level) engine->SetCaptureAudioVolume(level);
  return 0;
}
