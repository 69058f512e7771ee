/*
 * Turns encoder events into the one-line texts that go to the log, and builds the default
 * description of a supported codec. The formatters read the fields of their own event and change
 * nothing, so an event can be formatted more than once. Codes, sizes and costs are written as
 * plain numbers.
 */
#include "video/encoder/video_encoder.h"

#include <sstream>

namespace avbase {

std::string VideoEncoderEventCreate::ToString() const {
  std::ostringstream os;
  os << "encoder_create: imp_name:" << imp_name << ", specific_imp_name:" << specific_imp_name
     << ", result:" << result << ", cost_ms:" << cost_ms << ", width:" << width
     << ", height:" << height;
  return os.str();
}

std::string VideoEncoderAndroidSurfaceWindowUpdate::ToString() const {
  std::ostringstream os;
  // A void pointer streams as an address, so the line tells windows apart without touching what
  // the pointer refers to.
  os << "encoder_surface_window:" << surface_window;
  return os.str();
}

std::string VideoEncoderEventDestroy::ToString() const {
  std::ostringstream os;
  os << "encoder_destroy: imp_name:" << imp_name << ", result:" << result
     << ", cost_ms:" << cost_ms;
  return os.str();
}

std::string VideoEncoderEventReconfigure::ToString() const {
  std::ostringstream os;
  os << "encoder_reconfigure: imp_name:" << imp_name << ", result:" << result
     << ", cost_ms:" << cost_ms << ", reason:" << reason << ", old_width:" << old_width
     << ", old_height" << old_height << ", new_width:" << new_width
     << ", new_height:" << new_height;
  return os.str();
}

std::string VideoEncoderEventError::ToString() const {
  std::ostringstream os;
  os << "encoder_error: imp_name:" << imp_name << " label:" << label << " ssrc:" << ssrc
     << " direction:" << direction << ", major_error_code:" << major_error_code
     << ", minor_error_code:" << minor_error_code;
  return os.str();
}

std::string VideoEncoderEventImpSwitch::ToString() const {
  std::ostringstream os;
  os << "encoder_imp_switch: direction:" << direction << ", result:" << result
     << ", is_fallback:" << (is_fallback ? 1 : 0)
     << ", cached_hardware_encoder:" << (cached_hardware_encoder ? 1 : 0)
     << ", cost_ms:" << cost_ms;
  return os.str();
}

// Apart from codec_type the defaults stand: both profiles 0, one temporal layer, QP from 15 to 45,
// no hardware preference and no params.
VideoEncoderFormat MakeSupportedFormat(uint32_t codec_type) {
  VideoEncoderFormat format;
  format.codec_type = codec_type;
  return format;
}

}  // namespace avbase
