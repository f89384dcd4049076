/*
 * Tests how a job's log moves between raw output, the stored JSON result and memory. A log is
 * first located as a byte span in an open output file, then streamed from that span into a result
 * file. Scanning such a file parses the small members but leaves the log on disk, to be decoded by
 * a separate load. Each case writes its input to a temporary directory, and the tests compare
 * exact bytes and exact error texts, so a change of wording or escaping fails here.
 */
#include "jobs/stored_result.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "test_util.hpp"

namespace rovuduv::jobs {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Owns the scratch directory and the descriptors opened in it. A span is only offsets, so a test
// must keep the descriptor it was found on and pass both to Span.
class StoredResultTest : public ::testing::Test {
 protected:
  // Opens a file holding `text`.
  int Open(const std::string& text) {
    // The counter gives each call its own name, so a file opened earlier in the same test is not
    // overwritten while its descriptor is still in use.
    const std::string path = root / ("f" + std::to_string(files_++));
    WriteText(path, text);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    fds_.push_back(fd);
    return fd;
  }
  std::string Span(int fd, const FileSpan& s) {
    std::string out(s.length, '\0');
    // pread takes an explicit offset, so the result does not depend on where the search left the
    // file position. Comparing with the full length makes a span that runs past the end of the
    // file fail.
    EXPECT_EQ(::pread(fd, out.data(), out.size(), static_cast<off_t>(s.offset)),
              static_cast<ssize_t>(out.size()));
    return out;
  }
  ~StoredResultTest() override {
    // The destructor body runs before the members are destroyed, so the descriptors are closed
    // while root still exists.
    for (int fd : fds_) ::close(fd);
  }

  TempDir root;
  int files_ = 0;
  std::vector<int> fds_;
};

TEST_F(StoredResultTest, LogInFileFollowsTheMarkerRule) {
  const std::string pad(70000, 'p');  // longer than one read of the scan
  // The first line with an opening marker followed by a closing one decides, and the span runs
  // from its first opening to its last closing marker; later lines are ignored. Without such a
  // line the span is the whole file, while an adjacent pair gives an empty span. The last two
  // cases put markers across 64 KiB multiples: one opening marker fills bytes 65531 to 65539,
  // across 65536, and one closing marker fills 131070 to 131079, across 131072.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<KODOLOG>done</KODOLOG>b\n", "done"},
      {"x\na <KODOLOG>one</KODOLOG> <KODOLOG>two</KODOLOG> c\nd<KODOLOG>3</KODOLOG>",
       "one</KODOLOG> <KODOLOG>two"},
      {"<KODOLOG>open\nclose</KODOLOG>\n", "<KODOLOG>open\nclose</KODOLOG>\n"},
      {"</KODOLOG><KODOLOG>\nnext <KODOLOG></KODOLOG>", ""},
      {"<KODOLOG</KODOLOG>", "<KODOLOG</KODOLOG>"},
      {"", ""},
      {pad + "<KODOLOG>" + pad + "</KODOLOG>" + pad + "\n", pad},
      {Repeat("line\n", 20000) + "<KODOLOG>late</KODOLOG>", "late"},
      {std::string(65531, 'q') + "<KODOLOG>cut</KODOLOG>", "cut"},
      {std::string(65530, 'q') + "<KODOLOG>x" + std::string(65530, 'r') + "</KODOLOG>",
       "x" + std::string(65530, 'r')},
  };
  for (const auto& [text, want] : cases) {
    const int fd = Open(text);
    auto span = FindLogInFile(fd);
    ASSERT_TRUE(span.ok()) << span.message();
    EXPECT_EQ(Span(fd, *span), want) << text.substr(0, 80);
  }
}

// The streamed result file is byte for byte the stored form, whatever the log's size and
// wherever a read cuts a multi-byte character.
TEST_F(StoredResultTest, StreamedResultFileIsTheStoredForm) {
  // The unit is 15 bytes long, so 9000 copies make 135000 bytes. Since 4369 units end at 65535,
  // offset 65536 falls between the two bytes of an é.
  const std::string unit =
      "\xc3\xa9<&\n\xf0\x9f\x98\x80\xff\"\x01\xe2\x80\xa8";  // é<&\n😀 bad " ^A U+2028
  // Valid multi-byte characters stay raw, except U+2028, which is escaped. The lone 0xff byte
  // becomes an escaped U+FFFD.
  const std::string unitJson = "\xc3\xa9\\u003c\\u0026\\n\xf0\x9f\x98\x80\\ufffd\\\"\\u0001\\u2028";
  for (size_t copies : {size_t{1}, size_t{9000}}) {
    const std::string log = Repeat(unit, copies);
    // No markers on one line (the log holds line feeds): the whole output is the log.
    const int fd = Open(log);
    auto span = FindLogInFile(fd);
    ASSERT_TRUE(span.ok());
    // The Log text must not appear in the output, because the span passed to WriteResultJson takes
    // its place. A default ZonedTime is written as 1970, unlike the year 1 that a scan gives when
    // Time is absent.
    JobResult r{7, false, "ignored", "e<", json::ZonedTime{}};
    const std::string path = root / "job_7.result";
    ASSERT_TRUE(WriteFileAtomicWith(path, 0600, [&](int out) {
                  return WriteResultJson(out, r, &*span, path);
                }).ok());
    const std::string got = ReadText(path);
    ASSERT_TRUE(got == "{\"JobId\":7,\"Success\":false,\"Log\":\"" + Repeat(unitJson, copies) +
                           "\",\"Err\":\"e\\u003c\",\"Time\":\"1970-01-01T00:00:00Z\"}")
        << got.substr(0, 300);
  }
}

// One input file and what scanning it must yield; time is compared in the form FormatTime prints.
struct ScanCase {
  std::string file;
  int64_t jobId;
  bool success;
  std::string log;  // decoded
  std::string err;
  std::string time;
};

TEST_F(StoredResultTest, ScanReadsTheSmallMembersAndLeavesTheLogInTheFile) {
  // Member names match in any letter case and the last duplicate wins, so "log" replaces "LOG".
  // Unknown members are skipped but still parsed: -1e-400 is accepted there, whereas the
  // overflowing 75e59519 is refused in the next test. Absent members keep their defaults, and a
  // null Err reads as empty.
  const std::vector<ScanCase> cases = {
      {R"({"JobId":3,"Success":true,"Log":"a\u003cb\n\ud83d\ude00","Err":"","Time":"2024-05-06T12:00:00.5+01:00"})",
       3, true, "a<b\n\xf0\x9f\x98\x80", "", "2024-05-06T12:00:00.5+01:00"},
      {R"( { "jobid" : 4 , "LOG":"x", "extra":{"a":[1,{"b":null}],"c":"\"","tiny":-1e-400}, "log":"y\/z", "Err":null, "success":false } )",
       4, false, "y/z", "", "0001-01-01T00:00:00Z"},
      {R"({"JobId":7,"JobId":null,"JobId":5,"Err":"e\tf","Time":"2024-01-02T03:04:05.120Z"})", 5,
       false, "", "e\tf", "2024-01-02T03:04:05.12Z"},
      {"{}", 0, false, "", "", "0001-01-01T00:00:00Z"},
  };
  for (const ScanCase& c : cases) {
    const std::string path = root / "r.result";
    WriteText(path, c.file);
    auto r = ScanResultFile(path);
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.message();
    EXPECT_EQ(r->JobId, c.jobId) << c.file;
    EXPECT_EQ(r->Success, c.success) << c.file;
    EXPECT_EQ(r->Log, "") << "not loaded";
    EXPECT_EQ(r->Err, c.err) << c.file;
    EXPECT_EQ(json::FormatTime(r->Time), c.time) << c.file;
    std::string log;
    // Without a LogFile the text stays empty, which is what the cases lacking a Log member expect.
    if (r->LogFile) {
      auto loaded = LoadStoredLog(*r->LogFile);
      ASSERT_TRUE(loaded.ok()) << loaded.message();
      log = *loaded;
      std::string plain;
      json::AppendString(plain, c.log, json::Escape::None);
      // plainSize is the length of the decoded log when encoded again with Escape::None, not its
      // length in the file. The 2 stands for the surrounding quotes, which it leaves out.
      EXPECT_EQ(r->LogFile->plainSize + 2, plain.size()) << c.file;
    }
    EXPECT_EQ(log, c.log) << c.file;
  }
}

// The texts of refused values are the record reader's (JSON syntax faults say where they are).
TEST_F(StoredResultTest, ScanRefusesWhatAStrictReaderRefuses) {
  const std::string kWrongJobId = R"(cannot unmarshal string into field "JobId" of type int64)";
  const std::string kNumberJobId = R"(cannot unmarshal number into field "JobId" of type int64)";
  // Byte positions count from zero. A fault inside a string is reported at the first byte after
  // its opening quote: in {"Log":"a\x"} that is 8, though the bad escape starts at 9. An integer
  // field takes only plain integer notation, so 1e2 is refused despite its whole value, as is
  // 9223372036854775808, one above the int64 maximum.
  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {"", "unexpected end of JSON input"},
      {"{", "invalid JSON at byte 1: expected a member name"},
      {"[]", "cannot unmarshal array into value of type JobResult"},
      {"null", "cannot unmarshal null into value of type JobResult"},
      {"true", "cannot unmarshal boolean into value of type JobResult"},
      {"5", "cannot unmarshal number into value of type JobResult"},
      {R"("x")", "cannot unmarshal string into value of type JobResult"},
      {R"({"JobId":"3"})", kWrongJobId},
      {R"({"JobId":3.5})", kNumberJobId},
      {R"({"JobId":1e2})", kNumberJobId},
      {R"({"JobId":9223372036854775808})", kNumberJobId},
      {R"({"Success":"true"})", R"(cannot unmarshal string into field "Success" of type bool)"},
      // A later duplicate of the right type does not mend an earlier one of the wrong type.
      {R"({"JobId":"x","JobId":5})", kWrongJobId},
      {R"({"JobId":7,"Success":7,"Success":true,"Log":"line"})",
       R"(cannot unmarshal number into field "Success" of type bool)"},
      {R"({"Time":5})", R"(cannot unmarshal number into field "Time" of type string)"},
      {R"({"Time":"yesterday"})", R"(parsing time "yesterday" as RFC 3339: invalid time)"},
      {R"({"Log":5})", R"(cannot unmarshal number into field "Log" of type string)"},
      {R"({"Log":"a\x"})", "invalid JSON at byte 8: invalid string: unknown escape"},
      {R"({"Log":"\ud800"})", "invalid JSON at byte 8: invalid string: surrogate without its pair"},
      {R"({"Log":"\udc00x"})",
       "invalid JSON at byte 8: invalid string: surrogate without its pair"},
      {"{\"Log\":\"\xff\"}", "invalid JSON at byte 8: invalid UTF-8 byte in string"},
      {"{\"Log\":\"\xe0\x80\x80\"}", "invalid JSON at byte 8: invalid UTF-8 byte in string"},
      {"{\"Log\":\"a\nb\"}",
       "invalid JSON at byte 8: invalid string: control character must be escaped"},
      {R"({"x":75e59519,"JobId":1})",
       "[json.exception.out_of_range.406] number overflow parsing '75e59519'"},
      {R"({"JobId":1} x)", "invalid JSON at byte 12: unexpected data after the result"},
      {R"({"JobId":01})", "invalid JSON at byte 11: invalid number"},
      {R"({"JobId":1,})", "invalid JSON at byte 11: expected a member name"},
      {R"({"JobId":)", "invalid JSON at byte 9: unexpected end"},
      {std::string(R"({"JobId":1})") + '\0',
       "invalid JSON at byte 11: unexpected data after the result"},
      {R"({"x":)" + Repeat("[", 64) + Repeat("]", 64) + "}",
       "invalid JSON at byte 69: nesting deeper than 64 levels"},
  };
  for (const auto& c : refused) {
    const std::string path = root / "bad.result";
    WriteText(path, c.text);
    auto r = ScanResultFile(path);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.error) << c.text;
  }
  // 63 levels below the result object are allowed.
  const std::string path = root / "deep.result";
  // The object itself counts as a level, so 63 arrays reach exactly 64, while the 64 arrays
  // refused above make 65. Reading JobId afterwards shows that the scan resumes correctly behind
  // the skipped value.
  WriteText(path, R"({"x":)" + Repeat("[", 63) + Repeat("]", 63) + R"(,"JobId":2})");
  auto r = ScanResultFile(path);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->JobId, 2);
}

}  // namespace
}  // namespace rovuduv::jobs
