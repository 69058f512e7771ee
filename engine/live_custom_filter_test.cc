// The application callback bridges and the snapshot callback.
#include "engine/live_custom_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/native_live_pusher.h"

namespace avcore {
namespace {

// What the application's functions saw.
struct Seen {
  // The filter and detector functions below share this record: creates, processes and destroys
  // count calls of both kinds, so a sum of zero proves that neither bridge called the application.
  // gl_context and extra are written by the filter's functions, data by the detector's.
  int creates = 0;
  void* gl_context = nullptr;
  int processes = 0;
  int destroys = 0;
  int64_t extra = 0;
  int64_t data = 0;
};

void FilterCreate(void* context, void* gl) {
  auto* s = static_cast<Seen*>(context);
  ++s->creates;
  s->gl_context = gl;
}
int FilterProcess(int texture, int, int, int64_t extra, void* context) {
  auto* s = static_cast<Seen*>(context);
  ++s->processes;
  s->extra = extra;
  // The added 100 tells an answer of the application from a texture passed straight through:
  // texture 7 comes back as 107 when this ran and as 7 when it did not.
  return texture + 100;
}
// Serves both bridges, because the two Destroy types have the same signature.
void OnDestroy(void* context) { ++static_cast<Seen*>(context)->destroys; }
void DetectorCreate(void* context) { ++static_cast<Seen*>(context)->creates; }
int64_t DetectorProcess(int64_t data, int width, int height, int, int, int64_t, void* context) {
  auto* s = static_cast<Seen*>(context);
  ++s->processes;
  s->data = data;
  // Depends on the size, so a real answer (4 + 6 = 10) can't be mistaken for the 0 of a detector
  // without callbacks.
  return width + height;
}

// Initialised by position, so the order has to stay create, process, destroy as in the struct.
constexpr CustomFilterCallbacks kFilter{&FilterCreate, &FilterProcess, &OnDestroy};
constexpr CustomDetectorCallbacks kDetector{&DetectorCreate, &DetectorProcess, &OnDestroy};

TEST(CustomFilterTest, StoredCallbacksSeeEveryCallWithTheContext) {
  Seen seen;
  CustomFilter filter;
  ASSERT_EQ(filter.SetCallbacks(&seen, kFilter), 0);
  int gl = 0;
  filter.Create(&gl);
  // The extra value travels as a pointer on the plugin side and as an int64_t on the application
  // side; 40 has to survive that conversion.
  EXPECT_EQ(filter.Process(7, 16, 16, reinterpret_cast<void*>(40)), 107u);
  filter.Destroy();
  EXPECT_EQ(seen.creates, 1);
  EXPECT_EQ(seen.gl_context, &gl);
  EXPECT_EQ(seen.processes, 1);
  EXPECT_EQ(seen.extra, 40);
  EXPECT_EQ(seen.destroys, 1);
}

TEST(CustomFilterTest, ANullFunctionIsRefusedAndNothingIsStored) {
  // Each row leaves out a different function, so a check that forgets one of the three fails on
  // its own row.
  const CustomFilterCallbacks missing[] = {{nullptr, &FilterProcess, &OnDestroy},
                                           {&FilterCreate, nullptr, &OnDestroy},
                                           {&FilterCreate, &FilterProcess, nullptr}};
  for (const auto& callbacks : missing) {
    // A fresh record and filter for each row keep one row's result from hiding another's.
    Seen seen;
    CustomFilter filter;
    EXPECT_EQ(filter.SetCallbacks(&seen, callbacks), -2);
    EXPECT_EQ(filter.context(), nullptr);
    filter.Create(nullptr);
    EXPECT_EQ(filter.Process(9, 1, 1, nullptr), 9u);
    filter.Destroy();
    EXPECT_EQ(seen.creates + seen.processes + seen.destroys, 0);
  }
  // A refused call keeps what was stored before.
  Seen seen;
  CustomFilter filter;
  ASSERT_EQ(filter.SetCallbacks(&seen, kFilter), 0);
  // The refused call also carries a null context. Had any of it been stored, the next Process
  // would return 1 instead of 101.
  EXPECT_EQ(filter.SetCallbacks(nullptr, {&FilterCreate, &FilterProcess, nullptr}), -2);
  EXPECT_EQ(filter.Process(1, 1, 1, nullptr), 101u);
}

TEST(CustomFilterTest, AfterResetUserDataPtrNothingIsCalled) {
  Seen seen;
  CustomFilter filter;
  ASSERT_EQ(filter.SetCallbacks(&seen, kFilter), 0);
  filter.ResetUserDataPtr();
  EXPECT_EQ(filter.context(), nullptr);
  filter.Create(nullptr);
  // With the context gone the filter hands back its input, 3 and not 103; the detector below
  // likewise gives 0 and not 2 + 2 = 4.
  EXPECT_EQ(filter.Process(3, 1, 1, nullptr), 3u);
  filter.Destroy();

  CustomDetector detector;
  ASSERT_EQ(detector.SetCallbacks(&seen, kDetector), 0);
  detector.ResetUserDataPtr();
  uint8_t frame[4] = {};
  detector.Create();
  EXPECT_EQ(detector.Process(frame, 2, 2, 0, 0, 0), 0);
  detector.Destroy();
  EXPECT_EQ(seen.creates + seen.processes + seen.destroys, 0);
  // The functions are kept: storing a context again needs them all anew.
  EXPECT_EQ(detector.SetCallbacks(&seen, kDetector), 0);
  // DetectorProcess adds only the sizes, 2 + 3, and does not read the frame, so the four-byte
  // buffer is enough here.
  EXPECT_EQ(detector.Process(frame, 2, 3, 0, 0, 0), 5);
}

TEST(CustomDetectorTest, StoredCallbacksSeeTheFrameAddress) {
  Seen seen;
  CustomDetector detector;
  // A refused store leaves the detector usable: the full set stored next is accepted.
  EXPECT_EQ(detector.SetCallbacks(&seen, {&DetectorCreate, nullptr, &OnDestroy}), -2);
  ASSERT_EQ(detector.SetCallbacks(&seen, kDetector), 0);
  uint8_t frame[4] = {};
  detector.Create();
  EXPECT_EQ(detector.Process(frame, 4, 6, 90, 5, 0), 10);
  detector.Destroy();
  EXPECT_EQ(seen.creates, 1);
  // Compared through intptr_t, since the address reaches the application as a signed 64-bit number
  // and not as a pointer.
  EXPECT_EQ(seen.data, static_cast<int64_t>(reinterpret_cast<intptr_t>(frame)));
  EXPECT_EQ(seen.destroys, 1);
}

struct AudioSeen {
  int calls = 0;
  const void* data = nullptr;
  int samples = 0, bytes = 0, channels = 0, rate = 0;
  // Starts non-null, so the null expected at the end can only come from a call that passed it.
  void* context = reinterpret_cast<void*>(1);
};
// Global because the test stores a null context, which leaves OnAudio no other way to reach its
// record.
AudioSeen g_audio;
void OnAudio(const void* data, int samples, int bytes, int channels, int rate, void* context) {
  // The old count is read before the assignment replaces the record, so calls goes up by one while
  // the other values are those of the latest block.
  g_audio = {g_audio.calls + 1, data, samples, bytes, channels, rate, context};
}

TEST(AudioDataObserverCallbackTest, PassesTheBlockAndANullContext) {
  g_audio = AudioSeen();
  AudioDataObserverCallback observer;
  // 480 samples for each of 2 channels make 960 values; the observer is told 480, and 2 bytes for
  // each int16_t sample.
  int16_t pcm[960] = {};
  observer.OnAudioData(pcm, 480, 2, 48000);  // nothing set: nothing called
  EXPECT_EQ(g_audio.calls, 0);
  observer.SetCallback(&OnAudio, nullptr);
  observer.OnAudioData(pcm, 480, 2, 48000);
  EXPECT_EQ(g_audio.calls, 1);
  EXPECT_EQ(g_audio.data, pcm);
  EXPECT_EQ(g_audio.samples, 480);
  EXPECT_EQ(g_audio.bytes, 2);
  EXPECT_EQ(g_audio.channels, 2);
  EXPECT_EQ(g_audio.rate, 48000);
  EXPECT_EQ(g_audio.context, nullptr);
}

// Each context names the function meant for it: a call that pairs a function
// with another function's context is counted.
struct Tagged {
  int tag;
  std::atomic<int> mismatches{0};
  std::atomic<int> calls{0};
};
template <int kTag>
int TaggedProcess(int texture, int, int, int64_t, void* context) {
  auto* t = static_cast<Tagged*>(context);
  t->calls.fetch_add(1);
  // The tag compiled into the function has to equal the tag in the context; a difference means the
  // two came from separate stores.
  if (t->tag != kTag) t->mismatches.fetch_add(1);
  return texture;
}
template <int kTag>
void TaggedAudio(const void*, int, int, int, int, void* context) {
  auto* t = static_cast<Tagged*>(context);
  t->calls.fetch_add(1);
  if (t->tag != kTag) t->mismatches.fetch_add(1);
}
template <int kTag>
void TaggedSnapshot(std::shared_ptr<SnapshotImage>, void* context) {
  auto* t = static_cast<Tagged*>(context);
  t->calls.fetch_add(1);
  if (t->tag != kTag) t->mismatches.fetch_add(1);
}

// Runs `call` on one thread while `store(i)` runs on another.
template <typename Call, typename Store>
void Race(Call call, Store store) {
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    while (!stop.load()) call();
  });
  for (int i = 0; i < 2000; ++i) store(i);
  stop.store(true);
  // Joined before returning, because the thread uses stop and call by reference and both end with
  // this function.
  caller.join();
}

TEST(CallbackRecordTest, ReplacingCallbacksWhilePluginsCallNeverMixesRecords) {
  Tagged a{1}, b{2};
  CustomFilter filter;
  // Calls made before the first store find no callbacks and just return the texture.
  Race([&] { filter.Process(1, 1, 1, nullptr); },
       [&](int i) {
         if (i % 2) {
           // FilterCreate and OnDestroy only satisfy the null check. They would treat the Tagged
           // context as a Seen, so this test must not call the filter's Create or Destroy.
           filter.SetCallbacks(&a, {&FilterCreate, &TaggedProcess<1>, &OnDestroy});
         } else {
           filter.SetCallbacks(&b, {&FilterCreate, &TaggedProcess<2>, &OnDestroy});
         }
       });
  AudioDataObserverCallback observer;
  int16_t pcm[2] = {};
  Race([&] { observer.OnAudioData(pcm, 1, 1, 100); },
       [&](int i) {
         if (i % 2) {
           observer.SetCallback(&TaggedAudio<1>, &a);
         } else {
           observer.SetCallback(&TaggedAudio<2>, &b);
         }
       });
  engine::SnapshotCallback snapshots;
  Race([&] { snapshots.OnSnapshot(std::make_shared<SnapshotImage>()); },
       [&](int i) {
         if (i % 2) {
           snapshots.Set(&TaggedSnapshot<1>, &a);
         } else {
           snapshots.Set(&TaggedSnapshot<2>, &b);
         }
       });
  // The counters run on through all three races, so one sum covers the filter, the audio observer
  // and the snapshots.
  EXPECT_EQ(a.mismatches.load() + b.mismatches.load(), 0);
}

// A picture delivered while no function is stored is released.
TEST(SnapshotCallbackTest, APictureWithoutAFunctionIsReleased) {
  engine::SnapshotCallback snapshots;
  auto picture = std::make_shared<SnapshotImage>();
  // A weak pointer does not keep the picture alive. The move hands over the only owner, so expiry
  // shows that nothing held on to it.
  std::weak_ptr<SnapshotImage> watch = picture;
  EXPECT_EQ(snapshots.OnSnapshot(std::move(picture)), 0);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace avcore
