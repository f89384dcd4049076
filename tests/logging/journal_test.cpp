/*
 * Checks how log text reaches a journal: whether a descriptor is the stream that a "device:inode"
 * text names, how text gets its "<N>" priority prefixes, and which priority each logger hands to
 * the sink. The first two parts compare results for a pipe's own numbers and for literal strings.
 * The last installs a recording sink, writes through the line, plain and structured loggers, and
 * compares the recorded lines in order. The sink and the structured level are shared by the
 * loggers, so both are put back at the end.
 */
#include "logging/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/logger.hpp"
#include "logging/structured.hpp"

namespace rovuduv::logging {
namespace {

// A pipe, which stands for the journal's stream socket: a file with a device and an inode.
class Pipe {
 public:
  // EXPECT, since ASSERT returns from the function and cannot be used in a constructor. After a
  // failed pipe() both descriptors keep their -1.
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

// The text form that IsJournalStream is given, such as "14:52011". The casts fix one integer type
// for the formatter, whatever width the platform gives the two fields.
std::string DeviceAndInode(int fd) {
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  return fmt::format("{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

TEST(JournalStream, NamesOnlyTheFileItsValueNames) {
  Pipe pipe;
  const std::string self = DeviceAndInode(pipe.read_end());
  // Splits at the colon, "14:52011" into "14" and "52011", so that the refused texts below can be
  // built from the real numbers and differ from the accepted one in a single detail.
  const std::string device = self.substr(0, self.find(':'));
  const std::string inode = self.substr(self.find(':') + 1);
  EXPECT_TRUE(IsJournalStream(pipe.read_end(), self.c_str()));
  // Both ends of a pipe are one file; another pipe is another.
  EXPECT_TRUE(IsJournalStream(pipe.write_end(), self.c_str()));
  Pipe other;
  EXPECT_FALSE(IsJournalStream(other.write_end(), self.c_str()));
  EXPECT_FALSE(IsJournalStream(pipe.read_end(), nullptr));
  EXPECT_FALSE(IsJournalStream(-1, self.c_str()));
  // A lenient number parser would take several of these, as it skips blanks, accepts signs or
  // stops at the first character that is no digit. The run of 23 nines does not fit in 64 bits.
  // The last text is well formed, but its extra digit makes the inode ten times as large.
  const std::vector<std::string> refused = {
      "",
      device,
      device + ":",
      ":" + inode,
      self + ":1",
      self + "x",
      " " + self,
      "+" + self,
      "-" + self,
      device + ":+" + inode,
      device + ": " + inode,
      "a:b",
      "99999999999999999999999:" + inode,
      device + ":" + inode + "0",
  };
  for (const std::string& value : refused) {
    EXPECT_FALSE(IsJournalStream(pipe.read_end(), value.c_str())) << "'" << value << "'";
  }
}

TEST(JournalStream, PrefixesEveryLineWithItsPriority) {
  struct Case {
    Priority priority;
    std::string text, expected;
  };
  // A prefix goes before each line, the empty one in "a\n\nb" included, but not after a final
  // newline: "a\nb\n" gets two prefixes, not three. Text that starts with "<7>" already still gets
  // its own prefix, and empty text stays empty.
  const Case cases[] = {
      {Priority::Error, "2026/01/02 03:04:05.000006 KESTOR ERROR: x\n",
       "<3>2026/01/02 03:04:05.000006 KESTOR ERROR: x\n"},
      {Priority::Warning, "a\nb\n", "<4>a\n<4>b\n"},
      {Priority::Info, "a\n\nb", "<6>a\n<6>\n<6>b"},
      {Priority::Debug, "<7>already\n", "<7><7>already\n"},
      {Priority::Info, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WithPriorityPrefix(c.priority, c.text), c.expected);
}

// Records the priority each line was written with.
class PrioritySink : public Sink {
 public:
  // The loggers hold a plain pointer to this object until the destructor puts the earlier sink
  // back, so nested sinks must end in the reverse order.
  PrioritySink() : previous_(SetSink(this)) {}
  ~PrioritySink() override { SetSink(previous_); }

  // A line that arrives here came without a priority; the "none" mark makes it differ from the
  // expected "<N>" lines.
  void Write(Stream, std::string_view text) override { Record("none", text); }
  void WriteWithPriority(Stream, Priority priority, std::string_view text) override {
    Record(fmt::format("<{}>", static_cast<int>(priority)), text);
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Record(const std::string& priority, std::string_view text) {
    // Without the time stamp of the line and plain loggers.
    static const std::regex stamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:.]+ ");
    // The pattern takes stamps with and without a fraction of a second. Structured lines begin
    // with "{", so they do not match and stay whole.
    const std::string line = std::regex_replace(std::string(text), stamp, "");
    std::lock_guard lock(mu_);
    lines_.push_back(priority + " " + line);
  }

  Sink* previous_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

TEST(JournalStream, EachLoggerWritesWithThePriorityOfItsLevel) {
  PrioritySink sink;
  Kestor().Info.Print("i");
  Kestor().Warning.Print("w");
  Kestor().Error.Print("e");
  Kestor().Debug.Print("d");
  Kodo().Info.Print("i");
  Kodo().Warning.Print("w");
  Kodo().Error.Print("e");
  Kodo().Debug.Print("d");
  Plain().Print("can");
  Plain().PrintfAt(Priority::Error, "cannot {}", "start");
  const Level before = StructuredLevel();
  // At the lowest level the trace and debug records below pass the filter too.
  SetStructuredLevel(Level::Trace);
  StructuredLog(Level::Trace, "t");
  StructuredLog(Level::Debug, "d");
  StructuredLog(Level::Info, "i");
  StructuredLog(Level::Warn, "w");
  StructuredLog(Level::Error, "e");
  StructuredLog(Level::Fatal, "f");
  StructuredLog(Level::NoLevel, "n");
  SetStructuredLevel(before);

  std::vector<std::string> lines = sink.Lines();
  for (std::string& line : lines) {
    // Structured lines: the level and message members are enough.
    const size_t time = line.find(",\"time\":");
    // Cuts from the time member up to the message member:
    // {"level":"info","time":"...","message":"i"} becomes {"level":"info","message":"i"}. Lines of
    // the other loggers have no such member and stay as they are.
    if (time != std::string::npos) line.erase(time, line.find(",\"message\"") - time);
  }
  const std::vector<std::string> expected = {
      "<6> KESTOR INFO: i\n",
      "<4> KESTOR WARNING: w\n",
      "<3> KESTOR ERROR: e\n",
      "<7> KESTOR DEBUG: d\n",
      "<6> KODO INFO: i\n",
      "<4> KODO WARNING: w\n",
      "<3> KODO ERROR: e\n",
      "<7> KODO DEBUG: d\n",
      "<6> can\n",
      "<3> cannot start\n",
      "<7> {\"level\":\"trace\",\"message\":\"t\"}\n",
      "<7> {\"level\":\"debug\",\"message\":\"d\"}\n",
      "<6> {\"level\":\"info\",\"message\":\"i\"}\n",
      "<4> {\"level\":\"warn\",\"message\":\"w\"}\n",
      "<3> {\"level\":\"error\",\"message\":\"e\"}\n",
      "<3> {\"level\":\"fatal\",\"message\":\"f\"}\n",
      "<6> {\"level\":\"\",\"message\":\"n\"}\n",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace rovuduv::logging
