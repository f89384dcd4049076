/*
 * Loads, saves and deletes the host's identity, a small JSON object in one file. Load checks the
 * folder first, then opens the file and checks its owner, mode and size on the descriptor, parses
 * the text through IdentityReader and finally has TakeMember insist on three non-empty texts. The
 * reader's two flags tell Load which kind of parse failure to report. Save writes a form that Load
 * accepts as long as none of the three texts is empty.
 */
#include "identity/identity.hpp"
#include "base/errno_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "json/sax.hpp"
#include "json/writer.hpp"

namespace rovuduv::identity {
namespace {

// Load and Save share these names, so changing one also makes identity files already on disk lack
// that member.
constexpr char kHostUUID[] = "host_uuid";
constexpr char kThalonURI[] = "thalon_uri";
constexpr char kVerifyKey[] = "verify_key";

// An identity file is a few kilobytes; anything much larger is not one.
constexpr off_t kMaxSize = 1 << 20;

// Reads the open file, refusing modes that let group or others write it. The checks are
// made on the descriptor that is read, so a file swapped in between cannot slip through.
Result<std::string> ReadIdentityFile(const std::string& path) {
  // Neither a symbolic link nor a FIFO planted under the name is followed or waited on.
  UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK)};
  if (!f) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return MakeError(fmt::format("host identity file {} does not exist", path));
    // With O_NOFOLLOW, open fails with ELOOP when the last part of the path is a symbolic link.
    if (err == ELOOP) {
      return MakeError(
          fmt::format("cannot read host identity file {}: it is a symbolic link", path));
    }
    return MakeError(fmt::format("cannot read host identity file {}: {}", path, ErrnoText(err)));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) {
    return MakeError(fmt::format("cannot read host identity file {}: {}", path, ErrnoText(errno)));
  }
  // Because of O_NONBLOCK, opening a FIFO returns at once instead of waiting for a writer, so
  // FIFOs get this far and are turned away here, as are directories and devices.
  if (!S_ISREG(st.st_mode)) {
    return MakeError(fmt::format("cannot read host identity file {}: not a regular file", path));
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return MakeError(fmt::format(
        "host identity file {} is owned by user {}, not by the agent's user {} or root; run "
        "\"chown {} {}\"",
        path, st.st_uid, ::geteuid(), ::geteuid(), path));
  }
  // Only the write bits count: mode 0644 passes, 0664 and 0602 are refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return MakeError(fmt::format(
        "host identity file {} is writable by group or others (mode {:04o}); run \"chmod 600 {}\"",
        path, st.st_mode & 07777, path));
  }
  // Exactly 1048576 bytes is still accepted. This check turns a large file away before any of it
  // is read.
  if (st.st_size > kMaxSize) {
    return MakeError(fmt::format("cannot read host identity file {}: larger than {} bytes", path,
                                 static_cast<long long>(kMaxSize)));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeError(
          fmt::format("cannot read host identity file {}: {}", path, ErrnoText(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow after fstat, so the limit is applied again to what was really read; this
    // also bounds the memory used.
    if (out.size() > static_cast<size_t>(kMaxSize)) {
      return MakeError(fmt::format("cannot read host identity file {}: larger than {} bytes", path,
                                   static_cast<long long>(kMaxSize)));
    }
  }
  return out;
}

// A folder that others may write without the sticky bit lets them replace the file under
// the agent's feet, whatever the file's own owner and mode.
Status CheckFolder(const std::string& folder, const std::string& path) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Status::Ok();  // the open below reports it
  // Mode 1777, as /tmp usually has, passes because the sticky bit stops users from renaming or
  // removing files of others; 0777 is refused.
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return MakeError(fmt::format(
        "host identity file {} lies in the folder {}, which others may write (mode {:04o}); run "
        "\"chmod o-w {}\"",
        path, folder, st.st_mode & 07777, folder));
  }
  return Status::Ok();
}

// The three members, read straight from the text. A member that is absent or null stays
// unset; one of another kind than text makes the file invalid.
struct IdentityReader : json::ValueReader, json::ObjectReader {
  std::optional<std::string> host, uri, key;
  bool notObject = false;
  bool invalid = false;

  // A bare null at the top level is treated like a number or a text: it is not an object.
  Status Null() override { return Wrong(json::Kind::Null); }
  Status Object(json::ObjectReader*& out) override {
    // The reader is its own object reader, so the members of the top-level object arrive at Member
    // below.
    out = this;
    return Status::Ok();
  }
  json::ValueReader* Member(std::string_view name) override {
    std::optional<std::string>* slot = json::EqualFold(name, kHostUUID)    ? &host
                                       : json::EqualFold(name, kThalonURI) ? &uri
                                       : json::EqualFold(name, kVerifyKey) ? &key
                                                                           : nullptr;
    if (slot == nullptr) return nullptr;
    // One Slot is reused for all members: emplace destroys the previous one, so a returned pointer
    // is good only until the next call. The Slot refers to this reader's fields and must not
    // outlive it.
    member_.emplace(name, *slot, invalid);
    return &*member_;
  }

 protected:
  Error Wrong(json::Kind kind) override {
    // Set only for the top-level value; a member of the wrong kind sets invalid through its Slot
    // instead.
    notObject = true;
    return MakeError(fmt::format("not an object but {}", json::KindName(kind)));
  }

 private:
  class Slot : public json::ValueReader {
   public:
    Slot(std::string_view name, std::optional<std::string>& out, bool& invalid)
        : name_(name), out_(out), invalid_(invalid) {}
    Status Null() override {
      // Clears a value that an earlier member of the same name may have left, so the member counts
      // as lacking.
      out_.reset();
      return Status::Ok();
    }
    Status String(std::string& value) override {
      out_ = std::move(value);
      return Status::Ok();
    }

   protected:
    Error Wrong(json::Kind kind) override {
      invalid_ = true;
      return MakeError(fmt::format("cannot unmarshal {} into field \"{}\" of type string",
                                   json::KindName(kind), name_));
    }

   private:
    std::string name_;
    std::optional<std::string>& out_;
    bool& invalid_;
  };
  std::optional<Slot> member_;
};

// Moves the text out of the reader, so call it once for each member. An unset value and an empty
// one both fail, with different messages.
Status TakeMember(std::optional<std::string>& value, const std::string& path, const char* name,
                  std::string& out) {
  if (!value) {
    return MakeError(fmt::format("host identity file {} lacks the member \"{}\"", path, name));
  }
  if (value->empty()) {
    return MakeError(fmt::format("host identity file {} has an empty \"{}\"", path, name));
  }
  out = std::move(*value);
  return Status::Ok();
}

}  // namespace

std::string IdentityPath(const std::string& folder) {
  return settings::JoinPath(folder, kIdentityFile);
}

Result<HostIdentity> Load(const std::string& folder) {
  const std::string path = IdentityPath(folder);
  if (Status s = CheckFolder(folder, path); !s.ok()) return s.error();
  auto text = ReadIdentityFile(path);
  if (!text.ok()) return text.error();
  IdentityReader reader;
  if (Status s = json::ParseInto(*text, reader); !s.ok()) {
    // A plain syntax error sets neither flag and falls through to the last message.
    if (reader.notObject) {
      return MakeError(fmt::format("host identity file {} does not hold a JSON object", path));
    }
    if (reader.invalid) {
      return MakeError(fmt::format("host identity file {} is invalid: {}", path, s.message()));
    }
    return MakeError(fmt::format("host identity file {} is not valid JSON: {}", path, s.message()));
  }
  HostIdentity id;
  // The members are checked in this order and the first failure is returned, so a file lacking all
  // three is reported for "host_uuid" alone.
  if (Status s = TakeMember(reader.host, path, kHostUUID, id.HostUUID); !s.ok()) return s.error();
  if (Status s = TakeMember(reader.uri, path, kThalonURI, id.ThalonURI); !s.ok()) return s.error();
  if (Status s = TakeMember(reader.key, path, kVerifyKey, id.VerifyKey); !s.ok()) return s.error();
  return id;
}

Result<HostIdentity> Load() {
  auto root = settings::ConfigRoot();
  if (!root.ok()) return root.error();
  return Load(*root);
}

Status Delete(const std::string& folder) {
  const std::string path = IdentityPath(folder);
  // A file that is already gone counts as deleted, so calling this twice succeeds.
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
  // Mode 0600 has no write bit for group or others, as ReadIdentityFile demands.
  return WriteFileAtomic(IdentityPath(folder), text, 0600);
}

}  // namespace rovuduv::identity
