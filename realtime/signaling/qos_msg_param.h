#pragma once
// Server notifications for the QoS engine: the records the media server's
// NOTI requests fill (upstream and downstream information, a codec change,
// the subscribed video tracks) and the parsers of their TLV bodies. Records
// are reference-counted; a parser's result holds the one reference.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/rtc_base/scoped_refptr.h"
#include "realtime/sdk/common/net_event.h"

namespace mirel {

// Notify types of the NOTI request (item 19).
enum QosNotifyType : uint8_t {
  kNotifyUpStream = 2,
  kNotifyModifyCodec = 3,
  kNotifySubInfo = 4,
  kNotifyPassThrough = 6,  // body passed on as it is
  kNotifyDownStream = 7,
};

// OnQosMessage codes of the four records.
enum QosMessageCode : int32_t {
  kQosMessageUpStream = 7,
  kQosMessageModifyCodec = 8,
  kQosMessageSubInfo = 9,
  kQosMessageDownStream = 10,
};

// One stream in upstream and downstream information (a nested record).
struct QosStreamInfo {
  std::string msid;              // 1
  uint8_t stream_type_level = 0;  // 2
  uint32_t ssrc = 0;             // 3
  uint16_t alloc_bw = 0;         // 4
  uint16_t actual_bW = 0;        // 5
  uint8_t status_code = 0;       // 6
  uint16_t sub_num_native = 0;   // 7
  uint16_t sub_num_h5 = 0;       // 8
  uint8_t sub_num_mcu = 0;       // 9
  uint8_t real_loss = 0;         // 10
  uint8_t fps = 0;               // 11
  uint8_t expand_rate = 0;       // 12
  uint16_t begin_real_sn = 0;    // 13
  uint16_t end_real_sn = 0;      // 14
  uint16_t recv_real_sn_cnt = 0;  // 15
  std::string url;               // not on the wire: the engine fills it for subscribe-side entries
};

// Notify type 2.
class QosMsgParamUpStream : public QosMsgParamBase {
 public:
  QosMsgParamUpStream() : QosMsgParamBase(kUpStream) {}

  uint16_t rtt_ms = 0;               // 1
  uint8_t loss_rate = 0;             // 2
  uint16_t audio_bw_kbps = 0;        // 3
  uint16_t video_bw_small_kbps = 0;  // 4
  uint16_t video_bw_large_kbps = 0;  // 5
  uint16_t video_bw_super_kbps = 0;  // 6
  uint16_t video_bw_screen_kbps = 0;  // 7
  std::string consumer_id;           // 8
  uint8_t msg_code = 0;              // 9
  std::map<uint32_t, QosStreamInfo> streams;  // 10, by ssrc

 protected:
  ~QosMsgParamUpStream() override = default;
};

// Notify type 7.
class QosMsgParamDownStream : public QosMsgParamBase {
 public:
  QosMsgParamDownStream() : QosMsgParamBase(kDownStream) {}

  uint8_t msg_code = 0;         // 1
  std::string url;              // 2
  uint16_t pub_rtt = 0;         // 3
  uint8_t pub_loss_rate = 0;    // 4
  uint16_t pub_total_bw = 0;    // 5
  std::vector<QosStreamInfo> pub_streams;  // 6, in arrival order
  uint16_t sub_rtt = 0;         // 7
  uint8_t sub_loss_rate = 0;    // 8
  std::vector<QosStreamInfo> sub_streams;  // 9, in arrival order
  uint16_t sub_total_bw = 0;    // 10

 protected:
  ~QosMsgParamDownStream() override = default;
};

// Notify type 3.
class QosMsgParamModifyCodec : public QosMsgParamBase {
 public:
  QosMsgParamModifyCodec() : QosMsgParamBase(kModifyCodec) {}

  std::string msid;
  uint32_t type = 0;       // the parser sets 1; the QoS engine accepts 1 to 3
  uint32_t remove_ns = 0;  // the parser sets 1
  uint8_t modify_codec_max_qp = 0;

 protected:
  ~QosMsgParamModifyCodec() override = default;
};

// Notify type 4: msids of video tracks.
class QosMsgParamSubInfo : public QosMsgParamBase {
 public:
  QosMsgParamSubInfo() : QosMsgParamBase(kSubInfo) {}

  std::vector<std::string> msids;

 protected:
  ~QosMsgParamSubInfo() override = default;
};

// Body parsers; a missing item leaves its field at 0 or empty.
rtc::scoped_refptr<QosMsgParamUpStream> ParseUpStreamNotify(const uint8_t* body, size_t length);
rtc::scoped_refptr<QosMsgParamDownStream> ParseDownStreamNotify(const uint8_t* body, size_t length);
rtc::scoped_refptr<QosMsgParamModifyCodec> ParseModifyCodecNotify(const uint8_t* body, size_t length);
rtc::scoped_refptr<QosMsgParamSubInfo> ParseSubInfoNotify(const uint8_t* body, size_t length);

// The record of a body of notify type 2, 3, 4 or 7 and its OnQosMessage
// code; none for any other type.
rtc::scoped_refptr<QosMsgParamBase> ParseQosNotify(uint8_t notify_type, const uint8_t* body, size_t length,
                                                   int32_t* code);

}  // namespace mirel
