#pragma once
// Signaling without the reliable layer: plain (version 2) messages, each
// recorded command resent by the processor itself at a fixed interval until
// a final response, a temporary response (resends stop, the time-out still
// runs) or its response time-out ends it.
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "realtime/signaling/signaling_processor.h"

namespace mirel {

class CommandRecorderCallback {
 public:
  virtual ~CommandRecorderCallback() = default;
  virtual void OnSend(SignalingRecord* record) = 0;
  virtual void OnTimeOut(SignalingRecord* record) = 0;
  virtual const SignalConfig* GetConfig() { return nullptr; }
};

class CommandRecorder {
 public:
  static constexpr int64_t kDefaultResendIntervalMs = 100;
  static constexpr int64_t kDefaultTimeoutMs = 4000;

  void SetCallabck(CommandRecorderCallback* callback);
  void Add(const SignalingRecord& record) { commands_.push_back(record); }
  bool Find(uint32_t msg_id, SignalingRecord* out) const;
  void Remove(uint32_t msg_id);
  // Resends what is due and ends what timed out.
  void Process();
  void Clear(const std::string& url);
  void Clear();
  void StopCommandResend(uint32_t msg_id);
  size_t size() const { return commands_.size(); }

 private:
  std::list<SignalingRecord> commands_;
  CommandRecorderCallback* callback_ = nullptr;
  int64_t default_interval_ms_ = kDefaultResendIntervalMs;
  int64_t default_timeout_ms_ = kDefaultTimeoutMs;
};

class RecorderSignalingProcessor : public SignalingProcessor, public CommandRecorderCallback {
 public:
  explicit RecorderSignalingProcessor(uint32_t stream_mode);
  ~RecorderSignalingProcessor() override;

  void OnMobility(const std::string& nonce) override;
  void Reset() override;
  int SendMessage(const SignalingCommand& command, const std::string& tag, bool reliable, bool repeat) override;
  void OnTimer() override;
  void ClearSignaling(const std::string& url) override;
  bool SendSignaling(uint32_t sig_type, const std::string& url, std::shared_ptr<vorn::RtcpAppParam> extra,
                     uint32_t sub_type, const std::string& trace_id, bool record, bool callback) override;
  void SignalingResponse(uint16_t msg_id, uint32_t sub_type) override;
  void StopSignalingResend(uint16_t msg_id) override;

  // CommandRecorderCallback.
  void OnSend(SignalingRecord* record) override;
  void OnTimeOut(SignalingRecord* record) override;
  const SignalConfig* GetConfig() override;

  size_t recorded_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return recorder_.size();
  }

 private:
  std::mutex mu_;
  CommandRecorder recorder_;
};

}  // namespace mirel
