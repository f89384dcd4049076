#include "events/processor.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "base/errno_text.hpp"
#include "base/files.hpp"
#include "events/cache.hpp"
#include "logging/logger.hpp"
#include "settings/paths.hpp"

namespace rovuduv::events {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

// Answers with `text` and prints it on the KESTOR error logger.
void Refuse(httplib::Response& res, int status, const std::string& text) {
  logging::Kestor().Error.Print(text);
  res.status = status;
  res.set_content(text, kText);
}

}  // namespace

EventProcessor::EventProcessor(control::Thalon& ctl, EventProcessorOptions options)
    : ctl_(ctl),
      options_(std::move(options)),
      cacheDir_(options_.cacheDir.empty() ? settings::eventsDir() : options_.cacheDir),
      clock_(options_.clock != nullptr ? options_.clock : &RealClock()),
      server_(std::make_unique<httplib::Server>()) {
  if (!options_.save) {
    options_.save = [this](std::string_view body) { return SaveToCache(cacheDir_, body, *clock_); };
  }
}

EventProcessor::~EventProcessor() {
  loop_.request_stop();
  if (listener_.joinable()) {
    if (WaitListening().ok()) {
      // stop() does nothing to a server that has not begun to serve yet.
      for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      server_->stop();
    }
    listener_.join();
  }
}

void EventProcessor::Start() {
  logging::Kestor().Info.Print("starting event processor");
  if (options_.forwardLoop) {
    loop_ = std::jthread([this](std::stop_token stop) { processCache(stop); });
  }
  listener_ = std::jthread([this] { listen(); });
}

// The exchange with a local sender:
//   any method but "POST"                   405, empty
//   body not read whole                     400 "cannot read event payload: %s"
//   body larger than the bound              413 "event payload too large: more than %d bytes"
//   body not a JSON list of events          400 "cannot unmarshal event payload: %s"
//   forwarded to Thalon                     200, empty
//   Thalon failed, body cached              200, empty
//   Thalon failed, cache file not written   500 "cannot save events to local cache, events
//                                               will not be publised: %s"
// Every non-empty answer is also printed on the KESTOR error logger. The forward runs on the
// request's own thread; the sender waits for it.
void EventProcessor::newEventHandler(const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader* reader) {
  if (request.method != "POST") {
    response.status = 405;
    return;
  }
  std::string body;
  if (reader != nullptr) {
    bool tooLarge = false;
    const bool whole = (*reader)([&](const char* data, size_t length) {
      if (length > options_.maxBody - body.size()) {
        tooLarge = true;
        return false;
      }
      body.append(data, length);
      return true;
    });
    if (!whole) {
      if (tooLarge || response.status == 413) {
        Refuse(response, 413,
               fmt::format("event payload too large: more than {} bytes", options_.maxBody));
      } else {
        Refuse(response, 400, "cannot read event payload: unexpected end of body");
      }
      return;
    }
  } else {
    body = request.body;
  }

  Result<eventtypes::Events> events = eventtypes::DecodeEvents(body);
  if (!events.ok()) {
    Refuse(response, 400, fmt::format("cannot unmarshal event payload: {}", events.message()));
    return;
  }
  // The error of the forward is not logged: the body goes to the cache instead.
  if (ctl_.SubmitEvents(*events).ok()) {
    response.status = 200;
    return;
  }
  Result<std::string> saved = options_.save(body);
  if (!saved.ok()) {
    Refuse(response, 500,
           fmt::format("cannot save events to local cache, events will not be publised: {}",
                       saved.message()));
    return;
  }
  response.status = 200;
}

bool EventProcessor::wait(std::stop_token stop) {
  return clock_->SleepFor(options_.retryWait, stop) && !stop.stop_requested();
}

void EventProcessor::processCache(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!passCache(stop)) return;
    if (!wait(stop)) return;
  }
}

bool EventProcessor::passCache(std::stop_token stop) {
  auto& log = logging::Kestor().Error;
  Result<std::vector<CacheEntry>> entries = ListCache(cacheDir_);
  if (!entries.ok()) {
    log.Printf("cannot read directory '{}': {}\n", cacheDir_, entries.message());
    return true;
  }
  for (const CacheEntry& entry : *entries) {
    if (stop.stop_requested()) return false;
    Result<std::string> data = ReadFile(entry.path);
    if (!data.ok()) {
      log.Printf("cannot read file '{}' from local cache: {}\n", entry.path, data.message());
      if (!wait(stop)) return false;
      continue;
    }
    Result<eventtypes::Events> events = eventtypes::DecodeEvents(*data);
    if (!events.ok()) {
      // Never deleted: it may be a file that some other program put here.
      log.Printf("cannot unmarshal event data from local cache: {}\n", events.message());
      if (!wait(stop)) return false;
      continue;
    }
    if (Status sent = ctl_.SubmitEvents(*events); !sent.ok()) {
      log.Printf("cannot submit events: {}\n", sent.message());
      if (!wait(stop)) return false;
      continue;
    }
    if (::unlink(entry.path.c_str()) != 0) {
      // Left in place, it goes out again with the next pass.
      log.Printf("cannot remove cache event '{}': remove {}: {}\n", entry.path, entry.path,
                 ErrnoText(errno));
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
