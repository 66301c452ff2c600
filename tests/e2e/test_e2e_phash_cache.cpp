// The remembered perceptual hashes live in the user's cache folder and
// never in the scanned tree.
#include "e2e/e2e_runner.h"
#include "support/test_support.h"
#include "support/tiny_png.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace e2e;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(e.path(), folder));
  std::sort(out.begin(), out.end());
  return out;
}

// Two images with the same pixels and different bytes: no exact
// duplicates, so both reach the perceptual hash.
void make_tree(const fs::path& root) {
  write_file(root / "photos/a.png", TINY_PNG);
  write_file(root / "photos/b.png", std::string(TINY_PNG) + "bytes after the image end");
}

RunResult run_in(const fs::path& root, const fs::path& home, std::optional<std::string> xdg_cache,
                 std::vector<std::string> extra = {}) {
  RunOptions o;
  o.args = {root.string()};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.home = home;
  o.env["XDG_CACHE_HOME"] = std::move(xdg_cache);
  return run(o);
}

}  // namespace

TEST(PhashCacheE2eTest, KeptInTheUserCacheFolderNeverInTheTree) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "tree";
  const fs::path home = fs::canonical(dir.path()) / "home";
  const fs::path xdg = fs::canonical(dir.path()) / "xdg";
  fs::create_directories(home);
  make_tree(root);
  // The tree as a run leaves it, its own bookkeeping files aside.
  auto tree_now = [&] {
    std::vector<std::string> files = files_below(root);
    std::erase_if(files, [](const std::string& f) { return f == e2e::CACHE || f == e2e::STATE; });
    return files;
  };
  const std::vector<std::string> tree_after = {"photos", "photos/a.png", "photos/b.png"};

  struct Row {
    const char* what;
    std::optional<std::string> xdg_cache;
    fs::path expected_folder;  // empty: no cache file anywhere
  } rows[] = {
      {"default: .cache in the home folder", std::nullopt, home / ".cache/tovrin"},
      {"XDG_CACHE_HOME", xdg.string(), xdg / "tovrin"},
      {"XDG_CACHE_HOME inside the tree", (root / "photos/.cache").string(), fs::path()},
      {"XDG_CACHE_HOME relative (ignored)", "relative/cache", home / ".cache/tovrin"},
  };
  for (const Row& r : rows) {
    fs::remove_all(home / ".cache");
    fs::remove_all(xdg);
    fs::remove(root / ".harvel_hash_cache.json");
    fs::remove(root / e2e::STATE);
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--rescan"}}) {
      const RunResult result = run_in(root, home, r.xdg_cache, extra);
      ASSERT_EQ(result.exit_code, 0) << r.what << result.out << result.err;
      EXPECT_EQ(tree_now(), tree_after) << r.what;
    }
    const std::vector<std::string> kept = files_below(home / ".cache/tovrin"), kept_xdg = files_below(xdg / "tovrin");
    if (r.expected_folder.empty()) {
      EXPECT_TRUE(kept.empty() && kept_xdg.empty()) << r.what;
    } else {
      const std::vector<std::string> there = files_below(r.expected_folder);
      ASSERT_EQ(there.size(), 1u) << r.what;
      EXPECT_TRUE(there[0].ends_with(".phash")) << r.what;
      EXPECT_EQ(kept.size() + kept_xdg.size(), 1u) << r.what;
    }
  }
}

// --list and --json use the remembered hashes as a review does, and never
// write them. Shown by a picture that no longer decodes but whose state
// (size, time, file number) is still the one its hash was remembered for:
// only a report that reads the cache still finds the two similar.
TEST(PhashCacheE2eTest, ReportsReadTheRememberedHashesAndNeverWriteThem) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "tree";
  const fs::path home = fs::canonical(dir.path()) / "home";
  const fs::path xdg = fs::canonical(dir.path()) / "xdg";
  fs::create_directories(home);
  for (const char* report : {"--list", "--json"}) {
    fs::remove_all(root);
    fs::remove_all(xdg);
    make_tree(root);
    const RunResult none = run_in(root, home, xdg.string(), {report});
    ASSERT_EQ(none.exit_code, 0) << report << none.out << none.err;
    EXPECT_TRUE(files_below(xdg).empty()) << report << ": a report writes no cache";

    ASSERT_EQ(run_in(root, home, xdg.string()).exit_code, 0);  // a review remembers both hashes
    const std::vector<std::string> kept = files_below(xdg / "tovrin");
    ASSERT_EQ(kept.size(), 1u);
    const fs::path cache = xdg / "tovrin" / kept[0];
    const std::string cache_bytes = testsupport::read_file(cache);
    const std::int64_t cache_time = testsupport::mtime_ns(cache);

    const fs::path b = root / "photos/b.png";
    const std::int64_t b_time = testsupport::mtime_ns(b);
    {
      std::fstream f(b, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(16);  // past the signature: still taken for a picture
      f << std::string(fs::file_size(b) - 16, 'x');
    }
    testsupport::set_mtime_ns(b, b_time);

    const RunResult cached = run_in(root, home, xdg.string(), {report});
    ASSERT_EQ(cached.exit_code, 0) << report << cached.out << cached.err;
    EXPECT_NE(cached.out.find("visual similarity"), std::string::npos) << report << cached.out;
    const RunResult fresh = run_in(root, home, xdg.string(), {report, "--rescan"});
    EXPECT_EQ(fresh.out.find("visual similarity"), std::string::npos) << report << fresh.out;
    EXPECT_EQ(testsupport::read_file(cache), cache_bytes) << report;
    EXPECT_EQ(testsupport::mtime_ns(cache), cache_time) << report;
    EXPECT_EQ(files_below(xdg / "tovrin"), kept) << report;
  }
}
