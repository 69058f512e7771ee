/*
 * Holds the start-up choices of one push as plain stored values, which code elsewhere reads. Three
 * bitrates follow the resolution: each has a flag, and setResolution recomputes a bitrate only
 * while its flag is set, while the tests expect a bitrate's own setter to clear it. The push mode
 * selects which bitrates a resolution gives, so set the mode first and the resolution after it.
 * The setters defined here accept any value; the range rules are applied by a separate check
 * before a pusher starts. Nothing here takes a lock.
 */
#pragma once
// The application's push configuration: every start-up choice of one push.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/geometry.h"
#include "platform/image/image.h"

// Push modes.
enum TovaLivePushMode : int64_t {
  // The config stores its mode as a plain int64_t, so the type does not limit a stored mode to
  // these two values.
  TovaLivePushBasicMode = 0,
  TovaLivePushInteractiveMode = 1,
};

// One watermark; an empty path stands for none.
struct TovaLiveWatermark {
  // The path is also the key for update and remove, and one path may occur in several entries.
  std::string watermarkPath;
  // Position and width are fractions: the start-up check allows 0 to 1 for x and y, and above 0 up
  // to 1 for the width.
  double watermarkCoordX = 0;
  double watermarkCoordY = 0;
  double watermarkWidth = 0;
  // The doubles are compared exactly, without a tolerance.
  bool operator==(const TovaLiveWatermark&) const = default;
};

// A plain property: getter `name()` and setter `setter(v)`.
#define TOVA_PROPERTY(type, name, setter)        \
 public:                                         \
  type name() const { return name##_; }          \
  void setter(type value) { name##_ = value; }   \
                                                 \
 private:                                        \
  type name##_{};

class TovaLivePushConfig {
 public:
  TovaLivePushConfig();
  // The result is in mode 0, so 6 gives a target of 1500. For mode 1, set the mode and then call
  // setResolution(6) again, which gives 2000.
  static std::shared_ptr<TovaLivePushConfig> initWithResolution(int64_t resolution);
  virtual ~TovaLivePushConfig() = default;

  // Every default; the watermark list becomes empty. Bitrates as resolution 4
  // in mode 0 gives them.
  void setDefaultValue();

  int64_t resolution() const { return resolution_; }
  // Stores the value and resets the bitrates whose flag still asks for it.
  void setResolution(int64_t resolution);
  int32_t targetVideoBitrate() const { return targetVideoBitrate_; }
  // The tests expect this value to survive later resolution changes, because the call also clears
  // the matching "need default" flag. The other two bitrates keep following the resolution.
  void setTargetVideoBitrate(int32_t kbps);
  int32_t minVideoBitrate() const { return minVideoBitrate_; }
  void setMinVideoBitrate(int32_t kbps);
  int32_t initialVideoBitrate() const { return initialVideoBitrate_; }
  void setInitialVideoBitrate(int32_t kbps);

  // The push size: by resolution, or the sample-buffer size when both of its
  // flags are set; width and height swapped when the orientation is not 0.
  plat::Size getPushResolution() const;
  // Width and height of a resolution value in portrait (192 x 320 for values
  // outside 1..7).
  static plat::Size sizeOfResolution(int64_t resolution);

  // An empty path is ignored. The tests also expect a fourth entry to be dropped once three are
  // held, and a repeated path to be added as a second entry.
  void addWatermarkWithPath(const std::string& path, double x, double y, double width);
  // Changes every entry with this path; an unknown path changes nothing.
  void updateWatermarkWithPath(const std::string& path, double x, double y, double width);
  void removeWatermarkWithPath(const std::string& path);
  std::vector<TovaLiveWatermark> getAllWatermarks() const { return watermarkArray_; }
  // Refers to the member itself, so a later add, remove or default reset can invalidate what the
  // caller holds; getAllWatermarks gives an independent copy.
  const std::vector<TovaLiveWatermark>& watermarkArray() const { return watermarkArray_; }
  void setWatermarkArray(std::vector<TovaLiveWatermark> list) { watermarkArray_ = std::move(list); }

  const std::map<std::string, std::string>& businessInfo() const { return businessInfo_; }
  // The map is copied, so later edits to the caller's map do not show here.
  void setBusinessInfo(const std::map<std::string, std::string>& info) { businessInfo_ = info; }

  std::shared_ptr<plat::Image> pauseImg() const { return pauseImg_; }
  // Only the pointer is shared, so the caller and the config refer to the same image.
  void setPauseImg(std::shared_ptr<plat::Image> image) { pauseImg_ = std::move(image); }
  std::shared_ptr<plat::Image> networkPoorImg() const { return networkPoorImg_; }
  void setNetworkPoorImg(std::shared_ptr<plat::Image> image) { networkPoorImg_ = std::move(image); }

  // The macro zero-initialises each field, so non-zero defaults such as fps 20 are assigned during
  // construction. Every use also ends in a private section, which is why the macro reopens public
  // each time.
  TOVA_PROPERTY(int64_t, livePushMode, setLivePushMode)
  TOVA_PROPERTY(int64_t, qualityMode, setQualityMode)
  TOVA_PROPERTY(bool, enableAutoBitrate, setEnableAutoBitrate)
  TOVA_PROPERTY(bool, enableAutoResolution, setEnableAutoResolution)
  TOVA_PROPERTY(bool, enableNarrowbandAndHDForScreenPusher, setEnableNarrowbandAndHDForScreenPusher)
  TOVA_PROPERTY(int64_t, fps, setFps)
  TOVA_PROPERTY(int64_t, minFps, setMinFps)
  TOVA_PROPERTY(int32_t, audioBitrate, setAudioBitrate)
  TOVA_PROPERTY(int64_t, audioSampleRate, setAudioSampleRate)
  TOVA_PROPERTY(int64_t, audioChannel, setAudioChannel)
  TOVA_PROPERTY(int64_t, audioScene, setAudioScene)
  TOVA_PROPERTY(int64_t, videoEncodeGop, setVideoEncodeGop)
  TOVA_PROPERTY(int32_t, connectRetryCount, setConnectRetryCount)
  TOVA_PROPERTY(float, connectRetryInterval, setConnectRetryInterval)
  TOVA_PROPERTY(int32_t, sendDataTimeout, setSendDataTimeout)
  TOVA_PROPERTY(int64_t, orientation, setOrientation)
  TOVA_PROPERTY(int64_t, cameraType, setCameraType)
  TOVA_PROPERTY(bool, pushMirror, setPushMirror)
  TOVA_PROPERTY(bool, previewMirror, setPreviewMirror)
  TOVA_PROPERTY(bool, audioOnly, setAudioOnly)
  TOVA_PROPERTY(bool, videoOnly, setVideoOnly)
  TOVA_PROPERTY(bool, autoFocus, setAutoFocus)
  TOVA_PROPERTY(bool, useCorvanPlayerForBGM, setUseCorvanPlayerForBGM)
  TOVA_PROPERTY(bool, flash, setFlash)
  TOVA_PROPERTY(int64_t, videoEncoderMode, setVideoEncoderMode)
  TOVA_PROPERTY(int64_t, videoHardEncoderCodec, setVideoHardEncoderCodec)
  TOVA_PROPERTY(bool, openBFrame, setOpenBFrame)
  TOVA_PROPERTY(int64_t, audioEncoderProfile, setAudioEncoderProfile)
  TOVA_PROPERTY(int64_t, audioSessionOperationRestriction, setAudioSessionOperationRestriction)
  TOVA_PROPERTY(int64_t, audioEncoderMode, setAudioEncoderMode)
  TOVA_PROPERTY(bool, externMainStream, setExternMainStream)
  TOVA_PROPERTY(int64_t, externVideoFormat, setExternVideoFormat)
  TOVA_PROPERTY(int64_t, externAudioFormat, setExternAudioFormat)
  TOVA_PROPERTY(bool, audioFromExternal, setAudioFromExternal)
  TOVA_PROPERTY(plat::Size, sampleBufferSize, setSampleBufferSize)
  TOVA_PROPERTY(bool, enableExternSampleBufferSize, setEnableExternSampleBufferSize)
  TOVA_PROPERTY(int64_t, previewDisplayMode, setPreviewDisplayMode)
  TOVA_PROPERTY(bool, requireGLSharedContext, setRequireGLSharedContext)
  TOVA_PROPERTY(int64_t, monitorLevel, setMonitorLevel)
  TOVA_PROPERTY(bool, needSetTargetBiterateDefaultValue, setNeedSetTargetBiterateDefaultValue)
  TOVA_PROPERTY(bool, needSetMinBiterateDefaultValue, setNeedSetMinBiterateDefaultValue)
  TOVA_PROPERTY(bool, needSetInitBiterateDefaultValue, setNeedSetInitBiterateDefaultValue)

 private:
  // These four values agree with each other: resolution 4 in mode 0 gives target 800, minimum 200
  // and initial 800. Change them together.
  int64_t resolution_ = 4;
  int32_t targetVideoBitrate_ = 800;
  int32_t minVideoBitrate_ = 200;
  int32_t initialVideoBitrate_ = 800;
  std::vector<TovaLiveWatermark> watermarkArray_;
  std::map<std::string, std::string> businessInfo_;
  std::shared_ptr<plat::Image> pauseImg_;
  std::shared_ptr<plat::Image> networkPoorImg_;
};
