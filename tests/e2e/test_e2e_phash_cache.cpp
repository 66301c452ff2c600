// The remembered perceptual hashes live in the user's cache folder and
// never in the scanned tree.
#include "e2e/e2e_runner.h"
#include "support/test_support.h"
#include "support/tiny_png.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    std::erase_if(files, [](const std::string& f) {
      return f == e2e::CACHE || f == e2e::STATE;
    });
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
