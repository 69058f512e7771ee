#pragma once
// One RTMP publishing connection: FLV tag bodies for H.264, H.265 and AAC,
// sent as RTMP messages through the project's RTMP client.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "publish/publish_clock.h"
#include "publish/rtmp_client.h"

namespace avcore {

class IRtmp {
 public:
  using TimeoutCallback = void (*)(int limit_ms, void* context);
  using SeiSentCallback = void (*)(void* context);

  // 0 publishing; -1 bad URL or no client; -2 unparsable URL; -3 network,
  // handshake or connect failed; -4 stream not published.
  virtual int Connect(const char* url, TimeoutCallback callback, void* context,
                      const char* flash_ver) = 0;
  virtual bool IsConnected() = 0;
  // 1: sent or discarded; 0: failed (the caller retries); kSendTooLong: the
  // message would exceed what one RTMP message carries, the frame is refused
  // for good and the connection stays up (the caller drops and counts it).
  static constexpr int kSendTooLong = -1;
  virtual int SendH264(const uint8_t* data, int size, uint32_t type, int64_t ts, int64_t cts,
                       bool sps_changed) = 0;
  virtual int SendH265(const uint8_t* data, int size, uint32_t type, int64_t ts, int64_t cts,
                       bool sps_changed) = 0;
  virtual int SendAAC(const uint8_t* data, int size, uint32_t type, int64_t ts) = 0;
  virtual int SendMetaData(int fps, int width, int height, int video_rate, int audio_rate) = 0;
  virtual int Reconnect() = 0;
  virtual int Disconnect() = 0;
  virtual void SetTimeout(int ms) = 0;
  virtual void Stop() = 0;
  virtual bool IsTimeout() = 0;
  virtual ~IRtmp() = default;

  // Called on the engine's thread.
  virtual int AddSei(const uint8_t* data, int size, int repeat, int delay_ms, bool key_only,
                     bool delay_info, SeiSentCallback callback, void* context) = 0;
  virtual int GetAvgSendBufferBytes() = 0;
  virtual int GetAvgSendDurationUs() = 0;
  virtual int GetSendBufferSize() = 0;
  // The owner's abort flag, consulted with the stop flag by every wait.
  virtual void SetAbortFlag(const std::atomic<bool>* flag) { abort_flag_ = flag; }

 protected:
  const std::atomic<bool>* abort_flag_ = nullptr;
};

class RtmpPusher : public IRtmp {
 public:
  explicit RtmpPusher(std::shared_ptr<PublishClock> clock = nullptr);
  ~RtmpPusher() override;

  int Connect(const char* url, TimeoutCallback callback, void* context,
              const char* flash_ver) override;
  bool IsConnected() override;
  int SendH264(const uint8_t* data, int size, uint32_t type, int64_t ts, int64_t cts,
               bool sps_changed) override;
  int SendH265(const uint8_t* data, int size, uint32_t type, int64_t ts, int64_t cts,
               bool sps_changed) override;
  int SendAAC(const uint8_t* data, int size, uint32_t type, int64_t ts) override;
  int SendMetaData(int fps, int width, int height, int video_rate, int audio_rate) override;
  int Reconnect() override;
  int Disconnect() override;
  void SetTimeout(int ms) override;
  void Stop() override;
  bool IsTimeout() override;

  int AddSei(const uint8_t* data, int size, int repeat, int delay_ms, bool key_only,
             bool delay_info, SeiSentCallback callback, void* context) override;
  int GetAvgSendBufferBytes() override;
  int GetAvgSendDurationUs() override;
  int GetSendBufferSize() override;

  // Frames refused as too long for one RTMP message.
  int64_t too_long_dropped() const { return too_long_dropped_.load(); }
  // Tests: the 10 s limit of a connect.
  void SetConnectTimeoutForTest(int ms) { connect_timeout_ms_ = ms; }
  // Builds the SEI record (4-byte length, NAL unit) for `n` bytes of user data.
  static std::vector<uint8_t> BuildSeiRecord(const uint8_t* data, int n, bool delay_info);
  // The FLV video tag body: frame/codec byte, packet type 1, composition
  // offset, then the SEI record and the frame.
  static std::vector<uint8_t> BuildVideoBody(uint8_t first, const std::vector<uint8_t>& sei,
                                             const uint8_t* data, int size, int64_t cts);
  static std::vector<uint8_t> BuildMetaData(int fps, int width, int height, int video_rate,
                                            int audio_rate);
  // Installs the librtmp log bridge (process-wide).
  static void InstallLogBridge();

  static constexpr size_t kUrlMax = 1023;
  static constexpr size_t kFlashVerMax = 127;
  static constexpr size_t kAscMax = 512;

 private:
  static int CheckInterrupt(void* context);
  int SendMessage(uint8_t type, const std::vector<uint8_t>& body, int64_t ts);
  void BeginOperation();
  std::vector<uint8_t> TakeSeiForFrame(bool key_frame);
  int SendAvcHeader(const uint8_t* sps, int sps_len, const uint8_t* pps, int pps_len, int64_t ts);
  // The first sequence header of a connection goes at time 0; one sent again
  // mid-stream takes its key frame's time, so the video time never goes back.
  int64_t HeaderTime(int64_t key_ts) const { return video_header_sent_ ? key_ts : 0; }
  int SendHevcHeader(const uint8_t* vps, int vps_len, const uint8_t* sps, int sps_len,
                     const uint8_t* pps, int pps_len, int64_t ts);
  int SendVideoBody(uint8_t first, const std::vector<uint8_t>& sei, const uint8_t* data,
                    int size, int64_t ts, int64_t cts);
  int SendAacSpec(const uint8_t* data, int size, int64_t ts);

  std::shared_ptr<PublishClock> clock_;
  TimeoutCallback timeout_cb_ = nullptr;
  void* timeout_ctx_ = nullptr;
  std::string url_;
  std::string flash_ver_;
  std::atomic<int64_t> op_start_ms_{-1};  // on the clock's steady reading
  std::unique_ptr<rtmp::RTMP> client_;
  rtmp::RTMPInterrupt interrupt_;
  std::atomic<int> connected_{0};
  std::atomic<bool> has_client_{false};
  bool video_header_sent_ = false;
  bool audio_header_sent_ = false;
  int link_timeout_ms_ = 1000;
  std::atomic<int> connect_timeout_ms_{10000};
  std::atomic<int> active_limit_ms_{10000};
  std::atomic<int> stop_{0};
  std::atomic<int> in_progress_{0};
  std::atomic<int> timed_out_{0};
  std::vector<uint8_t> asc_;  // stored AudioSpecificConfig, whole or none
  std::atomic<int64_t> too_long_dropped_{0};

  std::mutex sei_mutex_;
  std::vector<uint8_t> sei_record_;
  int64_t sei_set_ms_ = 0;
  int sei_repeat_ = 0;
  int sei_delay_ms_ = 0;
  bool sei_key_only_ = false;
  int sei_handed_ = 0;
  SeiSentCallback sei_cb_ = nullptr;
  void* sei_ctx_ = nullptr;
};

}  // namespace avcore
