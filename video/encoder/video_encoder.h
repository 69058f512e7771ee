/*
 * Declares the contract between code that drives a video encoder and the encoders behind it. A
 * factory makes an encoder from a format, InitEncode gives it its settings, Encode takes pictures,
 * and the registered callback receives encoded frames and events. Options go both ways through
 * SetOption and GetOption, with subclasses where one number isn't enough. An event's type number
 * tells the receiver which subclass it holds.
 */
#pragma once
// The encoder interface: what to create, how to configure it, options and
// events that travel through it, the completion callback and factories.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/media/video_frame.h"

namespace avbase {

// The plugin numbers codecs differently: its config says 0 for H.264 and 1 for HEVC, its packets
// say 1 and 2, so the value has to be converted at each crossing.
enum VideoCodecType : uint32_t { kVideoCodecH264 = 3, kVideoCodecH265 = 4 };

struct VideoCodecInfo {
  uint32_t codec_type = 0;
  uint32_t h264_profile = 0;
  uint32_t info_reserved1 = 0;
  uint32_t info_reserved2 = 1;
  uint8_t temporal_layers = 1;
  // A lower QP means finer quantisation and more bits, so min_qp bounds the spending and max_qp
  // the loss of quality.
  uint32_t min_qp = 15;
  uint32_t max_qp = 45;
  uint8_t info_flag = 1;
  uint32_t h265_profile = 0;
  uint32_t info_reserved3 = 0;
  uint8_t info_reserved4 = 0;
};

// Assigning a format to VideoCodecSettings::codec keeps just the VideoCodecInfo part. The
// preference and the params therefore reach an encoder through the factory call and not through
// InitEncode.
struct VideoEncoderFormat : VideoCodecInfo {
  uint32_t prefer_hardware = 0;
  std::map<std::string, std::string> params;
};

struct VideoCodecSettings {
  // Sixteen bits hold sizes up to 65535; the plugin narrows its 32-bit config values to them.
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t start_bitrate_kbps = 0;
  uint32_t max_bitrate_kbps = 0;
  uint32_t reserved_bitrate_kbps = 0;
  uint16_t max_framerate = 0;
  // The plugin gives the interval here, in whole seconds, and leaves the millisecond field at 0.
  uint32_t key_frame_interval_s = 0;
  uint8_t periodic_key_frames = 0;
  uint32_t key_frame_interval_ms = 0;
  uint8_t reserved_byte1 = 0;
  uint8_t b_frames = 0;
  uint8_t reserved_byte2 = 0;
  uint8_t profile_hint = 0;
  uint32_t content_mode = 0;
  uint8_t settings_flag = 1;
  uint8_t background_switch_to_software = 0;
  VideoCodecInfo codec;
};

// GetOption answers in place: the caller passes an object with the id set, and a return of 0 means
// that its fields now hold the answer. On any other return the fields say nothing about the
// encoder.
class VideoEncoderOptionBase {
 public:
  VideoEncoderOptionBase() = default;
  VideoEncoderOptionBase(uint32_t id, int64_t value) : id(id), value(value) {}
  virtual ~VideoEncoderOptionBase() = default;
  uint32_t id = 0;
  int64_t value = 0;
  std::string text;
};

// The id tells which object stands behind the base pointer: 100 and 102 have subclasses whose
// constructors set it, while the plugin sends 4, 6 and 200 as the plain base with the number in
// value.
enum VideoEncoderOptionId : uint32_t {
  kOptionHardwareOnly = 3,
  kOptionIsHardware = 4,
  kOptionName = 5,
  kOptionWidthAlignment = 6,
  kOptionSoftwareSwitches = 100,
  kOptionMinSize = 102,
  kOptionWantedImplementation = 200,
};

// Option 102: the smallest picture an encoder takes (longer side, shorter
// side): set on the hardware encoder for mode 0, read from either (0 when
// it knows none).
class VideoEncoderMinSizeOption : public VideoEncoderOptionBase {
 public:
  VideoEncoderMinSizeOption() { id = kOptionMinSize; }
  int32_t min_size[4] = {0, 0, 0, 0};  // longer side, shorter side, two kept values
};

// Option 100: the software encoder's switches, in their order. The defaults
// are the encoder's own.
struct SoftwareEncoderSwitches {
  uint8_t b_op_screen_two_slices_ = 1;
  uint8_t b_op_screen_low_min_qp_ = 0;
  uint8_t b_op_non_stand_rcc_ = 0;
  uint8_t b_op_non_stand_scc_ = 0;
  uint8_t b_op_scene_change_t0_ = 0;
  uint8_t b_op_constant_sps_pps_id_ = 0;
  int32_t i_op_preset_table_ = 0;
  int32_t i_op_ltr_mode_ = 0;
  int32_t i_op_camera_min_qp_15_ = 0;
  uint8_t b_op_camera_min_qp_8_ = 0;
  uint8_t b_op_camera_max_qp_45_ = 0;
  uint8_t b_op_screen_max_qp_45_ = 0;
  int32_t i_op_camera_max_qp_index_ = 0;
  uint8_t b_op_camera_fast_converge_ = 0;
  uint8_t i_op_default_preset_plus_one_ = 0;
  uint8_t b_op_cabac_by_resolution_ = 0;
  uint8_t b_op_raise_temporal_layers_ = 0;
  uint8_t b_op_screen_temporal_by_fps_ = 0;
  uint8_t b_op_large_picture_ = 0;
  uint8_t b_op_key_frame_qp_limit_ = 0;
  int32_t i_op_reserved_ms_a_ = 1000;
  int32_t i_op_min_qplimit_interval_ = 1000;
  int32_t i_op_reserved_ms_b_ = 500;
  uint8_t op_reserved_bytes_[6] = {0, 0, 0, 0, 0, 0};
  uint8_t b_op_extra_param_flag_ = 0;
  uint8_t b_op_calc_psnr_ = 0;
  uint8_t b_op_disable_svc_ = 0;
};

class VideoEncoderSoftwareSwitchesOption : public VideoEncoderOptionBase {
 public:
  VideoEncoderSoftwareSwitchesOption() { id = kOptionSoftwareSwitches; }
  SoftwareEncoderSwitches switches;
};

// The plugin's callback picks a static_cast by this number, so a subclass must hand its own value
// to the base constructor; with another one the cast would be undefined behaviour.
enum VideoEncoderEventType : uint32_t {
  kEventCreate = 0,
  kEventSurfaceWindow = 1,
  kEventDestroy = 2,
  kEventReconfigure = 3,
  kEventError = 4,
  kEventFirstFrame = 5,
  kEventImpSwitch = 6,
};

class VideoEncoderEventBase {
 public:
  explicit VideoEncoderEventBase(uint32_t type) : type(type) {}
  virtual ~VideoEncoderEventBase() = default;
  // The line the encoder plugin logs for the event; empty for type 5.
  virtual std::string ToString() const { return std::string(); }
  uint32_t type;
};

class VideoEncoderEventCreate : public VideoEncoderEventBase {
 public:
  VideoEncoderEventCreate() : VideoEncoderEventBase(kEventCreate) {}
  std::string ToString() const override;
  std::string imp_name;
  std::string specific_imp_name;
  int32_t result = 0;
  int32_t cost_ms = 0;
  int32_t width = 0;
  int32_t height = 0;
};

class VideoEncoderAndroidSurfaceWindowUpdate : public VideoEncoderEventBase {
 public:
  VideoEncoderAndroidSurfaceWindowUpdate() : VideoEncoderEventBase(kEventSurfaceWindow) {}
  std::string ToString() const override;
  // A bare address that the event doesn't own; the plugin passes it on to the renderer as an
  // integer.
  void* surface_window = nullptr;
};

class VideoEncoderEventDestroy : public VideoEncoderEventBase {
 public:
  VideoEncoderEventDestroy() : VideoEncoderEventBase(kEventDestroy) {}
  std::string ToString() const override;
  std::string imp_name;
  int32_t result = 0;
  int32_t cost_ms = 0;
};

// The plugin takes the new size as the running one and marks the next key frame or parameter-set
// packet as changed.
class VideoEncoderEventReconfigure : public VideoEncoderEventBase {
 public:
  VideoEncoderEventReconfigure() : VideoEncoderEventBase(kEventReconfigure) {}
  std::string ToString() const override;
  std::string imp_name;
  int32_t reason = 0;
  int32_t old_width = 0;
  int32_t old_height = 0;
  int32_t new_width = 0;
  int32_t new_height = 0;
  int32_t result = 0;
  int32_t cost_ms = 0;
};

class VideoEncoderEventError : public VideoEncoderEventBase {
 public:
  VideoEncoderEventError() : VideoEncoderEventBase(kEventError) {}
  std::string ToString() const override;
  std::string imp_name;
  int32_t major_error_code = 0;
  int32_t minor_error_code = 0;
  uint32_t ssrc = 0;
  std::string label;
  int32_t direction = 0;
};

class VideoEncodingFirstFrame : public VideoEncoderEventBase {
 public:
  VideoEncodingFirstFrame() : VideoEncoderEventBase(kEventFirstFrame) {}
  std::string imp_name;
  std::string extra1;
  std::string extra2;
  uint16_t submitted_frames = 0;
  int32_t create_cost_ms = 0;
  int32_t first_frame_cost_ms = 0;
  int32_t width = 0;
  int32_t height = 0;
};

class VideoEncoderEventImpSwitch : public VideoEncoderEventBase {
 public:
  VideoEncoderEventImpSwitch() : VideoEncoderEventBase(kEventImpSwitch) {}
  std::string ToString() const override;
  int32_t direction = 0;  // 0 towards hardware, 1 towards software
  bool cached_hardware_encoder = false;
  bool is_fallback = false;
  int32_t result = 0;
  int32_t cost_ms = 0;
};

class VideoEncoderCallback {
 public:
  virtual ~VideoEncoderCallback() = default;
  virtual int OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) = 0;
  virtual void OnEvent(std::shared_ptr<VideoEncoderEventBase> event) = 0;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // mode 0: the generic encoder requests key frames; 1: the encoder keeps the
  // interval itself; 2: as 1 with encoder-specific differences.
  virtual int InitEncode(const VideoCodecSettings* settings, int mode) = 0;
  virtual int Release() = 0;
  // The encoder gets a bare pointer and no ownership, so the callback must live until Release has
  // returned; the plugin tears its stack down in that order.
  virtual int RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) = 0;
  // frame_type 1 asks for a key frame, 2 for a delta frame.
  virtual int Encode(std::shared_ptr<VideoFrame> frame, int frame_type) = 0;
  virtual int Flush() = 0;
  virtual std::vector<int> GetSupportedBufferTypes() = 0;
  // Bits per second here, while the settings count in kbps: 1500 kbps are passed as 1500000.
  virtual int SetRates(uint32_t bitrate_bps, uint32_t frame_rate) = 0;
  virtual int SetOption(std::shared_ptr<VideoEncoderOptionBase> option) = 0;
  virtual int GetOption(std::shared_ptr<VideoEncoderOptionBase> option) = 0;
};

class VideoEncoderFactory {
 public:
  virtual ~VideoEncoderFactory() = default;
  // Owned by the caller; null for an unsupported codec.
  virtual VideoEncoder* CreateVideoEncoder(const VideoEncoderFormat& format) = 0;
  // The list is returned by reference, so the factory has to keep it for as long as a caller reads
  // it.
  virtual const std::vector<VideoEncoderFormat>& GetSupportedFormats() = 0;
  // The counterpart of CreateVideoEncoder: a factory whose encoders aren't made with plain new
  // overrides this.
  virtual void DestroyVideoEncoder(VideoEncoder* encoder) { delete encoder; }
};

// A supported format: the default codec info with `codec_type`.
VideoEncoderFormat MakeSupportedFormat(uint32_t codec_type);

}  // namespace avbase
