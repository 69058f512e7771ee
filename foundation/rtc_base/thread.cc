/*
 * Binds a Thread object to an OS thread, runs its message loop there and lets other threads call
 * into it synchronously. Start creates the pthread, PreRun binds the object in thread-specific
 * storage and runs the loop, and Stop quits and joins it. Send queues a SendRecord pointing at two
 * flags on the sender's stack, wakes the loop and waits until ReceiveSendsFromThread, Clear or
 * CloseSends sets ready; ran tells whether the handler was called. queue_lock_ guards sendlist_,
 * sends_closed_ and those flags.
 */
#include "foundation/rtc_base/thread.h"

#include <cstdio>

#include "foundation/rtc_base/event_tracer.h"
#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/physical_socket_server.h"
#include "foundation/rtc_base/time_utils.h"

namespace rtc {
namespace {
Thread* g_main_thread = nullptr;  // the wrapped main thread, kept for the process
}  // namespace

ThreadRegistry* ThreadRegistry::Instance() {
  static ThreadRegistry* instance = new ThreadRegistry();  // never destroyed
  return instance;
}

ThreadRegistry::ThreadRegistry() {
  // The key has no destructor, so a bound Thread is not deleted when its OS thread exits.
  // Whichever thread calls Instance first is recorded as main.
  pthread_key_create(&key_, nullptr);
  main_thread_ = pthread_self();
  pthread_mutex_init(&mutex_, nullptr);
}

Thread* ThreadRegistry::CurrentThread() { return static_cast<Thread*>(pthread_getspecific(key_)); }

void ThreadRegistry::SetCurrentThread(Thread* thread) { pthread_setspecific(key_, thread); }

bool ThreadRegistry::IsMainThread() const { return IsThreadRefEqual(main_thread_, pthread_self()); }

void ThreadRegistry::AddRunningThread(uint32_t id, const std::string& name) {
  RTC_LOG(LS_INFO) << "AddRunningThread:" << id;
  pthread_mutex_lock(&mutex_);
  // emplace keeps an existing name for the same id, so PreRun has to remove its id at the end: the
  // kernel may give that id to a later thread.
  running_.emplace(id, name);
  pthread_mutex_unlock(&mutex_);
}

void ThreadRegistry::RemoveRunningThread(uint32_t id) {
  RTC_LOG(LS_INFO) << "RemoveRunningThread:" << id;
  pthread_mutex_lock(&mutex_);
  running_.erase(id);
  pthread_mutex_unlock(&mutex_);
}

std::string ThreadRegistry::RunningThreadName(uint32_t id) {
  pthread_mutex_lock(&mutex_);
  auto it = running_.find(id);
  std::string name = it == running_.end() ? std::string() : it->second;
  pthread_mutex_unlock(&mutex_);
  return name;
}

Thread::Thread() : Thread(std::make_unique<PhysicalSocketServer>()) {}

Thread::Thread(std::unique_ptr<SocketServer> ss)
    : MessageQueue(std::move(ss), false) {
  SetName("Thread", this);
  DoInit();
}

Thread::~Thread() {
  // The loop must have ended and waiting senders must be released before the queue is torn down.
  // Called from a destructor, this does not reach an override in a derived class.
  Stop();
  DoDestroy();
}

Thread* Thread::Current() {
  ThreadRegistry* registry = ThreadRegistry::Instance();
  if (Thread* thread = registry->CurrentThread()) return thread;
  if (registry->IsMainThread()) {
    auto* thread = new Thread();
    thread->WrapCurrent();
    g_main_thread = thread;
    return thread;
  }
  return nullptr;
}

bool Thread::IsCurrent() const { return ThreadRegistry::Instance()->CurrentThread() == this; }

bool Thread::IsRunning() { return running_.load(std::memory_order_acquire); }

bool Thread::SetName(const std::string& name, const void* obj) {
  if (IsRunning()) return false;
  name_ = name;
  if (obj) {
    // Room for 15 characters and the terminator. glibc's %p prints its own 0x, so a pointer 0x7f12
    // gives " 0x0x7f12"; snprintf cuts longer text.
    char buf[16];
    std::snprintf(buf, sizeof(buf), " 0x%p", obj);
    name_ += buf;
  }
  return true;
}

bool Thread::Start() {
  if (!owned_ || IsRunning()) return false;
  Restart();
  {
    CritScope cs(&queue_lock_);
    // Reopened before the thread exists: PreRun closes sends when the loop ends, and reopening
    // after creation could undo that for a loop that ended at once.
    sends_closed_ = false;
  }
  // If this is the first use of the registry, it is built here, so the new thread cannot be the
  // one recorded as main.
  ThreadRegistry::Instance();
  int error = pthread_create(&thread_, nullptr, &Thread::PreRun, this);
  if (error != 0) {
    RTC_LOG(LS_ERROR) << "Unable to create pthread, error " << error;
    return false;
  }
  running_.store(true, std::memory_order_release);
  return true;
}

void* Thread::PreRun(void* pv) {
  auto* thread = static_cast<Thread*>(pv);
  ThreadRegistry* registry = ThreadRegistry::Instance();
  registry->SetCurrentThread(thread);
  registry->AddRunningThread(CurrentThreadId(), thread->name_);
  SetCurrentThreadName(thread->name_.c_str());
  thread->Run();
  // Run can return without Quit. Senders still queued would wait on a loop that no longer serves
  // them, so they are released here.
  thread->CloseSends();
  registry->RemoveRunningThread(CurrentThreadId());
  return nullptr;
}

void Thread::Run() { ProcessMessages(kForever); }

void Thread::Stop() {
  MessageQueue::Quit();
  Join();
  // Needed for an object whose loop did not run through PreRun, such as a wrapped or temporary
  // one. After PreRun the list is already empty.
  CloseSends();
}

void Thread::CloseSends() {
  CritScope cs(&queue_lock_);
  sends_closed_ = true;
  for (SendRecord& record : sendlist_) {
    // No handler will take the data, so it is deleted here. ran stays false, which makes the
    // released Send return false.
    delete record.msg.data;
    *record.ready = true;
    record.thread->socketserver()->WakeUp();
  }
  sendlist_.clear();
}

void Thread::Join() {
  if (!IsRunning()) return;
  if (owned_) pthread_join(thread_, nullptr);
  running_.store(false, std::memory_order_release);
}

bool Thread::WrapCurrent() {
  if (IsRunning()) return false;
  thread_ = pthread_self();
  // Nothing sets this back, not even UnwrapCurrent, so an object that was once wrapped can no
  // longer be started, and Join does not call pthread_join for it.
  owned_ = false;
  running_.store(true, std::memory_order_release);
  ThreadRegistry::Instance()->SetCurrentThread(this);
  return true;
}

void Thread::UnwrapCurrent() {
  ThreadRegistry* registry = ThreadRegistry::Instance();
  if (registry->CurrentThread() == this) registry->SetCurrentThread(nullptr);
  running_.store(false, std::memory_order_release);
}

bool Thread::ProcessMessages(int cms) {
  int64_t ms_end = cms == kForever ? 0 : TimeAfter(cms);
  int cms_next = cms;
  for (;;) {
    Message msg;
    if (Get(&msg, cms_next)) {
      Dispatch(&msg);
    } else if (IsQuitting()) {
      return false;
    } else if (cms == kForever) {
      continue;  // a failed wait does not end the loop
    }
    if (cms != kForever) {
      // With cms 30 at time 1000, ms_end is 1030. After a message handled at 1012 the next wait is
      // 18 ms; at 1030 it is 0, which still allows one more look at the queue; at 1031 it is -1
      // and the call returns true.
      cms_next = static_cast<int>(ms_end - TimeMillis());
      if (cms_next < 0) return true;
    }
  }
}

bool Thread::Send(const Location& posted_from, MessageHandler* handler, uint32_t id,
                  MessageData* data) {
  if (IsQuitting()) {
    delete data;
    return false;
  }
  Message msg;
  msg.posted_from = posted_from;
  msg.handler = handler;
  msg.msg_id = id;
  msg.data = data;
  if (IsCurrent()) {
    current_msg_ = &msg;
    handler->OnMessage(&msg);
    current_msg_ = nullptr;
    return true;
  }

  // A caller without a thread object gets a temporary one for the call.
  std::optional<AutoThread> temporary;
  if (!ThreadRegistry::Instance()->CurrentThread()) temporary.emplace();
  Thread* current_thread = Thread::Current();
  bool ready = false;
  bool ran = false;
  {
    CritScope cs(&queue_lock_);
    // Checked again under the lock: the loop may have ended since entry.
    if (sends_closed_ || IsQuitting()) {
      delete data;
      return false;
    }
    SendRecord record;
    record.thread = current_thread;
    record.msg = msg;
    record.ready = &ready;
    record.ran = &ran;
    record.msg_ref = next_msg_ref_++;
    sendlist_.push_back(record);
  }
  WakeUpSocketServer();

  bool waited = false;
  queue_lock_.Enter();
  // The lock is dropped before serving and waiting because the target needs it to mark the call
  // done. A wakeup for another reason can end the wait, so the flag is read again under the lock.
  while (!ready) {
    queue_lock_.Leave();
    // Serve calls this thread makes back to us meanwhile.
    current_thread->ReceiveSendsFromThread(this);
    current_thread->socketserver()->Wait(kForever, false);
    waited = true;
    queue_lock_.Enter();
  }
  queue_lock_.Leave();
  // The wait may have used up a wakeup meant for this thread's own queue, so one is given back for
  // its loop to find.
  if (waited) current_thread->socketserver()->WakeUp();
  return ran;
}

void Thread::InvokeInternal(const Location& posted_from, MessageHandler* handler) {
  const unsigned char* category = webrtc::EventTracer::GetCategoryEnabled("webrtc");
  if (*category) {
    webrtc::EventTracer::AddTraceEvent('B', category, "Thread::Invoke", 0, 0, nullptr, nullptr,
                                       nullptr, 0);
  }
  // The result is not needed: Invoke and TryInvoke ask the handler itself whether it ran.
  Send(posted_from, handler);
  if (*category) {
    webrtc::EventTracer::AddTraceEvent('E', category, "Thread::Invoke", 0, 0, nullptr, nullptr,
                                       nullptr, 0);
  }
}

void Thread::LogInvokeNotRun(const Location& posted_from) {
  RTC_LOG(LS_WARNING) << "Invoke on a quitting thread did not run, posted from "
                      << posted_from.ToString();
}

void Thread::ReceiveSends() { ReceiveSendsFromThread(nullptr); }

void Thread::ReceiveSendsFromThread(const Thread* source) {
  SendRecord record;
  queue_lock_.Enter();
  while (PopSendMessageFromThread(source, &record)) {
    queue_lock_.Leave();
    current_msg_ = &record.msg;
    record.msg.handler->OnMessage(&record.msg);
    current_msg_ = nullptr;
    // The lock is held from setting the flags through WakeUp. Once the sender sees ready it may
    // return, and the flags and a temporary thread object go with it.
    queue_lock_.Enter();
    *record.ran = true;
    *record.ready = true;
    record.thread->socketserver()->WakeUp();
  }
  queue_lock_.Leave();
}

bool Thread::PopSendMessageFromThread(const Thread* source, SendRecord* record) {
  for (auto it = sendlist_.begin(); it != sendlist_.end(); ++it) {
    if (source != nullptr && it->thread != source) continue;
    // The signed difference keeps the order when the counter wraps: a send with ref 1 against a
    // post with ref 0xFFFFFFFF gives 2, so the post still goes first.
    if (!msgq_.empty() && static_cast<int32_t>(it->msg_ref - msgq_.front().msg_ref) > 0) {
      return false;  // a message posted before this send goes first
    }
    *record = *it;
    sendlist_.erase(it);
    return true;
  }
  return false;
}

bool Thread::PeekSendMessageRef(uint32_t* msg_ref) {
  CritScope cs(&queue_lock_);
  if (sendlist_.empty()) return false;
  *msg_ref = sendlist_.front().msg_ref;
  return true;
}

void Thread::Clear(MessageHandler* handler, uint32_t id, MessageList* removed) {
  {
    CritScope cs(&queue_lock_);
    for (auto it = sendlist_.begin(); it != sendlist_.end();) {
      if (!it->msg.Match(handler, id)) {
        ++it;
        continue;
      }
      // The data passes to the caller's list or is deleted. ran is left false, so the waiting Send
      // returns false.
      if (removed) {
        removed->push_back(it->msg);
      } else {
        delete it->msg.data;
      }
      *it->ready = true;
      it->thread->socketserver()->WakeUp();
      it = sendlist_.erase(it);
    }
  }
  MessageQueue::Clear(handler, id, removed);
}

AutoThread::AutoThread() {
  ThreadRegistry* registry = ThreadRegistry::Instance();
  // An existing binding is left in place, and the destructor then leaves it alone too.
  if (!registry->CurrentThread()) registry->SetCurrentThread(this);
}

AutoThread::~AutoThread() {
  Stop();
  ThreadRegistry* registry = ThreadRegistry::Instance();
  if (registry->CurrentThread() == this) registry->SetCurrentThread(nullptr);
}

}  // namespace rtc
