// tovrin.exe end to end under wine, driven from Linux: the tree (exact
// duplicates, near-duplicate JPEG and PNG images made with the same
// fixtures as the Linux suite, a zero-byte file, a Unicode name, a path
// deeper than Windows' old 260-character limit) is made here, tovrin.exe
// answers through pipes (a review, then --restore), and the results are
// read back byte for byte.
// TOVRIN_EXE names tovrin.exe; without it (or without wine) the tests skip.
#include "group/matcher_rules.h"
#include "support/image_fixtures.h"
#include "support/inventory.h"
#include "support/test_support.h"
#include "util/json_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using json_io::Json;

namespace {

const char* windows_exe() { return std::getenv("TOVRIN_EXE"); }

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The path as the Windows program sees the Linux file system (drive Z:).
std::string windows_path(const fs::path& p) {
  std::string s = "Z:" + p.string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct RunResult {
  int status = -1;
  std::string out;
};

// One program run with `input` on its standard input and standard output
// (and error) captured: one wine start.
RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& input,
              const fs::path& scratch) {
  write_bytes(scratch / "stdin.txt", input);
  std::string command = program;
  for (const std::string& a : args) command += " " + quoted(a);
  command +=
      " <" + quoted((scratch / "stdin.txt").string()) + " >" + quoted((scratch / "stdout.txt").string()) + " 2>&1";
  RunResult r;
  const int rc = std::system(command.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_bytes(scratch / "stdout.txt");
  return r;
}

std::string wine_command() { return "env WINEDEBUG=-all wine " + quoted(windows_exe()); }

// A deep folder chain: 24 names of 12 characters, over 300 characters.
std::string deep_rel() {
  std::string rel;
  for (int i = 0; i < 24; ++i) rel += std::string(12, static_cast<char>('a' + i % 26)) + "/";
  return rel;
}

const std::string UNICODE_DIR =
    "\xc3\xbcn\xc3\xaf c\xc3\xb6"
    "d\xc3\xa9 \xe2\x82\xac";  // "ünï cödé €"

// The tree: every group the review below answers, and a zero-byte file.
void make_tree(const fs::path& root) {
  const std::string alpha(4000, 'a');
  write_bytes(root / "a.txt", alpha);
  write_bytes(root / "sub" / "a_copy.txt", alpha);
  write_bytes(root / UNICODE_DIR / "a (2).txt", alpha);
  const std::string beta = "beta contents\n";
  write_bytes(root / "b.bin", beta);
  write_bytes(root / (deep_rel() + "b.bin"), beta);
  write_bytes(root / "c1.txt", "dismissed pair\n");
  write_bytes(root / "keep" / "c2.txt", "dismissed pair\n");
  write_bytes(root / "e1.txt", "deferred pair\n");
  write_bytes(root / "later" / "e2.txt", "deferred pair\n");
  write_bytes(root / "zero.dat", "");
  fs::create_directories(root / "photos");
  const fixtures::Pixels pixels = fixtures::pattern(fixtures::Pattern::shapes, 320, 240, 7);
  fixtures::save(pixels, root / "photos" / "beach.png", fixtures::Format::png);
  fixtures::save(pixels, root / "photos" / "beach copy.jpg", fixtures::Format::jpeg, 85);
}

// Every file below `dir` but the program's own bookkeeping: relative path
// ('/'-joined) and content.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name == ".harvel_state.json" || name == ".harvel_hash_cache.json" || name == "move_log.txt") continue;
    out[e.path().lexically_relative(dir).generic_string()] = read_bytes(e.path());
  }
  return out;
}

Json report(const std::string& program, const fs::path& root_arg_dir, const std::string& root_arg,
            const fs::path& scratch) {
  (void)root_arg_dir;
  const RunResult r = run(program, {"--json", root_arg}, "", scratch);
  EXPECT_EQ(r.status, 0) << r.out;
  // The document's lines end as the system's text files do, once each.
  const bool windows = program != quoted(TOVRIN_BIN);
  EXPECT_EQ(r.out.find("\r\r"), std::string::npos) << "a doubled CR";
  std::size_t other_line_ends = 0;
  for (std::size_t i = r.out.find('{'); i < r.out.size(); ++i)
    if (r.out[i] == '\n' && (i > 0 && r.out[i - 1] == '\r') != windows) ++other_line_ends;
  EXPECT_EQ(other_line_ends, 0u) << (windows ? "LF without CR" : "CR LF");
  const std::size_t start = r.out.find('{');
  if (start == std::string::npos) return Json::object();
  return Json::parse(r.out.substr(start), nullptr, false);
}

bool group_holds(const Json& group, const std::string& rel) {
  for (const Json& f : group["files"])
    if (f["path"].get<std::string>() == rel) return true;
  return false;
}

std::size_t index_of(const Json& group, const std::string& rel) {
  std::size_t i = 0;
  for (const Json& f : group["files"]) {
    ++i;
    if (f["path"].get<std::string>() == rel) return i;
  }
  return 0;
}

class WineE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (windows_exe() == nullptr || !fs::exists(windows_exe())) GTEST_SKIP() << "TOVRIN_EXE does not name tovrin.exe";
    if (std::system("command -v wine >/dev/null 2>&1") != 0) GTEST_SKIP() << "wine is not installed";
  }
  testsupport::TempDir tmp_;
};

// What a review of the tree made by make_tree did: the files it kept and
// those it moved into the quarantine (relative paths), and the JSON report
// it answered from.
struct Reviewed {
  Json report;
  std::vector<std::string> kept, moved;
};

// Reviews the tree at `root` with tovrin.exe: in each group of exact or
// visual copies the first of a.txt, b.bin, photos/beach.png is kept, the
// pair c1/c2 is dismissed ("N") and every other group deferred ("L").
Reviewed review_tree(const fs::path& root, const fs::path& scratch) {
  Reviewed done;
  const std::string root_arg = windows_path(root);
  // The groups in the order the review shows them, from the report.
  done.report = report(wine_command(), root, root_arg, scratch);
  EXPECT_TRUE(done.report.is_object() && done.report.contains("groups")) << done.report.dump();
  if (!done.report.contains("groups")) return done;
  std::string answers;
  for (const Json& g : done.report["groups"]) {
    std::string keep;
    if (group_holds(g, "a.txt")) keep = "a.txt";
    if (group_holds(g, "b.bin")) keep = "b.bin";
    if (group_holds(g, "photos/beach.png")) keep = "photos/beach.png";
    if (!keep.empty()) {
      answers += std::to_string(index_of(g, keep)) + "\n";
      done.kept.push_back(keep);
      for (const Json& f : g["files"])
        if (f["path"].get<std::string>() != keep) done.moved.push_back(f["path"].get<std::string>());
    } else if (group_holds(g, "c1.txt")) {
      answers += "N\n";
    } else {
      answers += "L\n";
    }
  }
  const RunResult review = run(wine_command(), {root_arg}, answers, scratch);
  EXPECT_EQ(review.status, 0) << review.out;
  // The scan's summary names the quarantine's folders as Windows writes paths.
  EXPECT_NE(review.out.find("1 zero-byte moved to .vessik_dups_tbd\\zero_byte\\"), std::string::npos) << review.out;
  EXPECT_NE(review.out.find("Scanning " + root_arg), std::string::npos) << review.out;
  return done;
}

// The lines of a log, each checked to end in CR LF and given without it.
std::vector<std::string> crlf_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      EXPECT_TRUE(i > start && text[i - 1] == '\r') << "bare LF at byte " << i;
      lines.push_back(text.substr(start, i - (i > start && text[i - 1] == '\r' ? 1 : 0) - start));
      start = i + 1;
    }
  EXPECT_EQ(start, text.size()) << "the last line has no line end";
  return lines;
}

// A '/'-joined relative path in the Windows form.
std::string backslashed(std::string rel) {
  std::replace(rel.begin(), rel.end(), '/', '\\');
  return rel;
}

TEST_F(WineE2e, AReviewKeepsDismissesDefersAndLosesNothing) {
  const fs::path root = tmp_.path() / "tree";
  const fs::path scratch = tmp_.path() / "scratch";
  fs::create_directories(scratch);
  make_tree(root);
  const std::multiset<std::string> before = testsupport::take_inventory(root).contents;
  const std::string root_arg = windows_path(root);

  const Reviewed done = review_tree(root, scratch);
  const Json& doc = done.report;
  ASSERT_TRUE(doc.is_object() && doc.contains("groups")) << doc.dump();
  EXPECT_EQ(doc["root"].get<std::string>(), root_arg);
  const std::vector<std::string>& kept = done.kept;
  const std::vector<std::string>& moved = done.moved;
  EXPECT_NE(std::find(kept.begin(), kept.end(), "photos/beach.png"), kept.end()) << doc.dump(2);
  ASSERT_EQ(moved.size(), 4u) << doc.dump(2);

  // The quarantine holds each moved file at its relative path; the kept
  // files, the dismissed and the deferred pairs stay where they were.
  const fs::path dups = root / ".vessik_dups_tbd";
  for (const std::string& rel : moved) EXPECT_TRUE(fs::is_regular_file(dups / rel)) << rel;
  for (const std::string& rel : moved) EXPECT_FALSE(fs::exists(root / rel)) << rel;
  for (const std::string& rel : kept) EXPECT_TRUE(fs::is_regular_file(root / rel)) << rel;
  for (const char* rel : {"c1.txt", "keep/c2.txt", "e1.txt", "later/e2.txt"})
    EXPECT_TRUE(fs::exists(root / rel)) << rel;
  EXPECT_TRUE(fs::is_regular_file(dups / "zero_byte" / "zero.dat"));

  // Nothing lost: every content is somewhere in the tree or the quarantine.
  EXPECT_EQ(testsupport::take_inventory(root).contents, before);

  // The move log: Windows paths (drive, backslashes, never the
  // extended-length prefix), CR LF at every line end.
  const std::string log = read_bytes(dups / "move_log.txt");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.find("\\\\?\\"), std::string::npos) << log;
  EXPECT_EQ(log.find('/'), std::string::npos) << log;
  std::size_t lines = 0;
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i] == '\n') {
      ++lines;
      EXPECT_TRUE(i > 0 && log[i - 1] == '\r') << "bare LF at byte " << i;
    }
  EXPECT_EQ(lines, moved.size() + 1);  // and the zero-byte file
  for (const std::string& rel : moved) {
    std::string shown = rel;
    std::replace(shown.begin(), shown.end(), '/', '\\');
    const std::string line = root_arg + "\\" + shown + "\t->\t" + root_arg + "\\.vessik_dups_tbd\\" + shown + "\r\n";
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
  }

  // The state: CR LF lines, the root's key with its drive letter, one
  // dismissed and one deferred group.
  const std::string state_text = read_bytes(root / ".harvel_state.json");
  EXPECT_NE(state_text.find("{\r\n"), std::string::npos) << state_text;
  for (std::size_t i = 0; i < state_text.size(); ++i)
    if (state_text[i] == '\n') {
      EXPECT_TRUE(i > 0 && state_text[i - 1] == '\r');
    }
  const Json state = Json::parse(state_text, nullptr, false);
  ASSERT_TRUE(state.is_object()) << state_text;
  ASSERT_TRUE(state.contains(root_arg)) << state_text;
  EXPECT_EQ(state[root_arg]["not_a_dup"].size(), 1u) << state_text;
  EXPECT_EQ(state[root_arg]["deferred"].size(), 1u) << state_text;
}

// --restore after a review: every quarantined file (the zero-byte one too)
// is back at its own path with its own content, the quarantine folder
// holds only the log, and the log has gained one move back per file, in
// the Windows form with CR LF; a second --restore changes nothing.
TEST_F(WineE2e, RestorePutsEveryQuarantinedFileBack) {
  const fs::path root = tmp_.path() / "tree";
  const fs::path scratch = tmp_.path() / "scratch";
  fs::create_directories(scratch);
  make_tree(root);
  const std::map<std::string, std::string> before = files_below(root);
  const std::string root_arg = windows_path(root);
  const fs::path dups = root / ".vessik_dups_tbd";

  const Reviewed done = review_tree(root, scratch);
  ASSERT_EQ(done.moved.size(), 4u) << done.report.dump(2);
  for (const std::string& rel : done.moved) ASSERT_FALSE(fs::exists(root / rel)) << rel;
  const std::size_t lines_after_review = crlf_lines(read_bytes(dups / "move_log.txt")).size();
  ASSERT_EQ(lines_after_review, done.moved.size() + 1);  // and the zero-byte file

  const RunResult restore = run(wine_command(), {"--restore", root_arg}, "", scratch);
  EXPECT_EQ(restore.status, 0) << restore.out;
  EXPECT_NE(restore.out.find("Restored       : 5"), std::string::npos) << restore.out;
  EXPECT_EQ(files_below(root), before);
  EXPECT_EQ(files_below(dups), (std::map<std::string, std::string>{}));

  const std::vector<std::string> lines = crlf_lines(read_bytes(dups / "move_log.txt"));
  ASSERT_EQ(lines.size(), 2 * lines_after_review);
  std::vector<std::string> moves_back(lines.begin() + static_cast<long>(lines_after_review), lines.end());
  std::vector<std::string> expected;
  for (const std::string& rel : done.moved)
    expected.push_back(root_arg + "\\.vessik_dups_tbd\\" + backslashed(rel) + "\t->\t" + root_arg + "\\" +
                       backslashed(rel));
  expected.push_back(root_arg + "\\.vessik_dups_tbd\\zero_byte\\zero.dat\t->\t" + root_arg + "\\zero.dat");
  std::sort(expected.begin(), expected.end());
  std::sort(moves_back.begin(), moves_back.end());
  EXPECT_EQ(moves_back, expected);

  const RunResult again = run(wine_command(), {"--restore", root_arg}, "", scratch);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("Restored       : 0"), std::string::npos) << again.out;
  EXPECT_EQ(files_below(root), before);
  EXPECT_EQ(crlf_lines(read_bytes(dups / "move_log.txt")).size(), lines.size());
}

// A phone's photo stored sideways with the EXIF tag that turns it upright
// is the same picture as its upright copy on Windows too: the first
// visual tier groups them, not the tier for turned copies.
TEST_F(WineE2e, OrientationTagIsAppliedBeforeHashing) {
  const fs::path root = tmp_.path() / "turned";
  const fs::path scratch = tmp_.path() / "scratch";
  fs::create_directories(root);
  fs::create_directories(scratch);
  const fixtures::Pixels shown = fixtures::pattern(fixtures::Pattern::shapes, 320, 200, 11);
  fixtures::save(shown, root / "upright.png", fixtures::Format::png);
  fixtures::save(fixtures::stored_turned(shown, 6), root / "phone.jpg", fixtures::Format::jpeg, 92, 6);
  fixtures::save(fixtures::stored_turned(shown, 3), root / "scan.tif", fixtures::Format::tiff, 0, 3);
  const Json doc = report(wine_command(), root, windows_path(root), scratch);
  ASSERT_EQ(doc["groups"].size(), 1u) << doc.dump(2);
  EXPECT_EQ(doc["groups"][0]["reason"].get<std::string>(), std::string(reason_label(GroupReason::phash)));
  EXPECT_EQ(doc["groups"][0]["key"].get<std::string>(), "phone.jpg|scan.tif|upright.png");
}

// The exact tiers of the Linux and the Windows program on the same tree:
// the same groups, tier, reason and members. Their order follows each
// system's listing order (the walk sorts nothing), which NTFS (and wine)
// and Linux file systems choose differently, so it is printed, not
// compared. Visual groups may differ where the decoders' pixels do; they
// are printed.
TEST_F(WineE2e, LinuxAndWindowsFindTheSameExactGroups) {
  const fs::path linux_root = tmp_.path() / "linux" / "tree";
  const fs::path windows_root = tmp_.path() / "windows" / "tree";
  const fs::path scratch = tmp_.path() / "scratch";
  fs::create_directories(scratch);
  make_tree(linux_root);
  fs::create_directories(windows_root.parent_path());
  fs::copy(linux_root, windows_root, fs::copy_options::recursive);

  const Json on_linux = report(quoted(TOVRIN_BIN), linux_root, linux_root.string(), scratch);
  const Json on_windows = report(wine_command(), windows_root, windows_path(windows_root), scratch);
  auto exact = [](const Json& doc) {
    std::vector<std::string> out;
    for (const Json& g : doc["groups"]) {
      if (g["reason"].get<std::string>().find(std::string(reason_label(GroupReason::phash))) != std::string::npos)
        continue;
      std::string line = g["tier"].get<std::string>() + " | " + g["reason"].get<std::string>() + " |";
      for (const Json& f : g["files"]) line += " " + f["path"].get<std::string>();
      out.push_back(line);
    }
    return out;
  };
  auto visual = [](const Json& doc) {
    std::vector<std::string> out;
    for (const Json& g : doc["groups"])
      if (g["reason"].get<std::string>().find(std::string(reason_label(GroupReason::phash))) != std::string::npos)
        out.push_back(g["tier"].get<std::string>() + " " + g["key"].get<std::string>());
    return out;
  };
  std::vector<std::string> linux_exact = exact(on_linux), windows_exact = exact(on_windows);
  std::cout << "exact groups on Linux, in review order:\n";
  for (const std::string& g : linux_exact) std::cout << "  " << g << "\n";
  std::cout << "exact groups on Windows, in review order:\n";
  for (const std::string& g : windows_exact) std::cout << "  " << g << "\n";
  EXPECT_EQ(linux_exact.size(), 4u);
  std::sort(linux_exact.begin(), linux_exact.end());
  std::sort(windows_exact.begin(), windows_exact.end());
  EXPECT_EQ(linux_exact, windows_exact);
  const std::vector<std::string> linux_visual = visual(on_linux), windows_visual = visual(on_windows);
  std::cout << "visual groups on Linux:   " << linux_visual.size() << "\n";
  for (const std::string& g : linux_visual) std::cout << "  " << g << "\n";
  std::cout << "visual groups on Windows: " << windows_visual.size() << "\n";
  for (const std::string& g : windows_visual) std::cout << "  " << g << "\n";
}

}  // namespace

// Names that Windows itself cannot make reach a Windows program through
// wine or WSL: two names that differ only in letter case, and a name that
// holds ':'. The case-only pair are two files, and a keep moves the other;
// the name with ':' is moved and comes back by --restore under its name.
TEST_F(WineE2e, NamesWindowsCannotMakeAreMovedAndComeBack) {
  const fs::path root = tmp_.path() / "tree";
  const fs::path scratch = tmp_.path() / "scratch";
  fs::create_directories(scratch);
  write_bytes(root / "Notes.txt", "one text, two names differing in case\n");
  write_bytes(root / "notes.txt", "one text, two names differing in case\n");
  write_bytes(root / "meeting 10:30.txt", "minutes\n");
  write_bytes(root / "minutes copy.txt", "minutes\n");
  const std::map<std::string, std::string> before = files_below(root);
  const std::string root_arg = windows_path(root);

  const Json groups = report(wine_command(), root, root_arg, scratch)["groups"];
  ASSERT_EQ(groups.size(), 2u) << groups.dump(2);
  std::string answers;
  for (const Json& g : groups)
    answers +=
        std::to_string(group_holds(g, "Notes.txt") ? index_of(g, "Notes.txt") : index_of(g, "minutes copy.txt")) + "\n";
  const RunResult review = run(wine_command(), {root_arg}, answers, scratch);
  EXPECT_EQ(review.status, 0) << review.out;
  EXPECT_EQ(review.out.find("Not moved"), std::string::npos) << review.out;
  EXPECT_TRUE(fs::exists(root / "Notes.txt"));
  EXPECT_FALSE(fs::exists(root / "notes.txt")) << review.out;
  EXPECT_FALSE(fs::exists(root / "meeting 10:30.txt")) << review.out;
  EXPECT_EQ(testsupport::take_inventory(root).contents.size(), 4u) << "nothing lost";

  // The name with ':' comes back under its name. (The case-only pair's
  // copy is not put back: the restore finds the other name in its place.)
  const RunResult restore = run(wine_command(), {"--restore", root_arg}, "", scratch);
  EXPECT_EQ(restore.status, 0) << restore.out;
  EXPECT_EQ(files_below(root).at("meeting 10:30.txt"), before.at("meeting 10:30.txt"));
  EXPECT_FALSE(fs::exists(root / ".vessik_dups_tbd" / "meeting 10:30.txt"));
}
