#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace thalonlite::admin {

// Exit statuses of the operator commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the server refused, or could not be reached
inline constexpr int kExitBadArguments = 2;

// Turns "NAME=value" words into name/value pairs. A word without "=" takes its value from
// the environment variable of that name (so a secret need not stand on a command line).
// Fails with a text naming the bad word.
bool ParseAssignments(const std::vector<std::string>& words, const char* flag,
                      std::vector<std::pair<std::string, std::string>>& out, std::string& error);

// Sends `request` to the server of `data_dir` and prints the reply: `table` renders the
// data for people, or it is printed as JSON with `json_output`. Returns the exit status.
int Run(const std::string& data_dir, const nlohmann::ordered_json& request, bool json_output,
        std::string (*table)(const nlohmann::ordered_json&));

// `enroll`: registers a new host with the running server and writes its identity file
// (mode 0600) to `out`, or into `out`/identity.json when `out` is a folder. An identity file
// that exists is replaced only with `force`; nothing is registered otherwise.
int Enroll(const std::string& data_dir, const std::string& uri, const std::string& out, bool force);

}  // namespace thalonlite::admin
