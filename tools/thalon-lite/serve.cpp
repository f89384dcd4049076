#include "serve.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "admin/service.hpp"
#include "admin/socket.hpp"
#include "api/agent_api.hpp"
#include "keys/keys.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "settings/paths.hpp"
#include "store/store.hpp"

namespace thalonlite {
namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "thalon-lite: %s\n", text.c_str());
  return 1;
}

std::unique_ptr<httplib::Server> MakeServer(const ServeOptions& o) {
  if (o.cert_file.empty()) return std::make_unique<httplib::Server>();
  return std::make_unique<httplib::SSLServer>(o.cert_file.c_str(), o.key_file.c_str());
}

}  // namespace

int Serve(const ServeOptions& o) {
  if (o.cert_file.empty() != o.key_file.empty()) {
    return Fail("HTTPS needs both --cert and --key");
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

  auto server = MakeServer(o);
  if (!server->is_valid()) {
    return Fail(fmt::format("cannot use certificate {} and key {}", o.cert_file, o.key_file));
  }
  server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server->set_tcp_nodelay(true);
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would hide a taken port.
  server->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->set_keep_alive_timeout(5);
  server->set_payload_max_length(size_t{33} << 20);
  server->set_read_timeout(30);

  api::ApiOptions api_options;
  api_options.resend_after_ms = o.resend_after_seconds * 1000;
  api::AgentApi agent_api(**store, *key->key, api_options, NowMillis);
  // Catch-all handlers: unlike a pre-routing handler, they see the request body.
  auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    api::Request r{req.method, req.path, req.get_header_value("Authorization"), req.body,
                   req.remote_addr};
    api::Reply reply = agent_api.Handle(r);
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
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
  if (port <= 0) return Fail(fmt::format("cannot listen on {}:{}", o.address, o.port));
  const std::string host =
      o.address.find(':') != std::string::npos ? "[" + o.address + "]" : o.address;
  const std::string uri =
      fmt::format("{}://{}:{}", o.cert_file.empty() ? "http" : "https", host, port);

  admin::AdminService service(**store, admin::ServerFacts{uri, key->key->PublicKeyArmored()},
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
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  LogLine("thalon-lite stopped");
  return 0;
}

}  // namespace thalonlite
