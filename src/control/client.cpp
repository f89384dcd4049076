#include "control/client.hpp"

#include "base/errno_text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "logging/logger.hpp"
#include "logging/structured.hpp"
#include "settings/paths.hpp"

namespace rovuduv::control {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{30};
// Idle easy handles kept for reuse; more concurrent calls than this still work, their
// handles are just closed afterwards.
constexpr size_t kMaxIdleHandles = 16;
constexpr int kMaxRedirects = 10;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The protocols a request may use, redirects included.
constexpr char kProtocols[] = "http,https";

// The library's refusal of `option`, with the option's name when the library knows it.
std::string Refusal(CURLoption option, CURLcode rc) {
  const curl_easyoption* known = curl_easy_option_by_id(option);
  std::string text = known != nullptr
                         ? fmt::format("the HTTP library refuses CURLOPT_{}: {}", known->name,
                                       curl_easy_strerror(rc))
                         : fmt::format("the HTTP library refuses option {}: {}",
                                       static_cast<int>(option), curl_easy_strerror(rc));
  // An option the library does not know at all comes from a newer one than it is.
  if (rc == CURLE_UNKNOWN_OPTION) text += " (libcurl 7.85.0 or later is needed)";
  return text;
}

// Sets options on one handle in order and keeps the first refusal, after which it sets
// nothing more: a request never goes out with a setting the library did not take.
class Options {
 public:
  explicit Options(CURL* h) : h_(h) {}

  template <typename T>
  Options& Set(CURLoption option, T value) {
    if (refused_ == CURLE_OK) {
      if (CURLcode rc = curl_easy_setopt(h_, option, value); rc != CURLE_OK) {
        refused_ = rc;
        option_ = option;
      }
    }
    return *this;
  }

  Status status() const {
    if (refused_ == CURLE_OK) return Status::Ok();
    return MakeError(Refusal(option_, refused_));
  }

 private:
  CURL* h_;
  CURLcode refused_ = CURLE_OK;
  CURLoption option_ = CURLOPT_URL;
};

// RFC 9110 token characters: what a method name may be made of.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Checks that the request can be built: a method that is a token and an absolute URL that
// curl can parse.
Status BuildCheck(std::string_view method, std::string_view url) {
  if (!IsToken(method)) return MakeError(fmt::format("invalid method \"{}\"", method));
  if (HasControl(url)) {
    return MakeError(fmt::format("parse \"{}\": invalid control character in URL", url));
  }
  // A thread calls the same few URLs over and over: the one it last found good is not parsed
  // again.
  thread_local std::string lastGood;
  if (!url.empty() && url == lastGood) return Status::Ok();
  CURLU* u = curl_url();
  if (u == nullptr) return MakeError("cannot allocate URL parser");
  std::string text(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return MakeError(fmt::format("parse \"{}\": {}", url, LowerInitial(curl_url_strerror(rc))));
  }
  lastGood.assign(url);
  return Status::Ok();
}

// The host (and port) of an absolute URL, or the empty text.
std::string HostOf(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) out = host;
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out += ":" + std::string(port);
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// What one transfer collects through curl's callbacks.
struct Transfer {
  std::string status_line;  // the last "HTTP/" line seen: later ones replace 1xx and redirects
  std::string body;
  bool too_large = false;
};

// Moves the reply body into a buffer of exactly `capacity` bytes. std::string's own growth
// doubles, so a reply would cost up to twice its size before it is even read; the buffer is
// sized from Content-Length instead, or grown by half when the length is not announced.
void Resize(std::string& body, size_t capacity) {
  std::string bigger;
  bigger.reserve(capacity);  // exact on an empty string
  bigger.append(body);
  body.swap(bigger);
}

// The value of a "Content-Length" header line, or nothing for another line.
std::optional<uint64_t> ContentLength(std::string_view line) {
  constexpr std::string_view kName = "content-length:";
  if (line.size() < kName.size()) return std::nullopt;
  for (size_t i = 0; i < kName.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return std::nullopt;
  }
  line.remove_prefix(kName.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                           line.back() == '\t')) {
    line.remove_suffix(1);
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc() || end != line.data() + line.size() || line.empty()) return std::nullopt;
  return value;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    t->status_line.assign(line);
    t->body = std::string();  // a body belongs to the final response only
  } else if (std::optional<uint64_t> length = ContentLength(line)) {
    // A length past the cap is refused as the body arrives.
    if (*length <= kMaxReplyBody && *length > t->body.capacity()) {
      Resize(t->body, static_cast<size_t>(*length));
    }
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > kMaxReplyBody) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  if (t->body.size() + len > t->body.capacity()) {
    const size_t grown = t->body.capacity() + t->body.capacity() / 2;
    Resize(t->body, std::min(std::max(t->body.size() + len, grown), kMaxReplyBody));
  }
  t->body.append(data, len);
  return len;
}

// "HTTP/1.1 404 Not Found" -> "404 Not Found"; a line without a phrase gets the usual one.
std::string StatusText(const std::string& line, long code) {
  std::string_view rest(line);
  size_t sp = rest.find(' ');
  if (sp != std::string_view::npos) {
    rest.remove_prefix(sp + 1);
    size_t sp2 = rest.find(' ');
    if (sp2 != std::string_view::npos && sp2 + 1 < rest.size()) return std::string(rest);
  }
  return fmt::format("{} {}", code, ReasonPhrase(static_cast<int>(code)));
}

size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* reader = static_cast<BodyReader*>(user);
  Result<size_t> got = reader->Read(buffer, size * n);
  if (!got.ok()) return CURL_READFUNC_ABORT;
  return *got;
}

}  // namespace

Result<size_t> BytesReader::Read(char* buf, size_t n) {
  const size_t k = std::min(n, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::unique_ptr<BodyReader>> Serializable::Reader() const {
  Result<std::string> bytes = Bytes();
  if (!bytes.ok()) return bytes.error();
  return std::unique_ptr<BodyReader>(new BytesReader(std::move(bytes.value())));
}

void Request::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [n, v] : Headers) {
    if (EqualsNoCase(n, name)) {
      v.assign(value);
      return;
    }
  }
  Headers.emplace_back(std::string(name), std::string(value));
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers) {
    if (EqualsNoCase(n, name)) return v;
  }
  return {};
}

Status checkConf(ClientConf& conf) {
  if (conf.BaseURI.empty()) return MakeError("BaseURI is not defined");
  std::string_view uri = conf.BaseURI;
  if (uri.size() < 4 || !EqualsNoCase(uri.substr(0, 4), "http")) {
    logging::StructuredLog(
        logging::Level::Warn,
        fmt::format("no protocol defined for Zarn URI '{}', 'http://' will be added to it",
                    conf.BaseURI));
    conf.BaseURI = "http://" + conf.BaseURI;
  }
  if (conf.Username.empty()) return MakeError("username is not defined");
  if (conf.Password.empty()) return MakeError("password is not defined");
  if (conf.Timeout == std::chrono::nanoseconds::zero()) conf.Timeout = kDefaultTimeout;
  return Status::Ok();
}

// The host of a parsed URL, as the parser decoded it, must be one a connection can be made
// to: the parser lets an escape that is no escape ("%zz") through, and the proxy would then
// fail every call.
Status CheckProxyHost(CURLU* u) {
  char* raw = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return MakeError("missing host in proxy URL");
  }
  const std::string host(raw);
  curl_free(raw);
  if (host.starts_with("[")) return Status::Ok();  // an address literal the parser checked
  for (size_t i = 0; i < host.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      return MakeError(fmt::format("invalid URL escape \"{}\"", host.substr(i, 3)));
    }
    if (c >= 0x80 || std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') continue;
    return MakeError(fmt::format("invalid character \"{}\" in host name", host[i]));
  }
  return Status::Ok();
}

ProxyFunc Proxy() {
  std::string raw = settings::Getenv("KESTOR_HTTP_PROXY");
  if (raw.empty()) return nullptr;
  (void)InitHttp();  // parsing works either way; NewClient reports a failure
  Status parsed = Status::Ok();
  if (HasControl(raw)) {
    parsed = MakeError("invalid control character in URL");
  } else {
    CURLU* u = curl_url();
    CURLUcode rc = u == nullptr
                       ? CURLUE_OUT_OF_MEMORY
                       : curl_url_set(u, CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
      parsed = MakeError(LowerInitial(curl_url_strerror(rc)));
    } else {
      parsed = CheckProxyHost(u);
    }
    if (u != nullptr) curl_url_cleanup(u);
  }
  if (!parsed.ok()) {
    // The URL itself is left out: it may carry the proxy's credentials.
    logging::Plain().PrintfAt(logging::Priority::Warning,
                              "invalid proxy URL: {}, proxy will be disabled\n", parsed.message());
    return nullptr;
  }
  return [raw](const Request&) -> Result<std::string> { return raw; };
}

Status CheckHttpLibrary(const char* protocols) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return MakeError("the HTTP library cannot create a transfer");
  // The settings every request relies on that a library older than this agent, or one built
  // without some of them, refuses.
  Status st = Options(h)
                  .Set(CURLOPT_PROTOCOLS_STR, protocols)
                  .Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
                  .Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
                  .status();
  curl_easy_cleanup(h);
  return st;
}

Status InitHttp() {
  static const Status status = []() -> Status {
    if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return MakeError(
          fmt::format("cannot initialise the HTTP library: {}", curl_easy_strerror(rc)));
    }
    return CheckHttpLibrary(kProtocols);
  }();
  return status;
}

Result<std::unique_ptr<Client>> NewClient(ClientConf& conf) {
  if (Status st = checkConf(conf); !st.ok()) return st.error();
  if (Status st = InitHttp(); !st.ok()) return st.error();
  return std::unique_ptr<Client>(new Client(conf));
}

Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Client::takeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::giveBack(void* handle) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

namespace {

// The client certificate and the private CA of `conf`, each when set. Every option's result
// is checked: a request must not go out without the credential or the trust it was given.
Status ApplyTls(CURL* h, const ClientConf& conf) {
  const std::pair<CURLoption, const std::string*> options[] = {
      {CURLOPT_SSLCERT, &conf.TLSCertFile},
      {CURLOPT_SSLKEY, &conf.TLSKeyFile},
      {CURLOPT_CAINFO, &conf.TLSCAFile},
  };
  for (const auto& [option, file] : options) {
    if (file->empty()) continue;
    if (CURLcode rc = curl_easy_setopt(h, option, file->c_str()); rc != CURLE_OK) {
      return MakeError(fmt::format("cannot use TLS file {}: {}", *file, curl_easy_strerror(rc)));
    }
  }
  return Status::Ok();
}

// Clears what a handle holds of one call: the header list and the error buffer.
Status Forget(CURL* h) {
  return Options(h).Set(CURLOPT_HTTPHEADER, nullptr).Set(CURLOPT_ERRORBUFFER, nullptr).status();
}

// The header lines of `request`, with the two that curl would otherwise add switched off.
curl_slist* HeaderList(const Request& request) {
  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.Headers) {
    if (EqualsNoCase(name, "Content-Type")) has_content_type = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // curl would add a form content type to a body and wait for "100 Continue" on large ones;
  // neither is wanted.
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  return curl_slist_append(headers, "Expect:");
}

// The method and how the body goes out.
void SetBody(Options& options, const std::string& method, BodyReader* body) {
  if (method == "GET" && body == nullptr) {
    options.Set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && body == nullptr) {
    options.Set(CURLOPT_NOBODY, 1L);
  } else if (body == nullptr) {
    options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0))
        .Set(CURLOPT_POSTFIELDS, "")
        .Set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (std::optional<std::string_view> whole = body->Whole()) {
    // A body in memory goes out with the head, in one send for a small one; curl reads it
    // in place, and can send it again on a fresh connection if a reused one turns out dead.
    options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(whole->size()))
        .Set(CURLOPT_POSTFIELDS, whole->data())
        .Set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    // The body is read through the callback, its length sent first.
    options.Set(CURLOPT_POST, 1L)
        .Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()))
        .Set(CURLOPT_READFUNCTION, OnRead)
        .Set(CURLOPT_READDATA, body)
        .Set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// One exchange without following redirects: what goes out, and what came back.
struct Exchange {
  const Request& request;
  BodyReader* body;
  std::string proxy;  // "" for a direct connection
  std::chrono::milliseconds limit;

  Transfer transfer;
  long code = 0;
  std::string location;  // absolute, when the reply is a redirect
  std::string failure;   // when no reply came back
};

// Makes the exchange `x` on `h`; false with `x.failure` when no reply came back.
bool Perform(CURL* h, const ClientConf& conf, Exchange& x) {
  // A reset keeps the handle's live connections, so the next call to the same host reuses one.
  curl_easy_reset(h);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = HeaderList(x.request);
  Options options(h);
  options.Set(CURLOPT_URL, x.request.URL.c_str())
      .Set(CURLOPT_NOSIGNAL, 1L)
      .Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
      .Set(CURLOPT_TIMEOUT_MS, static_cast<long>(x.limit.count()))
      .Set(CURLOPT_ERRORBUFFER, errbuf)
      .Set(CURLOPT_HEADERFUNCTION, OnHeader)
      .Set(CURLOPT_HEADERDATA, &x.transfer)
      .Set(CURLOPT_WRITEFUNCTION, OnBody)
      .Set(CURLOPT_WRITEDATA, &x.transfer)
      .Set(CURLOPT_FOLLOWLOCATION, 0L)  // redirects are followed by send()
      .Set(CURLOPT_PROTOCOLS_STR, kProtocols)
      // The proxy comes from the configuration alone: "" means direct and keeps curl from
      // reading http_proxy and its kin; with a proxy, an empty no-proxy list keeps NO_PROXY out.
      .Set(CURLOPT_PROXY, x.proxy.c_str());
  if (!x.proxy.empty()) {
    options.Set(CURLOPT_NOPROXY, "").Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  if (conf.InsecureSkipVerify) {
    options.Set(CURLOPT_SSL_VERIFYPEER, 0L)
        .Set(CURLOPT_SSL_VERIFYHOST, 0L)
        .Set(CURLOPT_PROXY_SSL_VERIFYPEER, 0L)
        .Set(CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  SetBody(options, x.request.Method, x.body);
  options.Set(CURLOPT_HTTPHEADER, headers);
  Status ready = options.status();
  if (ready.ok()) ready = ApplyTls(h, conf);
  if (!ready.ok()) {
    // The handle is not used again (a failed exchange closes it): nothing here outlives it.
    (void)Forget(h);
    curl_slist_free_all(headers);
    x.failure = ready.message();
    return false;
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) rc = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.code);
  char* redirect = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
    x.location = redirect;
  }
  // Neither the header list nor the error buffer outlives this call: a handle that still
  // points at them is not kept.
  const Status forgotten = Forget(h);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    x.failure = LowerInitial(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
    return false;
  }
  if (!forgotten.ok()) {
    x.failure = forgotten.message();
    return false;
  }
  return true;
}

// A header line break would let a value smuggle further headers into the request.
Status CheckHeaders(const Request& request) {
  for (const auto& [name, value] : request.Headers) {
    if (!IsToken(name)) return MakeError(fmt::format("invalid header field name \"{}\"", name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return MakeError(fmt::format("invalid header field value for \"{}\"", name));
    }
  }
  return Status::Ok();
}

bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// `request` made ready to follow a redirect to `location`: 307 and 308 repeat the request as
// it was; the others turn it into a GET without a body. The token is not handed to another
// host.
void FollowRedirect(Request& request, long code, std::string location,
                    std::unique_ptr<BodyReader>& body) {
  if (code != 307 && code != 308) {
    if (request.Method != "GET" && request.Method != "HEAD") request.Method = "GET";
    body = nullptr;
  }
  if (HostOf(location) != HostOf(request.URL)) {
    std::erase_if(request.Headers,
                  [](const auto& hv) { return EqualsNoCase(hv.first, "Authorization"); });
  }
  request.URL = std::move(location);
}

}  // namespace

Client::Sent Client::send(Request request, const Serializable* payload,
                          std::unique_ptr<BodyReader> firstBody) {
  Sent out;
  if (Status st = CheckHeaders(request); !st.ok()) {
    out.error = st.message();
    return out;
  }
  CURL* h = static_cast<CURL*>(takeHandle());
  if (h == nullptr) {
    out.error = "cannot create HTTP transfer";
    return out;
  }
  // Every way out but a failed exchange gives the handle back for the next call.
  auto fail = [&](std::string error) {
    giveBack(h);
    out.error = std::move(error);
    return out;
  };
  const auto deadline = std::chrono::steady_clock::now() + conf_.Timeout;
  std::unique_ptr<BodyReader> body = std::move(firstBody);

  for (int hop = 0;; ++hop) {
    std::string proxy;
    if (conf_.Proxy) {
      Result<std::string> chosen = conf_.Proxy(request);
      if (!chosen.ok()) return fail("proxyconnect: " + chosen.message());
      proxy = std::move(chosen.value());
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("Operation timed out: client timeout exceeded");
    if (hop > 0 && body) {
      // A repeated request sends its body again from the start.
      Result<std::unique_ptr<BodyReader>> fresh = payload->Reader();
      if (!fresh.ok()) return fail(fresh.message());
      body = std::move(fresh.value());
    }

    Exchange x{request, body.get(), std::move(proxy), left};
    if (!Perform(h, conf_, x)) {
      out.error = x.transfer.too_large ? fmt::format("reply body exceeds {} bytes", kMaxReplyBody)
                                       : x.failure;
      // A failed transfer may leave its connection in any state: do not reuse the handle.
      curl_easy_cleanup(h);
      return out;
    }
    if (!IsRedirect(x.code) || x.location.empty()) {
      giveBack(h);
      Response resp;
      resp.StatusCode = static_cast<int>(x.code);
      resp.Status = StatusText(x.transfer.status_line, x.code);
      resp.Body = std::move(x.transfer.body);
      out.response = std::move(resp);
      return out;
    }
    if (hop + 1 >= kMaxRedirects)
      return fail(fmt::format("stopped after {} redirects", kMaxRedirects));
    FollowRedirect(request, x.code, std::move(x.location), body);
  }
}

Reply Client::MakeRequest(std::string_view method, std::string_view url,
                          const Serializable* payload, const HttpRequestProcessor& processor) {
  std::unique_ptr<BodyReader> body;
  if (payload != nullptr) {
    Result<std::unique_ptr<BodyReader>> reader = payload->Reader();
    if (!reader.ok()) return Reply{std::nullopt, reader.error()};
    body = std::move(reader.value());
  }
  if (Status st = BuildCheck(method, url); !st.ok()) return Reply{std::nullopt, st};
  Request request{std::string(method), std::string(url), {}};
  if (processor) {
    if (Status st = processor(request, payload); !st.ok()) return Reply{std::nullopt, st};
  }
  Sent sent = send(std::move(request), payload, std::move(body));
  if (!sent.response) {
    return Reply{
        std::nullopt,
        MakeError(fmt::format("error: response was empty for resource: {}: {}", url, sent.error))};
  }
  Reply reply{std::move(sent.response), Status::Ok()};
  if (reply.response->StatusCode >= 300) {
    reply.status =
        MakeError(fmt::format("error: response returned status: {}", reply.response->Status));
  }
  return reply;
}

Reply Client::Get(std::string_view url, const HttpRequestProcessor& processor) {
  if (Status st = BuildCheck("GET", url); !st.ok()) return Reply{std::nullopt, st};
  Request request{"GET", std::string(url), {}};
  if (processor) {
    if (Status st = processor(request, nullptr); !st.ok()) return Reply{std::nullopt, st};
  }
  Sent sent = send(std::move(request), nullptr, nullptr);
  if (!sent.response) return Reply{std::nullopt, MakeError(sent.error)};
  Reply reply{std::move(sent.response), Status::Ok()};
  if (reply.response->StatusCode != 200) {
    reply.status = MakeError(fmt::format("error: response returned status: {}. resource: {}",
                                         reply.response->Status, url));
  }
  return reply;
}

}  // namespace rovuduv::control
