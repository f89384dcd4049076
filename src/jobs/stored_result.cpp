#include "jobs/stored_result.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/files.hpp"
#include "json/sax.hpp"
#include "json/tokenizer.hpp"
#include "json/utf8.hpp"

namespace rovuduv::jobs {

std::string ResultFileName(int64_t jobId) { return fmt::format("job_{}.result", jobId); }

namespace {

constexpr size_t kChunk = size_t{64} * 1024;
constexpr std::string_view kOpen = "<KODOLOG>";
constexpr std::string_view kClose = "</KODOLOG>";
constexpr int kMaxDepth = 64;

Status ReadError(int err) { return MakeError(fmt::format("read: {}", ErrnoText(err))); }

// Reads up to `n` bytes at `offset`; fewer only at the end of the file.
Result<size_t> ReadAt(int fd, char* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadError(errno).error();
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

// Decodes the content of a JSON string that arrives in pieces, checking it as a strict
// parser does: valid UTF-8, no raw control characters, known escapes only, surrogates in
// pairs.
class StringDecoder {
 public:
  // Consumes bytes of `in` up to the closing quote (consumed, `closed` set) or up to an
  // escape cut by the end of `in` (not consumed: the caller passes it again with more).
  // Decoded bytes are appended to `out` when it is not null.
  Result<size_t> Feed(std::string_view in, std::string* out, bool& closed) {
    closed = false;
    size_t i = 0;
    while (i < in.size()) {
      const auto b = static_cast<unsigned char>(in[i]);
      if (need_ > 0) {
        if (b < lo_ || b > hi_) return Bad("invalid UTF-8 byte in string");
        lo_ = 0x80;
        hi_ = 0xBF;
        --need_;
        if (out != nullptr) out->push_back(static_cast<char>(b));
        ++i;
        continue;
      }
      if (pendingHigh_ >= 0 && b != '\\') return Bad("invalid string: surrogate without its pair");
      if (b == '"') {
        closed = true;
        return i + 1;
      }
      if (b == '\\') {
        if (i + 1 >= in.size()) return i;
        const char e = in[i + 1];
        if (e == 'u') {
          if (i + 6 > in.size()) return i;
          uint32_t cp = 0;
          for (size_t k = 2; k < 6; ++k) {
            const int h = json::HexValue(in[i + k]);
            if (h < 0) return Bad("invalid string: bad \\u escape");
            cp = cp * 16 + static_cast<uint32_t>(h);
          }
          if (pendingHigh_ >= 0) {
            if (cp < 0xDC00 || cp > 0xDFFF)
              return Bad("invalid string: surrogate without its pair");
            const uint32_t full =
                0x10000 + ((static_cast<uint32_t>(pendingHigh_) - 0xD800) << 10) + (cp - 0xDC00);
            pendingHigh_ = -1;
            if (out != nullptr) json::AppendUtf8(*out, full);
          } else if (cp >= 0xD800 && cp <= 0xDBFF) {
            pendingHigh_ = static_cast<int>(cp);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Bad("invalid string: surrogate without its pair");
          } else if (out != nullptr) {
            json::AppendUtf8(*out, cp);
          }
          i += 6;
          continue;
        }
        if (pendingHigh_ >= 0) return Bad("invalid string: surrogate without its pair");
        char c;
        switch (e) {
          case '"':
            c = '"';
            break;
          case '\\':
            c = '\\';
            break;
          case '/':
            c = '/';
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case 'n':
            c = '\n';
            break;
          case 'r':
            c = '\r';
            break;
          case 't':
            c = '\t';
            break;
          default:
            return Bad("invalid string: unknown escape");
        }
        if (out != nullptr) out->push_back(c);
        i += 2;
        continue;
      }
      if (b < 0x20) return Bad("invalid string: control character must be escaped");
      if (b < 0x80) {
        // A run of plain bytes goes out at once.
        size_t j = i + 1;
        while (j < in.size()) {
          const auto c = static_cast<unsigned char>(in[j]);
          if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
          ++j;
        }
        if (out != nullptr) out->append(in.data() + i, j - i);
        i = j;
        continue;
      }
      const json::Utf8Lead lead = json::LeadOf(b);
      if (lead.length < 2) return Bad("invalid UTF-8 byte in string");
      need_ = static_cast<int>(lead.length) - 1;
      lo_ = lead.low;
      hi_ = lead.high;
      if (out != nullptr) out->push_back(static_cast<char>(b));
      ++i;
    }
    return i;
  }

  // The string ended (its closing quote was found): nothing may be left unfinished.
  Status End() const {
    if (need_ > 0) return MakeError("invalid UTF-8 byte in string");
    if (pendingHigh_ >= 0) return MakeError("invalid string: surrogate without its pair");
    return Status::Ok();
  }

 private:
  static Error Bad(std::string_view what) { return MakeError(std::string(what)); }

  int need_ = 0;
  unsigned char lo_ = 0x80;
  unsigned char hi_ = 0xBF;
  int pendingHigh_ = -1;
};

namespace {

// Buffered reading of a file with its offset known.
class Input {
 public:
  // `failed` is set when a read of the file fails.
  Input(int fd, bool* failed) : fd_(fd), failed_(failed), buf_(kChunk, '\0') {}

  // The bytes available now (refilled when empty); empty at the end of the file.
  Result<std::string_view> Available() {
    if (pos_ == len_) {
      Status st = Fill(0);
      if (!st.ok()) return st.error();
    }
    return std::string_view(buf_.data() + pos_, len_ - pos_);
  }
  // Keeps the unread bytes and reads more behind them; false at the end of the file.
  Result<bool> More() {
    const size_t keep = len_ - pos_;
    std::memmove(buf_.data(), buf_.data() + pos_, keep);
    base_ += pos_;
    pos_ = 0;
    len_ = keep;
    if (buf_.size() - len_ < kChunk / 2) buf_.resize(buf_.size() + kChunk);
    const size_t before = len_;
    Status st = Fill(len_);
    if (!st.ok()) return st.error();
    return len_ > before;
  }
  void Skip(size_t n) { pos_ += n; }
  uint64_t offset() const { return base_ + pos_; }

  // The next byte that is not white space, not consumed; -1 at the end.
  Result<int> Peek() {
    for (;;) {
      auto avail = Available();
      if (!avail.ok()) return avail.error();
      if (avail->empty()) return -1;
      const char c = avail->front();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        Skip(1);
        continue;
      }
      return static_cast<unsigned char>(c);
    }
  }

 private:
  Status Fill(size_t at) {
    if (at == 0) {
      base_ += pos_;
      pos_ = 0;
      len_ = 0;
    }
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data() + at, buf_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *failed_ = true;
        return ReadError(errno);
      }
      len_ = at + static_cast<size_t>(n);
      return Status::Ok();
    }
  }

  int fd_;
  bool* failed_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t base_ = 0;  // file offset of buf_[0]
};

Error Syntax(std::string_view what, uint64_t offset) {
  return MakeError(fmt::format("invalid JSON at byte {}: {}", offset, what));
}

// Reads a string whose opening quote is consumed. `out` receives the decoded text (null:
// only checked); with `keep`, at most that many bytes are kept and `overflow` tells if more
// came. `plain`, when given, counts the bytes of its encoding without HTML escaping.
Status ReadString(Input& in, std::string* out, size_t keep, bool* overflow, uint64_t* decoded,
                  uint64_t* plain) {
  StringDecoder dec;
  json::StringEncoder enc(json::Escape::None);
  std::string piece;
  std::string encoded;
  for (;;) {
    auto avail = in.Available();
    if (!avail.ok()) return avail.error();
    if (avail->empty()) return Syntax("unexpected end in string", in.offset());
    piece.clear();
    bool closed = false;
    auto used = dec.Feed(*avail, &piece, closed);
    if (!used.ok()) return Syntax(used.message(), in.offset());
    if (decoded != nullptr) *decoded += piece.size();
    if (plain != nullptr) {
      encoded.clear();
      enc.Append(encoded, piece);
      if (closed) enc.Finish(encoded);
      *plain += encoded.size();
    }
    if (out != nullptr) {
      const size_t room = keep > out->size() ? keep - out->size() : 0;
      out->append(piece, 0, std::min(room, piece.size()));
      if (piece.size() > room && overflow != nullptr) *overflow = true;
    }
    in.Skip(*used);
    if (closed) {
      Status st = dec.End();
      return st.ok() ? st : Syntax(st.message(), in.offset());
    }
    if (*used == 0) {
      auto more = in.More();
      if (!more.ok()) return more.error();
      if (!*more) return Syntax("unexpected end in string", in.offset());
    }
  }
}

Status Expect(Input& in, std::string_view word) {
  for (char c : word) {
    auto avail = in.Available();
    if (!avail.ok()) return avail.error();
    if (avail->empty() || avail->front() != c) return Syntax("unexpected character", in.offset());
    in.Skip(1);
  }
  return Status::Ok();
}

// The longest number read; no number the agent writes comes near it.
constexpr size_t kMaxNumber = 64 << 10;

// A number's text, checked against the JSON grammar.
Result<std::string> ReadNumber(Input& in) {
  std::string text;
  for (;;) {
    auto avail = in.Available();
    if (!avail.ok()) return avail.error();
    if (avail->empty()) break;
    const char c = avail->front();
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      break;
    }
    if (text.size() >= kMaxNumber) return Syntax("number too long", in.offset());
    text.push_back(c);
    in.Skip(1);
  }
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return Syntax("invalid number", in.offset());
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return Syntax("invalid number", in.offset());
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return Syntax("invalid number", in.offset());
  }
  if (i != text.size()) return Syntax("invalid number", in.offset());
  // Past the range of a double: refused as the whole reader refuses it.
  json::Tokenizer number(text, 1);
  number.Next();
  if (number.fault() == json::Tokenizer::Fault::Range) return MakeError(number.message());
  return text;
}

// The kinds of value are the record reader's: json::Kind, named as it names them.
using json::Kind;

// The kind of the value that begins with `c` (the first byte that is not white space).
Kind KindOf(int c) {
  switch (c) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    default:
      return Kind::Number;
  }
}

Status SkipValue(Input& in, int depth);

Status SkipContainer(Input& in, int depth, char close) {
  if (depth > kMaxDepth) return Syntax("nesting deeper than 64 levels", in.offset());
  auto c = in.Peek();
  if (!c.ok()) return c.error();
  if (*c == close) {
    in.Skip(1);
    return Status::Ok();
  }
  for (;;) {
    if (close == '}') {
      c = in.Peek();
      if (!c.ok()) return c.error();
      if (*c != '"') return Syntax("expected a member name", in.offset());
      in.Skip(1);
      if (Status st = ReadString(in, nullptr, 0, nullptr, nullptr, nullptr); !st.ok()) return st;
      c = in.Peek();
      if (!c.ok()) return c.error();
      if (*c != ':') return Syntax("expected ':'", in.offset());
      in.Skip(1);
    }
    if (Status st = SkipValue(in, depth); !st.ok()) return st;
    c = in.Peek();
    if (!c.ok()) return c.error();
    if (*c == ',') {
      in.Skip(1);
      continue;
    }
    if (*c == close) {
      in.Skip(1);
      return Status::Ok();
    }
    return Syntax("expected ',' or a closing bracket", in.offset());
  }
}

// Skips one value; `depth` is the nesting of the container that holds it.
Status SkipValue(Input& in, int depth) {
  auto c = in.Peek();
  if (!c.ok()) return c.error();
  switch (*c) {
    case '{':
      in.Skip(1);
      return SkipContainer(in, depth + 1, '}');
    case '[':
      in.Skip(1);
      return SkipContainer(in, depth + 1, ']');
    case '"':
      in.Skip(1);
      return ReadString(in, nullptr, 0, nullptr, nullptr, nullptr);
    case 't':
      return Expect(in, "true");
    case 'f':
      return Expect(in, "false");
    case 'n':
      return Expect(in, "null");
    case -1:
      return Syntax("unexpected end", in.offset());
    default: {
      auto n = ReadNumber(in);
      return n.ok() ? Status::Ok() : Status(n.error());
    }
  }
}

// What the scan keeps of one known member: its kind and small payload (the last of equal
// names wins).
struct Seen {
  bool present = false;
  Kind kind = Kind::Null;
  std::string text;  // string value or number text
  bool flag = false;
  uint64_t begin = 0, end = 0, decoded = 0, plain = 0;  // the Log's place
};

Error WrongKind(const Seen& s, std::string_view name, std::string_view want) {
  return MakeError(fmt::format("cannot unmarshal {} into field \"{}\" of type {}",
                               json::KindName(s.kind), name, want));
}

std::optional<int64_t> Int64Of(const Seen& s) {
  const std::string& t = s.text;
  if (s.kind != Kind::Number || t.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// A known member and the type its value must have.
struct Known {
  std::string_view name;
  std::string_view type;  // "int64", "bool" or "string"
  Seen* seen;
};

Status CheckKind(const Seen& s, const Known& k) {
  const bool fits = k.type == "bool"     ? s.kind == Kind::Bool
                    : k.type == "string" ? s.kind == Kind::String
                                         : Int64Of(s).has_value();
  return fits ? Status::Ok() : Status(WrongKind(s, k.name, k.type));
}

// Reads the value of a known member into `seen`; the Log string's content is only located.
Status ReadKnown(Input& in, Seen& seen, bool isLog, size_t keep) {
  seen = Seen{};
  seen.present = true;
  auto c = in.Peek();
  if (!c.ok()) return c.error();
  if (*c == -1) return Syntax("unexpected end", in.offset());
  seen.kind = KindOf(*c);
  switch (seen.kind) {
    case Kind::String: {
      in.Skip(1);
      if (isLog) {
        seen.begin = in.offset();
        Status st = ReadString(in, nullptr, 0, nullptr, &seen.decoded, &seen.plain);
        seen.end = in.offset() - 1;
        return st;
      }
      bool overflow = false;
      Status st = ReadString(in, &seen.text, keep, &overflow, nullptr, nullptr);
      if (st.ok() && overflow) return MakeError("result member too long to read");
      return st;
    }
    case Kind::Bool:
      seen.flag = *c == 't';
      return Expect(in, seen.flag ? "true" : "false");
    case Kind::Null:
      return Expect(in, "null");
    case Kind::Object:
    case Kind::Array:
      return SkipValue(in, 1);
    case Kind::Number: {
      auto n = ReadNumber(in);
      if (!n.ok()) return n.error();
      seen.text = std::move(*n);
      return Status::Ok();
    }
  }
  return Status::Ok();
}

// The bound on the members read into memory: Err may quote a tool's whole standard error.
constexpr size_t kMaxSmallMember = size_t{256} << 20;

}  // namespace

Result<FileSpan> FindLogInFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ReadError(errno).error();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // `carry` keeps the last bytes of the current line that a marker may continue from.
  std::string buf;
  std::string chunk(kChunk, '\0');
  std::string carry;
  uint64_t offset = 0;
  int64_t open = -1;   // the line's first opening marker
  int64_t close = -1;  // the line's last closing marker after it
  for (;;) {
    auto n = ReadAt(fd, chunk.data(), kChunk, offset);
    if (!n.ok()) return n.error();
    const bool last = *n < kChunk;
    buf.assign(carry);
    buf.append(chunk.data(), *n);
    const uint64_t base = offset - carry.size();
    offset += *n;
    size_t lineStart = 0;
    for (;;) {
      const size_t nl = buf.find('\n', lineStart);
      const size_t lineEnd = nl == std::string::npos ? buf.size() : nl;
      const std::string_view line(buf.data() + lineStart, lineEnd - lineStart);
      if (open < 0) {
        const size_t at = line.find(kOpen);
        if (at != std::string_view::npos) open = static_cast<int64_t>(base + lineStart + at);
      }
      if (open >= 0) {
        const size_t at = line.rfind(kClose);
        if (at != std::string_view::npos) {
          const auto abs = static_cast<int64_t>(base + lineStart + at);
          if (abs >= open + static_cast<int64_t>(kOpen.size()) && abs > close) close = abs;
        }
      }
      if (nl == std::string::npos && !last) break;
      if (open >= 0 && close >= 0) {
        return FileSpan{fd, static_cast<uint64_t>(open) + kOpen.size(),
                        static_cast<uint64_t>(close - open) - kOpen.size()};
      }
      open = close = -1;
      if (nl == std::string::npos) break;
      lineStart = nl + 1;
    }
    if (last) break;
    // Markers do not cross lines: only the unfinished line's tail is carried.
    const size_t tail = buf.size() - lineStart;
    const size_t keep = std::min(tail, kClose.size() - 1);
    carry.assign(buf, buf.size() - keep, keep);
  }
  return FileSpan{fd, 0, size};
}

Status WriteResultJson(int fd, const JobResult& result, const FileSpan* log,
                       const std::string& path) {
  json::Writer head(json::Escape::Html);
  head.BeginObject();
  head.Key("JobId").Int(result.JobId);
  head.Key("Success").Bool(result.Success);
  head.Key("Log");
  std::string out = head.Take();
  out.push_back('"');
  json::StringEncoder enc(json::Escape::Html);
  if (log == nullptr) {
    enc.Append(out, result.Log);
  } else {
    std::string chunk(kChunk, '\0');
    uint64_t done = 0;
    while (done < log->length) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, log->length - done));
      auto n = ReadAt(log->fd, chunk.data(), want, log->offset + done);
      if (!n.ok()) return n.error();
      if (*n == 0) return MakeError(fmt::format("read {}: the output ended early", path));
      enc.Append(out, std::string_view(chunk.data(), *n));
      done += *n;
      if (out.size() >= kChunk) {
        if (Status st = WriteAll(fd, out, path); !st.ok()) return st;
        out.clear();
      }
    }
  }
  enc.Finish(out);
  out.push_back('"');
  out += ",\"Err\":";
  json::AppendString(out, result.Err, json::Escape::Html);
  out += ",\"Time\":";
  json::AppendString(out, json::FormatTime(result.Time), json::Escape::Html);
  out.push_back('}');
  return WriteAll(fd, out, path);
}

namespace {

Result<JobResult> ScanOpened(int fd, const std::string& path, bool own, bool& failed,
                             const struct stat* opened = nullptr);

}  // namespace

Result<JobResult> ScanResultFile(const std::string& path, bool* readFailed) {
  bool ignored = false;
  bool& failed = readFailed != nullptr ? *readFailed : ignored;
  failed = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    failed = true;
    return MakeError(fmt::format("open {}: {}", path, ErrnoText(errno)));
  }
  return ScanOpened(fd, path, false, failed);
}

Result<JobResult> ScanResultFile(const Folder& folder, std::string_view name, bool* readFailed) {
  bool ignored = false;
  bool& failed = readFailed != nullptr ? *readFailed : ignored;
  failed = false;
  // The agent renames a new result over an old one of the same job: a file opened just before
  // that is let go and the name opened again.
  struct stat st;
  int err = 0;
  auto fd = folder.OpenLatest(name, O_RDONLY, 0, &st, &err);
  if (!fd.ok()) {
    // A link is what it is, not a passing failure.
    failed = err != ELOOP;
    return fd.error();
  }
  return ScanOpened(fd->release(), folder.PathOf(name), true, failed, &st);
}

namespace {

// Checks the file open as `fd` before it is read, by `opened` when given (its status taken at
// the open: a copy renamed over the name since then is no concern, the file open is whole).
// With `own`, only a file of the agent's own user with one link is read.
Status CheckOpened(int fd, const std::string& path, bool own, bool& failed,
                   const struct stat* opened) {
  struct stat st {};
  if (opened != nullptr) {
    st = *opened;
  } else if (::fstat(fd, &st) != 0) {
    failed = true;
    return MakeError(fmt::format("stat {}: {}", path, ErrnoText(errno)));
  }
  if (!S_ISREG(st.st_mode)) return MakeError(fmt::format("{} is not a regular file", path));
  if (own && st.st_uid != ::geteuid()) {
    return MakeError(fmt::format("{} is owned by user {}", path, st.st_uid));
  }
  if (own && st.st_nlink == 0) {
    // Replaced again and again while it was opened: passing.
    failed = true;
    return MakeError(fmt::format("{} was replaced while it was read", path));
  }
  if (own && st.st_nlink != 1) {
    return MakeError(fmt::format("{} has {} links", path, st.st_nlink));
  }
  // Reads block from here on: a regular file never waits.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return Status::Ok();
}

// The known members of a result as the scan found them.
struct Members {
  Seen jobId, success, log, err, time;
};

// Reads the result object and what follows it (only blanks) into `m`. As the whole reader: a
// null member is an absent one, and a member of the wrong type fails the result even when a
// later duplicate has the right one (reported once the rest is known to be well formed).
Status ReadMembers(Input& in, Members& m) {
  const Known known[] = {{"JobId", "int64", &m.jobId},
                         {"Success", "bool", &m.success},
                         {"Log", "string", &m.log},
                         {"Err", "string", &m.err},
                         {"Time", "string", &m.time}};
  std::optional<Error> wrongType;
  auto c = in.Peek();
  if (!c.ok()) return c.error();
  if (*c == -1) return MakeError("unexpected end of JSON input");
  if (*c != '{') {
    Status st = SkipValue(in, 0);
    if (!st.ok()) return st;
    return MakeError(fmt::format("cannot unmarshal {} into value of type JobResult",
                                 json::TypeName(KindOf(*c))));
  }
  in.Skip(1);
  for (bool first = true;; first = false) {
    c = in.Peek();
    if (!c.ok()) return c.error();
    if (first && *c == '}') {
      in.Skip(1);
      break;
    }
    if (*c != '"') return Syntax("expected a member name", in.offset());
    in.Skip(1);
    std::string key;
    bool longKey = false;
    if (Status st = ReadString(in, &key, 16, &longKey, nullptr, nullptr); !st.ok()) return st;
    c = in.Peek();
    if (!c.ok()) return c.error();
    if (*c != ':') return Syntax("expected ':'", in.offset());
    in.Skip(1);
    const Known* match = nullptr;
    if (!longKey) {
      for (const Known& k : known) {
        if (json::EqualFold(key, k.name)) match = &k;
      }
    }
    if (match == nullptr) {
      if (Status st = SkipValue(in, 1); !st.ok()) return st;
    } else {
      Seen value;
      Status st = ReadKnown(in, value, match->seen == &m.log, kMaxSmallMember);
      if (!st.ok()) return st;
      if (value.kind == Kind::Null) {
        *match->seen = Seen{};
      } else {
        if (Status fits = CheckKind(value, *match); !fits.ok() && !wrongType) {
          wrongType = fits.error();
        }
        *match->seen = std::move(value);
      }
    }
    c = in.Peek();
    if (!c.ok()) return c.error();
    if (*c == ',') {
      in.Skip(1);
      continue;
    }
    if (*c == '}') {
      in.Skip(1);
      break;
    }
    return Syntax("expected ',' or '}'", in.offset());
  }
  c = in.Peek();
  if (!c.ok()) return c.error();
  if (*c != -1) return Syntax("unexpected data after the result", in.offset());
  if (wrongType) return *wrongType;
  return Status::Ok();
}

// The result the members make; its log stays in `file`.
Result<JobResult> ToResult(Members& m, std::shared_ptr<UniqueFd> file) {
  JobResult result;
  result.Time = json::ZeroTime();
  if (m.jobId.present) result.JobId = *Int64Of(m.jobId);
  if (m.success.present) result.Success = m.success.flag;
  if (m.err.present) result.Err = std::move(m.err.text);
  if (m.log.present) {
    auto stored = std::make_shared<StoredLog>();
    stored->file = std::move(file);
    stored->begin = m.log.begin;
    stored->end = m.log.end;
    stored->decodedSize = m.log.decoded;
    stored->plainSize = m.log.plain;
    result.LogFile = std::move(stored);
  }
  if (m.time.present) {
    auto t = json::ParseRfc3339(m.time.text);
    if (!t.ok()) return t.error();
    result.Time = *t;
  }
  return result;
}

// Scans the result file open as `fd`, which it takes over. With `own`, only a file of the
// agent's own user with one link is read.
Result<JobResult> ScanOpened(int fd, const std::string& path, bool own, bool& failed,
                             const struct stat* opened) {
  auto file = std::make_shared<UniqueFd>(fd);
  if (Status st = CheckOpened(fd, path, own, failed, opened); !st.ok()) return st.error();
  Input in(fd, &failed);
  Members members;
  if (Status st = ReadMembers(in, members); !st.ok()) return st.error();
  return ToResult(members, std::move(file));
}

}  // namespace

StoredLogReader::StoredLogReader(const StoredLog& log)
    : log_(log), pos_(log.begin), decoder_(std::make_unique<StringDecoder>()) {}

StoredLogReader::~StoredLogReader() = default;

Result<bool> StoredLogReader::Next(std::string& out) {
  if (pos_ >= log_.end && carry_.empty()) return false;
  std::string raw = std::move(carry_);
  carry_.clear();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, log_.end - pos_));
  const size_t had = raw.size();
  raw.resize(had + want);
  auto n = ReadAt(log_.file->get(), raw.data() + had, want, pos_);
  if (!n.ok()) return n.error();
  raw.resize(had + *n);
  pos_ += *n;
  if (*n < want) return MakeError("the stored result changed while it was read");
  bool closed = false;
  auto used = decoder_->Feed(raw, &out, closed);
  if (!used.ok() || closed) return MakeError("the stored result changed while it was read");
  carry_.assign(raw, *used, std::string::npos);
  if (pos_ >= log_.end && !carry_.empty()) {
    return MakeError("the stored result changed while it was read");
  }
  return true;
}

Result<std::string> LoadStoredLog(const StoredLog& log) {
  std::string out;
  out.reserve(static_cast<size_t>(log.decodedSize));
  StoredLogReader reader(log);
  for (;;) {
    auto more = reader.Next(out);
    if (!more.ok()) return more.error();
    if (!*more) return out;
  }
}

}  // namespace rovuduv::jobs
