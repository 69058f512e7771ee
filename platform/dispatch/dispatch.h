#pragma once
// Named serial dispatch queues: one worker thread per queue runs blocks in
// submission order; delayed blocks run when due (ties in submission order).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace plat {

// A move-only callable without arguments.
class Block {
 public:
  Block() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Block>>>
  Block(F&& f) : impl_(new Impl<std::decay_t<F>>(std::forward<F>(f))) {}  // NOLINT
  Block(Block&&) = default;
  Block& operator=(Block&&) = default;

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->Call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Call() = 0;
  };
  template <typename F>
  struct Impl : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    void Call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

class DispatchQueue {
 public:
  // Starts the worker thread, named after `label`.
  explicit DispatchQueue(std::string label);
  // Runs every block already submitted for immediate execution, destroys the
  // delayed blocks that are not due yet without running them, stops the
  // worker and then calls the context finaliser. Destroyed by one of its own
  // blocks, it returns at once and the worker finalises after its last block.
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const;

  void Async(Block block);
  // Runs `block` `ms` milliseconds from now on the steady clock.
  void After(int64_t ms, Block block);
  // Returns after `block` and every block submitted before it have run.
  // Called on the queue's own thread it is logged and runs `block` inline.
  void Sync(Block block);

  // Context pointer with an optional finaliser, called once at destruction.
  void SetContext(void* context, void (*finalizer)(void*));
  void* Context() const;

  // True when called from a block running on this queue.
  bool IsCurrent() const;

  // The queue whose block runs on the calling thread, or null.
  static DispatchQueue* Current();

  // The process's main queue, labelled "main", made on first use and never
  // destroyed. By default a dedicated thread named "main" serves it.
  static DispatchQueue* Main();
  // Called before the first Main(): the application serves the main queue
  // itself with RunFor(). Returns false when the main queue exists already.
  static bool SetMainQueuePumpedByApplication(bool pumped);
  // Runs due main-queue blocks on the calling thread for `ms` milliseconds.
  // Returns false (and runs nothing) when a dedicated thread serves the queue.
  static bool RunFor(int64_t ms);
  // True on the thread that serves the main queue: its dedicated thread, or
  // the application's thread that declared itself the pump or runs RunFor().
  static bool IsMainThread();

  // The process's global concurrent queue (default priority), made on first
  // use and never destroyed: blocks run on a small pool of threads named
  // "global_queue", several at a time.
  static class GlobalQueue* Global();

 private:
  struct State;
  struct Pumped {};
  DispatchQueue(std::string label, Pumped);
  static void RunLoop(DispatchQueue* queue, std::shared_ptr<State> state);
  // Serves the queue on the calling thread until `deadline` or until it stops.
  static void Serve(DispatchQueue* queue, State* s,
                    const std::chrono::steady_clock::time_point* deadline);
  std::shared_ptr<State> state_;
};

// A concurrent queue: blocks start in submission order (delayed ones when
// due) and run on any of its worker threads, possibly at the same time.
class GlobalQueue {
 public:
  GlobalQueue(std::string label, int threads);
  ~GlobalQueue();
  GlobalQueue(const GlobalQueue&) = delete;
  GlobalQueue& operator=(const GlobalQueue&) = delete;

  const std::string& label() const { return label_; }
  void Async(Block block);
  void After(int64_t ms, Block block);
  void AfterTime(std::chrono::steady_clock::time_point due, Block block);

 private:
  struct State;
  static void Serve(std::string label, State* s);
  std::string label_;
  std::shared_ptr<State> state_;
};

// A repeating timer source on a target queue. The handler never runs twice at
// the same time; firings fall on the grid start + k * interval and a firing
// that would fall while the handler still runs comes right after it.
// Cancel() may be called from any thread, the handler included: it never
// waits, and no firing starts after it returned. The next firing can be moved
// (SetNextFireDate, Snooze) at any time, from the handler too.
class TimerSource {
 public:
  static std::shared_ptr<TimerSource> Create(GlobalQueue* queue);
  static std::shared_ptr<TimerSource> Create(DispatchQueue* queue);
  ~TimerSource();

  // First firing `start_ns` from now (0: at once), then every `interval_ns`
  // (0 or less: no repetition, only the fire dates set below).
  // `leeway_ns` is accepted for the record; firings are never deferred on
  // purpose.
  void SetTimer(int64_t start_ns, int64_t interval_ns, int64_t leeway_ns);
  // The next firing comes `from_now_ns` from now (0: at once) instead of when
  // it was due; the grid goes on from there. Before Resume() it sets the
  // start. Ignored once cancelled.
  void SetNextFireDate(int64_t from_now_ns);
  // No firing until the next SetNextFireDate (the fire date becomes the
  // distant future); the timer stays valid.
  void Snooze();
  void SetEventHandler(std::function<void()> handler);
  // Starts the firings; once.
  void Resume();
  void Cancel();
  bool IsCancelled() const;
  int64_t leeway_ns() const;

 private:
  struct State;
  using Poster = std::function<void(std::chrono::steady_clock::time_point, Block)>;
  explicit TimerSource(Poster poster);
  static void Fire(std::shared_ptr<State> state, uint64_t generation);
  std::shared_ptr<State> state_;
};

}  // namespace plat
