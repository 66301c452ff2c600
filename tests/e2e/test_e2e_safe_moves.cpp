// Moves onto another file system, and the things a move must never be
// tricked into: a file still in use, an interrupted copy, answers that no
// longer hold when the move is made.
#include "e2e/test_e2e_hostile_support.h"
#include "support/test_support.h"
#include "util/json_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace hostile;
using testing::HasSubstr;
using testing::Not;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

e2e::RunResult run_answering(const fs::path& root, std::string input, std::vector<e2e::Step> script = {}) {
  e2e::RunOptions o;
  o.args = {root.string()};
  o.stdin_mode = e2e::StdinMode::bytes;
  o.input = std::move(input);
  o.script = std::move(script);
  o.timeout = std::chrono::seconds(60);
  return e2e::run(o);
}

// Every file of `before` is still somewhere, as often as it was; a copy
// cut short may add one more.
void expect_nothing_lost(const Inventory& before, const Inventory& now) {
  for (const std::string& content : std::set<std::string>(before.contents.begin(), before.contents.end()))
    EXPECT_GE(now.contents.count(content), before.contents.count(content)) << "lost: " << content.substr(0, 40) << "\n"
                                                                           << difference(before, now);
  EXPECT_EQ(now.link_targets, before.link_targets);
}

std::set<std::string> temporaries(const fs::path& root) {
  std::set<std::string> found;
  if (!fs::exists(root / DUPS)) return found;
  for (const auto& e : fs::recursive_directory_iterator(root / DUPS))
    if (e.path().filename().native().rfind(".tovrin-part-", 0) == 0) found.insert(e.path().native());
  return found;
}

// A temporary copy in the quarantine folder right now; never throws, as
// entries come and go while the program works.
bool copy_under_way(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root / DUPS, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().native().rfind(".tovrin-part-", 0) == 0) return true;
  return false;
}

constexpr const char* NO_NAMESPACE = "no private mount namespace or tmpfs (needs root)";

}  // namespace

// A program's empty log on another file system, held open and written to
// two seconds after the scan: a copy-and-remove would leave the program
// writing into a removed file. The log stays where it is, with its records.
TEST(E2eSafeMoves, AnEmptyFileHeldOpenOnAnotherFileSystemKeepsItsRecords) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "notes.txt", "something to scan");
  fs::create_directories(root / "logs");
  const int rc = testsupport::run_in_mount_namespace([&] {
    if (::mount("tmpfs", (root / "logs").c_str(), "tmpfs", 0, nullptr) != 0) return testsupport::NO_MOUNT_NAMESPACE;
    write_file(root / "logs/app.log", "");
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return 93;
    const pid_t writer = ::fork();
    if (writer == 0) {
      const int fd = ::open((root / "logs/app.log").c_str(), O_WRONLY | O_APPEND);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);  // the scan is over
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const std::string records = "record 1\nrecord 2\n";
      const bool written = ::write(fd, records.data(), records.size()) == static_cast<ssize_t>(records.size());
      ::_exit(written && ::close(fd) == 0 ? 0 : 1);
    }
    char c;
    (void)!::read(ready[0], &c, 1);
    const e2e::RunResult r = run_answering(root, "");
    (void)!::write(go[1], "g", 1);
    int status = 0;
    ::waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Warning: "));
    EXPECT_THAT(r.out, HasSubstr("still open in another program"));
    EXPECT_EQ(read_file(root / "logs/app.log"), "record 1\nrecord 2\n");
    EXPECT_FALSE(fs::exists(root / DUPS / "zero_byte/logs/app.log"));
    EXPECT_TRUE(temporaries(root).empty());
    return testing::Test::HasFailure() ? 1 : 0;
  });
  if (rc == testsupport::NO_MOUNT_NAMESPACE) GTEST_SKIP() << NO_NAMESPACE;
  EXPECT_EQ(rc, 0);
}

// Killed at random moments while duplicates are copied onto another file
// system (the quarantine folder is a tmpfs), then run again: nothing is
// lost, and each run clears the half-made copies an earlier one left.
TEST(E2eSafeMoves, KilledDuringMovesAcrossFileSystemsNothingIsLostAndNoTemporaryStays) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  constexpr int PAIRS = 12;
  for (int i = 0; i < PAIRS; ++i) {
    const std::string content = fmt::format("pair {} ", i) + std::string(static_cast<size_t>(4 << 20) + i, 'p');
    write_file(root / fmt::format("left/file{}.bin", i), content);
    write_file(root / fmt::format("right/copy{}.bin", i), content);
  }
  fs::create_directories(root / DUPS);
  const int rc = testsupport::run_in_mount_namespace(
      [&] {
        if (::mount("tmpfs", (root / DUPS).c_str(), "tmpfs", 0, nullptr) != 0) return testsupport::NO_MOUNT_NAMESPACE;
        const Inventory before = take_inventory(root);
        std::mt19937 rng(1313);
        std::string answers;
        for (int i = 0; i < 2 * PAIRS; ++i) answers += (i % 2 ? "2\n" : "1\n");
        std::set<std::string> left_by_last_run;
        int killed = 0, cut_short = 0;
        for (int round = 0; round < 12; ++round) {
          SCOPED_TRACE(fmt::format("round {}", round));
          const int at_group = 1 + static_cast<int>(rng() % 4);
          const auto delay = std::chrono::microseconds(rng() % 3000);
          // Every other round waits for a copy to be under way, so some kills
          // surely land in the middle of one.
          const bool mid_copy = round % 2 == 0;
          const e2e::RunResult r = run_answering(
              root, answers,
              {{fmt::format("Group {} of", at_group), "", SIGKILL, [&, delay, mid_copy](const std::string&) {
                  if (!mid_copy) return std::this_thread::sleep_for(delay);
                  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                  while (!copy_under_way(root) && std::chrono::steady_clock::now() < give_up) {
                  }
                }}});
          if (r.term_signal == SIGKILL) ++killed;
          const std::set<std::string> now_temporaries = temporaries(root);
          for (const std::string& old : left_by_last_run)
            EXPECT_EQ(now_temporaries.count(old), 0u) << "an earlier run's copy stayed: " << old;
          if (!now_temporaries.empty() && r.term_signal == SIGKILL) ++cut_short;
          left_by_last_run = now_temporaries;
          const Inventory now = take_inventory(root);
          expect_nothing_lost(before, now);
          expect_log_consistent(root, now);
          // Put the moved files back, so every round has copies to make.
          std::vector<fs::path> moved;
          for (const auto& e : fs::recursive_directory_iterator(root / DUPS))
            if (e.is_regular_file() && e.path().extension() == ".bin") moved.push_back(e.path());
          for (const fs::path& p : moved) {
            const fs::path back = root / p.lexically_relative(root / DUPS);
            if (!fs::exists(back)) fs::copy_file(p, back);
            fs::remove(p);
          }
        }
        EXPECT_GT(killed, 6) << "the kills did not land in the review";
        EXPECT_GT(cut_short, 0) << "no kill landed in the middle of a copy";

        const e2e::RunResult last = run_answering(root, answers);
        EXPECT_EQ(last.exit_code, 0) << last.out;
        EXPECT_TRUE(temporaries(root).empty());
        const Inventory after = take_inventory(root);
        expect_nothing_lost(before, after);
        expect_log_consistent(root, after);
        return testing::Test::HasFailure() ? 1 : 0;
      },
      600);
  if (rc == testsupport::NO_MOUNT_NAMESPACE) GTEST_SKIP() << NO_NAMESPACE;
  EXPECT_EQ(rc, 0);
}

// A problem file the program may not move (its folder is another user's)
// stays where it is; the run goes on to the review.
TEST(E2eSafeMoves, AProblemFileThatCannotBeMovedLeavesTheRunGoing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "locked/empty.txt", "");
  write_file(root / "a/twin.txt", "twin content");
  write_file(root / "b/twin.txt", "twin content");
  chown_tree(root, NOBODY);
  ASSERT_EQ(::lchown((root / "locked").c_str(), 0, 0), 0);  // root's folder: nobody may not take files out
  ASSERT_EQ(::chmod((root / "locked").c_str(), 0755), 0);
  const Inventory before = take_inventory(root);
  ReviewOptions how;
  how.as_nobody = true;
  how.answers = {"1"};
  const e2e::RunResult r = review(root, how);
  const std::string shown = e2e::plain_text(r.out);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(shown, Not(HasSubstr("Error:")));
  EXPECT_THAT(shown, HasSubstr("  Warning: locked/empty.txt not moved: Could not move " +
                               (root / "locked/empty.txt").native()));
  EXPECT_THAT(shown, HasSubstr("Session complete."));
  EXPECT_THAT(shown, HasSubstr("  Files moved      : 1\n"));
  EXPECT_TRUE(fs::exists(root / "locked/empty.txt"));
  EXPECT_TRUE(take_inventory(root).same_files(before));
}

// A group of likely (not proven) duplicates whose kept file went away while
// the group was on screen, as when a second run on the same folder kept
// the other file and moved this one: nothing more of the group goes.
TEST(E2eSafeMoves, ALikelyGroupWhoseKeptFileVanishedMovesNothing) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "one/report.txt", "first draft");
  write_file(root / "two/report.txt", "other draft");  // same name and size, other content
  std::vector<std::string> members;
  ReviewOptions how;
  how.script = {{"Keep which file?", "1\n", 0, [&](const std::string& out) {
                   const auto groups = shown_groups(out);
                   ASSERT_EQ(groups.size(), 1u);
                   members = groups[0];
                   fs::remove(root / members[0]);
                 }}};
  const e2e::RunResult r = review(root, how);
  ASSERT_EQ(members.size(), 2u);
  const std::string shown = e2e::plain_text(r.out);
  EXPECT_THAT(shown, HasSubstr("PROBABLE DUP"));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(shown, HasSubstr("  Warning: " + members[0] +
                               " changed or vanished since the scan; nothing of this group moved\n"));
  EXPECT_TRUE(fs::exists(root / members[1]));
  EXPECT_FALSE(fs::exists(root / DUPS / members[1]));
}

// The cache knows a file by path, size and time; a file rewritten with other
// content of the same size and its time set back still looks like a copy.
// Before anything of an exact group moves, the contents are compared anew.
TEST(E2eSafeMoves, AStaleCacheNeverMovesAFileThatNoLongerMatches) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "a/photo.raw", "the same picture");
  write_file(root / "b/photo.raw", "the same picture");
  const int a_at = [&] {
    ReviewOptions probe;
    probe.answers = {"Q"};  // hashes both and saves the cache
    const auto groups = shown_groups(review(root, probe).out);
    if (groups.empty() || groups[0].size() != 2) return 0;
    return groups[0][0] == "a/photo.raw" ? 1 : 2;
  }();
  ASSERT_GT(a_at, 0);
  struct stat st {};
  ASSERT_EQ(::stat((root / "b/photo.raw").c_str(), &st), 0);
  write_file(root / "b/photo.raw", "ANOTHER picture!");  // same size
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "b/photo.raw").c_str(), times, 0), 0);

  // The rewrite changed the file's status-change time, which no tool can
  // put back: the cached digest is not trusted, b is read again, and the
  // two are no longer shown as copies.
  ReviewOptions how;
  how.answers = {"Q"};
  const e2e::RunResult r = review(root, how);
  const std::string shown = e2e::plain_text(r.out);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(shown, Not(HasSubstr("DEFINITE DUP")));
  EXPECT_EQ(read_file(root / "b/photo.raw"), "ANOTHER picture!");
  EXPECT_EQ(read_file(root / "a/photo.raw"), "the same picture");
  EXPECT_FALSE(fs::exists(root / DUPS / "b/photo.raw"));
}

// A stored digest that is wrong in a way no stamp shows (planted here: b's
// entry carries b's own stamp but a's digest): the re-read before the move
// finds other content, says that the stored digest was out of date,
// corrects the cache at once, and the next run shows no such group.
TEST(E2eSafeMoves, AStoredDigestFoundOutOfDateIsCorrectedAtOnce) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "a/photo.raw", "the same picture");
  write_file(root / "b/photo.raw", "ANOTHER picture!");  // same size
  ReviewOptions first;
  first.answers = {"Q"};  // hashes both and saves the cache
  ASSERT_EQ(review(root, first).exit_code, 0);
  const fs::path cache = root / ".harvel_hash_cache.json";
  std::optional<json_io::Json> doc = json_io::parse_lenient(read_file(cache));
  ASSERT_TRUE(doc && doc->contains("a/photo.raw") && doc->contains("b/photo.raw")) << read_file(cache);
  const std::string true_b = (*doc)["b/photo.raw"]["sha256"];
  (*doc)["b/photo.raw"]["sha256"] = (*doc)["a/photo.raw"]["sha256"];
  write_file(cache, json_io::dump_compact(*doc));

  ReviewOptions keep;
  keep.answers = {"1"};
  const e2e::RunResult r = review(root, keep);
  const std::string shown = e2e::plain_text(r.out);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  ASSERT_THAT(shown, HasSubstr("DEFINITE DUP"));
  EXPECT_THAT(shown, HasSubstr("does not hold what its stored digest says (the stored digest was out of date and "
                               "is corrected); nothing of this group moved\n"));
  EXPECT_EQ(read_file(root / "a/photo.raw"), "the same picture");
  EXPECT_EQ(read_file(root / "b/photo.raw"), "ANOTHER picture!");
  EXPECT_FALSE(fs::exists(root / DUPS));
  doc = json_io::parse_lenient(read_file(cache));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["b/photo.raw"]["sha256"], true_b);

  const e2e::RunResult again = review(root, first);
  EXPECT_THAT(e2e::plain_text(again.out), Not(HasSubstr("DEFINITE DUP")));
}

// A single file mounted over a second name: keeping one name must not move
// the other, or the content is only in the quarantine once unmounted.
TEST(E2eSafeMoves, AFileBindMountIsNotMovedAwayFromItsKeeper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "d/x.txt", "the only copy");
  write_file(root / "k.txt", "");
  ReviewOptions how;
  how.mount_first = "mount --bind \"$ROOT/d/x.txt\" \"$ROOT/k.txt\"";
  how.answers = {"Q"};
  const auto groups = shown_groups(review(root, how).out);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].size(), 2u);
  const size_t k_at = groups[0][0] == "k.txt" ? 0 : 1;
  how.answers = {std::to_string(k_at + 1)};
  const e2e::RunResult r = review(root, how);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(e2e::plain_text(r.out), HasSubstr("  Warning: d/x.txt not moved: the kept file k.txt is this same "
                                                "file reached by another path\n"));
  EXPECT_EQ(read_file(root / "d/x.txt"), "the only copy");
  EXPECT_FALSE(fs::exists(root / DUPS / "d/x.txt"));
}

// A member of a group on screen changed by another program before the
// answer: it stays where it is, with a warning and a "Not moved:" line, in
// every tier; and a member that is gone is never reported as moved because
// an older file of the quarantine holds its name.
TEST(E2eSafeMoves, AMemberChangedAtThePromptStaysWhereItIs) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& member)> change;
    bool older_copy_in_quarantine = false;
  };
  const auto same_moment = [](const fs::path& from, const fs::path& to) {
    struct stat st {};
    ASSERT_EQ(::stat(from.c_str(), &st), 0);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
  };
  const Case cases[] = {
      {"saved again, larger", [](const fs::path& m) { write_file(m, "other draft, and a new paragraph"); }},
      {"touched", [](const fs::path& m) { fs::last_write_time(m, fs::last_write_time(m) - std::chrono::hours(1)); }},
      // An editor's save: a new file renamed over the name, same size and time.
      {"replaced by a new file of the same size and time",
       [&](const fs::path& m) {
         const fs::path tmp = m.parent_path() / ".report.txt.swp";
         write_file(tmp, "OTHER draft");
         same_moment(m, tmp);
         fs::rename(tmp, m);
       }},
      {"deleted while the quarantine held an older file at its path", [](const fs::path& m) { fs::remove(m); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path root = fs::canonical(t.path());
    write_file(root / "one/report.txt", "first draft");
    write_file(root / "two/report.txt", "other draft");  // same name and size, other content
    std::vector<std::string> members;
    ReviewOptions how;
    how.script = {{"Keep which file?", "1\n", 0, [&](const std::string& out) {
                     const auto groups = shown_groups(out);
                     ASSERT_EQ(groups.size(), 1u);
                     members = groups[0];
                     if (c.older_copy_in_quarantine) write_file(root / DUPS / members[1], "an older version");
                     c.change(root / members[1]);
                   }}};
    const e2e::RunResult r = review(root, how);
    ASSERT_EQ(members.size(), 2u);
    const std::string shown = e2e::plain_text(r.out);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_THAT(shown, HasSubstr("PROBABLE DUP"));
    EXPECT_THAT(shown, HasSubstr("  Warning: Could not move " + (root / members[1]).string()));
    EXPECT_THAT(shown, HasSubstr("  Kept: " + members[0] + "\n  Not moved: " + members[1] + "\n"));
    EXPECT_THAT(shown, Not(HasSubstr("Moved:")));
    EXPECT_THAT(shown, HasSubstr("  Files moved      : 0\n"));
    if (c.older_copy_in_quarantine) {
      EXPECT_EQ(read_file(root / DUPS / members[1]), "an older version");
    } else {
      EXPECT_TRUE(fs::exists(root / members[1]));
      EXPECT_FALSE(fs::exists(root / DUPS / members[1]));
    }
  }
}
