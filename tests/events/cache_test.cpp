#include "events/cache.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "events_test_util.hpp"

namespace rovuduv::events {
namespace {

using test::FakeClock;
using test::FileNames;
using ::testing::ElementsAre;

TEST(EventCache, FileIsNamedByTheClockAndHoldsTheBodyAsItCame) {
  rovuduv::testing::TempDir dir;
  FakeClock clock;
  clock.Set(1700000000123456789);
  const std::string body = "[ {\"Type\":\"a\",  \"other\":1} ]\n";
  auto path = SaveToCache(dir.path(), body, clock);
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_EQ(*path, dir.path() + "/1700000000123456789.ev");
  EXPECT_EQ(*ReadFile(*path), body);
  EXPECT_THAT(FileNames(dir.path()), ElementsAre("1700000000123456789.ev"));

  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

// Two posts cached within one clock reading keep both bodies: the later one takes the next
// free nanosecond count instead of replacing the earlier.
TEST(EventCache, ATakenNameIsNeverReplaced) {
  rovuduv::testing::TempDir dir;
  FakeClock clock;
  clock.Set(5000);
  ASSERT_TRUE(WriteFileAtomic(dir / "5001.ev", "taken", 0644).ok());
  EXPECT_EQ(*SaveToCache(dir.path(), "first", clock), dir / "5000.ev");
  EXPECT_EQ(*SaveToCache(dir.path(), "second", clock), dir / "5002.ev");
  EXPECT_EQ(*ReadFile(dir / "5000.ev"), "first");
  EXPECT_EQ(*ReadFile(dir / "5001.ev"), "taken");
  EXPECT_EQ(*ReadFile(dir / "5002.ev"), "second");

  // Many threads at the same instant: every body has its own file.
  constexpr int kThreads = 8;
  rovuduv::testing::TempDir same;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { (void)SaveToCache(same.path(), std::to_string(i), clock); });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> names = FileNames(same.path());
  std::vector<std::string> bodies;
  for (const auto& n : names) bodies.push_back(*ReadFile(same / n));
  std::sort(bodies.begin(), bodies.end());
  EXPECT_THAT(names, ElementsAre("5000.ev", "5001.ev", "5002.ev", "5003.ev", "5004.ev", "5005.ev",
                                 "5006.ev", "5007.ev"));
  EXPECT_THAT(bodies, ElementsAre("0", "1", "2", "3", "4", "5", "6", "7"));
}

TEST(EventCache, AFolderThatIsGoneIsAnError) {
  rovuduv::testing::TempDir dir;
  FakeClock clock;
  clock.Set(42);
  const std::string gone = dir / "gone";
  EXPECT_EQ(SaveToCache(gone, "[]", clock).message(),
            "open " + gone + "/42.ev: no such file or directory");
  EXPECT_EQ(ListCache(gone).message(), "open " + gone + ": no such file or directory");
}

TEST(EventCache, ListingTakesFilesOfAnyNameInByteOrderButNoFoldersOrUnfinishedWrites) {
  rovuduv::testing::TempDir dir;
  for (const char* name : {"20.ev", "100.ev", "Z", "a.txt", ".tmp-ev.1f"}) {
    ASSERT_TRUE(WriteFileAtomic(dir / name, "x", 0644).ok());
  }
  std::filesystem::create_directory(dir / "30.ev");
  auto entries = ListCache(dir.path());
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.path, dir / e.name);
  }
  EXPECT_THAT(names, ElementsAre("100.ev", "20.ev", "Z", "a.txt"));
}

}  // namespace
}  // namespace rovuduv::events
