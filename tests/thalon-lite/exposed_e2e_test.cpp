// thalon-lite served beyond one machine: mutual TLS, the listening rules, bounds on what a
// peer may hold, output that a peer cannot forge, and the operator's commands for it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>

#include "e2e_support.hpp"

namespace thalonlite::e2e {
namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The peak resident memory of a process in KiB, as the kernel counts it.
int64_t PeakRssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is six characters long, so substr(6) leaves the padding, the number and the unit.
    // stoll skips the leading blanks and stops at the unit: "VmHWM:   12345 kB" gives 12345.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// A TCP connection to 127.0.0.1:`port` from the loopback address `from`; -1 on failure.
int ConnectFrom(const std::string& from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{}, remote{};
  // The local port stays 0 from the zero initialisation, so the kernel picks a free one.
  local.sin_family = remote.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  remote.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed the connection: reading what it sent (a refusal, perhaps) ends
// at the end of the stream, or the connection broke.
bool ClosedByPeer(int fd) {
  char buf[4096];
  for (;;) {
    // MSG_DONTWAIT keeps the check from blocking: a connection that is open but silent gives
    // EAGAIN and counts as not closed.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    // Calling this again on a closed connection gives the same answer, which callers that poll
    // rely on: after the end of the stream recv keeps returning 0, and after a reset it returns 0
    // once the error has been reported.
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Sends `head` on a fresh connection and returns the first line of the reply.
std::string StatusLineFor(int port, const std::string& head) {
  const int fd = ConnectFrom("127.0.0.1", port);
  // This text can never equal a status line, so a failed connection shows up plainly in the
  // caller's comparison.
  if (fd < 0) return "no connection";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[512];
  pollfd p{fd, POLLIN, 0};
  // Stops at the first complete line, at the end of the stream, or after ten seconds without data.
  // The limit applies to each wait, not to the whole reply.
  while (reply.find("\r\n") == std::string::npos && ::poll(&p, 1, 10'000) == 1) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Without a line end, find gives npos and substr returns whatever arrived, possibly nothing.
  return reply.substr(0, reply.find("\r\n"));
}

// A private CA and the certificates a test needs, made with the openssl program.
class Pki {
 public:
  explicit Pki(std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    ok_ = Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-days", "1", "-subj", "/CN=e2e test CA", "-keyout", dir_ + "/ca.key",
               "-out", ca()}) &&
          Issue("server", {"-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  }
  bool ok() const { return ok_; }
  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string Cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

  // A certificate `name` signed by the CA, with `extra` arguments (subject, extensions).
  bool Issue(const std::string& name, std::vector<std::string> extra) {
    // With -CA, req writes a finished certificate signed by that CA instead of a signing request,
    // so one command makes both the key and the certificate. -nodes leaves the key unencrypted;
    // otherwise openssl would ask for a passphrase.
    std::vector<std::string> args = {"req",
                                     "-CA",
                                     ca(),
                                     "-CAkey",
                                     dir_ + "/ca.key",
                                     "-newkey",
                                     "ec",
                                     "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1",
                                     "-nodes",
                                     "-days",
                                     "1",
                                     "-keyout",
                                     Key(name),
                                     "-out",
                                     Cert(name)};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

 private:
  bool Run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    RunResult r = RunProgram(args, CleanEnvironment(), dir_);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function returning bool. Callers learn of the failure from the result.
    EXPECT_EQ(r.status, 0) << r.output;
    return r.status == 0;
  }
  std::string dir_;
  bool ok_ = false;
};

TEST_F(ThalonLiteE2E, MutualTlsLetsInOnlyTheCertificateThatNamesTheHost) {
  Pki pki(root_ / "pki");
  ASSERT_TRUE(pki.ok());
  StartServer({"--cert", pki.Cert("server"), "--key", pki.Key("server"), "--client-ca", pki.ca()});
  Enroll();
  // host_ is part of the certificate, so this can only be issued after Enroll has set it.
  ASSERT_TRUE(pki.Issue(
      "own", {"-subj", "/CN=e2e agent", "-addext", "subjectAltName=URI:urn:uuid:" + host_}));
  // Signed by the same CA, so only the name in it can make the server turn it down.
  ASSERT_TRUE(pki.Issue("other", {"-subj", "/CN=0b0e0d3c-1111-4222-8333-444455556666"}));
  // The agent trusts the private CA alone: no --insecureSkipVerify anywhere.
  const std::string trust = "KESTOR_TLS_CA=" + pki.ca();

  // Without a client certificate the handshake fails: no endpoint answers, the agent stops.
  StartAgent({}, {trust});
  EXPECT_EQ(agent_->WaitExit(seconds(20)), 1);
  EXPECT_NE(AgentLogs().find("could not find a working endpoint for a thalon"), std::string::npos);
  EXPECT_NE(ServerLogs().find("connection from 127.0.0.1 closed: TLS handshake failed"),
            std::string::npos);

  // Another host's certificate passes the handshake, but no call of this host's is taken.
  StartAgent({},
             {trust, "KESTOR_TLS_CERT=" + pki.Cert("other"), "KESTOR_TLS_KEY=" + pki.Key("other")});
  // The agent is not expected to exit in this case, so the test waits for the server's log line
  // instead.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ServerLogs().find("client certificate does not name host " + host_) !=
               std::string::npos;
      },
      seconds(20)));
  json hosts = AdminJson({"hosts"});
  ASSERT_EQ(hosts.size(), 1u);
  // Both fields still being null shows that neither a device report nor a ping was recorded under
  // this host, although the TLS connection itself was accepted.
  EXPECT_TRUE(hosts[0]["device_updated"].is_null()) << hosts.dump();
  EXPECT_TRUE(hosts[0]["last_ping"].is_null()) << hosts.dump();
  agent_->Stop(SIGKILL);

  // Its own certificate: pings and a job.
  StartAgent({}, {trust, "KESTOR_TLS_CERT=" + pki.Cert("own"), "KESTOR_TLS_KEY=" + pki.Key("own")});
  const int64_t id = AddJob({"--package", "demo", "--function", "hello"});
  // A finished job needs two accepted calls, one that hands the job out and one that brings its
  // result back, so this covers more than the handshake.
  json job = WaitForJob(id, "done");
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  EXPECT_EQ(job["success"], true);
  EXPECT_FALSE(AdminJson({"hosts"})[0]["last_ping"].is_null());
}

TEST_F(ThalonLiteE2E, AnAgentWithHalfItsTlsSettingsDoesNotStart) {
  StartServer();
  Enroll();
  // The named file does not exist, yet the expected message is about the missing partner setting.
  // The test thus also pins that the pair is checked before the file matters.
  StartAgent({}, {"KESTOR_TLS_CERT=" + (root_ / "missing.pem")});
  EXPECT_EQ(agent_->WaitExit(seconds(20)), 1);
  EXPECT_NE(AgentLogs().find("KESTOR_TLS_CERT and KESTOR_TLS_KEY must be set together"),
            std::string::npos)
      << AgentLogs();
}

TEST_F(ThalonLiteE2E, SlowConnectionsNeitherStopPingsNorStayPastTheirDeadline) {
  StartServer({"--request-timeout", "4"});
  Enroll();
  // Three peers open 20 connections each and send half a request head.
  std::vector<int> slow;
  // The connection limit counts per peer address, so three addresses are needed to hold many
  // connections at once: 3 x 20 = 60 opened, 3 x 16 = 48 held, 3 x 4 = 12 turned away.
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 20; ++i) {
      // The 33 bytes sent below end after the Host line without the blank line that closes a
      // request head, so the server is left waiting for more.
      const int fd = ConnectFrom(from, port_);
      ASSERT_GE(fd, 0);
      ::send(fd, "PUT /api/ping HTTP/1.1\r\nHost: x\r\n", 33, MSG_NOSIGNAL);
      slow.push_back(fd);
    }
  }
  // Counts afresh on each call, over the whole list, so connections already seen as closed are
  // counted again and the total does not shrink.
  auto closed = [&] {
    return std::count_if(slow.begin(), slow.end(), [](int fd) { return ClosedByPeer(fd); });
  };
  // Past 16 connections a peer is turned away at once.
  EXPECT_TRUE(WaitUntil([&] { return closed() == 12; }, seconds(3))) << closed();

  // Meanwhile another host's ping is answered, while the 48 are still held.
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(3, 0);
  auto ping = client.Put("/api/ping", {{"Authorization", MakeToken(host_, NowSeconds())}}, "",
                         "application/json");
  ASSERT_TRUE(ping) << httplib::to_string(ping.error());
  EXPECT_EQ(ping->status, 200);
  // Still 12 means that the answer did not come only after the slow connections had timed out and
  // made room.
  EXPECT_EQ(closed(), 12);

  // A byte now and then does not keep a connection: each ends at its head's deadline.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // One byte every half second would keep resetting an idle timer, so the connections can
        // only end if the 4 seconds run from the start of the head. MSG_NOSIGNAL is needed because
        // writing to a connection the server has closed would otherwise raise SIGPIPE and kill the
        // test.
        for (int fd : slow) ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Expects all 60, the 12 turned away at the start included.
        return closed() == static_cast<ptrdiff_t>(slow.size());
      },
      seconds(10), std::chrono::milliseconds(500)))
      << closed();
  for (int fd : slow) ::close(fd);
}

TEST_F(ThalonLiteE2E, AHugeRequestCostsMemoryInProportionToItsBytesNotItsElements) {
  StartServer();
  Enroll();
  std::string body = "{\"x\":[1";
  while (body.size() < (size_t{16} << 20) - 16) body += ",1";
  body += "]}";
  // The kernel's peak never goes down, so a short spike during the requests is still visible
  // afterwards. The baseline is read once the server is up, to leave its start-up cost out.
  const int64_t before = PeakRssKiB(server_->pid());
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30, 0);
  client.set_write_timeout(30, 0);
  // The host's own ping: read, counted, refused before any tree is built.
  auto own = client.Put("/api/ping", {{"Authorization", MakeToken(host_, NowSeconds())}}, body,
                        "application/json");
  ASSERT_TRUE(own) << httplib::to_string(own.error());
  // 400 and not 401: the token is accepted, and it is the element count that stops the request.
  EXPECT_EQ(own->status, 400);
  EXPECT_EQ(own->body, "cannot read ping request: JSON has too many elements");
  // A stranger's: refused from the head alone, before a byte of the body was sent.
  EXPECT_EQ(StatusLineFor(port_, fmt::format("PUT /api/ping HTTP/1.1\r\nHost: x\r\n"
                                             "Authorization: {}\r\nContent-Length: {}\r\n\r\n",
                                             MakeToken("nobody", NowSeconds()), body.size())),
            "HTTP/1.1 401 Unauthorized");
  // Read after both requests, so the growth covers the two together. The limit of 64 * 1024 KiB is
  // 64 MiB, about four times the body.
  const int64_t after = PeakRssKiB(server_->pid());
  // The body's 16 MiB is held whole, a few times over at most; its tree would cost 325 MB.
  EXPECT_LT(after - before, 64 * 1024) << before << " KiB before, " << after << " KiB after";
}

TEST_F(ThalonLiteE2E, APeersTextCannotForgeALogLineOrReachTheTerminal) {
  StartServer();
  Enroll();
  // Looks like a genuine log line, so it would pass for one if the newline in front of it reached
  // the log unescaped.
  const std::string forged = "2030-01-01T00:00:00Z host 0000 enrolled";
  httplib::Client client("127.0.0.1", port_);
  // The host name inside the token carries the attack text: a newline to start a new log line, and
  // an escape sequence that clears the terminal.
  auto refused = client.Put(
      "/api/ping", {{"Authorization", MakeToken("x\n" + forged + "\x1b[2J", NowSeconds())}}, "",
      "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  const std::string event =
      R"([{"type":"t\u001b[31m","source":"src\u001b]0;title\u0007","created":1,)"
      R"("reference":"r\nforged","info":{"m":"\u009b2J"}}])";
  auto posted = client.Post("/api/event", {{"Authorization", MakeToken(host_, NowSeconds())}},
                            event, "application/json");
  ASSERT_TRUE(posted);
  // Such text is accepted, not refused; the checks below are about how it is shown.
  EXPECT_EQ(posted->status, 200) << posted->body;

  const std::string log = ServerLogs();
  // The forged text may appear in the log, but not at the start of a line.
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  // The doubled backslashes stand for a literal backslash in the log: the newline is written as
  // the two characters \n, the escape byte as \x1b.
  EXPECT_NE(log.find("unknown host x\\n" + forged + "\\x1b[2J"), std::string::npos) << log;
  RunResult table = Admin({"events"});
  EXPECT_EQ(table.status, 0);
  // "\xc2\x9b" is U+009B in UTF-8. The last entry has a real line break, which would split a table
  // row in two.
  for (const char* raw : {"\x1b", "\x07", "\xc2\x9b", "r\nforged"}) {
    EXPECT_EQ(table.output.find(raw), std::string::npos) << table.output;
  }
  EXPECT_NE(table.output.find("src\\x1b]0;title\\x07"), std::string::npos) << table.output;
  EXPECT_NE(table.output.find("r\\nforged"), std::string::npos) << table.output;
  EXPECT_NE(table.output.find("\\u009b2J"), std::string::npos) << table.output;
  RunResult listed = Admin({"events", "--json"});
  EXPECT_EQ(listed.status, 0);
  for (const char* raw : {"\x1b", "\x07", "\xc2\x9b"}) {
    EXPECT_EQ(listed.output.find(raw), std::string::npos) << listed.output;
  }
  // Parsing gives back the original bytes, so the escaping belongs to the output and the event
  // itself is kept unchanged.
  EXPECT_EQ(json::parse(listed.output)[0]["source"], "src\x1b]0;title\x07");
}

TEST_F(ThalonLiteE2E, BeyondLoopbackTheServerWantsTlsOrConsentAndEnrolmentAnAddress) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"-a", "0.0.0.0"}, 2, "refusing plain HTTP on 0.0.0.0, which other machines can reach"},
      {{"-a", "192.0.2.1"}, 2, "refusing plain HTTP on 192.0.2.1"},
      {{"--client-ca", "/etc/hostname"}, 2, "--client-ca needs HTTPS"},
      {{"-a", "192.0.2.1", "--insecure-http"}, 1, "cannot listen on 192.0.2.1:"},
      {{"-a", "no-such-name.invalid", "--insecure-http"}, 1, "cannot listen on no-such-name"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BuildDir() + "/thalon-lite", "-d", data_, "serve", "-p", "0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv, CleanEnvironment(), root_.path());
    EXPECT_EQ(r.status, c.status) << fmt::format("{}", fmt::join(c.args, " ")) << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }

  StartServer();
  // Has a data directory of its own, so the port is the only thing the two servers compete for.
  RunResult taken = RunProgram(
      {BuildDir() + "/thalon-lite", "-d", root_ / "other", "serve", "-p", std::to_string(port_)},
      CleanEnvironment(), root_.path());
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.output.find(
                fmt::format("cannot listen on 127.0.0.1:{}: address already in use", port_)),
            std::string::npos)
      << taken.output;
  server_->Stop(SIGTERM);

  StartServer({"-a", "0.0.0.0", "--insecure-http"});
  RunResult bare = Admin({"enroll", "--out", home_});
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.output.find(
                fmt::format("the server listens on every address (http://0.0.0.0:{})", port_)),
            std::string::npos)
      << bare.output;
  // The refusal must come before anything is written: no identity file here, and no host in the
  // store below.
  EXPECT_FALSE(fs::exists(home_ + "/identity.json"));
  EXPECT_EQ(AdminJson({"hosts"}).size(), 0u);
  const std::string uri = fmt::format("http://127.0.0.1:{}", port_);
  RunResult named = Admin({"enroll", "--uri", uri, "--out", home_});
  EXPECT_EQ(named.status, 0) << named.output;
  EXPECT_EQ(json::parse(ReadText(home_ + "/identity.json"))["thalon_uri"], uri);
  RunResult again = Admin({"enroll", "--uri", uri, "--out", home_, "--force"});
  EXPECT_EQ(again.status, 0) << again.output;
  // Enrolling again with --force replaces the identity in the directory but adds a host, so the
  // first one is still listed and the count is 2.
  EXPECT_EQ(AdminJson({"hosts"}).size(), 2u);
}

TEST_F(ThalonLiteE2E, ARemovedHostIsForgottenAndItsTokenRefused) {
  StartServer();
  Enroll();
  httplib::Client client("127.0.0.1", port_);
  auto ping = [&] {
    auto r = client.Put("/api/ping", {{"Authorization", MakeToken(host_, NowSeconds())}}, "",
                        "application/json");
    // A call without any reply gives -1, which matches neither 200 nor 401, so a transport failure
    // cannot pass for an answer.
    return r ? r->status : -1;
  };
  ASSERT_EQ(ping(), 200);
  // Queued after the ping, so the job has not been handed out when its host is removed.
  ASSERT_EQ(AddJob({"--package", "demo", "--function", "hello"}) > 0, true);
  RunResult removed = Admin({"host", "remove", host_});
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(removed.output, "host " + host_ + " removed\n");
  // The token is made afresh in the same way as before, so the removal is the only difference.
  EXPECT_EQ(ping(), 401);
  EXPECT_EQ(AdminJson({"hosts"}).size(), 0u);
  // The waiting job goes along with its host.
  EXPECT_EQ(AdminJson({"jobs"}).size(), 0u);
}

// The words a help text lists: subcommand names under "Subcommands:", or every option
// ("-a", "--address") under "Options:".
std::vector<std::string> HelpWords(const std::string& help, bool subcommands) {
  std::vector<std::string> out;
  std::istringstream in(help);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == (subcommands ? "Subcommands:" : "Options:")) {
      inside = true;
      continue;
    }
    // An entry starts after exactly two spaces. Deeper lines continue a description and blank
    // lines are too short, so both are skipped, as is everything before the heading.
    if (!inside || line.size() < 3 || line.rfind("  ", 0) != 0 || line[2] == ' ') continue;
    // Takes the text up to the next blank, so "  -a,--address TEXT" gives "-a,--address", which is
    // then split at the comma. Without a blank the length becomes huge and substr stops at the end
    // of the line.
    std::string first = line.substr(2, line.find(' ', 2) - 2);
    std::istringstream names(first);
    for (std::string name; std::getline(names, name, ',');) out.push_back(name);
  }
  return out;
}

// What the bash completion offers after `words` (the last one being completed).
std::string Offered(const std::vector<std::string>& words) {
  // Bash hands a completion function its input in COMP_WORDS and COMP_CWORD and reads the answer
  // from COMPREPLY; the script sets and prints these by hand, so no interactive shell is needed.
  std::string script = fmt::format(
      "source {}/tools/thalon-lite/dist/thalon-lite.bash\nCOMP_WORDS=(thalon-lite", SourceDir());
  // The quotes keep an empty last word, which stands for a word not yet begun.
  for (const auto& w : words) script += " '" + w + "'";
  // Word 0 is the program name, so words.size() is the index of the last word: {"host", ""} gives
  // 2. The blanks around the echoed list let callers search for " word " and match whole words,
  // the first and last included.
  script +=
      fmt::format(")\nCOMP_CWORD={}\n_thalon_lite\necho \" ${{COMPREPLY[*]}} \"\n", words.size());
  return RunProgram({"/bin/bash", "-c", script}, CleanEnvironment(), "/").output;
}

TEST(ThalonLiteCompletion, OffersEveryCommandAndEveryOptionOfServe) {
  const std::string program = BuildDir() + "/thalon-lite";
  RunResult root = RunProgram({program, "--help"}, CleanEnvironment(), "/");
  const std::vector<std::string> commands = HelpWords(root.output, true);
  // Without a minimum, a change in the help format could leave the list empty and the loop below
  // would pass without checking anything.
  ASSERT_GE(commands.size(), 10u) << root.output;
  const std::string offered = Offered({""});
  for (const auto& c : commands) EXPECT_NE(offered.find(" " + c + " "), std::string::npos) << c;

  RunResult serve = RunProgram({program, "serve", "--help"}, CleanEnvironment(), "/");
  const std::vector<std::string> options = HelpWords(serve.output, false);
  ASSERT_GE(options.size(), 10u) << serve.output;
  // The global option and its value stand before the subcommand, so the completion must step over
  // both to find serve.
  const std::string serve_offered = Offered({"-d", "/tmp", "serve", "-"});
  for (const auto& o : options) {
    EXPECT_NE(serve_offered.find(" " + o + " "), std::string::npos) << o << serve_offered;
  }
  EXPECT_NE(Offered({"host", ""}).find(" remove "), std::string::npos);
}

}  // namespace
}  // namespace thalonlite::e2e
