#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "events/processor.hpp"
#include "events_test_util.hpp"

namespace rovuduv::events {
namespace {

using test::Connect;
using test::Exchange;
using test::FileNames;
using test::LinesWith;
using test::ReadAnswer;
using test::Request;
using test::Rig;
using test::SendAll;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::SizeIs;

// A second agent on the same host is told the port is taken (no shared port), and goes on
// forwarding its cache without the endpoint.
TEST(EventListener, ATakenPortIsReportedAndTheLoopGoesOn) {
  Rig first(EventProcessorOptions{.forwardLoop = false});
  int port = first.Start();
  ASSERT_GT(port, 0);

  EventProcessorOptions o;
  Rig second(std::move(o));
  // Rig picks a free port; this one asks for the first one's.
  EventProcessorOptions taken;
  taken.port = port;
  taken.cacheDir = second.cacheDir;
  taken.clock = &second.clock;
  second.clock.Block();
  second.processor.reset();
  EventProcessor processor(*second.ctl, std::move(taken));
  ASSERT_TRUE(WriteFileAtomic(second.cacheDir + "/1.ev", "[]", 0644).ok());
  processor.Start();
  auto listening = processor.WaitListening();
  ASSERT_FALSE(listening.ok());
  const std::string text =
      "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use";
  EXPECT_EQ(listening.message(), text);
  EXPECT_THAT(LinesWith(second.log.Err(), "KESTOR ERROR: "), ElementsAre(EndsWith(text)));
  EXPECT_TRUE(second.thalon.WaitForCount("/api/event", 1));
  EXPECT_THAT(second.Forwarded(), ElementsAre("[]\n"));

  // The first still serves.
  EXPECT_EQ(Exchange(port, Request("POST", "/", "[]")).status, 200);
}

bool PortIsFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

// The one test on the product's own address.
TEST(EventListener, ServesOnLoopbackPort3333ByDefault) {
  EXPECT_EQ(EventProcessorOptions{}.port, 3333);
  EXPECT_EQ(EventProcessorOptions{}.host, "127.0.0.1");
  if (!PortIsFree(3333)) GTEST_SKIP() << "127.0.0.1:3333 is in use on this machine";
  Rig rig;
  control::Thalon& ctl = *rig.ctl;
  rig.processor.reset();
  EventProcessorOptions o;
  o.cacheDir = rig.cacheDir;
  o.clock = &rig.clock;
  o.forwardLoop = false;
  EventProcessor processor(ctl, std::move(o));
  rig.log.Clear();
  processor.Start();
  auto port = processor.WaitListening();
  if (!port.ok()) GTEST_SKIP() << "taken meanwhile: " << port.message();
  EXPECT_EQ(*port, 3333);
  EXPECT_THAT(LinesWith(rig.log.Out(), "KESTOR INFO: starting event processor"), SizeIs(1));
  EXPECT_EQ(Exchange(3333, Request("POST", "/", "[]")).status, 200);
  EXPECT_THAT(rig.Forwarded(), ElementsAre("[]\n"));
}

// Senders that stall, stop half-way through a body or keep an idle connection open do not
// keep another program from posting, even with every worker taken: each holds its worker for
// a bounded time only. A stalled body is answered 400 once the read times out.
TEST(EventListener, StalledSendersDoNotBlockOthers) {
  EventProcessorOptions o;
  o.forwardLoop = false;
  o.workers = 2;
  o.readTimeout = std::chrono::seconds(1);
  o.keepAlive = std::chrono::seconds(1);
  Rig rig(std::move(o));
  int port = rig.Start();

  int half = Connect(port);
  ASSERT_TRUE(SendAll(half, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n[{\"ty"));
  int idle = Connect(port);
  int headersOnly = Connect(port);
  ASSERT_TRUE(SendAll(headersOnly, "POST / HTTP/1.1\r\nHost: a\r\n"));

  auto answer = Exchange(port, Request("POST", "/", "[]"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(rig.Forwarded(), ElementsAre("[]\n"));

  auto stalled = ReadAnswer(half);
  EXPECT_EQ(stalled.status, 400);
  EXPECT_EQ(stalled.body, "cannot read event payload: unexpected end of body");
  ::close(half);
  ::close(idle);
  ::close(headersOnly);
}

// A body cut short by the sender: logged and dropped (the server does not answer a sender
// that has closed its side).
TEST(EventListener, ABodyCutShortIsRefused) {
  Rig rig(EventProcessorOptions{.forwardLoop = false});
  int port = rig.Start();
  int fd = Connect(port);
  ASSERT_TRUE(SendAll(fd, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 50\r\n\r\n[]"));
  ::shutdown(fd, SHUT_WR);
  auto answer = ReadAnswer(fd);
  ::close(fd);
  if (answer.status != 0) {
    EXPECT_EQ(answer.status, 400);
  }
  EXPECT_THAT(LinesWith(rig.log.Err(), "KESTOR ERROR: cannot read event payload: "), SizeIs(1));
  EXPECT_TRUE(rig.Forwarded().empty());
}

// Bodies over the bound: announced by their length, or sent in chunks without one.
TEST(EventListener, BodiesOverTheBoundGet413) {
  {
    Rig rig(EventProcessorOptions{.forwardLoop = false});
    int port = rig.Start();
    const std::string text = "event payload too large: more than 16777216 bytes";
    auto answer = Exchange(port,
                           "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 16777217\r\n"
                           "Connection: close\r\n\r\n[");
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, text);
    EXPECT_THAT(LinesWith(rig.log.Err(), "KESTOR ERROR: "), ElementsAre(EndsWith(text)));
  }
  {
    EventProcessorOptions o;
    o.forwardLoop = false;
    o.maxBody = 64;
    Rig rig(std::move(o));
    int port = rig.Start();
    const std::string text = "event payload too large: more than 64 bytes";
    const std::string chunk(100, ' ');
    auto answer = Exchange(port,
                           "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                           "Connection: close\r\n\r\n64\r\n" +
                               chunk + "\r\n0\r\n\r\n");
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, text);
    EXPECT_THAT(LinesWith(rig.log.Err(), "KESTOR ERROR: "), ElementsAre(EndsWith(text)));
    // A body at the bound is taken.
    std::string atBound = "[" + std::string(62, ' ') + "]";
    EXPECT_EQ(Exchange(port, Request("POST", "/", atBound)).status, 200);
    EXPECT_TRUE(rig.Forwarded().size() == 1);
  }
}

}  // namespace
}  // namespace rovuduv::events
