/*
 * Shows one record as a plain-text report in a read-only area under the close button. Report reads
 * nothing but the record, so it can be called without a page. updateData builds the string during
 * the call and posts only that string to the main queue, where the text view is changed.
 */
#include "diagnostics/overlay/tova_push_debug_text_view.h"

#include <cinttypes>

#include "platform/dispatch/dispatch.h"

namespace c2d = plat::canvas2d;
using diagnostics::overlay::Format;

std::shared_ptr<TovaPushDebugTextView> TovaPushDebugTextView::Create(const plat::Rect& frame) {
  // setupSubView calls shared_from_this, which needs a shared_ptr that already owns the object, so
  // the setup cannot move into the constructor.
  auto v = std::shared_ptr<TovaPushDebugTextView>(new TovaPushDebugTextView(frame));
  v->setupSubView();
  return v;
}

void TovaPushDebugTextView::setupSubView() {
  diagnostics::overlay::AddPageBackground(*this);
  back_button_ = diagnostics::overlay::AddPageBackButton(*this);
  // A strong pointer in the handler would form a cycle from page to button and back, and the page
  // would never be freed.
  std::weak_ptr<TovaPushDebugTextView> weak =
      std::static_pointer_cast<TovaPushDebugTextView>(shared_from_this());
  back_button_->addTarget([weak](c2d::Button&) {
    if (auto self = weak.lock()) self->backButtonAction();
  });
  const double top = c2d::MaxY(back_button_->frame());
  const plat::Rect f = frame();
  text_view_ = c2d::TextView::Create(plat::MakeRect(20, top, f.size.width - 40, f.size.height - top));
  text_view_->setTextColor(c2d::RedColor());
  text_view_->setBackgroundColor(c2d::ClearColor());
  text_view_->setFont(c2d::FontWithName("Arial", 14));
  text_view_->setEditable(false);
  text_view_->setText("Empty Data");
  addSubview(text_view_);
}

std::string TovaPushDebugTextView::Report(const TovaPushDebugInfo& r) {
  // The gap between two values that share a line.
  const std::string s(10, ' ');
  // An unset string prints as "(null)". Otherwise the pointer refers into the record and is used
  // only while this call lasts.
  const char* url = r.url ? r.url->c_str() : "(null)";
  const char* res = r.resolution ? r.resolution->c_str() : "(null)";
  std::string out;
  out += Format("URL : %s\n", url);
  out += "\n<System Data>\n";
  // The doubled percent sign prints one, so 12.5 becomes "CPU : 12.50%".
  out += Format("CPU : %.2f%%", static_cast<double>(r.cpu)) + s +
         Format("MEM : %.2fMB\n", static_cast<double>(r.memory));
  out += "\n<Basic Data>\n";
  out += Format("Channel : %d, SampleRate: %d\n", r.audioChannel, r.samplerate);
  out += Format("AudioEncoderMode : %d\n", r.audioEncoderMode);
  out += Format("VideoEncoderMode : %d\n", r.videoEncoderMode);
  out += Format("RES : %s", res) + s + Format("UploadBitrate : %dkb/s\n", r.allUploadBitrate);
  out += Format("VideoUploadBitrate : %dkb/s", r.videoUploadBitrate) + s +
         Format("AudioUploadBitrate : %dkb/s\n", r.audioUploadBitrate);
  // The height is a 64-bit unsigned value, so it needs its own format: 4294967301 prints in full,
  // where %d would not match the argument's size.
  out += Format("Width : %d, Heigth: %" PRIu64 "\n", r.videoWidth, r.videoHeight);
  out += Format("AudioEncodeBitrate: %d, VideoEncodeBitrate: %d\n", r.audioEncodedBitrate,
                r.videoEncodedBitrate);
  out += "\n<Queue Buffer>\n";
  out += Format("VideoRender : %d\n", r.videoRenderBuffer);
  out += Format("VideoEncode : %d", r.videoEncodeBuffer) + s +
         Format("AudioEncode : %d\n", r.audioEncodeBuffer);
  out += Format("VideoUpload : %d", r.videoUploadBuffer) + s +
         Format("AudioUpload : %d\n", r.audioUploadBuffer);
  out += "\n<FPS>\n";
  out += Format("VideoCapture : %d", r.videoCaptureFPS) + s +
         Format("VideoRender : %d\n", r.videoRenderFPS);
  out += Format("VideoEncode : %d", r.videoEncodeFPS) + s +
         Format("VideoUpload : %d\n", r.videoUploadFPS);
  out += "\n<Drop Packet>\n";
  out += Format("VideoUpload : %d", r.videoUploadDropCount) + s +
         Format("AudioUpload : %d\n", r.audioUploadDropCount);
  out += "\n<Bitrate Control>\n";
  out += Format("AudioUploadLast : %d Kbps\n", r.latestUploadAudioBitrate);
  out += Format("VideoUploadLast : %d Kbps\n", r.latestUploadVideoBitrate);
  out += Format("BufferSizeLast : %d\n", r.latestUploadSendSize);
  out += Format("SendTimeLast : %d\n", r.latestUploadSendTime);
  return out;
}

void TovaPushDebugTextView::updateData(const TovaPushDebugInfo* info) {
  // Formatted before posting, so the caller may change or free the record as soon as the call
  // returns.
  std::string text = info ? Report(*info) : std::string("Empty Data");
  auto self = std::static_pointer_cast<TovaPushDebugTextView>(shared_from_this());
  plat::DispatchQueue::Main()->Async(
      [self, text = std::move(text)]() mutable { self->text_view_->setText(std::move(text)); });
}
