/*
 * Plain value whose has_ flags tell which optional fields count; picid, tid and refpicid_delta
 * start as all ones, the rest as 0, and equality compares unflagged fields too.
 */
#pragma once
// The value of the picture-id header extension.
#include <cstdint>

namespace webrtc_qos {

struct RtpPictureId {
  uint16_t picid = 0xFFFF;
  uint8_t has_tid = 0;
  uint8_t tid = 255;
  uint8_t has_refpicid_delta = 0;
  uint8_t refpicid_delta = 255;
  uint8_t has_real_sn = 0;
  uint16_t real_sn = 0;
  uint8_t aux_flag = 0;
  uint8_t key_frame = 0;
  uint8_t aux_code = 0;
  uint8_t non_stand_scc = 0;
  uint8_t non_stand_rcc = 0;
  uint8_t has_packet_index = 0;
  uint8_t packet_index = 0;
  uint8_t last_packet_index = 0;

  bool operator==(const RtpPictureId&) const = default;
};

}  // namespace webrtc_qos
