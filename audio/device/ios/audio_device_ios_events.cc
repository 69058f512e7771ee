// Session events: posted to the owner thread and handled there.
#include <cfloat>
#include <cmath>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/property_database.h"
#include "foundation/rtc_base/thread.h"
#include "foundation/rtc_base/time_utils.h"
#include "audio/device/audio_device_buffer.h"
#include "audio/device/ios/audio_device_ios.h"
#include "audio/device/ios/ios_log.h"
#include "audio/device/ios/rtc_audio_session.h"
#include "platform/dispatch/dispatch.h"

namespace webrtc {

#define LOGI() RTC_LOG(LS_INFO) << "AudioDeviceIOS::"

namespace {
rtc::PropertyDatabase* Db() { return rtc::PropertyDatabase::Instance(); }
}  // namespace

// ---- Entry points, any thread ----

void AudioDeviceIOS::OnInterruptionBegin() {
  LOGI() << "OnInterruptionBegin";
  // Handlers run on the owner thread, so a session callback from another thread changes no device
  // state itself. Without a thread the event is dropped.
  if (thread_) thread_->Post(RTC_FROM_HERE, this, kMessageInterruptionBegin);
}

void AudioDeviceIOS::OnInterruptionEnd() {
  LOGI() << "OnInterruptionEnd";
  if (!thread_) return;
  // With this property set, the end of the interruption is handled 1000 ms late. UpdateAudioUnit
  // clears it after a successful start, so later ends are handled at once unless it is set again.
  if (Db()->GetBool(true, "mic.bInterrupt", false)) {
    IOS_AUDIO_LOG(LS_INFO, "OnInterruptionEnd")
        << "Did not received Interruption ended notification, wait 1000ms. ";
    thread_->PostDelayed(RTC_FROM_HERE, 1000, this, kMessageInterruptionEnd);
  } else {
    thread_->Post(RTC_FROM_HERE, this, kMessageInterruptionEnd);
  }
}

void AudioDeviceIOS::OnValidRouteChange(int32_t route_type) {
  // The payload is allocated only when there is a thread to post to. OnMessage frees it after the
  // handler has run.
  if (thread_)
    thread_->Post(RTC_FROM_HERE, this, kMessageValidRouteChange,
                  new rtc::TypedMessageData<int>(route_type));
}

void AudioDeviceIOS::OnDeviceChange(int32_t route_type) {
  if (thread_)
    thread_->Post(RTC_FROM_HERE, this, kMessageDeviceChange,
                  new rtc::TypedMessageData<int>(route_type));
}

void AudioDeviceIOS::OnRouteConfigurationChange(int32_t route_type) {
  if (thread_)
    thread_->Post(RTC_FROM_HERE, this, kMessageRouteConfigurationChange,
                  new rtc::TypedMessageData<int>(route_type));
}

void AudioDeviceIOS::OnCanPlayOrRecordChange(bool can_play_or_record) {
  if (thread_)
    thread_->Post(RTC_FROM_HERE, this, kMessageCanPlayOrRecordChange,
                  new rtc::TypedMessageData<bool>(can_play_or_record));
}

void AudioDeviceIOS::OnChangedOutputVolume() {
  if (thread_) thread_->Post(RTC_FROM_HERE, this, kMessageOutputVolumeChange);
}

void AudioDeviceIOS::OnMediaServerReset() {
  if (thread_) thread_->Post(RTC_FROM_HERE, this, kMessageMediaServerReset);
}

// Runs the handler that belongs to the message and then frees the payload, so a handler must not
// keep a pointer to it.
void AudioDeviceIOS::OnMessage(rtc::Message* msg) {
  switch (msg->msg_id) {
    case kMessageInterruptionBegin:
      HandleInterruptionBegin();
      break;
    case kMessageInterruptionEnd:
      HandleInterruptionEnd();
      break;
    case kMessageValidRouteChange:
      // The cast is unchecked. The type has to match what the entry point posted: int for the
      // three route messages, bool for the play-or-record one.
      HandleValidRouteChange(static_cast<rtc::TypedMessageData<int>*>(msg->data)->data());
      break;
    case kMessageDeviceChange:
      HandleDeviceChange(static_cast<rtc::TypedMessageData<int>*>(msg->data)->data());
      break;
    case kMessageCanPlayOrRecordChange:
      HandleCanPlayOrRecordChange(static_cast<rtc::TypedMessageData<bool>*>(msg->data)->data());
      break;
    case kMessagePlayoutGlitchDetected:
      HandlePlayoutGlitchDetected();
      break;
    case kMessageOutputVolumeChange:
      HandleOutputVolumeChange();
      break;
    case kMessageRouteConfigurationChange:
      HandleRouteConfigurationChange(static_cast<rtc::TypedMessageData<int>*>(msg->data)->data());
      break;
    case kMessageMediaServerReset:
      HandleMediaServerReset();
      break;
    default:
      return;  // not ours: the payload is left alone
  }
  // Messages posted without a payload come here with null, which delete accepts. Clearing the
  // pointer keeps a second owner from freeing it again.
  delete msg->data;
  msg->data = nullptr;
}

// ---- Handlers, owner thread ----

void AudioDeviceIOS::HandleInterruptionBegin() {
  IOS_AUDIO_LOG(LS_INFO, "HandleInterruptionBegin") << IosLogFormat(
      "Interruption begin. IsInterrupted changed from %d to 1.", is_interrupted_ ? 1 : 0);
  // A unit in another state has nothing to stop.
  if (audio_unit_ && audio_unit_->GetState() == VoiceProcessingAudioUnit::kStarted) {
    IOS_AUDIO_LOG(LS_INFO, "HandleInterruptionBegin")
        << "Stopping the audio unit due to interruption begin.";
    if (!audio_unit_->Stop()) {
      IOS_AUDIO_LOG(LS_ERROR, "HandleInterruptionBegin")
          << "Failed to stop the audio unit for interruption begin.";
    }
  }
  // Set even when the stop failed. While it is true, unit updates, sample rate changes and glitch
  // reports are ignored; recording_ and playing_ keep their values.
  is_interrupted_ = true;
  PublishDeviceEvent(19, 0);
}

void AudioDeviceIOS::HandleInterruptionEnd() {
  IOS_AUDIO_LOG(LS_INFO, "HandleInterruptionEnd") << IosLogFormat(
      "Interruption ended. IsInterrupted changed from %d to 0. Updating audio unit state.",
      is_interrupted_ ? 1 : 0);
  // Must be cleared before the update, which returns at once during an interruption.
  is_interrupted_ = false;
  // Asks the session for the current answer, because a change that arrived during the interruption
  // was ignored.
  UpdateAudioUnit(RTCAudioSession::sharedInstance()->canPlayOrRecord());
  PublishDeviceEvent(20, 0);
}

void AudioDeviceIOS::HandleCanPlayOrRecordChange(bool can_play_or_record) {
  IOS_AUDIO_LOG(LS_INFO, "HandleCanPlayOrRecordChange")
      << IosLogFormat("Handling CanPlayOrRecord change to: %d", can_play_or_record ? 1 : 0);
  UpdateAudioUnit(can_play_or_record);
}

// Moves the unit one way or the other according to its state: towards started when audio is
// allowed and requested, towards uninitialized when it is not allowed. The switch does the work
// special to each state and sets two flags, and the shared start and teardown steps follow it.
void AudioDeviceIOS::UpdateAudioUnit(bool can_play_or_record) {
  const char* kFunc = "UpdateAudioUnit";
  IOS_AUDIO_LOG(LS_INFO, kFunc) << IosLogFormat(
      "Updating audio unit state. CanPlayOrRecord=%d IsInterrupted=%d", can_play_or_record ? 1 : 0,
      is_interrupted_ ? 1 : 0);
  if (is_interrupted_) {
    IOS_AUDIO_LOG(LS_INFO, kFunc) << "Ignoring audio unit update due to interruption.";
    return;
  }
  // A pending request is enough to go on, even before audio is initialized. That is how the first
  // start gets to the set-up below.
  if (!audio_is_initialized_ && !record_requested_ && !playout_requested_) {
    IOS_AUDIO_LOG(LS_INFO, kFunc) << "Ignoring audio unit update due to audio is not initialized.";
    return;
  }
  if (!audio_unit_) {
    IOS_AUDIO_LOG(LS_INFO, kFunc) << "Ignoring audio unit update due to instance not created.";
    return;
  }
  bool start = false;
  bool uninitialize = false;
  switch (audio_unit_->GetState()) {
    case VoiceProcessingAudioUnit::kInitRequired:
      IOS_AUDIO_LOG(LS_INFO, kFunc) << "VPAU state: InitRequired";
      return;
    // The full path: configure the session, size the buffers, initialize the unit and, if a
    // direction was requested, start it.
    case VoiceProcessingAudioUnit::kUninitialized: {
      IOS_AUDIO_LOG(LS_INFO, kFunc) << "VPAU state: Uninitialized";
      if (!can_play_or_record) return;
      const bool start_wanted = playout_requested_ || record_requested_;
      IOS_AUDIO_LOG(LS_INFO, kFunc) << "Initializing audio unit for UpdateAudioUnit";
      // A failed configuration is tolerated when the session is already active, since the unit can
      // then still be set up.
      if (!ConfigureAudioSession() && !RTCAudioSession::sharedInstance()->isActive()) return;
      // Comes before Initialize, which is given the record and playout parameters that belong to
      // these buffers.
      SetupAudioBuffersForActiveAudioSession();
      if (!audio_unit_->Initialize(record_parameters_.sample_rate, record_parameters_.channels,
                                   playout_parameters_.sample_rate,
                                   playout_parameters_.channels)) {
        IOS_AUDIO_LOG(LS_ERROR, kFunc) << "Failed to initialize audio unit.";
        return;
      }
      audio_is_initialized_ = true;
      // Without a request the unit stays initialized, ready for a later update to start it.
      if (!start_wanted) return;
      start = true;
      break;
    }
    case VoiceProcessingAudioUnit::kInitialized:
      IOS_AUDIO_LOG(LS_INFO, kFunc) << "VPAU state: Initialized";
      // Audio is no longer allowed, but nothing is running, so the unit can be torn down without a
      // stop.
      if (!can_play_or_record) {
        uninitialize = true;
      } else if (playout_requested_ || record_requested_) {
        start = true;
      } else {
        return;
      }
      break;
    case VoiceProcessingAudioUnit::kStarted:
      IOS_AUDIO_LOG(LS_INFO, kFunc) << "VPAU state: Started";
      // Already running and allowed to. The unit is not stopped here even if no direction is
      // requested any more.
      if (can_play_or_record) return;
      IOS_AUDIO_LOG(LS_INFO, kFunc) << "Stopping audio unit for UpdateAudioUnit";
      // If the stop fails, the return skips the teardown, so a unit that may still be running is
      // not uninitialized.
      if (!audio_unit_->Stop()) {
        IOS_AUDIO_LOG(LS_ERROR, kFunc) << "Failed to stop audio unit.";
        return;
      }
      uninitialize = true;
      break;
    default:
      return;
  }
  if (start) {
    IOS_AUDIO_LOG(LS_INFO, kFunc) << "Starting audio unit for UpdateAudioUnit";
    auto session = RTCAudioSession::sharedInstance();
    IOS_AUDIO_LOG(LS_INFO, kFunc) << "before: " << session->description();
    // Scene and session settings are applied before the start, so the unit starts under the final
    // configuration.
    UpdateAudioSessionScene(GetAudioSessionScene(record_enabled_));
    ResetAudioSessionConfiguration();
    IOS_AUDIO_LOG(LS_INFO, kFunc) << "after: " << session->description();
    // Start reports success as 0, while Stop and Initialize report it as true; mind this when
    // copying a check.
    if (audio_unit_->Start() != 0) {
      IOS_AUDIO_LOG(LS_ERROR, kFunc) << "Failed to start audio unit.";
      return;
    }
    Db()->SetBool(true, "mic.bInterrupt", false);
    // Raised after the unit has started, and just for the requested directions. Until then the
    // record callback drops its data and the playout callback gives silence.
    if (record_requested_) recording_ = 1;
    if (playout_requested_) playing_ = 1;
  }
  if (uninitialize) {
    IOS_AUDIO_LOG(LS_INFO, kFunc) << "Uninitializing audio unit for UpdateAudioUnit";
    // The unit is released first, while the session it was set up under is still configured.
    audio_unit_->Uninitialize();
    UnconfigureAudioSession();
  }
}

void AudioDeviceIOS::HandleValidRouteChange(int32_t route_type) {
  // The published time covers the port update and the sample rate handling, including a restart of
  // the unit if one is needed.
  const int64_t start = rtc::TimeMillis();
  UpdateAudioSessionPortInfo();
  auto session = RTCAudioSession::sharedInstance();
  IOS_AUDIO_LOG(LS_INFO, "HandleValidRouteChange") << session->description();
  // A new route can bring another hardware rate. If rate and buffer size are unchanged, a unit
  // that is already set up is left running.
  HandleSampleRateChange(static_cast<float>(session->sampleRate()));
  // The first route change after creation sends no device event, but the listener below may still
  // hear of it.
  if (is_first_route_change_) {
    is_first_route_change_ = false;
  } else {
    PublishDeviceEvent(16, rtc::TimeMillis() - start);
  }
  // last_route_type_ is shared by the three route handlers, so a route reported by more than one
  // of them reaches the listener once. If a valid route change with type 2 is followed by a device
  // change with type 2, the second is silent.
  if (route_type != last_route_type_ && event_listener()) {
    event_listener()->OnAudioDeviceChanged(route_type);
    event_listener()->IOSAudioRouteChangeCallback(route_type);
  }
  // Stored even when there is no listener, so one that is added later is not told of this route
  // until it changes.
  last_route_type_ = route_type;
}

void AudioDeviceIOS::HandleDeviceChange(int32_t route_type) {
  const int64_t start = rtc::TimeMillis();
  UpdateAudioSessionPortInfo();
  auto session = RTCAudioSession::sharedInstance();
  IOS_AUDIO_LOG(LS_INFO, "HandleDeviceChange") << session->description();
  HandleSampleRateChange(static_cast<float>(session->sampleRate()));
  // Taken once, before the resets below, so both events carry the same time.
  const int64_t cost = rtc::TimeMillis() - start;
  PublishDeviceEvent(16, cost);
  PublishDeviceEvent(15, cost);
  // Recording is reset on each device change that finds such a headset, and once more on the first
  // change without it. The flag remembers that last step, so changes between other devices cause
  // no reset.
  if (IsHighQualityWiredHeadset()) {
    headset_high_quality_ = true;
    ResetRecording();
  } else if (headset_high_quality_) {
    headset_high_quality_ = false;
    ResetRecording();
  }
  if (route_type != last_route_type_ && event_listener()) {
    event_listener()->OnAudioDeviceChanged(route_type);
    event_listener()->IOSAudioRouteChangeCallback(route_type);
  }
  last_route_type_ = route_type;
}

void AudioDeviceIOS::HandleRouteConfigurationChange(int32_t route_type) {
  IOS_AUDIO_LOG(LS_INFO, "HandleRouteConfigurationChange") << "Route Configuration change detected.";
  // Lighter than the other two route handlers: ports and sample rate are not looked at, and the
  // unit is not touched.
  UpdateSpeakerStats();
  if (route_type != last_route_type_ && event_listener()) {
    event_listener()->OnAudioDeviceChanged(route_type);
    event_listener()->IOSAudioRouteChangeCallback(route_type);
  }
  last_route_type_ = route_type;
}

void AudioDeviceIOS::HandleMediaServerReset() {
  IOS_AUDIO_LOG(LS_INFO, "HandleMediaServerReset") << "Media Server reset detected.";
  // One reset at most: with both directions running, the recording one is called, and an idle
  // device does nothing.
  if (recording_) {
    ResetRecording();
  } else if (playing_) {
    ResetPlayout();
  }
}

void AudioDeviceIOS::HandleOutputVolumeChange() {
  IOS_AUDIO_LOG(LS_INFO, "HandleOutputVolumeChange") << "Output volume change detected.";
  // Starts the 2000 ms window in which HandlePlayoutGlitchDetected ignores gaps.
  last_output_volume_change_time_ = rtc::TimeMillis();
  UpdateMediaVolume();
}

void AudioDeviceIOS::HandlePlayoutGlitchDetected() {
  if (is_interrupted_) {
    IOS_AUDIO_LOG(LS_INFO, "HandlePlayoutGlitchDetected")
        << "Ignoring audio glitch due to interruption.";
    return;
  }
  const int64_t last_change = last_output_volume_change_time_;
  // The test for above 0 keeps the window closed until a change has been seen. After a change at
  // 10000, a glitch handled at 11500 is ignored and one at 12500 counts.
  if (last_change > 0 && rtc::TimeMillis() - last_change < 2000) {
    IOS_AUDIO_LOG(LS_INFO, "HandlePlayoutGlitchDetected")
        << "Ignoring audio glitch due to recent output volume change.";
    return;
  }
  ++num_detected_playout_glitches_;
  // A copy for the block on the main queue, which then reads no member from another thread and
  // does not depend on the device's lifetime.
  const int64_t count = num_detected_playout_glitches_;
  IOS_AUDIO_LOG(LS_INFO, "HandlePlayoutGlitchDetected")
      << IosLogFormat("Number of detected playout glitches: %lld", static_cast<long long>(count));
  plat::DispatchQueue::Main()->Async(
      [count] { RTCAudioSession::sharedInstance()->notifyDidDetectPlayoutGlitch(count); });
}

// Brings the buffers and the unit in line with the session after a possible rate change. The
// argument appears only in the log; the rate that counts is read from the session further down.
// The order is stop, uninitialize, new buffers, initialize, start.
void AudioDeviceIOS::HandleSampleRateChange(float sample_rate) {
  const char* kFunc = "HandleSampleRateChange";
  IOS_AUDIO_LOG(LS_INFO, kFunc) << IosLogFormat("Handling sample rate change to %f.",
                                                static_cast<double>(sample_rate));
  if (is_interrupted_) {
    IOS_AUDIO_LOG(LS_INFO, kFunc) << IosLogFormat(
        "Ignoring sample rate change to %f due to interruption.", static_cast<double>(sample_rate));
    return;
  }
  // There is no initialized unit to adjust. If a direction is requested, the normal update takes
  // over and sets the unit up with the current rate.
  if (!audio_unit_ || audio_unit_->GetState() == VoiceProcessingAudioUnit::kInitRequired ||
      audio_unit_->GetState() == VoiceProcessingAudioUnit::kUninitialized) {
    if (playout_requested_ || record_requested_) UpdateAudioUnit(true);
    return;
  }
  UpdateSpeakerStats();
  // Applied before the rate is read, because the new settings can change what the session reports.
  ResetAudioSessionConfiguration();
  auto session = RTCAudioSession::sharedInstance();
  const double session_rate = session->sampleRate();
  // Adding 0.5 rounds to the nearest frame. A product of 959.99 for 48000 Hz and 20 ms would
  // otherwise be cut to 959 and look like a change.
  const size_t session_frames =
      static_cast<size_t>(session_rate * session->IOBufferDuration() + 0.5);
  IOS_AUDIO_LOG(LS_INFO, kFunc) << IosLogFormat(
      "Handling playout sample rate change to: %f\n  Session sample rate: %f frames_per_buffer: "
      "%lu\n  ADM sample rate: %f frames_per_buffer: %lu",
      static_cast<double>(sample_rate), session_rate, static_cast<unsigned long>(session_frames),
      static_cast<double>(playout_parameters_.sample_rate),
      static_cast<unsigned long>(playout_parameters_.frames_per_buffer));
  // Both have to match. An equal rate with 480 frames instead of 960 still needs other buffers.
  if (playout_parameters_.frames_per_buffer == session_frames &&
      std::fabs(playout_parameters_.sample_rate - session_rate) <= DBL_EPSILON) {
    IOS_AUDIO_LOG(LS_INFO, kFunc) << "Ignoring sample rate change since audio parameters are intact.";
    return;
  }
  IOS_AUDIO_LOG(LS_INFO, kFunc) << "Stopping and uninitializing audio unit to adjust buffers.";
  bool restart = false;
  if (audio_unit_->GetState() == VoiceProcessingAudioUnit::kStarted) {
    if (!audio_unit_->Stop()) {
      // The callbacks may still run: keep the buffers they use.
      IOS_AUDIO_LOG(LS_ERROR, kFunc) << "Failed to stop the audio unit; buffers kept.";
      return;
    }
    // Remembers that the unit was running, so one that was merely initialized is not started at
    // the end.
    restart = true;
  }
  if (audio_unit_->GetState() == VoiceProcessingAudioUnit::kInitialized) {
    audio_unit_->Uninitialize();
  }
  // Relies on the order of the state values: anything above initialized counts as running, and
  // then the buffers must not be replaced.
  if (audio_unit_->GetState() > VoiceProcessingAudioUnit::kInitialized) {
    IOS_AUDIO_LOG(LS_ERROR, kFunc) << "Audio unit still running; buffers kept.";
    return;
  }
  // From here the unit is down, so no callback is using the old buffers.
  SetupAudioBuffersForActiveAudioSession();
  // Just a warning. Initialize below uses the device's own parameters, even when they differ from
  // the session rate.
  if (std::fabs(playout_parameters_.sample_rate - session_rate) > DBL_EPSILON) {
    IOS_AUDIO_LOG(LS_WARNING, kFunc)
        << IosLogFormat("Sample rate is tampered! before: %f, after: %f", session_rate,
                        static_cast<double>(playout_parameters_.sample_rate));
  }
  if (!audio_unit_->Initialize(record_parameters_.sample_rate, record_parameters_.channels,
                               playout_parameters_.sample_rate, playout_parameters_.channels)) {
    IOS_AUDIO_LOG(LS_ERROR, kFunc)
        << IosLogFormat("Failed to initialize the audio unit with sample rate: %f",
                        static_cast<double>(playout_parameters_.sample_rate));
    return;
  }
  // The recording and playing flags were left alone throughout, so after the restart the callbacks
  // carry on with the same directions.
  if (restart && audio_unit_->Start() != 0) {
    IOS_AUDIO_LOG(LS_ERROR, kFunc)
        << IosLogFormat("Failed to start audio unit with sample rate: %f",
                        static_cast<double>(playout_parameters_.sample_rate));
    return;
  }
  IOS_AUDIO_LOG(LS_INFO, kFunc) << "Successfully handled sample rate change.";
}

void AudioDeviceIOS::UpdateAudioSessionPortInfo() {
  // Maps a port type to a number for each direction. A value of -1 means the port has no class in
  // that direction and its row is skipped there.
  static const struct {
    const char* type;
    int in_class;
    int out_class;
  } kPorts[] = {
      {plat::kAudioSessionPortBuiltInMic, 0, -1},
      {plat::kAudioSessionPortBluetoothA2DP, 1, 1},
      {plat::kAudioSessionPortBluetoothLE, 1, 1},
      {plat::kAudioSessionPortBluetoothHFP, 1, 1},
      {plat::kAudioSessionPortUSBAudio, 2, 2},
      {plat::kAudioSessionPortHeadsetMic, 3, -1},
      {plat::kAudioSessionPortHeadphones, -1, 3},
      {plat::kAudioSessionPortBuiltInReceiver, -1, 4},
      {plat::kAudioSessionPortBuiltInSpeaker, -1, 5},
  };
  const auto route = RTCAudioSession::sharedInstance()->currentRoute();
  // Goes through all ports of one direction and leaves one class and one name. With several ports,
  // the name comes from the last, and the class from the last one the table knows. If none is
  // known, the class stays 0, which for inputs is also the value of the built-in microphone.
  auto walk = [&](const std::vector<plat::AudioSessionPortDescription>& ports, bool input,
                  int* port_class, std::string* name) {
    *port_class = 0;
    name->clear();
    for (const auto& port : ports) {
      *name = port.portName;
      for (const auto& row : kPorts) {
        const int c = input ? row.in_class : row.out_class;
        if (c >= 0 && port.portType == row.type) *port_class = c;
      }
      IOS_AUDIO_LOG(LS_INFO, "UpdateAudioSessionPortInfo") << IosLogFormat(
          input ? "CurrentPort type:%d , %s, %s, isMicrophone: 1"
                : "CurrentPort type:%d, %s, %s, isMicrophone: 0",
          *port_class, port.portType.c_str(), port.portName.c_str());
    }
  };
  // Left unset because walk assigns both before anything else, even for an empty port list.
  int in_class, out_class;
  std::string in_name, out_name;
  walk(route.inputs, true, &in_class, &in_name);
  walk(route.outputs, false, &out_class, &out_name);
  // Written on each call, also for an empty route, so values from a device that was unplugged do
  // not stay behind.
  Db()->SetInt(true, "mic.iPortType", in_class);
  Db()->SetString(true, "mic.sPortName", in_name);
  Db()->SetInt(true, "speaker.iPortType", out_class);
  Db()->SetString(true, "speaker.sPortName", out_name);
}

}  // namespace webrtc
