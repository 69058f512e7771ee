/*
 * Declares a queue that one thread drains with Get and Dispatch while other threads post to it. A
 * Message carries raw pointers to its handler and its data; the data passes from the poster to the
 * queue and on to the handler that receives it. MessageData is the payload base, with wrappers for
 * a value and for a callable. Delayed posts wait as DelayedEntry objects, and a cancellable one is
 * known to its poster by a number.
 */
#pragma once
// Posted, delayed and cancellable messages for a thread's loop, with a
// process-wide registry of live queues.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/rtc_base/critical_section.h"
#include "foundation/rtc_base/location.h"
#include "foundation/rtc_base/sigslot.h"
#include "foundation/rtc_base/socket_server.h"

namespace rtc {

struct Message;
class MessageQueue;

class MessageData {
 public:
  MessageData() = default;
  // Virtual because queues delete payloads through this base type.
  virtual ~MessageData() = default;
};

template <class T>
class TypedMessageData : public MessageData {
 public:
  explicit TypedMessageData(const T& data) : data_(data) {}
  const T& data() const { return data_; }
  T& data() { return data_; }

 private:
  T data_;
};

class RunnableData : public MessageData {
 public:
  virtual void Run() = 0;
};

template <class FunctorT>
class FunctorData : public RunnableData {
 public:
  // The callable is stored by value, so it can outlive the scope that posted it; objects it
  // captured by reference get no such protection.
  explicit FunctorData(FunctorT functor) : functor_(std::move(functor)) {}
  void Run() override { functor_(); }

 private:
  FunctorT functor_;
};

class MessageHandler {
 public:
  virtual ~MessageHandler();
  virtual void OnMessage(Message* msg) = 0;

 protected:
  MessageHandler() = default;
};

constexpr uint32_t MQID_ANY = 0xFFFFFFFF;
// Get deletes the data of a message with this id and moves on without returning it, so the handler
// may be null.
constexpr uint32_t MQID_DISPOSE = 0xFFFFFFFE;

struct Message {
  Location posted_from;
  MessageHandler* handler = nullptr;
  uint32_t msg_id = 0;
  MessageData* data = nullptr;
  // Clock time in milliseconds; 0 means no deadline.
  int64_t ts_deadline = 0;
  // Numbered by Post and compared by signed difference, so it may wrap. Delayed messages keep 0.
  uint32_t msg_ref = 0;
  bool from_delayed = false;

  // A null handler and MQID_ANY are separate wildcards: Match(nullptr, 7) accepts id 7 whoever
  // handles it.
  bool Match(MessageHandler* h, uint32_t id) const {
    return (h == nullptr || h == handler) && (id == MQID_ANY || id == msg_id);
  }
};

using MessageList = std::list<Message>;

struct DelayedEntry {
  // An absolute time on the queue's clock, not a delay.
  int64_t trigger_ms = 0;
  uint32_t num = 0;
  Message msg;
  bool cancelable = false;

  // Heap order: the smallest due time on top, ties by the smaller number.
  bool operator<(const DelayedEntry& o) const {
    // The std heap functions put the largest element on top, so the comparison is reversed: an
    // entry due at 1010 ranks above one due at 1020, and number 1 above number 2.
    if (trigger_ms != o.trigger_ms) return trigger_ms > o.trigger_ms;
    return num > o.num;
  }
};

class MessageQueueRegistry {
 public:
  static MessageQueueRegistry* Instance();
  static void Add(MessageQueue* queue);
  static void Remove(MessageQueue* queue);
  static void Clear(MessageHandler* handler);
  // True while at least one queue is registered.
  static bool Exists();

 private:
  MessageQueueRegistry() = default;
  std::vector<MessageQueue*> queues_;
};

// Never set by the system; written into the slow-dispatch line.
extern bool gCheckPerformance;

class MessageQueue {
 public:
  static constexpr int kForever = -1;
  static constexpr int kTimeSensitiveMs = 150;
  static constexpr int kSlowDispatchMs = 50;
  static constexpr int kLongQueue = 1000;

  MessageQueue(SocketServer* ss, bool init_queue);
  MessageQueue(std::unique_ptr<SocketServer> ss, bool init_queue);
  virtual ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  SocketServer* socketserver() { return socket_server_; }
  void WakeUpSocketServer();

  virtual void Quit();
  virtual bool IsQuitting();
  virtual void Restart();
  virtual bool IsProcessingMessages();

  virtual bool Get(Message* pmsg, int cms_wait = kForever, bool process_io = true);
  virtual bool Peek(Message* pmsg, int cms_wait = 0);
  // Takes ownership of data, which is deleted if the queue is quitting. A time_sensitive message
  // taken late is still delivered; the lateness is just logged.
  virtual void Post(const Location& posted_from, MessageHandler* handler, uint32_t id = 0,
                    MessageData* data = nullptr, bool time_sensitive = false);
  virtual void PostDelayed(const Location& posted_from, int cms_delay, MessageHandler* handler,
                           uint32_t id = 0, MessageData* data = nullptr);
  // Returns the entry number, or -1 when the queue is quitting (the data stays
  // with the caller).
  virtual int64_t PostDelayedCancelable(const Location& posted_from, int cms_delay,
                                        MessageHandler* handler, uint32_t id = 0,
                                        MessageData* data = nullptr);
  // 0 cancelled (the data is handed back), -2 unknown or delivered number,
  // -1 negative number or quitting queue.
  virtual int CancelDelayedPost(int64_t num, MessageData** data);
  virtual void PostAt(const Location& posted_from, int64_t tstamp, MessageHandler* handler,
                      uint32_t id = 0, MessageData* data = nullptr);
  virtual void PostAt(const Location& posted_from, uint32_t tstamp, MessageHandler* handler,
                      uint32_t id = 0, MessageData* data = nullptr);
  virtual int64_t PostAtCancelable(const Location& posted_from, int64_t tstamp,
                                   MessageHandler* handler, uint32_t id, MessageData* data);
  virtual int64_t PostAtCancelable(const Location& posted_from, uint32_t tstamp,
                                   MessageHandler* handler, uint32_t id, MessageData* data);
  virtual void Clear(MessageHandler* handler, uint32_t id = MQID_ANY,
                     MessageList* removed = nullptr);
  virtual void Dispatch(Message* pmsg);
  virtual void ReceiveSends();
  virtual int GetDelay();
  virtual bool PeekSendMessageRef(uint32_t* msg_ref);

  // Runs `functor` on this queue's thread.
  template <class FunctorT,
            typename = std::enable_if_t<!std::is_convertible_v<FunctorT, RunnableData*>>>
  void PostFunctor(const Location& posted_from, FunctorT&& functor) {
    // The cast picks the non-template overload below. The enable_if keeps pointers convertible to
    // RunnableData* out of this template, which would otherwise be the better match and wrap the
    // pointer as if it were callable.
    PostFunctor(posted_from, static_cast<RunnableData*>(new FunctorData<std::decay_t<FunctorT>>(
                                 std::forward<FunctorT>(functor))));
  }
  void PostFunctor(const Location& posted_from, RunnableData* data);

  size_t size();
  const Message* current_msg() const { return current_msg_; }

  // Replaces the millisecond clock used for due times, deadlines and dispatch
  // timing (null restores the monotonic clock).
  void SetClockForTesting(std::function<int64_t()> clock);

  // Emitted once, at the start of DoDestroy, while messages are still queued.
  sigslot::signal0<> SignalDestroyed;

 protected:
  void DoInit();
  // A derived destructor can call this first, so that teardown runs while its own overrides and
  // members still exist.
  void DoDestroy();
  int64_t Now() const;

  bool peek_kept_ = false;
  Message peek_msg_;
  std::deque<Message> msgq_;
  // A heap kept with the std heap functions, not a sorted list; front() is the next entry due.
  std::vector<DelayedEntry> delayed_msgq_;
  // Posts that can still be cancelled, by number. A cancelable entry of delayed_msgq_ that is
  // absent here has been cancelled, and its data is no longer the queue's.
  std::map<uint32_t, MessageData*> cancelable_posts_;
  uint32_t next_delayed_num_ = 0;
  uint32_t next_msg_ref_ = 0;
  // Held by the queue's methods while they change msgq_, delayed_msgq_, cancelable_posts_ or the
  // two counters.
  CriticalSection queue_lock_;
  bool initialized_ = false;
  bool destroyed_ = false;
  Message* current_msg_ = nullptr;
  std::atomic<int> quitting_{0};

 private:
  int64_t DoDelayPost(const Location& posted_from, int64_t delay_ms, int64_t tstamp,
                      MessageHandler* handler, uint32_t id, MessageData* data, bool cancelable);

  // DoDestroy still calls the server, so one that is not owned must outlive the queue.
  SocketServer* socket_server_;
  std::unique_ptr<SocketServer> owned_socket_server_;
  std::function<int64_t()> clock_;
};

}  // namespace rtc
