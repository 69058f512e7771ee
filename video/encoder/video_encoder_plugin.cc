/*
 * Takes rendered pictures, hands them to a generic encoder set over the encoder that a factory
 * made, and sends what comes out down the link as packets. DataProcess feeds the pictures in; the
 * callback class builds the packets and keeps the statistics, finding a picture's input time again
 * by its presentation time. Set-up, bitrate, key-frame and teardown requests pass through Invoke
 * to the plugin's serial queue, and pictures are refused until InitEnc has succeeded. Pictures
 * refused by the encoder or lost in it are entered in a ledger with their cause.
 */
#include "video/encoder/video_encoder_plugin.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/consume_guard.h"
#include "foundation/media/lynx_video_frame.h"
#include "foundation/micro_core.h"
#include "foundation/picture_drop_seam.h"
#include "foundation/picture_ledger.h"
#include "foundation/pusher_msgs.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/utils/time_now.h"
#include "platform/pixel_buffer/pixel_buffer.h"
#include "video/encoder/component/video_toolbox_encoder.h"
#include "video/encoder/dynamic_video_encoder.h"
#include "video/encoder/encoder_input.h"
#include "foundation/media/packet.h"

// The level is tested first, so the arguments of a muted line aren't evaluated and must have no
// side effects. The do-while makes the macro one statement, which can stand in an if without
// braces.
#define VE_LOG(sev, ...)                                                        \
  do {                                                                          \
    if (rtc::LogMessage::Loggable(rtc::sev))                                    \
      LogPrintf(rtc::sev, "video_encoder", __FILE__, __LINE__, __VA_ARGS__);    \
  } while (0)

namespace avcore {
namespace {

// This id and the next mark messages sent to the render plugin; the two after them are requests
// that PluginMsgProcess accepts.
constexpr uint64_t kEncoderSurfaceEvent = 3;
constexpr uint64_t kEncoderKindEvent = 4;
constexpr uint64_t kKeyFrameRequest = 1;
constexpr uint64_t kBitrateRequest = 2;
// The top bit is set, so the value is negative once it is cast to int for the return of
// DataProcess.
constexpr uint32_t kRefused = 0x80000102;
// Spaces both the list-size line in OnEncodedImage and the reports of one major error code.
constexpr int64_t kLogIntervalMs = 1000;

// A refused picture for a warning: a pixel buffer by its own format and the
// one it came marked with.
std::string RefusedPictureName(const lynx::VideoFrame& raw) {
  return raw.pixel_buffer_ ? plat::PixelFormatName(raw.pixel_buffer_->format()) + " pixel buffer given as " +
                                 ImageFormatName(raw.format_)
                           : ImageFormatName(raw.format_) + " picture";
}

// The test seam that loses pictures before the encoder.
PictureDropSeam g_encoder_seam;

}  // namespace

// The seam is one object for the whole process, so the setting reaches every plugin instance.
void VideoEncoderPlugin::SetDropPicturesForTesting(int drop, int of) { g_encoder_seam.Set(drop, of); }

// ---- frame-time list ---------------------------------------------------------

void FrameTimeList::Append(int64_t input_ms, int64_t pts_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  // When the list is full the oldest record goes. Should its frame still come out, OnEncodedImage
  // uses the render end as its input time.
  if (records_.size() >= kCapacity) records_.pop_front();
  records_.push_back({input_ms, pts_us});
}

// Finds the record with exactly this presentation time, and removes it together with the older
// ones. With records at 0, 40000 and 80000 and a request for 40000, it gives the second one's
// input time, a size_before of 3, and leaves just 80000. Without a match nothing is removed and
// input_ms isn't written.
bool FrameTimeList::Match(int64_t pts_us, int64_t* input_ms, size_t* size_before) {
  std::lock_guard<std::mutex> lock(mutex_);
  *size_before = records_.size();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->pts_us != pts_us) continue;
    *input_ms = it->input_ms;
    // Older records belong to pictures that gave no output yet, such as skipped ones; without the
    // sweep they would pile up. An output that overtakes an earlier picture takes that picture's
    // record away too.
    records_.erase(records_.begin(), it + 1);
    return true;
  }
  return false;
}

size_t FrameTimeList::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

void FrameTimeList::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

// ---- encoder callback ----------------------------------------------------------

LYNXVideoEncoderCallback::LYNXVideoEncoderCallback(std::weak_ptr<VideoEncoderPlugin> plugin,
                                                   std::weak_ptr<SerialTaskQueue> queue,
                                                   std::shared_ptr<EncoderRealtimeInfo> realtime_info,
                                                   std::shared_ptr<VideoEncoderShared> shared)
    : plugin_(std::move(plugin)),
      queue_(std::move(queue)),
      realtime_info_(std::move(realtime_info)),
      shared_(std::move(shared)) {}

LYNXVideoEncoderCallback::~LYNXVideoEncoderCallback() = default;

// The lock covers the pointer alone. OnEncodedImage copies it and sends outside the lock, so a
// send already under way may still end on the old link after this returns.
void LYNXVideoEncoderCallback::SetLink(std::shared_ptr<PluginLinkInfo> link) {
  std::lock_guard<std::mutex> lock(link_mutex_);
  link_ = std::move(link);
}

// Makes one packet from one encoded frame: copies the payload, fills in the times, sets the type,
// updates the statistics and sends it on. Parameter sets take the same path but are no pictures,
// so they stay out of the counts, the time matching and the statistics. The answer is -1 for a
// null frame and otherwise 0, even when the packet had nowhere to go.
int LYNXVideoEncoderCallback::OnEncodedImage(std::shared_ptr<avbase::EncodedVideoFrame> frame) {
  if (!frame) return -1;
  const bool parameter_sets = frame->frame_type_ == avbase::kEncodedFrameParameterSets;
  // Counted as soon as it is out, whatever becomes of it later; otherwise ReleaseStack would count
  // it once more as lost inside the encoder.
  if (!parameter_sets) shared_->pictures_out.fetch_add(1, std::memory_order_relaxed);
  // The queue is only tested for being alive, nothing is posted to it. Once it is gone the plugin
  // is going too, and the picture is entered as stopped.
  if (!queue_.lock()) {
    if (!parameter_sets) CountPicture(PictureStage::kEncoder, PictureCause::kStop);
    return 0;
  }
  auto packet = std::make_shared<VideoPacket>(static_cast<int>(frame->size_));
  if (frame->size_ && frame->data()) std::memcpy(packet->data, frame->data(), frame->size_);
  if (!parameter_sets) {
    int64_t input_ms = 0;
    size_t size = 0;
    const bool matched = shared_->frame_times.Match(frame->pts_us_, &input_ms, &size);
    // With an empty list there is no input to measure from, and both stage times keep the packet's
    // defaults.
    if (size > 0) {
      const int64_t now = shared_->now_ms();
      // Records of frames still inside the encoder are normal; the line is a
      // hint, at most once a second.
      if (size >= 2 && (last_size_warning_ms_ < 0 || now - last_size_warning_ms_ >= kLogIntervalMs)) {
        // A negative value counts as never logged, so the first line isn't held back.
        last_size_warning_ms_ = now;
        VE_LOG(LS_ERROR, "VideoEncoderPlugin::mVideoFramePtsDelayList.size() > 1 , size %d",
               static_cast<int>(size));
      }
      packet->output_ms = now;
      // Without a record the render end is used, the last stage known before the encoder.
      packet->encode_input_ms = matched ? input_ms : frame->render_end_ms_;
    }
  }
  // Integer division cuts to whole milliseconds: 1040500 µs become 1040.
  packet->pts_ms = frame->pts_us_ / 1000;
  packet->render_begin_ms = frame->render_begin_ms_;
  packet->render_end_ms = frame->render_end_ms_;
  packet->width = frame->width_;
  packet->height = frame->height_;
  packet->encode_cost_ms = frame->encode_output_ms_ - frame->encode_submit_ms_;
  // Both fields carry the decode time, and the distance to the presentation time travels in cts. A
  // frame with pts_us_ 80000 and dts_us_ 40000 gets 40000 in both and a cts of 40 ms.
  packet->pts = frame->dts_us_;
  packet->dts = frame->dts_us_;
  packet->cts = CompositionOffsetMs(frame->pts_us_, frame->dts_us_);
  if (parameter_sets) {
    packet->frame_type = kPacketVideoConfig;
  } else if (frame->IsKeyFrame()) {
    packet->frame_type = kPacketVideoKeyFrame;
  } else {
    packet->frame_type = kPacketVideoFrame;
  }
  // The packet kind is tested before the exchange, so a delta frame leaves the flag raised for the
  // next packet that can carry it. If a parameter-set packet comes first it takes the flag, and
  // the key frame behind it goes without.
  if ((parameter_sets || frame->IsKeyFrame()) && sps_changed_pending_.exchange(false)) {
    packet->sps_changed = true;
  }
  packet->codec = frame->codec_type_ == avbase::kVideoCodecH265 ? 2 : 1;
  VE_LOG(LS_DEBUG,
         "video.encode=%p, OnEncodedImage, video.pkt=%p, frame.size=%d, pts=%lld, dts=%lld, "
         "cts=%lld, frame.type=%d pspupdate=%d",
         static_cast<void*>(this), static_cast<void*>(packet.get()), static_cast<int>(frame->size_),
         static_cast<long long>(packet->pts), static_cast<long long>(packet->dts),
         static_cast<long long>(packet->cts), static_cast<int>(packet->frame_type),
         packet->sps_changed ? 1 : 0);
  // Counted before the packet goes on, so whoever has the packet sees it counted.
  if (!parameter_sets) {
    std::lock_guard<std::mutex> lock(shared_->stats_mutex);
    EncoderRealtimeInfo& info = *realtime_info_;
    // Zero means that the span hasn't begun; UpdateConfigOnQueue puts it back to 0 to begin a new
    // one.
    if (info.first_pts == 0) info.first_pts = frame->pts_us_;
    info.last_pts = frame->pts_us_;
    info.duration_us = info.last_pts - info.first_pts;
    ++info.total_frames;
    // The window counters are emptied by GetEncoderRealtimeInfo whenever it works out new rates,
    // while the totals run on as long as this info is in use.
    ++info.window_frames;
    info.total_bits += static_cast<int64_t>(frame->size_) * 8;
    info.window_bits += static_cast<int64_t>(frame->size_) * 8;
    info.last_qp = frame->qp_;
  }
  std::shared_ptr<PluginLinkInfo> link;
  {
    // The pointer is copied so that SendData runs without the lock; a receiver that changed the
    // link from inside the call would otherwise wait on itself.
    std::lock_guard<std::mutex> lock(link_mutex_);
    link = link_;
  }
  if (link) {
    link->SendData(packet);
  } else if (!parameter_sets) {
    // The link to the publisher went with the push.
    CountPicture(PictureStage::kEncoder, PictureCause::kStop);
  }
  return 0;
}

// Passes an encoder error to the owner as a kVencError state, at most once a second for each major
// code. Of errors with the same code at 1000, 1500 and 2000 ms, the first and third go out: the
// second is 500 ms after the last report and doesn't move the stamp. The minor code has no part in
// the limit.
void LYNXVideoEncoderCallback::ReportError(const avbase::VideoEncoderEventError& error) {
  auto plugin = plugin_.lock();
  if (!plugin) return;
  const int64_t now = shared_->now_ms();
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    auto it = last_error_ms_.find(error.major_error_code);
    if (it != last_error_ms_.end() && now - it->second < kLogIntervalMs) return;
    last_error_ms_[error.major_error_code] = now;
  }
  plugin->SendState(kVencError, static_cast<uint32_t>(error.major_error_code),
                    static_cast<uint32_t>(error.minor_error_code));
}

// Logs the event and acts on it by type. Creating, reconfiguring and switching the encoder all
// raise sps_changed_pending_, because the stream may go on with other parameter sets, and a
// receiver learns of that from the next key frame or parameter-set packet.
void LYNXVideoEncoderCallback::OnEvent(std::shared_ptr<avbase::VideoEncoderEventBase> event) {
  if (!event) return;
  switch (event->type) {
    case avbase::kEventCreate: {
      auto* create = static_cast<avbase::VideoEncoderEventCreate*>(event.get());
      VE_LOG(LS_INFO, "VideoEncoderEventCreate event: %s", event->ToString().c_str());
      sps_changed_pending_ = true;
      // GetEncoderRealtimeInfo copies the info under the same lock, so it can't see a new height
      // beside an old width.
      std::lock_guard<std::mutex> lock(shared_->stats_mutex);
      realtime_info_->height = static_cast<uint32_t>(create->height);
      realtime_info_->width = static_cast<uint32_t>(create->width);
      break;
    }
    case avbase::kEventSurfaceWindow: {
      auto* surface = static_cast<avbase::VideoEncoderAndroidSurfaceWindowUpdate*>(event.get());
      VE_LOG(LS_INFO, "VideoEncoderAndroidSurfaceWindowUpdate event: %s", event->ToString().c_str());
      auto plugin = plugin_.lock();
      // A negative id means that no renderer was named, and the weak plugin pointer may have
      // expired; in both cases the event ends with its log line.
      if (surface->surface_window && plugin && plugin->owner() && plugin->render_plugin_id() >= 0) {
        plugin->owner()->SendMsg(
            static_cast<uint32_t>(plugin->render_plugin_id()),
            std::make_shared<ExEventMsg>(kEncoderSurfaceEvent, 0, 0, 0, 0, 0,
                                         reinterpret_cast<uint64_t>(surface->surface_window), "", ""));
      }
      break;
    }
    case avbase::kEventDestroy:
      VE_LOG(LS_INFO, "VideoEncoderEventDestroy event: %s", event->ToString().c_str());
      break;
    case avbase::kEventReconfigure: {
      auto* re = static_cast<avbase::VideoEncoderEventReconfigure*>(event.get());
      VE_LOG(LS_WARNING, "VideoEncoderEventReconfigure event: %s", event->ToString().c_str());
      sps_changed_pending_ = true;
      std::lock_guard<std::mutex> lock(shared_->stats_mutex);
      realtime_info_->height = static_cast<uint32_t>(re->new_height);
      realtime_info_->width = static_cast<uint32_t>(re->new_width);
      break;
    }
    case avbase::kEventError:
      VE_LOG(LS_ERROR, "VideoEncoderError event: %s", event->ToString().c_str());
      ReportError(*static_cast<avbase::VideoEncoderEventError*>(event.get()));
      break;
    case avbase::kEventImpSwitch: {
      auto* sw = static_cast<avbase::VideoEncoderEventImpSwitch*>(event.get());
      VE_LOG(LS_WARNING, "VideoEncoderEventImpSwitch event: %s", event->ToString().c_str());
      sps_changed_pending_ = true;
      // Direction 0 is towards hardware. NotifyEncoderKind takes stats_mutex itself, so this case
      // must not hold it as the two size cases do: a std::mutex can't be locked twice by one
      // thread.
      if (auto plugin = plugin_.lock()) plugin->NotifyEncoderKind(sw->direction == 0);
      break;
    }
    // The first-frame event ends here, without a log line.
    default:
      break;
  }
}

// ---- plugin ----------------------------------------------------------------------

VideoEncoderPlugin::VideoEncoderPlugin(MicroCoreHandler* owner, uint32_t id,
                                       std::shared_ptr<avbase::VideoEncoderFactory> factory)
    : VideoEncoderPluginInterface(owner, id, kVideoEncoderPluginName.name,
                                  kVideoEncoderPluginName.tag, nullptr, SerialTaskQueue::kOwnThread),
      encoder_factory_(std::move(factory)),
      shared_(std::make_shared<VideoEncoderShared>()) {
  if (!encoder_factory_) encoder_factory_ = std::make_shared<avbase::DynamicVideoEncoderFactory>();
  shared_->now_ms = [] { return TimeNowMs(); };
}

// A stack may still stand if UnInitEnc was never called; after it, ReleaseStack finds null
// pointers and has nothing to stop. The callback's weak pointer to the plugin has expired by now,
// so events raised during this release can't call into a half-destroyed object.
VideoEncoderPlugin::~VideoEncoderPlugin() {
  shared_->frame_times.Clear();
  ReleaseStack();
}

// An empty function brings the real clock back. The callback reads the same shared function, and
// no lock guards it, so it has to be set before pictures flow.
void VideoEncoderPlugin::SetTimeSourceForTesting(std::function<int64_t()> now_ms) {
  shared_->now_ms = now_ms ? std::move(now_ms) : [] { return TimeNowMs(); };
}

int64_t VideoEncoderPlugin::NowMs() const { return shared_->now_ms(); }

// Turns a GOP in frames into whole seconds, rounding up once it is at least two frames past a full
// second. At 25 fps, 50 frames give 73 / 25 = 2, 51 give 74 / 25 = 2 and 52 give 75 / 25 = 3. Zero
// fps answers 0 instead of dividing by it.
uint32_t VideoEncoderPlugin::KeyFrameIntervalSeconds(uint32_t gop_frames, uint32_t fps) {
  return fps == 0 ? 0 : (gop_frames + fps - 2) / fps;
}

// Without an owner the state is logged and goes no further.
void VideoEncoderPlugin::SendState(uint32_t code, uint32_t param1, uint32_t param2) {
  VE_LOG(LS_INFO, "send event msgid %d %d", static_cast<int>(code), static_cast<int>(param1));
  if (owner()) owner()->SendExternMsg(std::make_shared<VideoEncoderStateRsp>(code, param1, param2));
}

// Records the kind of encoder in use and tells the renderer which pixels to deliver: I420 for a
// software encoder or where the config asked for I420, otherwise ARGB. InitEncOnQueue calls it for
// the encoder it starts with, and an implementation switch calls it again while running.
void VideoEncoderPlugin::NotifyEncoderKind(bool hardware) {
  {
    std::lock_guard<std::mutex> lock(shared_->stats_mutex);
    if (realtime_info_) realtime_info_->is_software = hardware ? 0 : 1;
  }
  const uint32_t format = !hardware || output_i420_.load() ? I420 : ARGB;
  VE_LOG(LS_INFO, "NotifyRealCodecEncoderUpdate formate %d is_hard %d", static_cast<int>(format),
         hardware ? 1 : 0);
  const int32_t render = render_plugin_id_.load();
  if (owner() && render >= 0) {
    owner()->SendMsg(static_cast<uint32_t>(render),
                     std::make_shared<ExEventMsg>(kEncoderKindEvent, hardware ? 1 : 0, format, 0, 0,
                                                  0, 0, "", ""));
  }
}

// Runs body on the task queue and returns its answer. The lambdas capture locals and arguments by
// reference, so the call must not return before the body is done. If the queue doesn't run the
// body, the answer stays kVencWrongState.
int32_t VideoEncoderPlugin::Invoke(const char* name, const char* where,
                                   const std::function<int32_t()>& body) {
  int32_t result = static_cast<int32_t>(kVencWrongState);
  GetTaskQueue()->InvokeInternal(rtc::Location(name, where), [&] { result = body(); });
  return result;
}

// Sends one report when the fill reaches kQueueFullFrames and one when it has come down to
// kQueueEmptyFrames. Between the marks nothing is sent, so a fill that wavers around one of them
// doesn't flood the owner. The fill is the number DataProcess stored after an earlier picture, not
// a fresh reading.
void VideoEncoderPlugin::CheckQueue() {
  // This call also closes the running rate window when its second is over, so checking the queue
  // keeps fps current.
  const EncoderRealtimeInfo snapshot = GetEncoderRealtimeInfo();
  const uint32_t queued = queued_frames_.load();
  if (queued >= kQueueFullFrames && !queue_full_.load()) {
    queue_full_ = true;
    VE_LOG(LS_WARNING, "queue full, size = %d, fps = %d", static_cast<int>(queued),
           static_cast<int>(snapshot.fps));
    SendState(kVencQueueFull, snapshot.fps, 0);
  } else if (queued <= kQueueEmptyFrames && queue_full_.load()) {
    queue_full_ = false;
    SendState(kVencQueueEmpty, snapshot.fps, 0);
  }
}

// Takes one picture through the checks, the conversion, the time record and the choice of frame
// type to the encoder. The order matters: a picture turned away early leaves no time record and
// isn't counted as inside the encoder. A picture that Encode itself refuses still gives 0; the
// refusal shows in the ledger and the log.
int VideoEncoderPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                    std::shared_ptr<PluginLinkInfo> /*link*/) {
  if (!data) {
    VE_LOG(LS_ERROR, "video encoder received null data");
    SendState(kVencInputError, 0, 0);
    return static_cast<int>(kVencInputError);
  }
  std::weak_ptr<SerialTaskQueue> queue = GetTaskQueue();
  // Early returns leave the state the guard was made with; a picture that gets as far as Encode
  // sets the normal state near the end. The queue is held weakly, so the guard doesn't keep it
  // alive.
  ConsumeGuard guard([queue](ConsumeState state) {
    if (auto q = queue.lock(); q && q->monitor()) q->monitor()->IncIndexed(kMonitorVideo, state);
  });
  if (state_.load() != kInitialised) {
    VE_LOG(LS_ERROR, "add video frame without encoder init");
    SendState(kVencWrongState, 0, 0);
    // The ledger counts pictures, so other data is turned away without an entry.
    if (data->IsPicture()) CountPicture(PictureStage::kEncoder, PictureCause::kStop);
    return static_cast<int>(kVencWrongState);
  }
  CheckQueue();
  if (!generic_encoder_) {
    VE_LOG(LS_ERROR, "generic_encoder_ is null");
    SendState(kVencWrongState, 0, 0);
    if (data->IsPicture()) CountPicture(PictureStage::kEncoder, PictureCause::kStop);
    return static_cast<int>(kVencWrongState);
  }
  auto raw = std::dynamic_pointer_cast<lynx::VideoFrame>(data);
  if (!raw) {
    VE_LOG(LS_ERROR, "video encoder dropped data of type %d", static_cast<int>(data->type));
    return static_cast<int>(kRefused);
  }
  // Placed before the time record and pictures_in_, so a picture lost on purpose isn't charged to
  // the encoder when the stack is released.
  if (g_encoder_seam.DropsNext()) return 0;
  // Asked anew for each picture, because the encoder can change between hardware and software
  // during a push. An encoder that doesn't answer is passed on as -1.
  auto is_hardware = std::make_shared<avbase::VideoEncoderOptionBase>(avbase::kOptionIsHardware, 0);
  const int answer = generic_encoder_->GetOption(is_hardware) == 0
                         ? static_cast<int>(is_hardware->value)
                         : -1;
  auto input = MakeEncoderInput(*raw, answer);
  if (!input) {
    VE_LOG(LS_ERROR, "video encoder dropped a frame of format %d, %dx%d",
           static_cast<int>(raw->format_), raw->width_, raw->height_);
    CountPicture(PictureStage::kEncoder, PictureCause::kFormat);
    // The detailed warning comes once per push and reason, since InitEncOnQueue resets the list;
    // the error line above comes for each picture.
    if (refusals_.First("format")) {
      const std::string what = RefusedPictureName(*raw);
      VE_LOG(LS_WARNING,
             "video encoder refused a %dx%d %s: it takes I420, NV12, NV21, ARGB and ABGR in memory, "
             "NV12, I420 and BGRA pixel buffers and RGBA textures",
             raw->width_, raw->height_, what.c_str());
    }
    return static_cast<int>(kRefused);
  }
  // Recorded before Encode, because the frame may come out before that call returns and Match
  // would then find nothing. The record of a refused picture stays until a later match sweeps it
  // away.
  shared_->frame_times.Append(NowMs(), raw->pts_);
  int frame_type = 2;
  // The flag is used up by one picture, so several requests between two pictures give one key
  // frame.
  if (key_frame_requested_) {
    key_frame_requested_ = false;
    frame_type = 1;
  }
  const int ret = generic_encoder_->Encode(input->frame_, frame_type);
  if (ret == 0) {
    // Just accepted pictures are counted here; ReleaseStack sets this number against what came out
    // and what was shed.
    ++pictures_in_;
  } else {
    // Refused: a positive answer is the coder skipping the picture (its rate
    // control), a negative one a failure.
    CountPicture(PictureStage::kEncoder, ret > 0 ? PictureCause::kEncoderSkip : PictureCause::kError);
  }
  if (ret != 0) {
    VE_LOG(LS_ERROR, "Encode this frame (width=%d, height=%d) failed as ret=%d",
           static_cast<int>(input->frame_->width_), static_cast<int>(input->frame_->height_), ret);
    // The return code is part of the key, so a second kind of failure gets its own warning.
    if (refusals_.First("encode " + std::to_string(ret))) {
      // The size the encoder was given.
      const int w = static_cast<int>(input->frame_->width_);
      const int h = static_cast<int>(input->frame_->height_);
      const std::string what = RefusedPictureName(*raw);
      // A picture below the encoder's smallest is told that smallest.
      auto least = std::make_shared<avbase::VideoEncoderMinSizeOption>();
      const bool known = generic_encoder_->GetOption(least) == 0 && least->min_size[0] > 0;
      // Longer side is compared with longer side, so portrait and landscape are judged alike. Were
      // the least size 160x90, a 90x160 picture would pass and a 160x80 one would be too small.
      if (known && (std::max(w, h) < least->min_size[0] || std::min(w, h) < least->min_size[1])) {
        VE_LOG(LS_WARNING, "video encoder refused a %dx%d %s (ret=%d): it takes pictures of %dx%d and larger", w,
               h, what.c_str(), ret, least->min_size[0], least->min_size[1]);
      } else {
        VE_LOG(LS_WARNING, "video encoder refused a %dx%d %s (ret=%d): it was set up for %dx%d", w, h,
               what.c_str(), ret, configured_width_, configured_height_);
      }
    }
  }
  // Set after a refusal by Encode as well: the picture was consumed, and the ledger tells how it
  // ended.
  guard.set_state(kConsumeStateNormal);
  // Kept for the next CheckQueue, which therefore judges the backlog left behind by this picture.
  queued_frames_ = static_cast<uint32_t>(GetTaskQueue()->GetDataSize());
  return 0;
}

int VideoEncoderPlugin::PluginMsgProcess(std::shared_ptr<PluginMsg> msg) {
  VE_LOG(LS_DEBUG, "plugin a msg process");
  // A null message or one of another type leaves event null and is answered with 0.
  auto* event = msg && msg->type == kPluginMsgExEvent ? dynamic_cast<ExEventMsg*>(msg.get()) : nullptr;
  if (!event) return 0;
  if (event->event_id == kBitrateRequest) {
    // The request gives bits per second and the config works in kbps: 1500000 becomes 1500, and a
    // remainder below 1000 is cut off.
    UpdateConfigReq(static_cast<int32_t>(event->param0 / 1000), static_cast<int32_t>(event->param1));
  } else if (event->event_id == kKeyFrameRequest) {
    ForceIdr(1);
  }
  return 0;
}

int VideoEncoderPlugin::OnSourceLink(std::shared_ptr<PluginLinkInfo> link) {
  VE_LOG(LS_DEBUG, "plugin a link process");
  if (!link) return 0;
  // The link can arrive before InitEnc has made a callback, so it is kept here as well and
  // InitEncOnQueue hands it over later.
  link_ = link;
  if (encoder_callback_) encoder_callback_->SetLink(link);
  return 0;
}

int VideoEncoderPlugin::OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) {
  VE_LOG(LS_DEBUG, "plugin a unlink process");
  if (!link) return 0;
  link_.reset();
  // From here on OnEncodedImage finds no link and enters finished pictures as stopped.
  if (encoder_callback_) encoder_callback_->SetLink(nullptr);
  return 0;
}

int VideoEncoderPlugin::OnDestLink(std::shared_ptr<PluginLinkInfo>) { return 0; }
int VideoEncoderPlugin::OnDestUnlink(std::shared_ptr<PluginLinkInfo>) { return 0; }

// ---- task operations ---------------------------------------------------------------

int32_t VideoEncoderPlugin::InitEnc(const VideoEncoderConfig& config) {
  return Invoke("InitEnc", "video_encoder_plugin.cc:616", [&] { return InitEncOnQueue(config); });
}

namespace {
// The encoder's own sheds the ledger holds: pictures the encoders skipped or
// failed on after taking them.
int64_t EncoderSheds() {
  // The ledger isn't tied to one encoder, so the sum means something only as a difference from the
  // value read when the stack was built.
  const PictureLedger now = ReadPictureLedger();
  return now.At(PictureStage::kEncoder, PictureCause::kEncoderSkip) +
         now.At(PictureStage::kEncoder, PictureCause::kError);
}
}  // namespace

// Takes the stack down from the top: the generic encoder, the video encoder under it, then the
// callbacks, which were handed over as bare pointers and must outlast both. Missing parts are
// skipped, so it can run on a plugin that never started or has already stopped. Setting state_ is
// left to the caller.
void VideoEncoderPlugin::ReleaseStack() {
  // The encoder stops delivering before the callbacks go.
  if (generic_encoder_) {
    // Release may still deliver pictures, so the totals are read after it.
    generic_encoder_->Release();
    generic_encoder_.reset();
    // What it took and neither gave out nor shed is lost with it.
    const int64_t out = shared_->pictures_out.load(std::memory_order_relaxed) - pictures_out_at_init_;
    const int64_t shed = EncoderSheds() - encoder_sheds_at_init_;
    // With 100 pictures taken, 96 given out and 1 shed, 100 - 96 - 1 = 3 are entered as lost to
    // the stop.
    CountPictures(PictureStage::kEncoder, PictureCause::kStop, pictures_in_ - out - shed);
  }
  pictures_in_ = 0;
  if (video_encoder_) {
    video_encoder_->Release();
    video_encoder_.reset();
  }
  generic_callback_.reset();
  encoder_callback_.reset();
  if (image_filter_) {
    image_filter_->Release();
    image_filter_.reset();
  }
  std::lock_guard<std::mutex> lock(shared_->stats_mutex);
  // Zero makes the next GetEncoderRealtimeInfo begin a new rate window, so time without an encoder
  // doesn't lower the first rate.
  last_info_sample_ms_ = 0;
}

// Builds a new stack: checks the config, creates the encoder, releases an older stack, connects
// the callbacks, applies the settings and then asks the encoder about itself. The checks and the
// creation come before the release, so an unsupported config leaves a running stack as it was.
// Later failures release the new stack and set kReset. kInitialised is set last, because
// DataProcess takes pictures from then on.
int32_t VideoEncoderPlugin::InitEncOnQueue(const VideoEncoderConfig& config) {
  VE_LOG(LS_INFO, "encoder init");
  // A new push: its refusals are told again.
  refusals_.Reset();
  configured_width_ = static_cast<int32_t>(config.width);
  configured_height_ = static_cast<int32_t>(config.height);
  // This only logs: an InitEnc without an UnInitEnc before it goes on and replaces the stack.
  if (state_.load() != kReset) {
    LogPrintf(rtc::LS_NONE, "check", __FILE__, __LINE__, "CHECK(mState == TOVA_VENCODER_RESET)");
  }
  CheckQueue();
  {
    std::lock_guard<std::mutex> lock(shared_->stats_mutex);
    last_info_sample_ms_ = 0;
  }
  if (config.fps == 0 || config.codec > 1) {
    VE_LOG(LS_ERROR, "init encoder failed, unsupported fps %d or codec %d",
           static_cast<int>(config.fps), static_cast<int>(config.codec));
    return static_cast<int32_t>(kVencCreateFailed);
  }
  avbase::VideoEncoderFormat format;
  if (config.codec == 1) {
    format.codec_type = avbase::kVideoCodecH265;
    format.h264_profile = 0;
    format.h265_profile = 1;
  } else {
    format.codec_type = avbase::kVideoCodecH264;
    format.h264_profile = 5;
    format.h265_profile = 0;
  }
  format.prefer_hardware = config.use_software ? 0 : 1;
  format.params["enable_dynamic"] = "true";
  std::shared_ptr<avbase::VideoEncoderFactory> factory = encoder_factory_;
  avbase::VideoEncoder* made = factory->CreateVideoEncoder(format);
  if (!made) {
    VE_LOG(LS_ERROR, "init encoder failed, create encoder failed.");
    return static_cast<int32_t>(kVencCreateFailed);
  }
  // A stack of an earlier InitEnc stops before the new one takes over.
  ReleaseStack();
  // Both totals outlive a stack, so their present values are the baselines for ReleaseStack. They
  // are read after the old stack has gone, or its last pictures would count for the new one.
  pictures_out_at_init_ = shared_->pictures_out.load(std::memory_order_relaxed);
  encoder_sheds_at_init_ = EncoderSheds();
  // The encoder has to go back to the factory that made it; the captured copy keeps that factory
  // alive until then.
  video_encoder_ = std::shared_ptr<avbase::VideoEncoder>(
      made, [factory](avbase::VideoEncoder* e) { factory->DestroyVideoEncoder(e); });
  // Each stack gets an info of its own, shared with its callback, so the counters begin at their
  // defaults.
  auto info = std::make_shared<EncoderRealtimeInfo>();
  info->target_fps = config.fps;
  info->target_bitrate_kbps = config.bitrate_kbps;
  {
    std::lock_guard<std::mutex> lock(shared_->stats_mutex);
    realtime_info_ = info;
  }
  // The callback keeps this pointer weakly; a strong one would form a cycle with encoder_callback_
  // and neither would be freed. shared_from_this needs the plugin to be owned by a shared_ptr.
  auto self = std::static_pointer_cast<VideoEncoderPlugin>(shared_from_this());
  encoder_callback_ = std::make_shared<LYNXVideoEncoderCallback>(self, GetTaskQueue(), info, shared_);
  // Stands between the encoder and encoder_callback_, which it gets as a bare pointer; both are
  // members so that they live until ReleaseStack.
  generic_callback_ = std::make_shared<avbase::GenericVideoEncoderCallback>(
      encoder_callback_.get(), avbase::GenericVideoEncoderCallback::kConvertToLengths, false);
  generic_encoder_ = std::make_shared<avbase::GenericEncoder>(video_encoder_.get(), generic_callback_.get());

  avbase::VideoCodecSettings settings;
  settings.width = static_cast<uint16_t>(config.width);
  settings.height = static_cast<uint16_t>(config.height);
  settings.start_bitrate_kbps = config.bitrate_kbps;
  settings.reserved_bitrate_kbps = config.bitrate_kbps;
  settings.max_bitrate_kbps = config.max_bitrate_kbps;
  settings.max_framerate = static_cast<uint16_t>(config.fps);
  // The default probe config of 50 frames at 25 fps gives 2 seconds here.
  settings.key_frame_interval_s = KeyFrameIntervalSeconds(config.gop_frames, config.fps);
  settings.periodic_key_frames = 0;
  settings.key_frame_interval_ms = 0;
  settings.b_frames = static_cast<uint8_t>(config.b_frames & 0xFF);
  settings.profile_hint = static_cast<uint8_t>(config.profile_hint & 0xFF);
  settings.content_mode = 0;
  settings.settings_flag = 1;
  settings.background_switch_to_software = 0;
  settings.codec = format;
  // In mode 1 the encoder keeps the key-frame interval itself, so DataProcess asks for a key frame
  // only after a ForceIdr.
  const int ret = generic_encoder_->InitEncode(&settings, 1);
  VE_LOG(LS_INFO, "init encoder, ret=%d formate %d ", ret, static_cast<int>(config.input_format));
  if (ret != 0) {
    // An encoder that refused its settings would refuse every frame.
    VE_LOG(LS_ERROR, "init encoder failed, encoder refused the settings, ret=%d", ret);
    ReleaseStack();
    state_ = kReset;
    return static_cast<int32_t>(kVencCreateFailed);
  }
  auto alignment_option =
      std::make_shared<avbase::VideoEncoderOptionBase>(avbase::kOptionWidthAlignment, 0);
  uint32_t alignment = 16;
  // The 16 stands unless the encoder names a positive width alignment, so the remainder below
  // never divides by zero.
  if (generic_encoder_->GetOption(alignment_option) == 0 && alignment_option->value > 0) {
    alignment = static_cast<uint32_t>(alignment_option->value);
  }
  // At an alignment of 16 a width of 640 leaves no remainder and needs no filter, while 648 leaves
  // 8 and gets one.
  if (config.width % alignment != 0) {
    image_filter_ = std::make_shared<ImageFilter>();
    if (image_filter_->Init(alignment, config.input_format) != 0) {
      VE_LOG(LS_ERROR, "imagefilter init failed");
      ReleaseStack();
      state_ = kReset;
      return static_cast<int32_t>(kVencCreateFailed);
    }
  }
  // Has to be set before NotifyEncoderKind, which reads it to choose the renderer's format.
  output_i420_ = config.input_format == I420;
  auto is_hardware = std::make_shared<avbase::VideoEncoderOptionBase>(avbase::kOptionIsHardware, 0);
  // An encoder that doesn't answer the question is treated as software, and the renderer is asked
  // for I420.
  const bool hardware = generic_encoder_->GetOption(is_hardware) == 0 && is_hardware->value == 1;
  NotifyEncoderKind(hardware);
  if (link_) encoder_callback_->SetLink(link_);
  state_ = kInitialised;
  return 0;
}

int32_t VideoEncoderPlugin::UpdateConfigReq(int32_t bitrate_kbps, int32_t /*max_kbps*/) {
  return Invoke("UpdateConfigReq", "video_encoder_plugin.cc:723",
                [&] { return UpdateConfigOnQueue(bitrate_kbps); });
}

// Changes the target bitrate of the running encoder and keeps the frame rate given at InitEnc. The
// encoder's own answer is returned.
int32_t VideoEncoderPlugin::UpdateConfigOnQueue(int32_t bitrate_kbps) {
  if (state_.load() != kInitialised) {
    VE_LOG(LS_ERROR, "updateconfig ,video encoder without init");
    return static_cast<int32_t>(kVencWrongState);
  }
  CheckQueue();
  if (!generic_encoder_) {
    SendState(kVencWrongState, 0, 0);
    return static_cast<int32_t>(kVencWrongState);
  }
  uint32_t fps = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->stats_mutex);
    fps = realtime_info_->target_fps;
    realtime_info_->target_bitrate_kbps = static_cast<uint32_t>(bitrate_kbps);
    // The next encoded frame begins a new span, so duration_us counts from the rate change.
    realtime_info_->first_pts = 0;
  }
  // SetRates takes bits per second: 1500 kbps become 1500000.
  const uint32_t bps = static_cast<uint32_t>(bitrate_kbps) * 1000;
  VE_LOG(LS_INFO, "Encoder set bitrate %d", static_cast<int>(bps));
  return generic_encoder_->SetRates(bps, fps);
}

int32_t VideoEncoderPlugin::SwitchEncoderType(int32_t type) {
  return Invoke("SwitchEncoderType", "video_encoder_plugin.cc:753",
                [&] { return SwitchEncoderTypeOnQueue(type); });
}

// Type 1 is sent as 1 and every other value as 0. If the encoder then changes its implementation,
// the news comes back as kEventImpSwitch, and that event tells the renderer the new format.
int32_t VideoEncoderPlugin::SwitchEncoderTypeOnQueue(int32_t type) {
  if (state_.load() != kInitialised) {
    VE_LOG(LS_ERROR, "SwitchEncoderType, but video encoder without init");
    return static_cast<int32_t>(kVencWrongState);
  }
  if (!generic_encoder_) {
    VE_LOG(LS_ERROR, "SwitchEncoderType, but generic_encoder_ is null");
    SendState(kVencWrongState, 0, 0);
    return static_cast<int32_t>(kVencWrongState);
  }
  auto option = std::make_shared<avbase::VideoEncoderOptionBase>(
      avbase::kOptionWantedImplementation, type == 1 ? 1 : 0);
  return generic_encoder_->SetOption(option);
}

int32_t VideoEncoderPlugin::ForceIdr(int32_t /*reserved*/) {
  return Invoke("ForceIdr", "video_encoder_plugin.cc:770", [&] { return ForceIdrOnQueue(); });
}

// Only raises a flag; the key frame is made from the next picture that DataProcess hands to the
// encoder, so nothing comes out while no pictures arrive.
int32_t VideoEncoderPlugin::ForceIdrOnQueue() {
  if (state_.load() == kInitialised && video_encoder_ && generic_callback_) {
    VE_LOG(LS_INFO, "VideoEncoderPlugin ForceIdr");
    key_frame_requested_ = true;
    return 0;
  }
  VE_LOG(LS_ERROR, "force idr, video encoder without init");
  SendState(kVencWrongState, 0, 0);
  return static_cast<int32_t>(kVencWrongState);
}

int32_t VideoEncoderPlugin::UnInitEnc(int32_t /*reserved*/) {
  return Invoke("UnInitEnc", "video_encoder_plugin.cc:810", [&] { return UnInitEncOnQueue(); });
}

// Stops the encoder, then refuses new pictures, then empties the queue. A call without a stack
// reports kVencWrongState and changes neither the state nor the waiting pictures.
int32_t VideoEncoderPlugin::UnInitEncOnQueue() {
  CheckQueue();
  if (!generic_encoder_) {
    VE_LOG(LS_ERROR, "VideoEncoderPlugin encoder is not initialized");
    SendState(kVencWrongState, 0, 0);
    return static_cast<int32_t>(kVencWrongState);
  }
  ReleaseStack();
  VE_LOG(LS_INFO, "EncoderUnInitReq leave msg %d", static_cast<int>(queued_frames_.load()));
  state_ = kReset;
  // Pictures still waiting were meant for the old encoder; left in the queue, they could reach the
  // one a following InitEnc sets up.
  GetTaskQueue()->ClearDataTasks();
  VE_LOG(LS_INFO, "EncoderUnInitReq finish leave msg %d", static_cast<int>(queued_frames_.load()));
  return 0;
}

// ---- caller-thread operations ---------------------------------------------------------

EncoderRealtimeInfo VideoEncoderPlugin::GetEncoderRealtimeInfo() {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(shared_->stats_mutex);
  // Without a running encoder the caller gets a default info and not the last push's numbers.
  if (!realtime_info_ || state_.load() != kInitialised) return EncoderRealtimeInfo();
  // The first call only marks the start of the window: elapsed is 0 and the rates stay as they
  // are.
  if (last_info_sample_ms_ == 0) last_info_sample_ms_ = now;
  const int32_t elapsed = static_cast<int32_t>(now - last_info_sample_ms_);
  EncoderRealtimeInfo& info = *realtime_info_;
  // New rates are worked out once more than a second has passed; until then the last ones stand.
  // 26 frames in 1040 ms give 26 * 1000 / 1040 = 25 fps, and a fraction would be cut off. All
  // callers share this window, CheckQueue included.
  if (elapsed >= 1001) {
    info.fps = static_cast<uint32_t>(static_cast<double>(info.window_frames) * 1000.0 / elapsed);
    info.bitrate_bps = static_cast<int64_t>(static_cast<double>(info.window_bits) * 1000.0 / elapsed);
    info.window_frames = 0;
    info.window_bits = 0;
    last_info_sample_ms_ = now;
  }
  // The copy is made while the lock is still held, so its fields belong together.
  return info;
}

void VideoEncoderPlugin::ClearFrameQueue() {
  GetTaskQueue()->ClearDataTasks();
  // The mark is lowered without sending kVencQueueEmpty, and the next time the queue fills up it
  // is reported again.
  queue_full_ = false;
}

// A negative id means no renderer, and the surface and encoder-kind messages are then not sent.
void VideoEncoderPlugin::SetRenderPluginId(int32_t plugin_id) { render_plugin_id_ = plugin_id; }

}  // namespace avcore
