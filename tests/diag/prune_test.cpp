#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "diag/file_rotator.hpp"
#include "diag/prune.hpp"
#include "logging/capture.hpp"
#include "rotator_test_util.hpp"
#include "testing/temp_dir.hpp"

namespace rovuduv::diag {
namespace {

namespace fs = std::filesystem;
using test::SetMtime;

constexpr int64_t kDay = 86400;

struct Entry {
  std::string path;  // under the trace folder; a trailing "/" makes a folder
  int64_t age;       // seconds before now
  bool kept;
};

class PruneTest : public ::testing::Test {
 protected:
  void Make(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      const std::string p = dir_ / e.path;
      if (e.path.back() == '/') {
        fs::create_directories(p);
        ASSERT_TRUE(fs::is_directory(p)) << p;
      } else {
        fs::create_directories(fs::path(p).parent_path());
        ASSERT_TRUE(WriteFileAtomic(p, "x\n", 0644).ok()) << p;
      }
    }
    // Ages last: making a file inside a folder changes the folder.
    for (const Entry& e : entries) ASSERT_TRUE(SetMtime(dir_ / e.path, now_ - e.age)) << e.path;
  }
  void ExpectKept(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / e.path)), e.kept) << e.path;
    }
  }

  testing::TempDir dir_;
  const int64_t now_ = test::Seconds(test::LocalTime(2026, 3, 5, 12, 0, 0));
  logging::ScopedCapture capture_;
};

const std::vector<Entry> kTree = {
    {"kestor.2026-02-26.0001.log", 7 * kDay + 1, false},  // one second past the age: deleted
    {"kestor.2026-02-26.0002.log", 7 * kDay, true},       // exactly the age: kept
    {"kestor.2026-03-05.0001.log", 10, true},
    {"kestor.log", 30 * kDay, true},                              // the active file
    {"other.2026-01-01.0001.log", 30 * kDay, true},               // another base name
    {"kestor.2026-01-01.0001.txt", 30 * kDay, true},              // another suffix
    {"kestor.folder.log/", 30 * kDay, true},                      // folders stay
    {"kestor.old/kestor.2026-01-01.0001.log", 30 * kDay, false},  // below the base name
    {"kestor.old/", 30 * kDay, true},
    {"archive/kestor.2026-01-01.0001.log", 30 * kDay, true},  // path does not begin with it
};

TEST_F(PruneTest, DeletesOnlyOldRotatedFiles) {
  Make(kTree);
  deleteOldFiles({dir_ / "kestor.log", dir_ / "kestor", ".log", 7, now_});
  ExpectKept(kTree);
  EXPECT_EQ(capture_.Err(), "");
}

TEST_F(PruneTest, LinksAndOtherUsersFilesAreNeitherFollowedNorDeleted) {
  Make({{"target/kestor.2026-01-01.0001.log", 0, true}, {"target/", 0, true}});
  const std::string folderLink = dir_ / "kestor.link.log";
  fs::create_directory_symlink(dir_ / "target", folderLink);
  const std::string fileLink = dir_ / "kestor.2026-01-02.0001.log";
  fs::create_symlink(dir_ / "target/kestor.2026-01-01.0001.log", fileLink);
  for (const std::string& link : {folderLink, fileLink}) {
    ASSERT_TRUE(SetMtime(link, now_ - 30 * kDay));
  }
  const std::string theirs = dir_ / "kestor.2026-01-03.0001.log";
  if (::geteuid() == 0) {
    Make({{"kestor.2026-01-03.0001.log", 30 * kDay, true}});
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  deleteOldFiles({dir_ / "kestor.log", dir_ / "kestor", ".log", 7, now_});
  EXPECT_TRUE(fs::exists(fs::symlink_status(folderLink)));
  EXPECT_TRUE(fs::exists(fs::symlink_status(fileLink)));
  EXPECT_TRUE(fs::exists(dir_ / "target/kestor.2026-01-01.0001.log"));
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::exists(theirs));
  }
  EXPECT_EQ(capture_.Err(), "");
}

TEST_F(PruneTest, MissingFolderIsReportedAndTheWalkEnds) {
  const std::string gone = dir_ / "gone";
  deleteOldFiles({gone + "/kestor.log", gone + "/kestor", ".log", 7, now_});
  EXPECT_EQ(capture_.Err(), "FileRotator.deleteOldFiles: unable to get file info: open " + gone +
                                ": no such file or directory, path: " + gone + "\n");
}

// Refuses to open one chosen subfolder.
class ClosedFolder : public FileSystem {
 public:
  explicit ClosedFolder(std::string name) : name_(std::move(name)) {}
  int OpenAt(int dirfd, const char* name, int flags, mode_t mode) override {
    if (name_ == name) {
      errno = EACCES;
      return -1;
    }
    return FileSystem::OpenAt(dirfd, name, flags, mode);
  }

 private:
  std::string name_;
};

TEST_F(PruneTest, FolderThatCannotBeOpenedIsReportedAndTheWalkGoesOn) {
  const std::vector<Entry> tree = {
      {"closed/kestor.2026-01-01.0001.log", 30 * kDay, true},
      {"closed/", 30 * kDay, true},
      {"kestor.2026-01-01.0001.log", 30 * kDay, false},
      {"kestor.sub/kestor.2026-01-01.0001.log", 30 * kDay, false},
      {"kestor.sub/", 30 * kDay, true},
  };
  Make(tree);
  ClosedFolder closed("closed");
  auto folder = Folder::Open(dir_.path(), closed);
  ASSERT_TRUE(folder.ok()) << folder.message();
  deleteOldFiles({dir_ / "kestor.log", dir_ / "kestor", ".log", 7, now_, *folder});
  ExpectKept(tree);
  EXPECT_EQ(capture_.Err(), "FileRotator.deleteOldFiles: unable to get file info: open " +
                                (dir_ / "closed") +
                                ": permission denied, path: " + (dir_ / "closed") + "\n");
}

TEST_F(PruneTest, EveryRotationPrunesInTheBackground) {
  Make(kTree);
  test::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(now_))};
  RotatorSettings s;
  s.clock = &clock;
  auto r = newLogFileRotator(dir_ / "kestor.log", s);
  ASSERT_TRUE(r.ok()) << r.message();
  (*r)->WaitForPruning();
  // The old active file was moved away first, so it is a young rotated file now (its last
  // change is kept by the move: 30 days, hence deleted as well).
  std::vector<Entry> want = kTree;
  want[3].kept = true;  // a new, empty kestor.log
  ExpectKept(want);
  int rotated = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    rotated += e.path().filename().string().starts_with("kestor.2026-03-05.");
  }
  // kestor.2026-03-05.0001.log existed; the old active file would have become 0002, and is
  // gone with its age.
  EXPECT_EQ(rotated, 1);
  EXPECT_EQ(capture_.Err(), "");
}

}  // namespace
}  // namespace rovuduv::diag
