#include "settings/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(PathsTest, FoldersAreTheAgentsAloneWhateverTheUmask) {
  logging::ScopedCapture cap;
  const mode_t old = ::umask(0);
  checkPaths();
  ::umask(0277);  // a mask that would leave the owner unable to write
  fs::create_directories(dir_ / "home");
  setenv("KESTOR_HOME", (dir_ / "home").c_str(), 1);
  checkPaths();
  ::umask(old);
  for (const char* sub : {"data", "data/submit", "data/process", "data/events", "home/data",
                          "home/data/submit", "home/data/process", "home/data/events"}) {
    EXPECT_EQ(ModeOf(dir_ / sub), 0700u) << sub;
  }
}

// A data folder that another user may write, or owns, lets that user plant jobs that the
// agent runs as its own user: refused at start with the command that mends it.
TEST_F(PathsTest, LooseOrForeignDataFoldersEndTheStart) {
  const std::string data = (dir_ / "data").string();
  struct Case {
    const char* folder;
    mode_t mode;
  };
  for (const Case& c : {Case{"data", 0777}, Case{"data/process", 0770}, Case{"data/events", 0702},
                        Case{"data/submit", 0720}}) {
    fs::create_directories(dir_ / "data/submit");
    fs::create_directories(dir_ / "data/process");
    fs::create_directories(dir_ / "data/events");
    const std::string folder = (dir_ / c.folder).string();
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", c.mode);
    EXPECT_EXIT(checkPaths(), testing::ExitedWithCode(1),
                "KESTOR ERROR: data folder " + folder + " is writable by group or others \\(mode " +
                    mode + "\\); run \"chmod go-w " + folder + "\"")
        << c.folder;
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  ASSERT_EQ(::chown((dir_ / "data/process").c_str(), 65534, 65534), 0);
  EXPECT_EXIT(checkPaths(), testing::ExitedWithCode(1),
              "KESTOR ERROR: data folder " + data +
                  "/process is owned by user 65534, not by the agent's user 0; run \"chown 0 " +
                  data + "/process\"");
}

// The home root's tree is made at start too when it lies apart from the configuration root.
TEST_F(PathsTest, HomeRootApartGetsItsTree) {
  logging::ScopedCapture cap;
  setenv("KESTOR_HOME", (dir_ / "home/deeper").c_str(), 1);
  checkPaths();
  for (const char* sub : {"data/submit", "data/process", "data/events", "home/deeper/data/submit",
                          "home/deeper/data/process", "home/deeper/data/events"}) {
    EXPECT_TRUE(fs::is_directory(dir_ / sub)) << sub;
  }
}

TEST_F(PathsTest, LeftoversOfInterruptedWritesGoAtStart) {
  logging::ScopedCapture cap;
  setenv("KESTOR_HOME", (dir_ / "home").c_str(), 1);
  checkPaths();
  const char* leftovers[] = {"home/data/process/.tmp-job_1.job.3f2a",
                             "home/data/submit/.tmp-job_1.result.9",
                             "home/data/.tmp-finished_jobs.1", "data/events/.tmp-7.ev.2"};
  const char* kept[] = {"home/data/process/job_2.job", "home/data/submit/x.tmp-",
                        "home/data/process/tmp-job_3.job"};
  for (const char* f : leftovers) std::ofstream(dir_ / f) << "secret";
  for (const char* f : kept) std::ofstream(dir_ / f) << "{}";
  checkPaths();
  for (const char* f : leftovers) EXPECT_FALSE(fs::exists(dir_ / f)) << f;
  for (const char* f : kept) EXPECT_TRUE(fs::exists(dir_ / f)) << f;
}

// With the folders as the agent makes them, another user cannot plant a job.
TEST_F(PathsTest, AnotherUserCannotPlantAJob) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  logging::ScopedCapture cap;
  ::umask(0);
  checkPaths();
  ::umask(022);
  const std::string target = (dir_ / "data/process/job_1.job").string();
  const std::string marker = (dir_ / "data/job_1.started").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As nobody: neither a job file nor a link under a marker's name can be put in place.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0666);
    if (fd >= 0 || errno != EACCES) std::_Exit(3);
    if (::symlink("/etc/passwd", marker.c_str()) == 0 || errno != EACCES) std::_Exit(4);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace rovuduv::settings
