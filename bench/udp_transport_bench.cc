// Timed program: the network SDK's UDP transport against a loopback peer in
// the same process.
//   1. Throughput: the transport sends datagrams of 1200 bytes to the peer and
//      the peer sends as many back, each way at the offered rate; prints the
//      rates delivered each way, the losses and the I/O thread's CPU share.
//      Each direction keeps at most a window of datagrams in flight, so that
//      loopback never drops for want of receive buffer.
//   2. Wake latency: single datagrams on an idle transport, from the Send call
//      to the I/O thread's return from sendto (OnSent); prints percentiles.
//   udp_transport_bench [seconds] [offered datagrams per second each way]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "realtime/sdk/common/netsdk_logger.h"
#include "realtime/transport/socket_transport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kSize = 1200;
constexpr int64_t kWindow = 512;  // datagrams in flight per direction, well inside the buffers

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class Receiver : public mirel::MediaReceiver {
 public:
  void OnReceiveRtpRtcp(rtc::scoped_refptr<avbase::Buffer>) override {
    NoteThread();
    received.fetch_add(1, std::memory_order_relaxed);
  }
  void OnSent(int64_t bytes) override {
    NoteThread();
    const int64_t start = send_start_ns.load(std::memory_order_acquire);
    if (start != 0) latency_ns.store(NowNs() - start, std::memory_order_release);
    (bytes > 0 ? sent : failed).fetch_add(1, std::memory_order_release);
  }
  void OnTransportEvent(int32_t, const std::string&, uint32_t, int32_t, int32_t) override {}
  void OnSocketInfo(const mirel::SocketInfo& info) override { local_port.store(info.local_port); }

  void NoteThread() {
    if (!have_clock.load(std::memory_order_acquire)) {
      pthread_getcpuclockid(pthread_self(), &io_clock);
      have_clock.store(true, std::memory_order_release);
    }
  }

  std::atomic<int64_t> received{0};
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> failed{0};
  std::atomic<int32_t> local_port{0};
  std::atomic<bool> have_clock{false};
  clockid_t io_clock{};
  std::atomic<int64_t> send_start_ns{0};
  std::atomic<int64_t> latency_ns{0};
};

struct Peer {
  Peer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Peer() { close(fd); }
  int fd;
  uint16_t port;
};

rtc::scoped_refptr<avbase::Buffer> Payload() {
  auto* data = static_cast<uint8_t*>(std::malloc(kSize));
  std::memset(data, 0x55, kSize);
  data[0] = 0x80;
  data[1] = 96;
  avbase::Buffer* buffer = avbase::Buffer::CreateOwned(data, kSize);
  rtc::scoped_refptr<avbase::Buffer> ref(buffer);
  buffer->Release();
  return ref;
}

// Calls `send` to keep up with `rate` per second for `seconds`, never more than
// the window ahead of `delivered`.
template <class Send, class Delivered>
int64_t Pace(double seconds, double rate, Send send, Delivered delivered,
             int64_t window = kWindow) {
  const auto start = Clock::now();
  int64_t done = 0;
  while (true) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed >= seconds) break;
    const int64_t due = static_cast<int64_t>(elapsed * rate);
    bool progressed = false;
    while (done < due && done - delivered() < window) {
      send();
      ++done;
      progressed = true;
    }
    if (!progressed) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const double rate = argc > 2 ? std::atof(argv[2]) : 100000.0;
  mirel::NetsdkLogger::Instance().SetLogParam(nullptr, nullptr, mirel::kNetsdkLogOff, false);

  Peer peer;
  Receiver receiver;
  mirel::SocketTransport transport(&receiver);
  mirel::TransConfig config;
  if (transport.Connect("127.0.0.1", peer.port, config, "bench", "") != 0) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  const rtc::scoped_refptr<avbase::Buffer> payload = Payload();
  const mirel::TransportPacket packet{payload, false};

  // The first datagram each way tells the peer the transport's port and
  // starts the transport's socket information.
  transport.Send(packet);
  std::vector<uint8_t> buffer(65536);
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  if (recvfrom(peer.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
               &from_len) <= 0) {
    std::fprintf(stderr, "peer received nothing\n");
    return 1;
  }
  sendto(peer.fd, payload->data(), kSize, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  while (receiver.received.load() < 1 || !receiver.have_clock.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // ---- throughput ----
  std::atomic<int64_t> peer_received{0};
  std::atomic<bool> stop{false};
  // The peer reads and writes in batches, so that it costs little beside the
  // transport.
  constexpr unsigned kBatch = 32;
  std::thread peer_reader([&] {
    std::vector<uint8_t> in(kBatch * 2048);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    while (!stop.load()) {
      pollfd p{peer.fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      while (true) {
        for (unsigned i = 0; i < kBatch; ++i) {
          iovs[i] = iovec{in.data() + i * 2048, 2048};
          msgs[i] = mmsghdr{};
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(peer.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        peer_received.fetch_add(n);
      }
    }
  });
  const int64_t sent_before = receiver.sent.load();
  const int64_t received_before = receiver.received.load();
  const double cpu_before = CpuSeconds(receiver.io_clock);
  const auto start = Clock::now();
  int64_t peer_sent = 0;
  std::thread peer_writer([&] {
    mmsghdr msgs[kBatch];
    iovec iov{payload->data(), kSize};
    for (mmsghdr& m : msgs) {
      m = mmsghdr{};
      m.msg_hdr.msg_name = &from;
      m.msg_hdr.msg_namelen = from_len;
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    peer_sent = kBatch * Pace(
        seconds, rate / kBatch,
        [&] {
          for (unsigned done = 0; done < kBatch;) {
            const int n = sendmmsg(peer.fd, msgs + done, kBatch - done, 0);
            if (n > 0) done += static_cast<unsigned>(n);
          }
        },
        [&] {
          return (receiver.received.load(std::memory_order_relaxed) - received_before) / kBatch;
        },
        kWindow / kBatch);
  });
  const int64_t offered = Pace(
      seconds, rate, [&] { transport.Send(packet); },
      [&] { return peer_received.load(std::memory_order_relaxed); });
  peer_writer.join();
  // Let what is in flight land.
  const auto settle = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < settle &&
         (peer_received.load() < offered ||
          receiver.received.load() - received_before < peer_sent)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds(receiver.io_clock) - cpu_before;
  stop.store(true);
  peer_reader.join();
  const int64_t out_delivered = peer_received.load();
  const int64_t in_delivered = receiver.received.load() - received_before;
  std::printf("throughput, %.1f s, offered %.0f/s each way, %zu-byte datagrams\n", seconds, rate,
              kSize);
  std::printf("  transport -> peer: %lld sent, %lld delivered, %.0f/s, lost %lld, send failures %lld\n",
              static_cast<long long>(receiver.sent.load() - sent_before),
              static_cast<long long>(out_delivered), out_delivered / seconds,
              static_cast<long long>(offered - out_delivered),
              static_cast<long long>(receiver.failed.load()));
  std::printf("  peer -> transport: %lld sent, %lld delivered, %.0f/s, lost %lld\n",
              static_cast<long long>(peer_sent), static_cast<long long>(in_delivered),
              in_delivered / seconds, static_cast<long long>(peer_sent - in_delivered));
  std::printf("  I/O thread CPU: %.3f s of %.3f s wall (%.0f%% of one core)\n", cpu, wall,
              100.0 * cpu / wall);
  // A busy machine starves the I/O thread of wall-clock time far more than it
  // raises what each datagram costs it.
  const double per_datagram_us = 1e6 * cpu / static_cast<double>(out_delivered + in_delivered);
  std::printf("  I/O thread CPU per datagram: %.2f us (%.0f%% of one core at 100000/s each way)\n",
              per_datagram_us, per_datagram_us * 2e5 / 1e6 * 100.0);

  // ---- wake latency ----
  const int samples = std::max(1000, static_cast<int>(seconds * 3000));
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // the I/O thread sleeps in poll
    const int64_t done = receiver.sent.load() + receiver.failed.load();
    receiver.send_start_ns.store(NowNs(), std::memory_order_release);
    transport.Send(packet);
    // The I/O thread takes the time; this thread only waits for it.
    while (receiver.sent.load(std::memory_order_acquire) + receiver.failed.load() == done) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    latencies.push_back(static_cast<double>(receiver.latency_ns.load()) / 1000.0);
    receiver.send_start_ns.store(0);
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))];
  };
  std::printf("wake latency, Send to sendto done, %d samples: p50 %.1f us, p90 %.1f us, p99 %.1f us, "
              "p99.9 %.1f us, max %.1f us\n",
              samples, at(0.5), at(0.9), at(0.99), at(0.999), latencies.back());
  transport.DisConnect("bench");
  return 0;
}
