#include "cmd/tree.hpp"

namespace rovuduv::cmd {
namespace {

// The default help layout, except that `launch` and `config` show their own usage lines
// (`launch` takes no arguments; its hidden positional must not show as "[...]") and no help
// text holds two blank lines in a row.
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (app->get_name() == "config") {
      return fmt::format("{}: rovuduv {} [OPTIONS]\n", get_label("Usage"), kConfigUse);
    }
    if (app->get_name() == "launch") {
      return fmt::format("{}: rovuduv {}\n", get_label("Usage"), kLaunchUse);
    }
    return CLI::Formatter::make_usage(app, std::move(name));
  }

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    std::string text = CLI::Formatter::make_help(app, std::move(name), mode);
    // A hidden option group leaves an empty section behind it.
    for (size_t at = text.find("\n\n\n"); at != std::string::npos; at = text.find("\n\n\n", at)) {
      text.erase(at, 1);
    }
    return text;
  }
};

}  // namespace

std::unique_ptr<Tree> BuildTree() {
  auto t = std::make_unique<Tree>();
  CLI::App& root = t->root;
  root.formatter(std::make_shared<Formatter>());
  root.set_version_flag("-v,--version", fmt::format("Kestor Host version: {}", runtime::Version()),
                        "version for rovuduv");
  root.require_subcommand(0, 1);

  t->launch = root.add_subcommand("launch", kLaunchShort);
  LaunchCmd& l = t->launchArgs;
  t->launch->add_flag("-t,--trace", l.tracing, "enables tracing");
  t->launch->add_flag("--cpu", l.cpu, "enables cpu profiling only; cannot profile memory");
  t->launch->add_flag("--mem", l.mem, "enables memory profiling only; cannot profile cpu");
  t->launch->add_flag("-s,--insecureSkipVerify", l.insecureSkipVerify,
                      "disables verification of certificates presented by the server and host "
                      "name in that certificate; in this mode, TLS is susceptible to "
                      "machine-in-the-middle attacks unless custom verification is used.");
  t->launch->add_option("--cve-path", l.cvePath,
                        "if set, uploads CVE reports in the specified path to kestor control");
  t->launch
      ->add_option("--cve-up-delay", l.cveUploadDelayMins,
                   "the maximum upload delay (in minutes) which kestor can apply before uploading "
                   "a CVE report")
      ->capture_default_str();

  // Positional arguments are not used by `launch`: they are accepted and ignored.
  t->launch->add_option("args", t->launchIgnored)->group("");

  t->config = root.add_subcommand("config", kConfigShort);
  // The arguments are judged by the command itself, so that each kind of misuse gets its text;
  // a flag it does not have is a parse error like any other command's.
  t->config->add_option("args", t->configArgs)->group("");

  t->help = root.add_subcommand("help", "Help about any command");
  t->help->add_option("command", t->helpTopic, "the command to describe");

  t->completion = root.add_subcommand("completion",
                                      "Generate the autocompletion script for the specified shell");
  t->completion->add_option("shell", t->shell, "bash, zsh or fish")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));
  return t;
}

}  // namespace rovuduv::cmd
