// Runs that must refuse or keep to themselves: a second run on a root
// already being worked on, a root that is a system folder or lies inside a
// quarantine folder, and an ignore file that cannot be used.
#include "e2e/e2e_runner.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace e2e;
using testing::HasSubstr;
using testing::Not;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

RunResult tovrin(const fs::path& root, RunOptions o = {}) {
  o.args = {root.string()};
  return run(o);
}

}  // namespace

// Two runs on one root would each move what the other keeps. While another
// process holds the root's lock, a run refuses before it scans anything.
TEST(E2eOneRunPerRoot, ASecondRunOnTheSameRootIsRefusedBeforeScanning) {
  TempDir root;
  write_file(root / "empty.txt", "");  // a scan would move it at once
  write_file(root / "a.txt", "same");
  write_file(root / "b.txt", "same");
  const int held = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  RunResult busy = tovrin(root.path());
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_THAT(busy.out, HasSubstr("Error: Another tovrin run is working on " + root.path().native() + ".\n"));
  EXPECT_THAT(busy.out, Not(HasSubstr("Scanning")));
  EXPECT_TRUE(fs::exists(root / "empty.txt"));
  EXPECT_FALSE(fs::exists(root / ".vessik_dups_tbd"));

  ::close(held);  // the lock goes with it
  RunResult free_again = tovrin(root.path());
  EXPECT_EQ(free_again.exit_code, 0) << free_again.out;
  EXPECT_THAT(free_again.out, HasSubstr("Scanning"));
}

// The system folders are tried as the user nobody (or the normal user the
// suite runs as), who may change nothing there: were the refusal ever
// lost, the run could still not move a thing.
TEST(E2eRootRefused, SystemFoldersAndFoldersInsideAQuarantineEndWithStatus1) {
  TempDir t;
  fs::create_directories(t / ".vessik_dups_tbd/zero_byte");
  write_file(t / ".vessik_dups_tbd/zero_byte/was_empty.txt", "");
  struct Case {
    std::string arg;
    bool as_nobody;
    std::string message;
  } cases[] = {
      {"/", true, "Error: Cannot scan a system folder: /\n"},
      {"/etc", true, "Error: Cannot scan a system folder: /etc\n"},
      {(t / ".vessik_dups_tbd/zero_byte").string(), false,
       "Error: Cannot scan a quarantine folder (\".vessik_dups_tbd\") directly. Please scan its parent instead.\n"},
  };
  for (const Case& c : cases) {
    RunOptions o;
    if (c.as_nobody && ::geteuid() == 0) {
      const auto line = testsupport::command_as_nobody({tovrin_bin().string(), c.arg});
      o.program = line.front();
      o.args.assign(line.begin() + 1, line.end());
    } else {
      o.args = {c.arg};
    }
    o.timeout = std::chrono::milliseconds(10000);
    RunResult r = run(o);
    EXPECT_EQ(r.exit_code, 1) << c.arg;
    EXPECT_THAT(r.out, HasSubstr(c.message)) << c.arg;
    EXPECT_THAT(r.out, Not(HasSubstr("Scanning"))) << c.arg;
  }
  EXPECT_TRUE(fs::exists(t / ".vessik_dups_tbd/zero_byte/was_empty.txt"));
}

// An ignore file that cannot be used (here a folder in its place) leaves
// the shipped default in charge, and the run says so once, in yellow.
TEST(E2eIgnoreFile, AnUnusableUserFileFallsBackOnTheDefaultWithOneWarning) {
  TempDir home;
  TempDir root;
  fs::create_directory(home / ".mirn_ignore");
  write_file(root / ".git/HEAD", "ref: refs/heads/main\n");
  write_file(root / ".git/config", "ref: refs/heads/main\n");  // a duplicate, were .git scanned
  write_file(root / ".git/empty", "");
  write_file(root / "a.txt", "a");

  RunOptions o;
  o.home = home.path();
  RunResult r = tovrin(root.path(), o);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::string warning = "Warning: Ignore file not used: " + (home / ".mirn_ignore").native() +
                              " is not a regular file. Using the default patterns.";
  EXPECT_EQ(count_of(r.out, warning), 1u) << r.out;
  EXPECT_TRUE(fs::exists(root / ".git/empty")) << "the default patterns leave out .git";
  EXPECT_THAT(r.out, Not(HasSubstr("zero-byte")));
}

// --list and --json write nothing, in the home folder neither: without a
// user ignore file they apply the shipped default, which they do not copy.
TEST(E2eIgnoreFile, ListingsApplyTheDefaultWithoutWritingTheUserFile) {
  TempDir root;
  write_file(root / ".git/HEAD", "ref: refs/heads/main\n");
  write_file(root / ".git/config", "ref: refs/heads/main\n");  // a duplicate, were .git scanned
  write_file(root / "a.txt", "a");
  write_file(root / "b.txt", "a");
  for (const char* mode : {"--list", "--json"}) {
    TempDir home;
    RunOptions o;
    o.home = home.path();
    o.args = {mode, root.path().string()};
    const RunResult r = run(o);
    EXPECT_EQ(r.exit_code, 0) << mode << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("a.txt")) << mode;
    EXPECT_THAT(r.out, Not(HasSubstr(".git/"))) << mode;
    EXPECT_THAT(r.out, Not(HasSubstr("Ignore file not used"))) << mode;
    EXPECT_TRUE(fs::is_empty(home.path())) << mode;
  }
}

// Run by a normal user, another user's lost+found (at the top of every ext4
// drive) and a folder without search permission are passed over; the run
// goes on.
TEST(E2eFoldersWeMayNotEnter, AreGoneAroundAndTheRunGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to own the folders and run the program as nobody";
  TempDir root;
  write_file(root / "a.txt", "only one");
  write_file(root / "lost+found/#1234", "recovered");
  fs::permissions(root / "lost+found", fs::perms::owner_all);
  write_file(root / "closed/b.txt", "b");
  fs::permissions(root / "closed", fs::perms::owner_all | fs::perms::others_read);
  fs::permissions(root.path(), fs::perms::all);

  RunOptions o;
  const auto line = testsupport::command_as_nobody({tovrin_bin().string(), root.path().string()});
  o.program = line.front();
  o.args.assign(line.begin() + 1, line.end());
  RunResult r = run(o);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Error")));
  EXPECT_THAT(r.out, HasSubstr("Found 1 scannable files."));
}
