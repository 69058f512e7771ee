#pragma once
// Stands in for the system resolver of the network SDK's name resolution while
// it lives: answers every host with a fixed address, fails, or holds each
// lookup until the test releases it, and records the host names asked for.
// Nothing reaches a name server.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thread/thread.h"
#include "realtime/dns/local_dns.h"

namespace mirel {
namespace testing {

class FakeResolver {
 public:
  enum class Mode { kAnswer, kFail, kHang };

  explicit FakeResolver(Mode mode = Mode::kAnswer, std::string ip = "127.0.0.1")
      : state_(std::make_shared<State>()) {
    state_->mode = mode;
    state_->ip = std::move(ip);
    std::shared_ptr<State> state = state_;
    LocalDns::SetResolverForTesting(
        [state](const std::string& host, std::string* ip) { return state->Lookup(host, ip); });
  }
  // Releases every held lookup (as failed) and restores the system resolver.
  ~FakeResolver() {
    LocalDns::SetResolverForTesting(nullptr);
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->shutdown = true;
    state_->cv.notify_all();
  }
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;

  void SetMode(Mode mode, std::string ip = "127.0.0.1") {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->mode = mode;
    state_->ip = std::move(ip);
  }
  // Answers the held lookups of `host` (and later ones of it): `ip`, or a
  // failure when empty.
  void Release(const std::string& host, const std::string& ip) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->released[host] = ip;
    state_->cv.notify_all();
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->asked;
  }
  // Full names of the threads the lookups ran on, in order.
  std::vector<std::string> Threads() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->threads;
  }
  // Waits until `n` lookups have reached the resolver.
  bool WaitAsked(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->asked.size() >= n; });
  }

 private:
  struct State {
    bool Lookup(const std::string& host, std::string* ip) {
      std::unique_lock<std::mutex> lock(mu);
      asked.push_back(host);
      threads.push_back(plat::CurrentThreadName());
      cv.notify_all();
      if (mode == Mode::kHang) {
        cv.wait(lock, [&] { return shutdown || released.count(host) != 0; });
        if (shutdown && released.count(host) == 0) return false;
        *ip = released[host];
        return !ip->empty();
      }
      if (mode == Mode::kFail) return false;
      *ip = this->ip;
      return true;
    }

    std::mutex mu;
    std::condition_variable cv;
    Mode mode = Mode::kAnswer;
    std::string ip;
    bool shutdown = false;
    std::map<std::string, std::string> released;
    std::vector<std::string> asked;
    std::vector<std::string> threads;
  };

  std::shared_ptr<State> state_;
};

}  // namespace testing
}  // namespace mirel
