#include "platform/asset_reader/asset_reader.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/asset_reader/asset_read_ahead.h"
#include "platform/http/testing/test_https_server.h"
#include "platform/thread/thread.h"
#include "testing/wav_bytes.h"

namespace plat {
namespace {

// A 16-bit PCM WAV file of a sine, same on every channel.
std::vector<uint8_t> SineWav(int rate, int channels, int frames, double hz, double amplitude) {
  std::vector<int16_t> pcm;
  pcm.reserve(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
    pcm.insert(pcm.end(), static_cast<size_t>(channels), v);
  }
  return avcore::testing::WavBytes(pcm, rate, channels);
}

std::vector<int16_t> ReadAll(AssetReader* reader, int64_t* first_pts = nullptr) {
  std::vector<int16_t> pcm;
  AssetBlock block;
  bool first = true;
  while (reader->Next(&block) == AssetStatus::kOk) {
    if (first && first_pts != nullptr) *first_pts = block.pts_ms;
    first = false;
    const size_t at = pcm.size();
    pcm.resize(at + block.data.size() / 2);
    std::memcpy(pcm.data() + at, block.data.data(), block.data.size());
  }
  return pcm;
}

class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    char tmpl[] = "/tmp/lumen_asset_XXXXXX";
    const int fd = mkstemp(tmpl);
    path_ = tmpl;
    if (fd >= 0) {
      (void)!write(fd, bytes.data(), bytes.size());
      close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(AssetReaderTest, DecodesWavAtItsOwnFormatExactly) {
  const auto wav = SineWav(48000, 2, 48000, 440, 10000);
  TempFile file(wav);
  AssetReader reader;
  ASSERT_EQ(reader.Open(file.path(), 48000, 2), AssetStatus::kOk);
  EXPECT_NEAR(reader.duration_s(), 1.0, 1e-3);
  ASSERT_EQ(reader.StartReading(0), AssetStatus::kOk);
  int64_t pts = -1;
  const auto pcm = ReadAll(&reader, &pts);
  EXPECT_EQ(pts, 0);
  ASSERT_EQ(pcm.size(), 96000u);
  EXPECT_EQ(0, std::memcmp(pcm.data(), wav.data() + 44, pcm.size() * 2));
  AssetBlock block;
  EXPECT_EQ(reader.Next(&block), AssetStatus::kEnd);
}

TEST(AssetReaderTest, ConvertsRateAndChannelsAndRewinds) {
  const auto wav = SineWav(48000, 2, 48000, 440, 10000);
  struct Case {
    int rate, channels;
  } cases[] = {{16000, 1}, {44100, 2}, {8000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    AssetReader reader;
    ASSERT_EQ(reader.OpenMemory(wav.data(), wav.size(), c.rate, c.channels), AssetStatus::kOk);
    ASSERT_EQ(reader.StartReading(0), AssetStatus::kOk);
    const auto first = ReadAll(&reader);
    // One second at the output rate, give or take the converter's edge.
    EXPECT_NEAR(static_cast<double>(first.size()) / c.channels, c.rate, 4);
    ASSERT_EQ(reader.StartReading(0), AssetStatus::kOk);
    const auto again = ReadAll(&reader);
    EXPECT_EQ(again, first);
  }
}

TEST(AssetReaderTest, StartsAtAPosition) {
  const auto wav = SineWav(16000, 1, 32000, 440, 10000);
  AssetReader reader;
  ASSERT_EQ(reader.OpenMemory(wav.data(), wav.size(), 16000, 1), AssetStatus::kOk);
  ASSERT_EQ(reader.StartReading(1500), AssetStatus::kOk);
  int64_t pts = -1;
  const auto pcm = ReadAll(&reader, &pts);
  EXPECT_EQ(pts, 1500);
  EXPECT_NEAR(static_cast<double>(pcm.size()), 8000, 200);
}

TEST(AssetReaderTest, RefusesWhatItCannotOpen) {
  std::vector<uint8_t> noise(20000);
  uint32_t x = 12345;
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  AssetReader reader;
  EXPECT_EQ(reader.Open("/nonexistent/music.m4a", 16000, 1), AssetStatus::kOpenFailed);
  EXPECT_EQ(reader.Open("", 16000, 1), AssetStatus::kOpenFailed);
  // Not a URL scheme the reader speaks: read as a path, which does not exist.
  EXPECT_EQ(reader.Open("ftp://127.0.0.1/a.mp3", 16000, 1), AssetStatus::kOpenFailed);
  EXPECT_FALSE(reader.is_open());
  const auto wav = SineWav(16000, 1, 1600, 440, 10000);
  EXPECT_EQ(reader.OpenMemory(wav.data(), wav.size(), 16000, 0), AssetStatus::kConverterFailed);
  // Random bytes open as nothing, or as a stream that ends.
  const AssetStatus opened = reader.OpenMemory(noise.data(), noise.size(), 16000, 1);
  if (opened == AssetStatus::kOk) {
    reader.StartReading(0);
    ReadAll(&reader);
  }
  AssetBlock block;
  EXPECT_NE(reader.Next(&block), AssetStatus::kOk);
  EXPECT_EQ(AssetDurationSeconds("/nonexistent/music.m4a"), 0);
}

TEST(AssetReaderTest, TruncatedWavEndsEarly) {
  const auto wav = SineWav(16000, 1, 16000, 440, 10000);
  for (size_t cut : {size_t{20}, size_t{44}, size_t{44 + 16001}}) {
    SCOPED_TRACE(cut);
    AssetReader reader;
    if (reader.OpenMemory(wav.data(), cut, 16000, 1) != AssetStatus::kOk) continue;
    reader.StartReading(0);
    EXPECT_LE(ReadAll(&reader).size(), 8001u);
  }
}

TEST(AssetReaderTest, UrlHelpers) {
  EXPECT_TRUE(IsNetworkUrl("http://a/b.mp3"));
  EXPECT_TRUE(IsNetworkUrl("HTTPS://a/b.mp3"));
  EXPECT_FALSE(IsNetworkUrl("/music/http.mp3"));
  EXPECT_FALSE(IsNetworkUrl("httpx://a"));
  EXPECT_EQ(RedactUrl("https://h/m.mp3?token=secret"), "https://h/m.mp3");
  EXPECT_EQ(RedactUrl("https://h/m.mp3#x?y"), "https://h/m.mp3");
  EXPECT_EQ(RedactUrl("/a/b.wav"), "/a/b.wav");
  EXPECT_EQ(RedactUrl("https://user:pw@h/m.mp3"), "https://***@h/m.mp3");
  EXPECT_EQ(RedactUrl("https://user:p@ss@h:8443/m.mp3?k=v"), "https://***@h:8443/m.mp3");
  EXPECT_EQ(RedactUrl("https://h/a@b.mp3"), "https://h/a@b.mp3");
  EXPECT_EQ(RedactUrl("http://user@h"), "http://***@h");
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// 20 s of 16 kHz mono over HTTP; the server sends the first 6 s (more than
// an open reads), then nothing.
class StalledServerIntegrationTest : public ::testing::Test {
 protected:
  StalledServerIntegrationTest() { body_.Serve(server_.server(), "/song.wav"); }
  void SetUp() override { server_.Start(); }
  std::string Url() const { return server_.BaseUrl() + "/song.wav"; }
  // Of PCM: whole packets of the WAV reader, 4096 bytes each.
  static constexpr size_t kSentBytes = 47 * 4096;

  const std::vector<uint8_t> wav_ = SineWav(16000, 1, 20 * 16000, 440, 10000);
  testing::TestServer server_{testing::TestServer::Kind::kHttp};
  testing::StallingBody body_{wav_, 44 + kSentBytes};
};

// A read that gets no data for the network timeout fails, after what was
// decoded before; it does not pass for the end of the music.
TEST_F(StalledServerIntegrationTest, ReaderReportsTheReadThatGaveUp) {
  AssetReader reader;
  reader.SetNetworkTimeoutMs(2000);  // long enough for a loaded machine to answer
  ASSERT_EQ(reader.Open(Url(), 16000, 1), AssetStatus::kOk);
  ASSERT_EQ(reader.StartReading(0), AssetStatus::kOk);
  std::vector<int16_t> pcm;
  AssetBlock block;
  AssetStatus status;
  while ((status = reader.Next(&block)) == AssetStatus::kOk) {
    const size_t at = pcm.size();
    pcm.resize(at + block.data.size() / 2);
    std::memcpy(pcm.data() + at, block.data.data(), block.data.size());
  }
  EXPECT_EQ(status, AssetStatus::kReadFailed);
  EXPECT_EQ(pcm.size(), kSentBytes / 2);
  EXPECT_EQ(0, std::memcmp(pcm.data(), wav_.data() + 44, pcm.size() * 2));
  EXPECT_EQ(reader.Next(&block), AssetStatus::kEnd);
}

// The read-ahead hands out what arrived and never waits for the rest; a
// close, a new open and its end interrupt the read that waits on the server.
TEST_F(StalledServerIntegrationTest, ReadAheadNeverWaitsOnTheServer) {
  for (const char* ending : {"open", "close", "destroy"}) {
    SCOPED_TRACE(ending);
    auto ahead = std::make_unique<AssetReadAhead>();
    ahead->Open(Url(), 16000, 1);
    double duration = 0;
    ASSERT_EQ(ahead->OpenStatus(true, &duration), AssetStatus::kOk);
    EXPECT_NEAR(duration, 20.0, 1e-3);
    // Everything the server sent, taken without waiting.
    size_t got = 0;
    AssetBlock block;
    const auto start = Clock::now();
    while (got < kSentBytes && SecondsSince(start) < 5) {
      const auto call = Clock::now();
      const AssetStatus status = ahead->Next(&block, false);
      ASSERT_LT(SecondsSince(call), 2.0);  // far from the reader's 10 s timeout
      if (status == AssetStatus::kOk) {
        got += block.data.size();
      } else {
        ASSERT_EQ(status, AssetStatus::kPending);
        std::this_thread::yield();
      }
    }
    ASSERT_EQ(got, kSentBytes);
    // The thread now waits on the server.
    EXPECT_FALSE(ahead->Ready());
    EXPECT_EQ(ahead->Next(&block, false), AssetStatus::kPending);
    const auto end = Clock::now();
    if (std::string(ending) == "open") {
      TempFile small(SineWav(16000, 1, 1600, 440, 10000));
      ahead->Open(small.path(), 16000, 1);
      EXPECT_EQ(ahead->OpenStatus(true), AssetStatus::kOk);
      EXPECT_EQ(ahead->Next(&block, true), AssetStatus::kOk);
    } else if (std::string(ending) == "close") {
      ahead->Close();
      EXPECT_EQ(ahead->Next(&block, true), AssetStatus::kEnd);
      ahead->WaitIdle();
    }
    ahead.reset();
    // Well within the reader's 10 s network timeout.
    EXPECT_LT(SecondsSince(end), 3.0);
  }
}

// A server that sends a byte a second keeps every wait for bytes short of
// the network timeout; the open gives up at the timeout all the same,
// wherever it waits.
TEST(AssetReaderIntegrationTest, AnOpenEndsAtTheTimeoutHoweverTheServerTrickles) {
  struct Case {
    const char* name;
    size_t from;
  };
  const Case cases[] = {
      {"through the headers", testing::TricklingServer::kInTheHeaders},
      {"after the headers", 0},
      // After what the format is told by, inside the first packet.
      {"in the first packet", 3000},
  };
  // Twice the gap between the bytes.
  constexpr int kTimeoutMs = 2000;
  constexpr double kTimeout = kTimeoutMs / 1000.0;
  const auto wav = SineWav(16000, 1, 3 * 16000, 440, 10000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TricklingServer server(wav, c.from);
    AssetReader reader;
    reader.SetNetworkTimeoutMs(kTimeoutMs);
    const auto start = Clock::now();
    // Ends the test's wait on a reader that never gives up.
    reader.SetInterrupt([&] { return SecondsSince(start) > 3 * kTimeout; });
    const AssetStatus opened = reader.Open(server.BaseUrl() + "/song.wav", 16000, 1);
    const double took = SecondsSince(start);
    std::printf("%s: %s after %.3f s\n", c.name, AssetStatusName(opened), took);
    EXPECT_TRUE(server.WaitTrickling(0));
    EXPECT_EQ(opened, AssetStatus::kOpenFailed);
    EXPECT_GE(took, kTimeout);
    EXPECT_LT(took, kTimeout + 1);
  }
}

// Decoded PCM ahead of the consumer stays within kAheadMs (and one block).
TEST(AssetReadAheadTest, DecodesAheadWithinItsBound) {
  const auto wav = SineWav(48000, 2, 10 * 48000, 440, 10000);
  TempFile file(wav);
  AssetReadAhead ahead;
  AssetBlock block;
  EXPECT_EQ(ahead.Next(&block, true), AssetStatus::kEnd);  // nothing open
  ahead.Open(file.path(), 48000, 2);
  double duration = 0;
  ASSERT_EQ(ahead.OpenStatus(true, &duration), AssetStatus::kOk);
  EXPECT_NEAR(duration, 10.0, 1e-3);
  constexpr size_t kLimit = 48000 * 2 * 2 * AssetReadAhead::kAheadMs / 1000;
  std::vector<uint8_t> pcm;
  for (int i = 0; i < 20; ++i) {
    ahead.WaitIdle();
    const size_t held = ahead.buffered_bytes();
    EXPECT_GE(held, kLimit) << i;  // filled up to the bound
    EXPECT_LE(held, kLimit + 8192) << i;
    ASSERT_EQ(ahead.Next(&block, true), AssetStatus::kOk);
    pcm.insert(pcm.end(), block.data.begin(), block.data.end());
  }
  // The rest, then the end; the same PCM as the file holds.
  AssetStatus status;
  while ((status = ahead.Next(&block, true)) == AssetStatus::kOk) {
    pcm.insert(pcm.end(), block.data.begin(), block.data.end());
  }
  EXPECT_EQ(status, AssetStatus::kEnd);
  ASSERT_EQ(pcm.size(), wav.size() - 44);
  EXPECT_EQ(0, std::memcmp(pcm.data(), wav.data() + 44, pcm.size()));
  // From the start again.
  ASSERT_EQ(ahead.Rewind(true), AssetStatus::kOk);
  ASSERT_EQ(ahead.Next(&block, true), AssetStatus::kOk);
  EXPECT_EQ(0, std::memcmp(block.data.data(), wav.data() + 44, block.data.size()));
  // Closed, nothing more; a rewind has nothing to read.
  ahead.Close();
  EXPECT_EQ(ahead.Next(&block, true), AssetStatus::kEnd);
  EXPECT_EQ(ahead.Rewind(true), AssetStatus::kReadFailed);
  // A file that cannot be opened says why.
  ahead.Open("/nonexistent/music.wav", 48000, 2);
  EXPECT_EQ(ahead.OpenStatus(true), AssetStatus::kOpenFailed);
  EXPECT_EQ(ahead.Next(&block, true), AssetStatus::kEnd);
}

// The end of each open is told on the reader's thread, with no lock of the
// reader held, as OpenStatus then answers; an open that a close or a later
// open ended first tells nothing.
TEST(AssetReadAheadIntegrationTest, TellsHowEachOpenEnded) {
  const auto wav = SineWav(16000, 1, 16000, 440, 10000);
  TempFile file(wav);
  testing::TestServer server(testing::TestServer::Kind::kHttp);
  testing::StallingBody stalled(wav, 0);
  stalled.Serve(server.server(), "/song.wav");
  server.Start();
  struct Told {
    std::string open;
    AssetStatus status;
    double duration_s;
    std::string thread;
    AssetStatus answered;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Told> told;
  AssetReadAhead ahead;
  auto open = [&](const std::string& name, const std::string& url) {
    ahead.Open(url, 16000, 1, [&, name](AssetStatus status, double duration_s) {
      const Told t{name, status, duration_s, CurrentThreadName(), ahead.OpenStatus(false)};
      std::lock_guard<std::mutex> lock(mutex);
      told.push_back(t);
      cv.notify_all();
    });
  };
  auto wait_told = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return told.size() >= n; });
  };
  open("file", file.path());
  ASSERT_TRUE(wait_told(1));
  open("missing", "/nonexistent/music.wav");
  ASSERT_TRUE(wait_told(2));
  open("closed", server.BaseUrl() + "/song.wav");
  ASSERT_TRUE(stalled.WaitStalled(5, 1));
  ahead.Close();
  open("replaced", server.BaseUrl() + "/song.wav");
  ASSERT_TRUE(stalled.WaitStalled(5, 2));
  open("last", file.path());
  ASSERT_TRUE(wait_told(3));
  stalled.Release();
  ahead.WaitIdle();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(told.size(), 3u);
  const char* names[] = {"file", "missing", "last"};
  const AssetStatus statuses[] = {AssetStatus::kOk, AssetStatus::kOpenFailed, AssetStatus::kOk};
  for (size_t i = 0; i < told.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(told[i].open, names[i]);
    EXPECT_EQ(told[i].status, statuses[i]);
    EXPECT_EQ(told[i].answered, statuses[i]);
    EXPECT_NEAR(told[i].duration_s, statuses[i] == AssetStatus::kOk ? 1.0 : 0.0, 1e-3);
    EXPECT_EQ(told[i].thread, "asset_read_ahead");
  }
}

}  // namespace
}  // namespace plat
