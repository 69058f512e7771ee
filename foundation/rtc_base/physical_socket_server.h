#pragma once
// Socket server over the kernel event queue, with a wake-up pipe and routing
// of POSIX signals into the loop.
#include <signal.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "foundation/rtc_base/critical_section.h"
#include "foundation/rtc_base/kqueue_module.h"
#include "foundation/rtc_base/socket_server.h"

namespace rtc {

enum DispatcherEvent : uint32_t {
  DE_READ = 0x0001,
  DE_WRITE = 0x0002,
  DE_CONNECT = 0x0004,
  DE_CLOSE = 0x0008,
  DE_ACCEPT = 0x0010,
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual uint32_t GetRequestedEvents() = 0;
  virtual void OnPreEvent(uint32_t ff) = 0;
  virtual void OnEvent(uint32_t ff, int err) = 0;
  virtual int GetDescriptor() = 0;
  virtual bool IsDescriptorClosed() = 0;
};

// Kernel queue interest for a set of requested events.
uint32_t KqueueInterest(uint32_t events);

class PhysicalSocketServer;
class PosixSignalDispatcher;
class Signaler;

class kQueueEventImpl : public kQueueModuleEvent {
 public:
  explicit kQueueEventImpl(PhysicalSocketServer* server) : server_(server) {}
  void OnReadEvent(kQueueHandle* handle) override;
  void OnWriteEvent(kQueueHandle* handle) override;
  void OnErrorEvent(kQueueHandle* handle) override;

 private:
  PhysicalSocketServer* server_;
};

class PhysicalSocketServer : public SocketServer {
 public:
  PhysicalSocketServer();
  ~PhysicalSocketServer() override;

  Socket* CreateSocket(int type) override;
  Socket* CreateSocket(int family, int type) override;
  AsyncSocket* CreateAsyncSocket(int type) override;
  AsyncSocket* CreateAsyncSocket(int family, int type) override;
  // Wraps an existing descriptor; the result owns it.
  virtual AsyncSocket* WrapSocket(int s);

  void SetMessageQueue(MessageQueue* queue) override { (void)queue; }
  bool Wait(int cms, bool process_io) override;
  void WakeUp() override;

  void Add(Dispatcher* dispatcher);
  void Remove(Dispatcher* dispatcher);
  void UpdateDispatcher(Dispatcher* dispatcher);

  // A real handler routes `signum` into this server's loop; SIG_DFL or
  // SIG_IGN restores that disposition and forgets the handler.
  virtual bool SetPosixSignalHandler(int signum, void (*handler)(int));

  // For tests.
  kQueueModule& kqueue_module() { return kqueue_; }
  bool HasSignalDispatcher() const { return signal_dispatcher_ != nullptr; }
  bool IsRegistered(Dispatcher* d);

 private:
  friend class kQueueEventImpl;

  bool WaitKqueue(int cms);
  bool WaitPoll(int cms, Dispatcher* dispatcher);
  void ProcessEvents(Dispatcher* dispatcher, bool readable, bool writable, bool check_error);
  static bool InstallSignal(int signum, void (*handler)(int));

  std::unique_ptr<PosixSignalDispatcher> signal_dispatcher_;
  kQueueEventImpl kqueue_event_;
  kQueueModule kqueue_;
  std::set<Dispatcher*> dispatchers_;
  std::unique_ptr<Signaler> signal_wakeup_;
  CriticalSection crit_;
  bool fWait_ = false;
};

// Process-wide pipe and flags fed by the signal handler.
class PosixSignalHandler {
 public:
  static constexpr int kNumPosixSignals = 128;

  static PosixSignalHandler* Instance();
  // Runs in signal context: sets the flag and writes one byte.
  static void OnPosixSignalReceived(int signum);

  bool IsSignalSet(int signum) const;
  void ClearSignal(int signum);
  int GetDescriptor() const { return afd_[0]; }

 private:
  PosixSignalHandler();
  int afd_[2] = {-1, -1};
  volatile sig_atomic_t received_signal_[kNumPosixSignals] = {};
};

}  // namespace rtc
