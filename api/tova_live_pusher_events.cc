// The engine's events: texts, error records, statuses, delegate calls, log
// and debug lines and reports; and the reconnect-success countdown.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "api/diagnostics_services.h"
#include "api/pusher_for_call.h"
#include "api/tova_live_pusher.h"
#include "foundation/json/json.h"
#include "foundation/rtc_base/logging.h"
#include "platform/dispatch/dispatch.h"

// Turns numeric engine events into status changes, delegate calls, log and debug lines, and
// reports. NativeLivePusherEventCallback is the entry: it resolves the context to a live pusher
// and passes the event to handleEngineEvent, while dispatchEvent decides what a given code means.
// Codes with a case of their own are finished there and return; the rest meet a general rule that
// sorts them by number range into system errors, SDK errors or nothing. Two pieces of state link
// separate events: _startPushReportResult keeps later events from repeating the start result, and
// _needSendReconnectStart, together with the countdown timer, holds back reconnect notices for a
// short while after a reconnect succeeds.
#define EVENT_LOG(...) LogPrintf(rtc::LS_DEBUG, "TovaLivePusher", __FILE__, __LINE__, __VA_ARGS__)

namespace api {

// Maps a code to a fixed text. The results are string literals, so they stay valid for the whole
// run and must not be freed. A code with no entry, which includes live events such as 0xF0030901,
// gets the default text.
const char* PusherEventText(uint32_t code) {
  // This range is answered before the switch, so its codes do not fall through to the "unknown
  // system error" default.
  if (code >= 0x10004001u && code <= 0x10004005u) return "";
  switch (code) {
    case 0x00000000: return "return succeed";
    case 0x10000000: return "framework start tag";
    case 0x10000001: return "thread exit";
    case 0x10000002: return "dispatch msg failed";
    case 0x10000003: return "the msg is synchronize msg";
    case 0x10000004: return "the service is already exist";
    case 0x10001000: return "muxer start tag";
    case 0x10002000: return "decoder start tag";
    case 0x10003000: return "video encoder start tag";
    case 0x10003001: return "video encoder queue empty warning";
    case 0x10003002: return "video encoder queue full warning";
    case 0x10003003: return "create video encoder plugin failed";
    case 0x10003004: return "there is no match video encoder";
    case 0x10003005: return "video encoder do not work";
    case 0x10003006: return "video encoder interrupt";
    case 0x10003100: return "android api level too low in video encoder";
    case 0x10003101: return "the state of video encoder is not correct";
    case 0x10003102: return "input error in video encoder";
    case 0x10003103: return "there is no available buffer in video encoder, please try again";
    case 0x10003203: return "audio encoder init failed";
    case 0x10003204: return "the state of audio encoder is not correct";
    case 0x10003205: return "audio encoder input error";
    case 0x10003206: return "audio encoder interrupt";
    case 0x10003207: return "audio encoder do not work";
    case 0x10003208: return "there is no match audio encoder";
    case 0x10004000: return "video render start tag";
    case 0x10005000: return "live pusher capture start tag";
    case 0x10005001: return "capture invalid state.";
    case 0x10005002: return "capture init faled.";
    case 0x10005003: return "capture camera open failed.";
    case 0x10005004: return "capture mic open failed.";
    case 0x10005005: return "capture audio start fail.";
    case 0x10005006: return "capture video start fail.";
    case 0x10005007: return "capture screen start fail.";
    case 0x10005008: return "playout mic open failed.";
    case 0x10005009: return "playout invalid state.";
    case 0x10005500: return "capture event start";
    case 0x10005501: return "capture open camera suc";
    case 0x10005502: return "capture open mic suc";
    case 0x10005503: return "capture close camera suc";
    case 0x10006000: return "failed to create output file";
    case 0x10006001: return " failed to create Audio output context";
    case 0x10006003: return "failed to create Video output context";
    case 0x10006004: return "failed to parse input packet";
    case 0x10007000: return " file have got the eof";
    case 0x10007001: return "failed to open the input file";
    case 0x20000000: return "player start tag";
    case 0x30000000: return "live start tag";
    case 0x40000000: return "svideo start tag";
    case 0x30010000: return "live pusher system start tag";
    case 0x30010200: return "live pusher native live push tag";
    case 0x30010300: return "live pusher service start tag";
    case 0x30010400: return "capture service start tag";
    case 0x30010501: return "bgm file open failed.";
    case 0x30010502: return "bgm file load time out.";
    case 0x30010900: return "rtmp service start tag";
    case 0x30010901: return "rtmp service oom.";
    case 0x30020000: return "live pusher sdk start tag";
    case 0x30020200: return "live pusher sdk native live push start tag";
    case 0x30020300: return "live pusher start tag";
    case 0x30020301: return "live pusher network too poor.";
    case 0x30020302: return "live pusher bitrate_control fail.";
    case 0x30020303: return "live pusher low performance.";
    case 0x30020900: return "live pusher push start tag";
    case 0x30020901: return "push invalid state.";
    case 0x30020902: return "push setup url.";
    case 0x30020903: return "push connect error.";
    case 0x30020904: return "push connect stream.";
    case 0x30020905: return "push invalid url.";
    case 0x30020906: return "push reconnect fail.";
    case 0x30020907: return "send data timeout.";
    case 0x30020908: return "start push timeout";
    case 0x30030000: return "live pusher network start tag";
    case 0x30030900: return "network rtmp start.";
    case 0xF0010000: return "framework event start tag";
    case 0xF0020000: return "player event start tag";
    case 0xF0030000: return "live event start tag";
    case 0xF0040000: return "svideo event start tag";
    case 0xF0F00000: return "reserive start tag";
    default: return "unknown system error";
  }
}

// Builds the record that delegates and error reports share. dispatchEvent calls it for every
// event, not just failures, so it has to accept any code.
TovaLivePushError PusherEventError(uint32_t code) {
  TovaLivePushError error;
  // Going through int32_t first sign-extends the code. 0x10005001 stays positive as 268455937, but
  // 0xF0030901 becomes -268236543, so codes with the top bit set must not be compared with
  // errorCode as unsigned values.
  error.errorCode = static_cast<int64_t>(static_cast<int32_t>(code));
  error.errorDescription = PusherEventText(code);
  return error;
}

void NativeLivePusherEventCallback(int event_id, avcore::LivePusherCallbackData& data,
                                   void* context) {
  // The crash record hands over its text; it is freed here in every case.
  std::unique_ptr<char[]> crash_text;
  // For this one event, data.value is a pointer to a char array made with new[], not a number. The
  // unique_ptr takes ownership before the pusher is looked up, so the text is released even when
  // no pusher is found. data.value keeps the raw pointer, so whoever needs the text later must
  // copy it before this callback returns.
  if (static_cast<uint32_t>(event_id) == 0xF003090Cu && data.value != 0) {
    crash_text.reset(reinterpret_cast<char*>(static_cast<uintptr_t>(data.value)));
  }
  // A last reference dropped meanwhile is torn down on the global queue.
  PusherForCall self(context);
  if (!self.get()) return;  // none, or being destroyed
  self.get()->handleEngineEvent(event_id, data);
}

}  // namespace api

namespace {

// Well-formed UTF-8 without overlong forms, surrogates or values past U+10FFFF.
bool IsValidUtf8(const std::string& s) {
  // Walks one character at a time: the lead byte gives the number of continuation bytes and the
  // first bits of the code point, and the loop adds six bits per continuation byte. An empty
  // string passes, which is why the caller tests for emptiness separately.
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      // Reached by a stray continuation byte (0x80 to 0xBF) and by lead bytes from 0xF8 up, none
      // of which can begin a character.
      return false;
    }
    // Rejects a character cut off by the end of the string, and keeps the loop below inside the
    // buffer. A lone C3 has i = 0, extra = 1, n = 1, and 1 >= 1 fails it; C3 A9 has n = 2 and goes
    // on.
    if (i + static_cast<size_t>(extra) >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The bit patterns alone admit bad values, so the decoded number is checked too. C0 80 decodes
    // to 0, which is below 0x80 and therefore overlong; a lead byte of F5 gives at least 0x140000,
    // past the Unicode limit.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) ||
        (extra == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Flattens a JSON value into a report value. Strings stay strings, numbers become integers or
// doubles, booleans become 1 or 0, and the remaining kinds, such as arrays and nested objects, are
// stored as their JSON text.
api::ReportValue JsonToReportValue(const JSON_Value* v) {
  switch (json_value_get_type(v)) {
    case kJsonString:
      return std::string(json_value_get_string(v));
    case kJsonNumber: {
      const double d = json_value_get_number(v);
      // Whole numbers are reported as integers: 3.0 becomes 3, while 2.5 stays a double. The bound
      // lies just under 2^53, so a double holds every integer in this range exactly and the cast
      // cannot overflow. Infinity and NaN fail the first test.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) {
        return static_cast<int64_t>(d);
      }
      return d;
    }
    case kJsonBoolean:
      return static_cast<int64_t>(json_value_get_boolean(v) ? 1 : 0);
    default: {
      char* text = json_serialize_to_string(v);
      // The text is copied before the serializer's buffer is released; a failed serialization
      // yields an empty string.
      std::string out = text ? text : "";
      json_free_serialized_string(text);
      return out;
    }
  }
}

}  // namespace

// Handles one event from start to end. A case that returns has done all its work; a code that
// reaches default goes on to the general rule at the bottom. Adding a case therefore also takes
// that code out of the general rule, including its switch to the error status.
void TovaLivePusher::dispatchEvent(int event_id, avcore::LivePusherCallbackData& data) {
  const uint32_t code = static_cast<uint32_t>(event_id);
  const TovaLivePushError error = api::PusherEventError(code);
  const std::string& text = error.errorDescription;
  // The parameters are read as signed 32-bit numbers. Their meaning depends on the event, so each
  // case names them afresh.
  const int p0 = static_cast<int32_t>(data.param0);
  const int p1 = static_cast<int32_t>(data.param1);
  const int p2 = static_cast<int32_t>(data.param2);
  const int p3 = static_cast<int32_t>(data.param3);
  const api::ReportParams error_keys = {{"errCode", error.errorCode}, {"errMsg", text}};
  // These fetch the delegate at the moment of the call instead of once at the top. Each use tests
  // the result, so with no delegate set the status change, debug line and report still happen.
  auto info = [this] { return infoDelegate(); };
  auto network = [this] { return networkDelegate(); };
  auto errors = [this] { return errorDelegate(); };
  auto bgm = [this] { return bgmDelegate(); };
  auto reportStartOnce = [this] {
    // exchange returns the old value, so of several first frames and reconnects only the first to
    // find the flag false sends the report.
    if (!_startPushReportResult.exchange(true)) report("startPushSuccess", {}, 2);
  };

  switch (code) {
    // Live events.
    case 0xF0030901:
      EVENT_LOG("TovaLivePusher Callback Push Started");
      // The status changes before the delegate is told. Other cases that change a status keep the
      // same order.
      pusherTypeChangedWithStatus(TovaPusherStatusPushing);
      if (auto d = info()) d->onPushStarted(this);
      addDebugLog("CallBack - Push Started");
      report("startPushSuccess", {}, 2);
      // This event reports without testing the flag, then sets it so that a later first frame or
      // reconnect does not report the start again.
      _startPushReportResult = true;
      return;
    case 0xF0030902:
      EVENT_LOG("TovaLivePusher Callback Push Stoped");
      // Stopping the push falls back to the preview status; it is the preview-stopped event that
      // returns the pusher to Initialized.
      pusherTypeChangedWithStatus(TovaPusherStatusPreviewed);
      if (auto d = info()) d->onPushStoped(this);
      addDebugLog("Callback - Push Stoped");
      report("stopPushSuccess", {}, 2);
      return;
    case 0xF0030904:
      EVENT_LOG("TovaLivePusher Callback Network Recovery");
      if (auto d = network()) d->onConnectRecovery(this);
      addDebugLog("CallBack - Network Recovery");
      report("networkRecovery", {}, 2);
      return;
    case 0xF0030905:
      EVENT_LOG("TovaLivePusher Callback Reconnect Start");
      // False while the countdown after a successful reconnect is running. A new reconnect in that
      // time is still logged and reported, but the delegate does not hear of its start.
      if (_needSendReconnectStart) {
        if (auto d = network()) d->onReconnectStart(this);
      }
      addDebugLog("CallBack - Reconnect Start");
      report("reconnectStart", {}, 2);
      return;
    case 0xF0030906:
      EVENT_LOG("TovaLivePusher Callback Reconnect Success");
      pusherTypeChangedWithStatus(TovaPusherStatusPushing);
      // The delegate is not called here. This starts the countdown, and onReconnectSuccess follows
      // only if the countdown runs out undisturbed.
      sendReconnectInfoDelegate();
      addDebugLog("ACallBack - Reconnect Success");
      report("reconnectSuccess", {}, 2);
      reportStartOnce();
      return;
    case 0xF0030907:
      EVENT_LOG("TovaLivePusher Callback Drop Frame");
      addDebugLog("CallBack - Drop Frame");
      if (auto d = network()) d->onPacketsLost(this);
      // The parameters are not in key order: the second and third are swapped. Values 1, 2, 3, 4
      // are reported as apiubbd 1, vpiubbd 3, apiubad 2, vpiubad 4.
      report("dropFrame",
             {{"apiubbd", int64_t{p0}}, {"vpiubbd", int64_t{p2}}, {"apiubad", int64_t{p1}},
              {"vpiubad", int64_t{p3}}},
             2);
      return;
    case 0xF0030908:
      EVENT_LOG("TovaLivePusher Callback Send First Frame");
      sendStartPushReportAudioDuration(p0, p1);
      addDebugLog("CallBack - Send First Frame Success");
      reportStartOnce();
      return;
    case 0xF0030909:
      EVENT_LOG("TovaLivePusher Callback Send SEI Message");
      if (auto d = network()) d->onSendSeiMessage(this);
      addDebugLog("ACallBack - Send SEI Message");
      return;
    case 0xF003090A:
      EVENT_LOG("TovaLivePusher Callback Connection Lost");
      if (auto d = network()) d->onConnectionLost(this);
      addDebugLog("CallBack - Connection Lost");
      report("connectionLost", {}, 3);
      return;
    case 0xF003090B: {
      EVENT_LOG("TovaLivePusher push delay info");
      report("pushDelayInfo",
             {{"totalDelay", int64_t{p0}}, {"captureDelay", int64_t{p1}},
              {"encoderDelay", int64_t{p2}}, {"sendDelay", int64_t{p3}}},
             2);
      // The total delay is also sent as a message: p0 = 120 gives an object with gdelay set to
      // 120. The serialized text and the JSON tree are separate allocations and each is released;
      // message holds its own copy, so it outlives both.
      JSON_Value* root = json_value_init_object();
      json_object_set_value(json_value_get_object(root), "gdelay", json_value_init_number(p0));
      char* json = json_serialize_to_string(root);
      std::string message = json ? json : "";
      json_free_serialized_string(json);
      json_value_free(root);
      sendMessageInternal(message, 10, 0, false, true);
      return;
    }
    case 0xF003090C: {
      EVENT_LOG("CallBack - Push Crash");
      const char* crash = reinterpret_cast<const char*>(static_cast<uintptr_t>(data.value));
      // The std::string copies the text into the report parameters, so they do not depend on the
      // buffer. A zero data.value is reported as an empty string.
      report("sdkCrash", {{"crashTime", std::string(crash ? crash : "")}}, 2);
      return;  // the caller frees the text
    }
    case 0xF003090D: {
      EVENT_LOG("TovaLivePusher Callback event monitor");
      // Only the low 32 bits select the group: 1 gives 2, 2 gives 3, 3 gives 5, and anything else
      // gives 1. A value of 0x100000003 is thus read as 3 and goes to group 5.
      const uint32_t t = static_cast<uint32_t>(data.value & 0xFFFFFFFFu);
      const int64_t group = t == 1 ? 2 : t == 2 ? 3 : t == 3 ? 5 : 1;
      // The first text is required: if it is empty or malformed, the whole event is dropped. A bad
      // second text merely leaves out the extra parameters.
      if (data.text1.empty() || !IsValidUtf8(data.text1)) return;
      api::ReportParams params = {{"value", data.text1}};
      if (!data.text2.empty() && IsValidUtf8(data.text2)) {
        JSON_Value* parsed = json_parse_string(data.text2.c_str());
        const JSON_Object* object = json_value_get_object(parsed);
        // The test on object skips the loop when the text did not parse or is not a JSON object.
        for (size_t i = 0; object && i < json_object_get_count(object); ++i) {
          // Assignment by key means a member called "value" in the second text replaces the first
          // text stored above.
          params[json_object_get_name(object, i)] =
              JsonToReportValue(json_object_get_value_at(object, i));
        }
        json_value_free(parsed);
      }
      api::Diagnostics().commitMonitorWithGroupType(group, params);
      return;
    }
    case 0xF003090E:
      reportMediaInfo();
      return;

    // Preview, push and bitrate events.
    case 0xF0030202:
      EVENT_LOG("TovaLivePusher Callback Preview Started");
      getAllWatermarks();
      pusherTypeChangedWithStatus(TovaPusherStatusPreviewed);
      if (auto d = info()) d->onPreviewStarted(this);
      addDebugLog("CallBack - Preview Started");
      return;
    case 0xF0030203:
      EVENT_LOG("TovaLivePusher Callback Preview Stoped");
      pusherTypeChangedWithStatus(TovaPusherStatusInitialized);
      if (auto d = info()) d->onPreviewStoped(this);
      addDebugLog("CallBack - Preview Stoped");
      return;
    case 0xF0030204:
      EVENT_LOG("TovaLivePusher Callback Push Paused");
      // The status and the delegate follow only while the monitor says a pause is in progress;
      // without a monitor they are skipped. The debug line and the report go out either way.
      if (_statusMonitor && _statusMonitor->getPusherIsPausing()) {
        pusherTypeChangedWithStatus(TovaPusherStatusPaused);
        if (auto d = info()) d->onPushPaused(this);
      }
      addDebugLog("Callback - Push Paused");
      report("onPause", {}, 2);
      return;
    case 0xF0030205:
      EVENT_LOG("TovaLivePusher Callback Push Resumed");
      if (_statusMonitor && _statusMonitor->getPusherIsResuming()) {
        // A pause can happen during a push or during a plain preview, so the status to return to
        // is chosen by whether a push is active.
        pusherTypeChangedWithStatus(isPushing() ? TovaPusherStatusPushing
                                                : TovaPusherStatusPreviewed);
        if (auto d = info()) d->onPushResumed(this);
      }
      addDebugLog("CallBack - Push Resumed");
      report("onResume", {}, 2);
      return;
    case 0xF0030206:
      EVENT_LOG("TovaLivePusher Callback Push Restarted");
      pusherTypeChangedWithStatus(TovaPusherStatusPushing);
      if (auto d = info()) d->onPushRestart(this);
      addDebugLog("allBack - Push Restarted");
      report("onRestart", {}, 2);
      return;
    case 0xF0030209:
      EVENT_LOG("TovaLivePusher Callback Adjust Bitrate");
      sendBitrateChangeReportWithBefore(p0, p1);
      addDebugLog("CallBack - Adjust Bitrate");
      return;
    case 0xF003020A:
      EVENT_LOG("TovaLivePusher Callback Change FPS");
      addDebugLog("CallBack - Change FPS");
      report("adjustFps", {{"oldFps", int64_t{p0}}, {"newFps", int64_t{p1}}}, 2);
      return;
    case 0xF003020E:
      EVENT_LOG("TovaLivePusher Callback Adjust externEncoder Bitrate");
      updateScreenEncoderBitrate(p0);
      return;

    // Background music.
    case 0xF0030300:
      EVENT_LOG("CallBack - BGM Start");
      addDebugLog("CallBack - BGM Start");
      return;
    case 0xF0030301:
      EVENT_LOG("CallBack - BGM Open Success");
      bgmTypeChangedWithStatus(TovaPusherBGMStatusPlaying);
      if (auto d = bgm()) d->onStarted(this);
      addDebugLog("CallBack - BGM Open Success");
      return;
    case 0xF0030302:
      EVENT_LOG("CallBack - BGM Stop");
      bgmTypeChangedWithStatus(TovaPusherBGMStatusStopped);
      if (auto d = bgm()) d->onStoped(this);
      addDebugLog("CallBack - BGM Stop");
      return;
    case 0xF0030303:
      EVENT_LOG("CallBack - BGM Pause");
      bgmTypeChangedWithStatus(TovaPusherBGMStatusPaused);
      if (auto d = bgm()) d->onPaused(this);
      addDebugLog("CallBack - BGM Pause");
      return;
    case 0xF0030304:
      EVENT_LOG("CallBack - BGM Resume");
      bgmTypeChangedWithStatus(TovaPusherBGMStatusPlaying);
      if (auto d = bgm()) d->onResumed(this);
      addDebugLog("CallBack - BGM Resume");
      return;
    case 0xF0030305:
      EVENT_LOG("CallBack - BGM Complete");
      // Playing to the end resets the music status to None, while an explicit stop leaves it at
      // Stopped.
      bgmTypeChangedWithStatus(TovaPusherBGMStatusNone);
      if (auto d = bgm()) d->onCompleted(this);
      addDebugLog("CallBack - BGM Complete");
      return;
    case 0xF0030306:
      if (auto d = bgm()) d->onProgress(this, p0, p1);
      return;

    // Other events.
    case 0x10004001:
      EVENT_LOG("TovaLivePusher Callback Preview First Frame");
      if (auto d = info()) d->onFirstFramePreviewed(this);
      addDebugLog("CallBack - First Frame Capture Success");
      return;
    // This code and the next two belong to the 0x3001 family. Without their own cases the general
    // rule would put the whole pusher into the error status; here only the music status changes
    // and the music delegate is told.
    case 0x30010500:
      EVENT_LOG("CallBack - BGM Start Error");
      bgmTypeChangedWithStatus(TovaPusherBGMStatusNone);
      if (auto d = bgm()) d->onOpenFailed(this);
      addDebugLog("CallBack - BGM Start Error");
      return;
    case 0x30010501:
      EVENT_LOG("CallBack - BGM Open Fail");
      bgmTypeChangedWithStatus(TovaPusherBGMStatusNone);
      if (auto d = bgm()) d->onOpenFailed(this);
      addDebugLog("CallBack - BGM Open Fail");
      return;
    case 0x30010502:
      EVENT_LOG("CallBack - BGM Download Timeout");
      bgmTypeChangedWithStatus(TovaPusherBGMStatusNone);
      if (auto d = bgm()) d->onDownloadTimeout(this);
      addDebugLog("CallBack - BGM Download Timeout");
      return;
    // These codes share one outcome, a failed connection, but error keeps the code and text of the
    // one that arrived. 0x30010901 would otherwise count as a system error and the others as SDK
    // errors.
    case 0x30010901:
    case 0x30020902:
    case 0x30020903:
    case 0x30020904:
    case 0x30020908:
      EVENT_LOG("TovaLivePusher Callback RTMP Connect");
      pusherTypeChangedWithStatus(TovaPusherStatusError);
      if (auto d = network()) d->onConnectFail(this, error);
      sendErrorReport(error.errorCode, text);
      addDebugLog("CallBack - RTMP Connect Error");
      // Marks the start as already answered, so a later first frame or reconnect does not add a
      // startPushSuccess after this failure.
      _startPushReportResult = true;
      report("startPushFailed", error_keys, 3);
      return;
    case 0x30020906:
      EVENT_LOG("TovaLivePusher Callback Reconnect Fail");
      pusherTypeChangedWithStatus(TovaPusherStatusError);
      // Cancels a countdown still waiting from an earlier reconnect, so its success notice does
      // not follow this failure. It also sets _needSendReconnectStart again, so the next reconnect
      // start reaches the delegate.
      destoryCountDownTimer();
      if (auto d = network()) d->onReconnectError(this, error);
      sendErrorReport(error.errorCode, text);
      addDebugLog("CallBack - Reconnect Fail");
      report("reconnectFailed", error_keys, 3);
      return;
    case 0x30020907:
      EVENT_LOG("TovaLivePusher Callback Send Data Timeout");
      pusherTypeChangedWithStatus(TovaPusherStatusError);
      if (auto d = network()) d->onSendDataTimeout(this);
      sendErrorReport(error.errorCode, text);
      addDebugLog("CallBack - Send Data Timeout");
      report("sendDataTimeout", error_keys, 3);
      return;
    // Has its own case although it is in the 0x3002 family, so it does not put the pusher into the
    // error status.
    case 0x3002090A:
      lynxDownToRTMP();
      return;
    // A poor network is treated as a warning: the delegate and the error report hear of it, but
    // the pusher status stays as it is.
    case 0x30020301:
      EVENT_LOG("TovaLivePusher Callback Network Poor");
      if (auto d = network()) d->onNetworkPoor(this);
      sendErrorReport(0x30020301, text);
      addDebugLog("CallBack - Network Poor Warn");
      report("networkPoor", {}, 2);
      return;
    // The repeated warning reuses the networkPoor report but makes no delegate call and sends no
    // error report.
    case 0x30020305:
      EVENT_LOG("TovaLivePusher Callback Network still Poor");
      addDebugLog("CallBack - Network still Poor Warn");
      report("networkPoor", {}, 2);
      return;
    default:
      break;
  }

  // General rule.
  const uint32_t family = code >> 16;
  const bool system_error = family == 0x3001;
  const bool sdk_error = family == 0x3002 || (code >= 0x10005000u && code <= 0x10005006u);
  // Remaining codes end here without a log line, status change or report, so an event with no case
  // is ignored silently.
  if (!system_error && !sdk_error) return;
  EVENT_LOG("TovaLivePusher Callback Error:%x", code);
  pusherTypeChangedWithStatus(TovaPusherStatusError);
  if (system_error) {
    if (auto d = errors()) d->onSystemError(this, error);
  } else {
    if (auto d = errors()) d->onSDKError(this, error);
  }
  sendErrorReport(error.errorCode, text);
  if (system_error) {
    addDebugLog("CallBack - System Error:%x", code);
    report("systemError", error_keys, 3);
  } else {
    addDebugLog("CallBack - SDK Error:%x", code);
    report("sdkError", error_keys, 3);
  }
}

// Reconnect-success countdown.

void TovaLivePusher::sendReconnectInfoDelegate() {
  // Must come before the next line, because it sets _needSendReconnectStart to true. It also drops
  // a countdown already running, so two successes close together lead to one delegate call, timed
  // from the second.
  destoryCountDownTimer();
  _needSendReconnectStart = false;
  // Shared between copies of the handler, so they all count down the same number.
  auto remaining = std::make_shared<std::atomic<int>>(5);
  // The pusher stores the timer and the timer stores the handler, so a strong reference here would
  // form a cycle and keep the pusher alive. The handler locks the weak one only when it is about
  // to call out.
  std::weak_ptr<TovaLivePusher> weak = weak_from_this();
  std::shared_ptr<plat::TimerSource> timer =
      plat::TimerSource::Create(plat::DispatchQueue::Global());
  timer->SetTimer(0, 1'000'000'000, 0);
  timer->SetEventHandler([weak, remaining] {
    // The timer repeats. Five ticks take the count from 5 to 0, and the sixth finds 0 and goes on
    // to notify.
    if (remaining->load() > 0) {
      --*remaining;
      return;
    }
    std::shared_ptr<TovaLivePusher> self = weak.lock();
    if (!self) return;
    // Stops the repeating timer, so the notice is given once, and lets reconnect starts through
    // again before the delegate is called.
    self->destoryCountDownTimer();
    if (auto d = self->networkDelegate()) d->onReconnectSuccess(self.get());
  });
  {
    std::lock_guard<std::mutex> l(_timerLock);
    _countDownTimer = timer;
  }
  // Started last, when the handler is set and the timer is stored where destoryCountDownTimer can
  // find it to cancel.
  timer->Resume();
}

// Ends the countdown without notifying, and reopens the way for reconnect-start notices. With no
// timer stored, only the flag is set, so repeated calls do no harm.
void TovaLivePusher::destoryCountDownTimer() {
  _needSendReconnectStart = true;
  std::shared_ptr<plat::TimerSource> timer;
  {
    std::lock_guard<std::mutex> l(_timerLock);
    // Swapping empties the member under the lock, so of two concurrent calls only one gets the
    // timer. The local reference keeps it alive for Cancel, which runs after the lock is released.
    timer.swap(_countDownTimer);
  }
  if (timer) timer->Cancel();
}
