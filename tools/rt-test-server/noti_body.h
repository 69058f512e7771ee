#pragma once
// Bodies of the server's NOTI requests, one builder per notify type.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/rt-test-server/bytes.h"

namespace rtts {

enum NotifyType : uint8_t {
  kNotifyUpstream = 2, kNotifyModifyCodec = 3, kNotifySubInfo = 4, kNotifyPassThrough = 6,
  kNotifyDownstream = 7,
};

struct StreamInfoEntry {
  std::string msid;
  uint8_t stream_type_level = 0;
  uint32_t ssrc = 0;
  uint16_t alloc_bw = 0;
  uint16_t actual_bw = 0;
  uint8_t status_code = 0;
  uint16_t sub_num_native = 0;
  uint16_t sub_num_h5 = 0;
  uint8_t sub_num_mcu = 0;
  uint8_t real_loss = 0;
  uint8_t fps = 0;
  uint8_t expand_rate = 0;
  uint16_t begin_real_sn = 0;
  uint16_t end_real_sn = 0;
  uint16_t recv_real_sn_cnt = 0;
};

struct UpstreamNotify {
  uint16_t rtt_ms = 0;
  uint8_t loss_rate = 0;
  uint16_t audio_bw_kbps = 0;
  uint16_t video_bw_small_kbps = 0;
  uint16_t video_bw_large_kbps = 0;
  uint16_t video_bw_super_kbps = 0;
  uint16_t video_bw_screen_kbps = 0;
  std::string consumer_id;
  uint8_t msg_code = 0;
  std::vector<StreamInfoEntry> streams;
};

struct DownstreamNotify {
  uint8_t msg_code = 0;
  std::string url;
  uint16_t pub_rtt = 0;
  uint8_t pub_loss_rate = 0;
  uint16_t pub_total_bw = 0;
  std::vector<StreamInfoEntry> pub_streams;
  uint16_t sub_rtt = 0;
  uint8_t sub_loss_rate = 0;
  std::vector<StreamInfoEntry> sub_streams;
  uint16_t sub_total_bw = 0;
};

// Item 2 and item 4 are written only when set (the client reads item 4
// only without item 2).
struct ModifyCodecNotify {
  std::string msid;
  std::optional<uint8_t> item2;
  std::optional<uint8_t> item4;
};

struct SubInfoNotify {
  std::vector<std::string> msids;
};

Bytes StreamInfoBody(const StreamInfoEntry& e);
Bytes UpstreamBody(const UpstreamNotify& n);
Bytes DownstreamBody(const DownstreamNotify& n);
Bytes ModifyCodecBody(const ModifyCodecNotify& n);
Bytes SubInfoBody(const SubInfoNotify& n);

// The items of a NOTI request: 19 notify type, 20 u8, 21 body, 25 u32.
Bytes NotiRequestItems(uint8_t notify_type, const Bytes& body, uint8_t item20 = 0,
                       uint32_t item25 = 0);

}  // namespace rtts
