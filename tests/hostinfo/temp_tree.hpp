#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace rovuduv::hostinfo::testing {

// A throw-away probe root: files are written by their absolute host path ("/etc/os-release")
// under a fresh temporary folder, removed again with the tree.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hostinfo-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    root_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  TempTree& Write(std::string_view path, std::string_view content) {
    const std::filesystem::path full = root_ + std::string(path);
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return *this;
  }
  TempTree& Dir(std::string_view path) {
    std::filesystem::create_directories(root_ + std::string(path));
    return *this;
  }

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace rovuduv::hostinfo::testing
