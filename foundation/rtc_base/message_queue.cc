/*
 * Implements the message loop's storage: posts go into a FIFO, delayed posts into a heap ordered
 * by due time. Get moves due entries from the heap to the FIFO, hands out one message, and
 * otherwise sleeps in the socket server; Dispatch then runs the handler. Posting changes the
 * containers under queue_lock_ and wakes the server so a sleeping Get looks again. Live queues are
 * listed in a registry, through which a dying MessageHandler removes its pending messages.
 */
#include "foundation/rtc_base/message_queue.h"

#include <algorithm>

#include "foundation/rtc_base/event_tracer.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/time_utils.h"

namespace rtc {

bool gCheckPerformance = false;

namespace {

// Guards the registry pointer and its list. Recursive: clearing a queue may
// delete data whose destructor destroys a handler, which clears again.
CriticalSection& RegistryLock() {
  // Allocated once and not freed, so a handler destroyed during static destruction can still take
  // the lock.
  static auto* lock = new CriticalSection();
  return *lock;
}
MessageQueueRegistry* g_registry = nullptr;

// Owns the data once it is delivered. The static_cast relies on PostFunctor being the one place
// that posts to this handler, with RunnableData.
class FunctorPostMessageHandler : public MessageHandler {
 public:
  void OnMessage(Message* msg) override {
    auto* data = static_cast<RunnableData*>(msg->data);
    data->Run();
    delete data;
  }
};

FunctorPostMessageHandler* FunctorHandler() {
  static auto* handler = new FunctorPostMessageHandler();  // lives until exit
  return handler;
}

const unsigned char* WebrtcCategory() {
  static const unsigned char* enabled = webrtc::EventTracer::GetCategoryEnabled("webrtc");
  return enabled;
}

}  // namespace

// Messages hold raw handler pointers, so whatever is still queued for this handler must go, or a
// later Dispatch would call a destroyed object.
MessageHandler::~MessageHandler() { MessageQueueRegistry::Clear(this); }

MessageQueueRegistry* MessageQueueRegistry::Instance() {
  CritScope cs(&RegistryLock());
  if (!g_registry) {
    g_registry = new MessageQueueRegistry();
    gCheckPerformance = false;
  }
  return g_registry;
}

void MessageQueueRegistry::Add(MessageQueue* queue) {
  CritScope cs(&RegistryLock());
  // Instance takes the recursive lock again. Holding it from the line above keeps another thread's
  // Remove from deleting the registry between the lookup and the push_back.
  Instance()->queues_.push_back(queue);
}

void MessageQueueRegistry::Remove(MessageQueue* queue) {
  CritScope cs(&RegistryLock());
  if (!g_registry) return;
  auto& q = g_registry->queues_;
  q.erase(std::remove(q.begin(), q.end(), queue), q.end());
  if (q.empty()) {
    delete g_registry;
    g_registry = nullptr;
  }
}

void MessageQueueRegistry::Clear(MessageHandler* handler) {
  CritScope cs(&RegistryLock());
  if (!g_registry) return;
  // Copy: a nested clear may change the list.
  std::vector<MessageQueue*> queues = g_registry->queues_;
  for (MessageQueue* q : queues) q->Clear(handler, MQID_ANY, nullptr);
}

bool MessageQueueRegistry::Exists() {
  CritScope cs(&RegistryLock());
  return g_registry != nullptr;
}

// ss must not be null, as it is called at once. With init_queue false the queue stays out of the
// registry until a derived class calls DoInit.
MessageQueue::MessageQueue(SocketServer* ss, bool init_queue) : socket_server_(ss) {
  socket_server_->SetMessageQueue(this);
  if (init_queue) DoInit();
}

MessageQueue::MessageQueue(std::unique_ptr<SocketServer> ss, bool init_queue)
    : MessageQueue(ss.get(), init_queue) {
  owned_socket_server_ = std::move(ss);
}

MessageQueue::~MessageQueue() {
  DoDestroy();
  owned_socket_server_.reset();
}

void MessageQueue::DoInit() {
  if (initialized_) return;
  initialized_ = true;
  MessageQueueRegistry::Add(this);
}

// The order matters: listeners are told while the queue is still registered and its messages
// intact, then it leaves the registry so that handler destructors no longer reach it, and then its
// messages are freed. The flag turns a second call into a no-op, which is needed when a derived
// destructor has already called this.
void MessageQueue::DoDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  SignalDestroyed();
  MessageQueueRegistry::Remove(this);
  Clear(nullptr);
  if (socket_server_) socket_server_->SetMessageQueue(nullptr);
}

int64_t MessageQueue::Now() const { return clock_ ? clock_() : TimeMillis(); }

void MessageQueue::SetClockForTesting(std::function<int64_t()> clock) {
  CritScope cs(&queue_lock_);
  clock_ = std::move(clock);
}

void MessageQueue::WakeUpSocketServer() { socket_server_->WakeUp(); }

// The flag is set before the wake-up so the woken loop sees it. Get tests it after draining, so
// messages already deliverable still come out while new posts are refused.
void MessageQueue::Quit() {
  quitting_.store(1, std::memory_order_release);
  WakeUpSocketServer();
}

bool MessageQueue::IsQuitting() { return quitting_.load(std::memory_order_acquire) != 0; }

void MessageQueue::Restart() { quitting_.store(0, std::memory_order_release); }

bool MessageQueue::IsProcessingMessages() { return !IsQuitting(); }

// A Get whose result is kept: the message has left msgq_ and lives in peek_msg_ until the next Get
// hands it over. Clear and size therefore have to look there too.
bool MessageQueue::Peek(Message* pmsg, int cms_wait) {
  if (peek_kept_) {
    *pmsg = peek_msg_;
    return true;
  }
  if (!Get(pmsg, cms_wait)) return false;
  peek_msg_ = *pmsg;
  peek_kept_ = true;
  return true;
}

// Returns one message, or false on timeout, on quitting or when the server's Wait fails. An outer
// pass is one sleep-and-retry round; the inner loop takes messages until one can be returned.
// *pmsg can be overwritten even when the result is false, so read it only on true.
bool MessageQueue::Get(Message* pmsg, int cms_wait, bool process_io) {
  if (peek_kept_) {
    *pmsg = peek_msg_;
    peek_kept_ = false;
    return true;
  }
  const int64_t ms_start = Now();
  int64_t ms_current = ms_start;
  int64_t cms_elapsed = 0;
  for (;;) {
    ReceiveSends();
    int64_t cms_delay_next = kForever;
    // Due entries are moved once per round, since ms_current changes only after a Wait.
    bool first_pass = true;
    for (;;) {
      {
        CritScope cs(&queue_lock_);
        if (first_pass) {
          first_pass = false;
          while (!delayed_msgq_.empty()) {
            const DelayedEntry& top = delayed_msgq_.front();
            // An entry is due at its exact time: at 1010, one for 1010 is moved and one for 1020
            // sets cms_delay_next to 10. Entries behind the top are due no earlier, so the scan
            // can stop.
            if (ms_current < top.trigger_ms) {
              cms_delay_next = top.trigger_ms - ms_current;
              break;
            }
            bool deliver = true;
            if (top.cancelable) {
              // A number no longer registered was cancelled: its data went back.
              deliver = cancelable_posts_.erase(top.num) != 0;
            }
            // top refers into the heap's vector, so the message is copied out before the entry is
            // popped.
            if (deliver) msgq_.push_back(top.msg);
            std::pop_heap(delayed_msgq_.begin(), delayed_msgq_.end());
            delayed_msgq_.pop_back();
          }
        }
        if (msgq_.empty()) break;
        *pmsg = msgq_.front();
        uint32_t send_ref;
        // The signed difference keeps the order across the 32-bit wrap: message 0 against send
        // 0xFFFFFFFF gives 1 and is held, while 0xFFFFFFFE gives -1 and passes. Former delayed
        // entries skip the test because they get no msg_ref. A held message stays in front and
        // blocks those behind it.
        if (!pmsg->from_delayed && PeekSendMessageRef(&send_ref) &&
            static_cast<int32_t>(pmsg->msg_ref - send_ref) > 0) {
          break;  // posted after a send that is still pending
        }
        msgq_.pop_front();
      }
      if (pmsg->ts_deadline) {
        // The deadline includes kTimeSensitiveMs, which is added back for the log: posted at 0 and
        // taken at 200 gives 200 - 150 = 50, reported as 200ms.
        int64_t delay = Now() - pmsg->ts_deadline;
        if (delay > 0) {
          RTC_LOG(LS_WARNING) << "Get" << ": " << "id: " << pmsg->msg_id
                              << "  delay: " << (delay + kTimeSensitiveMs) << "ms";
        }
      }
      // Frees data on the thread that runs the loop without involving a handler. The reset keeps
      // the freed pointer from reaching the caller.
      if (pmsg->msg_id == MQID_DISPOSE) {
        delete pmsg->data;
        *pmsg = Message();
        continue;
      }
      return true;
    }

    if (IsQuitting()) return false;

    int64_t cms_next;
    if (cms_wait == kForever) {
      cms_next = cms_delay_next;
    } else {
      cms_next = std::max<int64_t>(0, cms_wait - cms_elapsed);
      // kForever is -1 and would pass for the shortest wait, so it is ruled out first. With
      // cms_wait 100, 30 elapsed and an entry due in 50, the sleep is min(70, 50) = 50.
      if (cms_delay_next != kForever && cms_delay_next < cms_next) cms_next = cms_delay_next;
    }
    if (!socket_server_->Wait(static_cast<int>(cms_next), process_io)) return false;

    ms_current = Now();
    cms_elapsed = ms_current - ms_start;
    // With cms_wait 0 the call ends after one Wait, so a message posted during it is left for the
    // next Get.
    if (cms_wait != kForever && cms_elapsed >= cms_wait) return false;
  }
}

void MessageQueue::Post(const Location& posted_from, MessageHandler* handler, uint32_t id,
                        MessageData* data, bool time_sensitive) {
  if (IsQuitting()) {
    delete data;
    return;
  }
  {
    CritScope cs(&queue_lock_);
    Message msg;
    msg.posted_from = posted_from;
    msg.handler = handler;
    msg.msg_id = id;
    msg.data = data;
    if (time_sensitive) msg.ts_deadline = Now() + kTimeSensitiveMs;
    msg.msg_ref = next_msg_ref_++;
    msgq_.push_back(msg);
    if (LogMessage::Loggable(LS_WARNING)) {
      int32_t size = static_cast<int32_t>(msgq_.size());
      // Warns at multiples of 100 above 1000, so first at 1100. The msg_ref printed is the counter
      // after this post, one more than the message's own number.
      if (size > kLongQueue && size % 100 == 0) {
        RTC_LOG(LS_WARNING) << "MessageQueue msgq_ size seems too large " << size
                            << ", posted_from: " << posted_from.ToString()
                            << " msg_ref: " << next_msg_ref_;
      }
    }
  }
  WakeUpSocketServer();
}

// tstamp is an absolute time on the clock of Now(). Returns the entry's number for a cancellable
// post, 0 for a plain one and -1 when quitting; plain data is then deleted, while cancellable data
// stays with the caller, who can tell from the -1.
int64_t MessageQueue::DoDelayPost(const Location& posted_from, int64_t delay_ms, int64_t tstamp,
                                  MessageHandler* handler, uint32_t id, MessageData* data,
                                  bool cancelable) {
  (void)delay_ms;
  if (IsQuitting()) {
    if (!cancelable) delete data;
    return -1;
  }
  int64_t result = 0;
  {
    CritScope cs(&queue_lock_);
    DelayedEntry entry;
    entry.trigger_ms = tstamp;
    entry.num = next_delayed_num_;
    entry.msg.posted_from = posted_from;
    entry.msg.handler = handler;
    entry.msg.msg_id = id;
    entry.msg.data = data;
    entry.msg.from_delayed = true;
    entry.cancelable = cancelable;
    delayed_msgq_.push_back(entry);
    std::push_heap(delayed_msgq_.begin(), delayed_msgq_.end());
    if (cancelable) {
      cancelable_posts_[next_delayed_num_] = data;
      result = next_delayed_num_;
    }
    // Plain posts use up a number too, because it breaks ties between equal due times.
    ++next_delayed_num_;
  }
  // The new entry may be due before the sleep that Get has already computed ends, so the loop has
  // to work it out again.
  WakeUpSocketServer();
  return result;
}

void MessageQueue::PostDelayed(const Location& posted_from, int cms_delay,
                               MessageHandler* handler, uint32_t id, MessageData* data) {
  DoDelayPost(posted_from, cms_delay, Now() + cms_delay, handler, id, data, false);
}

int64_t MessageQueue::PostDelayedCancelable(const Location& posted_from, int cms_delay,
                                            MessageHandler* handler, uint32_t id,
                                            MessageData* data) {
  return DoDelayPost(posted_from, cms_delay, Now() + cms_delay, handler, id, data, true);
}

void MessageQueue::PostAt(const Location& posted_from, int64_t tstamp, MessageHandler* handler,
                          uint32_t id, MessageData* data) {
  DoDelayPost(posted_from, tstamp - Now(), tstamp, handler, id, data, false);
}

void MessageQueue::PostAt(const Location& posted_from, uint32_t tstamp, MessageHandler* handler,
                          uint32_t id, MessageData* data) {
  // The cast selects the int64_t overload; without it the call would recurse into itself.
  PostAt(posted_from, static_cast<int64_t>(tstamp), handler, id, data);
}

int64_t MessageQueue::PostAtCancelable(const Location& posted_from, int64_t tstamp,
                                       MessageHandler* handler, uint32_t id, MessageData* data) {
  return DoDelayPost(posted_from, tstamp - Now(), tstamp, handler, id, data, true);
}

int64_t MessageQueue::PostAtCancelable(const Location& posted_from, uint32_t tstamp,
                                       MessageHandler* handler, uint32_t id, MessageData* data) {
  return PostAtCancelable(posted_from, static_cast<int64_t>(tstamp), handler, id, data);
}

// Removes just the map entry. The DelayedEntry stays in the heap until it is due or cleared, and
// its missing number then tells Get and Clear to leave the data alone. Until then it still counts
// in size and GetDelay.
int MessageQueue::CancelDelayedPost(int64_t num, MessageData** data) {
  if (num < 0 || IsQuitting()) return -1;
  CritScope cs(&queue_lock_);
  auto it = cancelable_posts_.find(static_cast<uint32_t>(num));
  if (it == cancelable_posts_.end()) return -2;
  if (data) *data = it->second;
  cancelable_posts_.erase(it);
  return 0;
}

// Matching messages move to removed, whose owner then has to free their data, or have their data
// deleted when removed is null.
void MessageQueue::Clear(MessageHandler* handler, uint32_t id, MessageList* removed) {
  CritScope cs(&queue_lock_);
  auto drop = [removed](const Message& msg) {
    if (removed) {
      removed->push_back(msg);
    } else {
      delete msg.data;
    }
  };
  if (peek_kept_ && peek_msg_.Match(handler, id)) {
    drop(peek_msg_);
    peek_kept_ = false;
  }
  for (auto it = msgq_.begin(); it != msgq_.end();) {
    if (it->Match(handler, id)) {
      drop(*it);
      it = msgq_.erase(it);
    } else {
      ++it;
    }
  }
  // Compacts in place: survivors slide down to keep, and matching entries are left behind to be
  // overwritten or erased.
  auto keep = delayed_msgq_.begin();
  for (auto it = delayed_msgq_.begin(); it != delayed_msgq_.end(); ++it) {
    if (!it->msg.Match(handler, id)) {
      if (keep != it) *keep = std::move(*it);
      ++keep;
      continue;
    }
    if (it->cancelable) {
      // A cancelled entry's data was handed back to the canceller: leave it alone.
      if (cancelable_posts_.erase(it->num) == 0) continue;
    }
    drop(it->msg);
  }
  delayed_msgq_.erase(keep, delayed_msgq_.end());
  // Closing the gaps breaks the heap order that Get's front() and pop_heap depend on.
  std::make_heap(delayed_msgq_.begin(), delayed_msgq_.end());
}

// Nothing here frees pmsg->data; that falls to the handler. pmsg belongs to the caller, so
// posted_from and msg_id can still be read after OnMessage.
void MessageQueue::Dispatch(Message* pmsg) {
  const unsigned char* category = WebrtcCategory();
  if (*category) {
    webrtc::EventTracer::AddTraceEvent('B', category, "MessageQueue::Dispatch", 0, 0, nullptr,
                                       nullptr, nullptr, 0);
  }
  current_msg_ = pmsg;
  int64_t start = Now();
  pmsg->handler->OnMessage(pmsg);
  int64_t diff = Now() - start;
  current_msg_ = nullptr;
  if (diff >= kSlowDispatchMs && LogMessage::Loggable(LS_INFO)) {
    RTC_LOG(LS_INFO) << "Message took " << diff
                     << "ms to dispatch. Posted from: " << pmsg->posted_from.ToString()
                     << " msg_id " << pmsg->msg_id << " gCheckPerformance "
                     << (gCheckPerformance ? 1 : 0);
  }
  if (*category) {
    webrtc::EventTracer::AddTraceEvent('E', category, "MessageQueue::Dispatch", 0, 0, nullptr,
                                       nullptr, nullptr, 0);
  }
}

void MessageQueue::ReceiveSends() {}

// Without an override there is no pending send, so the order gate in Get stays open.
bool MessageQueue::PeekSendMessageRef(uint32_t* msg_ref) {
  (void)msg_ref;
  return false;
}

int MessageQueue::GetDelay() {
  CritScope cs(&queue_lock_);
  if (!msgq_.empty()) return 0;
  if (!delayed_msgq_.empty()) {
    int64_t delay = delayed_msgq_.front().trigger_ms - Now();
    return delay < 0 ? 0 : static_cast<int>(delay);
  }
  return kForever;
}

void MessageQueue::PostFunctor(const Location& posted_from, RunnableData* data) {
  Post(posted_from, FunctorHandler(), 0, data);
}

size_t MessageQueue::size() {
  CritScope cs(&queue_lock_);
  return msgq_.size() + delayed_msgq_.size() + (peek_kept_ ? 1 : 0);
}

}  // namespace rtc
