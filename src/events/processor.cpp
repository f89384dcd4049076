#include "events/processor.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "events/server.hpp"
#include "eventtypes/event.hpp"
#include "logging/logger.hpp"
#include "settings/paths.hpp"

namespace rovuduv::events {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether the request announces a body.
bool HasBody(const httplib::Request& request) {
  return request.has_header("Transfer-Encoding") ||
         (request.has_header("Content-Length") &&
          request.get_header_value("Content-Length") != "0");
}

// Request body bytes held against the port's budget, given back when it goes.
class Held {
 public:
  Held(std::atomic<size_t>& total, size_t budget) : total_(total), budget_(budget) {}
  ~Held() { total_ -= held_; }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  bool Take(size_t n) {
    size_t now = total_.load();
    do {
      if (n > budget_ || now > budget_ - n) return false;
    } while (!total_.compare_exchange_weak(now, now + n));
    held_ += n;
    return true;
  }

 private:
  std::atomic<size_t>& total_;
  size_t budget_;
  size_t held_ = 0;
};

}  // namespace

EventProcessor::EventProcessor(control::Thalon& ctl, EventProcessorOptions options)
    : ctl_(ctl),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &RealClock()),
      cache_(options_.cacheDir.empty()
                 ? std::function<std::string()>([] { return settings::eventsDir(); })
                 : std::function<std::string()>([dir = options_.cacheDir] { return dir; }),
             *clock_, options_.fs != nullptr ? *options_.fs : RealFileSystem(), options_.cache),
      server_(std::make_unique<EventServer>(options_.limits)) {}

EventProcessor::~EventProcessor() {
  loop_.request_stop();
  if (listener_.joinable()) {
    if (WaitListening().ok()) {
      // stop() does nothing to a server that has not begun to serve yet.
      for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      server_->Stop();
    }
    listener_.join();
  }
}

size_t EventProcessor::connectionCap() const { return server_->cap(); }

void EventProcessor::Start() {
  logging::Kestor().Info.Print("starting event processor");
  if (options_.forwardLoop) {
    loop_ = std::jthread([this](std::stop_token stop) { processCache(stop); });
  }
  listener_ = std::jthread([this] { listen(); });
}

void EventProcessor::Refuse(httplib::Response& response, int status, const std::string& text) {
  logging::Kestor().Error.Print(text);
  response.status = status;
  response.set_content(text, kText);
}

// A web page in a local browser can post to the loopback address, and a name it controls can
// be made to resolve to it: a request that carries an Origin header, or that names any other
// host than the port's own address, is no local program's.
std::optional<std::string> EventProcessor::Forbidden(const httplib::Request& request) const {
  if (request.has_header("Origin")) {
    return std::string("forbidden: a request with an Origin header comes from a web page");
  }
  const int port = port_.load();
  const std::string host = Lower(request.get_header_value("Host"));
  if (request.get_header_value_count("Host") != 1 ||
      (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port))) {
    return fmt::format("forbidden: Host must be 127.0.0.1:{} or localhost:{}", port, port);
  }
  return std::nullopt;
}

// The exchange with a local sender (texts are answered and printed on the KESTOR error
// logger, but for the empty 405):
//   an Origin header, or Host not 127.0.0.1:<port> or localhost:<port>
//                                           403 "forbidden: ..."
//   any method but "POST"                   405, empty, nothing logged
//   Content-Length over the bound, or chunks passing it
//                                           413 "event payload too large: more than %d bytes"
//                                               at once, before the body is read
//   bodies held by all connections would pass the budget
//                                           503 "event port busy: too much data in flight, ..."
//   body not read whole within the request's deadline, cut short, or badly framed
//                                           400 "cannot read event payload: %s"
//   a transfer coding other than chunked    501 "cannot read event payload: ..."
//   body not a JSON list of events          400 "cannot unmarshal event payload: %s"
//   forwarded to Thalon                     200, empty
//   Thalon failed, body cached              200, empty
//   Thalon failed, cache file not written   500 "cannot save events to local cache, events
//                                               will not be publised: %s"
// The body is the bytes sent: no Content-Encoding is undone and no form is parsed. A
// request without Content-Length or chunks has an empty body. The forward runs on the
// request's own thread; the sender waits for it.
void EventProcessor::newEventHandler(Connection& connection, const httplib::Request& request,
                                     httplib::Response& response) {
  if (auto forbidden = Forbidden(request)) return Refuse(response, 403, *forbidden);
  if (request.method != "POST") {
    response.status = 405;
    connection.set_reusable(!HasBody(request));
    return;
  }
  Held held(heldBytes_, options_.bodyBudget);
  Connection::Body body =
      connection.ReadBody(request, options_.maxBody, [&held](size_t n) { return held.Take(n); });
  if (body.status != 0) return Refuse(response, body.status, body.text);

  Result<eventtypes::Events> events = eventtypes::DecodeEvents(std::move(body.bytes));
  if (!events.ok()) {
    return Refuse(response, 400,
                  fmt::format("cannot unmarshal event payload: {}", events.message()));
  }
  // The error of the forward is not logged: the body goes to the cache instead.
  if (ctl_.SubmitEvents(*events).ok()) {
    response.status = 200;
    return;
  }
  Result<std::string> saved = cache_.Save(events->body());
  if (!saved.ok()) {
    return Refuse(response, 500,
                  fmt::format("cannot save events to local cache, events will not be publised: {}",
                              saved.message()));
  }
  response.status = 200;
}

void EventProcessor::listen() {
  EventServer& s = *server_;
  const size_t maxBody = options_.maxBody;
  // Every method and path comes here before the library reads anything of a body.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    Connection* c = EventServer::Current();
    newEventHandler(*c, req, res);
    if (!c->reusable()) res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  // A sender that waits for "100 Continue" before its body is refused without it.
  s.set_expect_100_continue_handler(
      [this, maxBody](const httplib::Request& req, httplib::Response& res) {
        std::optional<std::string> refusal = Forbidden(req);
        int status = 403;
        if (!refusal && req.method == "POST" && req.get_header_value_count("Content-Length") == 1) {
          // A length of digits over the bound; a bad one is refused once the body is read.
          const std::string length = req.get_header_value("Content-Length");
          uint64_t n = 0;
          const auto r = std::from_chars(length.data(), length.data() + length.size(), n);
          if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
              (r.ec != std::errc() || n > maxBody)) {
            refusal = fmt::format("event payload too large: more than {} bytes", maxBody);
            status = 413;
          }
        }
        if (!refusal) return 100;
        Refuse(res, status, *refusal);
        res.set_header("Connection", "close");
        return status;
      });
  // Every answer of 400 or more passes here. A text set already is sent as it is (with its
  // length: the library adds it only for an answer that this handler handled). Of the
  // answers the library makes itself, a method it does not know (a lower-case "post"
  // included) is refused like any other method but POST.
  s.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Handled;
        if (res.status == 400 && !req.method.empty() && req.method != "POST" && req.path.empty()) {
          res.status = 405;
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }));
  // Nothing thrown reaches a sender: no exception text in an answer.
  s.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr& ep) {
        std::string what = "unknown error";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        logging::Kestor().Error.Printf("event port: cannot answer a request: {}\n", what);
        res.status = 500;
        res.set_content("cannot answer the request", kText);
        res.set_header("Connection", "close");
        if (Connection* c = EventServer::Current()) c->set_reusable(false);
      });

  Result<int> bound = s.Bind(options_.host, options_.port);
  if (!bound.ok()) {
    logging::Kestor().Error.Print(bound.message());
    listening(bound);
    return;
  }
  port_ = *bound;
  listening(bound);
  if (!s.listen_after_bind()) {
    logging::Kestor().Error.Printf("serve tcp {}:{}: stopped\n", options_.host, *bound);
  }
}

bool EventProcessor::wait(std::stop_token stop) {
  return clock_->SleepFor(options_.retryWait, stop) && !stop.stop_requested();
}

void EventProcessor::processCache(std::stop_token stop) {
  // Once, as the loop begins: the folder is found now. A folder that cannot be opened is
  // tried again at every pass.
  (void)cache_.Start();
  while (!stop.stop_requested()) {
    if (!passCache(stop)) return;
    if (!wait(stop)) return;
  }
}

bool EventProcessor::passCache(std::stop_token stop) {
  auto& log = logging::Kestor().Error;
  Result<std::vector<EventCache::Entry>> entries = cache_.List();
  if (!entries.ok()) {
    log.Printf("cannot read directory '{}': {}\n", cache_.path(), entries.message());
    return true;
  }
  const std::string dir = cache_.path();
  // Only files still listed keep a count of refusals.
  std::erase_if(refusals_, [&](const auto& r) {
    return !std::ranges::binary_search(*entries, r.first, {}, &EventCache::Entry::name);
  });
  for (const EventCache::Entry& entry : *entries) {
    if (stop.stop_requested()) return false;
    const std::string path = fmt::format("{}/{}", dir, entry.name);

    // Only a plain file of the agent's own is read; anything else is set aside once.
    std::string why;
    std::string_view suffix = kOddSuffix;
    if (!S_ISREG(entry.st.st_mode)) {
      why = "not a regular file";
    } else if (entry.st.st_uid != ::geteuid()) {
      why = fmt::format("owned by uid {}", entry.st.st_uid);
      suffix = kForeignSuffix;
    } else if (entry.st.st_nlink != 1) {
      why = fmt::format("has {} links", entry.st.st_nlink);
    }
    if (!why.empty()) {
      if (Status st = cache_.SetAside(entry.name, suffix); !st.ok()) {
        log.Printf("cannot read file '{}' from local cache: {}, cannot set it aside: {}\n", path,
                   why, st.message());
      } else {
        log.Printf("cannot read file '{}' from local cache: {}, set aside as {}{}\n", path, why,
                   entry.name, suffix);
      }
      continue;
    }

    Result<std::string> data = cache_.Read(entry.name);
    if (!data.ok()) {
      log.Printf("cannot read file '{}' from local cache: {}\n", path, data.message());
      if (!wait(stop)) return false;
      continue;
    }
    Result<eventtypes::Events> events = eventtypes::DecodeEvents(std::move(*data));
    if (!events.ok()) {
      // Never deleted: it may be a file that some other program put here.
      log.Printf("cannot unmarshal event data from local cache: {}\n", events.message());
      if (!wait(stop)) return false;
      continue;
    }
    int status = 0;
    if (Status sent = ctl_.SubmitEvents(*events, &status); !sent.ok()) {
      log.Printf("cannot submit events: {}\n", sent.message());
      // Thalon refuses the list itself: sent again it would be refused again. Other failures
      // neither count nor end the count.
      if (status == 400 || status == 413 || status == 422) {
        const int refused = ++refusals_[entry.name];
        if (refused >= control::Thalon::kMaxRefusals) {
          if (Status st = cache_.SetAside(entry.name, kRefusedSuffix); !st.ok()) {
            log.Printf(
                "thalon refused the events of cache file '{}' {} times in a row (status {}), "
                "cannot set it aside: {}\n",
                path, refused, status, st.message());
          } else {
            log.Printf(
                "thalon refused the events of cache file '{}' {} times in a row (status {}), "
                "set aside as {}{}\n",
                path, refused, status, entry.name, kRefusedSuffix);
            refusals_.erase(entry.name);
            continue;
          }
        }
      }
      if (!wait(stop)) return false;
      continue;
    }
    refusals_.erase(entry.name);
    if (Status removed = cache_.Remove(entry); !removed.ok()) {
      // Left in place, it goes out again with the next pass.
      log.Printf("cannot remove cache event '{}': {}\n", path, removed.message());
    }
  }
  return true;
}

void EventProcessor::listening(Result<int> outcome) {
  std::lock_guard lock(mu_);
  listening_ = std::move(outcome);
  cv_.notify_all();
}

Result<int> EventProcessor::WaitListening() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return listening_.has_value(); });
  return *listening_;
}

}  // namespace rovuduv::events
