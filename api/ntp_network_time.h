#pragma once
// Network time in milliseconds for push-URL expiry: the local clock minus a
// cached offset from the network clock, refined only with a strictly smaller
// error bound (the first under 127 ms), at most once per 10 s, never moving
// network time backwards, and frozen once the bound is 100 ms or less.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class NetworkOffsetSource;

class NtpNetWorkTime {
 public:
  // The process's instance (never freed); makes sure the network clock it
  // asks exists, which starts the shared clock on first use.
  static NtpNetWorkTime* getInstance();
  // The instance when one was made, else null; makes nothing.
  static NtpNetWorkTime* existingInstance();

  // Network time in ms since 1970; the local clock until a trusted server
  // has answered.
  int64_t getNetWorkTime();
  bool isReadyForChat() const { return true; }
  // Back to the initial values, so that the next use starts afresh.
  void reset();

  struct State {
    double offsetMs;
    int64_t lastSyncMs;  // kNever until an offset was examined
    int64_t lastNetTimeMs;
    double bestMaxDiffMs;
  };
  static constexpr int64_t kNever = INT64_MAX;
  State state();

  // The local wall clock in ms since 1970; tests give their own (empty
  // restores the real one).
  static int64_t localNowMs();
  static void setLocalClockForTesting(std::function<int64_t()> now_ms);
  // The network clock asked instead of the shared one (null restores it).
  static void setNetworkClockForTesting(std::shared_ptr<NetworkOffsetSource> clock);

 private:
  NtpNetWorkTime() = default;
  static NetworkOffsetSource* clock(std::shared_ptr<NetworkOffsetSource>* hold);
  int64_t recordLocked(int64_t now);

  std::mutex m_mutex;
  double m_offsetMs = 0.0;
  int64_t m_lastSyncMs = kNever;
  int64_t m_lastNetTimeMs = kNever;
  double m_bestMaxDiffMs = 127.0;
};
