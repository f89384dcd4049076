#pragma once

#include <optional>
#include <string_view>

#include "jobs/cmd_info.hpp"
#include "json/record.hpp"

namespace rovuduv::jobs {

// Readers of the job command record for the event parser (json/sax.hpp): keys in any letter
// case, unknown keys dropped, null leaves a field empty, a value of the wrong kind makes the
// whole record unreadable, and each input list holds at most json::kMaxListEntries entries.

class FileReader : public json::RecordReader<File> {
 public:
  FileReader() : RecordReader("File") {}
  json::ValueReader* Member(std::string_view key) override;
};

class SecretReader : public json::RecordReader<Secret> {
 public:
  SecretReader() : RecordReader("Secret") {}
  json::ValueReader* Member(std::string_view key) override;
};

class VarReader : public json::RecordReader<Var> {
 public:
  VarReader() : RecordReader("Var") {}
  json::ValueReader* Member(std::string_view key) override;
};

class InputReader : public json::RecordReader<Input> {
 public:
  InputReader() : RecordReader("Input") {}
  json::ValueReader* Member(std::string_view key) override;

 private:
  json::ListField<File, FileReader> files_{"file", "File"};
  json::ListField<Secret, SecretReader> secrets_{"secret", "Secret"};
  json::ListField<Var, VarReader> vars_{"var", "Var"};
};

// The optional "input" member: null or absent means no input.
class OptionalInputReader : public json::ValueReader {
 public:
  void Bind(std::optional<Input>* out) { out_ = out; }
  Status Null() override;
  Status Object(json::ObjectReader*& out) override;

 protected:
  Error Wrong(json::Kind kind) override;

 private:
  std::optional<Input>* out_ = nullptr;
  InputReader input_;
};

class CmdInfoReader : public json::RecordReader<CmdInfo> {
 public:
  CmdInfoReader() : RecordReader("CmdInfo") {}
  json::ValueReader* Member(std::string_view key) override;

 private:
  OptionalInputReader input_;
};

}  // namespace rovuduv::jobs
