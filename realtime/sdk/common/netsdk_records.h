#pragma once
// Plain records that the network SDK's messages carry: configuration groups,
// the user configuration, the join record, the signaling status and the
// statistics of the transport and of signaling.
#include <cstdint>
#include <string>

namespace mirel {

// Timings of signaling, in milliseconds unless named otherwise.
struct SignalConfig {
  int32_t heartbeat_response_timeout = 90000;
  int32_t heartbeat_retransmission_interval = 2000;
  int32_t heartbeat_warn_interval = 15000;
  int32_t sfu_connect_timeout = 10000;
  int32_t signal_response_timeout = 30000;
  int32_t signal_retransmission_interval = 100;
  int32_t netsdk_switch_ws_support = 0;
  int32_t netsdk_switch_ws_tcp_timeout = 5000;
};
static_assert(sizeof(SignalConfig) == 8 * sizeof(int32_t));

// Settings of the transport, copied into every connect request.
struct TransConfig {
  int32_t max_receive_buffer_size = 4096;
  int32_t max_receive_cache_size = 2097152;
  int32_t max_send_cache_size = 262144;
  int32_t enable_io_thread = 1;
  int32_t timer_interval = 15;
  int32_t ws_ping_pang_interval = 3000;
  int32_t ws_reconnect_interval = 5000;
  int32_t ws_ping_timeout = 5000;
  int32_t ws_support_reconnect = 1;
  int32_t trans_stats_interval = 1000;
  int32_t trans_default_type = 0;
  int32_t ws_default_port = 8080;
};
static_assert(sizeof(TransConfig) == 12 * sizeof(int32_t));

struct SrtpConfig {
  int32_t netsdk_enable_vorn_use_srtp = 1;
};

struct NetsdkConfig {
  int32_t netsdk_msg_queue_size = 2048;
};

// Settings of the QoS plugin.
struct QosConfig {
  int32_t rtp_packet_buffer_size = 2000;
  int32_t rtp_packet_buffer_time = 1000;
  int32_t qos_stats_interval = 1000;
  int32_t qos_enable_netchange = 1;
};
static_assert(sizeof(QosConfig) == 4 * sizeof(int32_t));

// The user configuration handed to the SDK by value (24 bytes). With type 3
// the mode value selects the QoS engine's streaming mode.
struct ZenoNetUserConfig {
  uint32_t type = 0;
  int32_t value = 0;
  uint32_t client_role = 0;
  uint32_t params[2] = {0, 0};
  uint32_t mode = 0;
};
static_assert(sizeof(ZenoNetUserConfig) == 24);

// What signaling learns about the session before it connects: four texts, a
// 64-bit value and four texts. The engine writes the stream URL and the
// server IP; the other fields come from the creation record.
struct JoinInfo {
  std::string info1;
  std::string info2;
  std::string info3;
  std::string info4;
  int64_t value = 0;
  std::string info5;
  std::string url;
  std::string server_ip;
  std::string info8;
};

// Timing of one signaling exchange ("sst", "set", "sct", "stc").
class SignalCommonStatus {
 public:
  SignalCommonStatus() = default;
  SignalCommonStatus(int64_t start, int64_t end, int64_t cost, int32_t count)
      : start_time(start), end_time(end), cost_time(cost), send_count(count) {}
  SignalCommonStatus(const SignalCommonStatus&) = default;
  SignalCommonStatus& operator=(const SignalCommonStatus&) = default;
  virtual ~SignalCommonStatus() = default;

  int64_t start_time = 0;
  int64_t end_time = 0;
  int64_t cost_time = 0;
  int32_t send_count = 0;
};

// Traffic counters of the transport: totals, the same for the last period,
// and the time of the report (ms of MirelNowMs).
struct TransportStatistic {
  uint64_t trb = 0;  // received bytes
  uint64_t trp = 0;  // received packets
  uint64_t tsb = 0;  // sent bytes
  uint64_t tsp = 0;  // sent packets
  uint64_t tsf = 0;  // send failures
  uint64_t prb = 0;
  uint64_t prp = 0;
  uint64_t psb = 0;
  uint64_t psp = 0;
  uint64_t psf = 0;
  uint64_t time_ms = 0;
};
static_assert(sizeof(TransportStatistic) == 11 * sizeof(uint64_t));

// Counters of the signaling plugin for the last period and in total:
// packets sent (sc), acknowledged (ac), resent (rtc) and received (rc).
struct SignalingStatistic {
  uint64_t period_sc = 0;
  uint64_t period_ac = 0;
  uint64_t period_rtc = 0;
  uint64_t period_rc = 0;
  uint64_t total_sc = 0;
  uint64_t total_ac = 0;
  uint64_t total_rtc = 0;
  uint64_t total_rc = 0;
  int64_t time_ms = 0;
};

}  // namespace mirel
