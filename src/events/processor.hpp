#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "control/thalon.hpp"
#include "eventtypes/event.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace rovuduv::events {

// The largest request body taken in; a larger one is answered 413.
inline constexpr size_t kMaxEventBody = size_t{16} << 20;

struct EventProcessorOptions {
  std::string host = "127.0.0.1";
  int port = 3333;  // 0: a port of the system's choice (see port())
  // The event cache folder; empty means the agent's eventsDir().
  std::string cacheDir;
  // Names of cache files and the loop's waits; null means the real clock.
  Clock* clock = nullptr;
  std::chrono::nanoseconds retryWait = std::chrono::seconds(30);
  size_t maxBody = kMaxEventBody;
  // A read that makes no progress for this long ends the request: a sender that stops
  // half-way frees its worker. Idle keep-alive connections are closed after keepAlive.
  std::chrono::seconds readTimeout{5};
  std::chrono::seconds keepAlive{5};
  // Workers serving connections; each keep-alive connection holds one for its life.
  size_t workers = 16;
  // Stores a body in the cache and returns its path; empty means SaveToCache in cacheDir.
  std::function<Result<std::string>(std::string_view body)> save;
  // Whether Start runs the forwarding loop (tests of the endpoint alone turn it off).
  bool forwardLoop = true;
};

// Takes in events that local programs post over HTTP and forwards them to Thalon, keeping
// each body in the cache folder while Thalon cannot take it. Runs for the life of the agent;
// destroying it (tests only) stops both threads.
class EventProcessor {
 public:
  EventProcessor(control::Thalon& ctl, EventProcessorOptions options = {});
  ~EventProcessor();
  EventProcessor(const EventProcessor&) = delete;
  EventProcessor& operator=(const EventProcessor&) = delete;

  // Prints "starting event processor", starts the forwarding loop and then the listener, and
  // returns at once.
  void Start();

  // Serves HTTP until the server stops; every method and path goes to newEventHandler. When
  // the address cannot be bound, its error text goes to the KESTOR error logger and this
  // returns: the rest of the agent goes on without the endpoint.
  void listen();

  // Answers one request (see the .cpp for the exchange). `reader` is null when the library
  // has read the body already (into request.body).
  void newEventHandler(const httplib::Request& request, httplib::Response& response,
                       const httplib::ContentReader* reader);

  // The forwarding loop: a pass over the cache, then a wait, until `stop` is requested.
  void processCache(std::stop_token stop);
  // One pass: every cached file in name order is forwarded and, once Thalon took it,
  // deleted. Each failure is logged and followed by one wait; false when stopped meanwhile.
  bool passCache(std::stop_token stop = {});

  // Blocks until the listener is serving or has given up; its port, or the error text.
  Result<int> WaitListening();

  const std::string& cacheDir() const { return cacheDir_; }

 private:
  bool wait(std::stop_token stop);
  void listening(Result<int> outcome);

  control::Thalon& ctl_;
  EventProcessorOptions options_;
  std::string cacheDir_;
  Clock* clock_;
  std::unique_ptr<httplib::Server> server_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<int>> listening_;  // guarded by mu_: set once the bind is done

  std::jthread loop_;
  std::jthread listener_;
};

}  // namespace rovuduv::events
