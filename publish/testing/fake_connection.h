/*
 * Answers connection and send calls from values that a test sets, and keeps what it was given for
 * the test to check. Both sides can hold the same Shared through a shared_ptr, so the records stay
 * readable after the connection object is gone. Connect picks its result and sets the connected
 * flag; the three media sends go through Record, which does not look at that flag. The mutex
 * guards the lists, while the switches read on the send path are atomic.
 */
#pragma once
// A scripted IRtmp for plugin tests: records every call.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "publish/rtmp_pusher.h"

namespace avcore {
namespace testing {

struct SentPacket {
  char kind;  // 'a' audio, 'v' H.264, 'h' H.265
  uint32_t type;
  int64_t ts;
  int64_t cts;
  int size;
  bool sps_changed;
};

class FakeConnection : public IRtmp {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<int> connect_results;  // used in order; the last one repeats
    size_t connects = 0;
    std::atomic<bool> connected{false};
    std::atomic<bool> send_ok{true};
    // Packets of this size or more are refused as too long (0: none).
    std::atomic<int> too_long_size{0};
    std::atomic<int> stops{0};
    std::vector<SentPacket> sent;
    std::vector<std::string> urls;
    int timeout_ms = 0;
    TimeoutCallback timeout_cb = nullptr;
    void* timeout_ctx = nullptr;
    int sei_calls = 0;
    std::vector<SentPacket> Sent() {
      std::lock_guard<std::mutex> lock(mutex);
      return sent;
    }
  };
  explicit FakeConnection(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  int Connect(const char* url, TimeoutCallback cb, void* ctx, const char*) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->urls.push_back(url ? url : "");
    s_->timeout_cb = cb;
    s_->timeout_ctx = ctx;
    // With connect_results {-3, 0} the calls give -3, 0, 0 and so on, because the index stops at
    // the last entry. An empty list gives 0, which counts as connected.
    int rc = s_->connect_results.empty()
                 ? 0
                 : s_->connect_results[std::min(s_->connects, s_->connect_results.size() - 1)];
    s_->connects++;
    s_->connected = rc == 0;
    return rc;
  }
  bool IsConnected() override { return s_->connected; }
  int Record(char kind, uint32_t type, int64_t ts, int64_t cts, int size, bool sps) {
    // A switched-off send_ok wins over the size limit, and neither a failed nor a too long packet
    // is recorded.
    if (!s_->send_ok) return 0;
    if (s_->too_long_size && size >= s_->too_long_size) return kSendTooLong;
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->sent.push_back({kind, type, ts, cts, size, sps});
    return 1;
  }
  int SendH264(const uint8_t*, int size, uint32_t type, int64_t ts, int64_t cts, bool sps) override {
    return Record('v', type, ts, cts, size, sps);
  }
  int SendH265(const uint8_t*, int size, uint32_t type, int64_t ts, int64_t cts, bool sps) override {
    return Record('h', type, ts, cts, size, sps);
  }
  int SendAAC(const uint8_t*, int size, uint32_t type, int64_t ts) override {
    return Record('a', type, ts, 0, size, false);
  }
  int SendMetaData(int, int, int, int, int) override { return 1; }
  int Reconnect() override { return 0; }
  int Disconnect() override {
    s_->connected = false;
    return 0;
  }
  void SetTimeout(int ms) override { s_->timeout_ms = ms; }
  void Stop() override { s_->stops++; }
  bool IsTimeout() override { return false; }
  int AddSei(const uint8_t*, int, int, int, bool, bool, SeiSentCallback cb, void* ctx) override {
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      s_->sei_calls++;
    }
    // Called after the lock is released, because the mutex is not recursive and a callback that
    // reads Sent() would deadlock.
    if (cb) cb(ctx);
    return 0;
  }
  int GetAvgSendBufferBytes() override { return 11; }
  int GetAvgSendDurationUs() override { return 22; }
  int GetSendBufferSize() override { return 49152; }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace testing
}  // namespace avcore
