// The built agent against the built thalon-lite, each a real process, with the demo package
// tool first on the agent's search path. Every process a test starts is ended by it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "testing/temp_dir.hpp"

namespace thalonlite::e2e {
namespace {

TEST_F(ThalonLiteE2E, MainCycleRunsASignedJobAndRecordsItsResult) {
  StartAll();
  const int64_t id =
      AddJob({"--package", "demo", "--function", "hello", "--var", "GREETING=howdy"});
  // WaitForJob returns the job as last seen even when the time runs out, so the check of the state
  // below is what catches a timeout, and it prints the job.
  json job = WaitForJob(id, "done");
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  EXPECT_EQ(job["success"], true);
  EXPECT_EQ(job["log"].get<std::string>().rfind("howdy from ", 0), 0u) << job.dump();
  // The agent goes on pinging while the job runs; those pings must not fetch it a second time.
  EXPECT_EQ(job["send_count"], 1);

  RunResult table = Admin({"jobs", host_});
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.output.find("done"), std::string::npos) << table.output;
  EXPECT_NE(table.output.find("howdy from"), std::string::npos) << table.output;

  // The device report and the pings are on record.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  json hosts = AdminJson({"hosts"});
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["uuid"], host_);
  // The name comes from the agent's device report, so it must equal what the system tells this
  // test, which runs on the same machine.
  EXPECT_EQ(hosts[0]["hostname"], name);
  EXPECT_FALSE(hosts[0]["last_ping"].is_null());
  EXPECT_EQ(hosts[0]["decommissioned"], false);
  EXPECT_NE(ServerLogs().find(fmt::format("result of job {} from host {}: success", id, host_)),
            std::string::npos);
}

TEST_F(ThalonLiteE2E, AFailedJobIsRecordedAsAFailureWithTheToolsError) {
  StartAll();
  const int64_t id =
      AddJob({"--package", "demo", "--function", "fail", "--var", "REASON=disk-full"});
  json job = WaitForJob(id, "done");
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  EXPECT_EQ(job["success"], false);
  // The reason was passed as a variable, so finding it here shows the way there and back: from the
  // command line to the tool, and from the tool's error output into the store.
  EXPECT_NE(job["err"].get<std::string>().find("failing on request: disk-full"), std::string::npos)
      << job.dump();
  RunResult table = Admin({"jobs"});
  // The blanks around "no" are the padding of the SUCCESS column; without them the letters could
  // match inside another word.
  EXPECT_NE(table.output.find(" no "), std::string::npos) << table.output;
}

TEST_F(ThalonLiteE2E, SecretsReachTheToolButNoLogListingOrStoreFile) {
  StartAll();
  // Random values make sure that a match in a log or file can come from this job alone.
  std::random_device rd;
  const std::string secret = fmt::format("e2e-secret-{:08x}{:08x}", rd(), rd());
  const std::string other = fmt::format("e2e-other-{:08x}", rd());
  // One secret from the environment (so not even on a command line), one as NAME=value.
  std::vector<std::string> argv = {BuildDir() + "/thalon-lite",
                                   "-d",
                                   data_,
                                   "job",
                                   "add",
                                   host_,
                                   "--package",
                                   "demo",
                                   "--function",
                                   "secret",
                                   "--secret",
                                   "DEMO_SECRET",
                                   "--secret",
                                   "OTHER=" + other,
                                   "--json"};
  // Admin() runs with the plain clean environment, so this command is started directly, with the
  // secret added for this one process.
  std::vector<std::string> env = CleanEnvironment();
  env.push_back("DEMO_SECRET=" + secret);
  RunResult added = RunProgram(argv, env, root_.path());
  ASSERT_EQ(added.status, 0) << added.output;
  const int64_t id = json::parse(added.output).value("id", int64_t{-1});

  json job = WaitForJob(id, "done");
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  EXPECT_EQ(job["success"], true) << job.dump();
  // The tool reports the length and not the value, which proves arrival without leaking it:
  // "e2e-secret-" has 11 characters and the two numbers 8 hex digits each, 27 in all.
  EXPECT_EQ(job["log"], fmt::format("secret DEMO_SECRET arrived ({} characters)", secret.size()));
  EXPECT_EQ(job["secrets"], json::array({"DEMO_SECRET", "OTHER"}));

  // Both forms of the listing are searched, because the table and the JSON are written out
  // separately.
  const std::string listing = Admin({"jobs", "--json"}).output + Admin({"jobs"}).output;
  for (const std::string& s : {secret, other}) {
    EXPECT_EQ(ServerLogs().find(s), std::string::npos);
    EXPECT_EQ(AgentLogs().find(s), std::string::npos);
    EXPECT_EQ(listing.find(s), std::string::npos);
    // SQLite may keep recent writes in the write-ahead log until a checkpoint moves them into the
    // database, so looking into the main file alone could miss a stored secret.
    for (const char* file : {"/thalon-lite.db", "/thalon-lite.db-wal"}) {
      EXPECT_EQ(ReadText(data_ + file).find(s), std::string::npos) << file;
    }
  }
}

TEST_F(ThalonLiteE2E, ADecommissionedHostsAgentStopsAndForgetsItsIdentity) {
  StartAll();
  // A first ping shows that the agent is up and known to the server; what follows is then the
  // reaction of a running agent and not a failed start.
  ASSERT_TRUE(
      WaitUntil([&] { return !AdminJson({"hosts"})[0]["last_ping"].is_null(); }, kJobLimit));
  RunResult r = Admin({"decommission", host_});
  ASSERT_EQ(r.status, 0) << r.output;
  // The agent is not stopped by the test: it must end by itself, with status 1, after learning of
  // the decommissioning from the server.
  EXPECT_EQ(agent_->WaitExit(seconds(20)), 1);
  EXPECT_FALSE(fs::exists(home_ + "/identity.json"));
  EXPECT_NE(AgentLogs().find("device has been decommissioned by the administrator"),
            std::string::npos);
  // The host stays on the list, marked as decommissioned, but takes no new jobs.
  EXPECT_EQ(AdminJson({"hosts"})[0]["decommissioned"], true);
  RunResult refused = Admin({"job", "add", host_, "--package", "demo", "--function", "hello"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("is decommissioned"), std::string::npos) << refused.output;
}

TEST_F(ThalonLiteE2E, AnAgentKilledInTheMiddleOfAJobRunsItAfterItsRestart) {
  StartAll();
  const int64_t id =
      AddJob({"--package", "demo", "--function", "sleep", "--var", "SLEEP_SECONDS=3"});
  // The agent's own log tells that the job has begun. The state "sent" on the server would be too
  // early, as the job may still be waiting in the agent then. The 3 seconds of sleep leave time
  // for the kill to land while the tool runs.
  ASSERT_TRUE(WaitUntil(
      [&] { return AgentLogs().find(fmt::format("starting job {}", id)) != std::string::npos; },
      kJobLimit));
  // SIGKILL cannot be caught, so the agent has no chance to save anything: the restarted one has
  // just what was already on disk.
  agent_->Stop(SIGKILL);
  StartAgent();
  json job = WaitForJob(id, "done");
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  EXPECT_EQ(job["success"], true);
  EXPECT_EQ(job["log"], "slept 3 seconds");
  EXPECT_EQ(job["send_count"], 1);  // the agent carried it on from its spool
}

TEST_F(ThalonLiteE2E, AServerKilledInTheMiddleOfAJobRecordsTheResultAfterItsRestart) {
  StartAll();
  const int64_t id =
      AddJob({"--package", "demo", "--function", "sleep", "--var", "SLEEP_SECONDS=2"});
  // "sent" means that the agent has fetched the job, so it can finish without the server.
  ASSERT_TRUE(WaitUntil([&] { return Job(id).value("state", "") == "sent"; }, kJobLimit));
  server_->Stop(SIGKILL);
  // The job ends while the server is away; its result waits in the agent's spool.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return AgentLogs().find(fmt::format("job {} was successful", id)) != std::string::npos;
      },
      kJobLimit));
  // StartServer uses the port of the first start again. The agent's identity holds the address
  // with that port, so on another one the agent would not find the server.
  StartServer();
  json job = WaitForJob(id, "done");
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  EXPECT_EQ(job["success"], true);
  EXPECT_EQ(job["log"], "slept 2 seconds");
}

TEST_F(ThalonLiteE2E, AJobWhoseResultNeverCameIsSentAgain) {
  // A short resend time lets the job come round again well within the time limit of the wait.
  StartAll({"--resend-after", "2"});
  const int64_t id =
      AddJob({"--package", "demo", "--function", "sleep", "--var", "SLEEP_SECONDS=2"});
  ASSERT_TRUE(WaitUntil([&] { return Job(id).value("state", "") == "sent"; }, kJobLimit));
  // The agent is lost with its spool: the job can only come back from the server.
  agent_->Stop(SIGKILL);
  // The identity file lies beside this folder and stays, so the new agent is the same host to the
  // server but knows nothing of the job.
  fs::remove_all(home_ + "/data");
  StartAgent();
  json job = WaitForJob(id, "done");
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  EXPECT_EQ(job["success"], true);
  // The count has no fixed value: the job sleeps about as long as the resend time, so it may be
  // sent once more while the second run is under way.
  EXPECT_GE(job["send_count"].get<int>(), 2);
}

TEST_F(ThalonLiteE2E, TheSigningKeyIsMadeOncePrivateAndNeverPrinted) {
  StartServer();
  struct stat st {};
  // Mode 0600 lets the owner alone read and write the private key.
  ASSERT_EQ(::stat((data_ + "/signing-key.asc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pub = ReadText(data_ + "/signing-key.pub.asc");
  // SIGTERM asks for an orderly stop. The next start uses the same data folder and must find the
  // key there: a new one would not match the verify key that enrolled agents hold.
  server_->Stop(SIGTERM);
  StartServer();
  EXPECT_EQ(ReadText(data_ + "/signing-key.pub.asc"), pub);
  // Armored private keys carry these words in their header line, so the search finds a printed key
  // without knowing its content. The logs of both starts are covered.
  EXPECT_EQ(ServerLogs().find("PRIVATE KEY"), std::string::npos);
  // An outside OpenPGP tool names the algorithm: 22 is EdDSA, 1 is RSA.
  RunResult shown =
      RunProgram({"/usr/bin/gpg", "--show-keys", "--with-colons", data_ + "/signing-key.pub.asc"},
                 CleanEnvironment(), root_.path());
  // The fields are the key length in bits and the algorithm, with colons on both sides so that no
  // longer number can match.
  EXPECT_NE(shown.output.find(":255:22:"), std::string::npos) << shown.output;
}

TEST_F(ThalonLiteE2E, RsaKeysAreMadeOnRequest) {
  StartServer({"--rsa"});
  RunResult shown =
      RunProgram({"/usr/bin/gpg", "--show-keys", "--with-colons", data_ + "/signing-key.pub.asc"},
                 CleanEnvironment(), root_.path());
  // The same fields for RSA: 3072 bits, algorithm 1.
  EXPECT_NE(shown.output.find(":3072:1:"), std::string::npos) << shown.output;
}

TEST_F(ThalonLiteE2E, OperatorCommandsRefuseBadInputWithAStatusThatSaysSo) {
  // No server has been started at this point, so the command finds no socket and must say what to
  // do about it.
  RunResult down = Admin({"hosts"});
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.output.find("is \"thalon-lite serve\" running?"), std::string::npos)
      << down.output;

  StartServer();
  Enroll();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // In these cases status 2 goes with a command that is wrong in itself or would overwrite
  // something, and status 1 with a host the server does not know. The enroll case relies on the
  // Enroll() above, which has already put an identity into home_.
  const Case cases[] = {
      {{"job", "add", "no-such-host", "--package", "p", "--function", "f"},
       1,
       "unknown host no-such-host"},
      {{"job", "add", host_, "--package", "p"}, 2, "--function is required"},
      {{"job", "add", host_, "--package", "p", "--function", "f", "--var", "=x"},
       2,
       "bad --var \"=x\""},
      {{"job", "add", host_, "--package", "p", "--function", "f", "--secret", "UNSET_E2E_NAME"},
       2,
       "bad --secret \"UNSET_E2E_NAME\""},
      {{"job", "add", host_, "--package", "", "--function", "f"}, 2, "must not be empty"},
      {{"interval", "0"}, 2, "SECONDS"},
      {{"interval", "soon"}, 2, "SECONDS"},
      {{"decommission"}, 2, "HOST is required"},
      {{"decommission", "no-such-host"}, 1, "unknown host no-such-host"},
      {{"fly"}, 2, "unknown command \"fly\"; the commands are: serve, enroll, job, jobs,"},
      {{"host", "fly"}, 2, "unknown command \"host fly\"; the commands are: remove"},
      {{"jobs", "no-such-host"}, 1, "unknown host no-such-host"},
      {{"events", "no-such-host"}, 1, "unknown host no-such-host"},
      {{"cves", "no-such-host"}, 1, "unknown host no-such-host"},
      {{"host", "remove", "no-such-host"}, 1, "unknown host no-such-host"},
      {{"enroll", "--out", home_}, 2, "exists already (a host enrolled before?); give --force"},
      {{"--version"}, 0, "thalon-lite version: 1."},
  };
  for (const auto& c : cases) {
    RunResult r = Admin(c.args);
    EXPECT_EQ(r.status, c.status) << fmt::format("{}", fmt::join(c.args, " ")) << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos)
        << fmt::format("{}", fmt::join(c.args, " ")) << "\n"
        << r.output;
  }
  // None of the refused commands may have queued a job on the way.
  EXPECT_EQ(AdminJson({"jobs"}).size(), 0u);

  // Port 0 asks for a free port, so the second server cannot fail over the port: what stops it is
  // the data folder, which the first one is using.
  RunResult second = RunProgram({BuildDir() + "/thalon-lite", "-d", data_, "serve", "-p", "0"},
                                CleanEnvironment(), root_.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find("another thalon-lite is serving from"), std::string::npos)
      << second.output;
}

TEST_F(ThalonLiteE2E, ACorruptStoreStopsTheServerWithAClearError) {
  const std::string other = root_ / "corrupt";
  fs::create_directories(other);
  {
    // The inner block closes the stream, so the bytes are on file before the server opens it. A
    // run of 8192 z's lacks the header of an SQLite database, and the expected message is SQLite's
    // own.
    std::ofstream out(other + "/thalon-lite.db");
    out << std::string(8192, 'z');
  }
  RunResult r = RunProgram({BuildDir() + "/thalon-lite", "-d", other, "serve", "-p", "0"},
                           CleanEnvironment(), root_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("file is not a database"), std::string::npos) << r.output;
}

TEST_F(ThalonLiteE2E, HttpsServesTheAgent) {
  const std::string cert = root_ / "cert.pem", key = root_ / "key.pem";
  // Makes a certificate signed by its own key and valid for one day. No authority vouches for it,
  // which is why the agent below is started with --insecureSkipVerify.
  RunResult made = RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                               "/CN=127.0.0.1", "-keyout", key, "-out", cert},
                              CleanEnvironment(), root_.path());
  ASSERT_EQ(made.status, 0) << made.output;
  StartServer({"--cert", cert, "--key", key});
  EXPECT_NE(ServerLogs().find("listening on https://127.0.0.1:"), std::string::npos);
  Enroll();
  // The address handed out at enrolment must name https and the port really in use; it is all the
  // agent has to find the server by.
  EXPECT_EQ(json::parse(ReadText(home_ + "/identity.json"))["thalon_uri"],
            fmt::format("https://127.0.0.1:{}", port_));
  StartAgent({"--insecureSkipVerify"});
  const int64_t id = AddJob({"--package", "demo", "--function", "uptime"});
  json job = WaitForJob(id, "done");
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  EXPECT_EQ(job["success"], true);
  EXPECT_EQ(job["log"].get<std::string>().rfind("up ", 0), 0u) << job.dump();
}

#ifdef ROVUDUV_HAS_EVENTS
TEST_F(ThalonLiteE2E, EventsPostedWhileTheServerIsDownArriveAfterItComesBack) {
  StartAll();
  // Waits for a first ping, so that the agent is running before events are posted to it.
  ASSERT_TRUE(
      WaitUntil([&] { return !AdminJson({"hosts"})[0]["last_ping"].is_null(); }, kJobLimit));
  // The agent takes events on this fixed local port, so two runs of this test on one machine would
  // get in each other's way.
  httplib::Client local("127.0.0.1", 3333);
  auto up =
      local.Post("/", R"([{"type":"while-up","source":"e2e","created":1}])", "application/json");
  ASSERT_TRUE(up && up->status == 200);
  // The first event must reach the server before the kill; otherwise it too would be waiting in
  // the agent, and the test could not tell the two paths apart.
  ASSERT_TRUE(WaitUntil([&] { return AdminJson({"events"}).size() == 1; }, seconds(10)));

  server_->Stop(SIGKILL);
  auto down =
      local.Post("/", R"([{"type":"while-down","source":"e2e","created":2,"info":{"n":1}}])",
                 "application/json");
  // The agent answers 200 although the server is gone: it has taken the event over and must
  // deliver it later.
  ASSERT_TRUE(down && down->status == 200);
  StartServer();
  // The agent retries its cache every 30 seconds.
  json events;
  // 70 seconds leave room for two rounds of the 30-second retry, in case the first comes before
  // the server is ready. Exactly two events must be there, so the first was not delivered twice.
  ASSERT_TRUE(WaitUntil(
      [&] {
        events = AdminJson({"events", host_});
        return events.size() == 2;
      },
      seconds(70)))
      << events.dump();
  EXPECT_EQ(events[0]["type"], "while-up");
  EXPECT_EQ(events[1]["type"], "while-down");
  EXPECT_EQ(events[1]["event"]["info"]["n"], 1);
}
#endif

#ifdef ROVUDUV_HAS_CVE
TEST_F(ThalonLiteE2E, CveReportsAreStoredDecoded) {
  const std::string folder = root_ / "cve";
  fs::create_directories(folder);
  // The markup characters and the final line feed would show any escaping or trimming on the way,
  // since the report must come back byte for byte.
  const std::string report = "{\"cve\":\"CVE-2024-3094\",\"note\":\"<&>\"}\n";
  {
    // The stream is closed at the end of the block, so the agent, started later, finds a complete
    // file.
    std::ofstream out(folder + "/a.json", std::ios::binary);
    out << report;
  }
  StartServer();
  Enroll();
  StartAgent({"--cve-path", folder});
  json cves;
  ASSERT_TRUE(WaitUntil(
      [&] {
        cves = AdminJson({"cves", host_});
        return cves.size() == 1;
      },
      kJobLimit))
      << cves.dump();
  EXPECT_EQ(cves[0]["report"], report);
  // The size is that of the decoded report; its Base64 form would be longer.
  EXPECT_EQ(cves[0]["size"], report.size());
  // The agent deletes a report it has delivered. That comes after the server has stored it, so the
  // file may still be there for a moment and the test has to wait.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(folder + "/a.json"); }, seconds(10)));
}
#endif

}  // namespace
}  // namespace thalonlite::e2e
