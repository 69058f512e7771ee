// Outside input: seeded mutations of every kind of datagram a server sends,
// through the codec, the reliable layer, every notification body parser and
// whole sessions of the client fed by a server (run under AddressSanitizer
// and UndefinedBehaviorSanitizer by tools/test --sanitize), and the fuzzing
// corpora.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "realtime/signaling/signaling_test_util.h"
#include "realtime/signaling/testing/signaling_fuzz.h"
#include "realtime/testing/netsdk_log_capture.h"

namespace mirel {
namespace {

using vorn::Bytes;

std::string CorpusDir(const std::string& name) {
  const char* root = std::getenv("LUMEN_SOURCE_DIR");
  return std::string(root ? root : ".") + "/testdata/fuzz/" + name;
}

std::vector<Bytes> ReadCorpus(const std::string& name) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(CorpusDir(name), ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<Bytes> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

// Rewrites the corpus folder from the seeds when LUMEN_WRITE_SIGNALING_CORPUS
// is set; otherwise checks that it holds every seed.
void CheckCorpus(const std::string& name, const std::vector<Bytes>& seeds) {
  if (std::getenv("LUMEN_WRITE_SIGNALING_CORPUS")) {
    std::filesystem::create_directories(CorpusDir(name));
    for (size_t i = 0; i < seeds.size(); ++i) {
      char file[32];
      std::snprintf(file, sizeof file, "/seed-%02zu.bin", i);
      std::ofstream out(CorpusDir(name) + file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
    }
  }
  const std::vector<Bytes> corpus = ReadCorpus(name);
  for (const Bytes& s : seeds) {
    EXPECT_NE(std::find(corpus.begin(), corpus.end(), s), corpus.end())
        << "seed missing from " << CorpusDir(name) << " (LUMEN_WRITE_SIGNALING_CORPUS=1 writes it): "
        << vorn::testing::ToHex(s);
  }
}

Bytes Mutate(const std::vector<Bytes>& seeds, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Bytes b = seeds[pick(seeds.size())];
  for (int count = 1 + static_cast<int>(rng() % 4); count > 0; --count) {
    const size_t n = b.size();
    switch (rng() % 8) {
      case 0:
        if (n) b[pick(n)] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1: {
        static const uint8_t kSpecial[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0x10, 0x9E, 0xCC, 0x03, 0x02};
        if (n) b[pick(n)] = kSpecial[pick(sizeof kSpecial)];
        break;
      }
      case 2:
        if (n) b.resize(pick(n));
        break;
      case 3:
        for (int k = static_cast<int>(rng() % 64); k > 0; --k) b.push_back(static_cast<uint8_t>(rng()));
        break;
      case 4:
        if (n > 2) {
          const size_t at = pick(n);
          const size_t len = std::min<size_t>(1 + pick(n - at), 32);
          const Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(n)), piece.begin(), piece.end());
        }
        break;
      case 5:
        // A length field (APP or TLV) set wild.
        if (n > 4) {
          const size_t at = pick(n - 1);
          const uint16_t v = static_cast<uint16_t>(rng());
          b[at] = static_cast<uint8_t>(v >> 8);
          b[at + 1] = static_cast<uint8_t>(v);
        }
        break;
      case 6:
        // A sequence number of the reliable framing or an acknowledgement.
        if (n >= 17) {
          const uint16_t v = static_cast<uint16_t>(rng() % 2048);
          b[(rng() & 1) ? 15 : 14] = static_cast<uint8_t>(v >> 8);
          b[(rng() & 1) ? 16 : 15] = static_cast<uint8_t>(v);
        }
        break;
      default: {
        const Bytes& other = seeds[pick(seeds.size())];
        if (!other.empty() && n) {
          b.resize(pick(n));
          b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(pick(other.size())), other.end());
        }
        break;
      }
    }
  }
  return b;
}

TEST(SignalingRobustnessTest, SeededMutationsThroughEveryReaderAndBodyParser) {
  testing::NetsdkLogCapture quiet(kNetsdkLogOff);
  std::vector<Bytes> packets = testing::SignalingReceiveSeeds();
  for (Bytes& b : ReadCorpus("signaling_receive")) packets.push_back(std::move(b));
  std::vector<Bytes> bodies = testing::NotiBodySeeds();
  for (Bytes& b : ReadCorpus("signaling_noti_body")) bodies.push_back(std::move(b));
  std::mt19937_64 rng(20260101);
  // One layer keeps its state across all inputs, so stored early messages,
  // the receive window and acknowledgements of held numbers are reached.
  testing::FuzzReliableSide persistent;
  for (int i = 0; i < 100000; ++i) {
    const Bytes p = Mutate(packets, rng);
    testing::FuzzSignalingReceive(p.data(), p.size(), persistent.layer());
    const Bytes b = Mutate(bodies, rng);
    testing::FuzzNotiBody(b.data(), b.size());
  }
  // The unmutated seeds still go through, and the mutations got past the
  // first checks of the reliable layer.
  for (const Bytes& b : packets) testing::FuzzSignalingReceive(b.data(), b.size(), persistent.layer());
  const RtcpAppSignalReliableStats& s = persistent.layer()->stats();
  EXPECT_GT(s.recv_reliable, 1000u);
  EXPECT_GT(s.recv_dup_or_out_of_window, 100u);
  EXPECT_GT(s.max_recv_store, 10u);
}

TEST(SignalingRobustnessTest, SeededMutationsOfWholeSessionsInBothModes) {
  testing::NetsdkLogCapture quiet(kNetsdkLogOff);
  const std::vector<Bytes> sessions = ReadCorpus("signaling_session");
  ASSERT_GE(sessions.size(), 8u);
  std::mt19937_64 rng(20261213);
  for (int i = 0; i < 1500; ++i) {
    Bytes s = Mutate(sessions, rng);
    if (!s.empty() && (rng() & 3) == 0) s[0] = static_cast<uint8_t>(rng() & 3);  // the other mode
    testing::FuzzSignalingSession(s.data(), s.size());
  }
  for (const Bytes& s : sessions) testing::FuzzSignalingSession(s.data(), s.size());
}

TEST(SignalingRobustnessTest, CorporaHoldEverySeedAndReplay) {
  testing::NetsdkLogCapture quiet(kNetsdkLogOff);
  CheckCorpus("signaling_receive", testing::SignalingReceiveSeeds());
  CheckCorpus("signaling_noti_body", testing::NotiBodySeeds());
  for (const Bytes& b : ReadCorpus("signaling_receive")) testing::FuzzSignalingReceive(b.data(), b.size());
  for (const Bytes& b : ReadCorpus("signaling_noti_body")) testing::FuzzNotiBody(b.data(), b.size());
}

TEST(SignalingRobustnessTest, SeedsAreTakenByTheCodec) {
  testing::NetsdkLogCapture quiet(kNetsdkLogOff);
  vorn::TeskRtcpApp codec;
  vorn::testing::RecordingHandler handler;
  codec.RegisterHandler(&handler);
  for (const Bytes& b : testing::SignalingReceiveSeeds()) {
    const uint8_t first = b.empty() ? 0 : b[0];
    if ((first & 0x1F) == 30 || (b.size() > 12 && b[12] == 3)) continue;  // acknowledgements and framed ones
    EXPECT_TRUE(codec.ReceiveData(b.data(), b.size())) << vorn::testing::ToHex(b);
  }
}

}  // namespace
}  // namespace mirel
