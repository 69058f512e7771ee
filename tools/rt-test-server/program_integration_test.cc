// The rt-test-server program as a user runs it, and tools/rt-netns.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "publish/testing/rtmp_server_helper.h"
#include "testing/recording_check.h"
#include "tools/rt-test-server/testing/rt_server_process.h"
#include "tools/rt-test-server/testing/test_peers.h"

namespace rtts {
namespace {

using avcore::testing::RunCommand;
using avcore::testing::SourceDir;
using avcore::testing::TempDir;
using std::chrono::milliseconds;

TEST(ProgramIntegrationTest, PushedStreamIsRecordedAndQuitFinalisesIt) {
  std::string missing = testing::MissingPeers();
  // A missing peer program fails the test here and does not skip it, with the names in the
  // message.
  ASSERT_TRUE(missing.empty()) << missing;
  TempDir dir("lumen_rtts_prog_");
  std::string error;
  std::string video = testing::MakeH264Fixture(dir.path(), 2, 320, 240, 25, 25, &error);
  ASSERT_FALSE(video.empty()) << error;
  // The plain RTP sent below comes without a PUB, so the server has to be told that 96, the
  // payload type ffmpeg gives the stream, is H.264.
  testing::RtServerProcess server(RT_TEST_SERVER_BIN,
                                  {"--record", dir.path() + "/rec", "--accept-pt", "96=h264"});
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_EQ(server.record_dir(), dir.path() + "/rec");
  int st = 0;
  // -re sends at the pace of the file's time stamps and not all at once. The order of the
  // redirections matters: stderr goes to the captured pipe first, and only then is stdout, where
  // ffmpeg prints an SDP, thrown away.
  std::string out = RunCommand("ffmpeg -nostdin -v error -re -i '" + video + "' -an -c:v copy -f rtp rtp://127.0.0.1:" +
                                   std::to_string(server.port()) + " 2>&1 >/dev/null",
                               &st);
  ASSERT_EQ(st, 0) << out;
  EXPECT_FALSE(server.WaitForLine("RT_STATS ", milliseconds(3000)).empty());
  EXPECT_EQ(server.Stop(), 0);
  // The program has ended by now, so the line must already be there and no waiting is allowed. The
  // 8 characters cut off below are the length of RT_FILE= itself.
  std::string file = server.WaitForLine("RT_FILE=", milliseconds(0));
  ASSERT_FALSE(file.empty());
  file = file.substr(8);
  EXPECT_EQ(file, dir.path() + "/rec/rec-001.mkv");
  auto v = testing::ProbeStream(file, "v");
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["width"], "320");
  // The same number of frames as in the source shows that none was lost on the way into the file.
  EXPECT_EQ(v["nb_read_frames"], testing::ProbeStream(video, "v")["nb_read_frames"]);
  EXPECT_EQ(avcore::testing::CheckDecoding(avcore::testing::ProbeRecording(file)), "");
}

TEST(ProgramIntegrationTest, CommandsAndBadOptions) {
  testing::RtServerProcess server(RT_TEST_SERVER_BIN, {"--rate-kbps", "2000", "--script", "pub:code=404"});
  ASSERT_TRUE(server.ok()) << server.error();
  struct Case {
    const char* command;
    const char* reply;
  } cases[] = {
      {"rate 1000", "OK rate 1000"},   {"loss 0.02", "OK loss 0.02"},     {"loss 2", "ERR loss"},
      {"delay 50", "OK delay 50"},     {"pli", "OK pli"},                 {"ipswitch N0NC", "OK ipswitch N0NC"},
      {"disc", "OK disc msg_id="},     {"stop-stream live/x", "OK stop-stream msg_id="},
      {"script hebt:code=500", "OK script"}, {"script bad:code=1", "ERR script"},
      {"noti 4 01000161", "OK noti msg_id="}, {"frobnicate", "ERR unknown command"},
      {"stats", "RT_SERVER "},
  };
  for (const Case& c : cases) {
    // Counted before the command is sent, so that a line printed earlier cannot pass for the
    // reply. The cases share one process and run in order.
    size_t before = server.Lines().size();
    ASSERT_TRUE(server.Command(c.command));
    // The reply is the next line the program prints, stats lines aside.
    std::string reply = server.WaitForLineWhere(
        [](const std::string& l) { return l.rfind("RT_STATS", 0) != 0; }, milliseconds(5000), before);
    // rfind from position 0 is a prefix test, which lets replies end in a msg_id that is not known
    // beforehand.
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.command << " -> " << reply;
  }
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_FALSE(server.WaitForLine("RT_DONE", milliseconds(0)).empty());

  int st = 0;
  // These runs end by themselves: a bad option or value gives exit status 2 before any serving,
  // and RunCommand returns only once the program has exited.
  std::string out = RunCommand(std::string(RT_TEST_SERVER_BIN) + " --nope 2>&1", &st);
  EXPECT_EQ(st, 2);
  EXPECT_NE(out.find("unknown option --nope"), std::string::npos);
  out = RunCommand(std::string(RT_TEST_SERVER_BIN) + " --accept-pt 96=vp8 2>&1", &st);
  EXPECT_EQ(st, 2);
  out = RunCommand(std::string(RT_TEST_SERVER_BIN) + " --loss 1.5 2>&1", &st);
  EXPECT_EQ(st, 2);
}

// One entry for each distinct line that is not empty; as a set, two listings compare whatever
// their order.
std::set<std::string> Entries(const std::string& command) {
  std::set<std::string> s;
  std::istringstream in(RunCommand(command));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) s.insert(line);
  return s;
}

TEST(NetnsIntegrationTest, UpThenDownLeavesTheHostAsItWas) {
  const std::string script = SourceDir() + "/tools/rt-netns";
  // The process id keeps runs side by side apart. It is cut to five digits, 1234567 giving
  // rtts34567, so the name has at most nine characters.
  const std::string name = "rtts" + std::to_string(getpid() % 100000);
  const char* list_ns = "PATH=$PATH:/usr/sbin:/sbin ip netns list 2>/dev/null | cut -d' ' -f1";
  // ip -o link prints lines such as "5: veth0@if4: ...". The first cut takes the field after the
  // number and the second drops the peer after the @. The PATH is extended because ip often lives
  // in an sbin directory.
  const char* list_links = "PATH=$PATH:/usr/sbin:/sbin ip -o link 2>/dev/null | cut -d: -f2 | cut -d@ -f1";
  std::set<std::string> ns_before = Entries(list_ns), links_before = Entries(list_links);
  int st = 0;
  std::string out = RunCommand(script + " up " + name + " --rate-kbps 1000 --delay-ms 20 --loss 0.01 2>&1", &st);
  // The script's status 77 means that it cannot run here, so it has to be looked at before the
  // assertion that takes any other status but 0 as a failure.
  if (st == 77) GTEST_SKIP() << out;
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("RT_NETNS_CLIENT=" + name + "-c"), std::string::npos) << out;
  EXPECT_NE(out.find("RT_NETNS_SHAPING="), std::string::npos) << out;
  // Delay and loss come from netem or, without it, are handed to the server.
  EXPECT_TRUE(out.find("netem(") != std::string::npos || out.find("--delay-ms 20 --loss 0.01") != std::string::npos)
      << out;
  std::set<std::string> ns_up = Entries(list_ns);
  EXPECT_TRUE(ns_up.count(name + "-c") && ns_up.count(name + "-s"));
  for (const std::string& l : Entries(list_links))  // the pair lives in the namespaces only
    EXPECT_EQ(l.find(name), std::string::npos) << l;
  out = RunCommand(script + " down " + name + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  // Others may make namespaces meanwhile: nothing of ours is left, nothing
  // that was there went.
  std::set<std::string> ns_after = Entries(list_ns), links_after = Entries(list_links);
  for (const std::string& n : ns_after) EXPECT_EQ(n.find(name), std::string::npos) << n;
  for (const std::string& n : ns_before) EXPECT_TRUE(ns_after.count(n)) << n;
  for (const std::string& l : links_before) EXPECT_TRUE(links_after.count(l)) << l;
  for (const std::string& l : links_after) EXPECT_EQ(l.find(name), std::string::npos) << l;
}

}  // namespace
}  // namespace rtts
