/*
 * Exercises, on real files in a temporary folder, the path of a report from a folder listing to
 * its removal. ReportFolder lists, opens, reads and removes entries, FolderWatcher polls through a
 * ReportFolder and marks new names, and ReportLedger decides from name, Look and time whether an
 * entry is queued, skipped or removed. The status taken when a report is opened becomes the Look
 * that later tells whether a name still leads to the same unchanged file. The ledger test touches
 * no file: it feeds made-up looks and a fixed time, and its steps build on one another, so their
 * order matters.
 */
#include "cve/report_folder.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cve/folder_watcher.hpp"
#include "cve/report_ledger.hpp"
#include "testing/as_nobody.hpp"
#include "testing/temp_dir.hpp"

namespace rovuduv::cve {
namespace {

namespace fs = std::filesystem;
using rovuduv::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ::rovuduv::testing::kNobody;

// The temporary stream ends with the statement, so the text is flushed and the file closed before
// the next step looks at it. An existing file is truncated in place and keeps its inode, which
// makes this a rewrite and not a replacement.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Keeps the order of the listing, so that ElementsAre also checks the sorting done by List.
std::vector<std::string> Names(const std::vector<Listed>& listed) {
  std::vector<std::string> names;
  for (const Listed& l : listed) names.push_back(l.name);
  return names;
}

// The names a poll found, with "+" before those it marked as created.
std::vector<std::string> Names(const std::vector<Seen>& seen) {
  std::vector<std::string> names;
  for (const Seen& s : seen) names.push_back((s.created ? "+" : "") + s.name);
  return names;
}

TEST(ReportFolderTest, ListsEntriesThatAreNotFoldersAndEndInLowerCaseJson) {
  TempDir dir;
  // The names probe the suffix match: ".json" has nothing before the suffix and still counts,
  // "json" lacks the dot, "c.json.tmp" has the suffix in the middle, and two names differ only in
  // case.
  for (const char* name : {"z.json", "a.json", "b.JSON", "c.json.tmp", "json", ".json", "x.Json"}) {
    Write(dir / name, "{}");
  }
  // Fits by name, so only its type can keep it out of the listing.
  fs::create_directory(dir / "d.json");
  fs::create_directory_symlink(dir / "d.json", dir / "folder-link.json");
  fs::create_symlink(dir / "a.json", dir / "file-link.json");
  ReportFolder folder(dir.path());
  ASSERT_TRUE(folder.Open().ok());
  auto listed = folder.List();
  ASSERT_TRUE(listed.ok()) << listed.message();
  // A link is not a folder in the listing, whatever it points to; opening it will tell.
  EXPECT_THAT(Names(*listed),
              ElementsAre(".json", "a.json", "file-link.json", "folder-link.json", "z.json"));
}

TEST(ReportFolderTest, MissingOrNonFolderPathIsAnError) {
  TempDir dir;
  Write(dir / "plain", "");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(ReportFolder(dir / "missing").Open().message(),
            "open " + dir.path() + "/missing: no such file or directory");
  EXPECT_EQ(ReportFolder(dir / "plain").Open().message(),
            "open " + dir.path() + "/plain: not a directory");
  // The link leads to a real folder, yet the answer is the same as for a plain file: the last part
  // of the path is not followed.
  EXPECT_EQ(ReportFolder(dir / "link").Open().message(),
            "open " + dir.path() + "/link: not a directory");
}

TEST(ReportFolderTest, OpensOnlyPlainReportsOfRootTheAgentOrTheFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
  TempDir dir;
  const std::string cve = dir / "cve";
  fs::create_directory(cve);
  // The test runs as root, so the folder needs another owner to show that this owner is accepted
  // too. owner.json passes because it shares kNobody with the folder, while uid 4321 matches
  // neither root nor the folder's owner.
  ASSERT_EQ(::chown(cve.c_str(), kNobody, kNobody), 0);
  Write(dir / "secret", "root only");
  Write(cve + "/root.json", "[1]");
  Write(cve + "/owner.json", "[2]");
  ASSERT_EQ(::chown((cve + "/owner.json").c_str(), kNobody, kNobody), 0);
  Write(cve + "/stranger.json", "[3]");
  ASSERT_EQ(::chown((cve + "/stranger.json").c_str(), 4321, 4321), 0);
  fs::create_symlink(dir / "secret", cve + "/link.json");
  // Gives the root-owned file a second name. Its owner and type would both pass, so the link count
  // of 2 is what has to refuse it.
  fs::create_hard_link(dir / "secret", cve + "/hard.json");
  // No writer ever opens this fifo, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((cve + "/fifo.json").c_str(), 0666), 0);
  fs::create_directory(cve + "/folder.json");
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string socketPath = cve + "/socket.json";
  // Strictly less, so that the terminating null fits as well; the strcpy below has no bound of its
  // own.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Sparse: it costs its writer nothing.
  Write(cve + "/huge.json", "");
  // One byte over the limit, 67108865, is refused, while limit.json with exactly 67108864 bytes is
  // accepted: the bound is inclusive.
  ASSERT_EQ(::truncate((cve + "/huge.json").c_str(), static_cast<off_t>(kMaxReportSize) + 1), 0);
  Write(cve + "/limit.json", "");
  ASSERT_EQ(::truncate((cve + "/limit.json").c_str(), static_cast<off_t>(kMaxReportSize)), 0);

  ReportFolder folder(cve);
  ASSERT_TRUE(folder.Open().ok());
  for (const char* taken : {"root.json", "owner.json", "limit.json"}) {
    Opening o = folder.OpenReport(taken);
    EXPECT_TRUE(o.fd.valid()) << taken << ": " << o.status.message();
  }
  Opening root = folder.OpenReport("root.json");
  // The result has two layers: the outer one says whether reading failed, the inner one is empty
  // when the file changed meanwhile. Hence the two stars below.
  auto bytes = folder.ReadReport(root, "root.json");
  ASSERT_TRUE(bytes.ok() && bytes->has_value()) << bytes.message();
  EXPECT_EQ(**bytes, "[1]");

  // The flag separates an entry that was looked at and turned down from one that was not there.
  // The message for huge.json begins with "read" although OpenReport gives it: the size is judged
  // before any content is read.
  const struct {
    const char* name;
    std::string message;
    bool refused;
  } cases[] = {
      {"stranger.json", "open " + cve + "/stranger.json: owned by uid 4321", true},
      {"link.json", "open " + cve + "/link.json: too many levels of symbolic links", true},
      {"hard.json", "open " + cve + "/hard.json: has 2 links", true},
      {"fifo.json", "open " + cve + "/fifo.json: not a regular file", true},
      {"folder.json", "open " + cve + "/folder.json: not a regular file", true},
      {"socket.json", "open " + cve + "/socket.json: no such device or address", true},
      {"huge.json", "read " + cve + "/huge.json: larger than 67108864 bytes", true},
      // Nothing to judge: not set aside, tried again if a later poll finds it.
      {"missing.json", "open " + cve + "/missing.json: no such file or directory", false},
  };
  for (const auto& c : cases) {
    Opening o = folder.OpenReport(c.name);
    EXPECT_FALSE(o.fd.valid()) << c.name;
    EXPECT_EQ(o.status.message(), c.message);
    EXPECT_EQ(o.refused, c.refused) << c.name;
  }
  // The refused entry's own status, to know it again by.
  struct stat link;
  // lstat takes the status of the link itself. With stat it would be that of the secret file
  // behind it, and the looks would not match.
  ASSERT_EQ(::lstat((cve + "/link.json").c_str(), &link), 0);
  EXPECT_EQ(Look::Of(folder.OpenReport("link.json").st), Look::Of(link));
}

TEST(ReportFolderTest, RemovesOnlyTheFileThatWasReadUnchanged) {
  TempDir dir;
  ReportFolder folder(dir.path());
  ASSERT_TRUE(folder.Open().ok());
  // The Opening ends with the call, so only the Look is carried over to the removal.
  const auto lookAt = [&](const std::string& name) {
    Opening o = folder.OpenReport(name);
    EXPECT_TRUE(o.fd.valid()) << o.status.message();
    return Look::Of(o.st);
  };
  // Each change falls between the look and the removal. Appending keeps the inode but takes the
  // size from 3 to 7 bytes, renaming over the file brings in another inode, and renaming it away
  // leaves nothing under the name.
  const struct {
    const char* name;
    std::function<void(const std::string& path)> meanwhile;
    Removal removal;
    bool kept;
  } cases[] = {
      {"same.json", [](const std::string&) {}, Removal::kRemoved, false},
      {"appended.json", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
       Removal::kChanged, true},
      {"replaced.json",
       [](const std::string& p) {
         // "new" is as long as "old", so the size does not give the swap away. Writing to the path
         // directly would keep the inode and test a change instead of a replacement.
         Write(p + ".tmp", "new");
         fs::rename(p + ".tmp", p);
       },
       Removal::kReplaced, true},
      {"renamed.json", [](const std::string& p) { fs::rename(p, p + ".moved"); }, Removal::kGone,
       false},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    Write(path, "old");
    const Look read = lookAt(c.name);
    c.meanwhile(path);
    EXPECT_EQ(folder.RemoveIfUnchanged(c.name, read), c.removal) << c.name;
    EXPECT_EQ(fs::exists(path), c.kept) << c.name;
  }
  // In the last case the path is empty because of the rename, not a removal, so the file must
  // still exist under its new name.
  EXPECT_TRUE(fs::exists(dir / "renamed.json.moved"));
}

TEST(ReportFolderTest, ReportThatChangesWhileItIsReadIsNotWhole) {
  TempDir dir;
  ReportFolder folder(dir.path());
  ASSERT_TRUE(folder.Open().ok());
  const struct {
    const char* name;
    std::function<void(const std::string& path)> meanwhile;
  } cases[] = {
      {"grown.json", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"shrunk.json", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1), 0); }},
      {"rewritten.json",
       [](const std::string& p) {
         // Sets both times to one second after the epoch. Size and content stay as they were, so
         // only the times can betray this change.
         const struct timespec times[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    Write(dir / c.name, "0123456789");
    Opening o = folder.OpenReport(c.name);
    ASSERT_TRUE(o.fd.valid()) << o.status.message();
    // Falls between OpenReport, which takes the status, and ReadReport, which has to notice the
    // difference. The outcome is a good result with no bytes in it, not an error, so a caller can
    // tell an unfinished report from a failed read.
    c.meanwhile(dir / c.name);
    auto bytes = folder.ReadReport(o, c.name);
    ASSERT_TRUE(bytes.ok()) << bytes.message();
    EXPECT_FALSE(bytes->has_value()) << c.name;
  }
}

TEST(ReportFolderTest, FolderRemovedAndMadeAgainIsOpenedAgainButOneMovedAwayIsKept) {
  TempDir dir;
  const std::string cve = dir / "cve";
  fs::create_directory(cve);
  ReportFolder folder(cve);
  ASSERT_TRUE(folder.Open().ok());
  Write(cve + "/one.json", "1");

  // Moved away and replaced by a link elsewhere: the opened folder is still the one read.
  fs::rename(cve, dir / "aside");
  fs::create_directory(dir / "elsewhere");
  Write(dir / "elsewhere/planted.json", "x");
  fs::create_directory_symlink(dir / "elsewhere", cve);
  auto listed = folder.List();
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_THAT(Names(*listed), ElementsAre("one.json"));

  // Removed: the path is opened again, and a link there is refused.
  fs::remove(dir / "aside/one.json");
  fs::remove(dir / "aside");
  EXPECT_EQ(folder.List().message(), "open " + cve + ": not a directory");
  // Takes away the link and not the folder behind it, so the message changes from a refused link
  // to a missing folder.
  fs::remove(cve);
  EXPECT_EQ(folder.List().message(), "open " + cve + ": no such file or directory");
  fs::create_directory(cve);
  Write(cve + "/two.json", "2");
  // The same object recovers by itself, without another call to Open.
  listed = folder.List();
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_THAT(Names(*listed), ElementsAre("two.json"));
}

TEST(FolderWatcherTest, MarksEachCreationOnceInNameOrder) {
  TempDir dir;
  Write(dir / "old.json", "1");
  ReportFolder folder(dir.path());
  FolderWatcher w(folder);
  // Add comes first: it opens the folder, which nothing here has done before, and takes the names
  // present as the known ones.
  ASSERT_TRUE(w.Add().ok());
  EXPECT_THAT(Names(*w.Poll()), ElementsAre("old.json"));  // present at the start: known

  Write(dir / "c.json", "1");
  Write(dir / "b.json", "1");
  Write(dir / "a.txt", "1");
  fs::create_directory(dir / "sub.json");
  // Sorted by name, not by mark. The text file and the folder sub.json do not show up at all.
  EXPECT_THAT(Names(*w.Poll()), ElementsAre("+b.json", "+c.json", "old.json"));
  EXPECT_THAT(Names(*w.Poll()), ElementsAre("b.json", "c.json", "old.json"));

  // Rewritten in place: not created. Given a report name: created.
  Write(dir / "b.json", "22");
  fs::rename(dir / "a.txt", dir / "a.json");
  EXPECT_THAT(Names(*w.Poll()), ElementsAre("+a.json", "b.json", "c.json", "old.json"));

  // Renamed within the folder: created under the new name, so it cannot be stranded.
  fs::rename(dir / "c.json", dir / "e.json");
  EXPECT_THAT(Names(*w.Poll()), ElementsAre("a.json", "b.json", "+e.json", "old.json"));

  // Gone at one poll, back at a later one: created again.
  fs::remove(dir / "old.json");
  // This poll has to see the gap. Names are what the watcher remembers, so a file removed and
  // written again between two good polls would still count as known.
  EXPECT_THAT(Names(*w.Poll()), ElementsAre("a.json", "b.json", "e.json"));
  Write(dir / "old.json", "2");
  EXPECT_THAT(Names(*w.Poll()), ElementsAre("a.json", "b.json", "e.json", "+old.json"));

  // Forgotten while still there: created at the next poll.
  w.Forget("b.json");
  // An unknown name is ignored and must not disturb the others.
  w.Forget("never-seen.json");
  EXPECT_THAT(Names(*w.Poll()), ElementsAre("a.json", "+b.json", "e.json", "old.json"));
}

TEST(FolderWatcherTest, FailedPollKeepsWhatItKnew) {
  TempDir dir;
  const std::string cve = dir / "cve";
  fs::create_directory(cve);
  Write(cve + "/kept.json", "1");
  ReportFolder none(dir / "none");
  EXPECT_EQ(FolderWatcher(none).Add().message(),
            "open " + dir.path() + "/none: no such file or directory");
  ReportFolder folder(cve);
  FolderWatcher w(folder);
  ASSERT_TRUE(w.Add().ok());

  fs::remove(cve + "/kept.json");
  fs::remove(cve);
  EXPECT_EQ(w.Poll().message(), "open " + cve + ": no such file or directory");
  fs::create_directory(cve);
  Write(cve + "/kept.json", "1");
  Write(cve + "/new.json", "1");
  // kept.json is a new file in a new folder, but its name was known before the failed poll, so
  // only new.json is marked. Had the failure been taken for an empty folder, both would be.
  EXPECT_THAT(Names(*w.Poll()), ElementsAre("kept.json", "+new.json"));
}

// The ledger's decisions, poll by poll, for one report name.
TEST(ReportLedgerTest, QueuesAReportOnceItStandsStillAndKeepsRefusedOnesAside) {
  using Action = ReportLedger::Action;
  // Every age below is counted from this fixed moment, so the real clock plays no part.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  const auto look = [](ino_t ino, off_t size, time_t changed) {
    Look l;
    l.dev = 1;
    l.ino = ino;
    l.size = size;
    l.mtime.tv_sec = changed;
    return l;
  };
  const time_t fresh = 1'000'000 - 1;  // a second old
  const time_t old = 1'000'000 - 2;    // exactly the settling age
  ReportLedger ledger;

  // Created and settled: queued at once. Known and not in the ledger: left alone.
  EXPECT_EQ(ledger.Consider({"a.json", look(1, 5, old), true}, now), Action::kQueue);
  EXPECT_EQ(ledger.Consider({"a.json", look(1, 5, fresh), false}, now), Action::kSkip);

  // Created and fresh: waits until a poll finds it unchanged, or settled.
  EXPECT_EQ(ledger.Consider({"b.json", look(2, 5, fresh), true}, now), Action::kSkip);
  // The size went from 5 to 9, so the wait starts over with the new look. The next call finds 9
  // again and queues it, and the one after that skips it because it has already been queued.
  EXPECT_EQ(ledger.Consider({"b.json", look(2, 9, fresh), false}, now), Action::kSkip);
  EXPECT_EQ(ledger.Consider({"b.json", look(2, 9, fresh), false}, now), Action::kQueue);
  EXPECT_EQ(ledger.Consider({"b.json", look(2, 9, fresh), false}, now), Action::kSkip);
  EXPECT_EQ(ledger.Consider({"c.json", look(3, 5, fresh), true}, now), Action::kSkip);
  // Changed since the last poll, from 5 to 7 bytes, but now 2 seconds old: being settled is enough
  // without a second matching look.
  EXPECT_EQ(ledger.Consider({"c.json", look(3, 7, old), false}, now), Action::kQueue);

  // Set aside: skipped while unchanged, judged afresh once changed.
  ledger.SetAside("d.json", look(4, 1 << 30, old));
  // The created mark does not override an unchanged entry that was set aside.
  EXPECT_EQ(ledger.Consider({"d.json", look(4, 1 << 30, old), true}, now), Action::kSkip);
  EXPECT_EQ(ledger.Consider({"d.json", look(4, 1 << 30, old), false}, now), Action::kSkip);
  // Queued although it is not marked as created, because the ledger still held the name and its
  // look differs.
  EXPECT_EQ(ledger.Consider({"d.json", look(4, 10, old), false}, now), Action::kQueue);

  // Went up under another name: removed, once.
  ledger.Posted(look(5, 3, old));
  // This name is new to the ledger; it is the look, with inode 5, that matches. The match uses up
  // the record, so the same look is skipped next time.
  EXPECT_EQ(ledger.Consider({"e.json", look(5, 3, old), true}, now), Action::kRemovePosted);
  EXPECT_EQ(ledger.Consider({"e.json", look(5, 3, old), false}, now), Action::kSkip);
  ledger.Posted(look(6, 3, old));
  // Taking the record also removes it, so a second try finds nothing.
  EXPECT_TRUE(ledger.TakePosted(look(6, 3, old)));
  EXPECT_FALSE(ledger.TakePosted(look(6, 3, old)));

  // What the folder no longer holds is forgotten: a name set aside and gone comes back new.
  ledger.SetAside("f.json", look(7, 1, old));
  ledger.Posted(look(8, 1, old));
  ledger.Prune({{"other.json", look(9, 1, old), false}});
  // Were the old entries still held, f.json would be skipped as set aside and g.json would be
  // answered with kRemovePosted.
  EXPECT_EQ(ledger.Consider({"f.json", look(7, 1, old), true}, now), Action::kQueue);
  EXPECT_EQ(ledger.Consider({"g.json", look(8, 1, old), true}, now), Action::kQueue);
}

}  // namespace
}  // namespace rovuduv::cve
