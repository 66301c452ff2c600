#include "quarantine/mover.h"

#include "os/beneath.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "os/unique_fd.h"
#include "scan/scanner.h"
#include "support/test_support.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::run_as_nobody;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Exposes the collision rules and lets a test step in just before the
// final rename.
class TestMover : public Mover {
 public:
  using Mover::existing_dest;
  using Mover::Mover;
  using Mover::resolve_collision;
  std::function<void(const fs::path& src, const fs::path& dst)> before_rename;
  std::function<void(const fs::path& src, const fs::path& dst)> instead_of_rename;
  std::function<void(const fs::path& src)> after_copy;
  std::function<void(const fs::path& src)> once_placed;
  std::function<void(const fs::path& src)> once_checked;

 protected:
  void on_checked(const fs::path& src) override {
    if (once_checked) once_checked(src);
  }
  void on_copied(const Entry& src) override {
    if (after_copy) after_copy(src.path);
  }
  void on_placed(const Entry& src) override {
    if (once_placed) once_placed(src.path);
  }
  void rename_entry_noreplace(const Entry& src, const Entry& dst) override {
    if (before_rename) before_rename(src.path, dst.path);
    if (instead_of_rename)
      instead_of_rename(src.path, dst.path);
    else
      Mover::rename_entry_noreplace(src, dst);
  }
};

std::vector<std::string> log_lines(const Mover& mover) {
  fs::path log = mover.dups_dir / MOVE_LOG_FILENAME;
  std::vector<std::string> lines;
  if (!fs::exists(log)) return lines;
  std::string all = read_file(log);
  const std::string_view end = platform::LINE_END;
  size_t start = 0;
  for (size_t nl; (nl = all.find(end, start)) != std::string::npos; start = nl + end.size())
    lines.push_back(all.substr(start, nl - start));
  EXPECT_EQ(start, all.size()) << "log does not end with a line end";
  return lines;
}

// A path as messages and the log show it: in the system's form.
std::string shown(const fs::path& p) { return platform::path_text(fs::path(p).make_preferred()); }

std::string log_line(const fs::path& src, const fs::path& dst) { return shown(src) + "\t->\t" + shown(dst); }

// Windows keeps every move on its volume: the mover makes no copies there.
constexpr const char* NO_COPIES_ON_WINDOWS = "a move never leaves its volume on Windows, so nothing is copied";

// The pid of this process, as the temporary copies' names hold it.
unsigned long this_process() { return platform::process_id(); }

// Every move goes through a copy, as across file systems.
void always_copy(TestMover& mover) {
  mover.instead_of_rename = [](const fs::path& src, const fs::path&) { throw os_error(EXDEV, src); };
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(platform::path_text(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// What another program puts at a name it took a file from, and the check
// that it is still there, as that program left it.
struct Newcomer {
  const char* what;
  bool is_link;
  std::function<void(const fs::path&)> put;
  std::function<void(const fs::path&)> expect;
};

const std::vector<Newcomer>& newcomers() {
  static const std::vector<Newcomer> all = {
      {"a link", true, [](const fs::path& p) { fs::create_symlink("/outside/the/root", p); },
       [](const fs::path& p) { EXPECT_EQ(fs::read_symlink(p), "/outside/the/root"); }},
      {"a new file", false, [](const fs::path& p) { write_file(p, "the other program's"); },
       [](const fs::path& p) { EXPECT_EQ(read_file(p), "the other program's"); }},
  };
  return all;
}

// The record a scan makes of the file at `rel` below `root`: with its
// size, time and identity, which the move checks.
FileInfo scanned_record(const fs::path& root, const std::string& rel) {
  const UniqueFd dir = beneath::open_dir_path(root);
  const std::optional<beneath::EntryFacts> facts = beneath::facts_at(dir.get(), rel);
  if (!facts) throw os_error(ENOENT, root / rel);
  FileInfo f(root / platform::path_from_text(rel), rel, facts->size, facts->mtime);
  f.scanned = ScanIdentity{facts->device, facts->number};
  return f;
}

}  // namespace

TEST(MoverCollision, NumberedNamesFollowTheSuffixRule) {
  TempDir root;
  TestMover mover(root.path());
  struct Row {
    std::string name;
    std::vector<std::string> taken;
    std::string expected;
  } rows[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report_1.pdf"},
      {"report.pdf", {"report.pdf", "report_1.pdf"}, "report_2.pdf"},
      {"report.pdf", {"report.pdf", "report_1.pdf", "report_3.pdf"}, "report_2.pdf"},
      {"README", {"README"}, "README_1"},
      {".bashrc", {".bashrc"}, ".bashrc_1"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar_1.gz"},
      {"notes.", {"notes."}, "notes._1"},
  };
  for (const Row& r : rows) {
    TempDir dir;
    for (const auto& t : r.taken) write_file(dir / t, "x");
    EXPECT_EQ(mover.resolve_collision(dir / r.name), dir / r.expected) << r.name;
  }
}

TEST(MoverCollision, ADanglingLinkTakesItsName) {
  TOVRIN_SKIP_UNLESS_POSIX("a symbolic link needs a privilege on Windows");
  TempDir dir;
  fs::create_symlink(dir / "gone", dir / "a.txt");
  TestMover mover(dir.path());
  EXPECT_EQ(mover.resolve_collision(dir / "a.txt"), dir / "a_1.txt");
}

TEST(MoverLegacyFolder, ChoiceInEachCase) {
  {  // only the legacy folder: renamed at once, content kept, even with no move
    TempDir root;
    write_file(root / "z_Dups_TBD/old/a.txt", "kept");
    Mover mover(root.path());
    EXPECT_EQ(mover.dups_dir, root / ".vessik_dups_tbd");
    EXPECT_FALSE(fs::exists(root / "z_Dups_TBD"));
    EXPECT_EQ(read_file(root / ".vessik_dups_tbd/old/a.txt"), "kept");
  }
  {  // both: the hidden one is used, the legacy one left alone
    TempDir root;
    write_file(root / "z_Dups_TBD/a.txt", "legacy");
    fs::create_directory(root / ".vessik_dups_tbd");
    write_file(root / "photo.jpg", "p");
    Mover mover(root.path());
    EXPECT_EQ(mover.dups_dir, root / ".vessik_dups_tbd");
    mover.move_to_dups(FileInfo(root / "photo.jpg", "photo.jpg", 1, 0));
    EXPECT_TRUE(fs::exists(root / ".vessik_dups_tbd/photo.jpg"));
    EXPECT_EQ(names_in(root / "z_Dups_TBD"), std::vector<std::string>{"a.txt"});
  }
  {  // neither: nothing is made until the first move
    TempDir root;
    write_file(root / "sub/dir/f.txt", "f");
    Mover mover(root.path());
    EXPECT_EQ(mover.dups_dir, root / ".vessik_dups_tbd");
    EXPECT_FALSE(fs::exists(root / ".vessik_dups_tbd"));
    EXPECT_EQ(mover.move_to_dups(FileInfo(root / "sub/dir/f.txt", "sub/dir/f.txt", 1, 0)),
              root / ".vessik_dups_tbd/sub/dir/f.txt");
    EXPECT_EQ(read_file(root / ".vessik_dups_tbd/sub/dir/f.txt"), "f");
  }
  if (testsupport::POSIX) {  // a legacy folder that cannot take the hidden name (a dangling link holds it) stays in use
    TempDir root;
    fs::create_directory(root / "z_Dups_TBD");
    fs::create_symlink(root / "nowhere", root / ".vessik_dups_tbd");
    Mover mover(root.path());
    EXPECT_EQ(mover.dups_dir, root / "z_Dups_TBD");
    EXPECT_TRUE(fs::is_symlink(root / ".vessik_dups_tbd"));
  }
}

TEST(MoverMove, LandsUnderTheRelativePathAndLogsTheAttempt) {
  TempDir root;
  write_file(root / "a/report.pdf", "first");
  Mover mover(root.path());
  fs::path dst = mover.move_to_dups(FileInfo(root / "a/report.pdf", "a/report.pdf", 5, 0));
  EXPECT_EQ(dst, root / ".vessik_dups_tbd/a/report.pdf");
  EXPECT_FALSE(fs::exists(root / "a/report.pdf"));
  EXPECT_EQ(read_file(dst), "first");

  // A later run moves a new file of the same relative path.
  write_file(root / "a/report.pdf", "second");
  Mover next_run(root.path());
  fs::path dst2 = next_run.move_to_dups(FileInfo(root / "a/report.pdf", "a/report.pdf", 6, 0));
  EXPECT_EQ(dst2, root / ".vessik_dups_tbd/a/report_1.pdf");
  EXPECT_EQ(read_file(dst), "first");
  EXPECT_EQ(read_file(dst2), "second");
  EXPECT_EQ(log_lines(mover),
            (std::vector<std::string>{log_line(root / "a/report.pdf", dst), log_line(root / "a/report.pdf", dst2)}));
}

TEST(MoverMove, ProblemFilesGoToTheirOwnFolders) {
  TempDir root;
  write_file(root / "x/bad.bin", "b");
  write_file(root / "x/empty.txt", "");
  Mover mover(root.path());
  EXPECT_EQ(mover.move_unreadable(root / "x/bad.bin", "x/bad.bin"), root / ".vessik_dups_tbd/unreadable/x/bad.bin");
  EXPECT_EQ(mover.move_zero_byte(root / "x/empty.txt", "x/empty.txt"), root / ".vessik_dups_tbd/zero_byte/x/empty.txt");
  EXPECT_TRUE(fs::exists(root / ".vessik_dups_tbd/unreadable/x/bad.bin"));
  EXPECT_TRUE(fs::exists(root / ".vessik_dups_tbd/zero_byte/x/empty.txt"));
}

TEST(MoverMove, RepeatedMoveFindsTheEarlierDestinationWithoutLogging) {
  struct Row {
    std::string present;  // in the quarantine folder's "a" folder
    bool found;
  } rows[] = {{"report.pdf", true}, {"report_1.pdf", true}, {"report_32.pdf", true}, {"report_33.pdf", false}};
  for (const Row& r : rows) {
    TempDir root;
    write_file(root / ".vessik_dups_tbd/a" / r.present, "moved before");
    Mover mover(root.path());
    const fs::path src = root / "a/report.pdf";  // gone from the tree
    if (r.found) {
      EXPECT_EQ(mover.move_to_dups(FileInfo(src, "a/report.pdf", 1, 0)), root / ".vessik_dups_tbd/a" / r.present);
    } else {
      try {
        mover.move_to_dups(FileInfo(src, "a/report.pdf", 1, 0));
        ADD_FAILURE() << "expected a failure with only " << r.present;
      } catch (const OsError& e) {
        EXPECT_EQ(std::string(e.what()), "Could not move " + shown(src) + " -> " +
                                             shown(root / ".vessik_dups_tbd/a/report.pdf") +
                                             ": source missing and destination not found");
      }
    }
    EXPECT_TRUE(log_lines(mover).empty()) << r.present;
  }
}

// A member that is gone when it is checked was moved before or taken
// away: whatever another program puts at its name a moment later is not
// that file and stays where it is, and only a copy of the member itself
// in the quarantine counts as its move. What is reported is what was done.
TEST(MoverMove, WhatTakesAVanishedMembersNameIsNeverMoved) {
  for (const Newcomer& newcomer : newcomers()) {
    if (newcomer.is_link && !testsupport::POSIX) continue;  // a symbolic link needs a privilege on Windows
    for (const bool moved_before : {false, true}) {
      SCOPED_TRACE(std::string(newcomer.what) + (moved_before ? ", the member moved before" : ", never moved"));
      TempDir t;
      const fs::path root = t / "root";
      const fs::path src = root / "a/photo.jpg", away = root / "a/photo.jpg.old";
      const fs::path quarantined = root / ".vessik_dups_tbd/a/photo.jpg";
      write_file(src, "pixels");
      const FileInfo member = scanned_record(root, "a/photo.jpg");
      if (moved_before) {
        // An earlier move left the file in the quarantine (a second name of it).
        fs::create_directories(quarantined.parent_path());
        fs::create_hard_link(src, quarantined);
      }
      fs::rename(src, away);  // gone when it is checked
      TestMover mover(root);
      mover.once_checked = [&](const fs::path& at) { newcomer.put(at); };
      if (moved_before) {
        EXPECT_EQ(mover.move_to_dups(member), quarantined);
        EXPECT_EQ(names_in(quarantined.parent_path()), std::vector<std::string>{"photo.jpg"});
      } else {
        EXPECT_THROW(mover.move_to_dups(member), OsError);
        EXPECT_FALSE(fs::exists(fs::symlink_status(quarantined.parent_path()))) << "something was quarantined";
      }
      if (fs::exists(fs::symlink_status(src)))
        newcomer.expect(src);
      else
        ADD_FAILURE() << "the other program's entry was moved";
      EXPECT_EQ(read_file(away), "pixels");
      EXPECT_TRUE(log_lines(mover).empty()) << "nothing moved, yet a move was logged";
    }
  }
}

// A member that vanishes just after its check counts as moved only when
// what lies at its place in the quarantine is that file, moved before; an
// older file that only has its name is not its move.
TEST(MoverMove, AMemberGoneAfterItsCheckIsFoundOnlyAsItsOwnEarlierMove) {
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "its own earlier move" : "another file of that name");
    TempDir t;
    const fs::path root = t / "root";
    const fs::path src = root / "a/report.pdf", away = root / "a/report.pdf.old";
    const fs::path quarantined = root / ".vessik_dups_tbd/a/report.pdf";
    write_file(src, "this year's");
    fs::create_directories(quarantined.parent_path());
    if (own)
      fs::create_hard_link(src, quarantined);
    else
      write_file(quarantined, "last year's report");
    const FileInfo member = scanned_record(root, "a/report.pdf");
    TestMover mover(root);
    mover.once_checked = [&](const fs::path& at) { fs::rename(at, away); };
    if (own) {
      EXPECT_EQ(mover.move_to_dups(member), quarantined);
    } else {
      try {
        mover.move_to_dups(member);
        ADD_FAILURE() << "reported moved, but the file was renamed away and the quarantine holds another";
      } catch (const OsError& e) {
        EXPECT_EQ(e.code(), ENOENT) << e.what();
      }
      EXPECT_EQ(read_file(quarantined), "last year's report");
    }
    EXPECT_EQ(read_file(away), "this year's");
    EXPECT_TRUE(log_lines(mover).empty());
  }
}

TEST(MoverMove, FailedMoveReportsTheFinalDestinationAndKeepsItsLogLine) {
  TempDir root;
  write_file(root / "doc.txt", "mine");
  write_file(root / ".vessik_dups_tbd/doc.txt", "taken");
  TestMover mover(root.path());
  mover.instead_of_rename = [](const fs::path& src, const fs::path&) { throw os_error(EACCES, src); };
  const fs::path dst = root / ".vessik_dups_tbd/doc_1.txt";
  try {
    mover.move_to_dups(FileInfo(root / "doc.txt", "doc.txt", 4, 0));
    ADD_FAILURE() << "expected the move to fail";
  } catch (const OsError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not move " + shown(root / "doc.txt") + " -> " + shown(dst) + ": " +
                                         os_error(EACCES, root / "doc.txt").what());
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "the move's error is not attached";
    } catch (const OsError& cause) {
      EXPECT_EQ(cause.code(), EACCES);
    }
  }
  EXPECT_EQ(read_file(root / "doc.txt"), "mine");
  EXPECT_EQ(log_lines(mover), std::vector<std::string>{log_line(root / "doc.txt", dst)});
}

TEST(MoverMove, FailureAfterTheFileArrivedCountsAsDone) {
  TempDir root;
  write_file(root / "doc.txt", "mine");
  TestMover mover(root.path());
  mover.instead_of_rename = [](const fs::path& src, const fs::path& dst) {
    fs::rename(src, dst);
    throw os_error(EIO, dst);
  };
  EXPECT_EQ(mover.move_to_dups(FileInfo(root / "doc.txt", "doc.txt", 4, 0)), root / ".vessik_dups_tbd/doc.txt");
  EXPECT_EQ(read_file(root / ".vessik_dups_tbd/doc.txt"), "mine");
}

TEST(MoverMove, AFileNamedLikeTheQuarantineFolderMakesEveryMoveFail) {
  TempDir root;
  write_file(root / ".vessik_dups_tbd", "not a folder");
  write_file(root / "a.txt", "a");
  Mover mover(root.path());
  EXPECT_EQ(mover.dups_dir, root / ".vessik_dups_tbd");
  try {
    mover.move_to_dups(FileInfo(root / "a.txt", "a.txt", 1, 0));
    ADD_FAILURE() << "expected the folder creation to fail";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EEXIST);
    EXPECT_EQ(std::string(e.what()), os_error(EEXIST, root / ".vessik_dups_tbd").what());
  }
  EXPECT_THROW(mover.move_zero_byte(root / "a.txt", "a.txt"), OsError);
  EXPECT_EQ(read_file(root / "a.txt"), "a");
  EXPECT_EQ(read_file(root / ".vessik_dups_tbd"), "not a folder");
}

TEST(MoverMove, AwkwardNamesMoveIntactAndLogOneEscapedLineEach) {
  TOVRIN_SKIP_UNLESS_POSIX("Windows refuses controls and invalid bytes in names");
  const std::string long_name = std::string(251, 'n') + ".txt";  // 255 bytes
  struct Row {
    std::string name, logged;
  } rows[] = {
      {"two\nlines.txt", "two\\nlines.txt"},
      {"tab\there.txt", "tab\\there.txt"},
      {"bad\xff\xfe.txt", "bad\\xff\\xfe.txt"},
      {long_name, long_name},
  };
  TempDir root;
  Mover mover(root.path());
  std::vector<std::string> expected_log;
  for (const Row& r : rows) {
    write_file(root / "d" / r.name, r.name);
    fs::path dst = mover.move_to_dups(FileInfo(root / "d" / r.name, "d/" + r.name, 1, 0));
    EXPECT_EQ(dst, root / ".vessik_dups_tbd/d" / r.name);
    EXPECT_EQ(read_file(dst), r.name);
    expected_log.push_back(shown(root / "d") + "/" + r.logged + "\t->\t" + shown(root / ".vessik_dups_tbd/d") + "/" +
                           r.logged);
  }
  EXPECT_EQ(log_lines(mover), expected_log);
}

TEST(MoverLinks, ALinkIsMovedAsTheLinkItself) {
  TOVRIN_SKIP_UNLESS_POSIX("a symbolic link needs a privilege on Windows");
  TempDir root;
  write_file(root / "target.txt", "target");
  fs::create_symlink("target.txt", root / "link.txt");
  fs::create_symlink("missing.txt", root / "dangling.txt");
  Mover mover(root.path());

  fs::path moved = mover.move_to_dups(FileInfo(root / "link.txt", "link.txt", 6, 0));
  EXPECT_TRUE(fs::is_symlink(moved));
  EXPECT_EQ(fs::read_symlink(moved), "target.txt");
  EXPECT_EQ(read_file(root / "target.txt"), "target");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link.txt")));

  fs::path dangling = mover.move_unreadable(root / "dangling.txt", "dangling.txt");
  EXPECT_EQ(dangling, root / ".vessik_dups_tbd/unreadable/dangling.txt");
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(fs::read_symlink(dangling), "missing.txt");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dangling.txt")));
}

TEST(MoverRace, ANameTakenJustBeforeTheFinalStepIsNeverReplaced) {
  TempDir root;
  write_file(root / "a/report.pdf", "mine");
  TestMover mover(root.path());
  int calls = 0;
  mover.before_rename = [&](const fs::path&, const fs::path& dst) {
    if (calls++ == 0) write_file(dst, "intruder");
  };
  fs::path dst = mover.move_to_dups(FileInfo(root / "a/report.pdf", "a/report.pdf", 4, 0));
  EXPECT_EQ(dst, root / ".vessik_dups_tbd/a/report_1.pdf");
  EXPECT_EQ(read_file(root / ".vessik_dups_tbd/a/report.pdf"), "intruder");
  EXPECT_EQ(read_file(dst), "mine");
  // One line per attempt.
  EXPECT_EQ(log_lines(mover),
            (std::vector<std::string>{log_line(root / "a/report.pdf", root / ".vessik_dups_tbd/a/report.pdf"),
                                      log_line(root / "a/report.pdf", dst)}));
}

TEST(MoverCrossDevice, CopyLeavesOneCompleteCopyWithItsAttributes) {
  if (!testsupport::POSIX) GTEST_SKIP() << NO_COPIES_ON_WINDOWS;
  TempDir root;
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  write_file(root / "big.bin", content);
  fs::permissions(root / "big.bin", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_exec);
  testsupport::set_mtime_ns(root / "big.bin", std::int64_t{1234567890} * 1000000000 + 500000000);
  fs::create_symlink("big.bin", root / "link");

  TestMover mover(root.path());
  mover.instead_of_rename = [](const fs::path& src, const fs::path&) { throw os_error(EXDEV, src); };
  fs::path dst = mover.move_to_dups(FileInfo(root / "big.bin", "big.bin", 300000, 0));
  fs::path link_dst = mover.move_to_dups(FileInfo(root / "link", "link", 300000, 0));

  EXPECT_FALSE(fs::exists(root / "big.bin"));
  EXPECT_EQ(read_file(dst), content);
  EXPECT_EQ(fs::status(dst).permissions(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_exec);
  EXPECT_EQ(testsupport::mtime_ns(dst), std::int64_t{1234567890} * 1000000000 + 500000000);
  EXPECT_TRUE(fs::is_symlink(link_dst));
  EXPECT_EQ(fs::read_symlink(link_dst), "big.bin");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  EXPECT_EQ(names_in(mover.dups_dir), (std::vector<std::string>{"big.bin", "link", "move_log.txt"}));
}

TEST(MoverCrossDevice, ANameTakenDuringTheCopyIsNeverReplaced) {
  if (!testsupport::POSIX) GTEST_SKIP() << NO_COPIES_ON_WINDOWS;
  TempDir root;
  write_file(root / "a.txt", "mine");
  TestMover mover(root.path());
  int calls = 0;
  mover.instead_of_rename = [&](const fs::path& src, const fs::path& dst) {
    if (calls++ == 0) write_file(dst, "intruder");
    throw os_error(EXDEV, src);
  };
  fs::path dst = mover.move_to_dups(FileInfo(root / "a.txt", "a.txt", 4, 0));
  EXPECT_EQ(dst, root / ".vessik_dups_tbd/a_1.txt");
  EXPECT_EQ(read_file(root / ".vessik_dups_tbd/a.txt"), "intruder");
  EXPECT_EQ(read_file(dst), "mine");
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_EQ(names_in(mover.dups_dir), (std::vector<std::string>{"a.txt", "a_1.txt", "move_log.txt"}));
}

TEST(MoverCrossDevice, AFailureAfterTheCopyLeavesTheSourceAndNoCopy) {
  if (!testsupport::POSIX) GTEST_SKIP() << NO_COPIES_ON_WINDOWS;
  if (!testsupport::is_superuser()) GTEST_SKIP() << "needs root to make a folder that nobody may change";
  TempDir root;
  // The source's folder is root's and closed to others, so "nobody" can
  // read the file but not remove it: the copy succeeds, the last step fails.
  write_file(root / "locked/a.txt", "mine");
  fs::permissions(root.path(), fs::perms::all);
  fs::permissions(root / "locked", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(root / ".vessik_dups_tbd");
  fs::permissions(root / ".vessik_dups_tbd", fs::perms::all);

  int rc = run_as_nobody([&] {
    TestMover mover(root.path());
    mover.instead_of_rename = [](const fs::path& src, const fs::path&) { throw os_error(EXDEV, src); };
    try {
      mover.move_to_dups(FileInfo(root / "locked/a.txt", "locked/a.txt", 4, 0));
    } catch (const OsError& e) {
      return e.code() == EACCES ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(root / "locked/a.txt"), "mine");
  EXPECT_EQ(names_in(root / ".vessik_dups_tbd/locked"), std::vector<std::string>{});
}

// Which moves would take a kept file's content away: only a move of the very
// entry the kept path ends at, or of a link its chain runs through.
TEST(MoveWouldTakeKept, TellsTheKeptEntryFromOtherNamesOfTheSameFile) {
  TOVRIN_SKIP_UNLESS_POSIX("a symbolic link needs a privilege on Windows");
  TempDir t;
  write_file(t / "real/photo.jpg", "pixels");
  write_file(t / "other.jpg", "pixels");
  fs::create_symlink("real/photo.jpg", t / "link.jpg");        // a link beside its target
  fs::create_symlink("link.jpg", t / "link_to_link.jpg");      // a chain through that link
  fs::create_hard_link(t / "real/photo.jpg", t / "hard.jpg");  // a second name
  fs::create_directory_symlink("real", t / "linked_folder");   // the same entry by another path
  fs::create_symlink("hard.jpg", t / "link_to_hard.jpg");

  struct Case {
    const char* kept;
    const char* moved;
    bool takes;
  };
  const Case cases[] = {
      {"link.jpg", "real/photo.jpg", true},
      {"link_to_link.jpg", "real/photo.jpg", true},
      {"link_to_link.jpg", "link.jpg", true},
      {"linked_folder/photo.jpg", "real/photo.jpg", true},
      {"real/photo.jpg", "link.jpg", false},  // moving a link leaves its target
      {"real/photo.jpg", "hard.jpg", false},  // hard links stay movable
      {"hard.jpg", "real/photo.jpg", false},
      {"link_to_hard.jpg", "real/photo.jpg", false},  // the chain ends at the other name
      {"other.jpg", "real/photo.jpg", false},
      {"gone.jpg", "real/photo.jpg", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(move_would_take_kept(t / c.moved, t / c.kept), c.takes) << "keep " << c.kept << ", move " << c.moved;
}

// ---- Links in folders: the source's, the quarantine's ----

TEST(MoverLinks, ASourceWhoseFolderBecameALinkIsNotMoved) {
  TOVRIN_SKIP_UNLESS_POSIX("a symbolic link needs a privilege on Windows");
  struct Case {
    const char* what;
    const char* swapped;  // the folder of the tree replaced by a link to the outside
    const char* rel;
  } cases[] = {
      {"top folder", "photos", "photos/a.jpg"},
      {"deeper folder", "photos/2024", "photos/2024/a.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path root = t / "root";
    write_file(root / c.rel, "ours");
    write_file(t / "outside/a.jpg", "not ours");
    write_file(t / "outside/2024/a.jpg", "not ours either");
    fs::rename(root / c.swapped, t / "moved_away");
    fs::create_directory_symlink(t / "outside", root / c.swapped);
    Mover mover(root);
    try {
      mover.move_to_dups(FileInfo(root / c.rel, c.rel, 4, 0));
      ADD_FAILURE() << "moved through a link";
    } catch (const OsError& e) {
      EXPECT_TRUE(e.code() == ELOOP || e.code() == ENOTDIR) << e.code();
      EXPECT_NE(std::string(e.what()).find("a folder on its path is no longer a folder of the tree"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(read_file(t / "outside/a.jpg"), "not ours");
    EXPECT_EQ(read_file(t / "outside/2024/a.jpg"), "not ours either");
    EXPECT_FALSE(fs::exists(root / ".vessik_dups_tbd" / c.rel));
  }
}

// The folder is swapped at the last moment: the move still takes the file
// from the folder that was reached, never the outside one.
TEST(MoverLinks, AFolderSwappedJustBeforeTheFinalStepIsNotFollowed) {
  TOVRIN_SKIP_UNLESS_POSIX("a symbolic link needs a privilege on Windows");
  TempDir t;
  const fs::path root = t / "root";
  write_file(root / "photos/a.jpg", "ours");
  write_file(t / "outside/a.jpg", "not ours");
  TestMover mover(root);
  mover.before_rename = [&](const fs::path&, const fs::path&) {
    fs::rename(root / "photos", root / "photos.old");
    fs::create_directory_symlink(t / "outside", root / "photos");
  };
  const fs::path dst = mover.move_to_dups(FileInfo(root / "photos/a.jpg", "photos/a.jpg", 4, 0));
  EXPECT_EQ(read_file(dst), "ours");
  EXPECT_EQ(read_file(t / "outside/a.jpg"), "not ours");
  EXPECT_FALSE(fs::exists(root / "photos.old/a.jpg"));
}

TEST(MoverLinks, ALinkAtTheQuarantineFolderIsNeverFollowed) {
  TOVRIN_SKIP_UNLESS_POSIX("a symbolic link needs a privilege on Windows");
  TempDir t;
  const fs::path root = t / "root";
  write_file(root / "a.txt", "ours");
  fs::create_directories(t / "outside");
  fs::create_directory_symlink(t / "outside", root / ".vessik_dups_tbd");
  Mover mover(root);
  EXPECT_THROW(mover.move_to_dups(FileInfo(root / "a.txt", "a.txt", 4, 0)), OsError);
  EXPECT_THROW(mover.move_zero_byte(root / "a.txt", "a.txt"), OsError);
  EXPECT_EQ(read_file(root / "a.txt"), "ours");
  EXPECT_TRUE(fs::is_empty(t / "outside"));  // neither the file nor a log line
}

// ---- Entries in the quarantine where a folder is needed ----

TEST(MoverBlocked, WhateverStandsWhereAFolderIsNeededIsSteppedAround) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dups, const fs::path& outside)> block;
    const char* rel;
    bool zero_byte;
    const char* lands;        // inside the quarantine folder
    bool posix_only = false;  // a symbolic link, which takes a privilege on Windows
  } cases[] = {
      {"a file named like the problem folder",
       [](const fs::path& dups, const fs::path&) { write_file(dups / "zero_byte", "a quarantined file"); },
       "x/empty.txt", true, "zero_byte_1/x/empty.txt"},
      {"a file quarantined earlier, now a folder of the tree",
       [](const fs::path& dups, const fs::path&) { write_file(dups / "notes", "the old notes file"); }, "notes/a.txt",
       false, "notes_1/a.txt"},
      {"a link to the outside in the quarantine",
       [](const fs::path& dups, const fs::path& outside) {
         fs::create_directories(dups);
         fs::create_directory_symlink(outside, dups / "photos");
       },
       "photos/a.jpg", false, "photos_1/a.jpg", true},
      {"a link at the problem folder",
       [](const fs::path& dups, const fs::path& outside) {
         fs::create_directories(dups);
         fs::create_directory_symlink(outside, dups / "zero_byte");
       },
       "e.txt", true, "zero_byte_1/e.txt", true},
      {"the collision name taken by a file too",
       [](const fs::path& dups, const fs::path&) {
         write_file(dups / "notes", "old");
         write_file(dups / "notes_1", "older");
       },
       "notes/a.txt", false, "notes_2/a.txt"},
  };
  for (const Case& c : cases) {
    if (c.posix_only && !testsupport::POSIX) continue;
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path root = t / "root";
    const fs::path dups = root / ".vessik_dups_tbd";
    fs::create_directories(t / "outside");
    c.block(dups, t / "outside");
    write_file(root / c.rel, c.zero_byte ? "" : "content");
    Mover mover(root);
    const fs::path dst = c.zero_byte ? mover.move_zero_byte(root / c.rel, c.rel)
                                     : mover.move_to_dups(FileInfo(root / c.rel, c.rel, 7, 0));
    EXPECT_EQ(dst, dups / c.lands);
    EXPECT_EQ(read_file(dups / c.lands), c.zero_byte ? "" : "content");
    EXPECT_FALSE(fs::exists(root / c.rel));
    EXPECT_TRUE(fs::is_empty(t / "outside"));
  }
}

TEST(MoverBlocked, CollisionNamesOfFullLengthNamesAreShortenedKeepingTheSuffix) {
  std::string accented;  // 125 two-byte letters and "x.txt": 255 bytes
  for (int i = 0; i < 125; ++i) accented += "\xc3\xa9";
  accented += "x.txt";
  const std::string plain = std::string(251, 'n') + ".txt";
  for (const std::string& name : {plain, accented}) {
    ASSERT_EQ(name.size(), 255u);
    TempDir t;
    const fs::path root = t / "root";
    Mover mover(root);
    std::vector<fs::path> landed;
    for (int run = 0; run < 3; ++run) {
      write_file(root / "d" / platform::path_from_text(name), fmt::format("copy {}", run));
      landed.push_back(mover.move_to_dups(FileInfo(root / "d" / platform::path_from_text(name), "d/" + name, 6, 0)));
    }
    for (int run = 0; run < 3; ++run) {
      const std::string got = platform::path_text(landed[static_cast<size_t>(run)].filename());
      EXPECT_LE(got.size(), 255u);
      EXPECT_EQ(got.substr(got.size() - 4), ".txt");
      EXPECT_TRUE(text::is_valid_utf8(got)) << got;
      if (run > 0) {
        EXPECT_EQ(got.substr(got.size() - 6), fmt::format("_{}.txt", run));
      }
      EXPECT_EQ(read_file(landed[static_cast<size_t>(run)]), fmt::format("copy {}", run));
    }
    // A repeated move finds the shortened names too.
    EXPECT_EQ(mover.move_to_dups(FileInfo(root / "d" / platform::path_from_text(name), "d/" + name, 6, 0)), landed[0]);
  }
}

TEST(MoverBlocked, ProblemFilesBeyondThePathLimitAreMoved) {
  TempDir t;
  const fs::path root = t / "root";
  fs::create_directories(root);
  std::vector<std::string> folders;
  std::string rel;
  // Beyond the limit; under wine also within Linux's, which its paths meet.
  const int depth = testsupport::POSIX ? 22 : 3;
  for (int i = 0; i < depth; ++i) {
    folders.push_back(fmt::format("{:03}", i) + std::string(197, 'd'));
    rel += folders.back() + "/";
  }
  testsupport::make_deep_file(root, folders, "empty.txt");
  rel += "empty.txt";
  ASSERT_GT((root / rel).native().size(), testsupport::SYSTEM_PATH_LIMIT);

  Mover mover(root);
  EXPECT_EQ(mover.move_zero_byte(root / rel, rel), root / ".vessik_dups_tbd/zero_byte" / rel);
  // Checked by a walk of its own, one folder at a time.
  EXPECT_TRUE(testsupport::exists_deep(root / ".vessik_dups_tbd/zero_byte", rel));
  EXPECT_FALSE(testsupport::exists_deep(root, rel));
}

// ---- The move log ----

// No file moves without its line in the log: a log that cannot be written
// (or only through a name that may lead outside the root) stops the moving,
// never hangs, and writes nothing outside.
TEST(MoverLog, ALogThatCannotBeWrittenSafelyStopsTheMovesAndNeverLeadsOut) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& log, const fs::path& outside)> plant;
    bool posix_only = false;  // pipes and symbolic links
  } cases[] = {
      {"a pipe", [](const fs::path& log, const fs::path&) { testsupport::make_fifo(log); }, true},
      {"a link to an outside file",
       [](const fs::path& log, const fs::path& outside) {
         write_file(outside / "victim.txt", "untouched");
         fs::create_symlink(outside / "victim.txt", log);
       },
       true},
      {"a dangling link",
       [](const fs::path& log, const fs::path& outside) { fs::create_symlink(outside / "created.txt", log); }, true},
      {"a folder", [](const fs::path& log, const fs::path&) { fs::create_directories(log); }},
      {"a second name of an outside file (a hard link)",
       [](const fs::path& log, const fs::path& outside) {
         write_file(outside / "victim.txt", "untouched");
         fs::create_hard_link(outside / "victim.txt", log);
       }},
  };
  for (const Case& c : cases) {
    if (c.posix_only && !testsupport::POSIX) continue;
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path root = t / "root";
    fs::create_directories(root / ".vessik_dups_tbd");
    fs::create_directories(t / "outside");
    c.plant(root / ".vessik_dups_tbd/move_log.txt", t / "outside");
    write_file(root / "a.txt", "a");
    write_file(root / "b.txt", "b");
    // In a child, so that a blocking open fails the test instead of hanging it.
    const int rc = testsupport::run_in_child(
        [&] {
          Mover mover(root);
          for (const char* name : {"a.txt", "b.txt"}) {
            try {
              mover.move_to_dups(FileInfo(root / name, name, 1, 0));
              ADD_FAILURE() << name << " moved without its log line";
            } catch (const MoveLogFailure& e) {
              EXPECT_NE(std::string(e.what()).find("The move log " + shown(root / ".vessik_dups_tbd/move_log.txt") +
                                                   " cannot be written"),
                        std::string::npos)
                  << e.what();
            }
          }
          return testing::Test::HasFailure() ? 1 : 0;
        },
        10);
    ASSERT_EQ(rc, 0) << "92: the move hung or crashed";
    EXPECT_EQ(read_file(root / "a.txt"), "a");
    EXPECT_EQ(read_file(root / "b.txt"), "b");
    EXPECT_FALSE(fs::exists(root / ".vessik_dups_tbd/a.txt"));
    EXPECT_EQ(names_in(t / "outside").size(), fs::exists(t / "outside/victim.txt") ? 1u : 0u);
    if (fs::exists(t / "outside/victim.txt")) {
      EXPECT_EQ(read_file(t / "outside/victim.txt"), "untouched");
    }
  }
}

// A full disk: the line that does not fit is cut back to the last whole
// line, its file stays, and so does every later one; a line an earlier
// crash cut short gets a line end before the next record.
TEST(MoverLog, AFullDiskLeavesOnlyWholeLinesAndMovesNothingUnrecorded) {
  TOVRIN_SKIP_UNLESS_POSIX("a file size limit stages the full disk");
  TempDir root;
  write_file(root / "a.txt", "a");
  write_file(root / "b.txt", "b");
  write_file(root / "c.txt", "c");
  {
    Mover mover(root.path());
    mover.move_to_dups(FileInfo(root / "a.txt", "a.txt", 1, 0));
  }
  const fs::path log = root / ".vessik_dups_tbd/move_log.txt";
  const std::string before = read_file(log);
  const int rc = testsupport::run_in_child([&] {
    if (!testsupport::limit_file_size(before.size() + 10)) return 2;
    Mover mover(root.path());
    for (const char* name : {"b.txt", "c.txt"})
      EXPECT_THROW(mover.move_to_dups(FileInfo(root / name, name, 1, 0)), MoveLogFailure);
    return testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(log), before);
  EXPECT_EQ(read_file(root / "b.txt"), "b");
  EXPECT_EQ(read_file(root / "c.txt"), "c");

  write_file(log, before + "/cut/short/by a cra");
  Mover mover(root.path());
  const fs::path dst = mover.move_to_dups(FileInfo(root / "b.txt", "b.txt", 1, 0));
  EXPECT_EQ(read_file(log), before + "/cut/short/by a cra\n" + log_line(root / "b.txt", dst) + "\n");
}

// The log's own name is never a moved file's: a user's top-level
// move_log.txt moved into an empty quarantine takes a numbered name, and
// the log records it once.
TEST(MoverLog, TheLogsNameIsReservedAtTheTopOfTheQuarantine) {
  TempDir root;
  write_file(root / "move_log.txt", "the user's own notes");
  write_file(root / "d/move_log.txt", "deeper notes");
  Mover mover(root.path());
  const fs::path dst = mover.move_to_dups(FileInfo(root / "move_log.txt", "move_log.txt", 20, 0));
  EXPECT_EQ(dst, root / ".vessik_dups_tbd/move_log_1.txt");
  EXPECT_EQ(read_file(dst), "the user's own notes");
  const fs::path deeper = mover.move_to_dups(FileInfo(root / "d/move_log.txt", "d/move_log.txt", 12, 0));
  EXPECT_EQ(deeper, root / ".vessik_dups_tbd/d/move_log.txt");
  EXPECT_EQ(log_lines(mover), (std::vector<std::string>{log_line(root / "move_log.txt", dst),
                                                        log_line(root / "d/move_log.txt", deeper)}));
}

// ---- Across file systems: the source goes only when the copy is surely whole ----

// Whatever happens to the source while it is being copied, it stays where
// it is with everything written to it, and no copy is left behind.
TEST(MoverCrossDevice, ASourceChangedOrInUseDuringTheCopyIsKept) {
  if (!testsupport::POSIX) GTEST_SKIP() << NO_COPIES_ON_WINDOWS;
  struct Case {
    const char* what;
    std::function<void(const fs::path& src)> meddle;
    std::string expected;  // the source's content afterwards
  } cases[] = {
      {"appended to", [](const fs::path& src) { std::ofstream(src, std::ios::app) << " and more"; },
       "records and more"},
      {"rewritten, same size, time set back",
       [](const fs::path& src) {
         const std::int64_t mtime = testsupport::mtime_ns(src);
         write_file(src, "RECORDS");
         testsupport::set_mtime_ns(src, mtime);
       },
       "RECORDS"},
      {"replaced by another file",
       [](const fs::path& src) {
         fs::path next = src;
         next += ".new";
         write_file(next, "new file");
         fs::rename(next, src);
       },
       "new file"},
      {"truncated", [](const fs::path& src) { fs::resize_file(src, 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path root = t / "root";
    write_file(root / "logs/app.log", "records");
    TestMover mover(root);
    always_copy(mover);
    mover.after_copy = c.meddle;
    EXPECT_THROW(mover.move_to_dups(FileInfo(root / "logs/app.log", "logs/app.log", 7, 0)), OsError);
    EXPECT_EQ(read_file(root / "logs/app.log"), c.expected);
    EXPECT_EQ(names_in(root / ".vessik_dups_tbd"), (std::vector<std::string>{"logs", "move_log.txt"}));
    EXPECT_TRUE(fs::is_empty(root / ".vessik_dups_tbd/logs"));
  }
}

// The copy is in place and the source's name is about to go when another
// program renames the source away and puts something of its own at the
// name: what it put there is never removed (nor is the source), and the
// copy goes again.
TEST(MoverCrossDevice, WhatAnotherProgramPutAtTheSourcesNameLastMomentStays) {
  if (!testsupport::POSIX) GTEST_SKIP() << NO_COPIES_ON_WINDOWS;
  struct Source {
    const char* what;
    std::function<void(const fs::path&)> make;
  } sources[] = {
      {"a file", [](const fs::path& p) { write_file(p, "records"); }},
      {"a link", [](const fs::path& p) { fs::create_symlink("elsewhere/target", p); }},
      {"a pipe", [](const fs::path& p) { testsupport::make_fifo(p); }},
  };
  for (const Source& source : sources) {
    for (const Newcomer& swap : newcomers()) {
      SCOPED_TRACE(std::string(source.what) + " swapped for " + swap.what);
      TempDir t;
      const fs::path root = t / "root";
      fs::create_directories(root / "logs");
      const fs::path src = root / "logs/app.log", away = root / "logs/app.log.old";
      source.make(src);
      TestMover mover(root);
      always_copy(mover);
      mover.once_placed = [&](const fs::path& at) {
        fs::rename(at, away);
        swap.put(at);
      };
      EXPECT_THROW(mover.move_to_dups(FileInfo(src, "logs/app.log", 7, 0)), OsError);
      if (fs::exists(fs::symlink_status(src)))
        swap.expect(src);
      else
        ADD_FAILURE() << "the other program's entry was removed";
      EXPECT_TRUE(fs::exists(fs::symlink_status(away))) << "the source was removed";
      EXPECT_EQ(names_in(root / "logs"), (std::vector<std::string>{"app.log", "app.log.old"}));
      EXPECT_TRUE(fs::is_empty(root / ".vessik_dups_tbd/logs")) << "the copy stayed";
    }
  }
}

// A program that has the file open may write to it any moment: the move waits
// for another run rather than leave it writing into a removed file.
TEST(MoverCrossDevice, AFileOpenElsewhereIsNotMoved) {
  if (!testsupport::POSIX) GTEST_SKIP() << NO_COPIES_ON_WINDOWS;
  for (const bool empty : {true, false}) {
    TempDir t;
    const fs::path root = t / "root";
    write_file(root / "app.log", empty ? "" : "records");
    std::ofstream writer(root / "app.log", std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer.is_open());
    TestMover mover(root);
    always_copy(mover);
    try {
      if (empty)
        mover.move_zero_byte(root / "app.log", "app.log");
      else
        mover.move_to_dups(FileInfo(root / "app.log", "app.log", 7, 0));
      ADD_FAILURE() << "moved while open";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), EBUSY);
      EXPECT_NE(std::string(e.what()).find("still open in another program"), std::string::npos) << e.what();
    }
    writer << " later";
    writer.close();
    ASSERT_TRUE(writer.good());
    EXPECT_EQ(read_file(root / "app.log"), std::string(empty ? "" : "records") + " later");
    EXPECT_EQ(names_in(root / ".vessik_dups_tbd").size(), empty ? 2u : 1u);  // the log (and zero_byte/, empty)
    // Once closed, the next attempt goes through.
    EXPECT_NO_THROW(mover.move_to_dups(FileInfo(root / "app.log", "app.log", 7, 0)));
    EXPECT_FALSE(fs::exists(root / "app.log"));
  }
}

// A program that opens a problem file while it is being renamed must never
// end up holding the quarantined file: on Linux its open breaks the
// mover's lease and the file goes back to its place; on Windows the
// mover's handle refuses the open and the move goes on.
TEST(MoverBlocked, AnOpenDuringTheRenameNeverHoldsTheQuarantinedFile) {
  TempDir t;
  const fs::path root = t / "root";
  write_file(root / "db/journal", "");
  TestMover mover(root);
  bool tried = false;
  UniqueFd opened;
  mover.before_rename = [&](const fs::path& src, const fs::path&) {
    if (tried) return;
    tried = true;
    opened = UniqueFd(testsupport::open_fd(src, testsupport::OpenFor::reading_without_waiting));
  };
  const fs::path quarantined = root / ".vessik_dups_tbd/zero_byte/db/journal";
  if (testsupport::POSIX) {
    try {
      mover.move_zero_byte(root / "db/journal", "db/journal");
      ADD_FAILURE() << "moved although opened during the rename";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), EBUSY);
      EXPECT_NE(std::string(e.what()).find("opened by another program while being moved"), std::string::npos)
          << e.what();
    }
    EXPECT_TRUE(fs::exists(root / "db/journal"));
    EXPECT_FALSE(fs::exists(quarantined));
    // The attempt keeps its line: a restore finds the file in its place.
    EXPECT_EQ(log_lines(mover), std::vector<std::string>{log_line(root / "db/journal", quarantined)});
  } else {
    EXPECT_EQ(mover.move_zero_byte(root / "db/journal", "db/journal"), quarantined);
    EXPECT_FALSE(opened.ok()) << "opened in spite of the mover's handle";
    EXPECT_FALSE(fs::exists(root / "db/journal"));
  }
  EXPECT_TRUE(tried) << "the rename was never reached";
}

TEST(MoverCrossDevice, HolesExtendedAttributesAndOwnerAreKept) {
  if (!testsupport::POSIX) GTEST_SKIP() << NO_COPIES_ON_WINDOWS;
  TempDir t;
  const fs::path root = t / "root";
  fs::create_directories(root);
  const fs::path sparse = root / "disk.img";
  {
    std::ofstream out(sparse, std::ios::binary);
    out << "head";
    out.seekp(8 << 20);  // past the end: a hole up to here
    out << "tail";
    ASSERT_TRUE(out.good());
  }
  const bool xattrs = testsupport::set_xattr(sparse, "user.origin", "camera");
  const bool as_root = testsupport::is_superuser();
  if (as_root) testsupport::give_to_nobody(sparse);
  const fs::perms mode = fs::perms::set_gid | fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(sparse, mode);

  TestMover mover(root);
  always_copy(mover);
  const fs::path dst = mover.move_to_dups(FileInfo(sparse, "disk.img", (8 << 20) + 4, 0));
  EXPECT_EQ(fs::file_size(dst), (8u << 20) + 4);
  EXPECT_LT(testsupport::allocated_bytes(dst), 1u << 20) << "the hole was filled";
  const std::string content = read_file(dst);
  EXPECT_EQ(content.substr(0, 4), "head");
  EXPECT_EQ(content.substr(8 << 20), "tail");
  EXPECT_EQ(content.find_first_not_of('\0', 4), static_cast<size_t>(8 << 20));
  if (xattrs) {
    EXPECT_EQ(testsupport::get_xattr(dst, "user.origin"), std::optional<std::string>("camera"));
  }
  if (as_root) {
    EXPECT_EQ(testsupport::owner_of(dst), (std::pair<unsigned, unsigned>{65534, 65534}));
    EXPECT_EQ(fs::status(dst).permissions(), mode);
  }
}

// A copy that cannot keep the owner must not keep set-user/group-ID bits:
// the new owner would run the program with its own rights.
TEST(MoverCrossDevice, SetIdBitsGoWhenTheOwnerCannotBeKept) {
  if (!testsupport::POSIX) GTEST_SKIP() << NO_COPIES_ON_WINDOWS;
  if (!testsupport::is_superuser()) GTEST_SKIP() << "needs root to make a file of another user";
  TempDir t;
  const fs::path root = t / "root";
  write_file(root / "tool", "#!/bin/sh\n");
  fs::permissions(root / "tool", fs::perms::set_uid | fs::perms::set_gid | fs::perms::owner_all |
                                     fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);  // root's, set-user-ID
  fs::permissions(t.path(), fs::perms::all);
  fs::permissions(root, fs::perms::all);  // the mover, as nobody, may take the file out
  const int rc = run_as_nobody([&] {
    TestMover mover(root);
    always_copy(mover);
    mover.move_to_dups(FileInfo(root / "tool", "tool", 10, 0));
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(testsupport::owner_of(root / ".vessik_dups_tbd/tool").first, 65534u);
  EXPECT_EQ(fs::status(root / ".vessik_dups_tbd/tool").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

// A real second file system: a tmpfs mounted inside the tree.
TEST(MoverCrossDevice, FromAMountedFileSystemIntoTheQuarantine) {
  if (!testsupport::POSIX) GTEST_SKIP() << NO_COPIES_ON_WINDOWS;
  TempDir t;
  const fs::path root = t / "root";
  fs::create_directories(root / "mnt");
  const int rc = testsupport::run_in_mount_namespace([&] {
    if (!testsupport::mount_file_system("tmpfs", root / "mnt")) return testsupport::NO_MOUNT_NAMESPACE;
    write_file(root / "mnt/photos/a.jpg", "pixels");
    write_file(root / "mnt/photos/busy.log", "");
    fs::create_symlink("a.jpg", root / "mnt/photos/link.jpg");
    Mover mover(root);
    EXPECT_EQ(read_file(mover.move_to_dups(FileInfo(root / "mnt/photos/a.jpg", "mnt/photos/a.jpg", 6, 0))), "pixels");
    EXPECT_EQ(fs::read_symlink(mover.move_to_dups(FileInfo(root / "mnt/photos/link.jpg", "mnt/photos/link.jpg", 5, 0))),
              "a.jpg");
    EXPECT_FALSE(fs::exists(root / "mnt/photos/a.jpg"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "mnt/photos/link.jpg")));
    std::ofstream writer(root / "mnt/photos/busy.log", std::ios::binary | std::ios::app);
    EXPECT_THROW(mover.move_zero_byte(root / "mnt/photos/busy.log", "mnt/photos/busy.log"), OsError);
    writer << "kept";
    writer.close();
    EXPECT_EQ(read_file(root / "mnt/photos/busy.log"), "kept");
    for (const auto& e : fs::recursive_directory_iterator(root / ".vessik_dups_tbd"))
      EXPECT_NE(platform::path_text(e.path().filename()).rfind(".tovrin-part-", 0), 0u) << e.path();
    return testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == testsupport::NO_MOUNT_NAMESPACE) GTEST_SKIP() << "no private mount namespace or tmpfs (needs root)";
  EXPECT_EQ(rc, 0);
}

// ---- Temporary copies of an interrupted run ----

TEST(MoverTemporaries, OnlyOurOwnOlderTemporariesAreRemoved) {
  if (!testsupport::POSIX) GTEST_SKIP() << NO_COPIES_ON_WINDOWS;
  TempDir t;
  const fs::path root = t / "root";
  const fs::path dups = root / ".vessik_dups_tbd";
  // Made by processes that are gone (numbers beyond any process number).
  const std::vector<std::string> ours = {".tovrin-part-1234567890-0", ".tovrin-part-99999999999-17"};
  // An earlier version's name proves nothing: it quarantined a user's file
  // of that name as it was.
  const std::vector<std::string> not_ours = {".tovrin-part-",   ".tovrin-part-12",         ".tovrin-part-1-2.txt",
                                             "tovrin-part-1-2", ".tovrin-part-a-1",        "photo.jpg",
                                             ".tovrin-tmp-1-2", ".tovrin-tmp-1234567890-0"};
  for (const auto& n : ours) write_file(dups / n, "half a copy");
  for (const auto& n : not_ours) write_file(dups / n, "a user's file");
  fs::create_directories(dups / ".tovrin-part-5-6");  // a folder is never ours
  write_file(dups / "sub/.tovrin-part-7-8", "moved here by the user");
  const std::string running = fmt::format(".tovrin-part-{}-3", this_process());  // a run still at work
  write_file(dups / running, "being copied");

  Mover mover(root);
  std::vector<std::string> expected = not_ours;
  expected.push_back(".tovrin-part-5-6");
  expected.push_back(running);
  expected.push_back("sub");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dups), expected);
  EXPECT_TRUE(fs::exists(dups / "sub/.tovrin-part-7-8"));
}

// A user's file that bears the name of one of our temporary copies never
// lands under that name in the quarantine's top level, where the next run
// removes what an interrupted run left: it gets a collision name, and
// survives every later run. Deeper down such names are nobody's concern.
TEST(MoverTemporaries, AUsersFileNamedLikeACopyIsNeverTakenForOne) {
  if (!testsupport::POSIX) GTEST_SKIP() << NO_COPIES_ON_WINDOWS;
  TempDir t;
  const fs::path root = t / "root";
  const std::string copy_like = ".tovrin-part-1234567890-5";
  write_file(root / copy_like, "the user's file");
  write_file(root / "sub" / copy_like, "another one");
  {
    Mover mover(root);
    for (const std::string& rel : {copy_like, "sub/" + copy_like})
      mover.move_to_dups(FileInfo(root / platform::path_from_text(rel), rel, 15, 1.0));
  }
  Mover next_run(root);
  const fs::path dups = root / ".vessik_dups_tbd";
  EXPECT_FALSE(fs::exists(dups / copy_like));
  EXPECT_EQ(read_file(dups / (copy_like + "_1")), "the user's file");
  EXPECT_EQ(read_file(dups / "sub" / copy_like), "another one");
}

// ---- Other paths to the kept file ----

// A single file mounted over another name: both names show one file with
// one link, so moving either takes the kept content away.
TEST(MoveWouldTakeKept, AFileBindMountIsTheKeptFileItself) {
  TOVRIN_SKIP_UNLESS_POSIX("bind mounts");
  TempDir t;
  write_file(t / "d/x.jpg", "only copy");
  write_file(t / "k.jpg", "");
  write_file(t / "twin.jpg", "only copy");
  write_file(t / "h/y.jpg", "two names");
  fs::create_hard_link(t / "h/y.jpg", t / "hard.jpg");
  const int rc = testsupport::run_in_mount_namespace([&] {
    if (!testsupport::bind_mount(t / "d/x.jpg", t / "k.jpg")) return testsupport::NO_MOUNT_NAMESPACE;
    EXPECT_TRUE(move_would_take_kept(t / "d/x.jpg", t / "k.jpg"));
    EXPECT_TRUE(move_would_take_kept(t / "k.jpg", t / "d/x.jpg"));
    EXPECT_FALSE(move_would_take_kept(t / "twin.jpg", t / "k.jpg"));
    return testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == testsupport::NO_MOUNT_NAMESPACE) GTEST_SKIP() << "no private mount namespace (needs root)";
  EXPECT_EQ(rc, 0);
  // Two names of one file with two links: either may go.
  EXPECT_FALSE(move_would_take_kept(t / "hard.jpg", t / "h/y.jpg"));
}

// Copies the quarantined a/photo.jpg back across file systems in a child
// that is killed as soon as the copy is made; the child's exit status.
int copy_back_killed_after_the_copy(const fs::path& root) {
  return testsupport::run_in_child([&] {
    TestMover mover(root);
    always_copy(mover);
    mover.after_copy = [](const fs::path&) { std::_Exit(42); };  // killed with the copy made
    mover.move_noreplace_beneath(".vessik_dups_tbd/a/photo.jpg", "a/photo.jpg");
    return 0;
  });
}

// A restore killed while copying a file back across file systems: its
// half-made copy in the tree is found through the record the copy left in
// the quarantine folder and removed by the next run; nothing else goes.
TEST(MoverTemporaries, ACopyBackCutShortByAKillIsSweptFromTheTree) {
  if (!testsupport::POSIX) GTEST_SKIP() << NO_COPIES_ON_WINDOWS;
  TempDir t;
  const fs::path root = t / "root";
  write_file(root / ".vessik_dups_tbd/a/photo.jpg", "pixels");
  write_file(root / "a/.tovrin-tmp-1-1", "a user's file of that name");
  ASSERT_EQ(copy_back_killed_after_the_copy(root), 42);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(root / "a"))
    left.push_back(platform::path_text(e.path().lexically_relative(root)));
  ASSERT_GT(left.size(), 1u) << "the kill left no copy to sweep";
  Mover next_run(root);
  EXPECT_EQ(names_in(root / "a"), std::vector<std::string>{".tovrin-tmp-1-1"});
  EXPECT_EQ(read_file(root / "a/.tovrin-tmp-1-1"), "a user's file of that name");
  EXPECT_EQ(read_file(root / ".vessik_dups_tbd/a/photo.jpg"), "pixels");
  EXPECT_EQ(names_in(root / ".vessik_dups_tbd"), std::vector<std::string>{"a"});
}

// A copy's folder that cannot go yet (here: a file someone put in it, which
// is not ours to remove) keeps its record, so that a later run, once the
// folder can go, still knows it for ours and takes it away.
TEST(MoverTemporaries, ACopysFolderThatMustStayKeepsItsRecordForALaterRun) {
  if (!testsupport::POSIX) GTEST_SKIP() << NO_COPIES_ON_WINDOWS;
  TempDir t;
  const fs::path root = t / "root";
  write_file(root / ".vessik_dups_tbd/a/photo.jpg", "pixels");
  ASSERT_EQ(copy_back_killed_after_the_copy(root), 42);
  const std::vector<std::string> made = names_in(root / "a");
  ASSERT_EQ(made.size(), 1u) << "the kill left no copy's folder";
  const fs::path folder = root / "a" / made[0];
  write_file(folder / "notes.txt", "someone else's");
  { Mover next_run(root); }
  EXPECT_EQ(read_file(folder / "notes.txt"), "someone else's");
  EXPECT_EQ(names_in(root / ".vessik_dups_tbd").size(), 2u) << "the folder's record went while the folder stays";

  fs::remove(folder / "notes.txt");
  { Mover later_run(root); }
  EXPECT_EQ(names_in(root / "a"), std::vector<std::string>{});
  EXPECT_EQ(names_in(root / ".vessik_dups_tbd"), std::vector<std::string>{"a"});
  EXPECT_EQ(read_file(root / ".vessik_dups_tbd/a/photo.jpg"), "pixels");
}

// A restore killed while copying back, after which another program moved
// the folder the copy was made in (and perhaps put something at its old
// name): the copy's record leads nowhere, but the next run's scan comes
// upon the copy's folder, never offers what is in it, and removes it with
// its record. Folders and files of the user's with similar names are
// scanned and stay; a folder of our exact name that no record names
// stays unscanned; of two folders of one recorded name, neither is ours
// for sure, so both stay with the record.
TEST(MoverTemporaries, ACopysFolderMovedAwayFromItsRecordIsNeitherScannedNorLeft) {
  if (!testsupport::POSIX) GTEST_SKIP() << NO_COPIES_ON_WINDOWS;
  struct Case {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& outside, const std::string& copy_folder)> after_kill;
    bool copy_removed = true;
  };
  const Case cases[] = {
      {"its folder renamed",
       [](const fs::path& root, const fs::path&, const std::string&) { fs::rename(root / "a", root / "moved"); }},
      {"renamed, a link in its place",
       [](const fs::path& root, const fs::path& outside, const std::string&) {
         fs::rename(root / "a", root / "moved");
         fs::create_directory_symlink(outside, root / "a");
       }},
      {"renamed, a new folder in its place",
       [](const fs::path& root, const fs::path&, const std::string&) {
         fs::rename(root / "a", root / "moved");
         fs::create_directory(root / "a");
       }},
      {"renamed, and copied by the user",
       [](const fs::path& root, const fs::path&, const std::string& copy_folder) {
         fs::rename(root / "a", root / "moved");
         fs::create_directories(root / "copied");
         fs::copy(root / "moved" / copy_folder, root / "copied" / copy_folder);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path root = t / "root", outside = t / "outside";
    fs::create_directories(outside);
    write_file(t / "ignore", "");
    write_file(root / ".vessik_dups_tbd/a/photo.jpg", "pixels");
    write_file(root / "kept/photo.jpg", "pixels");
    ASSERT_EQ(copy_back_killed_after_the_copy(root), 42);
    const std::vector<std::string> made = names_in(root / "a");
    ASSERT_EQ(made.size(), 1u) << "the kill left no copy's folder";
    ASSERT_EQ(names_in(root / "a" / made[0]).size(), 1u) << "the kill left no copy in its folder";
    const std::vector<std::string> user_names = {".tovrin-part-12", ".tovrin-part-1-2x", ".tovrin-part--3",
                                                 "tovrin-part-1-2", ".tovrin-tmp-1-2"};
    for (const std::string& n : user_names) {
      write_file(root / "a" / n / "in_folder.txt", "the user's");
      write_file(root / "a" / (n + ".jpg"), "the user's too");
    }
    write_file(root / "b/.tovrin-part-999999999-1/unrecorded.txt", "named like ours, not recorded");
    c.after_kill(root, outside, made[0]);

    Mover next_run(root);
    const ScanResult r = scan_tree(root, next_run, {}, t / "ignore");

    std::set<std::string> scanned, expected = {"kept/photo.jpg"};
    for (const FileInfo& f : r.files) scanned.insert(f.rel_path);
    for (const std::string& n : user_names) {
      expected.insert("moved/" + n + "/in_folder.txt");
      expected.insert("moved/" + n + ".jpg");
    }
    EXPECT_EQ(scanned, expected);
    std::vector<std::string> left_in_moved = names_in(root / "moved");
    EXPECT_EQ(std::count(left_in_moved.begin(), left_in_moved.end(), made[0]), c.copy_removed ? 0 : 1);
    EXPECT_EQ(left_in_moved.size(), 2 * user_names.size() + (c.copy_removed ? 0 : 1));
    EXPECT_EQ(read_file(root / "b/.tovrin-part-999999999-1/unrecorded.txt"), "named like ours, not recorded");
    EXPECT_EQ(names_in(root / ".vessik_dups_tbd").size(), c.copy_removed ? 1u : 2u) << "the record, by the folder";
    EXPECT_EQ(read_file(root / ".vessik_dups_tbd/a/photo.jpg"), "pixels");
    EXPECT_EQ(names_in(outside), std::vector<std::string>{});
  }
}

// ---- The root-relative move for other callers ----

TEST(MoverBeneath, MovesCreatingFoldersNeverReplacingNeverThroughLinks) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& outside)> setup;
    const char* src;
    const char* dst;
    int error;                // 0: moved
    bool posix_only = false;  // symbolic links, which take a privilege on Windows
  } cases[] = {
      {"into new folders", [](const fs::path&, const fs::path&) {}, ".vessik_dups_tbd/a/f.txt", "a/b/f.txt", 0},
      {"onto a taken name",
       [](const fs::path& root, const fs::path&) { write_file(root / "a/b/f.txt", "someone else's"); },
       ".vessik_dups_tbd/a/f.txt", "a/b/f.txt", EEXIST},
      {"onto a dangling link",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root / "a/b");
         fs::create_symlink(outside / "new.txt", root / "a/b/f.txt");
       },
       ".vessik_dups_tbd/a/f.txt", "a/b/f.txt", EEXIST, true},
      {"through a link in the destination's folders",
       [](const fs::path& root, const fs::path& outside) { fs::create_directory_symlink(outside, root / "a"); },
       ".vessik_dups_tbd/a/f.txt", "a/b/f.txt", ELOOP, true},
      {"through a link in the source's folders",
       [](const fs::path& root, const fs::path& outside) {
         write_file(outside / "a/f.txt", "not ours");
         fs::rename(root / ".vessik_dups_tbd/a", root / "elsewhere");
         fs::create_directory_symlink(outside / "a", root / ".vessik_dups_tbd/a");
       },
       ".vessik_dups_tbd/a/f.txt", "a/b/f.txt", ELOOP, true},
      {"a missing source", [](const fs::path&, const fs::path&) {}, ".vessik_dups_tbd/a/none.txt", "a/none.txt",
       ENOENT},
      {"climbing out", [](const fs::path&, const fs::path&) {}, ".vessik_dups_tbd/a/f.txt", "../f.txt", EINVAL},
  };
  for (const bool across : {false, true}) {
    for (const Case& c : cases) {
      if (c.posix_only && !testsupport::POSIX) continue;
      if (across && !testsupport::POSIX) continue;  // no copies across volumes on Windows
      SCOPED_TRACE(std::string(c.what) + (across ? ", across file systems" : ""));
      TempDir t;
      const fs::path root = t / "root";
      const fs::path outside = t / "outside";
      fs::create_directories(outside);
      write_file(root / ".vessik_dups_tbd/a/f.txt", "restored");
      c.setup(root, outside);
      const auto outside_before = names_in(outside);
      TestMover mover(root);
      if (across) always_copy(mover);
      int error = 0;
      try {
        mover.move_noreplace_beneath(c.src, c.dst);
      } catch (const OsError& e) {
        error = e.code();
      }
      if (c.error == ELOOP)
        EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
      else
        EXPECT_EQ(error, c.error);
      EXPECT_EQ(names_in(outside), outside_before);
      if (c.error == 0) {
        EXPECT_EQ(read_file(root / c.dst), "restored");
        EXPECT_FALSE(fs::exists(root / c.src));
      } else {
        const bool swapped = fs::is_symlink(root / ".vessik_dups_tbd/a");
        if (c.error != ENOENT) {
          EXPECT_EQ(read_file(swapped ? root / "elsewhere/f.txt" : root / ".vessik_dups_tbd/a/f.txt"), "restored");
        }
        if (swapped) {
          EXPECT_EQ(read_file(outside / "a/f.txt"), "not ours");
        }
      }
      EXPECT_FALSE(fs::exists(root / "move_log.txt"));
      EXPECT_FALSE(fs::exists(root / ".vessik_dups_tbd/move_log.txt"));  // the caller logs
      if (fs::is_directory(fs::symlink_status(root / "a/b"))) {
        for (const auto& n : names_in(root / "a/b")) EXPECT_NE(n.rfind(".tovrin-part-", 0), 0u) << n;
      }
    }
  }
}
