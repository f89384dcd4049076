#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/folder.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "jobs/job_result.hpp"
#include "json/writer.hpp"

namespace rovuduv::jobs {

// The name of a job's stored result in the submit folder: job_N.result.
std::string ResultFileName(int64_t jobId);
// The suffix given to a result file that the control plane kept refusing.
inline constexpr std::string_view kRefusedSuffix = ".refused";

// A span of bytes in an open file.
struct FileSpan {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The job's log within a file of the package tool's output, by one linear pass that holds
// no more than a read buffer: the rule of extractLog (the text between the first opening
// and the last closing marker of the first line that has both), else the whole file.
Result<FileSpan> FindLogInFile(int fd);

// Writes the result file's JSON to `fd` with the log taken from `log` (when given, in place
// of result.Log) and streamed through the encoder: the same bytes as
// ToJson(result, Escape::Html) with that log, in memory bounded by a read buffer.
Status WriteResultJson(int fd, const JobResult& result, const FileSpan* log,
                       const std::string& path);

// The Log of a stored result, left in its file: the bytes between the quotes of its JSON
// string, which the scan has checked to be a valid JSON string.
struct StoredLog {
  std::shared_ptr<UniqueFd> file;  // kept open, so a replaced file cannot change it
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t decodedSize = 0;  // bytes of the text itself
  uint64_t plainSize = 0;    // bytes of its JSON encoding without HTML escaping
};

// Reads a result file for a ping without loading its Log: the small members are read, the
// Log's place is remembered (JobResult::LogFile) and the file kept open. Members match by
// name regardless of letter case, the last of equal names wins, null counts as absent, and
// unknown members are skipped with at most 64 levels of nesting. Cost: one pass over the
// file, memory bounded by the small members' sizes. Only regular files are read (no link is
// followed, nothing blocks). `readFailed`, when given, tells whether an error came from
// opening or reading the file rather than from its content.
Result<JobResult> ScanResultFile(const std::string& path, bool* readFailed = nullptr);
// The same for the entry `name` of an opened folder, opened relative to it through its file
// system; only a regular file of the agent's own user with one link is read. A link under
// the name is refused as content is, not as a failed read.
Result<JobResult> ScanResultFile(const Folder& folder, std::string_view name,
                                 bool* readFailed = nullptr);

// Decodes a stored Log piece by piece: each call to Next appends the next piece of the
// text to `out`; false at the end.
class StringDecoder;
class StoredLogReader {
 public:
  explicit StoredLogReader(const StoredLog& log);
  ~StoredLogReader();
  Result<bool> Next(std::string& out);

 private:
  const StoredLog& log_;
  uint64_t pos_;
  std::unique_ptr<StringDecoder> decoder_;
  std::string carry_;  // the start of an escape cut at the end of a read
};

// The Log's text, loaded whole (for callers that want it in memory).
Result<std::string> LoadStoredLog(const StoredLog& log);

}  // namespace rovuduv::jobs
