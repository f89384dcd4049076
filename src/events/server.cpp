#include "events/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "logging/logger.hpp"

namespace rovuduv::events {
namespace {

using Clock = std::chrono::steady_clock;

thread_local Connection* tlConnection = nullptr;
// Set while the accepting thread hands a connection over to be refused at once.
thread_local const char* tlRefusal = nullptr;

// How long and how much an early answer's connection is drained before it is closed.
constexpr std::chrono::milliseconds kLinger{1000};
constexpr size_t kMaxLingerBytes = size_t{16} << 20;

constexpr const char* kTooManyConnections =
    "event port busy: at most {} connections at once, try again later";
constexpr const char* kShortOfDescriptors =
    "event port busy: the agent keeps its last {} descriptors for itself, try again later";

}  // namespace

size_t ConnectionCap(const PortLimits& limits, size_t limit) {
  if (limit <= limits.descriptorReserve + kLingering) return 0;
  return std::min(limits.maxConnections,
                  (limit - limits.descriptorReserve - kLingering) / kDescriptorsPerConnection);
}

// Runs each connection on a thread of its own, up to the cap; past it the connection is
// refused on the accepting thread, which does not wait for it.
class EventServer::Threads : public httplib::TaskQueue {
 public:
  explicit Threads(size_t cap) : shared_(std::make_shared<Shared>()), cap_(cap) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->active < cap_) {
        ++shared_->active;
      } else {
        return RefuseHere(fn, kTooManyConnections);
      }
    }
    try {
      // The thread keeps the count alive itself: this queue is gone once shutdown returns.
      std::thread([shared = shared_, fn = fn]() mutable {
        try {
          fn();
        } catch (...) {
          // Already answered or closed; nothing may end the process from here.
        }
        fn = nullptr;
        std::lock_guard lock(shared->mu);
        --shared->active;
        shared->idle.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(shared_->mu);
        --shared_->active;
      }
      RefuseHere(fn, kTooManyConnections);
    }
  }

  void shutdown() override {
    std::unique_lock lock(shared_->mu);
    shared_->idle.wait(lock, [this] { return shared_->active == 0; });
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable idle;
    size_t active = 0;  // guarded by mu
  };

  static void RefuseHere(const std::function<void()>& fn, const char* why) {
    tlRefusal = why;
    try {
      fn();
    } catch (...) {
    }
    tlRefusal = nullptr;
  }

  std::shared_ptr<Shared> shared_;
  size_t cap_;
};

EventServer::EventServer(PortLimits limits)
    : limits_(limits), closer_(std::make_unique<Closer>()) {}

EventServer::~EventServer() = default;

Connection* EventServer::Current() { return tlConnection; }

Result<int> EventServer::Bind(const std::string& host, int port) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  descriptorLimit_ = rl.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : rl.rlim_cur;
  cap_ = ConnectionCap(limits_, descriptorLimit_);
  if (cap_ < limits_.maxConnections) {
    logging::Kestor().Warning.Printf(
        "event port: {} open descriptors allowed leave room for {} connections at once\n",
        descriptorLimit_, cap_);
  }
  const size_t cap = cap_;
  new_task_queue = [cap] { return new Threads(cap); };
  // Small answers go out at once: without it every exchange waits for a delayed ACK.
  set_tcp_nodelay(true);
  // accept() is called only once a connection waits: the system picks its descriptor when
  // accept() is entered, and the reserve is judged on that descriptor. The wait has no work
  // to do when it times out, and a stop ends it at once (closing the socket wakes it), so it
  // is long: an idle agent is not woken every second for nothing.
  set_idle_interval(std::chrono::hours(1));
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a second agent
  // would share the port silently instead of being told it is taken.
  set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  errno = 0;
  int bound = port;
  if (port == 0) {
    bound = bind_to_any_port(host);
  } else if (!bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    const int err = errno;
    return MakeError(fmt::format("listen tcp {}:{}: bind: {}", host, port,
                                 err != 0 ? ErrnoText(err) : "failed"));
  }
  // The library listens with a queue of 5: a burst of senders connecting at once would find
  // it full and be reset. A second listen() on the socket only lengthens the queue.
  ::listen(svr_sock_, SOMAXCONN);
  return bound;
}

void EventServer::Stop() {
  stopping_ = true;
  stop();
  std::lock_guard lock(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

// Refused sockets, answered already, on their way out: what their senders still send is read
// and dropped for a moment on a thread of its own, so that closing does not reset a
// connection before its answer is read, and the accepting thread never waits for it. At most
// kLingering sockets are held; past that one is closed at once.
class EventServer::Closer {
 public:
  Closer() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }
  ~Closer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    for (const auto& [fd, until] : held_) ::close(fd);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  // Takes the socket over.
  void Add(int fd) {
    {
      std::lock_guard lock(mu_);
      if (!stop_ && held_.size() < kLingering && wake_[0] >= 0) {
        held_.emplace_back(fd, Clock::now() + kLinger);
        fd = -1;
      }
    }
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    Wake();
  }

 private:
  void Wake() {
    const char c = 0;
    // A full pipe already holds a wake-up: nothing is lost when the write fails.
    if (wake_[1] >= 0 && ::write(wake_[1], &c, 1) < 0) return;
  }

  void Run() {
    std::vector<pollfd> polled;
    for (;;) {
      polled.assign(1, pollfd{wake_[0], POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        const auto now = Clock::now();
        std::erase_if(held_, [now](const auto& h) {
          if (h.second > now) return false;
          ::close(h.first);
          return true;
        });
        for (const auto& h : held_) polled.push_back(pollfd{h.first, POLLIN, 0});
      }
      ::poll(polled.data(), polled.size(), polled.size() > 1 ? 100 : -1);
      char sink[16 * 1024];
      while (::read(wake_[0], sink, sizeof sink) > 0) {
      }
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        ssize_t n;
        while ((n = ::recv(polled[i].fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          std::erase_if(held_, [fd = polled[i].fd](const auto& h) {
            if (h.first != fd) return false;
            ::close(fd);
            return true;
          });
        }
      }
    }
  }

  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<std::pair<int, Clock::time_point>> held_;  // guarded by mu_
  bool stop_ = false;                                    // guarded by mu_
  std::thread thread_;
};

void EventServer::Refuse(int sock, const std::string& text) {
  logging::Kestor().Error.Print(text);
  const std::string answer = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      text.size(), text);
  (void)::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(sock, SHUT_WR);
  closer_->Add(sock);
}

void EventServer::Linger(int sock) {
  // An answer given before the request was read whole: what the sender still sends is read
  // and dropped for a moment, so that closing does not reset the connection before the
  // answer is read.
  ::shutdown(sock, SHUT_WR);
  const auto until = Clock::now() + kLinger;
  char sink[16 * 1024];
  for (size_t dropped = 0; dropped < kMaxLingerBytes;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{sock, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    const ssize_t n = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    if (n > 0) dropped += static_cast<size_t>(n);
  }
}

bool EventServer::process_and_close_socket(int sock) {
  if (tlRefusal != nullptr) {
    Refuse(sock, fmt::format(fmt::runtime(tlRefusal), cap_));
    return false;
  }
  if (static_cast<size_t>(sock) + limits_.descriptorReserve >= descriptorLimit_) {
    Refuse(sock, fmt::format(kShortOfDescriptors, limits_.descriptorReserve));
    return false;
  }
  {
    std::lock_guard lock(mu_);
    open_.insert(sock);
  }
  Connection connection(sock, limits_);
  tlConnection = &connection;
  bool ok = true;
  bool unread = false;  // the last request was answered before it was read whole
  for (size_t n = 1; n <= limits_.maxRequestsPerConnection; ++n) {
    if (!connection.AwaitRequest(stopping_)) break;
    connection.BeginRequest();
    bool closed = false;
    try {
      ok = process_request(connection, n == limits_.maxRequestsPerConnection, closed, nullptr);
    } catch (...) {
      // Thrown outside the handlers (which have their own): the request is dropped.
      ok = false;
    }
    unread = !connection.reusable();
    if (!ok || closed || unread) break;
  }
  tlConnection = nullptr;
  if (unread && !stopping_) Linger(sock);
  std::lock_guard lock(mu_);
  open_.erase(sock);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace rovuduv::events
