/*
 * Checks that system error and signal texts come out in lower case, and when a leading capital is
 * lowered.
 */
#include "base/errno_text.hpp"

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

namespace rovuduv {
namespace {

TEST(ErrnoText, SystemTextsAreLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(SignalText(SIGKILL), "killed");
  EXPECT_EQ(SignalText(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
  // 1000 is not a signal number, so the text falls back to the number itself.
  EXPECT_EQ(SignalText(1000), "signal 1000");
}

TEST(ErrnoText, LowerInitialKeepsAcronyms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A leading capital stays when another follows it, as in SSL; a lone X is lowered and empty text
  // stays empty.
  for (const Case& c : {Case{"Bad hostname", "bad hostname"},
                        Case{"Couldn't connect to server", "couldn't connect to server"},
                        Case{"SSL certificate problem", "SSL certificate problem"},
                        Case{"already lower", "already lower"}, Case{"", ""}, Case{"X", "x"}}) {
    EXPECT_EQ(LowerInitial(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace rovuduv
