// Packets with every extension type the send path writes, saved in a pcap and
// read back by tshark: its RTP dissector must find the same ids and bytes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "realtime/rtp_rtcp/rtp_header_extension_map.h"
#include "realtime/rtp_rtcp/rtp_packet.h"
#include "realtime/rtp_rtcp/pcap_for_test.h"
#include "testing/command.h"
#include "testing/required_tool.h"

namespace webrtc_qos {
namespace {

using avcore::testing::RunCommand;
using Bytes = std::vector<uint8_t>;
using pcap_test::Pcap;

// The port is arbitrary, but the pcap and tshark's -d rule must share it: RTP has no fixed port,
// so tshark has to be told to decode this one as RTP.
constexpr int kDstPort = 40002;

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  // Two hex digits plus the terminating zero that snprintf writes; 0x0a becomes "0a", so no byte
  // loses its leading zero.
  char b[3];
  for (uint8_t v : bytes) {
    snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

// "id,id,...\tdata,data,..." as tshark prints the two fields.
std::string Expected(const rtp::Packet& p, const std::vector<std::pair<int, uint32_t>>& ids) {
  std::string id_list, data_list;
  for (const auto& [id, type] : ids) {
    // Tested on id_list, which is non-empty after the first round, so both lists get their commas
    // in step even if an extension's data is empty.
    if (!id_list.empty()) {
      id_list += ",";
      data_list += ",";
    }
    id_list += std::to_string(id);
    data_list += Hex(p.FindExtension(type));
  }
  return id_list + "\t" + data_list;
}

// The expected bytes come from FindExtension, so a match shows that an independent parser splits
// the header into the same elements.
TEST(RtpPacketPeerIntegrationTest, TsharkReadsEveryWrittenExtension) {
  LUMEN_REQUIRE_TOOL("tshark");
  int status = 0;

  // Ids in the order the elements are written.
  const std::vector<std::pair<int, uint32_t>> ids = {
      {1, kRtpExtensionTransmissionTimeOffset}, {2, kRtpExtensionAudioLevel},
      {3, kRtpExtensionAbsoluteSendTime},       {4, kRtpExtensionVideoRotation},
      {5, kRtpExtensionTransportSequenceNumber}, {6, kRtpExtensionPlayoutDelay},
      {7, kRtpExtensionVideoContentType},       {8, kRtpExtensionVideoTiming},
      {11, kRtpExtensionAudioRankingLevel},     {12, kRtpExtensionPictureId},
  };
  RtpHeaderExtensionMap map;
  for (const auto& [id, type] : ids) ASSERT_TRUE(map.RegisterByType(id, type));

  std::vector<Bytes> datagrams;
  std::vector<std::string> expected;
  // Mode 4 writes an 8-byte picture id, mode 0 a 6-byte one. With one prefix byte each, the ten
  // elements take 45 and 43 bytes, padded to 48 and 44, so tshark also has padding to skip.
  for (uint32_t mode : {4u, 0u}) {
    RtpPacketToSend p(&map, mode);
    p.SetPayloadType(96);
    p.SetSequenceNumber(static_cast<uint16_t>(100 + mode));
    p.SetTimestamp(90000);
    p.SetSsrc(0x11223344);
    p.SetMarker(true);
    const uint16_t deltas[4] = {10, 20, 30, 40};
    RtpPictureId picture;
    picture.picid = 321;
    picture.has_tid = 1;
    picture.tid = 1;
    picture.has_real_sn = 1;
    picture.real_sn = 4242;
    picture.has_packet_index = 1;
    picture.packet_index = 2;
    picture.last_packet_index = 5;
    // These calls follow the order of ids: tshark lists elements as they lie in the packet, while
    // Expected() walks ids. The offset is 12 ms in 90 kHz ticks, 1080.
    ASSERT_TRUE(p.SetExtension<TransmissionOffset>(90 * 12));
    ASSERT_TRUE(p.SetExtension<AudioLevel>(true, uint8_t{33}));
    ASSERT_TRUE(p.SetExtension<AbsoluteSendTime>(AbsoluteSendTime::MsTo24Bits(123456)));
    ASSERT_TRUE(p.SetExtension<VideoOrientation>(180));
    ASSERT_TRUE(p.SetExtension<TransportSequenceNumber>(uint16_t{65000}));
    ASSERT_TRUE(p.SetExtension<PlayoutDelayLimits>(100, 1000));
    ASSERT_TRUE(p.SetExtension<VideoContentTypeExtension>(uint8_t{1}));
    ASSERT_TRUE(p.SetExtension<VideoTimingExtension>(deltas));
    ASSERT_TRUE(p.SetExtension<AudioRankingLevel>(true, uint8_t{17}));
    ASSERT_TRUE(p.SetExtension<PictureIdForFecH264>(picture, mode));
    uint8_t* payload = p.AllocatePayload(40);
    ASSERT_NE(payload, nullptr);
    for (int i = 0; i < 40; ++i) payload[i] = static_cast<uint8_t>(i);
    // Copied out, since p ends with this round.
    datagrams.emplace_back(p.data(), p.data() + p.size());
    expected.push_back(Expected(p, ids));
  }

  // mkdtemp replaces the X characters in place, so this is a writable array and not a pointer to a
  // literal.
  char dir_template[] = "/tmp/lumen_rtp_pcap_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string pcap = dir + "/rtp.pcap";
  {
    // The inner scope closes the file, which flushes it before tshark opens it.
    std::ofstream f(pcap, std::ios::binary);
    f << Pcap(datagrams, kDstPort);
  }
  const std::string text = RunCommand(
      "tshark -n -r '" + pcap + "' -d udp.port==" + std::to_string(kDstPort) +
          ",rtp -T fields -e rtp.ext.rfc5285.id -e rtp.ext.rfc5285.data 2>/dev/null",
      &status);
  std::istringstream lines(text);
  std::vector<std::string> got;
  // tshark prints one line per packet, in file order, so got lines up with expected.
  for (std::string line; std::getline(lines, line);) {
    std::string cleaned;
    for (char c : line) {
      if (c != ':') cleaned += c;  // some versions separate bytes with colons
    }
    got.push_back(cleaned);
  }
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(got, expected) << text;

  // Id 15 is registered and written as asked, but a peer following the
  // one-byte form reads 15 as "stop here": the elements behind it are lost
  // to it. The senders' configuration never hands out 15.
  RtpHeaderExtensionMap with15;
  ASSERT_TRUE(with15.RegisterByType(15, kRtpExtensionAudioLevel));
  ASSERT_TRUE(with15.RegisterByType(3, kRtpExtensionVideoRotation));
  RtpPacketToSend p15(&with15, 4);
  p15.SetPayloadType(96);
  ASSERT_TRUE(p15.SetExtension<AudioLevel>(false, uint8_t{9}));
  ASSERT_TRUE(p15.SetExtension<VideoOrientation>(90));
  {
    // Opening truncates the file, so the second capture holds this one packet alone.
    std::ofstream f(pcap, std::ios::binary);
    f << Pcap({Bytes(p15.data(), p15.data() + p15.size())}, kDstPort);
  }
  const std::string text15 = RunCommand(
      "tshark -n -r '" + pcap + "' -d udp.port==" + std::to_string(kDstPort) +
          ",rtp -T fields -e rtp.ext.rfc5285.id 2>/dev/null",
      &status);
  EXPECT_EQ(status, 0);
  // Id 3 was written behind 15 and only ids are printed, so a 3 here would mean that the dissector
  // had read on.
  EXPECT_EQ(text15.find('3'), std::string::npos) << text15;
  // On failure the capture stays on disk. rmdir needs an empty directory, so the file goes first.
  if (!HasFailure()) {
    unlink(pcap.c_str());
    rmdir(dir.c_str());
  } else {
    printf("kept %s\n", pcap.c_str());
  }
}

}  // namespace
}  // namespace webrtc_qos
