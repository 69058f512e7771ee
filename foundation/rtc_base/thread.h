#pragma once
// A thread that owns a message loop and accepts synchronous calls.
#include <pthread.h>

#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "foundation/rtc_base/event.h"
#include "foundation/rtc_base/message_queue.h"
#include "foundation/rtc_base/thread_identity.h"

namespace rtc {

class Thread;

// Knows the rtc::Thread bound to each OS thread and the running threads by id.
class ThreadRegistry {
 public:
  static ThreadRegistry* Instance();

  Thread* CurrentThread();
  void SetCurrentThread(Thread* thread);
  void AddRunningThread(uint32_t id, const std::string& name);
  void RemoveRunningThread(uint32_t id);
  // Name of a running thread; empty when unknown.
  std::string RunningThreadName(uint32_t id);

  bool IsMainThread() const;

 private:
  ThreadRegistry();
  pthread_key_t key_;
  pthread_t main_thread_;
  pthread_mutex_t mutex_;
  std::map<uint32_t, std::string> running_;
};

struct SendRecord {
  Thread* thread = nullptr;  // the waiting sender
  Message msg;
  bool* ready = nullptr;
  bool* ran = nullptr;  // set when the handler ran
  uint32_t msg_ref = 0;
};

template <class ReturnT, class FunctorT>
class FunctorMessageHandler : public MessageHandler {
 public:
  explicit FunctorMessageHandler(FunctorT&& functor) : functor_(std::forward<FunctorT>(functor)) {}
  void OnMessage(Message*) override {
    result_ = functor_();
    ran_ = true;
  }
  ReturnT& result() { return result_; }
  bool ran() const { return ran_; }

 private:
  FunctorT functor_;
  ReturnT result_{};
  bool ran_ = false;
};

template <class FunctorT>
class FunctorMessageHandler<void, FunctorT> : public MessageHandler {
 public:
  explicit FunctorMessageHandler(FunctorT&& functor) : functor_(std::forward<FunctorT>(functor)) {}
  void OnMessage(Message*) override {
    functor_();
    ran_ = true;
  }
  void result() {}
  bool ran() const { return ran_; }

 private:
  FunctorT functor_;
  bool ran_ = false;
};

class Thread : public MessageQueue {
 public:
  Thread();
  explicit Thread(std::unique_ptr<SocketServer> ss);
  ~Thread() override;

  // The thread object of the calling thread. On the registry's main thread a
  // wrapping object is made on first use; on other unbound threads: null.
  static Thread* Current();

  bool IsCurrent() const;

  // Before Start only. With `obj`, " 0x%p" of it is appended (15 characters at most).
  bool SetName(const std::string& name, const void* obj);
  const std::string& name() const { return name_; }

  bool Start();
  virtual void Stop();
  virtual void Run();
  void Join();
  bool IsRunning();
  bool IsOwned() const { return owned_; }

  bool ProcessMessages(int cms);

  // Runs the handler on this thread and returns after it ran. False, with
  // `data` deleted and the handler not run, when this thread is quitting or
  // its loop ends before it serves the call.
  virtual bool Send(const Location& posted_from, MessageHandler* handler, uint32_t id = 0,
                    MessageData* data = nullptr);

  // Runs `functor` on this thread and returns its result. When the thread is
  // quitting nothing runs: a warning is logged and R{} returned.
  template <class ReturnT, class FunctorT>
  ReturnT Invoke(const Location& posted_from, FunctorT&& functor) {
    FunctorMessageHandler<ReturnT, FunctorT> handler(std::forward<FunctorT>(functor));
    InvokeInternal(posted_from, &handler);
    if (!handler.ran()) {
      LogInvokeNotRun(posted_from);
      if constexpr (std::is_void_v<ReturnT>) {
        return;
      } else {
        return ReturnT{};
      }
    }
    return handler.result();
  }

  // As Invoke, but empty when the functor did not run.
  template <class ReturnT, class FunctorT>
  std::optional<ReturnT> TryInvoke(const Location& posted_from, FunctorT&& functor) {
    static_assert(!std::is_void_v<ReturnT>, "use Send for calls without a result");
    FunctorMessageHandler<ReturnT, FunctorT> handler(std::forward<FunctorT>(functor));
    InvokeInternal(posted_from, &handler);
    if (!handler.ran()) return std::nullopt;
    return std::move(handler.result());
  }

  void Clear(MessageHandler* handler, uint32_t id = MQID_ANY,
             MessageList* removed = nullptr) override;
  void ReceiveSends() override;
  bool PeekSendMessageRef(uint32_t* msg_ref) override;

  // Binds this object to the calling thread, which then counts as running.
  bool WrapCurrent();
  void UnwrapCurrent();

 protected:
  void ReceiveSendsFromThread(const Thread* source);
  bool PopSendMessageFromThread(const Thread* source, SendRecord* record);
  // Once the loop has ended: refuses new sends and releases the waiting
  // ones, their handlers not run.
  void CloseSends();

 private:
  static void* PreRun(void* pv);
  void InvokeInternal(const Location& posted_from, MessageHandler* handler);
  static void LogInvokeNotRun(const Location& posted_from);

  std::list<SendRecord> sendlist_;
  bool sends_closed_ = false;  // under queue_lock_
  std::string name_;
  // Set while the thread runs. A plain flag: a zero-time Event wait costs a
  // kernel timer round trip.
  std::atomic<bool> running_{false};
  pthread_t thread_{};
  bool owned_ = true;
};

// A thread object for the calling thread while it lives (when none is bound).
class AutoThread : public Thread {
 public:
  AutoThread();
  ~AutoThread() override;
};

}  // namespace rtc
