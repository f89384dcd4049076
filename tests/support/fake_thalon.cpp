/*
 * Runs a real HTTP server on a background thread, so that client code can be tested over actual
 * connections. Each request the catch-all handler receives is copied into a RecordedRequest and
 * passed to answer(), which stores it, wakes waiting tests and picks the reply. The pool's threads
 * and the test thread share the record and the scripts under one mutex. The constructor binds
 * before it starts the thread, and Stop joins that thread before the server is destroyed.
 */
#include "support/fake_thalon.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <stdexcept>

#include <httplib.h>

namespace rovuduv::testing {
namespace {

// Enough for the concurrent clients of one test; each keep-alive connection holds a thread.
constexpr size_t kPoolThreads = 32;

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

// Tells a missing header from one sent with an empty value, for which Header returns the same
// text.
bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

FakeThalon::FakeThalon() : server_(std::make_unique<httplib::Server>()) {
  // The library takes ownership of the pool and deletes it when listening ends.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kPoolThreads); };
  server_->set_tcp_nodelay(true);
  // SO_REUSEADDR only: the default also sets SO_REUSEPORT, which would hide a taken port.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // An idle connection gives its pool thread back after two seconds.
  server_->set_keep_alive_timeout(2);
  server_->set_keep_alive_max_count(100000);
  // Catch-all handlers rather than a pre-routing one: only these see the request body.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    for (const auto& [n, v] : req.headers) {
      // Headers the server library adds for its own bookkeeping are not the client's.
      if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") {
        continue;
      }
      rec.headers.emplace_back(n, v);
    }
    rec.body = req.body;
    rec.remote_port = req.remote_port;
    Answer a = answer(rec);
    res.status = a.status;
    res.set_content(a.body, a.content_type.c_str());
    for (const auto& [n, v] : a.headers) res.set_header(n.c_str(), v);
  };
  const std::string any = ".*";
  server_->Get(any, handle);
  server_->Post(any, handle);
  server_->Put(any, handle);
  server_->Patch(any, handle);
  server_->Delete(any, handle);
  server_->Options(any, handle);
  // The port is known from here on, so url() is valid as soon as the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake thalon: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server that has not begun listening yet, so wait for it here.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeThalon::~FakeThalon() { Stop(); }

std::string FakeThalon::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeThalon::Stop() {
  // A second call, such as the destructor's after an explicit Stop, finds the thread already
  // joined and returns.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

// Runs on the server's pool threads, possibly several at once. The handler is copied under the
// lock and called after its release, so it may itself call Requests() or Enqueue(), or block,
// without holding up other requests.
Answer FakeThalon::answer(const RecordedRequest& request) {
  Handler handler;
  Answer out;
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply is chosen, so a client that has its answer can count on finding
    // its request here.
    requests_.push_back(request);
    cv_.notify_all();
    // The key is the path without the query: a script for "/api/ping" also answers
    // "/api/ping?x=1".
    auto q = queued_.find(request.path);
    if (q != queued_.end() && !q->second.empty()) {
      out = std::move(q->second.front());
      q->second.pop_front();
      return out;
    }
    auto h = handlers_.find(request.path);
    if (h != handlers_.end()) handler = h->second;
  }
  if (handler) return handler(request);
  return out;
}

void FakeThalon::Enqueue(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  queued_[path].push_back(std::move(answer));
}

void FakeThalon::SetHandler(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[path] = std::move(handler);
}

std::vector<RecordedRequest> FakeThalon::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeThalon::RequestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeThalon::Count(const std::string& path) const { return RequestsTo(path).size(); }

bool FakeThalon::WaitForCount(const std::string& path, size_t count,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The condition is tested before any waiting, and it counts all requests since construction:
  // after two earlier ones, waiting for one more takes a count of 3.
  return cv_.wait_for(lock, limit, [&] {
    if (path.empty()) return requests_.size() >= count;
    size_t n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n >= count;
  });
}

}  // namespace rovuduv::testing
