// The agent as a process whose standard output and error go to the journal: a service manager
// says so with JOURNAL_STREAM, the device and inode of that stream. The agent then puts the
// syslog priority of each leveled line before it; elsewhere its output stays as it is. The
// log file of the test stands for the journal's stream.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "settings/paths.hpp"
#include "support/process.hpp"
#include "testing/log_lines.hpp"
#include "testing/temp_dir.hpp"

namespace rovuduv::runtime {
namespace {

using rovuduv::testing::ReadText;
using rovuduv::testing::StartAgent;

std::string DeviceAndInode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return fmt::format("{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

using ::rovuduv::testing::SplitLines;

// Runs `rovuduv launch` without a host identity, which starts, logs and exits with status 1,
// with its output appended to `log` and JOURNAL_STREAM set to `journal`.
std::string RunWithoutIdentity(const std::string& root, const std::string& log,
                               const std::string& journal) {
  auto agent = StartAgent(
      ROVUDUV_BINARY_DIR,
      {.cfgRoot = root, .bin = root, .env = {"JOURNAL_STREAM=" + journal}, .logPath = log});
  EXPECT_TRUE(agent);
  if (!agent) return {};
  EXPECT_EQ(agent->WaitExit(std::chrono::seconds(60)), 1);
  return ReadText(log);
}

TEST(JournalEndToEndTest, LinesCarryTheirPriorityOnlyWhenTheStreamIsTheJournal) {
  ::rovuduv::testing::TempDir tmp;
  const std::string root = tmp / "root";
  ASSERT_TRUE(settings::MakeDirs(root).ok());
  const std::string journal = tmp / "journal";
  std::ofstream(journal).close();

  const std::string out = RunWithoutIdentity(root, journal, DeviceAndInode(journal));
  const std::regex leveled(R"((<[0-9]>)?[0-9/]{10} [0-9:.]{15} (KESTOR|KODO) ([A-Z]+): .*)");
  const std::regex plain(R"((<[0-9]>)?[0-9/]{10} [0-9:]{8} (.*))");
  const std::map<std::string, std::string> priorities = {
      {"ERROR", "<3>"}, {"WARNING", "<4>"}, {"INFO", "<6>"}, {"DEBUG", "<7>"}};
  int infos = 0, fatal = 0;
  for (const std::string& line : SplitLines(out)) {
    std::smatch m;
    if (std::regex_match(line, m, leveled)) {
      EXPECT_EQ(m[1].str(), priorities.at(m[3].str())) << line;
      infos += m[3] == "INFO";
    } else if (std::regex_match(line, m, plain)) {
      ASSERT_EQ(m[2].str(),
                "cannot start kestor: host identity file " + root + "/identity.json does not exist")
          << out;
      EXPECT_EQ(m[1].str(), "<3>") << line;
      ++fatal;
    } else {
      // The banner has no level.
      ASSERT_FALSE(line.empty()) << out;
      EXPECT_TRUE(line.front() == '+' || line.front() == '|') << line;
    }
  }
  EXPECT_GE(infos, 2) << out;
  EXPECT_EQ(fatal, 1) << out;

  // The same run with JOURNAL_STREAM naming another file: not a line changes.
  const std::string other = tmp / "other";
  std::ofstream(other).close();
  const std::string elsewhere = tmp / "elsewhere";
  const std::string plainOut = RunWithoutIdentity(root, elsewhere, DeviceAndInode(other));
  ASSERT_FALSE(plainOut.empty());
  for (const std::string& line : SplitLines(plainOut)) EXPECT_FALSE(line.starts_with("<")) << line;
  EXPECT_NE(plainOut.find(" KESTOR INFO: launching kestor version "), std::string::npos);
}

}  // namespace
}  // namespace rovuduv::runtime
