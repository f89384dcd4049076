/*
 * Drives a Store directly, without a server, on a SQLite file in a temporary directory. Most tests
 * queue jobs, call Ping in the name of a host and then read the listings back to see what was
 * kept. The time is an argument of the calls, so resending can be tested without waiting. Some
 * tests also reach the file from outside, through a raw SQLite connection or by reading its bytes,
 * to check what is on disk, hold a lock or change the schema version. Tests that open the store
 * anew release the fixture's one first.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "store/store.hpp"
#include "testing/temp_dir.hpp"

namespace thalonlite::store {
namespace {

using rovuduv::jobs::JobResult;
using rovuduv::testing::TempDir;

// In the same unit as the times passed to Ping. A job sent at 3000 is due again at 63000, so the
// tests that stay within a few thousand never see a resend.
constexpr int64_t kResend = 60'000;

JobResult Result(int64_t id, bool success, std::string log) {
  JobResult r;
  r.JobId = id;
  r.Success = success;
  r.Log = std::move(log);
  return r;
}

// Runs one statement on its own connection, as another process would.
void Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // A fatal assertion only leaves this helper; the calling test goes on, with the failure
  // recorded.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(db);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(path_);
    ASSERT_TRUE(s.ok()) << s.message();
    store_ = std::move(*s);
    // Two hosts, so that tests can check that one host's jobs and results stay apart from the
    // other's.
    ASSERT_TRUE(store_->AddHost("h1", 1000).ok());
    ASSERT_TRUE(store_->AddHost("h2", 1000).ok());
  }

  int64_t Queue(const std::string& host, const std::string& function, NameValues secrets = {}) {
    NewJob j;
    j.host = host;
    j.package = "demo";
    j.function = function;
    j.vars = {{"GREETING", "hi"}};
    j.secrets = std::move(secrets);
    auto id = store_->AddJob(j, 2000);
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and the caller gets -1.
    EXPECT_TRUE(id.ok()) << id.message();
    return id.ok() ? *id : -1;
  }

  // The order of these members matters: path_ is built from dir_, and destruction runs backwards,
  // so the store is closed before its directory is removed.
  TempDir dir_;
  std::string path_ = dir_ / "store.db";
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, EachPingHandsOutTheOldestQueuedJobOnce) {
  const int64_t a = Queue("h1", "hello");
  const int64_t b = Queue("h1", "disk");
  // Belongs to the other host and must not turn up in the pings below.
  Queue("h2", "uptime");

  std::vector<int64_t> handed;
  // Three pings for two jobs: the third must come back empty, which is noted as 0. The times are
  // 3000, 3001 and 3002, so the first job's sent time is 3000.
  for (int i = 0; i < 3; ++i) {
    auto out = store_->Ping("h1", "10.0.0.1", std::nullopt, 3000 + i, kResend);
    ASSERT_TRUE(out.ok()) << out.message();
    EXPECT_TRUE(out->known);
    handed.push_back(out->job ? out->job->JobId : 0);
  }
  EXPECT_EQ(handed, (std::vector<int64_t>{a, b, 0}));

  auto jobs = store_->Jobs("h1");
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].state, "sent");
  EXPECT_EQ((*jobs)[0].sent, 3000);
  EXPECT_EQ((*jobs)[0].send_count, 1);
  EXPECT_EQ((*jobs)[0].vars, (NameValues{{"GREETING", "hi"}}));
}

TEST_F(StoreTest, TheHandedOutCommandCarriesVarsAndSecretsInOrder) {
  // The names are deliberately not in alphabetical order, so a store that sorted them would fail
  // the checks below.
  const int64_t id = Queue("h1", "secret", {{"B_TOKEN", "bbb"}, {"A_TOKEN", "aaa"}});
  auto out = store_->Ping("h1", "", std::nullopt, 3000, kResend);
  ASSERT_TRUE(out.ok() && out->job);
  const auto& cmd = *out->job;
  EXPECT_EQ(cmd.JobId, id);
  EXPECT_EQ(cmd.Package, "demo");
  EXPECT_EQ(cmd.Function, "secret");
  ASSERT_TRUE(cmd.Input.has_value());
  ASSERT_EQ(cmd.Input->Var.size(), 1u);
  EXPECT_EQ(cmd.Input->Var[0].Name, "GREETING");
  EXPECT_EQ(cmd.Input->Var[0].Value, "hi");
  ASSERT_EQ(cmd.Input->Secret.size(), 2u);
  EXPECT_EQ(cmd.Input->Secret[0].Name, "B_TOKEN");
  EXPECT_EQ(cmd.Input->Secret[0].Value, "bbb");
  EXPECT_EQ(cmd.Input->Secret[1].Name, "A_TOKEN");
  // Listings name the secrets only.
  auto jobs = store_->Jobs("h1");
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ((*jobs)[0].secret_names, (std::vector<std::string>{"B_TOKEN", "A_TOKEN"}));
}

TEST_F(StoreTest, AResultDeliveredTwiceIsRecordedOnce) {
  const int64_t id = Queue("h1", "hello");
  ASSERT_TRUE(store_->Ping("h1", "", std::nullopt, 3000, kResend).ok());

  auto first = store_->Ping("h1", "", Result(id, true, "first"), 4000, kResend);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->result_recorded);
  // Differs from the first result in both success and log, so any overwriting would show in the
  // row.
  auto again = store_->Ping("h1", "", Result(id, false, "second"), 5000, kResend);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->result_recorded);

  auto jobs = store_->Jobs("h1");
  ASSERT_TRUE(jobs.ok());
  const JobRow& j = (*jobs)[0];
  EXPECT_EQ(j.state, "done");
  EXPECT_TRUE(j.success);
  EXPECT_EQ(j.log, "first");
  // The time of the first delivery; the repeat at 5000 must not move it.
  EXPECT_EQ(j.received, 4000);
}

TEST_F(StoreTest, ResultsOfUnknownOrOtherHostsJobsAreNotRecorded) {
  const int64_t other = Queue("h2", "hello");
  // The job exists, but it was queued for h2, so h1 may not report on it.
  auto out = store_->Ping("h1", "", Result(other, true, "not mine"), 3000, kResend);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->result_recorded);
  out = store_->Ping("h1", "", Result(999, true, "nobody's"), 3000, kResend);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->result_recorded);
  auto jobs = store_->Jobs("h2");
  ASSERT_TRUE(jobs.ok());
  // Still queued: neither the foreign result nor h1's pings moved the other host's job.
  EXPECT_EQ((*jobs)[0].state, "queued");
  EXPECT_FALSE((*jobs)[0].received.has_value());
}

TEST_F(StoreTest, AJobWithoutResultIsSentAgainAfterTheResendTime) {
  const int64_t id = Queue("h1", "hello");
  ASSERT_EQ(store_->Ping("h1", "", std::nullopt, 10'000, kResend)->job->JobId, id);
  // Checks both sides of the limit: at 69,999 the job is still held back, at 70,000 it goes out
  // again.
  EXPECT_FALSE(store_->Ping("h1", "", std::nullopt, 10'000 + kResend - 1, kResend)->job);
  auto again = store_->Ping("h1", "", std::nullopt, 10'000 + kResend, kResend);
  ASSERT_TRUE(again.ok() && again->job);
  EXPECT_EQ(again->job->JobId, id);
  // Once its result is in, it is never sent again.
  ASSERT_TRUE(store_->Ping("h1", "", Result(id, true, "ok"), 80'000, kResend)->result_recorded);
  EXPECT_FALSE(store_->Ping("h1", "", std::nullopt, 1'000'000, kResend)->job);
  // The first delivery and the one resend; the pings that returned no job are not counted.
  EXPECT_EQ((*store_->Jobs("h1"))[0].send_count, 2);
}

TEST_F(StoreTest, SecretsAreGoneFromTheFilesOnceTheResultIsIn) {
  // A distinctive text, so that a match in the raw bytes can only come from this secret.
  const std::string secret = "s3cr3t-value-7d1c";
  const int64_t id = Queue("h1", "secret", {{"DEMO_SECRET", secret}});
  ASSERT_TRUE(store_->Ping("h1", "", std::nullopt, 3000, kResend).ok());
  ASSERT_TRUE(store_->Ping("h1", "", Result(id, true, "arrived"), 4000, kResend)->result_recorded);
  // SQLite can leave deleted content in free pages and older page images in the write-ahead log,
  // so a query would not prove the value gone. The bytes are read while the store is still open,
  // because closing the last connection normally removes the log.
  for (const char* suffix : {"", "-wal"}) {
    auto bytes = rovuduv::ReadFile(path_ + suffix);
    if (!bytes.ok()) continue;  // a truncated log may be gone
    EXPECT_EQ(bytes->find(secret), std::string::npos) << path_ << suffix;
  }
  // The job is still listed with the secret's name.
  EXPECT_EQ((*store_->Jobs("h1"))[0].secret_names, (std::vector<std::string>{"DEMO_SECRET"}));
}

TEST_F(StoreTest, ADecommissionedHostGetsNoJobAndTakesNoNewOnes) {
  // Queued before the host is decommissioned, so the ping below would have a job to hand out.
  Queue("h1", "hello");
  ASSERT_TRUE(store_->Decommission("h1").ok());
  auto out = store_->Ping("h1", "", std::nullopt, 3000, kResend);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->decommissioned);
  EXPECT_FALSE(out->job);
  NewJob j{"h1", "demo", "hello"};
  auto refused = store_->AddJob(j, 4000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "host h1 is decommissioned");
  EXPECT_EQ(*store_->StateOf("h1"), HostState::Decommissioned);
}

TEST_F(StoreTest, UnknownHostsAreReportedNotInvented) {
  auto out = store_->Ping("nobody", "", std::nullopt, 3000, kResend);
  ASSERT_TRUE(out.ok());
  // An unknown host is not an error of the call: Ping succeeds and says so in its result, whereas
  // AddJob and Decommission fail with a message.
  EXPECT_FALSE(out->known);
  NewJob j{"nobody", "demo", "hello"};
  auto refused = store_->AddJob(j, 3000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "unknown host nobody");
  EXPECT_EQ(store_->Decommission("nobody").message(), "unknown host nobody");
  // Still just the fixture's two hosts, so none of the calls created the missing one.
  EXPECT_EQ(store_->Hosts()->size(), 2u);
  EXPECT_FALSE(store_->AddHost("h1", 5).ok());  // a host is enrolled once
}

TEST_F(StoreTest, EverythingSurvivesReopening) {
  const int64_t id = Queue("h1", "hello");
  ASSERT_TRUE(store_->SetInterval(7).ok());
  ASSERT_TRUE(store_
                  ->SaveDeviceReport(
                      "h1", DeviceFacts{"web", "10.0.0.9", "linux", "debian", "12", "6.1", 4, 16},
                      "{}", 2500)
                  .ok());
  ASSERT_TRUE(
      store_->AddEvents("h1", {NewEvent{"boot", "init", 5, "r1", R"({"type":"boot"})"}}, 2600)
          .ok());
  // The explicit length is needed because the text starts with a zero byte, at which a plain C
  // string would end. It checks that reports are kept as raw bytes.
  ASSERT_TRUE(store_->AddCveReport("h1", std::string("\0\x01raw", 5), 2700).ok());
  // Closes the store, so what follows can only come from the file.
  store_.reset();

  auto reopened = Store::Open(path_);
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  auto& s = **reopened;
  EXPECT_EQ(*s.Interval(), 7);
  EXPECT_EQ(s.Jobs("h1")->at(0).id, id);
  auto hosts = s.Hosts();
  ASSERT_TRUE(hosts.ok());
  EXPECT_EQ(hosts->at(0).device.hostname, "web");
  EXPECT_EQ(hosts->at(0).device.cpus, 4);
  EXPECT_EQ(hosts->at(0).device_received, 2500);
  EXPECT_EQ(s.Events("h1")->at(0).event.reference, "r1");
  EXPECT_EQ(s.CveReports("")->at(0).report, std::string("\0\x01raw", 5));
}

TEST_F(StoreTest, TheIntervalDefaultsToFifteenSeconds) {
  EXPECT_EQ(*store_->Interval(), 15);
  ASSERT_TRUE(store_->SetInterval(30).ok());
  // The new interval also reaches the agent, through the reply to its ping.
  EXPECT_EQ(store_->Ping("h1", "", std::nullopt, 1, kResend)->interval_seconds, 30);
}

TEST_F(StoreTest, SchemaVersionIsRecordedAndANewerOneRefused) {
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // SQLite's own default for user_version is 0, so 1 shows that the store wrote it.
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  sqlite3_close(db);

  Sql(path_, "PRAGMA user_version=9");
  auto refused = Store::Open(path_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "cannot open store " + path_ +
                                   ": store schema version 9 is newer than this program's (1)");
}

TEST(StoreFileTest, AFileThatIsNotAStoreIsRefused) {
  TempDir dir;
  const std::string path = dir / "junk.db";
  // The content matters: SQLite takes an empty file for a new database, but one without its header
  // is rejected.
  ASSERT_TRUE(rovuduv::WriteFileAtomic(path, std::string(8192, 'x'), 0600).ok());
  auto refused = Store::Open(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "cannot open store " + path + ": file is not a database");
}

TEST_F(StoreTest, ALockedStoreFailsTheCallAndStoresNothingHalf) {
  store_.reset();
  auto s = Store::Open(path_, 50);
  ASSERT_TRUE(s.ok());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  // Holds the write lock on a second connection, as another process might, so AddJob cannot write
  // until the rollback.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  NewJob j{"h1", "demo", "hello", {}, {{"K", "v"}}};
  auto refused = (*s)->AddJob(j, 3000);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("locked"), std::string::npos) << refused.message();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Checked once the lock is gone: no part of the refused job may show up.
  EXPECT_TRUE((*s)->Jobs("")->empty());
  // The same job on the same connection now succeeds, so the failed call left nothing behind that
  // blocks later ones.
  ASSERT_TRUE((*s)->AddJob(j, 3000).ok());
}

TEST_F(StoreTest, ConcurrentPingsHandEachJobOutOnce) {
  constexpr int kJobs = 40;
  // Odd numbers go to h1 and even ones to h2, 20 jobs each.
  for (int i = 0; i < kJobs; ++i) Queue(i % 2 ? "h1" : "h2", "hello");
  std::mutex mu;
  // A multiset keeps repeated ids, which a set would hide.
  std::multiset<int64_t> handed;
  std::vector<std::thread> threads;
  // Two threads per host share one Store and compete for the same 20 jobs. With 40 pings each,
  // that is 80 pings per host, enough to empty the queue.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string host = t % 2 ? "h1" : "h2";
      for (int i = 0; i < kJobs; ++i) {
        // All pings use the same time, so no job becomes due for resending and a second delivery
        // can only be a race.
        auto out = store_->Ping(host, "", std::nullopt, 3000, kResend);
        ASSERT_TRUE(out.ok()) << out.message();
        if (out->job) {
          std::lock_guard lock(mu);
          handed.insert(out->job->JobId);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(handed.size(), static_cast<size_t>(kJobs));
  // The total alone is not enough: one job handed out twice and another lost would still make 40,
  // but only 39 different ids.
  EXPECT_EQ(std::set<int64_t>(handed.begin(), handed.end()).size(), handed.size());
}

}  // namespace
}  // namespace thalonlite::store
