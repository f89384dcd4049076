#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>
#include <httplib.h>

#include "base/errno_text.hpp"
#include "events/processor.hpp"
#include "logging/logger.hpp"

namespace rovuduv::events {

void EventProcessor::listen() {
  httplib::Server& s = *server_;
  const size_t workers = options_.workers;
  s.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // Small posts answered at once: without it every exchange waits for a delayed ACK.
  s.set_tcp_nodelay(true);
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, with which a second agent
  // would share the port silently instead of being told it is taken.
  s.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // An idle keep-alive connection, a sender that stalls and one that never ends its body each
  // hold a worker only for a bounded time.
  s.set_keep_alive_timeout(options_.keepAlive.count());
  s.set_keep_alive_max_count(1000);
  s.set_read_timeout(options_.readTimeout.count(), 0);
  s.set_write_timeout(options_.readTimeout.count(), 0);
  s.set_payload_max_length(options_.maxBody);

  // Every method and path comes here: the pre-routing handler sees all of them before any
  // body is read, and answers all but POST.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
    newEventHandler(req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  // POST with a body streams it through the reader; POST without one has it read already.
  s.Post(".*",
         [this](const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) { newEventHandler(req, res, &reader); });
  s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    newEventHandler(req, res, nullptr);
  });
  // Answers the library makes itself: a method it does not know (a lower-case "post"
  // included) is refused like any other method but POST; a body over the bound it refused
  // before any handler ran gets the same text as one the handler refused.
  s.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (res.status == 400 && res.body.empty() && !req.method.empty() && req.method != "POST" &&
            req.path.empty()) {
          res.status = 405;
          return httplib::Server::HandlerResponse::Handled;
        }
        if (res.status == 413 && res.body.empty()) {
          const std::string text =
              fmt::format("event payload too large: more than {} bytes", options_.maxBody);
          logging::Kestor().Error.Print(text);
          res.set_content(text, "text/plain; charset=utf-8");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }));

  errno = 0;
  int port = options_.port;
  bool bound = false;
  if (port == 0) {
    port = s.bind_to_any_port(options_.host);
    bound = port > 0;
  } else {
    bound = s.bind_to_port(options_.host, port);
  }
  if (!bound) {
    const int err = errno;
    const std::string text = fmt::format("listen tcp {}:{}: bind: {}", options_.host, options_.port,
                                         err != 0 ? ErrnoText(err) : "failed");
    logging::Kestor().Error.Print(text);
    listening(MakeError(text));
    return;
  }
  listening(port);
  if (!s.listen_after_bind()) {
    logging::Kestor().Error.Printf("serve tcp {}:{}: stopped\n", options_.host, port);
  }
}

}  // namespace rovuduv::events
