// The hash cache of a run killed at any moment: the next run reads what
// was saved, every digest it vouches for is the file's own, and no saved
// work is lost, in a first run and in a run over a tree whose files all
// changed (their new digests appended to the file).
#include "e2e/e2e_runner.h"
#include "fingerprint/hash_cache.h"
#include "fingerprint/hasher.h"
#include "scan/scanner.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

extern char** environ;

namespace {

struct TreeFile {
  std::string rel;
  std::string digest;
};

std::vector<TreeFile> make_tree(const fs::path& root, int files) {
  std::vector<TreeFile> out;
  for (int i = 0; i < files; ++i) {
    const std::string rel = "d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin";
    write_file(root / rel,
               "content of file " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), 'x'));
    out.push_back({rel, compute_sha256(root / rel)});
  }
  return out;
}

// How many files the cache on disk vouches for now; fails the test at a
// digest that is not the file's own.
int vouched_for(const fs::path& root, const std::vector<TreeFile>& files) {
  std::vector<FileInfo> records;
  for (const TreeFile& f : files) {
    records.emplace_back(root / f.rel, f.rel, static_cast<std::int64_t>(fs::file_size(root / f.rel)),
                         testsupport::mtime_ns(root / f.rel) / 1e9);
    records.back().change = testsupport::change_of_file(root / f.rel);
  }
  const HashCache cache(root);
  int hits = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileInfo& r = records[i];
    if (const std::optional<DigestText> d = cache.get(r.rel_path, r.size, r.mtime, r.change)) {
      EXPECT_EQ(d->value(), files[i].digest) << r.rel_path;
      ++hits;
    }
  }
  return hits;
}

}  // namespace

TEST(E2eCacheKills, ARunKilledAnywhereLosesNoSavedDigestAndNoneIsWrong) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "tree";
  const fs::path cache_home = fs::canonical(dir.path()) / "home";
  fs::create_directories(cache_home);
  const std::vector<TreeFile> files = make_tree(root, 3000);
  // How long a whole run takes here, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  e2e::run_killed_after(root, cache_home, std::chrono::seconds(120));
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(vouched_for(root, files), 3000);

  std::mt19937 rng(31);
  for (const char* stage : {"a first run", "every file changed"}) {
    SCOPED_TRACE(stage);
    fs::remove(root / HASH_CACHE_FILENAME);
    if (std::string(stage) == "every file changed") {
      e2e::run_killed_after(root, cache_home, std::chrono::seconds(120));
      ASSERT_EQ(vouched_for(root, files), 3000);
      for (const TreeFile& f : files) testsupport::set_mtime_ns(root / f.rel, 1'600'000'000'000'000'000);
      ASSERT_EQ(vouched_for(root, files), 0);
    }
    int before = 0;
    for (int kill = 0; kill < 12 && before < 3000; ++kill) {
      e2e::run_killed_after(root, cache_home,
                            std::chrono::microseconds(rng() % static_cast<unsigned>(whole.count() + 1)));
      const int now = vouched_for(root, files);
      EXPECT_GE(now, before) << "after kill " << kill;
      before = now;
    }
    e2e::run_killed_after(root, cache_home, std::chrono::seconds(120));
    EXPECT_EQ(vouched_for(root, files), 3000);
    EXPECT_TRUE(json_io::parse_lenient(testsupport::read_file(root / HASH_CACHE_FILENAME)).has_value());
  }
}
