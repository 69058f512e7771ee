/*
 * Exercises StreamInfoManager through its public calls. Each test builds its own manager, feeds it
 * URLs and track parameters through GenStreamInfoRef, then checks the returned record against what
 * the lookups, counters and captured log lines report. The returned references share their record
 * with the manager, so a status set through one steers what the manager does next. The last test
 * adds records on one thread while another looks them up.
 */
#include "realtime/sdk/engine/stream_info_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

// Leaves media_track_infos alone, so an SSRC found there later was put in by the manager.
StreamParam TwoTracks(const std::string& url) {
  StreamParam p;
  p.url = url;
  p.audio_track_count = 1;
  p.audio_tracks[0].track_label = "a0";
  p.video_track_count = 1;
  p.video_tracks[0].track_label = "v0";
  return p;
}

// Plain pairs let a test compare a whole list with ==, which checks the order as well as the
// contents.
std::vector<std::pair<int32_t, int>> Pairs(const std::vector<RtpHeaderExtensionPair>& v) {
  std::vector<std::pair<int32_t, int>> out;
  for (const auto& p : v) out.emplace_back(p.type, p.id);
  return out;
}

// The status of the existing record decides what a second publish of the same URL gets: null while
// the stream is requested, updating or working, a new record under the old id once it has failed
// or stopped.
TEST(StreamInfoManagerTest, RepeatRefusedAndRedoReusesId) {
  struct Case {
    uint32_t status;
    bool refused;
  };
  for (const Case c : {Case{kStreamRequested, true}, Case{kStreamUpdating, true}, Case{kStreamWorking, true},
                       Case{kStreamDnsFailed, false}, Case{kStreamFailed, false}, Case{kStreamStopped, false}}) {
    SCOPED_TRACE(c.status);
    testing::NetsdkLogCapture log;
    // A new manager and log per case, so ids start at 0 and the message counts belong to this
    // status alone.
    StreamInfoManager m;
    const std::string url = "bolt://h/live/s";
    StreamInfoRef first = m.GenStreamInfoRef(0, kServicePublish, url, TwoTracks(url), "t1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->param.stream_id, 0);
    // Occupies id 1. A redo that took a fresh id would therefore get 2, not 0.
    ASSERT_TRUE(m.GenStreamInfoRef(0, kServicePublish, "bolt://h/other", TwoTracks("bolt://h/other"), "t"));
    first->SetStatus(c.status);
    StreamInfoRef again = m.GenStreamInfoRef(0, kServicePublish, url, TwoTracks(url), "t2");
    if (c.refused) {
      EXPECT_FALSE(again);
      EXPECT_EQ(log.Count("Repeat operation pub stream, stream_id=0"), 1u);
      // A refusal must leave the first record in place.
      EXPECT_EQ(m.FindStreamInfoById(0).get(), first.get());
    } else {
      ASSERT_TRUE(again);
      EXPECT_EQ(again->param.stream_id, 0);
      EXPECT_EQ(again->GetStatus(), kStreamCreated);
      // The redo's record replaces the old one in the lookup, so the count below stays at 2 in
      // both branches.
      EXPECT_EQ(m.FindStreamInfoById(0).get(), again.get());
      EXPECT_EQ(log.Count("redo pub stream, stream_id=0"), 1u);
    }
    EXPECT_EQ(m.GetStreamCount(), 2u);
    // Ids are never reused for a new URL.
    EXPECT_EQ(m.GenStreamInfoRef(0, kServicePublish, "bolt://h/third", TwoTracks("bolt://h/third"), "t")
                  ->param.stream_id,
              2);
  }
}

// The part of the URL before '?' or '@' identifies a stream; the rest is ignored in lookups and in
// the repeat check.
TEST(StreamInfoManagerTest, UrlsDifferingAfterQueryShareOneRecord) {
  StreamInfoManager m;
  const std::string a = "bolt://h/live/s?slb_ip=127.0.0.1:1&x=1";
  StreamInfoRef info = m.GenStreamInfoRef(1, kServicePublish, a, TwoTracks(a), "t");
  ASSERT_TRUE(info);
  EXPECT_EQ(m.FindStreamInfoByUrl("bolt://h/live/s?y=2").get(), info.get());
  EXPECT_EQ(m.FindStreamIdByUrl("bolt://h/live/s@sfu_ip=1.2.3.4"), 0);
  // No status was set on the first record, so a repeat is refused in the initial status too.
  EXPECT_FALSE(m.GenStreamInfoRef(1, kServicePublish, "bolt://h/live/s?z", TwoTracks("bolt://h/live/s?z"), "t"));
  // A shared prefix is not enough: "s2" must not find "s".
  EXPECT_EQ(m.FindStreamInfoByUrl("bolt://h/live/s2"), nullptr);
  // The record still keeps the full URL, query included.
  EXPECT_EQ(m.GetFirstUrl(), a);
  EXPECT_EQ(m.GetFirstTraceTag(), "t");
}

TEST(StreamInfoManagerTest, SsrcsOfPublishedAndSubscribedTracks) {
  StreamInfoManager m;
  StreamParam p = TwoTracks("bolt://h/a");
  p.audio_track_count = 2;
  p.video_track_count = 3;
  // Three entries, two of them with an SSRC, go in. One entry must come out, with the first SSRC,
  // 777, kept.
  p.video_tracks[1].media_track_infos.resize(3);
  p.video_tracks[1].media_track_infos[0].ssrc = 777;
  p.video_tracks[1].media_track_infos[1].ssrc = 778;
  StreamInfoRef pub = m.GenStreamInfoRef(1, kServicePublish, "bolt://h/a", p, "t");
  ASSERT_TRUE(pub);
  std::set<uint32_t> seen;
  auto check = [&](const TrackParam& t) {
    ASSERT_EQ(t.media_track_infos.size(), 1u);
    EXPECT_NE(t.media_track_infos[0].ssrc, 0u);
    // insert().second is false for a duplicate, so this proves the SSRCs unique across audio and
    // video.
    EXPECT_TRUE(seen.insert(t.media_track_infos[0].ssrc).second);
    EXPECT_EQ(m.GetStreamIdBySsrc(t.media_track_infos[0].ssrc), 0);
  };
  for (int i = 0; i < 2; ++i) check(pub->param.audio_tracks[i]);
  for (int i = 0; i < 3; ++i) check(pub->param.video_tracks[i]);
  EXPECT_EQ(pub->param.video_tracks[1].media_track_infos[0].ssrc, 777u);
  // 2 audio and 3 video tracks with one SSRC each make 5; the subscription below adds none.
  EXPECT_EQ(m.GetSsrcCount(), 5u);

  StreamParam s = TwoTracks("bolt://h/b");
  StreamInfoRef sub = m.GenStreamInfoRef(1, kServiceSubscribe, "bolt://h/b", s, "t");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->param.audio_tracks[0].media_track_infos.empty());
  EXPECT_TRUE(sub->param.video_tracks[0].media_track_infos.empty());
  EXPECT_EQ(m.GetSsrcCount(), 5u);
  // -1 marks an unknown SSRC, since 0 is a valid stream id.
  EXPECT_EQ(m.GetStreamIdBySsrc(12345), -1);

  // An update re-registers the stream's SSRCs.
  StreamParam updated = pub->param;
  // With 2 audio and 1 video track left, 3 SSRCs remain: the update drops the stream's old entries
  // rather than adding to them.
  updated.video_track_count = 1;
  m.OnUpdateSsrcToTrackList(updated);
  EXPECT_EQ(m.GetSsrcCount(), 3u);
}

TEST(StreamInfoManagerTest, RequestedExtensionPairsPerFlag) {
  using P = std::vector<std::pair<int32_t, int>>;
  StreamInfoManager m;
  StreamInfoRef rtc = m.GenStreamInfoRef(0, kServicePublish, "bolt://h/0", TwoTracks("bolt://h/0"), "t");
  EXPECT_EQ(Pairs(rtc->audio_ext_request), (P{{1, 5}, {9, 12}}));
  EXPECT_EQ(Pairs(rtc->video_ext_request), (P{{1, 5}, {7, 13}}));
  StreamInfoRef lynx = m.GenStreamInfoRef(1, kServicePublish, "bolt://h/1", TwoTracks("bolt://h/1"), "t");
  EXPECT_EQ(Pairs(lynx->audio_ext_request), (P{{1, 5}}));
  EXPECT_EQ(Pairs(lynx->video_ext_request), (P{{1, 5}, {10, 14}}));
  // The pair {1, 5}, requested for both audio and video, appears once in the combined list.
  EXPECT_EQ(Pairs(RequestHeaderExtensionPairs(0, kServicePublish)), (P{{1, 5}, {9, 12}, {7, 13}}));
  EXPECT_EQ(Pairs(RequestHeaderExtensionPairs(1, kServicePublish)), (P{{1, 5}, {10, 14}, {2, 12}}));
  // The same pairs as for publishing, in another order, which the comparison also checks.
  EXPECT_EQ(Pairs(RequestHeaderExtensionPairs(1, kServiceSubscribe)), (P{{1, 5}, {2, 12}, {10, 14}}));
  // For 5 a record is still created, but without extension pairs or generated SSRCs.
  StreamInfoRef other = m.GenStreamInfoRef(5, kServicePublish, "bolt://h/5", TwoTracks("bolt://h/5"), "t");
  EXPECT_TRUE(other->audio_ext_request.empty());
  EXPECT_TRUE(other->param.audio_tracks[0].media_track_infos.empty());
}

TEST(StreamInfoManagerTest, RemoveStoppedAndByStatus) {
  StreamInfoManager m;
  StreamInfoRef a = m.GenStreamInfoRef(0, kServicePublish, "bolt://h/a", TwoTracks("bolt://h/a"), "t");
  StreamInfoRef b = m.GenStreamInfoRef(0, kServicePublish, "bolt://h/b", TwoTracks("bolt://h/b"), "t");
  a->SetStatus(kStreamRequested);
  std::vector<StreamInfoRef> out;
  m.GetStreamsByStatus({kStreamRequested, kStreamUpdating}, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].get(), a.get());
  // A stream that is not stopped stays, and the call returns -1; after the status change the same
  // stream is removed with 0.
  EXPECT_EQ(m.RemoveStoppedStream("bolt://h/a"), -1);
  a->SetStatus(kStreamStopped);
  EXPECT_EQ(m.RemoveStoppedStream("bolt://h/a?q"), 0);
  EXPECT_EQ(m.GetStreamCount(), 1u);
  m.Clear();
  EXPECT_EQ(m.GetStreamCount(), 0u);
  EXPECT_EQ(m.GetSsrcCount(), 0u);
  // The caller's references outlive the bookkeeping's.
  EXPECT_EQ(b->param.stream_id, 1);
}

// A lookup from another thread sees a record only once it is complete.
TEST(StreamInfoManagerTest, ConcurrentLookupNeverSeesHalfBuiltRecord) {
  StreamInfoManager m;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> found{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (int i = 0; i < 50; ++i) {
        StreamInfoRef info = m.FindStreamInfoByUrl("bolt://h/s" + std::to_string(i));
        // Null only means that the writer has not added this URL yet.
        if (!info) continue;
        ++found;
        // URLs are added in order to an empty manager, so record i must have id i.
        if (info->service != kServicePublish || info->trace_tag != "tag" || info->param.stream_id != i ||
            info->param.audio_tracks[0].media_track_infos.size() != 1 || info->video_ext_request.size() != 2)
          ++bad;
      }
    }
  });
  for (int i = 0; i < 50; ++i) {
    const std::string url = "bolt://h/s" + std::to_string(i);
    ASSERT_TRUE(m.GenStreamInfoRef(0, kServicePublish, url, TwoTracks(url), "tag"));
  }
  while (found.load() == 0) std::this_thread::yield();
  // Set only after the reader has found a record; otherwise zero bad records could mean that none
  // was looked at.
  done = true;
  // The reader raises found before it checks the fields, so bad is final only after the join.
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace mirel
