#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <httplib.h>

#include "events/limits.hpp"

namespace rovuduv::events {

// One accepted connection, as the HTTP library reads requests from it: every read of a
// request, head and body, ends at the request's deadline, and the head is bounded in size.
// Also reads a request body itself, never decoding or parsing it: the bytes as sent.
// Used by the connection's own thread only.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, const PortLimits& limits);

  // Waits for the first byte of a next request for up to the keep-alive time; false when
  // none comes, the sender closed, or `stopping` was set.
  bool AwaitRequest(const std::atomic<bool>& stopping);
  // The request begins now: its deadline and head bound start.
  void BeginRequest();

  // The result of reading a request's body.
  struct Body {
    int status = 0;    // 0 when read whole; else the status to answer with
    std::string text;  // why not, for the answer
    std::string bytes;
  };
  // Reads the body the request's head announces: Content-Length bytes, chunks, or nothing
  // when neither is given. `take(n)` is asked before `n` more bytes are held and may refuse
  // (503). Over `maxBody` is refused as soon as it is known (413).
  Body ReadBody(const httplib::Request& request, size_t maxBody,
                const std::function<bool(size_t)>& take);

  // Whether the connection may serve another request after the current one: only once the
  // request was read whole and answered without an early refusal.
  bool reusable() const { return reusable_; }
  void set_reusable(bool on) { reusable_ = on; }

  // httplib::Stream.
  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  int socket() const override { return fd_; }

 private:
  enum class Fill { Data, End, Late };
  // Reads more into the buffer before the deadline.
  Fill More();
  // The next line of a chunked body (without its line break), at most `max` bytes.
  Fill Line(std::string& out, size_t max);
  // Appends `n` bytes of the body.
  Fill Exact(std::string& out, size_t n);
  int WaitMs() const;

  int fd_;
  const PortLimits& limits_;
  std::chrono::steady_clock::time_point deadline_;
  size_t headLeft_ = 0;
  bool inHead_ = false;
  bool reusable_ = false;
  char buf_[16 * 1024];
  size_t at_ = 0;    // next unread byte in buf_
  size_t have_ = 0;  // bytes in buf_
};

}  // namespace rovuduv::events
