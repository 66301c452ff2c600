/*
 * Runs the mover on real temporary trees and checks where entries land, what the log says and what
 * is left after a failure. A typical test stages a TempDir, builds a mover on its root, moves one
 * or more entries, then compares the returned path, the contents and the log lines. The staging
 * comes before the constructor wherever the quarantine folder matters, because construction
 * already chooses dups_dir and may rename the legacy folder. TestMover's two hooks sit at the last
 * rename, so races, refusals and moves between file systems can be played out inside one folder.
 */
#include "mover.h"

#include "os_error.h"
#include "scanner.h"
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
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
  using Mover::Mover;
  using Mover::_existing_dest;
  using Mover::_resolve_collision;
  // Gets the source and the chosen destination on each rename attempt, after the name was picked
  // and before the real rename runs. A file created here therefore hits the gap between the two.
  std::function<void(const fs::path& src, const fs::path& dst)> before_rename;
  // Takes the place of the real rename. Returning normally tells the mover that the entry has
  // arrived, so a hook must either do the rename itself or throw the error it wants the mover to
  // see.
  std::function<void(const fs::path& src, const fs::path& dst)> instead_of_rename;

 protected:
  // Both hooks may be set; before_rename runs first, and an exception from either one skips what
  // follows. With no replacement set, the base class does its real rename, so a name taken by
  // before_rename is met by the genuine check.
  void _rename_noreplace(const Entry& src, const Entry& dst) override {
    if (before_rename) before_rename(src.path, dst.path);
    if (instead_of_rename)
      instead_of_rename(src.path, dst.path);
    else
      Mover::_rename_noreplace(src, dst);
  }
};

// A log that does not exist gives an empty list, so a test can say "nothing was logged" whether or
// not the file was made. Text after the last line feed is left out of the result and fails the
// test.
std::vector<std::string> log_lines(const Mover& mover) {
  fs::path log = mover.dups_dir / MOVE_LOG_FILENAME;
  std::vector<std::string> lines;
  if (!fs::exists(log)) return lines;
  std::string all = read_file(log);
  size_t start = 0;
  // After the loop `start` is one past the last line feed: "a\nb\n" ends with 4, the size, while
  // "a\nb" ends with 2 against a size of 3 and trips the check below.
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(all.substr(start, nl - start));
  EXPECT_EQ(start, all.size()) << "log does not end with a line end";
  return lines;
}

// Paths go in as they are, so this fits only names the log does not escape; the test of awkward
// names builds its lines by hand.
std::string log_line(const fs::path& src, const fs::path& dst) { return src.native() + "\t->\t" + dst.native(); }

// Sorted because a folder is listed in no set order. Hidden and temporary names are included, so
// comparing the whole list also shows that nothing was left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The lowest free number wins, even below one in use: with report.pdf, report_1.pdf and
// report_3.pdf taken, the answer is report_2.pdf. The number goes before the last suffix only
// (archive.tar_1.gz), and a leading or trailing dot starts no suffix, so .bashrc and notes. get it
// at the very end.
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
    // A new folder for each row keeps the names taken by one row from changing the result of the
    // next.
    TempDir dir;
    for (const auto& t : r.taken) write_file(dir / t, "x");
    EXPECT_EQ(mover._resolve_collision(dir / r.name), dir / r.expected) << r.name;
  }
}

TEST(MoverCollision, ADanglingLinkTakesItsName) {
  TempDir dir;
  // The target "gone" is never made, so a check that follows links would call a.txt free. The link
  // itself has to count as taking the name.
  fs::create_symlink(dir / "gone", dir / "a.txt");
  TestMover mover(dir.path());
  EXPECT_EQ(mover._resolve_collision(dir / "a.txt"), dir / "a_1.txt");
}

TEST(MoverLegacyFolder, ChoiceInEachCase) {
  {  // only the legacy folder: renamed at once, content kept, even with no move
    TempDir root;
    write_file(root / "z_Dups_TBD/old/a.txt", "kept");
    // Construction alone must do the rename; no move follows in this block.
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
    // The exact list shows that neither the photo nor a log was put into the legacy folder.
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
  {  // a legacy folder that cannot take the hidden name (a dangling link holds it) stays in use
    TempDir root;
    fs::create_directory(root / "z_Dups_TBD");
    // A check that follows links would report this name as absent although it is taken, so the
    // mover has to cope with that and fall back to the legacy folder.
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
  // A new object knows nothing of the first move, so the number in report_1.pdf has to come from
  // what is on disk.
  Mover next_run(root.path());
  fs::path dst2 = next_run.move_to_dups(FileInfo(root / "a/report.pdf", "a/report.pdf", 6, 0));
  EXPECT_EQ(dst2, root / ".vessik_dups_tbd/a/report_1.pdf");
  EXPECT_EQ(read_file(dst), "first");
  EXPECT_EQ(read_file(dst2), "second");
  // The first mover serves only to locate the log. Finding both lines there proves that the second
  // run appended to the file instead of starting it afresh.
  EXPECT_EQ(log_lines(mover), (std::vector<std::string>{log_line(root / "a/report.pdf", dst),
                                                        log_line(root / "a/report.pdf", dst2)}));
}

TEST(MoverMove, ProblemFilesGoToTheirOwnFolders) {
  TempDir root;
  write_file(root / "x/bad.bin", "b");
  write_file(root / "x/empty.txt", "");
  Mover mover(root.path());
  EXPECT_EQ(mover.move_unreadable(root / "x/bad.bin", "x/bad.bin"), root / ".vessik_dups_tbd/unreadable/x/bad.bin");
  EXPECT_EQ(mover.move_zero_byte(root / "x/empty.txt", "x/empty.txt"),
            root / ".vessik_dups_tbd/zero_byte/x/empty.txt");
  EXPECT_TRUE(fs::exists(root / ".vessik_dups_tbd/unreadable/x/bad.bin"));
  EXPECT_TRUE(fs::exists(root / ".vessik_dups_tbd/zero_byte/x/empty.txt"));
}

// With the source gone, the mover looks for an earlier destination under the plain name and the
// numbers up to 32. Gaps do not end the search: report_32.pdf is found although report.pdf and the
// numbers below 32 are absent. report_33.pdf lies just past the bound and gives an error.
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
        // The message names the plain destination, since no numbered one was settled on.
        EXPECT_EQ(std::string(e.what()), "Could not move " + src.native() + " -> " +
                                             (root / ".vessik_dups_tbd/a/report.pdf").native() +
                                             ": source missing and destination not found");
      }
    }
    EXPECT_TRUE(log_lines(mover).empty()) << r.present;
  }
}

TEST(MoverMove, FailedMoveReportsTheFinalDestinationAndKeepsItsLogLine) {
  TempDir root;
  write_file(root / "doc.txt", "mine");
  write_file(root / ".vessik_dups_tbd/doc.txt", "taken");
  TestMover mover(root.path());
  // EACCES, unlike EXDEV, must not lead to a copy; the error has to come out to the caller.
  mover.instead_of_rename = [](const fs::path& src, const fs::path&) { throw os_error(EACCES, src); };
  // doc.txt is already taken in quarantine, so both the message and the log must give the numbered
  // name that was really tried.
  const fs::path dst = root / ".vessik_dups_tbd/doc_1.txt";
  try {
    mover.move_to_dups(FileInfo(root / "doc.txt", "doc.txt", 4, 0));
    ADD_FAILURE() << "expected the move to fail";
  } catch (const OsError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not move " + (root / "doc.txt").native() + " -> " + dst.native() +
                                         ": " + os_error(EACCES, root / "doc.txt").what());
    try {
      // Throws the attached cause if there is one and otherwise just returns, which is why the
      // next line is a failure.
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "the move's error is not attached";
    } catch (const OsError& cause) {
      EXPECT_EQ(cause.code(), EACCES);
    }
  }
  EXPECT_EQ(read_file(root / "doc.txt"), "mine");
  // The line records an attempt, so it stays although the file never left its place.
  EXPECT_EQ(log_lines(mover), std::vector<std::string>{log_line(root / "doc.txt", dst)});
}

TEST(MoverMove, FailureAfterTheFileArrivedCountsAsDone) {
  TempDir root;
  write_file(root / "doc.txt", "mine");
  TestMover mover(root.path());
  // The file really moves and only then is an error reported. The mover has to judge by what is on
  // disk; trusting the error would report a failure for a file that has already arrived.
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
  // The constructor accepts the blocked name without complaint; the error comes with the first
  // move.
  EXPECT_EQ(mover.dups_dir, root / ".vessik_dups_tbd");
  try {
    mover.move_to_dups(FileInfo(root / "a.txt", "a.txt", 1, 0));
    ADD_FAILURE() << "expected the folder creation to fail";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EEXIST);
    // The plain system error is expected here, without the "Could not move" wording, because the
    // folder fails before any rename is tried.
    EXPECT_EQ(std::string(e.what()), os_error(EEXIST, root / ".vessik_dups_tbd").what());
  }
  EXPECT_THROW(mover.move_zero_byte(root / "a.txt", "a.txt"), OsError);
  EXPECT_EQ(read_file(root / "a.txt"), "a");
  EXPECT_EQ(read_file(root / ".vessik_dups_tbd"), "not a folder");
}

TEST(MoverMove, AnUnwritableLogDoesNotStopTheMove) {
  TempDir root;
  // Opening a folder for writing fails for the superuser too, whereas removed permissions would
  // not stop a test run as root.
  fs::create_directories(root / ".vessik_dups_tbd/move_log.txt");  // a folder where the log should be
  write_file(root / "a.txt", "a");
  Mover mover(root.path());
  EXPECT_EQ(mover.move_to_dups(FileInfo(root / "a.txt", "a.txt", 1, 0)), root / ".vessik_dups_tbd/a.txt");
  EXPECT_EQ(read_file(root / ".vessik_dups_tbd/a.txt"), "a");
}

// Tabs and line feeds are the log's own separators, so a raw one in a name would break the rule of
// one line per move. Only the log text is escaped; the file on disk and the returned path keep the
// exact bytes.
TEST(MoverMove, AwkwardNamesMoveIntactAndLogOneEscapedLineEach) {
  // 251 letters and the 4 bytes of ".txt" make 255, the usual limit for one name on Linux, so
  // there is no room to lengthen it on the way.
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
    // Each file holds its own name, so a mix-up between rows would show in the content.
    write_file(root / "d" / r.name, r.name);
    fs::path dst = mover.move_to_dups(FileInfo(root / "d" / r.name, "d/" + r.name, 1, 0));
    EXPECT_EQ(dst, root / ".vessik_dups_tbd/d" / r.name);
    EXPECT_EQ(read_file(dst), r.name);
    expected_log.push_back((root / "d").native() + "/" + r.logged + "\t->\t" +
                           (root / ".vessik_dups_tbd/d").native() + "/" + r.logged);
  }
  EXPECT_EQ(log_lines(mover), expected_log);
}

TEST(MoverLinks, ALinkIsMovedAsTheLinkItself) {
  TempDir root;
  write_file(root / "target.txt", "target");
  // The target is relative, so the moved link no longer leads to the file. That is why the checks
  // below read the link's text and do not open it.
  fs::create_symlink("target.txt", root / "link.txt");
  fs::create_symlink("missing.txt", root / "dangling.txt");
  Mover mover(root.path());

  fs::path moved = mover.move_to_dups(FileInfo(root / "link.txt", "link.txt", 6, 0));
  EXPECT_TRUE(fs::is_symlink(moved));
  EXPECT_EQ(fs::read_symlink(moved), "target.txt");
  EXPECT_EQ(read_file(root / "target.txt"), "target");
  // symlink_status looks at the link itself. A plain exists() would also be false for a link left
  // behind whose target is missing.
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
    // Only the first attempt meets an intruder. Creating one on each call would block every new
    // name the mover tries.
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
  TempDir root;
  std::string content(300000, '\0');
  // The pattern repeats every 251 bytes, which does not line up with power-of-two buffers, so a
  // block lost, doubled or swapped in the copy changes the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  write_file(root / "big.bin", content);
  // Owner read 0400, group read 0040 and others execute 0001 add up to the 0441 checked below, a
  // mode no default would give by chance.
  fs::permissions(root / "big.bin", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_exec);
  // Access time first, modification time second. The half second in the latter shows whether the
  // copy keeps fractions. Set after the write, which would otherwise replace it.
  const struct timespec times[2] = {{1000000000, 250000000}, {1234567890, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root / "big.bin").c_str(), times, 0), 0);
  fs::create_symlink("big.bin", root / "link");

  TestMover mover(root.path());
  // EXDEV is what rename reports between two file systems, so the mover takes its copying path
  // although both ends are on one.
  mover.instead_of_rename = [](const fs::path& src, const fs::path&) { throw os_error(EXDEV, src); };
  fs::path dst = mover.move_to_dups(FileInfo(root / "big.bin", "big.bin", 300000, 0));
  // big.bin has already left, so the link dangles by now; a copy that followed it would find
  // nothing to read.
  fs::path link_dst = mover.move_to_dups(FileInfo(root / "link", "link", 300000, 0));

  EXPECT_FALSE(fs::exists(root / "big.bin"));
  EXPECT_EQ(read_file(dst), content);
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0441u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  EXPECT_TRUE(fs::is_symlink(link_dst));
  EXPECT_EQ(fs::read_symlink(link_dst), "big.bin");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  EXPECT_EQ(names_in(mover.dups_dir), (std::vector<std::string>{"big.bin", "link", "move_log.txt"}));
}

TEST(MoverCrossDevice, ANameTakenDuringTheCopyIsNeverReplaced) {
  TempDir root;
  write_file(root / "a.txt", "mine");
  TestMover mover(root.path());
  int calls = 0;
  mover.instead_of_rename = [&](const fs::path& src, const fs::path& dst) {
    // The name is free when chosen and taken once the copy starts, so the copy's last step must
    // refuse to replace it and go on to another number.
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
  TempDir root;
  // The source's folder is root's and closed to others, so "nobody" can
  // read the file but not remove it: the copy succeeds, the last step fails.
  write_file(root / "locked/a.txt", "mine");
  // mkdtemp makes the folder for its owner only; without this, nobody could not even enter the
  // tree.
  fs::permissions(root.path(), fs::perms::all);
  fs::permissions(root / "locked", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  // Made beforehand and opened to all so that nobody can create the "locked" subfolder and write
  // the copy there.
  fs::create_directories(root / ".vessik_dups_tbd");
  fs::permissions(root / ".vessik_dups_tbd", fs::perms::all);

  int rc = run_as_nobody([&] {
    TestMover mover(root.path());
    mover.instead_of_rename = [](const fs::path& src, const fs::path&) { throw os_error(EXDEV, src); };
    try {
      mover.move_to_dups(FileInfo(root / "locked/a.txt", "locked/a.txt", 4, 0));
    } catch (const OsError& e) {
      // The child's result is told through its exit status: 0 for the expected EACCES, 2 for
      // another error, 1 for no error. 90 to 92 come from run_as_nobody itself.
      return e.code() == EACCES ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(root / "locked/a.txt"), "mine");
  // The subfolder stays but must be empty: neither the finished copy nor a partial one may remain
  // beside the untouched source.
  EXPECT_EQ(names_in(root / ".vessik_dups_tbd/locked"), std::vector<std::string>{});
}

// Which moves would take a kept file's content away: only a move of the very
// entry the kept path ends at, or of a link its chain runs through.
TEST(MoveWouldTakeKept, TellsTheKeptEntryFromOtherNamesOfTheSameFile) {
  TempDir t;
  write_file(t / "real/photo.jpg", "pixels");
  // The same content as photo.jpg in a separate file, to show that entries are compared and not
  // their bytes.
  write_file(t / "other.jpg", "pixels");
  fs::create_symlink("real/photo.jpg", t / "link.jpg");          // a link beside its target
  fs::create_symlink("link.jpg", t / "link_to_link.jpg");        // a chain through that link
  fs::create_hard_link(t / "real/photo.jpg", t / "hard.jpg");    // a second name
  fs::create_directory_symlink("real", t / "linked_folder");     // the same entry by another path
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
      {"real/photo.jpg", "link.jpg", false},        // moving a link leaves its target
      {"real/photo.jpg", "hard.jpg", false},        // hard links stay movable
      {"hard.jpg", "real/photo.jpg", false},
      {"link_to_hard.jpg", "real/photo.jpg", false},  // the chain ends at the other name
      {"other.jpg", "real/photo.jpg", false},
      {"gone.jpg", "real/photo.jpg", false},
  };
  // The table lists the kept path first, but the function takes the moved one first. A kept path
  // that does not exist gives false, not an error.
  for (const Case& c : cases)
    EXPECT_EQ(move_would_take_kept(t / c.moved, t / c.kept), c.takes) << "keep " << c.kept << ", move " << c.moved;
}
