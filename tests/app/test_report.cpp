// The read-only reports: the listing scan, the preview of a review, the
// list and the JSON document.
#include "app/report.h"
#include "review/reclaim.h"

#include "console/console.h"
#include "os/platform.h"
#include "review/state.h"
#include "support/test_support.h"
#include "util/json_io.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::CapturedConsole;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Whole seconds only: planted_entry writes times as a whole number followed by ".0", which matches
// a file exactly only when its time has no fraction. The product is computed in 64 bits because
// `seconds` is.
void set_mtime(const fs::path& p, std::int64_t seconds) { testsupport::set_mtime_ns(p, seconds * 1000000000); }

// The division drops any fraction of a second, so a value read back equals the one given to
// set_mtime but may fall short of the time of a file just written.
std::int64_t mtime_seconds(const fs::path& p) { return testsupport::mtime_ns(p) / 1000000000; }

// One group of each tier, two zero-byte files and an unreadable one: a
// dangling link, or on Windows a file another program holds.
struct Tree {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  // Declared last, so it is destroyed first: the hold on e/dangling ends before `dir` goes.
  std::unique_ptr<testsupport::ExclusiveHold> held;
  Tree() {
    // Each pair agrees in just what its tier needs. d1/d2 have equal content (16 bytes), p1/p2
    // equal name and size (6), s1/s2 an equal name but sizes 5 and 18, and x1/x2 an equal size
    // (8). No size is shared between pairs, so the pairs cannot run together into larger groups; a
    // file added here needs a size of its own.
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
    // Entries get distinct times 1000 seconds apart, the first being 1600001000. Which file gets
    // which time depends on the order of the directory walk, so no test may count on a given file
    // being the oldest.
    for (auto& entry : fs::recursive_directory_iterator(root)) set_mtime(entry.path(), t += 1000);
    // Taken last, since a file held exclusively could refuse the writing of its time in the loop
    // above.
    if (!testsupport::POSIX) held = std::make_unique<testsupport::ExclusiveHold>(root / "e/dangling");
  }
  // Returns a new value on each call, so a test can change its copy, as the --rescan case does,
  // without touching later previews.
  ParsedArgs args() const {
    ParsedArgs a;
    a.no_phash = true;
    return a;
  }
};

// Keeps the preview's own order instead of sorting, so comparing the result with a list checks the
// order of the groups as well as their presence.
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
  // The order of the problem files is left open; only the three pairs of kind and path are fixed.
  EXPECT_THAT(problems, testing::UnorderedElementsAre(std::pair<std::string, std::string>{"zero_byte", "e/empty.txt"},
                                                      std::pair<std::string, std::string>{"zero_byte", "e/also empty"},
                                                      std::pair<std::string, std::string>{"unreadable", "e/dangling"}));
  EXPECT_EQ(scan.zero_byte_count, 2);
  EXPECT_EQ(scan.unreadable_count, 1);
  // Two files for each of the four pairs. The problem files are counted apart and do not appear
  // here as well.
  EXPECT_EQ(scan.files.size(), 8u);
  EXPECT_TRUE(fs::exists(t.root / "e/empty.txt"));
  // Asks about the link itself. A plain exists() follows the link and would say false for a
  // dangling one even while it is still in place.
  EXPECT_TRUE(fs::exists(fs::symlink_status(t.root / "e/dangling")));
  // The quarantine folder must not appear: a listing only reports problem files, so there is
  // nothing to move into it.
  EXPECT_FALSE(fs::exists(t.root / ".vessik_dups_tbd"));
}

TEST(Report, ThePreviewLeavesOutDismissedGroupsAndPutsDeferredOnesLast) {
  Tree t;
  const ReviewPreview first = preview_review(t.args(), t.root);
  const std::vector<std::string> keys = keys_of(first);
  // Fatal on failure, because keys[0] to keys[3] are read below.
  ASSERT_EQ(keys.size(), 4u);
  std::set<Tier> tiers;
  for (const DupGroup& g : first.groups) tiers.insert(g.tier);
  EXPECT_EQ(tiers.size(), 4u) << "the fixture forms one group of each tier";
  // With nothing deferred, the index of the first deferred group equals the number of groups, one
  // past the last.
  EXPECT_EQ(first.first_deferred, 4u);

  // The decisions reach the second preview only through the state saved under the root, as
  // preview_review is given nothing but the arguments and the root. Without save() the second
  // preview would equal the first.
  HarvelState state = HarvelState::load(t.root);
  state.mark_deferred(keys[0]);
  state.mark_not_a_dup(keys[2]);
  state.save();
  const ReviewPreview second = preview_review(t.args(), t.root);
  // Of groups 0 to 3, number 2 is dismissed and number 0 moves behind the new ones, leaving 1, 3,
  // 0. The new groups keep their order among themselves, and the deferred part starts at index 2.
  EXPECT_EQ(keys_of(second), (std::vector<std::string>{keys[1], keys[3], keys[0]}));
  EXPECT_EQ(second.first_deferred, 2u);
  EXPECT_FALSE(second.is_deferred(1));
  EXPECT_TRUE(second.is_deferred(2));
}

// A cache entry for `rel` below `root` that claims `digest`, with the file's
// own stamp when `stamp` is given.
std::string planted_entry(const fs::path& root, const std::string& rel, const std::string& digest,
                          std::optional<FileChange> stamp) {
  // The object stays open here so that a stamp can still be appended; the return adds the closing
  // brace. For x1/alpha.bin the text begins "x1/alpha.bin": {"size": 8, "mtime": and then the
  // seconds with ".0". `rel` goes in unescaped, so it must hold no quotes or backslashes.
  std::string text = fmt::format(R"("{}": {{"size": {}, "mtime": {}.0, "sha256": "{}")", rel, fs::file_size(root / rel),
                                 mtime_seconds(root / rel), digest);
  // The stamp is the inode and the change time in nanoseconds with a slash between them. One that
  // is not known is left out, just as if none had been given.
  if (stamp && stamp->known()) text += fmt::format(R"(, "stamp": "{}/{}")", stamp->inode, stamp->ctime_ns);
  return text + "}";
}

std::string planted_cache(const fs::path& root, const std::vector<std::string>& rels, const std::string& digest,
                          const std::function<std::optional<FileChange>(const std::string&)>& stamp_of) {
  std::string text = "{";
  for (const std::string& rel : rels) {
    // A length above 1 means that an entry already follows the opening brace, so the comma goes
    // before each entry but the first. An empty `rels` gives "{}".
    if (text.size() > 1) text += ", ";
    text += planted_entry(root, rel, digest, stamp_of(rel));
  }
  return text + "}";
}

TEST(Report, TheHashCacheIsReadButNeverWritten) {
  Tree t;
  // The cache claims that two files of other content are copies: only a
  // preview that reads it groups them as such.
  const std::string fake = std::string(64, 'a');
  const fs::path cache = t.root / ".harvel_hash_cache.json";
  // Size, time and stamp are all read from the files as they are now, so only the digest is false.
  // Touching either file after this point would make its entry stale.
  write_file(cache, planted_cache(t.root, {"x1/alpha.bin", "x2/beta.bin"}, fake,
                                  [&](const std::string& rel) { return testsupport::change_of_file(t.root / rel); }));
  // Set after the write, to a time far from the present: a preview that rewrote the cache with the
  // very same text would still be caught by its new time.
  set_mtime(cache, 1500000000);
  const std::string cache_before = read_file(cache);

  const ReviewPreview p = preview_review(t.args(), t.root);
  auto it = std::find_if(p.groups.begin(), p.groups.end(),
                         [](const DupGroup& g) { return g.group_key() == "x1/alpha.bin|x2/beta.bin"; });
  // Fatal on failure, since `it` is dereferenced next.
  ASSERT_NE(it, p.groups.end());
  // The two files hold 12345678 and ABCDEFGH, so the shared false digest is the one thing that can
  // make them definite copies.
  EXPECT_EQ(it->tier, Tier::definite);
  EXPECT_EQ(read_file(cache), cache_before);
  EXPECT_EQ(mtime_seconds(cache), 1500000000);

  // --rescan: the cache is neither used nor removed.
  ParsedArgs rescan = t.args();
  rescan.rescan = true;
  const ReviewPreview fresh = preview_review(rescan, t.root);
  // With the digests computed afresh the two files differ, and an equal size of 8 bytes is all
  // that still joins them.
  for (const DupGroup& g : fresh.groups) {
    if (g.group_key() == "x1/alpha.bin|x2/beta.bin") {
      EXPECT_EQ(g.tier, Tier::possible);
    }
  }
  EXPECT_EQ(read_file(cache), cache_before);
}

// A cache that came with the tree from elsewhere (an archive unpacked with
// its times, a copy, a `touch -d`): path, size and time agree, but the
// entries were not made from these very files, so their false digests
// make no group of copies.
TEST(Report, ACacheEntryForAnotherFileIsNotTrusted) {
  Tree t;
  // The rows below differ from a good cache only in their stamps, so where none are recorded there
  // is nothing to tell them apart by.
  if (!testsupport::change_of_file(t.root / "x1/alpha.bin").known()) GTEST_SKIP() << "the scan records no stamps here";
  const std::string fake = std::string(64, 'a');
  // `what` names the row in a failure message. `stamp_of` gives the stamp to plant for a path, or
  // nothing for an entry without one.
  struct Row {
    const char* what;
    std::function<std::optional<FileChange>(const std::string&)> stamp_of;
  } rows[] = {
      {"no stamp", [](const std::string&) { return std::nullopt; }},
      {"another file number",
       [&](const std::string& rel) {
         FileChange c = testsupport::change_of_file(t.root / rel);
         // Only the file number is changed and the change time stays right, so this row fails if
         // the number alone is not compared. The next row does the reverse.
         c.inode += 1000;
         return std::optional(c);
       }},
      {"another change time",
       [&](const std::string& rel) {
         FileChange c = testsupport::change_of_file(t.root / rel);
         // A single nanosecond off must be enough: the times are compared exactly, with no
         // tolerance.
         c.ctime_ns -= 1;
         return std::optional(c);
       }},
  };
  for (const Row& r : rows) {
    // Each row replaces the cache of the row before. The two files themselves are not touched, so
    // their true stamps stay the same throughout.
    write_file(t.root / ".harvel_hash_cache.json",
               planted_cache(t.root, {"x1/alpha.bin", "x2/beta.bin"}, fake, r.stamp_of));
    const ReviewPreview p = preview_review(t.args(), t.root);
    for (const DupGroup& g : p.groups)
      if (g.group_key() == "x1/alpha.bin|x2/beta.bin") {
        // The pair may still be grouped by its equal size; it just must not count as definite on
        // the word of the cache.
        EXPECT_NE(g.tier, Tier::definite) << r.what;
      }
  }
}

// Only bytes a move really frees count: a link frees nothing, nor does a
// second name of a file that stays or of one whose other name stays.
TEST(Report, ReclaimableBytesCountOnlyWhatTheMovesFree) {
  TempDir t;
  const fs::path r = t.path();
  // Writes a real file as well as describing it, because links and second names can only be told
  // from what is on disk. The groups are put together by hand, so it does not matter that all the
  // contents are runs of the same letter.
  const auto file = [&](const char* name, std::size_t bytes) {
    write_file(r / name, std::string(bytes, 'x'));
    return FileInfo(r / name, name, static_cast<std::int64_t>(bytes), 0.0);
  };
  std::vector<FileInfo> files = {file("a", 10), file("b", 10), file("c", 10), file("d", 7),
                                 file("e", 7),  file("f", 99), file("g", 5)};
  // The groups point into `files`, which must not grow or be reordered while they are in use.
  const std::vector<DupGroup> plain = {
      {Tier::definite, GroupReason::sha256, {&files[0], &files[1], &files[2]}},
      {Tier::definite, GroupReason::sha256, {&files[3], &files[4]}},
      {Tier::probable, GroupReason::name_size, {&files[5], &files[6]}},
  };
  // Three copies of 10 bytes free 20 and two of 7 free 7. The probable pair adds nothing despite
  // its 99 bytes, as its files are not known to be copies.
  EXPECT_EQ(reclaimable_bytes(plain), 20 + 7);
  EXPECT_EQ(reclaimable_bytes({}), 0);
  if (!testsupport::POSIX) GTEST_SKIP() << "links are staged on POSIX systems only";

  // "k" kept; "k2" a second name of it, "l" a link to it: 0 freed.
  write_file(r / "k", std::string(1000, 'y'));
  fs::create_hard_link(r / "k", r / "k2");
  fs::create_symlink(r / "k", r / "l");
  // "m" and its second name "m2" both move: freed once. "n" moves while
  // its other name "n-outside" stays: nothing.
  write_file(r / "m", std::string(1000, 'y'));
  fs::create_hard_link(r / "m", r / "m2");
  write_file(r / "n", std::string(1000, 'y'));
  fs::create_hard_link(r / "n", r / "n-outside");
  // "k" comes first in both groups below and alone has the time 0.0; the expected numbers rest on
  // its being the member kept.
  std::vector<FileInfo> linked = {{r / "k", "k", 1000, 0.0}, {r / "k2", "k2", 1000, 5.0}, {r / "l", "l", 1000, 5.0},
                                  {r / "m", "m", 1000, 5.0}, {r / "m2", "m2", 1000, 5.0}, {r / "n", "n", 1000, 5.0}};
  const DupGroup kept_with_names = {Tier::definite, GroupReason::sha256, {&linked[0], &linked[1], &linked[2]}};
  EXPECT_EQ(reclaimable_bytes({kept_with_names}), 0);
  const DupGroup mixed = {Tier::definite, GroupReason::sha256, {&linked[0], &linked[3], &linked[4], &linked[5]}};
  // The members are k, m, m2 and n. Moving both names of m frees 1000 once, and n frees nothing
  // because n-outside is not in the group and keeps the bytes.
  EXPECT_EQ(reclaimable_bytes({mixed}), 1000);
  // One entry per member, with a zero-based index: m2 at 2 points back to m at 1. n has none,
  // since its other name is outside the group.
  EXPECT_EQ(same_file_as(mixed),
            (std::vector<std::optional<std::size_t>>{std::nullopt, std::nullopt, 1, std::nullopt}));
  // k2 points to k at index 0. The symbolic link gets no entry: it leads to the same file but is
  // not a second name of it.
  EXPECT_EQ(same_file_as(kept_with_names), (std::vector<std::optional<std::size_t>>{std::nullopt, 0, std::nullopt}));
}

// --largest-first: by the bytes keeping the suggested member frees, ties
// in their order of arrival.
TEST(Report, LargestFirstOrdersByTheBytesAKeepFrees) {
  TempDir t;
  const fs::path r = t.path();
  std::vector<FileInfo> files;
  // Room for more than the nine entries added, so the elements keep their addresses and pointers
  // to them stay valid.
  files.reserve(10);
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::size_t>>{{"s1", 10},
                                                                                    {"s2", 10},
                                                                                    {"b1", 500},
                                                                                    {"b2", 500},
                                                                                    {"t1", 10},
                                                                                    {"t2", 10},
                                                                                    {"m1", 90},
                                                                                    {"m2", 90},
                                                                                    {"m3", 90}}) {
    write_file(r / name, std::string(bytes, name[0]));
    files.emplace_back(r / name, name, static_cast<std::int64_t>(bytes), 0.0);
  }
  std::vector<DupGroup> groups = {
      {Tier::definite, GroupReason::sha256, {&files[0], &files[1]}},             // frees 10
      {Tier::possible, GroupReason::size_only, {&files[2], &files[3]}},          // 500
      {Tier::definite, GroupReason::sha256, {&files[4], &files[5]}},             // 10, after the first
      {Tier::definite, GroupReason::sha256, {&files[6], &files[7], &files[8]}},  // 180
  };
  sort_largest_first(groups, {});
  std::vector<std::string> order;
  for (const DupGroup& g : groups) order.push_back(g.group_key());
  // The bytes decide before the tier does: the possible pair with 500 leads, then the three m
  // files with 2 x 90 = 180. The two pairs that free 10 keep their order, s before t.
  EXPECT_EQ(order, (std::vector<std::string>{"b1|b2", "m1|m2|m3", "s1|s2", "t1|t2"}));
}

TEST(Report, TheListShowsEachGroupAsTheReviewDoesThenTheProblemFilesAndTotals) {
  Tree t;
  const ReviewPreview first = preview_review(t.args(), t.root);
  HarvelState state = HarvelState::load(t.root);
  state.mark_deferred(first.groups[0].group_key());
  state.save();
  const ReviewPreview p = preview_review(t.args(), t.root);
  // Has to exist before print_list runs, so that the output is captured.
  CapturedConsole console(false, 100);
  print_list(p);
  const std::string& out = console.text();
  EXPECT_THAT(out, HasSubstr("DEFINITE DUP \u2014 SHA256 match"));
  // Deferred groups are numbered on from the new ones and count towards the total, so three new
  // and one deferred make 4.
  EXPECT_THAT(out, HasSubstr("Group 4 of 4"));
  EXPECT_THAT(out, HasSubstr("] " + platform::shown_rel("d1/photo.jpg") + "   (16 B, "));
  EXPECT_THAT(out, HasSubstr("1 deferred group(s), which a review shows after the new ones."));
  EXPECT_THAT(out, HasSubstr("(deferred in an earlier review)"));
  EXPECT_THAT(out, HasSubstr("  zero-byte  " + platform::shown_rel("e/empty.txt")));
  EXPECT_THAT(out, HasSubstr("  unreadable " + platform::shown_rel("e/dangling")));
  // Deferring a group does not take it out of the totals: the four tier counts still add up to 4
  // groups and 8 files. Reclaimable is the one spare 16-byte copy of the definite pair, with the
  // other tiers adding nothing.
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
  // Equal content of 9 bytes under another name adds a second definite pair to the fixture's,
  // which the totals at the end include.
  write_file(t.root / "n2/other.txt", "zzzz zzzz");
  const ReviewPreview p = preview_review(t.args(), t.root);
  const std::string text = report_json(t.root, p);
  if (testsupport::POSIX) {
    // A byte that is not valid UTF-8 is written as a lone surrogate, 0xDC00 plus the byte: 0xDC00
    // + 0xFF = 0xDCFF. The text stays plain ASCII there, and the reader can turn it back into the
    // byte.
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
    // Positions in the document count from 1, unlike the indexes into p.groups.
    EXPECT_EQ(groups[i]["index"], i + 1);
    EXPECT_EQ(groups[i]["key"], p.groups[i].group_key());
    EXPECT_EQ(groups[i]["tier"], tier_label(p.groups[i].tier));
    ASSERT_EQ(groups[i]["files"].size(), p.groups[i].files.size());
    for (size_t k = 0; k < p.groups[i].files.size(); ++k) {
      const FileInfo& f = *p.groups[i].files[k];
      EXPECT_EQ(groups[i]["files"][k]["path"], f.rel_path);  // the raw bytes come back
      EXPECT_EQ(groups[i]["files"][k]["size"], f.size);
      // Compared exactly, so the time has to be written with enough digits to give back the same
      // double. The two files added above keep their real times, which may hold fractions of a
      // second.
      EXPECT_EQ(groups[i]["files"][k]["mtime"].get<double>(), f.mtime);
    }
  }
  const json_io::Json& definite = groups[0];
  EXPECT_EQ(definite["tier"], "DEFINITE DUP");
  EXPECT_EQ(definite["files"][0]["sha256"].get<std::string>().size(), 64u);
  const json_io::Json& totals = (*doc)["totals"];
  EXPECT_EQ(totals["groups_by_tier"]["DEFINITE DUP"], 2);
  // One spare copy from each definite pair; the other three groups add files to the count but no
  // bytes.
  EXPECT_EQ(totals["reclaimable_bytes"], 16 + 9);
  EXPECT_EQ(totals["files_in_groups"], 10);
  EXPECT_EQ(totals["problem_files"], 3);
  EXPECT_EQ((*doc)["problem_files"].size(), 3u);
}

// What a script needs to act as the review would: the suggested member and
// why, second names and links, and the earlier scan roots left out.
TEST(Report, TheJsonNamesTheSuggestionSecondNamesLinksAndSkippedRoots) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "Backup/a.txt", "the same words");
  write_file(root / "Pictures/a.txt", "the same words");
  // This file is what marks old/ as an earlier scan root, so the copy in old/a.txt must stay out
  // of the group.
  write_file(root / "old/.harvel_state.json", "{}");
  write_file(root / "old/a.txt", "the same words");
  if (testsupport::POSIX) {
    fs::create_hard_link(root / "Backup/a.txt", root / "Backup/b.txt");
    // The target is relative to Backup/, where the link lies, not to the scan root.
    fs::create_symlink("../Pictures/a.txt", root / "Backup/c.txt");
  }
  ParsedArgs args;
  args.no_phash = true;
  args.preferred_folders = {"Pictures/"};
  const ReviewPreview p = preview_review(args, root);
  const std::optional<json_io::Json> doc = json_io::parse_lenient(report_json(root, p));
  ASSERT_TRUE(doc.has_value());
  // The number is written out here, so raising REPORT_JSON_VERSION fails this test until it is
  // changed too.
  EXPECT_EQ((*doc)["version"], 2);
  EXPECT_EQ((*doc)["skipped_roots"], json_io::Json::array({"old"}));
  const json_io::Json& groups = (*doc)["groups"];
  ASSERT_EQ(groups.size(), 1u) << groups.dump();
  const json_io::Json& files = groups[0]["files"];
  // Holds the position counted from 1, to match "suggested"; 0 means that the path was not found.
  std::size_t pictures = 0;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i]["path"] == "Pictures/a.txt") pictures = i + 1;
  EXPECT_EQ(groups[0]["suggested"], pictures);
  EXPECT_EQ(groups[0]["suggested_reason"], "under Pictures/");
  // The later of the two names of one file points at the earlier.
  std::set<std::string> second_names, links;
  for (const json_io::Json& f : files) {
    if (f.contains("same_file_as")) {
      // "same_file_as" also counts from 1, hence the subtraction before it is used as an index.
      const auto earlier = files[f["same_file_as"].get<std::int64_t>() - 1]["path"].get<std::string>();
      second_names.insert(earlier + " " + f["path"].get<std::string>());
    }
    if (f.contains("link_target"))
      links.insert(f["path"].get<std::string>() + " " + f["link_target"].get<std::string>());
  }
  if (!testsupport::POSIX) {
    EXPECT_TRUE(second_names.empty() && links.empty());
    return;
  }
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(second_names.size(), 1u);
  // Either name may be listed first, since both belong to one file and share its time. Exactly one
  // of the two orders must occur.
  EXPECT_TRUE(second_names.count("Backup/a.txt Backup/b.txt") + second_names.count("Backup/b.txt Backup/a.txt") == 1)
      << files.dump();
  // The target is reported as stored in the link, not resolved against the folder or the root.
  EXPECT_EQ(links, std::set<std::string>{"Backup/c.txt ../Pictures/a.txt"});
  // Kept: Pictures/a.txt. Backup/a.txt and its second name b.txt both
  // go, freeing their bytes once; the link frees nothing.
  EXPECT_EQ((*doc)["totals"]["reclaimable_bytes"], 14);
}

// --include-earlier-roots walks an earlier scan root as any folder, its
// own bookkeeping and quarantine still left out.
TEST(Report, EarlierScanRootsAreSkippedAndNamedUnlessIncluded) {
  TempDir t;
  const fs::path root = fs::canonical(t.path());
  write_file(root / "a.txt", "the same words");
  write_file(root / "old/.harvel_state.json", "{}");
  write_file(root / "old/.harvel_hash_cache.json", "{}");
  // A third copy of the same words inside the quarantine: it must show up in neither run.
  write_file(root / "old/.vessik_dups_tbd/moved.txt", "the same words");
  write_file(root / "old/a.txt", "the same words");
  // Both runs use the same tree, so the option alone accounts for the difference.
  for (const bool include : {false, true}) {
    ParsedArgs args;
    args.no_phash = true;
    args.include_earlier_roots = include;
    const ReviewPreview p = preview_review(args, root);
    std::vector<std::string> scanned;
    for (const FileInfo& f : p.scan.files) scanned.push_back(f.rel_path);
    // Sorted so that the order of the directory walk does not matter.
    std::sort(scanned.begin(), scanned.end());
    const std::vector<std::string> with_old = {"a.txt", "old/a.txt"}, without = {"a.txt"}, none = {}, old = {"old"};
    EXPECT_EQ(scanned, include ? with_old : without);
    EXPECT_EQ(p.scan.prior_scan_roots, include ? none : old);
    CapturedConsole console(false, 100);
    print_list(p);
    // The heading must be there exactly when the root was skipped: finding it has to equal
    // !include.
    EXPECT_EQ(console.text().find("Earlier scan roots") != std::string::npos, !include) << console.text();
    // The surrounding line breaks demand a line holding only the name, so the path old/a.txt in a
    // group does not count as a match.
    EXPECT_EQ(console.text().find("\n  old\n") != std::string::npos, !include) << console.text();
  }
}

}  // namespace
