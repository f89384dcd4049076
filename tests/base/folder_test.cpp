/*
 * Tests Folder, a handle on an open directory whose operations take bare names inside it. The
 * tests build real files, links and FIFOs in a temporary directory, act through the handle and
 * then look at the result by path. They pin down which files are refused, the exact error texts,
 * and that the handle stays with the directory it opened even after a rename. FailingFileSystem
 * replaces single system calls to reach the error paths of a write. Cases that need files of other
 * users run as root only.
 */
#include "base/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace rovuduv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file that cannot be opened reads as empty text, so comparing with non-empty content also
// proves that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the function returns.
void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Directory iteration has no fixed order; sorting lets the tests compare with a literal list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FolderTest, WritesWholeReplacingOrNotAndLeavesNoTemporary) {
  TempDir dir;
  auto folder = Folder::Open(dir.path());
  ASSERT_TRUE(folder.ok()) << folder.message();
  ASSERT_TRUE(folder->Write("a", "first", 0600).ok());
  ASSERT_TRUE(folder->Write("a", "second", 0600).ok());
  EXPECT_EQ(Slurp(dir / "a"), "second");
  struct stat st;
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // WriteNew asks the callback for a name per attempt, counting from 0. The first call takes n0;
  // the second finds n0 in use, leaves it alone and settles on n1.
  auto name = folder->WriteNew([](int i) { return "n" + std::to_string(i); }, "one", 0644);
  ASSERT_TRUE(name.ok()) << name.message();
  EXPECT_EQ(*name, "n0");
  name = folder->WriteNew([](int i) { return "n" + std::to_string(i); }, "two", 0644);
  ASSERT_TRUE(name.ok()) << name.message();
  EXPECT_EQ(*name, "n1");
  EXPECT_EQ(Slurp(dir / "n0"), "one");
  EXPECT_EQ(Slurp(dir / "n1"), "two");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a", "n0", "n1"}));
}

TEST(FolderTest, AFolderSwappedAfterTheOpeningRedirectsNothing) {
  TempDir dir;
  fs::create_directory(dir / "data");
  auto folder = Folder::Open(dir / "data");
  ASSERT_TRUE(folder.ok());
  // The handle now refers to the directory called "aside", while the old path leads through a link
  // to "elsewhere". A write that looked the path up again would land in "elsewhere".
  fs::rename(dir / "data", dir / "aside");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "data");

  ASSERT_TRUE(folder->Write("job_1.job", "x", 0600).ok());
  EXPECT_EQ(Slurp(dir / "aside/job_1.job"), "x");
  EXPECT_TRUE(Names(dir / "elsewhere").empty());
  // Opening the path again now meets the link and refuses it.
  auto again = Folder::Open(dir / "data");
  ASSERT_FALSE(again.ok());
  // Only the start of the message is compared, which leaves the system's error text open.
  EXPECT_EQ(again.message().rfind("open " + (dir / "data") + ": ", 0), 0u) << again.message();
}

TEST(FolderTest, OpenOwnTakesOnlyTheAgentsOwnRegularFiles) {
  TempDir dir;
  auto folder = Folder::Open(dir.path());
  ASSERT_TRUE(folder.ok());
  Put(dir / "own", "mine");
  Put(dir / "target", "secret");
  fs::create_symlink(dir / "target", dir / "link");
  // A second hard link raises the link count of the file to 2, which is what the refusal of "hard"
  // reports.
  fs::create_hard_link(dir / "target", dir / "hard");
  // A plain blocking open of a FIFO for reading waits for a writer. This test has none, so the
  // refusal must come without such a wait.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");

  auto own = folder->ReadOwn("own", 100);
  ASSERT_TRUE(own.ok()) << own.message();
  EXPECT_EQ(*own, "mine");

  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"link", "open " + (dir / "link") + ": too many levels of symbolic links"},
      {"hard", "open " + (dir / "hard") + ": has 2 links"},
      {"fifo", "open " + (dir / "fifo") + ": not a regular file"},
      {"folder", "open " + (dir / "folder") + ": not a regular file"},
      {"missing", "open " + (dir / "missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = folder->ReadOwn(c.name, 100);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.message(), c.message);
  }
  // "mine" has 4 bytes, one more than the limit of 3: the read fails and does not return a
  // shortened text.
  auto big = folder->ReadOwn("own", 3);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.message(), "read " + (dir / "own") + ": larger than 3 bytes");

  // Giving a file to another user needs root, so this case is left out for ordinary users.
  if (::geteuid() == 0) {
    Put(dir / "theirs", "planted");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    auto theirs = folder->ReadOwn("theirs", 100);
    ASSERT_FALSE(theirs.ok());
    EXPECT_EQ(theirs.message(), "open " + (dir / "theirs") + ": owned by uid 65534");
  }
}

TEST(FolderTest, OpenRegularTakesTheListedOwnersOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users can be made by root only";
  TempDir dir;
  auto folder = Folder::Open(dir.path());
  ASSERT_TRUE(folder.ok());
  for (const char* name : {"root", "nobody", "other"}) Put(dir / name, name);
  ASSERT_EQ(::chown((dir / "nobody").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir / "other").c_str(), 4321, 4321), 0);
  const uid_t owners[] = {0, 65534};
  for (const char* name : {"root", "nobody"}) {
    struct stat st;
    auto fd = folder->OpenRegular(name, owners, &st);
    ASSERT_TRUE(fd.ok()) << fd.message();
    // Each file holds its own name as content, so the size shows that the status belongs to the
    // opened file: 4 for "root", 6 for "nobody".
    EXPECT_EQ(st.st_size, static_cast<off_t>(std::string(name).size())) << name;
  }
  auto other = folder->OpenRegular("other", owners);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.message(), "open " + (dir / "other") + ": owned by uid 4321");
  // The agent's own rule is the same check with the effective user alone.
  EXPECT_EQ(folder->OpenOwn("nobody").message(),
            "open " + (dir / "nobody") + ": owned by uid 65534");

  // The owner is changed after the folder was opened, so StatSelf has to report the current
  // status, not one remembered from the opening.
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  auto self = folder->StatSelf();
  ASSERT_TRUE(self.ok()) << self.message();
  EXPECT_EQ(self->st_uid, 65534u);
  EXPECT_TRUE(S_ISDIR(self->st_mode));
}

TEST(FolderTest, AppendOwnCreatesOrAppendsToTheAgentsOwnFileOnly) {
  TempDir dir;
  auto folder = Folder::Open(dir.path());
  ASSERT_TRUE(folder.ok());
  // The umask belongs to the whole process, so it is put back right after the call and before any
  // assertion can leave the test. With 027 the requested 0666 becomes 0640.
  const mode_t mask = ::umask(027);
  auto made = folder->AppendOwn("log", 0666);
  ::umask(mask);
  ASSERT_TRUE(made.ok()) << made.message();
  ASSERT_EQ(::write(made->get(), "one\n", 4), 4);
  struct stat st;
  // The file exists by now, so the mode 0600 has no effect and the status still shows 0640.
  auto again = folder->AppendOwn("log", 0600, &st);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::write(again->get(), "two\n", 4), 4);
  // Both descriptors are open at once; the second write must land after the first and not over it.
  EXPECT_EQ(Slurp(dir / "log"), "one\ntwo\n");

  fs::create_directory(dir / "elsewhere");
  // The target of this link does not exist. An open that followed the link while creating would
  // make "elsewhere/new", which the check for an empty "elsewhere" below would show.
  fs::create_symlink(dir / "elsewhere/new", dir / "dangling");
  Put(dir / "target", "kept");
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string message;
  };
  std::vector<Case> cases = {
      {"dangling", "open " + (dir / "dangling") + ": too many levels of symbolic links"},
      {"link", "open " + (dir / "link") + ": too many levels of symbolic links"},
      {"fifo", "open " + (dir / "fifo") + ": not a regular file"},
  };
  if (::geteuid() == 0) {
    Put(dir / "theirs", "planted");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    cases.push_back({"theirs", "open " + (dir / "theirs") + ": owned by uid 65534"});
  }
  for (const Case& c : cases) {
    auto got = folder->AppendOwn(c.name, 0600);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.message(), c.message);
  }
  EXPECT_TRUE(Names(dir / "elsewhere").empty());
  EXPECT_EQ(Slurp(dir / "target"), "kept");
}

TEST(FolderTest, ListGivesTypesWithoutFollowingLinks) {
  TempDir dir;
  auto folder = Folder::Open(dir.path());
  ASSERT_TRUE(folder.ok());
  Put(dir / "f", "");
  fs::create_directory(dir / "d");
  fs::create_directory_symlink(dir / "d", dir / "l");
  auto entries = folder->List();
  ASSERT_TRUE(entries.ok());
  std::map<std::string, unsigned char> types;
  // "l" points to a directory but must be reported as a link, so a caller can tell the two apart
  // without another status call.
  for (const auto& e : *entries) types[e.name] = e.type;
  EXPECT_EQ(types,
            (std::map<std::string, unsigned char>{{"d", DT_DIR}, {"f", DT_REG}, {"l", DT_LNK}}));
}

TEST(FolderTest, ReadsALinkAndItsOwnStatusWithoutFollowing) {
  TempDir dir;
  fs::create_directory(dir / "d");
  const std::string longTarget = std::string(300, 'x') + "/target";  // longer than a first read
  fs::create_symlink(longTarget, dir / "d/long");
  auto folder = Folder::Open(dir / "d");
  ASSERT_TRUE(folder.ok());
  auto target = folder->ReadLink("long");
  ASSERT_TRUE(target.ok()) << target.message();
  EXPECT_EQ(*target, longTarget);
  auto missing = folder->ReadLink("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "readlink " + (dir / "d/missing") + ": no such file or directory");

  // 0751 is an unusual mode, so finding it after the rename shows that the status comes from the
  // opened directory and not from its old path.
  ASSERT_EQ(::chmod((dir / "d").c_str(), 0751), 0);
  fs::rename(dir / "d", dir / "aside");
  auto self = folder->StatSelf();
  ASSERT_TRUE(self.ok()) << self.message();
  EXPECT_TRUE(S_ISDIR(self->st_mode));
  EXPECT_EQ(self->st_mode & 07777, 0751u);
}

// A file system whose one chosen call fails with a chosen error.
class FailingFileSystem : public FileSystem {
 public:
  enum class Call { kOpen, kWrite, kFsync, kRename };
  FailingFileSystem(Call call, int err) : call_(call), err_(err) {}

  int OpenAt(int dirfd, const char* name, int flags, mode_t mode) override {
    // Fails only opens that create a file. Folder::Open goes through the same object and has to
    // succeed before the write can be tested.
    if (call_ == Call::kOpen && (flags & O_CREAT)) return Fail();
    return FileSystem::OpenAt(dirfd, name, flags, mode);
  }
  ssize_t Write(int fd, const void* buf, size_t count) override {
    if (call_ == Call::kWrite) return Fail();
    return FileSystem::Write(fd, buf, count);
  }
  int Fsync(int fd) override {
    if (call_ == Call::kFsync) return Fail();
    return FileSystem::Fsync(fd);
  }
  int RenameAt(int a, const char* b, int c, const char* d, unsigned flags) override {
    if (call_ == Call::kRename) return Fail();
    return FileSystem::RenameAt(a, b, c, d, flags);
  }

 private:
  // Reports failure as the system calls do, with -1 and errno, because the error text is built
  // from errno.
  int Fail() {
    errno = err_;
    return -1;
  }
  Call call_;
  int err_;
};

TEST(FolderTest, AFailedWriteNamesTheFileAndLeavesNothingBehind) {
  using Call = FailingFileSystem::Call;
  struct Case {
    Call call;
    int err;
    std::string message;
  };
  TempDir dir;
  const Case cases[] = {
      {Call::kOpen, EMFILE, "open " + (dir / "r") + ": too many open files"},
      {Call::kWrite, ENOSPC, "write " + (dir / "r") + ": no space left on device"},
      {Call::kFsync, EIO, "sync " + (dir / "r") + ": input/output error"},
      {Call::kRename, EROFS, "rename " + (dir / "r") + ": read-only file system"},
  };
  // Each case stops the write at a later step than the one before. The message must name "r", the
  // file the caller asked for, whatever name was in use at that step.
  for (const Case& c : cases) {
    // Declared before the folder that uses it, so it is destroyed after it.
    FailingFileSystem failing(c.call, c.err);
    auto folder = Folder::Open(dir.path(), failing);
    ASSERT_TRUE(folder.ok());
    Status st = folder->Write("r", "body", 0600);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.message);
    // When the sync or the rename fails, a file has already been created, so an empty folder means
    // it was removed again. The cases share one directory, and this also gives the next one a
    // clean start.
    EXPECT_TRUE(Names(dir.path()).empty()) << c.message;
  }
}

}  // namespace
}  // namespace rovuduv
