// Bodies of the server's NOTI requests into the QoS records.
#include "realtime/signaling/qos_msg_param.h"

#include <gtest/gtest.h>

#include "realtime/signaling/tlv.h"

namespace mirel {
namespace {

using vorn::Bytes;
using vorn::TLVWriter;

// A stream information record; no SSRC item when ssrc < 0.
Bytes StreamInfo(const std::string& msid, int64_t ssrc, uint16_t alloc_bw) {
  // The fixed values all differ, so two items mixed up by the parser show in the field checks of
  // the upstream test.
  TLVWriter w;
  w.AddText(1, msid);
  w.AddU8(2, 1);
  // The wider signed type leaves the whole 32-bit SSRC range usable and still has -1 for "absent",
  // which is a different body from one that sends 0.
  if (ssrc >= 0) w.AddU32(3, static_cast<uint32_t>(ssrc));
  w.AddU16(4, alloc_bw);
  w.AddU16(5, 90);
  w.AddU8(6, 2);
  w.AddU16(7, 3);
  w.AddU16(8, 4);
  w.AddU8(9, 5);
  w.AddU8(10, 6);
  w.AddU8(11, 25);
  w.AddU8(12, 7);
  w.AddU16(13, 1000);
  w.AddU16(14, 1010);
  w.AddU16(15, 9);
  return w.Finish();
}

// Five stream entries go in and two come out: 0x100, holding the later "v2", and 0x50.
TEST(QosNotifyTest, UpstreamKeepsOneEntryPerSsrcTheLastOneAndNoneWithoutSsrc) {
  TLVWriter w;
  w.AddU16(1, 45);
  w.AddU8(2, 3);
  w.AddU16(3, 64);
  w.AddU16(4, 300);
  w.AddU16(5, 1200);
  w.AddU16(6, 2500);
  w.AddU16(7, 800);
  w.AddText(8, "consumer");
  w.AddU8(9, 2);
  w.AddBytes(10, StreamInfo("v1", 0x100, 100));
  w.AddBytes(10, StreamInfo("v0", 0, 100));   // ssrc 0: not kept
  w.AddBytes(10, StreamInfo("vx", -1, 100));  // no ssrc: not kept
  w.AddBytes(10, StreamInfo("v2", 0x100, 222));  // same ssrc: replaces v1
  w.AddBytes(10, StreamInfo("a", 0x50, 64));
  int32_t code = 0;
  // The body is needed only during this call. The record holds numbers and std::string copies, so
  // it can be checked after the bytes are gone.
  rtc::scoped_refptr<QosMsgParamBase> base = ParseQosNotify(kNotifyUpStream, w.Finish().data(), w.Finish().size(), &code);
  EXPECT_EQ(code, kQosMessageUpStream);
  ASSERT_TRUE(base);
  // Must hold before the static_cast below, which does not check the type itself; a mismatch ends
  // the test here.
  ASSERT_EQ(base->param_type, QosMsgParamBase::kUpStream);
  const auto* up = static_cast<QosMsgParamUpStream*>(base.get());
  EXPECT_EQ(up->rtt_ms, 45);
  EXPECT_EQ(up->loss_rate, 3);
  EXPECT_EQ(up->audio_bw_kbps, 64);
  EXPECT_EQ(up->video_bw_small_kbps, 300);
  EXPECT_EQ(up->video_bw_large_kbps, 1200);
  EXPECT_EQ(up->video_bw_super_kbps, 2500);
  EXPECT_EQ(up->video_bw_screen_kbps, 800);
  EXPECT_EQ(up->consumer_id, "consumer");
  EXPECT_EQ(up->msg_code, 2);
  // Checked first because at() throws for a missing key.
  ASSERT_EQ(up->streams.size(), 2u);
  const QosStreamInfo& s = up->streams.at(0x100);
  EXPECT_EQ(s.msid, "v2");
  EXPECT_EQ(s.alloc_bw, 222);
  EXPECT_EQ(s.actual_bW, 90);
  EXPECT_EQ(s.status_code, 2);
  EXPECT_EQ(s.sub_num_native, 3);
  EXPECT_EQ(s.sub_num_h5, 4);
  EXPECT_EQ(s.sub_num_mcu, 5);
  EXPECT_EQ(s.real_loss, 6);
  EXPECT_EQ(s.fps, 25);
  EXPECT_EQ(s.expand_rate, 7);
  EXPECT_EQ(s.begin_real_sn, 1000);
  EXPECT_EQ(s.end_real_sn, 1010);
  EXPECT_EQ(s.recv_real_sn_cnt, 9);
  EXPECT_EQ(up->streams.at(0x50).msid, "a");
  EXPECT_EQ(up->streams.begin()->first, 0x50u);  // ordered by ssrc
}

// Covers the rules that differ from upstream, namely that order and entries with ssrc 0 are kept,
// and then a body that has no stream lists at all.
TEST(QosNotifyTest, DownstreamKeepsEveryEntryInOrderAndIsDeliveredWithoutLists) {
  TLVWriter w;
  w.AddU8(1, 4);
  w.AddText(2, "bolt://h/a/s");
  w.AddU16(3, 30);
  w.AddU8(4, 2);
  w.AddU16(5, 900);
  w.AddBytes(6, StreamInfo("p1", 1, 10));
  // An upstream body would lose this entry; here it must stay second in the list.
  w.AddBytes(6, StreamInfo("p0", 0, 11));
  w.AddU16(7, 40);
  w.AddU8(8, 5);
  w.AddBytes(9, StreamInfo("s1", 9, 12));
  w.AddU16(10, 700);
  int32_t code = 0;
  auto base = ParseQosNotify(kNotifyDownStream, w.Finish().data(), w.Finish().size(), &code);
  EXPECT_EQ(code, kQosMessageDownStream);
  ASSERT_EQ(base->param_type, QosMsgParamBase::kDownStream);
  const auto* down = static_cast<QosMsgParamDownStream*>(base.get());
  EXPECT_EQ(down->msg_code, 4);
  EXPECT_EQ(down->url, "bolt://h/a/s");
  EXPECT_EQ(down->pub_rtt, 30);
  EXPECT_EQ(down->pub_loss_rate, 2);
  EXPECT_EQ(down->pub_total_bw, 900);
  ASSERT_EQ(down->pub_streams.size(), 2u);  // ssrc 0 kept here
  EXPECT_EQ(down->pub_streams[0].msid, "p1");
  EXPECT_EQ(down->pub_streams[1].ssrc, 0u);
  EXPECT_EQ(down->sub_rtt, 40);
  EXPECT_EQ(down->sub_loss_rate, 5);
  ASSERT_EQ(down->sub_streams.size(), 1u);
  EXPECT_EQ(down->sub_streams[0].alloc_bw, 12);
  // The parser never sets url on an entry, so it is empty even though the body carries a URL of
  // its own in item 2.
  EXPECT_EQ(down->sub_streams[0].url, "");
  EXPECT_EQ(down->sub_total_bw, 700);

  // Items 2 and 4 to 9 are left out. Item 10 must still be found, since items are looked up by
  // number and not by position.
  TLVWriter bare;
  bare.AddU8(1, 4);
  bare.AddU16(3, 30);
  bare.AddU16(10, 700);
  auto d = ParseDownStreamNotify(bare.Finish().data(), bare.Finish().size());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->pub_streams.empty());
  EXPECT_TRUE(d->sub_streams.empty());
  EXPECT_EQ(d->sub_total_bw, 700);
}

// Each row gives the items sent and the fields expected. In the row with item 2 = 0 and item 4 =
// 1, item 2 is present, so item 4 is not consulted and even the msid stays empty.
TEST(QosNotifyTest, ModifyCodecConsultsItem4OnlyWithoutItem2) {
  const struct {
    const char* name;
    std::string msid;
    int item2;  // -1: absent
    int item4;
    std::string want_msid;
    uint32_t want_type;
    uint32_t want_remove_ns;
  } cases[] = {
      {"item 2 = 1", "m", 1, -1, "m", 1, 0},
      {"item 2 = 0, item 4 = 1", "m", 0, 1, "", 0, 0},
      {"item 4 = 1", "m", -1, 1, "m", 0, 1},
      {"item 4 = 0", "m", -1, 0, "", 0, 0},
      {"empty msid", "", 1, -1, "", 0, 0},
      {"neither", "m", -1, -1, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLVWriter w;
    w.AddText(1, c.msid);
    // A negative table value leaves the item out, which the parser treats differently from an item
    // that holds 0.
    if (c.item2 >= 0) w.AddU8(2, static_cast<uint8_t>(c.item2));
    if (c.item4 >= 0) w.AddU8(4, static_cast<uint8_t>(c.item4));
    int32_t code = 0;
    auto base = ParseQosNotify(kNotifyModifyCodec, w.Finish().data(), w.Finish().size(), &code);
    EXPECT_EQ(code, kQosMessageModifyCodec);
    ASSERT_EQ(base->param_type, QosMsgParamBase::kModifyCodec);
    const auto* m = static_cast<QosMsgParamModifyCodec*>(base.get());
    EXPECT_EQ(m->msid, c.want_msid);
    EXPECT_EQ(m->type, c.want_type);
    EXPECT_EQ(m->remove_ns, c.want_remove_ns);
    // No branch of the parser writes this field, so it keeps its default whatever the body holds.
    EXPECT_EQ(m->modify_codec_max_qp, 0);
  }
}

TEST(QosNotifyTest, SubscriptionInfoKeepsNonEmptyMsids) {
  // Written out as bytes instead of through TLVWriter, so this test does not depend on the writer
  // and the reader agreeing with each other.
  const Bytes body = {1, 0, 0, 1, 0, 2, 'v', '1', 1, 0, 0, 1, 0, 2, 'v', '2'};
  int32_t code = 0;
  auto base = ParseQosNotify(kNotifySubInfo, body.data(), body.size(), &code);
  EXPECT_EQ(code, kQosMessageSubInfo);
  ASSERT_EQ(base->param_type, QosMsgParamBase::kSubInfo);
  EXPECT_EQ(static_cast<QosMsgParamSubInfo*>(base.get())->msids, (std::vector<std::string>{"v1", "v2"}));
  const Bytes empty = {1, 0, 0, 1, 0, 0};
  // The result is dereferenced directly: a parser returns a record even when it keeps nothing from
  // the body.
  EXPECT_TRUE(ParseSubInfoNotify(empty.data(), empty.size())->msids.empty());
}

TEST(QosNotifyTest, OtherTypesHaveNoRecordAndRecordsAreCountedReferences) {
  // Starts at a value that no notify type maps to, so the check after the two refused calls shows
  // that neither wrote to it.
  int32_t code = -1;
  const Bytes body = {1, 0, 1, 7};
  EXPECT_FALSE(ParseQosNotify(kNotifyPassThrough, body.data(), body.size(), &code));
  EXPECT_FALSE(ParseQosNotify(1, body.data(), body.size(), &code));
  EXPECT_EQ(code, -1);
  // An empty body gives a record of zeros.
  EXPECT_TRUE(ParseQosNotify(kNotifyUpStream, nullptr, 0, &code));
  auto record = ParseSubInfoNotify(body.data(), body.size());
  // Make created the object as exactly this subclass, which makes the downcast valid and gives
  // access to the count.
  auto* counted = static_cast<avbase::ReferCountedObject<QosMsgParamSubInfo>*>(record.get());
  EXPECT_EQ(counted->RefCount(), 1u);
  {
    // Converting to a base pointer shares the same object: the count goes from 1 to 2 and drops
    // back to 1 when held leaves the scope.
    rtc::scoped_refptr<QosMsgParamBase> held = record;
    EXPECT_EQ(counted->RefCount(), 2u);
  }
  EXPECT_EQ(counted->RefCount(), 1u);
}

}  // namespace
}  // namespace mirel
