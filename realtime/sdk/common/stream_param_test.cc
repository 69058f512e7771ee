/*
 * Checks the text form, copying, merging and extension check of stream descriptions, and then the
 * codec kinds, defaults and buffer references of media packets. Most stream tests start from
 * Published(), a filled description with one audio and one video track, and change the fields they
 * need. Expected dumps are written out in full, so they fix field order and punctuation as well as
 * values. Tests that look at log output create a NetsdkLogCapture before the call under test and
 * read its lines afterwards.
 */
#include "realtime/sdk/common/stream_param.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "realtime/sdk/common/packet.h"
#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Takes at most eight entries, the size of the payloads array, since the loop writes one slot for
// each entry given. Slots beyond them keep kind 0 and type 0.
MediaTrackInfo Info(uint32_t ssrc, std::vector<PayloadEntry> payloads) {
  MediaTrackInfo info;
  info.ssrc = ssrc;
  for (size_t i = 0; i < payloads.size(); ++i) info.payloads[i] = payloads[i];
  info.payload_count = static_cast<int32_t>(payloads.size());
  return info;
}

// One AAC track and one H.264 track with parameter sets, as a publisher
// describes them once the server has answered.
StreamParam Published() {
  StreamParam p;
  p.url = "bolt://h:1106/live/stream01";
  p.trace_id = "tr1";
  p.stream_id = 3;
  p.stream_mode = 1;
  p.audio_track_count = 1;
  AudioTrackParam& a = p.audio_tracks[0];
  a.track_label = "lynx audio";
  // Each pair is kind, then payload type; the dump shows these two as 3=99,2=127, with a comma
  // after the last one as well.
  a.media_track_infos.push_back(Info(1111, {{3, 99}, {2, 127}}));
  a.codec = 1006;
  a.sample_rate = 48000;
  a.channels = 1;
  a.aac_config_len = 2;
  // In decimal these bytes are 17 and 144, which the dump runs together as 17144.
  a.aac_config[0] = 0x11;
  a.aac_config[1] = 0x90;
  p.video_track_count = 1;
  VideoTrackParam& v = p.video_tracks[0];
  v.track_label = "lynx video";
  v.media_track_infos.push_back(Info(2222, {{4, 100}}));
  v.codec = 3;
  v.bitrate_bps = 1000000;
  v.width = 544;
  v.height = 960;
  v.fps = 20;
  v.ltr = true;
  // In decimal 103, 66, 0, 31, so the dump reads 10366031; the PPS bytes 104, 206, 60, 128 read
  // 10420660128. No VPS is set, which covers the empty form.
  const uint8_t sps[] = {0x67, 0x42, 0x00, 0x1f};
  const uint8_t pps[] = {0x68, 0xce, 0x3c, 0x80};
  // The setters copy the bytes, so the returned description does not depend on these local arrays.
  v.SetSps(sps, 4);
  v.SetPps(pps, 4);
  return p;
}

// The arrays hold eight constructed tracks from the start, yet no track block is printed, because
// the blocks follow the counts and both are 0.
TEST(StreamParamTest, DefaultsAndTheirDump) {
  StreamParam p;
  EXPECT_EQ(p.stream_id, -1);
  EXPECT_EQ(p.audio_tracks[0].type, 1);
  EXPECT_EQ(p.audio_tracks[0].bitrate_bps, 24576u);
  EXPECT_EQ(p.video_tracks[0].type, 2);
  EXPECT_EQ(p.video_tracks[0].bitrate_bps, 524288u);
  EXPECT_EQ(p.video_tracks[0].width, 720);
  EXPECT_EQ(p.video_tracks[0].height, 1280);
  EXPECT_EQ(p.video_tracks[0].fps, 30);
  EXPECT_TRUE(p.video_tracks[0].active);
  EXPECT_EQ(p.ToString(),
            "trace_id=, stream_id=-1, url=<invalid url>, stream_mode=0, audio_track_count=0, "
            "video_track_count=0");
}

// Bitrate is left at its default for audio (24576) and set for video (1000000), so the dump shows
// one of each.
TEST(StreamParamTest, DumpOfOneAudioAndOneVideoTrack) {
  EXPECT_EQ(Published().ToString(),
            "trace_id=tr1, stream_id=3, url=bolt://h:1106/live/str***, stream_mode=1, "
            "audio_track_count=1, video_track_count=1, "
            "audio_track_0={track_label=lynx audio, active=1, ssrc=1111, payload_size=2, "
            "payload={3=99,2=127,}, codec=1006, type=1, bitrate_bps=24576, sample_rate=48000, "
            "channels=1, aac_config_len=2, aac_config=17144, opus_inband_fec=0, opus_dtx=0}, "
            "video_track_0={track_label=lynx video, active=1, ssrc=2222, payload_size=1, "
            "payload={4=100,}, codec=3, type=2, bitrate_bps=1000000, width=544, height=960, "
            "fps=20, ltr=1, scc=0, rcc=0, sps_len=4, sps=10366031, pps_len_=4, pps=10420660128, "
            "vps_len_=0, vps_=}");
}

// Tracks that are counted but have no media info take the early return in AppendTrackHead, which
// must print the same field names with zeros and an empty payload list. Only the video track is
// inactive, so active=1 and active=0 both appear.
TEST(StreamParamTest, DumpOfTracksWithoutMediaTrackInfo) {
  StreamParam p;
  p.audio_track_count = 1;
  p.video_track_count = 1;
  p.video_tracks[0].active = false;
  EXPECT_EQ(p.ToString(),
            "trace_id=, stream_id=-1, url=<invalid url>, stream_mode=0, audio_track_count=1, "
            "video_track_count=1, audio_track_0={track_label=, active=1, ssrc=0, payload_size=0, "
            "payload={}, codec=0, type=1, bitrate_bps=24576, sample_rate=0, channels=0, "
            "aac_config_len=0, aac_config=, opus_inband_fec=0, opus_dtx=0}, "
            "video_track_0={track_label=, active=0, ssrc=0, payload_size=0, payload={}, codec=0, "
            "type=2, bitrate_bps=524288, width=720, height=1280, fps=30, ltr=0, scc=0, rcc=0, "
            "sps_len=0, sps=, pps_len_=0, pps=, vps_len_=0, vps_=}");
}

// Counts outside the arrays must change neither which memory is read nor how many blocks appear:
// 40 video tracks give blocks 0 to 7, and -3 audio tracks give none.
TEST(StreamParamTest, DumpStaysInsideTheRecordForBrokenCounts) {
  StreamParam p = Published();
  p.video_track_count = 40;
  p.audio_track_count = -3;
  p.audio_tracks[0].aac_config_len = 300;
  // Only eight payload slots exist, so the payload loop has to stop at 8 here.
  p.video_tracks[0].media_track_infos[0].payload_count = 99;
  const std::string text = p.ToString();
  EXPECT_THAT(text, HasSubstr("video_track_7={"));
  // The digit in the searched name matters: video_track_count is still in the text and would match
  // a shorter string.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("video_track_8")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("audio_track_0")));
}

// The secret stands once in the query before the @ and once after it; neither place may reach the
// dump.
TEST(StreamParamTest, UrlsInTheDumpAreRedacted) {
  for (const char* url : {"bolt://h:1106/live/s?auth_key=1-0-0-SECRET@slb_ip=1.2.3.4",
                          "bolt://h:1106/live/stream01@sfu_ip=1.2.3.4&token=SECRET2"}) {
    StreamParam p;
    p.url = url;
    const std::string text = p.ToString();
    EXPECT_THAT(text, ::testing::Not(HasSubstr("SECRET"))) << text;
    // The name may be fully starred or keep its first three letters. The comma straight after the
    // stars shows that nothing of the URL follows them.
    EXPECT_THAT(text, ::testing::ContainsRegex("url=bolt://h:1106/live/(\\*\\*\\*|str\\*\\*\\*), "));
  }
}

TEST(StreamParamTest, PrintWithTitleLogsTheDumpAtInfo) {
  testing::NetsdkLogCapture log;
  Published().PrintWithTitle("Signaling OnPub", "tag9");
  const auto lines = log.Lines();
  // An ASSERT, because lines[0] is read next and must exist.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kNetsdkLogInfo);
  EXPECT_THAT(lines[0].text, HasSubstr("[tag9]"));
  EXPECT_THAT(lines[0].text, HasSubstr("] Signaling OnPub, StreamParam={trace_id=tr1, "));
  // The first closing brace ends the video track, the second ends StreamParam={.
  EXPECT_THAT(lines[0].text, ::testing::EndsWith("vps_len_=0, vps_=}}"));
}

// The source lives on the heap so that it can be destroyed partway, after which the copy has to
// stand on its own buffers.
TEST(StreamParamTest, CopyRules) {
  auto src = std::make_unique<StreamParam>(Published());
  // Only the count goes past the array; the copy must bring 9 down to 8.
  src->video_track_count = 9;
  src->audio_track_count = 3;
  // 30 is above the limit of 24 and must become 0, while 24 on the next track is the largest
  // length accepted. Index 23 is the last byte, so it shows that the full array was copied.
  src->audio_tracks[1].aac_config_len = 30;
  src->audio_tracks[2].aac_config_len = 24;
  src->audio_tracks[2].aac_config[23] = 7;
  // A negative length with no buffer takes the clearing branch of CopyBytes, which gives length 0
  // and a null pointer.
  src->video_tracks[1].sps_len = -5;
  src->video_tracks[2].SetVps(reinterpret_cast<const uint8_t*>("\x40\x01"), 2);

  StreamParam copy(*src);
  EXPECT_EQ(copy.video_track_count, 8);
  EXPECT_EQ(copy.audio_track_count, 3);
  EXPECT_EQ(copy.audio_tracks[0].aac_config_len, 2);
  EXPECT_EQ(copy.audio_tracks[1].aac_config_len, 0);
  EXPECT_EQ(copy.audio_tracks[2].aac_config_len, 24);
  EXPECT_EQ(copy.audio_tracks[2].aac_config[23], 7);
  EXPECT_EQ(copy.video_tracks[1].sps_len, 0);
  EXPECT_EQ(copy.video_tracks[1].sps, nullptr);
  EXPECT_EQ(copy.url, src->url);
  EXPECT_EQ(copy.trace_id, "tr1");
  EXPECT_EQ(copy.stream_id, 3);
  EXPECT_EQ(copy.stream_mode, 1);
  EXPECT_EQ(copy.video_tracks[0].media_track_infos[0].ssrc, 2222u);
  // Fresh parameter-set buffers: the copy outlives its source.
  EXPECT_NE(copy.video_tracks[0].sps.get(), src->video_tracks[0].sps.get());
  EXPECT_NE(copy.video_tracks[2].vps.get(), src->video_tracks[2].vps.get());
  // From here on, a buffer shared with the source would be read after its release.
  src.reset();
  EXPECT_EQ(copy.video_tracks[0].sps[3], 0x1f);
  EXPECT_EQ(copy.video_tracks[2].vps[1], 0x01);
  EXPECT_EQ(copy.video_tracks[2].vps_len, 2);

  // Assignment over a description with more tracks keeps those beyond the count.
  StreamParam target = Published();
  // The target has two tracks and the source one, so the assignment rewrites index 0 only and
  // "kept" at index 1 survives.
  target.video_track_count = 2;
  target.video_tracks[1].track_label = "kept";
  StreamParam one = Published();
  // Clears the source's SPS, so the assignment must drop the four bytes the target already holds
  // and not leave them in place.
  one.video_tracks[0].SetSps(nullptr, 0);
  target = one;
  EXPECT_EQ(target.video_track_count, 1);
  EXPECT_EQ(target.video_tracks[0].sps, nullptr);
  EXPECT_EQ(target.video_tracks[1].track_label, "kept");
  const StreamParam& same = target;
  // Self-assignment returns early and must leave the fields intact.
  target = same;
  EXPECT_EQ(target.video_tracks[0].track_label, "lynx video");
}

// The matching labels sit at different indexes, 0 in dst and 1 in src, so pairing by index would
// wrongly give "cam" the width 1 of "other". The "screen" track has no match and keeps the default
// width of 720.
TEST(StreamParamTest, UpdateTrackParamTakesSettingsOfTheSameLabel) {
  StreamParam dst;
  dst.video_track_count = 2;
  dst.video_tracks[0].track_label = "cam";
  dst.video_tracks[1].track_label = "screen";
  StreamParam src;
  src.video_track_count = 2;
  src.video_tracks[0].track_label = "other";
  src.video_tracks[0].width = 1;
  src.video_tracks[1].track_label = "cam";
  src.video_tracks[1].bitrate_bps = 800000;
  src.video_tracks[1].width = 544;
  src.video_tracks[1].height = 960;
  src.video_tracks[1].fps = 20;
  src.video_tracks[1].min_bitrate_bps = 100000;
  src.video_tracks[1].ltr = true;  // not taken
  testing::NetsdkLogCapture log;
  UpdateTrackParam(&dst, src);
  const VideoTrackParam& cam = dst.video_tracks[0];
  EXPECT_EQ(cam.bitrate_bps, 800000u);
  EXPECT_EQ(cam.width, 544);
  EXPECT_EQ(cam.height, 960);
  EXPECT_EQ(cam.fps, 20);
  EXPECT_EQ(cam.min_bitrate_bps, 100000);
  EXPECT_FALSE(cam.ltr);
  EXPECT_EQ(dst.video_tracks[1].width, 720);
  // ElementsAre with one matcher also demands exactly one such line, so the unmatched track must
  // not log.
  EXPECT_THAT(log.Matching("Update video track param"),
              ElementsAre(HasSubstr("Update video track param, i=0, track=cam, w=544, h=960, "
                                    "fps=20, bps=800000")));
}

TEST(StreamParamTest, VerifyRtpHeaderExtentionResponse) {
  using Request = std::vector<RtpHeaderExtensionPair>;
  using Response = std::vector<RtpHeaderExtension>;
  // A null log means that the call must log nothing; otherwise the text is the end of the single
  // error line expected.
  struct Case {
    const char* name;
    Request request;
    Response response;
    bool ok;
    const char* log;
  };
  // Request pairs are type, then id. In the last row both lists have three entries, so the size
  // check passes; id 5 is found, id 12 is not, and the search ends at index 1.
  const Case cases[] = {
      {"size differs", {{1, 5}, {9, 12}}, {{5, "a"}, {12, "b"}, {13, "c"}}, false,
       "verify rtp header ext, size fail, request=2, response=3"},
      {"empty request", {}, {}, true, nullptr},
      {"all granted, any order", {{1, 5}, {9, 12}}, {{12, "b"}, {5, "a"}}, true, nullptr},
      {"second missing", {{1, 5}, {9, 12}, {7, 13}}, {{5, "a"}, {13, "c"}, {14, "d"}}, false,
       "verify rtp header ext, request[1] fail, type=9, id=12"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.name);
    testing::NetsdkLogCapture log;
    EXPECT_EQ(VerifyRtpHeaderExtentionResponse(c.request, c.response), c.ok);
    const auto lines = log.Lines();
    if (c.log) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, kNetsdkLogError);
      // Compares the end only, as the logger puts its own prefix before the message.
      EXPECT_THAT(lines[0].text, ::testing::EndsWith(c.log));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// Codes without a name must give an empty string, including 1002 to 1005, which lie between named
// ones.
TEST(PacketTest, CodecNamesAndKinds) {
  const std::pair<uint32_t, const char*> names[] = {
      {3, "H264"}, {4, "HEVC"}, {1000, "opus"}, {1001, "G722"}, {1006, "AAC"}, {1007, "PCM"},
      {1002, ""},  {1003, ""},  {1004, ""},     {1005, ""},     {0, ""},      {5, ""}};
  for (const auto& [codec, name] : names) EXPECT_EQ(CodecTypeToString(codec), name) << codec;

  auto packet = MakeRefCounted<VideoPacket>(16u);
  // The inner pair is the expected IsVideo, then IsAudio. One VideoPacket serves for all rows:
  // with codec 1000 it must report audio, so the answer follows the codec field and not the class.
  // Codes 1003 and 0 are neither.
  const std::pair<uint32_t, std::pair<bool, bool>> kinds[] = {
      {3, {true, false}},     {4, {true, false}},     {1000, {false, true}},
      {1001, {false, true}},  {1006, {false, true}},  {1007, {false, true}},
      {1003, {false, false}}, {0, {false, false}}};
  for (const auto& [codec, kind] : kinds) {
    packet->codec = codec;
    EXPECT_EQ(packet->IsVideo(), kind.first) << codec;
    EXPECT_EQ(packet->IsAudio(), kind.second) << codec;
  }
}

// Timestamps and audio_level start at -1, whereas the capture and encode times start at 0, so code
// that tests for an unset value must use the right one.
TEST(PacketTest, ConstructionDefaultsAndBufferReferences) {
  auto video = MakeRefCounted<VideoPacket>(100u);
  ASSERT_NE(video->buffer, nullptr);
  EXPECT_EQ(video->size(), 100u);
  EXPECT_EQ(video->capture_time_ms, 0);
  EXPECT_EQ(video->encode_end_ms, 0);
  EXPECT_EQ(video->timestamp, -1);
  EXPECT_EQ(video->timestamp2, -1);
  EXPECT_EQ(video->frame_type, 0u);
  EXPECT_EQ(video->picture_id, 0);

  const uint8_t bytes[] = {1, 2, 3};
  auto audio = MakeRefCounted<AudioPacket>(bytes, 3u);
  EXPECT_EQ(audio->size(), 3u);
  EXPECT_EQ(audio->data()[2], 3);
  EXPECT_EQ(audio->sample_rate, 0);
  EXPECT_EQ(audio->channels, 0);
  EXPECT_EQ(audio->audio_level, -1);
  EXPECT_EQ(audio->bytes_per_sample, 2);
  EXPECT_EQ(audio->timestamp_samples, 0u);
  // Without arguments no buffer is allocated, unlike the sized constructor above.
  EXPECT_EQ(MakeRefCounted<AudioPacket>()->buffer, nullptr);

  // A packet made over a buffer takes its own reference and drops it at the end.
  auto* raw = static_cast<uint8_t*>(std::malloc(8));
  // The test holds the first reference itself, which is why the counts below are 2 inside the
  // block and 1 after it.
  avbase::ReferCountedObject<avbase::Buffer>* buffer = avbase::Buffer::CreateOwned(raw, 8);
  {
    auto shared = MakeRefCounted<VideoPacket>(static_cast<avbase::Buffer*>(buffer));
    EXPECT_EQ(buffer->RefCount(), 2u);
    // The same address shows that the packet uses the given buffer and does not copy the bytes.
    EXPECT_EQ(shared->data(), raw);
  }
  EXPECT_EQ(buffer->RefCount(), 1u);
  // Gives up the test's own reference, the last one left.
  buffer->Release();
}

}  // namespace
}  // namespace mirel
