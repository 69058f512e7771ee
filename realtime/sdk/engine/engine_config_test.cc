/*
 * Checks how the text map becomes typed configuration, one concern per test: the defaults, each
 * key's accepted range, number reading, and the values derived at the end. Parse gives every case
 * a fresh configuration that starts from its defaults, so no case sees another's values. The log
 * capture checks a second output, the line each group writes with its values in force. The tests
 * fix numbers and log text literally, so a change of a default, a range or a log format has to be
 * repeated here.
 */
#include "realtime/sdk/engine/engine_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

// Compares whole objects byte by byte, padding included, so it suits groups made of plain numbers.
// A member that points into its own object, as a string may, would differ between two equal
// groups.
bool SameBytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

NetsdkEngineConfig Parse(const ConfigMap& map) {
  NetsdkEngineConfig config;
  ParseConfiguration(map, &config);
  return config;
}

// With no keys nothing is replaced, so the parsed groups must equal freshly constructed ones.
// Comparing with `defaults` would still pass if a default changed; the literal numbers in the log
// lines below are what pin the values.
TEST(EngineConfigTest, EmptyMapKeepsEveryDefaultAndLogsTheValuesInForce) {
  testing::NetsdkLogCapture log;
  const NetsdkEngineConfig c = Parse({});
  const NetsdkEngineConfig defaults;
  EXPECT_TRUE(SameBytes(&c.signal, &defaults.signal, sizeof(SignalConfig)));
  EXPECT_TRUE(SameBytes(&c.trans, &defaults.trans, sizeof(TransConfig)));
  EXPECT_EQ(c.srtp.netsdk_enable_vorn_use_srtp, 1);
  EXPECT_EQ(c.netsdk.netsdk_msg_queue_size, 2048);
  EXPECT_TRUE(SameBytes(&c.qos, &defaults.qos, sizeof(QosConfig)));
  // Outside its own accepted range, yet the default stays.
  EXPECT_EQ(c.trans.ws_ping_timeout, 5000);
  EXPECT_EQ(c.transport_type, 0u);
  // This is derived rather than a default: the struct starts with false, and parsing sets true
  // because netsdk_switch_ws_support is 0 here.
  EXPECT_TRUE(c.downgrade_blocked);
  EXPECT_EQ(c.saved_connect_timeout, 0);

  EXPECT_EQ(log.Count("config size=0"), 1u);
  EXPECT_EQ(log.Count("signal config:heartbeat=[90000,2000,15000],sfuTimeout=10000,respTimeout=30000,"
                      "transInterval=100,netsdkSwitchWsSupport=0, netsdkSwitchWsTcpTimeout=5000"),
            1u);
  EXPECT_EQ(log.Count("trans config:recvBuf=4096,recvCache=2097152,sendCache=262144,ioThread=1,"
                      "timerInterval=15,wsPingPangInterval=3000, wsReconnectInterval=5000, "
                      "wsPingTimeout=5000, wsSupportReconnect=1,statsInterval=1000, "
                      "trans_default_type=0, ws_default_port=8080"),
            1u);
  EXPECT_EQ(log.Count("srtp config: netsdk_enable_vorn_use_srtp=1"), 1u);
  EXPECT_EQ(log.Count("netsdk config:msg_queue_size=2048"), 1u);
  EXPECT_EQ(log.Count("qos config:rtpBufSize=2000, rtpBufTime=1000, stats_interval=1000, "
                      "enable_netchange=1"),
            1u);
}

struct ValueCase {
  const char* key;
  const char* text;
  int32_t expected;
};

// One key at a time: the field it lands in, read back by key.
int32_t FieldOf(const NetsdkEngineConfig& c, const std::string& key) {
  if (key == "timer_interval") return c.trans.timer_interval;
  if (key == "trans_default_type") return c.trans.trans_default_type;
  if (key == "ws_default_port") return c.trans.ws_default_port;
  if (key == "ws_ping_timeout") return c.trans.ws_ping_timeout;
  if (key == "max_receive_buffer_size") return c.trans.max_receive_buffer_size;
  if (key == "enable_io_thread") return c.trans.enable_io_thread;
  if (key == "heartbeat_response_timeout") return c.signal.heartbeat_response_timeout;
  if (key == "signal_retransmission_interval") return c.signal.signal_retransmission_interval;
  if (key == "netsdk_enable_vorn_use_srtp") return c.srtp.netsdk_enable_vorn_use_srtp;
  if (key == "netsdk_msg_queue_size") return c.netsdk.netsdk_msg_queue_size;
  if (key == "rtp_packet_buffer_time") return c.qos.rtp_packet_buffer_time;
  if (key == "qos_enable_netchange") return c.qos.qos_enable_netchange;
  // Returning 0 alone could match a row that expects 0, so a key missing from this list also fails
  // the test.
  ADD_FAILURE() << "no field for " << key;
  return 0;
}

// Each row is parsed as a map of one key, and an expected value equal to the default means the
// text was rejected. Most ranges are probed on both sides of a limit: for timer_interval 4 and 51
// leave 15, while 5 and 50 are taken. "-1" reads as -1, which compared unsigned is 4294967295 and
// so too large. "abc" is not rejected as text: it reads as 0 and replaces the default port 8080.
TEST(EngineConfigTest, ValuesOutsideTheirRangeOrNotNumbersAreIgnored) {
  const ValueCase cases[] = {
      {"timer_interval", "4", 15},
      {"timer_interval", "51", 15},
      {"timer_interval", "5", 5},
      {"timer_interval", "50", 50},
      {"timer_interval", " 20ms", 20},  // as atoi reads it
      {"trans_default_type", "-1", 0},  // compared unsigned
      {"ws_default_port", "abc", 0},    // reads as 0, which is in range
      {"ws_default_port", "65536", 8080},
      {"ws_ping_timeout", "19999", 5000},
      {"ws_ping_timeout", "20000", 20000},
      {"max_receive_buffer_size", "99999999999", 4096},  // saturates, then out of range
      {"max_receive_buffer_size", "-4294963200", 4096},
      {"enable_io_thread", "0", 0},
      {"enable_io_thread", "", 0},  // empty text reads as 0
      {"heartbeat_response_timeout", "+4000", 4000},
      {"signal_retransmission_interval", "9", 100},
      {"netsdk_enable_vorn_use_srtp", "0", 0},
      {"netsdk_msg_queue_size", "511", 2048},
      {"netsdk_msg_queue_size", "8192", 8192},
      {"rtp_packet_buffer_time", "90000", 90000},
      {"qos_enable_netchange", "2", 1},
  };
  for (const ValueCase& tc : cases) {
    // The rows share one EXPECT line, so a failure needs the key and text to tell which row it
    // was.
    SCOPED_TRACE(std::string(tc.key) + "=" + tc.text);
    EXPECT_EQ(FieldOf(Parse({{tc.key, tc.text}}), tc.key), tc.expected);
  }
}

TEST(EngineConfigTest, AtoiReadsALeadingNumberAndSaturates) {
  EXPECT_EQ(ConfigAtoi("  -12x"), -12);
  EXPECT_EQ(ConfigAtoi("x12"), 0);
  EXPECT_EQ(ConfigAtoi(""), 0);
  EXPECT_EQ(ConfigAtoi("2147483648"), 2147483647);
  // The lowest 32-bit value is written as a subtraction because 2147483648 does not fit an int
  // before the minus sign is applied.
  EXPECT_EQ(ConfigAtoi("-2147483649"), -2147483647 - 1);
}

TEST(EngineConfigTest, TransportTypeAndDowngrade) {
  {
    SCOPED_TRACE("default tcp blocks the downgrade and turns the switch off");
    // Both keys are accepted, yet the TCP default wins: the switch is set back to 0, the connect
    // time-out stays at 10000, and nothing is saved.
    const NetsdkEngineConfig c =
        Parse({{"trans_default_type", "1"}, {"netsdk_switch_ws_support", "1"}});
    EXPECT_EQ(c.transport_type, 1u);
    EXPECT_TRUE(c.downgrade_blocked);
    EXPECT_EQ(c.signal.netsdk_switch_ws_support, 0);
    EXPECT_EQ(c.signal.sfu_connect_timeout, 10000);
    EXPECT_EQ(c.saved_connect_timeout, 0);
  }
  {
    SCOPED_TRACE("the switch alone shortens the first attempt");
    testing::NetsdkLogCapture log;
    // With UDP as the default, the switch permits the downgrade. The original 10000 moves to
    // saved_connect_timeout, and the first attempt gets 5000, the number the log line shows for
    // netsdkSwitchWsTcpTimeout.
    const NetsdkEngineConfig c = Parse({{"netsdk_switch_ws_support", "1"}});
    EXPECT_EQ(c.transport_type, 0u);
    EXPECT_FALSE(c.downgrade_blocked);
    EXPECT_EQ(c.signal.sfu_connect_timeout, 5000);
    EXPECT_EQ(c.saved_connect_timeout, 10000);
    EXPECT_EQ(log.Count("tran default tcp"), 0u);
  }
  {
    SCOPED_TRACE("rejected type keeps udp");
    // The downgrade is blocked here because the switch is at its default of 0, not because of the
    // rejected type.
    const NetsdkEngineConfig c = Parse({{"trans_default_type", "-1"}});
    EXPECT_EQ(c.transport_type, 0u);
    EXPECT_TRUE(c.downgrade_blocked);
  }
}

}  // namespace
}  // namespace mirel
