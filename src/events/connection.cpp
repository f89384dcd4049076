/*
 * Feeds the bytes of one socket to the HTTP library through a single buffer, and reads the body
 * from what is left there once the head is parsed. Each request goes through AwaitRequest,
 * BeginRequest, the library's read calls for the head, and then ReadBody. The bytes from at_ up to
 * have_ are unread, and More overwrites the buffer from its start, so it may be called only when
 * the two are equal. ReadBody marks the connection reusable only at the body's end, as leftover
 * bytes would be taken for the next request.
 */
#include "events/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace rovuduv::events {
namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Leaves ip and port as the caller set them when the call fails or the address is not IPv4.
void Address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.sin_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(addr.sin_port);
}

}  // namespace

Connection::Connection(int fd, const PortLimits& limits) : fd_(fd), limits_(limits) {}

bool Connection::AwaitRequest(const std::atomic<bool>& stopping) {
  // A sender may send its next request right behind the last one; those bytes are already in the
  // buffer, where poll would not see them.
  if (at_ < have_) return true;
  const auto until = Clock::now() + limits_.keepAlive;
  // Short waits, so that a stop is seen: the port never stops in the agent.
  for (;;) {
    if (stopping.load()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
    if (rc < 0 && errno != EINTR) return false;
    // A hangup or an error also ends the wait with true; the recv that follows then reports it.
    if (rc > 0) return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
}

void Connection::BeginRequest() {
  deadline_ = Clock::now() + limits_.requestDeadline;
  headLeft_ = limits_.maxHead;
  inHead_ = true;
  reusable_ = false;
}

int Connection::WaitMs() const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

Connection::Fill Connection::More() {
  for (;;) {
    const int wait = WaitMs();
    // Checked even when bytes are waiting, so a sender that trickles its data cannot stretch the
    // request past its deadline.
    if (wait == 0) return Fill::Late;
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Fill::End;
    if (rc == 0) return Fill::Late;
    const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Fill::End;
    at_ = 0;
    have_ = static_cast<size_t>(n);
    return Fill::Data;
  }
}

bool Connection::is_readable() const {
  if (at_ < have_) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, WaitMs()) > 0;
}

bool Connection::is_writable() const {
  pollfd p{fd_, POLLOUT, 0};
  return ::poll(&p, 1, static_cast<int>(limits_.writeTimeout.count())) > 0 &&
         (p.revents & POLLOUT) != 0;
}

ssize_t Connection::read(char* ptr, size_t size) {
  if (inHead_) {
    // The head may not grow past its bound: the library would keep whatever it is given.
    if (headLeft_ == 0) return -1;
    // Bytes beyond the bound stay in the buffer: with 100 left of the head's allowance, a read of
    // 4096 gets at most 100, and once the allowance is used up the next read fails.
    size = std::min(size, headLeft_);
  }
  if (at_ == have_ && More() != Fill::Data) return -1;
  const size_t n = std::min(size, have_ - at_);
  std::memcpy(ptr, buf_ + at_, n);
  at_ += n;
  if (inHead_) headLeft_ -= n;
  return static_cast<ssize_t>(n);
}

ssize_t Connection::write(const char* ptr, size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE, which by default ends
    // the process. MSG_DONTWAIT leaves the waiting to is_writable, where writeTimeout bounds it.
    // The count returned may be less than size.
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !is_writable()) return -1;
  }
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  Address(fd_, true, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  Address(fd_, false, ip, port);
}

Connection::Fill Connection::Line(std::string& out, size_t max) {
  out.clear();
  for (;;) {
    if (at_ == have_) {
      if (Fill f = More(); f != Fill::Data) return f;
    }
    const char c = buf_[at_++];
    if (c == '\n') {
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return Fill::Data;
    }
    // The carriage return is stored before it is stripped, so it counts towards max.
    if (out.size() == max) return Fill::End;
    out.push_back(c);
  }
}

Connection::Fill Connection::Exact(std::string& out, size_t n) {
  while (n > 0) {
    if (at_ == have_) {
      if (Fill f = More(); f != Fill::Data) return f;
    }
    const size_t k = std::min(n, have_ - at_);
    out.append(buf_ + at_, k);
    at_ += k;
    n -= k;
  }
  return Fill::Data;
}

Connection::Body Connection::ReadBody(const httplib::Request& request, size_t maxBody,
                                      const std::function<bool(size_t)>& take) {
  inHead_ = false;
  Body b;
  // The bytes read so far are dropped, and reusable_ stays false as BeginRequest left it, since
  // part of the body may still be unread.
  auto fail = [&b](int status, std::string text) {
    b.status = status;
    b.text = std::move(text);
    b.bytes.clear();
    return std::move(b);
  };
  auto late = [&](Fill f) {
    const int64_t ms = limits_.requestDeadline.count();
    return f == Fill::Late
               ? fail(400, fmt::format("cannot read event payload: request not received whole "
                                       "within {}",
                                       ms % 1000 == 0 ? fmt::format("{}s", ms / 1000)
                                                      : fmt::format("{}ms", ms)))
               : fail(400, "cannot read event payload: unexpected end of body");
  };
  auto tooLarge = [&] {
    return fail(413, fmt::format("event payload too large: more than {} bytes", maxBody));
  };
  auto busy = [&] {
    return fail(503, "event port busy: too much data in flight, try again later");
  };

  const size_t encodings = request.get_header_value_count("Transfer-Encoding");
  const size_t lengths = request.get_header_value_count("Content-Length");
  if (encodings > 0) {
    // With both given, the two could disagree on where the body ends and the next request begins.
    if (lengths > 0) {
      return fail(400, "cannot read event payload: both Transfer-Encoding and Content-Length");
    }
    // The whole value is compared, so a list such as "gzip, chunked" is refused as well.
    if (encodings != 1 || Lower(Trim(request.get_header_value("Transfer-Encoding"))) != "chunked") {
      return fail(501, "cannot read event payload: only the chunked transfer coding is taken");
    }
    std::string line;
    for (;;) {
      if (Fill f = Line(line, 1024); f != Fill::Data) {
        return f == Fill::Late ? late(f) : fail(400, "cannot read event payload: bad chunk");
      }
      // Drops any chunk extension: "1A;x" leaves "1A", which is 26 bytes.
      const std::string size = Trim(line.substr(0, line.find(';')));
      uint64_t n = 0;
      const auto r = std::from_chars(size.data(), size.data() + size.size(), n, 16);
      // Fifteen hex digits are 60 bits and fit in n, so no overflow check is needed. The pointer
      // test refuses trailing characters, as in "1g".
      if (size.empty() || size.size() > 15 || r.ptr != size.data() + size.size()) {
        return fail(400, "cannot read event payload: bad chunk");
      }
      if (n == 0) break;
      // The bytes held never exceed maxBody, so the subtraction cannot wrap, whereas a sum could.
      // With a bound of 100 and 60 held, a chunk of 41 is refused.
      if (n > maxBody - b.bytes.size()) return tooLarge();
      if (!take(n)) return busy();
      if (Fill f = Exact(b.bytes, n); f != Fill::Data) return late(f);
      // A chunk's data must be followed by a bare line break. The limit of 1 leaves room for the
      // carriage return alone, so a chunk longer than its stated size fails here.
      if (Fill f = Line(line, 1); f != Fill::Data || !line.empty()) {
        return f == Fill::Late ? late(f) : fail(400, "cannot read event payload: bad chunk");
      }
    }
    // Trailer fields, up to the empty line, are read and dropped.
    size_t trailer = 0;
    for (;;) {
      if (Fill f = Line(line, 1024); f != Fill::Data) {
        return f == Fill::Late ? late(f) : fail(400, "cannot read event payload: bad chunk");
      }
      if (line.empty()) break;
      // Bounds the sum as well as each line; otherwise short trailer lines could go on until the
      // deadline.
      if ((trailer += line.size()) > limits_.maxHead) {
        return fail(400, "cannot read event payload: bad chunk");
      }
    }
    reusable_ = true;
    return b;
  }
  if (lengths == 0) {
    // No length and no chunks: the body is empty (RFC 9112, 6.3).
    reusable_ = true;
    return b;
  }
  // One length, or the same one repeated; digits only.
  const std::string first = Trim(request.get_header_value("Content-Length"));
  for (size_t i = 1; i < lengths; ++i) {
    // The texts are compared, not the numbers, so "5" and "05" conflict.
    if (Trim(request.get_header_value("Content-Length", i)) != first) {
      return fail(400, "cannot read event payload: conflicting Content-Length");
    }
  }
  if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) {
    return fail(400, "cannot read event payload: bad Content-Length");
  }
  uint64_t length = 0;
  const auto r = std::from_chars(first.data(), first.data() + first.size(), length);
  // Only digits remain here, so the one possible error is a number too big for 64 bits, such as
  // twenty nines; it is answered like any length over the bound.
  if (r.ec != std::errc() || length > maxBody) return tooLarge();
  if (!take(length)) return busy();
  // Allocates the whole announced length before a byte of it is read, which is why take has to
  // agree first.
  b.bytes.reserve(length);
  if (Fill f = Exact(b.bytes, length); f != Fill::Data) return late(f);
  reusable_ = true;
  return b;
}

}  // namespace rovuduv::events
