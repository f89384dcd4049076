#pragma once

#include <string>

namespace thalonlite {

// The data folder: --data, else THALON_LITE_HOME, else ~/.thalon-lite.
std::string DefaultDataDir();

std::string StorePath(const std::string& data_dir);        // the SQLite store
std::string AdminSocketPath(const std::string& data_dir);  // the operator's endpoint
std::string LockPath(const std::string& data_dir);         // held while serving

}  // namespace thalonlite
