/*
 * Splits socket handling into two layers: PhysicalSocket makes the system calls and tracks state,
 * errors and wanted events, while SocketDispatcher overrides the event setters so that changes can
 * reach the server. The base class calls those setters, Create and Close virtually, so its own
 * code also registers and unregisters a dispatcher. A SocketDispatcher needs a successful Create
 * or a call to Initialize before the server reports events for it.
 */
#pragma once
// Sockets over BSD descriptors; SocketDispatcher adds non-blocking mode and
// readiness signals through the socket server.
#include <ctime>
#include <cstdint>

#include "foundation/rtc_base/async_socket.h"
#include "foundation/rtc_base/critical_section.h"
#include "foundation/rtc_base/physical_socket_server.h"
#include "foundation/rtc_base/sigslot.h"
#include "foundation/rtc_base/socket_address.h"

namespace rtc {

class AsyncResolver;
class AsyncResolverInterface;

class PhysicalSocket : public AsyncSocket, public sigslot::has_slots<> {
 public:
  // Re-creations after a broken pipe before the error is left to the caller.
  static constexpr int kMaxReuse = 5;

  // Takes ownership of s, which is closed on destruction.
  explicit PhysicalSocket(PhysicalSocketServer* ss, int s = -1);
  ~PhysicalSocket() override;

  virtual bool Create(int family, int type);

  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  int Bind(const SocketAddress& bind_addr) override;
  int Connect(const SocketAddress& addr) override;
  int Send(const void* pv, size_t cb) override;
  int SendTo(const void* buffer, size_t length, const SocketAddress& addr) override;
  int Recv(void* buffer, size_t length, int64_t* timestamp) override;
  int RecvFrom(void* buffer, size_t length, SocketAddress* out_addr, int64_t* timestamp) override;
  int Listen(int backlog) override;
  AsyncSocket* Accept(SocketAddress* out_addr) override;
  int Close() override;
  int GetError() const override;
  void SetError(int error) override;
  ConnState GetState() const override;
  int GetOption(Option opt, int* value) override;
  int SetOption(Option opt, int value) override;

  int GetDescriptorForTesting() const { return s_; }
  uint8_t enabled_events() const { return enabled_events_; }
  int reuse_count() const { return reuse_count_; }

 protected:
  int DoConnect(const SocketAddress& connect_addr);
  // An override must leave errno set on failure, because the caller stores it right after the
  // call.
  virtual int DoAccept(int socket, sockaddr* addr, socklen_t* addrlen);
  virtual int DoSend(int socket, const char* buf, int len, int flags);
  virtual int DoSendTo(int socket, const char* buf, int len, int flags, const sockaddr* dest_addr,
                       socklen_t addrlen);
  virtual void SetEnabledEvents(uint8_t events);
  virtual void EnableEvents(uint8_t events);
  virtual void DisableEvents(uint8_t events);
  // After a broken-pipe re-creation and re-bind.
  virtual void OnRecreated() {}

  void OnResolveResult(AsyncResolverInterface* resolver);
  void UpdateLastError();
  void SendError(int error);
  std::string Tag() const;

  PhysicalSocketServer* ss_;
  int s_;
  bool udp_ = false;
  // Guards error_ only; the other fields are used without it.
  CriticalSection crit_;
  int error_ = 0;
  ConnState state_;
  AsyncResolver* resolver_ = nullptr;
  // Last arguments of Create, kept so that SendError can rebuild the same kind of socket.
  int family_ = 0;
  int type_ = 0;
  // Re-creations since the last successful SendTo.
  int reuse_count_ = 0;
  // Events wanted next; OnEvent clears each bit as it fires.
  uint8_t enabled_events_ = 0;
  uint64_t send_error_count_ = 0;
  // Starts at 0, which differs from a real error code, so the first failure is logged at once.
  int last_send_error_ = 0;
  time_t last_send_error_log_ = 0;
};

class SocketDispatcher : public Dispatcher, public PhysicalSocket {
 public:
  explicit SocketDispatcher(PhysicalSocketServer* ss);
  SocketDispatcher(int s, PhysicalSocketServer* ss);
  ~SocketDispatcher() override;

  bool Initialize();
  virtual bool Create(int type);
  bool Create(int family, int type) override;

  int GetDescriptor() override;
  bool IsDescriptorClosed() override;
  uint32_t GetRequestedEvents() override;
  // Runs before OnEvent, with the same bits.
  void OnPreEvent(uint32_t ff) override;
  void OnEvent(uint32_t ff, int err) override;

  int Close() override;

 protected:
  void SetEnabledEvents(uint8_t events) override;
  void EnableEvents(uint8_t events) override;
  void DisableEvents(uint8_t events) override;
  void OnRecreated() override;

 private:
  void MaybeUpdateDispatcher(uint8_t old_events);

  // Mask at the start of a running OnEvent, or -1 outside one. It is an int so that -1 cannot
  // equal a uint8_t mask.
  int saved_enabled_events_ = -1;
};

}  // namespace rtc
