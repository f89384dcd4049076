#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace rovuduv::control {

// A request about to be sent. A processor may edit its headers; the method and URL are
// fixed by the time it sees them.
struct Request {
  std::string Method;
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;  // in the order first set

  // Sets `name` to `value`, replacing any value it had (names compared without case).
  void SetHeader(std::string_view name, std::string_view value);
  // The value of `name`, or the empty text.
  std::string Header(std::string_view name) const;
};

// A request body read piece by piece, its size known before the first piece.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual uint64_t size() const = 0;
  // Fills up to `n` bytes; 0 at the end. An error aborts the request.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The whole body when it is already in memory and nothing has been read yet: sent from
  // there with the request's head instead of through Read.
  virtual std::optional<std::string_view> Whole() const { return std::nullopt; }
};

// A body held in memory.
class BytesReader : public BodyReader {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  Result<size_t> Read(char* buf, size_t n) override;
  std::optional<std::string_view> Whole() const override {
    if (pos_ != 0) return std::nullopt;
    return std::string_view(bytes_);
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// The interface of every request body: one JSON value in compact form without HTML
// escaping, followed by a single newline.
class Serializable {
 public:
  virtual ~Serializable() = default;
  virtual Result<std::string> Bytes() const = 0;
  // A reader positioned at the start of the same bytes; each call gives a fresh one. By
  // default the bytes of Bytes(); a large body streams them instead.
  virtual Result<std::unique_ptr<BodyReader>> Reader() const;
};

// Edits each request just before it is sent; `payload` is null for a request without a
// body record. An error stops the request before anything is sent.
using HttpRequestProcessor = std::function<Status(Request& request, const Serializable* payload)>;

// Chooses the proxy for one request: a URL, or the empty text for a direct connection.
using ProxyFunc = std::function<Result<std::string>(const Request& request)>;

struct ClientConf {
  std::string BaseURI;
  bool InsecureSkipVerify = false;
  std::string Username;  // validation only; the client sends no credentials of its own
  std::string Password;  // validation only
  std::chrono::nanoseconds Timeout{0};  // whole exchange; zero becomes 30 seconds
  ProxyFunc Proxy;                      // empty: direct connections
  // TLS: a client certificate and its key (PEM files, both or neither) presented to the
  // server, and a CA file (PEM) trusted instead of the system's. Empty: not used.
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSCAFile;
};

// Validates and completes `conf` in place: "BaseURI is not defined", "username is not
// defined", "password is not defined"; a URI that does not begin with "http" (any case)
// gets "http://" in front; a zero Timeout becomes 30 seconds.
Status checkConf(ClientConf& conf);

// The proxy function named by KESTOR_HTTP_PROXY, or an empty function (direct) when it is
// unset or does not parse; the latter is reported on the plain logger.
ProxyFunc Proxy();

// A reply as it came back; the body is read whole.
struct Response {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  std::string Body;
};

// The outcome of one call: a reply may come back together with an error (status 300 or
// more), so that the caller can still read its body.
struct Reply {
  std::optional<Response> response;
  Status status;

  bool ok() const { return status.ok(); }
};

// Replies larger than this are refused as a transport error, so that a peer cannot make the
// agent hold an unbounded body in memory.
inline constexpr size_t kMaxReplyBody = size_t{64} << 20;

// The HTTP client of one service. Safe for concurrent calls from any number of threads;
// connections are reused between calls. Requests use HTTP/1.1, take no proxy from the
// standard proxy variables, and are bounded by the configured time-out as a whole.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `method` to `url` with the payload's bytes as the body (none when null). A status
  // below 300 is success; any other comes back with "error: response returned status: %s".
  // No reply: "error: response was empty for resource: %s: %s".
  Reply MakeRequest(std::string_view method, std::string_view url, const Serializable* payload,
                    const HttpRequestProcessor& processor = nullptr);

  // GET without a body. Only 200 is success; any other status comes back with
  // "error: response returned status: %s. resource: %s". A transport failure is returned as
  // the transport's own error, without a reply.
  Reply Get(std::string_view url, const HttpRequestProcessor& processor = nullptr);

  const ClientConf& conf() const { return conf_; }

 private:
  friend Result<std::unique_ptr<Client>> NewClient(ClientConf& conf);
  explicit Client(ClientConf conf) : conf_(std::move(conf)) {}

  struct Sent {
    std::optional<Response> response;
    std::string error;  // the transport's error text when no reply came back
  };
  Sent send(Request request, const Serializable* payload, std::unique_ptr<BodyReader> first);

  void* takeHandle();
  void giveBack(void* handle);

  const ClientConf conf_;
  std::mutex mu_;
  std::vector<void*> idle_;  // guarded by mu_: easy handles that keep their live connections
};

// Validates and completes `conf` (checkConf), then builds the client.
Result<std::unique_ptr<Client>> NewClient(ClientConf& conf);

// Initialises the HTTP library once per process and checks that it takes the settings every
// request relies on (CheckHttpLibrary); NewClient does it too and fails with the same error.
// For a start-up that wants it done ahead, on the main thread before any other thread exists.
Status InitHttp();

// Whether the HTTP library takes the settings every request relies on, the protocols limited
// to `protocols` among them; the error names the first setting it refused and why.
Status CheckHttpLibrary(const char* protocols);

}  // namespace rovuduv::control
