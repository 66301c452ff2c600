// Pictures at the prompt as a user at a terminal meets them: a thumbnail
// and a caption for every member that is a picture, a suggested keeper,
// and every other line as it is without them; nothing of it in piped
// output or with --no-preview.
#include "e2e/e2e_runner.h"
#include "e2e/review_output.h"
#include "support/test_support.h"

#if TOVRIN_WITH_IMAGES

#include "support/image_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace e2e;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr const char* BLOCK = "\u2580";

// Two visual groups and one exact pair. The first group holds one picture
// in four formats, the JPEG with an orientation tag that turns it a quarter
// (shown upright it stands; its hash is of the pixels as stored); the
// second one picture at two sizes.
struct PhotoTree {
  fs::path root;
  std::map<std::string, std::string> dimensions;  // relative path -> "WxH" as shown upright

  explicit PhotoTree(const fs::path& where) : root(where) {
    fs::create_directories(root / "photos");
    const fixtures::Pixels beach = fixtures::pattern(fixtures::Pattern::shapes, 96, 64, 31);
    save(beach, "photos/beach.jpg", fixtures::Format::jpeg, 6, "64x96");
    save(beach, "photos/shore.png", fixtures::Format::png, 0, "96x64");
    save(beach, "photos/coast.gif", fixtures::Format::gif, 0, "96x64");
    save(beach, "photos/sea.webp", fixtures::Format::webp_lossless, 0, "96x64");
    const fixtures::Pixels cat = fixtures::pattern(fixtures::Pattern::radial_gradient, 160, 120, 32);
    save(cat, "photos/cat.png", fixtures::Format::png, 0, "160x120");
    save(fixtures::halved(cat), "photos/kitten.png", fixtures::Format::png, 0, "80x60");
    write_file(root / "notes/a.txt", "the same words");
    write_file(root / "notes/b.txt", "the same words");
    // One time for every file, so that both trees show the same dates.
    const auto fixed = fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(1700000000));
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) fs::last_write_time(e.path(), fixed);
  }

  void save(const fixtures::Pixels& p, const std::string& rel, fixtures::Format format, int orientation,
            const std::string& shown) {
    fixtures::save(p, root / rel, format, 95, orientation);
    dimensions[rel] = shown;
  }
};

RunResult review_at_terminal(const fs::path& root, std::vector<std::string> extra = {}) {
  PtyOptions p;
  p.cols = 120;
  p.rows = 60;
  p.run.args = {root.string()};
  p.run.args.insert(p.run.args.end(), extra.begin(), extra.end());
  p.run.answers = {"N", "N", "N"};
  p.run.env = {{"TZ", "UTC"},
               {"KITTY_WINDOW_ID", std::nullopt},
               {"TERM_PROGRAM", std::nullopt},
               {"LC_TERMINAL", std::nullopt},
               {"TMUX", std::nullopt},
               {"STY", std::nullopt}};
  return run_pty(p);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The review from its first rule on: what comes before it (the spinner's
// frames, the root's path) differs between any two runs.
std::vector<std::string> review_lines(const std::string& out) {
  const std::string text = plain_text(out);
  return lines_of(text.substr(text.find("\u2500")));
}

const std::regex THUMBNAIL_LINE("^  [\u2580 ]+$");
const std::regex CAPTION_LINE(R"(^  (\[\d+\] \d+x\d+ *)+$)");
const std::regex CAPTION(R"(\[(\d+)\] (\d+x\d+))");
const std::regex SUGGESTION_LINE(R"(^  Suggested: \[(\d+)\] \(([a-z ]+)\) · S keeps it(, A does so .*)?$)");

bool is_added(const std::string& line) {
  return std::regex_match(line, THUMBNAIL_LINE) || std::regex_match(line, CAPTION_LINE) ||
         std::regex_match(line, SUGGESTION_LINE);
}

// What one group showed between its header and its prompt.
struct GroupPictures {
  std::vector<std::string> members;
  std::map<int, std::string> captions;  // member number -> "WxH"
  int thumbnail_lines = 0;
  size_t thumbnails_in_first_line = 0;
  std::optional<int> suggested;
};

std::vector<GroupPictures> pictures_by_group(const std::vector<std::string>& lines) {
  static const std::regex header(R"(Group \d+ of \d+\s*$)");
  static const std::regex member(R"(^  \[\d+\] (.*)   \([^()]*\)$)");
  static const std::regex block_run("(\u2580)+");
  std::vector<GroupPictures> groups;
  std::smatch m;
  for (const std::string& line : lines) {
    if (std::regex_search(line, header)) {
      groups.emplace_back();
      continue;
    }
    if (groups.empty()) continue;
    GroupPictures& g = groups.back();
    if (std::regex_match(line, m, member)) {
      g.members.push_back(m[1]);
    } else if (std::regex_match(line, THUMBNAIL_LINE)) {
      if (g.thumbnail_lines++ == 0)
        g.thumbnails_in_first_line = static_cast<size_t>(
            std::distance(std::sregex_iterator(line.begin(), line.end(), block_run), std::sregex_iterator()));
    } else if (std::regex_match(line, CAPTION_LINE)) {
      for (auto it = std::sregex_iterator(line.begin(), line.end(), CAPTION); it != std::sregex_iterator(); ++it)
        g.captions[std::stoi((*it)[1])] = (*it)[2];
    } else if (std::regex_match(line, m, SUGGESTION_LINE)) {
      g.suggested = std::stoi(m[1]);
    }
  }
  return groups;
}

}  // namespace

TEST(E2ePreview, EveryPictureGetsAThumbnailAndItsSizeAndNoOtherLineChanges) {
  TempDir t;
  const PhotoTree with(fs::canonical(t.path()) / "with");
  const PhotoTree without(fs::canonical(t.path()) / "without");
  const RunResult shown = review_at_terminal(with.root);
  const RunResult plain = review_at_terminal(without.root, {"--no-preview"});
  ASSERT_EQ(shown.exit_code, 0) << shown.out;
  ASSERT_EQ(plain.exit_code, 0) << plain.out;

  // Take away the thumbnails, captions and suggestions: what is left is
  // the review without previews, line for line.
  std::vector<std::string> kept;
  for (const std::string& line : review_lines(shown.out))
    if (!is_added(line)) kept.push_back(line);
  EXPECT_EQ(kept, review_lines(plain.out)) << plain_text(shown.out);

  const std::vector<GroupPictures> groups = pictures_by_group(review_lines(shown.out));
  ASSERT_EQ(groups.size(), 3u) << plain_text(shown.out);
  int visual = 0;
  for (const GroupPictures& g : groups) {
    SCOPED_TRACE(g.members.front());
    // Every group gets a suggestion naming one of its members, still there.
    ASSERT_TRUE(g.suggested.has_value());
    ASSERT_GE(*g.suggested, 1);
    ASSERT_LE(*g.suggested, static_cast<int>(g.members.size()));
    EXPECT_TRUE(fs::is_regular_file(with.root / g.members[static_cast<size_t>(*g.suggested - 1)]));
    if (g.members.front().starts_with("notes/")) {
      EXPECT_EQ(g.thumbnail_lines, 0);
      EXPECT_TRUE(g.captions.empty());
      continue;
    }
    ++visual;
    // Half blocks (the terminal announced nothing): one thumbnail per
    // member side by side, each captioned with its upright size.
    EXPECT_GT(g.thumbnail_lines, 0);
    EXPECT_EQ(g.thumbnails_in_first_line, g.members.size());
    ASSERT_EQ(g.captions.size(), g.members.size());
    for (size_t i = 0; i < g.members.size(); ++i)
      EXPECT_EQ(g.captions.at(static_cast<int>(i + 1)), with.dimensions.at(g.members[i])) << g.members[i];
  }
  EXPECT_EQ(visual, 2);
  // The query for what the terminal draws went out once, and only here.
  EXPECT_EQ(count_of(shown.out, "\x1b[c"), 1u);
  EXPECT_EQ(count_of(plain.out, "\x1b[c"), 0u);
}

TEST(E2ePreview, PipedOutputAndNoPreviewShowNoneOfIt) {
  TempDir t;
  const auto piped = [&](const std::string& name, std::vector<std::string> extra) {
    const PhotoTree tree(fs::canonical(t.path()) / name);
    RunOptions o = answering(tree.root, "N\nN\nN\n", std::move(extra));
    o.env = {{"TZ", "UTC"}};
    RunResult r = run(o);
    r.out = std::regex_replace(r.out, std::regex(tree.root.string()), "ROOT");
    return r;
  };
  const RunResult r = piped("piped", {});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(shown_groups(r.out).size(), 3u) << r.out;
  EXPECT_FALSE(has_escape_codes(r.out));
  for (const std::string& line : lines_of(r.out)) EXPECT_FALSE(is_added(line)) << line;
  // Piped, the option changes nothing: byte for byte the same run.
  EXPECT_EQ(piped("piped-off", {"--no-preview"}).out, r.out);

  const PhotoTree terminal(fs::canonical(t.path()) / "terminal");
  const RunResult off = review_at_terminal(terminal.root, {"--no-preview"});
  EXPECT_EQ(off.exit_code, 0) << off.out;
  EXPECT_EQ(shown_groups(off.out).size(), 3u) << off.out;
  for (const std::string& line : lines_of(plain_text(off.out))) EXPECT_FALSE(is_added(line)) << line;
}

// An interrupt as soon as the first thumbnail shows: the run ends, and no
// colour of the picture is left switched on.
TEST(E2ePreview, AnInterruptWhileDrawingLeavesTheColoursReset) {
  TempDir t;
  const PhotoTree tree(fs::canonical(t.path()) / "tree");
  PtyOptions p;
  p.cols = 120;
  p.run.args = {tree.root.string()};
  // The exact pair comes first and is answered; then the first thumbnail.
  p.run.script = {{"Keep which file?", "N\n"}, {BLOCK, "", SIGINT}};
  const RunResult r = run_pty(p);
  EXPECT_TRUE(r.term_signal == SIGINT || r.exit_code == 0) << r.out;
  const size_t last_colour = r.out.rfind("\x1b[38;2;");
  ASSERT_NE(last_colour, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\x1b[0m", last_colour), std::string::npos);
}

#endif
