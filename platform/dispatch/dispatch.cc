/*
 * Runs blocks on serial queues, on a concurrent queue and from timers. A block enters a ready
 * list, or a map sorted by due time from which the serving loop moves it once due; blocks run with
 * the queue's mutex released. A serial queue is served by its own worker or, for a pumped main
 * queue, by the thread calling RunFor. Timers own no thread: each firing is posted to a queue and
 * may post the next, and a generation number voids firings already posted. How main is served must
 * be chosen before the first Main() call.
 */
#include "platform/dispatch/dispatch.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread/thread.h"

namespace plat {
namespace {
// Moves the delayed blocks that are due to the end of the ready list.
template <class State>
void MoveDueBlocks(State* s, std::chrono::steady_clock::time_point now) {
  // The caller holds the mutex. Keys sort by due time, then submission number: with blocks due at
  // 10 (number 4), 10 (number 5) and 30, a call at 20 moves 4, then 5, and leaves the third.
  while (!s->delayed.empty() && s->delayed.begin()->first.first <= now) {
    s->ready.push_back(std::move(s->delayed.begin()->second));
    s->delayed.erase(s->delayed.begin());
  }
}
// The queue whose block this thread is running, or null outside a block.
thread_local DispatchQueue* tls_current = nullptr;
}  // namespace

struct DispatchQueue::State {
  std::string label;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Block> ready;
  // Delayed blocks by (due time, submission number).
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, Block> delayed;
  // Keeps map keys distinct. Without it, a second block with an equal due time would be refused by
  // emplace and lost.
  uint64_t next_seq = 0;
  bool stopping = false;
  void* context = nullptr;
  void (*finalizer)(void*) = nullptr;
  // Set when the queue was destroyed by one of its own blocks: the worker
  // calls the finaliser once it has run the last block.
  bool finalise_on_exit = false;
  std::thread worker;
};

// The worker holds the state, so a queue destroyed on its own thread stays valid.
void DispatchQueue::RunLoop(DispatchQueue* queue, std::shared_ptr<State> state) {
  SetCurrentThreadName(state->label);
  Serve(queue, state.get(), nullptr);
  void (*finalizer)(void*) = nullptr;
  void* context = nullptr;
  {
    // Reached after the last ready block has run. The flag is set only when a block destroyed the
    // queue; otherwise the destructor calls the finaliser after joining, so it is called in one
    // place or the other, not both.
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->finalise_on_exit) {
      finalizer = state->finalizer;
      context = state->context;
    }
  }
  if (finalizer) finalizer(context);
}

// Serves until the queue stops or, when a deadline is given, until it has passed. Both are looked
// at only when no block is ready, so ready blocks still run after either, and a deadline already
// past still lets the waiting blocks through.
void DispatchQueue::Serve(DispatchQueue* queue, State* s,
                          const std::chrono::steady_clock::time_point* deadline) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    MoveDueBlocks(s, now);
    if (!s->ready.empty()) {
      Block b = std::move(s->ready.front());
      s->ready.pop_front();
      lock.unlock();
      // Saved and put back because serving can nest: a block may itself call RunFor and serve
      // another queue on this thread.
      DispatchQueue* saved = tls_current;
      tls_current = queue;
      b();
      tls_current = saved;
      // Destroying captures can run arbitrary code, such as a destructor that posts to this queue,
      // which would deadlock if the mutex were held.
      b = Block();  // destroyed outside the lock
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    if (deadline && now >= *deadline) break;
    auto wake = std::chrono::steady_clock::time_point::max();
    // wait_until releases the mutex while it waits, and the entry may be removed meanwhile, so a
    // reference into the map could dangle.
    if (!s->delayed.empty()) wake = s->delayed.begin()->first.first;  // a copy
    if (deadline && *deadline < wake) wake = *deadline;
    // Nothing is scheduled and no deadline applies, so only a notification can bring work.
    if (wake == std::chrono::steady_clock::time_point::max()) {
      s->cv.wait(lock);
    } else {
      s->cv.wait_until(lock, wake);
    }
  }
}

DispatchQueue::DispatchQueue(std::string label) : state_(std::make_shared<State>()) {
  // Must come before the thread starts, since the worker reads the label without the lock.
  state_->label = std::move(label);
  state_->worker = std::thread(RunLoop, this, state_);
}

DispatchQueue::DispatchQueue(std::string label, Pumped) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
}

// Blocks already ready still run on the worker, while delayed ones are dropped. The dropped blocks
// are swapped out first so that they are destroyed without the mutex.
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
    // Blocks queued behind the current one still run and may use the
    // context: the worker finalises after them.
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->finalise_on_exit = true;
    }
    // A thread cannot join itself. The detached worker keeps the state alive through its own
    // shared pointer.
    state_->worker.detach();
    return;
  } else {
    state_->worker.join();
  }
  // With a worker, this follows the join, so no block can still be using the context.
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
  // A negative delay counts as zero; the block still goes through the delayed map, not straight to
  // the ready list.
  auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->delayed.emplace(std::make_pair(due, state_->next_seq++), std::move(block));
  }
  // The new block may be due before the one the server is waiting for, so it must wake and work
  // out its wait again.
  state_->cv.notify_one();
}

// Blocks the caller until the queue has run the block, after everything already ready. A pumped
// queue therefore needs another thread in RunFor.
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
  // Capturing locals by reference works because Sync does not return before done is set.
  Async([&] {
    block();
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    // Notified under the lock, so the waiter cannot return and destroy the condition variable
    // during this call.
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
pid_t g_pump_tid = 0;
}  // namespace

// Creates the queue on first use, which fixes whether it is pumped or has a worker.
DispatchQueue* DispatchQueue::Main() {
  std::lock_guard<std::mutex> lock(g_main_mu);
  if (!g_main) {
    SetMainThreadTest(&DispatchQueue::IsMainThread);
    // Never destroyed: blocks may be posted to it until the process exits.
    g_main = g_main_pumped ? new DispatchQueue("main", Pumped{}) : new DispatchQueue("main");
  }
  return g_main;
}

// Returns false and changes nothing once the main queue exists. Until RunFor is called, the thread
// that calls this counts as the main thread.
bool DispatchQueue::SetMainQueuePumpedByApplication(bool pumped) {
  std::lock_guard<std::mutex> lock(g_main_mu);
  if (g_main) return false;
  g_main_pumped = pumped;
  g_pump_tid = pumped ? CurrentThreadId() : 0;
  return true;
}

// False before the main queue exists. With a pumped queue, the pumping thread counts even between
// blocks; with a worker, only a thread running one of main's blocks does.
bool DispatchQueue::IsMainThread() {
  std::lock_guard<std::mutex> lock(g_main_mu);
  if (!g_main) return false;
  if (g_main->IsCurrent()) return true;
  return g_main_pumped && g_pump_tid == CurrentThreadId();
}

// Returns false at once when main has its own worker, as two servers would break its serial order.
// RunFor(0) runs what is ready or due and returns without waiting.
bool DispatchQueue::RunFor(int64_t ms) {
  DispatchQueue* main = Main();
  if (main->state_->worker.joinable()) return false;
  {
    std::lock_guard<std::mutex> lock(g_main_mu);
    // The main thread follows whichever thread pumped last.
    g_pump_tid = CurrentThreadId();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  Serve(main, main->state_.get(), &deadline);
  return true;
}

// Global concurrent queue.

struct GlobalQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Block> ready;
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, Block> delayed;
  uint64_t next_seq = 0;
  bool stopping = false;
  std::vector<std::thread> workers;
};

GlobalQueue::GlobalQueue(std::string label, int threads)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    state_->workers.emplace_back(Serve, label_, state_.get());
  }
}

// Workers hold a plain pointer to the state, so all of them are joined before it can go. Ready
// blocks are finished first; delayed ones are discarded.
GlobalQueue::~GlobalQueue() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    state_->delayed.clear();
  }
  state_->cv.notify_all();
  for (auto& t : state_->workers) {
    if (t.joinable()) t.join();
  }
}

void GlobalQueue::Async(Block block) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->ready.push_back(std::move(block));
  }
  state_->cv.notify_one();
}

void GlobalQueue::After(int64_t ms, Block block) {
  AfterTime(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms),
            std::move(block));
}

void GlobalQueue::AfterTime(std::chrono::steady_clock::time_point due, Block block) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->delayed.emplace(std::make_pair(due, state_->next_seq++), std::move(block));
  }
  // Every worker may be waiting for a later due time.
  state_->cv.notify_all();
}

// Each worker runs this loop. Blocks are taken in order, but may overlap and finish in a different
// one.
void GlobalQueue::Serve(std::string label, State* s) {
  SetCurrentThreadName(label);
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    MoveDueBlocks(s, now);
    if (!s->ready.empty()) {
      Block b = std::move(s->ready.front());
      s->ready.pop_front();
      lock.unlock();
      b();
      b = Block();
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    if (s->delayed.empty()) {
      s->cv.wait(lock);
    } else {
      // Copied, because another worker may move this entry out while the wait has the mutex
      // released.
      const auto wake = s->delayed.begin()->first.first;
      s->cv.wait_until(lock, wake);
    }
  }
}

GlobalQueue* DispatchQueue::Global() {
  // Never destroyed: timers may fire until the process exits.
  static GlobalQueue* global = new GlobalQueue("global_queue", 4);
  return global;
}

// Timer sources.

struct TimerSource::State {
  std::mutex mu;
  Poster poster;
  // Shared so that a running handler survives being replaced or cancelled.
  std::shared_ptr<std::function<void()>> handler;
  std::chrono::steady_clock::time_point next;
  // Zero or less means a single firing.
  std::chrono::nanoseconds interval{0};
  int64_t start_ns = 0;
  int64_t leeway_ns = 0;
  // Firings posted under an older generation were moved and do nothing.
  uint64_t generation = 0;
  bool resumed = false;
  bool cancelled = false;
  bool snoozed = false;
  bool running = false;
  // A firing of the current generation came while the handler ran.
  bool fire_after_run = false;
};

TimerSource::TimerSource(Poster poster) : state_(std::make_shared<State>()) {
  state_->poster = std::move(poster);
}

// Posted firings share the state, so one that arrives after destruction finds it cancelled and
// does nothing.
TimerSource::~TimerSource() { Cancel(); }

// The queue is kept as a plain pointer and must outlive every post made by the timer.
std::shared_ptr<TimerSource> TimerSource::Create(GlobalQueue* queue) {
  return std::shared_ptr<TimerSource>(new TimerSource(
      [queue](std::chrono::steady_clock::time_point due, Block b) {
        queue->AfterTime(due, std::move(b));
      }));
}

std::shared_ptr<TimerSource> TimerSource::Create(DispatchQueue* queue) {
  return std::shared_ptr<TimerSource>(new TimerSource(
      [queue](std::chrono::steady_clock::time_point due, Block b) {
        const auto left = due - std::chrono::steady_clock::now();
        const int64_t ms =
            (std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 999) / 1000;
        queue->After(ms, std::move(b));
      }));
}

// The start delay is read when the timer is resumed, so changing it later does not move a posted
// firing. The interval is read after each run.
void TimerSource::SetTimer(int64_t start_ns, int64_t interval_ns, int64_t leeway_ns) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->start_ns = start_ns < 0 ? 0 : start_ns;
  state_->interval = std::chrono::nanoseconds(interval_ns);
  state_->leeway_ns = leeway_ns;
}

void TimerSource::SetEventHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->handler = std::make_shared<std::function<void()>>(std::move(handler));
}

void TimerSource::Resume() {
  std::shared_ptr<State> s = state_;
  std::chrono::steady_clock::time_point due;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->resumed || s->cancelled) return;
    s->resumed = true;
    // Snoozed before it was resumed: nothing is posted until SetNextFireDate gives a date.
    if (s->snoozed) return;
    due = std::chrono::steady_clock::now() + std::chrono::nanoseconds(s->start_ns);
    s->next = due;
    generation = s->generation;
  }
  // Posted outside the lock, so the timer's mutex is not held while the queue takes its own.
  s->poster(due, [s, generation] { Fire(s, generation); });
}

void TimerSource::SetNextFireDate(int64_t from_now_ns) {
  std::shared_ptr<State> s = state_;
  if (from_now_ns < 0) from_now_ns = 0;
  std::chrono::steady_clock::time_point due;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->cancelled) return;
    s->snoozed = false;
    // Not started yet, so the date is kept as the start delay and counted from Resume.
    if (!s->resumed) {
      s->start_ns = from_now_ns;
      return;
    }
    // Voids the firing already posted, leaving only the new one able to run.
    generation = ++s->generation;
    s->fire_after_run = false;
    due = std::chrono::steady_clock::now() + std::chrono::nanoseconds(from_now_ns);
    s->next = due;
  }
  s->poster(due, [s, generation] { Fire(s, generation); });
}

// Stops firings without cancelling. A running handler finishes, but the changed generation keeps
// it from scheduling another; SetNextFireDate starts the timer again.
void TimerSource::Snooze() {
  std::lock_guard<std::mutex> lock(state_->mu);
  ++state_->generation;
  state_->snoozed = true;
  state_->fire_after_run = false;
}

void TimerSource::Fire(std::shared_ptr<State> s, uint64_t generation) {
  std::shared_ptr<std::function<void()>> handler;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->cancelled || generation != s->generation) return;
    // On a concurrent queue the moved firing can arrive on a second worker. It is recorded here
    // and not run, so the handler does not overlap itself.
    if (s->running) {
      // Moved to a date that fell while the handler still runs.
      s->fire_after_run = true;
      return;
    }
    s->running = true;
    handler = s->handler;
  }
  if (handler && *handler) (*handler)();
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->running = false;
    if (s->cancelled) return;
    // The date passed during the run, so fire now, under the current generation, and restart the
    // interval grid from this moment.
    if (s->fire_after_run) {
      s->fire_after_run = false;
      generation = s->generation;
      due = std::chrono::steady_clock::now();
      s->next = due;
    } else {
      // A new generation means the timer was moved or snoozed during the run, and any new firing
      // is posted elsewhere.
      if (generation != s->generation || s->interval.count() <= 0) return;
      // Counted from the planned time, not from now, so handler delays do not add up. With a plan
      // of 0, an interval of 100 and a time now of 350, next goes to 300, fires at once, and 400
      // follows.
      s->next += s->interval;
      const auto now = std::chrono::steady_clock::now();
      // Missed grid points collapse into one firing now.
      while (s->next + s->interval <= now) s->next += s->interval;
      due = s->next;
    }
  }
  s->poster(due, [s, generation] { Fire(s, generation); });
}

// Does not wait for a running handler, but no later firing will start one. Cancelling is final:
// Resume and SetNextFireDate then do nothing.
void TimerSource::Cancel() {
  std::shared_ptr<std::function<void()>> released;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->cancelled = true;
    // Moved to a variable declared before the lock, so the handler's captures are destroyed after
    // the mutex is released and may call back into the timer.
    released.swap(state_->handler);
  }
  // A running handler keeps its own reference; `released` may be the last.
}

bool TimerSource::IsCancelled() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cancelled;
}

int64_t TimerSource::leeway_ns() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->leeway_ns;
}

}  // namespace plat
