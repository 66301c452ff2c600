// Putting quarantined files back: reading the log, and the moves back.
#include "quarantine/restore.h"

#include "console/console.h"
#include "os/platform.h"
#include "quarantine/move_log.h"
#include "quarantine/mover.h"
#include "scan/scanner.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testsupport::CapturedConsole;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Every entry below `root` by relative path: a file's content, a link's
// target, "<dir>" for a folder.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not descend into links to folders, so a link out of the tree shows up as one
  // entry and its target's files stay out of the map.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = platform::path_text(it->path().lexically_relative(root));
    // Reads the entry itself, not what it points to. A link to a folder would otherwise be
    // recorded as a folder, and a test could not tell the two apart.
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st))
      out[rel] = "-> " + platform::path_text(fs::read_symlink(it->path()));
    else if (fs::is_directory(st))
      out[rel] = "<dir>";
    else
      out[rel] = read_file(it->path());
  }
  return out;
}

// The same without the quarantine folder.
std::map<std::string, std::string> tree_without_quarantine(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The paths are relative to the root, so the prefix test hits the quarantine folder, under its
  // present or its legacy name, together with the entries below it. A folder of that name deeper
  // in the tree stays in the map.
  for (auto& [rel, content] : snapshot(root))
    if (!rel.starts_with(".vessik_dups_tbd") && !rel.starts_with("z_Dups_TBD")) out[rel] = content;
  return out;
}

// A temporary tree with the two halves of a round trip: files go out through the real Mover, which
// writes the log, and come back through run_restore, which reads it. Members are initialised in
// the order of declaration, so dir must come before root and root before dups.
struct Tree {
  TempDir dir;
  // Resolves links in the temporary directory's own path, so the paths built from root are the
  // real ones.
  fs::path root = fs::canonical(dir.path());
  fs::path dups = root / ".vessik_dups_tbd";

  void put(const std::string& rel, const std::string& content) const { write_file(root / rel, content); }
  // Moves files into the quarantine the way a review does.
  void quarantine(const std::vector<std::string>& rels) const {
    // One mover serves the whole batch and is destroyed on return, so no mover is alive when a
    // test edits the log or restores.
    Mover mover(root);
    for (const std::string& rel : rels) {
      // The status of the entry itself, so a link whose target is missing still counts as
      // existing. A failed ASSERT leaves just this helper: the calling test goes on with the
      // remaining files unmoved.
      const fs::file_status st = fs::symlink_status(root / rel);
      ASSERT_TRUE(fs::exists(st)) << rel;
      // file_size throws for a folder, and for a link it would follow the target, so anything but
      // a regular file is given size 0.
      const auto size = fs::is_regular_file(st) ? fs::file_size(root / rel) : 0;
      mover.move_to_dups(FileInfo(root / rel, rel, static_cast<std::int64_t>(size), 0.0));
    }
  }
  // Returns the exit status of run_restore. The console text replaces what `out` held, so one
  // string can serve several restores in a test. Without `only`, the whole quarantine is restored.
  int restore(std::string* out = nullptr, std::optional<std::string> only = std::nullopt) const {
    CapturedConsole console(false, 200);
    const int status = run_restore(root, only);
    if (out) *out = console.text();
    return status;
  }
};

// Names Windows refuses (controls, bytes that are not UTF-8) or reads as
// two (a backslash separates folders there).
constexpr const char* NAMES_WINDOWS_REFUSES =
    "Windows refuses controls and invalid bytes in names, and a backslash "
    "separates folders there";

// ---- Reading the log ----------------------------------------------------

// The root the lines below name, in the system's form.
const std::string R = platform::BACKSLASH_PATHS ? "C:\\r" : "/r";

// `rel` ('/'-joined) below R, as the program writes such a path.
fs::path under_r(const std::string& rel) { return platform::path_from_text(R + platform::shown_rel("/" + rel)); }

// A log line as the restore reads it: its line end LF (the Windows log's
// CR LF is read as LF).
std::string as_read(std::string line) {
  // Erases one character, the CR: "a\r\n" has size 3, so index 1 goes and "a\n" is left.
  if (line.ends_with("\r\n")) line.erase(line.size() - 2, 1);
  return line;
}

// The line for a move into the quarantine; back() below writes the opposite one. Both take their
// paths in the direction of the move, so into("a", "a_1") is undone by back("a_1", "a").
std::string into(const std::string& rel, const std::string& qrel) {
  return as_read(move_log::format_line(under_r(rel), under_r(".vessik_dups_tbd/" + qrel)));
}
std::string back(const std::string& qrel, const std::string& rel) {
  return as_read(move_log::format_line(under_r(".vessik_dups_tbd/" + qrel), under_r(rel)));
}

}  // namespace

// gtest finds a printer by argument-dependent lookup, which does not see into the unnamed
// namespace. That is why the namespace is closed before this function and opened again after it.
void PrintTo(const QuarantinedFile& f, std::ostream* os) { *os << f.quarantined_rel << " <- " << f.original_rel; }

namespace {

// Checks the reading of the log by itself, with no files on disk. A later line about a quarantined
// file overrides the earlier ones: after into, back, into the file is still to be restored, after
// into, back it is not.
TEST(Restore, TheLatestLineOfEachQuarantinedFileWins) {
  struct Case {
    std::string what;
    std::string log;
    // Pairs of quarantined and original path, compared in order. The order is that of the latest
    // lines: p was moved first but moved again after q, so q comes before p.
    std::vector<QuarantinedFile> expected;
  };
  const std::vector<Case> cases = {
      {"moved, restored, moved again", into("a", "a") + back("a", "a") + into("a", "a"), {{"a", "a"}}},
      {"moved, restored, moved again under a collision name",
       into("a", "a") + back("a", "a") + into("b/a", "b/a") + into("a", "a_1"),
       {{"b/a", "b/a"}, {"a_1", "a"}}},
      {"restored already", into("x/y.txt", "x/y.txt") + back("x/y.txt", "x/y.txt"), {}},
      {"order of the latest lines",
       into("p", "p") + into("q", "q") + back("p", "p") + into("p", "p"),
       {{"q", "q"}, {"p", "p"}}},
      {"problem files",
       into("e.txt", "zero_byte/e.txt") + into("u", "unreadable/u"),
       {{"zero_byte/e.txt", "e.txt"}, {"unreadable/u", "u"}}},
      {"the legacy folder's name", as_read(move_log::format_line(under_r("k"), under_r("z_Dups_TBD/k"))), {{"k", "k"}}},
      {"lines about other places",
       "/elsewhere/a\t->\t/elsewhere/.vessik_dups_tbd/a\n/r/.vessik_dups_tbd/../x\t->\t/r/x\n",
       {}},
  };
  // The callback tells whether a path exists in the quarantine. It says yes to everything here, so
  // the result depends on the log text alone.
  for (const Case& c : cases)
    EXPECT_EQ(files_to_restore(c.log, platform::path_from_text(R), [](const std::string&) { return true; }), c.expected)
        << c.what;
}

// An old line can be read in two ways, and the text alone cannot settle which. The callback
// decides: the reading whose quarantined file exists is taken, and it then holds for the original
// path on the same line too.
TEST(Restore, AnAmbiguousOlderLineTakesTheReadingThatIsInTheQuarantine) {
  if (platform::BACKSLASH_PATHS) GTEST_SKIP() << NAMES_WINDOWS_REFUSES;
  // Written before backslashes were escaped: a tab, or a backslash and a t.
  const std::string line = "/r/d/x\\ty\t->\t/r/.vessik_dups_tbd/d/x\\ty\n";
  // The first name holds a real tab, the second a backslash followed by the letter t. The same log
  // line must lead to whichever of them is present.
  for (const std::string name : {"d/x\ty", "d/x\\ty"}) {
    const auto only_this = [&](const std::string& q) { return q == name; };
    EXPECT_EQ(files_to_restore(line, "/r", only_this), (std::vector<QuarantinedFile>{{name, name}})) << name;
  }
  // Two files whose names that form wrote alike: each line takes one.
  const auto both = [](const std::string& q) { return q == "d/x\ty" || q == "d/x\\ty"; };
  // Both readings exist and the same line occurs twice. If each line simply took the first reading
  // that exists, one file would be listed twice and the other lost.
  const std::vector<QuarantinedFile> files = files_to_restore(line + line, "/r", both);
  // Stops the test here if the count is off, because the next lines index both elements.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0].quarantined_rel, files[1].quarantined_rel);
  // Guards against mixed readings, such as a tab in the quarantined name and a backslash in the
  // original.
  for (const QuarantinedFile& f : files) EXPECT_EQ(f.original_rel, f.quarantined_rel);
}

// The collision number goes before the last extension, so archive.tar.gz becomes archive.tar_1.gz,
// and at the end of names such as README or .bashrc. It has no leading zero and may not be empty.
// The folder must match as well, apart from a leading zero_byte or unreadable.
TEST(Restore, KnowsWhereTheMoverPutsAFile) {
  struct Case {
    std::string quarantined, original;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"a/report.pdf", "a/report.pdf", true},
      {"a/report_1.pdf", "a/report.pdf", true},
      {"a/report_12.pdf", "a/report.pdf", true},
      {"a/report_01.pdf", "a/report.pdf", false},
      {"a/report_.pdf", "a/report.pdf", false},
      {"b/report_1.pdf", "a/report.pdf", false},
      {"README_3", "README", true},
      {"archive.tar_1.gz", "archive.tar.gz", true},
      {".bashrc_1", ".bashrc", true},
      {"zero_byte/e_2.txt", "e.txt", true},
      {"unreadable/x/l", "x/l", true},
      {"other/x/l", "x/l", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_quarantine_place_of(c.quarantined, c.original), c.fits) << c.quarantined << " " << c.original;
}

TEST(Restore, OnlyPatternsUseTheIgnorePatternWildcards) {
  struct Case {
    std::string pattern, rel;
    bool match;
  };
  const std::vector<Case> cases = {
      {"Photos/2023/*", "Photos/2023/a.jpg", true},
      {"Photos/2023/*", "photos/2023/sub/b.jpg", true},
      {"Photos/2023/*", "Photos/2024/a.jpg", false},
      {"*.JPG", "x/y/a.jpg", true},
      {"a.jpg", "x/a.jpg", false},
      {"x/?.jpg", "x/a.jpg", true},
      {"x/[!a].jpg", "x/a.jpg", false},
      {"ФОТО/*", "фото/снимок.jpg", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(restore_pattern_matches(c.pattern, c.rel), c.match) << c.pattern << " " << c.rel;
}

// ---- Moves back ---------------------------------------------------------

TEST(Restore, NamesWithTabsLineBreaksBackslashesAndInvalidBytesComeBack) {
  if (platform::BACKSLASH_PATHS) GTEST_SKIP() << NAMES_WINDOWS_REFUSES;
  Tree t;
  // The names "a\\tb" and "a\tb" are there as a pair: if the log escaped the tab but not the
  // backslash, both would be written alike. Others hold bytes that are not UTF-8, an escape
  // sequence, a control encoded as valid UTF-8 and a backslash in a folder's name.
  const std::vector<std::string> names = {
      "tab\there.txt",   "new\nline.txt",           "back\\slash.txt", "a\\tb",      "a\tb",
      "bad\xff\xfe.txt", "dir\\x/in\x1b[1mner.txt", "c1\xc2\x85.txt",  "plain/ü.txt"};
  // The content differs from file to file, so two files restored to each other's names would show
  // in the comparison of the snapshots.
  for (size_t i = 0; i < names.size(); ++i) t.put(names[i], fmt::format("content {}", i));
  const auto before = snapshot(t.root);
  t.quarantine(names);
  // Without this check the test would also pass if nothing had been moved at all, since the tree
  // would then equal `before` from the start.
  for (const std::string& n : names) ASSERT_FALSE(fs::exists(fs::symlink_status(t.root / n))) << n;

  std::string out;
  EXPECT_EQ(t.restore(&out), 0) << out;
  EXPECT_EQ(tree_without_quarantine(t.root), before);
  EXPECT_THAT(out, HasSubstr(fmt::format("Restored       : {}", names.size())));
  // Only the log is left in the quarantine folder.
  EXPECT_EQ(snapshot(t.dups).size(), 1u);
}

// Lines exactly as the release before this one wrote them: controls and
// invalid bytes escaped, backslashes not. {R} stands for the root.
constexpr const char* CURRENT_RELEASE_LOG =
    "{R}/tab\\there.txt\t->\t{R}/.vessik_dups_tbd/tab\\there.txt\n"
    "{R}/lit\\tname.txt\t->\t{R}/.vessik_dups_tbd/lit\\tname.txt\n"
    "{R}/new\\nline\t->\t{R}/.vessik_dups_tbd/new\\nline\n"
    "{R}/bad\\xff.txt\t->\t{R}/.vessik_dups_tbd/bad\\xff.txt\n"
    "{R}/dir\\sub/x.txt\t->\t{R}/.vessik_dups_tbd/dir\\sub/x.txt\n"
    "{R}/two\\\\back.txt\t->\t{R}/.vessik_dups_tbd/two\\\\back.txt\n"
    "{R}/e.txt\t->\t{R}/.vessik_dups_tbd/zero_byte/e.txt\n"
    "{R}/d/report.pdf\t->\t{R}/.vessik_dups_tbd/d/report_1.pdf\n";

// Runs the older log form against real files. In it "\t" may stand for a tab or for two plain
// characters, so each line can be settled just by looking at which file lies in the quarantine.
TEST(Restore, ALogWrittenByTheCurrentReleaseIsRestored) {
  if (platform::BACKSLASH_PATHS) GTEST_SKIP() << NAMES_WINDOWS_REFUSES;
  Tree t;
  // Maps the place below the quarantine to the original path. The name with two backslashes is
  // logged with two as well: read as an escaped single backslash, it would name a file that is not
  // there.
  const std::map<std::string, std::string> quarantined = {
      {"tab\there.txt", "tab\there.txt"}, {"lit\\tname.txt", "lit\\tname.txt"}, {"new\nline", "new\nline"},
      {"bad\xff.txt", "bad\xff.txt"},     {"dir\\sub/x.txt", "dir\\sub/x.txt"}, {"two\\\\back.txt", "two\\\\back.txt"},
      {"zero_byte/e.txt", "e.txt"},       {"d/report_1.pdf", "d/report.pdf"},
  };
  for (const auto& [q, original] : quarantined) write_file(t.dups / q, q == "zero_byte/e.txt" ? "" : "was " + original);
  std::string log = CURRENT_RELEASE_LOG;
  // Searches from the start after each replacement until no marker is left. This ends because the
  // root's path does not itself contain the marker.
  for (size_t p; (p = log.find("{R}")) != std::string::npos;) log.replace(p, 3, platform::path_text(t.root));
  write_file(t.dups / "move_log.txt", log);

  std::string out;
  EXPECT_EQ(t.restore(&out), 0) << out;
  for (const auto& [q, original] : quarantined) {
    EXPECT_EQ(read_file(t.root / original), q == "zero_byte/e.txt" ? "" : "was " + original) << original;
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.dups / q))) << q;
  }
  EXPECT_THAT(out, HasSubstr("Restored       : 8"));
}

// The oldest form has no escaping at all, so a name may contain a line break or even the separator
// between the two paths. Neither the first line break nor the first arrow can be trusted to end a
// path.
TEST(Restore, AnUnescapedLogInALegacyQuarantineFolderIsRestored) {
  if (platform::BACKSLASH_PATHS) GTEST_SKIP() << NAMES_WINDOWS_REFUSES;
  Tree t;
  const fs::path legacy = t.root / "z_Dups_TBD";
  // With the third name a line holds three arrows. Only a split at the middle one gives a source
  // and a destination that belong together.
  const std::vector<std::string> names = {"ta\tb.txt", "li\nne.txt", "p\t->\tq.txt", "plain.txt"};
  std::string log;
  for (const std::string& n : names) {
    write_file(legacy / "sub" / n, "was " + n);
    // Joined by hand so that the names go into the log raw.
    log += platform::path_text(t.root) + "/sub/" + n + "\t->\t" + platform::path_text(legacy) + "/sub/" + n + "\n";
  }
  write_file(legacy / "move_log.txt", log);

  std::string out;
  EXPECT_EQ(t.restore(&out), 0) << out;
  for (const std::string& n : names) EXPECT_EQ(read_file(t.root / "sub" / n), "was " + n) << n;
  EXPECT_TRUE(fs::is_regular_file(t.dups / "move_log.txt")) << "the legacy folder takes the hidden name";
}

// Sets up one file for each outcome: another content at the original place, equal content there,
// the quarantined copy gone, and a free place. None of these counts as a failure, so the exit
// status stays 0.
TEST(Restore, TakenPlacesAreLeftAloneAndASecondRestoreChangesNothing) {
  Tree t;
  t.put("x/conflict.txt", "original");
  t.put("x/same.txt", "same");
  t.put("y/gone.txt", "gone");
  t.put("z/deep/back.txt", "back");
  t.quarantine({"x/conflict.txt", "x/same.txt", "y/gone.txt", "z/deep/back.txt"});
  // Fills the original places again after the move, once with other content and once with the
  // same.
  t.put("x/conflict.txt", "someone else's");
  t.put("x/same.txt", "same");
  fs::remove(t.dups / "y/gone.txt");

  std::string out;
  EXPECT_EQ(t.restore(&out), 0) << out;
  EXPECT_EQ(read_file(t.root / "x/conflict.txt"), "someone else's");
  EXPECT_EQ(read_file(t.dups / "x/conflict.txt"), "original");
  // Even when the original place holds an equal file, the quarantined copy is kept and not deleted
  // as redundant.
  EXPECT_EQ(read_file(t.dups / "x/same.txt"), "same");
  EXPECT_EQ(read_file(t.root / "z/deep/back.txt"), "back");
  EXPECT_THAT(out, HasSubstr("Conflict: " + platform::shown_rel("x/conflict.txt") + " holds other content"));
  EXPECT_THAT(out, HasSubstr("Already there: " + platform::shown_rel("x/same.txt")));
  EXPECT_THAT(out, HasSubstr("Not in the quarantine folder any more: " + platform::shown_rel("y/gone.txt")));
  for (const char* line : {"Restored       : 1", "Already there  : 1", "Conflicts      : 1", "Missing        : 1"})
    EXPECT_THAT(out, HasSubstr(line));
  // Emptied folders go; folders still holding a copy stay.
  EXPECT_FALSE(fs::exists(t.dups / "z"));
  // Its one file was deleted by hand, not restored, yet the empty folder is cleared away too.
  EXPECT_FALSE(fs::exists(t.dups / "y"));
  EXPECT_TRUE(fs::exists(t.dups / "x"));

  // This snapshot takes in the quarantine and the log's content, so the second restore may not
  // even append a line to the log.
  const auto after_first = snapshot(t.root);
  EXPECT_EQ(t.restore(&out), 0) << out;
  EXPECT_THAT(out, HasSubstr("Restored       : 0"));
  EXPECT_EQ(snapshot(t.root), after_first);
}

TEST(Restore, OnlyRestoresTheMatchingOriginalPaths) {
  Tree t;
  t.put("Photos/2023/a.jpg", "a");
  t.put("Photos/2023/trip/b.jpg", "b");
  t.put("Photos/2024/c.jpg", "c");
  t.put("docs/d.txt", "d");
  const auto before = snapshot(t.root);
  t.quarantine({"Photos/2023/a.jpg", "Photos/2023/trip/b.jpg", "Photos/2024/c.jpg", "docs/d.txt"});

  // The pattern's lower case differs from the folder's name on purpose, and its star has to reach
  // into trip/ as well.
  EXPECT_EQ(t.restore(nullptr, "photos/2023/*"), 0);
  EXPECT_TRUE(fs::exists(t.root / "Photos/2023/a.jpg"));
  EXPECT_TRUE(fs::exists(t.root / "Photos/2023/trip/b.jpg"));
  EXPECT_FALSE(fs::exists(t.root / "Photos/2024/c.jpg"));
  EXPECT_FALSE(fs::exists(t.root / "docs/d.txt"));

  // The files the pattern passed over must still count as quarantined, so a later restore without
  // a pattern brings them back and completes the tree.
  EXPECT_EQ(t.restore(), 0);
  EXPECT_EQ(tree_without_quarantine(t.root), before);
}

// Unlike a conflict, a way back that is blocked gives exit status 1. The files concerned must stay
// in the quarantine, and what now stands in the way must be left as it is.
TEST(Restore, NeverFollowsALinkOnTheWayBackAndReportsTheFailure) {
  Tree t;
  TempDir outside;
  t.put("f/g.txt", "g");
  t.put("l/h.txt", "h");
  t.quarantine({"f/g.txt", "l/h.txt"});
  // The folder on the way back is now a plain file, or a link out of the
  // tree (where links are made without privileges).
  fs::remove_all(t.root / "f");
  write_file(t.root / "f", "a file now");
  if (testsupport::POSIX) {
    fs::remove_all(t.root / "l");
    // Following this link would put h.txt into a folder outside the root; the check that `outside`
    // is empty would then fail.
    fs::create_directory_symlink(outside.path(), t.root / "l");
  }

  std::string out;
  EXPECT_EQ(t.restore(&out), 1) << out;
  EXPECT_THAT(out, HasSubstr("Not restored: " + platform::shown_rel("f/g.txt")));
  if (testsupport::POSIX) {
    // The link case runs on POSIX only, so the path can be written with a plain slash. Both
    // failures must be reported: the first does not end the run.
    EXPECT_THAT(out, HasSubstr("Not restored: l/h.txt"));
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(read_file(t.dups / "f/g.txt"), "g");
  if (testsupport::POSIX) {
    EXPECT_EQ(read_file(t.dups / "l/h.txt"), "h");
  }
  EXPECT_EQ(read_file(t.root / "f"), "a file now");
}

TEST(Restore, WithoutAQuarantineFolderThereIsNothingToDo) {
  Tree t;
  t.put("a.txt", "a");
  const auto before = snapshot(t.root);
  std::string out;
  EXPECT_EQ(t.restore(&out), 0);
  EXPECT_THAT(out, HasSubstr("Nothing to restore"));
  // The snapshot covers the whole root, so this also shows that no quarantine folder was created.
  EXPECT_EQ(snapshot(t.root), before);
}

// The log is appended to only while that cannot write outside the root,
// and only whole lines: a log with a second name is refused before
// anything moves; on a full disk the files still come back, the log keeps
// only whole lines, and the next restore finds them in their places.
TEST(Restore, ALogWithASecondNameIsRefusedAndAFullDiskLeavesOnlyWholeLines) {
  {
    SCOPED_TRACE("a hard link");
    Tree t;
    TempDir outside;
    t.put("a.txt", "a");
    t.quarantine({"a.txt"});
    // The outside file gets the log's exact content, so the log still reads as normal and the
    // second name is the one thing that differs.
    write_file(outside / "victim.txt", read_file(t.dups / "move_log.txt"));
    fs::remove(t.dups / "move_log.txt");
    fs::create_hard_link(outside / "victim.txt", t.dups / "move_log.txt");
    const std::string victim = read_file(outside / "victim.txt");
    std::string out;
    EXPECT_EQ(t.restore(&out), 1) << out;
    EXPECT_THAT(out, HasSubstr("has a second name (a hard link)"));
    // The refusal has to come before the first move. Otherwise the file would be back in the tree
    // with no line to record it.
    EXPECT_EQ(read_file(t.dups / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(t.root / "a.txt"));
    EXPECT_EQ(read_file(outside / "victim.txt"), victim);
  }
  if (!testsupport::POSIX) return;  // a file size limit stages the full disk
  SCOPED_TRACE("a full disk");
  Tree t;
  t.put("a.txt", "a");
  t.put("b.txt", "b");
  t.quarantine({"a.txt", "b.txt"});
  const std::string log = read_file(t.dups / "move_log.txt");
  // The size limit holds for the whole process, so it is set in a child. Failed expectations there
  // do not reach the parent's test result and travel as the exit code: 1 for a failure, 2 if the
  // limit could not be set.
  const int rc = testsupport::run_in_child([&] {
    // Leaves room for 10 more bytes. A line for a move back names the quarantine folder, which
    // alone is longer than that, so the write can start but not finish.
    if (!testsupport::limit_file_size(log.size() + 10)) return 2;
    std::string out;
    EXPECT_EQ(t.restore(&out), 0) << out;
    const std::string warning = "Warning: the move log could not record this";
    const std::size_t first = out.find(warning);
    EXPECT_NE(first, std::string::npos) << out;
    // Searches on from behind the first hit, so the warning must appear at least twice for the two
    // files.
    EXPECT_NE(out.find(warning, first + 1), std::string::npos) << out;
    return testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
  // Equal to the byte: whatever part of a line fitted below the limit must have been taken out
  // again.
  EXPECT_EQ(read_file(t.dups / "move_log.txt"), log);
  EXPECT_EQ(read_file(t.root / "a.txt"), "a");
  EXPECT_EQ(read_file(t.root / "b.txt"), "b");
  std::string out;
  // Back in the parent, without the limit. The log still says that both files are in the
  // quarantine, so the restore has to notice them at their original places and not call them
  // missing.
  EXPECT_EQ(t.restore(&out), 0) << out;
  EXPECT_THAT(out, HasSubstr("In its place: a.txt"));
  EXPECT_THAT(out, HasSubstr("In its place: b.txt"));
  EXPECT_THAT(out, HasSubstr("Missing        : 0"));
}

// A log line whose move never happened (refused after the line was
// written, or undone by hand): the file is recognised in its place.
TEST(Restore, AFileThatNeverLeftIsReportedInItsPlaceNotMissing) {
  Tree t;
  t.put("d/stayed.txt", "stayed");
  // Writes a log but no quarantined file, which leaves exactly the state of a move that was logged
  // and did not take place.
  write_file(t.dups / "move_log.txt",
             move_log::format_line(t.root / "d/stayed.txt",
                                   t.dups / platform::path_from_text(platform::shown_rel("d/stayed.txt"))));
  std::string out;
  EXPECT_EQ(t.restore(&out), 0) << out;
  EXPECT_THAT(out, HasSubstr("In its place: " + platform::shown_rel("d/stayed.txt")));
  EXPECT_THAT(out, Not(HasSubstr("Not in the quarantine folder any more")));
  EXPECT_THAT(out, HasSubstr("Missing        : 0"));
  EXPECT_EQ(read_file(t.root / "d/stayed.txt"), "stayed");
}

// The log's own name in the quarantine is never a file to restore, even
// where an older release wrote a line naming it.
TEST(Restore, TheLogIsNeverMovedIntoTheTree) {
  Tree t;
  // The user's own move_log.txt cannot keep its name in the quarantine, because the log has it, so
  // it lies there with a collision number.
  write_file(t.dups / "move_log_1.txt", "the user's own notes");
  // Both lines name the same original. If the first were followed, the log would be moved to
  // root/move_log.txt and the user's notes would find their place taken.
  const std::string log = move_log::format_line(t.root / "move_log.txt", t.dups / "move_log.txt") +
                          move_log::format_line(t.root / "move_log.txt", t.dups / "move_log_1.txt");
  write_file(t.dups / "move_log.txt", log);
  std::string out;
  EXPECT_EQ(t.restore(&out), 0) << out;
  EXPECT_EQ(read_file(t.root / "move_log.txt"), "the user's own notes");
  // The old text must still be at the front; the restore may add its own line after it.
  EXPECT_TRUE(read_file(t.dups / "move_log.txt").starts_with(log));
  EXPECT_THAT(out, HasSubstr("Restored       : 1"));
  EXPECT_THAT(out, HasSubstr("Conflicts      : 0"));
}

// A root renamed (or its disk mounted elsewhere) since the moves: the log's
// paths are read below the root they were written for, and the files come
// back into the root as it is now.
TEST(Restore, AfterTheRootWasRenamedTheFilesComeBackIntoItsNewPlace) {
  TempDir t;
  // Both roots lie in one temporary directory, so the rename is a plain one within a file system.
  // The spaces in the names also go through the log.
  const fs::path old_root = fs::canonical(t.path()) / "old name";
  const fs::path new_root = fs::canonical(t.path()) / "new name";
  write_file(old_root / "a/one.txt", "one");
  write_file(old_root / "two.txt", "two");
  write_file(old_root / "zero.txt", "");
  {
    // The inner block ends the mover's life before its root is renamed.
    Mover mover(old_root);
    mover.move_to_dups(FileInfo(old_root / "a/one.txt", "a/one.txt", 3, 0));
    mover.move_to_dups(FileInfo(old_root / "two.txt", "two.txt", 3, 0));
    mover.move_zero_byte(old_root / "zero.txt", "zero.txt");
  }
  fs::rename(old_root, new_root);
  CapturedConsole console(false, 200);
  EXPECT_EQ(run_restore(new_root, std::nullopt), 0) << console.text();
  EXPECT_THAT(console.text(), HasSubstr("Restored       : 3"));
  EXPECT_EQ(read_file(new_root / "a/one.txt"), "one");
  EXPECT_EQ(read_file(new_root / "two.txt"), "two");
  EXPECT_EQ(read_file(new_root / "zero.txt"), "");
  // The log still names paths below the old root. Using them as they stand would create that
  // folder again.
  EXPECT_FALSE(fs::exists(old_root));
  // Its moves back are recorded: a second restore has nothing to do.
  console.clear();
  EXPECT_EQ(run_restore(new_root, std::nullopt), 0);
  EXPECT_THAT(console.text(), HasSubstr("Restored       : 0"));
  EXPECT_THAT(console.text(), HasSubstr("Missing        : 0"));
}

}  // namespace
