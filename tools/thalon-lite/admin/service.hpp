#pragma once

#include <functional>
#include <string>

#include "store/store.hpp"

namespace thalonlite::admin {

// What the running server tells enrolling hosts.
struct ServerFacts {
  std::string base_uri;    // the server's own URI, handed out unless the request names one
  std::string public_key;  // armoured verification key
  // The server listens on every address (0.0.0.0, ::): its own URI tells an agent nothing,
  // so an enrolment must name one.
  bool wildcard_address = false;
};

// The operator's requests, one JSON object each with an "op" member ("job_add", "jobs",
// "hosts", "events", "cves", "decommission", "host_remove", "interval", "enroll"); replies are
// {"ok":true,"data":...} or {"ok":false,"error":"..."}. Secret values are taken in but never
// given out.
class AdminService {
 public:
  using Clock = std::function<int64_t()>;
  using UuidMaker = std::function<std::string()>;

  AdminService(store::Store& store, ServerFacts facts, Clock clock, UuidMaker uuid);

  std::string Handle(const std::string& text);

 private:
  // A failure reply when `host` is not enrolled (or cannot be looked up), else empty.
  std::string known_host(const std::string& host);

  store::Store& store_;
  ServerFacts facts_;
  Clock clock_;
  UuidMaker uuid_;
};

// A random (version 4) UUID in its usual text form.
std::string RandomUuid();

}  // namespace thalonlite::admin
