/*
 * Holds the device settings as plain values with defaults, so a default-constructed record is
 * fully initialised: every switch is off and the three sample rates are 16000. The struct checks
 * nothing and owns no resources.
 */
#pragma once
// Configuration record of the audio device module.
#include <cstdint>
#include <string>

namespace webrtc {

struct AudioDeviceConfig {
  bool enable_voip_mode = false;
  bool is_interactive_mode = false;
  bool is_specified_device = false;
  int32_t audio_mode = 3;
  int32_t audio_source = 7;
  int32_t stream_type = 0;
  // Flag and value are independent fields: writing audio_sample_rate does not raise this flag, so
  // code that sets one has to set the other itself.
  bool manual_config_sample_rate = false;
  int32_t audio_sample_rate = 16000;
  bool manual_config_audio_api_type = false;
  int32_t audio_api_type = 1;
  bool manual_config_aec = false;
  bool use_hardware_aec = false;
  bool enable_stereo_capture = false;
  bool enable_stereo_render = false;
  bool use_external_audio_recorder = false;
  int32_t external_audio_record_samplerate = 16000;
  int32_t external_audio_record_channels = 1;
  bool use_external_audio_player = false;
  int32_t external_audio_play_samplerate = 16000;
  int32_t external_audio_play_channels = 1;
  bool enable_media_player_mode = false;
  bool enable_hardware_earback = false;
  bool enable_high_quality_with_wired_headset = false;
  bool enable_volume_calibration = false;
  int32_t min_volume_threshold = 0;
  bool enable_abnormal_reset = false;

  // "[AudioDeviceConfig]::[ , enable_voip_mode: 0, ... ]"; the two AEC
  // fields are left out.
  std::string ToString() const;
};

}  // namespace webrtc
