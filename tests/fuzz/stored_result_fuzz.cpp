// The stored job result: the ping's scan of a result file (log left in the file) and the
// whole-file reader agree: what the scan takes the reader takes with the same members and
// log, and what the reader takes within the scan's nesting limit the scan takes too. A
// result written again, whole or with its log streamed from a file, gives the same bytes,
// and those read back to the same bytes.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/files.hpp"
#include "fuzz_check.hpp"
#include "jobs/job_result.hpp"
#include "jobs/stored_result.hpp"
#include "json/sax.hpp"
#include "json/tokenizer.hpp"

namespace {

const std::string& Dir() {
  static const std::string dir = rovuduv::fuzz::MakeTempDir();
  return dir;
}

void Put(const std::string& path, std::string_view bytes) { rovuduv::fuzz::PutFile(path, bytes); }

std::string Get(int fd) {
  std::string out;
  char buf[4096];
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    FUZZ_CHECK(n >= 0);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool WithinScanDepth(std::string_view in) {
  rovuduv::json::Tokenizer t(in, rovuduv::json::kMaxDepth);
  t.set_keep_values(false);
  while (t.Next() != rovuduv::json::Token::End) {
  }
  return t.fault() != rovuduv::json::Tokenizer::Fault::Depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rovuduv::jobs::JobResult;
  const std::string_view in = rovuduv::fuzz::Input(data, size);
  const std::string path = Dir() + "/job_1.result";
  Put(path, in);

  bool readFailed = true;
  auto scanned = rovuduv::jobs::ScanResultFile(path, &readFailed);
  auto parsed = rovuduv::jobs::ParseJobResult(in);
  if (!scanned.ok()) {
    FUZZ_CHECK(!readFailed);
    // Known and left open: the whole reader skips a UTF-8 byte order mark, the scan refuses
    // one (the agent writes none).
    const bool bom = in.substr(0, 3) == "\xEF\xBB\xBF";
    FUZZ_CHECK(!parsed.ok() || !WithinScanDepth(in) || bom);
    return 0;
  }
  FUZZ_CHECK(parsed.ok());
  JobResult& r = *scanned;
  if (r.LogFile) {
    FUZZ_CHECK(r.Log.empty());
    FUZZ_CHECK(r.LogFile->end <= size && r.LogFile->begin <= r.LogFile->end);
    auto log = rovuduv::jobs::LoadStoredLog(*r.LogFile);
    FUZZ_CHECK(log.ok());
    FUZZ_CHECK_EQ(log->size(), r.LogFile->decodedSize);
    r.Log = std::move(*log);
    r.LogFile.reset();
  }
  FUZZ_CHECK_EQ(r.JobId, parsed->JobId);
  FUZZ_CHECK_EQ(r.Success, parsed->Success);
  FUZZ_CHECK_EQ(r.Err, parsed->Err);
  FUZZ_CHECK_EQ(r.Log, parsed->Log);
  FUZZ_CHECK(r.Time == parsed->Time);

  // Written again: whole, and streamed with the log from a file.
  const std::string whole = rovuduv::jobs::ToJson(r, rovuduv::json::Escape::Html);
  const std::string logPath = Dir() + "/log";
  Put(logPath, r.Log);
  const int logFd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(logFd >= 0);
  const rovuduv::jobs::FileSpan span{logFd, 0, r.Log.size()};
  JobResult withoutLog = r;
  withoutLog.Log.clear();
  const std::string outPath = Dir() + "/out";
  const int outFd = ::open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(outFd >= 0);
  FUZZ_CHECK(rovuduv::jobs::WriteResultJson(outFd, withoutLog, &span, outPath).ok());
  FUZZ_CHECK_EQ(Get(outFd), whole);
  ::close(outFd);
  ::close(logFd);

  auto back = rovuduv::jobs::ParseJobResult(whole);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK_EQ(rovuduv::jobs::ToJson(*back, rovuduv::json::Escape::Html), whole);
  Put(path, whole);
  auto rescanned = rovuduv::jobs::ScanResultFile(path);
  FUZZ_CHECK(rescanned.ok());
  FUZZ_CHECK(rescanned->JobId == r.JobId && rescanned->Time == r.Time && rescanned->Err == r.Err);
  return 0;
}
