// thalon-lite's readers of agent requests. The first input byte chooses what the rest is:
//  0  a request token: one that decodes, written again, decodes to the same facts; a call
//     carrying any token is admitted or refused with 401, never failed;
//  1  a body for the bounded parser: what it takes the tree parser reads to the same value
//     within the depth and element bounds, and what the tree parser reads within the bounds
//     it takes;
//  2+ the body of a ping, device report, event list or CVE report of a known host: each is
//     answered 200, 400, 410 or 413, never with a failure of the store or the signing.

#include <fmt/format.h>

#include <memory>
#include <string>

#include "api/agent_api.hpp"
#include "api/bounded_json.hpp"
#include "api/token.hpp"
#include "base/encoding.hpp"
#include "fuzz_check.hpp"
#include "json/tree.hpp"
#include "store/store.hpp"

namespace {

using thalonlite::api::AgentApi;
using thalonlite::api::Reply;
using thalonlite::api::Request;

constexpr int64_t kNow = 1'700'000'000'000;
constexpr size_t kMaxDepth = 32;
constexpr size_t kMaxElements = 100000;

std::string TokenOf(const std::string& host, const std::string& address, const std::string& name,
                    int64_t seconds) {
  const std::string encoded =
      rovuduv::Base64Encode(fmt::format("{}|{}|{}|{}", host, address, name, seconds));
  return std::string(encoded.rbegin(), encoded.rend());
}

// The store and the API, made again after a while so that stored events do not pile up.
struct Server {
  std::string dir;
  std::unique_ptr<thalonlite::store::Store> store;
  std::shared_ptr<rovuduv::openpgp::SigningKey> key;
  std::unique_ptr<AgentApi> api;
  size_t calls = 0;

  Server() {
    dir = rovuduv::fuzz::MakeTempDir();
    auto k = rovuduv::openpgp::SigningKey::Generate("fuzz-thalon");
    FUZZ_CHECK(k.ok());
    key = *k;
    Reopen();
  }

  void Reopen() {
    api.reset();
    store.reset();
    const std::string path = dir + "/store.db";
    ::unlink(path.c_str());
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    ::unlink((path + "-journal").c_str());
    auto s = thalonlite::store::Store::Open(path);
    FUZZ_CHECK(s.ok());
    store = std::move(*s);
    FUZZ_CHECK(store->AddHost("host-a", 1).ok());
    FUZZ_CHECK(store->AddHost("host-b", 1).ok());
    FUZZ_CHECK(store->Decommission("host-b").ok());
    auto job = store->AddJob(thalonlite::store::NewJob{"host-a", "demo", "run", {}, {}}, 1);
    FUZZ_CHECK(job.ok());
    api = std::make_unique<AgentApi>(*store, *key, thalonlite::api::ApiOptions{},
                                     [] { return kNow; });
  }

  AgentApi& Api() {
    if (++calls % 5000 == 0) Reopen();
    return *api;
  }
};

Server& TheServer() {
  static Server server;
  return server;
}

// Depth (a scalar is 1) and element count of a parsed value, as the bounded parser counts.
void Measure(const thalonlite::json::Value& v, size_t level, size_t& depth, size_t& elements) {
  ++elements;
  depth = std::max(depth, level);
  if (level > kMaxDepth + 1) return;  // deep enough to know; no deeper recursion here
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      ++elements;  // the member name
      Measure(it.value(), level + 1, depth, elements);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) Measure(e, level + 1, depth, elements);
  }
}

void CheckToken(std::string_view text) {
  auto token = thalonlite::api::DecodeToken(text);
  if (token.ok()) {
    FUZZ_CHECK(!token->host_uuid.empty());
    FUZZ_CHECK(token->host_uuid.find('|') == std::string::npos);
    FUZZ_CHECK(token->address.find('|') == std::string::npos);
    auto again = thalonlite::api::DecodeToken(
        TokenOf(token->host_uuid, token->address, token->host_name, token->unix_seconds));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK_EQ(again->host_uuid, token->host_uuid);
    FUZZ_CHECK_EQ(again->address, token->address);
    FUZZ_CHECK_EQ(again->host_name, token->host_name);
    FUZZ_CHECK_EQ(again->unix_seconds, token->unix_seconds);
  }
  Request head{"PUT", "/api/ping", std::string(text), "", "127.0.0.1"};
  std::optional<Reply> refused = TheServer().Api().Admit(head);
  if (refused) FUZZ_CHECK_EQ(refused->status, 401);
}

void CheckBounded(std::string_view text) {
  auto bounded = thalonlite::api::ParseBounded(text, kMaxDepth, kMaxElements);
  auto tree = thalonlite::json::Parse(text);
  if (bounded.ok()) {
    FUZZ_CHECK(tree.ok());
    // Both within the depth bound: comparing them recurses no deeper.
    FUZZ_CHECK(*bounded == *tree);
  }
  if (tree.ok()) {
    size_t depth = 0, elements = 0;
    Measure(*tree, 1, depth, elements);
    if (bounded.ok()) FUZZ_CHECK(depth <= kMaxDepth + 1 && elements <= kMaxElements);
    // Within the bounds (a text has no more elements than bytes), the bounded parser takes
    // what the tree parser takes.
    if (depth <= kMaxDepth && text.size() <= kMaxElements) FUZZ_CHECK(bounded.ok());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = rovuduv::fuzz::Input(data + 1, size - 1);
  const unsigned mode = data[0] % 8;
  if (mode == 0) {
    CheckToken(rest);
    return 0;
  }
  if (mode == 1) {
    CheckBounded(rest);
    return 0;
  }
  static const std::pair<const char*, const char*> kCalls[] = {
      {"PUT", "/api/ping"},    {"PUT", "/api/device/info"}, {"POST", "/api/event"},
      {"POST", "/cve/upload"}, {"PUT", "/api/ping"},        {"POST", "/api/event"}};
  const auto& [method, path] = kCalls[mode - 2];
  // The last two go out as the decommissioned host.
  const std::string host = mode >= 6 ? "host-b" : "host-a";
  Request request{method, path, TokenOf(host, "10.0.0.1", "web", kNow / 1000), std::string(rest),
                  "127.0.0.1"};
  const Reply reply = TheServer().Api().Handle(request);
  const int s = reply.status;
  if (s != 200 && s != 400 && s != 410 && s != 413) {
    std::fprintf(stderr, "%d %s\n", s, reply.body.c_str());
    FUZZ_CHECK(false);
  }
  // The decommissioned host's ping is read first (400 or 410); its events are refused whole.
  if (mode == 6) FUZZ_CHECK(s == 400 || s == 410);
  if (mode == 7) FUZZ_CHECK_EQ(s, 410);
  return 0;
}
