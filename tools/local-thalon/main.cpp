// A local control plane for trying the agent on one machine and for benchmarks. It answers
// the agent's calls on 127.0.0.1, signs every ping reply with its own key and can write the
// host identity that lets an agent trust it.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>
#include <CLI/CLI.hpp>

#include "base/files.hpp"
#include "control/records.hpp"
#include "identity/identity.hpp"
#include "support/one_write_server.hpp"
#include "support/signer.hpp"

namespace {

using rovuduv::testing::SigningKey;

struct Options {
  int port = 8080;
  int64_t interval_seconds = 15;
  std::string demo_job;  // "package:function"
  int64_t demo_job_id = 1;
  std::string key_file;
  std::string identity_dir;
  std::string host_uuid = "local-host";
  bool quiet = false;
  bool unsigned_replies = false;
  bool stamps = false;
  bool rsa = false;
};

// Prints one line on standard output, whole.
void Say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The wall clock in nanoseconds since 1970, comparable with a timestamp taken by another
// process on this machine.
int64_t RealtimeNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string Now() {
  auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", t);
}

// The signing key: read from `file` when it exists, else generated, RSA-3072 or Ed25519 (and
// stored there when a file is named, mode 0600).
rovuduv::Result<std::shared_ptr<SigningKey>> LoadOrMakeKey(const std::string& file, bool rsa) {
  if (!file.empty()) {
    auto text = rovuduv::ReadFile(file);
    if (text.ok()) return SigningKey::ImportSecret(*text);
  }
  auto key = SigningKey::Generate(
      "local-thalon", rsa ? SigningKey::Algorithm::Rsa3072 : SigningKey::Algorithm::Ed25519);
  if (!key.ok() || file.empty()) return key;
  auto secret = (*key)->ExportSecretArmored();
  if (!secret.ok()) return secret.error();
  if (auto st = rovuduv::WriteFileAtomic(file, *secret, 0600); !st.ok()) return st.error();
  return key;
}

rovuduv::Result<std::string> SignedReply(const SigningKey& key, const Options& opt, bool with_job) {
  rovuduv::control::PingResponseEnvelope env;
  env.Interval = opt.interval_seconds * 1'000'000'000;
  if (with_job) {
    size_t colon = opt.demo_job.find(':');
    env.Command.JobId = opt.demo_job_id;
    env.Command.Package = opt.demo_job.substr(0, colon);
    env.Command.Function = colon == std::string::npos ? "" : opt.demo_job.substr(colon + 1);
  }
  if (opt.unsigned_replies) {
    rovuduv::control::PingResponse reply;
    reply.Envelope = env;
    return rovuduv::control::ToJson(reply, rovuduv::json::Escape::Html);
  }
  return rovuduv::testing::SignedPingReply(key, env);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  CLI::App app{"local-thalon: a local control plane for the agent"};
  app.add_option("-p,--port", opt.port, "port on 127.0.0.1 to listen on")->capture_default_str();
  app.add_option("-i,--interval", opt.interval_seconds, "ping interval asked for, in seconds")
      ->capture_default_str();
  app.add_option("--demo-job", opt.demo_job,
                 "send one job \"package:function\" with the first ping reply");
  app.add_option("--demo-job-id", opt.demo_job_id, "job id of the demo job")->capture_default_str();
  app.add_option("--key", opt.key_file,
                 "armoured secret signing key: read when present, else generated and written");
  app.add_flag("--rsa", opt.rsa, "generate an RSA-3072 signing key instead of Ed25519");
  app.add_option("--write-identity", opt.identity_dir,
                 "folder to write identity.json into for the agent");
  app.add_option("--host-uuid", opt.host_uuid, "host UUID written into the identity")
      ->capture_default_str();
  app.add_flag("-q,--quiet", opt.quiet, "do not log each request");
  app.add_flag("--unsigned", opt.unsigned_replies,
               "send ping replies without a signature (the agent refuses their commands)");
  app.add_flag("--stamps", opt.stamps,
               "end each request line with the time it was received (received_ns=, "
               "nanoseconds since 1970, CLOCK_REALTIME)");
  CLI11_PARSE(app, argc, argv);

  auto key = LoadOrMakeKey(opt.key_file, opt.rsa);
  if (!key.ok()) {
    std::fprintf(stderr, "local-thalon: signing key: %s\n", key.message().c_str());
    return 1;
  }
  auto idle_reply = SignedReply(**key, opt, false);
  auto job_reply = opt.demo_job.empty() ? idle_reply : SignedReply(**key, opt, true);
  if (!idle_reply.ok() || !job_reply.ok()) {
    std::fprintf(stderr, "local-thalon: cannot sign ping reply\n");
    return 1;
  }

  // Signals are taken by a thread of their own, which stops the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Each reply leaves in one write, as from a production control plane: the library's own
  // connection loop sends the head and the body apart, and the agent would wake twice for
  // every reply.
  rovuduv::testing::OneWriteServer server;
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_tcp_nodelay(true);
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_payload_max_length(size_t{64} << 20);

  std::atomic<bool> job_sent{opt.demo_job.empty()};
  server.set_keep_alive_max_count(100000);
  // Catch-all handlers: unlike a pre-routing handler, they see the request body.
  auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    // Taken first: the moment the whole request has been read.
    const int64_t received = RealtimeNs();
    const std::string& path = req.path;
    if (req.method == "GET" && path == "/") {
      res.status = 200;
    } else if (req.method == "PUT" && path == "/api/device/info") {
      res.status = 200;
    } else if (req.method == "PUT" && path == "/api/ping") {
      bool send_job = !job_sent.exchange(true);
      res.status = 200;
      res.set_content(send_job ? *job_reply : *idle_reply, "application/json");
    } else if (req.method == "POST" && (path == "/api/event" || path == "/cve/upload")) {
      res.status = 200;
    } else {
      res.status = 404;
    }
    if (!opt.quiet) {
      std::string line = fmt::format("{} {} {} {} ({} bytes)", Now(), req.method, path, res.status,
                                     req.body.size());
      if (opt.stamps) line += fmt::format(" received_ns={}", received);
      Say(line);
      if (path == "/api/ping" && !req.body.empty()) Say("  result: " + req.body);
    }
  };
  server.Get(".*", handle);
  server.Put(".*", handle);
  server.Post(".*", handle);

  if (!server.bind_to_port("127.0.0.1", opt.port)) {
    std::fprintf(stderr, "local-thalon: cannot listen on 127.0.0.1:%d\n", opt.port);
    return 1;
  }
  std::string uri = fmt::format("http://127.0.0.1:{}", opt.port);
  if (!opt.identity_dir.empty()) {
    rovuduv::identity::HostIdentity id{opt.host_uuid, uri, (*key)->PublicKeyArmored()};
    if (auto st = rovuduv::identity::Save(id, opt.identity_dir); !st.ok()) {
      std::fprintf(stderr, "local-thalon: cannot write identity: %s\n", st.message().c_str());
      return 1;
    }
    Say("identity written to " + rovuduv::identity::IdentityPath(opt.identity_dir));
  }
  Say("local-thalon listening on " + uri);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.Shutdown();
  });
  server.listen_after_bind();
  // Stopped by a signal, or the listener failed: make sure the waiting thread ends too.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}
