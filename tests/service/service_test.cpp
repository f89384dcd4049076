/*
 * Drives the notify messages and the watchdog setting purely through environment variables, which
 * ScopedEnv sets before each call. A send is judged by its boolean result and, where a
 * NotifySocket listens, also by what that socket received. The variables change between loop
 * rounds within one process, so the code under test has to look them up at each call.
 */
#include "service/service.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

#include "testing/env.hpp"
#include "testing/notify_socket.hpp"

namespace rovuduv::service {
namespace {

using rovuduv::testing::NotifySocket;
using rovuduv::testing::ScopedEnv;
using std::chrono::milliseconds;

TEST(ServiceTest, WithoutNotifySocketNothingIsSent) {
  ScopedEnv unset("NOTIFY_SOCKET", std::nullopt);
  EXPECT_FALSE(Ready());
  EXPECT_FALSE(SetStatus("ping loop operational"));
  EXPECT_FALSE(Send("WATCHDOG=1"));
}

TEST(ServiceTest, MessagesArriveOnTheSocketThatNotifySocketNames) {
  // A path, and a name in the abstract namespace ("@...").
  NotifySocket by_path;
  NotifySocket abstract{NotifySocket::Abstract{}};
  for (NotifySocket* socket : {&by_path, &abstract}) {
    ASSERT_TRUE(socket->ok()) << socket->path();
    ScopedEnv env("NOTIFY_SOCKET", socket->path());

    EXPECT_TRUE(Ready());
    EXPECT_TRUE(SetStatus("ping loop operational"));
    EXPECT_TRUE(Send("WATCHDOG=1"));
    // A line break in a status text cannot smuggle in an assignment of its own.
    EXPECT_TRUE(SetStatus("first\nREADY=1\r"));

    // The whole list is compared, so order counts and an extra message fails too. The line feed
    // and the carriage return each become one space: "first\nREADY=1\r" arrives as "first READY=1
    // ", trailing space included.
    const std::vector<std::string> expected = {"READY=1", "STATUS=ping loop operational",
                                               "WATCHDOG=1", "STATUS=first READY=1 "};
    EXPECT_EQ(socket->Drain(), expected) << socket->path();
  }
}

TEST(ServiceTest, NothingIsSentWhereNotifySocketNamesNoListeningSocket) {
  NotifySocket listening;
  ASSERT_TRUE(listening.ok());
  const std::string missing = listening.path() + ".gone";
  // Among these are a relative name, a path nobody bound, a bare "@", an abstract name without a
  // listener, and a path of 201 characters, more than the 108 bytes Linux has for a socket
  // address.
  for (const std::string& name :
       {std::string(""), std::string("notify.sock"), missing, std::string("@"),
        std::string("@rovuduv-test-nobody-listens"), "/" + std::string(200, 'x')}) {
    ScopedEnv env("NOTIFY_SOCKET", name);
    EXPECT_FALSE(Ready()) << name;
  }
  // The missing name is this socket's path plus ".gone", so a send that cut the name short would
  // show up here.
  EXPECT_TRUE(listening.Drain().empty());
}

TEST(ServiceTest, WatchdogTimeoutOnlyWhenAskedForThisProcess) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* usec;
    std::optional<std::string> pid;
    std::optional<std::chrono::microseconds> expected;
  };
  // The value is in microseconds: 120000000 / 1000000 = 120 seconds. Zero and text that is no
  // number give no timeout at all, not a timeout of zero.
  const Case cases[] = {
      {nullptr, std::nullopt, std::nullopt},
      {"120000000", std::nullopt, std::chrono::seconds(120)},
      {"120000000", self, std::chrono::seconds(120)},
      {"120000000", other, std::nullopt},  // meant for another process (the agent's parent)
      {"0", std::nullopt, std::nullopt},
      {"soon", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(WatchdogTimeout(), c.expected)
        << (c.usec ? c.usec : "unset") << " pid " << c.pid.value_or("unset");
  }
}

}  // namespace
}  // namespace rovuduv::service
