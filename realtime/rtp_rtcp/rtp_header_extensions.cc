/*
 * Serialises header-extension values into spans the caller has already sized, and reads the
 * picture-id element back. A writer first compares the span with the size of its extension and
 * returns false, leaving the bytes alone, when they differ. That fits SetExtension in the packet
 * class, which asks ValueSize, allocates that many bytes and passes the view to Write. The picture
 * id has two lengths, so its ValueSize, Write and Parse derive the length from the QoS mode and
 * must be given the same one.
 */
#include "realtime/rtp_rtcp/rtp_header_extensions.h"

#include <cstring>

#include "foundation/rtc_base/logging.h"
#include "realtime/qos/qos_config.h"

namespace webrtc_qos {
namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

constexpr size_t kPictureIdSizeDefaultMode = 8;
constexpr size_t kPictureIdSizeOtherMode = 6;

size_t PictureIdSize(uint32_t qos_mode) {
  return IsDefaultQosMode(static_cast<int32_t>(qos_mode)) ? kPictureIdSizeDefaultMode
                                                          : kPictureIdSizeOtherMode;
}

void LogPictureId(const char* what, const RtpPictureId& v) {
  RTC_LOG(LS_VERBOSE) << "<ZIDU> " << what << " tid " << int{v.tid} << " refpicid_delta "
                      << int{v.refpicid_delta} << " picid " << v.picid << " real_sn "
                      << v.real_sn << " non_stand_scc " << int{v.non_stand_scc}
                      << " non_stand_rcc " << int{v.non_stand_rcc};
}

}  // namespace

bool TransmissionOffset::Write(std::span<uint8_t> data, int32_t value) {
  if (data.size() != kValueSizeBytes) return false;
  // Keeps the low bits of the two's-complement value, so a negative offset wraps within 24 bits:
  // -2 is stored as FF FF FE.
  Put24(data.data(), static_cast<uint32_t>(value) & 0x00FFFFFF);
  return true;
}

bool AudioLevel::Write(std::span<uint8_t> data, bool voice_activity, uint8_t level) {
  if (data.size() != kValueSizeBytes) return false;
  // The mask keeps a large level out of the flag bit: true with 5 gives 0x85, false with 200 gives
  // 0x48.
  data[0] = static_cast<uint8_t>((voice_activity ? 0x80 : 0x00) | (level & 0x7F));
  return true;
}

bool AbsoluteSendTime::Write(std::span<uint8_t> data, uint32_t time_24bits) {
  if (data.size() != kValueSizeBytes) return false;
  Put24(data.data(), time_24bits & 0x00FFFFFF);
  return true;
}

bool VideoOrientation::Write(std::span<uint8_t> data, int rotation_degrees) {
  if (data.size() != kValueSizeBytes) return false;
  uint8_t v = 0;
  switch (rotation_degrees) {
    case 90: v = 1; break;
    case 180: v = 2; break;
    case 270: v = 3; break;
    // Angles such as 360 or -90 are not normalised; they are written as 0 and the call still
    // succeeds.
    default: v = 0; break;
  }
  data[0] = v;
  return true;
}

bool TransportSequenceNumber::Write(std::span<uint8_t> data, uint16_t sequence_number) {
  if (data.size() != kValueSizeBytes) return false;
  Put16(data.data(), sequence_number);
  return true;
}

bool PlayoutDelayLimits::Write(std::span<uint8_t> data, int min_ms, int max_ms) {
  if (data.size() != kValueSizeBytes) return false;
  // Out-of-range delays would spill into the other field; clamp them.
  auto field = [](int ms) -> uint32_t {
    if (ms < 0) ms = 0;
    if (ms > kMaxMs) ms = kMaxMs;
    // Whole 10 ms steps, rounded down: 55 ms becomes 5. The largest result, 4095, just fills 12
    // bits.
    return static_cast<uint32_t>(ms / 10);
  };
  // With 100 and 400 ms the fields are 10 and 40, giving the bytes 00 A0 28.
  Put24(data.data(), (field(min_ms) << 12) | field(max_ms));
  return true;
}

bool VideoContentTypeExtension::Write(std::span<uint8_t> data, uint8_t content_type) {
  if (data.size() != kValueSizeBytes) return false;
  data[0] = content_type;
  return true;
}

bool VideoTimingExtension::Write(std::span<uint8_t> data, const uint16_t (&deltas)[4]) {
  if (data.size() != kValueSizeBytes) return false;
  for (size_t i = 0; i < 4; ++i) Put16(data.data() + 2 * i, deltas[i]);
  // The view may be an element written earlier, so the last two fields are cleared explicitly;
  // WriteField can fill them later.
  std::memset(data.data() + 8, 0, 4);
  return true;
}

bool VideoTimingExtension::WriteField(std::span<uint8_t> data, uint16_t value, size_t index) {
  if (data.size() != kValueSizeBytes || index > 5) return false;
  Put16(data.data() + 2 * index, value);
  return true;
}

bool AudioRankingLevel::Write(std::span<uint8_t> data, bool flag, uint8_t level) {
  if (data.size() != kValueSizeBytes) return false;
  data[0] = static_cast<uint8_t>((flag ? 0x80 : 0x00) | (level & 0x7F));
  return true;
}

size_t PictureIdForFecH264::ValueSize(const RtpPictureId&, uint32_t qos_mode) {
  return PictureIdSize(qos_mode);
}

bool PictureIdForFecH264::Write(std::span<uint8_t> data, const RtpPictureId& v,
                                uint32_t qos_mode) {
  const size_t size = PictureIdSize(qos_mode);
  if (data.size() != size) return false;
  const bool long_form = size == kPictureIdSizeDefaultMode;
  uint8_t* p = data.data();
  // Fields are OR-ed in below, so old bits must go first.
  std::memset(p, 0, size);
  p[0] = static_cast<uint8_t>((v.picid >> 8) & 0x7F);
  p[1] = static_cast<uint8_t>(v.picid);
  if (v.has_tid) p[2] |= static_cast<uint8_t>(0x80 | ((v.tid & 0x03) << 4));
  // The presence bit and the low 4 bits of the delta share this byte with tid: tid 2 and delta 3
  // give 0xA0 | 0x43 = 0xE3.
  if (v.has_refpicid_delta) p[2] |= static_cast<uint8_t>(0x40 | (v.refpicid_delta & 0x0F));
  if (v.has_real_sn) p[3] |= 0x80;
  if (v.aux_flag) p[3] |= 0x40;
  if (v.key_frame) p[3] |= 0x20;
  p[3] |= static_cast<uint8_t>((v.aux_code & 0x03) << 3);
  // The long form needs 0x04 for its packet-index flag, which moves the two non_stand bits one
  // place down, so a reader must use the writer's mode.
  if (long_form) {
    if (v.has_packet_index) p[3] |= 0x04;
    if (v.non_stand_scc) p[3] |= 0x02;
    if (v.non_stand_rcc) p[3] |= 0x01;
  } else {
    if (v.non_stand_scc) p[3] |= 0x04;
    if (v.non_stand_rcc) p[3] |= 0x02;
  }
  if (v.has_real_sn) Put16(p + 4, v.real_sn);
  // Bytes 6 and 7 exist in the long form alone; the short element ends with real_sn, so a packet
  // index is dropped there.
  if (long_form && v.has_packet_index) {
    p[6] = v.packet_index;
    p[7] = v.last_packet_index;
  }
  LogPictureId("PictureIdForFecH264::Write ", v);
  return true;
}

bool PictureIdForFecH264::Parse(std::span<const uint8_t> data, uint32_t qos_mode,
                                RtpPictureId* v) {
  const size_t size = PictureIdSize(qos_mode);
  if (v == nullptr || data.size() != size) return false;
  const bool long_form = size == kPictureIdSizeDefaultMode;
  const uint8_t* p = data.data();
  RtpPictureId r;
  r.picid = static_cast<uint16_t>(((p[0] & 0x7F) << 8) | p[1]);
  r.has_tid = (p[2] >> 7) & 1;
  r.tid = (p[2] >> 4) & 0x03;
  r.has_refpicid_delta = (p[2] >> 6) & 1;
  r.refpicid_delta = p[2] & 0x0F;
  r.has_real_sn = (p[3] >> 7) & 1;
  // Bytes 4 and 5 are ignored when the flag is clear.
  r.real_sn = r.has_real_sn ? static_cast<uint16_t>((p[4] << 8) | p[5]) : 0;
  r.aux_flag = (p[3] >> 6) & 1;
  r.key_frame = (p[3] >> 5) & 1;
  r.aux_code = (p[3] >> 3) & 0x03;
  if (long_form) {
    r.has_packet_index = (p[3] >> 2) & 1;
    r.non_stand_scc = (p[3] >> 1) & 1;
    r.non_stand_rcc = p[3] & 1;
    if (r.has_packet_index) {
      r.packet_index = p[6];
      r.last_packet_index = p[7];
    }
  } else {
    r.non_stand_scc = (p[3] >> 2) & 1;
    r.non_stand_rcc = (p[3] >> 1) & 1;
  }
  LogPictureId("PictureIdForFecH264::Parse ", r);
  *v = r;
  return true;
}

}  // namespace webrtc_qos
