#pragma once
// The software H.264 encoder behind the encoder interface: parameter sets for
// the three modes, key frames, size changes, rates and output records.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/h264/api/svc_encoder.h"
#include "video/encoder/video_encoder.h"

namespace avbase {

class RuzuR264EncoderImpl : public VideoEncoder {
 public:
  // How the encoder object is made and destroyed; tests put a fake in.
  using CreateFn = std::function<int32_t(ISVCEncoder**)>;
  using DestroyFn = std::function<void(ISVCEncoder*)>;

  explicit RuzuR264EncoderImpl(const VideoEncoderFormat& format);
  ~RuzuR264EncoderImpl() override;

  int InitEncode(const VideoCodecSettings* settings, int mode) override;
  int Release() override;
  int RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) override;
  int Encode(std::shared_ptr<VideoFrame> frame, int frame_type) override;
  int Flush() override;
  std::vector<int> GetSupportedBufferTypes() override;
  int SetRates(uint32_t bitrate_bps, uint32_t frame_rate) override;
  int SetOption(std::shared_ptr<VideoEncoderOptionBase> option) override;
  int GetOption(std::shared_ptr<VideoEncoderOptionBase> option) override;

  // Setters every run-time change goes through.
  void SetPreset(int32_t preset);
  void SetFastQp(bool on);
  void SetSpeedup(int32_t index);
  void SetMinMaxQP(int32_t min_qp, int32_t max_qp);
  void SetSameMinMaxQpSvc(bool on);
  int SetQPLimit(int32_t max_qp, int32_t min_qp);
  int SetQPNormal();
  int SetStandardStream(uint8_t request);
  int SetResolution();

  // Most feedback words one frame may carry.
  static constexpr uint32_t kMaxFeedbackWords = 10;

  void SetEncoderFunctionsForTesting(CreateFn create, DestroyFn destroy);
  const SEncParamExt& params_for_testing() const { return params_; }
  const SoftwareEncoderSwitches& switches_for_testing() const { return op_; }
  int32_t width_for_testing() const { return width_; }
  int32_t height_for_testing() const { return height_; }
  uint16_t picture_id_for_testing() const { return picture_id_; }
  int64_t last_feedback_ms_for_testing() const { return last_feedback_ms_; }
  int32_t min_qp_for_testing() const { return min_qp_; }
  int32_t max_qp_for_testing() const { return max_qp_; }
  int32_t enc_fps_for_testing() const { return enc_fps_; }

  // The trace sink given to the encoder; runs on the encoder's threads.
  static void TraceSink(void* context, int32_t level, const char* text);

 private:
  std::string Bind() const;
  void BuildParamsMode0();
  void BuildParamsMode1(const VideoCodecSettings& settings);
  void BuildParamsMode2(const VideoCodecSettings& settings);
  void ApplyParams();
  void RefreshParams();
  void ReportEvent(std::shared_ptr<VideoEncoderEventBase> event);
  void SendErrorEvent(int32_t major, int32_t minor);
  // Run-time adaptation, called from Encode in this order.
  void HandleFeedback(const VideoFrame& frame);
  void HandleFeedbackWord(uint64_t word, int64_t now);
  bool ApplyKeyFrameQpLimit(int64_t start_ms);
  void AdaptPerFrame();
  void AdaptToEncodeTime();
  void ApplyWithSpareTemporalLayers(bool restore);
  uint8_t RefPictureIdDelta(const SFrameBSInfo& info);

  ISVCEncoder* ruzur264_encoder_ = nullptr;
  // Pictures with a smaller side are refused, once told.
  static constexpr int kMinPictureSide = 16;
  bool told_too_small_ = false;
  int32_t width_ = 0;
  int32_t height_ = 0;
  float max_frame_rate_ = 0.0f;
  uint32_t target_bps_ = 0;
  uint32_t max_bps_ = 0;
  uint32_t key_frame_interval_ = 0;
  uint32_t profile_ = 77;
  bool force_standard_ = false;
  VideoEncoderCallback* callback_ = nullptr;
  uint16_t picture_id_ = 0;
  uint8_t num_temporary_layers_ = 1;
  int64_t last_key_frame_ms_ = -1;
  int64_t last_recovery_request_ms_ = 0;
  bool first_output_seen_ = false;
  bool first_key_response_pending_ = true;
  // Inputs of the encode-time adaptation.
  int32_t enc_time_ms_ = 0;
  int32_t enc_fps_ = 0;
  int32_t slow_frames_ = 0;
  int32_t fast_frames_ = 0;
  int32_t very_fast_frames_ = 0;
  bool feedback_count_logged_ = false;
  int32_t max_qp_ = 0;
  int32_t min_qp_ = 0;
  int32_t entropy_cabac_ = 0;
  int64_t last_feedback_ms_ = -1;
  SEncParamExt params_{};
  int32_t preset_ = 0;
  uint32_t mode_ = 0;
  uint8_t threads_ = 0;
  bool infinite_gop_ = false;
  std::string stream_label_;
  uint32_t ssrc_ = 0;
  const std::string name_ = "RuzuR264";
  int32_t screen_frame_rate_ = 24;
  bool first_frame_reported_ = false;
  uint32_t init_cost_ms_ = 0;
  uint32_t submitted_frames_ = 0;
  SoftwareEncoderSwitches op_;
  int32_t init_mode_ = 0;
  // Carried from the switches; no encoder field takes it.
  bool extra_param_flag_ = false;
  CreateFn create_;
  DestroyFn destroy_;
};

// Makes the software encoder for H.264 formats.
class InternalEncoderFactory : public VideoEncoderFactory {
 public:
  InternalEncoderFactory();
  VideoEncoder* CreateVideoEncoder(const VideoEncoderFormat& format) override;
  const std::vector<VideoEncoderFormat>& GetSupportedFormats() override { return formats_; }

 private:
  std::vector<VideoEncoderFormat> formats_;
};

}  // namespace avbase
