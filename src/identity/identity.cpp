#include "identity/identity.hpp"
#include "base/errno_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace rovuduv::identity {
namespace {

constexpr char kHostUUID[] = "host_uuid";
constexpr char kThalonURI[] = "thalon_uri";
constexpr char kVerifyKey[] = "verify_key";

// An identity file is a few kilobytes; anything much larger is not one.
constexpr off_t kMaxSize = 1 << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the open file, refusing modes that let group or others write it. The checks are
// made on the descriptor that is read, so a file swapped in between cannot slip through.
Result<std::string> ReadIdentityFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) {
    const int err = errno;
    if (err == ENOENT) return MakeError(fmt::format("host identity file {} does not exist", path));
    return MakeError(fmt::format("cannot read host identity file {}: {}", path, ErrnoText(err)));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    return MakeError(fmt::format("cannot read host identity file {}: {}", path, ErrnoText(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return MakeError(fmt::format("cannot read host identity file {}: not a regular file", path));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return MakeError(fmt::format(
        "host identity file {} is writable by group or others (mode {:04o}); run \"chmod 600 {}\"",
        path, st.st_mode & 07777, path));
  }
  if (st.st_size > kMaxSize) {
    return MakeError(fmt::format("cannot read host identity file {}: larger than {} bytes", path,
                                 static_cast<long long>(kMaxSize)));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeError(
          fmt::format("cannot read host identity file {}: {}", path, ErrnoText(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > static_cast<size_t>(kMaxSize)) {
      return MakeError(fmt::format("cannot read host identity file {}: larger than {} bytes", path,
                                   static_cast<long long>(kMaxSize)));
    }
  }
  return out;
}

Status ReadMember(const json::Value& object, const std::string& path, const char* name,
                  std::string& out) {
  if (json::Member(object, name) == nullptr) {
    return MakeError(fmt::format("host identity file {} lacks the member \"{}\"", path, name));
  }
  if (Status s = json::ReadString(object, name, out); !s.ok()) {
    return MakeError(fmt::format("host identity file {} is invalid: {}", path, s.message()));
  }
  if (out.empty()) {
    return MakeError(fmt::format("host identity file {} has an empty \"{}\"", path, name));
  }
  return Status::Ok();
}

}  // namespace

std::string IdentityPath(const std::string& folder) {
  return settings::JoinPath(folder, kIdentityFile);
}

Result<HostIdentity> Load(const std::string& folder) {
  const std::string path = IdentityPath(folder);
  auto text = ReadIdentityFile(path);
  if (!text.ok()) return text.error();
  auto doc = json::Parse(*text);
  if (!doc.ok()) {
    return MakeError(
        fmt::format("host identity file {} is not valid JSON: {}", path, doc.message()));
  }
  if (!doc->is_object()) {
    return MakeError(fmt::format("host identity file {} does not hold a JSON object", path));
  }
  HostIdentity id;
  if (Status s = ReadMember(*doc, path, kHostUUID, id.HostUUID); !s.ok()) return s.error();
  if (Status s = ReadMember(*doc, path, kThalonURI, id.ThalonURI); !s.ok()) return s.error();
  if (Status s = ReadMember(*doc, path, kVerifyKey, id.VerifyKey); !s.ok()) return s.error();
  return id;
}

Result<HostIdentity> Load() {
  auto root = settings::ConfigRoot();
  if (!root.ok()) return root.error();
  return Load(*root);
}

Status Delete(const std::string& folder) {
  const std::string path = IdentityPath(folder);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return MakeError(
        fmt::format("cannot delete host identity file {}: {}", path, ErrnoText(errno)));
  }
  return Status::Ok();
}

Status Save(const HostIdentity& identity, const std::string& folder) {
  json::Writer w(json::Escape::None);
  w.BeginObject();
  w.Key(kHostUUID).String(identity.HostUUID);
  w.Key(kThalonURI).String(identity.ThalonURI);
  w.Key(kVerifyKey).String(identity.VerifyKey);
  w.EndObject();
  std::string text = w.Take();
  text += '\n';
  return WriteFileAtomic(IdentityPath(folder), text, 0600);
}

}  // namespace rovuduv::identity
