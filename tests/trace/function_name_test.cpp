/*
 * Checks that BareFunctionName reduces a compiler's full function signature to the function's own
 * name. A table of NameCase pairs runs through one parameterised test, and a last test feeds in a
 * real std::source_location.
 */
#include <gtest/gtest.h>

#include <source_location>

#include "trace/function_name.hpp"

namespace rovuduv::trace {
namespace {

struct NameCase {
  const char* full;
  const char* bare;
};

class BareFunctionNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(BareFunctionNameTest, KeepsTheFunctionsOwnName) {
  EXPECT_EQ(BareFunctionName(GetParam().full), GetParam().bare) << GetParam().full;
}

// Cutting at the last opening parenthesis or the last space would give wrong names: the parameters
// of run hold parentheses of their own, and const, noexcept or a [with ...] note may follow the
// list. A bare name passes unchanged, and empty text gives "<unknown>".
INSTANTIATE_TEST_SUITE_P(
    CompilerNames, BareFunctionNameTest,
    ::testing::Values(
        NameCase{"rovuduv::jobs::Job rovuduv::jobs::Spool::peekJob(int) const", "peekJob"},
        NameCase{"std::string rovuduv::settings::processDir(std::string_view)", "processDir"},
        NameCase{"std::vector<std::__cxx11::basic_string<char> > rovuduv::jobs::Spool::lsJobs()",
                 "lsJobs"},
        NameCase{"void rovuduv::runtime::Kestor::Start(std::stop_token)", "Start"},
        NameCase{"rovuduv::Status rovuduv::settings::Config::Load()", "Load"},
        NameCase{"static std::string rovuduv::settings::Config::Get(rovuduv::settings::ConfigKey)",
                 "Get"},
        NameCase{"bool rovuduv::runtime::commandExists(std::string_view)", "commandExists"},
        NameCase{"int main()", "main"},
        NameCase{"void run(std::function<void(int)>, int) noexcept", "run"},
        NameCase{"const char* rovuduv::control::{anonymous}::reverse(const char*) &&", "reverse"},
        NameCase{"T rovuduv::pick(T) [with T = std::pair<int, int>]", "pick"},
        NameCase{"void rovuduv::jobs::Worker::debug<int>(int)", "debug"},
        NameCase{"nextInterval", "nextInterval"}, NameCase{"", "<unknown>"}));

// GoogleTest turns the TEST body into a member function called TestBody, and that is what the
// source location names.
TEST(BareFunctionNameTest, NamesTheFunctionThatHoldsTheCallSite) {
  EXPECT_EQ(BareFunctionName(std::source_location::current().function_name()), "TestBody");
}

}  // namespace
}  // namespace rovuduv::trace
