// Answers saved one at a time go to a journal beside the state file: the
// next load reads them whether or not the run got to its last whole save,
// a record cut short or damaged is never read, a journal that continues
// another state file is never applied, and a whole save folds everything
// into a state file that a plain JSON reader reads alone.
#include "review/state.h"
#include "review/state_journal.h"

#include "os/platform.h"
#include "support/test_support.h"
#include "util/json_io.h"
#include "util/well_known_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using json_io::Json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

fs::path state_file(const fs::path& root) { return root / STATE_FILENAME; }
fs::path journal_file(const fs::path& root, int attempt = 0) {
  return root / file_io::temp_name_candidate(STATE_JOURNAL_FILENAME, attempt);
}

bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

struct Answer {
  char kind;  // 'N', 'L' or 'K' (kept: forgotten)
  std::string key;
};

// Each answer as the review gives it: the change, then its save.
void answer_all(HarvelState& state, const std::vector<Answer>& answers, file_io::Flush flush = file_io::Flush::now) {
  for (const Answer& a : answers) {
    if (a.kind == 'N') state.mark_not_a_dup(a.key);
    if (a.kind == 'L') state.mark_deferred(a.key);
    if (a.kind == 'K') state.remove(a.key);
    ASSERT_FALSE(state.save_answer(flush).has_value()) << a.key;
  }
}

// This root's two lists as the state file alone holds them, read by a
// plain JSON reader.
Json lists_in_file(const fs::path& root) {
  const std::optional<Json> doc = json_io::parse_lenient(read_file(state_file(root)));
  if (!doc) return Json();
  const Json& record = doc->at(platform::path_text(root));
  return Json::array({record.at("not_a_dup"), record.at("deferred")});
}

Json lists_of(HarvelState& state) {
  const Json& record = state.root_data();
  return Json::array({record.at("not_a_dup"), record.at("deferred")});
}

const std::vector<Answer> ANSWERS = {{'N', "a|b"}, {'L', "c|d"}, {'N', "e|f"}, {'L', "a|b"},
                                     {'K', "c|d"}, {'N', "g|h"}, {'L', "i|j"}};

}  // namespace

// A run that stops after its answers (killed: no last whole save) loses
// none of them, also those saved while the next answer was waiting (their
// flush left to a later one); the whole save that ends a run writes them
// all into the state file and takes the journal away.
TEST(StateJournalTest, AnswersSurviveWithoutTheLastSaveAndFoldIntoTheFile) {
  for (const file_io::Flush flush : {file_io::Flush::now, file_io::Flush::later}) {
    SCOPED_TRACE(flush == file_io::Flush::now ? "each flushed" : "flushes left to later");
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    write_file(state_file(root), "{\"/elsewhere\": {\"not_a_dup\": [\"x|y\"], \"deferred\": []}}");
    Json expected;
    {
      HarvelState state = HarvelState::load(root);
      answer_all(state, ANSWERS, flush);
      expected = lists_of(state);
      EXPECT_TRUE(exists_quietly(journal_file(root))) << "the answers after the first are appended";
      EXPECT_NE(lists_in_file(root), expected) << "the state file alone lacks them";
    }
    HarvelState again = HarvelState::load(root);
    EXPECT_EQ(lists_of(again), expected);
    EXPECT_TRUE(exists_quietly(journal_file(root))) << "loading writes nothing";

    ASSERT_FALSE(again.save().has_value());
    EXPECT_FALSE(exists_quietly(journal_file(root)));
    EXPECT_EQ(lists_in_file(root), expected);
    const std::optional<Json> doc = json_io::parse_lenient(read_file(state_file(root)));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->at("/elsewhere").at("not_a_dup"), Json::array({"x|y"})) << "other roots kept";
    HarvelState folded = HarvelState::load(root);
    EXPECT_EQ(lists_of(folded), expected);
  }
}

// A run killed in the middle of an append leaves a last record cut short
// (or, after a power loss, damaged): it is dropped, and so is whatever
// follows a damaged record; the records before it are read as written.
TEST(StateJournalTest, ARecordCutShortOrDamagedIsNeverRead) {
  const std::vector<Answer> answers = {{'N', "a|b"}, {'N', "c|d"}, {'L', "e|f"}, {'N', "g|h"}};
  struct Row {
    const char* what;
    std::function<std::string(const std::string&)> damage;
    std::size_t answers_kept;
  } rows[] = {
      {"untouched", [](const std::string& t) { return t; }, 4},
      {"the last line end missing", [](const std::string& t) { return t.substr(0, t.size() - 1); }, 3},
      {"the last record half written",
       [](const std::string& t) { return t.substr(0, t.rfind('\n', t.size() - 2) + 20); }, 3},
      {"zeros after the last record", [](const std::string& t) { return t + std::string(300, '\0'); }, 4},
      {"the last record's key changed",
       [](const std::string& t) {
         std::string d = t;
         d[d.rfind("g|h")] = 'G';
         return d;
       },
       3},
      {"a middle record's key changed",
       [](const std::string& t) {
         std::string d = t;
         d[d.find("e|f")] = 'E';
         return d;
       },
       2},
      {"a middle record zeroed",
       [](const std::string& t) {
         std::string d = t;
         const std::size_t at = d.find("e|f");
         const std::size_t start = d.rfind('\n', at) + 1;
         for (std::size_t i = start; i < d.find('\n', at); ++i) d[i] = '\0';
         return d;
       },
       2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    HarvelState state = HarvelState::load(root);
    answer_all(state, answers);
    const std::string text = read_file(journal_file(root));
    write_file(journal_file(root), r.damage(text));

    HarvelState recovered = HarvelState::load(root);
    HarvelState reference(root, Json::object());
    for (std::size_t i = 0; i < r.answers_kept; ++i) {
      const Answer& a = answers[i];
      if (a.kind == 'N') reference.mark_not_a_dup(a.key);
      if (a.kind == 'L') reference.mark_deferred(a.key);
    }
    EXPECT_EQ(lists_of(recovered), lists_of(reference));
  }
}

// The journal continues one state file: once that file is written again
// (by a program that knows no journal, with other bytes or as a new file
// with the same bytes), its answers are stale and never applied; the
// journal, not provably ours to remove, is left, and the next run's
// journal takes the next free name. What holds the journal's name without
// being one (a user's file, a link) is neither read, written through nor
// removed.
TEST(StateJournalTest, AJournalOfAnotherStateFileOrAForeignFileIsNeverApplied) {
  struct Row {
    const char* what;
    bool posix_only;
    // After a run that saved N "a|b" whole and N "c|d" to the journal.
    std::function<void(const fs::path& root)> arrange;
    bool c_kept;
    bool foreign;  // what holds the journal's name is not a journal of ours
  } rows[] = {
      {"nothing changed", false, [](const fs::path&) {}, true, false},
      {"the state rewritten in place with other bytes", false,
       [](const fs::path& root) { write_file(state_file(root), read_file(state_file(root)) + " "); }, false, false},
      {"the state replaced by a new file with the same bytes", false,
       [](const fs::path& root) {
         write_file(root / "copy", read_file(state_file(root)));
         fs::rename(root / "copy", state_file(root));
       },
       false, false},
      {"the journal replaced by a user's file", false,
       [](const fs::path& root) { write_file(journal_file(root), "my notes\n"); }, false, true},
      {"the journal replaced by a link to a copy of it", true,
       [](const fs::path& root) {
         fs::rename(journal_file(root), root / "copy");
         fs::create_symlink(root / "copy", journal_file(root));
       },
       false, true},
  };
  for (const Row& r : rows) {
    if (r.posix_only && !testsupport::POSIX) continue;  // a link needs a privilege on Windows
    SCOPED_TRACE(r.what);
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    {
      HarvelState state = HarvelState::load(root);
      answer_all(state, {{'N', "a|b"}, {'N', "c|d"}});
    }
    r.arrange(root);
    const std::string journal_before = read_file(journal_file(root));
    const bool link_before = fs::is_symlink(journal_file(root));

    {
      // A run that ends without its last whole save (its journal closed,
      // as Windows removes an open file only once it is closed).
      HarvelState state = HarvelState::load(root);
      EXPECT_TRUE(state.is_not_a_dup("a|b"));
      EXPECT_EQ(state.is_not_a_dup("c|d"), r.c_kept);
      answer_all(state, {{'L', "e|f"}, {'L', "g|h"}});
      if (r.foreign) {
        EXPECT_EQ(read_file(journal_file(root)), journal_before) << "left as it was";
        EXPECT_EQ(fs::is_symlink(journal_file(root)), link_before);
        EXPECT_TRUE(exists_quietly(journal_file(root, 1))) << "this run's journal beside it";
      }
    }
    HarvelState next = HarvelState::load(root);
    EXPECT_TRUE(next.is_deferred("e|f") && next.is_deferred("g|h"));
    EXPECT_EQ(next.is_not_a_dup("c|d"), r.c_kept);
    ASSERT_FALSE(next.save().has_value());
    EXPECT_FALSE(exists_quietly(journal_file(root, 1))) << "this program's journals go with a whole save";
    EXPECT_EQ(exists_quietly(journal_file(root)), r.foreign);
  }
}

// A run killed between a whole save and the removal of its journal leaves
// a journal of an older state file behind. It is never applied, and the
// next run's first whole save takes it away, wherever it stands among the
// journal names; what is not a journal of ours stays.
TEST(StateJournalTest, AJournalAKilledRunLeftStaleGoesWithTheNextWholeSave) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  std::string stale;
  {
    HarvelState state = HarvelState::load(root);
    answer_all(state, {{'N', "a|b"}, {'N', "c|d"}});
    stale = read_file(journal_file(root));
  }
  {
    HarvelState state = HarvelState::load(root);  // c|d recovered, folded by the save
    ASSERT_FALSE(state.save().has_value());
  }
  // The journal as a run killed just after that save would have left it,
  // once at the first name and once beyond a name another run freed.
  write_file(journal_file(root), stale);
  write_file(journal_file(root, 2), stale);
  write_file(journal_file(root, 3), "my notes\n");

  {
    HarvelState state = HarvelState::load(root);
    EXPECT_TRUE(state.is_not_a_dup("c|d"));
    EXPECT_FALSE(state.is_deferred("e|f"));
    answer_all(state, {{'L', "e|f"}, {'L', "g|h"}});
    EXPECT_FALSE(exists_quietly(journal_file(root, 2))) << "stale";
  }
  HarvelState next = HarvelState::load(root);
  EXPECT_TRUE(next.is_deferred("e|f") && next.is_deferred("g|h")) << "this run's journal read back";
  ASSERT_FALSE(next.save().has_value());
  for (int attempt : {0, 1, 2}) EXPECT_FALSE(exists_quietly(journal_file(root, attempt))) << attempt;
  EXPECT_EQ(read_file(journal_file(root, 3)), "my notes\n");
}

// The journal's own records: what is written reads back the same, every
// kind of key included.
TEST(StateJournalTest, RecordsReadBackAsWritten) {
  const state_journal::Base base{"/r\\oot \"x\"", 7, 9, 12, std::string(64, 'a')};
  const std::vector<state_journal::Change> changes = {
      {state_journal::Op::not_a_dup, "a|b"},
      {state_journal::Op::deferred, "caf\xc3\xa9 \"q\"|line\nbreak"},
      {state_journal::Op::remove, std::string("raw\xff|x", 6)},
  };
  std::string text = state_journal::header_line(base);
  for (const auto& c : changes) text += state_journal::change_line(c);
  const state_journal::Contents read = state_journal::parse(text);
  ASSERT_TRUE(read.base.has_value());
  EXPECT_EQ(*read.base, base);
  EXPECT_EQ(read.changes, changes);
  EXPECT_FALSE(state_journal::parse(text.substr(1)).base.has_value()) << "a damaged first record";
}
