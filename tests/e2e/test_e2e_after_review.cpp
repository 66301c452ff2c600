// Once the groups of a run are answered, the pictures the review kept meet
// the near copies that were hidden from them: one kept from an exact group
// (the exact group took it, so its resized copy had no one to pair with),
// or one kept from a full visual group (its cropped copy was left over).
#include "e2e/e2e_runner.h"
#include "e2e/review_output.h"
#include "support/test_support.h"

#if TOVRIN_WITH_IMAGES

#include "support/image_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

namespace fs = std::filesystem;
using namespace e2e;
using testing::HasSubstr;
using testsupport::read_file;
using testsupport::TempDir;

namespace {

std::string rule() {
  std::string r;
  for (int i = 0; i < 80; ++i) r += "\u2500";
  return r;
}

// The path the "Kept:" line after the first answer names.
std::string first_kept(const std::string& out) {
  std::smatch m;
  static const std::regex KEPT("Kept: (\\S+)");
  return std::regex_search(out, m, KEPT) ? m[1].str() : std::string();
}

void save_picture(const fixtures::Pixels& p, const fs::path& file, fixtures::Format format) {
  fs::create_directories(file.parent_path());
  fixtures::save(p, file, format);
}

// A copy that only the pass after the review offers, and the reason of
// the group it comes in.
struct Hidden {
  std::string path;
  const char* reason;
};

struct Tree {
  const char* what;
  std::function<void(const fs::path&)> make;
  std::vector<Hidden> hidden;  // in the order they are offered
};

const Tree TREES[] = {
    {"an exact copy hides a resized one",
     [](const fs::path& root) {
       const fixtures::Pixels beach = fixtures::scene(400, 300, 7);
       save_picture(beach, root / "photos/beach.png", fixtures::Format::png);
       fs::create_directories(root / "backup");
       fs::copy_file(root / "photos/beach.png", root / "backup/beach.png");
       save_picture(fixtures::halved(beach), root / "small/beach_half.png", fixtures::Format::png);
     },
     {{"small/beach_half.png", "visual similarity (perceptual hash)"}}},
    // The kept file joins one group a round: the turned copy first, then
    // the cropped one.
    {"a visual group leaves a turned and a cropped one",
     [](const fs::path& root) {
       const fixtures::Pixels lake = fixtures::scene(400, 300, 8);
       save_picture(lake, root / "photos/lake.png", fixtures::Format::png);
       save_picture(fixtures::halved(lake), root / "small/lake_half.png", fixtures::Format::png);
       save_picture(fixtures::stored_turned(lake, 6), root / "turned/lake_turned.jpg", fixtures::Format::jpeg);
       save_picture(fixtures::crop(lake, 20, 15, 360, 270), root / "crop/lake_crop.jpg", fixtures::Format::jpeg);
     },
     {{"turned/lake_turned.jpg", "visual similarity (rotated)"},
      {"crop/lake_crop.jpg", "visual similarity (cropped or marked)"}}},
};

RunResult review(const fs::path& root, const fs::path& home, const std::string& answers) {
  RunOptions o = answering(root, answers);
  o.home = home;
  return run(o);
}

}  // namespace

// The suggested file is kept in the first group; the pass after the review
// offers each hidden copy with it under one heading, and keeping the
// original moves the copy as any keep does.
TEST(E2eAfterReview, HiddenNearCopiesAreOfferedWithTheKeptFile) {
  for (const Tree& t : TREES) {
    SCOPED_TRACE(t.what);
    TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "tree";
    const fs::path home = fs::canonical(dir.path()) / "home";
    fs::create_directories(home);
    t.make(root);

    const RunResult r = review(root, home, "S\nS\nS\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::vector<ShownGroup> g = shown_groups(r.out);
    ASSERT_EQ(g.size(), 1 + t.hidden.size()) << r.out;
    const std::string kept = first_kept(r.out);
    ASSERT_FALSE(kept.empty()) << r.out;

    // One heading line between the first group's answer and the next group.
    const std::string heading = "\n\nMore groups: pictures similar to the files you kept.\n\n" + rule() +
                                "\nPOSSIBLE DUP \u2014 " + t.hidden[0].reason;
    EXPECT_THAT(r.out, HasSubstr(heading));
    EXPECT_EQ(count_of(r.out, "More groups:"), 1u);
    EXPECT_LT(r.out.find("Kept: " + kept), r.out.find(heading));
    for (std::size_t i = 0; i < t.hidden.size(); ++i) {
      const Hidden& h = t.hidden[i];
      const ShownGroup& shown = g[1 + i];
      EXPECT_EQ(shown.index, static_cast<int>(2 + i));
      std::vector<std::string> members = shown.paths, expected = {kept, h.path};
      std::sort(members.begin(), members.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(members, expected) << r.out;
      EXPECT_THAT(r.out, HasSubstr(std::string("POSSIBLE DUP \u2014 ") + h.reason + std::string(1, ' ')));
      EXPECT_THAT(r.out, HasSubstr("Kept: " + kept + "\n  Moved: " + h.path));
      EXPECT_TRUE(fs::exists(root / DUPS / h.path));
      EXPECT_FALSE(fs::exists(root / h.path));
      EXPECT_THAT(read_file(root / DUPS / MOVE_LOG), HasSubstr(h.path));
    }
    EXPECT_TRUE(fs::exists(root / kept));
    EXPECT_THAT(r.out, HasSubstr("Groups processed : " + std::to_string(1 + t.hidden.size())));
  }
}

// Keeping the resized copy instead moves the original, whose exact copy
// went in the first group: its content is then nowhere else in the tree,
// and the resolution says so.
TEST(E2eAfterReview, AnOriginalWhoseCopyWentFirstIsMarkedAsTheOnlyCopy) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "tree";
  TREES[0].make(root);
  const std::string half = TREES[0].hidden[0].path;
  RunOptions o;
  o.args = {root.string()};
  o.stdin_mode = StdinMode::bytes;
  Step keep_half;
  keep_half.wait_for = "Keep which file?";
  keep_half.reply = [&](const std::string& out) {
    const std::vector<ShownGroup> g = shown_groups(out);
    const auto at = std::find(g.back().paths.begin(), g.back().paths.end(), half);
    return std::to_string(at - g.back().paths.begin() + 1) + "\n";
  };
  o.script = {Step{"Keep which file?", "S\n"}, Step{"More groups:", ""}, keep_half};
  const RunResult r = run(o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string kept = first_kept(r.out);
  EXPECT_THAT(r.out, HasSubstr("Kept: " + half + "\n  Moved: " + kept + "   (only copy of its content)"));
  EXPECT_TRUE(fs::exists(root / DUPS / kept));
}

// A group of the pass is remembered as any group is: dismissed with N, it
// is not asked again when the next run finds it among its own groups.
TEST(E2eAfterReview, ADismissedGroupOfThePassStaysDismissed) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "tree";
  const fs::path home = fs::canonical(dir.path()) / "home";
  fs::create_directories(home);
  TREES[0].make(root);

  const RunResult first = review(root, home, "S\nN\n");
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const std::vector<ShownGroup> g = shown_groups(first.out);
  ASSERT_EQ(g.size(), 2u) << first.out;
  EXPECT_THAT(read_file(root / STATE), HasSubstr(g[1].key()));
  EXPECT_TRUE(fs::exists(root / TREES[0].hidden[0].path));

  // The exact copy is gone now, so the run's own visual tier pairs the two.
  const RunResult second = review(root, home, "S\n");
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(shown_groups(second.out).empty()) << second.out;
  EXPECT_THAT(second.out, HasSubstr("No duplicate candidates found."));
}

// At a terminal the heading is one dim line.
TEST(E2eAfterReview, TheHeadingIsDimAtATerminal) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "tree";
  TREES[0].make(root);
  PtyOptions p;
  p.cols = 120;
  p.run.args = {"--no-preview", root.string()};
  p.run.answers = {"S", "S"};
  const RunResult r = run_pty(p);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string heading = "More groups: pictures similar to the files you kept.";
  const size_t at = r.out.find(heading);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_TRUE(style_at(r.out, at).dim);
  EXPECT_TRUE(style_at(r.out, at + heading.size() - 1).dim);
  EXPECT_EQ(count_of(plain_text(r.out), heading), 1u);
}

#endif  // TOVRIN_WITH_IMAGES
