// thalon-lite: a small control plane for a few hosts. `serve` answers the agents and keeps
// everything in one SQLite file; the other commands are the operator's, and talk to the
// running server over its admin socket.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "admin/commands.hpp"
#include "admin/format.hpp"
#include "paths.hpp"
#include "runtime/version.hpp"
#include "serve.hpp"
#include "text.hpp"

namespace {

using json = nlohmann::ordered_json;
using thalonlite::admin::kExitBadArguments;

// The names of `app`'s subcommands, comma-separated.
std::string Names(const CLI::App& app) {
  std::string out;
  // With an empty filter get_subcommands returns every declared command; without an argument it
  // would return only those found on the command line.
  for (const CLI::App* sub : app.get_subcommands({})) {
    out += (out.empty() ? "" : ", ") + sub->get_name();
  }
  return out;
}

// After a parse error: the message for a command word that names no command, if that was the
// fault. Only -d/--data of the root command takes a value.
std::optional<std::string> UnknownCommand(CLI::App& app, int argc, char** argv) {
  // Walks the words as the parser would, moving `level` down at each command found. For "job ad"
  // the word "job" moves it to that command, "ad" is not among its commands, and the message names
  // "job ad" and lists "add".
  CLI::App* level = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // The folder after the option is skipped, or it would be taken for a command. The form
    // --data=folder is one word and falls under the dash rule below.
    if (level == &app && (word == "-d" || word == "--data")) {
      ++i;
      continue;
    }
    if (word.empty() || word[0] == '-') continue;
    // A command without subcommands takes the remaining words as arguments, so the fault is not an
    // unknown command.
    if (level->get_subcommands({}).empty()) return std::nullopt;
    CLI::App* sub = nullptr;
    for (CLI::App* s : level->get_subcommands({})) {
      if (s->get_name() == word) sub = s;
    }
    const std::string path = level == &app ? "" : level->get_name() + " ";
    if (sub == nullptr) {
      return "unknown command \"" + path + word + "\"; the commands are: " + Names(*level);
    }
    level = sub;
  }
  // Each command word was known; the caller then falls back to the parser's own message.
  return std::nullopt;
}

// Declares the whole command line, parses it, then runs the one command that was chosen and
// returns its exit code. The options are bound by reference to the locals here, so these must stay
// in place until the parse is done, and they hold the user's values only after it.
int Run(int argc, char** argv) {
  CLI::App app{"thalon-lite: a small control plane for rovuduv agents"};
  // Exactly one command is required; none at all is a parse error.
  app.require_subcommand(1);
  app.set_version_flag("-v,--version", std::string("thalon-lite version: ") +
                                           std::string(rovuduv::runtime::Version()));
  std::string data_dir = thalonlite::DefaultDataDir();
  // This option belongs to the root command, so it is given before the command word. Without it
  // the default computed above stays.
  app.add_option("-d,--data", data_dir,
                 "data folder (keys, store, admin socket); default $THALON_LITE_HOME or "
                 "~/.thalon-lite");

  // The values the struct starts with are the defaults; capture_default_str copies them into the
  // help text, so it has to run before the parse changes them.
  thalonlite::ServeOptions serve;
  bool rsa = false;
  auto* serve_cmd = app.add_subcommand("serve", "answer agents and operator commands");
  serve_cmd->add_option("-a,--address", serve.address, "address to listen on")
      ->capture_default_str();
  serve_cmd->add_option("-p,--port", serve.port, "port to listen on (0: any free port)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  // ExistingFile only checks during the parse that the path names a file; its content is not
  // looked at here.
  serve_cmd->add_option("--cert", serve.cert_file, "certificate file (PEM): serve HTTPS")
      ->check(CLI::ExistingFile);
  serve_cmd->add_option("--key", serve.key_file, "private key file (PEM) of the certificate")
      ->check(CLI::ExistingFile);
  serve_cmd
      ->add_option("--client-ca", serve.client_ca_file,
                   "CA certificate file (PEM): every agent must present a certificate from this "
                   "CA that names its host UUID (common name, or URI SAN urn:uuid:UUID)")
      ->check(CLI::ExistingFile);
  serve_cmd->add_flag("--insecure-http", serve.insecure_http,
                      "allow plain HTTP on an address beyond loopback (tokens and jobs then "
                      "cross the network in the clear)");
  serve_cmd
      ->add_option("--request-timeout", serve.request_timeout_seconds,
                   "seconds a request may take to arrive, body included (its head: at most 10)")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{3600}));
  serve_cmd
      ->add_option("-i,--interval", serve.interval_seconds,
                   "ping interval to ask for, in seconds (kept in the store)")
      ->check(CLI::Range(int64_t{1}, int64_t{86400}));
  // CLI::Range takes both ends in one type, hence the int64_t on each side. The upper end is 30
  // days, 2592000 seconds.
  serve_cmd
      ->add_option("--resend-after", serve.resend_after_seconds,
                   "send a job again when its result has not come after this many seconds")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{30} * 86400));
  // LoadOrCreate looks at the algorithm only when it makes a key; one already in the folder is
  // loaded as it is.
  serve_cmd->add_flag("--rsa", rsa,
                      "make an RSA-3072 signing key instead of Ed25519 (first start)");

  std::string enroll_uri, enroll_out;
  bool enroll_force = false;
  auto* enroll_cmd =
      app.add_subcommand("enroll", "register a new host and write its identity.json");
  enroll_cmd->add_option("--uri", enroll_uri,
                         "control-plane URI for the agent (default: the server's)");
  enroll_cmd
      ->add_option("--out", enroll_out, "identity file, or folder to write identity.json into")
      ->required();
  enroll_cmd->add_flag("--force", enroll_force, "replace an identity file that exists");

  auto* job_cmd = app.add_subcommand("job", "queue jobs");
  // "job" alone is a parse error, so the dispatch below tests job_add and not job_cmd.
  job_cmd->require_subcommand(1);
  auto* job_add = job_cmd->add_subcommand("add", "queue a job for a host");
  std::string job_host, package, function;
  std::vector<std::string> vars, secrets;
  bool runtime = false, verbose = false, job_json = false;
  job_add->add_option("HOST", job_host, "host UUID")->required();
  job_add->add_option("--package", package, "package to run")->required();
  job_add->add_option("--function", function, "function of the package")->required();
  // The words are collected as typed; they are split into names and values after the parse, by
  // ParseAssignments.
  job_add->add_option("--var", vars, "input variable NAME=value (repeatable)");
  job_add->add_option("--secret", secrets,
                      "input secret NAME=value, or NAME to take it from the environment "
                      "(repeatable; never shown)");
  job_add->add_flag("--runtime", runtime, "run with the tool's exec command, job input only");
  job_add->add_flag("--verbose", verbose, "run verbosely");
  job_add->add_flag("--json", job_json, "print the reply as JSON");

  // One row per listing command. The first five members describe it: the words for the help, the
  // operation sent to the server, whether a HOST is accepted, and the function for its table. The
  // last three are filled in by the loop and the parse.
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
  // The options keep references to `host` and `json_output` of each row, so the loop must take
  // rows by reference and the vector must not grow or be copied from here on: a moved row would
  // leave the parser writing to freed memory.
  for (auto& l : lists) {
    l.app = app.add_subcommand(l.name, l.help);
    // "hosts" has no such argument, so a word after it is a parse error and its `host` stays
    // empty.
    if (l.takes_host) l.app->add_option("HOST", l.host, "only this host");
    l.app->add_flag("--json", l.json_output, "print JSON for scripts");
  }

  std::string decommission_host;
  auto* decommission_cmd =
      app.add_subcommand("decommission", "let a host go: its next ping ends its agent");
  decommission_cmd->add_option("HOST", decommission_host, "host UUID")->required();

  auto* host_cmd = app.add_subcommand("host", "manage one host");
  host_cmd->require_subcommand(1);
  std::string remove_host;
  auto* host_remove = host_cmd->add_subcommand(
      "remove", "forget a host with its jobs, events and reports; its token is refused after");
  host_remove->add_option("HOST", remove_host, "host UUID")->required();

  int64_t interval = 0;
  auto* interval_cmd = app.add_subcommand("interval", "set the ping interval of every host");
  // The same range as for serve's --interval: one second to one day.
  interval_cmd->add_option("SECONDS", interval, "seconds between pings")
      ->required()
      ->check(CLI::Range(int64_t{1}, int64_t{86400}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as a ParseError, with exit code 0. They skip the
    // search for an unknown command and are printed by app.exit.
    if (e.get_exit_code() != 0) {
      if (auto unknown = UnknownCommand(app, argc, argv)) {
        // The message repeats a word from the command line, so control characters in it are
        // escaped before they reach the terminal.
        std::fprintf(stderr, "thalon-lite: %s\n", thalonlite::Printable(*unknown).c_str());
        return kExitBadArguments;
      }
    }
    // app.exit prints the message or the help. The parser's various failure codes are folded into
    // one, so scripts see a single code for bad arguments.
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kExitBadArguments;
  }

  // A command converts to true when it was on the command line. As the root takes exactly one, at
  // most one of the branches below runs.
  if (*serve_cmd) {
    serve.data_dir = data_dir;
    if (rsa) serve.key_algorithm = rovuduv::openpgp::SigningKey::Algorithm::Rsa3072;
    return thalonlite::Serve(serve);
  }
  if (*enroll_cmd) {
    return thalonlite::admin::Enroll(data_dir, enroll_uri, enroll_out, enroll_force);
  }
  if (*job_add) {
    std::vector<std::pair<std::string, std::string>> var_pairs, secret_pairs;
    std::string error;
    // The || stops at the first list that fails, so `error` speaks of that one and nothing is sent
    // to the server.
    if (!thalonlite::admin::ParseAssignments(vars, "--var", var_pairs, error) ||
        !thalonlite::admin::ParseAssignments(secrets, "--secret", secret_pairs, error)) {
      std::fprintf(stderr, "thalon-lite: %s\n", error.c_str());
      return kExitBadArguments;
    }
    // The pairs become arrays of two-element arrays, so --var A=1 --var B=2 gives
    // [["A","1"],["B","2"]]. This keeps the order and any repeated name, which an object would
    // not.
    json request = {{"op", "job_add"},      {"host", job_host},  {"package", package},
                    {"function", function}, {"vars", var_pairs}, {"secrets", secret_pairs},
                    {"runtime", runtime},   {"verbose", verbose}};
    return thalonlite::admin::Run(data_dir, request, job_json, [](const json& data) {
      // The fallback in value() serves a reply without that member; it prints 0 instead of
      // throwing.
      return "job " + std::to_string(data.value("id", int64_t{0})) + " queued\n";
    });
  }
  for (auto& l : lists) {
    if (*l.app) {
      json request = {{"op", l.op}};
      // Without a HOST the request carries no such member at all, instead of an empty one.
      if (!l.host.empty()) request["host"] = l.host;
      return thalonlite::admin::Run(data_dir, request, l.json_output, l.table);
    }
  }
  if (*decommission_cmd) {
    // This command declares no --json flag, so the argument for it is a fixed false; the same
    // holds for the two commands below.
    return thalonlite::admin::Run(data_dir, {{"op", "decommission"}, {"host", decommission_host}},
                                  false, [](const json& data) {
                                    return "host " + data.value("host", std::string()) +
                                           " decommissioned: its agent stops at its next ping\n";
                                  });
  }
  if (*host_remove) {
    return thalonlite::admin::Run(
        data_dir, {{"op", "host_remove"}, {"host", remove_host}}, false, [](const json& data) {
          return "host " + data.value("host", std::string()) + " removed\n";
        });
  }
  if (*interval_cmd) {
    return thalonlite::admin::Run(
        data_dir, {{"op", "interval"}, {"seconds", interval}}, false, [](const json& data) {
          return "ping interval set to " + std::to_string(data.value("seconds", int64_t{0})) +
                 " seconds\n";
        });
  }
  // The parse demands a command, so this is reached only by one that is declared above but has no
  // branch here.
  return kExitBadArguments;
}

}  // namespace

// Nothing thrown leaves the program: what escapes (memory exhausted, a library's failure) is
// said in one line and the program fails.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thalon-lite: %s\n", e.what());
  } catch (...) {
    // Something thrown that is not a std::exception has no text to show.
    std::fprintf(stderr, "thalon-lite: unknown error\n");
  }
  // Both handlers end here, so a failure by exception gives exit code 1.
  return 1;
}
