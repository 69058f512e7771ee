/*
 * Waits until descriptors are ready and passes the events to Dispatcher objects. Add, Remove and
 * UpdateDispatcher maintain dispatchers_ and the kqueue registrations under crit_. A wait loop
 * runs until fWait_ is cleared, time runs out or waiting fails; ProcessEvents turns readiness into
 * event bits and calls OnPreEvent, then OnEvent. Another thread ends a wait by making the
 * Signaler's pipe readable. POSIX signals use a second pipe, so their registered handlers run as
 * ordinary calls on the waiting thread.
 */
#include "foundation/rtc_base/physical_socket_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "foundation/rtc_base/logging.h"
#include "foundation/rtc_base/physical_socket.h"
#include "foundation/rtc_base/time_utils.h"

namespace rtc {

// Several events share one kqueue filter: DE_READ alone and DE_READ | DE_ACCEPT both give kRead,
// while DE_READ | DE_CONNECT gives kRead | kWrite.
uint32_t KqueueInterest(uint32_t events) {
  uint32_t mask = 0;
  if (events & (DE_READ | DE_ACCEPT)) mask |= kQueueModule::kRead;
  if (events & (DE_WRITE | DE_CONNECT)) mask |= kQueueModule::kWrite;
  return mask;
}

// Readable end of a pipe that another thread makes readable with one byte.
class EventDispatcher : public Dispatcher {
 public:
  explicit EventDispatcher(PhysicalSocketServer* ss) : ss_(ss) {
    if (pipe2(afd_, O_CLOEXEC) < 0) RTC_LOG(LS_ERROR) << "pipe failed";
    // Add asks for the descriptor, so the pipe has to exist first.
    ss_->Add(this);
  }
  ~EventDispatcher() override {
    // Unregister while the descriptor is still open; once closed, its number can be given to
    // another file.
    ss_->Remove(this);
    if (afd_[0] >= 0) close(afd_[0]);
    if (afd_[1] >= 0) close(afd_[1]);
  }

  virtual void Signal() {
    CritScope cs(&crit_);
    // At most one byte is in the pipe at a time, so repeated signals cannot fill it and block. A
    // failed write leaves the flag false, and the next Signal tries again.
    if (!fSignaled_) {
      const uint8_t b = 0;
      if (write(afd_[1], &b, 1) == 1) fSignaled_ = true;
    }
  }

  uint32_t GetRequestedEvents() override { return DE_READ; }
  void OnPreEvent(uint32_t) override {
    CritScope cs(&crit_);
    // Emptying the pipe and clearing the flag under one lock keeps them in agreement with a
    // concurrent Signal. A Signal that comes after this writes a new byte, so it is not lost.
    if (fSignaled_) {
      uint8_t b[4];
      ssize_t n = read(afd_[0], b, sizeof(b));
      (void)n;
      fSignaled_ = false;
    }
  }
  void OnEvent(uint32_t, int) override {}
  int GetDescriptor() override { return afd_[0]; }
  bool IsDescriptorClosed() override { return false; }

 private:
  PhysicalSocketServer* ss_;
  int afd_[2] = {-1, -1};
  bool fSignaled_ = false;
  CriticalSection crit_;
};

// Wake-up signaller: its event ends the server's current wait.
class Signaler : public EventDispatcher {
 public:
  Signaler(PhysicalSocketServer* ss, bool* pf) : EventDispatcher(ss), pf_(pf) {}
  void OnEvent(uint32_t ff, int err) override {
    // The wait loop stops after the current round, even with time left. A Signal sent before Wait
    // still counts: its byte stays in the pipe and is found by the next wait.
    if (pf_) *pf_ = false;
    EventDispatcher::OnEvent(ff, err);
  }

 private:
  bool* pf_;
};

PosixSignalHandler* PosixSignalHandler::Instance() {
  static PosixSignalHandler* instance = new PosixSignalHandler();  // lives until exit
  return instance;
}

PosixSignalHandler::PosixSignalHandler() {
  if (pipe2(afd_, O_CLOEXEC) < 0) {
    RTC_LOG_ERRNO(LS_ERROR) << "pipe failed";
    return;
  }
  // Both ends are non-blocking: a signal handler must not hang on a full pipe, nor the dispatcher
  // on an empty one.
  if (fcntl(afd_[0], F_SETFL, O_NONBLOCK) < 0) RTC_LOG_ERRNO(LS_WARNING) << "fcntl #1 failed";
  if (fcntl(afd_[1], F_SETFL, O_NONBLOCK) < 0) RTC_LOG_ERRNO(LS_WARNING) << "fcntl #2 failed";
}

// Runs in signal context, so it is limited to storing a flag and calling write, which is
// async-signal-safe.
void PosixSignalHandler::OnPosixSignalReceived(int signum) {
  if (signum < 0 || signum >= kNumPosixSignals) return;
  PosixSignalHandler* h = Instance();
  // The flag is set before the byte is written, so whoever wakes up finds it. If the pipe is full
  // the byte is dropped, but the pipe is readable anyway and the flag still gets seen.
  h->received_signal_[signum] = 1;
  const uint8_t b = 0;
  ssize_t n = write(h->afd_[1], &b, 1);
  (void)n;
}

bool PosixSignalHandler::IsSignalSet(int signum) const {
  return signum >= 0 && signum < kNumPosixSignals && received_signal_[signum] != 0;
}

void PosixSignalHandler::ClearSignal(int signum) {
  if (signum >= 0 && signum < kNumPosixSignals) received_signal_[signum] = 0;
}

class PosixSignalDispatcher : public Dispatcher {
 public:
  explicit PosixSignalDispatcher(PhysicalSocketServer* ss) : ss_(ss) { ss_->Add(this); }
  ~PosixSignalDispatcher() override { ss_->Remove(this); }

  void SetHandler(int signum, void (*handler)(int)) { handlers_[signum] = handler; }
  void ClearHandler(int signum) { handlers_.erase(signum); }
  bool HasHandlers() const { return !handlers_.empty(); }

  uint32_t GetRequestedEvents() override { return DE_READ; }
  void OnPreEvent(uint32_t) override {
    // Takes up to 16 wake-up bytes. With 20 queued, the other 4 make the pipe readable again, and
    // that later pass calls no handler unless another flag has been set.
    uint8_t b[16];
    ssize_t n = read(GetDescriptor(), b, sizeof(b));
    if (n < 0) {
      RTC_LOG_ERRNO(LS_WARNING) << "Error in read()";
    } else if (n == 0) {
      RTC_LOG(LS_WARNING) << "Should have read at least one byte";
    }
  }
  void OnEvent(uint32_t, int) override {
    PosixSignalHandler* h = PosixSignalHandler::Instance();
    // Handlers run in order of signal number, not of arrival, and several deliveries of one signal
    // before this point lead to one call.
    for (int signum = 0; signum < PosixSignalHandler::kNumPosixSignals; ++signum) {
      if (!h->IsSignalSet(signum)) continue;
      // Cleared before the handler runs, so the same signal arriving during the call sets the flag
      // again and is handled later.
      h->ClearSignal(signum);
      auto it = handlers_.find(signum);
      if (it == handlers_.end()) {
        RTC_LOG(LS_INFO) << "Received signal with no handler: " << signum;
      } else {
        it->second(signum);
      }
    }
  }
  int GetDescriptor() override { return PosixSignalHandler::Instance()->GetDescriptor(); }
  bool IsDescriptorClosed() override { return false; }

 private:
  PhysicalSocketServer* ss_;
  std::map<int, void (*)(int)> handlers_;
};

void kQueueEventImpl::OnReadEvent(kQueueHandle* handle) {
  // user is the Dispatcher pointer that Add or Update registered. It must be stored as exactly
  // that type, because SocketDispatcher has several bases and another base pointer could have a
  // different address.
  server_->ProcessEvents(static_cast<Dispatcher*>(handle->user), true, false, false);
}

void kQueueEventImpl::OnWriteEvent(kQueueHandle* handle) {
  server_->ProcessEvents(static_cast<Dispatcher*>(handle->user), false, true, false);
}

void kQueueEventImpl::OnErrorEvent(kQueueHandle* handle) {
  int err = 0;
  socklen_t len = sizeof(err);
  getsockopt(handle->fd, SOL_SOCKET, SO_ERROR, &err, &len);
}

PhysicalSocketServer::PhysicalSocketServer() : kqueue_event_(this) {
  // Must come before the Signaler, whose constructor registers itself with kqueue_ through Add.
  kqueue_.Init(&kqueue_event_, 128);
  signal_wakeup_ = std::make_unique<Signaler>(this, &fWait_);
}

PhysicalSocketServer::~PhysicalSocketServer() {
  // Both destructors call Remove, which needs crit_, dispatchers_ and kqueue_, so they run here
  // while those members still exist.
  signal_dispatcher_.reset();
  signal_wakeup_.reset();
}

Socket* PhysicalSocketServer::CreateSocket(int type) { return CreateSocket(AF_INET, type); }

Socket* PhysicalSocketServer::CreateSocket(int family, int type) {
  // A plain socket stays in blocking mode and is not registered, so Wait reports no events for it.
  // The caller owns the result.
  auto* socket = new PhysicalSocket(this);
  if (socket->Create(family, type)) return socket;
  delete socket;
  return nullptr;
}

AsyncSocket* PhysicalSocketServer::CreateAsyncSocket(int type) {
  return CreateAsyncSocket(AF_INET, type);
}

AsyncSocket* PhysicalSocketServer::CreateAsyncSocket(int family, int type) {
  auto* dispatcher = new SocketDispatcher(this);
  if (dispatcher->Create(family, type)) return dispatcher;
  delete dispatcher;
  return nullptr;
}

AsyncSocket* PhysicalSocketServer::WrapSocket(int s) {
  // Owns s from here on; deleting the dispatcher closes it.
  auto* dispatcher = new SocketDispatcher(s, this);
  if (dispatcher->Initialize()) return dispatcher;
  delete dispatcher;
  return nullptr;
}

void PhysicalSocketServer::Add(Dispatcher* pdispatcher) {
  CritScope cs(&crit_);
  bool added = dispatchers_.insert(pdispatcher).second;
  int fd = pdispatcher->GetDescriptor();
  // Without a descriptor the dispatcher is listed in dispatchers_ but gets no kqueue registration.
  if (fd == -1) return;
  // A second Add of the same dispatcher keeps one registration.
  uint32_t interest = KqueueInterest(pdispatcher->GetRequestedEvents());
  int rc = added ? kqueue_.Add(fd, interest, pdispatcher)
                 : kqueue_.Update(fd, interest, pdispatcher);
  if (rc != 0) {
    RTC_LOG(LS_ERROR) << "Failed to kQueue Add fd:" << fd << " error code:" << rc
                      << " errno:" << errno;
  }
}

void PhysicalSocketServer::Remove(Dispatcher* pdispatcher) {
  CritScope cs(&crit_);
  if (dispatchers_.erase(pdispatcher) == 0) {
    RTC_LOG(LS_WARNING) << "PhysicalSocketServer asked to remove a unknown "
                        << "dispatcher, potentially from a duplicate call to Add.";
    return;
  }
  // The descriptor must still be valid here, so callers close it only after Remove.
  int fd = pdispatcher->GetDescriptor();
  if (fd != -1) kqueue_.Remove(fd);
}

void PhysicalSocketServer::UpdateDispatcher(Dispatcher* pdispatcher) {
  CritScope cs(&crit_);
  // This is normal, not an error: Close changes the event mask after Remove, and Create on a UDP
  // socket does so before Initialize has called Add.
  if (dispatchers_.find(pdispatcher) == dispatchers_.end()) return;
  int fd = pdispatcher->GetDescriptor();
  if (fd == -1) return;
  if (kqueue_.Update(fd, KqueueInterest(pdispatcher->GetRequestedEvents()), pdispatcher) == -1) {
    RTC_LOG_ERRNO(LS_ERROR) << "Failed to update kQueue event!";
  }
}

bool PhysicalSocketServer::IsRegistered(Dispatcher* d) {
  CritScope cs(&crit_);
  return dispatchers_.count(d) != 0;
}

void PhysicalSocketServer::WakeUp() { signal_wakeup_->Signal(); }

bool PhysicalSocketServer::Wait(int cms, bool process_io) {
  if (process_io) return WaitKqueue(cms);
  // Polls the wake-up pipe alone, so sockets and POSIX signals are not dispatched during this
  // wait.
  return WaitPoll(cms, signal_wakeup_.get());
}

bool PhysicalSocketServer::WaitKqueue(int cms) {
  int64_t remaining = cms;
  int64_t stop = cms == kForever ? -1 : TimeAfter(cms);
  // Set before the loop; the Signaler clears it through the pointer it was given.
  fWait_ = true;
  while (fWait_) {
    int n = kqueue_.Wait(static_cast<uint32_t>(remaining));
    if (n < 0) {
      // An interrupted wait is not a failure: the loop goes on with the time that is left.
      if (errno != EINTR) {
        RTC_LOG_ERRNO(LS_ERROR) << " kqueue wait";
        return false;
      }
    } else if (n == 0) {
      // A timeout counts as success; false is kept for a failed wait.
      return true;
    } else {
      // Dispatcher handlers run under this lock and may call Add, Remove or UpdateDispatcher,
      // which take crit_ again, so it has to allow re-entry by the same thread.
      CritScope cr(&crit_);
      kqueue_.ProcessEvents(n);
    }
    if (cms != kForever) {
      // Time spent in handlers counts too: with cms 50, a round ending after 20 ms leaves 30, and
      // one ending after 60 ms gives -10 and returns.
      remaining = stop - TimeMillis();
      if (remaining < 0) return true;
    }
  }
  return true;
}

bool PhysicalSocketServer::WaitPoll(int cms, Dispatcher* dispatcher) {
  int64_t remaining = cms;
  int64_t stop = cms == kForever ? -1 : TimeAfter(cms);
  int fd = dispatcher->GetDescriptor();
  fWait_ = true;
  while (fWait_) {
    pollfd pfd{};
    pfd.fd = fd;
    uint32_t requested = dispatcher->GetRequestedEvents();
    if (requested & (DE_READ | DE_ACCEPT)) pfd.events |= POLLIN;
    if (requested & (DE_WRITE | DE_CONNECT)) pfd.events |= POLLOUT;
    int n = poll(&pfd, 1, static_cast<int>(remaining));
    if (n < 0) {
      if (errno != EINTR) {
        RTC_LOG_ERRNO(LS_ERROR) << "poll";
        return false;
      }
    } else if (n == 0) {
      return true;
    } else {
      ProcessEvents(dispatcher, pfd.revents & (POLLIN | POLLPRI), pfd.revents & POLLOUT,
                    pfd.revents & (POLLERR | POLLHUP));
    }
    if (cms != kForever) {
      remaining = stop - TimeMillis();
      if (remaining < 0) return true;
    }
  }
  return true;
}

void PhysicalSocketServer::ProcessEvents(Dispatcher* dispatcher, bool readable, bool writable,
                                         bool check_error) {
  int errcode = 0;
  if (check_error) {
    socklen_t len = sizeof(errcode);
    // Reading SO_ERROR also clears it on the socket, so the value is kept in errcode and handed to
    // OnEvent.
    getsockopt(dispatcher->GetDescriptor(), SOL_SOCKET, SO_ERROR, &errcode, &len);
  }
  uint32_t ff = 0;
  uint32_t requested = dispatcher->GetRequestedEvents();
  if (readable) {
    // Tested first because a listening socket has no stream to peek at, so IsDescriptorClosed does
    // not apply to it.
    if (requested & DE_ACCEPT) {
      ff |= DE_ACCEPT;
    } else if (errcode || dispatcher->IsDescriptorClosed()) {
      ff |= DE_CLOSE;
    } else {
      ff |= DE_READ;
    }
  }
  if (writable) {
    // Write readiness ends a pending connect either way; errcode tells failure from success.
    // Without a pending connect it simply means there is room to send.
    if (requested & DE_CONNECT) {
      ff |= errcode ? DE_CLOSE : DE_CONNECT;
    } else {
      ff |= DE_WRITE;
    }
  }
  if (ff == 0) return;
  dispatcher->OnPreEvent(ff);
  dispatcher->OnEvent(ff, errcode);
}

bool PhysicalSocketServer::InstallSignal(int signum, void (*handler)(int)) {
  struct sigaction act;
  std::memset(&act, 0, sizeof(act));
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  // SA_RESTART resumes many interrupted system calls, but not poll, which is why WaitPoll handles
  // EINTR itself.
  act.sa_flags = SA_RESTART;
  if (sigaction(signum, &act, nullptr) != 0) {
    RTC_LOG_ERRNO(LS_ERROR) << "Couldn't set sigaction";
    return false;
  }
  return true;
}

bool PhysicalSocketServer::SetPosixSignalHandler(int signum, void (*handler)(int)) {
  if (handler == SIG_DFL || handler == SIG_IGN) {
    // The system disposition changes first. If that fails, the registered handler stays in place
    // and keeps working.
    if (!InstallSignal(signum, handler)) return false;
    if (signal_dispatcher_) {
      signal_dispatcher_->ClearHandler(signum);
      // Removing the last handler also unregisters the signal pipe from the server.
      if (!signal_dispatcher_->HasHandlers()) signal_dispatcher_.reset();
    }
    return true;
  }
  // Creating the dispatcher also creates the PosixSignalHandler instance, through GetDescriptor in
  // Add, so it is not first constructed in signal context.
  if (!signal_dispatcher_) signal_dispatcher_ = std::make_unique<PosixSignalDispatcher>(this);
  // Stored before the signal is routed here, so the first delivery already finds its handler.
  signal_dispatcher_->SetHandler(signum, handler);
  return InstallSignal(signum, &PosixSignalHandler::OnPosixSignalReceived);
}

}  // namespace rtc
