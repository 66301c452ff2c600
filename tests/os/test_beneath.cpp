/*
 * Checks opening, creating and examining folders by a path relative to an already open root
 * descriptor, where links on the way and ".." are refused. The tests build a small tree in a
 * temporary folder, open its root and pass relative names to the calls. Failures of open_dir,
 * make_dirs and components arrive as OsError and are turned into plain error numbers for
 * comparison, whereas stat_at returns false and leaves the reason in errno. One test goes deeper
 * than a single system path can name, so its tree is made step by step through descriptors.
 */
#include "os/beneath.h"

#include "os/os_error.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <climits>
#include <string>

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Gives 0 when nothing was thrown. Exceptions other than OsError pass through and fail the test.
int error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const OsError& e) {
    return e.code();
  }
  return 0;
}

// A folder path of `depth` components, far past the system's path limit
// when long enough, made one folder at a time.
std::string make_deep_folders(int root, int depth) {
  std::string rel;
  // A duplicate, because the loop closes `cur` at each step and the caller's root must stay open.
  int cur = ::dup(root);
  for (int i = 0; i < depth; ++i) {
    // Three digits and 200 letters make 203 bytes, within the usual limit of 255 for one name.
    // Depth 25 gives 25 * 203 + 24 slashes = 5099 bytes, past Linux's PATH_MAX of 4096.
    const std::string name = fmt::format("{:03}", i) + std::string(200, 'd');
    EXPECT_EQ(::mkdirat(cur, name.c_str(), 0777), 0);
    // Opened relative to `cur` before that is closed, so the system is never handed the long path.
    const int next = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(cur);
    cur = next;
    rel += (rel.empty() ? "" : "/") + name;
  }
  ::close(cur);
  return rel;
}

}  // namespace

TEST(Beneath, LinksAndClimbingOutAreRefusedOnTheWayAndAtTheEnd) {
  TempDir t;
  write_file(t / "outside/secret.txt", "not ours");
  write_file(t / "root/real/inner/file.txt", "ours");
  write_file(t / "root/plain.txt", "a file");
  fs::create_directory_symlink(t / "outside", t / "root/to_outside");
  // The relative target is resolved from the link's own folder, so this link leads to root/real
  // and stays inside the root.
  fs::create_directory_symlink("real", t / "root/to_real");
  UniqueFd root = beneath::open_dir_path((t / "root").native());

  struct Case {
    const char* rel;
    bool opens;
  } cases[] = {
      {"real", true},
      {"real/inner", true},
      {"real//inner/", true},
      {"", true},
      {"to_outside", false},     // a link at the end
      {"to_real/inner", false},  // a link on the way, even one that stays inside
      {"plain.txt", false},      // not a folder
      {"plain.txt/x", false},
      {"real/../real", false},  // no climbing, not even back in
      {"..", false},
      {"missing", false},
  };
  for (const Case& c : cases) {
    const int err = error_of([&] { beneath::open_dir(root.get(), c.rel); });
    EXPECT_EQ(err == 0, c.opens) << c.rel << ": " << err;
  }
  // A missing folder keeps its own error, while a link or a file in the way, as below, falls under
  // is_unreachable_error.
  EXPECT_EQ(error_of([&] { beneath::open_dir(root.get(), "missing"); }), ENOENT);
  EXPECT_TRUE(beneath::is_unreachable_error(error_of([&] { beneath::open_dir(root.get(), "to_real/inner"); })));
  EXPECT_TRUE(beneath::is_unreachable_error(error_of([&] { beneath::open_dir(root.get(), "plain.txt/x"); })));
}

TEST(Beneath, MakeDirsCreatesWhatIsMissingButNeverThroughALinkOrAFile) {
  TempDir t;
  fs::create_directories(t / "outside");
  fs::create_directories(t / "root/have");
  write_file(t / "root/file", "x");
  fs::create_directory_symlink(t / "outside", t / "root/link");
  UniqueFd root = beneath::open_dir_path((t / "root").native());

  UniqueFd made = beneath::make_dirs(root.get(), "have/new/newer");
  EXPECT_TRUE(fs::is_directory(t / "root/have/new/newer"));
  // Making a folder through the returned descriptor and finding it by path shows that the
  // descriptor is the last folder, not a parent.
  EXPECT_EQ(::mkdirat(made.get(), "proof", 0777), 0);
  EXPECT_TRUE(fs::is_directory(t / "root/have/new/newer/proof"));

  EXPECT_TRUE(beneath::is_unreachable_error(error_of([&] { beneath::make_dirs(root.get(), "link/sub"); })));
  EXPECT_TRUE(beneath::is_unreachable_error(error_of([&] { beneath::make_dirs(root.get(), "file/sub"); })));
  // Refusing is not enough: nothing may have been created behind the link before the error.
  EXPECT_TRUE(fs::is_empty(t / "outside"));
  EXPECT_EQ(read_file(t / "root/file"), "x");
}

TEST(Beneath, AnyDepthWorks) {
  TempDir t;
  UniqueFd root = beneath::open_dir_path(t.path().native());
  const std::string deep = make_deep_folders(root.get(), 25);
  // Makes sure the path really is too long for one call on this system; otherwise the checks below
  // would prove little.
  ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
  UniqueFd end = beneath::open_dir(root.get(), deep);
  EXPECT_EQ(::mkdirat(end.get(), "bottom", 0777), 0);
  // Walks through the 25 folders and "bottom", which exist, and creates only the last one.
  UniqueFd again = beneath::make_dirs(root.get(), deep + "/bottom/below");
  struct stat st {};
  EXPECT_TRUE(beneath::stat_at(root.get(), deep + "/bottom/below", st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Beneath, StatusFollowsOnlyTheLastComponent) {
  TempDir t;
  write_file(t / "root/real/f.txt", "12345");
  write_file(t / "outside/f.txt", "1");
  fs::create_symlink("f.txt", t / "root/real/link.txt");
  fs::create_directory_symlink(t / "outside", t / "root/out");
  UniqueFd root = beneath::open_dir_path((t / "root").native());
  struct stat st {};
  ASSERT_TRUE(beneath::stat_at(root.get(), "real/link.txt", st));
  EXPECT_EQ(st.st_size, 5);
  // outside/f.txt exists, so only the link on the way can make this fail.
  EXPECT_FALSE(beneath::stat_at(root.get(), "out/f.txt", st));
  EXPECT_FALSE(beneath::stat_at(root.get(), "real/none.txt", st));
  // Must directly follow the failed stat_at, before another call can change errno.
  EXPECT_EQ(errno, ENOENT);
}

TEST(Beneath, ComponentsAndTheLastName) {
  // Doubled and trailing slashes leave no empty components, but "." is refused with EINVAL, not
  // skipped.
  EXPECT_EQ(beneath::components("a//b/c/"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(error_of([] { beneath::components("a/./b"); }), EINVAL);
  EXPECT_EQ(beneath::split_last("a/b/c"), (std::pair<std::string_view, std::string_view>{"a/b", "c"}));
  // Without a slash the folder part is empty, which open_dir takes as the root itself.
  EXPECT_EQ(beneath::split_last("c"), (std::pair<std::string_view, std::string_view>{"", "c"}));
}
