#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "events/processor.hpp"
#include "events_test_util.hpp"
#include "support/process.hpp"

namespace rovuduv::events {
namespace {

using ::rovuduv::testing::LinesContaining;
using test::Connect;
using test::Exchange;
using test::ForPort;
using test::Head;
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

  Rig second;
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
  EXPECT_THAT(LinesContaining(second.log.Err(), "KESTOR ERROR: "), ElementsAre(EndsWith(text)));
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
  EXPECT_THAT(LinesContaining(rig.log.Out(), "KESTOR INFO: starting event processor"), SizeIs(1));
  EXPECT_EQ(Exchange(3333, Request("POST", "/", "[]")).status, 200);
  EXPECT_EQ(Exchange(3333,
                     "POST / HTTP/1.1\r\nHost: localhost:3333\r\nContent-Length: 2\r\n"
                     "Connection: close\r\n\r\n[]")
                .status,
            200);
  EXPECT_THAT(rig.Forwarded(), ElementsAre("[]\n", "[]\n"));
}

// Every connection is served on its own thread: 20 posts at once all reach Thalon at once
// (Thalon here answers none of them before all 20 are in), none waits for another's forward.
TEST(EventListener, EachConnectionIsServedAsItComes) {
  Rig rig(EventProcessorOptions{.forwardLoop = false});
  constexpr int kPosts = 20;
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0;
  rig.thalon.SetHandler("/api/event", [&](const testing::RecordedRequest&) {
    std::unique_lock lock(mu);
    most = std::max(most, ++inFlight);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return most == kPosts; });
    --inFlight;
    return testing::Answer{200, ""};
  });
  int port = rig.Start();
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  for (int i = 0; i < kPosts; ++i) {
    senders.emplace_back([&] {
      if (Exchange(port, Request("POST", "/", "[]")).status == 200) ++ok;
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(most, kPosts);
  EXPECT_EQ(ok.load(), kPosts);
}

// Past the cap a connection is answered 503 at once with one line, never queued; once a
// connection ends there is room again.
TEST(EventListener, ConnectionsPastTheCapAreRefusedAtOnce) {
  EventProcessorOptions o;
  o.forwardLoop = false;
  o.limits.maxConnections = 4;
  o.limits.keepAlive = std::chrono::seconds(60);
  Rig rig(std::move(o));
  int port = rig.Start();
  EXPECT_EQ(rig.processor->connectionCap(), 4u);
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(Connect(port));
  // The four are served: each takes a post and stays open.
  for (int fd : held) {
    ASSERT_TRUE(SendAll(fd, ForPort(port, Head("POST", "/", "Content-Length: 2\r\n") + "\r\n[]")));
    EXPECT_EQ(ReadAnswer(fd).status, 200);
  }
  rig.log.Clear();
  const std::string text = "event port busy: at most 4 connections at once, try again later";
  auto refused = Exchange(port, Request("POST", "/", "[]"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, text);
  EXPECT_THAT(LinesContaining(rig.log.Err(), "KESTOR ERROR: "), ElementsAre(EndsWith(text)));
  EXPECT_THAT(rig.Forwarded(), SizeIs(4));

  ::close(held.back());
  held.pop_back();
  EXPECT_TRUE(
      testing::WaitUntil([&] { return Exchange(port, Request("POST", "/", "[]")).status == 200; },
                         std::chrono::seconds(10), std::chrono::milliseconds(20)));
  for (int fd : held) ::close(fd);
}

// The cap follows from the descriptor limit: the connections, with what each may hold, leave
// the reserve free.
TEST(EventListener, TheConnectionCapLeavesTheDescriptorReserve) {
  const PortLimits limits;
  const struct {
    size_t descriptors;
    size_t cap;
  } cases[] = {{4096, 256}, {1 << 20, 256}, {1024, 150}, {400, 25}, {277, 1}, {276, 0}, {16, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(ConnectionCap(limits, c.descriptors), c.cap) << c.descriptors;
}

// A connection whose descriptor falls within the reserve is refused, whatever the count.
TEST(EventListener, ConnectionsThatWouldEatIntoTheReserveAreRefused) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  const size_t limit = rl.rlim_cur;
  const int lowest = ::dup(0);
  ::close(lowest);
  // Descriptors from lowest + 40 on are the reserve.
  const size_t reserve = limit - static_cast<size_t>(lowest) - 40;
  EventProcessorOptions o;
  o.forwardLoop = false;
  o.limits.descriptorReserve = reserve;
  Rig rig(std::move(o));
  int port = rig.Start();
  EXPECT_EQ(Exchange(port, Request("POST", "/", "[]")).status, 200);

  // Every descriptor below the reserve taken, again while other threads free some.
  std::vector<int> filler;
  auto fill = [&] {
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
      filler.push_back(fd);
      if (fd > lowest + 40) return;
    }
  };
  const std::string text = "event port busy: the agent keeps its last " + std::to_string(reserve) +
                           " descriptors for itself, try again later";
  test::RawAnswer refused;
  for (int i = 0; i < 50 && refused.status != 503; ++i) {
    fill();
    rig.log.Clear();
    refused = Exchange(port, Request("POST", "/", "[]"));
  }
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, text);
  EXPECT_THAT(LinesContaining(rig.log.Err(), "KESTOR ERROR: "), ElementsAre(EndsWith(text)));
  for (int fd : filler) ::close(fd);
  EXPECT_EQ(Exchange(port, Request("POST", "/", "[]")).status, 200);
}

// A request must arrive whole within its deadline: a sender that trickles its head or its
// body is cut off, an idle connection is closed, and a head past its bound is not kept.
// Meanwhile other programs post as usual.
TEST(EventListener, SlowAndIdleSendersAreCutOff) {
  EventProcessorOptions o;
  o.forwardLoop = false;
  o.limits.requestDeadline = std::chrono::milliseconds(1500);
  o.limits.keepAlive = std::chrono::milliseconds(500);
  Rig rig(std::move(o));
  int port = rig.Start();

  // One header line every 200 ms, for ever.
  std::atomic<bool> headCut{false};
  std::thread trickle([&] {
    int fd = Connect(port);
    SendAll(fd, ForPort(port, Head("POST", "/")));
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!SendAll(fd, "X-Slow: " + std::to_string(i) + "\r\n")) break;
      char c;
      if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) break;
    }
    headCut = true;
    ::close(fd);
  });
  // A body that stops half-way.
  int half = Connect(port);
  ASSERT_TRUE(
      SendAll(half, ForPort(port, Head("POST", "/", "Content-Length: 100\r\n") + "\r\n[{\"ty")));
  // A connection that never says anything.
  int idle = Connect(port);

  EXPECT_EQ(Exchange(port, Request("POST", "/", "[]")).status, 200);
  EXPECT_THAT(rig.Forwarded(), ElementsAre("[]\n"));

  auto stalled = ReadAnswer(half);
  EXPECT_EQ(stalled.status, 400);
  EXPECT_EQ(stalled.body, "cannot read event payload: request not received whole within 1500ms");
  char c;
  EXPECT_EQ(::recv(idle, &c, 1, 0), 0);  // closed by the agent, well before our 30 s
  trickle.join();
  EXPECT_TRUE(headCut.load());
  ::close(half);
  ::close(idle);

  // 100 KiB of headers: refused or closed, never all kept.
  int big = Connect(port);
  std::string head = ForPort(port, Head("POST", "/"));
  for (int i = 0; i < 1000; ++i)
    head += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'x') + "\r\n";
  SendAll(big, head + "Content-Length: 2\r\n\r\n[]");
  auto answer = ReadAnswer(big);
  EXPECT_NE(answer.status, 200);
  ::close(big);
  EXPECT_THAT(rig.Forwarded(), SizeIs(1));
}

// A body cut short by the sender: logged and dropped (the server does not answer a sender
// that has closed its side).
TEST(EventListener, ABodyCutShortIsRefused) {
  Rig rig(EventProcessorOptions{.forwardLoop = false});
  int port = rig.Start();
  int fd = Connect(port);
  ASSERT_TRUE(SendAll(fd, ForPort(port, Head("POST", "/", "Content-Length: 50\r\n") + "\r\n[]")));
  ::shutdown(fd, SHUT_WR);
  auto answer = ReadAnswer(fd);
  ::close(fd);
  if (answer.status != 0) {
    EXPECT_EQ(answer.status, 400);
  }
  EXPECT_THAT(LinesContaining(rig.log.Err(), "KESTOR ERROR: cannot read event payload: "),
              SizeIs(1));
  EXPECT_TRUE(rig.Forwarded().empty());
}

// Chunks past the bound are refused as soon as they pass it; a body at the bound is taken.
// Bodies held by all connections at once have a bound too.
TEST(EventListener, BodiesOverTheBoundsAreRefused) {
  EventProcessorOptions o;
  o.forwardLoop = false;
  o.maxBody = 64;
  o.bodyBudget = 100;
  Rig rig(std::move(o));
  int port = rig.Start();
  const std::string text = "event payload too large: more than 64 bytes";
  auto answer = Exchange(port, Head("POST", "/", "Transfer-Encoding: chunked\r\n") +
                                   "Connection: close\r\n\r\n40\r\n" + std::string(64, ' ') +
                                   "\r\n1\r\n \r\n0\r\n\r\n");
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, text);
  EXPECT_THAT(LinesContaining(rig.log.Err(), "KESTOR ERROR: "), ElementsAre(EndsWith(text)));
  std::string atBound = "[" + std::string(62, ' ') + "]";
  EXPECT_EQ(Exchange(port, Request("POST", "/", atBound)).status, 200);
  EXPECT_THAT(rig.Forwarded(), SizeIs(1));

  // One sender holds 60 bytes of its body; a second with 60 more would pass the 100.
  int first = Connect(port);
  ASSERT_TRUE(SendAll(first, ForPort(port, Head("POST", "/", "Content-Length: 60\r\n") + "\r\n[")));
  ASSERT_TRUE(testing::WaitUntil([&] { return rig.processor->bodyBytesHeld() == 60; },
                                 std::chrono::seconds(10), std::chrono::milliseconds(5)));
  auto busy = Exchange(port, Request("POST", "/", "[" + std::string(58, ' ') + "]"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "event port busy: too much data in flight, try again later");
  ASSERT_TRUE(SendAll(first, std::string(58, ' ') + "]"));
  EXPECT_EQ(ReadAnswer(first).status, 200);
  ::close(first);
  EXPECT_EQ(Exchange(port, Request("POST", "/", "[" + std::string(58, ' ') + "]")).status, 200);
}

}  // namespace
}  // namespace rovuduv::events
