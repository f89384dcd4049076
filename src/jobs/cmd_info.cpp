#include "jobs/cmd_info.hpp"

#include <fmt/format.h>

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

Error NotAnObject(const json::Value& v, std::string_view what) {
  return MakeError(fmt::format("cannot unmarshal {} into value of type {}", v.type_name(), what));
}

// Reads the array member `key` of `object`, decoding each element with `read`. An absent or
// null member leaves `out` empty; a null element is an empty record.
template <class T, class ReadFn>
Status ReadList(const json::Value& object, std::string_view key, std::string_view type,
                std::vector<T>& out, ReadFn read) {
  const json::Value* list = json::Member(object, key);
  if (list == nullptr) return Status::Ok();
  if (!list->is_array()) {
    return MakeError(fmt::format("cannot unmarshal {} into field \"{}\" of type []{}",
                                 list->type_name(), key, type));
  }
  out.clear();
  out.reserve(list->size());
  for (const auto& element : *list) {
    T item;
    if (!element.is_null()) {
      if (!element.is_object()) return NotAnObject(element, type);
      Status st = read(element, item);
      if (!st.ok()) return st;
    }
    out.push_back(std::move(item));
  }
  return Status::Ok();
}

Status ReadFileRecord(const json::Value& o, File& f) {
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"Name", &f.Name},
                            {"Description", &f.Description},
                            {"Path", &f.Path},
                            {"Content", &f.Content}}) {
    Status st = json::ReadString(o, key, *field);
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

Status ReadSecretRecord(const json::Value& o, Secret& s) {
  Status st = json::ReadString(o, "name", s.Name);
  if (st.ok()) st = json::ReadString(o, "description", s.Description);
  if (st.ok()) st = json::ReadString(o, "value", s.Value);
  if (st.ok()) st = json::ReadBool(o, "required", s.Required);
  return st;
}

Status ReadVarRecord(const json::Value& o, Var& v) {
  Status st = json::ReadString(o, "name", v.Name);
  if (st.ok()) st = json::ReadString(o, "description", v.Description);
  if (st.ok()) st = json::ReadBool(o, "required", v.Required);
  if (st.ok()) st = json::ReadString(o, "type", v.Type);
  if (st.ok()) st = json::ReadString(o, "value", v.Value);
  if (st.ok()) st = json::ReadString(o, "default", v.Default);
  return st;
}

Status ReadInputRecord(const json::Value& o, Input& in) {
  Status st = ReadList(o, "file", "File", in.File, ReadFileRecord);
  if (st.ok()) st = ReadList(o, "secret", "Secret", in.Secret, ReadSecretRecord);
  if (st.ok()) st = ReadList(o, "var", "Var", in.Var, ReadVarRecord);
  return st;
}

}  // namespace

std::vector<std::string> CmdInfo::Env() const {
  std::vector<std::string> out;
  if (!Input) return out;
  out.reserve(Input->Var.size() + Input->Secret.size());
  for (const auto& v : Input->Var) out.push_back(v.Name + "=" + v.Value);
  for (const auto& s : Input->Secret) out.push_back(s.Name + "=" + s.Value);
  return out;
}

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

Result<CmdInfo> ReadCmdInfo(const json::Value& value) {
  if (!value.is_object()) return NotAnObject(value, "CmdInfo");
  CmdInfo cmd;
  Status st = json::ReadInt64(value, "job_id", cmd.JobId);
  if (st.ok()) st = json::ReadString(value, "package", cmd.Package);
  if (st.ok()) st = json::ReadString(value, "function", cmd.Function);
  if (st.ok()) st = json::ReadBool(value, "verbose", cmd.Verbose);
  if (st.ok()) st = json::ReadBool(value, "runtime", cmd.Runtime);
  if (!st.ok()) return st.error();
  if (const json::Value* in = json::Member(value, "input"); in != nullptr) {
    if (!in->is_object()) return NotAnObject(*in, "Input");
    jobs::Input input;
    st = ReadInputRecord(*in, input);
    if (!st.ok()) return st.error();
    cmd.Input = std::move(input);
  }
  return cmd;
}

Result<CmdInfo> ParseCmdInfo(std::string_view text) {
  auto value = json::Parse(text);
  if (!value.ok()) return MakeError(WithoutInputQuote(value.message()));
  return ReadCmdInfo(*value);
}

}  // namespace rovuduv::jobs
