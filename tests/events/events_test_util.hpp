#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/file_system.hpp"
#include "base/files.hpp"
#include "control/thalon.hpp"
#include "events/processor.hpp"
#include "logging/capture.hpp"
#include "support/fake_thalon.hpp"
#include "testing/fake_clock.hpp"
#include "testing/log_lines.hpp"
#include "testing/temp_dir.hpp"

namespace rovuduv::events::test {

using FakeClock = ::rovuduv::testing::FakeClock;

// The real file system, but for one call made to fail with one error from a given moment on,
// and a free space to report.
class FaultyFileSystem : public FileSystem {
 public:
  enum class Call { None, Open, Write, Fsync, Rename };
  void Fail(Call call, int err) {
    call_ = call;
    err_ = err;
  }
  // Reports `free` bytes free of `total`, or the truth when `free` is 0.
  void SetFree(uint64_t free, uint64_t total) {
    total_ = total;
    free_ = free;
  }

  int OpenAt(int dirfd, const char* name, int flags, mode_t mode) override {
    if (call_ == Call::Open && (flags & O_CREAT) != 0) return Refuse();
    return FileSystem::OpenAt(dirfd, name, flags, mode);
  }
  ssize_t Write(int fd, const void* buf, size_t count) override {
    if (call_ == Call::Write) return Refuse();
    return FileSystem::Write(fd, buf, count);
  }
  int Fsync(int fd) override {
    if (call_ == Call::Fsync) return Refuse();
    return FileSystem::Fsync(fd);
  }
  int RenameAt(int a, const char* b, int c, const char* d, unsigned flags) override {
    if (call_ == Call::Rename) return Refuse();
    return FileSystem::RenameAt(a, b, c, d, flags);
  }
  int Fstatvfs(int fd, struct statvfs* st) override {
    const int rc = FileSystem::Fstatvfs(fd, st);
    if (rc == 0 && free_.load() != 0) {
      st->f_frsize = 1;
      st->f_bavail = st->f_bfree = free_.load();
      st->f_blocks = total_.load();
    }
    return rc;
  }

 private:
  int Refuse() {
    errno = err_.load();
    return -1;
  }
  std::atomic<Call> call_{Call::None};
  std::atomic<int> err_{0};
  std::atomic<uint64_t> free_{0};
  std::atomic<uint64_t> total_{0};
};

// The names of the files in `dir`, sorted.
inline std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One HTTP exchange over a fresh connection, written by hand so that any method, a body cut
// short or a stalled sender can be sent. Reads the first answer only.
struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};  // a test that hangs fails instead
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one answer from `fd`: status line, headers, and a body of Content-Length bytes.
inline RawAnswer ReadAnswer(int fd) {
  RawAnswer out;
  std::string in;
  char buf[4096];
  size_t headEnd = std::string::npos;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    in.append(buf, static_cast<size_t>(n));
  }
  out.status = std::stoi(in.substr(9, 3));
  out.head = in.substr(0, headEnd);
  // An interim answer ("100 Continue") is kept in the head and the final one read after it.
  if (out.status == 100) {
    in.erase(0, headEnd + 4);
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      in.append(buf, static_cast<size_t>(n));
    }
    out.status = std::stoi(in.substr(9, 3));
    out.head += "\r\n" + in.substr(0, headEnd);
  }
  size_t length = 0;
  std::string head = in.substr(0, headEnd);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (size_t at = head.find("content-length:"); at != std::string::npos) {
    length = std::stoul(head.substr(at + 15));
  }
  std::string rest = in.substr(headEnd + 4);
  while (rest.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    rest.append(buf, static_cast<size_t>(n));
  }
  out.body = rest.substr(0, length);
  return out;
}

// `text` with each "{port}" replaced by the port.
inline std::string ForPort(int port, std::string text) {
  for (size_t at; (at = text.find("{port}")) != std::string::npos;) {
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}

// Sends `request` ("{port}" in it replaced) on a fresh connection and reads the answer.
inline RawAnswer Exchange(int port, const std::string& request) {
  int fd = Connect(port);
  if (fd < 0) return {};
  SendAll(fd, ForPort(port, request));
  RawAnswer a = ReadAnswer(fd);
  ::close(fd);
  return a;
}

// The head a local program sends, up to the blank line: "METHOD path HTTP/1.1", the port's
// own Host, and `headers` (each ending in CRLF).
inline std::string Head(const std::string& method, const std::string& path,
                        const std::string& headers = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + headers;
}

// A request with a Content-Length body that closes its connection.
inline std::string Request(const std::string& method, const std::string& path,
                           const std::string& body, const std::string& headers = "") {
  return Head(method, path, headers) + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The control plane, a Thalon client of it, a cache folder and a processor on a free port.
class Rig {
 public:
  explicit Rig(EventProcessorOptions options = {}) {
    control::ThalonOptions o;
    o.ThalonURI = thalon.url();
    o.Info.HostID = "events-host";
    ctl = std::move(control::NewThalon(nullptr, std::move(o))).value();
    cacheDir = tmp.path() + "/events";
    std::filesystem::create_directory(cacheDir);
    options.port = 0;
    if (options.cacheDir.empty()) options.cacheDir = cacheDir;
    if (options.fs == nullptr) options.fs = &fs;
    if (options.clock == nullptr) options.clock = &clock;
    processor = std::make_unique<EventProcessor>(*ctl, std::move(options));
  }
  // Starts the processor and waits until it serves.
  int Start() {
    processor->Start();
    auto p = processor->WaitListening();
    return p.ok() ? *p : -1;
  }
  // Makes Thalon refuse (503) or take every event list.
  void ThalonTakesEvents(bool up) {
    thalon.SetHandler("/api/event", [up](const testing::RecordedRequest&) {
      return up ? testing::Answer{200, ""} : testing::Answer{503, "busy"};
    });
  }
  std::vector<std::string> Forwarded() const {
    std::vector<std::string> bodies;
    for (const auto& r : thalon.RequestsTo("/api/event")) bodies.push_back(r.body);
    return bodies;
  }

  logging::ScopedCapture log;
  FaultyFileSystem fs;
  testing::FakeThalon thalon;
  rovuduv::testing::TempDir tmp;
  FakeClock clock;
  std::string cacheDir;
  std::unique_ptr<control::Thalon> ctl;
  std::unique_ptr<EventProcessor> processor;
};

}  // namespace rovuduv::events::test
