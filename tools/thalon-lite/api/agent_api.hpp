#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "store/store.hpp"
#include "openpgp/signer.hpp"

namespace thalonlite::api {

// One agent call, as far as the answer depends on it.
struct Request {
  std::string method;
  std::string path;
  std::string authorization;
  std::string body;
  std::string remote_address;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
};

struct ApiOptions {
  // A job sent without a result is handed out again after this long.
  int64_t resend_after_ms = 10 * 60 * 1000;
};

// The calls an agent makes: the probe, ping, device information, events and CVE reports.
// Every call but the probe carries the host's token; an unknown host or a token that does
// not decode is answered 401 and logged. Safe for concurrent calls.
class AgentApi {
 public:
  using Clock = std::function<int64_t()>;  // Unix milliseconds

  AgentApi(store::Store& store, const rovuduv::openpgp::SigningKey& key, ApiOptions options,
           Clock clock);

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
