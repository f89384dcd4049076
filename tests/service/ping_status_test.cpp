/*
 * Checks the status texts sent as pings succeed and fail. PingStatus turns events into texts and
 * passes each to a callback, which records them here. Comparing the whole list also catches a text
 * sent twice, since an event that leaves the state unchanged must send nothing.
 */
#include "service/ping_status.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace rovuduv::service {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 1700000000 s after the epoch is 2023-11-14 22:13:20 UTC.
const system_clock::time_point kT0{seconds(1700000000)};

TEST(PingStatusTest, StatusChangesOnlyWhenTheStateOfThePingPathChanges) {
  struct Case {
    const char* name;
    std::function<void(PingStatus&)> events;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"device information refused, then pings work",
       [](PingStatus& s) {
         s.DeviceInfoWaiting();
         s.PingSucceeded();
         s.PingSucceeded();
       },
       {"waiting for the control plane to accept device information", "ping loop operational"}},
      {"an outage is dated by its first failed ping",
       [](PingStatus& s) {
         // The first failure, at 999 ms past the second, is dated 22:13:20, so fractions are cut
         // off and not rounded. The failures 15 s and 30 s in neither send a text nor move the
         // date.
         s.PingSucceeded();
         s.PingFailed(kT0 + std::chrono::milliseconds(999));
         s.PingFailed(kT0 + seconds(15));
         s.PingFailed(kT0 + seconds(30));
         s.PingSucceeded();
       },
       {"ping loop operational", "ping failing since 2023-11-14T22:13:20Z",
        "ping loop operational"}},
      {"the very first ping fails, a later outage gets its own date",
       [](PingStatus& s) {
         s.DeviceInfoWaiting();
         s.PingFailed(kT0);
         s.PingSucceeded();
         // One day and 61 s after the first outage, which gives 22:14:21 on the next day. The
         // success before it must have cleared the old date.
         s.PingFailed(kT0 + seconds(3600 * 24 + 61));
       },
       {"waiting for the control plane to accept device information",
        "ping failing since 2023-11-14T22:13:20Z", "ping loop operational",
        "ping failing since 2023-11-15T22:14:21Z"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> sent;
    PingStatus status([&](std::string_view text) {
      sent.emplace_back(text);
      return true;
    });
    c.events(status);
    EXPECT_EQ(sent, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace rovuduv::service
