// A control-plane stub for the event benchmark: answers every request with 200 and an empty
// body, at once or, with --event-delay, event lists only after that many seconds; counts the
// event lists it was sent and their bytes (GET /stats). With --write-identity it first writes
// a host identity naming itself, so that an agent can start against it.
//   events_stub_thalon PORT [--write-identity DIR] [--event-delay SECONDS]
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <httplib.h>

#include "identity/identity.hpp"
#include "support/signer.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [--write-identity DIR]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string uri = "http://127.0.0.1:" + std::to_string(port);
  int delay = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--write-identity") == 0) {
      auto key = rovuduv::testing::SigningKey::Generate("thalon-test");
      if (!key.ok()) return 1;
      rovuduv::identity::HostIdentity id{"bench-host", uri, (*key)->PublicKeyArmored()};
      if (!rovuduv::identity::Save(id, argv[i + 1]).ok()) return 1;
    } else if (std::strcmp(argv[i], "--event-delay") == 0) {
      delay = std::atoi(argv[i + 1]);
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::atomic<long> events{0};
  std::atomic<long> bytes{0};
  httplib::Server server;
  // Enough workers that a slow answer to one agent connection holds up no other.
  server.new_task_queue = [] { return new httplib::ThreadPool(320); };
  server.set_tcp_nodelay(true);
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_keep_alive_max_count(1000000);
  auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" && req.path == "/stats") {
      res.set_content("events " + std::to_string(events.load()) + " bytes " +
                          std::to_string(bytes.load()) + "\n",
                      "text/plain");
      return;
    }
    if (req.method == "POST" && req.path == "/api/event") {
      ++events;
      bytes += static_cast<long>(req.body.size());
      if (delay > 0) std::this_thread::sleep_for(std::chrono::seconds(delay));
    }
    res.status = 200;
  };
  server.Get(".*", handle);
  server.Put(".*", handle);
  server.Post(".*", handle);
  if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "stub: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("stub listening on %s\n", uri.c_str());
  std::fflush(stdout);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.stop();
  });
  server.listen_after_bind();
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
