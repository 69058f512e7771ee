// The operations that bring the audio session in line with a configuration,
// put category and mode back, and switch the loudspeaker.
#include <optional>

#include "audio/device/ios/ios_log.h"
#include "audio/device/ios/rtc_audio_session.h"
#include "audio/device/ios/rtc_audio_session_configuration.h"

using webrtc::IosLogFormat;

namespace {

// These bits are tested with &, so they can be combined. Bit 1 alone holds only the category, and
// requested options still go through; bit 2 holds category, options and mode together.
constexpr int32_t kKeepCategory = 1;
constexpr int32_t kKeepCategoryOptionsMode = 2;
constexpr int32_t kKeepEverything = 128;

#define CONFIG_LOG(sev, name) IOS_AUDIO_LOG(sev, "-[RTCAudioSession(Configuration) " name "]")

// The pointer leads into e.description, so it lasts only while e is alive and unchanged. Use it
// within the logging statement.
const char* Text(const RTCAudioSessionError& e) { return e.description.c_str(); }

}  // namespace

// With shouldSetActive false the activation step is skipped, so the false passed for `active` has
// no effect.
bool RTCAudioSession::setConfiguration(const RTCAudioSessionConfiguration& configuration,
                                       RTCAudioSessionError* error) {
  return setConfigurationActiveShouldSetActive(configuration, false, false, error);
}

bool RTCAudioSession::setConfigurationActive(const RTCAudioSessionConfiguration& configuration,
                                             bool active, RTCAudioSessionError* error) {
  return setConfigurationActiveShouldSetActive(configuration, active, true, error);
}

// Starts from a copy of the request, then lays the session's own current values over the fields
// that the restriction protects. The callers compare the session with the result, so a protected
// category or mode shows no difference and is not set. outConfig must not be null.
void RTCAudioSession::filterAudioSessionConfiguration(
    const RTCAudioSessionConfiguration& configuration, RTCAudioSessionConfiguration* outConfig) {
  const int32_t restriction = audioSessionRestriction();
  CONFIG_LOG(LS_INFO, "filterAudioSessionConfiguration:outConfig:") << IosLogFormat(
      "Current ZenoAudioSessionOperationRestrictionRestriction : %ld", static_cast<long>(restriction));
  *outConfig = configuration;
  if (restriction & kKeepEverything) {
    outConfig->category = category();
    outConfig->categoryOptions = categoryOptions();
    outConfig->mode = mode();
    outConfig->sampleRate = sampleRate();
    outConfig->ioBufferDuration = IOBufferDuration();
    outConfig->inputNumberOfChannels = inputNumberOfChannels();
    outConfig->outputNumberOfChannels = outputNumberOfChannels();
  }
  if (restriction & kKeepCategoryOptionsMode) {
    outConfig->category = category();
    outConfig->categoryOptions = categoryOptions();
    outConfig->mode = mode();
  }
  if (restriction & kKeepCategory) outConfig->category = category();
}

// Needs the configuration lock: when checkLock fails, it returns false before any setting is
// touched. After that, each setting is compared with the target and set only if it differs. A
// failed step does not stop the later ones, and of several remembered errors the last is reported.
bool RTCAudioSession::setConfigurationActiveShouldSetActive(
    const RTCAudioSessionConfiguration& configuration, bool active, bool shouldSetActive,
    RTCAudioSessionError* error) {
// Defined anew in each function that uses it and undefined at its end, so the log lines carry that
// function's own name.
#define STEP_LOG(sev) CONFIG_LOG(sev, "setConfiguration:active:shouldSetActive:error:")
  if (error) *error = {};
  if (!checkLock(error)) return false;
  RTCAudioSessionConfiguration target;
  filterAudioSessionConfiguration(configuration, &target);
  std::optional<RTCAudioSessionError> remembered;
  RTCAudioSessionError e;

  if (category() != target.category || categoryOptions() != target.categoryOptions) {
    if (!setCategory(target.category, target.categoryOptions, &e)) {
      STEP_LOG(LS_ERROR) << IosLogFormat("Failed to set category: %s", Text(e));
      remembered = e;
    } else {
      STEP_LOG(LS_INFO) << IosLogFormat("Set category to: %s", target.category.c_str());
    }
  }
  if (mode() != target.mode) {
    if (!setMode(target.mode, &e)) {
      STEP_LOG(LS_ERROR) << IosLogFormat("Failed to set mode: %s", Text(e));
      remembered = e;
    } else {
      STEP_LOG(LS_INFO) << IosLogFormat("Set mode to: %s", target.mode.c_str());
    }
  }
  // The options are read again after the category and mode steps and get a second attempt if they
  // still differ, for instance because the first setCategory failed. Success here does not clear
  // an error remembered earlier, so the function still returns false in that case.
  if (categoryOptions() != target.categoryOptions) {
    if (!setCategory(target.category, target.categoryOptions, &e)) {
      STEP_LOG(LS_ERROR) << IosLogFormat("Failed to set category options: %s", Text(e));
      remembered = e;
    } else {
      STEP_LOG(LS_INFO) << IosLogFormat("Set category options to: %ld",
                                        static_cast<long>(target.categoryOptions));
    }
  }
  // Compared with the preferred rate, not the current one, because the hardware may run at another
  // rate. With 48000 preferred and 44100 in use, a target of 48000 needs no new call.
  if (!(preferredSampleRate() == target.sampleRate)) {
    if (!setPreferredSampleRate(target.sampleRate, &e)) {
      STEP_LOG(LS_ERROR) << IosLogFormat("Failed to set preferred sample rate: %s", Text(e));
      remembered = e;
    } else {
      STEP_LOG(LS_INFO) << IosLogFormat("Set preferred sample rate to: %.2f", target.sampleRate);
    }
  }
  if (preferredIOBufferDuration() != target.ioBufferDuration) {
    if (!setPreferredIOBufferDuration(target.ioBufferDuration, &e)) {
      STEP_LOG(LS_ERROR) << IosLogFormat("Failed to set preferred IO buffer duration: %s", Text(e));
      remembered = e;
    } else {
      STEP_LOG(LS_INFO) << IosLogFormat("Set preferred IO buffer duration to: %f",
                                        target.ioBufferDuration);
    }
  }
  // Activation comes after category, mode and preferences, so they are requested first, and before
  // the channel counts, which are set only on an active session.
  if (shouldSetActive) {
    if (!setActive(active, &e)) {
      STEP_LOG(LS_ERROR) << IosLogFormat("Failed to setActive to %d: %s", active ? 1 : 0, Text(e));
      remembered = e;
    }
  }
  // The mode is read back instead of taken from the target, since setMode may have failed above.
  // In modes other than voice chat and default the channel counts are left alone.
  const std::string current_mode = mode();
  if (isActive() && (current_mode == plat::kAudioSessionModeVoiceChat ||
                     current_mode == plat::kAudioSessionModeDefault)) {
    const int64_t max_inputs = maximumInputNumberOfChannels();
    // The bound is at least 1, even when the session reports no inputs. A target of 2 with a
    // maximum of 0 gives 1; a target of 1 with a maximum of 4 stays 1.
    const int64_t bound = max_inputs > 0 ? max_inputs : 1;
    const int64_t inputs = std::min(target.inputNumberOfChannels, bound);
    if (inputNumberOfChannels() != inputs) {
      // A failure here is logged with the bound but not remembered, so it does not change the
      // return value.
      if (!setPreferredInputNumberOfChannels(inputs, &e)) {
        STEP_LOG(LS_ERROR) << IosLogFormat(
            "Failed to set preferred input number of channels: %s maxInputChannels: %ld", Text(e),
            static_cast<long>(bound));
      } else {
        STEP_LOG(LS_INFO) << IosLogFormat("Set input number of channels to: %ld",
                                          static_cast<long>(inputs));
      }
    }
    if (outputNumberOfChannels() != target.outputNumberOfChannels) {
      if (!setPreferredOutputNumberOfChannels(target.outputNumberOfChannels, &e)) {
        STEP_LOG(LS_ERROR) << IosLogFormat("Failed to set preferred output number of channels: %s",
                                           Text(e));
        remembered = e;
      } else {
        STEP_LOG(LS_INFO) << IosLogFormat("Set output number of channels to: %ld",
                                          static_cast<long>(target.outputNumberOfChannels));
      }
    }
  }
  if (error && remembered) *error = *remembered;
  return !remembered;
#undef STEP_LOG
}

// Brings back only category and mode, under the same lock check and error rules as
// setConfiguration. Options travel with the category, so a difference in options alone causes no
// call: with equal categories, session options 1 and target options 5, the session keeps 1.
bool RTCAudioSession::resetConfigurationCategory(const RTCAudioSessionConfiguration& configuration,
                                                 bool /*active*/, RTCAudioSessionError* error) {
#define STEP_LOG(sev) CONFIG_LOG(sev, "resetConfigurationCategory:active:error:")
  if (error) *error = {};
  if (!checkLock(error)) return false;
  RTCAudioSessionConfiguration target;
  filterAudioSessionConfiguration(configuration, &target);
  std::optional<RTCAudioSessionError> remembered;
  RTCAudioSessionError e;
  if (category() != target.category) {
    if (!setCategory(target.category, target.categoryOptions, &e)) {
      STEP_LOG(LS_ERROR) << IosLogFormat("resetConfigurationCategory Failed to set category: %s",
                                         Text(e));
      remembered = e;
    } else {
      STEP_LOG(LS_INFO) << IosLogFormat("resetConfigurationCategory Set category to: %s",
                                        target.category.c_str());
    }
  }
  if (mode() != target.mode) {
    if (!setMode(target.mode, &e)) {
      STEP_LOG(LS_ERROR) << IosLogFormat("Failed to reset mode: %s", Text(e));
      remembered = e;
    } else {
      STEP_LOG(LS_INFO) << IosLogFormat("reset mode to: %s", target.mode.c_str());
    }
  }
  if (error && remembered) *error = *remembered;
  return !remembered;
#undef STEP_LOG
}

// DefaultToSpeaker is taken out of the category options whether `on` is true or false; the
// switching is done by the output port override at the end. That override is tried even when a
// restriction blocks the category part, and it alone decides the return value. A failed
// setCategory is only logged.
bool RTCAudioSession::enableSpeaker(bool on) {
#define STEP_LOG(sev) CONFIG_LOG(sev, "enableSpeaker:")
  STEP_LOG(LS_INFO) << IosLogFormat("enableSpeaker:%d", on ? 1 : 0);
  const int32_t restriction = audioSessionRestriction();
  if (restriction & (kKeepEverything | kKeepCategoryOptionsMode)) {
    STEP_LOG(LS_ERROR) << "Can not enableSpeaker configure session";
  } else {
    auto webrtc_config = RTCAudioSessionConfiguration::webRTCConfiguration();
    std::string new_category = category();
    uint64_t options = categoryOptions();
    // Live options are kept when the session is already in PlayAndRecord. In another category the
    // stored ones are the starting point: with 1 in the session and 5 stored, the work goes on
    // from 5.
    if (new_category != plat::kAudioSessionCategoryPlayAndRecord)
      options = webrtc_config->categoryOptions;
    options &= ~plat::kAudioSessionCategoryOptionDefaultToSpeaker;
    // This is the shared configuration object, so the change outlasts the call and reaches whoever
    // applies that configuration next. It is stored before setCategory runs, and a failure there
    // does not undo it.
    webrtc_config->categoryOptions = options;
    if (!(restriction & kKeepCategory)) new_category = webrtc_config->category;
    if (category() == new_category && categoryOptions() == options) {
      STEP_LOG(LS_INFO) << IosLogFormat("No need enableSpeaker set category to: %s, options :%ld",
                                        new_category.c_str(), static_cast<long>(options));
    } else {
      RTCAudioSessionError e;
      if (!setCategory(new_category, options, &e))
        STEP_LOG(LS_ERROR) << IosLogFormat("Can not enableSpeaker categoryOptions: %s", Text(e));
    }
  }
  RTCAudioSessionError e;
  // On iOS an override lasts only until the route changes, so it comes after the category step,
  // which can itself change the route.
  const bool result = overrideOutputAudioPort(
      on ? plat::kAudioSessionPortOverrideSpeaker : plat::kAudioSessionPortOverrideNone, &e);
  if (!result) STEP_LOG(LS_ERROR) << IosLogFormat("Failed to switchSpeaker: %s", Text(e));
  return result;
#undef STEP_LOG
}

// Unlike enableSpeaker, this sets or clears DefaultToSpeaker according to `on`, makes no port
// override, and gives up with false when a restriction protects the options.
bool RTCAudioSession::resetSpeaker(bool on) {
#define STEP_LOG(sev) CONFIG_LOG(sev, "resetSpeaker:")
  const int32_t restriction = audioSessionRestriction();
  if (restriction & (kKeepEverything | kKeepCategoryOptionsMode)) {
    STEP_LOG(LS_ERROR) << IosLogFormat("Can not enableSpeaker to: %d", on ? 1 : 0);
    STEP_LOG(LS_ERROR) << IosLogFormat("CurrentAudioSessionRestriction is: %d", restriction);
    return false;
  }
  auto webrtc_config = RTCAudioSessionConfiguration::webRTCConfiguration();
  std::string new_category = category();
  uint64_t options = categoryOptions();
  if (new_category != plat::kAudioSessionCategoryPlayAndRecord)
    options = webrtc_config->categoryOptions;
  if (on)
    options |= plat::kAudioSessionCategoryOptionDefaultToSpeaker;
  else
    options &= ~plat::kAudioSessionCategoryOptionDefaultToSpeaker;
  webrtc_config->categoryOptions = options;
  // With the category bit set, the current category is passed back to setCategory and only the
  // options can change.
  if (!(restriction & kKeepCategory)) new_category = webrtc_config->category;
  if (category() == new_category && categoryOptions() == options) {
    STEP_LOG(LS_INFO) << IosLogFormat("No need enableSpeaker set category to: %s, options :%ld",
                                      new_category.c_str(), static_cast<long>(options));
    return true;
  }
  STEP_LOG(LS_INFO) << IosLogFormat("enableSpeaker current category: %s, options :%ld mode:%s",
                                    category().c_str(), static_cast<long>(categoryOptions()),
                                    mode().c_str());
  STEP_LOG(LS_INFO) << IosLogFormat("enableSpeaker set category to: %s, options :%ld",
                                    new_category.c_str(), static_cast<long>(options));
  RTCAudioSessionError e;
  const bool result = setCategory(new_category, options, &e);
  if (!result) STEP_LOG(LS_ERROR) << IosLogFormat("Can not enableSpeaker to: %s", Text(e));
  return result;
#undef STEP_LOG
}

// Judged by the absence of the built-in receiver among the outputs. A route through headphones, or
// one with no outputs, therefore also gives true.
bool RTCAudioSession::isSpeakerEnabled() {
  bool enabled = true;
  for (const auto& port : currentRoute().outputs) {
    if (port.portType == plat::kAudioSessionPortBuiltInReceiver) {
      enabled = false;
      break;
    }
  }
  CONFIG_LOG(LS_INFO, "isSpeakerEnabled")
      << IosLogFormat("isSpeakerEnabled:%d defaultToSpeaker:%d", enabled ? 1 : 0,
                      (categoryOptions() & plat::kAudioSessionCategoryOptionDefaultToSpeaker) ? 1 : 0);
  return enabled;
}
