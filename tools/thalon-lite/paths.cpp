/*
 * Builds the default data folder path and the fixed file names under it by string joining, without
 * touching the disk.
 */
#include "paths.hpp"

#include <cstdlib>

namespace thalonlite {

std::string DefaultDataDir() {
  if (const char* d = std::getenv("THALON_LITE_HOME"); d != nullptr && *d != '\0') return d;
  const char* home = std::getenv("HOME");
  // Without a usable HOME the path is relative to the working directory.
  return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.thalon-lite";
}

std::string StorePath(const std::string& data_dir) { return data_dir + "/thalon-lite.db"; }
std::string AdminSocketPath(const std::string& data_dir) { return data_dir + "/admin.sock"; }
std::string LockPath(const std::string& data_dir) { return data_dir + "/serve.lock"; }

}  // namespace thalonlite
