/*
 * Holds the settings of a push and derives some of them from others. The constructor loads the
 * defaults, and setResolution then fills the three video bitrates from a table. Each bitrate has a
 * flag that starts true and is cleared by its own setter, so a value set by hand survives later
 * resolution changes until setDefaultValue runs again. getPushResolution works out the frame size
 * on demand, and the watermark methods edit a short list matched by path.
 */
#include "api/tova_live_push_config.h"

namespace {

// Portrait order: the width is the smaller side in each row of the table, and getPushResolution
// swaps the two when needed.
struct SizeEntry {
  double width;
  double height;
};

SizeEntry SizeOfResolution(int64_t resolution) {
  switch (resolution) {
    case 1: return {240, 320};
    case 2: return {368, 640};
    case 3: return {480, 640};
    case 4: return {544, 960};
    case 5: return {720, 1280};
    case 6: return {1088, 1920};
    case 7: return {720, 1280};
    // Serves resolution 0 as well as values outside the table.
    default: return {192, 320};
  }
}

// In kbps. target_basic applies in TovaLivePushBasicMode and target_other in any other mode.
struct BitrateDefaults {
  int32_t target_basic;
  int32_t target_other;
  int32_t minimum;
};

BitrateDefaults DefaultsOfResolution(int64_t resolution) {
  switch (resolution) {
    case 0: return {400, 400, 100};
    case 1: return {600, 320, 100};
    case 2: return {600, 600, 200};
    case 3: return {800, 800, 200};
    case 4: return {800, 1000, 200};
    case 5: return {1200, 1600, 200};
    case 6: return {1500, 2000, 200};
    case 7: return {1200, 1600, 200};
    default: return {800, 800, 200};
  }
}

}  // namespace

TovaLivePushConfig::TovaLivePushConfig() { setDefaultValue(); }

std::shared_ptr<TovaLivePushConfig> TovaLivePushConfig::initWithResolution(int64_t resolution) {
  // A new config is in basic mode with all three flags set, so setResolution fills every bitrate:
  // resolution 5 gives a target and initial bitrate of 1200 and a minimum of 200.
  auto config = std::make_shared<TovaLivePushConfig>();
  config->setResolution(resolution);
  return config;
}

void TovaLivePushConfig::setDefaultValue() {
  livePushMode_ = TovaLivePushBasicMode;
  // setResolution is not called here, so the bitrates below repeat the basic figures of row 4 (800
  // and 200). Change them together with that row.
  resolution_ = 4;
  qualityMode_ = 0;
  enableAutoBitrate_ = true;
  enableAutoResolution_ = false;
  enableNarrowbandAndHDForScreenPusher_ = true;
  fps_ = 20;
  minFps_ = 8;
  targetVideoBitrate_ = 800;
  minVideoBitrate_ = 200;
  initialVideoBitrate_ = 800;
  audioBitrate_ = 64;
  audioSampleRate_ = 48000;
  audioChannel_ = 1;
  audioScene_ = 1;
  videoEncodeGop_ = 2;
  connectRetryCount_ = 5;
  connectRetryInterval_ = 1000.0f;
  sendDataTimeout_ = 3000;
  orientation_ = 0;
  cameraType_ = 1;
  pushMirror_ = false;
  previewMirror_ = false;
  audioOnly_ = false;
  videoOnly_ = false;
  autoFocus_ = true;
  useCorvanPlayerForBGM_ = false;
  pauseImg_.reset();
  networkPoorImg_.reset();
  flash_ = false;
  videoEncoderMode_ = 0;
  videoHardEncoderCodec_ = 0;
  openBFrame_ = false;
  audioEncoderProfile_ = 2;
  audioSessionOperationRestriction_ = 0;
  audioEncoderMode_ = 1;
  externMainStream_ = false;
  externVideoFormat_ = 6;
  externAudioFormat_ = 1;
  audioFromExternal_ = true;
  sampleBufferSize_ = plat::Size{0, 0};
  enableExternSampleBufferSize_ = false;
  previewDisplayMode_ = 1;
  requireGLSharedContext_ = false;
  businessInfo_.clear();
  monitorLevel_ = 0;
  watermarkArray_ = {};
  needSetTargetBiterateDefaultValue_ = true;
  needSetMinBiterateDefaultValue_ = true;
  needSetInitBiterateDefaultValue_ = true;
}

void TovaLivePushConfig::setResolution(int64_t resolution) {
  resolution_ = resolution;
  const BitrateDefaults d = DefaultsOfResolution(resolution);
  // The mode picks the column: resolution 4 gives 800 in basic mode and 1000 otherwise. The
  // initial bitrate follows the same figure.
  const int32_t target = livePushMode_ == TovaLivePushBasicMode ? d.target_basic : d.target_other;
  if (needSetTargetBiterateDefaultValue_) targetVideoBitrate_ = target;
  if (needSetMinBiterateDefaultValue_) minVideoBitrate_ = d.minimum;
  if (needSetInitBiterateDefaultValue_) initialVideoBitrate_ = target;
}

void TovaLivePushConfig::setTargetVideoBitrate(int32_t kbps) {
  targetVideoBitrate_ = kbps;
  // From here on setResolution leaves the target alone, even if kbps equals the default. The
  // minimum and initial bitrates keep following the resolution until they are set too.
  needSetTargetBiterateDefaultValue_ = false;
}

void TovaLivePushConfig::setMinVideoBitrate(int32_t kbps) {
  minVideoBitrate_ = kbps;
  needSetMinBiterateDefaultValue_ = false;
}

void TovaLivePushConfig::setInitialVideoBitrate(int32_t kbps) {
  initialVideoBitrate_ = kbps;
  needSetInitBiterateDefaultValue_ = false;
}

plat::Size TovaLivePushConfig::sizeOfResolution(int64_t resolution) {
  const SizeEntry s = SizeOfResolution(resolution);
  return plat::Size{s.width, s.height};
}

plat::Size TovaLivePushConfig::getPushResolution() const {
  const SizeEntry s = SizeOfResolution(resolution_);
  plat::Size size{s.width, s.height};
  // Both flags are needed for the external size to count. This comes before the orientation step,
  // so an external size is swapped as well.
  if (enableExternSampleBufferSize_ && externMainStream_) size = sampleBufferSize_;
  // Any orientation other than 0 swaps the sides: 368x640 becomes 640x368. The new height loses
  // its fraction, so an external 360.5x640 becomes 640x360, while the new width is taken as it is.
  if (orientation_ != 0) {
    const double old_width = size.width;
    size.width = size.height;
    size.height = static_cast<double>(static_cast<int64_t>(old_width));
  }
  return size;
}

void TovaLivePushConfig::addWatermarkWithPath(const std::string& path, double x, double y,
                                              double width) {
  // An empty path or a fourth watermark is ignored without notice. A path already in the list is
  // accepted again and uses up another of the three places.
  if (path.empty() || watermarkArray_.size() >= 3) return;
  watermarkArray_.push_back(TovaLiveWatermark{path, x, y, width});
}

void TovaLivePushConfig::updateWatermarkWithPath(const std::string& path, double x, double y,
                                                 double width) {
  for (auto& entry : watermarkArray_) {
    // Replaces each entry with this path and keeps its place in the list; an unknown path changes
    // nothing.
    if (entry.watermarkPath == path) entry = TovaLiveWatermark{path, x, y, width};
  }
}

void TovaLivePushConfig::removeWatermarkWithPath(const std::string& path) {
  // Removes every entry with this path, which frees their places for addWatermarkWithPath.
  std::erase_if(watermarkArray_,
                [&](const TovaLiveWatermark& entry) { return entry.watermarkPath == path; });
}
