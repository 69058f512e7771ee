/*
 * Runs a live push inside a test and judges the recording by what the camera and microphone really
 * gave. The fixture reads running counters at the start call, at the started callback and around
 * the stop; the differences travel in PushSources to the Expect functions, which turn them into
 * bounds on frame counts and duration. Callbacks are gathered with their times in shared logs, so
 * waits and later checks read one history. The order is StartPreviewWith, StartPush, PushAndStop,
 * because each relies on state left by the one before.
 */
#include "api/testing/push_e2e_support.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "api/tova_live_base.h"
#include "platform/audio_session/audio_session.h"
#include "platform/audio_unit/audio_unit.h"
#include "platform/camera/camera.h"
#include "video/capture/video_capture_objc.h"
#include "tools/rt-test-server/signal_wire.h"
#include "video/encoder/video_encoder_plugin.h"

namespace api_testing {

using avcore::testing::CheckDecoding;
using avcore::testing::MicrophoneSeconds;
using avcore::testing::MissingPeers;
using avcore::testing::ProbedRecording;
using avcore::testing::ProbeRecording;

double SecondsBetween(E2eClock::time_point a, E2eClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void Handovers::Add(E2eClock::time_point began, E2eClock::time_point ended) {
  spans_.emplace_back(began, ended);
}

// Goes by the beginning of a span, so a handover still under way at `at` is counted.
int Handovers::Before(E2eClock::time_point at) const {
  int n = 0;
  for (const auto& span : spans_) n += span.first < at ? 1 : 0;
  return n;
}

// Counts the whole intervals that fit between handovers. A stretch runs from the beginning of one
// span to the end of the next, or to `stop` after the last, so spans must have been added in time
// order. Stretches are rounded down one by one: with an interval of 2 s, stretches of 5 s and 3 s
// give 2 + 1 = 3, not 4. Without a handover the result is 0.
int Handovers::OpenIntervals(std::chrono::milliseconds interval, E2eClock::time_point stop) const {
  if (interval.count() <= 0) return 0;
  int open = 0;
  for (size_t i = 0; i < spans_.size(); ++i) {
    const E2eClock::time_point until = i + 1 < spans_.size() ? spans_[i + 1].second : stop;
    if (until > spans_[i].first) open += static_cast<int>((until - spans_[i].first) / interval);
  }
  return open;
}

// ---------------------------------------------------------------------------

bool E2eRecorder::WaitFor(const std::string& name, double seconds, int n) {
  // The base class takes the count before the time, and the time in whole milliseconds: 0.25 s
  // becomes 250.
  return RecordingDelegates::WaitFor(name, n, static_cast<int>(seconds * 1000));
}

int E2eRecorder::Count(const std::string& name) {
  const auto names = Names();
  return static_cast<int>(std::count(names.begin(), names.end(), name));
}

// `n` counts from 0 and goes down only on a matching name, because && skips the decrement
// otherwise. With `before` calls already made, Nth(name, before) is the next one. Too few calls
// give a default DelegateCall, not an error.
DelegateCall E2eRecorder::Nth(const std::string& name, int n) {
  for (const DelegateCall& c : Calls())
    if (c.method == name && n-- == 0) return c;
  return DelegateCall{};
}

// The index is a place in the list of all calls, so two results can be compared to check order,
// and a result plus 1 can serve as the next `from`.
int E2eRecorder::IndexOf(const std::string& name, int from) {
  const auto names = Names();
  for (int i = from; i < static_cast<int>(names.size()); ++i)
    if (names[i] == name) return i;
  return -1;
}

// The status is read while the event is being reported, which lets ExpectPushStatuses compare it
// with the status the delegate gets later. getLiveStatus runs with `mu_` held, so it must not lead
// back into this object on the same thread.
void EventStatuses::Seen(TovaLivePusher* pusher, int event) {
  std::lock_guard<std::mutex> lock(mu_);
  seen_.push_back({static_cast<uint32_t>(event), pusher->getLiveStatus(), E2eClock::now()});
}

int64_t EventStatuses::StatusBefore(uint32_t code, int n) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& e : seen_)
    if (e.code == code && n-- == 0) return e.status;
  return -1;
}

// `at` is written only when the event is found; on false the caller's value stands.
bool EventStatuses::TimeOf(uint32_t code, int n, E2eClock::time_point* at) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& e : seen_)
    if (e.code == code && n-- == 0) {
      *at = e.at;
      return true;
    }
  return false;
}

std::vector<uint32_t> EventStatuses::Codes() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint32_t> codes;
  for (const auto& e : seen_) codes.push_back(e.code);
  return codes;
}

// ---------------------------------------------------------------------------

void EngineEventLog::Add(int id, const avcore::LivePusherCallbackData& data) {
  // The entry is filled before the lock is taken: the source readings then belong to the moment of
  // arrival, and the mutex is held just for the append.
  EngineEvent e;
  e.id = static_cast<uint32_t>(id);
  e.param0 = data.param0;
  e.param1 = data.param1;
  e.param2 = data.param2;
  e.param3 = data.param3;
  e.param4 = data.param4;
  e.value = data.value;
  e.text1 = data.text1;
  e.text2 = data.text2;
  e.at = E2eClock::now();
  const plat::CaptureVideoDataOutput::Stats camera = plat::CaptureVideoDataOutput::stats();
  // Delivered and discarded together, the same sum PushAndStop forms for its start reading, so the
  // two can be subtracted.
  e.camera_pictures = camera.delivered + camera.discarded;
  e.microphone_seconds = MicrophoneSeconds();
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  cv_.notify_all();
}

std::vector<EngineEvent> EngineEventLog::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

// Copies the event out under the lock, since a later append may move the vector's storage. `n`
// counts from 0.
bool EngineEventLog::Nth(uint32_t id, int n, EngineEvent* out) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& e : events_)
    if (e.id == id && n-- == 0) {
      *out = e;
      return true;
    }
  return false;
}

int EngineEventLog::Count(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                        [id](const EngineEvent& e) { return e.id == id; }));
}

// Events logged before the call count too, so this returns at once if `n` are already there. To
// wait for a new one, pass the earlier count plus 1.
bool EngineEventLog::WaitFor(uint32_t id, double seconds, int n) {
  return WaitUntil(
      [id, n](const std::vector<EngineEvent>& events) {
        return std::count_if(events.begin(), events.end(),
                             [id](const EngineEvent& e) { return e.id == id; }) >= n;
      },
      seconds);
}

// The predicate runs with `mu_` held and must use the vector it is given; calling Events, Count or
// Nth from it would deadlock. It is tried before the first sleep and once more at the timeout,
// whose result is returned.
bool EngineEventLog::WaitUntil(const std::function<bool(const std::vector<EngineEvent>&)>& pred,
                               double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return pred(events_); });
}

// Works in the order of logging and skips reports older than `from`, which belong to an earlier
// push. `out` stays as it was when none is found.
bool FirstFrameSentAfter(const EngineEventLog& log, E2eClock::time_point from, FirstFrameSent* out) {
  for (const EngineEvent& e : log.Events()) {
    if (e.id != kFirstFrameSentEvent || e.at < from) continue;
    out->at = e.at;
    return true;
  }
  return false;
}

EventLoggingEngine::EventLoggingEngine(std::unique_ptr<api::LivePusherEngine> inner,
                                       std::shared_ptr<EngineEventLog> log)
    : ForwardingLivePusherEngine(std::move(inner)), log_(std::move(log)) {}

// The inner engine is destroyed here, while `log_` and the callback fields still exist. Left to
// the base class it would go after them, and an event sent during its shutdown would reach Relay
// with a dead log.
EventLoggingEngine::~EventLoggingEngine() { inner_.reset(); }

// The caller's callback and context are stored before the inner call, because Relay may need them
// while initialization is still running. A null callback is passed on as null, so the inner engine
// has no Relay to call and nothing is logged.
int EventLoggingEngine::InitWithConfig(const avcore::LivePusherConfig& config,
                                       ::NativeLivePusherEventCallback callback, void* context) {
  callback_ = callback;
  context_ = context;
  return inner_->InitWithConfig(config, callback ? &Relay : nullptr, this);
}

int EventLoggingEngine::InitStream(const avcore::LivePusherConfig& config,
                                   ::NativeLivePusherEventCallback callback, void* context) {
  callback_ = callback;
  context_ = context;
  return inner_->InitStream(config, callback ? &Relay : nullptr, this);
}

void EventLoggingEngine::Relay(int event_id, avcore::LivePusherCallbackData& data, void* self) {
  auto* engine = static_cast<EventLoggingEngine*>(self);
  // Logged first, so the caller's callback, and whatever it wakes, can already find the event in
  // the log.
  engine->log_->Add(event_id, data);
  if (engine->callback_) engine->callback_(event_id, data, engine->context_);
}

// ---------------------------------------------------------------------------

RealTimeServer::RealTimeServer(const std::string& dir, rtts::ServerOptions options)
    : record_dir_(dir + "/rt") {
  avcore::testing::RunCommand("mkdir -p " + avcore::testing::ShellQuoted(record_dir_));
  options.bind = "127.0.0.1";
  // Port 0 lets the system choose a free port, so tests running side by side do not collide. Url
  // asks the server for the number chosen.
  options.port = 0;
  options.record_dir = record_dir_;
  server_ = std::make_unique<rtts::Server>(std::move(options));
  // A failed start does not throw; the result stays in `ok_` and the reason in `error_` for the
  // test to look at.
  ok_ = server_->Start(&error_);
}

RealTimeServer::~RealTimeServer() { server_->Stop(); }

// Two ports are involved: `tcp_port` goes into the authority part, while the port this server
// listens on travels in the slb_ip parameter. The query is already open, so `extra` is given
// without a leading "&".
std::string RealTimeServer::Url(const std::string& stream, int tcp_port,
                                const std::string& extra) const {
  std::string url = "bolt://127.0.0.1:" + std::to_string(tcp_port) + "/live/" + stream +
                    "?slb_ip=127.0.0.1:" + std::to_string(server_->port());
  if (!extra.empty()) url += "&" + extra;
  return url;
}

// The destructor stops the server as well, so after this call the server's Stop runs a second
// time.
void RealTimeServer::Stop() { server_->Stop(); }

std::vector<std::string> RealTimeServer::Recordings() const { return server_->Stats().recordings; }

std::vector<std::string> RealTimeServer::PubUrls() const {
  std::vector<std::string> urls;
  for (const rtts::Event& e : server_->Events()) {
    if (e.kind == "request" && e.type == rtts::kPub) urls.push_back(e.detail);
  }
  return urls;
}

bool RealTimeServer::WaitForStreams(size_t n, double seconds) {
  return server_->WaitFor([&] { return server_->Stats().streams.size() >= n; },
                          std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
}

// ---------------------------------------------------------------------------

bool DropPicturesFromText(const std::string& text, int* drop, int* of) {
  const size_t slash = text.find('/');
  // Needs a digit on both sides of the slash. The limit of 9 characters leaves at most 7 digits
  // for one number, so 9999999 is the largest and the int arithmetic below cannot overflow.
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() || text.size() > 9) return false;
  int n = 0, m = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == slash) continue;
    // A second slash fails here as a non-digit, as do signs and spaces.
    if (text[i] < '0' || text[i] > '9') return false;
    int& v = i < slash ? n : m;
    v = v * 10 + (text[i] - '0');
  }
  // "1/3" and "0/5" pass; "3/2" and "0/0" do not. The outputs are written after this test, so a
  // refused text leaves them unchanged.
  if (m <= 0 || n > m) return false;
  *drop = n;
  *of = m;
  return true;
}

namespace {
// Pictures the camera delivers before StartPreviewWith returns.
constexpr int64_t kPreviewPictures = 10;
}  // namespace

void PusherE2eTest::SetUp() {
  case_start_ = E2eClock::now();
  // LUMEN_TEST_DROP_PICTURES=N/M runs the push tests on a push that loses N
  // of every M pictures (LUMEN_TEST_DROP_EVERY_OTHER_PICTURE=1 on one that
  // loses every other), which their checks must catch.
  int drop = 0, of = 1;
  if (const char* text = getenv("LUMEN_TEST_DROP_PICTURES")) {
    ASSERT_TRUE(DropPicturesFromText(text, &drop, &of))
        << "LUMEN_TEST_DROP_PICTURES=" << text << ": not N/M with 0 <= N <= M, 0 < M";
  } else if (const char* every_other = getenv("LUMEN_TEST_DROP_EVERY_OTHER_PICTURE");
             every_other && atoi(every_other) != 0) {
    // Reached only when LUMEN_TEST_DROP_PICTURES is not set; the N/M form wins if both variables
    // are there.
    drop = 1;
    of = 2;
  }
  // Called without a variable as well, with 0 of 1, so a setting left by an earlier case in the
  // process is overwritten.
  avcore::VideoEncoderPlugin::SetDropPicturesForTesting(drop, of);
  // LUMEN_TEST_DROP_CAPTURED_PICTURES=N/M loses N of every M pictures at the
  // camera's capture, after the camera delivered them.
  int captured_drop = 0, captured_of = 1;
  if (const char* text = getenv("LUMEN_TEST_DROP_CAPTURED_PICTURES")) {
    ASSERT_TRUE(DropPicturesFromText(text, &captured_drop, &captured_of))
        << "LUMEN_TEST_DROP_CAPTURED_PICTURES=" << text << ": not N/M with 0 <= N <= M, 0 < M";
  }
  Video_Capture_Objc::SetDropCapturedPicturesForTesting(captured_drop, captured_of);
  ASSERT_EQ(MissingPeers(), "");
  ASSERT_FALSE(dir_.path().empty());
  // Nothing leaves the machine: no cloud-configuration, report or crash
  // upload host, no reserved real-time host. Network time has only the
  // hosts of the test resources (none), or a test's loopback server.
  for (const char* name :
       {"LUMEN_CLOUD_CONFIG_HOST", "LUMEN_CLOUD_CONFIG_PRE_HOST", "LUMEN_EVENT_REPORT_PROJECT",
        "LUMEN_EVENT_REPORT_ENDPOINT", "LUMEN_EVENT_REPORT_LOGSTORE", "LUMEN_CRASH_UPLOAD_URL",
        "LUMEN_BOLT_PUSH_HOST"})
    unsetenv(name);
  TovaLivePusher::setReservedPushHost(std::nullopt);
  log_dir_ = dir_.path() + "/logs";
  TovaLiveBase::setLogPath(log_dir_, 1024);
  // The observer captures a copy of the pointer to the statuses, not the fixture.
  TovaLivePusher::setEngineEventObserverForTesting(
      [statuses = statuses_](TovaLivePusher* pusher, int event) { statuses->Seen(pusher, event); });
}

void PusherE2eTest::TearDown() {
  // Spinning threads read a flag of this fixture and must be joined before it goes; destroying a
  // joinable std::thread would end the process.
  StopSpinning();
  // Destroyed while the observer and the engine factory are still in place, so events of the
  // shutdown are recorded as well. It also adds the last pusher's life to `push_time_s_`, which
  // the limit below needs.
  DestroyPusher();
  avcore::VideoEncoderPlugin::SetDropPicturesForTesting(0, 1);
  Video_Capture_Objc::SetDropCapturedPicturesForTesting(0, 1);
  TovaLivePusher::setEngineEventObserverForTesting(nullptr);
  if (log_engine_events_) api::SetLivePusherEngineFactoryForTesting(nullptr);
  printf("push time %.3f s of %.3f s in the case\n", push_time_s_,
         SecondsBetween(case_start_, E2eClock::now()));
  EXPECT_LT(push_time_s_, push_limit_s_) << "the pushers of a case live under " << push_limit_s_ << " s";
  // Comes after the time limit check, so a case that fails by that alone keeps its directory too.
  if (HasFailure() || getenv("LUMEN_KEEP_E2E_DIR")) {
    dir_.keep();
    fprintf(stderr, "kept %s\n", dir_.path().c_str());
  }
}

std::shared_ptr<TovaLivePushConfig> PusherE2eTest::RealTimeConfig() {
  auto config = TovaLivePushConfig::initWithResolution(2);
  // Modes 0 and 1 bring presets of 20 and 25 fps with their own bitrates;
  // mode 2 keeps the configuration's.
  config->setQualityMode(2);
  config->setFps(25);
  return config;
}

// The ASSERT checks leave this function but not the test that called it; a caller has to look for
// a fatal failure before it uses `pusher_`.
void PusherE2eTest::StartPreviewWith(const std::shared_ptr<TovaLivePushConfig>& config) {
  CreatePusher(config);
  ASSERT_TRUE(pusher_);
  // Delegates are attached before startPreview, or an early onPreviewStarted could be missed.
  pusher_->setInfoDelegate(recorder_);
  pusher_->setNetworkDelegate(recorder_);
  pusher_->setErrorDelegate(recorder_);
  SetMoreDelegates();
  const plat::Size size = config->getPushResolution();
  view_ = plat::View::Create(plat::Rect{0, 0, size.width, size.height});
  // The camera's counter belongs to the process and is not reset for a preview, so the wait is for
  // a difference: from 400 it lasts until 410.
  const int64_t camera_before = plat::CaptureVideoDataOutput::stats().delivered;
  ASSERT_EQ(pusher_->startPreview(view_), 0);
  ASSERT_TRUE(recorder_->WaitFor("onPreviewStarted", 5)) << "no onPreviewStarted";
  EXPECT_EQ(pusher_->getLiveStatus(), 3);
  // The preview runs once pictures flow: a push started now does not also
  // pay for the camera's start.
  const auto deadline = E2eClock::now() + std::chrono::seconds(5);
  // Ends on enough pictures or on the deadline; the check after the loop tells which it was.
  while (plat::CaptureVideoDataOutput::stats().delivered - camera_before < kPreviewPictures &&
         E2eClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(plat::CaptureVideoDataOutput::stats().delivered - camera_before, kPreviewPictures)
      << "the camera delivered too few pictures in 5 s of preview";
}

// An earlier pusher is destroyed first, so two never overlap and the time of each is added up. The
// factory goes in before initWithConfig, so an engine requested from then on is wrapped by the
// logging one.
void PusherE2eTest::CreatePusher(const std::shared_ptr<TovaLivePushConfig>& config) {
  DestroyPusher();
  if (log_engine_events_) {
    api::SetLivePusherEngineFactoryForTesting(
        [log = events_]() -> std::unique_ptr<api::LivePusherEngine> {
          return std::make_unique<EventLoggingEngine>(api::CreateNativeLivePusherEngine(), log);
        });
  }
  pusher_created_ = E2eClock::now();
  pusher_ = TovaLivePusher::initWithConfig(config);
}

// Takes the readings that PushAndStop subtracts from. StartPush calls it once the started callback
// has come; a test that starts a push in its own way can call it directly.
void PusherE2eTest::MarkPushStarted() {
  marked_at_ = E2eClock::now();
  const plat::CaptureVideoDataOutput::Stats camera = plat::CaptureVideoDataOutput::stats();
  camera_at_start_ = camera.delivered;
  discarded_at_start_ = camera.discarded;
  microphone_at_start_ = MicrophoneSeconds();
  push_wait_ = std::make_unique<test_support::RunWaitMeter>();
  sends_at_start_ = avcore::VideoSendsByThread();
  // LUMEN_TEST_SPIN_THREADS_DURING_PUSH=N spins N threads of this process
  // through the push: they keep its threads waiting, yet must excuse none of
  // its frames (with LUMEN_TEST_DROP_PICTURES=1/2 the push fails).
  if (const char* n = getenv("LUMEN_TEST_SPIN_THREADS_DURING_PUSH"); n && spinning_.empty()) {
    // Set before the threads exist, or they would see false and finish at once. The check for an
    // empty list keeps a second mark in the same push from adding more of them.
    spin_ = true;
    for (int i = 0; i < atoi(n); ++i) {
      spinning_.emplace_back([this] {
        // Relaxed order is enough: the flag protects no other data, and join provides the
        // synchronization at the end.
        while (spin_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  // A negative value means no reading was taken at a start call. The call window then begins here,
  // together with the start window; after StartPush the earlier readings stay.
  if (camera_at_call_ < 0) {
    camera_at_call_ = camera_at_start_;
    discarded_at_call_ = discarded_at_start_;
    microphone_at_call_ = microphone_at_start_;
  }
}

// Without a running meter the outputs are left alone. The meter is reset at the end, so a second
// call cannot replace the figures of the first.
void PusherE2eTest::StopPushMeter(test_support::RunWait* run_wait, std::map<pid_t, uint64_t>* video_sent) {
  if (!push_wait_) return;
  *video_sent = VideoSentSince(sends_at_start_);
  *run_wait = push_wait_->Stop();
  push_wait_.reset();
}

// Safe to repeat: once the list is cleared there is nothing to join. PushAndStop and TearDown both
// call it.
void PusherE2eTest::StopSpinning() {
  spin_ = false;
  for (std::thread& t : spinning_) t.join();
  spinning_.clear();
}

E2eClock::time_point PusherE2eTest::StartPush(const std::string& url, double seconds) {
  // Calls from earlier pushes are still in the recorder. With `before` = 1 the wait is for 2
  // calls, and Nth, which counts from 0, picks the second with index 1.
  const int before = recorder_->Count("onPushStarted");
  const auto call = E2eClock::now();
  push_call_ = call;
  // The ledger first: a picture the camera delivers between the two
  // readings is offered and may be shed in the window.
  ledger_at_call_ = avcore::ReadPictureLedger();
  waiting_at_call_ = avcore::PicturesWaiting();
  const plat::CaptureVideoDataOutput::Stats camera = plat::CaptureVideoDataOutput::stats();
  camera_at_call_ = camera.delivered;
  discarded_at_call_ = camera.discarded;
  // Kept apart from `camera_at_call_` and `discarded_at_call_`, which PushAndStop sets back to -1
  // before the stop; the picture account stays open until the stop has finished and still needs
  // these values.
  offered_at_call_ = camera.delivered + camera.discarded;
  late_at_call_ = camera.discarded;
  account_open_ = true;
  microphone_at_call_ = MicrophoneSeconds();
  EXPECT_EQ(pusher_->startPushWithURL(url), 0);
  EXPECT_TRUE(recorder_->WaitFor("onPushStarted", seconds, before + 1))
      << "no onPushStarted in " << seconds << " s";
  MarkPushStarted();
  const DelegateCall started = recorder_->Nth("onPushStarted", before);
  EXPECT_EQ(started.status, 5);
  EXPECT_EQ(pusher_->getLiveStatus(), 5);
  EXPECT_LT(SecondsBetween(call, started.at), seconds);
  EXPECT_TRUE(pusher_->isPushing());
  // The time the callback arrived, not the time the wait noticed it, so the push length measured
  // from it holds no wake-up delay.
  return started.at;
}

// Searches from the start call, not from onPushStarted, because the first frames may be sent
// before that callback. The events come through the engine wrapper that CreatePusher installs
// under `log_engine_events_`. On a timeout the test fails but gets the current time, so its later
// arithmetic still has a value.
FirstFrameSent PusherE2eTest::WaitForFirstFrameSent(double seconds) {
  FirstFrameSent sent;
  const auto from = push_call_;
  const bool found = events_->WaitUntil(
      [&](const std::vector<EngineEvent>& events) {
        return std::any_of(events.begin(), events.end(), [&](const EngineEvent& e) {
          return e.id == kFirstFrameSentEvent && e.at >= from;
        });
      },
      seconds);
  EXPECT_TRUE(found) << "no first frame sent in " << seconds << " s";
  if (!found || !FirstFrameSentAfter(*events_, from, &sent)) sent.at = E2eClock::now();
  return sent;
}

double PusherE2eTest::PushAndStop(E2eClock::time_point started, double seconds) {
  // Sleeps to a fixed point, so work done since the start is part of the push: after 1 s of other
  // checks, a push of 3 s sleeps 2 s more.
  std::this_thread::sleep_until(started + std::chrono::duration_cast<E2eClock::duration>(
                                              std::chrono::duration<double>(seconds)));
  const int before = recorder_->Count("onPushStoped");
  const auto stop = E2eClock::now();
  pushed_ = PushSources{};
  // Without a start reading the differences would be meaningless, so `pushed_` keeps its defaults
  // and the checks can tell that nothing was counted.
  if (camera_at_start_ >= 0) {
    const plat::CaptureVideoDataOutput::Stats camera = plat::CaptureVideoDataOutput::stats();
    const double microphone = MicrophoneSeconds();
    pushed_.camera_pictures = camera.delivered - camera_at_start_;
    pushed_.camera_discarded = camera.discarded - discarded_at_start_;
    pushed_.microphone_seconds = microphone - microphone_at_start_;
    pushed_.camera_pictures_since_call = camera.delivered - camera_at_call_;
    pushed_.camera_discarded_since_call = camera.discarded - discarded_at_call_;
    pushed_.microphone_seconds_since_call = microphone - microphone_at_call_;
  }
  // The meter closes before the spinning threads end and before stopPush, so its window covers the
  // push and not the shutdown.
  StopPushMeter(&pushed_.run_wait, &pushed_.video_sent);
  StopSpinning();
  // Saved before the fields are cleared, since the start-up figures below are worked out from it.
  const int64_t offered_at_start =
      camera_at_start_ >= 0 ? camera_at_start_ + discarded_at_start_ : -1;
  const double microphone_at_start = microphone_at_start_;
  // Back to -1, so a later push without its own mark is not measured from this one, and
  // MarkPushStarted can tell that a call reading is lacking.
  camera_at_start_ = discarded_at_start_ = microphone_at_start_ = -1;
  camera_at_call_ = discarded_at_call_ = microphone_at_call_ = -1;
  if (FirstFrameSent sent; FirstFrameSentAfter(*events_, push_call_, &sent) && sent.at <= stop) {
    pushed_.first_sent_to_stop_s = SecondsBetween(sent.at, stop);
  }
  // The start-up: from the start noted to the first report after it (a
  // reconnect's publish has none of its own).
  for (const EngineEvent& e : events_->Events()) {
    if (e.id != kFirstFrameSentEvent || e.at < marked_at_ || e.at > stop || offered_at_start < 0) continue;
    // If 100 pictures were delivered and 5 discarded at the start, and the report carries 112,
    // then 7 fell into the start-up. The report may have read the camera just before the start
    // readings were taken, hence the floor of 0.
    pushed_.camera_pictures_to_first_sent = std::max<int64_t>(0, e.camera_pictures - offered_at_start);
    pushed_.microphone_seconds_to_first_sent = std::max(0.0, e.microphone_seconds - microphone_at_start);
    break;
  }
  EXPECT_EQ(pusher_->stopPush(), 0);
  EXPECT_TRUE(recorder_->WaitFor("onPushStoped", 5, before + 1)) << "no onPushStoped";
  EXPECT_EQ(recorder_->Nth("onPushStoped", before).status, 3);
  EXPECT_EQ(pusher_->getLiveStatus(), 3);
  if (account_open_) {
    // The camera before the ledger: a picture delivered between the two
    // readings is shed (or not) after the window.
    const plat::CaptureVideoDataOutput::Stats camera = plat::CaptureVideoDataOutput::stats();
    // This window is longer than that of `camera_pictures`: it opens at the start call and closes
    // after onPushStoped, when pictures under way have had time to be recorded or shed.
    pushed_.pictures.offered = camera.delivered + camera.discarded - offered_at_call_;
    pushed_.pictures.source_late = camera.discarded - late_at_call_;
    pushed_.pictures.waiting_at_end = avcore::PicturesWaiting();
    pushed_.pictures.ledger = avcore::ReadPictureLedger().Since(ledger_at_call_);
    pushed_.pictures.waiting_at_start = waiting_at_call_;
    pushed_.pictures.window = "from the start call to the end of the stop";
    account_open_ = false;
  }
  // Ends at the moment before stopPush, so the time the stop itself takes is left out.
  return SecondsBetween(started, stop);
}

// Compares the status seen as the engine event arrives with the one handed to the delegate: 4 then
// 5 at a start, 6 then 3 at a stop. `n` counts from 0, while the trace shows it from 1.
void PusherE2eTest::ExpectPushStatuses(int n) {
  constexpr uint32_t kPushStartedEvent = 0xF0030901;
  constexpr uint32_t kPushStoppedEvent = 0xF0030902;
  SCOPED_TRACE("push " + std::to_string(n + 1));
  EXPECT_EQ(statuses_->StatusBefore(kPushStartedEvent, n), 4);
  EXPECT_EQ(recorder_->Nth("onPushStarted", n).status, 5);
  EXPECT_EQ(statuses_->StatusBefore(kPushStoppedEvent, n), 6);
  EXPECT_EQ(recorder_->Nth("onPushStoped", n).status, 3);
}

// Does nothing without a pusher, so CreatePusher and TearDown can call it freely. The clock is
// read after the shutdown, which therefore counts toward the time limit.
void PusherE2eTest::DestroyPusher() {
  if (!pusher_) return;
  pusher_->stopPreview();
  pusher_->destory();
  pusher_.reset();
  push_time_s_ += SecondsBetween(pusher_created_, E2eClock::now());
}

// ---------------------------------------------------------------------------

std::vector<std::string> FlvRecordings(const std::string& dir, const std::string& stream) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // For stream "cam", "cam-1.flv" matches and "cam2-1.flv" does not, but "cam-b-1.flv" does,
      // so a stream name should not be another's beginning followed by a dash.
      if (name.rfind(stream + "-", 0) == 0 && name.size() > 4 &&
          name.compare(name.size() - 4, 4, ".flv") == 0)
        names.push_back(name);
    }
    closedir(d);
  }
  // readdir gives no fixed order. The sort is by text, so "cam-10.flv" comes before "cam-2.flv".
  std::sort(names.begin(), names.end());
  for (auto& name : names) name = dir + "/" + name;
  return names;
}

// Copies the first video track through ffmpeg's trace_headers filter, which prints each syntax
// element as a line, and gathers the bytes from that text. Nothing is decoded. The trace goes to
// stderr, hence the 2>&1. An empty result with `error` untouched means no such message was found.
std::vector<UserDataSei> TraceUserDataSei(const std::string& path, std::string* error) {
  int status = -1;
  const std::string out = avcore::testing::RunCommand(
      "ffmpeg -nostdin -hide_banner -i " + avcore::testing::ShellQuoted(path) +
          " -map 0:v:0 -c:v copy -bsf:v trace_headers -f null - 2>&1",
      &status);
  if (status != 0) {
    *error = "ffmpeg trace_headers failed: " + out.substr(0, 2000);
    return {};
  }
  // "[trace_headers @ 0x...] 168  user_data_payload_byte[0]  01111000 = 120"
  auto value = [](const std::string& line) {
    // Looks from the right, because the number stands at the end of the line; the sample line
    // gives 120.
    const size_t eq = line.rfind(" = ");
    return eq == std::string::npos ? -1 : atoi(line.c_str() + eq + 3);
  };
  std::vector<UserDataSei> seis;
  bool inside = false;
  size_t from = 0;
  while (from < out.size()) {
    size_t end = out.find('\n', from);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(from, end - from);
    from = end + 1;
    if (line.find("User Data Unregistered") != std::string::npos) {
      // A heading opens a new entry, and the byte lines that follow go to the last one opened.
      seis.emplace_back();
      inside = true;
    } else if (inside && line.find("uuid_iso_iec_11578[") != std::string::npos) {
      seis.back().uuid.push_back(static_cast<uint8_t>(value(line)));
    } else if (inside && line.find("user_data_payload_byte[") != std::string::npos) {
      seis.back().data.push_back(static_cast<uint8_t>(value(line)));
    } else {
      // A line of another kind closes the message, so payload bytes printed later under a
      // different heading are not added to it.
      inside = false;
    }
  }
  return seis;
}

// Compares dts and not pts, since pts may step back where frames are reordered. Equal stamps pass,
// the tracks are judged apart, and a track with fewer than two packets has nothing to compare. An
// empty string means the order holds.
std::string DecreasingTimeStamps(const ProbedRecording& p) {
  std::string out;
  for (const auto* s : {&p.video, &p.audio}) {
    for (size_t i = 1; i < s->packets.size(); ++i) {
      if (s->packets[i].dts < s->packets[i - 1].dts) {
        out += std::string(s == &p.video ? "video" : "audio") + " packet " + std::to_string(i) +
               ": dts " + std::to_string(s->packets[i].dts) + " after " +
               std::to_string(s->packets[i - 1].dts) + "; ";
      }
    }
  }
  return out;
}

namespace {

// What a push's recording is judged against (see ExpectVideoFramesOfCamera).
struct Offered {
  const char* what;
  double delivered;         // handed on from the push's start to the stop call
  double discarded;         // dropped by the source as late meanwhile
  double since_call;        // handed on from the start call to the stop call
  double per_second;        // frames the source gives in a second
  double in_flight;         // frames on their way at the start
  double share_under_asan;  // of `delivered`
  double at_least_under_tsan;
  double to_first_sent;     // offered before the first-frame report, -1 unknown
  double not_waited;        // share of the push its threads were not kept waiting
  std::string waited;       // how long they were, for the report
  // For video: judged by what it could have sent at its pace
  // (PicturesAtItsPace, -1 unknown), and how that was found.
  bool by_pace = false;
  double at_its_pace = -1;
  std::string pace;
};

}  // namespace

// Subtracts the start-up and the tolerated loss from what was offered, then scales by the share of
// time the threads were not kept waiting. The start-up is capped at kStartUpSeconds, so a slower
// one is not excused further; an unknown one gets the full allowance. For 100 offered, 10 in the
// start-up (under the cap) and a share of 0.9, the floor is 0.9 * (90 - 100 * kShareLost).
double FramesFloor(double offered, double to_first_sent, double per_second, double not_waited) {
  const double start_up = to_first_sent >= 0 ? std::min(to_first_sent, kStartUpSeconds * per_second)
                                             : kStartUpSeconds * per_second;
  return not_waited * (offered - start_up - kShareLost * offered);
}

// Estimates how many pictures the slowest thread on the road could have sent in the window. A
// thread that sent 150 in 4 s of running and 2 s of waiting could have sent 150 * 10 / 6 = 250 in
// 10 s. One that was runnable throughout gets just what it sent, so a starved push is excused and
// a mostly idle one is not. Returns -1 when no thread can be judged.
double PicturesAtItsPace(const std::vector<CarrierPace>& carriers, double window_s, double recorded,
                         double in_flight, std::string* text) {
  double slowest = -1;
  std::string slowest_text, each;
  for (const CarrierPace& c : carriers) {
    if (c.sent <= 0) continue;
    const double could_run = c.run_s + c.wait_s;
    char line[160];
    std::snprintf(line, sizeof line, "%s%s %.0f in %.3f s (ran %.3f s)", each.empty() ? "" : ", ", c.name.c_str(),
                  c.sent, could_run, c.run_s);
    each += line;
    // A thread that carried fewer is not on the road of every picture
    // recorded; one the kernel saw no time of has no pace to judge by.
    if (c.sent < recorded - in_flight) {
      // With 200 recorded and 12 in flight, a thread that sent fewer than 188 is named in the text
      // but does not set the pace.
      each += " off the road";
      continue;
    }
    if (could_run <= 0 || window_s <= 0) continue;
    const double pictures = c.sent * window_s / could_run;
    // The lowest figure wins, because a picture that passes several threads gets through no faster
    // than the slowest lets it.
    if (slowest < 0 || pictures < slowest) {
      slowest = pictures;
      std::snprintf(line, sizeof line, "%.1f at the pace of %s, which sent %.0f in the %.3f s it could run of %.3f s",
                    pictures, c.name.c_str(), c.sent, could_run, window_s);
      slowest_text = line;
    }
  }
  if (each.empty()) each = "none";
  *text = (slowest < 0 ? std::string("its pace unknown, nothing excused") : slowest_text) +
          " (threads that carried pictures: " + each + ")";
  return slowest;
}

// Joins two measurements by thread id: running and waiting times from the meter, pictures from the
// send counters. Threads that sent no video drop out. If the meter's figures are not known, the
// list stays empty and the result is -1.
double PicturesAtItsPace(const test_support::RunWait& run_wait, const std::map<pid_t, uint64_t>& video_sent,
                         double recorded, double in_flight, std::string* text) {
  std::vector<CarrierPace> carriers;
  if (run_wait.known) {
    for (const test_support::ThreadRunWait& t : run_wait.per_thread) {
      const auto sent = video_sent.find(t.tid);
      if (sent == video_sent.end()) continue;
      carriers.push_back({t.name, static_cast<double>(sent->second), t.run_s, t.wait_s});
    }
  }
  return PicturesAtItsPace(carriers, run_wait.window_s, recorded, in_flight, text);
}

double PicturesAtItsPace(const PushSources& sources, double recorded, double in_flight, std::string* text) {
  return PicturesAtItsPace(sources.run_wait, sources.video_sent, recorded, in_flight, text);
}

// Subtracts by thread: 40 before and 100 now give 60. A count that went down, say from 40 to 10,
// is taken as a new thread under the same id and gives 10. Threads that sent nothing since are
// left out of the map.
std::map<pid_t, uint64_t> VideoSentSince(const std::vector<avcore::ThreadVideoSends>& before) {
  std::map<pid_t, uint64_t> sent;
  for (const avcore::ThreadVideoSends& now : avcore::VideoSendsByThread()) {
    uint64_t from = 0;
    for (const avcore::ThreadVideoSends& then : before) {
      // A tid taken again by a new thread counts from nothing.
      if (then.tid == now.tid && then.sent <= now.sent) from = then.sent;
    }
    if (now.sent > from) sent[now.tid] = now.sent - from;
  }
  return sent;
}

// Takes the stricter of two floors: one lowered by the waiting share, one by the measured pace.
// The second passes 1 as its share, since the pace already allows for waiting and would otherwise
// excuse it twice. With an unknown pace the second floor rests on everything offered, so waiting
// excuses nothing.
double VideoFloor(double offered, double to_first_sent, double per_second, double not_waited,
                  double at_its_pace) {
  const double could_send = at_its_pace < 0 ? offered : std::min(offered, at_its_pace);
  return std::max(FramesFloor(offered, to_first_sent, per_second, not_waited),
                  FramesFloor(could_send, to_first_sent, per_second, 1));
}

namespace {

void ExpectShareOfOffered(int64_t recorded, const Offered& o) {
  // The upper bound uses pictures from the start call on, because frames taken before the started
  // callback may be recorded too. The max keeps an unread call figure from pulling it below what
  // was delivered.
  const double since_call = std::max(o.since_call, o.delivered);
  // Pictures the source dropped as late still count as offered, so dropping them does not lower
  // what is expected. A negative, unread count adds nothing.
  const double offered = o.delivered + std::max(o.discarded, 0.0);
  const double at_least = o.by_pace
                              ? VideoFloor(offered, o.to_first_sent, o.per_second, o.not_waited, o.at_its_pace)
                              : FramesFloor(offered, o.to_first_sent, o.per_second, o.not_waited);
  char trace[1024];
  snprintf(trace, sizeof trace,
           "%s: %lld frames recorded of %.1f offered (%.1f delivered, %.1f discarded as late, %.1f "
           "before the first frames were sent; %.1f delivered since the call); at least %.1f%s%s%s%s",
           o.what, static_cast<long long>(recorded), offered, o.delivered, o.discarded,
           o.to_first_sent, since_call, at_least, o.pace.empty() ? "" : ": could send ", o.pace.c_str(),
           o.waited.empty() ? "" : "; the push's threads ", o.waited.c_str());
  SCOPED_TRACE(trace);
  printf("%s\n", trace);
  ASSERT_GE(o.delivered, 0) << "not counted";
  // Instrumented builds run too slowly for the computed floor and get looser ones: a fixed figure
  // under ThreadSanitizer, a share of the delivered frames under the other sanitizers. The upper
  // bound after this holds in every build.
  if (kThreadSanitizerBuild) {
    EXPECT_GT(recorded, o.at_least_under_tsan);
  } else if (kSanitizerBuild) {
    EXPECT_GE(recorded, o.delivered * o.share_under_asan);
  } else {
    EXPECT_GE(recorded, at_least);
  }
  EXPECT_LE(recorded, since_call + o.in_flight);
}

}  // namespace

// What remains once each known fate is taken off: 250 offered and 2 added, less 240 recorded, 5
// shed and 3 late, leaves 4. A negative result means more came out than went in.
int64_t UnexplainedPictures(int64_t recorded, const PictureAccount& a) {
  return a.offered + a.ledger.Added() - recorded - a.ledger.Shed() - a.source_late;
}

std::string PictureAccountText(int64_t recorded, const PictureAccount& a, int64_t in_hand) {
  if (a.offered < 0) return "not accounted: the window was not read";
  std::string shed = a.ledger.Text();
  if (a.source_late > 0) {
    shed = "camera/late " + std::to_string(a.source_late) + (shed == "none" ? "" : ", " + shed);
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "%lld recorded of %lld offered and %lld added, %lld shed for a cause, %lld left unexplained "
                "(between stages: %lld waiting at the start, %lld at the end, %lld in hand)",
                static_cast<long long>(recorded), static_cast<long long>(a.offered),
                static_cast<long long>(a.ledger.Added()),
                static_cast<long long>(a.ledger.Shed() + a.source_late),
                static_cast<long long>(UnexplainedPictures(recorded, a)), static_cast<long long>(a.waiting_at_start),
                static_cast<long long>(a.waiting_at_end), static_cast<long long>(in_hand));
  return std::string(line) + "; shed: " + shed + (a.window.empty() ? "" : "; " + a.window);
}

// Pictures between stages as the window closes may be left over, and those between stages as it
// opens may turn up in excess; beyond that it is a failure. With 4 left over, 1 waiting at the end
// and 2 in hand, 4 > 3 fails. Negative waiting counts are taken as 0, and a window that was not
// read gives no failure.
std::string PictureAccountFailure(int64_t recorded, const PictureAccount& a, int64_t in_hand) {
  if (a.offered < 0) return "";
  const int64_t left = UnexplainedPictures(recorded, a);
  const int64_t at_end = std::max<int64_t>(a.waiting_at_end, 0) + in_hand;
  const int64_t at_start = std::max<int64_t>(a.waiting_at_start, 0) + in_hand;
  if (left > at_end) {
    return std::to_string(left) + " pictures lost without a cause (" + std::to_string(at_end) +
           " were between stages as the window closed)";
  }
  if (-left > at_start) {
    return std::to_string(-left) + " more pictures recorded and shed than offered and added (" +
           std::to_string(at_start) + " were between stages as the window opened)";
  }
  return "";
}

void ExpectEveryPictureAccountedFor(int64_t recorded, const PictureAccount& a, int64_t in_hand,
                                    const char* what) {
  const std::string text = PictureAccountText(recorded, a, in_hand);
  // Printed on success too, so the log of a passing run shows how near it was to the limit.
  printf("%s pictures: %s\n", what, text.c_str());
  EXPECT_EQ(PictureAccountFailure(recorded, a, in_hand), "") << what << " pictures: " << text;
}

namespace {
// Under ThreadSanitizer the push records from its first sent frames on:
// audio waits for the first key frame, which the slow video road makes late.
double TsanSpan(const PushSources& sources, double t) {
  return sources.first_sent_to_stop_s >= 0 ? sources.first_sent_to_stop_s : t;
}
}  // namespace

// Two separate judgements: the floor asks whether enough was recorded, the account whether each
// missing picture has a cause. A push may pass one and fail the other.
void ExpectVideoFramesOfCamera(int64_t recorded, const PushSources& sources, double t) {
  ExpectVideoFloorOfCamera(recorded, sources, t);
  ExpectEveryPictureAccountedFor(recorded, sources.pictures, kCameraPicturesInHand);
}

void ExpectVideoFloorOfCamera(int64_t recorded, const PushSources& sources, double t) {
  // The camera runs at 20 or 25 pictures a second; a second's worth is what
  // it offered in one second of this push.
  const double offered = static_cast<double>(sources.camera_pictures) +
                         static_cast<double>(std::max<int64_t>(sources.camera_discarded, 0));
  constexpr double kInFlight = 12;
  // The pace starts as unknown and is filled in below, since finding it needs the recorded count.
  // Under ThreadSanitizer the floor is the span in seconds, which asks for more than one picture a
  // second; under the other sanitizers it is half of the delivered pictures.
  Offered o{"video", static_cast<double>(sources.camera_pictures),
            static_cast<double>(sources.camera_discarded),
            static_cast<double>(sources.camera_pictures_since_call),
            t > 0 ? offered / t : 0, kInFlight, 0.5, TsanSpan(sources, t),
            static_cast<double>(sources.camera_pictures_to_first_sent),
            sources.run_wait.share(), sources.run_wait.Text(), true, -1, ""};
  o.at_its_pace = PicturesAtItsPace(sources, static_cast<double>(recorded), kInFlight, &o.pace);
  ExpectShareOfOffered(recorded, o);
}

void ExpectAudioFramesOfMicrophone(int64_t recorded, const PushSources& sources, int sample_rate,
                                   double t) {
  // An AAC frame holds 1024 samples, so 48000 Hz gives 46.875 frames a second and 10 s of
  // microphone sound about 469 frames. Half a second's worth may be in flight, and waiting threads
  // excuse nothing here: the share is fixed at 1.
  const double per_second = sample_rate / 1024.0;
  ExpectShareOfOffered(
      recorded,
      Offered{"audio", sources.microphone_seconds < 0 ? -1 : sources.microphone_seconds * per_second, 0,
              sources.microphone_seconds_since_call * per_second, per_second, per_second / 2, 2.0 / 3,
              per_second * TsanSpan(sources, t) / 2,
              sources.microphone_seconds_to_first_sent < 0
                  ? -1
                  : sources.microphone_seconds_to_first_sent * per_second,
              1, "", false, -1, ""});
}

// A pause widens the video bound by its own length, so one from 2000 to 5000 ms allows 3000 ms
// more; the audio bound stays, as sound is expected to go on.
void ExpectNoStall(const ProbedRecording& p, const avcore::testing::VideoPause* pause) {
  constexpr int64_t kBound = avcore::testing::kWidestGapMs;
  const int64_t video = avcore::testing::WidestGapMs(p.video);
  const int64_t audio = avcore::testing::WidestGapMs(p.audio);
  const int64_t video_end = p.video.packets.empty() ? 0 : p.video.packets.back().pts;
  const int64_t audio_end = p.audio.packets.empty() ? 0 : p.audio.packets.back().pts;
  printf("widest gaps: video %lld ms (bound %lld%s), audio %lld ms (bound %lld); last video at %lld ms, "
         "last audio at %lld ms\n",
         static_cast<long long>(video),
         static_cast<long long>(pause ? pause->to_ms - pause->from_ms + kBound : kBound),
         pause ? " across the pause" : "", static_cast<long long>(audio), static_cast<long long>(kBound),
         static_cast<long long>(video_end), static_cast<long long>(audio_end));
  // The gaps are printed but not judged in instrumented builds, whose slowness alone can open
  // them.
  if (kSanitizerBuild || kThreadSanitizerBuild) return;
  EXPECT_EQ(avcore::testing::CheckWidestGaps(p, kBound, kBound, pause), "") << p.path;
}

void ExpectSoundThroughout(const ProbedRecording& p,
                           const std::vector<avcore::testing::QuietSpan>& quiet) {
  // Filled in by the check along with the failures, so the measured level can be printed even when
  // nothing failed.
  avcore::testing::SoundWindow quietest;
  const std::string failures =
      avcore::testing::CheckSoundThroughout(p, quiet, avcore::testing::kQuietestWindowDbfs,
                                            avcore::testing::kSoundWindowMs, &quietest);
  printf("quietest %lld ms of sound: %.1f dBFS from %lld ms (bound %.0f, %d windows judged, %zu "
         "quiet spans)\n",
         static_cast<long long>(avcore::testing::kSoundWindowMs), quietest.dbfs,
         static_cast<long long>(quietest.from_ms), avcore::testing::kQuietestWindowDbfs,
         quietest.judged, quiet.size());
  if (kSanitizerBuild || kThreadSanitizerBuild) return;
  EXPECT_EQ(failures, "") << p.path;
}

// Outside ThreadSanitizer the file must last as long as the push, within 1 s. Under it the span is
// measured from the packets instead, or held loosely if there is no first-frame report or no
// audio.
void ExpectDurationOfPush(const ProbedRecording& p, double t, const PushSources& sources) {
  if (!kThreadSanitizerBuild) {
    EXPECT_NEAR(p.duration_s, t, 1.0);
    return;
  }
  if (sources.first_sent_to_stop_s < 0 || p.audio.packets.empty()) {
    // No first-frame report: only a loose hold on the span.
    EXPECT_GE(p.duration_s, t - 1.0);
    EXPECT_LE(p.duration_s, t + 5.0);
    return;
  }
  // Instrumented, media flow only once the first key frame is sent, seconds
  // into the push, and the video may run seconds behind on pictures taken
  // before the push (the file's duration then follows them): from its first
  // audio frame to its last packet the recording spans the time from the
  // first frames sent to the stop.
  int64_t last_ms = 0;
  // Searches all packets of both tracks for the largest pts, since with reordered frames the last
  // packet need not carry it.
  for (const auto* s : {&p.video, &p.audio})
    for (const auto& packet : s->packets) last_ms = std::max(last_ms, packet.pts);
  const int64_t first_audio_ms = p.audio.packets.front().pts;
  SCOPED_TRACE("first frames sent " + std::to_string(sources.first_sent_to_stop_s) +
               " s before the stop; audio from " + std::to_string(first_audio_ms) +
               " ms, last packet at " + std::to_string(last_ms) + " ms");
  // Audio from 2500 ms and a last packet at 9500 ms make 7.0 s, which passes against 7.4 s from
  // the first sent frames to the stop.
  EXPECT_NEAR((last_ms - first_audio_ms) / 1000.0, sources.first_sent_to_stop_s, 1.0);
}

// `t` and `sources` must come from the same push as the file: the frame bounds and the duration
// are computed from them. Apart from the early return, a failed check does not stop the others,
// and the figures come back either way.
RecordingFigures CheckPushRecording(const std::string& path, double t, int width, int height,
                                    const PushSources& sources) {
  SCOPED_TRACE("recording " + path + ", push time " + std::to_string(t) + " s");
  RecordingFigures f;
  const ProbedRecording p = ProbeRecording(path);
  EXPECT_EQ(p.error, "");
  // With a file that could not be probed the other checks would just repeat the failure, so the
  // default figures are returned.
  if (!p.error.empty()) return f;
  f.video_frames = p.video.frames;
  f.audio_frames = p.audio.frames;
  f.duration_s = p.duration_s;
  EXPECT_EQ(p.video.count, 1);
  EXPECT_EQ(p.video.codec, "h264");
  EXPECT_EQ(p.video.width, width);
  EXPECT_EQ(p.video.height, height);
  ExpectVideoFramesOfCamera(p.video.frames, sources, t);
  EXPECT_EQ(p.audio.count, 1);
  EXPECT_EQ(p.audio.codec, "aac");
  EXPECT_GT(p.audio.frames, 0);
  ExpectDurationOfPush(p, t, sources);
  EXPECT_EQ(DecreasingTimeStamps(p), "");
  ExpectNoStall(p);
  ExpectSoundThroughout(p);
  EXPECT_EQ(CheckDecoding(p), "");
  printf("t %.3f s: video %s %dx%d %lld frames of %lld camera pictures (%.1f fps), audio %s %d Hz "
         "%d ch %lld frames, duration %.3f s\n",
         t, p.video.codec.c_str(), p.video.width, p.video.height,
         static_cast<long long>(p.video.frames), static_cast<long long>(sources.camera_pictures),
         t > 0 ? p.video.frames / t : 0.0,
         p.audio.codec.c_str(), p.audio.sample_rate, p.audio.channels,
         static_cast<long long>(p.audio.frames), p.duration_s);
  return f;
}

}  // namespace api_testing
