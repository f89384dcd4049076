/*
 * Carries out operator commands on the client side: a request object goes to the running server
 * over its admin socket, and the answer becomes terminal output or an identity file. Call is the
 * shared step, which turns the server's answer into an exit status and fills the data on success.
 * Run prints that data, while Enroll settles and checks the target path before it sends anything,
 * then saves the identity it gets back.
 */
#include "admin/commands.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "admin/socket.hpp"
#include "base/files.hpp"
#include "identity/identity.hpp"
#include "paths.hpp"
#include "text.hpp"

namespace thalonlite::admin {
namespace {

using json = nlohmann::ordered_json;

int Error(const std::string& text, int status = kExitFailed) {
  const std::string shown = Printable(text);
  std::fprintf(stderr, "thalon-lite: %s\n", shown.c_str());
  return status;
}

// The reply's data, or an exit status when the call failed.
int Call(const std::string& data_dir, const json& request, json& data) {
  auto reply = admin::Call(AdminSocketPath(data_dir), request.dump());
  if (!reply.ok()) return Error(reply.message());
  // With exceptions turned off, malformed text parses to a discarded value. That is not an object
  // either, so one test catches both broken JSON and JSON of the wrong kind.
  json parsed = json::parse(*reply, nullptr, false);
  if (!parsed.is_object()) return Error("the server sent a reply that is not JSON");
  if (!parsed.value("ok", false)) {
    const std::string text = parsed.contains("error") && parsed["error"].is_string()
                                 ? parsed["error"].get<std::string>()
                                 : "request refused";
    // This prefix is a contract with AdminService::Handle: "bad request: missing "host"" exits
    // with 2, while "unknown host x" exits with 1. Rewording the prefix there changes the exit
    // status here.
    return Error(text, text.rfind("bad request", 0) == 0 ? kExitBadArguments : kExitFailed);
  }
  data = parsed.contains("data") ? parsed["data"] : json();
  return kExitOk;
}

}  // namespace

// Pairs are appended as the words are read, so after a failure `out` still holds the ones before
// the bad word.
bool ParseAssignments(const std::vector<std::string>& words, const char* flag,
                      std::vector<std::pair<std::string, std::string>>& out, std::string& error) {
  for (const auto& w : words) {
    const size_t eq = w.find('=');
    // Only the first "=" splits: "A=b=c" gives A and "b=c", and "A=" gives an empty value. Without
    // "=", eq is npos and substr takes the whole word.
    const std::string name = w.substr(0, eq);
    if (name.empty()) {
      error = std::string("bad ") + flag + " \"" + w + "\": want NAME=value";
      return false;
    }
    if (eq != std::string::npos) {
      out.emplace_back(name, w.substr(eq + 1));
      continue;
    }
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
      error = std::string("bad ") + flag + " \"" + w +
              "\": want NAME=value, or NAME with NAME set in the environment";
      return false;
    }
    out.emplace_back(name, value);
  }
  return true;
}

int Run(const std::string& data_dir, const json& request, bool json_output,
        std::string (*table)(const json&)) {
  json data;
  if (int rc = Call(data_dir, request, data); rc != kExitOk) return rc;
  // JSON for scripts is ASCII: every control and non-ASCII character a peer sent is an
  // escape, so printing it on a terminal is safe too.
  const std::string text =
      json_output || table == nullptr
          ? data.dump(json_output ? 2 : -1, ' ', true, json::error_handler_t::replace) + "\n"
          : table(data);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return kExitOk;
}

int Enroll(const std::string& data_dir, const std::string& uri, const std::string& out,
           bool force) {
  if (out.empty()) return Error("enroll needs --out PATH", kExitBadArguments);
  std::string folder = out, file;
  struct stat st {};
  if (::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    file = rovuduv::identity::IdentityPath(out);
  } else {
    file = out;
    const size_t slash = out.rfind('/');
    // The folder of "id.json" is ".", of "/id.json" is "/", and of "/a/id.json" is "/a". Keeping
    // one character for the root avoids an empty folder name.
    folder = slash == std::string::npos ? "." : out.substr(0, slash == 0 ? 1 : slash);
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Error("folder " + folder + " does not exist", kExitBadArguments);
    }
  }
  // lstat does not follow links, so a dangling symbolic link counts as an existing file too.
  if (!force && ::lstat(file.c_str(), &st) == 0) {
    return Error("identity file " + file +
                     " exists already (a host enrolled before?); give --force to replace it",
                 kExitBadArguments);
  }
  json data;
  json request = {{"op", "enroll"}};
  if (!uri.empty()) request["uri"] = uri;
  if (int rc = Call(data_dir, request, data); rc != kExitOk) return rc;
  rovuduv::identity::HostIdentity id{data.value("host_uuid", ""), data.value("thalon_uri", ""),
                                     data.value("verify_key", "")};
  json body = {
      {"host_uuid", id.HostUUID}, {"thalon_uri", id.ThalonURI}, {"verify_key", id.VerifyKey}};
  // The server has already added the host by now, so a failed write names the UUID for the
  // operator to find it by.
  if (auto w = rovuduv::WriteFileAtomic(file, body.dump() + "\n", 0600); !w.ok()) {
    return Error("host " + id.HostUUID +
                 " enrolled, but its identity was not written: " + w.message());
  }
  std::printf("host %s enrolled; identity written to %s\n", id.HostUUID.c_str(), file.c_str());
  return kExitOk;
}

}  // namespace thalonlite::admin
