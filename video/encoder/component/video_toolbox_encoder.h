/*
 * Encode submits a frame to the compression session along with a FrameEncodeParams, and the
 * session answers later through OutputCallback, which leads to OnOutput and the registered
 * callback. Two threads therefore meet in this class: state of the output side sits behind
 * output_mutex_, and single values needed by both are atomics. A callback must be registered and
 * InitEncode called before the first Encode, since that is the call which creates the session.
 * Errors found after submission reach the callback as events, not as a result of Encode.
 */
#pragma once
// Hardware H.264/H.265 encoder over a compression session: lazy session,
// resets, crop and scale of pixel buffers, key-frame rules by mode, and the
// output handler that turns samples into Annex B encoded frames.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "video/encoder/component/nalu_rewriter.h"
#include "video/encoder/video_encoder.h"
#include "video/h264_bitstream/h264_bitstream_parser.h"
#include "platform/videotoolbox/videotoolbox.h"

namespace avbase {

// H.265 is offered by the session and the mobile system version is 11 or later.
bool IsHevcAvailable();

class VideoToolboxEncoder : public VideoEncoder {
 public:
  explicit VideoToolboxEncoder(const VideoEncoderFormat& format);
  ~VideoToolboxEncoder() override;

  // In mode 0 a picture below the minimum size is refused here with -13. Mode 1 accepts the same
  // settings.
  int InitEncode(const VideoCodecSettings* settings, int mode) override;
  int Release() override;
  int RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) override;
  int Encode(std::shared_ptr<VideoFrame> frame, int frame_type) override;
  int Flush() override;
  std::vector<int> GetSupportedBufferTypes() override;
  // An unchanged rate sets no session property. In the background the answer is -1, yet the rate
  // is not lost.
  int SetRates(uint32_t bitrate_bps, uint32_t frame_rate) override;
  int SetOption(std::shared_ptr<VideoEncoderOptionBase> option) override;
  int GetOption(std::shared_ptr<VideoEncoderOptionBase> option) override;

  // For tests.
  plat::VTCompressionSessionRef session_for_testing() const { return session_; }
  void crop_for_testing(int* x, int* y, int* w, int* h) const {
    *x = crop_x_;
    *y = crop_y_;
    *w = crop_width_;
    *h = crop_height_;
  }
  void ConfigureCropSizeForTesting(int source_width, int source_height) {
    ConfigureCropSize(source_width, source_height);
  }

  // Incomplete here, which is enough for the pointers in pending_params_. The full definition must
  // be visible wherever the unique_ptr of OnOutput is destroyed.
  struct FrameEncodeParams;

 private:
  int ResetCompressionSession(const webrtc::ColorSpace& color_space);
  void ConfigureCompressionSession(const webrtc::ColorSpace& color_space);
  void DestroyCompressionSession();
  void SetEncoderBitrateBps(uint32_t bitrate_bps, uint32_t frame_rate);
  void SetProperty(const char* key, const plat::VTValue& value);
  void ConfigureCropSize(int source_width, int source_height);
  plat::PixelBuffer* CropAndScalePixelBuffer(const webrtc::ColorSpace& color_space,
                                             plat::PixelBuffer* source, bool* reset);
  int ResetForFrame(int width, int height, const webrtc::ColorSpace& color_space, bool had_pool,
                    bool need_reset);
  void SendErrorEvent(int32_t major, int32_t minor);
  void ReportEvent(std::shared_ptr<VideoEncoderEventBase> event);
  static void OutputCallback(void* encoder, void* params, plat::OSStatus status,
                             uint32_t info_flags, plat::CMSampleBufferRef sample);
  // Owns params and frees them on return, so an entry still in pending_params_ after that would
  // dangle.
  void OnOutput(std::unique_ptr<FrameEncodeParams> params, plat::OSStatus status,
                uint32_t info_flags, const plat::CMSampleBufferRef& sample);

  // Not owned: the registered object must outlive its use on the output thread.
  std::atomic<VideoEncoderCallback*> callback_{nullptr};
  plat::VTCompressionSessionRef session_ = nullptr;
  uint32_t target_bitrate_bps_ = 0;
  uint32_t session_bitrate_bps_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t crop_x_ = 0;
  int32_t crop_y_ = 0;
  int32_t crop_width_ = 0;
  int32_t crop_height_ = 0;
  int32_t crop_source_width_ = 0;
  int32_t crop_source_height_ = 0;
  uint32_t frame_rate_ = 15;
  std::atomic<int32_t> mode_{0};
  std::atomic<int64_t> last_key_frame_ms_{0};
  std::vector<uint8_t> scale_buffer_;
  int64_t last_encode_call_ms_ = 0;
  uint32_t key_frame_interval_s_ = 0;
  std::atomic<bool> allow_frame_reordering_{false};
  // When set, Encode in the background answers -13 instead of dropping the frame with 0.
  bool background_switch_to_software_ = false;
  // Output-thread state, under output_mutex_.
  std::mutex output_mutex_;
  int64_t reorder_output_count_ = 0;
  int64_t reorder_first_pts_ms_ = 0;
  int64_t reorder_dts_offset_ms_ = -1;
  int64_t reorder_last_decode_ms_ = 0;
  webrtc::H264BitstreamParser bitstream_parser_;
  // Emitted ids use 15 bits, so 32767 is followed by 0.
  uint16_t picture_id_ = 0;
  bool first_frame_reported_ = false;
  rtc::Buffer annexb_buffer_;
  // Submitted frames the session has not answered yet; an invalidated
  // session drops them unanswered.
  std::unordered_set<FrameEncodeParams*> pending_params_;

  std::string profile_level_;
  std::atomic<uint32_t> codec_type_{kVideoCodecH264};
  std::string stream_label_;
  uint32_t ssrc_ = 0;
  // The first two entries are the smallest longer and shorter side. Option 102 tells each raised
  // to the codec's own minimum, so 640x8 for H.265 is told as 640x16.
  int32_t min_size_[4] = {0, 0, 0, 0};
  int32_t input_log_count_ = 0;
  int64_t last_input_ms_ = 0;
  const std::string name_ = "VideoToolbox";
  std::atomic<uint32_t> session_create_cost_ms_{0};
  std::atomic<uint32_t> submitted_frames_{0};
  int64_t last_submitted_capture_ms_ = -1;
  // Rates asked for while in the background, applied in the foreground.
  bool rates_pending_ = false;
};

class VideoToolboxVideoEncoderFactory : public VideoEncoderFactory {
 public:
  VideoToolboxVideoEncoderFactory();
  // Returns null for codec types other than 3 and 4.
  VideoEncoder* CreateVideoEncoder(const VideoEncoderFormat& format) override;
  const std::vector<VideoEncoderFormat>& GetSupportedFormats() override { return formats_; }

 private:
  std::vector<VideoEncoderFormat> formats_;
};

}  // namespace avbase
