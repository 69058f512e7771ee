#include "platform/dispatch/dispatch.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/thread/thread.h"

namespace plat {
namespace {
thread_local DispatchQueue* tls_current = nullptr;
}  // namespace

struct DispatchQueue::State {
  std::string label;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Block> ready;
  // Delayed blocks by (due time, submission number).
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, Block> delayed;
  uint64_t next_seq = 0;
  bool stopping = false;
  void* context = nullptr;
  void (*finalizer)(void*) = nullptr;
  std::thread worker;
};

// The worker holds the state, so a queue destroyed on its own thread stays valid.
void DispatchQueue::RunLoop(DispatchQueue* queue, std::shared_ptr<State> state) {
  SetCurrentThreadName(state->label);
  Serve(queue, state.get(), nullptr);
}

void DispatchQueue::Serve(DispatchQueue* queue, State* s,
                          const std::chrono::steady_clock::time_point* deadline) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (!s->delayed.empty() && s->delayed.begin()->first.first <= now) {
      s->ready.push_back(std::move(s->delayed.begin()->second));
      s->delayed.erase(s->delayed.begin());
    }
    if (!s->ready.empty()) {
      Block b = std::move(s->ready.front());
      s->ready.pop_front();
      lock.unlock();
      DispatchQueue* saved = tls_current;
      tls_current = queue;
      b();
      tls_current = saved;
      b = Block();  // destroyed outside the lock
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    if (deadline && now >= *deadline) break;
    auto wake = std::chrono::steady_clock::time_point::max();
    if (!s->delayed.empty()) wake = s->delayed.begin()->first.first;  // a copy
    if (deadline && *deadline < wake) wake = *deadline;
    if (wake == std::chrono::steady_clock::time_point::max()) {
      s->cv.wait(lock);
    } else {
      s->cv.wait_until(lock, wake);
    }
  }
}

DispatchQueue::DispatchQueue(std::string label) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  state_->worker = std::thread(RunLoop, this, state_);
}

DispatchQueue::DispatchQueue(std::string label, Pumped) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
}

DispatchQueue::~DispatchQueue() {
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, Block> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->delayed);
  }
  state_->cv.notify_all();
  dropped.clear();  // delayed blocks are destroyed without running
  if (!state_->worker.joinable()) {
    // Pumped by the application: nothing to join.
  } else if (IsCurrent()) {
    std::fprintf(stderr, "dispatch queue \"%s\" destroyed on its own thread\n",
                 state_->label.c_str());
    state_->worker.detach();
  } else {
    state_->worker.join();
  }
  if (state_->finalizer) state_->finalizer(state_->context);
}

const std::string& DispatchQueue::label() const { return state_->label; }

void DispatchQueue::Async(Block block) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->ready.push_back(std::move(block));
  }
  state_->cv.notify_one();
}

void DispatchQueue::After(int64_t ms, Block block) {
  auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->delayed.emplace(std::make_pair(due, state_->next_seq++), std::move(block));
  }
  state_->cv.notify_one();
}

void DispatchQueue::Sync(Block block) {
  if (IsCurrent()) {
    std::fprintf(stderr, "dispatch queue \"%s\": sync on its own thread, run inline\n",
                 state_->label.c_str());
    block();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Async([&] {
    block();
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
}

void DispatchQueue::SetContext(void* context, void (*finalizer)(void*)) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->context = context;
  state_->finalizer = finalizer;
}

void* DispatchQueue::Context() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->context;
}

bool DispatchQueue::IsCurrent() const { return tls_current == this; }

DispatchQueue* DispatchQueue::Current() { return tls_current; }

namespace {
std::mutex g_main_mu;
DispatchQueue* g_main = nullptr;
bool g_main_pumped = false;
}  // namespace

DispatchQueue* DispatchQueue::Main() {
  std::lock_guard<std::mutex> lock(g_main_mu);
  if (!g_main) {
    // Never destroyed: blocks may be posted to it until the process exits.
    g_main = g_main_pumped ? new DispatchQueue("main", Pumped{}) : new DispatchQueue("main");
  }
  return g_main;
}

bool DispatchQueue::SetMainQueuePumpedByApplication(bool pumped) {
  std::lock_guard<std::mutex> lock(g_main_mu);
  if (g_main) return false;
  g_main_pumped = pumped;
  return true;
}

bool DispatchQueue::RunFor(int64_t ms) {
  DispatchQueue* main = Main();
  if (main->state_->worker.joinable()) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  Serve(main, main->state_.get(), &deadline);
  return true;
}

}  // namespace plat
