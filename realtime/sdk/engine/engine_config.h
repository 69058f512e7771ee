#pragma once
// The network SDK engine's configuration: a map of text keys to text values
// read into five typed groups (each key with a default and an accepted
// range), and the values the engine derives from them.
#include <cstdint>
#include <map>
#include <string>

#include "realtime/sdk/common/netsdk_records.h"

namespace mirel {

using ConfigMap = std::map<std::string, std::string>;

// The groups side by side, and what ParseConfiguration derives from them.
struct NetsdkEngineConfig {
  SignalConfig signal;
  TransConfig trans;
  SrtpConfig srtp;
  NetsdkConfig netsdk;
  QosConfig qos;
  // 0 UDP, 1 TCP (trans_default_type not 0).
  uint32_t transport_type = 0;
  // False: a first publish or subscribe that times out may switch to TCP.
  bool downgrade_blocked = false;
  // sfu_connect_timeout before it was shortened for a first UDP attempt.
  int32_t saved_connect_timeout = 0;
};

// A configuration value as atoi reads it: leading white space, an optional
// sign, decimal digits; 0 without a leading number. Values beyond the 32-bit
// range saturate.
int32_t ConfigAtoi(const std::string& text);

// Fill one group from the map: a present key whose value, compared as an
// unsigned 32-bit number, lies in the key's accepted range replaces the field;
// anything else keeps it. Each logs the group's values in force.
void ConvertFromMap(const ConfigMap& map, SignalConfig* config);
void ConvertFromMap(const ConfigMap& map, TransConfig* config);
void ConvertFromMap(const ConfigMap& map, SrtpConfig* config);
void ConvertFromMap(const ConfigMap& map, NetsdkConfig* config);
void ConvertFromMap(const ConfigMap& map, QosConfig* config);

// Reads the five groups (signal, transport, SRTP, queue size, QoS) into
// `config`, which holds their defaults, then derives the transport type, the
// downgrade permission and the saved connect time-out.
void ParseConfiguration(const ConfigMap& map, NetsdkEngineConfig* config);

}  // namespace mirel
