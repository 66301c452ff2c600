// Undo and look-before-you-leap from the command line: a review undone by
// --restore, and --list / --json leaving the tree exactly as it was.
#include "e2e/e2e_runner.h"
#include "e2e/json_schema_check.h"
#include "e2e/review_output.h"
#include "support/test_support.h"
#include "util/json_io.h"
#include "util/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

namespace fs = std::filesystem;
using namespace e2e;
using testing::HasSubstr;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

RunResult tovrin(const std::vector<std::string>& args, const std::string& answers = {}) {
  RunOptions o;
  o.args = args;
  o.stdin_mode = StdinMode::bytes;
  o.input = answers;
  o.timeout = std::chrono::seconds(90);
  return run(o);
}

std::string repeated(const std::string& answer, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += answer + "\n";
  return s;
}

// What a file or folder is: its content (files), its target (links), and
// the times that any change would move.
struct Entry {
  std::string what;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << e.what.substr(0, 40) << " m=" << e.mtime_ns << " c=" << e.ctime_ns;
}

std::int64_t ns(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// Every entry below `root` (the root itself as ""), with times when asked.
std::map<std::string, Entry> snapshot(const fs::path& root, bool with_ctime) {
  std::map<std::string, Entry> out;
  auto add = [&](const fs::path& p, const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    Entry e;
    if (S_ISLNK(st.st_mode))
      e.what = "-> " + fs::read_symlink(p).native();
    else if (S_ISDIR(st.st_mode))
      e.what = "<dir>";
    else if (S_ISREG(st.st_mode))
      e.what = read_file(p);
    else
      e.what = "<node>";
    e.mtime_ns = ns(st.st_mtim);
    if (with_ctime) e.ctime_ns = ns(st.st_ctim);
    out[rel] = e;
  };
  add(root, "");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    add(it->path(), it->path().lexically_relative(root).native());
  return out;
}

// The user's files only: no quarantine folder, no bookkeeping file, and
// no folder times (emptied and refilled folders differ there).
std::map<std::string, Entry> user_files(const fs::path& root) {
  std::map<std::string, Entry> out;
  for (auto& [rel, e] : snapshot(root, false)) {
    if (rel.empty() || rel.starts_with(DUPS) || rel == STATE || rel == CACHE) continue;
    out[rel] = e.what == "<dir>" ? Entry{"<dir>"} : e;
  }
  return out;
}

// Copies in several folders, some three-fold, unique files, zero-byte
// files, and one copy whose quarantine place a problem file takes first:
// "keep.txt" lies at the top, so it is the first member of its group and
// a review that keeps the first file moves zero_byte/n.txt, whose natural
// place in the quarantine the zero-byte n.txt took during the scan.
void make_review_tree(const fs::path& root) {
  std::mt19937 rng(151515);
  auto blob = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  for (int i = 0; i < 12; ++i) {
    const std::string content = blob(100 + static_cast<size_t>(i) * 13);
    write_file(root / fmt::format("photos/{}/img_{}.jpg", 2020 + i % 3, i), content);
    write_file(root / fmt::format("backup/b{}/img_{}.jpg", i % 2, i), content);
    if (i % 3 == 0) write_file(root / fmt::format("more/копия_{}.jpg", i), content);
  }
  for (int i = 0; i < 10; ++i)
    write_file(root / fmt::format("unique/u_{}.bin", i), blob(3000 + static_cast<size_t>(i)));
  const std::string shared = blob(77);
  write_file(root / "keep.txt", shared);
  write_file(root / "zero_byte/n.txt", shared);
  write_file(root / "n.txt", "");
  write_file(root / "empty/e1.txt", "");
  write_file(root / "empty/deeper/e2.txt", "");
}

std::string restore_summary_line(const std::string& name, long n) { return fmt::format("  {:<15}: {}", name, n); }

TEST(E2eRestore, RestoreUndoesAReviewExactlyAndASecondRestoreChangesNothing) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  make_review_tree(root);
  const auto before = user_files(root);

  const RunResult review = tovrin({root.native()}, repeated("1", 60));
  ASSERT_EQ(review.exit_code, 0) << review.out;
  const std::vector<ShownGroup> shown = shown_groups(review.out);
  ASSERT_GE(shown.size(), 10u) << review.out;
  ASSERT_TRUE(fs::exists(root / DUPS / "zero_byte/n_1.txt")) << "the review made a collision name";
  ASSERT_TRUE(fs::exists(root / DUPS / "zero_byte/empty/deeper/e2.txt"));
  ASSERT_NE(user_files(root), before);

  const RunResult restore = tovrin({"--restore", root.native()});
  EXPECT_EQ(restore.exit_code, 0) << restore.out;
  EXPECT_EQ(user_files(root), before);
  EXPECT_THAT(restore.out, HasSubstr("Restore complete."));
  EXPECT_THAT(restore.out, HasSubstr(restore_summary_line("Conflicts", 0)));
  // Only the log is left in the quarantine folder.
  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(root / DUPS)) left.push_back(e.path().filename().native());
  EXPECT_THAT(left, testing::ElementsAre("move_log.txt"));

  const auto after_first = snapshot(root, true);
  const RunResult again = tovrin({"--restore", root.native()});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr(restore_summary_line("Restored", 0)));
  EXPECT_EQ(snapshot(root, true), after_first);
}

TEST(E2eRestore, AFileAtAnOriginalPathIsLeftAloneAndReported) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "a.txt", "copy");
  write_file(root / "docs/a.txt", "copy");
  write_file(root / "b.txt", "other copy");
  write_file(root / "docs/b.txt", "other copy");
  ASSERT_EQ(tovrin({root.native()}, "1\n1\n").exit_code, 0);
  ASSERT_TRUE(fs::exists(root / DUPS / "docs/a.txt"));
  write_file(root / "docs/a.txt", "someone else's file");

  // First only what matches the pattern (letter case does not count).
  const RunResult some = tovrin({"--restore", root.native(), "--only", "DOCS/B*"});
  EXPECT_EQ(some.exit_code, 0) << some.out;
  EXPECT_EQ(read_file(root / "docs/b.txt"), "other copy");
  EXPECT_THAT(some.out, testing::Not(HasSubstr("docs/a.txt")));
  EXPECT_THAT(some.out, HasSubstr(restore_summary_line("Restored", 1)));

  const RunResult restore = tovrin({"--restore", root.native()});
  EXPECT_EQ(restore.exit_code, 0) << restore.out;
  EXPECT_EQ(read_file(root / "docs/a.txt"), "someone else's file");
  EXPECT_EQ(read_file(root / DUPS / "docs/a.txt"), "copy");
  EXPECT_EQ(read_file(root / "docs/b.txt"), "other copy");
  EXPECT_THAT(restore.out, HasSubstr("Conflict: docs/a.txt holds other content"));
  EXPECT_THAT(restore.out, HasSubstr(restore_summary_line("Conflicts", 1)));
  EXPECT_THAT(restore.out, HasSubstr(restore_summary_line("Restored", 0)));
}

// Every tier, zero-byte files, an unreadable link, images left out.
void make_report_tree(const fs::path& root) {
  write_file(root / "d1/photo.jpg", "definite content");
  write_file(root / "d2/photo copy.jpg", "definite content");
  write_file(root / "d3/song.mp3", "second definite");
  write_file(root / "d4/song.mp3", "second definite");
  write_file(root / "p1/report.txt", "abcdef");
  write_file(root / "p2/report.txt", "uvwxyz");
  write_file(root / "s1/notes.txt", "short");
  write_file(root / "s2/notes.txt", "a much longer text");
  write_file(root / "x1/alpha.bin", "12345678");
  write_file(root / "x2/beta.bin", "ABCDEFGH");
  write_file(root / "odd/na\xffme\tx.txt", "odd name copy");
  write_file(root / "odd/other.txt", "odd name copy");
  // Same name, other content and other times: only the weakest tier.
  for (auto [rel, seconds] : {std::pair{"s1/notes.txt", 1500000000}, std::pair{"s2/notes.txt", 1600000000}}) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / rel).c_str(), times, 0), 0);
  }
}

// Zero-byte files and an unreadable link, which a review moves away.
void make_problem_files(const fs::path& root) {
  write_file(root / "e/empty.txt", "");
  write_file(root / "e/deeper/also empty", "");
  fs::create_symlink("missing/target", root / "e/dangling");
}

std::vector<std::vector<std::string>> member_lists(const std::vector<ShownGroup>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const ShownGroup& g : groups) out.push_back(g.paths);
  return out;
}

TEST(E2eRestore, ListAndJsonChangeNothingAndShowTheGroupsOfAReview) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  make_report_tree(root);
  make_problem_files(root);
  // Earlier reviews: a keep (the quarantine folder and the cache are
  // there), a group deferred and one dismissed.
  const RunResult review = tovrin({"--no-phash", root.native()}, "1\n");
  ASSERT_EQ(review.exit_code, 0) << review.out;
  make_report_tree(root);
  const std::vector<ShownGroup> first = shown_groups(tovrin({"--no-phash", root.native()}, "L\nN\nQ\n").out);
  ASSERT_GE(first.size(), 3u);
  make_problem_files(root);

  const auto before = snapshot(root, true);
  const RunResult list = tovrin({"--list", "--no-phash", root.native()});
  EXPECT_EQ(list.exit_code, 0) << list.out << list.err;
  EXPECT_EQ(list.out.find('\r'), std::string::npos) << "no spinner when not on a terminal";
  EXPECT_EQ(snapshot(root, true), before) << "--list changed the tree";
  const RunResult json = tovrin({"--json", "--no-phash", root.native()});
  EXPECT_EQ(json.exit_code, 0) << json.out << json.err;
  EXPECT_EQ(snapshot(root, true), before) << "--json changed the tree";
  const RunResult filtered = tovrin({"--min-size", "10", root.native(), "--json"});
  EXPECT_EQ(filtered.exit_code, 0) << filtered.err;
  EXPECT_EQ(snapshot(root, true), before) << "--json --min-size changed the tree";

  // The document conforms to the schema the README documents.
  const std::optional<json_io::Json> doc = json_io::parse_lenient(json.out);
  ASSERT_TRUE(doc.has_value()) << json.out;
  const std::optional<json_io::Json> schema =
      json_io::parse_lenient(read_file(fs::path(TOVRIN_SOURCE_DIR) / "docs/report.schema.json"));
  ASSERT_TRUE(schema.has_value());
  EXPECT_THAT(schema_violations(*schema, *doc), testing::IsEmpty()) << json.out;
  // The check itself catches a document that breaks it.
  json_io::Json broken = *doc;
  broken.erase("version");
  broken["groups"][0]["files"][0]["size"] = "big";
  EXPECT_EQ(schema_violations(*schema, broken).size(), 2u);

  // Every tier, the deferred group marked, the problem files listed.
  for (const char* tier : {"DEFINITE DUP", "PROBABLE DUP", "POSSIBLE DUP", "SUSPICIOUS"})
    EXPECT_GE((*doc)["totals"]["groups_by_tier"][tier].get<int>(), 1) << tier;
  EXPECT_EQ((*doc)["totals"]["deferred_groups"], 1);
  EXPECT_EQ((*doc)["groups"].back()["deferred"], true);
  std::set<std::string> problems;
  for (const auto& p : (*doc)["problem_files"])
    problems.insert(p["kind"].get<std::string>() + " " + p["path"].get<std::string>());
  EXPECT_EQ(problems,
            (std::set<std::string>{"zero_byte e/empty.txt", "zero_byte e/deeper/also empty", "unreadable e/dangling"}));
  EXPECT_THAT(json.out, HasSubstr(R"(odd/na\udcffme\tx.txt)"));
  const std::optional<json_io::Json> smaller = json_io::parse_lenient(filtered.out);
  ASSERT_TRUE(smaller.has_value());
  EXPECT_LT((*smaller)["groups"].size(), (*doc)["groups"].size()) << "--min-size leaves small files out";

  // The same groups, members in the same order, as the list and as a
  // review show them (on screen a name's control characters and invalid
  // bytes are escaped).
  std::vector<std::vector<std::string>> from_json;
  for (const auto& g : (*doc)["groups"]) {
    std::vector<std::string> paths;
    for (const auto& f : g["files"]) paths.push_back(text::escape_controls(f["path"].get<std::string>()));
    from_json.push_back(paths);
  }
  const RunResult later = tovrin({"--no-phash", root.native()}, repeated("L", 40));
  const std::vector<ShownGroup> reviewed = shown_groups(later.out);
  ASSERT_FALSE(reviewed.empty());
  EXPECT_EQ(member_lists(reviewed), from_json);
  EXPECT_EQ(member_lists(shown_groups(list.out)), from_json);
  EXPECT_THAT(list.out, HasSubstr("(deferred in an earlier review)"));
}

// What a --restore killed while copying back leaves, after another
// program renamed the folder the copy was made in ("a" is now "moved"):
// the copy's folder, not where its record in the quarantine says, holding
// a whole copy of a kept photo. The next review never shows it, and the
// run removes it with its record; a user's folder with a similar name is
// reviewed as usual. (A maker's number beyond any process number: gone.)
TEST(E2eRestore, AKilledCopyBackWhoseFolderWasRenamedIsNeitherShownNorLeft) {
  if (!testsupport::POSIX) GTEST_SKIP() << "a move never leaves its volume on Windows, so nothing is copied";
  TempDir t;
  const fs::path root = t / "root";
  const std::string photo(3000, 'p');
  write_file(root / "kept/photo.jpg", photo);
  write_file(root / "moved/.tovrin-part-999999999-1/.tovrin-part-999999999-3", photo);
  write_file(root / "moved/.tovrin-part-12/photo copy.jpg", photo);
  const fs::path record = root / DUPS / ".tovrin-copying.tovrin-part-999999999-2";
  write_file(record, "copy in progress\ta/.tovrin-part-999999999-1\n");

  const RunResult review = tovrin({"--no-phash", root.native()}, "1\n");
  ASSERT_EQ(review.exit_code, 0) << review.out << review.err;
  const std::vector<ShownGroup> shown = shown_groups(review.out);
  ASSERT_EQ(shown.size(), 1u) << review.out;
  const std::vector<std::string> members = shown[0].paths;
  EXPECT_EQ(std::set<std::string>(members.begin(), members.end()),
            (std::set<std::string>{"kept/photo.jpg", "moved/.tovrin-part-12/photo copy.jpg"}));
  EXPECT_THAT(review.out, testing::Not(HasSubstr("999999999"))) << review.out;
  EXPECT_FALSE(fs::exists(root / "moved/.tovrin-part-999999999-1"));
  EXPECT_FALSE(fs::exists(record));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(read_file(root / members[0]), photo);  // kept: the answer was 1
  EXPECT_EQ(read_file(root / DUPS / members[1]), photo);
}

TEST(E2eRestore, NewOptionsRefuseToBeMixedAndKeepTheUsageStatus) {
  TempDir t;
  const std::vector<std::vector<std::string>> usage_errors = {
      {"--only", "*.jpg", t.path().native()},
      {"--list", "--json", t.path().native()},
      {"--restore", "--list", t.path().native()},
      {"--restore", "--json", t.path().native()},
      {"--restore", "--only"},
  };
  for (const auto& args : usage_errors) {
    const RunResult r = tovrin(args);
    EXPECT_EQ(r.exit_code, 2) << fmt::format("{}", fmt::join(args, " ")) << r.err;
    EXPECT_EQ(r.out, "") << fmt::format("{}", fmt::join(args, " "));
  }
  const RunResult missing = tovrin({"--json", (t.path() / "nope").native()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.out, HasSubstr("Path does not exist"));
}

}  // namespace
