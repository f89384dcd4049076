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
#include "testing/as_nobody.hpp"

namespace rovuduv::settings {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh temporary working folder with the KESTOR variables unset.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           fs::path("rovuduv-paths-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
  EXPECT_EXIT(CurrentPath(), ::testing::ExitedWithCode(1),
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
  EXPECT_THAT(cap.Out(), ::testing::HasSubstr(
                             "KESTOR INFO: data path is: " + (dir_ / "data").string() + "\n"));
  EXPECT_THAT(cap.Out(), ::testing::HasSubstr("KESTOR INFO: data path not found, creating it\n"));
  cap.Clear();
  checkPaths();  // a second start finds everything in place
  EXPECT_THAT(cap.Out(), ::testing::Not(::testing::HasSubstr("creating")));
}

TEST_F(PathsTest, UncreatableSubfolderEndsStart) {
  fs::create_directories(dir_ / "data");
  {
    std::FILE* f = std::fopen((dir_ / "data/process").c_str(), "w");
    std::fclose(f);
  }
  EXPECT_EXIT(checkPaths(), ::testing::ExitedWithCode(1), "cannot create process path");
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
        ::testing::ExitedWithCode(1), "KESTOR ERROR: getcwd: no such file or directory\n");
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
    EXPECT_EXIT(checkPaths(), ::testing::ExitedWithCode(1),
                "KESTOR ERROR: data folder " + folder + " is writable by group or others \\(mode " +
                    mode + "\\); run \"chmod go-w " + folder + "\"")
        << c.folder;
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder away";
  ASSERT_EQ(::chown((dir_ / "data/process").c_str(), 65534, 65534), 0);
  EXPECT_EXIT(checkPaths(), ::testing::ExitedWithCode(1),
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

namespace rovuduv::settings {
namespace {

// `text` as a regular expression that matches exactly it, for death-test messages.
std::string Literally(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

using ::rovuduv::testing::kNobody;

// checkPaths with its lines kept from the output (a death test's lines must reach it).
void QuietCheck(bool tracing = false) {
  logging::ScopedCapture cap;
  checkPaths(tracing);
}

// Every folder above the data folders is checked as strict modes check a user's files: owned
// by root or the agent's user and writable by neither group nor others, unless it is root's
// and sticky. Whoever may write one may put a folder of their own in place of the data
// folder, and with it jobs that run as root.
TEST_F(PathsTest, FoldersAboveTheDataFoldersAreChecked) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    const char* loose;  // the folder, under the test's folder, that is given away or opened
    mode_t mode;
    bool nobodys;      // given to nobody
    const char* cfg;   // KESTOR_CFG_PATH under the test's folder
    const char* home;  // KESTOR_HOME under the test's folder, or none
    bool needsRoot;
    bool homeMadeAtStart;  // the home root does not exist before the start
  };
  const Case cases[] = {
      {"the configuration root's parent open to all", "open", 0777, false, "open/cfg", nullptr,
       false, false},
      {"the configuration root writable by its group", "cfg", 0775, false, "cfg", nullptr, false,
       false},
      {"the home root open to all", "home", 0757, false, "cfg", "home", false, false},
      {"a home below a folder open to all", "open", 0777, false, "cfg", "open/new/home", false,
       true},
      // The attack that ran code as root: a home in a folder of nobody's, mode 0755.
      {"the home root's parent owned by nobody", "nobodys", 0755, true, "cfg", "nobodys/kestor",
       true, true},
      {"a sticky folder that is not root's", "sticky", 01777, true, "cfg", "sticky/home", true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    fs::remove_all(dir_);
    fs::create_directories(dir_ / c.cfg);
    if (c.home != nullptr && !c.homeMadeAtStart) fs::create_directories(dir_ / c.home);
    fs::create_directories(dir_ / c.loose);
    const std::string loose = (dir_ / c.loose).string();
    ASSERT_EQ(::chmod(loose.c_str(), c.mode), 0);
    if (c.nobodys) {
      ASSERT_EQ(::chown(loose.c_str(), kNobody, kNobody), 0);
    }
    setenv("KESTOR_CFG_PATH", (dir_ / c.cfg).c_str(), 1);
    if (c.home != nullptr) {
      setenv("KESTOR_HOME", (dir_ / c.home).c_str(), 1);
    } else {
      unsetenv("KESTOR_HOME");
    }
    const std::string data = ((c.home != nullptr ? dir_ / c.home : dir_ / c.cfg) / "data").string();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", c.mode);
    const std::string line =
        c.nobodys ? "folder " + loose + " above the data folder " + data +
                        " is owned by user 65534, not by root or the agent's user 0; run \"chown "
                        "0 " +
                        loose + "\""
                  : "folder " + loose + " above the data folder " + data +
                        " is writable by group or others (mode " + mode + "); run \"chmod go-w " +
                        loose + "\"";
    EXPECT_EXIT(checkPaths(), ::testing::ExitedWithCode(1),
                Literally("KESTOR ERROR: " + line + "\n"));
    // Nothing was made below the refused folder.
    if (c.homeMadeAtStart) {
      EXPECT_TRUE(fs::is_empty(dir_ / c.loose));
    }
  }
  unsetenv("KESTOR_HOME");
  unsetenv("KESTOR_CFG_PATH");
}

// A sticky folder of root's (as /tmp) is fine above the data folders, and a link on the way
// is followed only within checked folders: its target is checked in turn.
TEST_F(PathsTest, ASafeLinkOrRootsStickyFolderIsAccepted) {
  fs::create_directories(dir_ / "real/home");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  setenv("KESTOR_HOME", (dir_ / "link/home").c_str(), 1);
  QuietCheck();
  EXPECT_TRUE(fs::is_directory(dir_ / "real/home/data/process"));
  auto home = HomeDataFolder();
  ASSERT_TRUE(home.ok()) << home.message();
  EXPECT_EQ(home->path(), (dir_ / "real/home/data").string());

  // The link's target open to all: refused, named as it is.
  ASSERT_EQ(::chmod((dir_ / "real").c_str(), 0777), 0);
  EXPECT_EXIT(checkPaths(), ::testing::ExitedWithCode(1),
              Literally("KESTOR ERROR: folder " + (dir_ / "real").string() +
                        " above the data folder " + (dir_ / "link/home/data").string() +
                        " is writable by group or others (mode 0777); run \"chmod go-w " +
                        (dir_ / "real").string() + "\"\n"));
  ASSERT_EQ(::chmod((dir_ / "real").c_str(), 0755), 0);

  if (::geteuid() != 0) GTEST_SKIP() << "a sticky folder of root's needs root";
  fs::create_directories(dir_ / "sticky");
  ASSERT_EQ(::chmod((dir_ / "sticky").c_str(), 01777), 0);
  setenv("KESTOR_HOME", (dir_ / "sticky/home").c_str(), 1);
  QuietCheck();
  EXPECT_TRUE(fs::is_directory(dir_ / "sticky/home/data/submit"));
}

// The trace log's folder is checked like the others, before the tracer could write to it: a
// link or a loose folder under its name ends the start, and nothing is written through it.
TEST_F(PathsTest, TheTraceFolderIsCheckedLikeTheOthers) {
  QuietCheck();
  EXPECT_FALSE(fs::exists(dir_ / "data/trace")) << "made only for tracing";
  QuietCheck(/*tracing=*/true);
  EXPECT_EQ(ModeOf(dir_ / "data/trace"), 0700u);

  ASSERT_EQ(::chmod((dir_ / "data/trace").c_str(), 0777), 0);
  const std::string trace = (dir_ / "data/trace").string();
  for (bool tracing : {false, true}) {
    EXPECT_EXIT(checkPaths(tracing), ::testing::ExitedWithCode(1),
                Literally("KESTOR ERROR: data folder " + trace +
                          " is writable by group or others (mode 0777); run \"chmod go-w " + trace +
                          "\"\n"));
  }
  fs::remove(dir_ / "data/trace");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "data/trace");
  for (bool tracing : {false, true}) {
    EXPECT_EXIT(checkPaths(tracing), ::testing::ExitedWithCode(1),
                Literally("KESTOR ERROR: cannot create trace path: " + trace +
                          " is a symbolic link, not a folder\n"));
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// The data folders stay open from the check on: a folder put in the place of one later is
// never reached through them.
TEST_F(PathsTest, TheCheckedDataFoldersStayOpen) {
  fs::create_directories(dir_ / "home");
  setenv("KESTOR_HOME", (dir_ / "home").c_str(), 1);
  QuietCheck();
  fs::rename(dir_ / "home/data", dir_ / "home/aside");
  fs::rename(dir_ / "data", dir_ / "aside");
  fs::create_directories(dir_ / "home/data");
  fs::create_directories(dir_ / "data");
  auto home = HomeDataFolder();
  auto config = ConfigDataFolder();
  ASSERT_TRUE(home.ok() && config.ok());
  ASSERT_TRUE(home->Write("h", "x", 0600).ok());
  ASSERT_TRUE(config->Write("c", "x", 0600).ok());
  EXPECT_TRUE(fs::exists(dir_ / "home/aside/h"));
  EXPECT_TRUE(fs::exists(dir_ / "aside/c"));
  EXPECT_TRUE(fs::is_empty(dir_ / "home/data"));
  EXPECT_TRUE(fs::is_empty(dir_ / "data"));
  // The event cache's folder, reached the same way.
  auto events = home->OpenSub("events");
  ASSERT_TRUE(events.ok()) << events.message();
  EXPECT_EQ(events->path(), (dir_ / "home/data/events").string());
}

}  // namespace
}  // namespace rovuduv::settings
