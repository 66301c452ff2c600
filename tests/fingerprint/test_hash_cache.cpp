#include "fingerprint/hash_cache.h"

#include "os/file_io.h"
#include "scan/scanner.h"
#include "support/test_support.h"
#include "util/json_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>

namespace fs = std::filesystem;
using json_io::Json;
using testsupport::read_file;
using testsupport::run_as_nobody;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string H1(64, 'a');
const std::string H2(64, 'b');
const std::string H3 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

fs::path cache_file(const fs::path& root) { return root / HASH_CACHE_FILENAME; }

// Bounds a thousand times smaller than the program's: small files then
// cross every piece and bound that large ones do.
constexpr HashCacheBounds SMALL{.base_file_bytes = 64 << 10, .file_bytes_per_file = 1024, .read_piece_bytes = 4 << 10};

std::string numbered(std::string prefix, int i) {
  prefix += std::to_string(i);
  return prefix;
}

// The independent picture of what the file must hold: the entries in the
// order their keys first arrived, written by the shared compact writer.
class Model {
 public:
  void put(const std::string& key, std::int64_t size, double mtime, const std::string& sha) {
    doc_[key] = Json::object({{"size", size}, {"mtime", mtime}, {"sha256", sha}});
  }
  std::string text() const { return json_io::dump_compact(doc_); }
  std::size_t size() const { return doc_.size(); }
  const Json& doc() const { return doc_; }

 private:
  Json doc_ = Json::object();
};

// The file's number on its volume (0 when it cannot be opened): a file
// replaced by a rename gets another.
std::uint64_t file_number(const fs::path& p) {
  const file_io::OpenedFile f = file_io::open_regular(p, file_io::Links::refuse);
  const std::optional<file_io::OpenStatus> st = f.ok() ? file_io::status_of(f.fd.get()) : std::nullopt;
  return st ? st->inode : 0;
}

bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Overwrites one byte of `file` in place, its modification time put back.
void change_byte_unseen(const fs::path& file, std::size_t at, char byte) {
  const std::int64_t mtime = testsupport::mtime_ns(file);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open());
    f.seekp(static_cast<std::streamoff>(at));
    f.put(byte);
  }
  testsupport::set_mtime_ns(file, mtime);
}

// The file as a reader that knows only the plain form takes it: one JSON
// object in which a repeated key's last value counts, in its first place.
Json read_plainly(const fs::path& file) {
  std::optional<Json> doc = json_io::parse_lenient(read_file(file));
  if (!doc) throw std::runtime_error("not JSON: " + file.string());
  return *doc;
}

}  // namespace

TEST(HashCacheTest, FileFormatIsExactAndReadsBack) {
  TempDir root;
  HashCache empty(root.path());
  empty.save();
  EXPECT_EQ(read_file(cache_file(root.path())), "{}");

  HashCache cache(root.path());
  cache.put("photos/a.jpg", 1234, 1700000000.0, H1);
  cache.put("photos/été/😀.png", 7, 1700000000.125, H2);
  cache.put("odd\xff name \"q\"\\.txt", 1, 0.5, H3);
  cache.save();
  EXPECT_EQ(read_file(cache_file(root.path())),
            "{\"photos/a.jpg\": {\"size\": 1234, \"mtime\": 1700000000.0, \"sha256\": \"" + H1 +
                "\"}, \"photos/\\u00e9t\\u00e9/\\ud83d\\ude00.png\": {\"size\": 7, \"mtime\": 1700000000.125, "
                "\"sha256\": \"" +
                H2 + "\"}, \"odd\\udcff name \\\"q\\\"\\\\.txt\": {\"size\": 1, \"mtime\": 0.5, \"sha256\": \"" + H3 +
                "\"}}");

  HashCache again(root.path());
  EXPECT_EQ(again.get("photos/a.jpg", 1234, 1700000000.0), H1);
  EXPECT_EQ(again.get("photos/été/😀.png", 7, 1700000000.125), H2);
  EXPECT_EQ(again.get("odd\xff name \"q\"\\.txt", 1, 0.5), H3);
}

TEST(HashCacheTest, LookupNeedsSamePathSizeAndTimeWithinAMillisecond) {
  TempDir root;
  HashCache cache(root.path());
  cache.put("dir/Photo.jpg", 100, 1700000000.25, H1);
  struct Row {
    const char* what;
    std::string path;
    std::int64_t size;
    double mtime;
    bool hit;
  } rows[] = {
      {"same", "dir/Photo.jpg", 100, 1700000000.25, true},
      {"half a ms later", "dir/Photo.jpg", 100, 1700000000.2505, true},
      {"half a ms earlier", "dir/Photo.jpg", 100, 1700000000.2495, true},
      {"two ms later", "dir/Photo.jpg", 100, 1700000000.252, false},
      {"two ms earlier", "dir/Photo.jpg", 100, 1700000000.248, false},
      {"one byte larger", "dir/Photo.jpg", 101, 1700000000.25, false},
      {"one byte smaller", "dir/Photo.jpg", 99, 1700000000.25, false},
      {"other letter case", "dir/photo.jpg", 100, 1700000000.25, false},
      {"other path, same content", "other/Photo.jpg", 100, 1700000000.25, false},
      {"prefix of the path", "dir/Photo", 100, 1700000000.25, false},
  };
  for (const Row& r : rows) {
    const std::optional<DigestText> got = cache.get(r.path, r.size, r.mtime);
    EXPECT_EQ(got.has_value(), r.hit) << r.what;
    if (r.hit && got) {
      EXPECT_EQ(*got, H1) << r.what;
    }
  }
}

// Look-ups usually come in the order the entries were stored; in any other
// order, and for paths that are not there, each finds only its own entry.
TEST(HashCacheTest, LookupsInAnyOrderFindTheirOwnEntry) {
  TempDir root;
  const int n = 40;
  const auto digest_of = [](int i) {
    return sha256::hex_text(reinterpret_cast<const unsigned char*>(&i), 4) + std::string(56, 'c');
  };
  {
    HashCache cache(root.path());
    for (int i = 0; i < n; ++i) cache.put(numbered("d/f", i), i, 1.0, digest_of(i));
    cache.save();
  }
  HashCache cache(root.path());
  std::vector<int> order;
  for (int i = 0; i < n; ++i) order.push_back(i);               // as stored
  for (int i = n - 1; i >= 0; --i) order.push_back(i);          // backwards
  for (int i = 0; i < n; ++i) order.push_back((i * 17) % n);    // scattered
  for (int i = 0; i < n; ++i) order.push_back(i % 2 ? -1 : i);  // with misses between
  for (int i : order) {
    if (i < 0) {
      EXPECT_FALSE(cache.get("d/f", 0, 1.0).has_value());
      continue;
    }
    const std::optional<DigestText> got = cache.get(numbered("d/f", i), i, 1.0);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(*got, digest_of(i)) << i;
  }
}

TEST(HashCacheTest, PutReplacesAWholeEntryInItsPlace) {
  TempDir root;
  HashCache cache(root.path());
  cache.put("a", 1, 1.0, H1);
  cache.put("b", 2, 2.0, H2);
  cache.put("a", 3, 3.0, H3);
  EXPECT_FALSE(cache.get("a", 1, 1.0).has_value());
  EXPECT_EQ(cache.get("a", 3, 3.0), H3);
  cache.save();
  Model m;
  m.put("a", 3, 3.0, H3);
  m.put("b", 2, 2.0, H2);
  EXPECT_EQ(read_file(cache_file(root.path())), m.text());
}

// Entries that are not of our shape stay where they are, byte for byte,
// until a put replaces them; they hit only while they hold what a lookup needs.
TEST(HashCacheTest, EntriesOfOtherShapesAreKeptAndReplacedInPlace) {
  TempDir root;
  const std::string file =
      "{\"empty\": {}, \"number\": 5, \"text size\": {\"size\": \"3\", \"mtime\": 1.0, \"sha256\": \"h\"}, "
      "\"no mtime\": {\"size\": 3, \"sha256\": \"h\"}, \"float size\": {\"size\": 3.0, \"mtime\": 1.0, \"sha256\": "
      "\"h\"}, "
      "\"whole mtime\": {\"size\": 3, \"mtime\": 1, \"sha256\": \"h\"}, "
      "\"reordered\": {\"mtime\": 1.0, \"size\": 3, \"sha256\": \"h\", \"extra\": [1, {\"x\": null}]}, "
      "\"list\": [true, false], \"plain\": {\"size\": 3, \"mtime\": 1.0, \"sha256\": \"h\"}}";
  write_file(cache_file(root.path()), file);

  HashCache cache(root.path());
  struct Row {
    const char* key;
    bool hit;
  } rows[] = {{"empty", false},    {"number", false},     {"text size", false},
              {"no mtime", false}, {"float size", false}, {"whole mtime", true},
              {"reordered", true}, {"list", false},       {"plain", true}};
  for (const Row& r : rows) EXPECT_EQ(cache.get(r.key, 3, 1.0).has_value(), r.hit) << r.key;

  cache.save();
  EXPECT_EQ(read_file(cache_file(root.path())), file) << "written back unchanged";

  cache.put("empty", 9, 9.0, H1);
  cache.put("reordered", 8, 8.0, H2);
  cache.save();
  const Json appended = read_plainly(cache_file(root.path()));
  cache.close();  // the replaced values now take a good part of the file: compacted
  std::string expected = file;
  auto swap_in = [&expected](const std::string& old_value, const std::string& new_value) {
    expected.replace(expected.find(old_value), old_value.size(), new_value);
  };
  swap_in("\"empty\": {}", "\"empty\": {\"size\": 9, \"mtime\": 9.0, \"sha256\": \"" + H1 + "\"}");
  swap_in("\"reordered\": {\"mtime\": 1.0, \"size\": 3, \"sha256\": \"h\", \"extra\": [1, {\"x\": null}]}",
          "\"reordered\": {\"size\": 8, \"mtime\": 8.0, \"sha256\": \"" + H2 + "\"}");
  EXPECT_EQ(read_file(cache_file(root.path())), expected);
  EXPECT_EQ(appended, Json::parse(expected)) << "before compaction the same to a plain reader";
  EXPECT_EQ(HashCache(root.path()).get("empty", 9, 9.0), H1);
}

// Nothing a cache file holds may stop the run: each of these reads as an
// empty cache, and the next save replaces it with the current entries.
TEST(HashCacheTest, UnusableFilesReadAsEmptyAndAreReplacedAtTheNextSave) {
  const std::string entry = "{\"size\": 1, \"mtime\": 1.0, \"sha256\": \"h\"}";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Row {
    const char* what;
    std::string content;
  } rows[] = {
      {"empty file", ""},
      {"truncated in another form", "{\"a\":" + entry + ", \"b\": {\"size\": 1, \"mti"},
      {"missing closing brace in another form", "{ \"a\": " + entry},
      {"invalid UTF-8 in a key", "{\"a\xff\": " + entry + "}"},
      {"invalid UTF-8 in a value", "{\"a\": {\"size\": 1, \"mtime\": 1.0, \"sha256\": \"\xc3\"}}"},
      {"not JSON", "hello"},
      {"top level is an array", "[{\"a\": " + entry + "}]"},
      {"top level is text", "\"a\""},
      {"top level is null", "null"},
      {"number beyond a double", "{\"a\": {\"size\": 1, \"mtime\": 1e400, \"sha256\": \"h\"}}"},
      {"NaN", "{\"a\": {\"size\": 1, \"mtime\": NaN, \"sha256\": \"h\"}}"},
      {"Infinity", "{\"a\": {\"size\": 1, \"mtime\": Infinity, \"sha256\": \"h\"}}"},
      {"nested far too deep", "{\"a\": " + entry + ", \"z\": " + deep + "}"},
      {"trailing garbage", "{\"a\": " + entry + "} x"},
      {"two documents", "{\"a\": " + entry + "} {}"},
  };
  for (const Row& r : rows) {
    TempDir root;
    write_file(cache_file(root.path()), r.content);
    HashCache cache(root.path());
    EXPECT_FALSE(cache.get("a", 1, 1.0).has_value()) << r.what;
    cache.put("b", 2, 2.0, H2);
    cache.save();
    Model m;
    m.put("b", 2, 2.0, H2);
    EXPECT_EQ(read_file(cache_file(root.path())), m.text()) << r.what;
  }
}

TEST(HashCacheTest, LargeGarbageFileReadsAsEmpty) {
  TempDir root;
  // Many of the reader's pieces of random bytes.
  std::string garbage(25 * SMALL.read_piece_bytes, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= garbage.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(&garbage[i], &v, 8);
  }
  garbage[0] = '{';
  write_file(cache_file(root.path()), garbage);
  HashCache cache(root.path(), HashCache::NO_FILE_BOUND, nullptr, SMALL);
  EXPECT_FALSE(cache.get("a", 1, 1.0).has_value());
  cache.save();
  EXPECT_EQ(read_file(cache_file(root.path())), "{}");
}

// A folder where the file belongs: nothing to read, every save fails
// quietly and keeps the count, so the first save after it is gone writes
// everything.
TEST(HashCacheTest, FolderInTheWayFailsQuietlyUntilItIsGone) {
  TempDir root;
  fs::create_directory(cache_file(root.path()));
  HashCache cache(root.path());
  Model m;
  for (int i = 0; i < 150; ++i) {
    std::string key = numbered("f", i);
    cache.put(key, i + 1, 1.0 * i, H1);
    m.put(key, i + 1, 1.0 * i, H1);
    cache.save_if_needed();
  }
  cache.save();
  EXPECT_TRUE(fs::is_directory(cache_file(root.path())));
  fs::remove(cache_file(root.path()));
  cache.save_if_needed();
  EXPECT_EQ(read_file(cache_file(root.path())), m.text());
}

TEST(HashCacheTest, PeriodicSaveComesEveryHundredResults) {
  TempDir root;
  HashCache cache(root.path());
  Model m;
  int next = 0;
  auto put_one = [&] {
    std::string key = numbered("dir/file", next);
    cache.put(key, next + 1, 1700000000.0 + next, H1);
    m.put(key, next + 1, 1700000000.0 + next, H1);
    ++next;
    cache.save_if_needed();
  };
  for (int i = 0; i < 99; ++i) put_one();
  EXPECT_FALSE(exists_quietly(cache_file(root.path()))) << "99 results are not saved yet";
  put_one();
  const std::string at_100 = m.text();
  EXPECT_EQ(read_file(cache_file(root.path())), at_100);
  for (int i = 0; i < 99; ++i) put_one();
  EXPECT_EQ(read_file(cache_file(root.path())), at_100) << "the counter restarted at the 100th";
  put_one();
  EXPECT_EQ(read_file(cache_file(root.path())), m.text());
  EXPECT_EQ(m.size(), 200u);
}

TEST(HashCacheTest, ReadOnlyRootFailsQuietlyAndKeepsCounting) {
  TOVRIN_SKIP_UNLESS_POSIX("permission bits that bind another user");
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path root = tmp / "root";
  fs::create_directory(root);
  testsupport::give_to_nobody(root);
  const fs::perms read_and_search = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(root, read_and_search);

  Model m;
  for (int i = 0; i <= 150; ++i) m.put(numbered("f", i), i + 1, 2.5 * i, H3);
  int code = run_as_nobody([&root] {
    HashCache cache(root);
    for (int i = 0; i < 150; ++i) {
      cache.put(numbered("f", i), i + 1, 2.5 * i, H3);
      cache.save_if_needed();
    }
    cache.save();
    if (exists_quietly(cache_file(root))) return 1;
    // The owner may make the root writable again: the count of unsaved
    // results was never reset, so the very next result triggers a save.
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_write, fs::perm_options::add, ec);
    if (ec) return 2;
    cache.put("f150", 151, 2.5 * 150, H3);
    cache.save_if_needed();
    return 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(read_file(cache_file(root)), m.text());
}

// New keys after a save are written over the closing brace, leaving the
// bytes already on disk alone; a replaced entry rewrites the file. The
// probe: a byte changed behind the cache's back (size, inode and time put
// back) survives an append and disappears in a rewrite.
TEST(HashCacheTest, NewKeysAreAppendedWithoutRewritingTheFile) {
  struct Row {
    const char* what;
    bool reload_first;
    std::function<void(HashCache&)> change;
    bool probe_survives;
  } rows[] = {
      {"new key", false, [](HashCache& c) { c.put("new", 5, 5.0, H3); }, true},
      {"new key after reload", true, [](HashCache& c) { c.put("new", 5, 5.0, H3); }, true},
      {"new key changed before the save", false,
       [](HashCache& c) {
         c.put("new", 5, 5.0, H3);
         c.put("new", 6, 6.0, H2);
       },
       true},
      {"nothing new", true, [](HashCache&) {}, true},
      {"same value again", false, [](HashCache& c) { c.put("first", 1, 1.0, H1); }, true},
      {"replaced entry", false, [](HashCache& c) { c.put("first", 1, 1.5, H1); }, true},
      {"replaced entry after reload", true, [](HashCache& c) { c.put("second", 2, 2.0, H1); }, true},
  };
  for (const Row& r : rows) {
    TempDir root;
    const fs::path file = cache_file(root.path());
    auto cache = std::make_unique<HashCache>(root.path());
    cache->put("first", 1, 1.0, H1);
    cache->put("second", 2, 2.0, H2);
    cache->put("th\xc3\xafrd \"q\"\n\xfe/\xf0\x9f\x98\x80", 3, 1e16, H3);  // every kind of escape
    cache->save();
    if (r.reload_first) cache = std::make_unique<HashCache>(root.path());

    change_byte_unseen(file, read_file(file).find("first"), 'F');
    r.change(*cache);
    cache->save();
    std::string after = read_file(file);
    EXPECT_EQ(after.find("\"First\"") != std::string::npos, r.probe_survives) << r.what << ": " << after;
  }
}

// Valid JSON that our writer would have written differently is read all the
// same, and the next save rewrites the whole file in our own form instead
// of appending to text that is not ours.
TEST(HashCacheTest, FilesInAnotherValidFormAreReadAndRewrittenWhole) {
  const std::string tail = "\"sha256\": \"" + H1 + "\"}";
  struct Row {
    const char* what;
    std::string content;
    std::string key;
    std::int64_t size;
    double mtime;
  } rows[] = {
      {"upper-case hex escape", "{\"\\u00E9\": {\"size\": 1, \"mtime\": 1.5, " + tail + "}", "é", 1, 1.5},
      {"escaped slash", "{\"a\\/b\": {\"size\": 1, \"mtime\": 1.5, " + tail + "}", "a/b", 1, 1.5},
      {"raw UTF-8", "{\"é\": {\"size\": 1, \"mtime\": 1.5, " + tail + "}", "é", 1, 1.5},
      {"ASCII as \\u", "{\"\\u0061\": {\"size\": 1, \"mtime\": 1.5, " + tail + "}", "a", 1, 1.5},
      {"line feed as \\u", "{\"a\\u000ab\": {\"size\": 1, \"mtime\": 1.5, " + tail + "}", "a\nb", 1, 1.5},
      {"escaped bytes that form UTF-8", "{\"\\udcc3\\udca9\": {\"size\": 1, \"mtime\": 1.5, " + tail + "}", "é", 1,
       1.5},
      {"upper-case surrogate pair", "{\"\\uD83D\\uDE00\": {\"size\": 1, \"mtime\": 1.5, " + tail + "}", "😀", 1, 1.5},
      {"trailing zero", "{\"a\": {\"size\": 1, \"mtime\": 1.50, " + tail + "}", "a", 1, 1.5},
      {"exponent", "{\"a\": {\"size\": 1, \"mtime\": 15e-1, " + tail + "}", "a", 1, 1.5},
      {"long exponent form", "{\"a\": {\"size\": 1, \"mtime\": 1e16, " + tail + "}", "a", 1, 1e16},
      {"negative zero size", "{\"a\": {\"size\": -0, \"mtime\": 1.5, " + tail + "}", "a", 0, 1.5},
      {"other spacing", "{ \"a\":{\"size\":1,\"mtime\":1.5,\"sha256\":\"" + H1 + "\"} }", "a", 1, 1.5},
      {"line end after the brace", "{\"a\": {\"size\": 1, \"mtime\": 1.5, " + tail + "}\n", "a", 1, 1.5},
      {"repeated key",
       "{\"a\": {\"size\": 9, \"mtime\": 9.0, " + tail + ", \"a\":{\"size\": 1, \"mtime\": 1.5, " + tail + "}", "a", 1,
       1.5},
  };
  for (const Row& r : rows) {
    TempDir root;
    write_file(cache_file(root.path()), r.content);
    HashCache cache(root.path());
    EXPECT_EQ(cache.get(r.key, r.size, r.mtime), H1) << r.what;
    cache.put("new", 2, 2.0, H2);
    cache.save();
    Model m;
    m.put(r.key, r.size, r.mtime, H1);
    m.put("new", 2, 2.0, H2);
    EXPECT_EQ(read_file(cache_file(root.path())), m.text()) << r.what;
  }
}

// Whatever mix of new keys, replacements, periodic and final saves,
// reloads and outside interference, each save leaves a file that a plain
// JSON reader takes for exactly the cache's entries, and closing leaves it
// at most a little larger than a full rewrite.
TEST(HashCacheTest, EverySaveReadsPlainlyAsTheCache) {
  TempDir root;
  const fs::path file = cache_file(root.path());
  std::mt19937 rng(20240611);
  auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  // Between two saves, the puts are one of: new keys only (the file can be
  // appended to), new keys and changes to entries not yet saved (likewise),
  // or anything, including changes to entries already on disk.
  enum class Batch { new_keys, unsaved_changes, anything };
  auto cache = std::make_unique<HashCache>(root.path());
  Model m;
  std::vector<std::string> keys;  // in the order they were first put
  std::size_t saved_keys = 0;
  int unsaved = 0;
  Batch batch = Batch::new_keys;
  for (int step = 0; step < 6000; ++step) {
    std::size_t roll = pick(100);
    std::string key;
    if (keys.empty() || batch == Batch::new_keys || roll < 60) {
      key = numbered("d", static_cast<int>(keys.size() % 7)) + numbered("/f", static_cast<int>(keys.size()));
      if (keys.size() % 11 == 0) key += "é";
      if (keys.size() % 13 == 0) key += "\xfe";
      keys.push_back(key);
    } else if (batch == Batch::unsaved_changes && saved_keys < keys.size()) {
      key = keys[saved_keys + pick(keys.size() - saved_keys)];
    } else if (batch == Batch::anything) {
      key = keys[pick(keys.size())];
    } else {
      continue;
    }
    std::int64_t size = 1 + static_cast<std::int64_t>(pick(5000));
    double mtime = pick(2) ? 1700000000.0 + pick(1000) : 1700000000.0 + static_cast<double>(pick(1000000)) / 1024.0;
    std::string sha(64, "0123456789abcdef"[pick(16)]);
    cache->put(key, size, mtime, sha);
    m.put(key, size, mtime, sha);
    ++unsaved;

    if (pick(100) < 3) {
      cache->save();
      unsaved = 0;
    } else {
      cache->save_if_needed();
      if (unsaved >= SAVE_INTERVAL) unsaved = 0;
    }
    if (unsaved != 0) continue;
    ASSERT_EQ(read_plainly(file), m.doc()) << "after step " << step;
    saved_keys = keys.size();
    batch = static_cast<Batch>(pick(3));

    roll = pick(100);
    if (roll < 10) {
      cache = std::make_unique<HashCache>(root.path());
    } else if (roll < 14) {
      fs::remove(file);
    } else if (roll < 18) {
      std::string t = read_file(file);
      write_file(file, t.substr(0, t.size() / 2));
    } else if (roll < 22) {
      write_file(file, read_file(file) + "\n");
    } else if (roll < 26) {
      write_file(file, "{}");
    }
  }
  cache->save();
  EXPECT_EQ(read_plainly(file), m.doc());
  cache->close();
  EXPECT_EQ(read_plainly(file), m.doc());
  EXPECT_LE(read_file(file).size() * (HashCache::COMPACT_STALE_SHARE - 1),
            m.text().size() * HashCache::COMPACT_STALE_SHARE);
}

// Whatever stands at the cache's name (a link to a file outside the root,
// a dangling one, a second name of an outside file) is replaced by the
// cache's own file; what stands at its temporary name is left as it is.
// The outside file is never created, read as the cache, or written.
TEST(HashCacheTest, LinksAndSecondNamesAreReplacedNeverWrittenThrough) {
  const std::string precious = "{\"x\": {\"size\": 1, \"mtime\": 1.0, \"sha256\": \"" + H3 + "\"}}";
  struct Row {
    const char* what;
    bool at_temp_name;
    std::function<void(const fs::path& name, const fs::path& outside)> arrange;
    bool outside_exists_after;
    bool content_read;      // a second name is the file itself, in the root: it may be read
    bool symbolic = false;  // a symbolic link, which takes a privilege on Windows
  } rows[] = {
      {"link to an outside file", false,
       [&](const fs::path& name, const fs::path& outside) {
         write_file(outside, precious);
         fs::create_symlink(outside, name);
       },
       true, false, true},
      {"dangling link to an outside name", false,
       [](const fs::path& name, const fs::path& outside) { fs::create_symlink(outside, name); }, false, false, true},
      {"second name of an outside file", false,
       [&](const fs::path& name, const fs::path& outside) {
         write_file(outside, precious);
         fs::create_hard_link(outside, name);
       },
       true, true},
      {"link at the temporary name", true,
       [&](const fs::path& name, const fs::path& outside) {
         write_file(outside, precious);
         fs::create_symlink(outside, name);
       },
       true, false, true},
      {"second name at the temporary name", true,
       [&](const fs::path& name, const fs::path& outside) {
         write_file(outside, precious);
         fs::create_hard_link(outside, name);
       },
       true, false},
  };
  for (const Row& r : rows) {
    if (r.symbolic && !testsupport::POSIX) continue;
    TempDir top;
    const fs::path root = top / "root";
    fs::create_directory(root);
    const fs::path outside = top / "outside.json";
    r.arrange(r.at_temp_name ? root / HASH_CACHE_TEMP_FILENAME : cache_file(root), outside);

    HashCache cache(root);
    EXPECT_EQ(cache.get("x", 1, 1.0).has_value(), r.content_read) << r.what;
    cache.put("a", 1, 1.0, H1);
    cache.save();
    Model m;
    if (r.content_read) m.put("x", 1, 1.0, H3);
    m.put("a", 1, 1.0, H1);
    EXPECT_EQ(read_file(cache_file(root)), m.text()) << r.what;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache_file(root)))) << r.what;
    EXPECT_EQ(fs::hard_link_count(cache_file(root)), 1u) << r.what;
    EXPECT_EQ(exists_quietly(outside), r.outside_exists_after) << r.what;
    if (r.outside_exists_after) {
      EXPECT_EQ(read_file(outside), precious) << r.what;
    }
    // What stood at the temporary name is not the cache's to remove.
    EXPECT_EQ(exists_quietly(root / HASH_CACHE_TEMP_FILENAME), r.at_temp_name) << r.what;
    EXPECT_FALSE(exists_quietly(root / (std::string(HASH_CACHE_TEMP_FILENAME) + ".1"))) << r.what;
  }
}

// The periodic save writes new entries in place only into the very file it
// wrote; once that file has gained a second name (say, outside the root),
// the entries go into a new file instead.
TEST(HashCacheTest, NoAppendIntoAFileThatGainedASecondName) {
  TempDir top;
  const fs::path root = top / "root";
  fs::create_directory(root);
  HashCache cache(root);
  cache.put("a", 1, 1.0, H1);
  cache.save();
  const std::string first = read_file(cache_file(root));
  const fs::path outside = top / "outside.json";
  fs::create_hard_link(cache_file(root), outside);

  cache.put("b", 2, 2.0, H2);
  cache.save();
  EXPECT_EQ(read_file(outside), first);
  Model m;
  m.put("a", 1, 1.0, H1);
  m.put("b", 2, 2.0, H2);
  EXPECT_EQ(read_file(cache_file(root)), m.text());
  EXPECT_EQ(fs::hard_link_count(cache_file(root)), 1u);
}

// A cache file far beyond what the tree could need is not read at all: the
// cache starts empty, in bounded memory, and the next save replaces it.
TEST(HashCacheTest, AFileBeyondTheBoundIsNotRead) {
  TempDir root;
  // The program's own bound, and a small one for the fixtures.
  EXPECT_EQ(HashCache::file_bound_for(10), (std::uint64_t{64} << 20) + 10 * 1024);
  const std::uint64_t bound = SMALL.file_bound_for(10);
  EXPECT_EQ(bound, (std::uint64_t{64} << 10) + 10 * 1024);
  const std::string entry = "{\"a\": {\"size\": 1, \"mtime\": 1.0, \"sha256\": \"" + H1 + "\"}";
  // A valid cache, padded with blanks to one byte past the bound.
  write_file(cache_file(root.path()), entry + "}" + std::string(bound + 1 - entry.size() - 1, ' '));
  HashCache over(root.path(), bound, nullptr, SMALL);
  EXPECT_FALSE(over.get("a", 1, 1.0).has_value());

  write_file(cache_file(root.path()), entry + "}");
  HashCache within(root.path(), bound, nullptr, SMALL);
  EXPECT_EQ(within.get("a", 1, 1.0), H1);
}

// Read before the scan, the cache takes a file only within the bound of
// the smallest tree; a larger one is left for the read that knows the tree.
TEST(HashCacheTest, TheReadBeforeTheScanLeavesLargerFilesForLater) {
  const std::string entry = "{\"a\": {\"size\": 1, \"mtime\": 1.0, \"sha256\": \"" + H1 + "\"}";
  const std::uint64_t smallest = SMALL.file_bound_for(0);
  struct Row {
    const char* what;
    std::optional<std::uint64_t> file_size;  // no value: no file
    bool read_before_scan;
  } rows[] = {
      {"no file", std::nullopt, true},
      {"a small file", entry.size() + 1, true},
      {"exactly the smallest bound", smallest, true},
      {"one byte more", smallest + 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir root;
    if (r.file_size)  // a valid cache, padded with blanks
      write_file(cache_file(root.path()), entry + "}" + std::string(*r.file_size - entry.size() - 1, ' '));
    std::optional<HashCache> early = HashCache::read_before_scan(root.path(), SMALL);
    ASSERT_EQ(early.has_value(), r.read_before_scan);
    const bool hit_expected = r.file_size.has_value();
    if (early) {
      EXPECT_EQ(early->get("a", 1, 1.0).has_value(), hit_expected);
    }
    // What the early read leaves, the read for a tree of 10 files takes.
    HashCache later(root.path(), SMALL.file_bound_for(10), nullptr, SMALL);
    EXPECT_EQ(later.get("a", 1, 1.0).has_value(), hit_expected);
  }
}

// A large file is read a piece at a time, each piece cut where an entry
// ends. Keys that themselves end like an entry (`"}, `) put false cut
// points everywhere: whatever piece they end, every entry still loads,
// and the next new key is appended in place (same file, same inode).
TEST(HashCacheTest, AFileOfManyPiecesReadsWholeWhereverItIsCut) {
  struct Row {
    const char* what;
    std::string key_tail;
  } rows[] = {{"plain keys", "/IMG_0001.jpg"}, {"keys ending like an entry", "\"}, "}};
  constexpr int ENTRIES = 250;
  for (const Row& r : rows) {
    TempDir root;
    Model m;
    {
      HashCache cache(root.path(), HashCache::NO_FILE_BOUND, nullptr, SMALL);
      // About 100 KB: a few dozen pieces of the reader.
      for (int i = 0; i < ENTRIES; ++i) {
        const std::string key = numbered(std::string(300, 'k') + "/album_", i) + r.key_tail;
        cache.put(key, i, 1.5 * i, i % 2 ? H1 : H3);
        m.put(key, i, 1.5 * i, i % 2 ? H1 : H3);
      }
      cache.save();
    }
    ASSERT_GT(fs::file_size(cache_file(root.path())), 16 * SMALL.read_piece_bytes) << r.what;
    HashCache again(root.path(), HashCache::NO_FILE_BOUND, nullptr, SMALL);
    for (int i = 0; i < ENTRIES; ++i) {
      const std::string key = numbered(std::string(300, 'k') + "/album_", i) + r.key_tail;
      ASSERT_EQ(again.get(key, i, 1.5 * i), i % 2 ? H1 : H3) << r.what << " " << i;
    }
    const std::uint64_t before = file_number(cache_file(root.path()));
    ASSERT_NE(before, 0u);
    again.put("new", 1, 1.0, H2);
    m.put("new", 1, 1.0, H2);
    again.save();
    EXPECT_EQ(file_number(cache_file(root.path())), before) << r.what;
    EXPECT_EQ(read_file(cache_file(root.path())), m.text()) << r.what;
  }
}

// Closing saves what is new and lets go of every entry: the file then
// holds them all, the closed cache finds nothing and writes nothing more.
// A cache that cannot save stays open, its entries kept for a later save.
TEST(HashCacheTest, ClosingSavesFirstAndKeepsEverythingWhenTheSaveFails) {
  for (bool folder_in_the_way : {false, true}) {
    TempDir root;
    if (folder_in_the_way) fs::create_directory(cache_file(root.path()));
    HashCache cache(root.path());
    Model m;
    for (int i = 0; i < 150; ++i) {
      cache.put(numbered("f", i), i, 1.0 * i, H1);
      m.put(numbered("f", i), i, 1.0 * i, H1);
    }
    cache.close();
    if (folder_in_the_way) {
      EXPECT_EQ(cache.get("f149", 149, 149.0), H1);
      fs::remove(cache_file(root.path()));
      cache.save();
      EXPECT_EQ(read_file(cache_file(root.path())), m.text());
      continue;
    }
    EXPECT_EQ(read_file(cache_file(root.path())), m.text());
    EXPECT_FALSE(cache.get("f149", 149, 149.0).has_value());
    cache.put("late", 1, 1.0, H2);
    cache.save();
    EXPECT_EQ(read_file(cache_file(root.path())), m.text());
    EXPECT_EQ(HashCache(root.path()).get("f0", 0, 0.0), H1);
  }
}

// Given the records' paths, the cache keeps views of them instead of
// copies: what it reads, finds and writes is exactly what a cache without
// them gives, for keys that are records' paths and for keys that are not
// (given as texts that are gone by the time they are looked up).
TEST(HashCacheTest, KeysSharedWithTheRecordsBehaveAsCopies) {
  TempDir root;
  std::vector<FileInfo> records;
  for (int i = 0; i < 300; ++i) records.emplace_back(root.path() / numbered("r", i), numbered("r", i), i, 1.0 * i);
  Model m;
  {
    HashCache first(root.path());
    for (int i = 0; i < 300; i += 2) {
      first.put(numbered("r", i), i, 1.0 * i, H1);
      m.put(numbered("r", i), i, 1.0 * i, H1);
    }
    first.put("gone/elsewhere", 1, 1.0, H2);
    m.put("gone/elsewhere", 1, 1.0, H2);
    first.save();
  }
  HashCache cache(root.path(), HashCache::NO_FILE_BOUND, std::make_unique<const RecordPaths>(records));
  for (int i = 0; i < 300; ++i) {
    const std::optional<DigestText> got = cache.get(numbered("r", i), i, 1.0 * i);
    EXPECT_EQ(got, i % 2 ? std::nullopt : std::optional<std::string>(H1)) << i;
    if (i % 2) {
      cache.put(numbered("r", i), i, 1.0 * i, H3);
      m.put(numbered("r", i), i, 1.0 * i, H3);
    }
  }
  cache.put(numbered("not a record ", 7), 7, 7.0, H2);
  m.put(numbered("not a record ", 7), 7, 7.0, H2);
  EXPECT_EQ(cache.get("gone/elsewhere", 1, 1.0), H2);
  EXPECT_EQ(cache.get(numbered("not a record ", 7), 7, 7.0), H2);
  cache.save();
  EXPECT_EQ(read_file(cache_file(root.path())), m.text());
}

// The root swapped for a link while the cache is in use: its saves, in
// place or whole, go to the root it was made for, never through the link.
TEST(HashCacheTest, SavesAfterTheRootWasSwappedForALinkStayInTheRoot) {
  TOVRIN_SKIP_UNLESS_POSIX("symbolic links to folders need privileges on Windows");
  for (const bool saved_before : {false, true}) {
    SCOPED_TRACE(saved_before ? "appended in place" : "written whole");
    TempDir t;
    const fs::path root = t / "root";
    fs::create_directories(root);
    fs::create_directories(t / "outside");
    HashCache cache(root);
    cache.put("a.txt", 1, 1.0, H1);
    if (saved_before) cache.save();
    fs::rename(root, t / "root.moved");
    fs::create_directory_symlink(t / "outside", root);
    cache.put("b.txt", 2, 2.0, H2);
    cache.save();
    EXPECT_TRUE(fs::is_empty(t / "outside"));
    HashCache again(t / "root.moved");
    EXPECT_EQ(again.get("b.txt", 2, 2.0), H2);
  }
}

// A stamped entry vouches only for the very file it was made from: another
// file number or status-change time (an archive unpacked with its times, a
// `touch -d`, a copy) is a miss, while a look-up without a stamp (a system
// that gives none) goes by path, size and time. An entry stored without a
// stamp cannot vouch for a file whose stamp is known.
TEST(HashCacheTest, AStampedEntryIsTrustedOnlyForTheSameFile) {
  const FileChange stamp{77, 1'700'000'000'123'456'789};
  TempDir root;
  {
    HashCache cache(root.path());
    cache.put("stamped", 5, 5.0, H1, stamp);
    cache.put("plain", 5, 5.0, H2);
    cache.save();
  }
  const std::string text = read_file(cache_file(root.path()));
  EXPECT_NE(text.find("\"stamped\": {\"size\": 5, \"mtime\": 5.0, \"sha256\": \"" + H1 +
                      "\", \"stamp\": \"77/1700000000123456789\"}"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_plainly(cache_file(root.path()))["stamped"]["sha256"], H1);

  struct Row {
    const char* what;
    std::string key;
    FileChange change;
    std::optional<std::string> expected;
  } rows[] = {
      {"same file", "stamped", stamp, H1},
      {"other file number", "stamped", {78, stamp.ctime_ns}, std::nullopt},
      {"other change time", "stamped", {77, stamp.ctime_ns + 1}, std::nullopt},
      {"stamp not known", "stamped", {}, H1},
      {"entry without a stamp, file's known", "plain", stamp, std::nullopt},
      {"entry without a stamp, file's not known", "plain", {}, H2},
  };
  // Read by the fast reader and, in another spacing, by the general one.
  std::string spaced = text;
  for (std::size_t at = 0; (at = spaced.find("\": ", at)) != std::string::npos; ++at) spaced.erase(at + 2, 1);
  for (const std::string& content : {text, spaced}) {
    write_file(cache_file(root.path()), content);
    const HashCache cache(root.path());
    for (const Row& r : rows) {
      const std::optional<DigestText> got = cache.get(r.key, 5, 5.0, r.change);
      EXPECT_EQ(got ? std::optional<std::string>(got->value()) : std::nullopt, r.expected)
          << r.what << " in " << content;
    }
  }
}

// A run in which every file changed (all touched, restored from a backup)
// appends each new value under its key, never rewriting what is on disk:
// the file read so far stays as it was, each periodic save leaves a file
// that reads plainly as the cache, and closing compacts it once into what
// a full rewrite gives. All the run writes is within three files' worth.
TEST(HashCacheTest, ARunWhoseFilesAllChangedAppendsThenCompactsOnce) {
  TempDir root;
  const fs::path file = cache_file(root.path());
  constexpr int N = 1000;
  Model m;
  {
    HashCache first(root.path());
    for (int i = 0; i < N; ++i) first.put(numbered("photos/IMG_", i), i + 1, 1.5, H1, {std::uint64_t(i) + 1, 9});
    first.close();
  }
  const std::string first_text = read_file(file);
  const std::uint64_t first_inode = file_number(file);
  HashCache cache(root.path());
  std::uint64_t appended = 0;
  std::uint64_t last_size = first_text.size();
  for (int i = 0; i < N; ++i) {
    const std::string key = numbered("photos/IMG_", i);
    cache.put(key, i + 1, 2.5, H2, {std::uint64_t(i) + 1, 10});
    m.put(key, i + 1, 2.5, H2);
    cache.save_if_needed();
    if ((i + 1) % SAVE_INTERVAL != 0) continue;
    const std::string now = read_file(file);
    ASSERT_EQ(file_number(file), first_inode) << "after " << i + 1;
    ASSERT_EQ(now.substr(0, first_text.size() - 1), first_text.substr(0, first_text.size() - 1)) << "after " << i + 1;
    appended += now.size() - last_size;
    last_size = now.size();
    Json seen = read_plainly(file);
    ASSERT_EQ(seen[key]["mtime"], 2.5);
    ASSERT_EQ(seen[numbered("photos/IMG_", i + 1 < N ? i + 1 : 0)]["mtime"], i + 1 < N ? 1.5 : 2.5);
  }
  cache.close();
  const std::string final_text = read_file(file);
  Json expected = Json::object();
  const Json seen = read_plainly(file);
  for (int i = 0; i < N; ++i) {
    const std::string key = numbered("photos/IMG_", i);
    expected[key] = seen[key];
    EXPECT_EQ(expected[key]["stamp"], std::to_string(i + 1) + "/10");
  }
  EXPECT_EQ(json_io::dump_compact(expected), final_text) << "compacted: each key once, in its first place";
  EXPECT_LE(appended + final_text.size(), 3 * final_text.size());
}

// A save cut short (the process killed, the disk full) leaves a file that
// ends anywhere: the next run keeps every entry complete before the cut,
// the newest complete value of each key, and rewrites the file whole at its
// first save. Cut at every byte of a file that holds a first run's entries
// and a later run's appended values.
TEST(HashCacheTest, ASaveCutShortKeepsEveryEntryCompleteBeforeTheCut) {
  TempDir root;
  const fs::path file = cache_file(root.path());
  struct Value {
    std::string key;
    std::int64_t size;
    std::string sha;
  };
  const std::vector<Value> first = {{"a", 1, H1}, {"b\xc3\xa9", 2, H1}, {"c \"q\"", 3, H1}, {"d", 4, H1}};
  const std::vector<Value> later = {{"b\xc3\xa9", 20, H2}, {"e", 5, H3}, {"a", 10, H3}};
  {
    HashCache cache(root.path());
    for (const Value& v : first) cache.put(v.key, v.size, 1.0, v.sha);
    cache.save();
    for (const Value& v : later) cache.put(v.key, v.size, 1.0, v.sha);
    cache.save();
  }
  const std::string whole = read_file(file);
  // Where each value's text ends in the file, found by its own encoding.
  std::vector<std::pair<std::size_t, Value>> ends;
  std::size_t from = 0;
  for (const std::vector<Value>* run : {&first, &later}) {
    for (const Value& v : *run) {
      std::string one = json_io::dump_compact(
          Json::object({{v.key, Json::object({{"size", v.size}, {"mtime", 1.0}, {"sha256", v.sha}})}}));
      one = one.substr(1, one.size() - 2);
      const std::size_t at = whole.find(one, from);
      ASSERT_NE(at, std::string::npos) << one;
      from = at + one.size();
      ends.emplace_back(from, v);
    }
  }
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    write_file(file, whole.substr(0, cut));
    std::map<std::string, Value> expected;
    for (const auto& [end, v] : ends)
      if (end <= cut) expected[v.key] = v;
    HashCache cache(root.path());
    for (const auto& [end, v] : ends) {
      const auto it = expected.find(v.key);
      const std::optional<DigestText> got = cache.get(v.key, it == expected.end() ? v.size : it->second.size, 1.0);
      if (it == expected.end()) {
        EXPECT_FALSE(got.has_value()) << v.key << " cut at " << cut;
      } else {
        EXPECT_EQ(got, it->second.sha) << v.key << " cut at " << cut;
      }
    }
    cache.put("z", 9, 9.0, H1);
    cache.save();
    const Json now = read_plainly(file);
    EXPECT_EQ(now.size(), expected.size() + 1) << "cut at " << cut;
    for (const auto& [key, v] : expected) EXPECT_EQ(now[key]["sha256"], v.sha) << key << " cut at " << cut;
  }
}
