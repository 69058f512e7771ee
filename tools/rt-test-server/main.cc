// rt-test-server: the real-time test server as a program. Settings are
// flags; commands come on standard input, one per line. See README.md.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include "tools/rt-test-server/noti_body.h"
#include "tools/rt-test-server/server.h"

namespace {

// Turns flags into ServerOptions and a list of answer scripts, starts the server, and then serves
// signals and command lines from one poll loop on the main thread. Command lines change the
// running server through Command, which answers with an OK, ERR or statistics line. A signal or
// "quit" ends the loop; the server is then stopped before its final counters are printed. Output
// goes through Print, which is also the server's log callback, and g_out keeps its lines whole.
std::mutex g_out;

// Flushes after each line because stdout is usually block-buffered on a pipe, and a parent program
// waiting for RT_PORT would otherwise see nothing.
void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

const char kUsage[] =
    "usage: rt-test-server [options]\n"
    "  --port N               UDP port (0: a free one; default 0)\n"
    "  --bind ADDR            IPv4 address to listen on (default 127.0.0.1)\n"
    "  --record DIR           record each publish as DIR/rec-NNN.mkv\n"
    "  --annexb               also dump the video as DIR/rec-NNN.h264\n"
    "  --accept-pt LIST       media without signaling: 96=h264,97=aac:ASC-HEX,101=rtx:96\n"
    "  --rate-kbps R          uplink rate limit (0: none)\n"
    "  --queue-ms M           uplink queue bound (default 300)\n"
    "  --burst-bytes B        uplink bucket depth beyond one packet (default 0)\n"
    "  --delay-ms D           uplink delay\n"
    "  --jitter-ms J          uplink extra delay of 0..J ms per packet\n"
    "  --loss P               uplink loss probability (0..1)\n"
    "  --reorder P            probability that a packet is held back --reorder-ms (20)\n"
    "  --down-delay-ms D      feedback delay\n"
    "  --down-loss P          feedback loss probability\n"
    "  --seed S               seed of the shaping generators (default 1)\n"
    "  --script TYPE:RULES    answer script, e.g. pub:code=404 or pub:temp,delay=300\n"
    "  --pub-code C           PUB answer code (same as --script pub:code=C)\n"
    "  --sub-code C           SUB answer code\n"
    "  --cookie TEXT          PUB answers 601 with TEXT until a PUB carries it\n"
    "  --temp-response        PUB and SUB get a temporary response first\n"
    "  --hebt-code C          heartbeat answer code\n"
    "  --silent-after-ms MS   send nothing at all after MS\n"
    "  --twcc-interval-ms MS  transport-wide feedback period (default 50)\n"
    "  --twcc-id ID           transport-wide number's extension id without a grant (default 5)\n"
    "  --rr-interval-ms MS    receiver report period (default 500)\n"
    "  --repair-window-ms MS  how long a hole waits for repair (default 300)\n"
    "  --no-nack              send no NACK\n"
    "  --ack-blocks           acknowledgements carry SACK and NACK blocks\n"
    "  --request-timeout-ms MS  server request unanswered after MS (default 4000)\n"
    "  --stats-interval-ms MS RT_STATS period (default 1000)\n"
    "commands on standard input:\n"
    "  rate R | queue MS | delay D | jitter J | loss P | reorder P | down-delay D | down-loss P\n"
    "  pli | stop-stream URL | disc | ipswitch [NONCE] | noti TYPE [BODY-HEX]\n"
    "  script TYPE:RULES | silent-after MS | stats | quit\n";

// Accepts a string only if strtod consumes it to the end, so "12x" and "" fail. The limits are
// inclusive, and *out is left alone on failure. errno is cleared first because strtod sets it on a
// range error but does not reset it on success.
bool Number(const char* s, double lo, double hi, double* out) {
  char* end = nullptr;
  errno = 0;
  double v = strtod(s, &end);
  if (errno || end == s || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Splits at the first colon, so "pub:code=404" gives the name "pub" and the rules "code=404", and
// later colons stay in the rules. Appends one entry on success and nothing on failure, when the
// caller prints *error.
bool AddScript(std::vector<std::pair<rtts::Command, rtts::ScriptRule>>* scripts, const std::string& text,
               std::string* error) {
  size_t colon = text.find(':');
  rtts::Command c;
  if (colon == std::string::npos || !rtts::CommandFromName(text.substr(0, colon), &c)) {
    *error = "script '" + text + "': TYPE:RULES with TYPE con|pub|sub|pubu|subu|stop|hebt|mtud|nwrf|noti";
    return false;
  }
  rtts::ScriptRule rule;
  if (!rtts::ParseScriptRule(text.substr(colon + 1), &rule, error)) return false;
  scripts->push_back({c, rule});
  return true;
}

// The stats command and the shutdown path share this one line of key=value pairs, so a reader
// needs a single parser. The loss and queue figures are those of the uplink.
std::string StatsText(const rtts::ServerStats& s) {
  std::ostringstream o;
  o << "RT_SERVER datagrams=" << s.datagrams << " signaling=" << s.signaling << " rtp=" << s.rtp_in
    << " rtcp=" << s.rtcp_in << " malformed=" << s.malformed << " padding=" << s.padding
    << " dropped_loss=" << s.uplink.dropped_loss << " dropped_queue=" << s.uplink.dropped_queue
    << " max_queue_ms=" << s.uplink.max_queue_us / 1000 << " nack=" << s.nack_sent << " pli=" << s.pli_sent
    << " twcc=" << s.twcc_sent << " rr=" << s.rr_sent;
  return o.str();
}

// One command line; false on "quit".
bool Command(rtts::Server& server, const std::string& line) {
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd;
  // Takes the rest of the line rather than one word, so spaces inside an argument survive; the
  // spaces before it are cut off below.
  std::getline(in, arg);
  size_t first = arg.find_first_not_of(' ');
  arg = first == std::string::npos ? "" : arg.substr(first);
  if (cmd.empty()) return true;
  if (cmd == "quit" || cmd == "exit") return false;
  // Starts from the settings in force, so a command changes one field and sends the others back as
  // they were.
  rtts::LinkSettings up = server.shaping();
  double v = 0;
  // Checks the argument, stores it in v and then runs apply, whose lambda reads v by reference. On
  // a bad number apply is not called and the link stays as it is. The limits are printed by
  // to_string, so loss reports 0.000000..1.000000.
  auto shaping = [&](double lo, double hi, auto apply) {
    if (!Number(arg.c_str(), lo, hi, &v)) {
      Print("ERR " + cmd + ": number " + std::to_string(lo) + ".." + std::to_string(hi));
      return;
    }
    apply();
    Print("OK " + cmd + " " + arg);
  };
  if (cmd == "rate") {
    shaping(0, 1e7, [&] { up.rate_kbps = v; server.SetShaping(up); });
  } else if (cmd == "queue") {
    shaping(1, 60000, [&] { up.queue_ms = static_cast<int>(v); server.SetShaping(up); });
  } else if (cmd == "delay") {
    shaping(0, 60000, [&] { up.delay_ms = static_cast<int>(v); server.SetShaping(up); });
  } else if (cmd == "jitter") {
    shaping(0, 60000, [&] { up.jitter_ms = static_cast<int>(v); server.SetShaping(up); });
  } else if (cmd == "loss") {
    shaping(0, 1, [&] { up.loss = v; server.SetShaping(up); });
  } else if (cmd == "reorder") {
    shaping(0, 1, [&] { up.reorder = v; server.SetShaping(up); });
  } else if (cmd == "down-delay" || cmd == "down-loss") {
    static rtts::LinkSettings down;
    if (cmd == "down-delay") shaping(0, 60000, [&] { down.delay_ms = static_cast<int>(v); server.SetDownlink(down); });
    else shaping(0, 1, [&] { down.loss = v; server.SetDownlink(down); });
  } else if (cmd == "pli") {
    server.RequestPli();
    Print("OK pli");
  } else if (cmd == "stop-stream") {
    // Print returns nothing, so the comma expression supplies the true that keeps the command loop
    // going.
    if (arg.empty()) return Print("ERR stop-stream URL"), true;
    Print("OK stop-stream msg_id=" + std::to_string(server.SendStop(arg)));
  } else if (cmd == "disc") {
    Print("OK disc msg_id=" + std::to_string(server.SendDisc()));
  } else if (cmd == "ipswitch") {
    if (arg.size() > 4) return Print("ERR ipswitch: the nonce has 4 characters at most"), true;
    // The second argument tells whether a nonce was typed, so a bare "ipswitch" passes an empty
    // text and false.
    server.SendIpSwitch(arg, !arg.empty());
    Print("OK ipswitch " + arg);
  } else if (cmd == "noti") {
    std::istringstream a(arg);
    std::string type_text, hex;
    a >> type_text >> hex;
    double type = 0;
    rtts::Bytes body;
    // The type is limited to 0..255 because it is narrowed to one byte below; a fraction is cut
    // off there, so 4.7 becomes 4. Without a body, hex is the empty string.
    if (!Number(type_text.c_str(), 0, 255, &type) || !rtts::FromHex(hex, &body))
      return Print("ERR noti TYPE [BODY-HEX]"), true;
    Print("OK noti msg_id=" + std::to_string(server.SendNoti(static_cast<uint8_t>(type), body)));
  } else if (cmd == "script") {
    std::vector<std::pair<rtts::Command, rtts::ScriptRule>> scripts;
    std::string error;
    if (!AddScript(&scripts, arg, &error)) return Print("ERR " + error), true;
    // AddScript succeeded, so the list holds exactly one entry.
    server.Script(scripts[0].first, scripts[0].second);
    Print("OK script " + arg);
  } else if (cmd == "silent-after") {
    if (!Number(arg.c_str(), 0, 1e12, &v)) return Print("ERR silent-after MS"), true;
    server.SetSilentAfter(static_cast<int64_t>(v));
    Print("OK silent-after " + arg);
  } else if (cmd == "stats") {
    Print(StatsText(server.Stats()));
  } else {
    Print("ERR unknown command '" + cmd + "'");
  }
  return true;
}

}  // namespace

// Exits with 2 for a bad command line, 1 if the server does not start, and 0 after a normal run or
// --help.
int main(int argc, char** argv) {
  rtts::ServerOptions o;
  std::vector<std::pair<rtts::Command, rtts::ScriptRule>> scripts;
  // The shortcut flags gather in these two rules instead of adding a script each, so --pub-code
  // 404 --temp-response gives one PUB rule with both settings.
  rtts::ScriptRule pub_rule, sub_rule;
  bool pub_set = false, sub_set = false;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Reads the argument after the flag and steps i past it, so the loop does not take the number
    // for an option. Ends the program with the usage text if it is absent, malformed or out of
    // range.
    auto value = [&](double lo, double hi) -> double {
      double v = 0;
      if (i + 1 >= argc || !Number(argv[i + 1], lo, hi, &v)) {
        fprintf(stderr, "rt-test-server: %s needs a number %g..%g\n%s", a.c_str(), lo, hi, kUsage);
        exit(2);
      }
      ++i;
      return v;
    };
    auto text = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "rt-test-server: %s needs a value\n%s", a.c_str(), kUsage);
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--port") o.port = static_cast<int>(value(0, 65535));
    else if (a == "--bind") o.bind = text();
    else if (a == "--record") o.record_dir = text();
    else if (a == "--annexb") o.annexb_dump = true;
    else if (a == "--accept-pt") {
      if (!rtts::ParseAcceptPts(text(), &o.accept, &error)) {
        fprintf(stderr, "rt-test-server: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--rate-kbps") o.uplink.rate_kbps = value(0, 1e7);
    else if (a == "--queue-ms") o.uplink.queue_ms = static_cast<int>(value(1, 60000));
    else if (a == "--burst-bytes") o.uplink.burst_bytes = static_cast<int>(value(0, 1e8));
    else if (a == "--delay-ms") o.uplink.delay_ms = static_cast<int>(value(0, 60000));
    else if (a == "--jitter-ms") o.uplink.jitter_ms = static_cast<int>(value(0, 60000));
    else if (a == "--loss") o.uplink.loss = value(0, 1);
    else if (a == "--reorder") o.uplink.reorder = value(0, 1);
    else if (a == "--reorder-ms") o.uplink.reorder_ms = static_cast<int>(value(0, 60000));
    else if (a == "--down-delay-ms") o.downlink.delay_ms = static_cast<int>(value(0, 60000));
    else if (a == "--down-loss") o.downlink.loss = value(0, 1);
    else if (a == "--seed") o.seed = static_cast<uint64_t>(value(0, 1.8e19));
    else if (a == "--script") {
      if (!AddScript(&scripts, text(), &error)) {
        fprintf(stderr, "rt-test-server: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--pub-code") {
      pub_rule.code = static_cast<int>(value(0, 65535));
      pub_set = true;
    } else if (a == "--sub-code") {
      sub_rule.code = static_cast<int>(value(0, 65535));
      sub_set = true;
    } else if (a == "--cookie") {
      pub_rule.cookie = text();
      pub_set = true;
    } else if (a == "--temp-response") {
      pub_rule.temp_response = sub_rule.temp_response = true;
      pub_set = sub_set = true;
    } else if (a == "--hebt-code") {
      // Added at once, in command-line order with the --script entries, unlike the gathered PUB
      // and SUB rules.
      rtts::ScriptRule r;
      r.code = static_cast<int>(value(0, 65535));
      scripts.push_back({rtts::Command::kHebt, r});
    } else if (a == "--silent-after-ms") o.silent_after_ms = static_cast<int64_t>(value(0, 1e12));
    else if (a == "--twcc-interval-ms") o.twcc_interval_ms = static_cast<int>(value(1, 10000));
    else if (a == "--twcc-id") o.twcc_id = static_cast<uint8_t>(value(1, 14));
    else if (a == "--rr-interval-ms") o.rr_interval_ms = static_cast<int>(value(1, 60000));
    else if (a == "--repair-window-ms") o.repair_window_ms = static_cast<int>(value(0, 60000));
    else if (a == "--no-nack") o.nack = false;
    else if (a == "--ack-blocks") o.ack_blocks = true;
    else if (a == "--request-timeout-ms") o.request_timeout_ms = static_cast<int>(value(1, 600000));
    else if (a == "--stats-interval-ms") o.stats_interval_ms = static_cast<int>(value(10, 600000));
    else {
      fprintf(stderr, "rt-test-server: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // Inserting at the front registers the shortcut rules before those from --script and
  // --hebt-code. SUB goes in second and so ends up ahead of PUB.
  if (pub_set) scripts.insert(scripts.begin(), {rtts::Command::kPub, pub_rule});
  if (sub_set) scripts.insert(scripts.begin(), {rtts::Command::kSub, sub_rule});
  // Must be set before the server is constructed from o.
  o.log = Print;

  // Signals are taken by a signalfd on this thread, so every thread blocks them.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  // Has to come before the server starts threads, because a thread inherits the mask of its
  // creator. A thread without it could take SIGTERM with the default action, which ends the
  // process before the recording is closed and the statistics are printed.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  // Without this, writing to a pipe whose reader has gone would kill the process; now the write
  // just fails.
  signal(SIGPIPE, SIG_IGN);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

  rtts::Server server(o);
  // The scripts are in place before Start, so the first request already meets them.
  for (auto& [c, r] : scripts) server.Script(c, r);
  if (!server.Start(&error)) {
    fprintf(stderr, "rt-test-server: %s\n", error.c_str());
    return 1;
  }
  // Asked from the server rather than from o, because with port 0 the number is known only after
  // Start.
  Print("RT_PORT=" + std::to_string(server.port()));
  Print("RT_PID=" + std::to_string(getpid()));
  Print("RT_RECORD=" + o.record_dir);

  std::string buffered;
  bool stdin_open = true;
  bool running = true;
  while (running) {
    // poll skips an entry with a negative descriptor. Leaving a closed stdin in the set would make
    // poll return at once each time and the loop would spin.
    pollfd fds[2] = {{sfd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Whichever of the three signals arrives, the loop ends. Commands read in the same round are
    // not run, since the loop over lines also tests running.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) running = false;
    }
    // A closed pipe may report POLLHUP without POLLIN, so both lead to the read, which then
    // returns 0 and marks the end of input.
    if (stdin_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      char buf[4096];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        stdin_open = false;  // keep serving until a signal
        continue;
      }
      buffered.append(buf, static_cast<size_t>(n));
      size_t nl;
      // One read may bring several commands or part of one. "rate 500\nque" runs the first and
      // keeps "que" until the rest arrives.
      while (running && (nl = buffered.find('\n')) != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        // Lets input with CRLF line ends work too; the carriage return would otherwise become part
        // of the argument.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        running = Command(server, line);
      }
      // What is left here has no newline, so this bounds the memory that an endless line can take.
      if (buffered.size() > 65536) buffered.clear();
    }
  }
  server.Stop();
  // Read after Stop, so the counters and any recording error include what happened during
  // shutdown.
  rtts::ServerStats s = server.Stats();
  if (!s.recording_error.empty()) Print("RT_RECORD_ERROR=" + s.recording_error);
  Print(StatsText(s));
  // Comes last, so a reader that sees it has the complete output.
  Print("RT_DONE");
  if (sfd >= 0) close(sfd);
  return 0;
}
