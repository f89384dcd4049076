#include "support/one_write_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace rovuduv::testing {
namespace {

// A connection whose every send() arrives as one record (a sequenced-packet socket pair), so
// one receive on the client's side shows one write of the server's, whole.
class OneWriteServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server_.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    server_.set_keep_alive_max_count(3);
  }
  void TearDown() override {
    if (fds_[1] >= 0) ::close(fds_[1]);
    if (serving_.joinable()) serving_.join();
  }

  void Serve() {
    serving_ = std::thread([this] { server_.Serve(fds_[0]); });
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(fds_[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // One record: what one send() of the server carried; empty once the server has closed.
  std::string ReceiveOne() {
    std::string buf(64 * 1024, '\0');
    const ssize_t n = ::recv(fds_[1], buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

  OneWriteServer server_;
  int fds_[2] = {-1, -1};
  std::thread serving_;
};

TEST_F(OneWriteServerTest, EachReplyIsOneWriteWithTheLibrarysBytes) {
  Serve();
  Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReceiveOne(),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n"
            "Keep-Alive: timeout=5, max=3\r\n\r\nhello");
  Send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  EXPECT_EQ(ReceiveOne(),
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Type: application/json\r\n"
            "Keep-Alive: timeout=5, max=3\r\n\r\n{\"a\":1}");
  Send("GET /none HTTP/1.1\r\nHost: x\r\n\r\n");
  // The last request the keep-alive count allows: the reply says so and the server closes.
  EXPECT_EQ(ReceiveOne(),
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(ReceiveOne(), "");
}

TEST_F(OneWriteServerTest, InterimContinueGoesOutBeforeTheBodyIsRead) {
  Serve();
  Send("PUT /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(ReceiveOne(), "HTTP/1.1 100 Continue\r\n\r\n");
  Send("[]");
  EXPECT_EQ(ReceiveOne(),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n"
            "Keep-Alive: timeout=5, max=3\r\n\r\n[]");
}

TEST_F(OneWriteServerTest, MalformedRequestGets400AndTheClientsCloseEndsTheConnection) {
  Serve();
  Send("GARBAGE\r\n\r\n");
  EXPECT_EQ(
      ReceiveOne(),
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=3\r\n\r\n");
  ::shutdown(fds_[1], SHUT_WR);
  EXPECT_EQ(ReceiveOne(), "");
}

TEST_F(OneWriteServerTest, ShutdownEndsAnIdleKeptAliveConnection) {
  // Without Shutdown the wait for a next request would last an hour.
  server_.set_keep_alive_timeout(3600);
  Serve();
  Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(ReceiveOne(), "");
  server_.Shutdown();
  EXPECT_EQ(ReceiveOne(), "");
}

}  // namespace
}  // namespace rovuduv::testing
