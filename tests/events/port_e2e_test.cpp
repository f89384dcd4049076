// The event port of the built agent, measured from outside: what one post of the worst shapes
// costs the agent's memory (its peak resident size, VmHWM), each post in a fresh agent.
// Slow: every shape is 16 MiB and starts an agent of its own.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/sanitizers.hpp"
#include "events_test_util.hpp"
#include "identity/identity.hpp"
#include "settings/paths.hpp"
#include "support/fake_thalon.hpp"
#include "support/process.hpp"
#include "support/signer.hpp"

namespace rovuduv::events {
namespace {

using test::Connect;
using test::ReadAnswer;
using test::SendAll;

constexpr size_t kSize = (size_t{16} << 20) - 64;

// A field of /proc/<pid>/status, in kB.
size_t StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// `head`, then `unit` as often as fits with `tail` in kSize bytes, then `tail`; `last` replaces
// the final unit (a unit without its comma).
std::string Fill(const std::string& head, const std::string& unit, const std::string& last,
                 const std::string& tail) {
  std::string out = head;
  const size_t n = (kSize - head.size() - tail.size() - last.size()) / unit.size();
  out.reserve(kSize);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out + last + tail;
}

// Distinct member names of four characters.
std::string Members() {
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out = R"([{"info":{)";
  for (size_t i = 0; out.size() + 16 < kSize; ++i) {
    size_t v = i;
    std::string name;
    for (int k = 0; k < 4; ++k, v /= 62) name += kChars[v % 62];
    out += "\"" + name + "\":0,";
  }
  out += R"("end":0}}])";
  return out;
}

// Members that are chains of objects nested to the depth limit, each level with two members.
std::string Deep() {
  const size_t levels = 9990;
  std::string chain;
  for (size_t i = 0; i < levels; ++i) chain += R"({"z":0,"b":)";
  chain += "1";
  for (size_t i = 0; i < levels; ++i) chain += R"(,"a":2})";
  std::string out = R"([{"info":{)";
  for (int i = 0; out.size() + chain.size() + 20 < kSize; ++i) {
    out += "\"m" + std::to_string(i) + "\":" + chain + ",";
  }
  out += R"("end":0}}])";
  return out;
}

std::string TenThousandEmpty() {
  std::string out = "[{}";
  for (int i = 1; i < 10000; ++i) out += ",{}";
  return out + std::string(kSize - out.size() - 1, ' ') + "]";
}

struct Shape {
  const char* name;
  std::string body;
  int status;
};

struct Agent {
  testing::TempDir tmp;
  testing::FakeThalon thalon;
  std::unique_ptr<testing::Process> process;
};

// An agent against its own control plane, started with at most `descriptors` open files
// (0: as this process).
std::unique_ptr<Agent> StartOne(const std::string& publicKey = "unused key", rlim_t descriptors = 0,
                                const std::string& spool = "") {
  auto a = std::make_unique<Agent>();
  const std::string home = a->tmp / "home";
  const std::string bin = a->tmp / "bin";
  EXPECT_TRUE(settings::MakeDirs(home).ok());
  EXPECT_TRUE(settings::MakeDirs(bin).ok());
  EXPECT_TRUE(WriteFileAtomic(bin + "/kodo", "#!/bin/sh\nexit 0\n", 0755).ok());
  EXPECT_TRUE(identity::Save({"port-host", a->thalon.url(), publicKey}, home).ok());
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  if (descriptors != 0) {
    rlimit less = mine;
    less.rlim_cur = descriptors;
    ::setrlimit(RLIMIT_NOFILE, &less);  // the agent inherits it
  }
  a->process = testing::StartAgent(
      ROVUDUV_BINARY_DIR,
      {.cfgRoot = home, .home = spool, .bin = bin, .logPath = a->tmp / "agent.log"});
  ::setrlimit(RLIMIT_NOFILE, &mine);
  if (!a->process) return nullptr;
  // Serving, pinging, and the heap trimmed after the first ping.
  const bool up = testing::WaitUntil(
      [&] {
        int fd = Connect(3333);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
  if (!up || !a->thalon.WaitForCount("/api/ping", 1, std::chrono::seconds(20))) return nullptr;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return a;
}

int Post(const std::string& body) {
  int fd = Connect(3333);
  if (fd < 0) return -1;
  SendAll(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1:3333\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  const int status = ReadAnswer(fd).status;
  ::close(fd);
  return status;
}

// At most four times its size above idle, whatever the shape, and the body forwarded is
// written as it goes out, never held whole beside the post.
TEST(EventPortMemory, OnePostCostsAtMostFourTimesItsSize) {
  if (kSanitized) GTEST_SKIP() << "sanitizers change what memory and time a post costs";
  const Shape shapes[] = {
      {"10,000 empty events, padded with blanks", TenThousandEmpty(), 200},
      {"empty events past 10,000 (refused)", Fill("[", "{},", "{}", "]"), 400},
      {"one event, an info of 1.8 million members", Members(), 200},
      {"one event, an info of one name repeated",
       Fill(R"([{"info":{)", R"("a":0,)", R"("a":0)", "}}]"), 200},
      {"objects of two members, one after another",
       Fill(R"([{"info":{"a":[)", R"({"b":0,"a":1},)", R"({"b":0,"a":1})", "]}}]"), 200},
      {"chains nested to the depth limit", Deep(), 200},
      {"a string of escapes", Fill(R"([{"type":")", R"(\u00e9\ud83d\ude00)", "", R"("}])"), 200},
      {"a string of bytes that are not UTF-8", Fill(R"([{"type":")", "\xff", "", R"("}])"), 200},
      {"numbers written four times longer", Fill(R"([{"info":{"n":[)", "1e20,", "1e20", "]}}]"),
       200},
  };
  std::ostringstream table;
  table << "shape | post bytes | idle kB | peak kB | above idle / post\n";
  for (const Shape& shape : shapes) {
    ASSERT_LE(shape.body.size(), size_t{16} << 20) << shape.name;
    auto agent = StartOne();
    ASSERT_TRUE(agent) << shape.name;
    const pid_t pid = agent->process->pid();
    {
      std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
      reset << "5";  // the peak starts again from the resident size now
    }
    const size_t idle = StatusKb(pid, "VmRSS");
    EXPECT_EQ(Post(shape.body), shape.status) << shape.name;
    const size_t peak = StatusKb(pid, "VmHWM");
    const double ratio = (static_cast<double>(peak) - static_cast<double>(idle)) * 1024 /
                         static_cast<double>(shape.body.size());
    table << shape.name << " | " << shape.body.size() << " | " << idle << " | " << peak << " | "
          << ratio << "\n";
    EXPECT_LE(peak * 1024, idle * 1024 + 4 * shape.body.size()) << shape.name;
    if (shape.status == 200) {
      EXPECT_EQ(agent->thalon.Count("/api/event"), 1u) << shape.name;
    }
    agent->process->Stop(SIGTERM);
  }
  std::cout << table.str();
}

}  // namespace
}  // namespace rovuduv::events

namespace rovuduv::events {
namespace {

// 1,100 connections kept open against the port of an agent allowed 1,024 descriptors (they
// used to exhaust them): the port serves its cap and refuses the rest, and meanwhile a job is
// queued, run and its result returned. No "too many open files" anywhere.
TEST(EventPortDescriptors, JobsRunWhileThePortIsFlooded) {
  auto key = testing::SigningKey::Generate("thalon-test");
  ASSERT_TRUE(key.ok());
  auto agent = StartOne((*key)->PublicKeyArmored(), 1024);
  ASSERT_TRUE(agent);

  std::atomic<bool> flooding{true};
  std::atomic<int> refused{0};
  std::thread flood([&] {
    std::vector<int> open(1100, -1);
    while (flooding) {
      for (int& fd : open) {
        if (fd >= 0) {
          // Closed by the agent (idle, or refused): opened again.
          char buf[512];
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 503")) {
            ++refused;
          }
          if (n == 0 || (n < 0 && errno != EAGAIN)) {
            ::close(fd);
            fd = -1;
          }
        }
        if (fd < 0) fd = Connect(3333);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    for (int fd : open) {
      if (fd >= 0) ::close(fd);
    }
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return refused.load() > 100; }, std::chrono::seconds(30)));

  control::PingResponseEnvelope job;
  job.Command.JobId = 5;
  job.Command.Package = "hello";
  job.Command.Function = "greet";
  job.Interval = 1'000'000'000;
  agent->thalon.Enqueue(
      "/api/ping", testing::Answer{200, *testing::SignedPingReply(**key, job), "application/json"});
  const bool returned = testing::WaitUntil(
      [&] {
        for (const auto& r : agent->thalon.RequestsTo("/api/ping")) {
          if (r.body.find("\"JobId\":5") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  flooding = false;
  flood.join();
  agent->process->Stop(SIGTERM);
  const std::string log = testing::ReadText(agent->tmp / "agent.log");
  EXPECT_TRUE(returned) << log.substr(0, 4000);
  EXPECT_EQ(log.find("too many open files"), std::string::npos);
  EXPECT_NE(log.find("event port: 1024 open descriptors allowed leave room for 150 connections "
                     "at once"),
            std::string::npos);
  EXPECT_NE(log.find("event port busy: at most 150 connections at once, try again later"),
            std::string::npos);
}

}  // namespace
}  // namespace rovuduv::events

namespace rovuduv::events {
namespace {

// The agent's data on a file system of 48 MiB (a local user once filled one through the
// cache in 70 posts, and jobs could no longer be queued): with Thalon refusing events, posts
// are cached until the reserve is reached and then answered 500, never 200; the job spool
// keeps working.
TEST(EventPortDisk, TheCacheStopsAtTheReserveAndJobsStillRun) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  testing::TempDir disk;
  ASSERT_EQ(::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=48m"), 0)
      << std::strerror(errno);
  auto key = testing::SigningKey::Generate("thalon-test");
  ASSERT_TRUE(key.ok());
  auto agent = StartOne((*key)->PublicKeyArmored(), 0, disk.path());
  ASSERT_TRUE(agent);
  agent->thalon.SetHandler("/api/event", [](const testing::RecordedRequest&) {
    return testing::Answer{503, "down"};
  });

  const std::string body = "[" + std::string(1 << 20, ' ') + "]";
  int cached = 0, status = 200;
  for (int i = 0; i < 100 && status == 200; ++i) {
    status = Post(body);
    if (status == 200) ++cached;
  }
  EXPECT_EQ(status, 500);
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(disk.path().c_str(), &sv), 0);
  const uint64_t total = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
  const uint64_t reserve = total / 100 * 5;
  EXPECT_GE(static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize, reserve);
  EXPECT_GT(cached, 30);
  EXPECT_NE(
      testing::ReadText(agent->tmp / "agent.log")
          .find("cannot save events to local cache, events will not be publised: cache full: " +
                std::to_string(reserve) + " bytes must stay free on its file system"),
      std::string::npos);

  control::PingResponseEnvelope job;
  job.Command.JobId = 6;
  job.Command.Package = "hello";
  job.Command.Function = "greet";
  job.Interval = 1'000'000'000;
  agent->thalon.Enqueue(
      "/api/ping", testing::Answer{200, *testing::SignedPingReply(**key, job), "application/json"});
  const bool returned = testing::WaitUntil(
      [&] {
        for (const auto& r : agent->thalon.RequestsTo("/api/ping")) {
          if (r.body.find("\"JobId\":6") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  agent->process->Stop(SIGTERM);
  const std::string log = testing::ReadText(agent->tmp / "agent.log");
  EXPECT_TRUE(returned) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_EQ(log.find("no space left on device"), std::string::npos);
  ::umount2(disk.path().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace rovuduv::events
