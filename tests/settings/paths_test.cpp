#include "settings/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/capture.hpp"

namespace rovuduv::settings {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh temporary working folder with the KESTOR variables unset.
class PathsTest : public testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           fs::path("rovuduv-paths-" + std::to_string(::getpid()) + "-" +
                    testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);
    fs::current_path(dir_);
    unsetenv("KESTOR_CFG_PATH");
    unsetenv("KESTOR_HOME");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    unsetenv("KESTOR_CFG_PATH");
    unsetenv("KESTOR_HOME");
  }
  fs::path old_cwd_;
  fs::path dir_;
};

TEST_F(PathsTest, DefaultsToTheWorkingFolder) {
  EXPECT_EQ(CurrentPath(), dir_.string());
  EXPECT_EQ(DataPath(), (dir_ / "data").string());
  EXPECT_EQ(processDir(), (dir_ / "data/process").string());
  EXPECT_EQ(submitDir("job_1.result"), (dir_ / "data/submit/job_1.result").string());
  EXPECT_EQ(eventsDir(), (dir_ / "data/events").string());
  EXPECT_EQ(dataDir("job_1.started"), (dir_ / "data/job_1.started").string());
}

TEST_F(PathsTest, RelativeVariablesAreMadeAbsolute) {
  fs::create_directories(dir_ / "cfg");
  setenv("KESTOR_CFG_PATH", "cfg/../cfg", 1);
  setenv("KESTOR_HOME", "home", 1);
  EXPECT_EQ(CurrentPath(), (dir_ / "cfg").string());
  EXPECT_EQ(processDir(), (dir_ / "home/data/process").string());
}

TEST_F(PathsTest, MissingConfigRootIsFatal) {
  setenv("KESTOR_CFG_PATH", "/nonexistent/rovuduv", 1);
  EXPECT_EXIT(CurrentPath(), testing::ExitedWithCode(1),
              "KESTOR ERROR: stat /nonexistent/rovuduv: no such file or directory");
}

TEST_F(PathsTest, AbsPathNeedsAnExistingPath) {
  EXPECT_TRUE(AbsPath(".").ok());
  auto r = AbsPath("missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "stat " + (dir_ / "missing").string() + ": no such file or directory");
}

TEST_F(PathsTest, CheckPathsCreatesTheTree) {
  logging::ScopedCapture cap;
  checkPaths();
  for (const char* sub : {"data", "data/submit", "data/process", "data/events"}) {
    EXPECT_TRUE(fs::is_directory(dir_ / sub)) << sub;
  }
  EXPECT_THAT(cap.Out(),
              testing::HasSubstr("KESTOR INFO: data path is: " + (dir_ / "data").string() + "\n"));
  EXPECT_THAT(cap.Out(), testing::HasSubstr("KESTOR INFO: data path not found, creating it\n"));
  cap.Clear();
  checkPaths();  // a second start finds everything in place
  EXPECT_THAT(cap.Out(), testing::Not(testing::HasSubstr("creating")));
}

TEST_F(PathsTest, UncreatableSubfolderEndsStart) {
  fs::create_directories(dir_ / "data");
  {
    std::FILE* f = std::fopen((dir_ / "data/process").c_str(), "w");
    std::fclose(f);
  }
  EXPECT_EXIT(checkPaths(), testing::ExitedWithCode(1), "cannot create process path");
}

TEST_F(PathsTest, HomeRootFallsBackToTheExecutablesFolder) {
  const fs::path gone = dir_ / "gone";
  fs::create_directories(gone);
  fs::current_path(gone);
  fs::remove(gone);
  const std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(HomeRoot(), exe_dir);
  fs::current_path(dir_);
}

// Moves the calling process into a folder and removes that folder, so that the working
// folder can no longer be determined. Runs inside the death test's child only.
void LoseWorkingFolder(const fs::path& parent) {
  const fs::path gone = parent / "gone";
  fs::create_directories(gone);
  fs::current_path(gone);
  fs::remove(gone);
}

// Without a working folder, a root that has to be made absolute against it is an error and
// exit 1, never "/" or a relative path.
TEST_F(PathsTest, NoWorkingFolderIsFatalForRootsThatNeedIt) {
  fs::create_directories(dir_ / "cfg");
  struct Case {
    const char* name;
    const char* cfg;   // KESTOR_CFG_PATH, nullptr for unset
    const char* home;  // KESTOR_HOME, nullptr for unset
    bool home_root;    // exercise HomeRoot instead of CurrentPath
  };
  const Case cases[] = {
      {"config root unset", nullptr, nullptr, false},
      {"config root relative", "cfg", nullptr, false},
      {"home root relative", nullptr, "home", true},
      {"home root dot", nullptr, ".", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cfg)
      setenv("KESTOR_CFG_PATH", c.cfg, 1);
    else
      unsetenv("KESTOR_CFG_PATH");
    if (c.home)
      setenv("KESTOR_HOME", c.home, 1);
    else
      unsetenv("KESTOR_HOME");
    EXPECT_EXIT(
        {
          LoseWorkingFolder(dir_);
          if (c.home_root) {
            (void)HomeRoot();
          } else {
            (void)CurrentPath();
          }
          std::_Exit(0);
        },
        testing::ExitedWithCode(1), "KESTOR ERROR: getcwd: no such file or directory\n");
  }
}

TEST_F(PathsTest, AbsoluteRootsNeedNoWorkingFolder) {
  fs::create_directories(dir_ / "cfg");
  setenv("KESTOR_CFG_PATH", (dir_ / "cfg").c_str(), 1);
  setenv("KESTOR_HOME", (dir_ / "home").c_str(), 1);
  LoseWorkingFolder(dir_);
  EXPECT_EQ(CurrentPath(), (dir_ / "cfg").string());
  EXPECT_EQ(processDir(), (dir_ / "home/data/process").string());
  auto rel = AbsPath("cfg");
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.message(), "getcwd: no such file or directory");
  fs::current_path(dir_);
}

}  // namespace
}  // namespace rovuduv::settings
