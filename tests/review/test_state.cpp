/*
 * Exercises HarvelState end to end: each case sets up a temporary root folder, loads or constructs
 * the state for it, changes it through marks and removals, and then looks at the object, the
 * folder or the bytes saved there. The path under test runs from disk text to a parsed document,
 * to this root's record with its two lists, and back to disk through a temporary name. Marks
 * change only the object in memory until save is called, so many cases load a second time to see
 * what reached the disk. Table-driven cases share one root between rows unless a row makes its
 * own, and so put the files back at the start of each round.
 */
#include "review/state.h"

#include "group/matcher.h"
#include "os/platform.h"
#include "scan/scanner.h"
#include "support/test_support.h"
#include "util/json_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
using json_io::Json;
using testsupport::read_file;
using testsupport::run_as_nobody;
using testsupport::TempDir;
using testsupport::with_line_ends;
using testsupport::write_file;

namespace {

fs::path state_file(const fs::path& root) { return root / STATE_FILENAME; }
// Spelled out by hand, so it must be kept equal to the name save really uses. If the two drift
// apart, the checks that no temporary file is left would pass without testing anything.
fs::path temp_file(const fs::path& root) { return root / ".harvel_state.json.tmp"; }

// Looks at the name itself and does not follow a link, so a dangling link counts as existing. Any
// failed lookup gives false instead of throwing.
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A path's text as the state file's keys hold it.
std::string key_of(const fs::path& p) { return platform::path_text(p); }

// A key as the JSON text writes it.
std::string escaped_key(const fs::path& p) {
  // The JSON writer adds a quote at each end and the cut takes both off. The path C:\a becomes
  // "C:\\a" with 7 characters, and the 5 from position 1 on are C:\\a, ready to be put inside a
  // larger expected text.
  std::string out;
  json_io::append_string(out, key_of(p));
  return out.substr(1, out.size() - 2);
}

// The record text of one root, as the indented writer lays it out inside
// the top-level object.
std::string record_text(const std::string& escaped_root, const std::string& record_body) {
  // Only the first line is indented here: the body must bring its own deeper indents and a closing
  // brace indented by two. No comma or line end follows, so callers join records with ",\n"
  // themselves.
  return "  \"" + escaped_root + "\": " + record_body;
}

}  // namespace

TEST(HarvelStateTest, OneDismissalMakesTheNineLineFile) {
  TempDir tmp;
  // The two escaped bytes are one accented letter in UTF-8. Together with the space they make the
  // root's key a text that needs escaping in the file.
  const fs::path root = tmp.path() / platform::path_from_text("Fotos \xc3\xa9");
  fs::create_directory(root);
  HarvelState state = HarvelState::load(root);
  state.mark_not_a_dup("a.jpg|b.jpg");
  // save returns an error only when it fails, so an empty optional means success.
  EXPECT_FALSE(state.save().has_value());
  // The accented letter is written as a literal escape and not passed through escaped_key, so the
  // expected text does not rest on the same helper for the one character that matters here.
  const std::string escaped_root = escaped_key(tmp.path() / "Fotos") + " \\u00e9";
  // A whole-text comparison fixes the indents, the member order, the one-line form of an empty
  // list and the lack of a line end after the last brace.
  EXPECT_EQ(read_file(state_file(root)), with_line_ends("{\n"
                                                        "  \"" +
                                                        escaped_root +
                                                        "\": {\n"
                                                        "    \"schema_version\": 1,\n"
                                                        "    \"not_a_dup\": [\n"
                                                        "      \"a.jpg|b.jpg\"\n"
                                                        "    ],\n"
                                                        "    \"deferred\": []\n"
                                                        "  }\n"
                                                        "}"));
  EXPECT_FALSE(exists_quietly(temp_file(root)));
}

TEST(HarvelStateTest, LoadingWithoutAFileFindsNothingAndWritesNothing) {
  TempDir root;
  HarvelState state = HarvelState::load(root.path());
  EXPECT_FALSE(state.is_not_a_dup("a|b"));
  EXPECT_FALSE(state.is_deferred("a|b"));
  EXPECT_EQ(state.root_data()["deferred"].size(), 0u);
  // Neither loading nor the queries before this may leave a file behind, so opening a folder
  // without answering anything does not mark it.
  EXPECT_TRUE(fs::is_empty(root.path()));
}

// The same folder reached through a link, with a trailing slash or with
// dot-dot steps is one root with one record.
TEST(HarvelStateTest, RootIsFoundByItsResolvedPath) {
  TOVRIN_SKIP_UNLESS_POSIX("a symbolic link needs a privilege on Windows");
  TempDir tmp;
  const fs::path real = tmp / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, tmp / "link");
  {
    HarvelState state = HarvelState::load(tmp / "link");
    state.mark_deferred("x|y");
    // The result is not looked at here; a failed save would show in the loads below, which find
    // the key only on disk.
    state.save();
  }
  for (const fs::path& way : {real, tmp / "link/", tmp / "real/../real/."}) {
    HarvelState state = HarvelState::load(way);
    EXPECT_TRUE(state.is_deferred("x|y")) << way;
  }
  std::optional<Json> doc = json_io::parse_lenient(read_file(state_file(real)));
  ASSERT_TRUE(doc.has_value());
  // One record proves that saving through the link did not add a second entry under the link's own
  // path. The comparison with key_of(real) also relies on the temporary folder's path holding no
  // links itself.
  ASSERT_EQ(doc->size(), 1u);
  EXPECT_EQ(doc->begin().key(), key_of(real));

  // A root that does not exist (yet) cannot be resolved, but a trailing
  // slash still makes no other root.
  Json known = Json::object({{key_of(tmp / "missing"), Json::object({{"deferred", {"k"}}})}});
  // This constructor is given the document directly, so no file is involved. The known key has no
  // trailing slash while the root passed in has one, and the lookup must still match them.
  EXPECT_TRUE(HarvelState(tmp / "missing/", known).is_deferred("k"));
}

TEST(HarvelStateTest, OtherRootsAndUnknownMembersAreWrittenBackUnchanged) {
  TempDir root;
  const std::string own = escaped_key(root.path());
  // Holds a foreign version number, an unknown member, a fraction, true, null and a character
  // written as a surrogate pair. Since the text is compared byte for byte, parsing and writing
  // again must keep the member order, the number's form and the escapes.
  const std::string one = record_text("/elsewhere/one",
                                      "{\n"
                                      "    \"schema_version\": 7,\n"
                                      "    \"not_a_dup\": [\n"
                                      "      \"p|q\"\n"
                                      "    ],\n"
                                      "    \"deferred\": [],\n"
                                      "    \"colour\": {\n"
                                      "      \"hue\": 0.25,\n"
                                      "      \"tags\": [\n"
                                      "        true,\n"
                                      "        null,\n"
                                      "        \"\\u00e9\\ud83d\\ude00\"\n"
                                      "      ]\n"
                                      "    }\n"
                                      "  }");
  const std::string two = record_text("/elsewhere/two", "{}");
  // This root's own record, with an unknown member and another version.
  const std::string mine_before = record_text(own,
                                              "{\n"
                                              "    \"schema_version\": 3,\n"
                                              "    \"deferred\": [\n"
                                              "      \"k\"\n"
                                              "    ],\n"
                                              "    \"note\": \"keep me\",\n"
                                              "    \"not_a_dup\": []\n"
                                              "  }");
  // The key moves from one list to the other, while version 3, the note and the unusual member
  // order stay. A writer that rebuilt the record from known members would fail here.
  const std::string mine_after = record_text(own,
                                             "{\n"
                                             "    \"schema_version\": 3,\n"
                                             "    \"deferred\": [],\n"
                                             "    \"note\": \"keep me\",\n"
                                             "    \"not_a_dup\": [\n"
                                             "      \"k\"\n"
                                             "    ]\n"
                                             "  }");
  // Expected when the file has no record for this root: version 1 and the two lists in the default
  // order.
  const std::string fresh = record_text(own,
                                        "{\n"
                                        "    \"schema_version\": 1,\n"
                                        "    \"not_a_dup\": [\n"
                                        "      \"k\"\n"
                                        "    ],\n"
                                        "    \"deferred\": []\n"
                                        "  }");
  struct Row {
    const char* what;
    std::string before, after;
  } rows[] = {
      {"a new record goes after the others", "{\n" + one + ",\n" + two + "\n}",
       "{\n" + one + ",\n" + two + ",\n" + fresh + "\n}"},
      {"an existing record keeps its place and members", "{\n" + one + ",\n" + mine_before + ",\n" + two + "\n}",
       "{\n" + one + ",\n" + mine_after + ",\n" + two + "\n}"},
  };
  // Both rows use the same folder, so writing the starting text first also wipes what the previous
  // row saved.
  for (const Row& r : rows) {
    write_file(state_file(root.path()), r.before);
    HarvelState state = HarvelState::load(root.path());
    state.mark_not_a_dup("k");
    state.save();
    EXPECT_EQ(read_file(state_file(root.path())), with_line_ends(r.after)) << r.what;
  }
}

// Whatever the file holds, loading and every later operation go through;
// what cannot be used is replaced only as far as needed.
TEST(HarvelStateTest, UnusableContentsNeverStopTheStore) {
  TempDir root;
  const std::string own = key_of(root.path());
  // The other root's value is an array, not a proper record. It must survive all the same, because
  // only this root's entry may be put right.
  const std::string other = "\"/other\": [1, 2]";
  // This root is placed first on purpose: a repair that erased the entry and added it anew would
  // move it behind the other one, which the check on the first key would catch.
  auto with_mine = [&](const std::string& record) {
    return "{\"" + escaped_key(root.path()) + "\": " + record + ", " + other + "}";
  };
  // The brackets are balanced, so the text is valid JSON and can be turned down only for its
  // depth, not for its syntax.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  struct Row {
    const char* what;
    std::string content;
    // False where the whole document is unusable and a new one takes its place, true where the top
    // level is an object and only this root's record needs repair.
    bool other_kept;
    // This root's record after mark_deferred("k"), in compact form.
    std::string record_after;
    // Counts the raw list entries before any mark, whatever their type. In the last row these are
    // an object, the number 2 and two copies of "k", so 4; at the end the object and 2 are still
    // there but just one "k".
    std::size_t deferred_count_at_load;
  } rows[] = {
      {"empty file", "", false, R"({"schema_version": 1, "not_a_dup": [], "deferred": ["k"]})", 0},
      {"invalid JSON", "{\"/other\": [1, 2],", false, R"({"schema_version": 1, "not_a_dup": [], "deferred": ["k"]})",
       0},
      {"invalid UTF-8", "{\"/other\": \"\xff\"}", false, R"({"schema_version": 1, "not_a_dup": [], "deferred": ["k"]})",
       0},
      {"top level is an array", "[{\"/other\": 1}]", false,
       R"({"schema_version": 1, "not_a_dup": [], "deferred": ["k"]})", 0},
      {"top level is text", "\"hello\"", false, R"({"schema_version": 1, "not_a_dup": [], "deferred": ["k"]})", 0},
      {"nested absurdly deep", "{\"/other\": " + deep + "}", false,
       R"({"schema_version": 1, "not_a_dup": [], "deferred": ["k"]})", 0},
      {"record is a number", with_mine("5"), true, R"({"schema_version": 1, "not_a_dup": [], "deferred": ["k"]})", 0},
      {"record is an array", with_mine("[\"k\"]"), true, R"({"schema_version": 1, "not_a_dup": [], "deferred": ["k"]})",
       0},
      {"record lacks both lists", with_mine(R"({"schema_version": 1})"), true,
       R"({"schema_version": 1, "not_a_dup": [], "deferred": ["k"]})", 0},
      {"lists are not arrays", with_mine(R"({"deferred": "k", "not_a_dup": {"k": 1}})"), true,
       R"({"deferred": ["k"], "not_a_dup": []})", 0},
      {"lists hold other things", with_mine(R"({"not_a_dup": [1, null, ["k"]], "deferred": [{"k": 1}, 2, "k", "k"]})"),
       true, R"({"not_a_dup": [1, null, ["k"]], "deferred": [{"k": 1}, 2, "k"]})", 4},
  };
  for (const Row& r : rows) {
    write_file(state_file(root.path()), r.content);
    HarvelState state = HarvelState::load(root.path());
    EXPECT_EQ(state.root_data()["deferred"].size(), r.deferred_count_at_load) << r.what;
    // No match may come from a lookalike: in some rows "k" is a member name of an object or sits
    // inside a nested array, and neither makes it a dismissed key.
    EXPECT_FALSE(state.is_not_a_dup("k")) << r.what;
    // The last row lists the number 1, which must not be turned into text and match the key "1".
    EXPECT_FALSE(state.is_not_a_dup("1")) << r.what;
    state.mark_not_a_dup("k");
    EXPECT_TRUE(state.is_not_a_dup("k")) << r.what;
    // Leaves the key in neither list as a decision, so the deferral that follows is a fresh answer
    // and not a move from the dismissed list.
    state.remove("k");
    state.mark_deferred("k");
    EXPECT_TRUE(state.is_deferred("k")) << r.what;
    EXPECT_FALSE(state.is_not_a_dup("k")) << r.what;
    state.save();

    std::optional<Json> doc = json_io::parse_lenient(read_file(state_file(root.path())));
    ASSERT_TRUE(doc.has_value()) << r.what;
    EXPECT_EQ(doc->contains("/other"), r.other_kept) << r.what;
    EXPECT_EQ(doc->begin().key(), own) << r.what << ": a record put right stays in its place";
    ASSERT_TRUE(doc->contains(own)) << r.what;
    EXPECT_EQ(json_io::dump_compact((*doc)[own]), r.record_after) << r.what;
  }
}

TEST(HarvelStateTest, FolderAsTheStateFileReadsAsEmptyAndSavesFailQuietly) {
  TempDir root;
  // The child keeps the folder from being empty, so a plain remove or rename cannot clear it away,
  // and its survival shows that the save did not delete a tree to make room.
  fs::create_directories(state_file(root.path()) / "inside");
  HarvelState state = HarvelState::load(root.path());
  state.mark_not_a_dup("a|b");
  state.save();
  EXPECT_TRUE(fs::is_directory(state_file(root.path()) / "inside"));
  EXPECT_FALSE(exists_quietly(temp_file(root.path()))) << "the written temporary file is removed";
  EXPECT_TRUE(state.is_not_a_dup("a|b")) << "the decision still holds for this run";
}

// What stands at the temporary name is not the program's: a user's own
// file of that name, a folder, a link or a second name of another file.
// The save goes through a free name beside it and leaves it as it was.
TEST(HarvelStateTest, WhatStandsAtTheTemporaryNameIsNeitherWrittenThroughNorRemoved) {
  TempDir root;
  const fs::path outside = root / "outside.txt";
  struct Row {
    const char* what;
    // Each row pairs a setup step with a check of the same object. Both capture root and outside
    // by reference, so they may run only while those two are alive.
    std::function<void()> arrange;
    std::function<bool()> unchanged;
  } rows[] = {
      {"a user's file", [&] { write_file(temp_file(root.path()), "mine"); },
       [&] { return read_file(temp_file(root.path())) == "mine"; }},
      {"a folder", [&] { fs::create_directory(temp_file(root.path())); },
       [&] { return fs::is_directory(temp_file(root.path())); }},
      {"a link to another file",
       [&] {
         // On Windows this row sets up nothing and its check returns true at once, so there it
         // tests just an ordinary save.
         if (testsupport::POSIX) fs::create_symlink(outside, temp_file(root.path()));  // a privilege on Windows
       },
       [&] { return !testsupport::POSIX || fs::read_symlink(temp_file(root.path())) == outside; }},
      {"a second name of another file", [&] { fs::create_hard_link(outside, temp_file(root.path())); },
       [&] { return read_file(temp_file(root.path())) == "precious"; }},
  };
  for (const Row& r : rows) {
    write_file(state_file(root.path()), "{}");
    // Must come before the row's setup: a hard link needs an existing target. The rewrite also
    // gives every row the same content to compare with afterwards.
    write_file(outside, "precious");
    r.arrange();
    HarvelState state = HarvelState::load(root.path());
    state.mark_deferred("a|b");
    const std::optional<OsError> failure = state.save();
    EXPECT_FALSE(failure.has_value()) << r.what;
    EXPECT_TRUE(HarvelState::load(root.path()).is_deferred("a|b")) << r.what;
    EXPECT_EQ(read_file(outside), "precious") << r.what;
    EXPECT_TRUE(r.unchanged()) << r.what;
    // The name with .1 added is where a save steps aside to when the first is taken, and it must
    // not outlive the save.
    EXPECT_FALSE(exists_quietly(root / ".harvel_state.json.tmp.1")) << r.what;
    // Frees the name for the next row, as making a link fails where something already stands. A
    // link is removed itself, not its target, and a name that does not exist is no error.
    fs::remove_all(temp_file(root.path()));
  }
}

// The state file is ours: a link at its name is not followed when it is
// read (its target is not this root's state) and is replaced, target
// untouched, when the state is saved.
TEST(HarvelStateTest, ALinkAtTheStateFileIsNeitherReadNorWrittenThrough) {
  TOVRIN_SKIP_UNLESS_POSIX("a symbolic link needs a privilege on Windows");
  TempDir top;
  const fs::path root = top / "root";
  fs::create_directory(root);
  const fs::path outside = top / "outside.json";
  // A valid record for this very root, with "k" deferred. If the load followed the link,
  // is_deferred("k") would be true, so the false below can come only from not reading it.
  const std::string foreign =
      "{\"" + escaped_key(root) + "\": {\"schema_version\": 1, \"not_a_dup\": [], \"deferred\": [\"k\"]}}";
  write_file(outside, foreign);
  fs::create_symlink(outside, state_file(root));

  HarvelState state = HarvelState::load(root);
  EXPECT_FALSE(state.is_deferred("k"));
  state.mark_not_a_dup("m");
  state.save();
  EXPECT_EQ(read_file(outside), foreign);
  // The status is taken without following links, so a regular file here means the link itself was
  // replaced.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state_file(root))));
  EXPECT_TRUE(HarvelState::load(root).is_not_a_dup("m"));
}

// A state file beyond the bound is not read (as if unreadable), however
// valid its content, and the next save replaces it.
TEST(HarvelStateTest, AStateFileBeyondTheBoundIsNotRead) {
  TempDir root;
  const std::string doc = "{\"" + escaped_key(root.path()) + "\": {\"not_a_dup\": [\"k\"], \"deferred\": []}}";
  // Trailing spaces keep the JSON valid, so size is the only reason to refuse it. With a document
  // of 100 bytes, MAX_STATE_FILE_BYTES - 99 spaces are added, which gives one byte more than the
  // bound.
  write_file(state_file(root.path()), doc + std::string(MAX_STATE_FILE_BYTES + 1 - doc.size(), ' '));
  HarvelState state = HarvelState::load(root.path());
  EXPECT_FALSE(state.is_not_a_dup("k"));
  state.mark_deferred("d");
  state.save();
  // A small size shows that the padded text is gone and that a newly written document stands in
  // its place.
  EXPECT_LT(fs::file_size(state_file(root.path())), 1000u);
  EXPECT_TRUE(HarvelState::load(root.path()).is_deferred("d"));
}

TEST(HarvelStateTest, ReadOnlyRootLeavesTheFileAndNoTemporary) {
  TOVRIN_SKIP_UNLESS_POSIX("permission bits that bind another user");
  TempDir tmp;
  // Others get only the search bit: the other user can pass through this folder to reach root but
  // cannot list it.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path root = tmp / "root";
  fs::create_directory(root);  // owned by root, not writable by nobody
  const std::string before = "{\n  \"/somewhere\": {}\n}";
  write_file(state_file(root), before);
  // The file must be readable by the other user, so that the load works and the failure comes from
  // the save alone.
  fs::permissions(state_file(root),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Read-only for its owner too, for a run of the tests as nobody.
  const fs::perms read_and_search = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  // Creating or renaming a file needs write permission on its folder, whatever the file's own bits
  // say. Without it the save has to fail with EACCES.
  fs::permissions(root, read_and_search);

  // The function's return value is all that is checked afterwards, so each failure has its own
  // number: 3 for a save that succeeded or failed with another error, 1 for a decision lost in
  // memory, 2 for a temporary file left behind.
  int code = run_as_nobody([&root] {
    HarvelState state = HarvelState::load(root);
    state.mark_not_a_dup("a|b");
    const std::optional<OsError> failure = state.save();
    if (!failure || failure->code() != EACCES) return 3;
    if (!state.is_not_a_dup("a|b")) return 1;
    if (exists_quietly(temp_file(root))) return 2;
    return 0;
  });
  // Entries in a folder can be deleted only with write permission on it, so the owner gets it back
  // before the test ends.
  fs::permissions(root, read_and_search | fs::perms::owner_write);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(state_file(root)), before);
  EXPECT_FALSE(exists_quietly(temp_file(root)));
}

TEST(HarvelStateTest, MarksMoveKeysBetweenTheLists) {
  struct Row {
    const char* what;
    // In the rows, {"k"} makes a JSON array with one text, but {} makes null. Null inputs are
    // turned into empty arrays below; the expected values have no such step and must say
    // Json::array(), as null and an empty array are not equal.
    Json not_a_dup, deferred;
    std::function<void(HarvelState&)> op;
    Json not_a_dup_after, deferred_after;
  } rows[] = {
      {"dismiss a deferred key", {}, {"k"}, [](HarvelState& s) { s.mark_not_a_dup("k"); }, {"k"}, Json::array()},
      {"defer a dismissed key", {"k"}, {}, [](HarvelState& s) { s.mark_deferred("k"); }, Json::array(), {"k"}},
      {"a moved key goes to the end",
       {"a", "k"},
       {"b"},
       [](HarvelState& s) { s.mark_deferred("k"); },
       {"a"},
       {"b", "k"}},
      {"dismissing twice keeps one",
       {"k", "a"},
       {},
       [](HarvelState& s) { s.mark_not_a_dup("k"); },
       {"k", "a"},
       Json::array()},
      {"deferring again keeps the position",
       {},
       {"k", "a"},
       [](HarvelState& s) { s.mark_deferred("k"); },
       Json::array(),
       {"k", "a"}},
      {"remove from either list",
       {"k"},
       {"a"},
       [](HarvelState& s) {
         // One key stands in each list, so the pair of calls shows that remove looks in both.
         s.remove("k");
         s.remove("a");
       },
       Json::array(),
       Json::array()},
      {"remove an unknown key", {"a"}, {"b"}, [](HarvelState& s) { s.remove("k"); }, {"a"}, {"b"}},
      {"only the first copy goes",
       {},
       {"k", "x", "k"},
       [](HarvelState& s) { s.remove("k"); },
       Json::array(),
       {"x", "k"}},
      {"keys match as whole text",
       {"a|b|c"},
       {"a|b|c"},
       [](HarvelState& s) {
         // "a|b" is the beginning of the listed "a|b|c", yet removing it takes nothing away and
         // dismissing it adds a second key of its own.
         s.remove("a|b");
         s.mark_not_a_dup("a|b");
       },
       {"a|b|c", "a|b"},
       {"a|b|c"}},
  };
  for (const Row& r : rows) {
    TempDir root;
    Json doc = Json::object();
    doc[key_of(root.path())] = Json::object({{"not_a_dup", r.not_a_dup.is_null() ? Json::array() : r.not_a_dup},
                                             {"deferred", r.deferred.is_null() ? Json::array() : r.deferred}});
    // Built straight from the document, so these rows test the list handling without reading or
    // saving a file.
    HarvelState state(root.path(), doc);
    r.op(state);
    Json& record = state.root_data();
    EXPECT_EQ(record["not_a_dup"], r.not_a_dup_after) << r.what;
    EXPECT_EQ(record["deferred"], r.deferred_after) << r.what;
    // Checks that the queries agree with the stored lists: each key still listed must also be
    // reported. For an empty list the loop does nothing, and the comparison above covers that
    // case.
    for (const Json& k : record["not_a_dup"]) {
      EXPECT_TRUE(state.is_not_a_dup(k.get<std::string>())) << r.what;
    }
    for (const Json& k : record["deferred"]) {
      EXPECT_TRUE(state.is_deferred(k.get<std::string>())) << r.what;
    }
  }
}

TEST(HarvelStateTest, FilterDropsDismissedAndPutsDeferredFirst) {
  TempDir root;
  std::vector<FileInfo> files;
  for (std::string name : {"a1", "a2", "b1", "b2", "c1", "c2", "d1", "d2", "e1", "e2"})
    files.emplace_back(root / name, name, 10, 1.0, std::nullopt, std::nullopt, name);
  // The groups point at elements of files, so that vector must be complete by now. Adding to it
  // later could move the elements and leave the pointers dangling.
  std::vector<DupGroup> groups;
  // Each pair goes in back to front: for i = 0 the group holds a2, then a1. Its key is still
  // expected as a1|a2, so the key must not depend on the members' order.
  for (std::size_t i = 0; i < files.size(); i += 2)
    groups.push_back(DupGroup{Tier::definite, GroupReason::sha256, {&files[i + 1], &files[i]}});
  HarvelState state = HarvelState::load(root.path());
  state.mark_not_a_dup("a1|a2");
  // The later group is deferred first, so the result tells the order of the groups from the order
  // of the marks.
  state.mark_deferred("e1|e2");
  state.mark_deferred("c1|c2");

  std::vector<std::string> order;
  for (const DupGroup& g : state.filter_groups(groups)) order.push_back(g.group_key());
  // From the groups a, b, c, d, e the dismissed a drops out, the deferred c and e come to the
  // front, and b and d follow. Within both parts the input order holds: c stands before e although
  // e was marked first.
  EXPECT_EQ(order, (std::vector<std::string>{"c1|c2", "e1|e2", "b1|b2", "d1|d2"}));
}
