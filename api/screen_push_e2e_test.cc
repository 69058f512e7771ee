// A screen push end to end: nginx and the fake broadcast extension run as
// child processes, the pusher with the real engine runs here, and ffprobe and
// ffmpeg check what nginx recorded.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/push_e2e_support.h"
#include "api/tova_live_pusher.h"
#include "audio/testing/aac_test_util.h"
#include "foundation/media/packet.h"
#include "platform/fs/fs.h"
#include "platform/notify/system_notify.h"
#include "publish/testing/media_fixture.h"
#include "publish/testing/rtmp_server_helper.h"
#include "testing/peer_process.h"
#include "testing/recording_check.h"

namespace {

using avcore::testing::ProbedRecording;
using avcore::testing::RtmpServerHelper;
using avcore::testing::RunCommand;
using Clock = std::chrono::steady_clock;

// The extension gets this name as --group and the pusher gets it in startScreenCapture, so both
// ends of a push name the same group.
constexpr char kGroup[] = "group.lumen.screen";
// In Hz. The ffmpeg commands for the tone and for DecodedAudio spell out 48000 themselves, so this
// value can't change alone: the slice in FramesAndToneReachNginx counts kRate samples to the
// second.
constexpr int kRate = 48000;

// Polls `done` every 5 ms. The condition is tested before the deadline, so one that already holds
// returns at once and `done` runs at least once. A timeout is only returned as false; the caller
// has to turn it into a failure.
bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A file that can't be opened yields an empty string, which lets StartExtension poll the output
// before the child has created it.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The directory is quoted but the name and the wildcard are not, so the shell expands them. The
// first match is returned without its newline, or an empty string when nothing matches.
std::string FindRecording(const std::string& dir, const std::string& name) {
  const std::string out = RunCommand("ls -1 '" + dir + "'/" + name + "-*.flv 2>/dev/null");
  return out.substr(0, out.find('\n'));
}

// Decodes the first input's audio to 48 kHz mono, 16 bits a sample, so one second is 96000 bytes
// and 48000 values. The values keep their integer scale, and an odd last byte is dropped by the
// division.
std::vector<double> DecodedAudio(const std::string& path) {
  const std::string out = RunCommand("ffmpeg -nostdin -v error -i '" + path +
                                     "' -map 0:a -ac 1 -ar 48000 -f s16le - 2>/dev/null");
  std::vector<double> samples(out.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    int16_t v;
    // Copied rather than cast, since the bytes of a string need not be aligned for int16_t. The
    // s16le output is taken in the host's byte order, so this expects a little-endian machine.
    std::memcpy(&v, out.data() + 2 * i, 2);
    samples[i] = v;
  }
  return samples;
}

class ScreenPushSerialIntegrationTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body but not TearDown, which is why TearDown checks
  // pusher_ before using it.
  void SetUp() override {
    case_start_ = Clock::now();
    ASSERT_EQ(avcore::testing::MissingPeers(), "");
    root_ = dir_.path() + "/groups";
    // Set before the pusher exists. The extension gets the same path as --root, so both processes
    // work in one directory tree.
    plat::SetAppGroupRootForTesting(root_);
    server_ = std::make_unique<RtmpServerHelper>(dir_.path() + "/rtmp");
    ASSERT_TRUE(server_->ok()) << server_->error();
    // The extension's frames: the fixture's access units, parameter sets in
    // front of key frames.
    std::string error;
    const std::string file = avcore::testing::MakeFixtureFile(
        avcore::testing::FixtureKind::kH264Baseline, 11, dir_.path(), &error);
    ASSERT_FALSE(file.empty()) << error;
    avcore::testing::Fixture fixture;
    ASSERT_TRUE(avcore::testing::ReadFixture(file, 0, &fixture, &error)) << error;
    frames_ = dir_.path() + "/frames.bin";
    std::ofstream out(frames_, std::ios::binary);
    for (const auto& item : fixture.items) {
      if (!item.video) continue;
      const auto* video = static_cast<const avcore::VideoPacket*>(item.packet.get());
      // The offset is scaled by 1000 to match the microseconds of dts: dts 40000 with a cts of 80
      // gives pts 120000.
      const int64_t dts = item.dts_us, pts = item.dts_us + video->cts * 1000;
      const int32_t ints[3] = {static_cast<int32_t>(video->width),
                               static_cast<int32_t>(video->height),
                               static_cast<int32_t>(video->frame_type)};
      const uint32_t size = static_cast<uint32_t>(video->size);
      // Each record is a 32-byte header (8 + 8 + 12 + 4) and then `size` bytes of payload, with no
      // padding and in host byte order. The reader of --frames depends on this order and these
      // widths.
      out.write(reinterpret_cast<const char*>(&dts), 8);
      out.write(reinterpret_cast<const char*>(&pts), 8);
      out.write(reinterpret_cast<const char*>(ints), 12);
      out.write(reinterpret_cast<const char*>(&size), 4);
      out.write(reinterpret_cast<const char*>(video->data), video->size);
    }
    out.close();
    pcm_ = dir_.path() + "/tone.pcm";
    // Eleven seconds of tone outlast the longest push, which is 10 s. With -v error and 2>&1 the
    // command prints only its errors, so empty output means it worked.
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -y -v error -f lavfi -i "
                         "sine=frequency=1000:sample_rate=48000 -t 11 -ac 1 -f s16le '" +
                         pcm_ + "' 2>&1"),
              "");

    // The rate and the single channel are those of tone.pcm, and 25 fps is what the first test
    // looks for in the extension's VideoFrameInfo line.
    auto config = std::make_shared<TovaLivePushConfig>();
    config->setExternMainStream(true);
    config->setResolution(3);
    config->setFps(25);
    config->setAudioSampleRate(kRate);
    config->setAudioChannel(1);
    config->setAudioFromExternal(true);
    pusher_ = TovaLivePusher::initWithConfig(config);
    ASSERT_TRUE(pusher_);
  }

  // The pusher goes before the server it pushes to, and the group root is reset after both.
  void TearDown() override {
    if (pusher_) pusher_->destory();
    pusher_.reset();
    server_.reset();
    plat::SetAppGroupRootForTesting(std::nullopt);
    // The pushes themselves; starting the peers and checking the recordings
    // take what a loaded machine gives them.
    std::printf("push time %.3f s of %.3f s in the case\n", push_time_s_,
                std::chrono::duration<double>(Clock::now() - case_start_).count());
    // Covers only the time ScreenPush adds up, so the two pushes of SecondPushRecordsFramesAgain
    // share the 30 s.
    EXPECT_LT(push_time_s_, 30.0);
    // Asked last, so that a failed time limit above also keeps the directory.
    if (HasFailure()) dir_.keep();
  }

  // Starts the extension; its output goes to `out`.
  pid_t StartExtension(const std::vector<std::string>& extra, const std::string& out) {
    std::vector<std::string> args = {"python3",
                                     avcore::testing::SourceDir() + "/tools/fake-broadcast-extension",
                                     "--root", root_, "--group", kGroup, "--go", "Go"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Taken before the fork, because getpid() in the child would give the child's own id.
    const pid_t test_pid = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      test_support::EndWithTestProcess(test_pid);
      FILE* f = std::fopen(out.c_str(), "w");
      // Only stdout is redirected; the child's stderr stays that of the test. If the file can't be
      // opened, "ready" never shows up in it and the wait below times out.
      if (f) dup2(fileno(f), 1);
      // The pointers lead into the strings of `args`, which must stay unchanged until execvp has
      // taken them. The list has to end with a null.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      // Reached only when execvp fails. _exit leaves the stdio buffers and exit handlers copied
      // from the test process alone, and the 127 fails the exit status check in ScreenPush.
      _exit(127);
    }
    EXPECT_TRUE(WaitFor([&] { return ReadText(out).find("ready") != std::string::npos; }));
    return pid;
  }

  // One screen push from capture start to the extension's "FinishBroadcast";
  // returns the extension's output.
  std::string ScreenPush(const std::string& stream, const std::vector<std::string>& extra) {
    const std::string out = dir_.path() + "/" + stream + ".out";
    const pid_t pid = StartExtension(extra, out);
    // The clock starts once the extension has said "ready", so its start-up is not counted as push
    // time.
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(pusher_->startScreenCapture(kGroup), 0);
    EXPECT_EQ(pusher_->startPushWithURL(server_->url() + "/" + stream), 0);
    EXPECT_TRUE(WaitFor([&] { return pusher_->isPushing(); }));
    // The extension is held back by "Go" until the pusher reports that it is pushing, so its
    // frames meet a running push.
    EXPECT_TRUE(plat::SystemNotificationCenter::Get().Post("Go"));
    // Stays -1 if the child is not reaped in time; WIFEXITED is false for that value, so the
    // status check fails as well.
    int status = -1;
    // WNOHANG returns 0 while the child still runs, which keeps the wait bounded. The 25 s must
    // stay above the longest --seconds in use, now 10.
    EXPECT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 25));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // "FinishBroadcast" stopped the push.
    EXPECT_TRUE(WaitFor([&] { return !pusher_->isPushing(); }, 5));
    push_time_s_ += std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_NE(pusher_->getLiveStatus(), 5);
    return ReadText(out);
  }

  // What the extension says it sent: frames, 10 ms blocks of sound, and how
  // late it was at most against its pace.
  struct Sent {
    int frames = 0;
    int blocks = 0;
    double late_s = 0;
  };
  // Fields that can't be read stay 0. "sent frames=250 blocks=1000 late=0.012" gives 250 frames,
  // 1000 blocks (10 s of sound) and 0.012 s.
  static Sent SentBy(const std::string& out) {
    Sent sent;
    const size_t at = out.find("sent frames=");
    if (at != std::string::npos) {
      std::sscanf(out.c_str() + at, "sent frames=%d blocks=%d late=%lf", &sent.frames, &sent.blocks, &sent.late_s);
    }
    return sent;
  }
  static int SentFrames(const std::string& out) { return SentBy(out).frames; }

  // The sound of a push keeps with its pictures and holds no more than the
  // extension gave it, with a tenth of a second for the encoder's last
  // frame and the time the extension was late, which the push makes up
  // with silence.
  static void ExpectSoundWithPictures(const ProbedRecording& rec, const Sent& sent) {
    // With 1000 blocks and 0.012 s late, the check is given 10 s of sound and an allowance of
    // 0.112 s.
    avcore::testing::SoundAndPictures seen;
    const std::string failures = avcore::testing::CheckSoundWithPictures(
        rec, sent.blocks * 0.01, 0.1 + sent.late_s, avcore::testing::kSoundStartMs, avcore::testing::kSoundEndMs,
        &seen);
    std::printf("sound and pictures: %s; %d blocks, late by %.3f s at most\n", seen.Text().c_str(), sent.blocks,
                sent.late_s);
    EXPECT_EQ(failures, "") << rec.path;
  }

  // Stops the server before looking for the file, unless another push is to follow in the same
  // case. A missing recording is a non-fatal failure here, so callers go on to check rec.error.
  ProbedRecording Recorded(const std::string& stream, bool stop_server = true) {
    if (stop_server) server_->Stop();
    const std::string path = FindRecording(server_->record_dir(), stream);
    EXPECT_FALSE(path.empty()) << "no recording of " << stream;
    return avcore::testing::ProbeRecording(path);
  }

  Clock::time_point case_start_;
  double push_time_s_ = 0;
  // Declared before server_ so that it is destroyed after it; the server records below this
  // directory.
  avcore::testing::TempDir dir_{"lumen_screen_"};
  std::string root_, frames_, pcm_;
  std::unique_ptr<RtmpServerHelper> server_;
  std::shared_ptr<TovaLivePusher> pusher_;
};

TEST_F(ScreenPushSerialIntegrationTest, FramesAndToneReachNginx) {
  const std::string out = ScreenPush(
      "screen", {"--frames", frames_, "--pcm", pcm_, "--seconds", "10", "--screen", "480x610"});
  std::printf("%s", out.c_str());
  // The extension is started with a 480x610 screen, while the line it prints has to say 480x640.
  EXPECT_NE(out.find("VideoFrameInfo Ration=0 VideoFrameRate=25 VideoHeight=640.0 "
                     "VideoWidth=480.0 enableNarrowbandAndHDForScreenPusher=True gopSize=2 "
                     "initialVideoBitrate=800 targetVideoBitrate=800"),
            std::string::npos);
  EXPECT_NE(out.find("StopScreenEncoder received"), std::string::npos);
  const int sent = SentFrames(out);
  // Ten seconds at 25 fps would be 250 frames. The floor of 200 keeps the 95 percent check below
  // from passing on a handful.
  ASSERT_GT(sent, 200);
  const ProbedRecording rec = Recorded("screen");
  ASSERT_EQ(rec.error, "");
  EXPECT_EQ(rec.video.count, 1);
  EXPECT_EQ(rec.video.codec, "h264");
  EXPECT_EQ(rec.audio.count, 1);
  EXPECT_EQ(rec.audio.codec, "aac");
  // For 250 frames sent, 238 to 250 must be recorded (237.5 rounded up).
  EXPECT_GE(rec.video.frames, static_cast<int64_t>(std::ceil(0.95 * sent)));
  EXPECT_LE(rec.video.frames, sent);
  EXPECT_EQ(avcore::testing::DecodeErrors(rec.path), "");
  api_testing::ExpectNoStall(rec);
  // The extension's tone in every half second.
  api_testing::ExpectSoundThroughout(rec);
  ExpectSoundWithPictures(rec, SentBy(out));
  const std::vector<double> pcm = DecodedAudio(rec.path);
  // A fatal check, because the slice below reads up to second five and would run past the end of a
  // short recording.
  ASSERT_GE(pcm.size(), static_cast<size_t>(6 * kRate));
  // Samples 192000 up to 240000, the fifth second, well away from the start and end of the push.
  const std::vector<double> middle(pcm.begin() + 4 * kRate, pcm.begin() + 5 * kRate);
  const auto fit = audio_test::FitSine(middle, kRate);
  EXPECT_NEAR(fit.frequency, 1000.0, 1.0);
  std::printf("screen: %lld of %d frames recorded, tone %.2f Hz\n",
              static_cast<long long>(rec.video.frames), sent, fit.frequency);
}

// Both pushes use one pusher and one server with no new setup between them, so state left over
// from the first would show in the second.
TEST_F(ScreenPushSerialIntegrationTest, SecondPushRecordsFramesAgain) {
  const std::string first = ScreenPush(
      "first", {"--frames", frames_, "--pcm", pcm_, "--seconds", "2", "--screen", "480x610"});
  EXPECT_NE(first.find("StopScreenEncoder received"), std::string::npos);
  // The second push keeps its sound with its pictures as the first did.
  const ProbedRecording first_rec = Recorded("first", false);
  ExpectSoundWithPictures(first_rec, SentBy(first));
  const std::string second = ScreenPush(
      "second", {"--frames", frames_, "--pcm", pcm_, "--seconds", "3", "--via", "key",
                 "--format", "xml", "--screen", "480x610"});
  EXPECT_NE(second.find("StopScreenEncoder received"), std::string::npos);
  const int sent = SentFrames(second);
  const ProbedRecording rec = Recorded("second");
  ExpectSoundWithPictures(rec, SentBy(second));
  ASSERT_EQ(rec.error, "");
  EXPECT_EQ(rec.video.codec, "h264");
  EXPECT_GE(rec.video.frames, static_cast<int64_t>(std::ceil(0.95 * sent)));
  EXPECT_LE(rec.video.frames, sent);
  EXPECT_EQ(avcore::testing::DecodeErrors(rec.path), "");
  api_testing::ExpectNoStall(rec);
  // The extension's tone in every half second.
  api_testing::ExpectSoundThroughout(rec);
}

}  // namespace
