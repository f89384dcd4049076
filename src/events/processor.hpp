#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/file_system.hpp"
#include "base/result.hpp"
#include "control/thalon.hpp"
#include "events/cache.hpp"
#include "events/limits.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace rovuduv::events {

class Connection;
class EventServer;

// The largest request body taken in; a larger one is answered 413.
inline constexpr size_t kMaxEventBody = size_t{16} << 20;

struct EventProcessorOptions {
  std::string host = "127.0.0.1";
  int port = 3333;  // 0: a port of the system's choice (see WaitListening)
  // The event cache folder; empty means the agent's eventsDir(), asked for when the
  // forwarding loop begins and again for each post that is cached.
  std::string cacheDir;
  // Names of cache files and the loop's waits; null means the real clock.
  Clock* clock = nullptr;
  // The cache's file system; null means the real one.
  FileSystem* fs = nullptr;
  std::chrono::nanoseconds retryWait = std::chrono::seconds(30);
  size_t maxBody = kMaxEventBody;
  // Bytes of request bodies held at once over all connections; a post that would hold more
  // is answered 503 before its body is read.
  size_t bodyBudget = 4 * kMaxEventBody;
  PortLimits limits;
  CacheLimits cache;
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

  // Answers one request whose head has been read, reading its body through `connection`
  // (see the .cpp for the exchange).
  void newEventHandler(Connection& connection, const httplib::Request& request,
                       httplib::Response& response);

  // The forwarding loop: finds the cache folder, then a pass over the cache and a wait, until
  // `stop` is requested.
  void processCache(std::stop_token stop);
  // One pass: every cached file in name order is forwarded and, once Thalon took it,
  // deleted. Each failure is logged and followed by one wait; false when stopped meanwhile.
  bool passCache(std::stop_token stop = {});

  // Blocks until the listener is serving or has given up; its port, or the error text.
  Result<int> WaitListening();
  // How many connections the port serves at once (known once listening).
  size_t connectionCap() const;
  // Bytes of request bodies held now, over all connections.
  size_t bodyBytesHeld() const { return heldBytes_.load(); }

  EventCache& cache() { return cache_; }

 private:
  bool wait(std::stop_token stop);
  void listening(Result<int> outcome);
  // The answer to a request that the Origin and Host rule refuses, if it does.
  std::optional<std::string> Forbidden(const httplib::Request& request) const;
  // Answers with `text`, printed on the KESTOR error logger too.
  void Refuse(httplib::Response& response, int status, const std::string& text);

  control::Thalon& ctl_;
  EventProcessorOptions options_;
  Clock* clock_;
  EventCache cache_;
  std::unique_ptr<EventServer> server_;
  std::atomic<int> port_{0};
  std::atomic<size_t> heldBytes_{0};  // request bodies held now, over all connections

  // Refusals in a row (400, 413, 422) of each cache file; the loop's thread only.
  std::unordered_map<std::string, int> refusals_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<int>> listening_;  // guarded by mu_: set once the bind is done

  std::jthread loop_;
  std::jthread listener_;
};

}  // namespace rovuduv::events
