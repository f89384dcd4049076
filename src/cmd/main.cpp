/*
 * Runs the command line in the real environment and exits with the status RunCli returns.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  const int status =
      rovuduv::cmd::RunCli(args, std::cout, std::cerr, rovuduv::cmd::DefaultCliEnv(args));
  std::cout.flush();
  return status;
}
