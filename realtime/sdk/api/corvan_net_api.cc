/*
 * Puts a locked, null-checked front on NetsdkEngine and formats request results as text. The
 * instance calls take mu_, check that an engine exists (Create checks that none does) and forward
 * to it, returning -1 on refusal where they return a value. Create and Destory bracket an engine's
 * life and may alternate on one ZenoNet. Received video goes from the engine through
 * VideoCallbackWrapper to the client's callback.
 */
#include "realtime/sdk/api/corvan_net_api.h"

#include "realtime/sdk/engine/netsdk_engine.h"

namespace mirel {
namespace {

// Joins the pairs of the result texts.
const std::string kSeparator = "&";

constexpr char kApi[] = "corvan_net_api";

// cond describes the failure, not the requirement: the macro logs and returns when it is true. As
// a macro it records the caller's line and function, and ret may be left empty in a void method.
#define CHECK_OR(cond, text, ret)                                                        \
  do {                                                                                   \
    if (cond) {                                                                          \
      ::mirel::NetsdkLogger::Instance().Log(__FILE__, __LINE__, __func__, kNetsdkLogError, \
                                            kApi, "check fail, %s", text);               \
      return ret;                                                                        \
    }                                                                                    \
  } while (0)

}  // namespace

void VideoCallbackWrapper::OnReceive(int32_t stream_id, const std::string& track_label, uint32_t ssrc,
                                     const rtc::scoped_refptr<VideoPacket>& packet) {
  if (!callback_) return;
  // The local copy holds its own reference, so the packet outlives the client's call even if the
  // caller's pointer is reset meanwhile.
  rtc::scoped_refptr<VideoPacket> held = packet;
  callback_->OnVideoReceive(stream_id, track_label, ssrc, held);
}

NetSdkHandler::~NetSdkHandler() {
  if (engine) {
    // The engine is stopped and deleted before the wrapper, because Create gave it a raw pointer
    // to that wrapper.
    engine->Stop();
    delete engine;
  }
  delete video_wrapper;
  delete audio_callback;
}

ZenoNet::ZenoNet() : handler_(new NetSdkHandler) {}

ZenoNet::~ZenoNet() {
  std::lock_guard<std::mutex> lock(mu_);
  delete handler_;
  handler_ = nullptr;
}

int ZenoNet::Create(const ZenoNetConfig& config) {
  std::lock_guard<std::mutex> lock(mu_);
  CHECK_OR(!handler_ || handler_->engine, "!handler || (handler->engine)", -1);
  handler_->engine = new NetsdkEngine(config, config.stream_mode);
  handler_->video_wrapper = new VideoCallbackWrapper(config.callback);
  // The engine stays in handler_ whatever Start returns, so after a failed start Destory must run
  // before Create is accepted again. config.callback is not owned here and has to outlive the
  // engine.
  return handler_->engine->Start(config.audio_factory, config.callback, handler_->video_wrapper, nullptr);
}

int ZenoNet::Destory() {
  std::lock_guard<std::mutex> lock(mu_);
  CHECK_OR(!handler_ || !handler_->engine, "!handler || !(handler->engine)", -1);
  handler_->engine->Stop();
  delete handler_->engine;
  delete handler_->video_wrapper;
  delete handler_->audio_callback;
  // Clearing the pointers lets a later Create pass its check and keeps ~NetSdkHandler from
  // deleting the same objects twice.
  handler_->engine = nullptr;
  handler_->video_wrapper = nullptr;
  handler_->audio_callback = nullptr;
  return 0;
}

void ZenoNet::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  CHECK_OR(!handler_ || !handler_->engine, "!handler || !(handler->engine)", );
  handler_->engine->Reset();
}

int ZenoNet::Publish(const StreamParam& param, const std::string& tag) {
  std::lock_guard<std::mutex> lock(mu_);
  CHECK_OR(!handler_ || !handler_->engine, "!handler || !(handler->engine)", -1);
  return handler_->engine->Publish(param, tag);
}

int ZenoNet::UnPublish(int32_t stream_id, const std::string& tag) {
  std::lock_guard<std::mutex> lock(mu_);
  CHECK_OR(!handler_ || !handler_->engine, "!handler || !(handler->engine)", -1);
  return handler_->engine->UnPublish(stream_id, tag);
}

int ZenoNet::WriteFrame(int32_t stream_id, const std::string& track_label,
                        const rtc::scoped_refptr<Packet>& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  CHECK_OR(!handler_ || !handler_->engine || !frame.get(), "!handler || !(handler->engine) || !(frame.get())", -1);
  return handler_->engine->WriteFrame(stream_id, track_label, frame);
}

int ZenoNet::SetUserConfig(ZenoNetUserConfig config) {
  std::lock_guard<std::mutex> lock(mu_);
  CHECK_OR(!handler_ || !handler_->engine, "!handler || !(handler->engine)", -1);
  return handler_->engine->SetUserConfig(config);
}

void ZenoNet::SetLogParam(void* user_data, NetsdkLogger::Callback callback, int32_t min_level) {
  // Needs neither lock nor engine: it sets the shared logger, so it works before Create and
  // affects every ZenoNet.
  NetsdkLogger::Instance().SetLogParam(user_data, callback, min_level, false);
}

NetsdkEngine* ZenoNet::engine_for_testing() {
  std::lock_guard<std::mutex> lock(mu_);
  return handler_ ? handler_->engine : nullptr;
}

std::string FormatSignalStatus(const SignalCommonStatus& status) {
  // The cost is printed as stored, not computed from the two times.
  return "sst=" + std::to_string(status.start_time) + kSeparator + "set=" + std::to_string(status.end_time) +
         kSeparator + "sct=" + std::to_string(status.cost_time) + kSeparator +
         "stc=" + std::to_string(status.send_count);
}

std::string FormatPublishResultParam(const StreamPubResult& result, int code) {
  // The braces set the parameter text apart from the pairs around it.
  return "code=" + std::to_string(code) + kSeparator + "param={" + result.param.ToString() + "}" + kSeparator +
         FormatSignalStatus(result.status);
}

std::string FormatUnpublishResultParam(const StreamUnpubResult& result, int code) {
  // Code 0 for stream 7 begins "code=0&stream_id=7&sst=".
  return "code=" + std::to_string(code) + kSeparator + "stream_id=" + std::to_string(result.stream_id) +
         kSeparator + FormatSignalStatus(result.status);
}

}  // namespace mirel
