#include "os/file_io.h"

#include "os/platform.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace fs = std::filesystem;
using file_io::Links;
using file_io::ReadFailure;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// What each kind of thing at a name gives when read with a bound of 8
// bytes, following links or not. Nothing here may wait (a pipe) or read
// without end (a link to an endless device).
TEST(FileIoRead, RegularFilesWithinTheBoundOnly) {
  TempDir dir;
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    Links links;
    ReadFailure failure;
    std::string content;
    bool posix_only = false;  // pipes, devices and symbolic links
  } rows[] = {
      {"empty file", [](const fs::path& p) { write_file(p, ""); }, Links::refuse, ReadFailure::none, ""},
      {"exactly the bound", [](const fs::path& p) { write_file(p, "12345678"); }, Links::refuse, ReadFailure::none,
       "12345678"},
      {"one byte past it", [](const fs::path& p) { write_file(p, "123456789"); }, Links::refuse, ReadFailure::too_large,
       ""},
      {"nothing there", [](const fs::path&) {}, Links::refuse, ReadFailure::missing, ""},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, Links::follow, ReadFailure::not_regular, ""},
      {"a pipe", [](const fs::path& p) { testsupport::make_fifo(p); }, Links::follow, ReadFailure::not_regular, "",
       true},
      {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, Links::follow,
       ReadFailure::not_regular, "", true},
      {"a link, refused",
       [&](const fs::path& p) {
         write_file(dir / "target", "abc");
         fs::create_symlink(dir / "target", p);
       },
       Links::refuse, ReadFailure::not_regular, "", true},
      {"a link, followed",
       [&](const fs::path& p) {
         write_file(dir / "target", "abc");
         fs::create_symlink(dir / "target", p);
       },
       Links::follow, ReadFailure::none, "abc", true},
  };
  int i = 0;
  for (const Row& r : rows) {
    if (r.posix_only && !testsupport::POSIX) continue;
    const fs::path name = dir / ("case" + std::to_string(i++));
    fs::remove(dir / "target");
    r.arrange(name);
    const file_io::FileText read = file_io::read_regular_file(name, 8, r.links);
    EXPECT_EQ(read.failure, r.failure) << r.what;
    EXPECT_EQ(read.content.has_value(), r.failure == ReadFailure::none) << r.what;
    if (read.content) {
      EXPECT_EQ(*read.content, r.content) << r.what;
    }
  }
}

// A file that grows past the bound while it is read is too large, whatever
// its size was when opened.
TEST(FileIoRead, AFileGrowingPastTheBoundIsTooLarge) {
  TempDir dir;
  write_file(dir / "f", "1234");
  file_io::OpenedFile file = file_io::open_regular(dir / "f", Links::refuse);
  ASSERT_TRUE(file.ok());
  write_file(dir / "f", "123456789012");  // the same file, now longer
  std::string out;
  EXPECT_EQ(file_io::read_bounded(file.fd.get(), 4, 8, out), ReadFailure::too_large);
  EXPECT_TRUE(out.empty());
}

TEST(FileIoReplace, TheNewContentComesThroughAFreshFileAndLinksAreReplaced) {
  TempDir dir;
  write_file(dir / "outside", "precious");
  if (testsupport::POSIX) fs::create_symlink(dir / "outside", dir / "target");  // a privilege on Windows
  file_io::replace_file(dir / "target", dir / "target.tmp", "new");
  EXPECT_EQ(read_file(dir / "target"), "new");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "target")));
  EXPECT_EQ(read_file(dir / "outside"), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target.tmp")));

  // A failed fill leaves the old file and no temporary one.
  EXPECT_THROW(file_io::replace_file(dir / "target", dir / "target.tmp", [](int) { throw OsError("disk full", 28); }),
               OsError);
  EXPECT_EQ(read_file(dir / "target"), "new");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target.tmp")));
}

// Whatever already holds the temporary name (a user's own file of that
// name, a second name of another file, a link, a folder, the leftover of a
// save that was cut short) is not ours: it is neither removed nor written
// through, and the save takes the next free name, which it leaves behind
// neither on success nor on failure.
TEST(FileIoReplace, WhatHoldsTheTemporaryNameIsLeftAlone) {
  struct Row {
    const char* what;
    std::function<void(const fs::path& dir)> arrange;
    bool symbolic = false;  // a symbolic link takes a privilege on Windows
  } rows[] = {
      {"a user's file", [](const fs::path& d) { write_file(d / "target.tmp", "the user's notes"); }},
      {"a second name of another file",
       [](const fs::path& d) { fs::create_hard_link(d / "outside", d / "target.tmp"); }},
      {"a link", [](const fs::path& d) { fs::create_symlink(d / "outside", d / "target.tmp"); }, true},
      {"a folder", [](const fs::path& d) { fs::create_directories(d / "target.tmp/inside"); }},
      {"the name and its first numbered form",
       [](const fs::path& d) {
         write_file(d / "target.tmp", "one");
         write_file(d / "target.tmp.1", "two");
       }},
      {"the first name this process would give it (a save of ours in progress)",
       [](const fs::path& d) { write_file(d / file_io::save_temp_name("target.tmp", 0), "being written"); }},
  };
  for (const Row& r : rows) {
    if (r.symbolic && !testsupport::POSIX) continue;
    TempDir dir;
    write_file(dir / "outside", "precious");
    write_file(dir / "target", "old");
    r.arrange(dir.path());
    const auto snapshot = [&] {
      std::string s;
      for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        const fs::path rel = e.path().lexically_relative(dir.path());
        if (rel == "target") continue;
        s += rel.generic_string() + (e.is_regular_file() ? "=" + read_file(e.path()) : "") + ";";
      }
      return s;
    };
    const std::string before = snapshot();

    EXPECT_THROW(file_io::replace_file(dir / "target", dir / "target.tmp", [](int) { throw OsError("disk full", 28); }),
                 OsError)
        << r.what;
    EXPECT_EQ(read_file(dir / "target"), "old") << r.what;
    EXPECT_EQ(snapshot(), before) << r.what;

    file_io::replace_file(dir / "target", dir / "target.tmp", "new");
    EXPECT_EQ(read_file(dir / "target"), "new") << r.what;
    EXPECT_EQ(snapshot(), before) << r.what;
  }
}

// A save killed after its new file got its name and before the rename
// leaves that file. The name holds the number of the process that made
// it, so the first save in that folder later removes it once that process
// is gone; anything else at such a name, or a name of another form, stays.
TEST(FileIoReplace, WhatAGoneProcessLeftAtItsSaveNameIsRemovedBeforeTheNextSave) {
  constexpr const char* GONE = "target.tmp.999999999-0";  // beyond any process number here
  struct Row {
    const char* what;
    std::function<void(const fs::path& dir)> arrange;
    bool removed;
    bool symbolic = false;
  } rows[] = {
      {"a gone process's file", [&](const fs::path& d) { write_file(d / GONE, "{half"); }, true},
      {"a gone process's file at a later attempt",
       [](const fs::path& d) { write_file(d / "target.tmp.999999999-7", "{half"); }, true},
      {"a folder at such a name", [&](const fs::path& d) { fs::create_directories(d / GONE / "inside"); }, false},
      {"a second name of another file", [&](const fs::path& d) { fs::create_hard_link(d / "outside", d / GONE); },
       false},
      {"a link at such a name", [&](const fs::path& d) { fs::create_symlink(d / "outside", d / GONE); }, false, true},
      {"the plain temporary name", [](const fs::path& d) { write_file(d / "target.tmp", "{half"); }, false},
      {"its numbered form", [](const fs::path& d) { write_file(d / "target.tmp.3", "{half"); }, false},
      {"another save's name", [](const fs::path& d) { write_file(d / "other.tmp.999999999-0", "{half"); }, false},
      {"not a process number", [](const fs::path& d) { write_file(d / "target.tmp.99x-0", "{half"); }, false},
  };
  for (const Row& r : rows) {
    if (r.symbolic && !testsupport::POSIX) continue;
    TempDir dir;
    write_file(dir / "outside", "precious");
    write_file(dir / "target", "old");
    r.arrange(dir.path());
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(dir.path())) before.insert(e.path().filename().string());

    file_io::replace_file(dir / "target", dir / "target.tmp", "new");

    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(dir.path())) after.insert(e.path().filename().string());
    std::set<std::string> expected = before;
    if (r.removed) std::erase_if(expected, [](const std::string& n) { return n.starts_with("target.tmp."); });
    EXPECT_EQ(read_file(dir / "target"), "new") << r.what;
    EXPECT_EQ(read_file(dir / "outside"), "precious") << r.what;
    EXPECT_EQ(after, expected) << r.what;
  }
}

// Both write loops put every byte where they are told to and report a
// refused write as an OsError that names the file.
TEST(FileIoWrite, EveryByteLandsAndAFailureNamesTheFile) {
  TempDir dir;
  const fs::path log = dir / "log";
  write_file(log, "old\n");
  const std::string big(300000, 'x');  // more than a pipe or one write may take at once
  {
    UniqueFd fd(testsupport::open_fd(log, testsupport::OpenFor::appending));
    ASSERT_TRUE(fd.ok());
    file_io::write_all(fd.get(), "one\n", log);
    file_io::write_all(fd.get(), big, log);
  }
  EXPECT_EQ(read_file(log), "old\none\n" + big);

  const fs::path at = dir / "at";
  write_file(at, "abcdef");
  {
    UniqueFd fd(testsupport::open_fd(at, testsupport::OpenFor::writing));
    ASSERT_TRUE(fd.ok());
    std::int64_t offset = 2;
    file_io::write_all_at(fd.get(), "XY", offset, at);
    EXPECT_EQ(offset, 4);
  }
  EXPECT_EQ(read_file(at), "abXYef");

  UniqueFd read_only(testsupport::open_fd(at, testsupport::OpenFor::reading));
  ASSERT_TRUE(read_only.ok());
  try {
    file_io::write_all(read_only.get(), "z", at);
    FAIL() << "a write to a read-only descriptor went through";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EBADF);
    EXPECT_NE(std::string(e.what()).find(platform::path_text(at)), std::string::npos) << e.what();
  }
}

TEST(FileIoLock, OneHolderAtATime) {
  TempDir dir;
  {
    file_io::FolderLock first(dir.path());
    EXPECT_EQ(first.status(), file_io::FolderLock::Status::held);
    file_io::FolderLock second(dir.path());
    EXPECT_EQ(second.status(), file_io::FolderLock::Status::busy);
  }
  EXPECT_EQ(file_io::FolderLock(dir.path()).status(), file_io::FolderLock::Status::held);
  EXPECT_EQ(file_io::FolderLock(dir / "missing").status(), file_io::FolderLock::Status::unavailable);
}
