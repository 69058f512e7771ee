/*
 * Turns the network clock's offset into a network time in milliseconds, held by one process-wide
 * object. getNetWorkTime takes the local time and subtracts a cached offset, which it replaces
 * only by one with a smaller error bound; once the bound is 100 ms or less it finishes the
 * associations and keeps that offset until reset. m_mutex guards the cached figures and
 * g_seam_lock the test replacements, always taken in that order.
 */
#include "api/ntp_network_time.h"

#include <sys/time.h>

#include <atomic>
#include <cmath>

#include "api/network_clock.h"

namespace {

std::mutex g_seam_lock;
std::function<int64_t()> g_local_clock;
std::shared_ptr<NetworkOffsetSource> g_test_clock;
std::atomic<NtpNetWorkTime*> g_instance{nullptr};

}  // namespace

int64_t NtpNetWorkTime::localNowMs() {
  {
    std::lock_guard<std::mutex> l(g_seam_lock);
    // Runs with g_seam_lock held, so a replacement clock must not call the setters here.
    if (g_local_clock) return g_local_clock();
  }
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void NtpNetWorkTime::setLocalClockForTesting(std::function<int64_t()> now_ms) {
  std::lock_guard<std::mutex> l(g_seam_lock);
  g_local_clock = std::move(now_ms);
}

void NtpNetWorkTime::setNetworkClockForTesting(std::shared_ptr<NetworkOffsetSource> clock) {
  std::lock_guard<std::mutex> l(g_seam_lock);
  g_test_clock = std::move(clock);
}

NetworkOffsetSource* NtpNetWorkTime::clock(std::shared_ptr<NetworkOffsetSource>* hold) {
  {
    std::lock_guard<std::mutex> l(g_seam_lock);
    *hold = g_test_clock;
  }
  // `hold` keeps a test source alive for the caller even if another thread replaces it meanwhile.
  return *hold ? hold->get() : NetworkClock::sharedNetworkClock();
}

NtpNetWorkTime* NtpNetWorkTime::getInstance() {
  static NtpNetWorkTime* instance = [] {
    auto* made = new NtpNetWorkTime();  // never freed: any thread may be inside it
    g_instance = made;
    return made;
  }();
  std::shared_ptr<NetworkOffsetSource> hold;
  clock(&hold);
  return instance;
}

NtpNetWorkTime* NtpNetWorkTime::existingInstance() { return g_instance.load(); }

void NtpNetWorkTime::reset() {
  std::lock_guard<std::mutex> l(m_mutex);
  m_offsetMs = 0.0;
  m_lastSyncMs = kNever;
  m_lastNetTimeMs = kNever;
  // Lies above the 100 ms limit, so querying starts again; only a bound below 127 ms is accepted.
  m_bestMaxDiffMs = 127.0;
}

NtpNetWorkTime::State NtpNetWorkTime::state() {
  std::lock_guard<std::mutex> l(m_mutex);
  return {m_offsetMs, m_lastSyncMs, m_lastNetTimeMs, m_bestMaxDiffMs};
}

int64_t NtpNetWorkTime::recordLocked(int64_t now) {
  m_lastNetTimeMs = static_cast<int64_t>(static_cast<double>(now) - m_offsetMs);
  return m_lastNetTimeMs;
}

int64_t NtpNetWorkTime::getNetWorkTime() {
  std::lock_guard<std::mutex> l(m_mutex);
  std::shared_ptr<NetworkOffsetSource> hold;
  NetworkOffsetSource* net = clock(&hold);
  const int64_t now = localNowMs();
  if (m_bestMaxDiffMs <= 100.0) {
    net->finishAssociations();
    return static_cast<int64_t>(static_cast<double>(now) - m_offsetMs);
  }
  if (m_lastSyncMs == kNever) {
    const double md = net->networkMaxDiff() * 1000.0;
    if (md == 0.0) return now;  // no trusted server yet
    if (m_bestMaxDiffMs > md) {
      const double offset = net->networkOffset() * 1000.0;
      if (std::isfinite(offset)) {
        m_bestMaxDiffMs = md;
        m_offsetMs = offset;
      }
    }
    // Set even if no offset was accepted, so the next attempt waits 10 s.
    m_lastSyncMs = now;
    return recordLocked(now);
  }
  if (now - m_lastSyncMs < 10000) return recordLocked(now);
  const double md = net->networkMaxDiff() * 1000.0;
  if (md != 0.0 && m_bestMaxDiffMs > md) {
    const double offset = net->networkOffset() * 1000.0;
    const double candidate = static_cast<double>(now) - offset;
    // Network time must not step back when the offset changes: at now = 20000 with 19950 last
    // returned, an offset of 60 gives 19940 and is refused. m_lastSyncMs then stays, so the next
    // call tries again.
    if (std::isfinite(offset) && static_cast<int64_t>(candidate) > m_lastNetTimeMs) {
      m_bestMaxDiffMs = md;
      m_offsetMs = offset;
      m_lastSyncMs = now;
    }
  }
  return recordLocked(now);
}
