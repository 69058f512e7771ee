/*
 * Drives a NativeLivePusher built on fake plugins and checks its task queue, plugin release,
 * static helpers and event delivery. Most tests use a fixture whose peer object reaches into the
 * engine: it runs bodies on the engine queue, fills the plugin slots and sets state directly, so
 * no real initialisation runs. The evidence comes back through a shared call trace, captured log
 * lines and recorded events. Return codes and thread names show whether work was posted, run
 * inline or refused. The teardown tests build their own engines, because there the order of
 * destruction is what is being tested.
 */
#include "engine/native_live_pusher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "engine/testing/call_trace.h"
#include "engine/testing/fake_plugins.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/native_live_pusher_test_peer.h"
#include "engine/testing/recording_callback.h"
#include "foundation/pusher_event_code.h"
#include "foundation/utils/biz_event.h"
#include "platform/thread/thread.h"

namespace engine {
namespace {

using engine_testing::CallTrace;
using engine_testing::LogCapture;
using engine_testing::MakeFakePluginFactory;
using engine_testing::RecordingCallback;

// Goes through an ostream, the form the construction test expects for the pointers in the engine's
// log line.
std::string Address(const void* p) {
  std::ostringstream s;
  s << p;
  return s.str();
}

// The kernel's name of the calling thread.
std::string KernelThreadName() {
  // thread-self resolves to whichever thread opens the file, so this has to be called on the
  // thread being examined. If the file cannot be opened, the name stays empty.
  std::ifstream in("/proc/thread-self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

class NativeLivePusherTest : public ::testing::Test {
 protected:
  // The engine receives the factory made from trace_, and the peer receives a raw pointer to the
  // engine, so the members must be initialised in this order. The peer does not own the engine and
  // must not be used once engine_ has been reset.
  NativeLivePusherTest()
      : trace_(std::make_shared<CallTrace>()),
        engine_(std::make_unique<NativeLivePusher>(MakeFakePluginFactory(trace_))),
        peer_(engine_.get()) {}

  // Returns after everything posted to the engine queue so far has run.
  void Drain() {
    // The call is synchronous and the queue is serial, so by the time this task has run, the
    // earlier ones have finished. Work posted later is not covered.
    peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Drain"), true, [] { return 0; });
  }

  // Declaration order sets both construction and destruction: the engine goes before the fixture's
  // hold on the trace, so uninit calls made by its destructor can still be recorded.
  std::shared_ptr<CallTrace> trace_;
  std::unique_ptr<NativeLivePusher> engine_;
  NativeLivePusherTestPeer peer_;
};

TEST_F(NativeLivePusherTest, ConstructionLogsEngineAndQueue) {
  // Must exist before the engine is built, since the line looked for is written by the
  // constructor.
  LogCapture log;
  NativeLivePusher engine(MakeFakePluginFactory(trace_));
  const std::string line = log.Find("create native live pusher=");
  EXPECT_NE(line.find("create native live pusher=" + Address(&engine) +
                      ", task.queue=" + Address(engine.task_queue().get()) +
                      ", task.queue.tid="),
            std::string::npos)
      << line;
  EXPECT_EQ(engine.state(), NativeLivePusher::kStateCreated);
  EXPECT_FALSE(engine.initialised());
}

TEST_F(NativeLivePusherTest, QueueThreadCarriesTheQueueName) {
  std::string full, kernel;
  // Capturing locals by reference is fine here because the synchronous call returns only after the
  // body has run.
  peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Names"), true, [&] {
    full = plat::CurrentThreadName();
    kernel = KernelThreadName();
    return 0;
  });
  EXPECT_EQ(full, "live_pusher_tid");
  EXPECT_EQ(kernel, "live_pusher_tid");
  // Linux keeps at most 15 characters of a thread name plus the terminator. At exactly 15 the
  // kernel name equals the full one; a longer queue name would be cut and the two checks above
  // would differ.
  EXPECT_EQ(std::string("live_pusher_tid").size(), 15u);
}

TEST_F(NativeLivePusherTest, DestroyingUninitialisedEngineFlushesAndStopsItsQueue) {
  LogCapture log;
  // An engine that was never initialised refuses UnInit with -4 and logs it. This is the first of
  // the two log entries counted below; the destructor writes the second.
  EXPECT_EQ(engine_->UnInit(), -4);
  EXPECT_EQ(log.Count("UnInit return invalid state"), 1);

  // Keeps the queue object alive past the engine, so its stopped state can be inspected
  // afterwards.
  auto queue = engine_->task_queue();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  // One task blocks the queue; the next one is still queued at destruction
  // and runs in the final flush.
  peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Block"), false, [&] {
    released.wait();
    ++ran;
    return 0;
  });
  peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Queued"), false, [&] {
    ++ran;
    return 0;
  });
  // Released once the destruction has begun (its UnInit has logged).
  std::thread releaser([&] {
    // The deadline bounds the wait: if the second log entry never came, the blocker would still be
    // released and the test would fail on its counts instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The threshold is 2 because the explicit UnInit call has already logged once.
    while (log.Count("UnInit return invalid state") < 2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    release.set_value();
  });
  // Blocks this thread until the queue has been flushed, which is why the release has to come from
  // another thread.
  engine_.reset();
  releaser.join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(log.Count("UnInit return invalid state"), 2);
  EXPECT_TRUE(log.Contains("release native pusher="));
  EXPECT_FALSE(queue->is_valid());
  // A stopped queue answers with this code instead of 0. The cast is needed because the constant
  // is above the int range; as an int it is -2147482647.
  EXPECT_EQ(queue->PostTask(avcore::CreateCoreTask(RTC_FROM_HERE, "late", [] {})),
            static_cast<int>(0x800003E9));
}

TEST_F(NativeLivePusherTest, PostedTaskRunsOnEngineQueueUnderItsName) {
  std::vector<std::pair<std::string, std::string>> built;
  peer_.SetTaskObserver([&](const avcore::CoreTask& task) {
    built.emplace_back(task.name(), task.location());
    EXPECT_EQ(task.type(), avcore::kCoreTaskInvoke);
  });
  std::promise<std::string> thread;
  // The location's two parts are joined with an @ in the task, while the task's name stays that of
  // the engine class, whatever function posted it.
  const int posted = peer_.RunTask(rtc::Location("StartPush", "native_live_pusher.cc:321"), false,
                                   [&] {
                                     thread.set_value(plat::CurrentThreadName());
                                     return 0;
                                   });
  // For an asynchronous call the result is that of posting; the body's own return value is not
  // passed back.
  EXPECT_EQ(posted, 0);
  EXPECT_EQ(thread.get_future().get(), "live_pusher_tid");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].first, "NativeLivePusher");
  EXPECT_EQ(built[0].second, "StartPush@native_live_pusher.cc:321");
}

TEST_F(NativeLivePusherTest, EngineOperationsLocateThemselvesInTheEngineUnit) {
  // A playout request is the engine's own posted operation.
  RecordingCallback events;
  engine_->InitEventNotify(events.function(), events.context());
  std::vector<std::pair<std::string, std::string>> built;
  peer_.SetTaskObserver([&](const avcore::CoreTask& task) {
    built.emplace_back(task.name(), task.location());
  });
  engine_->PluginMsgProcess(std::make_shared<avcore::AudioPlayBGMReq>(1, 44100, 1764));
  // Waits until the posted operation has run. The count of 1 below also requires that this
  // synchronous call adds no entry to the observed tasks.
  Drain();
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].first, "NativeLivePusher");
  const std::string prefix = "PluginMsgProcess@native_live_pusher.cc:";
  const std::string& location = built[0].second;
  ASSERT_GT(location.size(), prefix.size()) << location;
  EXPECT_EQ(location.substr(0, prefix.size()), prefix);
  // After the prefix only digits may follow. The number itself is left open, so edits that move
  // the call inside its source file do not break the test.
  EXPECT_EQ(location.find_first_not_of("0123456789", prefix.size()), std::string::npos)
      << location;
}

TEST_F(NativeLivePusherTest, SynchronousCallInsideEngineTaskRunsInline) {
  std::promise<std::vector<std::string>> done;
  // Posted asynchronously, so that the test thread stays free to time the wait below.
  peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Outer"), false, [&] {
    std::vector<std::string> steps{"outer:" + plat::CurrentThreadName()};
    // Already on the engine thread: if this call were queued and waited for, it would wait behind
    // the very task that is running it. Running inline gives the order outer, inner, returned, and
    // hands back the inner 7.
    const int inner = peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Inner"), true, [&] {
      steps.push_back("inner:" + plat::CurrentThreadName());
      return 7;
    });
    steps.push_back("returned:" + std::to_string(inner));
    done.set_value(steps);
    return 0;
  });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<std::string>{"outer:live_pusher_tid",
                                                    "inner:live_pusher_tid", "returned:7"}));
}

TEST_F(NativeLivePusherTest, SynchronousCallFromOutsideWaitsForTheResult) {
  std::string thread;
  const int result = peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Op"), true, [&] {
    // The delay exposes a call that returns too early: the result would not be -5 and the thread
    // name would still be empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    thread = plat::CurrentThreadName();
    return -5;
  });
  EXPECT_EQ(result, -5);
  EXPECT_EQ(thread, "live_pusher_tid");
}

TEST_F(NativeLivePusherTest, StoppedQueueRefusesTasks) {
  engine_->task_queue()->Stop();
  bool ran = false;
  // One body serves both calls, so a single flag shows that neither the posted nor the synchronous
  // form ran it.
  auto body = [&] {
    ran = true;
    return 0;
  };
  EXPECT_EQ(peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Post"), false, body),
            static_cast<int>(0x800003E9));
  EXPECT_EQ(peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Invoke"), true, body),
            static_cast<int>(0x800003E9));
  EXPECT_FALSE(ran);
}

TEST_F(NativeLivePusherTest, FullQueueRefusesSynchronousCalls) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the queue thread, so that nothing posted below is taken out while the queue is being
  // filled.
  peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Block"), false, [released] {
    released.wait();
    return 0;
  });
  int refused_at = -1;
  // Makes one attempt more than the capacity, so a refusal has to occur within the loop.
  for (int i = 0; i <= avcore::SerialTaskQueue::kCommandCapacity; ++i) {
    if (peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Fill"), false, [] { return 0; }) != 0) {
      refused_at = i;
      break;
    }
  }
  // The first refusal comes at index capacity - 1 if the blocker still occupies a place, or at
  // capacity if it has already been taken out. Without a refusal the value stays -1 and the check
  // fails.
  EXPECT_GE(refused_at, avcore::SerialTaskQueue::kCommandCapacity - 1);
  bool ran = false;
  // A full queue gives -1 at once, unlike the 0x800003E9 of a stopped one. Were the call to wait
  // instead, the test would hang, since the blocker is released only afterwards.
  EXPECT_EQ(peer_.RunTask(RTC_FROM_HERE_WITH_FUNCTION("Invoke"), true, [&] {
    ran = true;
    return 0;
  }),
            -1);
  EXPECT_FALSE(ran);
  release.set_value();
}

TEST_F(NativeLivePusherTest, UnInitOfInitialisedEngine) {
  // Slots, flag and state are set by hand to stand for a running engine; UnInit accepts it because
  // of them.
  peer_.FillAllSlots();
  peer_.SetInitialised(true);
  peer_.SetState(NativeLivePusher::kStatePreviewing);
  EXPECT_EQ(engine_->UnInit(), 0);
  EXPECT_FALSE(engine_->initialised());
  EXPECT_EQ(engine_->state(), NativeLivePusher::kStateCreated);
  EXPECT_EQ(trace_->Count("CommonUninit"), 13);
  // The fakes record the calling thread, which shows that UnInit moves the release onto the engine
  // queue although it is called from the test thread.
  for (const auto& e : trace_->Calls("CommonUninit")) EXPECT_EQ(e.thread, "live_pusher_tid");
  // The first UnInit cleared the initialised flag, so the second is refused and the count stays at
  // 13.
  EXPECT_EQ(engine_->UnInit(), -4);
  EXPECT_EQ(trace_->Count("CommonUninit"), 13);
}

TEST_F(NativeLivePusherTest, UninitAllPluginsReleasesEverySlotOnce) {
  peer_.FillAllSlots();
  // A copy of the pointer, so that the fake outlives its slot and its own queue can be checked
  // after the release.
  auto capture = peer_.capture().Get();
  ASSERT_TRUE(capture);
  peer_.UninitAllPlugins();
  EXPECT_TRUE(peer_.plugins_released());
  EXPECT_FALSE(peer_.audio_device());
  EXPECT_FALSE(peer_.audio_process());
  EXPECT_FALSE(peer_.live_player());
  EXPECT_FALSE(peer_.audio_encoder());
  EXPECT_FALSE(peer_.capture());
  EXPECT_FALSE(peer_.video_encoder());
  EXPECT_FALSE(peer_.render());
  EXPECT_FALSE(peer_.canvas());
  EXPECT_FALSE(peer_.bolt_pusher());
  EXPECT_FALSE(peer_.custom_video());
  EXPECT_FALSE(peer_.rtmp_pusher());
  EXPECT_FALSE(peer_.detect());
  EXPECT_FALSE(peer_.sharpen());
  // Every fake once, in member order.
  const std::vector<std::string> expected = {
      "audio_device0", "AudioProcess21", "LivePlayerPlugin2", "a_encode3",
      "VideoCapture4", "video_encoder5", "VideoRender6",      "VideoCanvas7",
      "BoltPusher11",  "CustomVideo9",   "RtmpPusher12",      "VideoDet13",
      "VideoSharp14"};
  std::vector<std::string> released;
  // Release follows member order, not id order: BoltPusher11 comes before CustomVideo9. Anything
  // that reorders the release has to change the list above.
  for (const auto& e : trace_->Calls("CommonUninit")) released.push_back(e.plugin);
  EXPECT_EQ(released, expected);
  EXPECT_FALSE(capture->GetTaskQueue()->is_valid());

  // With the slots already released, a repeated call does nothing.
  peer_.UninitAllPlugins();
  EXPECT_EQ(trace_->Count("CommonUninit"), 13);

  // Plugins stored by a later initialisation are released again.
  peer_.FillAllSlots();
  // Filling the slots clears the released mark; otherwise the next call would skip the new
  // plugins. The total then becomes 13 + 13 = 26.
  EXPECT_FALSE(peer_.plugins_released());
  peer_.UninitAllPlugins();
  EXPECT_EQ(trace_->Count("CommonUninit"), 26);
  EXPECT_FALSE(peer_.capture());
}

TEST_F(NativeLivePusherTest, UnInitResetsTheBridges) {
  peer_.SetInitialised(true);
  // Both bridges are fetched beforehand and held, so their cleared contexts can be read after
  // UnInit. No slot is filled, so the reset does not depend on plugins being present.
  auto filter = peer_.custom_filter();
  auto detector = peer_.custom_detector();
  EXPECT_EQ(engine_->UnInit(), 0);
  EXPECT_EQ(filter->context(), nullptr);
  EXPECT_EQ(detector->context(), nullptr);
}

TEST_F(NativeLivePusherTest, ConstantsAndStatisticsSelection) {
  EXPECT_EQ(NativeLivePusher::GetSDKVersion(), "4.4.8");
  // Rows of three kinds: audio encoder, video encoder, unused id 10.
  const bool audio_encoder[] = {1, 0, 1, 0, 1, 0, 1, 1};
  const bool video_encoder[] = {0, 1, 0, 1, 0, 1, 1, 1};
  // Both tables have 8 entries, so a larger kQueueStatCount needs matching entries here. Statistic
  // 0 is selected for id 3 only, 1 for id 5 only, and 6 and 7 for both.
  for (int stat = 0; stat < NativeLivePusher::kQueueStatCount; ++stat) {
    EXPECT_EQ(engine_->IsQueueStatSelected(3, stat), audio_encoder[stat]) << stat;
    EXPECT_EQ(engine_->IsQueueStatSelected(5, stat), video_encoder[stat]) << stat;
    EXPECT_FALSE(engine_->IsQueueStatSelected(10, stat)) << stat;
  }
  EXPECT_EQ(peer_.extern_audio_source_id(), -1);
  ASSERT_TRUE(peer_.snapshot_callback());
  EXPECT_EQ(peer_.snapshot_callback()->OnSnapshot(nullptr), 0);
  EXPECT_EQ(peer_.bitrate_monitor()->Check(), 0);
}

TEST_F(NativeLivePusherTest, I420ScaleHalvesAPicture) {
  // 4x4 luma of rows 10, 20, 30, 40; chroma 2x2.
  uint8_t y[16], u[4], v[4];
  // Each luma row has a single value, which makes the picture vary only from top to bottom.
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) y[r * 4 + c] = static_cast<uint8_t>(10 * (r + 1));
  }
  std::fill(u, u + 4, 100);
  std::fill(v, v + 4, 200);
  uint8_t dy[4] = {}, du[1] = {}, dv[1] = {};
  // Source planes with strides 4, 2, 2 and size 4x4 come first, then the target planes with
  // strides 2, 1, 1 and size 2x2. The chroma planes are constant, so scaling must return 100 and
  // 200 unchanged.
  EXPECT_EQ(NativeLivePusher::I420Scale(y, 4, u, 2, v, 2, 4, 4, dy, 2, du, 1, dv, 1, 2, 2), 0);
  EXPECT_EQ(du[0], 100);
  EXPECT_EQ(dv[0], 200);
  // With a stride of 2, dy[2] starts the second row. Only the order of dark above bright is
  // checked, which leaves the scaling filter free.
  EXPECT_LT(dy[0], dy[2]);
}

// HOME for the length of a test.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    // The text is copied because the pointer from getenv may not outlast the setenv or unsetenv
    // below.
    if (const char* old = std::getenv("HOME")) old_ = old, had_ = true;
    if (value) {
      setenv("HOME", value, 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (had_) {
      setenv("HOME", old_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::string old_;
  // Tells an unset HOME from an empty one, so that the destructor restores the right case.
  bool had_ = false;
};

// The process id keeps parallel runs apart, and anything left under the same name is removed
// first, so the caller starts with an empty directory.
std::filesystem::path FreshDir(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() /
             ("eng_cache_" + tag + "_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(NativeLivePusherPathTest, CacheDirCreatesMissingParentsAndPrivateLeaf) {
  const auto home = FreshDir("fresh");
  LogCapture log;
  ScopedHome scoped(home.c_str());
  const std::string dir = NativeLivePusher::GetCacheDir();
  EXPECT_EQ(dir, home.string() + "/Library/Caches/TovaLivePusher_Cache/");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((home / "Library" / "Caches").c_str(), &st), 0);
  // The mask takes nothing from 0755, which has no write bit for group or others. The check
  // therefore expects a process umask that also leaves 0755 whole, such as 0022.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~0022u);
  EXPECT_TRUE(log.Contains("mkdir for " + dir + ", ret=0"));

  // Writable now: nothing more is made or logged.
  EXPECT_EQ(NativeLivePusher::GetCacheDir(), dir);
  // Two missing parents were created as well, so a count of 1 also shows that only the leaf is
  // logged with this text.
  EXPECT_EQ(log.Count("mkdir for "), 1);
  std::filesystem::remove_all(home);
}

TEST(NativeLivePusherPathTest, CacheDirOfHomeWithTrailingSlash) {
  const auto home = FreshDir("slash");
  ScopedHome scoped((home.string() + "/").c_str());
  const std::string dir = NativeLivePusher::GetCacheDir();
  EXPECT_EQ(dir, home.string() + "/Library/Caches/TovaLivePusher_Cache/");
  // A home ending in a slash must not give a doubled one before Library.
  EXPECT_EQ(dir.find("//"), std::string::npos);
  std::filesystem::remove_all(home);
}

TEST(NativeLivePusherPathTest, CacheDirWithoutHome) {
  LogCapture log;
  ScopedHome scoped(nullptr);
  EXPECT_EQ(NativeLivePusher::GetCacheDir(), "");
  EXPECT_TRUE(log.Contains("getenv('HOME') failed"));
}

// Reports from other threads while an initialised engine is destroyed.
TEST(NativeLivePusherTeardownTest, ReportsDuringDestructionAreSafe) {
  // Repeated because each pass meets only one interleaving of the threads.
  for (int round = 0; round < 5; ++round) {
    auto trace = std::make_shared<CallTrace>();
    RecordingCallback events;
    auto engine = std::make_unique<NativeLivePusher>(MakeFakePluginFactory(trace));
    NativeLivePusherTestPeer peer(engine.get());
    engine->InitEventNotify(events.function(), events.context());
    peer.FillAllSlots();
    peer.SetInitialised(true);

    std::atomic<bool> stop{false};
    std::thread reporter([&] {
      // Paced, so that the engine queue keeps up and never fills.
      while (!stop.load()) {
        // Takes no engine, so the report travels through the sink set by InitEventNotify, which
        // the destruction below takes away while this thread keeps calling.
        ReportBizEvent(1, "teardown", {{"k", "v"}});
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    // The capture fake raises events in a loop on its own queue until its
    // CommonUninit stops that queue.
    auto capture = std::static_pointer_cast<engine_testing::FakeCapturePlugin>(peer.capture().Get());
    // The loop holds the plugin weakly, so that a queued step does not own the plugin whose queue
    // it sits in.
    std::weak_ptr<engine_testing::FakeCapturePlugin> weak = capture;
    auto loop = std::make_shared<std::function<void()>>();
    *loop = [weak, loop_ptr = std::weak_ptr<std::function<void()>>(loop)] {
      auto self = weak.lock();
      auto next = loop_ptr.lock();
      // Ends the loop once the plugin or the function itself is gone. The function refers to
      // itself weakly, because a strong reference would be a cycle that is never freed.
      if (!self || !next) return;
      self->RaiseExEvent(avcore::kPreviewStarted);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      // Each step posts the next one. After CommonUninit has stopped the queue this post is
      // refused, and the loop ends there.
      self->GetTaskQueue()->PostTask(
          avcore::CreateCoreTask(RTC_FROM_HERE, "loop", [next] { (*next)(); }));
    };
    capture->GetTaskQueue()->PostTask(avcore::CreateCoreTask(RTC_FROM_HERE, "loop", *loop));
    capture.reset();
    // Both sources must be seen delivering before the engine goes, or the destruction might not
    // overlap with any report.
    ASSERT_TRUE(events.WaitForId(avcore::kPreviewStarted));
    ASSERT_TRUE(events.WaitForId(avcore::kBizEvent));

    // The reporter is stopped only after this returns, so its reports run through the whole
    // destruction.
    engine.reset();
    stop.store(true);
    reporter.join();
    std::string released;
    for (const auto& e : trace->Calls("CommonUninit")) released += e.plugin + "@" + e.thread + " ";
    // One release for each of the 13 filled slots, even under concurrent events. On failure the
    // message lists which plugin was released on which thread.
    EXPECT_EQ(trace->Count("CommonUninit"), 13) << released;
  }
}

TEST(NativeLivePusherTeardownTest, DestroyingOneEngineKeepsTheOthersSink) {
  RecordingCallback events_a, events_b;
  // An empty factory leaves all the plugin slots empty; only the event sink matters here.
  auto a = std::make_unique<NativeLivePusher>(PluginFactory{});
  a->InitEventNotify(events_a.function(), events_a.context());
  auto b = std::make_unique<NativeLivePusher>(PluginFactory{});
  b->InitEventNotify(events_b.function(), events_b.context());
  // The second engine registered last, so the sink is its own by now, and destroying the first
  // must not clear it.
  a.reset();
  ReportBizEvent(3, "afterA", {{"k", "v"}});
  ASSERT_TRUE(events_b.WaitForId(avcore::kBizEvent));
  const auto got = events_b.Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.text1, "afterA");
  EXPECT_EQ(got[0].data.value, 3u);
  // The key and value pairs arrive as JSON text, while the number and the name keep their own
  // fields.
  EXPECT_EQ(got[0].data.text2, "{\"k\":\"v\"}");
  EXPECT_TRUE(events_a.Events().empty());
  b.reset();
}

}  // namespace
}  // namespace engine
