// A stream URL's secrets (the "auth_key" token, the private part after '@')
// stay out of every log line of configuration, name resolution and transport.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/rtc_base/time_utils.h"
#include "realtime/dns/dns_plugin.h"
#include "realtime/sdk/common/netsdk_msgs.h"
#include "realtime/sdk/common/redact_url.h"
#include "realtime/sdk/engine/engine_config.h"
#include "realtime/sdk/engine/server_list.h"
#include "realtime/testing/msg_recorder.h"
#include "realtime/testing/netsdk_log_capture.h"
#include "realtime/testing/udp_peer.h"
#include "realtime/transport/transport_plugin.h"

namespace mirel {
namespace {

using Record = testing::MsgRecorder::Record;

// Parses the URL's configuration, resolves its host and connects the
// transport to `peer` with it, exchanging one datagram each way.
void UseUrl(const std::string& url, testing::UdpPeer* peer) {
  // Returns void because the ASSERT macros leave the function with a plain return.
  NetsdkEngineConfig config;
  ParseConfiguration({{"timer_interval", "20"}, {"enable_io_thread", "1"}}, &config);
  // Both map calls, and the two calls after them, are made for the lines they log; their results
  // are not looked at.
  GetUrlPrivateParamMap(url, '?');
  GetUrlPrivateParamMap(url, '@');
  ServerList servers;
  PrepareServerList(url, "", kDefaultServerPort, &servers);
  StripUrlParams(url);

  testing::MsgRecorder events("Events");
  testing::MsgRecorder media("Media");
  {
    DnsPlugin dns;
    dns.SetEventAddr(events.addr());
    // The plugin lives in this inner block and is unregistered before it goes out of scope, so the
    // dispatcher is not left with a pointer to a dead object.
    Dispatcher::Instance().RegPlugin(&dns, "", kPluginNoThread, 0);
    auto* request = new DnsGetIpMsg;
    request->tag = "secrets";
    request->url = url;
    ASSERT_EQ(Dispatcher::Instance().PostMsg(request, events.addr(), dns.addr()), 0);
    ASSERT_TRUE(events.WaitCount(kMsgDnsResult, 1));
    Dispatcher::Instance().UnregPlugin(&dns);
  }
  const Record resolved = events.Of(kMsgDnsResult)[0];
  ASSERT_EQ(resolved.code, kDnsResolved);

  TransportPlugin transport;
  transport.SetEventAddr(events.addr());
  transport.SetMediaDataProcessor(media.addr());
  Dispatcher::Instance().RegPlugin(&transport, "secrets_trans", kPluginThread, 15);
  auto* connect = new TransportConnectMsg;
  connect->tag = "secrets";
  // The transport gets the address that name resolution found, while the URL with its secrets
  // travels along only as text that might be logged.
  connect->server_ip = resolved.ip;
  connect->port = peer->port();
  connect->url = url;
  connect->config = config.trans;
  ASSERT_EQ(Dispatcher::Instance().PostMsg(connect, events.addr(), transport.addr()), 0);
  std::vector<uint8_t> rtp(40, 0x55);
  // 0x80 is RTP version 2 without padding, extension or CSRCs, and 96 is the first dynamic payload
  // type, so the 40 bytes pass for an RTP packet.
  rtp[0] = 0x80;
  rtp[1] = 96;
  auto* data = static_cast<uint8_t*>(malloc(rtp.size()));
  std::copy(rtp.begin(), rtp.end(), data);
  avbase::Buffer* buffer = avbase::Buffer::CreateOwned(data, static_cast<uint32_t>(rtp.size()));
  ASSERT_EQ(Dispatcher::Instance().PostMsg(new ByteDataMsg(buffer), events.addr(), transport.addr()),
            0);
  // Drops the creator's reference only after the message built on the buffer has been posted.
  buffer->Release();
  testing::UdpPeer::Datagram d;
  ASSERT_TRUE(peer->Receive(&d));
  // The transport's local port is chosen by the system, so the answer goes to the port the first
  // datagram came from. It leaves from the peer's own socket, whose port is the one the transport
  // was told to expect.
  ASSERT_TRUE(peer->SendTo(d.from_port, rtp));
  ASSERT_TRUE(media.WaitCount(kMsgRtp, 1));
  Dispatcher::Instance().PostMsg(new TransportDisConnectMsg, events.addr(), transport.addr());
  Dispatcher::Instance().UnregPlugin(&transport);
}

// Checks two things on each line: no secret appears, and a line that names a URL shows it in the
// redacted form. The second check also catches a URL cut or masked in some other way.
void ExpectNoSecrets(const std::vector<std::string>& lines, const std::string& url) {
  const std::string redacted = "url=" + RedactUrl(url);
  size_t url_lines = 0;
  for (const std::string& line : lines) {
    // The token value SECRET2 contains this text too, so one search covers both secrets.
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    if (line.find("url=") != std::string::npos) {
      ++url_lines;
      EXPECT_NE(line.find(redacted), std::string::npos) << line;
    }
  }
  // Name resolution, the transport connect and both parameter maps name it.
  EXPECT_GE(url_lines, 4u);
}

TEST(NetsdkSecretsIntegrationTest, UrlSecretsStayOutOfLogSinkAndStandardOutput) {
  testing::UdpPeer peer;
  const std::string url = "bolt://localhost:" + std::to_string(peer.port()) +
                          "/live/stream1?auth_key=1-0-0-SECRET@slb_ip=127.0.0.1:" +
                          std::to_string(peer.port()) + "&token=SECRET2";
  // Pins the redacted form first, since the later checks are built from RedactUrl itself:
  // "stream1" keeps three letters and everything behind them is masked.
  ASSERT_EQ(RedactUrl(url), "bolt://localhost:" + std::to_string(peer.port()) + "/live/str***");
  {
    testing::NetsdkLogCapture log(kNetsdkLogDebug);
    UseUrl(url, &peer);
    std::vector<std::string> lines;
    for (const auto& line : log.Lines()) lines.push_back(line.text);
    // Guards against passing on an empty capture, in which no secret could be found.
    ASSERT_GT(lines.size(), 20u);
    ExpectNoSecrets(lines, url);
  }
  // Without a sink every line goes to standard output.
  ::testing::internal::CaptureStdout();
  UseUrl(url, &peer);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line without a newline still counts: end becomes the size, start goes one past it and
    // the loop stops.
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_GT(lines.size(), 20u);
  ExpectNoSecrets(lines, url);
  ASSERT_TRUE(LocalDns::WaitContextsFreedForTesting(30000));
}

}  // namespace
}  // namespace mirel
