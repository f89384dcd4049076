#pragma once

#include <string>

#include "support/process.hpp"

namespace thalonlite::e2e {

// The build tree that holds rovuduv and thalon-lite, and the source tree.
std::string BuildDir();
std::string SourceDir();

using rovuduv::testing::CleanEnvironment;
using rovuduv::testing::Process;
using rovuduv::testing::ReadText;
using rovuduv::testing::RunProgram;
using rovuduv::testing::RunResult;
using rovuduv::testing::WaitUntil;

}  // namespace thalonlite::e2e
