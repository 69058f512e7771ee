/*
 * Drives real sockets over loopback through the main thread's socket server, then checks address
 * parsing and conversion. Socket events are delivered while that thread runs its loop, so a test
 * starts an operation and then calls Pump() with the condition it waits for. EchoServer and Client
 * keep unsent bytes in their own buffers and resume on writable signals, which lets large
 * transfers cross partial sends. ConnectedPair() supplies a bare TCP connection for the close and
 * error tests, while ScriptedUdpSocket replaces sendto with a list of errno values to make send
 * failures repeatable.
 */
#include "foundation/rtc_base/physical_socket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/rtc_base/async_resolver.h"
#include "foundation/rtc_base/testing/log_capture.h"
#include "foundation/rtc_base/thread.h"

namespace rtc {
namespace {

// The comma operator calls Instance() for its side effect and yields true. As a namespace-scope
// initializer it normally runs before main(), on the thread that starts the program, and so before
// a test can start other threads.
const bool kRegistryMadeOnMain = (ThreadRegistry::Instance(), true);

SocketAddress Loopback4(int port = 0) { return SocketAddress("127.0.0.1", port); }

// Pumps the main thread's loop (its server delivers socket events) until done.
bool Pump(const std::function<bool()>& done, int ms = 5000) {
  // Must run on the thread whose server owns the sockets. The condition is tested before the
  // deadline, so one that became true in the last 5 ms slice still counts as success.
  Thread* main = Thread::Current();
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    main->ProcessMessages(5);
  }
  return true;
}

PhysicalSocketServer* MainServer() {
  // The cast is unchecked, so the current thread's socket server has to be a PhysicalSocketServer.
  return static_cast<PhysicalSocketServer*>(Thread::Current()->socketserver());
}

// Echoes everything each accepted connection sends.
class EchoServer : public sigslot::has_slots<> {
 public:
  explicit EchoServer(PhysicalSocketServer* ss) {
    listener_.reset(ss->CreateAsyncSocket(AF_INET, SOCK_STREAM));
    // Port 0 lets the kernel pick a free port, which address() then reports to clients.
    EXPECT_EQ(listener_->Bind(Loopback4()), 0);
    EXPECT_EQ(listener_->Listen(5), 0);
    listener_->SignalReadable.connect(this, &EchoServer::OnAccept);
  }
  SocketAddress address() const { return listener_->GetLocalAddress(); }

 private:
  struct Conn {
    std::unique_ptr<AsyncSocket> socket;
    std::deque<char> pending;
  };
  void OnAccept(AsyncSocket* listener) {
    AsyncSocket* s = listener->Accept(nullptr);
    if (!s) return;
    s->SignalReadable.connect(this, &EchoServer::OnRead);
    s->SignalWritable.connect(this, &EchoServer::OnWrite);
    // The entry takes ownership of the accepted socket, and the signals connected above find it
    // again through Find().
    conns_.push_back(Conn{std::unique_ptr<AsyncSocket>(s), {}});
  }
  // The pointer refers into a vector, so it is good only until OnAccept adds another entry.
  // Callers use it at once and don't check for null, relying on OnAccept storing each socket it
  // connects.
  Conn* Find(AsyncSocket* s) {
    for (auto& c : conns_) {
      if (c.socket.get() == s) return &c;
    }
    return nullptr;
  }
  // Reads until Recv has nothing more to give, then tries to echo it all. What cannot be sent yet
  // stays in pending for OnWrite.
  void OnRead(AsyncSocket* s) {
    Conn* c = Find(s);
    char buf[4096];
    int n;
    while ((n = s->Recv(buf, sizeof(buf), nullptr)) > 0) c->pending.insert(c->pending.end(), buf, buf + n);
    Flush(c);
  }
  void OnWrite(AsyncSocket* s) { Flush(Find(s)); }
  // A deque is not contiguous, so each chunk is copied to a vector before sending. With 20000
  // bytes pending and full sends the chunks are 8192, 8192 and 3616. After a partial send just the
  // n accepted bytes are erased, which keeps the stream in order.
  void Flush(Conn* c) {
    while (!c->pending.empty()) {
      std::vector<char> chunk(c->pending.begin(),
                              c->pending.begin() + std::min<size_t>(c->pending.size(), 8192));
      int n = c->socket->Send(chunk.data(), chunk.size());
      if (n <= 0) return;  // writable again later
      c->pending.erase(c->pending.begin(), c->pending.begin() + n);
    }
  }

  std::unique_ptr<AsyncSocket> listener_;
  // Entries are not removed when a peer closes; the sockets live as long as the server object.
  std::vector<Conn> conns_;
};

// Owns the socket it is given and records what happens to it for the test to inspect. Fill
// outgoing before the loop runs: OnConnect starts sending it, and OnWrite continues after a send
// that would block.
class Client : public sigslot::has_slots<> {
 public:
  explicit Client(AsyncSocket* s) : socket(s) {
    socket->SignalConnected.connect(this, &Client::OnConnect);
    socket->SignalReadable.connect(this, &Client::OnRead);
    socket->SignalWritable.connect(this, &Client::OnWrite);
    socket->SignalClosed.connect(this, &Client::OnClose);
  }
  void OnConnect(AsyncSocket*) {
    connected = true;
    Flush();
  }
  void OnWrite(AsyncSocket*) { Flush(); }
  void OnRead(AsyncSocket*) {
    char buf[4096];
    int n;
    while ((n = socket->Recv(buf, sizeof(buf), nullptr)) > 0) received.insert(received.end(), buf, buf + n);
  }
  void OnClose(AsyncSocket*, int err) {
    closed = true;
    close_error = err;
  }
  // The index sent marks the first byte not yet accepted, so a partial send resumes exactly there.
  // A 64 KiB buffer takes four sends of 16384 bytes if each is accepted whole.
  void Flush() {
    while (sent < outgoing.size()) {
      int n = socket->Send(outgoing.data() + sent, std::min<size_t>(outgoing.size() - sent, 16384));
      if (n <= 0) return;
      sent += n;
    }
  }
  std::unique_ptr<AsyncSocket> socket;
  std::vector<char> outgoing, received;
  size_t sent = 0;
  bool connected = false, closed = false;
  int close_error = 0;
};

TEST(PhysicalSocketTest, ConnectsByHostNameAndEchoes64KiB) {
  ASSERT_TRUE(kRegistryMadeOnMain);
  PhysicalSocketServer* ss = MainServer();
  EchoServer server(ss);
  Client client(ss->CreateAsyncSocket(AF_INET, SOCK_STREAM));
  client.outgoing.resize(64 * 1024);
  // Steps of 7 give the bytes 3, 10, 17 and so on, so data shifted by fewer than 256 bytes would
  // fail the final comparison.
  for (size_t i = 0; i < client.outgoing.size(); ++i) client.outgoing[i] = static_cast<char>(i * 7 + 3);
  SocketAddress target("localhost", server.address().port());
  ASSERT_TRUE(target.IsUnresolvedIP());
  // With a host name, Connect returns 0 before the address is known, and the state is already
  // CS_CONNECTING while the lookup runs.
  ASSERT_EQ(client.socket->Connect(target), 0);
  EXPECT_EQ(client.socket->GetState(), Socket::CS_CONNECTING);
  // Also stops on a close, so a failed connection goes straight to the checks below instead of
  // using up the timeout.
  ASSERT_TRUE(Pump([&] { return client.received.size() >= client.outgoing.size() || client.closed; }));
  EXPECT_TRUE(client.connected);
  EXPECT_FALSE(client.closed);
  EXPECT_EQ(client.socket->GetState(), Socket::CS_CONNECTED);
  EXPECT_EQ(client.received, client.outgoing);
  EXPECT_EQ(client.socket->GetRemoteAddress().port(), server.address().port());
}

TEST(PhysicalSocketTest, ConnectOnASocketThatIsNotClosedFailsWithEalready) {
  PhysicalSocketServer* ss = MainServer();
  EchoServer server(ss);
  std::unique_ptr<AsyncSocket> s(ss->CreateAsyncSocket(AF_INET, SOCK_STREAM));
  ASSERT_EQ(s->Connect(server.address()), 0);
  // The state is recorded rather than assumed, since a loopback connect may finish at once or
  // still be in progress. The refused second call must leave it as it was.
  Socket::ConnState state = s->GetState();
  EXPECT_EQ(s->Connect(server.address()), -1);
  EXPECT_EQ(s->GetError(), EALREADY);
  EXPECT_EQ(s->GetState(), state);
}

TEST(PhysicalSocketTest, FailedResolutionClosesAndSignalsWithTheError) {
  // The stub fails each lookup without consulting a name service. It is static state, so it is
  // reset with nullptr at the end.
  AsyncResolver::SetLookupForTesting(
      [](const std::string&, int, std::vector<IPAddress>*) { return EAI_NONAME; });
  PhysicalSocketServer* ss = MainServer();
  Client client(ss->CreateAsyncSocket(AF_INET, SOCK_STREAM));
  // The failure is not known yet, so Connect succeeds here. The resolver's code arrives later
  // through SignalClosed, as an EAI_ value and not an errno.
  ASSERT_EQ(client.socket->Connect(SocketAddress("nothing.invalid", 80)), 0);
  ASSERT_TRUE(Pump([&] { return client.closed; }));
  EXPECT_EQ(client.close_error, EAI_NONAME);
  EXPECT_EQ(client.socket->GetState(), Socket::CS_CLOSED);
  AsyncResolver::SetLookupForTesting(nullptr);
}

// A connected pair through the main thread's server: (client, accepted).
std::pair<std::unique_ptr<AsyncSocket>, std::unique_ptr<AsyncSocket>> ConnectedPair() {
  // The listener is closed on return, which does not affect the accepted connection. Pump's result
  // is dropped, so callers must check that the accepted socket is not null.
  PhysicalSocketServer* ss = MainServer();
  std::unique_ptr<AsyncSocket> listener(ss->CreateAsyncSocket(AF_INET, SOCK_STREAM));
  EXPECT_EQ(listener->Bind(Loopback4()), 0);
  EXPECT_EQ(listener->Listen(1), 0);
  std::unique_ptr<AsyncSocket> client(ss->CreateAsyncSocket(AF_INET, SOCK_STREAM));
  EXPECT_EQ(client->Connect(listener->GetLocalAddress()), 0);
  std::unique_ptr<AsyncSocket> accepted;
  Pump([&] {
    // Accept is skipped once it has succeeded; otherwise a later call returning null would destroy
    // the accepted socket. The client's state is awaited as well, because the two ends can finish
    // in either order.
    if (!accepted) accepted.reset(listener->Accept(nullptr));
    return accepted && client->GetState() == Socket::CS_CONNECTED;
  });
  return {std::move(client), std::move(accepted)};
}

TEST(PhysicalSocketTest, RecvOfLengthZeroIsNotEndOfStream) {
  auto [client, accepted] = ConnectedPair();
  ASSERT_TRUE(accepted);
  LogCapture log;
  char buf[1];
  // With data waiting, a zero-length read returns 0 and is not end of stream.
  ASSERT_EQ(accepted->Send("z", 1), 1);
  // Gives the byte time to reach the client's receive buffer, so that the zero-length read happens
  // with data waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Clears any older error, so the EWOULDBLOCK check below speaks for this Recv alone. Zero is
  // also what a TCP read returns at end of stream, so the requested length has to tell the cases
  // apart.
  client->SetError(0);
  EXPECT_EQ(client->Recv(buf, 0, nullptr), 0);
  EXPECT_NE(client->GetError(), EWOULDBLOCK);
  EXPECT_EQ(log.Count("EOF from socket"), 0u);
  // The byte is still there, which shows that the zero-length read consumed nothing.
  EXPECT_EQ(client->Recv(buf, 1, nullptr), 1);
  // A real end of stream is deferred with EWOULDBLOCK.
  accepted->Close();
  int64_t ts = 0;
  int n = 0;
  // EWOULDBLOCK alone could also mean that the close has not arrived yet, so the log line is
  // needed to recognise end of stream. Pumping stops at the first such read, hence the count of
  // exactly one.
  Pump([&] {
    n = client->Recv(buf, 1, &ts);
    return n == -1 && client->GetError() == EWOULDBLOCK && log.Count("EOF from socket") > 0;
  });
  EXPECT_EQ(log.Count("EOF from socket; deferring close event"), 1u);
}

TEST(PhysicalSocketTest, PeerCloseArrivesAsCloseSignalThroughTheLoop) {
  auto [client, accepted] = ConnectedPair();
  ASSERT_TRUE(accepted);
  // Declared after the client and so destroyed first; has_slots disconnects itself from the signal
  // on destruction.
  struct Receiver : sigslot::has_slots<> {
    void OnClose(AsyncSocket*, int) { ++closes; }
    int closes = 0;
  } receiver;
  client->SignalClosed.connect(&receiver, &Receiver::OnClose);
  accepted->Close();
  ASSERT_TRUE(Pump([&] { return receiver.closes > 0; }));
  EXPECT_EQ(client->GetState(), Socket::CS_CLOSED);
  // No more interest: the loop stays quiet instead of spinning.
  Thread::Current()->ProcessMessages(20);
  EXPECT_EQ(receiver.closes, 1);
}

TEST(PhysicalSocketTest, SendToAClosedTcpPeerFailsWithoutKillingTheProcess) {
  auto [client, accepted] = ConnectedPair();
  ASSERT_TRUE(accepted);
  accepted->Close();
  std::vector<char> data(1024, 'x');
  int failures = 0;
  // The first send can succeed, because the kernel accepts the data before the peer's reset comes
  // back. The 2 ms pauses let the reset arrive, and the loop ends at the first failure.
  for (int i = 0; i < 50 && failures == 0; ++i) {
    if (client->Send(data.data(), data.size()) < 0) ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(failures, 0);
  // Timing decides which of the two errors is seen. An unhandled SIGPIPE would have ended the
  // process before this check.
  EXPECT_TRUE(client->GetError() == EPIPE || client->GetError() == ECONNRESET) << client->GetError();
}

TEST(PhysicalSocketTest, UnknownAndUnsupportedOptionsAreRefused) {
  std::unique_ptr<AsyncSocket> s(MainServer()->CreateAsyncSocket(AF_INET, SOCK_STREAM));
  LogCapture log;
  int value = 0;
  EXPECT_EQ(s->GetOption(Socket::OPT_DONTFRAGMENT, &value), -1);
  EXPECT_EQ(log.Count("Socket::OPT_DONTFRAGMENT not supported."), 1u);
  EXPECT_EQ(s->GetOption(Socket::OPT_DSCP, &value), -1);
  EXPECT_EQ(log.Count("Socket::OPT_DSCP not supported."), 1u);
  // Named but unsupported options log a message, while the unlisted values 4 and 9 are refused
  // silently. Clearing the log first lets the zero count cover just those two.
  log.Clear();
  EXPECT_EQ(s->GetOption(static_cast<Socket::Option>(4), &value), -1);
  EXPECT_EQ(s->SetOption(static_cast<Socket::Option>(9), 1), -1);
  EXPECT_EQ(log.Count("not supported"), 0u);
  EXPECT_EQ(s->SetOption(Socket::OPT_NODELAY, 1), 0);
  EXPECT_EQ(s->GetOption(Socket::OPT_NODELAY, &value), 0);
  EXPECT_EQ(value, 1);
  // The kernel chooses or adjusts the buffer size, so only a positive value can be expected.
  EXPECT_EQ(s->GetOption(Socket::OPT_RCVBUF, &value), 0);
  EXPECT_GT(value, 0);
}

// UDP socket whose sendto answers from a script (errno values, 0 = success).
class ScriptedUdpSocket : public SocketDispatcher {
 public:
  explicit ScriptedUdpSocket(PhysicalSocketServer* ss) : SocketDispatcher(ss) {}
  std::deque<int> script;
  std::vector<int> descriptors;

 protected:
  // Takes one script entry per call and treats an empty script as success. Like the real call, it
  // reports failure through errno and -1, and no datagram leaves the process.
  int DoSendTo(int socket, const char*, int len, int, const sockaddr*, socklen_t) override {
    descriptors.push_back(socket);
    int e = script.empty() ? 0 : script.front();
    if (!script.empty()) script.pop_front();
    if (e == 0) return len;
    errno = e;
    return -1;
  }
};

TEST(PhysicalSocketTest, BrokenPipeOnUdpRecreatesAndRebindsAtMostFiveTimesInARow) {
  ScriptedUdpSocket s(MainServer());
  ASSERT_TRUE(s.Create(AF_INET, SOCK_DGRAM));
  ASSERT_EQ(s.Bind(Loopback4()), 0);
  SocketAddress local = s.GetLocalAddress();
  LogCapture log;
  // Six failures against a limit of five: each of the first five re-creates the socket, and the
  // sixth just fails. The caller sees -1 every time, even when the socket was replaced.
  s.script = {EPIPE, EPIPE, EPIPE, EPIPE, EPIPE, EPIPE};
  char b = 0;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(s.SendTo(&b, 1, Loopback4(9)), -1);
  EXPECT_EQ(log.Count("reuse because of broken pipe"), 5u);
  EXPECT_EQ(s.reuse_count(), 5);
  // The new descriptor must be bound to the old port and registered with the server again, or
  // peers would lose the address and events would stop.
  EXPECT_EQ(s.GetLocalAddress().port(), local.port());
  EXPECT_TRUE(MainServer()->IsRegistered(&s));
  // A success resets the count.
  log.Clear();
  // Traced from a count of 5: success gives 0, two broken pipes give 1 and 2, success gives 0, and
  // the last broken pipe gives 1. That makes three re-creations and a final count of 1.
  s.script = {0, EPIPE, EPIPE, 0, EPIPE};
  for (int i = 0; i < 5; ++i) s.SendTo(&b, 1, Loopback4(9));
  EXPECT_EQ(log.Count("reuse because of broken pipe"), 3u);
  EXPECT_EQ(s.reuse_count(), 1);
  // The re-created socket still receives on the old address.
  std::unique_ptr<Socket> sender(MainServer()->CreateSocket(AF_INET, SOCK_DGRAM));
  ASSERT_EQ(sender->SendTo("hi", 2, local), 2);
  char buf[8];
  SocketAddress from;
  int n = -1;
  Pump([&] {
    n = s.RecvFrom(buf, sizeof(buf), &from, nullptr);
    return n == 2;
  });
  EXPECT_EQ(n, 2);
}

TEST(PhysicalSocketTest, RepeatedSendErrorIsLoggedOnceWithinTwoSecondsAndANewOneAtOnce) {
  ScriptedUdpSocket s(MainServer());
  ASSERT_TRUE(s.Create(AF_INET, SOCK_DGRAM));
  ASSERT_EQ(s.Bind(Loopback4()), 0);
  LogCapture log;
  // The first error is logged, the identical second one is suppressed, and the third is logged at
  // once because its code differs.
  s.script = {ECONNREFUSED, ECONNREFUSED, EHOSTUNREACH};
  char b = 0;
  s.SendTo(&b, 1, Loopback4(9));
  s.SendTo(&b, 1, Loopback4(9));
  EXPECT_EQ(log.Count("sendto("), 1u);
  EXPECT_EQ(log.Count("sendto(1)"), 1u);
  s.SendTo(&b, 1, Loopback4(9));
  EXPECT_EQ(log.Count("sendto("), 2u);
  // The number in the message also counts the suppressed call, so the second logged line reads 3
  // and not 2.
  EXPECT_EQ(log.Count("sendto(3)"), 1u);
  EXPECT_EQ(log.Count("PhysicalSocket["), 2u);
}

TEST(PhysicalSocketTest, UdpExchangeOnLoopback) {
  PhysicalSocketServer* ss = MainServer();
  std::unique_ptr<AsyncSocket> a(ss->CreateAsyncSocket(AF_INET, SOCK_DGRAM));
  std::unique_ptr<AsyncSocket> b(ss->CreateAsyncSocket(AF_INET6, SOCK_DGRAM));
  ASSERT_EQ(a->Bind(Loopback4()), 0);
  // A host without IPv6 loopback skips the test instead of failing it.
  if (b->Bind(SocketAddress("::1", 0)) != 0) GTEST_SKIP() << "no IPv6 loopback";
  std::vector<char> payload(1200, 'u');
  // The socket b sends to its own bound port, so it is both ends of the exchange.
  ASSERT_EQ(b->SendTo(payload.data(), payload.size(), SocketAddress("::1", b->GetLocalAddress().port())), 1200);
  char buf[1500];
  SocketAddress from;
  int n = -1;
  // The read is repeated until the datagram arrives. The 1500-byte buffer exceeds the 1200-byte
  // payload, so nothing is truncated.
  Pump([&] { return (n = b->RecvFrom(buf, sizeof(buf), &from, nullptr)) == 1200; });
  EXPECT_EQ(n, 1200);
  EXPECT_EQ(from.HostAsURIString(), "[::1]");
}

TEST(SocketAddressTest, TextForms) {
  SocketAddress v6("::1", 5000);
  EXPECT_TRUE(v6.literal());
  EXPECT_EQ(v6.HostAsURIString(), "[::1]");
  EXPECT_EQ(v6.ToString(), "[::1]:5000");
  SocketAddress v4("127.0.0.1", 80);
  EXPECT_EQ(v4.ToString(), "127.0.0.1:80");
  SocketAddress named("localhost", 65535);
  EXPECT_TRUE(named.IsUnresolvedIP());
  EXPECT_EQ(named.ToString(), "localhost:65535");
  // Resolving fills in the IP but keeps the name, so the address counts as resolved while its text
  // form still shows the host name.
  named.SetResolvedIP(v4.ipaddr());
  EXPECT_FALSE(named.IsUnresolvedIP());
  EXPECT_EQ(named.HostAsURIString(), "localhost");
}

TEST(SocketAddressTest, LoopbackAndAnyAddresses) {
  SocketAddress any_localhost("localhost", 1);
  // The name alone makes this address loopback, even though its IP is the wildcard. The unnamed
  // wildcard below is not loopback.
  any_localhost.SetResolvedIP(GetAnyIP(AF_INET));
  EXPECT_TRUE(any_localhost.IsAnyIP());
  EXPECT_TRUE(any_localhost.IsLoopbackIP());
  SocketAddress any(GetAnyIP(AF_INET6), 1);
  EXPECT_TRUE(any.IsAnyIP());
  EXPECT_FALSE(any.IsLoopbackIP());
  EXPECT_TRUE(SocketAddress("127.1.2.3", 1).IsLoopbackIP());
  EXPECT_TRUE(SocketAddress("::1", 1).IsLoopbackIP());
  EXPECT_FALSE(SocketAddress("10.0.0.1", 1).IsLoopbackIP());
}

TEST(SocketAddressTest, StorageRoundTripFillsFieldsAndKeepsScope) {
  struct Case {
    const char* ip;
    int port;
    int scope;
    size_t len;
  } cases[] = {{"127.0.0.1", 8080, 0, sizeof(sockaddr_in)},
               {"fe80::1", 443, 3, sizeof(sockaddr_in6)}};
  for (const auto& c : cases) {
    SocketAddress a(c.ip, c.port);
    a.SetScopeID(c.scope);
    sockaddr_storage st;
    // The returned length tells which sockaddr layout was written. The scope is nonzero only in
    // the IPv6 case, as sockaddr_in has no field for it.
    ASSERT_EQ(a.ToSockAddrStorage(&st), c.len);
    if (st.ss_family == AF_INET) {
      // Ports are stored in network byte order: 8080 is 0x1F90 and lies in memory as 1F 90, so
      // ntohs is needed before comparing.
      EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&st)->sin_port), c.port);
    } else {
      EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&st)->sin6_scope_id, static_cast<uint32_t>(c.scope));
    }
    SocketAddress back;
    ASSERT_TRUE(SocketAddressFromSockAddrStorage(st, &back));
    EXPECT_EQ(back.ipaddr(), a.ipaddr());
    EXPECT_EQ(back.port(), c.port);
    EXPECT_EQ(back.scope_id(), c.scope);
  }
  // A default address has no IP family, so nothing is converted and the length is 0. Zeroed
  // storage likewise names no usable family and is refused on the way back.
  sockaddr_storage none{};
  EXPECT_EQ(SocketAddress().ToSockAddrStorage(&none), 0u);
  SocketAddress out;
  EXPECT_FALSE(SocketAddressFromSockAddrStorage(none, &out));
}

}  // namespace
}  // namespace rtc
