/*
 * Checks the TovaLive helpers for text, images, clocks, device facts, process load and
 * directories, plus the display view and the SDK constants. Expected values come from fixed
 * tables, from plain reference loops written here, or from independent sources such as python3,
 * md5sum and the system clocks. Overrides of the machine name and the network interfaces are
 * process-wide, and the tests that set them also clear them. Tests that need files create a
 * TempHome first, so that the paths they check lie under it.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <thread>
#include <vector>

#include "api/testing/temp_home.h"
#include "api/tova_live_assist_tools.h"
#include "api/tova_live_base.h"
#include "api/tova_live_file_tools.h"
#include "api/tova_live_gl_display_view.h"
#include "api/tova_live_pusher_hardware_info.h"
#include "foundation/utils/platform_utils.h"
#include "platform/device/device.h"
#include "platform/fs/fs.h"

namespace {

// Runs a shell command and returns its standard output.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  // A command that can't be started gives empty output, which then fails the caller's comparison.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // Waits for the command to end. Its exit status is not looked at, so a failing tool shows only
  // through its output.
  pclose(p);
  return out;
}

// Single-quoted for the shell.
std::string Quote(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: a'b becomes 'a'\''b'.
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

TEST(TovaLiveAssistTools, EncodeUrlEscapesThirtyCharacters) {
  const std::string specials = ":/?#[]@!$ &'()*+,;=\"<>%{}|\\^~`";
  // Guards the literal itself: with its many escapes, a lost character would otherwise go
  // unnoticed.
  ASSERT_EQ(specials.size(), 30u);
  for (char c : specials) {
    // Room for "%", two hex digits and the terminator; ":" gives "%3A".
    char want[4];
    snprintf(want, sizeof(want), "%%%02X", static_cast<unsigned char>(c));
    EXPECT_EQ(TovaLiveAssistTools::encodeURL(std::string(1, c)), want) << c;
  }
  const std::string plain = "abcXYZ0189-._";
  EXPECT_EQ(TovaLiveAssistTools::encodeURL(plain), plain);
  // A character outside ASCII is escaped byte by byte in UTF-8, here U+4E2D as three bytes.
  EXPECT_EQ(TovaLiveAssistTools::encodeURL("\xE4\xB8\xAD"), "%E4%B8%AD");
  // 0xFF can't occur in UTF-8, and such text gives an empty result.
  EXPECT_EQ(TovaLiveAssistTools::encodeURL("\xFF"), "");

  const std::string mixed = "rtmp://host:1935/live/a b?auth_key=1-0-0-x&k=[v]#\xE4\xB8\xAD\xF0\x9F\x98\x80~`";
  const std::string encoded = TovaLiveAssistTools::encodeURL(mixed);
  // Decoding with an independent tool shows that nothing was lost or changed on the way.
  const std::string back = RunCommand("python3 -c 'import sys, urllib.parse; "
                               "sys.stdout.buffer.write(urllib.parse.unquote(sys.argv[1]).encode())' " +
                               Quote(encoded));
  EXPECT_EQ(back, mixed);
  // The round trip alone would also pass for characters left unescaped, so the output is checked
  // to hold nothing but plain characters and "%".
  EXPECT_EQ(encoded.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._%"),
            std::string::npos);
}

TEST(TovaLiveAssistTools, StringMd5) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"}};
  for (const auto& [text, digest] : vectors) {
    EXPECT_EQ(TovaLiveAssistTools::stringMD5(text), digest) << text;
  }
  const std::string text = "push id \xE4\xB8\xAD 42";
  // printf '%s' adds no newline, which would change the digest. md5sum prints the 32 hex digits
  // first and the input's name after them.
  const std::string sum = RunCommand("printf '%s' " + Quote(text) + " | md5sum");
  EXPECT_EQ(TovaLiveAssistTools::stringMD5(text), sum.substr(0, 32));
}

// The result is neither a character count nor a byte count: it is the number of bytes in the
// UTF-16 form that are not zero. "abc" has a zero in each unit and gives 3, U+4E00 has only its
// 4E, and U+1F600 is the pair D83D DE00 with one zero byte, so 3. Incomplete UTF-8 gives 0.
TEST(TovaLiveAssistTools, StringLengthCountsNonZeroUtf16Bytes) {
  EXPECT_EQ(TovaLiveAssistTools::getStringlength("abc"), 3);
  EXPECT_EQ(TovaLiveAssistTools::getStringlength("\xE4\xB8\xAD\xE6\x96\x87"), 4);  // U+4E2D U+6587
  EXPECT_EQ(TovaLiveAssistTools::getStringlength("\xE4\xB8\x80"), 1);              // U+4E00
  EXPECT_EQ(TovaLiveAssistTools::getStringlength("\xC4\x80"), 1);                  // U+0100
  EXPECT_EQ(TovaLiveAssistTools::getStringlength("\xF0\x9F\x98\x80"), 3);          // U+1F600
  EXPECT_EQ(TovaLiveAssistTools::getStringlength(""), 0);
  EXPECT_EQ(TovaLiveAssistTools::getStringlength("\xE4\xB8"), 0);
}

TEST(TovaLiveAssistTools, ConvertToI420MatchesPlainReferenceOnOddStrides) {
  // Both strides are larger than the 10 bytes used in a row, so code that mistakes the width for
  // the stride copies padding and fails.
  const int width = 10, height = 6, y_stride = 13, uv_stride = 11;
  std::vector<uint8_t> nv12(static_cast<size_t>(y_stride) * height + uv_stride * (height / 2));
  // The factor 37 is odd, so the 111 bytes (13 * 6 + 11 * 3) all differ and a byte taken from the
  // wrong place shows.
  for (size_t i = 0; i < nv12.size(); ++i) nv12[i] = static_cast<uint8_t>(i * 37 + 11);
  // The fill makes bytes the conversion leaves unwritten stand out from the expected picture.
  std::vector<uint8_t> got(width * height * 3 / 2, 0xEE);
  EXPECT_EQ(TovaLiveAssistTools::convertToI420(nv12.data(), got.data(), width, height, y_stride,
                                               uv_stride),
            0);
  std::vector<uint8_t> want(got.size());
  // The interleaved chroma starts after the six padded luma rows, at 13 * 6 = 78.
  const uint8_t* uv = nv12.data() + y_stride * height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) want[y * width + x] = nv12[y * y_stride + x];
  const int cw = width / 2;
  uint8_t* u = want.data() + width * height;
  // The output has no padding: luma takes 60 bytes, U the 15 from 60 on, and V starts at 60 * 5 /
  // 4 = 75.
  uint8_t* v = want.data() + width * height * 5 / 4;
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < cw; ++x) {
      // In each chroma pair U comes first and V second.
      u[y * cw + x] = uv[y * uv_stride + 2 * x];
      v[y * cw + x] = uv[y * uv_stride + 2 * x + 1];
    }
  }
  EXPECT_EQ(got, want);
}

// Point sampling at the odd column and odd row of each 2x2 block.
std::vector<uint8_t> HalveByPointSampling(const std::vector<uint8_t>& src, int w, int h) {
  std::vector<uint8_t> out;
  // Halves one plane that starts at offset and is pw wide without padding, and appends the result
  // to out.
  auto plane = [&](size_t offset, int pw, int ph) {
    for (int y = 0; y < ph / 2; ++y)
      for (int x = 0; x < pw / 2; ++x) out.push_back(src[offset + (2 * y + 1) * pw + 2 * x + 1]);
  };
  plane(0, w, h);
  plane(static_cast<size_t>(w) * h, w / 2, h / 2);
  // V follows luma and a quarter-size U plane; for 4x4 that is offset 20.
  plane(static_cast<size_t>(w) * h * 5 / 4, w / 2, h / 2);
  return out;
}

TEST(TovaLiveAssistTools, I420ScaleHalvesByPointSampling) {
  // Hand-made 4x4: Y numbered 0..15, U 100..103, V 200..203.
  std::vector<uint8_t> tiny(24);
  for (int i = 0; i < 16; ++i) tiny[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 4; ++i) tiny[16 + i] = static_cast<uint8_t>(100 + i);
  for (int i = 0; i < 4; ++i) tiny[20 + i] = static_cast<uint8_t>(200 + i);
  std::vector<uint8_t> half(6);
  EXPECT_EQ(TovaLiveAssistTools::I420Scale(tiny.data(), 4, 4, half.data(), 2, 2), 0);
  // Rows 1 and 3 with columns 1 and 3 pick luma 5, 7, 13 and 15. Each 2x2 chroma plane keeps only
  // its last sample, 103 and 203. Averaging would give other numbers.
  EXPECT_EQ(half, (std::vector<uint8_t>{5, 7, 13, 15, 103, 203}));

  // At this size the chroma shrinks from 32x18 to 16x9, so an odd height in the result is covered
  // too.
  const int w = 64, h = 36;
  std::vector<uint8_t> src(w * h * 3 / 2);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 131) ^ (i >> 3));
  std::vector<uint8_t> dst(w / 2 * h / 2 * 3 / 2);
  EXPECT_EQ(TovaLiveAssistTools::I420Scale(src.data(), w, h, dst.data(), w / 2, h / 2), 0);
  EXPECT_EQ(dst, HalveByPointSampling(src, w, h));
}

TEST(TovaLiveAssistTools, ImageHelpers) {
  // The count runs on for the whole process, so only its change during this test means anything.
  const int64_t released_before = TovaLiveAssistTools::releasedBufferCountForTesting();
  // The test never frees this buffer: the image made from it takes it over and releases it at the
  // end.
  auto* buffer = static_cast<uint8_t*>(malloc(2 * 2 * 4));
  const uint8_t pixels[16] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 255};
  memcpy(buffer, pixels, 16);
  {
    auto image = TovaLiveAssistTools::convertBufferToUIImage(buffer, 2, 2);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytesPerRow(), 8);
    // A second handle to the same image; the buffer must still be released just once, after both
    // are gone.
    auto copy = image;
    uint8_t* raw = TovaLiveAssistTools::dataFromImage(image);
    EXPECT_EQ(0, memcmp(raw, pixels, 16));
    // The returned bytes are a separate copy that the caller has to free.
    free(raw);
    uint8_t* bgra = TovaLiveAssistTools::dataRGBAFromImage(image);
    // The bytes come out in the order blue, green, red, alpha, with the colours multiplied by
    // alpha: green 255 at alpha 128 becomes 128, and the blue pixel with alpha 0 becomes all
    // zeros.
    const uint8_t want[16] = {0, 0, 255, 255, 0, 128, 0, 128, 0, 0, 0, 0, 30, 20, 10, 255};
    EXPECT_EQ(0, memcmp(bgra, want, 16));
    free(bgra);
    // Only the width is given and the height follows the proportions: 2x2 at width 4 becomes 4x4.
    // The call with {3, 1} below takes the size as it is and drops the proportions.
    auto scaled = TovaLiveAssistTools::imageCompressWithSimpleTargetWidth(image, 4);
    EXPECT_EQ(scaled->size(), (plat::Size{4, 4}));
    EXPECT_EQ(TovaLiveAssistTools::imageCompressWithSimpleScale(image, 0.5f)->size(),
              (plat::Size{1, 1}));
    EXPECT_EQ(TovaLiveAssistTools::imageCompressWithSimple(image, {3, 1})->size(),
              (plat::Size{3, 1}));
    // The handles are still in scope, so nothing may have been released yet.
    EXPECT_EQ(TovaLiveAssistTools::releasedBufferCountForTesting(), released_before);
  }
  EXPECT_EQ(TovaLiveAssistTools::releasedBufferCountForTesting(), released_before + 1);
  EXPECT_EQ(TovaLiveAssistTools::dataFromImage(nullptr), nullptr);
}

TEST(TovaLiveAssistTools, DataFromImageCopiesNoMoreThanTheImageHolds) {
  // Rows of 16 bytes claimed over 2 rows, but only 20 bytes of data.
  auto* data = static_cast<uint8_t*>(malloc(20));
  memset(data, 0x5A, 20);
  // The last argument is the real size of the data, 20 bytes, against the 16 * 2 = 32 that the
  // rows claim.
  auto image = plat::Image::Wrap(data, 3, 2, 16, [](uint8_t* p) { free(p); }, 20);
  uint8_t* copy = TovaLiveAssistTools::dataFromImage(image);
  ASSERT_NE(copy, nullptr);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(copy[i], 0x5A) << i;
  // The copy still has the full 32 bytes; the 12 without data behind them are zero.
  for (int i = 20; i < 32; ++i) EXPECT_EQ(copy[i], 0) << i;
  free(copy);
}

TEST(TovaLiveAssistTools, Clocks) {
  const uint64_t ms = TovaLiveAssistTools::getCurrentTime();
  const int64_t us = TovaLiveAssistTools::getCurrentTimeUs();
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // A second of tolerance covers the time that passes between the readings.
  EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(now_ms), 1000);
  EXPECT_NEAR(static_cast<double>(us / 1000), static_cast<double>(now_ms), 1000);
  const std::string stamp = TovaLivePusherHardwareInfo::getTimeStamp();
  // Thirteen digits are Unix time in milliseconds, not seconds.
  EXPECT_TRUE(std::regex_match(stamp, std::regex("^[0-9]{13}$"))) << stamp;
}

// Only the iPad model counts as "pad"; an iPod and a name that is no device model, such as
// "x86_64", both count as "phone". The other getters pass the overridden name through unchanged.
TEST(TovaLivePusherHardwareInfo, TerminalTypeAndIdentity) {
  const std::pair<const char*, const char*> models[] = {
      {"iPod9,1", "phone"}, {"iPad6,12", "pad"}, {"iPhone10,3", "phone"}, {"x86_64", "phone"}};
  for (const auto& [model, type] : models) {
    plat::OverrideMachineName(model);
    EXPECT_EQ(TovaLivePusherHardwareInfo::getTerminalType(), type) << model;
    EXPECT_EQ(TovaLivePusherHardwareInfo::getDeviceModel(), model);
    EXPECT_EQ(TovaLivePusherHardwareInfo::deviceString(), model);
    EXPECT_EQ(ZenoLiveDeviceInfo::getDeviceModelName(), model);
  }
  // nullopt ends the override, so later tests see the real machine name again.
  plat::OverrideMachineName(std::nullopt);
  EXPECT_EQ(TovaLivePusherHardwareInfo::getSystemVersion(), "16.0");
  EXPECT_EQ(ZenoLiveDeviceInfo::getOSVersion(), "16.0");
  EXPECT_EQ(ZenoLiveDeviceInfo::getOSName(), "iOS");
  // Upper-case hex in groups of 8, 4, 4, 4 and 12 digits.
  const std::regex uuid("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$");
  EXPECT_TRUE(std::regex_match(TovaLivePusherHardwareInfo::generateUUID(), uuid));
}

TEST(TovaLivePusherHardwareInfo, ApplicationIdentityAndPersistentDeviceId) {
  // Has to exist before getDeviceId, whose file is expected under this home directory.
  api_testing::TempHome home;
  // Has to come before SetAppInfo: the name is empty until then.
  EXPECT_EQ(TovaLivePusherHardwareInfo::getAPPName(), "");
  plat::SetAppInfo({"com.example.pusher", "Pusher", "1.2", ""});
  EXPECT_EQ(TovaLivePusherHardwareInfo::getAPPName(), "Pusher");
  EXPECT_EQ(TovaLivePusherHardwareInfo::getBundleId(), "com.example.pusher");
  const std::string id = TovaLivePusherHardwareInfo::getDeviceId();
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")));
  // The second call must give the same identifier and not a new one.
  EXPECT_EQ(TovaLivePusherHardwareInfo::getDeviceId(), id);
  EXPECT_TRUE(plat::PathExists(home.path() +
                               "/Library/Application Support/com.example.pusher/TovaLiveDeviceId"));
}

TEST(TovaLivePusherHardwareInfo, IpAddress) {
  using plat::InterfaceAddress;
  // An empty list means a machine without interfaces, unlike nullopt, which ends the override.
  plat::OverrideInterfaceAddresses(std::vector<InterfaceAddress>{});
  EXPECT_EQ(TovaLivePusherHardwareInfo::getIPAddress(), "0.0.0.0");
  // By default the first usable entry wins: lo is loopback, eth0 has only an IPv6 address and eth1
  // is not up, which leaves eth2 ahead of wlan0.
  plat::OverrideInterfaceAddresses(std::vector<InterfaceAddress>{
      {"lo", "ipv4", "127.0.0.1", true, true},
      {"eth0", "ipv6", "fe80::1", true, false},
      {"eth1", "ipv4", "10.0.0.7", false, false},
      {"eth2", "ipv4", "192.168.1.9", true, false},
      {"wlan0", "ipv4", "172.16.0.3", true, false}});
  EXPECT_EQ(TovaLivePusherHardwareInfo::getIPAddress(), "192.168.1.9");
  // A list of names limits the choice to those interfaces. en0 doesn't exist here, so wlan0 is
  // taken although eth2 comes earlier.
  TovaLivePusherHardwareInfo::setIPAddressInterfaces({"en0", "wlan0"});
  EXPECT_EQ(TovaLivePusherHardwareInfo::getIPAddress(), "172.16.0.3");
  // Both names exist but neither has a usable address, and the answer doesn't fall back to eth2.
  TovaLivePusherHardwareInfo::setIPAddressInterfaces({"eth1", "eth0"});
  EXPECT_EQ(TovaLivePusherHardwareInfo::getIPAddress(), "0.0.0.0");
  // An empty list goes back to the choice among all interfaces.
  TovaLivePusherHardwareInfo::setIPAddressInterfaces({});
  plat::OverrideInterfaceAddresses(std::nullopt);
}

TEST(TovaLivePusherHardwareInfoIntegration, IpAddressInEmptyNetworkNamespace) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The namespace is changed in a child, so the test process keeps its own network. The child has
  // a single thread after fork, which CLONE_NEWUSER requires.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string answer = "unshare refused";
    // With a user namespace the call can work without privileges; where that is refused, a
    // privileged process may still succeed with the second form.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 || unshare(CLONE_NEWNET) == 0) {
      answer = TovaLivePusherHardwareInfo::getIPAddress();
    }
    if (write(fds[1], answer.data(), answer.size()) < 0) _exit(2);
    // _exit ends the child at once, so it doesn't run the remaining tests or the parent's exit
    // handlers.
    _exit(0);
  }
  // As long as the parent holds the write end open, the read loop below never sees the end of the
  // data.
  close(fds[1]);
  std::string answer;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Collects the child so that it doesn't remain as a zombie.
  waitpid(child, &status, 0);
  if (answer == "unshare refused") GTEST_SKIP() << "new network namespaces not permitted here";
  EXPECT_EQ(answer, "0.0.0.0");
}

TEST(TovaLivePusherHardwareInfo, MemoryRisesWithTouchedPages) {
  const float before = TovaLivePusherHardwareInfo::getCurrentMemoryUsed();
  // 64 << 20 bytes are 64 MiB, and the reading is expected to rise by about 64, so its unit is
  // MiB.
  const size_t size = 64u << 20;
  // volatile keeps the compiler from dropping writes whose values are never read.
  auto* block = static_cast<volatile uint8_t*>(malloc(size));
  ASSERT_NE(block, nullptr);
  // Allocating alone hardly raises the memory in use; a write to each 4096-byte step makes the
  // kernel supply the page.
  for (size_t i = 0; i < size; i += 4096) block[i] = 1;
  const float after = TovaLivePusherHardwareInfo::getCurrentMemoryUsed();
  free(const_cast<uint8_t*>(block));
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's shadow of the touched pages counts as well.
  EXPECT_GE(after - before, 58.0f);
#elif defined(__SANITIZE_ADDRESS__)
  // So does AddressSanitizer's shadow of the block, an eighth of its size.
  EXPECT_NEAR(after - before, 72.0f, 6.0f);
#else
  EXPECT_NEAR(after - before, 64.0f, 6.0f);
#endif
}

// The figure is the process's CPU time over the wall time since the last
// reading. A thread busy for 300 ms of its own CPU time shows in it, however
// much of the processor a loaded machine leaves the test: the figure agrees
// with the CPU time the test reads itself over the same stretch, within the
// kernel's tick of 10 ms at each end.
TEST(TovaLivePusherHardwareInfoSerialIntegration, CpuFollowsTheProcessCpuTime) {
  auto seconds = [](clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  // Starts the measured stretch; the figure it returns covers the time before and is dropped.
  TovaLivePusherHardwareInfo::getCurrentCPU();
  const double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double wall0 = seconds(CLOCK_MONOTONIC);
  std::thread busy([&] {
    // The loop is timed by this thread's own CPU time, so on a loaded machine it takes longer by
    // the wall clock but does the same work.
    const double start = seconds(CLOCK_THREAD_CPUTIME_ID);
    volatile uint64_t x = 0;
    while (seconds(CLOCK_THREAD_CPUTIME_ID) - start < 0.3) x = x + 1;
  });
  // The thread has to be finished before the second reading, so that its 300 ms are all inside the
  // stretch.
  busy.join();
  const float percent = TovaLivePusherHardwareInfo::getCurrentCPU();
  const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
  const double wall = seconds(CLOCK_MONOTONIC) - wall0;
  ASSERT_GE(cpu, 0.3);
  // 0.3 s of CPU in 0.3 s of wall time is 100 percent, in 0.6 s it is 50.
  const double expected = 100 * cpu / wall;
  // Two ticks make 0.02 s of CPU, taken as a share of the wall time, plus 2 points for the gaps
  // between the clock readings. At 0.4 s that allows 5 + 2 = 7 points.
  EXPECT_NEAR(percent, expected, 100 * 0.02 / wall + 2) << cpu << " s of CPU in " << wall << " s";
  // 100 percent stands for one processor fully used, so the limit grows with their number.
  EXPECT_LT(percent, 100.0f * static_cast<float>(plat::ProcessorCount()) + 10.0f);
}

TEST(TovaLiveFileTools, DirectoriesAreCreated) {
  api_testing::TempHome home;
  EXPECT_EQ(TovaLiveFileTools::getDocumnetPath(), home.path() + "/Documents");
  const std::string root = home.path() + "/Documents/TovaLivePush";
  // The directory must not exist yet, which shows that the getter called next is what creates it.
  EXPECT_FALSE(plat::DirectoryExists(root));
  EXPECT_EQ(TovaLiveFileTools::getRootFilePath(), root);
  EXPECT_TRUE(plat::DirectoryExists(root));
  // A second call finds the directory in place and gives the same path.
  EXPECT_EQ(TovaLiveFileTools::getRootFilePath(), root);
  EXPECT_EQ(TovaLiveFileTools::getInfomationReportLogPath(), root + "/EventLog");
  EXPECT_TRUE(plat::DirectoryExists(root + "/EventLog"));
  EXPECT_EQ(TovaLiveFileTools::getWatermarkImageCachePath(), "");
  // The platform's caches directory is the foundation's caches root.
  EXPECT_EQ(plat::CachesDirectory(), RootCacheDirt());
}

TEST(TovaLiveGLDisplayView, LayerIsOpaqueRgba8WithoutRetainedBacking) {
  auto view = TovaLiveGLDisplayView::initWithVideoWidth(544);
  EXPECT_TRUE(view->layer().opaque);
  EXPECT_EQ(view->layer().drawableProperties.at(plat::kDrawablePropertyColorFormat), "RGBA8");
  EXPECT_EQ(view->layer().drawableProperties.at(plat::kDrawablePropertyRetainedBacking), "NO");
  // The frame given at creation sets the bounds; the trailing 544 is the video width, as above.
  auto framed = TovaLiveGLDisplayView::initWithFrame(plat::MakeRect(0, 0, 320, 240), 544);
  EXPECT_EQ(framed->bounds(), plat::MakeRect(0, 0, 320, 240));
  auto parent = plat::View::Create();
  parent->addSubview(framed);
  EXPECT_EQ(framed->superview(), parent);
}

// Pins the published strings, so a change to one of them has to be made here as well.
TEST(TovaSDKInfo, Constants) {
  EXPECT_EQ(TovaSDKInfo::version(), "1.6.0");
  EXPECT_EQ(TovaSDKInfo::buildId(), "27322518");
  EXPECT_EQ(TovaSDKInfo::commitId(), "qex:2d25eff|core:f7830c1");
  EXPECT_EQ(TovaSDKInfo::componentName(), "live_pusher");
  EXPECT_EQ(TovaSDKInfo::componentId(), "010100");
}

}  // namespace
