#pragma once
// What the end-to-end push tests share: the delegate recorder, the statuses
// seen at each engine event, the engine events with their data, a fixture
// that previews the synthetic camera into an off-screen view and pushes, the
// in-process real-time test server with its test URL, and the checks of a
// recording.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/live_pusher_engine.h"
#include "api/testing/forwarding_engine.h"
#include "api/testing/recording_delegates.h"
#include "api/tova_live_push_config.h"
#include "api/tova_live_pusher.h"
#include "foundation/picture_ledger.h"
#include "foundation/thread_send_counts.h"
#include "platform/view/view.h"
#include "publish/testing/rtmp_server_helper.h"
#include "testing/run_wait.h"
#include "testing/recording_check.h"
#include "tools/rt-test-server/server.h"

namespace api_testing {

using E2eClock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
// ThreadSanitizer runs the pipeline several times slower than real time:
// only a part of the frames is made, and the counts are not judged.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizerBuild = true;
#else
inline constexpr bool kThreadSanitizerBuild = false;
#endif

double SecondsBetween(E2eClock::time_point a, E2eClock::time_point b);

// The feeding thread's own timeline of an external push: when it began and
// when it ended handing over each picture. The pusher sends its last picture
// again once an `interval` of its repeat clock has gone by without a new one,
// and again each interval after, so a stretch without a handover, from the
// start of one to the end of the next (or to the push's stop after the
// last), may hold as many repeats as whole intervals fit in it. Each stretch
// counts once, however many pictures fell due in it, and a paced feeding
// leaves none open.
class Handovers {
 public:
  void Add(E2eClock::time_point began, E2eClock::time_point ended);
  int OpenIntervals(std::chrono::milliseconds interval, E2eClock::time_point stop) const;
  // Hand-overs that began before `at`.
  int Before(E2eClock::time_point at) const;

 private:
  std::vector<std::pair<E2eClock::time_point, E2eClock::time_point>> spans_;
};

// ---------------------------------------------------------------------------
// Delegate calls and statuses.

// Every delegate call with the pusher's status at the time.
class E2eRecorder : public RecordingDelegates {
 public:
  // Waits until `name` has been called `n` times; false on time-out.
  bool WaitFor(const std::string& name, double seconds, int n = 1);
  int Count(const std::string& name);
  // The n-th call of `name` (from 0); a call with no method when there is none.
  DelegateCall Nth(const std::string& name, int n = 0);
  std::vector<std::string> Names() { return Methods(); }
  // Position of the first call of `name` at or after `from`; -1 when none.
  int IndexOf(const std::string& name, int from = 0);
};

// The pusher status seen just before the pusher handles each engine event.
class EventStatuses {
 public:
  void Seen(TovaLivePusher* pusher, int event);
  // Status before the n-th event `code` (from 0), -1 when there was none.
  int64_t StatusBefore(uint32_t code, int n = 0);
  bool TimeOf(uint32_t code, int n, E2eClock::time_point* at);
  // Engine event ids in the order the pusher saw them.
  std::vector<uint32_t> Codes();

 private:
  struct Entry {
    uint32_t code;
    int64_t status;
    E2eClock::time_point at;
  };
  std::mutex mu_;
  std::vector<Entry> seen_;
};

// ---------------------------------------------------------------------------
// Engine events with their data, as the engine hands them to the pusher.

struct EngineEvent {
  uint32_t id = 0;
  uint32_t param0 = 0, param1 = 0, param2 = 0, param3 = 0, param4 = 0;
  uint64_t value = 0;
  std::string text1, text2;
  E2eClock::time_point at;
  // The camera's pictures (delivered and discarded) and the microphone's
  // time (MicrophoneSeconds) of the process when the event came.
  int64_t camera_pictures = 0;
  double microphone_seconds = 0;
};

class EngineEventLog {
 public:
  void Add(int id, const avcore::LivePusherCallbackData& data);
  std::vector<EngineEvent> Events() const;
  // The n-th event `id` (from 0); false when there is none.
  bool Nth(uint32_t id, int n, EngineEvent* out) const;
  int Count(uint32_t id) const;
  // Waits until event `id` has come `n` times.
  bool WaitFor(uint32_t id, double seconds, int n = 1);
  // Waits until `pred` holds for the events (checked at every event).
  bool WaitUntil(const std::function<bool(const std::vector<EngineEvent>&)>& pred, double seconds);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EngineEvent> events_;
};

// The default engine, with the events it hands to the pusher recorded first.
class EventLoggingEngine : public ForwardingLivePusherEngine {
 public:
  EventLoggingEngine(std::unique_ptr<api::LivePusherEngine> inner,
                     std::shared_ptr<EngineEventLog> log);
  // The engine goes first: its last events still find the log.
  ~EventLoggingEngine() override;
  int InitWithConfig(const avcore::LivePusherConfig& config,
                     ::NativeLivePusherEventCallback callback, void* context) override;
  int InitStream(const avcore::LivePusherConfig& config, ::NativeLivePusherEventCallback callback,
                 void* context) override;

 private:
  static void Relay(int event_id, avcore::LivePusherCallbackData& data, void* self);
  std::shared_ptr<EngineEventLog> log_;
  ::NativeLivePusherEventCallback callback_ = nullptr;
  void* context_ = nullptr;
};

// ---------------------------------------------------------------------------
// The real-time test server in this process.

class RealTimeServer {
 public:
  // Records into `dir` + "/rt" (created); `options` gives the rest (its
  // bind address, port and record directory are set here).
  explicit RealTimeServer(const std::string& dir, rtts::ServerOptions options = {});
  ~RealTimeServer();

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  rtts::Server& server() { return *server_; }
  int port() const { return server_->port(); }
  const std::string& record_dir() const { return record_dir_; }

  // "bolt://127.0.0.1:<tcp_port>/live/<stream>?slb_ip=127.0.0.1:<port()>",
  // with `extra` ("k=v&...") after the server parameter. The TCP port is
  // the RTMP server's for a fall-back, else any.
  std::string Url(const std::string& stream, int tcp_port = 1935, const std::string& extra = "") const;
  // Ends every publish; the recordings are complete after it.
  void Stop();
  // Finished recordings, in order.
  std::vector<std::string> Recordings() const;
  // The URL item of every PUB request the server received, in order.
  std::vector<std::string> PubUrls() const;
  // Waits until the server has `n` publishes going on (successful PUBs).
  bool WaitForStreams(size_t n, double seconds);

 private:
  std::string record_dir_;
  std::unique_ptr<rtts::Server> server_;
  bool ok_ = false;
  std::string error_;
};

// ---------------------------------------------------------------------------
// A pusher previewing into an off-screen view and pushing.

// Every picture of a push accounted for: the pictures its source offered
// over a window, and those the video road added meanwhile (repeats), are
// the pictures recorded and those shed for a cause (the picture ledger,
// foundation/picture_ledger.h, and the pictures the camera discarded as
// late), within those that were between two stages when the window opened
// and closed: waiting in a queue or backlog (avcore::PicturesWaiting, read
// at each end) or in the hands of a stage's thread. The window opens before
// the push's start call and closes once its stop is done: pictures before
// the push's link and after its unlink are shed as not pushing, what the
// stop discards is counted, so what is left is a picture the library lost
// without a cause (or, the other way, more recorded than offered and
// added). A busy machine excuses nothing
// here: it changes how many pictures are shed for a cause, which the floors
// (ExpectVideoFramesOfCamera) bound, not whether each is accounted for.
struct PictureAccount {
  // Pictures the source offered over the window (the camera's delivered and
  // discarded ones, or the pictures fed); -1 when the window was not read.
  int64_t offered = -1;
  // Of them, dropped by the camera as late while its delegate still held one.
  int64_t source_late = 0;
  // What the video road shed and added over the window.
  avcore::PictureLedger ledger;
  // Pictures waiting between stages when the window opened and closed.
  int64_t waiting_at_start = 0;
  int64_t waiting_at_end = 0;
  // What the window was, for the report.
  std::string window;
};

// Pictures a stage's thread may hold between taking one and handing it on
// or letting it go, on the camera's road before the render's decision: one
// each for the camera's delivery, the capture, the detector and the render.
// At either end of a window they are between stages beside the waiting ones.
inline constexpr int64_t kCameraPicturesInHand = 4;

// Offered and added, less recorded and shed for a cause: positive for
// pictures lost without a cause, negative for more recorded than offered and
// added.
int64_t UnexplainedPictures(int64_t recorded, const PictureAccount& account);
// "" when every picture is accounted for: no more unexplained than were
// between stages as the window closed (waiting_at_end and `in_hand`), and
// no more recorded and shed beyond what was offered and added than were
// between stages as it opened (waiting_at_start and `in_hand`); else what
// was lost without a cause, or recorded beyond what was offered and added.
std::string PictureAccountFailure(int64_t recorded, const PictureAccount& account, int64_t in_hand);
// The figures of an account: recorded, offered, added, shed by cause, what
// is left.
std::string PictureAccountText(int64_t recorded, const PictureAccount& account, int64_t in_hand);
// PictureAccountFailure as a gtest failure, the figures printed; an account
// whose window was not read is printed as such and judged by its floors
// alone.
void ExpectEveryPictureAccountedFor(int64_t recorded, const PictureAccount& account, int64_t in_hand,
                                    const char* what = "video");

// What the camera and the microphone gave a push, from its start to the
// stop call; -1 where it was not counted. `camera_pictures` were handed to
// the capture delegate, `camera_discarded` the camera dropped as late while
// the delegate still held one: a viewer misses both. `microphone_seconds`
// is the microphone's time (MicrophoneSeconds), what it lost included: a
// viewer hears silence there. The `_since_call` figures count from the
// startPushWithURL call instead: what the pipeline took in while the
// connect ran may reach the recording too.
struct PushSources {
  int64_t camera_pictures = -1;
  int64_t camera_discarded = -1;
  double microphone_seconds = -1;
  int64_t camera_pictures_since_call = -1;
  int64_t camera_discarded_since_call = -1;
  double microphone_seconds_since_call = -1;
  // From the push's first-frame report to the stop call; -1 without engine
  // events or a report.
  double first_sent_to_stop_s = -1;
  // Pictures (delivered and discarded) and sound from the start to the
  // first-frame report, what the push may shed while it starts; -1 without
  // the report.
  int64_t camera_pictures_to_first_sent = -1;
  double microphone_seconds_to_first_sent = -1;
  // From the start noted to the stop call, how long the process's own threads
  // were kept waiting to run, up to the time other processes and the host
  // took the CPUs and by their part of the CPUs' busy time
  // (test_support::RunWait): the video frames are judged in proportion to
  // the share of the push it leaves.
  test_support::RunWait run_wait;
  // The video items each thread handed along the push's links from the
  // start noted to the stop call, by kernel thread id.
  std::map<pid_t, uint64_t> video_sent;
  // The camera's pictures accounted for, from before the start call to the
  // end of the stop (PictureAccount).
  PictureAccount pictures;
};

// The engine's report that a push's first audio and video frames were sent.
inline constexpr uint32_t kFirstFrameSentEvent = 0xF0030908;

// When a push's first frames were sent. Nothing before reaches the
// recording: audio waits for the first key frame, which an instrumented
// build's slow video road makes seconds late, and that key frame may hold a
// picture taken before the push, at the recording's time 0. The recording's
// first audio frame was captured just before this report: times after it
// lie on the recording's timeline at (first audio) + (time since the report).
struct FirstFrameSent {
  E2eClock::time_point at;
};
// The first report at or after `from`; false when there is none.
bool FirstFrameSentAfter(const EngineEventLog& log, E2eClock::time_point from, FirstFrameSent* out);

// LUMEN_TEST_DROP_PICTURES's "N/M", N of every M pictures dropped before
// the encoder (LUMEN_TEST_DROP_CAPTURED_PICTURES's, at the camera's
// capture), 0 <= N <= M, 0 < M, at most nine characters; false for anything
// else.
bool DropPicturesFromText(const std::string& text, int* drop, int* of);

class PusherE2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // 368x640 at 25 fps with the resolution's bitrates, the rest the defaults.
  static std::shared_ptr<TovaLivePushConfig> RealTimeConfig();

  // Makes the pusher with `config` on the default engine (its events also
  // go to events_ when log_engine_events_ is set), sets the recorder as its delegates and previews into a view
  // of the push size.
  void StartPreviewWith(const std::shared_ptr<TovaLivePushConfig>& config);
  // Called by StartPreviewWith after the recorder's delegates are set, for
  // fixtures that set more of them.
  virtual void SetMoreDelegates() {}
  // Makes pusher_ with `config` on the default engine (its events also go
  // to events_ when log_engine_events_ is set); its life, until
  // DestroyPusher, counts as push time.
  void CreatePusher(const std::shared_ptr<TovaLivePushConfig>& config);
  // Waits until the push started last has sent its first frames (within
  // `seconds`, for the engine events of log_engine_events_); a failure when
  // it has not. Media reach the recording from then on.
  FirstFrameSent WaitForFirstFrameSent(double seconds = 30);
  // Starts a push and waits for onPushStarted (within `seconds`); returns its time.
  E2eClock::time_point StartPush(const std::string& url, double seconds = 3.0);
  // Notes that a push has started (StartPush does): what the camera and the
  // microphone deliver from here on is the push's.
  void MarkPushStarted();
  // Pushes until `seconds` after `started`, stops, waits for onPushStoped;
  // returns t, from onPushStarted to the stopPush call. pushed_ then holds
  // what the sources delivered from MarkPushStarted to the stop call.
  double PushAndStop(E2eClock::time_point started, double seconds);
  // Ends the window MarkPushStarted opened: what the run-wait meter read and
  // the video items each thread sent since; nothing when none is open.
  void StopPushMeter(test_support::RunWait* run_wait, std::map<pid_t, uint64_t>* video_sent);
  // Ends the threads of LUMEN_TEST_SPIN_THREADS_DURING_PUSH.
  void StopSpinning();
  // Statuses 3 -> 4 -> 5 -> 6 -> 3 around the n-th push.
  void ExpectPushStatuses(int n);
  // Stops the preview and destroys the pusher.
  void DestroyPusher();

  E2eClock::time_point case_start_;
  // The push time of a case, summed over its pushers' lives, stays under
  // this. Starting peers and checking recordings do not count: on a loaded
  // machine they take what they take.
  double push_limit_s_ = 30;
  double push_time_s_ = 0;
  E2eClock::time_point pusher_created_;
  PushSources pushed_;
  int64_t camera_at_start_ = -1;
  int64_t discarded_at_start_ = -1;
  double microphone_at_start_ = -1;
  int64_t camera_at_call_ = -1;
  int64_t discarded_at_call_ = -1;
  double microphone_at_call_ = -1;
  std::unique_ptr<test_support::RunWaitMeter> push_wait_;
  std::vector<avcore::ThreadVideoSends> sends_at_start_;
  // The picture ledger and the camera read just before the last start call,
  // for the push's PictureAccount; account_open_ until PushAndStop closes it.
  avcore::PictureLedger ledger_at_call_;
  int64_t offered_at_call_ = 0;
  int64_t late_at_call_ = 0;
  int64_t waiting_at_call_ = 0;
  bool account_open_ = false;
  // LUMEN_TEST_SPIN_THREADS_DURING_PUSH=N: threads of the test process that
  // spin from MarkPushStarted to the end of PushAndStop.
  std::vector<std::thread> spinning_;
  std::atomic<bool> spin_{false};
  E2eClock::time_point push_call_{};
  E2eClock::time_point marked_at_{};
  bool log_engine_events_ = false;
  avcore::testing::TempDir dir_{"lumen_e2e_"};
  std::string log_dir_;
  std::shared_ptr<E2eRecorder> recorder_ = std::make_shared<E2eRecorder>();
  std::shared_ptr<EventStatuses> statuses_ = std::make_shared<EventStatuses>();
  std::shared_ptr<EngineEventLog> events_ = std::make_shared<EngineEventLog>();
  std::shared_ptr<plat::View> view_;
  std::shared_ptr<TovaLivePusher> pusher_;
};

// ---------------------------------------------------------------------------
// Recordings.

// What a check of a recording found, for the test's report line.
struct RecordingFigures {
  int64_t video_frames = 0;
  int64_t audio_frames = 0;
  double duration_s = 0;
};

// The frame counts of a push judged as a viewer meets them, by both rules:
// every picture accounted for (ExpectEveryPictureAccountedFor, with the
// push's PictureAccount), and the floors below, which bound how many may be
// shed for a cause. The floors judge against what its sources gave it
// meanwhile, not against the time it took (a loaded
// machine's camera makes fewer pictures in that time), with the pictures
// the camera discarded as late counted as missing. A push sheds frames while
// it starts (the render drops pictures while the encoder's first frames
// take long, the publisher audio until the first key frame): so at least
// all of them less those offered until the push's first frames were sent
// (at most a second's worth; a second's worth where the push made no
// first-frame report) and a tenth more (half of the
// delivered pictures in a sanitizer build, more than t under
// ThreadSanitizer), and at most all that were delivered since the
// startPushWithURL call and half a second in flight at the start. A busy
// machine excuses only the pictures the push could not have sent at its
// own pace (VideoFloor, PicturesAtItsPace): the share of its time it got
// says how long it ran, not how many pictures it could make in that time.
// Busy neighbours that leave its threads their turn excuse nothing, nor do
// busy threads of the test process itself; figures that cannot be read
// excuse nothing. The audio floor is not scaled: its road is light, and a
// busy machine costs it nothing. A push whose pictures stall for two
// seconds, or that loses one picture in ten, fails; one that loses more
// pictures without a cause than were between stages at its window's ends
// fails its account, however busy the machine.
void ExpectVideoFramesOfCamera(int64_t recorded, const PushSources& sources, double t);
// The floors alone.
void ExpectVideoFloorOfCamera(int64_t recorded, const PushSources& sources, double t);
void ExpectAudioFramesOfMicrophone(int64_t recorded, const PushSources& sources, int sample_rate,
                                   double t);

// Frames a push may shed while it starts, until its first frames are sent:
// at most a second's worth.
inline constexpr double kStartUpSeconds = 1.0;
// And of all it was offered, about a tenth more.
inline constexpr double kShareLost = 0.1;
// The fewest frames the plain build accepts of `offered`, `to_first_sent` of
// them before the first-frame report (-1 unknown), at `per_second`, with the
// push's threads not kept waiting for the share `not_waited` of it:
//   not_waited * (offered - min(to_first_sent, kStartUpSeconds * per_second)
//                 - kShareLost * offered)
// Above nothing for any share above nothing, once a push was offered more
// than it may shed while it starts and a tenth.
double FramesFloor(double offered, double to_first_sent, double per_second, double not_waited);

// A thread's part in carrying a push's pictures over a window: the video
// items it handed along the push's links, the time it ran and the time it
// waited on a run queue, ready to run.
struct CarrierPace {
  std::string name;
  double sent = 0;
  double run_s = 0;
  double wait_s = 0;
};

// What a push could have sent with the time it got. Each thread that
// carried its pictures along its links kept a pace: what it sent over the
// time it could run (it ran, or waited ready to run); kept up over the
// whole `window`, that pace would have sent sent * window / (run + wait).
// The slowest of them bounds what the push could send, however busy the
// machine: a stage kept waiting sends fewer pictures at the same pace,
// while a stage that loses pictures it was given, or is given fewer, sends
// them at a pace no busier machine explains. Only the threads on the road
// of every picture recorded count: those that carried at least `recorded`
// less the `in_flight` pictures on their way at the start. -1 when no
// thread counts (the kernel's figures unread, or no link counted): nothing
// is excused then. `text` names the thread that set it, or says why there
// is none.
double PicturesAtItsPace(const std::vector<CarrierPace>& carriers, double window_s, double recorded,
                         double in_flight, std::string* text);
// The same from what the run-wait meter read of each thread over the window
// and the video items each thread sent in it (VideoSentSince).
double PicturesAtItsPace(const test_support::RunWait& run_wait, const std::map<pid_t, uint64_t>& video_sent,
                         double recorded, double in_flight, std::string* text);
// The same from a push's figures (PushSources::run_wait and video_sent).
double PicturesAtItsPace(const PushSources& sources, double recorded, double in_flight, std::string* text);
// The video items each running thread has sent since `before`
// (avcore::VideoSendsByThread), by thread id; threads that sent none left out.
std::map<pid_t, uint64_t> VideoSentSince(const std::vector<avcore::ThreadVideoSends>& before);

// The video floor of a push offered `offered` pictures, `to_first_sent` of
// them before the first-frame report, at `per_second`: what it could have
// sent at its pace (`at_its_pace`, PicturesAtItsPace; all it was offered
// when unknown) less what a push sheds while it starts and a tenth of it,
// FramesFloor(min(offered, at_its_pace), ..., 1); and never below the floor
// of the share of the push its threads were not kept waiting by other
// processes and the host, FramesFloor(offered, ..., not_waited), which the
// process's own busy threads do not lower.
double VideoFloor(double offered, double to_first_sent, double per_second, double not_waited,
                  double at_its_pace);

// The widest gaps between consecutive video frames and audio packets of a
// push's recording, and at its ends (CheckWidestGaps): 1.5 s, and across a
// pause of the case's own (`pause`) as long as the pause and 1.5 s more; not
// judged in sanitizer builds, whose media come in bursts.
void ExpectNoStall(const avcore::testing::ProbedRecording& p,
                   const avcore::testing::VideoPause* pause = nullptr);

// The sound of a push's recording heard over time (CheckSoundThroughout):
// no half second outside the case's own quiet spans (`quiet`, on the
// recording's timeline) below kQuietestWindowDbfs; prints the quietest. Not
// judged in sanitizer builds, whose audio comes in bursts.
void ExpectSoundThroughout(const avcore::testing::ProbedRecording& p,
                           const std::vector<avcore::testing::QuietSpan>& quiet = {});

// The span of a push's recording: within 1 s of t, the push time. Under
// ThreadSanitizer, with the push's first-frame report (PushSources), from
// the first audio frame to the last packet within 1 s of the time from the
// report to the stop; without the report, between t - 1 and t + 5 s.
void ExpectDurationOfPush(const avcore::testing::ProbedRecording& p, double t,
                          const PushSources& sources);

// One H.264 stream of `width` x `height` and one AAC stream; the video frames
// judged against the camera's pictures (ExpectVideoFramesOfCamera), a
// duration as ExpectDurationOfPush gives, time stamps that never decrease,
// no stall (ExpectNoStall), sound throughout (ExpectSoundThroughout) and a
// silent decode. Failures are gtest failures.
RecordingFigures CheckPushRecording(const std::string& path, double t, int width, int height,
                                    const PushSources& sources);

// The files nginx recorded for `stream` ("<stream>-<unix time>.flv") in
// `dir`, oldest first.
std::vector<std::string> FlvRecordings(const std::string& dir, const std::string& stream);

// The SEI messages of type user data unregistered in the video of a
// recording, as `ffmpeg -bsf:v trace_headers` shows them, in stream order.
struct UserDataSei {
  std::vector<uint8_t> uuid;
  std::vector<uint8_t> data;
};
std::vector<UserDataSei> TraceUserDataSei(const std::string& path, std::string* error);

// Time stamps of each stream's packets in file order that go backwards;
// empty when none does.
std::string DecreasingTimeStamps(const avcore::testing::ProbedRecording& p);

}  // namespace api_testing
