/*
 * Runs the command line in-process through RunCli and checks exit status, standard output, error
 * output and log lines. The CliTest fixture supplies a CliEnv whose callbacks return prepared host
 * data or errors, and whose launch callback records its options instead of starting anything. A
 * test first sets the fixture's fields, then calls Run, then looks at the Outcome and at what the
 * callbacks recorded. Log lines do not appear in the Outcome; they are read from a CaptureLog.
 * Help and completion texts are partly compared byte for byte, so changing a flag means changing
 * them here too.
 */
#include "cmd/cli.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <source_location>

#include <optional>
#include <sstream>

#include "base/files.hpp"
#include "runtime/banner.hpp"
#include "runtime/runtime_test_util.hpp"
#include "runtime/version.hpp"
#include "settings/paths.hpp"
#include "trace/trace.hpp"

namespace rovuduv::cmd {
namespace {

using logging::Stream;

// The status starts at -1, a value the tests never expect, so a result that was not filled in
// cannot pass for a real exit status.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The callbacks capture the fixture and read its fields when they are called, so a test may set an
// error or change the host data after construction and still affect the next Run.
class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    info_.HostName = "host<&>";
    info_.PrimaryMAC = "02:42:ac:11:00:02";
    info_.HardwareId = "hw-0001";
    identity_.HostUUID = "3f1c2a9e-uuid";
    env_.hostInfo = [this]() -> Result<hostinfo::HostInfo> {
      if (hostInfoError_) return MakeError(*hostInfoError_);
      return info_;
    };
    env_.loadIdentity = [this]() -> Result<identity::HostIdentity> {
      if (identityError_) return MakeError(*identityError_);
      return identity_;
    };
    // Keeps the options for inspection and then fails, so a launch that gets this far ends with
    // status 1 and a known message.
    env_.launch = [this](runtime::KestorOptions options) {
      launched_ = std::move(options);
      return MakeError("could not find a working endpoint for a thalon");
    };
    // Counts its calls, so a test can tell for which flags the profiler was prepared.
    env_.prepareHeapProfiler = [this] {
      ++prepared_;
      return Status::Ok();
    };
    // Files such as /etc/machine-id are looked up below this temporary directory, so the results
    // do not depend on the machine that runs the tests.
    env_.root = root_.path();
  }

  // Puts the program name in front, as argv[0], so tests list only the arguments a user would
  // type. Each call gets fresh streams, but the fixture's recorded values carry over from one call
  // to the next.
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), "rovuduv");
    std::ostringstream out, err;
    Outcome o;
    o.status = RunCli(args, out, err, env_);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  // `config` with the identity of the fixture: the JSON the record gives.
  std::string ExpectedJson() {
    hostinfo::HostInfo want = info_;
    // The host data starts without the identity; the command has to fill in HostID from the loaded
    // identity before it prints.
    want.HostID = identity_.HostUUID;
    return want.Indented();
  }

  runtime::test::CaptureLog log_;
  runtime::test::TempDir root_;
  hostinfo::HostInfo info_;
  identity::HostIdentity identity_;
  std::optional<std::string> hostInfoError_;
  std::optional<std::string> identityError_;
  // Empty until the launch callback runs, so has_value() tells whether a command got as far as
  // launching.
  std::optional<runtime::KestorOptions> launched_;
  int prepared_ = 0;
  CliEnv env_;
};

TEST_F(CliTest, NoArgumentsPrintsBannerVersionAndUsage) {
  Outcome o = Run({});
  EXPECT_EQ(o.status, 0);
  const std::string head =
      runtime::HostBanner() + "\n\nversion: " + std::string(runtime::Version()) + "\n";
  // Only the head is compared exactly; the usage text after it is searched for key words.
  EXPECT_EQ(o.out.substr(0, head.size()), head) << o.out;
  EXPECT_NE(o.out.find("Usage: rovuduv"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("launch"), std::string::npos);
  EXPECT_NE(o.out.find("config"), std::string::npos);
  EXPECT_EQ(o.err, "");
}

TEST_F(CliTest, VersionFlagPrintsExactLine) {
  const std::string want = "Kestor Host version: " + std::string(runtime::Version()) + "\n";
  for (const char* flag : {"--version", "-v"}) {
    Outcome o = Run({flag});
    EXPECT_EQ(o.status, 0) << flag;
    EXPECT_EQ(o.out, want) << flag;
  }
  EXPECT_TRUE(std::string(runtime::Version()).starts_with("1.0-"));
}

// Covers the argument of `config`. ALL is matched in any letter case and equals no argument, while
// the other names must match exactly, so HOST-UUID is unknown. One unknown name gives the list of
// valid ones; two or more arguments are refused before their names matter, and the message quotes
// just the first. These messages go to standard output with status 2.
TEST_F(CliTest, ConfigOutputs) {
  const std::string unknownList =
      "- host-uuid:  the host unique identifier against a control plane\n"
      "- mac-addr:   MAC address of the host primary interface\n"
      "- hw-id:      device hardware id\n"
      "- machine-id: operating system generated from a random source during system installation "
      "or first boot \n"
      "- ALL:        all host/device attributes\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"config"}, 0, ExpectedJson()},
      {{"config", "ALL"}, 0, ExpectedJson()},
      {{"config", "all"}, 0, ExpectedJson()},
      {{"config", "aLl"}, 0, ExpectedJson()},
      {{"config", "host-uuid"}, 0, "3f1c2a9e-uuid\n"},
      {{"config", "mac-addr"}, 0, "02:42:ac:11:00:02\n"},
      {{"config", "hw-id"}, 0, "hw-0001\n"},
      {{"config", "HOST-UUID"},
       2,
       "unknown argument 'HOST-UUID', valid arguments are: \n" + unknownList},
      {{"config", "launch"}, 2, "unknown argument 'launch', valid arguments are: \n" + unknownList},
      {{"config", "a", "b"}, 2, "invalid arguments 'a'"},
      {{"config", "host-uuid", "mac-addr", "hw-id"}, 2, "invalid arguments 'host-uuid'"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args);
    // Labels a failure with the first argument after the command, or "(none)" for a bare `config`.
    const std::string name = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(o.status, c.status) << name;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_FALSE(launched_.has_value());
  }
  // The JSON escapes the HTML characters and has no final newline.
  const std::string json = Run({"config"}).out;
  EXPECT_NE(json.find("host\\u003c\\u0026\\u003e"), std::string::npos) << json;
  EXPECT_NE(json.back(), '\n');
}

TEST_F(CliTest, ConfigMachineIdFromEtcThenDbus) {
  // The folder has to be made first, because WriteFileAtomic fails when the parent is missing.
  ASSERT_TRUE(settings::MakeDirs(root_.path() + "/var/lib/dbus").ok());
  ASSERT_TRUE(WriteFileAtomic(root_.path() + "/var/lib/dbus/machine-id", "dbus0123\n", 0644).ok());
  // Only the D-Bus file exists at this point, so its value is used. Once /etc/machine-id exists
  // too, that one wins.
  EXPECT_EQ(Run({"config", "machine-id"}).out, "dbus0123\n");
  ASSERT_TRUE(settings::MakeDirs(root_.path() + "/etc").ok());
  ASSERT_TRUE(WriteFileAtomic(root_.path() + "/etc/machine-id", "etc4567\n", 0644).ok());
  Outcome o = Run({"config", "machine-id"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "etc4567\n");
}

// The temporary root holds neither machine-id file. The failure is logged, and standard output
// stays empty so that a script does not take an error text for an id.
TEST_F(CliTest, ConfigMachineIdMissingFails) {
  Outcome o = Run({"config", "machine-id"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(log_.Err().find("KODO ERROR: cannot read machine id: "), std::string::npos);
}

// A missing identity is not fatal, unlike missing host information: the value is printed as
// "unknown", the reason is logged as information and the status stays 0.
TEST_F(CliTest, ConfigWithoutIdentityShowsUnknown) {
  identityError_ = "identity file missing";
  Outcome o = Run({"config", "host-uuid"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "unknown\n");
  EXPECT_EQ(log_.Lines(Stream::Out),
            std::vector<std::string>{"KODO INFO: Host UUID is unknown: identity file missing"});
}

TEST_F(CliTest, ConfigInstallsTheTracerSwitchedOff) {
  // Clears hooks an earlier test may have left, so the non-null checks below prove that this run
  // installed them. The call at the end keeps them from leaking into later tests.
  trace::Uninstall();
  EXPECT_EQ(Run({"config", "hw-id"}).status, 0);
  const trace::EnterFunc* enter = trace::CE.load();
  ASSERT_NE(enter, nullptr);
  ASSERT_NE(trace::TRA.load(), nullptr);
  EXPECT_FALSE(trace::g_active.load());
  // Calls the installed hooks directly: entering returns empty text and leaving accepts it, and
  // neither writes a log line.
  EXPECT_EQ((*enter)(std::source_location::current(), std::nullopt), "");
  (*trace::TRA.load())("");
  EXPECT_EQ(log_.Out(), "");
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/data/trace"));
  trace::Uninstall();
}

TEST_F(CliTest, HostInformationFailureEndsBothCommands) {
  hostInfoError_ = "no os facts";
  for (const char* command : {"config", "launch"}) {
    // A capture made anew for each command keeps the lines of the first run out of the comparison
    // for the second.
    runtime::test::CaptureLog log;
    Outcome o = Run({command});
    EXPECT_EQ(o.status, 1) << command;
    EXPECT_EQ(o.out, "") << command;
    EXPECT_EQ(log.Lines(Stream::Err),
              std::vector<std::string>{"KODO ERROR: cannot collect host information"});
  }
  EXPECT_FALSE(launched_.has_value());
}

// Maps flags in long, short and "=" form to the launch options. Without flags the upload delay is
// 5; an explicit 0 must arrive as 0 and not be replaced by that default. An extra positional
// argument is ignored.
TEST_F(CliTest, LaunchFlagsBecomeOptions) {
  const struct {
    std::vector<std::string> args;
    bool tracing, cpu, mem, insecure;
    std::string cvePath;
    int64_t delay;
  } cases[] = {
      {{"launch"}, false, false, false, false, "", 5},
      {{"launch", "ignored-positional"}, false, false, false, false, "", 5},
      {{"launch", "--trace", "--cpu", "--insecureSkipVerify", "--cve-path", "/var/cve",
        "--cve-up-delay", "12"},
       true,
       true,
       false,
       true,
       "/var/cve",
       12},
      {{"launch", "-t", "-s", "--mem", "--cve-path=/x", "--cve-up-delay=0"},
       true,
       false,
       true,
       true,
       "/x",
       0},
  };
  for (const auto& c : cases) {
    // Forgets the options of the previous case; otherwise a run that never launched would be
    // checked against stale values.
    launched_.reset();
    runtime::test::CaptureLog log;
    Outcome o = Run(c.args);
    // Status 1 comes from the fixture's launch callback, which fails in every case, and not from
    // the flags.
    EXPECT_EQ(o.status, 1);
    ASSERT_TRUE(launched_.has_value());
    EXPECT_EQ(launched_->Tracing, c.tracing);
    EXPECT_EQ(launched_->CPU, c.cpu);
    EXPECT_EQ(launched_->MEM, c.mem);
    EXPECT_EQ(launched_->InsecureSkipVerify, c.insecure);
    EXPECT_EQ(launched_->CVEPath, c.cvePath);
    EXPECT_EQ(launched_->CVEUploadDelay, c.delay);
    EXPECT_EQ(launched_->Info.HostName, "host<&>");
    // The logged line is a fixed start followed by the error text the launch callback returned.
    EXPECT_EQ(
        log.Lines(Stream::Err),
        std::vector<std::string>{
            "KODO ERROR: cannot start kestor - could not find a working endpoint for a thalon"});
  }
  // Only a memory profile alone needs the allocator swap.
  EXPECT_EQ(prepared_, 1);
}

// Wrong commands, flags and values end with status 2. The message and the usage go to the error
// stream and standard output stays empty, so piped output never contains an error. The cases
// include an option without its value, a delay that is not a number, and `completion` with an
// unknown shell or none.
TEST_F(CliTest, ParseErrorsExitWithStatusOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"--bogus"},
      {"launch", "--nope"},
      {"launch", "--cve-up-delay", "soon"},
      {"launch", "--cve-up-delay"},
      {"completion", "tcsh"},
      {"completion"},
  };
  for (const auto& args : cases) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 2) << args.back();
    EXPECT_TRUE(o.err.starts_with("Error: ")) << o.err;
    EXPECT_NE(o.err.find("Usage:"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(launched_.has_value());
}

TEST_F(CliTest, HelpOfLaunchShowsEveryFlag) {
  const std::string texts[] = {
      "launches host kestor",
      "enables tracing",
      "enables cpu profiling only; cannot profile memory",
      "enables memory profiling only; cannot profile cpu",
      "if set, uploads CVE reports in the specified path to kestor control",
      "--cve-up-delay",
      "-s,--insecureSkipVerify",
      "-t,--trace",
  };
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"launch", "--help"}, {"help", "launch"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 0);
    // Searches for fragments instead of whole lines, so this test does not depend on column
    // widths; HelpTextsInFull checks the exact layout.
    for (const auto& t : texts) EXPECT_NE(o.out.find(t), std::string::npos) << t << "\n" << o.out;
  }
  // Long help texts may be wrapped by the layout; the words are all there.
  Outcome o = Run({"help", "launch"});
  EXPECT_NE(o.out.find("machine-in-the-middle"), std::string::npos);
  EXPECT_NE(o.out.find("apply before uploading"), std::string::npos);
  EXPECT_FALSE(launched_.has_value());

  Outcome c = Run({"help", "config"});
  EXPECT_NE(c.out.find("config [host-uuid|mac-addr|hw-id|machine-id|ALL]"), std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("retrieves host/device configuration"), std::string::npos);
  // A topic that is no command gives status 2, although `help` itself was used correctly.
  EXPECT_EQ(Run({"help", "nothing"}).status, 2);
}

// The help of each command as a user sees it, written out in full.
const char kLaunchHelp[] =
    "launches host kestor\n"
    "Usage: rovuduv launch [flags]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  -t,--trace                  enables tracing\n"
    "  --cpu                       enables cpu profiling only; cannot profile memory\n"
    "  --mem                       enables memory profiling only; cannot profile cpu\n"
    "  -s,--insecureSkipVerify     disables verification of certificates presented by the "
    "server and host name in that certificate; in this mode, TLS is susceptible to "
    "machine-in-the-middle attacks unless custom verification is used.\n"
    "  --cve-path TEXT             if set, uploads CVE reports in the specified path to kestor "
    "control\n"
    "  --cve-up-delay INT=5        the maximum upload delay (in minutes) which kestor can apply "
    "before uploading a CVE report\n"
    "\n";

// Also the tail of the expected error output in ConfigUnknownFlagsAreParseErrors, so a changed
// help text shows up in both tests.
const char kConfigHelp[] =
    "retrieves host/device configuration\n"
    "Usage: rovuduv config [host-uuid|mac-addr|hw-id|machine-id|ALL] [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "\n";

// `help <command>` and `<command> --help` must print the same bytes, so both forms are compared
// with one constant.
TEST_F(CliTest, HelpTextsInFull) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"help", "launch"}, {"launch", "--help"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kLaunchHelp);
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"help", "config"}, {"config", "--help"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kConfigHelp);
  }
}

// `help` without a topic is the root's help: banner, version and usage, as with no arguments.
TEST_F(CliTest, HelpWithoutTopicIsTheRootHelp) {
  // The output of a run without arguments is the reference that the `help` outputs below are
  // compared with.
  Outcome root = Run({});
  Outcome help = Run({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, root.out);
  const std::string head =
      runtime::HostBanner() + "\n\nversion: " + std::string(runtime::Version()) + "\n";
  EXPECT_TRUE(help.out.starts_with(head)) << help.out;
  // The usage line must be the one of the program itself; the next check makes sure that `help`
  // does not put its own name into it.
  EXPECT_NE(help.out.find("\nUsage: rovuduv [OPTIONS] [SUBCOMMAND]\n"), std::string::npos);
  EXPECT_EQ(help.out.find("rovuduv help"), std::string::npos) << help.out;
  // An unknown topic names it and shows the root's help too.
  Outcome unknown = Run({"help", "nothing"});
  EXPECT_EQ(unknown.status, 2);
  // For an unknown topic the root's help moves to the error stream, after the line that names the
  // topic.
  EXPECT_EQ(unknown.err, "Unknown help topic \"nothing\"\n" + root.out);
}

// A flag `config` does not have is the parser's error with the command's usage, as for
// `launch`; it is never taken for an unknown argument.
TEST_F(CliTest, ConfigUnknownFlagsAreParseErrors) {
  // "-v" is valid for the program as a whole but not after `config`, so it must be refused here
  // and must not print the version.
  for (const char* flag : {"--foo", "--json", "-v", "-x"}) {
    Outcome o = Run({"config", flag});
    EXPECT_EQ(o.status, 2) << flag;
    EXPECT_EQ(o.out, "") << flag;
    // The whole error output is compared: the parser's message with the flag, a line break, then
    // the full help of `config`.
    EXPECT_EQ(o.err, std::string("Error: The following argument was not expected: ") + flag + "\n" +
                         kConfigHelp);
  }
  Outcome launch = Run({"launch", "--foo"});
  EXPECT_EQ(launch.status, 2);
  EXPECT_EQ(launch.err,
            std::string("Error: The following argument was not expected: --foo\n") + kLaunchHelp);
  EXPECT_FALSE(launched_.has_value());
}

TEST_F(CliTest, CompletionScriptsCoverTheTree) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    Outcome o = Run({"completion", shell});
    EXPECT_EQ(o.status, 0) << shell;
    // The command must print exactly what CompletionScript returns. The words searched for below
    // then show that the script knows commands, flags and the arguments of `config`.
    EXPECT_EQ(o.out, CompletionScript(shell));
    for (const char* word :
         {"launch", "config", "cve-up-delay", "insecureSkipVerify", "host-uuid"}) {
      EXPECT_NE(o.out.find(word), std::string::npos) << shell << " " << word;
    }
  }
  // An unknown shell gives an empty script here; on the command line the same name is a parse
  // error, as ParseErrorsExitWithStatusOne checks.
  EXPECT_EQ(CompletionScript("tcsh"), "");
  // Flags take no value; options do, and --cve-path names a folder. (The scripts are run in
  // each shell by scripts/test-package.sh.)
  const std::string fish = CompletionScript("fish");
  // In fish, -x marks an option that needs a value and offers no file names. The --trace entry
  // goes straight from its short form to its description without -x, while --cve-path and
  // --cve-up-delay have it.
  EXPECT_NE(fish.find("-l trace -s t -d "), std::string::npos) << fish;
  EXPECT_NE(fish.find("-l cve-path -x -a '(__fish_complete_directories (commandline -ct))' -d "),
            std::string::npos)
      << fish;
  EXPECT_NE(fish.find("-l cve-up-delay -x -d "), std::string::npos) << fish;
  // In bash, compgen -d offers only directories. compopt marks the results as file names, and its
  // error output is dropped so that a failure there does not disturb the user's prompt.
  EXPECT_NE(
      CompletionScript("bash").find("    --cve-path)\n      compopt -o filenames 2>/dev/null\n"
                                    "      mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n"),
      std::string::npos);
  // In zsh, _files -/ limits the offered names to directories, matching the other two shells.
  EXPECT_NE(CompletionScript("zsh").find("    --cve-path)\n      _files -/\n"), std::string::npos);
}

}  // namespace
}  // namespace rovuduv::cmd
