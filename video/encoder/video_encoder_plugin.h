#pragma once
// The video encoder plugin (id 5): encodes the render plugin's frames and
// sends VideoPacket units on its link to the publisher.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/picture_ledger.h"
#include "foundation/services/video_encoder_plugin_interface.h"
#include "foundation/utils/refusal_notices.h"
#include "video/encoder/generic_encoder.h"
#include "video/encoder/image_filter.h"
#include "video/encoder/video_encoder.h"

namespace avcore {

class MicroCoreHandler;
class SerialTaskQueue;
class VideoEncoderPlugin;

// Event codes the plugin reports to the engine.
enum VideoEncoderStateCode : uint32_t {
  kVencQueueEmpty = 0x10003001,
  kVencQueueFull = 0x10003002,
  kVencCreateFailed = 0x10003003,
  kVencError = 0x10003006,
  kVencWrongState = 0x10003101,
  kVencInputError = 0x10003102,
};

// Input time of each frame handed to the encoder, matched with its output by
// presentation time. Bounded: a match drops the older records, and the
// oldest record goes when the list is full.
class FrameTimeList {
 public:
  static constexpr size_t kCapacity = 64;

  void Append(int64_t input_ms, int64_t pts_us);
  // Size before the call, and the input time of the record for `pts_us`
  // (removed with every older record); false when none matched.
  bool Match(int64_t pts_us, int64_t* input_ms, size_t* size_before);
  size_t size();
  void Clear();

 private:
  struct Record {
    int64_t input_ms;
    int64_t pts_us;
  };
  std::mutex mutex_;
  std::deque<Record> records_;
};

// State the plugin shares with its encoder callback.
struct VideoEncoderShared {
  // Encoded pictures that came out of the encoder stack (configuration
  // packets not counted).
  std::atomic<int64_t> pictures_out{0};
  std::mutex stats_mutex;
  FrameTimeList frame_times;
  std::function<int64_t()> now_ms;
};

class LYNXVideoEncoderCallback : public avbase::VideoEncoderCallback {
 public:
  LYNXVideoEncoderCallback(std::weak_ptr<VideoEncoderPlugin> plugin,
                           std::weak_ptr<SerialTaskQueue> queue,
                           std::shared_ptr<EncoderRealtimeInfo> realtime_info,
                           std::shared_ptr<VideoEncoderShared> shared);
  ~LYNXVideoEncoderCallback() override;

  int OnEncodedImage(std::shared_ptr<avbase::EncodedVideoFrame> frame) override;
  void OnEvent(std::shared_ptr<avbase::VideoEncoderEventBase> event) override;

  void SetLink(std::shared_ptr<PluginLinkInfo> link);

 private:
  void ReportError(const avbase::VideoEncoderEventError& error);

  std::weak_ptr<VideoEncoderPlugin> plugin_;
  std::weak_ptr<SerialTaskQueue> queue_;
  std::shared_ptr<EncoderRealtimeInfo> realtime_info_;
  std::mutex link_mutex_;
  std::shared_ptr<PluginLinkInfo> link_;
  std::atomic<bool> sps_changed_pending_{true};
  std::shared_ptr<VideoEncoderShared> shared_;
  int64_t last_size_warning_ms_ = -1;  // under the list's use on the output thread
  std::mutex error_mutex_;
  std::map<int32_t, int64_t> last_error_ms_;  // by major code
};

class VideoEncoderPlugin : public VideoEncoderPluginInterface {
 public:
  enum State : uint32_t { kInitialised = 0, kReset = 1 };
  static constexpr uint32_t kQueueFullFrames = 13;
  static constexpr uint32_t kQueueEmptyFrames = 1;

  // A null factory makes the dynamic encoder factory (software and hardware).
  VideoEncoderPlugin(MicroCoreHandler* owner, uint32_t id = 5,
                     std::shared_ptr<avbase::VideoEncoderFactory> factory = nullptr);
  ~VideoEncoderPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data, std::shared_ptr<PluginLinkInfo> link) override;
  int PluginMsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int OnSourceLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnSourceUnlink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestLink(std::shared_ptr<PluginLinkInfo> link) override;
  int OnDestUnlink(std::shared_ptr<PluginLinkInfo> link) override;

  int32_t InitEnc(const VideoEncoderConfig& config) override;
  int32_t UpdateConfigReq(int32_t bitrate_kbps, int32_t max_kbps) override;
  int32_t SwitchEncoderType(int32_t type) override;
  int32_t UnInitEnc(int32_t reserved) override;
  int32_t ForceIdr(int32_t reserved) override;
  EncoderRealtimeInfo GetEncoderRealtimeInfo() override;
  void ClearFrameQueue() override;
  void SetRenderPluginId(int32_t plugin_id) override;

  // Wall-clock milliseconds for input times, output times and rates.
  void SetTimeSourceForTesting(std::function<int64_t()> now_ms);
  // Test seam: every plugin drops `drop` of every `of` pictures before its
  // encoder, spread evenly and the first kept (1 of 2: every other picture),
  // as a push that loses that share of its video would; 0 drops none.
  static void SetDropPicturesForTesting(int drop, int of);
  // Tells the render plugin which frames to produce.
  void NotifyEncoderKind(bool hardware);
  void SendState(uint32_t code, uint32_t param1, uint32_t param2);
  int32_t render_plugin_id() const { return render_plugin_id_.load(); }
  uint32_t state() const { return state_.load(); }
  bool has_image_filter() const { return image_filter_ != nullptr; }
  uint32_t queued_frames() const { return queued_frames_.load(); }

  // (gop_frames + fps - 2) / fps: seconds spanned by a GOP, rounded up.
  static uint32_t KeyFrameIntervalSeconds(uint32_t gop_frames, uint32_t fps);

 private:
  int32_t Invoke(const char* name, const char* where, const std::function<int32_t()>& body);
  int32_t InitEncOnQueue(const VideoEncoderConfig& config);
  int32_t UpdateConfigOnQueue(int32_t bitrate_kbps);
  int32_t SwitchEncoderTypeOnQueue(int32_t type);
  int32_t UnInitEncOnQueue();
  int32_t ForceIdrOnQueue();
  void CheckQueue();
  void ReleaseStack();
  int64_t NowMs() const;

  std::shared_ptr<PluginLinkInfo> link_;
  std::atomic<bool> output_i420_{false};
  std::shared_ptr<ImageFilter> image_filter_;
  std::atomic<uint32_t> state_{kReset};
  std::atomic<bool> queue_full_{false};
  std::atomic<uint32_t> queued_frames_{0};
  std::shared_ptr<avbase::VideoEncoderFactory> encoder_factory_;
  std::shared_ptr<avbase::GenericEncoder> generic_encoder_;
  std::shared_ptr<avbase::VideoEncoder> video_encoder_;
  std::shared_ptr<avbase::GenericVideoEncoderCallback> generic_callback_;
  std::shared_ptr<LYNXVideoEncoderCallback> encoder_callback_;
  bool key_frame_requested_ = false;
  std::shared_ptr<EncoderRealtimeInfo> realtime_info_;  // under the statistics mutex
  std::atomic<int32_t> render_plugin_id_{-1};
  int64_t last_info_sample_ms_ = 0;                     // under the statistics mutex
  std::shared_ptr<VideoEncoderShared> shared_;
  // Pictures the encoder stack took (Encode answered 0) since it was set up,
  // and the ledger's counts of the encoder's own sheds then: what it still
  // holds when it is released is counted as shed by the stop. On the queue.
  int64_t pictures_in_ = 0;
  int64_t pictures_out_at_init_ = 0;
  int64_t encoder_sheds_at_init_ = 0;
  // Why pictures were refused, told once per encoder set-up (a push); on
  // the plugin's queue.
  RefusalNotices refusals_;
  int32_t configured_width_ = 0;
  int32_t configured_height_ = 0;
};

}  // namespace avcore
