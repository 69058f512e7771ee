/*
 * Plays short generated music files through the player and checks what it reports to a recording
 * delegate. A test sets the delegate and the path, calls startPlay, then stands in for the playout
 * thread by calling NeedMorePlayData block by block; the delegate's lists of blocks, states,
 * progress and errors are the evidence. Progress can arrive from the main queue at the same time,
 * so that list is read under the delegate's lock, while blocks come from pulls and are read once
 * the pulling has stopped. The interruption test swaps the main queue's timers for a clock it
 * steps by hand, which makes its tick counts exact.
 */
#include "audio/audio_music_player.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/testing/aac_test_util.h"
#include "audio/testing/music_test_util.h"
#include "platform/audio_session/audio_session.h"
#include "platform/dispatch/dispatch.h"
#include "platform/notify/notify.h"

namespace avcore {
namespace {

using audio_test::RecordingMusicDelegate;

constexpr double kToneHz = 440.0;

// Mean power in dB of a sine of peak `amplitude`.
double SineDb(double amplitude) { return 10 * std::log10(amplitude * amplitude / 2); }

// Mean power in dB.
double PowerDb(const std::vector<double>& x) {
  // The 1e-12 floor turns pure silence into -120 dB instead of minus infinity. `x` must hold at
  // least one sample, since an empty vector divides zero by zero and yields NaN.
  double sum = 0;
  for (double v : x) sum += v * v;
  return 10 * std::log10(sum / static_cast<double>(x.size()) + 1e-12);
}

// The empty block queues behind the work already on the serial main queue, so once Sync returns,
// that work, such as the player's end of play, has run.
void RunMainQueue() {
  plat::DispatchQueue::Main()->Sync([] {});
}

// Timers on a clock the test steps; firings run on the stepping thread.
class SteppedTimers : public MusicPlayerTimers {
 public:
  // Nothing fires inside this call: the first tick is due at the current time and waits for the
  // next Advance, for which Advance(0) is enough.
  std::unique_ptr<Timer> Repeat(int64_t interval_ms, std::function<void()> tick) override {
    return std::make_unique<Handle>(Add(0, interval_ms, std::move(tick)));
  }
  // An interval of 0 marks a single firing. The entry Add returns is dropped here, so a block set
  // this way cannot be cancelled; `entries_` keeps it alive.
  void After(int64_t delay_ms, std::function<void()> block) override {
    Add(delay_ms, 0, std::move(block));
  }
  // Moves the clock `ms` on, running every firing due on the way in time
  // order (ties in the order they were set).
  void Advance(int64_t ms) {
    // Held while the next entry is chosen and rescheduled, but released around the firing itself.
    std::unique_lock<std::mutex> hold(mutex_);
    const int64_t until = now_ms_ + ms;
    for (;;) {
      std::shared_ptr<Entry> next;
      // The scan starts over after each firing, so an entry that a firing adds or cancels counts
      // at once, within the same Advance.
      for (const auto& e : entries_) {
        if (!e->cancelled && e->due_ms <= until && (!next || e->due_ms < next->due_ms)) next = e;
      }
      if (!next) break;
      // The clock stands at the firing's own due time while it runs. During an Advance from 0 to
      // 5000, a block firing at 1000 that calls After(1000) is thus due at 2000, not 6000.
      now_ms_ = next->due_ms;
      if (next->interval_ms > 0) {
        // Stepping from the due time keeps the grid: with an interval of 1000 set at 0,
        // Advance(2500) fires at 0, 1000 and 2000 and leaves 3000 as the next due time.
        next->due_ms += next->interval_ms;
      } else {
        // Retires a single firing before it runs; otherwise its due time would stay in the past
        // and the loop would pick it for ever.
        next->cancelled = true;
      }
      // A firing may set new timers, and Add takes `mutex_`, which is not recursive, so firing
      // with the lock held would deadlock.
      hold.unlock();
      next->fire();
      hold.lock();
    }
    now_ms_ = until;
  }

 private:
  // Shared by `entries_` and the Handle given to the player, so either may go first. The due time
  // changes under `mutex_`; `cancelled` is atomic because Cancel sets it without that lock.
  struct Entry {
    int64_t due_ms = 0;
    int64_t interval_ms = 0;
    std::function<void()> fire;
    std::atomic<bool> cancelled{false};
  };
  class Handle : public Timer {
   public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    // Destroying the handle cancels the timer, as the interface demands of Repeat. The entry
    // itself stays in the list and is skipped from then on.
    ~Handle() override { Cancel(); }
    void Cancel() override { entry_->cancelled = true; }

   private:
    std::shared_ptr<Entry> entry_;
  };
  // Appending keeps `entries_` in the order the timers were set, on which Advance relies to settle
  // ties.
  std::shared_ptr<Entry> Add(int64_t delay_ms, int64_t interval_ms, std::function<void()> fire) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto e = std::make_shared<Entry>();
    e->due_ms = now_ms_ + delay_ms;
    e->interval_ms = interval_ms;
    e->fire = std::move(fire);
    entries_.push_back(e);
    return e;
  }

  std::mutex mutex_;
  int64_t now_ms_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// One row of the table: a source file format and the PCM format it is pulled in.
struct PullCase {
  const char* name;
  const char* extension;  // "wav": written by the test; else made by ffmpeg
  int rate;
  int channels;
  // Three seconds in 10 ms blocks make 300. Encoded files may gain or lose a little at their ends
  // through codec padding, hence their tolerance.
  int exact_blocks;  // blocks expected; tolerance 0 for wav, 2 otherwise
};

// Runs the same playback once per row, each with a fresh player on the main queue's real timers.
class MusicPullTest : public ::testing::TestWithParam<PullCase> {
 protected:
  // The music file of the case, 3 s of 440 Hz; its level in dB.
  std::string MakeFile(double* level_db) {
    const PullCase& c = GetParam();
    const std::string path = dir_.File(std::string("tone.") + c.extension);
    if (std::string(c.extension) == "wav") {
      // At -10 dB the peak is 32767 * 10^-0.5, about 10362, so SineDb expects about 77.3 dB.
      // Levels here are relative to one sample step, not to full scale.
      const auto pcm = audio_test::Tone(48000, 2, 3 * 48000, kToneHz, -10.0);
      audio_test::WriteFile(path, audio_test::WavBytes(pcm, 48000, 2));
      *level_db = SineDb(32767.0 * std::pow(10.0, -10.0 / 20));
    } else {
      // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so does
      // not compile in a function that returns a string.
      EXPECT_TRUE(audio_test::MakeToneFile(path, 3.0));
      // The level as ffmpeg decodes the file to the pulled format.
      const auto pcm = audio_test::Decode("-i '" + path + "' -ac " + std::to_string(c.channels) +
                                          " -ar " + std::to_string(c.rate));
      // The level is taken from 0.5 s to 1.5 s, the same second the test measures in blocks 50 to
      // 150, away from the codec's start-up.
      const auto x = audio_test::Channel(pcm, c.channels, 0);
      *level_db = PowerDb({x.begin() + c.rate / 2, x.begin() + c.rate * 3 / 2});
    }
    return path;
  }

  // Pulls 10 ms blocks until the end is reported (at most `limit` pulls).
  int PullToEnd(int limit) {
    const PullCase& c = GetParam();
    // 10 ms of 16-bit samples: 44100 Hz stereo gives 441 * 2 * 2 = 1764 bytes, 16000 Hz mono gives
    // 320.
    const int bytes = c.rate / 100 * c.channels * 2;
    // The delegate keeps its states across starts, so a second run has to look for an end beyond
    // those already counted.
    const size_t ends_before = Count(AudioMusicPlayer::kStateEnded);
    int pulls = 0;
    while (pulls < limit && Count(AudioMusicPlayer::kStateEnded) == ends_before) {
      player_->NeedMorePlayData(c.channels, c.rate, bytes);
      ++pulls;
    }
    return pulls;
  }

  size_t Count(int64_t state) {
    return delegate_->Locked(
        [&] { return static_cast<size_t>(std::count(delegate_->states.begin(),
                                                   delegate_->states.end(), state)); });
  }

  // Frequency and level of channel 0 of blocks [from, to).
  audio_test::SineFit Fit(size_t from, size_t to) {
    // Callers pass 100 blocks, one second, which holds 440 whole cycles of the tone.
    const PullCase& c = GetParam();
    const auto pcm = audio_test::Samples(delegate_->blocks, from, to);
    return audio_test::FitSine(audio_test::Channel(pcm, c.channels, 0), c.rate, kToneHz);
  }

  audio_test::TempDir dir_;
  std::shared_ptr<RecordingMusicDelegate> delegate_ = std::make_shared<RecordingMusicDelegate>();
  // Declared last and so released first, before the delegate and the directory that holds the
  // music.
  std::shared_ptr<AudioMusicPlayer> player_ = AudioMusicPlayer::Create();
};

TEST_P(MusicPullTest, PlaysTheToneToTheEndThenLoops) {
  const PullCase& c = GetParam();
  const int tolerance = std::string(c.extension) == "wav" ? 0 : 2;
  double level_db = 0;
  const std::string path = MakeFile(&level_db);
  player_->setDelegate(delegate_);
  player_->setUrl(path);
  player_->startPlay(c.rate, c.channels);
  ASSERT_EQ(delegate_->Locked([&] { return delegate_->states; }),
            std::vector<int64_t>{AudioMusicPlayer::kStatePlaying});
  // The main queue's timer appends to the progress list meanwhile.
  const auto progress = delegate_->Locked([&] { return delegate_->progress; });
  // The first progress report has to be there when startPlay returns, without waiting for the main
  // queue's timer.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0].position, 0);
  EXPECT_NEAR(progress[0].duration, 3000, 60);

  // 400 pulls cover 4 s for 3 s of music. If no end came, the loop would stop there and the block
  // count below would fail.
  PullToEnd(400);
  const size_t blocks = delegate_->blocks.size();
  // For the wav file this means 300 full blocks, with the pull after them delivering none and
  // reporting the end.
  EXPECT_NEAR(static_cast<double>(blocks), c.exact_blocks, tolerance);
  for (size_t i = 0; i < blocks; ++i) {
    ASSERT_EQ(delegate_->blocks[i].size(), static_cast<size_t>(c.rate / 100 * c.channels * 2));
    ASSERT_EQ(delegate_->block_rates[i], c.rate);
    ASSERT_EQ(delegate_->block_channels[i], c.channels);
  }
  EXPECT_NEAR(Fit(50, 150).frequency, kToneHz, 1.0);
  const auto tone = audio_test::Samples(delegate_->blocks, 50, 150);
  EXPECT_NEAR(PowerDb(audio_test::Channel(tone, c.channels, 0)), level_db, 0.5);
  if (c.channels == 2) {
    const auto left = audio_test::Channel(tone, 2, 0), right = audio_test::Channel(tone, 2, 1);
    // Both channels carry the same tone; a lossy codec may round them apart by a step or two.
    for (size_t i = 0; i < left.size(); ++i) ASSERT_NEAR(left[i], right[i], 2) << i;
  }

  // Until the main queue ends the music, pulls may report the end again.
  player_->NeedMorePlayData(c.channels, c.rate, c.rate / 100 * c.channels * 2);
  // The end of play is completed on the main queue. Without this wait the next pull could still
  // meet the ending music, and the check that pulls stay silent would prove nothing.
  RunMainQueue();
  player_->NeedMorePlayData(c.channels, c.rate, c.rate / 100 * c.channels * 2);
  EXPECT_EQ(delegate_->blocks.size(), blocks);
  EXPECT_EQ(Count(AudioMusicPlayer::kStateStopped), 0u);
  EXPECT_GE(Count(AudioMusicPlayer::kStateEnded), 1u);

  // With loop on, the end rewinds at once and the tone starts again at 0.
  player_->setLoop(true);
  // The path is not set again: the player keeps it after a natural end.
  player_->startPlay(c.rate, c.channels);
  const size_t first = delegate_->blocks.size();
  PullToEnd(400);
  EXPECT_EQ(Count(AudioMusicPlayer::kStatePlaying), 3u);  // two starts, one rewind
  const size_t second = delegate_->blocks.size();
  EXPECT_NEAR(static_cast<double>(second - first), c.exact_blocks, tolerance);
  // After the rewind each of these 120 pulls must bring a block; a gap at the loop point would
  // leave the count short.
  for (int i = 0; i < 120; ++i) {
    player_->NeedMorePlayData(c.channels, c.rate, c.rate / 100 * c.channels * 2);
  }
  ASSERT_EQ(delegate_->blocks.size(), second + 120);
  // `first` and `second` index the opening blocks of two passes. Uncompressed music must match
  // byte for byte; encoded music is compared by frequency and level instead.
  if (tolerance == 0) {
    EXPECT_EQ(delegate_->blocks[second], delegate_->blocks[first]);
  }
  // From position 0 again: the same music, sample for sample once decoded.
  const auto again = audio_test::Samples(delegate_->blocks, second + 20, second + 120);
  // Both windows skip 20 blocks, 200 ms, so that a decoder's start-up does not enter the
  // comparison, and then span one second.
  const auto before = audio_test::Samples(delegate_->blocks, first + 20, first + 120);
  EXPECT_NEAR(Fit(second + 20, second + 120).frequency, kToneHz, 1.0);
  EXPECT_NEAR(PowerDb(audio_test::Channel(again, c.channels, 0)),
              PowerDb(audio_test::Channel(before, c.channels, 0)), 0.5);
  EXPECT_EQ(Count(AudioMusicPlayer::kStateStopped), 0u);
  player_->stopPlay();
  EXPECT_EQ(Count(AudioMusicPlayer::kStateStopped), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MusicPullTest,
    ::testing::Values(PullCase{"Wav48kStereo", "wav", 48000, 2, 300},
                      PullCase{"M4a44kStereo", "m4a", 44100, 2, 300},
                      PullCase{"M4a16kMono", "m4a", 16000, 1, 300},
                      PullCase{"Mp344kStereo", "mp3", 44100, 2, 300},
                      PullCase{"Mp316kMono", "mp3", 16000, 1, 300}),
    [](const ::testing::TestParamInfo<PullCase>& info) { return info.param.name; });

// Fixture for single behaviours, mostly on small wav files whose samples are known exactly. A test
// may replace `player_` before it calls Start.
class MusicPlayerTest : public ::testing::Test {
 protected:
  std::string WriteWav(const std::string& name, const std::vector<int16_t>& pcm, int rate,
                       int channels) {
    const std::string path = dir_.File(name);
    audio_test::WriteFile(path, audio_test::WavBytes(pcm, rate, channels));
    return path;
  }
  // The delegate and the path go in first, because startPlay opens the music and reports its state
  // before it returns for a local file.
  void Start(const std::string& path, int rate, int channels) {
    player_->setDelegate(delegate_);
    player_->setUrl(path);
    player_->startPlay(rate, channels);
  }
  std::vector<int64_t> States() { return delegate_->Locked([&] { return delegate_->states; }); }

  audio_test::TempDir dir_;
  std::shared_ptr<RecordingMusicDelegate> delegate_ = std::make_shared<RecordingMusicDelegate>();
  std::shared_ptr<AudioMusicPlayer> player_ = AudioMusicPlayer::Create();
};

TEST_F(MusicPlayerTest, APullInAnotherFormatRestartsFromTheBeginning) {
  const auto pcm = audio_test::Tone(48000, 2, 48000, kToneHz);
  Start(WriteWav("a.wav", pcm, 48000, 2), 16000, 1);
  for (int i = 0; i < 5; ++i) player_->NeedMorePlayData(1, 16000, 320);
  ASSERT_EQ(delegate_->blocks.size(), 5u);
  // 1764 bytes are 10 ms at 44100 Hz stereo. The changed format makes this pull a restart, so its
  // samples are given up and the next pull delivers from position 0.
  player_->NeedMorePlayData(2, 44100, 1764);
  EXPECT_EQ(delegate_->blocks.size(), 5u);  // no PCM for that pull
  // Two "playing" reports with no stop between them: the restart shows as a second start.
  EXPECT_EQ(States(), (std::vector<int64_t>{3, 3}));
  ASSERT_GE(delegate_->Locked([&] { return delegate_->progress.size(); }), 2u);
  // Progress restarts at 0 (the timer's immediate tick may follow).
  EXPECT_EQ(delegate_->Locked([&] {
    return std::count_if(delegate_->progress.begin(), delegate_->progress.end(),
                         [](const auto& p) { return p.position == 0; });
  }), 2);
  player_->NeedMorePlayData(2, 44100, 1764);
  ASSERT_EQ(delegate_->blocks.size(), 6u);
  EXPECT_EQ(delegate_->block_rates[5], 44100);
  EXPECT_EQ(delegate_->block_channels[5], 2);
  // From position 0: the first samples of a sine starting at 0.
  const auto head = audio_test::Samples(delegate_->blocks, 5, 6);
  EXPECT_LT(std::abs(head[0]), 2000);
}

TEST_F(MusicPlayerTest, ProgressTicksAtOnceAndAgainOnResume) {
  const auto pcm = audio_test::Tone(16000, 1, 16000 * 2, kToneHz);
  Start(WriteWav("a.wav", pcm, 16000, 1), 16000, 1);
  // No pull has been made yet, so reaching 1000 shows that the position follows the timer's ticks
  // rather than the audio handed out.
  ASSERT_TRUE(delegate_->WaitFor([&] {
    for (const auto& p : delegate_->progress) {
      if (p.position == 1000) return true;
    }
    return false;
  }));
  EXPECT_EQ(delegate_->Locked([&] { return delegate_->progress.front().position; }), 0);
  EXPECT_EQ(delegate_->Locked([&] { return delegate_->progress.front().duration; }), 2000);
  player_->pausePlay();
  player_->NeedMorePlayData(1, 16000, 320);  // paused: nothing
  EXPECT_TRUE(delegate_->blocks.empty());
  const int64_t before = delegate_->Locked([&] { return delegate_->progress.back().position; });
  player_->resumePlay();
  EXPECT_TRUE(delegate_->WaitFor([&] { return delegate_->progress.back().position > before; }));
  EXPECT_EQ(States(), (std::vector<int64_t>{3, 4, 3}));
  player_->NeedMorePlayData(1, 16000, 320);
  // Exactly one block in total also confirms that the pull made while paused left nothing behind
  // to be delivered later.
  EXPECT_EQ(delegate_->blocks.size(), 1u);
}

TEST_F(MusicPlayerTest, InterruptionStopsProgressUntilItEnds) {
  auto timers = std::make_shared<SteppedTimers>();
  // The fixture's player runs on real time, so it is replaced before Start; the test can then
  // count ticks without sleeping.
  player_ = AudioMusicPlayer::Create(timers);
  const auto pcm = audio_test::Tone(16000, 1, 16000, kToneHz);
  Start(WriteWav("a.wav", pcm, 16000, 1), 16000, 1);
  auto progress = [&] { return delegate_->Locked([&] { return delegate_->progress.size(); }); };
  auto& center = plat::NotificationCenter::defaultCenter();
  auto post = [&](uint64_t type) {
    center.Post(plat::kAudioSessionInterruptionNotification, nullptr,
                {{plat::kAudioSessionInterruptionTypeKey, type}});
  };
  // Lets the tick due at the start itself fire, so that `started` is a settled baseline.
  timers->Advance(0);
  const size_t started = progress();
  timers->Advance(1000);
  ASSERT_EQ(progress(), started + 1) << "the timer ticks each second";

  post(plat::kAudioSessionInterruptionTypeBegan);
  const size_t during = progress();
  // A timer still running would have ticked five times in this span.
  timers->Advance(5000);
  EXPECT_EQ(progress(), during) << "progress while interrupted";
  post(plat::kAudioSessionInterruptionTypeEnded);
  timers->Advance(0);
  EXPECT_EQ(progress(), during + 1) << "the ended interruption ticks at once";
  timers->Advance(1000);
  EXPECT_EQ(progress(), during + 2);

  // Becoming active ends an interruption one second later.
  post(plat::kAudioSessionInterruptionTypeBegan);
  const size_t again = progress();
  center.Post(plat::kApplicationDidBecomeActiveNotification, nullptr);
  timers->Advance(999);
  EXPECT_EQ(progress(), again);
  // The delayed end comes due at exactly 1000 ms and restarts the progress timer, whose first tick
  // is due at that same moment. Advance scans again after each firing, so this one step runs both.
  timers->Advance(1);
  EXPECT_EQ(progress(), again + 1);
  timers->Advance(1000);
  EXPECT_EQ(progress(), again + 2);
}

TEST_F(MusicPlayerTest, BlocksNoDecodedDataFillsAreSilent) {
  // A constant that shows where music ends; pulls larger than one decoded buffer.
  const std::vector<int16_t> pcm(4000, 1234);
  Start(WriteWav("dc.wav", pcm, 16000, 1), 16000, 1);
  // 10000 samples per pull against 4000 in the file, so the very first block must end in silence.
  constexpr int kBytes = 20000;
  player_->NeedMorePlayData(1, 16000, kBytes);
  ASSERT_EQ(delegate_->blocks.size(), 1u);
  const auto first = audio_test::Samples(delegate_->blocks, 0, 1);
  ASSERT_EQ(first.size(), static_cast<size_t>(kBytes / 2));
  // The music is the constant 1234, so the first zero marks where the decoded data ran out.
  const size_t music = static_cast<size_t>(
      std::find(first.begin(), first.end(), 0) - first.begin());
  EXPECT_GT(music, 0u);
  EXPECT_LT(music, first.size());
  EXPECT_TRUE(std::all_of(first.begin(), first.begin() + music, [](int16_t v) { return v == 1234; }));
  EXPECT_TRUE(std::all_of(first.begin() + music, first.end(), [](int16_t v) { return v == 0; }));
  // Pull until no further buffer: that pull is dropped and reports the end.
  for (int i = 0; i < 20 && States().back() != AudioMusicPlayer::kStateEnded; ++i) {
    player_->NeedMorePlayData(1, 16000, kBytes);
  }
  EXPECT_EQ(States().back(), AudioMusicPlayer::kStateEnded);
  // Counting 1234 over the delivered blocks proves that no sample was lost or repeated between
  // pulls. It works because the file is pulled in its own rate and channel count, so values arrive
  // unchanged.
  size_t total = 0;
  for (const auto& b : delegate_->blocks) {
    total += static_cast<size_t>(std::count_if(
        reinterpret_cast<const int16_t*>(b.data()),
        reinterpret_cast<const int16_t*>(b.data() + b.size()), [](int16_t v) { return v == 1234; }));
  }
  EXPECT_EQ(total, pcm.size());
}

TEST_F(MusicPlayerTest, FilesThatCannotPlayReportAnErrorOrAnEarlyEnd) {
  const auto pcm = audio_test::Tone(16000, 1, 16000, kToneHz);
  const auto wav = audio_test::WavBytes(pcm, 16000, 1);
  const std::string m4a = dir_.File("tone.m4a");
  ASSERT_TRUE(audio_test::MakeToneFile(m4a, 1.0, 16000, 1));
  std::string m4a_bytes = audio_test::RunCommand("cat '" + m4a + "'");
  std::vector<uint8_t> noise(50000);
  uint32_t x = 7;
  // A fixed seed gives the same noise on each run. The 32-bit product wraps, which is defined for
  // unsigned values, and the top byte is kept.
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"missing", {}},
      {"wav cut in the header", {wav.begin(), wav.begin() + 30}},
      {"wav cut mid-stream", {wav.begin(), wav.begin() + wav.size() / 2}},
      {"m4a cut in the header", {m4a_bytes.begin(), m4a_bytes.begin() + 40}},
      {"m4a cut mid-stream", {m4a_bytes.begin(), m4a_bytes.begin() + m4a_bytes.size() / 2}},
      {"random bytes", noise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto delegate = std::make_shared<RecordingMusicDelegate>();
    auto player = AudioMusicPlayer::Create();
    player->setDelegate(delegate);
    const std::string path = dir_.File("bad.bin");
    // The cases share one path, so the previous file is removed first. Empty `bytes` means that
    // none is written, which makes the "missing" case.
    std::remove(path.c_str());
    if (!c.bytes.empty()) audio_test::WriteFile(path, c.bytes);
    player->setUrl(path);
    player->startPlay(16000, 1);
    // 150 pulls are 1.5 s, longer than the intact 1 s of music, so a file that opens has time to
    // reach its end.
    for (int i = 0; i < 150; ++i) player->NeedMorePlayData(1, 16000, 320);
    const auto errors = delegate->Locked([&] { return delegate->errors; });
    const auto states = delegate->Locked([&] { return delegate->states; });
    const bool failed = !errors.empty();
    const bool ended =
        std::count(states.begin(), states.end(), AudioMusicPlayer::kStateEnded) > 0;
    // Either outcome is accepted, since a cut file may still open and then simply run out early.
    EXPECT_TRUE(failed || ended);
    if (failed) {
      // After a failed open only the error: no "playing", no progress.
      EXPECT_TRUE(states.empty());
      EXPECT_TRUE(delegate->Locked([&] { return delegate->progress.empty(); }));
      EXPECT_EQ(errors[0], AudioMusicPlayer::kErrNoAudioTrack);
    } else {
      // The whole second would be 100 blocks; a damaged file has to end before that.
      EXPECT_LT(delegate->blocks.size(), 100u);
    }
  }
}

TEST_F(MusicPlayerTest, StopsAndNaturalEndsRaceAPullingThread) {
  // 50 ms of music: natural ends come every few pulls.
  const auto pcm = audio_test::Tone(16000, 1, 800, kToneHz);
  const std::string path = WriteWav("short.wav", pcm, 16000, 1);
  Start(path, 16000, 1);
  std::atomic<bool> done{false};
  // Pulls back to back, with a pause after each as a playout thread has, so
  // that the player's lock is not taken again at once for ever (a lock is
  // not fair: a bare loop starved the main queue's end-of-play block).
  std::thread puller([&] {
    while (!done.load()) {
      player_->NeedMorePlayData(1, 16000, 320);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 0) player_->stopPlay();
    // Among the multiples of 7 even and odd alternate, so looping is switched on at 0, off at 7,
    // on at 14 and so on.
    if (i % 7 == 0) player_->setLoop(i % 2 == 0);
    // Two starts in three come without a stop before them and so replace music that may be
    // playing, ending or rewinding.
    player_->startPlay(16000, 1);
    // Draining on some rounds only lets end-of-play work run promptly at times and, at others,
    // after a newer start has replaced its music.
    if (i % 5 == 0) RunMainQueue();
  }
  done.store(true);
  // Joined before the last stop, so that no pull can add to `blocks` while they are checked
  // without a lock.
  puller.join();
  player_->stopPlay();
  RunMainQueue();
  for (const auto& b : delegate_->blocks) ASSERT_EQ(b.size(), 320u);
}

// Local music is waited for by its start, but with the player's lock
// released: while the open of a pipe waits for its bytes, a pull and a pause
// from other threads return at once. Paused while it opened, the music is
// "playing" only once resumed, and plays from its start.
TEST_F(MusicPlayerTest, ALocalOpenThatWaitsHoldsNoLock) {
  const std::string path = dir_.File("pipe.wav");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const auto pcm = audio_test::Tone(16000, 1, 16000, kToneHz);
  const auto wav = audio_test::WavBytes(pcm, 16000, 1);
  player_->setDelegate(delegate_);
  player_->setUrl(path);
  std::thread starter([&] { player_->startPlay(16000, 1); });
  // Returns once the reader's thread has opened the pipe; its open then
  // waits for the bytes.
  const int fd = open(path.c_str(), O_WRONLY);
  auto pull = std::async(std::launch::async, [&] { player_->NeedMorePlayData(1, 16000, 320); });
  // The result is kept and asserted after the threads are done. A fatal assertion here would leave
  // the test with `starter` still joinable, and destroying such a thread terminates the process.
  const bool pull_at_once =
      pull.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  auto pause = std::async(std::launch::async, [&] { player_->pausePlay(); });
  const bool pause_at_once =
      pause.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  // The bytes: the open ends while the music is paused.
  size_t written = 0;
  // A pipe may take fewer bytes than offered, so the loop goes on from `written` until the whole
  // file is through.
  while (fd >= 0 && written < wav.size()) {
    const ssize_t n = write(fd, wav.data() + written, wav.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Closing the last writing end gives the reader its end of file.
  if (fd >= 0) close(fd);
  pull.wait();
  pause.wait();
  starter.join();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(written, wav.size());
  EXPECT_TRUE(pull_at_once) << "the pull waited on the open";
  EXPECT_TRUE(pause_at_once) << "the pause waited on the open";
  // The open ended while paused, so the start reports neither "playing" nor progress; resumePlay
  // brings the "playing" report below.
  EXPECT_EQ(States(), std::vector<int64_t>{AudioMusicPlayer::kStatePaused});
  EXPECT_TRUE(delegate_->Locked([&] { return delegate_->progress.empty(); }));
  EXPECT_TRUE(delegate_->blocks.empty());
  player_->resumePlay();
  EXPECT_EQ(States(), (std::vector<int64_t>{AudioMusicPlayer::kStatePaused,
                                            AudioMusicPlayer::kStatePlaying}));
  for (int i = 0; i < 10; ++i) player_->NeedMorePlayData(1, 16000, 320);
  ASSERT_EQ(delegate_->blocks.size(), 10u);
  const auto head = audio_test::Samples(delegate_->blocks, 0, 10);
  // 10 blocks of 160 samples must equal the first 1600 of the source, so neither the early pull
  // nor the pause used up any music.
  EXPECT_TRUE(std::equal(head.begin(), head.end(), pcm.begin()));
}

}  // namespace
}  // namespace avcore
