/*
 * Watches an audio device module for recording and playout errors, asks for resets, and turns
 * device events into messages for a listener. Error handlers meet in ProcessError, which either
 * posts a reset to the control thread, where OnMessage carries it out, or reports the error as an
 * event. Events go through onAudioDeviceEventReported, which sends an ordinary message and, on
 * failure, an error message as well. The listener, module pointer and reset counters are atomics,
 * while lock_ guards starting, closing and error handling. A module must be attached with
 * startMonitor before errors are processed.
 */
#include "audio/device/audio_device_monitor.h"

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/property_database.h"
#include "foundation/rtc_base/thread.h"
#include "audio/device/audio_device_module.h"

namespace webrtc {

// Uses this, so it works only inside member functions. The name is passed in by hand so that
// shared code such as ProcessError can log under the recording or playout name. The stream is left
// open for the caller to append to.
#define MONITOR_LOG(func) \
  RTC_LOG(LS_INFO) << "<A> [" << static_cast<const void*>(this) << "] [Func:" << (func) << "] "

AudioDeviceMonitor::AudioDeviceMonitor(rtc::Thread* control_thread)
    : control_thread_(control_thread) {}

AudioDeviceMonitor::~AudioDeviceMonitor() {
  // Cleared first so that events arriving during the rest of the teardown find no listener and are
  // dropped.
  listener_ = nullptr;
  closeMonitor();
  disconnect_all();
}

// The detector's signals hold their own lock for a whole emission, and the
// handlers take lock_: connecting and disconnecting happen outside lock_,
// serialised by connect_lock_, which no handler takes.
void AudioDeviceMonitor::startMonitor(AudioDeviceModule* adm) {
  MONITOR_LOG("startMonitor") << "startMonitor, adm: " << static_cast<const void*>(adm);
  std::lock_guard<std::mutex> connecting(connect_lock_);
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A null module or a second start without a closeMonitor in between is ignored; the first
    // module stays attached.
    if (adm_ != nullptr || adm == nullptr) return;
    adm_ = adm;
    pending_errors_ = 0;
  }
  MONITOR_LOG("startMonitor") << "ConnectAudioDeviceAnomalySlot, adm: "
                              << static_cast<const void*>(adm);
  // adm_ is already set here, so an error signalled as soon as the slot is connected passes the
  // null check in ProcessError.
  adm->ConnectAudioDeviceAnomalySlot(this);
}

void AudioDeviceMonitor::closeMonitor() {
  MONITOR_LOG("closeMonitor") << "closeMonitor, adm: " << static_cast<const void*>(adm_.load());
  std::lock_guard<std::mutex> connecting(connect_lock_);
  AudioDeviceModule* adm = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Clearing adm_ before disconnecting makes handlers that fire in between return early. The
    // exchange also makes a repeated close a no-op, since the second caller gets null.
    adm = adm_.exchange(nullptr);
  }
  if (adm == nullptr) return;
  MONITOR_LOG("closeMonitor") << "DisconnectAudioDeviceAnomalySlot, begin: ";
  adm->DisconnectAudioDeviceAnomalySlot(this);
  MONITOR_LOG("closeMonitor") << "DisconnectAudioDeviceAnomalySlot, end: ";
}

namespace {

rtc::PropertyDatabase* Db() { return rtc::PropertyDatabase::Instance(); }

// Message ids posted by ProcessError and matched in OnMessage; the two must stay distinct.
constexpr uint32_t kResetRecordingMessage = 1;
constexpr uint32_t kResetPlayoutMessage = 2;

// (code, direction) per event type; code 0: no message.
struct MessageRow {
  uint32_t code;
  uint32_t direction;
};
// Indexed by event type, so the order matters. Types 2 and 9 both give code 1 but differ in
// direction, 1 and 2. Types 19 and 20 return from ReportMessage before the lookup, so their rows
// just fill the table.
constexpr MessageRow kMessageRows[21] = {
    {7, 1}, {0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {8, 1}, {9, 1}, {0, 0}, {1, 2}, {2, 2},
    {3, 2}, {4, 2}, {8, 2}, {9, 2}, {5, 1}, {5, 2}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
};
// Error kind per event type; -1: no error message.
constexpr int kErrorKinds[21] = {0, 1, 2, 2, -1, -1, 0, 0, 4, 5, 5, -1, -1, 0, 0, 0, 0, 3, 6, 0, 0};

}  // namespace

void AudioDeviceMonitor::onRecordErrorReported(int code) {
  MONITOR_LOG("onRecordErrorReported")
      << "onRecordErrorReported... error: " << code
      << ", EnableResetAudioDevice_: " << EnableResetAudioDevice_
      << ", AudioDeviceErrorMaxResetCount_: " << AudioDeviceErrorMaxResetCount_
      << ", reset count: " << record_reset_count_.load();
  ProcessRecordError_iOS(code);
}

void AudioDeviceMonitor::onPlayoutErrorReported(int code) {
  MONITOR_LOG("onPlayoutErrorReported")
      << "onPlayoutErrorReported... error: " << code
      << ", EnableResetAudioDevice_: " << EnableResetAudioDevice_
      << ", AudioDeviceErrorMaxResetCount_: " << AudioDeviceErrorMaxResetCount_
      << ", reset count: " << playout_reset_count_.load();
  ProcessPlayoutError_iOS(code);
}

void AudioDeviceMonitor::ProcessRecordError_iOS(int code) { ProcessError(code, true); }

void AudioDeviceMonitor::ProcessPlayoutError_iOS(int code) { ProcessError(code, false); }

// Shared path for both directions. Code 0 with resets enabled may post a reset; any other code, or
// a used-up reset budget, is stored and reported. With a maximum of 3 and no interruption, three
// code 0 errors count as resets and the fourth falls through to the report.
void AudioDeviceMonitor::ProcessError(int code, bool recording) {
  std::unique_lock<std::mutex> lock(lock_);
  if (adm_.load() == nullptr) return;
  const bool interrupted = Db()->GetBool(true, "mic.bInterrupt", false);
  const bool background = Db()->GetBool(true, "app.bBackground", false);
  std::atomic<uint32_t>& resets = recording ? record_reset_count_ : playout_reset_count_;
  if (code == 0 && EnableResetAudioDevice_) {
    bool reset = false;
    // Interrupted while in the background: neither a reset nor a report is made.
    if (interrupted && background) return;
    // A reset during an interruption does not use up the budget.
    if (interrupted) {
      reset = true;
    } else if (resets < AudioDeviceErrorMaxResetCount_) {
      ++resets;
      reset = true;
    }
    interrupted_ = interrupted;
    const char* key = recording ? "mic.iErrorCode" : "speaker.iErrorCode";
    if (Db()->GetInt(true, key, 0) == 6) {
      if (recording) {
        MONITOR_LOG("ProcessRecordError_iOS") << "No Need Reset Record, BackgroundStart";
      } else {
        MONITOR_LOG("ProcessPlayoutError_iOS") << "No Need Reset Playout, BackgroundStart";
      }
      return;
    }
    if (reset) {
      // Released before posting so that lock_ is not held while calling into the thread's queue.
      lock.unlock();
      if (recording) {
        control_thread_->Post(RTC_FROM_HERE_WITH_FUNCTION("ProcessRecordError_iOS"), this,
                              kResetRecordingMessage);
      } else {
        control_thread_->Post(RTC_FROM_HERE_WITH_FUNCTION("ProcessPlayoutError_iOS"), this,
                              kResetPlayoutMessage);
      }
      return;
    }
  }
  if (recording) {
    // Stored before the report below, because ReportErrorMessage reads it back as the error code
    // for type 17; playout does the same with type 18.
    last_record_error_ = code;
    pending_errors_ |= 1u;
  } else {
    last_playout_error_ = code;
    pending_errors_ |= 2u;
  }
  const bool report = !interrupted_;
  // The report calls out to the listener. std::mutex is not recursive, so a listener that called
  // closeMonitor from its callback would block if lock_ were still held.
  lock.unlock();
  // Types 17 and 18 have code 0 in the message table, so no ordinary message goes out. The result
  // of -1 is what triggers the error message, with kind 3 for recording and 6 for playout.
  if (report) onAudioDeviceEventReported(recording ? 17 : 18, -1, 0);
}

// Runs f directly when there is no control thread or the caller is already on it; otherwise hands
// it over and waits. Because Invoke blocks until f has finished, the callers' lambdas may use this
// and local values.
template <typename F>
void AudioDeviceMonitor::RunOnControlThread(F&& f) {
  if (control_thread_ == nullptr || control_thread_->IsCurrent()) {
    f();
  } else {
    control_thread_->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("ReportMessage"), f);
  }
}

void AudioDeviceMonitor::OnMessage(rtc::Message* msg) {
  // Read at delivery, not when the message was posted, so a reset still queued after closeMonitor
  // has cleared adm_ does nothing.
  AudioDeviceModule* adm = adm_.load();
  if (msg == nullptr || adm == nullptr || control_thread_ == nullptr) return;
  if (msg->msg_id == kResetRecordingMessage) {
    MONITOR_LOG("OnMessage") << "OnMessage, ResetRecording begin...";
    RunOnControlThread([adm] { adm->ResetRecording(); });
    if (AudioDeviceListenerInterface* l = listener_.load()) l->OnAudioDeviceResetEvent();
    MONITOR_LOG("OnMessage") << "OnMessage, ResetRecording end...";
  } else if (msg->msg_id == kResetPlayoutMessage) {
    MONITOR_LOG("OnMessage") << "OnMessage, ResetPlayout begin...";
    RunOnControlThread([adm] { adm->ResetPlayout(); });
    if (AudioDeviceListenerInterface* l = listener_.load()) l->OnAudioDeviceResetEvent();
    MONITOR_LOG("OnMessage") << "OnMessage, ResetPlayout end...";
  } else {
    MONITOR_LOG("OnMessage") << "OnMessage, code:" << msg->msg_id;
  }
}

// Fills in the fields common to ordinary and error messages from the property database. Each call
// reads afresh, so the two messages for one event can differ if a port changes in between.
AudioDeviceEventMessage AudioDeviceMonitor::BaseMessage() const {
  AudioDeviceEventMessage m;
  m.audio_layer = Db()->GetInt(true, "adm.iLayer", 0);
  m.mic_port_type = Db()->GetInt(true, "mic.iPortType", 0);
  m.speaker_port_type = Db()->GetInt(true, "speaker.iPortType", 0);
  m.mic_port_name = Db()->GetString(true, "mic.sPortName", "");
  m.speaker_port_name = Db()->GetString(true, "speaker.sPortName", "");
  return m;
}

// A failed event can yield two messages. Type 2 with result -1 first sends code 1, direction 1,
// result -1, then an error message with code 6 and result 2, both reading mic.iErrorCode. A type
// whose error kind is -1, such as 4, sends just the first.
void AudioDeviceMonitor::onAudioDeviceEventReported(int type, int result, int64_t cost_ms) {
  AudioDeviceListenerInterface* listener = listener_.load();
  if (listener == nullptr) return;
  int32_t error_code = 0;
  if (result < 0 && (type == 9 || type == 10 || type == 2 || type == 3)) {
    const char* key = (type == 9 || type == 10) ? "speaker.iErrorCode" : "mic.iErrorCode";
    error_code = Db()->GetInt(true, key, 0);
    // The listener hears of the interruption before it gets the failure message itself.
    if (error_code == 5 || error_code == 6) listener->OnAudioDeviceInterruptedEvent(true);
  }
  AudioDeviceEventMessage message = BaseMessage();
  // Code and direction are placeholders; ReportMessage overwrites them from the table before
  // sending.
  message.code = 1;
  message.direction = 1;
  message.result = result;
  message.time_cost = cost_ms;
  message.error_code = error_code;
  ReportMessage(type, &message);
  if (result < 0) {
    AudioDeviceEventMessage error = BaseMessage();
    error.code = 6;
    error.direction = 1;
    error.result = 0;
    error.error_code = 0;
    ReportErrorMessage(type, &error);
  }
}

void AudioDeviceMonitor::ReportMessage(int type, AudioDeviceEventMessage* message) {
  if (type < 0 || type > 20) return;
  AudioDeviceListenerInterface* listener = listener_.load();
  if (listener == nullptr) return;
  // Type 19 marks the start of an interruption: both reset budgets start over, and interrupted_
  // holds back ProcessError's reports until it is cleared.
  if (type == 19) {
    record_reset_count_ = 0;
    playout_reset_count_ = 0;
    interrupted_ = true;
    listener->OnAudioDeviceInterruptedEvent(true);
    return;
  }
  if (type == 20) {
    interrupted_ = false;
    AudioDeviceModule* adm = adm_.load();
    if (adm == nullptr) return;
    if (!record_initialized_) {
      MONITOR_LOG("ReportMessage") << "should restart rec after interruption end";
      RunOnControlThread([this, adm] {
        adm->StopRecording();
        // A failed init leaves the flag false, so the next type 20 event tries the restart again.
        if (adm->InitRecording() != 0) return;
        record_initialized_ = true;
        adm->StartRecording();
      });
      listener->OnAudioDeviceInterruptedEvent(false);
    }
    if (!playout_initialized_) {
      MONITOR_LOG("ReportMessage") << "should restart play after interruption end";
      RunOnControlThread([this, adm] {
        adm->StopPlayout();
        if (adm->InitPlayout() != 0) return;
        playout_initialized_ = true;
        adm->StartPlayout();
      });
    }
    return;
  }
  const MessageRow row = kMessageRows[type];
  // Types 2 and 9 keep the initialised flags up to date: result 0 sets the flag, anything else
  // clears it. A cleared flag is what makes type 20 restart that direction.
  if (type == 2) record_initialized_ = message->result == 0;
  if (type == 9) playout_initialized_ = message->result == 0;
  if (row.code == 0) return;
  message->code = row.code;
  message->direction = row.direction;
  AudioDeviceModule* adm = adm_.load();
  if (type == 3 && adm) {
    uint32_t rate = 0;
    adm->RecordingSampleRate(&rate);
    message->recording_sample_rate = rate;
  }
  if (type == 10 && adm) {
    uint32_t rate = 0;
    adm->PlayoutSampleRate(&rate);
    message->playout_sample_rate = rate;
  }
  // The message lives on the stack of onAudioDeviceEventReported, so a listener that needs it
  // after the callback must copy it.
  listener->OnCollectAudioDeviceEvent(message);
}

void AudioDeviceMonitor::ReportErrorMessage(int type, AudioDeviceEventMessage* message) {
  AudioDeviceListenerInterface* listener = listener_.load();
  if (listener == nullptr) return;
  // Unlike ReportMessage, which drops types outside 0 to 20, this gives them kind 0 and still
  // sends the message.
  const int kind = (type >= 0 && type <= 20) ? kErrorKinds[type] : 0;
  if (kind < 0) return;
  // The kind takes the place of the result. For type 9 the result becomes 5 and the code comes
  // from speaker.iErrorCode; kinds 0, 1 and 4 keep the error code of 0 set by the caller.
  message->result = kind;
  switch (kind) {
    case 2:
      message->error_code = Db()->GetInt(true, "mic.iErrorCode", 0);
      break;
    case 3:
      message->error_code = last_record_error_;
      break;
    case 5:
      message->error_code = Db()->GetInt(true, "speaker.iErrorCode", 0);
      break;
    case 6:
      message->error_code = last_playout_error_;
      break;
    default:
      break;
  }
  listener->OnCollectAudioDeviceEvent(message);
}

#undef MONITOR_LOG

}  // namespace webrtc
