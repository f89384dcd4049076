#include "serve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "admin/service.hpp"
#include "admin/socket.hpp"
#include "api/agent_api.hpp"
#include "base/errno_text.hpp"
#include "keys/keys.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "server/bounded_server.hpp"
#include "settings/paths.hpp"
#include "store/store.hpp"
#include "text.hpp"

namespace thalonlite {
namespace {

constexpr int kExitUsage = 2;

int Fail(const std::string& text, int status = 1) {
  const std::string shown = Printable(text);
  std::fprintf(stderr, "thalon-lite: %s\n", shown.c_str());
  return status;
}

// Why `address`:`port` cannot be listened on: the server library does not say, so the same
// steps are tried again here to find the failing one.
std::string ListenFailure(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return ::gai_strerror(rc);
  }
  std::string why = "no usable address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = rovuduv::ErrnoText(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
      why = rovuduv::ErrnoText(errno);
    } else {
      why = "the address was taken meanwhile";
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return why;
}

// The limits of one connection; a short request time-out shortens the head's too.
server::Limits ConnectionLimits(const ServeOptions& o) {
  server::Limits limits;
  limits.request = std::chrono::seconds(o.request_timeout_seconds);
  limits.head = std::min(limits.head, limits.request);
  limits.reply = limits.request + std::chrono::seconds(30);
  return limits;
}

}  // namespace

bool IsLoopback(const std::string& address) {
  if (address == "localhost" || address == "::1") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

int Serve(const ServeOptions& o) {
  if (o.cert_file.empty() != o.key_file.empty()) {
    return Fail("HTTPS needs both --cert and --key", kExitUsage);
  }
  if (!o.client_ca_file.empty() && o.cert_file.empty()) {
    return Fail("--client-ca needs HTTPS: give --cert and --key too", kExitUsage);
  }
  if (o.cert_file.empty() && !o.insecure_http && !IsLoopback(o.address)) {
    return Fail(fmt::format("refusing plain HTTP on {}, which other machines can reach: agents' "
                            "tokens and jobs would cross the network in the clear; give --cert "
                            "and --key (and --client-ca), or --insecure-http",
                            o.address),
                kExitUsage);
  }
  server::TlsContext tls(nullptr, &SSL_CTX_free);
  if (!o.cert_file.empty()) {
    auto made = server::MakeServerContext({o.cert_file, o.key_file, o.client_ca_file});
    if (!made.ok()) return Fail(made.message());
    tls = std::move(*made);
  }
  // Everything this server writes is its owner's alone.
  ::umask(077);
  if (auto st = rovuduv::settings::MakeDirs(o.data_dir); !st.ok()) {
    return Fail(fmt::format("cannot create data folder {}: {}", o.data_dir, st.message()));
  }
  ::chmod(o.data_dir.c_str(), 0700);

  // One server per data folder: a second one would fight over the admin socket.
  const std::string lock_path = LockPath(o.data_dir);
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    return Fail(fmt::format("another thalon-lite is serving from {}", o.data_dir));
  }

  auto key = keys::LoadOrCreate(o.data_dir, o.key_algorithm);
  if (!key.ok()) return Fail(key.message());
  if (key->created) {
    LogLine(fmt::format("signing key made ({}); public key in {}/{}",
                        o.key_algorithm == rovuduv::openpgp::SigningKey::Algorithm::Rsa3072
                            ? "RSA-3072"
                            : "Ed25519",
                        o.data_dir, keys::kPublicKeyFile));
  }

  auto store = store::Store::Open(StorePath(o.data_dir));
  if (!store.ok()) return Fail(store.message());
  if (o.interval_seconds > 0) {
    if (auto st = (*store)->SetInterval(o.interval_seconds); !st.ok()) return Fail(st.message());
  }

  // Signals are taken by a thread of their own, which stops the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = std::make_unique<server::BoundedServer>(ConnectionLimits(o), std::move(tls));
  // Workers beyond what one address may hold (Limits::per_address), so that one slow peer
  // leaves room for the others.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server->set_tcp_nodelay(true);
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would hide a taken port.
  server->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->set_payload_max_length(size_t{33} << 20);

  api::ApiOptions api_options;
  api_options.resend_after_ms = o.resend_after_seconds * 1000;
  api_options.require_certificate = !o.client_ca_file.empty();
  api::AgentApi agent_api(**store, *key->key, api_options, NowMillis);
  auto to_api = [](const httplib::Request& req, bool with_body) {
    api::Request r{req.method, req.path, req.get_header_value("Authorization"),
                   with_body ? req.body : std::string(), req.remote_addr};
    if (req.has_header("Content-Length")) {
      r.content_length = req.get_header_value<uint64_t>("Content-Length");
    }
    r.certificate_hosts = server::BoundedServer::ClientCertificateHosts();
    return r;
  };
  auto reply_with = [](const api::Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type);
  };
  // The head alone decides whether the body is read at all: a refused call costs neither the
  // time nor the memory of its body.
  server->set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (std::optional<api::Reply> refused = agent_api.Admit(to_api(req, false))) {
      server::BoundedServer::CloseAfterReply();
      reply_with(*refused, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    server::BoundedServer::ExtendToRequestDeadline();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A refusal of the library's own (a bad request line, a body too large) may leave bytes
  // unread: such a connection carries no further request.
  server->set_logger([](const httplib::Request&, const httplib::Response& res) {
    if (res.status >= 400) server::BoundedServer::CloseAfterReply();
  });
  // Catch-all handlers: unlike the pre-routing handler, they see the request body.
  auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    reply_with(agent_api.Handle(to_api(req, true)), res);
  };
  server->Get(".*", handle);
  server->Put(".*", handle);
  server->Post(".*", handle);
  server->Delete(".*", handle);
  server->Patch(".*", handle);

  int port = o.port;
  if (port == 0) {
    port = server->bind_to_any_port(o.address);
  } else if (!server->bind_to_port(o.address, port)) {
    port = -1;
  }
  if (port <= 0) {
    return Fail(fmt::format("cannot listen on {}:{}: {}", o.address, o.port,
                            ListenFailure(o.address, o.port)));
  }
  if (!server->SetBacklog(SOMAXCONN)) {
    return Fail(
        fmt::format("cannot listen on {}:{}: {}", o.address, port, rovuduv::ErrnoText(errno)));
  }
  const std::string host =
      o.address.find(':') != std::string::npos ? "[" + o.address + "]" : o.address;
  const std::string uri =
      fmt::format("{}://{}:{}", o.cert_file.empty() ? "http" : "https", host, port);

  const bool wildcard = o.address == "0.0.0.0" || o.address == "::" || o.address == "[::]";
  admin::AdminService service(**store,
                              admin::ServerFacts{uri, key->key->PublicKeyArmored(), wildcard},
                              NowMillis, admin::RandomUuid);
  auto admin_server = admin::AdminServer::Start(
      AdminSocketPath(o.data_dir), [&](const std::string& req) { return service.Handle(req); });
  if (!admin_server.ok()) return Fail(admin_server.message());

  LogLine(fmt::format("thalon-lite listening on {} (data in {})", uri, o.data_dir));
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    server->stop();
  });
  server->listen_after_bind();
  // Stopped by a signal, or the listener failed: make sure the waiting thread ends too.
  // SIGTERM is blocked in every thread here and taken by the stopper's sigwait.
  pthread_kill(stopper.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  stopper.join();
  LogLine("thalon-lite stopped");
  return 0;
}

}  // namespace thalonlite
