#pragma once
// Turns an encoded video frame with its codec information into the RTP video
// header and hands it to the stream's RTP/RTCP module while active.
#include <cstdint>
#include <vector>

#include "foundation/rtc_base/critical_section.h"
#include "realtime/call/encoded_image.h"
#include "realtime/rtp_rtcp/rtp_sender_interfaces.h"

namespace webrtc_qos {

class RtpRtcp;

class PayloadRouter : public EncodedImageCallback {
 public:
  PayloadRouter(const std::vector<RtpRtcp*>& rtp_modules, int32_t payload_type);
  ~PayloadRouter() override;
  PayloadRouter(const PayloadRouter&) = delete;
  PayloadRouter& operator=(const PayloadRouter&) = delete;

  // On a change, switches sending and media sending of every module.
  void SetActive(bool active);
  bool IsActive();

  // {1, 0} while inactive, for a simulcast index without a module, or when
  // the module refuses the frame; else {0, frame id}.
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info,
                        const RTPFragmentationHeader* fragmentation) override;

  // The header the router hands to the module; exposed for tests.
  static RTPVideoHeader BuildVideoHeader(const EncodedImage& image, const CodecSpecificInfo* info,
                                         const RTPFragmentationHeader* fragmentation,
                                         size_t* simulcast_idx);

 private:
  rtc::CriticalSection crit_;
  bool active_ = false;
  const std::vector<RtpRtcp*> rtp_modules_;
  const int32_t payload_type_;
};

}  // namespace webrtc_qos
