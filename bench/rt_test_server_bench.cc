// Timed program: RTP packets per second the test server sustains on its one
// loop thread, with uplink shaping (rate limit, delay, jitter, loss) and
// feedback (receiver reports, NACK, transport-wide feedback every 50 ms) on.
// A sender thread offers H.264 in FU-A packets of 1200 bytes, each with a
// transport-wide number; the figure is packets processed per second of the
// loop thread's CPU time. Recording is off (it would time the disk).
//   rt_test_server_bench [seconds] [offered packets per second]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tools/rt-test-server/server.h"

namespace {

std::vector<uint8_t> Packet(uint16_t seq, uint32_t ts, uint16_t tseq, bool first, bool last, bool key) {
  std::vector<uint8_t> b(12 + 8 + 2 + 1200, 0x55);
  b[0] = 0x90;
  b[1] = static_cast<uint8_t>((last ? 0x80 : 0) | 96);
  b[2] = static_cast<uint8_t>(seq >> 8);
  b[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  b[8] = 0x12, b[9] = 0x34, b[10] = 0x56, b[11] = 0x78;
  const uint8_t ext[8] = {0xBE, 0xDE, 0, 1, 0x51, static_cast<uint8_t>(tseq >> 8), static_cast<uint8_t>(tseq), 0};
  std::copy(ext, ext + 8, b.begin() + 12);
  b[20] = 0x7C;  // FU-A, NRI 3
  b[21] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (key ? 5 : 1));
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 5;
  const int offered = argc > 2 ? atoi(argv[2]) : 40000;
  rtts::ServerOptions o;
  std::string error;
  rtts::ParseAcceptPts("96=h264", &o.accept, &error);
  o.uplink.rate_kbps = 2000000;  // 2 Gbit/s: the bucket runs without limiting
  o.uplink.queue_ms = 200;
  o.uplink.delay_ms = 5;
  o.uplink.jitter_ms = 2;
  o.uplink.loss = 0.001;
  rtts::Server server(o);
  if (!server.Start(&error)) {
    fprintf(stderr, "start: %s\n", error.c_str());
    return 1;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sndbuf = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

  const int per_ms = offered / 1000;
  const int frame_packets = 10;
  uint64_t sent = 0;
  rtts::ServerStats before = server.Stats();
  auto start = std::chrono::steady_clock::now();
  auto next = start;
  uint16_t seq = 0, tseq = 0;
  uint32_t frame = 0;
  int in_frame = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    for (int i = 0; i < per_ms; ++i) {
      bool first = in_frame == 0, last = in_frame == frame_packets - 1;
      auto b = Packet(seq++, frame * 3000, tseq++, first, last, frame % 100 == 0);
      sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++sent;
      if (++in_frame == frame_packets) {
        in_frame = 0;
        ++frame;
      }
    }
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // What is still in flight (the 5 ms delay) arrives within a moment.
  server.WaitFor([&] { return server.Stats().datagrams >= sent; }, std::chrono::seconds(2));
  rtts::ServerStats after = server.Stats();
  server.Stop();
  close(fd);
  const uint64_t processed = after.rtp_in - before.rtp_in;
  const uint64_t received = after.datagrams - before.datagrams;
  const double cpu = static_cast<double>(after.loop_cpu_us - before.loop_cpu_us) / 1e6;
  uint64_t frames = 0;
  for (const rtts::StreamStats& s : after.streams) frames += s.frames;
  printf("offered      %.0f packets/s for %.1f s (%llu packets, %.0f Mbit/s)\n", sent / wall, wall,
         static_cast<unsigned long long>(sent), sent * 1222.0 * 8 / wall / 1e6);
  printf("received     %llu (%.2f %%), processed %llu after %llu shaped away\n",
         static_cast<unsigned long long>(received), 100.0 * received / sent,
         static_cast<unsigned long long>(processed),
         static_cast<unsigned long long>(after.uplink.dropped_loss + after.uplink.dropped_queue));
  printf("feedback     %llu NACK, %llu RR, %llu transport-wide; %llu frames assembled\n",
         static_cast<unsigned long long>(after.nack_sent), static_cast<unsigned long long>(after.rr_sent),
         static_cast<unsigned long long>(after.twcc_sent), static_cast<unsigned long long>(frames));
  printf("loop thread  %.2f s of CPU in %.2f s (%.0f %% of one core)\n", cpu, wall, 100 * cpu / wall);
  const double per_core = cpu > 0 ? processed / cpu : 0;
  printf("sustained    %.0f packets per CPU-second of the loop thread (target >= 20000: %s)\n", per_core,
         per_core >= 20000 ? "met" : "NOT MET");
  return 0;
}
