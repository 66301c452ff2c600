// tovrin.exe end to end under wine, driven from Linux: the tree (exact
// duplicates, near-duplicate JPEG and PNG images made with the same
// fixtures as the Linux suite, a zero-byte file, a Unicode name, a path
// deeper than Windows' old 260-character limit) is made here, tovrin.exe
// answers through pipes, and the results are read back byte for byte.
// TOVRIN_EXE names tovrin.exe; without it (or without wine) the tests skip.
#include "image_fixtures.h"
#include "json_io.h"
#include "matcher_rules.h"
#include "test_support.h"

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
  command += " <" + quoted((scratch / "stdin.txt").string()) + " >" + quoted((scratch / "stdout.txt").string()) +
             " 2>&1";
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

const std::string UNICODE_DIR = "\xc3\xbcn\xc3\xaf c\xc3\xb6" "d\xc3\xa9 \xe2\x82\xac";  // "ünï cödé €"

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

// Contents of every file below `dir` but the program's own bookkeeping.
std::multiset<std::string> contents_below(const fs::path& dir) {
  std::multiset<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name == ".harvel_state.json" || name == ".harvel_hash_cache.json" || name == "move_log.txt") continue;
    out.insert(read_bytes(e.path()));
  }
  return out;
}

Json report(const std::string& program, const fs::path& root_arg_dir, const std::string& root_arg,
            const fs::path& scratch) {
  (void)root_arg_dir;
  const RunResult r = run(program, {"--json", root_arg}, "", scratch);
  EXPECT_EQ(r.status, 0) << r.out;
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

TEST_F(WineE2e, AReviewKeepsDismissesDefersAndLosesNothing) {
  const fs::path root = tmp_.path() / "tree";
  const fs::path scratch = tmp_.path() / "scratch";
  fs::create_directories(scratch);
  make_tree(root);
  const std::multiset<std::string> before = contents_below(root);
  const std::string root_arg = windows_path(root);

  // The groups in the order the review shows them, from the report.
  const Json doc = report(wine_command(), root, root_arg, scratch);
  ASSERT_TRUE(doc.is_object() && doc.contains("groups")) << doc.dump();
  EXPECT_EQ(doc["root"].get<std::string>(), root_arg);
  std::string answers;
  std::vector<std::string> kept, moved;
  bool saw_image_group = false;
  for (const Json& g : doc["groups"]) {
    std::string keep;
    if (group_holds(g, "a.txt")) keep = "a.txt";
    if (group_holds(g, "b.bin")) keep = "b.bin";
    if (group_holds(g, "photos/beach.png")) keep = "photos/beach.png", saw_image_group = true;
    if (!keep.empty()) {
      answers += std::to_string(index_of(g, keep)) + "\n";
      kept.push_back(keep);
      for (const Json& f : g["files"])
        if (f["path"].get<std::string>() != keep) moved.push_back(f["path"].get<std::string>());
    } else if (group_holds(g, "c1.txt")) {
      answers += "N\n";
    } else {
      answers += "L\n";
    }
  }
  EXPECT_TRUE(saw_image_group) << doc.dump(2);
  ASSERT_EQ(moved.size(), 4u) << doc.dump(2);

  const RunResult review = run(wine_command(), {root_arg}, answers, scratch);
  ASSERT_EQ(review.status, 0) << review.out;
  EXPECT_NE(review.out.find("Scanning " + root_arg), std::string::npos) << review.out;

  // The quarantine holds each moved file at its relative path; the kept
  // files, the dismissed and the deferred pairs stay where they were.
  const fs::path dups = root / ".vessik_dups_tbd";
  for (const std::string& rel : moved) EXPECT_TRUE(fs::is_regular_file(dups / rel)) << rel;
  for (const std::string& rel : moved) EXPECT_FALSE(fs::exists(root / rel)) << rel;
  for (const std::string& rel : kept) EXPECT_TRUE(fs::is_regular_file(root / rel)) << rel;
  for (const char* rel : {"c1.txt", "keep/c2.txt", "e1.txt", "later/e2.txt"}) EXPECT_TRUE(fs::exists(root / rel)) << rel;
  EXPECT_TRUE(fs::is_regular_file(dups / "zero_byte" / "zero.dat"));

  // Nothing lost: every content is somewhere in the tree or the quarantine.
  EXPECT_EQ(contents_below(root), before);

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
      if (g["reason"].get<std::string>().find(std::string(REASON_PHASH)) != std::string::npos) continue;
      std::string line = g["tier"].get<std::string>() + " | " + g["reason"].get<std::string>() + " |";
      for (const Json& f : g["files"]) line += " " + f["path"].get<std::string>();
      out.push_back(line);
    }
    return out;
  };
  auto visual = [](const Json& doc) {
    std::vector<std::string> out;
    for (const Json& g : doc["groups"])
      if (g["reason"].get<std::string>().find(std::string(REASON_PHASH)) != std::string::npos)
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
