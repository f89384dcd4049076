/*
 * Takes a connection through its life on one worker thread: count it against its address, do the
 * TLS handshake, let the library answer requests one after another, then close the socket. The
 * static calls that handlers make find their connection through a thread-local pointer, set only
 * while serve() runs its request loop; elsewhere they do nothing or return an empty list. The
 * counts per address are shared by the workers under mu_.
 */
#include "server/bounded_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "log.hpp"

namespace thalonlite::server {
namespace {

using Clock = std::chrono::steady_clock;

// The connection this thread serves, for the handlers' static calls.
struct Current {
  Connection* connection = nullptr;
  SteadyTime start{};
  std::chrono::milliseconds request{};
  std::vector<std::string> certificate_hosts;
  bool close = false;
};
thread_local Current* current = nullptr;

// The address a peer is counted under (an IPv6 peer by its /64 network, which one peer
// usually holds whole); it is the text logs show too.
std::string PeerKey(int sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  std::string key;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return key;
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    const uint8_t* b = a->sin6_addr.s6_addr;
    // An IPv4 peer on an IPv6 socket gets the same key as on an IPv4 one, instead of sharing one
    // /64 with all other mapped peers.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      key = fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    } else {
      key = fmt::format("{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}::/64", b[0], b[1],
                        b[2], b[3], b[4], b[5], b[6], b[7]);
    }
  } else if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr);
    key = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  return key;
}

}  // namespace

BoundedServer::BoundedServer(Limits limits, TlsContext tls)
    : limits_(limits), tls_(std::move(tls)) {
  // The library's own keep-alive header then says what serve() does.
  set_keep_alive_max_count(limits_.keep_alive_requests);
  set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits_.keep_alive).count());
}

bool BoundedServer::SetBacklog(int backlog) {
  // Listening again on a listening socket changes only its backlog.
  return ::listen(svr_sock_, backlog) == 0;
}

void BoundedServer::ExtendToRequestDeadline() {
  // Counted from the request's start, not from now: by the default limits a head that took 9 s
  // leaves 51 s for the body.
  if (current != nullptr) current->connection->SetReadDeadline(current->start + current->request);
}

void BoundedServer::CloseAfterReply() {
  if (current != nullptr) current->close = true;
}

const std::vector<std::string>& BoundedServer::ClientCertificateHosts() {
  static const std::vector<std::string> kNone;
  return current != nullptr ? current->certificate_hosts : kNone;
}

bool BoundedServer::admit(const std::string& key) {
  std::lock_guard lock(mu_);
  // The 17th connection under the default limit of 16 finds n at 16 and is refused uncounted, so
  // release() must pair only with a successful admit().
  size_t& n = open_[key];
  if (n >= limits_.per_address) return false;
  ++n;
  return true;
}

void BoundedServer::release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = open_.find(key);
  if (it != open_.end() && --it->second == 0) open_.erase(it);
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  const std::string key = PeerKey(sock);
  if (admit(key)) {
    serve(sock, key);
    release(key);
  } else {
    // Logged at most once a minute: the refusals themselves must not flood the log.
    const int64_t now = NowMillis();
    int64_t last = last_refusal_log_.load();
    // Of several threads refusing at once, only the one whose exchange succeeds logs.
    if (now - last >= 60'000 && last_refusal_log_.compare_exchange_strong(last, now)) {
      LogLine(fmt::format("connections from {} refused: it holds {} already", key,
                          limits_.per_address));
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

void BoundedServer::serve(int sock, const std::string& peer) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_.get());
    if (ssl == nullptr) return;
  }
  // Owns ssl from here on, so the early return below frees it; the socket stays the caller's to
  // close.
  Connection connection(sock, ssl);
  Current here;
  here.connection = &connection;
  here.request = limits_.request;
  here.start = Clock::now();
  if (ssl != nullptr) {
    // Handshake and first head share one budget: by the defaults, 4 s of handshake leave 6 s for
    // the head.
    if (auto st = connection.Handshake(here.start + limits_.head); !st.ok()) {
      LogLine(fmt::format("connection from {} closed: {}", peer, st.message()));
      return;
    }
    here.certificate_hosts = CertificateHosts(ssl);
  }
  current = &here;
  for (size_t left = limits_.keep_alive_requests; left > 0 && is_running(); --left) {
    if (left != limits_.keep_alive_requests) {
      // The idle wait has its own limit, and the clock restarts when bytes arrive, so idle time
      // isn't charged to the next request.
      if (!connection.WaitReadable(Clock::now() + limits_.keep_alive)) break;
      here.start = Clock::now();
    }
    // Puts the read deadline back to the head's, undoing any extension the previous request got.
    connection.SetDeadlines(here.start + limits_.head, here.start + limits_.reply);
    here.close = false;
    bool closed = false;
    const bool ok = process_request(connection, left == 1, closed,
                                    [&](httplib::Request& req) { req.ssl = ssl; });
    if (!ok || closed || here.close) break;
  }
  // `here` ends with this call; a pointer left behind would dangle on a thread that goes on to
  // other work.
  current = nullptr;
  connection.Close();
}

}  // namespace thalonlite::server
