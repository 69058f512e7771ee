/*
 * Turns a map of text settings into typed configuration and then derives the transport choice from
 * it. Each ConvertFromMap overload lists its keys with their ranges, and ReadFields looks them up,
 * parses them with ConfigAtoi and stores those in range. A missing or out-of-range key leaves the
 * value already in the struct, so defaults must be in place beforehand. ParseConfiguration runs
 * the conversions first, because its last steps read their results and adjust the signaling
 * time-out.
 */
#include "realtime/sdk/engine/engine_config.h"

#include <cctype>
#include <cstdlib>
#include <limits>

#include "realtime/sdk/common/netsdk_logger.h"

namespace mirel {
namespace {

// One row of a conversion table. value points into the caller's struct, so a row is valid only as
// long as that struct; min and max are both allowed values.
struct Field {
  const char* key;
  int32_t* value;
  int32_t min;
  int32_t max;
};

// Ranges compare as unsigned 32-bit numbers: every negative value fails.
bool InRange(int32_t value, int32_t min, int32_t max) {
  // For example, -1 becomes 4294967295, which is above the max of each table here.
  const uint32_t v = static_cast<uint32_t>(value);
  return v >= static_cast<uint32_t>(min) && v <= static_cast<uint32_t>(max);
}

// N comes from the array, so a new setting needs only a new row in its table.
template <size_t N>
void ReadFields(const ConfigMap& map, const Field (&fields)[N]) {
  for (const Field& f : fields) {
    auto it = map.find(f.key);
    if (it == map.end()) continue;
    // Text without a number parses as 0. A range starting at 0 accepts that, so "abc" turns a 0 to
    // 1 switch off, while a range starting at 1000 rejects it and the old value stays.
    const int32_t v = ConfigAtoi(it->second);
    if (InRange(v, f.min, f.max)) *f.value = v;
  }
}

}  // namespace

// Reads leading digits as strtoll does, so "42ms" gives 42. Values beyond 32 bits stop at the
// limit: "3000000000" becomes 2147483647, which the range check can then reject, where a plain
// cast would wrap to some other number.
int32_t ConfigAtoi(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const long long v = std::strtoll(begin, &end, 10);
  // Nothing was converted, as with an empty or purely alphabetic text.
  if (end == begin) return 0;
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

void ConvertFromMap(const ConfigMap& map, SignalConfig* c) {
  const Field fields[] = {
      {"heartbeat_response_timeout", &c->heartbeat_response_timeout, 4000, 90000},
      {"heartbeat_retransmission_interval", &c->heartbeat_retransmission_interval, 1000, 10000},
      {"heartbeat_warn_interval", &c->heartbeat_warn_interval, 2000, 90000},
      {"sfu_connect_timeout", &c->sfu_connect_timeout, 3000, 90000},
      {"signal_response_timeout", &c->signal_response_timeout, 3000, 90000},
      {"signal_retransmission_interval", &c->signal_retransmission_interval, 10, 2000},
      {"netsdk_switch_ws_support", &c->netsdk_switch_ws_support, 0, 1},
      {"netsdk_switch_ws_tcp_timeout", &c->netsdk_switch_ws_tcp_timeout, 3000, 90000},
  };
  ReadFields(map, fields);
  // Logged after reading, so the line shows the values in effect, including those kept because a
  // setting was missing or rejected.
  NETSDK_LOGI("",
              "signal config:heartbeat=[%d,%d,%d],sfuTimeout=%d,respTimeout=%d,transInterval=%d,"
              "netsdkSwitchWsSupport=%d, netsdkSwitchWsTcpTimeout=%d",
              c->heartbeat_response_timeout, c->heartbeat_retransmission_interval,
              c->heartbeat_warn_interval, c->sfu_connect_timeout, c->signal_response_timeout,
              c->signal_retransmission_interval, c->netsdk_switch_ws_support,
              c->netsdk_switch_ws_tcp_timeout);
}

void ConvertFromMap(const ConfigMap& map, TransConfig* c) {
  const Field fields[] = {
      {"max_receive_buffer_size", &c->max_receive_buffer_size, 2048, 20971520},
      {"max_receive_cache_size", &c->max_receive_cache_size, 4096, 4194304},
      {"max_send_cache_size", &c->max_send_cache_size, 4096, 4194304},
      {"enable_io_thread", &c->enable_io_thread, 0, 1},
      {"timer_interval", &c->timer_interval, 5, 50},
      {"ws_ping_pang_interval", &c->ws_ping_pang_interval, 1000, 90000},
      {"ws_reconnect_interval", &c->ws_reconnect_interval, 5000, 90000},
      // The default, 5000, lies below the range: only a configured value must fit.
      {"ws_ping_timeout", &c->ws_ping_timeout, 20000, 90000},
      {"ws_support_reconnect", &c->ws_support_reconnect, 0, 1},
      {"trans_stats_interval", &c->trans_stats_interval, 1000, 10000},
      {"trans_default_type", &c->trans_default_type, 0, 1},
      {"ws_default_port", &c->ws_default_port, 0, 65535},
  };
  ReadFields(map, fields);
  NETSDK_LOGI("",
              "trans config:recvBuf=%d,recvCache=%d,sendCache=%d,ioThread=%d,timerInterval=%d,"
              "wsPingPangInterval=%d, wsReconnectInterval=%d, wsPingTimeout=%d, "
              "wsSupportReconnect=%d,statsInterval=%d, trans_default_type=%d, ws_default_port=%d",
              c->max_receive_buffer_size, c->max_receive_cache_size, c->max_send_cache_size,
              c->enable_io_thread, c->timer_interval, c->ws_ping_pang_interval,
              c->ws_reconnect_interval, c->ws_ping_timeout, c->ws_support_reconnect,
              c->trans_stats_interval, c->trans_default_type, c->ws_default_port);
}

void ConvertFromMap(const ConfigMap& map, SrtpConfig* c) {
  // Switches use the range 0 to 1; a setting of 2 does not count as on but leaves the switch as it
  // was.
  const Field fields[] = {
      {"netsdk_enable_vorn_use_srtp", &c->netsdk_enable_vorn_use_srtp, 0, 1},
  };
  ReadFields(map, fields);
  NETSDK_LOGI("", "srtp config: netsdk_enable_vorn_use_srtp=%d", c->netsdk_enable_vorn_use_srtp);
}

void ConvertFromMap(const ConfigMap& map, NetsdkConfig* c) {
  const Field fields[] = {
      {"netsdk_msg_queue_size", &c->netsdk_msg_queue_size, 512, 8192},
  };
  ReadFields(map, fields);
  NETSDK_LOGI("", "netsdk config:msg_queue_size=%d", c->netsdk_msg_queue_size);
}

void ConvertFromMap(const ConfigMap& map, QosConfig* c) {
  const Field fields[] = {
      {"rtp_packet_buffer_size", &c->rtp_packet_buffer_size, 100, 20000},
      {"rtp_packet_buffer_time", &c->rtp_packet_buffer_time, 50, 90000},
      {"qos_stats_interval", &c->qos_stats_interval, 1000, 10000},
      {"qos_enable_netchange", &c->qos_enable_netchange, 0, 1},
  };
  ReadFields(map, fields);
  NETSDK_LOGI("", "qos config:rtpBufSize=%d, rtpBufTime=%d, stats_interval=%d, enable_netchange=%d",
              c->rtp_packet_buffer_size, c->rtp_packet_buffer_time, c->qos_stats_interval,
              c->qos_enable_netchange);
}

// Expects a config whose sfu_connect_timeout has not been shortened yet. On a second run over the
// same config, with no such key in the map, the shortened value would be saved as if it were the
// full one.
void ParseConfiguration(const ConfigMap& map, NetsdkEngineConfig* config) {
  NETSDK_LOGI("", "config size=%zu", map.size());
  ConvertFromMap(map, &config->signal);
  ConvertFromMap(map, &config->trans);
  ConvertFromMap(map, &config->srtp);
  ConvertFromMap(map, &config->netsdk);
  ConvertFromMap(map, &config->qos);

  SignalConfig& signal = config->signal;
  // Tested first, so a TCP default wins even when the switch setting is 1; it also turns that
  // switch off.
  if (config->trans.trans_default_type == 1) {
    NETSDK_LOGI("", "tran default tcp, no downgrade");
    signal.netsdk_switch_ws_support = 0;
    config->downgrade_blocked = true;
  } else if (signal.netsdk_switch_ws_support == 1) {
    // The first UDP attempt waits only the TCP-switch time-out; a downgrade
    // later gives signaling the rest of the saved one.
    config->saved_connect_timeout = signal.sfu_connect_timeout;
    // Must follow the save above, which would otherwise store the short value. With a connect
    // time-out of 10000 and a switch time-out of 3000, 10000 is saved and the first attempt waits
    // 3000.
    signal.sfu_connect_timeout = signal.netsdk_switch_ws_tcp_timeout;
    config->downgrade_blocked = false;
  } else {
    // With the switch off, the connect time-out keeps its full length and saved_connect_timeout is
    // not written.
    config->downgrade_blocked = true;
  }
  config->transport_type = config->trans.trans_default_type != 0 ? 1 : 0;
}

}  // namespace mirel
