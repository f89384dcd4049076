#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace rovuduv::testing {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;    // as sent: "/api/ping", or an absolute URL when reached as a proxy
  std::string target;  // path with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // the client's port: one per connection

  // The first value of `name` (any letter case), or the empty text.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// One scripted answer.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;  // extra reply headers
};

// An in-process control plane on 127.0.0.1 and a port of the system's choice. It records
// every request and answers from a per-path script: queued answers first, in order, then
// the path's handler when one is set, else 200 with an empty body. Safe to script and read
// from the test thread while it serves.
class FakeThalon {
 public:
  using Handler = std::function<Answer(const RecordedRequest&)>;

  FakeThalon();
  ~FakeThalon();
  FakeThalon(const FakeThalon&) = delete;
  FakeThalon& operator=(const FakeThalon&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Queues one answer for `path`.
  void Enqueue(const std::string& path, Answer answer);
  // Answers every later request to `path` (after its queue is empty).
  void SetHandler(const std::string& path, Handler handler);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  size_t Count(const std::string& path) const;
  // Waits until `count` requests to `path` (empty: any path) have arrived; false on time-out.
  bool WaitForCount(const std::string& path, size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Stops listening and closes the connections; the recorded requests stay readable.
  void Stop();

 private:
  Answer answer(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;             // guarded by mu_
  std::map<std::string, std::deque<Answer>> queued_;  // guarded by mu_
  std::map<std::string, Handler> handlers_;           // guarded by mu_
};

}  // namespace rovuduv::testing
