// The job file's command record: whatever the reader takes, written again (the stored
// form) reads back to the same bytes; the record holds no more text than the input and no
// list longer than the list limit.

#include "fuzz_check.hpp"
#include "jobs/cmd_info.hpp"
#include "json/record.hpp"

namespace {

size_t TextSize(const rovuduv::jobs::CmdInfo& c) {
  size_t n = c.Package.size() + c.Function.size();
  if (!c.Input) return n;
  for (const auto& f : c.Input->File) {
    n += f.Name.size() + f.Description.size() + f.Path.size() + f.Content.size();
  }
  for (const auto& s : c.Input->Secret) n += s.Name.size() + s.Description.size() + s.Value.size();
  for (const auto& v : c.Input->Var) {
    n += v.Name.size() + v.Description.size() + v.Type.size() + v.Value.size() + v.Default.size();
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = rovuduv::fuzz::Input(data, size);
  auto cmd = rovuduv::jobs::ParseCmdInfo(in);
  if (!cmd.ok()) {
    FUZZ_CHECK(!cmd.message().empty());
    return 0;
  }
  FUZZ_CHECK(TextSize(*cmd) <= size);
  if (cmd->Input) {
    FUZZ_CHECK(cmd->Input->File.size() <= rovuduv::json::kMaxListEntries);
    FUZZ_CHECK(cmd->Input->Secret.size() <= rovuduv::json::kMaxListEntries);
    FUZZ_CHECK(cmd->Input->Var.size() <= rovuduv::json::kMaxListEntries);
  }
  const std::string stored = rovuduv::jobs::ToJson(*cmd);
  auto back = rovuduv::jobs::ParseCmdInfo(stored);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK_EQ(rovuduv::jobs::ToJson(*back), stored);
  FUZZ_CHECK(back->Env() == cmd->Env());
  FUZZ_CHECK_EQ(back->PrintInputVars(), cmd->PrintInputVars());
  FUZZ_CHECK_EQ(back->PrintInputSecrets(), cmd->PrintInputSecrets());
  return 0;
}
