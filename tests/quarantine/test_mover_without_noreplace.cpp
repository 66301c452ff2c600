// Moves on a file system whose rename cannot refuse to replace (some
// network and user-space file systems answer renameat2's flags with
// EINVAL). This program stands in for the C library's renameat2 and linkat,
// so the mover takes its hard-link way here, and a test can step in just
// after a link of an entry itself (no flags) is made.
#include "quarantine/mover.h"

#include "scan/scanner.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// What a test does the moment a hard link was made.
std::function<void()> after_link;

}  // namespace

extern "C" int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name,
                         unsigned int flags) noexcept {
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, old_dir, old_name, new_dir, new_name, 0U));
}

extern "C" int linkat(int old_dir, const char* old_name, int new_dir, const char* new_name, int flags) noexcept {
  const auto rc = static_cast<int>(::syscall(SYS_linkat, old_dir, old_name, new_dir, new_name, flags));
  if (rc == 0 && flags == 0 && after_link) {
    const int saved = errno;
    after_link();
    errno = saved;
  }
  return rc;
}

namespace {

struct AfterLink {
  explicit AfterLink(std::function<void()> step) { after_link = std::move(step); }
  ~AfterLink() { after_link = nullptr; }
  AfterLink(const AfterLink&) = delete;
  AfterLink& operator=(const AfterLink&) = delete;
};

FileInfo file_of(const TempDir& root, const std::string& rel) {
  const fs::path p = root / rel;
  return FileInfo(p, rel, fs::file_size(p), 0);
}

}  // namespace

TEST(MoverWithoutNoReplace, MovesByLinkAndNeverReplacesATakenName) {
  TempDir root;
  write_file(root / "a/report.pdf", "mine");
  write_file(root / ".vessik_dups_tbd/a/report.pdf", "already there");
  Mover mover(root.path());

  const fs::path dst = mover.move_to_dups(file_of(root, "a/report.pdf"));

  EXPECT_EQ(dst, root / ".vessik_dups_tbd/a/report_1.pdf");
  EXPECT_EQ(read_file(dst), "mine");
  EXPECT_EQ(read_file(root / ".vessik_dups_tbd/a/report.pdf"), "already there");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "a/report.pdf")));
}

// Another program puts a file of its own at the source's name between the
// link and the removal of that name: its file stays, and the one the move
// linked is in the quarantine, as the log says.
TEST(MoverWithoutNoReplace, WhatAnotherProgramPutAtTheSourcesNameMeanwhileStays) {
  struct Row {
    const char* what;
    std::function<void(const fs::path& source)> step;
  } rows[] = {
      {"renamed over it",
       [](const fs::path& source) {
         write_file(source.parent_path() / "theirs.tmp", "theirs");
         fs::rename(source.parent_path() / "theirs.tmp", source);
       }},
      {"removed and written anew",
       [](const fs::path& source) {
         fs::remove(source);
         write_file(source, "theirs");
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir root;
    write_file(root / "a/notes.txt", "mine");
    Mover mover(root.path());
    const FileInfo file = file_of(root, "a/notes.txt");
    int links = 0;
    const AfterLink step([&] {
      if (links++ == 0) r.step(root / "a/notes.txt");
    });

    const fs::path dst = mover.move_to_dups(file);

    EXPECT_EQ(read_file(dst), "mine");
    EXPECT_EQ(read_file(root / "a/notes.txt"), "theirs");
  }
}
