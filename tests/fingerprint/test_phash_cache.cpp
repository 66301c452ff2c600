// Perceptual hashes remembered between runs in the user's cache folder.
#include "fingerprint/phash_cache.h"

#include "group/matcher_hashing.h"
#include "os/platform.h"
#include "scan/scanner.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// A scan root and, apart from it, the user's cache folder.
struct Places {
  // Declared first because root and cache are built from it, and members are initialised in the
  // order of their declaration.
  TempDir dir;
  // canonical() fails on a path that does not exist, so it is applied to the temporary folder and
  // the new name is appended afterwards.
  fs::path root = fs::canonical(dir.path()) / "tree";
  // Only a path: the constructor creates the root alone, so a test that saves also shows that the
  // missing cache folder gets made.
  fs::path cache = fs::canonical(dir.path()) / "cache";
  Places() { fs::create_directories(root); }
  // Builds a new cache object on each call, so a second open() stands for the next run of the
  // program. Passing another version plays older or newer code working on the same folder.
  PhashCache open(bool rescan = false, std::uint32_t version = PhashCache::HASHING_VERSION) const {
    return PhashCache(root, cache, rescan, version);
  }
  // Every file below `folder`, relative to it.
  static std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> out;
    // The directory iterator throws on a missing folder, so one that was never created is listed
    // as empty.
    if (!fs::exists(folder)) return out;
    // Folders are listed as well as files, so comparing two listings also reveals an empty folder
    // that was created in between.
    for (const auto& e : fs::recursive_directory_iterator(folder))
      out.push_back(platform::path_text(fs::relative(e.path(), folder)));
    // Directory order is unspecified; sorting makes two listings comparable with ==.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// No file with this stamp exists: the tests hand it to the cache, which has to compare what it is
// given. The time ends in odd nanoseconds on purpose of precision: kept in whole seconds, or in a
// double (steps of 256 at this size), it could not show a change of one nanosecond.
const FileStamp STAMP{1234, 1'700'000'000'123'456'789, 2049, 777};
constexpr std::uint64_t HASH = 0x8a3c'0f00'ff01'1234;

// A cache file holding one entry, STAMP and HASH under "a.jpg".
fs::path saved_cache(const Places& s, std::uint32_t version = PhashCache::HASHING_VERSION) {
  PhashCache c = s.open(false, version);
  c.put("a.jpg", STAMP, HASH);
  c.save();
  // ASSERT macros return without a value and so cannot be used in a function that returns a path.
  // The check is therefore non-fatal, and a cache without a file yields an empty path instead of
  // dereferencing an empty optional.
  EXPECT_TRUE(c.file() && fs::is_regular_file(*c.file()));
  return c.file().value_or(fs::path());
}

}  // namespace

TEST(PhashCacheTest, HitOnlyWhilePathSizeTimeDeviceAndInodeAreUnchanged) {
  Places s;
  saved_cache(s);
  // Works on a copy of STAMP, so each row differs from the saved entry in exactly one field and a
  // wrong hit can be blamed on that field.
  auto changed = [](std::function<void(FileStamp&)> change) {
    FileStamp st = STAMP;
    change(st);
    return st;
  };
  struct Row {
    const char* what;
    std::string rel_path;
    FileStamp stamp;
    bool hit;
  } rows[] = {
      {"unchanged", "a.jpg", STAMP, true},
      {"size", "a.jpg", changed([](FileStamp& f) { ++f.size; }), false},
      {"modification time, one nanosecond", "a.jpg", changed([](FileStamp& f) { ++f.mtime_ns; }), false},
      {"device", "a.jpg", changed([](FileStamp& f) { ++f.device; }), false},
      {"inode (file replaced)", "a.jpg", changed([](FileStamp& f) { ++f.inode; }), false},
      {"another path", "b.jpg", STAMP, false},
      {"path in another case", "A.jpg", STAMP, false},
  };
  // Opened after the save, so the answers come from the file and not from the memory of the object
  // that stored the entry.
  PhashCache next_run = s.open();
  for (const Row& r : rows)
    EXPECT_EQ(next_run.get(r.rel_path, r.stamp), r.hit ? std::optional(HASH) : std::nullopt) << r.what;
}

// The second visual tier's fingerprints come back with their hash, so a
// warm run decodes nothing for them; a hash stored alone has none.
TEST(PhashCacheTest, FingerprintsAreRememberedWithTheirHash) {
  Places s;
  phash::VisualPrint print;
  // Every slot gets a different value, so fingerprints that come back with slots swapped or
  // repeated do not compare equal. Slot 0 is HASH + 0, that is HASH itself.
  for (std::size_t o = 0; o < print.turned.size(); ++o) print.turned[o] = HASH + o * 0x1111;
  for (std::size_t k = 0; k < print.centre.size(); ++k) print.centre[k] = ~HASH - k;
  // The marker value has to survive the trip through the file just like an ordinary fingerprint.
  print.centre[1] = phash::NO_CENTRE;
  {
    PhashCache c = s.open();
    c.put("with.jpg", STAMP, print);
    c.put("alone.jpg", STAMP, HASH);
    c.save();
  }
  PhashCache next_run = s.open();
  // An entry stored with its fingerprints also answers the plain lookup, with turned[0] as the
  // hash.
  EXPECT_EQ(next_run.get("with.jpg", STAMP), print.turned[0]);
  EXPECT_EQ(next_run.print("with.jpg", STAMP), print);
  EXPECT_EQ(next_run.get("alone.jpg", STAMP), HASH);
  // The same entry hits in get() and misses in print(), so a caller that needs fingerprints must
  // not take a hash hit as proof that they are there.
  EXPECT_EQ(next_run.print("alone.jpg", STAMP), std::nullopt);
  FileStamp other = STAMP;
  ++other.size;
  EXPECT_EQ(next_run.print("with.jpg", other), std::nullopt);
}

TEST(PhashCacheTest, AnotherHashingVersionDropsEveryEntry) {
  Places s;
  saved_cache(s, 1);
  // Opening with the wrong version only misses. Nothing is saved here, so the file stays as it was
  // and the next line can still find the version 1 entry.
  EXPECT_EQ(s.open(false, 2).get("a.jpg", STAMP), std::nullopt);
  EXPECT_EQ(s.open(false, 1).get("a.jpg", STAMP), HASH);
  // The newer code's save replaces the file; the older one then misses.
  saved_cache(s, 2);
  EXPECT_EQ(s.open(false, 1).get("a.jpg", STAMP), std::nullopt);
  EXPECT_EQ(s.open(false, 2).get("a.jpg", STAMP), HASH);
}

TEST(PhashCacheTest, DamagedForeignOrOversizedFilesAreIgnoredAndReplaced) {
  struct Row {
    const char* what;
    std::function<void(const Places&, const fs::path& file)> damage;
    bool posix_only = false;  // a symbolic link, which takes a privilege on Windows
  } rows[] = {
      {"cut in the middle", [](const Places&, const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
      {"one byte of an entry changed",
       [](const Places&, const fs::path& f) {
         // One flipped bit keeps the length and leaves a hash as plausible as the old one, so
         // neither the size nor the layout gives the damage away.
         std::string bytes = read_file(f);
         bytes[bytes.size() - 40] ^= 1;  // inside the last entry's hash
         write_file(f, bytes);
       }},
      {"empty", [](const Places&, const fs::path& f) { write_file(f, ""); }},
      {"text", [](const Places&, const fs::path& f) { write_file(f, "{\"a.jpg\": \"8a3c0f00ff011234\"}"); }},
      {"written for another root",
       [](const Places& s, const fs::path& f) {
         // The other root stores the same relative path, stamp and hash, so its bytes are a
         // well-formed cache file. Put in place of this root's file, they would give a hit unless
         // the file tells which root it was written for.
         const fs::path other_root = s.root.parent_path() / "other";
         fs::create_directories(other_root);
         PhashCache other(other_root, s.cache, false);
         other.put("a.jpg", STAMP, HASH);
         other.save();
         write_file(f, read_file(*other.file()));
       }},
      {"larger than the bound",
       [](const Places&, const fs::path& f) { fs::resize_file(f, PhashCache::MAX_FILE_BYTES + 1); }},
      {"a folder",
       [](const Places&, const fs::path& f) {
         // The file has to go first, because a folder cannot be created under a name that is
         // taken.
         fs::remove(f);
         fs::create_directory(f);
       }},
      {"a link to a good cache file",
       [](const Places& s, const fs::path& f) {
         // The content stays intact and is only moved, so a miss in this row is due to the link
         // alone.
         const fs::path elsewhere = s.root.parent_path() / "elsewhere";
         fs::rename(f, elsewhere);
         fs::create_symlink(elsewhere, f);
       },
       true},
  };
  for (const Row& r : rows) {
    if (r.posix_only && !testsupport::POSIX) continue;
    Places s;
    const fs::path file = saved_cache(s);
    r.damage(s, file);
    PhashCache next_run = s.open();
    EXPECT_EQ(next_run.get("a.jpg", STAMP), std::nullopt) << r.what;
    // Whatever was there is replaced by a good file on the next save (a
    // folder in the way stays, and the cache is then not kept).
    next_run.put("b.jpg", STAMP, HASH);
    // With a folder in the way this has to give up without throwing, since an exception would end
    // the test before the remaining rows.
    next_run.save();
    if (!fs::is_directory(file)) {
      EXPECT_FALSE(fs::is_symlink(file)) << r.what;
      EXPECT_EQ(s.open().get("b.jpg", STAMP), HASH) << r.what;
    }
  }
}

TEST(PhashCacheTest, RescanIgnoresTheFileAndRewritesIt) {
  Places s;
  saved_cache(s);
  {
    // The saved entry matches in path and stamp, so the miss below comes from the rescan flag
    // alone.
    PhashCache rescan = s.open(true);
    EXPECT_EQ(rescan.get("a.jpg", STAMP), std::nullopt);
    rescan.put("b.jpg", STAMP, HASH);
    rescan.save();
  }
  PhashCache after = s.open();
  EXPECT_EQ(after.get("a.jpg", STAMP), std::nullopt);  // the old entries are gone
  EXPECT_EQ(after.get("b.jpg", STAMP), HASH);
}

TEST(PhashCacheTest, SavesAtomicallyAndOnlyInItsOwnFolder) {
  Places s;
  const fs::path file = saved_cache(s);
  EXPECT_EQ(file.parent_path(), s.cache / "tovrin");
  if (testsupport::POSIX) {  // Windows has a read-only flag for permission bits
    // The mask leaves out the set-id and sticky bits, which a new folder can inherit from its
    // parent; what remains must be 0700.
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // A link planted at the file's name is replaced, never written through
  // (where links need no privilege).
  const fs::path victim = s.dir / "victim";
  write_file(victim, "keep me");
  // A link cannot be created over an existing name. Where no link is made, the save below simply
  // starts without a file.
  fs::remove(file);
  if (testsupport::POSIX) fs::create_symlink(victim, file);
  PhashCache c = s.open();
  c.put("b.jpg", STAMP, HASH);
  c.save();
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(file));
  // No temporary file is left beside it.
  EXPECT_EQ(Places::files_below(s.cache / "tovrin"), std::vector<std::string>{platform::path_text(file.filename())});
}

TEST(PhashCacheTest, NothingIsKeptWhenTheCacheFolderLiesInTheTree) {
  struct Row {
    const char* what;
    std::function<fs::path(const Places&)> folder;
    bool posix_only = false;  // symbolic links, which take a privilege on Windows
  } rows[] = {
      {"the cache folder below the root", [](const Places& s) { return s.root / "home" / ".cache"; }},
      {"the root itself", [](const Places& s) { return s.root; }},
      {"a link from outside into the tree",
       [](const Places& s) {
         // The link's own path lies outside the root, so comparing path texts is not enough to
         // notice that it leads into the tree.
         fs::create_directories(s.root / "inside");
         fs::create_directory_symlink(s.root / "inside", s.dir / "link");
         return s.dir / "link";
       },
       true},
      {"its own subfolder a link into the tree",
       [](const Places& s) {
         fs::create_directories(s.root / "inside");
         fs::create_directories(s.cache);
         // Here the given folder is a real one outside the tree, and only the subfolder that the
         // cache adds to it leads inside.
         fs::create_directory_symlink(s.root / "inside", s.cache / "tovrin");
         return s.cache;
       },
       true},
  };
  for (const Row& r : rows) {
    if (r.posix_only && !testsupport::POSIX) continue;
    Places s;
    const fs::path folder = r.folder(s);
    // Taken after the row has built its folders, so that these are not mistaken for something the
    // cache wrote.
    const std::vector<std::string> before = Places::files_below(s.root);
    PhashCache c(s.root, folder, false);
    c.put("a.jpg", STAMP, HASH);
    c.save();
    EXPECT_EQ(Places::files_below(s.root), before) << r.what;
  }
}

// The grouping engine's use: hashes found in the cache are not computed,
// and only computed hashes are stored.
TEST(PhashCacheTest, PerceptualHashingTakesRememberedHashesWithoutComputing) {
  Places s;
  write_file(s.root / "a.jpg", "A");
  write_file(s.root / "b.png", "B");
  write_file(s.root / "c.gif", "C");
  // Atomic because the hasher may be called from both worker threads at once.
  std::atomic<int> computed{0};
  Hashers h;
  h.phash = [&](const fs::path& p) -> std::optional<std::string> {
    ++computed;
    if (p.filename() == "c.gif") return std::nullopt;  // fails to decode
    return p.filename() == "a.jpg" ? "00000000000000aa" : "00000000000000bb";
  };
  h.threads = 2;
  h.window = 2;
  // Plays one whole run of the program: fresh records, a cache read from disk, one result for each
  // file in order, then the save that the next run depends on.
  auto run = [&](bool rescan) {
    std::vector<FileInfo> records;
    for (const char* name : {"a.jpg", "b.png", "c.gif"}) records.emplace_back(s.root / name, name, 1, 0.0);
    std::vector<FileInfo*> order;
    // Pointers are taken only once the vector is complete, because growing it would move the
    // records and leave earlier pointers dangling.
    for (FileInfo& f : records) order.push_back(&f);
    PhashCache cache = s.open(rescan);
    // The hashers keep a bare pointer to this local cache, so it is set again in each run and must
    // not be used after the lambda returns.
    h.phash_cache = &cache;
    PhashStage stage(order, h);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < order.size(); ++i) texts.push_back(stage.complete_next());
    cache.save();
    return texts;
  };
  const std::vector<std::string> expected = {"00000000000000aa", "00000000000000bb", ""};
  EXPECT_EQ(run(false), expected);
  // exchange(0) reads the count and resets it, so each check covers just the run before it.
  EXPECT_EQ(computed.exchange(0), 3);
  EXPECT_EQ(run(false), expected);
  EXPECT_EQ(computed.exchange(0), 1);  // only the failure is tried again

  // A file written again (new modification time) is hashed again.
  testsupport::set_mtime_ns(s.root / "b.png", std::int64_t{2'000'000'000} * 1'000'000'000);
  EXPECT_EQ(run(false), expected);
  // Two calls: b.png for its new time and c.gif, whose failure was not remembered. a.jpg still
  // comes from the cache.
  EXPECT_EQ(computed.exchange(0), 2);
  EXPECT_EQ(run(true), expected);  // --rescan computes everything
  EXPECT_EQ(computed.exchange(0), 3);
}

// With the second tier's fingerprints: a warm run has them from the cache
// without decoding anything, the same as the first run computed them.
TEST(PhashCacheTest, WarmRunsTakeTheFingerprintsFromTheCache) {
  Places s;
  write_file(s.root / "a.jpg", "A");
  std::atomic<int> computed{0};
  phash::VisualPrint print;
  for (std::size_t o = 0; o < print.turned.size(); ++o) print.turned[o] = 0x100 + o;
  for (std::size_t k = 0; k < print.centre.size(); ++k) print.centre[k] = 0x200 + k;
  Hashers h;
  // Only the visual hasher is set, so the hash text has to come from its fingerprints: turned[0]
  // is 0x100, written as sixteen hex digits.
  h.visual = [&](const fs::path&) -> std::optional<phash::VisualPrint> {
    ++computed;
    return print;
  };
  h.threads = 1;
  auto run = [&] {
    std::vector<FileInfo> records{{s.root / "a.jpg", "a.jpg", 1, 0.0}};
    std::vector<FileInfo*> order{&records[0]};
    PhashCache cache = s.open();
    h.phash_cache = &cache;
    PhashStage stage(order, h);
    const std::string text = stage.complete_next();
    // Read straight after complete_next(), while the file just completed is still the last one.
    const std::optional<phash::VisualPrint> got = stage.last_print();
    cache.save();
    return std::make_pair(text, got);
  };
  EXPECT_EQ(run(), std::make_pair(std::string("0000000000000100"), std::optional(print)));
  EXPECT_EQ(computed.exchange(0), 1);
  EXPECT_EQ(run(), std::make_pair(std::string("0000000000000100"), std::optional(print)));
  EXPECT_EQ(computed.exchange(0), 0);
}

TEST(PhashStageTest, FilesThatCannotBeImagesNeverReachTheHasher) {
  TempDir dir;
  std::atomic<int> computed{0};
  Hashers h;
  h.phash = [&](const fs::path&) -> std::optional<std::string> {
    ++computed;
    return "00000000000000aa";
  };
  // The suffix of notes.jpg would pass, so it is this check alone that keeps the file from the
  // hasher.
  h.may_be_image = [](const fs::path& p) { return p.filename() != "notes.jpg"; };
  std::vector<FileInfo> records;
  // No files are written for these names; the check and the hasher here look at nothing but the
  // path.
  for (const char* name : {"a.jpg", "notes.jpg", "b.png"}) records.emplace_back(dir / name, name, 1, 0.0);
  std::vector<FileInfo*> order;
  for (FileInfo& f : records) order.push_back(&f);
  PhashStage stage(order, h);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < order.size(); ++i) texts.push_back(stage.complete_next());
  // A skipped file still yields an empty text in its place, so results stay lined up with the
  // order of the records.
  EXPECT_EQ(texts, (std::vector<std::string>{"00000000000000aa", "", "00000000000000aa"}));
  EXPECT_EQ(computed, 2);
}
