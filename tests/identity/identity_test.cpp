/*
 * Checks how a host's identity, three strings in a JSON object, is saved to, loaded from and
 * deleted in a configuration folder. Tests put the file in place through Save, or through WriteRaw
 * when they need odd content or a loose mode, and then look at the result of Load or Delete. Error
 * texts are part of what is checked, in full or by their beginning, with the file's path in them.
 * Checks that depend on permission bits are skipped for root, whom those bits do not stop, while
 * the ownership check needs root.
 */
#include "identity/identity.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"

namespace rovuduv::identity {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The line breaks matter here: they have to be escaped in the JSON text and come back unchanged on
// loading.
constexpr char kKey[] =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"
    "mDMEZVxyNhYJKwYBBAHaRw8BAQdAq1QkKpV2cT3h0tPaxXbq3lOezT0yXb6U3tyc\n"
    "=Vq1b\n"
    "-----END PGP PUBLIC KEY BLOCK-----\n";

// Gives each test its own folder, so no identity file or permission change carries over to the
// next one.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "identity-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so the template must be a writable string
    // and holds the real path afterwards. The folder is created with mode 0700, which keeps the
    // check for folders writable by others out of the way until a test loosens it.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/identity.json";
  }
  void TearDown() override {
    std::error_code ec;
    // A test may leave the folder without write permission, and then its entries could not be
    // removed. The error_code overloads keep a failed cleanup from throwing.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  // Puts down any text with an exact mode, replacing earlier content. The default 0600 passes the
  // permission check, so a refusal then comes from something else.
  void WriteRaw(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    // The mode of a file created by ofstream is cut down by the umask, so 0666 or 0660 would not
    // be reached reliably without an explicit chmod.
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(IdentityTest, SaveThenLoadRoundTrips) {
  const HostIdentity want{"3f1c0a9b-7d2e-4c5f-8a6b-1e2d3c4b5a69",
                          "https://thalon.example:8443,https://backup.example", kKey};
  ASSERT_TRUE(Save(want, dir_).ok());

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = ReadFile(path_);
  ASSERT_TRUE(text.ok());
  // Line breaks of the armoured key are escaped; the file is one JSON object.
  EXPECT_THAT(*text, HasSubstr(R"("verify_key":"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmDME)"));
  EXPECT_THAT(*text,
              StartsWith(R"({"host_uuid":"3f1c0a9b-7d2e-4c5f-8a6b-1e2d3c4b5a69","thalon_uri":)"));
  // Save may leave nothing but the final file in the folder, so any other name found here fails
  // the test.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename(), "identity.json");  // no temporary left behind
  }

  auto got = Load(dir_);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->HostUUID, want.HostUUID);
  EXPECT_EQ(got->ThalonURI, want.ThalonURI);
  EXPECT_EQ(got->VerifyKey, want.VerifyKey);
}

// Mode 0644 is deliberate: a file that others can read is still accepted, since only write
// permission for group or others is refused.
TEST_F(IdentityTest, MemberNamesMatchRegardlessOfCaseAndExtrasAreIgnored) {
  WriteRaw(
      R"({"Host_UUID":"u1","THALON_URI":"https://t","verify_key":"k","comment":"provisioned"})",
      0644);
  auto got = Load(dir_);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->HostUUID, "u1");
  EXPECT_EQ(got->ThalonURI, "https://t");
  EXPECT_EQ(got->VerifyKey, "k");
}

// One row of the failure table: what to put on disk, with which mode, and how the message has to
// go on after the path.
struct FailureCase {
  const char* name;
  const char* content;  // nullptr: no file
  mode_t mode;
  const char* want;  // the cause after the file's path
};

// The rows separate causes that are easily merged. Text that does not parse, a sound JSON value
// that is not an object, an absent member and an empty one each have their own wording. A null
// member counts as lacking, not as empty. In the last two rows the content is good and only the
// mode is wrong: 0660 has the group's write bit, 0602 that of others.
TEST_F(IdentityTest, EachFailureNamesTheFileAndTheCause) {
  const FailureCase cases[] = {
      {"Missing", nullptr, 0600, " does not exist"},
      {"NotJson", "host_uuid=abc\n", 0600, " is not valid JSON: "},
      {"Truncated", R"({"host_uuid":"abc","thalon_uri":)", 0600, " is not valid JSON: "},
      {"Empty", "", 0600, " is not valid JSON: "},
      {"Array", R"(["abc","https://t","k"])", 0600, " does not hold a JSON object"},
      {"String", R"("abc")", 0600, " does not hold a JSON object"},
      {"LacksHostUuid", R"({"thalon_uri":"https://t","verify_key":"k"})", 0600,
       " lacks the member \"host_uuid\""},
      {"LacksThalonUri", R"({"host_uuid":"u","verify_key":"k"})", 0600,
       " lacks the member \"thalon_uri\""},
      {"NullVerifyKey", R"({"host_uuid":"u","thalon_uri":"https://t","verify_key":null})", 0600,
       " lacks the member \"verify_key\""},
      {"EmptyHostUuid", R"({"host_uuid":"","thalon_uri":"https://t","verify_key":"k"})", 0600,
       " has an empty \"host_uuid\""},
      {"EmptyVerifyKey", R"({"host_uuid":"u","thalon_uri":"https://t","verify_key":""})", 0600,
       " has an empty \"verify_key\""},
      {"NumberUuid", R"({"host_uuid":42,"thalon_uri":"https://t","verify_key":"k"})", 0600,
       " is invalid: "},
      {"GroupWritable", R"({"host_uuid":"u","thalon_uri":"https://t","verify_key":"k"})", 0660,
       " is writable by group or others (mode 0660); run \"chmod 600 "},
      {"WorldWritable", R"({"host_uuid":"u","thalon_uri":"https://t","verify_key":"k"})", 0602,
       " is writable by group or others (mode 0602); run \"chmod 600 "},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file so that a row with no content really finds none. Removing an
    // absent file is no error, which the first row relies on.
    std::filesystem::remove(path_);
    if (c.content != nullptr) WriteRaw(c.content, c.mode);
    auto got = Load(dir_);
    ASSERT_FALSE(got.ok()) << c.name;
    // Only the beginning is compared, because some rows stop before the parser's own detail or the
    // rest of the suggested command.
    EXPECT_THAT(got.message(), StartsWith("host identity file " + path_ + c.want)) << c.name;
  }
}

TEST_F(IdentityTest, UnreadableFileAndDirectoryInItsPlace) {
  std::filesystem::create_directory(path_);
  auto got = Load(dir_);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.message(), StartsWith("cannot read host identity file " + path_ + ": "));
  // The folder has to go before WriteRaw can create a regular file under the same name.
  std::filesystem::remove(path_);

  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  // Mode 0200 lets the owner write but not read, so Load fails on opening the file, before its
  // content matters.
  WriteRaw(R"({"host_uuid":"u","thalon_uri":"https://t","verify_key":"k"})", 0200);
  got = Load(dir_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "cannot read host identity file " + path_ + ": permission denied");
}

// Deletion can be repeated: the second call finds no file and still succeeds.
TEST_F(IdentityTest, DeleteRemovesAndToleratesAbsence) {
  ASSERT_TRUE(Save(HostIdentity{"u", "https://t", kKey}, dir_).ok());
  EXPECT_TRUE(Delete(dir_).ok());
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(Delete(dir_).ok());

  // Something that cannot be removed in its place is reported.
  std::filesystem::create_directory(path_);
  // Even an empty folder under this name is reported instead of being removed.
  Status s = Delete(dir_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "cannot delete host identity file " + path_ + ": is a directory");
  std::filesystem::remove(path_);

  // So is a folder that refuses the removal.
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files whatever the folder's mode";
  ASSERT_TRUE(Save(HostIdentity{"u", "https://t", kKey}, dir_).ok());
  // Removing a file needs write permission on its folder, not on the file. The identity is
  // therefore saved first and the folder set to 0500 afterwards; TearDown restores the
  // permissions.
  std::filesystem::permissions(
      dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  s = Delete(dir_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "cannot delete host identity file " + path_ + ": permission denied");
}

TEST_F(IdentityTest, SaveReplacesALooseFileWithAPrivateOne) {
  WriteRaw(R"({"host_uuid":"old","thalon_uri":"https://t","verify_key":"k"})", 0666);
  // Shows that the old file is really refused, so the successful load below proves that Save did
  // not keep its mode 0666.
  ASSERT_FALSE(Load(dir_).ok());
  ASSERT_TRUE(Save(HostIdentity{"new", "https://t", kKey}, dir_).ok());
  auto got = Load(dir_);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->HostUUID, "new");
}

// A trailing slash on the folder must not lead to a doubled one in the path.
TEST(IdentityPathTest, FileInTheFolder) {
  EXPECT_EQ(IdentityPath("/etc/kestor"), "/etc/kestor/identity.json");
  EXPECT_EQ(IdentityPath("/etc/kestor/"), "/etc/kestor/identity.json");
}

// The configuration root named by KESTOR_CFG_PATH: a root that does not exist is an error of
// the load (the `config` command then shows the UUID as unknown), never the end of the process.
TEST_F(IdentityTest, LoadFromConfigurationRoot) {
  const char* old = std::getenv("KESTOR_CFG_PATH");
  // The value is copied because setenv may invalidate the pointer from getenv. After that, old
  // only tells whether the variable was set.
  const std::string saved = old != nullptr ? old : "";
  const HostIdentity want{"host-1", "http://127.0.0.1:1", kKey};
  ASSERT_TRUE(Save(want, dir_).ok());

  // Load without an argument takes its folder from this variable. The final 1 makes setenv replace
  // a value that is already there.
  ASSERT_EQ(::setenv("KESTOR_CFG_PATH", dir_.c_str(), 1), 0);
  auto got = Load();
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->HostUUID, "host-1");

  const std::string missing = dir_ + "/nowhere";
  ASSERT_EQ(::setenv("KESTOR_CFG_PATH", missing.c_str(), 1), 0);
  got = Load();
  ASSERT_FALSE(got.ok());
  // The message names the missing root itself, not the identity file that would lie in it.
  EXPECT_THAT(got.message(), StartsWith("stat " + missing + ": "));

  // The environment belongs to the whole process. A variable that was absent is unset again, not
  // left behind as an empty string.
  if (old != nullptr) {
    ::setenv("KESTOR_CFG_PATH", saved.c_str(), 1);
  } else {
    ::unsetenv("KESTOR_CFG_PATH");
  }
}

// Identities that someone other than the agent's user or root could have put in place.
TEST_F(IdentityTest, PlantedIdentitiesAreRefused) {
  // The same sound content serves the link, folder and ownership checks, so a refusal there comes
  // from where the file lies or who owns it.
  const std::string good = R"({"host_uuid":"u","thalon_uri":"https://t","verify_key":"k"})";

  // A symbolic link to a sound file elsewhere is not followed.
  const std::string elsewhere = dir_ + "/elsewhere.json";
  std::ofstream(elsewhere) << good;
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
  std::filesystem::create_symlink(elsewhere, path_);
  auto got = Load(dir_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "cannot read host identity file " + path_ + ": it is a symbolic link");
  // This removes the link and not its target, which frees the name for the FIFO.
  std::filesystem::remove(path_);

  // A FIFO is refused at once instead of hanging the start.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  got = Load(dir_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "cannot read host identity file " + path_ + ": not a regular file");
  std::filesystem::remove(path_);

  // A folder others may write: refused without the sticky bit, accepted with it.
  WriteRaw(good);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  got = Load(dir_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "host identity file " + path_ + " lies in the folder " + dir_ +
                               ", which others may write (mode 0777); run \"chmod o-w " + dir_ +
                               "\"");
  // With the sticky bit, others may still create entries but can't remove or rename a file they
  // don't own, so they can't swap the identity.
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  got = Load(dir_);
  EXPECT_TRUE(got.ok()) << got.message();
  // Back to a private folder, so that the owner is the only thing wrong in the last check.
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);

  // A file owned by another user, mode 0600 or not.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  const uid_t nobody = 65534;
  // A group of -1 leaves the group as it is. The mode stays 0600, so the refusal rests on the
  // owner alone. The expected text names user 0 because this part runs only as root.
  ASSERT_EQ(::chown(path_.c_str(), nobody, static_cast<gid_t>(-1)), 0);
  got = Load(dir_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "host identity file " + path_ +
                               " is owned by user 65534, not by the agent's user 0 or root; run "
                               "\"chown 0 " +
                               path_ + "\"");
}

// The members are read straight from the text with a nesting limit.
TEST_F(IdentityTest, MembersReadWithoutATree) {
  // Both spellings match the same member and the later value, u, is the one returned. The nested
  // unknown member has to be skipped whole.
  WriteRaw(R"({"HOST_UUID":"a","host_uuid":"u","extra":[[{"deep":1}]],"thalon_uri":"https://t",)"
           R"("verify_key":"k"})");
  auto got = Load(dir_);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->HostUUID, "u");
  // The brackets are balanced, so only their depth is at fault: 100 arrays inside the object pass
  // the limit of 64, even though the member is an unknown one.
  WriteRaw(R"({"host_uuid":"u","thalon_uri":"https://t","verify_key":"k","x":)" +
           std::string(100, '[') + std::string(100, ']') + "}");
  got = Load(dir_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "host identity file " + path_ +
                               " is not valid JSON: JSON nesting deeper than 64 levels");
  // A value of the wrong kind is sound JSON, so the message says the file is invalid, not that it
  // is no valid JSON.
  WriteRaw(R"({"host_uuid":7,"thalon_uri":"https://t","verify_key":"k"})");
  got = Load(dir_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "host identity file " + path_ +
                               " is invalid: cannot unmarshal number into field \"host_uuid\" of "
                               "type string");
}

}  // namespace
}  // namespace rovuduv::identity
