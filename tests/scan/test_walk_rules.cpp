#include "scan/walk_rules.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

using scan_walk::WalkRules;

// The rules both walks ask, one case a row: whether a subfolder is
// entered, which markers were asked about it, and whether it is named as
// an earlier scan root. The order matters: a quarantine folder is never
// looked into, an earlier root is named even where a pattern names it too.
TEST(WalkRulesTest, WhichSubfoldersAreEnteredAndWhichAreEarlierRoots) {
  struct Case {
    const char* what;
    const char* folder_rel;
    const char* name;
    std::set<std::string> holds;  // the subfolder's entries
    bool enter_earlier_roots;
    bool entered;
    std::vector<std::string> asked;
    std::vector<std::string> earlier_roots;
  };
  const std::vector<std::string> all_markers = {".harvel_state.json", ".vessik_dups_tbd", "z_Dups_TBD"};
  const std::vector<Case> cases = {
      {"a plain folder", "", "photos", {"a.jpg"}, false, true, all_markers, {}},
      {"a quarantine folder is never looked into", "", ".vessik_dups_tbd", {}, false, false, {}, {}},
      {"the older quarantine name, deeper down", "a/b", "z_Dups_TBD", {}, false, false, {}, {}},
      {"the quarantine name compares with case", "", "Z_DUPS_TBD", {}, false, true, all_markers, {}},
      {"a state file marks an earlier root",
       "a",
       "old",
       {".harvel_state.json"},
       false,
       false,
       {".harvel_state.json"},
       {"a/old"}},
      {"so does a quarantine folder in it", "", "old", {"z_Dups_TBD"}, false, false, all_markers, {"old"}},
      {"an earlier root is named even when a pattern names it",
       "",
       "cache",
       {".vessik_dups_tbd"},
       false,
       false,
       {".harvel_state.json", ".vessik_dups_tbd"},
       {"cache"}},
      {"entered when earlier roots are walked, unasked", "", "old", {".harvel_state.json"}, true, true, {}, {}},
      {"a pattern leaves out a folder by name", "x", "Cache", {}, false, false, all_markers, {}},
      {"or by relative path", "photos", "raw", {}, false, false, all_markers, {}},
      {"the same name elsewhere is entered", "", "raw", {}, false, true, all_markers, {}},
  };
  for (const Case& c : cases) {
    const WalkRules rules({"cache", "photos/raw"}, c.enter_earlier_roots);
    std::vector<std::string> asked, earlier_roots, copy_folders;
    const bool entered = rules.enters_folder(
        c.folder_rel, c.name,
        [&](std::string_view marker) {
          asked.emplace_back(marker);
          return c.holds.contains(std::string(marker));
        },
        earlier_roots, copy_folders);
    EXPECT_EQ(entered, c.entered) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
    EXPECT_EQ(earlier_roots, c.earlier_roots) << c.what;
  }
}

// The private folder of a copy of the mover's holds half a copy at most:
// never entered, even where a pattern would leave it out too, and named
// so that the mover can clear it away. Only our exact names count (where
// the mover makes such copies): a user's folder of a similar name is
// entered as any other.
TEST(WalkRulesTest, TheMoversCopyFoldersAreNamedAndNeverEntered) {
  struct Case {
    const char* name;
    bool ours;
  };
  const Case cases[] = {
      {".tovrin-part-12-3", true},    {".tovrin-part-4294967296-0", true}, {".tovrin-part-12", false},
      {".tovrin-part-12-", false},    {".tovrin-part--3", false},          {".tovrin-part-12-3x", false},
      {".tovrin-part-12-3.d", false}, {".tovrin-part-a-3", false},         {"tovrin-part-12-3", false},
      {".Tovrin-part-12-3", false},   {".tovrin-tmp-12-3", false},  // what earlier versions named their copies
  };
  const WalkRules rules({"*ovrin*"}, false);
  for (const Case& c : cases) {
    const bool ours = c.ours && testsupport::POSIX;  // the only system the mover copies on
    std::vector<std::string> earlier_roots, copy_folders;
    const bool entered = rules.enters_folder(
        "a/b", c.name, [](std::string_view) { return false; }, earlier_roots, copy_folders);
    EXPECT_FALSE(entered) << c.name << ": the pattern leaves it out either way";
    EXPECT_EQ(copy_folders, ours ? std::vector<std::string>{std::string("a/b/") + c.name} : std::vector<std::string>{})
        << c.name;
    const WalkRules no_patterns({}, false);
    copy_folders.clear();
    EXPECT_EQ(no_patterns.enters_folder(
                  "", c.name, [](std::string_view) { return false; }, earlier_roots, copy_folders),
              !ours)
        << c.name;
    EXPECT_TRUE(earlier_roots.empty()) << c.name;
  }
}

TEST(WalkRulesTest, WhichFilesAreLeftOutByName) {
  struct Case {
    const char* folder_rel;
    const char* name;
    bool left_out;
  };
  const Case cases[] = {
      {"", "a.txt", false},
      {"", ".harvel_state.json", true},
      {"deep/er", ".harvel_hash_cache.json", true},  // the program's files anywhere
      {"x", ".mirn_ignore", true},
      {"", ".harvel_state.json.tmp.3", true},  // a save's temporary file, in the root only
      {"", ".harvel_hash_cache.json.tmp.12", true},
      {"", ".harvel_state.json.tmp.4242-0", true},  // a save's file, named by its process
      {"sub", ".harvel_state.json.tmp.4242-0", false},
      {"", ".harvel_state.json.tmp.x", false},
      {"sub", ".harvel_state.json.tmp.3", false},
      {"", ".harvel_state.json.journal", true},  // the state's journal, in the root only
      {"", ".harvel_state.json.journal.2", true},
      {"sub", ".harvel_state.json.journal", false},
      {"sub", ".HARVEL_STATE.JSON", false},  // the program's names compare with case
      {"", "z_Dups_TBD", true},              // a file with a quarantine name
      {"sub", ".vessik_dups_tbd", true},
      {"", "b.TMP", true},  // the patterns, in any case
      {"d", "notes.tmp", true},
      {"photos", "raw", true},  // by relative path
      {"", "raw", false},
  };
  const WalkRules rules({"*.tmp", "photos/raw"}, false);
  for (const Case& c : cases)
    EXPECT_EQ(rules.leaves_out_file(c.folder_rel, c.name), c.left_out) << c.folder_rel << " / " << c.name;
}
