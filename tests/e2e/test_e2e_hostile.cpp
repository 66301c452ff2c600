// Whole runs over trees built to trip the program up: names no terminal
// should see raw, paths past the system's length limit, links of every
// kind, pipes, sockets, files the program may not open, and a tree that
// changes under it. After each run nothing is lost (tree and quarantine
// together hold every original file), the move log names only places that
// exist, and no name reached the terminal raw.
#include "e2e/test_e2e_hostile_support.h"
#include "support/test_support.h"
#include "util/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>

namespace fs = std::filesystem;
using namespace hostile;
using testing::HasSubstr;
using testing::Not;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The checks every run must pass, whatever the tree held.
void expect_nothing_lost(const fs::path& root, const Inventory& before, const e2e::RunResult& r,
                         const std::vector<std::string>& names = {}) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, 0) << r.out;
  const Inventory after = take_inventory(root);
  EXPECT_TRUE(after.same_files(before)) << difference(before, after) << r.out;
  expect_log_consistent(root, after);
  expect_no_raw_controls(r.out, names);
}

std::vector<std::string> alternating_keeps(int n) {
  std::vector<std::string> answers;
  for (int i = 0; i < n; ++i) answers.push_back(i % 2 ? "2" : "1");
  return answers;
}

void make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Bound by a short relative name, as temporary paths may be too long.
  const fs::path old = fs::current_path();
  fs::current_path(path.parent_path());
  const std::string name = path.filename().string();
  std::copy(name.begin(), name.end(), addr.sun_path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::current_path(old);
  ::close(fd);
}

ReviewOptions answering(std::vector<std::string> answers) {
  ReviewOptions o;
  o.answers = std::move(answers);
  return o;
}

std::string summary_line(const char* label, long n) { return fmt::format("  {} : {}\n", label, n); }

// The index (from 1) at which the first group shows `member`; found by a
// run that quits at once, since the order is the walk's and stays the same.
int position_in_first_group(const fs::path& root, const std::string& member, const ReviewOptions& how = {}) {
  ReviewOptions probe = how;
  probe.answers = {"Q"};
  e2e::RunResult r = review(root, probe);
  auto groups = shown_groups(r.out);
  if (groups.empty()) {
    ADD_FAILURE() << "no group shown:\n" << r.out;
    return 0;
  }
  auto it = std::find(groups[0].begin(), groups[0].end(), member);
  if (it == groups[0].end()) {
    ADD_FAILURE() << member << " not in the first group:\n" << r.out;
    return 0;
  }
  return static_cast<int>(it - groups[0].begin()) + 1;
}

}  // namespace

TEST(E2eHostile, NamesWithControlsInvalidBytesAndFullLengthAreShownEscapedAndMovedWhole) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  const std::vector<std::string> names = {
      "new\nline.txt",
      "tab\there.txt",
      "cr\rreturn.txt",
      "esc\x1b[5mblink\x1b[2Jclear.txt",
      "title\x1b]0;owned\x07.txt",
      "bad\xff\xfe bytes.txt",
      "c1\xc2\x9b"
      "31mred.txt",
      std::string(251, 'n') + ".txt",
      std::string(125 * 2, '\0') + "x.txt",
  };
  std::vector<std::string> all = names;
  for (size_t i = 0; i < 250; i += 2) all.back()[i] = '\xc3', all.back()[i + 1] = '\xa9';  // é, two bytes each
  ASSERT_EQ(all[7].size(), 255u);
  ASSERT_EQ(all.back().size(), 255u);
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string content = fmt::format("content of pair {} ", i) + std::string(i * 10 + 1, 'x');
    write_file(root / "left" / all[i], content);
    write_file(root / fmt::format("right{}", i) / all[i], content);
  }
  const Inventory before = take_inventory(root);

  e2e::RunResult r = review(root, answering(alternating_keeps(40)));
  EXPECT_EQ(r.exit_code, 0) << text::escape_controls(r.out);
  EXPECT_EQ(shown_groups(r.out).size(), all.size()) << text::escape_controls(r.out);
  expect_nothing_lost(root, before, r,
                      {"new\nline", "tab\there", "cr\rreturn", "\x1b[5m", "\x1b]0;", "\xff\xfe", "\xc2\x9b"});
  const std::string shown = e2e::plain_text(r.out);
  for (const char* escaped :
       {"new\\nline.txt", "tab\\there.txt", "cr\\rreturn.txt", "esc\\x1b[5mblink\\x1b[2Jclear.txt",
        "title\\x1b]0;owned\\x07.txt", "bad\\xff\\xfe bytes.txt"})
    EXPECT_THAT(shown, HasSubstr(escaped));
  EXPECT_THAT(shown, HasSubstr(summary_line("Files moved     ", static_cast<long>(all.size()))));
}

// Folders nest past the system's path limit. The review goes on, with a
// warning for a move that cannot be made; a zero-byte file down there
// cannot be put in the quarantine, which ends the run with an error.
TEST(E2eHostile, PathsLongerThanTheSystemLimitLoseNothing) {
  std::string deep;
  for (int i = 0; i < 22; ++i) deep += fmt::format("{:03}", i) + std::string(197, 'd') + "/";
  ASSERT_GT(deep.size(), 4096u);
  for (const bool with_empty_file : {false, true}) {
    SCOPED_TRACE(with_empty_file ? "with an empty deep file" : "without");
    TempDir t;
    const fs::path root = fs::canonical(t.path());
    write_deep(root, deep + "twin.txt", "deep and shallow twins");
    write_deep(root, "shallow/twin.txt", "deep and shallow twins");
    write_deep(root, deep + "a/pair.bin", "both deep");
    write_deep(root, deep + "b/pair.bin", "both deep");
    if (with_empty_file) write_deep(root, deep + "empty.txt", "");
    const Inventory before = take_inventory(root);

    e2e::RunResult r = review(root, answering(alternating_keeps(10)));
    expect_nothing_lost(root, before, r);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_THAT(e2e::plain_text(r.out), HasSubstr("Session complete."));
    EXPECT_THAT(e2e::plain_text(r.out), Not(HasSubstr("changed or vanished")));
    if (with_empty_file) {
      // Far below the path limit, the empty file still reaches its place.
      EXPECT_THAT(e2e::plain_text(r.out), HasSubstr("1 zero-byte moved"));
      const Inventory after = take_inventory(root);
      EXPECT_EQ(
          after.shown_paths.count(text::escape_controls((root / DUPS / "zero_byte" / deep / "empty.txt").native())),
          1u);
    }
  }
}

TEST(E2eHostile, LinksPipesSocketsAndHardLinksLoseNothing) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "real/inner/a.txt", "seen once through the real folder");
  write_file(root / "real/inner/b.txt", "seen once through the real folder");
  fs::create_directory_symlink("real", root / "folder_link");
  fs::create_symlink("loop_b", root / "loop_a");
  fs::create_symlink("loop_a", root / "loop_b");
  fs::create_symlink("nowhere/at/all", root / "dangling");
  write_file(root / "target.txt", "a target and its link");
  fs::create_symlink("target.txt", root / "link_to_target.txt");
  write_file(root / "hard/one.txt", "one file, two names");
  fs::create_hard_link(root / "hard/one.txt", root / "hard/two.txt");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  make_socket(root / "sock");
  const Inventory before = take_inventory(root);

  e2e::RunResult r = review(root, answering(alternating_keeps(20)));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  expect_nothing_lost(root, before, r);
  for (const auto& group : shown_groups(r.out))
    for (const std::string& member : group) EXPECT_THAT(member, Not(HasSubstr("folder_link/")));
  for (const char* unreadable : {"loop_a", "loop_b", "dangling"})
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / DUPS / "unreadable" / unreadable))) << unreadable;
  // Pipes and sockets belong to running programs: never moved.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(root / "pipe")));
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(root / "sock")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / DUPS / "zero_byte/pipe")));
  // Whichever name of the hard-linked file was kept still holds it.
  EXPECT_TRUE(fs::exists(root / "hard/one.txt") || fs::exists(root / "hard/two.txt"));
  EXPECT_EQ(read_file(root / "target.txt"), "a target and its link");
}

// A kept link must keep its content: the file it leads to stays in the tree.
TEST(E2eHostile, KeepingALinkNeverMovesTheFileItLeadsTo) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "photos/sunset.jpg", "the only real copy");
  fs::create_symlink("photos/sunset.jpg", root / "sunset_link.jpg");
  const Inventory before = take_inventory(root);
  const int link_at = position_in_first_group(root, "sunset_link.jpg");
  ASSERT_GT(link_at, 0);

  e2e::RunResult r = review(root, answering({std::to_string(link_at)}));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  expect_nothing_lost(root, before, r);
  const std::string shown = e2e::plain_text(r.out);
  EXPECT_THAT(shown, HasSubstr("  Warning: photos/sunset.jpg not moved: the kept file sunset_link.jpg is this same "
                               "file reached by another path\n"));
  EXPECT_THAT(shown, HasSubstr(summary_line("Files moved     ", 0)));
  EXPECT_EQ(read_file(root / "sunset_link.jpg"), "the only real copy");
  EXPECT_EQ(read_file(root / "photos/sunset.jpg"), "the only real copy");
  // The warning is the program's own yellow.
  const size_t at = r.out.find("Warning: photos/sunset.jpg");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(e2e::style_at(r.out, at).foreground, 3);
}

// A hard link is another name of the file: moving it leaves the kept one whole.
TEST(E2eHostile, HardLinksStayMovable) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "a/report.pdf", "one inode");
  fs::create_directory(root / "b");
  fs::create_hard_link(root / "a/report.pdf", root / "b/report.pdf");
  const Inventory before = take_inventory(root);

  e2e::RunResult r = review(root, answering({"1"}));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(e2e::plain_text(r.out), HasSubstr(summary_line("Files moved     ", 1)));
  EXPECT_THAT(r.out, Not(HasSubstr("Warning")));
  expect_nothing_lost(root, before, r);
  EXPECT_NE(fs::exists(root / "a/report.pdf"), fs::exists(root / "b/report.pdf"));
}

// One file reached through two folders (a bind mount): moving the second
// path would take the kept file out of the tree.
TEST(E2eHostile, OneFileReachedByTwoPathsIsNotMovedAwayFromItsKeeper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace with a bind mount";
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "a/x.txt", "reachable twice");
  fs::create_directory(root / "b");
  ReviewOptions how;
  how.mount_first = "mount --bind \"$ROOT/a\" \"$ROOT/b\"";
  const int a_at = position_in_first_group(root, "a/x.txt", how);
  ASSERT_GT(a_at, 0);

  how.answers = {std::to_string(a_at)};
  e2e::RunResult r = review(root, how);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(e2e::plain_text(r.out), HasSubstr("  Warning: b/x.txt not moved: the kept file a/x.txt is this same "
                                                "file reached by another path\n"));
  EXPECT_EQ(read_file(root / "a/x.txt"), "reachable twice");
  EXPECT_FALSE(fs::exists(root / DUPS / "b/x.txt"));
}

// An exact group must not lose its last copy because the kept file was
// removed or changed while the group was on screen.
TEST(E2eHostile, AKeptFileThatChangedDuringTheReviewMovesNothingOfItsGroup) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& kept)> change;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& kept) { fs::remove(kept); }},
      {"grown", [](const fs::path& kept) { write_file(kept, "twin content, and then some"); }},
      {"touched",
       [](const fs::path& kept) { fs::last_write_time(kept, fs::last_write_time(kept) - std::chrono::hours(1)); }},
      {"replaced by a folder",
       [](const fs::path& kept) {
         fs::remove(kept);
         fs::create_directory(kept);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path root = fs::canonical(t.path());
    write_file(root / "one/twin.txt", "twin content");
    write_file(root / "two/twin.txt", "twin content");
    std::vector<std::string> members;
    ReviewOptions how;
    how.answers = {};
    how.script = {{"Keep which file?", "1\n", 0, [&](const std::string& out) {
                     auto groups = shown_groups(out);
                     ASSERT_EQ(groups.size(), 1u);
                     members = groups[0];
                     c.change(root / members[0]);
                   }}};
    e2e::RunResult r = review(root, how);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    ASSERT_EQ(members.size(), 2u);
    const std::string shown = e2e::plain_text(r.out);
    EXPECT_THAT(shown, HasSubstr("  Warning: " + members[0] +
                                 " changed or vanished since the scan; nothing of this group moved\n"));
    EXPECT_THAT(shown, Not(HasSubstr("Kept:")));
    EXPECT_THAT(shown, HasSubstr(summary_line("Groups processed", 0)));
    EXPECT_THAT(shown, HasSubstr(summary_line("Files moved     ", 0)));
    EXPECT_EQ(read_file(root / members[1]), "twin content");
    EXPECT_FALSE(fs::exists(root / DUPS / members[1]));
  }
}

// Run as an ordinary user: a folder it may not write to and a file it may
// not open. Problem files go to the quarantine, failed moves are warnings.
TEST(E2eHostile, AReadOnlyFolderAndAnUnopenableFileLoseNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a file of another user and run the program as nobody";
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "free/copy.txt", "held in a locked folder too");
  write_file(root / "locked/copy.txt", "held in a locked folder too");
  write_file(root / "locked/other.txt", "pair with a free file");
  write_file(root / "free/other.txt", "pair with a free file");
  write_file(root / "free/alone.txt", "so that the two folders are no copies of each other");
  write_file(root / "secret.bin", "root's alone");
  chown_tree(root, NOBODY);
  ASSERT_EQ(::chown((root / "secret.bin").c_str(), 0, 0), 0);
  fs::permissions(root / "secret.bin", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                       fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec);
  const Inventory before = take_inventory(root);

  // Keep the free copy of the first group and the locked one of the second:
  // one move out of the locked folder fails, the other succeeds.
  ReviewOptions how;
  how.as_nobody = true;
  how.answers = {"L", "L"};  // learn the order; deferred groups come back in it
  e2e::RunResult probe = review(root, how);
  // Root's file might be open in a program of root's: nobody cannot tell,
  // so it stays.
  EXPECT_THAT(e2e::plain_text(probe.out),
              HasSubstr("Warning: secret.bin not moved: Could not move " + (root / "secret.bin").native()));
  EXPECT_THAT(e2e::plain_text(probe.out), HasSubstr("cannot tell whether another program has it open"));
  EXPECT_THAT(e2e::plain_text(probe.out), Not(HasSubstr("unreadable moved to")));
  const auto order = shown_groups(probe.out);
  ASSERT_EQ(order.size(), 2u) << probe.out;
  auto index_of = [](const std::vector<std::string>& g, bool locked) {
    return (g[0].rfind("locked/", 0) == 0) == locked ? "1" : "2";
  };
  how.answers = {index_of(order[0], false), index_of(order[1], true)};
  e2e::RunResult r = review(root, how);
  fs::permissions(root / "locked", fs::perms::owner_all);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  expect_nothing_lost(root, before, r);
  const std::string shown = e2e::plain_text(r.out);
  EXPECT_EQ(read_file(root / "secret.bin"), "root's alone");
  EXPECT_EQ(e2e::count_of(shown, "  Warning: Could not move "), 1u) << shown;
  EXPECT_THAT(shown, HasSubstr("Permission denied"));
  EXPECT_THAT(shown, HasSubstr(summary_line("Files moved     ", 1)));
}

// Files that vanish or change after the scan saw them, while hashing runs.
TEST(E2eHostile, FilesThatVanishOrChangeAfterTheScanLoseNothing) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  // Large sparse files of one size, met first by the walk, keep the
  // hashing busy for a moment before it reaches the small ones.
  for (int i = 0; i < 4; ++i) {
    const fs::path big = root / fmt::format("big{}.bin", i);
    write_file(big, "");
    fs::resize_file(big, 64 << 20);
    std::ofstream(big, std::ios::in | std::ios::out | std::ios::binary).seekp(-1, std::ios::end).put(char('a' + i));
  }
  for (int i = 0; i < 40; ++i) {
    write_file(root / fmt::format("v/{}.txt", i), fmt::format("victim {}", i));
    write_file(root / fmt::format("w/{}.txt", i), fmt::format("victim {}", i));
  }
  // What the tree should hold once the changes are made (the program may be
  // moving files by then, so the tree itself cannot be asked).
  Inventory expected = take_inventory(root);
  for (int i = 0; i < 40; i += 4) expected.contents.erase(expected.contents.find(fmt::format("victim {}", i)));
  for (int i = 1; i < 40; i += 4) {
    expected.contents.erase(expected.contents.find(fmt::format("victim {}", i)));
    expected.contents.insert("changed, longer now");
  }
  // The answers go in only once the changes are made (at the prompts, which
  // follow the scan), so no change can meet a file the review has moved already.
  ReviewOptions how;
  how.answers = alternating_keeps(60);
  how.script = {{"Scan complete.", "", 0, [&](const std::string&) {
                   for (int i = 0; i < 40; i += 4) fs::remove(root / fmt::format("v/{}.txt", i));
                   for (int i = 1; i < 40; i += 4) write_file(root / fmt::format("v/{}.txt", i), "changed, longer now");
                   for (int i = 2; i < 40; i += 4)
                     fs::last_write_time(root / fmt::format("w/{}.txt", i), fs::file_time_type::clock::now());
                 }}};
  e2e::RunResult r = review(root, how);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  expect_nothing_lost(root, expected, r);
  // Whether hashing met the changes depends on timing; say which it was.
  std::cout << "groups shown: " << shown_groups(r.out).size() << " (41 when hashing came first)\n";
}

// A file that takes a destination name while the group is on screen is
// neither replaced nor moved over: the member gets a numbered name.
TEST(E2eHostile, AFileAppearingAtTheDestinationDuringTheReviewIsKept) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "a/doc.txt", "the document");
  write_file(root / "b/doc.txt", "the document");
  std::string second;
  ReviewOptions how;
  how.script = {{"Keep which file?", "1\n", 0, [&](const std::string& out) {
                   auto groups = shown_groups(out);
                   ASSERT_EQ(groups.size(), 1u);
                   second = groups[0][1];
                   write_file(root / DUPS / second, "a squatter");
                 }}};
  Inventory before = take_inventory(root);
  before.contents.insert("a squatter");
  e2e::RunResult r = review(root, how);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  expect_nothing_lost(root, before, r);
  EXPECT_EQ(read_file(root / DUPS / second), "a squatter");
  const fs::path numbered = (root / DUPS / second).parent_path() / "doc_1.txt";
  EXPECT_EQ(read_file(numbered), "the document");
}

// The root swapped for a link to another folder while a group is on
// screen: nothing is moved and nothing of the program's own is written
// into the other folder; its bookkeeping stays with the root it opened.
TEST(E2eHostile, ARootSwappedForALinkAtThePromptWritesNothingOutside) {
  TempDir t;
  const fs::path base = fs::canonical(t.path());
  const fs::path root = base / "root";
  const fs::path outside = base / "outside";
  write_file(root / "one/twin.txt", "twin content");
  write_file(root / "two/twin.txt", "twin content");
  write_file(outside / "one/twin.txt", "twin content");
  write_file(outside / "two/twin.txt", "twin content");
  ReviewOptions how;
  how.script = {{"Keep which file?", "1\n", 0, [&](const std::string&) {
                   fs::rename(root, base / "root.moved");
                   fs::create_directory_symlink(outside, root);
                 }}};
  const e2e::RunResult r = review(root, how);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> in_outside;
  for (const auto& e : fs::recursive_directory_iterator(outside))
    in_outside.push_back(e.path().lexically_relative(outside).string());
  std::sort(in_outside.begin(), in_outside.end());
  EXPECT_EQ(in_outside, (std::vector<std::string>{"one", "one/twin.txt", "two", "two/twin.txt"})) << r.out;
  EXPECT_TRUE(fs::exists(base / "root.moved" / STATE)) << "the answer is saved in the root it belongs to";
}
