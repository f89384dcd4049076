// What a hostile ping reply may cost. The replies below are the worst shapes for a reader
// that builds a tree: each is parsed in a child process whose peak resident memory is read
// from outside (wait4), and must stay under three times the reply's size above what the
// child held before parsing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/sanitizers.hpp"
#include "control/records.hpp"

namespace rovuduv::control {
namespace {

// 4u << 20 is 4,194,304 bytes, so the limit checked at the end, 3 * kReplySize / 1024, comes to
// 12288 kB.
constexpr size_t kReplySize = 4u << 20;

// Resident memory of this process in kB.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:" is six characters long, so the number is read from just after it; strtol skips the
    // padding and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Builds head, pieces joined by sep, then tail. The last piece gets no separator, so a list made
// with "," has no trailing comma. The length lands between size - sep.size() and size +
// piece.size(), not exactly on size.
std::string Repeat(std::string_view head, std::string_view piece, std::string_view sep,
                   std::string_view tail, size_t size) {
  std::string out(head);
  // Reserved once, because growing step by step would hold an old and a new buffer together. That
  // would raise the child's peak before parsing starts, and ru_maxrss would count it.
  out.reserve(size + tail.size() + piece.size() + sep.size());
  while (out.size() + piece.size() + sep.size() + tail.size() < size) {
    out += piece;
    out += sep;
  }
  out += piece;
  out += tail;
  return out;
}

struct Shape {
  const char* name;
  std::string (*make)();
  bool readable;  // whether the reply decodes
};

// The nesting shape has an empty tail, so its brackets are never closed and it could not decode at
// any depth.
const Shape kShapes[] = {
    {"deep nesting inside an unknown member",
     [] { return Repeat(R"({"extra":)", "[", "", "", kReplySize); }, false},
    {"millions of empty file records",
     [] {
       return Repeat(R"({"envelope":{"value":{"job_id":1,"input":{"file":[)", "{}", ",", "]}}}}",
                     kReplySize);
     },
     false},
    {"millions of empty records in an unknown member",
     [] { return Repeat(R"({"extra":[)", "{}", ",", "]}", kReplySize); }, true},
    {"one huge string", [] { return Repeat(R"({"signature":")", "A", "", "\"}", kReplySize); },
     true},
    {"one huge string in an unknown member",
     [] { return Repeat(R"({"envelope":{"value":{"x":")", "A", "", "\"}}}", kReplySize); }, true},
    {"one huge string of escapes",
     [] { return Repeat(R"({"signature":")", "\\u00e9", "", "\"}", kReplySize); }, true},
    {"one huge key", [] { return Repeat(R"({")", "A", "", "\":1}", kReplySize); }, true},
    {"one huge number in an unknown member",
     [] { return Repeat(R"({"extra":1)", "0", "", "}", kReplySize); }, false},
};

TEST(ReplyBoundTest, HostileRepliesCostUnderThreeTimesTheirSize) {
  if (kSanitized) GTEST_SKIP() << "sanitizers change what memory costs";
  for (const Shape& shape : kShapes) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // ru_maxrss is a peak over a whole process life, so each shape needs a child of its own; in
    // one process a costly shape would hide the cheaper ones after it.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      std::string reply = shape.make();
      // Taken after the reply is built, so the reply's own 4 MiB belongs to the starting level and
      // only what parsing adds is measured.
      const long before = ResidentKb();
      auto parsed = ParsePingResponse(reply);
      char report[64];
      const int n = std::snprintf(report, sizeof report, "%ld %d\n", before, parsed.ok() ? 1 : 0);
      (void)!::write(pipefd[1], report, static_cast<size_t>(n));
      // Leaves without running exit handlers or flushing stdio, so output buffered by the parent
      // before the fork is not printed twice and the child never goes on into the remaining tests.
      std::_Exit(0);
    }
    ::close(pipefd[1]);
    char buf[64] = {};
    // Blocks until the child reports or ends. The parent has closed its own write end, so a child
    // that dies early gives end of file, got == 0, rather than a hang.
    const ssize_t got = ::read(pipefd[0], buf, sizeof buf - 1);
    ::close(pipefd[0]);
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shape.name;
    ASSERT_GT(got, 0) << shape.name;
    long before = 0;
    int readable = 0;
    ASSERT_EQ(std::sscanf(buf, "%ld %d", &before, &readable), 2) << shape.name;
    EXPECT_EQ(readable == 1, shape.readable) << shape.name;
    // Linux gives ru_maxrss in kB, the same unit as VmRSS, so the two can be subtracted directly.
    const long aboveKb = usage.ru_maxrss - before;
    EXPECT_LT(aboveKb, static_cast<long>(3 * kReplySize / 1024))
        << shape.name << ": " << aboveKb << " kB above " << before << " kB";
    std::printf("%s: peak %ld kB above idle for a %zu kB reply\n", shape.name, aboveKb,
                kReplySize / 1024);
  }
}

}  // namespace
}  // namespace rovuduv::control
