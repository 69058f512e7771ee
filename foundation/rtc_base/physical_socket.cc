/*
 * Wraps BSD socket calls, records errno for GetError and turns on the events that tell a caller
 * when to try again. In SocketDispatcher these events are one-shot: OnEvent clears a bit before it
 * signals, and a later call such as Recv, or a Send that could not finish, sets it again through
 * EnableEvents. Changes to enabled_events_ reach the socket server through MaybeUpdateDispatcher.
 * A stream socket may get its descriptor as late as DoConnect, after an asynchronous name lookup.
 * s_ is -1 while there is no open descriptor, and a dispatcher has to leave the server before its
 * descriptor is closed.
 */
#include "foundation/rtc_base/physical_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "foundation/rtc_base/async_resolver.h"
#include "foundation/rtc_base/logging.h"

namespace rtc {
namespace {

// A non-blocking connect reports EINPROGRESS where sends and receives report EWOULDBLOCK or
// EAGAIN. All three mean that the caller should wait for an event, not that the socket failed.
bool IsBlockingError(int e) { return e == EWOULDBLOCK || e == EAGAIN || e == EINPROGRESS; }

// Level and option for a socket option; false when refused.
bool TranslateOption(Socket::Option opt, int* slevel, int* sopt) {
  // A false return leaves *slevel and *sopt unset, so callers must return before they use them.
  switch (static_cast<int>(opt)) {
    case 0:
      RTC_LOG(LS_WARNING) << "Socket::OPT_DONTFRAGMENT not supported.";
      return false;
    case 1:
      *slevel = SOL_SOCKET;
      *sopt = SO_RCVBUF;
      return true;
    case 2:
      *slevel = SOL_SOCKET;
      *sopt = SO_SNDBUF;
      return true;
    case 3:
      *slevel = IPPROTO_TCP;
      *sopt = TCP_NODELAY;
      return true;
    case 5:
      RTC_LOG(LS_WARNING) << "Socket::OPT_DSCP not supported.";
      return false;
    default:
      return false;
  }
}

}  // namespace

PhysicalSocket::PhysicalSocket(PhysicalSocketServer* ss, int s)
    : ss_(ss), s_(s), state_(s == -1 ? CS_CLOSED : CS_CONNECTED) {
  if (s_ != -1) {
    // Written straight to the field: a virtual call from this constructor would not reach
    // SocketDispatcher. The server reads the mask later, when Initialize calls Add.
    enabled_events_ = DE_READ | DE_WRITE;
    // Stays SOCK_STREAM if getsockopt fails, and the socket then counts as non-UDP.
    int type = SOCK_STREAM;
    socklen_t len = sizeof(type);
    getsockopt(s_, SOL_SOCKET, SO_TYPE, &type, &len);
    udp_ = type == SOCK_DGRAM;
  }
}

PhysicalSocket::~PhysicalSocket() {
  if (send_error_count_ != 0) {
    RTC_LOG_ERRNO_EX(LS_WARNING, last_send_error_)
        << Tag() << "sendto(" << send_error_count_ << ")";
  }
  // For a dispatcher, ~SocketDispatcher has already run its own Close, so this call finds s_ at -1
  // and returns. A plain socket is closed here.
  PhysicalSocket::Close();
}

std::string PhysicalSocket::Tag() const {
  std::ostringstream ss;
  ss << "PhysicalSocket[" << static_cast<const void*>(this) << ":"
     << GetLocalAddress().ToString() << "]";
  return ss.str();
}

bool PhysicalSocket::Create(int family, int type) {
  family_ = family;
  type_ = type;
  // Virtual, so on a SocketDispatcher it also unregisters the old descriptor. With s_ at -1 it
  // does nothing.
  Close();
  s_ = ::socket(family, type | SOCK_CLOEXEC, 0);
  udp_ = type == SOCK_DGRAM;
  UpdateLastError();
  // A datagram socket can be used at once. A stream socket asks for no events until DoConnect or
  // Listen enables them.
  if (udp_) SetEnabledEvents(DE_READ | DE_WRITE);
  return s_ != -1;
}

// On failure, for instance with no open descriptor, the result is a default-constructed address
// and error_ keeps its value.
SocketAddress PhysicalSocket::GetLocalAddress() const {
  sockaddr_storage storage = {};
  socklen_t len = sizeof(storage);
  SocketAddress address;
  if (::getsockname(s_, reinterpret_cast<sockaddr*>(&storage), &len) == 0) {
    SocketAddressFromSockAddrStorage(storage, &address);
  } else {
    RTC_LOG(LS_WARNING) << "GetLocalAddress: unable to get local addr, socket=" << s_;
  }
  return address;
}

SocketAddress PhysicalSocket::GetRemoteAddress() const {
  sockaddr_storage storage = {};
  socklen_t len = sizeof(storage);
  SocketAddress address;
  if (::getpeername(s_, reinterpret_cast<sockaddr*>(&storage), &len) == 0) {
    SocketAddressFromSockAddrStorage(storage, &address);
  } else {
    RTC_LOG(LS_WARNING) << "GetRemoteAddress: unable to get remote addr, socket=" << s_;
  }
  return address;
}

int PhysicalSocket::Bind(const SocketAddress& bind_addr) {
  sockaddr_storage storage;
  size_t len = bind_addr.ToSockAddrStorage(&storage);
  int err = ::bind(s_, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(len));
  UpdateLastError();
  return err;
}

// Returns 0 for an attempt that has merely started as well as for one that finished. When a name
// must be resolved first, OnResolveResult calls DoConnect later, and a failure there is reported
// through SignalClosed instead of the return value.
int PhysicalSocket::Connect(const SocketAddress& addr) {
  // Refuses listening sockets too, since Listen sets state_ to CS_CONNECTING.
  if (state_ != CS_CLOSED) {
    SetError(EALREADY);
    return -1;
  }
  if (addr.IsUnresolvedIP()) {
    RTC_LOG(LS_VERBOSE) << "Resolving addr in PhysicalSocket::Connect";
    resolver_ = new AsyncResolver();
    resolver_->SignalDone.connect(this, &PhysicalSocket::OnResolveResult);
    resolver_->Start(addr);
    state_ = CS_CONNECTING;
    return 0;
  }
  return DoConnect(addr);
}

int PhysicalSocket::DoConnect(const SocketAddress& connect_addr) {
  // Creation can wait until here because the family comes from the address. A socket that was
  // created or bound earlier keeps its descriptor.
  if (s_ == -1 && !Create(connect_addr.family(), SOCK_STREAM)) return -1;
  sockaddr_storage storage;
  size_t len = connect_addr.ToSockAddrStorage(&storage);
  int err = ::connect(s_, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(len));
  UpdateLastError();
  uint8_t events = DE_READ | DE_WRITE;
  // A connect that completes at once does not request DE_CONNECT, so no SignalConnected follows
  // and the caller has to check GetState. An attempt still in progress requests it and hears of
  // success through SignalConnected.
  if (err == 0) {
    state_ = CS_CONNECTED;
  } else if (IsBlockingError(GetError())) {
    state_ = CS_CONNECTING;
    events |= DE_CONNECT;
  } else {
    return -1;
  }
  EnableEvents(events);
  return 0;
}

void PhysicalSocket::OnResolveResult(AsyncResolverInterface* resolver) {
  // Ignores a result from any resolver but the current one.
  if (resolver != resolver_) return;
  int error = resolver_->GetError();
  if (error == 0) {
    SocketAddress address;
    resolver_->GetResolvedAddress(AF_INET, &address);
    if (DoConnect(address) == 0) return;
    error = GetError();
  } else {
    Close();
  }
  // Closing a descriptor overwrites error_ through UpdateLastError, so the original error is
  // stored last. GetError then agrees with the code passed to SignalClosed.
  SetError(error);
  SignalClosed(this, error);
}

int PhysicalSocket::Send(const void* pv, size_t cb) {
  int sent = DoSend(s_, static_cast<const char*>(pv), static_cast<int>(cb), 0);
  UpdateLastError();
  // Full kernel buffers are reported like a blocked socket, so callers have a single condition to
  // wait on.
  if (GetError() == ENOBUFS) SetError(EWOULDBLOCK);
  // If 60 of 100 bytes were sent, DE_WRITE is requested and the caller must send the remaining 40
  // after SignalWritable. A complete send requests nothing.
  if ((sent > 0 && sent < static_cast<int>(cb)) || (sent < 0 && IsBlockingError(GetError()))) {
    EnableEvents(DE_WRITE);
  }
  return sent;
}

int PhysicalSocket::SendTo(const void* buffer, size_t length, const SocketAddress& addr) {
  sockaddr_storage storage;
  size_t len = addr.ToSockAddrStorage(&storage);
  int sent = DoSendTo(s_, static_cast<const char*>(buffer), static_cast<int>(length), 0,
                      reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(len));
  UpdateLastError();
  if (GetError() == ENOBUFS) SetError(EWOULDBLOCK);
  if (sent >= 0) {
    // A success ends the run of broken pipes, so kMaxReuse limits re-creations in a row, not over
    // the socket's lifetime.
    reuse_count_ = 0;
    if (sent < static_cast<int>(length)) EnableEvents(DE_WRITE);
  } else {
    if (IsBlockingError(GetError())) EnableEvents(DE_WRITE);
    SendError(GetError());
  }
  return sent;
}

// Counts and logs a failed SendTo, and rebuilds a UDP socket after a broken pipe. The failed
// datagram is not sent again, and SendTo still returns its negative result.
void PhysicalSocket::SendError(int error) {
  if (error == EPIPE && reuse_count_ < kMaxReuse && udp_) {
    ++reuse_count_;
    // Has to be read before Create, which closes the descriptor this address belongs to.
    SocketAddress local = GetLocalAddress();
    RTC_LOG(LS_WARNING) << Tag() << "reuse because of broken pipe " << local.ToString();
    Create(family_, type_);
    int one = 1;
    // Must be set before Bind to have an effect on it.
    setsockopt(s_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    Bind(local);
    OnRecreated();
  }
  ++send_error_count_;
  time_t now = time(nullptr);
  // A changed error code is logged at once, a repeated one only after more than two seconds: if it
  // was logged at second 100, the next line comes at 103 or later. The count keeps growing in
  // between.
  if (error != last_send_error_) {
    RTC_LOG_ERRNO_EX(LS_WARNING, error) << Tag() << "sendto(" << send_error_count_ << ")";
    last_send_error_ = error;
    last_send_error_log_ = now;
  } else if (now > last_send_error_log_ + 2) {
    RTC_LOG_ERRNO_EX(LS_WARNING, error) << Tag() << "sendto(" << send_error_count_ << ")";
    last_send_error_log_ = now;
  }
}

int PhysicalSocket::Recv(void* buffer, size_t length, int64_t* timestamp) {
  int received = static_cast<int>(::recv(s_, buffer, length, 0));
  if (received == 0 && length != 0) {
    // Peer closed; the dispatcher reports the close when it sees it.
    RTC_LOG(LS_WARNING) << "EOF from socket; deferring close event";
    // DE_READ has to be on again: at the next readiness IsDescriptorClosed peeks the end of stream
    // and ProcessEvents turns it into DE_CLOSE. EWOULDBLOCK makes the caller wait for that.
    EnableEvents(DE_READ);
    SetError(EWOULDBLOCK);
    return -1;
  }
  // -1 means no receive time is supplied. The end-of-stream return above leaves *timestamp
  // untouched.
  if (timestamp) *timestamp = -1;
  UpdateLastError();
  if (received < 0) {
    int error = GetError();
    bool blocking = IsBlockingError(error);
    // A hard error on a stream leaves DE_READ off, so the same failure does not keep signalling.
    // UDP turns it on again because one failed receive does not end the socket.
    if (blocking || udp_) EnableEvents(DE_READ);
    if (blocking) return received;
    RTC_LOG(LS_VERBOSE) << "Recv" << ": " << "Error = " << error;
  } else {
    EnableEvents(DE_READ);
  }
  return received;
}

int PhysicalSocket::RecvFrom(void* buffer, size_t length, SocketAddress* out_addr,
                             int64_t* timestamp) {
  sockaddr_storage storage = {};
  socklen_t len = sizeof(storage);
  int received = static_cast<int>(
      ::recvfrom(s_, buffer, length, 0, reinterpret_cast<sockaddr*>(&storage), &len));
  if (timestamp) *timestamp = -1;
  UpdateLastError();
  // Zero is a valid result for an empty datagram, so it is not taken as end of stream the way Recv
  // does.
  if (received >= 0) {
    if (out_addr) SocketAddressFromSockAddrStorage(storage, out_addr);
    EnableEvents(DE_READ);
    return received;
  }
  int error = GetError();
  bool blocking = IsBlockingError(error);
  if (blocking || udp_) EnableEvents(DE_READ);
  if (!blocking) RTC_LOG(LS_VERBOSE) << "RecvFrom" << ": " << "Error = " << error;
  return received;
}

int PhysicalSocket::Listen(int backlog) {
  int err = ::listen(s_, backlog);
  UpdateLastError();
  if (err == 0) {
    state_ = CS_CONNECTING;
    EnableEvents(DE_ACCEPT);
  }
  return err;
}

AsyncSocket* PhysicalSocket::Accept(SocketAddress* out_addr) {
  // OnEvent cleared this bit before signalling. It is set again even if the accept below fails;
  // otherwise later connections would go unreported.
  EnableEvents(DE_ACCEPT);
  sockaddr_storage storage = {};
  socklen_t len = sizeof(storage);
  int s = DoAccept(s_, reinterpret_cast<sockaddr*>(&storage), &len);
  UpdateLastError();
  if (s == -1) return nullptr;
  if (out_addr) SocketAddressFromSockAddrStorage(storage, out_addr);
  // The new dispatcher takes over s. The result is a SocketDispatcher even when the listening
  // socket is a plain PhysicalSocket.
  return ss_->WrapSocket(s);
}

int PhysicalSocket::Close() {
  if (s_ == -1) return 0;
  RTC_LOG(LS_VERBOSE) << "PhysicalSocket::Close " << static_cast<const void*>(this) << " invoked";
  int err = ::close(s_);
  UpdateLastError();
  // Reset before SetEnabledEvents so that an update from a dispatcher cannot touch the closed
  // descriptor number.
  s_ = -1;
  state_ = CS_CLOSED;
  SetEnabledEvents(0);
  if (resolver_) {
    resolver_->Destroy(false);
    resolver_ = nullptr;
  }
  return err;
}

int PhysicalSocket::GetError() const {
  CritScope cs(&crit_);
  return error_;
}

void PhysicalSocket::SetError(int error) {
  CritScope cs(&crit_);
  error_ = error;
}

// Call this straight after the system call, before logging or anything else can change errno.
// Success does not clear errno, so GetError is meaningful only after a failed return.
void PhysicalSocket::UpdateLastError() { SetError(errno); }

Socket::ConnState PhysicalSocket::GetState() const { return state_; }

int PhysicalSocket::GetOption(Option opt, int* value) {
  int slevel, sopt;
  // Option failures show only in the return value; error_ is not updated.
  if (!TranslateOption(opt, &slevel, &sopt)) return -1;
  socklen_t optlen = sizeof(*value);
  return ::getsockopt(s_, slevel, sopt, value, &optlen);
}

int PhysicalSocket::SetOption(Option opt, int value) {
  int slevel, sopt;
  if (!TranslateOption(opt, &slevel, &sopt)) return -1;
  return ::setsockopt(s_, slevel, sopt, &value, sizeof(value));
}

int PhysicalSocket::DoAccept(int socket, sockaddr* addr, socklen_t* addrlen) {
  // SOCK_CLOEXEC keeps the accepted descriptor from leaking into programs started with exec.
  return ::accept4(socket, addr, addrlen, SOCK_CLOEXEC);
}

int PhysicalSocket::DoSend(int socket, const char* buf, int len, int flags) {
  // With MSG_NOSIGNAL a write to a closed peer fails with EPIPE instead of raising SIGPIPE, which
  // by default ends the process.
  return static_cast<int>(::send(socket, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL));
}

int PhysicalSocket::DoSendTo(int socket, const char* buf, int len, int flags,
                             const sockaddr* dest_addr, socklen_t addrlen) {
  return static_cast<int>(::sendto(socket, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL,
                                   dest_addr, addrlen));
}

void PhysicalSocket::SetEnabledEvents(uint8_t events) { enabled_events_ = events; }
void PhysicalSocket::EnableEvents(uint8_t events) { enabled_events_ |= events; }
void PhysicalSocket::DisableEvents(uint8_t events) { enabled_events_ &= ~events; }

SocketDispatcher::SocketDispatcher(PhysicalSocketServer* ss) : PhysicalSocket(ss) {}

SocketDispatcher::SocketDispatcher(int s, PhysicalSocketServer* ss) : PhysicalSocket(ss, s) {}

SocketDispatcher::~SocketDispatcher() { SocketDispatcher::Close(); }

bool SocketDispatcher::Initialize() {
  // Keeps the other status flags. Handlers run on the waiting thread, so a blocking recv or send
  // there would stall every other dispatcher.
  fcntl(s_, F_SETFL, fcntl(s_, F_GETFL, 0) | O_NONBLOCK);
  // No SO_NOSIGPIPE here: every send passes MSG_NOSIGNAL.
  ss_->Add(this);
  return true;
}

bool SocketDispatcher::Create(int type) { return Create(AF_INET, type); }

bool SocketDispatcher::Create(int family, int type) {
  // Registration follows creation because Add needs the new descriptor.
  if (!PhysicalSocket::Create(family, type)) return false;
  return Initialize();
}

int SocketDispatcher::GetDescriptor() { return s_; }

// Looks for end of stream without consuming data: MSG_PEEK leaves the byte for the next Recv. On
// UDP a result of 0 could be an empty datagram, so only the descriptor is checked.
bool SocketDispatcher::IsDescriptorClosed() {
  if (udp_) return s_ == -1;
  char ch;
  ssize_t res = ::recv(s_, &ch, 1, MSG_PEEK);
  if (res > 0) return false;
  if (res == 0) return true;
  switch (errno) {
    case EBADF:
    case ECONNRESET:
      return true;
    case EINTR:
    case EWOULDBLOCK:
      return false;
    default:
      RTC_LOG_ERRNO(LS_WARNING) << "Assuming benign blocking error";
      return false;
  }
}

uint32_t SocketDispatcher::GetRequestedEvents() { return enabled_events_; }

void SocketDispatcher::OnPreEvent(uint32_t ff) {
  // State changes before OnEvent signals, so handlers already see the new value in GetState.
  if (ff & DE_CONNECT) state_ = CS_CONNECTED;
  if (ff & DE_CLOSE) state_ = CS_CLOSED;
}

void SocketDispatcher::OnEvent(uint32_t ff, int err) {
  // While this holds a mask instead of -1, MaybeUpdateDispatcher makes no server calls, and a
  // single comparison at the end covers the net change. If DE_READ is cleared and the handler's
  // Recv sets it again, the interest is unchanged and the server is not called.
  saved_enabled_events_ = enabled_events_;
  if (ff & DE_CONNECT) {
    DisableEvents(DE_CONNECT);
    SignalConnected(this);
  }
  if (ff & DE_ACCEPT) {
    DisableEvents(DE_ACCEPT);
    SignalReadable(this);
  }
  if (ff & DE_READ) {
    DisableEvents(DE_READ);
    SignalReadable(this);
  }
  if (ff & DE_WRITE) {
    DisableEvents(DE_WRITE);
    SignalWritable(this);
  }
  if (ff & DE_CLOSE) {
    SetEnabledEvents(0);
    SignalClosed(this, err);
  }
  uint8_t old = static_cast<uint8_t>(saved_enabled_events_);
  // Has to be -1 again before the call below, which would otherwise skip the update.
  saved_enabled_events_ = -1;
  MaybeUpdateDispatcher(old);
}

int SocketDispatcher::Close() {
  if (s_ == -1) return 0;
  // Remove uses the descriptor to drop its kqueue entry, so it must run before the base class sets
  // s_ to -1.
  ss_->Remove(this);
  return PhysicalSocket::Close();
}

void SocketDispatcher::MaybeUpdateDispatcher(uint8_t old_events) {
  // Compares kqueue interest rather than raw bits: replacing DE_CONNECT with DE_WRITE keeps write
  // interest and needs no update.
  if (KqueueInterest(enabled_events_) != KqueueInterest(old_events) &&
      saved_enabled_events_ == -1) {
    ss_->UpdateDispatcher(this);
  }
}

void SocketDispatcher::SetEnabledEvents(uint8_t events) {
  uint8_t old = enabled_events_;
  PhysicalSocket::SetEnabledEvents(events);
  MaybeUpdateDispatcher(old);
}

void SocketDispatcher::EnableEvents(uint8_t events) {
  uint8_t old = enabled_events_;
  PhysicalSocket::EnableEvents(events);
  MaybeUpdateDispatcher(old);
}

void SocketDispatcher::DisableEvents(uint8_t events) {
  uint8_t old = enabled_events_;
  PhysicalSocket::DisableEvents(events);
  MaybeUpdateDispatcher(old);
}

// SendError's virtual Create has already run Initialize on the new descriptor, so this Add finds
// the dispatcher present and refreshes its registration.
void SocketDispatcher::OnRecreated() {
  Initialize();
  ss_->UpdateDispatcher(this);
}

}  // namespace rtc
