/*
 * Turns the command tree of the parser into a shell completion script, so that flags and
 * subcommands follow what BuildTree declares. CompletionScript builds a fresh tree, Walk flattens
 * it into a list of nodes, and one generator per shell prints that list as text. The root comes
 * first in the list under an empty name, and the generators rely on that place. Argument values do
 * not come from the parser: WordsOf holds them by hand.
 */
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/cli.hpp"
#include "cmd/tree.hpp"

namespace rovuduv::cmd {
namespace {

// One command of the tree as the completion scripts see it.
struct Node {
  std::string name;
  std::string description;
  // Spelled as typed, for Bash and Zsh to print; flagList keeps the bare names, which Fish and
  // ValueCases need.
  std::vector<std::string> flags;  // "--name" and "-n" forms
  struct Flag {
    std::string longName;
    std::string shortName;
    std::string description;
    bool takesValue = false;
  };
  std::vector<Flag> flagList;
  std::vector<std::string> words;  // argument values worth offering
};

// Options whose value is a folder: the scripts offer folders after them. Other options that
// take a value get nothing offered for it.
bool TakesFolder(const std::string& longName) { return longName == "cve-path"; }

// The lists for config and completion repeat what RunConfig accepts and what the IsMember check in
// BuildTree allows, so a value added there must be added here too.
std::vector<std::string> WordsOf(const std::string& command,
                                 const std::vector<std::string>& names) {
  if (command == "config") return {"host-uuid", "mac-addr", "hw-id", "machine-id", "ALL"};
  if (command == "completion") return {"bash", "zsh", "fish"};
  if (command == "help") return names;
  return {};
}

// The names are gathered before any node is built, because both the root and help offer the whole
// list as their words.
std::vector<Node> Walk(const Tree& t) {
  std::vector<std::string> names;
  // The empty filter asks for the declared subcommands; without an argument the parser would
  // return just those it has parsed, and nothing is parsed here.
  for (const CLI::App* sub : t.root.get_subcommands({})) names.push_back(sub->get_name());
  std::vector<Node> nodes;
  auto describe = [](const CLI::App& app, Node& node) {
    for (const CLI::Option* opt : app.get_options({})) {
      if (opt->get_positional()) continue;
      Node::Flag f;
      if (!opt->get_lnames().empty()) f.longName = opt->get_lnames().front();
      if (!opt->get_snames().empty()) f.shortName = opt->get_snames().front();
      f.description = opt->get_description();
      // A plain flag such as --cpu expects no items, so this is false for it and true for
      // --cve-path.
      f.takesValue = opt->get_items_expected_max() > 0;
      if (!f.longName.empty()) node.flags.push_back("--" + f.longName);
      if (!f.shortName.empty()) node.flags.push_back("-" + f.shortName);
      node.flagList.push_back(std::move(f));
    }
  };
  Node root{"", kRootShort, {}, {}, names};
  describe(t.root, root);
  nodes.push_back(std::move(root));
  for (const CLI::App* sub : t.root.get_subcommands({})) {
    Node n{sub->get_name(), sub->get_description(), {}, {}, WordsOf(sub->get_name(), names)};
    describe(*sub, n);
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// Single-quotes text for the shell. A quote inside closes the string, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// A `case` on the word before the cursor: after an option that takes a value, `folder` (for
// a folder) or `other` completes that value and returns.
std::string ValueCases(const std::vector<Node>& nodes, const std::string& head,
                       const std::string& folder, const std::string& other) {
  // Options of all commands share one case, whichever command was typed. With the present tree,
  // folders holds --cve-path and others holds --cve-up-delay.
  std::vector<std::string> folders, others;
  for (const Node& n : nodes) {
    for (const auto& f : n.flagList) {
      if (!f.takesValue || f.longName.empty()) continue;
      std::vector<std::string>& list = TakesFolder(f.longName) ? folders : others;
      list.push_back("--" + f.longName);
      if (!f.shortName.empty()) list.push_back("-" + f.shortName);
    }
  }
  // Leaving before head is added keeps a case without arms out of the script.
  if (folders.empty() && others.empty()) return {};
  std::string out = head;
  if (!folders.empty()) {
    out += fmt::format("    {})\n{}      return ;;\n", fmt::join(folders, "|"), folder);
  }
  if (!others.empty()) {
    out += fmt::format("    {})\n{}      return ;;\n", fmt::join(others, "|"), other);
  }
  return out + "  esac\n";
}

std::string Bash(const std::vector<Node>& nodes) {
  std::string names;
  // Starts at 1 to skip the unnamed root, giving launch|config|help|completion.
  for (size_t i = 1; i < nodes.size(); ++i) names += (i > 1 ? "|" : "") + nodes[i].name;
  std::string out = "# bash completion for rovuduv\n_rovuduv() {\n";
  out += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmd=\"\" w\n";
  out += ValueCases(nodes, "  case \"${COMP_WORDS[COMP_CWORD-1]}\" in\n",
                    "      compopt -o filenames 2>/dev/null\n"
                    "      mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n",
                    "      COMPREPLY=()\n");
  // The slice covers the words between the program name and the cursor. The word being typed is
  // left out, so after "rovuduv lau" cmd stays empty and the root's words are offered.
  out += "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n";
  out += fmt::format("    case \"$w\" in {}) cmd=\"$w\"; break ;; esac\n", names);
  out += "  done\n  case \"$cmd\" in\n";
  for (const Node& n : nodes) {
    std::vector<std::string> all = n.words;
    all.insert(all.end(), n.flags.begin(), n.flags.end());
    out += fmt::format("    {}) COMPREPLY=($(compgen -W {} -- \"$cur\")) ;;\n",
                       n.name.empty() ? "\"\"" : n.name,
                       Quote(fmt::format("{}", fmt::join(all, " "))));
  }
  out += "  esac\n}\ncomplete -F _rovuduv rovuduv\n";
  return out;
}

std::string Zsh(const std::vector<Node>& nodes) {
  std::string out = "#compdef rovuduv\n# zsh completion for rovuduv\n_rovuduv() {\n";
  out += "  local cmd=\"\" w\n";
  out += ValueCases(nodes, "  case \"${words[CURRENT-1]}\" in\n", "      _files -/\n", "");
  // Zsh counts words from 1 and the program is the first, so this is the same range as in Bash.
  out += "  for w in \"${(@)words[2,CURRENT-1]}\"; do\n    case \"$w\" in ";
  for (size_t i = 1; i < nodes.size(); ++i) out += (i > 1 ? "|" : "") + nodes[i].name;
  out += ") cmd=\"$w\"; break ;; esac\n  done\n  case \"$cmd\" in\n";
  for (const Node& n : nodes) {
    out += fmt::format("    {})\n", n.name.empty() ? "\"\"" : n.name);
    if (!n.words.empty()) {
      out += fmt::format("      compadd -- {}\n", fmt::join(n.words, " "));
    }
    // The -- ends compadd's own options; without it, candidates such as --trace would be read as
    // options of compadd.
    if (!n.flags.empty()) out += fmt::format("      compadd -- {}\n", fmt::join(n.flags, " "));
    out += "      ;;\n";
  }
  // Autoloaded from a folder of the function path, the file is the body of _rovuduv: it defines
  // the function and completes at once. Sourced, it registers the function.
  out +=
      "  esac\n}\n"
      "if [ \"${funcstack[1]}\" = _rovuduv ]; then\n  _rovuduv \"$@\"\nelse\n"
      "  compdef _rovuduv rovuduv\nfi\n";
  return out;
}

std::string Fish(const std::vector<Node>& nodes) {
  std::string out = "# fish completion for rovuduv\ncomplete -c rovuduv -f\n";
  std::string names;
  for (size_t i = 1; i < nodes.size(); ++i) names += (i > 1 ? " " : "") + nodes[i].name;
  for (const Node& n : nodes) {
    // Root flags are offered until a subcommand is typed, a subcommand's flags once it has been
    // seen.
    const std::string cond = n.name.empty() ? std::string("__fish_use_subcommand")
                                            : fmt::format("__fish_seen_subcommand_from {}", n.name);
    if (!n.name.empty()) {
      out += fmt::format("complete -c rovuduv -n __fish_use_subcommand -a {} -d {}\n", n.name,
                         Quote(n.description));
    }
    for (const auto& f : n.flagList) {
      out += fmt::format("complete -c rovuduv -n {}", Quote(cond));
      if (!f.longName.empty()) out += " -l " + f.longName;
      if (!f.shortName.empty()) out += " -s " + f.shortName;
      if (f.takesValue && TakesFolder(f.longName)) {
        // The inner single quotes delay the substitution until completion time, so the folders
        // match the word then being typed.
        out += " -x -a '(__fish_complete_directories (commandline -ct))'";
      } else if (f.takesValue) {
        out += " -x";
      }
      out += " -d " + Quote(f.description) + "\n";
    }
    // The root's words are left out, since the loop already offers each subcommand with its
    // description.
    if (!n.name.empty() && !n.words.empty()) {
      out += fmt::format("complete -c rovuduv -n {} -a {}\n", Quote(cond),
                         Quote(fmt::format("{}", fmt::join(n.words, " "))));
    }
  }
  return out;
}

}  // namespace

std::string CompletionScript(const std::string& shell) {
  auto tree = BuildTree();
  const auto nodes = Walk(*tree);
  if (shell == "bash") return Bash(nodes);
  if (shell == "zsh") return Zsh(nodes);
  if (shell == "fish") return Fish(nodes);
  return {};
}

}  // namespace rovuduv::cmd
