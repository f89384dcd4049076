#include "cve/report_folder.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace rovuduv::cve {
namespace {

namespace fs = std::filesystem;
using rovuduv::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ListReportsTest, OnlyEntriesThatAreNotFoldersAndEndInLowerCaseJson) {
  TempDir dir;
  for (const char* name : {"z.json", "a.json", "b.JSON", "c.json.tmp", "json", ".json", "x.Json"}) {
    Write(dir / name, "{}");
  }
  fs::create_directory(dir / "d.json");
  fs::create_directory_symlink(dir / "d.json", dir / "folder-link.json");
  fs::create_symlink(dir / "a.json", dir / "file-link.json");
  auto names = ListReports(dir.path());
  ASSERT_TRUE(names.ok()) << names.message();
  // A link is not a folder in the listing, whatever it points to; reading it will tell.
  EXPECT_THAT(*names,
              ElementsAre(".json", "a.json", "file-link.json", "folder-link.json", "z.json"));
}

TEST(ListReportsTest, MissingOrNonFolderPathIsAnError) {
  TempDir dir;
  Write(dir / "plain", "");
  EXPECT_EQ(ListReports(dir / "missing").message(),
            "open " + dir.path() + "/missing: no such file or directory");
  EXPECT_EQ(ListReports(dir / "plain").message(), "open " + dir.path() + "/plain: not a directory");
}

TEST(FolderWatcherTest, ReportsEachCreationOnceInNameOrder) {
  TempDir dir;
  Write(dir / "old.json", "1");
  FolderWatcher w(dir.path());
  ASSERT_TRUE(w.Add().ok());
  EXPECT_THAT(*w.Poll(), IsEmpty());  // present at the start: known

  Write(dir / "c.json", "1");
  Write(dir / "b.json", "1");
  Write(dir / "a.txt", "1");
  fs::create_directory(dir / "sub.json");
  EXPECT_THAT(*w.Poll(), ElementsAre(dir / "b.json", dir / "c.json"));
  EXPECT_THAT(*w.Poll(), IsEmpty());

  // Rewritten in place: not new. Given a report name: new.
  Write(dir / "b.json", "22");
  fs::rename(dir / "a.txt", dir / "a.json");
  EXPECT_THAT(*w.Poll(), ElementsAre(dir / "a.json"));

  // Renamed within the folder: reported under the new name, so it cannot be stranded.
  fs::rename(dir / "c.json", dir / "e.json");
  EXPECT_THAT(*w.Poll(), ElementsAre(dir / "e.json"));

  // Gone at one poll, back at a later one: new again.
  fs::remove(dir / "old.json");
  EXPECT_THAT(*w.Poll(), IsEmpty());
  Write(dir / "old.json", "2");
  EXPECT_THAT(*w.Poll(), ElementsAre(dir / "old.json"));

  // Forgotten while still there: found again by the next poll.
  w.Forget(dir / "b.json");
  w.Forget(dir / "never-seen.json");
  EXPECT_THAT(*w.Poll(), ElementsAre(dir / "b.json"));
  EXPECT_THAT(*w.Poll(), IsEmpty());
}

TEST(FolderWatcherTest, FailedPollKeepsWhatItKnew) {
  TempDir dir;
  const std::string folder = dir / "cve";
  fs::create_directory(folder);
  Write(folder + "/kept.json", "1");
  FolderWatcher w(folder);
  EXPECT_EQ(FolderWatcher(dir / "none").Add().message(),
            "open " + dir.path() + "/none: no such file or directory");
  ASSERT_TRUE(w.Add().ok());

  fs::rename(folder, dir / "away");
  EXPECT_EQ(w.Poll().message(), "open " + folder + ": no such file or directory");
  fs::rename(dir / "away", folder);
  Write(folder + "/new.json", "1");
  EXPECT_THAT(*w.Poll(), ElementsAre(folder + "/new.json"));
}

}  // namespace
}  // namespace rovuduv::cve
