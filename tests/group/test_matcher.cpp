// The grouping engine: group keys, the name/size/content tier rules, the
// claiming order, and the builders' hashing, streaming and reporting.
#include "group/test_matcher_oracle.h"

#include "group/folder_groups.h"
#include "group/matcher_build.h"
#include "group/matcher_rules.h"
#include "os/os_error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace matchertest {
namespace {

using Progress = std::vector<std::pair<long long, long long>>;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------- keys

TEST(GroupKey, SortsPathsByByteOrderWhateverTheMemberOrder) {
  Records rs;
  FileInfo* photos = rs.add("photos/b.png", 1);
  FileInfo* archive = rs.add("archive/b.png", 1);
  FileInfo* small = rs.add("a.jpg", 1);
  FileInfo* capital = rs.add("B.jpg", 1);
  FileInfo* accented = rs.add("\xc3\xa9t\xc3\xa9.jpg", 1);  // UTF-8 sorts after ASCII
  EXPECT_EQ((DupGroup{Tier::possible, GroupReason::phash, {photos, archive}}).group_key(),
            "archive/b.png|photos/b.png");
  EXPECT_EQ((DupGroup{Tier::possible, GroupReason::phash, {archive, photos}}).group_key(),
            "archive/b.png|photos/b.png");
  EXPECT_EQ((DupGroup{Tier::possible, GroupReason::phash, {small, capital}}).group_key(), "B.jpg|a.jpg");
  EXPECT_EQ((DupGroup{Tier::possible, GroupReason::phash, {accented, small, photos}}).group_key(),
            "a.jpg|photos/b.png|\xc3\xa9t\xc3\xa9.jpg");
}

// Paths holding the separator must not make two groups share a key (a
// dismissal of one would hide the other); plain paths keep the plain key.
TEST(GroupKey, SeparatorsInsidePathsAreEscapedOnlyWhenPresent) {
  Records rs;
  FileInfo* a = rs.add("a", 1);
  FileInfo* b_bar_c = rs.add("b|c", 1);
  FileInfo* a_bar_b = rs.add("a|b", 1);
  FileInfo* c = rs.add("c", 1);
  FileInfo* back = rs.add("x\\", 1);
  FileInfo* y = rs.add("y", 1);
  FileInfo* back_bar_y = rs.add("x\\|y", 1);
  FileInfo* plain = rs.add("d/e f.txt", 1);
  struct Row {
    std::vector<FileInfo*> members;
    std::string key;
  } rows[] = {
      {{a, b_bar_c}, "a|b\\|c"},        {{a_bar_b, c}, "a\\|b|c"},   {{back, y}, "x\\\\|y"},
      {{back_bar_y, a}, "a|x\\\\\\|y"}, {{plain, a}, "a|d/e f.txt"},
  };
  std::set<std::string> keys;
  for (const Row& r : rows) {
    const std::string key = DupGroup{Tier::possible, GroupReason::phash, r.members}.group_key();
    EXPECT_EQ(key, r.key);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), std::size(rows)) << "every group has a key of its own";
}

// ---------------------------------------------------------------- rules

using RuleFn = std::vector<DupGroup> (*)(const std::vector<FileInfo*>&);

TEST(TierRules, EmptyInputYieldsNothing) {
  for (RuleFn rule :
       {tier1_sha256, tier2_name_size, tier3_name_mtime, tier7_same_name_diff_hash, tier4_norm_name, tier5_size_only})
    EXPECT_TRUE(rule({}).empty());
}

TEST(TierRules, Tier1GroupsDigestsInOrderOfFirstAppearance) {
  Records rs;
  rs.add("a", 1, 0, "h1");
  rs.add("b", 2, 0, "h2");
  rs.add("c", 3, 0, "");
  rs.add("d", 4, 0, "h1");
  rs.add("e", 5, 0, std::nullopt);
  rs.add("f", 6, 0, "h2");
  rs.add("g", 3, 0, "");
  rs.add("h", 8, 0, "h3");
  EXPECT_EQ(describe(tier1_sha256(rs.all())),
            (Strings{"DEFINITE DUP | SHA256 match | a,d", "DEFINITE DUP | SHA256 match | b,f"}));
}

TEST(TierRules, Tier2MatchesLowerCasedNameAndSize) {
  Records rs;
  rs.add("one/A.JPG", 100);
  rs.add("x/a.txt", 5);
  rs.add("y/b.txt", 7);
  rs.add("two/a.jpg", 100);
  rs.add("z/a.txt", 5);
  rs.add("w/b.txt", 7);
  rs.add("three/a.Jpg", 100);
  rs.add("four/a.jpeg", 100);       // other extension
  rs.add("five/a.jpg", 101);        // other size
  rs.add("p/\xc3\x84rger.txt", 9);  // "Ärger.txt": full Unicode lower-casing
  rs.add("q/\xc3\xa4rger.TXT", 9);
  EXPECT_EQ(
      describe(tier2_name_size(rs.all())),
      (Strings{"PROBABLE DUP | same name + size | one/A.JPG,two/a.jpg,three/a.Jpg",
               "PROBABLE DUP | same name + size | x/a.txt,z/a.txt", "PROBABLE DUP | same name + size | y/b.txt,w/b.txt",
               "PROBABLE DUP | same name + size | p/\xc3\x84rger.txt,q/\xc3\xa4rger.TXT"}));
}

TEST(TierRules, Tier3RoundsHalvesToEven) {
  struct Case {
    double first, second;
    bool grouped;
  };
  const Case cases[] = {{9.6, 10.5, true}, {10.4, 10.6, false}, {11.5, 12.4, true}, {-0.5, 0.4, true},
                        {2.5, 2.0, true},  {2.5, 3.0, false},   {3.5, 4.0, true},   {1700000000.5, 1700000000.0, true},
                        {5.0, 6.0, false}, {7.49, 6.5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " vs " << c.second);
    Records rs;
    rs.add("a/IMG.jpg", 1, c.first);
    rs.add("b/img.JPG", 2, c.second);
    const auto groups = tier3_name_mtime(rs.all());
    if (c.grouped)
      EXPECT_EQ(describe(groups), (Strings{"PROBABLE DUP | same name + modification time | a/IMG.jpg,b/img.JPG"}));
    else
      EXPECT_TRUE(groups.empty());
  }
}

TEST(TierRules, Tier7NeedsTwoDistinctDigestsAndTakesTheWholeBucket) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> digests;
    bool grouped;
  };
  const Case cases[] = {
      {"h1 h1 h2", {"h1", "h1", "h2"}, true},
      {"h1 empty", {"h1", ""}, false},
      {"h1 h2 empty", {"h1", "h2", ""}, true},
      {"h1 absent h2", {"h1", std::nullopt, "h2"}, true},
      {"h1 h1", {"h1", "h1"}, false},
      {"nothing known", {std::nullopt, ""}, false},
      {"alone", {"h1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records rs;
    std::string members;
    for (std::size_t i = 0; i < c.digests.size(); ++i) {
      std::string rel = "d" + std::to_string(i) + (i % 2 ? "/Same.TXT" : "/same.txt");
      rs.add(rel, static_cast<std::int64_t>(i + 1), static_cast<double>(i * 10), c.digests[i]);
      members += (i ? "," : "") + rel;
    }
    rs.add("other/name.txt", 1, 0, "h9");
    const auto groups = tier7_same_name_diff_hash(rs.all());
    if (c.grouped)
      EXPECT_EQ(describe(groups), (Strings{"SUSPICIOUS | same name, different content | " + members}));
    else
      EXPECT_TRUE(groups.empty());
  }
}

TEST(TierRules, Tier4MatchesNormalizedNameAndSuffix) {
  Records rs;
  rs.add("Report (1).pdf", 1, 0, std::nullopt, "report");
  rs.add("report.txt", 2, 0, std::nullopt, "report");
  rs.add("x/report_copy.PDF", 3, 0, std::nullopt, "report");
  rs.add("README", 4, 0, std::nullopt, "readme");
  rs.add("y/Readme", 5, 0, std::nullopt, "readme");  // no suffix on either
  // Name and suffix are two parts of the key, not one text: "a.b" with no
  // suffix is not "a" with ".b".
  rs.add("LICENSE", 6, 0, std::nullopt, "a.b");
  rs.add("z/x.b", 7, 0, std::nullopt, "a");
  EXPECT_EQ(describe(tier4_norm_name(rs.all())),
            (Strings{"POSSIBLE DUP | normalized name match | Report (1).pdf,x/report_copy.PDF",
                     "POSSIBLE DUP | normalized name match | README,y/Readme"}));
}

TEST(TierRules, Tier5KeepsBucketsOfTwoToEight) {
  for (int count : {1, 2, 8, 9}) {
    SCOPED_TRACE(count);
    Records rs;
    std::string members;
    for (int i = 0; i < count; ++i) {
      std::string rel = "f" + std::to_string(i) + (i % 2 ? ".JPG" : ".jpg");
      rs.add(rel, 500);
      members += (i ? "," : "") + rel;
    }
    rs.add("other.png", 500);  // same size, other suffix
    const auto groups = tier5_size_only(rs.all());
    if (count >= 2 && count <= MAX_SIZE_ONLY_GROUP)
      EXPECT_EQ(describe(groups), (Strings{"POSSIBLE DUP | same file size | " + members}));
    else
      EXPECT_TRUE(groups.empty());
  }
  Records bare;
  bare.add("Makefile", 77);
  bare.add("x/.profile", 77);  // a leading dot is no suffix
  bare.add("y/notes.", 77);    // nor is a trailing one
  EXPECT_EQ(describe(tier5_size_only(bare.all())),
            (Strings{"POSSIBLE DUP | same file size | Makefile,x/.profile,y/notes."}));
}

// ---------------------------------------------------------------- builders

// A file system stand-in: the content digest of each file by name, files
// that cannot be read, and perceptual hashes. Logs every read, from
// whichever thread makes it.
class FakeFiles {
 public:
  std::map<std::string, std::string> digests;  // by relative path below /root
  std::set<std::string> unreadable;
  std::map<std::string, std::string> phashes;
  std::set<std::string> over_bound;  // pictures refused for what their headers declare
  bool images_available = true;
  // Called (on the hashing thread) before each content read.
  std::function<void(const std::string&)> before_read;
  // Pause per read, to shuffle the order in which parallel reads finish.
  bool jitter = false;

  Hashers hashers(unsigned threads = 1, std::size_t window = 1) {
    Hashers h;
    h.sha256 = [this](const std::filesystem::path& p) {
      std::string rel = p.lexically_relative("/root").generic_string();
      if (before_read) before_read(rel);
      pause_for(rel);
      log(reads_, rel);
      if (unreadable.count(rel)) throw OsError("Permission denied: " + p.string(), 13);
      return digests.at(rel);
    };
    h.phash = [this](const std::filesystem::path& p) -> PhashResult {
      std::string rel = p.lexically_relative("/root").generic_string();
      pause_for(rel);
      log(image_reads_, rel);
      if (over_bound.count(rel)) return PhashResult::refused_over_bound();
      auto it = phashes.find(rel);
      return it == phashes.end() ? std::nullopt : std::optional(it->second);
    };
    h.phash_available = [this] { return images_available; };
    h.threads = threads;
    h.window = window;
    return h;
  }
  Strings reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  Strings image_reads() {
    std::lock_guard lock(mutex_);
    return image_reads_;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void log(Strings& list, const std::string& rel) {
    std::lock_guard lock(mutex_);
    list.push_back(rel);
    threads_.insert(std::this_thread::get_id());
  }
  void pause_for(const std::string& rel) const {
    if (jitter) std::this_thread::sleep_for(std::chrono::microseconds(std::hash<std::string>{}(rel) % 700));
  }
  std::mutex mutex_;
  Strings reads_, image_reads_;
  std::set<std::thread::id> threads_;
};

// A cache by relative path that logs every call and the thread making it.
class FakeCache : public DigestCache {
 public:
  std::map<std::string, std::string> entries;
  Strings gets, writes;  // writes: "put rel digest" and "save"
  std::set<std::thread::id> threads;
  // Called before each look-up.
  std::function<void(const std::string&)> before_get;

  std::optional<DigestText> get(std::string_view rel_path, std::int64_t, double, const FileChange&) override {
    if (before_get) before_get(std::string(rel_path));
    threads.insert(std::this_thread::get_id());
    gets.emplace_back(rel_path);
    auto it = entries.find(std::string(rel_path));
    return it == entries.end() ? std::nullopt : std::optional(DigestText(std::optional(it->second)));
  }
  void put(std::string_view rel_path, std::int64_t, double, std::string_view sha256, const FileChange&) override {
    threads.insert(std::this_thread::get_id());
    writes.push_back("put " + std::string(rel_path) + " " + std::string(sha256));
    entries[std::string(rel_path)] = sha256;
  }
  void save_if_needed() override {
    threads.insert(std::this_thread::get_id());
    writes.emplace_back("save");
  }
};

struct StreamRun {
  Strings groups;       // every queue item before the end marker
  int end_markers = 0;  // how many end markers arrived
  bool end_is_last = false;
  std::optional<std::string> failure;
  long pictures_over_bound = 0;  // as the end marker tells
  Progress progress;
  Strings phases;
};

// What a failure carried by an end marker says.
std::string what_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

StreamRun drain(GroupQueue& queue) {
  StreamRun r;
  while (auto item = queue.get(std::chrono::milliseconds(0))) {
    if (item->is_end()) {
      ++r.end_markers;
      if (item->failure) r.failure = what_of(item->failure);
      r.pictures_over_bound = item->pictures_over_bound;
      r.end_is_last = true;
    } else {
      r.groups.push_back(describe(*item->group));
      r.end_is_last = false;
    }
  }
  return r;
}

StreamRun stream(const std::vector<FileInfo*>& files, const Hashers& hashers, DigestCache* cache = nullptr,
                 BuildOptions options = {}) {
  GroupQueue queue;
  Progress progress;
  Strings phases;
  if (!options.progress_callback)
    options.progress_callback = [&](long long d, long long t) { progress.emplace_back(d, t); };
  if (!options.phase_callback) options.phase_callback = [&](std::string_view p) { phases.emplace_back(p); };
  build_groups_streaming(files, queue, options, cache, hashers);
  StreamRun r = drain(queue);
  r.progress = progress;
  r.phases = phases;
  return r;
}

Progress counting(long long total) {
  Progress p;
  for (long long i = 1; i <= total; ++i) p.emplace_back(i, total);
  return p;
}

// One record for every tier, in an order that mixes them, with
// everything the fake file system knows about them.
struct EveryTier {
  Records rs;
  FakeFiles files;
  EveryTier() {
    add("p/report.txt", 10, 100, "A", "report");
    add("q/report.txt", 10, 200, "A", "report");  // same content: tier 1, not tier 2
    add("r/Report.TXT", 10, 300, "B", "report");  // left for tier 3 with s/
    add("s/report.txt", 20, 300.4, "C", "report");
    add("t/photo.jpg", 30, 1, "D", "photo");
    add("u/PHOTO.jpg", 31, 50, "E", "photo");  // same name, other content: tier 7
    add("v/notes (1).md", 40, 7, "F", "notes");
    add("w/notes_copy.MD", 41, 9000, "G", "notes");  // tier 4
    add("x/a.bin", 50, 11, "H", "a");
    add("y/b.bin", 50, 22, "I", "b");
    add("z/c.BIN", 50, 33, "J", "c");  // tier 5, three of them
    add("m/data.csv", 60, 1, "K", "data");
    add("n/DATA.csv", 60, 5000, "L", "data");  // tier 2 though contents differ
    add("i/one.png", 70, 3, "M", "one");
    add("j/two.png", 71, 4, "N", "two");  // tier 6
    files.phashes = {{"i/one.png", "8000000000000000"},
                     {"j/two.png", "8000000000000001"},
                     {"t/photo.jpg", "0000000000000000"},
                     {"u/PHOTO.jpg", "0000000000000000"}};
  }
  void add(const std::string& rel, std::int64_t size, double mtime, const std::string& digest,
           const std::string& norm) {
    rs.add(rel, size, mtime, std::nullopt, norm);
    files.digests[rel] = digest;
  }
  static Strings expected_groups() {
    return {"DEFINITE DUP | SHA256 match | p/report.txt,q/report.txt",
            "PROBABLE DUP | same name + size | m/data.csv,n/DATA.csv",
            "PROBABLE DUP | same name + modification time | r/Report.TXT,s/report.txt",
            "SUSPICIOUS | same name, different content | t/photo.jpg,u/PHOTO.jpg",
            "POSSIBLE DUP | normalized name match | v/notes (1).md,w/notes_copy.MD",
            "POSSIBLE DUP | same file size | x/a.bin,y/b.bin,z/c.BIN",
            "POSSIBLE DUP | visual similarity (perceptual hash) | i/one.png,j/two.png"};
  }
};

TEST(StreamingBuilder, EachFileJoinsTheFirstTierThatGroupsIt) {
  EveryTier t;
  const StreamRun r = stream(t.rs.all(), t.files.hashers());
  EXPECT_EQ(r.groups, EveryTier::expected_groups());
  EXPECT_EQ(r.end_markers, 1);
  EXPECT_TRUE(r.end_is_last);
  EXPECT_FALSE(r.failure.has_value());
  // Hashing, then the two images, then one row pair of comparisons.
  Progress progress = counting(15);
  progress.insert(progress.end(), {{1, 2}, {2, 2}, {1, 1}, {1, 1}});
  EXPECT_EQ(r.progress, progress);
  EXPECT_EQ(r.phases, (Strings{"grouping", "phash", "phash_compare"}));
  // Only the unclaimed images are hashed for tier 6.
  EXPECT_EQ(t.files.image_reads(), (Strings{"i/one.png", "j/two.png"}));
  // Multi-file size buckets first, bucket by bucket, then single files.
  EXPECT_EQ(t.files.reads(), (Strings{"p/report.txt", "q/report.txt", "r/Report.TXT", "x/a.bin", "y/b.bin", "z/c.BIN",
                                      "m/data.csv", "n/DATA.csv", "s/report.txt", "t/photo.jpg", "u/PHOTO.jpg",
                                      "v/notes (1).md", "w/notes_copy.MD", "i/one.png", "j/two.png"}));
}

TEST(BatchBuilder, GivesTheSameGroupsWithoutPhasesOrComparisonReports) {
  EveryTier t;
  Progress progress;
  const auto groups = build_groups(
      t.rs.all(),
      BuildOptions{.progress_callback = [&](long long d, long long total) { progress.emplace_back(d, total); }},
      nullptr, t.files.hashers());
  EXPECT_EQ(describe(groups), EveryTier::expected_groups());
  EXPECT_EQ(progress, counting(15));
  // Eligible order, without size buckets.
  EXPECT_EQ(t.files.reads().front(), "p/report.txt");
  EXPECT_EQ(t.files.reads()[3], "s/report.txt");
}

TEST(BatchBuilder, Tier1SpansSizesInOrderOfFirstDigest) {
  // Equal digests of different sizes cannot happen on disk, but show that
  // the batch builder buckets by digest alone while streaming goes by size.
  Records rs;
  FakeFiles files;
  for (auto [rel, size, digest] :
       {std::tuple{"a", 5, "X"}, {"b", 7, "Y"}, {"c", 7, "Y"}, {"d", 9, "X"}, {"e", 5, "Z"}}) {
    rs.add(rel, size);
    files.digests[rel] = digest;
  }
  const auto batch = build_groups(rs.all(), BuildOptions{.no_phash = true}, nullptr, files.hashers());
  EXPECT_EQ(describe(batch), (Strings{"DEFINITE DUP | SHA256 match | a,d", "DEFINITE DUP | SHA256 match | b,c"}));
  for (FileInfo* f : rs.all()) f->sha256.reset();
  const StreamRun streamed = stream(rs.all(), files.hashers(), nullptr, BuildOptions{.no_phash = true});
  EXPECT_EQ(streamed.groups, (Strings{"DEFINITE DUP | SHA256 match | b,c", "POSSIBLE DUP | same file size | a,e"}));
}

TEST(StreamingBuilder, ExactDuplicatesArriveBeforeAnySingleFileIsHashed) {
  Records rs;
  FakeFiles files;
  for (int i = 0; i < 6; ++i) {
    std::string rel = "single" + std::to_string(i) + ".dat";
    rs.add(rel, 1000 + i);
    files.digests[rel] = "s" + std::to_string(i);
  }
  rs.add("copy/one.dat", 50);
  rs.add("copy/two.dat", 50);
  files.digests["copy/one.dat"] = files.digests["copy/two.dat"] = "same";

  GroupQueue queue;
  std::mutex mutex;
  Strings events;
  // The test plays the consumer: before each read it looks at the queue.
  auto look = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    while (auto item = queue.get(std::chrono::milliseconds(0)))
      events.push_back(item->is_end() ? "end" : "group " + item->group->group_key());
    events.push_back(what);
  };
  files.before_read = [&](const std::string& rel) { look("read " + rel); };
  build_groups_streaming(rs.all(), queue, BuildOptions{.no_phash = true}, nullptr, files.hashers());
  look("done");
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ((Strings(events.begin(), events.begin() + 4)),
            (Strings{"read copy/one.dat", "read copy/two.dat", "group copy/one.dat|copy/two.dat", "read single0.dat"}));
  EXPECT_EQ(events.back(), "done");
  EXPECT_EQ(events[events.size() - 2], "end");
}

TEST(StreamingBuilder, ParallelHashingPutsDuplicatesOutBeforeTheNextBucketIsDone) {
  // With look-ahead, later files may be read early, but a bucket's groups
  // are queued before the progress report of the next file.
  Records rs;
  FakeFiles files;
  files.jitter = true;
  for (int b = 0; b < 12; ++b)
    for (int k = 0; k < 3; ++k) {
      std::string rel = "b" + std::to_string(b) + "/" + std::to_string(k);
      rs.add(rel, 100 + b);
      files.digests[rel] = k < 2 ? "dup" + std::to_string(b) : "own" + std::to_string(b);
    }
  GroupQueue queue;
  std::vector<std::size_t> seen_at_report;
  std::size_t seen = 0;
  const BuildOptions options{.no_phash = true, .progress_callback = [&](long long, long long) {
                               while (auto item = queue.get(std::chrono::milliseconds(0)))
                                 if (!item->is_end()) ++seen;
                               seen_at_report.push_back(seen);
                             }};
  build_groups_streaming(rs.all(), queue, options, nullptr, files.hashers(4, 10));
  ASSERT_EQ(seen_at_report.size(), 36u);
  for (std::size_t i = 0; i < 36; ++i) EXPECT_EQ(seen_at_report[i], i / 3) << "report " << i + 1;
}

TEST(StreamingBuilder, MinSizeDecidesWhichRecordsTakePart) {
  struct Case {
    std::int64_t min_size;
    long long eligible;
  };
  for (const Case c : {Case{-5, 3}, {0, 3}, {1, 3}, {10, 2}, {11, 1}, {20, 1}, {21, 0}}) {
    SCOPED_TRACE(c.min_size);
    Records rs;
    FakeFiles files;
    for (auto [rel, size] : {std::pair{"a/same.txt", 5}, {"b/same.txt", 10}, {"c/same.txt", 20}}) {
      rs.add(rel, size, size);
      files.digests[rel] = rel;
    }
    const StreamRun r =
        stream(rs.all(), files.hashers(), nullptr, BuildOptions{.no_phash = true, .min_size = c.min_size});
    EXPECT_EQ(r.progress, counting(c.eligible));
    EXPECT_EQ(static_cast<long long>(files.reads().size()), c.eligible);
    if (c.eligible >= 2) {
      ASSERT_EQ(r.groups.size(), 1u);
      EXPECT_TRUE(r.groups[0].starts_with("SUSPICIOUS")) << r.groups[0];
    } else {
      EXPECT_TRUE(r.groups.empty());
    }
    EXPECT_EQ(r.end_markers, 1);
  }
}

TEST(StreamingBuilder, CacheHitsAreNotReadAndOnlyNewDigestsAreStored) {
  Records rs;
  FakeFiles files;
  rs.add("cached.txt", 10);
  rs.add("fresh.txt", 10);
  rs.add("broken.txt", 10);
  rs.add("known.txt", 10, 0, "K");
  rs.add("failed-before.txt", 10, 0, "");
  rs.add("lone.txt", 99);
  files.digests = {{"cached.txt", "D"}, {"fresh.txt", "D"}, {"lone.txt", "L"}};
  files.unreadable = {"broken.txt"};
  FakeCache cache;
  cache.entries = {{"cached.txt", "D"}, {"known.txt", "stale"}, {"failed-before.txt", "stale"}};
  const StreamRun r = stream(rs.all(), files.hashers(), &cache, BuildOptions{.no_phash = true});

  EXPECT_EQ(files.reads(), (Strings{"fresh.txt", "broken.txt", "lone.txt"}));
  EXPECT_EQ(cache.gets, (Strings{"cached.txt", "fresh.txt", "broken.txt", "lone.txt"}));
  EXPECT_EQ(cache.writes, (Strings{"put fresh.txt D", "save", "put lone.txt L", "save"}));
  EXPECT_EQ(cache.threads, std::set{std::this_thread::get_id()});
  EXPECT_EQ(rs[2]->sha256, "");
  EXPECT_EQ(rs[3]->sha256, "K");
  EXPECT_EQ(rs[4]->sha256, "");
  EXPECT_EQ(r.progress, counting(6));
  EXPECT_EQ(r.groups.front(), "DEFINITE DUP | SHA256 match | cached.txt,fresh.txt");
}

TEST(StreamingBuilder, UnreadableFilesStillTakePartInNameTiers) {
  Records rs;
  FakeFiles files;
  rs.add("a/scan.pdf", 10, 1);
  rs.add("b/scan.pdf", 10, 99);
  rs.add("c/scan.pdf", 12, 500);
  files.digests = {{"a/scan.pdf", "X"}, {"c/scan.pdf", "X"}};
  files.unreadable = {"b/scan.pdf"};
  const StreamRun r = stream(rs.all(), files.hashers(), nullptr, BuildOptions{.no_phash = true});
  // The two readable ones share a digest but not a size: no tier 1. The
  // unreadable one counts for no digest, so tier 7 sees only "X".
  EXPECT_EQ(r.groups, (Strings{"PROBABLE DUP | same name + size | a/scan.pdf,b/scan.pdf"}));
  EXPECT_EQ(rs[1]->sha256, "");
}

TEST(StreamingBuilder, SameNamedSinglesWithOtherContentAreSuspicious) {
  Records rs;
  FakeFiles files;
  rs.add("old/plan.doc", 100, 1000.0);
  rs.add("filler.bin", 7);
  rs.add("new/Plan.doc", 200, 2000.0);
  files.digests = {{"old/plan.doc", "1"}, {"filler.bin", "2"}, {"new/Plan.doc", "3"}};
  const StreamRun r = stream(rs.all(), files.hashers(), nullptr, BuildOptions{.no_phash = true});
  EXPECT_EQ(r.groups, (Strings{"SUSPICIOUS | same name, different content | old/plan.doc,new/Plan.doc"}));
  EXPECT_EQ(files.reads().size(), 3u);
}

TEST(StreamingBuilder, VisualTierIsLeftOutWhenNotWantedOrNotAvailable) {
  for (bool no_phash : {true, false}) {
    SCOPED_TRACE(no_phash);
    EveryTier t;
    t.files.images_available = no_phash;  // one way or the other it must not run
    const StreamRun r = stream(t.rs.all(), t.files.hashers(), nullptr, BuildOptions{.no_phash = no_phash});
    Strings expected = EveryTier::expected_groups();
    expected.pop_back();
    EXPECT_EQ(r.groups, expected);
    EXPECT_EQ(r.phases, (Strings{"grouping"}));
    EXPECT_EQ(r.progress, counting(15));
    EXPECT_TRUE(t.files.image_reads().empty());
    EXPECT_TRUE(r.end_is_last);
  }
}

TEST(StreamingBuilder, PicturesOverTheDecodingBoundsAreCountedOnTheEndMarker) {
  // Through the perceptual hash alone, and through the fingerprints of the
  // second visual tier (here without a print for any picture).
  for (const bool with_prints : {false, true}) {
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "prints " << with_prints << ", threads " << threads);
      Records rs;
      FakeFiles files;
      rs.add("a.jpg", 10);
      rs.add("bomb1.jpg", 11);
      rs.add("b.png", 12);
      rs.add("bomb2.gif", 13);
      rs.add("broken.png", 14);
      files.digests = {{"a.jpg", "1"}, {"bomb1.jpg", "2"}, {"b.png", "3"}, {"bomb2.gif", "4"}, {"broken.png", "5"}};
      files.phashes = {{"a.jpg", "00000000000000ff"}, {"b.png", "00000000000000fe"}};
      files.over_bound = {"bomb1.jpg", "bomb2.gif"};
      Hashers h = files.hashers(threads, 4);
      if (with_prints)
        h.visual = [&files](const std::filesystem::path& p) -> VisualResult {
          if (files.over_bound.count(p.filename().string())) return VisualResult::refused_over_bound();
          return VisualResult();  // no print: a plain failure
        };
      const StreamRun r = stream(rs.all(), h);
      if (with_prints)
        EXPECT_TRUE(r.groups.empty());
      else
        EXPECT_EQ(r.groups, (Strings{"POSSIBLE DUP | visual similarity (perceptual hash) | a.jpg,b.png"}));
      // A picture that merely fails to decode is not counted.
      EXPECT_EQ(r.pictures_over_bound, 2);
      EXPECT_EQ(rs[1]->phash, "");
      EXPECT_EQ(rs[3]->phash, "");
      EXPECT_EQ(files.reads().size(), 5u);  // every one content-hashed
    }
  }
}

TEST(StreamingBuilder, NothingEligibleGivesOnlyTheEndMarker) {
  Records rs;
  FakeFiles files;
  rs.add("a.jpg", 3);
  rs.add("b.jpg", 3);
  const StreamRun r = stream(rs.all(), files.hashers(), nullptr, BuildOptions{.min_size = 4});
  EXPECT_TRUE(r.groups.empty());
  EXPECT_TRUE(r.progress.empty());
  EXPECT_EQ(r.end_markers, 1);
  EXPECT_FALSE(r.failure.has_value());
  EXPECT_TRUE(files.reads().empty());
}

TEST(StreamingBuilder, AFailureStillEndsTheQueueWithItsText) {
  struct Case {
    const char* name;
    std::function<void(FakeFiles&, BuildOptions&)> arrange;
    std::string failure;
    std::size_t groups_before;
  };
  const std::vector<Case> cases = {
      {"content hasher throws something other than an OS error",
       [](FakeFiles& f, BuildOptions&) { f.digests.erase("s/report.txt"); }, "map::at", 1},
      {"progress callback throws",
       [](FakeFiles&, BuildOptions& o) {
         o.progress_callback = [](long long done, long long) {
           if (done == 5) throw std::runtime_error("spinner broke");
         };
       },
       "spinner broke", 1},
      {"phase callback throws",
       [](FakeFiles&, BuildOptions& o) {
         o.phase_callback = [](std::string_view p) {
           if (p == "phash") throw std::runtime_error("no phash today");
         };
       },
       "no phash today", 6},
      {"image hasher throws", [](FakeFiles& f, BuildOptions&) { f.phashes["i/one.png"] = "not hex"; },
       "not a perceptual hash: not hex", 6},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      EveryTier t;
      BuildOptions options;
      c.arrange(t.files, options);
      const StreamRun r = stream(t.rs.all(), t.files.hashers(threads, threads * 2), nullptr, options);
      EXPECT_EQ(r.end_markers, 1);
      EXPECT_TRUE(r.end_is_last);
      ASSERT_TRUE(r.failure.has_value());
      EXPECT_NE(r.failure->find(c.failure), std::string::npos) << *r.failure;
      EXPECT_EQ(r.groups.size(), c.groups_before);
    }
  }
}

TEST(StreamingBuilder, ParallelHashingMatchesOneAtATime) {
  // Random trees: few sizes so buckets are large, repeated contents and
  // names, unreadable files, cached digests, known digests and images.
  for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    auto run = [&](unsigned threads, std::size_t window) {
      std::mt19937_64 rng(seed);
      Records rs;
      FakeFiles files;
      files.jitter = threads > 1;
      FakeCache cache;
      for (int i = 0; i < 160; ++i) {
        const char* exts[] = {".jpg", ".png", ".txt", ".JPG"};
        const auto folder = rng() % 9, name = rng() % 25;
        const std::string rel = fmt::format("d{}/n{}{}", folder, name, exts[rng() % 4]);
        if (std::find_if(rs.all().begin(), rs.all().end(), [&](FileInfo* f) { return f->rel_path == rel; }) !=
            rs.all().end())
          continue;
        std::int64_t size = 1 + static_cast<std::int64_t>(rng() % 30);
        auto content = [&] { return std::string("c").append(std::to_string(rng() % 5)); };
        std::optional<std::string> known;
        if (rng() % 10 == 0) known = rng() % 2 ? std::string() : content();
        rs.add(rel, size, static_cast<double>(rng() % 4), known, "n" + std::to_string(rng() % 6));
        files.digests[rel] = content();
        if (rng() % 8 == 0) files.unreadable.insert(rel);
        if (rng() % 5 == 0) cache.entries[rel] = content();
        if (rng() % 6) {
          char text[17];
          std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(rng() & 0x3f));
          files.phashes[rel] = text;
        }
      }
      StreamRun r = stream(rs.all(), files.hashers(threads, window), &cache);
      Strings reads = files.reads();
      std::sort(reads.begin(), reads.end());
      Strings image_reads = files.image_reads();
      std::sort(image_reads.begin(), image_reads.end());
      return std::tuple{r.groups, r.progress, r.phases, cache.gets, cache.writes, reads, image_reads, r.failure};
    };
    const auto sequential = run(1, 1);
    EXPECT_FALSE(std::get<0>(sequential).empty());
    EXPECT_FALSE(std::get<6>(sequential).empty());
    EXPECT_FALSE(std::get<7>(sequential).has_value());
    EXPECT_EQ(run(4, 12), sequential);
    EXPECT_EQ(run(2, 1), sequential);
  }
}

TEST(StreamingBuilder, PoolWorksInParallelButNeverBeyondTheWindow) {
  Records rs;
  FakeFiles files;
  for (int i = 0; i < 40; ++i) {
    std::string rel = "f" + std::to_string(i);
    rs.add(rel, 10 + i % 4);
    files.digests[rel] = rel;
  }
  std::map<std::string, long long> position;  // in hashing order: by size bucket
  {
    long long p = 0;
    for (int s = 0; s < 4; ++s)
      for (int i = s; i < 40; i += 4) position["f" + std::to_string(i)] = p++;
  }
  std::atomic<long long> completed{0};
  std::atomic<long long> furthest_lead{0};
  // The first read waits for a second one to start beside it: only a pool
  // that really reads in parallel lets it go. The bound only turns a hang
  // into a failure; no machine is too slow for it.
  std::mutex rendezvous;
  std::condition_variable second_read_started;
  int running = 0;
  bool overlapped = false;
  files.before_read = [&](const std::string& rel) {
    long long lead = position.at(rel) - completed.load();
    long long seen = furthest_lead.load();
    while (lead > seen && !furthest_lead.compare_exchange_weak(seen, lead)) {
    }
    std::unique_lock lock(rendezvous);
    if (++running > 1 && !overlapped) {
      overlapped = true;
      second_read_started.notify_all();
    }
    second_read_started.wait_for(lock, std::chrono::seconds(60), [&] { return overlapped; });
    --running;
  };
  const std::size_t window = 5;
  GroupQueue queue;
  build_groups_streaming(
      rs.all(), queue,
      BuildOptions{.no_phash = true, .progress_callback = [&](long long done, long long) { completed = done; }},
      nullptr, files.hashers(4, window));
  EXPECT_TRUE(overlapped);
  EXPECT_LT(furthest_lead.load(), static_cast<long long>(window));
  EXPECT_GE(furthest_lead.load(), 1);
  EXPECT_EQ(completed.load(), 40);
  EXPECT_EQ(files.threads().count(std::this_thread::get_id()), 0u) << "reads belong on the pool";
}

// A slow file some way ahead does not hold back the results before it:
// they are taken, and reported, while it is still being read.
TEST(StreamingBuilder, ASlowFileAheadDoesNotHoldBackTheResultsBeforeIt) {
  Records rs;
  FakeFiles files;
  for (int i = 0; i < 30; ++i) {
    std::string rel = "f" + std::to_string(i);
    rs.add(rel, 10);  // one size: hashed in this order
    files.digests[rel] = rel;
  }
  std::mutex m;
  std::condition_variable changed;
  long long completed = 0;
  bool f15_started = false, f15_released = false;
  // f0 is read once f15 has started, and f15 once f0 is reported complete:
  // the first result must be taken while a file fifteen ahead is still
  // being read. The bounds only turn a hang into a failure.
  files.before_read = [&](const std::string& rel) {
    std::unique_lock lock(m);
    if (rel == "f0") changed.wait_for(lock, std::chrono::seconds(20), [&] { return f15_started; });
    if (rel != "f15") return;
    f15_started = true;
    changed.notify_all();
    f15_released = changed.wait_for(lock, std::chrono::seconds(20), [&] { return completed >= 1; });
  };
  const auto progress = [&](long long done, long long) {
    std::lock_guard lock(m);
    completed = done;
    changed.notify_all();
  };
  GroupQueue queue;
  build_groups_streaming(rs.all(), queue, BuildOptions{.no_phash = true, .progress_callback = progress}, nullptr,
                         files.hashers(2, 20));
  EXPECT_TRUE(f15_released);
  EXPECT_EQ(completed, 30);
}

// The window is handed to the hashing threads a run at a time as it is
// looked up, not once it is full: the look-up of the eleventh file of a
// sixteen-file window waits for the first read to start. The bound only
// turns a hang into a failure.
TEST(StreamingBuilder, TheFirstFilesAreReadWhileTheWindowIsStillBeingLookedUp) {
  Records rs;
  FakeFiles files;
  for (int i = 0; i < 30; ++i) {
    std::string rel = "f" + std::to_string(i);
    rs.add(rel, 10);
    files.digests[rel] = rel;
  }
  std::mutex m;
  std::condition_variable changed;
  bool reading = false, released = false;
  files.before_read = [&](const std::string&) {
    std::lock_guard lock(m);
    reading = true;
    changed.notify_all();
  };
  FakeCache cache;
  cache.before_get = [&](const std::string& rel) {
    if (rel != "f10") return;
    std::unique_lock lock(m);
    released = changed.wait_for(lock, std::chrono::seconds(20), [&] { return reading; });
  };
  GroupQueue queue;
  build_groups_streaming(rs.all(), queue, BuildOptions{.no_phash = true}, &cache, files.hashers(2, 16));
  EXPECT_TRUE(released);
  EXPECT_EQ(files.reads().size(), 30u);
}

TEST(PublicBuilders, StreamToAConsumerOnAnotherThread) {
  // Digests known up front, so nothing is read: the public entry points as
  // the session uses them, the worker on its own thread.
  Records rs;
  rs.add("a/x.txt", 4, 0, "h1");
  rs.add("b/x.txt", 4, 0, "h1");
  rs.add("c/y.txt", 4, 1000, "h2");
  rs.add("d/Y.TXT", 9, 5000, "h3");
  GroupQueue queue;
  std::atomic<int> reports{0};
  std::thread worker([&] {
    build_dup_groups_streaming(rs.all(), queue,
                               {.no_phash = true, .progress_callback = [&](long long, long long) { ++reports; }});
  });
  Strings got;
  std::optional<QueueItem> item;
  // A minute only turns a hang into a failure, however loaded the machine.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       std::chrono::steady_clock::now() < deadline;) {
    item = queue.get(std::chrono::milliseconds(200));
    if (item && item->is_end()) break;
    if (item) got.push_back(describe(*item->group));
  }
  worker.join();
  ASSERT_TRUE(item && item->is_end());
  EXPECT_FALSE(item->failure);
  const Strings expected{"DEFINITE DUP | SHA256 match | a/x.txt,b/x.txt",
                         "SUSPICIOUS | same name, different content | c/y.txt,d/Y.TXT"};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(reports.load(), 4);
  EXPECT_EQ(describe(build_dup_groups(rs.all(), {.no_phash = true})), expected);
}

// The worker's failure reaches the consumer as thrown: an OS error stays
// an OS error, with its code.
TEST(GroupingWorkerTest, AFailureKeepsItsType) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    bool is_os_error;
  };
  const std::vector<Case> cases = {
      {"OS error", [] { throw OsError("Input/output error: a/x.txt", EIO); }, true},
      {"other failure", [] { throw std::logic_error("broken"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records rs;
    rs.add("a/x.txt", 4, 0, "h1");
    rs.add("b/x.txt", 4, 0, "h1");
    GroupingWorker worker(rs.all(), {.no_phash = true, .progress_callback = [&](long long, long long) { c.fail(); }});
    std::optional<QueueItem> item;
    for (int polls = 0; polls < 100 && !(item && item->is_end()); ++polls)
      item = worker.next(std::chrono::milliseconds(200));
    ASSERT_TRUE(item && item->is_end());
    ASSERT_TRUE(item->failure);
    try {
      std::rethrow_exception(item->failure);
    } catch (const OsError& e) {
      EXPECT_TRUE(c.is_os_error) << e.what();
      EXPECT_EQ(e.code(), EIO);
      EXPECT_STREQ(e.what(), "Input/output error: a/x.txt");
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.is_os_error) << e.what();
      EXPECT_STREQ(e.what(), "broken");
    }
  }
}

// Set when a thread that touched it ends.
std::atomic<bool> g_worker_thread_ended{false};
struct ThreadEndMark {
  ~ThreadEndMark() { g_worker_thread_ended = true; }
};

// A consumer that gives up early (a failure on its own thread) must not
// leave the worker running on what the consumer is about to free: the
// worker's thread has ended by the time the worker object is gone.
TEST(GroupingWorkerTest, DestroyingItWhileItRunsWaitsForTheThreadToEnd) {
  Records rs;
  for (int i = 0; i < 20000; ++i)
    rs.add(fmt::format("d{}/f{}.txt", i % 97, i), 10 + i % 13, 0, fmt::format("h{}", i % 50));
  g_worker_thread_ended = false;
  std::atomic<bool> started{false}, giving_up{false};
  std::atomic<long long> reports{0};
  const auto hold_on = [&](long long, long long) {
    thread_local ThreadEndMark mark;
    (void)mark;
    ++reports;
    started = true;
    while (!giving_up) std::this_thread::yield();
  };
  auto worker =
      std::make_unique<GroupingWorker>(rs.all(), BuildOptions{.no_phash = true, .progress_callback = hold_on});
  while (!started) std::this_thread::yield();
  giving_up = true;
  worker.reset();
  EXPECT_TRUE(g_worker_thread_ended.load());
}

}  // namespace
}  // namespace matchertest

namespace matchertest {
namespace {
namespace fs = std::filesystem;

// Identical folders: same paths within, same contents, nothing else; the
// largest such folders only.
TEST(FolderGroups, OnlyWholeFoldersOfTheSameFilesAtTheSamePathsAndTheLargestOnes) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;  // path, digest ("" unknown)
    std::vector<std::vector<std::string>> expected;          // the folders of each group
  } cases[] = {
      {"two copies, nested folders part of the top ones",
       {{"A/x", "1"}, {"A/sub/y", "2"}, {"A/sub/z", "4"}, {"B/x", "1"}, {"B/sub/y", "2"}, {"B/sub/z", "4"}},
       {{"A/", "B/"}}},
      {"an extra file: only the subfolders are copies",
       {{"A/x", "1"},
        {"A/sub/y", "2"},
        {"A/sub/z", "4"},
        {"B/sub/y", "2"},
        {"B/sub/z", "4"},
        {"B/x", "1"},
        {"B/extra", "3"}},
       {{"A/sub/", "B/sub/"}}},
      {"the same contents under other names are no copy", {{"A/x", "1"}, {"A/w", "2"}, {"B/y", "1"}, {"B/w", "2"}}, {}},
      {"a content not known leaves its folder out", {{"A/x", "1"}, {"A/y", ""}, {"B/x", "1"}, {"B/y", ""}}, {}},
      {"three copies, one deeper",
       {{"A/x", "1"}, {"A/y", "2"}, {"B/x", "1"}, {"B/y", "2"}, {"C/D/x", "1"}, {"C/D/y", "2"}, {"C/z", "9"}},
       {{"A/", "B/", "C/D/"}}},
      {"a subfolder of a copy with a copy elsewhere goes with its parent",
       {{"A/s/x", "1"}, {"A/s/y", "2"}, {"B/s/x", "1"}, {"B/s/y", "2"}, {"C/x", "1"}, {"C/y", "2"}, {"C/w", "8"}},
       {{"A/", "B/"}}},
      {"folders of one file are left to the file's group", {{"A/x", "1"}, {"B/x", "1"}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<FileInfo> records;
    for (const auto& [path, digest] : c.files) {
      records.emplace_back(fs::path("/r") / path, path, 10, 0.0);
      if (*digest != '\0') records.back().sha256 = std::string(64, *digest);
    }
    const std::vector<DupGroup> groups = identical_folder_groups(records);
    std::vector<std::vector<std::string>> got;
    for (const DupGroup& g : groups) {
      got.push_back(g.folders);
      EXPECT_EQ(g.reason, GroupReason::identical_folders);
      EXPECT_EQ(g.files.size(), g.folders.size() * g.files_per_folder());
      // File j of each folder is the copy of file j of the first.
      for (std::size_t k = 1; k < g.folders.size(); ++k)
        for (std::size_t j = 0; j < g.files_per_folder(); ++j)
          EXPECT_EQ(g.files[k * g.files_per_folder() + j]->rel_path.substr(g.folders[k].size()),
                    g.files[j]->rel_path.substr(g.folders[0].size()))
              << c.what;
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(FolderGroups, TheirFilesLeaveTheOtherGroupsAndTheKeyIsTheFolders) {
  std::vector<FileInfo> records;
  records.reserve(7);
  for (const char* path : {"A/x", "B/x", "C/x", "A/y", "B/y", "C/w"}) {
    records.emplace_back(fs::path("/r") / path, path, 10, 0.0);
    records.back().sha256 = std::string(64, path[2] == 'w' ? '3' : path[2]);
  }
  std::vector<DupGroup> groups = {{Tier::definite, GroupReason::sha256, {&records[0], &records[1], &records[2]}},
                                  {Tier::definite, GroupReason::sha256, {&records[3], &records[4]}}};
  const std::vector<DupGroup> folders = identical_folder_groups(records);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].group_key(), "A/|B/");
  leave_out_folder_files(groups, folders);
  EXPECT_TRUE(groups.empty());  // C/x alone is no group
}

}  // namespace
}  // namespace matchertest
