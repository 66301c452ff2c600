#include "scan/scanner.h"

#include "fingerprint/hasher.h"
#include "group/matcher.h"
#include "os/os_error.h"
#include "os/platform.h"
#include "quarantine/mover.h"
#include "support/test_support.h"
#include "util/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::run_as_nobody;
using testsupport::run_in_child;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

std::set<std::string> rel_set(const ScanResult& r) {
  std::set<std::string> out;
  for (const FileInfo& f : r.files) out.insert(f.rel_path);
  return out;
}

std::vector<std::string> rel_list(const ScanResult& r) {
  std::vector<std::string> out;
  for (const FileInfo& f : r.files) out.push_back(f.rel_path);
  return out;
}

// A mover whose final step fails a given number of times.
class FlakyMover : public Mover {
 public:
  using Mover::Mover;
  int failures_left = 0;
  int errno_value = EIO;

 protected:
  void rename_entry_noreplace(const Entry& src, const Entry& dst) override {
    if (failures_left > 0) {
      --failures_left;
      throw os_error(errno_value, src.path);
    }
    Mover::rename_entry_noreplace(src, dst);
  }
};

// Every scan test points the user's ignore file and the shipped default
// into a scratch home folder, so no test touches the real one.
class ScanTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = ignore_file_locations();
    ignore_file_locations() = {home_ / ".mirn_ignore", home_ / "default_mirn_ignore"};
  }
  void TearDown() override { ignore_file_locations() = saved_; }

  // Scans `root_` with `patterns` as the ignore file (none when empty).
  ScanResult scan(const std::vector<std::string>& patterns = {}, const ScanProgress& progress = {}) {
    std::string content;
    for (const auto& p : patterns) content += p + "\n";
    write_file(home_ / "override_ignore", content);
    Mover mover(root_.path());
    return scan_tree(root_.path(), mover, progress, home_ / "override_ignore");
  }

  TempDir home_;
  TempDir root_;

 private:
  IgnoreFileLocations saved_;
};

}  // namespace

TEST(FileInfoTest, NormalizedNameComesFromTheStem) {
  struct Row {
    std::string name, norm_name;
  } rows[] = {
      {"archive.tar.gz", "archive.tar"},  // the stem keeps the inner dot
      {".profile", ".profile"},           // a leading dot starts no suffix
      {"notes.", "notes."},               // nor does a trailing one
      {"plain", "plain"},
  };
  for (const Row& r : rows) {
    FileInfo info("/data/dir/" + r.name, "dir/" + r.name, 3, 1.5);
    EXPECT_EQ(info.norm_name, r.norm_name) << r.name;
    EXPECT_FALSE(info.sha256.has_value());
    EXPECT_FALSE(info.phash.has_value());
  }
  // The record hands the stem, not the whole name, to the normalization.
  FileInfo copy("/data/Holiday Photo - Copy.JPG", "Holiday Photo - Copy.JPG", 3, 1.5);
  EXPECT_EQ(copy.norm_name, normalize_name("Holiday Photo - Copy"));
}

TEST(FileInfoTest, AGivenNormalizedNameIsKeptExactly) {
  FileInfo info("/data/x.txt", "x.txt", 1, 0, std::string(""), std::nullopt, "Report_COPY (2)");
  EXPECT_EQ(info.norm_name, "Report_COPY (2)");
  EXPECT_EQ(info.sha256, std::optional<std::string>(""));
}

// Records made by the scan share its root: the path is the root's joined
// with the relative path, and the normalized name comes from the last
// component, as for a record made from a whole path.
TEST(FileInfoTest, ARecordBelowASharedRootHasTheJoinedPath) {
  const auto root = std::make_shared<const RecordOrigin>(RecordOrigin{"/data/tree", false});
  FileInfo info(root, "a/b/Holiday Photo - Copy.JPG", 3, 1.5);
  EXPECT_EQ(info.path(), fs::path("/data/tree/a/b/Holiday Photo - Copy.JPG"));
  EXPECT_EQ(info.norm_name, normalize_name("Holiday Photo - Copy"));
  const FileInfo copy = info;
  EXPECT_EQ(copy.path(), info.path());
}

// A digest keeps exactly the text it was given, whatever its form: 64
// lower-case hex digits are stored as bytes, anything else as it is; texts
// are equal, and give equal keys, exactly when they are the same text.
TEST(DigestTextTest, KeepsEveryTextExactly) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string texts[] = {"",
                               "K",
                               hex,
                               upper,
                               hex.substr(1),
                               hex + "0",
                               std::string(32, 'x'),
                               std::string(33, 'x'),
                               std::string("a\0b", 3),
                               "0123456789abcdeg" + hex.substr(16)};
  for (const std::string& t : texts) {
    DigestText d;
    EXPECT_FALSE(d.has_value());
    d = t;
    EXPECT_TRUE(d.has_value()) << t;
    EXPECT_EQ(d.value(), t);
    EXPECT_EQ(d.empty(), t.empty()) << t;
    EXPECT_TRUE(d == t);
    const DigestText copy = d;
    DigestText from = copy;
    const DigestText moved = std::move(from);
    EXPECT_EQ(moved.value(), t);
    for (const std::string& other : texts) {
      DigestText o;
      o = other;
      std::string key_a, key_b;
      d.append_key(key_a);
      o.append_key(key_b);
      EXPECT_EQ(d == o, t == other) << t << " / " << other;
      EXPECT_EQ(key_a == key_b, t == other) << t << " / " << other;
      EXPECT_EQ(d == other, t == other) << t << " / " << other;
    }
    d.reset();
    EXPECT_FALSE(d.has_value());
    EXPECT_TRUE(d == std::optional<std::string>());
  }
}

TEST(WildcardTest, EveryRule) {
  struct Row {
    std::string pattern, text;
    bool match;
  } rows[] = {
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "a.tmp.x", false},
      {"*", "", true},
      {"a*", "a", true},
      {"*/b", "x/y/b", true},  // '*' crosses '/'
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*a*a*a", "aaaa", true},
      {"*.tmp", ".tmp", true},  // a leading dot is not special
      {"?", "é", true},         // one code point, not one byte
      {"?", "ab", false},
      {"??", "a", false},
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[c-a]", "b", false},  // a reversed range holds nothing
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[a-]", "-", true},  // a '-' at the end is a member
      {"[]]", "]", true},   // a ']' right after '[' is a member
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[*]", "*", true},  // special characters in brackets are literal
      {"[*]", "x", false},
      {"[?]", "?", true},
      {"[[]", "[", true},
      {"[ab", "[ab", true},  // an unclosed '[' is literal
      {"[ab", "a", false},
      {"a\\b", "a\\b", true},  // no escape character
      {"a\\*", "a\\xyz", true},
      {"[é-ë]", "ê", true},  // ranges by code point
      {"ab", "abc", false},
      {"abc", "ab", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(wildcard_match(text::decode(r.pattern), text::decode(r.text)), r.match) << r.pattern << " vs " << r.text;
}

TEST(WildcardTest, IgnoreMatchesNameOrRelativePathInAnyCase) {
  struct Row {
    std::string pattern, name, rel;
    bool ignored;
  } rows[] = {
      {"*.tmp", "x.TMP", "a/b/x.TMP", true},
      {"cache", "Cache", "deep/down/Cache", true},
      {"photos/raw", "raw", "photos/raw", true},
      {"photos/raw", "raw", "x/photos/raw", false},
      {"*/build", "build", "build", false},
      {"*/build", "build", "a/build", true},
      {"photos/*", "photos", "photos", false},
      {"photos/*", "a.jpg", "photos/a.jpg", true},
      {"photos/*", "a.jpg", "photos/sub/a.jpg", true},
      {"build/", "build", "build", false},
      {"ÄRGER*", "ärger.txt", "ärger.txt", true},        // full Unicode lower-casing
      {"straße", "STRASSE", "STRASSE", false},           // lower-casing, not case folding
      {"bad\xff*", "bad\xff.txt", "bad\xff.txt", true},  // invalid bytes compare as themselves
      // plain names, prefixes and suffixes, with their near misses
      {"THUMBS.DB", "thumbs.db", "a/thumbs.db", true},
      {"Thumbs.db", "Thumbs.db.bak", "Thumbs.db.bak", false},
      {"._*", "._\xc3\xa4rger", "d/._\xc3\xa4rger", true},
      {"._*", "x._", "x._", false},
      {"*.lock", "a.lock.txt", "a.lock.txt", false},
      {"*.tmp", "\xe2.tmp", "\xe2.tmp", true},  // a stray byte before the suffix
      {"*.local/share/trash", "Trash", "home/.local/share/Trash", true},
      {"*", "anything", "anything", true},
      {"AB*", "ab", "x/ab", true},       // the prefix alone
      {"*.TMP", "T", "a/T", false},      // text shorter than the suffix
      {"\xe2\x84\xaa", "K", "K", true},  // the Kelvin sign lower-cases to ASCII
      {"a*b", "axxb", "axxb", true},
      {"a*b", "axxbc", "axxbc", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(is_ignored(r.name, r.rel, {r.pattern}), r.ignored) << r.pattern << " vs " << r.rel;
  EXPECT_FALSE(is_ignored("a.tmp", "a.tmp", {}));
  EXPECT_TRUE(is_ignored("a.tmp", "a.tmp", {"*.bak", "*.tmp"}));
}

TEST(IgnoreFileTest, ParsesLinesCommentsAndBlanks) {
  EXPECT_EQ(parse_ignore_text("   # a comment\n\n   *.bak  \n"), std::vector<std::string>{"*.bak"});
  EXPECT_EQ(parse_ignore_text("a\r\nb\rc\nd\u2028e\x0b"
                              "f\xc2\x85g"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(parse_ignore_text("[#]tag\n#tag\n"), std::vector<std::string>{"[#]tag"});
  EXPECT_EQ(parse_ignore_text("\xef\xbb\xbf*.tmp\n"), std::vector<std::string>{"*.tmp"});
  // Not UTF-8: kept as it is, and the other lines still count.
  EXPECT_EQ(parse_ignore_text("caf\xe9\n*.bak"), (std::vector<std::string>{"caf\xe9", "*.bak"}));
  EXPECT_TRUE(parse_ignore_text("").empty());
}

TEST(IgnoreFileTest, ShippedDefaultProtectsRepositoriesKeysClutterMarkersAndCaches) {
  const fs::path shipped =
      fs::path(__FILE__).parent_path().parent_path().parent_path() / "data" / "default_mirn_ignore";
  const std::vector<std::string> patterns = parse_ignore_text(read_file(shipped));
  ASSERT_FALSE(patterns.empty());
  for (const auto& p : patterns) EXPECT_NE(p.front(), '#');
  struct Row {
    std::string name, rel;
    bool ignored;
  } rows[] = {
      {".git", "src/project/.git", true},
      {".hg", ".hg", true},
      {".svn", "old/.svn", true},
      {".ssh", ".ssh", true},
      {".gnupg", ".gnupg", true},
      {"S.gpg-agent.sock", "run/S.gpg-agent.sock", true},
      {".DS_Store", "photos/.DS_Store", true},
      {"Thumbs.db", "photos/2019/Thumbs.db", true},
      {"desktop.ini", "music/desktop.ini", true},
      {"thumbnails", ".cache/thumbnails", true},
      {"Trash", ".local/share/Trash", true},
      {".Trash-1000", "usb/.Trash-1000", true},
      // Empty marker files that programs need where they are.
      {"__init__.py", "src/pkg/__init__.py", true},
      {"py.typed", "src/pkg/py.typed", true},
      {".gitkeep", "logs/.gitkeep", true},
      {".keep", "tmp/.keep", true},
      {".nomedia", "Android/media/.nomedia", true},
      {".placeholder", "assets/.placeholder", true},
      // Dependency and tool caches, left out whole.
      {"node_modules", "web/node_modules", true},
      {"__pycache__", "src/pkg/__pycache__", true},
      {".venv", ".venv", true},
      {".tox", "project/.tox", true},
      {".mypy_cache", "project/.mypy_cache", true},
      {".pytest_cache", ".pytest_cache", true},
      {".gradle", "android/.gradle", true},
      // Live databases' companions and the usual lock files.
      {"places.sqlite-wal", ".mozilla/firefox/x.default/places.sqlite-wal", true},
      {"places.sqlite-shm", ".mozilla/firefox/x.default/places.sqlite-shm", true},
      {"history.db-journal", ".local/share/app/history.db-journal", true},
      {"lock", ".mozilla/firefox/x.default/lock", true},
      {".parentlock", ".mozilla/firefox/x.default/.parentlock", true},
      {"LOCK", ".config/app/Local Storage/leveldb/LOCK", true},
      {"parent.lock", "profile/parent.lock", true},
      {"daemon.pid", "run/daemon.pid", true},
      {"places.sqlite", ".mozilla/firefox/x.default/places.sqlite", false},
      {"journal.txt", "notes/journal.txt", false},
      {"wallpaper.jpg", "photos/wallpaper.jpg", false},
      {"locked.pdf", "documents/locked.pdf", false},
      {"IMG_0001.JPG", "photos/2019/IMG_0001.JPG", false},
      {"report.pdf", "documents/report.pdf", false},
      {"thumbnails", "photos/thumbnails", false},
      {"notes.txt", "projects/git/notes.txt", false},
      {"init.py", "src/pkg/init.py", false},
      {"__init__.pyc", "src/pkg/__init__.pyc", false},
      {"modules", "web/modules", false},
      {"venv", "old/venv", false},
      {"gradle.properties", "android/gradle.properties", false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_ignored(r.name, r.rel, patterns), r.ignored) << r.rel;
}

TEST_F(ScanTest, SeedsTheUserFileFromTheDefaultAndUsesItAtOnce) {
  write_file(home_ / "default_mirn_ignore", "# default\n*.bak\n");
  fs::permissions(home_ / "default_mirn_ignore", fs::perms::owner_read | fs::perms::group_read);
  // Windows keeps times in steps of 100 ns.
  const std::int64_t mtime_ns = std::int64_t{1600000000} * 1000000000 + (testsupport::POSIX ? 123456789 : 123456700);
  testsupport::set_mtime_ns(home_ / "default_mirn_ignore", mtime_ns);
  write_file(root_ / "keep.txt", "k");
  write_file(root_ / "old.bak", "b");

  Mover mover(root_.path());
  ScanResult r = scan_tree(root_.path(), mover);
  EXPECT_EQ(rel_set(r), std::set<std::string>{"keep.txt"});
  EXPECT_EQ(read_file(home_ / ".mirn_ignore"), "# default\n*.bak\n");
  // Windows has a read-only flag for permission bits.
  const fs::perms read_only = testsupport::POSIX
                                  ? fs::perms::owner_read | fs::perms::group_read
                                  : fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  EXPECT_EQ(fs::status(home_ / ".mirn_ignore").permissions(), read_only);
  EXPECT_EQ(testsupport::mtime_ns(home_ / ".mirn_ignore"), mtime_ns);
  std::set<std::string> in_home;
  for (const auto& e : fs::directory_iterator(home_.path())) in_home.insert(platform::path_text(e.path().filename()));
  EXPECT_EQ(in_home, (std::set<std::string>{".mirn_ignore", "default_mirn_ignore"}));  // no temporary left
}

// A listing writes nothing, not even the user's ignore file: it applies the
// shipped default as the seeded file would, and says nothing of a missing
// file. A user file that is there is read as by any scan.
TEST_F(ScanTest, AListingUsesTheDefaultWithoutCreatingTheUserFile) {
  write_file(home_ / "default_mirn_ignore", "*.bak\n");
  write_file(root_ / "keep.txt", "k");
  write_file(root_ / "old.bak", "b");
  write_file(root_ / "draft.tmp", "t");

  ScanResult r = scan_tree_listing(root_.path());
  EXPECT_EQ(rel_set(r), (std::set<std::string>{"keep.txt", "draft.tmp"}));
  EXPECT_FALSE(r.ignore_fallback.has_value());
  EXPECT_FALSE(fs::exists(home_ / ".mirn_ignore"));

  write_file(home_ / ".mirn_ignore", "*.tmp\n");
  r = scan_tree_listing(root_.path());
  EXPECT_EQ(rel_set(r), (std::set<std::string>{"keep.txt", "old.bak"}));
  EXPECT_EQ(read_file(home_ / ".mirn_ignore"), "*.tmp\n");
}

TEST_F(ScanTest, AnExistingUserFileIsReadAndNeverReplaced) {
  write_file(home_ / "default_mirn_ignore", "*.bak\n");
  write_file(home_ / ".mirn_ignore", "*.tmp\n");
  write_file(root_ / "a.bak", "b");
  write_file(root_ / "a.tmp", "t");
  Mover mover(root_.path());
  EXPECT_EQ(rel_set(scan_tree(root_.path(), mover)), std::set<std::string>{"a.bak"});
  EXPECT_EQ(read_file(home_ / ".mirn_ignore"), "*.tmp\n");

  // A dangling link in its place is not written through; the shipped
  // default stands in for it.
  if (!testsupport::POSIX) return;  // a symbolic link needs a privilege on Windows
  fs::remove(home_ / ".mirn_ignore");
  fs::create_symlink(home_ / "elsewhere", home_ / ".mirn_ignore");
  EXPECT_EQ(rel_set(scan_tree(root_.path(), mover)), (std::set<std::string>{"a.tmp"}));
  EXPECT_FALSE(fs::exists(home_ / "elsewhere"));
}

TEST_F(ScanTest, AnOverrideIsReadInsteadAndTheUserFileIsNotCreated) {
  write_file(home_ / "default_mirn_ignore", "*.bak\n");
  write_file(root_ / "a.bak", "b");
  write_file(root_ / "a.tmp", "t");
  EXPECT_EQ(rel_set(scan({"*.tmp"})), std::set<std::string>{"a.bak"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / ".mirn_ignore")));
  EXPECT_EQ(load_ignore_patterns(home_ / "missing"), std::vector<std::string>{});
}

TEST_F(ScanTest, NoDefaultAndNoUserFileMeansNoPatterns) {
  write_file(root_ / "a.bak", "b");
  Mover mover(root_.path());
  ScanResult r = scan_tree(root_.path(), mover);
  EXPECT_EQ(rel_set(r), std::set<std::string>{"a.bak"});
  EXPECT_FALSE(fs::exists(home_ / ".mirn_ignore"));
  ASSERT_TRUE(r.ignore_fallback.has_value());
  EXPECT_FALSE(r.ignore_fallback->default_used);
}

// When the user's ignore file cannot be used, the shipped default applies
// (not no patterns at all), and the result says why. Nothing here may
// block on a pipe or read without end: each scan runs in a child process
// with a time limit and bounded memory.
TEST_F(ScanTest, AnUnusableUserIgnoreFileFallsBackOnTheDefault) {
  write_file(home_ / "default_mirn_ignore", "*.bak\n");
  write_file(root_ / "a.bak", "b");
  write_file(root_ / "a.txt", "t");
  const fs::path user = home_ / ".mirn_ignore";
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string reason;
    bool posix_only = false;  // pipes and links to devices
  } rows[] = {
      {"a folder", [&] { fs::create_directory(user); }, platform::path_text(user) + " is not a regular file"},
      {"a pipe", [&] { testsupport::make_fifo(user); }, platform::path_text(user) + " is not a regular file", true},
      {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", user); },
       platform::path_text(user) + " is not a regular file", true},
      {"a file beyond the bound",
       [&] {
         write_file(user, "*.txt\n");
         fs::resize_file(user, (64 << 20) + 1);
       },
       platform::path_text(user) + " is too large"},
      {"no home folder", [] { ignore_file_locations().user_file.reset(); }, "the home folder is unknown"},
  };
  const fs::path root = root_.path();
  for (const Row& r : rows) {
    if (r.posix_only && !testsupport::POSIX) continue;
    const IgnoreFileLocations where = ignore_file_locations();
    fs::remove_all(user);
    r.arrange();
    const int rc = run_in_child([&] {
      Mover mover(root);
      ScanResult result = scan_tree(root, mover);
      if (rel_set(result) != std::set<std::string>{"a.txt"}) return 1;
      if (!result.ignore_fallback || !result.ignore_fallback->default_used) return 2;
      return result.ignore_fallback->reason == r.reason ? 0 : 3;
    });
    EXPECT_EQ(rc, 0) << r.what;
    ignore_file_locations() = where;
  }
}

TEST_F(ScanTest, LeavesOutBookkeepingQuarantineAndPriorScanRoots) {
  for (const char* rel : {
           "keep.txt",
           ".harvel_state.json",
           ".harvel_hash_cache.json",
           ".mirn_ignore",  // the root's own files
           "sub/.harvel_hash_cache.json",
           "sub/.mirn_ignore",  // skipped in subfolders too
           "sub/.harvel_state.json.tmp",
           "sub/.HARVEL_STATE.JSON",  // other names are files
           "z_Dups_TBD",              // a plain file with a quarantine name
           ".vessik_dups_tbd/x.txt",
           "Z_DUPS_TBD/entered.txt",  // names compare with case (not on Windows)
           "p1/.harvel_state.json",
           "p1/a.txt",  // prior scan roots
           "p2/.vessik_dups_tbd",
           "p2/a.txt",
           "p3/z_Dups_TBD/q.txt",
           "p3/a.txt",
           "p4/inner/a.txt",  // a marker only below it does not count
           "p4/inner/.harvel_state.json",
       }) {
    // On Windows two names that differ only in case are one name: the
    // program's own names then too.
    if (!testsupport::POSIX &&
        (std::string_view(rel) == "Z_DUPS_TBD/entered.txt" || std::string_view(rel) == "sub/.HARVEL_STATE.JSON"))
      continue;
    write_file(root_ / rel, "x");
  }
  write_file(root_ / "p5/a.txt", "x");
  if (testsupport::POSIX)  // followed: no target, no marker
    fs::create_symlink(root_ / "missing", root_ / "p5" / ".harvel_state.json");

  std::vector<long> seen;
  ScanResult r = scan({}, [&](long n) { seen.push_back(n); });
  std::set<std::string> expected = {"keep.txt", "sub/.harvel_state.json.tmp", "sub/.HARVEL_STATE.JSON",
                                    "Z_DUPS_TBD/entered.txt", "p5/a.txt"};
  if (!testsupport::POSIX) expected.erase("Z_DUPS_TBD/entered.txt"), expected.erase("sub/.HARVEL_STATE.JSON");
  EXPECT_EQ(rel_set(r), expected);
  // Only visited files are counted, one call each.
  std::vector<long> counts(expected.size());
  std::iota(counts.begin(), counts.end(), 1L);
  EXPECT_EQ(seen, counts);
  EXPECT_EQ(r.unreadable_count + r.zero_byte_count + r.skipped_move_count, 0);
  // The folders left out as earlier scan roots are named for the summary.
  EXPECT_EQ(std::set<std::string>(r.prior_scan_roots.begin(), r.prior_scan_roots.end()),
            (std::set<std::string>{"p1", "p2", "p3", "p4/inner"}));
  EXPECT_EQ(r.prior_scan_roots.size(), 4u);
}

TEST_F(ScanTest, IgnorePatternsLeaveOutNamesPathsAndWholeFolders) {
  for (const char* rel : {"a.tmp", "d/b.TMP", "x.TMP/inside.txt",      // *.tmp on files and folders
                          "Cache/c.txt", "deep/cache/d.txt",           // cache
                          "photos/raw/r.jpg", "x/photos/raw/r.jpg",    // photos/raw
                          "build/top.o", "sub/build/low.o",            // */build
                          "pics/p.jpg", "pics/sub/q.jpg", "pics.jpg",  // pics/*
                          "keep/k.txt"})
    write_file(root_ / rel, "x");
  std::vector<long> seen;
  ScanResult r =
      scan({"*.tmp", "cache", "photos/raw", "*/build", "pics/*", "keep/"}, [&](long n) { seen.push_back(n); });
  EXPECT_EQ(rel_set(r), (std::set<std::string>{"x/photos/raw/r.jpg", "build/top.o", "pics.jpg", "keep/k.txt"}));
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 3, 4}));
}

TEST_F(ScanTest, ProblemFilesAreMovedAndCountedByKind) {
  TOVRIN_SKIP_UNLESS_POSIX("pipes, sockets and symbolic links in a folder");
  write_file(root_ / "ok.txt", "data");
  write_file(root_ / "d/empty.txt", "");
  testsupport::make_fifo(root_ / "d/pipe");  // never opened, so no hang
  testsupport::make_socket(root_ / "d/sock");
  fs::create_symlink("nowhere", root_ / "d/dangling");
  fs::create_symlink("loop", root_ / "d/loop");
  write_file(root_ / "target.txt", "t");
  fs::create_symlink("../target.txt", root_ / "d/link.txt");

  write_file(root_ / "d/empty-target.txt", "");
  fs::create_symlink("empty-target.txt", root_ / "d/empty_link");
  // Links to what is no file report no bytes, but are in use as they are:
  // a shell writes its history to /dev/null through such a link.
  fs::create_symlink("pipe", root_ / "d/pipe_link");
  fs::create_symlink("sock", root_ / "d/sock_link");
  fs::create_symlink("/dev/null", root_ / "d/.bash_history");

  std::vector<long> seen;
  ScanResult r = scan({}, [&](long n) { seen.push_back(n); });
  EXPECT_EQ(rel_set(r), (std::set<std::string>{"ok.txt", "target.txt", "d/link.txt"}));
  EXPECT_EQ(r.zero_byte_count, 3);
  EXPECT_EQ(r.unreadable_count, 2);
  EXPECT_EQ(r.skipped_move_count, 5) << "the pipe, the socket and the three links to such things";
  EXPECT_EQ(seen.size(), 13u);
  EXPECT_EQ(seen.back(), 13);

  const fs::path q = root_ / ".vessik_dups_tbd";
  EXPECT_TRUE(fs::is_regular_file(q / "zero_byte/d/empty.txt"));
  EXPECT_EQ(fs::read_symlink(q / "zero_byte/d/empty_link"), "empty-target.txt");  // a link is moved as the link it is
  EXPECT_EQ(fs::read_symlink(q / "unreadable/d/dangling"), "nowhere");
  EXPECT_EQ(fs::read_symlink(q / "unreadable/d/loop"), "loop");
  for (const char* gone : {"d/empty.txt", "d/empty-target.txt", "d/empty_link", "d/dangling", "d/loop"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / gone))) << gone;
  // Pipes, sockets and devices belong to running programs: they stay
  // where they are, and so do the links that lead to them.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(root_ / "d/pipe")));
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(root_ / "d/sock")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(q / "zero_byte/d/pipe")));
  for (const char* link : {"d/pipe_link", "d/sock_link", "d/.bash_history"}) {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root_ / link))) << link;
    EXPECT_FALSE(fs::exists(fs::symlink_status(q / "zero_byte" / link))) << link;
  }

  // The link to a file carries its target's size and time; the target stays.
  for (const FileInfo& f : r.files) {
    if (f.rel_path != "d/link.txt") continue;
    EXPECT_EQ(f.size, 1);
    EXPECT_EQ(f.path(), root_ / "d/link.txt");
    const std::int64_t ns = testsupport::mtime_ns(root_ / "target.txt");
    EXPECT_DOUBLE_EQ(f.mtime, static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9);
  }

  // A second scan finds nothing new to move and keeps the records.
  ScanResult again = scan();
  EXPECT_EQ(rel_set(again), rel_set(r));
  EXPECT_EQ(again.zero_byte_count + again.unreadable_count, 0);
}

// A file that another program holds under a write lease (a file server
// with oplocks) refuses every non-blocking open until that program lets go.
// That refusal concerns the one file: it is passed over, named, and left
// where it is, empty or not, by a review's scan and by a listing alike.
TEST_F(ScanTest, AFileUnderAnotherProgramsLeaseIsPassedOverAndTheScanGoesOn) {
  TOVRIN_SKIP_UNLESS_POSIX("leases");
  write_file(root_ / "shared/report.doc", "the client's document");
  write_file(root_ / "shared/lock.tmp", "");
  write_file(root_ / "free.txt", "f");
  {
    const testsupport::WriteLeaseHolder doc(root_ / "shared/report.doc");
    const testsupport::WriteLeaseHolder empty(root_ / "shared/lock.tmp");
    if (!doc.held() || !empty.held()) GTEST_SKIP() << "no leases on this file system";
    for (const bool listing : {true, false}) {
      const ScanResult r = listing ? scan_tree_listing(root_.path(), {}, home_ / "none") : scan();
      EXPECT_EQ(rel_set(r), std::set<std::string>{"free.txt"}) << listing;
      std::set<std::string> passed;
      for (const PassedOver& p : r.passed_over) passed.insert(p.rel_path);
      EXPECT_EQ(passed, (std::set<std::string>{"shared/report.doc", "shared/lock.tmp"})) << listing;
      EXPECT_EQ(r.zero_byte_count + r.unreadable_count, 0) << listing;
    }
  }  // the leases end: a blocking open would wait for their break until then
  EXPECT_EQ(read_file(root_ / "shared/report.doc"), "the client's document");
  EXPECT_TRUE(fs::exists(root_ / "shared/lock.tmp"));
  EXPECT_FALSE(fs::exists(root_ / ".vessik_dups_tbd"));
}

TEST_F(ScanTest, DeviceNodesStayWhereTheyAre) {
  TOVRIN_SKIP_UNLESS_POSIX("device nodes in a folder");
  using testsupport::DeviceKind;
  if (!testsupport::make_device(root_ / "null", DeviceKind::character))
    GTEST_SKIP() << "cannot make a device node here (needs root): " << std::strerror(errno);
  fs::create_directory(root_ / "d");
  ASSERT_TRUE(testsupport::make_device(root_ / "d/loop", DeviceKind::block)) << std::strerror(errno);
  write_file(root_ / "x.txt", "x");
  ScanResult r = scan();
  EXPECT_EQ(rel_set(r), std::set<std::string>{"x.txt"});
  EXPECT_EQ(r.zero_byte_count, 0);
  EXPECT_EQ(r.skipped_move_count, 2);
  EXPECT_TRUE(testsupport::is_device(root_ / "null", DeviceKind::character));
  EXPECT_TRUE(testsupport::is_device(root_ / "d/loop", DeviceKind::block));
  EXPECT_FALSE(fs::exists(root_ / ".vessik_dups_tbd"));
}

// An empty file is an empty file first, whether it can be opened or not.
// Neither is moved when it cannot be opened: whether another program has it
// open (a root daemon's log) cannot be told then, so both stay, each with
// the reason the review shows.
TEST_F(ScanTest, AFileThatCannotBeOpenedIsUnreadableAndStaysWhereItIs) {
  TOVRIN_SKIP_UNLESS_POSIX("permission bits that bind another user");
  write_file(root_ / "d/secret.txt", "s");
  write_file(root_ / "d/open.txt", "o");
  write_file(root_ / "d/empty-secret.txt", "");
  fs::permissions(root_ / "d/secret.txt", fs::perms::none);
  fs::permissions(root_ / "d/empty-secret.txt", fs::perms::none);
  fs::permissions(root_.path(), fs::perms::all);
  fs::permissions(root_ / "d", fs::perms::all);
  const fs::path ignore = home_ / "none";
  int rc = run_as_nobody([&] {
    Mover mover(root_.path());
    std::set<std::string> refused;
    ScanResult r = scan_tree(root_.path(), mover, {}, ignore,
                             [&](ProblemKind kind, const fs::path&, std::string_view rel, const std::exception& e) {
                               const bool told =
                                   std::string_view(e.what()).find("cannot tell whether another program has it open") !=
                                   std::string_view::npos;
                               if (told) refused.insert(std::string(problem_kind_name(kind)) + " " + std::string(rel));
                               return ProblemMoveDecision::skip;
                             });
    if (refused != std::set<std::string>{"unreadable d/secret.txt", "zero_byte d/empty-secret.txt"}) return 2;
    return r.unreadable_count == 0 && r.zero_byte_count == 0 && r.skipped_move_count == 2 && r.files.size() == 1 &&
                   r.files[0].rel_path == "d/open.txt"
               ? 0
               : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::exists(root_ / "d/secret.txt"));
  EXPECT_TRUE(fs::exists(root_ / "d/empty-secret.txt"));
  EXPECT_FALSE(fs::exists(root_ / ".vessik_dups_tbd/unreadable/d/secret.txt"));
}

// A problem file that another program has open (the empty write-ahead log
// of a live database) stays where it is: the program goes on writing into
// it, and moved it would take those writes away from its place. Once the
// program has closed it, the next scan moves it.
TEST_F(ScanTest, AProblemFileOpenInAnotherProgramStaysWhereItIs) {
  write_file(root_ / "db/data.db-wal", "");
  write_file(root_ / "db/other-empty.txt", "");
  std::vector<std::string> warnings;
  const ProblemMoveHandler note = [&](ProblemKind, const fs::path&, std::string_view rel, const std::exception& e) {
    warnings.push_back(std::string(rel) + ": " + e.what());
    return ProblemMoveDecision::skip;
  };
  {
    std::ifstream held(root_ / "db/data.db-wal");
    ASSERT_TRUE(held.is_open());
    Mover mover(root_.path());
    const ScanResult r = scan_tree(root_.path(), mover, {}, home_ / "none", note);
    EXPECT_EQ(r.zero_byte_count, 1);
    EXPECT_EQ(r.skipped_move_count, 1);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("db/data.db-wal: "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("still open in another program"), std::string::npos) << warnings[0];
    EXPECT_TRUE(fs::exists(root_ / "db/data.db-wal"));
    EXPECT_FALSE(fs::exists(root_ / ".vessik_dups_tbd/zero_byte/db/data.db-wal"));
    EXPECT_TRUE(fs::exists(root_ / ".vessik_dups_tbd/zero_byte/db/other-empty.txt"));
  }
  Mover mover(root_.path());
  const ScanResult r = scan_tree(root_.path(), mover, {}, home_ / "none", note);
  EXPECT_EQ(r.zero_byte_count, 1);
  EXPECT_FALSE(fs::exists(root_ / "db/data.db-wal"));
  EXPECT_TRUE(fs::exists(root_ / ".vessik_dups_tbd/zero_byte/db/data.db-wal"));
}

// The checks of the files a folder lists, batched (io_uring), made one
// call at a time on request, and made one call at a time because the
// system refuses io_uring: the same records and problem files, in order.
// Some folders hold more files than one batch, a few of them empty.
TEST_F(ScanTest, BatchedAndPlainChecksFindTheSame) {
  TOVRIN_SKIP_UNLESS_POSIX("io_uring and permission bits that bind another user");
  if (!testsupport::is_superuser())
    GTEST_SKIP() << "needs root, to make a file that nobody may read and scan as nobody";
  if (!testsupport::system_allows_io_uring())
    GTEST_SKIP() << "this system refuses io_uring: every check is a plain one";
  write_file(root_ / "ok.txt", "data");
  write_file(root_ / "d/empty.txt", "");
  write_file(root_ / "d/secret.txt", "s");
  fs::permissions(root_ / "d/secret.txt", fs::perms::none);
  write_file(root_ / "d/secret-empty.txt", "");
  fs::permissions(root_ / "d/secret-empty.txt", fs::perms::none);
  testsupport::make_fifo(root_ / "d/pipe");
  fs::create_symlink("../ok.txt", root_ / "d/link.txt");
  fs::create_symlink("nowhere", root_ / "d/dangling");
  for (int i = 0; i < 300; ++i)
    write_file(root_ / "many" / fmt::format("f{:03}.txt", i), std::string(i % 97 == 0 ? 0 : 1 + i % 5, 'x'));
  for (const char* folder : {"", "d", "many"}) fs::permissions(root_ / folder, fs::perms::all);

  const fs::path root = root_.path();
  const fs::path ignore = home_ / "none";
  const int rc = run_as_nobody([&] {
    using Found = std::tuple<std::vector<std::tuple<std::string, std::int64_t, double>>, std::vector<std::string>, long,
                             long, long>;
    BatchedFileChecks& batching = batched_file_checks();
    const auto scan_by = [&](bool plain_only, long expected_probes) {
      batching.plain_only = plain_only;
      const long before = batching.files_probed;
      const ScanResult r = scan_tree_listing(root, {}, ignore);
      EXPECT_EQ(batching.files_probed - before, expected_probes) << "plain_only " << plain_only;
      Found found;
      for (const FileInfo& f : r.files) std::get<0>(found).emplace_back(f.rel_path, f.size, f.mtime);
      for (const ProblemFile& p : r.problem_files)
        std::get<1>(found).push_back(std::string(problem_kind_name(p.kind)) + " " + p.rel_path);
      std::get<2>(found) = r.unreadable_count;
      std::get<3>(found) = r.zero_byte_count;
      std::get<4>(found) = r.skipped_move_count;
      return found;
    };
    // Every regular file is probed in a batch: ok.txt, three in d, all of many.
    const Found batched = scan_by(false, 1 + 3 + 300);
    std::set<std::string> records;
    for (const auto& [rel, size, mtime] : std::get<0>(batched)) {
      records.insert(rel);
      EXPECT_EQ(size, static_cast<std::int64_t>(fs::file_size(root / rel))) << rel;
      EXPECT_GT(mtime, 0) << rel;
    }
    EXPECT_EQ(records.size(), 2u + 300 - 4);
    EXPECT_TRUE(records.contains("ok.txt") && records.contains("d/link.txt"));
    EXPECT_EQ(std::set<std::string>(std::get<1>(batched).begin(), std::get<1>(batched).end()),
              (std::set<std::string>{"zero_byte d/empty.txt", "unreadable d/secret.txt", "zero_byte d/secret-empty.txt",
                                     "unreadable d/dangling", "zero_byte many/f000.txt", "zero_byte many/f097.txt",
                                     "zero_byte many/f194.txt", "zero_byte many/f291.txt"}));
    EXPECT_EQ(std::get<4>(batched), 1) << "the pipe";

    EXPECT_EQ(scan_by(true, 0), batched);
    EXPECT_TRUE(testsupport::refuse_io_uring());
    EXPECT_EQ(scan_by(false, 0), batched);
    return testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

// The checks of many folders' files made on the walk's thread and a helper
// side by side, or on either alone, batched or one call at a time: the
// same records, problem files, questions to the handler and progress, in
// the same order, all on the calling thread. An abort from the handler
// part-way through ends every variant at the same file, the helper stopped.
TEST_F(ScanTest, ChecksOnTwoThreadsSettleInWalkOrder) {
  TOVRIN_SKIP_UNLESS_POSIX("named pipes");
  // 200 folders of 1 to 6 files, a third of them nested one level down,
  // with empty files, pipes and dangling links spread among them; one
  // folder holds more files than a job takes.
  std::size_t full = 0, empty = 0, pipes = 0, dangling = 0;
  const auto add_file = [&](const fs::path& path, std::size_t size) {
    write_file(path, std::string(size, 'x'));
    ++(size == 0 ? empty : full);
  };
  for (int d = 0; d < 200; ++d) {
    const fs::path folder = d % 3 == 0 ? root_ / fmt::format("top{:03}", d / 3) / fmt::format("d{:03}", d)
                                       : root_ / fmt::format("d{:03}", d);
    for (int f = 0; f < 1 + d % 6; ++f) add_file(folder / fmt::format("f{}.txt", f), (d + f) % 11 == 0 ? 0 : 1 + f);
    if (d % 17 == 0) testsupport::make_fifo(folder / "pipe"), ++pipes;
    if (d % 23 == 0) fs::create_symlink("nowhere", folder / "dangling"), ++dangling;
  }
  for (int i = 0; i < 300; ++i) add_file(root_ / "wide" / fmt::format("w{:03}.txt", i), i % 50 == 0 ? 0 : 2);

  struct Seen {
    std::vector<std::pair<std::string, std::int64_t>> records;
    std::vector<std::string> questions;  // to the handler, each move having failed
    std::vector<long> progress;
    long skipped = 0;
    bool aborted = false;
    bool operator==(const Seen&) const = default;
  };
  using Threads = BatchedFileChecks::Threads;
  BatchedFileChecks& hooks = batched_file_checks();
  const auto scan_with = [&](bool plain_only, Threads threads, std::size_t abort_at) {
    hooks.plain_only = plain_only;
    hooks.threads = threads;
    const long helper_jobs_before = hooks.helper_jobs;
    const std::thread::id caller = std::this_thread::get_id();
    bool elsewhere = false;
    Seen seen;
    FlakyMover mover(root_.path());
    mover.failures_left = 1 << 30;  // the tree stays as it is for the next variant
    auto handler = [&](ProblemKind kind, const fs::path&, std::string_view rel, const std::exception&) {
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      seen.questions.push_back(fmt::format("{} {}", problem_kind_name(kind), rel));
      return seen.questions.size() == abort_at ? ProblemMoveDecision::abort : ProblemMoveDecision::skip;
    };
    auto progress = [&](long n) {
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      seen.progress.push_back(n);
    };
    try {
      const ScanResult r = scan_tree(root_.path(), mover, progress, home_ / "none", handler);
      for (const FileInfo& f : r.files) seen.records.emplace_back(f.rel_path, f.size);
      seen.skipped = r.skipped_move_count;
    } catch (const ScanAborted&) {
      seen.aborted = true;
    }
    const std::string variant = fmt::format("plain_only {} threads {}", plain_only, static_cast<int>(threads));
    EXPECT_FALSE(elsewhere) << variant;
    const long helper_jobs = hooks.helper_jobs - helper_jobs_before;
    if (threads == Threads::walk_only) {
      EXPECT_EQ(helper_jobs, 0) << variant;
    } else if (threads == Threads::helper_only) {
      EXPECT_GT(helper_jobs, 0) << variant;
    }
    return seen;
  };
  struct Restore {
    BatchedFileChecks& hooks;
    ~Restore() {
      hooks.plain_only = false;
      hooks.threads = BatchedFileChecks::Threads::walk_and_helper;
    }
  } restore{hooks};

  const Seen alone = scan_with(true, Threads::walk_only, 0);
  EXPECT_FALSE(alone.aborted);
  EXPECT_EQ(alone.records.size(), full);
  EXPECT_EQ(alone.questions.size(), empty + dangling);
  EXPECT_EQ(static_cast<std::size_t>(alone.skipped), empty + dangling + pipes) << "each problem file and pipe";
  EXPECT_EQ(alone.progress.size(), full + empty + dangling + pipes);

  const std::size_t abort_at = alone.questions.size() / 2;
  const Seen alone_aborted = scan_with(true, Threads::walk_only, abort_at);
  EXPECT_TRUE(alone_aborted.aborted);
  EXPECT_LT(alone_aborted.progress.size(), alone.progress.size());
  for (const bool plain_only : {false, true}) {
    for (const Threads threads : {Threads::walk_and_helper, Threads::walk_only, Threads::helper_only}) {
      const std::string variant = fmt::format("plain_only {} threads {}", plain_only, static_cast<int>(threads));
      EXPECT_TRUE(scan_with(plain_only, threads, 0) == alone) << variant;
      EXPECT_TRUE(scan_with(plain_only, threads, abort_at) == alone_aborted) << variant;
    }
  }
}

// Another user's lost+found (at the top of every ext4 drive) and a folder
// that can be listed but not searched: their markers cannot be tested, so
// they are no prior scan roots, and the walk passes over them.
TEST_F(ScanTest, FoldersWeMayNotSearchArePassedOver) {
  TOVRIN_SKIP_UNLESS_POSIX("permission bits that bind another user");
  if (!testsupport::is_superuser()) GTEST_SKIP() << "needs root, to own the folders and drop to nobody";
  write_file(root_ / "ok.txt", "o");
  write_file(root_ / "lost+found/x.txt", "x");
  fs::permissions(root_ / "lost+found", fs::perms::owner_all);
  write_file(root_ / "closed/a.txt", "a");
  write_file(root_ / "closed/empty.txt", "");
  fs::permissions(root_ / "closed", fs::perms::owner_all | fs::perms::others_read);  // listable, not searchable
  fs::permissions(root_.path(), fs::perms::all);
  const fs::path root = root_.path();
  const fs::path ignore = home_ / "none";
  int rc = run_as_nobody([&] {
    Mover mover(root);
    ScanResult r = scan_tree(root, mover, {}, ignore);
    return rel_list(r) == std::vector<std::string>{"ok.txt"} && r.unreadable_count == 0 && r.zero_byte_count == 0 ? 0
                                                                                                                  : 1;
  });
  EXPECT_EQ(rc, 0);
  for (const char* stays : {"lost+found/x.txt", "closed/a.txt", "closed/empty.txt"})
    EXPECT_TRUE(fs::exists(root_ / stays)) << stays;
}

TEST_F(ScanTest, EmptyMissingAndUnlistableRootsGiveNothing) {
  std::vector<long> seen;
  auto count = [&](long n) { seen.push_back(n); };
  EXPECT_TRUE(scan({}, count).files.empty());

  Mover mover(root_ / "missing");
  ScanResult missing = scan_tree(root_ / "missing", mover, count, home_ / "none");
  EXPECT_TRUE(missing.files.empty());

  EXPECT_TRUE(seen.empty());
  if (!testsupport::POSIX) return;  // permission bits that bind another user
  write_file(root_ / "locked/a.txt", "a");
  // Searchable, not listable, for its owner too: the tests may run as nobody.
  fs::permissions(root_ / "locked", fs::perms::owner_exec | fs::perms::others_exec);
  fs::permissions(root_.path(), fs::perms::all);
  const fs::path locked = root_ / "locked";
  const fs::path ignore = home_ / "none";
  EXPECT_EQ(run_as_nobody([&] {
              Mover m(locked);
              ScanResult r = scan_tree(locked, m, {}, ignore);
              return r.files.empty() && r.unreadable_count == 0 ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(seen.empty());
}

TEST_F(ScanTest, AnUnlistableSubfolderContributesNothing) {
  TOVRIN_SKIP_UNLESS_POSIX("permission bits that bind another user");
  write_file(root_ / "open/a.txt", "a");
  write_file(root_ / "shut/b.txt", "b");
  // Searchable, not listable, for its owner too: the tests may run as nobody.
  fs::permissions(root_ / "shut", fs::perms::owner_exec | fs::perms::others_exec);
  fs::permissions(root_.path(), fs::perms::all);
  const fs::path root = root_.path();
  const fs::path ignore = home_ / "none";
  EXPECT_EQ(run_as_nobody([&] {
              Mover m(root);
              ScanResult r = scan_tree(root, m, {}, ignore);
              return r.files.size() == 1 && r.files[0].rel_path == "open/a.txt" ? 0 : 1;
            }),
            0);
}

TEST_F(ScanTest, LinksToFoldersAreNeitherEnteredNorRecorded) {
  TOVRIN_SKIP_UNLESS_POSIX("a symbolic link needs a privilege on Windows");
  write_file(root_ / "real/a.txt", "a");
  fs::create_directory_symlink("real", root_ / "alias");
  fs::create_directory_symlink(".", root_ / "real/self");
  EXPECT_EQ(rel_set(scan()), std::set<std::string>{"real/a.txt"});
}

// The walk order: a folder's files come before anything below it, and
// each subfolder's whole subtree comes before the next subfolder's, both
// in the order the system lists them.
TEST_F(ScanTest, WalksTopDownInListingOrder) {
  for (const char* rel : {"r1.txt", "r2.txt", "A/a1.txt", "A/B/b1.txt", "A/B/b2.txt", "A/C/c1.txt", "A/a2.txt",
                          "D/d1.txt", "D/E/F/f1.txt", "G/g1.txt", "r3.txt"})
    write_file(root_ / rel, "x");
  std::vector<std::string> expected;
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir, const std::string& rel) {
    std::vector<std::string> subfolders;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = platform::path_text(e.path().filename());
      std::string child = rel.empty() ? name : rel + "/" + name;
      if (e.is_directory())
        subfolders.push_back(name);
      else
        expected.push_back(child);
    }
    for (const auto& s : subfolders) walk(dir / s, rel.empty() ? s : rel + "/" + s);
  };
  walk(root_.path(), "");
  EXPECT_EQ(rel_list(scan()), expected);
}

// A folder of many files is checked on several threads: records, moves and
// progress must still come one by one in listing order.
TEST_F(ScanTest, AFullFolderIsSettledInListingOrder) {
  for (int i = 0; i < 96; ++i) {
    const std::string stem = "file_" + std::to_string(i) + (i % 5 == 0 ? " - Copy" : "");
    write_file(root_ / "many" / (stem + (i % 9 == 0 ? ".tmp" : ".txt")), i % 7 == 0 ? "" : "data");
  }
  std::vector<std::string> expected_records, expected_empty;
  for (const auto& e : fs::directory_iterator(root_ / "many")) {
    const std::string name = platform::path_text(e.path().filename());
    if (name.ends_with(".tmp")) continue;  // ignored below
    (fs::file_size(e.path()) == 0 ? expected_empty : expected_records).push_back("many/" + name);
  }

  std::vector<long> seen;
  const ScanResult r = scan({"*.tmp"}, [&](long n) { seen.push_back(n); });
  EXPECT_EQ(rel_list(r), expected_records);
  for (const FileInfo& f : r.files)
    EXPECT_EQ(f.norm_name, normalize_name(text::split_name(text::last_component(f.rel_path)).stem)) << f.rel_path;
  EXPECT_EQ(r.zero_byte_count, static_cast<long>(expected_empty.size()));
  std::vector<long> counting(expected_records.size() + expected_empty.size());
  std::iota(counting.begin(), counting.end(), 1L);
  EXPECT_EQ(seen, counting);
  for (const std::string& rel : expected_empty)
    EXPECT_TRUE(fs::is_regular_file(root_ / ".vessik_dups_tbd/zero_byte" / rel)) << rel;
}

TEST_F(ScanTest, VeryDeepTreesAndOverlongPathsAreWalked) {
  // A single chain far beyond the path-length limit.
  const std::string long_name(200, 'n');
  // Under wine, also within Linux's limit of 4096 bytes, which its paths meet.
  std::vector<std::string> chain = testsupport::make_deep_chain(root_.path(), testsupport::POSIX ? 60 : 4, long_name);
  ScanResult r = scan();
  EXPECT_EQ(rel_list(r), chain);
  ASSERT_FALSE(r.files.empty());
  EXPECT_GT(r.files.back().path().native().size(), testsupport::SYSTEM_PATH_LIMIT);
  EXPECT_EQ(r.files.back().path(), root_.path() / r.files.back().rel_path);
}

// Hashing reaches the files the walk reaches past the path-length limit:
// a chain of copies of one content, most of them far past the limit,
// makes one group of exact duplicates.
TEST_F(ScanTest, CopiesPastThePathLengthLimitAreHashedAndGrouped) {
  if (!testsupport::POSIX) GTEST_SKIP() << "under wine, paths stay within Linux's limit";
  const std::vector<std::string> chain = testsupport::make_deep_chain(root_.path(), 45, std::string(200, 'n'));
  ScanResult r = scan();
  ASSERT_EQ(r.files.size(), chain.size());
  ASSERT_GT(r.files.back().path().native().size(), 2 * testsupport::SYSTEM_PATH_LIMIT);
  // SHA-256 of "x".
  EXPECT_EQ(compute_sha256(r.files.back().path()), "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  std::vector<FileInfo*> records;
  for (FileInfo& f : r.files) records.push_back(&f);
  const std::vector<DupGroup> groups = build_dup_groups(records, {.no_phash = true});
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups[0].tier, Tier::definite);
  EXPECT_EQ(groups[0].files.size(), chain.size());
}

TEST_F(ScanTest, ABranchingDeepTreeReopensFoldersItHadToClose) {
  // 150 levels, each with side folders beside the way down. Wherever a side
  // folder is listed after the way down, the walk must come back to that
  // level after a deep subtree, past the folders it keeps open.
  const int depth = 150;
  std::set<std::string> expected;
  std::string prefix;
  fs::path dir = root_.path();
  std::vector<fs::path> levels;
  for (int i = 0; i < depth; ++i) {
    levels.push_back(dir);
    for (const char* side : {"a", "b", "c"}) {
      // Windows lists a folder in name order: one side folder sorts after the way down.
      const char lead = testsupport::POSIX || side[0] != 'c' ? 's' : 'z';
      const std::string name = fmt::format("{}{}{}", lead, i, side);
      write_file(dir / name / "s.txt", "s");
      expected.insert(prefix + name + "/s.txt");
    }
    const std::string down = fmt::format("w{}", i);
    prefix.append(down).append("/");
    dir /= down;
  }
  write_file(dir / "bottom.txt", "b");
  expected.insert(prefix + "bottom.txt");

  int levels_to_return_to = 0;
  for (int i = 0; i < depth; ++i) {
    bool after_down = false;
    for (const std::string& name : testsupport::names_in_listing_order(levels[i])) {
      if (after_down) {
        ++levels_to_return_to;
        break;
      }
      after_down = name[0] == 'w';
    }
  }
  ASSERT_GT(levels_to_return_to, int(MAX_OPEN_FOLDERS)) << "the listing order gives no deep stack";

  ScanResult r = scan();
  EXPECT_EQ(rel_set(r), expected);
  EXPECT_EQ(r.files.size(), expected.size());
}

TEST_F(ScanTest, HandlerAnswersDecideWhatHappensToAProblemFile) {
  using D = ProblemMoveDecision;
  struct Row {
    const char* what;
    std::vector<D> answers;
    int failures;  // of the mover's final step
    long zero_byte, skipped;
    bool aborted;
  } rows[] = {
      {"retry then success", {D::retry}, 1, 1, 0, false},
      {"retry, retry", {D::retry, D::retry}, 2, 0, 1, false},
      {"skip", {D::skip}, 1, 0, 1, false},
      {"retry, abort", {D::retry, D::abort}, 2, 0, 0, true},
      {"abort", {D::abort}, 1, 0, 0, true},
  };
  for (const Row& row : rows) {
    TempDir root;
    write_file(root / "empty.txt", "");
    write_file(root / "full.txt", "f");
    FlakyMover mover(root.path());
    mover.failures_left = row.failures;
    size_t calls = 0;
    std::vector<std::string> messages;
    auto handler = [&](ProblemKind kind, const fs::path& path, std::string_view rel, const std::exception& e) {
      EXPECT_EQ(kind, ProblemKind::zero_byte);
      EXPECT_EQ(path, root / "empty.txt");
      EXPECT_EQ(rel, "empty.txt");
      messages.push_back(e.what());
      mover.errno_value = EACCES;  // so the second failure reads differently
      return row.answers.at(calls++);
    };
    std::vector<long> seen;
    try {
      ScanResult r = scan_tree(
          root.path(), mover, [&](long n) { seen.push_back(n); }, home_ / "none", handler);
      EXPECT_FALSE(row.aborted) << row.what;
      EXPECT_EQ(r.zero_byte_count, row.zero_byte) << row.what;
      EXPECT_EQ(r.skipped_move_count, row.skipped) << row.what;
      EXPECT_EQ(rel_set(r), std::set<std::string>{"full.txt"}) << row.what;
      EXPECT_EQ(seen.size(), 2u) << row.what;  // moved or skipped, the file counts
      EXPECT_EQ(fs::exists(root / "empty.txt"), row.skipped == 1) << row.what;
    } catch (const ScanAborted& e) {
      EXPECT_TRUE(row.aborted) << row.what;
      EXPECT_EQ(std::string(e.what()), messages.back()) << row.what;
      EXPECT_EQ(e.path, std::optional<fs::path>(root / "empty.txt"));
      EXPECT_THROW(std::rethrow_exception(e.cause), OsError);
      EXPECT_TRUE(fs::exists(root / "empty.txt"));
    }
    EXPECT_EQ(calls, row.answers.size()) << row.what;
    if (messages.size() == 2) {
      EXPECT_NE(messages[0], messages[1]) << row.what;
      EXPECT_NE(messages[1].find(std::strerror(EACCES)), std::string::npos) << row.what;
    }
  }
}

TEST_F(ScanTest, WithoutAHandlerAFailedProblemMoveEndsTheScan) {
  write_file(root_ / "empty.txt", "");
  FlakyMover mover(root_.path());
  mover.failures_left = 1;
  try {
    scan_tree(root_.path(), mover, {}, home_ / "none");
    ADD_FAILURE() << "expected the move's error";
  } catch (const OsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not move " + platform::path_text(root_ / "empty.txt") + " -> ", 0),
              0u);
  }
  EXPECT_TRUE(fs::exists(root_ / "empty.txt"));
}

TEST(ScanInternals, RelativePathsAndPriorRoots) {
  EXPECT_EQ(to_posix_rel("/data", "/data/a/b.txt"), "a/b.txt");
  EXPECT_EQ(to_posix_rel("/data", "/data"), "");
  TempDir dir;
  EXPECT_FALSE(is_prior_scan_root(dir.path()));
  fs::create_directory(dir / "z_Dups_TBD");
  EXPECT_TRUE(is_prior_scan_root(dir.path()));
}

// A state save cut short by a kill leaves its temporary file in the root,
// and a review killed before its end leaves the state's journal there;
// the next scan must not take them for the user's files (empty, one would
// be moved into the quarantine). The same names in a subfolder are user
// files.
TEST_F(ScanTest, ALeftoverStateTemporaryInTheRootIsNotAFile) {
  for (const char* name : {".harvel_state.json.tmp", ".harvel_state.json.journal", ".harvel_state.json.journal.1"}) {
    SCOPED_TRACE(name);
    for (const auto& e : fs::directory_iterator(root_.path())) fs::remove_all(e.path());
    write_file(root_ / name, "");
    write_file(root_ / "keep.txt", "x");
    write_file(root_ / "sub" / name, "y");
    ScanResult r = scan();
    EXPECT_EQ(rel_set(r), (std::set<std::string>{"keep.txt", std::string("sub/") + name}));
    EXPECT_EQ(r.zero_byte_count, 0);
    EXPECT_TRUE(fs::exists(root_ / name));
  }
}

// File systems that show the system's own objects (processes, kernel
// settings, devices) are never entered, wherever they are mounted; an
// ordinary memory file system is.
TEST_F(ScanTest, PseudoFileSystemsAreNeverEntered) {
  TOVRIN_SKIP_UNLESS_POSIX("mount namespaces and the system's pseudo file systems");
  if (!testsupport::is_superuser()) GTEST_SKIP() << "mounting needs root";
  write_file(root_ / "a.txt", "a");
  struct Mount {
    const char* folder;
    const char* type;
  } mounts[] = {{"proc_here", "proc"}, {"sys_here", "sysfs"}, {"dev_here", "devtmpfs"}, {"mem_here", "tmpfs"}};
  for (const Mount& m : mounts) fs::create_directory(root_ / m.folder);
  const fs::path root = root_.path();
  const fs::path ignore = home_ / "none";
  const int rc = testsupport::run_in_mount_namespace([&] {
    for (const Mount& m : mounts)
      if (!testsupport::mount_file_system(m.type, root / m.folder)) return testsupport::NO_MOUNT_NAMESPACE;
    write_file(root / "mem_here/m.txt", "m");
    Mover mover(root);
    ScanResult r = scan_tree(root, mover, {}, ignore);
    if (rel_set(r) != std::set<std::string>{"a.txt", "mem_here/m.txt"}) return 1;
    return r.zero_byte_count + r.unreadable_count + r.skipped_move_count == 0 ? 0 : 2;
  });
  if (rc == testsupport::NO_MOUNT_NAMESPACE) GTEST_SKIP() << "cannot mount these file systems here (needs root)";
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(root_ / ".vessik_dups_tbd"));
}

// Descriptors running short while a file's first byte is read say nothing
// about the file: it is tried again, and when the shortage lasts the scan
// ends with that error; never is a healthy file taken for unreadable. A
// thread here keeps taking the last free descriptor.
TEST_F(ScanTest, RunningOutOfDescriptorsNeverMakesAHealthyFileUnreadable) {
  TOVRIN_SKIP_UNLESS_POSIX("a limit on the number of open descriptors");
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker probes memory through a pipe of its
  // own; without a free descriptor it takes every new object for a bad one.
  GTEST_SKIP() << "the sanitizers' own checks need the descriptors this test takes away";
#endif
  constexpr int FILES = 20;
  for (int i = 0; i < FILES; ++i) write_file(root_ / fmt::format("f{:02}.txt", i), "data");
  const fs::path root = root_.path();
  const fs::path ignore = home_ / "none";
  const int rc = run_in_child([&] {
    Mover mover(root);
    auto skip = [](ProblemKind, const fs::path&, std::string_view, const std::exception&) {
      return ProblemMoveDecision::skip;
    };
    // Two descriptors left for the root and its listing.
    return testsupport::run_short_of_descriptors([&] {
      try {
        ScanResult r = scan_tree(root, mover, {}, ignore, skip);
        return r.files.size() == FILES && r.unreadable_count == 0 && r.skipped_move_count == 0 ? 0 : 1;
      } catch (const OsError& e) {
        return e.code() == EMFILE ? 0 : 2;
      }
    });
  });
  EXPECT_EQ(rc, 0);
  for (int i = 0; i < FILES; ++i) EXPECT_TRUE(fs::exists(root_ / fmt::format("f{:02}.txt", i))) << i;
  EXPECT_FALSE(fs::exists(root_ / ".vessik_dups_tbd"));
}

// A tree whose folders hold more entries than one read of the listing
// takes, with odd entries among them, walked with the checks on any number
// of helper threads: the same records, problem files and passed-over
// entries, in the order a plain recursive walk over the system's listing
// gives (each folder's files in listing order, then each subfolder's whole
// subtree in listing order).
TEST_F(ScanTest, AWideAndDeepTreeIsWalkedInTheSystemsListingOrder) {
  TOVRIN_SKIP_UNLESS_POSIX("named pipes, symbolic links and names that are no UTF-8");
  const std::string long_stem(200, 'l');
  // 1,500 files of long names in one folder, with folders among them.
  for (int i = 0; i < 1500; ++i) {
    const fs::path wide = root_ / "wide";
    write_file(wide / fmt::format("{}{:04}.txt", long_stem, i), i % 97 == 0 ? "" : "w");
    if (i % 50 == 0) write_file(wide / fmt::format("sub{:02}", i / 50) / "inner.txt", "i");
  }
  // 600 folders of one file each beside each other, and three levels of
  // folders below some of them.
  for (int i = 0; i < 600; ++i) {
    const fs::path folder = root_ / "many" / fmt::format("{}{:03}", std::string(120, 'f'), i);
    write_file(folder / "only.txt", "o");
    if (i % 40 == 0) write_file(folder / "a" / "b" / "c" / "deep.txt", "d");
  }
  // Odd entries.
  const fs::path odd = root_ / "odd";
  for (const std::string& name :
       {std::string(255, 'n'), std::string("new\nline"), std::string("  spaced  "), std::string("-dash"),
        std::string("..."), std::string(".hidden"), std::string("\xff\xfe not utf-8"), std::string("tab\there")})
    write_file(odd / name, "x");
  write_file(odd / "empty", "");
  testsupport::make_fifo(odd / "pipe");
  fs::create_symlink("nowhere", odd / "dangling");
  fs::create_symlink("..", odd / "up");  // a link to a folder: never entered
  fs::create_symlink(".hidden", odd / "to-a-file");
  write_file(odd / "sub" / "x.txt", "x");

  // What a plain recursive walk over the system's listing finds.
  struct Seen {
    std::vector<std::string> records;
    std::vector<std::string> problems;  // kind and path
    std::vector<std::string> prior_roots;
    long skipped = 0;
    bool operator==(const Seen&) const = default;
  };
  Seen expected;
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir, const std::string& rel) {
    std::vector<std::string> subfolders;
    for (const std::string& name : testsupport::names_in_listing_order(dir)) {
      const std::string child = rel.empty() ? name : rel + "/" + name;
      const fs::file_status own = fs::symlink_status(dir / name);
      std::error_code ec;
      const fs::file_status target = fs::status(dir / name, ec);
      if (fs::is_directory(own)) {
        subfolders.push_back(name);
      } else if (fs::is_directory(target)) {
        continue;  // a link to a folder
      } else if (!fs::exists(target)) {
        expected.problems.push_back("unreadable " + child);
      } else if (fs::is_fifo(target)) {
        ++expected.skipped;
      } else if (fs::file_size(dir / name) == 0) {
        expected.problems.push_back("zero_byte " + child);
      } else {
        expected.records.push_back(child);
      }
    }
    for (const std::string& s : subfolders) walk(dir / s, rel.empty() ? s : rel + "/" + s);
  };
  walk(root_.path(), "");
  ASSERT_GT(expected.records.size(), 2000u);

  using Threads = BatchedFileChecks::Threads;
  BatchedFileChecks& hooks = batched_file_checks();
  struct Restore {
    BatchedFileChecks& hooks;
    ~Restore() {
      hooks.plain_only = false;
      hooks.threads = Threads::walk_and_helper;
      hooks.helpers = 0;
    }
  } restore{hooks};
  struct Variant {
    bool plain_only;
    Threads threads;
    unsigned helpers;
  };
  for (const Variant v : {Variant{false, Threads::walk_only, 0}, Variant{true, Threads::walk_only, 0},
                          Variant{false, Threads::walk_and_helper, 1}, Variant{false, Threads::walk_and_helper, 5},
                          Variant{true, Threads::walk_and_helper, 5}, Variant{false, Threads::helper_only, 3}}) {
    hooks.plain_only = v.plain_only;
    hooks.threads = v.threads;
    hooks.helpers = v.helpers;
    const std::string variant =
        fmt::format("plain_only {} threads {} helpers {}", v.plain_only, static_cast<int>(v.threads), v.helpers);
    const long helper_jobs_before = hooks.helper_jobs;
    write_file(home_ / "no_patterns", "");
    const ScanResult r = scan_tree_listing(root_.path(), {}, home_ / "no_patterns");
    Seen seen;
    for (const FileInfo& f : r.files) seen.records.push_back(f.rel_path);
    for (const ProblemFile& p : r.problem_files)
      seen.problems.push_back(fmt::format("{} {}", problem_kind_name(p.kind), p.rel_path));
    seen.prior_roots = r.prior_scan_roots;
    seen.skipped = r.skipped_move_count;
    EXPECT_EQ(seen.records, expected.records) << variant;
    EXPECT_EQ(seen.problems, expected.problems) << variant;
    EXPECT_TRUE(seen == expected) << variant;
    const long helper_jobs = hooks.helper_jobs - helper_jobs_before;
    if (v.threads == Threads::walk_only) {
      EXPECT_EQ(helper_jobs, 0) << variant;
    }
    if (v.threads == Threads::helper_only) {
      EXPECT_GT(helper_jobs, 0) << variant;
    }
  }
}
