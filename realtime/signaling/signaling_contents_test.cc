// Stream descriptions to message records and back: fixed payload types per
// stream mode, the AUDIO and VIDEO records, the extension table, server
// codes, the AAC configuration and the received mini SDP.
#include "realtime/signaling/signaling_contents.h"

#include <gtest/gtest.h>

#include "realtime/rtp_rtcp/rtp_extension_uris.h"
#include "realtime/sdk/common/packet.h"
#include "realtime/signaling/signaling_test_util.h"
#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

using vorn::Bytes;
using vorn::RtcpAppAudioTrack;
using vorn::RtcpAppMiniSdp;
using vorn::RtcpAppVideoTrack;
using vorn::testing::Hex;
using vorn::testing::ToHex;

// Serializes one audio record with the real TLV writer, so the expected hex strings pin item order
// and widths as well as values. Each item reads as a tag byte, a two-byte big-endian length and
// the value: "03 00 04 00 00 00 11" is tag 3, length 4, SSRC 0x11.
std::string Items(const RtcpAppAudioTrack& t) {
  vorn::TLVWriter w;
  vorn::WriteAudioTrack(t, &w);
  return ToHex(w.Finish());
}

// The video counterpart has its own tag numbering: codec info is tag 4 in both records, but trans
// config is tag 5 here and tag 7 in an audio record.
std::string Items(const RtcpAppVideoTrack& t) {
  vorn::TLVWriter w;
  vorn::WriteVideoTrack(t, &w);
  return ToHex(w.Finish());
}

// One media-track record with a placeholder payload entry. The video helper uses it too, so a
// builder has to replace the kind as well as the number; an entry still reading (audio, 1)
// afterwards means the list was left alone, as the stream mode 2 case expects.
MediaTrackInfo Info(uint32_t ssrc) {
  MediaTrackInfo info;
  info.ssrc = ssrc;
  info.payload_count = 1;
  info.payloads[0] = {kPayloadAudio, 1};
  return info;
}

// With `with_info` false the track has no media-track record, and the message kinds treat that
// differently: PUB and PUBU leave the track out, SUB sends just its label, and SUBU sends a
// shortened record.
AudioTrackParam Audio(int32_t codec, int32_t rate, int32_t channels, bool with_info = true) {
  AudioTrackParam t;
  t.track_label = "a";
  t.codec = codec;
  t.sample_rate = rate;
  t.channels = channels;
  if (with_info) t.media_track_infos.push_back(Info(0x11));
  return t;
}

// The label is a parameter because in stream mode 1 it takes part in choosing the video payload
// type.
VideoTrackParam Video(const std::string& label = "v", bool with_info = true) {
  VideoTrackParam t;
  t.track_label = label;
  t.codec = kCodecH264;
  if (with_info) t.media_track_infos.push_back(Info(0x22));
  return t;
}

// Payload entries as (kind, payload type).
using Entries = std::vector<std::pair<int32_t, int>>;

// Reads back the payload list that a builder or the parser left in the first media-track record.
// `at(0)` throws for a track without a record instead of reading out of bounds, and entries beyond
// `payload_count` are ignored, so that count has to be kept in step with the array.
Entries Payloads(const TrackParam& t) {
  const MediaTrackInfo& info = t.media_track_infos.at(0);
  Entries out;
  for (int i = 0; i < info.payload_count; ++i) out.emplace_back(info.payloads[i].kind, info.payloads[i].payload_type);
  return out;
}

class ContentsTest : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture for each test, so the capture exists before the test body
  // runs and is gone after it.
  testing::NetsdkLogCapture log_{kNetsdkLogOff};
};

// Builds a complete PUB block and checks it from both sides: the records and extension that will
// be sent, and the payload lists written back into the caller's StreamParam.
TEST_F(ContentsTest, PublishBlockCarriesUrlModeTracksAndTheRequestExtension) {
  StreamParam p;
  p.url = "bolt://h/app/s";
  p.stream_mode = 1;
  p.audio_tracks[0] = Audio(kCodecAac, 44100, 2);
  p.audio_tracks[0].aac_config_len = 2;
  p.audio_tracks[0].aac_config[0] = 0x12;
  p.audio_tracks[0].aac_config[1] = 0x10;
  p.audio_tracks[1] = Audio(kCodecAac, 44100, 2, false);  // no media-track record: left out
  p.audio_track_count = 2;
  p.video_tracks[0] = Video();
  p.video_track_count = 1;
  vorn::RtcpAppPubParam block;
  // Two pairs of type 1: only the first goes into the request.
  BuildPubParam(&block, &p, "cookie", {{1, 3}, {5, 4}, {1, 9}}, "tag");
  EXPECT_EQ(block.url, "bolt://h/app/s");
  EXPECT_EQ(block.stream_mode, 1);
  ASSERT_EQ(block.sdp.audios.size(), 1u);
  ASSERT_EQ(block.sdp.videos.size(), 1u);
  // PUB leaves the mini SDP head unset and states version 1 in the request extension's own header,
  // whereas a SUB block with payloads fills both.
  EXPECT_FALSE(block.sdp.head.valid);
  EXPECT_EQ(block.ext.cookie, "cookie");
  EXPECT_EQ(block.ext.item3, 1u);
  EXPECT_TRUE(block.ext.sdp_header.valid);
  EXPECT_EQ(block.ext.sdp_header.version, 1);
  // The pairs are flattened to type, id, type, id in input order. Type 1 keeps id 3, and the later
  // (1, 9) adds nothing.
  EXPECT_EQ(block.ext.sdp_header.rtp_ext, Bytes({1, 3, 5, 4}));
  // The attribute is text: the two ASCII characters '2' and '0', not a byte of value 20.
  EXPECT_EQ(block.ext.sdp_header.attributes.attr1, Bytes({'2', '0'}));
  EXPECT_EQ(block.ext.sdp_header.item4, Bytes({0x80}));
  // Stream mode 1: AAC audio payload type 99 alone; video 100.
  EXPECT_EQ(Payloads(p.audio_tracks[0]), (Entries{{kPayloadAudio, 99}}));
  // The type in the caller's track must equal the one in the record, 100 here and 0x64 in the hex
  // below, since both describe the same RTP stream.
  EXPECT_EQ(Payloads(p.video_tracks[0]), (Entries{{kPayloadVideo, 100}}));
  // active, pt 99, msid, SSRC, codec info (AAC, 44100, 2), 24576/1024 = 24,
  // AAC config, trans config D0 00.
  EXPECT_EQ(Items(block.sdp.audios[0]),
            "0e 00 01 01 01 00 01 63 02 00 01 61 03 00 04 00 00 00 11 04 00 06 01 00 00 ac 44 02 0c 00 06 00 18 00 "
            "00 00 00 05 00 02 12 10 07 00 02 d0 00");
  // active, pt 100, msid, SSRC, codec 1, trans config D0 00, msid info
  // (524288/1024 = 512), ltr, rcc.
  EXPECT_EQ(Items(block.sdp.videos[0]),
            "12 00 01 01 01 00 01 64 02 00 01 76 03 00 04 00 00 00 22 04 00 01 01 05 00 02 d0 00 0e 00 07 00 02 00 "
            "00 00 00 00 0f 00 01 00 13 00 01 00");
}

// A SUB block names each track by label, and the records and the SDP header depend on media-track
// records. The same StreamParam is built twice, first with no such record and then with one on the
// video track.
TEST_F(ContentsTest, SubscribeBlockListsLabelsAndCopiesTheHeaderOnlyWithPayloads) {
  StreamParam p;
  p.url = "u";
  p.video_tracks[0] = Video("v", false);
  p.video_track_count = 1;
  p.audio_tracks[0] = Audio(kCodecOpus, 48000, 2, false);
  p.audio_track_count = 1;
  vorn::RtcpAppSubParam bare;
  BuildSubParam(&bare, &p, "", {{1, 3}, {1, 4}}, "tag");
  // Audio labels come before video labels whatever order the caller filled the arrays in; the
  // video track was set first above.
  EXPECT_EQ(bare.track_labels, (std::vector<std::string>{"a", "v"}));  // audio first
  EXPECT_TRUE(bare.sdp.audios.empty() && bare.sdp.videos.empty());
  // The extension pairs passed in are dropped along with the header, so a SUB without payloads
  // requests no RTP header extensions.
  EXPECT_FALSE(bare.ext.sdp_header.valid);  // no track with payloads: no header
  EXPECT_EQ(bare.ext.item3, 0u);
  EXPECT_EQ(bare.item24, 0);

  // Just the video track gains a record. The audio track still has none, so it adds no record to
  // the mini SDP below.
  p.video_tracks[0] = Video("v", true);
  vorn::RtcpAppSubParam full;
  BuildSubParam(&full, &p, "ck", {{1, 3}, {1, 4}, {7, 5}}, "tag");
  EXPECT_TRUE(full.sdp.head.valid);
  // This version is not a mere label: in stream mode 0 RtcpAppAddAudioConfig picks the payload
  // types by the head's version, so the head has to be filled before audio tracks are added.
  EXPECT_EQ(full.sdp.head.version, 1);
  EXPECT_TRUE(full.ext.sdp_header.valid);
  EXPECT_EQ(full.ext.sdp_header.rtp_ext, Bytes({1, 3, 7, 5}));
  EXPECT_EQ(full.ext.cookie, "ck");
  EXPECT_TRUE(full.sdp.audios.empty());
  EXPECT_EQ(full.sdp.videos.size(), 1u);
}

// Feeds one description and one update list to both update builders, so a difference between the
// blocks can come only from the builders.
TEST_F(ContentsTest, UpdateWithATrackWithoutMediaRecordSubscribeSendsItPublishLeavesItOut) {
  StreamSubUpdateMsg sub;
  sub.param.url = "u";
  sub.param.audio_tracks[0] = Audio(kCodecOpus, 48000, 2, false);
  sub.param.audio_track_count = 1;
  // Five entries go in and three come out: command types 3 and 7 have no item-5 value and are
  // skipped without failing the build.
  sub.update_list = {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}, {7, "e"}};
  vorn::RtcpAppUpdateParam sub_block;
  BuildSubUpdParam(&sub_block, &sub, "tag");
  ASSERT_EQ(sub_block.sdp.audios.size(), 1u);
  // Only active, msid and trans config D0 40.
  EXPECT_EQ(Items(sub_block.sdp.audios[0]), "0e 00 01 01 02 00 01 61 07 00 02 d0 40");
  EXPECT_EQ(sub_block.url, "u");
  // Command types 0 to 2 become item-5 values: type byte, msid.
  EXPECT_EQ(sub_block.msids, (std::vector<Bytes>{{0, 'a'}, {1, 'b'}, {2, 'c'}}));

  StreamPubUpdateMsg pub;
  pub.param = sub.param;
  pub.update_list = sub.update_list;
  vorn::RtcpAppUpdateParam pub_block;
  BuildPubUpdParam(&pub_block, &pub, "tag");
  EXPECT_TRUE(pub_block.sdp.audios.empty());
  // The msid list does not depend on the track records: all three entries stay although the
  // publish block has no audio record.
  EXPECT_EQ(pub_block.msids.size(), 3u);

  // A video track without one: trans config D1 40, codec 1, no further fields.
  RtcpAppMiniSdp sdp;
  VideoTrackParam v = Video("v", false);
  RtcpAppAddVideoConfig(0, &v, &sdp);
  EXPECT_EQ(Items(sdp.videos[0]), "12 00 01 01 02 00 01 76 04 00 01 01 05 00 02 d1 40 0f 00 01 00 13 00 01 00");
}

// Each row gives the audio payload list expected for a stream mode, mini SDP version and codec.
// Opus at 48000 Hz with 2 channels shows all three inputs at work: 99 in mode 1, 115 in mode 0
// with version 1, and 88 in mode 0 with version 2. AAC in mode 1 is the one rewritten list without
// RED.
TEST_F(ContentsTest, AudioPayloadTypesPerStreamModeAndMiniSdpVersion) {
  struct Case {
    int32_t mode;
    uint8_t sdp_version;
    int32_t codec;
    int32_t rate;
    int32_t channels;
    Entries payloads;
  } cases[] = {
      {1, 0, kCodecAac, 44100, 2, {{kPayloadAudio, 99}}},
      {1, 0, kCodecOpus, 48000, 2, {{kPayloadAudio, 99}, {kPayloadRed, 127}}},
      {1, 0, kCodecG722, 16000, 1, {{kPayloadAudio, 9}, {kPayloadRed, 127}}},
      {0, 1, kCodecOpus, 8000, 1, {{kPayloadAudio, 112}, {kPayloadRed, 127}}},
      {0, 1, kCodecOpus, 16000, 1, {{kPayloadAudio, 96}, {kPayloadRed, 127}}},
      {0, 1, kCodecOpus, 48000, 1, {{kPayloadAudio, 111}, {kPayloadRed, 127}}},
      {0, 1, kCodecOpus, 48000, 2, {{kPayloadAudio, 115}, {kPayloadRed, 127}}},
      {0, 1, kCodecG722, 16000, 1, {{kPayloadAudio, 9}, {kPayloadRed, 127}}},
      {0, 1, 1002, 8000, 1, {{kPayloadAudio, 8}, {kPayloadRed, 127}}},
      {0, 1, kCodecAac, 44100, 2, {{kPayloadAudio, 0}, {kPayloadRed, 127}}},
      {0, 2, kCodecOpus, 48000, 2, {{kPayloadAudio, 88}, {kPayloadRed, 127}}},
      {2, 0, kCodecOpus, 48000, 2, {{kPayloadAudio, 1}}},  // other modes: unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " version " << int(c.sdp_version) << " codec " << c.codec
                                    << " rate " << c.rate);
    RtcpAppMiniSdp sdp;
    // The version must be in place before the call, because the builder reads it from the same
    // mini SDP it appends to.
    sdp.head.version = c.sdp_version;
    AudioTrackParam t = Audio(c.codec, c.rate, c.channels);
    RtcpAppAddAudioConfig(c.mode, &t, &sdp);
    EXPECT_EQ(Payloads(t), c.payloads);
    ASSERT_EQ(sdp.audios.size(), 1u);
    // A second expected payload entry is the RED one, so the list size also tells which RED item
    // and trans config to expect.
    const bool red = c.payloads.size() == 2;
    EXPECT_EQ(sdp.audios[0].red, red ? Bytes({1, 127}) : Bytes());
    // The second trans config byte follows RED: 0x40 when the list has it, 0 when not. AAC in mode
    // 1 therefore gives D0 00, and Opus in the same mode D0 40.
    EXPECT_EQ(sdp.audios[0].trans_config, Bytes({0xd0, static_cast<uint8_t>(red ? 0x40 : 0)}));
  }
}

// Codec info is one codec byte, the sampling rate as 32-bit big-endian and one channel byte: "02
// 00 00 bb 80 02" is Opus, 0xbb80 = 48000 Hz, 2 channels. The Opus byte combines 0x40 for in-band
// FEC with 0x10 for DTX, so both together give 0x50. A codec without a wire number gets codec byte
// 0 but keeps its rate and channels.
TEST_F(ContentsTest, AudioRecordFieldsFromTheTrack) {
  struct Case {
    int32_t codec;
    bool fec;
    bool dtx;
    int32_t rate;
    int32_t channels;
    const char* codec_info;
    uint8_t opus;
  } cases[] = {
      {kCodecOpus, false, false, 48000, 1, "02 00 00 bb 80 02", 0x00},  // pt 111: sent as 2 channels
      {kCodecOpus, true, false, 48000, 2, "02 00 00 bb 80 02", 0x40},
      {kCodecOpus, false, true, 0, 0, "02 00 00 3e 80 01", 0x10},       // 16000 and 1 when unset
      {kCodecOpus, true, true, 16000, 1, "02 00 00 3e 80 01", 0x50},
      {kCodecG722, false, false, 16000, 1, "03 00 00 3e 80 01", 0x00},
      {1002, false, false, 8000, 1, "00 00 00 1f 40 01", 0x00},         // not a wire codec
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec_info);
    RtcpAppMiniSdp sdp;
    AudioTrackParam t = Audio(c.codec, c.rate, c.channels);
    t.opus_inband_fec = c.fec;
    t.opus_dtx = c.dtx;
    RtcpAppAddAudioConfig(0, &t, &sdp);
    EXPECT_EQ(ToHex(sdp.audios[0].codec_info), c.codec_info);
    EXPECT_EQ(sdp.audios[0].opus_config, Bytes({c.opus}));
    EXPECT_EQ(sdp.audios[0].ssrc, 0x11u);
  }
}

// Covers the video types of stream modes 0 and 1 and the codec byte. In mode 0 the number 127
// means media in a video record but RED in an audio record, so a payload type has a meaning only
// together with its track kind.
TEST_F(ContentsTest, VideoPayloadTypesAndProtection) {
  // Stream mode 0: video 127, Reed-Solomon FEC 101, RED 98.
  RtcpAppMiniSdp sdp;
  VideoTrackParam v = Video();
  RtcpAppAddVideoConfig(0, &v, &sdp);
  EXPECT_EQ(Payloads(v),
            (Entries{{kPayloadVideo, 127}, {kPayloadVideo2, 101}, {kPayloadRed, 98}}));
  const RtcpAppVideoTrack& r = sdp.videos[0];
  EXPECT_EQ(r.pt, 127);
  EXPECT_EQ(r.fec_alg, Bytes({2}));
  // Byte 1 is the FEC payload type, 0x65 = 101, the same number as in the payload list. The two
  // 32-bit values after it both equal the track's media SSRC, 0x22.
  EXPECT_EQ(ToHex(r.fec_trans), "02 65 00 00 00 22 00 00 00 22");
  EXPECT_EQ(r.red, Bytes({1, 98}));
  // Mode 0 sends D1 40 where mode 1 sends D0 00, in step with the FEC and RED items being present
  // or empty.
  EXPECT_EQ(r.trans_config, Bytes({0xd1, 0x40}));
  // Stream mode 1: 100, or 127 for the large camera track; no protection.
  for (const auto& [label, pt] : {std::pair<std::string, uint8_t>{"cam", 100}, {"varne_video_camera_large", 127}}) {
    RtcpAppMiniSdp s;
    VideoTrackParam t = Video(label);
    RtcpAppAddVideoConfig(1, &t, &s);
    EXPECT_EQ(Payloads(t), (Entries{{kPayloadVideo, pt}}));
    EXPECT_EQ(s.videos[0].pt, pt);
    EXPECT_EQ(s.videos[0].trans_config, Bytes({0xd0, 0}));
    EXPECT_TRUE(s.videos[0].fec_trans.empty() && s.videos[0].red.empty());
  }
  // Codec bytes: HEVC 2, H264 1, H264 with scc 3, others 0.
  const struct {
    int32_t codec;
    bool scc;
    uint8_t wire;
  } codecs[] = {{kCodecHevc, false, 2}, {kCodecH264, false, 1}, {kCodecH264, true, 3}, {kCodecOpus, false, 0}};
  for (const auto& c : codecs) {
    RtcpAppMiniSdp s;
    VideoTrackParam t = Video();
    t.codec = c.codec;
    t.scc = c.scc;
    RtcpAppAddVideoConfig(1, &t, &s);
    // The screen-content flag has no field of its own on the wire; it turns H264's codec byte from
    // 1 into 3. An audio codec in a video track gives 0, and the record is still appended.
    EXPECT_EQ(s.videos[0].codec, c.wire);
  }
}

// Bitrates travel in units of 1024 bit/s, so the round trip is lossy: 2000000 / 1024 = 1953.125 is
// sent as 1953, and 1953 * 1024 = 1999872 comes back. Code comparing a configured bitrate with a
// parsed one must allow for that.
TEST_F(ContentsTest, BitrateOf2000000IsSentAs1953AndReadBackAs1999872) {
  RtcpAppMiniSdp sdp;
  AudioTrackParam a = Audio(kCodecOpus, 48000, 2);
  a.bitrate_bps = 2000000;
  VideoTrackParam v = Video();
  v.bitrate_bps = 2000000;
  RtcpAppAddAudioConfig(1, &a, &sdp);
  RtcpAppAddVideoConfig(1, &v, &sdp);
  EXPECT_EQ(ToHex(sdp.audios[0].abps), "07 a1 00 00 00 00");
  // The value 1953 is 0x07a1. It fills the first two bytes of the audio item but starts one byte
  // later in the video item, which has a leading byte, so the two layouts are not interchangeable.
  EXPECT_EQ(ToHex(sdp.videos[0].msid_info), "00 07 a1 00 00 00 00");
  StreamParam p;
  // The parser takes the stream mode from the StreamParam and not from the mini SDP, so it has to
  // be set before the call.
  p.stream_mode = 1;
  ParseSdpToStreamParam(sdp, &p, "tag");
  ASSERT_EQ(p.audio_track_count, 1);
  ASSERT_EQ(p.video_track_count, 1);
  EXPECT_EQ(p.audio_tracks[0].bitrate_bps, 1999872u);
  EXPECT_EQ(p.video_tracks[0].bitrate_bps, 1999872u);
}

// Takes codec byte 3 through the parser and back through the builder. Reading it as plain H264
// would lose the screen-content flag, and the track would go out again as codec 1.
TEST_F(ContentsTest, VideoCodecByte3IsH264WithScreenContentAndBack) {
  RtcpAppMiniSdp sdp;
  RtcpAppVideoTrack r;
  r.valid = r.active = true;
  r.codec = 3;
  r.msid = "screen";
  r.pt = 100;
  r.ssrc = 5;
  sdp.videos = {r};
  StreamParam p;
  ParseSdpToStreamParam(sdp, &p, "tag");
  ASSERT_EQ(p.video_track_count, 1);
  EXPECT_EQ(p.video_tracks[0].codec, kCodecH264);
  EXPECT_TRUE(p.video_tracks[0].scc);
  RtcpAppMiniSdp again;
  RtcpAppAddVideoConfig(1, &p.video_tracks[0], &again);
  EXPECT_EQ(again.videos[0].codec, 3);
  // Starts as true so that the check below proves the function clears the flag for other codecs
  // and does not merely leave it untouched.
  bool scc = true;
  EXPECT_EQ(GetVideoCodecType(uint8_t{2}, &scc), kCodecHevc);
  EXPECT_FALSE(scc);
  EXPECT_EQ(GetVideoCodecType(uint8_t{9}, &scc), 0);
}

// The code is cut to its low 16 bits before it is compared: 65736 = 65536 + 200 counts as 200 and
// succeeds, while 65535 becomes -1 and falls to the general failure 4. The codes 409 and 601,
// which the processor treats itself, also map to 4 here.
TEST_F(ContentsTest, ServerCodesMapToSignalingResults) {
  const std::pair<uint32_t, int32_t> cases[] = {{200, 0}, {409, 4}, {65535, 4}, {404, 1}, {403, 2}, {611, 3},
                                                {511, 5}, {501, 7}, {601, 4}, {500, 4}, {0, 4},   {65736, 0}};
  for (const auto& [code, result] : cases) EXPECT_EQ(VornCodeToSignalingCode(code, "t", "u"), result) << code;
}

// In this mode and version the codec, rate and channels all follow from the payload type. Type 9
// gives G722 at 8000 Hz, the RTP clock rate of that codec, although the builder writes 16000 into
// the codec info, so the rate does not survive a round trip.
TEST_F(ContentsTest, StreamMode0Version1PayloadTypesDecideTheAudioCodec) {
  const struct {
    uint8_t pt;
    int32_t codec;
    int32_t rate;
    int32_t channels;
  } cases[] = {{0, 1003, 8000, 1},         {8, 1002, 8000, 1},          {9, kCodecG722, 8000, 1},
               {112, kCodecOpus, 8000, 1}, {96, kCodecOpus, 16000, 1},  {111, kCodecOpus, 48000, 1},
               {115, kCodecOpus, 48000, 2}, {99, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.pt));
    RtcpAppMiniSdp sdp;
    sdp.head.version = 1;
    RtcpAppAudioTrack r;
    r.valid = r.active = true;
    r.pt = c.pt;
    // Describes AAC at 0xac44 = 44100 Hz with 2 channels, which matches none of the expected rows,
    // so a parser that used it would fail each case.
    r.codec_info = {1, 0, 0, 0xac, 0x44, 2};  // not read in this mode
    sdp.audios = {r};
    StreamParam p;
    p.stream_mode = 0;
    ParseSdpToStreamParam(sdp, &p, "tag");
    // The unknown type 99 still yields a track, with codec, rate and channels 0; callers must be
    // ready for such an entry.
    ASSERT_EQ(p.audio_track_count, 1);
    EXPECT_EQ(p.audio_tracks[0].codec, c.codec);
    EXPECT_EQ(p.audio_tracks[0].sample_rate, c.rate);
    EXPECT_EQ(p.audio_tracks[0].channels, c.channels);
  }
}

// The configuration is a bit string: 5 bits object type, 4 bits rate index, 4 bits channels. "12
// 10" is 00010 0100 0010, so type 2, index 4 = 44100 Hz and 2 channels; the profile is the type
// minus one. Index 15 puts a 24-bit rate before the channels, 37 bits in all, so "17 80 2a" with
// its 24 bits is too short. Type 31 adds a 6-bit value to 32: "f8 28 20" gives 32 + 1 = 33,
// profile 32.
TEST_F(ContentsTest, AacConfigurationOfAReceivedTrack) {
  const struct {
    const char* config;
    int32_t profile;
    int32_t rate;
    int32_t channels;
  } cases[] = {
      {"12 10", 1, 44100, 2},           // AAC-LC, index 4, 2 channels
      {"17 80 2a f8 08", 1, 22000, 1},  // index 15: explicit 22000, 1 channel
      {"16 90", 1, 0, 2},               // reserved index 13
      {"f8 28 20", 32, 44100, 1},       // escaped object type 33
      {"12", 1, 32000, 6},              // 1 byte: codec info's rate and channels
      {"17 80 2a", 1, 32000, 6},        // index 15 cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    RtcpAppMiniSdp sdp;
    RtcpAppAudioTrack r;
    r.valid = r.active = true;
    r.pt = 99;
    // Six channels mark the fallback clearly, since the AAC configuration parser reports just 1 or
    // 2.
    r.codec_info = {1, 0, 0, 0x7d, 0x00, 6};  // AAC, 32000, 6
    r.aac_config = Hex(c.config);
    sdp.audios = {r};
    StreamParam p;
    p.stream_mode = 1;
    ParseSdpToStreamParam(sdp, &p, "tag");
    const AudioTrackParam& t = p.audio_tracks[0];
    EXPECT_EQ(t.codec, kCodecAac);
    EXPECT_EQ(t.aac_profile, c.profile);
    EXPECT_EQ(t.sample_rate, c.rate);
    EXPECT_EQ(t.channels, c.channels);
    // The raw bytes are kept even when they are too short to parse and the rate and channels come
    // from the codec info.
    EXPECT_EQ(t.aac_config_len, static_cast<int32_t>(r.aac_config.size()));
  }
  // Falling back without rate and channels: 48000 Hz, 1 channel. The codec
  // comes from the first byte even when the rest is missing.
  for (const Bytes& info : {Bytes{1}, Bytes{1, 0, 0, 0, 0, 0}}) {
    RtcpAppMiniSdp sdp;
    RtcpAppAudioTrack r;
    r.valid = r.active = true;
    r.codec_info = info;
    // One byte cannot hold the 13 bits of the shortest configuration, so both inputs take the
    // fallback path.
    r.aac_config = {0x12};
    sdp.audios = {r};
    StreamParam p;
    p.stream_mode = 1;
    ParseSdpToStreamParam(sdp, &p, "tag");
    EXPECT_EQ(p.audio_tracks[0].codec, kCodecAac);
    EXPECT_EQ(p.audio_tracks[0].sample_rate, 48000);
    EXPECT_EQ(p.audio_tracks[0].channels, 1);
    EXPECT_EQ(p.audio_tracks[0].aac_profile, 1);
  }
}

// The track's AAC field holds 24 bytes. The limit is checked in both directions, because a
// received item and a caller's `aac_config_len` can each claim more than that.
TEST_F(ContentsTest, AnAacItemLongerThanTheTrackFieldIsDroppedNotCopiedOrReadPast) {
  RtcpAppMiniSdp sdp;
  RtcpAppAudioTrack r;
  r.valid = r.active = true;
  r.msid = "a";
  r.codec_info = {1, 0, 0, 0xac, 0x44, 2};
  r.aac_config.assign(1000, 0x12);
  sdp.audios = {r};
  StreamParam p;
  p.stream_mode = 1;
  ParseSdpToStreamParam(sdp, &p, "tag");
  ASSERT_EQ(p.audio_track_count, 1);
  // An oversized item is dropped whole and not cut to 24 bytes, as the first byte staying 0 shows.
  // The track itself survives and takes its rate from the codec info.
  EXPECT_EQ(p.audio_tracks[0].aac_config_len, 0);
  EXPECT_EQ(p.audio_tracks[0].aac_config[0], 0);
  // Fallback values, and a dump that stays inside the field.
  EXPECT_EQ(p.audio_tracks[0].sample_rate, 44100);
  EXPECT_NE(p.ToString().find("aac_config_len=0"), std::string::npos);
  // Exactly 24 bytes still fit.
  sdp.audios[0].aac_config.assign(24, 0x12);
  sdp.audios[0].aac_config[1] = 0x10;
  StreamParam q;
  q.stream_mode = 1;
  ParseSdpToStreamParam(sdp, &q, "tag");
  EXPECT_EQ(q.audio_tracks[0].aac_config_len, 24);
  EXPECT_EQ(q.audio_tracks[0].sample_rate, 44100);

  // The builder does not read past the field either: a track claiming more
  // than 24 bytes sends no AAC configuration.
  RtcpAppMiniSdp out;
  AudioTrackParam t = Audio(kCodecAac, 44100, 2);
  // Only the claimed length is wrong here. Used as a copy size it would read 976 bytes beyond the
  // 24-byte array.
  t.aac_config_len = 1000;
  RtcpAppAddAudioConfig(1, &t, &out);
  EXPECT_TRUE(out.audios[0].aac_config.empty());
  t.aac_config_len = 24;
  RtcpAppMiniSdp full;
  RtcpAppAddAudioConfig(1, &t, &full);
  EXPECT_EQ(full.audios[0].aac_config.size(), 24u);
}

// The limit of eight counts records read, not tracks kept. Twelve records arrive and the second is
// inactive, so v0 to v7 are read and seven tracks remain; v8 does not move up into the free place.
TEST_F(ContentsTest, ReceivedTracksSkipInactiveOnesAndKeepAtMostEight) {
  RtcpAppMiniSdp sdp;
  for (int i = 0; i < 12; ++i) {
    RtcpAppVideoTrack v;
    v.valid = true;
    v.active = i != 1;
    v.codec = 1;
    v.msid = "v" + std::to_string(i);
    v.pt = 100;
    v.ssrc = static_cast<uint32_t>(100 + i);
    v.trans_config = {0xd1, 0x40};
    v.fec_trans = {2, 101, 0, 0, 0, 100, 0, 0, 0, 100};
    v.red = {1, 98};
    sdp.videos.push_back(v);
  }
  StreamParam p;
  ParseSdpToStreamParam(sdp, &p, "tag");
  // The first eight records are read; one of them is inactive.
  EXPECT_EQ(p.video_track_count, 7);
  EXPECT_EQ(p.video_tracks[0].track_label, "v0");
  // Kept tracks are packed without gaps, so an index in the StreamParam is not the index of the
  // record it came from.
  EXPECT_EQ(p.video_tracks[1].track_label, "v2");
  // The payload list is rebuilt from three items: the media type from `pt`, and the FEC and RED
  // types from the second byte of `fec_trans` and `red`.
  EXPECT_EQ(Payloads(p.video_tracks[0]),
            (Entries{{kPayloadVideo, 100}, {kPayloadVideo2, 101}, {kPayloadRed, 98}}));
  EXPECT_EQ(p.video_tracks[0].media_track_infos[0].ssrc, 100u);
}

// Result 9 replaces a success and nothing else: the last row keeps failure 4 although it has mode
// 1 and no tracks. A single track of either kind is enough to keep the result 0.
TEST_F(ContentsTest, CheckSignalSuccessWithoutStreamsGives9OnlyForStreamMode1WithoutTracks) {
  const struct {
    int32_t mode;
    int32_t audios;
    int32_t videos;
    int32_t result;
    int32_t expected;
  } cases[] = {{1, 0, 0, 0, 9}, {0, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 0, 1, 0, 0}, {1, 0, 0, 4, 4}};
  for (const auto& c : cases) {
    StreamParam p;
    p.stream_mode = c.mode;
    p.audio_track_count = c.audios;
    p.video_track_count = c.videos;
    int32_t result = c.result;
    CheckSignalSuccessWithoutStreams(p, "t", &result);
    EXPECT_EQ(result, c.expected);
  }
}

TEST_F(ContentsTest, HeaderExtensionPairsSplitIntoAudioAndVideoUris) {
  std::vector<RtpHeaderExtension> audio;
  std::vector<RtpHeaderExtension> video;
  // Seven pairs and a lone last byte, which is ignored. Type 1 belongs to both sets and appears in
  // both lists with id 3; types 10 and 99 have no URI and appear in neither.
  BuildRtpHeaderExtentionParam(Bytes({1, 3, 4, 2, 5, 4, 7, 5, 9, 6, 10, 7, 99, 8, 2}), &audio, &video);
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_EQ(audio[0].id, 3);
  EXPECT_EQ(audio[0].uri, webrtc_qos::kRtpExtTransportSequenceNumberUri);
  EXPECT_EQ(audio[1].uri, webrtc_qos::kRtpExtAudioLevelUri);
  EXPECT_EQ(audio[2].uri, webrtc_qos::kRtpExtAudioRankingLevelUri);
  EXPECT_EQ(audio[2].id, 6);
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[0].uri, webrtc_qos::kRtpExtTransportSequenceNumberUri);
  EXPECT_EQ(video[1].uri, webrtc_qos::kRtpExtAbsoluteSendTimeUri);
  EXPECT_EQ(video[2].uri, webrtc_qos::kRtpExtPictureIdUri);
  EXPECT_EQ(video[2].id, 5);
  EXPECT_TRUE(IsVideoRtpHeaderExtension(10));
  // Membership in a set does not promise a URI: type 10 counts as a video extension yet returns
  // null, so the pointer must be checked before use.
  EXPECT_EQ(RtpHeaderExtensionUri(10), nullptr);
  EXPECT_FALSE(IsAudioRtpHeaderExtension(5));
  // The URIs the RTP senders know by type are the same strings.
  EXPECT_STREQ(webrtc_qos::kRtpExtensionUris[5], RtpHeaderExtensionUri(1));
  // The two tables number the extensions differently: signaling type 7 is index 12 in the senders'
  // table, and type 1 is index 5. A type must not be used as an index there.
  EXPECT_STREQ(webrtc_qos::kRtpExtensionUris[12], RtpHeaderExtensionUri(7));
}

// The argument type chooses the direction: uint8_t is a wire byte to translate into a codec,
// int32_t a codec to translate into a wire byte. A bare literal is an int and would pick the
// second, hence the explicit types. Both directions answer 0 for a value they do not know.
TEST_F(ContentsTest, CodecNumberingBothWays) {
  EXPECT_EQ(GetAudioCodecType(uint8_t{1}), kCodecAac);
  EXPECT_EQ(GetAudioCodecType(uint8_t{2}), kCodecOpus);
  EXPECT_EQ(GetAudioCodecType(uint8_t{3}), kCodecG722);
  EXPECT_EQ(GetAudioCodecType(uint8_t{4}), 0);
  EXPECT_EQ(GetAudioCodecType(int32_t{kCodecAac}), 1);
  EXPECT_EQ(GetAudioCodecType(int32_t{kCodecOpus}), 2);
  EXPECT_EQ(GetAudioCodecType(int32_t{kCodecG722}), 3);
  EXPECT_EQ(GetAudioCodecType(int32_t{kCodecPcm}), 0);
  // Screen content changes the byte for H264 but not for HEVC, so the flag is lost when an HEVC
  // track is sent.
  EXPECT_EQ(GetVideoCodecType(int32_t{kCodecHevc}, true), 2);
}

// Runs the same steps for each signaling type, including the unlisted 42, because the release must
// not depend on the type. A weak pointer observes when the block is really destroyed.
TEST_F(ContentsTest, FreeCommandExtraDataReleasesEveryKindOfBlock) {
  for (uint32_t sig_type : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 42u}) {
    SignalingRecord r;
    r.sig_type = sig_type;
    auto block = std::make_shared<vorn::RtcpAppPubParam>();
    std::weak_ptr<vorn::RtcpAppPubParam> watch = block;
    // Moving the pointer leaves the record as the sole owner. A reference kept in `block` would
    // hold the object alive and the last check could not succeed.
    r.extra = std::move(block);
    SignalingRecord copy = r;  // copies share the block
    FreeCommandExtraData(&r);
    EXPECT_EQ(r.extra, nullptr);
    // Freeing one record gives up just its own reference; the block lives until the copy is freed
    // too.
    EXPECT_FALSE(watch.expired());
    FreeCommandExtraData(&copy);
    EXPECT_TRUE(watch.expired()) << sig_type;
  }
  // A null record is accepted and ignored, so callers need no check of their own.
  FreeCommandExtraData(nullptr);
}

}  // namespace
}  // namespace mirel
