// The least an event forwarder can do, as the floor of the event port comparison: the same
// HTTP server library with the agent's settings (a thread for each connection, no delay on
// small answers, at most 100 requests and 5 s idle per connection), each posted body sent on
// the connection's own thread to the same upstream with libcurl, on a handle kept by that
// thread, with the agent's headers; the answer, 200 and empty, goes once the upstream has
// answered. Nothing else: the body is neither checked nor decoded, nothing is logged.
//   events_forward_floor PORT UPSTREAM_URL
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <httplib.h>

namespace {

// A thread for each connection, as the agent's port runs them.
class Threads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The thread's kept handle, set up once for the upstream.
struct Forward {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  explicit Forward(const std::string& url) {
    h = curl_easy_init();
    headers = curl_slist_append(
        headers, "Authorization: wADMwADM2YzNxwHZslWdi1id1RWd29mc8FjLw4CMucjMxwHdz9Gatg2YuVmY");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 300000L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  }
  ~Forward() {
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT UPSTREAM_URL\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string upstream = argv[2];
  curl_global_init(CURL_GLOBAL_DEFAULT);

  httplib::Server server;
  server.new_task_queue = [] { return new Threads; };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(5);
  server.set_idle_interval(1, 0);
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.Post("/", [&upstream](const httplib::Request& req, httplib::Response& res) {
    thread_local Forward forward(upstream);
    curl_easy_setopt(forward.h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(forward.h, CURLOPT_POSTFIELDS, req.body.data());
    long code = 0;
    const bool sent = curl_easy_perform(forward.h) == CURLE_OK &&
                      curl_easy_getinfo(forward.h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
                      code < 300;
    res.status = sent ? 200 : 500;
  });
  if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("forward floor listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
