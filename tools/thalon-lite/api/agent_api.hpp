#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "openpgp/signer.hpp"
#include "store/store.hpp"

namespace thalonlite::api {

// One agent call, as far as the answer depends on it.
struct Request {
  std::string method;
  std::string path;
  std::string authorization;
  std::string body;
  std::string remote_address;
  std::optional<uint64_t> content_length;  // as announced, before the body is read
  // The host UUIDs the connection's verified client certificate names (lower case).
  std::vector<std::string> certificate_hosts;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
};

struct ApiOptions {
  // A job sent without a result is handed out again after this long.
  int64_t resend_after_ms = int64_t{10} * 60 * 1000;
  // A token whose time is further than this from the server's clock is refused.
  int64_t max_token_skew_ms = int64_t{5} * 60 * 1000;
  // Every call but the probe needs a client certificate that names the token's host.
  bool require_certificate = false;
};

// The calls an agent makes: the probe, ping, device information, events and CVE reports.
// Every call but the probe carries the host's token; a token that does not decode, names an
// unknown host, is more than max_token_skew_ms off, or (with require_certificate) names a
// host that the client certificate does not, is answered 401 and logged. Safe for
// concurrent calls.
class AgentApi {
 public:
  using Clock = std::function<int64_t()>;  // Unix milliseconds

  AgentApi(store::Store& store, const rovuduv::openpgp::SigningKey& key, ApiOptions options,
           Clock clock);

  // Decides on a call from its head alone, before its body is read: a reply when the call is
  // refused (unknown, not authenticated, body announced too large), nothing when it may go on.
  std::optional<Reply> Admit(const Request& request);

  // Answers a whole call (Admit included).
  Reply Handle(const Request& request);

 private:
  Reply ping(const std::string& host, const Request& request);
  Reply deviceInfo(const std::string& host, const Request& request);
  Reply events(const std::string& host, const Request& request);
  Reply cveUpload(const std::string& host, const Request& request);

  store::Store& store_;
  const rovuduv::openpgp::SigningKey& key_;
  ApiOptions options_;
  Clock clock_;
};

}  // namespace thalonlite::api
