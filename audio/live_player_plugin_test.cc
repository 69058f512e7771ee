/*
 * Drives a LivePlayerPlugin through its public calls and checks its return codes and state, the
 * events it posts through the core and the audio frames it sends to a linked sink. The base
 * fixture owns the core, an event log, the plugin, the sink and two generated WAV files; a derived
 * fixture also registers fakes for the external player framework. Events and frames can arrive on
 * other threads, so both collectors use a lock and a condition variable. Tests empty the event log
 * just before the action they examine, so that leftovers from the set-up are not counted.
 */
#include "audio/live_player_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "audio/bgm_player.h"
#include "audio/external_player.h"
#include "audio/testing/aac_test_util.h"
#include "audio/testing/music_test_util.h"
#include "foundation/media/lynx_frames.h"
#include "foundation/micro_core.h"
#include "foundation/pusher_event_code.h"
#include "foundation/rtc_base/logging.h"
#include "platform/dispatch/dispatch.h"

namespace avcore {
namespace {

// Cast to int32_t so that it compares with the signed results of the plugin's calls without a
// mixed-sign comparison.
constexpr int32_t kWrongState = static_cast<int32_t>(kPushWrongState);

struct Event {
  uint64_t id;
  uint32_t param0, param1;
  bool operator==(const Event& o) const {
    return id == o.id && param0 == o.param0 && param1 == o.param1;
  }
};

// GoogleTest uses this operator to print events when a comparison fails. The id is written in hex,
// and the stream is switched back to decimal for the two parameters.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << std::hex << e.id << std::dec << "(" << e.param0 << "," << e.param1 << ")";
}

// The engine's side: events as they arrive.
class EventLog {
 public:
  // The handler keeps a raw pointer to this object and is not removed here, so the log has to
  // outlive the delivery of messages. Messages that are not ExEventMsg are ignored.
  explicit EventLog(MicroCoreHandler& core) {
    core.RegisterExternMsgHandler([this](std::shared_ptr<const PluginMsg> msg) {
      if (auto* e = dynamic_cast<const ExEventMsg*>(msg.get())) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({e->event_id, e->param0, e->param1});
        cv_.notify_all();
      }
      return 0;
    });
  }
  // Empties the log completely: progress events left out of the result are discarded too and
  // cannot be fetched by a later call. They are left out by default because a timer posts them,
  // which would make exact sequences depend on timing.
  std::vector<Event> Take(bool with_progress = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (with_progress || e.id != kBgmProgress) out.push_back(e);
    }
    events_.clear();
    return out;
  }
  // Waits up to 10 s and returns false if the condition is still unmet. It leaves the events in
  // the log. `done` runs with the mutex held, so calling Take inside it would deadlock.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done(events_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Log lines written while it lives.
class LineCapture : public rtc::LogSink {
 public:
  // Registered at verbose level so that lines of low severity are captured as well.
  LineCapture() : rtc::LogSink(rtc::kLogTypePrintf) {
    rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE);
  }
  // The logger holds a plain pointer to this sink, so it must be removed before the members are
  // destroyed.
  ~LineCapture() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  // Lines holding `text`.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Destination of the music frames.
class SinkPlugin : public PluginInterface {
 public:
  explicit SinkPlugin(MicroCoreHandler* owner)
      : PluginInterface(owner, 1, "Sink", "sk", nullptr, SerialTaskQueue::kOwnThread) {}
  // Data of another type is accepted and ignored; the result is 0 either way.
  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo>) override {
    if (auto frame = std::dynamic_pointer_cast<lynx::LYNXAudioFrame>(data)) {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(frame);
      cv_.notify_all();
    }
    return 0;
  }
  int OnSourceLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestLink(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo>) override { return 0; }

  // The frames received once there are at least `count` (at most 10 s).
  std::vector<std::shared_ptr<lynx::LYNXAudioFrame>> Frames(size_t count = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a count of 0 the condition holds at once, so the call returns what has arrived so far
    // without waiting. On a timeout it returns fewer frames than asked for, so callers still check
    // the size.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_.size() >= count; });
    return frames_;
  }
 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<lynx::LYNXAudioFrame>> frames_;
};

// Shared set-up for the plugin tests. It initializes the plugin and the sink but does not link
// them: tests that examine frames call Link first.
class LivePlayerPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(plugin_->CommonInit(), 0);
    ASSERT_EQ(sink_->CommonInit(), 0);
    // 48000 samples at 16000 Hz last 3 s, which is where the total of 3000 in the progress events
    // comes from.
    const auto pcm = audio_test::Tone(16000, 1, 16000 * 3, 440.0);
    song_ = dir_.File("song.wav");
    audio_test::WriteFile(song_, audio_test::WavBytes(pcm, 16000, 1));
    // 1600 samples at 16000 Hz last 100 ms, so a few pulls reach the end of the music.
    const auto tiny = audio_test::Tone(16000, 1, 1600, 440.0);
    short_song_ = dir_.File("short.wav");
    audio_test::WriteFile(short_song_, audio_test::WavBytes(tiny, 16000, 1));
  }
  void TearDown() override {
    // The source of the frames is shut down before their destination.
    plugin_->CommonUninit();
    sink_->CommonUninit();
  }
  void Link() { ASSERT_EQ(core_.LinkSourceDest(plugin_, sink_, nullptr), 0); }
  // Stands in for the audio device. One pull asks for 320 bytes of mono 16 kHz audio, which is 160
  // 16-bit samples or 10 ms, so Pull(12) covers 120 ms.
  int Pull(int times) {
    for (int i = 0; i < times; ++i) plugin_->NeedMorePlayData(1, 16000, 320);
    return times;
  }

  // The order of these members matters. They are destroyed in reverse, so the fixture lets go of
  // the sink and the plugin before the event log and the core they report to, and the directory
  // with the songs goes last.
  audio_test::TempDir dir_;
  MicroCoreHandler core_;
  EventLog events_{core_};
  // The 2 given here comes back as `source_` in the music frames.
  std::shared_ptr<LivePlayerPlugin> plugin_ = std::make_shared<LivePlayerPlugin>(&core_, 2);
  std::shared_ptr<SinkPlugin> sink_ = std::make_shared<SinkPlugin>(&core_);
  std::string song_, short_song_;
};

TEST_F(LivePlayerPluginTest, OperationsPostTheirEventSequences) {
  ASSERT_EQ(plugin_->InitPlay(false, 16000, 1), 0);
  EXPECT_EQ(plugin_->state(), LivePlayerPlugin::kCreated);
  ASSERT_EQ(plugin_->Start(song_, false, 16000, 1), 0);
  EXPECT_EQ(plugin_->state(), LivePlayerPlugin::kStarted);
  auto start = events_.Take(true);
  // Must be an ASSERT: the next lines index the first two events.
  ASSERT_GE(start.size(), 2u);
  EXPECT_EQ(start[0], (Event{kBgmStarted, 0, 0}));
  EXPECT_EQ(start[1], (Event{kBgmProgress, 0, 3000}));
  // The timer's first tick comes at once.
  const Event tick{kBgmProgress, 1000, 3000};
  // The tick may have been posted before or after the Take above, so both places are searched.
  // Looking in one alone would make the test depend on timing.
  const bool tick_in_start = std::count(start.begin(), start.end(), tick) > 0;
  EXPECT_TRUE(tick_in_start || events_.WaitFor([&](const std::vector<Event>& e) {
    return std::count(e.begin(), e.end(), tick) > 0;
  }));
  events_.Take(true);

  // The steps form one chain: each begins in the state the one before it left, so their order
  // cannot be changed freely.
  struct Step {
    const char* name;
    std::function<int32_t()> op;
    std::vector<Event> events;
    uint32_t state;
  } steps[] = {
      {"pause", [&] { return plugin_->Pause(); },
       {{kBgmPaused, 0, 0}, {kBgmPaused, 0, 0}}, LivePlayerPlugin::kPaused},
      {"resume", [&] { return plugin_->Resume(); },
       {{kBgmStarted, 0, 0}, {kBgmResumed, 0, 0}}, LivePlayerPlugin::kStarted},
      {"pause again", [&] { return plugin_->Pause(); },
       {{kBgmPaused, 0, 0}, {kBgmPaused, 0, 0}}, LivePlayerPlugin::kPaused},
      {"start after pause resumes", [&] { return plugin_->Start(song_, false, 16000, 1); },
       {{kBgmStarted, 0, 0}, {kBgmResumed, 0, 0}}, LivePlayerPlugin::kStarted},
      {"stop", [&] { return plugin_->Stop(); }, {{kBgmStopped, 0, 0}}, LivePlayerPlugin::kStopped},
      {"stop again", [&] { return plugin_->Stop(); }, {}, LivePlayerPlugin::kStopped},
      {"uninit", [&] { return plugin_->UnInitPlay(); }, {}, LivePlayerPlugin::kNoPlayer},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const int32_t result = step.op();
    // The refused step is recognized by its name, so renaming "stop again" in the table changes
    // the expected result here.
    EXPECT_EQ(result, std::string(step.name) == "stop again" ? kWrongState : 0);
    // Progress events are filtered out, since the timer may post some during any step.
    EXPECT_EQ(events_.Take(), step.events);
    EXPECT_EQ(plugin_->state(), step.state);
  }
  // The last step, UnInitPlay, must have released the player.
  EXPECT_EQ(plugin_->player(), nullptr);
}

// Walks one plugin through calls that do not fit its state. Without a player, Stop, Pause, Resume
// and UnInitPlay are all refused; with one that was never started, Stop and Pause still are.
TEST_F(LivePlayerPluginTest, WrongStatesAreRefusedAndChangeNothing) {
  EXPECT_EQ(plugin_->Stop(), kWrongState);
  EXPECT_EQ(plugin_->Pause(), kWrongState);
  EXPECT_EQ(plugin_->Resume(), kWrongState);
  EXPECT_EQ(plugin_->UnInitPlay(), kWrongState);
  ASSERT_EQ(plugin_->InitPlay(false, 16000, 1), 0);
  const auto player = plugin_->player();
  ASSERT_EQ(plugin_->InitPlay(false, 16000, 1), 0);  // keeps its player
  EXPECT_EQ(plugin_->player(), player);
  EXPECT_EQ(plugin_->Stop(), kWrongState);
  // Nothing plays yet: pause is refused and the state stays.
  EXPECT_EQ(plugin_->Pause(), kWrongState);
  EXPECT_EQ(plugin_->state(), LivePlayerPlugin::kCreated);
  ASSERT_EQ(plugin_->Start(song_, false, 16000, 1), 0);
  // Removes the Started event of the first start, so that the check after the refused second start
  // sees that call alone.
  events_.Take();
  EXPECT_EQ(plugin_->Start(song_, false, 16000, 1), kWrongState);
  EXPECT_TRUE(events_.Take().empty());  // no restart
  EXPECT_EQ(plugin_->Stop(), 0);
  EXPECT_EQ(plugin_->Stop(), kWrongState);
  EXPECT_EQ(plugin_->state(), LivePlayerPlugin::kStopped);
  // From stopped, a start plays again with the same player.
  events_.Take();
  EXPECT_EQ(plugin_->Start(song_, false, 16000, 1), 0);
  EXPECT_EQ(plugin_->player(), player);
  EXPECT_EQ(events_.Take(), (std::vector<Event>{{kBgmStarted, 0, 0}}));
}

// Resume acts only on paused music; from any other state it is refused, the
// state stays, and a later Start plays as it would have.
TEST_F(LivePlayerPluginTest, ResumeActsOnlyWhenPaused) {
  using P = LivePlayerPlugin;
  // One row per state: `reach` brings a new plugin there, `state` confirms it, and `result` and
  // `events` are what Resume must give.
  struct Case {
    const char* name;
    std::function<void(P&)> reach;
    uint32_t state;
    int32_t result;
    std::vector<Event> events;
    int32_t start_after;  // what Start answers afterwards
  };
  const std::string song = song_;
  auto start = [song](P& p) { ASSERT_EQ(p.Start(song, false, 16000, 1), 0); };
  const Case cases[] = {
      {"no player", [](P&) {}, P::kNoPlayer, kWrongState, {}, 0},
      {"created", [](P& p) { ASSERT_EQ(p.InitPlay(false, 16000, 1), 0); }, P::kCreated,
       kWrongState, {}, 0},
      {"started", start, P::kStarted, kWrongState, {}, kWrongState},
      {"paused", [&](P& p) { start(p); ASSERT_EQ(p.Pause(), 0); }, P::kPaused, 0,
       {{kBgmStarted, 0, 0}, {kBgmResumed, 0, 0}}, kWrongState},
      {"stopped", [&](P& p) { start(p); ASSERT_EQ(p.Stop(), 0); }, P::kStopped, kWrongState, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new plugin per row keeps the cases independent. The fixture's own plugin stays idle, so
    // the events in the shared log come from this one.
    auto plugin = std::make_shared<P>(&core_, 2);
    ASSERT_EQ(plugin->CommonInit(), 0);
    c.reach(*plugin);
    // An ASSERT that fails inside `reach` leaves just that lambda, not the test. This check stops
    // the test if the state was not reached.
    ASSERT_EQ(plugin->state(), c.state);
    events_.Take();
    EXPECT_EQ(plugin->Resume(), c.result);
    // A successful Resume leads to started; a refused one must keep the state it found.
    EXPECT_EQ(plugin->state(), c.result == 0 ? P::kStarted : c.state);
    EXPECT_EQ(events_.Take(), c.events);
    // Started and paused plugins are both playing by now, so Start is refused. The other three
    // start normally, including the one without a player, because Start creates it.
    EXPECT_EQ(plugin->Start(song, false, 16000, 1), c.start_after);
    if (c.start_after == 0) {
      EXPECT_EQ(plugin->state(), P::kStarted);
      EXPECT_EQ(events_.Take(), (std::vector<Event>{{kBgmStarted, 0, 0}}));
    }
    plugin->UnInitPlay();
    plugin->CommonUninit();
    // Drops whatever the shutdown posted, so that the next row begins with an empty log.
    events_.Take();
  }
}

TEST_F(LivePlayerPluginTest, ShortUrlIsRefusedWithoutTouchingThePlayer) {
  LineCapture log;
  // The URL is rejected before it is handed to the player, which the missing setUrlSource line
  // below confirms.
  EXPECT_EQ(plugin_->Start("abc", false, 16000, 1), -1);
  EXPECT_EQ(log.Count("PlayerStart url illegal abc"), 1);
  EXPECT_EQ(log.Count("setUrlSource"), 0);
  EXPECT_NE(plugin_->player(), nullptr);  // made all the same
  EXPECT_EQ(plugin_->state(), LivePlayerPlugin::kCreated);
  // Pulls after the refused start must not produce even a progress event.
  Pull(3);
  EXPECT_TRUE(events_.Take(true).empty());
}

TEST_F(LivePlayerPluginTest, LoopFlagTakesEffectAtTheNextStart) {
  ASSERT_EQ(plugin_->LoopReq(false), 0);
  EXPECT_FALSE(plugin_->loop());
  ASSERT_EQ(plugin_->Start(short_song_, false, 16000, 1), 0);
  Pull(12);  // 100 ms of music, then the end
  // An empty block run synchronously on the main queue returns after the blocks queued before it,
  // so work that the end of the music put there is done before the events are read.
  plat::DispatchQueue::Main()->Sync([] {});
  // Pulls past the end, to show that without looping the music does not begin again.
  Pull(3);
  auto events = events_.Take();
  EXPECT_EQ(events.front(), (Event{kBgmStarted, 0, 0}));
  EXPECT_EQ(std::count(events.begin(), events.end(), Event{kBgmStarted, 0, 0}), 1);
  EXPECT_GE(std::count(events.begin(), events.end(), Event{kBgmCompleted, 0, 0}), 1);
  // Reaching the end is reported as Completed; Stopped is not posted for it.
  EXPECT_EQ(std::count(events.begin(), events.end(), Event{kBgmStopped, 0, 0}), 0);

  // Loop on while stopped: applied at the next start; the end rewinds.
  ASSERT_EQ(plugin_->Stop(), 0);
  ASSERT_EQ(plugin_->LoopReq(true), 0);
  ASSERT_EQ(plugin_->Start(short_song_, false, 16000, 1), 0);
  events_.Take();
  Pull(12);
  // The 120 ms pulled pass the 100 ms end once, hence one Completed and one Started for the
  // rewind.
  EXPECT_EQ(events_.Take(), (std::vector<Event>{{kBgmCompleted, 0, 0}, {kBgmStarted, 0, 0}}));
}

// Follows the frames through three phases: output on, output off and unlinked. The sink's total
// grows from 5 to 6 and then stays there.
TEST_F(LivePlayerPluginTest, MusicFramesCarryTheSourceIdAndFollowTheOutputFlag) {
  Link();
  plugin_->ExchangeBgmSourceId(7);
  ASSERT_EQ(plugin_->Start(song_, false, 16000, 1), 0);
  auto monitor = plugin_->GetTaskQueue()->monitor();
  ASSERT_NE(monitor, nullptr);
  // These two reads discard their results. They move the starting point of the counters, so that
  // the later deltas cover just what this test sends.
  monitor->GetIndexedDelta(kMonitorAudio, kConsumeStateNormal);
  monitor->GetIndexedDelta(kMonitorAudio, kConsumeStateRejected);
  Pull(5);
  auto frames = sink_->Frames(5);
  ASSERT_EQ(frames.size(), 5u);
  for (const auto& f : frames) {
    EXPECT_EQ(f->source_, 2u);
    EXPECT_EQ(f->frame_->stream_id_, 7);
    // 160 samples of one channel at 2 bytes each make 320 bytes.
    EXPECT_EQ(f->frame_->size_, 320u);
    EXPECT_EQ(f->frame_->samples_, 160u);
    EXPECT_EQ(f->frame_->sample_rate_, 16000u);
    EXPECT_EQ(f->frame_->channels_, 1u);
    EXPECT_EQ(f->frame_->format_, 1u);
  }
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorAudio, kConsumeStateNormal), 5);

  // Message 17 with 1 switches the output off: frames are counted as dropped.
  plugin_->PluginMsgProcess(std::make_shared<LivePlayerOutputMsg>(1));
  EXPECT_FALSE(plugin_->output_enabled());
  const std::vector<uint8_t> pcm(320, 1);
  // The result tells whether the frame was taken: 0 here with the output off, 1 below once it is
  // on again.
  EXPECT_EQ(BGMPlayerAudioData(pcm.data(), 1, 160, 1, 16000, 320, plugin_.get()), 0);
  Pull(3);
  EXPECT_EQ(sink_->Frames().size(), 5u);
  // One frame passed in directly and three from the pulls make 4 rejected.
  EXPECT_EQ(monitor->GetIndexedDelta(kMonitorAudio, kConsumeStateRejected), 4);
  plugin_->PluginMsgProcess(std::make_shared<LivePlayerOutputMsg>(0));
  EXPECT_EQ(BGMPlayerAudioData(pcm.data(), 1, 160, 1, 16000, 320, plugin_.get()), 1);
  // The five frames from before plus the one just sent; nothing dropped in between turns up late.
  EXPECT_EQ(sink_->Frames(6).size(), 6u);

  // Unlinked: frames go nowhere, without an error.
  ASSERT_EQ(core_.UnLinkSourceDest(plugin_, sink_, nullptr), 0);
  plugin_->LoopReq(true);  // runs after the unlink notice on the plugin queue
  // A missing link is not a refusal: the call still answers 1, unlike with the output switched
  // off.
  EXPECT_EQ(BGMPlayerAudioData(pcm.data(), 1, 160, 1, 16000, 320, plugin_.get()), 1);
  Pull(2);
  EXPECT_EQ(sink_->Frames().size(), 6u);
}

TEST_F(LivePlayerPluginTest, OpenFailureIsReportedAlone) {
  // Start itself succeeds for a missing file. The failure arrives later as an event, which is why
  // the main queue is drained before the check.
  ASSERT_EQ(plugin_->Start(dir_.File("missing.mp3"), false, 16000, 1), 0);
  plat::DispatchQueue::Main()->Sync([] {});
  // Progress events are included in this comparison, so it also proves that neither Started nor a
  // progress event was posted.
  EXPECT_EQ(events_.Take(true), (std::vector<Event>{{kBgmFileOpenFailed, 0, 0}}));
}

TEST_F(LivePlayerPluginTest, UnhandledPlayerStatusIsOnlyLogged) {
  // Calls the listener directly, without a player, to feed it status values of the test's
  // choosing.
  BGMPlayerListener listener(plugin_.get());
  listener.OnStatusChanged(9);
  listener.OnStatusChanged(-1);
  EXPECT_TRUE(events_.Take(true).empty());
  listener.OnStatusChanged(6);
  // The position is wider than an event parameter, and its low 32 bits are what gets through: 5 *
  // 2^32 + 2000 arrives as 2000.
  listener.OnProgress((int64_t{5} << 32) | 2000, 3000);
  EXPECT_EQ(events_.Take(true),
            (std::vector<Event>{{kBgmCompleted, 0, 0}, {kBgmProgress, 2000, 3000}}));
  // After Detach the listener must no longer reach the plugin: a status posts nothing and a frame
  // is answered with 0.
  listener.Detach();
  listener.OnStatusChanged(3);
  EXPECT_EQ(listener.OnPcmFrame(nullptr, 1, 0, 1, 16000, 0), 0);
  EXPECT_TRUE(events_.Take(true).empty());
}

// An external player framework as the host would register it.
class FakeExternalPlayer : public ExternalPlayer {
 public:
  bool setDelegate(std::shared_ptr<ExternalPlayerDelegate> d) override {
    Call("setDelegate");
    delegate_ = std::move(d);
    return true;
  }
  bool setRenderingDelegate(std::shared_ptr<ExternalPlayerDelegate> d) override {
    Call("setRenderingDelegate");
    rendering_ = std::move(d);
    return true;
  }
  // The flag becomes part of the recorded name, so one list of strings checks both the order of
  // the calls and their arguments.
  bool setAutoPlay(bool on) override { return Call(std::string("setAutoPlay:") + (on ? "1" : "0")); }
  bool setLoop(bool on) override { return Call(std::string("setLoop:") + (on ? "1" : "0")); }
  bool setUrlSource(std::shared_ptr<ExternalUrlSource> source) override {
    return Call(source ? "setUrlSource" : "setUrlSource:nil");
  }
  bool prepare() override { return Call("prepare"); }
  bool setMuted(bool on) override { return Call(std::string("setMuted:") + (on ? "1" : "0")); }
  bool start() override { return Call("start"); }
  bool pause() override { return Call("pause"); }
  bool stop() override { return Call("stop"); }
  // This value must reappear as the total in the progress events of the external player.
  int64_t duration() override { return 180000; }

  // Renders `count` s16 stereo 44.1 kHz frames on a thread of its own; how
  // many the delegate took.
  int Render(int count, int32_t type = 2, int32_t planes = 1) {
    int taken = 0;
    std::thread renderer([&] {
      // 441 samples of 2 channels at 2 bytes each give 1764 bytes, or 10 ms at 44.1 kHz.
      std::vector<uint8_t> pcm(441 * 4, 3);
      // Both entries point to the same buffer, so a frame announced with two planes still has two
      // valid pointers.
      uint8_t* plane_list[2] = {pcm.data(), pcm.data()};
      ExternalRenderedFrame frame;
      frame.frameType = type;
      frame.audio_data_lineNum = planes;
      frame.audio_data = plane_list;
      frame.audio_format = 1;
      frame.audio_nb_samples = 441;
      frame.audio_channels = 2;
      frame.audio_sample_rate = 44100;
      frame.audio_data_lineSize = static_cast<int32_t>(pcm.size());
      for (int i = 0; i < count; ++i) taken += rendering_->onRenderingFrame(frame) ? 1 : 0;
    });
    // Joining before the return makes the count written by the other thread visible here.
    renderer.join();
    return taken;
  }

  std::vector<std::string> calls;
  std::shared_ptr<ExternalPlayerDelegate> delegate_, rendering_;

 private:
  bool Call(const std::string& name) {
    calls.push_back(name);
    return true;
  }
};

class FakeSettings : public ExternalPlayerGlobalSettings {
 public:
  bool setAudioSessionDelegate(std::shared_ptr<ExternalAudioSessionDelegate> d) override {
    session = std::move(d);
    return true;
  }
  bool forceAudioRenderingFormat(bool force, const std::string& fmt, int32_t channels,
                                 int32_t rate) override {
    // Packs all four arguments into one string, for example "1 s16 2 44100", so a test can compare
    // them at once.
    format = std::string(force ? "1 " : "0 ") + fmt + " " + std::to_string(channels) + " " +
             std::to_string(rate);
    return true;
  }
  std::shared_ptr<ExternalAudioSessionDelegate> session;
  std::string format;
};

class FakeUrlSource : public ExternalUrlSource {
 public:
  std::shared_ptr<ExternalUrlSource> urlWithString(const std::string& url) override {
    last_url = url;
    return std::make_shared<FakeUrlSource>();
  }
  // Static because the factory's object and the one urlWithString returns are different instances;
  // the test can read the URL without holding either.
  static inline std::string last_url;
};

class ExternalPlayerTest : public LivePlayerPluginTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, so the plugin exists before the fakes are registered. The
    // framework is looked up later, when a player is made.
    LivePlayerPluginTest::SetUp();
    auto& registry = ExternalPlayerRegistry::Instance();
    // The factory keeps a reference in `player_`, which stays null until the plugin asks for a
    // player. It captures the fixture, so it must not remain registered after the test.
    registry.RegisterPlayer(ZenoLiveiOSCorvanPlayerBGMPlayer::kPlayerClass, [this] {
      player_ = std::make_shared<FakeExternalPlayer>();
      return player_;
    });
    registry.RegisterGlobalSettings(ZenoLiveiOSCorvanPlayerBGMPlayer::kGlobalSettingsClass,
                                    settings_);
    registry.RegisterUrlSource(ZenoLiveiOSCorvanPlayerBGMPlayer::kUrlSourceClass,
                               [] { return std::make_shared<FakeUrlSource>(); });
  }
  void TearDown() override {
    // The plugin is shut down while the fakes are still registered. The registry is a process-wide
    // instance, so leftovers would carry over into later tests.
    LivePlayerPluginTest::TearDown();
    auto& registry = ExternalPlayerRegistry::Instance();
    registry.Unregister(ZenoLiveiOSCorvanPlayerBGMPlayer::kPlayerClass);
    registry.Unregister(ZenoLiveiOSCorvanPlayerBGMPlayer::kGlobalSettingsClass);
    registry.Unregister(ZenoLiveiOSCorvanPlayerBGMPlayer::kUrlSourceClass);
  }

  std::shared_ptr<FakeExternalPlayer> player_;
  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
};

TEST_F(ExternalPlayerTest, DrivesTheRegisteredPlayerAndTakesItsFrames) {
  Link();
  plugin_->ExchangeBgmSourceId(4);
  LineCapture log;
  ASSERT_EQ(plugin_->InitPlay(true, 16000, 1), 0);
  ASSERT_EQ(plugin_->Start("https://music.test/a.mp3?sig=1", true, 16000, 1), 0);
  // Signed URLs carry tokens: the log shows the URL without its query.
  EXPECT_EQ(log.Count("setUrlSource https://music.test/a.mp3"), 1);
  EXPECT_EQ(log.Count("sig=1"), 0);
  ASSERT_NE(player_, nullptr);
  // The framework is made to render stereo at 44.1 kHz, although the plugin was started with 16000
  // Hz and one channel.
  EXPECT_EQ(settings_->format, "1 s16 2 44100");
  EXPECT_NE(settings_->session, nullptr);
  EXPECT_TRUE(settings_->session->setActive(true));
  EXPECT_EQ(FakeUrlSource::last_url, "https://music.test/a.mp3?sig=1");
  // Both delegates are set before the source and prepare, so no early callback is missed. There is
  // no "start" in the list; playback relies on setAutoPlay:1.
  EXPECT_EQ(player_->calls,
            (std::vector<std::string>{"setDelegate", "setRenderingDelegate", "setLoop:1",
                                      "setAutoPlay:1", "setUrlSource", "prepare", "setMuted:1"}));
  // Pulls are for the built-in player only.
  Pull(3);
  EXPECT_TRUE(sink_->Frames().empty());

  EXPECT_EQ(player_->Render(4), 4);
  auto frames = sink_->Frames(4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0]->frame_->stream_id_, 4);
  EXPECT_EQ(frames[0]->frame_->channels_, 2u);
  EXPECT_EQ(frames[0]->frame_->sample_rate_, 44100u);
  EXPECT_EQ(frames[0]->frame_->samples_, 441u);
  EXPECT_EQ(frames[0]->frame_->size_, 1764u);
  // Not audio, or planar: refused.
  EXPECT_EQ(player_->Render(2, /*type=*/1), 0);
  EXPECT_EQ(player_->Render(2, 2, /*planes=*/2), 0);
  // Output off: the framework is told the frames were not taken.
  plugin_->PluginMsgProcess(std::make_shared<LivePlayerOutputMsg>(1));
  // Unlike the refusals above, these frames are well formed; the output flag alone turns them
  // away.
  EXPECT_EQ(player_->Render(3), 0);
  plugin_->PluginMsgProcess(std::make_shared<LivePlayerOutputMsg>(0));
  EXPECT_EQ(player_->Render(1), 1);
  // Four frames from the first run and one from the last. The refused ones in between left no
  // trace.
  EXPECT_EQ(sink_->Frames(5).size(), 5u);

  events_.Take(true);
  // Statuses 3, 4, 5 and 6 become Started, Paused, Stopped and Completed. The last two, 2 and 7,
  // post nothing.
  for (int32_t status : {3, 4, 5, 6, 2, 7}) {
    player_->delegate_->onPlayerStatusChanged(player_.get(), 0, status);
  }
  player_->delegate_->onCurrentPositionUpdate(player_.get(), 61000);
  ExternalPlayerError error{0x5001, "bad", "req-1"};
  // The event has no room for details: both parameters are 0, and the message and request id go to
  // the log.
  player_->delegate_->onError(player_.get(), &error);
  EXPECT_EQ(log.Count("onError msg=bad, extra=req-1"), 1);
  EXPECT_EQ(events_.Take(true),
            (std::vector<Event>{{kBgmStarted, 0, 0},
                                {kBgmPaused, 0, 0},
                                {kBgmStopped, 0, 0},
                                {kBgmCompleted, 0, 0},
                                {kBgmProgress, 61000, 180000},
                                {kBgmFileOpenFailed, 0, 0}}));

  ASSERT_EQ(plugin_->Pause(), 0);
  ASSERT_EQ(plugin_->Resume(), 0);
  ASSERT_EQ(plugin_->Stop(), 0);
  ASSERT_EQ(plugin_->UnInitPlay(), 0);
  // Resume reaches the framework as "start", and UnInitPlay adds no call of its own after "stop".
  EXPECT_EQ(std::vector<std::string>(player_->calls.end() - 3, player_->calls.end()),
            (std::vector<std::string>{"pause", "start", "stop"}));
  // The adapter is gone: late callbacks reach nothing.
  EXPECT_EQ(player_->Render(1), 0);
  player_->delegate_->onPlayerStatusChanged(player_.get(), 0, 3);
  // The fake reports no status by itself, so what remains is posted by the plugin's own Pause and
  // Resume. With the built-in player the same calls give two events each. Stop adds none here, and
  // neither does the late status 3.
  EXPECT_EQ(events_.Take(true), (std::vector<Event>{{kBgmPaused, 0, 0}, {kBgmResumed, 0, 0}}));
}

TEST_F(ExternalPlayerTest, WithoutTheFrameworkTheFallbackRunsButDeliversNoMusic) {
  // With the player class gone the factory cannot run, so `player_` stays null and Start has to
  // choose the fallback.
  ExternalPlayerRegistry::Instance().Unregister(ZenoLiveiOSCorvanPlayerBGMPlayer::kPlayerClass);
  Link();
  ASSERT_EQ(plugin_->Start(song_, true, 16000, 1), 0);
  EXPECT_EQ(player_, nullptr);
  EXPECT_EQ(events_.Take(), (std::vector<Event>{{kBgmStarted, 0, 0}}));
  Pull(10);
  // The fallback reports Started and Stopped like a player, but pulls must bring no frames from
  // it, even with the sink linked.
  EXPECT_TRUE(sink_->Frames().empty());
  EXPECT_EQ(plugin_->Stop(), 0);
  EXPECT_EQ(events_.Take(), (std::vector<Event>{{kBgmStopped, 0, 0}}));
}

}  // namespace
}  // namespace avcore
