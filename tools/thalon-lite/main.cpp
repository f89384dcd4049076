// thalon-lite: a small control plane for a few hosts. `serve` answers the agents and keeps
// everything in one SQLite file; the other commands are the operator's, and talk to the
// running server over its admin socket.

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "admin/commands.hpp"
#include "admin/format.hpp"
#include "paths.hpp"
#include "serve.hpp"

namespace {

using json = nlohmann::ordered_json;
using thalonlite::admin::kExitBadArguments;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"thalon-lite: a small control plane for rovuduv agents"};
  app.require_subcommand(1);
  std::string data_dir = thalonlite::DefaultDataDir();
  app.add_option("-d,--data", data_dir,
                 "data folder (keys, store, admin socket); default $THALON_LITE_HOME or "
                 "~/.thalon-lite");

  thalonlite::ServeOptions serve;
  bool rsa = false;
  auto* serve_cmd = app.add_subcommand("serve", "answer agents and operator commands");
  serve_cmd->add_option("-a,--address", serve.address, "address to listen on")
      ->capture_default_str();
  serve_cmd->add_option("-p,--port", serve.port, "port to listen on (0: any free port)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  serve_cmd->add_option("--cert", serve.cert_file, "certificate file (PEM): serve HTTPS")
      ->check(CLI::ExistingFile);
  serve_cmd->add_option("--key", serve.key_file, "private key file (PEM) of the certificate")
      ->check(CLI::ExistingFile);
  serve_cmd
      ->add_option("-i,--interval", serve.interval_seconds,
                   "ping interval to ask for, in seconds (kept in the store)")
      ->check(CLI::Range(int64_t{1}, int64_t{86400}));
  serve_cmd
      ->add_option("--resend-after", serve.resend_after_seconds,
                   "send a job again when its result has not come after this many seconds")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{30} * 86400));
  serve_cmd->add_flag("--rsa", rsa,
                      "make an RSA-3072 signing key instead of Ed25519 (first start)");

  std::string enroll_uri, enroll_out;
  auto* enroll_cmd =
      app.add_subcommand("enroll", "register a new host and write its identity.json");
  enroll_cmd->add_option("--uri", enroll_uri,
                         "control-plane URI for the agent (default: the server's)");
  enroll_cmd
      ->add_option("--out", enroll_out, "identity file, or folder to write identity.json into")
      ->required();

  auto* job_cmd = app.add_subcommand("job", "queue jobs");
  job_cmd->require_subcommand(1);
  auto* job_add = job_cmd->add_subcommand("add", "queue a job for a host");
  std::string job_host, package, function;
  std::vector<std::string> vars, secrets;
  bool runtime = false, verbose = false, job_json = false;
  job_add->add_option("HOST", job_host, "host UUID")->required();
  job_add->add_option("--package", package, "package to run")->required();
  job_add->add_option("--function", function, "function of the package")->required();
  job_add->add_option("--var", vars, "input variable NAME=value (repeatable)");
  job_add->add_option("--secret", secrets,
                      "input secret NAME=value, or NAME to take it from the environment "
                      "(repeatable; never shown)");
  job_add->add_flag("--runtime", runtime, "run with the tool's exec command, job input only");
  job_add->add_flag("--verbose", verbose, "run verbosely");
  job_add->add_flag("--json", job_json, "print the reply as JSON");

  struct List {
    const char* name;
    const char* help;
    const char* op;
    bool takes_host;
    std::string (*table)(const json&);
    CLI::App* app = nullptr;
    std::string host;
    bool json_output = false;
  };
  std::vector<List> lists = {
      {"jobs", "list jobs with state, success, time and log", "jobs", true,
       thalonlite::admin::JobsTable},
      {"hosts", "list hosts with last ping and device facts", "hosts", false,
       thalonlite::admin::HostsTable},
      {"events", "list events", "events", true, thalonlite::admin::EventsTable},
      {"cves", "list CVE reports", "cves", true, thalonlite::admin::CvesTable},
  };
  for (auto& l : lists) {
    l.app = app.add_subcommand(l.name, l.help);
    if (l.takes_host) l.app->add_option("HOST", l.host, "only this host");
    l.app->add_flag("--json", l.json_output, "print JSON for scripts");
  }

  std::string decommission_host;
  auto* decommission_cmd =
      app.add_subcommand("decommission", "let a host go: its next ping ends its agent");
  decommission_cmd->add_option("HOST", decommission_host, "host UUID")->required();

  int64_t interval = 0;
  auto* interval_cmd = app.add_subcommand("interval", "set the ping interval of every host");
  interval_cmd->add_option("SECONDS", interval, "seconds between pings")
      ->required()
      ->check(CLI::Range(int64_t{1}, int64_t{86400}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kExitBadArguments;
  }

  if (*serve_cmd) {
    serve.data_dir = data_dir;
    if (rsa) serve.key_algorithm = rovuduv::openpgp::SigningKey::Algorithm::Rsa3072;
    return thalonlite::Serve(serve);
  }
  if (*enroll_cmd) return thalonlite::admin::Enroll(data_dir, enroll_uri, enroll_out);
  if (*job_add) {
    std::vector<std::pair<std::string, std::string>> var_pairs, secret_pairs;
    std::string error;
    if (!thalonlite::admin::ParseAssignments(vars, "--var", var_pairs, error) ||
        !thalonlite::admin::ParseAssignments(secrets, "--secret", secret_pairs, error)) {
      std::fprintf(stderr, "thalon-lite: %s\n", error.c_str());
      return kExitBadArguments;
    }
    json request = {{"op", "job_add"},      {"host", job_host},  {"package", package},
                    {"function", function}, {"vars", var_pairs}, {"secrets", secret_pairs},
                    {"runtime", runtime},   {"verbose", verbose}};
    return thalonlite::admin::Run(data_dir, request, job_json, [](const json& data) {
      return "job " + std::to_string(data.value("id", int64_t{0})) + " queued\n";
    });
  }
  for (auto& l : lists) {
    if (*l.app) {
      json request = {{"op", l.op}};
      if (!l.host.empty()) request["host"] = l.host;
      return thalonlite::admin::Run(data_dir, request, l.json_output, l.table);
    }
  }
  if (*decommission_cmd) {
    return thalonlite::admin::Run(data_dir, {{"op", "decommission"}, {"host", decommission_host}},
                                  false, [](const json& data) {
                                    return "host " + data.value("host", std::string()) +
                                           " decommissioned: its agent stops at its next ping\n";
                                  });
  }
  if (*interval_cmd) {
    return thalonlite::admin::Run(
        data_dir, {{"op", "interval"}, {"seconds", interval}}, false, [](const json& data) {
          return "ping interval set to " + std::to_string(data.value("seconds", int64_t{0})) +
                 " seconds\n";
        });
  }
  return kExitBadArguments;
}
