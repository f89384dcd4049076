/*
 * Converts job commands to JSON and back, and renders their inputs as environment entries or
 * printable text. Writing descends from the command through its input to the files, secrets and
 * variables. Parsing runs the other way: each reader is bound to the object it fills, and its
 * Member picks the field, or the nested reader, for a key. Nested readers are fields of their
 * parent, so they must be bound again before each use.
 */
#include "jobs/cmd_info.hpp"

#include <fmt/format.h>

#include "jobs/cmd_info_reader.hpp"
#include "jobs/decode_error.hpp"

namespace rovuduv::jobs {
namespace {

void WriteFile(json::Writer& w, const File& f) {
  w.BeginObject();
  w.Key("Name").String(f.Name);
  w.Key("Description").String(f.Description);
  w.Key("Path").String(f.Path);
  w.Key("Content").String(f.Content);
  w.EndObject();
}

// An empty value and a false "required" are left out, whereas WriteVar below writes "required" in
// both cases.
void WriteSecret(json::Writer& w, const Secret& s) {
  w.BeginObject();
  w.Key("name").String(s.Name);
  w.Key("description").String(s.Description);
  if (!s.Value.empty()) w.Key("value").String(s.Value);
  if (s.Required) w.Key("required").Bool(true);
  w.EndObject();
}

void WriteVar(json::Writer& w, const Var& v) {
  w.BeginObject();
  w.Key("name").String(v.Name);
  w.Key("description").String(v.Description);
  w.Key("required").Bool(v.Required);
  w.Key("type").String(v.Type);
  if (!v.Value.empty()) w.Key("value").String(v.Value);
  if (!v.Default.empty()) w.Key("default").String(v.Default);
  w.EndObject();
}

// Empty lists are left out, so an input without entries becomes {}.
void WriteInput(json::Writer& w, const Input& in) {
  w.BeginObject();
  if (!in.File.empty()) {
    w.Key("file").BeginArray();
    for (const auto& f : in.File) WriteFile(w, f);
    w.EndArray();
  }
  if (!in.Secret.empty()) {
    w.Key("secret").BeginArray();
    for (const auto& s : in.Secret) WriteSecret(w, s);
    w.EndArray();
  }
  if (!in.Var.empty()) {
    w.Key("var").BeginArray();
    for (const auto& v : in.Var) WriteVar(w, v);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

// Gives "NAME=value" entries, variables first and then secrets, with the secrets in clear text;
// use PrintInputSecrets for output that people read. A name used by both a variable and a secret
// appears twice. Without an input the list is empty.
std::vector<std::string> CmdInfo::Env() const {
  std::vector<std::string> out;
  if (!Input) return out;
  out.reserve(Input->Var.size() + Input->Secret.size());
  for (const auto& v : Input->Var) out.push_back(v.Name + "=" + v.Value);
  for (const auto& s : Input->Secret) out.push_back(s.Name + "=" + s.Value);
  return out;
}

// Prints the values as they are, so nothing confidential belongs in Var.
std::string CmdInfo::PrintInputVars() const {
  std::string out = "input variables passed to the shell\nstart >>\n";
  if (Input) {
    for (const auto& v : Input->Var) out += "  " + v.Name + "=" + v.Value + "\n";
  }
  out += "<< end\n";
  return out;
}

std::string CmdInfo::PrintInputSecrets() const {
  std::string out = "input secrets passed to the shell\nstart >>\n";
  if (Input) {
    // The fixed "xxx" hides both the value and its length, and looks the same for an empty secret.
    for (const auto& s : Input->Secret) out += "  " + s.Name + "=xxx\n";
  }
  out += "<< end\n";
  return out;
}

void WriteJson(json::Writer& w, const CmdInfo& cmd) {
  w.BeginObject();
  w.Key("job_id").Int(cmd.JobId);
  w.Key("package").String(cmd.Package);
  w.Key("function").String(cmd.Function);
  w.Key("verbose").Bool(cmd.Verbose);
  w.Key("runtime").Bool(cmd.Runtime);
  // An unset input leaves the key out, while one that is set but empty is written as "input":{}.
  // OptionalInputReader keeps the same distinction when reading.
  if (cmd.Input) {
    w.Key("input");
    WriteInput(w, *cmd.Input);
  }
  w.EndObject();
}

std::string ToJson(const CmdInfo& cmd) {
  json::Writer w(json::Escape::Html);
  WriteJson(w, cmd);
  return w.Take();
}

// Keys are matched with EqualFold, so the capitalised names that WriteFile produces are not the
// only spelling accepted. An unknown key gets no reader.
json::ValueReader* FileReader::Member(std::string_view key) {
  File& f = target();
  if (json::EqualFold(key, "Name")) return Text("Name", f.Name);
  if (json::EqualFold(key, "Description")) return Text("Description", f.Description);
  if (json::EqualFold(key, "Path")) return Text("Path", f.Path);
  if (json::EqualFold(key, "Content")) return Text("Content", f.Content);
  return nullptr;
}

json::ValueReader* SecretReader::Member(std::string_view key) {
  Secret& s = target();
  if (json::EqualFold(key, "name")) return Text("name", s.Name);
  if (json::EqualFold(key, "description")) return Text("description", s.Description);
  if (json::EqualFold(key, "value")) return Text("value", s.Value);
  if (json::EqualFold(key, "required")) return Flag("required", s.Required);
  return nullptr;
}

json::ValueReader* VarReader::Member(std::string_view key) {
  Var& v = target();
  if (json::EqualFold(key, "name")) return Text("name", v.Name);
  if (json::EqualFold(key, "description")) return Text("description", v.Description);
  if (json::EqualFold(key, "required")) return Flag("required", v.Required);
  if (json::EqualFold(key, "type")) return Text("type", v.Type);
  if (json::EqualFold(key, "value")) return Text("value", v.Value);
  if (json::EqualFold(key, "default")) return Text("default", v.Default);
  return nullptr;
}

json::ValueReader* InputReader::Member(std::string_view key) {
  Input& in = target();
  if (json::EqualFold(key, "file")) {
    // Points the shared list reader at this input's own list before handing it out; without that
    // it would still refer to whatever it was bound to before.
    files_.Bind(&in.File);
    return &files_;
  }
  if (json::EqualFold(key, "secret")) {
    secrets_.Bind(&in.Secret);
    return &secrets_;
  }
  if (json::EqualFold(key, "var")) {
    vars_.Bind(&in.Var);
    return &vars_;
  }
  return nullptr;
}

// A null input leaves the command without one, as if the key were absent, and drops any input read
// earlier.
Status OptionalInputReader::Null() {
  out_->reset();
  return Status::Ok();
}

Status OptionalInputReader::Object(json::ObjectReader*& out) {
  // Creates a fresh Input, so a repeated "input" key replaces the earlier one instead of merging
  // with it. This must come before Bind, which needs the address of the new value.
  out_->emplace();
  input_.Bind(&**out_);
  // Hands over to the inner reader, which sets the object reader that receives the members.
  return input_.Object(out);
}

Error OptionalInputReader::Wrong(json::Kind kind) {
  return MakeError(
      fmt::format("cannot unmarshal {} into value of type Input", json::TypeName(kind)));
}

json::ValueReader* CmdInfoReader::Member(std::string_view key) {
  CmdInfo& cmd = target();
  if (json::EqualFold(key, "job_id")) return Whole("job_id", cmd.JobId);
  if (json::EqualFold(key, "package")) return Text("package", cmd.Package);
  if (json::EqualFold(key, "function")) return Text("function", cmd.Function);
  if (json::EqualFold(key, "verbose")) return Flag("verbose", cmd.Verbose);
  if (json::EqualFold(key, "runtime")) return Flag("runtime", cmd.Runtime);
  if (json::EqualFold(key, "input")) {
    // Binds to the optional itself, not to an Input, since none may exist yet; OptionalInputReader
    // creates it when an object arrives.
    input_.Bind(&cmd.Input);
    return &input_;
  }
  return nullptr;
}

Result<CmdInfo> ParseCmdInfo(std::string_view text) {
  // A job file holds one command object; null is not one.
  class Root : public CmdInfoReader {
   public:
    // Reports null as a value of the wrong kind, so parsing fails instead of yielding a blank
    // command.
    Status Null() override { return Wrong(json::Kind::Null); }
  };
  CmdInfo cmd;
  Root root;
  root.Bind(&cmd);
  // On failure the partly filled command is dropped and only the error is returned.
  if (Status st = json::ParseInto(text, root); !st.ok()) {
    return MakeError(WithoutInputQuote(st.message()));
  }
  // No member is demanded here: those the text leaves out keep the values of a fresh CmdInfo.
  return cmd;
}

}  // namespace rovuduv::jobs
