#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "server/connection.hpp"
#include "server/tls.hpp"

namespace thalonlite::server {

// What one connection may hold.
struct Limits {
  // From a connection's start (or the first byte after an idle keep-alive wait) until the
  // request's head, the TLS handshake included, has arrived.
  std::chrono::milliseconds head{10'000};
  // From the same start until the whole request, body included, has arrived; a handler that
  // admits the head grants this (ExtendToRequestDeadline).
  std::chrono::milliseconds request{60'000};
  // For writing a reply, from the request's start.
  std::chrono::milliseconds reply{90'000};
  std::chrono::milliseconds keep_alive{5'000};
  size_t keep_alive_requests = 100;
  // Connections at once from one address (IPv6: from one /64 network); more are closed at
  // once, so that one peer cannot hold every worker.
  size_t per_address = 16;
};

// An HTTP server whose connections are bounded in time however slowly a peer sends: it reads
// and writes each connection itself (plain or TLS) and hands the library only a stream that
// ends at the deadlines of Limits. With a TLS context, every connection is TLS.
class BoundedServer : public httplib::Server {
 public:
  BoundedServer(Limits limits, TlsContext tls);

  // After binding: lets the kernel queue `backlog` connections that wait to be accepted (the
  // library asks for 5, too few for a burst of connections). False when it cannot.
  bool SetBacklog(int backlog);

  // For handlers, on the thread serving the request: the request's head was admitted, so its
  // body may take until the request deadline.
  static void ExtendToRequestDeadline();
  // For handlers: the connection closes after this reply (a refused request's body is left
  // unread, so the connection cannot carry another request).
  static void CloseAfterReply();
  // For handlers: the host UUIDs named by the verified client certificate (see
  // CertificateHosts); empty without one.
  static const std::vector<std::string>& ClientCertificateHosts();

 private:
  bool process_and_close_socket(socket_t sock) override;
  void serve(int sock, const std::string& peer);
  // Counts a connection from `peer`; false when that address holds too many already.
  bool admit(const std::string& peer_key);
  void release(const std::string& peer_key);

  const Limits limits_;
  const TlsContext tls_;
  std::mutex mu_;
  std::map<std::string, size_t> open_;  // guarded by mu_: connections per address key
  std::atomic<int64_t> last_refusal_log_{0};
};

}  // namespace thalonlite::server
