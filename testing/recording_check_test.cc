// The recording check on files made by ffmpeg: clean ones pass, frames off
// the frame-rate grid pass, decode times ffprobe cannot tell are not taken
// for 0, repeated decode times and damaged pictures fail, a stream that
// stands still longer than its bound fails the gap check, and a sound that
// drops out for half a second fails the sound check.
#include "testing/recording_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/command.h"

namespace avcore {
namespace testing {
namespace {

using ::testing::HasSubstr;

class RecordingCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string pattern = base + "/lumen_recording_check_XXXXXX";
    dir_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) RunCommand("rm -rf " + ShellQuoted(dir_));
  }
  void SetUp() override {
    ASSERT_EQ(MissingPeers().find("ff"), std::string::npos) << MissingPeers();
    ASSERT_FALSE(dir_.empty());
  }

  // Two seconds of 20 fps H.264 and 48 kHz AAC in FLV; `video_times`, an
  // ffmpeg expression of the packet number N, rewrites the video time
  // stamps (milliseconds).
  static std::string Flv(const std::string& name, const std::string& video_times = "") {
    const std::string clean = dir_ + "/clean.flv";
    int status = 0;
    if (!std::ifstream(clean)) {
      RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=20 -f lavfi -i "
                 "sine=f=1000:sample_rate=48000 -t 2 -c:v libx264 -bf 0 -g 40 -c:a aac -f flv " +
                     ShellQuoted(clean) + " 2>&1",
                 &status);
      EXPECT_EQ(status, 0);
    }
    if (video_times.empty()) return clean;
    const std::string out = dir_ + "/" + name + ".flv";
    RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(clean) + " -c copy -bsf:v \"setts=ts='" +
                   video_times + "'\" " + ShellQuoted(out) + " 2>&1",
               &status);
    EXPECT_EQ(status, 0);
    return out;
  }

  // Matroska as the real-time test server writes it: 40 frames of 20 fps
  // H.264 and eight seconds of AAC, the video time stamps rewritten as in
  // Flv.
  static std::string Mkv(const std::string& name, const std::string& video_times) {
    const std::string source = dir_ + "/source.flv";
    int status = 0;
    if (!std::ifstream(source)) {
      RunCommand("ffmpeg -nostdin -v error -y -f lavfi -t 2 -i testsrc=size=320x240:rate=20 -f lavfi -t 8 -i "
                 "sine=f=1000:sample_rate=48000 -c:v libx264 -bf 0 -g 40 -c:a aac -f flv " +
                     ShellQuoted(source) + " 2>&1",
                 &status);
      EXPECT_EQ(status, 0);
    }
    const std::string out = dir_ + "/" + name + ".mkv";
    RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(source) + " -c copy -bsf:v \"setts=ts='" +
                   video_times + "'\" " + ShellQuoted(out) + " 2>&1",
               &status);
    EXPECT_EQ(status, 0);
    return out;
  }

  static std::string dir_;
};
std::string RecordingCheckTest::dir_;

TEST_F(RecordingCheckTest, CleanRecordingPassesWithItsStreamsAndPackets) {
  const ProbedRecording r = ProbeRecording(Flv("clean"));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(CheckDecoding(r), "");
  EXPECT_EQ(r.video.count, 1);
  EXPECT_EQ(r.video.codec, "h264");
  EXPECT_EQ(r.video.width, 320);
  EXPECT_EQ(r.video.height, 240);
  EXPECT_EQ(r.video.frames, 40);
  ASSERT_EQ(r.video.packets.size(), 40u);
  EXPECT_TRUE(r.video.packets[0].key);
  EXPECT_EQ(r.video.packets[1].dts - r.video.packets[0].dts, 50);
  EXPECT_EQ(r.audio.count, 1);
  EXPECT_EQ(r.audio.codec, "aac");
  EXPECT_EQ(r.audio.sample_rate, 48000);
  EXPECT_EQ(r.audio.channels, 1);
  EXPECT_EQ(static_cast<int64_t>(r.audio.packets.size()), r.audio.packet_count);
  EXPECT_NEAR(r.duration_s, 2.0, 0.1);
}

// Frames 95, 98, 23 and 35 ms apart at 20 fps: fitted to a 1/20 s grid two
// of them would share a slot, which is not a decoding fault.
TEST_F(RecordingCheckTest, FramesOffTheFrameRateGridPass) {
  const ProbedRecording r = ProbeRecording(
      Flv("jitter", "N*50+gte(N,10)*45+gte(N,11)*48-gte(N,12)*27-gte(N,13)*15"));
  EXPECT_EQ(CheckDecoding(r), "");
  const FrameSpacing s = MeasureFrameSpacing(r.video.packets, 50);
  EXPECT_EQ(s.spacings, 39);
  EXPECT_EQ(s.on_grid, 37);  // 23 and 35 ms are off; 95 and 98 are two intervals
  EXPECT_EQ(s.dropped, 2);
  EXPECT_EQ(s.shortest_ms, 23);
  EXPECT_EQ(s.longest_ms, 98);
  EXPECT_EQ(s.Deviation(0.5), 0);
  EXPECT_EQ(s.Deviation(1), 27);  // 23 ms against 50
}

TEST_F(RecordingCheckTest, RepeatedDecodeTimeFails) {
  const ProbedRecording r = ProbeRecording(Flv("repeat", "N*50-eq(N,5)*50"));
  EXPECT_THAT(CheckDecoding(r), HasSubstr("video packet 5: decode time 200 after 200"));
}

// A video that pauses after two frames for longer than ffprobe's five-second
// analysis while the audio goes on: ffprobe cannot tell the decode times of
// the packets it read for the analysis and prints N/A, which is no decode
// time at all, not 0. The decode times it does give are still judged.
TEST_F(RecordingCheckTest, DecodeTimesFfprobeCannotTellAreNotJudged) {
  struct Case {
    const char* name;
    const char* video_times;
    const char* failure;  // empty: the check passes
  } cases[] = {
      {"pause", "N*50+gte(N,2)*6000", ""},
      {"pause_then_repeat", "N*50+gte(N,2)*6000-eq(N,5)*50", "video packet 5: decode time 6200 after 6200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbedRecording r = ProbeRecording(Mkv(c.name, c.video_times));
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.video.packets.size(), 40u);
    int unknown = 0;
    for (const ProbePacket& p : r.video.packets) unknown += p.has_dts ? 0 : 1;
    EXPECT_GT(unknown, 0) << "ffprobe gave every decode time: the case no longer shows an unknown one";
    EXPECT_TRUE(r.video.packets[0].has_pts);
    EXPECT_EQ(r.video.packets[1].pts, 50);
    EXPECT_EQ(r.video.packets[2].pts, 6100);
    if (*c.failure) {
      EXPECT_THAT(CheckDecoding(r), HasSubstr(c.failure));
    } else {
      EXPECT_EQ(CheckDecoding(r), "");
    }
  }
}

// A stream whose packets carry no decode time at all cannot pass as ordered.
TEST_F(RecordingCheckTest, StreamWithoutAnyDecodeTimeFails) {
  ProbedRecording r = ProbeRecording(Flv("clean"));
  ASSERT_EQ(r.error, "");
  for (ProbePacket& p : r.video.packets) p.has_dts = false;
  EXPECT_THAT(CheckDecoding(r), HasSubstr("video: no packet has a decode time"));
}

TEST_F(RecordingCheckTest, ElementaryStreamsAndDamagedPictures) {
  const std::string clean = dir_ + "/clean.h264";
  int status = 0;
  RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=20 -t 2 -c:v libx264 "
             "-bf 0 -g 40 -f h264 " + ShellQuoted(clean) + " 2>&1",
             &status);
  ASSERT_EQ(status, 0);
  const ProbedRecording r = ProbeRecording(clean, "h264");
  EXPECT_EQ(CheckDecoding(r), "");
  EXPECT_EQ(r.video.frames, 40);
  EXPECT_EQ(r.audio.count, 0);

  // Zeros over a stretch in the middle of the pictures.
  std::ifstream in(clean, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 2000u);
  std::fill(bytes.begin() + bytes.size() / 2, bytes.begin() + bytes.size() / 2 + 400, 0);
  const std::string damaged = dir_ + "/damaged.h264";
  std::ofstream(damaged, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_THAT(CheckDecoding(ProbeRecording(damaged, "h264")), HasSubstr("decoding: "));
}

TEST_F(RecordingCheckTest, UnreadableFileIsNamed) {
  const ProbedRecording r = ProbeRecording(dir_ + "/absent.flv");
  EXPECT_THAT(r.error, HasSubstr("ffprobe exited with"));
  EXPECT_EQ(CheckDecoding(r), r.error);
}

// A video that stands still for a while in the middle of the recording.
TEST_F(RecordingCheckTest, VideoThatStandsStillFailsTheGapBound) {
  EXPECT_EQ(CheckWidestGaps(ProbeRecording(Flv("clean"))), "");
  const ProbedRecording r = ProbeRecording(Flv("still", "N*50+gte(N,10)*1500"));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(WidestGapMs(r.video), 1550);
  EXPECT_LT(WidestGapMs(r.audio), 100);
  EXPECT_THAT(CheckWidestGaps(r), HasSubstr("video: a gap of 1550 ms between packets, over 1500 ms"));
  // A case whose own pause needs more.
  EXPECT_EQ(CheckWidestGaps(r, 1600), "");
}

TEST(WidestGaps, ByPresentationTimeEachStreamItsOwnBound) {
  struct Case {
    const char* name;
    std::vector<int64_t> video, audio;  // presentation times; -1 for one ffprobe cannot tell
    int64_t video_ms, audio_ms;
    const char* failure;  // empty: the check passes
  } cases[] = {
      {"steady", {0, 50, 100, 150}, {0, 21, 43, 64}, 1500, 1500, ""},
      {"video hole", {0, 50, 1651, 1700}, {0, 21, 43, 64}, 1500, 1500, "video: a gap of 1601 ms"},
      {"audio hole", {0, 50, 100}, {0, 21, 1600}, 1500, 1500, "audio: a gap of 1579 ms"},
      {"just the bound", {0, 1500}, {0, 1500}, 1500, 1500, ""},
      {"out of file order", {0, 1600, 50, 100, 1550}, {0, 800, 1600}, 1500, 1500, ""},
      {"unknown times left out", {2000, -1, 2900}, {2000, 2021, 2900}, 1000, 1500, ""},
      {"a pause of its own", {0, 50, 3050}, {0, 1000, 2000, 3000}, 3500, 1500, ""},
      {"audio bound apart", {0, 50}, {0, 900}, 1500, 800, "audio: a gap of 900 ms"},
      {"video stops early", {0, 50, 100}, {0, 800, 1600, 2400}, 1500, 1500,
       "video: ends 2300 ms before the recording, over 1500 ms"},
      {"video starts late", {1700, 1750}, {0, 800, 1600, 2400}, 1500, 1500,
       "video: begins 1700 ms after the recording, over 1500 ms"},
      {"audio stops early", {0, 800, 1600, 2400}, {0, 21, 43}, 1500, 1500,
       "audio: ends 2357 ms before the recording"},
      {"ends within the bound", {0, 800, 1000}, {0, 800, 1600, 2400}, 1500, 1500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbedRecording r;
    for (auto [times, stream] : {std::make_pair(&c.video, &r.video), std::make_pair(&c.audio, &r.audio)}) {
      stream->count = 1;
      for (int64_t t : *times) {
        ProbePacket p{std::max<int64_t>(t, 0), std::max<int64_t>(t, 0), 1, false};
        p.has_pts = t >= 0;
        stream->packets.push_back(p);
      }
    }
    const std::string failures = CheckWidestGaps(r, c.video_ms, c.audio_ms);
    if (*c.failure) {
      EXPECT_THAT(failures, HasSubstr(c.failure));
    } else {
      EXPECT_EQ(failures, "");
    }
  }
  // A pause of the case's own: a gap into it may last as long as the pause
  // and the bound more, one elsewhere only the bound.
  auto with_video = [](std::vector<int64_t> video) {
    ProbedRecording r;
    r.video.count = r.audio.count = 1;
    for (int64_t t : video) r.video.packets.push_back(ProbePacket{t, t, 1, false});
    for (int64_t t = 0; t <= 5000; t += 500) r.audio.packets.push_back(ProbePacket{t, t, 1, false});
    return r;
  };
  const ProbedRecording trip = with_video({0, 50, 2000, 4600, 4650, 5000});
  const VideoPause away{2000, 4000};
  EXPECT_EQ(CheckWidestGaps(trip, 1500, 1500, &away), "");  // 2600 ms into a pause of 2000
  EXPECT_THAT(CheckWidestGaps(trip), HasSubstr("video: a gap of 2600 ms"));
  const VideoPause shorter{2000, 3000};
  EXPECT_THAT(CheckWidestGaps(trip, 1500, 1500, &shorter),
              HasSubstr("a gap of 2600 ms from 2000 ms, over 2500 ms"));
  // A stall that ends before the pause begins is held to the bound.
  const ProbedRecording stall_before = with_video({0, 50, 1600, 1650, 4600, 5000});
  EXPECT_THAT(CheckWidestGaps(stall_before, 1500, 1500, &away),
              HasSubstr("a gap of 1550 ms from 50 ms, over 1500 ms"));

  // A stream the file lacks is not judged, one with a single packet has no gap.
  ProbedRecording audio_only;
  audio_only.audio.count = 1;
  audio_only.audio.packets = {ProbePacket{0, 0, 1, false}};
  EXPECT_EQ(WidestGapMs(audio_only.audio), 0);
  EXPECT_EQ(CheckWidestGaps(audio_only, 1, 1), "");
}

TEST(SoundWithPictures, EndsTogetherBeginsTogetherAndNoMoreThanFed) {
  struct Case {
    const char* name;
    int64_t video_from, video_to;  // -1 -1: no video
    int64_t audio_from;            // audio packets of 1024 samples at 48 kHz from here
    int audio_packets;
    double fed_s;
    const char* failure;  // empty: the check passes
  } cases[] = {
      {"in time", 0, 2950, 5, 138, 3.0, ""},
      {"sound a second behind", 0, 1900, 1051, 90, 2.0,
       "audio ends at 2949 ms, video at 1900 ms: over 300 ms apart; audio begins at 1051 ms, video at 0 ms"},
      {"silence ahead of the sound", 0, 1949, 8, 139, 2.0, "audio: 2.96533 s of sound for 2 s fed"},
      {"ends just near enough", 0, 2000, 0, 81, 2.0, ""},  // the last packet at 1706 ms
      {"ends too far apart", 0, 2000, 0, 80, 2.0, "audio ends at 1685 ms, video at 2000 ms"},
      {"begins late within the bound", 0, 2950, 590, 111, 3.0, ""},
      {"sound alone, as fed", -1, -1, 0, 89, 2.0, ""},
      {"sound alone, too much", -1, -1, 0, 140, 2.0, "of sound for 2 s fed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbedRecording r;
    r.audio.count = 1;
    r.audio.sample_rate = 48000;
    for (int i = 0; i < c.audio_packets; ++i) {
      const int64_t t = c.audio_from + i * 1024 * 1000 / 48000;
      r.audio.packets.push_back(ProbePacket{t, t, 1, true});
    }
    if (c.video_from >= 0) {
      r.video.count = 1;
      for (int64_t t = c.video_from; t <= c.video_to; t += 50) r.video.packets.push_back(ProbePacket{t, t, 1, false});
      if (r.video.packets.back().pts != c.video_to) r.video.packets.push_back(ProbePacket{c.video_to, c.video_to, 1, false});
    }
    SoundAndPictures seen;
    const std::string failures = CheckSoundWithPictures(r, c.fed_s, 0.1, kSoundStartMs, kSoundEndMs, &seen);
    if (*c.failure) {
      EXPECT_THAT(failures, HasSubstr(c.failure)) << seen.Text();
    } else {
      EXPECT_EQ(failures, "") << seen.Text();
    }
  }
  ProbedRecording silent;
  silent.video.count = 1;
  silent.video.packets = {ProbePacket{0, 0, 1, true}};
  EXPECT_THAT(CheckSoundWithPictures(silent, 2.0, 0.1), HasSubstr("no audio packet"));
}

// Six seconds of 20 fps H.264 and a 1 kHz tone (AAC, 48 kHz) in FLV, made
// by ffmpeg; `sound` holds ffmpeg options for the tone's input and filter,
// `after` a second pass over the file (stream copy), e.g. to move packets.
std::string ToneFlv(const std::string& dir, const std::string& name, const std::string& sound,
                    const std::string& after = "") {
  const std::string out = dir + "/" + name + ".flv";
  int status = 0;
  // The picture is the same in every case: encoded once, then copied.
  const std::string picture = dir + "/tone_picture.flv";
  if (!std::ifstream(picture)) {
    const std::string made = RunCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=20 -t 6 -c:v libx264 -bf 0 -g 40 "
        "-f flv " + ShellQuoted(picture) + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << made;
  }
  const std::string made = RunCommand(
      "ffmpeg -nostdin -v error -y -i " + ShellQuoted(picture) + " " + sound +
          " -t 6 -c:v copy -c:a aac -f flv " + ShellQuoted(out) + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << made;
  if (after.empty()) return out;
  const std::string moved = dir + "/" + name + ".moved.flv";
  RunCommand("ffmpeg -nostdin -v error -y -i " + ShellQuoted(out) + " -c copy " + after + " " +
                 ShellQuoted(moved) + " 2>&1",
             &status);
  EXPECT_EQ(status, 0);
  return moved;
}

// The sound heard over time: a dropout of 2 s fails wherever it lies in the
// recording, also as packets that are missing or a sound that ends early; a
// short one, a faint tone and a sound that begins late (the push's
// start-up) pass; a case's own quiet span is left out, on the recording's
// timeline.
TEST_F(RecordingCheckTest, SoundDropoutsFailOutsideTheCasesQuietSpans) {
  const std::string tone = "-f lavfi -i sine=f=1000:sample_rate=48000";
  auto silent = [&](double from, double to) {
    return tone + " -af \"volume=enable='between(t," + std::to_string(from) + "," +
           std::to_string(to) + ")':volume=0\"";
  };
  struct Case {
    const char* name;
    std::string sound;
    std::string after;  // a second pass over the file
    std::vector<QuietSpan> quiet;
    const char* failure;  // empty: the check passes
  } cases[] = {
      {"steady", tone, "", {}, ""},
      {"faint", tone + " -af volume=-20dB", "", {}, ""},  // about -41 dBFS
      {"2 s of zeros", silent(2, 4), "", {}, "audio: the 500 ms from 20"},
      {"0.2 s of zeros", silent(2, 2.2), "", {}, ""},
      {"2 s of zeros within the case's span", silent(2, 4), "", {{1900, 4100}}, ""},
      {"2 s of zeros, half of them in the span", silent(2, 4), "", {{1900, 3000}},
       "audio: the 500 ms from 30"},
      // 1 s without packets from about 3 s on: no gap the gap check minds.
      {"1 s of packets missing", tone, "-bsf:a \"setts=ts='TS+gte(N,141)*1000'\"", {},
       "audio: the 500 ms from 30"},
      // The time before the first audio packet is the push's start-up.
      {"sound begins 1 s after the picture", "-itsoffset 1 " + tone, "", {}, ""},
      {"sound begins late, 2 s of zeros", "-itsoffset 1 " + silent(2, 4), "", {},
       "audio: the 500 ms from 20"},
      {"sound begins late, 2 s of zeros within the case's span", "-itsoffset 1 " + silent(2, 4), "",
       {{1900, 4100}}, ""},
      {"sound ends 1 s before the picture", "-t 5 " + tone, "", {}, "audio: the 500 ms from 5"},
  };
  std::string steady_file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    for (char& ch : name) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    const ProbedRecording r = ProbeRecording(ToneFlv(dir_, name, c.sound, c.after));
    if (steady_file.empty()) steady_file = r.path;  // the first case, "steady"
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(CheckWidestGaps(r), "");
    SoundWindow quietest;
    const std::string failures =
        CheckSoundThroughout(r, c.quiet, kQuietestWindowDbfs, kSoundWindowMs, &quietest);
    std::printf("%s: quietest %.1f dBFS from %lld ms, %d windows\n", c.name, quietest.dbfs,
                static_cast<long long>(quietest.from_ms), quietest.judged);
    if (*c.failure) {
      EXPECT_THAT(failures, HasSubstr(c.failure));
    } else {
      EXPECT_EQ(failures, "");
    }
  }
  // The tone's level: ffmpeg's sine is 1/8 of full scale, -21 dBFS RMS.
  const DecodedSound steady = DecodeSound(ProbeRecording(steady_file));
  ASSERT_EQ(steady.error, "");
  EXPECT_EQ(steady.sample_rate, 48000);
  EXPECT_EQ(steady.channels, 1);
  EXPECT_EQ(steady.first_ms, 0);
  EXPECT_NEAR(static_cast<double>(steady.samples.size()), 6 * 48000, 2048);
  EXPECT_NEAR(QuietestWindow(steady).dbfs, -21.1, 0.5);
}

// Windows over samples laid out by hand: 1000 samples a second, so a
// sample is a millisecond.
TEST(QuietestWindow, LevelOfTheQuietestWindowClearOfTheSpans) {
  DecodedSound sound;
  sound.sample_rate = 1000;
  sound.channels = 1;
  sound.first_ms = 1000;
  // 3 s at -20 dBFS (3277 of 32768), but for 300 ms of zeros from 2000 ms.
  sound.samples.assign(3000, 3277);
  std::fill(sound.samples.begin() + 1000, sound.samples.begin() + 1300, 0);
  SoundWindow w = QuietestWindow(sound);
  EXPECT_EQ(w.judged, 251);  // every 10 ms from 1000 to 3500 ms
  EXPECT_EQ(w.from_ms, 1800);  // the first window holding all 300 ms
  EXPECT_NEAR(w.dbfs, -20 + 10 * std::log10(0.4), 0.01);
  // Windows that reach into a span are left out, those beside it are not.
  w = QuietestWindow(sound, {{1850, 2350}});
  EXPECT_EQ(w.judged, 251 - 99);  // not those from 1360 to 2340 ms
  EXPECT_NEAR(w.dbfs, -20, 0.01);
  w = QuietestWindow(sound, {{2000, 2300}});
  EXPECT_EQ(w.judged, 251 - 79);  // not those from 1510 to 2290 ms: 1500..2000 is judged
  EXPECT_NEAR(w.dbfs, -20, 0.01);
  w = QuietestWindow(sound, {{2010, 2300}});
  EXPECT_EQ(w.from_ms, 1510);  // 1510..2010 holds 10 ms of zeros
  EXPECT_NEAR(w.dbfs, -20 + 10 * std::log10(0.98), 0.01);
  // The last window ends with the sound, off the 10 ms steps.
  sound.samples.resize(2995);
  std::fill(sound.samples.end() - 500, sound.samples.end(), 0);
  w = QuietestWindow(sound);
  EXPECT_EQ(w.from_ms, 3495);
  EXPECT_EQ(w.dbfs, -INFINITY);
  // Two channels: the window's level is that of both.
  DecodedSound stereo = sound;
  stereo.channels = 2;
  stereo.samples.assign(2000, 0);
  for (size_t i = 0; i < stereo.samples.size(); i += 2) stereo.samples[i] = 3277;
  EXPECT_NEAR(QuietestWindow(stereo).dbfs, -20 + 10 * std::log10(0.5), 0.01);
  // Nothing to judge: shorter than a window, or all within a span.
  sound.samples.assign(499, 3277);
  EXPECT_EQ(QuietestWindow(sound).judged, 0);
  sound.samples.assign(3000, 3277);
  EXPECT_EQ(QuietestWindow(sound, {{0, 10000}}).judged, 0);
  EXPECT_EQ(QuietestWindow(sound, {}, 3000).judged, 1);
  EXPECT_EQ(QuietestWindow(sound, {}, 3001).judged, 0);
}

TEST_F(RecordingCheckTest, SoundCheckNamesWhatItCannotJudge) {
  ProbedRecording video_only = ProbeRecording(Flv("clean"));
  ASSERT_EQ(video_only.error, "");
  video_only.audio = ProbedStream{};
  EXPECT_EQ(CheckSoundThroughout(video_only), "");  // a file without audio is not judged
  const ProbedRecording r = ProbeRecording(Flv("clean"));
  EXPECT_EQ(CheckSoundThroughout(r), "");
  EXPECT_THAT(CheckSoundThroughout(r, {{0, 1000}, {1400, 3000}}),
              HasSubstr("audio: no 500 ms of sound outside its quiet spans to judge (2"));
  EXPECT_THAT(CheckSoundThroughout(ProbeRecording(dir_ + "/absent.flv")), HasSubstr("ffprobe exited with"));
}

TEST(FrameSpacing, WholeIntervalsWithinTheTolerance) {
  struct Case {
    std::vector<int64_t> pts;
    int on_grid;
    int64_t dropped;
  } cases[] = {
      {{0, 50, 100, 150}, 3, 0},
      {{0, 50, 150, 200}, 3, 1},    // one frame missing: a gap
      {{0, 60, 100, 141}, 3, 0},    // 60, 40, 41: within 10 ms
      {{0, 61, 100, 150}, 1, 0},    // 61 and 39 are off
      {{150, 0, 100, 50}, 3, 0},    // by presentation time
      {{0}, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<ProbePacket> packets;
    for (int64_t t : c.pts) packets.push_back(ProbePacket{t, t, 1, false});
    const FrameSpacing s = MeasureFrameSpacing(packets, 50);
    EXPECT_EQ(s.spacings, static_cast<int>(c.pts.size()) - 1) << ::testing::PrintToString(c.pts);
    EXPECT_EQ(s.on_grid, c.on_grid) << ::testing::PrintToString(c.pts);
    EXPECT_EQ(s.dropped, c.dropped) << ::testing::PrintToString(c.pts);
  }
}

}  // namespace
}  // namespace testing
}  // namespace avcore
