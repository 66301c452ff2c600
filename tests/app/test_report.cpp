// The read-only reports: the listing scan, the preview of a review, the
// list and the JSON document.
#include "app/report.h"

#include "util/json_io.h"
#include "os/platform.h"
#include "review/state.h"
#include "support/test_support.h"
#include "console/ui.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::CapturedConsole;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

void set_mtime(const fs::path& p, std::int64_t seconds) { testsupport::set_mtime_ns(p, seconds * 1000000000); }

std::int64_t mtime_seconds(const fs::path& p) { return testsupport::mtime_ns(p) / 1000000000; }

// One group of each tier, two zero-byte files and an unreadable one: a
// dangling link, or on Windows a file another program holds.
struct Tree {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  std::unique_ptr<testsupport::ExclusiveHold> held;
  Tree() {
    write_file(root / "d1/photo.jpg", "definite content");
    write_file(root / "d2/photo copy.jpg", "definite content");
    write_file(root / "p1/report.txt", "abcdef");
    write_file(root / "p2/report.txt", "uvwxyz");
    write_file(root / "s1/notes.txt", "short");
    write_file(root / "s2/notes.txt", "a much longer text");
    write_file(root / "x1/alpha.bin", "12345678");
    write_file(root / "x2/beta.bin", "ABCDEFGH");
    write_file(root / "e/empty.txt", "");
    write_file(root / "e/also empty", "");
    if (testsupport::POSIX)
      fs::create_symlink("missing/target", root / "e/dangling");
    else
      write_file(root / "e/dangling", "held");
    std::int64_t t = 1600000000;
    for (auto& entry : fs::recursive_directory_iterator(root)) set_mtime(entry.path(), t += 1000);
    if (!testsupport::POSIX) held = std::make_unique<testsupport::ExclusiveHold>(root / "e/dangling");
  }
  ParsedArgs args() const {
    ParsedArgs a;
    a.no_phash = true;
    return a;
  }
};

std::vector<std::string> keys_of(const ReviewPreview& p) {
  std::vector<std::string> keys;
  for (const DupGroup& g : p.groups) keys.push_back(g.group_key());
  return keys;
}

TEST(Report, TheListingScanListsProblemFilesAndLeavesThemInPlace) {
  Tree t;
  const ScanResult scan = scan_tree_listing(t.root);
  std::vector<std::pair<std::string, std::string>> problems;
  for (const ProblemFile& p : scan.problem_files) problems.emplace_back(problem_kind_name(p.kind), p.rel_path);
  EXPECT_THAT(problems, testing::UnorderedElementsAre(std::pair<std::string, std::string>{"zero_byte", "e/empty.txt"},
                                                      std::pair<std::string, std::string>{"zero_byte", "e/also empty"},
                                                      std::pair<std::string, std::string>{"unreadable", "e/dangling"}));
  EXPECT_EQ(scan.zero_byte_count, 2);
  EXPECT_EQ(scan.unreadable_count, 1);
  EXPECT_EQ(scan.files.size(), 8u);
  EXPECT_TRUE(fs::exists(t.root / "e/empty.txt"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(t.root / "e/dangling")));
  EXPECT_FALSE(fs::exists(t.root / ".vessik_dups_tbd"));
}

TEST(Report, ThePreviewLeavesOutDismissedGroupsAndPutsDeferredOnesLast) {
  Tree t;
  const ReviewPreview first = preview_review(t.args(), t.root);
  const std::vector<std::string> keys = keys_of(first);
  ASSERT_EQ(keys.size(), 4u);
  std::set<Tier> tiers;
  for (const DupGroup& g : first.groups) tiers.insert(g.tier);
  EXPECT_EQ(tiers.size(), 4u) << "the fixture forms one group of each tier";
  EXPECT_EQ(first.first_deferred, 4u);

  HarvelState state = HarvelState::load(t.root);
  state.mark_deferred(keys[0]);
  state.mark_not_a_dup(keys[2]);
  state.save();
  const ReviewPreview second = preview_review(t.args(), t.root);
  EXPECT_EQ(keys_of(second), (std::vector<std::string>{keys[1], keys[3], keys[0]}));
  EXPECT_EQ(second.first_deferred, 2u);
  EXPECT_FALSE(second.is_deferred(1));
  EXPECT_TRUE(second.is_deferred(2));
}

TEST(Report, TheHashCacheIsReadButNeverWritten) {
  Tree t;
  // The cache claims that two files of other content are copies: only a
  // preview that reads it groups them as such.
  const std::string fake = std::string(64, 'a');
  const fs::path cache = t.root / ".harvel_hash_cache.json";
  write_file(cache, fmt::format(R"({{"x1/alpha.bin": {{"size": 8, "mtime": {}.0, "sha256": "{}"}}, )"
                                R"("x2/beta.bin": {{"size": 8, "mtime": {}.0, "sha256": "{}"}}}})",
                                mtime_seconds(t.root / "x1/alpha.bin"), fake, mtime_seconds(t.root / "x2/beta.bin"),
                                fake));
  set_mtime(cache, 1500000000);
  const std::string cache_before = read_file(cache);

  const ReviewPreview p = preview_review(t.args(), t.root);
  auto it = std::find_if(p.groups.begin(), p.groups.end(),
                         [](const DupGroup& g) { return g.group_key() == "x1/alpha.bin|x2/beta.bin"; });
  ASSERT_NE(it, p.groups.end());
  EXPECT_EQ(it->tier, Tier::definite);
  EXPECT_EQ(read_file(cache), cache_before);
  EXPECT_EQ(mtime_seconds(cache), 1500000000);

  // --rescan: the cache is neither used nor removed.
  ParsedArgs rescan = t.args();
  rescan.rescan = true;
  const ReviewPreview fresh = preview_review(rescan, t.root);
  for (const DupGroup& g : fresh.groups) {
    if (g.group_key() == "x1/alpha.bin|x2/beta.bin") {
      EXPECT_EQ(g.tier, Tier::possible);
    }
  }
  EXPECT_EQ(read_file(cache), cache_before);
}

TEST(Report, ReclaimableBytesCountEveryDefiniteCopyButOne) {
  std::vector<FileInfo> files = {{"/r/a", "a", 10, 0.0}, {"/r/b", "b", 10, 0.0}, {"/r/c", "c", 10, 0.0},
                                 {"/r/d", "d", 7, 0.0},  {"/r/e", "e", 7, 0.0},  {"/r/f", "f", 99, 0.0},
                                 {"/r/g", "g", 5, 0.0}};
  const std::vector<DupGroup> groups = {
      {Tier::definite, GroupReason::sha256, {&files[0], &files[1], &files[2]}},
      {Tier::definite, GroupReason::sha256, {&files[3], &files[4]}},
      {Tier::probable, GroupReason::name_size, {&files[5], &files[6]}},
  };
  EXPECT_EQ(reclaimable_bytes(groups), 20 + 7);
  EXPECT_EQ(reclaimable_bytes({}), 0);
}

TEST(Report, TheListShowsEachGroupAsTheReviewDoesThenTheProblemFilesAndTotals) {
  Tree t;
  const ReviewPreview first = preview_review(t.args(), t.root);
  HarvelState state = HarvelState::load(t.root);
  state.mark_deferred(first.groups[0].group_key());
  state.save();
  const ReviewPreview p = preview_review(t.args(), t.root);
  CapturedConsole console(false, 100);
  print_list(p);
  const std::string& out = console.text();
  EXPECT_THAT(out, HasSubstr("DEFINITE DUP \u2014 SHA256 match"));
  EXPECT_THAT(out, HasSubstr("Group 4 of 4"));
  EXPECT_THAT(out, HasSubstr("] " + platform::shown_rel("d1/photo.jpg") + "   (16 B, "));
  EXPECT_THAT(out, HasSubstr("1 deferred group(s), which a review shows after the new ones."));
  EXPECT_THAT(out, HasSubstr("(deferred in an earlier review)"));
  EXPECT_THAT(out, HasSubstr("  zero-byte  " + platform::shown_rel("e/empty.txt")));
  EXPECT_THAT(out, HasSubstr("  unreadable " + platform::shown_rel("e/dangling")));
  for (const char* line : {"  DEFINITE DUP groups : 1", "  PROBABLE DUP groups : 1", "  POSSIBLE DUP groups : 1",
                           "  SUSPICIOUS groups   : 1", "  Deferred groups     : 1", "  Files in groups     : 8",
                           "  Reclaimable         : 16 B (16 bytes)", "  Problem files       : 3"})
    EXPECT_THAT(out, HasSubstr(line));
  // The deferred group comes after every new one.
  EXPECT_LT(out.find("Group 3 of 4"), out.find("(deferred in an earlier review)"));
}

TEST(Report, TheJsonDocumentHoldsGroupsProblemsAndTotalsAndKeepsOddNames) {
  Tree t;
  // Bytes that are not UTF-8 (a name Windows cannot hold).
  write_file(t.root / (testsupport::POSIX ? "n1/bad\xff.txt" : "n1/fine.txt"), "zzzz zzzz");
  write_file(t.root / "n2/other.txt", "zzzz zzzz");
  const ReviewPreview p = preview_review(t.args(), t.root);
  const std::string text = report_json(t.root, p);
  if (testsupport::POSIX) {
    EXPECT_THAT(text, HasSubstr(R"("n1/bad\udcff.txt")"));
  }
  ASSERT_TRUE(text.ends_with("}" + std::string(platform::LINE_END)));
  const std::optional<json_io::Json> doc = json_io::parse_lenient(text);
  ASSERT_TRUE(doc.has_value()) << text;
  EXPECT_EQ((*doc)["version"], REPORT_JSON_VERSION);
  EXPECT_EQ((*doc)["root"], platform::path_text(t.root));
  const json_io::Json& groups = (*doc)["groups"];
  ASSERT_EQ(groups.size(), p.groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(groups[i]["index"], i + 1);
    EXPECT_EQ(groups[i]["key"], p.groups[i].group_key());
    EXPECT_EQ(groups[i]["tier"], tier_label(p.groups[i].tier));
    ASSERT_EQ(groups[i]["files"].size(), p.groups[i].files.size());
    for (size_t k = 0; k < p.groups[i].files.size(); ++k) {
      const FileInfo& f = *p.groups[i].files[k];
      EXPECT_EQ(groups[i]["files"][k]["path"], f.rel_path);  // the raw bytes come back
      EXPECT_EQ(groups[i]["files"][k]["size"], f.size);
      EXPECT_EQ(groups[i]["files"][k]["mtime"].get<double>(), f.mtime);
    }
  }
  const json_io::Json& definite = groups[0];
  EXPECT_EQ(definite["tier"], "DEFINITE DUP");
  EXPECT_EQ(definite["files"][0]["sha256"].get<std::string>().size(), 64u);
  const json_io::Json& totals = (*doc)["totals"];
  EXPECT_EQ(totals["groups_by_tier"]["DEFINITE DUP"], 2);
  EXPECT_EQ(totals["reclaimable_bytes"], 16 + 9);
  EXPECT_EQ(totals["files_in_groups"], 10);
  EXPECT_EQ(totals["problem_files"], 3);
  EXPECT_EQ((*doc)["problem_files"].size(), 3u);
}

}  // namespace
