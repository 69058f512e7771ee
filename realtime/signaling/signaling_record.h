#pragma once
// One signaling command of the client, or one request of the server, as the
// signaling processor keeps it until it is finished.
#include <cstdint>
#include <memory>
#include <string>

#include "realtime/signaling/rtcp_app_records.h"

namespace mirel {

// The operation a command serves (log names "SUB", "PUB", "SUBU", "PUBU",
// "unsub", "unpub", "NOTI", "DISC", "server", "NWRF").
enum SigType : uint32_t {
  kSigSubscribe = 0,
  kSigPublish = 1,
  kSigSubscribeUpdate = 2,
  kSigPublishUpdate = 3,
  kSigUnsubscribe = 4,
  kSigUnpublish = 5,
  kSigNotify = 6,
  kSigDisconnect = 7,
  kSigServer = 8,
  kSigNwrf = 9,
};

struct SignalingRecord {
  std::string trace_id;
  uint32_t sig_type = 0;
  int64_t create_time_ms = 0;
  std::string url;
  uint32_t send_count = 1;
  // The command's parameter block; copies of the record share it.
  std::shared_ptr<vorn::RtcpAppParam> extra;
  uint32_t sub_type = 0;  // wire type
  uint32_t msg_id = 0xFFFFFFFF;
  bool need_callback = false;
  bool first = false;                // first command of the processor
  bool first_temp_response = false;  // the connection-creating command
  uint32_t trans_sn = 0xFFFFFFFF;
  bool timed_out = false;
  int64_t last_send_ms = 0;          // resending without the reliable layer
  int64_t resend_stopped_ms = 0;
};

}  // namespace mirel
