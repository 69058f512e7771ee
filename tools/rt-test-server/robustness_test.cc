// Outside input: seeded mutations of every kind of datagram the server
// reads, through every parser and a server driven by hand, and the replay
// of the fuzzing corpus.
#include <dirent.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "publish/testing/rtmp_server_helper.h"
#include "tools/rt-test-server/fuzz_entry.h"
#include "tools/rt-test-server/link_shaper.h"
#include "tools/rt-test-server/server.h"

namespace rtts {
namespace {

std::string CorpusDir() { return avcore::testing::SourceDir() + "/testdata/fuzz/rt_test_server"; }

// A directory that cannot be opened gives an empty list rather than an error; the corpus test then
// reports the seeds as missing.
std::vector<Bytes> ReadCorpus() {
  std::vector<Bytes> out;
  DIR* d = opendir(CorpusDir().c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  // readdir promises no order, and Mutate picks seeds by index, so sorting keeps a run with a
  // fixed random seed repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::ifstream in(CorpusDir() + "/" + n, std::ios::binary);
    out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

// Stacks one to four random edits on a copy of a random seed, each working on the result of the
// one before, so the size is read afresh every round. The seed list must not be empty, because its
// size is a divisor. Edits that need more bytes than are left do nothing, so a result can equal
// its seed.
Bytes Mutate(const std::vector<Bytes>& seeds, Random& rng) {
  Bytes b = seeds[rng.Next() % seeds.size()];
  int count = 1 + static_cast<int>(rng.Next() % 4);
  for (int i = 0; i < count; ++i) {
    size_t n = b.size();
    switch (rng.Next() % 7) {
      case 0:
        if (n) b[rng.Next() % n] ^= static_cast<uint8_t>(1u << (rng.Next() % 8));
        break;
      case 1: {
        static const uint8_t kSpecial[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0xCC, 0x1C, 0x18};
        if (n) b[rng.Next() % n] = kSpecial[rng.Next() % sizeof kSpecial];
        break;
      }
      case 2:
        // The new size is 0 to n - 1, so this always cuts something off.
        if (n) b.resize(rng.Next() % n);
        break;
      case 3:
        for (int k = static_cast<int>(rng.Next() % 64); k > 0; --k) b.push_back(static_cast<uint8_t>(rng.Next()));
        break;
      case 4:
        if (n > 2) {
          size_t at = rng.Next() % n, len = 1 + rng.Next() % (n - at);
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.Next() % n), b.begin() + static_cast<std::ptrdiff_t>(at),
                   b.begin() + static_cast<std::ptrdiff_t>(at + std::min<size_t>(len, 32)));
        }
        break;
      case 5: {
        // A length field (bytes 2-3 of a packet, or of a TLV item) set wild.
        if (n > 4) {
          // The last start is n - 2, so both bytes fit. The place is random, so it hits other
          // fields as well as lengths.
          size_t at = rng.Next() % (n - 1);
          uint16_t v = static_cast<uint16_t>(rng.Next());
          b[at] = static_cast<uint8_t>(v >> 8);
          b[at + 1] = static_cast<uint8_t>(v);
        }
        break;
      }
      default: {
        const Bytes& other = seeds[rng.Next() % seeds.size()];
        if (!other.empty() && n) {
          // Joins the head of one datagram to the tail of another: 20 bytes cut at 8, plus a
          // 12-byte seed from offset 4, give 16. The tail comes from the seed list, not from b, so
          // resizing b leaves it valid.
          size_t cut = rng.Next() % n, from = rng.Next() % other.size();
          b.resize(cut);
          b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
      }
    }
  }
  return b;
}

TEST(RobustnessTest, SeededMutationsOfEveryKindOfDatagram) {
  std::vector<Bytes> seeds = SeedCorpus();
  for (Bytes& b : ReadCorpus()) seeds.push_back(std::move(b));
  // A fixed seed replays the same mutations as long as the seeds and the corpus stay the same.
  Random rng(20251);
  for (int i = 0; i < 100000; ++i) {
    Bytes b = Mutate(seeds, rng);
    FuzzOne(b.data(), b.size());
  }
  // Unmutated seeds still pass through afterwards.
  for (const Bytes& b : seeds) FuzzOne(b.data(), b.size());
  // The mutations reached past the first checks.
  ServerStats s = FuzzServerStats();
  // Without these floors the test would still pass if nearly all input were rejected at the first
  // check. A change to the seeds or to Mutate can shift the counts.
  EXPECT_GT(s.answers_sent, 1000u);
  EXPECT_GT(s.rtp_in, 10000u);
  EXPECT_GT(s.malformed, 1000u);
  uint64_t frames = 0;
  // Dropped frames count too, as they also got as far as the frame stage.
  for (const StreamStats& st : s.streams) frames += st.frames + st.dropped_frames;
  EXPECT_GT(frames + s.twcc_numbers, 100u);
  printf("fuzzed: datagrams %llu, signaling %llu, answers %llu, rtp %llu, malformed %llu, twcc numbers %llu\n",
         static_cast<unsigned long long>(s.datagrams), static_cast<unsigned long long>(s.signaling),
         static_cast<unsigned long long>(s.answers_sent), static_cast<unsigned long long>(s.rtp_in),
         static_cast<unsigned long long>(s.malformed), static_cast<unsigned long long>(s.twcc_numbers));
}

// Each seed must be in the corpus byte for byte; the corpus may hold further files, which are
// replayed as well.
TEST(RobustnessTest, CorpusHoldsEverySeedAndReplays) {
  std::vector<Bytes> corpus = ReadCorpus();
  std::vector<Bytes> seeds = SeedCorpus();
  if (getenv("RTTS_WRITE_CORPUS")) {
    // Refreshes the committed corpus from the seeds.
    for (size_t i = 0; i < seeds.size(); ++i) {
      char name[32];
      // The number is padded so that names sort in seed order up to 99; index 3 gives
      // "/seed-03.bin". Files under other names stay in place.
      snprintf(name, sizeof name, "/seed-%02zu.bin", i);
      std::ofstream out(CorpusDir() + name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
    }
    // The list was read before the files were written, so it is read again for the check below.
    corpus = ReadCorpus();
  }
  for (const Bytes& s : seeds)
    EXPECT_TRUE(std::find(corpus.begin(), corpus.end(), s) != corpus.end())
        << "seed missing from " << CorpusDir() << " (RTTS_WRITE_CORPUS=1 writes it): " << ToHex(s);
  for (const Bytes& b : corpus) FuzzOne(b.data(), b.size());
}

}  // namespace
}  // namespace rtts
