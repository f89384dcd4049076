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
using test::FaultyFileSystem;
using test::FileNames;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A cache on a temporary folder, its clock and its file system.
struct CacheRig {
  explicit CacheRig(CacheLimits limits = {})
      : cache([this] { return dir.path(); }, clock, fs, limits) {}
  rovuduv::testing::TempDir dir;
  FakeClock clock;
  FaultyFileSystem fs;
  EventCache cache;
};

TEST(EventCache, FileIsNamedByTheClockAndHoldsTheBodyAsItCame) {
  CacheRig rig;
  rig.clock.Set(1700000000123456789);
  const std::string body = "[ {\"Type\":\"a\",  \"other\":1} ]\n";
  auto name = rig.cache.Save(body);
  ASSERT_TRUE(name.ok()) << name.message();
  EXPECT_EQ(*name, "1700000000123456789.ev");
  EXPECT_EQ(*ReadFile(rig.dir / *name), body);
  EXPECT_THAT(FileNames(rig.dir.path()), ElementsAre("1700000000123456789.ev"));

  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat((rig.dir / *name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

// Two posts cached within one clock reading keep both bodies: the later one takes the next
// free nanosecond count instead of replacing the earlier.
TEST(EventCache, ATakenNameIsNeverReplaced) {
  CacheRig rig;
  rig.clock.Set(5000);
  ASSERT_TRUE(WriteFileAtomic(rig.dir / "5001.ev", "taken", 0644).ok());
  EXPECT_EQ(*rig.cache.Save("first"), "5000.ev");
  EXPECT_EQ(*rig.cache.Save("second"), "5002.ev");
  EXPECT_EQ(*ReadFile(rig.dir / "5000.ev"), "first");
  EXPECT_EQ(*ReadFile(rig.dir / "5001.ev"), "taken");
  EXPECT_EQ(*ReadFile(rig.dir / "5002.ev"), "second");

  // Many threads at the same instant: every body has its own file.
  constexpr int kThreads = 8;
  CacheRig same;
  same.clock.Set(5000);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { (void)same.cache.Save(std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> names = FileNames(same.dir.path());
  std::vector<std::string> bodies;
  for (const auto& n : names) bodies.push_back(*ReadFile(same.dir / n));
  std::sort(bodies.begin(), bodies.end());
  EXPECT_THAT(names, ElementsAre("5000.ev", "5001.ev", "5002.ev", "5003.ev", "5004.ev", "5005.ev",
                                 "5006.ev", "5007.ev"));
  EXPECT_THAT(bodies, ElementsAre("0", "1", "2", "3", "4", "5", "6", "7"));
}

// The folder is held by its descriptor; when its name leads elsewhere or nowhere, it is
// opened anew by that name.
TEST(EventCache, AFolderThatIsGoneOrReplacedIsOpenedAnew) {
  rovuduv::testing::TempDir root;
  const std::string dir = root / "events";
  std::filesystem::create_directory(dir);
  FakeClock clock;
  clock.Set(42);
  FaultyFileSystem fs;
  EventCache cache([&] { return dir; }, clock, fs, {});
  ASSERT_TRUE(cache.Start().ok());
  std::filesystem::rename(dir, root / "moved");
  EXPECT_EQ(cache.Save("[]").message(), "open " + dir + ": no such file or directory");
  EXPECT_EQ(cache.List().message(), "open " + dir + ": no such file or directory");
  EXPECT_THAT(FileNames(root / "moved"), IsEmpty());

  std::filesystem::create_directory(dir);
  EXPECT_EQ(*cache.Save("[]"), "42.ev");
  EXPECT_THAT(FileNames(dir), ElementsAre("42.ev"));
  // A link put in the folder's place is not followed.
  std::filesystem::rename(dir, root / "second");
  std::filesystem::create_directory_symlink(root / "moved", dir);
  EXPECT_EQ(cache.Save("[]").message(), "open " + dir + ": not a directory");
  EXPECT_THAT(FileNames(root / "moved"), IsEmpty());
}

TEST(EventCache, ListingTakesFilesOfAnyNameInByteOrderButNothingSetAsideOrUnfinished) {
  CacheRig rig;
  for (const char* name : {"20.ev", "100.ev", "Z", "a.txt", ".tmp-ev.1f", "7.ev.refused",
                           "8.ev.foreign", "9.ev.bad"}) {
    ASSERT_TRUE(WriteFileAtomic(rig.dir / name, "x", 0644).ok());
  }
  std::filesystem::create_directory(rig.dir / "30.ev");
  std::filesystem::create_symlink("20.ev", rig.dir / "40.ev");
  auto entries = rig.cache.List();
  ASSERT_TRUE(entries.ok()) << entries.message();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("100.ev", "20.ev", "40.ev", "Z", "a.txt"));
  EXPECT_TRUE(S_ISLNK(entries->at(2).st.st_mode));  // described, not followed
}

// The cache takes at most so many files and bytes, and stops while its file system would keep
// less than the reserve free; a refused post leaves nothing behind.
TEST(EventCache, LimitsOfFilesBytesAndFreeSpace) {
  {
    CacheRig rig(CacheLimits{.maxFiles = 3});
    rig.clock.Set(1, std::chrono::nanoseconds(1));
    ASSERT_TRUE(WriteFileAtomic(rig.dir / "other", "x", 0644).ok());
    ASSERT_TRUE(rig.cache.Save("a").ok());
    ASSERT_TRUE(rig.cache.List().ok());  // counts what is there
    ASSERT_TRUE(rig.cache.Save("b").ok());
    EXPECT_EQ(rig.cache.Save("c").message(), "cache full: at most 3 files");
    EXPECT_EQ(FileNames(rig.dir.path()).size(), 3u);
    // Once one is forwarded and removed, there is room again.
    auto entries = rig.cache.List();
    ASSERT_TRUE(rig.cache.Remove(entries->front()).ok());
    EXPECT_TRUE(rig.cache.Save("c").ok());
  }
  {
    CacheRig rig(CacheLimits{.maxBytes = 10});
    rig.clock.Set(1, std::chrono::nanoseconds(1));
    ASSERT_TRUE(rig.cache.Save("123456").ok());
    EXPECT_EQ(rig.cache.Save("12345").message(), "cache full: at most 10 bytes");
    EXPECT_TRUE(rig.cache.Save("1234").ok());
  }
  {
    // 5 % of the file system is the smaller reserve here: 5,000 of 100,000 bytes.
    CacheRig rig;
    rig.clock.Set(1, std::chrono::nanoseconds(1));
    rig.fs.SetFree(1000, 100000);
    EXPECT_EQ(rig.cache.Save("x").message(),
              "cache full: 5000 bytes must stay free on its file system");
    rig.fs.SetFree(5010, 100000);
    EXPECT_TRUE(rig.cache.Save(std::string(10, 'x')).ok());
    EXPECT_EQ(rig.cache.Save(std::string(11, 'x')).message(),
              "cache full: 5000 bytes must stay free on its file system");
    // On a large file system the reserve is 64 MiB.
    rig.fs.SetFree(uint64_t{100} << 20, uint64_t{10} << 30);
    EXPECT_TRUE(rig.cache.Save(std::string(100, 'x')).ok());
    rig.fs.SetFree((uint64_t{64} << 20) + 50, uint64_t{10} << 30);
    EXPECT_EQ(rig.cache.Save(std::string(100, 'x')).message(),
              "cache full: 67108864 bytes must stay free on its file system");
    EXPECT_EQ(FileNames(rig.dir.path()).size(), 2u);
  }
}

// A write that fails at any step is an error naming the file, and leaves nothing behind.
TEST(EventCache, AFailedWriteLeavesNothing) {
  using Call = FaultyFileSystem::Call;
  const struct {
    Call call;
    int err;
    std::string text;
  } cases[] = {
      {Call::Open, EMFILE, "open {dir}/7.ev: too many open files"},
      {Call::Write, ENOSPC, "write {dir}/7.ev: no space left on device"},
      {Call::Fsync, EIO, "sync {dir}/7.ev: input/output error"},
      {Call::Rename, EIO, "rename {dir}/7.ev: input/output error"},
  };
  for (const auto& c : cases) {
    CacheRig rig;
    rig.clock.Set(7);
    rig.fs.Fail(c.call, c.err);
    std::string text = c.text;
    text.replace(text.find("{dir}"), 5, rig.dir.path());
    EXPECT_EQ(rig.cache.Save("[]").message(), text);
    EXPECT_THAT(FileNames(rig.dir.path()), IsEmpty()) << text;
    rig.fs.Fail(Call::None, 0);
    EXPECT_EQ(*rig.cache.Save("[]"), "7.ev");
  }
}

}  // namespace
}  // namespace rovuduv::events
