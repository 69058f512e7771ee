/*
 * Turns the configuration record into one line of text, built in a string stream from name and
 * value pairs in the struct's declaration order. A small lambda writes every pair, so the format
 * is set in one place. The list is kept by hand: a field added to the struct shows up in the text
 * only after a call is added here.
 */
#include "audio/device/audio_device_config.h"

#include <sstream>

namespace webrtc {

std::string AudioDeviceConfig::ToString() const {
  std::ostringstream ss;
  ss << "[AudioDeviceConfig]::[ ";
  // The int64_t parameter lets bools and int32_t values share one path: true prints as 1, and a
  // negative number keeps its sign. With audio_mode at 3 the call appends ", audio_mode: 3".
  auto field = [&ss](const char* name, int64_t value) { ss << ", " << name << ": " << value; };
  field("enable_voip_mode", enable_voip_mode);
  field("is_interactive_mode", is_interactive_mode);
  field("is_specified_device", is_specified_device);
  field("audio_mode", audio_mode);
  field("audio_source", audio_source);
  field("stream_type", stream_type);
  field("manual_config_sample_rate", manual_config_sample_rate);
  field("audio_sample_rate", audio_sample_rate);
  field("manual_config_audio_api_type", manual_config_audio_api_type);
  field("audio_api_type", audio_api_type);
  field("enable_stereo_capture", enable_stereo_capture);
  field("enable_stereo_render", enable_stereo_render);
  field("use_external_audio_recorder", use_external_audio_recorder);
  field("external_audio_record_samplerate", external_audio_record_samplerate);
  field("external_audio_record_channels", external_audio_record_channels);
  field("use_external_audio_player", use_external_audio_player);
  field("external_audio_play_samplerate", external_audio_play_samplerate);
  field("external_audio_play_channels", external_audio_play_channels);
  field("enable_media_player_mode", enable_media_player_mode);
  field("enable_hardware_earback", enable_hardware_earback);
  field("enable_high_quality_with_wired_headset", enable_high_quality_with_wired_headset);
  field("enable_volume_calibration", enable_volume_calibration);
  field("min_volume_threshold", min_volume_threshold);
  field("enable_abnormal_reset", enable_abnormal_reset);
  ss << " ]";
  return ss.str();
}

}  // namespace webrtc
