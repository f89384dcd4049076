#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "testing/temp_dir.hpp"

namespace thalonlite::e2e {

// The build tree that holds rovuduv and thalon-lite, and the source tree.
std::string BuildDir();
std::string SourceDir();

using rovuduv::testing::CleanEnvironment;
using rovuduv::testing::Process;
using rovuduv::testing::ReadText;
using rovuduv::testing::RunProgram;
using rovuduv::testing::RunResult;
using rovuduv::testing::WaitUntil;

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::seconds;

// An agent's request token for `host` at Unix time `seconds`, made here by hand: the
// reversed Base64 of "uuid|address|name|seconds".
std::string MakeToken(const std::string& host, int64_t seconds);

// The built agent against the built thalon-lite, each a real process, with the demo package
// tool first on the agent's search path. Every process a test starts is ended by it.
// Time for one job: the agent's start, its worker's 5-second poll and one-second pings.
constexpr seconds kJobLimit{40};

class ThalonLiteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(BuildDir() + "/rovuduv"));
    ASSERT_TRUE(fs::exists(BuildDir() + "/thalon-lite"));
    fs::create_directories(home_);
  }

  void TearDown() override {
    // On failure, the logs tell what happened.
    if (HasFailure()) {
      for (const auto& entry : fs::directory_iterator(root_.path())) {
        if (entry.path().extension() == ".log") {
          std::cerr << "==== " << entry.path().filename() << "\n" << ReadText(entry.path());
        }
      }
    }
    agent_.reset();
    server_.reset();
  }

  std::string Log(const std::string& name) { return root_ / (name + ".log"); }

  // Starts thalon-lite; the first start takes a free port, later ones the same port.
  void StartServer(std::vector<std::string> extra = {}) {
    const std::string log = Log(fmt::format("thalon-{}", ++server_starts_));
    std::vector<std::string> argv = {BuildDir() + "/thalon-lite", "-d", data_, "serve", "-p",
                                     std::to_string(port_),       "-i", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = Process::Start(argv, CleanEnvironment(), root_.path(), log);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(WaitUntil([&] { return ReadText(log).find(" listening on ") != std::string::npos; },
                          seconds(20)))
        << ReadText(log);
    // "listening on http://127.0.0.1:PORT (data in ...)"
    const std::string text = ReadText(log);
    const size_t from = text.find(" listening on ");
    const size_t colon = text.rfind(':', text.find(" (data in ", from));
    ASSERT_NE(colon, std::string::npos) << text;
    port_ = std::stoi(text.substr(colon + 1));
  }

  RunResult Admin(std::vector<std::string> args) {
    std::vector<std::string> argv = {BuildDir() + "/thalon-lite", "-d", data_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, CleanEnvironment(), root_.path());
  }

  json AdminJson(std::vector<std::string> args) {
    args.push_back("--json");
    RunResult r = Admin(args);
    EXPECT_EQ(r.status, 0) << r.output;
    json out = json::parse(r.output, nullptr, false);
    return out.is_discarded() ? json::array() : out;
  }

  void Enroll() {
    RunResult r = Admin({"enroll", "--out", home_});
    ASSERT_EQ(r.status, 0) << r.output;
    json id = json::parse(ReadText(home_ + "/identity.json"));
    host_ = id["host_uuid"].get<std::string>();
  }

  void StartAgent(std::vector<std::string> extra = {}, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = CleanEnvironment();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    env.push_back("KESTOR_CFG_PATH=" + home_);
    env.push_back("KESTOR_HOME=" + home_);
    env.push_back("PATH=" + SourceDir() + "/examples/kodo:/usr/bin:/bin");
    std::vector<std::string> argv = {BuildDir() + "/rovuduv", "launch"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    agent_ = Process::Start(argv, env, home_, Log(fmt::format("agent-{}", ++agent_starts_)));
    ASSERT_TRUE(agent_);
  }

  // Server, host and agent, ready for jobs.
  void StartAll(std::vector<std::string> server_extra = {}) {
    StartServer(std::move(server_extra));
    Enroll();
    StartAgent();
  }

  int64_t AddJob(std::vector<std::string> args) {
    std::vector<std::string> argv = {"job", "add", host_};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--json");
    RunResult r = Admin(argv);
    EXPECT_EQ(r.status, 0) << r.output;
    json out = json::parse(r.output, nullptr, false);
    return out.is_object() ? out.value("id", int64_t{-1}) : -1;
  }

  json Job(int64_t id) {
    for (const auto& j : AdminJson({"jobs"})) {
      if (j.value("id", int64_t{0}) == id) return j;
    }
    return json::object();
  }

  json WaitForJob(int64_t id, const std::string& state, seconds limit = kJobLimit) {
    json job;
    WaitUntil(
        [&] {
          job = Job(id);
          return job.value("state", "") == state;
        },
        limit);
    return job;
  }

  std::string AgentLogs() {
    std::string all;
    for (int i = 1; i <= agent_starts_; ++i) all += ReadText(Log(fmt::format("agent-{}", i)));
    return all;
  }
  std::string ServerLogs() {
    std::string all;
    for (int i = 1; i <= server_starts_; ++i) all += ReadText(Log(fmt::format("thalon-{}", i)));
    return all;
  }

  rovuduv::testing::TempDir root_;
  std::string data_ = root_ / "thalon";
  std::string home_ = root_ / "agent";
  std::string host_;
  int port_ = 0;
  int server_starts_ = 0, agent_starts_ = 0;
  std::unique_ptr<Process> server_, agent_;
};

}  // namespace thalonlite::e2e
