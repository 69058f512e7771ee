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
  State* s = state.get();
  SetCurrentThreadName(s->label);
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
    if (s->delayed.empty()) {
      s->cv.wait(lock);
    } else {
      // A copy: the map may be cleared while this thread waits.
      const auto due = s->delayed.begin()->first.first;
      s->cv.wait_until(lock, due);
    }
  }
}

DispatchQueue::DispatchQueue(std::string label) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  state_->worker = std::thread(RunLoop, this, state_);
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
  if (IsCurrent()) {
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

}  // namespace plat
