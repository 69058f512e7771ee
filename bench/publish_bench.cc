// Packet path of the RTMP publisher: FLV/RTMP framing and sending.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/audio_packet.h"
#include "foundation/media/packet.h"
#include "publish/rtmp_client.h"
#include "publish/rtmp_pusher.h"
#include "publish/rtmp_pusher_plugin.h"
#include "publish/testing/fake_clock.h"
#include "publish/testing/plugin_harness.h"

namespace {

// Times four parts of an RTMP push on their own: building an SEI record, chunking and writing a
// video message, assembling an FLV video body, and the plugin's accounting per packet. No server
// is needed: the message benchmark writes into a socket pair that a thread empties, and the plugin
// benchmark gets a connection whose methods return at once. That last one also runs on a fake
// clock, moved forward by the packets' own timestamps.
void BM_SeiRecord(benchmark::State& state) {
  std::vector<uint8_t> data(state.range(0));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 5 == 0 ? 0 : i);
  for (auto _ : state) {
    auto rec = avcore::RtmpPusher::BuildSeiRecord(data.data(), static_cast<int>(data.size()), false);
    benchmark::DoNotOptimize(rec.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SeiRecord)->Arg(100)->Arg(4000);

// One video message of the given size chunked and written to a local socket
// whose other end a thread drains.
void BM_SendVideoMessage(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<char> buf(1 << 16);
    // Without this reader the blocking sends would stall once the socket buffer is full. The loop
    // ends when read returns 0 after the shutdown below.
    while (read(fds[1], buf.data(), buf.size()) > 0) {
    }
  });
  avcore::rtmp::RTMP r;
  avcore::rtmp::RTMP_Init(&r);
  // The socket is put in place by hand, so no connect or handshake runs before the first message.
  r.m_sb.sb_socket = fds[0];
  r.m_stream_id = 1;
  avcore::rtmp::RTMPPacket packet;
  packet.m_nChannel = 4;
  packet.m_packetType = 9;
  packet.m_nInfoField2 = 1;
  packet.m_body.assign(state.range(0), 0x55);
  // Kept equal to the size of m_body, as the two are set separately.
  packet.m_nBodySize = static_cast<uint32_t>(state.range(0));
  uint32_t ts = 0;
  for (auto _ : state) {
    // Set again for each message, so that each send asks for the large header whatever the
    // previous call left in the packet.
    packet.m_headerType = avcore::rtmp::RTMP_PACKET_SIZE_LARGE;
    packet.m_nTimeStamp = ts += 33;
    if (!avcore::rtmp::RTMP_SendPacket(&r, &packet, 0)) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  // This must come before the join: fds[0] is still open, so the drain thread would otherwise wait
  // in read forever.
  shutdown(fds[0], SHUT_RDWR);
  drain.join();
  close(fds[0]);
  close(fds[1]);
  // The descriptor is closed, and the system may hand out its number again, so r must not keep it.
  r.m_sb.sb_socket = -1;
}
BENCHMARK(BM_SendVideoMessage)->Arg(1500)->Arg(30000)->Arg(200000);

// The FLV tag body of a 200 KB key frame with a 100-byte SEI record.
void BM_FlvKeyFrameBody(benchmark::State& state) {
  std::vector<uint8_t> frame(state.range(0), 0x41);
  const uint8_t user[100] = {};
  const auto sei = avcore::RtmpPusher::BuildSeiRecord(user, sizeof user, false);
  for (auto _ : state) {
    // 0x17 is the FLV tag byte for a key frame (1) in AVC (7). The SEI record is built before the
    // loop, so only the assembly of the body is timed.
    auto body = avcore::RtmpPusher::BuildVideoBody(0x17, sei, frame.data(),
                                                   static_cast<int>(frame.size()), 33);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FlvKeyFrameBody)->Arg(200 * 1024);

// A connection that takes everything and sends nothing.
class NullConnection : public avcore::IRtmp {
 public:
  int Connect(const char*, TimeoutCallback, void*, const char*) override { return 0; }
  bool IsConnected() override { return true; }
  int SendH264(const uint8_t*, int, uint32_t, int64_t, int64_t, bool) override { return 1; }
  int SendH265(const uint8_t*, int, uint32_t, int64_t, int64_t, bool) override { return 1; }
  int SendAAC(const uint8_t*, int, uint32_t, int64_t) override { return 1; }
  int SendMetaData(int, int, int, int, int) override { return 1; }
  int Reconnect() override { return 0; }
  int Disconnect() override { return 0; }
  void SetTimeout(int) override {}
  void Stop() override {}
  bool IsTimeout() override { return false; }
  int AddSei(const uint8_t*, int, int, int, bool, bool, SeiSentCallback, void*) override {
    return 0;
  }
  int GetAvgSendBufferBytes() override { return 0; }
  int GetAvgSendDurationUs() override { return 0; }
  int GetSendBufferSize() override { return 49152; }
};

// The plugin's own work per packet (rebase, queue, send statistics, bitrate
// maps, histories, FpsCounter) with a null connection: 30 video and 47 audio
// packets per second of a stepped clock, each handed in and sent at once.
void BM_PluginBookkeeping(benchmark::State& state) {
  avcore::testing::PluginHarness h;
  auto clock = std::make_shared<avcore::testing::FakeClock>();
  // The factory passed here supplies the NullConnection, so Start needs no server at that address.
  auto plugin = std::make_shared<avcore::RtmpPusherPlugin>(
      &h.core, 12, "FMLE/3.0", [] { return std::make_unique<NullConnection>(); }, clock);
  h.Attach(plugin);
  if (plugin->Start("rtmp://127.0.0.1/live/s") != 0) {
    state.SkipWithError("start");
    return;
  }
  auto key = std::make_shared<avcore::VideoPacket>(60000);
  key->frame_type = avcore::kPacketVideoKeyFrame;
  auto delta = std::make_shared<avcore::VideoPacket>(30000);
  delta->frame_type = avcore::kPacketVideoFrame;
  auto audio = std::make_shared<avcore::AudioPacket>(370);
  audio->frame_type = avcore::kPacketAudioFrame;
  const int64_t start = clock->NowUs();
  int64_t video_n = 0, audio_n = 0;
  for (auto _ : state) {
    // Due times in microseconds; the earlier one is sent, and video wins a tie. Video falls at 0,
    // 33333 and audio at 0, 21333, 42666, so the order begins video, audio, audio, video, audio.
    const int64_t video_at = video_n * 1000000 / 30;
    const int64_t audio_at = audio_n * 1024 * 1000000 / 48000;
    std::shared_ptr<avcore::Packet> p;
    if (video_at <= audio_at) {
      // Every 60th video packet is a key frame, one per two seconds at 30 a second. The three
      // packet objects are reused, so only their pts changes and the loop allocates none.
      p = video_n % 60 == 0 ? std::static_pointer_cast<avcore::Packet>(key) : delta;
      p->pts = start + video_at;
      ++video_n;
    } else {
      p = audio;
      p->pts = start + audio_at;
      ++audio_n;
    }
    const int64_t now = p->pts + 1000;
    // Moves the clock to 1 ms after the packet's pts. Packets that share a pts, such as the first
    // video and audio ones, need no step, and the test leaves the clock alone.
    if (now > clock->NowUs()) clock->AdvanceUs(now - clock->NowUs());
    plugin->DataProcess(p, nullptr);
  }
  state.counters["sent"] = static_cast<double>(plugin->context()->video_sent.load() +
                                               plugin->context()->audio_sent.load());
  plugin->Reset();
  plugin->Uninit();
}
BENCHMARK(BM_PluginBookkeeping);

}  // namespace
