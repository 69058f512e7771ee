/*
 * Pins the boundary behaviour of the bitrate table, packet counters, sequence-number unwrapper,
 * field-trial switch and H.264 scanning and escaping helpers. Bitrate refusals are checked by
 * return value, by the stored numbers and by the warning text that a log sink collects. The trial
 * string is process-wide state, so the test that sets it clears it at its end.
 */
#include "realtime/call/rtp_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/rtc_base/logging.h"
#include "foundation/system_wrappers/field_trial.h"
#include "realtime/call/h264_common.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Listens for warnings and above for as long as it lives. Lines are appended to text, so a test
// that checks several calls clears it between them.
class LogCapture : public rtc::LogSink {
 public:
  LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_WARNING); }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override { text += line; }
  std::string text;
};

TEST(VideoBitrateAllocationTest, SumFollowsLayers) {
  VideoBitrateAllocation a;
  EXPECT_TRUE(a.SetBitrate(0, 0, 300000));
  EXPECT_TRUE(a.SetBitrate(0, 1, 200000));
  EXPECT_EQ(a.get_sum_bps(), 500000u);
  // Setting a layer again replaces its share of the sum: 500000 - 300000 + 100000 = 300000.
  EXPECT_TRUE(a.SetBitrate(0, 0, 100000));
  EXPECT_EQ(a.get_sum_bps(), 300000u);
  EXPECT_EQ(a.GetBitrate(0, 0), 100000u);
  EXPECT_EQ(a.GetBitrate(0, 1), 200000u);
  EXPECT_TRUE(a.SetBitrate(4, 3, 7));
  EXPECT_EQ(a.GetBitrate(4, 3), 7u);
}

TEST(VideoBitrateAllocationTest, RefusalsKeepOldValuesAndTheProcessRuns) {
  VideoBitrateAllocation a;
  ASSERT_TRUE(a.SetBitrate(1, 2, 4000000000u));
  LogCapture log;
  EXPECT_FALSE(a.SetBitrate(0, 0, 294967296u));  // sum 4294967296
  EXPECT_THAT(log.text, HasSubstr("does not fit 32 bits"));
  EXPECT_TRUE(a.SetBitrate(0, 0, 294967295u));  // exactly 0xFFFFFFFF
  EXPECT_EQ(a.get_sum_bps(), 0xFFFFFFFFu);
  // The layer's old value must leave the sum before the limit check: 4294967295 - 294967295 +
  // 294967296 is 4294967296, one too many.
  EXPECT_FALSE(a.SetBitrate(0, 0, 294967296u));
  EXPECT_EQ(a.GetBitrate(0, 0), 294967295u);
  EXPECT_EQ(a.get_sum_bps(), 0xFFFFFFFFu);

  struct Index {
    size_t spatial, temporal;
  };
  // In a flat array (0, 4) would land on layer (1, 0), so the temporal index needs a bound of its
  // own.
  for (Index i : {Index{5, 0}, Index{0, 4}, Index{size_t(-1), 0}, Index{9, 9}}) {
    log.text.clear();
    EXPECT_FALSE(a.SetBitrate(i.spatial, i.temporal, 1));
    EXPECT_EQ(a.GetBitrate(i.spatial, i.temporal), 0u);
    EXPECT_THAT(log.text, HasSubstr("refused: layer"));
  }
  EXPECT_EQ(a.get_sum_bps(), 0xFFFFFFFFu);
}

TEST(StreamDataCountersTest, InitialValuesAndPacketKinds) {
  StreamDataCounters c;
  EXPECT_EQ(c.first_packet_time_ms, -1);
  EXPECT_EQ(c.transmitted.packets, 0u);
  c.transmitted.AddPacket(20, 1000, 0);
  c.transmitted.AddPacket(12, 0, 200);  // padding only
  c.transmitted.AddPacket(12, 0, 0);    // empty counts as media
  c.transmitted.AddPacket(20, 100, 3);  // payload with padding counts as media
  EXPECT_EQ(c.transmitted.packets, 4u);
  EXPECT_EQ(c.transmitted.header_bytes, 64u);
  EXPECT_EQ(c.transmitted.payload_bytes, 1100u);
  EXPECT_EQ(c.transmitted.padding_bytes, 203u);
  // Headers count towards the kind totals: 12 + 200 = 212 here. With the media total of 1155 that
  // makes 1367, the same as 64 + 1100 + 203.
  EXPECT_EQ(c.transmitted.padding_packet_bytes, 212u);
  EXPECT_EQ(c.transmitted.media_packet_bytes, 1020u + 12u + 123u);
}

TEST(SequenceNumberUnwrapperTest, Table) {
  struct Case {
    int64_t last;
    uint16_t value;
    int64_t expected;
  };
  // The nearer direction normally wins: 70000 is 4464 in 16 bits, so 65000 means 5000 back. From
  // 100, 40000 is nearer backwards but would give -25536, so it goes forward. At exactly half the
  // range the larger 16-bit value counts as newer: 0 to 32768 goes up, 32768 to 0 goes down.
  const Case cases[] = {
      {65535, 0, 65536}, {70000, 65000, 65000}, {100, 40000, 40000}, {0, 32768, 32768},
      {32768, 0, 0}, {1, 0, 0},             {65536, 65535, 65535}, {5, 5, 5},
  };
  for (const Case& c : cases) {
    SequenceNumberUnwrapper u;
    // Reach `last` in steps below half the range.
    int64_t at = 0;
    u.Unwrap(0);
    while (at < c.last) {
      at = std::min<int64_t>(at + 30000, c.last);
      ASSERT_EQ(u.Unwrap(static_cast<uint16_t>(at)), at);
    }
    EXPECT_EQ(u.Unwrap(c.value), c.expected) << c.last << " " << c.value;
  }
  SequenceNumberUnwrapper fresh;
  EXPECT_EQ(fresh.Unwrap(65535), 65535);
}

TEST(FieldTrialTest, EnabledOnlyWhenTheGroupSaysSo) {
  EXPECT_FALSE(field_trial::IsEnabled("WebRTC-VideoContentTypeExtension"));
  // Names and groups alternate. Enabled-50 passes on its prefix, lower-case enabled fails, and
  // WebRTC fails although it begins all three names.
  webrtc::field_trial::InitFieldTrialsFromString(
      "WebRTC-A/Enabled-50/WebRTC-B/Disabled/WebRTC-C/enabled/");
  EXPECT_TRUE(field_trial::IsEnabled("WebRTC-A"));
  EXPECT_FALSE(field_trial::IsEnabled("WebRTC-B"));
  EXPECT_FALSE(field_trial::IsEnabled("WebRTC-C"));
  EXPECT_FALSE(field_trial::IsEnabled("WebRTC"));
  EXPECT_FALSE(field_trial::IsEnabled("absent"));
  webrtc::field_trial::InitFieldTrialsFromString(nullptr);
  EXPECT_FALSE(field_trial::IsEnabled("WebRTC-A"));
}

TEST(H264HelpersTest, NalScan) {
  const Bytes one = {0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  auto units = H264::FindNaluIndices(one.data(), one.size());
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].start_offset, 0u);
  EXPECT_EQ(units[0].payload_start_offset, 3u);
  EXPECT_EQ(units[0].payload_size, 4u);
  EXPECT_EQ(H264::ParseNaluType(one[3]), 5);

  const Bytes two = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0, 0, 0, 1, 0x68, 0xCE};
  units = H264::FindNaluIndices(two.data(), two.size());
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].start_offset, 0u);
  EXPECT_EQ(units[0].payload_start_offset, 4u);
  EXPECT_EQ(units[0].payload_size, 3u);  // stops right before the second start code
  // The zero before 0 0 1 joins the start code, so the second unit begins at 7, while the zero at
  // index 6 stays in the first payload.
  EXPECT_EQ(units[1].start_offset, 7u);
  EXPECT_EQ(units[1].payload_start_offset, 11u);
  EXPECT_EQ(units[1].payload_size, 2u);

  const Bytes none = {1, 2, 3, 4, 5, 0, 0, 2};
  EXPECT_TRUE(H264::FindNaluIndices(none.data(), none.size()).empty());
  EXPECT_TRUE(H264::FindNaluIndices(one.data(), 3).empty());
}

TEST(H264HelpersTest, EmulationPrevention) {
  const Bytes escaped = {0, 0, 3, 1};
  EXPECT_THAT(H264::ParseRbsp(escaped.data(), escaped.size()), ElementsAre(0, 0, 1));
  struct Case {
    Bytes in, out;
  };
  // A 3 goes in after two zeros when the next byte is 3 or less, so 4 passes as it is. The
  // insertion restarts the zero count: four zeros need one 3, not two.
  const Case cases[] = {
      {{0, 0, 1}, {0, 0, 3, 1}},
      {{0, 0, 4}, {0, 0, 4}},
      {{0, 0, 0, 0}, {0, 0, 3, 0, 0}},
      {{0, 0, 3}, {0, 0, 3, 3}},
  };
  for (const Case& c : cases) {
    rtc::BufferT<uint8_t> out;
    H264::WriteRbsp(c.in.data(), c.in.size(), &out);
    EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), c.out);
    EXPECT_EQ(H264::ParseRbsp(out.data(), out.size()), c.in);
  }
}

}  // namespace
}  // namespace webrtc_qos
