/*
 * Checks that an atomic write replaces a file whole, sets its mode, leaves no temporary file and
 * fails when the parent folder is missing.
 */
#include "base/files.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

#include <gtest/gtest.h>

namespace rovuduv {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporary) {
  // The process id keeps test processes running at the same time apart; clearing the folder first
  // removes what an earlier run with the same id left.
  const fs::path dir = fs::temp_directory_path() / ("rovuduv-files-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "job_1.job").string();
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0600).ok());
  EXPECT_EQ(*ReadFile(path), "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++entries;
    EXPECT_FALSE(IsTemporaryName(e.path().filename().string()));
  }
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(WriteFileAtomic((dir / "missing/x").string(), "x", 0600).ok());
  EXPECT_FALSE(ReadFile((dir / "missing").string()).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rovuduv
